"""--max-distance beside --threshold, the same answers as the Python module,
and --mode with its refinement default."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

CLI = os.environ.get("KESTREL_CLI")
DATA = os.environ.get("KESTREL_DATA_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "data")

if not CLI:
    pytest.skip("KESTREL_CLI not set (the build sets it)", allow_module_level=True)

SETS = {"H": "graf1_3", "Hiter": "graf1_3", "F": "stereo01", "Fiter": "stereo01"}


def path_of(model):
    return os.path.join(DATA, SETS[model] + ".pairs.txt")


def run_json(*args):
    r = subprocess.run([CLI, *map(str, args), "--output", "json"], capture_output=True, text=True, timeout=300)
    assert r.stdout, (r.returncode, r.stderr)
    out = json.loads(r.stdout)
    assert r.returncode == {0: 0, 1: 5, 2: 4}[out["status"]], (r.returncode, out["status"], r.stderr)
    return out


@pytest.fixture(scope="module")
def kestrel_py():
    where = os.environ.get("KESTREL_PYTHON_DIR")
    if where:
        sys.path.insert(0, where)
    try:
        import kestrel
    except ImportError as e:
        pytest.skip("the Python module is not built (%s)" % e)
    return kestrel


@pytest.mark.parametrize("model,d,extra", [
    ("H", 1.5, ["--seed", 3]), ("Hiter", 3.0, ["--seed", 8, "--lo", 0]), ("H", 2.0, ["--seed", 1, "--refine"]),
    ("F", 1.5, ["--seed", 42]), ("Fiter", 1.0, ["--seed", 5, "--refine"]), ("F", 2.5, ["--seed", 6, "--conf", 0.99]),
    ("H", 1.5, ["--seed", 2, "--inl-limit", 30, "--max-samples", 400]),
])
def test_max_distance_answers_as_the_python_module(kestrel_py, model, d, extra):
    """Same file, options and seed: the same model bits (same orientation,
    same scale), the same inliers and counts as Python's max_distance=."""
    out = run_json("--model", model, "--max-distance", d, *extra, path_of(model))
    u = np.loadtxt(path_of(model))
    opts = dict(zip(extra[::2], extra[1::2]))
    fn = {"H": kestrel_py.homography, "Hiter": kestrel_py.homography, "F": kestrel_py.fundamental,
          "Fiter": kestrel_py.fundamental_iter}[model]
    py = fn(u[0:2].T, u[3:5].T, max_distance=d, seed=opts["--seed"], lo=int(opts.get("--lo", 1)),
            conf=float(opts.get("--conf", 0.95)), inl_limit=opts.get("--inl-limit"),
            max_samples=opts.get("--max-samples", 100000), refine="--refine" in extra)
    assert out["threshold"] == d * d / 2
    assert np.array_equal(np.array(out["model"]), py.model), (out["model"], py.model)
    assert out["inliers"] == np.flatnonzero(py.inliers).tolist() and out["inlier_count"] > 0
    assert out["stats"]["samples"] == py.stats["samples"]
    assert out["stats"]["local_optimisations"] == py.stats["local_optimisations"]
    if model.startswith("F"):
        assert out["stats"]["histogram"] == py.stats["histogram"].tolist()
    else:
        assert out["stats"]["orientation_rejections"] == py.stats["orientation_rejections"]


@pytest.mark.parametrize("model,d", [("H", 1.5), ("F", 3.0), ("Fiter", 0.5)])
def test_max_distance_is_the_threshold_d2_over_2(model, d):
    a = run_json("--model", model, "--max-distance", d, "--seed", 9, path_of(model))
    b = run_json("--model", model, "--threshold", d * d / 2, "--seed", 9, path_of(model))
    assert a == b
    c = run_json("--model", model, "--threshold", d * d, "--seed", 9, path_of(model))
    assert c["inlier_count"] > a["inlier_count"]  # not d^2


@pytest.mark.parametrize("mode,flag,refined", [
    ("exact", None, False), ("exact", "--refine", True), ("exact", "--no-refine", False),
    ("fast", None, True), ("fast", "--refine", True), ("fast", "--no-refine", False),
])
@pytest.mark.parametrize("model", ["H", "F"])
def test_the_refinement_follows_the_mode_unless_asked(model, mode, flag, refined):
    args = ["--model", model, "--max-distance", 1.5, "--seed", 3, "--mode", mode, *([flag] if flag else []),
            path_of(model)]
    out = run_json(*args)
    assert out["mode"] == mode
    assert ("refinement" in out) == refined
    if refined:
        assert out["refinement"]["status"] in (0, 1)
    keys = (["samples_without_model", "test_rejections", "tests_designed"] if mode == "fast"
            else ["orientation_rejections"] if model == "H" else ["histogram"])
    assert list(out["stats"]) == ["samples", "local_optimisations"] + keys
    row = out["stats_row"]
    assert [out["stats"][k] for k in ["samples", "local_optimisations"] + keys[:3 if mode == "fast" else 0]] == \
        row[:5 if mode == "fast" else 2]
    assert run_json(*args, "--threads", 1) == run_json(*args, "--threads", 4) == out


def test_the_exact_mode_is_the_default():
    args = ["--model", "F", "--max-distance", 1.5, "--seed", 3, path_of("F")]
    assert run_json(*args) == run_json(*args, "--mode", "exact")
    assert run_json(*args)["mode"] == "exact"


@pytest.mark.parametrize("model,args", [("H", [2.25, 1, 0.95, 0.0, 100000.0, 3.0]),
                                        ("Fiter", [1.0, 0, 0.99, 25.0, 5000.0, 11.0]),
                                        ("F", [2.0, 1, 0.95, 0.0, 100000.0, 0.0])])
def test_plugin_model_is_the_plugins_output(kestrel_py, model, args):
    """plugin_model holds the plug-in's M bit for bit (its orientation, its
    scale) with its STATS, for callers that compare with the MEX files."""
    u = np.loadtxt(path_of(model))
    out = run_json("--model", model, "--threshold", args[0], "--lo", args[1], "--conf", args[2], "--inl-limit",
                   args[3], "--max-samples", args[4], "--seed", args[5], path_of(model))
    M, inl, st = kestrel_py.mex_call("kestrel" + model, u, args[0], np.int32(args[1]), *args[2:])
    assert np.array_equal(np.array(out["plugin_model"]), M)
    assert out["inliers"] == np.flatnonzero(inl[0]).tolist() and out["stats_row"] == st[0].tolist()
