#!/usr/bin/env python3
"""The full-memory hash rate with explicit huge pages, with transparent huge pages and with
neither, and how much of the RandomX memory each case really had on huge pages.

    python3 bench/huge_pages.py [--rounds 3] [--seconds 60] [--threads 2]
                                [--set-hugepages 1280] [--light]

The three cases run `kuv-miner --benchmark` one after the other, round after round, in an
order that rotates each round so that none always runs first after a quiet spell; each cell
is the median over the rounds, with the spread between rounds (largest minus smallest over
the median) next to it. Every run hashes under the benchmark's fixed RandomX key.

  explicit      --large-pages: the cache, dataset and scratchpads on reserved huge pages.
                Needs free pages in vm.nr_hugepages (full mode 1280 for two threads); with
                --set-hugepages N the script sets it to N (as root) before the first run and
                puts the old value back at the end. Without enough free pages the case is left
                out rather than measured on normal pages.
  transparent   the default: the miner asks for transparent huge pages on the cache and
                dataset before it writes them.
  none          the default run with transparent huge pages off for the miner alone
                (tests/fixtures/no_thp.py: prctl PR_SET_THP_DISABLE, which the kernel keeps
                across exec), as on a machine where they are set to `never`.

The share on huge pages is read twice: the miner's own "huge pages:" line, and this script's
reading of the miner's /proc/<pid>/smaps while it hashes (AnonHugePages plus Private_ and
Shared_Hugetlb over all its mappings, against the cache and dataset together, or the cache
alone with --light).

Full mode builds the 2 GiB dataset in every run (about 45 s on two idle cores): run it on a
quiet machine. --light --rounds 1 --seconds 5 is a smoke run of the script itself.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
NO_THP = os.path.join(ROOT, "tests", "fixtures", "no_thp.py")
NR_HUGEPAGES = "/proc/sys/vm/nr_hugepages"
DATASET_BYTES = 34078719 * 64  # randomx_dataset_item_count() * RANDOMX_DATASET_ITEM_SIZE
CACHE_BYTES = 256 << 20
UNITS = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}
CASES = ("explicit", "transparent", "none")


def build():
    """The release miner (build/release); returns its path."""
    release = os.path.join(ROOT, "build", "release")
    subprocess.run(["cmake", "-S", ROOT, "-B", release, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", release, "--target", "kuv-miner"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(release, "kuv-miner")


def meminfo(field):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def huge_bytes_in(pid):
    """Bytes of `pid`'s memory on huge pages, transparent and explicit, from its smaps."""
    total = 0
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                m = re.match(r"^(AnonHugePages|Private_Hugetlb|Shared_Hugetlb):\s+(\d+) kB", line)
                if m:
                    total += int(m.group(2)) << 10
    except OSError:
        return None
    return total


def run_case(miner, case, threads, seconds, light):
    """One --benchmark run: (H/s, the miner's huge-pages statement, bytes on huge pages as
    read from its smaps while it hashed)."""
    args = [miner, "--benchmark", str(seconds), "-t", str(threads), "--no-colour"]
    if light:
        args.append("--light")
    if case == "explicit":
        args.append("--large-pages")
    if case == "none":
        args = [sys.executable, NO_THP] + args
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    hashing = threading.Event()

    def read():
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if "huge pages: " in line:
                hashing.set()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    on_huge = None
    # Read half-way through the hashing, when the kernel has placed everything it will.
    if hashing.wait(600):
        time.sleep(max(1, seconds / 2))
        on_huge = huge_bytes_in(proc.pid)
    try:
        proc.wait(600 + seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    reader.join(5)
    text = "\n".join(lines)
    result = re.search(r"result: ([0-9.]+) ([kMG]?)H/s", text)
    statement = re.search(r"huge pages: (.*)$", text, re.M)
    rate = float(result.group(1)) * UNITS[result.group(2)] if result else None
    if rate is None:
        print("  %s: no result\n%s" % (case, text), file=sys.stderr)
    return rate, statement.group(1) if statement else "-", on_huge


def fmt(value, digits=1):
    return "-" if value is None else "%.*f" % (digits, value)


def spread(values):
    values = [v for v in values if v is not None]
    if len(values) < 2:
        return None
    return 100 * (max(values) - min(values)) / statistics.median(values)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=60, help="hashing time of each run")
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--light", action="store_true", help="light mode: a smoke run")
    ap.add_argument("--set-hugepages", type=int, default=0, metavar="N",
                    help="set vm.nr_hugepages to N for the run (root), restored at the end")
    args = ap.parse_args()
    miner = build()
    memory = CACHE_BYTES + (0 if args.light else DATASET_BYTES)
    # Cache, dataset (full mode), a scratchpad per thread, and a page of slack for each.
    needed = (CACHE_BYTES >> 21) + 1 + args.threads + (0 if args.light else
                                                          (DATASET_BYTES >> 21) + 1)

    old_pages = None
    if args.set_hugepages:
        with open(NR_HUGEPAGES) as f:
            old_pages = f.read().strip()
        with open(NR_HUGEPAGES, "w") as f:
            f.write(str(args.set_hugepages))
        print("vm.nr_hugepages %s -> %s (free %d)" % (old_pages, args.set_hugepages,
                                                     meminfo("HugePages_Free")), file=sys.stderr)
    try:
        cases = list(CASES)
        if meminfo("HugePages_Free") < needed:
            print("explicit left out: %d huge pages free, %d needed (--set-hugepages)" % (
                meminfo("HugePages_Free"), needed), file=sys.stderr)
            cases.remove("explicit")
        runs = {case: [] for case in cases}
        for round_number in range(args.rounds):
            shift = round_number % len(cases)
            for case in cases[shift:] + cases[:shift]:
                rate, statement, on_huge = run_case(miner, case, args.threads, args.seconds,
                                                    args.light)
                runs[case].append((rate, statement, on_huge))
                print("  round %d, %s: %s H/s; %s; smaps %s MiB on huge pages" % (
                    round_number + 1, case, fmt(rate), statement,
                    fmt(on_huge / 2**20 if on_huge is not None else None, 0)), file=sys.stderr)
    finally:
        if old_pages is not None:
            with open(NR_HUGEPAGES, "w") as f:
                f.write(old_pages)
            print("vm.nr_hugepages back to %s" % old_pages, file=sys.stderr)

    rates = {case: median([r for r, _, _ in runs[case]]) for case in cases}
    base = rates.get("explicit")
    print("| huge pages | H/s (median) | spread | against explicit | on huge pages, miner's line "
          "| on huge pages, smaps (share of %s) |" % ("cache" if args.light else "cache and dataset"))
    print("|---|---|---|---|---|---|")
    for case in cases:
        rate = rates[case]
        statements = sorted(set(s for _, s, _ in runs[case]))
        on_huge = median([h for _, _, h in runs[case]])
        print("| %s | %s | %s %% | %s | %s | %s MiB (%s %%) |" % (
            case, fmt(rate), fmt(spread([r for r, _, _ in runs[case]])),
            fmt(100 * rate / base, 1) + " %" if base and rate else "-", "; ".join(statements),
            fmt(on_huge / 2**20 if on_huge is not None else None, 0),
            fmt(100 * on_huge / memory if on_huge is not None else None, 1)))
    print("\n%s mode, %d thread(s), %d-second runs, medians of %d rounds; measured %s on %s, "
          "%d cores" % ("light" if args.light else "full", args.threads, args.seconds,
                        args.rounds, time.strftime("%Y-%m-%d"), os.uname().nodename,
                        os.cpu_count()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
