function check_plugins(root, datadir, mroot)
% CHECK_PLUGINS  The four plug-ins, the MATLAB-style functions and their
% help, as a user finds them.
%   check_plugins(ROOT, DATADIR, MROOT) checks that kestrelH, kestrelHiter,
%   kestrelF and kestrelFiter resolve to MEX files under the folder ROOT,
%   that `help` prints their help texts (calling forms, conventions, See
%   also) while the MEX files are what runs, and that kestrelH and kestrelF
%   find the ground-truth geometry of the bundled pairs in DATADIR; then
%   that kestrel_homography and kestrel_fundamental resolve to M-files
%   under MROOT (default ROOT), print their help, give the plug-ins'
%   answers on the same pairs and refuse a bad option with their message.
%   Prints a closing "N passed, N failed" line and exits non-zero on a
%   failure.
  if nargin < 3
    mroot = root;
  end
  npass = 0; nfail = 0;
  function check(ok, what)
    if ok
      npass = npass + 1;
    else
      nfail = nfail + 1;
      printf('FAIL: %s\n', what);
    end
  end

  root = canonicalize_file_name(root);
  models = struct('H', 'H', 'Hiter', 'H', 'F', 'F', 'Fiter', 'F');
  for p = fieldnames(models)'
    name = ['kestrel' p{1}];
    m = models.(p{1});
    w = which(name);
    check(strncmp(w, root, numel(root)) && numel(w) > 4 && strcmp(w(end-3:end), '.mex'), ...
          sprintf('%s resolves to a MEX file under the folder (%s)', name, w));

    t = evalc(['help ' name]);
    check(! isempty(strfind(t, sprintf('[%s, INL, STATS] = %s(TC_PAIRS, THRESHOLD, LO)', m, name))), ...
          sprintf('help %s shows the calling form', name));
    check(! isempty(strfind(t, sprintf('%s(TC_PAIRS, THRESHOLD, LO, CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED)', name))), ...
          sprintf('help %s shows the full calling form', name));
    if m == 'H'
      convention = '[x1; y1; 1] ~ H * [x2; y2; 1]';
    else
      convention = '[x1, y1, 1] * F * [x2; y2; 1] = 0';
    end
    check(! isempty(strfind(t, convention)), sprintf('help %s states the convention', name));
    for word = {'pixels^2', 'Default 0.95', 'Default 100000', 'STATS(1)', 'RAND_SEED', 'THRESHOLD = t^2/2', 'Example', 'See also'}
      check(! isempty(strfind(t, word{1})), sprintf('help %s mentions "%s"', name, word{1}));
    end

    % Two inputs: the MEX file prints its usage text (the help file would
    % raise an error instead).
    base = ['kestrel' m];
    try
      u = evalc([name '(zeros(6, 10), 1)']);
    catch err
      u = ['error: ' err.message];
    end
    check(! isempty(strfind(u, sprintf('Usage:\n\n  [%s, INL, STATS] = %s(TC_PAIRS, THRESHOLD, LO)', m, base))), ...
          sprintf('%s with two inputs prints the usage text (%s)', name, strtrim(u)));
  end

  % kestrelH on the graffiti pair: the ground-truth inliers are fitted to
  % within a pixel and the inlier mask is the ground truth's, nearly.
  [u, gt] = load_set(datadir, 'graf1_3');
  gtin = logical(gt.gt_inliers.sampson_1_5px(:)');
  [H, INL, STATS] = kestrelH(u, 1.5^2, int32(1), 0.99, 0, 100000, 1);
  check(isequal(size(H), [3 3]) && islogical(INL) && isequal(size(INL), [1 columns(u)]) ...
        && isa(STATS, 'int32') && isequal(size(STATS), [1 columns(u) + 3]), 'kestrelH output forms');
  e = transfer_error(H, u(:, gtin));
  check(mean(e) < 1, sprintf('kestrelH: mean transfer error of the ground-truth inliers %.3g px < 1 px', mean(e)));
  check(mean(INL == gtin) > 0.9, sprintf('kestrelH: %.1f%% agreement with the ground-truth mask', 100 * mean(INL == gtin)));
  check(STATS(1) > 0 && STATS(2) > 0, 'kestrelH: samples and local optimisations counted');
  [H2, INL2, STATS2] = kestrelHiter(u, 1.5^2, int32(1), 0.99, 0, 100000, 1);
  check(isequal(H2, H) && isequal(INL2, INL) && isequal(STATS2, STATS), 'kestrelHiter repeats kestrelH');

  % kestrelF and kestrelFiter on the stereo pair.
  [u, gt] = load_set(datadir, 'stereo01');
  gtin = logical(gt.gt_inliers.sampson_1_5px(:)');
  for name = {'kestrelF', 'kestrelFiter'}
    [F, INL, STATS] = feval(name{1}, u, 1.5^2, int32(1), 0.99, 0, 100000, 1);
    d = sampson_f(F, u(:, gtin));
    check(median(d) < 1, sprintf('%s: median Sampson distance of the ground-truth inliers %.3g px < 1 px', name{1}, median(d)));
    check(mean(INL == gtin) > 0.85, sprintf('%s: %.1f%% agreement with the ground-truth mask', name{1}, 100 * mean(INL == gtin)));
    check(sum(STATS(3:end)) > 0 && sum(STATS(3:end)) <= STATS(1), sprintf('%s: histogram within the sample count', name{1}));
  end

  % The MATLAB-style functions: M-files under MROOT, with their helpers
  % (the private folder beside them), calling the plug-ins above.
  mroot = canonicalize_file_name(mroot);
  for name = {'kestrel_homography', 'kestrel_fundamental'}
    w = which(name{1});
    check(strncmp(w, mroot, numel(mroot)) && numel(w) > 2 && strcmp(w(end-1:end), '.m'), ...
          sprintf('%s resolves to an M-file under the folder (%s)', name{1}, w));
    t = evalc(['help ' name{1}]);
    words = {sprintf('[%s, inliers, status, stats] = %s(p1, p2, Name, Value, ...)', upper(name{1}(9)), name{1}), ...
             'MaxDistance^2 / 2', 'Default 1.5', 'Default 99', 'Default 100000', 'Scale.', 'Example'};
    if strcmp(name{1}, 'kestrel_homography')
      words = [words, {'projtform2d(H)', 'projective2d(H.'')'}];
    end
    for word = words
      check(! isempty(strfind(t, word{1})), sprintf('help %s mentions "%s"', name{1}, word{1}));
    end
  end
  [u, gt] = load_set(datadir, 'graf1_3');
  [M, INL] = kestrelH(u, 1.5^2 / 2, int32(1), 0.99, 0, 100000, 3);
  [H, inl, status, st] = kestrel_homography(u(1:2, :)', u(4:5, :)', 'MaxDistance', 1.5, 'Seed', 3);
  Hm = inv(M);
  check(isequal(inl, INL(:)) && norm(H / norm(H, 'fro') - Hm / Hm(3, 3) / norm(Hm / Hm(3, 3), 'fro')) < 1e-12 ...
        && H(3, 3) == 1 && status == 0 && st.samples > 0, 'kestrel_homography gives the inverse of kestrelH''s model and its inliers');
  [u, gt] = load_set(datadir, 'stereo01');
  [M, INL] = kestrelFiter(u, 1.5^2 / 2, int32(1), 0.99, 0, 100000, 3);
  [F, inl] = kestrel_fundamental(u(1:2, :)', u(4:5, :)', 'Method', 'iterated', 'Seed', 3);
  check(isequal(inl, INL(:)) && norm(F - M' / M(3, 3)) < 1e-12 * norm(F), ...
        'kestrel_fundamental gives the transpose of kestrelFiter''s model and its inliers');
  try
    kestrel_fundamental(u(1:2, :)', u(4:5, :)', 'Confidence', 200);
    err = struct('identifier', '', 'message', 'no error');
  catch err
  end
  check(strcmp(err.identifier, 'kestrel:invalidOption') && ...
        strcmp(err.message, 'kestrel_fundamental: ''Confidence'' must be a number above 0 and at most 100 (a percentage); got 200.'), ...
        sprintf('kestrel_fundamental refuses Confidence 200 (%s)', err.message));

  printf('%d passed, %d failed\n', npass, nfail);
  if nfail > 0
    exit(1);
  end
end

function [u, gt] = load_set(datadir, name)
  u = load(fullfile(datadir, [name '.pairs.txt']));
  gt = jsondecode(fileread(fullfile(datadir, [name '.json'])));
end

function d = transfer_error(H, u)
  p = H * [u(4:5, :); ones(1, columns(u))];
  d = sqrt(sum((p(1:2, :) ./ p(3, :) - u(1:2, :)).^2, 1));
end

function d = sampson_f(F, u)
  x1 = [u(1:2, :); ones(1, columns(u))];
  x2 = [u(4:5, :); ones(1, columns(u))];
  l1 = F * x2;
  l2 = F' * x1;
  d = abs(sum(x1 .* l1, 1)) ./ sqrt(l1(1, :).^2 + l1(2, :).^2 + l2(1, :).^2 + l2(2, :).^2);
end
