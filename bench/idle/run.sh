#!/usr/bin/env bash
# Benchmark: how often an idle daemon wakes (context switches of all its
# threads per second, with one web request and one native connection made
# before it is left alone); goal: at most one a second.
# Usage: bench/idle/run.sh [BUILD_DIR] [SECONDS] [ROUNDS]   (BUILD_DIR default: build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
cmake --build "$build" --target Pyrelle -j"$(nproc)" >/dev/null
PYRELLE_BIN=$build/src/daemon/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/idle/idle.py" "${2:-10}" "${3:-3}"
