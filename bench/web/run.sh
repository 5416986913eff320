#!/usr/bin/env bash
# Benchmark: wrk with 200 connections for 20 seconds against /status.html of
# a daemon in simulation mode with two virtual drives (one of them burning
# when the server has the burn command), then the same against a static file
# of the same size, so that the cost of the templates shows as a ratio.
# Prints requests per second, p50 and p99 latency, failed requests and the
# daemon's peak resident memory.
# Usage: bench/web/run.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]   (BUILD_DIR default: build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
cmake --build "$build" --target Pyrelle -j"$(nproc)" >/dev/null
PYRELLE_BIN=$build/src/server/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/web/web.py" "${2:-20}" "${3:-200}"
