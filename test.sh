#!/usr/bin/env bash
# Installs what is missing, builds with tests and runs the whole suite: once optimised, once
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests that run threads once
# more under ThreadSanitizer. `./test.sh --quick` runs the optimised pass only; any other
# arguments go to ctest.
#
# Tests run side by side (ctest -j); a test that hashes claims a core for each hashing
# thread from a resource file with one slot per core (see tests/CMakeLists.txt), so waiting
# tests overlap and hashing ones never crowd each other.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/scripts/deps.sh"
kuv_ensure_deps tests

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi

cores="$(nproc)"
jobs=$((cores * 4))
mkdir -p "$here/build"
resources="$here/build/ctest-resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}]}]}\n' \
  "$cores" >"$resources"

# The unit tests that start threads: workers, engine key changes, the pool submit queue,
# solo submission from workers, the end-to-end runs that mine for real (solo ones with
# the long-poll and notification threads, and under a flooding node), and mining over TLS.
thread_tests='^(Worker\.|RandomXEngineTest|PrepareJobTest|StratumConnectionTest|StratumProtocolTest|SoloContextTest|NodeRpcCall|LongPoll\.|Log\.|e2e_test_pool_mining|e2e_test_pool_failover|e2e_test_pool_session|e2e_test_pool_tls|e2e_test_share_latency|e2e_test_solo_mining|e2e_test_solo_new_blocks|e2e_test_solo_block_validity|e2e_test_solo_node_faults|e2e_test_solo_flood|e2e_test_huge_pages)'

pass() {  # name, ctest filter arguments, cmake arguments...
  local name="$1" filter="$2"
  shift 2
  local build="$here/build/$name"
  echo "== $name =="
  kuv_quietly "configuring the $name build" \
    cmake -S "$here" -B "$build" -G Ninja -DKUV_BUILD_TESTS=ON "$@"
  kuv_quietly "building the $name build" cmake --build "$build" -j2
  # shellcheck disable=SC2086
  ctest --test-dir "$build" --output-on-failure -j"$jobs" --resource-spec-file "$resources" \
    $filter "${ctest_args[@]}"
}

ctest_args=("$@")
pass test "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
[ $quick -eq 1 ] && exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
pass asan "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUV_SANITIZE=address,undefined
pass tsan "-R $thread_tests" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUV_SANITIZE=thread
