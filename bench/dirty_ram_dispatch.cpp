// Guest instructions per second through dirty_ram_dispatch on ALU-heavy,
// load/store-heavy and branch-heavy loops held in RAM written at run time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"

namespace {

constexpr uint32_t B = 0x80100000u;
constexpr uint32_t D = 0x80180000u;

uint32_t R(uint32_t f, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | f;
}
uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

void init_machine(CPUState* cpu) {
  static bool done = false;
  if (!done) {
    const std::string path = "/tmp/bench_dirty_ram_bios.bin";
    std::vector<char> zero(524288);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(zero.data(), 1, zero.size(), f);
    std::fclose(f);
    memory_init(path.c_str());
    std::remove(path.c_str());
    done = true;
  }
  *cpu = CPUState{};
  memory_set_sr_ptr(&cpu->cop0[PSX_COP0_SR]);
  cpu->read_word = psx_read_word;
  cpu->write_word = psx_write_word;
  cpu->read_half = psx_read_half;
  cpu->write_half = psx_write_half;
  cpu->read_byte = psx_read_byte;
  cpu->write_byte = psx_write_byte;
  cpu->load_last_reg = PSX_NO_REG;
  cpu->load_slot_reg = PSX_NO_REG;
  psx_cycles_reset_for_boot();
  psx_cycles_resync_after_restore(cpu);
  psx_next_service_cycle = ~0ull;  // no devices attached in this harness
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

BENCHMARK(BM_InterpAlu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpLoadStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpBranch)->Unit(benchmark::kMillisecond);

}  // namespace

