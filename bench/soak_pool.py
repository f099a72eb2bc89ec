#!/usr/bin/env python3
"""Soak run: pool mining in light mode against the fixture pool for a long time, with seed
rotations, difficulty changes, new jobs, reconnects, dropped connections and hostile lines
mixed in. Reports shares submitted/valid/invalid/duplicate, resident memory over time and
the miner's exit status after SIGINT. Not part of the test suite.

    python3 bench/soak_pool.py --miner build/release/kuv-miner --minutes 30 [--threads 1]
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "fixtures"))
import kuvpool  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--miner", required=True)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--difficulty", type=float, default=4e-9)
    ap.add_argument("--rotate-every", type=float, default=240, help="seconds between seed rotations")
    ap.add_argument("--report", help="write the report as JSON here too")
    args = ap.parse_args()

    pool = kuvpool.Pool(difficulty=args.difficulty)
    port = pool.start()
    log_path = "/tmp/kuv-soak-%d.log" % os.getpid()
    log = open(log_path, "wb")
    miner = subprocess.Popen([args.miner, "-o", "127.0.0.1:%d" % port, "-u", "kuv1qsoak",
                              "-t", str(args.threads), "--light", "--no-colour"],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    start = time.monotonic()
    end = start + args.minutes * 60
    difficulties = [args.difficulty, args.difficulty * 2, args.difficulty / 2]
    schedule = [  # (every seconds, action)
        (args.rotate_every, lambda: pool.rotate_seed(via=("notify", "set_seedhash")[
            int(time.monotonic()) % 2])),
        (45, lambda: pool.new_job(clean=False)),
        (70, lambda: pool.set_difficulty(
            difficulties[(difficulties.index(pool.difficulty) + 1) % 3])),
        (170, lambda: pool.send_reconnect()),
        (230, lambda: pool.drop_connections()),
        (25, lambda: pool.send_raw(kuvpool._GARBAGE[int(time.monotonic()) % len(
            kuvpool._GARBAGE)])),
    ]
    due = [start + every for every, _ in schedule]
    samples = []  # (seconds since start, RSS KiB)
    next_sample = start
    while time.monotonic() < end and miner.poll() is None:
        now = time.monotonic()
        for i, (every, action) in enumerate(schedule):
            if now >= due[i]:
                action()
                due[i] = now + every
        if now >= next_sample:
            samples.append((round(now - start), rss_kib(miner.pid)))
            next_sample = now + 30
        time.sleep(0.2)

    alive = miner.poll() is None
    if alive:
        miner.send_signal(signal.SIGINT)
    try:
        status = miner.wait(60)
    except subprocess.TimeoutExpired:
        miner.kill()
        status = "killed after SIGINT was ignored for 60 s"
    pool.stop()
    log.close()

    shares = list(pool.shares)
    keys = [(s.job_id, s.extranonce2, s.ntime, s.nonce) for s in shares]
    first_rotation = start + args.rotate_every
    after_rotation = [kib for t, kib in samples if start + t >= first_rotation + 30]
    report = {
        "minutes": args.minutes,
        "threads": args.threads,
        "alive_until_sigint": alive,
        "exit_status": status,
        "submitted": len(shares),
        "valid": sum(s.valid for s in shares),
        "invalid": sum(not s.valid for s in shares),
        "invalid_reasons": sorted({s.reason for s in shares if not s.valid}),
        "duplicates": len(keys) - len(set(keys)),
        "connections": pool.connections_made,
        "seeds_used": len({s.seed for s in shares}),
        "rss_kib_start": samples[1][1] if len(samples) > 1 else None,
        "rss_kib_after_first_rotation": after_rotation[0] if after_rotation else None,
        "rss_kib_end": samples[-1][1] if samples else None,
        "rss_kib_max_after_first_rotation": max(after_rotation) if after_rotation else None,
        "log": log_path,
    }
    print(json.dumps(report, indent=2))
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"report": report, "rss_samples": samples}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
