#!/bin/sh
# Builds everything and runs every test, as CI does (.ci/run). Every stage runs every time:
#   1. the layer and format checks (VORN_CHECK_FORMAT=0 skips the format check);
#   2. an optimised build, warnings as errors, and every test;
#   3. the unit tests and the sync programs that run several devices (live and watched sync, the
#      sync processes, the devices in network namespaces; label "integration-sanitize") in a Debug
#      build under AddressSanitizer and UBSan;
#   4. the fuzz targets, for a bounded time each;
#   5. the same tests as stage 3 under ThreadSanitizer.
# On fewer than 4 cores stages 3 and 5 do not both fit CI's time limit: there the commit picks one
# of them, alternating from one commit to the next (scripts/sanitizer_stage.sh), and the run says
# which it left out.
# VORN_SKIP_SANITIZE=1 skips stages 3 and 5 and VORN_TSAN_STAGE=0 stage 5, for a quick run by hand;
# CI sets neither. The compiler cache (ccache, keyed on paths relative to the checkout) lets a fresh
# clone reuse the objects of an earlier run of the same sources in another folder. The last line
# sums up every stage: its time, the tests it ran and the cache's hits.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Three builds with debug information hold more than ccache's default 5 GB.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-40G}"
export CTEST_OUTPUT_ON_FAILURE=1
run_started=$(date +%s)
logs=$(mktemp -d)
summary=""
stage=""
started=0
note=""

summarise() {
  status=$?
  outcome="passed"
  if [ "$status" -ne 0 ]; then
    outcome="FAILED in stage: $stage"
    summary="$summary | $stage failed after $(($(date +%s) - started))s${note:+ ($note)}"
  fi
  echo "test.sh summary: $jobs cores, $(($(date +%s) - run_started))s in all, $outcome$summary"
  rm -rf "$logs"
}
trap summarise EXIT

begin() {
  stage=$1
  note=""
  started=$(date +%s)
  echo "test.sh: $stage"
}
end() {
  took=$(($(date +%s) - started))
  echo "test.sh: $stage took ${took}s${note:+ ($note)}"
  summary="$summary | $stage ${took}s${note:+ ($note)}"
}
add_note() {
  note="${note:+$note, }$1"
}

# build <folder> [cmake --build arguments]: a build whose cache hits are added to the stage's note.
build() {
  dir=$1
  shift
  ccache --zero-stats >/dev/null 2>&1 || true
  cmake --build "$dir" -j "$jobs" "$@"
  add_note "$(ccache --print-stats 2>/dev/null | awk -F '\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 }
    $1 == "cache_miss" { miss += $2 }
    END { n = hit + miss; if (n == 0) print "no compiles"; else printf "cache %d/%d hits, %d%%\n", hit, n, 100 * hit / n }')"
}

# run_tests <folder> [ctest arguments]: ctest, with the count of tests run and skipped in the note.
run_tests() {
  dir=$1
  shift
  log="$logs/ctest.log"
  rc=0
  { ctest --test-dir "$dir" -j "$jobs" "$@" || echo $? >"$logs/rc"; } 2>&1 | tee "$log"
  [ ! -f "$logs/rc" ] || rc=$(cat "$logs/rc")
  rm -f "$logs/rc"
  total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  failed=$(sed -n 's/.* \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -n 1)
  skipped=$(grep -c '(Skipped)' "$log" || true)
  add_note "${total:-0} tests, ${failed:-?} failed, $skipped skipped"
  return "$rc"
}

begin "layer check"
"$here/scripts/check_layers.sh"
end

if [ "${VORN_CHECK_FORMAT:-1}" = 1 ]; then
  begin "format check"
  "$here/scripts/check_format.sh"
  end
fi

begin "release build and every test"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON \
  -DVORN_STORE_ENDPOINT=http://127.0.0.1:9 >/dev/null
build "$here/build/release"
run_tests "$here/build/release" --timeout 600
end

# The sanitizer stages build only what they run (target vorn_unit_tests).
sanitized_labels='^(unit|integration-sanitize)$'
# On fewer than 4 cores the commit picks one of the two (scripts/sanitizer_stage.sh).
pick=$("$here/scripts/sanitizer_stage.sh" "$here" "$jobs")
sanitizers=${pick%% *}
if [ "$sanitizers" != both ]; then
  left=$([ "$sanitizers" = asan ] && echo ThreadSanitizer || echo "AddressSanitizer and UBSan")
  echo "test.sh: $left left to the next commit (${pick#* }: the sanitizer stages alternate)"
  summary="$summary | $left not run (${pick#* }: the sanitizer stages alternate)"
fi
if [ "${VORN_SKIP_SANITIZE:-0}" != 1 ] && [ "$sanitizers" != tsan ]; then
  begin "AddressSanitizer and UBSan"
  cmake -S "$here" -B "$here/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON \
    -DVORN_STORE_ENDPOINT=http://127.0.0.1:9 -DVORN_BUILD_BENCH=OFF -DVORN_WERROR=ON >/dev/null
  build "$here/build/asan" --target vorn_unit_tests
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_tests "$here/build/asan" -L "$sanitized_labels" --timeout 900
  end
fi

begin "fuzz targets"
VORN_WERROR=ON "$here/scripts/fuzz.sh"
end

if [ "${VORN_SKIP_SANITIZE:-0}" != 1 ] && [ "${VORN_TSAN_STAGE:-1}" != 0 ] && [ "$sanitizers" != asan ]; then
  begin "ThreadSanitizer"
  cmake -S "$here" -B "$here/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON \
    -DVORN_STORE_ENDPOINT=http://127.0.0.1:9 -DVORN_BUILD_BENCH=OFF -DVORN_WERROR=ON >/dev/null
  build "$here/build/tsan" --target vorn_unit_tests
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/scripts/tsan.supp"
  run_tests "$here/build/tsan" -L "$sanitized_labels" --timeout 900
  end
fi
