"""Solo blocks the fake node accepts by its own checks where a coinbase is easy to get wrong:
a template without a witness commitment (the coinbase must then carry no witness), and the
height where the treasury ends (the node stops sending "devfee").

Usage: python3 test_solo_block_validity.py --miner PATH
"""
import tempfile
import unittest

import kuvnode
from solo_support import PAYOUT_SCRIPT, assert_stopped_at_blocks, miner_path, run, solo_args

MINER = None
WITNESS_HEADER = "6a24aa21a9ed"


class SoloBlockValidity(unittest.TestCase):
    def setUp(self):
        self.node = None
        self.workdir = tempfile.TemporaryDirectory()

    def tearDown(self):
        if self.node is not None:
            self.node.stop()
        self.workdir.cleanup()

    def mine(self, blocks, **node_args):
        """Mines `blocks` blocks against a new node, each run in a directory of its own; a
        worker may solve one more before the stop (see assert_stopped_at_blocks)."""
        self.node = kuvnode.Node(payout_script=PAYOUT_SCRIPT, **node_args)
        port = self.node.start()
        workdir = tempfile.mkdtemp(dir=self.workdir.name)
        status, miner = run(MINER, solo_args(port, "--blocks", str(blocks)), timeout=240,
                            cwd=workdir)
        assert_stopped_at_blocks(self, status, miner, self.node, workdir, blocks)
        self.assertTrue(all(s["verdict"] is None for s in self.node.submissions),
                        self.node.submissions)

    def test_without_a_commitment_the_coinbase_carries_no_witness(self):
        # The node answers "unexpected-witness" to a witness coinbase without a commitment.
        self.mine(2, height=500, witness_commitment=False)
        for block in self.node.blocks:
            self.assertFalse(block["coinbase_has_witness"])
            self.assertFalse(any(o["script"].startswith(WITNESS_HEADER)
                                 for o in block["coinbase_outputs"]))

        # With a commitment the coinbase keeps its witness, as before.
        self.node.stop()
        self.mine(1, height=500)
        self.assertTrue(self.node.blocks[0]["coinbase_has_witness"])

    def test_from_the_treasury_end_the_whole_reward_goes_to_the_payout(self):
        self.mine(2, height=399999, treasury_end_height=400000)
        before, after = self.node.blocks[:2]
        self.assertEqual(before["height"], 399999)
        self.assertEqual([o["value"] for o in before["coinbase_outputs"][:2]],
                         [250_000_000, 4_750_000_000])
        self.assertEqual(before["coinbase_outputs"][0]["script"],
                         self.node.treasury_script.hex())
        self.assertEqual(after["height"], 400000)
        self.assertEqual(after["coinbase_outputs"][0],
                         {"value": 5_000_000_000, "script": PAYOUT_SCRIPT.hex()})
        self.assertEqual(len(after["coinbase_outputs"]), 2)  # the payout and the commitment
        self.assertTrue(after["coinbase_outputs"][1]["script"].startswith(WITNESS_HEADER))
        self.assertNotIn("devfee", self.node.templates[-1])


if __name__ == "__main__":
    MINER = miner_path()
    unittest.main()
