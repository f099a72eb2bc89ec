#!/usr/bin/env bash
# Runs the raw library loop (raw_randomx.cpp) and `kuv-miner --benchmark` one after the other
# with the same mode, thread count and duration, and prints both rates and their ratio.
#
#   bench/compare_benchmark.sh [--full] [--threads T] [--seconds N] [--rounds R] [--miner PATH]
#
# Light mode unless --full (which needs about 2 GiB more memory per run). With R rounds the two
# programs alternate R times and the ratio is taken over the summed rates, which evens out
# some of the noise of a shared machine.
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

raw_sum=0
miner_sum=0
echo "mode $mode, $threads threads, $seconds s, $rounds round(s); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  raw_rate="$("$raw" "${raw_args[@]}" | sed -n 's/^rate //p')"
  miner_out="$("$miner" "${miner_args[@]}" | tr '\r' '\n')"
  kuv_rate="$(miner_rate <<<"$miner_out")"
  [[ -n "$raw_rate" && -n "$kuv_rate" ]] || { echo "a run failed:"; echo "$miner_out"; exit 1; }
  printf 'round %d: raw %10.2f H/s   kuv-miner %10.2f H/s   ratio %.4f\n' "$round" \
    "$raw_rate" "$kuv_rate" "$(awk -v a="$kuv_rate" -v b="$raw_rate" 'BEGIN { print a / b }')"
  raw_sum="$(awk -v s="$raw_sum" -v r="$raw_rate" 'BEGIN { print s + r }')"
  miner_sum="$(awk -v s="$miner_sum" -v r="$kuv_rate" 'BEGIN { print s + r }')"
done
awk -v a="$miner_sum" -v b="$raw_sum" -v n="$rounds" 'BEGIN {
  printf "overall: raw %.2f H/s   kuv-miner %.2f H/s   ratio %.4f (%.1f%%)\n",
         b / n, a / n, a / b, 100 * a / b }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
