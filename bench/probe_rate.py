#!/usr/bin/env python3
"""Pool-mode hash rate with and without comeback probes: once against a single fixture pool,
once on a backup while the primary refuses every probe (made every --probe-seconds through
KUV_MINER_PROBE_SECONDS). Prints the rate of the miner's second 30-second status line of
each run, light mode. Not part of the test suite.

    python3 bench/probe_rate.py --miner build/release/kuv-miner [--threads 1]
"""
import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "fixtures"))
import kuvpool  # noqa: E402
from minerproc import Miner  # noqa: E402

UNITS = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}
RATE = r"stats    ([0-9.]+) ([kMG]?)H/s "


def second_rate(miner_path, pools, threads, env):
    miner = Miner(miner_path, sum((["-o", "127.0.0.1:%d" % p.port] for p in pools), []) +
                  ["-u", "kuv1qperf", "-t", str(threads), "--light", "--no-colour"], env=env)
    try:
        miner.wait_for(RATE, 100, count=2)
    finally:
        miner.stop()
    rates = [re.search(RATE, text) for _, text in miner.matching(RATE)]
    if len(rates) < 2:
        return None
    return float(rates[1].group(1)) * UNITS[rates[1].group(2)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--miner", required=True)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--probe-seconds", type=int, default=2)
    args = ap.parse_args()

    single = kuvpool.Pool(difficulty=1e-6)
    single.start()
    try:
        plain = second_rate(args.miner, [single], args.threads, {})
    finally:
        single.stop()

    primary = kuvpool.Pool(difficulty=1e-6)
    primary.behaviour.refuse_auth = True
    backup = kuvpool.Pool(difficulty=1e-6)
    primary.start()
    backup.start()
    try:
        started = time.monotonic()
        probing = second_rate(args.miner, [primary, backup], args.threads,
                                 {"KUV_MINER_PROBE_SECONDS": str(args.probe_seconds)})
        seconds = time.monotonic() - started
    finally:
        primary.stop()
        backup.stop()

    print("single pool          %s H/s" % ("-" if plain is None else "%.1f" % plain))
    print("backup, probing      %s H/s (%d probe connections to the primary in %.0f s)" % (
        "-" if probing is None else "%.1f" % probing, primary.connections_made - 3, seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
