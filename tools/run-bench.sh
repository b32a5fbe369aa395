#!/usr/bin/env bash
# Runs every benchmark program of the optimised build, then each bench/*.sh
# comparison script (which times the program against a reference tool).
# The programs are those the build lists in <build>/bench_programs.txt.
# Afterwards the figures bench/floor.txt names are checked against their
# recorded floor: one line says which fell more than 15% below it (a report:
# the run does not fail on it).
#   tools/run-bench.sh [build]         run them all
#   tools/run-bench.sh --list [build]  print what would run and check that
#                                      every listed program is built; runs
#                                      nothing (make test keeps it so)
set -euo pipefail
list_only=0
if [ "${1:-}" = "--list" ]; then list_only=1; shift; fi
build=${1:-build/release}
programs_file="$build/bench_programs.txt"
if [ ! -f "$programs_file" ]; then
  echo "run-bench: $programs_file is missing; configure $build with -DPSX_BUILD_BENCH=ON" >&2
  exit 1
fi
mapfile -t programs < <(grep -v '^[[:space:]]*$' "$programs_file")
shopt -s nullglob
scripts=(bench/*.sh)
if [ "$list_only" = 1 ]; then
  bad=0
  for b in "${programs[@]}"; do
    if [ -f "$b" ] && [ -x "$b" ]; then
      echo "program $b"
    else
      echo "run-bench: $b is listed but is not a built program" >&2
      bad=1
    fi
  done
  for s in "${scripts[@]}"; do echo "script $s"; done
  if [ ${#programs[@]} -eq 0 ]; then echo "run-bench: no benchmark program listed" >&2; bad=1; fi
  exit $bad
fi
# The OpenGL benchmarks need an X server (Mesa llvmpipe under Xvfb).
if command -v xvfb-run >/dev/null 2>&1 && [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
figures=$(mktemp -d)
trap 'rm -rf "$figures"' EXIT
for b in "${programs[@]}"; do
  echo "== $(basename "$b")"
  "$b" ${BENCH_ARGS:-} --benchmark_out="$figures/$(basename "$b").json" --benchmark_out_format=json
done
for s in "${scripts[@]}"; do
  echo "== $s"
  BUILD_DIR="$build" bash "$s"
done
if [ -f bench/floor.txt ]; then
  echo "== bench/floor.txt"
  python3 tools/bench-floor.py bench/floor.txt "$figures"
fi
