"""The fast mode's counts under their own names, the summary an Estimate
prints, the namespaces dir() shows, keywords of other tools answered with
the one to give, and batch's progress=."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import kestrel
import kestrel.cv
from conftest import f_scene, h_scene, load_pairs

FAST_KEYS = ["samples", "local_optimisations", "samples_without_model", "test_rejections", "tests_designed"]
FUNCS = {"H": kestrel.homography, "F": kestrel.fundamental, "Fiter": kestrel.fundamental_iter}


@pytest.fixture(scope="module")
def hpts():
    return h_scene(200, sigma=0.4, outliers=0.4, seed=21)[:2]


@pytest.fixture(scope="module")
def fpts():
    return f_scene(200, sigma=0.4, outliers=0.4, seed=22)[:2]


# ------------------------------------------------------------ the fast mode's counts

@pytest.mark.parametrize("model,stem", [("H", "graf1_3"), ("F", "stereo01"), ("Fiter", "stereo01")])
def test_fast_counts_carry_the_names_and_values_of_the_cli(cli_path, model, stem):
    """STATS[2..4] of the fast mode are samples without a model, models the
    sequential test rejected and tests designed, for H and F alike: the
    same keys and numbers as the command line's (which reads them from the
    STATS row), none of the exact mode's."""
    u = load_pairs(stem)
    est = FUNCS[model](u[0:2].T, u[3:5].T, max_distance=1.5, seed=4, mode="fast")
    r = subprocess.run([cli_path, "--model", model, "--max-distance", "1.5", "--seed", "4", "--mode", "fast",
                        "--output", "json", os.path.join(os.path.dirname(__file__), "..", "..", "data",
                                                         stem + ".pairs.txt")],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    cli = json.loads(r.stdout)
    assert list(est.stats) == FAST_KEYS + ["status", "refined", "mode"]
    assert {k: est.stats[k] for k in FAST_KEYS} == cli["stats"]
    assert cli["stats_row"][:5] == [est.stats[k] for k in FAST_KEYS]
    assert est.stats["mode"] == "fast" and est.stats["tests_designed"] >= 1
    assert est.stats["samples_without_model"] <= est.stats["samples"]


@pytest.mark.parametrize("n", [0, 1, 3])
@pytest.mark.parametrize("model", ["H", "F"])
def test_fast_counts_of_too_few_matches_are_zero(model, n):
    """With 0 or 1 matches the STATS row (N + 3 entries) cannot hold the last
    counts; nothing was drawn, so every count is 0."""
    x = np.arange(2.0 * n).reshape(n, 2)
    est = FUNCS[model](x, x + 1, threshold=1.0, mode="fast")
    assert est.status == kestrel.STATUS_TOO_FEW_MATCHES
    assert list(est.stats)[:5] == FAST_KEYS and all(est.stats[k] == 0 for k in FAST_KEYS)


def test_exact_counts_keep_the_plugins_names(hpts, fpts):
    assert list(kestrel.homography(*hpts, max_distance=1.5).stats) == [
        "samples", "local_optimisations", "orientation_rejections", "status", "refined", "mode"]
    f = kestrel.fundamental(*fpts, max_distance=1.5)
    assert list(f.stats) == ["samples", "local_optimisations", "histogram", "status", "refined", "mode"]
    assert len(f.stats["histogram"]) == 201 and f.stats["mode"] == "exact"


@pytest.mark.parametrize("kind", ["H", "F"])
def test_batch_counts_are_the_single_calls(kind, hpts, fpts):
    pts = hpts if kind == "H" else fpts
    single = FUNCS[kind](*pts, max_distance=1.5, seed=3, mode="fast")
    (item,) = kestrel.batch(kind, [pts], max_distance=1.5, seeds=3, mode="fast")
    assert list(item.stats) == list(single.stats)
    assert all(np.array_equal(item.stats[k], single.stats[k]) for k in single.stats)


# ------------------------------------------------------------ the summary

@pytest.mark.parametrize("kw,text", [
    ({"max_distance": 1.5, "seed": 1}, "Estimate(status=0 (found), inliers=%d of 646, samples=%d, mode='exact')"),
    ({"max_distance": 1.5, "seed": 1, "mode": "fast"},
     "Estimate(status=0 (found), inliers=%d of 646, samples=%d, mode='fast', refined)"),
    ({"threshold": 0.0, "max_samples": 30}, "Estimate(status=2 (no model), inliers=%d of 646, samples=%d, mode='exact')"),
])
def test_an_estimate_prints_as_a_summary(kw, text):
    u = load_pairs("graf1_3")
    est = kestrel.homography(u[0:2].T, u[3:5].T, **kw)
    want = text % (est.inliers.sum(), est.stats["samples"])
    assert repr(est) == str(est) == want
    model, inliers, stats = est  # still three fields
    assert inliers is est.inliers


def test_too_few_matches_print_their_status():
    est = kestrel.fundamental(np.zeros((3, 2)), np.zeros((3, 2)), threshold=1.0)
    assert repr(est) == "Estimate(status=1 (too few matches), inliers=0 of 3, samples=0, mode='exact')"


# ------------------------------------------------------------ namespaces

@pytest.mark.parametrize("name", ["kestrel", "kestrel.cv", "kestrel.plot"])
def test_dir_lists_what_is_exported(name):
    if name == "kestrel.plot":
        pytest.importorskip("matplotlib")
        os.environ.setdefault("MPLBACKEND", "Agg")
    mod = __import__(name, fromlist=["_"])
    shown = dir(mod)
    extra = {"plot"} if name == "kestrel" else set()  # the submodule once imported
    assert set(shown) - extra == set(mod.__all__), sorted(set(shown) ^ set(mod.__all__))
    for imported in ("Any", "Dict", "np", "npt", "annotations", "os", "functools", "Optional"):
        assert imported not in shown
    for n in shown:
        getattr(mod, n)


# ------------------------------------------------------------ other tools' keywords

@pytest.mark.parametrize("kw,hint", [
    ("ransacReprojThreshold", "give the inlier threshold as max_distance= (pixels"),
    ("MaxDistance", "give the inlier threshold as max_distance="),
    ("max_dist", "give the inlier threshold as max_distance="),
    ("reprojThreshold", "give the inlier threshold as max_distance="),
    ("thresh", "give the inlier threshold as max_distance="),
    ("confidence", "give the confidence as conf= (a fraction"),
    ("Confidence", "give the confidence as conf= (a fraction"),
    ("maxIters", "give the sample limit as max_samples="),
    ("MaxNumTrials", "give the sample limit as max_samples="),
    ("method", "for OpenCV's arguments use kestrel.cv"),
    ("max_distanse", "did you mean max_distance=?"),
    ("treshold", "did you mean threshold=?"),
    ("colour", "it takes threshold=, max_distance=, lo="),
])
@pytest.mark.parametrize("call", ["homography", "fundamental", "fundamental_iter", "batch"])
def test_a_keyword_of_another_tool_names_the_one_to_give(hpts, call, kw, hint):
    args = ("H", [hpts]) if call == "batch" else hpts
    with pytest.raises(TypeError) as info:
        getattr(kestrel, call)(*args, **{kw: 3})
    msg = str(info.value)
    assert msg.startswith("%s() got an unexpected keyword argument '%s'; " % (call, kw)) and hint in msg, msg


def test_the_points_may_still_be_given_by_name(hpts):
    a = kestrel.homography(*hpts, max_distance=1.5, seed=2)
    b = kestrel.homography(x1=hpts[0], x2=hpts[1], max_distance=1.5, seed=2)
    assert np.array_equal(a.model, b.model)


# ------------------------------------------------------------ batch's progress

@pytest.fixture(scope="module")
def sets():
    return [h_scene(150, sigma=0.5, outliers=0.3, seed=s)[:2] for s in range(24)]


def _same_results(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert np.array_equal(x.model, y.model) and np.array_equal(x.inliers, y.inliers)
        assert x.stats["samples"] == y.stats["samples"]


@pytest.mark.parametrize("workers", [1, 4])
def test_a_progress_callable_sees_the_count_and_changes_nothing(sets, workers):
    seen = []
    got = kestrel.batch("H", sets, max_distance=1.5, seeds=list(range(24)), workers=workers,
                        progress=lambda done, total: seen.append((done, total)))
    _same_results(got, kestrel.batch("H", sets, max_distance=1.5, seeds=list(range(24)), workers=workers))
    assert seen[0] == (0, 24) and seen[-1] == (24, 24)
    done = [d for d, _ in seen]
    assert done == sorted(set(done)) and all(t == 24 for _, t in seen)  # rising, each count once


def test_progress_of_an_empty_batch():
    seen = []
    assert kestrel.batch("F", [], threshold=1.0, progress=lambda d, t: seen.append((d, t))) == []
    assert seen == [(0, 0)]


def test_an_exception_in_progress_stops_the_batch(sets):
    class Stop(Exception):
        pass

    calls = []

    def progress(done, total):
        calls.append(done)
        if done > 0:
            raise Stop("enough")

    big = [h_scene(3000, outliers=0.9, seed=1)[:2]] * 40  # long enough for a report in between
    with pytest.raises(Stop, match="enough"):
        kestrel.batch("H", big, threshold=1.0, seeds=1, workers=2, progress=progress, max_samples=20000)
    assert calls[0] == 0 and len(calls) == 2
    _same_results(kestrel.batch("H", sets[:3], max_distance=1.5, seeds=1),
                  kestrel.batch("H", sets[:3], max_distance=1.5, seeds=1, progress=lambda d, t: None))


def test_progress_true_without_tqdm_counts_on_stderr(sets, capfd, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm fails
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    got = kestrel.batch("H", sets, max_distance=1.5, seeds=5, progress=True)
    _same_results(got, kestrel.batch("H", sets, max_distance=1.5, seeds=5))
    out, err = capfd.readouterr()
    assert out == "" and err.startswith("\rkestrel.batch: 0/24") and err.endswith("\rkestrel.batch: 24/24\n")


def test_progress_true_with_tqdm_draws_a_bar(sets, capfd):
    pytest.importorskip("tqdm")
    kestrel.batch("H", sets, max_distance=1.5, seeds=5, progress=True)
    _, err = capfd.readouterr()
    assert "kestrel.batch" in err and "24/24" in err and "100%" in err


@pytest.mark.parametrize("progress", [None, False])
def test_no_progress_writes_nothing(sets, capfd, progress):
    kestrel.batch("H", sets[:4], max_distance=1.5, seeds=5, progress=progress)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("bad", ["yes", 1, 0.5])
def test_progress_takes_a_flag_or_a_callable(sets, bad):
    with pytest.raises(TypeError, match="progress: expected None, True, False or a callable"):
        kestrel.batch("H", sets[:2], max_distance=1.5, progress=bad)


def test_an_estimate_made_by_hand_prints_its_fields():
    est = kestrel.Estimate(np.eye(3), np.ones(2, bool), {})
    assert repr(est).startswith("Estimate(model=array(")
