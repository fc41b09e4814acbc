function kestrel_figures(outdir, imagedir)
% KESTREL_FIGURES  Figures of kestrelH and kestrelF on the bundled real pairs.
%   kestrel_figures(OUTDIR, IMAGEDIR) runs kestrelH on the graffiti pair
%   data/graf1_3 and kestrelF on the stereo pair data/stereo01 and writes
%   PNG figures into OUTDIR (default docs/figures):
%
%     graf1_3_matches.png   the matches over graf1 | graf3, inliers of H in
%                           green, outliers in red
%     graf1_3_warp.png      graf1, graf3 warped onto graf1 by H, and the two
%                           overlaid (graf1 in red, warped graf3 in cyan)
%     stereo01_matches.png  the matches over left01 | right01, inliers of F
%                           in green, outliers in red
%     stereo01_epipolar.png a few inliers with their epipolar lines in both
%                           images
%
%   The images are OpenCV's sample images graf1.png, graf3.png, left01.jpg
%   and right01.jpg, read from IMAGEDIR, by default from the examples/data
%   folder of the installed Debian package opencv-doc (found with dpkg -L;
%   gzipped copies are unpacked into a temporary folder). The plug-ins must
%   be on the path (addpath('build/mex')). Runs headless under octave-cli:
%
%     octave-cli --eval "addpath('build/mex'); addpath('examples'); kestrel_figures"
  here = fileparts(mfilename('fullpath'));
  top = fileparts(here);
  if nargin < 1 || isempty(outdir), outdir = fullfile(top, 'docs', 'figures'); end
  if nargin < 2 || isempty(imagedir), imagedir = ''; end
  datadir = fullfile(top, 'data');
  if ! exist(outdir, 'dir'), mkdir(outdir); end
  if ! exist('kestrelH', 'file') || ! exist('kestrelF', 'file')
    error('kestrel_figures: kestrelH and kestrelF are not on the path; addpath the folder of the MEX files');
  end
  if ! any(strcmp(available_graphics_toolkits(), graphics_toolkit()))
    graphics_toolkit('gnuplot');
  end
  require_printing_tools();
  thr = 1.5^2;                       % THRESHOLD: squared Sampson distance, px^2

  % ---- homography: graf1 <- graf3 ------------------------------------
  [u, gt] = load_set(datadir, 'graf1_3');
  [I1, I2] = read_pair(imagedir, gt.images);
  [H, INL] = kestrelH(u, thr, int32(1), 0.99, 0, 100000, 1);
  printf('kestrelH on %s: %d of %d matches are inliers\n', gt.name, nnz(INL), size(u, 2));
  draw_matches(I1, I2, u, INL, sprintf('%s: kestrelH, %d inliers (green) of %d matches, outliers red', ...
               gt.name, nnz(INL), size(u, 2)), fullfile(outdir, 'graf1_3_matches.png'));

  W = warp_onto(I2, H, size(I1));    % graf3 in graf1's frame
  g1 = gray(I1);
  overlay = cat(3, g1, W, W);        % red: graf1, cyan: warped graf3
  overlay(isnan(overlay)) = 0;
  f = figure('visible', 'off');
  panels = {g1, W, overlay};
  names = {'graf1', 'graf3 warped onto graf1 by H', 'overlay: graf1 red, graf3 cyan'};
  for k = 1:3
    axes('position', [(k - 1) / 3 + 0.005, 0.01, 1 / 3 - 0.01, 0.86]);
    P = panels{k};
    P(isnan(P)) = 1;
    imshow(P);
    title(names{k}, 'interpreter', 'none', 'fontsize', 10);
  end
  save_figure(f, fullfile(outdir, 'graf1_3_warp.png'), [1200 370]);

  % ---- fundamental matrix: left01 / right01 -----------------------------
  [u, gt] = load_set(datadir, 'stereo01');
  [I1, I2] = read_pair(imagedir, gt.images);
  % The pairs are in undistorted pixel coordinates: undistort the images
  % with the rig's calibration so that points and lines fall where they
  % belong.
  c = gt.calibration;
  I1 = undistort(gray(I1), c.K1, c.D1);
  I2 = undistort(gray(I2), c.K2, c.D2);
  [F, INL] = kestrelF(u, thr, int32(1), 0.99, 0, 100000, 1);
  printf('kestrelF on %s: %d of %d matches are inliers\n', gt.name, nnz(INL), size(u, 2));
  draw_matches(I1, I2, u, INL, sprintf('%s: kestrelF, %d inliers (green) of %d matches, outliers red', ...
               gt.name, nnz(INL), size(u, 2)), fullfile(outdir, 'stereo01_matches.png'));
  draw_epipolar(I1, I2, u, INL, F, sprintf('%s, kestrelF', gt.name), ...
                fullfile(outdir, 'stereo01_epipolar.png'));
  printf('figures in %s\n', outdir);
end

function [u, gt] = load_set(datadir, name)
  u = load(fullfile(datadir, [name '.pairs.txt']));
  gt = jsondecode(fileread(fullfile(datadir, [name '.json'])));
end

function [I1, I2] = read_pair(imagedir, names)
  I1 = im2double(imread(find_image(imagedir, names{1})));
  I2 = im2double(imread(find_image(imagedir, names{2})));
end

function file = find_image(imagedir, name)
  % NAME in IMAGEDIR, else in the files of the opencv-doc package; a
  % gzipped copy is unpacked into a temporary folder.
  if ! isempty(imagedir)
    candidates = {fullfile(imagedir, name), fullfile(imagedir, [name '.gz'])};
  else
    [status, listing] = system('dpkg -L opencv-doc 2>/dev/null');
    if status != 0
      error('kestrel_figures: the images come from the Debian package opencv-doc (apt-get install opencv-doc), or give IMAGEDIR');
    end
    files = strsplit(listing, "\n");
    candidates = files(! cellfun(@isempty, regexp(files, ['/examples/data/' regexptranslate('escape', name) '(\.gz)?$'])));
  end
  for k = 1:numel(candidates)
    c = candidates{k};
    if exist(c, 'file')
      if numel(c) > 3 && strcmp(c(end-2:end), '.gz')
        tmp = tempname();
        mkdir(tmp);
        file = gunzip(c, tmp){1};
      else
        file = c;
      end
      return;
    end
  end
  error('kestrel_figures: image %s not found', name);
end

function G = gray(I)
  if size(I, 3) == 3
    G = 0.299 * I(:, :, 1) + 0.587 * I(:, :, 2) + 0.114 * I(:, :, 3);
  else
    G = I;
  end
end

function W = warp_onto(I2, H, sz)
  % Inverse mapping: pixel (x1, y1) of the first image takes the value of
  % the second image at H \ (x1, y1, 1); NaN outside the second image.
  % Pixel centres are at integer coordinates from 1, the pairs count from 0.
  [X, Y] = meshgrid(0:sz(2) - 1, 0:sz(1) - 1);
  p = H \ [X(:)'; Y(:)'; ones(1, numel(X))];
  x2 = reshape(p(1, :) ./ p(3, :), sz(1:2));
  y2 = reshape(p(2, :) ./ p(3, :), sz(1:2));
  W = interp2(gray(I2), x2 + 1, y2 + 1, 'linear', NaN);
end

function J = undistort(I, K, D)
  % For each pixel of the undistorted image (camera matrix K), the value of
  % the distorted image I at the point that the lens model (k1, k2, p1, p2,
  % k3) = D maps it to.
  [X, Y] = meshgrid(0:size(I, 2) - 1, 0:size(I, 1) - 1);
  n = K \ [X(:)'; Y(:)'; ones(1, numel(X))];
  x = n(1, :) ./ n(3, :);
  y = n(2, :) ./ n(3, :);
  r2 = x.^2 + y.^2;
  radial = 1 + D(1) * r2 + D(2) * r2.^2 + D(5) * r2.^3;
  xd = x .* radial + 2 * D(3) * x .* y + D(4) * (r2 + 2 * x.^2);
  yd = y .* radial + D(3) * (r2 + 2 * y.^2) + 2 * D(4) * x .* y;
  p = K * [xd; yd; ones(1, numel(xd))];
  J = interp2(I, reshape(p(1, :), size(X)) + 1, reshape(p(2, :), size(X)) + 1, 'linear', 1);
end

function draw_matches(I1, I2, u, INL, label, file)
  % The two images side by side, a line from each point in the first image
  % to its match in the second: outliers red, inliers green on top.
  w = size(I1, 2);
  f = figure('visible', 'off');
  axes('position', [0.005, 0.01, 0.99, 0.89]);
  imshow([gray(I1), gray(I2)]);
  hold on;
  segments(u(:, ! INL), w, [0.9 0.1 0.1]);
  segments(u(:, INL), w, [0.1 0.85 0.1]);
  title(label, 'interpreter', 'none', 'fontsize', 10);
  save_figure(f, file, [1200, round(0.99 * 1200 * size(I1, 1) / (2 * w) / 0.89)]);
end

function segments(u, w, colour)
  % One plot call for all segments, NaN between them; +1: pixel centres
  % from 1 in the image axes, the pairs count from 0.
  x = [u(1, :) + 1; u(4, :) + 1 + w; NaN(1, size(u, 2))];
  y = [u(2, :) + 1; u(5, :) + 1; NaN(1, size(u, 2))];
  plot(x(:), y(:), '-', 'color', colour, 'linewidth', 0.5);
  plot(u(1, :) + 1, u(2, :) + 1, '.', 'color', colour, 'markersize', 4);
  plot(u(4, :) + 1 + w, u(5, :) + 1, '.', 'color', colour, 'markersize', 4);
end

function draw_epipolar(I1, I2, u, INL, F, label, file)
  % Twelve inliers spread over the height of the first image (the
  % topmost and lowest 5% left out), each with its epipolar
  % line in the first image (F * x2) and in the second (F' * x1), one
  % colour per match.
  idx = find(INL);
  [~, order] = sort(u(2, idx));      % spread from top to bottom
  pick = idx(order(round(linspace(0.05 * numel(idx) + 1, 0.95 * numel(idx), min(12, numel(idx))))));
  colours = hsv(numel(pick));
  x1 = [u(1:2, pick); ones(1, numel(pick))];
  x2 = [u(4:5, pick); ones(1, numel(pick))];
  lines = {F * x2, F' * x1};
  points = {x1, x2};
  images = {I1, I2};
  names = {'first image: lines F * x2', 'second image: lines F'' * x1'};
  f = figure('visible', 'off');
  for k = 1:2
    axes('position', [(k - 1) / 2 + 0.005, 0.01, 0.49, 0.84]);
    imshow(gray(images{k}));
    hold on;
    for j = 1:numel(pick)
      [xs, ys] = clip_line(lines{k}(:, j), size(images{k}));
      plot(xs + 1, ys + 1, '-', 'color', colours(j, :), 'linewidth', 1);
      plot(points{k}(1, j) + 1, points{k}(2, j) + 1, 'o', 'color', colours(j, :), 'markersize', 8, 'linewidth', 2);
    end
    title([label ': ' names{k}], 'interpreter', 'none', 'fontsize', 10);
  end
  save_figure(f, file, [1200, 500]);
end

function [xs, ys] = clip_line(l, sz)
  % End points of the line l(1) x + l(2) y + l(3) = 0 inside the image
  % 0 <= x <= w - 1, 0 <= y <= h - 1.
  w = sz(2) - 1;
  h = sz(1) - 1;
  p = [];
  if abs(l(2)) > eps
    for x = [0 w]
      y = -(l(1) * x + l(3)) / l(2);
      if y >= 0 && y <= h, p(:, end + 1) = [x; y]; end
    end
  end
  if abs(l(1)) > eps
    for y = [0 h]
      x = -(l(2) * y + l(3)) / l(1);
      if x >= 0 && x <= w, p(:, end + 1) = [x; y]; end
    end
  end
  if size(p, 2) < 2
    xs = []; ys = [];
  else
    xs = p(1, 1:2); ys = p(2, 1:2);
  end
end

function require_printing_tools()
  % Headless printing needs gnuplot (under octave-cli), the FreeSans font that
  % Octave's text renderer loads, and Ghostscript for the PNG output. Without
  % them print fails with pages of renderer warnings; name what is missing instead.
  missing = {};
  if strcmp(graphics_toolkit(), 'gnuplot') && isempty(file_in_path(getenv('PATH'), 'gnuplot'))
    missing{end + 1} = 'gnuplot (Debian: gnuplot)';
  end
  fonts = __get_system_fonts__();
  if (isempty(fonts) || ! any(strcmp({fonts.family}, 'FreeSans'))) ...
     && ! exist(fullfile(__octave_config_info__('octfontsdir'), 'FreeSans.otf'), 'file')
    missing{end + 1} = 'the font FreeSans (Debian: fonts-freefont-otf)';
  end
  if isempty(file_in_path(getenv('PATH'), 'gs'))
    missing{end + 1} = 'gs (Debian: ghostscript)';
  end
  if ! isempty(missing)
    error('kestrel_figures: cannot print figures without %s', strjoin(missing, ', '));
  end
end

function save_figure(f, file, pixels)
  print(f, file, '-dpng', sprintf('-S%d,%d', pixels(1), pixels(2)), '-F:9');
  close(f);
end
