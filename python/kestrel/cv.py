"""OpenCV's findHomography and findFundamentalMat on kestrel's estimators.

A drop-in for code written against cv2: the same argument order, names and
defaults, the same numeric method constants (cv2.RANSAC works as well as
kestrel.cv.RANSAC), the same point layouts (N x 2, N x 1 x 2, float32 or
float64) and the same results: (model, mask) with the model oriented and
scaled as OpenCV's (findHomography(src, dst): dst ~ H src, H[2, 2] = 1;
findFundamentalMat(p1, p2): [p2, 1] F [p1, 1]^T = 0, F[2, 2] = 1) and a
uint8 mask of shape (N, 1), 1 for an inlier.

    import kestrel.cv as kcv
    H, mask = kcv.findHomography(src, dst, kcv.RANSAC, 3.0)

The methods and what runs for them:

  findHomography       0                 least squares over all points (the
                                         normalised DLT of kestrel's core); mask all 1
                       RANSAC, USAC_*    kestrel.homography(mode='fast'), with
                                         its refinement (as OpenCV refines H
                                         over the inliers)
                       LMEDS, RHO        refused (ValueError naming them)
  findFundamentalMat   FM_8POINT         least squares over all points (the
                                         normalised eight-point fit, made rank
                                         two); at least 8 points; mask all 1
                       FM_RANSAC, USAC_* kestrel.fundamental(mode='fast')
                       FM_7POINT, FM_LMEDS  refused (ValueError naming them)

Where kestrel cannot behave as OpenCV:
  * ransacReprojThreshold t is read as kestrel's max_distance=t. OpenCV
    compares a one-sided distance (the reprojection error in the second
    image for H, the distance to the epipolar line for F) with t; kestrel a
    Sampson distance, which spreads the error over both images, with
    threshold t**2 / 2. To first order both keep the same inliers; near the
    threshold a few points may fall on the other side.
  * maxIters is kestrel's max_samples: at most that many samples, and the
    stopping rule at `confidence` ends the run earlier, as in OpenCV. The
    samples themselves (and so the answers) are kestrel's, not OpenCV's:
    the same call twice gives the same answer (seed 1 unless seed= is given).
  * Points that are not finite (NaN, inf) raise ValueError, where OpenCV
    answers from them.
  * With exactly 7 points FM_RANSAC gives kestrel's one model, where OpenCV
    may stack up to three 3 x 3 solutions into a 9 x 3 array.
  * OpenCV's H methods also refine by Levenberg-Marquardt on the
    reprojection error; kestrel refines on the Sampson error.

Edge cases as OpenCV: findHomography with fewer than 4 points, and either
function with point arrays of different lengths, raise ValueError (OpenCV:
cv2.error); findFundamentalMat with fewer than 7 points (8 for FM_8POINT)
returns (None, None); no model found returns (None, a zero mask).
"""
from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _kestrel


def __dir__() -> list[str]:  # dir() and completion: the exported names, not the imports
    return sorted(__all__)


__all__ = ["findHomography", "findFundamentalMat", "RANSAC", "LMEDS", "RHO", "FM_7POINT", "FM_8POINT",
           "FM_LMEDS", "FM_RANSAC", "USAC_DEFAULT", "USAC_PARALLEL", "USAC_FM_8PTS", "USAC_FAST",
           "USAC_ACCURATE", "USAC_PROSAC", "USAC_MAGSAC"]

# OpenCV's values (calib3d).
LMEDS: int = 4
RANSAC: int = 8
RHO: int = 16
FM_7POINT: int = 1
FM_8POINT: int = 2
FM_LMEDS: int = 4
FM_RANSAC: int = 8
USAC_DEFAULT: int = 32
USAC_PARALLEL: int = 33
USAC_FM_8PTS: int = 34
USAC_FAST: int = 35
USAC_ACCURATE: int = 36
USAC_PROSAC: int = 37
USAC_MAGSAC: int = 38

_USAC: Dict[int, str] = {USAC_DEFAULT: "USAC_DEFAULT", USAC_PARALLEL: "USAC_PARALLEL", USAC_FM_8PTS: "USAC_FM_8PTS",
                         USAC_FAST: "USAC_FAST", USAC_ACCURATE: "USAC_ACCURATE", USAC_PROSAC: "USAC_PROSAC",
                         USAC_MAGSAC: "USAC_MAGSAC"}

_Result = Tuple[Optional[npt.NDArray[np.float64]], Optional[npt.NDArray[np.uint8]]]


def _method(value: Any, robust: Dict[int, str], fit: Dict[int, str], refused: Dict[int, str], what: str) -> int:
    try:
        m = int(value)
        if m != value:
            raise ValueError
    except (TypeError, ValueError):
        raise ValueError("%s: method must be one of OpenCV's integer constants, got %r" % (what, value)) from None
    if m in robust or m in fit:
        return m
    offered = ", ".join("%s (%d)" % (n, k) for k, n in sorted({**fit, **robust}.items()))
    if m in refused:
        raise ValueError("%s: method %s (%d) is not offered by kestrel; use one of %s"
                         % (what, refused[m], m, offered))
    raise ValueError("%s: unknown method %d; kestrel offers %s" % (what, m, offered))


def _points(p: Any, name: str, what: str) -> npt.NDArray[np.float64]:
    a = np.asarray(p)
    if a.dtype.kind not in "fiu":
        raise ValueError("%s: %s must hold float32 or float64 coordinates, got dtype %s" % (what, name, a.dtype))
    if a.ndim == 3 and a.shape[1] == 1:
        a = a[:, 0, :]
    if a.ndim != 2 or a.shape[1] not in (2, 3):
        raise ValueError("%s: %s must be N x 2 or N x 1 x 2 (OpenCV's point layouts), got shape %s"
                         % (what, name, a.shape))
    return a.astype(np.float64)


def _same_count(a: npt.NDArray[Any], b: npt.NDArray[Any], n1: str, n2: str, what: str) -> None:
    if len(a) != len(b):
        raise ValueError("%s: %s and %s hold different numbers of points (%d and %d)"
                         % (what, n1, n2, len(a), len(b)))


def _threshold(t: Any, what: str) -> float:
    d = float(t)
    if not np.isfinite(d) or d < 0:
        raise ValueError("%s: ransacReprojThreshold must be a finite distance >= 0 in pixels, got %r" % (what, t))
    return d


def _mask(inliers: npt.NDArray[np.bool_]) -> npt.NDArray[np.uint8]:
    return inliers.astype(np.uint8).reshape(-1, 1)


def findHomography(srcPoints: npt.ArrayLike, dstPoints: npt.ArrayLike, method: int = 0,
                   ransacReprojThreshold: float = 3, mask: Any = None, maxIters: int = 2000,
                   confidence: float = 0.995, *, seed: float | None = 1) -> _Result:
    """H with dstPoints ~ H srcPoints, H[2, 2] = 1, and the inlier mask, as
    cv2.findHomography(srcPoints, dstPoints, method, ransacReprojThreshold,
    mask, maxIters, confidence) returns them.

    method                 0: least squares over all points (mask all 1);
                           RANSAC or a USAC_* value: kestrel.homography in
                           the fast mode, refined; LMEDS and RHO raise ValueError.
    ransacReprojThreshold  kestrel's max_distance (pixels; a Sampson distance,
                           see the module's text); used by the robust methods.
    mask                   accepted for OpenCV's signature and ignored (the
                           mask is returned).
    maxIters               at most this many samples (kestrel's max_samples).
    confidence             the stopping rule's confidence, 0 < confidence < 1
                           as OpenCV requires.
    seed                   kestrel's seed (keyword only; None continues the
                           thread's sequence).

    Returns (H, mask): H 3 x 3 float64, mask uint8 (N, 1); (None, zero mask)
    when no model is found. Fewer than 4 points, arrays of different lengths,
    points that are not finite: ValueError.
    """
    what = "findHomography"
    m = _method(method, {RANSAC: "RANSAC", **_USAC}, {0: "0 (all points)"}, {LMEDS: "LMEDS", RHO: "RHO"}, what)
    src = _points(srcPoints, "srcPoints", what)
    dst = _points(dstPoints, "dstPoints", what)
    _same_count(src, dst, "srcPoints", "dstPoints", what)
    if len(src) < 4:
        raise ValueError("%s: at least 4 point pairs are needed, got %d" % (what, len(src)))
    if m == 0:
        H = _kestrel.fit_all("homography", src, dst)
        if H is None or not H.any():
            return None, np.zeros((len(src), 1), np.uint8)
        return H, np.ones((len(src), 1), np.uint8)
    c = float(confidence)
    if not 0 < c < 1:
        raise ValueError("%s: confidence must lie between 0 and 1, got %r" % (what, confidence))
    from . import homography
    est = homography(src, dst, max_distance=_threshold(ransacReprojThreshold, what), conf=c,
                     max_samples=maxIters, seed=seed, mode="fast")
    if est.status != 0:
        return None, np.zeros((len(src), 1), np.uint8)
    return est.model, _mask(est.inliers)


def findFundamentalMat(points1: npt.ArrayLike, points2: npt.ArrayLike, method: int = FM_RANSAC,
                       ransacReprojThreshold: float = 3, confidence: float = 0.99, maxIters: int = 1000,
                       mask: Any = None, *, seed: float | None = 1) -> _Result:
    """F with [points2, 1] F [points1, 1]^T = 0, F[2, 2] = 1, and the inlier
    mask, as cv2.findFundamentalMat(points1, points2, method,
    ransacReprojThreshold, confidence, maxIters) returns them.

    method                 FM_8POINT: least squares over all points (at least
                           8; mask all 1); FM_RANSAC or a USAC_* value:
                           kestrel.fundamental in the fast mode; FM_7POINT
                           and FM_LMEDS raise ValueError.
    ransacReprojThreshold  kestrel's max_distance (pixels; a Sampson distance).
    confidence             the stopping rule's confidence, at most 1.
    maxIters               at most this many samples (kestrel's max_samples).
    mask                   accepted for OpenCV's signature and ignored.
    seed                   kestrel's seed (keyword only).

    Returns (F, mask); (None, None) for fewer than 7 points (8 for
    FM_8POINT), as OpenCV; (None, zero mask) when no model is found.
    """
    what = "findFundamentalMat"
    m = _method(method, {FM_RANSAC: "FM_RANSAC", **_USAC}, {FM_8POINT: "FM_8POINT"},
                {FM_7POINT: "FM_7POINT", FM_LMEDS: "FM_LMEDS"}, what)
    p1 = _points(points1, "points1", what)
    p2 = _points(points2, "points2", what)
    _same_count(p1, p2, "points1", "points2", what)
    if m == FM_8POINT:
        if len(p1) < 8:
            return None, None
        F = _kestrel.fit_all("fundamental", p1, p2)
        if F is None or not F.any():
            return None, np.zeros((len(p1), 1), np.uint8)
        return F, np.ones((len(p1), 1), np.uint8)
    if len(p1) < 7:
        return None, None
    c = float(confidence)
    if not c <= 1:
        raise ValueError("%s: confidence must be at most 1, got %r" % (what, confidence))
    from . import fundamental
    est = fundamental(p1, p2, max_distance=_threshold(ransacReprojThreshold, what), conf=c, max_samples=maxIters,
                      seed=seed, mode="fast")
    if est.status != 0:
        return None, np.zeros((len(p1), 1), np.uint8)
    return est.model, _mask(est.inliers)
