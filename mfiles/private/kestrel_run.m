function [M, INL, STATS] = kestrel_run(plugin, u, opts)
% KESTREL_RUN  One call of a plug-in with the options of the MATLAB-style
% functions turned into its arguments.
%   [M, INL, STATS] = kestrel_run(PLUGIN, U, OPTS) calls PLUGIN ('kestrelH',
%   'kestrelF' or 'kestrelFiter') on the 6xN TC_PAIRS U with
%     THRESHOLD    = OPTS.MaxDistance^2 / 2   (a one-sided distance t is,
%                    to first order, a Sampson distance t/sqrt(2), and
%                    THRESHOLD is a squared Sampson distance)
%     LO           = int32(OPTS.LocalOptimization)
%     CONF         = OPTS.Confidence / 100
%     INL_LIMIT    = OPTS.InlierLimit          (Inf: no limit)
%     MAX_SAMPLES  = OPTS.MaxNumTrials
%     RAND_SEED    = OPTS.Seed, or floor(rand * 2147483647) when it is []
%   and returns the plug-in's outputs as they come: the model in the
%   plug-in's own convention, the 1xN mask and the int32 STATS. With
%   OPTS.Refine true, the model and the mask are then those of
%     [M, INL] = kestrelRefine(U, M, INL, THRESHOLD, KIND)
%   (KIND 'H' for kestrelH, 'F' for kestrelF and kestrelFiter); STATS stay
%   the plug-in's.
  seed = opts.Seed;
  if isempty(seed)
    seed = floor(rand() * 2147483647);
  end
  threshold = opts.MaxDistance^2 / 2;
  [M, INL, STATS] = feval(plugin, u, threshold, int32(opts.LocalOptimization), ...
                          opts.Confidence / 100, opts.InlierLimit, opts.MaxNumTrials, seed);
  if isfield(opts, 'Refine') && opts.Refine
    kind = 'F';
    if strcmp(plugin, 'kestrelH')
      kind = 'H';
    end
    [M, INL] = kestrelRefine(u, M, INL, threshold, kind);
  end
end
