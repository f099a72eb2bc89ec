#!/usr/bin/env bash
# Builds the Debian package from a release build: packaging/build-deb.sh [BUILD_DIR]
# (default build/deb). Prints the path of the .deb on the last line. Only the program is
# built: a release tree for /usr that also has the tests (test.sh's) is packaged as it is,
# its tests left as they are.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/deb}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKUV_SANITIZE= >&2
cmake --build "$build" -j2 --target kuv-miner >&2
(cd "$build" && cpack -G DEB >&2)
deb="$(cd "$build" && ls -1 kuv-miner_*.deb)"
echo "$build/$deb"
