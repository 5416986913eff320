#!/usr/bin/env bash
# Benchmark: wrk with 200 connections for 20 seconds per run against a daemon
# in simulation mode with two virtual drives (one of them burning): its
# stylesheet against lighttpd serving the same directory (goal: >= 0.5 of
# lighttpd's requests per second), its status page idle and while 8 native
# clients upload (goal: p99 < 50 ms). Each figure with the rounds' range, and
# the daemon's peak resident memory.
# Usage: bench/web/run.sh [BUILD_DIR] [SECONDS] [CONNECTIONS] [ROUNDS]   (BUILD_DIR default: build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
cmake --build "$build" --target Pyrelle -j"$(nproc)" >/dev/null
PYRELLE_BIN=$build/src/daemon/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/web/web.py" "${2:-20}" "${3:-200}" "${4:-3}"
