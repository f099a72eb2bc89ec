#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs it with the given options.
# Set-up is quiet: a line a stage, the tools' own output only when a stage fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/scripts/deps.sh"
kuv_ensure_deps
kuv_build_release "$here"
exec "$here/build/release/kuv-miner" "$@"
