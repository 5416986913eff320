#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once normally, once
# under AddressSanitizer and UndefinedBehaviorSanitizer, once under
# ThreadSanitizer; then the fuzz targets for a bounded time each.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/install-deps.sh

jobs="$(nproc)"
run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 ${CTEST_EXCLUDE:+-E "$CTEST_EXCLUDE"})
}

run_suite build/test
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DPYRELLE_SANITIZE=ON
# A race report ends the program that made it, so the test fails.
# The deadlock detector checks the lock order of docs/threads.md.
TSAN_OPTIONS=halt_on_error=1:detect_deadlocks=1:second_deadlock_stack=1 \
  run_suite build/tsan -DPYRELLE_SANITIZE=thread

bash scripts/fuzz.sh
