#!/usr/bin/env bash
# SHA-256 of 64 MiB: our accelerated path (Google Benchmark, in memory)
# against sha256sum on a file of 64 MiB in the page cache (best of 5 runs).
set -euo pipefail
build=${BUILD_DIR:-build/release}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((64 << 20)) /dev/urandom >"$tmp/data"
sha256sum "$tmp/data" >/dev/null
best=""
for _ in 1 2 3 4 5; do
  s=$(date +%s%N); sha256sum "$tmp/data" >/dev/null; e=$(date +%s%N)
  t=$(( (e - s) / 1000 ))
  if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
done
ours=$("$build/bench_psx_sha256" --benchmark_filter='accel:1' --benchmark_format=json \
  | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(int(b["real_time"]*1000) if b.get("time_unit")=="ms" else int(b["real_time"]))')
echo "sha256 64MiB: tarnwheel ${ours} us, sha256sum ${best} us"
python3 -c "print('ratio (ours / sha256sum): %.2f' % ($ours / $best))"
