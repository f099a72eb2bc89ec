"""Hostile and broken clients against the status server, end to end: garbage instead of
HTTP, an enormous request line and header, hundreds of connections at once, clients that
send a byte a second (from one address while another is served), paths with `..`, NUL and
control bytes, Host names that are not this machine's. After each, the fixture pool must still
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
        for big in (b"GET /" + b"a" * 200000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"b" * 200000 +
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
                             b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            line = status_line(reply)
            self.assertTrue(line.split()[1:2] in ([b"400"], [b"404"]), (path, line))
            self.assertNotIn(b"root:", reply)
        # A raw NUL or another control byte in the target is a bad request, never the path
        # before it.
        for path in (b"/api/status\x00/../x", b"/api/status\x00", b"/metrics\x01",
                     b"/api/status?a=\x00", b"/\x7f", b"/api/\x1b[2Jstatus"):
            reply = exchange(self.rig.api_port,
                             b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(status_line(reply).split()[1:2], [b"400"], (path, reply[:100]))
        # A query string is still no reason to refuse.
        status, _, body = request(self.rig.api_port, "/api/status?x=1")
        self.assertEqual(status, 200)
        self.assertIn(b'"mode":"pool"', body)

    def test_only_local_host_names_are_answered_without_a_token(self):
        port = self.rig.api_port
        # A page that rebinds its own name to 127.0.0.1 still sends that name.
        for host in (b"attacker.example", b"attacker.example:%d" % port, b"127.0.0.1.nip.example",
                     b"localhost.attacker.example", b"127.0.0.1:80@attacker.example",
                     b"127.0.0.1:", b"[::2]", b"0.0.0.0", b"", b"localhost:http"):
            reply = exchange(port, b"GET /api/status HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
            self.assertIn(status_line(reply).split()[1:2], ([b"421"], [b"400"]), host)
            self.assertNotIn(b"\"mode\"", reply, host)
        for host in (b"localhost", b"LOCALHOST:%d" % port, b"127.0.0.1", b"127.0.0.1:%d" % port,
                     b"127.3.2.1:%d" % port, b"[::1]:%d" % port):
            reply = exchange(port, b"GET /api/status HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
            self.assertEqual(status_line(reply).split()[1:2], [b"200"], host)
            self.assertIn(b"\"mode\":\"pool\"", reply, host)

    def test_slow_clients_from_one_address_leave_room_for_another(self):
        # 100 clients from 127.0.0.2 that send a byte now and then and never finish.
        stop = threading.Event()
        opened = []

        def slow_client():
            try:
                s = socket.create_connection(("127.0.0.1", self.rig.api_port), timeout=5,
                                             source_address=("127.0.0.2", 0))
            except OSError:
                return
            opened.append(s)
            try:
                for byte in b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"z" * 100:
                    if stop.wait(0.5):
                        break
                    s.sendall(bytes([byte]))
            except OSError:
                pass

        threads = [threading.Thread(target=slow_client, daemon=True) for _ in range(100)]
        try:
            for t in threads:
                t.start()
            time.sleep(2)
            answered = 0
            for _ in range(8):
                try:
                    if request(self.rig.api_port, "/api/status", timeout=5)[0] == 200:
                        answered += 1
                except OSError:
                    pass
                time.sleep(0.5)
            print("good client answered %d of 8 while 100 slow clients held 127.0.0.2" % answered)
            self.assertEqual(answered, 8)
        finally:
            stop.set()
            for t in threads:
                t.join(30)
            for s in opened:
                s.close()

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
            head = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"z" * 200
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
