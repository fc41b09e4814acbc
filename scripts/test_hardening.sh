#!/usr/bin/env bash
# The hardening tests, after scripts/test.sh has built and tested build/:
#
#  1. build-asan: the core, the hosts, the harness, the unit and end-to-end
#     tests and the fuzz replay under AddressSanitizer + UBSan (no recovery:
#     the first report fails the test); its ctest, Octave tests excluded
#     (an instrumented MEX file cannot load into an uninstrumented Octave).
#     The ctest includes fuzz.replay: every kept fuzz input, checked.
#     Then, with clang, the libFuzzer target under ASan + UBSan (build-fuzz)
#     for KESTREL_FUZZ_SECONDS (60 by default) from a copy of the corpus.
#  2. valgrind memcheck over the stand-alone tests and the fuzz replay of build/.
#  3. build-i386: the same sources for 32-bit x86 (i386 multiarch packages,
#     installed here on first use), its tests, and the digest of a fixed set
#     of calls and of the fuzz inputs compared with build/'s: the two targets
#     must give the same outcomes, bit for bit.
#  4. build-tsan: the core, the unit and end-to-end tests, the digest and the
#     fuzz replay under ThreadSanitizer; the tests, the replay and the digest
#     at KESTREL_THREADS=4 and 16, the digests compared with the committed
#     answers. Any report fails the step.
#
# With step names as arguments, only those steps run, in the order given:
#   bash scripts/test_hardening.sh [asan] [fuzz] [memcheck] [i386] [tsan]
# (asan: step 1's sanitizer build and its tests; fuzz: step 1's libFuzzer
# run; memcheck: step 2, over build/; i386: step 3; tsan: step 4). Without
# arguments every step runs.
#
# KESTREL_JOBS sets the parallel build jobs and test shards (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${KESTREL_JOBS:-$(nproc)}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

step() { printf '\n=== kestrel hardening: %s\n' "$*"; }

# --- 1. AddressSanitizer + UBSan -------------------------------------------
step_asan() {
  step "sanitizer build (build-asan)"
  # UBSan's float-cast-overflow is not part of gcc's -fsanitize=undefined: added
  # here so an out-of-range double-to-int conversion is a report too. The
  # Python module would need the runtime preloaded into the interpreter; it is
  # not built here.
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_SANITIZE=ON -DKESTREL_WERROR=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=float-cast-overflow" \
    -DKESTREL_OCTAVE=OFF -DKESTREL_MATLAB=OFF -DKESTREL_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON >/dev/null
  cmake --build build-asan -j"$JOBS"
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -LE octave -j"$JOBS"
}

# --- 1b. libFuzzer (clang) -------------------------------------------------
step_fuzz() {
  if command -v clang++ >/dev/null; then
    step "libFuzzer smoke run (build-fuzz)"
    cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKESTREL_FUZZ=ON -DKESTREL_SANITIZE=ON -DKESTREL_WERROR=ON -DKESTREL_TESTS=OFF \
      -DKESTREL_OCTAVE=OFF -DKESTREL_MATLAB=OFF -DKESTREL_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON >/dev/null
    cmake --build build-fuzz -j"$JOBS" --target kestrel_fuzz_entry
    rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus build-fuzz/artifacts
    cp fuzz/corpus/* build-fuzz/corpus/
    if ! build-fuzz/fuzz/kestrel_fuzz_entry -max_total_time="${KESTREL_FUZZ_SECONDS:-60}" -timeout=60 -max_len=4096 \
        -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ build-fuzz/corpus fuzz/regressions \
        >build-fuzz/fuzz.log 2>&1; then
      tail -n 60 build-fuzz/fuzz.log
      echo "kestrel hardening: the fuzzer found a failing input (build-fuzz/artifacts/)" >&2
      exit 1
    fi
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss)' build-fuzz/fuzz.log || true
  else
    echo "kestrel hardening: clang++ not found, no libFuzzer run (the corpus was replayed above)"
  fi
}

# --- 2. valgrind memcheck --------------------------------------------------
step_memcheck() {
  step "memcheck over build/tests/kestrel_tests and the fuzz replay"
  vg=(valgrind --tool=memcheck --error-exitcode=97 --leak-check=full
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect -q)
  mkdir -p build/memcheck
  # The tests in as many shards as there are cores, each under its own valgrind.
  pids=()
  for ((i = 0; i < JOBS; i++)); do
    GTEST_TOTAL_SHARDS=$JOBS GTEST_SHARD_INDEX=$i \
      "${vg[@]}" --log-file="build/memcheck/kestrel_tests.$i.log" build/tests/kestrel_tests \
      >"build/memcheck/kestrel_tests.$i.out" 2>&1 &
    pids+=($!)
  done
  "${vg[@]}" --log-file=build/memcheck/fuzz_replay.log \
    build/fuzz/kestrel_fuzz_replay fuzz/corpus fuzz/regressions >build/memcheck/fuzz_replay.out 2>&1 &
  pids+=($!)
  failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  if [ "$failed" -ne 0 ]; then
    for f in build/memcheck/*; do
      if [ -s "$f" ]; then echo "--- $f"; tail -n 60 "$f"; fi
    done
    echo "kestrel hardening: memcheck failed (logs in build/memcheck/)" >&2
    exit 1
  fi
  tail -n 1 build/memcheck/fuzz_replay.out
  echo "memcheck: no errors, no definite or indirect leaks"
}

# --- 3. i386 ---------------------------------------------------------------
step_i386() {
  step "i386 build (build-i386)"
  i386_packages=(g++-multilib liblapack-dev:i386 libblas-dev:i386 libgtest-dev:i386)
  missing=()
  for p in "${i386_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "kestrel: installing ${missing[*]}"
    dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=Release -DKESTREL_WERROR=ON \
    -DKESTREL_OCTAVE=OFF -DKESTREL_MATLAB=OFF -DKESTREL_BENCH=OFF >/dev/null
  cmake --build build-i386 -j"$JOBS"
  [ "$(od -An -tx1 -j4 -N1 build-i386/tests/kestrel_tests | tr -d " ")" = 01 ] || { echo "build-i386 is not a 32-bit build" >&2; exit 1; }
  ctest --test-dir build-i386 --output-on-failure -j"$JOBS"

  step "i386 against x86-64"
  # The fixed calls and every kept fuzz input: error exits, consoles, models,
  # INL and STATS must be the same bits on both targets. kestrel's own code is
  # SSE2 on both; the x87 code of Debian's i386 LAPACK runs with the precision
  # control at 53 bits (numeric/fpenv.h), so it rounds as SSE2 does.
  build/fuzz/kestrel_digest data fuzz/corpus fuzz/regressions >build/digest.x86_64.txt
  build-i386/fuzz/kestrel_digest data fuzz/corpus fuzz/regressions >build-i386/digest.i386.txt
  build/fuzz/kestrel_digest --compare --exact build/digest.x86_64.txt build-i386/digest.i386.txt
  # And both against the committed answers.
  build/fuzz/kestrel_digest --check fuzz/golden.txt build-i386/digest.i386.txt
}

# --- 4. ThreadSanitizer ----------------------------------------------------
step_tsan() {
  step "ThreadSanitizer build (build-tsan)"
  # Release code with -g (KESTREL_TSAN): the optimised code the plug-ins run,
  # with lines in the reports.
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Release -DKESTREL_TSAN=ON -DKESTREL_WERROR=ON \
    -DKESTREL_OCTAVE=OFF -DKESTREL_MATLAB=OFF -DKESTREL_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON >/dev/null
  cmake --build build-tsan -j"$JOBS" --target kestrel_tests kestrel_digest kestrel_fuzz_replay

  step "ThreadSanitizer runs at KESTREL_THREADS=4 and 16"
  # The whole GoogleTest suite (every driver, the entry points, the calls made
  # on several threads at once), every kept fuzz input compared at one thread
  # and at k, and the digest's calls. The first report ends the process with an
  # error (halt_on_error); the logs are searched for reports as well.
  #
  # No suppression: the reference LAPACK and BLAS are Fortran archives linked
  # in uninstrumented, so TSan sees neither their reads and writes nor any of
  # their own (they have no locks, no threads and no state shared between
  # calls) and cannot report inside them; what it checks is that the buffers
  # kestrel hands to them and takes back are ordered by kestrel's own
  # synchronisation. No test raises a signal within the process (interrupts
  # come through the host's check), so report_signal_unsafe stays on.
  tsan_options="halt_on_error=1 second_deadlock_stack=1"
  rm -f build-tsan/*.t4.* build-tsan/*.t16.*
  pids=()
  for t in 4 16; do
    KESTREL_THREADS=$t TSAN_OPTIONS=$tsan_options \
      build-tsan/tests/kestrel_tests >"build-tsan/tests.t$t.log" 2>&1 &
    pids+=($!)
    KESTREL_THREADS=$t TSAN_OPTIONS=$tsan_options \
      build-tsan/fuzz/kestrel_fuzz_replay fuzz/corpus fuzz/regressions >"build-tsan/replay.t$t.log" 2>&1 &
    pids+=($!)
    KESTREL_THREADS=$t TSAN_OPTIONS=$tsan_options \
      build-tsan/fuzz/kestrel_digest --expect-threads $t data fuzz/corpus fuzz/regressions \
      >"build-tsan/digest.t$t.txt" 2>"build-tsan/digest.t$t.log" &
    pids+=($!)
  done
  failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  if grep -l "ThreadSanitizer:" build-tsan/*.t4.log build-tsan/*.t16.log; then failed=1; fi
  if [ "$failed" -ne 0 ]; then
    for f in build-tsan/*.t4.log build-tsan/*.t16.log; do
      if [ -s "$f" ]; then echo "--- $f"; tail -n 60 "$f"; fi
    done
    echo "kestrel hardening: ThreadSanitizer runs failed (logs in build-tsan/)" >&2
    exit 1
  fi
  for t in 4 16; do
    tail -n 1 "build-tsan/tests.t$t.log"
    tail -n 1 "build-tsan/replay.t$t.log"
    build-tsan/fuzz/kestrel_digest --check fuzz/golden.txt "build-tsan/digest.t$t.txt"
  done
  echo "ThreadSanitizer: no reports"
}

# --- the steps to run ----------------------------------------------------
ALL_STEPS=(asan fuzz memcheck i386 tsan)
if [ $# -eq 0 ]; then set -- "${ALL_STEPS[@]}"; fi
for name in "$@"; do
  case "$name" in
    asan|fuzz|memcheck|i386|tsan) ;;
    *) echo "test_hardening: unknown step '$name' (steps: ${ALL_STEPS[*]})" >&2; exit 2 ;;
  esac
done
for name in "$@"; do "step_$name"; done
