#!/usr/bin/env bash
# `make soak`: the demo product played for a long while with random keys,
# its resident memory watched. Not part of `make test`.
#
#   tools/soak.sh BUILD_DIR [MINUTES] [program arguments...]
#
# Builds the demo product as `make run` does (tools/run-demo.sh), then plays
# it under Xvfb for MINUTES (default 20) minutes: the first TW_SOAK_QUIET
# (default 30) seconds untouched, then random keys (pad keys, the save-state
# and rewind menus, turbo, the display overlay) held for a moment each, sent
# with xdotool. Every TW_SOAK_SAMPLE (default 10) seconds the product's
# VmRSS and RssAnon are read from /proc/PID/status. At the end it prints
#   - a table of the samples and a verdict line: "memory levelled off" when
#     the second half of the run grew by less than max(4 MB, 2%), else
#     "memory still rising". The GPU's two recorder tables (the GP0 command
#     ring and the widescreen census, one fixed-size mapping each, made
#     resident page by page as they first fill: about half an hour of play)
#     are counted apart: the resident part and the size of those mappings
#     (the only anonymous no-reserve mappings advised for huge pages, VmFlags
#     "nr" and "hg") come from /proc/PID/smaps, and when the total still
#     rises a second verdict judges the rest alone, naming the tables'
#     ceiling, so a 20-minute run shows whether anything but them grows;
#   - the frame times around the demo's card save (it writes its save while
#     booting): the longest frame and the longest frame's work (the frame
#     without the pacer's wait) in the runtime perf lines that span the save
#     and the card's sync after it (one second at most), against the longest
#     of the untouched lines after them, with the 2 ms bar.
# Everything the run wrote (home, cards, slots, the product's output) stays
# in BUILD_DIR/soak.
set -euo pipefail

if [ "${1:-}" = "--under-xvfb" ]; then
  shift
  build=$1 minutes=$2
  shift 2
  out="$build/soak"
  log="$out/run.log"
  samples="$out/rss.txt"
  rm -rf "$out"
  mkdir -p "$out/home" "$out/saves"
  : >"$log"
  : >"$samples"
  quiet=${TW_SOAK_QUIET:-30}
  every=${TW_SOAK_SAMPLE:-10}
  interval_ms=250
  # The product's output and the script's markers share one appending log,
  # so their order is the order they happened in.
  HOME="$out/home" SDL_AUDIODRIVER=dummy PSX_RUNTIME_PERF_DIAG=1 PSX_RUNTIME_PERF_DIAG_MS=$interval_ms \
    "$build/tarnwheel" --no-launcher --game "$build/demo/game.toml" --disc "$build/demo/demo.cue" \
    --memcard-dir "$out/saves" "$@" >>"$log" 2>&1 &
  pid=$!
  stop() {
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 20); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  }
  trap stop EXIT
  for _ in $(seq 1 600); do
    grep -q "tarnwheel runtime: executing from PC=" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "soak: the product ended early; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
  keys=(Left Right Up Down Return z x a s q w Escape BackSpace space F7 F8 F6 F9 Tab f)
  command -v xdotool >/dev/null 2>&1 || { echo "soak: xdotool is needed for the random keys" >&2; exit 1; }
  xdotool mousemove 640 512 || true
  start=$(date +%s)
  end=$((start + minutes * 60))
  next=$start
  keyed=0
  saved=0
  card="$out/saves/card1.mcd"
  while :; do
    now=$(date +%s)
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "soak: the product ended during the run at $((now - start)) s; the end of its output:" >&2
      tail -n 30 "$log" >&2
      exit 1
    fi
    if [ "$now" -ge "$next" ]; then
      rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
      anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status")
      # The recorder tables' resident and mapped kB (see the header).
      tables=$(awk '/^[0-9a-f]+-[0-9a-f]+ / {size = 0; rss = 0} /^Size:/ {size = $2} /^Rss:/ {rss = $2}
                    /^VmFlags:/ && / nr( |$)/ && / hg( |$)/ {r += rss; s += size} END {print r + 0, s + 0}' "/proc/$pid/smaps")
      echo "$((now - start)) $rss $anon $tables" >>"$samples"
      next=$((next + every))
    fi
    [ "$now" -ge "$end" ] && break
    # The demo's card save, as its directory frame reaches the card file
    # (written in place as the game writes it): marked in the log.
    if [ "$saved" = 0 ] && [ "$(od -An -tx1 -j128 -N1 "$card" 2>/dev/null | tr -d ' ')" = 51 ]; then
      echo "soak: card save seen" >>"$log"
      saved=1
    fi
    if [ $((now - start)) -ge "$quiet" ]; then
      if [ "$keyed" = 0 ]; then
        echo "soak: keys start" >>"$log"
        keyed=1
      fi
      key=${keys[RANDOM % ${#keys[@]}]}
      xdotool keydown "$key" || true
      sleep "0.$((RANDOM % 4))$((RANDOM % 10))"
      xdotool keyup "$key" || true
      sleep "0.$((RANDOM % 3))$((RANDOM % 10))"
    else
      sleep 0.1
    fi
  done
  stop
  trap - EXIT
  python3 - "$samples" "$log" "$interval_ms" <<'EOF'
import re, sys
samples_path, log_path, interval_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = [tuple(int(v) for v in line.split()) for line in open(samples_path) if len(line.split()) == 5]
if not rows:
    print("soak: no samples taken")
    sys.exit(1)
print("  time   VmRSS MB  RssAnon MB  change MB  tables MB  rest MB")
first = rows[0][1]
for t, rss, anon, tables, _ in rows:
    print("%3d:%02d  %8.1f  %10.1f  %+9.1f  %9.1f  %7.1f"
          % (t // 60, t % 60, rss / 1024, anon / 1024, (rss - first) / 1024, tables / 1024, (rss - tables) / 1024))
# Growth over the run's second half: the mean of the last three samples
# against the mean of the three around the middle.
n = len(rows)
mid = n // 2
span = (rows[-1][0] - rows[mid][0]) / 60 if n > 1 else 0
def judge(value):
    def mean(rs):
        return sum(value(r) for r in rs) / max(1, len(rs)) / 1024
    middle, last = mean(rows[max(0, mid - 1):mid + 2]), mean(rows[-3:])
    allowed = max(4.0, 0.02 * middle)
    return middle, last, last - middle, allowed, last - middle < allowed
middle, last, rise, allowed, flat = judge(lambda r: r[1])
print("soak: %s: %.1f MB at the middle, %.1f MB at the end (%+.1f MB over the last %.1f min; bar %.1f MB); "
      "peak %.1f MB" % ("memory levelled off" if flat else "memory still rising", middle, last, rise, span, allowed,
                        max(r[1] for r in rows) / 1024))
if not flat:
    middle, last, rise, allowed, flat = judge(lambda r: r[1] - r[3])
    filled, ceiling = rows[-1][3] / 1024, rows[-1][4] / 1024
    print("soak: %s: all but the GPU's recorder tables: %.1f MB at the middle, %.1f MB at the end "
          "(%+.1f MB over the last %.1f min; bar %.1f MB); the tables hold %.1f of their fixed %.1f MB, "
          "so memory stays under %.1f MB"
          % ("the rest levelled off" if flat else "the rest still rising", middle, last, rise, span, allowed,
             filled, ceiling, last + ceiling))

# Frame times around the card save.
cadence = re.compile(r"runtime cadence: .*longest frame=([0-9.]+) ms work=([0-9.]+) ms")
lines = open(log_path, errors="replace").read().splitlines()
seen = next((i for i, l in enumerate(lines) if l.startswith("soak: card save seen")), None)
# The save is seen within a tenth of a second: the perf line before the mark
# may be the one that spans it.
saved_at = None
if seen is not None:
    saved_at = seen
    for i in range(seen - 1, -1, -1):
        if cadence.search(lines[i]):
            saved_at = i
            break
keys_at = next((i for i, l in enumerate(lines) if l.startswith("soak: keys start")), len(lines))
if saved_at is None:
    print("soak: frame times: the demo's card save line was not seen")
    sys.exit(0)
after = [cadence.search(l) for l in lines[saved_at:keys_at]]
after = [(float(m.group(1)), float(m.group(2))) for m in after if m]
# The line that may span the save, the one that does, and the lines of the
# sync that follows it within a second.
n_save = 2 + (1000 + interval_ms - 1) // interval_ms
during, quiet = after[:n_save], after[n_save:]
if not during or not quiet:
    print("soak: frame times: too few perf lines after the card save (%d); lengthen TW_SOAK_QUIET" % len(after))
    sys.exit(0)
fd, wd = max(f for f, _ in during), max(w for _, w in during)
fq, wq = max(f for f, _ in quiet), max(w for _, w in quiet)
ok = fd <= fq + 2.0
print("soak: frame times: during the card save longest frame %.2f ms (work %.2f ms) over %d perf lines; "
      "without a save longest frame %.2f ms (work %.2f ms) over %d lines; %+.2f ms (bar +2 ms): %s"
      % (fd, wd, len(during), fq, wq, len(quiet), fd - fq, "met" if ok else "NOT met"))
EOF
  echo "soak: product output, samples and files in $out"
  exit 0
fi

build=${1:?usage: tools/soak.sh BUILD_DIR [MINUTES] [program arguments...]}
minutes=${2:-20}
shift
[ $# -gt 0 ] && shift
case "$minutes" in
  '' | *[!0-9]*) echo "soak: MINUTES must be a whole number of minutes, not '$minutes'" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
if [ -z "${TW_SOAK_NO_BUILD:-}" ]; then
  TW_BUILD_ONLY=1 bash "$root/tools/run-demo.sh" "$build"
fi
echo "soak: playing the demo under Xvfb for $minutes minutes"
exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --under-xvfb "$build" "$minutes" "$@"
