"""Runs `kuv-miner --self-test` and checks its verdict and exit status.

Usage: python3 test_self_test.py --miner PATH
"""
import subprocess
import unittest

from minerproc import miner_path

MINER = miner_path()


class SelfTestRun(unittest.TestCase):
    def test_passes_and_exits_zero_without_needing_an_address(self):
        done = subprocess.run([MINER, "--self-test", "--benchmark", "--no-colour"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 0, out)
        self.assertTrue(out.startswith(" kuv-miner 1.0.0 -- RandomX CPU miner for KUV Coin\n\n"))
        self.assertTrue(out.endswith("\nAll self-tests passed.\n"), out)
        self.assertEqual(out.count("  ok    "), 11)
        self.assertNotIn("benchmark", out)
        self.assertEqual(done.stderr, b"")


if __name__ == "__main__":
    unittest.main()
