"""When the real binary colours its output: at a terminal (a pseudo-terminal here) and not
in a pipe, not when NO_COLOR is set, always with --colour, and the last of --colour and
--no-colour wins.

Each case runs `kuv-miner --light` without an address: it prints the banner, bold when
colour is on, and exits with status 2 before allocating anything.

Usage: python3 test_colour.py --miner PATH
"""
import os
import subprocess
import unittest

from minerproc import miner_path
from terminal import run_on_terminal

MINER = miner_path()
TITLE = b" kuv-miner 1.0.0 -- RandomX CPU miner for KUV Coin"
BOLD_TITLE = b"\x1b[1m" + TITLE + b"\x1b[0m"


def run(args, terminal, no_color=None):
    """(exit status, standard output, standard error) of one run, its standard output a
    pseudo-terminal or a pipe; NO_COLOR is unset unless `no_color` gives its value."""
    env = {name: value for name, value in os.environ.items() if name != "NO_COLOR"}
    if no_color is not None:
        env["NO_COLOR"] = no_color
    command = [MINER, "--light", *args]
    if not terminal:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env,
                              timeout=60)
        return done.returncode, done.stdout, done.stderr

    return run_on_terminal(command, env, 60)


class Colour(unittest.TestCase):
    CASES = [
        # name, arguments, pseudo-terminal, NO_COLOR, coloured
        ("terminal", [], True, None, True),
        ("pipe", [], False, None, False),
        ("terminal with NO_COLOR", [], True, "1", False),
        ("terminal with an empty NO_COLOR", [], True, "", True),
        ("terminal with --no-color", ["--no-color"], True, None, False),
        ("pipe with --colour", ["--colour"], False, None, True),
        ("pipe with --colour and NO_COLOR", ["--colour"], False, "1", True),
        ("terminal, --colour then --no-colour", ["--colour", "--no-colour"], True, None, False),
        ("pipe, --no-colour then --colour", ["--no-colour", "--colour"], False, None, True),
    ]

    def test_colour_only_where_it_belongs(self):
        for name, args, terminal, no_color, coloured in self.CASES:
            with self.subTest(name):
                status, out, err = run(args, terminal, no_color)
                self.assertEqual(status, 2, out + err)
                self.assertIn(b"error: no payout address.", err)
                self.assertNotIn(b"\x1b", err)
                if coloured:
                    self.assertTrue(out.startswith(BOLD_TITLE), out)
                else:
                    self.assertNotIn(b"\x1b", out)
                    self.assertTrue(out.startswith(TITLE), out)


if __name__ == "__main__":
    unittest.main()
