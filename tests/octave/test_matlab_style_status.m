% kestrel_homography and kestrel_fundamental: the status output and the
% errors that take its place when it is not asked for, the least-squares
% fit over all points ('Norm8Point'), and the fast mode's call.
script = 'test_matlab_style_status';
graf = kt_load_set('graf1_3');
stereo = kt_load_set('stereo01');

% ---------------------------------------------------------------- stand-ins
kt_spy('on');
kt_seed(5);
pts = 100 + 400 * rand(12, 2);
% {function, N, the model the stand-in returns, its inlier count, status}
% A zero model is no model; a model needs 4 (H) or 7 (F) inliers.
M1 = [1 0.1 3; 0 1 2; 1e-4 0 1];
cases = {
  'kestrel_homography',  3,  zeros(3), 0,  1
  'kestrel_homography',  3,  M1,       3,  1
  'kestrel_homography',  4,  M1,       4,  0
  'kestrel_homography',  12, M1,       4,  0
  'kestrel_homography',  12, M1,       3,  2
  'kestrel_homography',  12, zeros(3), 0,  2
  'kestrel_homography',  12, zeros(3), 12, 2
  'kestrel_fundamental', 6,  M1,       6,  1
  'kestrel_fundamental', 7,  M1,       7,  0
  'kestrel_fundamental', 12, M1,       6,  2
  'kestrel_fundamental', 12, zeros(3), 0,  2
  'kestrel_fundamental', 12, M1,       12, 0
};
ids = {'', 'kestrel:notEnoughPoints', 'kestrel:notEnoughInliers'};
for k = 1:size(cases, 1)
  [fname, n, M, m, want] = cases{k, :};
  INL = [true(1, m), false(1, n - m)];
  kt_spy('reply', M, INL, int32([5 1 zeros(1, n + 1)]));
  what = sprintf('%s, %d points, %d inliers of a %s model', fname, n, m, mat2str(any(M(:))));
  [X, inl, status, stats] = feval(fname, pts(1:n, :), pts(n:-1:1, :), 'Seed', 1);
  kt_assert(status == want && isa(status, 'double') && isscalar(status), '%s: status %d, expected %d', what, status, want);
  kt_assert(isequal(inl, INL(:)) && stats.samples == 5, '%s: inliers or stats not the plug-in''s', what);
  for nout = 0:2
    raised = false;
    try
      switch nout
        case 0
          feval(fname, pts(1:n, :), pts(n:-1:1, :), 'Seed', 1);
        case 1
          X = feval(fname, pts(1:n, :), pts(n:-1:1, :), 'Seed', 1);
        case 2
          [X, inl] = feval(fname, pts(1:n, :), pts(n:-1:1, :), 'Seed', 1);
      end
    catch err
      raised = true;
    end
    kt_assert(raised == (want ~= 0), '%s, %d outputs: error %d, expected %d', what, nout, raised, want ~= 0);
    if raised
      kt_assert(strcmp(err.identifier, ids{want + 1}), '%s, %d outputs: identifier %s', what, nout, err.identifier);
      kt_assert(~isempty(strfind(err.message, sprintf('(status %d)', want))) && strncmp(err.message, [fname ': '], numel(fname) + 2), ...
                '%s: message [%s]', what, err.message);
    end
  end
  kt_spy('calls');
end
kt_pass(script, 'status 0, 1 (too few points), 2 (no model, too few inliers); without the status output an error with its identifier');

% estimateFundamentalMatrix's 'ReportRuntimeError': false keeps the error
% away with one or two outputs (the status is then only the model's being
% zero); true is the default rule. The Norm8Point fit follows it too.
% {N, the model the stand-in returns, inliers, options, error expected}
M1f = [0 0 0.1; 0 0 -1; 0.2 1 0.5];
runtime = {
  6,  M1f,      6,  {'ReportRuntimeError', false},                      ''
  12, zeros(3), 0,  {'ReportRuntimeError', 0},                          ''
  12, zeros(3), 0,  {'ReportRuntimeError', true},                       'kestrel:notEnoughInliers'
  6,  M1f,      6,  {'reportruntimeerror', true},                       'kestrel:notEnoughPoints'
  7,  M1f,      7,  {'Method', 'Norm8Point', 'ReportRuntimeError', false}, ''
  7,  M1f,      7,  {'Method', 'Norm8Point'},                           'kestrel:notEnoughPoints'
};
for k = 1:size(runtime, 1)
  [n, M, m, opts, id] = runtime{k, :};
  kt_spy('reply', M, [true(1, m), false(1, n - m)], int32([5 1 zeros(1, n + 1)]));
  what = sprintf('kestrel_fundamental, %d points, %s', n, kt_args_text(opts));
  for nout = 1:2
    raised = false;
    try
      if nout == 1
        X = kestrel_fundamental(pts(1:n, :), pts(n:-1:1, :), opts{:}, 'Seed', 1);
      else
        [X, inl] = kestrel_fundamental(pts(1:n, :), pts(n:-1:1, :), opts{:}, 'Seed', 1);
      end
    catch err
      raised = true;
    end
    kt_assert(raised == ~isempty(id), '%s, %d outputs: error %d', what, nout, raised);
    if raised
      kt_assert(strcmp(err.identifier, id), '%s, %d outputs: identifier %s', what, nout, err.identifier);
    end
  end
  kt_spy('calls');
end
kt_pass(script, '''ReportRuntimeError'', false: no error for a status other than 0 with fewer than three outputs');

% The fast mode: one call of kestrelEstimate with the plug-ins' arguments
% by name (LO a logical), the refinement on unless 'Refine', false, and
% its counts named in stats; the exact mode never calls it.
% {function, options, KIND, Refine}
u = [pts.'; ones(1, 12); pts(end:-1:1, :).'; ones(1, 12)];
fast = {
  'kestrel_homography',  {},                                   'H',     true
  'kestrel_homography',  {'Refine', false},                    'H',     false
  'kestrel_fundamental', {},                                   'F',     true
  'kestrel_fundamental', {'LocalOptimization', 'iterated'},    'Fiter', true
  'kestrel_fundamental', {'Method', 'iterated', 'Refine', []}, 'Fiter', true
  'kestrel_fundamental', {'LO', false, 'Refine', false},       'F',     false
};
kt_spy('reply', [], [], int32([40 2 3 30 4 zeros(1, 10)]));
for k = 1:size(fast, 1)
  [fname, opts, kind, refine] = fast{k, :};
  what = sprintf('%s(p1, p2, %s)', fname, kt_args_text([opts, {'Mode', 'fast'}]));
  [~, ~, ~, st] = feval(fname, pts, pts(end:-1:1, :), opts{:}, 'Mode', 'fast', 'MaxDistance', 2, 'Confidence', 90, ...
                        'InlierLimit', 9, 'MaxNumTrials', 77, 'Seed', 6);
  kt_assert(isequal(fieldnames(st), {'samples'; 'local_optimisations'; 'samples_without_model'; 'test_rejections'; ...
                                     'tests_designed'}) && ...
            isequal([st.samples, st.local_optimisations, st.samples_without_model, st.test_rejections, ...
                     st.tests_designed], [40 2 3 30 4]), '%s: stats %s', what, strtrim(evalc('disp(st)')));
  calls = kt_spy('calls');
  kt_assert(numel(calls) == 1 && strcmp(calls(1).name, 'kestrelEstimate'), '%s: called %s', what, strjoin({calls.name}, ', '));
  a = calls(1).args;
  lo = ~any(strcmp(opts, 'LO'));
  want = {kind, u, 2, 'Mode', 'fast', 'LO', lo, 'Confidence', 0.9, 'InlierLimit', 9, 'MaxSamples', 77, 'Seed', 6, ...
          'Refine', refine};
  kt_assert(numel(a) == numel(want), '%s: %d inputs', what, numel(a));
  for j = 1:numel(want)
    kt_assert(isequal(a{j}, want{j}) && strcmp(class(a{j}), class(want{j})), '%s: input %d is %s (%s)', ...
              what, j, kt_args_text(a(j)), class(a{j}));
  end
  [~, ~, ~] = feval(fname, pts, pts(end:-1:1, :), opts{:}, 'Mode', 'exact', 'Seed', 6);
  calls = kt_spy('calls');
  kt_assert(numel(calls) == 1 && ~strcmp(calls(1).name, 'kestrelEstimate'), '%s: the exact mode called %s', what, calls(1).name);
end
kt_pass(script, '''Mode'', ''fast'' calls kestrelEstimate with every option, the refinement on by default');
kt_spy('off');

% Without kestrelEstimate on the path the fast mode is refused before
% anything runs; with it, the fast mode's answers are reproducible and
% hold the data's model.
if ~any(exist('kestrelEstimate') == [2 3])
  for f = {'kestrel_homography', 'kestrel_fundamental'}
    raised = false;
    try
      [~, ~, ~] = feval(f{1}, pts, pts, 'Mode', 'fast');
    catch err
      raised = true;
    end
    kt_assert(raised && strcmp(err.identifier, 'kestrel:noFastMode'), '%s fast without kestrelEstimate: %s', f{1}, err.identifier);
  end
  printf('SKIP %s: the real fast mode: kestrelEstimate is not on the path (no fast estimator in this build)\n', script);
else
  for c = {'kestrel_homography', graf, 'H'; 'kestrel_fundamental', stereo, 'F'}'
    [fname, s] = c{1:2};
    q1 = s.u(1:2, :).';
    q2 = s.u(4:5, :).';
    a = cell(1, 4); b = cell(1, 4);
    [a{:}] = feval(fname, q1, q2, 'Mode', 'fast', 'Seed', 3);
    [b{:}] = feval(fname, q1, q2, 'Mode', 'fast', 'Seed', 3);
    kt_assert_same(a, b, [fname ' fast, Seed 3 twice']);
    kt_assert(a{3} == 0 && nnz(a{2} & s.gt(:)) >= 0.8 * s.gt_count, '%s fast: status %d, %d of the %d true inliers', ...
              fname, a{3}, nnz(a{2} & s.gt(:)), s.gt_count);
    % The same run as kestrelEstimate's at the mapped arguments, converted.
    [M, INL, S, INFO] = kestrelEstimate(c{3}, s.u, 1.5^2 / 2, 'Mode', 'fast', 'LO', true, 'Confidence', 0.99, ...
                                        'InlierLimit', Inf, 'MaxSamples', 100000, 'Seed', 3, 'Refine', true);
    if c{3} == 'H'
      gap = kt_scale_gap(a{1}, inv(M));
    else
      gap = kt_scale_gap(a{1}, M.');
    end
    kt_assert(isequal(a{2}, INL(:)) && gap <= 1e-12 && a{4}.samples == S(1) && a{4}.test_rejections == S(4) && ...
              ~isempty(INFO), '%s fast: not kestrelEstimate''s run (model %.3g apart)', fname, gap);
  end
  kt_pass(script, 'the fast mode through kestrelEstimate: reproducible, the data''s model');
end

% On the real plug-ins: too few points and degenerate points.
q1 = graf.u(1:2, :).';
q2 = graf.u(4:5, :).';
same = repmat([100 200], 12, 1);
real = {
  'kestrel_homography',  q1(1:3, :), q2(1:3, :), 1
  'kestrel_homography',  same,       same + 5,   2
  'kestrel_homography',  q1,         q2,         0
  'kestrel_fundamental', q1(1:6, :), q2(1:6, :), 1
  'kestrel_fundamental', same,       same + 5,   2
};
for k = 1:size(real, 1)
  [fname, a1, a2, want] = real{k, :};
  [X, inl, status] = feval(fname, a1, a2, 'Seed', 2);
  kt_assert(status == want, '%s on %d points: status %d, expected %d', fname, size(a1, 1), status, want);
  kt_assert(want == 0 || (~any(X(:)) && ~any(inl)), '%s on %d points: a model with status %d', fname, size(a1, 1), status);
end
kt_pass(script, 'the plug-ins'' runs: status 1 for too few points, 2 for coincident ones, 0 on graf1_3');

% ------------------------------------------------------------- Norm8Point
% A noise-free scene: the fit over all points is the true F (in the
% functions' orientation, F = d.F.' up to scale) at the borders 8/9 and for
% many points, also with coordinates far from the origin; every point is an
% inlier and nothing is sampled.
for c = {8, 0; 9, 0; 200, 0; 50, 1e6}'
  [n, offset] = c{:};
  d = kt_synth_f(n, 0, 0, 40 + n);
  a1 = d.u(1:2, :).' + offset;
  a2 = d.u(4:5, :).' + offset;
  T = [1 0 -offset; 0 1 -offset; 0 0 1];
  want = T.' * d.F.' * T;                      % the truth for the moved points
  [F, inl, status, stats] = kestrel_fundamental(a1, a2, 'Method', 'Norm8Point');
  what = sprintf('Norm8Point, %d points, offset %g', n, offset);
  kt_assert(status == 0 && all(inl) && numel(inl) == n, '%s: status %d, %d inliers', what, status, nnz(inl));
  kt_assert(stats.samples == 0 && stats.local_optimisations == 0 && isequal(stats.histogram, zeros(n + 1, 1)), ...
            '%s: stats not zero', what);
  kt_assert(kt_scale_gap(F, want) <= 1e-6, '%s: %.3g from the true F', what, kt_scale_gap(F, want));
  s = svd(F);
  kt_assert(s(3) <= 1e-12 * s(1), '%s: rank above two (%.3g)', what, s(3) / s(1));
  kt_assert(F(3, 3) == 1 || abs(norm(F, 'fro') - 1) <= 1e-12, '%s: not in the functions'' scale', what);
end
% With noise: the normalised fit does not depend on where the origin and
% the unit of either image lie (a similarity of image 1 changes F by that
% map), and swapping the images transposes F.
d = kt_synth_f(100, 0, 0.5, 7);
a1 = d.u(1:2, :).';
a2 = d.u(4:5, :).';
F = kestrel_fundamental(a1, a2, 'Method', 'norm8point');
S = [3 0 -500; 0 3 250; 0 0 1];                % x' = 3 x + (-500, 250)
b1 = [a1, ones(100, 1)] * S.';
Fs = kestrel_fundamental(b1(:, 1:2), a2, 'Method', 'Norm8Point');
kt_assert(kt_scale_gap(Fs, F / S) <= 1e-10, 'Norm8Point: %.3g from F * inv(S) after a similarity S of image 1', ...
          kt_scale_gap(Fs, F / S));
Ft = kestrel_fundamental(a2, a1, 'Method', 'Norm8Point');
kt_assert(kt_scale_gap(Ft, F.') <= 1e-10, 'Norm8Point: swapping the images gives %.3g from F.''', kt_scale_gap(Ft, F.'));
e = kt_sampson_f(F.', d.u);
kt_assert(median(sqrt(e)) <= 0.5, 'Norm8Point with 0.5 px of noise: median Sampson distance %.3g px', median(sqrt(e)));
% Too few points and coincident points, with and without the status output.
bad = {7, 'kestrel:notEnoughPoints', 1; 'same', 'kestrel:notEnoughInliers', 2};
for k = 1:size(bad, 1)
  if ischar(bad{k, 1})
    a1 = same;  a2 = same + 5;
  else
    a1 = d.u(1:2, 1:7).';  a2 = d.u(4:5, 1:7).';
  end
  [F, inl, status] = kestrel_fundamental(a1, a2, 'Method', 'Norm8Point');
  kt_assert(status == bad{k, 3} && ~any(F(:)) && ~any(inl), 'Norm8Point %s: status %d', num2str(bad{k, 1}), status);
  try
    F = kestrel_fundamental(a1, a2, 'Method', 'Norm8Point');
    err = struct('identifier', 'none');
  catch err
  end
  kt_assert(strcmp(err.identifier, bad{k, 2}), 'Norm8Point %s without status: %s', num2str(bad{k, 1}), err.identifier);
end
kt_pass(script, 'Norm8Point: the least-squares F over all points, rank two, invariant to similarities, status 1 and 2');

% MATLAB's names that keep their meaning: DistanceType 'Sampson' is what
% runs anyway; NumTrials is MaxNumTrials; the exact mode's Refine default
% is off.
q1 = stereo.u(1:2, :).';
q2 = stereo.u(4:5, :).';
a = cell(1, 4); b = cell(1, 4);
[a{:}] = kestrel_fundamental(q1, q2, 'Seed', 4, 'DistanceType', 'sampson', 'NumTrials', 500);
[b{:}] = kestrel_fundamental(q1, q2, 'Seed', 4, 'MaxNumTrials', 500);
kt_assert_same(a, b, 'DistanceType Sampson, NumTrials');
[a{:}] = kestrel_fundamental(q1, q2, 'Seed', 4, 'Mode', 'exact');
[b{:}] = kestrel_fundamental(q1, q2, 'Seed', 4, 'Mode', 'exact', 'Refine', false);
kt_assert_same(a, b, 'the exact mode''s Refine default');
kt_pass(script, 'DistanceType ''Sampson'' and NumTrials as MATLAB means them; no refinement by default in the exact mode');
