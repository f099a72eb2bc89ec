#!/usr/bin/python3
"""How long a new chain tip takes to reach the workers in solo mining, against the fake node:
by long polling, by ZeroMQ "hashblock" notifications, and with both off (the 5-second poll
alone).

For each tip change the node moves its tip, at a random moment of the miner's poll cycle,
and two times are taken from that moment:
- work: until the miner prints the job line of the new height (the work is published to
  the workers then, and each worker takes it up before its next hash);
- block: until the node receives the first block built on the new tip, which the workers
  can only have hashed with the new work (so this includes finding it: a few hashes at the
  node's easy target).
The node swallows the miner's blocks (success, tip unchanged), so every tip change is the
script's own. Runs under the system python3 (python3-zmq).

Usage: bench/solo_latency.py --miner build/release/kuv-miner [--changes 12] [--threads 1]
"""
import argparse
import os
import random
import re
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))

import kuvaddr  # noqa: E402
import kuvnode  # noqa: E402
import minerproc  # noqa: E402

PAYOUT = kuvaddr.address_for("p2wpkh", "regtest", bytes(range(20)))


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value is not None:
            return value
        time.sleep(0.01)
    return None


def block_on(node, tip):
    return next((s["time"] for s in node.submissions if s["prev"] == tip), None)


def job_line(miner, height, since):
    pattern = re.compile(rf"job \S+  height {height} ")
    return next((t for t, text in miner.matching(pattern.pattern) if t >= since), None)


def measure(miner_path, mode, changes, threads):
    node = kuvnode.Node(height=500, payout_script=kuvaddr.script_for(PAYOUT, "regtest"))
    node.swallow_blocks = True
    node.longpoll = mode == "long poll"
    port = node.start()
    args = ["--solo", "--network", "regtest", "--rpc", f"127.0.0.1:{port}", "--rpcuser", "u",
            "--rpcpassword", "p", "-u", PAYOUT, "--light", "-t", str(threads), "--no-colour"]
    if mode == "zmq":
        args += ["--zmq", node.start_zmq()]
    work, blocks = [], []
    with tempfile.TemporaryDirectory() as workdir:
        miner = minerproc.Miner(miner_path, args, cwd=workdir)
        try:
            if wait_for(lambda: block_on(node, node.tip_hash), 120) is None:
                raise RuntimeError("the miner found no first block:\n" + miner.output())
            time.sleep(1)
            rng = random.Random(1)
            for _ in range(changes):
                time.sleep(rng.uniform(0.5, 5.5))  # anywhere in the 5-second poll cycle
                node.move_tip()
                moved, tip = node.tip_moves[-1]
                height = node.height
                block = wait_for(lambda: block_on(node, tip), 30)
                job = wait_for(lambda: job_line(miner, height, moved), 5)
                if block is None or job is None:
                    raise RuntimeError(f"tip {height} did not arrive:\n" + miner.output())
                work.append(job - moved)
                blocks.append(block - moved)
        finally:
            miner.stop()
            node.stop()
    return work, blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--miner", required=True)
    parser.add_argument("--changes", type=int, default=12)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    print(f"{args.changes} tip changes per mechanism, light mode, {args.threads} thread(s)")
    print("| mechanism | tip to work, median / worst (s) | tip to first block on it, "
          "median / worst (s) |")
    print("|---|---|---|")
    for mode in ("long poll", "zmq", "both off"):
        work, blocks = measure(os.path.abspath(args.miner), mode, args.changes, args.threads)
        print(f"| {mode} | {statistics.median(work):.3f} / {max(work):.3f} | "
              f"{statistics.median(blocks):.3f} / {max(blocks):.3f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
