"""The status of a run in the output and in the exit code, the fast mode's
counts on sets too small to hold them, pairs that are not finite, several
files in one call with their progress line, --version."""
import json
import os
import pty
import re
import subprocess

import numpy as np
import pytest

CLI = os.environ.get("KESTREL_CLI")
CLI = CLI and os.path.abspath(CLI)
DATA = os.environ.get("KESTREL_DATA_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "data")
SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")

if not CLI:
    pytest.skip("KESTREL_CLI not set (the build sets it)", allow_module_level=True)

GRAF = os.path.join(DATA, "graf1_3.pairs.txt")
STEREO = os.path.join(DATA, "stereo01.pairs.txt")
FAST_KEYS = ["samples", "local_optimisations", "samples_without_model", "test_rejections", "tests_designed"]


def run(*args, **kw):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=300, **kw)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("sets")
    few = d / "three.txt"
    few.write_text("1 2 3 4\n5 6 7 8\n9 10 11 13\n")
    return {"graf": GRAF, "stereo": STEREO, "few": str(few)}


# ------------------------------------------------------------ status and exit code

@pytest.mark.parametrize("model,name,extra,status,code", [
    ("H", "graf", [], 0, 0),
    ("F", "stereo", ["--mode", "fast"], 0, 0),
    ("H", "few", [], 1, 5),
    ("F", "few", ["--mode", "fast"], 1, 5),
    ("H", "graf", ["--threshold", 0], 2, 4),        # no inliers at all
    ("F", "stereo", ["--max-samples", 0], 2, 4),    # nothing drawn
])
def test_the_status_is_written_and_is_the_exit_code(files, model, name, extra, status, code):
    thr = [] if "--threshold" in extra else ["--max-distance", 1.5]
    args = ["--model", model, *thr, "--seed", 1, *extra, files[name]]
    j = run(*args, "--output", "json")
    t = run(*args)
    assert j.returncode == t.returncode == code, (j.returncode, t.returncode, j.stderr)
    out = json.loads(j.stdout)
    assert out["status"] == status and list(out)[:6] == ["plugin", "mode", "threshold", "pairs", "status", "model"]
    assert (out["inlier_count"] > 0) == (status == 0)
    text = {"0": "0 (a model was found)", "1": "1 (too few pairs)", "2": "2 (no model found)"}[str(status)]
    assert "\nstatus: %s\n" % text in t.stdout
    # the shell's && runs the next step only with a model
    sh = subprocess.run(["sh", "-c", '"$0" "$@" >/dev/null && echo NEXT', CLI, *map(str, args)],
                        capture_output=True, text=True, timeout=300)
    assert (sh.stdout == "NEXT\n") == (status == 0)


@pytest.mark.parametrize("n", [0, 1, 2, 3])
@pytest.mark.parametrize("model", ["H", "F"])
def test_fast_counts_of_a_set_too_small_for_a_sample(tmp_path, model, n):
    """STATS holds N + 3 entries: with 0 or 1 pairs the fast mode's counts
    STATS[3..4] are not in it. Nothing was drawn, so they are 0, and
    nothing past the row is read (the ASan build tells)."""
    p = tmp_path / "small.txt"
    p.write_text("".join("%d %d %d %d\n" % (i, 2 * i, i + 1, 3 * i) for i in range(n)))
    args = ["--model", model, "--threshold", 1, "--mode", "fast", p]
    j = run(*args, "--output", "json")
    assert j.returncode == 5, j.stderr
    out = json.loads(j.stdout)
    assert list(out["stats"]) == FAST_KEYS and set(out["stats"].values()) == {0}
    assert out["stats_row"] == [0] * (n + 3)
    t = run(*args)
    assert t.returncode == 5
    for line in ["samples: 0", "samples without a model: 0", "test rejections: 0", "tests designed: 0"]:
        assert "\n%s\n" % line in t.stdout, (line, t.stdout)


# ------------------------------------------------------------ pairs that are not finite

@pytest.mark.parametrize("layout,content,where", [
    ("nx4", "1 2 3 4\n5 nan 7 8\n9 10 11 12\n", ":2: pair 1 (0-based) is not finite (y1 = nan)"),
    ("nx4", "# header\n1,2,3,4\n5,6,7,8\n9,10,inf,12\n", ":4: pair 2 (0-based) is not finite (x2 = inf)"),
    ("nx6", "1 2 1 3 4 1\n5 6 1 7 -inf 1\n", ":2: pair 1 (0-based) is not finite (y2 = -inf)"),
    ("6xn", "1 2 3 4 5\n1 2 3 4 5\n1 1 1 1 1\n1 2 3 nan 5\n1 2 3 4 5\n1 1 1 1 1\n",
     ":4: pair 3 (0-based) is not finite (x2 = nan)"),
])
def test_a_pair_that_is_not_finite_is_refused_naming_its_line(tmp_path, layout, content, where):
    """Python and the M-files refuse such a point at once; so does the tool,
    before any sample (a NaN makes every score NaN: no model could win)."""
    p = tmp_path / "nan.txt"
    p.write_text(content)
    r = run("--model", "H", "--threshold", 1, "--format", layout, p)
    assert r.returncode == 3 and r.stdout == ""
    assert r.stderr == "kestrel: %s%s; drop such pairs first\n" % (p, where)


def test_a_weight_that_is_not_finite_is_not_read(tmp_path):
    """The estimators read x and y alone: a w of nan changes nothing."""
    u = np.loadtxt(GRAF)
    a, b = tmp_path / "a.txt", tmp_path / "b.txt"
    np.savetxt(a, u, fmt="%.17g")
    u[2, 5] = np.nan
    np.savetxt(b, u, fmt="%.17g")
    ra, rb = (run("--model", "H", "--threshold", 2, "--seed", 3, "--output", "json", p) for p in (a, b))
    assert ra.returncode == rb.returncode == 0 and ra.stdout == rb.stdout


# ------------------------------------------------------------ several files

def test_several_files_give_each_its_own_result(files):
    """One result per file in their order, each the same as a call with that
    file alone (also without --seed: each starts from the generator's
    initial state); JSON an array with each file's name first; the exit
    code is that of the first file without a model."""
    names = [files["graf"], files["few"], files["graf"]]
    for seed in ([], ["--seed", 7]):
        args = ["--model", "H", "--max-distance", 1.5, *seed]
        alone = [run(*args, "--output", "json", f) for f in names]
        together = run(*args, "--output", "json", *names)
        assert [r.returncode for r in alone] == [0, 5, 0] and together.returncode == 5
        got = json.loads(together.stdout)
        assert isinstance(got, list) and len(got) == 3
        for g, f, a in zip(got, names, alone):
            assert list(g)[0] == "file" and g.pop("file") == f
            assert g == json.loads(a.stdout)
        text_alone = [run(*args, f).stdout for f in names]
        text = run(*args, *names)
        assert text.returncode == 5
        assert text.stdout == "\n".join("file: %s\n%s" % (f, t) for f, t in zip(names, text_alone))
    # the first file without a model gives the code: no model (4) before too few (5)
    r = run("--model", "H", "--threshold", 0, files["graf"], files["few"])
    assert r.returncode == 4


def test_every_file_is_checked_before_the_first_run(files, tmp_path):
    bad = tmp_path / "bad.txt"
    bad.write_text("1 2 3 4\n1 2 x 4\n")
    r = run("--model", "H", "--max-distance", 1.5, files["graf"], bad, files["graf"])
    assert r.returncode == 3 and r.stdout == "" and r.stderr == "kestrel: %s:2: field 3 is not a number: 'x'\n" % bad
    with open(files["graf"]) as f:
        r = run("--model", "H", "--max-distance", 1.5, "--seed", 2, "--output", "json", files["graf"], "-",
                stdin=f)
    assert r.returncode == 0
    a, b = json.loads(r.stdout)
    assert b["file"] == "<stdin>" and b["model"] == a["model"]


def _with_terminal_stderr(args):
    """Runs the tool with standard error on a pseudo-terminal: (exit code, stdout, what the terminal got)."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([CLI, *map(str, args)], stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the tool closed its end
                break
            if not chunk:
                break
            seen += chunk
        out = proc.stdout.read()
        proc.stdout.close()
        return proc.wait(timeout=300), out, seen.decode()
    finally:
        os.close(master)


def test_progress_goes_to_a_terminal_only(files):
    args = ["--model", "F", "--max-distance", 1.5, "--seed", 1, files["stereo"], files["stereo"], files["stereo"]]
    code, out, tty = _with_terminal_stderr(args)
    assert code == 0
    counts = re.findall(r"kestrel: (\d) of 3 files done", tty)
    assert counts[0] == "0" and counts[-1] == "3" and sorted(set(counts)) == ["0", "1", "2", "3"]
    assert tty.endswith("3 of 3 files done\x1b[K\r\n")  # the terminal's newline
    plain = run(*args)
    assert plain.stderr == "" and plain.stdout.encode() == out  # no terminal: no progress line
    code, _, tty = _with_terminal_stderr(args[:-2])  # one file: no count
    assert code == 0 and tty == ""


# ------------------------------------------------------------ --version

def test_version_is_the_project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        version = re.search(r"project\(\s*kestrel\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    r = run("--version")
    assert r.returncode == 0 and r.stdout == "kestrel %s\n" % version and r.stderr == ""
    assert "--version" in run("--help").stdout
