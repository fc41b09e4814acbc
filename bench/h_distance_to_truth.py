#!/usr/bin/env python3
"""How far each estimated homography of graf1_3 is from the exact one.

usage: PYTHONPATH=build/python python3 bench/h_distance_to_truth.py [--seeds K]

graf1_3 is the one bundled homography pair with an exact ground truth (the
Oxford data set's H1to3p). The threshold sweep of kestrel_bench scores a
model by the median transfer error |x1 - H x2| of the true inliers: a
residual to the measured points, one-sided, the very error OpenCV's final
least-squares fit minimises over its inliers. This script scores each
model in that way and also by its distance to the truth: the median over
the true inliers of |H x2 - H_true x2|, where the model and the truth send
the same points (the noise of x1 does not enter). The true inliers are the
sidecar's sampson_1.5px mask, as in kestrel_bench.

For each pixel threshold d and seed (K seeds, default 11): a random order
of the pairs (numpy's RandomState(seed)), then kestrel (homography(),
max_distance=d, CONF 0.99, one thread: the exact estimator, with the
refinement, and the fast mode) and OpenCV's findHomography (threshold d,
confidence 0.99, cv2.setRNGSeed(seed)) on the same order. Markdown on
standard output: per threshold and method, the median and 90th
percentile over the seeds of both errors, px.
"""
import argparse
import json
import os
import sys

import numpy as np

try:
    import cv2
except ImportError:
    sys.exit("h_distance_to_truth.py: needs OpenCV's Python module (Debian: python3-opencv)")
import kestrel

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
OPENCV = ["RANSAC", "RHO", "LMEDS", "USAC_DEFAULT", "USAC_FAST", "USAC_PROSAC", "USAC_ACCURATE", "USAC_MAGSAC"]


def project(H, p):
    q = np.c_[p, np.ones(len(p))] @ H.T
    return q[:, :2] / q[:, 2:]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=11)
    args = ap.parse_args()
    with open(os.path.join(DATA, "graf1_3.json")) as f:
        side = json.load(f)
    u = np.loadtxt(os.path.join(DATA, side["pairs_file"]))
    if u.shape[0] == 6:
        u = u.T
    truth = np.array(side["gt_model"], dtype=float)  # x1 ~ H x2
    true_inl = np.array(side["gt_inliers"]["sampson_1.5px"], dtype=bool)
    x1, x2 = u[:, 0:2], u[:, 3:5]

    def score(H21):  # H21: x1 ~ H21 x2
        if H21 is None or not np.all(np.isfinite(H21)):
            return np.inf, np.inf
        at = project(H21, x2[true_inl])
        return (np.median(np.linalg.norm(x1[true_inl] - at, axis=1)),
                np.median(np.linalg.norm(at - project(truth, x2[true_inl]), axis=1)))

    print("| px | method | transfer error: median | p90 | distance to the truth: median | p90 |")
    print("|---|---|---:|---:|---:|---:|")
    for d in [1, 1.5, 2, 3, 5]:
        rows = {}
        for seed in range(1, args.seeds + 1):
            order = np.random.RandomState(seed).permutation(len(u))
            a1, a2 = x1[order].copy(), x2[order].copy()
            for name, kw in [("kestrelH", {}), ("kestrelH + refine", {"refine": True}),
                             ("kestrelH fast", {"mode": "fast"})]:
                r = kestrel.homography(a1, a2, max_distance=d, seed=seed, conf=0.99, threads=1, **kw)
                H12 = np.asarray(r.model, dtype=float)  # x2 ~ H12 x1
                ok = r.model is not None and np.all(np.isfinite(H12)) and abs(np.linalg.det(H12)) > 0
                rows.setdefault(name, []).append(score(np.linalg.inv(H12) if ok else None))
            for m in OPENCV:
                cv2.setRNGSeed(seed)
                H, _ = cv2.findHomography(a2, a1, getattr(cv2, m), d, confidence=0.99)
                rows.setdefault("cv " + m, []).append(score(H))
        for name, v in rows.items():
            v = np.array(v)
            print("| %g | %s | %.3f | %.3f | %.3f | %.3f |" % (
                d, name, np.median(v[:, 0]), np.percentile(v[:, 0], 90),
                np.median(v[:, 1]), np.percentile(v[:, 1], 90)))


if __name__ == "__main__":
    main()
