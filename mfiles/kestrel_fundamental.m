function [F, inliers, status, stats] = kestrel_fundamental(p1, p2, varargin)
%KESTREL_FUNDAMENTAL  Robust fundamental matrix from point matches, MATLAB style.
%
%   [F, inliers, status, stats] = kestrel_fundamental(p1, p2)
%   [F, inliers, status, stats] = kestrel_fundamental(p1, p2, Name, Value, ...)
%
%   estimates the fundamental matrix F of two views from N putative point
%   matches p1(i,:) <-> p2(i,:), many of which may be wrong, by RANSAC over
%   seven-point samples with local optimisation (the plug-ins kestrelF and
%   kestrelFiter), or by least squares over all matches ('Norm8Point').
%   Points, the threshold, the options and the outputs follow MATLAB's
%   estimateFundamentalMatrix and OpenCV's findFundamentalMat: N-by-2
%   arrays, a distance in pixels, name-value options,
%   [p2 1] * F * [p1 1].' = 0, the status as third output.
%
%   Inputs
%     p1, p2   N-by-2 arrays [x y] of the points in the first and in the
%              second image, in pixels; row i of each is match i. N-by-3
%              homogeneous [x y w] rows are divided by w. Any real numeric
%              class (double, single, int32, uint16, ...), read as its
%              values. Every point must be finite (and w nonzero).
%     P1, P2   instead, cell arrays of the same size of such arrays, cell k
%              the matches of pair set k: the batch form below.
%
%   Options (names in any case; in MATLAB also as Name=Value)
%     'Method'             'RANSAC' or 'MSAC' (default): kestrel's robust
%                          estimator, RANSAC over seven-point samples with
%                          local optimisation (MATLAB's two names both pick
%                          it; its inliers are those within MaxDistance).
%                          'Norm8Point': the normalised eight-point fit,
%                          least squares over ALL matches, for sets without
%                          wrong matches (below). 'LMedS' and 'LTS' are not
%                          offered (kestrel:unsupportedOption). kestrel's
%                          own values 'inner' and 'iterated' are taken too,
%                          as for 'LocalOptimization' (they cannot be
%                          mistaken for MATLAB's).
%     'MaxDistance'        one-sided distance in pixels from a point to the
%                          epipolar line of its match within which a match
%                          counts as an inlier. Default 1.5, as the
%                          MaxDistance of MATLAB's estgeotform2d. A value
%                          whose THRESHOLD = MaxDistance^2/2 overflows to
%                          Inf or underflows to 0 (1e160, 1e-170) is
%                          refused (kestrel:thresholdOutOfRange).
%     'DistanceThreshold'  estimateFundamentalMatrix's threshold: not
%                          taken (kestrel:unsupportedOption). Its values
%                          (0.01 by default, 1e-4 in MATLAB's examples) are
%                          not pixel distances, and their scale cannot be
%                          established here; give MaxDistance in pixels.
%     'ReportRuntimeError' true (default) or false, as in
%                          estimateFundamentalMatrix: false keeps a status
%                          other than 0 from raising an error when the call
%                          does not ask for the status output.
%     'DistanceType'       'Sampson' only, which is what kestrel measures
%                          (the squared Sampson distance against
%                          MaxDistance^2/2); 'Algebraic' is not offered
%                          (kestrel:unsupportedOption).
%     'Confidence'         confidence of the stopping rule in percent,
%                          above 0 and at most 100. Default 99, as
%                          MATLAB's (the plug-ins' and Python's default is
%                          95 %; 99 keeps MATLAB users' calls as they were).
%     'NumTrials'          at most this many samples (also 'MaxNumTrials').
%                          Default 100000 (estimateFundamentalMatrix: 500).
%                          The stopping rule ends the run as soon as
%                          Confidence is reached, so the cap only bounds
%                          hopeless runs; 500 would cut short every set
%                          with fewer than about half inliers (at 30 %
%                          inliers the rule asks for about 21000 samples
%                          at 99 %).
%     'LocalOptimization'  the local optimisation (also 'LocalOptimisation',
%                          'LO'): true (on, default), false (off), or on
%                          with the method named: 'inner' (kestrelF, the
%                          default: least squares followed by an inner
%                          RANSAC over the inliers) or 'iterated'
%                          (kestrelFiter: iterated reweighted least
%                          squares). 'inner' is the more accurate of the
%                          two on the bundled stereo pair; 'iterated' is
%                          some three to five times faster. MATLAB's
%                          function has no such step; it makes F markedly
%                          more accurate.
%     'InlierLimit'        at most this many inliers (a random subset) in
%                          each least-squares refit; Inf for no limit.
%                          Default Inf.
%     'Seed'               seed of the random generator, a whole number
%                          from 0 to 2147483647: the same seed and inputs
%                          give the same result on every platform. Seeds 0
%                          and 1 give the same run (the generator, as the C
%                          library's srandom(), takes a zero seed as 1).
%                          Default []: a seed drawn as
%                          floor(rand * 2147483647), so that rng(s) (or
%                          rand('state', s) in Octave) before the call makes
%                          it reproducible, as with MATLAB's own functions.
%     'Mode'               'exact' (default): the plug-ins kestrelF and
%                          kestrelFiter, their sequence of samples and
%                          their answers. 'fast': the fast estimator
%                          (kestrelEstimate), with answers of its own, just
%                          as reproducible.
%     'Refine'             true or false. Default: false in the exact mode
%                          (the plug-in's model as it comes), true in the
%                          fast mode. True refines the model over its
%                          inliers (kestrelRefine: least squares where the
%                          inliers are clean, a robust Sampson cost at the
%                          noise scale the matches show, after a
%                          re-consensus near the model, where they are
%                          not) and returns the inliers of the refined
%                          model; stats stay the estimation's.
%                          It repairs a threshold too wide for the matches
%                          (MaxDistance 3 px on the bundled graffiti pair:
%                          H's distance to the true homography 2.15 ->
%                          0.49 px; on the rectified aloe pair F's
%                          distance to the true F 0.52 -> 0.08 px) and
%                          leaves a homography of clean inliers as it is,
%                          at the cost of one pass over the matches (on the
%                          bundled warps -5% to +8% of the call,
%                          docs/benchmarks.md).
%     'Progress'           true or false (default): for the batch form, a
%                          line "kestrelBatch: k of K pair sets done" every
%                          second once it has run a second; the answers are
%                          the same.
%   With 'Method' 'Norm8Point' no option but the points has an effect.
%
%   What MaxDistance means. A one-sided pixel distance t in OpenCV or
%   MATLAB corresponds to THRESHOLD = t^2/2 of the plug-ins, because
%   THRESHOLD is a squared Sampson distance, which spreads the correction
%   over both images (to first order, a one-sided distance t is a Sampson
%   distance t/sqrt(2)). So MaxDistance = t reaches the plug-in as t^2/2.
%
%   'Norm8Point'. The points of each image are moved and scaled so that
%   their centroid is the origin and their mean distance from it sqrt(2);
%   F is the right singular vector (svd) of the N-by-9 design matrix of
%   [x2 y2 1] * F * [x1; y1; 1] = 0 for the smallest singular value,
%   brought to rank two by zeroing its smallest singular value, and taken
%   back to pixel coordinates. Every match counts: inliers is all true.
%   Status 2 when the design matrix has rank below eight (coincident or
%   otherwise degenerate points).
%
%   Outputs
%     F        3x3 double of rank two with [x2, y2, 1] * F * [x1; y1; 1] = 0
%              for the inliers, as in MATLAB, OpenCV and kestrel's Python
%              module: F * [x1; y1; 1] is the epipolar line of the first
%              point in the second image, F.' * [x2; y2; 1] that of the
%              second point in the first image. All zero when no model was
%              found.
%     inliers  N-by-1 logical, true for the inliers of F.
%     status   0: F was found; 1: fewer than 7 matched points (8 for
%              'Norm8Point'); 2: no fundamental matrix with at least 7
%              inliers (8) was found (F is then what the run found, all
%              zero when nothing). As in MATLAB, when the call does not ask
%              for status (fewer than three outputs) a status other than 0
%              is an error: kestrel:notEnoughPoints (1) or
%              kestrel:notEnoughInliers (2); 'ReportRuntimeError', false
%              turns that off.
%     stats    struct with the counts of the run:
%                samples              samples drawn
%                local_optimisations  local optimisations run
%                histogram            (N+1)-by-1: histogram(m+1) counts
%                                     the samples whose best candidate that
%                                     passed the orientation test had m
%                                     inliers (m = 0 when none passed)
%              (all zero for 'Norm8Point'); in the fast mode, instead of
%              the histogram (kestrelEstimate's counts):
%                samples_without_model  samples that gave no model to test
%                test_rejections        models the sequential test rejected
%                tests_designed         sequential tests designed
%   (Before the status output came in, stats was the third output; calls
%   written as [F, inl, stats] = ... now get the status there.)
%
%   Scale. F is divided by F(3,3) when abs(F(3,3)) > 1e-8 * norm(F, 'fro'),
%   so that F(3,3) = 1 as in OpenCV. Otherwise (F(3,3) is zero or nearly,
%   as for a rectified stereo pair) F is divided by norm(F, 'fro') and its
%   sign chosen so that its entry of largest magnitude is positive (the
%   first such entry in column-major order on a tie).
%
%   Relation to the plug-ins. With u = [p1.'; ones(1, N); p2.'; ones(1, N)]
%   and kestrelF for 'inner', kestrelFiter for 'iterated',
%     [M, INL, STATS] = kestrelF(u, MaxDistance^2 / 2, int32(LocalOptimization), ...
%                                Confidence / 100, InlierLimit, NumTrials, Seed)
%   gives inliers = INL(:), F = M.' scaled as above, and histogram =
%   STATS(3:end).'. In the fast mode the call is kestrelEstimate('F' or
%   'Fiter', u, MaxDistance^2 / 2, 'Mode', 'fast', 'LO', ..., 'Confidence',
%   ..., 'InlierLimit', ..., 'MaxSamples', ..., 'Seed', ..., 'Refine', ...)
%   with the same outputs.
%
%   Errors (identifiers, for try/catch): kestrel:notEnoughInputs,
%   kestrel:invalidPoints (not an N-by-2 or N-by-3 real numeric array),
%   kestrel:pointCount (p1 and p2 of different lengths, or cell arrays of
%   different sizes),
%   kestrel:nonFinitePoint (a NaN or Inf coordinate, or w = 0),
%   kestrel:nameValuePairs, kestrel:unknownOption, kestrel:invalidOption
%   (a value out of range or of the wrong kind), kestrel:unsupportedOption,
%   kestrel:thresholdOutOfRange, kestrel:noFastMode ('Mode', 'fast' in a
%   build without kestrelEstimate); and, without the status output,
%   kestrel:notEnoughPoints and kestrel:notEnoughInliers. The warning
%   kestrel:confidencePercent flags a Confidence below 1 (percent, not a
%   fraction). Nothing is estimated when an argument is refused.
%
%   Example (two cameras looking at a random scene, 20% wrong matches):
%     n = 300;
%     X = [4 * rand(n, 2) - 2, 4 + 4 * rand(n, 1)];        % 3-D points
%     K = [800 0 320; 0 800 240; 0 0 1];
%     a = 0.1;  R = [cos(a) 0 sin(a); 0 1 0; -sin(a) 0 cos(a)];
%     q1 = X * K.';                  p1 = q1(:, 1:2) ./ q1(:, 3);
%     q2 = (X * R.' - [1 0 0]) * K.';  p2 = q2(:, 1:2) ./ q2(:, 3);
%     p2(1:60, :) = [640 480] .* rand(60, 2);              % 60 wrong matches
%     [F, inliers, status, stats] = kestrel_fundamental(p1, p2, 'MaxDistance', 1, 'Seed', 1);
%     r = sum([p2(inliers, :), ones(nnz(inliers), 1)] * F .* ...
%             [p1(inliers, :), ones(nnz(inliers), 1)], 2);  % epipolar residuals
%     [nnz(inliers(61:end)), nnz(inliers(1:60))]   % about [240 0]; a few wrong
%                                                  % matches may fall on their line
%     F8 = kestrel_fundamental(p1(61:end, :), p2(61:end, :), 'Method', 'Norm8Point');
%
%   Batch form. With cell arrays P1, P2 of pair sets,
%     [F, inliers, status, stats] = kestrel_fundamental(P1, P2, Name, Value, ...)
%   returns cell arrays F, inliers and stats and a numeric array status, of
%   the size of P1: cell k is what kestrel_fundamental(P1{k}, P2{k}, ...)
%   returns, bit for bit, the seeds drawn from rand in set order as those
%   calls draw them (or 'Seed' for every set). The sets run side by side on
%   threads (the plug-in kestrelBatch). Without the status output (and
%   'ReportRuntimeError' not false) the first set with a status other than
%   0 raises its error, naming the set.
%
%   See also KESTREL_HOMOGRAPHY, KESTRELF, KESTRELFITER, KESTRELBATCH, KESTRELREFINE.

  % The ordinary call in compiled code: kestrelMatlabStyle reads the
  % arguments as the code below does, runs the estimator and converts its
  % outputs. When the plug-ins the call may run are kestrel's MEX files it
  % does all in one call, with their estimators and their answers; when
  % another function of such a name comes first on the path, that one is
  % called. REST -1: a call it leaves to the code below (a fault to report,
  % a warning, the batch form, 'Norm8Point').
  persistent compiled
  if isempty(compiled)
    compiled = exist('kestrelMatlabStyle') == 3;
  end
  if compiled && nargin >= 2
    if exist('kestrelF') == 3 && exist('kestrelFiter') == 3 && exist('kestrelEstimate') == 3 && ...
       exist('kestrelRefine') == 3
      [F, inliers, status, stats, rest] = kestrelMatlabStyle('run', 'F', nargout >= 3, p1, p2, varargin{:});
    else
      [F, inliers, status, stats, rest] = kestrel_plugin_call('F', nargout >= 3, p1, p2, varargin);
    end
    if isempty(rest)
      return;
    elseif iscell(rest)
      error(rest{1}, '%s', rest{2});
    elseif rest == 1
      F = kestrel_model_scale(F);   % F(3,3) nearly zero: the scale rule there
      return;
    end
  end
  fname = 'kestrel_fundamental';
  if nargin < 2
    kestrel_fail('kestrel:notEnoughInputs', fname, ...
                 'two point arrays expected: [F, inliers, status, stats] = kestrel_fundamental(p1, p2, Name, Value, ...).');
  end
  names = {'MaxDistance', 'Confidence', 'MaxNumTrials', 'LocalOptimization', 'Method', 'InlierLimit', 'Seed', ...
           'Refine', 'Mode', 'DistanceType', 'DistanceThreshold', 'ReportRuntimeError', 'Progress'};
  if iscell(p1) || iscell(p2)
    % Many pair sets: cell arrays in, cell arrays out (status an array).
    sets = kestrel_sets(fname, p1, p2);
    opts = kestrel_options(fname, names, varargin);
    asked = nargout >= 3 || ~opts.ReportRuntimeError;
    F = cell(size(sets));
    inliers = F;
    stats = F;
    status = zeros(size(sets));
    if ~strcmp(opts.Method, 'norm8point')
      kind = 'F';
      if strcmp(opts.LOMethod, 'iterated')
        kind = 'Fiter';
      end
      [M, INL, STATS] = kestrel_run_batch(fname, kind, sets, opts);
    end
    set_name = fname;                  % named with its set only where it can raise
    post = [1, asked, strcmp(opts.Mode, 'fast'), 0, 0];
    for k = 1:numel(sets)
      if compiled && ~strcmp(opts.Method, 'norm8point')   % as in kestrel_homography
        [F{k}, inliers{k}, status(k), stats{k}, rest] = kestrelMatlabStyle('finish', post, M{k}, INL{k}, STATS{k});
        if isempty(rest)
          continue;
        elseif ~iscell(rest)
          F{k} = kestrel_model_scale(F{k});
          continue;
        end
      end
      if ~asked
        set_name = sprintf('%s, pair set %d', fname, k);
      end
      if strcmp(opts.Method, 'norm8point')
        [F{k}, inliers{k}, status(k), stats{k}] = norm8point(set_name, asked, sets{k});
      else
        F{k} = kestrel_model_scale(M{k}.');
        inliers{k} = INL{k}(:);
        status(k) = kestrel_status(set_name, asked, M{k}, INL{k}, 7, 'fundamental matrix');
        stats{k} = kestrel_stats(STATS{k}, kind, opts.Mode);
      end
    end
    return;
  end
  u = kestrel_pairs(fname, p1, p2);
  opts = kestrel_options(fname, names, varargin);
  % As estimateFundamentalMatrix: without the status output a status other
  % than 0 is an error, unless 'ReportRuntimeError' is false.
  asked = nargout >= 3 || ~opts.ReportRuntimeError;
  if strcmp(opts.Method, 'norm8point')
    [F, inliers, status, stats] = norm8point(fname, asked, u);
    return;
  end
  kind = 'F';
  if strcmp(opts.LOMethod, 'iterated')
    kind = 'Fiter';
  end
  [M, INL, STATS] = kestrel_run(fname, kind, u, opts);
  % M is in the plug-in's convention here, [p1 1] * M * [p2 1].' = 0, with
  % INL and STATS as it counted them; what works on that model goes here.
  F = kestrel_model_scale(M.');
  inliers = INL(:);
  status = kestrel_status(fname, asked, M, INL, 7, 'fundamental matrix');
  stats = kestrel_stats(STATS, kind, opts.Mode);
end

function [F, inliers, status, stats] = norm8point(fname, asked, u)
% 'Norm8Point': the eight-point fit over all pairs of u, every pair an inlier.
  n = size(u, 2);
  F = kestrel_model_scale(eight_point(u));
  inliers = repmat(any(F(:)), n, 1);
  status = kestrel_status(fname, asked, F, inliers, 8, 'fundamental matrix');
  stats = struct('samples', 0, 'local_optimisations', 0, 'histogram', zeros(n + 1, 1));
end

function F = eight_point(u)
% The normalised eight-point fit over all N pairs of the 6xN TC_PAIRS u:
% F with [x2 y2 1] * F * [x1; y1; 1] = 0 in least squares, of rank two.
% The zero matrix for fewer than 8 pairs or a design matrix of rank below
% eight.
  F = zeros(3);
  n = size(u, 2);
  if n < 8
    return;
  end
  [y1, T1] = normalised(u(1:2, :).');
  [y2, T2] = normalised(u(4:5, :).');
  if isempty(T1) || isempty(T2)
    return;
  end
  % Row i: the coefficients of F(1,1), F(1,2), ..., F(3,3) (row by row) in
  % [y2 1] * F * [y1 1].'; a zero row makes it square for n = 8.
  A = [y2(:, 1) .* y1(:, 1), y2(:, 1) .* y1(:, 2), y2(:, 1), ...
       y2(:, 2) .* y1(:, 1), y2(:, 2) .* y1(:, 2), y2(:, 2), ...
       y1(:, 1), y1(:, 2), ones(n, 1)];
  if n < 9
    A(9, :) = 0;
  end
  [~, S, V] = svd(A, 'econ');
  s = diag(S);
  if ~(s(8) > 9 * eps(s(1)))
    return;                         % rank below eight: no unique F
  end
  G = reshape(V(:, 9), 3, 3).';
  [U, S, V] = svd(G);
  S(3, 3) = 0;
  F = T2.' * (U * S * V.') * T1;
end

function [y, T] = normalised(x)
% The N-by-2 points x moved to their centroid and scaled to a mean distance
% of sqrt(2) from it: [y 1].' = T * [x 1].'. T = [] when the points coincide.
  c = mean(x, 1);
  d = mean(sqrt(sum((x - c).^2, 2)));
  T = [];
  y = x;
  if ~(d > 0) || ~isfinite(d)
    return;
  end
  s = sqrt(2) / d;
  y = (x - c) * s;
  T = [s 0 -s * c(1); 0 s -s * c(2); 0 0 1];
end
