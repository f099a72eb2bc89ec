#!/usr/bin/env bash
# Installs what is missing, builds with tests and runs the suite: under AddressSanitizer and
# UndefinedBehaviorSanitizer every unit test and the end-to-end runs that feed the miner what
# users and peers send, under ThreadSanitizer the unit tests and end-to-end runs whose point
# is threads, and optimised the other end-to-end runs, of the very binary the package ships:
# the package and its service, failover waits, datasets, benchmarks and the self-test of its
# own arithmetic, Prometheus and the dashboard. Each end-to-end test runs in one pass.
# `./test.sh --quick` runs every test optimised and nothing else; any other arguments go to
# ctest.
#
# Tests run side by side (ctest -j); a test claims slots for its hashing threads from a
# resource file of two per core (see tests/CMakeLists.txt), so tests that wait on timers
# overlap and hashing never crowds the machine. The two sanitizer trees are built in the
# background while the optimised tests run, niced below them; where the kernel shares the
# CPU between sessions first (autogroup), each build's session gets its share, which keeps
# the builds, the longest thing in a run, going at a good pace.
#
# Every pass runs, whatever became of the ones before it. The end lists every test that
# failed in any pass, and every tree that did not build, and the last line adds them up:
# "N passed, M failed" (a tree that did not build counts as one failure). The exit status is
# 1 when anything failed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/scripts/deps.sh"
kuv_ensure_deps tests || exit 1

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
ctest_args=("$@")

cores="$(nproc)"
jobs=$((cores * 4))
slots=$((cores * 2))
mkdir -p "$here/build"
resources="$here/build/ctest-resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"threads": [{"id": "0", "slots": %d}]}]}\n' \
  "$slots" >"$resources"

# Each end-to-end test runs under the one sanitizer that fits what it exercises; the same
# run under both would spend minutes of hashing for a second look at the same code paths.
#
# Runs under ASan+UBSan: every unit test (the parsers of Stratum lines, JSON, HTTP replies,
# templates and addresses, with canned hostile bytes) and the end-to-end tests that drive
# the miner with what peers and users send: the command line and the configuration file,
# hostile pool lines, TLS, hostile and flooding nodes, the status server's clients. Left
# out: the package (made from a release build of its own), the manual page and the set-up
# script (text and shell), the Prometheus rules, scrapes and dashboard (rules and rendering
# over the status server's paths that e2e_test_status_api covers), the full dataset and
# huge-page reports (memory the sanitizer itself reshapes), the benchmark, self-test, share
# latency and README runs (no peer input beyond the pool mining tests'), the chaos soak's
# short form (a bench tool, run against the release binary it measures), and the runs whose
# point is threads (thread_e2e), which run under TSan below: mining and sessions ending
# under the pool, failover, solo mining and new blocks, and reloading the configuration
# while mining.
thread_e2e='e2e_test_pool_mining|e2e_test_pool_failover|e2e_test_pool_session|e2e_test_solo_mining|e2e_test_solo_new_blocks|e2e_test_config_file\.(test_sighup_takes_a_new_pool_list_while_mining|test_a_reload_that_a_start_would_refuse_changes_nothing)'
asan_excluded="^(soak_chaos_|e2e_test_package|e2e_test_manual_page|e2e_test_setup_script|prometheus_rules_|e2e_test_prometheus_alerts|e2e_test_status_prometheus|e2e_test_status_dashboard|e2e_test_dataset_progress|e2e_test_huge_pages|e2e_test_benchmark|e2e_test_self_test|e2e_test_share_latency|e2e_test_try_without_pool|$thread_e2e)"

# Runs under TSan: the unit tests that start threads: workers, engine key changes, the
# dataset built in shares with its progress reports, the pool submit queue and the wake-up
# of a waiting receive by a share, solo submission from workers; and the end-to-end runs
# whose point is threads: mining to a pool with two workers, sessions ending under shares in
# flight, failover between pools, solo mining with its submissions, new blocks by long poll
# and notification, and reloading the configuration while mining (pools switched, the
# status server restarted). The hostile-node, flood and TLS runs drive those same threads
# with hostile input, under ASan above.
# tsan_targets are the binaries that hold them.
thread_tests="^(Worker\\.|RandomXEngineTest|BuildInSharesTest|PrepareJobTest|StratumConnectionTest|StratumProtocolTest|SoloContextTest|NodeRpcCall|LongPoll\\.|Log\\.|InTempDirectory\\.|$thread_e2e)"
tsan_targets=(kuv-miner base_tests engine_tests mining_tests pool_tests solo_tests)
# Of the failover runs, the two that wait out the default timers (the 60-second probe, the
# back-off up to 60 s) while hashing run optimised only: their threads are the ones the
# other failover runs drive here with a probe every one or two seconds.
tsan_excluded='e2e_test_pool_failover\.(test_primary_down_at_start_then_back|test_every_pool_down_cycles)'

# The end-to-end tests that a sanitizer pass runs, as one regular expression of their exact
# names (listed from the optimised tree: every tree registers the same tests), which the
# optimised pass of a full run leaves to that pass.
sanitized_e2e_tests() {
  local names
  names="$({ ctest --test-dir "$here/build/test" -N -E "$asan_excluded"
    ctest --test-dir "$here/build/test" -N -R "$thread_tests" -E "$tsan_excluded"
  } | sed -n 's/^ *Test *#[0-9]*: \(e2e_[^ ]*\)$/\1/p' | sort -u | sed 's/\./\\./g')"
  echo "^($(paste -sd'|' <<<"$names"))\$"
}

build() {  # name, targets (empty: all), cmake arguments...
  local name="$1" targets="$2"
  shift 2
  local dir="$here/build/$name"
  kuv_quietly "configuring the $name build" \
    cmake -S "$here" -B "$dir" -G Ninja -DKUV_BUILD_TESTS=ON "$@" || return
  # shellcheck disable=SC2086
  kuv_quietly "building the $name build" cmake --build "$dir" -j2 ${targets:+--target $targets}
}

# A sanitizer tree: -O1 with line tables only (-g1) is what the sanitizers are meant to run
# at, still gives file:line in every report, and compiles in a third of the time of -O2 -g.
build_sanitized() {  # name, targets, sanitizers
  build "$1" "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DKUV_SANITIZE="$3"
}

# What every pass came to, for the end.
passes=()  # "name: N passed, M failed", or why the pass did not run
failures=()  # "name: test" for every failed test, "name: the build" for a tree that did not build
passed_total=0
failed_total=0

fail_pass() {  # name, why
  passes+=("$1: $2")
  failures+=("$1: the build")
  failed_total=$((failed_total + 1))
}

# One pass's ctest; what it printed is also kept in the tree (ctest-output.log).
pass_ctest() {  # name, ctest filter arguments...
  local dir="$here/build/$1"
  shift
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" \
    --resource-spec-file "$resources" "$@" "${ctest_args[@]}" 2>&1 | tee "$dir/ctest-output.log"
  return "${PIPESTATUS[0]}"
}

run() {  # name, ctest filter arguments...
  local status=0
  pass_ctest "$@" || status=$?
  tally "$1" "$status"
}

# What a pass came to, from ctest's output and failed list in its tree.
tally() {  # name, ctest exit status
  local name="$1" status="$2"
  local dir="$here/build/$name"
  local failed_log="$dir/Testing/Temporary/LastTestsFailed.log" output="$dir/ctest-output.log"
  # ctest's own closing count, e.g. "98% tests passed, 2 tests failed out of 95".
  local count
  count="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$output" |
    tail -n 1)"
  if [ -z "$count" ]; then
    # Arguments that select tests may well select none of a pass's; its own lists may not.
    if [ ${#ctest_args[@]} -gt 0 ] && grep -q '^No tests were found' "$output"; then
      passes+=("$name: none of its tests was selected")
      return
    fi
    passes+=("$name: no tests ran (ctest exit status $status)")
    failures+=("$name: no tests ran")
    failed_total=$((failed_total + 1))
    return
  fi
  local total="${count##* out of }" failed
  failed="$(sed -E 's/^.*, ([0-9]+) tests? failed.*$/\1/' <<<"$count")"
  passes+=("$name: $((total - failed)) passed, $failed failed")
  passed_total=$((passed_total + total - failed))
  failed_total=$((failed_total + failed))
  local test
  if [ -f "$failed_log" ]; then
    while IFS=: read -r _ test; do
      failures+=("$name: $test")
    done <"$failed_log"
  fi
}

# A sanitizer tree built in the background: its output was kept aside, and is shown only
# when the build failed.
await_build() {  # name, pid
  local status=0
  wait "$2" || status=$?
  [ "$status" -eq 0 ] && return 0
  cat "$here/build/$1.build.log" >&2
  fail_pass "$1" "the build failed (exit status $status); nothing ran"
  return 1
}

report() {
  echo
  echo "== summary =="
  printf '%s\n' "${passes[@]}"
  if [ ${#failures[@]} -gt 0 ]; then
    echo
    echo "== failed in any pass =="
    printf '%s\n' "${failures[@]}"
  fi
  echo
  echo "$passed_total passed, $failed_total failed"
}

# The sanitizer trees build in the background once the optimised tree is built, while its
# tests run (most of them wait on timers and sockets), each in a process group of its own
# (so that leaving early ends its compilers too), below the tests in priority: ASan's first,
# and TSan's once that is done, beside the ASan pass, so that the ASan tree, which the next
# pass waits for, does not share the CPU with the other. In a full run the optimised pass
# runs in the background as well, in a session of its own (its output kept aside and shown
# when it ends): the ASan pass starts as soon as its tree is built instead of waiting for
# the optimised pass's last, longest tests.
asan_build=""
tsan_build=""
test_pass=""
stop_background() {
  local group
  for group in $asan_build $tsan_build $test_pass; do
    kill -- "-$group" 2>/dev/null || true
  done
}
trap stop_background EXIT
trap 'exit 130' INT TERM

echo "== test =="
test_built=1
# Configured as packaging/build-deb.sh configures a tree: the tests run the very binary the
# package test packages, and the program is compiled once for both. A full run leaves the
# unit tests to the sanitizer passes, so it builds only the program here (the unit-test
# binaries' places hold ctest's "_NOT_BUILT" stand-ins, which the pass leaves out).
test_targets=""
[ $quick -eq 0 ] && test_targets=kuv-miner
build test "$test_targets" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKUV_SANITIZE= || test_built=0
if [ $quick -eq 0 ]; then
  export -f kuv_quietly build build_sanitized pass_ctest
  export here jobs resources
  setsid nice -n 10 bash -c 'build_sanitized asan "" address,undefined' \
    >"$here/build/asan.build.log" 2>&1 &
  asan_build=$!
fi
if [ $test_built -eq 0 ]; then
  fail_pass test "the build failed; nothing ran"
elif [ $quick -eq 1 ]; then
  run test
else
  echo "(the optimised pass runs beside the sanitizer passes; its output follows theirs)"
  setsid bash -c 'ctest_args=("${@:2}"); pass_ctest test -LE "^unit\$" -E "$1"' -- \
    "$(sanitized_e2e_tests)|_NOT_BUILT\$" "${ctest_args[@]}" >/dev/null 2>&1 &
  test_pass=$!
fi

if [ $quick -eq 0 ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
  echo "== asan =="
  asan_built=0
  await_build asan "$asan_build" && asan_built=1
  asan_build=""
  setsid nice -n 10 bash -c 'build_sanitized tsan "$1" thread' -- "${tsan_targets[*]}" \
    >"$here/build/tsan.build.log" 2>&1 &
  tsan_build=$!
  [ $asan_built -eq 1 ] && run asan -E "$asan_excluded"
  echo "== tsan =="
  await_build tsan "$tsan_build" && run tsan -R "$thread_tests" -E "$tsan_excluded"
  tsan_build=""
  if [ -n "$test_pass" ]; then
    test_status=0
    wait "$test_pass" || test_status=$?
    test_pass=""
    echo "== test (ran beside the sanitizer passes) =="
    cat "$here/build/test/ctest-output.log"
    tally test "$test_status"
  fi
fi

report
[ "$failed_total" -eq 0 ]
