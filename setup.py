"""The build step of pyproject.toml: checks the build requirements, then
configures the project's CMake build in setuptools' temporary folder, builds
the target kestrel_python, installs the component python into a staging
folder and hands that package folder kestrel/ to the wheel. The version is
the project's, from CMakeLists.txt. Each step prints one line.

The Python packages the build needs are checked as soon as this file runs,
before setuptools does anything: pip's first step (the wheel's metadata)
already needs wheel, and without it setuptools fails with "invalid command
'bdist_wheel'", which names neither the package nor the interpreter."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))

# (what, Debian package): the Python modules the build needs in the running interpreter.
PYTHON_MODULES = [("numpy", "NumPy", "python3-numpy"), ("pybind11", "pybind11", "python3-pybind11"),
                  ("wheel", "wheel", "python3-wheel")]


def say(text):
    print("kestrel: " + text, flush=True)


def _compiles(compiler, source, flags=()):
    """Whether `compiler` builds `source` (C++17) into an object file."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "probe.cpp")
        with open(src, "w") as f:
            f.write(source)
        r = subprocess.run([compiler, "-std=c++17", "-c", src, "-o", os.path.join(tmp, "probe.o"), *flags],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return r.returncode == 0


def _links(compiler, libs):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "probe.cpp")
        with open(src, "w") as f:
            f.write('extern "C" void dgesvd_(); int main() { dgesvd_(); }\n')
        r = subprocess.run([compiler, src, "-o", os.path.join(tmp, "probe"), *libs],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return r.returncode == 0


def missing_python_module(python_has=None):
    """The first Python package of PYTHON_MODULES the running interpreter
    lacks, as the line to print, or None."""
    import importlib.util
    if python_has is None:
        def python_has(name):
            return importlib.util.find_spec(name) is not None
    for module, name, debian in PYTHON_MODULES:
        if not python_has(module):
            return "the Python package '%s' is missing (Debian: %s)" % (name, debian)
    return None


def interpreter_hint():
    """Where the running interpreter comes from, when that is not Debian's
    (a virtual environment made from another Python sees none of Debian's
    packages, even with --system-site-packages)."""
    if sys.base_prefix == "/usr":
        return ""
    return ("; the build runs on %s, made from the Python in %s, which sees none of Debian's packages: make the "
            "virtual environment from Debian's, /usr/bin/python3 -m venv --system-site-packages" %
            (sys.executable, sys.base_prefix))


def missing_requirement(path=None, python_has=None):
    """The first build requirement that is missing, as the one line to
    print, or None when all are there. `path` replaces PATH for the look-up
    of programs; `python_has(name)` tells whether the running interpreter
    has a module (default: importlib finds it). Both are for the tests."""
    import importlib.util
    if python_has is None:
        def python_has(name):
            return importlib.util.find_spec(name) is not None
    if shutil.which("cmake", path=path) is None:
        return "CMake is missing (Debian: cmake)"
    compiler = os.environ.get("CXX") or shutil.which("c++", path=path) or shutil.which("g++", path=path)
    if not compiler or shutil.which(compiler, path=path) is None:
        return "a C++ compiler is missing (Debian: g++ or build-essential)"
    if not _compiles(compiler, "#include <optional>\nint main() { std::optional<int> x = 1; return *x - 1; }\n"):
        return "the C++ compiler %s does not build C++17 (Debian: g++)" % compiler
    if not _links(compiler, ["-llapack", "-lblas"]):
        return "LAPACK/BLAS are missing (Debian: liblapack-dev libblas-dev)"
    problem = missing_python_module(python_has)
    if problem:
        return problem
    include = os.path.join(sys.base_prefix, "include", "python%d.%d" % sys.version_info[:2])
    import sysconfig
    include = sysconfig.get_paths().get("include") or include
    if not os.path.isfile(os.path.join(include, "Python.h")):
        return "the Python headers (Python.h) are missing (Debian: python3-dev)"
    return None


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        found = re.search(r"project\(\s*kestrel\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not found:
        raise RuntimeError("CMakeLists.txt: no project(kestrel VERSION ...)")
    return found.group(1)


def _run(what, cmd, log):
    say(what)
    with open(log, "a") as f:
        f.write("== %s\n" % " ".join(cmd))
        f.flush()
        r = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        with open(log) as f:
            tail = f.read().splitlines()[-30:]
        sys.exit("kestrel: FAILED: %s (exit %d); the last lines of %s:\n%s" % (what, r.returncode, log,
                                                                          "\n".join(tail)))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        say("checking the build requirements")
        problem = missing_requirement()
        if problem:
            sys.exit("kestrel: cannot build: " + problem)
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        stage = os.path.abspath(os.path.join(self.build_temp, "stage"))
        os.makedirs(build, exist_ok=True)
        log = os.path.join(build, "kestrel-build.log")
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DKESTREL_PYTHON=" + sys.executable, "-DKESTREL_PYTHON_INSTALL_DIR=.",
                     "-DKESTREL_TESTS=OFF", "-DKESTREL_BENCH=OFF", "-DKESTREL_OCTAVE=OFF", "-DKESTREL_MATLAB=OFF"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        parallel = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["--parallel", jobs]
        _run("configuring the CMake build (log: %s)" % log, configure, log)
        _run("compiling the core and the module with %s jobs (about a minute)" % jobs,
             ["cmake", "--build", build, "--target", "kestrel_python"] + parallel, log)
        shutil.rmtree(stage, ignore_errors=True)
        _run("staging the package folder kestrel/",
             ["cmake", "--install", build, "--component", "python", "--prefix", stage], log)
        package = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))  # <build_lib>/kestrel
        shutil.copytree(os.path.join(stage, "kestrel"), package, dirs_exist_ok=True)
        say("built the package kestrel into " + package)


# setuptools runs this file under several names; the tests import it as
# kestrel_setup to call missing_requirement() without a build.
if __name__ != "kestrel_setup":
    _missing = missing_python_module()
    if _missing:
        sys.exit("kestrel: cannot build: " + _missing + interpreter_hint())
    setup(version=project_version(),
          ext_modules=[Extension("kestrel._kestrel", sources=[])],
          cmdclass={"build_ext": CMakeBuild})
