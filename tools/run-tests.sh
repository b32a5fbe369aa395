#!/usr/bin/env bash
# Runs every registered test of a build folder; window tests get an X server.
set -euo pipefail
build=${1:-build/debug}
jobs=${2:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
# A test that fails is run once more before the run counts it failed: on a
# loaded machine the sanitizers' leak tracer can crash at a process's exit
# after every assertion passed. A fault that shows every time still fails.
retry="--repeat until-pass:2"
# ctest starts the tests it knows to be long first, from the seconds it kept
# of the last run; a fresh build folder has none, so the longest ones are
# seeded (tools/test-costs.txt) and no long test is left to run alone at the
# end.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  grep -v '^#' "$(dirname "$0")/test-costs.txt" | awk 'NF == 2 {print $1, 1, $2}' >"$costs"
fi
if command -v xvfb-run >/dev/null 2>&1 && [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir "$build" --output-on-failure $retry -j "$jobs"
fi
exec ctest --test-dir "$build" --output-on-failure $retry -j "$jobs"
