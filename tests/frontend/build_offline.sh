#!/bin/sh
# Builds the front-end with no network at all; exits 77 (skip) where namespaces are not allowed.
set -eu
out=$1
if ! unshare -n true 2>/dev/null; then
  echo "unshare -n is not permitted here; skipping" >&2
  exit 77
fi
rm -rf "$out"
VORN_FRONTEND_OUT="$out" unshare -n -- npm run --silent build
test -f "$out/index.html"
if grep -rEl 'https?://(cdn|unpkg|esm\.sh|jsdelivr)' "$out" >/dev/null 2>&1; then
  echo "the build refers to a CDN" >&2
  exit 1
fi
rm -rf "$out"
