// SHA-256 over 64 MiB in memory, accelerated and portable paths; and over a
// file named by PSX_SHA256_FILE (opened, read and hashed on every
// iteration, the digest shown as the label). bench/psx_sha256.sh makes one
// file and times sha256sum on it and this program's file benchmark on the
// same file, so both hash the same bytes the same way.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disc/psx_sha256.h"

namespace {

const std::vector<uint8_t>& data64() {
  static const std::vector<uint8_t> v = [] {
    std::vector<uint8_t> d(64u << 20);
    uint32_t x = 0x12345678;
    for (auto& b : d) {
      x = x * 1664525u + 1013904223u;
      b = uint8_t(x >> 24);
    }
    return d;
  }();
  return v;
}

void BM_Sha256_64MiB(benchmark::State& state) {
  const bool accel = state.range(0) != 0;
  if (accel && !psx_sha256_use_accel(1)) {
    state.SkipWithError("no SHA instructions");
    return;
  }
  if (!accel) psx_sha256_use_accel(0);
  const auto& d = data64();
  uint8_t out[32];
  for (auto _ : state) {
    psx_sha256_compute(d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
  psx_sha256_use_accel(1);
}
BENCHMARK(BM_Sha256_64MiB)->Arg(1)->Arg(0)->ArgName("accel")->Unit(benchmark::kMillisecond);

void BM_Sha256_File(benchmark::State& state) {
  const char* path = std::getenv("PSX_SHA256_FILE");
  if (path == nullptr || path[0] == 0) {
    state.SkipWithError("PSX_SHA256_FILE not set (bench/psx_sha256.sh sets it)");
    return;
  }
  std::vector<uint8_t> buf(1u << 20);
  uint8_t out[32] = {};
  int64_t bytes = 0;
  for (auto _ : state) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
      state.SkipWithError("file not readable");
      return;
    }
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
      psx_sha256_update(&ctx, buf.data(), n);
      bytes += int64_t(n);
    }
    std::fclose(f);
    psx_sha256_final(&ctx, out);
  }
  std::string hex;
  for (uint8_t b : out) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  state.SetLabel(hex);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Sha256_File)->Unit(benchmark::kMillisecond);

}  // namespace
