% The bundled real sets: kestrelH on the graffiti pair graf1_3, kestrelF on
% the stereo pair stereo01, against their ground truth (pairs within 1.5 px,
% Sampson, of the true model).
script = 'test_real_data';
t = 2.25;                                % (1.5 px)^2
graf = kt_load_set('graf1_3');
stereo = kt_load_set('stereo01');

% The ground truth and the pair files agree on the conventions: the true
% models' own Sampson errors give the stated masks.
e = kt_sampson_h(graf.model, graf.u);
kt_assert(sum(graf.gt) == graf.gt_count && strcmp(graf.kind, 'H'), 'graf1_3: mask of %d pairs, file says %d', sum(graf.gt), graf.gt_count);
kt_assert_mask_of(graf.gt, e, t, 'graf1_3 ground truth');
graf.score = kt_score(e, t);
e = kt_sampson_f(stereo.model, stereo.u);
kt_assert(sum(stereo.gt) == stereo.gt_count && strcmp(stereo.kind, 'F'), 'stereo01: mask of %d pairs, file says %d', sum(stereo.gt), stereo.gt_count);
kt_assert_mask_of(stereo.gt, e, t, 'stereo01 ground truth');
kt_pass(script, 'ground truth consistent with the pair files');

% graf1_3 with a budget of 1000 samples (CONF 1): the local optimisation
% runs several times and settles on the true plane.
for p = kt_plugins('H')
  for seed = 1:4
    [H, I, S] = feval(p.name, graf.u, t, int32(1), 1, 0, 1000, seed);
    r = kt_mask_report(I, graf.gt);
    what = sprintf('%s graf1_3 seed %d', p.name, seed);
    kt_assert(r.agree >= 0.95 && r.recall >= 0.95, '%s: agrees on %.3f of the pairs, recall %.3f', what, r.agree, r.recall);
    gap = kt_transfer_gap(H, graf.model, graf.u(4:5, graf.gt));
    kt_assert(median(gap) <= 1, '%s: median transfer gap %.3f px to the true H', what, median(gap));
    e = kt_sampson_h(H, graf.u);
    kt_assert(kt_score(e, t) >= 0.99 * graf.score, '%s: score %.2f against %.2f of the true H', what, kt_score(e, t), graf.score);
    kt_assert_mask_of(I, e, t, what);
    kt_assert(S(1) == 1000 && S(2) >= 2, '%s: STATS(1:2) = %s', what, mat2str(S(1:2)));
  end
end
kt_pass(script, 'kestrelH on graf1_3 agrees with the ground truth');

% With the default settings the run ends near the 50th sample after one
% local optimisation; it always lands on the plane, though not always on the
% best model of it.
for p = kt_plugins('H')
  for seed = 1:8
    kt_prime_seed(p.name, seed);
    [H, I, S] = feval(p.name, graf.u, t, int32(1));
    r = kt_mask_report(I, graf.gt);
    e = kt_sampson_h(H, graf.u);
    what = sprintf('%s graf1_3 defaults, seed %d', p.name, seed);
    kt_assert(r.agree >= 0.6 && kt_score(e, t) >= 0.9 * graf.score, '%s: agrees on %.3f, score %.2f against %.2f', ...
              what, r.agree, kt_score(e, t), graf.score);
    kt_assert(all(kt_transfer_gap(H, graf.model, graf.u(4:5, graf.gt)) <= 15), '%s: H far off the true H', what);
  end
end
kt_pass(script, 'kestrelH on graf1_3 with defaults finds the plane');

% stereo01 with the default settings.
for p = kt_plugins('F')
  for seed = 1:6
    kt_prime_seed(p.name, seed);
    [F, I, S] = feval(p.name, stereo.u, t, int32(1));
    r = kt_mask_report(I, stereo.gt);
    what = sprintf('%s stereo01 defaults, seed %d', p.name, seed);
    kt_assert(r.agree >= 0.9 && r.recall >= 0.95, '%s: agrees on %.3f of the pairs, recall %.3f', what, r.agree, r.recall);
    e = kt_sampson_f(F, stereo.u);
    kt_assert(median(e(stereo.gt)) <= 0.5, '%s: median Sampson error %.3f px^2 on the true inliers', what, median(e(stereo.gt)));
    kt_assert_mask_of(I, e, t, what);
    sv = svd(F);
    kt_assert(sv(3) <= 1e-8 * sv(1), '%s: F not of rank two', what);
    kt_assert(sum(S(3:end)) <= S(1) && S(2) >= 1, '%s: STATS(1:2) = %s, histogram sum %d', what, mat2str(S(1:2)), sum(S(3:end)));
  end
end
kt_pass(script, 'kestrelF and kestrelFiter on stereo01 agree with the ground truth');
