function d = kt_synth_h(n, outlier_frac, sigma, seed)
  % d = kt_synth_h(N, OUTLIER_FRAC, SIGMA, SEED): N pairs of a random plane
  % seen by two cameras, of which round(N*OUTLIER_FRAC) are outliers.
  %   d.u    6xN pairs (x1 y1 1 x2 y2 1), the first camera's point first
  %   d.H    the true homography, x1 ~ H*x2, scaled to H(3,3) = 1
  %   d.inl  1xN logical, true for the pairs on the plane
  % Inliers get Gaussian noise of SIGMA pixels in each coordinate. An
  % outlier is a pair of random image points whose squared Sampson error
  % under d.H is at least 100 px^2 (10 px). The same arguments give the
  % same data on every run.
  kt_seed(seed);
  cam = kt_camera();
  K = cam.K;
  n_out = round(n * outlier_frac);
  n_in = n - n_out;
  for attempt = 1:100
    % The plane n'X = dist in the first camera's frame, tilted by up to 40
    % degrees from facing the camera; the second camera moved by about one
    % unit and turned by up to 12 degrees.
    tilt = (rand() * 40) * pi / 180;
    az = rand() * 2 * pi;
    nrm = [sin(tilt) * cos(az); sin(tilt) * sin(az); -cos(tilt)];
    nrm = -nrm;                                   % points towards +Z
    dist = 5 + 3 * rand();
    R = kt_rotation(randn(3, 1), (rand() * 2 - 1) * 12 * pi / 180);
    t = [rand() - 0.5; rand() - 0.5; 0.3 * (rand() - 0.5)];
    t = t / norm(t) * (0.6 + 0.6 * rand());
    H21 = K * (R + t * nrm' / dist) / K;         % x2 ~ H21*x1
    H = inv(H21);
    H = H / H(3, 3);
    if abs(det(H) / H(3, 3)^3) >= 0.2
      break;
    end
  end
  % Inliers: points of image 1, back-projected onto the plane and seen by
  % the second camera inside its image.
  p1 = zeros(2, 0);
  p2 = zeros(2, 0);
  while size(p1, 2) < n_in
    m = 2 * (n_in - size(p1, 2)) + 10;
    x = [20 + rand(1, m) * (cam.w - 40); 20 + rand(1, m) * (cam.h - 40); ones(1, m)];
    ray = K \ x;
    lambda = dist ./ (nrm' * ray);
    X = ray .* lambda;
    x2 = K * (R * X + t);
    ok = lambda > 0 & x2(3, :) > 0;
    x2 = x2(1:2, :) ./ x2(3, :);
    ok = ok & x2(1, :) > 0 & x2(1, :) < cam.w & x2(2, :) > 0 & x2(2, :) < cam.h;
    p1 = [p1, x(1:2, ok)];
    p2 = [p2, x2(:, ok)];
  end
  [d.u, d.inl] = kt_noisy_mix(p1, p2, n_in, n_out, sigma, cam, @(x) kt_sampson_h(H, x));
  d.H = H;
end
