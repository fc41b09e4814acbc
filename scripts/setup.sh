#!/usr/bin/env bash
# Installs what kestrel needs on Debian (12 or later) and builds it into build/.
# Safe to run again: apt-get skips what is installed, cmake rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake pkg-config liblapack-dev libblas-dev libeigen3-dev libgtest-dev libbenchmark-dev
          octave octave-dev valgrind libopencv-dev gnuplot opencv-doc
          python3-dev python3-numpy python3-pybind11 python3-pytest python3-dask python3-distributed clang libclang-rt-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "kestrel: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD_TYPE=${KESTREL_BUILD_TYPE:-Release}
cmake -S . -B build -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DKESTREL_WERROR=ON ${KESTREL_CMAKE_ARGS:-} >/dev/null
cmake --build build -j"$(nproc)"

# The Python module, into the user's site folder of Debian's python3, so that
# `python3 -c "import kestrel"` works from anywhere.
if ls build/python/kestrel*.so >/dev/null 2>&1; then
  cmake --install build --component python --prefix "$HOME/.local" >/dev/null
fi
