function seed_spread(datadir, seeds)
% SEED_SPREAD  How far the seeds spread the error of kestrel's models on the
% bundled pairs: for each pixel threshold d in {1, 1.5, 2, 3, 5}, the
% per-seed median error of the ground truth's inliers (H: transfer error
% |x1 - H x2|, F: Sampson distance, pixels), over seeds 1..SEEDS (default
% 10), and of it the median and the 90th percentile over the seeds (linear
% interpolation between order statistics, as bench/refine_accuracy's
% quantile), with the refinement off and on. Plug-ins kestrelH (graf1_3),
% kestrelF and kestrelFiter (stereo01) at THRESHOLD = d^2 / 2, LO on,
% CONF 0.99, no inlier limit; the refinement is kestrelRefine on their
% output. The medians are bench/refine_accuracy's; the 90th percentile over
% seeds shows the seeds that end on a second cluster of matches.
%
%   octave-cli --eval "addpath('build/mex'); addpath('bench'); seed_spread('data')"
  if nargin < 2
    seeds = 10;
  end
  runs = {'graf1_3', 'kestrelH', 'H'; 'stereo01', 'kestrelF', 'F'; 'stereo01', 'kestrelFiter', 'F'};
  printf('| set | plug-in | d px | median | p90 over seeds | refined median | refined p90 over seeds |\n');
  printf('|---|---|---|---|---|---|---|\n');
  for s = 1:rows(runs)
    u = load(fullfile(datadir, [runs{s, 1} '.pairs.txt']));
    j = jsondecode(fileread(fullfile(datadir, [runs{s, 1} '.json'])));
    truth = u(:, logical(j.gt_inliers.sampson_1_5px(:)'));
    for d = [1 1.5 2 3 5]
      t = d^2 / 2;
      off = zeros(1, seeds);
      on = off;
      for seed = 1:seeds
        [M, INL] = feval(runs{s, 2}, u, t, int32(1), 0.99, 0, 100000, seed);
        off(seed) = median(errors(M, truth, runs{s, 3}));
        on(seed) = median(errors(kestrelRefine(u, M, INL, t, runs{s, 3}), truth, runs{s, 3}));
      end
      printf('| %s | %s | %g | %.3f | %.3f | %.3f | %.3f |\n', runs{s, 1}, runs{s, 2}, d, ...
             quantile_of(off, 0.5), quantile_of(off, 0.9), quantile_of(on, 0.5), quantile_of(on, 0.9));
    end
  end
end

function e = errors(M, u, kind)
% The error of each pair of u under the plug-in's model M.
  x1 = [u(1:2, :); ones(1, columns(u))];
  x2 = [u(4:5, :); ones(1, columns(u))];
  if kind == 'H'
    p = M * x2;
    e = hypot(x1(1, :) - p(1, :) ./ p(3, :), x1(2, :) - p(2, :) ./ p(3, :));
  else
    l2 = M * x2;
    l1 = M.' * x1;
    r = sum(x1 .* l2, 1);
    e = abs(r) ./ sqrt(l2(1, :).^2 + l2(2, :).^2 + l1(1, :).^2 + l1(2, :).^2);
  end
end

function x = quantile_of(v, q)
  v = sort(v);
  pos = q * (numel(v) - 1);
  k = floor(pos);
  if k + 1 >= numel(v)
    x = v(end);
  else
    x = v(k + 1) + (pos - k) * (v(k + 2) - v(k + 1));
  end
end
