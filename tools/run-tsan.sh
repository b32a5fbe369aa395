#!/usr/bin/env bash
# Builds the ThreadSanitizer test programs with clang and runs each; any
# reported race fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/tsan
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DPSX_BUILD_TESTS=OFF -DPSX_BUILD_TSAN=ON -DPSX_UNITY_TESTS=ON
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target tsan_programs
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Each program runs in a scratch working folder: what a program writes
# beside itself (the setup sidecars, for one) never lands in the source tree.
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for prog in "$build"/tsan_*; do
  [ -x "$prog" ] || continue
  echo "run-tsan: $(basename "$prog")"
  (cd "$work" && "$root/$prog") || status=1
done
exit $status
