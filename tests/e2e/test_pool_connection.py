"""The pool connection under failure: back-off when the pool is unreachable, drops us before
authorizing or ends every session right after authorizing, immediate reconnection after a
real session ends, refused authorization, client.reconnect, and hostile lines the miner
reports and survives.

Usage: python3 test_pool_connection.py --miner PATH
"""
import os
import re
import time
import unittest

import kuvpool
from loopback import free_port
from minerproc import Miner, miner_path

MINER = miner_path()
# How much later than written the test may see a log line on a loaded machine: a wait of N
# seconds between two lines shows as more than N - LATE, which still tells N from N / 2.
LATE = 0.5
RETRY = r"miner    retrying in %ds$"
AUTHORIZED = r"miner    authorized as kuv1qtester$"
ACCEPTED = r"accept   share accepted \(\d+ total\)$"
SHORT = r"miner    the pool closed the connection right after authorizing"


def main_thread_cpu_seconds(pid):
    """CPU time of the process's main thread (the network thread), from /proc."""
    with open("/proc/%d/task/%d/stat" % (pid, pid)) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class PoolConnection(unittest.TestCase):
    def setUp(self):
        self.pool = None
        self.miner = None

    def tearDown(self):
        if self.miner is not None:
            self.miner.stop()
        if self.pool is not None:
            self.pool.stop()

    def start_pool(self, **switches):
        self.pool = kuvpool.Pool(difficulty=1e-9)
        self.pool.behaviour.send_job_on_authorize = False  # no RandomX work needed here
        for name, value in switches.items():
            setattr(self.pool.behaviour, name, value)
        return self.pool.start()

    def start_miner(self, port, user="kuv1qtester", env=None):
        self.miner = Miner(MINER, ["-o", "127.0.0.1:%d" % port, "-u", user, "-t", "1",
                                   "--light", "--no-colour"], env=env)
        return self.miner

    def retry_times(self, seconds):
        return [self.miner.matching(RETRY % s)[0][0] for s in seconds]

    def test_unreachable_pool_backs_off_and_ctrl_c_ends_the_wait(self):
        miner = self.start_miner(free_port())
        self.assertTrue(miner.wait_for(RETRY % 8, 40), miner.output())
        self.assertTrue(miner.count(r"error    cannot connect to 127\.0\.0\.1:\d+: ") >= 4)
        t1, t2, t4, t8 = self.retry_times([1, 2, 4, 8])
        self.assertGreater(t2 - t1, 1 - LATE)
        self.assertGreater(t4 - t2, 2 - LATE)
        self.assertGreater(t8 - t4, 4 - LATE)
        interrupted = time.monotonic()
        self.assertEqual(miner.stop(), 0)
        # The 8 s wait was cut short by Ctrl-C.
        self.assertLess(time.monotonic() - interrupted, 5)
        lines = miner.output().splitlines()
        self.assertRegex(lines[-2], r"miner    shutting down$")
        self.assertRegex(lines[-1], r"miner    accepted 0, rejected 0, blocks 0$")
        self.assertEqual(miner.count(r"miner    connected$"), 0)
        self.assertEqual(miner.count(r"stats    "), 0)

    def test_pool_that_closes_at_once_is_retried_with_growing_waits(self):
        port = self.start_pool(close_on_accept=True)
        miner = self.start_miner(port)
        self.assertTrue(miner.wait_for(RETRY % 4, 30), miner.output())
        t1, t2, t4 = self.retry_times([1, 2, 4])
        self.assertGreater(t2 - t1, 1 - LATE)
        self.assertGreater(t4 - t2, 2 - LATE)
        self.assertLessEqual(self.pool.connections_made, 4)
        self.assertTrue(miner.count(r"error    the pool closed the connection$") >= 3)

    def test_unusable_subscribe_reply_is_retried_with_growing_waits(self):
        port = self.start_pool(subscribe_result=[[], "f000000d", 9])
        miner = self.start_miner(port)
        self.assertTrue(miner.wait_for(RETRY % 4, 30), miner.output())
        self.assertTrue(miner.count(r"error    the pool asked for a 9-byte extranonce2, which "
                                    r"this miner does not support$") >= 3)
        self.assertLessEqual(self.pool.connections_made, 4)

    def test_refused_address_backs_off_one_then_two_seconds(self):
        port = self.start_pool(refuse_auth=True)
        miner = self.start_miner(port, user="bc1qnotours")
        self.assertTrue(miner.wait_for(r"the pool refused the address; retrying in 2s$", 30),
                        miner.output())
        self.assertTrue(miner.count(r"error    the pool refused to authorize 'bc1qnotours'\. "
                                    r"Check that it is a valid address for this network\.$") >= 2)
        first = miner.matching(r"the pool refused the address; retrying in 1s$")
        self.assertEqual(len(first), 1)

    def test_real_session_that_drops_is_reconnected_at_once(self):
        # A session in which the pool accepted a share is a real one, however short.
        port = self.start_pool(send_job_on_authorize=True)
        miner = self.start_miner(port)
        for session in (1, 2):
            self.assertTrue(miner.wait_for(AUTHORIZED, 20, count=session), miner.output())
            accepted = miner.count(ACCEPTED)
            self.assertTrue(miner.wait_for(ACCEPTED, 120, count=accepted + 1), miner.output())
            if session == 1:
                self.pool.drop_connections()
            else:
                self.pool.send_reconnect(host="elsewhere.invalid", port=1)
                self.assertTrue(miner.wait_for(r"miner    the pool asked us to reconnect$", 10))
        self.assertTrue(miner.wait_for(AUTHORIZED, 10, count=3), miner.output())
        self.assertEqual(miner.count(r"retrying in|waiting \d+ s"), 0, miner.output())
        self.assertEqual(self.pool.connections_made, 3)

    def test_sessions_ending_right_after_authorizing_back_off_and_are_summarised(self):
        closed = r"error    the pool closed the connection$"
        either = r"miner    the (pool closed the connection|session ended) right after authorizing"
        # (what the pool does after authorizing, the lines its first session alone logs, how
        # the summary starts). A pool that closes with shares it has not read may have the
        # miner's next send fail first, which the miner counts as its own end of the session.
        cases = [
            ("closes", dict(close_after_authorize=True), [closed], SHORT),
            ("asks to reconnect", dict(reconnect_after_authorize=True),
             [r"miner    the pool asked us to reconnect$"], SHORT),
            ("sends a job and closes", dict(send_job_on_authorize=True, close_after_authorize=True),
             [closed], SHORT),
            ("refuses the first share and closes",
             dict(send_job_on_authorize=True, reject_reason="low difficulty share",
                  close_after_submits=1),
             [], either),
        ]
        for name, switches, first_only, summary in cases:
            with self.subTest(name):
                self.check_short_sessions(switches, first_only, summary)
                self.miner.stop()
                self.pool.stop()

    def check_short_sessions(self, switches, first_only, summary):
        port = self.start_pool(**switches)
        miner = self.start_miner(port)
        pid = miner.proc.pid
        self.assertTrue(miner.wait_for(summary + r"; waiting 1 s$", 60), miner.output())
        started, cpu_before = time.monotonic(), main_thread_cpu_seconds(pid)
        fourth = summary + r", 4 times in a row; waiting 8 s$"
        self.assertTrue(miner.wait_for(fourth, 60), miner.output())
        elapsed = time.monotonic() - started
        cpu = main_thread_cpu_seconds(pid) - cpu_before
        times = list(self.pool.connection_times)
        print("\n%d connections in %.1f s; main thread CPU %.2f s over %.1f s (%.1f %%)" % (
            len(times), times[-1] - times[0], cpu, elapsed, 100 * cpu / elapsed))
        # At most one attempt a second: in any stretch between two attempts, no more attempts
        # than its length in seconds, plus one.
        for i in range(len(times)):
            for j in range(i + 1, len(times)):
                self.assertLessEqual(j - i, times[j] - times[i] + 1, times)
        self.assertLess(cpu, 0.5 * elapsed)
        # The waits double: the fourth session was over before its summary, and the fifth
        # attempt is 8 s away.
        self.assertEqual(len([t for t in times if t <= miner.matching(fourth)[0][0]]), 4, times)
        summaries = [m for m in miner.messages() if re.search(r"authorizing.*; waiting", m)]
        self.assertEqual(len(summaries), 3, summaries)
        for line, tail in zip(summaries, ["; waiting 1 s", ", 2 times in a row; waiting 2 s",
                                          ", 4 times in a row; waiting 8 s"]):
            self.assertRegex(line, "^" + summary + re.escape(tail) + "$")
        # The handshake and the close are logged for the first session only.
        for pattern in [AUTHORIZED, r"miner    connected$",
                        r"miner    subscribed: extranonce1="] + first_only:
            self.assertEqual(miner.count(pattern), 1, (pattern, miner.output()))

    def test_hostile_lines_are_reported_and_survived(self):
        port = self.start_pool()
        miner = self.start_miner(port)
        self.assertTrue(miner.wait_for(r"miner    authorized as kuv1qtester$", 20))
        self.pool.send_raw(b'{"id":\n')
        self.assertTrue(miner.wait_for(
            r"error    the pool sent malformed JSON \(unexpected end of input\)$", 10))
        self.pool.send_raw(b'{"id":null,"method":"mining.notify","params":["x",1,2]}\n')
        self.assertTrue(miner.wait_for(r"error    mining\.notify had too few parameters$", 10))
        self.pool.send_raw(b'{"id":null,"method":"mining.notify","params":["j","00",'
                           b'"","",[],"20000000","1d00ffff","5f000000",true]}\n')
        self.assertTrue(miner.wait_for(
            r"error    mining\.notify carried a malformed prevhash$", 10))
        self.pool.send_raw(b"[" * 100000 + b"\n")
        self.assertTrue(miner.wait_for(
            r"error    the pool sent malformed JSON \(JSON nested too deeply\)$", 10))
        self.assertEqual(self.pool.connections_made, 1)

        self.pool.send_raw(b"x" * (1 << 20) + b"yy")
        self.assertTrue(miner.wait_for(
            r"error    the pool sent an oversized line; disconnecting$", 10), miner.output())
        # Not a real session, and ended by the miner: told apart from a pool's close.
        self.assertTrue(miner.wait_for(
            r"miner    the session ended right after authorizing; waiting 1 s$", 10))
        self.assertTrue(self.pool.wait_for(
            lambda: self.pool.connections_made == 2 and self.pool.connections[1].authorized, 10))

    def test_silent_pool_is_dropped_after_the_silence_limit(self):
        port = self.start_pool()
        miner = self.start_miner(port, env={"KUV_MINER_SILENCE_SECONDS": "2"})
        self.assertTrue(miner.wait_for(r"miner    authorized as kuv1qtester$", 20))
        self.pool.behaviour.silent = True
        self.assertTrue(miner.wait_for(
            r"error    no job or reply from the pool for 3s -- the connection is carrying "
            r"nothing; reconnecting$", 15), miner.output())


if __name__ == "__main__":
    unittest.main()
