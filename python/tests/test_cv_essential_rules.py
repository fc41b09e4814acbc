"""kestrel.cv.findEssentialMat and recoverPose read their arguments as
OpenCV 4.6 does: the three forms of findEssentialMat (a camera matrix,
focal and pp, two cameras), the threshold in pixels, prob and maxIters, the
method values, five pairs, the point layouts and the return types and mask
values of recoverPose. Each rule is checked against cv2 itself on the same
inputs."""
import numpy as np
import pytest

import kestrel.cv as kcv
from test_essential import K, K_OTHER, e_scene

cv2 = pytest.importorskip("cv2", reason="OpenCV's Python module missing (Debian: python3-opencv)")
# A result's look (model shape or None; mask shape, dtype and, without a model, sum), or "raises", read as for H and F.
from test_cv_opencv_rules import _outcome  # noqa: E402


def _data(n=80, K2=K):
    x1, x2, _, _, _ = e_scene(n, 21, sigma=0.3, outliers=0.25, K2=K2)
    return x1, x2


D = _data
CASES = [  # (name, call on (module, x1, x2)): cv2 and kestrel.cv must come out alike
    ("camera matrix", lambda m, a, b: m.findEssentialMat(a, b, K)),
    ("by name", lambda m, a, b: m.findEssentialMat(a, b, cameraMatrix=K, method=m.RANSAC, prob=0.99, threshold=2.0,
                                                   maxIters=500)),
    ("focal, pp", lambda m, a, b: m.findEssentialMat(a, b, 790.0, (320.0, 240.0))),
    ("focal, pp by name", lambda m, a, b: m.findEssentialMat(a, b, focal=790.0, pp=(320.0, 240.0), threshold=2.0)),
    ("focal 1, pp 0 (no camera)", lambda m, a, b: m.findEssentialMat(a, b)),
    ("two cameras", lambda m, a, b: m.findEssentialMat(a, b, K, None, K, None)),
    ("two cameras by name", lambda m, a, b: m.findEssentialMat(a, b, cameraMatrix1=K, distCoeffs1=None,
                                                               cameraMatrix2=K, distCoeffs2=None, threshold=2.0)),
    ("two cameras, zero distortion", lambda m, a, b: m.findEssentialMat(a, b, K, np.zeros(5), K, np.zeros(4))),
    ("thr 0", lambda m, a, b: m.findEssentialMat(a, b, K, m.RANSAC, 0.999, 0.0)),
    ("thr -1", lambda m, a, b: m.findEssentialMat(a, b, K, m.RANSAC, 0.999, -1.0)),
    ("maxIters 0", lambda m, a, b: m.findEssentialMat(a, b, K, m.RANSAC, 0.999, 1.0, 0)),
    ("prob 1", lambda m, a, b: m.findEssentialMat(a, b, K, m.RANSAC, 1.0, 1.0)),
    ("prob 0", lambda m, a, b: m.findEssentialMat(a, b, K, m.RANSAC, 0.0, 1.0)),
    ("USAC_MAGSAC", lambda m, a, b: m.findEssentialMat(a, b, K, m.USAC_MAGSAC, 0.99, 1.0)),
    ("USAC_ACCURATE prob 1", lambda m, a, b: m.findEssentialMat(a, b, K, m.USAC_ACCURATE, 1.0, 1.0)),
    ("float32 Nx1x2", lambda m, a, b: m.findEssentialMat(a.astype(np.float32)[:, None], b.astype(np.float32)[:, None],
                                                         K)),
    ("int32", lambda m, a, b: m.findEssentialMat(a.astype(np.int32), b.astype(np.int32), K)),
    ("6 points", lambda m, a, b: m.findEssentialMat(a[:6], b[:6], K)),
    ("4 points", lambda m, a, b: m.findEssentialMat(a[:4], b[:4], K)),
    ("0 points", lambda m, a, b: m.findEssentialMat(a[:0], b[:0], K)),
    ("different counts", lambda m, a, b: m.findEssentialMat(a, b[:-1], K)),
    ("camera 2 x 3", lambda m, a, b: m.findEssentialMat(a, b, K[:2])),
]


@pytest.mark.parametrize("name,call", CASES, ids=[c[0] for c in CASES])
def test_find_essential_mat_outcome_as_opencv(name, call):
    a, b = _data()
    assert _outcome(lambda: call(kcv, a, b)) == _outcome(lambda: call(cv2, a, b))


def _sampson_px(E, K1, K2, x1, x2):
    """The Sampson distance of E in the first camera's pixels: u2 moved onto K1's grid, then F = K1^-T E K1^-1."""
    q = np.c_[x2, np.ones(len(x2))] @ (K1 @ np.linalg.inv(K2)).T
    a, b = np.c_[x1, np.ones(len(x1))], q / q[:, 2:]
    F = np.linalg.inv(K1).T @ E @ np.linalg.inv(K1)
    l1, l2 = a @ F.T, b @ F
    return np.abs(np.sum(b * l1, 1)) / np.sqrt(l1[:, 0] ** 2 + l1[:, 1] ** 2 + l2[:, 0] ** 2 + l2[:, 1] ** 2)


def _cut(mask, d):
    m = mask.ravel() > 0
    return d[m].max(), d[~m].min()


@pytest.mark.parametrize("two", [False, True], ids=["one camera", "two cameras"])
def test_the_threshold_is_a_sampson_distance_in_pixels_as_opencv_reads_it(two):
    # 300 clean pairs and 200 probes whose second point is moved off its
    # epipolar line (0.5 .. 4 px in the second image). Each mask must keep
    # exactly the pairs within 2 px of its own E by the Sampson distance, as
    # OpenCV's RANSAC measures it (two cameras: in the pixels of their mean
    # focal length), not by the one-image distance of max_distance= (which
    # would cut at 2 / sqrt 2).
    K2 = K_OTHER if two else K
    x1, x2, R, t, _ = e_scene(500, 22, sigma=0.0, outliers=0.0, K2=K2)
    E = np.array([[0, -t[2], t[1]], [t[2], 0, -t[0]], [-t[1], t[0], 0]]) @ R
    F = np.linalg.inv(K2).T @ E @ np.linalg.inv(K)  # x2^T F x1 = 0 in pixels
    for i, d in enumerate(np.linspace(0.5, 4.0, 200)):
        line = F @ np.r_[x1[300 + i], 1]
        x2[300 + i] += d * line[:2] / np.linalg.norm(line[:2])
    unit = (K[0, 0] + K[1, 1] + K_OTHER[0, 0] + K_OTHER[1, 1]) / 2 / (K[0, 0] + K[1, 1]) if two else 1.0
    args = (K, None, K2, None) if two else (K,)
    cv2.setRNGSeed(1)
    for m in (cv2, kcv):
        Ee, mask = m.findEssentialMat(x1, x2, *args, m.RANSAC, 0.999, 2.0)
        d = _sampson_px(Ee, K, K2, x1, x2) * unit
        keep, out = d[mask.ravel() > 0], d[mask.ravel() == 0]
        assert keep.max() <= 2.03 and out.min() >= 1.97 and len(keep) > 300, (m.__name__, keep.max(), out.min())


def test_a_negative_threshold_is_its_magnitude():
    a, b = _data()
    for m in (kcv, cv2):
        if m is cv2:
            cv2.setRNGSeed(2)
        r1 = m.findEssentialMat(a, b, K, m.RANSAC, 0.999, -1.5)[1]
        if m is cv2:
            cv2.setRNGSeed(2)
        r2 = m.findEssentialMat(a, b, K, m.RANSAC, 0.999, 1.5)[1]
        np.testing.assert_array_equal(r1, r2)


def _unit(E):
    E = E / np.linalg.norm(E)
    return E * np.sign(E.flat[np.argmax(np.abs(E))])


def test_five_pairs_give_every_solution_as_opencv_stacks_them():
    a, b = _data()
    for k in range(5):
        s = slice(5 * k, 5 * k + 5)
        mine, mask = kcv.findEssentialMat(a[s], b[s], K)
        theirs = cv2.findEssentialMat(a[s], b[s], K)[0]
        assert mine.shape[1] == 3 and mine.shape[0] % 3 == 0 and mask.ravel().tolist() == [1] * 5
        ours = [_unit(mine[i:i + 3]) for i in range(0, len(mine), 3)]
        for i in range(0, len(theirs), 3):  # each of OpenCV's solutions is one of kestrel's
            assert min(np.abs(_unit(theirs[i:i + 3]) - e).max() for e in ours) < 1e-6


LMEDS_LIKE = [0, 1, 3, 4, 5, 12, 16, 8 | 32, 100, -1]


@pytest.mark.parametrize("method", LMEDS_LIKE)
def test_what_opencv_runs_as_lmeds_is_refused(method):
    # OpenCV runs every value but RANSAC and USAC_* as LMedS: the same E.
    a, b = _data()
    cv2.setRNGSeed(3)
    ran = cv2.findEssentialMat(a, b, K, method)[0]
    cv2.setRNGSeed(3)
    np.testing.assert_array_equal(ran, cv2.findEssentialMat(a, b, K, cv2.LMEDS)[0])
    with pytest.raises(ValueError, match="LMEDS" if method == kcv.LMEDS else "which OpenCV runs as LMEDS"):
        kcv.findEssentialMat(a, b, K, method)


def test_distortion_is_refused_where_opencv_would_undistort():
    a, b = _data()
    with pytest.raises(ValueError, match="undistort"):
        kcv.findEssentialMat(a, b, K, np.array([0.1, 0, 0, 0]), K, None)


@pytest.mark.parametrize("bad", [np.zeros((3, 3)), np.where(K == 800, np.nan, K)], ids=["singular", "NaN"])
def test_a_camera_opencv_answers_none_for_is_an_error(bad):
    # OpenCV gives (None, mask) for such a matrix; kestrel says what is wrong.
    a, b = _data()
    assert cv2.findEssentialMat(a, b, bad)[0] is None
    with pytest.raises(ValueError, match="K1|cameraMatrix"):
        kcv.findEssentialMat(a, b, bad)


def _pose_look(r):
    count, R, t, mask = r
    return type(count).__name__, R.shape, R.dtype.str, t.shape, t.dtype.str, mask.shape, mask.dtype.str


POSE_CASES = [
    ("camera matrix", lambda m, E, a, b, mk: m.recoverPose(E, a, b, K)),
    ("with mask", lambda m, E, a, b, mk: m.recoverPose(E, a, b, K, mask=mk.copy())),
    ("mask 1-d", lambda m, E, a, b, mk: m.recoverPose(E, a, b, K, mask=mk.ravel().copy())),
    ("focal, pp", lambda m, E, a, b, mk: m.recoverPose(E, a, b, focal=790.0, pp=(320.0, 240.0))),
    ("float32", lambda m, E, a, b, mk: m.recoverPose(E, a.astype(np.float32), b.astype(np.float32), K)),
]


@pytest.mark.parametrize("name,call", POSE_CASES, ids=[c[0] for c in POSE_CASES])
def test_recover_pose_as_opencv_on_the_same_e(name, call):
    # OpenCV's own E: both must choose the same of its four poses, count
    # about the same pairs in front, and give masks of the same values.
    a, b = _data()
    cv2.setRNGSeed(4)
    E, mk = cv2.findEssentialMat(a, b, K, cv2.RANSAC, 0.999, 1.0)
    ours, theirs = call(kcv, E, a, b, mk), call(cv2, E, a, b, mk)
    assert _pose_look(ours) == _pose_look(theirs)
    np.testing.assert_allclose(ours[1], theirs[1], atol=1e-9)
    np.testing.assert_allclose(ours[2], theirs[2], atol=1e-9)
    assert abs(ours[0] - theirs[0]) <= 2 and ours[0] == int((ours[3] > 0).sum())
    assert set(np.unique(ours[3])) == set(np.unique(theirs[3]))  # 0/1 after a 0/1 mask, 0/255 without one
    assert (ours[3] != theirs[3]).sum() <= 2


def test_recover_pose_keeps_the_masks_values():
    a, b = _data()
    cv2.setRNGSeed(4)
    E, mk = cv2.findEssentialMat(a, b, K, cv2.RANSAC, 0.999, 1.0)
    seven = (mk * 7).astype(np.uint8)
    for m in (kcv, cv2):
        out = m.recoverPose(E, a, b, K, mask=seven.copy())[3]
        assert set(np.unique(out)) <= {0, 7} and not (out.ravel()[mk.ravel() == 0]).any()


def test_recover_pose_wants_a_3x3_e():
    a, b = _data()
    E = np.vstack([np.eye(3)] * 3)
    with pytest.raises(cv2.error):
        cv2.recoverPose(E, a, b, K)
    with pytest.raises(ValueError, match="3 x 3"):
        kcv.recoverPose(E, a, b, K)


def test_kestrels_e_and_pose_fit_the_scene():
    x1, x2, R, t, _ = e_scene(200, 23, sigma=0.5, outliers=0.3)
    E, mask = kcv.findEssentialMat(x1, x2, K, kcv.RANSAC, 0.999, 1.0)
    count, Re, te, front = kcv.recoverPose(E, x1, x2, K, mask=mask)
    assert np.linalg.norm(E) == pytest.approx(1) and count == int(front.sum()) > 100
    assert np.degrees(np.arccos(np.clip((np.trace(Re @ R.T) - 1) / 2, -1, 1))) < 0.5
    assert np.degrees(np.arccos(np.clip(te.ravel() @ t, -1, 1))) < 2


def test_the_two_camera_pose_form_is_refused_with_what_to_use():
    # OpenCV 4.6 estimates E and the pose of two cameras in recoverPose's
    # third form; kestrel.cv says to call kestrel.essential instead.
    a, b = _data(K2=K_OTHER)
    n, E, R, t, mask = cv2.recoverPose(a, b, K, None, K_OTHER, None)
    assert E.shape == (3, 3) and mask.shape == (len(a), 1)
    with pytest.raises(ValueError, match="kestrel.essential"):
        kcv.recoverPose(a, b, K, None, K_OTHER, None)
