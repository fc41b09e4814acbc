function varargout = kestrelF(varargin)
%KESTRELF  Robust fundamental matrix by RANSAC, inner-RANSAC local optimisation.
%
%   [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO)
%   [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO, CONF)
%   [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO, CONF, INL_LIMIT)
%   [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO, CONF, INL_LIMIT, MAX_SAMPLES)
%   [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO, CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED)
%
%   estimates the fundamental matrix F of two views from N putative point
%   matches, many of which may be wrong. Samples of seven matches are drawn
%   at random; each gives up to three candidates by the seven-point method,
%   which must pass an orientation test and are then scored against every
%   match by a truncated score of squared Sampson distances. When the
%   rules say so, the best sample model is refitted to its inliers by
%   least squares, followed by an inner RANSAC over those inliers (local
%   optimisation). The number of samples adapts to the inlier ratio of the
%   best model and CONF. kestrelFiter is the same estimator with a local
%   optimisation by iterated least squares instead.
%
%   Inputs (the optional ones are positional: to give one, give those
%   before it too)
%     TC_PAIRS     6xN double. Column i = [x1; y1; w1; x2; y2; w2] is match
%                  i: the point (x1, y1) in the first image, then (x2, y2)
%                  in the second, in pixels. Give w1 = w2 = 1.
%     THRESHOLD    double scalar. Inlier threshold on the SQUARED Sampson
%                  distance, in pixels^2: a match is an inlier when its
%                  squared distance is <= THRESHOLD (1.5 px: give 1.5^2).
%     LO           int32 scalar. > 0: local optimisation on; 0 or < 0: off.
%                  Give it as int32(1) or int32(0).
%     CONF         confidence of the stopping rule, at most 1.
%                  Default 0.95.
%     INL_LIMIT    at most this many inliers (a random subset) in each
%                  least-squares refit. 0, a value below 1, Inf or NaN:
%                  no limit. Default: no limit.
%     MAX_SAMPLES  at most this many samples. Default 100000.
%     RAND_SEED    seeds the random generator before anything is drawn.
%                  Seeds 0 and 1 give the same run: the generator, as the C
%                  library's srandom(), takes a zero seed as 1.
%                  Default: none, the generator continues its sequence.
%   CONF, INL_LIMIT, MAX_SAMPLES and RAND_SEED may be of any numeric class;
%   the first element is used, truncated toward zero where a whole number
%   is needed.
%
%   A pixel threshold of OpenCV or MATLAB, a one-sided distance t from a
%   point to its epipolar line, corresponds to THRESHOLD = t^2/2 here,
%   because THRESHOLD is a squared Sampson distance, which spreads the
%   correction over both images. kestrel_fundamental takes t itself, in
%   pixels, as 'MaxDistance' and passes t^2/2.
%
%   Outputs
%     F      3x3 double with [x1, y1, 1] * F * [x2; y2; 1] = 0 for the
%            inliers: F * [x2; y2; 1] is the epipolar line of the second
%            point in the first image, F' * [x1; y1; 1] that of the first
%            point in the second image. Rank two; scale and sign are
%            arbitrary (F / norm(F, 'fro') fixes the scale). All zero when
%            no model was found: fewer than 7 matches, THRESHOLD <= 0,
%            MAX_SAMPLES <= 0, or every sample degenerate.
%     INL    1xN logical, true for the inliers of F.
%     STATS  1x(N+3) int32. STATS(1) samples drawn, STATS(2) local
%            optimisations run (0 when LO <= 0). STATS(3+m), m = 0..N, is a
%            histogram: the number of samples whose best candidate that
%            passed the orientation test had m inliers (m = 0 when none
%            passed). It sums to the samples whose seven equations left a
%            two-dimensional null space.
%
%   The random generator: its state outlives the call. A call without
%   RAND_SEED continues the sequence where the previous call of this
%   plug-in left it, so two such calls differ; give RAND_SEED for a
%   reproducible call. The generator reproduces the GNU C library's
%   random() bit for bit, so a RAND_SEED gives the same samples on every
%   platform. The generator is reseeded before every sample, so with the
%   same RAND_SEED kestrelF and kestrelFiter draw the same samples. Each
%   plug-in (each MEX file) keeps a state of its own; unloading it
%   (clear kestrelF, clear mex) starts it afresh, as with RAND_SEED 1.
%
%   Threads: KESTREL_THREADS, read at each call, sets the number of
%   threads (setenv('KESTREL_THREADS', '4'); 1: the calling thread alone;
%   unset or not a positive integer: every CPU the process may run on; at
%   most 256). The outputs never depend on it, only the speed does.
%
%   Errors, with their identifiers (err.identifier), the same in every
%   kestrel plug-in: TC_PAIRS not a double 6xN matrix
%   (kestrel:invalidPairs), THRESHOLD not a double scalar
%   (kestrel:invalidThreshold), LO not an int32 scalar (kestrel:invalidLO),
%   CONF above 1 (kestrel:invalidConfidence), CONF .. RAND_SEED not numeric
%   (kestrel:invalidArgument), more columns than 2147483644
%   (kestrel:tooManyPairs), no memory for the work buffers
%   (kestrel:outOfMemory). kestrelRefine, kestrelEstimate and kestrelBatch
%   add kestrel:invalidModel, kestrel:invalidMask, kestrel:invalidKind,
%   kestrel:nameValuePairs, kestrel:unknownOption, kestrel:invalidOption.
%   With fewer than three inputs kestrelF prints a short usage text, raises no
%   error and returns nothing.
%
%   Example (two cameras looking at a random scene, 20% wrong matches):
%     n = 300;
%     X = [4 * rand(2, n) - 2; 4 + 4 * rand(1, n)];     % 3-D points
%     K = [800 0 320; 0 800 240; 0 0 1];
%     a = 0.1;  R = [cos(a) 0 sin(a); 0 1 0; -sin(a) 0 cos(a)];
%     p1 = K * X;              x1 = p1(1:2, :) ./ p1(3, :);
%     p2 = K * (R * X + [-1; 0; 0]);  x2 = p2(1:2, :) ./ p2(3, :);
%     x2(:, 1:60) = [640; 480] .* rand(2, 60);          % 60 wrong matches
%     u = [x1; ones(1, n); x2; ones(1, n)];
%     [F, INL, STATS] = kestrelF(u, 1, int32(1), 0.99, 0, 100000, 1);
%     r = sum(u(1:3, INL) .* (F * u(4:6, INL)));        % epipolar residuals
%     [nnz(INL(61:end)), nnz(INL(1:60))]   % about [240 0]; a few wrong
%                                          % matches may fall on their line
%
%   See also KESTRELFITER, KESTRELH, KESTRELHITER, KESTREL_FUNDAMENTAL.

% This file holds the help text; the MEX file of the same name beside it
% is what runs.
error('kestrel:nomex', ['kestrelF: the compiled plug-in kestrelF.', mexext(), ...
      ' was not found on the path; build kestrel or add its folder with addpath.']);
end
