#!/usr/bin/env bash
# Disc reads against the reference tools, warm cache:
#  - every cooked sector of a 100 MiB BIN through iso_read_sector vs `cat`
#  - a CHD extracted to a BIN file (open, decode every raw sector, write,
#    close) vs `chdman extractcd` doing the same; the reader's raw sector
#    reads alone are shown beside it
# The data sectors are made as a pressed disc carries them (Mode 2 Form 1
# with EDC and parity), so chdman's default codecs drop their parity and the
# reader rebuilds it, as it does for a real disc.
set -euo pipefail
build=${BUILD_DIR:-build/release}
tools=$(cd "$(dirname "$0")/../tools" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp" "$tools" <<'PY'
import math, os, random, sys
d = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from mkdisc import mode2_form1, bcd
text = (b"The quick brown fox jumps over the lazy dog. 0123456789 " * 40)[:2048]
rnd = random.Random(1)
noise = [bytes(rnd.getrandbits(8) for _ in range(2048)) for _ in range(64)]
# Mode 2 EDC and parity do not cover the address, so each payload's sector is
# made once and only its header changes with the address.
made = {}
def data_sector(lba, payload):
    sec = made.get(payload)
    if sec is None:
        sec = made[payload] = bytearray(mode2_form1(0, payload, False))
    f = lba + 150
    sec[12:16] = bytes([bcd(f // 4500), bcd(f // 75 % 60), bcd(f % 75), 2])
    return bytes(sec)
# 100 MiB single BIN: data sectors, a quarter of them incompressible.
with open(os.path.join(d, "big.bin"), "wb") as f:
    for lba in range(44582):
        f.write(data_sector(lba, noise[lba % 64] if lba % 4 == 0 else text))
# A CD of about 40 MiB for the CHD: a data track and an audio track.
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
json=$(TW_BENCH_BIN="$tmp/big.bin" TW_BENCH_CHD="$tmp/cd.chd" TW_BENCH_OUT="$tmp" "$build/bench_iso_reader" \
  --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true)
read -r bin_us chd_us extract_us < <(python3 -c '
import json, sys
b = {x["name"]: x for x in json.load(sys.stdin)["benchmarks"]}
us = lambda n: int(b[n]["real_time"] * {"ms": 1000, "us": 1, "ns": 0.001}[b[n]["time_unit"]])
print(us("BM_BinCookedSectors_mean"), us("BM_ChdRawSectors_mean"), us("BM_ChdExtractToFile_mean"))' <<<"$json")
echo "cooked sectors of a 100 MiB BIN: tarnwheel ${bin_us} us, cat ${cat_us} us"
echo "CHD of a pressed CD ($(stat -c %s "$tmp/cd.chd") bytes) extracted to a BIN file: tarnwheel ${extract_us} us, chdman extractcd ${chdman_us} us (raw sector reads alone: ${chd_us} us)"
python3 -c "print('ratios: bin/cat %.2f (bar 1.5), chd extract/chdman %.2f (bar 1.25)' % ($bin_us / $cat_us, $extract_us / $chdman_us))"
