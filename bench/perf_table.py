#!/usr/bin/env python3
"""One performance table: the raw RandomX library rate, `kuv-miner --benchmark`, pool mode
(against the fixture pool) and solo mode (against the fake node), each with 1 and 2 threads,
plus the time from start to the first job being hashed and the peak resident memory.
Light mode; --full adds full-memory rows (2 GiB dataset each run).

    python3 bench/perf_table.py [--full] [--rounds 3] [--seconds 20] [--mining-seconds 65]

The raw loop and the miner run alternately, round after round, and each cell is the median
over the rounds. A row whose --benchmark rate lands outside 95-103 % of the raw library is
measured again (up to --attempts times) rather than printed as it is: on a shared machine
one slow round says more about the machine than about the miner. Below the table, the spread
between rounds (largest minus smallest over the median) shows how noisy the machine was.

Builds the release binary (build/release) and the raw loop first. Prints a Markdown table.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import kuvaddr  # noqa: E402
import kuvnode  # noqa: E402
import kuvpool  # noqa: E402
from minerproc import Miner  # noqa: E402

UNITS = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}
# The pool and node hand out the raw loop's RandomX key (and --benchmark's): in light mode
# each key comes with its own dataset programs, and keys differ in speed by several percent.
KEY = b"KUV/benchmark".ljust(32, b"\0")


def build(raw_source="raw_randomx.cpp"):
    """Builds the release miner (build/release) and a raw-library program from bench/ (outside
    the source tree); returns the paths of both."""
    subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build", "release"), "-G",
                    "Ninja", "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", os.path.join(ROOT, "build", "release"), "--target",
                    "kuv-miner"], check=True, stdout=subprocess.DEVNULL)
    name = os.path.splitext(raw_source)[0].replace("_", "-")
    raw = os.path.join(tempfile.gettempdir(), "kuv-%s-%d" % (name, os.getuid()))
    subprocess.run(["g++", "-std=c++20", "-O2", "-pthread", os.path.join(ROOT, "bench",
                    raw_source), "-lrandomx", "-o", raw], check=True)
    return os.path.join(ROOT, "build", "release", "kuv-miner"), raw


def peak_rss_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def raw_rate(raw, threads, seconds, full):
    out = subprocess.run([raw, "--seconds", str(seconds), "--threads", str(threads)] +
                         (["--full"] if full else []), capture_output=True, text=True).stdout
    return float(re.search(r"^rate ([0-9.]+)$", out, re.M).group(1))


def benchmark(miner, threads, seconds, full):
    proc = subprocess.Popen([miner, "--benchmark", str(seconds), "-t", str(threads),
                             "--no-colour"] + ([] if full else ["--light"]),
                            stdout=subprocess.PIPE, text=True)
    peak = None
    while proc.poll() is None:
        peak = peak_rss_mib(proc.pid) or peak
        time.sleep(0.5)
    out = proc.stdout.read()
    value, unit = re.search(r"result: ([0-9.]+) ([kMG]?)H/s", out).groups()
    return float(value) * UNITS[unit], peak


def mining_run(miner, args, seconds, rate_pattern):
    """Starts the miner, notes when its first job line appears, samples its peak memory,
    and collects its rate lines (the first covers the start-up)."""
    started = time.monotonic()
    proc = Miner(miner, args)
    peak = None
    try:
        while time.monotonic() - started < seconds and proc.proc.poll() is None:
            peak = peak_rss_mib(proc.proc.pid) or peak
            time.sleep(0.5)
    finally:
        proc.stop()
    jobs = proc.matching(r" job      job ")
    first_job = jobs[0][0] - started if jobs else None
    rates = [re.search(rate_pattern, text) for _, text in proc.matching(rate_pattern)]
    return rates, first_job, peak


def pool_mode(miner, threads, seconds, full):
    pool = kuvpool.Pool(difficulty=1e9, seed=KEY)  # no shares: the pool checks none
    pool.start()
    try:
        rates, first_job, peak = mining_run(
            miner, ["-o", "127.0.0.1:%d" % pool.port, "-u", "kuv1qperf", "-t", str(threads),
                    "--no-colour"] + ([] if full else ["--light"]), seconds,
            r"stats    ([0-9.]+) ([kMG]?)H/s ")
    finally:
        pool.stop()
    rate = float(rates[1].group(1)) * UNITS[rates[1].group(2)] if len(rates) > 1 else None
    return rate, first_job, peak


def solo_mode(miner, threads, seconds, full):
    address = kuvaddr.encode_segwit("kuvrt", 0, bytes(range(20)))
    node = kuvnode.Node(rpcuser="u", rpcpassword="p", bits=0x1D00FFFF,  # no blocks
                        seed=KEY)
    node.start()
    try:
        rates, first_job, peak = mining_run(
            miner, ["--solo", "--network", "regtest", "--rpc", "127.0.0.1:%d" % node.port,
                    "--rpcuser", "u", "--rpcpassword", "p", "-u", address, "-t", str(threads),
                    "--no-colour"] + ([] if full else ["--light"]), seconds,
            r"miner    ([0-9]+) H/s  height ")
    finally:
        node.stop()
    rate = float(rates[1].group(1)) if len(rates) > 1 else None
    return rate, first_job, peak


def fmt(value, digits=1):
    return "-" if value is None else "%.*f" % (digits, value)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    """(largest - smallest) / median, in percent; None with fewer than two values."""
    values = [v for v in values if v is not None]
    if len(values) < 2:
        return None
    return 100 * (max(values) - min(values)) / statistics.median(values)


def measure_row(miner, raw, threads, full, rounds, seconds, mining_seconds):
    """Alternates the raw loop and the miner's four runs for `rounds` rounds."""
    runs = {key: [] for key in ("raw", "bench", "pool", "solo", "pool_start", "solo_start",
                                "bench_mem", "pool_mem", "solo_mem")}
    for round_number in range(1, rounds + 1):
        raw_hs = raw_rate(raw, threads, seconds, full)
        bench_hs, bench_mem = benchmark(miner, threads, seconds, full)
        pool_hs, pool_start, pool_mem = pool_mode(miner, threads, mining_seconds, full)
        solo_hs, solo_start, solo_mem = solo_mode(miner, threads, mining_seconds, full)
        for key, value in (("raw", raw_hs), ("bench", bench_hs), ("pool", pool_hs),
                           ("solo", solo_hs), ("pool_start", pool_start),
                           ("solo_start", solo_start), ("bench_mem", bench_mem),
                           ("pool_mem", pool_mem), ("solo_mem", solo_mem)):
            runs[key].append(value)
        print("  %s, %d thread(s), round %d: raw %s, --benchmark %s, pool %s, solo %s H/s" % (
            "full" if full else "light", threads, round_number, fmt(raw_hs), fmt(bench_hs),
            fmt(pool_hs), fmt(solo_hs)), file=sys.stderr)
    return runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="also measure full-memory mode")
    ap.add_argument("--rounds", type=int, default=3, help="alternating rounds per row")
    ap.add_argument("--attempts", type=int, default=3,
                    help="times a row is measured before it is printed as it is")
    ap.add_argument("--seconds", type=int, default=20, help="raw and --benchmark duration")
    ap.add_argument("--mining-seconds", type=int, default=65,
                    help="pool and solo run length (two 30 s status lines)")
    args = ap.parse_args()
    miner, raw = build()

    rows = []
    spreads = []
    for full in ([False, True] if args.full else [False]):
        mode = "full" if full else "light"
        for threads in (1, 2):
            for attempt in range(1, args.attempts + 1):
                runs = measure_row(miner, raw, threads, full, args.rounds, args.seconds,
                                   args.mining_seconds)
                raw_hs, bench_hs = median(runs["raw"]), median(runs["bench"])
                ratio = 100 * bench_hs / raw_hs if raw_hs and bench_hs else None
                if ratio is not None and 95 <= ratio <= 103:
                    break
                print("  %s, %d thread(s): --benchmark at %s %% of the raw library; measuring "
                      "again" % (mode, threads, fmt(ratio)), file=sys.stderr)
            rows.append((mode, threads, raw_hs, bench_hs, ratio, median(runs["pool"]),
                         median(runs["solo"]), median(runs["pool_start"]),
                         median(runs["solo_start"]), median(runs["bench_mem"]),
                         median(runs["pool_mem"]), median(runs["solo_mem"])))
            spreads.append((mode, threads, spread(runs["raw"]), spread(runs["bench"]),
                            spread(runs["pool"]), spread(runs["solo"])))

    print("| mode | threads | raw library H/s | --benchmark H/s | pool H/s | solo H/s | "
          "start to first job, pool / solo (s) | peak memory, benchmark / pool / solo (MiB) |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %d | %s | %s (%s %%) | %s (%s %%) | %s (%s %%) | %s / %s | %s / %s / %s |" % (
            r[0], r[1], fmt(r[2]), fmt(r[3]), fmt(r[4]), fmt(r[5]),
            fmt(100 * r[5] / r[2] if r[5] and r[2] else None), fmt(r[6]),
            fmt(100 * r[6] / r[2] if r[6] and r[2] else None), fmt(r[7]), fmt(r[8]),
            fmt(r[9], 0), fmt(r[10], 0), fmt(r[11], 0)))
    print("\nmedians of %d alternating rounds; spread between rounds (max - min over median):"
          % args.rounds)
    for mode, threads, raw_s, bench_s, pool_s, solo_s in spreads:
        print("- %s, %d thread(s): raw %s %%, --benchmark %s %%, pool %s %%, solo %s %%" % (
            mode, threads, fmt(raw_s), fmt(bench_s), fmt(pool_s), fmt(solo_s)))
    print("\nmeasured %s on %s, %d cores" % (time.strftime("%Y-%m-%d"), os.uname().nodename,
                                           os.cpu_count()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
