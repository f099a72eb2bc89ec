#!/usr/bin/env bash
# Runs the raw library loop (raw_randomx.cpp) and `kuv-miner --benchmark` one after the other
# with the same mode, thread count and duration, and prints both rates and their ratio.
#
#   bench/compare_benchmark.sh [--full] [--threads T] [--seconds N] [--rounds R] [--miner PATH]
#
# Light mode unless --full (which needs about 2 GiB more memory per run). With R rounds the two
# programs alternate R times; the summary gives the median of each, their ratio, and the
# spread between rounds (largest minus smallest over the median), which tells how noisy the
# machine was.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
miner="$here/../build/kuv-miner"
threads=1
seconds=20
rounds=1
full=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --full) full=1 ;;
    --threads) threads="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --rounds) rounds="$2"; shift ;;
    --miner) miner="$2"; shift ;;
    *) echo "usage: $0 [--full] [--threads T] [--seconds N] [--rounds R] [--miner PATH]" >&2
       exit 2 ;;
  esac
  shift
done
[[ -x "$miner" ]] || { echo "no miner at $miner (pass --miner PATH)" >&2; exit 2; }

# Built outside the source tree and outside the project's build, with the flags of a release.
out="${TMPDIR:-/tmp}/kuv-bench-$(id -u)"
mkdir -p "$out"
raw="$out/raw_randomx"
if [[ ! -x "$raw" || "$here/raw_randomx.cpp" -nt "$raw" ]]; then
  g++ -std=c++20 -O2 -Wall -Wextra -pthread "$here/raw_randomx.cpp" -lrandomx -o "$raw"
fi

raw_args=(--seconds "$seconds" --threads "$threads")
miner_args=(--benchmark "$seconds" -t "$threads" --no-colour)
if [[ $full -eq 1 ]]; then
  raw_args+=(--full)
  mode=full
else
  miner_args+=(--light)
  mode=light
fi

. "$here/miner_rate.sh"

raw_rates=()
miner_rates=()
echo "mode $mode, $threads threads, $seconds s, $rounds round(s); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  raw_rate="$("$raw" "${raw_args[@]}" | sed -n 's/^rate //p')"
  miner_out="$("$miner" "${miner_args[@]}" | tr '\r' '\n')"
  kuv_rate="$(miner_rate <<<"$miner_out")"
  [[ -n "$raw_rate" && -n "$kuv_rate" ]] || { echo "a run failed:"; echo "$miner_out"; exit 1; }
  printf 'round %d: raw %10.2f H/s   kuv-miner %10.2f H/s   ratio %.4f\n' "$round" \
    "$raw_rate" "$kuv_rate" "$(awk -v a="$kuv_rate" -v b="$raw_rate" 'BEGIN { print a / b }')"
  raw_rates+=("$raw_rate")
  miner_rates+=("$kuv_rate")
done
# median and spread of the numbers on standard input, one a line
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.4f %.1f\n", m, 100 * (v[NR] - v[1]) / m }'
}
read -r raw_median raw_spread < <(printf '%s\n' "${raw_rates[@]}" | stats)
read -r miner_median miner_spread < <(printf '%s\n' "${miner_rates[@]}" | stats)
awk -v a="$miner_median" -v b="$raw_median" -v rs="$raw_spread" -v ms="$miner_spread" 'BEGIN {
  printf "medians: raw %.2f H/s   kuv-miner %.2f H/s   ratio %.4f (%.1f%%)\n", b, a, a / b, 100 * a / b
  printf "spread between rounds: raw %.1f%%   kuv-miner %.1f%%\n", rs, ms }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
