#!/usr/bin/env bash
# cmake --install into a temporary prefix, then the plug-ins and their help
# from octave-cli with only the installed folder on the path.
#   test_install.sh CMAKE BUILD_DIR INSTALL_SUBDIR OCTAVE_CLI PACKAGING_DIR DATA_DIR
set -euo pipefail
cmake=$1 build=$2 subdir=$3 octave=$4 here=$5 data=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"
folder="$tmp/prefix/$subdir"
for f in kestrelH kestrelHiter kestrelF kestrelFiter; do
  for ext in mex m; do
    [ -f "$folder/$f.$ext" ] || { echo "FAIL: $folder/$f.$ext not installed"; cat "$tmp/install.log"; exit 1; }
  done
done
# The MATLAB-style functions and every helper of theirs, beside the plug-ins.
for f in kestrel_homography.m kestrel_fundamental.m $(cd "$here/../mfiles" && ls private/*.m); do
  [ -f "$folder/$f" ] || { echo "FAIL: $folder/$f not installed"; cat "$tmp/install.log"; exit 1; }
done

# Only the installed folder on the path; the check script sits alone in the
# working folder.
mkdir "$tmp/cwd" && cp "$here/check_plugins.m" "$tmp/cwd/" && cd "$tmp/cwd"
HOME="$tmp" "$octave" --no-gui --norc --no-history --quiet --eval "
  addpath('$folder');
  help kestrelF
  help kestrel_fundamental
  check_plugins('$folder', '$data');"
