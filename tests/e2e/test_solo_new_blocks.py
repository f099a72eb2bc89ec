"""A new tip reaches the workers at once, by long polling and by ZeroMQ notifications, against
the fake node; a node without long polling is polled as before; a held long poll does not
delay Ctrl-C; a long poll that fails or a publisher that vanishes and returns does not
disturb mining.

The node swallows the miner's blocks (success, but the tip stays), so that every tip change
is one the test made. Whether the miner took the new tip at once is seen from outside: the
node's record of the template request that handed it out, and then the first block the node
receives that builds on it. The tip is moved right after one of the miner's 5-second polls,
so that poll cannot be the carrier before about 5 s have passed.

Usage: python3 test_solo_new_blocks.py --miner PATH
"""
import tempfile
import time
import unittest

import kuvnode
from solo_support import (PAYOUT_SCRIPT, UNEXPECTED_WARNING, Miner, miner_path,
                          assert_taken_promptly, solo_args)

MINER = None


class NewBlocks(unittest.TestCase):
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

    def wait_for_block_on(self, tip, timeout):
        """The node time of the first block submitted on `tip`, or None."""
        def found():
            return next((s["time"] for s in self.node.submissions if s["prev"] == tip), None)
        self.node.wait_for(lambda: found() is not None, timeout)
        return found()

    def move_tip_after_a_poll(self):
        """Moves the tip right after one of the miner's 5-second polls; returns (that poll's
        time, the new tip)."""
        seen = len(self.node.plain_polls)
        self.assertTrue(self.node.wait_for(lambda: len(self.node.plain_polls) > seen, 15),
                        self.miner.output())
        polled = self.node.plain_polls[-1]
        self.node.move_tip()
        return polled, self.node.tip_hash

    def assert_prompt(self, polled, tip):
        """The miner took the new tip well inside the 5-second poll, and mined on it."""
        arrived = self.wait_for_block_on(tip, 60)
        self.assertIsNotNone(arrived, self.miner.output())
        assert_taken_promptly(self, self.node, self.miner, tip, polled)
        return arrived

    def test_long_poll_brings_each_new_tip(self):
        self.start_miner()
        for _ in range(2):
            polled, tip = self.move_tip_after_a_poll()
            arrived = self.assert_prompt(polled, tip)
            # Carried by the long poll: one was answered before the block came, and no
            # 5-second poll handed out the new tip before that answer. (A 5-second poll may
            # still come in between on a loaded machine, whose node fixture records a poll
            # late while it checks a block; it then finds the old tip or comes too late.)
            answered = [p["answered"] for p in self.node.longpolls
                        if p["answered"] is not None and polled < p["answered"] <= arrived]
            self.assertTrue(answered, self.miner.output())
            served = zip(self.node.plain_polls, self.node.plain_poll_tips)
            self.assertFalse([t for t, given in served if given == tip and t < min(answered)])
        # Each long poll passed back the id of the newest template.
        ids = [t["longpollid"] for t in self.node.templates]
        self.assertTrue(all(p["id"] in ids for p in self.node.longpolls))
        self.assertGreaterEqual(len([p for p in self.node.longpolls if p["answered"]]), 2)
        self.assertFalse(self.miner.count(UNEXPECTED_WARNING),
                         self.miner.output())

    def test_node_without_longpollid_is_polled_as_before(self):
        self.node.longpoll = False
        self.start_miner()
        polled, tip = self.move_tip_after_a_poll()
        arrived = self.wait_for_block_on(tip, 60)
        self.assertIsNotNone(arrived, self.miner.output())
        # Only the next 5-second poll could bring it.
        self.assertTrue([t for t in self.node.plain_polls if polled < t < arrived])
        self.assertEqual(self.node.longpolls, [])
        self.assertNotIn("long poll", self.miner.output())

    def test_ctrl_c_ends_the_miner_while_a_long_poll_is_held(self):
        self.start_miner()
        self.assertTrue(self.node.wait_for(
            lambda: any(p["answered"] is None for p in self.node.longpolls), 30))
        time.sleep(1)
        # Far below the 30-second receive limit of an ordinary call; the hold itself is endless.
        self.assertEqual(self.miner.stop(timeout=10), 0, self.miner.output())
        self.miner = None

    def test_failing_long_poll_warns_once_retries_and_mining_goes_on(self):
        self.node.longpoll_error = "long polling is switched off here"
        self.start_miner()
        self.assertTrue(self.node.wait_for(lambda: len(self.node.longpolls) >= 3, 30),
                        self.miner.output())
        starts = [p["started"] for p in self.node.longpolls]
        self.assertTrue(all(b - a >= 4.5 for a, b in zip(starts, starts[1:])), starts)
        self.assertEqual(self.miner.count(
            r"^warn +the long poll failed: getblocktemplate: long polling is switched off "
            r"here\. The 5-second poll carries on; trying it again every 5 s\.$"), 1,
            self.miner.output())
        # The 5-second poll still brings new tips.
        polled, tip = self.move_tip_after_a_poll()
        self.assertIsNotNone(self.wait_for_block_on(tip, 60), self.miner.output())

    def test_zmq_notification_brings_each_new_tip_and_survives_its_publisher(self):
        self.node.longpoll = False
        endpoint = self.node.start_zmq()
        self.start_miner("--zmq", endpoint)
        self.assertIn(f"miner    zmq      hashblock notifications from {endpoint}",
                      self.miner.messages())
        time.sleep(1)  # the subscription reaches the publisher
        for _ in range(2):
            self.assert_prompt(*self.move_tip_after_a_poll())

        # The publisher vanishes: the 5-second poll carries on alone.
        self.node.stop_zmq()
        polled, tip = self.move_tip_after_a_poll()
        self.assertIsNotNone(self.wait_for_block_on(tip, 60), self.miner.output())

        # It returns on the same port, and first sends what is not a notification, again
        # until the subscriber is back (a publisher's messages reach only those connected);
        # it is warned about once.
        self.node.start_zmq(int(endpoint.rsplit(":", 1)[1]))
        ignored = r"^warn +ignored a message from " + endpoint + " that is not a hashblock " \
                  r"notification"
        deadline = time.monotonic() + 60
        while not self.miner.count(ignored) and time.monotonic() < deadline:
            for frames in ([b"hashblock"], [b"hashblock", b"\x01" * 31, b"\x00" * 4],
                           [b"hashblockx", b"\x01" * 32, b"\x00" * 4],
                           [b"hashblock", b"\x01" * 32, b"\x00" * 4, b"extra"]):
                self.node.zmq_send(frames)
            self.miner.wait_for(ignored, 1)
        self.assert_prompt(*self.move_tip_after_a_poll())
        self.assertEqual(self.miner.count(ignored), 1, self.miner.output())
        self.assertEqual(self.miner.proc.poll(), None)


if __name__ == "__main__":
    MINER = miner_path()
    unittest.main()
