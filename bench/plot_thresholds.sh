#!/usr/bin/env bash
# Draws the threshold sweep of `kestrel_bench --thresholds FILE`: accuracy
# against the inlier threshold on the real sets, one panel per set, one line
# per method through the thresholds 1, 1.5, 2, 3 and 5 px (the one-thread
# run: kestrel's answers do not depend on the thread count).
# x: the pixel threshold t (kestrel THRESHOLD t^2 / 2, OpenCV t); y (log
# scale): the median over the seeds of the median transfer error (H) or
# median Sampson distance (F) of the true inliers, px.
# kestrel: exact blue, exact with the refinement green, fast red (kestrelFiter
# dashed beside kestrelF); OpenCV's methods thin and dotted.
#
# usage: bash bench/plot_thresholds.sh [DATA [PNG]]
#   DATA  the sweep's CSV (default bench/thresholds.csv)
#   PNG   the figure written (default docs/error_vs_threshold.png)
# Needs gnuplot with its pngcairo terminal and the font FreeSans (Debian:
# gnuplot, fonts-freefont-otf; scripts/setup.sh installs both).
set -euo pipefail
cd "$(dirname "$0")/.."
DATA=${1:-bench/thresholds.csv}
PNG=${2:-docs/error_vs_threshold.png}

missing=()
if ! command -v gnuplot >/dev/null; then
  missing+=("gnuplot (Debian: gnuplot)")
elif ! gnuplot -e 'set terminal pngcairo' 2>/dev/null; then
  missing+=("gnuplot's pngcairo terminal (Debian: gnuplot-qt)")
fi
if command -v fc-list >/dev/null && [ -z "$(fc-list FreeSans)" ]; then
  missing+=("the font FreeSans (Debian: fonts-freefont-otf)")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "plot_thresholds.sh: cannot draw the figure without: ${missing[*]}" >&2
  exit 1
fi
[ -r "$DATA" ] || { echo "plot_thresholds.sh: no data in $DATA (make it with kestrel_bench --thresholds $DATA)" >&2; exit 1; }

# The one-thread rows, each method's lines together (set, method, threshold),
# so that a method's points are consecutive in the file gnuplot reads.
TMP=$(mktemp)
trap 'rm -f "$TMP"' EXIT
awk -F, '/^#/ || $1 == "set" { next } $4 == "one"' "$DATA" | sort -t, -k1,1 -k7,7 -k6,6g > "$TMP"
[ -s "$TMP" ] || { echo "plot_thresholds.sh: $DATA holds no one-thread rows" >&2; exit 1; }

# The panels (set, model, N): the homography sets first, in the file's order.
panels=$(awk -F, '!seen[$1]++ { print $2 "," $1 "," $3 }' "$TMP" | sort -t, -k1,1r -k2,2 |
         awk -F, '{ print $2 "," $1 "," $3 }')
npanels=$(printf '%s\n' "$panels" | wc -l)
cols=$(( npanels < 3 ? npanels : 3 ))
rows=$(( (npanels + cols - 1) / cols ))

style() {
  local dt=1
  case "$1" in kestrelFiter*) dt=2 ;; esac
  case "$1" in
    kestrel*" + refine") echo "lc rgb \"#1e8449\" lw 2.5 dt $dt pt 7" ;;
    kestrel*" fast") echo "lc rgb \"#c0392b\" lw 2.5 dt $dt pt 9" ;;
    kestrel*) echo "lc rgb \"#1f3fbf\" lw 2.5 dt $dt pt 5" ;;
    "cv RANSAC") echo 'lc rgb "#7f7f7f" lw 1.5 dt 3 pt 1' ;;
    "cv RHO") echo 'lc rgb "#b5b31c" lw 1.5 dt 3 pt 1' ;;
    "cv LMEDS") echo 'lc rgb "#8c564b" lw 1.5 dt 3 pt 1' ;;
    "cv USAC_DEFAULT") echo 'lc rgb "#2ca02c" lw 1.5 dt 3 pt 2' ;;
    "cv USAC_FAST") echo 'lc rgb "#17becf" lw 1.5 dt 3 pt 2' ;;
    "cv USAC_ACCURATE") echo 'lc rgb "#e377c2" lw 1.5 dt 3 pt 2' ;;
    "cv USAC_MAGSAC") echo 'lc rgb "#ff7f0e" lw 1.5 dt 3 pt 2' ;;
    "cv USAC_PROSAC") echo 'lc rgb "#9467bd" lw 1.5 dt 3 pt 2' ;;
    *) echo 'lc rgb "#404040" lw 1.5 dt 3 pt 1' ;;
  esac
}

{
  cat <<EOF2
set terminal pngcairo size $((620 * cols + 200)),$((430 * rows + 60)) font "FreeSans,10" noenhanced
set output "$PNG"
set datafile separator ","
set logscale y
set format y "%g"
set xtics (1, 1.5, 2, 3, 5)
set grid xtics ytics mytics lc rgb "#dddddd"
set xlabel "threshold t (px): kestrel THRESHOLD t^2/2, OpenCV t"
set key outside right top vertical Left reverse samplen 3 spacing 1.1 width 1 font ",9"
set pointsize 0.9
set multiplot layout $rows,$cols title "Accuracy against the inlier threshold on the real sets (CONF 0.99, one thread; median over seeds)" font ",13"
EOF2
  while IFS=, read -r set model n; do
    if [ "$model" = H ]; then
      measure="median transfer error of the true inliers (px)"
    else
      measure="median Sampson distance of the true inliers (px)"
    fi
    echo "set title \"$model: $set (N = $n)\""
    echo "set ylabel \"$measure\""
    plot="plot"
    while IFS= read -r m; do
      plot+=" \"$TMP\" using (strcol(1) eq \"$set\" && strcol(7) eq \"$m\" ? \$6 : NaN):10"
      plot+=" with linespoints $(style "$m") title \"$m\","
    done < <(awk -F, -v s="$set" '$1 == s && !seen[$7]++ { print $7 }' "$TMP" | sort -s -t' ' -k1,1 |
             awk '/^kestrel/ { print; next } { cv[++n] = $0 } END { for (i = 1; i <= n; ++i) print cv[i] }')
    echo "${plot%,}"
  done <<<"$panels"
  echo "unset multiplot"
} | gnuplot
echo "wrote $PNG"
