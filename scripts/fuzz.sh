#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 30) from its seed corpus; fails on any crash, leak or
# sanitizer report. Crash inputs are kept in build/fuzz/artifacts/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/install-deps.sh
seconds="${FUZZ_SECONDS:-30}"
dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DPYRELLE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_all
mkdir -p "$dir/artifacts" "$dir/work"
# Targets that link the configuration must not touch /etc.
export PyrelleConfig="$top/$dir/work/config"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
names=()
while read -r t; do
  [ -n "$t" ] || continue
  corpus="$dir/work/corpus-$t"
  rm -rf "$corpus"; mkdir -p "$corpus"
  seeds="tests/fuzz/corpus/$t"
  if [ -d "$seeds" ]; then cp -r "$seeds"/. "$corpus"/; fi
  # seeds.txt names captured tool runs (relative to tests/fixtures/tool-output).
  if [ -f "$seeds/seeds.txt" ]; then
    rm -f "$corpus/seeds.txt"
    while read -r f; do
      [ -n "$f" ] && [ -f "tests/fixtures/tool-output/$f" ] && cp "tests/fixtures/tool-output/$f" "$corpus/"
    done < "$seeds/seeds.txt"
  fi
  "$dir/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/artifacts/$t-" "$corpus" >"$dir/work/$t.log" 2>&1 &
  pids+=($!); names+=("$t")
done < "$dir/fuzz-targets.txt"
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -o 'Done [0-9]* runs' "$dir/work/${names[$i]}.log" | tail -1))"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -40 "$dir/work/${names[$i]}.log"; failed=1
  fi
done
exit $failed
