function stats = kestrel_stats(STATS, kind, mode)
% KESTREL_STATS  The stats output of the MATLAB-style functions from the
% int32 STATS row of a run of model KIND ('H', 'F', 'Fiter') in MODE.
%   The exact mode (the plug-ins' counts):
%     samples, local_optimisations, and orientation_rejections = STATS(3)
%     (H) or histogram = STATS(3:end).' (F, N+1 bins);
%   the fast mode (kestrelEstimate's counts, the same for H and F):
%     samples, local_optimisations, samples_without_model = STATS(3) (no
%     model to test), test_rejections = STATS(4) (models the sequential
%     test rejected), tests_designed = STATS(5). STATS has N + 3 entries:
%     with 0 or 1 matches the last counts are not in it, and they are 0
%     (nothing was drawn).
%   Every field is a double.
  s = double(STATS);
  if strcmp(mode, 'fast')
    s(end + 1:5) = 0;
    stats = struct('samples', s(1), 'local_optimisations', s(2), 'samples_without_model', s(3), ...
                   'test_rejections', s(4), 'tests_designed', s(5));
  elseif kind(1) == 'H'
    stats = struct('samples', s(1), 'local_optimisations', s(2), 'orientation_rejections', s(3));
  else
    stats = struct('samples', s(1), 'local_optimisations', s(2), 'histogram', s(3:end).');
  end
end
