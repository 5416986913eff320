#!/usr/bin/env bash
# Every benchmark once, with small sizes: a change that breaks one shows in
# the tests. The figures are printed, not judged (a loaded test machine
# says nothing about speed).
# Usage: bench/smoke.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
run() {
  local name=$1; shift
  echo "== $name: $*"
  local out
  if ! out=$("$@" 2>&1); then
    echo "$out"
    echo "benchmark $name failed" >&2
    exit 1
  fi
  echo "$out" | tail -4
}
run upload bash "$repo/bench/upload/run.sh" "$build" 16 1 1
run client bash "$repo/bench/client/run.sh" "$build" 16 64 1
run replies bash "$repo/bench/replies/run.sh" "$build" 5 1
run idle bash "$repo/bench/idle/run.sh" "$build" 1 1
run tree bash "$repo/bench/tree/run.sh" "$build" 300 1
run web bash "$repo/bench/web/run.sh" "$build" 1 10 1
run audio bash "$repo/bench/audio/run.sh" "$build" 1
run tracks bash "$repo/bench/tracks/run.sh" "$build" 1
run cdwrite bash "$repo/bench/cdwrite/run.sh" "$build" 1 1
run dvdwrite bash "$repo/bench/dvdwrite/run.sh" "$build" 1 16
run bdwrite bash "$repo/bench/bdwrite/run.sh" "$build" 1 64 64
echo "every benchmark ran"
