"""threads=: the count a run takes (a scope on the thread that runs it, else
KESTREL_THREADS, else the CPU affinity), batch's division of the count
between its workers, the refused values; the answers stay those of one
thread, bit for bit."""
import concurrent.futures
import os

import numpy as np
import pytest

import kestrel
from kestrel import _kestrel
from conftest import f_scene, h_scene, load_pairs

FUNCS = {"homography": kestrel.homography, "fundamental": kestrel.fundamental,
         "fundamental_iter": kestrel.fundamental_iter}
CPUS = min(len(os.sched_getaffinity(0)), 256)


def _points(u):
    return u[:2].T.copy(), u[3:5].T.copy()


@pytest.fixture(scope="module")
def jobs():
    """(kind, x1, x2, keywords) on the bundled pairs and a few seeded scenes."""
    graf, stereo = _points(load_pairs("graf1_3")), _points(load_pairs("stereo01"))
    out = []
    for seed in (1, 2, 7, 42):
        out.append(("homography", *graf, {"threshold": 4.0, "seed": seed}))
        out.append(("fundamental", *stereo, {"threshold": 2.25, "seed": seed, "conf": 0.99}))
        out.append(("fundamental_iter", *stereo, {"max_distance": 1.5, "seed": seed}))
    out.append(("homography", *graf, {"threshold": 4.0, "seed": 3, "refine": True}))
    out.append(("fundamental", *stereo, {"threshold": 2.25, "seed": 3, "refine": True, "inl_limit": 50}))
    for k in range(3):
        out.append(("homography", *h_scene(150, sigma=0.5, outliers=0.5, seed=30 + k)[:2],
                    {"threshold": 4.0, "seed": 5 + k, "lo": 0}))
        out.append(("fundamental_iter", *f_scene(200, sigma=0.5, outliers=0.5, seed=40 + k)[:2],
                    {"threshold": 4.0, "seed": 5 + k}))
    return out


def _call(job, **extra):
    kind, x1, x2, kw = job
    return FUNCS[kind](x1, x2, **kw, **extra)


def _same(a, b):
    assert a.model.tobytes() == b.model.tobytes()
    np.testing.assert_array_equal(a.inliers, b.inliers)
    assert a.stats.keys() == b.stats.keys()
    for key in a.stats:
        np.testing.assert_array_equal(a.stats[key], b.stats[key])


def test_sixteen_threads_at_four_threads_each_match_one_thread_calls(jobs, monkeypatch):
    monkeypatch.delenv("KESTREL_THREADS", raising=False)
    sequential = [_call(j, threads=1) for j in jobs]
    assert _kestrel._last_run_threads() == [1]
    order = [k for k in range(len(jobs)) for _ in range(4)]
    np.random.default_rng(8).shuffle(order)

    def run(k):
        est = _call(jobs[k], threads=4)
        return k, est, _kestrel._last_run_threads()  # read on the thread that made the call

    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        results = list(pool.map(run, order))
    assert len(results) == len(order)
    for k, est, seen in results:
        assert seen == [4]
        _same(est, sequential[k])


@pytest.mark.parametrize("env,threads,seen", [
    (None, None, CPUS),      # the process's CPUs
    ("3", None, 3),
    ("3", 5, 5),             # threads= before the variable
    (None, 1, 1),
    ("1000", None, 256),     # capped
    ("0", None, CPUS),       # not a positive integer: as if unset
    ("-2", None, CPUS),
    ("4x", None, CPUS),
    ("", None, CPUS),
    (None, 256, 256),
])
def test_the_count_a_run_takes(jobs, monkeypatch, env, threads, seen):
    if env is None:
        monkeypatch.delenv("KESTREL_THREADS", raising=False)
    else:
        monkeypatch.setenv("KESTREL_THREADS", env)
    for kind in FUNCS:
        job = next(j for j in jobs if j[0] == kind)
        est = _call(job, threads=threads)
        assert _kestrel._last_run_threads() == [seen], kind
        _same(est, _call(job, threads=1))


def test_the_variable_is_read_at_each_call_and_the_scope_ends_with_the_call(jobs, monkeypatch):
    job = jobs[0]
    monkeypatch.setenv("KESTREL_THREADS", "2")
    _call(job)
    assert _kestrel._last_run_threads() == [2]
    _call(job, threads=7)
    assert _kestrel._last_run_threads() == [7]
    _call(job)
    assert _kestrel._last_run_threads() == [2]
    monkeypatch.setenv("KESTREL_THREADS", "5")
    _call(job)
    assert _kestrel._last_run_threads() == [5]


@pytest.mark.parametrize("value,exc,text", [
    (True, TypeError, "got bool"),
    (np.bool_(False), TypeError, "got bool"),
    (2.0, TypeError, "got float"),
    (np.float64(4), TypeError, "got float64"),
    ("4", TypeError, "got str"),
    (np.array([4]), TypeError, "got ndarray"),
    (0, ValueError, "from 1 to 256, got 0$"),
    (-1, ValueError, "from 1 to 256, got -1$"),
    (np.int8(-3), ValueError, "got -3$"),
    (257, ValueError, "got 257$"),
    (2**31, ValueError, "got 2147483648$"),
    (2**80, ValueError, "got %d$" % 2**80),
])
@pytest.mark.parametrize("kind", ["homography", "fundamental", "fundamental_iter", "batch"])
def test_refused_threads(jobs, kind, value, exc, text):
    job = next(j for j in jobs if j[0] == (kind if kind != "batch" else "homography"))
    with pytest.raises(exc, match="^threads: expected " + ("None or an integer, " if exc is TypeError else "an integer ")
                       + ".*" + text):
        if kind == "batch":
            kestrel.batch("H", [(job[1], job[2])] * 2, threshold=4.0, threads=value)
        else:
            _call(job, threads=value)


@pytest.mark.parametrize("value", [1, 3, np.int64(12), 256])
def test_accepted_threads(jobs, value):
    _call(jobs[0], threads=value)
    assert _kestrel._last_run_threads() == [int(value)]


def _groups(jobs):
    """The jobs of one kind and the same options but the seed, as one batch takes them."""
    groups = {}
    for j in jobs:
        options = {k: v for k, v in j[3].items() if k != "seed"}
        groups.setdefault((j[0], tuple(sorted(options.items()))), []).append(j)
    return [(kind, dict(options), items) for (kind, options), items in groups.items() if len(items) > 1]


@pytest.mark.parametrize("workers,threads", [(1, None), (1, 4), (3, None), (3, 1), (3, 4), (16, None), (16, 2),
                                             (None, None), (None, 4)])
def test_batch_equals_one_thread_single_calls(jobs, workers, threads):
    groups = _groups(jobs)
    assert {kind for kind, _, _ in groups} == set(FUNCS)
    for kind, options, items in groups:
        got = kestrel.batch(kind, [(j[1], j[2]) for j in items], seeds=[j[3]["seed"] for j in items],
                            workers=workers, threads=threads, **options)
        assert len(got) == len(items)
        for est, j in zip(got, items):
            _same(est, _call(j, threads=1))


@pytest.mark.parametrize("env,workers,items,threads,each", [
    ("8", 2, 5, None, 4),     # C // W
    ("8", 3, 5, None, 2),
    ("8", 16, 4, None, 2),    # W is at most one worker per item
    ("2", 4, 6, None, 1),     # never below 1
    ("7", 1, 3, None, 7),
    ("8", 2, 5, 3, 3),        # threads= for every item
    ("8", 16, 20, 100, 100),
    (None, 1, 2, None, CPUS),
    ("x", 1, 2, None, CPUS),  # an invalid variable is ignored
])
def test_batch_divides_the_count_between_its_workers(jobs, monkeypatch, env, workers, items, threads, each):
    if env is None:
        monkeypatch.delenv("KESTREL_THREADS", raising=False)
    else:
        monkeypatch.setenv("KESTREL_THREADS", env)
    job = next(j for j in jobs if j[0] == "homography")
    got = kestrel.batch("H", [(job[1], job[2])] * items, threshold=4.0, seeds=1, workers=workers, threads=threads)
    assert _kestrel._last_run_threads() == [each] * items
    first = kestrel.homography(job[1], job[2], threshold=4.0, seed=1, threads=1)
    for est in got:
        _same(est, first)


def test_batch_with_default_workers_divides_by_their_number(jobs, monkeypatch):
    monkeypatch.setenv("KESTREL_THREADS", "64")
    job = jobs[0]
    kestrel.batch("H", [(job[1], job[2])] * 3, threshold=4.0, seeds=1)
    workers = min(os.cpu_count() or 1, 3)
    assert _kestrel._last_run_threads() == [max(1, 64 // workers)] * 3
