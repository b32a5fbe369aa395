// The R3000A interpreter for guest code without a trusted native translation,
// and the dispatcher that runs it. Time is charged through the same step and
// timed loads as translated code, so devices see the same machine either way.
#include "runcode/dirty_ram_interp.h"

#include <stdlib.h>
#include <string.h>

#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/data_shards.h"
#include "core/gte.h"
#include "core/interrupt_check.h"
#include "core/interrupts.h"
#include "core/kernel_patch_ranges.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/timed_loads.h"
#include "core/traps.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "host/host_frame.h"
#include "runcode/overlay_loader.h"

extern "C" {

uint32_t g_dirty_ram_exec_page_bitmap[16] = {};
uint32_t g_dirty_ram_exec_pc_bitmap[16384] = {};
uint32_t g_dirty_ram_dispatch_pc_bitmap[16384] = {};
int32_t g_exec_phase = 0;

int32_t g_dirty_interp_active = 0;
uint32_t g_dirty_interp_chain_target = 0;
uint32_t g_dirty_safe_resume_pc = 0;
int32_t g_cosim_dirty_pump_site = 0;
int32_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = "";
uint64_t g_dirty_ram_aborts = 0;
uint64_t g_interp_unaligned_load = 0;
uint64_t g_interp_unaligned_store = 0;
uint32_t g_interp_unaligned_last_pc = 0;
uint32_t g_interp_unaligned_last_addr = 0;
int32_t g_nl_exit_code = 0;

uint64_t g_dirty_window_dispatches = 0;
uint64_t g_dirty_ram_insns_run = 0;
uint64_t g_dirty_ram_blocks_run = 0;
uint64_t g_dirty_ram_native_handoffs = 0;
uint64_t g_dirty_ram_guard_yields = 0;
uint64_t g_dirty_ram_unsupported_midblock = 0;
uint64_t g_dirty_pump_count = 0;
uint64_t g_dirty_pump_max_gap_insns = 0;
uint64_t g_sentinel_reach_dirty = 0;
uint64_t g_pczero_count = 0;

uint32_t g_dirty_ram_last_unsupported_pc = 0;
uint32_t g_dirty_ram_last_unsupported_insn = 0;
const char* g_dirty_ram_last_unsupported_reason = "";
uint32_t g_dirty_ram_last_unsupported_entry = 0;
uint32_t g_dirty_ram_last_unsupported_entry_ra = 0;
uint32_t g_dirty_ram_last_unsupported_entry_sp = 0;
uint32_t g_dirty_ram_last_unsupported_insns = 0;

int32_t g_pczero_latched = 0;
uint32_t g_pczero_addr = 0;
uint32_t g_pczero_ra = 0;
uint32_t g_pczero_in_exc = 0;
uint32_t g_pczero_async_rfe = 0;
uint32_t g_pczero_dirty_safe = 0;

DirtyPcStat g_dirty_ram_pc_table[DIRTY_PC_TABLE_SIZE] = {};
DispatchSiteCounter g_site_dd954 = {{}, 0, 0, 0xFFFFFFFFu, 0};
DispatchSiteCounter g_site_dd264 = {{}, 0, 0, 0xFFFFFFFFu, 0};
DispatchSiteCounter g_site_interp = {{}, 0, 0, 0xFFFFFFFFu, 0};

}  // extern "C"

namespace {

constexpr uint32_t kSentinel = 0x80000048u;
constexpr uint32_t kGuard = 1000000u;

// The one pending delayed load.
int32_t s_ld_pend_armed = 0;
int32_t s_ld_pend_age = 0;
uint32_t s_ld_pend_rt = 0;
uint32_t s_ld_pend_val = 0;

// Delay-slot bookkeeping: an exception in the slot is reported against the
// branch (EPC at the branch, CAUSE.BD set) and the branch keeps the vector.
int32_t s_in_slot = 0;
uint32_t s_slot_branch_pc = 0;

int32_t s_relax = -1;
int32_t s_recursion_limit = -1;
int32_t s_recursion_tripped = 0;
int32_t s_entry_poll = -1;
uint64_t s_last_dirty_irq_pump_insns = 0;
uint32_t s_interp_entry_poll = 0;

uint8_t* s_ram = nullptr;

inline uint8_t* ram() {
  if (__builtin_expect(s_ram == nullptr, 0)) s_ram = memory_get_ram_ptr();
  return s_ram;
}

inline uint32_t ram_word(uint32_t a) {
  uint32_t v;
  memcpy(&v, ram() + (a & 0x1FFFFCu), 4);
  return v;
}

int env_on(const char* name) {
  const char* v = getenv(name);
  return v && v[0] && v[0] != '0';
}

inline bool relax() {
  if (s_relax < 0) s_relax = env_on("PSX_RELAX_ALIGNMENT");
  return s_relax != 0;
}

// Register touch tables: bit 0 rs, bit 1 rt, bit 2 rd, bit 3 r31.
constexpr uint8_t kRs = 1, kRt = 2, kRd = 4, kRa = 8;
struct TouchTables {
  uint8_t primary[64] = {};
  uint8_t special[64] = {};
  constexpr TouchTables() {
    primary[0x01] = kRs;
    primary[0x03] = kRa;
    primary[0x04] = primary[0x05] = kRs | kRt;
    primary[0x06] = primary[0x07] = kRs;
    for (int i = 0x08; i <= 0x0E; ++i) primary[i] = kRs | kRt;
    primary[0x0F] = kRt;
    for (int i = 0x20; i <= 0x26; ++i) primary[i] = kRs;
    primary[0x28] = primary[0x29] = primary[0x2A] = primary[0x2B] = primary[0x2E] = kRs | kRt;
    special[0x00] = special[0x02] = special[0x03] = kRt | kRd;
    special[0x04] = special[0x06] = special[0x07] = kRs | kRt | kRd;
    special[0x08] = special[0x09] = kRs | kRd;
    special[0x10] = special[0x12] = kRd;
    special[0x11] = special[0x13] = kRs;
    for (int i = 0x18; i <= 0x1B; ++i) special[i] = kRs | kRt;
    for (int i = 0x20; i <= 0x27; ++i) special[i] = kRs | kRt | kRd;
    special[0x2A] = special[0x2B] = kRs | kRt | kRd;
  }
};
constexpr TouchTables kTouch;

inline uint32_t touch_mask(uint32_t word) {
  const uint32_t op = word >> 26;
  uint32_t bits = op == 0 ? kTouch.special[word & 63] : kTouch.primary[op];
  if (op == 1 && (((word >> 16) & 0x1E) == 0x10)) bits |= kRa;  // BLTZAL, BGEZAL
  uint32_t m = 0;
  if (bits & kRs) m |= 1u << ((word >> 21) & 31);
  if (bits & kRt) m |= 1u << ((word >> 16) & 31);
  if (bits & kRd) m |= 1u << ((word >> 11) & 31);
  if (bits & kRa) m |= 1u << 31;
  return m & ~1u;
}


inline void instruction_step(CPUState* cpu, uint32_t mask) {
  uint8_t& p = cpu->load_pending[cpu->load_stall_reg];
  if (p) --p;
  else psx_cyc_charge_instruction_cycle();
  while (mask) {
    cpu->load_pending[__builtin_ctz(mask)] = 0;
    mask &= mask - 1;
  }
  const uint32_t d = cpu->load_last_reg;
  cpu->load_pending[d] = uint8_t(cpu->load_last_cost);
  cpu->load_last_reg = PSX_NO_REG;
  cpu->load_stall_reg = uint8_t(cpu->load_stall_reg | (d & 31));
  cpu->load_slot_reg = uint8_t(d);
}

int32_t unsupported(CPUState* cpu, uint32_t pc, uint32_t word, const char* reason) {
  (void)cpu;
  g_unsupported_seen = 1;
  g_unsupported_pc = pc;
  g_unsupported_insn = word;
  g_unsupported_reason = reason;
  ++g_dirty_ram_aborts;
  return 1;
}

int32_t raise_address_error(CPUState* cpu, uint32_t pc, uint32_t code, uint32_t bad) {
  uint32_t epc = pc, bd = 0;
  if (s_in_slot) {
    epc = s_slot_branch_pc;
    bd = 0x80000000u;
  }
  cpu->cop0[8] = bad;
  cpu->cop0[PSX_COP0_EPC] = epc;
  cpu->cop0[PSX_COP0_CAUSE] = (cpu->cop0[PSX_COP0_CAUSE] & 0x7FFFFF83u) | (code << 2) | bd;
  const uint32_t sr = cpu->cop0[PSX_COP0_SR];
  cpu->cop0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu);
  cpu->pc = (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
  return 1;
}

// Misaligned access: 0 go ahead (relaxed), 1 the address error was raised.
inline int32_t misaligned(CPUState* cpu, uint32_t pc, uint32_t addr, bool store) {
  if (relax()) {
    if (store) ++g_interp_unaligned_store;
    else ++g_interp_unaligned_load;
    g_interp_unaligned_last_pc = pc;
    g_interp_unaligned_last_addr = addr;
    return 0;
  }
  return raise_address_error(cpu, pc, store ? 5 : 4, addr);
}

inline bool load_fast_ok(uint32_t addr) {
  return g_ls_mode == 0 && g_ds_recording == 0 && (addr & 0x1F800000u) == 0;
}

// A RAM word at any alignment; each byte offset is masked so a relaxed
// misaligned access near the end never leaves the array.
inline uint32_t ram_word_any(uint32_t a) {
  if ((a & 3) == 0) return ram_word(a);
  const uint8_t* r = ram();
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(r[(a + i) & 0x1FFFFFu]) << (8 * i);
  return v;
}

inline uint32_t ram_half_any(uint32_t a) {
  const uint8_t* r = ram();
  return uint32_t(r[a & 0x1FFFFFu]) | (uint32_t(r[(a + 1) & 0x1FFFFFu]) << 8);
}

inline uint32_t load_word(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (load_fast_ok(addr)) {
    psx_cyc_load_word_timing_only(cpu, addr, rt, mask);
    return ram_word_any(addr);
  }
  return psx_cyc_load_word_slow(cpu, addr, rt, mask);
}

inline uint32_t load_half(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (load_fast_ok(addr)) {
    // Same timing as the half-word timed load: RAM costs the same for both.
    psx_cyc_load_word_timing_only(cpu, addr, rt, mask);
    return ram_half_any(addr);
  }
  return psx_cyc_load_half_slow(cpu, addr, rt, mask) & 0xFFFFu;
}

inline bool is_load(uint32_t op) { return op >= 0x20 && op <= 0x26; }

// Load-delay region: BIOS ROM window and the low 64 KiB of RAM.
inline bool ld_region(uint32_t pc) {
  const uint32_t p = pc & 0x1FFFFFFFu;
  return p < 0x10000u || (p >= 0x1FC00000u && p <= 0x1FC7FFFFu);
}

}  // namespace

extern "C" {

uint32_t fetch_word(uint32_t ram_address) { return ram_word(ram_address); }

int32_t dirty_ram_word_decodable(uint32_t word) {
  const uint32_t op = word >> 26;
  if (op == 0) {
    const uint32_t f = word & 63;
    return f == 0x00 || (f >= 0x02 && f <= 0x04) || (f >= 0x06 && f <= 0x09) || f == 0x0C ||
           f == 0x0D || (f >= 0x10 && f <= 0x13) || (f >= 0x18 && f <= 0x1B) ||
           (f >= 0x20 && f <= 0x27) || f == 0x2A || f == 0x2B;
  }
  if (op == 1) {
    const uint32_t rt = (word >> 16) & 31;
    return rt == 0 || rt == 1 || rt == 16 || rt == 17;
  }
  return (op >= 0x02 && op <= 0x10) || op == 0x12 || (op >= 0x20 && op <= 0x26) ||
         (op >= 0x28 && op <= 0x2B) || op == 0x2E || op == 0x30 || op == 0x32 || op == 0x38 ||
         op == 0x3A;
}

void dirty_ram_interp_reset_env_cache(void) {
  s_relax = -1;
  s_recursion_limit = -1;
  s_recursion_tripped = 0;
  s_entry_poll = -1;
  s_ram = nullptr;
}

uint32_t dirty_ram_ld_delay_flush(CPUState* cpu) {
  if (!s_ld_pend_armed) return 0;
  s_ld_pend_armed = 0;
  s_ld_pend_age = 0;
  const uint32_t r = s_ld_pend_rt;
  if (r) cpu->gpr[r] = s_ld_pend_val;
  cpu->gpr[0] = 0;
  return r;
}

void dirty_ram_ld_delay_discard(void) {
  s_ld_pend_armed = 0;
  s_ld_pend_age = 0;
  s_ld_pend_rt = 0;
  s_ld_pend_val = 0;
}

int32_t exec_delay_slot(CPUState* cpu, uint32_t slot, uint32_t* loaded) {
  const uint32_t word = ram_word(slot);
  const uint32_t op = word >> 26;
  if ((op >= 1 && op <= 7) || (op == 0 && ((word & 63) == 0x08 || (word & 63) == 0x09)))
    return unsupported(cpu, slot, word, "control-transfer in delay slot");
  const int32_t saved_in = s_in_slot;
  const uint32_t saved_branch = s_slot_branch_pc;
  s_in_slot = 1;
  s_slot_branch_pc = slot - 4;
  uint32_t next = slot + 4;
  const uint32_t before = cpu->pc;
  cpu->pc = slot;
  const int32_t r = exec_one_fetched(cpu, slot, word, &next, loaded);
  s_in_slot = saved_in;
  s_slot_branch_pc = saved_branch;
  ++g_dirty_ram_insns_run;
  if (r) return 1;  // an exception or trap took control inside the slot
  cpu->pc = before;
  return 0;
}

}  // extern "C"

namespace {

__attribute__((always_inline)) inline int32_t exec_inner(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next) {
  if ((pc & 0x1FE00003u) == 0) {
    const uint32_t w = (pc & 0x1FFFFFu) >> 2;
    uint32_t& m = g_dirty_ram_exec_pc_bitmap[w >> 5];
    const uint32_t b = 1u << (w & 31);
    if (!(m & b)) {
      m |= b;
      const uint32_t page = w >> 10;
      g_dirty_ram_exec_page_bitmap[page >> 5] |= 1u << (page & 31);
      memory_store_page_changed(page);
    }
  }
  const uint32_t op = word >> 26;
  const uint32_t rs = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
  const uint32_t sa = (word >> 6) & 31, funct = word & 63;
  const uint32_t simm = uint32_t(int32_t(int16_t(word & 0xFFFF)));
  const uint32_t zimm = word & 0xFFFF;
  uint32_t* r = cpu->gpr;
  *next = pc + 4;

  if (!g_ls_replay_active) {
    const int32_t ic = g_psx_icache_active;
    if (ic < 0) psx_icache_fetch(cpu, pc);
    else if (ic > 0 && g_psx_icache_tv[(pc >> 2) & 0x3FF] != pc) psx_icache_fetch_miss(cpu, pc);
  }
  if (!is_load(op)) instruction_step(cpu, touch_mask(word));

  switch (op) {
    case 0x00:
      switch (funct) {
        case 0x00: r[rd] = r[rt] << sa; break;
        case 0x02: r[rd] = r[rt] >> sa; break;
        case 0x03: r[rd] = uint32_t(int32_t(r[rt]) >> sa); break;
        case 0x04: r[rd] = r[rt] << (r[rs] & 31); break;
        case 0x06: r[rd] = r[rt] >> (r[rs] & 31); break;
        case 0x07: r[rd] = uint32_t(int32_t(r[rt]) >> (r[rs] & 31)); break;
        case 0x08: {  // JR
          const uint32_t target = r[rs];
          if (target & 3) return raise_address_error(cpu, pc, 4, target);
          if (exec_delay_slot(cpu, pc + 4, nullptr)) return 1;
          cpu->pc = target;
          return 1;
        }
        case 0x09: {  // JALR
          const uint32_t target = r[rs];
          if (target & 3) return raise_address_error(cpu, pc, 4, target);
          const uint32_t link = rd ? rd : 31;
          r[link] = pc + 8;
          r[0] = 0;
          if (exec_delay_slot(cpu, pc + 4, nullptr)) return 1;
          if (g_precise_mode || g_ls_replay_active) {
            cpu->pc = target;
            return 1;
          }
          const uint32_t sp = r[29];
          cpu->pc = 0;
          if (overlay_loader_call_native(cpu, target)) {
            if (g_psx_call_bail || cpu->pc) return 1;
            if ((link == 31) && (r[29] != sp || ((r[31] ^ (pc + 8)) & 0x1FFFFFFFu))) {
              ++g_psx_bail_first;
              g_psx_call_bail = 1;
              psx_bail_record(pc + 8, sp, r[31], r[29]);
              cpu->pc = r[31];
              return 1;
            }
            cpu->pc = pc + 8;
            if (dirty_ram_pump_boundary(cpu, pc + 8, 5)) return 1;
            cpu->pc = 0;
            *next = pc + 8;
            return 0;
          }
          const uint32_t phys = target & 0x1FFFFFFFu;
          if ((phys & 0x1FFF0000u) != 0 && dirty_ram_is_dirty(phys)) {
            cpu->pc = target;
            return 1;
          }
          return dispatch_nonlocal_call(cpu, target, pc + 8, next);
        }
        case 0x0C:  // SYSCALL
          cpu->pc = pc;
          psx_syscall(cpu);
          return cpu->pc != 0 ? 1 : 0;
        case 0x0D:  // BREAK
          cpu->pc = pc;
          psx_break(cpu, word >> 6, pc);
          return 1;
        case 0x0F: return 0;
        case 0x10: psx_muldiv_stall(cpu); r[rd] = cpu->hi; break;
        case 0x11: cpu->hi = r[rs]; return 0;
        case 0x12: psx_muldiv_stall(cpu); r[rd] = cpu->lo; break;
        case 0x13: cpu->lo = r[rs]; return 0;
        case 0x18: {
          const int64_t p = int64_t(int32_t(r[rs])) * int64_t(int32_t(r[rt]));
          cpu->lo = uint32_t(p);
          cpu->hi = uint32_t(uint64_t(p) >> 32);
          psx_muldiv_set(cpu, psx_mult_latency_s(int32_t(r[rs])));
          return 0;
        }
        case 0x19: {
          const uint64_t p = uint64_t(r[rs]) * uint64_t(r[rt]);
          cpu->lo = uint32_t(p);
          cpu->hi = uint32_t(p >> 32);
          psx_muldiv_set(cpu, psx_mult_latency_u(r[rs]));
          return 0;
        }
        case 0x1A: {
          const int32_t n = int32_t(r[rs]), d = int32_t(r[rt]);
          if (d == 0) {
            cpu->lo = n < 0 ? 1u : 0xFFFFFFFFu;
            cpu->hi = uint32_t(n);
          } else if (uint32_t(n) == 0x80000000u && d == -1) {
            cpu->lo = 0x80000000u;
            cpu->hi = 0;
          } else {
            cpu->lo = uint32_t(n / d);
            cpu->hi = uint32_t(n % d);
          }
          psx_muldiv_set(cpu, 37);
          return 0;
        }
        case 0x1B: {
          const uint32_t n = r[rs], d = r[rt];
          if (d == 0) {
            cpu->lo = 0xFFFFFFFFu;
            cpu->hi = n;
          } else {
            cpu->lo = n / d;
            cpu->hi = n % d;
          }
          psx_muldiv_set(cpu, 37);
          return 0;
        }
        case 0x20:
        case 0x21: r[rd] = r[rs] + r[rt]; break;
        case 0x22:
        case 0x23: r[rd] = r[rs] - r[rt]; break;
        case 0x24: r[rd] = r[rs] & r[rt]; break;
        case 0x25: r[rd] = r[rs] | r[rt]; break;
        case 0x26: r[rd] = r[rs] ^ r[rt]; break;
        case 0x27: r[rd] = ~(r[rs] | r[rt]); break;
        case 0x2A: r[rd] = int32_t(r[rs]) < int32_t(r[rt]) ? 1 : 0; break;
        case 0x2B: r[rd] = r[rs] < r[rt] ? 1 : 0; break;
        default: return unsupported(cpu, pc, word, "SPECIAL funct");
      }
      r[0] = 0;
      return 0;

    case 0x01: {  // REGIMM
      const bool lt = int32_t(r[rs]) < 0;
      bool take;
      switch (rt) {
        case 0: take = lt; break;
        case 1: take = !lt; break;
        case 16: take = lt; r[31] = pc + 8; break;
        case 17: take = !lt; r[31] = pc + 8; break;
        default: return unsupported(cpu, pc, word, "REGIMM rt");
      }
      if (exec_delay_slot(cpu, pc + 4, nullptr)) return 1;
      cpu->pc = take ? pc + 4 + (simm << 2) : pc + 8;
      return 1;
    }
    case 0x02:
    case 0x03: {  // J, JAL
      const uint32_t target = ((pc + 4) & 0xF0000000u) | ((word << 2) & 0x0FFFFFFCu);
      if (op == 0x02) {
        if (exec_delay_slot(cpu, pc + 4, nullptr)) return 1;
        cpu->pc = target;
        return 1;
      }
      r[31] = pc + 8;
      if (exec_delay_slot(cpu, pc + 4, nullptr)) return 1;
      if (g_precise_mode || g_ls_replay_active) {
        cpu->pc = target;
        return 1;
      }
      const uint32_t sp = r[29];
      cpu->pc = 0;
      if (overlay_loader_call_native(cpu, target)) {
        if (g_psx_call_bail || cpu->pc) return 1;
        if (r[29] != sp || ((r[31] ^ (pc + 8)) & 0x1FFFFFFFu)) {
          ++g_psx_bail_first;
          g_psx_call_bail = 1;
          psx_bail_record(pc + 8, sp, r[31], r[29]);
          cpu->pc = r[31];
          return 1;
        }
        cpu->pc = pc + 8;
        if (dirty_ram_pump_boundary(cpu, pc + 8, 5)) return 1;
        cpu->pc = 0;
        *next = pc + 8;
        return 0;
      }
      const uint32_t phys = target & 0x1FFFFFFFu;
      if ((phys & 0x1FFF0000u) != 0 && dirty_ram_is_dirty(phys)) {
        const uint32_t w = ram_word(phys);
        if (w != 0xFFFFFFFFu && w != 0xFFFFFFFDu && dirty_ram_word_decodable(w)) {
          cpu->pc = target;
          return 1;
        }
      }
      return dispatch_nonlocal_call(cpu, target, pc + 8, next);
    }
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: {
      const uint32_t a = r[rs], b = r[rt];
      bool take;
      if (op == 0x04) take = a == b;
      else if (op == 0x05) take = a != b;
      else if (op == 0x06) take = int32_t(a) <= 0;
      else take = int32_t(a) > 0;
      if (exec_delay_slot(cpu, pc + 4, nullptr)) return 1;
      cpu->pc = take ? pc + 4 + (simm << 2) : pc + 8;
      return 1;
    }
    case 0x08:
    case 0x09: r[rt] = r[rs] + simm; break;
    case 0x0A: r[rt] = int32_t(r[rs]) < int32_t(simm) ? 1 : 0; break;
    case 0x0B: r[rt] = r[rs] < simm ? 1 : 0; break;
    case 0x0C: r[rt] = r[rs] & zimm; break;
    case 0x0D: r[rt] = r[rs] | zimm; break;
    case 0x0E: r[rt] = r[rs] ^ zimm; break;
    case 0x0F: r[rt] = zimm << 16; break;

    case 0x10:  // COP0
      switch (rs) {
        case 0:
        case 2:
          r[rt] = cpu->cop0[rd];
          r[0] = 0;
          cpu->load_last_reg = uint8_t(rt);
          cpu->load_last_cost = 0;
          return 0;
        case 4:
        case 6: {
          const uint32_t v = r[rt];
          if (rd == PSX_COP0_CAUSE)
            cpu->cop0[13] = (cpu->cop0[13] & ~0x300u) | (v & 0x300u);
          else
            cpu->cop0[rd] = v;
          if (rd == 12 || rd == 13) {
            const uint32_t sr = cpu->cop0[12];
            if ((sr & cpu->cop0[13] & 0x300u) && (sr & 1u)) {
              cpu->pc = pc + 4;
              g_dirty_safe_resume_pc = pc + 4;
              psx_check_interrupts(cpu);
              g_dirty_safe_resume_pc = 0;
              return cpu->pc != pc + 4 ? 1 : 0;
            }
          }
          return 0;
        }
        case 16:
          if (funct == 16) {
            const uint32_t sr = cpu->cop0[12];
            cpu->cop0[12] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
            psx_rfe_mark_escape();
            return 0;
          }
          return unsupported(cpu, pc, word, "COP0 op");
        default: return unsupported(cpu, pc, word, "COP0 op");
      }

    case 0x12:  // COP2
      if (word & (1u << 25)) {
        gte_execute(cpu, word & 0x1FFFFFFu);
        return 0;
      }
      switch (rs) {
        case 0: psx_gte_read(cpu, rt); r[rt] = gte_read_data(cpu, rd); r[0] = 0; return 0;
        case 2: psx_gte_read(cpu, rt); r[rt] = gte_read_ctrl(cpu, rd); r[0] = 0; return 0;
        case 4: psx_gte_stall(cpu); gte_write_data(cpu, rd, r[rt]); return 0;
        case 6: psx_gte_stall(cpu); gte_write_ctrl(cpu, rd, r[rt]); return 0;
        default: return unsupported(cpu, pc, word, "COP2 op");
      }

    case 0x20:
    case 0x24: {  // LB, LBU
      const uint32_t a = r[rs] + simm;
      const uint32_t v = psx_cyc_load_byte(cpu, a, rt, 1u << rs) & 0xFF;
      r[rt] = op == 0x20 ? uint32_t(int32_t(int8_t(v))) : v;
      break;
    }
    case 0x21:
    case 0x25: {  // LH, LHU
      const uint32_t a = r[rs] + simm;
      if ((a & 1) && misaligned(cpu, pc, a, false)) return 1;
      const uint32_t v = load_half(cpu, a, rt, 1u << rs);
      r[rt] = op == 0x21 ? uint32_t(int32_t(int16_t(v))) : v;
      break;
    }
    case 0x23: {  // LW
      const uint32_t a = r[rs] + simm;
      if ((a & 3) && misaligned(cpu, pc, a, false)) return 1;
      r[rt] = load_word(cpu, a, rt, 1u << rs);
      break;
    }
    case 0x22:
    case 0x26: {  // LWL, LWR
      const uint32_t a = r[rs] + simm;
      const uint32_t w = load_word(cpu, a & ~3u, rt, 1u << rs);
      const uint32_t k = a & 3, o = r[rt];
      if (op == 0x22) {
        static constexpr uint32_t keep[4] = {0x00FFFFFFu, 0xFFFFu, 0xFFu, 0};
        r[rt] = (o & keep[k]) | (w << (24 - 8 * k));
      } else {
        static constexpr uint32_t keep[4] = {0, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u};
        r[rt] = (o & keep[k]) | (w >> (8 * k));
      }
      break;
    }
    case 0x28: {  // SB
      const uint32_t a = r[rs] + simm;
      g_debug_last_store_pc = pc;
      cpu->write_byte(a, r[rt] & 0xFF);
      return 0;
    }
    case 0x29: {  // SH
      const uint32_t a = r[rs] + simm;
      if ((a & 1) && misaligned(cpu, pc, a, true)) return 1;
      g_debug_last_store_pc = pc;
      cpu->write_half(a, r[rt] & 0xFFFF);
      return 0;
    }
    case 0x2B: {  // SW
      const uint32_t a = r[rs] + simm;
      if ((a & 3) && misaligned(cpu, pc, a, true)) return 1;
      g_debug_last_store_pc = pc;
      cpu->write_word(a, r[rt]);
      return 0;
    }
    case 0x2A:
    case 0x2E: {  // SWL, SWR
      const uint32_t a = r[rs] + simm;
      g_debug_last_store_pc = pc;
      const uint32_t m = cpu->read_word(a & ~3u), k = a & 3, v = r[rt];
      uint32_t out;
      if (op == 0x2A) {
        static constexpr uint32_t keep[4] = {0xFFFFFF00u, 0xFFFF0000u, 0xFF000000u, 0};
        out = (m & keep[k]) | (v >> (24 - 8 * k));
      } else {
        static constexpr uint32_t keep[4] = {0, 0xFFu, 0xFFFFu, 0xFFFFFFu};
        out = (m & keep[k]) | (v << (8 * k));
      }
      cpu->write_word(a & ~3u, out);
      return 0;
    }
    case 0x32: {  // LWC2
      const uint32_t a = r[rs] + simm;
      psx_gte_stall(cpu);
      gte_write_data(cpu, rt, psx_cyc_lwc2_read(cpu, a));
      return 0;
    }
    case 0x3A: {  // SWC2
      const uint32_t a = r[rs] + simm;
      psx_gte_stall(cpu);
      g_debug_last_store_pc = pc;
      cpu->write_word(a, gte_read_data(cpu, rt));
      return 0;
    }
    default: return unsupported(cpu, pc, word, "primary opcode");
  }
  r[0] = 0;
  return 0;
}

// Load-delay model around one instruction; the dispatcher's loop inlines the
// common case (no pending load, game RAM).
int32_t exec_with_delay(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next, uint32_t* loaded);

}  // namespace

extern "C" int32_t exec_one_fetched_inner(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next) {
  return exec_inner(cpu, pc, word, next);
}

extern "C" int32_t exec_one_fetched(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next, uint32_t* loaded) {
  if (__builtin_expect(!s_ld_pend_armed && !ld_region(pc), 1)) return exec_inner(cpu, pc, word, next);
  return exec_with_delay(cpu, pc, word, next, loaded);
}

namespace {

int32_t exec_with_delay(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next, uint32_t* loaded) {
  const uint32_t op = word >> 26;
  const uint32_t rt = (word >> 16) & 31;
  bool track = ld_region(pc);
  if (s_ld_pend_armed) {
    if (s_ld_pend_age == 1) {
      if (s_ld_pend_rt) cpu->gpr[s_ld_pend_rt] = s_ld_pend_val;
      s_ld_pend_armed = 0;
      cpu->gpr[0] = 0;
    } else if ((op & 0x3B) == 0x22 && rt == s_ld_pend_rt) {
      // LWL/LWR merging into the register just loaded sees the loaded value.
      if (rt) cpu->gpr[rt] = s_ld_pend_val;
      cpu->gpr[0] = 0;
      s_ld_pend_armed = 0;
      if (rt == 0) track = false;
    } else {
      s_ld_pend_age = 1;
    }
  }
  if (!track || !is_load(op) || rt == 0) return exec_one_fetched_inner(cpu, pc, word, next);
  const uint32_t old = cpu->gpr[rt];
  const int32_t res = exec_one_fetched_inner(cpu, pc, word, next);
  const uint32_t nv = cpu->gpr[rt];
  if (nv == old) return res;
  if (s_ld_pend_armed && s_ld_pend_rt != 0 && s_ld_pend_rt != rt) cpu->gpr[s_ld_pend_rt] = s_ld_pend_val;
  cpu->gpr[rt] = old;
  s_ld_pend_rt = rt;
  s_ld_pend_val = nv;
  s_ld_pend_age = 0;
  s_ld_pend_armed = 1;
  cpu->gpr[0] = 0;
  if (loaded) *loaded = nv;
  return res;
}

}  // namespace

extern "C" {

void dirty_ram_irq_ambient_resync_after_restore(void) {
  s_interp_entry_poll = 0;
  s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
}

int32_t dirty_ram_interp_is_active(void) { return g_dirty_interp_active; }
int32_t psx_exec_phase(void) { return g_exec_phase; }
int32_t psx_game_address_in_text(uint32_t) { return 0; }
int32_t psx_game_text_native_ok(uint32_t) { return 0; }
int32_t psx_game_text_native_ok_full(uint32_t) { return 0; }

int32_t dirty_ram_pump_boundary(CPUState* cpu, uint32_t resume, int32_t site) {
  s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
  if (!psx_interrupts_checked_at_current_cycle(resume)) {
    const uint32_t saved_pc = g_dirty_safe_resume_pc;
    const int32_t saved_site = g_cosim_dirty_pump_site;
    g_dirty_safe_resume_pc = resume;
    g_cosim_dirty_pump_site = site;
    psx_check_interrupts(cpu);
    g_dirty_safe_resume_pc = saved_pc;
    g_cosim_dirty_pump_site = saved_site;
  }
  if (g_psx_call_bail) return 1;
  if (cpu->pc == 0 && resume != 0) {
    ++g_async_rfe_fire_count;
    cpu->pc = resume;
    return 0;
  }
  if ((cpu->pc ^ resume) & 0x1FFFFFFFu) return 1;
  cpu->pc = resume;
  return 0;
}

int32_t dispatch_nonlocal_call(CPUState* cpu, uint32_t target, uint32_t ret, uint32_t* next) {
  const int32_t phase = g_exec_phase;
  cpu->pc = 0;
  g_exec_phase = 3;
  psx_dispatch_call(cpu, target, ret);
  g_exec_phase = phase;
  if (g_psx_call_bail || cpu->pc) {
    g_nl_exit_code = g_psx_call_bail ? 11 : 12;
    return 1;
  }
  cpu->pc = ret;
  g_nl_exit_code = 13;
  if (dirty_ram_pump_boundary(cpu, ret, 5)) return 1;
  cpu->pc = 0;
  *next = ret;
  return 0;
}

}  // extern "C"

namespace {

void site_count(DispatchSiteCounter& s) {
  const uint32_t frame = uint32_t(s_frame_count);
  if (s.cur_frame == frame) {
    ++s.cur_count;
    return;
  }
  if (s.cur_frame != 0xFFFFFFFFu) {
    DispatchSiteFrame& h = s.history[s.total % 32];
    h.frame = s.cur_frame;
    h.count = s.cur_count;
    h.cycle = psx_cycle_count;
    ++s.total;
    if (s.cur_count > s.max_per_frame) s.max_per_frame = s.cur_count;
  }
  s.cur_frame = frame;
  s.cur_count = 1;
}

DirtyPcStat* stat_record(uint32_t phys) {
  const uint32_t h = phys * 0x9E3779B1u;
  for (uint32_t i = 0; i < 128; ++i) {
    DirtyPcStat& e = g_dirty_ram_pc_table[(h + i) % DIRTY_PC_TABLE_SIZE];
    if (e.pc == phys) return &e;
    if (e.pc == 0) {
      e.pc = phys;
      return &e;
    }
  }
  return nullptr;
}

bool irq_deliverable(const CPUState* cpu) {
  const uint32_t sr = cpu->cop0[12];
  return (psx_i_stat & psx_i_mask) != 0 && !psx_get_in_exception() && (sr & 1u) && (sr & (1u << 10));
}

int32_t common_exit(CPUState* cpu) {
  if (cpu->pc == 0) {
    ++g_pczero_count;
    if (!g_pczero_latched) {
      g_pczero_latched = 1;
      g_pczero_ra = cpu->gpr[31];
      g_pczero_in_exc = psx_get_in_exception();
      g_pczero_async_rfe = g_async_rfe_resume_pc;
      g_pczero_dirty_safe = g_dirty_safe_resume_pc;
    }
  }
  const uint64_t gap = g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns;
  if (gap > g_dirty_pump_max_gap_insns) g_dirty_pump_max_gap_insns = gap;
  if (gap > 4095) {
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    ++g_dirty_pump_count;
    const int32_t site = g_cosim_dirty_pump_site;
    g_cosim_dirty_pump_site = 6;
    const uint32_t resume = cpu->pc;
    g_dirty_safe_resume_pc = resume;
    psx_check_interrupts(cpu);
    if (cpu->pc == 0 && resume != 0) {
      ++g_async_rfe_fire_count;
      cpu->pc = resume;
    }
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = site;
  }
  return 1;
}

int32_t dispatch_body(CPUState* cpu, uint32_t pc, uint32_t stop);

}  // namespace

extern "C" void dirty_ram_interp_flags_save(DirtyInterpFlags* out) {
  out->active = g_dirty_interp_active;
  out->phase = g_exec_phase;
  out->safe_resume_pc = g_dirty_safe_resume_pc;
  out->pump_site = g_cosim_dirty_pump_site;
  out->in_slot = s_in_slot;
  out->slot_branch_pc = s_slot_branch_pc;
}

extern "C" void dirty_ram_interp_flags_restore(const DirtyInterpFlags* in) {
  g_dirty_interp_active = in->active;
  g_exec_phase = in->phase;
  g_dirty_safe_resume_pc = in->safe_resume_pc;
  g_cosim_dirty_pump_site = in->pump_site;
  s_in_slot = in->in_slot;
  s_slot_branch_pc = in->slot_branch_pc;
}

// The flags are saved and restored around the body by hand: an escape through
// a jump buffer skips C++ destructors, so the jump-buffer owner restores them
// with dirty_ram_interp_flags_restore.
extern "C" int32_t dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t stop) {
  const int32_t active = g_dirty_interp_active;
  const int32_t phase = g_exec_phase;
  g_dirty_interp_active = 1;
  g_exec_phase = 1;
  const int32_t r = dispatch_body(cpu, pc, stop);
  g_dirty_interp_active = active;
  g_exec_phase = phase;
  return r;
}

namespace {

int32_t dispatch_body(CPUState* cpu, uint32_t pc, uint32_t stop) {
  if (s_recursion_limit < 0) {
    const char* v = getenv("PSX_RECURSION_LIMIT");
    long lim = (v && v[0]) ? strtol(v, nullptr, 10) : 256;
    if (lim < 32) lim = 32;
    if (lim > 0x7FFFFFFF) lim = 0x7FFFFFFF;
    s_recursion_limit = int32_t(lim);
  }
  if (!s_recursion_tripped && g_psx_dispatch_depth > s_recursion_limit) {
    s_recursion_tripped = 1;
    psx_fatal_halt(
        "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + "
        "dirty_block cycle for the recursing PC)");
  }
  fntrace_maybe_mark_game_started(cpu, pc);
  if (pc == 0x8001A954u) site_count(g_site_dd954);
  else if (pc == 0x80046264u) site_count(g_site_dd264);

  if (pc == kSentinel) {
    ++g_sentinel_reach_dirty;
    const uint32_t in_exc = psx_get_in_exception();
    if (!in_exc) ++g_sentinel_reach_traps;
    cpu->pc = 0;
    g_sentinel_reach_async = g_async_rfe_resume_pc;
    if (in_exc) psx_exception_longjmp();
    if (g_async_rfe_resume_pc) {
      ++g_async_rfe_fire_count;
      cpu->pc = g_async_rfe_resume_pc;
    }
    if (cpu->pc == 0 && !g_pczero_latched) g_pczero_addr = pc;
    return common_exit(cpu);
  }

  const uint32_t entry_phys = pc & 0x1FFFFFFFu;
  if (overlay_loader_dispatch(cpu, pc)) return common_exit(cpu);
  if (!dirty_ram_is_dirty(entry_phys)) return 0;

  ++g_dirty_window_dispatches;
  g_unsupported_seen = 0;
  uint8_t* const mem = ram();

  DirtyPcStat* rec = stat_record(entry_phys);
  {
    const uint32_t w = (entry_phys & 0x1FFFFFu) >> 2;
    g_dirty_ram_dispatch_pc_bitmap[w >> 5] |= 1u << (w & 31);
  }
  if (rec) {
    ++rec->entries;
    if (pc != g_dirty_interp_chain_target) {
      ++rec->fresh_entries;
      rec->entry_ra = cpu->gpr[31];
    }
  }
  g_dirty_interp_chain_target = 0;
  uint32_t cur_page = entry_phys >> 12;
  bool cur_dirty = true;
  const bool entry_low = (entry_phys & 0x1FFF0000u) == 0;
  uint64_t n = 0;

  auto end_run = [&](uint32_t chain) {
    ++g_dirty_ram_blocks_run;
    if (rec) rec->insns += n;
    g_dirty_interp_chain_target = chain;
    dirty_ram_ld_delay_flush(cpu);
    if (cpu->pc == 0 && !g_pczero_latched) g_pczero_addr = pc;
    return common_exit(cpu);
  };

  if (s_entry_poll < 0) {
    const char* v = getenv("PSX_DIRTY_ENTRY_POLL");
    s_entry_poll = !(v && v[0] == '0');
  }
  if (s_entry_poll) {
    bool poll = irq_deliverable(cpu);
    if (!poll) poll = (++s_interp_entry_poll % 64) == 0;
    if (poll) {
      cpu->pc = pc;
      s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
      psx_check_interrupts_at(cpu, pc);
      if (cpu->pc == 0) cpu->pc = pc;
      if ((cpu->pc ^ pc) & 0x1FFFFFFFu) return end_run(cpu->pc);
    }
  }

  const uint32_t entry = pc;
  for (;;) {
    uint32_t word;
    memcpy(&word, mem + (pc & 0x1FFFFCu), 4);
    uint32_t next = pc + 4;
    const int32_t res = (!s_ld_pend_armed && !ld_region(pc)) ? exec_inner(cpu, pc, word, &next)
                                                              : exec_with_delay(cpu, pc, word, &next, nullptr);
    if (__builtin_expect(g_unsupported_seen, 0)) {
      if (n == 0) {
        dirty_ram_ld_delay_flush(cpu);
        return 0;
      }
      g_dirty_ram_last_unsupported_pc = g_unsupported_pc;
      g_dirty_ram_last_unsupported_insn = g_unsupported_insn;
      g_dirty_ram_last_unsupported_reason = g_unsupported_reason;
      g_dirty_ram_last_unsupported_entry = entry;
      g_dirty_ram_last_unsupported_entry_ra = cpu->gpr[31];
      g_dirty_ram_last_unsupported_entry_sp = cpu->gpr[29];
      g_dirty_ram_last_unsupported_insns = uint32_t(n);
      ++g_dirty_ram_unsupported_midblock;
      cpu->pc = 0;
      return end_run(0);
    }
    ++g_dirty_ram_insns_run;
    ++n;
    if (res) {
      if (g_psx_call_bail) return end_run(cpu->pc);
      if (g_rfe_escape_pending) psx_rfe_escape_check(cpu);
      const uint32_t t = cpu->pc;
      if (t == 0) return end_run(0);
      if (dirty_ram_pump_boundary(cpu, t, 1)) return end_run(cpu->pc);
      cpu->pc = t;
      const uint32_t tp = t & 0x1FFFFFFFu;
      if (t == stop || entry_low || (tp & 0x1FFF0000u) == 0) return end_run(t);
      if (!dirty_ram_is_dirty(tp)) return end_run(t);
      if (overlay_loader_dispatch(cpu, t)) {
        ++g_dirty_ram_native_handoffs;
        return end_run(cpu->pc);
      }
      cur_page = tp >> 12;
      cur_dirty = true;
      next = t;
    } else {
      const uint32_t np = next & 0x1FFFFFFFu;
      if (stop && next == stop) {
        cpu->pc = next;
        return end_run(dirty_ram_pump_boundary(cpu, next, 2) ? cpu->pc : next);
      }
      if ((np & 0x1FFF0000u) == 0 && !s_ld_pend_armed && psx_kernel_patch_range_ends_at(np) &&
          psx_kernel_bless_dispatchable(np)) {
        ++g_dirty_ram_native_handoffs;
        cpu->pc = next;
        return end_run(next);
      }
      if ((np >> 12) != cur_page || !cur_dirty) {
        if (!dirty_ram_is_dirty(np)) {
          cpu->pc = next;
          return end_run(dirty_ram_pump_boundary(cpu, next, 3) ? cpu->pc : next);
        }
        cur_page = np >> 12;
        cur_dirty = true;
      }
    }
    if (__builtin_expect(n >= kGuard, 0)) {
      g_dirty_ram_last_unsupported_pc = next;
      g_dirty_ram_last_unsupported_insn = fetch_word(next);
      g_dirty_ram_last_unsupported_reason = "instruction guard";
      ++g_dirty_ram_guard_yields;
      ++g_dirty_ram_blocks_run;
      cpu->pc = next;
      g_dirty_interp_chain_target = next;
      if (rec) rec->insns += kGuard;
      if (g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns > 4095) {
        dirty_ram_pump_boundary(cpu, next, 4);
        g_dirty_safe_resume_pc = 0;
      }
      dirty_ram_ld_delay_flush(cpu);
      return common_exit(cpu);
    }
    pc = next;
  }
}

}  // namespace
