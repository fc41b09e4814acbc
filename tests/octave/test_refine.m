% kestrelRefine from Octave: it refines the model of each of the four
% plug-ins in the plug-in's own convention, returns the mask of the refined
% model, leaves degenerate input alone, and refuses bad input with a clear
% message.
script = 'test_refine';
t = 1.5^2;
sets.H = kt_load_set('graf1_3');
sets.F = kt_load_set('stereo01');

% The four plug-ins on the bundled pairs: the refined model costs less over
% the plug-in's inliers (INFO), INL2 is its mask at THRESHOLD by the
% plug-in's own error, and the model keeps its convention (the true
% inliers' median error stays near the plug-in's).
for p = kt_plugins()
  s = sets.(p.kind);
  % On graf1_3 at this threshold seed 2 ends in the compromise with the
  % second cluster (2.5 px from the truth), which the refinement leaves;
  % seed 1's model is already in the inliers' basin and stays as it is.
  seed = 1 + strcmp(p.kind, 'H');
  [M, INL] = feval(p.name, s.u, t, int32(1), 0.95, 0, 100000, seed);
  [M2, INL2, INFO] = kestrelRefine(s.u, M, INL, t, p.kind);
  kt_assert(isequal(size(M2), [3 3]) && isa(M2, 'double') && all(isfinite(M2(:))), '%s: M2 not a finite 3x3 double', p.name);
  kt_assert(isequal(size(INFO), [1 4]) && INFO(1) == 0, '%s: status %d, expected 0 (refined)', p.name, INFO(1));
  kt_assert(INFO(2) >= 1 && INFO(2) <= 50, '%s: %d steps', p.name, INFO(2));
  kt_assert(INFO(4) < INFO(3), '%s: cost %.6g -> %.6g did not fall', p.name, INFO(3), INFO(4));
  kt_assert(abs(norm(M2, 'fro') - 1) < 1e-12 && sum(M2(:) .* M(:)) > 0, '%s: M2 not unit norm with the sign of M', p.name);
  if p.kind == 'H'
    e = kt_sampson_h(M2, s.u);
    e0 = kt_sampson_h(M, s.u);
  else
    e = kt_sampson_f(M2, s.u);
    e0 = kt_sampson_f(M, s.u);
  end
  kt_assert_mask_of(INL2, e, t, sprintf('%s refined', p.name));
  % The costs of INFO are robust sums of the plug-in's error (at the noise
  % scale the refinement estimated) over all pairs for H, over INL for F:
  % positive, finite, and each pair counts at most about its squared error,
  % so neither exceeds twice the least-squares sum over the same pairs.
  if p.kind == 'H'
    costed = true(size(INL));
  else
    costed = INL;
  end
  c0 = sum(e0(costed));
  c1 = sum(e(costed));
  kt_assert(all(isfinite(INFO(3:4))) && INFO(4) > 0 && INFO(3) <= 2 * c0 && INFO(4) <= 2 * c1, ...
            '%s: INFO costs [%.9g %.9g], least squares [%.9g %.9g]', p.name, INFO(3), INFO(4), c0, c1);
  kt_assert(median(sqrt(e(s.gt))) < 1.1 * median(sqrt(e0(s.gt))), '%s: the refined model lost the convention', p.name);
  % One output, a double 0/1 mask and a column mask give the same model.
  kt_assert(isequal(kestrelRefine(s.u, M, double(INL), t, p.kind), M2), '%s: double INL differs', p.name);
  kt_assert(isequal(kestrelRefine(s.u, M, INL', t, p.kind), M2), '%s: column INL differs', p.name);
end
kt_pass(script, 'the four plug-ins'' models refined in their own conventions, INL2 their mask');

% Degenerate input comes back unchanged, with its status, never NaN.
s = sets.H;
[M, INL] = kestrelH(s.u, t, int32(1), 0.95, 0, 100000, 1);
few = false(size(INL));
few(find(INL, 4)) = true;
line = s.u;
line(2, :) = 0.5 * line(1, :) + 3;            % all first-image points on one line
cases = {'4 inliers of H', s.u, M, few, 'H', 2;
         '7 inliers of F', sets.F.u, eye(3), [true(1, 7), false(1, size(sets.F.u, 2) - 7)], 'F', 2;
         'collinear points', line, M, INL, 'H', 3;
         'zero model', s.u, zeros(3), INL, 'H', 3;
         'NaN in the model', s.u, [M(:, 1:2), [NaN; 0; 1]], INL, 'H', 4;
         'no pairs', zeros(6, 0), M, false(1, 0), 'H', 2};
for k = 1:rows(cases)
  [what, u, Min, inl, kind, status] = cases{k, :};
  [M2, INL2, INFO] = kestrelRefine(u, Min, inl, t, kind);
  kt_assert(isequaln(M2, Min), '%s: the model changed', what);
  kt_assert(INFO(1) == status, '%s: status %d, expected %d', what, INFO(1), status);
  kt_assert(isequal(size(INL2), [1, size(u, 2)]) && islogical(INL2), '%s: INL2 of the wrong form', what);
end
kt_pass(script, 'degenerate input: the model unchanged, with its status');

% Bad input: the message names the argument and what it must be.
u = s.u;
nl2 = [char(10) char(10)];
msg.pairs = ['DOUBLE 6xN matrix expected as first parameter (point pairs in homogenous coordinates).' nl2];
msg.model = ['DOUBLE 3x3 matrix expected as second parameter (the model M of a kestrel plug-in).' nl2];
msg.inl = ['LOGICAL or DOUBLE (0/1) vector expected as third parameter (inlier mask INL, one element per column of TC_PAIRS).' nl2];
msg.thr = ['DOUBLE scalar expected as fourth parameter (threshold) and should be positive and finite.' nl2];
msg.kind = ['''H'' or ''F'' expected as fifth parameter (model kind: ''H'' for kestrelH and kestrelHiter, ''F'' for kestrelF and kestrelFiter).' nl2];
bad = {'single TC_PAIRS',   {single(u), M, INL, t, 'H'}, msg.pairs;
       '5xN TC_PAIRS',      {u(1:5, :), M, INL, t, 'H'}, msg.pairs;
       'sparse TC_PAIRS',   {sparse(u), M, INL, t, 'H'}, msg.pairs;
       'cell TC_PAIRS',     {{u}, M, INL, t, 'H'}, msg.pairs;
       '3x4 model',         {u, [M, M(:, 1)], INL, t, 'H'}, msg.model;
       'int32 model',       {u, int32(M), INL, t, 'H'}, msg.model;
       '9x1 model',         {u, M(:), INL, t, 'H'}, msg.model;
       'short mask',        {u, M, INL(1:end-1), t, 'H'}, msg.inl;
       'int32 mask',        {u, M, int32(INL), t, 'H'}, msg.inl;
       'mask of 2s',        {u, M, 2 * double(INL), t, 'H'}, msg.inl;
       'NaN in the mask',   {u, M, [NaN, double(INL(2:end))], t, 'H'}, msg.inl;
       'mask as a matrix',  {u, M, repmat(INL, 2, 1), t, 'H'}, msg.inl;
       'threshold 0',       {u, M, INL, 0, 'H'}, msg.thr;
       'threshold -1',      {u, M, INL, -1, 'H'}, msg.thr;
       'threshold NaN',     {u, M, INL, NaN, 'H'}, msg.thr;
       'threshold Inf',     {u, M, INL, Inf, 'H'}, msg.thr;
       'threshold 1x2',     {u, M, INL, [t t], 'H'}, msg.thr;
       'int32 threshold',   {u, M, INL, int32(2), 'H'}, msg.thr;
       'kind ''h''',        {u, M, INL, t, 'h'}, msg.kind;
       'kind ''Hiter''',    {u, M, INL, t, 'Hiter'}, msg.kind;
       'kind 1',            {u, M, INL, t, 1}, msg.kind;
       'kind empty',        {u, M, INL, t, ''}, msg.kind;
       'kind {''H''}',      {u, M, INL, t, {'H'}}, msg.kind};
for k = 1:rows(bad)
  args = bad{k, 2};
  kt_assert_error(@() kestrelRefine(args{:}), 'kestrelRefine', bad{k, 3}, bad{k, 1});
end
kt_pass(script, 'bad input: a clear message per argument');

% Fewer than five inputs: the usage text, no output, no error.
for n = 0:4
  args = {u, M, INL, t};
  txt = evalc('kestrelRefine(args{1:n});');
  kt_assert(strncmp(txt, ['Usage:' char(10) char(10) '  [M2, INL2, INFO] = kestrelRefine(TC_PAIRS, M, INL, THRESHOLD, KIND)'], 77), ...
            '%d inputs printed [%s]', n, txt);
end
kt_pass(script, 'usage text for fewer than five inputs');
