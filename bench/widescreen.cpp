// What the widescreen engine and precise slices cost where the game pays for
// them, each against its peer in the same run:
// - BM_InterpAlu_WsOff / _WsTablesFull: guest instructions per second of the
//   interpreter's ALU loop with widescreen off, and at 16:9 native wide with
//   every site table full of 64 sites the loop never hits (so each ADDIU,
//   SLTU and ORI scans the tables and the game's own result stands);
// - BM_SiteHooks / BM_GameCompares: hook calls per second at 16:9 (a mix of
//   compare and bound hooks, each computing the margin afresh) against the
//   plain compares the game would make;
// - BM_ConeResult / BM_ConeContains: aspect-cone results per second over a
//   set of objects in guest RAM (kept-state table, forward vector and queue
//   reads) against the bare cone test;
// - BM_SliceRequestNoFire / BM_CyclesToNextEvent: slice requests per second
//   that do not fire against the event-distance query they are built on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_machine.h"
#include "core/hooks/cpu_state.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "gpu/widescreen/ws_aspect_cone.h"
#include "gpu/widescreen/ws_aspect_cone_math.h"
#include "gpu/widescreen/ws_site_tables.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "runcode/precise_slice.h"

namespace {

constexpr uint32_t B = 0x80100000u;
constexpr uint32_t D = 0x80180000u;

using bench_machine::I;
using bench_machine::R;

void init_machine(CPUState* cpu) {
  if (bench_machine::init_memory_once()) {
    gpu_init();
    gpu_write_gp1(0x08000001);  // 320 wide
  }
  bench_machine::reset_cpu(cpu);
}

void tables(bool full) {
  std::vector<uint32_t> a(64), w(64), k(64, 1);
  for (uint32_t i = 0; i < 64; ++i) {
    a[i] = 0x80040000u + 4 * i;  // far from the loop
    w[i] = I(0x09, 0, 2, 100 + i);
  }
  const int n = full ? 64 : 0;
  gpu_ws_set_explicit_cull_sites(a.data(), n, a.data(), n, a.data(), n);
  gpu_ws_set_slti_lower_cull_sites(a.data(), n);
  gpu_ws_set_negsub_cull_sites(a.data(), n);
  gpu_ws_set_vxrange_cull_sites(a.data(), n);
  gpu_ws_set_depth_cull_sites(a.data(), n);
  gpu_ws_set_plane_nx_sites(a.data(), n);
  gpu_ws_set_xclip_load_sites(a.data(), n);
  gpu_ws_set_cull_keep_sites(a.data(), w.data(), k.data(), n);
  gpu_ws_set_signed_x_bound_sites(a.data(), w.data(), n);
  gpu_ws_set_angle_sites(a.data(), w.data(), n);
  std::vector<uint32_t> cos(64, 724), reg(64, 4);
  gpu_ws_set_aspect_cone(a.data(), w.data(), cos.data(), reg.data(), reg.data(), reg.data(),
                         reg.data(), nullptr, n, 0x80002000u, 4, 20, 1, nullptr, nullptr, nullptr);
  gpu_ws_configure(full ? 16 : 4, full ? 9 : 3, 0, 0, full ? 2 : 0);
}

void run_alu(benchmark::State& state, bool ws) {
  CPUState cpu;
  init_machine(&cpu);
  tables(ws);
  std::vector<uint32_t> code = {R(0x21, 2, 3, 4), R(0x26, 4, 5, 6), R(0x00, 0, 6, 7, 3), R(0x25, 7, 2, 2),
                                R(0x23, 2, 5, 3), I(0x09, 3, 3, 17), R(0x2B, 3, 2, 9), R(0x24, 9, 4, 10),
                                R(0x02, 0, 10, 11, 1), I(0x0D, 11, 5, 0x55)};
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
  tables(false);
}
void BM_InterpAlu_WsOff(benchmark::State& state) { run_alu(state, false); }
void BM_InterpAlu_WsTablesFull(benchmark::State& state) { run_alu(state, true); }

void BM_SiteHooks(benchmark::State& state) {
  CPUState cpu;
  init_machine(&cpu);
  gpu_ws_configure(16, 9, 0, 0, 2);
  int a = -300;
  int64_t calls = 0;
  for (auto _ : state) {
    int s = 0;
    for (int i = 0; i < 1024; ++i) {
      s += psx_ws_cull_slti(a + i, 320);
      s += psx_ws_cull_bltz(a + i);
      s += psx_ws_screen_x_bound(a + i);
      s += psx_ws_cull_sltiu(a + i, 320);
    }
    benchmark::DoNotOptimize(s);
    calls += 4 * 1024;
    a ^= 1;
  }
  state.SetItemsProcessed(calls);
  gpu_ws_configure(4, 3, 0, 0, 0);
}
void BM_GameCompares(benchmark::State& state) {
  volatile int imm = 320;
  int a = -300;
  int64_t calls = 0;
  for (auto _ : state) {
    int s = 0;
    for (int i = 0; i < 1024; ++i) {
      const int v = a + i;
      s += v < imm;
      s += v < 0;
      s += v;
      s += uint32_t(int16_t(v)) < uint32_t(imm);
    }
    benchmark::DoNotOptimize(s);
    calls += 4 * 1024;
    a ^= 1;
  }
  state.SetItemsProcessed(calls);
}

constexpr uint32_t kSite = 0x80014000u, kForward = 0x80002000u, kQueue = 0x80002100u;

void cone_setup() {
  uint8_t* ram = memory_get_ram_ptr();
  const int16_t fwd[3] = {0, 4096, 0};
  std::memcpy(ram + (kForward & 0x1FFFFF), fwd, 6);
  const uint16_t count = 2;
  std::memcpy(ram + (kQueue & 0x1FFFFF), &count, 2);
  for (uint32_t o = 0; o < 256; ++o) ram[0x3000 + o * 16 + 4] = 3;
  const uint32_t addr[] = {kSite}, cos[] = {724}, guard[] = {1};
  const uint32_t qaddr[] = {kQueue, 0, 0}, qmask[] = {1u << 3, 0, 0};
  const int qcap[] = {8, 0, 0};
  gpu_ws_set_aspect_cone(addr, nullptr, cos, nullptr, nullptr, nullptr, nullptr, guard, 1, kForward,
                         4, 20, 1, qaddr, qcap, qmask);
  gpu_ws_configure(16, 9, 0, 0, 2);
  gpu_ws_set_cull_guard_pixels(10);
}

void BM_ConeResult(benchmark::State& state) {
  CPUState cpu;
  init_machine(&cpu);
  cone_setup();
  int64_t n = 0;
  for (auto _ : state) {
    int s = 0;
    for (uint32_t o = 0; o < 256; ++o)
      s += psx_ws_aspect_cone_result(kSite, 1, 0x80003000u + o * 16, int(o * 4) - 512, 400, 0);
    benchmark::DoNotOptimize(s);
    n += 256;
  }
  state.SetItemsProcessed(n);
  gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                         0, 0, 0, 0, nullptr, nullptr, nullptr);
  gpu_ws_set_cull_guard_pixels(0);
  gpu_ws_configure(4, 3, 0, 0, 0);
}
void BM_ConeContains(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    int s = 0;
    for (int o = 0; o < 256; ++o) s += psx_ws_aspect_cone_contains(o * 4 - 512, 400, 0, 0, 4096, 0, 724, 53);
    benchmark::DoNotOptimize(s);
    n += 256;
  }
  state.SetItemsProcessed(n);
}

void BM_SliceRequestNoFire(benchmark::State& state) {
  CPUState cpu;
  init_machine(&cpu);
  interrupts_init();
  setenv("PSX_PRECISE_SLICE", "1", 1);
  psx_precise_slice_init_from_env();
  cpu.cop0[PSX_COP0_SR] = 0x401;
  int64_t n = 0;
  for (auto _ : state) {
    int s = 0;
    for (uint32_t i = 0; i < 1024; ++i) s += psx_slice_block_impl(&cpu, B + 4 * (i & 63), 20, 0);
    benchmark::DoNotOptimize(s);
    n += 1024;
  }
  state.SetItemsProcessed(n);
  unsetenv("PSX_PRECISE_SLICE");
  psx_precise_slice_init_from_env();
}
void BM_CyclesToNextEvent(benchmark::State& state) {
  CPUState cpu;
  init_machine(&cpu);
  interrupts_init();
  int64_t n = 0;
  for (auto _ : state) {
    uint32_t s = 0;
    for (uint32_t i = 0; i < 1024; ++i) s += cycles_to_next_event();
    benchmark::DoNotOptimize(s);
    n += 1024;
  }
  state.SetItemsProcessed(n);
}

BENCHMARK(BM_InterpAlu_WsOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpAlu_WsTablesFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiteHooks);
BENCHMARK(BM_GameCompares);
BENCHMARK(BM_ConeResult);
BENCHMARK(BM_ConeContains);
BENCHMARK(BM_SliceRequestNoFire);
BENCHMARK(BM_CyclesToNextEvent);

}  // namespace
