#!/usr/bin/env python3
"""Pool mining against the raw RandomX library loop, run alternately: the raw loop
(raw_randomx.cpp), the miner in pool mode against the fixture pool, and the same with the
status server on and polled every second (/api/status and /metrics). Prints every round and
the medians and spread of the rates and of the ratios to the raw loop.

    python3 bench/compare_pool.py [--full] [--threads 1] [--rounds 5] [--seconds 95]

The pool rate is the mean of the miner's 30-second statistics lines after the first (which
covers the start-up); the raw loop runs for as long as those lines cover. The fixture pool
sets a difficulty nothing meets, so that it spends no CPU checking shares.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import kuvpool  # noqa: E402
from minerproc import Miner  # noqa: E402

UNITS = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}
STATS = re.compile(r"stats    ([0-9.]+) ([kMG]?)H/s ")


def build():
    release = os.path.join(ROOT, "build", "release")
    subprocess.run(["cmake", "-S", ROOT, "-B", release, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", release, "--target", "kuv-miner"], check=True,
                   stdout=subprocess.DEVNULL)
    raw = os.path.join(tempfile.gettempdir(), "kuv-raw-randomx-%d" % os.getuid())
    subprocess.run(["g++", "-std=c++20", "-O2", "-pthread", os.path.join(ROOT, "bench",
                    "raw_randomx.cpp"), "-lrandomx", "-o", raw], check=True)
    return os.path.join(release, "kuv-miner"), raw


def raw_rate(raw, threads, seconds, full):
    out = subprocess.run([raw, "--seconds", str(seconds), "--threads", str(threads)] +
                         (["--full"] if full else []), capture_output=True, text=True).stdout
    return float(re.search(r"^rate ([0-9.]+)$", out, re.M).group(1))


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pool_rate(miner, threads, seconds, full, api):
    pool = kuvpool.Pool(difficulty=1e9)
    pool.start()
    args = ["-o", "127.0.0.1:%d" % pool.port, "-u", "kuv1qbench", "-t", str(threads),
            "--no-colour"] + ([] if full else ["--light"])
    stop = threading.Event()
    polls = [0]
    if api:
        port = free_port()
        args += ["--api-port", str(port)]

        def poll():
            while not stop.wait(1.0):
                for path in ("/api/status", "/metrics"):
                    try:
                        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path),
                                                    timeout=2) as reply:
                            reply.read()
                        polls[0] += 1
                    except OSError:
                        pass
    proc = Miner(miner, args)
    poller = threading.Thread(target=poll, daemon=True) if api else None
    if poller:
        poller.start()
    try:
        # Wait for the first job (a full-mode dataset takes a while), then for the lines.
        proc.wait_for(r" job      job ", 600)
        lines = int(seconds // 30)
        proc.wait_for(STATS.pattern, seconds + 30, count=lines)
    finally:
        stop.set()
        proc.stop()
        pool.stop()
    rates = [float(m.group(1)) * UNITS[m.group(2)]
             for m in (STATS.search(text) for _, text in proc.matching(STATS.pattern))]
    if len(rates) < 2:
        raise RuntimeError("too few statistics lines:\n" + proc.output())
    return statistics.mean(rates[1:]), len(rates) - 1, polls[0]


def describe(values):
    return "median %.3f  min %.3f  max %.3f" % (statistics.median(values), min(values),
                                                max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=95,
                    help="pool run length; its statistics lines after the first are used")
    args = ap.parse_args()
    miner, raw = build()
    raw_seconds = 30 * (int(args.seconds // 30) - 1)

    print("mode %s, %d thread(s), %d round(s); load before: %s" % (
        "full" if args.full else "light", args.threads, args.rounds,
        open("/proc/loadavg").read().split()[:3]))
    raws, pools, apis = [], [], []
    for round_number in range(1, args.rounds + 1):
        r = raw_rate(raw, args.threads, raw_seconds, args.full)
        p, p_lines, _ = pool_rate(miner, args.threads, args.seconds, args.full, api=False)
        a, a_lines, polls = pool_rate(miner, args.threads, args.seconds, args.full, api=True)
        raws.append(r)
        pools.append(p)
        apis.append(a)
        print("round %d: raw %.2f H/s  pool %.2f H/s (%d lines, %.4f)  pool+api %.2f H/s "
              "(%d lines, %d requests, %.4f)" % (round_number, r, p, p_lines, p / r, a, a_lines,
                                                 polls, a / r), flush=True)
    print("raw H/s       " + describe(raws))
    print("pool H/s      " + describe(pools))
    print("pool+api H/s  " + describe(apis))
    print("pool / raw          " + describe([p / r for p, r in zip(pools, raws)]))
    print("pool+api / raw      " + describe([a / r for a, r in zip(apis, raws)]))
    print("pool+api / pool     " + describe([a / p for a, p in zip(apis, pools)]))
    print("load after: %s" % open("/proc/loadavg").read().split()[:3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
