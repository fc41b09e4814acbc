function d = kt_synth_f(n, outlier_frac, sigma, seed)
  % d = kt_synth_f(N, OUTLIER_FRAC, SIGMA, SEED): N pairs of a random
  % non-planar scene seen by two cameras, of which round(N*OUTLIER_FRAC) are
  % outliers.
  %   d.u    6xN pairs (x1 y1 1 x2 y2 1), the first camera's point first
  %   d.F    the true fundamental matrix, x1'*F*x2 = 0, unit Frobenius norm
  %   d.inl  1xN logical, true for the pairs of scene points
  % Inliers get Gaussian noise of SIGMA pixels in each coordinate. An
  % outlier is a pair of random image points whose squared Sampson error
  % under d.F is at least 100 px^2 (10 px). The same arguments give the
  % same data on every run.
  kt_seed(seed);
  cam = kt_camera();
  K = cam.K;
  n_out = round(n * outlier_frac);
  n_in = n - n_out;
  % Second camera: X2 = R*X1 + t, a baseline of about one unit, mostly
  % sideways, and a turn of up to 10 degrees.
  R = kt_rotation(randn(3, 1), (rand() * 2 - 1) * 10 * pi / 180);
  t = [1; 0.3 * (rand() - 0.5); 0.3 * (rand() - 0.5)];
  tx = [0 -t(3) t(2); t(3) 0 -t(1); -t(2) t(1) 0];
  F21 = K' \ (tx * R) / K;                       % x2'*F21*x1 = 0
  F = F21';
  F = F / norm(F, 'fro');
  % Inliers: points of a box 5 to 12 units deep in front of the first
  % camera, seen by both cameras inside their images.
  p1 = zeros(2, 0);
  p2 = zeros(2, 0);
  while size(p1, 2) < n_in
    m = 2 * (n_in - size(p1, 2)) + 10;
    Z = 5 + 7 * rand(1, m);
    x = [20 + rand(1, m) * (cam.w - 40); 20 + rand(1, m) * (cam.h - 40); ones(1, m)];
    X = (K \ x) .* Z;
    x2 = K * (R * X + t);
    ok = x2(3, :) > 0;
    x2 = x2(1:2, :) ./ x2(3, :);
    ok = ok & x2(1, :) > 0 & x2(1, :) < cam.w & x2(2, :) > 0 & x2(2, :) < cam.h;
    p1 = [p1, x(1:2, ok)];
    p2 = [p2, x2(:, ok)];
  end
  p1 = p1(:, 1:n_in) + sigma * randn(2, n_in);
  p2 = p2(:, 1:n_in) + sigma * randn(2, n_in);
  q1 = zeros(2, 0);
  q2 = zeros(2, 0);
  while size(q1, 2) < n_out
    m = 2 * (n_out - size(q1, 2)) + 10;
    a = [rand(1, m) * cam.w; rand(1, m) * cam.h];
    b = [rand(1, m) * cam.w; rand(1, m) * cam.h];
    e = kt_sampson_f(F, [a; ones(1, m); b; ones(1, m)]);
    keep = e >= 100;
    q1 = [q1, a(:, keep)];
    q2 = [q2, b(:, keep)];
  end
  q1 = q1(:, 1:n_out);
  q2 = q2(:, 1:n_out);
  u = [p1, q1; ones(1, n); p2, q2; ones(1, n)];
  inl = [true(1, n_in), false(1, n_out)];
  order = randperm(n);
  d.u = u(:, order);
  d.inl = inl(order);
  d.F = F;
end
