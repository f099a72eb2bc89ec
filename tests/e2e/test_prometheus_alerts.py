"""The shipped fleet alert rules under a real Prometheus.

The real binary mines against the fixture pool with its status server on and an access
token; a real Prometheus (generated configuration as docs/fleet.md shows it: file-based
discovery, the token from a file; 1 s scrape and evaluation) loads a copy of the rules whose
`for` durations and range windows this script shortens. Checked through Prometheus's own HTTP API:
- every metric name, label and label value the rules and their unit tests use is one the
  miner really serves (so rules and miner cannot drift apart);
- every rule evaluates without error, and nothing fires while the rig mines;
- stopping the pool fires KuvMinerPoolDown, stopping the miner fires KuvMinerDown.

Usage: python3 test_prometheus_alerts.py --miner PATH
"""
import json
import math
import os
import secrets
import re
import shutil
import tempfile
import time
import unittest

import kuvpool
from loopback import free_port
from minerproc import Miner, miner_path
from promserver import PrometheusServer

MINER = miner_path()
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(ROOT, "packaging", "prometheus", "kuv-miner-rules.yml")
UNIT_TESTS = os.path.join(ROOT, "tests", "prometheus", "kuv-miner-rules_test.yml")

ALERTS = {"KuvMinerDown", "KuvMinerNotHashing", "KuvMinerHashrateLow", "KuvMinerPoolDown",
          "KuvMinerOnBackupPool", "KuvMinerRejectsHigh", "KuvMinerBlockLost"}
SPEED_UP = 30  # 2m -> 4s, 5m -> 10s, 1h -> 120s in the test copy of the rules
DIFFICULTY = 1e-8  # about one hash in seventy is a share: a few a minute on one thread
_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}


def shorten(rules_text):
    """The rules with every `for:` duration and [range] window divided by SPEED_UP."""
    def scaled(text):
        seconds = int(text[:-1]) * _UNITS[text[-1]]
        return "%ds" % max(1, math.ceil(seconds / SPEED_UP))

    text, fors = re.subn(r"(?m)^(\s*for:\s*)(\d+[smhdw])\s*$",
                         lambda m: m.group(1) + scaled(m.group(2)), rules_text)
    text, windows = re.subn(r"\[(\d+[smhdw])\]", lambda m: "[%s]" % scaled(m.group(1)), text)
    if fors == 0 or windows == 0:
        raise AssertionError("no durations found to shorten in the rules")
    return text


def used_selectors(text, pattern):
    """(metric name, [(label, operator, value)]) of every kuv_miner_ selector in `text`.
    Recorded series (instance:kuv_miner_...) are the rules' own and are left out."""
    found = []
    for m in re.finditer(pattern, text):
        matchers = re.findall(r'(\w+)\s*(=~|!~|!=|=)\s*"([^"]*)"', m.group(2) or "")
        found.append((m.group(1), matchers))
    return found


def wait_until(predicate, timeout, step=0.5):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Prometheus(PrometheusServer):
    """A Prometheus server of its own, on 127.0.0.1, with everything in `workdir`: the rules,
    the token file and the file-based discovery directory of docs/fleet.md's configuration."""

    def __init__(self, workdir, rules_text, token):
        self.targets_dir = os.path.join(workdir, "targets")
        os.makedirs(self.targets_dir)
        rules_path = os.path.join(workdir, "kuv-miner-rules.yml")
        with open(rules_path, "w") as f:
            f.write(rules_text)
        token_path = os.path.join(workdir, "kuv-miner.token")
        with open(token_path, "w") as f:
            f.write(token + "\n")
        super().__init__(workdir,
                         "global:\n"
                         "  scrape_interval: 1s\n"
                         "  scrape_timeout: 1s\n"
                         "  evaluation_interval: 1s\n"
                         "rule_files:\n"
                         "  - %s\n"
                         "scrape_configs:\n"
                         "  - job_name: kuv-miner\n"
                         "    authorization:\n"
                         "      credentials_file: %s\n"
                         "    file_sd_configs:\n"
                         "      - files: ['%s/*.yml']\n" % (rules_path, token_path, self.targets_dir))

    def add_target(self, instance):
        path = os.path.join(self.targets_dir, "rigs.yml")
        with open(path + ".tmp", "w") as f:
            f.write("- targets: ['%s']\n" % instance)
        os.replace(path + ".tmp", path)

    def query(self, expr):
        """{instance: value} of an instant query."""
        result = self.api("/api/v1/query", query=expr)["result"]
        return {r["metric"].get("instance"): float(r["value"][1]) for r in result}

    def alerts(self, instance):
        return [a for a in self.api("/api/v1/alerts")["alerts"]
                if a["labels"].get("instance") == instance]

    def log(self):
        return self.output()[-4000:]


class FleetAlerts(unittest.TestCase):
    def test_shortened_copy_keeps_the_shipped_file(self):
        with open(RULES) as f:
            shipped = f.read()
        short = shorten(shipped)
        self.assertIn("for: 4s", short)      # KuvMinerDown's 2 minutes
        self.assertIn("[120s]", short)       # the hour of shares
        self.assertNotIn("[2m]", short)
        self.assertIn("for: 2m", shipped)

    def test_rules_under_prometheus(self):
        workdir = tempfile.mkdtemp(prefix="kuv-prometheus-")
        pool = kuvpool.Pool(difficulty=DIFFICULTY)
        pool.start()
        api_port = free_port()
        instance = "127.0.0.1:%d" % api_port
        token = secrets.token_hex(16)
        miner = Miner(MINER, ["-o", "stratum+tcp://127.0.0.1:%d" % pool.port,
                              "-u", "kuv1qminer.rig1", "-t", "1", "--light", "--no-colour",
                              "--api-port", str(api_port)], env={"KUV_MINER_API_TOKEN": token})
        prometheus = None
        try:
            with open(RULES) as f:
                prometheus = Prometheus(workdir, shorten(f.read()), token)
            self.assertTrue(prometheus.wait_ready(60), prometheus.log())
            prometheus.add_target(instance)
            self._run(prometheus, pool, miner, instance)
        finally:
            miner.stop()
            pool.stop()
            if prometheus is not None:
                prometheus.stop()
            shutil.rmtree(workdir, ignore_errors=True)

    def _run(self, prometheus, pool, miner, instance):
        def context():
            return "\n--- miner:\n%s\n--- prometheus:\n%s" % (miner.output()[-3000:],
                                                                prometheus.log())

        # Scraped, authorized at the pool and hashing, as Prometheus sees it.
        authorized = 'kuv_miner_pool_authorized{job="kuv-miner"} == 1'
        self.assertTrue(wait_until(lambda: instance in prometheus.query(authorized), 120),
                        "never authorized according to Prometheus" + context())
        self.assertTrue(wait_until(
            lambda: instance in prometheus.query("instance:kuv_miner_hashes:increase5m > 0"),
            120), "no hashes counted through the recording rule" + context())

        self._check_names_against_live_series(prometheus, instance)

        # Every rule has been evaluated against the real series without an error, each
        # recording rule yields a series for this rig, and a rig at work raises nothing.
        def all_healthy():
            rules = [r for g in prometheus.api("/api/v1/rules")["groups"] for r in g["rules"]]
            return rules if rules and all(r["health"] == "ok" for r in rules) else None
        rules = wait_until(all_healthy, 60)
        self.assertIsNotNone(rules, json.dumps(prometheus.api("/api/v1/rules"), indent=1))
        self.assertEqual({r["name"] for r in rules if r["type"] == "alerting"}, ALERTS)
        for rule in rules:
            self.assertEqual(rule.get("lastError", ""), "", rule)
            if rule["type"] == "recording":
                self.assertIn(instance, prometheus.query(rule["name"]), rule["name"])
        time.sleep(15)  # longer than any shortened `for` that a working rig might trip
        # Pending is allowed: on a loaded machine one scrape can miss its 1-s time-out, and
        # that is what `for` is there to ride out.
        self.assertEqual(self._firing(prometheus, instance), {}, context())

        # The pool goes away: the rig is not authorized anywhere.
        pool.stop()
        pool_down = self._wait_firing(prometheus, instance, "KuvMinerPoolDown", context)
        self.assertEqual(pool_down["labels"]["severity"], "critical")
        self.assertEqual(pool_down["labels"]["job"], "kuv-miner")
        for key in ("summary", "description"):
            self.assertIn(instance, pool_down["annotations"][key])
        self.assertNotIn("KuvMinerDown", self._firing(prometheus, instance))

        # The miner stops: the target is down.
        self.assertEqual(miner.stop(), 0, miner.output())
        down = self._wait_firing(prometheus, instance, "KuvMinerDown", context)
        self.assertEqual(down["labels"]["severity"], "critical")
        self.assertIn(instance, down["annotations"]["description"])

    def _check_names_against_live_series(self, prometheus, instance):
        series = prometheus.api("/api/v1/series",
                                **{"match[]": '{job="kuv-miner",instance="%s"}' % instance})
        live = {}  # metric name -> {label -> set of values}
        for labels in series:
            labels = dict(labels)
            name = labels.pop("__name__")
            for key, value in labels.items():
                live.setdefault(name, {}).setdefault(key, set()).add(value)
        with open(RULES) as f:
            rules_text = f.read()
        with open(UNIT_TESTS) as f:
            unit_text = f.read()
        selector = r"(?<![\w:])(kuv_miner_\w+)(?:\{([^}]*)\})?"
        for name, matchers in used_selectors(rules_text, selector):
            self.assertIn(name, live, "the rules use %s, which the miner does not serve" % name)
            for label, op, value in matchers:
                if label == "job":
                    continue
                self.assertIn(label, live[name], "%s has no label %s" % (name, label))
                if op in ("=", "=~"):
                    wanted = value.split("|") if op == "=~" else [value]
                    for v in wanted:
                        self.assertRegex(v, r"^[\w.]+$", "only plain alternatives are checked")
                        self.assertIn(v, live[name][label], "%s{%s=%r}" % (name, label, v))
        # The synthetic series of the unit tests bear the names the miner serves.
        unit_series = used_selectors(unit_text, r"series:\s*'(kuv_miner_\w+)\{([^}]*)\}'")
        self.assertTrue(unit_series)
        for name, matchers in unit_series:
            self.assertIn(name, live, "the unit tests use %s, which the miner does not serve"
                          % name)
            for label, _, value in matchers:
                if label not in ("job", "instance"):
                    self.assertIn(label, live[name], "%s has no label %s" % (name, label))
                if label in ("window", "result"):
                    self.assertIn(value, live[name][label], "%s{%s=%r}" % (name, label, value))

    def _firing(self, prometheus, instance):
        return {a["labels"]["alertname"]: a for a in prometheus.alerts(instance)
                if a["state"] == "firing"}

    def _wait_firing(self, prometheus, instance, name, context):
        firing = wait_until(lambda: self._firing(prometheus, instance).get(name), 120)
        self.assertTrue(firing, "%s never fired; alerts: %s%s"
                        % (name, prometheus.alerts(instance), context()))
        return firing


if __name__ == "__main__":
    unittest.main()
