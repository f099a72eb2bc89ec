#!/usr/bin/env python3
"""Pool and solo mining against the raw RandomX library loop, and the status server's cost,
measured side by side.

    python3 bench/compare_pool.py [--full] [--pairs pool/raw,solo/raw,api/pool]
                                  [--windows 10] [--window-seconds 30]

Each pair runs two programs at once, one hashing thread each, every thread of each program
pinned to a core of its own. After every window (30 s) the two swap cores, so that both see
the same machine, moment for moment and core for core: whatever else the machine is doing
slows both alike and cancels out of their ratio, which alternating runs one after the other
cannot promise on a shared machine. Each window gives one ratio; the script prints them all,
then the median, lowest and highest, and the same of each two windows in a row (one on each
core: the geometric mean of their ratios).

The programs:
  raw   bench/raw_randomx.cpp, the library's own unbroken hash pipeline (`--ticks`: its hash
        count every 100 ms)
All of them hash under the raw loop's RandomX key (perf_table.KEY): in light mode keys differ
in speed by several percent, so the fixtures' usual random keys would make runs incomparable.
  pool  kuv-miner against the fixture pool (difficulty nothing meets, so that the pool spends
        no CPU checking shares); its hash count is the "total N hashes" of its 30-second
        statistics line
  api   the same, with the status server on and `/api/status` and `/metrics` requested every
        second
  solo  kuv-miner --solo against the fake node (a target nothing meets); its log line has no
        hash count, so the status server is on and `/metrics` is read once a window

A window counts once both programs are hashing (full mode builds a dataset first). The first
program of a pair sets the windows (its statistics lines, or the script's reads of `/metrics`);
the raw loop's count is interpolated at those moments, and a second miner, started at the same
moment, is taken over its own statistics lines of the same number. At the end of a run the
script also prints the CPU time the miner's threads other than the hashing one used (the
driver, the pool or node client, the status server and what serves its requests): a cost
measured without the noise of a rate.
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
import kuvaddr  # noqa: E402
import kuvnode  # noqa: E402
import kuvpool  # noqa: E402
from loopback import free_port  # noqa: E402
from minerproc import Miner  # noqa: E402
from perf_table import KEY, build  # noqa: E402

STATS = re.compile(r"stats    .* total (\d+) hashes$")
HASHES = re.compile(r"^kuv_miner_hashes_total\{[^}]*\} (\d+)$", re.M)


def pin(pid, cpu):
    """Every thread of `pid` to `cpu` (threads made later inherit it from their maker)."""
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                os.sched_setaffinity(int(tid), {cpu})
            except OSError:
                pass  # a thread that just ended
    except OSError:
        pass


def interpolate(readings, t):
    """The hash count at time `t` from (time, count) readings; None outside them."""
    for (t0, h0), (t1, h1) in zip(readings, readings[1:]):
        if t0 <= t <= t1:
            return h0 + (h1 - h0) * (t - t0) / (t1 - t0) if t1 > t0 else h0
    return None


class Raw:
    def __init__(self, raw, full, cpu):
        self.readings = []
        self.proc = subprocess.Popen([raw, "--ticks", "--seconds", "100000"] +
                                     (["--full"] if full else []), stdout=subprocess.PIPE,
                                     text=True, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.pid = self.proc.pid
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "tick":
                self.readings.append((float(parts[1]), int(parts[2])))

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class MinerRun:
    """kuv-miner in pool or solo mode; with `api`, its status server polled every second."""

    def __init__(self, miner, kind, full, cpu):
        self.kind = kind
        self.readings = []
        self.fixture = None
        self.stopping = threading.Event()
        self.port = None
        light = [] if full else ["--light"]
        if kind == "solo":
            address = kuvaddr.encode_segwit("kuvrt", 0, bytes(range(20)))
            self.fixture = kuvnode.Node(rpcuser="u", rpcpassword="p", bits=0x1D00FFFF,
                                       seed=KEY)
            self.fixture.start()
            args = ["--solo", "--network", "regtest", "--rpc", "127.0.0.1:%d" % self.fixture.port,
                    "--rpcuser", "u", "--rpcpassword", "p", "-u", address]
        else:
            self.fixture = kuvpool.Pool(difficulty=1e9, seed=KEY)
            self.fixture.start()
            args = ["-o", "127.0.0.1:%d" % self.fixture.port, "-u", "kuv1qbench"]
        if kind in ("solo", "api"):
            self.port = free_port()
            args += ["--api-port", str(self.port)]
        self.started = time.monotonic()
        self.proc = Miner(miner, args + ["-t", "1", "--no-colour"] + light)
        self.pid = self.proc.proc.pid
        pin(self.pid, cpu)
        self.requests = 0
        if kind == "api":
            threading.Thread(target=self._poll, daemon=True).start()

    def get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path),
                                    timeout=5) as reply:
            return reply.read().decode()

    def _poll(self):
        while not self.stopping.wait(1.0):
            for path in ("/api/status", "/metrics"):
                try:
                    self.get(path)
                    self.requests += 1
                except OSError:
                    pass

    def next_reading(self, timeout):
        """Waits for the next hash count: a statistics line (pool, api), or a read of
        /metrics (solo). None when none came in time."""
        deadline = time.monotonic() + timeout
        if self.kind == "solo":
            time.sleep(max(0.0, deadline - time.monotonic() - 30))
            while time.monotonic() < deadline and self.proc.proc.poll() is None:
                try:
                    text = self.get("/metrics")
                    self.readings.append((time.monotonic(),
                                          sum(int(n) for n in HASHES.findall(text))))
                    return self.readings[-1]
                except OSError:
                    time.sleep(0.5)  # the server is not up yet
            return None
        while time.monotonic() < deadline and self.proc.proc.poll() is None:
            found = self.proc.matching(STATS.pattern)
            if len(found) > len(self.readings):
                t, text = found[len(self.readings)]
                self.readings.append((t, int(STATS.search(text).group(1))))
                return self.readings[-1]
            time.sleep(0.01)
        return None

    def other_threads_cpu(self):
        """(CPU seconds of every thread but the busiest, the hashing one; seconds since the
        start): what the driver, the pool client and the status server cost, free of the
        noise a rate carries."""
        ticks = os.sysconf("SC_CLK_TCK")
        used = []
        task = "/proc/%d/task" % self.pid
        for tid in os.listdir(task):
            try:
                with open("%s/%s/stat" % (task, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                used.append((int(fields[11]) + int(fields[12])) / ticks)
            except OSError:
                pass
        return sum(sorted(used)[:-1]), time.monotonic() - self.started

    def stop(self):
        self.stopping.set()
        self.cpu = self.other_threads_cpu() if self.proc.proc.poll() is None else None
        self.proc.stop()
        self.fixture.stop()


def run_pair(miner, raw, pair, full, windows, window_seconds):
    """(ratios of the first program's rate to the second's, one per window; their rates)."""
    first, second = pair.split("/")

    def start(kind, cpu):
        return Raw(raw, full, cpu) if kind == "raw" else MinerRun(miner, kind, full, cpu)

    a, b = start(first, 0), start(second, 1)
    placement = 0  # a on core 0, b on core 1; flipped after every window
    results = []
    previous = previous_b = None
    try:
        deadline = time.monotonic() + 900 + windows * window_seconds * 2
        while len(results) < windows and time.monotonic() < deadline:
            reading = a.next_reading(window_seconds + (30 if previous and previous[1] > 0 else 600))
            if reading is None:
                raise RuntimeError("%s stopped reporting:\n%s" % (first, a.proc.output()))
            placement ^= 1
            pin(a.pid, placement)
            pin(b.pid, 1 - placement)
            if isinstance(b, Raw):  # its count at the same moment
                time.sleep(0.5)
                count = interpolate(b.readings, reading[0])
                reading_b = None if count is None else (reading[0], count)
            else:  # its statistics line for this moment (both started together)
                reading_b = b.next_reading(window_seconds)
            if previous and previous_b and reading_b and previous[1] > 0 and previous_b[1] > 0:
                rate_a = (reading[1] - previous[1]) / (reading[0] - previous[0])
                rate_b = (reading_b[1] - previous_b[1]) / (reading_b[0] - previous_b[0])
                results.append((rate_a / rate_b, rate_a, rate_b))
                print("  %s window %d: %s %.2f H/s on core %d, %s %.2f H/s, ratio %.4f" % (
                    pair, len(results), first, rate_a, placement ^ 1, second, rate_b,
                    rate_a / rate_b), flush=True)
            previous, previous_b = reading, reading_b
    finally:
        a.stop()
        b.stop()
    for name, run in ((first, a), (second, b)):
        if getattr(run, "cpu", None):
            cpu, wall = run.cpu
            print("  %s: the threads besides the hashing one used %.2f CPU seconds in %.0f s "
                  "(%.3f %% of one core)" % (name, cpu, wall, 100 * cpu / wall), flush=True)
    return results


def describe(values):
    return "median %.4f  lowest %.4f  highest %.4f" % (statistics.median(values), min(values),
                                                       max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="full-memory mode (2 GiB dataset each)")
    ap.add_argument("--pairs", default="pool/raw,solo/raw,api/pool")
    ap.add_argument("--windows", type=int, default=10)
    ap.add_argument("--window-seconds", type=int, default=30,
                    help="solo only: the time between reads (pool windows are the miner's "
                         "30-second statistics lines)")
    args = ap.parse_args()
    if len(os.sched_getaffinity(0)) < 2:
        sys.exit("side by side needs two cores")
    miner, raw = build()
    print("mode %s, 1 thread each, %d windows per pair; load before: %s" % (
        "full" if args.full else "light", args.windows,
        " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)
    summary = []
    for pair in args.pairs.split(","):
        results = run_pair(miner, raw, pair, args.full, args.windows, args.window_seconds)
        if not results:
            print("  %s: no window measured" % pair)
            continue
        first, second = pair.split("/")
        ratios = [r[0] for r in results]
        # Two windows in a row put each program once on each core: their geometric mean
        # leaves out whatever one core has that the other lacks.
        swapped = [(x * y) ** 0.5 for x, y in zip(ratios[0::2], ratios[1::2])]
        summary.append("%-9s ratio %s   (%s median %.2f H/s, %s median %.2f H/s, %d windows)" % (
            pair, describe(ratios), first, statistics.median(r[1] for r in results), second,
            statistics.median(r[2] for r in results), len(results)))
        if swapped:
            summary.append("%-9s both cores: %s   (%d pairs of windows)" % (
                "", describe(swapped), len(swapped)))
    print("\n" + "\n".join(summary))
    print("load after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
