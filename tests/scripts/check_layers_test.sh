#!/bin/bash
# Runs scripts/check_layers.sh over a small tree: it passes on a clean tree and fails, naming the
# file and the line, on an upward include of src/ (quoted or angle), on an include that climbs
# the four sync layers or past the sync facade, on a library that reaches past the base, and on
# sync folders in a cycle.
set -u
check=${1:?usage: check_layers_test.sh path/to/check_layers.sh}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failed=0
expect() {  # expect <what> <wanted exit> <wanted text or ""> [option] : runs the check over the tree
  local what=$1 want=$2 text=$3 out rc
  out=$("$check" ${4:+"$4"} "$tree" 2>&1)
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
put src/sync/wire/frame.hpp '#pragma once' '#include "crdt/document.hpp"'
put src/sync/blobs/store.hpp '#pragma once' '#include "sync/wire/frame.hpp"'
put src/sync/session/peer.hpp '#pragma once' '#include <sync/blobs/store.hpp>' '#include "../wire/frame.hpp"'
put src/sync/service/start.cpp '#include "../../crdt/document.hpp"' '#include "trash.hpp"' \
  '#include "sync/session/peer.hpp"' '#include "relay/router.hpp"'
put src/sync/service/relay/router.hpp '#pragma once' '#include "sync/session/peer.hpp"'
put src/sync/sync.hpp '#pragma once' '#include "sync/service/relay/router.hpp"'
put src/core/executor.cpp '#include <sync/sync.hpp>'
put src/watcher/engine.cpp '#include "../crdt/./document.hpp"'
put src/trash.hpp '#pragma once' '#include "crdt/document.hpp"'
put libs/lib/include/lib/lib.hpp '#pragma once' '#include "util/log.hpp"' '#include "other/other.hpp"'
put libs/other/include/other/other.hpp '#pragma once'
put libs/other/src/other.cpp '#include "other/other.hpp"' '#include "inner.hpp"'
put libs/other/src/inner.hpp '#pragma once'
expect "clean tree passes" 0 "all includes respect the layers"

put src/workspace/manifest.cpp '#include "manifest.hpp"' '' '  #  include "crdt/document.hpp"  // upward'
expect "upward include of src/ fails" 1 'src/workspace/manifest.cpp:3: includes "crdt/document.hpp" (crdt) from the lower layer workspace'
put src/workspace/manifest.cpp '#include "manifest.hpp"' '#include <crdt/document.hpp>'
expect "upward angle include fails" 1 'src/workspace/manifest.cpp:2: includes "crdt/document.hpp" (crdt) from the lower layer workspace'
put src/workspace/manifest.cpp '#include "../crdt/../sync/service/x.hpp"'
put src/sync/service/x.hpp '#pragma once'
expect "upward relative include fails" 1 "src/workspace/manifest.cpp:1: includes \"../crdt/../sync/service/x.hpp\" (sync/service)"
put src/workspace/manifest.cpp '#include "manifest.hpp"'
expect "tree is clean again" 0 ""

# Each step up the four sync layers, quoted and angle.
put src/sync/wire/frame.hpp '#pragma once' '#include "sync/blobs/store.hpp"'
expect "wire including blobs fails" 1 'src/sync/wire/frame.hpp:2: includes "sync/blobs/store.hpp" (sync/blobs) from the lower layer sync/wire'
put src/sync/wire/frame.hpp '#pragma once'
put src/sync/blobs/store.hpp '#pragma once' '#include <sync/session/peer.hpp>'
expect "blobs including session fails" 1 'src/sync/blobs/store.hpp:2: includes "sync/session/peer.hpp" (sync/session) from the lower layer sync/blobs'
put src/sync/blobs/store.hpp '#pragma once'
put src/sync/session/peer.hpp '#pragma once' '#include "../service/relay/router.hpp"'
expect "session including service fails" 1 'src/sync/session/peer.hpp:2: includes "../service/relay/router.hpp" (sync/service) from the lower layer sync/session'
put src/sync/session/peer.hpp '#pragma once'
put src/sync/blobs/store.hpp '#pragma once' '#include <sync/sync.hpp>'
expect "blobs including the sync facade fails" 1 'includes "sync/sync.hpp" (sync/service) from the lower layer sync/blobs'
put src/sync/blobs/store.hpp '#pragma once'
put src/sync/session/peer.hpp '#pragma once' '#include <sync/blobs/store.hpp>' '#include "../wire/frame.hpp"'

# A cycle inside one layer: no include climbs, but the two folders include each other.
put src/sync/service/relay/router.hpp '#pragma once' '#include "sync/service/x.hpp"'
expect "sync folders in a cycle fail" 1 "sync folders in one cycle: src/sync/service src/sync/service/relay"
expect "components lists the cycle" 1 "folders in one cycle: src/sync/service src/sync/service/relay" --components
put src/sync/service/relay/router.hpp '#pragma once' '#include "sync/session/peer.hpp"'
expect "no components in a clean tree" 0 "no folders in a cycle" --components

put src/core/executor.cpp '#include "sync/session/peer.hpp"'
expect "core reaching past the sync facade fails" 1 'src/core/executor.cpp:1: includes "sync/session/peer.hpp" past the sync facade'
put src/core/executor.cpp '#include <sync/sync.hpp>'
put apps/tool/main.cpp '#include "core/executor.hpp"' '#include <sync/service/x.hpp>'
put src/core/executor.hpp '#pragma once'
expect "a program reaching past the sync facade fails" 1 'apps/tool/main.cpp:2: includes "sync/service/x.hpp" past the sync facade'
put apps/tool/main.cpp '#include "core/executor.hpp"' '#include "sync/sync.hpp"'
expect "a program including the facade passes" 0 ""

put libs/other/src/other.cpp '#include "other/other.hpp"' '#include "paths.hpp"'
expect "library reaching past the base fails" 1 'libs/other/src/other.cpp:2: includes "paths.hpp" (paths); libs/ include only src/util and src/platform'
put libs/other/src/other.cpp '#include "other/other.hpp"'
put src/util/log.hpp '#pragma once' '#include "lib/lib.hpp"'
expect "base including a library fails" 1 'src/util/log.hpp:2: includes "lib/lib.hpp" (libs) from the lower layer util/platform'
put src/util/log.hpp '#pragma once'
put libs/other/src/other.cpp '#include "other/other.hpp"' '#include <sync/wire/frame.hpp>'
expect "library including sync by angle fails" 1 'libs/other/src/other.cpp:2: includes "sync/wire/frame.hpp" (sync/wire); libs/ include only src/util and src/platform'
put libs/other/src/other.cpp '#include "other/other.hpp"'

put src/sync/loose.cpp '// in no sync layer'
expect "sync file outside the four layers fails" 1 "src/sync/loose.cpp: lies in no layer"
rm "$tree/src/sync/loose.cpp"
put src/gadgets/thing.cpp '// nothing'
expect "file outside every layer fails" 1 "src/gadgets/thing.cpp: lies in no layer"
exit $failed
