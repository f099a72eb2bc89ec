"""Solo mining against a node that misbehaves on the wire, judged by the fake node: a reply
that never ends, a reply that trickles, a node slow to judge a block, submitblock calls
closed unanswered until the node takes the block, until its tip moves on, or until Ctrl-C,
replies lost after the node took the block, and verdicts that say only that the node has
it. A block that did not make it is in a file whose last line the fake node itself accepts
as a block; a block is accepted only when the node's best chain holds it, and the status
counts never go down.

Usage: python3 test_solo_node_faults.py --miner PATH
"""
import os
import re
import tempfile
import time
import unittest

import kuvnode
from code_constants import constant
from status_support import free_port, get_json
from solo_support import (PAYOUT_SCRIPT, Miner, assert_stopped_at_blocks, miner_path, run,
                          solo_args)

MINER = None
HARD_BITS = 0x1D00FFFF  # no block in a test's lifetime
DROP_ALL = 10 ** 9
RETRY = constant("solo/block_submit.h", "kRetryMs") / 1000
CALL_DEADLINE = constant("solo/node_rpc.h", "kCallDeadlineMs") / 1000
MAX_REPLY = constant("solo/node_rpc.h", "kMaxReplyBytes")


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def read_lost_file(path):
    """The seven lines of a lost-block file, as a list."""
    with open(path) as f:
        text = f.read()
    assert text.endswith("\n"), text
    return text[:-1].split("\n")


class NodeFaults(unittest.TestCase):
    def setUp(self):
        self.node = None
        self.workdir = tempfile.TemporaryDirectory()
        self.miner = None

    def tearDown(self):
        if self.miner is not None:
            self.miner.stop()
        if self.node is not None:
            self.node.stop()
        self.workdir.cleanup()

    def start(self, *extra, **node_args):
        self.node = kuvnode.Node(height=500, payout_script=PAYOUT_SCRIPT, **node_args)
        port = self.node.start()
        self.miner = Miner(MINER, solo_args(port, *extra), cwd=self.workdir.name)
        return port

    def wait_for_held_long_poll(self):
        """Once a long poll is held the engine is built: the miner is at its working size."""
        self.assertTrue(self.node.wait_for(
            lambda: any(p["answered"] is None for p in self.node.longpolls), 120),
            self.miner.output())

    def attempts_of_first_block(self):
        if not self.node.dropped_submissions:
            return []
        first = self.node.dropped_submissions[0]["hex"]
        return [d["time"] for d in self.node.dropped_submissions if d["hex"] == first]

    def assert_retry_spacing(self, attempts):
        """The node's times of the tries of one block: the second comes at once (before the
        2-s timer could have run out: only other blocks never tried go first), and each later
        one 2 s after the one before it ended. Nothing but a stuck submitter makes a try
        later than the one after it would have been due."""
        self.assertGreaterEqual(len(attempts), 3, attempts)
        self.assertLess(attempts[1] - attempts[0], RETRY, attempts)
        for before, after in zip(attempts[1:], attempts[2:]):
            # The node records a try before it closes the connection, and the miner counts
            # the 2 s from when it saw it closed, in whole milliseconds.
            self.assertGreater(after - before, RETRY - 0.002, attempts)
            self.assertLess(after - before, 3 * RETRY, attempts)

    def assert_lost_file_holds_a_valid_block(self, name, state=None):
        lines = read_lost_file(os.path.join(self.workdir.name, name))
        self.assertEqual(len(lines), 7, lines)
        self.assertEqual(lines[0], "height 500")
        self.assertRegex(lines[2], r"^extranonce2 [0-9a-f]{8}$")
        self.assertEqual(lines[4][7:], lines[6][6:6 + 160])  # the header starts the block
        self.assertTrue(lines[6].startswith("block "), lines[6])
        block_hex = lines[6][6:]
        # Exactly what was sent, and a block the node accepts on the chain it was built for.
        self.assertIn(block_hex, [d["hex"] for d in self.node.dropped_submissions])
        block = bytes.fromhex(block_hex)
        verdict = (self.node.check_block_on(state, block) if state is not None
                   else self.node.check_block(block, check_pow=True))
        self.assertIsNone(verdict)
        return lines

    def test_endless_reply_is_refused_at_64_mib_and_mining_goes_on(self):
        port = self.start(bits=HARD_BITS)
        self.wait_for_held_long_poll()
        before = peak_memory_kib(self.miner.proc.pid)

        self.node.endless_replies = True
        self.node.add_transactions(1)  # the held long poll answers, endlessly
        limit = (r"the node's reply is larger than 64 MiB; the miner stopped reading it\. Is it "
                 rf"really kuvd that answers at 127\.0\.0\.1:{port}\?")
        self.assertTrue(self.miner.wait_for(rf"warn +the node did not answer: {limit}$", 60),
                        self.miner.output())
        self.assertTrue(self.miner.wait_for(rf"warn +the long poll failed: {limit}", 60),
                        self.miner.output())
        after = peak_memory_kib(self.miner.proc.pid)
        self.node.endless_replies = False
        print(f"VmHWM before {before // 1024} MiB, after endless replies {after // 1024} MiB "
              f"(+{(after - before) // 1024} MiB)", flush=True)
        # Each endless reply was cut off near the limit, not read on.
        self.assertTrue(self.node.wait_for(lambda: len(self.node.endless_bytes) >= 2, 30))
        self.assertTrue(all(sent <= 2 * MAX_REPLY for sent in self.node.endless_bytes),
                        self.node.endless_bytes)
        if not os.environ.get("KUV_SANITIZE"):
            # Two readers (the poll and the long poll) hold at most one limit each.
            self.assertLess(after - before, 3 * MAX_REPLY // 1024, (before, after))

        # The node recovers: its next template is taken again.
        polls = len(self.node.templates)
        self.assertTrue(self.node.wait_for(lambda: len(self.node.templates) > polls + 1, 30))
        self.assertIsNone(self.miner.proc.poll())
        self.assertEqual(self.miner.stop(), 0, self.miner.output())
        self.miner = None

    def test_trickling_node_ends_the_call_at_30_s(self):
        port = self.start(bits=HARD_BITS)
        self.wait_for_held_long_poll()
        polls = len(self.node.plain_polls)
        self.node.trickle_seconds = 2
        self.assertTrue(self.node.wait_for(lambda: len(self.node.plain_polls) > polls, 15))
        asked = self.node.plain_polls[polls]
        pattern = (rf"warn +the node did not answer: the node at 127\.0\.0\.1:{port} did not "
                   r"finish its answer within 30 s \(\d+ bytes received\); it may be overloaded$")
        self.assertTrue(self.miner.wait_for(pattern, 60), self.miner.output())
        warned = self.miner.matching(pattern)[0][0]
        # The node notes the call once it has read it, a little after the miner's deadline
        # began; the ceiling is for a deadline not kept at all.
        self.assertGreater(warned - asked, CALL_DEADLINE - 1, self.miner.output())
        self.assertLess(warned - asked, CALL_DEADLINE + 10, self.miner.output())
        self.assertEqual(self.miner.count(r"did not finish its answer"), 1)

        # The miner asks again, and Ctrl-C does not wait out the trickle.
        polls = len(self.node.plain_polls)
        self.assertTrue(self.node.wait_for(lambda: len(self.node.plain_polls) > polls, 15))
        time.sleep(1)
        self.assertEqual(self.miner.stop(timeout=20), 0, self.miner.output())
        # This call began after the last one ended (its warning): its own deadline could
        # not have ended it before then.
        self.assertLess(time.monotonic(), warned + CALL_DEADLINE, self.miner.output())
        self.miner = None

    def test_dropped_submissions_are_retried_until_the_node_takes_the_block(self):
        self.node = kuvnode.Node(height=500, payout_script=PAYOUT_SCRIPT)
        self.node.drop_each_block = 3  # however many blocks the worker finds meanwhile
        port = self.node.start()
        status, miner = run(MINER, solo_args(port, "--blocks", "1"), timeout=240,
                            cwd=self.workdir.name)
        assert_stopped_at_blocks(self, status, miner, self.node, self.workdir.name, 1)
        # The block taken at 500 is one the miner kept sending: again at once, then every 2 s.
        first = self.node.blocks[0]
        self.assertEqual(first["height"], 500)
        tries = [d["time"] for d in self.node.dropped_submissions if d["hex"] == first["hex"]]
        self.assert_retry_spacing(tries)
        # (The node notes the taking only once it has checked the block, so this is a floor.)
        taken_at = next(s["time"] for s in self.node.submissions if s["hex"] == first["hex"])
        self.assertGreater(taken_at - tries[-1], RETRY - 0.002)
        self.assertEqual(miner.count(r"^warn +block 500 did not reach the node: the node's reply "
                                     r"had no HTTP headers\. Sending it again every 2 s until "
                                     r"the node takes it or its tip moves on\.$"), 1,
                         miner.output())
        self.assertEqual(miner.count(r"^accept +block 500 ACCEPTED by the node$"), 1)

    def test_workers_hash_on_while_a_slow_node_judges_the_block(self):
        self.node = kuvnode.Node(height=500, payout_script=PAYOUT_SCRIPT)
        self.node.slow_submits = 4
        port = self.node.start()
        status, miner = run(MINER, solo_args(port, "--blocks", "1"), timeout=240,
                            cwd=self.workdir.name)
        # Every hash is a block here: more were found while the node held the first one, and
        # none of them was sent once it was taken.
        assert_stopped_at_blocks(self, status, miner, self.node, self.workdir.name, 1)
        self.assertEqual(self.node.blocks[0]["height"], 500)
        found = [t for t, _ in miner.matching(r"BLOCK +worker 0 solved height 500!")]
        accepted = miner.matching(r"accept +block 500 ACCEPTED by the node$")[0][0]
        self.assertGreaterEqual(len(found), 2, miner.output())
        self.assertLess(found[1], accepted - 1, miner.output())

    def test_block_taken_without_a_reply_is_found_in_the_chain_that_buried_it(self):
        # The node takes every block and loses every reply, and another miner builds on each
        # block at once: the miner's next template is a height above its block, and the only
        # verdict it ever hears on a resend is "duplicate".
        self.node = kuvnode.Node(height=500, payout_script=PAYOUT_SCRIPT)
        self.node.lose_replies = DROP_ALL
        self.node.bury_accepted = True
        port = self.node.start()
        status, miner = run(MINER, solo_args(port, "--blocks", "1"), timeout=240,
                            cwd=self.workdir.name)
        lost = assert_stopped_at_blocks(self, status, miner, self.node, self.workdir.name, 1)
        self.assertEqual(self.node.blocks[0]["height"], 500)
        self.assertNotIn(500, lost, miner.output())
        self.assertEqual(miner.count(r"^accept +block 500 ACCEPTED by the node$"), 1)
        self.assertFalse([n for n in os.listdir(self.workdir.name) if "-500-" in n])

    def test_a_block_the_node_holds_off_its_best_chain_is_lost_not_accepted(self):
        # The node never answers the first try, and answers every later one "inconclusive":
        # it stores the block, but not in its best chain.
        self.start()
        self.node.drop_submits = 1
        self.node.refuse_blocks = "inconclusive"

        def resent_and_heard_inconclusive():
            first = self.node.dropped_submissions[:1]
            return first and any(s["hex"] == first[0]["hex"] and s["verdict"] == "inconclusive"
                                 for s in self.node.submissions)
        self.assertTrue(self.node.wait_for(resent_and_heard_inconclusive, 120),
                        self.miner.output())
        state = self.node.chain_state()
        self.node.move_tip()  # another miner's block takes height 500
        self.assertTrue(self.miner.wait_for(
            r"^error +block 500 is lost: the node's best chain holds another block at height "
            r"500 \(the last try: the node answered \"inconclusive\"\)$", 30),
            self.miner.output())

        self.node.refuse_blocks = None
        self.assertTrue(self.miner.wait_for(r"^accept +block 501 ACCEPTED by the node$", 120),
                        self.miner.output())
        self.assertEqual(self.miner.stop(), 1, self.miner.output())
        self.assertEqual(self.miner.count(r"^accept +block 500 "), 0, self.miner.output())
        # The first block is in a file, and so is every other block of height 500: one sent
        # and held off the chain, or one found too late to be sent; each valid on the chain
        # it was built for.
        sent = {d["hex"] for d in self.node.dropped_submissions + self.node.submissions}
        kept = {}
        for name in os.listdir(self.workdir.name):
            lines = read_lost_file(os.path.join(self.workdir.name, name))
            self.assertEqual(lines[0], "height 500")
            kept[lines[6][6:]] = lines[5]
        self.assertIn(self.node.dropped_submissions[0]["hex"], kept)
        for block_hex, reason in kept.items():
            self.assertIsNone(self.node.check_block_on(state, bytes.fromhex(block_hex)))
            if block_hex in sent:
                self.assertEqual(reason, 'reason the node\'s best chain holds another block at '
                                         'height 500; the last try: the node answered '
                                         '"inconclusive"')
            else:
                self.assertEqual(reason, "reason the node's tip moved on to height 500 before "
                                         "it took the block; it was not sent yet")
        self.miner = None

    def test_block_counts_only_grow_while_siblings_are_superseded(self):
        # Every hash is a block, and the node holds each for 2 s: more blocks of the same
        # height are found and wait while the first is judged, and are superseded by it.
        api_port = free_port()
        self.start("--api-port", str(api_port))
        self.node.slow_submits = 2
        seen = []
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            try:
                seen.append(get_json(api_port, "/api/status")["blocks"])
            except OSError:
                pass  # not serving yet
            if seen and seen[-1]["superseded"] >= 1 and seen[-1]["accepted"] >= 1:
                break
            time.sleep(0.1)
        self.assertTrue(seen and seen[-1]["superseded"] >= 1 and seen[-1]["accepted"] >= 1,
                        (seen[-1:], self.miner.output()))
        for key in ("found", "accepted", "refused", "lost", "superseded"):
            values = [blocks[key] for blocks in seen]
            self.assertEqual(values, sorted(values), key)
        self.assertGreaterEqual(self.miner.count(
            r"^miner +the block the node took for height \d+ supersedes the other one\(s\) of "
            r"ours found for that height; they are not sent$"), 1, self.miner.output())
        # Nothing is lost or refused, and none of what was found is unaccounted for beyond
        # the blocks of the next height still waiting, and one the worker is handing over.
        last = seen[-1]
        self.assertEqual((last["lost"], last["refused"]), (0, 0))
        self.assertLessEqual(last["found"] - last["accepted"] - last["superseded"],
                             constant("solo/block_submit.h", "kMaxWaitingPerHeight") + 1, last)

    def test_block_the_node_never_took_is_lost_once_its_tip_moves_on(self):
        self.start()
        self.node.drop_submits = DROP_ALL
        self.assertTrue(self.node.wait_for(lambda: len(self.attempts_of_first_block()) >= 3, 120),
                        self.miner.output())
        state = self.node.chain_state()
        self.node.move_tip()
        self.assertTrue(self.miner.wait_for(
            r"^error +block 500 is lost: the node's tip moved on to height 500 before it took "
            r"the block \(the last try: the node's reply had no HTTP headers\)$", 30),
            self.miner.output())
        sent_before = len(self.node.dropped_submissions)
        lines = self.assert_lost_file_holds_a_valid_block("kuv-miner-lost-500-500.1.txt", state)
        self.assertEqual(lines[5], "reason the node's tip moved on to height 500 before it took "
                                   "the block; the last try: the node's reply had no HTTP headers")

        # Nothing more is sent for the old height, and the new one is mined and taken.
        self.node.drop_submits = 0
        self.assertTrue(self.miner.wait_for(r"^accept +block 501 ACCEPTED by the node$", 120),
                        self.miner.output())
        late = self.node.dropped_submissions[sent_before:] + self.node.submissions
        self.assertFalse([d for d in late if bytes.fromhex(d["hex"])[4:36] == state[0]])
        self.assertEqual(self.miner.stop(), 1, self.miner.output())
        self.miner = None

    def test_ctrl_c_finds_a_block_in_the_chain_when_its_reply_was_lost(self):
        # The node takes the block and loses every reply, and hands out no long poll: the
        # miner could learn of its block only from the next 5-second poll, and is stopped
        # first (almost always; either way the block must end accepted).
        self.node = kuvnode.Node(height=500, payout_script=PAYOUT_SCRIPT)
        self.node.longpoll = False
        self.node.lose_replies = DROP_ALL
        port = self.node.start()
        self.miner = Miner(MINER, solo_args(port), cwd=self.workdir.name)
        self.assertTrue(self.node.wait_for(lambda: self.node.lost_replies, 120),
                        self.miner.output())
        self.assertEqual(self.miner.stop(timeout=20), 0, self.miner.output())
        self.assertEqual(self.miner.count(r"^accept +block 500 ACCEPTED by the node$"), 1,
                         self.miner.output())
        self.assertEqual(self.node.blocks[0]["height"], 500)
        self.assertFalse(os.listdir(self.workdir.name))
        self.miner = None

    def test_ctrl_c_writes_down_a_block_still_waiting_for_the_node(self):
        self.start()
        self.node.drop_submits = DROP_ALL
        self.assertTrue(self.node.wait_for(lambda: len(self.attempts_of_first_block()) >= 3, 120),
                        self.miner.output())
        self.assert_retry_spacing(self.attempts_of_first_block()[:3])

        stopping = time.monotonic()
        status = self.miner.stop(timeout=20)
        self.assertLess(time.monotonic() - stopping, 10)
        self.assertEqual(status, 1, self.miner.output())
        messages = self.miner.messages()
        self.assertIn("error    block 500 was still waiting for the node when the miner stopped: "
                      "the node's reply had no HTTP headers", messages)
        self.assertIn("miner    what was solved is in kuv-miner-lost-500-500.1.txt -- keep it, it "
                      "is a block nobody can rebuild later", messages)
        self.assertRegex(messages[-1], r"^error    \d+ solved block\(s\) were never sent")
        self.assertEqual(self.miner.count(r"did not reach the node"), 1, self.miner.output())
        lines = self.assert_lost_file_holds_a_valid_block("kuv-miner-lost-500-500.1.txt")
        self.assertEqual(lines[5], "reason the miner stopped while the node had not taken the "
                                   "block; the last try: the node's reply had no HTTP headers")
        # One file per block still waiting, none overwritten.
        names = os.listdir(self.workdir.name)
        self.assertTrue(all(re.fullmatch(r"kuv-miner-lost-500-500\.1(-\d+)?\.txt", n)
                            for n in names), names)
        self.assertEqual(len(names), int(re.match(r"error +(\d+)", messages[-1]).group(1)))
        self.miner = None


if __name__ == "__main__":
    MINER = miner_path()
    unittest.main()
