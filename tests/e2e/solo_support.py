"""What the solo end-to-end scripts share: the --miner argument, a regtest payout address
with its script, and a miner process whose log is followed line by line.

Every wait is bounded; `stop()` sends SIGINT to the one process started here and, if that
does not end it in time, SIGKILL -- always by its PID.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time

import kuvaddr

PAYOUT = kuvaddr.address_for("p2wpkh", "regtest", bytes(range(20)))
PAYOUT_SCRIPT = kuvaddr.script_for(PAYOUT, "regtest")
TIMESTAMP = r"^\d\d:\d\d:\d\d "


def miner_path():
    """Takes --miner PATH off the command line, leaving the rest for unittest."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--miner", required=True)
    args, rest = parser.parse_known_args(sys.argv[1:])
    sys.argv[1:] = rest
    return os.path.abspath(args.miner)


def solo_args(port, *extra, user="u", password="p", address=PAYOUT):
    args = ["--solo", "--network", "regtest", "--rpc", f"127.0.0.1:{port}"]
    if user is not None:
        args += ["--rpcuser", user, "--rpcpassword", password]
    return args + ["-u", address, "--light", "-t", "1", "--no-colour", *extra]


class Miner:
    def __init__(self, path, args, env=None, cwd=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=full_env, cwd=cwd)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        with self._lock:
            return "\n".join(self.lines)

    def messages(self):
        """The log lines without their time stamps."""
        with self._lock:
            return [re.sub(TIMESTAMP, "", line) for line in self.lines if re.match(TIMESTAMP, line)]

    def count(self, pattern):
        return sum(1 for line in self.messages() if re.search(pattern, line))

    def wait_for(self, pattern, timeout, count=1):
        """True once `count` log lines match; False on time-out or when the miner exited."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(pattern) >= count:
                return True
            if self.proc.poll() is not None:
                self._reader.join(2)
                return self.count(pattern) >= count
            time.sleep(0.05)
        return False

    def wait(self, timeout):
        """The exit status, or None when the miner is still running after `timeout`."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._finish()
        return status

    def stop(self, timeout=30):
        """SIGINT, then SIGKILL after `timeout`; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._finish()
        return self.proc.returncode

    def _finish(self):
        self._reader.join(5)
        self.proc.stdout.close()


def run(path, args, timeout, env=None, cwd=None):
    """Runs the miner to its end (killing it after `timeout`); returns (status, Miner)."""
    miner = Miner(path, args, env=env, cwd=cwd)
    status = miner.wait(timeout)
    if status is None:
        miner.stop()
        status = "timed out"
    return status, miner
