% The batch form: kestrel_homography and kestrel_fundamental with cell
% arrays of point sets return, set for set, what one call per set returns
% (the seeds drawn from rand in set order, as those calls draw them), on
% kestrelBatch; the status array and its errors; progress lines that change
% nothing; kestrelBatch itself as kestrelEstimate per set.
script = 'test_batch';
graf = kt_load_set('graf1_3');
box = kt_load_set('box_scene');
stereo = kt_load_set('stereo01');
stereo12 = kt_load_set('stereo12');
pts = @(s, r) s.u(r, :).';

% Sets of several sizes, one too small for a model (status 1: 3 points for
% H, 6 for F).
kt_seed(3);
noise = 640 * rand(40, 2);
H1 = {pts(graf, 1:2), pts(box, 1:2), pts(graf, 1:2)(1:250, :), pts(graf, 1:2)(1:3, :)};
H2 = {pts(graf, 4:5), pts(box, 4:5), pts(graf, 4:5)(1:250, :), pts(graf, 4:5)(1:3, :)};
F1 = {pts(stereo, 1:2); pts(stereo12, 1:2); noise(1:6, :)};
F2 = {pts(stereo, 4:5); pts(stereo12, 4:5); noise(6:-1:1, :)};

% {function, P1, P2, options}
cases = {
  'kestrel_homography',  H1, H2, {}
  'kestrel_homography',  H1, H2, {'MaxDistance', 2, 'Seed', 11}
  'kestrel_homography',  H1, H2, {'projective', 'LocalOptimization', false, 'Confidence', 95}
  'kestrel_homography',  H1, H2, {'Mode', 'fast'}
  'kestrel_homography',  H1, H2, {'Refine', true, 'InlierLimit', 50}
  'kestrel_fundamental', F1, F2, {'MaxDistance', 0.05}
  'kestrel_fundamental', F1, F2, {'LocalOptimization', 'iterated', 'MaxNumTrials', 3000}
  'kestrel_fundamental', F1, F2, {'Mode', 'fast', 'Refine', false}
  'kestrel_fundamental', F1, F2, {'Method', 'Norm8Point'}
};
for k = 1:rows(cases)
  [fname, P1, P2, opts] = cases{k, :};
  what = sprintf('%s({%d sets}, %s)', fname, numel(P1), kt_args_text(opts));
  rand('state', 40 + k);
  [M, I, S, T] = feval(fname, P1, P2, opts{:}, 'Progress', k > 5);
  kt_assert(iscell(M) && iscell(I) && iscell(T) && isequal(size(M), size(P1)) && isequal(size(S), size(P1)) && ...
            isa(S, 'double'), '%s: outputs not of the shape of the sets', what);
  rand('state', 40 + k);
  for j = 1:numel(P1)
    [m, i, s, t] = feval(fname, P1{j}, P2{j}, opts{:});
    kt_assert(isequal(M{j}, m) && isequal(I{j}, i) && S(j) == s && isequal(T{j}, t), ...
              '%s: set %d differs from its own call', what, j);
  end
  kt_assert(any(S(:) ~= 0) && any(S(:) == 0), '%s: statuses %s, expected some of each', what, mat2str(S));
end
kt_pass(script, sprintf('%d batches: every set is its own call, seeds drawn in set order', rows(cases)));

% Without the status output a set without a model is an error naming it;
% ReportRuntimeError false (F) keeps it away.
raised = false;
try
  [M, I] = kestrel_homography(H1, H2, 'Seed', 1);
catch err
  raised = true;
end
kt_assert(raised && strcmp(err.identifier, 'kestrel:notEnoughPoints') && ...
          strncmp(err.message, 'kestrel_homography, pair set 4: 3 matched points', 48), ...
          'batch without status: [%s]', err.message);
[M, I] = kestrel_fundamental(F1, F2, 'MaxDistance', 0.05, 'ReportRuntimeError', false, 'Seed', 2);
kt_assert(numel(M) == 3 && ~any(M{3}(:)) && any(M{1}(:)), 'ReportRuntimeError false: outputs');
% Empty batches give empty outputs.
[M, I, S] = kestrel_homography({}, {});
kt_assert(iscell(M) && isempty(M) && isempty(S), 'empty batch');
kt_pass(script, 'the status of a batch, its error naming the set, an empty batch');

% kestrelBatch itself: each set as kestrelEstimate, at every thread count,
% with or without progress lines (which name the count done, the last one
% all of them); 'Seed' one for all or one per set.
U = {graf.u, box.u, graf.u(:, 1:200), zeros(6, 0)};
want = cell(1, numel(U));
for j = 1:numel(U)
  [a, b, c, d] = kestrelEstimate('H', U{j}, 2, 'Seed', 10 + j, 'Mode', 'fast');
  want{j} = {a, b, c, d};
end
for threads = [1 2 7]
  for progress = {false, 1e-9}
    out = cell(1, 4);
    text = evalc('[out{:}] = kestrelBatch(''H'', U, 2, ''Seed'', int32(11:14), ''Mode'', ''fast'', ''Threads'', threads, ''Progress'', progress{1});');
    for j = 1:numel(U)
      kt_assert(isequal({out{1}{j}, out{2}{j}, out{3}{j}, out{4}{j}}, want{j}), ...
                'kestrelBatch, %d threads, progress %g: set %d differs from kestrelEstimate', threads, progress{1}, j);
    end
    if progress{1}
      kt_assert(~isempty(strfind(text, 'kestrelBatch: 4 of 4 pair sets done')), 'no last progress line in [%s]', text);
    else
      kt_assert(isempty(text), 'progress printed although off: [%s]', text);
    end
  end
end
[m1, ~, s1] = kestrelBatch('F', {stereo.u, stereo.u}, 2, 'Seed', 5);
[m2, ~, s2] = kestrelF(stereo.u, 2, int32(1), 0.95, 0, 100000, 5);
kt_assert(isequal(m1{1}, m2) && isequal(m1{2}, m2) && isequal(s1{2}, s2), 'kestrelBatch Seed 5 for both sets is not kestrelF''s');
kt_assert_error(@() kestrelBatch('H', graf.u, 2), 'kestrelBatch', ...
                ['CELL array of DOUBLE 6xN matrices expected as second parameter (one set of point pairs in ' ...
                 'homogenous coordinates per cell).' char(10) char(10)], 'kestrelBatch without a cell', 'kestrel:invalidPairs');
kt_pass(script, 'kestrelBatch: every set as kestrelEstimate at 1, 2 and 7 threads, with and without progress');
