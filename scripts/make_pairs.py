#!/usr/bin/env python3
"""Makes the real correspondence sets of data/ from OpenCV's sample images.

usage: python3 scripts/make_pairs.py [--images DIR] [--out DIR] [--only NAME ...]
                                     [--draw DIR] [--essential]

  --images  the sample images (default: Debian's opencv-doc examples/data)
  --out     where NAME.pairs.txt and NAME.json are written (default: data/)
  --only    make only these sets (default: every set of SETS below)
  --draw    also write NAME.png there: both images side by side, the matches
            the ground truth explains within 1.5 px in green, the rest in red
            (for checking a set by eye)
  --essential  only add the calibrated block "essential" to the sidecars of
            the sets of ESSENTIAL (stereo01, stereo12, stereo06, stereo07, leuven_AB) from their
            committed pairs, without matching again (making one of them
            also adds it)

Needs OpenCV >= 4.4 for Python with SIFT (Debian: python3-opencv), NumPy and
SciPy; only the generation does, nothing at run time.

Every set is made the same way:
  matches   SIFT with OpenCV's default parameters on the grey images, brute-
            force L2 matching of each descriptor of the first image to its two
            nearest in the second, Lowe's ratio test at 0.8, exact duplicates
            (the same x1, y1, x2, y2) removed; sorted by (x1, y1, x2, y2) of
            the raw keypoints;
  pairs     NAME.pairs.txt, a 6 x N text matrix (one row per line), column i
            (x1, y1, 1, x2, y2, 1), %.10g;
  truth     NAME.json: gt_model in the plug-ins' convention (H: x1 ~ H x2;
            F: x1^T F x2 = 0, row lists), gt_kind saying where it comes from,
            and the masks of the pairs it explains within 1.5 px and 3 px:
            "sampson_*" the Sampson distance over both images (its square is
            what a THRESHOLD of t^2 tests), "geom_*" the larger of the two
            one-image distances (H: transfer errors both ways; F: distances
            to the epipolar lines in both images); for F also
            largest_plane_share_1.5px, the share of the true matches that
            the best homography among them explains within 1.5 px (how
            close the scene comes to a dominant plane).

Ground truth:
  calibration  the chessboard stereo rig: each camera calibrated on the 9 x 6
               corners of all its images (cv2.calibrateCamera), then the pair
               (cv2.stereoCalibrate, intrinsics fixed); the points are
               undistorted (cv2.undistortPoints with P = K of each camera) and
               F = (K2^-T [T]x R K1^-1)^T, OpenCV's F of the pair transposed
               to the caller's convention;
  rectified    a rectified stereo pair: y1 = y2 on every true match, F of the
               rectified form;
  warp         a synthetic pair: the second image is the first warped by a
               known homography H_w (a viewpoint change given by where the
               image corners go), then given another contrast, blur, noise
               (seeded) and JPEG compression (WARPS below); the truth is
               exactly H_w^-1;
  reference    no truth comes with the images: a least-squares fit of the
               Sampson error (Levenberg-Marquardt, scipy.optimize) on a tight
               consensus (Sampson distance <= 1 px), started from OpenCV's
               USAC_ACCURATE at 1 px and iterated with the consensus of each
               new model until the consensus no longer changes. The sets made
               this way were checked by eye on the --draw pictures.

Calibrated sets (ESSENTIAL below): the sidecar's block "essential" holds
the intrinsics K1, K2 and the relative pose in the convention of the
essential matrix: the first camera is [I | 0], the second [R | t], a scene
point X of the first camera's frame is seen along x1 ~ X and x2 ~ R X + t,
so that x2^T E x1 = 0 with E = [t]x R and x = K^-1 (u, v, 1) (OpenCV's
order; the transpose of the F convention above). gt_t has unit norm (the
baseline is the unit of depth), so |gt_E| = sqrt(2). Its masks use the
Sampson distance of E in the first camera's pixels: the second point is
moved onto the first camera's pixel grid (u2' = K1 K2^-1 u2), then the
Sampson distance of u2'^T (K1^-T E K1^-1) u1 = 0 (for K1 = K2 exactly the
Sampson distance of the pixel F).
  chessboard   K1, K2, R, T of the set's own "calibration" (the one its
               points were undistorted with): gt_R = R, gt_t = T / |T|;
  Leuven       K ships with the images (essential_mat_data.txt, one camera
               for both views, no distortion coefficients); no pose ships,
               so the pose is a reference estimate: the set's reference F
               turned into E = K^T F^T K, its pose by cv2.recoverPose on the
               consensus (cheirality), then a Levenberg-Marquardt fit of the
               Sampson error of E over the pose (R, and t on the unit sphere:
               five parameters) on the pairs within 1 px, iterated like the
               other reference fits.
  Each block also gives ls_fit_from_true_inliers: the same five-parameter
  fit started at the truth on its 1.5 px inliers, and its rotation and
  translation-direction angles to the truth (how far the best pose these
  matches support lies from the calibration).

The result is deterministic: SIFT, the matching and the fit draw nothing at
random, the OpenCV start is seeded (cv2.setRNGSeed) and only a start, and
the warps' noise comes from a seeded generator.
"""
import argparse
import json
import os
import sys

import cv2
import numpy as np
from scipy.optimize import least_squares

IMAGES = "/usr/share/doc/opencv-doc/examples/data"
RATIO = 0.8

# name: (kind, first image, second image, ground truth, description)
SETS = {
    "box_scene": ("H", "box.png", "box_in_scene.png", "reference",
                  "Front face of a box (box.png) found in a cluttered scene (box_in_scene.png); "
                  "a plane, scale change and rotation"),
    "text_rot": ("H", "imageTextN.png", "imageTextR.png", "reference",
                 "A page of printed text (imageTextN) and the same page rotated (imageTextR); "
                 "a plane, an in-plane rotation"),
    "suzanne1_2": ("H", "Blender_Suzanne1.jpg", "Blender_Suzanne2.jpg", "reference",
                   "Rendered scene (Blender's Suzanne) seen by a camera that rotates about its "
                   "centre (Blender_Suzanne1, Blender_Suzanne2); a pure rotation"),
    "leuven_AB": ("F", "leuvenA.jpg", "leuvenB.jpg", "reference",
                  "Street of houses in Leuven (leuvenA, leuvenB), two overlapping hand-held views; "
                  "the facades at several depths, no dominant plane (a homography explains only "
                  "half of the pairs an F does)"),
    "stereo12": ("F", "left12.jpg", "right12.jpg", "calibration",
                 "Chessboard stereo rig (OpenCV stereo_calib sample), left12 (first) / right12 "
                 "(second); the matches on the person, the whiteboard and the monitor behind the board (SIFT finds few on the board's squares). Coordinates are UNDISTORTED pixel "
                 "coordinates (cv2.undistortPoints with P=K of each camera)"),
    "stereo06": ("F", "left06.jpg", "right06.jpg", "calibration",
                 "Chessboard stereo rig (OpenCV stereo_calib sample), left06 (first) / right06 "
                 "(second); the matches on the board, the person and the room behind. Coordinates are "
                 "UNDISTORTED pixel coordinates (cv2.undistortPoints with P=K of each camera)"),
    "stereo07": ("F", "left07.jpg", "right07.jpg", "calibration",
                 "Chessboard stereo rig (OpenCV stereo_calib sample), left07 (first) / right07 "
                 "(second); the matches on the board, the person and the room behind. Coordinates are "
                 "UNDISTORTED pixel coordinates (cv2.undistortPoints with P=K of each camera)"),
    "aloe": ("F", "aloeL.jpg", "aloeR.jpg", "rectified",
             "Aloe plant before a patterned cloth (Middlebury stereo, rectified), aloeL (first) / "
             "aloeR (second); the plant at many depths before a flat cloth that holds about half of the true matches"),
    "books": ("F", "left.jpg", "right.jpg", "reference",
              "Two books on a floor seen by a moving camera (left.jpg, right.jpg); a general "
              "3D scene with two dominant planes (the covers) and the floor"),
    "warp_building": ("H", "building.jpg", None, "warp",
                      "Office building (building.jpg) and its synthetic warp: a mild viewpoint change "
                      "(corners moved by 2-12% of the image), darker and less contrasted, noise, JPEG 50; "
                      "repeated windows"),
    "warp_aero": ("H", "aero1.jpg", None, "warp",
                  "Aerial photograph of a town (aero1.jpg) and its synthetic warp: an oblique view "
                  "(corners moved by 5-18%), darker, less contrast, slight blur, noise, JPEG 40"),
    "warp_building_far": ("H", "building.jpg", None, "warp",
                          "Office building (building.jpg) and a strong synthetic warp of it: an oblique "
                          "view (corners moved by 8-22%), less contrast, blur, noise, JPEG 40; the repeated "
                          "windows give many false matches"),
    "warp_board": ("H", "board.jpg", None, "warp",
                   "Circuit board (board.jpg) and a strong synthetic warp of it: an oblique view (corners "
                   "moved by 10-25%), less contrast, blur, noise, JPEG 40; many alike parts, so a low "
                   "inlier ratio"),
}

# The synthetic warps: the second image is the first one seen from another
# viewpoint, I2(H_w x) = I1(x) with H_w the homography that moves the image's
# four corners by (dx, dy) * (width, height) (top left, top right, bottom
# right, bottom left), then degraded in this order: grey levels gain * I + bias,
# a Gaussian blur of sigma blur px (0: none), Gaussian noise of sigma noise
# grey levels (numpy's RandomState(seed)), rounding to 8 bits, JPEG at quality
# jpeg. The truth is exact: x1 ~ H_w^-1 x2.
WARP_MILD = [(0.02, 0.03), (-0.08, 0.10), (-0.05, -0.06), (0.04, -0.02)]
WARP_OBLIQUE = [(0.12, 0.05), (-0.15, 0.12), (-0.18, -0.15), (0.08, -0.06)]
WARP_STRONG = [(0.15, 0.10), (-0.20, 0.18), (-0.22, -0.20), (0.10, -0.08)]
WARP_STRONGER = [(0.18, 0.12), (-0.22, 0.20), (-0.25, -0.22), (0.12, -0.10)]
WARPS = {
    "warp_building": dict(corners=WARP_MILD, gain=0.7, bias=30, blur=0, noise=6, jpeg=50, seed=1),
    "warp_aero": dict(corners=WARP_OBLIQUE, gain=0.6, bias=40, blur=1.0, noise=8, jpeg=40, seed=2),
    "warp_building_far": dict(corners=WARP_STRONG, gain=0.6, bias=40, blur=1.0, noise=8, jpeg=40, seed=3),
    "warp_board": dict(corners=WARP_STRONGER, gain=0.6, bias=40, blur=1.5, noise=8, jpeg=40, seed=4),
}

# The calibrated sets: name -> where the intrinsics and the pose come from.
ESSENTIAL = {"stereo01": "calibration", "stereo12": "calibration", "stereo06": "calibration",
             "stereo07": "calibration", "leuven_AB": "reference"}
LEUVEN_K = "essential_mat_data.txt"

CHESS_PAIRS = ["01", "02", "03", "04", "05", "06", "07", "08", "09", "11", "12", "13", "14"]
CHESS = (9, 6)


# ---------------------------------------------------------------- matching

def match(img1, img2):
    """SIFT matches of two grey images: an N x 4 array (x1, y1, x2, y2)."""
    sift = cv2.SIFT_create()
    k1, d1 = sift.detectAndCompute(img1, None)
    k2, d2 = sift.detectAndCompute(img2, None)
    bf = cv2.BFMatcher(cv2.NORM_L2)
    rows = []
    for m in bf.knnMatch(d1, d2, k=2):
        if len(m) == 2 and m[0].distance < RATIO * m[1].distance:
            p, q = k1[m[0].queryIdx].pt, k2[m[0].trainIdx].pt
            rows.append((p[0], p[1], q[0], q[1]))
    rows = sorted(set(rows))
    return np.array(rows, dtype=np.float64).reshape(-1, 4)


# ------------------------------------------------------------------ errors

def hom(x):
    return np.vstack([x, np.ones(x.shape[1])])


def sampson_h(H, x1, x2):
    """Sampson distance (px) of x1 ~ H x2, x1 and x2 2 x N."""
    X2 = hom(x2)
    m = H @ X2
    r1 = m[0] - x1[0] * m[2]
    r2 = m[1] - x1[1] * m[2]
    # Jacobian of (r1, r2) in (x2, y2, x1, y1).
    a = H[0, 0] - x1[0] * H[2, 0]
    b = H[0, 1] - x1[0] * H[2, 1]
    e = H[1, 0] - x1[1] * H[2, 0]
    f = H[1, 1] - x1[1] * H[2, 1]
    c = -m[2]
    # J J^T = [[a^2 + b^2 + c^2, a e + b f], [a e + b f, e^2 + f^2 + c^2]]
    p, q, s = a * a + b * b + c * c, a * e + b * f, e * e + f * f + c * c
    det = p * s - q * q
    d2 = (s * r1 * r1 - 2 * q * r1 * r2 + p * r2 * r2) / det
    return np.sqrt(np.abs(d2))


def geom_h(H, x1, x2):
    """The larger of |x1 - H x2| and |x2 - H^-1 x1| (px)."""
    p = H @ hom(x2)
    q = np.linalg.solve(H, hom(x1))
    t1 = np.hypot(*(x1 - p[:2] / p[2]))
    t2 = np.hypot(*(x2 - q[:2] / q[2]))
    return np.maximum(t1, t2)


def sampson_f(F, x1, x2):
    """Sampson distance (px) of x1^T F x2 = 0."""
    X1, X2 = hom(x1), hom(x2)
    l1 = F @ X2    # line in the first image
    l2 = F.T @ X1  # line in the second
    e = np.sum(X1 * l1, 0)
    return np.abs(e) / np.sqrt(l1[0] ** 2 + l1[1] ** 2 + l2[0] ** 2 + l2[1] ** 2)


def geom_f(F, x1, x2):
    """The larger of the two point-to-epipolar-line distances (px)."""
    X1, X2 = hom(x1), hom(x2)
    l1 = F @ X2
    l2 = F.T @ X1
    e = np.abs(np.sum(X1 * l1, 0))
    return np.maximum(e / np.hypot(l1[0], l1[1]), e / np.hypot(l2[0], l2[1]))


# ------------------------------------------------------ reference estimates

def fit_h(H0, x1, x2):
    """Least squares of the Sampson error of H over the pairs, H[2,2] = 1."""
    H0 = H0 / H0[2, 2]

    def res(p):
        H = np.append(p, 1.0).reshape(3, 3)
        X2 = hom(x2)
        m = H @ X2
        r1 = m[0] - x1[0] * m[2]
        r2 = m[1] - x1[1] * m[2]
        a = H[0, 0] - x1[0] * H[2, 0]
        b = H[0, 1] - x1[0] * H[2, 1]
        e = H[1, 0] - x1[1] * H[2, 0]
        f = H[1, 1] - x1[1] * H[2, 1]
        c = -m[2]
        # Whitened residuals: L^-1 r with J J^T = L L^T, so that their
        # squared norm is the squared Sampson error.
        p11 = np.sqrt(a * a + b * b + c * c)
        p21 = (a * e + b * f) / p11
        p22 = np.sqrt(e * e + f * f + c * c - p21 * p21)
        w1 = r1 / p11
        w2 = (r2 - p21 * w1) / p22
        return np.concatenate([w1, w2])

    sol = least_squares(res, H0.ravel()[:8], method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15,
                        max_nfev=20000)
    return np.append(sol.x, 1.0).reshape(3, 3)


def rot(v):
    return cv2.Rodrigues(np.asarray(v, dtype=np.float64).reshape(3, 1))[0]


def fit_f(F0, x1, x2):
    """Least squares of the Sampson error over F = U diag(1, s, 0) V^T."""
    U, S, Vt = np.linalg.svd(F0)
    if np.linalg.det(U) < 0:
        U = -U
    if np.linalg.det(Vt) < 0:
        Vt = -Vt

    def make(p):
        return (U @ rot(p[0:3])) @ np.diag([1.0, p[6], 0.0]) @ (rot(p[3:6]) @ Vt)

    def res(p):
        F = make(p)
        X1, X2 = hom(x1), hom(x2)
        l1 = F @ X2
        l2 = F.T @ X1
        e = np.sum(X1 * l1, 0)
        return e / np.sqrt(l1[0] ** 2 + l1[1] ** 2 + l2[0] ** 2 + l2[1] ** 2)

    p0 = np.array([0, 0, 0, 0, 0, 0, S[1] / S[0]], dtype=np.float64)
    sol = least_squares(res, p0, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=20000)
    F = make(sol.x)
    return F / np.linalg.norm(F)


def reference(kind, x1, x2, tight=1.0):
    """A reference model: OpenCV's USAC_ACCURATE as the start, then the fit on
    the consensus (Sampson <= tight px), iterated until it no longer changes."""
    cv2.setRNGSeed(1)
    p1, p2 = x1.T.astype(np.float64), x2.T.astype(np.float64)
    if kind == "H":
        M, _ = cv2.findHomography(p2, p1, cv2.USAC_ACCURATE, tight, confidence=0.9999,
                                  maxIters=100000)
        dist, fit = sampson_h, fit_h
    else:
        # OpenCV's F: p2^T F p1 = 0, the transpose of ours.
        M, _ = cv2.findFundamentalMat(p1, p2, cv2.USAC_ACCURATE, tight, 0.9999, 100000)
        M = M[:3].T
        dist, fit = sampson_f, fit_f
    mask = dist(M, x1, x2) <= tight
    for it in range(50):
        M = fit(M, x1[:, mask], x2[:, mask])
        new = dist(M, x1, x2) <= tight
        if np.array_equal(new, mask):
            return M, mask.sum(), it + 1
        mask = new
    raise RuntimeError("the reference fit did not settle in 50 rounds")


# ------------------------------------------------------------- calibration

def chess_corners(dirname, name):
    img = cv2.imread(os.path.join(dirname, name), cv2.IMREAD_GRAYSCALE)
    ok, c = cv2.findChessboardCorners(img, CHESS, cv2.CALIB_CB_ADAPTIVE_THRESH | cv2.CALIB_CB_NORMALIZE_IMAGE)
    if not ok:
        return None, img.shape[::-1]
    c = cv2.cornerSubPix(img, c, (11, 11), (-1, -1),
                         (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_MAX_ITER, 30, 0.01))
    return c, img.shape[::-1]


def stereo_calibration(dirname):
    obj = np.zeros((CHESS[0] * CHESS[1], 3), np.float32)
    obj[:, :2] = np.mgrid[0:CHESS[0], 0:CHESS[1]].T.reshape(-1, 2)
    objs, left, right, size = [], [], [], None
    for k in CHESS_PAIRS:
        cl, size = chess_corners(dirname, "left%s.jpg" % k)
        cr, _ = chess_corners(dirname, "right%s.jpg" % k)
        if cl is None or cr is None:
            continue
        objs.append(obj)
        left.append(cl)
        right.append(cr)
    rms1, K1, D1, _, _ = cv2.calibrateCamera(objs, left, size, None, None)
    rms2, K2, D2, _, _ = cv2.calibrateCamera(objs, right, size, None, None)
    rms, K1, D1, K2, D2, R, T, _, _ = cv2.stereoCalibrate(
        objs, left, right, K1, D1, K2, D2, size, flags=cv2.CALIB_FIX_INTRINSIC,
        criteria=(cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_MAX_ITER, 100, 1e-6))
    return dict(pairs_used=len(objs), rms_left=rms1, rms_right=rms2, rms_stereo=rms,
                K1=K1, D1=D1.ravel(), K2=K2, D2=D2.ravel(), R=R, T=T.ravel())


def skew(t):
    return np.array([[0, -t[2], t[1]], [t[2], 0, -t[0]], [-t[1], t[0], 0]])


# ------------------------------------------------------- essential matrices

def angle_deg(R):
    """The rotation angle of R, degrees."""
    return float(np.degrees(np.arccos(np.clip((np.trace(R) - 1) / 2, -1.0, 1.0))))


def dir_angle_deg(a, b):
    """The angle between the directions a and b, degrees (signed: 180 for b = -a)."""
    c = np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b))
    return float(np.degrees(np.arccos(np.clip(c, -1.0, 1.0))))


def sampson_e(E, K1, K2, x1, x2):
    """Sampson distance (px of the first camera) of x2^T E x1 = 0, pixel x1, x2 2 x N."""
    K1i = np.linalg.inv(K1)
    F = K1i.T @ E @ K1i                 # u2'^T F u1 = 0 with u2' = K1 K2^-1 u2
    q = K1 @ np.linalg.inv(K2) @ hom(x2)
    return sampson_f(F.T, x1, q[:2] / q[2])


def pose_of(E, K1, K2, x1, x2):
    """The pose (R, t) of E whose triangulated pairs lie in front of both cameras."""
    n1 = cv2.undistortPoints(x1.T.reshape(-1, 1, 2), K1, None).reshape(-1, 2)
    n2 = cv2.undistortPoints(x2.T.reshape(-1, 1, 2), K2, None).reshape(-1, 2)
    _, R, t, _ = cv2.recoverPose(E, n1, n2, np.eye(3))
    return R, t.ravel() / np.linalg.norm(t)


def fit_e(R0, t0, K1, K2, x1, x2):
    """Least squares of the Sampson error of E = [t]x R over the pose: R = rot(p0..2) R0,
    t = t0 + p3 b1 + p4 b2 normalised (b1, b2 orthogonal to t0): five parameters."""
    t0 = t0 / np.linalg.norm(t0)
    b = np.linalg.svd(t0.reshape(1, 3))[2][1:]

    def make(p):
        t = t0 + p[3] * b[0] + p[4] * b[1]
        return rot(p[0:3]) @ R0, t / np.linalg.norm(t)

    def res(p):
        R, t = make(p)
        E = skew(t) @ R
        K1i = np.linalg.inv(K1)
        F = K1i.T @ E @ K1i
        q = K1 @ np.linalg.inv(K2) @ hom(x2)
        X1, X2 = hom(x1), q / q[2]
        l1 = F.T @ X2
        l2 = F @ X1
        e = np.sum(X1 * l1, 0)
        return e / np.sqrt(l1[0] ** 2 + l1[1] ** 2 + l2[0] ** 2 + l2[1] ** 2)

    sol = least_squares(res, np.zeros(5), method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15,
                        max_nfev=20000)
    return make(sol.x)


def leuven_k(images_dir):
    """The intrinsics that ship with the Leuven pair (two image names, then K's three rows)."""
    with open(os.path.join(images_dir, LEUVEN_K)) as f:
        rows = [ln.split() for ln in f.read().splitlines() if ln.strip()]
    K = np.array([[float(v) for v in r] for r in rows[2:5]])
    if K.shape != (3, 3):
        sys.exit("make_pairs.py: no 3 x 3 K in %s" % LEUVEN_K)
    return K


def essential_block(js, x1, x2, images_dir):
    """The sidecar's block "essential" of a calibrated set (see the module's text)."""
    m3 = lambda M: [[r12(v) for v in row] for row in M]  # noqa: E731
    if ESSENTIAL[js["name"]] == "calibration":
        c = js["calibration"]
        K1, K2, R = (np.array(c[k], dtype=np.float64) for k in ("K1", "K2", "R"))
        t = np.array(c["T"], dtype=np.float64)
        t = t / np.linalg.norm(t)
        kind = "calibration (chessboard stereo calibration)"
        prov = ("K1, K2, R, T of this sidecar's calibration (the one the points were undistorted with): "
                "gt_R = R, gt_t = T/|T|, gt_E = [gt_t]x gt_R.")
        extra = {}
    else:
        K1 = K2 = leuven_k(images_dir)
        E0 = K2.T @ np.array(js["gt_model"]).T @ K1
        mask = sampson_e(E0, K1, K2, x1, x2) <= 1.0
        R, t = pose_of(E0, K1, K2, x1[:, mask], x2[:, mask])
        for it in range(50):
            R, t = fit_e(R, t, K1, K2, x1[:, mask], x2[:, mask])
            new = sampson_e(skew(t) @ R, K1, K2, x1, x2) <= 1.0
            if np.array_equal(new, mask):
                break
            mask = new
        else:
            raise RuntimeError("the reference E fit did not settle in 50 rounds")
        kind = "reference estimate (K ships with the images; the pose is a least-squares fit on a tight consensus)"
        prov = ("K1 = K2 = K of %s (shipped with leuvenA/leuvenB, no distortion coefficients: the points are "
                "raw pixels). No pose ships: E0 = K^T F^T K of this set's reference F, its pose by "
                "cv2.recoverPose on the pairs within 1 px (Sampson of E), then a Levenberg-Marquardt fit of "
                "the Sampson error of E over (R, t on the unit sphere) on the pairs within 1 px, repeated "
                "until they no longer change (%d rounds, %d pairs in the final fit)." % (LEUVEN_K, it + 1, int(mask.sum())))
        extra = {"reference_fit": {"consensus_px": 1.0, "rounds": it + 1, "pairs_in_fit": int(mask.sum())}}
    E = skew(t) @ R
    samp = sampson_e(E, K1, K2, x1, x2)
    masks = {"sampson_1.5px": samp <= 1.5, "sampson_3px": samp <= 3}
    g = masks["sampson_1.5px"]
    Rl, tl = fit_e(R, t, K1, K2, x1[:, g], x2[:, g])
    out = {
        "conventions": "x2^T E x1 = 0 with x = K^-1 (u, v, 1) (x1 first image); first camera [I|0], second "
                       "[R|t]: x2 ~ R x1 + t; E = [t]x R, |t| = 1",
        "K1": m3(K1), "K2": m3(K2), "gt_R": m3(R), "gt_t": [r12(v) for v in t], "gt_E": m3(E),
        "gt_kind": kind,
        "gt_inlier_ratio": {k: round(float(v.mean()), 4) for k, v in masks.items()},
        "gt_inlier_count": {k: int(v.sum()) for k, v in masks.items()},
        "gt_residual_on_inliers_1.5px": {"median_sampson_px": round(float(np.median(samp[g])), 4)},
        "ls_fit_from_true_inliers": {"rotation_deg": round(angle_deg(Rl @ R.T), 4),
                                     "translation_deg": round(dir_angle_deg(tl, t), 4)},
        "gt_inliers": {k: [int(b) for b in v] for k, v in masks.items()},
        "gt_provenance": prov,
    }
    out.update(extra)
    return out, masks


def add_essential(name, out, images_dir):
    """Adds (or replaces) the block "essential" of a calibrated set's sidecar, from its pairs file."""
    path = os.path.join(out, name + ".json")
    with open(path) as f:
        js = json.load(f)
    u = np.loadtxt(os.path.join(out, js["pairs_file"]))
    x1, x2 = u[0:2].copy(), u[3:5].copy()
    js["essential"], masks = essential_block(js, x1, x2, images_dir)
    with open(path, "w") as f:
        json.dump(js, f, indent=1)
        f.write("\n")
    e = js["essential"]
    print("%-10s E N=%5d  inliers 1.5px %5d (%.2f)  3px %5d  median Sampson %.3f px  LS fit %.3f / %.3f deg  %s"
          % (name, js["N"], masks["sampson_1.5px"].sum(), masks["sampson_1.5px"].mean(), masks["sampson_3px"].sum(),
             e["gt_residual_on_inliers_1.5px"]["median_sampson_px"], e["ls_fit_from_true_inliers"]["rotation_deg"],
             e["ls_fit_from_true_inliers"]["translation_deg"], e["gt_kind"]))


# ------------------------------------------------------------ synthetic warps

def corner_homography(w, h, corners):
    """The homography that moves the corners of a w x h image by corners[k] * (w, h)."""
    src = np.float32([[0, 0], [w - 1, 0], [w - 1, h - 1], [0, h - 1]])
    dst = np.float32([[x + dx * w, y + dy * h] for (x, y), (dx, dy) in zip(src, corners)])
    return cv2.getPerspectiveTransform(src, dst).astype(np.float64)


def warp_image(img, p):
    """The warped, degraded second image of a synthetic pair and H_w (x2 ~ H_w x1)."""
    h, w = img.shape[:2]
    Hw = corner_homography(w, h, p["corners"])
    a = cv2.warpPerspective(img, Hw, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_CONSTANT,
                            borderValue=0).astype(np.float64)
    a = p["gain"] * a + p["bias"]
    if p["blur"]:
        a = cv2.GaussianBlur(a, (0, 0), p["blur"])
    a += np.random.RandomState(p["seed"]).normal(0.0, p["noise"], a.shape)
    a = np.clip(np.round(a), 0, 255).astype(np.uint8)
    ok, buf = cv2.imencode(".jpg", a, [cv2.IMWRITE_JPEG_QUALITY, p["jpeg"]])
    if not ok:
        sys.exit("make_pairs.py: cannot encode the JPEG of a warp")
    return cv2.imdecode(buf, cv2.IMREAD_UNCHANGED), Hw


# ------------------------------------------------------------------ output

def r12(v):
    return float("%.12g" % v)


def write_set(name, out, images_dir, draw_dir):
    kind, im1, im2, gt, desc = SETS[name]
    g1 = cv2.imread(os.path.join(images_dir, im1), cv2.IMREAD_GRAYSCALE)
    if gt == "warp":
        g2, Hw = warp_image(g1, WARPS[name]) if g1 is not None else (None, None)
        im2 = im1 + " warped"
    else:
        g2 = cv2.imread(os.path.join(images_dir, im2), cv2.IMREAD_GRAYSCALE)
    if g1 is None or g2 is None:
        sys.exit("make_pairs.py: cannot read %s or %s in %s" % (im1, im2, images_dir))
    m = match(g1, g2)
    x1, x2 = m[:, 0:2].T.copy(), m[:, 2:4].T.copy()
    extra = {}
    if gt == "calibration":
        cal = stereo_calibration(images_dir)
        x1 = cv2.undistortPoints(x1.T.reshape(-1, 1, 2), cal["K1"], cal["D1"], P=cal["K1"]).reshape(-1, 2).T
        x2 = cv2.undistortPoints(x2.T.reshape(-1, 1, 2), cal["K2"], cal["D2"], P=cal["K2"]).reshape(-1, 2).T
        # OpenCV: x_right^T F_cv x_left = 0, F_cv = K2^-T [T]x R K1^-1; ours the transpose.
        Fcv = np.linalg.inv(cal["K2"]).T @ skew(cal["T"]) @ cal["R"] @ np.linalg.inv(cal["K1"])
        M = Fcv.T
        gt_kind = "calibration (chessboard stereo calibration)"
        prov = ("cv2.calibrateCamera per camera then cv2.stereoCalibrate (CALIB_FIX_INTRINSIC) on the "
                "9x6 chessboard corners of all pairs listed in stereo_calib.xml; "
                "F = (K2^-T [T]x R K1^-1)^T (caller's convention).")
        extra["calibration"] = {
            "pairs_used": cal["pairs_used"],
            "rms_left": round(cal["rms_left"], 4), "rms_right": round(cal["rms_right"], 4),
            "rms_stereo": round(cal["rms_stereo"], 4),
            "K1": [[r12(v) for v in row] for row in cal["K1"]], "D1": [r12(v) for v in cal["D1"]],
            "K2": [[r12(v) for v in row] for row in cal["K2"]], "D2": [r12(v) for v in cal["D2"]],
            "R": [[r12(v) for v in row] for row in cal["R"]], "T": [r12(v) for v in cal["T"]],
        }
    elif gt == "rectified":
        M = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, -1.0], [0.0, 1.0, 0.0]])
        gt_kind = "exact (rectified stereo pair: y1 = y2)"
        prov = ("The pair is rectified: a true match lies on the same image row, x1^T F x2 = y2 - y1 = 0 "
                "with F = [[0,0,0],[0,0,-1],[0,1,0]].")
        d = x1[1] - x2[1]
        ok = np.abs(d) <= 1.5
        extra["row_offset_on_inliers_1.5px"] = {"median_y1_minus_y2_px": round(float(np.median(d[ok])), 4)}
    elif gt == "warp":
        M = np.linalg.inv(Hw)
        p = WARPS[name]
        gt_kind = "exact (synthetic warp of the first image by a known homography)"
        prov = ("The second image is the first warped by H_w (cv2.warpPerspective, bicubic), which moves "
                "the image corners by %s x (width, height); then grey levels %g I + %g, a Gaussian blur of "
                "sigma %g px, Gaussian noise of sigma %g (numpy RandomState(%d)), 8 bits, JPEG quality %d. "
                "gt_model = H_w^-1 (x1 ~ H x2)."
                % (p["corners"], p["gain"], p["bias"], p["blur"], p["noise"], p["seed"], p["jpeg"]))
        extra["warp"] = {k: v for k, v in p.items()}
        extra["warp"]["H_w"] = [[r12(v) for v in row] for row in Hw / Hw[2, 2]]
    else:
        M, ncons, rounds = reference(kind, x1, x2)
        gt_kind = "reference estimate (least-squares fit on a tight consensus, iterated; checked by eye)"
        prov = ("Start: cv2.%s(USAC_ACCURATE, 1 px, confidence 0.9999, cv2.setRNGSeed(1)); then a "
                "Levenberg-Marquardt fit of the Sampson error over the pairs within 1 px Sampson, "
                "repeated with the new model's pairs within 1 px until they no longer change "
                "(%d rounds, %d pairs in the final fit)%s."
                % ("findHomography" if kind == "H" else "findFundamentalMat", rounds, int(ncons),
                   "" if kind == "H" else "; F kept of rank two as U diag(1, s, 0) V^T"))
        extra["reference_fit"] = {"consensus_px": 1.0, "rounds": rounds, "pairs_in_fit": int(ncons)}
    if kind == "H":
        M = M / M[2, 2]
        samp, geo = sampson_h(M, x1, x2), geom_h(M, x1, x2)
        conv = "columns (x1,y1,w1,x2,y2,w2), w=1; H maps 2nd point to 1st: x1 ~ H x2"
    else:
        M = M / np.linalg.norm(M)
        if M[2, 2] < 0 or (M[2, 2] == 0 and M[2, 1] < 0):
            M = -M
        samp, geo = sampson_f(M, x1, x2), geom_f(M, x1, x2)
        conv = "columns (x1,y1,w1,x2,y2,w2), w=1; F: x1^T F x2 = 0 (x1 first image)"
    n = x1.shape[1]
    masks = {"sampson_1.5px": samp <= 1.5, "geom_1.5px": geo <= 1.5,
             "sampson_3px": samp <= 3, "geom_3px": geo <= 3}
    js = {
        "name": name, "kind": kind, "N": n, "pairs_file": name + ".pairs.txt", "images": [im1, im2],
        "description": desc + ". SIFT (OpenCV 4 default parameters), brute-force L2, ratio test 0.8, "
                       "exact duplicates removed",
        "conventions": conv, "gt_kind": gt_kind,
        "gt_model": [[r12(v) for v in row] for row in M],
        "gt_inlier_ratio": {k: round(float(v.mean()), 4) for k, v in masks.items()},
        "gt_inlier_count": {k: int(v.sum()) for k, v in masks.items()},
        "gt_residual_on_inliers_1.5px": {"median_sampson_px": round(float(np.median(samp[masks["sampson_1.5px"]])), 4)},
        "gt_inliers": {k: [int(b) for b in v] for k, v in masks.items()},
        "gt_provenance": prov,
    }
    if kind == "F":
        # How planar the scene's true matches are: the share of them that the
        # best homography among them (the reference fit at 1.5 px) explains.
        g = masks["sampson_1.5px"]
        _, nplane, _ = reference("H", x1[:, g], x2[:, g], 1.5)
        js["largest_plane_share_1.5px"] = round(nplane / float(g.sum()), 2)
    js.update(extra)
    js["ratio_test"] = RATIO
    u = np.vstack([x1[0], x1[1], np.ones(n), x2[0], x2[1], np.ones(n)])
    with open(os.path.join(out, name + ".pairs.txt"), "w") as f:
        for row in u:
            f.write(" ".join("%.10g" % v for v in row) + "\n")
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump(js, f, indent=1)
        f.write("\n")
    print("%-10s %s N=%5d  inliers 1.5px %5d (%.2f)  3px %5d  median Sampson %.3f px  %s"
          % (name, kind, n, masks["sampson_1.5px"].sum(), masks["sampson_1.5px"].mean(),
             masks["sampson_3px"].sum(), js["gt_residual_on_inliers_1.5px"]["median_sampson_px"], gt_kind))
    if name in ESSENTIAL:
        add_essential(name, out, images_dir)
    if draw_dir:
        if gt == "warp":
            a, b = cv2.cvtColor(g1, cv2.COLOR_GRAY2BGR), cv2.cvtColor(g2, cv2.COLOR_GRAY2BGR)
        else:
            a, b = (cv2.imread(os.path.join(images_dir, f)) for f in (im1, im2))
        draw(os.path.join(draw_dir, name + ".png"), a, b, m, masks["sampson_1.5px"])


def draw(path, a, b, m, inl):
    """Both images side by side, each match a line: green the true, red the rest."""
    h = max(a.shape[0], b.shape[0])
    canvas = np.zeros((h, a.shape[1] + b.shape[1], 3), np.uint8)
    canvas[:a.shape[0], :a.shape[1]] = a
    canvas[:b.shape[0], a.shape[1]:] = b
    for ok in (False, True):
        for (x1, y1, x2, y2), k in zip(m, inl):
            if k != ok:
                continue
            col = (0, 200, 0) if k else (0, 0, 230)
            p, q = (int(round(x1)), int(round(y1))), (int(round(x2 + a.shape[1])), int(round(y2)))
            cv2.line(canvas, p, q, col, 1, cv2.LINE_AA)
            cv2.circle(canvas, p, 2, col, -1)
            cv2.circle(canvas, q, 2, col, -1)
    cv2.imwrite(path, canvas)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--images", default=IMAGES)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
    ap.add_argument("--only", nargs="*", default=None)
    ap.add_argument("--draw", default=None)
    ap.add_argument("--essential", action="store_true")
    args = ap.parse_args()
    if args.essential:
        for n in args.only or list(ESSENTIAL):
            if n not in ESSENTIAL:
                sys.exit("make_pairs.py: %s is not calibrated; the calibrated sets are %s" % (n, ", ".join(ESSENTIAL)))
            add_essential(n, args.out, args.images)
        return
    names = args.only or list(SETS)
    for n in names:
        if n not in SETS:
            sys.exit("make_pairs.py: no set %s; the sets are %s" % (n, ", ".join(SETS)))
    cv2.setNumThreads(1)
    for n in names:
        write_set(n, args.out, args.images, args.draw)


if __name__ == "__main__":
    main()
