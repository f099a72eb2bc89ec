"""The configuration file with the real binary: mining to a fixture pool from settings in a
file, the command line winning over them, quotes, comments and CR line ends read as meant,
every kind of bad file (one that others may change, or read when it holds a secret, an
invisible character, UTF-16) refused with exit status 2 and a message naming the file (and
the line) before anything starts, a secret on the command line warned about, and SIGHUP
reading the file again while mining: a new pool list taken without rebuilding RandomX or
dropping a connection that stays listed, the status server moved, a storm of signals
survived, and a file that a start would refuse (empty, without user, half-written, a bad
value) changing nothing.

Some cases give the file to another user (chown, setpriv) and need root, as the suite runs;
without it they fail saying so. setfacl comes from Debian's acl package.

Usage: python3 test_config_file.py --miner PATH
"""
import json
import os
import pwd
import re
import shutil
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
# How long a share may take before the run counts as stuck. At difficulty 1e-8 a share takes
# about 43 light hashes: 2 s on a quiet core, and 20 s or more at the 2 H/s that one light
# thread got beside two busy processes and the rest of the suite.
SHARE_CEILING = 300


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

    def need_root(self, what):
        if os.geteuid() != 0:
            self.fail("%s needs root, which the suite runs as; this run is uid %d"
                      % (what, os.geteuid()))

    def setfacl(self, *args):
        self.assertIsNotNone(shutil.which("setfacl"), "setfacl is missing: apt install acl")
        subprocess.run(["setfacl", *args, self.path], check=True)

    def start_until_exit(self, path, prefix=(), extra=()):
        """Runs the miner on the file at `path` (after `prefix`, such as setpriv) to its end."""
        return subprocess.run([*prefix, MINER, "--config", path, "--light", "--no-colour", *extra],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)

    def assert_refused(self, path, message):
        done = self.start_until_exit(path, extra=["-u", "kuv1q"])
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertEqual(done.stderr.decode(), "error: " + message.format(path=path) + "\n")
        self.assertEqual(done.stdout, b"")  # not even the banner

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
                self.assertTrue(pool.wait_for(lambda: pool.summary()["valid"] >= 1, SHARE_CEILING),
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
                self.assert_refused(path, message)

    def test_files_others_may_change_or_read_or_that_hide_a_mistake(self):
        change = ", who could point the miner at any pool or node; fix it with: chmod go-w {path}"
        cases = [
            # name, file content, mode, what to do to it then, the message after "error: "
            ("an ACL lets another user read a secret", "user = kuv1q\napi-token = s3cret\n",
             0o600, lambda: self.setfacl("-m", "u:nobody:r"),
             "{path}:2: api-token is a secret, but the file's ACL gives others access "
             "(user:nobody:r--); make it private with: setfacl -b {path}"),
            ("an ACL lets a group read a secret", "user = kuv1q\nrpcpassword = hunter2\n",
             0o600, lambda: self.setfacl("-m", "g:nogroup:r"),
             "{path}:2: rpcpassword is a secret, but the file's ACL gives others access "
             "(group:nogroup:r--); make it private with: setfacl -b {path}"),
            ("another user's file", "user = kuv1q\nrpccookie = /etc/shadow\n", 0o644,
             lambda: (self.need_root("giving the file to nobody"),
                      os.chown(self.path, pwd.getpwnam("nobody").pw_uid, -1)),
             "the configuration file {path} belongs to nobody, who could point the miner at "
             "any pool or node; only a file of root, who runs the miner, is read; fix it "
             "with: chown root {path}"),
            ("group-writable", "user = kuv1q\n", 0o660, None,
             "the configuration file {path} can be changed by other users (mode 0660)" + change),
            ("world-writable", "user = kuv1q\n", 0o646, None,
             "the configuration file {path} can be changed by other users (mode 0646)" + change),
            ("an ACL lets another user write", "user = kuv1q\n", 0o600,
             lambda: self.setfacl("-m", "u:nobody:rw"),
             "the configuration file {path} can be changed by other users (mode 0660)" + change),
            ("a non-breaking space", "user = kuv1q\nthreads\u00a0= 2\n", 0o600, None,
             "{path}:2: unknown setting 'threads\\u00a0': it holds a non-breaking space, U+00A0"),
            ("a zero-width space", "\u200buser = kuv1q\n", 0o600, None,
             "{path}:1: unknown setting '\\u200buser': it holds a zero-width space, U+200B"),
            ("UTF-16 with its mark", "user = kuv1q\n".encode("utf-16"), 0o600, None,
             "the configuration file {path} is saved as UTF-16, as some editors do: save it "
             "as UTF-8"),
            ("UTF-16 without a mark", "user = kuv1q\n".encode("utf-16-be"), 0o600, None,
             "the configuration file {path} is saved as UTF-16, as some editors do: save it "
             "as UTF-8"),
            ("CR line ends are lines", "user = kuv1q\r\rthreads = 0\r", 0o600, None,
             "{path}:3: --threads must be at least 1"),
            ("a quote left open", 'user = kuv1q\npass = "hunter2 # x\n', 0o600, None,
             "{path}:2: pass: the quote that opens the value is not closed"),
        ]
        for name, content, mode, then, message in cases:
            with self.subTest(name):
                if os.path.exists(self.path):
                    os.remove(self.path)  # a new file: no ACL or owner left from the last case
                self.write(content, mode)
                if then is not None:
                    then()
                self.assert_refused(self.path, message)

    def test_files_only_their_owner_and_group_read_may_hold_secrets(self):
        def shared_group_read():
            # The package's layout: root's file, read by the service's user through its group.
            self.need_root("running the miner as nobody")
            os.chmod(self.dir.name, 0o755)
            os.chown(self.path, 0, pwd.getpwnam("nobody").pw_gid)
            return ["setpriv", "--reuid=nobody", "--regid=%d" % pwd.getpwnam("nobody").pw_gid,
                    "--clear-groups"]

        cases = [
            # name, mode, what to do to the file then (returns the command's prefix)
            ("0600", 0o600, None),
            ("0640", 0o640, None),
            ("an ACL entry its mask reduces to nothing",
             0o600, lambda: self.setfacl("-m", "u:nobody:r,m::-")),
            ("root's 0640 read through the group, as packaged", 0o640, shared_group_read),
        ]
        for name, mode, then in cases:
            with self.subTest(name):
                if os.path.exists(self.path):
                    os.remove(self.path)
                self.write("api-token = s3cret\napi-port = 1\n", mode)
                prefix = (then() if then is not None else None) or []
                # The token is taken; the run then stops at the missing address, after the file.
                done = self.start_until_exit(self.path, prefix)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn(b"error: no payout address.", done.stderr)
                self.assertNotIn(b"s3cret", done.stdout + done.stderr)

    def test_secrets_on_the_command_line_are_warned_about_once_each(self):
        warning = ("warn     --%s is visible to every local user in the process list; put it "
                   "in the configuration file (mode 0600) or, for the token, KUV_MINER_API_TOKEN")
        self.write("light = true\n")
        done = self.start_until_exit(self.path, extra=["--api-token", "s3cret", "--rpcpassword",
                                                       "hunter2", "--api-token", "again"])
        self.assertEqual(done.returncode, 2)
        lines = [re.sub(r"^\d\d:\d\d:\d\d ", "", line)
                 for line in done.stdout.decode().splitlines()]
        self.assertEqual([line for line in lines if "process list" in line],
                         [warning % "api-token", warning % "rpcpassword"])
        # From the file or the environment, a secret stays out of the process list: no warning.
        self.write("api-token = s3cret\nrpcpassword = hunter2\n")
        done = self.start_until_exit(self.path)
        self.assertEqual(done.returncode, 2)
        self.assertNotIn(b"process list", done.stdout)

    def test_quotes_comments_and_cr_line_ends_reach_the_pool_as_meant(self):
        with kuvpool.Pool(difficulty=1e-9) as pool:
            # Old Mac line ends, then Windows ones.
            self.write("# a rig of the fleet\r"
                       'url = "127.0.0.1:%d"   # the pool\r'
                       "user = kuv1qfile.rig7   # rig seven\r\n"
                       'pass = "x #7 \\"quoted\\"" # it holds " #", so it is quoted\r\n'
                       "threads = 1\rlight = true\r" % pool.port)
            miner = Miner(MINER, ["--config", self.path, "--no-colour"])
            try:
                self.assertTrue(pool.wait_for(
                    lambda: any(c.user for c in pool.connections), 60), miner.output())
            finally:
                self.assertEqual(miner.stop(), 0)
        logins = [(c.user, c.password) for c in pool.connections if c.user]
        self.assertEqual(logins, [("kuv1qfile.rig7", 'x #7 "quoted"')])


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
                self.assertTrue(a.wait_for(lambda: a.summary()["valid"] >= 1, SHARE_CEILING),
                                miner.output())
                # The pool in use stays listed: its connection is kept.
                reload(settings(b, a).replace("threads = 1", "threads = 2"), 1)
                self.assertIn("warn     reload: threads change at the next restart",
                              miner.messages())
                valid_a = a.summary()["valid"]
                self.assertTrue(a.wait_for(lambda: a.summary()["valid"] > valid_a, SHARE_CEILING))
                self.assertEqual(a.connections_made, 1)
                self.assertEqual(b.connections_made, 0)

                # The pool in use is gone from the list: the miner moves, and the status
                # server comes up on the port the file now names.
                api_port = free_port()
                reload(settings(b, extra="api-port = %d\n" % api_port), 2)
                self.assertTrue(b.wait_for(lambda: b.summary()["valid"] >= 1, SHARE_CEILING),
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
                self.assertTrue(b.wait_for(lambda: b.summary()["valid"] > valid_b, SHARE_CEILING))

                # A file that does not parse leaves everything as it runs.
                reloads = miner.count(r"(reloaded|reload failed)")
                reload("url = 127.0.0.1:%d\nthreads\n" % a.port, reloads + 1)
                self.assertIn("warn     reload failed: %s:2: expected key = value; the running "
                              "settings stay" % self.path, miner.messages())
                valid_b = b.summary()["valid"]
                self.assertTrue(b.wait_for(lambda: b.summary()["valid"] > valid_b, SHARE_CEILING))
                self.assertEqual(a.connections_made, 1)
            finally:
                self.assertEqual(miner.stop(), 0)
            messages = miner.messages()
            self.assertEqual(sum(1 for m in messages if "RandomX ready" in m), 1, messages)
            # Every share the miner counted was judged valid by the pool it went to. A pool may
            # have judged more: an answer still on its way when the miner left pool A, or when
            # it stopped, is never read.
            final = [m for m in messages if m.startswith("miner    accepted ")][-1]
            counted = re.fullmatch(r"miner    accepted (\d+), rejected 0, blocks 0", final)
            self.assertIsNotNone(counted, final)
            self.assertLessEqual(int(counted.group(1)), a.summary()["valid"] + b.summary()["valid"])
            self.assertEqual(a.summary()["invalid"] + b.summary()["invalid"], 0)
            self.assertEqual(b.connections_made, 1)

    def test_a_reload_that_a_start_would_refuse_changes_nothing(self):
        seed = os.urandom(32)
        with kuvpool.Pool(difficulty=1e-8, seed=seed, job_prefix="a") as a, \
                kuvpool.Pool(difficulty=1e-8, seed=seed, job_prefix="b") as b:
            login = "kuv1qold.rig1"
            common = "threads = 1\nlight = true\nno-colour = true\n"
            self.write("url = 127.0.0.1:%d\nuser = %s\npass = old\n" % (a.port, login) + common)
            miner = Miner(MINER, ["--config", self.path])
            moved = "url = 127.0.0.1:%d\nuser = kuv1qnew.rig1\npass = new\n" % b.port + common
            cases = [
                # name, the file SIGHUP finds, what "reload failed: " says
                ("empty", "", "the configuration file {path} holds no settings"),
                ("only comments", "# url = 127.0.0.1:%d\n" % b.port,
                 "the configuration file {path} holds no settings"),
                ("without user", moved.replace("user = kuv1qnew.rig1\n", ""),
                 "{path}:user: no payout address"),
                ("caught half-written", moved[:moved.index("kuv1qnew")],
                 "{path}:2: user needs a value"),
                ("a bad value", moved + "api-port = 70000\n",
                 "{path}:7: --api-port has a bad port"),
                ("an open status server", moved + "api-port = %d\napi-host = 0.0.0.0\n"
                 % free_port(), "{path}:8: --api-host 0.0.0.0 can be reached from other "
                 "machines; set an access token with --api-token or KUV_MINER_API_TOKEN"),
            ]
            try:
                self.assertTrue(a.wait_for(lambda: a.summary()["valid"] >= 1, SHARE_CEILING),
                                miner.output())
                for done, (name, text, message) in enumerate(cases, 1):
                    with self.subTest(name):
                        self.write(text)
                        miner.proc.send_signal(signal.SIGHUP)
                        self.assertTrue(miner.wait_for(r"reload failed", 30, count=done),
                                        miner.output())
                        self.assertEqual(miner.matching(r"reload failed")[-1][1][9:],
                                         "warn     reload failed: %s; the running settings stay"
                                         % message.format(path=self.path))
                        # Still mining on the old pool, with the old login.
                        valid = a.summary()["valid"]
                        self.assertTrue(a.wait_for(lambda: a.summary()["valid"] > valid,
                                                   SHARE_CEILING), miner.output())
            finally:
                self.assertEqual(miner.stop(), 0)
            self.assertEqual(miner.count(r"reloaded "), 0)
            self.assertEqual((a.connections_made, b.connections_made), (1, 0))
            self.assertEqual({s.user for s in a.shares}, {login})
            self.assertEqual([(c.user, c.password) for c in a.connections], [(login, "old")])
            self.assertEqual(a.summary()["invalid"], 0)


if __name__ == "__main__":
    unittest.main()
