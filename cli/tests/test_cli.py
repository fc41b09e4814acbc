"""The command-line tool: every option, both layouts, text and JSON, the
messages and exit codes for bad command lines and bad files."""
import json
import os
import signal
import subprocess
import time

import numpy as np
import pytest

CLI = os.environ.get("KESTREL_CLI")
CLI = CLI and os.path.abspath(CLI)
DATA = os.environ.get("KESTREL_DATA_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "data")

if not CLI:
    pytest.skip("KESTREL_CLI not set (the build sets it)", allow_module_level=True)


def run(*args, stdin=None, cwd=None):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, input=stdin, timeout=300, cwd=cwd)


# The exit code of each status: 0 a model, 5 too few pairs, 4 no model.
EXIT_OF_STATUS = {0: 0, 1: 5, 2: 4}


def run_json(*args):
    r = run(*args, "--output", "json")
    assert r.stdout, (r.returncode, r.stderr)
    out = json.loads(r.stdout)
    assert r.returncode == EXIT_OF_STATUS[out["status"]], (r.returncode, out["status"], r.stderr)
    return out


def h_scene(n, outliers, seed):
    """Noise-free plane pairs: u (6 x n, w = 1), M with x1 ~ M x2, the true mask."""
    rng = np.random.default_rng(seed)
    M = np.eye(3) + np.array([[0.05, 0.1, 20], [-0.08, 0.02, -15], [1e-4, -2e-4, 0]]) * rng.uniform(0.5, 1.5)
    x2 = rng.uniform([0, 0], [640, 480], size=(n, 2))
    p = np.c_[x2, np.ones(n)] @ M.T
    x1 = p[:, :2] / p[:, 2:]
    mask = np.ones(n, bool)
    bad = rng.permutation(n)[: int(outliers * n)]
    mask[bad] = False
    x1[bad] += rng.uniform(30, 200, size=(len(bad), 2)) * rng.choice([-1, 1], size=(len(bad), 2))
    return np.vstack([x1.T, np.ones(n), x2.T, np.ones(n)]), M, mask


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    u, M, mask = h_scene(100, 0.3, seed=4)
    d = tmp_path_factory.mktemp("scene")
    six = d / "six.txt"
    np.savetxt(six, u, fmt="%.17g")
    nx4 = d / "nx4.csv"
    with open(nx4, "w") as f:
        f.write("x1,y1,x2,y2\n")
        for c in u.T:
            f.write("%.17g, %.17g,%.17g ,%.17g\n" % (c[0], c[1], c[3], c[4]))
    return {"u": u, "M": M, "mask": mask, "six": six, "nx4": nx4}


def _unit(M):
    M = np.asarray(M, float) / np.linalg.norm(M)
    return M * np.sign(M.flat[np.argmax(np.abs(M))])


def _scaled(M):
    """M in the Python module's scale: M[2, 2] = 1."""
    M = np.asarray(M, float)
    return M / M[2, 2]


@pytest.mark.parametrize("model", ["H", "Hiter", "homography"])
def test_homography_finds_the_truth_in_the_python_orientation(scene, model):
    """The model maps the first point of a pair onto the second (x2 ~ H x1,
    the inverse of the plug-ins' model), scaled to H[2, 2] = 1."""
    out = run_json("--model", model, "--threshold", 1, "--seed", 1, scene["six"])
    assert out["plugin"] == "kestrel" + ("H" if model == "homography" else model) and out["pairs"] == 100
    assert out["inliers"] == np.flatnonzero(scene["mask"]).tolist()
    assert out["inlier_count"] == scene["mask"].sum()
    assert out["model"][2][2] == 1.0
    np.testing.assert_allclose(out["model"], _scaled(np.linalg.inv(scene["M"])), rtol=1e-7, atol=1e-10)
    assert len(out["stats_row"]) == 103
    assert out["stats_row"][:3] == [out["stats"]["samples"], out["stats"]["local_optimisations"],
                                    out["stats"]["orientation_rejections"]]


@pytest.mark.parametrize("model", ["F", "Fiter", "fundamental", "fundamental_iter"])
def test_fundamental_on_the_stereo_pair(model):
    out = run_json("--model", model, "--threshold", 2.25, "--seed", 42, os.path.join(DATA, "stereo01.pairs.txt"))
    n = out["pairs"]
    assert len(out["stats"]["histogram"]) == n + 1
    assert out["stats_row"] == [out["stats"]["samples"], out["stats"]["local_optimisations"]] + out["stats"]["histogram"]
    assert 0 < sum(out["stats"]["histogram"]) <= out["stats"]["samples"]
    F = np.array(out["model"])
    assert F[2, 2] == 1.0 or abs(np.linalg.norm(F) - 1) < 1e-12
    u = np.loadtxt(os.path.join(DATA, "stereo01.pairs.txt"))
    idx = out["inliers"]
    assert len(idx) > n // 2

    def sampson(a, b):  # squared Sampson distance of a^T F b = 0
        r = np.einsum("ij,jk,ki->i", a.T, F, b)
        Fb, Fa = F @ b, F.T @ a
        return r ** 2 / (Fb[0] ** 2 + Fb[1] ** 2 + Fa[0] ** 2 + Fa[1] ** 2)

    x1, x2 = u[0:3, idx], u[3:6, idx]
    assert np.all(sampson(x2, x1) <= 2.25 * (1 + 1e-9))  # the Python orientation: x2^T F x1 = 0
    assert np.median(sampson(x1, x2)) > 10 * 2.25


@pytest.mark.parametrize("alias,name", [("homography", "H"), ("fundamental", "F"), ("fundamental_iter", "Fiter")])
def test_model_names_are_aliases(alias, name):
    path = os.path.join(DATA, ("graf1_3" if name == "H" else "stereo01") + ".pairs.txt")
    args = ["--max-distance", 1.5, "--seed", 4, path]
    assert run_json("--model", alias, *args) == run_json("--model", name, *args)


def test_layouts_and_separators_give_the_same_result(scene, tmp_path):
    a = run_json("--model", "H", "--threshold", 4, "--seed", 3, scene["six"])
    b = run_json("--model", "H", "--threshold", 4, "--seed", 3, scene["nx4"])
    c = run_json("--model", "H", "--threshold", 4, "--seed", 3, "--format", "nx4", scene["nx4"])
    with open(scene["six"]) as f:
        d_out = run("--model", "H", "--threshold", 4, "--seed", 3, "--output", "json", "-", stdin=f.read())
    assert d_out.returncode == 0, d_out.stderr
    d = json.loads(d_out.stdout)
    commented = tmp_path / "commented.txt"
    lines = open(scene["six"]).read().splitlines()
    commented.write_text("# pairs\n\n" + "\n".join(l + "  # row" for l in lines) + "\n")
    e = run_json("--model", "H", "--threshold", 4, "--seed", 3, "--format", "6xn", commented)
    for other in (b, c, d, e):
        assert other["model"] == a["model"] and other["inliers"] == a["inliers"]
        assert other["stats_row"] == a["stats_row"]


@pytest.mark.parametrize("opts,check", [
    (["--lo", 0], lambda o: o["stats"]["local_optimisations"] == 0),
    (["--lo", -1], lambda o: o["stats"]["local_optimisations"] >= 1),
    (["--threshold", 0, "--max-samples", 37], lambda o: o["stats"]["samples"] == 37 and o["inlier_count"] == 0
     and not np.any(o["model"])),
    (["--threshold", 0, "--max-samples", 37.9], lambda o: o["stats"]["samples"] == 37),
    (["--max-samples", 0], lambda o: o["stats"]["samples"] == 0 and not np.any(o["model"])),
    (["--conf", 0], lambda o: o["stats"]["samples"] >= 1 and o["inlier_count"] > 0),
])
def test_options_reach_the_estimator(scene, opts, check):
    args = ["--model", "H", "--threshold", 4, "--seed", 2] + opts
    out = run_json(*args, scene["six"])
    assert check(out), out["stats"]


def test_seed_and_inl_limit_change_the_run():
    path = os.path.join(DATA, "stereo01.pairs.txt")
    base = ["--model", "F", "--threshold", 2.25]
    s1 = run_json(*base, "--seed", 1, path)
    assert run_json(*base, "--seed", 1, path) == s1
    assert run_json(*base, "--seed", 1.7, path) == s1  # truncated toward zero
    assert run_json(*base, "--seed", 2, path)["stats_row"] != s1["stats_row"]
    assert run_json(*base, path) == s1  # a new process starts as after seed 1
    lim = run_json(*base, "--seed", 1, "--inl-limit", 20, path)
    assert run_json(*base, "--seed", 1, "--inl-limit", 0, path) == s1  # 0: no limit
    assert run_json(*base, "--seed", 1, "--inl-limit", "inf", path) == s1
    assert lim["model"] != s1["model"]


def test_text_output_carries_the_same_numbers(scene):
    out = run_json("--model", "H", "--threshold", 4, "--seed", 5, scene["six"])
    r = run("--model", "H", "--threshold", 4, "--seed", 5, scene["six"])
    assert r.returncode == 0 and out["status"] == 0
    lines = r.stdout.splitlines()
    assert lines[0] == "plugin: kestrelH" and lines[1] == "pairs: 100"
    rows = [[float(v) for v in l.split()] for l in lines[3:6]]
    assert rows == out["model"]
    fields = dict(l.split(": ", 1) for l in lines[6:] if ": " in l)
    assert fields["status"] == "0 (a model was found)"
    assert int(fields["inliers"]) == out["inlier_count"]
    assert int(fields["samples"]) == out["stats"]["samples"]
    assert int(fields["local optimisations"]) == out["stats"]["local_optimisations"]
    assert int(fields["orientation rejections"]) == out["stats"]["orientation_rejections"]
    assert [int(v) for v in fields["inlier indices"].split()] == out["inliers"]


def test_help_explains_options_and_exit_codes():
    r = run("--help")
    assert r.returncode == 0
    for word in ["--model", "--threshold", "--lo", "--conf", "--inl-limit", "--max-samples", "--seed", "--format",
                 "--output", "--threads", "KESTREL_THREADS", "Exit codes", "6xn", "nx4", "Ctrl-C (SIGINT)",
                 "--max-distance", "D^2 / 2", "--mode", "exact", "fast", "--refine", "--no-refine", "homography",
                 "fundamental", "0.95", "Seeds 0 and 1 give the same run", "x2, y2, 1)' ~ H (x1, y1, 1)'",
                 "M[2][2] = 1"]:
        assert word in r.stdout, word


def test_sigint_ends_a_long_run_at_once_with_nothing_written(tmp_path):
    """The default action of SIGINT, as the help says: a run of hours ends
    by the signal within 5 s, no output. 20 000 unstructured matches at
    threshold 0 have no inliers, so the stopping rule never ends the run
    (a model with inliers would end it after at most 1 000 000 samples,
    about a second on a many-core machine): every one of the 2^31 - 1
    samples is drawn, hours on 15 threads here."""
    rng = np.random.default_rng(3)
    path = tmp_path / "random.txt"
    np.savetxt(path, rng.uniform(0, 1000, (20000, 4)))
    proc = subprocess.Popen([CLI, "--model", "F", "--threshold", "0", "--max-samples", "2147483647", str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(2.0)
        assert proc.poll() is None, "the run ended before the signal"
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=5)
        assert proc.returncode == -signal.SIGINT
        assert out == ""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)


@pytest.mark.parametrize("args,text", [
    ([], "no input FILE"),
    (["--threshold", 1, "FILE"], "--model is required"),
    (["--model", "H", "FILE"], "--max-distance (pixels) or --threshold (pixels^2) is required"),
    (["--model", "H", "--threshold", 1, "--max-distance", 1, "FILE"], "not both"),
    (["--model", "X", "--threshold", 1, "FILE"], "--model: expected H, Hiter, F, Fiter or E"),
    (["--model", "H", "--threshold", 1, "--mode", "quick", "FILE"], "--mode: expected exact or fast, got 'quick'"),
    (["--model", "H", "--threshold", 1, "--mode"], "--mode needs a value"),
    (["--model", "H", "--threshold", "two", "FILE"], "--threshold: expected a number"),
    (["--model", "H", "--threshold", 1, "--lo", 1.5, "FILE"], "--lo: expected an integer"),
    (["--model", "H", "--threshold", 1, "--lo", 2**31, "FILE"], "--lo: outside the int32 range"),
    (["--model", "H", "--threshold", 1, "--seed"], "--seed needs a value"),
    (["--model", "H", "--threshold", 1, "--format", "csv", "FILE"], "--format: expected auto, 6xn, nx4 or nx6"),
    (["--model", "H", "--threshold", 1, "--output", "xml", "FILE"], "--output: expected text or json"),
    (["--model", "H", "--threshold", 1, "--colour", "FILE"], "unknown option --colour"),
    (["--model", "H", "--threshold", 1, "-", "A", "-"], "standard input (-) given 2 times"),
    (["--model", "H", "--threshold", 1, "FILE", "--threads"], "--threads needs a value"),
] + [
    (["--model", "H", "--threshold", 1, "--threads", v, "FILE"],
     "--threads: expected an integer from 1 to 256, got '%s'" % v)
    for v in ["0", "-1", "257", "99999999999999999999", "2.5", "4x", "four", "+4", " 4", ""]
] + [
    (["--model", "H", "--threshold", 1, "--threads=0", "FILE"], "--threads: expected an integer from 1 to 256, got '0'"),
])
def test_bad_command_lines_exit_2(args, text):
    r = run(*args)
    assert r.returncode == 2
    assert text in r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize("model,extra", [("H", []), ("Hiter", ["--lo", 0]), ("F", ["--refine"]), ("Fiter", [])])
def test_the_thread_count_leaves_the_output_as_it_is(model, extra):
    """--threads 1 and 4, --threads=256, KESTREL_THREADS (valid, capped,
    ignored) and a --threads that overrides it: one output, byte for byte."""
    name = "graf1_3" if model.startswith("H") else "stereo01"
    args = ["--model", model, "--threshold", 2.25, "--seed", 7, *extra, os.path.join(DATA, name + ".pairs.txt")]

    def out(*more, env=None):
        r = subprocess.run([CLI, *map(str, [*args, *more])], capture_output=True, text=True, timeout=300,
                           env={**os.environ, **(env or {})})
        assert r.returncode == 0, r.stderr
        return r.stdout, r.stderr

    one = out("--threads", 1, "--output", "json")
    assert json.loads(one[0])["inlier_count"] > 0
    for more, env in [(["--threads", 4], None), (["--threads=256"], None), ([], {"KESTREL_THREADS": "3"}),
                      ([], {"KESTREL_THREADS": "100000"}), ([], {"KESTREL_THREADS": "-2"}),
                      (["--threads", 2], {"KESTREL_THREADS": "junk"})]:
        assert out(*more, "--output", "json", env=env) == one, (more, env)
    assert out("--threads", 1) == out("--threads", 4)


@pytest.mark.parametrize("opt,value,text", [
    ("--conf", "99", "--conf: expected a confidence from 0 to 1, got '99'"),
    ("--conf", "1.5", "--conf: expected a confidence from 0 to 1, got '1.5'"),
    ("--conf", "-0.1", "--conf: expected a confidence from 0 to 1, got '-0.1'"),
    ("--conf", "nan", "--conf: expected a number, got 'nan'"),
    ("--max-samples", "nan", "--max-samples: expected a number, got 'nan'"),
    ("--seed", "nan", "--seed: expected a number, got 'nan'"),
    ("--threshold", "-1", "--threshold: expected a finite number >= 0, got '-1'"),
    ("--threshold", "nan", "--threshold: expected a number, got 'nan'"),
    ("--max-distance", "nan", "--max-distance: expected a number, got 'nan'"),
    ("--threshold", "inf", "--threshold: expected a finite number >= 0, got 'inf'"),
    ("--threshold", "1e400", "--threshold: '1e400' gives the squared Sampson threshold inf"),
    ("--threshold", "1e-400", "--threshold: '1e-400' gives the squared Sampson threshold 0"),
    ("--max-distance", "1e160", "--max-distance: '1e160' gives the squared Sampson threshold inf (D^2 / 2)"),
    ("--max-distance", "1e-170", "--max-distance: '1e-170' gives the squared Sampson threshold 0 (D^2 / 2)"),
    ("--max-distance", "1e-400", "--max-distance: '1e-400' gives the squared Sampson threshold 0 (D^2 / 2)"),
    ("--max-distance", "-1.5", "--max-distance: expected a finite number >= 0, got '-1.5'"),
    ("--max-distance", "inf", "--max-distance: expected a finite number >= 0, got 'inf'"),
])
def test_values_out_of_range_are_refused_before_anything_runs(scene, opt, value, text):
    """The tool's own message, naming the option, exit 2; the file is not
    even opened (a missing one gives no other message)."""
    base = {"--threshold": ["--model", "F"], "--max-distance": ["--model", "F"]}.get(opt, ["--model", "F",
                                                                                          "--threshold", 1])
    for path in (scene["six"], "no-such-file.txt"):
        r = run(*base, opt, value, path)
        assert r.returncode == 2, r.stderr
        assert r.stderr.startswith("kestrel: " + text) and r.stderr.endswith("\nTry 'kestrel --help'.\n")
        assert "kestrelF" not in r.stderr and "cannot open" not in r.stderr
        assert r.stdout == ""


@pytest.mark.parametrize("opt,value", [("--conf", "0"), ("--conf", "1"), ("--threshold", "0"),
                                       ("--max-distance", "0"), ("--max-distance", "1e-160"),
                                       ("--max-distance", "1e150"), ("--threshold", "1e-310")])
def test_values_at_the_ends_of_the_ranges_run(scene, opt, value):
    base = ["--model", "H", "--max-samples", 20] + ([] if opt in ("--threshold", "--max-distance")
                                                   else ["--threshold", 1])
    out = run_json(*base, opt, value, scene["six"])
    assert out["stats"]["samples"] >= 1


ROW6 = "1 2 3 4 5 6 7 8\n"


@pytest.mark.parametrize("content,fmt,text", [
    (ROW6 * 5, "auto", "cannot tell the layout"),
    (ROW6 * 5, "6xn", "expected 6 rows"),
    (ROW6 * 3 + "1 2 3 4 5 6 7\n" + ROW6 * 2, "auto", ":4: 7 values, the first row (line 1) has 8"),
    ("1 2 3 4\n1 2 3 4\n\n1 2 3\n", "auto", ":4: expected 4 values"),
    ("1 2 3 4\n1 2 x 4\n", "auto", ":2: field 3 is not a number: 'x'"),
    ("x1,y1,x2,y2\n1,2,3,4\n1,2,,4\n", "auto", ":3: field 3 is empty"),
    ("1,2,3,4\n1,2,3,\n", "auto", ":2: field 4 is empty"),
    ("1 2 3 4\nx1 y1 x2 y2\n", "auto", ":2: field 1 is not a number"),
    ("1 2 3 4\n" * 6, "auto", "six rows of four values"),
    ("1 2 3 4 5\n" * 3, "nx4", ":1: expected 4 values"),
])
def test_bad_files_exit_3_with_the_line(tmp_path, content, fmt, text):
    p = tmp_path / "bad.txt"
    p.write_text(content)
    r = run("--model", "H", "--threshold", 1, "--format", fmt, p)
    assert r.returncode == 3
    assert str(p) + ":" in r.stderr or "<stdin>" in r.stderr
    assert text in r.stderr
    assert r.stdout == ""


def test_missing_file_exits_3(tmp_path):
    r = run("--model", "H", "--threshold", 1, tmp_path / "none.txt")
    assert r.returncode == 3 and "cannot open" in r.stderr


@pytest.mark.parametrize("content,n", [("", 0), ("# nothing\n", 0), ("1 2 3 4\n5 6 7 8\n", 2),
                                       ("1 1 1 1 1 1 1\n" * 6, 7)])
def test_small_files_give_the_zero_model(tmp_path, content, n):
    p = tmp_path / "small.txt"
    p.write_text(content)
    out = run_json("--model", "F", "--threshold", 1, "--max-samples", 50, p)
    assert out["status"] == (1 if n < 7 else 2)  # too few pairs; seven copies of one pair: no model
    assert out["pairs"] == n and not np.any(out["model"]) and out["inliers"] == []
    assert len(out["stats_row"]) == n + 3


# ------------------------------------------------------------ what other tools write

def _rows_nx4(u):
    return "".join("%.17g %.17g %.17g %.17g\n" % (c[0], c[1], c[3], c[4]) for c in u.T)


def run_bytes(*args, data=b"", **kw):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, input=data, timeout=300, **kw)


@pytest.mark.parametrize("content,where", [
    ("1 2 3 4\n".encode("utf-16"), ":1: field 1 is not a number: '\\xff\\xfe1\\x00'"),
    ("1 2 3 4\n".encode("utf-16-le") * 40, ":1: field 1 is not a number: '1\\x00'"),
    ("x1,y1,x2,y2\n1,2,3,4\n".encode("utf-16-le"), ":1: field 1 is not a number: 'x\\x001\\x00'"),
    (b"1 2 3 4\n5 6\x00garbage 7 8\n", ":2: field 2 is not a number: '6\\x00garbage'"),
    (b"1 2 3 4\n5 \x00 7 8\n", ":2: field 2 is not a number: '\\x00'"),
    (b"1,2,3,4\n5,6,\x00,8\n", ":2: field 3 is not a number: '\\x00'"),
], ids=["utf-16-bom", "utf-16-le-40-rows", "utf-16-header", "nul-inside", "nul-alone", "nul-csv"])
def test_nul_bytes_are_not_numbers(tmp_path, content, where):
    """A UTF-16 file (as some Windows tools write them) or a stray NUL is
    refused with the line and the field, the bytes shown escaped."""
    p = tmp_path / "nul.txt"
    p.write_bytes(content)
    r = run_bytes("--model", "H", "--threshold", 1, p)
    assert r.returncode == 3, r.stdout
    assert str(p).encode() + where.encode() in r.stderr
    assert r.stdout == b""


def test_read_errors_on_standard_input_exit_3(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)  # a directory: read() fails with EISDIR
    try:
        r = run_bytes("--model", "H", "--threshold", 1, "-", data=None, stdin=fd)
    finally:
        os.close(fd)
    assert r.returncode == 3 and b"<stdin>: read error" in r.stderr and r.stdout == b""
    r = subprocess.run([CLI, "--model", "H", "--threshold", "1", "-"], capture_output=True, timeout=300,
                       stdin=subprocess.DEVNULL, preexec_fn=lambda: os.close(0))
    assert r.returncode == 3 and b"<stdin>: read error" in r.stderr and r.stdout == b""


@pytest.mark.parametrize("prefix", [b"\xef\xbb\xbf", b"\xef\xbb\xbfx1,y1,x2,y2\n"])
def test_a_leading_byte_order_mark_is_skipped(scene, tmp_path, prefix):
    plain = run_json("--model", "H", "--threshold", 4, "--seed", 3, scene["six"])
    p = tmp_path / "bom.csv"
    p.write_bytes(prefix + _rows_nx4(scene["u"]).encode())
    assert run_json("--model", "H", "--threshold", 4, "--seed", 3, p) == plain
    r = run_bytes("--model", "H", "--threshold", 4, "--seed", 3, "--output", "json", "-", data=p.read_bytes())
    assert r.returncode == 0 and json.loads(r.stdout) == plain
    # a mark anywhere else is not a number
    p.write_bytes(b"1 2 3 4\n\xef\xbb\xbf5 6 7 8\n")
    r = run_bytes("--model", "H", "--threshold", 4, p)
    assert r.returncode == 3 and b":2: field 1 is not a number: '\\xef\\xbb\\xbf5'" in r.stderr


@pytest.fixture(scope="module")
def failing_new():
    lib = os.environ.get("KESTREL_FAILING_NEW")
    if not lib:
        pytest.skip("KESTREL_FAILING_NEW not set (the build sets it)")
    return lib


@pytest.mark.parametrize("model,fail", [("H", "inl"), ("F", "inl"), ("H", "stats"), ("Fiter", "stats")])
def test_out_of_memory_after_reading_exits_1(tmp_path, failing_new, model, fail):
    """The host arrays of the call cannot be allocated (the allocation of
    exactly that size fails, once): a message and exit 1, as a work buffer
    the estimator cannot allocate, not an abort."""
    n = 100003  # an odd size that nothing the reading allocates has
    rng = np.random.default_rng(1)
    p = tmp_path / "big.txt"
    np.savetxt(p, rng.uniform(0, 500, size=(n, 4)), fmt="%.3f")
    size = n if fail == "inl" else 4 * (n + 3)  # INL: n logical bytes; STATS: n + 3 int32
    env = {**os.environ, "LD_PRELOAD": failing_new, "KESTREL_FAIL_NEW_SIZE": str(size),
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0:alloc_dealloc_mismatch=0"}
    args = [CLI, "--model", model, "--threshold", "1", "--max-samples", "5", str(p)]
    r = subprocess.run(args, capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 1, (r.returncode, r.stderr)
    assert r.stderr == "kestrel: out of memory\n" and r.stdout == ""
    env["KESTREL_FAIL_NEW_SIZE"] = "1"  # no allocation of that size: the call runs
    ok = subprocess.run(args, capture_output=True, env=env, timeout=300)
    assert ok.returncode in (0, 4) and b"\nstatus: " in ok.stdout  # with or without a model in 5 samples


@pytest.mark.parametrize("args", [["--help"], ["--model", "H", "--threshold", 1, "SIX"],
                                  ["--model", "F", "--threshold", 1, "--output", "json", "SIX"]])
def test_output_that_cannot_be_written_exits_3(scene, args):
    with open("/dev/full", "w") as full:
        r = subprocess.run([CLI, *[str(scene["six"]) if a == "SIX" else str(a) for a in args]], stdout=full,
                           stderr=subprocess.PIPE, text=True, timeout=300)
    assert r.returncode == 3 and "cannot write the output" in r.stderr


# ------------------------------------------------------------ choices

def test_option_like_words_are_unknown_options(scene, tmp_path):
    r = run("--model", "H", "--threshold", 1, "-x")
    assert r.returncode == 2 and "unknown option -x" in r.stderr
    dash = tmp_path / "-x"
    dash.write_text(open(scene["six"]).read())
    a = run("--model", "H", "--threshold", 1, "--seed", 1, "--", "-x", cwd=tmp_path)
    b = run("--model", "H", "--threshold", 1, "--seed", 1, "./-x", cwd=tmp_path)
    c = run("--model", "H", "--threshold", 1, "--seed", 1, scene["six"])
    assert a.returncode == b.returncode == 0 and a.stdout == b.stdout == c.stdout


def test_rows_of_six_values_are_pairs_with_w(scene, tmp_path):
    """N rows of x1 y1 w1 x2 y2 w2 (N != 6) read as N pairs, the transpose of
    the 6xn layout; six rows of six values are ambiguous and need --format."""
    u = scene["u"]
    six = run_json("--model", "H", "--threshold", 4, "--seed", 3, scene["six"])
    p = tmp_path / "nx6.txt"
    np.savetxt(p, u.T, fmt="%.17g")
    assert run_json("--model", "H", "--threshold", 4, "--seed", 3, p) == six
    assert run_json("--model", "H", "--threshold", 4, "--seed", 3, "--format", "nx6", p) == six
    sq = tmp_path / "square.txt"
    np.savetxt(sq, u[:, :6], fmt="%.17g")
    r = run("--model", "H", "--threshold", 4, sq)
    assert r.returncode == 3 and "six rows of six values" in r.stderr and "--format 6xn or --format nx6" in r.stderr
    a = run_json("--model", "H", "--threshold", 4, "--format", "6xn", sq)
    b = run_json("--model", "H", "--threshold", 4, "--format", "nx6", sq)
    assert a["pairs"] == b["pairs"] == 6


