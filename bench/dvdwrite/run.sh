#!/usr/bin/env bash
# Benchmark: a data DVD of a 2 GB tree written through the daemon with
# growisofs into a virtual drive, against bare genisoimage with the same
# arguments into /dev/null and against the bare growisofs simulation.
# Usage: bench/dvdwrite/run.sh [BUILD_DIR] [ROUNDS] [MB] [FILES]
# (FILES: the small files of about 100 MB in all, default 3000)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
rounds=${2:-3}
megabytes=${3:-2000}
files=${4:-3000}
cmake --build "$build" --target Pyrelle pyrelle-sim -j6 >/dev/null
command -v genisoimage >/dev/null || { echo "genisoimage missing: run scripts/install-deps.sh" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pyrelle-bench-dvdwrite-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making a $megabytes MB tree ..."
python3 - "$work/tree" "$megabytes" "$files" <<'PY'
import os, sys
root, megabytes, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# Small files of about 100 MB in all (3000 of 4-60 KB) in 60 directories; the rest in 100 MB files.
size = lambda i: max(1, (4096 + (i * 7919) % 57344) * 3000 // files)
for i in range(files):
    d = os.path.join(root, "dir%02d" % (i % 60), "sub%d" % (i % 7))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%04d.dat" % i), "wb") as f:
        f.write(os.urandom(size(i)))
os.makedirs(os.path.join(root, "large"), exist_ok=True)
block = os.urandom(1 << 20)
for i in range(max(0, megabytes - 100) // 100):
    with open(os.path.join(root, "large", "part%02d.bin" % i), "wb") as f:
        for j in range(100):
            f.write(block[j:] + block[:j])
PY
echo "(the daemon greets a native client after its 10 s wait for a web request)"
PYRELLE_BIN=$build/src/daemon/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/dvdwrite/dvdwrite.py" "$work/tree" "$rounds"
