#!/usr/bin/env python3
"""kestrel beside OpenCV, judged by the distance to the true model: accuracy, speed and the tally of targets.

usage: PYTHONPATH=build/python python3 bench/truth_bench.py [--seeds S] [--subsets K] [--reps R]
                                                        [--csv FILE] [--baseline FILE] [--only H|F]
                                                        [--threads T]

One run, every method side by side on the same inputs, one thread
(cv2.setNumThreads(1), threads=1; --threads T: T threads for both, and
OpenCV's USAC_PARALLEL among the rows), CONF 0.99, at most 100000 samples, at the
pixel thresholds 1.5 and 3 (kestrel max_distance=d, i.e. THRESHOLD d^2/2;
OpenCV ransacReprojThreshold d).

Sets with a known truth (data/): homographies graf1_3 (the Oxford set's exact
H1to3p) and the synthetic warps warp_* (exact), fundamental matrices aloe
(rectified, exact), stereo01 and stereo12 (calibrated). "True inliers" are
the sidecar's sampson_1.5px mask at both thresholds.

Rows: kestrel's exact estimator (homography, fundamental, fundamental_iter),
the same with refine=True, the fast mode with refine=False and the fast mode
as it comes (refined); OpenCV's findHomography / findFundamentalMat with
RANSAC (FM_RANSAC), LMEDS (FM_LMEDS), RHO (H only) and the USAC methods; and
"least squares", the Sampson least-squares fit over the true inliers (the
reference an efficient estimator reaches, no estimation of the inliers).

Accuracy, S seeds (default 10): a seed is a random order of the pairs (the
same order for every method; kestrel gets seed=, OpenCV cv2.setRNGSeed).
  dist  the distance to the true model, px. H: the RMS over the true inliers
        of |H x2 - H_true x2| (both models map the second image's point into
        the first, x1 ~ H x2). F: the true inliers' points are first moved
        onto F_true (Sampson steps, repeated until x1^T F_true x2 = 0 to
        rounding); dist is the RMS over them of the symmetric epipolar
        distance under the estimate, sqrt((d1^2 + d2^2) / 2) with d1, d2 the
        distances of the two points to their epipolar lines. Both are 0 for
        the true model. A call that finds no model counts as inf.
  err   the older residual measure: the median over the true inliers of the
        transfer error |x1 - H x2| (H) or of the Sampson distance (F), px.
  Reported: the median and 90th percentile over the seeds.

Speed: K random 80% subsets (default 8), each timed R times (default 5) for
every method in turn, the best of the R kept; the mean over the subsets, ms.
"as accurate": the fastest OpenCV method whose median dist is at most 1.05x
that of kestrel's row; the ratio is kestrel's time over its.

Targets (the tally, PASS/FAIL lines at the end):
  (a) a refined row (exact + refine against exact, fast against fast with
      refine=False) at most 2% farther than its unrefined row, median and
      p90 over the seeds where the unrefined model is not in a compromise
      basin: where more than 10% of its inliers are pairs that the truth
      puts beyond 3 px (sampson_3px false), i.e. it explains another
      cluster along with the true matches;
  (b) the refined rows' median and p90 dist at most 1.05x + 0.02 px those of
      OpenCV's closest method (least median dist) on every set;
  (c) the fast mode's time at most 1.0x the fastest OpenCV method as
      accurate on every set and threshold, and at most 0.8x in geometric
      mean over them;
  (d) refine=True adds at most 25% to the exact call, over the subsets where
      it changes no inlier;
  (e) with --baseline FILE (a CSV of an earlier run): every row's median err
      at most 1.02x + 0.002 px the baseline's.

Output: Markdown on standard output, progress on standard error; --csv FILE
writes one line per set, threshold and row (with the count of seeds whose
model is in a compromise basin as (a) defines it).
"""
import argparse
import csv
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

try:
    import cv2
except ImportError:
    sys.exit("truth_bench.py: needs OpenCV's Python module (Debian: python3-opencv)")
import kestrel

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from make_pairs import fit_f, fit_h, sampson_f  # noqa: E402  (the sets' own least-squares fits)

H_SETS = ["graf1_3", "warp_building", "warp_aero", "warp_building_far", "warp_board"]
F_SETS = ["aloe", "stereo01", "stereo12"]
THRESHOLDS = [1.5, 3.0]
CONF = 0.99
MAX_SAMPLES = 100000
MASK = "sampson_1.5px"
THREADS = 1  # --threads

# kestrel's rows: (prefix, function) x (suffix, keywords).
VARIANTS = [("exact", dict(mode="exact", refine=False)), ("exact + refine", dict(mode="exact", refine=True)),
            ("fast, refine=False", dict(mode="fast", refine=False)), ("fast", dict(mode="fast"))]
KESTREL = {"H": [("H", kestrel.homography)],
           "F": [("F", kestrel.fundamental), ("Fiter", kestrel.fundamental_iter)]}
OPENCV = {"H": ["RANSAC", "RHO", "LMEDS", "USAC_DEFAULT", "USAC_FAST", "USAC_ACCURATE", "USAC_MAGSAC",
                "USAC_PROSAC"],
          "F": ["FM_RANSAC", "FM_LMEDS", "USAC_DEFAULT", "USAC_FAST", "USAC_ACCURATE", "USAC_MAGSAC",
                "USAC_PROSAC"]}
LS = "least squares"

# Target constants.
REFINE_SLACK = 1.02            # (a)
BASIN_SHARE = 0.10
PEER_FACTOR, PEER_PX = 1.05, 0.02  # (b)
AS_ACCURATE = 1.05             # (c)
TIME_EVERY, TIME_GEO = 1.0, 0.8
REFINE_TIME = 0.25             # (d)
BASE_FACTOR, BASE_PX = 1.02, 0.002  # (e)


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ the sets

class Set:
    def __init__(self, name):
        with open(os.path.join(DATA, name + ".json")) as f:
            side = json.load(f)
        u = np.loadtxt(os.path.join(DATA, side["pairs_file"]))
        u = u.T if u.shape[0] == 6 else u
        self.name, self.kind, self.n = name, side["kind"], len(u)
        self.x1, self.x2 = np.ascontiguousarray(u[:, 0:2]), np.ascontiguousarray(u[:, 3:5])
        self.truth = np.array(side["gt_model"], dtype=float)
        inl = np.array(side["gt_inliers"][MASK], dtype=bool)
        self.beyond = ~np.array(side["gt_inliers"]["sampson_3px"], dtype=bool)
        self.t1, self.t2 = self.x1[inl], self.x2[inl]
        self.ninl = int(inl.sum())
        if self.kind == "H":
            self.at_truth = project(self.truth, self.t2)
            self.ls = fit_h(self.truth, self.t1.T.copy(), self.t2.T.copy())
        else:
            self.c1, self.c2 = onto_f(self.truth, self.t1, self.t2)
            self.ls = fit_f(self.truth, self.t1.T.copy(), self.t2.T.copy())

    def dist(self, M):
        """Distance of a model in the sidecar's convention to the truth, px."""
        if M is None or not np.all(np.isfinite(M)):
            return math.inf
        if self.kind == "H":
            d = project(M, self.t2) - self.at_truth
            return float(np.sqrt(np.mean(np.sum(d * d, 1))))
        d1, d2 = epipolar(M, self.c1, self.c2)
        return float(np.sqrt(np.mean((d1 * d1 + d2 * d2) / 2)))

    def false_share(self, mask, order):
        """The share of a model's inliers (mask over the pairs in the given order) that the truth puts
        beyond 3 px."""
        if mask is None:
            return math.nan
        m = np.zeros(self.n, dtype=bool)
        m[order] = np.asarray(mask, dtype=bool).ravel()
        return float((m & self.beyond).sum()) / max(int(m.sum()), 1)

    def err(self, M):
        """The median residual of the true inliers, px."""
        if M is None or not np.all(np.isfinite(M)):
            return math.inf
        if self.kind == "H":
            return float(np.median(np.linalg.norm(self.t1 - project(M, self.t2), axis=1)))
        return float(np.median(sampson_f(M, self.t1.T, self.t2.T)))


def project(H, p):
    q = np.c_[p, np.ones(len(p))] @ H.T
    with np.errstate(divide="ignore", invalid="ignore"):
        return q[:, :2] / q[:, 2:]


def epipolar(F, p1, p2):
    """Distances of p1 to the lines F p2 and of p2 to the lines F^T p1 (x1^T F x2 = 0)."""
    X1, X2 = np.c_[p1, np.ones(len(p1))], np.c_[p2, np.ones(len(p2))]
    l1, l2 = X2 @ F.T, X1 @ F
    e = np.abs(np.sum(X1 * l1, 1))
    with np.errstate(divide="ignore", invalid="ignore"):
        return e / np.hypot(l1[:, 0], l1[:, 1]), e / np.hypot(l2[:, 0], l2[:, 1])


def onto_f(F, p1, p2):
    """The points moved onto x1^T F x2 = 0 by repeated Sampson steps."""
    p1, p2 = p1.copy(), p2.copy()
    for _ in range(20):
        X1, X2 = np.c_[p1, np.ones(len(p1))], np.c_[p2, np.ones(len(p2))]
        l1, l2 = X2 @ F.T, X1 @ F
        e = np.sum(X1 * l1, 1)
        s = e / (l1[:, 0] ** 2 + l1[:, 1] ** 2 + l2[:, 0] ** 2 + l2[:, 1] ** 2)
        p1 -= s[:, None] * l1[:, :2]
        p2 -= s[:, None] * l2[:, :2]
        d1, _ = epipolar(F, p1, p2)
        if np.max(d1) < 1e-9:
            break
    return p1, p2


# ------------------------------------------------------------------ the rows

def rows_of(kind):
    """[(row name, call(a1, a2, d, seed) -> (model in the sidecar's convention or None, inlier mask))]"""
    out = []
    for prefix, fn in KESTREL[kind]:
        for suffix, kw in VARIANTS:
            out.append(("%s %s" % (prefix, suffix), kestrel_call(kind, fn, kw)))
    for m in OPENCV[kind]:
        out.append(("cv " + m, opencv_call(kind, getattr(cv2, m))))
    return out


def kestrel_call(kind, fn, kw):
    def call(a1, a2, d, seed):
        r = fn(a1, a2, max_distance=d, conf=CONF, max_samples=MAX_SAMPLES, seed=seed, threads=THREADS, **kw)
        if not r.found:
            return None, r.inliers
        if kind == "H":  # Python's H maps x1 to x2: the sidecar's is its inverse
            M = np.asarray(r.model, dtype=float)
            return (np.linalg.inv(M) if abs(np.linalg.det(M)) > 0 else None), r.inliers
        return np.asarray(r.model, dtype=float).T, r.inliers  # x2^T F x1 = 0 -> x1^T F x2 = 0
    return call


def opencv_call(kind, method):
    def call(a1, a2, d, seed):
        cv2.setRNGSeed(seed)
        if kind == "H":
            M, mask = cv2.findHomography(a2, a1, method, d, maxIters=MAX_SAMPLES, confidence=CONF)
        else:
            M, mask = cv2.findFundamentalMat(a1, a2, method, d, CONF, MAX_SAMPLES)
            M = None if M is None or M.shape != (3, 3) else M.T
        if M is None or M.shape != (3, 3):
            return None, None
        return M, mask
    return call


# ------------------------------------------------------------------ measuring

def accuracy(s, rows, seeds):
    """{(d, row): [(dist, err, false share), ...]} over the seeds."""
    out = {}
    for d in THRESHOLDS:
        for seed in range(1, seeds + 1):
            order = np.random.RandomState(seed).permutation(s.n)
            a1, a2 = np.ascontiguousarray(s.x1[order]), np.ascontiguousarray(s.x2[order])
            for name, call in rows:
                M, mask = call(a1, a2, d, seed)
                out.setdefault((d, name), []).append((s.dist(M), s.err(M), s.false_share(mask, order)))
    return out


def speed(s, rows, subsets, reps):
    """{(d, row): mean ms over the subsets}, and per d the exact rows' refine test:
    {(d, prefix): (subsets with no inlier changed, mean ms exact, mean ms exact + refine) over those}."""
    times, same = {}, {}
    m = int(round(0.8 * s.n))
    for d in THRESHOLDS:
        for k in range(subsets):
            pick = np.random.RandomState(1000 + k).permutation(s.n)[:m]
            a1, a2 = np.ascontiguousarray(s.x1[pick]), np.ascontiguousarray(s.x2[pick])
            best, masks = {}, {}
            for name, call in rows:  # warm-up, and the masks
                masks[name] = call(a1, a2, d, k + 1)[1]
            for _ in range(reps):
                for name, call in rows:
                    t0 = time.perf_counter()
                    call(a1, a2, d, k + 1)
                    t = (time.perf_counter() - t0) * 1e3
                    best[name] = min(best.get(name, math.inf), t)
            for name, _ in rows:
                times.setdefault((d, name), []).append(best[name])
            for prefix, _ in KESTREL[s.kind]:
                a, b = masks[prefix + " exact"], masks[prefix + " exact + refine"]
                if np.array_equal(a, b):
                    same.setdefault((d, prefix), []).append((best[prefix + " exact"],
                                                             best[prefix + " exact + refine"]))
    mean = {key: float(np.mean(v)) for key, v in times.items()}
    refine = {key: (len(v), float(np.mean([a for a, _ in v])), float(np.mean([b for _, b in v])))
              for key, v in same.items()}
    return mean, refine


def stats(v):
    a = np.array(v, dtype=float)
    return float(np.median(a)), float(np.percentile(a, 90))


# ------------------------------------------------------------------ output

def fmt(x, digits=3):
    return "inf" if not math.isfinite(x) else "%.*f" % (digits, x)


def table(title, sets, names, cell):
    cols = [(s, d) for s in sets for d in THRESHOLDS]
    print("**%s**\n" % title)
    print("| row | " + " | ".join("%s %g" % (s, d) for s, d in cols) + " |")
    print("|---|" + "---:|" * len(cols))
    for name in names:
        print("| %s | " % name + " | ".join(cell(s, d, name) for s, d in cols) + " |")
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=10)
    ap.add_argument("--subsets", type=int, default=8)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--csv", default=None)
    ap.add_argument("--baseline", default=None)
    ap.add_argument("--only", choices=["H", "F"], default=None)
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    global THREADS
    THREADS = args.threads
    cv2.setNumThreads(THREADS)
    if THREADS > 1:
        for k in OPENCV:
            OPENCV[k].append("USAC_PARALLEL")
    start = time.time()

    kinds = [k for k in ("H", "F") if args.only in (None, k)]
    sets = {k: (H_SETS if k == "H" else F_SETS) for k in kinds}
    acc, spd, ref, ls, info = {}, {}, {}, {}, {}
    for kind in kinds:
        rows = rows_of(kind)
        for name in sets[kind]:
            t0 = time.time()
            s = Set(name)
            info[name] = s
            ls[name] = s.dist(s.ls)
            for (d, row), v in accuracy(s, rows, args.seeds).items():
                acc[name, d, row] = v
            m, r = speed(s, rows, args.subsets, args.reps)
            for (d, row), v in m.items():
                spd[name, d, row] = v
            for (d, prefix), v in r.items():
                ref[name, d, prefix] = v
            log("%-18s %s N=%5d  %.1f s" % (name, kind, s.n, time.time() - t0))
    runtime = time.time() - start

    row_names = {k: [n for n, _ in rows_of(k)] for k in kinds}
    D = {key: stats([a for a, _, _ in v]) for key, v in acc.items()}
    E = {key: stats([b for _, b, _ in v]) for key, v in acc.items()}

    def closest_cv(name, d, kind):
        return min(("cv " + m for m in OPENCV[kind]), key=lambda r: (D[name, d, r][0], D[name, d, r][1]))

    def as_accurate(name, d, kind, row):
        lim = AS_ACCURATE * D[name, d, row][0]
        ok = [r for r in ("cv " + m for m in OPENCV[kind]) if D[name, d, r][0] <= lim]
        return min(ok, key=lambda r: spd[name, d, r]) if ok else None

    print("# Distance to the true model: kestrel beside OpenCV\n")
    try:
        rev = subprocess.run(["git", "-C", HERE, "describe", "--always", "--dirty"], capture_output=True,
                             text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        rev = "unknown"
    print("%s, CONF 0.99, %d seeds, true inliers = `%s`; speed over %d random 80%% subsets, "
          "best of %d calls each. kestrel %s (commit %s), OpenCV %s, NumPy %s. Run time %.0f s.\n"
          % ("One thread" if THREADS == 1 else "%d threads" % THREADS, args.seeds, MASK, args.subsets, args.reps,
             kestrel.__version__, rev, cv2.__version__, np.__version__, runtime))
    print("Sets: " + "; ".join("%s (%s, N %d, %d true inliers)" % (n, s.kind, s.n, s.ninl)
                               for n, s in info.items()) + ".\n")
    print("**Summary: distance to the true model, px, median (p90) over the seeds; the fast mode's time**\n")
    print("| set | t | kestrel | least squares | exact | exact + refine | fast, refine=False | fast "
          "| OpenCV's closest | fast ms | fast / fastest OpenCV as accurate |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---|---:|---|")
    for kind in kinds:
        for s in sets[kind]:
            for d in THRESHOLDS:
                for p, _ in KESTREL[kind]:
                    c = closest_cv(s, d, kind)
                    peer = as_accurate(s, d, kind, p + " fast")
                    cells = ["%s (%s)" % (fmt(D[s, d, p + " " + v][0]), fmt(D[s, d, p + " " + v][1]))
                             for v, _ in VARIANTS]
                    print("| %s | %g | %s | %s | %s | %s %s (%s) | %s | %s |" % (
                        s, d, p, fmt(ls[s]), " | ".join(cells), c[3:], fmt(D[s, d, c][0]), fmt(D[s, d, c][1]),
                        fmt(spd[s, d, p + " fast"]),
                        "none as accurate" if peer is None else "%.2f (%s)" % (
                            spd[s, d, p + " fast"] / spd[s, d, peer], peer[3:])))
    print()
    for kind in kinds:
        names = row_names[kind]
        table("%s: distance to the true model, px, median / p90 over the seeds" % kind, sets[kind],
              names + [LS], lambda s, d, r: fmt(ls[s]) if r == LS else
              "%s / %s" % (fmt(D[s, d, r][0]), fmt(D[s, d, r][1])))
        table("%s: median error of the true inliers (%s), px, median over the seeds"
              % (kind, "transfer error" if kind == "H" else "Sampson distance"), sets[kind], names,
              lambda s, d, r: fmt(E[s, d, r][0]))
        table("%s: time, ms (%s, mean over the 80%% subsets of the best of %d calls)"
              % (kind, "one thread" if THREADS == 1 else "%d threads" % THREADS, args.reps),
              sets[kind], names, lambda s, d, r: fmt(spd[s, d, r], 3 if spd[s, d, r] < 10 else 1))
        print("**%s: kestrel's time over the fastest OpenCV method as accurate (median dist within %.2fx)**\n"
              % (kind, AS_ACCURATE))
        fast_rows = [p + " fast" for p, _ in KESTREL[kind]] + [p + " exact + refine" for p, _ in KESTREL[kind]]
        print("| set | t | " + " | ".join(fast_rows) + " | fast / fastest OpenCV of any accuracy "
              "| refine=True adds (exact; subsets with no inlier changed) |")
        print("|---|---:|" + "---|" * len(fast_rows) + "---|---|")
        for s in sets[kind]:
            for d in THRESHOLDS:
                cells = []
                for row in fast_rows:
                    peer = as_accurate(s, d, kind, row)
                    cells.append("none" if peer is None else "%.2f (%s %s ms)" % (
                        spd[s, d, row] / spd[s, d, peer], peer[3:], fmt(spd[s, d, peer])))
                adds = []
                for p, _ in KESTREL[kind]:
                    if (s, d, p) in ref:
                        n, a, b = ref[s, d, p]
                        adds.append("%s %+.0f%% (%d/%d)" % (p, 100 * (b / a - 1), n, args.subsets))
                    else:
                        adds.append("%s - (0/%d)" % (p, args.subsets))
                quick = min(("cv " + m for m in OPENCV[kind]), key=lambda r: spd[s, d, r])
                anyone = ", ".join("%s %.2f" % (p, spd[s, d, p + " fast"] / spd[s, d, quick]) for p, _ in KESTREL[kind])
                print("| %s | %g | %s | %s (%s %s ms) | %s |" % (s, d, " | ".join(cells), anyone, quick[3:],
                                                                fmt(spd[s, d, quick]), ", ".join(adds)))
        print()

    # ---------------------------------------------------------------- tally
    print("## Targets\n")
    print("```")
    lines = []

    def verdict(label, fails, total, extra=""):
        word = "n/a " if total == 0 else "PASS" if not fails else "FAIL"
        lines.append("%s %s: %d of %d%s" % (word, label, total - len(fails), total, extra))
        for f in fails[:12]:
            lines.append("       " + f)
        if len(fails) > 12:
            lines.append("       ... %d more" % (len(fails) - 12))

    for kind in kinds:
        for p, _ in KESTREL[kind]:
            for unref, refd in [(p + " exact", p + " exact + refine"), (p + " fast, refine=False", p + " fast")]:
                fails, total, skipped = [], 0, 0
                for s in sets[kind]:
                    for d in THRESHOLDS:
                        u = [a for a, _, _ in acc[s, d, unref]]
                        r = [a for a, _, _ in acc[s, d, refd]]
                        keep = [i for i, (_, _, f) in enumerate(acc[s, d, unref]) if not f > BASIN_SHARE]
                        skipped += len(u) - len(keep)
                        if not keep:
                            continue
                        total += 1
                        um, up = stats([u[i] for i in keep])
                        rm, rp = stats([r[i] for i in keep])
                        if rm > REFINE_SLACK * um or rp > REFINE_SLACK * up:
                            fails.append("%s %g: %s / %s against %s / %s (%d seeds)"
                                         % (s, d, fmt(rm, 4), fmt(rp, 4), fmt(um, 4), fmt(up, 4), len(keep)))
                verdict("(a) %s within %.0f%% of %s (median, p90)" % (refd, 100 * (REFINE_SLACK - 1), unref),
                        fails, total, "; %d seeds left out as in a compromise basin" % skipped)
    for kind in kinds:
        for p, _ in KESTREL[kind]:
            for row in (p + " exact + refine", p + " fast"):
                fails, total = [], 0
                for s in sets[kind]:
                    for d in THRESHOLDS:
                        total += 1
                        c = closest_cv(s, d, kind)
                        (km, kp), (cm, cp) = D[s, d, row], D[s, d, c]
                        if km > PEER_FACTOR * cm + PEER_PX or kp > PEER_FACTOR * cp + PEER_PX:
                            fails.append("%s %g: %s / %s against %s %s / %s" % (s, d, fmt(km, 4), fmt(kp, 4),
                                                                               c[3:], fmt(cm, 4), fmt(cp, 4)))
                verdict("(b) %s dist <= %.2fx + %.2f px OpenCV's closest (median, p90)"
                        % (row, PEER_FACTOR, PEER_PX), fails, total)
    for kind in kinds:
        for p, _ in KESTREL[kind]:
            row = p + " fast"
            fails, ratios, none = [], [], 0
            for s in sets[kind]:
                for d in THRESHOLDS:
                    peer = as_accurate(s, d, kind, row)
                    if peer is None:
                        none += 1
                        continue
                    q = spd[s, d, row] / spd[s, d, peer]
                    ratios.append(q)
                    if q > TIME_EVERY:
                        fails.append("%s %g: %.2f (%s)" % (s, d, q, peer[3:]))
            verdict("(c) %s time <= %.1fx the fastest OpenCV as accurate" % (row, TIME_EVERY), fails, len(ratios),
                    "; %d cells with no OpenCV method as accurate" % none)
            if ratios:
                g = float(np.exp(np.mean(np.log(ratios))))
                lines.append("%s (c) %s geometric mean %.2f (<= %.1f) over %d cells"
                             % ("PASS" if g <= TIME_GEO else "FAIL", row, g, TIME_GEO, len(ratios)))
    for kind in kinds:
        for p, _ in KESTREL[kind]:
            fails, total, never = [], 0, 0
            for s in sets[kind]:
                for d in THRESHOLDS:
                    if (s, d, p) not in ref:
                        never += 1
                        continue
                    total += 1
                    n, a, b = ref[s, d, p]
                    if b > (1 + REFINE_TIME) * a:
                        fails.append("%s %g: %s -> %s ms (%+.0f%%, %d subsets)" % (s, d, fmt(a), fmt(b),
                                                                                  100 * (b / a - 1), n))
            verdict("(d) %s refine=True adds <= %.0f%% where no inlier changes" % (p, 100 * REFINE_TIME),
                    fails, total, "; %d cells where it changed inliers on every subset" % never)
    if args.baseline:
        base = {}
        with open(args.baseline) as f:
            for r in csv.DictReader(f):
                base[r["set"], float(r["t"]), r["row"]] = float(r["err_median"])
        fails, total = [], 0
        for (s, d, row), (em, _) in sorted(E.items()):
            if (s, d, row) in base and row.split()[0] in ("H", "F", "Fiter"):
                total += 1
                b = base[s, d, row]
                if em > BASE_FACTOR * b + BASE_PX:
                    fails.append("%s %g %s: %s against %s" % (s, d, row, fmt(em), fmt(b)))
        verdict("(e) kestrel's median err <= %.2fx + %.3f px the baseline's" % (BASE_FACTOR, BASE_PX), fails, total)
    print("\n".join(lines))
    print("```")

    if args.csv:
        with open(args.csv, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["set", "kind", "N", "true_inliers", "t", "row", "dist_median", "dist_p90", "err_median",
                        "err_p90", "ms", "least_squares_dist", "seeds_in_a_compromise_basin"])
            for kind in kinds:
                for s in sets[kind]:
                    for d in THRESHOLDS:
                        for row in row_names[kind]:
                            w.writerow([s, kind, info[s].n, info[s].ninl, d, row] +
                                       ["%.6g" % x for x in (*D[s, d, row], *E[s, d, row], spd[s, d, row], ls[s])] +
                                       [sum(1 for _, _, f in acc[s, d, row] if f > BASIN_SHARE)])
    log("truth_bench.py: %.0f s" % (time.time() - start))


if __name__ == "__main__":
    main()
