// Guest instructions per second through dirty_ram_dispatch on ALU-heavy,
// load/store-heavy and branch-heavy loops held in RAM written at run time
// (no device attached: the loops alone), and on the real-program mix: the
// interpreter tests' sort, CRC, sieve and block-move programs built for the
// R3000, run with every device initialised and the cycle service live (root
// counters counting, the GPU's vertical blank raising its interrupt, which
// is unmasked and delivered to a handler that acknowledges it and returns
// with RFE). The three loops also run with PGXP on in CPU mode (every load,
// store and ALU instruction calls its shadow hook), against themselves with
// PGXP off in the same run. The mix reports guest instructions per second (insns_per_s),
// guest seconds per second (guest_s_per_s: guest cycles at 33,868,800 Hz
// over wall time) and the interrupts delivered per guest second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_machine.h"
#include "core/hooks/cpu_state.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/gte/pgxp.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/machine/timers.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/cdrom/mdec.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"

namespace {

constexpr uint32_t B = 0x80100000u;
constexpr uint32_t D = 0x80180000u;

using bench_machine::I;
using bench_machine::R;

void init_machine(CPUState* cpu) {
  bench_machine::init_memory_once();
  bench_machine::reset_cpu(cpu);
}

// Loops over r1 iterations; the body is given, then ADDIU r1,-1; BNE r1,r0; NOP.
void run_loop(benchmark::State& state, const std::vector<uint32_t>& body) {
  CPUState cpu;
  init_machine(&cpu);
  std::vector<uint32_t> code = body;
  const int32_t back = -int32_t(code.size() + 2);
  code.push_back(I(0x09, 1, 1, 0xFFFF));
  code.push_back(I(0x05, 1, 0, uint32_t(back)));
  code.push_back(0);
  for (size_t i = 0; i < code.size(); ++i) psx_write_word(B + 4 * uint32_t(i), code[i]);
  const uint32_t stop = B + 4 * uint32_t(code.size());
  uint64_t insns = 0;
  for (auto _ : state) {
    cpu.gpr[1] = 100000;
    cpu.gpr[8] = D;
    const uint64_t before = g_dirty_ram_insns_run;
    uint32_t pc = B;
    while (dirty_ram_dispatch(&cpu, pc, stop) == 1 && cpu.pc != stop && cpu.pc != 0) pc = cpu.pc;
    insns += g_dirty_ram_insns_run - before;
  }
  state.SetItemsProcessed(int64_t(insns));
}

void BM_InterpAlu(benchmark::State& state) {
  run_loop(state, {R(0x21, 2, 3, 4), R(0x26, 4, 5, 6), R(0x00, 0, 6, 7, 3), R(0x25, 7, 2, 2), R(0x23, 2, 5, 3),
                   I(0x09, 3, 3, 17), R(0x2B, 3, 2, 9), R(0x24, 9, 4, 10), R(0x02, 0, 10, 11, 1),
                   I(0x0D, 11, 5, 0x55)});
}
void BM_InterpLoadStore(benchmark::State& state) {
  run_loop(state, {I(0x23, 8, 2, 0), I(0x2B, 8, 2, 4), I(0x23, 8, 3, 8), I(0x29, 8, 3, 12), I(0x25, 8, 4, 12),
                   I(0x28, 8, 4, 16), I(0x20, 8, 5, 16), I(0x2B, 8, 5, 20), I(0x23, 8, 6, 20), I(0x21, 8, 7, 2)});
}
void BM_InterpBranch(benchmark::State& state) {
  // Taken and untaken branches, each with a useful delay slot.
  run_loop(state, {I(0x04, 0, 0, 1), I(0x09, 2, 2, 1), I(0x05, 0, 0, 5), I(0x09, 3, 3, 1), I(0x07, 2, 0, 1),
                   I(0x09, 4, 4, 1), I(0x01, 0, 1, 1), I(0x09, 5, 5, 1)});
}

// A loop with PGXP on in CPU mode for its duration.
template <void (*Loop)(benchmark::State&)>
void with_pgxp_cpu_mode(benchmark::State& state) {
  pgxp_set_enabled(1);
  pgxp_set_cpu_mode(1);
  Loop(state);
  pgxp_set_cpu_mode(0);
  pgxp_set_enabled(0);
}
void BM_InterpAluPgxpCpuMode(benchmark::State& state) { with_pgxp_cpu_mode<BM_InterpAlu>(state); }
void BM_InterpLoadStorePgxpCpuMode(benchmark::State& state) { with_pgxp_cpu_mode<BM_InterpLoadStore>(state); }
void BM_InterpBranchPgxpCpuMode(benchmark::State& state) { with_pgxp_cpu_mode<BM_InterpBranch>(state); }

BENCHMARK(BM_InterpAlu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpLoadStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpBranch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpAluPgxpCpuMode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpLoadStorePgxpCpuMode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpBranchPgxpCpuMode)->Unit(benchmark::kMillisecond);

#ifdef TW_BENCH_GUEST_DIR
constexpr uint32_t kLoad = 0x80010000u;
constexpr uint32_t kReturn = 0x80170000u;  // the programs' return address and stop
constexpr uint32_t kHandler = 0x80000100u;

// Where the interrupt check sends a delivered interrupt: the handler, run
// by the interpreter like everything else here.
void interp_only_dispatch(CPUState* cpu, uint32_t pc) {
  for (int i = 0; i < 100 && pc != 0; ++i) {
    if (dirty_ram_dispatch(cpu, pc, 0) != 1) return;
    pc = cpu->pc;
  }
}
const PsxBiosImage kImage = {0, 0, 0, 0, 0, 524288, 0, 0, "", "bench-interp", 0};
const PsxBiosBackend kBackend = {&kImage, interp_only_dispatch, nullptr, nullptr, 0, nullptr, 0};

void init_live_machine(CPUState* cpu) {
  init_machine(cpu);  // the zero BIOS image, the bus and the CPU record
  psx_irq_set_cause_ptr(&cpu->cop0[PSX_COP0_CAUSE]);
  dirty_ram_reset_env_cache();
  dirty_ram_interp_reset_env_cache();
  dirty_ram_ld_delay_discard();
  interrupts_init();
  interrupt_check_reset_for_init();
  timers_init();
  dma_init();
  gpu_init();
  mdec_init();
  spu_init();
  sio_init();
  cdrom_init("");
  psx_cycles_reset_for_boot();
  psx_cycles_resync_after_restore(cpu);
  g_psx_icache_active = 0;
  cpu->load_last_reg = PSX_NO_REG;
  cpu->load_slot_reg = PSX_NO_REG;
  psx_bios_activate(&kBackend);
  // The RAM exception vector points at the handler: acknowledge every line,
  // return to EPC with RFE in the jump's delay slot.
  psx_write_word(0x80000080u, 0x3C1A0000u | ((kHandler + 0x8000u) >> 16));  // LUI k0
  psx_write_word(0x80000084u, 0x275A0000u | (kHandler & 0xFFFFu));          // ADDIU k0
  const uint32_t handler[] = {0x3C1B1F80u, 0xAF601070u, 0x401A7000u, 0x00000000u, 0x03400008u, 0x42000010u};
  for (uint32_t i = 0; i < 6; ++i) psx_write_word(kHandler + 4 * i, handler[i]);
  psx_write_word(0x1F801074u, 1);  // I_MASK: the vertical blank
  cpu->cop0[PSX_COP0_SR] = 0x401;  // interrupts enabled, the controller's line unmasked
}

std::vector<uint32_t> read_program(const char* name) {
  std::ifstream f(std::string(TW_BENCH_GUEST_DIR) + "/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) words[i / 4] |= uint32_t(uint8_t(bytes[i])) << (8 * (i % 4));
  return words;
}

void BM_InterpRealProgramMix(benchmark::State& state) {
  CPUState cpu;
  init_live_machine(&cpu);
  std::vector<std::vector<uint32_t>> programs;
  for (const char* name : {"interp_sort.bin", "interp_crc.bin", "interp_sieve.bin", "interp_memory.bin"}) {
    programs.push_back(read_program(name));
    if (programs.back().empty()) {
      state.SkipWithError("guest program missing");
      return;
    }
  }
  uint64_t insns = 0, cycles = 0, irqs = 0;
  double seconds = 0;
  for (auto _ : state) {
    const uint64_t i0 = g_dirty_ram_insns_run, c0 = psx_cycle_count, q0 = g_irq_deliver_count;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& image : programs) {
      // Loaded through the bus, as a loader writes code.
      for (size_t w = 0; w < image.size(); ++w) psx_write_word(kLoad + 4 * uint32_t(w), image[w]);
      dirty_ram_mark_executable_range(kLoad & 0x1FFFFFu, uint32_t(4 * image.size()) + 0x1000);
      cpu.gpr[29] = 0x801FFF00u;
      cpu.gpr[31] = kReturn;
      uint32_t pc = kLoad;
      while (pc != kReturn && dirty_ram_dispatch(&cpu, pc, kReturn) == 1 && cpu.pc != 0) pc = cpu.pc;
      if (pc != kReturn) {
        state.SkipWithError("a program did not return");
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    insns += g_dirty_ram_insns_run - i0;
    cycles += psx_cycle_count - c0;
    irqs += g_irq_deliver_count - q0;
  }
  psx_bios_active = nullptr;
  psx_irq_set_cause_ptr(nullptr);
  memory_set_sr_ptr(nullptr);
  if (seconds > 0 && cycles > 0) {
    state.counters["insns_per_s"] = double(insns) / seconds;
    state.counters["guest_s_per_s"] = double(cycles) / 33868800.0 / seconds;
    state.counters["irqs_per_guest_s"] = double(irqs) / (double(cycles) / 33868800.0);
  }
}
BENCHMARK(BM_InterpRealProgramMix)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

