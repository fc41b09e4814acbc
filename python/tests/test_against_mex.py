"""The module and the command-line tool against the real MEX files run by
octave-cli: same data, same arguments, same outputs."""
import json
import subprocess
import threading

import numpy as np
import pytest

import kestrel
from conftest import (expected_python_model, f_scene, h_scene, load_pairs, run_octave_cases,
                      tc_pairs)

I32 = np.int32
FUNCS = {"kestrelH": kestrel.homography, "kestrelHiter": kestrel.homography,
         "kestrelF": kestrel.fundamental, "kestrelFiter": kestrel.fundamental_iter}
CLI_MODEL = {"kestrelH": "H", "kestrelHiter": "Hiter", "kestrelF": "F", "kestrelFiter": "Fiter"}


def _cases():
    graf = load_pairs("graf1_3")
    stereo = load_pairs("stereo01")
    hs = tc_pairs(*h_scene(150, sigma=0.5, outliers=0.4, seed=3)[:2])
    fs = tc_pairs(*f_scene(200, sigma=0.5, outliers=0.35, seed=4)[:2])
    small = tc_pairs(*h_scene(3, seed=5)[:2])
    seven = tc_pairs(*f_scene(7, outliers=0.0, seed=6)[:2])
    return [
        # (id, plugin, TC_PAIRS, args after TC_PAIRS)
        ("graf-H-seed1", "kestrelH", graf, [2.25, I32(1), 0.99, 0.0, 100000.0, 1.0]),
        ("graf-Hiter-seed7", "kestrelHiter", graf, [2.25, I32(1), 0.95, 0.0, 100000.0, 7.0]),
        ("stereo-F-seed42", "kestrelF", stereo, [2.25, I32(1), 0.99, 0.0, 100000.0, 42.0]),
        ("stereo-Fiter-seed3", "kestrelFiter", stereo, [2.25, I32(1), 0.95, 0.0, 100000.0, 3.0]),
        ("synthH-lo0", "kestrelH", hs, [4.0, I32(0), 0.95, 0.0, 100000.0, 11.0]),
        ("synthH-lo-neg", "kestrelH", hs, [4.0, I32(-1), 0.95, 0.0, 100000.0, 12.0]),
        ("synthH-inl-limit", "kestrelH", hs, [4.0, I32(1), 0.99, 20.0, 100000.0, 13.0]),
        ("synthH-max-samples-saturated", "kestrelH", hs, [4.0, I32(1), 0.95, 0.0, 1e12, -1e12]),
        ("synthH-conf-nan-max-300", "kestrelH", hs, [4.0, I32(1), float("nan"), 0.0, 300.9, 14.0]),
        ("synthF-lo0", "kestrelF", fs, [4.0, I32(0), 0.95, 0.0, 100000.0, 21.0]),
        ("synthF-inl-limit", "kestrelF", fs, [4.0, I32(1), 0.99, 30.0, 100000.0, 22.0]),
        ("synthFiter-inl-limit", "kestrelFiter", fs, [4.0, I32(1), 0.99, 30.5, 100000.0, 23.0]),
        ("synthFiter-max-samples-50", "kestrelFiter", fs, [4.0, I32(1), 0.99, 0.0, 50.0, 24.0]),
        ("three-pairs-H", "kestrelH", small, [4.0, I32(1), 0.95, 0.0, 100000.0, 1.0]),
        ("seven-pairs-F", "kestrelF", seven, [4.0, I32(1), 0.95, 0.0, 100000.0, 1.0]),
    ]


CASES = _cases()
# Two unseeded calls first in the Octave process: they start from the
# generator's initial state and the second continues the first's sequence.
UNSEEDED = [("kestrelH", CASES[0][2], [2.25, I32(1)]), ("kestrelH", CASES[0][2], [2.25, I32(1)])]


@pytest.fixture(scope="module")
def reference():
    out = run_octave_cases(UNSEEDED + [(p, u, a) for _, p, u, a in CASES])
    return out[: len(UNSEEDED)], out[len(UNSEEDED):]


def _keywords(args):
    kw = {"threshold": args[0], "lo": int(args[1])}
    for name, v in zip(["conf", "inl_limit", "max_samples", "seed"], args[2:]):
        kw[name] = v
    return kw


@pytest.mark.parametrize("idx", range(len(CASES)), ids=[c[0] for c in CASES])
def test_mex_call_is_the_plugin(reference, idx):
    _, plugin, u, args = CASES[idx]
    M, I, S = reference[1][idx]
    m, inl, st = kestrel.mex_call(plugin, u, *args)
    assert m.shape == (3, 3) and inl.shape == (1, u.shape[1]) and st.shape == (1, u.shape[1] + 3)
    np.testing.assert_array_equal(m, M)
    np.testing.assert_array_equal(inl[0], I)
    np.testing.assert_array_equal(st[0], S)


@pytest.mark.parametrize("idx", range(len(CASES)), ids=[c[0] for c in CASES])
def test_python_api_matches_plugin(reference, idx):
    _, plugin, u, args = CASES[idx]
    M, I, S = reference[1][idx]
    est = FUNCS[plugin](u[0:2].T, u[3:5].T, **_keywords(args))
    np.testing.assert_array_equal(est.inliers, I)
    assert est.stats["samples"] == S[0]
    assert est.stats["local_optimisations"] == S[1]
    if plugin.startswith("kestrelH"):
        assert est.stats["orientation_rejections"] == S[2]
        assert not S[3:].any()
        np.testing.assert_allclose(est.model, expected_python_model(plugin, M), rtol=1e-9, atol=1e-12)
    else:
        np.testing.assert_array_equal(est.stats["histogram"], S[2:])
        np.testing.assert_array_equal(est.model, expected_python_model(plugin, M))


def test_unseeded_calls_continue_like_the_plugin(reference):
    """A new thread starts where a new Octave process starts, and an unseeded
    call continues the sequence of the one before, on that thread."""
    got = []

    def run():
        for plugin, u, args in UNSEEDED:
            got.append(kestrel.mex_call(plugin, u, *args))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    first, second = reference[0]
    assert not np.array_equal(first[2], second[2]) or not np.array_equal(first[0], second[0])
    for (m, inl, st), (M, I, S) in zip(got, reference[0]):
        np.testing.assert_array_equal(m, M)
        np.testing.assert_array_equal(inl[0], I)
        np.testing.assert_array_equal(st[0], S)


def _cli_run(cli, path, plugin, args):
    cmd = [cli, "--model", CLI_MODEL[plugin], "--threshold", repr(float(args[0])), "--lo", str(int(args[1])),
           "--output", "json"]
    for opt, v in zip(["--conf", "--inl-limit", "--max-samples", "--seed"], args[2:]):
        cmd += [opt, repr(float(v))]
    return subprocess.run(cmd + [path], capture_output=True, text=True, timeout=300)


def _cli_json(cli, path, plugin, args):
    r = _cli_run(cli, path, plugin, args)
    out = json.loads(r.stdout)
    assert r.returncode == {0: 0, 1: 5, 2: 4}[out["status"]], (r.returncode, r.stderr)  # the status's exit code
    return out


@pytest.mark.parametrize("idx", range(len(CASES)), ids=[c[0] for c in CASES])
def test_cli_matches_plugin(reference, cli_path, tmp_path, idx):
    _, plugin, u, args = CASES[idx]
    M, I, S = reference[1][idx]
    path = tmp_path / "pairs.txt"
    np.savetxt(path, u, fmt="%.17g")
    if len(args) > 2 and np.isnan(args[2]):
        # The plug-in runs a NaN confidence; the command line refuses it
        # with a message of its own, before anything runs.
        r = _cli_run(cli_path, str(path), plugin, args)
        assert r.returncode == 2 and "--conf" in r.stderr, (r.returncode, r.stderr)
        return
    out = _cli_json(cli_path, str(path), plugin, args)
    # "plugin_model" is the plug-in's own M; "model" is in the orientation
    # and scale of the Python module.
    np.testing.assert_array_equal(np.array(out["plugin_model"], dtype=float), M)
    assert out["inliers"] == np.flatnonzero(I).tolist()
    assert out["inlier_count"] == int(I.sum())
    assert out["stats_row"] == S.tolist()
    assert out["pairs"] == u.shape[1] and out["plugin"] == plugin


def test_cli_unseeded_starts_like_a_new_process(reference, cli_path, tmp_path):
    path = tmp_path / "pairs.txt"
    np.savetxt(path, UNSEEDED[0][1], fmt="%.17g")
    r = subprocess.run([cli_path, "--model", "H", "--threshold", "2.25", "--output", "json", str(path)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    M, I, S = reference[0][0]
    np.testing.assert_array_equal(np.array(out["plugin_model"]), M)
    assert out["stats_row"] == S.tolist()
