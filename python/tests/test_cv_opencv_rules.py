"""kestrel.cv reads its arguments as OpenCV does: thresholds and maxIters at
or below 0, the point layouts, the method values and their combinations,
exactly seven points, and the sets that determine no model. Each rule is
checked against cv2 itself, so that a change of OpenCV's reading shows up
here as well as a change of kestrel's."""
import numpy as np
import pytest

import kestrel
import kestrel._kestrel as _k
import kestrel.cv as kcv
from conftest import f_scene, h_scene

cv2 = pytest.importorskip("cv2", reason="OpenCV's Python module missing (Debian: python3-opencv)")


def _h_data(n=40):
    x1, x2, _, _ = h_scene(n, sigma=0.3, outliers=0.2, seed=11)
    return x1, x2


def _f_data(n=40):
    x1, x2, _, _ = f_scene(n, sigma=0.3, outliers=0.2, seed=12)
    return x1, x2


def _same(r, s):
    assert (r[0] is None) == (s[0] is None)
    if r[0] is not None:
        np.testing.assert_array_equal(r[0], s[0])
    np.testing.assert_array_equal(r[1], s[1])


def _shape(r):
    """What a result looks like, the values aside: the model's shape or None, the mask's shape, dtype, count."""
    model, mask = r
    return (None if model is None else model.shape,
            None if mask is None else (mask.shape, mask.dtype.str, int(mask.sum()) if model is None else "n/a"))


def _outcome(call):
    try:
        return _shape(call())
    except (cv2.error, ValueError):
        return "raises"


# (name, call on (module, x1, x2)); the module is cv2 or kestrel.cv. Every row
# must come out alike in both: raise, (None, None), (None, zero mask) or a
# model of the same shape with a mask of the same shape and dtype.
H, F = _h_data, _f_data
CASES = [
    ("H 0", H, lambda m, a, b: m.findHomography(a, b, 0)),
    ("H RANSAC thr 0", H, lambda m, a, b: m.findHomography(a, b, m.RANSAC, 0)),
    ("H RANSAC thr -1", H, lambda m, a, b: m.findHomography(a, b, m.RANSAC, -1)),
    ("H RHO", H, lambda m, a, b: m.findHomography(a, b, m.RHO, 2)),
    ("H RHO thr 0", H, lambda m, a, b: m.findHomography(a, b, m.RHO, 0)),
    ("H RANSAC maxIters 0", H, lambda m, a, b: m.findHomography(a, b, m.RANSAC, 3, maxIters=0)),
    ("H RHO maxIters -1", H, lambda m, a, b: m.findHomography(a, b, m.RHO, 3, maxIters=-1)),
    ("H USAC maxIters 0", H, lambda m, a, b: m.findHomography(a, b, m.USAC_DEFAULT, 3, maxIters=0)),
    ("H USAC_MAGSAC thr -2", H, lambda m, a, b: m.findHomography(a, b, m.USAC_MAGSAC, -2)),
    ("H 1xNx2", H, lambda m, a, b: m.findHomography(a[None], b[None], m.RANSAC, 3)),
    ("H Nx2x1", H, lambda m, a, b: m.findHomography(a[:, :, None], b[:, :, None], m.RANSAC, 3)),
    ("H 1xNx3", H, lambda m, a, b: m.findHomography(np.c_[a, np.ones(len(a))][None], np.c_[b, np.ones(len(b))][None],
                                                    m.RANSAC, 3)),
    ("H 3 points", H, lambda m, a, b: m.findHomography(a[:3], b[:3], m.RANSAC, 3)),
    ("H method 1", H, lambda m, a, b: m.findHomography(a, b, 1)),
    ("H 2xN", H, lambda m, a, b: m.findHomography(a.T.copy(), b.T.copy(), m.RANSAC, 3)),
    ("F 8POINT", F, lambda m, a, b: m.findFundamentalMat(a, b, m.FM_8POINT)),
    ("F RANSAC thr 0", F, lambda m, a, b: m.findFundamentalMat(a, b, m.FM_RANSAC, 0, 0.99)),
    ("F RANSAC thr -1", F, lambda m, a, b: m.findFundamentalMat(a, b, m.FM_RANSAC, -1, 0.99)),
    ("F RANSAC|8POINT", F, lambda m, a, b: m.findFundamentalMat(a, b, m.FM_RANSAC | m.FM_8POINT, 2, 0.99)),
    ("F RANSAC|7POINT", F, lambda m, a, b: m.findFundamentalMat(a, b, m.FM_RANSAC | m.FM_7POINT, 2, 0.99)),
    ("F USAC maxIters 0", F, lambda m, a, b: m.findFundamentalMat(a, b, m.USAC_ACCURATE, 2, 0.99, 0)),
    ("F 1xNx2 float32", F, lambda m, a, b: m.findFundamentalMat(a[None].astype(np.float32),
                                                                b[None].astype(np.float32), m.FM_RANSAC, 2)),
    ("F 7POINT 7", F, lambda m, a, b: m.findFundamentalMat(a[:7], b[:7], m.FM_7POINT)),
    ("F LMEDS 7", F, lambda m, a, b: m.findFundamentalMat(a[:7], b[:7], m.FM_LMEDS)),
    ("F 8POINT 7", F, lambda m, a, b: m.findFundamentalMat(a[:7], b[:7], m.FM_8POINT)),
    ("F RANSAC 7", F, lambda m, a, b: m.findFundamentalMat(a[:7], b[:7], m.FM_RANSAC, 3, 0.99)),
    ("F USAC 7", F, lambda m, a, b: m.findFundamentalMat(a[:7], b[:7], m.USAC_MAGSAC, 3, 0.99)),
    ("F RANSAC 6", F, lambda m, a, b: m.findFundamentalMat(a[:6], b[:6], m.FM_RANSAC, 3, 0.99)),
    ("F 7POINT 6", F, lambda m, a, b: m.findFundamentalMat(a[:6], b[:6], m.FM_7POINT)),
    ("F USAC 6", F, lambda m, a, b: m.findFundamentalMat(a[:6], b[:6], m.USAC_DEFAULT, 3, 0.99)),
]


@pytest.mark.parametrize("name,data,call", CASES, ids=[c[0] for c in CASES])
def test_outcome_as_opencv(name, data, call):
    a, b = data()
    want = _outcome(lambda: call(cv2, a, b))
    got = _outcome(lambda: call(kcv, a, b))
    assert got == want


# ------------------------------------------------ thresholds and maxIters

@pytest.mark.parametrize("func,method,args", [
    ("findHomography", "RANSAC", ()), ("findHomography", "RHO", ()), ("findFundamentalMat", "FM_RANSAC", (0.99,))])
@pytest.mark.parametrize("t", [0, -1, -7.5])
def test_threshold_at_most_zero_is_the_default_3px(func, method, args, t):
    a, b = (_h_data if func == "findHomography" else _f_data)()
    for mod in (cv2, kcv):  # OpenCV's own reading, then the drop-in's
        f = getattr(mod, func)
        _same(f(a, b, getattr(mod, method), t, *args), f(a, b, getattr(mod, method), 3, *args))


@pytest.mark.parametrize("func", ["findHomography", "findFundamentalMat"])
def test_usac_takes_the_thresholds_magnitude(func):
    a, b = (_h_data if func == "findHomography" else _f_data)()
    for mod in (cv2, kcv):
        f = getattr(mod, func)
        _same(f(a, b, mod.USAC_DEFAULT, -1.5), f(a, b, mod.USAC_DEFAULT, 1.5))
    # 0 stays 0: no point is an inlier (OpenCV keeps its model with a zero mask)
    assert not getattr(cv2, func)(a, b, cv2.USAC_DEFAULT, 0)[1].any()
    model, mask = getattr(kcv, func)(a, b, kcv.USAC_DEFAULT, 0)
    assert model is None and mask.shape == (len(a), 1) and not mask.any()


@pytest.mark.parametrize("iters", [0, -1, -1000])
def test_maxiters_at_most_zero_runs_one_sample(iters):
    a, b = _h_data()
    for mod in (cv2, kcv):
        _same(mod.findHomography(a, b, mod.RANSAC, 3, maxIters=iters),
              mod.findHomography(a, b, mod.RANSAC, 3, maxIters=1))
        _same(mod.findFundamentalMat(*_f_data(), mod.FM_RANSAC, 3, 0.99, iters),
              mod.findFundamentalMat(*_f_data(), mod.FM_RANSAC, 3, 0.99, 1))
    # the one sample is kestrel's first (its estimator with max_samples=1)
    est = kestrel.homography(a, b, max_distance=3, max_samples=1, conf=0.995, seed=1, mode="fast")
    H, _ = kcv.findHomography(a, b, kcv.RANSAC, 3, maxIters=iters)
    if est.found:
        np.testing.assert_array_equal(H, est.model)
    else:
        assert H is None


def test_rho_runs_kestrels_robust_estimator_as_ransac_does():
    a, b = _h_data()
    _same(kcv.findHomography(a, b, kcv.RHO, 2.0, maxIters=700, confidence=0.9),
          kcv.findHomography(a, b, kcv.RANSAC, 2.0, maxIters=700, confidence=0.9))
    est = kestrel.homography(a, b, max_distance=2.0, max_samples=700, conf=0.9, seed=1, mode="fast")
    np.testing.assert_array_equal(kcv.findHomography(a, b, kcv.RHO, 2.0, maxIters=700, confidence=0.9)[0], est.model)


# ------------------------------------------------------- method values

def test_fundamental_flag_combinations_are_read_as_opencv_reads_them():
    a, b = _f_data(60)
    for mod in (cv2, kcv):  # FM_RANSAC with the solver bits or'ed in is FM_RANSAC
        want = mod.findFundamentalMat(a, b, mod.FM_RANSAC, 1.0, 0.99)
        for m in (mod.FM_RANSAC | mod.FM_7POINT, mod.FM_RANSAC | mod.FM_8POINT,
                  mod.FM_RANSAC | mod.FM_7POINT | mod.FM_8POINT):
            _same(mod.findFundamentalMat(a, b, m, 1.0, 0.99), want)


@pytest.mark.parametrize("func,method,n,text", [
    ("findHomography", 4, 40, r"method LMEDS \(4\) is not offered"),
    ("findFundamentalMat", 4, 40, r"method FM_LMEDS \(4\) is not offered"),
    ("findFundamentalMat", 1, 40, r"FM_7POINT \(1\), which OpenCV runs as FM_LMEDS on more than 7 points"),
    ("findFundamentalMat", 6, 40, r"FM_LMEDS \| FM_8POINT \(6\), which OpenCV runs as FM_LMEDS"),
    ("findFundamentalMat", 0, 8, r"method 0 \(0\), which OpenCV runs as FM_LMEDS"),
])
def test_what_opencv_runs_as_lmeds_is_refused_with_the_alternatives(func, method, n, text):
    a, b = (_h_data if func == "findHomography" else _f_data)(n)
    assert getattr(cv2, func)(a, b, method)[0] is not None  # OpenCV answers with its LMedS
    with pytest.raises(ValueError, match=text) as info:
        getattr(kcv, func)(a, b, method)
    msg = str(info.value)
    assert "no least-median estimator yet" in msg and "RANSAC (8)" in msg and "USAC_" in msg


@pytest.mark.parametrize("func,method", [("findHomography", 99), ("findHomography", 12),
                                         ("findFundamentalMat", 16), ("findFundamentalMat", 39)])
def test_unknown_methods_raise_naming_what_is_offered(func, method):
    a, b = _h_data()
    with pytest.raises(ValueError, match="unknown method %d; kestrel offers" % method):
        getattr(kcv, func)(a, b, method)


# ----------------------------------------------------------- seven points

def _blocks(F):
    return [F[3 * k:3 * k + 3] for k in range(F.shape[0] // 3)]


def test_seven_points_give_opencvs_solutions():
    """On random seven-point sets: the same number of solutions as cv2, each
    of ours one of cv2's, stacked as cv2 stacks them (3k x 3, every block
    with F[2, 2] = 1), the mask all 1. The order is the cubic's roots' as
    kestrel's solver gives them, not cv2's."""
    counts = set()
    for seed in range(40):
        r = np.random.default_rng(seed)
        a, b = r.uniform(0, 640, (7, 2)), r.uniform(0, 480, (7, 2))
        Fc, _ = cv2.findFundamentalMat(a, b, cv2.FM_7POINT)
        F, mask = kcv.findFundamentalMat(a, b, kcv.FM_7POINT)
        assert F.shape == Fc.shape and F.dtype == np.float64
        assert mask.shape == (7, 1) and mask.dtype == np.uint8 and mask.all()
        theirs = _blocks(Fc)
        for f in _blocks(F):
            assert f[2, 2] == 1.0
            rel = [np.abs(f - g).max() / np.abs(g).max() for g in theirs]
            assert min(rel) < 1e-5
        counts.add(len(theirs))
    assert counts == {1, 3}


def test_seven_points_of_a_scene_hold_its_truth():
    for seed in range(10):
        a, b, truth, _ = f_scene(7, outliers=0.0, seed=seed)
        F, _ = kcv.findFundamentalMat(a, b, kcv.FM_7POINT)
        t = truth / truth[2, 2]
        assert min(np.abs(f - t).max() / np.abs(t).max() for f in _blocks(F)) < 1e-6
        h1, h2 = np.c_[a, np.ones(7)], np.c_[b, np.ones(7)]
        for f in _blocks(F):  # every solution: rank two, through the seven pairs
            s = np.linalg.svd(f, compute_uv=False)
            assert s[2] < 1e-9 * s[0]
            lines = h1 @ f.T
            assert (np.abs(np.einsum("ij,ij->i", h2, lines)) / np.hypot(lines[:, 0], lines[:, 1])).max() < 1e-6


def test_seven_point_binding_wants_seven():
    a, b = _f_data(8)
    with pytest.raises(ValueError, match="exactly 7 pairs, got 8"):
        _k.seven_point(a, b)


# ------------------------------------------------ sets that determine nothing

def _copies(n):
    return np.tile([[100.0, 200.0]], (n, 1)), np.tile([[120.0, 190.0]], (n, 1))


def _jittered_copies(n):  # spread 1e-9 px: below 1e-10 of the coordinates, one point still
    a, b = _copies(n)
    r = np.random.default_rng(5)
    return a + r.normal(0, 1e-9, a.shape), b + r.normal(0, 1e-9, b.shape)


def _collinear(n):
    t = np.linspace(0, 1, n)
    return np.c_[500 * t, 300 * t + 10], np.c_[400 * t + 5, 200 * t + 30]


def _three_distinct(n):
    a, b = _h_data(3)
    return a[np.arange(n) % 3], b[np.arange(n) % 3]


def _planar(n):  # a homography's pairs: no fundamental matrix is determined
    x1, x2, _, _ = h_scene(n, outliers=0.0, seed=3)
    return x1, x2


def _seven_distinct(n):
    a, b = _f_data(7)
    return a[np.arange(n) % 7], b[np.arange(n) % 7]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("call,data", [
    ("H0", _copies), ("H0", _jittered_copies), ("H0", _collinear), ("H0", _three_distinct),
    ("F8", _copies), ("F8", _jittered_copies), ("F8", _planar), ("F8", _seven_distinct), ("F8", _collinear),
    ("F7", _copies), ("F7", _planar), ("F7", _collinear),
    ("HRANSAC", _copies), ("FRANSAC", _copies),
])
def test_a_set_that_determines_no_model_gives_none_and_a_zero_mask(call, data, dtype):
    n = 7 if call == "F7" else 50
    a, b = (p.astype(dtype) for p in data(n))
    f = {"H0": lambda: kcv.findHomography(a, b, 0), "F8": lambda: kcv.findFundamentalMat(a, b, kcv.FM_8POINT),
         "F7": lambda: kcv.findFundamentalMat(a, b, kcv.FM_7POINT),
         "HRANSAC": lambda: kcv.findHomography(a, b, kcv.RANSAC, 3),
         "FRANSAC": lambda: kcv.findFundamentalMat(a, b, kcv.FM_RANSAC, 3)}[call]
    model, mask = f()
    assert model is None and mask.shape == (n, 1) and mask.dtype == np.uint8 and not mask.any()


@pytest.mark.parametrize("call,n", [("H0", 4), ("F8", 8), ("F7", 7)])
def test_a_minimal_general_set_still_gives_its_model(call, n):
    """The degeneracy rule's other side: the fewest general pairs determine a model."""
    a, b = (_h_data if call == "H0" else _f_data)(n)
    model, mask = (kcv.findHomography(a, b, 0) if call == "H0" else
                   kcv.findFundamentalMat(a, b, kcv.FM_8POINT if call == "F8" else kcv.FM_7POINT))
    assert model is not None and mask.all()


# ------------------------------------------------------ method 0 polished

def _rms(H, a, b):
    p = np.c_[a, np.ones(len(a))] @ H.T
    return float(np.sqrt(np.mean(np.sum((p[:, :2] / p[:, 2:] - b) ** 2, axis=1))))


def _refine_case(seed, sigma=3e-5, perspective=1e-3):
    """Ten near-exact matches of a homography with perspective."""
    r = np.random.default_rng(seed)
    t, s = r.uniform(-0.3, 0.3), r.uniform(0.8, 1.2)
    H = np.array([[s * np.cos(t), -s * np.sin(t), r.uniform(-50, 50)], [s * np.sin(t), s * np.cos(t), r.uniform(-50, 50)],
                  [r.uniform(-perspective, perspective), r.uniform(-perspective, perspective), 1]])
    a = r.uniform(0, 640, (10, 2))
    p = np.c_[a, np.ones(10)] @ H.T
    return a, p[:, :2] / p[:, 2:] + r.normal(0, sigma, (10, 2))


def test_method_0_passes_opencvs_refine_criterion():
    for seed in range(20):
        a, b = _refine_case(seed)
        H, mask = kcv.findHomography(a, b, 0)
        assert mask.all() and H[2, 2] == 1.0
        assert _rms(H, a, b) <= 7e-5


@pytest.mark.parametrize("seed", range(4))
def test_method_0_ends_at_a_minimum_of_the_reprojection_error(seed):
    """No small move of H's eight free entries lowers the reprojection error
    (the least-squares start is not such a minimum); and the polish is at
    least as good as OpenCV's own method 0."""
    a, b = _refine_case(seed, sigma=0.5, perspective=2e-3)
    H, _ = kcv.findHomography(a, b, 0)
    start = _k.fit_all("homography", a, b)
    cost = _rms(H, a, b)
    assert cost <= _rms(start, a, b) and cost <= _rms(cv2.findHomography(a, b, 0)[0], a, b) * (1 + 1e-9)

    def lowered(M):
        c0 = _rms(M, a, b)
        for k in range(8):
            for d in (1e-7, -1e-7):
                E = np.zeros(9)
                E[k] = d * max(abs(M.flat[k]), 1e-3)
                if _rms(M + E.reshape(3, 3), a, b) < c0 * (1 - 1e-12):
                    return True
        return False

    assert not lowered(H)
    assert lowered(start)


@pytest.mark.parametrize("method", ["RHO", "USAC_DEFAULT"])
def test_confidence_one_is_accepted_beyond_ransac_as_opencv_accepts_it(method):
    a, b = _h_data()
    assert cv2.findHomography(a, b, getattr(cv2, method), 3, confidence=1.0)[0] is not None
    assert kcv.findHomography(a, b, getattr(kcv, method), 3, confidence=1.0)[0] is not None
    with pytest.raises(ValueError, match="confidence must be at most 1"):
        kcv.findHomography(a, b, getattr(kcv, method), 3, confidence=1.5)
