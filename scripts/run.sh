#!/bin/sh
# Builds the programs. Without arguments, runs the two-device demo (scripts/demo.sh); with
# arguments, runs the console program with them.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build/release" -j "$(nproc)" --target vorn_cli vorn >/dev/null
if [ $# -eq 0 ]; then
  exec "$here/scripts/demo.sh"
fi
exec "$here/build/release/apps/vorn_cli/vorn_cli" "$@"
