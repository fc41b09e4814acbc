"""The fast mode, and kestrel.cv on it, find the same models when both
images' coordinates are moved far from the origin or scaled (the distance
scaled with them): 400 matches of a plane, 200 inliers with sigma 0.5 px.
Before the fast mode judged its samples in normalised coordinates it found
74 of the 200 at an offset of 3e4 px and no model at 1e5 or at a scale of
1e5, where cv2.findHomography finds all of them."""
import numpy as np
import pytest

import kestrel
import kestrel.cv as kcv
from conftest import f_scene, h_scene

FRAMES = [(0.0, 1.0), (1e4, 1.0), (3e4, 1.0), (1e5, 1.0), (0.0, 1e-3), (0.0, 1e5)]


@pytest.mark.parametrize("offset,scale", FRAMES)
@pytest.mark.parametrize("kind", ["H", "F"])
def test_fast_mode_finds_the_inliers_in_any_frame(kind, offset, scale):
    x1, x2, _, mask = (h_scene if kind == "H" else f_scene)(400, sigma=0.5, outliers=0.5, seed=3)
    a, b = x1 * scale + offset, x2 * scale + offset
    fit = kestrel.homography if kind == "H" else kestrel.fundamental
    est = fit(a, b, max_distance=2.0 * scale, conf=0.99, seed=1, mode="fast", refine=False)
    inl = np.asarray(est.inliers, bool)
    assert est.stats["status"] == 0
    assert (inl & mask).sum() >= 0.95 * mask.sum()
    assert (inl & ~mask).sum() <= 2


@pytest.mark.parametrize("offset,scale", FRAMES)
def test_cv_find_homography_in_any_frame(offset, scale):
    x1, x2, H, mask = h_scene(400, sigma=0.5, outliers=0.5, seed=4)
    src, dst = x1 * scale + offset, x2 * scale + offset
    M, m = kcv.findHomography(src, dst, kcv.RANSAC, 2.0 * scale)
    assert M is not None
    found = m[:, 0].astype(bool)
    assert (found & mask).sum() >= 0.95 * mask.sum()
    # dst ~ M src: the true inliers moved to within a few sigma of their matches.
    p = np.c_[src[mask], np.ones(mask.sum())] @ M.T
    err = np.linalg.norm(p[:, :2] / p[:, 2:] - dst[mask], axis=1)
    assert np.median(err) < 1.5 * scale
