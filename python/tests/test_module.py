"""The Python API: orientation of the models against known truth, the input
forms it accepts, the exceptions for bad input, the orderly outcomes."""
import inspect
import os
import pydoc
import re
import warnings

import numpy as np
import pytest

import kestrel
from conftest import f_scene, h_scene, source_dir, tc_pairs


def _unit(M):
    M = M / np.linalg.norm(M)
    return M * np.sign(M.flat[np.argmax(np.abs(M))])


# ------------------------------------------------------------ orientation

@pytest.mark.parametrize("seed", [1, 2, 3])
def test_homography_maps_first_points_onto_second(seed):
    x1, x2, H_true, mask = h_scene(120, sigma=0.0, outliers=0.3, seed=seed)
    est = kestrel.homography(x1, x2, threshold=1.0, seed=seed)
    np.testing.assert_array_equal(est.inliers, mask)
    assert est.model[2, 2] == 1.0
    np.testing.assert_allclose(est.model, H_true, rtol=1e-6, atol=1e-9)
    p = np.c_[x1, np.ones(len(x1))] @ est.model.T
    np.testing.assert_allclose(p[mask, :2] / p[mask, 2:], x2[mask], atol=1e-6)


@pytest.mark.parametrize("func", [kestrel.fundamental, kestrel.fundamental_iter])
@pytest.mark.parametrize("seed", [1, 2])
def test_fundamental_satisfies_second_transpose_F_first(func, seed):
    x1, x2, F_true, mask = f_scene(150, sigma=0.0, outliers=0.3, seed=seed)
    est = func(x1, x2, threshold=1.0, seed=seed)
    np.testing.assert_array_equal(est.inliers, mask)
    np.testing.assert_allclose(_unit(est.model), _unit(F_true), atol=1e-6)
    h1, h2 = np.c_[x1, np.ones(len(x1))], np.c_[x2, np.ones(len(x2))]
    Fn = est.model / np.linalg.norm(est.model)
    assert np.all(np.abs(np.einsum("ij,jk,ik->i", h2, Fn, h1))[mask] < 1e-6)
    # and the other orientation does not hold
    assert np.median(np.abs(np.einsum("ij,jk,ik->i", h1, Fn, h2))[mask]) > 1e-3


@pytest.mark.parametrize("func,plugin", [(kestrel.homography, "kestrelH"), (kestrel.fundamental, "kestrelF"),
                                         (kestrel.fundamental_iter, "kestrelFiter")])
def test_model_relation_to_plugin_output(func, plugin):
    x1, x2, _, _ = (h_scene if plugin == "kestrelH" else f_scene)(100, sigma=0.3, outliers=0.3, seed=9)
    est = func(x1, x2, threshold=4.0, conf=0.99, seed=5)
    M, INL, ST = kestrel.mex_call(plugin, tc_pairs(x1, x2), 4.0, np.int32(1), 0.99, 0, 100000, 5)
    np.testing.assert_array_equal(est.inliers, INL[0])
    assert est.stats["samples"] == ST[0, 0] and est.stats["local_optimisations"] == ST[0, 1]
    assert est.model[2, 2] == 1.0
    if plugin == "kestrelH":
        np.testing.assert_allclose(est.model @ M, (est.model @ M)[0, 0] * np.eye(3), atol=1e-9 * abs((est.model @ M)[0, 0]))
    else:
        np.testing.assert_array_equal(est.model, M.T / M[2, 2])


# ------------------------------------------------------------ input forms

@pytest.fixture(scope="module")
def scene():
    return h_scene(80, sigma=0.5, outliers=0.3, seed=21)[:2]


def _same(a, b):
    np.testing.assert_array_equal(a.model, b.model)
    np.testing.assert_array_equal(a.inliers, b.inliers)
    assert a.stats.keys() == b.stats.keys()
    for key in a.stats:
        np.testing.assert_array_equal(a.stats[key], b.stats[key])


@pytest.mark.parametrize("form", ["float32-exact", "list", "opencv-N1x2", "homogeneous-w2", "fortran-order",
                                  "strided", "int64-grid"])
def test_input_forms_give_the_same_estimate(scene, form):
    x1, x2 = scene
    if form == "float32-exact":  # float32 values, given once as float32 and once as float64
        x1, x2 = x1.astype(np.float32), x2.astype(np.float32)
        a, b = (x1, x2), (x1.astype(np.float64), x2.astype(np.float64))
    elif form == "int64-grid":
        x1, x2 = np.round(x1).astype(np.int64), np.round(x2).astype(np.int64)
        a, b = (x1, x2), (x1.astype(np.float64), x2.astype(np.float64))
    elif form == "list":
        a, b = (x1.tolist(), x2.tolist()), (x1, x2)
    elif form == "opencv-N1x2":
        a, b = (x1.reshape(-1, 1, 2), x2.reshape(-1, 1, 2)), (x1, x2)
    elif form == "homogeneous-w2":
        a, b = (np.c_[2 * x1, 2 * np.ones(len(x1))], np.c_[-x2, -np.ones(len(x2))]), (x1, x2)
    elif form == "fortran-order":
        a, b = (np.asfortranarray(x1), np.asfortranarray(x2)), (x1, x2)
    else:  # every other row of a bigger array
        big1, big2 = np.repeat(x1, 2, axis=0), np.repeat(x2, 2, axis=0)
        a, b = (big1[::2], big2[::2]), (x1, x2)
        assert not a[0].flags.c_contiguous
    _same(kestrel.homography(*a, threshold=4.0, seed=3), kestrel.homography(*b, threshold=4.0, seed=3))


@pytest.mark.parametrize("func,n", [(kestrel.homography, 0), (kestrel.homography, 3),
                                    (kestrel.fundamental, 6), (kestrel.fundamental_iter, 0)])
def test_too_few_points_give_the_zero_model(func, n):
    x1, x2, _, _ = f_scene(max(n, 1), outliers=0.0, seed=2)
    est = func(x1[:n], x2[:n], threshold=4.0, seed=1)
    assert est.model.shape == (3, 3) and not est.model.any()
    assert est.inliers.shape == (n,) and est.inliers.dtype == bool and not est.inliers.any()
    assert est.stats["samples"] == 0 and est.stats["local_optimisations"] == 0


def test_nonpositive_threshold_finds_no_model(scene):
    est = kestrel.homography(*scene, threshold=0.0, max_samples=50, seed=1)
    assert not est.model.any() and not est.inliers.any()
    assert est.stats["samples"] == 50


@pytest.mark.parametrize("kw,same_as", [
    ({"inl_limit": 0}, {"inl_limit": None}),
    ({"inl_limit": float("inf")}, {"inl_limit": None}),
    ({"inl_limit": 0.5}, {"inl_limit": None}),
    ({"max_samples": 300.99}, {"max_samples": 300}),
    ({"seed": 7.9}, {"seed": 7}),
    ({"seed": np.int64(7)}, {"seed": 7}),
    ({"lo": True}, {"lo": 1}),
    ({"lo": False}, {"lo": 0}),
    ({"lo": 5}, {"lo": 1}),
    ({"lo": np.int32(2)}, {"lo": 1}),
])
def test_arguments_are_read_as_the_plugins_read_them(scene, kw, same_as):
    base = {"seed": 4, "conf": 0.99}
    _same(kestrel.homography(*scene, threshold=4.0, **{**base, **kw}), kestrel.homography(*scene, threshold=4.0, **{**base, **same_as}))


def test_negative_lo_counts_trigger_firings(scene):
    off = kestrel.homography(*scene, threshold=4.0, lo=0, seed=4)
    neg = kestrel.homography(*scene, threshold=4.0, lo=-1, seed=4)
    assert off.stats["local_optimisations"] == 0
    assert neg.stats["local_optimisations"] >= 1
    np.testing.assert_array_equal(off.model, neg.model)


def test_fundamental_histogram_has_one_bin_per_inlier_count():
    x1, x2, _, _ = f_scene(60, sigma=0.2, outliers=0.2, seed=8)
    est = kestrel.fundamental(x1, x2, threshold=4.0, seed=1)
    h = est.stats["histogram"]
    assert h.shape == (61,) and h.dtype == np.int32
    assert 0 < h.sum() <= est.stats["samples"]


# ------------------------------------------------------------ exceptions

GOOD = np.zeros((10, 2))


@pytest.mark.parametrize("x1,exc,text", [
    (np.zeros((10, 4)), ValueError, "shape"),
    (np.zeros(20), ValueError, "shape"),
    (np.zeros((10, 2, 1)), ValueError, "shape"),
    (np.zeros((10, 2), dtype=complex), TypeError, "dtype"),
    (np.zeros((10, 2), dtype=bool), TypeError, "dtype"),
    (np.array([["a", "b"]] * 10), TypeError, "dtype"),
    (np.array([[object(), 1]] * 10, dtype=object), TypeError, "dtype"),
    (np.zeros((9, 2)), ValueError, "different numbers of points"),
    (np.r_[np.zeros((9, 2)), [[np.nan, 1]]], ValueError, "row 9 is not a finite"),
    (np.r_[[[np.inf, 1]], np.zeros((9, 2))], ValueError, "row 0 is not a finite"),
    (np.c_[np.zeros((10, 2)), np.r_[np.ones(4), 0, np.ones(5)]], ValueError, "row 4 has w = 0"),
    (np.c_[np.ones((10, 2)), np.r_[np.ones(3), np.inf, np.ones(6)]], ValueError, "row 3 is not a finite"),
    (np.c_[np.ones((10, 2)), np.r_[np.ones(9), -np.inf]], ValueError, "row 9 is not a finite"),
    (np.c_[np.ones((10, 2)), np.r_[np.nan, np.ones(9)]], ValueError, "row 0 is not a finite"),
    (np.c_[np.full((10, 2), np.inf), np.full(10, np.inf)], ValueError, "row 0 is not a finite"),
    (np.c_[np.full((10, 2), 1e300), np.full(10, 1e-300)], ValueError, "row 0 is not a finite"),
    ("points", TypeError, "x1"),
    (None, TypeError, "x1"),
])
@pytest.mark.parametrize("func", [kestrel.homography, kestrel.fundamental, kestrel.fundamental_iter])
def test_bad_points_raise(func, x1, exc, text):
    with pytest.raises(exc, match=text):
        func(x1, GOOD, threshold=4.0)


@pytest.mark.parametrize("kw,exc,text", [
    ({"threshold": "4"}, TypeError, "threshold"),
    ({"threshold": None}, TypeError, "threshold"),
    ({"lo": 0.5}, TypeError, "lo"),
    ({"lo": 2**31}, ValueError, "lo"),
    ({"conf": 1.5}, ValueError, r"^conf: expected a confidence of at most 1 .*, got 1.5$"),
    ({"conf": 99}, ValueError, r"^conf: expected a confidence of at most 1 \(a probability: 0.99 for 99 %"),
    ({"conf": float("inf")}, ValueError, r"^conf: .* at most 1 .*, got inf$"),
    ({"conf": "high"}, TypeError, "conf"),
    ({"max_samples": None}, TypeError, "max_samples"),
    ({"seed": "1"}, TypeError, "seed"),
    ({"inl_limit": [3]}, TypeError, "inl_limit"),
])
def test_bad_arguments_raise(scene, kw, exc, text):
    args = {"threshold": 4.0, **kw}
    with pytest.raises(exc, match=text):
        kestrel.homography(*scene, **args)


@pytest.mark.parametrize("args,text", [
    ([np.zeros((5, 3)), 1.0, np.int32(1)], "DOUBLE 6xN matrix expected"),
    ([np.zeros((6, 3)), np.float32(1.0), np.int32(1)], "DOUBLE scalar expected as second parameter"),
    ([np.zeros((6, 3)), 1.0, 1], "INT32 scalar expected as third parameter"),
    ([np.zeros((6, 3)), 1.0, np.int32([1, 2])], "INT32 scalar expected as third parameter"),
    ([np.zeros((6, 3)), 1.0, np.int32(1), 2.0], "DOUBLE scalar expected as fourth parameter"),
])
def test_mex_call_reports_the_plugins_errors(args, text):
    with pytest.raises(ValueError, match="kestrelF: " + text):
        kestrel.mex_call("kestrelF", *args)


def test_mex_call_usage_and_output_slots(capfd):
    assert kestrel.mex_call("kestrelH", np.zeros((6, 3))) == (None, None, None)
    assert capfd.readouterr().out.startswith("Usage:\n\n  [H, INL, STATS] = kestrelH(TC_PAIRS")
    out = kestrel.mex_call("kestrelH", np.zeros((6, 3)), 1.0, np.int32(1), nlhs=1)
    assert len(out) == 1 and out[0].shape == (3, 3)
    with pytest.raises(ValueError, match="unknown plug-in"):
        kestrel.mex_call("kestrelX", np.zeros((6, 3)), 1.0, np.int32(1))


def test_no_warning_on_ordinary_calls(scene):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kestrel.homography(*scene, threshold=4.0, seed=1)
        kestrel.fundamental(*f_scene(50, seed=1)[:2], threshold=4.0, seed=1)


class Boom(Exception):
    pass


class Raising:
    """Stands for a number or an array whose conversion fails on its own."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc

    def __array__(self, dtype=None):
        raise self.exc


@pytest.mark.parametrize("exc", [Boom("from __float__"), KeyboardInterrupt(), MemoryError()])
@pytest.mark.parametrize("where", ["x1", "threshold", "lo", "conf", "inl_limit", "max_samples", "seed", "max_distance"])
def test_exceptions_of_the_callers_objects_come_through(scene, where, exc):
    args = {"x1": scene[0], "x2": scene[1], "threshold": 4.0}
    if where == "max_distance":
        del args["threshold"]
    args[where] = Raising(exc)
    with pytest.raises(type(exc)) as info:
        kestrel.homography(**args)
    assert info.value is exc


def test_huge_integers_saturate_where_the_arguments_saturate(scene):
    base = {"conf": 0.99, "seed": 4}
    _same(kestrel.homography(*scene, threshold=4.0, **{**base, "max_samples": 10**400}),
          kestrel.homography(*scene, threshold=4.0, **{**base, "max_samples": 2**31 - 1}))
    _same(kestrel.homography(*scene, threshold=4.0, **{**base, "seed": 10**400}),
          kestrel.homography(*scene, threshold=4.0, **{**base, "seed": 2**31 - 1}))
    _same(kestrel.homography(*scene, threshold=4.0, **{**base, "seed": -10**400}),
          kestrel.homography(*scene, threshold=4.0, **{**base, "seed": -2**31}))
    assert kestrel.homography(*scene, threshold=4.0, max_samples=-10**400).stats["samples"] == 0
    _same(kestrel.homography(*scene, threshold=4.0, inl_limit=10**400, seed=4), kestrel.homography(*scene, threshold=4.0, seed=4))
    with pytest.raises(ValueError, match="^conf: expected a confidence of at most 1"):
        kestrel.homography(*scene, threshold=4.0, conf=10**400)


def test_numpy_bool_lo_reads_as_a_flag_without_a_warning(scene):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _same(kestrel.homography(*scene, threshold=4.0, lo=np.True_, seed=2), kestrel.homography(*scene, threshold=4.0, lo=1, seed=2))
        _same(kestrel.homography(*scene, threshold=4.0, lo=np.False_, seed=2), kestrel.homography(*scene, threshold=4.0, lo=0, seed=2))


@pytest.mark.parametrize("call,exc,text", [
    (lambda s: kestrel.homography(*s, threshold=4.0, lo=np.array([1])), TypeError, "^lo: expected True, False or an integer"),
    (lambda s: kestrel.homography(*s, threshold=4.0, seed=np.array([1, 2])), TypeError, "^seed: expected a number"),
    (lambda s: kestrel.homography([[1, 2], [3]] * 5, s[1][:10], threshold=4.0), TypeError, "^x1: "),
    (lambda s: kestrel.mex_call("kestrelH", np.zeros((6, 4)), "\udcff", np.int32(1)), ValueError,
     "^mex_call: argument 2: a string that is not valid Unicode"),
    (lambda s: kestrel.mex_call("kestrel\udcff", np.zeros((6, 4)), 1.0, np.int32(1)), ValueError,
     "^mex_call: unknown plug-in"),
])
def test_bad_values_get_a_message_that_names_the_argument(scene, call, exc, text):
    with pytest.raises(exc, match=text):
        call(scene)


# ------------------------------------------------------------ scales

def test_homography_with_zero_corner_comes_back_at_unit_norm():
    """x2 ~ H x1 with H[2, 2] = 0 exactly: nothing to divide by, so the
    model has unit Frobenius norm and its largest entry is positive. (The
    plug-in sees its inverse, which passes its determinant test.)"""
    H = np.array([[0.05, 0.01, 30.0], [0.02, 0.04, -10.0], [1e-3, 2e-3, 0.0]])
    rng = np.random.default_rng(5)
    x1 = rng.uniform([100, 100], [640, 480], size=(80, 2))
    p = np.c_[x1, np.ones(80)] @ H.T
    x2 = p[:, :2] / p[:, 2:]
    x2[:20] += rng.uniform(40, 200, size=(20, 2))
    for est in (kestrel.homography(x1, x2, threshold=1.0, seed=1), kestrel.batch("H", [(x1, x2)], threshold=1.0, seeds=1)[0]):
        M = est.model
        assert est.inliers[20:].all() and not est.inliers[:20].any()
        assert np.linalg.norm(M) == pytest.approx(1.0, abs=1e-12)
        assert abs(M[2, 2]) <= 1e-8 and M[0, 2] > 0
        np.testing.assert_allclose(M, H / np.linalg.norm(H), atol=1e-9)


def test_scale_rule_on_the_plugins_models():
    """F[2, 2] = 1 where that entry is not tiny against the norm; the sign
    rule of a unit model otherwise, on a scene whose F[2, 2] is 0."""
    x1, x2, F, mask = f_scene(150, outliers=0.3, seed=3)
    est = kestrel.fundamental_iter(x1, x2, threshold=1.0, seed=3)
    assert est.model[2, 2] == 1.0
    np.testing.assert_allclose(est.model, F / F[2, 2], rtol=1e-5, atol=1e-9 * np.abs(F / F[2, 2]).max())
    # principal points at the origin and a pure x translation: F[2, 2] = 0
    rng = np.random.default_rng(8)
    X = np.c_[rng.uniform(-2, 2, size=(150, 2)), rng.uniform(4, 8, size=150)]
    y1 = 600 * X[:, :2] / X[:, 2:]
    y2 = 600 * (X[:, :2] + [1.0, 0.0]) / X[:, 2:]
    y2[:30] += rng.uniform(30, 90, size=(30, 2))
    est = kestrel.fundamental(y1, y2, threshold=1.0, seed=2)
    M = est.model
    assert est.inliers[30:].all()
    assert np.linalg.norm(M) == pytest.approx(1.0, abs=1e-12)
    k = np.argmax(np.abs(M.T).ravel())  # the first largest entry, column-major
    assert M.T.ravel()[k] > 0 and abs(M[2, 2]) <= 1e-8
    truth = np.array([[0, 0, 0], [0, 0, -1.0], [0, 1.0, 0]]) / np.sqrt(2)
    np.testing.assert_allclose(M * np.sign(M[2, 1]), truth, atol=1e-6)


# ------------------------------------------------------------ max_distance

@pytest.mark.parametrize("func", [kestrel.homography, kestrel.fundamental, kestrel.fundamental_iter])
def test_max_distance_is_threshold_of_half_its_square(func, scene):
    x1, x2 = scene if func is kestrel.homography else f_scene(90, sigma=0.4, seed=6)[:2]
    _same(func(x1, x2, max_distance=3.0, seed=2), func(x1, x2, threshold=4.5, seed=2))
    _same(func(x1, x2, max_distance=np.float32(2.0), seed=2), func(x1, x2, threshold=2.0, seed=2))
    kind = func.__name__
    _same(kestrel.batch(kind, [(x1, x2)], max_distance=3.0, seeds=2)[0], func(x1, x2, threshold=4.5, seed=2))


@pytest.mark.parametrize("kw,exc,text", [
    ({}, TypeError, "give threshold= .* or max_distance= .*, not neither"),
    ({"threshold": 4.0, "max_distance": 2.0}, TypeError, "give threshold= .* or max_distance= .*, not both"),
    ({"max_distance": -1.0}, ValueError, "max_distance: expected a distance >= 0, got -1"),
    ({"max_distance": "2"}, TypeError, "max_distance: expected a number"),
])
def test_threshold_or_max_distance_exactly_one(scene, kw, exc, text):
    with pytest.raises(exc, match=text):
        kestrel.homography(*scene, **kw)
    with pytest.raises(exc, match=text):
        kestrel.batch("F", [scene], **kw)


# ------------------------------------------------------------ the typed package

def _project_version():
    with open(os.path.join(source_dir(), "CMakeLists.txt")) as f:
        return re.search(r"project\(kestrel VERSION ([0-9.]+)", f.read()).group(1)


def test_version_is_the_projects():
    assert kestrel.__version__ == _project_version()


@pytest.mark.parametrize("name", ["homography", "fundamental", "fundamental_iter", "batch", "mex_call"])
def test_signatures_and_help_show_real_types(name):
    f = getattr(kestrel, name)
    sig = inspect.signature(f)
    assert f.__module__ == "kestrel" and f.__doc__
    for p in sig.parameters.values():
        assert p.annotation is not inspect.Parameter.empty, p
    if name != "mex_call":
        positional = [p for p in sig.parameters.values() if p.kind is not inspect.Parameter.KEYWORD_ONLY]
        assert len(positional) == 2  # the points (kind and sets for batch); everything else by name
        assert sig.parameters["max_distance"].kind is inspect.Parameter.KEYWORD_ONLY
        assert sig.parameters["threshold"].kind is inspect.Parameter.KEYWORD_ONLY
        assert sig.parameters["threshold"].default is None
        assert sig.parameters["mode"].default == "exact" and sig.parameters["refine"].default is None
        assert sig.parameters["lo"].annotation == "bool | int"
        assert sig.parameters["conf"].default == 0.95 and sig.parameters["max_samples"].default == 100000
    if name in ("homography", "fundamental", "fundamental_iter"):
        assert list(sig.parameters)[:3] == ["x1", "x2", "threshold"]
        assert sig.parameters["x1"].annotation == "npt.ArrayLike" and sig.return_annotation == "Estimate"
    text = pydoc.render_doc(kestrel) + pydoc.render_doc(kestrel._kestrel)
    assert "handle" not in text and "importlib" not in text


def test_package_ships_its_stubs_and_marker():
    folder = os.path.dirname(kestrel.__file__)
    assert os.path.basename(kestrel.__file__) == "__init__.py"
    assert os.path.isfile(os.path.join(folder, "py.typed"))
    assert os.path.isfile(os.path.join(folder, "_kestrel.pyi"))
    assert kestrel._kestrel.__file__.startswith(folder)
    assert set(kestrel.__all__) == {"Estimate", "homography", "fundamental", "fundamental_iter", "essential", "batch",
                                    "mex_call", "cv", "STATUS_FOUND", "STATUS_TOO_FEW_MATCHES", "STATUS_NO_MODEL",
                                    "__version__"}
    assert os.path.isfile(os.path.join(folder, "cv.py")) and os.path.isfile(os.path.join(folder, "plot.py"))
