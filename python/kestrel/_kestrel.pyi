# The compiled part of the package (python/kestrel_module.cpp); the typed
# public functions are those of kestrel/__init__.py and kestrel/cv.py.
from typing import Any, Dict, Iterable, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

__version__: str

# (model, inliers, stats). stats: samples, local_optimisations, then in the
# exact mode orientation_rejections (H) or histogram (F), in the fast mode
# samples_without_model, test_rejections, tests_designed (H and F alike);
# then status, refined, mode.
_Raw = Tuple[npt.NDArray[np.float64], npt.NDArray[np.bool_], Dict[str, Any]]

def homography(x1: Any, x2: Any, threshold: Any = ..., lo: Any = ..., conf: Any = ..., inl_limit: Any = ...,
               max_samples: Any = ..., seed: Any = ..., max_distance: Any = ..., mode: Any = ...,
               refine: Any = ..., threads: Any = ...) -> _Raw: ...
def fundamental(x1: Any, x2: Any, threshold: Any = ..., lo: Any = ..., conf: Any = ..., inl_limit: Any = ...,
                max_samples: Any = ..., seed: Any = ..., max_distance: Any = ..., mode: Any = ...,
                refine: Any = ..., threads: Any = ...) -> _Raw: ...
def fundamental_iter(x1: Any, x2: Any, threshold: Any = ..., lo: Any = ..., conf: Any = ..., inl_limit: Any = ...,
                     max_samples: Any = ..., seed: Any = ..., max_distance: Any = ..., mode: Any = ...,
                     refine: Any = ..., threads: Any = ...) -> _Raw: ...
def batch(kind: str, sets: Iterable[Any], threshold: Any = ..., lo: Any = ..., conf: Any = ..., inl_limit: Any = ...,
          max_samples: Any = ..., seeds: Any = ..., workers: Any = ..., max_distance: Any = ..., mode: Any = ...,
          refine: Any = ..., threads: Any = ..., progress: Any = ...) -> List[_Raw]: ...
def fit_all(kind: str, x1: Any, x2: Any) -> Optional[npt.NDArray[np.float64]]: ...
def mex_call(plugin: Any, *args: Any, nlhs: int = ...) -> Tuple[Optional[npt.NDArray[Any]], ...]: ...
def _last_run_threads() -> List[int]: ...
def seven_point(x1: Any, x2: Any) -> List[npt.NDArray[np.float64]]: ...
# essential: (E, inliers, stats) with stats as the fast mode's plus R, t,
# in_front and in_front_count (the pose).
def essential(x1: Any, x2: Any, K1: Any, K2: Any = ..., threshold: Any = ..., conf: Any = ...,
              max_samples: Any = ..., seed: Any = ..., max_distance: Any = ..., refine: Any = ...,
              threads: Any = ...) -> _Raw: ...
# (count in front, R, t, in-front mask) of a given E.
def recover_pose(E: Any, x1: Any, x2: Any, K1: Any, K2: Any = ...,
                 mask: Any = ...) -> Tuple[int, npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.bool_]]: ...
def five_point(x1: Any, x2: Any) -> List[npt.NDArray[np.float64]]: ...
