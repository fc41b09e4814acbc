#!/usr/bin/env bash
# Sets up and builds kestrel, then runs every test: the core and entry-point
# tests (GoogleTest) and the host-level tests that call the MEX files from Octave.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
bash scripts/test_hardening.sh
