#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs it with the given options.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/scripts/deps.sh"
kuv_ensure_deps
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build/release" --target kuv-miner >&2
exec "$here/build/release/kuv-miner" "$@"
