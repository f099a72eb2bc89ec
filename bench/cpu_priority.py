#!/usr/bin/env python3
"""What the miner's hashing costs another program, at each --cpu-priority, and what idle
priority costs the miner on an otherwise idle machine. Not part of the test suite.

    python3 bench/cpu_priority.py --miner build/release/kuv-miner [--cpus 2,3] [--rounds 5]

Everything runs on the CPUs of --cpus (two, as on a 2-core machine), the miner hashing on
every one of them (light mode, against a fixture pool that asks for no shares).

- The other program: one CPU-bound process per CPU, in a session of its own, as started
  from another terminal (the kernel shares the CPU between sessions first). Its
  throughput alone, beside the miner at idle priority and beside it at normal priority,
  in alternating rounds; the figure is the median share of its solo throughput.
- The miner alone: its rate at idle and at normal priority, alternating, from its own
  30-second statistics line (the second one, the first covers the start), medians.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import kuvpool  # noqa: E402
from minerproc import Miner  # noqa: E402
from perf_table import UNITS  # noqa: E402

RATE = re.compile(r"stats    ([0-9.]+) ([kMG]?)H/s ")
# A busy loop that counts its rounds until the deadline, then prints the count.
BUSY = ("import sys, time\n"
        "end = time.monotonic() + float(sys.argv[1]); n = 0\n"
        "while time.monotonic() < end:\n"
        "    for _ in range(20000): pass\n"
        "    n += 1\n"
        "print(n)\n")


def start_miner(miner, pool, cpus, priority):
    """The miner hashing on `cpus` at `priority`, in a session of its own."""
    pinned = [int(cpu) for cpu in cpus.split(",")]
    return Miner(miner, ["-o", "127.0.0.1:%d" % pool.port, "-u", "kuv1qbench", "-t",
                         str(len(pinned)), "--light", "--no-colour"],
                 cpu_priority=priority, new_session=True,
                 preexec_fn=lambda: os.sched_setaffinity(0, pinned))


def wait_for(run, pattern, count=1, timeout=200):
    if not run.wait_for(pattern, timeout, count=count):
        raise RuntimeError("the miner never printed %r:\n%s" % (pattern, run.output()))


def busy_throughput(cpus, seconds):
    """Rounds per second of one busy process per CPU, together, in a session of their own."""
    procs = [subprocess.Popen(["taskset", "-c", cpu, sys.executable, "-c", BUSY, str(seconds)],
                              stdout=subprocess.PIPE, text=True, start_new_session=True)
             for cpu in cpus.split(",")]
    return sum(int(p.communicate()[0]) for p in procs) / seconds


def beside(miner, pool, cpus, priority, seconds):
    run = start_miner(miner, pool, cpus, priority)
    try:
        wait_for(run, r"job      job ")  # hashing from here on
        time.sleep(3)
        return busy_throughput(cpus, seconds)
    finally:
        run.stop()


def miner_rate(miner, pool, cpus, priority):
    run = start_miner(miner, pool, cpus, priority)
    try:
        wait_for(run, RATE.pattern, count=2)
    finally:
        run.stop()
    found = RATE.search(run.matching(RATE.pattern)[1][1])
    return float(found.group(1)) * UNITS[found.group(2)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--miner", required=True)
    ap.add_argument("--cpus", default="2,3", help="the CPUs everything runs on")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=20, help="of each busy measurement")
    args = ap.parse_args()

    pool = kuvpool.Pool(difficulty=1e12)  # no shares: the pool costs nothing
    pool.start()
    shares = {"idle": [], "normal": []}
    rates = {"idle": [], "normal": []}
    try:
        for round_number in range(args.rounds):
            alone = busy_throughput(args.cpus, args.seconds)
            for priority in ("idle", "normal") if round_number % 2 == 0 else ("normal", "idle"):
                shares[priority].append(
                    beside(args.miner, pool, args.cpus, priority, args.seconds) / alone)
            for priority in ("idle", "normal") if round_number % 2 == 0 else ("normal", "idle"):
                rates[priority].append(miner_rate(args.miner, pool, args.cpus, priority))
            print("round %d: the other program keeps %.1f %% beside idle, %.1f %% beside "
                  "normal; the miner alone %.2f H/s idle, %.2f H/s normal" % (
                      round_number + 1, 100 * shares["idle"][-1], 100 * shares["normal"][-1],
                      rates["idle"][-1], rates["normal"][-1]), flush=True)
    finally:
        pool.stop()
    idle_rate, normal_rate = statistics.median(rates["idle"]), statistics.median(rates["normal"])
    print("medians over %d rounds, CPUs %s:" % (args.rounds, args.cpus))
    print("  the other program beside the miner: %.1f %% of its solo throughput at idle "
          "priority, %.1f %% at normal" % (100 * statistics.median(shares["idle"]),
                                            100 * statistics.median(shares["normal"])))
    print("  the miner alone: %.2f H/s at idle priority, %.2f H/s at normal (%+.2f %%)" % (
        idle_rate, normal_rate, 100 * (idle_rate - normal_rate) / normal_rate))


if __name__ == "__main__":
    main()
