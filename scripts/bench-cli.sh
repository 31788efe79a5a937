#!/bin/sh
# The wall time of a follower's one-shot command: starts a daemon on a private data directory,
# runs `-o json status` against it 50 times and prints the median (target: 50 ms or less).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cli=${VORN_CLI:-$here/build/release/apps/vorn_cli/vorn_cli}
runs=${RUNS:-50}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench.XXXXXX")
pid=""
cleanup() {
  [ -z "$pid" ] || kill -INT "$pid" 2>/dev/null || true
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
export VORN_DATA_DIR="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp" VORN_LISTEN=127.0.0.1:0
"$cli" serve >"$tmp/serve.out" 2>&1 &
pid=$!
n=0
until grep -q 'Vorn daemon running' "$tmp/serve.out"; do
  n=$((n + 1))
  [ $n -le 300 ] || { echo "bench-cli: the daemon did not start" >&2; exit 1; }
  sleep 0.1
done
i=0
while [ $i -lt "$runs" ]; do
  start=$(date +%s%N)
  "$cli" -o json status >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
  i=$((i + 1))
done | sort -n >"$tmp/times"
median=$(awk '{ t[NR] = $1 } END { if (NR % 2) m = t[(NR + 1) / 2]; else m = (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.1f", m / 1000 }' "$tmp/times")
echo "follower '-o json status': median ${median} ms over $runs runs (target <= 50 ms)"
