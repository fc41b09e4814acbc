"""The pip build's first step: with a build requirement missing, setup.py
stops with one line that names it and its Debian package."""
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

from conftest import source_dir


@pytest.fixture(scope="module")
def setup_py():
    path = os.path.join(source_dir(), "setup.py")
    found = importlib.util.spec_from_file_location("kestrel_setup", path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)  # not __main__: defines the functions, runs no build
    return mod


def _bin_with(tmp_path, programs):
    """A folder for PATH holding links to just these programs."""
    d = tmp_path / "bin"
    d.mkdir()
    for p in programs:
        real = shutil.which(p)
        if real is None:
            pytest.skip("%s not installed here" % p)
        os.symlink(real, d / p)
    return str(d)


@pytest.mark.parametrize("programs,missing_module,line", [
    (["cmake", "c++"], None, None),
    (["c++"], None, "CMake is missing (Debian: cmake)"),
    (["cmake"], None, "a C++ compiler is missing (Debian: g++ or build-essential)"),
    (["cmake", "c++"], "wheel", "the Python package 'wheel' is missing (Debian: python3-wheel)"),
    (["cmake", "c++"], "pybind11", "the Python package 'pybind11' is missing (Debian: python3-pybind11)"),
    (["cmake", "c++"], "numpy", "the Python package 'NumPy' is missing (Debian: python3-numpy)"),
])
def test_missing_requirement_names_it_and_its_package(setup_py, tmp_path, monkeypatch, programs, missing_module,
                                                      line):
    monkeypatch.delenv("CXX", raising=False)
    path = _bin_with(tmp_path, programs)
    got = setup_py.missing_requirement(path=path, python_has=lambda name: name != missing_module)
    assert got == line


def test_lapack_is_found_by_linking(setup_py, tmp_path, monkeypatch):
    # A compiler that cannot find LAPACK: a wrapper that fails every call
    # with -llapack.
    wrapper = tmp_path / "fake-c++"
    real = shutil.which("c++")
    wrapper.write_text('#!/bin/sh\nfor a in "$@"; do case $a in -llapack) exit 1;; esac; done\nexec %s "$@"\n' % real)
    wrapper.chmod(0o755)
    monkeypatch.setenv("CXX", str(wrapper))
    assert setup_py.missing_requirement() == "LAPACK/BLAS are missing (Debian: liblapack-dev libblas-dev)"


def test_build_stops_with_one_line(tmp_path):
    path = _bin_with(tmp_path, ["c++"])
    env = {**os.environ, "PATH": path}
    env.pop("CXX", None)
    r = subprocess.run([sys.executable, os.path.join(source_dir(), "setup.py"), "build_ext",
                        "--build-temp", str(tmp_path / "temp"), "--build-lib", str(tmp_path / "lib")],
                       cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode != 0
    assert r.stderr.strip().splitlines()[-1] == "kestrel: cannot build: CMake is missing (Debian: cmake)"
    assert "kestrel: checking the build requirements" in r.stdout


@pytest.mark.parametrize("module,line", [
    ("wheel", "kestrel: cannot build: the Python package 'wheel' is missing (Debian: python3-wheel)"),
    ("numpy", "kestrel: cannot build: the Python package 'NumPy' is missing (Debian: python3-numpy)"),
])
def test_pips_metadata_step_names_a_missing_package(tmp_path, module, line):
    """pip's first call into the build (prepare_metadata_for_build_wheel)
    already stops with the line, where setuptools without wheel would fail
    with "invalid command 'bdist_wheel'"; the interpreter here lacks the
    package as far as imports can tell."""
    driver = ("import sys; sys.modules[%r] = None\n"
              "from setuptools import build_meta\n"
              "build_meta.prepare_metadata_for_build_wheel(%r)\n" % (module, str(tmp_path)))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = subprocess.run([sys.executable, "-c", driver], cwd=source_dir(), env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stderr.startswith(line), r.stderr
    assert "bdist_wheel" not in r.stderr + r.stdout and os.listdir(tmp_path) == []
