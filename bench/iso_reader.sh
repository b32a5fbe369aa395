#!/usr/bin/env bash
# Disc reads against the reference tools, warm cache, one run:
#  - every cooked sector of a 100 MiB BIN through iso_read_sector vs `cat`
#  - every raw sector of a CHD through iso_read_raw_sector vs `chdman extractcd`
set -euo pipefail
build=${BUILD_DIR:-build/release}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp" <<'PY'
import os, random, sys
d = sys.argv[1]
def bcd(v): return ((v // 10) << 4) | (v % 10)
text = (b"The quick brown fox jumps over the lazy dog. 0123456789 " * 40)[:2048]
def data_sector(lba, payload):
    f = lba + 150
    return (b"\x00" + b"\xff" * 10 + b"\x00" + bytes([bcd(f // 4500), bcd(f // 75 % 60), bcd(f % 75), 2])
            + b"\x00\x00\x08\x00\x00\x00\x08\x00" + payload + b"\x00" * 280)
rnd = random.Random(1)
noise = [os.urandom(2048) for _ in range(64)]
# 100 MiB single BIN: data sectors, a quarter of them incompressible.
with open(os.path.join(d, "big.bin"), "wb") as f:
    for lba in range(44582):
        f.write(data_sector(lba, noise[lba % 64] if lba % 4 == 0 else text))
# A CD of about 40 MiB for the CHD: a data track and an audio track.
import math
with open(os.path.join(d, "t1.bin"), "wb") as f:
    for lba in range(9000):
        f.write(data_sector(lba, noise[lba % 64] if lba % 8 == 0 else text))
with open(os.path.join(d, "t2.bin"), "wb") as f:
    frame = bytearray()
    for i in range(588 * 8000):
        v = int(8000 * math.sin(i / 40.0)) + rnd.randint(-300, 300)
        b = (v & 0xFFFF).to_bytes(2, "little")
        frame += b + b
        if len(frame) >= 1 << 20:
            f.write(frame); frame = bytearray()
    f.write(frame)
open(os.path.join(d, "cd.cue"), "w").write(
    'FILE "t1.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
    'FILE "t2.bin" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n')
PY
chdman createcd -np 3 -i "$tmp/cd.cue" -o "$tmp/cd.chd" >/dev/null 2>&1

best() {  # best of N wall-clock runs of a command, in microseconds
  local n=$1; shift
  local b=""
  for _ in $(seq "$n"); do
    local s e t
    s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
    t=$(( (e - s) / 1000 ))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  echo "$b"
}
extract() { rm -f "$tmp/x.cue" "$tmp/x.bin"; chdman extractcd -i "$tmp/cd.chd" -o "$tmp/x.cue" -ob "$tmp/x.bin"; }

cat "$tmp/big.bin" >/dev/null
cat_us=$(best 5 cat "$tmp/big.bin")
chdman_us=$(best 3 extract)
json=$(TW_BENCH_BIN="$tmp/big.bin" TW_BENCH_CHD="$tmp/cd.chd" "$build/bench_iso_reader" \
  --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true)
read -r bin_us chd_us < <(python3 -c '
import json, sys
b = {x["name"]: x for x in json.load(sys.stdin)["benchmarks"]}
us = lambda n: int(b[n]["real_time"] * {"ms": 1000, "us": 1, "ns": 0.001}[b[n]["time_unit"]])
print(us("BM_BinCookedSectors_mean"), us("BM_ChdRawSectors_mean"))' <<<"$json")
echo "cooked sectors of a 100 MiB BIN: tarnwheel ${bin_us} us, cat ${cat_us} us"
echo "raw sectors of a CHD ($(stat -c %s "$tmp/cd.chd") bytes): tarnwheel ${chd_us} us, chdman extractcd ${chdman_us} us"
python3 -c "print('ratios: bin/cat %.2f (bar 1.5), chd/chdman %.2f (bar 1.25)' % ($bin_us / $cat_us, $chd_us / $chdman_us))"
