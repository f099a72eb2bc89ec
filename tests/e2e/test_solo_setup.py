"""Solo runs that end before any hashing: --check, the cookie found through HOME, refused
credentials and a payout address of another network, against the fake node; a --zmq
endpoint off this machine, refused unless the configuration file confirms it.

Usage: python3 test_solo_setup.py --miner PATH
"""
import os
import re
import tempfile
import unittest

import kuvnode
from solo_support import PASSWORD_WARNING, PAYOUT, PAYOUT_SCRIPT, miner_path, run, solo_args

MINER = None
SUMMARY = [
    r"^miner    solo     no pool; building blocks against 127\.0\.0\.1:\d+$",
    r"^miner    address  " + PAYOUT + "$",
    r"^miner    network  regtest$",
    r"^miner    threads  1 of \d+ cores, normal priority$",
    r"^miner    randomx  light \(256 MiB cache\)",
]


class SoloSetup(unittest.TestCase):
    def setUp(self):
        self.node = None

    def tearDown(self):
        if self.node is not None:
            self.node.stop()

    def start_node(self, **kwargs):
        kwargs.setdefault("payout_script", PAYOUT_SCRIPT)
        self.node = kuvnode.Node(**kwargs)
        return self.node.start()

    def test_check_accepted_builds_one_proposal_and_hashes_nothing(self):
        port = self.start_node(height=1)
        self.node.add_transactions(3)
        status, miner = run(MINER, solo_args(port, "--check"), timeout=60)
        # solo_args passes --rpcpassword, and the miner warns that the process list shows it.
        messages = [m for m in miner.messages() if not re.match(PASSWORD_WARNING, m)]
        self.assertEqual(status, 0, miner.output())
        for line, pattern in zip(messages, SUMMARY):
            self.assertRegex(line, pattern)
        self.assertEqual(messages[5:], [
            "miner    node     height 0, building 1",
            "miner    check    building block 1 with 3 transaction(s) from the mempool",
            "accept   the node accepts this block. Everything except the proof of work is "
            "correct: the coinbase, the treasury output, the witness commitment, the merkle "
            "root and the transactions.",
            "miner    nothing was mined and nothing was submitted.",
        ])
        self.assertEqual(len(self.node.proposals), 1)
        self.assertEqual(self.node.submissions, [])

    def test_check_refused_exits_one_with_the_verdict(self):
        port = self.start_node()
        self.node.refuse_blocks = "bad-cb-payee"
        status, miner = run(MINER, solo_args(port, "--check"), timeout=60)
        self.assertEqual(status, 1, miner.output())
        self.assertEqual(miner.messages()[-1], "error    the node refused the block: bad-cb-payee")
        self.assertEqual(len(self.node.proposals), 1)

    def test_cookie_is_found_through_home(self):
        with tempfile.TemporaryDirectory() as home:
            cookie = os.path.join(home, ".kuv", "regtest", ".cookie")
            port = self.start_node(rpcuser=None, cookie_path=cookie)
            status, miner = run(MINER, solo_args(port, "--check", user=None), timeout=60,
                                env={"HOME": home})
            self.assertEqual(status, 0, miner.output())
            self.assertIn("miner    auth     cookie   " + cookie, miner.messages())
            self.assertEqual(len(self.node.proposals), 1)

    def test_explicit_user_prints_no_auth_line(self):
        port = self.start_node()
        status, miner = run(MINER, solo_args(port, "--check"), timeout=60)
        self.assertEqual(status, 0, miner.output())
        self.assertNotIn("auth     cookie", miner.output())

    def test_first_refresh_failures_exit_one_before_hashing(self):
        cases = [
            ("bad credentials", {}, {"password": "wrong"},
             "error    the node refused the credentials (HTTP 401). Either pass --rpcuser and "
             "--rpcpassword matching kuv.conf, or let the miner read <datadir>/.cookie -- which "
             "only works if the node has no rpcuser set."),
            ("address of another network", {}, {"address": "kuv1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnl7puz9"},
             "error    that is a another chain address (prefix 'kuv'), not a KUV one. "
             "Expected 'kuvrt1...'"),
            ("no treasury", {"devfee_override": kuvnode.ABSENT}, {},
             "error    getblocktemplate returned no `devfee` field. This node is not a KUV node, "
             "or is older than the treasury rule. A coinbase without the treasury output is "
             "rejected by consensus with bad-cb-devfee-amount, so every block built from it "
             "would be wasted."),
        ]
        for name, node_switches, arg_changes, want in cases:
            with self.subTest(name):
                port = self.start_node()
                for key, value in node_switches.items():
                    setattr(self.node, key, value)
                status, miner = run(MINER, solo_args(port, **arg_changes), timeout=60)
                self.node.stop()
                self.node = None
                self.assertEqual(status, 1, miner.output())
                self.assertEqual(miner.messages()[-1], want)
                self.assertNotIn("preparing RandomX", miner.output())

    def test_zmq_endpoint_off_this_machine_needs_the_files_confirmation(self):
        remote = "tcp://10.0.0.5:28332"
        unconfirmed = (
            f"error: --zmq {remote} is not on this machine. A ZeroMQ publisher can make the "
            "miner hold any amount of memory, so one elsewhere is trusted as the node is: if it "
            f"is, confirm it with the line 'zmq-remote = {remote}' in the configuration file\n")
        # --check ends before the subscriber connects: nothing is sent to these endpoints.
        cases = [
            ("loopback tcp", ["--zmq", "tcp://127.0.0.1:28332"], None, 0, ""),
            ("localhost", ["--zmq", "tcp://localhost:28332"], None, 0, ""),
            ("a Unix socket", ["--zmq", "ipc:///run/kuvd/hashblock.sock"], None, 0, ""),
            ("remote, unconfirmed", ["--zmq", remote], None, 2, unconfirmed),
            ("remote, a file without the confirmation", ["--zmq", remote], "network = regtest\n",
             2, unconfirmed),
            ("remote, confirmed by the file", ["--zmq", remote], f"zmq-remote = {remote}\n", 0,
             ""),
            ("remote, both in the file", [], f"zmq = {remote}\nzmq-remote = {remote}\n", 0, ""),
            ("remote, the file confirms another", ["--zmq", remote],
             "zmq-remote = tcp://10.0.0.6:28332\n", 2,
             f"error: zmq-remote = tcp://10.0.0.6:28332 does not name the --zmq endpoint "
             f"{remote}; it must be the same text exactly ('zmq-remote = {remote}')\n"),
            ("confirmed on the command line", ["--zmq", remote, "--zmq-remote", remote], None, 2,
             "error: zmq-remote is read only from the configuration file (--config), where it "
             "confirms a --zmq endpoint on another machine\n"),
        ]
        port = self.start_node()
        with tempfile.TemporaryDirectory() as folder:
            for name, args, file_text, want_status, want_stderr in cases:
                with self.subTest(name):
                    extra = ["--check", *args]
                    if file_text is not None:
                        path = os.path.join(folder, "kuv-miner.conf")
                        with open(path, "w") as f:
                            f.write(file_text)
                        extra += ["--config", path]
                    status, miner = run(MINER, solo_args(port, *extra), timeout=60)
                    self.assertEqual(status, want_status, miner.output())
                    self.assertEqual(miner.stderr.decode(), want_stderr)
                    if want_status == 2:
                        self.assertEqual(miner.output(), "")  # before the banner


if __name__ == "__main__":
    MINER = miner_path()
    unittest.main()
