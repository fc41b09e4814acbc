function varargout = kestrelEstimate(varargin)
%KESTRELESTIMATE  Robust homography or fundamental matrix, with named options and a fast mode.
%
%   [M, INL, STATS, INFO] = kestrelEstimate(KIND, TC_PAIRS, THRESHOLD, NAME, VALUE, ...)
%
%   estimates the model KIND from the matches TC_PAIRS: 'H' or 'Hiter' a
%   homography (as kestrelH), 'F' a fundamental matrix with the inner
%   RANSAC local optimisation (as kestrelF), 'Fiter' one with iterated
%   least squares (as kestrelFiter). A match is an inlier when its squared
%   Sampson distance is <= THRESHOLD (pixels^2).
%
%   Options (names in any case; numbers of any numeric class, int32 as
%   well as double):
%     'Mode'         'exact' (default): the plug-ins' own estimator, the same
%                    answers as kestrelH / kestrelF / kestrelFiter;
%                    'fast': a RANSAC with a sequential test of each model
%                    (most wrong models are rejected after a few dozen
%                    matches), local optimisation only for a new best model,
%                    and the refinement of kestrelRefine at the end. Its
%                    answers are its own, reproducible for a seed.
%     'LO'           logical or numeric scalar: local optimisation on (> 0,
%                    default) or off (0). For 'H' in the exact mode a negative
%                    value counts the firings of the trigger, as kestrelH does.
%     'Confidence'   in (0, 1], default 0.95.
%     'InlierLimit'  most matches of one least-squares fit; 0 or Inf (default)
%                    for no limit.
%     'MaxSamples'   most samples drawn, default 100000.
%     'Seed'         integer 0 .. 2147483647: seeds the generator first; by
%                    default the call continues the generator's sequence.
%     'Refine'       logical: the final refinement; default on in the fast
%                    mode, off in the exact one.
%     'Threads'      1 .. 256 threads; by default KESTREL_THREADS or the CPUs.
%                    The answers never depend on it.
%
%   Outputs
%     M      3x3 double, as the plug-ins: H with [x1; y1; 1] ~ H * [x2; y2; 1],
%            F with [x1 y1 1] * F * [x2; y2; 1] = 0; zeros when none was found.
%     INL    1xN logical, the inliers of M.
%     STATS  1x(N+3) int32. Exact mode: as the plug-in of KIND. Fast mode:
%            STATS(1) samples drawn, STATS(2) local optimisations,
%            STATS(3) samples that gave no model to test, STATS(4) models
%            the sequential test rejected, STATS(5) tests designed; the
%            rest 0.
%     INFO   1x4 double [status, steps, cost before, cost after] of the
%            refinement (see kestrelRefine), or [] when it did not run.
%
%   Errors name the argument or option and what it expects, with the
%   identifiers kestrel:invalidKind, kestrel:invalidPairs,
%   kestrel:invalidThreshold, kestrel:nameValuePairs, kestrel:unknownOption
%   and kestrel:invalidOption (help kestrelH lists them all). With fewer than
%   three inputs kestrelEstimate prints a short usage text. Ctrl-C stops a
%   call as it stops the plug-ins.
%
%   Example:
%     u = load('graf1_3.pairs.txt');
%     [H, INL, STATS, INFO] = kestrelEstimate('H', u, 1.5^2, 'Mode', 'fast', 'Seed', 1);
%
%   See also KESTRELH, KESTRELF, KESTRELFITER, KESTRELREFINE.

% This file holds the help text; the MEX file of the same name beside it
% is what runs.
error('kestrel:nomex', ['kestrelEstimate: the compiled plug-in kestrelEstimate.', mexext(), ...
      ' was not found on the path; build kestrel or add its folder with addpath.']);
end
