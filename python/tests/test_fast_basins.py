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


@pytest.mark.parametrize("stem, px", [("warp_building_far", 1.5), ("warp_board", 1.5), ("warp_building", 3.0)])
def test_fast_homography_on_a_clean_pool_is_the_run_s_own(stem, px):
    # Where the run's own final errors make a clean pool (at most 18% of the
    # pairs within 4 THRESHOLD outside the inliers by the refinement's
    # mixture: 0.14-0.17 on these warps at 1.5 px, 0.02-0.05 at 3 px), the
    # fast mode returns the run's model and mask as they are, refinement on
    # or off. At the refinement's own share (15%) warp_building_far would
    # be refined on 5 of 10 orders, warp_board on 2.
    u = load_pairs(stem)
    for seed in range(1, 11):
        o = np.random.RandomState(seed).permutation(u.shape[1])
        x1, x2 = u[0:2, o].T, u[3:5, o].T
        kw = dict(max_distance=px, mode="fast", conf=0.99, seed=seed, threads=1)
        raw, refined = kestrel.homography(x1, x2, refine=False, **kw), kestrel.homography(x1, x2, **kw)
        assert refined.stats["refined"] and not raw.stats.get("refined")
        assert np.array_equal(raw.model, refined.model) and np.array_equal(raw.inliers, refined.inliers), seed


def test_fast_homography_beside_a_second_cluster_is_refined(graf):
    # graf1_3 at 3 px: the pool holds the second cluster (a share of
    # 0.16-0.36 outside the inliers), so the refinement runs (a gate at 25%
    # would skip it on most seeds); it moves the model where its search
    # finds a basin better by more than the spread of one basin's fits: 4
    # of 30 seeds.
    x1, x2, _ = graf
    moved = 0
    for seed in range(1, 31):
        kw = dict(max_distance=3.0, mode="fast", conf=0.99, seed=seed, threads=1)
        moved += not np.array_equal(kestrel.homography(x1, x2, refine=False, **kw).model,
                                    kestrel.homography(x1, x2, **kw).model)
    assert moved >= 3


@pytest.mark.parametrize("mode, px", [("exact", 1.5), ("exact", 3.0), ("fast", 3.0)])
def test_refinement_leaves_a_model_of_the_inliers_basin_where_it_is(graf, mode, px):
    # The search's refits of the inliers' basin mostly land within the
    # spread of the input's own likelihood over the pool, and their
    # least-squares model lies farther from the truth than the run's (0.52
    # px against 0.49 for kestrelH at 1.5 px); only a better basin by more
    # than that moves the model. Over 10 seeds: no model outside the
    # compromise (within 1 px of the truth) moves more than 2% farther
    # from the truth, and at 3 px (the second cluster within the threshold)
    # every one in the compromise comes within 0.6 px. At 1.5 px the search
    # does not always find the way out (kestrelH seed 7: 1.92 px, as the run
    # left it).
    x1, x2, distance = graf
    for seed in range(1, 11):
        kw = dict(max_distance=px, mode=mode, conf=0.99, seed=seed, threads=1)
        d0 = distance(kestrel.homography(x1, x2, refine=False, **kw).model)
        d1 = distance(kestrel.homography(x1, x2, refine=True, **kw).model)
        if d0 < 1.0:
            assert d1 <= 1.02 * d0, (seed, d0, d1)
        elif px == 3.0:
            assert d1 < 0.6, (seed, d0, d1)
