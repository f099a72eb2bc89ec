"""Runs the README's "Try it without a pool" commands: the test pool started as a script,
the miner pointed at it in light mode, until the pool has verified a share.

Only the port (a free one instead of 3333), the miner's path and a cap of two threads are
changed; everything else comes from the README, so the two cannot drift apart.

Usage: python3 test_try_without_pool.py --miner PATH
"""
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time
import unittest

from minerproc import Miner, miner_path

MINER = miner_path()
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def readme_commands():
    """The pool and miner command lines of the README section, split into words."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Try it without a pool\n", 1)[1].split("\n## ", 1)[0]
    block = section.split("```sh\n", 1)[1].split("```", 1)[0]
    pool = miner = None
    for line in block.splitlines():
        words = [w for w in shlex.split(line, comments=True) if w != "&"]
        if words[:2] == ["python3", "tests/fixtures/kuvpool.py"]:
            pool = words[2:]
        elif words[:1] == ["./run.sh"]:
            miner = words[1:]
    return pool, miner


class PoolScript:
    """kuvpool.py run the way the README runs it, its output read on a thread."""

    def __init__(self, args):
        self.lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tests", "fixtures", "kuvpool.py"), *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def find(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while time.monotonic() < deadline:
            with self._lock:
                for line in self.lines:
                    match = regex.search(line)
                    if match:
                        return match
            if self.proc.poll() is not None:
                self._reader.join(2)
                deadline = min(deadline, time.monotonic())
            time.sleep(0.05)
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait(10)
        self._reader.join(5)
        return status


class TryWithoutPool(unittest.TestCase):
    def test_readme_commands_get_a_share_verified_by_the_pool(self):
        pool_args, miner_args = readme_commands()
        self.assertIsNotNone(pool_args, "no kuvpool.py line in the README section")
        self.assertIsNotNone(miner_args, "no ./run.sh line in the README section")
        self.assertIn("--light", miner_args)

        pool = PoolScript(pool_args + ["--port", "0"])
        miner = None
        try:
            listening = pool.find(r"^listening on 127\.0\.0\.1:(\d+)", 30)
            self.assertIsNotNone(listening, "\n".join(pool.lines))
            port = listening.group(1)
            args = list(miner_args)
            if "-o" in args:
                args[args.index("-o") + 1] = "127.0.0.1:" + port
            else:
                args += ["-o", "127.0.0.1:" + port]
            miner = Miner(MINER, args + ["-t", "2"])
            self.assertTrue(miner.wait_for(r"share accepted", 240), miner.output())
            # The pool's own verdict, from its own RandomX check.
            self.assertIsNotNone(pool.find(r" accepted( BLOCK)? hash ", 30),
                                 "\n".join(pool.lines))
            self.assertEqual(miner.stop(), 0)
            miner = None
        finally:
            if miner is not None:
                miner.stop()
            pool_status = pool.stop()
        self.assertEqual(pool_status, 0)
        summary = pool.find(r"^summary: submitted (\d+) valid (\d+) invalid (\d+)", 5)
        self.assertIsNotNone(summary, "\n".join(pool.lines))
        self.assertGreaterEqual(int(summary.group(2)), 1)
        self.assertEqual(int(summary.group(3)), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
