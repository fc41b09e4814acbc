function [M, INL, STATS] = kestrel_run_batch(fname, kind, sets, opts)
% KESTREL_RUN_BATCH  kestrel_run for every pair set of a batch, in one call
% of the plug-in kestrelBatch, which runs the sets side by side on threads.
%   [M, INL, STATS] = kestrel_run_batch(FNAME, KIND, SETS, OPTS) returns
%   cell arrays of the shape of SETS: cell k is what
%   kestrel_run(FNAME, KIND, SETS{k}, OPTS) returns, bit for bit, when the
%   seed of set k is the same. Without OPTS.Seed set k's seed is drawn as
%   floor(rand * 2147483647), in set order, as one call per set would draw
%   it; OPTS.Seed, when given, seeds every set. OPTS.Progress asks
%   kestrelBatch for its progress lines (one a second once the batch has
%   run a second). Without kestrelBatch on the path the batch is refused
%   (kestrel:noBatch) before anything runs.
  if ~any(exist('kestrelBatch') == [2 3])
    kestrel_fail('kestrel:noBatch', fname, ...
                 ['many pair sets at once need the plug-in kestrelBatch, which is not on the path; ' ...
                  'call %s once per set instead.'], fname);
  end
  K = numel(sets);
  if isempty(opts.Seed)
    seeds = zeros(1, K);
    for k = 1:K
      seeds(k) = floor(rand() * 2147483647);
    end
  else
    seeds = repmat(opts.Seed, 1, K);
  end
  if K == 1
    seeds = seeds(1);
  end
  args = {'Mode', opts.Mode, 'LO', logical(opts.LocalOptimization), 'Confidence', opts.Confidence / 100, ...
          'InlierLimit', opts.InlierLimit, 'MaxSamples', opts.MaxNumTrials, 'Refine', logical(opts.Refine), ...
          'Progress', logical(opts.Progress)};
  if K > 0
    args = [args, {'Seed', seeds}];
  end
  [M, INL, STATS] = kestrelBatch(kind, sets, opts.Threshold, args{:});
end
