#!/usr/bin/env bash
# Installs what is missing, builds with tests and runs the whole suite.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/scripts/deps.sh"
kuv_ensure_deps tests
build="$here/build/test"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUV_BUILD_TESTS=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j2 "$@"
