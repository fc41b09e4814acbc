function varargout = kestrelBatch(varargin)
%KESTRELBATCH  kestrelEstimate over many sets of matches at once, side by side on threads.
%
%   [M, INL, STATS, INFO] = kestrelBatch(KIND, SETS, THRESHOLD, NAME, VALUE, ...)
%
%   runs kestrelEstimate(KIND, SETS{k}, THRESHOLD, NAME, VALUE, ...) for
%   every cell k of SETS, a cell array of TC_PAIRS (6xN double matrices,
%   each N of its own), on threads of the core, and returns M, INL, STATS
%   and INFO as cell arrays of the shape of SETS: M{k}, INL{k}, STATS{k}
%   and INFO{k} are what that one call returns with the seed of set k, bit
%   for bit. Calls of a few milliseconds each cost the host's per-call
%   overhead once instead of once per set.
%
%   Options: those of kestrelEstimate ('Mode', 'LO', 'Confidence',
%   'InlierLimit', 'MaxSamples', 'Refine'), and
%     'Seed'      one integer 0 .. 2147483647 for every set, or a vector
%                 with one per set. Default: set k is seeded with the k-th
%                 next value of kestrelBatch's own generator (which starts
%                 as after a seed of 1 when the plug-in is loaded; only
%                 calls without 'Seed' move it). Give seeds for a
%                 reproducible batch.
%     'Threads'   1 .. 256 threads for the whole batch (default
%                 KESTREL_THREADS or the CPUs): min(Threads, numel(SETS))
%                 sets run at a time, each with Threads / that many threads.
%                 The answers never depend on it.
%     'Progress'  false (default), true, or the seconds P between two lines
%                 (true: 1). Once the batch has run P seconds a line
%                 "kestrelBatch: k of K pair sets done" is printed every P
%                 seconds, and one at the end; a batch that ends sooner
%                 prints nothing. The answers are the same either way.
%
%   Errors as kestrelEstimate's (help kestrelH lists the identifiers); SETS
%   not a cell array, or a cell that is not a double 6xN matrix:
%   kestrel:invalidPairs. Ctrl-C stops every set and ends the call with
%   nothing returned, the generator as it was before the call. With fewer
%   than three inputs kestrelBatch prints a short usage text.
%
%   Example:
%     u = load('graf1_3.pairs.txt');
%     sets = {u, u(:, 1:300), u(:, 200:end)};
%     [M, INL, STATS] = kestrelBatch('H', sets, 1.5^2, 'Seed', [1 2 3]);
%     % M{2} is kestrelH(sets{2}, 1.5^2, int32(1), 0.95, 0, 100000, 2)
%
%   See also KESTRELESTIMATE, KESTREL_HOMOGRAPHY, KESTREL_FUNDAMENTAL.

% This file holds the help text; the MEX file of the same name beside it
% is what runs.
error('kestrel:nomex', ['kestrelBatch: the compiled plug-in kestrelBatch.', mexext(), ...
      ' was not found on the path; build kestrel or add its folder with addpath.']);
end
