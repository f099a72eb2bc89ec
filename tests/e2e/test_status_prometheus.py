"""The miner under a real Prometheus: a server with a generated configuration scrapes the
miner's /metrics every second, and its own query API must come to show the hash counters
and the accepted shares the fixture pool counted. `promtool check metrics` judges the
exposition itself.

Usage: python3 test_status_prometheus.py --miner PATH
"""
import shutil
import subprocess
import tempfile
import unittest

from promserver import PrometheusServer
from status_support import PoolMiner, accepted_by_pool, miner_path, request, wait_until

MINER = miner_path()

AGREED_FAMILIES = [
    "kuv_miner_info", "kuv_miner_uptime_seconds", "kuv_miner_threads", "kuv_miner_hashes_total",
    "kuv_miner_hashrate_hashes_per_second", "kuv_miner_thread_hashrate_hashes_per_second",
    "kuv_miner_shares_total", "kuv_miner_blocks_total", "kuv_miner_share_difficulty",
    "kuv_miner_job_height", "kuv_miner_pool_connected", "kuv_miner_pool_authorized",
    "kuv_miner_pool_index", "kuv_miner_pool_connections_total",
]


class Prometheus(PrometheusServer):
    """A real Prometheus server on loopback, storing into a temporary directory."""

    def __init__(self, target_port):
        self.dir = tempfile.mkdtemp(prefix="kuv-prometheus-")
        super().__init__(self.dir, "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                         "scrape_configs:\n  - job_name: kuv-miner\n    static_configs:\n"
                         "      - targets: ['127.0.0.1:%d']\n" % target_port)

    def query(self, expression):
        """The instant vector for `expression` as {labels as a sorted tuple: value}."""
        return {tuple(sorted(r["metric"].items())): float(r["value"][1])
                for r in self.api("/api/v1/query", query=expression)["result"]}

    def stop(self):
        super().stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class UnderPrometheus(unittest.TestCase):
    def test_prometheus_scrapes_what_the_pool_counted(self):
        rig = PoolMiner(MINER, threads=2)
        prometheus = None
        try:
            self.assertTrue(rig.wait_serving(), rig.miner.output())
            status, headers, exposition = request(rig.api_port, "/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
            check = subprocess.run(["promtool", "check", "metrics"], input=exposition,
                                   capture_output=True, timeout=60)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

            prometheus = Prometheus(rig.api_port)
            self.assertTrue(rig.pool.wait_for(lambda: accepted_by_pool(rig.pool) >= 5, 180),
                            rig.miner.output())
            rig.freeze_shares()
            accepted = accepted_by_pool(rig.pool)

            def scraped():
                up = prometheus.query('up{job="kuv-miner"}')
                shares = prometheus.query('kuv_miner_shares_total{result="accepted"}')
                return list(up.values()) == [1.0] and list(shares.values()) == [accepted]
            self.assertTrue(wait_until(scraped, 90, step=0.5),
                            (accepted, prometheus.output(), rig.miner.output()))

            # One hash counter per thread, and together at least as many hashes as the pool
            # received shares; the counters grow from scrape to scrape.
            hashes = prometheus.query("kuv_miner_hashes_total")
            self.assertEqual(sorted(dict(k)["thread"] for k in hashes), ["0", "1"])
            self.assertTrue(all(v > 0 for v in hashes.values()), hashes)
            self.assertGreaterEqual(sum(hashes.values()), len(rig.pool.shares))
            self.assertTrue(wait_until(
                lambda: sum(prometheus.query("kuv_miner_hashes_total").values())
                > sum(hashes.values()), 30, step=0.5))
            self.assertEqual(list(prometheus.query(
                'kuv_miner_shares_total{result="rejected"}').values()), [0.0])
            self.assertEqual(list(prometheus.query("kuv_miner_pool_authorized").values()), [1.0])
            self.assertEqual(list(prometheus.query(
                "kuv_miner_pool_connections_total").values()), [float(rig.pool.connections_made)])
            self.assertEqual(list(prometheus.query("kuv_miner_share_difficulty").values()),
                             [1e12])
            rate = prometheus.query('kuv_miner_hashrate_hashes_per_second{window="60s"}')
            self.assertEqual(len(rate), 1)
            self.assertGreater(list(rate.values())[0], 0)
            # Prometheus's own rate() over the counters agrees in magnitude with the rate the
            # miner reports (loosely: the two look at slightly different stretches of time).
            def rates_agree():
                theirs = list(prometheus.query("sum(rate(kuv_miner_hashes_total[30s]))").values())
                ours = list(prometheus.query(
                    'kuv_miner_hashrate_hashes_per_second{window="60s"}').values())
                return theirs and ours and 0.5 < theirs[0] / ours[0] < 2
            self.assertTrue(wait_until(rates_agree, 40, step=1))
            info = prometheus.query("kuv_miner_info")
            self.assertEqual([dict(k)["version"] + "/" + dict(k)["mode"] for k in info],
                             ["1.0.0/pool"])
            for family in AGREED_FAMILIES:
                self.assertTrue(prometheus.query(family), family)
        finally:
            if prometheus is not None:
                prometheus.stop()
            self.assertEqual(rig.stop(), 0)


if __name__ == "__main__":
    unittest.main()
