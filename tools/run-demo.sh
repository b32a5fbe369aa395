#!/usr/bin/env bash
# `make run`: the demo disc played by the product executable.
#
#   tools/run-demo.sh BUILD_DIR [program arguments...]
#
# In the (configured) build folder: builds the boot ROM and the demo disc,
# runs the code generator's two commands as a player would for their own
# disc (generate for the demo disc with the bundled boot ROM, then rebuild,
# which links the product in the same build folder from its libraries), then
# starts the product in a window. Without a display the product runs under
# Xvfb for TW_RUN_SECONDS (default 12) seconds (TW_BUILD_ONLY=1: build
# only, as tools/soak.sh has it); a screenshot of the screen, a
# second one after the Right key was held for a second (with xdotool), and
# the sound it played (SDL's disk audio driver) are written into
# BUILD_DIR/demo and named at the end.
set -euo pipefail

if [ "${1:-}" = "--under-xvfb" ]; then
  # Second stage, inside xvfb-run: play, look, listen, stop.
  shift
  build=$1
  shift
  shot="$build/demo/screenshot.png"
  moved="$build/demo/screenshot-right.png"
  sound="$build/demo/sound.raw"
  log="$build/demo/run.log"
  rm -f "$shot" "$moved" "$sound"
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$sound" "$build/tarnwheel" "$@" >"$log" 2>&1 &
  pid=$!
  secs=${TW_RUN_SECONDS:-12}
  sleep $((secs > 4 ? secs - 2 : 2))
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    echo "tarnwheel: the product ended early; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
  ffmpeg -loglevel error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$shot"
  # A key held on the X server's keyboard: the demo's sprite moves right.
  if command -v xdotool >/dev/null 2>&1; then
    xdotool mousemove 640 512
    xdotool keydown Right
    sleep 1
    xdotool keyup Right
    ffmpeg -loglevel error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$moved"
  fi
  sleep 1
  # The run is over: stop the product (it is ours), forcibly if it lingers.
  kill -TERM "$pid" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "tarnwheel: product output in $log"
  echo "tarnwheel: screenshot of the running demo: $shot"
  [ -f "$moved" ] && echo "tarnwheel: screenshot after holding the Right key for a second: $moved"
  python3 - "$sound" <<'EOF'
import array, os, sys
path = sys.argv[1]
if not os.path.isfile(path) or os.path.getsize(path) < 4:
    print("tarnwheel: no sound was written")
    sys.exit(0)
with open(path, "rb") as f:
    data = f.read()
samples = array.array("h")
samples.frombytes(data[:len(data) // 2 * 2])
peak = max(abs(s) for s in samples) if samples else 0
loud = sum(1 for s in samples if abs(s) > 64)
print("tarnwheel: sound of the running demo: %s (%d stereo frames, peak %d, %d%% of samples audible)"
      % (path, len(samples) // 2, peak, 100 * loud // max(1, len(samples))))
EOF
  exit 0
fi

build=${1:?usage: tools/run-demo.sh BUILD_DIR [program arguments...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
cli="$root/tarnwheel/tarnwheel_cli.py"
toml="$build/demo/game.toml"
cue="$build/demo/demo.cue"

# The overlay toolchain too: the background overlay compile the product
# configures, and the compile command docs/overlays.md gives, run from it.
cmake --build "$build" --target guest_images overlay_toolchain -j "${JOBS:-4}"
python3 "$cli" generate --project-root "$root" --config "$toml" --disc "$cue" \
  --gen-marker TWDM_000.01_dispatch.c
python3 "$cli" rebuild --project-root "$root" --config "$toml" --build-dir "$build" \
  --target tarnwheel --exe-basename tarnwheel --disc "$cue" --no-pgo --prune-after build-intermediates
[ -n "${TW_BUILD_ONLY:-}" ] && exit 0

# The demo keeps its saves in the build folder, apart from the game's own.
args=(--no-launcher --game "$toml" --disc "$cue" --memcard-dir "$build/demo/saves" "$@")
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/tarnwheel" "${args[@]}"
fi
echo "tarnwheel: no display: playing the demo under Xvfb for ${TW_RUN_SECONDS:-12} seconds"
exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --under-xvfb "$build" "${args[@]}"
