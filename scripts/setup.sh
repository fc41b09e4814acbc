#!/usr/bin/env bash
# Installs what kestrel needs on Debian (12 or later) and builds it into build/.
# Safe to run again: apt-get skips what is installed, cmake rebuilds what changed.
# Prints one line per step; the full apt and build output goes to
# build/setup.log, whose tail is shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each package is for:
#   build-essential cmake          the compiler and the build
#   liblapack-dev libblas-dev      the reference LAPACK and BLAS, linked into every plug-in
#   libgtest-dev libbenchmark-dev  the C++ tests and the kernel benchmarks
#   octave octave-dev              the MEX host and its headers
#   valgrind                       memcheck over the tests and the Octave calls
#   libopencv-dev                  the peer in the benchmarks
#   opencv-doc                     the sample images of the figures
#   gnuplot fonts-freefont-otf ghostscript
#                                  Octave's headless printing of the figures: the
#                                  renderer, the font it loads, the PNG output
#   python3-dev python3-numpy python3-pybind11 python3-pytest
#                                  the Python module and its tests
#   python3-dask python3-distributed
#                                  the Dask example and its test
#   python3-venv python3-setuptools python3-wheel python3-build mypy
#                                  pip install . and the wheel into a fresh venv, the type check
#   clang libclang-rt-dev          the fuzz target (libFuzzer) and the sanitizers
# (The i386 build installs its own packages in scripts/test_hardening.sh.)
PACKAGES=(build-essential cmake liblapack-dev libblas-dev libgtest-dev libbenchmark-dev
          octave octave-dev valgrind libopencv-dev opencv-doc gnuplot fonts-freefont-otf ghostscript
          python3-dev python3-numpy python3-pybind11 python3-pytest python3-dask python3-distributed
          python3-venv python3-setuptools python3-wheel python3-build mypy
          clang libclang-rt-dev
          # OpenCV's Python module: the tests compare kestrel.cv with cv2 (constants, layouts, edge cases)
          python3-opencv
          # matplotlib: kestrel.plot and examples/pictures.py draw matches and epipolar lines
          python3-matplotlib
          # tqdm: kestrel.batch(progress=True) draws its bar with it (a plain counter without)
          python3-tqdm)

mkdir -p build
LOG=build/setup.log
: >"$LOG"

# step DESCRIPTION COMMAND...: one line on the screen, the output in the log.
step() {
  local what=$1; shift
  echo "kestrel: $what"
  echo "== $what: $*" >>"$LOG"
  if ! "$@" >>"$LOG" 2>&1; then
    echo "kestrel: FAILED: $what. The last lines of $LOG:" >&2
    tail -n 40 "$LOG" >&2
    exit 1
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=()
  [ "$(id -u)" -eq 0 ] || SUDO=(sudo)
  step "reading the Debian package lists (log: $LOG)" "${SUDO[@]}" apt-get update
  before=$(dpkg-query -W -f='${Status}\n' 2>/dev/null | grep -c "install ok installed" || true)
  step "installing ${#missing[@]} Debian packages and what they depend on: ${missing[*]}" \
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  after=$(dpkg-query -W -f='${Status}\n' 2>/dev/null | grep -c "install ok installed" || true)
  echo "kestrel: $((after - before)) packages installed"
else
  echo "kestrel: all ${#PACKAGES[@]} Debian packages are installed"
fi

BUILD_TYPE=${KESTREL_BUILD_TYPE:-Release}
start=$(date +%s)
# shellcheck disable=SC2086  # KESTREL_CMAKE_ARGS is a list of words
step "configuring ($BUILD_TYPE) in build/" \
  cmake -S . -B build -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DKESTREL_WERROR=ON ${KESTREL_CMAKE_ARGS:-}
step "building with $(nproc) jobs" cmake --build build -j"$(nproc)"
mex=$(cd build/mex 2>/dev/null && ls -- *.mex *.mexa64 2>/dev/null | tr '\n' ' ' || true)
echo "kestrel: built in $(( $(date +%s) - start )) s: MEX files in build/mex (${mex% }), the command-line tool build/kestrel"

# The Python module, into the user's site folder of Debian's python3, so that
# `python3 -c "import kestrel"` works from anywhere.
if ls build/python/kestrel/_kestrel*.so >/dev/null 2>&1; then
  step "installing the Python module into the user site ($HOME/.local)" \
    cmake --install build --component python --prefix "$HOME/.local"
fi
