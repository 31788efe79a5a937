#!/bin/sh
# Builds the fuzz targets of fuzz/ with clang and libFuzzer and runs each for a bounded time
# (FUZZ_SECONDS, default 30, at most 60). Seed corpora come from ../shared/data when present,
# or are written by a seed program from the encoder, into a temporary folder, never into the
# project. VORN_WERROR=ON makes warnings errors.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-30}
[ "$seconds" -gt 60 ] && seconds=60
shared=${VORN_SHARED_DATA:-$here/../shared/data}
build=$here/build/fuzz
if ! command -v clang++-14 >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "fuzz: clang++-14 not found (CI=true: the fuzz targets must run; scripts/setup.sh installs it)" >&2
    exit 1
  fi
  echo "fuzz: clang++-14 not found; skipping"
  exit 0
fi
cmake -S "$here/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_WERROR="${VORN_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # run <target> [seed folder]
  target=$1
  mkdir -p "$work/$target"
  if [ $# -gt 1 ] && [ -d "$2" ]; then cp "$2"/* "$work/$target/" 2>/dev/null || true; fi
  echo "fuzz: $target for ${seconds}s"
  (cd "$work" && "$build/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 "$work/$target")
}

run fuzz_ycrdt_update "$shared/yjs"
mkdir -p "$work/seeds/sync"
"$build/sync_seeds" "$work/seeds/sync"
run fuzz_sync_protocol "$work/seeds/sync"
run fuzz_opaque_manifest "$work/seeds/sync"
run fuzz_awareness_frame "$work/seeds/sync"
run fuzz_ipc_codec
run fuzz_mdns_packet
mkdir -p "$work/seeds/pkg"
python3 - "$work/seeds/pkg" <<'PY'
import sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(out + "/plain.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("manifest.json", '{"id":"demo","version":"1.0"}')
    z.writestr("ui/", "")
    z.writestr("ui/demo.js", "x")
with zipfile.ZipFile(out + "/odd.zip", "w") as z:
    z.writestr("a\\..\\b", "x")
    link = zipfile.ZipInfo("l")
    link.create_system = 3
    link.external_attr = 0o120777 << 16
    z.writestr(link, "..")
PY
run fuzz_extension_package "$work/seeds/pkg"
run fuzz_relay_blob
