#!/usr/bin/env python3
"""Tallies the threshold sweep of `kestrel_bench --thresholds CSV` per kestrel row.

usage: python3 bench/summarize_thresholds.py [CSV]   (default bench/thresholds.csv)

For every run (one thread, all cores) and kestrel method, over the cells
(real set, threshold) of the sweep, in Markdown:
  - accuracy: in how many cells kestrel's median error over the seeds is at
    most that of OpenCV's most accurate method of the cell (least median
    error, then least p90), in how many its p90 is at most that one's, and
    the largest ratio of the two medians over the cells;
  - speed: in how many cells the fastest OpenCV method whose median error is
    at most 1.05 times kestrel's exists, in how many kestrel is at least as
    fast as it (time of one call; and the mean over the 80% subsets), in how
    many it takes at most half its time (the all-cores target), and the
    geometric mean of kestrel's time over its.
The same rules as the summary tables of kestrel_bench; nothing but the CSV.
"""
import csv
import math
import sys
from collections import defaultdict


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "bench/thresholds.csv"
    with open(path) as f:
        rows = list(csv.DictReader(line for line in f if not line.startswith("#")))
    if not rows:
        sys.exit("summarize_thresholds.py: no rows in %s" % path)
    cells = defaultdict(list)
    for r in rows:
        for k in ("ms_median", "ms_subsets", "err_median", "err_p90"):
            r[k] = float(r[k])  # "inf" and "nan" read as such
            if math.isnan(r[k]):
                r[k] = math.inf
        cells[(r["run"], r["threads"], r["model"], r["set"], r["threshold_px"])].append(r)
    tally = {}
    order = []
    for (run, threads, model, s, t), rs in cells.items():
        cv = [r for r in rs if r["method"].startswith("cv ")]
        if not cv:
            continue
        best = min(cv, key=lambda r: (r["err_median"], r["err_p90"]))
        for k in (r for r in rs if not r["method"].startswith("cv ")):
            key = (run, threads, k["method"])
            if key not in tally:
                tally[key] = dict(cells=0, med=0, p90=0, comparable=0, faster=0, faster_sub=0, half=0, logs=[], worst=0.0)
                order.append(key)
            a = tally[key]
            a["cells"] += 1
            a["med"] += k["err_median"] <= best["err_median"]
            a["p90"] += k["err_p90"] <= best["err_p90"]
            a["worst"] = max(a["worst"], k["err_median"] / best["err_median"])
            near = [r for r in cv if r["err_median"] <= 1.05 * k["err_median"]]
            if near:
                fast = min(near, key=lambda r: r["ms_median"])
                a["comparable"] += 1
                a["faster"] += k["ms_median"] <= fast["ms_median"]
                a["faster_sub"] += k["ms_subsets"] <= fast["ms_subsets"]
                a["half"] += k["ms_median"] <= 0.5 * fast["ms_median"]
                a["logs"].append(math.log(k["ms_median"] / fast["ms_median"]))
    print("| run | kestrel | cells | median <= most accurate OpenCV | p90 <= most accurate OpenCV | "
          "cells with an OpenCV method within 1.05x | kestrel at least as fast (one call) | (80% subsets) | "
          "at most half its time | kestrel / that, geometric mean | largest median / most accurate's |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for key in sorted(order, key=lambda k: (k[0] != "one", k[2])):
        run, threads, m = key
        a = tally[key]
        gm = "%.2f" % math.exp(sum(a["logs"]) / len(a["logs"])) if a["logs"] else "—"
        label = "one thread" if run == "one" else "all cores (%s)" % threads
        print("| %s | %s | %d | %d | %d | %d | %d | %d | %d | %s | %.2f |" % (
            label, m, a["cells"], a["med"], a["p90"], a["comparable"], a["faster"], a["faster_sub"], a["half"], gm,
            a["worst"]))


if __name__ == "__main__":
    main()
