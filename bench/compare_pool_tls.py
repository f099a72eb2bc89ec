#!/usr/bin/env python3
"""Pool mode over plain TCP and over TLS, in alternating runs against the fixture pool (light
mode), each rate read from the miner's own 30-second status line. TLS carries a few lines a
second, so the two rates should agree within the noise between runs.

    python3 bench/compare_pool_tls.py [--miner PATH] [--rounds 2] [--threads 1]

Without --miner it builds the release binary (build/release) first. Prints a Markdown table.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import perf_table
import tlscerts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--miner", help="use this binary instead of building build/release")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--mining-seconds", type=int, default=65,
                    help="run length (two 30 s status lines; the second is the rate)")
    args = ap.parse_args()
    miner = os.path.abspath(args.miner) if args.miner else perf_table.build()[0]

    directory = tempfile.mkdtemp(prefix="kuv-tls-bench-")
    try:
        cert = tlscerts.self_signed(directory, "127.0.0.1")
        rates = {"tcp": [], "tls": []}
        for _ in range(args.rounds):
            for kind in ("tcp", "tls"):
                rate, _, _ = perf_table.pool_mode(miner, args.threads, args.mining_seconds, False,
                                                  tls=cert if kind == "tls" else None)
                rates[kind].append(rate)
    finally:
        shutil.rmtree(directory, ignore_errors=True)

    print("| transport | threads | runs (H/s) | mean H/s |")
    print("|---|---|---|---|")
    for kind in ("tcp", "tls"):
        runs = [r for r in rates[kind] if r is not None]
        print("| %s | %d | %s | %s |" % (kind, args.threads, ", ".join("%.1f" % r for r in runs),
                                         "%.1f" % statistics.mean(runs) if runs else "-"))
    print("\nmeasured %s on %s, %d cores" % (time.strftime("%Y-%m-%d"), os.uname().nodename,
                                           os.cpu_count()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
