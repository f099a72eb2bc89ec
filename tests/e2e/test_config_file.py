"""The configuration file with the real binary: mining to a fixture pool from settings in a
file, the command line winning over them, every kind of bad file refused with exit status 2
and a message naming the file (and the line) before anything starts, and SIGHUP reading
the file again while mining: a new pool list taken without rebuilding RandomX or dropping a
connection that stays listed, the status server moved, a storm of signals and a broken file
survived.

Usage: python3 test_config_file.py --miner PATH
"""
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

import kuvpool
from loopback import free_port
from minerproc import Miner, miner_path

MINER = miner_path()


class ConfigFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "kuv-miner.conf")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, text, mode=0o600):
        with open(self.path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        os.chmod(self.path, mode)

    def test_mines_with_the_files_settings_under_the_command_lines(self):
        with kuvpool.Pool(difficulty=1e-9) as pool:
            self.write("# a rig of the fleet\n"
                       "url = stratum+tcp://127.0.0.1:%d\n"
                       "user = kuv1qfile.rig1\n"
                       "pass = from-the-file\n"
                       "threads = 1\n"
                       "light = true\n"
                       "no-colour = true\n" % pool.port)
            miner = Miner(MINER, ["--config", self.path, "-u", "kuv1qcommandline.rig2"])
            try:
                self.assertTrue(pool.wait_for(lambda: pool.summary()["valid"] >= 1, 120),
                                miner.output())
            finally:
                self.assertEqual(miner.stop(), 0)
        logins = [(c.user, c.password) for c in pool.connections if c.user]
        self.assertEqual(logins, [("kuv1qcommandline.rig2", "from-the-file")])
        self.assertEqual(pool.summary()["invalid"], 0)
        self.assertIn("threads  1", "\n".join(miner.messages()))
        self.assertNotIn("\x1b[", miner.output())

    def test_a_bad_file_stops_before_anything_starts(self):
        big = b"# padding\n" * 1000000  # 10 MB
        cases = [
            # name, file content (None: none written), mode, path, the message after "error: "
            ("missing", None, 0o600, "absent.conf",
             "cannot read the configuration file {path}: No such file or directory"),
            ("directory", None, 0o600, ".", "the configuration file {path} is a directory"),
            ("10 MB", big, 0o600, None,
             "the configuration file {path} is larger than 1 MiB; is it the right file?"),
            ("binary", b"\x7fELF\x02\x01\x01\x00", 0o600, None,
             "{path}:1: holds the control byte 0x7f; a configuration file is text"),
            ("no =", "url = 127.0.0.1:1\nthreads 7\n", 0o600, None,
             "{path}:2: expected key = value"),
            ("twice", "threads = 2\nthreads = 3\n", 0o600, None,
             "{path}:2: threads was already set on line 1; it may be given once"),
            ("unknown", "thread = 2\n", 0o600, None,
             "{path}:1: unknown setting 'thread' (the settings are the long options of "
             "--help, without the dashes)"),
            ("bad value", "api-port = 70000\n", 0o600, None, "{path}:1: --api-port has a bad port"),
            ("secret readable by all", "user = kuv1q\nrpcpassword = hunter2\n", 0o644, None,
             "{path}:2: rpcpassword is a secret, but the file's mode 0644 lets other users "
             "read it; make it private with: chmod 600 {path}"),
        ]
        for name, content, mode, where, message in cases:
            with self.subTest(name):
                path = self.path if where is None else os.path.normpath(
                    os.path.join(self.dir.name, where))
                if content is not None:
                    self.write(content, mode)
                done = subprocess.run([MINER, "--config", path, "-u", "kuv1q", "--light"],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual(done.stderr.decode(),
                                 "error: " + message.format(path=path) + "\n")
                self.assertEqual(done.stdout, b"")  # not even the banner

    def test_a_private_file_may_hold_secrets(self):
        self.write("api-token = s3cret\napi-port = 1\n", 0o640)
        # The token is accepted; the run then stops at the missing address, after the file.
        done = subprocess.run([MINER, "--config", self.path, "--light"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"error: no payout address.", done.stderr)
        self.assertNotIn(b"s3cret", done.stdout + done.stderr)


    def test_sighup_takes_a_new_pool_list_while_mining(self):
        seed = os.urandom(32)  # one key for both pools: a rebuild would be the reload's doing
        with kuvpool.Pool(difficulty=1e-8, seed=seed, job_prefix="a") as a, \
                kuvpool.Pool(difficulty=1e-8, seed=seed, job_prefix="b") as b:
            def settings(*pools, extra=""):
                return "".join("url = 127.0.0.1:%d\n" % pool.port for pool in pools) + \
                    "user = kuv1qrig\nthreads = 1\nlight = true\nno-colour = true\n" + extra

            def reload(text, reloads):
                self.write(text)
                miner.proc.send_signal(signal.SIGHUP)
                self.assertTrue(miner.wait_for(r"(reloaded|reload failed)", 30, count=reloads),
                                miner.output())

            self.write(settings(a))
            miner = Miner(MINER, ["--config", self.path])
            try:
                self.assertTrue(a.wait_for(lambda: a.summary()["valid"] >= 1, 120),
                                miner.output())
                # The pool in use stays listed: its connection is kept.
                reload(settings(b, a).replace("threads = 1", "threads = 2"), 1)
                self.assertIn("warn     reload: threads change at the next restart",
                              miner.messages())
                valid_a = a.summary()["valid"]
                self.assertTrue(a.wait_for(lambda: a.summary()["valid"] > valid_a, 60))
                self.assertEqual(a.connections_made, 1)
                self.assertEqual(b.connections_made, 0)

                # The pool in use is gone from the list: the miner moves, and the status
                # server comes up on the port the file now names.
                api_port = free_port()
                reload(settings(b, extra="api-port = %d\n" % api_port), 2)
                self.assertTrue(b.wait_for(lambda: b.summary()["valid"] >= 1, 60),
                                miner.output())
                with urllib.request.urlopen("http://127.0.0.1:%d/api/status" % api_port,
                                            timeout=10) as answer:
                    self.assertEqual(json.load(answer)["pool"]["port"], b.port)

                # A storm costs a reading a second at most and stops nothing.
                before = miner.count(r"reloaded ")
                started = time.monotonic()
                for _ in range(100):
                    miner.proc.send_signal(signal.SIGHUP)
                elapsed = time.monotonic() - started
                time.sleep(2.5)
                self.assertLessEqual(miner.count(r"reloaded ") - before, elapsed + 3)
                valid_b = b.summary()["valid"]
                self.assertTrue(b.wait_for(lambda: b.summary()["valid"] > valid_b, 60))

                # A file that does not parse leaves everything as it runs.
                reloads = miner.count(r"(reloaded|reload failed)")
                reload("url = 127.0.0.1:%d\nthreads\n" % a.port, reloads + 1)
                self.assertIn("warn     reload failed: %s:2: expected key = value; the running "
                              "settings stay" % self.path, miner.messages())
                valid_b = b.summary()["valid"]
                self.assertTrue(b.wait_for(lambda: b.summary()["valid"] > valid_b, 60))
                self.assertEqual(a.connections_made, 1)
            finally:
                self.assertEqual(miner.stop(), 0)
            messages = miner.messages()
            self.assertEqual(sum(1 for m in messages if "RandomX ready" in m), 1, messages)
            # Every share the miner counted was judged valid by the pool it went to.
            accepted = [m for m in messages if m.startswith("miner    accepted ")][-1]
            self.assertEqual(accepted, "miner    accepted %d, rejected 0, blocks 0" %
                             (a.summary()["valid"] + b.summary()["valid"]))
            self.assertEqual(a.summary()["invalid"] + b.summary()["invalid"], 0)
            self.assertEqual(b.connections_made, 1)


if __name__ == "__main__":
    unittest.main()
