"""The dashboard page in a real browser: headless Chromium loads it from the miner, runs its
script, and the rendered page must show the rates, shares and pool state that /api/status
gives, per-thread rows and a chart with the points of /api/history.

Usage: python3 test_status_dashboard.py --miner PATH
"""
import html.parser
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from status_support import PoolMiner, accepted_by_pool, get_json, miner_path, wait_until

MINER = miner_path()


class Rendered(html.parser.HTMLParser):
    """The text and attributes of every element with an id, and the per-thread rows."""

    VOID = {"meta", "link", "br", "img", "input", "hr"}

    def __init__(self):
        super().__init__()
        self.by_id = {}
        self.thread_rows = []
        self._stack = []  # (tag, id or None) of the open elements

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "data-thread" in attrs:
            self.thread_rows.append(attrs["data-thread"])
        if "id" in attrs:
            self.by_id[attrs["id"]] = {"attrs": attrs, "text": ""}
        if tag not in self.VOID:
            self._stack.append((tag, attrs.get("id")))

    def handle_endtag(self, tag):
        if any(open_tag == tag for open_tag, _ in self._stack):
            while self._stack and self._stack.pop()[0] != tag:
                pass

    def handle_data(self, data):
        for _, element_id in self._stack:
            if element_id is not None:
                self.by_id[element_id]["text"] += data

    def text(self, element_id):
        return self.by_id[element_id]["text"].strip()

    def attr(self, element_id, name):
        return self.by_id[element_id]["attrs"][name]


def render(url):
    profile = tempfile.mkdtemp(prefix="kuv-chromium-")
    try:
        done = subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + profile, "--virtual-time-budget=4000",
             "--dump-dom", url],
            capture_output=True, timeout=120)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.decode("utf-8")


class RatesWatched:
    """Reads /api/status's total rates five times a second for as long as it is entered,
    from one reading before to one after: seen[window] holds every value read."""

    def __init__(self, port):
        self.port = port
        self.seen = {"10s": [], "60s": [], "15m": []}
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _read(self):
        rates = get_json(self.port, "/api/status")["hashrate"]["total"]
        for window, values in self.seen.items():
            values.append(rates[window])

    def _watch(self):
        while not self._done.wait(0.2):
            self._read()

    def __enter__(self):
        self._read()
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._done.set()
        self._thread.join(30)
        self._read()


class Dashboard(unittest.TestCase):
    def test_the_page_shows_what_the_api_says(self):
        rig = PoolMiner(MINER, threads=2)
        try:
            self.assertTrue(rig.wait_serving(), rig.miner.output())
            self.assertTrue(rig.pool.wait_for(lambda: accepted_by_pool(rig.pool) >= 3, 180),
                            rig.miner.output())
            rig.freeze_shares()
            self.assertTrue(wait_until(
                lambda: len(get_json(rig.api_port, "/api/history")["points"]) >= 2, 60))

            history_before = len(get_json(rig.api_port, "/api/history")["points"])
            with RatesWatched(rig.api_port) as rates:
                page = Rendered()
                page.feed(render("http://127.0.0.1:%d/" % rig.api_port))
            after = get_json(rig.api_port, "/api/status")
            history_after = len(get_json(rig.api_port, "/api/history")["points"])

            self.assertEqual(page.text("error"), "")
            self.assertEqual(page.text("shares-accepted"), str(accepted_by_pool(rig.pool)))
            self.assertEqual(page.text("shares-accepted"), str(after["shares"]["accepted"]))
            self.assertEqual(page.text("shares-rejected"), "0")
            self.assertEqual(page.text("blocks-found"), "0")
            self.assertEqual(page.text("upstream-state"), "connected, authorized")
            self.assertEqual(page.text("upstream-address"), "127.0.0.1:%d" % rig.pool.port)
            self.assertEqual(page.text("threads"), "2")
            self.assertEqual(page.text("mode"), "pool mode")
            self.assertEqual(page.text("job"), "%s at height %d" % (
                after["job"]["id"], after["job"]["height"]))
            # The rates move while the page loads (the sampler publishes new ones every
            # second, up or down): what it shows is one of those read meanwhile, or at least
            # lies among them.
            for window in ("10s", "60s", "15m"):
                shown = float(page.attr("rate-" + window, "data-value"))
                low, high = min(rates.seen[window]), max(rates.seen[window])
                self.assertTrue(low * 0.999 <= shown <= high * 1.001 and shown > 0,
                                (window, shown, rates.seen[window]))
                self.assertIn("H/s", page.text("rate-" + window))
            self.assertEqual(page.thread_rows, ["0", "1"])
            points = int(page.attr("chart-line", "data-points"))
            self.assertTrue(history_before <= points <= history_after,
                            (history_before, points, history_after))
            coordinates = page.attr("chart-line", "points").split()
            self.assertEqual(len(coordinates), points)
            for pair in coordinates:
                x, y = (float(v) for v in pair.split(","))
                self.assertTrue(0 <= x <= 800 and 0 <= y <= 220, pair)
            self.assertEqual(page.text("hashing"), "yes")
            self.assertEqual(page.text("paused"), "")

            # Paused by hand: the page says so, and why.
            rig.miner.proc.send_signal(signal.SIGUSR1)
            self.assertTrue(rig.miner.wait_for(r"miner    paused \(SIGUSR1\)$", 30))
            paused = Rendered()
            paused.feed(render("http://127.0.0.1:%d/" % rig.api_port))
            self.assertEqual(paused.text("hashing"), "paused (by hand, SIGUSR1)")
            self.assertEqual(paused.text("paused"), "paused")
        finally:
            self.assertEqual(rig.stop(), 0)


if __name__ == "__main__":
    unittest.main()
