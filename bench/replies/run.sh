#!/usr/bin/env bash
# Benchmark: round trips of native commands on loopback (noop, listSessions,
# openSession, getSessionInfo and the reservation text of a burn), each as
# the median of its repetitions and the spread over the rounds; every reply
# within 2x of noop's.
# Usage: bench/replies/run.sh [BUILD_DIR] [REPETITIONS] [ROUNDS]   (BUILD_DIR default: build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
cmake --build "$build" --target Pyrelle -j"$(nproc)" >/dev/null
PYRELLE_BIN=$build/src/daemon/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/replies/replies.py" "${2:-200}" "${3:-3}"
