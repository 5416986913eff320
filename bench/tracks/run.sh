#!/usr/bin/env bash
# Benchmark: a 10-minute MP3 stored as a CD audio track through the daemon
# (putTrack over loopback, then closeSession) against mpg123 run directly.
# Usage: bench/tracks/run.sh [BUILD_DIR] [ROUNDS]   (BUILD_DIR default: build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
rounds=${2:-3}
cmake --build "$build" --target Pyrelle -j"$(nproc)" >/dev/null
for tool in sox lame mpg123; do
  command -v $tool >/dev/null || { echo "$tool missing: run scripts/install-deps.sh" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/pyrelle-bench-tracks-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making a 10-minute MP3 ..."
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 600 sine 440 sine 660 vol 0.5
lame --quiet -b 192 "$work/tone.wav" "$work/tone.mp3"
rm "$work/tone.wav"
echo "(the daemon greets a native client after its 10 s wait for a web request)"
PYRELLE_BIN=$build/src/daemon/Pyrelle PYRELLE_HELPERS_DIR=$build/helpers \
  python3 "$repo/bench/tracks/tracks.py" "$work/tone.mp3" "$rounds"
