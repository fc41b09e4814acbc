#!/usr/bin/env bash
# Draws the confidence sweep of `kestrel_bench --conf-sweep FILE`: time
# against accuracy on the bundled real pairs, one panel per pair, one line per
# method through its confidences (0.9, 0.95, 0.99, 0.999, one marker each).
# x: ms per call (log scale); y: the bench's accuracy, the median transfer
# error (H) or median Sampson distance (F) of the true inliers in px.
#
# usage: bash bench/plot_conf.sh [DATA [PNG]]
#   DATA  the sweep's CSV (default bench/conf_sweep.csv)
#   PNG   the figure written (default docs/speed_conf.png)
# Needs gnuplot with its pngcairo terminal and the font FreeSans (Debian:
# gnuplot, fonts-freefont-otf; scripts/setup.sh installs both).
set -euo pipefail
cd "$(dirname "$0")/.."
DATA=${1:-bench/conf_sweep.csv}
PNG=${2:-docs/speed_conf.png}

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
  echo "plot_conf.sh: cannot draw the figure without: ${missing[*]}" >&2
  exit 1
fi
[ -r "$DATA" ] || { echo "plot_conf.sh: no data in $DATA (make it with kestrel_bench --conf-sweep $DATA)" >&2; exit 1; }

# The panels (set, model, N) and their methods, in the order of the file.
panels=$(awk -F, '!/^#/ && NR > 1 && $1 != "set" && !seen[$1]++ { print $1 "," $2 "," $3 }' "$DATA")
[ -n "$panels" ] || { echo "plot_conf.sh: $DATA holds no rows" >&2; exit 1; }
npanels=$(printf '%s\n' "$panels" | wc -l)

# One colour per method name, the same in every panel (OpenCV's H and F
# variants of a method share one); kestrel's exact drivers solid, its fast
# mode (Mode::fast, refinement by the mode) dash-dotted, OpenCV's dashed.
style() {
  case "$1" in
    "kestrelH LO on" | "kestrelF LO on" | "kestrelH/Hiter LO on") echo 'lc rgb "#1f3fbf" lw 2.5 dt 1' ;;
    "kestrelH LO off" | "kestrelF/Fiter LO off") echo 'lc rgb "#c0392b" lw 2.5 dt 1' ;;
    "kestrelFiter LO on") echo 'lc rgb "#7d3c98" lw 2.5 dt 1' ;;
    "kestrelH fast" | "kestrelF fast") echo 'lc rgb "#0e9f6e" lw 2.5 dt 4' ;;
    "kestrelFiter fast") echo 'lc rgb "#b9770e" lw 2.5 dt 4' ;;
    "cv RANSAC" | "cv FM_RANSAC") echo 'lc rgb "#7f7f7f" lw 1.5 dt 2' ;;
    "cv RHO") echo 'lc rgb "#b5b31c" lw 1.5 dt 2' ;;
    "cv LMEDS" | "cv FM_LMEDS") echo 'lc rgb "#8c564b" lw 1.5 dt 2' ;;
    "cv USAC_DEFAULT") echo 'lc rgb "#2ca02c" lw 1.5 dt 2' ;;
    "cv USAC_FAST") echo 'lc rgb "#17becf" lw 1.5 dt 2' ;;
    "cv USAC_ACCURATE") echo 'lc rgb "#e377c2" lw 1.5 dt 2' ;;
    "cv USAC_MAGSAC") echo 'lc rgb "#ff7f0e" lw 1.5 dt 2' ;;
    *) echo 'lc rgb "#404040" lw 1.5 dt 3' ;;
  esac
}

{
  cat <<EOF
set terminal pngcairo size $((960 * npanels)),600 font "FreeSans,11" noenhanced
set output "$PNG"
set datafile separator ","
set datafile commentschars "#"
set datafile columnheaders
# A marker per confidence: 0.9 square, 0.95 circle, 0.99 triangle, 0.999 diamond.
pt(c) = c < 0.925 ? 5 : c < 0.97 ? 7 : c < 0.995 ? 9 : 13
set logscale x
set format x "%g"
set grid xtics mxtics ytics lc rgb "#dddddd"
set xlabel "ms per call (log scale)"
set key outside right top vertical Left reverse samplen 3 spacing 1.15 width 1 font ",10"
set lmargin 10
set pointsize 1.3
set multiplot layout 1,$npanels title "Time against accuracy over CONF 0.9, 0.95, 0.99, 0.999 (kestrel's CONF and OpenCV's confidence alike; one thread, threshold 2 px)" font ",13"
EOF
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
      plot+=" \"$DATA\" using (strcol(1) eq \"$set\" && strcol(4) eq \"$m\" ? \$6 : NaN):9:(pt(\$5))"
      plot+=" with linespoints pt variable $(style "$m") title \"$m\","
    done < <(awk -F, -v s="$set" '!/^#/ && $1 == s && !seen[$4]++ { print $4 }' "$DATA")
    for c in 0.9:5 0.95:7 0.99:9 0.999:13; do
      plot+=" NaN with points pt ${c#*:} lc rgb \"black\" title \"CONF ${c%:*}\","
    done
    echo "${plot%,}"
  done <<<"$panels"
  echo "unset multiplot"
} | gnuplot
echo "wrote $PNG"
