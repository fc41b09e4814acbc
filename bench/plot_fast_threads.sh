#!/usr/bin/env bash
# Draws the speed-up of `kestrel_bench --fast-threads FILE`: the fast mode's
# time at one thread over its time on all cores, against its time at one
# thread (the work of the call), one marker per call: H, F and Fiter in
# colours of their own, the real sets filled, the synthetic ones open.
#
# usage: bash bench/plot_fast_threads.sh [DATA [PNG]]
#   DATA  the run's CSV (default bench/fast_threads.csv)
#   PNG   the figure written (default docs/fast_threads.png)
# Needs gnuplot with its pngcairo terminal (Debian: gnuplot; scripts/setup.sh
# installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
DATA=${1:-bench/fast_threads.csv}
PNG=${2:-docs/fast_threads.png}
command -v gnuplot >/dev/null || { echo "plot_fast_threads.sh: gnuplot is needed (Debian: gnuplot)" >&2; exit 1; }
[ -r "$DATA" ] || { echo "plot_fast_threads.sh: no data in $DATA (make it with kestrel_bench --fast-threads $DATA)" >&2; exit 1; }
threads=$(sed -n 's/^# kestrel_bench --fast-threads: the fast mode at 1 and \([0-9]*\) threads.*/\1/p' "$DATA")
gnuplot <<EOF
set terminal pngcairo size 1000,620 font "FreeSans,11" noenhanced
set output "$PNG"
set datafile separator ","
set datafile commentschars "#"
set logscale x
set format x "%g"
set grid xtics mxtics ytics lc rgb "#dddddd"
set xlabel "fast mode, one thread: ms per call (log scale)"
set ylabel "speed-up: one thread / ${threads} threads"
set yrange [0:*]
set key left top
set title "The fast mode on ${threads} threads against one (kestrel_bench --fast-threads), the same bits at both"
onreal(s) = strstrt(s, "synthetic") == 0
pick(m, want, r) = (m eq want && onreal(strcol(1)) == r) ? 1 : NaN
plot 1 lc rgb "#999999" dt 2 title "1 (no gain)", \
     4 lc rgb "#bbbbbb" dt 3 title "4x", \
     "$DATA" skip 1 using 6:(\$8 * pick(strcol(2), "H", 1)) with points pt 7 ps 1.3 lc rgb "#1f3fbf" title "H, real sets", \
     "$DATA" skip 1 using 6:(\$8 * pick(strcol(2), "H", 0)) with points pt 6 ps 1.5 lw 2 lc rgb "#1f3fbf" title "H, synthetic", \
     "$DATA" skip 1 using 6:(\$8 * pick(strcol(2), "F", 1)) with points pt 5 ps 1.3 lc rgb "#0e9f6e" title "F, real sets", \
     "$DATA" skip 1 using 6:(\$8 * pick(strcol(2), "F", 0)) with points pt 4 ps 1.5 lw 2 lc rgb "#0e9f6e" title "F, synthetic", \
     "$DATA" skip 1 using 6:(\$8 * pick(strcol(2), "Fiter", 1)) with points pt 9 ps 1.3 lc rgb "#b9770e" title "Fiter, real sets", \
     "$DATA" skip 1 using 6:(\$8 * pick(strcol(2), "Fiter", 0)) with points pt 8 ps 1.5 lw 2 lc rgb "#b9770e" title "Fiter, synthetic"
EOF
echo "wrote $PNG"
