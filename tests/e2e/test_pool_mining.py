"""Mines against the fixture pool with the real binary in light mode and checks every share
with the pool's own code: valid work, no duplicates, the difficulty obeyed without a new
job, rejections reported, RandomX key rotations followed, and an orderly Ctrl-C.

Usage: python3 test_pool_mining.py --miner PATH
"""
import time
import unittest

import kuvpool
from minerproc import Miner, miner_path

MINER = miner_path()

EASY = 1e-9   # about one hash in four is a share
HARDER = 4e-9  # about one in seventeen
FORCED = "Low difficulty share"  # the pool's own verdict is spelled in lower case


class PoolMining(unittest.TestCase):
    def test_mining_session(self):
        pool = kuvpool.Pool(difficulty=EASY, nbits=0x1D00FFFF)
        pool.start()
        miner = Miner(MINER, ["-o", "stratum+tcp://127.0.0.1:%d" % pool.port,
                              "-u", "kuv1qminer.rig1", "-t", "2", "--light", "--no-colour"])
        try:
            self._run_session(pool, miner)
        finally:
            status = miner.stop()
            pool.stop()
        self.assertEqual(status, 0, miner.output())
        lines = miner.output().splitlines()
        self.assertRegex(lines[-2], r"miner    shutting down$")
        accepted_lines = miner.matching(r"accept   share accepted \(\d+ total\)$")
        for k, (_, text) in enumerate(accepted_lines, start=1):
            self.assertTrue(text.endswith("share accepted (%d total)" % k), text)
        rejected = miner.count(r"warn     share rejected: ")
        self.assertRegex(lines[-1], r"miner    accepted %d, rejected %d, blocks 0$"
                         % (len(accepted_lines), rejected))
        # Every share the miner sent was judged valid by the pool, except the ones the pool
        # was told to refuse.
        self.assertEqual([s for s in pool.shares if not s.valid and s.reason != FORCED], [])

    def _run_session(self, pool, miner):
        self.assertTrue(pool.wait_for(lambda: len(pool.shares) >= 8, 180), miner.output())
        self.assertTrue(miner.wait_for(r"share accepted \(8 total\)", 30), miner.output())
        first = list(pool.shares)
        self.assertTrue(all(s.valid for s in first), [s.reason for s in first])
        self.assertEqual(len({(s.job_id, s.extranonce2, s.ntime, s.nonce) for s in first}),
                         len(first), "a share was submitted twice")
        # Two threads, two distinct extranonce2 values: their headers never coincide.
        self.assertTrue({s.extranonce2 for s in first} <= {"00000000", "00000001"})
        self.assertEqual({s.user for s in first}, {"kuv1qminer.rig1"})
        self.assertEqual(miner.count(r"^\d\d:\d\d:\d\d miner    connected$"), 1)

        # A harder difficulty is obeyed at once, without a new job.
        jobs_before = len(pool.jobs)
        changed_at = time.monotonic()
        pool.set_difficulty(HARDER)
        self.assertTrue(miner.wait_for(r"miner    difficulty set to 0\.000000$", 10, count=2))
        settled = changed_at + pool.difficulty_grace + 0.5
        self.assertTrue(pool.wait_for(
            lambda: len([s for s in pool.shares if s.time > settled]) >= 3, 120), miner.output())
        self.assertEqual(len(pool.jobs), jobs_before)
        late = [s for s in pool.shares if s.time > settled]
        self.assertTrue(all(s.valid and s.difficulty == HARDER for s in late),
                        [(s.reason, s.difficulty) for s in late])

        # Rejections are reported with the pool's reason.
        pool.behaviour.reject_reason = FORCED
        self.assertTrue(miner.wait_for(r"warn     share rejected: %s$" % FORCED, 60),
                        miner.output())
        pool.behaviour.reject_reason = None

        # A new RandomX key in mining.notify: the miner rebuilds and its later shares verify
        # under the new key.
        new_seed = pool.rotate_seed(via="notify")
        self.assertTrue(miner.wait_for(
            r"warn     RandomX key rotated; rebuilding\. Hashing pauses for a moment\.$", 30))
        self.assertTrue(miner.wait_for(r"miner    RandomX ready in \d+\.\d{6}s \(key %s\.\.\.\)$"
                                       % new_seed.hex()[:16], 60), miner.output())
        self.assertTrue(pool.wait_for(
            lambda: len([s for s in pool.shares if s.seed == new_seed.hex()]) >= 3, 120))

        # The same through mining.set_seedhash and a nine-element notify.
        third_seed = pool.rotate_seed(via="set_seedhash")
        self.assertTrue(miner.wait_for(r"miner    RandomX key change announced for height \d+$",
                                       30), miner.output())
        self.assertTrue(pool.wait_for(
            lambda: len([s for s in pool.shares if s.seed == third_seed.hex()]) >= 3, 120),
            miner.output())


if __name__ == "__main__":
    unittest.main()
