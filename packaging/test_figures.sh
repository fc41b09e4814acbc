#!/usr/bin/env bash
# Runs examples/kestrel_figures.m headless into a temporary folder and checks
# that the four PNG figures come out as images of the expected size with the
# match colours in them. Exit 77 (skipped) without opencv-doc's images.
#   test_figures.sh OCTAVE_CLI MEX_DIR SOURCE_DIR
set -euo pipefail
octave=$1 mex=$2 src=$3
listing=$(dpkg -L opencv-doc 2>/dev/null || true)
grep -q '/examples/data/graf1.png' <<<"$listing" || { echo "opencv-doc not installed: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
# A missing printing tool ends the run with one line that names it.
HOME="$tmp" "$octave" --no-gui --norc --no-history --quiet --eval "
  addpath('$mex'); addpath('$src/examples');
  try
    kestrel_figures('$tmp/figures');
  catch err
    fprintf(2, 'FAIL: %s\n', err.message);
    exit(1);
  end
  npass = 0; nfail = 0;
  for name = {'graf1_3_matches', 'graf1_3_warp', 'stereo01_matches', 'stereo01_epipolar'}
    I = imread(fullfile('$tmp/figures', [name{1} '.png']));
    ok = size(I, 3) == 3 && size(I, 2) == 1200 && size(I, 1) >= 300;
    % the match figures hold both green (inliers) and red (outliers) strokes
    if ! isempty(strfind(name{1}, 'matches'))
      r = double(I(:, :, 1)); g = double(I(:, :, 2)); b = double(I(:, :, 3));
      ok = ok && nnz(g > 180 & r < 80 & b < 80) > 500 && nnz(r > 180 & g < 80 & b < 80) > 500;
    end
    if ok, npass++; else, nfail++; printf('FAIL: %s.png (%dx%dx%d)\n', name{1}, size(I)); end
  end
  printf('%d passed, %d failed\n', npass, nfail);
  exit(nfail > 0);" 2> >(grep -v 'ignoring const execution_exception' >&2)
