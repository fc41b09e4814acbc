"""--refine: opt-in, reported, and its inliers are the refined model's."""
import json
import os
import subprocess

import numpy as np
import pytest

CLI = os.environ.get("KESTREL_CLI")
DATA = os.environ.get("KESTREL_DATA_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "data")

if not CLI:
    pytest.skip("KESTREL_CLI not set (the build sets it)", allow_module_level=True)


def run_json(*args):
    r = subprocess.run([CLI, *map(str, args), "--output", "json"], capture_output=True, text=True, timeout=300)
    assert r.stdout, (r.returncode, r.stderr)
    out = json.loads(r.stdout)
    assert r.returncode == {0: 0, 1: 5, 2: 4}[out["status"]], (r.returncode, out["status"], r.stderr)
    return out


def sampson(model, u, h):
    """The squared Sampson error of the tool's model (x2 ~ H x1, x2' F x1 = 0)
    in the plug-ins' orientation (x1 ~ M x2, x1' M x2 = 0), where the
    refinement measures it."""
    x1 = np.vstack([u[0:2], np.ones(u.shape[1])])
    x2 = np.vstack([u[3:5], np.ones(u.shape[1])])
    M = np.linalg.inv(model) if h else np.array(model).T
    if h:  # x1 ~ M x2
        m = M @ x2
        r1, r2 = m[0] - u[0] * m[2], m[1] - u[1] * m[2]
        a, b = M[0, 0] - u[0] * M[2, 0], M[0, 1] - u[0] * M[2, 1]
        c, d = M[1, 0] - u[1] * M[2, 0], M[1, 1] - u[1] * M[2, 1]
        g = -m[2]
        p, s, q = a**2 + b**2 + g**2, c**2 + d**2 + g**2, a * c + b * d
        return (s * r1**2 - 2 * q * r1 * r2 + p * r2**2) / (p * s - q**2)
    l1, l2 = M @ x2, M.T @ x1  # x1' M x2 = 0
    r = np.sum(x1 * l1, axis=0)
    return r**2 / (l1[0] ** 2 + l1[1] ** 2 + l2[0] ** 2 + l2[1] ** 2)


# graf1_3 with H and Hiter at seed 2: the plug-in's model in the compromise with the
# second cluster, which the refinement repairs (at seed 3 it is a good model
# of a clean consensus and comes back unchanged).
@pytest.mark.parametrize("model,name,seed", [("H", "graf1_3", 2), ("Hiter", "graf1_3", 2), ("F", "stereo01", 3),
                                             ("Fiter", "stereo01", 3)])
def test_refine_reports_and_remasks(model, name, seed):
    path = os.path.join(DATA, name + ".pairs.txt")
    u = np.loadtxt(path)
    args = ["--model", model, "--threshold", 2.25, "--seed", seed, path]
    plain = run_json(*args)
    ref = run_json(*args, "--refine")
    assert run_json(*args, "--no-refine") == plain  # the exact mode's default
    assert "refinement" not in plain
    info = ref["refinement"]
    assert info["status"] == 0 and 1 <= info["steps"] <= 50 and info["cost_after"] < info["cost_before"]
    assert ref["stats_row"] == plain["stats_row"]  # the estimation itself is the same
    assert ref["model"] != plain["model"]
    assert ref["model"][2][2] == 1.0  # the output's scale
    e = sampson(ref["model"], u, model.startswith("H"))
    firm = np.abs(e - 2.25) > 1e-6
    assert np.array_equal(np.flatnonzero((e <= 2.25) & firm), np.intersect1d(ref["inliers"], np.flatnonzero(firm)))
    assert ref["inlier_count"] == len(ref["inliers"])


def test_refine_with_no_model_runs_nothing():
    path = os.path.join(DATA, "graf1_3.pairs.txt")
    out = run_json("--model", "H", "--threshold", 0, "--refine", path)
    assert "refinement" not in out and out["inlier_count"] == 0


def test_refine_in_the_help_text():
    r = subprocess.run([CLI, "--help"], capture_output=True, text=True, timeout=60)
    assert "--refine" in r.stdout
