#!/usr/bin/env bash
# Runs the worker threads on a job that accepts nothing (worker_rate.cpp) and
# `kuv-miner --benchmark` one after the other, with the same mode, threads and duration, and
# prints both rates and their ratio: what the batch protocol of the workers costs.
#
#   bench/compare_workers.sh [--full] [--threads T] [--seconds N] [--rounds R]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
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
    *) echo "usage: $0 [--full] [--threads T] [--seconds N] [--rounds R]" >&2; exit 2 ;;
  esac
  shift
done

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target worker_rate kuv-miner >/dev/null

worker_args=(--threads "$threads" --seconds "$seconds")
miner_args=(--benchmark "$seconds" -t "$threads" --no-colour)
if [[ $full -eq 1 ]]; then worker_args+=(--full); mode=full; else miner_args+=(--light); mode=light; fi

. "$here/miner_rate.sh"

worker_sum=0
bench_sum=0
echo "mode $mode, $threads threads, $seconds s, $rounds round(s); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  w=$("$build/bench/worker_rate" "${worker_args[@]}" | sed -n 's/^workers: \([0-9.]*\) H\/s.*/\1/p')
  b=$("$build/kuv-miner" "${miner_args[@]}" | miner_rate)
  echo "round $round: workers $w H/s, --benchmark $b H/s"
  worker_sum=$(awk -v a="$worker_sum" -v b="$w" 'BEGIN { print a + b }')
  bench_sum=$(awk -v a="$bench_sum" -v b="$b" 'BEGIN { print a + b }')
done
awk -v w="$worker_sum" -v b="$bench_sum" -v r="$rounds" 'BEGIN {
  printf "workers %.2f H/s, --benchmark %.2f H/s, ratio %.1f %%\n", w / r, b / r, 100 * w / b }'
