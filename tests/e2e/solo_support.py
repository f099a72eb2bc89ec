"""What the solo end-to-end scripts share: the --miner argument, a regtest payout address
with its script, the solo command line, a miner whose log messages are matched without
their time stamps, and the account every solo run owes for the blocks it found.
"""
import os
import re

import kuvaddr
import minerproc
from minerproc import miner_path  # noqa: F401  (the scripts take it from here)

PAYOUT = kuvaddr.address_for("p2wpkh", "regtest", bytes(range(20)))
PAYOUT_SCRIPT = kuvaddr.script_for(PAYOUT, "regtest")


# The warning solo_args makes due: --rpcpassword on the command line is in the process list;
# and any other, but for the 30-second status line's count of blocks not accepted when all it
# counts is a block still waiting for the node's verdict (none unsent, none refused), which a
# fixture judging blocks slowly on a loaded machine makes due at any tick.
PASSWORD_WARNING = r"^warn +--rpcpassword is visible "
UNEXPECTED_WARNING = (r"^warn +(?! |--rpcpassword is visible |\d+ block\(s\) found have NOT "
                      r"been accepted: 0 not sent, 0 refused by the node\.)")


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


def served_at(node, tip, after):
    """The node's time of the first template request after `after` that handed out `tip`: a
    plain poll that found it, or a long poll answered then (the tip is what moved it), or
    None. A new tip is prompt when the miner asked for it at once; how soon a block on it
    follows is a matter of hashing and of the fixture judging blocks, which a loaded machine
    slows at will."""
    times = [t for t, given in zip(node.plain_polls, node.plain_poll_tips)
             if given == tip and t > after]
    times += [p["answered"] for p in node.longpolls
              if p["answered"] is not None and p["answered"] > after]
    return min(times, default=None)


# Well inside the 5-second poll, and far above what a long poll or a notification needs.
PROMPT_SECONDS = 4.0


def assert_taken_promptly(test, node, miner, tip, after):
    """`miner` asked `node` for `tip` within PROMPT_SECONDS of `after`, when it came."""
    served = served_at(node, tip, after)
    test.assertIsNotNone(served, miner.output())
    test.assertLess(served - after, PROMPT_SECONDS, miner.output())


def run(path, args, timeout, env=None, cwd=None):
    """Runs the miner to its end (killing it after `timeout`); returns (status, Miner)."""
    miner = Miner(path, args, env=env, cwd=cwd)
    status = miner.wait(timeout)
    if status is None:
        miner.stop()
        status = "timed out"
    return status, miner


# What the miner says of a block that did not make it, with the block's height; the first
# four also make the run end with 1.
_LOST = r"^error +block (\d+)(?: was NOT sent| is lost| was still waiting|: the miner stopped)"
_REFUSED = r"^error +the node rejected block (\d+):"
_KEPT = r"^miner +(?:what was solved|the block as sent) is in (\S+)"


def assert_blocks_accounted(test, miner, node, workdir):
    """Every block the miner solved ends accepted by the node, or refused or lost with a
    line and a file of its own; once the miner says a block of its own took a height,
    nothing more is sent for it. How many blocks a worker solves before the miner acts on a verdict is a
    race, so that is all a test may ask of them. Returns the heights reported lost."""
    messages = miner.messages()

    def heights(pattern):
        return {int(m.group(1)) for m in map(re.compile(pattern).search, messages) if m}
    lost = heights(_LOST)
    found = heights(r"^BLOCK +worker \d+ solved height (\d+)!")
    taken = {block["height"] for block in node.blocks}
    test.assertLessEqual(found, taken | lost | heights(_REFUSED), miner.output())
    test.assertEqual(set(os.listdir(workdir)),
                     {m.group(1) for m in map(re.compile(_KEPT).search, messages) if m})
    # Once the miner says it, the height is done: nothing more is sent for it. (Before then
    # it may rightly send more: the node's verdict was lost, or came after the call's
    # deadline.) A line is read after it was written, so a request the node read later was
    # sent after the miner knew.
    taken_on = {block["height"]: _previous(block["hex"]) for block in node.blocks}
    for said, line in miner.matching(r"accept +block (\d+) ACCEPTED by the node$"):
        prev = taken_on.get(int(re.search(r"block (\d+) ACCEPTED", line).group(1)))
        test.assertIsNotNone(prev, line)
        later = [d for d in node.submissions + node.dropped_submissions
                 if d["arrived"] > said and _previous(d["hex"]) == prev]
        test.assertFalse(later, miner.output())
    return lost


def assert_stopped_at_blocks(test, status, miner, node, workdir, blocks):
    """A --blocks run ended as the design says: at least that many blocks taken, the stop
    announced and no new work handed out after it, every block found accounted for, and the
    exit status 1 only for a block that was lost. Returns the heights reported lost."""
    lost = assert_blocks_accounted(test, miner, node, workdir)
    test.assertEqual(status, 1 if lost else 0, miner.output())
    test.assertGreaterEqual(len(node.blocks), blocks, miner.output())
    test.assertGreaterEqual(miner.count(r"^accept +block \d+ ACCEPTED by the node$"), blocks)
    messages = miner.messages()
    reached = f"miner    reached --blocks {blocks}; stopping"
    test.assertIn(reached, messages, miner.output())
    after = messages[messages.index(reached):]
    test.assertFalse([m for m in after if m.startswith("job ")], miner.output())
    return lost


def _previous(block_hex):
    """The previous block hash of a block given as hex, in display order."""
    return bytes.fromhex(block_hex[8:72])[::-1].hex()
