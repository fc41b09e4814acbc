function varargout = kestrelH(varargin)
%KESTRELH  Robust plane homography by RANSAC with local optimisation.
%
%   [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO)
%   [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO, CONF)
%   [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO, CONF, INL_LIMIT)
%   [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO, CONF, INL_LIMIT, MAX_SAMPLES)
%   [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO, CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED)
%
%   estimates the homography H between two views of a plane from N putative
%   point matches, many of which may be wrong. Samples of four matches are
%   drawn at random; each gives one candidate H, which must pass an
%   orientation test and is then scored against every match by a truncated
%   score of squared Sampson distances. When the rules say so, the best
%   sample model is refitted to its inliers by iterated least squares with
%   a threshold that shrinks towards THRESHOLD (local optimisation). The
%   number of samples adapts to the inlier ratio of the best model and CONF.
%
%   Inputs (the optional ones are positional: to give one, give those
%   before it too)
%     TC_PAIRS     6xN double. Column i = [x1; y1; w1; x2; y2; w2] is match
%                  i: the point (x1, y1) in the first image, then (x2, y2)
%                  in the second, in pixels. Give w1 = w2 = 1.
%     THRESHOLD    double scalar. Inlier threshold on the SQUARED Sampson
%                  distance, in pixels^2: a match is an inlier when its
%                  squared distance is <= THRESHOLD (1.5 px: give 1.5^2).
%     LO           int32 scalar. > 0: local optimisation on; 0: off;
%                  < 0: off, but STATS(2) counts how often it would have
%                  been triggered. Give it as int32(1) or int32(0).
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
%   point to the image of its match, corresponds to THRESHOLD = t^2/2
%   here, because THRESHOLD is a squared Sampson distance, which spreads
%   the correction over both images. kestrel_homography takes t itself,
%   in pixels, as 'MaxDistance' and passes t^2/2.
%
%   Outputs
%     H      3x3 double with [x1; y1; 1] ~ H * [x2; y2; 1] (equal up to
%            scale) for the inliers: H maps the SECOND point of a match
%            onto the first. Scale and sign are arbitrary (H / H(3,3)
%            fixes them). All zero when no model was found: fewer than 4
%            matches, THRESHOLD <= 0, MAX_SAMPLES <= 0, or every sample
%            degenerate.
%     INL    1xN logical, true for the inliers of H.
%     STATS  1x(N+3) int32. STATS(1) samples drawn, STATS(2) local
%            optimisations run, STATS(3) samples rejected by the
%            orientation test; the other elements are 0.
%
%   The random generator: its state outlives the call. A call without
%   RAND_SEED continues the sequence where the previous call of this
%   plug-in left it, so two such calls differ; give RAND_SEED for a
%   reproducible call. The generator reproduces the GNU C library's
%   random() bit for bit, so a RAND_SEED gives the same samples on every
%   platform. Each plug-in (each MEX file) keeps a state of its own;
%   unloading it (clear kestrelH, clear mex) starts it afresh, as with
%   RAND_SEED 1.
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
%   With fewer than three inputs kestrelH prints a short usage text, raises no
%   error and returns nothing.
%
%   Example (a synthetic plane with 25% wrong matches):
%     n = 200;
%     x2 = 1000 * rand(2, n);                           % points in image 2
%     Htrue = [1.1 0.1 20; -0.05 0.9 10; 1e-4 2e-5 1];
%     p = Htrue * [x2; ones(1, n)];
%     x1 = p(1:2, :) ./ p(3, :) + 0.3 * randn(2, n);    % ... seen in image 1
%     x1(:, 1:50) = 1000 * rand(2, 50);                 % 50 wrong matches
%     u = [x1; ones(1, n); x2; ones(1, n)];
%     [H, INL, STATS] = kestrelH(u, 1.5^2, int32(1), 0.99, 0, 100000, 1);
%     H / H(3, 3)                    % close to Htrue
%     [nnz(INL(51:end)), nnz(INL(1:50))]    % about [150 0]
%
%   See also KESTRELHITER, KESTRELF, KESTRELFITER, KESTREL_HOMOGRAPHY.

% This file holds the help text; the MEX file of the same name beside it
% is what runs.
error('kestrel:nomex', ['kestrelH: the compiled plug-in kestrelH.', mexext(), ...
      ' was not found on the path; build kestrel or add its folder with addpath.']);
end
