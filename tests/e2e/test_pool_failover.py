"""Backup pools with the real binary against two and three fixture pools on loopback: the
summary lines, the switch after three failed attempts, the comeback to the primary through
the probe (on the default 60-second interval), shares that only ever reach the pool whose
job they solve, a refusing primary, a pool that goes away for good, every pool down, and
Ctrl-C while the main connection or a probe is stuck connecting or in a TLS handshake.

Each pool hands out job ids with its own prefix and judges every share against the jobs it
sent on that connection, so a share sent to the wrong pool shows up as invalid there.

Usage: python3 test_pool_failover.py --miner PATH
"""
import re
import select
import socket
import time
import unittest

import kuvpool
from code_constants import constant
from loopback import free_port
from minerproc import Miner, miner_path

MINER = miner_path()
EASY = 1e-9  # about one hash in four is a share
# The time-outs of a TCP connect and of a TLS handshake (connect_timeout_ms in
# pool/stratum_client.h, handshake_timeout_ms in pool/tls_session.h).
STUCK_TIMEOUT = min(constant("pool/stratum_client.h", "connect_timeout_ms"),
                    constant("pool/tls_session.h", "handshake_timeout_ms")) / 1000


def address(port):
    return "127.0.0.1:%d" % port


def switch_text(from_port, to_port):
    return "warn     pool %s failed 3 times in a row; switching to %s" % (address(from_port),
                                                                          address(to_port))


def connecting_to(port):
    """True while a socket on this machine waits for the answer to its SYN to 127.0.0.1:port."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "02" and fields[2] == "0100007F:%04X" % port:  # SYN_SENT
                return True
    return False


class StuckListener:
    """A listener on 127.0.0.1:port that never lets a connection get anywhere.

    "connect": the backlog of 0 is taken by a connection of the test's own and nothing is
    accepted, so a further connect's SYNs go unanswered. "handshake": the kernel completes
    the connect, and the TLS hello that follows is read and never answered.
    """

    def __init__(self, port, stage):
        self.port = port
        self.stage = stage
        self.sockets = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(0 if stage == "connect" else 4)
        if stage == "connect":
            self.sockets.append(socket.create_connection(("127.0.0.1", port), timeout=5))

    def wait_until_stuck(self, timeout):
        """True once the miner is stuck at this stage."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.stage == "connect":
                if connecting_to(self.port):
                    return True
                time.sleep(0.05)
                continue
            if select.select([self.listener], [], [], 0.2)[0]:
                accepted, _ = self.listener.accept()
                self.sockets.append(accepted)
                accepted.settimeout(max(deadline - time.monotonic(), 0.1))
                try:
                    return accepted.recv(5)[:2] == b"\x16\x03"  # a handshake record
                except OSError:
                    return False
        return False

    def close(self):
        for sock in self.sockets + [self.listener]:
            sock.close()


class PoolFailover(unittest.TestCase):
    def setUp(self):
        self.pools = []
        self.miner = None

    def tearDown(self):
        if self.miner is not None:
            self.miner.stop()
        for pool in self.pools:
            pool.stop()

    def make_pool(self, prefix, port=None, start=True, **switches):
        pool = kuvpool.Pool(difficulty=EASY, job_prefix=prefix)
        pool.port = port
        for name, value in switches.items():
            setattr(pool.behaviour, name, value)
        self.pools.append(pool)
        if start:
            pool.start()
        return pool

    def start_miner(self, ports, env=None, threads=1):
        args = []
        for port in ports:
            args += ["-o", address(port)]
        self.miner = Miner(MINER, args + ["-u", "kuv1qfailover", "-t", str(threads), "--light",
                                          "--no-colour"], env=env)
        return self.miner

    def valid_shares(self, pool, after=0.0):
        return [s for s in pool.shares if s.valid and s.time > after]

    def assert_all_shares_valid(self, *pools):
        for pool in pools:
            self.assertEqual([(s.job_id, s.reason) for s in pool.shares if not s.valid], [])

    def assert_orderly_stop(self):
        miner = self.miner
        stopping = time.monotonic()
        self.assertEqual(miner.stop(), 0, miner.output())
        self.assertLess(time.monotonic() - stopping, 10)
        lines = miner.output().splitlines()
        self.assertRegex(lines[-2], r"miner    shutting down$")
        accepted = miner.count(r"accept   share accepted \(\d+ total\)$")
        rejected = miner.count(r"warn     share rejected: ")
        self.assertRegex(lines[-1], r"miner    accepted %d, rejected %d, blocks 0$"
                         % (accepted, rejected))

    def test_primary_down_at_start_then_back(self):
        primary_port = free_port()  # nothing listens here yet
        backup = self.make_pool("b")
        miner = self.start_miner([primary_port, backup.port], threads=2)
        switching = switch_text(primary_port, backup.port)
        self.assertTrue(miner.wait_for(re.escape(switching) + "$", 30), miner.output())

        messages = miner.messages()
        summary = messages.index("miner    pool     %s" % address(primary_port))
        self.assertEqual(messages[summary + 1], "miner    backup   %s" % address(backup.port))
        self.assertRegex(messages[summary + 2], r"^miner    address  kuv1qfailover$")
        # Three attempts with the usual waits between them, and none after the third.
        before = messages[:messages.index(switching)]
        self.assertEqual([m for m in before if "retrying in" in m],
                         ["miner    retrying in 1s", "miner    retrying in 2s"])
        self.assertEqual(len([m for m in before if m.startswith("error    cannot connect to %s: "
                                                                % address(primary_port))]), 3)

        self.assertTrue(backup.wait_for(lambda: len(self.valid_shares(backup)) >= 3, 120),
                        miner.output())
        # Mining on the backup begins with its first job, once RandomX is ready for it (which
        # takes a while longer on a loaded machine).
        backup_at = miner.matching(r" job +job ")[0][0]

        # The primary returns; the next probe, at most 60 s after mining on the backup began,
        # finds it and the miner moves over on that very connection.
        self.assertTrue(all(s.job_id.startswith("b") for s in backup.shares))
        primary = self.make_pool("p", port=primary_port)
        primary_up = time.monotonic()
        back = r"miner    pool %s is back; switching to it$" % re.escape(address(primary_port))
        self.assertTrue(miner.wait_for(back, 90), miner.output())
        back_at = miner.matching(back)[0][0]
        self.assertLess(back_at - max(primary_up, backup_at), 65)
        self.assertTrue(primary.wait_for(lambda: len(self.valid_shares(primary)) >= 3, 120),
                        miner.output())
        self.assertEqual(primary.connections_made, 1)
        self.assertTrue(backup.wait_for(lambda: not any(c.alive for c in backup.connections), 10))

        # Shares queued for the backup may still reach it while it is being closed; nothing
        # found later goes there, and nothing of the backup's ever reaches the primary.
        self.assertEqual([s.job_id for s in backup.shares if s.time > back_at + 2], [])
        self.assertTrue(all(s.job_id.startswith("p") for s in primary.shares))
        self.assert_all_shares_valid(primary, backup)
        self.assertEqual(miner.count(r"switching to"), 2)
        self.assert_orderly_stop()

    def test_refusing_primary_is_left_and_probes_of_it_stay_silent(self):
        primary = self.make_pool("p", refuse_auth=True)
        backup = self.make_pool("b")
        miner = self.start_miner([primary.port, backup.port],
                                 env={"KUV_MINER_PROBE_SECONDS": "2"})
        switching = re.escape(switch_text(primary.port, backup.port)) + "$"
        self.assertTrue(miner.wait_for(switching, 30), miner.output())
        self.assertEqual(primary.connections_made, 3)
        self.assertEqual(miner.count(r"the pool refused the address; retrying in [12]s$"), 2)

        self.assertTrue(backup.wait_for(lambda: len(self.valid_shares(backup)) >= 3, 120),
                        miner.output())
        # Probes keep trying the primary, which keeps refusing: nothing is printed about
        # them and the backup keeps its one connection.
        lines_then = len(miner.matching(r"refuse|error|switching|retrying"))
        probes_then = primary.connections_made
        self.assertTrue(primary.wait_for(lambda: primary.connections_made >= probes_then + 3, 30))
        # A probe target that accepts and then says nothing holds up only the probe.
        primary.behaviour.silent = True
        probes_then = primary.connections_made
        silent_from = time.monotonic()
        self.assertTrue(primary.wait_for(lambda: primary.connections_made >= probes_then + 2, 30))
        self.assertTrue(backup.wait_for(
            lambda: len(self.valid_shares(backup, after=silent_from)) >= 2, 60))
        self.assertEqual(len(miner.matching(r"refuse|error|switching|retrying")), lines_then,
                         miner.output())
        self.assertEqual(backup.connections_made, 1)
        self.assertEqual(primary.shares, [])
        self.assert_all_shares_valid(backup)
        self.assert_orderly_stop()

    def test_pool_gone_for_good_is_left_and_none_of_its_work_reaches_the_backup(self):
        primary = self.make_pool("p")
        backup = self.make_pool("b")
        miner = self.start_miner([primary.port, backup.port])
        self.assertTrue(primary.wait_for(lambda: len(self.valid_shares(primary)) >= 2, 120),
                        miner.output())
        # The primary goes away for good: the immediate reconnection fails, and so do the two
        # after it.
        primary.stop()
        switching = re.escape(switch_text(primary.port, backup.port)) + "$"
        self.assertTrue(miner.wait_for(switching, 30), miner.output())
        switched_at = miner.matching(switching)[0][0]
        self.assertEqual(miner.count(r"miner    retrying in [12]s$"), 2)
        # The primary's job went with its session, so nothing was hashed for it through the
        # back-off: shares still queued when it ended, if any, were reported then, for the
        # primary, and never sent on.
        ended_at = miner.matching(r"error    the pool closed the connection$")[0][0]
        dropped = miner.matching(r"warn     dropped \d+ share\(s\) found for ")
        for when, line in dropped:
            self.assertTrue(line.endswith(" for " + address(primary.port)), line)
            self.assertTrue(ended_at - 0.1 <= when < switched_at, miner.output())

        self.assertTrue(backup.wait_for(lambda: len(self.valid_shares(backup)) >= 3, 120),
                        miner.output())
        self.assertTrue(all(s.job_id.startswith("b") for s in backup.shares))
        self.assertEqual(miner.count(r"miner    difficulty set to 0\.000000$"), 2)
        self.assert_all_shares_valid(primary, backup)
        self.assert_orderly_stop()

    def test_every_pool_down_cycles_with_growing_waits_and_stops_on_ctrl_c(self):
        unreachable = free_port()
        dropping = [self.make_pool("x", close_on_accept=True) for _ in range(2)]
        ports = [unreachable, dropping[0].port, dropping[1].port]
        miner = self.start_miner(ports)
        back_to_primary = re.escape(switch_text(ports[2], ports[0])) + "$"
        self.assertTrue(miner.wait_for(back_to_primary, 90), miner.output())
        self.assertTrue(miner.wait_for(r"miner    retrying in 60s$", 15), miner.output())

        waits = [int(m.rsplit(" ", 1)[1][:-1]) for m in miner.messages()
                 if m.startswith("miner    retrying in ")]
        self.assertEqual(waits, [1, 2, 4, 8, 16, 32, 60])
        switches = [m for m in miner.messages() if "times in a row; switching to" in m]
        self.assertEqual(switches, [switch_text(ports[i], ports[(i + 1) % 3]) for i in range(3)])
        # No pool was hammered: three attempts each per round.
        self.assertEqual([pool.connections_made for pool in dropping], [3, 3])
        self.assert_orderly_stop()

    def test_ctrl_c_is_prompt_while_stuck_connecting_or_in_a_tls_handshake(self):
        # (who is stuck, at which stage). The time-outs there are 10 s each; Ctrl-C must not
        # wait for them.
        cases = [("main", "connect"), ("main", "handshake"), ("probe", "connect"),
                 ("probe", "handshake")]
        for who, stage in cases:
            with self.subTest(who=who, stage=stage):
                self.check_prompt_stop(who, stage)

    def check_prompt_stop(self, who, stage):
        primary_port = free_port()
        scheme = "stratum+ssl://" if stage == "handshake" else ""
        args = ["-o", scheme + address(primary_port)]
        backup = None
        stuck = None
        if who == "probe":
            # No job: no RandomX work that could hold up the stop on its own.
            backup = self.make_pool("b", send_job_on_authorize=False)
            args += ["-o", address(backup.port)]
        else:
            stuck_from = time.monotonic()
            stuck = StuckListener(primary_port, stage)
        miner = Miner(MINER, args + ["-u", "kuv1qfailover", "-t", "1", "--light", "--no-colour"],
                      env={"KUV_MINER_PROBE_SECONDS": "1"})
        try:
            if who == "probe":
                # The primary is down at first; the miner settles on the backup, then the
                # primary's port starts swallowing the probes.
                self.assertTrue(miner.wait_for(r"miner    authorized as kuv1qfailover$", 30),
                                miner.output())
                stuck_from = time.monotonic()
                stuck = StuckListener(primary_port, stage)
            self.assertTrue(stuck.wait_until_stuck(20), miner.output())
            time.sleep(0.3)
            status = miner.stop()
            self.assertEqual(status, 0, miner.output())
            # No stuck attempt began before its listener did (the port refused until then),
            # so a stop that waited out the time-out could not have ended before this.
            self.assertLess(time.monotonic(), stuck_from + STUCK_TIMEOUT - 0.001,
                            miner.output())
            lines = miner.messages()
            self.assertEqual(lines[-2], "miner    shutting down")
            self.assertEqual(lines[-1], "miner    accepted 0, rejected 0, blocks 0")
            # A cut-short attempt is no failure to report.
            self.assertEqual([m for m in lines if "cancelled" in m], [])
            if backup is not None:
                self.assertEqual(backup.connections_made, 1)
        finally:
            miner.stop()
            if stuck is not None:
                stuck.close()
            if backup is not None:
                backup.stop()
                self.pools.remove(backup)


if __name__ == "__main__":
    unittest.main()
