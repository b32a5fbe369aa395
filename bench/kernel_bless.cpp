// Kernel-bless queries on bodies already verified, the case the interpreter
// meets at every patch-range end inside the kernel: 4096 bodies asked for
// in a shuffled order, against std::lower_bound over the same sorted entries
// plus the verdict byte, measured in the same run. Items are queries. The
// kernel window at RAM 0 is where the BIOS puts it; the same bodies at
// 0x10000 take the halving search instead of the direct map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/machine/kernel_patch_ranges.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"

namespace {

constexpr uint32_t kBodies = PSX_KBLESS_MAX_BODIES;
constexpr uint32_t kSpan = kBodies * 16, kRomOff = 0x10000;

struct Setup {
  std::vector<PsxKernelBody> bodies;
  std::vector<uint32_t> queries;  // entries in a shuffled order
  PsxBiosImage image{};
  PsxBiosBackend backend{};
};

Setup& setup(uint32_t kLo) {
  static Setup s;
  static uint32_t done = ~0u;
  if (done == kLo) return s;
  done = kLo;
  s = Setup{};
  const std::string path = "/tmp/bench_kernel_bless_bios.bin";
  std::vector<uint8_t> rom(PSX_BIOS_SIZE);
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = uint8_t(i * 131 + 7);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(rom.data(), 1, rom.size(), f);
  std::fclose(f);
  memory_init(path.c_str());
  std::remove(path.c_str());
  // The BIOS copied its kernel: RAM equals the ROM across the window.
  std::memcpy(memory_get_ram_ptr() + kLo, memory_get_bios_ptr() + kRomOff, kSpan);
  for (uint32_t i = 0; i < kBodies; ++i) s.bodies.push_back(PsxKernelBody{kLo + 16 * i, kLo + 16 * i, kLo + 16 * i + 16});
  s.image = PsxBiosImage{kLo, kLo + kSpan, kRomOff, 0, 0, PSX_BIOS_SIZE, 0, 0, "", "bench", 0};
  s.backend = PsxBiosBackend{&s.image, nullptr, nullptr, s.bodies.data(), kBodies, nullptr, 0};
  psx_bios_activate(&s.backend);
  for (const PsxKernelBody& b : s.bodies) s.queries.push_back(b.entry);
  std::shuffle(s.queries.begin(), s.queries.end(), std::mt19937(42));
  for (uint32_t q : s.queries) psx_kernel_bless_dispatchable(q);  // verify every body once
  return s;
}

void BM_KernelBlessDispatchableVerified(benchmark::State& state) {
  Setup& s = setup(uint32_t(state.range(0)));
  const uint32_t* q = s.queries.data();
  uint32_t i = 0, sum = 0;
  for (auto _ : state) {
    sum += uint32_t(psx_kernel_bless_dispatchable(q[i]));
    i = (i + 1) & (kBodies - 1);
  }
  benchmark::DoNotOptimize(sum);
  if (sum != state.iterations()) state.SkipWithError("a verified body was refused");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_KernelBlessDispatchableVerified)->Arg(0)->Arg(0x10000);

// The peer: a library binary search over the same entries and a verdict byte.
void BM_LowerBoundPeer(benchmark::State& state) {
  Setup& s = setup(0);
  std::vector<uint32_t> keys;
  for (const PsxKernelBody& b : s.bodies) keys.push_back(b.entry);
  std::vector<uint8_t> verdict(kBodies, 1);
  const uint32_t* q = s.queries.data();
  uint32_t i = 0, sum = 0;
  for (auto _ : state) {
    const uint32_t off = q[i];
    const auto it = std::lower_bound(keys.begin(), keys.end(), off);
    if (it != keys.end() && *it == off) sum += verdict[size_t(it - keys.begin())] == 1;
    i = (i + 1) & (kBodies - 1);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LowerBoundPeer);

}  // namespace
