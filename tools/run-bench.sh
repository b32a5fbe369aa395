#!/usr/bin/env bash
# Runs every benchmark program of the optimised build, then each bench/*.sh
# comparison script (which times the program against a reference tool).
set -euo pipefail
build=${1:-build/release}
# The OpenGL benchmarks need an X server (Mesa llvmpipe under Xvfb).
if command -v xvfb-run >/dev/null 2>&1 && [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
shopt -s nullglob
for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" ${BENCH_ARGS:-}
done
for s in bench/*.sh; do
  echo "== $s"
  BUILD_DIR="$build" bash "$s"
done
