"""The status server end to end: /api/status against what the fixture pool and fake node
saw, the HTTP rules (read-only, 404, 405, HEAD, one request per connection), the access
token, and the start-up: a taken port leaves mining on and the server comes up once it is
free; an address this machine lacks, or an open address without a token, stops the miner.

Usage: python3 test_status_api.py --miner PATH
"""
import os
import re
import signal
import socket
import tempfile
import time
import unittest

import kuvnode
import kuvpool
import solo_support
from status_support import (EASY, PoolMiner, accepted_by_pool, free_port, get_json, miner_path,
                            request, wait_until)
from minerproc import Miner

MINER = miner_path()


def listening_socket():
    """A socket listening on a free port of 127.0.0.1, as another program would hold it."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    return sock


class PoolStatus(unittest.TestCase):
    def test_status_follows_the_pool(self):
        rig = PoolMiner(MINER, threads=2)
        try:
            self.assertTrue(rig.wait_serving(), rig.miner.output())
            self.assertTrue(rig.pool.wait_for(lambda: accepted_by_pool(rig.pool) >= 6, 180),
                            rig.miner.output())
            rig.freeze_shares()
            status = get_json(rig.api_port, "/api/status")
            self.assertEqual(status["shares"]["accepted"], accepted_by_pool(rig.pool))
            self.assertEqual(status["version"], "1.0.0")
            self.assertEqual(status["mode"], "pool")
            self.assertEqual(status["threads"], 2)
            self.assertTrue(status["randomx"].startswith("light"), status["randomx"])
            self.assertGreaterEqual(status["uptime_seconds"], 1)
            self.assertEqual(status["shares"]["rejected"], 0)
            self.assertEqual(status["blocks"], {"found": 0, "accepted": 0, "refused": 0,
                                                "lost": 0, "superseded": 0})
            self.assertEqual(status["share_difficulty"], 1e12)
            job = rig.pool.current_job
            self.assertEqual(status["job"], {"id": job.job_id, "height": job.height})
            self.assertEqual(status["pool"], {
                "host": "127.0.0.1", "port": rig.pool.port, "tls": False, "index": 0,
                "pools": 1, "connected": True, "authorized": True,
                "connections": rig.pool.connections_made, "state": "mining"})
            # Both threads hashed, each sent shares with its own extranonce2, and the counts
            # cover at least every share the pool saw.
            self.assertEqual(len(status["hashes_total"]), 2)
            self.assertGreaterEqual(sum(status["hashes_total"]), len(rig.pool.shares))
            self.assertTrue(all(h > 0 for h in status["hashes_total"]), status)
            rates = status["hashrate"]
            self.assertEqual(len(rates["threads"]), 2)
            for window in ("10s", "60s", "15m"):
                self.assertGreater(rates["total"][window], 0)
                self.assertAlmostEqual(rates["total"][window],
                                       sum(t[window] for t in rates["threads"]), delta=0.01)

            self.assertTrue(wait_until(
                lambda: get_json(rig.api_port, "/api/history")["points"], 30))
            history = get_json(rig.api_port, "/api/history")
            self.assertEqual(history["interval_seconds"], 10)
            point = history["points"][-1]
            self.assertGreater(point["rate"], 0)
            self.assertLess(abs(point["time"] - time.time()), 30)

            self._check_http_rules(rig.api_port)

            # The pool drops the connection: the miner's count of connections follows the
            # pool's own.
            rig.pool.drop_connections()

            def reconnected():
                pool = get_json(rig.api_port, "/api/status")["pool"]
                return (pool["connections"] == 2 == rig.pool.connections_made
                        and pool["authorized"])
            self.assertTrue(wait_until(reconnected, 60), rig.miner.output())
        finally:
            self.assertEqual(rig.stop(), 0)

    def _check_http_rules(self, port):
        for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS"):
            status, headers, _ = request(port, "/api/status", method=method)
            self.assertEqual(status, 405, method)
            self.assertEqual(headers.get("allow"), "GET, HEAD")
        for path in ("/nope", "/api", "/api/status/", "/metrics/x", "/../etc/passwd",
                     "/api/../api/status", "/%2e%2e/%2e%2e/etc/passwd", "/index.html"):
            status, _, body = request(port, path)
            self.assertEqual(status, 404, path)
            self.assertNotIn(b"root:", body)
        status, headers, body = request(port, "/api/status", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertGreater(int(headers["content-length"]), 100)
        self.assertEqual(headers["connection"], "close")
        status, headers, body = request(port, "/api/status?x=1")  # queries are ignored
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        status, headers, body = request(port, "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/html"))
        # Self-contained: nothing is loaded from elsewhere.
        for marker in (b"http://", b"https://", b"src=", b"@import", b"url("):
            self.assertNotIn(marker, body, marker)


class Token(unittest.TestCase):
    def test_token_from_the_environment_guards_every_path(self):
        rig = PoolMiner(MINER, env={"KUV_MINER_API_TOKEN": "t0ken-from-env"})
        try:
            self.assertTrue(rig.wait_serving(), rig.miner.output())
            self.assertNotIn("t0ken-from-env", rig.miner.output())
            for path in ("/", "/api/status", "/api/history", "/metrics", "/nope"):
                for headers in ({}, {"Authorization": "Bearer wrong"},
                                {"Authorization": "Bearer t0ken-from-en"},
                                {"Authorization": "Basic dDBrZW4tZnJvbS1lbnY="},
                                {"Authorization": "t0ken-from-env"}):
                    status, reply_headers, body = request(rig.api_port, path, headers=headers)
                    self.assertEqual((status, body), (401, b""), (path, headers))
                    self.assertEqual(reply_headers.get("www-authenticate"), "Bearer")
                status, _, _ = request(rig.api_port, path, method="POST")
                self.assertEqual(status, 401, path)
            good = {"Authorization": "Bearer t0ken-from-env"}
            self.assertEqual(get_json(rig.api_port, "/api/status", good)["mode"], "pool")
            self.assertEqual(request(rig.api_port, "/metrics", headers=good)[0], 200)
            self.assertEqual(request(rig.api_port, "/nope", headers=good)[0], 404)
            # With a token the token is the gate: any Host name is answered.
            rebound = dict(good, Host="attacker.example")
            self.assertEqual(get_json(rig.api_port, "/api/status", rebound)["mode"], "pool")
            self.assertEqual(request(rig.api_port, "/api/status",
                                     headers={"Host": "attacker.example"})[0], 401)
        finally:
            self.assertEqual(rig.stop(), 0)


class StartUp(unittest.TestCase):
    def test_a_taken_port_leaves_mining_on_and_the_server_comes_up_once_free(self):
        retry = 2  # KUV_MINER_API_RETRY_SECONDS, 30 by default
        pool = kuvpool.Pool(difficulty=EASY, nbits=0x1D00FFFF)
        pool.start()
        taken = listening_socket()
        port = taken.getsockname()[1]
        folder = tempfile.TemporaryDirectory()
        path = os.path.join(folder.name, "kuv-miner.conf")

        def write_settings(api_port):
            with open(path, "w") as f:
                f.write("url = 127.0.0.1:%d\nuser = kuv1qstatus\nthreads = 1\nlight = true\n"
                        "no-colour = true\napi-port = %d\n" % (pool.port, api_port))

        write_settings(port)
        started = time.monotonic()
        miner = Miner(MINER, ["--config", path],
                      env={"KUV_MINER_API_RETRY_SECONDS": str(retry)})
        try:
            self.assertTrue(miner.wait_for(re.escape(
                "warn     the status server cannot listen on 127.0.0.1:%d: Address already in "
                "use; mining goes on, and the server tries again every %d s" % (port, retry)), 60),
                miner.output())
            # Mining goes on meanwhile, and the server keeps failing while the port is taken.
            self.assertTrue(pool.wait_for(lambda: accepted_by_pool(pool) >= 2, 120),
                            miner.output())
            time.sleep(2 * retry)
            taken.close()
            self.assertTrue(wait_until(lambda: get_json(port, "/api/status"), retry + 30),
                            miner.output())
            elapsed = time.monotonic() - started
            self.assertEqual(miner.count(r"miner    api      http://127\.0\.0\.1:%d/ listening "
                                         r"now, after \d+ failed tr(y|ies) in \d+ s$" % port), 1,
                             miner.output())
            listen = get_json(port, "/api/status")["status_server"]
            self.assertGreaterEqual(listen["failed_tries"], 1)
            self.assertGreaterEqual(listen["unavailable_seconds"], retry)
            self.assertEqual(listen["last_error"], "Address already in use")
            # The first failure is logged at once, later ones at most once a minute.
            self.assertLessEqual(miner.count(r"cannot listen on 127\.0\.0\.1:%d:" % port),
                                 1 + elapsed // 60, miner.output())
            self.assertGreater(accepted_by_pool(pool), 2)

            # A reload to a taken port keeps the server where it is.
            with listening_socket() as other:
                write_settings(other.getsockname()[1])
                miner.proc.send_signal(signal.SIGHUP)
                self.assertTrue(miner.wait_for(
                    r"warn     reload: the status server keeps its previous settings$", 30),
                    miner.output())
            self.assertEqual(get_json(port, "/api/status")["mode"], "pool")
        finally:
            self.assertEqual(miner.stop(), 0)
            pool.stop()
            taken.close()
            folder.cleanup()

    def test_an_address_this_machine_lacks_stops_the_miner(self):
        miner = Miner(MINER, ["-o", "127.0.0.1:1", "-u", "kuv1q", "-t", "1", "--light",
                              "--no-colour", "--api-port", str(free_port()),
                              "--api-host", "192.0.2.1", "--api-token", "x"])
        status = miner.wait_exit(60)
        if status is None:
            miner.stop()
        # A setting to fix: the service does not restart on status 2.
        self.assertEqual(status, 2, miner.output())
        self.assertIn("error    the status server cannot listen on 192.0.2.1:", miner.output())
        self.assertNotIn("connected", miner.output())

    def test_an_open_address_needs_a_token(self):
        for host in ("0.0.0.0", "::"):
            miner = Miner(MINER, ["-o", "127.0.0.1:1", "-u", "kuv1q", "--light",
                                  "--api-port", "1", "--api-host", host],
                          env={"KUV_MINER_API_TOKEN": ""})
            status = miner.wait_exit(30)
            self.assertEqual(status, 2, host)
            self.assertEqual(miner.output(), "")
            self.assertEqual(miner.stderr.decode(), (
                "error: --api-host %s can be reached from other machines; set an access "
                "token with --api-token or KUV_MINER_API_TOKEN\n" % host))


class SoloStatus(unittest.TestCase):
    def test_status_shows_the_node(self):
        node = kuvnode.Node(rpcuser="u", rpcpassword="p", bits=0x1D00FFFF)
        node.start()
        port = free_port()
        miner = solo_support.Miner(MINER, solo_support.solo_args(
            node.port, "--api-port", str(port)))
        try:
            self.assertTrue(miner.wait_for(r"api      http://127\.0\.0\.1:%d/" % port, 60),
                            miner.output())

            def hashing():
                s = get_json(port, "/api/status")
                return sum(s["hashes_total"]) > 0 and s
            self.assertTrue(wait_until(hashing, 60), miner.output())
            status = get_json(port, "/api/status")
            self.assertEqual(status["mode"], "solo")
            self.assertNotIn("pool", status)
            self.assertEqual(status["node"]["host"], "127.0.0.1")
            self.assertEqual(status["node"]["port"], node.port)
            self.assertEqual(status["node"]["network"], "regtest")
            self.assertEqual(status["node"]["height"], node.height - 1)
            self.assertEqual(status["job"]["height"], node.height)
            self.assertEqual(status["shares"],
                             {"accepted": 0, "rejected": 0, "dropped": 0, "unanswered": 0})
            status_code, _, body = request(port, "/metrics")
            self.assertIn(b"\nkuv_miner_node_height %d\n" % status["node"]["height"], body)
            self.assertIn(b'kuv_miner_info{version="1.0.0",mode="solo"} 1', body)
            self.assertNotIn(b"kuv_miner_pool_", body)
        finally:
            self.assertEqual(miner.stop(), 0)
            node.stop()


if __name__ == "__main__":
    unittest.main()
