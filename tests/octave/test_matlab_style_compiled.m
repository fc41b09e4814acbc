% kestrelMatlabStyle, the compiled path of kestrel_homography and
% kestrel_fundamental: its 'run' form (read, estimate and convert in one
% call, with the plug-ins' estimators) gives bit for bit what its 'read'
% form, the plug-in it names called with the inputs it gives, and its
% 'finish' form give, the seed drawn from rand alike; both leave to the
% M-file's own reader the same calls; and the M-files answer what 'run'
% answers.
script = 'test_matlab_style_compiled';
box = kt_load_set('box_scene');
stereo = kt_load_set('stereo01');
hp = {box.u(1:2, :).', box.u(4:5, :).'};
fp = {stereo.u(1:2, :).', stereo.u(4:5, :).'};
few = {hp{1}(1:5, :), hp{2}(1:5, :)};
w = 1 + (1:size(hp{1}, 1)).' / 100;

% {model, points, options, asked}
calls = {
  'H', hp,  {'Seed', 7},                                              true
  'H', hp,  {},                                                       true
  'H', hp,  {'projective', 'MaxDistance', 2, 'Seed', 3},              true
  'H', hp,  {'MaxDistance', 1, 'Confidence', 95, 'MaxNumTrials', 500, 'LO', false, 'Seed', 1}, true
  'H', hp,  {'InlierLimit', 20, 'Seed', 2},                           true
  'H', hp,  {'InlierLimit', 1e10, 'Seed', 2},                         true
  'H', hp,  {'Refine', true, 'Seed', 4},                              true
  'H', hp,  {'Mode', 'fast', 'Seed', 5},                              true
  'H', hp,  {'Mode', 'FAST', 'Refine', false, 'Seed', 5},             true
  'H', {int32(hp{1}), single(hp{2})}, {'Seed', 6},                    true
  'H', {[hp{1} .* w, w], hp{2}}, {'Seed', 6, 'Progress', true},       true
  'H', few, {'Seed', 1},                                              true
  'H', few, {'Seed', 1},                                              false
  'H', {hp{1}(1:3, :), hp{2}(1:3, :)}, {},                            false
  'F', fp,  {'Seed', 7},                                              true
  'F', fp,  {},                                                       true
  'F', fp,  {'Method', 'iterated', 'Seed', 8},                        true
  'F', fp,  {'LocalOptimization', 'iterated', 'LO', false, 'Seed', 8}, true
  'F', fp,  {'Method', 'MSAC', 'DistanceType', 'sampson', 'NumTrials', 300, 'Seed', 9}, true
  'F', fp,  {'Refine', true, 'Seed', 10},                             true
  'F', fp,  {'Mode', 'fast', 'Method', 'iterated', 'Seed', 11},       true
  'F', few, {'ReportRuntimeError', false},                            false
  'F', few, {'Seed', 1},                                              false
};
for k = 1:size(calls, 1)
  [model, pts, opts, asked] = calls{k, :};
  what = sprintf('%s: %s', model, kt_args_text(opts));
  rand('state', k);
  [X, inl, status, stats, rest] = kestrelMatlabStyle('run', model, asked, pts{:}, opts{:});
  after_run = rand();
  rand('state', k);
  [plugin, args, post] = kestrelMatlabStyle('read', model, asked, pts{:}, opts{:});
  kt_assert(~isempty(plugin), '%s: read left the call to the M-file', what);
  if post(4)
    args{post(4)} = floor(rand() * 2147483647);
  end
  [M, INL, STATS] = feval(plugin, args{:});
  if post(5)
    [M, INL] = kestrelRefine(args{1}, M, INL, args{2}, model);
  end
  [X2, inl2, status2, stats2, rest2] = kestrelMatlabStyle('finish', post, M, INL, STATS);
  kt_assert(rand() == after_run, '%s: the two forms draw from rand differently', what);
  kt_assert(isequal(X, X2) && isequal(inl, inl2) && isequal(status, status2) && isequal(stats, stats2) && ...
            isequal(rest, rest2), '%s: run and read/plug-in/finish differ', what);
  kt_assert(isequal(size(inl), [size(pts{1}, 1), 1]) && islogical(inl), '%s: inliers not an N-by-1 logical', what);
end
kt_pass(script, sprintf('%d calls: ''run'' answers what ''read'', the plug-in and ''finish'' answer, bit for bit', size(calls, 1)));

% Calls that only the M-file's reader takes: both forms leave them to it.
left = {
  'H', hp,  {'Confidence', 0.5}
  'H', hp,  {'MaxDistance', -1}
  'H', hp,  {'MaxDistance', 1e160}
  'H', hp,  {'Bogus', 1}
  'H', hp,  {'Seed'}
  'H', hp,  {'affine'}
  'H', hp,  {'Method', 'inner'}
  'H', {hp{1}, hp{2}(2:end, :)}, {}
  'H', {hp{1}, hp{2} + 1i}, {}
  'H', {hp{1}.', hp{2}.'}, {}
  'H', {{hp{1}}, {hp{2}}}, {}
  'F', fp,  {'Method', 'Norm8Point'}
  'F', fp,  {'Method', 'LMedS'}
  'F', fp,  {'Method', 'inner', 'LO', 'iterated'}
  'F', fp,  {'DistanceThreshold', 0.01}
  'F', fp,  {'projective'}
  'F', {[fp{1}, zeros(size(fp{1}, 1), 1)], fp{2}}, {}
};
for k = 1:size(left, 1)
  [model, pts, opts] = left{k, :};
  what = sprintf('%s: %s', model, kt_args_text(opts));
  [~, ~, ~, ~, rest] = kestrelMatlabStyle('run', model, true, pts{:}, opts{:});
  plugin = kestrelMatlabStyle('read', model, true, pts{:}, opts{:});
  kt_assert(isequal(rest, -1) && isempty(plugin), '%s: not left to the M-file', what);
end
kt_pass(script, sprintf('%d calls with faults, warnings or forms of their own are left to the M-file''s reader', size(left, 1)));

% The M-files answer what 'run' answers, and what they answered through
% the plug-ins.
rand('state', 3);
[H, inl, status, stats] = kestrel_homography(hp{:}, 'MaxDistance', 2);
rand('state', 3);
[H2, inl2, status2, stats2] = kestrelMatlabStyle('run', 'H', true, hp{:}, 'MaxDistance', 2);
kt_assert(isequal(H, H2) && isequal(inl, inl2) && status == status2 && isequal(stats, stats2), ...
          'kestrel_homography differs from kestrelMatlabStyle ''run''');
[M, INL] = kestrelH(box.u, 2, int32(1), 0.99, Inf, 100000, 7);
[F, inl, status] = kestrel_fundamental(fp{:}, 'Seed', 7, 'MaxDistance', 2);
[MF, INLF] = kestrelF(stereo.u, 2, int32(1), 0.99, Inf, 100000, 7);
kt_assert(isequal(inl, INLF(:)) && status == 0 && isequal(F, MF.' / MF(3, 3)), ...
          'kestrel_fundamental: not kestrelF''s answer');
H = kestrel_homography(hp{:}, 'Seed', 7, 'MaxDistance', 2);
A = inv(M);
kt_assert(max(abs(H(:) - A(:) / A(3, 3))) <= 1e-12 * norm(H, 'fro'), 'kestrel_homography: not kestrelH''s answer');
kt_pass(script, 'the M-files answer what ''run'' answers, and the plug-ins'' answers');
