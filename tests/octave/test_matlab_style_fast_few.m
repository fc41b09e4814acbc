% kestrel_homography and kestrel_fundamental in the fast mode with fewer
% matches than a minimal sample: status 1 and zero counts, or the error
% kestrel:notEnoughPoints when the status is not asked for. With 0 or 1
% matches the STATS row (N + 3 entries) is too short to hold the fast
% mode's last counts; nothing was drawn, and they are 0.
script = 'test_matlab_style_fast_few';
if ~any(exist('kestrelEstimate') == [2 3])
  printf('SKIP %s: kestrelEstimate is not on the path (no fast estimator in this build)\n', script);
  return;
end
names = {'samples', 'local_optimisations', 'samples_without_model', 'test_rejections', 'tests_designed'};
pts = [10 20; 30 45; 50 25; 70 80; 15 90; 60 60];
for c = {'kestrel_homography', 4; 'kestrel_fundamental', 7}'
  [fname, minimal] = c{:};
  for n = 0:min(minimal - 1, size(pts, 1))
    p1 = pts(1:n, :);
    p2 = p1 + 1;
    what = sprintf('%s, %d matches, fast', fname, n);
    [X, inl, status, stats] = feval(fname, p1, p2, 'Mode', 'fast', 'MaxDistance', 2);
    kt_assert(status == 1 && ~any(X(:)) && ~any(inl) && numel(inl) == n, '%s: status %d', what, status);
    kt_assert(isequal(fieldnames(stats), names(:)), '%s: fields %s', what, strjoin(fieldnames(stats).', ', '));
    kt_assert(all(cellfun(@(f) isequal(stats.(f), 0), names)), '%s: a count is not 0', what);
    got = 'no error';
    try
      X = feval(fname, p1, p2, 'Mode', 'fast', 'MaxDistance', 2);
    catch err
      got = err.identifier;
    end
    kt_assert(strcmp(got, 'kestrel:notEnoughPoints'), '%s, one output: %s', what, got);
  end
end
kt_pass(script, 'the fast mode with too few matches: status 1, zero counts, kestrel:notEnoughPoints');

