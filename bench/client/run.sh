#!/usr/bin/env bash
# Benchmark: a 1 GiB tree of many files uploaded by `pyrelle burn` (the
# command-line client) into the daemon, against the plain loopback copy of
# bench/upload.
# Usage: bench/client/run.sh [BUILD_DIR] [MiB] [FILES] [ROUNDS]   (BUILD_DIR default: build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
mib=${2:-1024}
files=${3:-4096}
rounds=${4:-5}
cmake --build "$build" --target Pyrelle -j6 >/dev/null
PYRELLE_BIN=$build/src/daemon/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/client/client.py" "$mib" "$files" "$rounds"
