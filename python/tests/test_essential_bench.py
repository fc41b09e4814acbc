"""The calibrated truth of data/ (the sidecars' "essential" block) and the pose
measures of bench/essential_bench.py: the E figures of docs/benchmarks.md
rest on both."""
import json
import os

import numpy as np
import pytest

from conftest import data_dir, source_module

cv2 = pytest.importorskip("cv2")
pytest.importorskip("scipy")

@pytest.fixture(scope="module")
def eb():
    return source_module("bench", "essential_bench")


@pytest.fixture(scope="module")
def mp():
    return source_module("scripts", "make_pairs")


def _sidecar(name):
    with open(os.path.join(data_dir(), name + ".json")) as f:
        js = json.load(f)
    u = np.loadtxt(os.path.join(data_dir(), js["pairs_file"]))
    return js, u[0:2], u[3:5]


def _unit(M):
    M = np.asarray(M, dtype=float) / np.linalg.norm(M)
    i = np.argmax(np.abs(M))
    return M * np.sign(M.flat[i])


@pytest.mark.parametrize("name", ["stereo01", "stereo12", "stereo06", "stereo07", "leuven_AB"])
def test_the_essential_block_is_a_pose_and_its_masks(mp, name):
    # gt_E = [gt_t]x gt_R for a rotation and a unit t, and the masks are the
    # pairs within 1.5 / 3 px of it by the Sampson distance of E.
    js, x1, x2 = _sidecar(name)
    e = js["essential"]
    R, t, E = (np.array(e[k], dtype=float) for k in ("gt_R", "gt_t", "gt_E"))
    K1, K2 = np.array(e["K1"]), np.array(e["K2"])
    assert np.allclose(R @ R.T, np.eye(3), atol=1e-9) and np.linalg.det(R) == pytest.approx(1, abs=1e-9)
    assert np.linalg.norm(t) == pytest.approx(1, abs=1e-9)
    assert np.allclose(E, mp.skew(t) @ R, atol=1e-10)
    d = mp.sampson_e(E, K1, K2, x1, x2)
    for k, thr in (("sampson_1.5px", 1.5), ("sampson_3px", 3.0)):
        assert e["gt_inliers"][k] == [int(v) for v in d <= thr]
        assert e["gt_inlier_count"][k] == int((d <= thr).sum())


@pytest.mark.parametrize("name", ["stereo01", "stereo12", "stereo06", "stereo07"])
def test_the_rigs_e_is_its_f(name):
    # On the chessboard sets E and the calibrated F are one truth: x2^T E x1
    # = 0 in normalised points is x1^T F x2 = 0 in pixels, F = (K2^-T E K1^-1)^T.
    js, _, _ = _sidecar(name)
    e = js["essential"]
    K1, K2, E = (np.array(e[k], dtype=float) for k in ("K1", "K2", "gt_E"))
    F = (np.linalg.inv(K2).T @ E @ np.linalg.inv(K1)).T
    assert np.allclose(_unit(F), _unit(js["gt_model"]), atol=1e-8)
    assert np.allclose(K1, js["calibration"]["K1"]) and np.allclose(K2, js["calibration"]["K2"])


def test_the_sampson_distance_of_e_is_in_the_first_cameras_pixels(mp, eb):
    # With one camera it is the pixel F's Sampson distance; a second camera of
    # twice the focal length, its points scaled with it, changes nothing.
    rng = np.random.default_rng(5)
    u1, u2, K, _, R, t, _ = eb.synthetic(rng, "general", 1.0, 0.0, 50)
    u2 = u2 + rng.normal(0, 2, u2.shape)  # off the truth, so the distances are not 0
    E = mp.skew(t) @ R
    Ki = np.linalg.inv(K)
    d = mp.sampson_e(E, K, K, u1.T, u2.T)
    assert np.allclose(d, mp.sampson_f((Ki.T @ E @ Ki).T, u1.T, u2.T), rtol=1e-12)
    assert np.median(d) > 0.5
    K2 = np.diag([2.0, 2.0, 1.0]) @ K
    q = np.c_[u2, np.ones(len(u2))] @ (K2 @ Ki).T
    assert np.allclose(mp.sampson_e(E, K, K2, u1.T, (q[:, :2] / q[:, 2:]).T), d, rtol=1e-9)


@pytest.mark.parametrize("scene", ["general", "planar"])
def test_the_least_squares_pose_returns_to_the_truth(mp, eb, scene):
    rng = np.random.default_rng(11)
    u1, u2, K, _, R, t, _ = eb.synthetic(rng, scene, 1.0, 0.0, 60)
    R0 = cv2.Rodrigues(np.array([0.01, -0.02, 0.015]))[0] @ R
    t0 = t + np.array([0.03, -0.02, 0.04])
    Rl, tl = mp.fit_e(R0, t0, K, K, u1.T, u2.T)
    assert mp.angle_deg(Rl @ R.T) < 1e-6 and mp.dir_angle_deg(tl, t) < 1e-6
    assert mp.angle_deg(R0 @ R.T) > 1 and mp.dir_angle_deg(t0 / np.linalg.norm(t0), t) > 1


@pytest.mark.parametrize("scene", ["general", "planar"])
def test_a_synthetic_scene_is_its_pose(eb, scene):
    # The true pairs project the scene through [I|0] and [R|t]: noise-free,
    # x2^T [t]x R x1 = 0 on them; the others are uniform over the image.
    rng = np.random.default_rng(3)
    u1, u2, K, _, R, t, true = eb.synthetic(rng, scene, 0.6, 0.0, 200)
    n1 = np.c_[u1, np.ones(200)] @ np.linalg.inv(K).T
    n2 = np.c_[u2, np.ones(200)] @ np.linalg.inv(K).T
    E = np.array([[0, -t[2], t[1]], [t[2], 0, -t[0]], [-t[1], t[0], 0]]) @ R
    r = np.abs(np.sum(n2 * (n1 @ E.T), 1)) / np.linalg.norm(n1, axis=1) / np.linalg.norm(n2, axis=1)
    assert true.sum() == 120 and r[true].max() < 1e-12 and np.median(r[~true]) > 1e-3
    assert eb.inside(u1).all() and eb.inside(u2).all()


def test_the_pose_measures(eb):
    rng = np.random.default_rng(7)
    u1, u2, K, _, R, t, true = eb.synthetic(rng, "general", 0.5, 0.0, 100)
    half = true & (np.cumsum(true) <= 25)
    tilt = cv2.Rodrigues(np.array([0.0, 0.0, np.radians(2.0)]))[0]
    cases = [  # (estimate, R deg, t deg, recall, fail)
        ((R, t, true), 0.0, 0.0, 1.0, 0),
        ((tilt @ R, -t, half | ~true), 2.0, 180.0, 0.5, 0),  # the outliers found do not count
        (None, 180.0, 180.0, 0.0, 1),
    ]
    for out, r_deg, t_deg, recall, fail in cases:
        m = eb.run_one(lambda *a: out, u1, u2, K, K, 1.0, 1, R, t, true)
        assert (m["R"], m["t"], m["recall"], m["fail"]) == pytest.approx((r_deg, t_deg, recall, fail), abs=1e-6)
    s = eb.summary([dict(R=float(v), t=0.0, found=0, recall=0.0, ms=0.0, fail=0) for v in range(11)])
    assert (s["R_med"], s["R_p90"]) == (5.0, 9.0)


def test_opencv_rows_see_the_second_camera(eb):
    # Noise-free pairs seen by two different cameras: each OpenCV row, given
    # K1 and K2, recovers the pose (the second camera's points are moved onto
    # the first camera's grid before the call).
    rng = np.random.default_rng(2)
    u1, u2, K, _, R, t, true = eb.synthetic(rng, "general", 1.0, 0.0, 80)
    K2 = np.array([[1000.0, 0, 300], [0, 1010, 250], [0, 0, 1]])
    q = np.c_[u2, np.ones(len(u2))] @ (K2 @ np.linalg.inv(K)).T
    u2b = q[:, :2] / q[:, 2:]
    for name, call in eb.estimators(1000):
        if not name.startswith("cv "):
            continue
        m = eb.run_one(call, u1, u2b, K, K2, 1.0, 1, R, t, true)
        assert m["R"] < 0.01 and m["t"] < 0.05 and m["recall"] > 0.95, name
    # Without the move (K2 taken for K1) the pose is off.
    wrong = eb.run_one(eb.opencv_row(cv2.USAC_MAGSAC, 1000), u1, u2b, K, K, 1.0, 1, R, t, true)
    assert wrong["R"] > 0.5 or wrong["t"] > 0.5 or wrong["recall"] < 0.5


def test_leuven_k_is_the_shipped_one(mp):
    js, _, _ = _sidecar("leuven_AB")
    d = mp.IMAGES
    if not os.path.exists(os.path.join(d, mp.LEUVEN_K)):
        pytest.skip("opencv-doc's sample data is not installed")
    assert np.allclose(mp.leuven_k(d), js["essential"]["K1"], rtol=1e-11)
    assert js["essential"]["K1"] == js["essential"]["K2"]


def test_kestrels_row_sees_the_second_camera_and_reads_the_threshold_as_opencv(eb):
    # kestrel's row on the same noise-free two-camera pairs as OpenCV's
    # rows above: the pose, and a mask that holds the true inliers; it is
    # there only when the module built beside the tests is imported.
    rows = eb.kestrel_rows(1000)
    assert [n for n, _ in rows] == ["kestrel"]
    rng = np.random.default_rng(2)
    u1, u2, K, _, R, t, true = eb.synthetic(rng, "general", 0.7, 0.0, 120)
    K2 = np.array([[1000.0, 0, 300], [0, 1010, 250], [0, 0, 1]])
    q = np.c_[u2, np.ones(len(u2))] @ (K2 @ np.linalg.inv(K)).T
    m = eb.run_one(rows[0][1], u1, q[:, :2] / q[:, 2:], K, K2, 1.0, 1, R, t, true)
    assert m["R"] < 0.01 and m["t"] < 0.05 and m["recall"] == 1 and m["found"] <= true.sum() + 1
