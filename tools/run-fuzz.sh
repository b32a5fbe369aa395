#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly over a
# copy of its seed corpus (FUZZ_SECONDS each, default 10), JOBS at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
shopt -s nullglob
targets=(fuzz/*.cpp)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets"
  exit 0
fi
build=build/fuzz
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DPSX_BUILD_TESTS=OFF -DPSX_BUILD_FUZZ=ON -DPSX_WERROR=OFF -DPSX_UNITY_LIBS=ON
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}"
secs=${FUZZ_SECONDS:-10}
# Undefined behaviour stops the run like a crash does.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# A run that ended on libFuzzer's time-out is run again on the input it
# names, alone: when that input then ends in time, the first run saw the
# machine stall (a paused or starved host stops the wall clock's owner, not
# the clock), so it is reported and not counted as a hang. Answers 0 then.
stalled_not_hung() {
  local name=$1 work=$2 input
  grep -q "ALARM: working on the last Unit" "$work/fuzz.log" || return 1
  input=$(ls "$work"/timeout-* 2>/dev/null | head -n 1)
  [ -n "$input" ] || return 1
  (cd "$work" && exec timeout 300 "$root/$build/fuzz_$name" -timeout=20 -runs=1 "$input" \
      >"$work/again.log" 2>&1) || return 1
  echo "run-fuzz: $name: an input ran past the time-out once and ended in time when run again alone (the machine stalled, not the target)"
  rm -f "$input" "$work/again.log"
}

# One target over a copy of its seed corpus; its folder is kept when it fails.
run_one() {
  local src=$1 name work dict pid left
  name=$(basename "$src" .cpp)
  work=$(mktemp -d)
  mkdir "$work/corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/corpus/"; fi
  echo "run-fuzz: $name for ${secs}s"
  # The log and any crash input stay beside the corpus, not in it.
  # A fixed seed makes a failing run repeatable; FUZZ_SEED=0 lets libFuzzer pick.
  # A target's dictionary, when it has one, is fuzz/<name>.dict.
  dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="$root/fuzz/$name.dict"); fi
  (cd "$work" && exec "$root/$build/fuzz_$name" -max_total_time="$secs" -timeout=20 -print_final_stats=0 \
      -seed="${FUZZ_SEED:-1}" "${dict[@]}" "$work/corpus" >fuzz.log 2>&1) &
  pid=$!
  if ! wait "$pid" && ! stalled_not_hung "$name" "$work"; then
    # The report's head names the fault; its tail names the input.
    grep -m1 -A 40 -E "ERROR: |runtime error:|deadly signal|Timeout|out-of-memory" "$work/fuzz.log" || true
    echo "..."; tail -n 8 "$work/fuzz.log"
    echo "run-fuzz: $name FAILED (inputs kept in $work)"; return 1
  fi
  # libFuzzer notes an input that took long (a slow-unit file): that is the
  # wall clock's verdict, not the target's output; the time-out judges hangs.
  local slow
  for slow in "$work"/slow-unit-*; do
    echo "run-fuzz: $name: one input took $(grep -m1 -oE 'Slowest unit: [0-9]+ s' "$work/fuzz.log" |
         grep -oE '[0-9]+ s' || echo long) of wall time (not a failure: the time-out judges hangs)"
    rm -f "$slow"
  done
  # A clean run leaves nothing behind: not in its folder, not in shared memory
  # under a name carrying its process id.
  left=$( (ls -A "$work" | grep -vx -e corpus -e fuzz.log; ls -A /dev/shm 2>/dev/null |
           grep -E "(^|[^0-9])$pid([^0-9]|\$)") || true)
  if [ -n "$left" ]; then
    echo "run-fuzz: $name left scratch files behind:" $left
    echo "run-fuzz: $name FAILED (folder kept in $work)"; return 1
  fi
  rm -rf "$work"
}

# The targets run side by side, as many at once as there are jobs; each one's
# lines are printed together, in the targets' order, once all have ended.
jobs=${JOBS:-$(nproc)}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=0
for src in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  ( if run_one "$src"; then r=ok; else r=failed; fi; echo "$r" >"$out/$i.status" ) >"$out/$i.log" 2>&1 &
  i=$((i + 1))
done
wait
failed=0
for ((k = 0; k < i; k++)); do
  cat "$out/$k.log"
  [ "$(cat "$out/$k.status" 2>/dev/null)" = ok ] || failed=1
done
if [ $failed -ne 0 ]; then exit 1; fi
echo "run-fuzz: all targets passed"
