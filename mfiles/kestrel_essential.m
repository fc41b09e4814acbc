function [E, inlierIndex, status, R, t, stats] = kestrel_essential(p1, p2, K1, varargin)
%KESTREL_ESSENTIAL  Essential matrix and relative pose of two calibrated cameras, MATLAB style.
%
%   [E, inlierIndex, status, R, t, stats] = kestrel_essential(p1, p2, K)
%   [...] = kestrel_essential(p1, p2, K1, K2)
%   [...] = kestrel_essential(p1, p2, K1, K2, Name, Value, ...)
%   [...] = kestrel_essential(p1, p2, K, Name, Value, ...)
%
%   estimates the essential matrix E of two views taken by calibrated
%   cameras from N putative point matches p1(i,:) <-> p2(i,:), many of
%   which may be wrong, and the relative pose (R, t) of the second camera.
%   Five-point samples (Stewenius, Engels and Nister), the fast mode's
%   sample loop, the pose by the cheirality test, then a refinement of the
%   pose on the essential manifold (least squares over its inliers, then a
%   Cauchy loss at their noise over the pairs within twice the threshold's
%   distance, kept only where it lowers that cost). The form follows
%   MATLAB's estimateEssentialMatrix: N-by-2 pixel points, the intrinsics,
%   name-value options, E, the inliers and the status first.
%
%   Inputs
%     p1, p2   N-by-2 arrays [x y] of the points in the first and in the
%              second image, in pixels (undistorted); row i of each is
%              match i. N-by-3 homogeneous [x y w] rows are divided by w.
%              Any real numeric class. Every point must be finite.
%     K1, K2   3x3 intrinsic matrices [fx s cx; 0 fy cy; 0 0 1] of the
%              first and the second camera (the column-vector convention:
%              [x; y; 1] ~ K * X, as cameraIntrinsics' K property); K2
%              omitted or []: the same camera as K1. Refused when not a
%              real 3x3 matrix, not finite, with a last row other than
%              [0 0 g] (g nonzero) or singular (kestrel:invalidIntrinsics).
%
%   Options (names in any case)
%     'MaxDistance'   one-sided distance in pixels (of the first camera)
%                     within which a match counts as an inlier, as for
%                     kestrel_fundamental: THRESHOLD = MaxDistance^2 / 2
%                     on the squared Sampson distance. Default 1.5
%                     (MATLAB's estimateEssentialMatrix: 0.1, tighter than
%                     the localisation of most detected features).
%     'Confidence'    confidence of the stopping rule in percent, above 0
%                     and at most 100. Default 99, as MATLAB's.
%     'MaxNumTrials'  at most this many samples (also 'NumTrials').
%                     Default 100000 (MATLAB: 1000); the stopping rule
%                     ends the run as soon as Confidence is reached.
%     'Seed'          seed of the random generator, a whole number from 0
%                     to 2147483647; default []: floor(rand * 2147483647),
%                     so that rng(s) (rand('state', s) in Octave) before
%                     the call makes it reproducible.
%
%   Outputs
%     E            3x3 double, [x2n 1] * E * [x1n 1].' = 0 for the inliers,
%                  with xn = K \ [x; y; 1] the normalised points; E =
%                  [t]x * R / sqrt(2) (norm(E, 'fro') = 1, norm(t) = 1).
%                  All zero when none was found.
%     inlierIndex  N-by-1 logical, true for the inliers of E (the pairs
%                  within MaxDistance of it).
%     status       0: E was found; 1: fewer than 5 matched points; 2: no
%                  E with at least 5 inliers. Without the status output a
%                  status other than 0 is an error: kestrel:notEnoughPoints
%                  (1) or kestrel:notEnoughInliers (2).
%     R, t         the relative pose: the first camera [I | 0], the second
%                  [R | t], so that a scene point X of the first camera's
%                  frame is seen along x1n ~ X and x2n ~ R * X + t; R a
%                  rotation, t a unit 3x1 column. R = eye(3), t = zeros
%                  when no pose was found. (MATLAB's estrelpose returns
%                  the second camera's pose in the first camera's frame,
%                  the inverse motion: its rotation R.' and translation
%                  -R.' * t, as a rigidtform3d.)
%     stats        struct: samples, local_optimisations,
%                  samples_without_model, test_rejections, tests_designed
%                  (the counts of the fast mode), in_front (the number of
%                  inliers that (R, t) puts in front of both cameras, the
%                  cheirality test) and refined (true when the pose was
%                  refined).
%
%   Errors (identifiers): kestrel:notEnoughInputs, kestrel:invalidPoints,
%   kestrel:pointCount, kestrel:nonFinitePoint, kestrel:invalidIntrinsics,
%   kestrel:nameValuePairs, kestrel:unknownOption, kestrel:invalidOption,
%   kestrel:thresholdOutOfRange, kestrel:noEssential (a build without
%   kestrelMatlabStyle); without the status output
%   kestrel:notEnoughPoints and kestrel:notEnoughInliers.
%
%   Example (a synthetic scene, 30% wrong matches):
%     K = [800 0 320; 0 800 240; 0 0 1];
%     n = 200;
%     X = [4 * rand(n, 2) - 2, 4 + 4 * rand(n, 1)];   % points before camera 1
%     a = 0.1;
%     Rt = [cos(a) 0 sin(a); 0 1 0; -sin(a) 0 cos(a)];  tt = [1; 0; 0.2];
%     q1 = X * K.';                 p1 = q1(:, 1:2) ./ q1(:, 3);
%     q2 = (X * Rt.' + tt.') * K.'; p2 = q2(:, 1:2) ./ q2(:, 3);
%     p2(1:60, :) = 640 * rand(60, 2);                  % 60 wrong matches
%     [E, inl, status, R, t] = kestrel_essential(p1, p2, K, 'Seed', 1);
%     R - Rt, t - tt / norm(tt)     % close to zero
%
%   See also KESTREL_FUNDAMENTAL, KESTREL_HOMOGRAPHY.

  fname = 'kestrel_essential';
  if nargin < 3
    kestrel_fail('kestrel:notEnoughInputs', fname, ...
                 ['two point arrays and the intrinsics expected: [E, inlierIndex, status, R, t] = ' ...
                  'kestrel_essential(p1, p2, K1, K2, Name, Value, ...).']);
  end
  K2 = [];
  first = 4;
  if ~isempty(varargin) && ~(ischar(varargin{1}) || (isa(varargin{1}, 'string') && isscalar(varargin{1})))
    K2 = varargin{1};
    varargin(1) = [];
    first = 5;
  end
  if exist('kestrelMatlabStyle') ~= 3
    kestrel_fail('kestrel:noEssential', fname, ...
                 'this build has no kestrelMatlabStyle MEX file, which runs the essential-matrix estimator.');
  end
  u = kestrel_pairs(fname, p1, p2);
  opts = kestrel_options(fname, {'MaxDistance', 'Confidence', 'MaxNumTrials', 'Seed'}, varargin, first);
  seed = opts.Seed;
  if isempty(seed)
    seed = floor(rand * 2147483647);
  end
  [E, inlierIndex, R, t, stats] = kestrelMatlabStyle('essential', u, K1, K2, opts.Threshold, ...
                                                     opts.Confidence / 100, opts.MaxNumTrials, seed);
  status = kestrel_status(fname, nargout >= 3, E, inlierIndex, 5, 'essential matrix');
end
