"""The fast homography on graf1_3, whose second cluster of pairs near the
wall's plane makes a compromise basin: more pairs within 2-3 px than the
true model has, fewer close to it. Judged by the distance to the exact
true model over many seeds."""

import json
import os

import numpy as np
import pytest

import kestrel
from conftest import data_dir, load_pairs


@pytest.fixture(scope="module")
def graf():
    u = load_pairs("graf1_3")
    with open(os.path.join(data_dir(), "graf1_3.json")) as f:
        side = json.load(f)
    truth = np.linalg.inv(np.array(side["gt_model"], float))  # x2 ~ truth x1, as the module returns H
    inl = np.array(side["gt_inliers"]["sampson_1.5px"], bool)
    x1, x2 = u[0:2].T, u[3:5].T
    p = np.c_[x1[inl], np.ones(inl.sum())]

    def distance(H):
        """RMS over the true inliers of |H x1 - H_true x1|, px."""
        a, b = p @ H.T, p @ truth.T
        return float(np.sqrt(np.mean(np.sum((a[:, :2] / a[:, 2:] - b[:, :2] / b[:, 2:]) ** 2, axis=1))))

    return x1, x2, distance


@pytest.mark.parametrize("px", [2.0, 3.0])
@pytest.mark.parametrize("refine", [False, True], ids=["fast alone", "fast and refinement"])
def test_fast_homography_leaves_the_compromise_on_every_seed(graf, px, refine):
    # Before the fast mode kept a rival basin and searched for one, 3 px
    # ended in the compromise (1.6-2.2 px from the truth) on 20 of 30
    # seeds without the refinement, and 2 px on 4 of 30 with it; the true
    # basin is 0.33-0.56 px away.
    x1, x2, distance = graf
    d = [distance(kestrel.homography(x1, x2, max_distance=px, mode="fast", conf=0.99, seed=s, threads=1,
                                     refine=refine).model) for s in range(1, 21)]
    assert max(d) < 1.2, d
    assert np.median(d) < 0.45
