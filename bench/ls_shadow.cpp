// What the native-code checks cost when on: a guest RAM store through the
// bus while the load/store shadow records it, against the same store with
// recording off, and one register fingerprint record.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "runcode/ls_shadow.h"
#include "runcode/overlay_loader.h"
#include "bench/bench_machine.h"

namespace {

constexpr uint32_t kData = 0x80180000u;

void BM_RamStore(benchmark::State& state) {
  bench_machine::init_memory_once();
  uint32_t i = 0;
  for (auto _ : state) {
    psx_write_word(kData + ((i & 0x3FF) << 2), i);
    ++i;
  }
}
BENCHMARK(BM_RamStore);

// The trace holds 65536 entries: recording restarts before it fills.
void BM_RamStoreWhileRecording(benchmark::State& state) {
  bench_machine::init_memory_once();
  uint32_t i = 0;
  ls_shadow_record_begin();
  for (auto _ : state) {
    psx_write_word(kData + ((i & 0x3FF) << 2), i);
    if ((++i & 0x7FFF) == 0) {
      state.PauseTiming();
      ls_shadow_record_end(nullptr, nullptr);
      ls_shadow_record_begin();
      state.ResumeTiming();
    }
  }
  ls_shadow_record_end(nullptr, nullptr);
}
BENCHMARK(BM_RamStoreWhileRecording);

void BM_FpRecord(benchmark::State& state) {
  CPUState cpu{};
  OverlayRegsSnap snap;
  for (int r = 0; r < 32; ++r) cpu.gpr[r] = uint32_t(r) * 0x01010101u;
  overlay_regs_snap(&snap, &cpu);
  uint32_t pc = 0x80100000u;
  // The first record allocates the ring: outside the timing.
  overlay_fp_log(pc, &snap, &cpu, 1);
  for (auto _ : state) {
    cpu.gpr[2] = pc;
    overlay_fp_log(pc, &snap, &cpu, 1);
    pc += 4;
  }
}
BENCHMARK(BM_FpRecord);

}  // namespace
