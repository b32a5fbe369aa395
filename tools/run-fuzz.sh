#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly over a
# copy of its seed corpus (FUZZ_SECONDS each, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
targets=(fuzz/*.cpp)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets"
  exit 0
fi
build=build/fuzz
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DPSX_BUILD_TESTS=OFF -DPSX_BUILD_FUZZ=ON -DPSX_WERROR=OFF
fi
cmake --build "$build" -j "$(nproc)"
secs=${FUZZ_SECONDS:-10}
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  work=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
  echo "run-fuzz: $name for ${secs}s"
  (cd "$work" && "$OLDPWD/$build/fuzz_$name" -max_total_time="$secs" -print_final_stats=0 "$work" >fuzz.log 2>&1) || {
    tail -n 60 "$work/fuzz.log"; echo "run-fuzz: $name FAILED"; exit 1; }
  rm -rf "$work"
done
echo "run-fuzz: all targets passed"
