"""The build step of pyproject.toml: configures the project's CMake build in
setuptools' temporary folder, builds the target kestrel_python, installs the
component python into a staging folder and hands that package folder
kestrel/ to the wheel. The version is the project's, from CMakeLists.txt."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        found = re.search(r"project\(\s*kestrel\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not found:
        raise RuntimeError("CMakeLists.txt: no project(kestrel VERSION ...)")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        stage = os.path.abspath(os.path.join(self.build_temp, "stage"))
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DKESTREL_PYTHON=" + sys.executable, "-DKESTREL_PYTHON_INSTALL_DIR=.",
                     "-DKESTREL_TESTS=OFF", "-DKESTREL_BENCH=OFF", "-DKESTREL_OCTAVE=OFF", "-DKESTREL_MATLAB=OFF"]
        parallel = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["--parallel", str(os.cpu_count() or 1)]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build, "--target", "kestrel_python"] + parallel)
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.check_call(["cmake", "--install", build, "--component", "python", "--prefix", stage])
        package = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))  # <build_lib>/kestrel
        shutil.copytree(os.path.join(stage, "kestrel"), package, dirs_exist_ok=True)


setup(version=project_version(),
      ext_modules=[Extension("kestrel._kestrel", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
