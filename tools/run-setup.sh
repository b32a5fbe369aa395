#!/usr/bin/env bash
# `make setup`: a newcomer's first run of the setup host, from the checkout.
#
#   tools/run-setup.sh BUILD_DIR [PROJECT_ROOT]
#
# In the (configured) build folder builds the program without generated
# sources (the setup host), the boot ROM, the demo disc and the runtime's
# libraries; lays out a project root for the demo game in PROJECT_ROOT
# (default BUILD_DIR/setup-project) with tools/make_project_root.py unless
# one is already there; puts the setup host in it as `tarnwheel-setup` (the
# folder `tarnwheel/` holds the code generator) and starts
# it there with its launcher, whose wizard then walks the player through
# build tools, BIOS, disc, generate & rebuild, relaunch and Play.
#
# Build tools come from a release source (docs/launcher-and-setup.md: "Trying the setup
# road"). Without a display the host runs under Xvfb for TW_RUN_SECONDS
# (default 20) seconds and a screenshot of its wizard is written into the
# project root and named at the end.
set -euo pipefail

if [ "${1:-}" = "--under-xvfb" ]; then
  # Second stage, inside xvfb-run: start, look, stop.
  shift
  root=$1
  shot="$root/setup-screenshot.png"
  log="$root/setup.log"
  rm -f "$shot"
  (cd "$root" && SDL_AUDIODRIVER=dummy exec ./tarnwheel-setup --launcher) >"$log" 2>&1 &
  pid=$!
  secs=${TW_RUN_SECONDS:-20}
  sleep "$secs"
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    echo "tarnwheel: the setup host ended early; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
  ffmpeg -loglevel error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$shot"
  # The look is over: stop the host (it is ours), forcibly if it lingers.
  kill -TERM "$pid" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "tarnwheel: setup host output in $log"
  echo "tarnwheel: screenshot of the setup wizard: $shot"
  exit 0
fi

build=${1:?usage: tools/run-setup.sh BUILD_DIR [PROJECT_ROOT]}
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
root=${2:-$build/setup-project}

cmake --build "$build" --target tarnwheel guest_images psx_standin -j "${JOBS:-4}"
if [ -f "$root/game.toml" ] && [ -e "$root/tarnwheel/tarnwheel_cli.py" ]; then
  echo "tarnwheel: using the project root $root (remove it for a fresh one)"
else
  python3 "$src/tools/make_project_root.py" "$root" --build "$build" >/dev/null
  echo "tarnwheel: laid out the project root $root"
fi
root=$(cd "$root" && pwd)
# The setup host lives in the project root, as in a player's download.
install -m 0755 "$build/tarnwheel" "$root/tarnwheel-setup"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  cd "$root"
  exec ./tarnwheel-setup --launcher
fi
echo "tarnwheel: no display: showing the setup wizard under Xvfb for ${TW_RUN_SECONDS:-20} seconds"
exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --under-xvfb "$root"
