#!/usr/bin/python3
"""What one ZeroMQ message of many small parts costs the solo miner's memory, against the
fake node and a hostile publisher that speaks ZMTP 3.0 by hand (a libzmq publisher would
hold an unfinished message back; this one sends the parts as they come).

The publisher sends the "hashblock" topic, `--parts` one-byte parts marked "more" and one
that ends the message (`--unfinished`: none, so the message never ends). The
miner's VmHWM is read from /proc before and after. libzmq holds an unfinished multi-part
message before the miner sees any of it, which is why a --zmq endpoint off this machine
needs zmq-remote (README, "Solo mining").

Usage: bench/zmq_parts_flood.py --miner build/test/kuv-miner [--parts 3000000] [--unfinished]
"""
import argparse
import os
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))

import kuvaddr  # noqa: E402
import kuvnode  # noqa: E402
import minerproc  # noqa: E402

PAYOUT = kuvaddr.address_for("p2wpkh", "regtest", bytes(range(20)))
MIB = 1 << 20
MORE = 0x01
COMMAND = 0x04


def peak_memory(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


class HostilePublisher:
    """Listens on 127.0.0.1; to the first subscriber, a NULL-mechanism handshake as a PUB."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.endpoint = "tcp://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.connection = None

    def accept(self):
        """Until a subscriber subscribes: the miner's check of the endpoint at start connects
        once and closes at once, before its subscriber connects for good."""
        self.listener.settimeout(60)
        while True:
            self.connection, _ = self.listener.accept()
            self.connection.settimeout(10)
            if self._handshake():
                return
            self.connection.close()

    def _handshake(self):
        greeting = (b"\xff" + bytes(8) + b"\x7f" + bytes([3, 0]) + b"NULL".ljust(20, b"\0") +
                    bytes(32))
        ready = b"\x05READY" + b"\x0bSocket-Type" + (3).to_bytes(4, "big") + b"PUB"
        received = b""
        try:
            self.connection.sendall(greeting + bytes([COMMAND, len(ready)]) + ready)
            while b"hashblock" not in received:
                chunk = self.connection.recv(4096)
                if not chunk:
                    return False
                received += chunk
        except OSError:
            return False
        # Whatever else the subscriber sends is read and dropped.
        threading.Thread(target=self._drain, daemon=True).start()
        return True

    def _drain(self):
        try:
            self.connection.settimeout(None)
            while self.connection.recv(65536):
                pass
        except OSError:
            pass

    def send_parts(self, parts, finish):
        self.connection.sendall(bytes([MORE, 9]) + b"hashblock")
        batch = 100_000
        sent = 0
        while sent < parts:
            count = min(batch, parts - sent)
            self.connection.sendall(bytes([MORE, 1, 0x78]) * count)
            sent += count
        if finish:
            self.connection.sendall(bytes([0, 1, 0x78]))

    def close(self):
        for sock in (self.connection, self.listener):
            if sock is not None:
                sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--miner", required=True)
    parser.add_argument("--parts", type=int, default=3_000_000)
    parser.add_argument("--unfinished", action="store_true")
    args = parser.parse_args()

    node = kuvnode.Node(height=500, payout_script=kuvaddr.script_for(PAYOUT, "regtest"))
    node.swallow_blocks = True
    port = node.start()
    publisher = HostilePublisher()
    workdir = tempfile.TemporaryDirectory()
    miner = minerproc.Miner(os.path.abspath(args.miner), [
        "--solo", "--network", "regtest", "--rpc", f"127.0.0.1:{port}", "--rpcuser", "u",
        "--rpcpassword", "p", "-u", PAYOUT, "--light", "-t", "1", "--no-colour",
        "--zmq", publisher.endpoint], cwd=workdir.name)
    try:
        publisher.accept()
        time.sleep(5)  # the miner's memory is built
        before = peak_memory(miner.proc.pid)
        publisher.send_parts(args.parts, not args.unfinished)
        time.sleep(5)  # read in by libzmq
        after = peak_memory(miner.proc.pid)
        kind = "unfinished" if args.unfinished else "finished"
        print(f"one {kind} message of {args.parts} one-byte parts ({3 * args.parts / 1e6:.0f} MB "
              f"on the wire): VmHWM {before / MIB:.0f} MiB before, {after / MIB:.0f} MiB after "
              f"(+{(after - before) / MIB:.0f} MiB)")
    finally:
        miner.stop()
        publisher.close()
        node.stop()
        workdir.cleanup()


if __name__ == "__main__":
    main()
