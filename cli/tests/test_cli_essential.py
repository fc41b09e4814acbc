"""--model E: the intrinsics as nine numbers or a file, the outputs (E, R,
t, the inliers, the status and its exit code) in text and JSON, the same
numbers as kestrel.essential, and the command lines it refuses."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

CLI = os.environ.get("KESTREL_CLI")
CLI = CLI and os.path.abspath(CLI)
DATA = os.environ.get("KESTREL_DATA_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "data")

if not CLI:
    pytest.skip("KESTREL_CLI not set (the build sets it)", allow_module_level=True)

STEREO = os.path.join(DATA, "stereo01.pairs.txt")
with open(os.path.join(DATA, "stereo01.json")) as _f:
    _E = json.load(_f)["essential"]
K1, K2 = np.array(_E["K1"]), np.array(_E["K2"])


def nine(K):
    return ",".join("%.17g" % v for v in np.asarray(K).ravel())


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=300)


def run_json(*args):
    r = run(*args, "--output", "json")
    assert r.stdout, (r.returncode, r.stderr)
    return r, json.loads(r.stdout)


def angle(R1, R2):
    return np.degrees(np.arccos(np.clip((np.trace(np.asarray(R1) @ np.asarray(R2).T) - 1) / 2, -1, 1)))


def test_the_rigs_pose_in_json():
    r, out = run_json("--model", "E", "--K1", nine(K1), "--K2", nine(K2), "--max-distance", 1.5, "--seed", 2,
                      STEREO)
    assert r.returncode == 0 and out["status"] == 0 and out["estimator"] == "E" and out["mode"] == "fast"
    E, R, t = np.array(out["model"]), np.array(out["R"]), np.array(out["t"])
    assert angle(R, _E["gt_R"]) < 1 and np.degrees(np.arccos(t @ _E["gt_t"])) < 3
    tx = np.array([[0, -t[2], t[1]], [t[2], 0, -t[0]], [-t[1], t[0], 0]])
    np.testing.assert_allclose(E, tx @ R / np.sqrt(2), atol=1e-12)
    assert out["inlier_count"] == len(out["inliers"]) and out["pairs"] == 356 and out["threshold"] == 1.125
    assert out["in_front_count"] <= out["inlier_count"] and out["refinement"]["cost_after"] <= out["refinement"][
        "cost_before"]
    assert len(out["stats_row"]) == 356 + 3 and out["stats"]["samples"] == out["stats_row"][0]


def test_the_same_numbers_as_the_python_module():
    pydir = os.environ.get("KESTREL_PYTHON_DIR")
    if not pydir:
        pytest.skip("KESTREL_PYTHON_DIR not set")
    sys.path.insert(0, pydir)
    kestrel = pytest.importorskip("kestrel")
    if not os.path.abspath(kestrel.__file__).startswith(os.path.abspath(pydir) + os.sep):
        pytest.skip("the Python module is not built in %s (another kestrel comes first)" % pydir)
    _, out = run_json("--model", "E", "--K1", nine(K1), "--K2", nine(K2), "--threshold", 2.0, "--seed", 7, STEREO)
    u = np.loadtxt(STEREO)
    est = kestrel.essential(u[0:2].T, u[3:5].T, K1, K2, threshold=2.0, seed=7)
    assert np.array_equal(np.array(out["model"]), est.model) and np.array_equal(np.array(out["R"]), est.R)
    assert out["inliers"] == est.inlier_indices.tolist() and out["in_front_count"] == est.stats["in_front_count"]


def test_k_from_a_file_and_k2_omitted(tmp_path):
    f = tmp_path / "K.txt"
    f.write_text("# the first camera\n" + "\n".join(" ".join("%.17g" % v for v in row) for row in K1) + "\n")
    a = run("--model", "E", "--K1", f, "--max-distance", 1.5, STEREO)
    b = run("--model", "E", "--K1", nine(K1), "--K2", " ".join("%.17g" % v for v in K1.ravel()), "--max-distance",
            1.5, STEREO)
    c = run("--model", "essential", "--K1=" + nine(K1), "--max-distance", 1.5, STEREO)
    assert a.returncode == 0 and a.stdout == b.stdout == c.stdout
    assert "R (x2n ~ R x1n + t):" in a.stdout and "in front:" in a.stdout and "status: 0" in a.stdout


def test_too_few_pairs_is_status_1_and_exit_5(tmp_path):
    u = np.loadtxt(STEREO)[:, :4]
    f = tmp_path / "four.txt"
    np.savetxt(f, u, fmt="%.17g")
    r, out = run_json("--model", "E", "--K1", nine(K1), "--max-distance", 1.5, "--format", "6xn", f)
    assert r.returncode == 5 and out["status"] == 1 and out["inliers"] == [] and out["t"] == [0, 0, 0]
    assert out["R"] == [[1, 0, 0], [0, 1, 0], [0, 0, 1]]


REFUSED = [  # (arguments, words of the message)
    (["--K1", "1,0,0,0,1,0,0,0"], "nine numbers"),
    (["--K1", "800,0,320,0,800,240,0,0,0"], "last row"),
    (["--K1", "800,0,320,0,0,240,0,0,1"], "singular"),
    (["--K1", "800,0,320,0,800,240,0,0,nan"], "not finite"),
    (["--K1", "no-such-file.txt"], "nine numbers"),
    ([], "needs --K1"),
    (["--K1", "1,0,0,0,1,0,0,0,1", "--lo", "0"], "takes no --lo"),
    (["--K1", "1,0,0,0,1,0,0,0,1", "--inl-limit", "10"], "takes no --inl-limit"),
    (["--K1", "1,0,0,0,1,0,0,0,1", "--mode", "fast"], "takes no --mode"),
]


@pytest.mark.parametrize("args,words", REFUSED, ids=[w for _, w in REFUSED])
def test_refused_command_lines_exit_2(args, words):
    r = run("--model", "E", *args, "--max-distance", 1.5, STEREO)
    assert r.returncode == 2 and words in r.stderr and r.stdout == ""


def test_k_is_for_model_e_only():
    r = run("--model", "F", "--K1", nine(K1), "--max-distance", 1.5, STEREO)
    assert r.returncode == 2 and "--K1 and --K2 are for --model E" in r.stderr
