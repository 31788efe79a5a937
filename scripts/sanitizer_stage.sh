#!/bin/sh
# sanitizer_stage.sh <checkout> <cores>: which sanitizer stages scripts/test.sh runs, as one line
# "<stages> <reason>", where <stages> is "both", "asan" or "tsan".
# On fewer than 4 cores the two stages do not both fit CI's time limit, so the commit picks one:
# the parity of the number of commits in its history (odd: asan, even: tsan), so that consecutive
# commits alternate; in a shallow clone, where that count says nothing, the last digit of the
# commit's hash. Never the clock: the same commit always runs the same stage.
set -eu
checkout=${1:?usage: sanitizer_stage.sh <checkout> <cores>}
cores=${2:?usage: sanitizer_stage.sh <checkout> <cores>}
if [ "$cores" -ge 4 ]; then
  echo "both $cores cores"
  exit 0
fi
shallow=$(git -C "$checkout" rev-parse --is-shallow-repository 2>/dev/null || true)
if [ "$shallow" = false ]; then
  pick=$(git -C "$checkout" rev-list --count HEAD)
  why="commit $pick of the history"
elif [ "$shallow" = true ]; then
  digit=$(git -C "$checkout" rev-parse HEAD | cut -c 40)
  pick=$((0x$digit))
  why="shallow clone, commit hash ending in $digit"
else
  echo "both $cores cores, and no git history to pick one by"
  exit 0
fi
if [ $((pick % 2)) -eq 1 ]; then
  echo "asan $cores cores, $why"
else
  echo "tsan $cores cores, $why"
fi
