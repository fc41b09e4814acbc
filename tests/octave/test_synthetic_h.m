% kestrelH and kestrelHiter end to end on a random plane seen by two
% cameras, with known H, 0.5 px of noise and 30 to 80 % outliers.
script = 'test_synthetic_h';
t = 4;                                   % (2 px)^2
grid = [40 320 600 40 600; 40 240 40 440 440];   % image points where H is compared

% {pairs, outlier share, data seed}
cases = {200, 0.3, 1; 200, 0.55, 2; 200, 0.8, 3; 500, 0.5, 4; 120, 0.8, 5};
for p = kt_plugins('H')
  for k = 1:rows(cases)
    [n, of, seed] = cases{k, :};
    d = kt_synth_h(n, of, 0.5, seed);
    what = sprintf('%s, N %d, %d%% outliers', p.name, n, round(100 * of));
    [H, I, S] = feval(p.name, d.u, t, int32(1), 0.95, 0, 100000, seed);
    r = kt_mask_report(I, d.inl);
    kt_assert(r.recall >= 0.97, '%s: recall %.3f', what, r.recall);
    kt_assert(r.false_pos <= max(1, 0.01 * sum(~d.inl)), '%s: %d outliers taken', what, r.false_pos);
    kt_assert(r.mismatch <= 0.02 * n, '%s: masks differ on %d pairs', what, r.mismatch);
    kt_assert(all(kt_transfer_gap(H, d.H, grid) <= 1.5), '%s: H maps grid points %s px from the truth', ...
              what, mat2str(kt_transfer_gap(H, d.H, grid), 3));
    kt_assert_mask_of(I, kt_sampson_h(H, d.u), t, what);
    kt_assert(S(2) >= 1 && S(1) >= 1 && S(3) < S(1), '%s: STATS(1:3) = %s', what, mat2str(S(1:3)));
    % Without local optimisation H is one sample's model: rougher, but it
    % still holds most of the plane.
    [H0, I0, S0] = feval(p.name, d.u, t, int32(0), 0.95, 0, 100000, seed);
    r0 = kt_mask_report(I0, d.inl);
    kt_assert(S0(2) == 0, '%s LO 0: STATS(2) = %d', what, S0(2));
    kt_assert(r0.recall >= 0.8 && r0.false_pos <= max(2, 0.02 * sum(~d.inl)), ...
              '%s LO 0: recall %.3f, %d outliers taken', what, r0.recall, r0.false_pos);
    kt_assert(all(kt_transfer_gap(H0, d.H, grid) <= 10), '%s LO 0: H maps grid points %s px from the truth', ...
              what, mat2str(kt_transfer_gap(H0, d.H, grid), 3));
    kt_assert_mask_of(I0, kt_sampson_h(H0, d.u), t, [what ' LO 0']);
  end
end
kt_pass(script, 'noisy planes with 30-80 % outliers: mask, H up to scale, LO 0');

% A clean set: the first sample holds every pair, the stopping rule ends the
% run there, and with LO on the final local optimisation runs once.
for p = kt_plugins('H')
  for n = [4 5 9 10 100]
    d = kt_synth_h(n, 0, 0, 80 + n);
    for lo = int32([1 0])
      [H, I, S] = feval(p.name, d.u, 1, lo, 0.95, 0, 100000, 1);
      kt_assert(isequal(S, int32([1, lo, zeros(1, n + 1)])), '%s LO %d, %d exact pairs: STATS = %s', ...
                p.name, lo, n, mat2str(S));
      kt_assert(all(I), '%s LO %d, %d exact pairs: %d inliers', p.name, lo, n, sum(I));
      kt_assert(kt_scale_gap(H, d.H) <= 1e-8 && all(kt_transfer_gap(H, d.H, grid) <= 1e-6), ...
                '%s LO %d, %d exact pairs: H is not the truth up to scale', p.name, lo, n);
    end
  end
end
kt_pass(script, 'clean sets stop after one sample, STATS(2) = 1 with LO on');

% Coordinates scaled by 100 and by 1e-3 (THRESHOLD scaled by the square):
% the same pairs are found. (The rank test of the minimal solver compares
% singular values of the raw design rows, so from about 1e4 on it rejects
% good samples by design; that is not exercised here.)
for p = kt_plugins('H')
  d = kt_synth_h(200, 0.5, 0.5, 6);
  for s = [100 1e-3]
    v = d.u;
    v([1 2 4 5], :) = v([1 2 4 5], :) * s;
    [H, I, S] = feval(p.name, v, t * s^2, int32(1), 0.95, 0, 100000, 6);
    r = kt_mask_report(I, d.inl);
    kt_assert(r.recall >= 0.97 && r.mismatch <= 0.02 * 200, '%s, scale %g: recall %.3f, %d pairs differ', ...
              p.name, s, r.recall, r.mismatch);
    kt_assert(all(kt_transfer_gap(H, diag([s s 1]) * d.H / diag([s s 1]), grid * s) <= 1.5 * s), ...
              '%s, scale %g: H off the truth', p.name, s);
  end
end
kt_pass(script, 'coordinates scaled by 100 and 1e-3');
