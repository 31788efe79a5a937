#!/bin/sh
# Checks that the project's own C++ files (src/, libs/, apps/, tests/, bench/, fuzz/, extensions/) match
# .clang-format, and names each file that does not. Skips, with a message, when clang-format-14
# is not installed. To fix a file: clang-format-14 -i <file>
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if ! command -v clang-format-14 >/dev/null 2>&1; then
  echo "check_format: clang-format-14 not found; skipping"
  exit 0
fi

list=$(mktemp)
trap 'rm -f "$list"' EXIT
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -- src libs apps tests bench fuzz extensions
else
  find src libs apps tests bench fuzz extensions -path '*/node_modules' -prune -o -type f -print
fi | grep -E '\.(c|cc|cpp|cxx|h|hh|hpp|hxx|ipp)$' | grep -v '/node_modules/' >"$list" || true

# One clang-format per file, in parallel; each file that differs is named on its own line.
out=$(mktemp)
trap 'rm -f "$list" "$out"' EXIT
tr '\n' '\0' <"$list" | xargs -0 -r -n 8 -P "$(nproc)" sh -c '
  for f; do
    clang-format-14 --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"
  done' sh >"$out"
sort "$out" | sed "s|^|check_format: |; s|\$| differs from .clang-format|"
bad=$(wc -l <"$out")

total=$(wc -l <"$list")
if [ "$bad" -gt 0 ]; then
  echo "check_format: $bad of $total files need formatting (clang-format-14 -i <file>)" >&2
  exit 1
fi
echo "check_format: $total files formatted"
