"""OpenCV's findHomography, findFundamentalMat, findEssentialMat and
recoverPose on kestrel's estimators.

A drop-in for code written against cv2: the same argument order, names and
defaults, the same numeric method constants (cv2.RANSAC works as well as
kestrel.cv.RANSAC), the same point layouts (N x 2, N x 1 x 2, 1 x N x 2,
N x 2 x 1; 3 columns for homogeneous points; float32, float64 or integers)
and the same results: (model, mask) with the model oriented and scaled as
OpenCV's (findHomography(src, dst): dst ~ H src, H[2, 2] = 1;
findFundamentalMat(p1, p2): [p2, 1] F [p1, 1]^T = 0, F[2, 2] = 1) and a
uint8 mask of shape (N, 1), 1 for an inlier.

    import kestrel.cv as kcv
    H, mask = kcv.findHomography(src, dst, kcv.RANSAC, 3.0)

The methods, what runs for them and what that trades:

  findHomography
    0                 least squares over all points (kestrel's normalised
                      DLT), polished by Levenberg-Marquardt on the
                      reprojection error in the second image over all
                      points, as OpenCV polishes it; mask all 1. Not robust:
                      one outlier moves H.
    RANSAC, RHO,      kestrel.homography(mode='fast'): RANSAC with local
    USAC_*            optimisation, then its refinement over the inliers (a
                      robust Sampson cost). One estimator for all of them:
                      RHO's and the USAC variants' own schemes (PROSAC order,
                      MAGSAC scoring, threads) are not reproduced; the answer
                      depends on the threshold, maxIters, confidence and seed.
    LMEDS             refused (ValueError): kestrel has no least-median
                      estimator yet; RANSAC, RHO and USAC_* need a threshold.
  findFundamentalMat, read as OpenCV reads the method:
    exactly 7 points, kestrel's seven-point solver on the normalised points:
    any method but    one or three solutions stacked into a 3 x 3 or 9 x 3
    USAC_*            array, each with F[2, 2] = 1, as OpenCV stacks them
                      (in the order of the cubic's roots as kestrel's solver
                      gives them, not OpenCV's order); mask all 1. No
                      outlier is rejected: the seven pairs are the data.
    FM_8POINT         least squares over all points (the normalised
                      eight-point fit, made rank two); mask all 1. Not robust.
    FM_RANSAC, also   kestrel.fundamental(mode='fast'): RANSAC with an inner
    | FM_7POINT or    RANSAC as local optimisation, then its refinement.
    | FM_8POINT;
    USAC_*
    FM_LMEDS, and     refused (ValueError): OpenCV runs LMedS for these, and
    what OpenCV runs  kestrel has no least-median estimator yet.
    as it: FM_7POINT
    on more than 7
    points, 0, any
    value with FM_LMEDS
  Any other value raises ValueError (unknown method).

Arguments as OpenCV reads them:
  * ransacReprojThreshold <= 0 is OpenCV's default 3 px for RANSAC, RHO and
    FM_RANSAC; the USAC methods take its magnitude (OpenCV squares it), so
    0 finds no inlier and gives (None, a zero mask).
  * maxIters <= 0 runs one sample for RANSAC, RHO and FM_RANSAC, as
    OpenCV's RANSAC and FM_RANSAC run one (OpenCV's RHO answers 0 and -1
    each in a way of its own, not reproduced); for the USAC methods it
    gives (None, a zero mask), as OpenCV gives no model.
  * A set that determines no model gives (None, a zero mask): for method 0,
    FM_8POINT and the seven points, when the equations of the normalised
    points lose rank (their 8th singular value, 7th for seven points, at
    most 1e-6 of the largest; the points of one image coinciding within
    1e-10 of their coordinates' size count as one point). That covers
    copies of one match, fewer than 4 distinct points or all on one line
    for H, fewer than 8 distinct points (7 for the seven-point solver) and
    the pairs of a single plane for F, in float32 as in float64. OpenCV
    answers some of these with a model.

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
  * OpenCV's robust H methods refine by Levenberg-Marquardt on the
    reprojection error; kestrel's refinement minimises a robust Sampson cost.

findEssentialMat and recoverPose (calibrated cameras) take OpenCV 4.6's
forms (a camera matrix; focal and pp; two cameras without distortion) and
read the threshold as OpenCV does, a Sampson distance in pixels; see their
docstrings and docs/essential.md.

Edge cases as OpenCV: findHomography with fewer than 4 points, either
function with point arrays of different lengths, and findFundamentalMat's
USAC methods with fewer than 7 points raise ValueError (OpenCV: cv2.error);
findFundamentalMat's other methods with fewer than 7 points return
(None, None); no model found returns (None, a zero mask).
"""
from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _kestrel


def __dir__() -> list[str]:  # dir() and completion: the exported names, not the imports
    return sorted(__all__)


__all__ = ["findHomography", "findFundamentalMat", "findEssentialMat", "recoverPose", "RANSAC", "LMEDS", "RHO", "FM_7POINT", "FM_8POINT",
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

_H_OFFERED = "0 (all points), RANSAC (8), RHO (16), USAC_DEFAULT .. USAC_MAGSAC (32 .. 38)"
_F_OFFERED = ("FM_8POINT (2), FM_RANSAC (8) (also | FM_7POINT, | FM_8POINT), USAC_DEFAULT .. USAC_MAGSAC "
              "(32 .. 38); on exactly 7 points every value from 0 to 15 (FM_7POINT, FM_LMEDS too) gives the "
              "seven-point solutions")
_NO_LMEDS = "kestrel has no least-median estimator yet; use %s, which take ransacReprojThreshold (pixels)"

# The default threshold of OpenCV's RANSAC, RHO and LMEDS (pixels), for a
# ransacReprojThreshold <= 0.
_DEFAULT_THRESHOLD = 3.0


def _integer(value: Any, what: str) -> int:
    try:
        m = int(value)
        if m != value:
            raise ValueError
    except (TypeError, ValueError):
        raise ValueError("%s: method must be one of OpenCV's integer constants, got %r" % (what, value)) from None
    return m


def _homography_method(value: Any) -> int:
    what = "findHomography"
    m = _integer(value, what)
    if m in (0, RANSAC, RHO) or m in _USAC:
        return m
    if m == LMEDS:
        raise ValueError("%s: method LMEDS (4) is not offered: %s" % (what, _NO_LMEDS % "RANSAC (8), RHO (16) or a "
                                                                      "USAC_* method"))
    raise ValueError("%s: unknown method %d; kestrel offers %s" % (what, m, _H_OFFERED))


def _fm_name(m: int) -> str:
    """OpenCV's spelling of a classic findFundamentalMat method (0 .. 15)."""
    names = [n for bit, n in ((FM_RANSAC, "FM_RANSAC"), (FM_LMEDS, "FM_LMEDS"), (FM_8POINT, "FM_8POINT"),
                              (FM_7POINT, "FM_7POINT")) if m & bit]
    return " | ".join(names) if names else "0"


def _fundamental_method(value: Any, n: int) -> str:
    """What OpenCV runs for `method` on n pairs: '7point', '8point', 'robust'
    or 'usac' ('too few' below 7 pairs for the classic methods). A method
    OpenCV runs as FM_LMEDS raises ValueError."""
    what = "findFundamentalMat"
    m = _integer(value, what)
    if m in _USAC:
        if n < 7:
            raise ValueError("%s: %s needs at least 7 point pairs, got %d" % (what, _USAC[m], n))
        return "usac"
    if not 0 <= m <= 15:
        raise ValueError("%s: unknown method %d; kestrel offers %s" % (what, m, _F_OFFERED))
    # OpenCV's reading of the classic values: below 7 pairs nothing; exactly
    # 7, the seven-point solutions whatever the method; else FM_8POINT alone
    # is the least-squares fit, FM_RANSAC (with the solver bits 1 and 2) is
    # RANSAC, and every other value (FM_LMEDS, FM_7POINT, 0, combinations
    # with FM_LMEDS) is LMedS.
    if n < 7:
        return "too few"
    if n == 7:
        return "7point"
    if m == FM_8POINT:
        return "8point"
    if m & ~3 == FM_RANSAC:
        return "robust"
    read = "" if m == FM_LMEDS else ", which OpenCV runs as FM_LMEDS on more than 7 points,"
    raise ValueError("%s: method %s (%d)%s is not offered: %s" % (what, _fm_name(m), m, read, _NO_LMEDS % (
        "FM_RANSAC (8) or a USAC_* method")))


def _points(p: Any, name: str, what: str) -> npt.NDArray[np.float64]:
    a = np.asarray(p)
    if a.dtype.kind not in "fiu":
        raise ValueError("%s: %s must hold float32 or float64 coordinates, got dtype %s" % (what, name, a.dtype))
    if a.ndim == 3:  # OpenCV's point vectors: N x 1 x k, 1 x N x k, and N x k x 1
        a = a[:, 0, :] if a.shape[1] == 1 else a[0] if a.shape[0] == 1 else a[:, :, 0] if a.shape[2] == 1 else a
    if a.ndim != 2 or a.shape[1] not in (2, 3):
        raise ValueError("%s: %s must be N x 2, N x 1 x 2 or 1 x N x 2 (OpenCV's point layouts; 3 for "
                         "homogeneous points), got shape %s" % (what, name, np.shape(p)))
    a = a.astype(np.float64)
    if a.shape[1] == 3:
        zero = np.flatnonzero(a[:, 2] == 0)
        if len(zero):
            raise ValueError("%s: %s: row %d has w = 0 (a point at infinity)" % (what, name, zero[0]))
        a = a[:, :2] / a[:, 2:]
    bad = np.flatnonzero(~np.isfinite(a).all(axis=1))
    if len(bad):
        raise ValueError("%s: %s: row %d is not a finite point (NaN or infinite coordinate); drop such rows first"
                         % (what, name, bad[0]))
    return a


def _same_count(a: npt.NDArray[Any], b: npt.NDArray[Any], n1: str, n2: str, what: str) -> None:
    if len(a) != len(b):
        raise ValueError("%s: %s and %s hold different numbers of points (%d and %d)"
                         % (what, n1, n2, len(a), len(b)))


def _threshold(t: Any, usac: bool, what: str) -> float:
    """ransacReprojThreshold as OpenCV reads it: RANSAC, RHO (and LMEDS) take
    a value <= 0 as their default 3 px; the USAC methods square it, so -t is
    t and 0 is 0."""
    d = float(t)
    if not np.isfinite(d):
        raise ValueError("%s: ransacReprojThreshold must be a finite distance in pixels, got %r" % (what, t))
    if usac:
        return abs(d)
    return d if d > 0 else _DEFAULT_THRESHOLD


def _mask(inliers: npt.NDArray[np.bool_]) -> npt.NDArray[np.uint8]:
    return inliers.astype(np.uint8).reshape(-1, 1)


def _no_model(n: int) -> _Result:
    return None, np.zeros((n, 1), np.uint8)


def _normaliser(p: npt.NDArray[np.float64]) -> Optional[npt.NDArray[np.float64]]:
    """The similarity that moves the points' centroid to the origin and makes
    their mean distance from it sqrt(2); None when the points coincide (their
    spread at most 1e-10 of their largest coordinate, rounding's scale)."""
    c = p.mean(axis=0)
    d = float(np.linalg.norm(p - c, axis=1).mean())
    if not d > 1e-10 * float(np.abs(p).max()):
        return None
    s = np.sqrt(2) / d
    return np.array([[s, 0, -s * c[0]], [0, s, -s * c[1]], [0, 0, 1]])


def _apply(T: npt.NDArray[np.float64], p: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The N x 2 points p moved by the similarity T."""
    q: npt.NDArray[np.float64] = p @ T[:2, :2].T + T[:2, 2]
    return q


# A model is determined by the pairs when their design (the equations of the
# normalised points) has full rank: the singular value that must not vanish
# (the 8th, the 7th for seven points) lies above 1e-6 of the largest. Exactly
# degenerate sets (fewer than 4 distinct points or all on a line for H; fewer
# than 8 distinct points or the pairs of one plane for F) sit at rounding
# (1e-16 in float64, 1e-8 in float32); general sets at 1e-3 and above.
_RANK_TOL = 1e-6


def _determined(p1: npt.NDArray[np.float64], p2: npt.NDArray[np.float64], kind: str, rank: int) -> bool:
    T1, T2 = _normaliser(p1), _normaliser(p2)
    if T1 is None or T2 is None:
        return False
    (x, y), (u, v) = _apply(T1, p1).T, _apply(T2, p2).T
    one, zero = np.ones_like(x), np.zeros_like(x)
    if kind == "H":
        A = np.r_[np.c_[x, y, one, zero, zero, zero, -u * x, -u * y, -u],
                  np.c_[zero, zero, zero, x, y, one, -v * x, -v * y, -v]]
    else:
        A = np.c_[u * x, u * y, u, v * x, v * y, v, x, y, one]
    if len(A) < rank:
        return False
    s = np.linalg.svd(A, compute_uv=False)
    return bool(s[rank - 1] > _RANK_TOL * s[0])


def _scaled(H: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """H[2, 2] = 1, or unit norm with the largest entry positive when that entry is about 0 (kestrel's rule)."""
    nrm = float(np.linalg.norm(H))
    k = int(np.argmax(np.abs(H).ravel(order="F")))
    scale = float(H[2, 2]) if abs(H[2, 2]) > 1e-8 * nrm else nrm * float(np.sign(H.ravel(order="F")[k]))
    out: npt.NDArray[np.float64] = H / scale
    return out


def _polish_homography(H: npt.NDArray[np.float64], src: npt.NDArray[np.float64],
                       dst: npt.NDArray[np.float64], iterations: int = 50) -> npt.NDArray[np.float64]:
    """Levenberg-Marquardt on the reprojection error in the second image,
    sum_i |dst_i - H src_i|^2 over all pairs, from H. It runs on the
    normalised points (the same cost up to the factor of dst's scale) with
    all nine entries of H as parameters, renormalised after each step; a step
    is taken only when it lowers the cost, so the result is never worse."""
    T1, T2 = _normaliser(src), _normaliser(dst)
    if T1 is None or T2 is None:
        return H
    a = np.c_[_apply(T1, src), np.ones(len(src))]
    b = _apply(T2, dst)

    def residuals(h: npt.NDArray[np.float64]) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        p = a @ h.reshape(3, 3).T
        return (p[:, :2] / p[:, 2:] - b).ravel(), p

    h = (T2 @ H @ np.linalg.inv(T1)).ravel()
    h = h / np.linalg.norm(h)
    r, p = residuals(h)
    cost = float(r @ r)
    lam = 1e-3
    for _ in range(iterations):
        if not cost > 0:
            break
        w = p[:, 2:]
        J = np.zeros((len(a), 2, 9))
        J[:, 0, 0:3] = a / w
        J[:, 1, 3:6] = a / w
        J[:, 0, 6:9] = -(p[:, 0:1] / w) * a / w
        J[:, 1, 6:9] = -(p[:, 1:2] / w) * a / w
        J2 = J.reshape(-1, 9)
        A = J2.T @ J2
        g = J2.T @ r
        d = np.diag(A).copy()
        improved = False
        for _ in range(12):
            try:
                step = np.linalg.solve(A + lam * np.diag(d), -g)
            except np.linalg.LinAlgError:
                lam *= 10
                continue
            h2: npt.NDArray[np.float64] = (h + step) / np.linalg.norm(h + step)
            r2, p2 = residuals(h2)
            c2 = float(r2 @ r2)
            if c2 < cost:
                improved = cost - c2 > 1e-12 * cost
                h, r, p, cost = h2, r2, p2, c2
                lam = max(lam / 10, 1e-12)
                break
            lam *= 10
        if not improved:
            break
    return _scaled(np.linalg.inv(T2) @ h.reshape(3, 3) @ T1)


def _samples(maxIters: Any) -> Any:
    """maxIters as kestrel's max_samples: at least one sample, as OpenCV's RANSAC and RHO run one for <= 0."""
    return maxIters if maxIters >= 1 else 1


def findHomography(srcPoints: npt.ArrayLike, dstPoints: npt.ArrayLike, method: int = 0,
                   ransacReprojThreshold: float = 3, mask: Any = None, maxIters: int = 2000,
                   confidence: float = 0.995, *, seed: float | None = 1) -> _Result:
    """H with dstPoints ~ H srcPoints, H[2, 2] = 1, and the inlier mask, as
    cv2.findHomography(srcPoints, dstPoints, method, ransacReprojThreshold,
    mask, maxIters, confidence) returns them.

    method                 0: least squares over all points, polished by
                           Levenberg-Marquardt on the reprojection error in
                           the second image (mask all 1); RANSAC, RHO or a
                           USAC_* value: kestrel.homography in the fast mode,
                           refined; LMEDS raises ValueError (kestrel has no
                           least-median estimator).
    ransacReprojThreshold  kestrel's max_distance (pixels; a Sampson distance,
                           see the module's text); used by the robust methods.
                           <= 0 is OpenCV's default 3 for RANSAC and RHO; the
                           USAC methods take its magnitude.
    mask                   accepted for OpenCV's signature and ignored (the
                           mask is returned).
    maxIters               at most this many samples (kestrel's max_samples);
                           <= 0 runs one for RANSAC and RHO, and gives no
                           model for the USAC methods, as in OpenCV.
    confidence             the stopping rule's confidence: for RANSAC
                           0 < confidence < 1, as OpenCV requires; for RHO and
                           USAC_* at most 1 (<= 0 stops at the first model).
    seed                   kestrel's seed (keyword only; None continues the
                           thread's sequence).

    Returns (H, mask): H 3 x 3 float64, mask uint8 (N, 1); (None, zero mask)
    when no model is found, or (method 0) the points determine none. Fewer
    than 4 points, arrays of different lengths, points that are not finite:
    ValueError.
    """
    what = "findHomography"
    m = _homography_method(method)
    src = _points(srcPoints, "srcPoints", what)
    dst = _points(dstPoints, "dstPoints", what)
    _same_count(src, dst, "srcPoints", "dstPoints", what)
    n = len(src)
    if n < 4:
        raise ValueError("%s: at least 4 point pairs are needed, got %d" % (what, n))
    if m == 0:
        if not _determined(src, dst, "H", 8):
            return _no_model(n)
        H = _kestrel.fit_all("homography", src, dst)
        if H is None or not H.any():
            return _no_model(n)
        return _polish_homography(H, src, dst), np.ones((n, 1), np.uint8)
    c = float(confidence)
    if m == RANSAC and not 0 < c < 1:
        raise ValueError("%s: confidence must lie between 0 and 1 for RANSAC, got %r" % (what, confidence))
    if not c <= 1:
        raise ValueError("%s: confidence must be at most 1, got %r" % (what, confidence))
    if m in _USAC and maxIters <= 0:
        return _no_model(n)
    from . import homography
    est = homography(src, dst, max_distance=_threshold(ransacReprojThreshold, m in _USAC, what), conf=c,
                     max_samples=_samples(maxIters), seed=seed, mode="fast")
    if est.status != 0:
        return _no_model(n)
    return est.model, _mask(est.inliers)


def findFundamentalMat(points1: npt.ArrayLike, points2: npt.ArrayLike, method: int = FM_RANSAC,
                       ransacReprojThreshold: float = 3, confidence: float = 0.99, maxIters: int = 1000,
                       mask: Any = None, *, seed: float | None = 1) -> _Result:
    """F with [points2, 1] F [points1, 1]^T = 0, F[2, 2] = 1, and the inlier
    mask, as cv2.findFundamentalMat(points1, points2, method,
    ransacReprojThreshold, confidence, maxIters) returns them.

    method                 read as OpenCV reads it. Exactly 7 points, any
                           method but USAC_*: the seven-point solutions, 1 to
                           3 stacked into a 3k x 3 array (mask all 1).
                           FM_8POINT: least squares over all points (at least
                           8; mask all 1). FM_RANSAC (also | FM_7POINT,
                           | FM_8POINT) or a USAC_* value: kestrel.fundamental
                           in the fast mode. What OpenCV runs as LMedS
                           (FM_LMEDS, FM_7POINT on more than 7 points, 0,
                           combinations with FM_LMEDS) raises ValueError.
    ransacReprojThreshold  kestrel's max_distance (pixels; a Sampson distance);
                           <= 0 is OpenCV's default 3 for FM_RANSAC; the
                           USAC methods take its magnitude.
    confidence             the stopping rule's confidence, at most 1.
    maxIters               at most this many samples (kestrel's max_samples);
                           <= 0 runs one for FM_RANSAC and gives no model for
                           the USAC methods, as in OpenCV.
    mask                   accepted for OpenCV's signature and ignored.
    seed                   kestrel's seed (keyword only).

    Returns (F, mask); (None, None) for fewer than 7 points, as OpenCV
    (ValueError for a USAC method, as OpenCV raises); (None, zero mask) when
    no model is found or the points determine none.
    """
    what = "findFundamentalMat"
    p1 = _points(points1, "points1", what)
    p2 = _points(points2, "points2", what)
    _same_count(p1, p2, "points1", "points2", what)
    n = len(p1)
    run = _fundamental_method(method, n)
    if run == "too few":
        return None, None
    if run == "7point":
        if not _determined(p1, p2, "F", 7):
            return _no_model(n)
        models = _kestrel.seven_point(p1, p2)
        if not models:
            return _no_model(n)
        return np.vstack(models), np.ones((n, 1), np.uint8)
    if run == "8point":
        if not _determined(p1, p2, "F", 8):
            return _no_model(n)
        F = _kestrel.fit_all("fundamental", p1, p2)
        if F is None or not F.any():
            return _no_model(n)
        return F, np.ones((n, 1), np.uint8)
    c = float(confidence)
    if not c <= 1:
        raise ValueError("%s: confidence must be at most 1, got %r" % (what, confidence))
    if run == "usac" and maxIters <= 0:
        return _no_model(n)
    from . import fundamental
    est = fundamental(p1, p2, max_distance=_threshold(ransacReprojThreshold, run == "usac", what), conf=c,
                      max_samples=_samples(maxIters), seed=seed, mode="fast")
    if est.status != 0:
        return _no_model(n)
    return est.model, _mask(est.inliers)


# ------------------------------------------------------- essential matrix

_E_OFFERED = "RANSAC (8), USAC_DEFAULT .. USAC_MAGSAC (32 .. 38)"


def _essential_method(value: Any) -> int:
    """OpenCV's reading of findEssentialMat's method: RANSAC is RANSAC, the
    USAC values are USAC, and every other value runs LMedS."""
    what = "findEssentialMat"
    m = _integer(value, what)
    if m == RANSAC or m in _USAC:
        return m
    name = "LMEDS (4)" if m == LMEDS else "%d, which OpenCV runs as LMEDS," % m
    raise ValueError("%s: method %s is not offered: %s" % (what, name, _NO_LMEDS % (
        "RANSAC (8) or a USAC_* method")))


def _camera(K: Any, name: str, what: str) -> npt.NDArray[np.float64]:
    a = np.asarray(K)
    if a.dtype.kind not in "fiu" or a.shape != (3, 3):
        raise ValueError("%s: %s must be a 3 x 3 camera matrix, got %s" % (
            what, name, "dtype %s" % a.dtype if a.dtype.kind not in "fiu" else "shape %s" % (a.shape,)))
    return a.astype(np.float64)


def _no_distortion(D: Any, name: str, what: str) -> None:
    """kestrel takes pinhole pixels: distortion coefficients must be absent or zero."""
    if D is None:
        return
    d = np.asarray(D, dtype=np.float64).ravel()
    if d.size and np.any(d != 0):
        raise ValueError("%s: %s: kestrel has no lens distortion model; undistort the points first "
                         "(cv2.undistortPoints(p, K, D, P=K)) and pass None" % (what, name))


def _inverse_camera(K: npt.NDArray[np.float64], name: str, what: str) -> npt.NDArray[np.float64]:
    if not np.isfinite(K).all() or abs(np.linalg.det(K)) <= 1e-12 * float(np.abs(K).max()) ** 3:
        raise ValueError("%s: %s is singular or not finite" % (what, name))
    out: npt.NDArray[np.float64] = np.linalg.inv(K)
    return out


def _focal_camera(focal: Any, pp: Any) -> npt.NDArray[np.float64]:
    cx, cy = (float(v) for v in np.asarray(pp, dtype=np.float64).ravel()[:2])
    f = float(focal)
    return np.array([[f, 0, cx], [0, f, cy], [0, 0, 1.0]])


def _mean_focal(K: npt.NDArray[np.float64]) -> float:
    return (abs(float(K[0, 0])) + abs(float(K[1, 1]))) / 2


def _point_pairs(points1: npt.ArrayLike, points2: npt.ArrayLike,
                 what: str) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The two point arrays of an essential-matrix call, read as OpenCV reads
    them, of the same nonzero length (ValueError otherwise)."""
    p1 = _points(points1, "points1", what)
    p2 = _points(points2, "points2", what)
    _same_count(p1, p2, "points1", "points2", what)
    if len(p1) == 0:
        raise ValueError("%s: no point pairs" % what)
    return p1, p2


def _bind_form(what: str, names: Tuple[str, ...], args: Tuple[Any, ...], kwargs: Dict[str, Any],
               fixed: int) -> Dict[str, Any]:
    """The arguments after the `fixed` leading ones, bound by position and by
    name to the names of the form the call was read as (TypeError as Python's
    own for too many, unknown or doubled arguments)."""
    if len(args) > len(names):
        raise TypeError("%s() takes at most %d arguments in this form, got %d" % (what, len(names) + fixed,
                                                                                len(args) + fixed))
    given: Dict[str, Any] = dict(zip(names, args))
    for k, v in kwargs.items():
        if k not in names:
            raise TypeError("%s() got an unexpected keyword argument '%s' (this form takes %s)"
                            % (what, k, ", ".join(names)))
        if k in given:
            raise TypeError("%s() got multiple values for argument '%s'" % (what, k))
        given[k] = v
    return given


def findEssentialMat(points1: npt.ArrayLike, points2: npt.ArrayLike, *args: Any, seed: float | None = 1,
                     **kwargs: Any) -> _Result:
    """E with [x2, 1] E [x1, 1]^T = 0 for the normalised points x = K^-1 (u, v, 1)
    and the inlier mask, as cv2.findEssentialMat returns them, in OpenCV
    4.6's three forms (positionally or by OpenCV's names):

      findEssentialMat(points1, points2, cameraMatrix, method=RANSAC, prob=0.999,
                       threshold=1.0, maxIters=1000, mask=None)
      findEssentialMat(points1, points2, focal=1.0, pp=(0, 0), method=RANSAC,
                       prob=0.999, threshold=1.0, maxIters=1000, mask=None)
      findEssentialMat(points1, points2, cameraMatrix1, distCoeffs1, cameraMatrix2,
                       distCoeffs2, method=RANSAC, prob=0.999, threshold=1.0, mask=None)

    The first form is told from the second by a 3 x 3 third argument, from
    the third by a fourth argument that is no method (the distortion
    coefficients). kestrel.essential(mode fast, refined) runs for RANSAC and
    every USAC_* value; what OpenCV runs as LMedS (LMEDS and every other
    value) raises ValueError.

    threshold   pixels, as OpenCV reads it: the Sampson distance of a pair
                (in the first camera's pixels) at most |threshold|, i.e.
                kestrel's threshold=threshold**2. With two cameras OpenCV
                measures it in the pixels of their mean focal length
                (fx1 + fy1 + fx2 + fy2) / 4; kestrel scales it onto the
                first camera's pixels.
    prob        the stopping rule's confidence: for RANSAC 0 < prob < 1, as
                OpenCV requires; for USAC_* at most 1.
    maxIters    at most this many samples; <= 0 runs one. The two-camera
                form has none (1000).
    distCoeffs1, distCoeffs2   None or zeros: kestrel takes pinhole pixels
                (undistort them first); others raise ValueError.
    mask        accepted for OpenCV's signature and ignored.
    seed        kestrel's seed (keyword only).

    Returns (E, mask): E 3 x 3 float64 of unit Frobenius norm, mask uint8
    (N, 1); for exactly 5 pairs and RANSAC every solution of the five-point
    solver stacked into a 3k x 3 array, mask all 1, as OpenCV stacks them;
    (None, None) for fewer than 5 pairs; (None, zero mask) when no model is
    found. A camera matrix that is not 3 x 3, singular or not finite, arrays
    of different lengths or no points raise ValueError (OpenCV: cv2.error,
    or (None, mask) for a singular matrix).
    """
    what = "findEssentialMat"
    names3: Tuple[str, ...] = ("cameraMatrix1", "distCoeffs1", "cameraMatrix2", "distCoeffs2", "method", "prob",
                               "threshold", "mask")
    names1: Tuple[str, ...] = ("cameraMatrix", "method", "prob", "threshold", "maxIters", "mask")
    names2: Tuple[str, ...] = ("focal", "pp", "method", "prob", "threshold", "maxIters", "mask")
    # The two-camera form: by its names, or a matrix in the first and third place
    # (the first form has the method and prob there).
    if "cameraMatrix1" in kwargs or (len(args) >= 3 and np.ndim(args[0]) == 2 and np.ndim(args[2]) == 2):
        form, names = 3, names3
    elif "cameraMatrix" in kwargs or (args and np.ndim(args[0]) == 2):
        form, names = 1, names1
    else:
        form, names = 2, names2
    given = _bind_form(what, names, args, kwargs, 2)
    m = _essential_method(given.get("method", RANSAC))
    p1, p2 = _point_pairs(points1, points2, what)
    n = len(p1)
    if form == 1:
        if "cameraMatrix" not in given:
            raise TypeError("%s() missing the argument 'cameraMatrix'" % what)
        K1 = K2 = _camera(given["cameraMatrix"], "cameraMatrix", what)
        scale = 1.0
    elif form == 2:
        K1 = K2 = _focal_camera(given.get("focal", 1.0), given.get("pp", (0.0, 0.0)))
        scale = 1.0
    else:
        for k in ("cameraMatrix1", "cameraMatrix2"):
            if k not in given:
                raise TypeError("%s() missing the argument '%s'" % (what, k))
        K1 = _camera(given["cameraMatrix1"], "cameraMatrix1", what)
        K2 = _camera(given["cameraMatrix2"], "cameraMatrix2", what)
        _no_distortion(given.get("distCoeffs1"), "distCoeffs1", what)
        _no_distortion(given.get("distCoeffs2"), "distCoeffs2", what)
        mean = (_mean_focal(K1) + _mean_focal(K2)) / 2
        scale = _mean_focal(K1) / mean if mean > 0 else 1.0
    if n < 5:
        return None, None
    c = float(given.get("prob", 0.999))
    if m == RANSAC and not 0 < c < 1:
        raise ValueError("%s: prob must lie between 0 and 1 for RANSAC, got %r" % (what, c))
    if not c <= 1:
        raise ValueError("%s: prob must be at most 1, got %r" % (what, c))
    t = float(given.get("threshold", 1.0))
    if not np.isfinite(t):
        raise ValueError("%s: threshold must be a finite distance in pixels, got %r" % (what, t))
    from . import essential
    if n == 5 and m == RANSAC:
        K1i, K2i = _inverse_camera(K1, "cameraMatrix1" if form == 3 else "cameraMatrix", what), \
            _inverse_camera(K2, "cameraMatrix2" if form == 3 else "cameraMatrix", what)
        n1 = np.c_[p1, np.ones(5)] @ K1i.T
        n2 = np.c_[p2, np.ones(5)] @ K2i.T
        models = _kestrel.five_point(n1[:, :2] / n1[:, 2:], n2[:, :2] / n2[:, 2:])
        if not models:
            return _no_model(n)
        return np.vstack(models), np.ones((n, 1), np.uint8)
    est = essential(p1, p2, K1, K2, threshold=(t * scale) ** 2, conf=c,
                    max_samples=_samples(given.get("maxIters", 1000)), seed=seed)
    if est.status != 0:
        return _no_model(n)
    E = est.model / np.linalg.norm(est.model)
    return E, _mask(est.inliers)


def recoverPose(E: npt.ArrayLike, points1: npt.ArrayLike, points2: npt.ArrayLike, *args: Any,
                **kwargs: Any) -> Tuple[int, npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.uint8]]:
    """(count, R, t, mask) as cv2.recoverPose(E, points1, points2, ...)
    returns them, in OpenCV 4.6's two forms of a given E:

      recoverPose(E, points1, points2, cameraMatrix, R=None, t=None, mask=None)
      recoverPose(E, points1, points2, R=None, t=None, focal=1.0, pp=(0, 0), mask=None)

    Of E's four poses, the one with the most of the pairs `mask` marks in
    front of both cameras (kestrel's cheirality test: the two rays
    triangulated by their common perpendicular, both depths positive and
    below 50 baselines, as OpenCV's distance limit); E may come from any
    estimator (kestrel's or OpenCV's), with [x2, 1] E [x1, 1]^T = 0 for the
    normalised points.

    R, t        accepted for OpenCV's signature and ignored (returned).
    mask        None: every pair is tried; else an array of N values, the
                nonzero ones tried. The mask returned keeps the value of
                each pair tried that lies in front (255 where no mask was
                given, as OpenCV) and is 0 elsewhere; it has the shape of
                the mask given, else (N, 1).

    OpenCV's third form, recoverPose(points1, points2, cameraMatrix1,
    distCoeffs1, cameraMatrix2, distCoeffs2, ...), which estimates E first,
    is not offered (ValueError): kestrel.essential(points1, points2, K1, K2)
    gives E and the pose of two cameras in one call.

    Returns count (the number in front, int), R 3 x 3 float64, t 3 x 1 float64
    of unit norm (x2 ~ R x1 + t), mask uint8. An E that is not a 3 x 3
    matrix of rank at least two gives count 0, R = I, t = 0 (OpenCV raises
    for the shape and answers some pose for the rank).
    """
    what = "recoverPose"
    names1: Tuple[str, ...] = ("cameraMatrix", "R", "t", "mask")
    names2: Tuple[str, ...] = ("R", "t", "focal", "pp", "mask")
    # The focal form: by its names, or a scalar third argument after R, t.
    if "focal" in kwargs or "pp" in kwargs or not args or (len(args) >= 3 and np.ndim(args[2]) == 0):
        form, names = 2, names2
    else:
        form, names = 1, names1
    given = _bind_form(what, names, args, kwargs, 3)
    Em = np.asarray(E)
    if Em.shape != (3, 3) and np.shape(points2) == (3, 3):
        raise ValueError("%s: the two-camera form recoverPose(points1, points2, cameraMatrix1, distCoeffs1, "
                         "cameraMatrix2, distCoeffs2, ...) is not offered; kestrel.essential(points1, points2, K1, "
                         "K2) gives E, R, t and the pairs in front in one call" % what)
    if Em.dtype.kind not in "fiu" or Em.shape != (3, 3):
        raise ValueError("%s: E must be a 3 x 3 matrix, got %s" % (what, "shape %s" % (Em.shape,)))
    p1, p2 = _point_pairs(points1, points2, what)
    n = len(p1)
    if form == 1:
        K = _camera(given["cameraMatrix"], "cameraMatrix", what)
    else:
        K = _focal_camera(given.get("focal", 1.0), given.get("pp", (0.0, 0.0)))
    mask = given.get("mask")
    shape: Tuple[int, ...] = (n, 1)
    if mask is None:
        values = np.full(n, 255, np.uint8)
        tried = np.ones(n, bool)
    else:
        mk = np.asarray(mask)
        if mk.size != n:
            raise ValueError("%s: mask must hold one value per pair (%d), got %d" % (what, n, mk.size))
        values = mk.reshape(-1).astype(np.uint8)
        tried = mk.reshape(-1) != 0
        shape = mk.shape
    count, R, t, front = _kestrel.recover_pose(Em.astype(np.float64), p1, p2, K, K, tried)
    out = np.where(front, values, 0).astype(np.uint8).reshape(shape)
    return int(count), R, t.reshape(3, 1), out
