"""A share leaves for the pool when it is found, not at the next tick of the receive loop:
against a fixture pool that says nothing between shares, over TCP and over TLS, the time
from a worker handing a share over (the miner's share trace) to its arrival at the pool
(the pool's own clock, the same monotonic clock) stays small. The bound is generous for a
busy machine; the precise figures come from bench/share_latency.py.

Usage: python3 test_share_latency.py --miner PATH
"""
import os
import shutil
import statistics
import tempfile
import unittest

import kuvpool
import tlscerts
from code_constants import constant
from minerproc import Miner, miner_path

MINER = miner_path()
SHARES = 10
# About one hash in twenty-two meets it: with one light thread a share every second or two,
# so the pool is quiet between them.
DIFFICULTY = 2e-8
# How long one receive step waits for the pool (read_wait_ms in pool/stratum_client.h).
READ_WAIT = constant("pool/stratum_client.h", "read_wait_ms") / 1000


def read_trace(path):
    """{nonce hex: hand-over time in seconds} from the miner's share trace."""
    handed = {}
    with open(path) as trace:
        for line in trace:
            queued_ns, _sent_ns, _job, nonce = line.split()
            handed[nonce] = int(queued_ns) / 1e9
    return handed


class ShareLatency(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kuv-latency-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def measure(self, tls):
        context, url, args = None, "stratum+tcp://127.0.0.1:%d", []
        if tls:
            cert = tlscerts.self_signed(self.dir, "127.0.0.1")
            context = tlscerts.server_context(*cert)
            url = "stratum+ssl://127.0.0.1:%d"
            args = ["--tls-fingerprint", tlscerts.fingerprint(cert[0])]
        pool = kuvpool.Pool(difficulty=DIFFICULTY, nbits=0x1D00FFFF, tls=context)
        port = pool.start()
        trace = os.path.join(self.dir, "trace-%s.txt" % ("tls" if tls else "tcp"))
        miner = Miner(MINER, ["-o", url % port, *args, "-u", "kuv1qlatency", "-t", "1",
                              "--light", "--no-colour"], env={"KUV_MINER_SHARE_TRACE": trace})
        try:
            self.assertTrue(pool.wait_for(lambda: len(pool.shares) >= SHARES, 300),
                            miner.output())
        finally:
            status = miner.stop()
            pool.stop()
        self.assertEqual(status, 0, miner.output())
        handed = read_trace(trace)
        gaps = [share.time - handed[share.nonce] for share in pool.shares]
        self.assertTrue(all(share.valid for share in pool.shares))
        self.assertTrue(all(gap >= 0 for gap in gaps), gaps)
        median = statistics.median(gaps)
        print("%s: %d shares, median %.2f ms, worst %.2f ms"
              % ("TLS" if tls else "TCP", len(gaps), median * 1000, max(gaps) * 1000))
        # Waiting for the receive loop's tick puts the median near half of it; a share sent at
        # once waits only for the scheduler, which a loaded machine slows but never to that.
        self.assertLess(median, READ_WAIT / 4, gaps)

    def test_over_tcp(self):
        self.measure(tls=False)

    def test_over_tls(self):
        self.measure(tls=True)


if __name__ == "__main__":
    unittest.main()
