#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp as a libFuzzer binary and runs each for a bounded time.
#
#   fuzz/run.sh SECONDS [TARGET]
#
# SECONDS is the run time per target; TARGET (e.g. "json" for fuzz/json_fuzz.cpp) runs only
# that one. A target is any file named fuzz/<name>_fuzz.cpp defining LLVMFuzzerTestOneInput;
# adding one needs no change here. The targets are built by CMake (-DKUV_BUILD_FUZZ=ON, clang)
# against the same folder libraries as the miner. Everything is written below fuzz/out/:
#   build/          the CMake build with the fuzzing flags (reused while fresh)
#   bin/<name>      the fuzzer binaries
#   corpus/<name>/  the growing corpus; fuzz/seeds/<name>/ is read as a second corpus if present
#   artifacts/<name>/  crashing, leaking or slow inputs
#   logs/<name>.log    the fuzzer's output
# Extra libFuzzer options can be passed in FUZZ_FLAGS. Exit status 0 when every target built
# and ran without a finding.
set -uo pipefail

usage() {
  echo "usage: $0 SECONDS [TARGET]" >&2
  exit 2
}
[[ $# -ge 1 && $# -le 2 && $1 =~ ^[0-9]+$ && $1 -gt 0 ]] || usage
seconds=$1
only=${2:-}
only=${only%.cpp}
only=${only%_fuzz}

fuzz_dir="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$fuzz_dir")"
out="$fuzz_dir/out"
jobs=2

# --- toolchain -------------------------------------------------------------------------------
find_clang() {
  local candidate
  for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}
if ! find_clang >/dev/null || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
  echo "fuzz: installing clang and libclang-rt-14-dev" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y clang libclang-rt-14-dev >&2 || {
    echo "fuzz: could not install clang / libclang-rt-14-dev" >&2
    exit 1
  }
fi
cxx=$(find_clang) || { echo "fuzz: clang++ not found" >&2; exit 1; }

# --- targets ---------------------------------------------------------------------------------
targets=()
for source in "$fuzz_dir"/*_fuzz.cpp; do
  [[ -e $source ]] || continue
  name=$(basename "$source" _fuzz.cpp)
  [[ -z $only || $name == "$only" ]] && targets+=("$name")
done
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no target ${only:+named '$only' }in $fuzz_dir (files must be named <name>_fuzz.cpp)" >&2
  exit 2
fi

mkdir -p "$out/bin" "$out/logs"

# --- the CMake build with the fuzzing flags ---------------------------------------------------
build="$out/build"
generator=()
command -v ninja >/dev/null 2>&1 && [[ ! -e $build/CMakeCache.txt ]] && generator=(-G Ninja)
echo "fuzz: configuring $build with $cxx" >&2
if ! cmake -S "$repo" -B "$build" "${generator[@]}" -DKUV_BUILD_FUZZ=ON \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DKUV_FUZZ_OUTPUT_DIR="$out/bin" >"$out/logs/configure.log" 2>&1; then
  echo "fuzz: CMake could not configure the fuzz build:" >&2
  tail -n 20 "$out/logs/configure.log" | sed 's/^/    /' >&2
  exit 1
fi

# --- build and run each target ---------------------------------------------------------------
status=0
summary=()
for name in "${targets[@]}"; do
  binary="$out/bin/$name"
  log="$out/logs/$name.log"
  echo "fuzz: building $name" >&2
  # One target at a time: a folder that does not compile stops only the targets that use it.
  if ! cmake --build "$build" --target "fuzz_$name" -j "$jobs" >"$log" 2>&1; then
    echo "fuzz: $name does not build:" >&2
    grep -E 'error|FAILED' "$log" | head -n 20 | sed 's/^/    /' >&2
    summary+=("$name: BUILD FAILED (see fuzz/out/logs/$name.log)")
    status=1
    continue
  fi

  corpus="$out/corpus/$name"
  artifacts="$out/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  corpora=("$corpus")
  [[ -d $fuzz_dir/seeds/$name ]] && corpora+=("$fuzz_dir/seeds/$name")

  echo "fuzz: running $name for $seconds s (log: fuzz/out/logs/$name.log)" >&2
  # shellcheck disable=SC2086  # FUZZ_FLAGS is a list of options
  "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" ${FUZZ_FLAGS:-} "${corpora[@]}" >"$log" 2>&1
  rc=$?

  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*')
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*')
  units=$(find "$corpus" -type f | wc -l)
  line="$name: ${execs:-?} executions, cov ${cov:-?}, ft ${ft:-?}, corpus $units files"
  if [[ $rc -ne 0 ]]; then
    status=1
    line+=", FINDING (exit $rc)"
    while read -r artifact; do
      line+=$'\n'"    $artifact"
    done < <(grep -o "Test unit written to .*" "$log" | sed 's/Test unit written to //')
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 | sed 's/^/    /' >&2
  fi
  summary+=("$line")
done

echo
echo "fuzz summary (${seconds} s per target):"
printf '  %s\n' "${summary[@]}"
exit $status
