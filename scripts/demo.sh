#!/bin/sh
# Two devices on this machine: two console daemons with their own data directories pair by PIN,
# one shares a space, the other accepts it, and an edit made in either space folder shows up in the
# other (A to B, then B to A). Everything lives in a temporary folder that is removed at the end.
#
#   scripts/demo.sh            (VORN_CLI names the program; default: the release build's)
#
# Exit status: 0 when both edits arrived; 3 when the edit on A did not reach B; 4 when the edit on A
# reached B but the edit on B did not reach A; 1 otherwise. The reason is on standard error.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cli=${VORN_CLI:-$here/build/release/apps/vorn_cli/vorn_cli}
limit=30
[ -x "$cli" ] || { echo "demo: $cli is not built" >&2; exit 1; }
command -v jq >/dev/null 2>&1 || { echo "demo: jq is needed" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo.XXXXXX")
pid_a=""
pid_b=""
cleanup() {
  for p in $pid_a $pid_b; do
    kill -INT "$p" 2>/dev/null || true
  done
  for p in $pid_a $pid_b; do
    n=0
    while kill -0 "$p" 2>/dev/null && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "demo: $*" >&2
  for f in a.out b.out; do
    if [ -f "$tmp/$f" ]; then echo "--- last lines of daemon ${f%.out}:" >&2; tail -n 15 "$tmp/$f" >&2; fi
  done
  exit "${status:-1}"
}

# Waits up to $limit seconds for a command to succeed; the message says what did not happen.
wait_for() {
  what=$1
  shift
  n=0
  while ! "$@" >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -le $((limit * 10)) ] || fail "$what did not happen within ${limit}s"
    sleep 0.1
  done
}

mkdir -p "$tmp/run" "$tmp/home" "$tmp/config"
chmod 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config"
unset VORN_LOG_PATH VORN_PEERS VORN_LISTEN || true
on_a() { VORN_DATA_DIR="$tmp/a" "$cli" "$@"; }
on_b() { VORN_DATA_DIR="$tmp/b" "$cli" "$@"; }

port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Device A: a small space, served on 127.0.0.1.
space_a="$tmp/space-a"
mkdir -p "$space_a/notes"
printf '# Demo\n\nShared by device A.\n' >"$space_a/README.md"
printf 'first line\n' >"$space_a/notes/today.md"
printf 'a,b\n1,2\n' >"$space_a/table.csv"
on_a -o json create demo --path "$space_a" >"$tmp/create.json" || fail "creating the space failed: $(cat "$tmp/create.json")"
# (started directly, not through a shell function, so that $! is the daemon itself)
VORN_DATA_DIR="$tmp/a" VORN_LISTEN="127.0.0.1:$port" "$cli" serve --space "$space_a" >"$tmp/a.out" 2>&1 &
pid_a=$!
has_id() { grep -q 'endpoint ready, id=' "$tmp/$1/vorn.log"; }
wait_for "daemon A starting its endpoint" has_id a
id_a=$(grep -o 'endpoint ready, id=[0-9a-f]*' "$tmp/a/vorn.log" | head -n 1 | cut -d= -f2)
echo "A serves $space_a (3 files) on 127.0.0.1:$port as ${id_a%"${id_a#????????}"}…"

# Device B: no space yet; it knows where A is.
VORN_DATA_DIR="$tmp/b" VORN_PEERS="$id_a@127.0.0.1:$port" "$cli" serve >"$tmp/b.out" 2>&1 &
pid_b=$!
wait_for "daemon B starting its endpoint" has_id b
id_b=$(grep -o 'endpoint ready, id=[0-9a-f]*' "$tmp/b/vorn.log" | head -n 1 | cut -d= -f2)

found=$(on_b -o json discover | jq -r '.DiscoveredPeersList.peers[].peer_id')
[ "$found" = "$id_a" ] || fail "B does not list A among its discovered peers (got: $found)"
echo "B discovers A"

on_b -o json connect "$id_a" >/dev/null || fail "B could not ask to connect to A"
has_pin() { grep -q 'PIN Code: ' "$tmp/$1.out"; }
wait_for "a PIN on A" has_pin a
wait_for "a PIN on B" has_pin b
pin_a=$(grep -o 'PIN Code: [0-9]*' "$tmp/a.out" | head -n 1 | cut -d' ' -f3)
pin_b=$(grep -o 'PIN Code: [0-9]*' "$tmp/b.out" | head -n 1 | cut -d' ' -f3)
echo "PIN shown on A: $pin_a    PIN shown on B: $pin_b"
[ "$pin_a" = "$pin_b" ] || fail "the two devices show different PINs"
on_a -o json pin "$id_b" accept >/dev/null || fail "A could not accept the PIN"
on_b -o json pin "$id_a" accept >/dev/null || fail "B could not accept the PIN"
echo "both accept the PIN"

has_offer() { grep -q 'Space Offer Received' "$tmp/b.out"; }
wait_for "A's space offer on B" has_offer
space_b="$tmp/space-b"
on_b -o json offer "$id_a" accept "$space_b" >/dev/null || fail "B could not accept the offer"
echo "B accepts the offer into $space_b"

same() { cmp -s "$space_a/$1" "$space_b/$1"; }
all_arrived() { same README.md && same notes/today.md && same table.csv; }
wait_for "A's files arriving on B" all_arrived
echo "A's 3 files arrived on B"

# edit_arrives <from> <to> <folder of from> <line> <exit status when it never arrives>
edit_arrives() {
  start=$(date +%s%N)
  printf '%s\n' "$4" >>"$3/notes/today.md"
  status=$5
  wait_for "the edit on $1 arriving on $2" same notes/today.md
  status=1
  end=$(date +%s%N)
  echo "an edit of notes/today.md on $1 arrived on $2 in $(((end - start) / 1000000)) ms"
}
edit_arrives A B "$space_a" "second line, written on A" 3
edit_arrives B A "$space_b" "third line, written on B" 4

for p in $pid_a $pid_b; do kill -INT "$p"; done
for p in $pid_a $pid_b; do
  n=0
  while kill -0 "$p" 2>/dev/null; do
    n=$((n + 1))
    [ $n -le $((limit * 10)) ] || fail "a daemon did not stop within ${limit}s of SIGINT"
    sleep 0.1
  done
done
status=0; wait "$pid_a" || status=$?
[ "$status" -eq 0 ] || fail "daemon A ended with status $status"
status=0; wait "$pid_b" || status=$?
[ "$status" -eq 0 ] || fail "daemon B ended with status $status"
pid_a=""
pid_b=""
grep -q 'Shutting down daemon...' "$tmp/a.out" || fail "daemon A did not say it was shutting down"
echo "both daemons stopped"
