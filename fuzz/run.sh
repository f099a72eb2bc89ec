#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp as a libFuzzer binary and runs each for a bounded time.
#
#   fuzz/run.sh SECONDS [TARGET]
#
# SECONDS is the run time per target; TARGET (e.g. "json" for fuzz/json_fuzz.cpp) runs only
# that one. A target is any file named fuzz/<name>_fuzz.cpp defining LLVMFuzzerTestOneInput;
# adding one needs no change here. Everything is written below fuzz/out/:
#   obj/            the program's sources compiled with the fuzzing flags (reused while fresh)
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
cxxflags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
  -fno-sanitize-recover=undefined -I "$repo")
libs=(-lrandomx -lssl -lcrypto -lzmq -lpthread)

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

mkdir -p "$out/obj" "$out/bin" "$out/logs"

# --- the program's sources, compiled once per run into an archive ----------------------------
# An object is rebuilt when it is older than its source or than the newest header, which is
# coarse but never stale.
mapfile -t sources < <(cd "$repo" && find app base engine mining pool solo tools -name '*.cpp' \
  ! -path app/main.cpp 2>/dev/null | sort)
newest_header=$(cd "$repo" && find app base engine mining pool solo tools -name '*.h' \
  -printf '%T@\n' 2>/dev/null | sort -n | tail -1)
newest_header=${newest_header:-0}

failed_list="$out/obj/failed-sources.txt"
: >"$failed_list"
is_fresh() {  # $1: source path relative to the repo
  local object="$out/obj/${1//\//__}.o"
  [[ -e $object && $object -nt $repo/$1 ]] &&
    (($(stat -c %Y "$object") > ${newest_header%.*}))
}
compile_one() {  # $1: source path relative to the repo
  local source=$1 stem="$out/obj/${1//\//__}"
  rm -f "$stem.o"
  if "$cxx" "${cxxflags[@]}" -c "$repo/$source" -o "$stem.o" 2>"$stem.err"; then
    rm -f "$stem.err"
  else
    echo "$source" >>"$failed_list"
  fi
}

stale=()
for source in "${sources[@]}"; do
  is_fresh "$source" || stale+=("$source")
done
echo "fuzz: compiling ${#stale[@]} of ${#sources[@]} program sources with $cxx" >&2
running=0
for source in "${stale[@]}"; do
  compile_one "$source" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait
if [[ -s $failed_list ]]; then
  echo "fuzz: these program sources do not compile; targets that need them will not link:" >&2
  while read -r source; do
    echo "  $source (errors in fuzz/out/obj/${source//\//__}.err)" >&2
    head -n 5 "$out/obj/${source//\//__}.err" | sed 's/^/    /' >&2
  done <"$failed_list"
fi

# Only the objects of sources that exist now go into the archive; from an archive the linker
# takes just what a target needs, so an unrelated broken file does not stop a target.
archive="$out/libkuv_fuzz.a"
rm -f "$archive"
objects=()
for source in "${sources[@]}"; do
  object="$out/obj/${source//\//__}.o"
  [[ -e $object ]] && objects+=("$object")
done
if [[ ${#objects[@]} -gt 0 ]]; then
  ar rcs "$archive" "${objects[@]}" || { echo "fuzz: ar failed" >&2; exit 1; }
fi

# --- build and run each target ---------------------------------------------------------------
status=0
summary=()
for name in "${targets[@]}"; do
  binary="$out/bin/$name"
  log="$out/logs/$name.log"
  echo "fuzz: building $name" >&2
  link_inputs=("$fuzz_dir/${name}_fuzz.cpp")
  [[ -e $archive ]] && link_inputs+=("$archive")
  if ! "$cxx" "${cxxflags[@]}" "${link_inputs[@]}" "${libs[@]}" -o "$binary" 2>"$log"; then
    echo "fuzz: $name does not build:" >&2
    head -n 20 "$log" | sed 's/^/    /' >&2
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
