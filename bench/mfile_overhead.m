function mfile_overhead(datadir, reps)
% MFILE_OVERHEAD  What kestrel_homography and kestrel_fundamental cost on top
% of the plug-ins they call, and what the batch form saves: per call, the
% best of 5 rounds of REPS calls (default 400) of kestrelH and of
% kestrel_homography ('MaxDistance', 1.5, 'Seed', 7) on box_scene and
% graf1_3, of kestrelF and kestrel_fundamental on stereo01 (a fifth of the
% calls), and 400 box_scene sets one call each, through the batch form and
% through kestrelBatch. The answers are checked equal on the way.
%
%   KESTREL_THREADS=1 octave-cli --eval "addpath('build/mex'); addpath('bench'); mfile_overhead('data')"
%
% (the batch's sets run side by side on KESTREL_THREADS threads: unset it
% for the batch on every CPU).
  if nargin < 2
    reps = 400;
  end
  runs = {'box_scene', 'H', reps; 'graf1_3', 'H', reps; 'stereo01', 'F', reps / 5};
  for r = 1:rows(runs)
    u = load(fullfile(datadir, [runs{r, 1} '.pairs.txt']));
    p1 = u(1:2, :).';
    p2 = u(4:5, :).';
    n = runs{r, 3};
    if runs{r, 2} == 'H'
      plugin = @() kestrelH(u, 1.125, int32(1), 0.99, Inf, 100000, 7);
      mfile = @() kestrel_homography(p1, p2, 'MaxDistance', 1.5, 'Seed', 7);
    else
      plugin = @() kestrelF(u, 1.125, int32(1), 0.99, Inf, 100000, 7);
      mfile = @() kestrel_fundamental(p1, p2, 'MaxDistance', 1.5, 'Seed', 7);
    end
    [~, I] = plugin();
    [~, inl, ~] = mfile();
    if ~isequal(inl, I(:))
      error('mfile_overhead: %s: the M-file''s inliers differ from the plug-in''s', runs{r, 1});
    end
    tp = best_time(plugin, n);
    tm = best_time(mfile, n);
    printf('%-10s N = %4d  plug-in %.3f ms  M-file %.3f ms  over the plug-in %.3f ms\n', runs{r, 1}, ...
           columns(u), 1e3 * tp, 1e3 * tm, 1e3 * (tm - tp));
  end
  u = load(fullfile(datadir, 'box_scene.pairs.txt'));
  p1 = u(1:2, :).';
  p2 = u(4:5, :).';
  K = 400;
  P1 = repmat({p1}, 1, K);
  P2 = repmat({p2}, 1, K);
  U = repmat({u}, 1, K);
  one = best_time(@() kestrel_homography(p1, p2, 'Seed', 7), 50);
  batch = best_time(@() kestrel_homography(P1, P2, 'Seed', 7), 1) / K;
  plugin = best_time(@() kestrelBatch('H', U, 1.125, 'Seed', 7, 'Confidence', 0.99), 1) / K;
  printf('%d box_scene sets: one kestrel_homography call each %.3f ms a set, the batch form %.3f ms, kestrelBatch %.3f ms\n', ...
         K, 1e3 * one, 1e3 * batch, 1e3 * plugin);
end

function t = best_time(f, n)
% The best of 5 rounds of n calls of f, seconds per call.
  t = Inf;
  for round = 1:5
    tic;
    for k = 1:n
      [~, ~, ~] = f();
    end
    t = min(t, toc / n);
  end
end
