function [u, inl] = kt_noisy_mix(p1, p2, n_in, n_out, sigma, cam, err_fn)
  % [u, inl] = kt_noisy_mix(P1, P2, N_IN, N_OUT, SIGMA, CAM, ERR_FN): the
  % first N_IN of the true point pairs P1/P2 with Gaussian noise of SIGMA
  % pixels, and N_OUT outliers: random image pairs whose squared Sampson
  % error ERR_FN(6xM pairs) under the true model is at least 100 px^2,
  % all in a random order. u is 6xN (w = 1), inl marks the true inliers.
  n = n_in + n_out;
  p1 = p1(:, 1:n_in) + sigma * randn(2, n_in);
  p2 = p2(:, 1:n_in) + sigma * randn(2, n_in);
  q1 = zeros(2, 0);
  q2 = zeros(2, 0);
  while size(q1, 2) < n_out
    m = 2 * (n_out - size(q1, 2)) + 10;
    a = [rand(1, m) * cam.w; rand(1, m) * cam.h];
    b = [rand(1, m) * cam.w; rand(1, m) * cam.h];
    keep = err_fn([a; ones(1, m); b; ones(1, m)]) >= 100;
    q1 = [q1, a(:, keep)];
    q2 = [q2, b(:, keep)];
  end
  q1 = q1(:, 1:n_out);
  q2 = q2(:, 1:n_out);
  u = [[p1, q1]; ones(1, n); [p2, q2]; ones(1, n)];
  inl = [true(1, n_in), false(1, n_out)];
  order = randperm(n);
  u = u(:, order);
  inl = inl(order);
end
