"""kestrel.cv against OpenCV's own functions: the constants, the argument
order and defaults, the layouts, the orientation and scale of the models,
the masks, and the edge cases (where OpenCV raises, kestrel.cv raises
ValueError; where OpenCV returns (None, None), so does kestrel.cv)."""
import inspect

import numpy as np
import pytest

import kestrel
import kestrel.cv as kcv
from conftest import f_scene, h_scene, load_pairs

cv2 = pytest.importorskip("cv2", reason="OpenCV's Python module missing (Debian: python3-opencv)")

CONSTANTS = ["RANSAC", "LMEDS", "RHO", "FM_7POINT", "FM_8POINT", "FM_LMEDS", "FM_RANSAC", "USAC_DEFAULT",
             "USAC_PARALLEL", "USAC_FM_8PTS", "USAC_FAST", "USAC_ACCURATE", "USAC_PROSAC", "USAC_MAGSAC"]


@pytest.mark.parametrize("name", CONSTANTS)
def test_constants_are_opencvs(name):
    assert getattr(kcv, name) == getattr(cv2, name)


def test_argument_order_and_defaults_are_opencvs():
    h = inspect.signature(kcv.findHomography).parameters
    assert list(h)[:7] == ["srcPoints", "dstPoints", "method", "ransacReprojThreshold", "mask", "maxIters",
                           "confidence"]
    assert [h[k].default for k in list(h)[2:7]] == [0, 3, None, 2000, 0.995]
    f = inspect.signature(kcv.findFundamentalMat).parameters
    assert list(f)[:5] == ["points1", "points2", "method", "ransacReprojThreshold", "confidence"]
    assert [f[k].default for k in list(f)[2:6]] == [cv2.FM_RANSAC, 3, 0.99, 1000]


def _transfer(H, a):
    p = np.c_[a, np.ones(len(a))] @ H.T
    return p[:, :2] / p[:, 2:]


@pytest.mark.parametrize("method", [cv2.RANSAC, cv2.USAC_MAGSAC, cv2.USAC_DEFAULT])
def test_homography_on_graf_agrees_with_opencv(method):
    u = load_pairs("graf1_3")
    src, dst = u[0:2].T.astype(np.float32), u[3:5].T.astype(np.float32)
    H, mask = kcv.findHomography(src, dst, method, 2.0)
    Hc, maskc = cv2.findHomography(src, dst, cv2.RANSAC, 2.0)
    assert H.dtype == np.float64 and H.shape == (3, 3) and H[2, 2] == 1.0
    assert mask.dtype == np.uint8 and mask.shape == (len(src), 1) and set(np.unique(mask)) <= {0, 1}
    both = (mask[:, 0] == 1) & (maskc[:, 0] == 1)
    assert both.sum() > 0.9 * min(mask.sum(), maskc.sum())
    # dst ~ H src, as OpenCV's: the two models move the common inliers alike
    assert np.median(np.linalg.norm(_transfer(H, src[both]) - _transfer(Hc, src[both]), axis=1)) < 1.0
    assert np.median(np.linalg.norm(_transfer(H, src[both]) - dst[both], axis=1)) < 1.5


def test_fundamental_on_stereo_agrees_with_opencv():
    u = load_pairs("stereo01")
    p1, p2 = u[0:2].T, u[3:5].T
    F, mask = kcv.findFundamentalMat(p1, p2, cv2.FM_RANSAC, 1.5, 0.99)
    Fc, maskc = cv2.findFundamentalMat(p1, p2, cv2.FM_RANSAC, 1.5, 0.99)
    assert F[2, 2] == 1.0 and mask.shape == (len(p1), 1) and mask.dtype == np.uint8
    h1, h2 = np.c_[p1, np.ones(len(p1))], np.c_[p2, np.ones(len(p2))]
    both = (mask[:, 0] == 1) & (maskc[:, 0] == 1)
    assert both.sum() > 0.85 * min(mask.sum(), maskc.sum())
    for M in (F, Fc):  # [p2, 1] F [p1, 1]^T = 0 for both, the other orientation not
        lines = h1[both] @ M.T
        d = np.abs(np.einsum("ij,ij->i", h2[both], lines)) / np.hypot(lines[:, 0], lines[:, 1])
        assert np.median(d) < 1.0
    lines = h2[both] @ F.T
    assert np.median(np.abs(np.einsum("ij,ij->i", h1[both], lines)) / np.hypot(lines[:, 0], lines[:, 1])) > 3


@pytest.mark.parametrize("func,method,scene", [
    (kcv.findHomography, 0, h_scene), (kcv.findFundamentalMat, cv2.FM_8POINT, f_scene)])
def test_all_points_fit_matches_opencv_on_exact_data(func, method, scene):
    x1, x2, truth, _ = scene(40, outliers=0.0, seed=4)
    M, mask = func(x1, x2, method)
    Mc, _ = (cv2.findHomography if func is kcv.findHomography else cv2.findFundamentalMat)(x1, x2, method)
    assert mask.shape == (40, 1) and mask.all()
    rtol = 1e-5 if func is kcv.findHomography else 1e-3  # F's small entries are ill-conditioned
    np.testing.assert_allclose(M, Mc, rtol=rtol, atol=1e-8 * np.abs(Mc).max())
    np.testing.assert_allclose(M, truth / truth[2, 2], rtol=rtol, atol=1e-8 * np.abs(Mc).max())


@pytest.mark.parametrize("layout", ["Nx2-float32", "Nx1x2-float32", "Nx1x2-float64", "1xNx2-float64",
                                    "1xNx2-float32", "Nx2-int32"])
def test_opencv_layouts_give_the_same_answer(layout):
    x1, x2, _, _ = h_scene(80, sigma=0.5, seed=6)
    if layout == "Nx2-int32":
        x1, x2 = np.round(x1), np.round(x2)
    want = kcv.findHomography(x1, x2, cv2.RANSAC, 3)
    dtype = {"float32": np.float32, "float64": np.float64, "int32": np.int32}[layout.split("-")[1]]
    a, b = x1.astype(dtype), x2.astype(dtype)
    if layout.startswith("Nx1x2"):
        a, b = a.reshape(-1, 1, 2), b.reshape(-1, 1, 2)
    elif layout.startswith("1xNx2"):
        a, b = a.reshape(1, -1, 2), b.reshape(1, -1, 2)
    got = kcv.findHomography(a, b, cv2.RANSAC, 3)
    if dtype is np.float32:  # the values rounded to float32
        want = kcv.findHomography(x1.astype(np.float32), x2.astype(np.float32), cv2.RANSAC, 3)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_robust_methods_are_kestrels_fast_mode_with_the_threshold_as_max_distance():
    x1, x2, _, _ = h_scene(100, sigma=0.5, outliers=0.3, seed=7)
    H, mask = kcv.findHomography(x1, x2, cv2.RANSAC, 2.5, maxIters=500, confidence=0.9)
    est = kestrel.homography(x1, x2, max_distance=2.5, max_samples=500, conf=0.9, seed=1, mode="fast")
    np.testing.assert_array_equal(H, est.model)
    np.testing.assert_array_equal(mask[:, 0] == 1, est.inliers)


def _outcome(call):
    try:
        r = call()
    except cv2.error:
        return "raises"
    except ValueError:
        return "raises"
    return "none" if r[0] is None and r[1] is None else "nomodel" if r[0] is None else "model"


def _edge_inputs():
    rng = np.random.default_rng(2)
    a = rng.uniform(0, 500, (20, 2)).astype(np.float32)
    b = (a * 1.1 + 3).astype(np.float32)
    return a, b


@pytest.mark.parametrize("case", ["n0", "n3", "n4", "n6", "n7", "mismatch", "2xN", "3d"])
@pytest.mark.parametrize("which", ["H-RANSAC", "H-0", "F-RANSAC", "F-8POINT"])
def test_edge_cases_as_opencv(case, which):
    a, b = _edge_inputs()
    if case.startswith("n"):
        n = int(case[1:])
        a, b = a[:n], b[:n]
    elif case == "mismatch":
        b = b[:10]
    elif case == "2xN":
        a, b = a.T.copy(), b.T.copy()
    else:
        a, b = a.reshape(4, 5, 2), b.reshape(4, 5, 2)
    kind, method = which.split("-")
    m = {"RANSAC": cv2.RANSAC, "0": 0, "8POINT": cv2.FM_8POINT}[method]
    if kind == "H":
        ours, theirs = (lambda: kcv.findHomography(a, b, m, 3)), (lambda: cv2.findHomography(a, b, m, 3))
    else:
        ours, theirs = (lambda: kcv.findFundamentalMat(a, b, m, 3, 0.99)), \
                       (lambda: cv2.findFundamentalMat(a, b, m, 3, 0.99))
    want = _outcome(theirs)
    if want == "raises":
        with pytest.raises(ValueError):
            ours()
    elif want == "none":
        assert ours() == (None, None)
    else:
        assert _outcome(ours) in ("model", "nomodel")


@pytest.mark.parametrize("func,method,name", [
    (kcv.findHomography, cv2.LMEDS, "LMEDS"), (kcv.findFundamentalMat, cv2.FM_LMEDS, "FM_LMEDS"),
    (kcv.findFundamentalMat, cv2.FM_7POINT, "FM_7POINT"),  # on 20 points OpenCV runs FM_LMEDS
    (kcv.findHomography, 99, "unknown method 99"), (kcv.findFundamentalMat, 40, "unknown method 40"),
])
def test_methods_kestrel_does_not_offer_are_refused_by_name(func, method, name):
    a, b = _edge_inputs()
    with pytest.raises(ValueError, match=name) as info:
        func(a, b, method)
    assert "RANSAC (8)" in str(info.value)  # and the message lists what is offered


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_points_that_are_not_finite_raise(bad):
    a, b = _edge_inputs()
    a = a.copy()
    a[3, 0] = bad
    with pytest.raises(ValueError, match="row 3 is not a finite point"):
        kcv.findHomography(a, b, cv2.RANSAC)
    with pytest.raises(ValueError, match="row 3 is not a finite point"):
        kcv.findFundamentalMat(a, b)


@pytest.mark.parametrize("kw,text", [
    ({"confidence": 1.0}, "confidence must lie between 0 and 1"),
    ({"confidence": 0.0}, "confidence must lie between 0 and 1"),
    ({"ransacReprojThreshold": np.nan}, "ransacReprojThreshold must be a finite distance"),
    ({"ransacReprojThreshold": np.inf}, "ransacReprojThreshold must be a finite distance"),
])
def test_bad_parameters_raise(kw, text):
    a, b = _edge_inputs()
    with pytest.raises(ValueError, match=text):
        kcv.findHomography(a, b, cv2.RANSAC, **kw)
