#!/bin/sh
# Checks the include layers, builds everything and runs every test: first an optimised build,
# then the unit tests again under AddressSanitizer and UBSan. Set VORN_SKIP_SANITIZE=1 to run
# only the first.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CTEST_OUTPUT_ON_FAILURE=1

"$here/scripts/check_layers.sh"

cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$here/build/release" -j "$jobs"
ctest --test-dir "$here/build/release" -j "$jobs" --timeout 600

if [ "${VORN_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S "$here" -B "$here/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BUILD_BENCH=OFF
  cmake --build "$here/build/asan" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$here/build/asan" -j "$jobs" -L unit --timeout 900
fi

# Fuzz targets run for a bounded time each, when they exist.
if [ -x "$here/scripts/fuzz.sh" ]; then
  "$here/scripts/fuzz.sh"
fi
