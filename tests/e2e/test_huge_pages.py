"""Huge pages end to end: what the miner says its RandomX memory got (the start-up line,
/api/status, /metrics) against what the kernel shows in the miner's own /proc/<pid>/smaps,
read here. In light mode the memory is the 256 MiB cache. With transparent huge pages as the
machine has them set, and with them off for the miner alone (tests/fixtures/no_thp.py); in
both it keeps mining.

Usage: python3 test_huge_pages.py --miner PATH
"""
import math
import os
import re
import sys
import time
import unittest

import kuvpool
from status_support import (EASY, accepted_by_pool, free_port, get_json, miner_path, request,
                            wait_until)
from minerproc import Miner

MINER = miner_path()
NO_THP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "no_thp.py")
CACHE = 256 << 20
LINE = r"miner    huge pages: "


def thp_mode():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            return re.search(r"\[(\w+)\]", f.read()).group(1)
    except (OSError, AttributeError):
        return "never"


def collected_at_most(seconds):
    """The most the kernel's collector (khugepaged) can move onto huge pages in `seconds`: it
    scans pages_to_scan small pages every scan_sleep_millisecs, a pass begun included."""
    settings = "/sys/kernel/mm/transparent_hugepage/khugepaged/"
    with open(settings + "pages_to_scan") as f:
        pages = int(f.read())
    with open(settings + "scan_sleep_millisecs") as f:
        interval = int(f.read()) / 1000
    return (math.ceil(seconds / interval) + 1) * pages * 4096


def smaps_mappings(pid):
    """[(start, end, {field: kB}, vmflags)] of every mapping of `pid`."""
    mappings = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = re.match(r"^([0-9a-f]+)-([0-9a-f]+) ", line)
            if head:
                mappings.append([int(head.group(1), 16), int(head.group(2), 16), {}, []])
            elif line.startswith("VmFlags:"):
                mappings[-1][3] = line.split()[1:]
            else:
                field = re.match(r"^(\w+):\s+(\d+) kB$", line.strip())
                if field:
                    mappings[-1][2][field.group(1)] = int(field.group(2))
    return mappings


class Rig:
    """The fixture pool and the real miner in light mode with its status server, started
    directly or through `wrapper`."""

    def __init__(self, wrapper=None):
        self.pool = kuvpool.Pool(difficulty=EASY, nbits=0x1D00FFFF)
        self.pool.start()
        self.api_port = free_port()
        args = ["-o", "127.0.0.1:%d" % self.pool.port, "-u", "kuv1qhuge", "-t", "1", "--light",
                "--no-colour", "--api-port", str(self.api_port)]
        if wrapper:
            self.miner = Miner(sys.executable, [wrapper, MINER, *args])
        else:
            self.miner = Miner(MINER, args)

    def statement(self):
        """The text of the huge-pages line, once the cache is built."""
        assert self.miner.wait_for(LINE, 120), self.miner.output()
        return re.search(LINE + r"(.*)$", self.miner.matching(LINE)[0][1]).group(1)

    def reported(self):
        status = get_json(self.api_port, "/api/status")["huge_pages"]
        _, _, body = request(self.api_port, "/metrics")
        metric = re.search(r'^kuv_miner_huge_pages_bytes\{kind="(\w+)"\} (\d+)$', body.decode(),
                           re.M)
        memory = re.search(r"^kuv_miner_randomx_memory_bytes (\d+)$", body.decode(), re.M)
        return status, (metric.group(1), int(metric.group(2)), int(memory.group(1)))

    def mines(self):
        return self.pool.wait_for(lambda: accepted_by_pool(self.pool) >= 2, 120)

    def stop(self):
        self.miner.stop()
        self.pool.stop()


class HugePages(unittest.TestCase):
    def test_transparent_pages_as_the_kernel_shows_them(self):
        if thp_mode() == "never":
            self.skipTest("transparent huge pages are off on this machine")
        rig = Rig()
        try:
            text = rig.statement()
            self.assertTrue(rig.mines(), rig.miner.output())
            status, metric = rig.reported()
            mappings = smaps_mappings(rig.miner.proc.pid)
            since_reading = time.monotonic() - rig.miner.matching(LINE)[0][0]
        finally:
            rig.stop()
        # The advised mappings are the cache's whole 2 MiB pages and nothing else.
        advised = [m for m in mappings if "hg" in m[3]]
        advised_bytes = sum(end - start for start, end, _, _ in advised)
        self.assertGreaterEqual(advised_bytes, CACHE - (2 << 20), advised)
        self.assertLessEqual(advised_bytes, CACHE + (2 << 20), advised)
        on_huge = sum(fields.get("AnonHugePages", 0) << 10 for _, _, fields, _ in advised)
        self.assertGreater(on_huge, 0)
        # Read after the miner's own reading: the kernel's collector (khugepaged, 16 MiB per
        # 10 s by default) may only have added pages since, the longer the slower the machine
        # was to bring the shares.
        self.assertEqual(status["kind"], "transparent")
        self.assertGreater(status["bytes"], 0)
        self.assertLessEqual(status["bytes"], on_huge)
        self.assertGreaterEqual(status["bytes"], on_huge - collected_at_most(since_reading))
        self.assertEqual(status["of_bytes"], CACHE)
        self.assertEqual(metric, ("transparent", status["bytes"], CACHE))
        self.assertEqual(text, "transparent, %d of 256 MiB" % (status["bytes"] >> 20))

    def test_off_for_the_process_says_none_and_keeps_mining(self):
        rig = Rig(wrapper=NO_THP)
        try:
            text = rig.statement()
            self.assertTrue(rig.mines(), rig.miner.output())
            status, metric = rig.reported()
            mappings = smaps_mappings(rig.miner.proc.pid)
        finally:
            rig.stop()
        self.assertEqual(sum(fields.get("AnonHugePages", 0) for _, _, fields, _ in mappings), 0)
        self.assertEqual(text, "none (transparent huge pages are off for this process, see Huge "
                               "pages in the README)")
        self.assertEqual(status, {"kind": "none", "bytes": 0, "of_bytes": CACHE})
        self.assertEqual(metric, ("none", 0, CACHE))

    def test_benchmark_reports_its_memory_the_same_way(self):
        # Full memory with only the first 4,000,000 items built (244 MiB): the kernel places
        # only what is written, so the figure is of the dataset and a tenth of it at most.
        cases = [("light", ["--light"], {}, r"transparent, \d+ of 256 MiB"),
                 ("full, partly built", [], {"KUV_MINER_TEST_DATASET_ITEMS": "4000000"},
                  r"transparent, 0\.[12] of 2\.0 GiB")]
        for name, args, env, transparent in cases:
            with self.subTest(name):
                bench = Miner(MINER, ["--benchmark", "2", "-t", "1", "--no-colour", *args],
                              env=env)
                try:
                    self.assertEqual(bench.wait_exit(180), 0, bench.output())
                finally:
                    bench.stop()
                self.assertEqual(bench.count(LINE), 1, bench.output())
                line = bench.matching(LINE)[0][1]
                if thp_mode() == "never":
                    self.assertRegex(line, LINE + r"none \(")
                else:
                    self.assertRegex(line, LINE + transparent + "$")

if __name__ == "__main__":
    unittest.main()
