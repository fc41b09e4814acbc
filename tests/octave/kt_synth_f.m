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
  [d.u, d.inl] = kt_noisy_mix(p1, p2, n_in, n_out, sigma, cam, @(x) kt_sampson_f(F, x));
  d.F = F;
end
