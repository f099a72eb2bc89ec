# Installs what building and testing need, when it is missing. Sourced by run.sh and test.sh.
kuv_ensure_deps() {
  local missing=()
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
  command -v python3 >/dev/null 2>&1 || missing+=(python3)
  [ -f /usr/include/randomx.h ] || missing+=(librandomx-dev)
  [ -f /usr/include/microhttpd.h ] || missing+=(libmicrohttpd-dev)
  if [ "${1:-}" = "tests" ]; then
    [ -d /usr/src/googletest ] || [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    # the status server is checked under the real Prometheus and a real browser
    command -v prometheus >/dev/null 2>&1 || missing+=(prometheus)
    command -v chromium >/dev/null 2>&1 || missing+=(chromium)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
}
