#!/usr/bin/env bash
# Runs every registered test of a build folder; window tests get an X server.
#   tools/run-tests.sh [build] [jobs]
set -euo pipefail
build=${1:-build/debug}
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Leaks inside the system's graphics libraries are named by module there.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/lsan.supp:print_suppressions=0}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
# ctest starts the tests it knows to be long first, from the seconds it kept
# of the last run; a fresh build folder has none, so the longest ones are
# seeded (tools/test-costs.txt) and no long test is left to run alone at the
# end.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  grep -v '^#' "$here/test-costs.txt" | awk 'NF == 2 {print $1, 1, $2}' >"$costs"
fi
if command -v xvfb-run >/dev/null 2>&1 && [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

# Product pairs (cmake/tests.cmake) share a quarter of the cores, at least
# one pair at a time.
# ctest reads the file from inside the build folder: its path is absolute.
resources="$(cd "$build" && pwd)/Testing/pair-resources.json"
pairs=$((jobs / 4 > 1 ? jobs / 4 : 1))
printf '{"version": {"major": 1, "minor": 0}, "local": [{"pair": [{"id": "0", "slots": %d}]}]}\n' "$pairs" >"$resources"
rc=0
# The run's own copy of what it printed: ctest's LastTest.log is rewritten by
# any ctest started in this folder meanwhile (a test lists the registered
# tests that way), so the failed tests' output is read from here.
runlog="$build/Testing/run-tests-output.log"
mkdir -p "$build/Testing"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --resource-spec-file "$resources" --output-log "$runlog" || rc=$?
[ "$rc" -eq 0 ] && exit 0

# A failed test runs once more only for one of three causes, and is named:
#  - the leak checker's own tracer crashed at the process's exit after every
#    assertion passed (it happens on a loaded machine);
#  - the test could not open the run's X server (SDL says "x11 not
#    available"), so none of its checks ran;
#  - the test carries the label "flaky" (cmake/tests.cmake names them).
# Any other failure stands.
failed_list="$build/Testing/Temporary/LastTestsFailed.log"
[ -s "$failed_list" ] || exit "$rc"
mapfile -t failed < <(sed -n 's/^[0-9]*://p' "$failed_list")
# The names whose output shows the tracer's crash and no failed assertion. A
# failed test's output follows its result line ("N/M Test #K: name ...***")
# up to the next "Start" or result line. Also the names whose output says
# the X server could not be opened.
judged=$(awk '
  function judge() {
    if (name != "" && crash && !bad) print "tracer", name
    if (name != "" && nox) print "nox", name
    name = ""
  }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { judge(); if (index($0, "***")) { name = $4; crash = 0; bad = 0; nox = 0 } next }
  /^ *Start +[0-9]+: |% tests passed/ { judge(); next }
  /LeakSanitizer has encountered a fatal error|Tracer caught signal/ { crash = 1 }
  /^x11 not available$/ { nox = 1 }
  /^\[  FAILED  \]|runtime error:|ERROR: AddressSanitizer/ { bad = 1 }
  END { judge() }' "$runlog")
mapfile -t tracer < <(sed -n 's/^tracer //p' <<<"$judged")
mapfile -t nox < <(sed -n 's/^nox //p' <<<"$judged")
mapfile -t flaky < <(ctest --test-dir "$build" -N -L '^flaky$' 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
retry=()
declare -A why=()
for t in "${failed[@]}"; do
  for f in "${tracer[@]}"; do [ "$f" = "$t" ] && why[$t]="leak checker's tracer crashed at exit"; done
  for f in "${nox[@]}"; do [ "$f" = "$t" ] && why[$t]="could not open the X server"; done
  for f in "${flaky[@]}"; do [ "$f" = "$t" ] && why[$t]="marked flaky"; done
  if [ -n "${why[$t]:-}" ]; then retry+=("$t"); fi
done
if [ ${#retry[@]} -ne ${#failed[@]} ]; then
  echo "run-tests: failed (not retried):"
  for t in "${failed[@]}"; do [ -z "${why[$t]:-}" ] && echo "  $t"; done
  exit "$rc"
fi
regex=$(printf '%s\n' "${retry[@]}" | sed 's/[][\.^$*+?(){}|]/\\&/g' | paste -sd'|')
echo "run-tests: running ${#retry[@]} failed test(s) once more"
rc=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --resource-spec-file "$resources" -R "^($regex)\$" || rc=$?
echo "run-tests: retried tests:"
for t in "${retry[@]}"; do echo "  $t (${why[$t]})"; done
exit "$rc"
