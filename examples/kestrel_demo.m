function kestrel_demo(datadir)
% KESTREL_DEMO  Robust H and F on the bundled real correspondence sets.
%   kestrel_demo(DATADIR) runs kestrelH on the graffiti pair graf1_3 and
%   kestrelF on the stereo pair stereo01 (6xN TC_PAIRS files with JSON
%   ground truth in DATADIR) and prints the estimates against the truth.
  if nargin < 1, datadir = 'data'; end

  % ---- homography: graf1 <- graf3 ------------------------------------
  [u, gt] = load_set(datadir, 'graf1_3');
  thr = 1.5^2;                       % THRESHOLD is a squared distance (px^2)
  tic;
  [H, INL, STATS] = kestrelH(u, thr, int32(1), 0.99, 0, 100000, 1);
  secs = toc;
  gtin = logical(gt.gt_inliers.sampson_1_5px(:)');
  printf('kestrelH on %s: %d pairs, THRESHOLD %.4g px^2, %.1f ms\n', gt.name, columns(u), thr, 1000 * secs);
  printf('H (scaled so that H(3,3) = 1):\n');
  printf('  %12.6g %12.6g %12.6g\n', (H / H(3, 3))');
  printf('inliers: %d of %d (ground truth: %d)\n', nnz(INL), columns(u), nnz(gtin));
  printf('STATS(1:3): samples %d, local optimisations %d, orientation rejections %d\n', STATS(1:3));
  printf('mean transfer error of the ground-truth inliers: %.3f px (ground-truth H: %.3f px)\n', ...
         mean(transfer_error(H, u(:, gtin))), mean(transfer_error(gt.gt_model, u(:, gtin))));
  printf('agreement with the ground-truth inlier mask: %.1f%%\n\n', 100 * mean(INL == gtin));

  % ---- fundamental matrix: left01 / right01 -----------------------------
  [u, gt] = load_set(datadir, 'stereo01');
  tic;
  [F, INL, STATS] = kestrelF(u, thr, int32(1), 0.99, 0, 100000, 1);
  secs = toc;
  gtin = logical(gt.gt_inliers.sampson_1_5px(:)');
  printf('kestrelF on %s: %d pairs, THRESHOLD %.4g px^2, %.1f ms\n', gt.name, columns(u), thr, 1000 * secs);
  printf('F (unit Frobenius norm):\n');
  printf('  %14.6g %14.6g %14.6g\n', (F / norm(F, 'fro'))');
  printf('inliers: %d of %d (ground truth: %d)\n', nnz(INL), columns(u), nnz(gtin));
  printf('STATS(1:2): samples %d, local optimisations %d\n', STATS(1:2));
  printf('median Sampson distance of the ground-truth inliers: %.3f px (ground-truth F: %.3f px)\n', ...
         median(sampson(F, u(:, gtin))), median(sampson(gt.gt_model, u(:, gtin))));
  printf('agreement with the ground-truth inlier mask: %.1f%%\n', 100 * mean(INL == gtin));
end

function [u, gt] = load_set(datadir, name)
  u = load(fullfile(datadir, [name '.pairs.txt']));
  gt = jsondecode(fileread(fullfile(datadir, [name '.json'])));
  % gt_model: the 3x3 model in the plug-ins' convention (jsondecode keeps its rows)
end

function d = transfer_error(H, u)
  % distance in the first image between x1 and H*x2
  p = H * [u(4:5, :); ones(1, columns(u))];
  p = p(1:2, :) ./ p(3, :);
  d = sqrt(sum((p - u(1:2, :)).^2, 1));
end

function d = sampson(F, u)
  % first-order geometric distance of each pair from x1' F x2 = 0
  x1 = [u(1:2, :); ones(1, columns(u))];
  x2 = [u(4:5, :); ones(1, columns(u))];
  l1 = F * x2;                       % epipolar lines in the first image
  l2 = F' * x1;                      % ... and in the second
  r = sum(x1 .* l1, 1);
  d = abs(r) ./ sqrt(l1(1, :).^2 + l1(2, :).^2 + l2(1, :).^2 + l2(2, :).^2);
end
