#!/usr/bin/env bash
# Benchmark: a 1 GiB tree of many files uploaded by `pyrelle burn` (the
# command-line client, its progress bar on) into the daemon, against tar over
# loopback of the same tree; see client.py.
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
