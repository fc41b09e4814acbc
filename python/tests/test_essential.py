"""kestrel.essential: the relative pose of calibrated scenes (the distance to
the true pose over many seeds), E's convention and scale, the pose fields
of Estimate, the status below five pairs, the refusal of bad intrinsics,
and the same bits at every thread count and for a seed."""
import numpy as np
import pytest

import kestrel

K = np.array([[800.0, 0, 320], [0, 780, 240], [0, 0, 1]])
K_OTHER = np.array([[1100.0, 0, 300], [0, 1100, 260], [0, 0, 1]])


def _rot(axis, deg):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    S = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    x = np.radians(deg)
    return np.eye(3) + np.sin(x) * S + (1 - np.cos(x)) * S @ S


def _skew(t):
    return np.array([[0, -t[2], t[1]], [t[2], 0, -t[0]], [-t[1], t[0], 0]])


def e_scene(n, seed, sigma=0.5, outliers=0.3, planar=False, K2=K):
    """A calibrated scene: pixels x1 (camera K), x2 (camera K2), the truth
    (R, t) with x2n ~ R x1n + t, |t| = 1, and the true mask."""
    rng = np.random.default_rng(seed)
    R = _rot(rng.normal(size=3), rng.uniform(3, 15))
    t = np.r_[rng.normal(size=2), rng.uniform(-0.4, 0.4)]
    t /= np.linalg.norm(t)
    r = np.c_[rng.uniform(0, 640, 20 * n), rng.uniform(0, 480, 20 * n), np.ones(20 * n)] @ np.linalg.inv(K).T
    if planar:
        nrm = _rot(rng.normal(size=3), 25) @ np.array([0, 0, 1.0])
        X = r * (6 / (r @ nrm))[:, None]
    else:
        X = r * rng.uniform(4, 8, (len(r), 1))
    Y = X @ R.T + t
    q = Y @ K2.T
    ok = (Y[:, 2] > 0) & (q[:, 0] > 0) & (q[:, 0] < 640 * q[:, 2]) & (q[:, 1] > 0) & (q[:, 1] < 480 * q[:, 2])
    X, Y = X[ok][:n], Y[ok][:n]
    x1 = X @ K.T
    x2 = Y @ K2.T
    x1, x2 = x1[:, :2] / x1[:, 2:], x2[:, :2] / x2[:, 2:]
    mask = np.ones(n, bool)
    mask[rng.permutation(n)[: int(round(outliers * n))]] = False
    x1 = x1 + rng.normal(0, sigma, x1.shape)
    x2 = x2 + rng.normal(0, sigma, x2.shape)
    x2[~mask] = rng.uniform([0, 0], [640, 480], size=(int((~mask).sum()), 2))
    return x1, x2, R, t, mask


def _angles(est, R, t):
    rot = np.degrees(np.arccos(np.clip((np.trace(est.R @ R.T) - 1) / 2, -1, 1)))
    tra = np.degrees(np.arccos(np.clip(est.t @ t, -1, 1)))
    return rot, tra


def _over_seeds(planar, K2, seeds=20):
    rot, tra, recall, wrong = [], [], [], []
    for seed in range(seeds):
        x1, x2, R, t, true = e_scene(200, seed, planar=planar, K2=K2)
        est = kestrel.essential(x1, x2, K, None if K2 is K else K2, max_distance=1.5, seed=seed + 1)
        assert est.found
        a, b = _angles(est, R, t)
        rot.append(a)
        tra.append(b)
        recall.append((est.inliers & true).sum() / true.sum())
        wrong.append((est.inliers & ~true).sum())
    return np.array(rot), np.array(tra), np.array(recall), np.array(wrong)


@pytest.mark.parametrize("K2", [K, K_OTHER], ids=["one camera", "two cameras"])
def test_the_pose_of_a_calibrated_scene_is_the_truth_over_seeds(K2):
    # 20 scenes of 200 pairs, 30% wrong, noise 0.5 px, rotations of 3-15
    # degrees: the median and the 90th percentile of the rotation and
    # translation-direction errors, and the inliers found.
    rot, tra, recall, wrong = _over_seeds(False, K2)
    # Measured: R 0.21-0.22 / 0.46-0.48, t 0.26-0.44 / 0.63-0.81 degrees.
    assert np.median(rot) < 0.3 and np.percentile(rot, 90) < 0.7, rot
    assert np.median(tra) < 0.7 and np.percentile(tra, 90) < 1.5, tra
    assert np.median(recall) > 0.9 and wrong.sum() <= 0.02 * 140 * 20


def test_a_planar_scene_gives_a_pose_that_explains_its_pairs():
    # A plane has a second, twisted pose that fits its pairs as well as the
    # true one does: no test tells them apart, so only the inliers are
    # checked here.
    _, _, recall, wrong = _over_seeds(True, K, seeds=10)
    assert np.median(recall) > 0.9 and wrong.sum() <= 0.02 * 140 * 10  # a wrong match may fall near a line


def test_noise_free_pairs_give_the_pose_and_e_is_t_cross_r():
    # Exact pairs of two cameras: the pose to rounding, E = [t]x R / sqrt(2)
    # (unit Frobenius norm) and x2n^T E x1n = 0 on every pair.
    x1, x2, R, t, _ = e_scene(150, 3, sigma=0.0, outliers=0.0, K2=K_OTHER)
    est = kestrel.essential(x1, x2, K, K_OTHER, threshold=0.25, seed=1)
    E, inl, stats = est  # unpacks to three fields
    assert est.status == kestrel.STATUS_FOUND and inl.all() and stats["in_front"].all()
    np.testing.assert_allclose(E, _skew(est.t) @ est.R / np.sqrt(2), atol=1e-12)
    assert np.linalg.norm(est.t) == pytest.approx(1, abs=1e-12) and np.linalg.det(est.R) == pytest.approx(1)
    n1 = np.c_[x1, np.ones(len(x1))] @ np.linalg.inv(K).T
    n2 = np.c_[x2, np.ones(len(x2))] @ np.linalg.inv(K_OTHER).T
    assert np.abs(np.sum(n2 * (n1 @ E.T), axis=1)).max() < 1e-9  # x2n^T E x1n = 0
    np.testing.assert_allclose(est.R, R, atol=1e-8)
    np.testing.assert_allclose(est.t, t, atol=1e-8)
    assert stats is est.stats and stats["mode"] == "fast" and stats["refined"]
    assert set(stats) >= {"samples", "local_optimisations", "samples_without_model", "test_rejections",
                          "tests_designed", "status", "refined", "mode", "R", "t", "in_front", "in_front_count"}


def test_in_front_is_the_inliers_before_both_cameras():
    # The inliers are E's (its Sampson distance); the pairs in front are
    # those of them that the pose puts before both cameras. A wrong match
    # that happens to lie near its epipolar line can be an inlier behind.
    x1, x2, _, _, true = e_scene(300, 14, sigma=0.5, outliers=0.5)
    est = kestrel.essential(x1, x2, K, max_distance=3.0, seed=2)
    front = est.stats["in_front"]
    assert front.dtype == bool and est.stats["in_front_count"] == int(front.sum())
    assert not (front & ~est.inliers).any() and (front & true).sum() >= 0.95 * (est.inliers & true).sum()


def test_threshold_and_max_distance_are_the_others_readings():
    x1, x2, _, _, _ = e_scene(120, 4)
    a = kestrel.essential(x1, x2, K, max_distance=2.0, seed=5)
    b = kestrel.essential(x1, x2, K, threshold=2.0, seed=5)
    np.testing.assert_array_equal(a.model, b.model)
    np.testing.assert_array_equal(a.inliers, b.inliers)
    c = kestrel.essential(x1, x2, K, threshold=0.5, seed=5)
    assert c.inliers.sum() < a.inliers.sum()  # a tighter threshold keeps fewer
    with pytest.raises(TypeError, match="max_distance"):
        kestrel.essential(x1, x2, K, seed=5)


def test_k2_none_is_the_first_camera():
    x1, x2, _, _, _ = e_scene(100, 6)
    a = kestrel.essential(x1, x2, K, max_distance=1.5, seed=2)
    b = kestrel.essential(x1, x2, K, K, max_distance=1.5, seed=2)
    for u, v in zip(a[:2] + (a.R, a.t), b[:2] + (b.R, b.t)):
        np.testing.assert_array_equal(u, v)


@pytest.mark.parametrize("n", [0, 1, 4])
def test_fewer_than_five_pairs_is_status_1(n):
    x1, x2, _, _, _ = e_scene(10, 7)
    est = kestrel.essential(x1[:n], x2[:n], K, max_distance=1.5)
    assert est.status == kestrel.STATUS_TOO_FEW_MATCHES and not est.model.any() and not est.inliers.any()
    assert len(est.inliers) == n and not est.t.any() and np.array_equal(est.R, np.eye(3))


@pytest.mark.parametrize("kwargs", [dict(threshold=0.0), dict(max_distance=1.5, max_samples=0)],
                         ids=["threshold 0", "no samples"])
def test_no_model_is_status_2(kwargs):
    # Threshold 0: no pair's error is exactly 0, so no E has five inliers;
    # no samples: no E at all.
    x1, x2, _, _, _ = e_scene(60, 8)
    est = kestrel.essential(x1, x2, K, seed=1, **kwargs)
    assert est.status == kestrel.STATUS_NO_MODEL and est.inliers.sum() < 5


BAD_K = [  # (K, error, words of its message)
    (K[:2], ValueError, "3 x 3"),
    (np.eye(4), ValueError, "3 x 3"),
    (K.ravel(), ValueError, "3 x 3"),
    (np.diag([800.0, 0, 1]), ValueError, "singular"),
    (np.zeros((3, 3)), ValueError, "last row"),
    (np.array([[800.0, 0, 320], [0, 800, 240], [1e-3, 0, 1]]), ValueError, "last row"),
    (np.where(K == 320, np.nan, K), ValueError, "NaN or infinite"),
    (np.where(K == 800, np.inf, K), ValueError, "NaN or infinite"),
    (np.array([["a"] * 3] * 3), TypeError, "dtype"),
    (None, TypeError, "K1"),
]


BAD_CASES = [(w, *case) for w in ("K1", "K2") for case in BAD_K if not (w == "K2" and case[0] is None)]


@pytest.mark.parametrize("which,bad,error,words", BAD_CASES,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(BAD_CASES)])
def test_bad_intrinsics_are_refused_naming_the_camera(which, bad, error, words):
    # (K2=None is the first camera, not a fault.)
    x1, x2, _, _, _ = e_scene(30, 9)
    args = (bad, K) if which == "K1" else (K, bad)
    with pytest.raises(error, match=words) as e:
        kestrel.essential(x1, x2, *args, max_distance=1.5)
    assert which in str(e.value)


def test_same_bits_at_every_thread_count_and_for_a_seed():
    x1, x2, _, _, _ = e_scene(3000, 10, outliers=0.5)
    runs = [kestrel.essential(x1, x2, K, max_distance=1.5, seed=42, threads=k) for k in (1, 4, 1)]
    for r in runs[1:]:
        for a, b in zip((runs[0].model, runs[0].inliers, runs[0].R, runs[0].t),
                        (r.model, r.inliers, r.R, r.t)):
            assert np.array_equal(a, b)
        assert r.stats["samples"] == runs[0].stats["samples"]
    other = kestrel.essential(x1, x2, K, max_distance=1.5, seed=43, threads=1)
    assert not np.array_equal(other.model, runs[0].model)  # the seed is what repeats a run


def test_refine_false_gives_the_sample_loops_pose():
    x1, x2, R, t, _ = e_scene(300, 11, sigma=1.0)
    raw = kestrel.essential(x1, x2, K, max_distance=3.0, seed=3, refine=False)
    fine = kestrel.essential(x1, x2, K, max_distance=3.0, seed=3)
    assert not raw.stats["refined"] and fine.stats["refined"]
    assert raw.found and fine.found and not np.array_equal(raw.model, fine.model)


def test_pose_properties_only_on_essential_estimates():
    x1, x2, _, _, _ = e_scene(60, 12)
    h = kestrel.homography(x1, x2, max_distance=2.0, seed=1)
    for name in ("R", "t"):
        with pytest.raises(AttributeError, match="kestrel.essential"):
            getattr(h, name)
    est = kestrel.essential(x1, x2, K, max_distance=2.0, seed=1)
    assert est.R is est.stats["R"] and est.t is est.stats["t"] and est.t.shape == (3,)
    assert "mode='fast'" in repr(est)


def test_only_points_and_cameras_are_positional():
    x1, x2, _, _, _ = e_scene(20, 13)
    with pytest.raises(TypeError, match="positional"):
        kestrel.essential(x1, x2, K, K, 1.5)  # type: ignore[misc]
    with pytest.raises(TypeError, match="max_distance"):
        kestrel.essential(x1, x2, K, ransacReprojThreshold=1.0)  # type: ignore[call-arg]
