"""A miner on a machine it shares: idle priority for the hashing threads only, pausing and
resuming by signal, by key at a terminal and by the status API (token only), pausing on
battery from a power-supply directory the test flips, and storms of signals. Outcomes are
read from the fixture pool (shares, connections, subscribes) and from /proc, not from what
the miner says of itself.

Usage: python3 test_pause.py --miner PATH
"""
import fcntl
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import kuvpool
from minerproc import Miner, miner_path
from status_support import PoolMiner, request, wait_until

MINER = miner_path()

EASY = 1e-9  # about one hash in four is a share
TOKEN = "pause-t0ken"
SCHED_OTHER, SCHED_IDLE = 0, 5
KEYS_LINE = r"miner    keys     p pause, r resume, h hash rate, s shares and blocks, \? these keys$"


def thread_policies(pid):
    """{thread name: [scheduling policy, ...]} of a running process, from /proc."""
    policies = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except OSError:
            continue  # a thread that ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        policies.setdefault(name, []).append(int(fields[38]))  # field 41 of the whole line
    return policies


def autogroup_nice(pid):
    """The nice value of a process's autogroup, or None where the kernel has none."""
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            if f.read().strip() != "1":
                return None
        with open("/proc/%d/autogroup" % pid) as f:
            return int(f.read().rsplit("nice", 1)[1])
    except (OSError, ValueError, IndexError):
        return None


def proc_threads(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line.split()[1] for line in f if line.startswith("Threads:")))


def subscribes(pool):
    return len([line for line in pool.lines_received if b'"mining.subscribe"' in line.data])


class Rig(PoolMiner):
    """The fixture pool and the real miner mining to it in light mode, one thread, both
    ended when `test` ends."""

    def __init__(self, test, extra=(), env=None, **miner_kwargs):
        super().__init__(MINER, threads=1, extra=extra, env=env, **miner_kwargs)
        test.addCleanup(self.pool.stop)
        test.addCleanup(self.miner.stop)
        self.test = test

    def valid_shares(self):
        return [s for s in self.pool.shares if s.valid]

    def wait_shares(self, count, timeout=180):
        self.test.assertTrue(self.pool.wait_for(lambda: len(self.valid_shares()) >= count,
                                                timeout), self.miner.output())

    def status(self):
        """/api/status, asked with the token."""
        status, _, body = request(self.api_port, "/api/status",
                                  headers={"Authorization": "Bearer " + TOKEN})
        self.test.assertEqual(status, 200, body)
        return json.loads(body)

    def hashes(self):
        return sum(self.status()["hashes_total"])

    def assert_hashing_stopped(self):
        """The hash in flight when the pause came ends; after that neither the pool nor the
        hash count sees anything more."""
        last = [None]

        def resting():
            now = (self.hashes(), len(self.pool.shares))
            rest, last[0] = now == last[0], now
            return rest
        # Three equal readings a second and a half apart: longer than any one hash takes.
        self.test.assertTrue(wait_until(resting, 60, step=1.5), self.miner.output())
        hashes, shares = last[0]
        time.sleep(5)
        self.test.assertEqual(len(self.pool.shares), shares, "a share arrived while paused")
        self.test.assertEqual(self.hashes(), hashes, "hashes were counted while paused")

    def pause_and_resume(self, pause, resume, paused_line, resumed_line):
        """Pauses, checks nothing is hashed while the connection and the job intake go on,
        resumes and checks valid shares come again on the same connection at once."""
        self.wait_shares(3)
        connections, subscribed = self.pool.connections_made, subscribes(self.pool)
        preparing = self.miner.count(r"preparing RandomX")
        pause()
        self.test.assertTrue(self.miner.wait_for(paused_line, 30), self.miner.output())
        self.assert_hashing_stopped()
        # Jobs are still taken while paused, so that the work is current on resume.
        job = self.pool.new_job()
        self.test.assertTrue(self.miner.wait_for(r"job      job %s  " % re.escape(job.job_id), 30),
                             self.miner.output())
        resume()
        self.test.assertTrue(self.miner.wait_for(resumed_line, 30), self.miner.output())
        self.test.assertTrue(self.pool.wait_for(
            lambda: any(s.job_id == job.job_id for s in self.valid_shares()), 180),
            self.miner.output())
        self.test.assertEqual(self.pool.connections_made, connections)
        self.test.assertEqual(subscribes(self.pool), subscribed)
        self.test.assertEqual(self.miner.count(r"preparing RandomX"), preparing)
        self.test.assertEqual([s for s in self.pool.shares if not s.valid], [])


class Priority(unittest.TestCase):
    def test_hashing_threads_alone_run_at_idle_priority_by_default(self):
        # In a session of its own, as from another terminal: its group is its own to lower.
        pool = kuvpool.Pool(difficulty=EASY, nbits=0x1D00FFFF)
        pool.start()
        self.addCleanup(pool.stop)
        args = ["-o", "127.0.0.1:%d" % pool.port, "-u", "kuv1qidle", "-t", "2", "--light",
                "--no-colour"]
        miner = Miner(MINER, args, cpu_priority=None, new_session=True)
        self.addCleanup(miner.stop)
        self.assertTrue(miner.wait_for(r"miner    threads  2 of \d+ cores, idle priority$", 30),
                        miner.output())
        # Each hashing thread names itself once its priority is set, each in its own time.
        self.assertTrue(wait_until(lambda: all(
            len(thread_policies(miner.proc.pid).get(name, [])) == 1
            for name in ("kuv-hash-0", "kuv-hash-1")), 30), thread_policies(miner.proc.pid))
        policies = thread_policies(miner.proc.pid)
        self.assertEqual(policies.pop("kuv-hash-0"), [SCHED_IDLE])
        self.assertEqual(policies.pop("kuv-hash-1"), [SCHED_IDLE])
        # The main thread (pool connection), the status and control threads: normal.
        self.assertEqual({p for ps in policies.values() for p in ps}, {SCHED_OTHER}, policies)

    def test_an_idle_miner_lowers_its_own_session_and_puts_it_back(self):
        pool = kuvpool.Pool(difficulty=EASY, nbits=0x1D00FFFF)
        pool.start()
        self.addCleanup(pool.stop)
        workdir = tempfile.mkdtemp(prefix="kuv-session-")
        self.addCleanup(shutil.rmtree, workdir, True)
        # The miner in a session with a process that outlives it, as a terminal's shell does.
        args = [MINER, "-o", "127.0.0.1:%d" % pool.port, "-u", "kuv1qidle", "-t", "1",
                "--light", "--no-colour"]
        keeper_file = os.path.join(workdir, "keeper")
        with open(os.path.join(workdir, "log"), "wb") as log:
            session = subprocess.Popen(
                ["sh", "-c", 'cat /proc/self/autogroup > "$0.group" 2>/dev/null; '
                 'sleep 300 & echo $! > "$0"; exec "$@"', keeper_file, *args],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        self.addCleanup(lambda: session.poll() is None and (session.kill(), session.wait()))
        self.assertTrue(wait_until(lambda: os.path.getsize(keeper_file) > 0, 30))
        with open(keeper_file) as f:
            keeper = int(f.read())
        self.addCleanup(os.kill, keeper, signal.SIGKILL)
        if autogroup_nice(keeper) is None:
            self.skipTest("this kernel groups no sessions (no autogroup)")
        with open(keeper_file + ".group") as f:
            before = int(f.read().rsplit("nice", 1)[1])  # as the session began
        # The hashing threads may get no CPU at all on a busy machine, which is the point:
        # the group is lowered before any of them hashes, and put back as the miner ends.
        self.assertTrue(wait_until(lambda: autogroup_nice(session.pid) == 19, 30),
                        autogroup_nice(session.pid))
        self.assertEqual(autogroup_nice(keeper), 19)  # one group, the whole session's
        session.send_signal(signal.SIGINT)
        self.assertEqual(session.wait(120), 0)
        self.assertEqual(autogroup_nice(keeper), before)

    def test_normal_priority_leaves_every_thread_and_the_session_as_they_were(self):
        keeper = subprocess.Popen(["sleep", "300"])
        self.addCleanup(lambda: (keeper.kill(), keeper.wait()))
        rig = Rig(self)
        self.assertTrue(rig.miner.wait_for(r"threads  1 of \d+ cores, normal priority$", 30))
        rig.wait_shares(1)
        policies = thread_policies(rig.miner.proc.pid)
        self.assertIn("kuv-hash-0", policies)
        self.assertEqual({p for ps in policies.values() for p in ps}, {SCHED_OTHER}, policies)
        # The test's own session, which the miner shares: untouched.
        self.assertEqual(autogroup_nice(rig.miner.proc.pid), autogroup_nice(keeper.pid))
        self.assertIn(autogroup_nice(os.getpid()), (None, 0))


class PauseAndResume(unittest.TestCase):
    def test_by_signal_nothing_is_hashed_and_nothing_else_stops(self):
        rig = Rig(self, env={"KUV_MINER_API_TOKEN": TOKEN})
        pid = rig.miner.proc.pid
        rig.pause_and_resume(lambda: os.kill(pid, signal.SIGUSR1),
                             lambda: os.kill(pid, signal.SIGUSR2),
                             r"miner    paused \(SIGUSR1\)$", r"miner    resumed \(SIGUSR2\)$")
        # Each change said once.
        self.assertEqual(rig.miner.count(r"paused \(SIGUSR1\)$"), 1)
        self.assertEqual(rig.miner.count(r"resumed \(SIGUSR2\)$"), 1)
        self.assertEqual(rig.miner.stop(), 0, rig.miner.output())

    def test_by_the_api_with_the_token_only(self):
        rig = Rig(self, env={"KUV_MINER_API_TOKEN": TOKEN})
        self.assertTrue(rig.miner.wait_for(r"api      http://.*\(token required\)$", 60))
        good = {"Authorization": "Bearer " + TOKEN}
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": TOKEN}):
            status, _, _ = request(rig.api_port, "/api/pause", "POST", headers=headers)
            self.assertEqual(status, 401, headers)
        status, reply_headers, _ = request(rig.api_port, "/api/pause", "GET", headers=good)
        self.assertEqual(status, 405)
        self.assertEqual(reply_headers.get("allow"), "POST")
        self.assertFalse(rig.status()["pause"]["paused"])

        def post(path):
            status, _, body = request(rig.api_port, path, "POST", headers=good)
            self.assertEqual(status, 200, body)
            return json.loads(body)
        replies = []
        rig.pause_and_resume(lambda: replies.append(post("/api/pause")),
                             lambda: replies.append(post("/api/resume")),
                             r"miner    paused \(POST /api/pause\)$",
                             r"miner    resumed \(POST /api/resume\)$")
        self.assertEqual(replies[0], {"paused": True, "by_hand": "POST /api/pause",
                                      "on_battery": False})
        self.assertEqual(replies[1], {"paused": False, "by_hand": "", "on_battery": False})
        self.assertFalse(rig.status()["pause"]["paused"])
        post("/api/pause")
        self.assertTrue(rig.status()["pause"]["paused"])
        _, _, metrics = request(rig.api_port, "/metrics", headers=good)
        self.assertIn(b"\nkuv_miner_paused 1\n", metrics)
        self.assertIn(b'\nkuv_miner_pause_reason{reason="hand"} 1\n', metrics)
        # The hash-rate window falls to 0 once it lies wholly in the pause.
        self.assertTrue(wait_until(lambda: rig.status()["hashrate"]["total"]["10s"] == 0, 60))

    def test_without_a_token_the_api_cannot_pause(self):
        rig = Rig(self)
        rig.wait_shares(1)
        for path in ("/api/pause", "/api/resume"):
            for method in ("POST", "GET"):
                status, _, body = request(rig.api_port, path, method)
                self.assertEqual(status, 403, (path, method))
                self.assertIn(b"need an access token", body)
        # A page elsewhere that made the browser post here gets no further.
        status, _, _ = request(rig.api_port, "/api/pause", "POST",
                               headers={"Host": "evil.example", "Origin": "http://evil.example"})
        self.assertEqual(status, 421)
        status, _, body = request(rig.api_port, "/api/status")
        self.assertEqual(json.loads(body)["pause"]["paused"], False)
        count = len(rig.valid_shares())
        rig.wait_shares(count + 2)
        self.assertEqual(rig.miner.count(r"paused"), 0)

    def test_a_storm_of_signals_ends_in_the_state_of_the_last(self):
        rig = Rig(self, env={"KUV_MINER_API_TOKEN": TOKEN})
        rig.wait_shares(2)
        pid = rig.miner.proc.pid
        threads = proc_threads(pid)

        def state():
            return rig.status()["pause"]
        for last in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR1):
            other = signal.SIGUSR2 if last == signal.SIGUSR1 else signal.SIGUSR1
            started = time.monotonic()
            sent = 0
            while time.monotonic() - started < 2:  # hundreds a second, for two seconds
                os.kill(pid, other)
                os.kill(pid, last)
                sent += 2
                time.sleep(0.002)
            self.assertGreater(sent, 200)
            # Two signals pending at the same instant are taken in number order, whatever
            # order they were sent in: the last one decides once it comes on its own.
            time.sleep(0.3)
            os.kill(pid, last)
            want = last == signal.SIGUSR1
            self.assertTrue(wait_until(lambda: state()["paused"] == want, 10), state())
        self.assertEqual(state()["by_hand"], "SIGUSR1")
        rig.assert_hashing_stopped()
        os.kill(pid, signal.SIGUSR2)
        count = len(rig.valid_shares())
        rig.wait_shares(count + 2)
        self.assertEqual(proc_threads(pid), threads)
        # Each tick of the control thread says one change at most.
        self.assertLess(rig.miner.count(r"miner    (paused|resumed) \(SIGUSR"), 200)
        self.assertEqual(rig.miner.stop(), 0, rig.miner.output())


class Terminal(unittest.TestCase):
    def on_terminal(self):
        """(rig, master, slave, the terminal's modes as found): the miner with a
        pseudo-terminal as its controlling terminal and standard input, in the foreground
        of a session of its own, as at a shell's prompt."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, slave)
        self.addCleanup(lambda: _close_quietly(master))
        found = termios.tcgetattr(slave)
        return _rig_on(self, slave, controlling=True), master, slave, found

    def test_keys_pause_resume_and_print_and_the_terminal_is_restored(self):
        rig, master, slave, found = self.on_terminal()
        miner = rig.miner
        self.assertTrue(miner.wait_for(KEYS_LINE, 30), miner.output())
        lflag = termios.tcgetattr(slave)[3]
        self.assertEqual(lflag & (termios.ICANON | termios.ECHO), 0)
        self.assertTrue(lflag & termios.ISIG)

        def key(k):
            return lambda: os.write(master, k)
        rig.pause_and_resume(key(b"p"), key(b"r"), r"miner    paused \(key p\)$",
                             r"miner    resumed \(key r\)$")
        os.write(master, b"h")
        self.assertTrue(miner.wait_for(r"stats    hashrate 10s .*H/s, 60s .*H/s, 15m .*H/s$", 10))
        os.write(master, b"s")
        self.assertTrue(miner.wait_for(
            r"stats    shares   accepted \d+, rejected 0, dropped \d+, unanswered \d+; blocks \d+$",
            10))
        os.write(master, b"?")
        self.assertTrue(miner.wait_for(KEYS_LINE, 10, count=2))
        # Keys it does not know, an arrow key's escape sequence among them, mean nothing.
        lines = len(miner.messages())
        os.write(master, b"x\x1b[A\xc3\xa9 q")
        time.sleep(1.5)
        self.assertEqual([m for m in miner.messages()[lines:] if not re.match(
            r"(accept|stats|job      job|miner    difficulty)", m)], [])
        self.assertIsNone(miner.proc.poll())
        # Ctrl-C at the terminal: the usual wind-down, and the terminal as it was found.
        os.write(master, b"\x03")
        self.assertEqual(miner.wait_exit(30), 0, miner.output())
        self.assertEqual(termios.tcgetattr(slave), found)

    def test_a_crash_restores_the_terminal(self):
        rig, _, slave, found = self.on_terminal()
        self.assertTrue(rig.miner.wait_for(KEYS_LINE, 30), rig.miner.output())
        self.assertNotEqual(termios.tcgetattr(slave), found)
        rig.miner.proc.send_signal(signal.SIGSEGV)
        status = rig.miner.wait_exit(30)
        self.assertIn(status, (-signal.SIGSEGV, 1), rig.miner.output())  # 1: a sanitizer's end
        self.assertEqual(termios.tcgetattr(slave), found)

    def test_a_terminal_that_goes_away_leaves_the_miner_mining(self):
        master, slave = pty.openpty()
        self.addCleanup(lambda: _close_quietly(slave))
        rig = _rig_on(self, slave, controlling=False)
        self.assertTrue(rig.miner.wait_for(KEYS_LINE, 30), rig.miner.output())
        rig.wait_shares(1)
        os.close(master)  # the terminal hangs up
        count = len(rig.valid_shares())
        rig.wait_shares(count + 3)
        self.assertIsNone(rig.miner.proc.poll())
        self.assertEqual(rig.miner.stop(), 0, rig.miner.output())

    def test_no_terminal_no_keys(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        rig = Rig(self, stdin=read_end)
        rig.wait_shares(1)
        os.write(write_end, b"p\n")
        os.close(write_end)
        count = len(rig.valid_shares())
        rig.wait_shares(count + 3)
        self.assertEqual(rig.miner.count(r"keys     |paused"), 0)
        self.assertEqual(rig.miner.stop(), 0, rig.miner.output())


def _close_quietly(fd):
    try:
        os.close(fd)
    except OSError:
        pass


def _rig_on(test, slave, controlling):
    """A Rig whose miner has `slave` as standard input; its controlling terminal, in a
    session of its own (its foreground process group), when `controlling`."""
    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    kwargs = {"stdin": slave}
    if controlling:
        kwargs.update(new_session=True, preexec_fn=take_terminal)
    return Rig(test, env={"KUV_MINER_API_TOKEN": TOKEN}, **kwargs)


class Battery(unittest.TestCase):
    def setUp(self):
        self.power = tempfile.mkdtemp(prefix="kuv-power-")
        self.addCleanup(shutil.rmtree, self.power, True)
        self.supply("AC", type="Mains", online="1")
        self.supply("BAT0", type="Battery", status="Charging")

    def on_battery(self):
        self.supply("AC", online="0")
        self.supply("BAT0", status="Discharging")

    def on_mains(self):
        self.supply("AC", online="1")
        self.supply("BAT0", status="Charging")

    def supply(self, name, **files):
        os.makedirs(os.path.join(self.power, name), exist_ok=True)
        for key, value in files.items():
            path = os.path.join(self.power, name, key)
            with open(path + ".new", "w") as f:
                f.write(value + "\n")
            os.replace(path + ".new", path)

    def test_on_battery_pauses_and_each_reason_is_kept_apart(self):
        rig = Rig(self, ["--pause-on-battery"],
                  env={"KUV_MINER_POWER_SUPPLY_DIR": self.power, "KUV_MINER_API_TOKEN": TOKEN})
        miner = rig.miner
        self.assertTrue(miner.wait_for(r"miner    power    on mains power: ", 30), miner.output())
        rig.pause_and_resume(self.on_battery, self.on_mains,
                             r"miner    paused \(on battery: .+\)$",
                             r"miner    resumed \(on mains power: .+\)$")
        # By hand and on battery: mains power coming back does not undo the pause by hand,
        # nor the resume by hand the battery's.
        os.kill(miner.proc.pid, signal.SIGUSR1)
        self.assertTrue(miner.wait_for(r"paused \(SIGUSR1\)$", 30))
        self.on_battery()
        self.assertTrue(miner.wait_for(r"on battery: .+; paused by hand as well \(SIGUSR1\)$",
                                       30), miner.output())
        os.kill(miner.proc.pid, signal.SIGUSR2)
        self.assertTrue(miner.wait_for(
            r"resumed by hand \(SIGUSR2\), but still paused: on battery: .+$", 30))
        rig.assert_hashing_stopped()
        os.kill(miner.proc.pid, signal.SIGUSR1)
        self.on_mains()
        self.assertTrue(miner.wait_for(r"on mains power: .+; still paused by hand \(SIGUSR1\)$",
                                       30), miner.output())
        rig.assert_hashing_stopped()
        os.kill(miner.proc.pid, signal.SIGUSR2)
        count = len(rig.valid_shares())
        rig.wait_shares(count + 2)
        self.assertEqual([s for s in rig.pool.shares if not s.valid], [])

    def test_a_supply_that_cannot_be_read_is_said_once_and_taken_for_mains(self):
        rig = Rig(self, ["--pause-on-battery"], env={"KUV_MINER_POWER_SUPPLY_DIR": self.power})
        miner = rig.miner
        self.assertTrue(miner.wait_for(r"miner    power    on mains power: ", 30), miner.output())
        rig.wait_shares(1)
        self.supply("AC", online="\x1b[31myes")
        self.supply("BAT0", status="\x1b[31mcharging sideways")
        self.assertTrue(miner.wait_for(r"warn     the power supply cannot be read", 30),
                        miner.output())
        shutil.rmtree(self.power)
        time.sleep(12)  # two more readings, of a directory that is gone
        self.assertEqual(miner.count(r"the power supply cannot be read"), 1, miner.output())
        self.assertNotIn("\x1b", miner.output())
        count = len(rig.valid_shares())
        rig.wait_shares(count + 2)
        self.assertEqual(miner.count(r"paused"), 0)


if __name__ == "__main__":
    unittest.main()
