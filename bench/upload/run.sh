#!/usr/bin/env bash
# Benchmark: upload of 1 GiB over loopback into the spool through
# Session::putFile and the store's accounting, against a plain loopback copy
# into a file on the same disk.
# Then the same through the real daemon (daemon.py): N = 1, 4 and 8 native
# clients at once, each with a putFile of MiB over loopback into its own
# session, against N plain loopback copies, with the ratio for each N and the
# daemon's peak resident memory.
# Usage: bench/upload/run.sh [BUILD_DIR] [MiB] [ROUNDS] [CLIENTS]
#   (BUILD_DIR default: build; CLIENTS default: 1,4,8)
# SPOOL_PARENT chooses the disk (default: TMPDIR or /tmp).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
mib=${2:-1024}
rounds=${3:-3}
clients=${4:-1,4,8}
bin=$build/bench/upload/bench_upload
cmake --build "$build" --target bench_upload Pyrelle -j"$(nproc)" >/dev/null
parent=${SPOOL_PARENT:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$parent/pyrelle-bench-upload-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/spool" "$work/log"
cat > "$work/config" <<CFG
logDir = $work/log
spoolDir = $work/spool
maxMBytesInSpoolDir = 1000000
maxMBytesPerSession = $((mib + 16))
reservedMBytes = 0
imageOnTheFly = on
logLevel = 1
CFG
PyrelleConfig=$work/config "$bin" "$work/spool" "$mib" "$rounds"

echo "--- through the daemon"
TMPDIR=$parent PYRELLE_BIN=$build/src/daemon/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/upload/daemon.py" "$mib" "$rounds" "$clients"
