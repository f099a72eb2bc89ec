"""The set-up steps of run.sh and test.sh (scripts/deps.sh) are quiet: with fake apt-get and
cmake programs first on PATH, a successful install prints one line and passes
--no-install-recommends, a failed one prints all of apt's output and the step that failed
and exits non-zero, and a build that is up to date prints nothing at all.

Usage: python3 test_setup_script.py --miner PATH   (the miner is not used)
"""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from minerproc import miner_path

miner_path()  # takes --miner off the arguments
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEPS = os.path.join(ROOT, "scripts", "deps.sh")

FAKE_APT = """#!/bin/sh
echo "$@" >> "$FAKE_LOG"
i=0
while [ $i -lt 300 ]; do echo "Get:$i http://deb.example/debian bookworm/main pkg$i"; i=$((i+1)); done
case "$1" in
  update) exit "${FAKE_UPDATE_STATUS:-0}" ;;
  install) echo "E: Unable to locate package nosuch" >&2; exit "${FAKE_INSTALL_STATUS:-0}" ;;
esac
"""

# Configuring writes build.ninja; building writes the binary and chatters like a compiler.
FAKE_CMAKE = """#!/bin/sh
echo "$@" >> "$FAKE_LOG"
if [ "$1" = "-S" ]; then mkdir -p "$4" && touch "$4/build.ninja"; echo "-- Configuring done"; exit 0; fi
if [ "$1" = "--build" ]; then
  echo "[1/40] Building CXX object CMakeFiles/kuv.dir/base/hex.cpp.o"
  touch "$2/kuv-miner" && chmod +x "$2/kuv-miner"; exit "${FAKE_BUILD_STATUS:-0}"
fi
"""


class SetUpScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kuv-setup-")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for name, text in (("apt-get", FAKE_APT), ("cmake", FAKE_CMAKE)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        self.log = os.path.join(self.dir, "calls.log")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_deps(self, call, **env):
        full_env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], FAKE_LOG=self.log,
                        **env)
        done = subprocess.run(["bash", "-c", 'set -euo pipefail; . "$1"; ' + call, "deps", DEPS],
                              env=full_env, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def calls(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_a_good_install_is_one_line_without_recommended_packages(self):
        status, out, err = self.run_deps("kuv_install_packages cmake g++ librandomx-dev")
        self.assertEqual((status, out), (0, ""))
        self.assertEqual(err, "installing the build tools and libraries (once): "
                              "cmake g++ librandomx-dev\n")
        self.assertEqual(self.calls(), ["update",
                                        "install -y --no-install-recommends cmake g++ "
                                        "librandomx-dev"])

    def test_a_failed_step_shows_all_of_its_output_and_names_the_step(self):
        for env, step, code in (({"FAKE_UPDATE_STATUS": "100"}, "apt-get update", 100),
                                ({"FAKE_INSTALL_STATUS": "100"}, "apt-get install nosuch", 100)):
            with self.subTest(step=step):
                status, _out, err = self.run_deps("kuv_install_packages nosuch", **env)
                self.assertEqual(status, code)
                lines = err.splitlines()
                self.assertEqual(lines[0], "installing the build tools and libraries (once): "
                                           "nosuch")
                self.assertIn("Get:0 http://deb.example/debian bookworm/main pkg0", lines)
                self.assertIn("Get:299 http://deb.example/debian bookworm/main pkg299", lines)
                self.assertEqual(lines[-1], "kuv-miner set-up: %s failed (exit status %d)"
                                 % (step, code))

    def test_the_build_says_one_line_a_stage_and_nothing_when_up_to_date(self):
        root = os.path.join(self.dir, "tree")
        os.makedirs(os.path.join(root, "base"))
        with open(os.path.join(root, "base", "hex.cpp"), "w") as f:
            f.write("// source\n")
        status, out, err = self.run_deps('kuv_build_release "%s"' % root)
        self.assertEqual((status, out), (0, ""))
        self.assertEqual(err.splitlines(), ["configuring the release build",
                                            "building kuv-miner (release; a few minutes the "
                                            "first time)"])
        # Nothing changed since: not a byte before the miner's own output.
        status, out, err = self.run_deps('kuv_build_release "%s"' % root)
        self.assertEqual((status, out, err), (0, "", ""))
        # A failing build shows the compiler's output and says which stage failed.
        os.utime(os.path.join(root, "base", "hex.cpp"))
        os.utime(os.path.join(root, "build", "release", "kuv-miner"), (0, 0))
        status, _out, err = self.run_deps('kuv_build_release "%s"' % root, FAKE_BUILD_STATUS="1")
        self.assertEqual(status, 1)
        self.assertIn("[1/40] Building CXX object CMakeFiles/kuv.dir/base/hex.cpp.o", err)
        self.assertEqual(err.splitlines()[-1],
                         "kuv-miner set-up: building kuv-miner failed (exit status 1)")


if __name__ == "__main__":
    unittest.main()
