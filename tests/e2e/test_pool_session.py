"""A pool session that ends takes its work with it: the pool drops the miner and turns
connections away for a while, then takes a new session with a new extranonce1 and new job
ids. The workers stand still while no session is up, nothing of the old session reaches the
new one (the fixture judges every share against the jobs it sent on that connection), and
shares resume once the new session sends a job. Shares a pool never answers are counted
unanswered when their session ends, each once.

Usage: python3 test_pool_session.py --miner PATH
"""
import os
import re
import tempfile
import time
import unittest

from status_support import PoolMiner, get_json, request, wait_until
from minerproc import miner_path

MINER = miner_path()


def valid_on(pool, conn):
    return [s for s in pool.shares if s.conn == conn and s.valid]


def settled(read, window, timeout):
    """What `read` gives once it has stayed the same for `window` seconds, or None when it
    never does within `timeout`."""
    deadline = time.monotonic() + timeout
    value = read()
    while time.monotonic() + window <= deadline:
        time.sleep(window)
        now = read()
        if now == value:
            return value
        value = now
    return None


class PoolSession(unittest.TestCase):
    def test_work_stops_with_the_session_and_resumes_on_the_new_ones_job(self):
        rig = PoolMiner(MINER, threads=1)
        pool = rig.pool
        try:
            self.assertTrue(rig.wait_serving(), rig.miner.output())
            self.assertTrue(pool.wait_for(lambda: len(valid_on(pool, 0)) >= 3, 180),
                            rig.miner.output())

            def status():
                return get_json(rig.api_port, "/api/status")

            def hashes():
                return sum(status()["hashes_total"])

            # The session ends; the next ones are closed at once, and whichever the pool
            # takes later has its own extranonce1 and job ids, and no job at first.
            pool.behaviour.close_on_accept = True
            pool.behaviour.send_job_on_authorize = False
            pool.extranonce1 = bytes.fromhex("0badcafe")
            pool.job_prefix = "s2-"
            pool.drop_connections()
            self.assertTrue(rig.miner.wait_for(r"error    the pool closed the connection$", 20))
            self.assertTrue(wait_until(lambda: status()["pool"]["state"] ==
                                       "waiting for the pool", 10), rig.miner.output())
            _, _, metrics = request(rig.api_port, "/metrics")
            self.assertIn(b'kuv_miner_pool_state{state="waiting for the pool"} 1\n', metrics)
            self.assertIn(b'kuv_miner_pool_state{state="mining"} 0\n', metrics)
            # The counters are sampled once a second, and a worker still finishes the hashes
            # in flight, which a loaded machine can make late: the count must come to rest
            # and stay there.
            idle = settled(hashes, 4, 60)
            self.assertIsNotNone(idle, "hashing while no session is up")
            self.assertGreaterEqual(pool.connections_made, 2)  # the miner did come back

            # A new session is taken; until its pool sends a job the workers still wait.
            pool.behaviour.close_on_accept = False
            self.assertTrue(pool.wait_for(
                lambda: any(c.authorized and c.alive for c in pool.connections[1:]), 60),
                rig.miner.output())
            session = max(c.index for c in pool.connections if c.authorized and c.alive)
            self.assertTrue(wait_until(lambda: status()["pool"]["state"] == "waiting for a job",
                                       10), rig.miner.output())
            time.sleep(3)
            self.assertEqual(hashes(), idle, "hashing before the new session sent a job")
            self.assertEqual([s for s in pool.shares if s.conn >= 1], [])

            pool.new_job()
            self.assertTrue(pool.wait_for(lambda: len(valid_on(pool, session)) >= 3, 120),
                            rig.miner.output())
            self.assertEqual(status()["pool"]["state"], "mining")
            # The counters are sampled once a second, and three shares can come sooner.
            self.assertTrue(wait_until(lambda: hashes() > idle, 10), rig.miner.output())

            later = [s for s in pool.shares if s.conn >= 1]
            self.assertEqual(pool.foreign_shares(), [])
            # Valid here means hashed with the new extranonce1 on a job of this session.
            self.assertEqual([(s.conn, s.job_id, s.reason) for s in later if not s.valid], [])
            self.assertTrue(all(s.job_id.startswith("s2-") for s in later), later)
        finally:
            self.assertEqual(rig.stop(), 0)

    def test_shares_never_answered_are_counted_once_their_session_ends(self):
        with tempfile.TemporaryDirectory() as scratch:
            trace = os.path.join(scratch, "sent")  # one line per share sent, by the miner
            rig = PoolMiner(MINER, threads=1, env={"KUV_MINER_SHARE_TRACE": trace})
            try:
                self.check_unanswered(rig, trace)
            finally:
                self.assertEqual(rig.stop(), 0)

    def check_unanswered(self, rig, trace):
        pool = rig.pool
        pool.behaviour.answer_submits = False
        pool.behaviour.close_after_submits = 8
        pid = rig.miner.proc.pid
        self.assertTrue(rig.wait_serving(), rig.miner.output())
        self.assertTrue(pool.wait_for(lambda: len(pool.shares) >= 1, 120), rig.miner.output())
        rss_first = resident_kib(pid)

        def ended_sessions():
            return [c for c in pool.connections if not c.alive and c.submits >= 8]
        self.assertTrue(pool.wait_for(lambda: len(ended_sessions()) >= 3, 180),
                        rig.miner.output())
        # From now on sessions get no job, so nothing more is found; once one of them is up,
        # every earlier one has ended and been counted.
        pool.behaviour.send_job_on_authorize = False
        pool.drop_connections()
        self.assertTrue(wait_until(lambda: get_json(rig.api_port, "/api/status")["pool"]["state"]
                                   == "waiting for a job", 120), rig.miner.output())
        shares = get_json(rig.api_port, "/api/status")["shares"]
        with open(trace) as sent_file:
            sent = len(sent_file.readlines())
        rss_last = resident_kib(pid)
        told = sum(int(m.group(1)) for m in map(
            re.compile(r"warn     (\d+) share\(s\) sent to 127\.0\.0\.1:%d got no answer$"
                       % pool.port).search, rig.miner.messages()) if m)
        print("\n%d shares sent in %d sessions, %d received by the pool; status %s; "
              "resident memory %d KiB at the first share, %d KiB at the end" % (
                  sent, pool.connections_made - 1, len(pool.shares), shares, rss_first,
                  rss_last))
        self.assertEqual(shares["unanswered"], sent)
        self.assertEqual(told, sent)
        self.assertEqual((shares["accepted"], shares["rejected"]), (0, 0))
        self.assertGreaterEqual(sent, len(pool.shares))
        _, _, metrics = request(rig.api_port, "/metrics")
        self.assertIn(b'kuv_miner_shares_total{result="unanswered"} %d\n' % sent, metrics)
        self.assertLess(rss_last - rss_first, 64 * 1024)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


if __name__ == "__main__":
    unittest.main()
