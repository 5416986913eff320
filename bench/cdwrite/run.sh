#!/usr/bin/env bash
# Benchmark: a data CD of a 600 MB tree written on the fly through the daemon
# into a virtual drive, against bare genisoimage with the same arguments into
# /dev/null and against the bare pipe of genisoimage into the simulation's
# recorder. Usage: bench/cdwrite/run.sh [BUILD_DIR] [ROUNDS] [LARGE_MB] [FILES]
# (default: build, 3 rounds, five large files of 100 MB each, 3000 small
# files of about 100 MB in all; each small file takes a block of 2 KiB at
# least, so 100000 files fit a CD with LARGE_MB 40)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
rounds=${2:-3}
large=${3:-100}
files=${4:-3000}
cmake --build "$build" --target Pyrelle pyrelle-sim -j6 >/dev/null
command -v genisoimage >/dev/null || { echo "genisoimage missing: run scripts/install-deps.sh" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pyrelle-bench-cdwrite-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making a tree of 100 MB in $files small files and 5 x $large MB ..."
python3 - "$work/tree" "$large" "$files" <<'PY'
import os, sys
root = sys.argv[1]
large = int(sys.argv[2])
files = int(sys.argv[3])
# Small files of about 100 MB in all (3000 of 4-60 KB) in 60 directories, and five large ones.
size = lambda i: max(1, (4096 + (i * 7919) % 57344) * 3000 // files)
for i in range(files):
    d = os.path.join(root, "dir%02d" % (i % 60), "sub%d" % (i % 7))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%04d.dat" % i), "wb") as f:
        f.write(os.urandom(size(i)))
os.makedirs(os.path.join(root, "large"), exist_ok=True)
for i in range(5):
    with open(os.path.join(root, "large", "part%d.bin" % i), "wb") as f:
        for _ in range(large):
            f.write(os.urandom(1 << 20))
PY
echo "(the daemon greets a native client after its 10 s wait for a web request)"
PYRELLE_BIN=$build/src/daemon/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/cdwrite/cdwrite.py" "$work/tree" "$rounds"
