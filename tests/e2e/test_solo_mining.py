"""Solo mining against the fake node, which checks every block with its own code and
RandomX: blocks accepted, a refused block written down, a block solved on older work of the
same tip, and a node that goes away while a block is being sent and then returns.

Usage: python3 test_solo_mining.py --miner PATH
"""
import os
import tempfile
import time
import unittest

import kuvnode
from solo_support import (PAYOUT_SCRIPT, Miner, assert_stopped_at_blocks, miner_path, run,
                          solo_args)

MINER = None
TAG_PUSH = "0b" + b"/kuv-miner/".hex()


class SoloMining(unittest.TestCase):
    def setUp(self):
        self.node = kuvnode.Node(height=500, payout_script=PAYOUT_SCRIPT)
        self.port = self.node.start()
        self.workdir = tempfile.TemporaryDirectory()
        self.miner = None

    def tearDown(self):
        if self.miner is not None:
            self.miner.stop()
        self.node.stop()
        self.workdir.cleanup()

    def start_miner(self, *extra):
        self.miner = Miner(MINER, solo_args(self.port, *extra), cwd=self.workdir.name)
        return self.miner

    def test_three_blocks_are_accepted_and_the_run_ends_with_zero(self):
        self.node.add_transactions(4)
        status, miner = run(MINER, solo_args(self.port, "--blocks", "3"), timeout=240,
                            cwd=self.workdir.name)
        assert_stopped_at_blocks(self, status, miner, self.node, self.workdir.name, 3)
        self.assertTrue(all(s["verdict"] is None for s in self.node.submissions))
        for height, block in enumerate(self.node.blocks, start=500):
            self.assertEqual(block["height"], height)
            self.assertEqual(block["payout_script"], PAYOUT_SCRIPT.hex())
            self.assertEqual(block["coinbase_script_sig"][:6], kuvnode.height_push(height).hex())
            self.assertEqual(block["coinbase_script_sig"][6:30], TAG_PUSH)
            self.assertIn(f"accept   block {height} ACCEPTED by the node", miner.messages())
        self.assertEqual(len(self.node.blocks[0]["txids"]), 5)  # the mempool went into the first
        # The long poll answered at once for the third block's tip, but no work was due. (A
        # 5-second poll answered once the node had taken that block may have brought work
        # before the miner read the node's verdict: what the workers find on it is accounted
        # for above.)
        third = next(s["time"] for s in self.node.submissions
                     if s["hex"] == self.node.blocks[2]["hex"])
        if not [t for t in self.node.plain_polls if t > third]:
            self.assertEqual(miner.count(r"^job .* height 503 "), 0, miner.output())

    def test_refused_block_is_written_down_and_older_work_is_rebuilt_with_its_own_transactions(self):
        reason = "bad cb/amount: x"
        self.node.refuse_blocks = reason
        miner = self.start_miner("--blocks", "1")
        self.assertTrue(miner.wait_for(r"^miner    the block as sent is in ", 120), miner.output())
        name = "kuv-miner-rejected-500-bad-cb-amount--x.hex"
        self.assertIn(f"error    the node rejected block 500: {reason}", miner.messages())

        # Newer work on the same tip: the miner fetches it but keeps hashing its first work.
        self.node.add_transactions(3)
        self.assertTrue(self.node.wait_for(
            lambda: any(t["transactions"] for t in self.node.templates), 30), miner.output())
        self.node.refuse_blocks = None

        assert_stopped_at_blocks(self, miner.wait(120), miner, self.node, self.workdir.name, 1)
        self.assertEqual(self.node.blocks[0]["height"], 500)
        self.assertEqual(len(self.node.blocks[0]["txids"]), 1)  # the first work had none
        later = [t for block in self.node.blocks[1:] for t in block["txids"][1:]]
        self.assertEqual(len(self.node.mempool) + len(later), 3)

        refused = [s["hex"] for s in self.node.submissions if s["verdict"] == reason]
        self.assertIn(name, os.listdir(self.workdir.name))
        with open(os.path.join(self.workdir.name, name)) as f:
            self.assertEqual(f.read(), refused[-1] + "\n")

    def test_block_found_while_the_node_is_away_is_taken_when_it_returns(self):
        miner = self.start_miner("--blocks", "1")
        self.assertTrue(miner.wait_for(r"^miner    node     height 499, building 500$", 60),
                        miner.output())
        self.node.down = True  # before RandomX is ready, so before the first hash

        self.assertTrue(miner.wait_for(r"^warn     the node did not answer: ", 60), miner.output())
        self.assertTrue(miner.wait_for(
            r"^warn     block 500 did not reach the node: the node's reply had no HTTP headers\. "
            r"Sending it again every 2 s until the node takes it or its tip moves on\.$", 120),
            miner.output())
        time.sleep(5)  # tries every 2 s meanwhile, said once
        self.assertEqual(miner.count(r"block 500 did not reach the node"), 1, miner.output())
        self.node.down = False

        lost = assert_stopped_at_blocks(self, miner.wait(60), miner, self.node,
                                        self.workdir.name, 1)
        self.assertEqual(self.node.blocks[0]["height"], 500)
        self.assertTrue(all(s["verdict"] is None for s in self.node.submissions))
        self.assertNotIn(500, lost)


if __name__ == "__main__":
    MINER = miner_path()
    unittest.main()
