"""Pictures of an estimation with matplotlib (Debian: python3-matplotlib).

    import kestrel, kestrel.plot
    est = kestrel.homography(x1, x2, max_distance=1.5)
    fig = kestrel.plot.matches(img1, img2, x1, x2, est.inliers)
    fig.savefig("matches.png")

matches() draws the two images side by side and a line for every match:
inliers in one colour, outliers in another. epipolar_lines() draws, for F,
a few matches with their epipolar lines in both images. The images are
arrays as matplotlib.image.imread or cv2.imread give them (grey or colour);
find_image() looks a sample image up by name. Without a display, set
MPLBACKEND=Agg (or call matplotlib.use("Agg")) before the first import.
"""
from __future__ import annotations

import os
from typing import Any, Optional, Sequence

import numpy as np
import numpy.typing as npt

try:
    import matplotlib  # type: ignore[import]  # Debian's matplotlib has no type information
    import matplotlib.figure  # type: ignore[import]
except ImportError as e:  # pragma: no cover - the message is the point
    raise ImportError("kestrel.plot needs matplotlib (Debian: python3-matplotlib; pip: matplotlib)") from e

__all__ = ["matches", "epipolar_lines", "find_image", "IMAGE_DIRS", "INLIER_COLOUR", "OUTLIER_COLOUR"]


def __dir__() -> list[str]:  # dir() and completion: the exported names, not the imports
    return sorted(__all__)

INLIER_COLOUR = "#1fbf3f"   # green
OUTLIER_COLOUR = "#e0302a"  # red

# Where find_image looks, in this order: the folders of the environment
# variable KESTREL_IMAGE_DIR (os.pathsep-separated), then the sample images
# that Debian's opencv-doc installs.
IMAGE_DIRS: Sequence[str] = ("/usr/share/doc/opencv-doc/examples/data",)


def find_image(name: str) -> Optional[str]:
    """The path of the image file `name` (e.g. 'graf1.png') in
    KESTREL_IMAGE_DIR's folders or IMAGE_DIRS, or None when it is in none."""
    dirs = [d for d in os.environ.get("KESTREL_IMAGE_DIR", "").split(os.pathsep) if d] + list(IMAGE_DIRS)
    for d in dirs:
        p = os.path.join(d, name)
        if os.path.isfile(p):
            return p
    return None


def _grey(img: npt.ArrayLike) -> npt.NDArray[np.float64]:
    a = np.asarray(img, dtype=np.float64)
    if a.ndim == 3:
        a = a[..., :3].mean(axis=2)
    if a.ndim != 2:
        raise ValueError("expected an image (H x W, or H x W x 3/4), got shape %s" % (a.shape,))
    if a.max(initial=0) > 1:
        a = a / 255.0
    return a


def _points(x: npt.ArrayLike, name: str) -> npt.NDArray[np.float64]:
    a = np.asarray(x, dtype=np.float64)
    if a.ndim == 3 and a.shape[1] == 1:
        a = a[:, 0, :]
    if a.ndim != 2 or a.shape[1] < 2:
        raise ValueError("%s: expected N x 2 points, got shape %s" % (name, a.shape))
    if a.shape[1] == 3:
        a = a[:, :2] / a[:, 2:]
    return a[:, :2]


def _side_by_side(img1: npt.ArrayLike, img2: npt.ArrayLike) -> tuple[npt.NDArray[np.float64], int]:
    a, b = _grey(img1), _grey(img2)
    h = max(a.shape[0], b.shape[0])
    canvas = np.ones((h, a.shape[1] + b.shape[1]))
    canvas[: a.shape[0], : a.shape[1]] = a
    canvas[: b.shape[0], a.shape[1]:] = b
    return canvas, a.shape[1]


def matches(img1: npt.ArrayLike, img2: npt.ArrayLike, x1: npt.ArrayLike, x2: npt.ArrayLike,
            inliers: npt.ArrayLike, *, title: str | None = None, max_outliers: int | None = 300,
            figsize: tuple[float, float] = (12, 5)) -> Any:
    """A figure with img1 and img2 side by side and one line per match from
    x1[i] (in img1) to x2[i] (in img2): inliers in INLIER_COLOUR, outliers
    in OUTLIER_COLOUR (at most max_outliers of them, evenly picked, so that
    they do not hide the inliers; None: all). Returns the matplotlib Figure."""
    p1, p2 = _points(x1, "x1"), _points(x2, "x2")
    mask = np.asarray(inliers, dtype=bool).reshape(-1)
    if not (len(p1) == len(p2) == len(mask)):
        raise ValueError("x1, x2 and inliers hold different numbers of points (%d, %d, %d)"
                         % (len(p1), len(p2), len(mask)))
    canvas, shift = _side_by_side(img1, img2)
    fig = matplotlib.figure.Figure(figsize=figsize)
    ax = fig.add_subplot(1, 1, 1)
    ax.imshow(canvas, cmap="gray", vmin=0, vmax=1)
    out = np.flatnonzero(~mask)
    if max_outliers is not None and len(out) > max_outliers:
        out = out[np.linspace(0, len(out) - 1, max_outliers).astype(int)]
    for idx, colour, width in ((out, OUTLIER_COLOUR, 0.6), (np.flatnonzero(mask), INLIER_COLOUR, 0.8)):
        if len(idx):
            xs = np.vstack([p1[idx, 0], p2[idx, 0] + shift])
            ys = np.vstack([p1[idx, 1], p2[idx, 1]])
            ax.plot(xs, ys, color=colour, linewidth=width, alpha=0.8)
            ax.plot(p1[idx, 0], p1[idx, 1], ".", color=colour, markersize=3)
            ax.plot(p2[idx, 0] + shift, p2[idx, 1], ".", color=colour, markersize=3)
    ax.set_xlim(0, canvas.shape[1])
    ax.set_ylim(canvas.shape[0], 0)
    ax.set_axis_off()
    ax.set_title(title or "%d inliers (green), %d outliers (red)" % (int(mask.sum()), int((~mask).sum())))
    fig.tight_layout()
    return fig


def epipolar_lines(img1: npt.ArrayLike, img2: npt.ArrayLike, x1: npt.ArrayLike, x2: npt.ArrayLike,
                   F: npt.ArrayLike, inliers: npt.ArrayLike, *, count: int = 8, title: str | None = None,
                   figsize: tuple[float, float] = (12, 5)) -> Any:
    """A figure with `count` inliers (evenly picked) and their epipolar lines
    for F with x2^T F x1 = 0 (kestrel.fundamental's model): in img2 the line
    F x1 of each point x1, in img1 the line F^T x2. Each match has a colour
    of its own; the point lies on its line when F fits it."""
    p1, p2 = _points(x1, "x1"), _points(x2, "x2")
    Fm = np.asarray(F, dtype=np.float64)
    mask = np.asarray(inliers, dtype=bool).reshape(-1)
    idx = np.flatnonzero(mask)
    if len(idx) > count:
        idx = idx[np.linspace(0, len(idx) - 1, count).astype(int)]
    a, b = _grey(img1), _grey(img2)
    fig = matplotlib.figure.Figure(figsize=figsize)
    colours = matplotlib.colormaps["tab10"]
    for k, (img, pts, lines) in enumerate(((a, p1, np.c_[p2, np.ones(len(p2))] @ Fm),
                                           (b, p2, np.c_[p1, np.ones(len(p1))] @ Fm.T))):
        ax = fig.add_subplot(1, 2, k + 1)
        ax.imshow(img, cmap="gray", vmin=0, vmax=1)
        w = img.shape[1]
        for j, i in enumerate(idx):
            l0, l1, l2 = lines[i]
            colour = colours(j % 10)
            if abs(l1) > 1e-12 * max(abs(l0), 1e-300):
                xs = np.array([0.0, w - 1.0])
                ax.plot(xs, -(l0 * xs + l2) / l1, color=colour, linewidth=1)
            elif l0 != 0:
                ax.axvline(-l2 / l0, color=colour, linewidth=1)
            ax.plot(pts[i, 0], pts[i, 1], "o", color=colour, markersize=5)
        ax.set_xlim(0, w)
        ax.set_ylim(img.shape[0], 0)
        ax.set_axis_off()
        ax.set_title(("first image: lines F^T x2" if k == 0 else "second image: lines F x1"))
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    return fig
