#!/usr/bin/env bash
# Benchmark: storing a 10-minute MP3 as a CD audio track through the converter
# against mpg123 decoding the same file directly into a file.
# Usage: bench/audio/run.sh [BUILD_DIR] [ROUNDS]   (BUILD_DIR default: build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build}
rounds=${2:-3}
bin=$build/bench/audio/bench_audio
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target bench_audio -j"$(nproc)"
fi
for tool in sox lame mpg123; do
  command -v $tool >/dev/null || { echo "$tool missing: run scripts/install-deps.sh" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pyrelle-bench-audio-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making a 10-minute MP3 in $work ..."
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 600 sine 440 sine 660 vol 0.5
lame --quiet -b 192 "$work/tone.wav" "$work/tone.mp3"
rm "$work/tone.wav"
ls -l "$work/tone.mp3"

cat > "$work/config" <<CFG
logDir = $work/log
mpg123Path = $(command -v mpg123)
CFG
PyrelleConfig=$work/config "$bin" "$work/tone.mp3" "$work" "$rounds"
