#!/usr/bin/env python3
"""Pool mining against the raw RandomX library loop, run alternately: the raw loop
(raw_randomx.cpp), the miner in pool mode against the fixture pool, and the same with the
status server on and polled every second (/api/status and /metrics). Prints every round and
the medians and spread of the rates and of the ratios to the raw loop.

    python3 bench/compare_pool.py [--full] [--threads 1] [--rounds 5] [--seconds 95]

Two figures for each run. The wall-clock rate: for the miner, the hashes between its first
and last 30-second statistics lines (the first covers the start-up) over the time between
them; the raw loop runs for as long. The CPU rate: the same hashes over the CPU time the
whole process used meanwhile (every thread of the miner, its status server included). On a
machine other work keeps busy the wall-clock rate swings with the load, while the CPU rate
still shows what the miner's own overhead costs. The fixture pool sets a difficulty nothing
meets, so that it spends no CPU checking shares.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import kuvpool  # noqa: E402
from minerproc import Miner  # noqa: E402
from perf_table import build  # noqa: E402

UNITS = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}
STATS = re.compile(r"stats    .* total (\d+) hashes$")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime and stime


def raw_rate(raw, threads, seconds, full):
    out = subprocess.run([raw, "--seconds", str(seconds), "--threads", str(threads)] +
                         (["--full"] if full else []), capture_output=True, text=True).stdout
    return (float(re.search(r"^rate ([0-9.]+)$", out, re.M).group(1)),
            float(re.search(r"^cpu_rate ([0-9.]+)$", out, re.M).group(1)))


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
    readings = []  # (monotonic time, CPU seconds, total hashes) at each statistics line
    try:
        # Wait for the first job (a full-mode dataset takes a while), then read the CPU time
        # the moment each statistics line appears.
        proc.wait_for(r" job      job ", 600)
        lines = int(seconds // 30)
        deadline = time.monotonic() + seconds + 30
        while len(readings) < lines and time.monotonic() < deadline:
            found = proc.matching(STATS.pattern)
            if len(found) > len(readings):
                cpu = cpu_seconds(proc.proc.pid)
                _, text = found[len(readings)]
                readings.append((time.monotonic(), cpu, int(STATS.search(text).group(1))))
            time.sleep(0.01)
    finally:
        stop.set()
        proc.stop()
        pool.stop()
    if len(readings) < 2:
        raise RuntimeError("too few statistics lines:\n" + proc.output())
    (t0, c0, h0), (t1, c1, h1) = readings[0], readings[-1]
    return (h1 - h0) / (t1 - t0), (h1 - h0) / (c1 - c0), polls[0]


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
    runs = {"raw": [], "pool": [], "pool+api": []}
    for round_number in range(1, args.rounds + 1):
        runs["raw"].append(raw_rate(raw, args.threads, raw_seconds, args.full))
        wall, cpu, _ = pool_rate(miner, args.threads, args.seconds, args.full, api=False)
        runs["pool"].append((wall, cpu))
        wall, cpu, polls = pool_rate(miner, args.threads, args.seconds, args.full, api=True)
        runs["pool+api"].append((wall, cpu))
        print("round %d: " % round_number + "   ".join(
            "%s %.2f H/s, %.3f H/CPU-s" % (name, values[-1][0], values[-1][1])
            for name, values in runs.items()) + "   (%d API requests)" % polls, flush=True)
    for k, kind in ((0, "wall-clock H/s"), (1, "H per CPU second")):
        print("\n" + kind)
        for name, values in runs.items():
            print("  %-22s %s" % (name, describe([v[k] for v in values])))
        for a, b in (("pool", "raw"), ("pool+api", "raw"), ("pool+api", "pool")):
            print("  %-22s %s" % (a + " / " + b, describe(
                [x[k] / y[k] for x, y in zip(runs[a], runs[b])])))
    print("load after: %s" % open("/proc/loadavg").read().split()[:3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
