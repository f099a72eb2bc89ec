"""Stratum over TLS with the real binary against the fixture pool in TLS mode, with
certificates made here: a pinned self-signed pool mines valid shares; an unpinned or wrongly
pinned one is refused with its true fingerprint, and the refusal hands out no option to paste;
a test CA named by SSL_CERT_FILE vouches for the right host name only, and never for an
expired certificate; pins belong to the -o before them, so a pinned primary and a CA-verified
backup both work and the primary's pin vouches for nothing at the backup; a plain pool behind
stratum+ssl:// fails the handshake and is retried with the usual back-off; an oversized line
and a silent pool over TLS end the connection like over TCP.

Usage: python3 test_pool_tls.py --miner PATH
"""
import re
import shutil
import tempfile
import unittest

import kuvpool
import tlscerts
from loopback import free_port
from minerproc import Miner, miner_path

MINER = miner_path()
EASY = 1e-9  # about one hash in four is a share
REFUSED = (r"error    the pool's TLS certificate was not accepted: %s\. Its SHA-256 fingerprint "
           r"is %s\. Before pinning it with --tls-fingerprint, compare it with the fingerprint "
           r"your pool publishes over another channel, such as its website: an attacker in the "
           r"path would present a certificate of their own$")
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
        self.pools = []
        self.miner = None

    def tearDown(self):
        if self.miner is not None:
            self.miner.stop()
        for pool in self.pools:
            pool.stop()

    def start_pool(self, cert=None, mine=False, difficulty=EASY, port=None):
        """A pool on 127.0.0.1 (at `port` if given), over TLS with `cert` (file pair) or plain
        without. The latest one is also self.pool."""
        tls = tlscerts.server_context(*cert) if cert else None
        self.pool = kuvpool.Pool(difficulty=difficulty, nbits=0x1D00FFFF, tls=tls)
        self.pool.behaviour.send_job_on_authorize = mine  # no RandomX work unless mining
        self.pool.port = port
        self.pools.append(self.pool)
        return self.pool.start()

    def start_miner(self, url, pins=(), env=None, threads=1, more=()):
        """`more`: further arguments, such as backup pools with their own pins."""
        args = ["-o", url]
        for pin in pins:
            args += ["--tls-fingerprint", pin]
        args += [*more, "-u", "kuv1qtls", "-t", str(threads), "--light", "--no-colour"]
        # Only the test CA is trusted, whatever the machine's own store holds.
        full_env = {"SSL_CERT_FILE": self.ca.ca_file, "SSL_CERT_DIR": self.dir}
        full_env.update(env or {})
        self.miner = Miner(MINER, args, env=full_env)
        return self.miner

    def assert_refused(self, reason, fingerprint):
        miner = self.miner
        self.assertTrue(miner.wait_for(REFUSED % (reason, fingerprint), 20), miner.output())
        # Whoever is in the path would be pinned by pasting a ready-made option.
        self.assertNotIn("--tls-fingerprint " + fingerprint, miner.output())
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

    def test_pinned_primary_and_ca_verified_backup_are_each_accepted(self):
        primary_port = free_port()  # down at first, so that the miner starts on the backup
        backup_port = self.start_pool(self.ca.issue("localhost"))
        backup = self.pool
        self.start_miner("stratum+ssl://127.0.0.1:%d" % primary_port,
                         pins=[tlscerts.fingerprint(self.self_signed[0])],
                         more=["-o", "stratum+ssl://localhost:%d" % backup_port],
                         env={"KUV_MINER_PROBE_SECONDS": "1"})
        miner = self.miner
        # The backup has no pin of its own: the test CA vouches for it.
        self.assertTrue(miner.wait_for(AUTHORIZED, 30), miner.output())
        self.assertTrue(any(c.authorized for c in backup.connections), miner.output())
        self.assertEqual(backup.tls_failures, [])

        # The primary comes up with its self-signed certificate; its pin lets the probe in.
        self.start_pool(self.self_signed, port=primary_port)
        primary = self.pool
        self.assertTrue(miner.wait_for(
            r"miner    pool 127\.0\.0\.1:%d is back; switching to it$" % primary_port, 30),
            miner.output())
        self.assertTrue(primary.wait_for(lambda: any(c.authorized for c in primary.connections),
                                         10))
        self.assertEqual(primary.tls_failures, [])
        self.assertEqual(miner.count(r"not accepted"), 0, miner.output())
        self.assertEqual(miner.stop(), 0)

    def test_the_primarys_pin_does_not_vouch_for_the_backup(self):
        # The backup presents the very certificate pinned for the primary: pinned there, it
        # still has to chain to a trusted root here, and does not.
        cert = self.self_signed
        digits = tlscerts.fingerprint(cert[0])
        backup_port = self.start_pool(cert)
        primary_port = free_port()
        self.start_miner("stratum+tls://127.0.0.1:%d" % primary_port, pins=[digits],
                         more=["-o", "stratum+ssl://127.0.0.1:%d" % backup_port])
        miner = self.miner
        self.assertTrue(miner.wait_for(re.escape(
            "warn     pool 127.0.0.1:%d failed 3 times in a row; switching to 127.0.0.1:%d"
            % (primary_port, backup_port)) + "$", 30), miner.output())
        self.assertTrue(miner.wait_for(REFUSED % ("self-signed", digits), 20), miner.output())
        self.assertNotIn("--tls-fingerprint " + digits, miner.output())
        self.assertTrue(self.pool.wait_for(lambda: len(self.pool.tls_failures) >= 1, 10))
        self.assertEqual(miner.count(r"authorized as"), 0)
        self.assertEqual(self.pool.lines_received, [])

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
