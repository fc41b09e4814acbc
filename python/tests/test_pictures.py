"""kestrel.plot and examples/pictures.py, headless (the Agg backend): the
pictures are written, and the two colours mean what the legend says."""
import os
import subprocess
import sys

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib", reason="matplotlib missing (Debian: python3-matplotlib)")
matplotlib.use("Agg")
import matplotlib.image  # noqa: E402

import kestrel.plot as kplot  # noqa: E402

GREEN = np.array(matplotlib.colors.to_rgb(kplot.INLIER_COLOUR))
RED = np.array(matplotlib.colors.to_rgb(kplot.OUTLIER_COLOUR))


def _examples():
    return os.environ.get("KESTREL_EXAMPLES_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def _count(png, colour):
    """Pixels whose dominant channel is the colour's (lines are drawn half
    transparent over grey images, so not the colour itself)."""
    img = matplotlib.image.imread(png)[..., :3]
    k = int(np.argmax(colour))
    others = [c for c in range(3) if c != k]
    return int(np.all(img[..., k:k + 1] > img[..., others] + 0.2, axis=2).sum())


def _render(tmp_path, inliers):
    rng = np.random.default_rng(1)
    img = rng.uniform(0.4, 0.6, (120, 160))  # grey: neither colour
    x1 = rng.uniform(5, 155, (30, 2))
    x2 = rng.uniform(5, 155, (30, 2))
    fig = kplot.matches(img, img, x1, x2, inliers)
    path = str(tmp_path / "m.png")
    fig.savefig(path, dpi=80)
    return path


@pytest.mark.parametrize("inliers,green,red", [
    (np.ones(30, bool), True, False),
    (np.zeros(30, bool), False, True),
    (np.arange(30) % 2 == 0, True, True),
])
def test_inliers_green_outliers_red(tmp_path, inliers, green, red):
    path = _render(tmp_path, inliers)
    assert (_count(path, GREEN) > 20) == green
    assert (_count(path, RED) > 20) == red


def test_matches_refuses_mismatched_lengths():
    img = np.zeros((10, 10))
    with pytest.raises(ValueError, match="different numbers of points"):
        kplot.matches(img, img, np.zeros((5, 2)), np.zeros((5, 2)), np.ones(4, bool))


def test_find_image_looks_in_the_environment_folder_first(tmp_path, monkeypatch):
    (tmp_path / "graf1.png").write_bytes(b"")
    monkeypatch.setenv("KESTREL_IMAGE_DIR", str(tmp_path))
    assert kplot.find_image("graf1.png") == str(tmp_path / "graf1.png")
    assert kplot.find_image("no-such-image.png") is None


def test_example_writes_its_pictures_or_says_why_not(tmp_path):
    env = {**os.environ, "MPLBACKEND": "Agg"}
    r = subprocess.run([sys.executable, os.path.join(_examples(), "pictures.py"), "--out", str(tmp_path)],
                       capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, r.stderr
    for name, images in [("graf_matches.png", ("graf1.png", "graf3.png")),
                         ("stereo_matches.png", ("left01.jpg", "right01.jpg")),
                         ("stereo_epipolar.png", ("left01.jpg", "right01.jpg"))]:
        path = tmp_path / name
        if all(kplot.find_image(i) for i in images):
            assert path.is_file() and "wrote " + str(path) in r.stdout
            img = matplotlib.image.imread(str(path))
            assert img.shape[0] > 300 and img.shape[1] > 600
            if "matches" in name:
                assert _count(str(path), GREEN) > 1000 and _count(str(path), RED) > 100
        else:
            assert not path.exists() and "skipping" in r.stdout


def test_example_skips_when_images_are_absent(tmp_path):
    # No image anywhere: the example says so for each pair and writes nothing.
    env = {**os.environ, "MPLBACKEND": "Agg", "KESTREL_IMAGE_DIR": str(tmp_path)}
    code = ("import sys, runpy, kestrel.plot as p; p.IMAGE_DIRS = (); sys.argv = ['pictures.py', '--out', %r];"
            " runpy.run_path(%r, run_name='__main__')" % (str(tmp_path / "out"), os.path.join(_examples(), "pictures.py")))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("skipping") == 2
    assert not any((tmp_path / "out").iterdir())
