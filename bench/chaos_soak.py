#!/usr/bin/env python3
"""Chaos soak: a year of faults squeezed into minutes, against the release binary.

    python3 bench/chaos_soak.py pool --miner build/release/kuv-miner --minutes 30 --seed 1
    python3 bench/chaos_soak.py solo --miner build/release/kuv-miner --minutes 30 --seed 1
    python3 bench/chaos_soak.py pool --miner build/asan/kuv-miner --minutes 5 --sanitized

The miner runs at its default priority (idle) unless --cpu-priority says otherwise, in a
session of its own.

pool: three fixture pools that share one RandomX key schedule, the miner started from a
configuration file that lists them. On a timeline drawn from --seed: clean closes, resets,
silences past the (shortened) watchdog, outages of the pool in use long enough to fail over
and come back, refused logins, garbage lines, difficulty changes, clean and other jobs, key
rotations, new extranonces across reconnects, and SIGHUP reloads with the pool list in
another order (one of them a broken file).

solo: the fixture node with ZeroMQ. Node restarts (the port closed 3-20 s, the publisher
with it), HTTP 500s, slow block verdicts, long polls cut mid-answer, publisher restarts,
tip moves by another miner, submissions dropped at the first try, and verdicts lost after
the node took the block.

Both: the status API scraped every second, and the miner's memory, descriptors and threads
sampled. The end checks what nothing in the miner reports on itself (the pools' and the
node's own records, the files on disk) and prints the figures; the exit status is 0 when
every check held, 1 when one failed, and 3 when the harness itself failed (a fixture that
crashed is not the miner's fault). With --sanitized the miner is an AddressSanitizer build:
its reports (the leak checker's at exit among them) are checked instead of its RSS.
"""
import argparse
import collections
import glob
import hashlib
import http.client
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import kuvaddr  # noqa: E402
import kuvnode  # noqa: E402
import kuvpool  # noqa: E402
from loopback import free_port  # noqa: E402

SILENCE_SECONDS = 30  # KUV_MINER_SILENCE_SECONDS for the run; jobs come more often
PROBE_SECONDS = 10    # KUV_MINER_PROBE_SECONDS for the run
STOP_SECONDS = 5      # the miner must exit within this after SIGINT
RSS_GROWTH_MIB = 16   # from minute 3 (or a third of a shorter run) to the end
SCRAPES_ANSWERED = 0.99


STARTED = []  # every miner process this run started
LATE_FAILURES = []  # what went wrong in the actions the timeline left to a timer


class HarnessError(Exception):
    """The harness or a fixture failed: the run says nothing about the miner."""


# ---- watching the miner

def proc_figures(pid):
    """(RSS KiB, open descriptors, threads), or None once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return (int(fields["VmRSS"].split()[0]), len(os.listdir("/proc/%d/fd" % pid)),
                int(fields["Threads"]))
    except (OSError, KeyError, ValueError):
        return None


def counters(status):
    """The counts in a status reply that may only grow, by name."""
    found = {}
    for group in ("shares", "blocks"):
        for key, value in (status.get(group) or {}).items():
            found[group + "." + key] = value
    found["hashes_total"] = sum(status.get("hashes_total") or [0])
    return found


class Watch(threading.Thread):
    """Samples /proc and scrapes /api/status once a second until stopped."""

    def __init__(self, pid, api_port):
        super().__init__(daemon=True)
        self.pid = pid
        self.api_port = api_port
        self.samples = []   # (seconds since start, rss KiB, fds, threads)
        self.scrapes = 0
        self.answered = 0
        self.last_status = None
        self.decreases = []  # (seconds, counter, before, after)
        self.started = time.monotonic()
        self._done = threading.Event()

    def run(self):
        previous = {}
        while not self._done.wait(1.0):
            now = time.monotonic() - self.started
            figures = proc_figures(self.pid)
            if figures is not None:
                self.samples.append((now,) + figures)
            self.scrapes += 1
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=5)
                conn.request("GET", "/api/status")
                reply = conn.getresponse()
                body = reply.read()
                conn.close()
                if reply.status != 200:
                    continue
                status = json.loads(body)
            except (OSError, ValueError, http.client.HTTPException):
                continue
            self.answered += 1
            self.last_status = status
            for name, value in counters(status).items():
                if name in previous and value < previous[name]:
                    self.decreases.append((round(now, 1), name, previous[name], value))
                previous[name] = value

    def stop(self):
        self._done.set()
        self.join(10)

    def flatness(self):
        """RSS at minute 3 (or a third of the run) and at the end, and the descriptors and
        threads a minute in (after start-up) and at the end."""
        if not self.samples:
            raise HarnessError("no /proc samples of the miner")
        span = self.samples[-1][0]
        settle = min(180.0, span / 3)
        after_start = min(60.0, span / 4)
        rss_from = next((s for s in self.samples if s[0] >= settle), self.samples[-1])
        level = next((s for s in self.samples if s[0] >= after_start), self.samples[-1])
        end = self.samples[-1]
        return {"rss_settled_mib": rss_from[1] / 1024, "rss_end_mib": end[1] / 1024,
                "rss_settled_at_s": round(rss_from[0]), "fds_start": level[2],
                "fds_end": end[2], "threads_start": level[3], "threads_end": end[3]}


class Timeline:
    """Events drawn from the seed before the run starts: (second, kind, value)."""

    def __init__(self, seed, seconds):
        self.rng = random.Random(seed)
        self.seconds = seconds
        self.events = []

    def every(self, kind, low, high, start=20.0, value=lambda rng: None):
        at = start + self.rng.uniform(0, low)
        while at < self.seconds - 15:
            self.events.append((at, kind, value(self.rng)))
            at += self.rng.uniform(low, high)

    def spread(self, kind, count, start=20.0, value=lambda rng: None):
        """`count` events evenly over the run, each moved a little."""
        step = (self.seconds - 15 - start) / max(count, 1)
        for i in range(count):
            at = start + step * i + self.rng.uniform(0, step / 2)
            self.events.append((at, kind, value(self.rng)))

    def sorted(self):
        return sorted(self.events, key=lambda e: e[0])


def run_timeline(events, act, miner, deadline, injected):
    """Carries out each event at its time; returns early only when the miner died."""
    start = time.monotonic()
    for at, kind, value in events:
        while time.monotonic() - start < at:
            if miner.poll() is not None:
                return
            time.sleep(0.1)
        try:
            act(kind, value)
        except Exception as e:  # a fixture that fails is the harness's failure
            raise HarnessError("the %s event failed: %s\n%s" % (kind, e, traceback.format_exc()))
        injected[kind] += 1
    while time.monotonic() < deadline and miner.poll() is None:
        time.sleep(0.2)


def stop_miner(miner):
    """SIGINT; (exit status or None, seconds it took)."""
    began = time.monotonic()
    miner.send_signal(signal.SIGINT)
    try:
        status = miner.wait(STOP_SECONDS)
    except subprocess.TimeoutExpired:
        miner.kill()
        miner.wait()
        status = None
    return status, time.monotonic() - began


def start_miner(command, workdir, args, env=None):
    """The miner, running in `workdir` with its output in miner.log there: (process, log).
    In a session of its own, as a rig's service or terminal is: at idle priority the miner
    lowers its session's share of the CPU, which must not be the harness's."""
    if args.cpu_priority:
        command = [*command, "--cpu-priority", args.cpu_priority]
    log = open(os.path.join(workdir, "miner.log"), "wb")
    miner = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, env=env, cwd=workdir,
                             start_new_session=True)
    STARTED.append(miner)
    return miner, log


def drive(miner, api_port, events, act, seconds, quiet_down):
    """Carries out the timeline while the miner is watched, then quiet_down(watch) brings the
    run to rest; returns (watch, events injected by kind, what quiet_down returned)."""
    watch = Watch(miner.pid, api_port)
    watch.start()
    injected = collections.Counter()
    try:
        run_timeline(events, act, miner, time.monotonic() + seconds, injected)
        rested = quiet_down(watch)
    finally:
        watch.stop()
    if LATE_FAILURES:
        raise HarnessError("a timed action failed: " + LATE_FAILURES[0])
    return watch, injected, rested


def finish(miner, log):
    """Stops the miner unless it died: (died, exit status, seconds the stop took, output)."""
    died = miner.poll()
    status, stop_took = stop_miner(miner) if died is None else (died, 0.0)
    log.close()
    with open(log.name, "rb") as f:
        output = f.read().decode("utf-8", "replace")
    return died is not None, status, stop_took, output


def later(delay, action):
    """Runs `action` after `delay` seconds on a timer thread; a failure there is the
    harness's, reported when the run ends."""
    def run():
        try:
            action()
        except Exception as e:  # noqa: BLE001 (any fixture failure)
            LATE_FAILURES.append("%s\n%s" % (e, traceback.format_exc()))
    timer = threading.Timer(delay, run)
    timer.daemon = True
    timer.start()
    return timer


def memory_check(args, figures, output):
    """RSS growth, or for a sanitizer build its reports: AddressSanitizer keeps freed memory
    in quarantine (up to 256 MiB) and grows for that alone, and its leak checker reports at
    exit, into the log."""
    if not args.sanitized:
        return ("RSS grew less than %d MiB" % RSS_GROWTH_MIB,
                figures["rss_end_mib"] - figures["rss_settled_mib"] < RSS_GROWTH_MIB)
    reports = re.findall(r"^.*(?:LeakSanitizer|AddressSanitizer|runtime error).*$", output,
                         re.MULTILINE)
    figures["sanitizer_reports"] = reports[:5]
    return ("no sanitizer report, leaks checked at exit", not reports)


# ---- pool

def pool_scenario(args, workdir):
    rng = random.Random(args.seed)
    seed = bytes(rng.getrandbits(8) for _ in range(32))
    base = args.difficulty
    pools = [kuvpool.Pool(difficulty=base, seed=seed, job_prefix=prefix,
                          extranonce1=bytes(rng.getrandbits(8) for _ in range(4)))
             for prefix in "abc"]
    for pool in pools:
        pool.start()
    config = os.path.join(workdir, "rig.conf")
    api_port = free_port()

    def settings(order):
        return "".join("url = 127.0.0.1:%d\n" % pools[i].port for i in order) + \
            "user = kuv1qchaos.rig\nthreads = %d\nlight = true\nno-colour = true\n" \
            "api-port = %d\n" % (args.threads, api_port)

    def write(text):
        with open(config + ".new", "w") as f:
            f.write(text)
        os.chmod(config + ".new", 0o600)
        os.replace(config + ".new", config)

    orders = [(0, 1, 2), (1, 0, 2)]
    write(settings(orders[0]))
    env = dict(os.environ, KUV_MINER_SILENCE_SECONDS=str(SILENCE_SECONDS),
               KUV_MINER_PROBE_SECONDS=str(PROBE_SECONDS))
    miner, log = start_miner([args.miner, "--config", config], workdir, args, env)

    seconds = args.minutes * 60
    timeline = Timeline(args.seed, seconds)
    scale = max(seconds / 1800, 0.05)  # the 30-minute run's rates, on any length
    timeline.every("close", 30, 90)
    timeline.every("reset", 40, 120)
    timeline.every("garbage", 10, 40)
    timeline.every("difficulty", 40, 100, value=lambda r: r.choice((base, base * 2, base / 2)))
    timeline.every("job", 8, 20, value=lambda r: r.random() < 0.5)
    timeline.spread("rotate", max(8, int(10 * scale)))
    timeline.spread("silence", max(1, int(4 * scale)), start=60)
    timeline.spread("outage", max(1, int(6 * scale)), start=45,
                    value=lambda r: r.uniform(20, 40))
    timeline.spread("refuse-login", max(1, int(4 * scale)), start=50,
                    value=lambda r: r.uniform(5, 15))
    timeline.spread("extranonce", max(2, int(8 * scale)), start=35)
    timeline.spread("reload", max(3, int(12 * scale)), start=30)
    events = timeline.sorted()
    # One of the reloads reads a broken file; the next one mends it.
    reloads = [i for i, e in enumerate(events) if e[1] == "reload"]
    broken_at = reloads[len(reloads) // 2]
    events[broken_at] = (events[broken_at][0], "reload-broken", None)

    state = {"order": 0, "back": []}  # back: times a pool was reachable again
    lock = threading.Lock()

    def in_use():
        """The pool the miner mines on: the one with the newest live, authorized connection."""
        best = None
        for pool in pools:
            for conn in pool._live():
                if conn.authorized and (best is None or conn.index >= best[1]):
                    best = (pool, conn.index)
        return best[0] if best else pools[0]

    def reset(pool):
        for conn in pool._live():
            try:
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            conn.close()

    def back_again(pool, attribute, kind):
        setattr(pool.behaviour, attribute, False)
        with lock:
            state["back"].append((time.monotonic(), kind))

    def act(kind, value):
        if kind == "close":
            in_use().drop_connections()
        elif kind == "reset":
            reset(in_use())
        elif kind == "garbage":
            for pool in pools:
                pool.send_raw(kuvpool._GARBAGE[rng.randrange(len(kuvpool._GARBAGE))])
        elif kind == "difficulty":
            for pool in pools:
                pool.set_difficulty(value)
        elif kind == "job":
            for pool in pools:
                pool.new_job(clean=value)
        elif kind == "rotate":
            new_seed = os.urandom(32)
            for pool in pools:
                pool.rotate_seed(new_seed)
        elif kind == "silence":
            pool = in_use()
            pool.behaviour.silent = True
            later(SILENCE_SECONDS + 5, lambda: back_again(pool, "silent", "silence"))
        elif kind == "outage":
            pool = in_use()
            pool.behaviour.close_on_accept = True
            pool.drop_connections()
            later(value, lambda: back_again(pool, "close_on_accept", "outage"))
        elif kind == "refuse-login":
            for pool in pools:
                pool.behaviour.refuse_auth = True
            later(value, lambda: [back_again(p, "refuse_auth", "refuse-login") for p in pools])
        elif kind == "extranonce":
            pool = in_use()
            pool.extranonce1 = os.urandom(4)
            pool.drop_connections()
        elif kind == "reload":
            state["order"] ^= 1
            write(settings(orders[state["order"]]))
            miner.send_signal(signal.SIGHUP)
        elif kind == "reload-broken":
            write(settings(orders[state["order"]]) + "threads = many\n")
            miner.send_signal(signal.SIGHUP)

    def quiet_down(watch):
        """Every pool is well again, and the miner back on the first one listed (within a
        probe or two), so that its connections and threads are those of a rig at work. Then
        no share can be found any more, and every one sent gets its answer (or its 300 s as
        unanswered, which no run waits for): the counts stay put. True when the miner was
        back on the first pool."""
        for pool in pools:
            pool.behaviour.silent = False
            pool.behaviour.close_on_accept = False
            pool.behaviour.refuse_auth = False
        first = pools[orders[state["order"]][0]]

        def on_first_only():
            return all(any(c.authorized for c in pool._live()) == (pool is first)
                       for pool in pools)
        def keep_alive():  # a pool sends work now and then, as the run's jobs did
            for pool in pools:
                pool.new_job(clean=False)
        deadline = time.monotonic() + 4 * PROBE_SECONDS + 30
        next_job = time.monotonic() + 8
        while time.monotonic() < deadline and miner.poll() is None and not on_first_only():
            if time.monotonic() >= next_job:
                keep_alive()
                next_job += 8
            time.sleep(0.5)
        back = on_first_only()
        for pool in pools:
            pool.set_difficulty(1e12)
        quiet_since, before = time.monotonic(), None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and miner.poll() is None:
            now_counts = ((watch.last_status or {}).get("shares"),
                          sum(len(p.shares) for p in pools))
            if now_counts != before:
                quiet_since, before = time.monotonic(), now_counts
            elif time.monotonic() - quiet_since >= 5:
                break
            if time.monotonic() >= next_job:
                keep_alive()
                next_job += 8
            time.sleep(0.5)
        return back

    watch, injected, back_on_first = drive(miner, api_port, events, act, seconds, quiet_down)
    died, status, stop_took, output = finish(miner, log)
    for pool in pools:
        pool.stop()

    # What the pools saw, by their own checks.
    shares = [s for pool in pools for s in pool.shares]
    valid = [s for s in shares if s.valid and s.reason is None]
    invalid = collections.Counter(s.reason for s in shares if not (s.valid and s.reason is None))
    foreign = sum(len(pool.foreign_shares()) for pool in pools)
    # The miner's own counts once quiet, and what its log says of them.
    counted = (watch.last_status or {}).get("shares") or {}
    accepted, rejected = counted.get("accepted", 0), counted.get("rejected", 0)
    unanswered, dropped = counted.get("unanswered", 0), counted.get("dropped", 0)
    totals = [int(m) for m in re.findall(r"share accepted \((\d+) total\)", output)]
    dropped_lines = sum(int(m) for m in re.findall(r"dropped (\d+) share\(s\) found for",
                                                    output))
    recovery = []  # (seconds, what ended, when in the run)
    valid_times = sorted(s.time for s in valid)
    for back, kind in state["back"]:
        after = [t for t in valid_times if t >= back]
        if after:
            recovery.append((after[0] - back, kind, back - watch.started))
    worst = max(recovery) if recovery else None
    figures = {
        "injected": dict(sorted(injected.items())),
        "connections": sum(pool.connections_made for pool in pools),
        "shares_received": len(shares), "shares_valid": len(valid),
        "shares_invalid": dict(invalid), "shares_foreign": foreign,
        "miner_accepted": accepted, "miner_rejected": rejected,
        "miner_dropped": dropped, "miner_unanswered": unanswered,
        "dropped_in_lines": dropped_lines,
        "worst_recovery_s": round(worst[0], 1) if worst else None,
        "worst_recovery_after": "%s ending %.0f s in" % worst[1:] if worst else None,
        "reload_failed_lines": len(re.findall(r"reload failed: ", output)),
        "back_on_first_pool_at_end": back_on_first,
        "scrapes": watch.scrapes, "scrapes_answered": watch.answered,
        "counter_decreases": watch.decreases,
        "exit_status": status, "stop_seconds": round(stop_took, 2),
        "died_during_run": died,
    }
    figures.update(watch.flatness())
    checks = [
        ("the miner never died", not died),
        ("exit 0 within %d s of SIGINT" % STOP_SECONDS, status == 0),
        ("every share the pools received was valid", not invalid),
        ("no share for a job its connection never issued", foreign == 0),
        # A share the pool took whose answer was lost with its connection is valid there
        # and unanswered here; no share is counted accepted that the pools did not take.
        ("the miner's accepted count is the pools' valid count, less unanswered ones",
         accepted <= len(valid) <= accepted + unanswered),
        # Every share a pool received was counted by the miner as answered or unanswered;
        # a share found and never sent is in a "dropped" line (shares.dropped).
        ("every share received is counted sent by the miner",
         accepted + rejected <= len(shares) <= accepted + rejected + unanswered),
        ("the log's accepted total and dropped lines match the counts",
         (totals[-1] if totals else 0) == accepted and dropped_lines == dropped),
        ("the broken file was refused", figures["reload_failed_lines"] >= 1),
        ("back on the first pool listed once every pool is well", back_on_first),
        memory_check(args, figures, output),
        ("descriptors back to their level", figures["fds_end"] <= figures["fds_start"] + 2),
        ("threads back to their level", figures["threads_end"] <= figures["threads_start"]),
        ("the status API answered 99 % of scrapes",
         watch.answered >= SCRAPES_ANSWERED * watch.scrapes),
        ("no status counter went down", not watch.decreases),
        ("at least eight key rotations", injected["rotate"] >= 8),
    ]
    return figures, checks, log.name


# ---- solo

def bits_for(hashes_per_block):
    """Compact bits whose target one hash in `hashes_per_block` meets."""
    mantissa = int((1 << 24) / hashes_per_block)
    if not 0 < mantissa < 0x800000:
        raise ValueError("hashes_per_block out of range")
    return (0x20 << 24) | mantissa


def block_hash_of(block_hex):
    header = bytes.fromhex(block_hex[:160])
    return hashlib.sha256(hashlib.sha256(header).digest()).digest()[::-1].hex()


def solo_scenario(args, workdir):
    payout = kuvaddr.address_for("p2wpkh", "regtest", bytes(range(20)))
    node = kuvnode.Node(height=1000, payout_script=kuvaddr.script_for(payout, "regtest"),
                        bits=bits_for(args.hashes_per_block))
    port = node.start()
    zmq_endpoint = node.start_zmq()
    zmq_port = int(zmq_endpoint.rsplit(":", 1)[1])
    api_port = free_port()
    miner, log = start_miner(
        [args.miner, "--solo", "--network", "regtest", "--rpc", "127.0.0.1:%d" % port,
         "--rpcuser", "u", "--rpcpassword", "p", "-u", payout, "--zmq", zmq_endpoint,
         "--light", "-t", str(args.threads), "--no-colour", "--api-port", str(api_port)],
        workdir, args)

    seconds = args.minutes * 60
    timeline = Timeline(args.seed, seconds)
    scale = max(seconds / 1800, 0.05)
    timeline.every("tip", 10, 30)
    timeline.every("http-500", 45, 120, value=lambda r: r.uniform(2, 10))
    timeline.every("zmq-restart", 60, 180, value=lambda r: r.uniform(1, 5))
    timeline.every("drop-first-try", 60, 150, value=lambda r: r.uniform(20, 40))
    timeline.spread("restart", max(2, int(13 * scale)), start=30,
                    value=lambda r: r.uniform(3, 20))
    timeline.spread("slow-verdicts", max(1, int(4 * scale)), start=40,
                    value=lambda r: r.uniform(10, 25))
    timeline.spread("cut-long-poll", max(1, int(8 * scale)), start=25)
    timeline.spread("lose-reply", max(1, int(10 * scale)), start=35)
    events = timeline.sorted()
    lock = threading.Lock()
    spell = {"http": 0}

    def reopen_zmq():
        """The publisher back, unless a restart and a publisher restart that overlapped
        already brought it back."""
        with lock:
            if node._zmq_socket is None:
                node.start_zmq(zmq_port)

    def act(kind, value):
        if kind == "tip":
            node.move_tip()
        elif kind == "http-500":
            # As a node answers with 500 in the field: still loading after a restart (the
            # JSON-RPC error -28), or an HTTP layer in trouble (no JSON at all). Both pass;
            # an error that is a verdict (a bad parameter, say) is no fault to ride out.
            with lock:
                spell["http"] += 1
                if spell["http"] % 2:
                    node.http_error_code, node.http_error_message = -28, "Loading block index..."
                    node.http_body = None
                else:
                    node.http_body = "<html><body>500 Internal Server Error</body></html>"
                node.http_status = 500
            later(value, lambda: setattr(node, "http_status", None))
        elif kind == "zmq-restart":
            with lock:
                node.stop_zmq()
            later(value, reopen_zmq)
        elif kind == "drop-first-try":
            node.drop_each_block = 1
            later(value, lambda: setattr(node, "drop_each_block", 0))
        elif kind == "restart":
            with lock:
                node.close_port()
                node.stop_zmq()

            def come_back():
                with lock:
                    node.open_port()
                reopen_zmq()
            later(value, come_back)
        elif kind == "slow-verdicts":
            node.slow_submits = 3
            later(value, lambda: setattr(node, "slow_submits", None))
        elif kind == "cut-long-poll":
            node.cut_longpolls += 1
            node.add_transactions(1)  # the held long poll answers, cut
        elif kind == "lose-reply":
            node.lose_replies += 1

    def quiet_down(watch):
        """No more blocks can be found, and every one found gets its outcome; True once the
        status counts say so."""
        with lock:
            node.http_status = None
            node.http_body = None
            node.drop_each_block = 0
            node.slow_submits = None
            node.lose_replies = 0
            node.bits = 0x1D00FFFF
            node.move_tip()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and miner.poll() is None:
            blocks = (watch.last_status or {}).get("blocks") or {}
            done = sum(blocks.get(k, 0) for k in ("accepted", "refused", "lost", "superseded"))
            if blocks and blocks.get("found", 0) == done:
                time.sleep(2)
                return True
            time.sleep(1)
        return False

    watch, injected, settled = drive(miner, api_port, events, act, seconds, quiet_down)
    died, status, stop_took, output = finish(miner, log)
    chain = dict(node._chain)
    node.stop()

    best = {h[::-1].hex() for h in chain.values()}
    ours_in_chain = [b for b in node.blocks if b["hash"] in best]
    accepted_lines = [int(h) for h in re.findall(r"accept +block (\d+) ACCEPTED by the node",
                                                 output)]
    lost_files = glob.glob(os.path.join(workdir, "kuv-miner-lost-*.txt"))
    rejected_files = glob.glob(os.path.join(workdir, "kuv-miner-rejected-*.hex"))
    lost_in_chain = []
    lost_without_block = []
    for name in lost_files:
        with open(name) as f:
            block = [line[6:].strip() for line in f if line.startswith("block ")]
        if not block:
            lost_without_block.append(os.path.basename(name))
        elif block_hash_of(block[0]) in best:
            lost_in_chain.append(os.path.basename(name))
    last = watch.last_status or {}
    blocks = last.get("blocks") or {}
    figures = {
        "injected": dict(sorted(injected.items())),
        "blocks": blocks,
        "node_took": len(node.blocks), "ours_in_best_chain": len(ours_in_chain),
        "accepted_lines": len(accepted_lines), "lost_files": len(lost_files),
        "rejected_files": len(rejected_files), "settled_before_stop": settled,
        "scrapes": watch.scrapes, "scrapes_answered": watch.answered,
        "counter_decreases": watch.decreases,
        "exit_status": status, "stop_seconds": round(stop_took, 2),
        "died_during_run": died,
    }
    figures.update(watch.flatness())
    accounted = sum(blocks.get(k, 0) for k in ("accepted", "refused", "lost", "superseded"))
    checks = [
        ("the miner never died", not died),
        # A lost block makes an unsuccessful solo run: exit 1 is the truthful status then.
        ("exit within %d s of SIGINT, 0 unless a block was lost" % STOP_SECONDS,
         status == (1 if lost_files else 0)),
        ("every block found ends accepted, refused, lost or superseded",
         settled and blocks.get("found", -1) == accounted),
        ("every ACCEPTED block is in the node's best chain, each height once",
         len(accepted_lines) == len(set(accepted_lines)) == len(ours_in_chain)
         == blocks.get("accepted")),
        ("no lost block is in the node's best chain", not lost_in_chain),
        ("every lost block's file holds the block", not lost_without_block),
        ("lost and refused counts match their files",
         blocks.get("lost") == len(lost_files) and blocks.get("refused") == len(rejected_files)),
        memory_check(args, figures, output),
        ("descriptors back to their level", figures["fds_end"] <= figures["fds_start"] + 2),
        ("threads back to their level", figures["threads_end"] <= figures["threads_start"]),
        ("the status API answered 99 % of scrapes",
         watch.answered >= SCRAPES_ANSWERED * watch.scrapes),
        ("no status counter went down", not watch.decreases),
    ]
    figures["lost_in_chain"] = lost_in_chain
    return figures, checks, log.name


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("scenario", choices=("pool", "solo"))
    ap.add_argument("--miner", required=True)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--difficulty", type=float, default=2e-9, help="pool share difficulty")
    ap.add_argument("--hashes-per-block", type=float, default=400,
                    help="solo: the block target, as hashes per block on average")
    ap.add_argument("--report", help="write the figures as JSON here too")
    ap.add_argument("--sanitized", action="store_true",
                    help="the miner is an AddressSanitizer build: its reports, leaks "
                         "included, are checked instead of its RSS")
    ap.add_argument("--cpu-priority", choices=("idle", "normal"),
                    help="passed to the miner; left out, the miner's default (idle)")
    args = ap.parse_args()
    args.miner = os.path.abspath(args.miner)  # the miner runs in a directory of its own

    workdir = tempfile.mkdtemp(prefix="kuv-chaos-")
    try:
        scenario = pool_scenario if args.scenario == "pool" else solo_scenario
        figures, checks, log_path = scenario(args, workdir)
    except HarnessError as e:
        print("HARNESS FAILURE (not the miner's): %s" % e, flush=True)
        return 3
    finally:
        for miner in STARTED:  # never leave a miner hashing behind a failed harness
            if miner.poll() is None:
                miner.kill()
                miner.wait()
    print("chaos soak, %s, %.1f minutes, seed %d, miner log %s" % (
        args.scenario, args.minutes, args.seed, log_path))
    for key, value in figures.items():
        print("  %-30s %s" % (key, value))
    failed = [name for name, ok in checks if not ok]
    for name, ok in checks:
        print("%s %s" % ("ok  " if ok else "FAIL", name))
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"figures": figures, "failed": failed}, f, indent=1, default=str)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
