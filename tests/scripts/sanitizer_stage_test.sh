#!/bin/bash
# Runs scripts/sanitizer_stage.sh over small repositories: on 4 or more cores both stages run; on
# fewer, consecutive commits alternate between them, a shallow clone picks by the commit's hash,
# and a folder without history runs both.
set -u
pick=${1:?usage: sanitizer_stage_test.sh path/to/sanitizer_stage.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
expect() {  # expect <what> <wanted line start> <checkout> <cores>
  local what=$1 want=$2 out
  out=$("$pick" "$3" "$4" 2>&1)
  if [[ $out != "$want"* ]]; then
    echo "FAIL $what: '$out', wanted it to start with '$want'"
    failed=1
  else
    echo "ok   $what: $out"
  fi
}
commit() {  # commit <repository> : one more commit
  git -C "$1" -c user.name=t -c user.email=t@t commit -q --allow-empty -m "commit $(date +%N)"
}

repo=$work/repo
git init -q "$repo"
commit "$repo"
expect "one commit, 2 cores" "asan 2 cores, commit 1 of the history" "$repo" 2
expect "one commit, again" "asan 2 cores, commit 1 of the history" "$repo" 2
expect "one commit, 1 core" "asan 1 cores" "$repo" 1
expect "one commit, 4 cores" "both 4 cores" "$repo" 4
commit "$repo"
expect "the next commit, 2 cores" "tsan 2 cores, commit 2 of the history" "$repo" 2
commit "$repo"
expect "the one after, 2 cores" "asan 2 cores, commit 3 of the history" "$repo" 2
expect "8 cores" "both 8 cores" "$repo" 8

git clone -q --depth 1 "file://$repo" "$work/shallow"
digit=$(git -C "$work/shallow" rev-parse HEAD | cut -c 40)
want=$([ $((0x$digit % 2)) -eq 1 ] && echo asan || echo tsan)
expect "shallow clone" "$want 2 cores, shallow clone, commit hash ending in $digit" "$work/shallow" 2

mkdir "$work/plain"
expect "no history" "both 2 cores, and no git history" "$work/plain" 2
exit $failed
