"""Every function of kestrel as a typed program uses it; `mypy --strict`
accepts this file (the test python.mypy)."""
from typing import List

import numpy as np
import numpy.typing as npt

import kestrel

x1: npt.NDArray[np.float64] = np.random.default_rng(1).uniform(0, 500, size=(50, 2))
x2: npt.NDArray[np.float64] = x1 + 3.0

h: kestrel.Estimate = kestrel.homography(x1, x2, threshold=4.0, seed=1)
H: npt.NDArray[np.float64] = h.model
mask: npt.NDArray[np.bool_] = h.inliers
samples: int = h.stats["samples"]
f = kestrel.fundamental(x1.tolist(), x2, max_distance=1.5, lo=False, conf=0.99, inl_limit=None, max_samples=1000)
g = kestrel.fundamental_iter(x1, x2, threshold=2.25, lo=1, seed=None, threads=4)
many: List[kestrel.Estimate] = kestrel.batch("F", [(x1, x2), (x2, x1)], max_distance=2.0, seeds=[1, None], workers=2,
                                              threads=None)
shown: List[kestrel.Estimate] = kestrel.batch("H", [(x1, x2)], max_distance=2.0, progress=lambda done, total: None)
quiet = kestrel.batch("H", [(x1, x2)], max_distance=2.0, progress=False)
M, INL, STATS = kestrel.mex_call("kestrelH", np.zeros((6, 10)), 4.0, np.int32(1), nlhs=3)
version: str = kestrel.__version__
status: int = h.status
rows: npt.NDArray[np.intp] = h.inlier_indices
fast = kestrel.homography(x1, x2, max_distance=1.5, mode="fast", refine=None)
found: bool = fast.found
model, inliers, stats = kestrel.fundamental(x1, x2, threshold=4.0, mode="exact", refine=True)
Hcv, cvmask = kestrel.cv.findHomography(x1, x2, kestrel.cv.RANSAC, 3.0)
Fcv, _ = kestrel.cv.findFundamentalMat(x1, x2, kestrel.cv.FM_8POINT)
Kc: npt.NDArray[np.float64] = np.array([[800.0, 0, 250], [0, 800, 250], [0, 0, 1]])
e: kestrel.Estimate = kestrel.essential(x1, x2, Kc, None, max_distance=1.5, conf=0.99, seed=1, threads=1, refine=True)
Rot: npt.NDArray[np.float64] = e.R
trans: npt.NDArray[np.float64] = e.t
Ecv, ecvmask = kestrel.cv.findEssentialMat(x1, x2, Kc, kestrel.cv.RANSAC, 0.999, 1.0)
front_count, Rcv, tcv, front = kestrel.cv.recoverPose(np.eye(3), x1, x2, Kc)
print(e.model, Rot, trans, Ecv, ecvmask, front_count + 1, Rcv, tcv, front)
print(H.shape, int(mask.sum()), samples, f.model[2, 2], g.stats, len(many), M, INL, STATS, version, status, rows,
      found, model, inliers, stats, Hcv, cvmask, Fcv, shown, quiet)
