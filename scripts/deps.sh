# Installs what building and testing need, when it is missing, and builds quietly. Sourced by
# run.sh and test.sh. Every step keeps its output aside and shows all of it only when the
# step fails, followed by a line that names the step.

# kuv_quietly STEP COMMAND...: runs COMMAND with its output kept aside; on failure prints
# that output and "kuv-miner set-up: STEP failed ..." on standard error and returns the
# command's status.
kuv_quietly() {
  local step="$1"
  shift
  local log status=0
  log="$(mktemp "${TMPDIR:-/tmp}/kuv-setup.XXXXXX")"
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    echo "kuv-miner set-up: $step failed (exit status $status)" >&2
  fi
  rm -f "$log"
  return "$status"
}

# kuv_install_packages PACKAGE...: one line saying what is installed, then apt-get without
# recommended packages; apt's own output only when it fails.
kuv_install_packages() {
  echo "installing the build tools and libraries (once): $*" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  kuv_quietly "apt-get update" $sudo apt-get update || return
  kuv_quietly "apt-get install $*" $sudo env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "$@"
}

kuv_ensure_deps() {
  local missing=()
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
  command -v python3 >/dev/null 2>&1 || missing+=(python3)
  [ -f /usr/include/randomx.h ] || missing+=(librandomx-dev)
  [ -f /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)
  [ -f /usr/include/zmq.h ] || missing+=(libzmq3-dev)
  [ -f /usr/include/microhttpd.h ] || missing+=(libmicrohttpd-dev)
  [ -f /usr/include/sys/acl.h ] || missing+=(libacl1-dev)
  if [ "${1:-}" = "tests" ]; then
    [ -d /usr/src/googletest ] || [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    # The package test: dpkg-shlibdeps computes Depends, CPack finds the binaries with
    # file; groff renders the manual page.
    command -v dpkg-shlibdeps >/dev/null 2>&1 || missing+=(dpkg-dev)
    command -v file >/dev/null 2>&1 || missing+=(file)
    command -v groff >/dev/null 2>&1 || missing+=(groff-base)
    # The service test boots a minimal Debian root with systemd as PID 1.
    command -v debootstrap >/dev/null 2>&1 || missing+=(debootstrap)
    command -v systemd-nspawn >/dev/null 2>&1 || missing+=(systemd-container)
    # The fixtures (TLS certificates, the node's ZeroMQ publisher), for the system python3
    # the tests run under.
    /usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1 || missing+=(python3-cryptography)
    /usr/bin/python3 -c 'import zmq' >/dev/null 2>&1 || missing+=(python3-zmq)
    # The status server is checked under the real Prometheus and a real browser; the TLS
    # certificates are made with the openssl command.
    command -v prometheus >/dev/null 2>&1 || missing+=(prometheus)
    command -v chromium >/dev/null 2>&1 || missing+=(chromium)
    command -v openssl >/dev/null 2>&1 || missing+=(openssl)
    # The configuration-file test gives another user read access with setfacl.
    command -v setfacl >/dev/null 2>&1 || missing+=(acl)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  kuv_install_packages "${missing[@]}"
}

# kuv_build_release ROOT: the release binary in ROOT/build/release, one line a stage and
# none when it is up to date.
kuv_build_release() {
  local root="$1" build="$1/build/release"
  if [ ! -f "$build/build.ninja" ]; then
    echo "configuring the release build" >&2
    kuv_quietly "configuring the release build" \
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release || return
  fi
  # Any source newer than the binary means real compiling, worth a line.
  if [ ! -x "$build/kuv-miner" ] ||
    [ -n "$(find "$root" -path "$root/build" -prune -o \( -name '*.cpp' -o -name '*.h' -o \
      -name CMakeLists.txt -o -name '*.in' \) -newer "$build/kuv-miner" -print -quit)" ]; then
    echo "building kuv-miner (release; a few minutes the first time)" >&2
  fi
  kuv_quietly "building kuv-miner" cmake --build "$build" --target kuv-miner
}
