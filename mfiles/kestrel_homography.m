function [H, inliers, status, stats] = kestrel_homography(p1, p2, varargin)
%KESTREL_HOMOGRAPHY  Robust plane homography from point matches, MATLAB style.
%
%   [H, inliers, status, stats] = kestrel_homography(p1, p2)
%   [H, inliers, status, stats] = kestrel_homography(p1, p2, Name, Value, ...)
%   [H, inliers, status, stats] = kestrel_homography(p1, p2, 'projective', Name, Value, ...)
%
%   estimates the homography H between two views of a plane from N
%   putative point matches p1(i,:) <-> p2(i,:), many of which may be wrong,
%   by RANSAC with local optimisation (the plug-in kestrelH). Points, the
%   threshold, the options and the outputs follow MATLAB's estgeotform2d
%   and OpenCV's findHomography: N-by-2 arrays, a distance in pixels,
%   name-value options, H mapping the FIRST image onto the second, the
%   status as third output.
%
%   Inputs
%     p1, p2   N-by-2 arrays [x y] of the points in the first and in the
%              second image, in pixels; row i of each is match i. N-by-3
%              homogeneous [x y w] rows are divided by w. Any real numeric
%              class (double, single, int32, uint16, ...), read as its
%              values. Every point must be finite (and w nonzero).
%     P1, P2   instead, cell arrays of the same size of such arrays, cell k
%              the matches of pair set k: the batch form below.
%     'projective'  the transform type, as estgeotform2d takes it third;
%              optional. A homography is the only type offered: 'rigid',
%              'similarity', 'affine' and 'translation' are refused
%              (kestrel:transformType).
%
%   Options (names in any case; in MATLAB also as Name=Value)
%     'MaxDistance'        one-sided distance in pixels from a point to the
%                          image of its match under H within which a match
%                          counts as an inlier. Default 1.5, as MATLAB's.
%                          A value whose THRESHOLD = MaxDistance^2/2
%                          overflows to Inf or underflows to 0 (1e160,
%                          1e-170) is refused (kestrel:thresholdOutOfRange).
%     'Confidence'         confidence of the stopping rule in percent,
%                          above 0 and at most 100. Default 99, as
%                          MATLAB's (the plug-in's and Python's default is
%                          95 %; 99 keeps MATLAB users' calls as they were).
%     'MaxNumTrials'       at most this many samples (also 'NumTrials').
%                          Default 100000 (MATLAB: 1000). The stopping
%                          rule ends the run as soon as Confidence is
%                          reached, so the cap only bounds hopeless runs;
%                          1000 would cut short sets of few inliers (at
%                          20 % inliers the rule asks for about 2900
%                          samples at 99 %).
%     'LocalOptimization'  true or false (also 'LocalOptimisation', 'LO').
%                          Default true: the best sample model is refitted
%                          to its inliers by iterated least squares, which
%                          makes H markedly more accurate (MATLAB's
%                          function has no such step).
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
%     'Mode'               'exact' (default): the plug-in kestrelH, its
%                          sequence of samples and its answers. 'fast': the
%                          fast estimator (kestrelEstimate), with answers
%                          of its own, just as reproducible.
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
%
%   What MaxDistance means. A one-sided pixel distance t in OpenCV or
%   MATLAB corresponds to THRESHOLD = t^2/2 of the plug-ins, because
%   THRESHOLD is a squared Sampson distance, which spreads the correction
%   over both images (to first order, a one-sided distance t is a Sampson
%   distance t/sqrt(2)). So MaxDistance = t reaches kestrelH as t^2/2.
%
%   Outputs
%     H        3x3 double with [x2; y2; 1] ~ H * [x1; y1; 1] (equal up to
%              scale) for the inliers: H maps the point of the FIRST image
%              onto that of the second, as in OpenCV and kestrel's Python
%              module. All zero when no model was found.
%     inliers  N-by-1 logical, true for the inliers of H.
%     status   0: H was found; 1: fewer than 4 matched points;
%              2: no homography with at least 4 inliers was found (H is
%              then what the run found, all zero when nothing). As in
%              MATLAB, when the call does not ask for status (fewer than
%              three outputs) a status other than 0 is an error:
%              kestrel:notEnoughPoints (1) or kestrel:notEnoughInliers (2).
%     stats    struct with the counts of the run:
%                samples                 samples drawn
%                local_optimisations     local optimisations run
%                orientation_rejections  samples rejected by the
%                                        orientation test
%              in the fast mode instead of the last (kestrelEstimate's):
%                samples_without_model   samples that gave no model to test
%                test_rejections         models the sequential test rejected
%                tests_designed          sequential tests designed
%   (Before the status output came in, stats was the third output; calls
%   written as [H, inl, stats] = ... now get the status there.)
%
%   Scale. H is divided by H(3,3) when abs(H(3,3)) > 1e-8 * norm(H, 'fro'),
%   so that H(3,3) = 1 as in OpenCV. Otherwise (H(3,3) is zero or nearly:
%   H takes the origin of the first image to a point at or near infinity
%   in the second) H is divided by norm(H, 'fro') and its sign chosen so that
%   its entry of largest magnitude is positive (the first such entry in
%   column-major order on a tie).
%
%   Relation to the plug-in. With u = [p1.'; ones(1, N); p2.'; ones(1, N)],
%     [M, INL, STATS] = kestrelH(u, MaxDistance^2 / 2, int32(LocalOptimization), ...
%                                Confidence / 100, InlierLimit, MaxNumTrials, Seed)
%   gives inliers = INL(:) and H = inv(M) scaled as above: M maps the
%   SECOND point onto the first, H the first onto the second. In the fast
%   mode the call is kestrelEstimate('H', u, MaxDistance^2 / 2, 'Mode',
%   'fast', 'LO', ..., 'Confidence', ..., 'InlierLimit', ..., 'MaxSamples',
%   ..., 'Seed', ..., 'Refine', ...) with the same outputs.
%
%   MATLAB's geometric transformation objects from H:
%     tform = projtform2d(H);       % R2022b on: the same column-vector convention
%     tform = projective2d(H.');    % before: row vectors, [x2 y2 1] ~ [x1 y1 1] * T,
%                                   % so T is the transpose of H
%     q = transformPointsForward(tform, p1);   % close to p2 for the inliers
%
%   Errors (identifiers, for try/catch): kestrel:notEnoughInputs,
%   kestrel:invalidPoints (not an N-by-2 or N-by-3 real numeric array),
%   kestrel:pointCount (p1 and p2 of different lengths, or cell arrays of
%   different sizes),
%   kestrel:nonFinitePoint (a NaN or Inf coordinate, or w = 0),
%   kestrel:transformType, kestrel:nameValuePairs, kestrel:unknownOption,
%   kestrel:invalidOption (a value out of range or of the wrong kind),
%   kestrel:thresholdOutOfRange, kestrel:noFastMode ('Mode', 'fast' in a
%   build without kestrelEstimate); and, without the status output,
%   kestrel:notEnoughPoints and kestrel:notEnoughInliers. The warning
%   kestrel:confidencePercent flags a Confidence below 1 (percent, not a
%   fraction). Nothing is estimated when an argument is refused.
%
%   Example (a synthetic plane with 25% wrong matches):
%     n = 200;
%     p1 = 1000 * rand(n, 2);                               % image 1
%     Htrue = [0.9 -0.1 30; 0.05 1.1 -20; 1e-4 -5e-5 1];
%     q = [p1, ones(n, 1)] * Htrue.';
%     p2 = q(:, 1:2) ./ q(:, 3) + 0.3 * randn(n, 2);        % ... seen in image 2
%     p2(1:50, :) = 1000 * rand(50, 2);                     % 50 wrong matches
%     [H, inliers, status, stats] = kestrel_homography(p1, p2, 'projective', ...
%                                                      'MaxDistance', 1.5, 'Seed', 1);
%     if status ~= 0, error('no homography'); end
%     H                                      % close to Htrue
%     [nnz(inliers(51:end)), nnz(inliers(1:50))]   % about [150 0]
%
%   Batch form. With cell arrays P1, P2 of pair sets,
%     [H, inliers, status, stats] = kestrel_homography(P1, P2, Name, Value, ...)
%   returns cell arrays H, inliers and stats and a numeric array status, of
%   the size of P1: cell k is what kestrel_homography(P1{k}, P2{k}, ...)
%   returns, bit for bit, the seeds drawn from rand in set order as those
%   calls draw them (or 'Seed' for every set). The sets run side by side on
%   threads (the plug-in kestrelBatch), which pays the per-call cost of the
%   M-file and the host once. Without the status output the first set with
%   a status other than 0 raises its error, naming the set.
%
%   See also KESTREL_FUNDAMENTAL, KESTRELH, KESTRELBATCH, KESTRELREFINE.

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
    if exist('kestrelH') == 3 && exist('kestrelEstimate') == 3 && exist('kestrelRefine') == 3
      [H, inliers, status, stats, rest] = kestrelMatlabStyle('run', 'H', nargout >= 3, p1, p2, varargin{:});
    else
      [H, inliers, status, stats, rest] = kestrel_plugin_call('H', nargout >= 3, p1, p2, varargin);
    end
    if isempty(rest)
      return;
    elseif iscell(rest)
      error(rest{1}, '%s', rest{2});
    elseif rest == 1
      H = kestrel_model_scale(H);   % H(3,3) nearly zero: the scale rule there
      return;
    end
  end
  fname = 'kestrel_homography';
  if nargin < 2
    kestrel_fail('kestrel:notEnoughInputs', fname, ...
                 'two point arrays expected: [H, inliers, status, stats] = kestrel_homography(p1, p2, Name, Value, ...).');
  end
  first = 3;
  if ~isempty(varargin) && is_text(varargin{1}) && ...
     any(strcmpi(char(varargin{1}), {'projective', 'rigid', 'similarity', 'affine', 'translation'}))
    if ~strcmpi(char(varargin{1}), 'projective')
      kestrel_fail('kestrel:transformType', fname, ...
                   ['transform type ''%s'' is not offered; only ''projective'' (a plane homography) is: ' ...
                    'kestrel_homography(p1, p2, ''projective'', Name, Value, ...).'], char(varargin{1}));
    end
    varargin(1) = [];
    first = 4;
  end
  names = {'MaxDistance', 'Confidence', 'MaxNumTrials', 'LocalOptimization', 'InlierLimit', 'Seed', ...
           'Refine', 'Mode', 'Progress'};
  if iscell(p1) || iscell(p2)
    % Many pair sets: cell arrays in, cell arrays out (status an array).
    sets = kestrel_sets(fname, p1, p2);
    opts = kestrel_options(fname, names, varargin, first);
    [M, INL, STATS] = kestrel_run_batch(fname, 'H', sets, opts);
    H = cell(size(sets));
    inliers = H;
    stats = H;
    status = zeros(size(sets));
    asked = nargout >= 3;
    set_name = fname;                  % named with its set only where it can raise
    post = [0, asked, strcmp(opts.Mode, 'fast'), 0, 0];
    for k = 1:numel(sets)
      if compiled                      % REST as for one call; a status error is raised below, with the set
        [H{k}, inliers{k}, status(k), stats{k}, rest] = kestrelMatlabStyle('finish', post, M{k}, INL{k}, STATS{k});
        if isempty(rest)
          continue;
        elseif ~iscell(rest)
          H{k} = kestrel_model_scale(H{k});
          continue;
        end
      end
      H{k} = kestrel_model_scale(adjugate(M{k}));
      inliers{k} = INL{k}(:);
      if ~asked
        set_name = sprintf('%s, pair set %d', fname, k);
      end
      status(k) = kestrel_status(set_name, asked, M{k}, INL{k}, 4, 'homography');
      stats{k} = kestrel_stats(STATS{k}, 'H', opts.Mode);
    end
    return;
  end
  u = kestrel_pairs(fname, p1, p2);
  opts = kestrel_options(fname, names, varargin, first);
  [M, INL, STATS] = kestrel_run(fname, 'H', u, opts);
  % M is in the plug-in's convention here, [p1 1].' ~ M * [p2 1].', with
  % INL and STATS as it counted them; what works on that model goes here.
  H = kestrel_model_scale(adjugate(M));
  inliers = INL(:);
  status = kestrel_status(fname, nargout >= 3, M, INL, 4, 'homography');
  stats = kestrel_stats(STATS, 'H', opts.Mode);
end

function t = is_text(v)
% A character row or a string scalar.
  t = (ischar(v) && size(v, 1) == 1) || (isa(v, 'string') && isscalar(v));
end

function A = adjugate(M)
% The adjugate of the 3x3 matrix M, det(M) * inv(M) for a regular M: the
% inverse up to scale without a division, and the zero matrix for M = 0.
% Its rows are the cross products of M's columns 2 x 3, 3 x 1 and 1 x 2.
  a = M(:, [2 3 1]);
  b = M(:, [3 1 2]);
  A = (a([2 3 1], :) .* b([3 1 2], :) - a([3 1 2], :) .* b([2 3 1], :)).';
end
