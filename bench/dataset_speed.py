#!/usr/bin/env python3
"""How long a full-memory start takes, side by side with the raw library.

    python3 bench/dataset_speed.py [--rounds 1] [--baseline-miner PATH] [--skip-raw]

Measures, one after the other (each full build needs about 2.3 GiB and every core):
  - the raw RandomX library building the cache and dataset on one thread and on every
    hardware thread (bench/raw_dataset.cpp);
  - `kuv-miner` in pool mode, full memory, default thread count, against the fixture pool
    with a difficulty every hash meets: seconds from start to the first share reaching the
    pool (the first hash, plus a loopback round trip), and the build time of its own
    "RandomX ready in" line;
  - the same for --baseline-miner, e.g. a build of an older version, when given.

Builds the release binary (build/release) and the raw program first. Prints a Markdown table
and the load average before and after, since a busy machine slows every figure.
"""
import argparse
import os
import re
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import kuvpool  # noqa: E402
from minerproc import Miner  # noqa: E402
from perf_table import build  # noqa: E402


def raw_build(raw, threads):
    out = subprocess.run([raw, "--threads", str(threads)], capture_output=True, text=True,
                         check=True).stdout
    return float(re.search(r"^build ([0-9.]+)$", out, re.M).group(1))


def first_hash(miner, timeout=600):
    """(seconds from start to the first share at the pool, the miner's "ready in" seconds)."""
    pool = kuvpool.Pool(difficulty=1e-12)  # every hash is a share
    pool.start()
    try:
        started = time.monotonic()
        proc = Miner(miner, ["-o", "127.0.0.1:%d" % pool.port, "-u", "kuv1qspeed",
                             "--no-colour"])
        try:
            if not pool.wait_for(lambda: len(pool.shares) > 0, timeout):
                raise RuntimeError("no share within %d s:\n%s" % (timeout, proc.output()))
            first = pool.shares[0].time - started
            proc.wait_for(r"RandomX ready in", 10)
        finally:
            proc.stop()
        ready = re.search(r"RandomX ready in ([0-9.]+)s", proc.output())
        return first, float(ready.group(1)) if ready else None
    finally:
        pool.stop()


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--baseline-miner", help="another kuv-miner binary, measured the same way")
    ap.add_argument("--skip-raw", action="store_true", help="only the miners")
    args = ap.parse_args()
    miner, raw = build("raw_dataset.cpp")
    cores = os.cpu_count() or 1

    print("load before: %s" % load(), flush=True)
    rows = []
    for round_number in range(1, args.rounds + 1):
        row = {"round": round_number}
        if not args.skip_raw:
            row["raw1"] = raw_build(raw, 1)
            row["rawN"] = raw_build(raw, cores)
        row["first"], row["ready"] = first_hash(miner)
        if args.baseline_miner:
            row["base_first"], row["base_ready"] = first_hash(args.baseline_miner)
        rows.append(row)
        print(row, flush=True)
    print("load after: %s\n" % load())

    def fmt(value):
        return "-" if value is None else "%.1f" % value

    print("| round | raw library, 1 thread (s) | raw library, %d threads (s) | kuv-miner ready in "
          "(s) | kuv-miner start to first hash (s) | baseline ready in / first hash (s) |"
          % cores)
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| %d | %s | %s | %s | %s | %s / %s |" % (
            r["round"], fmt(r.get("raw1")), fmt(r.get("rawN")), fmt(r["ready"]),
            fmt(r["first"]), fmt(r.get("base_ready")), fmt(r.get("base_first"))))
    print("\nmeasured %s on %s, %d hardware threads; cache and dataset together"
          % (time.strftime("%Y-%m-%d %H:%M"), os.uname().nodename, cores))
    return 0


if __name__ == "__main__":
    sys.exit(main())
