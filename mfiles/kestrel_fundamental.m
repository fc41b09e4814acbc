function [F, inliers, stats] = kestrel_fundamental(p1, p2, varargin)
%KESTREL_FUNDAMENTAL  Robust fundamental matrix from point matches, MATLAB style.
%
%   [F, inliers, stats] = kestrel_fundamental(p1, p2)
%   [F, inliers, stats] = kestrel_fundamental(p1, p2, Name, Value, ...)
%
%   estimates the fundamental matrix F of two views from N putative point
%   matches p1(i,:) <-> p2(i,:), many of which may be wrong, by RANSAC over
%   seven-point samples with local optimisation (the plug-ins kestrelF and
%   kestrelFiter). Points, the threshold, the options and the outputs
%   follow MATLAB's estimateFundamentalMatrix and OpenCV's
%   findFundamentalMat: N-by-2 arrays, a distance in pixels, name-value
%   options, [p2 1] * F * [p1 1].' = 0.
%
%   Inputs
%     p1, p2   N-by-2 arrays [x y] of the points in the first and in the
%              second image, in pixels; row i of each is match i. N-by-3
%              homogeneous [x y w] rows are divided by w. Class double or
%              single. Every point must be finite (and w nonzero).
%
%   Options (names in any case; in MATLAB also as Name=Value)
%     'MaxDistance'        one-sided distance in pixels from a point to the
%                          epipolar line of its match within which a match
%                          counts as an inlier. Default 1.5, as the
%                          MaxDistance of MATLAB's estgeotform2d
%                          (estimateFundamentalMatrix measures its
%                          'DistanceThreshold' otherwise; it is not taken
%                          here).
%     'Confidence'         confidence of the stopping rule in percent,
%                          above 0 and at most 100. Default 99, as
%                          MATLAB's (the plug-ins' own default is 95 %).
%     'MaxNumTrials'       at most this many samples. Default 100000
%                          (estimateFundamentalMatrix: 'NumTrials', 500).
%                          The stopping rule ends the run as soon as
%                          Confidence is reached, so the cap only bounds
%                          hopeless runs; 500 would cut short every set
%                          with fewer than about half inliers (at 30 %
%                          inliers the rule asks for about 21000 samples
%                          at 99 %).
%     'LocalOptimization'  true or false. Default true: the best sample
%                          model is refitted to its inliers, which makes F
%                          markedly more accurate (MATLAB's function has no
%                          such step).
%     'Method'             the local optimisation: 'inner' (kestrelF: least
%                          squares followed by an inner RANSAC over the
%                          inliers) or 'iterated' (kestrelFiter: iterated
%                          reweighted least squares). Default 'inner', the
%                          more accurate of the two on the bundled stereo pair;
%                          'iterated' is some three to five times faster.
%                          MATLAB's 'Method' picks the robust scheme
%                          instead ('RANSAC', 'MSAC', ...); here every run
%                          is RANSAC with local optimisation.
%     'InlierLimit'        at most this many inliers (a random subset) in
%                          each least-squares refit; Inf for no limit.
%                          Default Inf.
%     'Seed'               seed of the plug-in's random generator: the same
%                          seed and inputs give the same result on every
%                          platform. Default []: a seed drawn as
%                          floor(rand * 2147483647), so that rng(s) (or
%                          rand('state', s) in Octave) before the call makes
%                          it reproducible, as with MATLAB's own functions.
%     'Refine'             true or false. Default false: the plug-in's
%                          model as it comes. True refines it over its
%                          inliers (kestrelRefine: a robust Sampson cost
%                          at the noise scale the matches show, after a
%                          re-consensus near the model) and returns the
%                          inliers of the refined model; stats stay the
%                          plug-in's.
%                          Worth it when the last digits of F matter; it
%                          adds a few to some tens of percent to the call.
%
%   What MaxDistance means. A one-sided pixel distance t in OpenCV or
%   MATLAB corresponds to THRESHOLD = t^2/2 of the plug-ins, because
%   THRESHOLD is a squared Sampson distance, which spreads the correction
%   over both images (to first order, a one-sided distance t is a Sampson
%   distance t/sqrt(2)). So MaxDistance = t reaches the plug-in as t^2/2.
%
%   Outputs
%     F        3x3 double of rank two with [x2, y2, 1] * F * [x1; y1; 1] = 0
%              for the inliers, as in MATLAB, OpenCV and kestrel's Python
%              module: F * [x1; y1; 1] is the epipolar line of the first
%              point in the second image, F.' * [x2; y2; 1] that of the
%              second point in the first image. All zero when no model was
%              found (fewer than 7 matches, or every sample degenerate).
%     inliers  N-by-1 logical, true for the inliers of F.
%     stats    struct with the counts of the run:
%                samples              samples drawn
%                local_optimisations  local optimisations run
%                histogram            (N+1)-by-1: histogram(m+1) counts
%                                     the samples whose best candidate that
%                                     passed the orientation test had m
%                                     inliers (m = 0 when none passed)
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
%                                Confidence / 100, InlierLimit, MaxNumTrials, Seed)
%   gives inliers = INL(:), F = M.' scaled as above, and histogram =
%   STATS(3:end).'.
%
%   Errors (identifiers, for try/catch): kestrel:notEnoughInputs,
%   kestrel:invalidPoints (not an N-by-2 or N-by-3 real double or single
%   array), kestrel:pointCount (p1 and p2 of different lengths),
%   kestrel:nonFinitePoint (a NaN or Inf coordinate, or w = 0),
%   kestrel:nameValuePairs, kestrel:unknownOption, kestrel:invalidOption
%   (a value out of range or of the wrong kind). The warning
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
%     [F, inliers, stats] = kestrel_fundamental(p1, p2, 'MaxDistance', 1, 'Seed', 1);
%     r = sum([p2(inliers, :), ones(nnz(inliers), 1)] * F .* ...
%             [p1(inliers, :), ones(nnz(inliers), 1)], 2);  % epipolar residuals
%     [nnz(inliers(61:end)), nnz(inliers(1:60))]   % about [240 0]; a few wrong
%                                                  % matches may fall on their line
%
%   See also KESTREL_HOMOGRAPHY, KESTRELF, KESTRELFITER.

  fname = 'kestrel_fundamental';
  if nargin < 2
    kestrel_fail('kestrel:notEnoughInputs', fname, ...
                 'two point arrays expected: [F, inliers, stats] = kestrel_fundamental(p1, p2, Name, Value, ...).');
  end
  u = kestrel_pairs(fname, p1, p2);
  opts = kestrel_options(fname, ...
    {'MaxDistance', 'Confidence', 'MaxNumTrials', 'LocalOptimization', 'Method', 'InlierLimit', 'Seed', ...
     'Refine'}, varargin);
  if strcmp(opts.Method, 'iterated')
    plugin = 'kestrelFiter';
  else
    plugin = 'kestrelF';
  end
  [M, INL, STATS] = kestrel_run(plugin, u, opts);
  % M is in the plug-in's convention here, [p1 1] * M * [p2 1].' = 0, with
  % INL and STATS as it counted them; what works on that model goes here.
  F = kestrel_model_scale(M.');
  inliers = INL(:);
  stats = struct('samples', double(STATS(1)), ...
                 'local_optimisations', double(STATS(2)), ...
                 'histogram', double(STATS(3:end)).');
end
