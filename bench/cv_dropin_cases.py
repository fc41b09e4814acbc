#!/usr/bin/env python3
"""kestrel.cv and cv2 side by side on two small homography cases.

usage: PYTHONPATH=build/python python3 bench/cv_dropin_cases.py [--orders K]

29 matches at a 0.01 px threshold: 29 points uniform over 640 x 480, a
homography (rotation 0.2 rad, scale s, translation, perspective p), the
second image's points with Gaussian noise sigma, stored as float32. Each
of K random orders of the matches (numpy's default_rng(1000 + k)) goes to
kestrel.cv.findHomography and cv2.findHomography (cv2.setRNGSeed(k)) with
RANSAC at 0.01 px. Counted per row: the orders whose mask marks all 29
matches, and those whose model is within 0.01 px of the truth at every
point.

Ten near-exact matches, method 0: over 20 seeds, a homography with
perspective up to 1e-3 and noise 3e-5 px (and 1.4e-3, 5e-5 px); the RMS reprojection error in
the second image of kestrel's plain least squares, of kestrel.cv (polished)
and of cv2, and how many are at most 7e-5.

Markdown on standard output.
"""
import argparse

import cv2
import numpy as np

import kestrel._kestrel as _k
import kestrel.cv as kcv


def transfer(H, a):
    p = np.c_[a, np.ones(len(a))] @ H.T
    return p[:, :2] / p[:, 2:]


def similarity_h(s, p, t=0.2):
    return np.array([[s * np.cos(t), -s * np.sin(t), 30], [s * np.sin(t), s * np.cos(t), -20], [p, -p, 1]])


def case_29(sigma, s, p, orders):
    rng = np.random.default_rng(0)
    H = similarity_h(s, p)
    a = rng.uniform([0, 0], [640, 480], (29, 2))
    exact = transfer(H, a)
    b = (exact + rng.normal(0, sigma, exact.shape)).astype(np.float32)
    a = a.astype(np.float32)
    out = {}
    for name, f in (("kestrel.cv", kcv.findHomography), ("cv2", cv2.findHomography)):
        all29 = close = 0
        for k in range(orders):
            o = np.random.default_rng(1000 + k).permutation(29)
            cv2.setRNGSeed(k)
            M, mask = f(a[o], b[o], cv2.RANSAC, 0.01)
            if M is None:
                continue
            all29 += int(mask.sum()) == 29
            close += np.linalg.norm(transfer(M, a) - exact, axis=1).max() < 0.01
        out[name] = (all29, close)
    return out


def refine_case(seed, sigma, perspective):
    r = np.random.default_rng(seed)
    t, s = r.uniform(-0.3, 0.3), r.uniform(0.8, 1.2)
    H = np.array([[s * np.cos(t), -s * np.sin(t), r.uniform(-50, 50)], [s * np.sin(t), s * np.cos(t), r.uniform(-50, 50)],
                  [r.uniform(-perspective, perspective), r.uniform(-perspective, perspective), 1]])
    a = r.uniform(0, 640, (10, 2))
    return a, transfer(H, a) + r.normal(0, sigma, (10, 2))


def rms(H, a, b):
    return float(np.sqrt(np.mean(np.sum((transfer(H, a) - b) ** 2, axis=1))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orders", type=int, default=200)
    k = ap.parse_args().orders
    print("29 matches, RANSAC at 0.01 px, %d orders: all 29 marked / model within 0.01 px of the truth\n" % k)
    print("| sigma px | scale | perspective | kestrel.cv | cv2 |\n| --- | --- | --- | --- | --- |")
    for sigma, s, p in ((0.0, 1.1, 1e-4), (0.001, 1.1, 1e-4), (0.002, 1.1, 1e-4), (0.003, 0.5, 1e-4),
                        (0.003, 1.1, 1e-3), (0.004, 1.1, 1e-3)):
        r = case_29(sigma, s, p, k)
        print("| %g | %g | %g | %d / %d | %d / %d |" % (sigma, s, p, *r["kestrel.cv"], *r["cv2"]))
    print("\nTen near-exact matches, method 0, 20 seeds: RMS reprojection error (median, max) and count <= 7e-5\n")
    print("| noise px | perspective | fit | median | max | <= 7e-5 |\n| --- | --- | --- | --- | --- | --- |")
    for sigma, p in ((3e-5, 1e-3), (5e-5, 1.4e-3)):
        errs = {"kestrel least squares": [], "kestrel.cv (polished)": [], "cv2": []}
        for seed in range(20):
            a, b = refine_case(seed, sigma, p)
            errs["kestrel least squares"].append(rms(_k.fit_all("homography", a, b), a, b))
            errs["kestrel.cv (polished)"].append(rms(kcv.findHomography(a, b, 0)[0], a, b))
            errs["cv2"].append(rms(cv2.findHomography(a, b, 0)[0], a, b))
        for name, e in errs.items():
            e = np.array(e)
            print("| %g | %g | %s | %.2e | %.2e | %d |" % (sigma, p, name, np.median(e), e.max(), (e <= 7e-5).sum()))


if __name__ == "__main__":
    main()
