#!/usr/bin/env bash
# What `make test` runs: every step in order, each timed, and at the end (also
# when a step fails) a table of the steps' wall times, the tests' seconds by
# label and the compiler cache's hit rate for this run, so the cost of the
# command shows on every run.
#   tools/make-test.sh [jobs]
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
debug=build/debug
release=build/release
mkdir -p build
table=$(mktemp)
testlog=$(mktemp)
trap 'rm -f "$table" "$testlog"' EXIT

stats() { command -v ccache >/dev/null 2>&1 && ccache --print-stats 2>/dev/null; }
stat_of() { awk -v k="$1" '$1 == k {print $2; f=1} END {if (!f) print 0}' <<<"$2"; }
cache_before=$(stats || true)
start_all=$SECONDS
failed=""

report() {
  echo
  echo "make test: step times"
  printf '  %-34s %9s  %s\n' "step" "wall" "result"
  cat "$table"
  printf '  %-34s %9s\n' "total" "$(fmt $((SECONDS - start_all)))"
  # ctest's own summary: the seconds the tests of each label took (summed
  # over tests, so more than the wall time when they run side by side).
  if grep -q 'Label Time Summary' "$testlog"; then
    echo "make test: test seconds by label (summed over tests)"
    awk '/Label Time Summary/ {on = 1; next} on && /^$/ {exit} on' "$testlog" | sed 's/^/  /'
  fi
  local after hits miss
  after=$(stats || true)
  if [ -n "$after" ]; then
    hits=$(( $(stat_of direct_cache_hit "$after") + $(stat_of preprocessed_cache_hit "$after")
           - $(stat_of direct_cache_hit "$cache_before") - $(stat_of preprocessed_cache_hit "$cache_before") ))
    miss=$(( $(stat_of cache_miss "$after") - $(stat_of cache_miss "$cache_before") ))
    if [ $((hits + miss)) -gt 0 ]; then
      echo "make test: compiler cache: $hits hits, $miss misses ($((100 * hits / (hits + miss)))% hit rate)"
    else
      echo "make test: compiler cache: nothing compiled"
    fi
  fi
  if [ -n "$failed" ]; then echo "make test: FAILED at step: $failed"; fi
}
fmt() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

step() {
  local name=$1; shift
  local t0=$SECONDS rc=0
  echo "make test: == $name"
  "$@" || rc=$?
  printf '  %-34s %9s  %s\n' "$name" "$(fmt $((SECONDS - t0)))" "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc)")" >>"$table"
  if [ $rc -ne 0 ]; then failed=$name; report; exit $rc; fi
}

step "dependencies" bash tools/install-deps.sh
step "layer check" bash tools/check-layers.sh
step "sanitizer build (build/debug)" make --no-print-directory build JOBS="$jobs"
step "tests (build/debug)" bash -c 'bash tools/run-tests.sh "$0" "$1" | tee "$2"; exit "${PIPESTATUS[0]}"' "$debug" "$jobs" "$testlog"
step "optimised build (build/release)" make --no-print-directory bench-build JOBS="$jobs"
step "benchmark list check" bash tools/run-bench.sh --list "$release"
step "ThreadSanitizer build and run" env JOBS="$jobs" bash tools/run-tsan.sh
step "fuzz build and run" env JOBS="$jobs" bash tools/run-fuzz.sh
report
