"""The habits the Python front end guards against and the conveniences it
adds: everything after the points by name, the status of a result, the
inliers' rows, Python's own messages for conf and for thresholds that
cannot work, mode= and the refinement it implies."""
import numpy as np
import pytest

import kestrel
from conftest import f_scene, h_scene, load_pairs

FUNCS = [kestrel.homography, kestrel.fundamental, kestrel.fundamental_iter]


@pytest.fixture(scope="module")
def hpts():
    return h_scene(120, sigma=0.4, outliers=0.3, seed=17)[:2]


@pytest.fixture(scope="module")
def fpts():
    return f_scene(150, sigma=0.4, outliers=0.3, seed=18)[:2]


def _pts(func, hpts, fpts):
    return hpts if func is kestrel.homography else fpts


def _same(a, b):
    np.testing.assert_array_equal(a.model, b.model)
    np.testing.assert_array_equal(a.inliers, b.inliers)
    assert a.stats["samples"] == b.stats["samples"]


# ------------------------------------------------------------ keyword-only

@pytest.mark.parametrize("extra", [(3.0,), (8, 3)])  # a threshold; cv2.RANSAC (8) and a threshold
@pytest.mark.parametrize("func", FUNCS)
def test_a_positional_number_after_the_points_is_refused(func, hpts, fpts, extra):
    x1, x2 = _pts(func, hpts, fpts)
    with pytest.raises(TypeError, match=r"max_distance=.*threshold=") as info:
        func(x1, x2, *extra)
    assert func.__name__ + "()" in str(info.value)


def test_batch_takes_kind_and_sets_positionally_only(hpts):
    with pytest.raises(TypeError, match=r"max_distance=.*threshold="):
        kestrel.batch("H", [hpts], 4.0)


# ------------------------------------------------------------ status

@pytest.mark.parametrize("func,n,kw,status", [
    (kestrel.homography, 0, {"threshold": 4.0}, 1),
    (kestrel.homography, 3, {"threshold": 4.0}, 1),
    (kestrel.fundamental, 6, {"threshold": 4.0}, 1),
    (kestrel.fundamental_iter, 6, {"threshold": 4.0}, 1),
    (kestrel.fundamental, 150, {"threshold": 4.0}, 0),
    (kestrel.homography, 120, {"max_distance": 0.0}, 2),  # nothing is within distance 0: no model
    (kestrel.fundamental, 150, {"threshold": 0.0}, 2),
    (kestrel.homography, 120, {"threshold": 4.0, "max_samples": 0}, 2),  # no sample drawn
])
def test_status_tells_why_there_is_no_model(func, n, kw, status, hpts, fpts):
    x1, x2 = _pts(func, hpts, fpts)
    est = func(x1[:n], x2[:n], seed=1, **kw)
    assert est.status == est.stats["status"] == status
    assert est.found == (status == 0)
    assert est.model.any() == (status == 0)
    model, inliers, stats = est  # still three fields
    assert len(est) == 3 and stats is est.stats


@pytest.mark.parametrize("func,scene,n", [(kestrel.homography, h_scene, 4), (kestrel.fundamental, f_scene, 7)])
def test_a_minimal_sample_of_true_matches_is_found(func, scene, n):
    x1, x2 = scene(n, outliers=0.0, seed=5)[:2]
    est = func(x1, x2, threshold=1.0, seed=1)
    assert est.status == 0 and est.inliers.all()
    assert func(x1[:-1], x2[:-1], threshold=1.0, seed=1).status == 1  # one short of a sample


def test_status_and_indices_in_batch(hpts):
    x1, x2 = hpts
    got = kestrel.batch("H", [(x1, x2), (x1[:3], x2[:3])], threshold=4.0, seeds=1)
    assert [e.status for e in got] == [0, 1]
    np.testing.assert_array_equal(got[0].inlier_indices, np.flatnonzero(got[0].inliers))


def test_inlier_indices_are_the_rows_of_the_mask(hpts):
    x1, x2 = hpts
    est = kestrel.homography(x1, x2, max_distance=1.5, seed=2)
    idx = est.inlier_indices
    assert idx.dtype.kind == "i" and np.all(np.diff(idx) > 0)
    mask = np.zeros(len(x1), bool)
    mask[idx] = True
    np.testing.assert_array_equal(mask, est.inliers)
    assert 0 < len(idx) < len(x1)


# ------------------------------------------------------------ refused values

@pytest.mark.parametrize("kw,text", [
    ({"max_distance": 1e160}, r"^max_distance: 1e\+160 pixels gives the threshold .* = inf \(overflow\)"),
    ({"max_distance": 1e-170}, r"^max_distance: 1e-170 pixels gives the threshold .* = 0 \(underflow\)"),
    ({"max_distance": float("inf")}, r"^max_distance: inf pixels gives .* \(overflow\)"),
    ({"max_distance": float("nan")}, r"^max_distance: expected a distance >= 0, got nan"),
    ({"threshold": float("inf")}, r"^threshold: expected a finite squared distance in pixels\^2, got inf"),
    ({"threshold": float("-inf")}, r"^threshold: expected a finite .*, got -inf"),
    ({"threshold": float("nan")}, r"^threshold: expected a finite .*, got nan"),
    ({"threshold": 4.0, "conf": 99}, r"^conf: expected a confidence of at most 1 .*got 99$"),
    ({"threshold": 4.0, "mode": "quick"}, r"^mode: expected 'exact' or 'fast', got 'quick'"),
])
@pytest.mark.parametrize("refine", [None, True])
@pytest.mark.parametrize("func", FUNCS)
def test_values_that_cannot_work_are_refused_before_the_run(func, hpts, fpts, kw, text, refine):
    x1, x2 = _pts(func, hpts, fpts)
    with pytest.raises(ValueError, match=text):
        func(x1, x2, refine=refine, **kw)
    with pytest.raises(ValueError, match=text):
        kestrel.batch(func.__name__, [(x1, x2)], refine=refine, **kw)


def test_distances_at_the_edges_of_the_range_still_run(hpts):
    x1, x2 = hpts
    # the smallest and largest distances whose d**2 / 2 is a positive finite double
    for d in (3.2e-162, 1.3e154):
        assert 0 < d * d / 2 < np.inf
        kestrel.homography(x1, x2, max_distance=d, max_samples=20, seed=1)


def test_conf_nan_runs_as_the_plugins_run_it(hpts):
    # a NaN confidence never satisfies the stopping rule: all max_samples are drawn
    est = kestrel.homography(*hpts, threshold=4.0, conf=float("nan"), max_samples=37, seed=1)
    assert est.stats["samples"] == 37


def test_mode_must_be_a_string(hpts):
    with pytest.raises(TypeError, match="^mode: expected 'exact' or 'fast', got int"):
        kestrel.homography(*hpts, threshold=4.0, mode=1)


# ------------------------------------------------------------ mode and refine

@pytest.mark.parametrize("func", FUNCS)
def test_refine_default_follows_the_mode(func, hpts, fpts):
    x1, x2 = _pts(func, hpts, fpts)
    kw = {"max_distance": 1.5, "seed": 4}
    exact_default = func(x1, x2, **kw)
    _same(exact_default, func(x1, x2, refine=False, **kw))
    assert exact_default.stats["refined"] is False
    fast_default = func(x1, x2, mode="fast", **kw)
    _same(fast_default, func(x1, x2, mode="fast", refine=True, **kw))
    assert fast_default.stats["refined"] is True
    assert func(x1, x2, mode="fast", refine=False, **kw).stats["refined"] is False
    assert func(x1, x2, refine=True, **kw).stats["refined"] is True


def test_refine_needs_a_model():
    est = kestrel.homography(np.zeros((3, 2)), np.zeros((3, 2)), threshold=4.0, refine=True)
    assert est.status == 1 and est.stats["refined"] is False


@pytest.mark.parametrize("kind", ["homography", "fundamental"])
def test_batch_with_mode_matches_single_calls(kind):
    u = load_pairs("graf1_3" if kind == "homography" else "stereo01")
    x1, x2 = u[0:2].T, u[3:5].T
    func = getattr(kestrel, kind)
    got = kestrel.batch(kind, [(x1, x2), (x2, x1)], max_distance=1.5, seeds=[3, 4], mode="fast", workers=2)
    _same(got[0], func(x1, x2, max_distance=1.5, seed=3, mode="fast"))
    _same(got[1], func(x2, x1, max_distance=1.5, seed=4, mode="fast"))
