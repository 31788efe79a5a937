#!/bin/bash
# Checks the layers of src/ and libs/: a file includes only its own layer or lower ones.
#
#   util, platform < paths < events < workspace < crdt < watcher, trash < sync
#     < extensions, agents < core
#
# libs/ sit above the base (src/util, src/platform: the vorn_base library) and below the rest of
# src/: a library includes only the base and other libraries, never the rest of src/, and the
# base includes no library. Every quoted include is resolved the way the compiler would find it
# (beside the including file, then under src/, then under libs/*/include/); one that resolves to
# nothing of ours (a system or generated header) is not checked. A file of src/ outside every
# layer fails too, so that a new folder gets its place in the table below.
#
# Usage: scripts/check_layers.sh [ROOT]   (ROOT defaults to the repository). Exit 1 and one line
# "file:line: ..." per upward include on failure.
set -u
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
    src/sync/*) rank=7 ;;
    src/extensions/* | src/agents/*) rank=8 ;;
    src/core/*) rank=9 ;;
    *) rank="" ;;
  esac
}
readonly kLibsRank=1
readonly layer_names=(util/platform libs paths events workspace crdt watcher/trash sync extensions/agents core)

# Sets `target` to what an include of a file resolves to, relative to the root; empty when it is
# none of ours.
resolve() {
  local file=$1 inc=$2 lib
  target=""
  if [ -f "${file%/*}/$inc" ]; then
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

while IFS= read -r file; do
  set_rank "$file"
  [ -n "$rank" ] || fail "$file: lies in no layer (add its folder to scripts/check_layers.sh)"
done < <(find src libs -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) 2>/dev/null | sort)

# "file:line:include" for every quoted include, from one grep over both trees.
while IFS=: read -r file line inc; do
  set_rank "$file"
  own=$rank
  [ -n "$own" ] || continue
  resolve "$file" "$inc"
  [ -n "$target" ] || continue
  # A relative include may climb out of its folder ("../x.hpp"): rank the folder it lands in.
  if [[ $target == *../* ]]; then
    normalise "$target"
  fi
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
  fi
done < <(grep -rn --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.c' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src libs 2>/dev/null |
  sed 's/^\([^:]*\):\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2:\3/' | sort -t: -k1,1 -k2,2n)

if [ "$failures" -gt 0 ]; then
  echo "check_layers: $failures include(s) break the layers" >&2
  exit 1
fi
echo "check_layers: all includes respect the layers"
