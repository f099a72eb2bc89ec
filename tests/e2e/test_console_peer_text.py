"""Text a peer supplies reaches the console escaped: a pool's reject reason and a node's
verdict on a block, each carrying a line feed, a forged log line and terminal commands, are
printed on the miner's own line with the control characters spelled out, and the console
never receives an escape byte from them.

Usage: python3 test_console_peer_text.py --miner PATH
"""
import os
import re
import tempfile
import unittest

import kuvnode
import kuvpool
from minerproc import Miner, miner_path
from solo_support import PAYOUT_SCRIPT, solo_args

MINER = miner_path()

EASY = 1e-9  # about one hash in four is a share
HOSTILE = "bad\n12:00:00 accept   BLOCK 5000 ACCEPTED by the node\x1b[2J\x1b[H\r\x07"
ESCAPED = r"bad\n12:00:00 accept   BLOCK 5000 ACCEPTED by the node\x1b[2J\x1b[H\r\x07"


class PeerText(unittest.TestCase):
    def test_a_pool_reject_reason_cannot_forge_a_line_or_drive_the_terminal(self):
        pool = kuvpool.Pool(difficulty=EASY, nbits=0x1D00FFFF)
        pool.behaviour.reject_reason = HOSTILE
        pool.start()
        miner = Miner(MINER, ["-o", "127.0.0.1:%d" % pool.port, "-u", "kuv1qpeertext", "-t", "1",
                              "--light", "--no-colour"])
        try:
            self.assertTrue(miner.wait_for(r"warn     share rejected: " + re.escape(ESCAPED) + "$",
                                           120), miner.output())
        finally:
            status = miner.stop()
            pool.stop()
        self.assertEqual(status, 0, miner.output())
        self.assert_only_own_lines(miner.output())

    def test_a_node_verdict_cannot_forge_a_line_or_drive_the_terminal(self):
        node = kuvnode.Node(height=500, payout_script=PAYOUT_SCRIPT)
        node.refuse_blocks = HOSTILE
        port = node.start()
        with tempfile.TemporaryDirectory() as workdir:
            miner = Miner(MINER, solo_args(port), cwd=workdir)
            try:
                self.assertTrue(miner.wait_for(r"error    the node rejected block 500: "
                                               + re.escape(ESCAPED) + "$", 120), miner.output())
                self.assertTrue(miner.wait_for(r"the block as sent is in ", 30), miner.output())
            finally:
                miner.stop()
                node.stop()
            # The file name carries no byte of the verdict that is not a letter or digit.
            for name in os.listdir(workdir):
                self.assertRegex(name, r"^kuv-miner-rejected-500-[A-Za-z0-9-]+\.hex$")
        self.assert_only_own_lines(miner.output())

    def assert_only_own_lines(self, output):
        self.assertNotIn("\x1b", output)
        self.assertNotIn("\r", output)
        self.assertNotIn("\x07", output)
        # Every line is one of the miner's own: none begins with the pool's forged clock.
        self.assertFalse([line for line in output.splitlines() if line.startswith("12:00:00 ")])
        self.assertNotRegex(output, r"(?m)^\d\d:\d\d:\d\d accept   BLOCK")


if __name__ == "__main__":
    unittest.main()
