#!/bin/bash
# Runs scripts/check_layers.sh over a small tree: it passes on a clean tree and fails, naming the
# file and the line, on an upward include of src/ and on a library that reaches past the base.
set -u
check=${1:?usage: check_layers_test.sh path/to/check_layers.sh}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failed=0
expect() {  # expect <what> <wanted exit> <wanted text or ""> : runs the check over the tree
  local what=$1 want=$2 text=$3 out rc
  out=$("$check" "$tree" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want" ]; then
    echo "FAIL $what: exit $rc, wanted $want; output: $out"
    failed=1
  elif [ -n "$text" ] && [[ $out != *"$text"* ]]; then
    echo "FAIL $what: output lacks '$text': $out"
    failed=1
  else
    echo "ok   $what"
  fi
}
put() {  # put <file> <line>... : writes a file of the tree
  local file=$tree/$1
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
}

put src/util/log.hpp '#pragma once'
put src/platform/files.hpp '#pragma once' '#include "util/log.hpp"'
put src/paths.hpp '#pragma once' '#include "platform/files.hpp"'
put src/events/sink.hpp '#pragma once' '#include "paths.hpp"'
put src/workspace/manifest.hpp '#pragma once' '#include "events/sink.hpp"' '#include <vector>'
put src/workspace/manifest.cpp '#include "manifest.hpp"' '#include "generated_by_the_build.hpp"'
put src/crdt/document.hpp '#pragma once' '#include "workspace/manifest.hpp"' '#include "lib/lib.hpp"'
put src/sync/manager/mod.cpp '#include "../../crdt/document.hpp"' '#include "trash.hpp"'
put src/watcher/engine.cpp '#include "../crdt/./document.hpp"'
put src/trash.hpp '#pragma once' '#include "crdt/document.hpp"'
put libs/lib/include/lib/lib.hpp '#pragma once' '#include "util/log.hpp"' '#include "other/other.hpp"'
put libs/other/include/other/other.hpp '#pragma once'
put libs/other/src/other.cpp '#include "other/other.hpp"' '#include "inner.hpp"'
put libs/other/src/inner.hpp '#pragma once'
expect "clean tree passes" 0 "all includes respect the layers"

put src/workspace/manifest.cpp '#include "manifest.hpp"' '' '  #  include "crdt/document.hpp"  // upward'
expect "upward include of src/ fails" 1 'src/workspace/manifest.cpp:3: includes "crdt/document.hpp" (crdt) from the lower layer workspace'
put src/workspace/manifest.cpp '#include "../crdt/../sync/manager/x.hpp"'
put src/sync/manager/x.hpp '#pragma once'
expect "upward relative include fails" 1 "src/workspace/manifest.cpp:1: includes \"../crdt/../sync/manager/x.hpp\" (sync)"
put src/workspace/manifest.cpp '#include "manifest.hpp"'
expect "tree is clean again" 0 ""

put libs/other/src/other.cpp '#include "other/other.hpp"' '#include "paths.hpp"'
expect "library reaching past the base fails" 1 'libs/other/src/other.cpp:2: includes "paths.hpp" (paths); libs/ include only src/util and src/platform'
put libs/other/src/other.cpp '#include "other/other.hpp"'
put src/util/log.hpp '#pragma once' '#include "lib/lib.hpp"'
expect "base including a library fails" 1 'src/util/log.hpp:2: includes "lib/lib.hpp" (libs) from the lower layer util/platform'
put src/util/log.hpp '#pragma once'

put src/gadgets/thing.cpp '// nothing'
expect "file outside every layer fails" 1 "src/gadgets/thing.cpp: lies in no layer"
exit $failed
