"""What the package tests share: the Debian package, made once per build tree (from the
tree itself when it is a release tree for /usr, as test.sh makes it, or else from a release
tree of its own, <build>/package-deb), and a minimal Debian root (<build>/package-root) that
the service test boots with a real systemd as PID 1.

Run as a script it makes one of them, for ctest's setup tests:
    python3 package_support.py --miner BUILD/kuv-miner deb
    python3 package_support.py --miner BUILD/kuv-miner root

Under ctest, KUV_PACKAGE_MADE=1 tells the tests that the setup tests made both, so they
take them as they are; run directly, a test makes (or brings up to date) what it needs.
"""
import ctypes
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DEB = os.path.join(ROOT, "packaging", "build-deb.sh")
FALLBACK_MIRROR = "http://deb.debian.org/debian"
# What the root holds besides Debian's minimal base: systemd as PID 1 and the system bus.
BOOT_PACKAGES = ("systemd", "systemd-sysv", "dbus")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def run(args, timeout=120, check=True, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    done = subprocess.run(args, capture_output=True, timeout=timeout, **kwargs)
    if check and done.returncode != 0:
        raise AssertionError("%s exited %d\n%s%s" % (" ".join(args), done.returncode,
                                                     done.stdout.decode(errors="replace"),
                                                     done.stderr.decode(errors="replace")))
    return done


def made_by_setup():
    return os.environ.get("KUV_PACKAGE_MADE") == "1"


# ---- the package

# What packaging/build-deb.sh configures: a tree with these settings is packaged as it is.
PACKAGE_SETTINGS = {"CMAKE_BUILD_TYPE": "Release", "CMAKE_INSTALL_PREFIX": "/usr",
                    "KUV_SANITIZE": ""}


def cache_settings(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            return dict(re.findall(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", f.read(), re.M))
    except OSError:
        return {}


def deb_build_dir(miner):
    """The tree the package is made from: the suite's own when it is configured as
    build-deb.sh configures (test.sh does so: the tests run the binary that is packaged, and
    the suite compiles the program once), or else a release tree of its own beside it, so
    that packaging never reconfigures, and so rebuilds, the tree the other tests run."""
    build = os.path.dirname(miner)
    settings = cache_settings(build)
    if all(settings.get(name) == value for name, value in PACKAGE_SETTINGS.items()):
        return build
    return os.path.join(build, "package-deb")


def find_deb(build_dir):
    debs = sorted(glob.glob(os.path.join(build_dir, "kuv-miner_*.deb")))
    if len(debs) != 1:
        raise AssertionError("expected one package in %s, found %s (the setup test "
                             "e2e_test_package_deb makes it)" % (build_dir, debs or "none"))
    return debs[0]


def build_deb(build_dir):
    """Builds (or brings up to date) the release tree in `build_dir` and packages it."""
    for old in glob.glob(os.path.join(build_dir, "kuv-miner_*.deb")):
        os.remove(old)
    done = run([BUILD_DEB, build_dir], timeout=1500, check=False)
    if done.returncode != 0:
        raise AssertionError("packaging/build-deb.sh failed\n" + done.stderr.decode()[-4000:])
    return done.stdout.decode().strip().splitlines()[-1]


def ensure_deb(miner):
    build_dir = deb_build_dir(miner)
    return find_deb(build_dir) if made_by_setup() else build_deb(build_dir)


# ---- the libraries a binary needs, as Debian packages

def needed_libraries(binary):
    dynamic = run(["readelf", "-d", binary]).stdout.decode()
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def package_of_library(soname):
    """The installed package that ships the shared library `soname`, found through the
    dynamic linker's cache and dpkg's file list."""
    cache = run(["ldconfig", "-p"]).stdout.decode()
    paths = re.findall(r"^\s*%s \(([^)]*)\) => (\S+)$" % re.escape(soname), cache, re.M)
    paths = [path for flags, path in paths if "x86-64" in flags or "64bit" in flags] or \
        [path for _, path in paths]
    for path in paths:
        for candidate in (path, os.path.realpath(path)):
            done = run(["dpkg", "-S", candidate], check=False)
            if done.returncode == 0:
                return done.stdout.decode().split(":")[0].split(",")[0].strip()
    raise AssertionError("no package ships " + soname)


# ---- the Debian root

def root_dir(miner):
    return os.path.join(os.path.dirname(miner), "package-root")


def host_suite():
    """The host's Debian release: the package is built against its libraries."""
    with open("/etc/os-release") as f:
        found = re.search(r"^VERSION_CODENAME=\"?([a-z]+)", f.read(), re.M)
    if found is None:
        raise AssertionError("/etc/os-release names no Debian release (VERSION_CODENAME)")
    return found.group(1)


def debian_mirror(suite):
    """The first archive the host's apt sources take `suite` from (one-line or deb822)."""
    files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*"))
    for name in files:
        try:
            with open(name) as f:
                text = f.read()
        except OSError:
            continue
        for line in text.splitlines():
            found = re.match(r"\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)", line)
            if found and found.group(2) == suite:
                return found.group(1)
        for stanza in re.split(r"\n\s*\n", text):
            uris = re.search(r"^URIs:\s*(\S+)", stanza, re.M | re.I)
            suites = re.search(r"^Suites:\s*(.*)$", stanza, re.M | re.I)
            if uris and suites and suite in suites.group(1).split():
                return uris.group(1)
    return FALLBACK_MIRROR


def root_recipe(miner):
    """What the root is made of: the host's release from its own mirror, the minimal base,
    systemd and the libraries the miner links (what the package's Depends names)."""
    suite = host_suite()
    libraries = {package_of_library(soname) for soname in needed_libraries(miner)}
    return {"suite": suite, "mirror": debian_mirror(suite), "variant": "minbase",
            "include": sorted(set(BOOT_PACKAGES) | libraries)}


def ensure_root(miner, log=sys.stderr):
    """The root for this build tree, made once and reused while its recipe holds: the
    marker beside it, written last, records the recipe of a complete root."""
    root = root_dir(miner)
    marker = root + ".made"
    recipe = root_recipe(miner)
    try:
        with open(marker) as f:
            if json.load(f) == recipe and os.path.isdir(os.path.join(root, "usr")):
                return root
    except (OSError, ValueError):
        pass
    if os.geteuid() != 0:
        raise AssertionError("making the Debian root needs root (debootstrap)")
    if shutil.which("debootstrap") is None:
        raise AssertionError("debootstrap is not installed (scripts/deps.sh installs it "
                             "for the tests)")
    for stale in (marker, root, root + ".tmp"):
        if os.path.isdir(stale):
            shutil.rmtree(stale)
        elif os.path.lexists(stale):
            os.remove(stale)
    print("making the Debian root %s (%s)" % (root, " ".join(recipe["include"])), file=log)
    started = time.monotonic()
    done = run(["debootstrap", "--variant=" + recipe["variant"],
                "--include=" + ",".join(recipe["include"]), recipe["suite"], root + ".tmp",
                recipe["mirror"]], timeout=1500, check=False)
    if done.returncode != 0:
        raise AssertionError("debootstrap failed\n" + (done.stdout + done.stderr).decode(
            errors="replace")[-4000:])
    os.rename(root + ".tmp", root)
    with open(marker, "w") as f:
        json.dump(recipe, f)
    print("made the Debian root in %.0f s" % (time.monotonic() - started), file=log)
    return root


# ---- a booted root

def boot_problem():
    """Why systemd-nspawn --boot cannot run here, or None."""
    if os.geteuid() != 0:
        return "systemd-nspawn --boot needs root"
    for tool, package in (("systemd-nspawn", "systemd-container"), ("nsenter", "util-linux")):
        if shutil.which(tool) is None:
            return "%s is not installed (package %s; scripts/deps.sh installs it for the " \
                   "tests)" % (tool, package)
    if not os.path.isdir("/sys/fs/cgroup") or not os.listdir("/sys/fs/cgroup"):
        return "no control groups at /sys/fs/cgroup, which systemd as PID 1 needs"
    return None


def _die_with_parent():
    # Should this process end without powering the container off, nspawn shuts it down.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Container:
    """`root` booted with systemd as PID 1 (systemd-nspawn --boot) on the host's network.
    Whatever changes inside lands on a throw-away layer (--volatile=overlay), so the root
    stays as it was made. `binds` maps host files to paths inside, read-only."""

    def __init__(self, root, binds, log_path):
        self.name = "kuv-pkg-%d" % os.getpid()
        self.pid1 = None
        args = ["systemd-nspawn", "--boot", "--directory=" + root, "--machine=" + self.name,
                "--volatile=overlay", "--console=passive", "--register=no"]
        # Without systemd on the host there is no one to make a scope for the container.
        if not os.path.isdir("/run/systemd/system"):
            args.append("--keep-unit")
        args += ["--bind-ro=%s:%s" % pair for pair in binds.items()]
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")[-4000:]

    def _find_pid1(self):
        """The container's PID 1 as the host sees it: nspawn's child that is PID 1 in its
        own PID namespace."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/status" % entry) as f:
                    status = f.read()
            except OSError:
                continue
            ppid = re.search(r"^PPid:\s*(\d+)", status, re.M)
            nspid = re.search(r"^NSpid:\s*(.*)$", status, re.M)
            if ppid and nspid and int(ppid.group(1)) == self.proc.pid and \
                    nspid.group(1).split()[-1] == "1":
                return int(entry)
        return None

    def boot(self, timeout=180):
        """Waits until the system inside has finished booting."""
        deadline = time.monotonic() + timeout
        state = ""
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("systemd-nspawn --boot ended with status %d:\n%s" %
                                     (self.proc.returncode, self.log()))
            if self.pid1 is None:
                self.pid1 = self._find_pid1()
            if self.pid1 is not None:
                remaining = max(1, int(deadline - time.monotonic()))
                done = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                                timeout=remaining)
                state = done.stdout.decode().strip()
                if state in ("running", "degraded"):
                    return state
            time.sleep(0.2)
        raise AssertionError("the container did not finish booting in %d s (state %r):\n%s" %
                             (timeout, state, self.log()))

    def run(self, args, input=None, timeout=60, check=True):
        """Runs a command inside, as root, in the container's namespaces and root."""
        command = ["nsenter", "--target", str(self.pid1), "--mount", "--uts", "--ipc",
                   "--pid", "--root", "--wd", "--", "env", "-i", "PATH=" + PATH,
                   "LANG=C.UTF-8", "SYSTEMD_COLORS=0", "SYSTEMD_PAGER=", *args]
        return run(command, timeout=timeout, check=check, input=input,
                   stdin=None if input is not None else subprocess.DEVNULL)

    def text(self, args, **kwargs):
        return self.run(args, **kwargs).stdout.decode()

    def poweroff(self, timeout=60):
        """Shuts the system inside down (nspawn turns SIGTERM into an orderly poweroff) and
        waits for nspawn to end; kills the container's PID 1, and with it every process
        inside, if that takes too long."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                if self.pid1 is not None:
                    try:
                        os.kill(self.pid1, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.proc.kill()
                self.proc.wait(10)
        self._log.close()


def main():
    from minerproc import miner_path
    miner = miner_path()
    what = sys.argv[1:]
    if what == ["deb"]:
        print(build_deb(deb_build_dir(miner)))
    elif what == ["root"]:
        print(ensure_root(miner))
    else:
        sys.exit("usage: package_support.py --miner PATH deb|root")


if __name__ == "__main__":
    main()
