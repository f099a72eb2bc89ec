"""Checks the Debian package (made once per build tree by package_support.py) with the
tools a user has: dpkg-deb for its contents and control fields, readelf and dpkg for the
libraries the binary really needs, the unit and the settings file as shipped,
systemd-analyze for the unit and, when running as root, dpkg itself: install, run the
installed `kuv-miner --self-test`, remove, purge. test_package_service.py runs the service
under a real systemd.

Parts that cannot run here are skipped with a message saying why. Under a sanitizer build
the whole test is skipped (exit 77): the package is made from a release build anyway.

Usage: python3 test_package.py --miner PATH
"""
import grp
import os
import pwd
import shutil
import stat
import sys
import tempfile
import time
import unittest

from minerproc import miner_path
from package_support import deb_build_dir, ensure_deb, needed_libraries, package_of_library, run

SKIP = 77

MINER = miner_path()  # the suite's build
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RULES = os.path.join(ROOT, "packaging", "prometheus", "kuv-miner-rules.yml")
PACKAGE = "kuv-miner"
CONFFILE = "/etc/default/kuv-miner"
CONFIG = "/etc/kuv-miner/kuv-miner.conf"
UNIT = "/usr/lib/systemd/system/kuv-miner.service"

EXPECTED_FILES = {  # path in the package -> mode
    "/usr/bin/kuv-miner": 0o755,
    "/usr/share/man/man1/kuv-miner.1": 0o644,
    "/usr/share/doc/kuv-miner/README.md": 0o644,
    UNIT: 0o644,
    CONFFILE: 0o600,
    CONFIG: 0o640,
}
for page in sorted(os.listdir(os.path.join(ROOT, "docs"))):  # the README's links
    if page.endswith((".md", ".png")):
        EXPECTED_FILES["/usr/share/doc/kuv-miner/docs/" + page] = 0o644
if os.path.exists(RULES):
    EXPECTED_FILES["/usr/share/kuv-miner/prometheus/kuv-miner-rules.yml"] = 0o644

work = None  # the temporary directory of this run
deb = None   # path of the built package


def dpkg(*args):
    """dpkg, waiting (bounded) while another package manager holds its lock."""
    for _ in range(90):
        done = run(["dpkg", *args], timeout=300, check=False)
        if done.returncode == 0 or b"lock" not in done.stderr:
            return done
        time.sleep(2)
    return done


def package_status():
    done = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], check=False)
    return done.stdout.decode() if done.returncode == 0 else None


def setUpModule():
    global work, deb
    deb = ensure_deb(MINER)
    work = tempfile.mkdtemp(prefix="kuv-deb-")


def tearDownModule():
    if work is not None:
        shutil.rmtree(work, ignore_errors=True)


def extract():
    """The package's files, unpacked once under the run's directory."""
    extracted = os.path.join(work, "extract")
    if not os.path.isdir(extracted):
        run(["dpkg-deb", "-x", deb, extracted])
    return extracted


def shipped(path):
    with open(extract() + path) as f:
        return f.read()


def control_field(name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.decode().strip()


def depends_names():
    """Package names in Depends, without versions or architectures."""
    names = set()
    for item in control_field("Depends").split(","):
        for alternative in item.split("|"):
            names.add(alternative.strip().split(" ")[0].split(":")[0])
    return names


def account(kind):
    """The passwd or group entry of kuv-miner, or None."""
    try:
        return pwd.getpwnam("kuv-miner") if kind == "user" else grp.getgrnam("kuv-miner")
    except KeyError:
        return None


class BuiltPackage(unittest.TestCase):
    def test_file_name_and_control_fields(self):
        self.assertEqual(os.path.basename(deb), "kuv-miner_1.0.0_amd64.deb")
        self.assertEqual(control_field("Package"), PACKAGE)
        self.assertEqual(control_field("Version"), "1.0.0")
        arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        self.assertEqual(control_field("Architecture"), arch)
        self.assertTrue(control_field("Maintainer"))
        self.assertTrue(control_field("Description"))
        self.assertIn("passwd", depends_names())  # useradd and groupadd, for postinst

    def test_contents_are_exactly_the_expected_files_with_their_modes(self):
        listing = run(["dpkg-deb", "-c", deb]).stdout.decode().splitlines()
        files = {}
        for line in listing:
            fields = line.split()
            mode, owner, path = fields[0], fields[1], fields[-1]
            self.assertEqual(owner, "root/root", line)
            if mode.startswith("-"):
                files[path.lstrip(".")] = mode
        want = {}
        for path, bits in EXPECTED_FILES.items():
            want[path] = "-" + stat.filemode(bits)[1:]
        self.assertEqual(files, want)

    def test_settings_file_is_a_conffile(self):
        conffiles = run(["dpkg-deb", "-I", deb, "conffiles"]).stdout.decode().split()
        self.assertEqual(conffiles, [CONFFILE, CONFIG])

    def test_depends_names_the_package_of_every_linked_library(self):
        needed = needed_libraries(extract() + "/usr/bin/kuv-miner")
        self.assertTrue(any(name.startswith("librandomx") for name in needed), needed)
        depends = depends_names()
        for soname in needed:
            with self.subTest(library=soname):
                self.assertIn(package_of_library(soname), depends)
        randomx = package_of_library([n for n in needed if n.startswith("librandomx")][0])
        self.assertRegex(randomx, r"^librandomx")
        self.assertIn(randomx, depends)

    def test_packaged_binary_reports_the_package_version(self):
        done = run([extract() + "/usr/bin/kuv-miner", "--version"])
        self.assertEqual(done.stdout.decode(), "kuv-miner %s\n" % control_field("Version"))

    def test_cmake_install_puts_everything_under_the_destination(self):
        stage = os.path.join(work, "stage")
        run(["cmake", "--install", deb_build_dir(MINER)], timeout=120,
            env=dict(os.environ, DESTDIR=stage))
        for path in EXPECTED_FILES:
            self.assertTrue(os.path.isfile(stage + path), path)

    def test_cmake_install_of_another_prefix_stays_under_it(self):
        # A tree configured for another prefix, holding the suite's binary where its own
        # build would put it: its install rules and the paths in its unit are the point here,
        # not a second compile.
        prefix = "/usr/local"  # the default, a build from source
        build = os.path.join(work, "other-prefix")
        run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
             "-DCMAKE_INSTALL_PREFIX=" + prefix], timeout=120)
        shutil.copy2(MINER, os.path.join(build, "kuv-miner"))
        target = os.path.join(work, "prefix")
        run(["cmake", "--install", build, "--prefix", target], timeout=120)
        for path in ("bin/kuv-miner", "share/man/man1/kuv-miner.1",
                     "share/doc/kuv-miner/README.md", "lib/systemd/system/kuv-miner.service",
                     "etc/default/kuv-miner", "etc/kuv-miner/kuv-miner.conf"):
            self.assertTrue(os.path.isfile(os.path.join(target, path)), path)
        with open(os.path.join(target, "lib/systemd/system/kuv-miner.service")) as f:
            unit = f.read()
        self.assertIn("\nExecStart=%s/bin/kuv-miner --config %s/etc/kuv-miner/kuv-miner.conf "
                      % (prefix, prefix), unit)
        self.assertIn("\nEnvironmentFile=-%s/etc/default/kuv-miner\n" % prefix, unit)

    def test_unit_runs_as_the_package_user_and_reloads_without_procps(self):
        unit = shipped(UNIT)
        self.assertIn("\nExecStart=/usr/bin/kuv-miner --config %s $KUV_MINER_OPTS\n" % CONFIG, unit)
        # dash's own kill: sh is essential, /bin/kill comes with procps, which a minimal
        # system lacks and the package does not pull in.
        self.assertIn("\nExecReload=/bin/sh -c 'kill -HUP \"$$MAINPID\"'\n", unit)
        self.assertNotRegex(unit, r"(?m)^\s*Exec\w*\s*=.*/kill\b")
        self.assertIn("\nEnvironmentFile=-/etc/default/kuv-miner\n", unit)
        self.assertNotRegex(unit, r"(?m)^\s*MemoryDenyWriteExecute\s*=\s*(yes|true|1|on)")
        # The static user replaces a dynamic one, whose name clashed with the group.
        self.assertNotRegex(unit, r"(?m)^\s*(DynamicUser|SupplementaryGroups)\s*=")
        for setting in ("User=kuv-miner", "Group=kuv-miner", "StateDirectory=kuv-miner",
                        "Restart=always", "RestartPreventExitStatus=2", "NoNewPrivileges=yes",
                        "RemoveIPC=yes", "RestrictSUIDSGID=yes", "ProtectSystem=strict",
                        "PrivateTmp=yes", "ProtectHome=yes", "ProtectProc=invisible"):
            self.assertIn("\n%s\n" % setting, unit)

    def test_settings_files_point_secrets_at_the_configuration_file(self):
        # KUV_MINER_OPTS lands on the command line, which every local user reads.
        defaults = shipped(CONFFILE)
        self.assertNotRegex(defaults, r"(?i)may hold secrets")
        for line in defaults.splitlines():
            if "KUV_MINER_OPTS=" in line:
                self.assertNotRegex(line, r"--(rpcpassword|rpcuser|api-token)\b", line)
        comments = " ".join(line.lstrip("# ") for line in defaults.splitlines())
        self.assertRegex(comments, r"rpcpassword and api-token in /etc/kuv-miner/kuv-miner\.conf")
        self.assertIn("\n#KUV_MINER_API_TOKEN=\n", defaults)
        config = shipped(CONFIG)
        self.assertIn("rpcpassword, api-token", config)
        self.assertIn("root:kuv-miner and mode 0640", config)

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_unit_passes_systemd_analyze_verify(self):
        # The unit as packaged, but pointing at the extracted binary: verify checks that
        # the command exists. The manual page it names is looked up in the package too.
        extracted = extract()
        unit = shipped(UNIT)
        unit_dir = os.path.join(work, "unit")
        os.makedirs(unit_dir)
        with open(os.path.join(unit_dir, "kuv-miner.service"), "w") as f:
            f.write(unit.replace("ExecStart=/usr/bin/kuv-miner ",
                                 "ExecStart=%s/usr/bin/kuv-miner " % extracted))
        done = run(["systemd-analyze", "verify", os.path.join(unit_dir, "kuv-miner.service")],
                   check=False, env=dict(os.environ, MANPATH=extracted + "/usr/share/man"))
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, b""))


class InstalledPackage(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("not root: dpkg cannot install the package here")
        if shutil.which("dpkg") is None:
            self.skipTest("dpkg is not installed")
        status = package_status()
        if status is not None and "not-installed" not in status:
            self.skipTest("a kuv-miner package is already on this machine (%s); it is left "
                          "alone" % status)
        # A purge keeps the service's user and group; the test takes away those it made.
        self.made_accounts = account("user") is None and account("group") is None

    def tearDown(self):
        status = package_status()
        if status is not None and "not-installed" not in status:
            dpkg("--purge", PACKAGE)
        if self.made_accounts:
            run(["userdel", "kuv-miner"], check=False)
            run(["groupdel", "kuv-miner"], check=False)

    def test_installs_self_tests_removes_and_purges_cleanly(self):
        done = dpkg("-i", deb)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(package_status(), "install ok installed")
        listed = run(["dpkg-query", "-L", PACKAGE]).stdout.decode().split("\n")
        files = [p for p in listed if p and os.path.isfile(p)]
        self.assertEqual(sorted(files), sorted(EXPECTED_FILES))
        self.assertEqual(stat.S_IMODE(os.stat(CONFFILE).st_mode), 0o600)
        # The service's group may read the settings, and no one else.
        config = os.stat(CONFIG)
        self.assertEqual((stat.S_IMODE(config.st_mode), config.st_uid), (0o640, 0))
        self.assertEqual(grp.getgrgid(config.st_gid).gr_name, "kuv-miner")
        # The service's static system user, in that group.
        user = account("user")
        self.assertEqual((user.pw_gid, user.pw_dir, user.pw_shell),
                         (config.st_gid, "/nonexistent", "/usr/sbin/nologin"))
        self.assertLess(user.pw_uid, 1000)
        # The file as shipped is all comments: the miner takes it, with a warning.
        done = run(["/usr/bin/kuv-miner", "--config", CONFIG, "--no-colour", "--light"],
                   check=False)
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"the configuration file %s holds no settings" % CONFIG.encode(),
                      done.stdout)
        self.assertIn(b"error: no payout address.", done.stderr)

        done = run(["/usr/bin/kuv-miner", "--self-test", "--no-colour"], timeout=300,
                   check=False)
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 0, out)
        self.assertTrue(out.endswith("\nAll self-tests passed.\n"), out)
        self.assertEqual(run(["/usr/bin/kuv-miner", "--version"]).stdout, b"kuv-miner 1.0.0\n")
        if shutil.which("man"):
            where = run(["man", "-w", "kuv-miner"], check=False).stdout.decode().strip()
            self.assertEqual(where, "/usr/share/man/man1/kuv-miner.1")
        if shutil.which("systemd-analyze"):
            done = run(["systemd-analyze", "verify", "/usr/lib/systemd/system/kuv-miner.service"],
                       check=False)
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, b""))
        else:
            print("systemd-analyze is not installed: the installed unit is not verified",
                  file=sys.stderr)

        done = dpkg("-r", PACKAGE)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(package_status(), "deinstall ok config-files")
        left = [p for p in files if os.path.lexists(p)]
        self.assertEqual(left, [CONFFILE, CONFIG])  # dpkg keeps conffiles until a purge
        self.assertFalse(os.path.lexists("/usr/share/doc/kuv-miner"))

        done = dpkg("--purge", PACKAGE)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertFalse(os.path.lexists(CONFFILE))
        self.assertFalse(os.path.lexists(CONFIG))
        # The user and group stay: they own /var/lib/kuv-miner, which may hold unsent blocks.
        self.assertEqual(account("user"), user)
        self.assertIsNotNone(account("group"))
        status = package_status()
        self.assertTrue(status is None or "not-installed" in status, status)


if __name__ == "__main__":
    if os.environ.get("KUV_SANITIZE"):
        print("SKIPPED: the Debian package is built from a release build, not under "
              "KUV_SANITIZE=%s" % os.environ["KUV_SANITIZE"])
        sys.exit(SKIP)
    missing = [tool for tool in ("dpkg-deb", "dpkg-shlibdeps", "cpack", "readelf")
               if shutil.which(tool) is None]
    if missing:
        print("SKIPPED: cannot build or inspect the package without %s (scripts/deps.sh "
              "installs them for the tests)" % ", ".join(missing))
        sys.exit(SKIP)
    unittest.main(verbosity=2)
