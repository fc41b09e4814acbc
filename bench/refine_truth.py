#!/usr/bin/env python3
"""The refinement judged by the distance to the true model, beside OpenCV.

usage: PYTHONPATH=build/python python3 bench/refine_truth.py [--seeds K] [--frac F] [--sets a,b]

Sets with an exact or calibrated truth: graf1_3 (H1to3p, x1 ~ H x2), four
synthetic warps of real photographs made here (OpenCV's sample images
building, home, fruits, baboon, found as kestrel.plot.find_image finds them:
a rotation, a scale and a perspective part, contrast 0.8 and +25, Gaussian
noise sigma 4 grey levels, JPEG at quality 70-85, SIFT with OpenCV's
defaults, ratio 0.8, exact duplicates removed; the truth is the warp), and
for F aloe (rectified: exact), stereo01 and stereo12 (calibrated).

Distance to the truth, pixels:
  H: RMS over the true inliers (within 1.5 px of the truth, one-sided) of
     |H x2 - H_true x2|: where the model and the truth send the same point.
  F: RMS over the true inliers (the sidecar's sampson_1.5px mask) of the
     Sampson distance, under the estimated F, of their points corrected to
     satisfy F_true exactly (three first-order Sampson corrections).
For each seed a random subset of F (default 0.8) of the pairs in a random
order (numpy's RandomState(seed)); kestrel at max_distance d (CONF 0.99, one
thread) exact, exact + refine, fast without and with its refinement (F:
also fundamental_iter), OpenCV's methods at threshold d (confidence 0.99,
cv2.setRNGSeed(seed)), and least squares over the true inliers (OpenCV's
method 0 for H, the 8-point fit for F). Markdown on standard output: per set
and d in {1.5, 3}, median / 90th percentile over the seeds.
"""
import argparse
import json
import os
import sys

import numpy as np

try:
    import cv2
except ImportError:
    sys.exit("refine_truth.py: needs OpenCV's Python module with SIFT (Debian: python3-opencv)")
import kestrel
from kestrel.plot import find_image

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
# name, image, perspective, JPEG quality
WARPS = [("warp_building", "building.jpg", 0.0004, 80), ("warp_home", "home.jpg", 0.0006, 70),
         ("warp_fruits", "fruits.jpg", 0.0003, 85), ("warp_baboon", "baboon.jpg", 0.0005, 75)]
OCV_H = ["RANSAC", "USAC_DEFAULT", "USAC_FAST", "USAC_ACCURATE", "USAC_MAGSAC"]
OCV_F = ["FM_RANSAC", "USAC_DEFAULT", "USAC_FAST", "USAC_ACCURATE", "USAC_MAGSAC"]


def project(H, p):
    q = np.c_[p, np.ones(len(p))] @ H.T
    return q[:, :2] / q[:, 2:]


def warp_set(image, persp, quality, rng):
    grey = cv2.imread(image, cv2.IMREAD_GRAYSCALE)
    h, w = grey.shape
    a = 0.15
    Hw = np.array([[np.cos(a) * 1.05, -np.sin(a), 20], [np.sin(a), np.cos(a) * 0.95, -10], [persp, -persp * 0.5, 1]])
    J = cv2.warpPerspective(grey, Hw, (w, h)).astype(float) * 0.8 + 25 + rng.randn(h, w) * 4
    _, buf = cv2.imencode(".jpg", np.clip(J, 0, 255).astype(np.uint8), [cv2.IMWRITE_JPEG_QUALITY, quality])
    J = cv2.imdecode(buf, 0)
    sift = cv2.SIFT_create()
    k1, d1 = sift.detectAndCompute(grey, None)
    k2, d2 = sift.detectAndCompute(J, None)
    good = [m for m, n in cv2.BFMatcher(cv2.NORM_L2).knnMatch(d1, d2, k=2) if m.distance < 0.8 * n.distance]
    x1 = np.array([k1[g.queryIdx].pt for g in good])
    x2 = np.array([k2[g.trainIdx].pt for g in good])
    _, keep = np.unique(np.c_[x1, x2], axis=0, return_index=True)
    keep.sort()
    Ht = np.linalg.inv(Hw)
    return x1[keep], x2[keep], Ht / Ht[2, 2]


def sidecar(name):
    with open(os.path.join(DATA, name + ".json")) as f:
        s = json.load(f)
    u = np.loadtxt(os.path.join(DATA, s["pairs_file"]))
    u = u.T if u.shape[0] == 6 else u
    return s, u[:, 0:2], u[:, 3:5]


def h_distance(H, x2, Ht):  # H: x1 ~ H x2
    if H is None or not np.all(np.isfinite(H)):
        return np.inf
    d = project(H, x2) - project(Ht, x2)
    return float(np.sqrt(np.mean(np.sum(d * d, 1))))


def sampson_terms(F, x1, x2):  # x1^T F x2 = 0
    a, b = np.c_[x1, np.ones(len(x1))], np.c_[x2, np.ones(len(x2))]
    Fb, Fa = b @ F.T, a @ F
    r = np.sum(a * Fb, 1)
    return r, Fb[:, 0] ** 2 + Fb[:, 1] ** 2 + Fa[:, 0] ** 2 + Fa[:, 1] ** 2, Fb, Fa


def f_distance(F, x1, x2, Ft):
    if F is None or not np.all(np.isfinite(F)) or not np.linalg.norm(F) > 0:
        return np.inf
    y1, y2 = x1.copy(), x2.copy()
    for _ in range(3):
        r, g, Fb, Fa = sampson_terms(Ft, y1, y2)
        y1, y2 = y1 - (r / g)[:, None] * Fb[:, :2], y2 - (r / g)[:, None] * Fa[:, :2]
    r, g, _, _ = sampson_terms(F, y1, y2)
    return float(np.sqrt(np.mean(r * r / g)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--frac", type=float, default=0.8)
    ap.add_argument("--sets", default="")
    args = ap.parse_args()
    only = set(args.sets.split(",")) if args.sets else None
    hsets = []
    s, x1, x2 = sidecar("graf1_3")
    hsets.append(("graf1_3", x1, x2, np.array(s["gt_model"], float)))
    rng = np.random.RandomState(7)
    for name, image, persp, quality in WARPS:
        path = find_image(image)
        if path is None:
            print("(%s: %s not found, skipped)" % (name, image))
            continue
        hsets.append((name,) + warp_set(path, persp, quality, rng))
    rows = []
    for name, x1, x2, Ht in hsets:
        if only and name not in only:
            continue
        true = np.linalg.norm(project(Ht, x2) - x1, axis=1) <= 1.5
        for d in (1.5, 3.0):
            res = {}
            for seed in range(1, args.seeds + 1):
                o = np.random.RandomState(seed).permutation(len(x1))[:int(len(x1) * args.frac)]
                a1, a2, ti = x1[o], x2[o], true[o]
                for m, kw in [("exact", {}), ("exact+refine", {"refine": True}),
                              ("fast, refine=False", {"mode": "fast", "refine": False}), ("fast", {"mode": "fast"})]:
                    e = kestrel.homography(a1, a2, max_distance=d, seed=seed, conf=0.99, threads=1, **kw)
                    H = np.asarray(e.model, float)  # x2 ~ H x1
                    ok = np.all(np.isfinite(H)) and abs(np.linalg.det(H)) > 0
                    res.setdefault(m, []).append(h_distance(np.linalg.inv(H) if ok else None, a2[ti], Ht))
                for m in OCV_H:
                    cv2.setRNGSeed(seed)
                    H, _ = cv2.findHomography(a2, a1, getattr(cv2, m), d, confidence=0.99)
                    res.setdefault(m, []).append(h_distance(H, a2[ti], Ht))
                H, _ = cv2.findHomography(a2[ti], a1[ti], 0)
                res.setdefault("least squares over the true inliers", []).append(h_distance(H, a2[ti], Ht))
            rows.append((name, d, res))
    for name in ("aloe", "stereo01", "stereo12"):
        if only and name not in only:
            continue
        s, x1, x2 = sidecar(name)
        Ft, true = np.array(s["gt_model"], float), np.array(s["gt_inliers"]["sampson_1.5px"], bool)
        for d in (1.5, 3.0):
            res = {}
            for seed in range(1, args.seeds + 1):
                o = np.random.RandomState(seed).permutation(len(x1))[:int(len(x1) * args.frac)]
                a1, a2, ti = x1[o], x2[o], true[o]
                for m, fn, kw in [("exact", kestrel.fundamental, {}), ("exact+refine", kestrel.fundamental, {"refine": True}),
                                  ("iter", kestrel.fundamental_iter, {}),
                                  ("iter+refine", kestrel.fundamental_iter, {"refine": True}),
                                  ("fast, refine=False", kestrel.fundamental, {"mode": "fast", "refine": False}),
                                  ("fast", kestrel.fundamental, {"mode": "fast"})]:
                    e = fn(a1, a2, max_distance=d, seed=seed, conf=0.99, threads=1, **kw)
                    F = np.asarray(e.model, float).T  # x1^T F x2 = 0
                    res.setdefault(m, []).append(f_distance(F, a1[ti], a2[ti], Ft))
                for m in OCV_F:
                    cv2.setRNGSeed(seed)
                    F, _ = cv2.findFundamentalMat(a1, a2, getattr(cv2, m), d, 0.99)
                    res.setdefault(m, []).append(f_distance(F[:3].T if F is not None else None, a1[ti], a2[ti], Ft))
                F, _ = cv2.findFundamentalMat(a1[ti], a2[ti], cv2.FM_8POINT)
                res.setdefault("least squares over the true inliers", []).append(f_distance(F.T, a1[ti], a2[ti], Ft))
            rows.append((name, d, res))
    print("| set | px | method | median | p90 |")
    print("|---|---|---|---:|---:|")
    for name, d, res in rows:
        for m, v in res.items():
            print("| %s | %g | %s | %.3f | %.3f |" % (name, d, m, np.median(v), np.percentile(v, 90)))


if __name__ == "__main__":
    main()
