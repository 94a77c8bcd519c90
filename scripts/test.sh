#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test:
#   1. Release build (warnings are errors), all tests;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, all tests, and each
#      libFuzzer target for a short run;
#   3. ThreadSanitizer build of the concurrent suites, run.
# Exits non-zero on the first failure. FUZZ_SECONDS sets each fuzz run's length.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

run_ctest() {  # preset, extra ctest args...
  local preset=$1
  shift
  local log
  log=$(mktemp)
  if ! ctest --preset "$preset" "$@" 2>&1 | tee "$log"; then
    rm -f "$log"
    echo "test.sh: tests failed in the $preset build" >&2
    exit 1
  fi
  grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 >>"$summary" || true
  rm -f "$log"
}

echo "== release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
run_ctest release

echo "== asan build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
run_ctest asan  # sanitizer options come with the test preset

echo "== fuzz targets (${fuzz_seconds}s each)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for fuzzer in build/asan/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  corpus=$(mktemp -d)
  seeds="fuzz/corpus/$(basename "$fuzzer" | sed 's/^fuzz_//')"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "-- $(basename "$fuzzer")"
  if ! "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
      >"$corpus.log" 2>&1; then
    tail -50 "$corpus.log"
    echo "test.sh: fuzz target $(basename "$fuzzer") failed" >&2
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$corpus.log" || true
  rm -rf "$corpus" "$corpus.log"
done

echo "== tsan build (concurrent suites)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
run_ctest tsan  # sanitizer options (and suppressions) come with the test preset

echo "== summary"
passed=0
failed=0
while read -r line; do
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done <"$summary"
cat "$summary"
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
