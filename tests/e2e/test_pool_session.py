"""A pool session that ends takes its work with it: the pool drops the miner and turns
connections away for a while, then takes a new session with a new extranonce1 and new job
ids. The workers stand still while no session is up, nothing of the old session reaches the
new one (the fixture judges every share against the jobs it sent on that connection), and
shares resume once the new session sends a job.

Usage: python3 test_pool_session.py --miner PATH
"""
import time
import unittest

from status_support import PoolMiner, get_json, request, wait_until
from minerproc import miner_path

MINER = miner_path()


def valid_on(pool, conn):
    return [s for s in pool.shares if s.conn == conn and s.valid]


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
            # The counters are sampled once a second: past that, they must stand still.
            time.sleep(2)
            idle = hashes()
            time.sleep(4)
            self.assertEqual(hashes(), idle, "hashing while no session is up")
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


if __name__ == "__main__":
    unittest.main()
