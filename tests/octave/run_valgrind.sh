#!/usr/bin/env bash
# Runs valgrind_calls.m in octave-cli under valgrind's memcheck and reports
# the errors and leaks that belong to the kestrel plug-ins.
#
#   run_valgrind.sh [OCTAVE_CLI [MEX_DIR [LOG_FILE [SESSION]]]]
#
# OCTAVE_CLI defaults to octave-cli, MEX_DIR to $KESTREL_MEX_DIR, LOG_FILE to
# valgrind_calls.log in the current folder. SESSION is calls (the default:
# valgrind_calls.m) or interrupt (interrupt_session.py: long calls stopped
# by SIGINT, the session going on). Octave and the libraries it
# loads produce memcheck records of their own (leaks at exit above all), and
# the run uses no suppression file, so every record is read and only those
# whose stack passes through a kestrel frame (a frame in one of the plug-in
# files, or a kestrel routine or source file) fail the run.
# Exit status: 0 clean, 1 kestrel records found, 2 the run itself failed.
set -u
octave=${1:-octave-cli}
mexdir=${2:-${KESTREL_MEX_DIR:-}}
log=${3:-valgrind_calls.log}
session=${4:-calls}
here=$(cd "$(dirname "$0")" && pwd)

ours='kestrel(H|Hiter|F|Fiter|Refine)\\.mex|mexFunction|kestrel::|MexHost|'
ours+='(entry|mex_plugin|exp_ranH|exp_ranF|rtools|randgen|Htools|Ftools|utools|lapwrap|dense|workbuf|console)\\.cpp'

# count_ours LOG: prints the kestrel records of a memcheck log on stderr and
# "TOTAL MINE" on stdout. Records are the runs of "==PID== ..." lines between
# empty "==PID==" lines; the summaries are not records.
count_ours() {
  awk -v ours="$ours" '
    function flush() {
      if (rec != "" && rec ~ /(at|by) 0x/) {
        total++
        if (rec ~ ours) { mine++; print rec "\n" > "/dev/stderr" }
      }
      rec = ""
    }
    /^==[0-9]+== *$/ { flush(); next }
    /^==[0-9]+== / {
      line = $0; sub(/^==[0-9]+== /, "", line)
      if (line ~ /^(HEAP SUMMARY|LEAK SUMMARY|ERROR SUMMARY)/) { flush(); skip = 1; next }
      if (skip && line ~ /^ /) next
      skip = 0
      rec = (rec == "" ? line : rec "\n" line)
    }
    END { flush(); print total + 0, mine + 0 }
  ' "$1"
}

# The filter must tell the two kinds of record apart, or its verdict means
# nothing: one Octave record and one kestrel record give "2 1".
probe=$(mktemp)
out=$(mktemp)
trap 'rm -f "$probe" "$out"' EXIT
cat >"$probe" <<'LOG'
==1== Invalid read of size 8
==1==    at 0x1: octave::tree_evaluator::visit (in /usr/lib/liboctinterp.so)
==1==    by 0x2: main (in /usr/bin/octave-cli)
==1== 
==1== 48 bytes in 1 blocks are definitely lost in loss record 7 of 9
==1==    at 0x3: malloc (in /usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so)
==1==    by 0x4: ??? (in /somewhere/mex/kestrelFiter.mex)
==1==    by 0x5: octave_mex_function::call (in /usr/lib/liboctinterp.so)
==1== 
==1== LEAK SUMMARY:
==1==    definitely lost: 48 bytes in 1 blocks
LOG
if [ "$(count_ours "$probe" 2>/dev/null)" != "2 1" ]; then
  echo "run_valgrind.sh: the record filter does not work (probe gave $(count_ours "$probe" 2>/dev/null))"
  exit 2
fi

if [ -z "$mexdir" ] || [ ! -d "$mexdir" ]; then
  echo "run_valgrind.sh: no MEX folder (give it or set KESTREL_MEX_DIR)"
  exit 2
fi

# One OpenBLAS thread: fewer threads to follow and no pool noise.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes
  --leak-check=full --show-leak-kinds=definite,indirect
  --errors-for-leak-kinds=definite,indirect
  --keep-debuginfo=yes --num-callers=60 --log-file="$log")
# How many plug-ins each session loads: the calls run all eight (kestrelRefine,
# kestrelEstimate, kestrelBatch and kestrelMatlabStyle among them), the interrupted session the
# four estimators and kestrelBatch.
case "$session" in
  calls)
    plugins=8
    "${memcheck[@]}" "$octave" --no-gui --norc --quiet --no-window-system --eval \
      "addpath('$mexdir'); addpath('$here'); cd('$here'); valgrind_calls" >"$out" 2>&1 ;;
  interrupt)
    plugins=5
    "${KESTREL_PYTHON:-python3}" "$here/interrupt_session.py" --octave "$octave" --mex "$mexdir" \
      --wrap "${memcheck[@]}" >"$out" 2>&1 ;;
  *)
    echo "run_valgrind.sh: unknown session '$session' (calls or interrupt)"
    exit 2 ;;
esac
status=$?
cat "$out"

if ! grep -q '^KESTREL_VALGRIND_CALLS_DONE' "$out"; then
  echo "run_valgrind.sh: the $session session did not complete (exit status $status); log: $log"
  exit 2
fi
if ! grep -q "^mapped under memcheck: $plugins plug-ins\$" "$out"; then
  echo "run_valgrind.sh: the plug-ins did not run inside memcheck; log: $log"
  exit 2
fi

read -r total mine < <(count_ours "$log")
summary=$(grep -m1 'ERROR SUMMARY' "$log" | sed 's/^==[0-9]*== //')
echo "valgrind, whole process: ${summary:-no summary} (memcheck exit status $status)"
echo "valgrind records: $total in all, $mine through kestrel code"
if [ "$mine" -ne 0 ]; then
  echo "run_valgrind.sh: FAILED: memcheck records in kestrel code (printed above); log: $log"
  exit 1
fi
echo "run_valgrind.sh: PASS: no memcheck record passes through kestrel code"
exit 0
