function [M, INL, STATS] = kestrel_run(fname, kind, u, opts)
% KESTREL_RUN  One estimation with the options of the MATLAB-style
% functions turned into the arguments of a plug-in.
%   [M, INL, STATS] = kestrel_run(FNAME, KIND, U, OPTS) estimates the model KIND
%   ('H', 'F' or 'Fiter') from the 6xN TC_PAIRS U with
%     THRESHOLD    = OPTS.Threshold = OPTS.MaxDistance^2 / 2  (a one-sided
%                    distance t is, to first order, a Sampson distance
%                    t/sqrt(2), and THRESHOLD is a squared Sampson distance)
%     LO           = int32(OPTS.LocalOptimization)
%     CONF         = OPTS.Confidence / 100
%     INL_LIMIT    = OPTS.InlierLimit          (Inf: no limit)
%     MAX_SAMPLES  = OPTS.MaxNumTrials
%     RAND_SEED    = OPTS.Seed, or floor(rand * 2147483647) when it is []
%   and returns the outputs as they come: the model in the plug-ins' own
%   convention, the 1xN mask and the int32 STATS.
%
%   OPTS.Mode 'exact' calls the plug-in kestrelH (KIND 'H'), kestrelF ('F')
%   or kestrelFiter ('Fiter'); with OPTS.Refine true, the model and the
%   mask are then those of
%     [M, INL] = kestrelRefine(U, M, INL, THRESHOLD, 'H' or 'F')
%   and STATS stay the plug-in's. OPTS.Mode 'fast' makes one call of
%     [M, INL, STATS] = kestrelEstimate(KIND, U, THRESHOLD, 'Mode', 'fast', 'LO', LO_ON,
%                                       'Confidence', CONF, 'InlierLimit', INL_LIMIT,
%                                       'MaxSamples', MAX_SAMPLES, 'Seed', RAND_SEED,
%                                       'Refine', OPTS.Refine)
%   (LO_ON = OPTS.LocalOptimization, a logical) which runs the fast
%   estimator and its refinement; its STATS count what the fast estimator
%   does (see kestrel_stats). Without kestrelEstimate
%   on the path the fast mode is refused (kestrel:noFastMode) before anything
%   runs.
  fast = opts.Mode(1) == 'f';
  if fast && ~any(exist('kestrelEstimate') == [2 3])
    kestrel_fail('kestrel:noFastMode', fname, ...
                 ['''Mode'' ''fast'' needs the plug-in kestrelEstimate, which is not on the path (a build ' ...
                  'without the fast estimator); give ''Mode'', ''exact''.']);
  end
  seed = opts.Seed;
  if isempty(seed)
    seed = floor(rand() * 2147483647);
  end
  if fast
    [M, INL, STATS] = kestrelEstimate(kind, u, opts.Threshold, 'Mode', 'fast', 'LO', logical(opts.LocalOptimization), ...
                                      'Confidence', opts.Confidence / 100, ...
                                      'InlierLimit', opts.InlierLimit, 'MaxSamples', opts.MaxNumTrials, ...
                                      'Seed', seed, 'Refine', logical(opts.Refine));
    return;
  end
  lo = int32(opts.LocalOptimization);
  conf = opts.Confidence / 100;
  switch kind
    case 'H'
      [M, INL, STATS] = kestrelH(u, opts.Threshold, lo, conf, opts.InlierLimit, opts.MaxNumTrials, seed);
    case 'F'
      [M, INL, STATS] = kestrelF(u, opts.Threshold, lo, conf, opts.InlierLimit, opts.MaxNumTrials, seed);
    otherwise
      [M, INL, STATS] = kestrelFiter(u, opts.Threshold, lo, conf, opts.InlierLimit, opts.MaxNumTrials, seed);
  end
  if opts.Refine
    [M, INL] = kestrelRefine(u, M, INL, opts.Threshold, kind(1));
  end
end
