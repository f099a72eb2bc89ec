"""What the solo end-to-end scripts share: the --miner argument, a regtest payout address
with its script, the solo command line, and a miner whose log messages are matched without
their time stamps.
"""
import re

import kuvaddr
import minerproc
from minerproc import miner_path  # noqa: F401  (the scripts take it from here)

PAYOUT = kuvaddr.address_for("p2wpkh", "regtest", bytes(range(20)))
PAYOUT_SCRIPT = kuvaddr.script_for(PAYOUT, "regtest")


def solo_args(port, *extra, user="u", password="p", address=PAYOUT):
    args = ["--solo", "--network", "regtest", "--rpc", f"127.0.0.1:{port}"]
    if user is not None:
        args += ["--rpcuser", user, "--rpcpassword", password]
    return args + ["-u", address, "--light", "-t", "1", "--no-colour", *extra]


class Miner(minerproc.Miner):
    """Matches patterns against the log messages, without their time stamps."""

    def count(self, pattern):
        return sum(1 for line in self.messages() if re.search(pattern, line))

    def wait(self, timeout):
        """The exit status, or None when the miner is still running after `timeout`."""
        return self.wait_exit(timeout)


def run(path, args, timeout, env=None, cwd=None):
    """Runs the miner to its end (killing it after `timeout`); returns (status, Miner)."""
    miner = Miner(path, args, env=env, cwd=cwd)
    status = miner.wait(timeout)
    if status is None:
        miner.stop()
        status = "timed out"
    return status, miner
