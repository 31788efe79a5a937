#!/bin/sh
# Installs what the build and the tests need on Debian 12. Safe to run again:
# it does nothing slow when everything is already there.
set -eu

DEBS="build-essential cmake ninja-build ccache pkg-config git ca-certificates curl
libasio-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
libsodium-dev libssl-dev librust-blake3-dev b3sum
nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
libcurl4-openssl-dev libcpp-httplib-dev libzip-dev libzstd-dev
libgtest-dev libgmock-dev libbenchmark-dev
clang-14 clang-format-14 lld-14 libclang-rt-14-dev nodejs python3 zlib1g-dev
libmd4c-dev libmd4c-html0-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libreadline-dev jq wabt wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32
libclang-rt-14-dev-wasm32 libwebkit2gtk-4.1-dev xvfb xauth dbus-daemon x11-apps imagemagick
iproute2 python3-zeroconf python3-dnspython chromium xdotool desktop-file-utils libglib2.0-bin"

missing=""
for p in $DEBS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done
# Debian's nodejs lacks npm, NodeSource's ships it: ask for npm only when absent.
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages:$missing (run this script as root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

# The web front-end's packages, exactly as the lock file pins them.
here_fe=$(cd "$(dirname "$0")/.." && pwd)/frontend
if [ -f "$here_fe/package-lock.json" ]; then
  if [ ! -d "$here_fe/node_modules" ] || [ "$here_fe/package-lock.json" -nt "$here_fe/node_modules/.stamp" ]; then
    (cd "$here_fe" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.stamp)
  fi
fi

# Node packages used by tests as real peers (installed into tests/node).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tests/node/package.json" ]; then
  if [ ! -d "$here/tests/node/node_modules" ] || [ "$here/tests/node/package.json" -nt "$here/tests/node/node_modules/.stamp" ]; then
    (cd "$here/tests/node" && npm install --no-audit --no-fund --loglevel=error && touch node_modules/.stamp)
  fi
fi
