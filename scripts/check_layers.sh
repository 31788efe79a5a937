#!/bin/bash
# Checks the layers of src/ and libs/: a file includes only its own layer or lower ones.
#
#   util, platform < paths < events < workspace < crdt < watcher, trash
#     < sync/wire < sync/blobs < sync/session < sync/service < extensions, agents < core
#
# The four sync layers: wire (the sync protocol, frames, the relay's blob format), blobs (the
# tier-2 blob store, chunking, manifests, the chunk protocol and server, the collector), session
# (peer sessions: pairing, handshake, the live stream, applying a peer's changes, pulls, trust
# and membership, the manager's shared state), service (start and its loops, status, local
# changes, the watcher loop, the forwarder, the relay).
#
# libs/ sit above the base (src/util, src/platform: the vorn_base library) and below the rest of
# src/: a library includes only the base and other libraries, never the rest of src/, and the
# base includes no library. Every include, quoted or angle, is resolved the way the compiler
# would find it (a quoted one beside the including file first, then under src/, then under
# libs/*/include/); one that resolves to nothing of ours (a system or generated header) is not
# checked. A file of src/ outside every layer fails too, so that a new folder gets its place in
# the table below. Code above src/sync (extensions, agents, core and apps/) includes sync only
# through its facade, src/sync/sync.hpp. The folders of src/sync form no cycle: a folder that
# includes one that includes it back, however far round, fails.
#
# Usage: scripts/check_layers.sh [--components] [ROOT]   (ROOT defaults to the repository).
# Exit 1 and one line "file:line: ..." per upward include on failure. --components lists every
# strongly connected component of folders of src/ and libs/ (one line each: folders that include
# each other round a cycle; a file directly in src/ counts as a folder of its own) and exits 1
# when there is one.
set -u
components=0
if [ "${1:-}" = --components ]; then
  components=1
  shift
fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2

# Sets `rank` for a path relative to the root; empty when it lies in no layer. (The helpers set
# variables rather than print, so that the loop below starts no process per include.)
set_rank() {
  case $1 in
    src/util/* | src/platform/* | src/version.hpp | src/version.cpp) rank=0 ;;
    libs/*) rank=1 ;;
    src/paths.hpp | src/paths.cpp) rank=2 ;;
    src/events/*) rank=3 ;;
    src/workspace/*) rank=4 ;;
    src/crdt/*) rank=5 ;;
    src/watcher/* | src/trash.hpp | src/trash.cpp) rank=6 ;;
    src/sync/wire/*) rank=7 ;;
    src/sync/blobs/*) rank=8 ;;
    src/sync/session/*) rank=9 ;;
    src/sync/service/* | src/sync/sync.hpp) rank=10 ;;
    src/extensions/* | src/agents/*) rank=11 ;;
    src/core/*) rank=12 ;;
    apps/*) rank=13 ;;
    *) rank="" ;;
  esac
}
readonly kLibsRank=1
readonly layer_names=(util/platform libs paths events workspace crdt watcher/trash
  sync/wire sync/blobs sync/session sync/service extensions/agents core apps)
readonly kAboveSyncRank=11

# Sets `target` to what an include of a file resolves to, relative to the root; empty when it is
# none of ours. `quoted` is 1 for "x", 0 for <x> (not looked up beside the file).
resolve() {
  local file=$1 inc=$2 quoted=$3 lib
  target=""
  if [ "$quoted" = 1 ] && [ -f "${file%/*}/$inc" ]; then
    target="${file%/*}/$inc"
  elif [ -f "src/$inc" ]; then
    target="src/$inc"
  else
    for lib in libs/*/include; do
      if [ -f "$lib/$inc" ]; then
        target="$lib/$inc"
        return
      fi
    done
  fi
}

# Sets `target` to the path with its "." and ".." parts folded away.
normalise() {
  local part parts=()
  local IFS=/
  for part in $1; do
    case $part in
      . | "") ;;
      ..) [ ${#parts[@]} -gt 0 ] && unset 'parts[${#parts[@]}-1]' ;;
      *) parts+=("$part") ;;
    esac
  done
  target="${parts[*]}"
}

failures=0
fail() {
  echo "$1" >&2
  failures=$((failures + 1))
}

if [ "$components" = 0 ]; then
  while IFS= read -r file; do
    set_rank "$file"
    [ -n "$rank" ] || fail "$file: lies in no layer (add its folder to scripts/check_layers.sh)"
  done < <(find src libs -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) 2>/dev/null | sort)
fi

# One "folder folder" line per include between two folders of ours, for the cycle search.
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

# "file:line:<include" or "file:line:\"include" for every include, from one grep over both trees.
while IFS=: read -r file line inc; do
  quoted=0
  [ "${inc:0:1}" = '"' ] && quoted=1
  inc=${inc:1}
  resolve "$file" "$inc" "$quoted"
  [ -n "$target" ] || continue
  # A relative include may climb out of its folder ("../x.hpp"): rank the folder it lands in.
  if [[ $target == *../* || $target == */./* ]]; then
    normalise "$target"
  fi
  # Folders are the nodes of the cycle search; a file directly in src/ (paths, trash) is its own.
  from=${file%/*} to=${target%/*}
  [ "$from" = src ] && from=${file%.*}
  [ "$to" = src ] && to=${target%.*}
  [ "$from" = "$to" ] || echo "$from $to" >>"$edges"
  set_rank "$file"
  own=$rank
  [ -n "$own" ] || continue
  set_rank "$target"
  theirs=$rank
  [ -n "$theirs" ] || continue
  if [[ $file == libs/* ]]; then
    # A library may include itself, another library, and the base.
    if [ "$theirs" -gt $kLibsRank ]; then
      fail "$file:$line: includes \"$inc\" (${layer_names[$theirs]}); libs/ include only src/util and src/platform"
    fi
  elif [ "$theirs" -gt "$own" ]; then
    fail "$file:$line: includes \"$inc\" (${layer_names[$theirs]}) from the lower layer ${layer_names[$own]}"
  elif [ "$own" -ge $kAboveSyncRank ] && [[ $target == src/sync/* && $target != src/sync/sync.hpp ]]; then
    fail "$file:$line: includes \"$inc\" past the sync facade; above src/sync include only \"sync/sync.hpp\""
  fi
done < <(grep -rn --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.c' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' src libs apps 2>/dev/null |
  sed -n 's/^\([^:]*\):\([0-9]*\):[^<"]*\([<"]\)\([^>"]*\)[>"].*/\1:\2:\3\4/p' | sort -t: -k1,1 -k2,2n)

# The strongly connected components of the folder graph with more than one folder (Tarjan's
# algorithm), one per line, its folders sorted.
list_components() {
  sort -u "$edges" | awk '
    { if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
      if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
      out[$1, ++deg[$1]] = $2 }
    function visit(v,    i, w, comp, size) {
      index_of[v] = low[v] = ++counter
      stack[++top] = v; on_stack[v] = 1
      for (i = 1; i <= deg[v]; i++) {
        w = out[v, i]
        if (!(w in index_of)) { visit(w); if (low[w] < low[v]) low[v] = low[w] }
        else if (on_stack[w] && index_of[w] < low[v]) low[v] = index_of[w]
      }
      if (low[v] == index_of[v]) {
        comp = ""; size = 0
        do { w = stack[top--]; on_stack[w] = 0; comp = comp " " w; size++ } while (w != v)
        if (size > 1) print substr(comp, 2)
      }
    }
    END { for (i = 1; i <= n; i++) if (!(order[i] in index_of)) visit(order[i]) }' |
    while read -r -a folders; do printf '%s\n' "${folders[@]}" | sort | tr '\n' ' ' | sed 's/ $/\n/'; done | sort
}

if [ "$components" = 1 ]; then
  found=$(list_components)
  if [ -n "$found" ]; then
    echo "$found" | sed 's/^/check_layers: folders in one cycle: /'
    exit 1
  fi
  echo "check_layers: no folders in a cycle"
  exit 0
fi

while IFS= read -r component; do
  [[ " $component" == *" src/sync"* ]] || continue
  fail "check_layers: sync folders in one cycle: $component"
done < <(list_components)

if [ "$failures" -gt 0 ]; then
  echo "check_layers: $failures include(s) break the layers" >&2
  exit 1
fi
echo "check_layers: all includes respect the layers"
