"""Pictures of kestrel's estimations on the bundled pairs.

    MPLBACKEND=Agg python3 examples/pictures.py --out pictures/

writes
  graf_matches.png      graf1 -> graf3 (a plane): the matches of the
                        homography, inliers green, outliers red
  stereo_matches.png    left01 -> right01 (a stereo rig): the matches of
                        the fundamental matrix
  stereo_epipolar.png   a few inliers of F with their epipolar lines

The images are OpenCV's samples, looked up by kestrel.plot.find_image: the
folders in KESTREL_IMAGE_DIR first, then Debian's opencv-doc folder. A pair
whose images are not found is skipped with a message. The point pairs are
data/*.pairs.txt beside this folder (or --data DIR). The stereo pairs are
undistorted coordinates drawn on the raw images, so near the borders a
point can sit a pixel or two away from where the image shows it.
"""
import argparse
import os
import sys

import numpy as np

import kestrel

try:
    import kestrel.plot as kplot
except ImportError as e:
    print("pictures: %s" % e, file=sys.stderr)
    sys.exit(1)

import matplotlib.image  # noqa: E402  (after kestrel.plot, which says what is missing)

HERE = os.path.dirname(os.path.abspath(__file__))


def load(data, name):
    u = np.loadtxt(os.path.join(data, name + ".pairs.txt"))
    return u[0:2].T, u[3:5].T


def image(name):
    path = kplot.find_image(name)
    return None if path is None else matplotlib.image.imread(path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=".", help="folder for the PNG files (default: .)")
    ap.add_argument("--data", default=os.path.join(HERE, "..", "data"), help="folder of the *.pairs.txt files")
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    written = []

    g1, g3 = image("graf1.png"), image("graf3.png")
    if g1 is None or g3 is None:
        print("pictures: skipping graf: graf1.png / graf3.png not found (KESTREL_IMAGE_DIR or opencv-doc)")
    else:
        x1, x2 = load(args.data, "graf1_3")
        est = kestrel.homography(x1, x2, max_distance=2.0, conf=0.99, seed=1)
        fig = kplot.matches(g1, g3, x1, x2, est.inliers,
                            title="graf1 -> graf3, homography: %d inliers (green) of %d matches, outliers red"
                            % (len(est.inlier_indices), len(x1)))
        written.append(os.path.join(args.out, "graf_matches.png"))
        fig.savefig(written[-1], dpi=100)

    l1, r1 = image("left01.jpg"), image("right01.jpg")
    if l1 is None or r1 is None:
        print("pictures: skipping stereo: left01.jpg / right01.jpg not found (KESTREL_IMAGE_DIR or opencv-doc)")
    else:
        x1, x2 = load(args.data, "stereo01")
        est = kestrel.fundamental(x1, x2, max_distance=1.5, conf=0.99, seed=1)
        fig = kplot.matches(l1, r1, x1, x2, est.inliers,
                            title="left01 -> right01, fundamental matrix: %d inliers (green) of %d matches"
                            % (len(est.inlier_indices), len(x1)))
        written.append(os.path.join(args.out, "stereo_matches.png"))
        fig.savefig(written[-1], dpi=100)
        fig = kplot.epipolar_lines(l1, r1, x1, x2, est.model, est.inliers, count=8,
                                   title="8 inliers of F and their epipolar lines")
        written.append(os.path.join(args.out, "stereo_epipolar.png"))
        fig.savefig(written[-1], dpi=100)

    for w in written:
        print("pictures: wrote " + w)
    return 0


if __name__ == "__main__":
    sys.exit(main())
