// Load acceleration. The game polls the library's vertical-blank counter
// query (mode -1) in busy loops, most of all on loading screens; running the
// guest function costs host time for nothing. This module replays that one
// path natively, instruction by instruction as far as guest time, registers,
// stack stores and interrupt check points go, and at registered call sites
// while the CD-ROM loads first jumps guest time to the next device event.
//
// State: the configured guest addresses, four switches, two site lists of
// at most 48 return addresses with their hit and cycle counters, and the
// call statistics. Invariants: a call that is not handled changes nothing
// but the statistics; a handled call leaves r2 = the counter, r3 = the
// cached root counter 1 value, three words below the caller's stack pointer,
// every other register as it was, and the cycles the guest path costs. The
// two device registers are timed, never read.
#include "core/cpu/load_accel.h"

#include <cstdio>

#include "core/hooks/device_calls.h"
#include "core/hooks/diag_hooks.h"
#include "core/cpu/instruction_timing.h"
#include "core/hooks/interp_hooks.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/data_shards.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"

namespace {

constexpr uint32_t kGpuStatReg = 0x1F801814u;
constexpr uint32_t kTimer1Reg = 0x1F801110u;
constexpr uint32_t kLibHi = 0x80090000u;  // the library's data page (lui 0x8009)
constexpr uint32_t kMaxSites = 48;
constexpr uint32_t kHorizonMin = 65, kHorizonMax = 1200000;

struct Config {
  uint32_t func, counter, gpustat_ptr, timer1_ptr, timer1_cache;
};
Config s_cfg{};

int s_enabled = 1;
int s_horizon_enabled = 1;
int s_extra_horizon_enabled = 1;
int s_horizon_any = 0;

struct SiteList {
  uint32_t site[kMaxSites];
  uint32_t count;
  uint64_t hits, cycles;
};
SiteList s_sites{}, s_extra{};

struct Stats {
  uint64_t calls, handled, fallback_mode, fallback_diagnostic, fallback_layout;
};
Stats s_stats{};

constexpr uint32_t R(uint32_t n) { return 1u << n; }

bool site_in(const SiteList& l, uint32_t a) {
  for (uint32_t i = 0; i < l.count; ++i)
    if (l.site[i] == a) return true;
  return false;
}

void site_add(SiteList& l, uint32_t a) {
  if (a == 0 || l.count >= kMaxSites || site_in(l, a)) return;
  l.site[l.count++] = a;
}

// The instruction step and the cache fetch of the guest path.
inline void step(CPUState* cpu, uint32_t regmask) { psx_cyc_step_inline(cpu, regmask); }
inline void fetch(CPUState* cpu, uint32_t address) {
  if (g_psx_icache_active != 0) psx_icache_fetch(cpu, address);
}

// A load's cost owed like the one-cycle charge of the instruction step:
// into the native accumulator or the instruction-cycle batch, charged at
// once only when the batch would reach its limit (the service point).
inline void charge_deferred(uint32_t c) {
  if ((g_ls_replay_active | int32_t(g_event_step_conservative) | psx_in_device_service) != 0) {
    psx_advance_cycles_inline(c);
    return;
  }
  if (uint32_t* acc = g_psx_cyc_local_acc) {
    const uint32_t v = *acc;
    if (v + c > 0x0FFFFFFFu) psx_advance_cycles_inline(c);
    else *acc = v + c;
    return;
  }
  if (g_psx_cyc_bb_defer > 0) {
    g_psx_cyc_batch += c;
    return;
  }
  const uint32_t b = g_psx_cyc_batch;
  if (b == 0) {
    if (psx_cycle_count >= psx_next_service_cycle) {
      psx_advance_cycles_inline(c);
      return;
    }
    const uint64_t dist = psx_next_service_cycle - psx_cycle_count;
    const uint32_t limit = dist < 64 ? uint32_t(dist) : 64u;
    if (c >= limit) {
      psx_advance_cycles_inline(c);
      return;
    }
    g_psx_cyc_batch_limit = limit;
    g_psx_cyc_batch = c;
    return;
  }
  if (b + c >= g_psx_cyc_batch_limit) psx_advance_cycles_inline(c);
  else g_psx_cyc_batch = b + c;
}

// A timed word load of the replay. RAM takes the inline path while no
// record, replay or shard capture watches loads: the timed load's
// bookkeeping, a direct read and a deferred charge (no poll-proof cycles).
inline uint32_t load(CPUState* cpu, bool inline_ok, uint32_t address, uint32_t rt, uint32_t regmask) {
  if (inline_ok && (address & 0x1F800000u) == 0) {
    const uint32_t off = address & (PSX_RAM_SIZE - 1) & ~3u;
    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t v = uint32_t(ram[off]) | uint32_t(ram[off + 1]) << 8 | uint32_t(ram[off + 2]) << 16 |
                       uint32_t(ram[off + 3]) << 24;
    if (g_psx_load_delay == 0) return v;
    psx_cyc_load_bookkeeping(cpu, rt, regmask);
    cpu->load_last_cost = 5;
    charge_deferred(cpu->load_slot_reg == PSX_NO_REG ? 7u : 5u);
    cpu->load_last_reg = uint8_t(rt);
    return v;
  }
  return psx_cyc_load_word_slow(cpu, address, rt, regmask);
}

inline void store(CPUState* cpu, uint32_t address, uint32_t value, uint32_t pc) {
  g_debug_last_store_pc = pc;
  cpu->write_word(address, value);
}

// Guest time straight to the next device event, at a site that waits for
// the CD-ROM.
void event_horizon(CPUState* cpu) {
  if (!s_horizon_enabled) return;
  const uint32_t site = cpu->gpr[31];
  const bool main_site = site_in(s_sites, site);
  const bool extra_site = !main_site && site_in(s_extra, site);
  if (!(s_horizon_any || main_site || (extra_site && s_extra_horizon_enabled))) return;
  if (!cdrom_load_in_progress()) return;
  uint32_t n = cycles_to_next_event();
  if (n <= 64) n = cdrom_cycles_to_irq(0xFFFFFFFFu);
  if (n < kHorizonMin || n > kHorizonMax) return;
  psx_advance_cycles_inline(n);
  SiteList& l = extra_site ? s_extra : s_sites;
  ++l.hits;
  l.cycles += n;
}

// The guest's mode -1 path at F, as its instructions charge time:
//   F+0   lui v0,0x8009 / lw v0,gpustat_ptr / lui v1,0x8009 / lw v1,timer1_ptr
//   F+16  addiu sp,-32 / sw ra,24(sp) / sw s1,20(sp) / sw s0,16(sp)
//   F+32  lw s0,0(v0) / lw v0,0(v1) / lui v1,0x8009 / lw v1,timer1_cache
//   F+48  nop / subu v0,v0,v1 / bltz a0,F+64 / andi s1,v0,0xffff
//   F+64  lui v0,0x8009 / lw v0,counter / j F+304 / nop
//   F+304 lw ra,24(sp) / lw s1,20(sp) / lw s0,16(sp) / addiu sp,32
//   F+320 jr ra / nop
void replay(CPUState* cpu, const Config& c) {
  const uint32_t f = c.func;
  uint32_t* r = cpu->gpr;
  if (g_psx_load_delay < 0) psx_load_delay_enabled();
  const bool inline_ok = (g_ls_mode | g_ds_recording) == 0;

  fetch(cpu, f);
  step(cpu, R(2));
  r[2] = kLibHi;
  r[2] = load(cpu, inline_ok, c.gpustat_ptr, 2, R(2));
  step(cpu, R(3));
  r[3] = kLibHi;
  r[3] = load(cpu, inline_ok, c.timer1_ptr, 3, R(3));

  fetch(cpu, f + 16);
  step(cpu, R(29));
  r[29] -= 32;
  step(cpu, R(31) | R(29));
  store(cpu, r[29] + 24, r[31], f + 20);
  step(cpu, R(17) | R(29));
  store(cpu, r[29] + 20, r[17], f + 24);
  step(cpu, R(16) | R(29));
  store(cpu, r[29] + 16, r[16], f + 28);

  fetch(cpu, f + 32);
  psx_cyc_load_word_timing_only(cpu, kGpuStatReg, 16, R(2));
  r[16] = 0;
  psx_cyc_load_word_timing_only(cpu, kTimer1Reg, 2, R(3));
  r[2] = 0;
  step(cpu, R(3));
  r[3] = kLibHi;
  r[3] = load(cpu, inline_ok, c.timer1_cache, 3, R(3));

  fetch(cpu, f + 48);
  step(cpu, 0);
  step(cpu, R(2) | R(3));
  r[2] -= r[3];
  step(cpu, R(4));
  step(cpu, R(2) | R(17));
  r[17] = r[2] & 0xFFFFu;

  psx_check_interrupts_at(cpu, f + 64);

  fetch(cpu, f + 64);
  step(cpu, R(2));
  r[2] = kLibHi;
  r[2] = load(cpu, inline_ok, c.counter, 2, R(2));
  step(cpu, 0);
  step(cpu, 0);

  psx_check_interrupts_at(cpu, f + 304);

  fetch(cpu, f + 304);
  const uint32_t sp = r[29];
  r[31] = load(cpu, inline_ok, sp + 24, 31, R(29));
  r[17] = load(cpu, inline_ok, sp + 20, 17, R(29));
  r[16] = load(cpu, inline_ok, sp + 16, 16, R(29));
  step(cpu, R(29));
  r[29] += 32;

  fetch(cpu, f + 320);
  step(cpu, R(31));
  step(cpu, 0);
  psx_check_interrupts_at(cpu, r[31]);
  cpu->pc = r[31];
}

}  // namespace

extern "C" {

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                                   uint32_t timer1_cache) {
  s_cfg = Config{func, counter, gpustat_ptr, timer1_ptr, timer1_cache};
}

int psx_vsync_query_hle_set_enabled(int flag) { return s_enabled = flag != 0; }
int psx_vsync_query_hle_set_horizon_enabled(int flag) { return s_horizon_enabled = flag != 0; }
int psx_vsync_query_hle_set_extra_horizon_enabled(int flag) { return s_extra_horizon_enabled = flag != 0; }
int psx_vsync_query_hle_set_horizon_any(int flag) { return s_horizon_any = flag != 0; }

void psx_vsync_query_hle_add_event_horizon_site(int address) { site_add(s_sites, uint32_t(address)); }
void psx_vsync_query_hle_add_extra_event_horizon_site(int address) { site_add(s_extra, uint32_t(address)); }

int psx_vsync_query_hle_try(CPUState* cpu, uint32_t pc) {
  if (s_cfg.func == 0 || pc != s_cfg.func) return 0;
  return psx_vsync_query_hle_enter(cpu, s_cfg.func, s_cfg.counter, s_cfg.gpustat_ptr, s_cfg.timer1_ptr,
                                   s_cfg.timer1_cache);
}

int psx_vsync_query_hle_enter(CPUState* cpu, uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                              uint32_t timer1_ptr, uint32_t timer1_cache) {
  ++s_stats.calls;
  if (!s_enabled || cpu->gpr[4] != 0xFFFFFFFFu) {
    ++s_stats.fallback_mode;
    return 0;
  }
  if (g_precise_mode) {
    ++s_stats.fallback_diagnostic;
    return 0;
  }
  if (cpu->read_word(gpustat_ptr) != kGpuStatReg || cpu->read_word(timer1_ptr) != kTimer1Reg) {
    ++s_stats.fallback_layout;
    return 0;
  }
  ++s_stats.handled;
  event_horizon(cpu);
  replay(cpu, Config{func, counter, gpustat_ptr, timer1_ptr, timer1_cache});
  return 1;
}

int psx_vsync_query_hle_stats_json(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const int n = std::snprintf(
      buffer, size,
      "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,\"calls\":%llu,"
      "\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,\"fallback_layout\":%llu,"
      "\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,\"extra_horizon_sites\":%u,"
      "\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
      s_enabled, s_horizon_enabled, s_extra_horizon_enabled, s_horizon_any, (unsigned long long)s_stats.calls,
      (unsigned long long)s_stats.handled, (unsigned long long)s_stats.fallback_mode,
      (unsigned long long)s_stats.fallback_diagnostic, (unsigned long long)s_stats.fallback_layout, s_sites.count,
      (unsigned long long)s_sites.hits, (unsigned long long)s_sites.cycles, s_extra.count,
      (unsigned long long)s_extra.hits, (unsigned long long)s_extra.cycles);
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  return size_t(n) < size ? n : int(size - 1);
}

void psx_vsync_query_hle_horizon_totals(uint64_t* out_hits, uint64_t* out_cycles) {
  if (out_hits) *out_hits = s_sites.hits + s_extra.hits;
  if (out_cycles) *out_cycles = s_sites.cycles + s_extra.cycles;
}

}  // extern "C"
