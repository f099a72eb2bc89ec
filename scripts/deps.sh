# Installs what building and testing need, when it is missing. Sourced by run.sh and test.sh.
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
  if [ "${1:-}" = "tests" ]; then
    [ -d /usr/src/googletest ] || [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    # The package test: dpkg-shlibdeps computes Depends, CPack finds the binaries with
    # file; groff renders the manual page.
    command -v dpkg-shlibdeps >/dev/null 2>&1 || missing+=(dpkg-dev)
    command -v file >/dev/null 2>&1 || missing+=(file)
    command -v groff >/dev/null 2>&1 || missing+=(groff-base)
    # The fixtures (TLS certificates, the node's ZeroMQ publisher), for the system python3
    # the tests run under.
    /usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1 || missing+=(python3-cryptography)
    /usr/bin/python3 -c 'import zmq' >/dev/null 2>&1 || missing+=(python3-zmq)
    # The status server is checked under the real Prometheus and a real browser; the TLS
    # certificates are made with the openssl command.
    command -v prometheus >/dev/null 2>&1 || missing+=(prometheus)
    command -v chromium >/dev/null 2>&1 || missing+=(chromium)
    command -v openssl >/dev/null 2>&1 || missing+=(openssl)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
}
