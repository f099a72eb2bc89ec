"""Dataset-build progress and the huge-page line, seen by a user of the real binary.

Runs `kuv-miner --benchmark 1` in full-memory mode with the test settings that build only
the first 400,000 dataset items (25 MiB, not 2 GiB) and report progress every 10 ms, once
into a pipe and once into a pseudo-terminal, with and without colour.

Usage: python3 test_dataset_progress.py --miner PATH
"""
import os
import re
import subprocess
import unittest

from minerproc import miner_path
from terminal import run_on_terminal

MINER = None
ITEMS = 400000
TEST_ENV = {"KUV_MINER_TEST_DATASET_ITEMS": str(ITEMS), "KUV_MINER_TEST_PROGRESS_MS": "10"}

TIME = r"\d\d:\d\d:\d\d"
ESC = r"(?:\x1b\[[0-9;]*m)?"  # an optional colour sequence
PLAIN = re.compile(ESC + TIME + ESC + r" " + ESC + r"miner   " + ESC +
                   r" dataset +(\d+)% built, (\d+)s elapsed")
IN_PLACE = re.compile(r"\r" + ESC + TIME + ESC + r" " + ESC + r"miner   " + ESC +
                      r" dataset \[([#-]{12})\] +(\d+)%  (\d+)s elapsed"
                      r"(?:, about (\d+)s left|, estimating)\x1b\[K")


def run_benchmark(terminal, colour, extra=(), env=TEST_ENV):
    """Returns (exit status, everything written to standard output)."""
    args = [MINER, "--benchmark", "1", "-t", "1", "--colour" if colour else "--no-colour"]
    args += list(extra)
    full_env = dict(os.environ)
    full_env.update(env)
    if not terminal:
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=full_env, timeout=300)
        return result.returncode, result.stdout.decode("utf-8", "replace")

    status, out, _ = run_on_terminal(args, full_env, 300)
    return status, out.decode("utf-8", "replace")


def build_section(out):
    """What was written between "preparing the dataset..." and the "ready in" line."""
    start = out.index("preparing the dataset...\n") + len("preparing the dataset...\n")
    ready = re.search(r"\r?(?:\x1b\[K)?" + ESC + TIME + r"\S* \S*miner   \S* ready in \d+\.\d{6}s\n",
                      out[start:])
    if ready is None:
        raise AssertionError("no ready line after the dataset build:\n" + repr(out))
    return out[start:start + ready.start()], out[start + ready.start():start + ready.end()]


class Progress(unittest.TestCase):
    def check_plain_lines(self, section):
        self.assertNotIn("\r", section)
        lines = section.split("\n")
        self.assertEqual(lines[-1], "")
        reports = []
        for line in lines[:-1]:
            match = PLAIN.fullmatch(line)
            self.assertIsNotNone(match, repr(line))
            reports.append((int(match.group(1)), int(match.group(2))))
        self.assertGreaterEqual(len(reports), 1, "no progress line while the dataset built")
        for before, after in zip(reports, reports[1:]):
            self.assertLessEqual(before, after)
        self.assertTrue(all(0 <= percent <= 100 for percent, _ in reports), reports)

    def test_plain_lines_unless_a_terminal_with_colour(self):
        for terminal, colour in [(False, False), (False, True), (True, False)]:
            with self.subTest(terminal=terminal, colour=colour):
                status, out = run_benchmark(terminal, colour)
                self.assertEqual(status, 0, out)
                self.assertIn("KUV_MINER_TEST_DATASET_ITEMS: only %d dataset items" % ITEMS, out)
                if not colour:
                    self.assertNotIn("\x1b", out)
                section, ready = build_section(out)
                self.check_plain_lines(section)
                self.assertFalse(ready.startswith("\r"), repr(ready))
                self.assertIn("result: ", out)

    def test_terminal_with_colour_rewrites_one_line_then_the_ready_line_replaces_it(self):
        status, out = run_benchmark(True, True)
        self.assertEqual(status, 0, out)
        section, ready = build_section(out)
        self.assertNotIn("\n", section, "the progress took more than one line")
        updates = IN_PLACE.findall(section)
        self.assertGreaterEqual(len(updates), 1, repr(section))
        self.assertEqual("".join(m.group(0) for m in IN_PLACE.finditer(section)), section)
        # The first update is drawn before anything is built.
        self.assertEqual(updates[0][1], "0")
        self.assertEqual(updates[0][0], "-" * 12)
        previous = -1
        for bar, percent, _, _ in updates:
            percent = int(percent)
            self.assertGreaterEqual(percent, previous)
            self.assertEqual(bar, "#" * (percent * 12 // 100) + "-" * (12 - percent * 12 // 100))
            previous = percent
        self.assertTrue(ready.startswith("\r\x1b[K"), repr(ready))


def meminfo_huge_pages():
    fields = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return int(fields["HugePages_Free"][0]), int(fields["Hugepagesize"][0]) * 1024


class HugePageLine(unittest.TestCase):
    DATASET_BYTES = 34078719 * 64

    def test_line_matches_what_the_kernel_reports(self):
        free, size = meminfo_huge_pages()
        enough = free * size >= self.DATASET_BYTES
        hint = re.compile(r"miner    %d huge pages are reserved and free; --large-pages would use "
                          r"them\n" % free)
        fallback = ("miner    huge pages could not be had; using normal pages "
                    "(see Huge pages in the README)\n")
        status, out = run_benchmark(False, False)
        self.assertEqual(status, 0, out)
        self.assertEqual(bool(hint.search(out)), enough, out)
        self.assertNotIn(fallback, out)
        if free == 0:
            status, out = run_benchmark(False, False, ["--large-pages"])
            self.assertEqual(status, 0, out)
            self.assertEqual(out.count(fallback), 1, out)
            self.assertNotIn("large pages", out.split("mode: ")[1].split("\n")[0])

    def test_light_mode_gives_no_reservation_hint_only_what_it_got(self):
        status, out = run_benchmark(False, False, ["--light", "--large-pages"], env={})
        self.assertEqual(status, 0, out)
        self.assertNotIn("could not be had", out)
        self.assertNotIn("reserved and free", out)
        self.assertEqual(out.count("huge pages"), 1, out)
        self.assertRegex(out, r"miner    huge pages: (explicit|transparent, \d+ of 256 MiB|none "
                              r"\(.*\)|unknown)\n")
        self.assertNotIn("dataset ", out.replace("preparing the dataset...", ""))


if __name__ == "__main__":
    MINER = miner_path()
    unittest.main()
