"""The distance to the true model as bench/truth_bench.py measures it, and the
exact truth of the synthetic warps in data/: the figures of docs/benchmarks.md
rest on both."""
import json
import os

import numpy as np
import pytest

from conftest import data_dir, source_module

cv2 = pytest.importorskip("cv2")
pytest.importorskip("scipy")

@pytest.fixture(scope="module")
def tb():
    return source_module("bench", "truth_bench")


@pytest.mark.parametrize("shift", [(0.0, 0.0), (0.3, -0.4), (-2.0, 0.0)])
def test_h_distance_is_the_rms_offset_from_the_truth(tb, shift):
    # A model that sends every point where the truth does, moved by a constant
    # offset in the first image, lies |offset| from the truth.
    s = tb.Set("warp_aero")
    T = np.array([[1.0, 0, shift[0]], [0, 1.0, shift[1]], [0, 0, 1]])
    assert s.dist(T @ s.truth) == pytest.approx(np.hypot(*shift), abs=1e-9)
    assert s.dist(None) == np.inf


def test_h_distance_is_a_root_mean_square(tb):
    # A model that scales the truth's image by 1 + e about the origin moves
    # point q by e q: the distance is e times the RMS of |q|, not a median.
    s = tb.Set("warp_board")
    q = tb.project(s.truth, s.t2)
    e = 1e-3
    rms = e * np.sqrt(np.mean(np.sum(q * q, 1)))
    assert s.dist(np.diag([1 + e, 1 + e, 1]) @ s.truth) == pytest.approx(rms, rel=1e-9)
    assert abs(rms - e * np.median(np.hypot(*q.T))) > 1e-3 * rms


@pytest.mark.parametrize("c", [0.0, 0.25, -1.5])
def test_f_distance_of_a_row_offset_on_the_rectified_pair(tb, c):
    # aloe's truth is y1 = y2; the points moved onto it keep x and meet the
    # constraint, and the F of y2 - y1 + c = 0 puts every one of them |c| from
    # its epipolar line in both images.
    s = tb.Set("aloe")
    assert np.max(np.abs(s.c1[:, 1] - s.c2[:, 1])) < 1e-9
    assert np.array_equal(s.c1[:, 0], s.t1[:, 0]) and np.array_equal(s.c2[:, 0], s.t2[:, 0])
    F = np.array([[0.0, 0, 0], [0, 0, -1], [0, 1, c]])
    assert s.dist(F) == pytest.approx(abs(c), abs=1e-9)


def test_f_points_moved_onto_a_general_truth(tb):
    s = tb.Set("stereo01")
    d1, d2 = tb.epipolar(s.truth, s.c1, s.c2)
    assert max(d1.max(), d2.max()) < 1e-6
    moved = np.hypot(*(s.c1 - s.t1).T)
    assert np.median(moved) < 0.5  # the true inliers lie within 1.5 px Sampson of it
    assert s.dist(s.truth) < 1e-6 < s.dist(s.ls)


def test_the_warps_truth_is_the_inverse_of_the_warp():
    mp = source_module("scripts", "make_pairs")
    names = sorted(f[:-5] for f in os.listdir(data_dir()) if f.startswith("warp_") and f.endswith(".json"))
    assert names == sorted(mp.WARPS)
    for name in names:
        with open(os.path.join(data_dir(), name + ".json")) as f:
            side = json.load(f)
        p = mp.WARPS[name]
        assert side["gt_kind"].startswith("exact") and side["images"][0] == mp.SETS[name][1]
        assert {k: side["warp"][k] for k in p} == json.loads(json.dumps(p))
        Hw = np.array(side["warp"]["H_w"])
        H = np.array(side["gt_model"])
        assert np.allclose(H @ Hw / (H @ Hw)[2, 2], np.eye(3), atol=1e-8)
        # H_w is the homography that moves the photograph's corners as WARPS says
        # (where the sample images are installed).
        img = cv2.imread(os.path.join(mp.IMAGES, side["images"][0]), cv2.IMREAD_GRAYSCALE)
        if img is not None:
            W = mp.corner_homography(img.shape[1], img.shape[0], p["corners"])
            assert np.allclose(W / W[2, 2], Hw, rtol=1e-9, atol=1e-9)
