// IPS and BPS patches applied to a 32 MiB cartridge, as the launcher does
// when the player presses Play with a patch chosen.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "launcher/model/crc32.h"
#include "launcher/model/ips_patch.h"

namespace {

// Builds one IPS and one BPS patch in memory against the same pseudo-random ROM and times applying
// each. The ROM is generated once and shared; the patches are made before the timed loops, so only
// applying and releasing the output is measured. The BPS builder also derives the patched image,
// because the format stores that image's checksum.
constexpr size_t kRomBytes = 32u << 20;

const std::vector<uint8_t>& rom() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> v(kRomBytes);
    std::mt19937 rng(3);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return buf;
}

// Writes a BPS variable-length number, low seven bits first, with the top bit marking the last
// byte. The decrement after each continued byte gives every value a single encoding: 128 becomes
// 00 80, and 32508, the source-read action below, becomes 7C 7C 80.
void put_number(std::vector<uint8_t>& out, uint64_t value) {
  for (;;) {
    const uint8_t x = value & 0x7F;
    value >>= 7;
    if (!value) {
      out.push_back(0x80 | x);
      return;
    }
    out.push_back(x);
    --value;
  }
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// An IPS patch of 4096 records of 64 bytes spread over the ROM (IPS32, as a
// 32 MiB ROM needs 4-byte offsets).
std::vector<uint8_t> ips_patch() {
  std::vector<uint8_t> p = {'I', 'P', 'S', '3', '2'};
  for (uint32_t r = 0; r < 4096; ++r) {
    // The last record starts at 4095 * 8191 = 33542145 and ends 64 bytes on, still inside the
    // 33554432-byte ROM, so the patch never extends it.
    const uint32_t off = r * 8191u;
    // Offset and the two-byte length after it are big-endian, unlike the little-endian checksums
    // of the BPS patch.
    for (int i = 3; i >= 0; --i) p.push_back(uint8_t(off >> (8 * i)));
    p.push_back(0);
    p.push_back(64);
    for (int i = 0; i < 64; ++i) p.push_back(uint8_t(r + i));
  }
  for (char c : {'E', 'E', 'O', 'F'}) p.push_back(uint8_t(c));
  return p;
}

// A BPS patch that keeps the ROM but rewrites 64 bytes in every 8 KiB.
std::vector<uint8_t> bps_patch(std::vector<uint8_t>& target) {
  const auto& src = rom();
  target = src;
  std::vector<uint8_t> p = {'B', 'P', 'S', '1'};
  put_number(p, src.size());
  put_number(p, src.size());
  put_number(p, 0);
  for (size_t pos = 0; pos < src.size(); pos += 8192) {
    // An action holds its length minus one above a two-bit kind. The two lengths, 8128 and 64, add
    // up to the 8192 step, so 4096 rounds cover the ROM exactly.
    put_number(p, ((8128 - 1) << 2) | 0);  // source read
    put_number(p, ((64 - 1) << 2) | 1);    // target read
    for (int i = 0; i < 64; ++i) {
      const uint8_t b = uint8_t(pos / 8192 + i);
      target[pos + 8128 + i] = b;
      p.push_back(b);
    }
  }
  put_le32(p, vantleui_crc32_compute(src.data(), src.size()));
  put_le32(p, vantleui_crc32_compute(target.data(), target.size()));
  // Must come last: this checksum covers all patch bytes before it, including the two checksums
  // just appended.
  put_le32(p, vantleui_crc32_compute(p.data(), p.size()));
  return p;
}

void BM_IpsApply_32MiB(benchmark::State& state) {
  const auto& src = rom();
  const auto patch = ips_patch();
  size_t out_size = 0;
  for (auto _ : state) {
    uint8_t* out = nullptr;
    if (!ips_apply(src.data(), src.size(), patch.data(), patch.size(), &out, &out_size)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out);
    // Freed in every round, or each iteration would leak a whole ROM image; the release therefore
    // counts in the timing.
    std::free(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(out_size));
}

void BM_BpsApply_32MiB(benchmark::State& state) {
  const auto& src = rom();
  std::vector<uint8_t> target;
  const auto patch = bps_patch(target);
  size_t out_size = 0;
  for (auto _ : state) {
    uint8_t* out = nullptr;
    if (!bps_apply(src.data(), src.size(), patch.data(), patch.size(), &out, &out_size)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(out_size));
}

BENCHMARK(BM_IpsApply_32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BpsApply_32MiB)->Unit(benchmark::kMillisecond);

}  // namespace
