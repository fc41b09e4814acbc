# The 32-bit x86 build on an x86-64 Debian host with the i386 multiarch
# packages (g++-multilib, liblapack-dev:i386, libgtest-dev:i386):
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DKESTREL_OCTAVE=OFF
#
# The binaries run on the host itself, so this is not a cross build in CMake's
# sense (tests are discovered and run as usual). The top-level build adds
# -msse2 -mfpmath=sse for a 4-byte pointer, so doubles round as on x86-64.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Find the i386 libraries and package files (lib/i386-linux-gnu), not the
# host's.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/cmake/GTest)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)

# No i386 Python is installed beside the host's: the Python module is not
# built here (its headers would be the x86-64 interpreter's).
set(CMAKE_DISABLE_FIND_PACKAGE_pybind11 ON)
