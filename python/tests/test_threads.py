"""The generator is per thread: seeded calls from many threads at once give
what the same calls give one after another; batch() equals the single calls."""
import concurrent.futures
import random
import threading

import numpy as np
import pytest

import kestrel
from conftest import f_scene, h_scene

FUNCS = {"homography": kestrel.homography, "fundamental": kestrel.fundamental,
         "fundamental_iter": kestrel.fundamental_iter}


@pytest.fixture(scope="module")
def jobs():
    """(kind, x1, x2, seed) for a mix of models, sets and seeds."""
    out = []
    for k in range(8):
        h = h_scene(120, sigma=0.5, outliers=0.4, seed=100 + k)[:2]
        f = f_scene(150, sigma=0.5, outliers=0.4, seed=200 + k)[:2]
        for seed in (1, 2 + k):
            out.append(("homography", *h, seed))
            out.append(("fundamental", *f, seed))
            out.append(("fundamental_iter", *f, seed))
    return out


def _run(job):
    kind, x1, x2, seed = job
    return FUNCS[kind](x1, x2, threshold=4.0, conf=0.99, seed=seed)


def _same(a, b):
    np.testing.assert_array_equal(a.model, b.model)
    np.testing.assert_array_equal(a.inliers, b.inliers)
    assert a.stats.keys() == b.stats.keys()
    for key in a.stats:
        np.testing.assert_array_equal(a.stats[key], b.stats[key])


def test_seeded_calls_from_many_threads_match_sequential_calls(jobs):
    sequential = [_run(j) for j in jobs]
    order = list(range(len(jobs))) * 3
    random.Random(5).shuffle(order)
    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        results = list(pool.map(lambda k: (k, _run(jobs[k])), order))
    for k, est in results:
        _same(est, sequential[k])


def test_unseeded_calls_use_the_calling_threads_own_sequence(jobs):
    """Each thread starts as after seed=1 and continues its own sequence,
    whatever other threads draw meanwhile."""
    kind, x1, x2, _ = jobs[0]
    f = FUNCS[kind]
    expected = [f(x1, x2, threshold=4.0, seed=1), f(x1, x2, threshold=4.0)]  # seeded 1, then continued
    barrier = threading.Barrier(8)
    got = [None] * 8

    def run(t):
        barrier.wait()
        got[t] = [f(x1, x2, threshold=4.0), f(x1, x2, threshold=4.0)]

    threads = [threading.Thread(target=run, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for pair in got:
        _same(pair[0], expected[0])
        _same(pair[1], expected[1])
    assert expected[0].stats["samples"] != expected[1].stats["samples"] or \
        not np.array_equal(expected[0].model, expected[1].model)


@pytest.mark.parametrize("workers", [1, 3, 16, None])
def test_batch_equals_single_calls(jobs, workers):
    for kind in FUNCS:
        items = [j for j in jobs if j[0] == kind]
        got = kestrel.batch(kind, [(j[1], j[2]) for j in items], threshold=4.0, conf=0.99, seeds=[j[3] for j in items],
                            workers=workers)
        assert len(got) == len(items)
        for est, j in zip(got, items):
            _same(est, _run(j))


def test_batch_one_seed_for_all_items(jobs):
    items = [j for j in jobs if j[0] == "fundamental"]
    got = kestrel.batch("F", [(j[1], j[2]) for j in items], threshold=4.0, conf=0.99, seeds=9, workers=4)
    for est, j in zip(got, items):
        _same(est, kestrel.fundamental(j[1], j[2], threshold=4.0, conf=0.99, seed=9))
    # a 0-d array is one number too; a 1-d array one per item
    zero_d = kestrel.batch("F", [(j[1], j[2]) for j in items[:2]], threshold=4.0, conf=0.99, seeds=np.array(9), workers=2)
    one_d = kestrel.batch("F", [(j[1], j[2]) for j in items[:2]], threshold=4.0, conf=0.99, seeds=np.array([9, 9]))
    for a, b, c in zip(zero_d, one_d, got):
        _same(a, c)
        _same(b, c)


def test_batch_unseeded_on_one_worker_is_one_fresh_sequence(jobs):
    items = [j for j in jobs if j[0] == "homography"][:4]
    got = kestrel.batch("homography", [(j[1], j[2]) for j in items], threshold=4.0, workers=1)
    expected = []

    def run():
        for j in items:
            expected.append(kestrel.homography(j[1], j[2], threshold=4.0))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    for a, b in zip(got, expected):
        _same(a, b)


def test_batch_of_nothing():
    assert kestrel.batch("homography", [], threshold=4.0) == []


@pytest.mark.parametrize("call,exc,text", [
    (lambda s: kestrel.batch("affine", s, threshold=4.0), ValueError, "kind"),
    (lambda s: kestrel.batch("H", s, threshold=4.0, seeds=[1]), ValueError, "2 items"),
    (lambda s: kestrel.batch("H", s, threshold=4.0, workers=0), ValueError, "workers"),
    (lambda s: kestrel.batch("H", s + [(np.zeros((5, 2)),)], threshold=4.0), TypeError, "item 2: expected a pair"),
    (lambda s: kestrel.batch("H", s + [(np.zeros((5, 2)), np.zeros((4, 2)))], threshold=4.0), ValueError,
     "item 2: x1 and x2"),
    (lambda s: kestrel.batch("H", s + [(np.full((5, 2), np.nan), np.zeros((5, 2)))], threshold=4.0), ValueError,
     "item 2: x1: row 0"),
    (lambda s: kestrel.batch("F", s, threshold=4.0, conf=2.0), ValueError, "^conf: expected a confidence of at most 1"),
    (lambda s: kestrel.batch("F", s, threshold=4.0, seeds=["a", 1]), TypeError, r"seeds\[0\]"),
    (lambda s: kestrel.batch("F", s, threshold=4.0, seeds=np.ones((2, 1))), TypeError, "^seeds: expected"),
    (lambda s: kestrel.batch("H", s, threshold=4.0, workers=2**40), ValueError, "^workers: expected an integer from 1 to"),
    (lambda s: kestrel.batch("H", s, threshold=4.0, workers=-1), ValueError, "^workers: expected an integer from 1 to"),
    (lambda s: kestrel.batch("H", s, threshold=4.0, workers=2.0), TypeError, "^workers: expected None or an integer, got float"),
    (lambda s: kestrel.batch("H", s, threshold=4.0, workers=True), TypeError, "^workers: expected None or an integer, got bool"),
    (lambda s: kestrel.batch("H", s, threshold=4.0, workers=np.array([2])), TypeError, "^workers: expected None or an integer"),
])
def test_batch_errors(jobs, call, exc, text):
    sets = [(jobs[0][1], jobs[0][2]), (jobs[1][1], jobs[1][2])]
    with pytest.raises(exc, match=text):
        call(sets)
