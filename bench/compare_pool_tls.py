#!/usr/bin/env python3
"""Pool mode over plain TCP and over TLS, side by side: two miners (light mode, the same
thread count) run at the same time against two fixture pools, one plain and one TLS with a
pinned self-signed certificate, so that both see the same load on the machine. Each miner's
rate is read from its own 30-second status lines; the first line covers the start-up and is
left out. TLS carries a few lines a second, so the two rates should agree within noise.

    python3 bench/compare_pool_tls.py [--miner PATH] [--threads 1] [--seconds 125]

Without --miner it builds the release binary (build/release) first. Prints a Markdown table.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time

import perf_table
import tlscerts
import kuvpool
from perf_table import UNITS
from minerproc import Miner

STATS = r"stats    ([0-9.]+) ([kMG]?)H/s .* total (\d+) hashes$"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--miner", help="use this binary instead of building build/release")
    ap.add_argument("--threads", type=int, default=1, help="mining threads of each miner")
    ap.add_argument("--seconds", type=int, default=125,
                    help="run length (a status line every 30 s; the first is left out)")
    args = ap.parse_args()
    miner = os.path.abspath(args.miner) if args.miner else perf_table.build()[0]

    directory = tempfile.mkdtemp(prefix="kuv-tls-bench-")
    pools, miners = {}, {}
    try:
        cert = tlscerts.self_signed(directory, "127.0.0.1")
        for kind in ("tcp", "tls"):
            tls = tlscerts.server_context(*cert) if kind == "tls" else None
            pools[kind] = kuvpool.Pool(difficulty=1e-6, tls=tls)
            port = pools[kind].start()
            url = ("stratum+ssl://127.0.0.1:%d" if tls else "127.0.0.1:%d") % port
            # A pin belongs to its TLS pool; the plain one takes none.
            pin = ["--tls-fingerprint", tlscerts.fingerprint(cert[0])] if tls else []
            miners[kind] = Miner(miner, ["-o", url, *pin, "-u", "kuv1qperf", "-t",
                                         str(args.threads), "--light", "--no-colour"])
        time.sleep(args.seconds)
    finally:
        for m in miners.values():
            m.stop()
        for p in pools.values():
            p.stop()
        shutil.rmtree(directory, ignore_errors=True)

    print("| transport | threads | 30 s rates after the first (H/s) | mean H/s | hashes |")
    print("|---|---|---|---|---|")
    for kind in ("tcp", "tls"):
        lines = [re.search(STATS, text) for _, text in miners[kind].matching(STATS)]
        rates = [float(m.group(1)) * UNITS[m.group(2)] for m in lines[1:]]
        hashes = lines[-1].group(3) if lines else "-"
        mean = "%.1f" % (sum(rates) / len(rates)) if rates else "-"
        print("| %s | %d | %s | %s | %s |" % (kind, args.threads,
                                             ", ".join("%.1f" % r for r in rates), mean, hashes))
    print("\nmeasured %s on %s, %d cores, both at once" % (
        time.strftime("%Y-%m-%d"), os.uname().nodename, os.cpu_count()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
