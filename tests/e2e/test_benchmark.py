"""Runs `kuv-miner --benchmark 2 --light -t 1 --no-colour` and checks what it prints.

Usage: python3 test_benchmark.py --miner PATH
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import unittest

MINER = None

TIME = r"\d\d:\d\d:\d\d "
RATE = r"\d+\.\d+ [kMG]?H/s"


class BenchmarkOutput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.result = subprocess.run(
            [MINER, "--benchmark", "2", "--light", "-t", "1", "--no-colour"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        cls.out = cls.result.stdout.decode()

    def test_exits_with_status_zero_and_nothing_on_stderr(self):
        self.assertEqual(self.result.returncode, 0, self.out)
        self.assertEqual(self.result.stderr, b"")

    def test_no_colour_means_no_escape_byte(self):
        self.assertNotIn("\x1b", self.out)

    def test_lines_come_in_order(self):
        lines = self.out.split("\n")
        self.assertIn("kuv-miner 1.0.0", lines[0])
        log_lines = [line for line in lines if re.match(TIME, line)]
        patterns = [
            r"miner    benchmarking with 1 threads",
            r"miner    mode: light \(256 MiB cache\)(, [^,]+)*",
            r"miner    preparing the dataset\.\.\.",
            r"miner    ready in \d+\.\d{6}s",
            r"miner    huge pages: .+",
            r"miner    result: " + RATE + r" over 2s \(" + RATE + r" per thread\)",
        ]
        self.assertEqual(len(log_lines), len(patterns), self.out)
        for line, pattern in zip(log_lines, patterns):
            self.assertRegex(line, "^" + TIME + pattern + "$")
        self.assertNotIn("dataset)", self.out)  # never the full-memory mode

    def test_progress_overwrites_one_line_each_second(self):
        progress = re.search(r"huge pages: [^\n]*\n(\r[^\n]*)\n", self.out)
        self.assertIsNotNone(progress, self.out)
        reports = progress.group(1).split("\r")[1:]
        self.assertEqual(len(reports), 2, repr(progress.group(1)))
        for second, report in enumerate(reports, start=1):
            self.assertRegex(report, r"^  %2ds  %s        $" % (second, RATE))

    def test_one_thread_rate_equals_the_per_thread_rate(self):
        match = re.search(r"result: (" + RATE + r") over 2s \((" + RATE + r") per thread\)",
                          self.out)
        self.assertIsNotNone(match, self.out)
        self.assertEqual(match.group(1), match.group(2))
        self.assertGreater(float(match.group(1).split()[0]), 0)


@unittest.skipIf(os.environ.get("KUV_SANITIZE"),
                 "a sanitizer's shadow memory does not fit under an address-space limit")
class AllocationFailures(unittest.TestCase):
    """An address-space limit makes the cache or the dataset allocation fail for real."""

    def run_limited(self, megabytes, *extra):
        def limit():
            size = megabytes << 20
            resource.setrlimit(resource.RLIMIT_AS, (size, size))
        result = subprocess.run(
            [MINER, "--benchmark", "1", "-t", "1", "--no-colour", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, preexec_fn=limit)
        return result.returncode, result.stdout.decode()

    def test_each_failure_logs_its_message_and_exits_one_before_hashing(self):
        cases = [
            ("no room for the cache", 200, (),
             "could not allocate the RandomX cache (256 MiB)"),
            ("no room for the dataset", 1024, (),
             "could not allocate the 2 GiB RandomX dataset. "
             "Re-run with --light to use 256 MiB instead."),
        ]
        for name, megabytes, extra, message in cases:
            with self.subTest(name):
                status, out = self.run_limited(megabytes, *extra)
                self.assertEqual(status, 1, out)
                self.assertRegex(out, "\n" + TIME + "error    " + re.escape(message) + "\n")
                self.assertNotIn("\r", out)  # no thread was started
                self.assertNotIn("result:", out)

    def test_light_mode_fits_where_the_dataset_does_not(self):
        status, out = self.run_limited(1024, "--light")
        self.assertEqual(status, 0, out)
        self.assertIn("result:", out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--miner", required=True)
    args, rest = parser.parse_known_args()
    MINER = args.miner
    unittest.main(argv=[sys.argv[0]] + rest)
