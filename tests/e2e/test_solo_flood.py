"""What the node sends cannot flood the solo miner's memory or CPU, against the fake node:
a ZeroMQ frame of 300 MiB is refused by the socket and later notifications still count; a
flood of hashblock notifications costs the node a handful of getblocktemplate calls, and a
new tip inside it is still asked for at once and mined on; a mempool replaced by thousands of large
transactions on every template leaves the miner's memory flat, and every block it finds on
that work is still rebuilt exactly; a node that answers every long poll at once with a fresh
id gets at most two long polls a second.

The miner's memory is read from /proc/<pid>/status; the node counts its own calls and judges
every block. Figures are printed to stderr for the record.

Usage: python3 test_solo_flood.py --miner PATH
"""
import json
import os
import sys
import tempfile
import time
import unittest

import kuvnode
from code_constants import constant
from solo_support import (PAYOUT_SCRIPT, UNEXPECTED_WARNING, Miner, miner_path,
                          assert_taken_promptly, solo_args)

MINER = None
MIB = 1 << 20
# The least time between the starts of two long polls: LongPoll::kMinIntervalMs in
# solo/long_poll.h (the spacing notifications have too).
LONG_POLL_SPACING = 0.5
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# A sanitizer keeps freed memory in quarantine and adds shadow memory of its own: the figures
# are still printed, but only a plain build is held to the bounds.
BOUNDED = not os.environ.get("KUV_SANITIZE")
# The most the miner holds of the work it handed out (solo/block_template.h).
HELD_BYTES = constant("solo/block_template.h", "kHeldTemplateBytes")
# Besides that, two templates can be in hand at once (the long poll's and the 5-second
# poll's), each as the reply's text, its parsed tree and the work built from it: about the
# reply's size each. The allocator keeps freed memory in the arena of the thread that freed
# it and gives it back only now and then: as much again.
IN_FLIGHT_REPLIES = 2 * 3 * 2
RECONNECT = constant("solo/hashblock_subscriber.h", "kReconnectMs") / 1000


def memory(pid):
    """(VmRSS, VmHWM) of the process in bytes."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def thread_cpu(pid):
    """The CPU seconds of each thread of the process, by thread id."""
    seconds = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        seconds[tid] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime
    return seconds


def record(text):
    print(f"\n[figure] {text}", file=sys.stderr, flush=True)


class Flood(unittest.TestCase):
    def setUp(self):
        self.node = kuvnode.Node(height=500, payout_script=PAYOUT_SCRIPT)
        self.node.swallow_blocks = True
        self.workdir = tempfile.TemporaryDirectory()
        self.miner = None

    def tearDown(self):
        if self.miner is not None:
            self.miner.stop()
        self.node.stop()
        self.workdir.cleanup()

    def start_miner(self, *extra):
        port = self.node.start()
        self.miner = Miner(MINER, solo_args(port, *extra), cwd=self.workdir.name)
        self.assertTrue(self.wait_for_block_on(self.node.tip_hash, 120), self.miner.output())

    def start_notified_miner(self):
        self.node.longpoll = False  # every getblocktemplate is then a plain poll
        endpoint = self.node.start_zmq()
        self.start_miner("--zmq", endpoint)
        time.sleep(1)  # the subscription reaches the publisher
        return endpoint

    def wait_for_block_on(self, tip, timeout):
        """The node time of the first block submitted on `tip`, or None."""
        def found():
            return next((s["time"] for s in self.node.submissions if s["prev"] == tip), None)
        self.node.wait_for(lambda: found() is not None, timeout)
        return found()

    def assert_new_tip_prompt(self):
        """Moves the tip right after one of the miner's 5-second polls, so that only a
        notification can bring it in time; the miner then mines on it."""
        seen = len(self.node.plain_polls)
        self.assertTrue(self.node.wait_for(lambda: len(self.node.plain_polls) > seen, 15),
                        self.miner.output())
        polled = self.node.plain_polls[-1]
        self.node.move_tip()
        tip = self.node.tip_hash
        self.assertIsNotNone(self.wait_for_block_on(tip, 60), self.miner.output())
        assert_taken_promptly(self, self.node, self.miner, tip, polled)

    def assert_nothing_lost(self):
        self.assertIsNone(self.miner.proc.poll(), self.miner.output())
        self.assertEqual([s["verdict"] for s in self.node.submissions if s["verdict"]], [])
        self.assertFalse(self.miner.count(r"NOT sent|no longer held"), self.miner.output())

    def test_oversized_frame_never_enters_and_notifications_go_on(self):
        endpoint = self.start_notified_miner()
        _, before = memory(self.miner.proc.pid)
        self.node.zmq_send([b"hashblock", bytes(300 * MIB), b"\x00" * 4])
        refused = (r"^warn +lost the connection to " + endpoint + r" \(the publisher went away, "
                   r"or sent a frame over 4096 bytes, which is refused\); reconnecting$")
        self.assertTrue(self.miner.wait_for(refused, 60), self.miner.output())
        _, after = memory(self.miner.proc.pid)
        record(f"oversized frame: VmHWM {before / MIB:.1f} MiB before, {after / MIB:.1f} MiB "
               f"after a 300 MiB frame (+{(after - before) / MIB:.1f} MiB)")
        if BOUNDED:
            self.assertLess(after - before, 32 * MIB)
        time.sleep(2 * RECONNECT)  # the subscriber connects again a second later
        self.assertEqual(self.miner.count(refused), 1, self.miner.output())
        self.assert_new_tip_prompt()
        self.assert_nothing_lost()

    def test_flood_of_notifications_costs_the_node_a_handful_of_calls(self):
        self.start_notified_miner()
        start = time.monotonic()
        moves = self.node.flood_hashblock(20000, 2.0, new_tips=3)
        # The newest tip of the flood is taken at once, and mined on.
        tip = self.node.tip_hash
        self.assertIsNotNone(self.wait_for_block_on(tip, 60), self.miner.output())
        assert_taken_promptly(self, self.node, self.miner, tip, moves[-1])
        time.sleep(max(0.0, start + 10 - time.monotonic()))
        calls = [t for t in self.node.plain_polls if start <= t < start + 10]
        record(f"flood: {len(calls)} getblocktemplate calls in the 10 s from the start of "
               f"20000 notifications in 2 s (3 of them new tips)")
        # Three new tips, two 5-second polls, and a few the half-second spacing lets through.
        self.assertLessEqual(len(calls), 12)
        # (A block found on work two tips back may be lost here: the tips are only half a
        # second apart, and such a block could not join the chain anyway.)
        self.assertIsNone(self.miner.proc.poll(), self.miner.output())

    def test_churning_mempool_leaves_memory_flat(self):
        self.start_miner()  # with long polling, which brings every churned template at once
        rss_before, _ = memory(self.miner.proc.pid)
        templates_before = self.node._template_count
        count, size = 2000, 1500
        self.node.start_churn(count=count, size=size, every=0.5)
        start = time.monotonic()
        samples = []  # (seconds since start, VmRSS)
        moved = set()
        limit = None
        # Some tip moves, each bringing work with a full mempool; and then on until the miner
        # was offered more than the limit (a miner that kept every template would break
        # it), which a loaded machine takes longer to serve. A sanitizer's miner is held to
        # no limit, and fetches far fewer.
        def enough():
            if not BOUNDED:
                return templates >= 2
            return limit is not None and templates * count * size > limit
        while time.monotonic() - start < 180:
            elapsed = time.monotonic() - start
            for at in (15, 30):
                if elapsed >= at and at not in moved:
                    moved.add(at)
                    self.node.move_tip()
            samples.append((elapsed, memory(self.miner.proc.pid)[0]))
            templates = self.node._template_count - templates_before
            latest = self.node.templates[-1]
            if limit is None and len(latest["transactions"]) == count:
                limit = HELD_BYTES + IN_FLIGHT_REPLIES * len(json.dumps(latest))
            if elapsed >= 45 and enough():
                break
            time.sleep(0.5)
        self.node.stop_churn()

        peak = max(rss for _, rss in samples)
        bound = f"+{limit / MIB:.0f} MiB" if limit is not None else "unknown"
        record(f"churn: {templates} templates of {count} transactions ({count * size / 1e6:.0f} "
               f"MB) in {samples[-1][0]:.0f} s; VmRSS {rss_before / MIB:.0f} MiB before, "
               f"{peak / MIB:.0f} MiB at most (+{(peak - rss_before) / MIB:.0f} MiB, the bound "
               f"is {bound}), {samples[-1][1] / MIB:.0f} MiB at the end")
        self.assertTrue(enough(), "too few templates to tell")
        if BOUNDED:
            self.assertLess(peak - rss_before, limit)
        # Every tip got a block, rebuilt from the work that was hashed.
        for _, tip in self.node.tip_moves:
            self.assertIsNotNone(self.wait_for_block_on(tip, 60), self.miner.output())
        self.assert_nothing_lost()

    def test_long_poll_answered_at_once_starts_at_most_twice_a_second(self):
        self.start_miner()
        self.node.longpoll_instant = True
        self.node.add_transactions(1)  # the long poll held now answers, and every one after it
        cpu_before = thread_cpu(self.miner.proc.pid)
        start = time.monotonic()
        time.sleep(15)
        seconds = time.monotonic() - start
        cpu_after = thread_cpu(self.miner.proc.pid)
        started = [p for p in self.node.longpolls if start <= p["started"]]
        spent = sorted(cpu_after[t] - cpu_before.get(t, 0.0) for t in cpu_after)
        # The node keeps the tip (it swallows blocks), so the worker soon pauses on work
        # whose blocks are all on their way: what the miner spends is the long polls' cost.
        record(f"instant long polls: {len(started)} in {seconds:.1f} s "
               f"({len(started) / seconds:.1f} a second); the miner used {sum(spent):.2f} s of "
               f"CPU, its busiest thread {spent[-1]:.2f} s")
        self.assertLessEqual(len(started), seconds / LONG_POLL_SPACING + 1, self.miner.output())
        self.assertGreater(len(started), 1, self.miner.output())  # they go on all the same
        # Each answer is a template on the same tip, taken in without a warning.
        self.assertFalse(self.miner.count(UNEXPECTED_WARNING), self.miner.output())
        self.assert_nothing_lost()


if __name__ == "__main__":
    MINER = miner_path()
    unittest.main()
