"""Stratum over TLS with the real binary against the fixture pool in TLS mode, with
certificates made here: a pinned self-signed pool mines valid shares; an unpinned or wrongly
pinned one is refused with its true fingerprint; a test CA named by SSL_CERT_FILE vouches for
the right host name only, and never for an expired certificate; a plain pool behind
stratum+ssl:// fails the handshake and is retried with the usual back-off; an oversized line
and a silent pool over TLS end the connection like over TCP.

Usage: python3 test_pool_tls.py --miner PATH
"""
import shutil
import tempfile
import unittest

import kuvpool
import tlscerts
from minerproc import Miner, miner_path

MINER = miner_path()
EASY = 1e-9  # about one hash in four is a share
REFUSED = (r"error    the pool's TLS certificate was not accepted: %s\. Its SHA-256 fingerprint "
           r"is %s\. If your pool publishes this fingerprint, pass --tls-fingerprint %s$")
AUTHORIZED = r"miner    authorized as kuv1qtls$"


class PoolTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kuv-tls-")
        cls.ca = tlscerts.Authority(cls.dir)
        cls.self_signed = tlscerts.self_signed(cls.dir, "127.0.0.1")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.pool = None
        self.miner = None

    def tearDown(self):
        if self.miner is not None:
            self.miner.stop()
        if self.pool is not None:
            self.pool.stop()

    def start_pool(self, cert=None, mine=False, difficulty=EASY):
        """A pool on 127.0.0.1, over TLS with `cert` (file pair) or plain without."""
        tls = tlscerts.server_context(*cert) if cert else None
        self.pool = kuvpool.Pool(difficulty=difficulty, nbits=0x1D00FFFF, tls=tls)
        self.pool.behaviour.send_job_on_authorize = mine  # no RandomX work unless mining
        return self.pool.start()

    def start_miner(self, url, pins=(), env=None, threads=1):
        args = ["-o", url, "-u", "kuv1qtls", "-t", str(threads), "--light", "--no-colour"]
        for pin in pins:
            args += ["--tls-fingerprint", pin]
        # Only the test CA is trusted, whatever the machine's own store holds.
        full_env = {"SSL_CERT_FILE": self.ca.ca_file, "SSL_CERT_DIR": self.dir}
        full_env.update(env or {})
        self.miner = Miner(MINER, args, env=full_env)
        return self.miner

    def assert_refused(self, reason, fingerprint):
        miner = self.miner
        self.assertTrue(miner.wait_for(REFUSED % (reason, fingerprint, fingerprint), 20),
                        miner.output())
        # A refused certificate is a failed attempt: the usual back-off, then another try.
        self.assertTrue(miner.wait_for(r"miner    retrying in 2s$", 20), miner.output())
        self.assertEqual(miner.count(r"miner    connected$"), 0)
        # Nothing went over the wire in the clear or otherwise: the pool never saw a line.
        self.assertTrue(self.pool.wait_for(lambda: len(self.pool.tls_failures) >= 2, 10))
        self.assertEqual(self.pool.lines_received, [])
        self.assertEqual(self.pool.shares, [])

    def test_pinned_self_signed_pool_gets_valid_shares(self):
        port = self.start_pool(self.self_signed, mine=True)
        digits = tlscerts.fingerprint(self.self_signed[0])
        pin = ":".join(digits[i:i + 2] for i in range(0, 64, 2)).upper()  # as tools print it
        miner = self.start_miner("stratum+ssl://127.0.0.1:%d" % port,
                                 pins=["00" * 32, pin], threads=2)
        self.assertTrue(miner.wait_for(r"miner    pool     127\.0\.0\.1:%d \(TLS\)$" % port, 20),
                        miner.output())
        self.assertTrue(self.pool.wait_for(lambda: len(self.pool.shares) >= 6, 180),
                        miner.output())
        self.assertTrue(miner.wait_for(r"accept   share accepted \(6 total\)$", 30),
                        miner.output())
        shares = list(self.pool.shares)
        self.assertTrue(all(s.valid for s in shares), [s.reason for s in shares])
        self.assertEqual({s.user for s in shares}, {"kuv1qtls"})
        self.assertEqual(self.pool.tls_failures, [])
        self.assertEqual(self.pool.server_names, [None])  # no SNI for an address
        self.assertTrue(all(c.tls for c in self.pool.connections))

        # Framing limits hold under TLS: an oversized line ends the connection, and the
        # miner comes back at once.
        self.pool.send_raw(b"x" * (1 << 20) + b"yy")
        self.assertTrue(miner.wait_for(r"error    the pool sent an oversized line; disconnecting$",
                                       20), miner.output())
        self.assertTrue(miner.wait_for(AUTHORIZED, 20, count=2), miner.output())
        self.assertEqual(miner.stop(), 0)
        self.assertRegex(miner.output().splitlines()[-1],
                         r"miner    accepted \d+, rejected 0, blocks 0$")

    def test_unpinned_self_signed_pool_is_refused_with_its_fingerprint(self):
        port = self.start_pool(self.self_signed)
        self.start_miner("stratum+tls://127.0.0.1:%d" % port)
        self.assert_refused("self-signed", tlscerts.fingerprint(self.self_signed[0]))

    def test_wrong_pin_is_refused(self):
        port = self.start_pool(self.self_signed)
        self.start_miner("stratum+ssl://127.0.0.1:%d" % port, pins=["ab" * 32])
        self.assert_refused("not pinned", tlscerts.fingerprint(self.self_signed[0]))

    def test_certificate_from_a_trusted_ca_for_the_host_is_accepted(self):
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host=host):
                port = self.start_pool(self.ca.issue(host))
                miner = self.start_miner("stratum+ssl://%s:%d" % (host, port))
                self.assertTrue(miner.wait_for(AUTHORIZED, 20), miner.output())
                self.assertEqual(self.pool.tls_failures, [])
                # SNI carries the name; an address is never sent as one.
                self.assertEqual(self.pool.server_names,
                                 ["localhost" if host == "localhost" else None])
                self.assertEqual(miner.stop(), 0)
                self.pool.stop()

    def test_trusted_ca_but_other_host_name_is_refused(self):
        cert = self.ca.issue("pool.example.test", "127.0.0.2")
        port = self.start_pool(cert)
        self.start_miner("stratum+ssl://localhost:%d" % port)
        self.assert_refused("wrong host name", tlscerts.fingerprint(cert[0]))
        self.assertEqual(self.pool.server_names[0], "localhost")

    def test_expired_certificate_is_refused(self):
        cert = self.ca.issue("localhost", expired=True)
        port = self.start_pool(cert)
        self.start_miner("stratum+ssl://localhost:%d" % port)
        self.assert_refused("expired", tlscerts.fingerprint(cert[0]))

    def test_plain_pool_behind_ssl_fails_the_handshake_and_backs_off(self):
        port = self.start_pool()
        miner = self.start_miner("stratum+ssl://127.0.0.1:%d" % port)
        # The plain pool waits for a line and never answers the TLS hello: the handshake's
        # own time limit ends each attempt.
        self.assertTrue(miner.wait_for(
            r"error    TLS handshake with 127\.0\.0\.1:%d timed out after 10s$" % port, 30),
            miner.output())
        self.assertTrue(miner.wait_for(r"miner    retrying in 2s$", 30), miner.output())
        self.assertEqual(miner.count(r"miner    connected$"), 0)
        self.assertLessEqual(self.pool.connections_made, 2)
        # What reached the plain pool was TLS, never a Stratum line.
        self.assertFalse(any(b"mining." in line.data for line in self.pool.lines_received))

    def test_silent_tls_pool_is_dropped_after_the_silence_limit(self):
        port = self.start_pool(self.self_signed)
        miner = self.start_miner("stratum+ssl://127.0.0.1:%d" % port,
                                 pins=[tlscerts.fingerprint(self.self_signed[0])],
                                 env={"KUV_MINER_SILENCE_SECONDS": "2"})
        self.assertTrue(miner.wait_for(AUTHORIZED, 20), miner.output())
        self.pool.behaviour.silent = True
        self.assertTrue(miner.wait_for(
            r"error    no job or reply from the pool for 3s -- the connection is carrying "
            r"nothing; reconnecting$", 15), miner.output())


if __name__ == "__main__":
    unittest.main()
