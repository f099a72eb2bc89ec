"""The packaged service under a real systemd: the .deb installed into a minimal Debian root
booted with systemd as PID 1 (systemd-nspawn --boot, sharing the host's network), mining
to fixture pools on 127.0.0.1. The pools judge the shares with their own code.

The root is left as an earlier package leaves a system: the group kuv-miner without a user,
and a state directory that dynamic-user runs kept under /var/lib/private with a lost-block
file in it. The package and the root come from package_support.py (the setup tests
e2e_test_package_deb and e2e_test_package_root under ctest). Where systemd-nspawn --boot
cannot run, the test fails and says why.

Usage: python3 test_package_service.py --miner PATH
"""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

import kuvpool
import package_support
from minerproc import miner_path

MINER = miner_path()  # names the build tree whose package and root are used
CONFIG = "/etc/kuv-miner/kuv-miner.conf"
DEB_INSIDE = "/root/kuv-miner.deb"
LOST_BLOCK = "kuv-miner-lost-5000-0000002a.txt"
OLD_DYNAMIC_UID = 61234  # the owner a dynamic user left on its files
EXPOSURE_CEILING = 3.1   # systemd-analyze security of the unit before the static user
# A ceiling for a share, not an expected time: one light thread beside two busy processes
# hashes at about 2 H/s.
SHARE_CEILING = 300

work = None
container = None
group_before = None  # the group entry the earlier package left


def setUpModule():
    global work, container, group_before
    problem = package_support.boot_problem()
    if problem:
        raise AssertionError("cannot boot the package's Debian root here: " + problem)
    deb = package_support.ensure_deb(MINER)
    root = package_support.ensure_root(MINER)
    work = tempfile.mkdtemp(prefix="kuv-service-")
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)
    container = package_support.Container(root, {deb: DEB_INSIDE},
                                          os.path.join(work, "nspawn.log"))
    # Runs even when the set-up below fails.
    unittest.addModuleCleanup(container.poweroff)
    container.boot()
    container.run(["sh", "-ec", """
        groupadd --system kuv-miner
        mkdir -p /var/lib/private/kuv-miner
        chmod 0700 /var/lib/private
        echo 'a block the node never got' > /var/lib/private/kuv-miner/%s
        chown -R %d:%d /var/lib/private/kuv-miner
        ln -s private/kuv-miner /var/lib/kuv-miner
        """ % (LOST_BLOCK, OLD_DYNAMIC_UID, OLD_DYNAMIC_UID)])
    group_before = container.text(["getent", "group", "kuv-miner"]).strip()
    container.run(["dpkg", "-i", DEB_INSIDE], timeout=300)


def settings(shipped, pool):
    """The shipped file, edited as its comments say: a pool, an address, one thread in
    light mode, at normal priority (at idle priority a busy machine would starve the
    service's one thread, which is the point of it but not of this test)."""
    return shipped + "\nurl = 127.0.0.1:%d\nuser = kuv1qservice.rig1\nthreads = 1\n" \
                     "light = true\ncpu-priority = normal\n" % pool.port


class Service(unittest.TestCase):
    def journal(self):
        """The unit's journal, messages only, unprintable bytes kept as they are."""
        return container.run(["journalctl", "-u", "kuv-miner", "-o", "cat", "--all",
                              "--no-pager"]).stdout

    def wait_journal(self, pattern, timeout=60, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(re.findall(pattern.encode(), self.journal())) >= count:
                return
            time.sleep(0.5)
        self.fail("no %r in the journal after %d s:\n%s" %
                  (pattern, timeout, self.journal().decode(errors="replace")))

    def show(self, *properties):
        text = container.text(["systemctl", "show", "kuv-miner",
                               *("--property=" + p for p in properties)])
        return dict(line.split("=", 1) for line in text.splitlines())

    def systemctl(self, *args, timeout=120):
        done = container.run(["systemctl", *args, "kuv-miner"], check=False, timeout=timeout)
        self.assertEqual(done.returncode, 0, (done.stderr + self.journal()).decode(
            errors="replace"))

    def wait_valid(self, pool, count, timeout):
        if not pool.wait_for(lambda: pool.summary()["valid"] >= count, timeout):
            self.fail("pool has %s after %d s:\n%s" % (pool.summary(), timeout,
                                                       self.journal().decode(errors="replace")))

    def test_install_makes_the_user_in_the_earlier_group(self):
        user = container.text(["getent", "passwd", "kuv-miner"]).strip().split(":")
        gid = group_before.split(":")[2]
        self.assertEqual(container.text(["getent", "group", "kuv-miner"]).strip(), group_before)
        self.assertEqual(user[3], gid)
        self.assertLess(int(user[2]), 1000)  # a system user
        self.assertEqual(user[5:], ["/nonexistent", "/usr/sbin/nologin"])
        self.assertEqual(container.text(["stat", "-c", "%a %U %G", CONFIG]).strip(),
                         "640 root kuv-miner")
        report = container.text(["systemd-analyze", "security", "--no-pager", "kuv-miner"])
        exposure = re.search(r"Overall exposure level for kuv-miner\.service: ([0-9.]+)", report)
        self.assertIsNotNone(exposure, report)
        print("systemd-analyze security kuv-miner.service: %s" % exposure.group(1),
              file=sys.stderr)
        self.assertLessEqual(float(exposure.group(1)), EXPOSURE_CEILING, report)

    def test_service_mines_reloads_stops_and_purges(self):
        started = time.monotonic()
        shipped = container.text(["cat", CONFIG])
        seed = os.urandom(32)  # one key for both pools: a rebuild would be the reload's doing
        with kuvpool.Pool(difficulty=1e-8, seed=seed, job_prefix="a") as a, \
                kuvpool.Pool(difficulty=1e-8, seed=seed, job_prefix="b") as b:
            container.run(["sh", "-c", 'cat > "$1"', "sh", CONFIG],
                          input=settings(shipped, a).encode())
            self.systemctl("start")
            self.wait_valid(a, 1, SHARE_CEILING)
            self.wait_journal(r"share accepted")
            main_pid = self.show("MainPID")["MainPID"]
            self.assertNotEqual(main_pid, "0")
            # The earlier state directory is back in place, its file the service user's.
            self.assertEqual(
                container.text(["stat", "-c", "%F %U", "/var/lib/kuv-miner",
                                "/var/lib/kuv-miner/" + LOST_BLOCK]).splitlines(),
                ["directory kuv-miner", "regular file kuv-miner"])

            container.run(["sh", "-c", 'cat > "$1"', "sh", CONFIG],
                          input=settings(shipped, b).encode())
            self.systemctl("reload")
            self.wait_journal(r"reloaded %s: pools changed" % CONFIG)
            self.wait_valid(b, 1, SHARE_CEILING)
            self.assertEqual(self.show("MainPID", "ActiveState"),
                             {"MainPID": main_pid, "ActiveState": "active"})

            stopping = time.monotonic()
            self.systemctl("stop")
            stop_seconds = time.monotonic() - stopping
            self.assertEqual(self.show("ActiveState", "Result"),
                             {"ActiveState": "inactive", "Result": "success"})
            self.assertLess(stop_seconds, 30)  # well inside the 90 s before systemd kills
            self.wait_journal(r"kuv-miner\.service: Deactivated successfully\.")
            journal = self.journal()
            self.assertNotIn(b"\x1b", journal)
            text = journal.decode()
            self.assertEqual(text.count("preparing RandomX"), 1, text)
            self.assertEqual(text.count("RandomX ready"), 1, text)
            self.assertNotIn("dataset", text)
            # Every share the pools judged was valid, and the miner counted no more than
            # they accepted (an answer in flight when it left the first pool goes uncounted).
            totals = re.findall(r"miner +accepted (\d+), rejected (\d+), blocks 0\n", text)
            self.assertEqual(len(totals), 1, text)
            valid = a.summary()["valid"] + b.summary()["valid"]
            self.assertEqual(totals[0][1], "0")
            self.assertTrue(1 <= int(totals[0][0]) <= valid, (totals, valid))
            self.assertEqual(a.summary()["invalid"] + b.summary()["invalid"], 0)
            self.assertEqual((a.connections_made, b.connections_made), (1, 1))

        # A purge takes the settings but keeps the state, its owner and the group.
        container.run(["dpkg", "--purge", "kuv-miner"], timeout=300)
        self.assertEqual(container.run(["test", "-e", CONFIG], check=False).returncode, 1)
        self.assertEqual(container.text(["stat", "-c", "%U %G",
                                         "/var/lib/kuv-miner/" + LOST_BLOCK]).strip(),
                         "kuv-miner kuv-miner")
        print("service checks took %.0f s (stop %.1f s)" % (time.monotonic() - started,
                                                            stop_seconds), file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
