#!/usr/bin/env bash
# SHA-256 of one 64 MiB file in the page cache, the same bytes both ways:
# sha256sum as a whole process (best of 5) against this program's file
# benchmark (open, read, hash), with the two digests compared.
set -euo pipefail
build=${BUILD_DIR:-build/release}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((64 << 20)) /dev/urandom >"$tmp/data"
theirs_digest=$(sha256sum "$tmp/data" | cut -d' ' -f1)
best=""
for _ in 1 2 3 4 5; do
  s=$(date +%s%N); sha256sum "$tmp/data" >/dev/null; e=$(date +%s%N)
  t=$(( (e - s) / 1000 ))
  if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
done
PSX_SHA256_FILE="$tmp/data" "$build/bench_psx_sha256" --benchmark_filter='BM_Sha256_File' \
  --benchmark_format=json >"$tmp/ours.json"
read -r ours ours_digest < <(python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))["benchmarks"][0]; t=b["real_time"]*(1000 if b.get("time_unit")=="ms" else 1); print(int(t), b.get("label",""))' "$tmp/ours.json")
[ "$ours_digest" = "$theirs_digest" ] || { echo "digests differ: $ours_digest $theirs_digest" >&2; exit 1; }
echo "sha256 of a 64 MiB file: tarnwheel ${ours} us, sha256sum ${best} us (same digest)"
python3 -c "print('ratio (ours / sha256sum): %.2f' % ($ours / $best))"
