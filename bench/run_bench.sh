#!/usr/bin/env bash
# Builds Release into build-bench/ and runs both benchmarks, writing
# bench/results.md. Arguments go to kestrel_bench (e.g. --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target kestrel_bench kestrel_kernels >/dev/null
OUT=bench/results.md
JSON="$BUILD/kernels.json"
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
} > "$OUT"
echo "wrote $OUT"
