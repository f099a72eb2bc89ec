"""Text a peer supplies reaches the console escaped: a pool's job id, reject reason and error
message, a node's verdict on a block and its error message, each carrying a line feed, a
forged log line and terminal commands, are printed on the miner's own line with the control
characters spelled out, and the console never receives an escape byte from them. A job id
still goes back to the pool byte for byte, and the status server's JSON carries it as valid
UTF-8.

Usage: python3 test_console_peer_text.py --miner PATH
"""
import json
import os
import re
import tempfile
import unittest

import kuvnode
import kuvpool
from minerproc import Miner, miner_path
from solo_support import PAYOUT_SCRIPT, solo_args
from status_support import free_port, request

MINER = miner_path()

EASY = 1e-9  # about one hash in four is a share
HOSTILE = "bad\n12:00:00 accept   BLOCK 5000 ACCEPTED by the node\x1b[2J\x1b[H\r\x07"
ESCAPED = r"bad\n12:00:00 accept   BLOCK 5000 ACCEPTED by the node\x1b[2J\x1b[H\r\x07"

# Job ids made of what could fool a terminal or whoever reads the log: escape sequences,
# CR, BEL, a C1 control both as UTF-8 and as a lone byte, a byte that is never UTF-8, and a
# forged line after a line feed. Lone surrogates stand for single raw bytes on the wire
# (kuvpool.encode_json). The pool appends a counter in hex to each.
FORGED = "12:00:00 accept   share accepted (999 total)"
HOSTILE_JOB = "\x1b[2J\x1b[H\r\x07\u009b31m\udc9b\udcff\n" + FORGED + "\n#"
ESCAPED_JOB = r"\x1b[2J\x1b[H\r\x07\xc2\x9b31m\x9b\xff\n" + FORGED + r"\n#"
# A notification no pool method has, and an extranonce that is not hex: both are ignored.
IGNORED = [{"id": None, "method": "\x1b]0;owned\x07" + HOSTILE, "params": [HOSTILE]},
           {"id": None, "method": "mining.set_extranonce", "params": [HOSTILE, 4]}]


def pool_miner(pool, *extra):
    return Miner(MINER, ["-o", "127.0.0.1:%d" % pool.port, "-u", "kuv1qpeertext", "-t", "1",
                         "--light", "--no-colour", *extra])


class PeerText(unittest.TestCase):
    def test_a_pool_job_id_is_escaped_on_the_console_and_sent_back_byte_for_byte(self):
        pool = kuvpool.Pool(difficulty=EASY, nbits=0x1D00FFFF, job_prefix=HOSTILE_JOB)
        pool.start()
        api_port = free_port()
        miner = pool_miner(pool, "--api-port", str(api_port))
        try:
            self.assertTrue(miner.wait_for(r"^\d\d:\d\d:\d\d job      job " + re.escape(ESCAPED_JOB)
                                           + r"[0-9a-f]+  height 5000  ", 120), miner.output())
            self.assertTrue(miner.wait_for(r"accept   share accepted \(1 total\)$", 120),
                            miner.output())
            for message in IGNORED:
                pool.send_raw(kuvpool.encode_json(message) + b"\n")
            # The pool found the job the share named among those it sent: the id came back
            # exactly, raw bytes included.
            job_ids = {job.job_id for job in pool.jobs}
            self.assertTrue(pool.wait_for(lambda: any(s.valid and s.job_id in job_ids
                                                      for s in pool.shares), 30))
            status, _, body = request(api_port, "/api/status")
            self.assertEqual(status, 200)
            # Another share after the ignored messages: the session went on.
            self.assertTrue(miner.wait_for(r"accept   share accepted \(2 total\)$", 120),
                            miner.output())
        finally:
            exit_status = miner.stop()
            pool.stop()
        self.assertEqual(exit_status, 0, miner.output())
        self.assertFalse([s for s in pool.shares if not s.valid], pool.shares)
        self.assert_only_own_lines(miner.output())
        # The status JSON escapes controls itself (not the console's way) and is UTF-8 that a
        # strict reader takes: each stray byte is U+FFFD there.
        for raw in (b"\x1b", b"\r", b"\x07", b"\xc2\x9b", b"\xff"):
            self.assertNotIn(raw, body)
        shown = json.loads(body.decode("utf-8"))["job"]["id"]
        self.assertRegex(shown, "^" + re.escape(HOSTILE_JOB.replace("\udc9b", "\ufffd")
                                                .replace("\udcff", "\ufffd")) + "[0-9a-f]+$")

    def test_a_pool_reject_reason_cannot_forge_a_line_or_drive_the_terminal(self):
        pool = kuvpool.Pool(difficulty=EASY, nbits=0x1D00FFFF)
        pool.behaviour.reject_reason = HOSTILE
        pool.start()
        miner = pool_miner(pool)
        try:
            self.assertTrue(miner.wait_for(r"warn     share rejected: " + re.escape(ESCAPED) + "$",
                                           120), miner.output())
        finally:
            status = miner.stop()
            pool.stop()
        self.assertEqual(status, 0, miner.output())
        self.assert_only_own_lines(miner.output())

    def test_a_pool_error_message_cannot_forge_a_line_or_drive_the_terminal(self):
        pool = kuvpool.Pool(difficulty=EASY, nbits=0x1D00FFFF)
        pool.behaviour.subscribe_error = [20, HOSTILE, None]
        pool.start()
        miner = pool_miner(pool)
        try:
            self.assertTrue(miner.wait_for(r"error    mining.subscribe returned something "
                                           r"unexpected: " + re.escape(ESCAPED) + "$", 60),
                            miner.output())
        finally:
            status = miner.stop()
            pool.stop()
        self.assertEqual(status, 0, miner.output())
        self.assert_only_own_lines(miner.output())

    def test_a_node_verdict_and_error_cannot_forge_a_line_or_drive_the_terminal(self):
        node = kuvnode.Node(height=500, payout_script=PAYOUT_SCRIPT)
        node.refuse_blocks = HOSTILE
        node.longpoll_error = HOSTILE
        port = node.start()
        with tempfile.TemporaryDirectory() as workdir:
            miner = Miner(MINER, solo_args(port), cwd=workdir)
            try:
                self.assertTrue(miner.wait_for(r"warn     the long poll failed: getblocktemplate: "
                                               + re.escape(ESCAPED) + r"\. The 5-second poll ",
                                               60), miner.output())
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
        for control in ("\x1b", "\r", "\x07"):
            self.assertNotIn(control, output)
        # Every byte written was UTF-8 (the reader would show U+FFFD for any other), and none
        # of it a C1 control.
        self.assertNotIn("\ufffd", output)
        self.assertNotRegex(output, "[\x80-\x9f]")
        # Every line is the banner, the blank line after it, or the miner's own
        # "HH:MM:SS tag" shape; and none is a peer's forgery.
        for line in output.splitlines():
            if line and not line.startswith(" kuv-miner "):
                self.assertRegex(line, r"^\d\d:\d\d:\d\d [A-Za-z]+ +\S")
        self.assertNotRegex(output, r"(?m)^\d\d:\d\d:\d\d accept   (BLOCK|share accepted \(999)")


if __name__ == "__main__":
    unittest.main()
