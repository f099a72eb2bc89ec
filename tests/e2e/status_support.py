"""What the status server's end-to-end scripts share: a free loopback port, plain HTTP
requests made with the standard library (nothing from the miner), and a pool-mode miner
with its status server on.
"""
import http.client
import json
import time

import kuvpool
from loopback import free_port  # noqa: F401  (the scripts take it from here)
from minerproc import Miner, miner_path  # noqa: F401  (the scripts take it from here)

EASY = 1e-9  # about one hash in four is a share


def request(port, path, method="GET", headers=None, timeout=10):
    """(status, headers as a dict with lower-case names, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
    finally:
        conn.close()


def get_json(port, path, headers=None):
    status, _, body = request(port, path, headers=headers)
    assert status == 200, (path, status, body)
    return json.loads(body)


def wait_until(predicate, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if predicate():
                return True
        except (OSError, http.client.HTTPException, ValueError):
            pass
        time.sleep(step)
    return False


def accepted_by_pool(pool):
    return len([s for s in pool.shares if s.valid and s.reason is None])


class PoolMiner:
    """A fixture pool and the real miner mining to it with --api-port."""

    def __init__(self, path, threads=1, difficulty=EASY, extra=(), env=None, **miner_kwargs):
        self.pool = kuvpool.Pool(difficulty=difficulty, nbits=0x1D00FFFF)
        self.pool.start()
        self.api_port = free_port()
        self.miner = Miner(path, ["-o", "127.0.0.1:%d" % self.pool.port, "-u", "kuv1qstatus",
                                  "-t", str(threads), "--light", "--no-colour",
                                  "--api-port", str(self.api_port), *extra], env=env,
                           **miner_kwargs)

    def wait_serving(self, timeout=60):
        return self.miner.wait_for(r"miner    api      http://", timeout)

    def freeze_shares(self):
        """Makes the pool's difficulty unreachable and waits until the shares found before
        have all been answered: from then on the share counts stay put."""
        self.pool.set_difficulty(1e12)
        changes = self.miner.count(r"difficulty set to ")
        assert self.miner.wait_for(r"difficulty set to 1000000000000\.000000$", 30), \
            self.miner.output()
        assert changes >= 1
        time.sleep(self.pool.difficulty_grace + 1)
        # Shares found before the workers took up the new target still arrive for a while.
        # The pool judges each with RandomX of its own, which a loaded machine leaves behind
        # the arrivals: all must be judged, not only the last judged one be old.
        def quiet():
            submits = [line for line in self.pool.lines_received
                       if b'"mining.submit"' in line.data]
            return len(self.pool.shares) == len(submits) and \
                (not submits or time.monotonic() - submits[-1].time > 8)
        assert wait_until(quiet, 120), self.miner.output()
        assert wait_until(lambda: get_json(self.api_port, "/api/status")["shares"]["accepted"]
                          == accepted_by_pool(self.pool), 30), self.miner.output()

    def stop(self):
        status = self.miner.stop()
        self.pool.stop()
        return status
