#!/usr/bin/env bash
# Runs every benchmark program of the optimised build, then each bench/*.sh
# comparison script (which times the program against a reference tool).
set -euo pipefail
build=${1:-build/release}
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
