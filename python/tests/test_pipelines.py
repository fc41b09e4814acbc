"""What pipelines across processes need: estimates and the functions pickle
(by reference, into a fresh interpreter too), and arrays that went through
pickle, carry metadata or another byte order are read by their values."""
import concurrent.futures
import functools
import multiprocessing
import pickle

import numpy as np
import pytest

import kestrel
from conftest import f_scene, h_scene, tc_pairs

FUNCS = [kestrel.homography, kestrel.fundamental, kestrel.fundamental_iter]


def _same(a, b):
    assert type(a) is type(b) is kestrel.Estimate
    np.testing.assert_array_equal(a.model, b.model)
    assert a.model.dtype == b.model.dtype
    np.testing.assert_array_equal(a.inliers, b.inliers)
    assert a.inliers.dtype == b.inliers.dtype == bool
    assert a.stats.keys() == b.stats.keys()
    for key in a.stats:
        np.testing.assert_array_equal(a.stats[key], b.stats[key])


@pytest.fixture(scope="module")
def scenes():
    return {"H": h_scene(90, sigma=0.4, outliers=0.3, seed=31)[:2], "F": f_scene(120, sigma=0.4, outliers=0.3, seed=32)[:2]}


@pytest.mark.parametrize("func", FUNCS)
def test_estimates_pickle_and_round_trip_equal(scenes, func):
    x1, x2 = scenes["H" if func is kestrel.homography else "F"]
    est = func(x1, x2, threshold=4.0, seed=1)
    assert type(est).__module__ == "kestrel" and type(est).__qualname__ == "Estimate"
    assert est._fields == ("model", "inliers", "stats")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        _same(pickle.loads(pickle.dumps(est, protocol)), est)
    _same(pickle.loads(pickle.dumps(kestrel.batch("H", [scenes["H"]], threshold=4.0, seeds=2)))[0],
          kestrel.homography(*scenes["H"], threshold=4.0, seed=2))


@pytest.mark.parametrize("name", ["homography", "fundamental", "fundamental_iter", "batch", "mex_call"])
def test_functions_pickle_by_reference(name):
    f = getattr(kestrel, name)
    assert pickle.loads(pickle.dumps(f)) is f
    p = pickle.loads(pickle.dumps(functools.partial(f, threshold=4.0)))
    assert p.func is f and p.keywords == {"threshold": 4.0}


def test_process_pool_maps_a_partial_and_returns_estimates(scenes):
    """A fresh interpreter (spawn) unpickles the function and the arrays and
    sends the estimates back: item for item what this process computes."""
    sets = [scenes["H"], (scenes["H"][0][::-1], scenes["H"][1][::-1])]
    job = functools.partial(kestrel.homography, threshold=4.0, conf=0.99, seed=5)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        got = list(pool.map(job, *zip(*sets)))
        raw = list(pool.map(functools.partial(kestrel.mex_call, "kestrelF"), [tc_pairs(*scenes["F"])],
                            [2.25], [np.int32(1)], [0.99], [0], [100000], [7]))
    for g, (x1, x2) in zip(got, sets):
        _same(g, kestrel.homography(x1, x2, threshold=4.0, conf=0.99, seed=5))
    want = kestrel.mex_call("kestrelF", tc_pairs(*scenes["F"]), 2.25, np.int32(1), 0.99, 0, 100000, 7)
    for a, b in zip(raw[0], want):
        np.testing.assert_array_equal(a, b)
        assert a.dtype == b.dtype


def _variants(a):
    """The same values in the forms other processes and files hand over."""
    meta = np.dtype(a.dtype, metadata={"unit": "px"})
    return {"pickled": pickle.loads(pickle.dumps(a)),
            "metadata": a.astype(meta),
            "swapped-byte-order": a.astype(a.dtype.newbyteorder()),
            "fortran-pickled": pickle.loads(pickle.dumps(np.asfortranarray(a)))}


@pytest.mark.parametrize("form", ["pickled", "metadata", "swapped-byte-order", "fortran-pickled"])
def test_mex_call_reads_dtypes_by_value(scenes, form):
    u = tc_pairs(*scenes["F"])
    want = kestrel.mex_call("kestrelF", u, 2.25, np.int32(1), 0.99, 0, 100000, 3)
    got = kestrel.mex_call("kestrelF", _variants(u)[form], _variants(np.array(2.25))[form],
                           _variants(np.array(1, np.int32))[form], 0.99, 0, 100000, 3)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)
    # float32 and bool keep their host classes: single TC_PAIRS and a logical LO are refused
    with pytest.raises(ValueError, match="DOUBLE 6xN matrix expected"):
        kestrel.mex_call("kestrelF", _variants(u.astype(np.float32))[form], 2.25, np.int32(1))
    with pytest.raises(ValueError, match="INT32 scalar expected as third parameter"):
        kestrel.mex_call("kestrelF", u, 2.25, _variants(np.array(True))[form])


@pytest.mark.parametrize("form", ["pickled", "metadata", "swapped-byte-order"])
def test_estimators_read_dtypes_by_value(scenes, form):
    x1, x2 = scenes["H"]
    _same(kestrel.homography(_variants(x1)[form], _variants(x2)[form], threshold=4.0, seed=4),
          kestrel.homography(x1, x2, threshold=4.0, seed=4))
