#!/usr/bin/env bash
# Benchmark: a tree of many small files uploaded into the daemon's spool
# (pipelined putFile commands over loopback), against tar over loopback
# into the same file system; files per second of both, their ratio per round
# and the spread.
# Usage: bench/tree/run.sh [BUILD_DIR] [FILES] [ROUNDS]   (BUILD_DIR default: build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
cmake --build "$build" --target Pyrelle -j"$(nproc)" >/dev/null
PYRELLE_BIN=$build/src/daemon/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/tree/tree.py" "${2:-100000}" "${3:-3}"
