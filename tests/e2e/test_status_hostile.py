"""Hostile and broken clients against the status server, end to end: garbage instead of
HTTP, an enormous request line and header, hundreds of connections at once, clients that
send a byte a second, paths with `..` and NUL bytes. After each, the fixture pool must still
be receiving shares (mining goes on) and a well-behaved client must get its answer.

Usage: python3 test_status_hostile.py --miner PATH
"""
import socket
import threading
import time
import unittest

from status_support import PoolMiner, get_json, miner_path, request, wait_until

MINER = miner_path()


def exchange(port, data, timeout=15):
    """Sends `data` on a fresh connection and reads until the server closes it or `timeout`
    passes; returns what came back."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # the server may stop reading and close before all of it is sent
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass
    return received


def status_line(reply):
    return reply.split(b"\r\n", 1)[0]


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = PoolMiner(MINER, threads=1)
        assert cls.rig.wait_serving(), cls.rig.miner.output()
        assert cls.rig.pool.wait_for(lambda: len(cls.rig.pool.shares) >= 2, 180), \
            cls.rig.miner.output()

    @classmethod
    def tearDownClass(cls):
        status = cls.rig.stop()
        assert status == 0, (status, cls.rig.miner.output())

    def setUp(self):
        self.shares_before = len(self.rig.pool.shares)
        self.hashes_before = sum(get_json(self.rig.api_port, "/api/status")["hashes_total"])

    def tearDown(self):
        # Mining went on, as the pool sees it, and the API answers a good client again.
        self.assertTrue(self.rig.pool.wait_for(
            lambda: len(self.rig.pool.shares) >= self.shares_before + 2, 120),
            self.rig.miner.output())
        self.assertTrue(wait_until(lambda: sum(get_json(
            self.rig.api_port, "/api/status")["hashes_total"]) > self.hashes_before, 60))
        self.assertIsNone(self.rig.miner.proc.poll())

    def test_garbage_instead_of_http(self):
        for junk in (b"\x00\xff\x16\x03\x01garbage\r\n\r\n", b"HELLO\r\n\r\n",
                     b"GET\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n", b"\r\n" * 1000,
                     bytes(range(256)) * 16):
            reply = exchange(self.rig.api_port, junk)
            self.assertNotIn(b" 200 ", status_line(reply), junk[:20])

    def test_an_enormous_request_line_or_header_is_refused(self):
        for big in (b"GET /" + b"a" * 200000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 200000 +
                    b"\r\n\r\n",
                    b"GET /api/status HTTP/1.1\r\n" +
                    b"".join(b"X-%d: y\r\n" % i for i in range(5000)) + b"\r\n"):
            reply = exchange(self.rig.api_port, big)
            line = status_line(reply)
            self.assertTrue(line == b"" or line.split()[1] in (b"400", b"413", b"414", b"431"),
                            line)

    def test_dot_dot_and_nul_in_paths(self):
        for path in (b"/../../../../etc/passwd", b"/api/../../etc/passwd", b"/api\x00/status",
                     b"/%00", b"/api/status%00.json", b"/..%2f..%2fetc/passwd",
                     b"/%2e%2e/%2e%2e/etc/passwd", b"//etc/passwd",
                     b"/\\..\\..\\etc\\passwd", b"/api/%2e%2e/metrics"):
            reply = exchange(self.rig.api_port,
                             b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            line = status_line(reply)
            self.assertTrue(line.split()[1:2] in ([b"400"], [b"404"]), (path, line))
            self.assertNotIn(b"root:", reply)
        # A raw NUL ends the path where the HTTP library reads it: what remains is answered
        # exactly like the same request without the NUL, never as anything else.
        reply = exchange(self.rig.api_port, b"GET /api/status\x00/../x HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(status_line(reply).split()[1:2] in ([b"200"], [b"400"]), reply[:100])
        if b" 200 " in status_line(reply):
            self.assertIn(b'"mode":"pool"', reply)

    def test_hundreds_of_connections_at_once(self):
        sockets = []
        try:
            for _ in range(300):
                try:
                    sockets.append(socket.create_connection(("127.0.0.1", self.rig.api_port),
                                                            timeout=2))
                except OSError:
                    pass  # refused or timed out: the server protected itself
            self.assertGreater(len(sockets), 0)
            time.sleep(1)
        finally:
            for s in sockets:
                s.close()
        self.assertTrue(wait_until(lambda: request(self.rig.api_port, "/api/status",
                                                   timeout=5)[0] == 200, 60))

    def test_clients_sending_a_byte_a_second_are_cut_off(self):
        # More slow clients than the server takes at once; each dribbles a request head.
        count = 24
        ended = [None] * count
        start = time.monotonic()

        def dribble(k):
            head = b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"z" * 200
            try:
                with socket.create_connection(("127.0.0.1", self.rig.api_port),
                                              timeout=5) as s:
                    for byte in head:
                        s.sendall(bytes([byte]))
                        time.sleep(1)
                        if time.monotonic() - start > 60:
                            break
            except OSError:
                pass
            ended[k] = time.monotonic() - start

        threads = [threading.Thread(target=dribble, args=(k,), daemon=True)
                   for k in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        # The server ended every one of them long before its head could be complete.
        self.assertTrue(all(e is not None and e < 45 for e in ended), ended)


if __name__ == "__main__":
    unittest.main()
