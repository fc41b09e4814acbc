"""Robust two-view geometry: the plane homography H and the fundamental
matrix F by RANSAC with local optimisation.

Points are N x 2 arrays (x, y) in pixels, or N x 3 homogeneous (x, y, w),
also N x 1 x 2 as OpenCV keeps them; row i of x1 and row i of x2 are one
match. The models follow OpenCV's orientation and scale:

  homography(x1, x2)   -> H with x2 ~ H @ [x1, 1]   (as cv2.findHomography(x1, x2))
  fundamental(x1, x2)  -> F with [x2, 1] @ F @ [x1, 1] = 0   (as cv2.findFundamentalMat(x1, x2))
  essential(x1, x2, K1) -> E with [x2n, 1] @ E @ [x1n, 1] = 0, xn = K^-1 x, and the pose
                          est.R, est.t (as cv2.findEssentialMat + cv2.recoverPose)

Each call returns Estimate(model, inliers, stats): the 3 x 3 model (zeros
when no model was found), a boolean mask of length N, and a dict of counts;
est.status tells whether a model was found (0), there were too few matches
(1) or no model / too few inliers (2), est.inlier_indices the inliers' rows.

Everything after x1, x2 is given by name: kestrel.homography(x1, x2,
max_distance=3.0). kestrel.cv offers OpenCV's findHomography and
findFundamentalMat with OpenCV's arguments; kestrel.plot draws the matches.

The inlier threshold is given either as threshold=, the squared Sampson
distance in pixels^2 that the MEX plug-ins take, or as max_distance=, a
distance in pixels as OpenCV and MATLAB take it (threshold = max_distance^2 / 2).

The random generator keeps one state per thread: a call with seed= is
reproducible on any thread; a call without one continues the calling
thread's sequence (a new thread starts as after seed=1).

The threads of one estimation: threads=k runs it with k threads; without
it, with the environment variable KESTREL_THREADS (read at each call: a
positive integer, at most 256; other values are ignored), else with all the
CPUs the process may run on. The results never depend on the count, only
the speed does.
"""
from __future__ import annotations  # signatures read as written: npt.ArrayLike, float | None

import functools
import sys
import time
from typing import Any, Callable, Dict, Iterable, List, Literal, NamedTuple, Sequence, Tuple, TypeVar

import numpy as np
import numpy.typing as npt

from . import _kestrel

__version__: str = _kestrel.__version__

__all__ = ["Estimate", "homography", "fundamental", "fundamental_iter", "essential", "batch", "mex_call", "cv",
           "STATUS_FOUND", "STATUS_TOO_FEW_MATCHES", "STATUS_NO_MODEL", "__version__"]


def __dir__() -> List[str]:
    """What dir(kestrel) and completion show: the exported names (and
    kestrel.plot once it is imported), not the imports the module uses."""
    return sorted(__all__ + [m for m in ("plot",) if m in globals()])

# The status codes of an estimation (MATLAB's estimateGeometricTransform codes).
STATUS_FOUND: int = 0            # a model was found
STATUS_TOO_FEW_MATCHES: int = 1  # fewer matches than a minimal sample: 4 for H, 7 for F
STATUS_NO_MODEL: int = 2         # no model (the zero model), or fewer inliers than a minimal sample

# The functional form keeps the field types evaluated (help() shows them as
# types, where the functions' annotations stay the strings they are written as).
_EstimateFields = NamedTuple("_EstimateFields", [("model", npt.NDArray[np.float64]),
                                                 ("inliers", npt.NDArray[np.bool_]),
                                                 ("stats", Dict[str, Any])])


class Estimate(_EstimateFields):
    """Estimate(model, inliers, stats): the result of an estimation; it
    unpacks to these three fields, model, inliers, stats = kestrel.homography(...).

    model    3 x 3 float64: H with x2 ~ H x1, or F with x2^T F x1 = 0; zeros
             when no model was found. Scaled so that model[2, 2] = 1, unless
             |model[2, 2]| <= 1e-8 * ||model||_F (zero or lost in rounding):
             then ||model||_F = 1 with its largest-magnitude entry positive
             (the first of equal ones in column-major order).
    inliers  bool array of length N, True for the inliers of the model.
    stats    dict: samples, local_optimisations, then the mode's counts:
             mode='exact' (the plug-ins'): orientation_rejections (H) or
             histogram (F: int32 array of N + 1 bins, histogram[m] =
             samples whose best candidate had m inliers); mode='fast', for
             H and F alike: samples_without_model (samples that gave no
             model to test), test_rejections (models its sequential test
             rejected), tests_designed. Then status (as below), refined
             (True when the refinement ran on a found model) and mode
             ('exact' or 'fast').

    Properties (not fields, so that unpacking stays three):
    status          0 a model was found; 1 too few matches (fewer than a
                    minimal sample: 4 for H, 7 for F); 2 no model, or fewer
                    inliers than a minimal sample. MATLAB's codes.
    found           status == 0.
    inlier_indices  the rows of the inliers, an int64 array (np.flatnonzero(inliers)).
    R, t            essential() only: the relative pose, stats["R"] (3 x 3
                    rotation) and stats["t"] (unit 3-vector), x2n ~ R x1n + t;
                    R = I and t = 0 when no pose was found. Other estimates
                    raise AttributeError.
    """
    __slots__ = ()

    @property
    def status(self) -> int:
        return int(self.stats["status"])

    @property
    def found(self) -> bool:
        return self.status == STATUS_FOUND

    @property
    def inlier_indices(self) -> npt.NDArray[np.intp]:
        return np.flatnonzero(self.inliers)

    def _pose(self, name: str) -> npt.NDArray[np.float64]:
        s = self.stats
        if not isinstance(s, dict) or name not in s:
            raise AttributeError("%s: only an essential-matrix estimate (kestrel.essential) has a pose" % name)
        out: npt.NDArray[np.float64] = s[name]
        return out

    @property
    def R(self) -> npt.NDArray[np.float64]:
        return self._pose("R")

    @property
    def t(self) -> npt.NDArray[np.float64]:
        return self._pose("t")

    def __repr__(self) -> str:
        # A summary: the mask of a few thousand matches is no use on a screen.
        s = self.stats
        if not isinstance(s, dict) or "status" not in s or "samples" not in s:  # not made by an estimation
            return super().__repr__()
        words = {STATUS_FOUND: "found", STATUS_TOO_FEW_MATCHES: "too few matches", STATUS_NO_MODEL: "no model"}
        return "Estimate(status=%d (%s), inliers=%d of %d, samples=%d, mode=%r%s)" % (
            self.status, words.get(self.status, "?"), int(np.count_nonzero(self.inliers)), len(self.inliers),
            int(s["samples"]), s.get("mode", "exact"), ", refined" if s.get("refined") else "")

    __str__ = __repr__


_F = TypeVar("_F", bound=Callable[..., Any])

_THRESHOLD_HINT = ("give the inlier threshold as max_distance= (pixels, as OpenCV's ransacReprojThreshold and "
                   "MATLAB's MaxDistance) or threshold= (the squared Sampson distance, pixels^2)")

# Other tools' names (OpenCV's, MATLAB's, common spellings), lower-cased
# without underscores, and what to give instead.
_OTHER_NAMES = {
    **dict.fromkeys(["ransacreprojthreshold", "reprojthreshold", "reprojectionthreshold", "maxdistance",
                     "maxdist", "distance", "dist", "thresh", "inlierthreshold", "param1", "reprojerror"],
                    _THRESHOLD_HINT),
    **dict.fromkeys(["confidence", "prob", "param2"],
                    "give the confidence as conf= (a fraction: 0.99, not MATLAB's percent 99)"),
    **dict.fromkeys(["maxiters", "maxnumtrials", "numtrials", "maxtrials", "maxiterations", "iterations"],
                    "give the sample limit as max_samples="),
    **dict.fromkeys(["localoptimization", "localoptimisation"], "give the local optimisation as lo="),
    **dict.fromkeys(["inlierlimit"], "give the limit as inl_limit="),
    **dict.fromkeys(["method"], "kestrel's functions take no method; for OpenCV's arguments use kestrel.cv"),
    **dict.fromkeys(["randseed", "randomseed", "rngseed"], "give the seed as seed="),
}


def _unknown_keyword(fname: str, name: str, known: Sequence[str]) -> TypeError:
    """The TypeError for a keyword argument f does not take, with what to give instead."""
    hint = _OTHER_NAMES.get(name.lower().replace("_", ""))
    if hint is None:
        import difflib
        close = difflib.get_close_matches(name, known, n=1)
        hint = ("did you mean %s=?" % close[0]) if close else "it takes %s" % ", ".join(k + "=" for k in known)
    return TypeError("%s() got an unexpected keyword argument '%s'; %s" % (fname, name, hint))


def _points_only_positional(npos: int, names: str) -> Callable[[_F], _F]:
    """Makes a positional argument after the first npos a TypeError that says
    how to give the threshold: a number there was once read as a squared
    Sampson distance (and cv2.RANSAC, 8, as one of 8 pixels^2). A keyword
    the function does not take (OpenCV's ransacReprojThreshold, MATLAB's
    MaxDistance, a misspelling) is a TypeError that names the one to give."""

    def wrap(f: _F) -> _F:
        code = f.__code__
        names_all = code.co_varnames[:code.co_argcount + code.co_kwonlyargcount]
        accepted, known = frozenset(names_all), names_all[npos:]

        @functools.wraps(f)
        def call(*args: Any, **kwargs: Any) -> Any:
            if len(args) > npos:
                raise TypeError(
                    "%s() takes %s positionally; give everything else by name, the inlier threshold as "
                    "max_distance= (pixels, as OpenCV's ransacReprojThreshold) or threshold= (the squared "
                    "Sampson distance, pixels^2); got %d positional arguments (for OpenCV's argument order "
                    "use kestrel.cv)" % (f.__name__, names, len(args)))
            for k in kwargs:
                if k not in accepted:
                    raise _unknown_keyword(f.__name__, k, known)
            return f(*args, **kwargs)

        return call  # type: ignore[return-value]

    return wrap


_ARGS = """
x1, x2        N x 2 (or N x 3 homogeneous, or N x 1 x 2) float arrays, the
              points in the first and in the second image; N >= 0. They are
              the only positional arguments: a third one raises TypeError.
threshold     inlier threshold on the squared Sampson distance, pixels^2
              (2 px -> 4.0), as the MEX plug-ins take it. Finite.
max_distance  instead of threshold (exactly one of the two): a distance in
              pixels as OpenCV's and MATLAB's thresholds are meant, from a
              point to its match's projection (H) or to its epipolar line
              (F). The Sampson distance spreads that error over both images,
              so to first order a one-sided distance d is a Sampson distance
              d / sqrt(2): max_distance=d runs with threshold = d**2 / 2. A
              distance whose d**2 / 2 overflows to inf or underflows to 0
              (beyond about 1.3e154, or below about 3.2e-162 but not 0) raises
              ValueError.
lo            local optimisation: True/False, or an int (homography: a
              negative value runs none but counts the trigger rule's firings).
conf          confidence of the stopping rule, at most 1 (0.99: 99 %); above
              1 raises ValueError. The default 0.95 is the MEX plug-ins' own,
              so that Python answers as MATLAB does for the same call.
inl_limit     at most this many inliers (a random subset) in each
              least-squares refit; None, 0, < 1 or inf: no limit.
max_samples   at most this many samples (truncated toward zero, saturated
              to the 32-bit range, also for integers beyond a float's range).
seed          seeds the calling thread's generator first (truncated,
              saturated; seeds 0 and 1 give the same run, as the C
              library's srandom takes a zero seed as 1); None continues
              its sequence.
mode          'exact' (default): the plug-ins' estimator, their answers bit
              for bit. 'fast': the opt-in faster estimator, with answers of
              its own, just as reproducible (docs/fast_mode.md).
refine        None (default): on in the fast mode, off in the exact one.
              True: refine the final model over its inliers (kestrelRefine:
              least squares where the inliers are clean, else a robust
              Sampson cost at the noise scale the matches show after a
              re-consensus near the model; docs/refinement.md) and
              return the inliers of the refined model; stats stay those of
              the estimation. False: no refinement.
threads       the number of threads of this estimation, an integer from 1
              to 256 (1: the calling thread alone). None (default): the
              environment variable KESTREL_THREADS if it holds a positive
              integer, else the CPUs the process may run on. The results do
              not depend on it, only the speed does.

Returns Estimate(model, inliers, stats) with the properties status,
found and inlier_indices; model[2, 2] = 1 unless that entry is tiny against
the norm (see Estimate). Fewer than 4 (H) / 7 (F) points: zero model, no
inliers, zero counts, status 1. No model found: status 2. Raises
TypeError/ValueError for arrays of the wrong dtype or shape, points that
are not finite, and bad arguments; an exception raised by the caller's own
objects while they are read comes through unchanged. The estimation runs
with the GIL released; Ctrl-C (SIGINT) stops it within a fraction of a
second and raises KeyboardInterrupt.
"""

_Mode = Literal["exact", "fast"]


@_points_only_positional(2, "the points x1, x2")
def homography(x1: npt.ArrayLike, x2: npt.ArrayLike, *, threshold: float | None = None,
               max_distance: float | None = None, lo: bool | int = True, conf: float = 0.95,
               inl_limit: float | None = None, max_samples: float = 100000, seed: float | None = None,
               mode: _Mode = "exact", refine: bool | None = None, threads: int | None = None) -> Estimate:
    return Estimate._make(_kestrel.homography(x1, x2, threshold, lo, conf, inl_limit, max_samples, seed,
                                              max_distance, mode, refine, threads))


@_points_only_positional(2, "the points x1, x2")
def fundamental(x1: npt.ArrayLike, x2: npt.ArrayLike, *, threshold: float | None = None,
                max_distance: float | None = None, lo: bool | int = True, conf: float = 0.95,
                inl_limit: float | None = None, max_samples: float = 100000, seed: float | None = None,
                mode: _Mode = "exact", refine: bool | None = None, threads: int | None = None) -> Estimate:
    return Estimate._make(_kestrel.fundamental(x1, x2, threshold, lo, conf, inl_limit, max_samples, seed,
                                               max_distance, mode, refine, threads))


@_points_only_positional(2, "the points x1, x2")
def fundamental_iter(x1: npt.ArrayLike, x2: npt.ArrayLike, *, threshold: float | None = None,
                     max_distance: float | None = None, lo: bool | int = True, conf: float = 0.95,
                     inl_limit: float | None = None, max_samples: float = 100000, seed: float | None = None,
                     mode: _Mode = "exact", refine: bool | None = None, threads: int | None = None) -> Estimate:
    return Estimate._make(_kestrel.fundamental_iter(x1, x2, threshold, lo, conf, inl_limit, max_samples, seed,
                                                    max_distance, mode, refine, threads))


homography.__doc__ = """Homography H with x2 ~ H x1 (the inverse of kestrelH's model), 4-point
samples, iterated least squares as local optimisation.
stats: samples, local_optimisations, orientation_rejections (mode='fast':
samples_without_model, test_rejections, tests_designed), status, refined, mode.
""" + _ARGS
fundamental.__doc__ = """Fundamental matrix F with x2^T F x1 = 0 (kestrelF's model, transposed),
7-point samples, inner RANSAC over the inliers as local optimisation.
stats: samples, local_optimisations, histogram (histogram[m]: samples whose
best candidate had m inliers; mode='fast': samples_without_model,
test_rejections, tests_designed), status, refined, mode.
""" + _ARGS
fundamental_iter.__doc__ = """Fundamental matrix as fundamental(), with iterated (re)weighted least
squares as local optimisation (kestrelFiter).
""" + _ARGS


@_points_only_positional(4, "the points x1, x2 and the cameras K1, K2")
def essential(x1: npt.ArrayLike, x2: npt.ArrayLike, K1: npt.ArrayLike, K2: npt.ArrayLike | None = None, *,
              threshold: float | None = None, max_distance: float | None = None, conf: float = 0.95,
              max_samples: float = 100000, seed: float | None = None, refine: bool | None = None,
              threads: int | None = None) -> Estimate:
    """Essential matrix E of two calibrated cameras and their relative pose
    (R, t), from pixel matches: [x2n, 1] E [x1n, 1]^T = 0 with xn = K^-1 (x, y, 1),
    the first camera [I | 0], the second [R | t] (x2n ~ R x1n + t), E = [t]x R.

    Five-point samples (Stewenius, Engels and Nister), the fast mode's
    sample loop and sequential test, the pose by the cheirality test, then
    a refinement of the pose on the essential manifold (five parameters):
    least squares over its inliers, then a Cauchy loss at their noise over
    the pairs within twice the threshold's distance, kept only where it
    lowers that cost (docs/essential.md). There is one estimator: no mode=,
    lo= or inl_limit=.

    K1, K2        3 x 3 intrinsic matrices [fx s cx; 0 fy cy; 0 0 1] of the
                  first and second camera (pinhole pixels: undistort the
                  points first); K2=None: the same camera as K1. Not 3 x 3,
                  not finite, singular, or a last row not (0, 0, g), g != 0:
                  ValueError.
    threshold     inlier threshold on the squared Sampson distance of E in
                  the first camera's pixels^2 (the second point moved onto
                  the first camera's grid, K1 K2^-1 u2).
    max_distance  instead of threshold (exactly one of the two): pixels, a
                  one-sided distance as for the other functions:
                  threshold = max_distance**2 / 2.
    conf, max_samples, seed, threads   as for homography().
    refine        None or True (default: on): the refinement of the pose;
                  False: the sample loop's model as it comes.

    Returns Estimate(model, inliers, stats): model is E = [t]x R / sqrt(2)
    (unit Frobenius norm, |t| = 1), zeros when none was found; inliers the
    pairs within the threshold of E; stats: samples,
    local_optimisations, samples_without_model, test_rejections,
    tests_designed, status, refined, mode ('fast'), and the pose: R (3 x 3),
    t (3,), in_front (bool array of length N: the inliers that (R, t) puts
    in front of both cameras, the cheirality test) and in_front_count.
    est.R, est.t read them.
    Fewer than 5 pairs: status 1 (zero model, R = I, t = 0); no model: 2.
    """
    return Estimate._make(_kestrel.essential(x1, x2, K1, K2, threshold, conf, max_samples, seed, max_distance,
                                             refine, threads))


@_points_only_positional(2, "kind and sets")
def batch(kind: Literal["homography", "fundamental", "fundamental_iter", "H", "Hiter", "F", "Fiter"],
          sets: Iterable[Tuple[npt.ArrayLike, npt.ArrayLike]], *, threshold: float | None = None,
          max_distance: float | None = None, lo: bool | int = True, conf: float = 0.95,
          inl_limit: float | None = None, max_samples: float = 100000,
          seeds: float | Sequence[float | None] | npt.NDArray[Any] | None = None,
          workers: int | None = None, mode: _Mode = "exact", refine: bool | None = None,
          threads: int | None = None, progress: bool | Callable[[int, int], object] | None = None) -> List[Estimate]:
    """Estimates many correspondence sets in parallel; returns a list of
    Estimate, in the order of `sets`.

    kind          'homography', 'fundamental' or 'fundamental_iter' (or H, Hiter, F, Fiter)
    sets          an iterable of (x1, x2) pairs of point arrays, as the single calls take
    threshold, max_distance, lo, conf, inl_limit, max_samples, mode, refine
                  as for homography(), by name, the same for every item
    seeds         None, one number for every item, or a sequence (or 1-d array)
                  of numbers / None, one per item. Item k with seed s gives
                  exactly what the single call with seed=s gives. Items without
                  a seed continue the stream of the worker thread that runs
                  them, which depends on the scheduling.
    workers       number of worker threads, an integer from 1 (default: the
                  number of CPUs, at most one per item). The GIL is released
                  for the whole batch; Ctrl-C stops every item and raises
                  KeyboardInterrupt.
    threads       the threads of each item's estimation, an integer from 1 to
                  256. None (default): the workers share the count a single
                  call would take (C: KESTREL_THREADS, else the CPUs of the
                  process) instead of multiplying it: with W workers each
                  item runs with max(1, C // W) threads. The results do not
                  depend on it, only the speed does.
    progress      None or False (default): nothing shown. True: a tqdm bar
                  when tqdm is installed (Debian: python3-tqdm), else a
                  counter "kestrel.batch: done/total" on stderr. A callable:
                  called as progress(done, total) on the calling thread,
                  first with done = 0, last with done = total, in between
                  whenever items have finished (at most every 25 ms); an
                  exception it raises stops the batch and comes through. The
                  results are the same with and without it.

    Every input is checked before any estimation starts; an error names the item.
    """
    show: Callable[[int, int], object] | None
    if progress is None or progress is False:
        show = None
    elif progress is True:
        show = _progress_display()
    elif callable(progress):
        show = progress
    else:
        raise TypeError("progress: expected None, True, False or a callable taking (done, total), got %s"
                        % type(progress).__name__)
    try:
        raw = _kestrel.batch(kind, sets, threshold, lo, conf, inl_limit, max_samples, seeds, workers,
                             max_distance, mode, refine, threads, show)
    finally:
        close = getattr(show, "close", None)
        if progress is True and close is not None:
            close()
    return [Estimate._make(r) for r in raw]


class _Counter:
    """progress=True without tqdm: "kestrel.batch: done/total" on stderr,
    rewritten in place, at most ten times a second, and ended by a newline."""

    def __init__(self) -> None:
        self._shown = -1
        self._at = 0.0

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if done == total or now - self._at >= 0.1:
            self._at = now
            self._shown = done
            sys.stderr.write("\rkestrel.batch: %d/%d" % (done, total))
            sys.stderr.flush()

    def close(self) -> None:
        if self._shown >= 0:
            sys.stderr.write("\n")
            sys.stderr.flush()


class _TqdmBar:
    """progress=True with tqdm: a bar over the items, made at the first report."""

    def __init__(self, tqdm: Any) -> None:
        self._tqdm = tqdm
        self._bar: Any = None

    def __call__(self, done: int, total: int) -> None:
        if self._bar is None:
            self._bar = self._tqdm(total=total, desc="kestrel.batch", unit="set")
        self._bar.update(done - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def _progress_display() -> Callable[[int, int], object]:
    try:
        from tqdm.auto import tqdm  # type: ignore[import]  # Debian's tqdm has no type information
    except ImportError:
        return _Counter()
    return _TqdmBar(tqdm)


def mex_call(plugin: str, *args: Any, nlhs: int = 3) -> Tuple[npt.NDArray[Any] | None, ...]:
    """A plug-in's call exactly as from MATLAB/Octave.

    plugin is 'kestrelH', 'kestrelHiter', 'kestrelF', 'kestrelFiter' or
    'kestrelRefine' (inputs TC_PAIRS, M, INL, THRESHOLD, KIND); args are its inputs with MATLAB's classes: Python float/int -> double scalar,
    bool -> logical, str -> char, NumPy arrays by dtype, matched by kind and
    size in any byte order (float64 double, float32 single, int32 int32, bool
    logical; np.int32(1) is an int32 scalar). Returns the tuple of the
    max(nlhs, 1) outputs as the host holds them: M (3, 3) float64, INL (1, N)
    bool, STATS (1, N + 3) int32; None for an output the call did not make.
    The usage text and the console lines go to stdout; the error exit raises
    ValueError with its message. As a plug-in does in MATLAB, the call takes
    its thread count from KESTREL_THREADS (else the CPUs of the process).
    """
    out: Tuple[npt.NDArray[Any] | None, ...] = _kestrel.mex_call(plugin, *args, nlhs=nlhs)
    return out


from . import cv  # noqa: E402  (kestrel.cv needs the functions above)
