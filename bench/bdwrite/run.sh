#!/usr/bin/env bash
# Benchmark: large sessions to a virtual BD-R through the daemon (growisofs
# running the server's image builder onto the virtual disc) against the
# image builder alone into /dev/null: a session of one file over 4 GiB
# (built by xorrisofs) and a tree of sparse files (built by genisoimage).
# The files are sparse with real bytes at a few places, and the virtual disc
# stays sparse, so the sizes cost little disk.
# Usage: bench/bdwrite/run.sh [BUILD_DIR] [ROUNDS] [FILE_MB] [TREE_MB]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
rounds=${2:-2}
file_mb=${3:-4200}
tree_mb=${4:-20000}
cmake --build "$build" --target Pyrelle pyrelle-sim -j6 >/dev/null
for tool in genisoimage xorrisofs; do
  command -v $tool >/dev/null || { echo "$tool missing: run scripts/install-deps.sh" >&2; exit 1; }
done
echo "(the daemon greets a native client after its 10 s wait for a web request)"
PYRELLE_BIN=$build/src/daemon/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/bdwrite/bdwrite.py" "$rounds" "$file_mb" "$tree_mb"
