% kestrelF and kestrelFiter end to end on a random non-planar scene seen by
% two cameras, with known F, 0.5 px of noise and 30 to 70 % outliers.
script = 'test_synthetic_f';
t = 4;                                   % (2 px)^2

function r = rank_ratio(F)
  s = svd(F);
  r = s(3) / s(1);
end

% How closely the mask must match. The iterated least squares of
% kestrelFiter starts refitting at 32*THRESHOLD, where pairs up to 11 px off
% the epipolar lines still pull on the fit, so it is held to looser bounds
% than the inner RANSAC of kestrelF.
tol.kestrelF     = struct('recall', 0.97, 'mismatch', 0.02, 'within', 0.97);
tol.kestrelFiter = struct('recall', 0.90, 'mismatch', 0.05, 'within', 0.90);

% {pairs, outlier share, data seed}
cases = {300, 0.3, 1; 300, 0.5, 2; 300, 0.7, 3; 600, 0.5, 4; 150, 0.6, 5};
for p = kt_plugins('F')
  for k = 1:rows(cases)
    [n, of, seed] = cases{k, :};
    d = kt_synth_f(n, of, 0.5, seed);
    what = sprintf('%s, N %d, %d%% outliers', p.name, n, round(100 * of));
    [F, I, S] = feval(p.name, d.u, t, int32(1), 0.95, 0, 100000, seed);
    e = kt_sampson_f(F, d.u);
    r = kt_mask_report(I, d.inl);
    q = tol.(p.name);
    kt_assert(r.recall >= q.recall, '%s: recall %.3f', what, r.recall);
    kt_assert(r.false_pos <= max(2, 0.01 * sum(~d.inl)), '%s: %d outliers taken', what, r.false_pos);
    kt_assert(r.mismatch <= q.mismatch * n, '%s: masks differ on %d pairs', what, r.mismatch);
    kt_assert(median(e(d.inl)) <= 0.5, '%s: median Sampson error %.3g px^2 on the true inliers', what, median(e(d.inl)));
    kt_assert(mean(e(d.inl) <= t) >= q.within, '%s: only %.3f of the true inliers within THRESHOLD', what, mean(e(d.inl) <= t));
    kt_assert(rank_ratio(F) <= 1e-8, '%s: F is not of rank two (s3/s1 = %.3g)', what, rank_ratio(F));
    kt_assert_mask_of(I, e, t, what);
    kt_assert(S(2) >= 1, '%s: no local optimisation', what);
    % Without local optimisation F is one sample's model: rougher, never
    % a better score than the run with it.
    [F0, I0, S0] = feval(p.name, d.u, t, int32(0), 0.95, 0, 100000, seed);
    e0 = kt_sampson_f(F0, d.u);
    r0 = kt_mask_report(I0, d.inl);
    kt_assert(S0(2) == 0, '%s LO 0: STATS(2) = %d', what, S0(2));
    kt_assert(r0.recall >= 0.8 && r0.false_pos <= max(3, 0.02 * sum(~d.inl)), ...
              '%s LO 0: recall %.3f, %d outliers taken', what, r0.recall, r0.false_pos);
    kt_assert(rank_ratio(F0) <= 1e-8, '%s LO 0: F is not of rank two', what);
    kt_assert_mask_of(I0, e0, t, [what ' LO 0']);
    kt_assert(kt_score(e, t) >= kt_score(e0, t), '%s: score %.4f with LO, %.4f without', ...
              what, kt_score(e, t), kt_score(e0, t));
  end
end
kt_pass(script, 'noisy scenes with 30-70 % outliers: mask, Sampson errors, rank two, LO 0');

% A fixed budget (CONF 1 never lowers the sample limit): both runs see the
% same samples, so the run with local optimisation can only score higher.
for p = kt_plugins('F')
  for seed = 1:4
    d = kt_synth_f(250, 0.5, 0.5, 10 + seed);
    [F1, I1, S1] = feval(p.name, d.u, t, int32(1), 1, 0, 300, seed);
    [F0, I0, S0] = feval(p.name, d.u, t, int32(0), 1, 0, 300, seed);
    kt_assert(S1(1) == 300 && S0(1) == 300, '%s: %d and %d samples with a budget of 300', p.name, S1(1), S0(1));
    s1 = kt_score(kt_sampson_f(F1, d.u), t);
    s0 = kt_score(kt_sampson_f(F0, d.u), t);
    kt_assert(s1 >= s0 - 1e-9 * 250, '%s seed %d: score %.6f with LO, %.6f without', p.name, seed, s1, s0);
    kt_assert(S1(2) >= 1 && S0(2) == 0, '%s seed %d: STATS(2) = %d and %d', p.name, seed, S1(2), S0(2));
  end
end
kt_pass(script, 'LO on scores at least as well as LO off');

% A clean set: the first sample's best candidate holds every pair, the run
% stops there, the final local optimisation runs once, and the histogram
% has that one sample in bin N.
for p = kt_plugins('F')
  for n = [7 8 9 16 100]
    d = kt_synth_f(n, 0, 0, 90 + n);
    for lo = int32([1 0])
      [F, I, S] = feval(p.name, d.u, 1, lo, 0.95, 0, 100000, 1);
      want = int32([1, lo, zeros(1, n + 1)]);
      want(n + 3) = 1;
      kt_assert(isequal(S, want), '%s LO %d, %d exact pairs: STATS = %s', p.name, lo, n, mat2str(S));
      kt_assert(all(I), '%s LO %d, %d exact pairs: %d inliers', p.name, lo, n, sum(I));
      kt_assert(max(kt_sampson_f(F, d.u)) <= 1e-12, '%s LO %d, %d exact pairs: pairs off the model', p.name, lo, n);
    end
  end
end
kt_pass(script, 'clean sets stop after one sample, STATS(2) = 1 with LO on');

% One outlier among exact pairs: a sample's best candidate then holds the
% N-1 others, the stopping rule (fed that count plus one) asks for no more
% samples, and the run ends with exactly one sample in bin N-1 of the
% histogram.
for p = kt_plugins('F')
  n = 100;
  for seed = 1:5
    d = kt_synth_f(n, 1 / n, 0, 110 + seed);
    for lo = int32([0 1])
      [F, I, S] = feval(p.name, d.u, 1, lo, 0.95, 0, 100000, seed);
      h = double(S(3:end));
      what = sprintf('%s LO %d, seed %d, %d exact pairs and one outlier', p.name, lo, seed, n - 1);
      kt_assert(h(n) == 1 && sum(h) == S(1), '%s: bin N-1 holds %d, histogram sum %d of %d samples', ...
                what, h(n), sum(h), S(1));
      kt_assert(isequal(I, d.inl) && S(2) == lo, '%s: %d inliers, STATS(2) = %d', what, sum(I), S(2));
    end
  end
end
kt_pass(script, 'N-1 inliers end the run at the first clean sample');

% Coordinates scaled by 1e6 and by 1e-3 (THRESHOLD scaled by the square):
% the same pairs are found.
for p = kt_plugins('F')
  d = kt_synth_f(300, 0.5, 0.5, 6);
  for s = [1e6 1e-3]
    v = d.u;
    v([1 2 4 5], :) = v([1 2 4 5], :) * s;
    [F, I, S] = feval(p.name, v, t * s^2, int32(1), 0.95, 0, 100000, 6);
    r = kt_mask_report(I, d.inl);
    q = tol.(p.name);
    kt_assert(r.recall >= q.recall && r.mismatch <= q.mismatch * 300, '%s, scale %g: recall %.3f, %d pairs differ', ...
              p.name, s, r.recall, r.mismatch);
  end
end
kt_pass(script, 'coordinates scaled by 1e6 and 1e-3');
