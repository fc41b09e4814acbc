#!/usr/bin/env python3
"""Essential-matrix estimators judged by the relative pose they recover, on synthetic calibrated scenes and on the calibrated sets.

usage: python3 bench/essential_bench.py [--seeds S] [--pairs N] [--max-iters M]
                                        [--only synthetic|real] [--csv FILE]

One run, every estimator on the same inputs, one thread (cv2.setNumThreads(1)),
confidence 0.99, at most M samples (default 10000). Each estimator is a call
that takes the pixel pairs, K1, K2 and a threshold in pixels and returns the
pose (R, t) and the inlier mask; they are listed in ESTIMATORS below.

OpenCV rows: cv2.findEssentialMat with RANSAC, LMEDS, USAC_DEFAULT,
USAC_ACCURATE, USAC_MAGSAC and USAC_FAST (USAC_PROSAC wants the pairs sorted by
quality, USAC_PARALLEL several threads: neither is a row), then
cv2.recoverPose on its inliers (the cheirality test picks one of E's four
poses; its mask, the inliers in front of both cameras, is the row's mask).
OpenCV's overload with one camera matrix is the one that takes maxIters, so
the second image's points are first moved onto the first camera's pixel grid
(u2' = K1 K2^-1 u2; the identity where K1 = K2); the threshold is then in the
first camera's pixels, as the sets' masks are.

kestrel's row: kestrel.essential (five-point samples in the fast mode's
loop, the pose by the cheirality test, the refinement of the pose), one
thread, given threshold=d**2 so that its inliers are the pairs within d px
by the Sampson distance of E in the first camera's pixels, the criterion of
OpenCV's RANSAC and of the true masks below; its mask is the inliers in
front of both cameras (stats["in_front"]), as recoverPose's.

Inputs:
  synthetic  K = [800 0 320; 0 800 240; 0 0 1] for both cameras, 640 x 480
             images; N pairs (default 300), a share p of them true matches
             (p = 10, 30, 50, 70, 90%) with Gaussian noise of sigma px on
             both points (sigma = 0.5, 1), the rest pairs of uniform random
             points of the two images. Scene "general": points at depths 4-8
             (the baseline is 1) filling the first view; "planar": points on
             a plane at depth 5-7 tilted by 10-40 degrees. Second camera:
             rotation of 3-15 degrees about a random axis, unit translation
             in a random direction with |t_z| <= 0.5; only points seen in
             front of both cameras and inside both images are kept.
             Threshold 3 sigma (1.5 px, 3 px). A seed draws a new scene.
  real       data/'s calibrated sets (the sidecars' "essential" block):
             stereo01, stereo12 (the chessboard rig's calibration) and
             leuven_AB (K shipped with the images, a reference pose), at the
             thresholds 1.5 and 3 px; a seed is a random order of the pairs
             (the same for every estimator). True inliers: the block's
             sampson_1.5px / sampson_3px mask at that threshold.

Measured per input and estimator, S seeds (default 10), cv2.setRNGSeed(seed):
  R deg   the angle of R_est R_true^T
  t deg   the angle between t_est and t_true (the sign counts: the
          cheirality test decides it)
  recall  the share of the true inliers in the mask; found: the mask's size
  ms      the time of the call (findEssentialMat + recoverPose), one thread
  fail    calls that gave no pose (counted as 180 deg)
Reported: the median and 90th percentile over the seeds (found, recall and
ms: the median). "least squares": the pose that minimises the Sampson error
of E over the true inliers (scipy, five parameters, started at the truth):
what these pairs support, no estimation of the inliers (on the real sets the
sidecar's ls_fit_from_true_inliers, at 1.5 px). Last, a summary per input:
kestrel's figures beside OpenCV's best of each, and its time beside the
fastest OpenCV method as accurate (as_accurate).
"""
import argparse
import csv
import json
import os
import sys
import time

import numpy as np

try:
    import cv2
except ImportError:
    sys.exit("essential_bench.py: needs OpenCV for Python (Debian: python3-opencv)")

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from make_pairs import ESSENTIAL, angle_deg, dir_angle_deg, fit_e  # noqa: E402  (the sets' own fits)

CONF = 0.99
KSYN = np.array([[800.0, 0, 320], [0, 800, 240], [0, 0, 1]])
SIZE = (640, 480)
RATIOS = (0.1, 0.3, 0.5, 0.7, 0.9)
SIGMAS = (0.5, 1.0)
SCENES = ("general", "planar")
FAILED = 180.0


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# ----------------------------------------------------------------- estimators
#
# An estimator is call(u1, u2, K1, K2, threshold_px, seed) -> (R, t, mask) or
# None: u1, u2 N x 2 pixel points, K1, K2 3 x 3, R a rotation and t a unit
# vector with x2 ~ R x1 + t (x = K^-1 u), mask N booleans (the inliers of the
# pose, in front of both cameras). ESTIMATORS lists (name, call) in the order
# of the tables.

def opencv_row(method, max_iters):
    def call(u1, u2, K1, K2, d, seed):
        cv2.setRNGSeed(seed)
        q = np.c_[u2, np.ones(len(u2))] @ (K1 @ np.linalg.inv(K2)).T
        u2k = q[:, :2] / q[:, 2:]
        E, mask = cv2.findEssentialMat(u1, u2k, K1, method, CONF, d, max_iters)
        if E is None or E.shape[0] < 3 or mask is None:
            return None
        n, R, t, front = cv2.recoverPose(E[:3], u1, u2k, K1, mask=mask.copy())
        if not np.all(np.isfinite(t)) or np.linalg.norm(t) == 0:
            return None
        return R, t.ravel() / np.linalg.norm(t), front.ravel() > 0
    return call


def kestrel_rows(max_iters):
    """kestrel's essential-matrix row: kestrel.essential and its pose; none
    when the module is not importable (PYTHONPATH=build/python)."""
    try:
        import kestrel
    except ImportError:
        log("essential_bench.py: kestrel is not importable (PYTHONPATH=build/python); OpenCV's rows only")
        return []
    if not hasattr(kestrel, "essential"):
        log("essential_bench.py: the kestrel imported (%s) has no essential(); OpenCV's rows only" % kestrel.__file__)
        return []

    def call(u1, u2, K1, K2, d, seed):
        r = kestrel.essential(u1, u2, K1, K2, threshold=d * d, conf=CONF, max_samples=max_iters, seed=seed,
                              threads=1)
        if not r.found or not np.linalg.norm(r.t) > 0:
            return None
        return r.R, r.t / np.linalg.norm(r.t), np.asarray(r.stats["in_front"], dtype=bool)
    return [("kestrel", call)]


def estimators(max_iters):
    rows = kestrel_rows(max_iters)   # kestrel's rows come first, once there are any
    for name in ("RANSAC", "LMEDS", "USAC_DEFAULT", "USAC_ACCURATE", "USAC_MAGSAC", "USAC_FAST"):
        rows.append(("cv " + name, opencv_row(getattr(cv2, name), max_iters)))
    return rows


# --------------------------------------------------------------------- inputs

def random_rotation(rng, lo_deg, hi_deg):
    ax = rng.normal(size=3)
    ax /= np.linalg.norm(ax)
    return cv2.Rodrigues(ax * np.radians(rng.uniform(lo_deg, hi_deg)))[0]


def project(K, X):
    p = X @ K.T
    return p[:, :2] / p[:, 2:]


def inside(u):
    return (u[:, 0] >= 0) & (u[:, 0] < SIZE[0]) & (u[:, 1] >= 0) & (u[:, 1] < SIZE[1])


def synthetic(rng, scene, ratio, sigma, n):
    """(u1, u2, K1, K2, R, t, true mask) of a random calibrated scene; see the module's text."""
    K = KSYN
    ni = int(round(ratio * n))
    while True:
        R = random_rotation(rng, 3, 15)
        a = rng.uniform(0, 2 * np.pi)
        t = np.array([np.cos(a), np.sin(a), rng.uniform(-0.5, 0.5)])
        t /= np.linalg.norm(t)
        m = 20 * n
        # Rays through random pixels of the first image, to a depth or a plane.
        r = np.c_[rng.uniform(0, SIZE[0], m), rng.uniform(0, SIZE[1], m), np.ones(m)] @ np.linalg.inv(K).T
        if scene == "general":
            X = r * rng.uniform(4, 8, (m, 1))
        else:
            nrm = random_rotation(rng, 10, 40) @ np.array([0, 0, 1.0])
            dist = rng.uniform(5, 7)         # the plane n . X = dist
            X = r * (dist / (r @ nrm))[:, None]
        Y = X @ R.T + t
        ok = (X[:, 2] > 0) & (Y[:, 2] > 0)
        ok[ok] &= inside(project(K, Y[ok]))
        if ok.sum() >= ni:
            break
    idx = np.flatnonzero(ok)[:ni]
    a = project(K, X[idx]) + rng.normal(0, sigma, (ni, 2))
    b = project(K, Y[idx]) + rng.normal(0, sigma, (ni, 2))
    no = n - ni
    a = np.r_[a, np.c_[rng.uniform(0, SIZE[0], no), rng.uniform(0, SIZE[1], no)]]
    b = np.r_[b, np.c_[rng.uniform(0, SIZE[0], no), rng.uniform(0, SIZE[1], no)]]
    true = np.r_[np.ones(ni, bool), np.zeros(no, bool)]
    p = rng.permutation(n)
    return a[p], b[p], K, K, R, t, true[p]


class RealSet:
    def __init__(self, name):
        with open(os.path.join(DATA, name + ".json")) as f:
            js = json.load(f)
        u = np.loadtxt(os.path.join(DATA, js["pairs_file"]))
        self.name = name
        self.u1, self.u2 = u[0:2].T.copy(), u[3:5].T.copy()
        e = js["essential"]
        self.K1, self.K2, self.R = (np.array(e[k], dtype=float) for k in ("K1", "K2", "gt_R"))
        self.t = np.array(e["gt_t"], dtype=float)
        self.masks = {1.5: np.array(e["gt_inliers"]["sampson_1.5px"], bool),
                      3.0: np.array(e["gt_inliers"]["sampson_3px"], bool)}
        self.kind = e["gt_kind"].split(" (")[0]
        self.ls = e["ls_fit_from_true_inliers"]


# ------------------------------------------------------------------ measuring

def run_one(call, u1, u2, K1, K2, d, seed, R, t, true):
    t0 = time.perf_counter()
    out = call(u1, u2, K1, K2, d, seed)
    ms = (time.perf_counter() - t0) * 1e3
    if out is None:
        return dict(R=FAILED, t=FAILED, found=0, recall=0.0, ms=ms, fail=1)
    Re, te, mask = out
    return dict(R=angle_deg(Re @ R.T), t=dir_angle_deg(te, t), found=int(mask.sum()),
                recall=float((mask & true).sum()) / max(1, int(true.sum())), ms=ms, fail=0)


def summary(runs):
    a = {k: np.array([r[k] for r in runs], dtype=float) for k in runs[0]}
    return dict(R_med=np.median(a["R"]), R_p90=np.percentile(a["R"], 90), t_med=np.median(a["t"]),
                t_p90=np.percentile(a["t"], 90), found=np.median(a["found"]), recall=np.median(a["recall"]),
                ms=np.median(a["ms"]), fail=int(a["fail"].sum()))


def ls_floor(u1, u2, K1, K2, R, t, true):
    Rl, tl = fit_e(R, t, K1, K2, u1[true].T, u2[true].T)
    return dict(R=angle_deg(Rl @ R.T), t=dir_angle_deg(tl, t), found=int(true.sum()), recall=1.0, ms=np.nan,
                fail=0)


def fmt(x, digits=2):
    if x != x:
        return "-"
    return "%.*f" % (digits, x)


HEAD = ("| %s | estimator | R° med | R° p90 | t° med | t° p90 | recall | found | ms | fail |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")


def line(cell, name, s):
    return "| %s | %s | %s | %s | %s | %s | %s | %d | %s | %d |" % (
        cell, name, fmt(s["R_med"]), fmt(s["R_p90"]), fmt(s["t_med"]), fmt(s["t_p90"]), fmt(s["recall"]),
        s["found"], fmt(s["ms"], 1), s["fail"])


def as_accurate(r, k):
    """Whether OpenCV's row r is as accurate as kestrel's row k: each of the
    four figures (R and t, median and 90th percentile) at most 1.25 times
    kestrel's plus 0.05 degrees."""
    return all(r[q] <= 1.25 * k[q] + 0.05 for q in ("R_med", "R_p90", "t_med", "t_p90"))


def summary_table(out):
    """Per input: kestrel's figures, OpenCV's best of each figure (the best
    method may differ per column), kestrel's time, the fastest OpenCV method
    as accurate as kestrel (as_accurate) and the ratio of the times, and
    the fastest OpenCV method of all."""
    cells = {}
    for r in out:
        cells.setdefault((r["input"], r["scene"], r["sigma"], r["ratio"], r["threshold"]), {})[r["estimator"]] = r
    print("| input | kestrel R° med / p90 | kestrel t° med / p90 | OpenCV's best R° med / p90 | OpenCV's best t° "
          "med / p90 | kestrel ms | fastest OpenCV as accurate, ms | kestrel / it | fastest OpenCV, ms |")
    print("|---|---|---|---|---|---:|---|---:|---|")
    for key, d in cells.items():
        k = d.get("kestrel")
        cvs = {n[3:]: r for n, r in d.items() if n.startswith("cv ")}
        if k is None or not cvs:
            continue
        best = {q: min(r[q] for r in cvs.values()) for q in ("R_med", "R_p90", "t_med", "t_p90")}
        acc = [(n, r) for n, r in cvs.items() if as_accurate(r, k)]
        fast = min(acc, key=lambda x: x[1]["ms"]) if acc else None
        quick = min(cvs.items(), key=lambda x: x[1]["ms"])
        name = ("%s, %g px, %d%%" % (key[1], key[2], round(100 * key[3])) if key[0] == "synthetic"
                else "%s, %g px" % (key[0], key[4]))
        print("| %s | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.1f | %s | %s | %s %.1f |" % (
            name, k["R_med"], k["R_p90"], k["t_med"], k["t_p90"], best["R_med"], best["R_p90"], best["t_med"],
            best["t_p90"], k["ms"], "%s %.1f" % (fast[0], fast[1]["ms"]) if fast else "none",
            "%.2f" % (k["ms"] / fast[1]["ms"]) if fast else "-", quick[0], quick[1]["ms"]))
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seeds", type=int, default=10)
    ap.add_argument("--pairs", type=int, default=300)
    ap.add_argument("--max-iters", type=int, default=10000)
    ap.add_argument("--only", choices=("synthetic", "real"), default=None)
    ap.add_argument("--csv", default=None)
    args = ap.parse_args()
    cv2.setNumThreads(1)
    rows = estimators(args.max_iters)
    start = time.time()
    out = []

    print("# Essential matrix: the pose of kestrel's estimator and OpenCV's\n")
    print("`python3 bench/essential_bench.py --seeds %d --pairs %d --max-iters %d`; OpenCV %s, one thread, "
          "confidence %g. R°, t°: the angles of the rotation and of the translation direction to the truth; "
          "median and 90th percentile over %d seeds. recall: the share of the true inliers in the mask; found: "
          "its size; ms: the call (findEssentialMat + recoverPose); fail: calls with no pose (180°). "
          "kestrel rows: %s.\n"
          % (args.seeds, args.pairs, args.max_iters, cv2.__version__, CONF, args.seeds,
             ", ".join(n for n, _ in rows if not n.startswith("cv ")) or "none (kestrel not importable)"))

    if args.only != "real":
        print("## Synthetic calibrated scenes\n")
        print("%d pairs, K = [800 0 320; 0 800 240; 0 0 1], threshold 3 sigma; a seed is a new scene.\n"
              % args.pairs)
        print(HEAD % "scene, σ px, inliers")
        for ci, (scene, sigma, ratio) in enumerate((s, g, p) for s in SCENES for g in SIGMAS for p in RATIOS):
            runs = {n: [] for n, _ in rows}
            runs["least squares"] = []
            for seed in range(args.seeds):
                rng = np.random.default_rng(1000 * ci + seed)
                u1, u2, K1, K2, R, t, true = synthetic(rng, scene, ratio, sigma, args.pairs)
                for name, call in rows:
                    runs[name].append(run_one(call, u1, u2, K1, K2, 3 * sigma, seed + 1, R, t, true))
                runs["least squares"].append(ls_floor(u1, u2, K1, K2, R, t, true))
            cell = "%s, %g, %d%%" % (scene, sigma, round(100 * ratio))
            for name in runs:
                s = summary(runs[name])
                print(line(cell, name, s))
                out.append(dict(input="synthetic", scene=scene, sigma=sigma, ratio=ratio, threshold=3 * sigma,
                                estimator=name, **s))
            log("%-28s %5.1f s" % (cell, time.time() - start))
        print()

    if args.only != "synthetic":
        print("## Calibrated sets (data/)\n")
        print("A seed is a random order of the pairs. least squares: the sidecar's ls_fit_from_true_inliers "
              "(1.5 px inliers; the same line at 3 px).\n")
        print(HEAD % "set, threshold px")
        for name in ESSENTIAL:
            s_ = RealSet(name)
            for d in (1.5, 3.0):
                true = s_.masks[d]
                runs = {n: [] for n, _ in rows}
                for seed in range(args.seeds):
                    p = np.random.default_rng(seed).permutation(len(s_.u1))
                    for n, call in rows:
                        runs[n].append(run_one(call, s_.u1[p], s_.u2[p], s_.K1, s_.K2, d, seed + 1, s_.R, s_.t,
                                               true[p]))
                cell = "%s (%s), %g" % (name, s_.kind, d)
                for n in runs:
                    s = summary(runs[n])
                    print(line(cell, n, s))
                    out.append(dict(input=name, scene=s_.kind, sigma="", ratio=round(true.mean(), 4), threshold=d,
                                    estimator=n, **s))
                ls = dict(R_med=s_.ls["rotation_deg"], R_p90=np.nan, t_med=s_.ls["translation_deg"], t_p90=np.nan,
                          found=int(s_.masks[1.5].sum()), recall=1.0, ms=np.nan, fail=0)
                print(line(cell, "least squares", ls))
                log("%-28s %5.1f s" % (cell, time.time() - start))
        print()
    if any(r["estimator"] == "kestrel" for r in out):
        print("## Summary\n")
        print("Per input: kestrel against OpenCV's best figure of each column (the methods may differ per "
              "column); \"as accurate\": all four figures at most 1.25 x kestrel's + 0.05°; none: no OpenCV "
              "method is.\n")
        summary_table(out)
    print("Run time %.0f s." % (time.time() - start))

    if args.csv:
        with open(args.csv, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(out[0]))
            w.writeheader()
            for r in out:
                w.writerow({k: (round(v, 4) if isinstance(v, float) else v) for k, v in r.items()})


if __name__ == "__main__":
    main()
