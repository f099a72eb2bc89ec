#!/usr/bin/python3
"""How long a share takes from the worker that found it to the pool, in pool mining against
the fixture pool, over TCP and over TLS.

The pool says nothing between shares (no new jobs, only its replies), as real pools are
quiet between jobs. Two times are taken for every share, both on the machine's monotonic
clock:
- sent: from the worker handing the share over to its last byte going to the socket, from
  the miner's own share trace (KUV_MINER_SHARE_TRACE: hand-over and send time per share);
- arrived: from the same hand-over to the pool reading the share (the pool's own clock).
The script prints the median, the 90th percentile and the worst of each, per transport.
Runs under the system python3 (python3-cryptography for the TLS certificate).

Usage: bench/share_latency.py [--miner build/release/kuv-miner] [--shares 200]
                              [--difficulty 3e-9] [--transports tcp,tls]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))

import kuvpool  # noqa: E402
import tlscerts  # noqa: E402
from minerproc import Miner  # noqa: E402
from perf_table import KEY, build  # noqa: E402


def read_trace(path):
    """{nonce hex: (hand-over, sent) in seconds} from the miner's share trace."""
    shares = {}
    with open(path) as trace:
        for line in trace:
            queued_ns, sent_ns, _job, nonce = line.split()
            shares[nonce] = (int(queued_ns) / 1e9, int(sent_ns) / 1e9)
    return shares


def describe(name, seconds):
    ms = sorted(s * 1000 for s in seconds)
    p90 = ms[min(len(ms) - 1, int(len(ms) * 0.9))]
    return "%-8s median %8.3f ms   p90 %8.3f ms   worst %8.3f ms" % (
        name, statistics.median(ms), p90, ms[-1])


def measure(miner_path, transport, shares, difficulty, directory):
    context, url, extra = None, "stratum+tcp://127.0.0.1:%d", []
    if transport == "tls":
        cert = tlscerts.self_signed(directory, "127.0.0.1")
        context = tlscerts.server_context(*cert)
        url = "stratum+ssl://127.0.0.1:%d"
        extra = ["--tls-fingerprint", tlscerts.fingerprint(cert[0])]
    pool = kuvpool.Pool(difficulty=difficulty, nbits=0x1D00FFFF, tls=context, seed=KEY)
    port = pool.start()
    trace = os.path.join(directory, "trace-%s.txt" % transport)
    miner = Miner(miner_path, ["-o", url % port, *extra, "-u", "kuv1qlatency", "-t", "1",
                               "--light", "--no-colour"], env={"KUV_MINER_SHARE_TRACE": trace})
    try:
        if not pool.wait_for(lambda: len(pool.shares) >= shares, 60 + shares * 5):
            raise SystemExit("only %d shares arrived:\n%s" % (len(pool.shares), miner.output()))
    finally:
        miner.stop()
        pool.stop()
    traced = read_trace(trace)
    arrived = [s for s in pool.shares if s.nonce in traced]
    sent = [traced[s.nonce][1] - traced[s.nonce][0] for s in arrived]
    reached = [s.time - traced[s.nonce][0] for s in arrived]
    print("%s: %d shares" % (transport.upper(), len(arrived)))
    print("  " + describe("sent", sent))
    print("  " + describe("arrived", reached))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--miner", help="the binary to measure (default: build the release one)")
    parser.add_argument("--shares", type=int, default=200)
    parser.add_argument("--difficulty", type=float, default=3e-9,
                        help="the pool's share difficulty (3e-9: about two shares a second "
                             "with one light thread)")
    parser.add_argument("--transports", default="tcp,tls")
    args = parser.parse_args()
    miner_path = args.miner or build()[0]
    directory = tempfile.mkdtemp(prefix="kuv-share-latency-")
    try:
        for transport in args.transports.split(","):
            measure(miner_path, transport, args.shares, args.difficulty, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
