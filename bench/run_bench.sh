#!/usr/bin/env bash
# usage: bash bench/run_bench.sh [kestrel_bench options, e.g. --quick or --threads 8]
#
# Builds Release into build-bench/ and runs the benchmarks:
#   - kestrel_kernels (Google Benchmark over the hot kernels);
#   - kestrel_bench: every table twice, on one thread and on all cores (the
#     CPUs the process may use, or --threads T), with a summary per run and a
#     check that kestrel's answers are the same in both runs;
#   - kestrel_bench --thresholds: the real sets of data/ at thresholds 1 to
#     5 px, CONF 0.99, on one thread and on all cores, and its figure;
#   - kestrel_bench --conf-sweep at one thread, and its figure;
#   - bench/truth_bench.py (the distance to the true model, one thread), with
#     the Python module of the same build and the interpreter it was built
#     for; skipped, with a message, where the module or cv2 is missing;
#   - bench/essential_bench.py (the pose of the essential-matrix estimators,
#     kestrel's with the Python module of the same build, and OpenCV's; one
#     thread, about 2 minutes); skipped where cv2 or scipy is missing.
# Output:
#   bench/results.md        the kernels, both runs and the threshold sweep as
#                           Markdown (not committed)
#   bench/thresholds.csv    the threshold sweep on the real sets
#   docs/error_vs_threshold.png  its figure (bench/plot_thresholds.sh)
#   bench/conf_sweep.csv    the confidence sweep on the bundled real pairs
#   docs/speed_conf.png     its figure (bench/plot_conf.sh; needs gnuplot)
#   bench/TRUTH_RESULTS.md, bench/truth_bench.csv  truth_bench.py's tables
#                           and tally (docs/benchmarks.md)
#   bench/ESSENTIAL_RESULTS.md, bench/essential_bench.csv  essential_bench.py's
#                           tables (docs/benchmarks.md)
# The CSV files and figures are committed (docs/benchmarks.md, README
# "Speed"): `git diff` shows what a new measurement changed. Progress goes to
# the terminal.
# Environment: BUILD (default build-bench), JOBS (build jobs, default nproc).
# A full run took 11 minutes (before essential_bench.py) on the shared 15-core machine of README "Speed",
# its build with JOBS=4 included (kestrel_bench's tables about 4, the
# threshold sweep about 2; with --quick, N <= 10000, the tables about 3).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target kestrel_bench kestrel_kernels >/dev/null
OUT=bench/results.md
JSON="$BUILD/kernels.json"
echo "kernels ..." >&2
"$BUILD/bench/kestrel_kernels" --benchmark_min_time=0.2 --benchmark_out="$JSON" \
  --benchmark_out_format=json > "$BUILD/kernels.txt"
{
  echo "# kestrel benchmarks"
  echo
  echo "Command: \`bash bench/run_bench.sh $*\`"
  echo
  echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores;" \
       "$(${CXX:-c++} --version | head -n1); $(head -n1 "$BUILD/kernels.txt")"
  echo
  echo "## Kernels"
  echo
  python3 - "$JSON" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
print("| kernel | N | measured (ns) | bound (ns) | measured / bound |")
print("|---|---:|---:|---:|---:|")
for b in d["benchmarks"]:
    name = b["name"].split("/")
    per = b["ns_per_item"] * 1e9
    bound = b["bound_ns"]
    unit = "per pair" if len(name) > 1 else "per call"
    print(f"| {name[0][3:]} ({unit}) | {name[1] if len(name) > 1 else '-'} | {per:.2f} | {bound:.2f} | {per / bound:.1f} |")
PY
  echo
  "$BUILD/bench/kestrel_bench" "$@"
  echo
  "$BUILD/bench/kestrel_bench" --thresholds bench/thresholds.csv "$@"
} > "$OUT"
echo "wrote $OUT"
bash bench/plot_thresholds.sh bench/thresholds.csv docs/error_vs_threshold.png
"$BUILD/bench/kestrel_bench" --conf-sweep bench/conf_sweep.csv
bash bench/plot_conf.sh bench/conf_sweep.csv docs/speed_conf.png
PY=$(sed -n 's/^KESTREL_PYTHON:FILEPATH=//p' "$BUILD/CMakeCache.txt")
if [ -n "$PY" ] && cmake --build "$BUILD" -j"$JOBS" --target kestrel_python >/dev/null 2>&1 \
   && PYTHONPATH="$BUILD/python" "$PY" -c "import kestrel, cv2, scipy" 2>/dev/null; then
  echo "truth_bench ..." >&2
  PYTHONPATH="$BUILD/python" "$PY" bench/truth_bench.py --seeds 20 --csv bench/truth_bench.csv > bench/TRUTH_RESULTS.md
else
  echo "truth_bench.py skipped: no Python module in $BUILD, or no cv2 / scipy for it" >&2
fi
EPY=${PY:-python3}
if "$EPY" -c "import cv2, scipy" 2>/dev/null; then
  echo "essential_bench ..." >&2
  PYTHONPATH="$BUILD/python" "$EPY" bench/essential_bench.py --csv bench/essential_bench.csv > bench/ESSENTIAL_RESULTS.md
else
  echo "essential_bench.py skipped: no cv2 / scipy for $EPY" >&2
fi
