#!/bin/sh
# Builds everything and runs every test, as CI does (.ci/run):
#   1. the format check, scripts/check_format.sh (VORN_CHECK_FORMAT=0 skips it);
#   2. an optimised build, warnings as errors, and every test;
#   3. the unit tests again in a Debug build under AddressSanitizer and UBSan;
#   4. the fuzz targets, for a bounded time each;
#   5. the unit tests again under ThreadSanitizer (VORN_TSAN_STAGE=0 skips it). The run is meant to
#      end within VORN_TEST_MINUTES (default 45): the stage is started only when the time taken so
#      far plus the AddressSanitizer stage's time (a build and run of the same size) fits, and says
#      so when it does not. VORN_TSAN_STAGE=1 runs it whatever the time.
# VORN_SKIP_SANITIZE=1 skips stages 3 and 5. Each stage prints how long it took.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CTEST_OUTPUT_ON_FAILURE=1
run_started=$(date +%s)
asan_took=0

"$here/scripts/check_layers.sh"

stage=""
started=0
begin() {
  stage=$1
  started=$(date +%s)
  echo "test.sh: $stage"
}
end() {
  echo "test.sh: $stage took $(($(date +%s) - started))s"
}

if [ "${VORN_CHECK_FORMAT:-1}" = 1 ]; then
  begin "format check"
  "$here/scripts/check_format.sh"
  end
fi

begin "release build and every test"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON -DVORN_STORE_ENDPOINT=http://127.0.0.1:9
cmake --build "$here/build/release" -j "$jobs"
ctest --test-dir "$here/build/release" -j "$jobs" --timeout 600
end

if [ "${VORN_SKIP_SANITIZE:-0}" != 1 ]; then
  # The sanitizer stages build only the test programs that `ctest -L unit` runs.
  begin "unit tests under AddressSanitizer and UBSan"
  cmake -S "$here" -B "$here/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_STORE_ENDPOINT=http://127.0.0.1:9 \
    -DVORN_BUILD_BENCH=OFF -DVORN_WERROR=ON
  cmake --build "$here/build/asan" -j "$jobs" --target vorn_unit_tests
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$here/build/asan" -j "$jobs" -L unit --timeout 900
  end
  asan_took=$(($(date +%s) - started))
fi

# Fuzz targets run for a bounded time each, when they exist.
if [ -x "$here/scripts/fuzz.sh" ]; then
  begin "fuzz targets"
  VORN_WERROR=ON "$here/scripts/fuzz.sh"
  end
fi

tsan_wanted() {
  [ "${VORN_SKIP_SANITIZE:-0}" != 1 ] || return 1
  case "${VORN_TSAN_STAGE:-auto}" in
    0) return 1 ;;
    1) return 0 ;;
  esac
  budget=$((${VORN_TEST_MINUTES:-45} * 60))
  spent=$(($(date +%s) - run_started))
  if [ $((spent + asan_took)) -gt "$budget" ]; then
    echo "test.sh: ThreadSanitizer stage not started: ${spent}s spent, the AddressSanitizer stage took ${asan_took}s, the run is meant to end within ${budget}s (VORN_TSAN_STAGE=1 runs it anyway)"
    return 1
  fi
  return 0
}

if tsan_wanted; then
  begin "unit tests under ThreadSanitizer"
  cmake -S "$here" -B "$here/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON -DVORN_STORE_ENDPOINT=http://127.0.0.1:9 \
    -DVORN_BUILD_BENCH=OFF -DVORN_WERROR=ON
  cmake --build "$here/build/tsan" -j "$jobs" --target vorn_unit_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/scripts/tsan.supp" \
    ctest --test-dir "$here/build/tsan" -j "$jobs" -L unit --timeout 900
  end
fi

