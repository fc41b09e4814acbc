#!/usr/bin/env bash
# Builds the Octave package, installs it with pkg into a temporary prefix
# (HOME and the package lists in a temporary folder too, so nothing of the
# user's is touched), loads it and checks the plug-ins and their help.
#   test_package.sh CMAKE BUILD_DIR TARBALL OCTAVE_CLI PACKAGING_DIR DATA_DIR
set -euo pipefail
cmake=$1 build=$2 tarball=$3 octave=$4 here=$5 data=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --build "$build" --target octave-package >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
[ -f "$tarball" ] || { echo "FAIL: $tarball not built"; exit 1; }

mkdir "$tmp/home" "$tmp/cwd" && cp "$here/check_plugins.m" "$tmp/cwd/" && cd "$tmp/cwd"
run_octave() {
  HOME="$tmp/home" "$octave" --no-gui --norc --no-history --quiet --eval "
    pkg prefix '$tmp/pkg' '$tmp/pkg-arch';
    pkg local_list '$tmp/octave_packages';
    pkg global_list '$tmp/octave_packages_global';
    $1"
}

run_octave "pkg install -local '$tarball'" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; echo "FAIL: pkg install"; exit 1; }
ls "$tmp/pkg"/kestrel-*/kestrelF.m >/dev/null
for f in kestrel_homography.m kestrel_fundamental.m $(cd "$here/../mfiles" && ls private/*.m); do
  ls "$tmp/pkg"/kestrel-*/"$f" >/dev/null || { echo "FAIL: $f not in the installed package"; exit 1; }
done
run_octave "
  pkg load kestrel
  help kestrelF
  help kestrel_homography
  check_plugins('$tmp/pkg-arch', '$data', '$tmp/pkg');
  pkg unload kestrel
  if ! isempty(which('kestrelF')), error('kestrelF still on the path after pkg unload'); end
  if ! isempty(which('kestrel_homography')), error('kestrel_homography still on the path after pkg unload'); end"

# Ctrl-C stops the package's plug-ins (built by mkoctfile) as it stops the
# CMake build's: the interrupted-session test over the installed MEX folder.
mexdir=$(dirname "$(find "$tmp/pkg-arch" -name kestrelF.mex | head -n1)")
HOME="$tmp/home" "${KESTREL_PYTHON:-python3}" "$here/../tests/octave/interrupt_session.py" \
  --octave "$octave" --mex "$mexdir"
