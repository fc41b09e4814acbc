#!/usr/bin/env bash
# Sets up and builds kestrel, then estimates the homography of the bundled
# graffiti pair from Octave with kestrelH and the fundamental matrix of the
# bundled stereo pair with kestrelF.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
octave-cli --no-gui --norc --quiet --no-history --eval \
  "addpath('build/mex'); addpath('examples'); kestrel_demo('data')"
