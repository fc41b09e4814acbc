"""examples/dask_batch.py on this machine: the processes scheduler and a
LocalCluster give, item for item, what kestrel.batch gives in-process."""
import argparse
import importlib.util
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import kestrel

pytest.importorskip("dask.bag")

EXAMPLES = os.environ.get("KESTREL_EXAMPLES_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "examples")
SCRIPT = os.path.join(EXAMPLES, "dask_batch.py")


def _example():
    found = importlib.util.spec_from_file_location("dask_batch", SCRIPT)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


@pytest.mark.parametrize("scheduler,kind", [
    ("processes", "homography"),
    ("processes", "fundamental_iter"),
    pytest.param("local-cluster", "fundamental", marks=pytest.mark.skipif(
        importlib.util.find_spec("distributed") is None, reason="python3-distributed not installed")),
])
def test_dask_example_matches_in_process_batch(tmp_path, scheduler, kind):
    out = tmp_path / "results.json"
    r = subprocess.run([sys.executable, SCRIPT, "--scheduler", scheduler, "--kind", kind, "--sets", "10",
                        "--size", "150", "--seed", "3", "--partitions", "4", "--workers", "2", "--json", str(out)],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    got = json.loads(out.read_text())
    ex = _example()
    sets = ex.make_sets(kind, 10, 150, 3)
    expected = [ex.summary(e) for e in kestrel.batch(kind, sets, threshold=2.25, conf=0.99, seeds=[3 + k for k in range(10)])]
    assert len(got) == 10
    assert got == expected
    assert all(g["inliers"] > 0 for g in got)


def test_processes_scheduler_returns_the_estimates_themselves():
    """The tasks run in other processes and hand back kestrel.Estimate
    tuples, equal array for array to the in-process batch."""
    ex = _example()
    sets = ex.make_sets("fundamental", 6, 120, 5)
    args = argparse.Namespace(kind="fundamental", threshold=2.25, scheduler="processes", workers=2, partitions=3,
                              threads=1)
    got = ex.run(sets, [5 + k for k in range(6)], args)
    want = kestrel.batch("fundamental", sets, threshold=2.25, conf=0.99, seeds=[5 + k for k in range(6)])
    assert len(got) == 6
    for g, w in zip(got, want):
        assert type(g) is kestrel.Estimate
        np.testing.assert_array_equal(g.model, w.model)
        np.testing.assert_array_equal(g.inliers, w.inliers)
        np.testing.assert_array_equal(g.stats["histogram"], w.stats["histogram"])


def test_delayed_function_on_the_processes_scheduler():
    import dask

    x1, x2 = _example().make_sets("homography", 1, 200, 9)[0]
    job = dask.delayed(kestrel.homography)(x1, x2, max_distance=1.5, seed=2)
    got = dask.compute(job, scheduler="processes", num_workers=2)[0]
    want = kestrel.homography(x1, x2, max_distance=1.5, seed=2)
    assert type(got) is kestrel.Estimate
    np.testing.assert_array_equal(got.model, want.model)
    np.testing.assert_array_equal(got.inliers, want.inliers)
