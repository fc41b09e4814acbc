#!/usr/bin/env bash
# The package as a user installs it: from a copy of the sources (so that the
# source tree stays untouched), `python3 -m build --no-isolation --wheel`,
# the wheel installed into a fresh virtual environment that sees the
# system's packages, and the Python tests run against that installed copy;
# then `pip install --no-build-isolation .` into a second one.
# Arguments: SOURCE_DIR WORK_DIR PYTHON
set -euo pipefail
src=$1 work=$2 python=$3
unset PYTHONPATH  # nothing of the build tree either

rm -rf "$work"
mkdir -p "$work"
"$python" - "$src" "$work/src" <<'PY'
import shutil, sys
shutil.copytree(sys.argv[1], sys.argv[2],
                ignore=shutil.ignore_patterns("build*", ".git", "*.egg-info", "dist", "__pycache__"))
PY
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
(cd "$work/src" && "$python" -m build --no-isolation --wheel --outdir "$work/dist" . >"$work/build.log" 2>&1) ||
  { tail -40 "$work/build.log"; exit 1; }
wheel=$(ls "$work"/dist/kestrel-*.whl)
# the build says what it does, a line per step
for step in "checking the build requirements" "configuring the CMake build" "compiling the core" "staging the package"; do
  grep -q "kestrel: $step" "$work/build.log" || { echo "no line 'kestrel: $step' in the build's output"; exit 1; }
done
echo "built $(basename "$wheel")"

"$python" -m venv --system-site-packages "$work/env"
"$work/env/bin/pip" install --no-index --no-build-isolation -q "$wheel"
cd "$work"  # nothing of the source tree on sys.path
"$work/env/bin/python" - "$work/env" <<'PY'
import os, sys
import kestrel
where = os.path.realpath(kestrel.__file__)
assert where.startswith(os.path.realpath(sys.argv[1])), where
folder = os.path.dirname(where)
for f in ("py.typed", "_kestrel.pyi"):
    assert os.path.isfile(os.path.join(folder, f)), f
print("kestrel", kestrel.__version__, "from", folder)
PY
"$work/env/bin/python" -m pytest "$src/python/tests" -q -p no:cacheprovider

"$python" -m venv --system-site-packages "$work/env-pip"
"$work/env-pip/bin/pip" install --no-index --no-build-isolation -q "$work/src" >"$work/pip.log" 2>&1 ||
  { tail -40 "$work/pip.log"; exit 1; }
"$work/env-pip/bin/python" -c "import kestrel, numpy as np; e = kestrel.homography(np.zeros((0, 2)), np.zeros((0, 2)), threshold=1.0); assert not e.model.any() and e.status == 1; import kestrel.cv; print('pip install . gives kestrel', kestrel.__version__)"
