% kestrel_homography and kestrel_fundamental: what they pass to the
% plug-ins, how they turn the plug-ins' outputs into theirs (conventions,
% scale, stats), and on the bundled pairs that they return the plug-ins'
% own answers under THRESHOLD = MaxDistance^2/2 with every option in effect.
script = 'test_matlab_style';
graf = kt_load_set('graf1_3');
stereo = kt_load_set('stereo01');
fns = struct('name', {'kestrel_homography', 'kestrel_fundamental'}, 'plugin', {'kestrelH', 'kestrelF'});

% ---------------------------------------------------------------- stand-ins
kt_spy('on');
p1 = [10 20; 30 45.5; -7 8; 100 200; 5 5];
p2 = [11 19; 33 44; -6 9.25; 98 205; 4 6];
u = [p1.'; ones(1, 5); p2.'; ones(1, 5)];

% The options as the plug-in receives them: {options, THRESHOLD, LO, CONF,
% INL_LIMIT, MAX_SAMPLES, RAND_SEED}; RAND_SEED NaN: drawn from rand.
cases = {
  {},                                1.125, 1, 0.99, Inf, 100000, NaN
  {'MaxDistance', 3},                4.5,   1, 0.99, Inf, 100000, NaN
  {'MaxDistance', int32(2)},         2,     1, 0.99, Inf, 100000, NaN
  {'MaxDistance', 0.1},              0.005, 1, 0.99, Inf, 100000, NaN
  {'Confidence', 50},                1.125, 1, 0.5,  Inf, 100000, NaN
  {'Confidence', 100},               1.125, 1, 1,    Inf, 100000, NaN
  {'MaxNumTrials', 250},             1.125, 1, 0.99, Inf, 250,    NaN
  {'MaxNumTrials', uint16(7)},       1.125, 1, 0.99, Inf, 7,      NaN
  {'LocalOptimization', false},      1.125, 0, 0.99, Inf, 100000, NaN
  {'LocalOptimization', 0},          1.125, 0, 0.99, Inf, 100000, NaN
  {'LocalOptimization', true},       1.125, 1, 0.99, Inf, 100000, NaN
  {'InlierLimit', 40},               1.125, 1, 0.99, 40,  100000, NaN
  {'InlierLimit', Inf},              1.125, 1, 0.99, Inf, 100000, NaN
  {'Seed', 12},                      1.125, 1, 0.99, Inf, 100000, 12
  {'Seed', 0},                       1.125, 1, 0.99, Inf, 100000, 0
  {'Seed', 2147483647},              1.125, 1, 0.99, Inf, 100000, 2147483647
  {'Seed', []},                      1.125, 1, 0.99, Inf, 100000, NaN
  {'seed', 3, 'SEED', 4},            1.125, 1, 0.99, Inf, 100000, 4
  {'maxdistance', 2, 'CONFIDENCE', 90, 'maxNumTrials', 9, 'localoptimization', false, ...
   'inlierlimit', 8, 'Seed', 5},     2,     0, 0.9,  8,   9,      5
};
for f = fns
  for k = 1:size(cases, 1)
    c = cases(k, :);
    what = sprintf('%s(p1, p2, %s)', f.name, kt_args_text(c{1}));
    rand('state', 100 + k);
    drawn = floor(rand() * 2147483647);
    rand('state', 100 + k);
    [~, ~, ~] = feval(f.name, p1, p2, c{1}{:});
    calls = kt_spy('calls');
    kt_assert(numel(calls) == 1 && strcmp(calls(1).name, f.plugin), '%s: plug-in calls %s', ...
              what, strjoin({calls.name}, ', '));
    a = calls.args;
    kt_assert(numel(a) == 7, '%s: %d inputs to the plug-in', what, numel(a));
    kt_assert(isa(a{1}, 'double') && isequal(a{1}, u), '%s: TC_PAIRS is not [p1.''; 1; p2.''; 1]', what);
    kt_assert(isa(a{2}, 'double') && abs(a{2} - c{2}) <= 1e-15 * c{2}, '%s: THRESHOLD %.17g, expected %.17g', what, a{2}, c{2});
    kt_assert(isa(a{3}, 'int32') && isscalar(a{3}) && a{3} == c{3}, '%s: LO %s (%s)', what, mat2str(a{3}), class(a{3}));
    kt_assert(isa(a{4}, 'double') && a{4} == c{4}, '%s: CONF %.17g, expected %.17g', what, a{4}, c{4});
    kt_assert(isa(a{5}, 'double') && a{5} == c{5}, '%s: INL_LIMIT %g, expected %g', what, a{5}, c{5});
    kt_assert(isa(a{6}, 'double') && a{6} == c{6}, '%s: MAX_SAMPLES %g, expected %g', what, a{6}, c{6});
    seed = c{7};
    if isnan(seed)
      seed = drawn;
    end
    kt_assert(isa(a{7}, 'double') && a{7} == seed, '%s: RAND_SEED %d, expected %d', what, a{7}, seed);
  end
end
kt_pass(script, 'every option reaches the plug-in as its argument (THRESHOLD = MaxDistance^2/2, CONF = Confidence/100)');

% The local optimisation picks the plug-in: kestrel's own 'Method' values,
% 'LocalOptimization' (and its other names) with a method, MATLAB's
% 'RANSAC' and 'MSAC' as kestrel's estimator with its default, LO off
% keeping the plug-in the method names. {options, plug-in, LO}
picks = {
  {'Method', 'inner'},                                 'kestrelF',     1
  {'Method', 'iterated'},                              'kestrelFiter', 1
  {'Method', 'Inner'},                                 'kestrelF',     1
  {'Method', 'ITERATED'},                              'kestrelFiter', 1
  {'Method', 'RANSAC'},                                'kestrelF',     1
  {'Method', 'msac'},                                  'kestrelF',     1
  {'LocalOptimization', 'iterated'},                   'kestrelFiter', 1
  {'LocalOptimisation', 'inner'},                      'kestrelF',     1
  {'LO', 'iterated'},                                  'kestrelFiter', 1
  {'lo', false},                                       'kestrelF',     0
  {'Method', 'MSAC', 'LO', 'iterated'},                'kestrelFiter', 1
  {'Method', 'iterated', 'LocalOptimization', false},  'kestrelFiter', 0
  {'Method', 'iterated', 'LocalOptimization', true},   'kestrelFiter', 1
  {'Method', 'iterated', 'LO', 'iterated'},            'kestrelFiter', 1
};
for k = 1:size(picks, 1)
  [~, ~, ~] = kestrel_fundamental(p1, p2, picks{k, 1}{:}, 'Seed', 1);
  calls = kt_spy('calls');
  what = kt_args_text(picks{k, 1});
  kt_assert(numel(calls) == 1 && strcmp(calls(1).name, picks{k, 2}), '%s called %s', what, strjoin({calls.name}, ', '));
  kt_assert(calls(1).args{3} == picks{k, 3}, '%s: LO %d', what, calls(1).args{3});
end
kt_pass(script, 'Method and LocalOptimization pick kestrelF or kestrelFiter; RANSAC and MSAC are kestrel''s estimator');

% The transform type of estgeotform2d: 'projective' first, in any case,
% changes nothing; the options after it count from argument 4.
for tt = {'projective', 'Projective', "projective"}
  rand('state', 7);
  [~, ~, ~] = kestrel_homography(p1, p2, 'MaxDistance', 2, 'Seed', 3);
  plain = kt_spy('calls');
  [~, ~, ~] = kestrel_homography(p1, p2, tt{1}, 'MaxDistance', 2, 'Seed', 3);
  typed = kt_spy('calls');
  kt_assert(numel(typed) == 1 && isequal(typed(1).args, plain(1).args), '%s: the plug-in''s arguments differ', class(tt{1}));
end
kt_pass(script, 'a leading ''projective'' is taken as estgeotform2d''s transform type');

% Point arrays: single read as its doubles, homogeneous rows divided by w,
% no points at all passed on as 6x0.
w = [2; -0.5; 4; 1; -2];
forms = {
  'single',           single(p1),           single(p2),           [double(single(p1)).'; ones(1, 5); double(single(p2)).'; ones(1, 5)]
  'homogeneous',      [p1 .* w, w],         [p2 .* w(end:-1:1), w(end:-1:1)], u
  'one of each',      [p1, ones(5, 1)],     single(p2),           [p1.'; ones(1, 5); double(single(p2)).'; ones(1, 5)]
  'no points',        zeros(0, 2),          zeros(0, 3),          zeros(6, 0)
  'int32',            int32(round(p1)),     int32(round(p2)),     [round(p1).'; ones(1, 5); round(p2).'; ones(1, 5)]
  'uint16 and int16', uint16(abs(round(p1))), [int16(round(p2)) .* int16(2 * w(end:-1:1)), int16(2 * w(end:-1:1))], ...
                      [abs(round(p1)).'; ones(1, 5); round(p2).'; ones(1, 5)]
  'int64 homogeneous', [int64(round(p1)) .* int64(2), int64(2) * ones(5, 1, 'int64')], single(p2), ...
                      [round(p1).'; ones(1, 5); double(single(p2)).'; ones(1, 5)]
};
for f = fns
  for k = 1:size(forms, 1)
    [~, ~, ~] = feval(f.name, forms{k, 2}, forms{k, 3}, 'Seed', 1);
    calls = kt_spy('calls');
    kt_assert(numel(calls) == 1 && isa(calls(1).args{1}, 'double') && isequal(calls(1).args{1}, forms{k, 4}), ...
              '%s, %s points: TC_PAIRS differs', f.name, forms{k, 1});
  end
end
kt_pass(script, 'single, integer-class, homogeneous and empty point arrays become the plug-in''s TC_PAIRS');

% The outputs from chosen plug-in outputs. H is the inverse of the
% plug-in's M, F its transpose; the mask becomes a column, STATS the struct.
n = 5;
INL = logical([1 0 1 1 0]);
S = int32([17 3 6 0 1 2 0 4]);
Mh = [2 0.1 30; -0.2 1.5 -4; 1e-3 2e-3 0.8];
kt_spy('reply', Mh, INL, S);
[H, inl, status, st] = kestrel_homography(p1, p2, 'Seed', 1);
kt_assert(status == 2, 'kestrel_homography, 3 inliers: status %d', status);
want = inv(Mh);
want = want / want(3, 3);
kt_assert(max(abs(H(:) - want(:))) <= 1e-12 * norm(want, 'fro') && H(3, 3) == 1, ...
          'kestrel_homography: H is not inv(M) with H(3,3) = 1:\n%s', mat2str(H));
kt_assert(islogical(inl) && isequal(inl, INL(:)), 'kestrel_homography: inliers is not INL as a column');
kt_assert(isequal(fieldnames(st), {'samples'; 'local_optimisations'; 'orientation_rejections'}) && ...
          isequal([st.samples, st.local_optimisations, st.orientation_rejections], [17 3 6]) && isa(st.samples, 'double'), ...
          'kestrel_homography: stats %s', strtrim(evalc('disp(st)')));
Mf = [1 2 3; 4 5 6; 7 8 -9];
kt_spy('reply', Mf, INL, S);
[F, inl, status, st] = kestrel_fundamental(p1, p2, 'Seed', 1);
kt_assert(status == 1, 'kestrel_fundamental, 5 points: status %d', status);
kt_assert(isequal(F, Mf.' / -9), 'kestrel_fundamental: F is not M.'' / M(3,3):\n%s', mat2str(F));
kt_assert(islogical(inl) && isequal(inl, INL(:)), 'kestrel_fundamental: inliers is not INL as a column');
kt_assert(isequal(fieldnames(st), {'samples'; 'local_optimisations'; 'histogram'}) && ...
          isequal([st.samples, st.local_optimisations], [17 3]) && isequal(st.histogram, double(S(3:end)).'), ...
          'kestrel_fundamental: stats %s', strtrim(evalc('disp(st)')));
kt_pass(script, 'H = inv(M), F = M.'', inliers a column, stats named');

% The scale rule, on F = M.' (no arithmetic in between, so the cases are
% exact): {F, expected output}.
z = 1e-9;
scales = {
  [1 2 3; 4 5 6; 7 8 4],            [1 2 3; 4 5 6; 7 8 4] / 4
  [1 2 3; 4 5 6; 7 8 -0.5],         [1 2 3; 4 5 6; 7 8 -0.5] / -0.5
  [0 0 0; 0 0 -1; 0 1 0],           [0 0 0; 0 0 -1; 0 1 0] / sqrt(2)   % rectified pair: F(3,2) = +1 comes first
  [0 0 0; 0 0 1; 0 -1 0],           -[0 0 0; 0 0 1; 0 -1 0] / sqrt(2)
  [1 -5 0; 2 3 0; 0 0 0],           -[1 -5 0; 2 3 0; 0 0 0] / sqrt(39)
  [-2 2 0; 1 0 0; 0 1 0],           -[-2 2 0; 1 0 0; 0 1 0] / sqrt(10)  % tie: the first in column-major order decides
  [2 1 0; -2 0 0; 0 1 0],           [2 1 0; -2 0 0; 0 1 0] / sqrt(10)
  [3 0 0; 0 -4 0; 0 0 5 * z],       [3 0 0; 0 -4 0; 0 0 5 * z] / -norm([3 4 5 * z])
  [3 0 0; 0 -4 0; 0 0 -2e-7],       [3 0 0; 0 -4 0; 0 0 -2e-7] / -2e-7
  zeros(3),                         zeros(3)
};
for k = 1:size(scales, 1)
  kt_spy('reply', scales{k, 1}.', false(1, n), zeros(1, n + 3, 'int32'));
  [F, ~, ~] = kestrel_fundamental(p1, p2, 'Seed', 1);
  want = scales{k, 2};
  kt_assert(max(abs(F(:) - want(:))) <= 4 * eps(max(abs(want(:)))), 'scale case %d: F =\n%s\nexpected\n%s', ...
            k, mat2str(F), mat2str(want));
  kt_assert(all(isfinite(F(:))), 'scale case %d: F not finite', k);
end
kt_pass(script, 'scale: F(3,3) = 1 unless it is tiny, else unit norm with the largest entry positive');

% Homographies with H(3,3) = 0 (they take the origin of the first image to
% infinity), as the plug-in returns them: M = inv(H) at some scale. The two
% differ in the sign of the determinant, and so in the sign of the
% adjugate before the largest entry is made positive.
Ht = [0.8 0.1 -40; -0.1 0.9 25; 1e-3 5e-4 0];
for X = {Ht, Ht(:, [2 1 3])}
  want = X{1} / norm(X{1}, 'fro');
  [~, big] = max(abs(want(:)));
  want = want * sign(want(big));
  for c = [3 -0.25]
    kt_spy('reply', c * inv(X{1}), false(1, n), zeros(1, n + 3, 'int32'));
    [H, ~, ~] = kestrel_homography(p1, p2, 'Seed', 1);
    kt_assert(max(abs(H(:) - want(:))) <= 1e-13 && abs(norm(H, 'fro') - 1) <= 1e-15 && abs(H(3, 3)) <= 1e-15, ...
              'H(3,3) = 0, M = %g inv(H): H =\n%s\nexpected\n%s', c, mat2str(H, 17), mat2str(want, 17));
  end
end
kt_pass(script, 'scale: a homography with H(3,3) = 0 comes back with unit norm, largest entry positive');
kt_spy('off');

% ------------------------------------------------------- the real plug-ins
% On the bundled pairs, each function gives the plug-in's answer under the
% stated relation, for several distances and seeds: the same inliers and
% counts, and the model converted (inverse or transpose) up to scale.
sets = {
  'kestrel_homography',  'kestrelH',     graf,   {}
  'kestrel_fundamental', 'kestrelF',     stereo, {}
  'kestrel_fundamental', 'kestrelFiter', stereo, {'Method', 'iterated'}
};
for k = 1:size(sets, 1)
  [fname, plugin, s, extra] = sets{k, :};
  q1 = s.u(1:2, :).';
  q2 = s.u(4:5, :).';
  for d = [1 1.5 3]
    for seed = [1 7]
      what = sprintf('%s %s MaxDistance %g Seed %d', fname, plugin, d, seed);
      [M, INL, S] = feval(plugin, s.u, d^2 / 2, int32(1), 0.99, 0, 100000, seed);
      [X, inl, status, st] = feval(fname, q1, q2, 'MaxDistance', d, 'Seed', seed, extra{:});
      kt_assert(status == 0, '%s: status %d', what, status);
      kt_assert(isequal(inl, INL(:)), '%s: inliers differ from the plug-in''s INL on %d pairs', what, sum(inl ~= INL(:)));
      kt_assert(st.samples == S(1) && st.local_optimisations == S(2), '%s: stats %d, %d against STATS %d, %d', ...
                what, st.samples, st.local_optimisations, S(1), S(2));
      if plugin(end) == 'H'
        kt_assert(st.orientation_rejections == S(3), '%s: orientation rejections %d against %d', what, st.orientation_rejections, S(3));
        gap = kt_scale_gap(X, inv(M));
      else
        kt_assert(isequal(st.histogram, double(S(3:end)).'), '%s: histogram differs from STATS(3:end)', what);
        gap = kt_scale_gap(X, M.');
      end
      kt_assert(gap <= 1e-12 && X(3, 3) == 1, '%s: model %.3g from the converted plug-in model, X(3,3) = %.17g', what, gap, X(3, 3));
    end
  end
end
kt_pass(script, 'on the bundled pairs: the plug-ins'' answers at THRESHOLD = MaxDistance^2/2, converted');

% 'Refine', true: the plug-in's model and mask refined by kestrelRefine at
% the same THRESHOLD, then converted; the counts stay the plug-in's. The
% refined model differs from the plain one, which 'Refine', false gives.
for k = 1:size(sets, 1)
  [fname, plugin, s, extra] = sets{k, :};
  q1 = s.u(1:2, :).';
  q2 = s.u(4:5, :).';
  d = 1.5;
  % graf1_3 at seed 8: a plug-in's model in the compromise with the second
  % cluster, which the refinement repairs (a good homography of a clean
  % consensus comes back unchanged, docs/refinement.md).
  seed = 5;
  if plugin(end) == 'H', seed = 8; end
  what = sprintf('%s %s Refine', fname, plugin);
  [M, INL, S] = feval(plugin, s.u, d^2 / 2, int32(1), 0.99, 0, 100000, seed);
  kind = 'F';
  if plugin(end) == 'H', kind = 'H'; end
  [M2, INL2, info] = kestrelRefine(s.u, M, INL, d^2 / 2, kind);
  kt_assert(info(1) == 0, '%s: kestrelRefine status %d on the bundled pair', what, info(1));
  [X, inl, status, st] = feval(fname, q1, q2, 'MaxDistance', d, 'Seed', seed, 'Refine', true, extra{:});
  kt_assert(status == 0, '%s: status %d', what, status);
  [X0, inl0] = feval(fname, q1, q2, 'MaxDistance', d, 'Seed', seed, 'Refine', false, extra{:});
  kt_assert(isequal(inl, INL2(:)), '%s: inliers differ from kestrelRefine''s on %d pairs', what, sum(inl ~= INL2(:)));
  kt_assert(isequal(inl0, INL(:)), '%s: Refine false does not give the plug-in''s inliers', what);
  kt_assert(st.samples == S(1) && st.local_optimisations == S(2), '%s: stats are not the plug-in''s', what);
  if kind == 'H'
    gap = kt_scale_gap(X, inv(M2));
  else
    gap = kt_scale_gap(X, M2.');
  end
  kt_assert(gap <= 1e-12, '%s: model %.3g from kestrelRefine''s, converted', what, gap);
  kt_assert(kt_scale_gap(X, X0) > 1e-9, '%s: the refined model equals the plain one', what);
end
kt_pass(script, '''Refine'', true: kestrelRefine''s model and inliers at the same THRESHOLD, converted');

% The same outputs read in their own conventions, with nothing of the
% plug-ins: H takes p1 onto p2 within a pixel or two for the true inliers;
% [p2 1] * F * [p1 1].' = 0 within the Sampson distance MaxDistance/sqrt(2)
% exactly for the inliers.
q1 = graf.u(1:2, :).';
q2 = graf.u(4:5, :).';
[H, inl] = kestrel_homography(q1, q2, 'Seed', 3);
y = [q1, ones(size(q1, 1), 1)] * H.';
e = sqrt(sum((y(:, 1:2) ./ y(:, 3) - q2).^2, 2));
kt_assert(median(e(graf.gt)) <= 1.5 && mean(inl == graf.gt(:)) >= 0.8, ...
          'kestrel_homography graf1_3: median transfer error p1 -> p2 %.3f px, mask agreement %.3f', ...
          median(e(graf.gt)), mean(inl == graf.gt(:)));
q1 = stereo.u(1:2, :).';
q2 = stereo.u(4:5, :).';
for m = {'inner', 'iterated'}
  for d = [1 2]
    [F, inl] = kestrel_fundamental(q1, q2, 'Method', m{1}, 'MaxDistance', d, 'Seed', 3);
    a = [q1, ones(size(q1, 1), 1)];
    b = [q2, ones(size(q2, 1), 1)];
    l2 = a * F.';                  % F * [x1; y1; 1]: lines in the second image
    l1 = b * F;                    % F.' * [x2; y2; 1]: lines in the first image
    e = sum(b .* l2, 2).^2 ./ (l2(:, 1).^2 + l2(:, 2).^2 + l1(:, 1).^2 + l1(:, 2).^2);
    what = sprintf('kestrel_fundamental stereo01 %s MaxDistance %g', m{1}, d);
    kt_assert_mask_of(inl, e, d^2 / 2, what);
    kt_assert(median(sqrt(e(stereo.gt))) <= 0.5 && nnz(inl) >= 0.8 * stereo.gt_count, ...
              '%s: median Sampson distance %.3f px of the true inliers, %d inliers', what, median(sqrt(e(stereo.gt))), nnz(inl));
  end
end
kt_pass(script, 'outputs in their own conventions: p2 ~ H*p1, [p2 1]*F*[p1 1].'' = 0 within MaxDistance/sqrt(2)');

% Every option changes the run as the plug-in's argument does: each case
% gives exactly the plug-in's outputs at the mapped arguments, and differs
% from the defaults where the option should show.
% {function, options, plug-in, THRESHOLD, LO, CONF, INL_LIMIT, MAX_SAMPLES}
defaults = {1.125, 1, 0.99, 0, 100000};
optcases = {
  'kestrel_homography',  {'Confidence', 50},          'kestrelH',     1.125, 1, 0.5,  0,  100000
  'kestrel_homography',  {'Confidence', 100, 'MaxNumTrials', 37}, 'kestrelH', 1.125, 1, 1, 0, 37
  'kestrel_homography',  {'LocalOptimization', false}, 'kestrelH',    1.125, 0, 0.99, 0,  100000
  'kestrel_homography',  {'InlierLimit', 12},         'kestrelH',     1.125, 1, 0.99, 12, 100000
  'kestrel_fundamental', {'Confidence', 50},          'kestrelF',     1.125, 1, 0.5,  0,  100000
  'kestrel_fundamental', {'Confidence', 100, 'MaxNumTrials', 37}, 'kestrelF', 1.125, 1, 1, 0, 37
  'kestrel_fundamental', {'LocalOptimization', false}, 'kestrelF',    1.125, 0, 0.99, 0,  100000
  'kestrel_fundamental', {'InlierLimit', 12},         'kestrelF',     1.125, 1, 0.99, 12, 100000
  'kestrel_fundamental', {'Method', 'iterated'},      'kestrelFiter', 1.125, 1, 0.99, 0,  100000
  'kestrel_fundamental', {'Method', 'iterated', 'InlierLimit', 12}, 'kestrelFiter', 1.125, 1, 0.99, 12, 100000
};
seed = 11;
base = struct();
for f = {'kestrel_homography', 'kestrel_fundamental'}
  s = graf;
  if strcmp(f{1}, 'kestrel_fundamental')
    s = stereo;
  end
  out = cell(1, 4);
  [out{:}] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'Seed', seed);
  base.(f{1}) = out;
end
for k = 1:size(optcases, 1)
  [fname, opts, plugin, thr, lo, conf, lim, trials] = optcases{k, :};
  s = graf;
  if plugin(end) ~= 'H'
    s = stereo;
  end
  what = sprintf('%s(p1, p2, %s)', fname, kt_args_text(opts));
  out = cell(1, 4);
  [out{:}] = feval(fname, s.u(1:2, :).', s.u(4:5, :).', opts{:}, 'Seed', seed);
  [M, INL, S] = feval(plugin, s.u, thr, int32(lo), conf, lim, trials, seed);
  kt_assert(isequal(out{2}, INL(:)) && out{3} == 0 && out{4}.samples == S(1) && out{4}.local_optimisations == S(2), ...
            '%s: not the run of %s(u, %g, int32(%d), %g, %g, %g, %d)', what, plugin, thr, lo, conf, lim, trials, seed);
  if plugin(end) == 'H'
    gap = kt_scale_gap(out{1}, inv(M));
  else
    gap = kt_scale_gap(out{1}, M.');
  end
  kt_assert(gap <= 1e-12, '%s: model %.3g from the plug-in''s', what, gap);
  b = base.(fname);
  kt_assert(~isequal(out{1}, b{1}) || ~isequal(out{4}, b{4}), '%s: same run as with the defaults', what);
end
% And what each shows in the stats.
r = cell(1, 4);
[r{:}] = kestrel_homography(graf.u(1:2, :).', graf.u(4:5, :).', 'Confidence', 100, 'MaxNumTrials', 37, 'Seed', 2);
kt_assert(r{4}.samples == 37, 'MaxNumTrials 37 at Confidence 100: %d samples', r{4}.samples);
[r{:}] = kestrel_fundamental(stereo.u(1:2, :).', stereo.u(4:5, :).', 'Confidence', 100, 'MaxNumTrials', 37, 'Seed', 2);
kt_assert(r{4}.samples == 37, 'kestrel_fundamental MaxNumTrials 37 at Confidence 100: %d samples', r{4}.samples);
[r{:}] = kestrel_fundamental(stereo.u(1:2, :).', stereo.u(4:5, :).', 'Confidence', 100, 'NumTrials', 37, 'Seed', 2);
kt_assert(r{4}.samples == 37, 'kestrel_fundamental NumTrials 37 at Confidence 100: %d samples', r{4}.samples);
for f = {'kestrel_homography', 'kestrel_fundamental'}
  s = graf;
  if strcmp(f{1}, 'kestrel_fundamental')
    s = stereo;
  end
  [~, ~, ~, off] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'LocalOptimization', false, 'Seed', 2);
  [~, ~, ~, on] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'LocalOptimization', true, 'Seed', 2);
  kt_assert(off.local_optimisations == 0 && on.local_optimisations >= 1, '%s: %d local optimisations off, %d on', ...
            f{1}, off.local_optimisations, on.local_optimisations);
  [~, ~, ~, lo50] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'Confidence', 50, 'Seed', 2);
  [~, ~, ~, hi] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'Confidence', 99.99, 'Seed', 2);
  kt_assert(lo50.samples < hi.samples, '%s: %d samples at Confidence 50, %d at 99.99', f{1}, lo50.samples, hi.samples);
end
kt_pass(script, 'every option changes the run as the plug-in''s argument does');

% The seed: the same Seed gives the same outputs, another Seed another run;
% without Seed the seed is drawn from rand, so fixing rand's state fixes
% the call, and the next call differs.
for f = {'kestrel_homography', 'kestrel_fundamental'}
  s = graf;
  if strcmp(f{1}, 'kestrel_fundamental')
    s = stereo;
  end
  a = cell(1, 4); b = cell(1, 4); c = cell(1, 4);
  [a{:}] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'Seed', 5);
  [b{:}] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'Seed', 5);
  [c{:}] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'Seed', 6);
  kt_assert_same(a, b, [f{1} ' Seed 5 twice']);
  kt_assert(kt_differs(a, c), '%s: Seed 5 and Seed 6 gave the same run', f{1});
  % The generator takes a zero seed as 1, as the help texts say.
  [a{:}] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'Seed', 0);
  [b{:}] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'Seed', 1);
  [c{:}] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).', 'Seed', 2);
  kt_assert_same(a, b, [f{1} ' Seed 0 and Seed 1']);
  kt_assert(kt_differs(a, c), '%s: Seed 1 and Seed 2 gave the same run', f{1});
  rand('state', 42);
  [a{:}] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).');
  [c{:}] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).');
  rand('state', 42);
  [b{:}] = feval(f{1}, s.u(1:2, :).', s.u(4:5, :).');
  kt_assert_same(a, b, [f{1} ' without Seed after the same rand state']);
  kt_assert(kt_differs(a, c), '%s: two calls without Seed gave the same run', f{1});
end
kt_pass(script, 'Seed reproduces a run, Seed 0 is Seed 1; without it, rand''s state does');

% Point forms on real data: single points give the run of their doubles,
% homogeneous rows the run of the divided points, and too few matches the
% zero model with no inliers.
for f = {'kestrel_homography', 'kestrel_fundamental'}
  s = graf;
  if strcmp(f{1}, 'kestrel_fundamental')
    s = stereo;
  end
  q1 = s.u(1:2, :).';
  q2 = s.u(4:5, :).';
  nq = size(q1, 1);
  a = cell(1, 4); b = cell(1, 4);
  [a{:}] = feval(f{1}, single(q1), single(q2), 'Seed', 4);
  [b{:}] = feval(f{1}, double(single(q1)), double(single(q2)), 'Seed', 4);
  kt_assert_same(a, b, [f{1} ' single points']);
  [a{:}] = feval(f{1}, [4 * q1, 4 * ones(nq, 1)], [-q2 / 2, -ones(nq, 1) / 2], 'Seed', 4);
  [b{:}] = feval(f{1}, q1, q2, 'Seed', 4);
  kt_assert_same(a, b, [f{1} ' homogeneous points']);
  kt_assert(isequal(size(b{2}), [nq 1]) && islogical(b{2}), '%s: inliers is %s %s', f{1}, mat2str(size(b{2})), class(b{2}));
  few = 3 + 3 * strcmp(f{1}, 'kestrel_fundamental');
  [a{:}] = feval(f{1}, q1(1:few, :), q2(1:few, :), 'Seed', 4);
  kt_assert(isequal(a{1}, zeros(3)) && isequal(a{2}, false(few, 1)) && a{3} == 1 && a{4}.samples == 0, ...
            '%s: %d matches did not give the zero model', f{1}, few);
end
kt_pass(script, 'single and homogeneous points; too few matches give the zero model');

% A plane whose true H(3,3) is 0, seen without noise, through kestrelH: the
% estimate's H(3,3) is rounding noise, so H comes back with unit norm and
% its largest entry positive, equal to the truth so scaled. (The truth
% keeps the orientation, as the plug-in's orientation test wants, and its
% inverse passes the plug-in's determinant test.)
kt_seed(31);
Ht = [1 0.1 -400; -0.1 1 0; 1e-3 1e-3 0];
q1 = 100 + 500 * rand(80, 2);
y = [q1, ones(80, 1)] * Ht.';
q2 = y(:, 1:2) ./ y(:, 3);
q2(1:20, :) = 100 + 500 * rand(20, 2);                 % 20 wrong matches
[H, inl] = kestrel_homography(q1, q2, 'Seed', 1);
want = -Ht / norm(Ht, 'fro');                            % the largest entry is -400
kt_assert(isequal(inl, [false(20, 1); true(60, 1)]), 'H(3,3) = 0 scene: %d inliers, %d of them wrong matches', nnz(inl), nnz(inl(1:20)));
kt_assert(abs(norm(H, 'fro') - 1) <= 1e-15 && max(abs(H(:) - want(:))) <= 1e-9 && abs(H(3, 3)) <= 1e-9, ...
          'H(3,3) = 0 scene: H =\n%s\nexpected\n%s', mat2str(H, 6), mat2str(want, 6));
kt_pass(script, 'a scene with H(3,3) = 0 through kestrelH: unit norm, largest entry positive');
