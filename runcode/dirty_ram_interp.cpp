// The R3000A interpreter for guest code without a trusted native translation,
// and the dispatcher that runs it. Time is charged through the same step and
// timed loads as translated code, so devices see the same machine either way.
#include "runcode/dirty_ram_interp.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "core/machine/dirty_ram.h"
#include "core/machine/fntrace.h"
#include "core/machine/data_shards.h"
#include "core/gte/gte.h"
#include "core/gte/pgxp.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/kernel_patch_ranges.h"
#include "core/util/asan_build.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/device_service.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/cpu/instruction_timing.h"
#include "core/machine/traps.h"
#include "core/hooks/diag_hooks.h"
#include "core/hooks/session_hooks.h"
#include "runcode/interp_run.h"
#include "runcode/interp_stats.h"
#include "runcode/interp_widescreen.h"
#include "runcode/overlay_loader.h"

extern "C" {

uint32_t g_dirty_ram_exec_page_bitmap[16] = {};
uint32_t g_dirty_ram_exec_pc_bitmap[16384] = {};
uint32_t g_dirty_ram_dispatch_pc_bitmap[16384] = {};
int32_t g_exec_phase = 0;

int32_t g_dirty_interp_active = 0;
uint32_t g_dirty_interp_chain_target = 0;
uint32_t g_dirty_safe_resume_pc = 0;
// Where an asynchronous exception return resumes (0: none); the trap layer
// reads it at the exception-return sentinel.
uint32_t g_async_rfe_resume_pc = 0;
// Native calls that came back with a foreign stack or return address.
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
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

uint32_t g_callret_lo = 0;
uint32_t g_callret_hi = 0;
uint64_t g_callret_seq = 0;
CallretRecord g_callret_ring[64] = {};
int32_t callret_armed(void) { return g_callret_lo < g_callret_hi ? 1 : 0; }

uint32_t g_insn_freeze_addr = 0;
uint32_t g_insn_freeze_nth = 0;
uint32_t g_insn_freeze_count = 0;
int32_t g_insn_log_frozen = 0;

}  // extern "C"

namespace {

// The handlers are forced inline so the optimised dispatch keeps each step in
// one frame. Under AddressSanitizer forcing them only multiplies the
// instrumented copies (the unit then took minutes to compile, longer than the
// rest of its library), so there they are plain inline functions: the same
// code, checked the same way.
#ifdef PSX_ASAN_BUILD
#define TW_INLINE inline
#else
#define TW_INLINE __attribute__((always_inline)) inline
#endif

constexpr uint32_t kSentinel = 0x80000048u;
constexpr uint32_t kGuard = 1000000u;

// The one pending delayed load.
int32_t s_ld_pend_armed = 0;
int32_t s_ld_pend_age = 0;
uint32_t s_ld_pend_rt = 0;
uint32_t s_ld_pend_val = 0;

// 1 while a branch delay slot executes: an exception there is reported
// against the branch (EPC at the branch, CAUSE.BD set) and the branch keeps
// the vector.
int32_t s_in_slot = 0;

int32_t s_relax = -1;
int32_t s_recursion_limit = -1;
int32_t s_recursion_tripped = 0;
int32_t s_entry_poll = -1;
int32_t s_poll_proof = -1;  // extra cycles per timed RAM load, read once
uint64_t s_last_dirty_irq_pump_insns = 0;
uint32_t s_interp_entry_poll = 0;

uint8_t* s_ram = nullptr;

TW_INLINE uint8_t* ram() {
  if (__builtin_expect(s_ram == nullptr, 0)) s_ram = memory_get_ram_ptr();
  return s_ram;
}

TW_INLINE uint32_t ram_word(uint32_t a) {
  uint32_t v;
  memcpy(&v, ram() + (a & 0x1FFFFCu), 4);
  return v;
}

// A word of the BIOS ROM, or 0 outside it.
__attribute__((noinline)) uint32_t rom_word(uint32_t a) {
  const uint32_t p = a & 0x1FFFFFFFu;
  if (p >= 0x1FC80000u) return 0;
  uint32_t v;
  memcpy(&v, memory_get_bios_ptr() + (p & 0x7FFFCu), 4);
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

// Registers an instruction names, for the step's overlap scoreboard: bit 0
// rs, bit 1 rt, bit 2 rd, bit 3 r31 (each case of the executor states its
// own set).
constexpr uint32_t kRs = 1, kRt = 2, kRd = 4, kRa = 8;

// The instruction cycle charge; the plain run has found the cycle modes
// plain, so the batch part alone does the charge.
template <bool kPlain>
TW_INLINE void psx_cyc_charge_instruction_cycle_kind() {
  if (kPlain) psx_cyc_charge_instruction_cycle_plain();
  else psx_cyc_charge_instruction_cycle();
}

// The instruction step of every non-load instruction: one cycle unless it
// runs in the shadow of an outstanding load, the named registers end their
// overlap windows (r0 never counts: its entry counts down a load whose slot
// named r0), and the last load's countdown starts. The named registers are
// read through rs(), rt() and rd() where they are cleared.
template <uint32_t kBits, bool kPlain, class Rs, class Rt, class Rd>
TW_INLINE void step_bits(CPUState* cpu, const Rs& rs, const Rt& rt, const Rd& rd) {
  uint8_t* const lp = cpu->load_pending;
  uint8_t& p = lp[cpu->load_stall_reg];
  // Most instructions run outside a load's shadow: the charge is the
  // straight path.
  if (__builtin_expect(p != 0, 0)) --p;
  else psx_cyc_charge_instruction_cycle_kind<kPlain>();
  if constexpr ((kBits & (kRs | kRt | kRd)) != 0) {
    // The named registers' entries are cleared without a test for r0 each:
    // r0's entry is kept and put back after, which saves a data-dependent
    // branch per named register.
    const uint8_t keep0 = lp[0];
    if constexpr ((kBits & kRs) != 0) lp[rs()] = 0;
    if constexpr ((kBits & kRt) != 0) lp[rt()] = 0;
    if constexpr ((kBits & kRd) != 0) lp[rd()] = 0;
    lp[0] = keep0;
  }
  if constexpr ((kBits & kRa) != 0) lp[31] = 0;
  const uint32_t d = cpu->load_last_reg;
  if (__builtin_expect(d == PSX_NO_REG, 1)) {
    lp[PSX_NO_REG] = uint8_t(cpu->load_last_cost);
    cpu->load_slot_reg = PSX_NO_REG;
    return;
  }
  lp[d] = uint8_t(cpu->load_last_cost);
  cpu->load_last_reg = PSX_NO_REG;
  cpu->load_stall_reg = uint8_t(cpu->load_stall_reg | (d & 31));
  cpu->load_slot_reg = uint8_t(d);
}

__attribute__((noinline, cold)) int32_t unsupported(CPUState* cpu, uint32_t pc, uint32_t word,
                                                    const char* reason) {
  (void)cpu;
  g_unsupported_seen = 1;
  g_unsupported_pc = pc;
  g_unsupported_insn = word;
  g_unsupported_reason = reason;
  ++g_dirty_ram_aborts;
  return 1;
}

__attribute__((noinline, cold)) int32_t raise_address_error(CPUState* cpu, uint32_t pc, uint32_t code,
                                                            uint32_t bad) {
  cpu->cop0[8] = bad;
  cpu->pc = psx_exception_enter(cpu, code, pc, uint32_t(s_in_slot));
  return 1;
}

// Misaligned access: 0 go ahead (relaxed), 1 the address error was raised.
__attribute__((noinline, cold)) int32_t misaligned(CPUState* cpu, uint32_t pc, uint32_t addr, bool store) {
  if (relax()) {
    if (store) ++g_interp_unaligned_store;
    else ++g_interp_unaligned_load;
    g_interp_unaligned_last_pc = pc;
    g_interp_unaligned_last_addr = addr;
    return 0;
  }
  return raise_address_error(cpu, pc, store ? 5 : 4, addr);
}

// A load served from RAM inline: exactly the addresses the bus maps to RAM
// (its own test, so KSEG2 and the I/O windows take the bus's path).
template <bool kPlain>
TW_INLINE bool load_fast_ok(uint32_t addr) {
  if (kPlain) return psx_bus::not_ram_bits(addr) == 0;  // the plain run has every load observer off
  // The bus's load summary also covers the debug server's RAM read watch.
  return ((uint32_t(g_ls_mode) | uint32_t(g_ds_recording) | psx_bus::load_observed) | psx_bus::not_ram_bits(addr)) ==
         0;
}

// A RAM word at any alignment; each byte offset is masked so a relaxed
// misaligned access near the end never leaves the array.
TW_INLINE uint32_t ram_word_any(uint32_t a) {
  if (__builtin_expect((a & 3) == 0, 1)) return ram_word(a);
  const uint8_t* r = ram();
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(r[(a + i) & 0x1FFFFFu]) << (8 * i);
  return v;
}

TW_INLINE uint32_t ram_half_any(uint32_t a) {
  const uint8_t* r = ram();
  if (__builtin_expect((a & 1) == 0, 1)) {
    uint16_t h;
    memcpy(&h, r + (a & 0x1FFFFEu), 2);
    return h;
  }
  return uint32_t(r[a & 0x1FFFFFu]) | (uint32_t(r[(a + 1) & 0x1FFFFFu]) << 8);
}

// Timing of a word or half-word load from RAM: the timed load of the core
// (step, overlap scoreboard, access cost 5 plus 2 after a non-load), inline.
// With extra poll-proof cycles configured the core's own timed load runs.
// The plain run has the delay model on and no poll-proof cycles.
template <bool kPlain>
TW_INLINE void ram_load_timing(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t rs) {
  int32_t delay = kPlain ? 1 : g_psx_load_delay;
  if (__builtin_expect(delay < 0, 0)) delay = psx_load_delay_enabled();
  if (!delay) return;
  if (!kPlain && __builtin_expect(s_poll_proof != 0, 0)) {
    if (s_poll_proof < 0) s_poll_proof = psx_poll_proof_cycles();
    if (s_poll_proof != 0) {
      psx_cyc_load_word_timing_only(cpu, addr, rt, 1u << rs);
      return;
    }
  }
  uint8_t* const lp = cpu->load_pending;
  uint8_t& p = lp[cpu->load_stall_reg];
  // Most instructions run outside a load's shadow: the charge is the
  // straight path.
  if (__builtin_expect(p != 0, 0)) --p;
  else psx_cyc_charge_instruction_cycle_kind<kPlain>();
  if (rs) lp[rs] = 0;
  const uint32_t o = cpu->load_last_reg;
  uint32_t k;
  if (rt == o) {
    lp[0] = uint8_t(cpu->load_last_cost);
    cpu->load_slot_reg = 0;
    k = cpu->load_stall_reg;
  } else {
    lp[o] = uint8_t(cpu->load_last_cost);
    cpu->load_slot_reg = uint8_t(o);
    k = cpu->load_stall_reg | (o & 31);
  }
  lp[k] = 0;
  cpu->load_stall_reg = 0;
  cpu->load_last_cost = 5;
  psx_advance_cycles_inline(o == PSX_NO_REG ? 7 : 5);
  cpu->load_last_reg = uint8_t(rt);
}

template <bool kPlain>
TW_INLINE uint32_t load_word(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t rs) {
  if (__builtin_expect(load_fast_ok<kPlain>(addr), 1)) {
    ram_load_timing<kPlain>(cpu, addr, rt, rs);
    return ram_word_any(addr);
  }
  return psx_cyc_load_word_slow(cpu, addr, rt, 1u << rs);
}

template <bool kPlain>
TW_INLINE uint32_t load_half(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t rs) {
  if (__builtin_expect(load_fast_ok<kPlain>(addr), 1)) {
    // Same timing as the half-word timed load: RAM costs the same for both.
    ram_load_timing<kPlain>(cpu, addr, rt, rs);
    return ram_half_any(addr);
  }
  return psx_cyc_load_half_slow(cpu, addr, rt, 1u << rs) & 0xFFFFu;
}

// A byte costs what a word costs in RAM: the same inline timing, and the
// core's timed byte load elsewhere.
template <bool kPlain>
TW_INLINE uint32_t load_byte(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t rs) {
  if (__builtin_expect(load_fast_ok<kPlain>(addr), 1)) {
    ram_load_timing<kPlain>(cpu, addr, rt, rs);
    return ram()[addr & 0x1FFFFFu];
  }
  return psx_cyc_load_byte(cpu, addr, rt, 1u << rs) & 0xFFu;
}

TW_INLINE bool is_load(uint32_t op) { return op - 0x20u <= 6u; }

// A word the delay model's executor hands straight to the executor while no
// delayed load is pending: anything but a load into a nonzero register.
TW_INLINE bool delay_free(uint32_t word) { return !is_load(word >> 26) || ((word >> 16) & 31u) == 0; }

// Load-delay region: BIOS ROM window and the low 64 KiB of RAM.
TW_INLINE bool ld_region(uint32_t pc) {
  const uint32_t p = pc & 0x1FFFFFFFu;
  return p < 0x10000u || (p >= 0x1FC00000u && p <= 0x1FC7FFFFu);
}

TW_INLINE bool is_control_transfer(uint32_t word) {
  const uint32_t op = word >> 26;
  return (op - 1u) <= 6u || (op == 0 && ((word & 63) | 1) == 0x09);
}

// An instruction word taken apart for the executor: the word, the case it
// runs (idx) and its register fields.
struct Decoded {
  uint32_t word;
  uint8_t idx;  // the SPECIAL function for opcode 0, else kIdxOp + opcode
  uint8_t rs, rt, rd;
};
constexpr uint32_t kIdxSpecial = 0, kIdxOp = 64;

constexpr Decoded decode(uint32_t word) {
  const uint32_t op = word >> 26;
  return Decoded{word, uint8_t(op ? kIdxOp + op : kIdxSpecial + (word & 63)), uint8_t((word >> 21) & 31),
                 uint8_t((word >> 16) & 31), uint8_t((word >> 11) & 31)};
}

// The decoded forms of the words run, by the word index of their address
// in RAM (any other address takes the slot of its low 21 bits): taking a
// word apart once saves the field extraction and the opcode/function choice
// on every later run of it. Each entry is always the form of the word it
// holds (all zeros is the form of word 0, so the zero-filled table starts
// right), and a run compares it with the word it fetched, re-decoding on a
// difference. So no write path (stores, DMA, a loaded state, a restored
// image) can leave a stale form, and none has to drop one. 4 MiB of
// zero-filled storage, of which only the pages of code that has run are
// ever touched.
static_assert(decode(0).idx == 0 && decode(0).rs == 0 && decode(0).rt == 0 && decode(0).rd == 0,
              "the zero-filled table must hold word 0's form");
Decoded s_decoded[0x200000 / 4];

// The form of word, fetched at address a.
TW_INLINE const Decoded* decoded(uint32_t a, uint32_t word) {
  Decoded* const e = &s_decoded[(a & 0x1FFFFCu) >> 2];
  if (__builtin_expect(e->word != word, 0)) *e = decode(word);
  return e;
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
  s_poll_proof = -1;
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

}  // extern "C"

namespace {

// What watches the interpreter's control transfers: the debug server's
// function traces (fn_kind 1 a call, 2 a return through $ra, 0 another
// jump) and the execution probe. Kept out of line: the executor only tests
// whether either is armed.
__attribute__((noinline, cold)) void transfer_observers(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t target,
                                                        int fn_kind) {
  if (g_debug_fn_trace_armed) debug_server_fn_trace_transfer(cpu, target, fn_kind);
  if (g_xprobe_interp_armed) dirty_ram_xprobe_interp_note(cpu, pc, word, target);
}

template <bool kPlain = false>
int32_t exec_with_delay(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next, uint32_t* loaded);
template <bool kSlot, bool kPlain = false, bool kMarked = false, bool kNop = false>
TW_INLINE int32_t exec_body(CPUState* cpu, uint32_t pc, const Decoded* e, uint32_t* next);

// The fetched word at pc through exec_body. A NOP (a delay slot, a load's
// delay slot, padding) runs by the executor built for the constant word:
// that one case alone, without the decode and the dispatch jump.
template <bool kSlot, bool kPlain, bool kMarked>
TW_INLINE int32_t exec_word(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next) {
  return word == 0 ? exec_body<kSlot, kPlain, kMarked, true>(cpu, pc, nullptr, next)
                   : exec_body<kSlot, kPlain, kMarked>(cpu, pc, decoded(pc, word), next);
}

// Marks RAM word w (an index from the start of RAM) executed for the first
// time since its page was last written: the executed-word and page maps,
// and the bus's view of the page.
// The bus's view only changes with the page's first marked word: later
// words of a page already marked leave it as it is.
__attribute__((noinline)) void mark_executed(uint32_t w) {
  g_dirty_ram_exec_pc_bitmap[w >> 5] |= 1u << (w & 31);
  const uint32_t page = w >> 10;
  uint32_t& pages = g_dirty_ram_exec_page_bitmap[page >> 5];
  const uint32_t bit = 1u << (page & 31);
  if (pages & bit) return;
  pages |= bit;
  memory_store_page_changed(page);
}

// A page's worth of the executed-word map with every word marked, for runs
// whose words the map does not cover.
constexpr std::array<uint32_t, 32> kAllMarked = [] {
  std::array<uint32_t, 32> a{};
  for (uint32_t& w : a) w = ~0u;
  return a;
}();

// The part of the executed-word map for the page holding a, when a run from
// a marks words there (an aligned address in the map's 2 MiB of RAM), else
// kAllMarked: nothing to mark, told by the same bit test, so the loop that
// holds it makes no separate test for the case. A loop that holds it tests
// each instruction's bit without the range check and the full address
// arithmetic.
TW_INLINE const uint32_t* page_marks(uint32_t a) {
  return (a & 0x1FE00003u) == 0 ? &g_dirty_ram_exec_pc_bitmap[(a & 0x1FF000u) >> 7] : kAllMarked.data();
}

// Marks pc executed through the page's part of the map (see page_marks).
TW_INLINE void mark_through(const uint32_t* marks, uint32_t pc) {
  const uint32_t i = (pc >> 2) & 1023u;
  if (__builtin_expect(!(marks[i >> 5] & (1u << (i & 31))), 0)) mark_executed((pc & 0x1FFFFFu) >> 2);
}

// The branch delay slot at slot: fetched, refused when it holds a control
// transfer, executed and counted. 1 when an exception or trap in the slot
// took control (cpu->pc holds where); else 0, and the branch sets cpu->pc.
template <bool kPlain = false>
TW_INLINE int32_t run_slot(CPUState* cpu, uint32_t slot, uint32_t* loaded) {
  // A branch in the BIOS ROM (run through exec_one_fetched by whoever runs
  // ROM code) has its delay slot in the ROM too.
  const uint32_t word = __builtin_expect((slot & 0x1FFFFFFFu) < 0x1FC00000u, 1) ? ram_word(slot) : rom_word(slot);
  // A NOP, the most common slot, is told apart first: it skips the opcode
  // tests of the refusal.
  if (word != 0 && __builtin_expect(is_control_transfer(word), 0))
    return unsupported(cpu, slot, word, "control-transfer in delay slot");
  const int32_t saved_in = s_in_slot;
  s_in_slot = 1;
  uint32_t next = slot + 4;
  cpu->pc = slot;
  int32_t r;
  // As in the page loop: the delay model only acts on a load into a register
  // or while one is pending (a slot never holds a transfer here, the one
  // kind whose execution knows it sits in a slot).
  if (__builtin_expect(!s_ld_pend_armed && (!ld_region(slot) || delay_free(word)), 1)) {
    r = exec_word<true, kPlain, false>(cpu, slot, word, &next);
  } else {
    r = exec_with_delay<kPlain>(cpu, slot, word, &next, loaded);
  }
  s_in_slot = saved_in;
  ++g_dirty_ram_insns_run;
  return r;
}

// What follows a call once its delay slot ran (JAL, and JALR with link
// register link): a native overlay function, interpreted dirty code, or
// the translated function. code receives how the call ended, for the
// call/return watch.
TW_INLINE int32_t finish_call_body(CPUState* cpu, uint32_t pc, uint32_t target, uint32_t link, bool jal,
                                   uint32_t* next, int32_t& code) {
  uint32_t* const r = cpu->gpr;
  if (g_precise_mode || g_ls_replay_active || g_interp_calls_in_line) {
    code = 1;
    cpu->pc = target;
    return 1;
  }
  const uint32_t sp = r[29];
  cpu->pc = 0;
  if (overlay_loader_call_native(cpu, target)) {
    if (g_psx_call_bail || cpu->pc) {
      code = g_psx_call_bail ? 7 : 8;
      return 1;
    }
    if ((jal || link == 31) && (r[29] != sp || ((r[31] ^ (pc + 8)) & 0x1FFFFFFFu))) {
      ++g_psx_bail_first;
      g_psx_call_bail = 1;
      psx_bail_record(pc + 8, sp, r[31], r[29]);
      cpu->pc = r[31];
      code = 9;
      return 1;
    }
    cpu->pc = pc + 8;
    if (dirty_ram_pump_boundary(cpu, pc + 8, 5)) {
      code = 266;
      return 1;
    }
    cpu->pc = 0;
    *next = pc + 8;
    code = 10;
    return 0;
  }
  const uint32_t phys = target & 0x1FFFFFFFu;
  if ((phys & 0x1FFF0000u) != 0 && dirty_ram_is_dirty(phys)) {
    const uint32_t w = jal ? ram_word(phys) : 0;
    if (!jal || (w != 0xFFFFFFFFu && w != 0xFFFFFFFDu && dirty_ram_word_decodable(w))) {
      cpu->pc = target;
      code = 14;
      return 1;
    }
  }
  const int32_t res = dispatch_nonlocal_call(cpu, target, pc + 8, next);
  code = g_nl_exit_code + (res == 1 && g_nl_exit_code == 13 ? 256 : 0);
  return res;
}

uint32_t exception_entries() {
  uint64_t entries = 0;
  psx_get_freeze_diag(nullptr, nullptr, nullptr, nullptr, &entries, nullptr);
  return uint32_t(entries);
}

// A JALR inside the call/return watch: the record opens before the call is
// decided and closes with how it ended.
__attribute__((noinline, cold)) int32_t finish_call_watched(CPUState* cpu, uint32_t pc, uint32_t target,
                                                            uint32_t link, uint32_t* next) {
  const uint32_t* const r = cpu->gpr;
  CallretRecord& c = g_callret_ring[g_callret_seq++ % 64];
  c = CallretRecord{};
  c.cycle = psx_cycle_count;
  c.frame = uint32_t(s_frame_count);
  c.call_pc = pc;
  c.target = target;
  c.sp = r[29];
  c.ra = r[link];
  c.r16 = r[16];
  c.r19 = r[19];
  c.d_static_hits = uint32_t(g_dispatch_static_hits);
  c.d_blocks_run = uint32_t(g_dirty_ram_blocks_run);
  c.d_exception_entries = exception_entries();
  int32_t code = 0;
  const int32_t res = finish_call_body(cpu, pc, target, link, false, next, code);
  c.exit_code = uint32_t(code);
  c.exit_pc = cpu->pc;
  c.exit_ra = r[31];
  c.exit_sp = r[29];
  c.exit_r16 = r[16];
  c.exit_r19 = r[19];
  c.exit_r2 = r[2];
  c.call_bail = uint32_t(g_psx_call_bail);
  c.rfe_escape_pending = g_rfe_escape_pending;
  c.exc_escape_reason = g_exc_escape_reason;
  c.in_exception = psx_get_in_exception();
  c.d_static_hits = uint32_t(g_dispatch_static_hits) - c.d_static_hits;
  c.d_blocks_run = uint32_t(g_dirty_ram_blocks_run) - c.d_blocks_run;
  c.d_exception_entries = exception_entries() - c.d_exception_entries;
  c.func = g_debug_current_func_addr;
  return res;
}

__attribute__((noinline)) int32_t finish_call(CPUState* cpu, uint32_t pc, uint32_t target, uint32_t link,
                                              bool jal, uint32_t* next) {
  if (__builtin_expect(g_debug_break_armed != 0, 0)) debug_server_dirty_break_maybe_pause(target, cpu);
  if (__builtin_expect(g_callret_lo < g_callret_hi, 0) && !jal && pc >= g_callret_lo && pc < g_callret_hi)
    return finish_call_watched(cpu, pc, target, link, next);
  int32_t code = 0;
  return finish_call_body(cpu, pc, target, link, jal, next, code);
}



// MTC0/CTC0 to SR or CAUSE with a software interrupt pending and enabled:
// the check runs at once, resuming after this instruction.
__attribute__((noinline)) int32_t cop0_software_check(CPUState* cpu, uint32_t pc) {
  cpu->pc = pc + 4;
  g_dirty_safe_resume_pc = pc + 4;
  psx_check_interrupts(cpu);
  g_dirty_safe_resume_pc = 0;
  return cpu->pc != pc + 4 ? 1 : 0;
}

// SYSCALL through the trap layer, which says whether control moved (1:
// continue at cpu->pc) or the call is complete (0: continue after it).
__attribute__((noinline, cold)) int32_t syscall_trap(CPUState* cpu, uint32_t pc) {
  cpu->pc = pc;
  g_psx_trap_in_delay_slot = uint32_t(s_in_slot);
  return psx_syscall(cpu) != 0 ? 1 : 0;
}

__attribute__((noinline, cold, noreturn)) void break_trap(CPUState* cpu, uint32_t pc, uint32_t word) {
  cpu->pc = pc;
  g_psx_trap_in_delay_slot = uint32_t(s_in_slot);
  psx_break(cpu, word >> 6, pc);
}

// The executor comes in two builds from one definition. The general one
// asks each optional feature (widescreen hooks, PGXP, load/store recording
// and replay, data-shard recording, the debug server's RAM read watch,
// poll-proof load cycles, a disabled load-delay model, the cycle modes other
// than plain batching) at every instruction it concerns; both builds ask the instruction-cache model. The
// plain one, chosen by the run loops while all of those are off, has none of
// their tests or calls: it saves several global loads and branches per
// instruction and keeps the hooks' register pressure out of the common
// cases. These switches change between runs (settings, reset, a replay),
// around a call out of the guest (a native function, the device service),
// which restores them on return, or by a debug-server command, which
// arrives at no fixed instruction. The loops ask again after a call that
// returned in line, and at block boundaries: the interpreter's loop at each
// one, the stand-in's page loop whenever it hands control back (at least
// every 256 of its in-place transfers, where the stand-in runs its check
// point). The test is one combined expression, without a branch per switch;
// a switch not read yet (negative) counts as not plain.
TW_INLINE bool plain_run() {
  return ((g_pgxp_active | g_ws_interp_hooks | g_ls_mode | g_ds_recording | psx_bus::load_observed | s_poll_proof |
           (g_psx_load_delay ^ 1)) == 0) &
         psx_cyc_charge_modes_plain();
}

// Reads the load-timing switches the plain test asks, once, at a run's start.
TW_INLINE void read_load_switches() {
  if (__builtin_expect(s_poll_proof < 0, 0)) s_poll_proof = psx_poll_proof_cycles();
  if (__builtin_expect(g_psx_load_delay < 0, 0)) psx_load_delay_enabled();
}

// Widescreen hooks, asked only while the engine has armed them.
#define WS_ARMED (!kPlain && __builtin_expect(g_ws_interp_hooks != 0, 0))

// PGXP hooks, asked only while PGXP is active.
#define PGXP_ON (!kPlain && __builtin_expect(g_pgxp_active != 0, 0))
#define PGXP_ALU(result, a, b) \
  if (PGXP_ON) psx_pgxp_alu(cpu, word, result, a, b)

// One instruction. kSlot: the instruction sits in a branch delay slot (the
// caller has refused control transfers there).
// kMarked: the caller has marked pc executed already.
// kNop: the word is 0 (e is unused), and the build folds its fields in.
template <bool kSlot, bool kPlain, bool kMarked, bool kNop>
TW_INLINE int32_t exec_body(CPUState* cpu, uint32_t pc, const Decoded* e, uint32_t* next) {
  if (!kMarked && (pc & 0x1FE00003u) == 0) {
    const uint32_t w = (pc & 0x1FFFFFu) >> 2;
    if (__builtin_expect(!(g_dirty_ram_exec_pc_bitmap[w >> 5] & (1u << (w & 31))), 0)) mark_executed(w);
  }
  // The fields are read from the form where they are used: taken apart
  // ahead of the switch, as the compiler would otherwise do, they crowd the
  // dispatcher's registers across it and go to the stack and back.
  const uint32_t word = kNop ? 0u : e->word;
  const auto w = [e] { return kNop ? 0u : e->word; };
  const auto op = [&w] { return w() >> 26; };
  const auto rs = [e] { return kNop ? 0u : uint32_t(e->rs); };
  const auto rt = [e] { return kNop ? 0u : uint32_t(e->rt); };
  const auto rd = [e] { return kNop ? 0u : uint32_t(e->rd); };
  const auto sa = [&w] { return (w() >> 6) & 31; };
  const auto funct = [&w] { return w() & 63; };
  const auto simm = [&w] { return uint32_t(int32_t(int16_t(w() & 0xFFFF))); };
  const auto zimm = [&w] { return w() & 0xFFFF; };
  uint32_t* const r = cpu->gpr;
  *next = pc + 4;
  // Control transfers meet at one place below, so the delay slot's copy of
  // the executor is inlined once.
  enum { kJump = 1, kCall, kJal };
  [[maybe_unused]] uint32_t ct_target = 0, ct_link = 0;
  [[maybe_unused]] int ct_kind = 0;

  // The instruction-cache model, outside a shadow replay (the plain run has
  // none): one predictable branch while the model is off.
  if (kPlain || __builtin_expect(!g_ls_replay_active, 1)) {
    const int32_t ic = g_psx_icache_active;
    if (__builtin_expect(ic != 0, 0)) {
      if (ic < 0) psx_icache_fetch(cpu, pc);
      else if (!psx_icache_holds(pc)) psx_icache_fetch_miss(cpu, pc);
    }
  }
  // Each case below takes the instruction step first, with the registers
  // the instruction names; loads take it inside their timed load.
#define STEP(bits) step_bits<(bits), kPlain>(cpu, rs, rt, rd)
  constexpr uint32_t S = kRs, T = kRt, D = kRd, A = kRa;

  // One jump table for SPECIAL functions and primary opcodes (see
  // Decoded::idx), so a SPECIAL instruction costs one indirect jump, not two.
  constexpr uint32_t kSpecial = kIdxSpecial, kOp = kIdxOp;
  // Every form's case lies below 128 (kIdxOp + 63 at most), and the cases
  // reach the top of that range: the mask tells the compiler so, and the
  // jump needs no range test.
  switch (kNop ? 0u : uint32_t(e->idx) & 127u) {
    case kSpecial + 0x00: { STEP(T | D); const uint32_t v = r[rt()] << sa(); PGXP_ALU(v, r[rt()], sa()); r[rd()] = v; break; }
    case kSpecial + 0x02: { STEP(T | D); const uint32_t v = r[rt()] >> sa(); PGXP_ALU(v, r[rt()], sa()); r[rd()] = v; break; }
    case kSpecial + 0x03: { STEP(T | D); const uint32_t v = uint32_t(int32_t(r[rt()]) >> sa()); PGXP_ALU(v, r[rt()], sa()); r[rd()] = v; break; }
    case kSpecial + 0x04: { STEP(S | T | D); const uint32_t v = r[rt()] << (r[rs()] & 31); PGXP_ALU(v, r[rt()], r[rs()]); r[rd()] = v; break; }
    case kSpecial + 0x06: { STEP(S | T | D); const uint32_t v = r[rt()] >> (r[rs()] & 31); PGXP_ALU(v, r[rt()], r[rs()]); r[rd()] = v; break; }
    case kSpecial + 0x07: {
      STEP(S | T | D);
      const uint32_t v = uint32_t(int32_t(r[rt()]) >> (r[rs()] & 31));
      PGXP_ALU(v, r[rt()], r[rs()]);
      r[rd()] = v;
      break;
    }
    case kSpecial + 0x08:  // JR
    case kSpecial + 0x09:  // JALR
      if constexpr (kSlot) {
        return unsupported(cpu, pc, word, "control-transfer in delay slot");
      } else {
        STEP(S | D);
        ct_target = r[rs()];
        if (ct_target & 3) return raise_address_error(cpu, pc, 4, ct_target);
        if (funct() == 0x08) {
          ct_kind = kJump;
        } else {
          ct_link = rd() ? rd() : 31;
          r[ct_link] = pc + 8;
          r[0] = 0;
          ct_kind = kCall;
        }
        goto transfer;
      }
    case kSpecial + 0x0C:  // SYSCALL
      STEP(0);
      return syscall_trap(cpu, pc);
    case kSpecial + 0x0D:  // BREAK
      STEP(0);
      break_trap(cpu, pc, word);
    case kSpecial + 0x0F: STEP(0); return 0;
    case kSpecial + 0x10: {
      STEP(D);
      psx_muldiv_stall(cpu);
      const uint32_t v = cpu->hi;
      PGXP_ALU(v, v, 0);
      r[rd()] = v;
      break;
    }
    case kSpecial + 0x11: STEP(S); cpu->hi = r[rs()]; PGXP_ALU(cpu->hi, cpu->hi, 0); return 0;
    case kSpecial + 0x12: {
      STEP(D);
      psx_muldiv_stall(cpu);
      const uint32_t v = cpu->lo;
      PGXP_ALU(v, v, 0);
      r[rd()] = v;
      break;
    }
    case kSpecial + 0x13: STEP(S); cpu->lo = r[rs()]; PGXP_ALU(cpu->lo, cpu->lo, 0); return 0;
    case kSpecial + 0x18: {
      STEP(S | T);
      const int64_t p = int64_t(int32_t(r[rs()])) * int64_t(int32_t(r[rt()]));
      cpu->lo = uint32_t(p);
      cpu->hi = uint32_t(uint64_t(p) >> 32);
      if (PGXP_ON) psx_pgxp_muldiv(cpu, word, cpu->hi, cpu->lo, r[rs()], r[rt()]);
      psx_muldiv_set(cpu, psx_mult_latency_s(int32_t(r[rs()])));
      return 0;
    }
    case kSpecial + 0x19: {
      STEP(S | T);
      const uint64_t p = uint64_t(r[rs()]) * uint64_t(r[rt()]);
      cpu->lo = uint32_t(p);
      cpu->hi = uint32_t(p >> 32);
      if (PGXP_ON) psx_pgxp_muldiv(cpu, word, cpu->hi, cpu->lo, r[rs()], r[rt()]);
      psx_muldiv_set(cpu, psx_mult_latency_u(r[rs()]));
      return 0;
    }
    case kSpecial + 0x1A: {
      STEP(S | T);
      const int32_t n = int32_t(r[rs()]), d = int32_t(r[rt()]);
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
      if (PGXP_ON) psx_pgxp_muldiv(cpu, word, cpu->hi, cpu->lo, r[rs()], r[rt()]);
      psx_muldiv_set(cpu, 37);
      return 0;
    }
    case kSpecial + 0x1B: {
      STEP(S | T);
      const uint32_t n = r[rs()], d = r[rt()];
      if (d == 0) {
        cpu->lo = 0xFFFFFFFFu;
        cpu->hi = n;
      } else {
        cpu->lo = n / d;
        cpu->hi = n % d;
      }
      if (PGXP_ON) psx_pgxp_muldiv(cpu, word, cpu->hi, cpu->lo, r[rs()], r[rt()]);
      psx_muldiv_set(cpu, 37);
      return 0;
    }
    case kSpecial + 0x20:
    case kSpecial + 0x21: {
      STEP(S | T | D);
      uint32_t v = r[rs()] + r[rt()];
      if (WS_ARMED && dirty_ram_ws_special(cpu, pc, word, &v)) break;
      PGXP_ALU(v, r[rs()], r[rt()]);
      r[rd()] = v;
      break;
    }
    case kSpecial + 0x22:
    case kSpecial + 0x23: {
      STEP(S | T | D);
      uint32_t v = r[rs()] - r[rt()];
      if (WS_ARMED) dirty_ram_ws_special(cpu, pc, word, &v);
      PGXP_ALU(v, r[rs()], r[rt()]);
      r[rd()] = v;
      break;
    }
    case kSpecial + 0x24: { STEP(S | T | D); const uint32_t v = r[rs()] & r[rt()]; PGXP_ALU(v, r[rs()], r[rt()]); r[rd()] = v; break; }
    case kSpecial + 0x25: {
      STEP(S | T | D);
      uint32_t v = r[rs()] | r[rt()];
      if (WS_ARMED && dirty_ram_ws_special(cpu, pc, word, &v)) break;
      PGXP_ALU(v, r[rs()], r[rt()]);
      r[rd()] = v;
      break;
    }
    case kSpecial + 0x26: { STEP(S | T | D); const uint32_t v = r[rs()] ^ r[rt()]; PGXP_ALU(v, r[rs()], r[rt()]); r[rd()] = v; break; }
    case kSpecial + 0x27: { STEP(S | T | D); const uint32_t v = ~(r[rs()] | r[rt()]); PGXP_ALU(v, r[rs()], r[rt()]); r[rd()] = v; break; }
    case kSpecial + 0x2A:
    case kSpecial + 0x2B: {
      STEP(S | T | D);
      uint32_t v = (funct() == 0x2A ? int32_t(r[rs()]) < int32_t(r[rt()]) : r[rs()] < r[rt()]) ? 1 : 0;
      if (WS_ARMED) dirty_ram_ws_special(cpu, pc, word, &v);
      PGXP_ALU(v, r[rs()], r[rt()]);
      r[rd()] = v;
      break;
    }
    case kOp + 0x01:  // REGIMM
      if constexpr (kSlot) {
        return unsupported(cpu, pc, word, "control-transfer in delay slot");
      } else {
        const int32_t a = int32_t(r[rs()]);
        bool take;
        switch (rt()) {
          case 0: STEP(S); take = WS_ARMED ? dirty_ram_ws_bltz(pc, a) : a < 0; break;
          case 1: STEP(S); take = a >= 0; break;
          case 16: STEP(S | A); take = a < 0; r[31] = pc + 8; break;
          case 17: STEP(S | A); take = a >= 0; r[31] = pc + 8; break;
          default: STEP(S); return unsupported(cpu, pc, word, "REGIMM rt");
        }
        ct_target = take ? pc + 4 + (simm() << 2) : pc + 8;
        ct_kind = kJump;
        goto transfer;
      }
    case kOp + 0x04:  // BEQ
    case kOp + 0x05:  // BNE
      if constexpr (kSlot) {
        return unsupported(cpu, pc, word, "control-transfer in delay slot");
      } else {
        STEP(S | T);
        const bool take = (r[rs()] == r[rt()]) == (op() == 0x04);
        ct_target = take ? pc + 4 + (simm() << 2) : pc + 8;
        ct_kind = kJump;
        goto transfer;
      }
    case kOp + 0x06:  // BLEZ
    case kOp + 0x07:  // BGTZ
      if constexpr (kSlot) {
        return unsupported(cpu, pc, word, "control-transfer in delay slot");
      } else {
        STEP(S);
        const bool take = (int32_t(r[rs()]) <= 0) == (op() == 0x06);
        ct_target = take ? pc + 4 + (simm() << 2) : pc + 8;
        ct_kind = kJump;
        goto transfer;
      }
    case kOp + 0x02:
    case kOp + 0x03:  // J, JAL
      if constexpr (kSlot) {
        return unsupported(cpu, pc, word, "control-transfer in delay slot");
      } else {
        if (op() == 0x02) STEP(0);
        else STEP(A);
        ct_target = ((pc + 4) & 0xF0000000u) | ((word << 2) & 0x0FFFFFFCu);
        if (op() == 0x02) {
          ct_kind = kJump;
        } else {
          r[31] = pc + 8;
          ct_link = 31;
          ct_kind = kJal;
        }
        goto transfer;
      }
    case kOp + 0x08:
    case kOp + 0x09: {
      STEP(S | T);
      uint32_t v = r[rs()] + simm();
      if (WS_ARMED && dirty_ram_ws_imm(cpu, pc, word, &v)) break;
      PGXP_ALU(v, r[rs()], simm());
      r[rt()] = v;
      break;
    }
    case kOp + 0x0A:
    case kOp + 0x0B: {
      STEP(S | T);
      uint32_t v = (op() == 0x0A ? int32_t(r[rs()]) < int32_t(simm()) : r[rs()] < simm()) ? 1 : 0;
      if (WS_ARMED) dirty_ram_ws_imm(cpu, pc, word, &v);
      PGXP_ALU(v, r[rs()], simm());
      r[rt()] = v;
      break;
    }
    case kOp + 0x0C: { STEP(S | T); const uint32_t v = r[rs()] & zimm(); PGXP_ALU(v, r[rs()], zimm()); r[rt()] = v; break; }
    case kOp + 0x0D: {
      STEP(S | T);
      uint32_t v = r[rs()] | zimm();
      if (WS_ARMED) dirty_ram_ws_imm(cpu, pc, word, &v);
      PGXP_ALU(v, r[rs()], zimm());
      r[rt()] = v;
      break;
    }
    case kOp + 0x0E: { STEP(S | T); const uint32_t v = r[rs()] ^ zimm(); PGXP_ALU(v, r[rs()], zimm()); r[rt()] = v; break; }
    case kOp + 0x0F: {
      STEP(T);
      uint32_t v = zimm() << 16;
      if (WS_ARMED) dirty_ram_ws_imm(cpu, pc, word, &v);
      PGXP_ALU(v, 0, 0);
      r[rt()] = v;
      break;
    }

    case kOp + 0x10:  // COP0
      STEP(0);
      switch (rs()) {
        case 0:
        case 2:
          r[rt()] = cpu->cop0[rd()];
          r[0] = 0;
          cpu->load_last_reg = uint8_t(rt());
          cpu->load_last_cost = 0;
          return 0;
        case 4:
        case 6: {
          const uint32_t v = r[rt()];
          if (rd() == PSX_COP0_CAUSE)
            cpu->cop0[13] = (cpu->cop0[13] & ~0x300u) | (v & 0x300u);
          else
            cpu->cop0[rd()] = v;
          // In a delay slot the branch has not reached its target yet: the
          // check point at the target takes the interrupt there.
          if ((rd() == 12 || rd() == 13) && !s_in_slot) {
            const uint32_t sr = cpu->cop0[12];
            if ((sr & cpu->cop0[13] & 0x300u) && (sr & 1u)) return cop0_software_check(cpu, pc);
          }
          return 0;
        }
        case 16:
          if (funct() == 16) {
            const uint32_t sr = cpu->cop0[12];
            cpu->cop0[12] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
            psx_rfe_mark_escape();
            return 0;
          }
          return unsupported(cpu, pc, word, "COP0 op");
        default: return unsupported(cpu, pc, word, "COP0 op");
      }

    case kOp + 0x12:  // COP2
      STEP(0);
      if (word & (1u << 25)) {
        gte_execute(cpu, word & 0x1FFFFFFu);
        return 0;
      }
      switch (rs()) {
        case 0:
        case 2: {
          psx_gte_read(cpu, rt());
          const uint32_t v = rs() == 0 ? gte_read_data(cpu, rd()) : gte_read_ctrl(cpu, rd());
          r[rt()] = v;
          r[0] = 0;
          if (PGXP_ON) psx_pgxp_cop2(cpu, word, v, 0);
          return 0;
        }
        case 4:
          psx_gte_stall(cpu);
          gte_write_data(cpu, rd(), r[rt()]);
          if (PGXP_ON) psx_pgxp_cop2(cpu, word, r[rt()], 0);
          return 0;
        case 6: psx_gte_stall(cpu); gte_write_ctrl(cpu, rd(), r[rt()]); return 0;
        default: return unsupported(cpu, pc, word, "COP2 op");
      }

    case kOp + 0x20:
    case kOp + 0x24: {  // LB, LBU
      const uint32_t a = r[rs()] + simm();
      const uint32_t v = load_byte<kPlain>(cpu, a, rt(), rs());
      r[rt()] = op() == 0x20 ? uint32_t(int32_t(int8_t(v))) : v;
      r[0] = 0;
      if (PGXP_ON) psx_pgxp_load(cpu, word, a, r[rt()]);
      return 0;
    }
    case kOp + 0x21:
    case kOp + 0x25: {  // LH, LHU
      const uint32_t a = r[rs()] + simm();
      if (__builtin_expect(a & 1, 0) && misaligned(cpu, pc, a, false)) return 1;
      const uint32_t v = load_half<kPlain>(cpu, a, rt(), rs());
      r[rt()] = op() == 0x21 ? uint32_t(int32_t(int16_t(v))) : v;
      r[0] = 0;
      if (PGXP_ON) psx_pgxp_load(cpu, word, a, r[rt()]);
      return 0;
    }
    case kOp + 0x23: {  // LW
      const uint32_t a = r[rs()] + simm();
      if (__builtin_expect(a & 3, 0) && misaligned(cpu, pc, a, false)) return 1;
      uint32_t v = load_word<kPlain>(cpu, a, rt(), rs());
      if (WS_ARMED) v = dirty_ram_ws_lw(pc, v);
      r[rt()] = v;
      r[0] = 0;
      if (PGXP_ON) psx_pgxp_load(cpu, word, a, r[rt()]);
      return 0;
    }
    case kOp + 0x22:
    case kOp + 0x26: {  // LWL, LWR
      const uint32_t a = r[rs()] + simm();
      const uint32_t w = load_word<kPlain>(cpu, a & ~3u, rt(), rs());
      const uint32_t k = a & 3, o = r[rt()];
      if (op() == 0x22) {
        static constexpr uint32_t keep[4] = {0x00FFFFFFu, 0xFFFFu, 0xFFu, 0};
        r[rt()] = (o & keep[k]) | (w << (24 - 8 * k));
      } else {
        static constexpr uint32_t keep[4] = {0, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u};
        r[rt()] = (o & keep[k]) | (w >> (8 * k));
      }
      r[0] = 0;
      if (PGXP_ON) psx_pgxp_load(cpu, word, a, r[rt()]);
      return 0;
    }
    case kOp + 0x28: {  // SB
      STEP(S | T);
      const uint32_t a = r[rs()] + simm();
      g_debug_last_store_pc = pc;
      psx_record_write<1>(cpu, a, r[rt()] & 0xFF);
      if (PGXP_ON) psx_pgxp_store(cpu, word, a, r[rt()] & 0xFF);
      return 0;
    }
    case kOp + 0x29: {  // SH
      STEP(S | T);
      const uint32_t a = r[rs()] + simm();
      if (__builtin_expect(a & 1, 0) && misaligned(cpu, pc, a, true)) return 1;
      uint32_t v = r[rt()];
      if (WS_ARMED) v = dirty_ram_ws_sh(pc, v);
      g_debug_last_store_pc = pc;
      psx_record_write<2>(cpu, a, v & 0xFFFF);
      if (PGXP_ON) psx_pgxp_store(cpu, word, a, v & 0xFFFF);
      return 0;
    }
    case kOp + 0x2B: {  // SW
      STEP(S | T);
      const uint32_t a = r[rs()] + simm();
      if (__builtin_expect(a & 3, 0) && misaligned(cpu, pc, a, true)) return 1;
      g_debug_last_store_pc = pc;
      psx_record_write<4>(cpu, a, r[rt()]);
      if (PGXP_ON) psx_pgxp_store(cpu, word, a, r[rt()]);
      return 0;
    }
    case kOp + 0x2A:
    case kOp + 0x2E: {  // SWL, SWR
      STEP(S | T);
      const uint32_t a = r[rs()] + simm();
      g_debug_last_store_pc = pc;
      const uint32_t m = psx_record_read<4>(cpu, a & ~3u), k = a & 3, v = r[rt()];
      uint32_t out;
      if (op() == 0x2A) {
        static constexpr uint32_t keep[4] = {0xFFFFFF00u, 0xFFFF0000u, 0xFF000000u, 0};
        out = (m & keep[k]) | (v >> (24 - 8 * k));
      } else {
        static constexpr uint32_t keep[4] = {0, 0xFFu, 0xFFFFu, 0xFFFFFFu};
        out = (m & keep[k]) | (v << (8 * k));
      }
      psx_record_write<4>(cpu, a & ~3u, out);
      if (PGXP_ON) psx_pgxp_store(cpu, word, a, v);
      return 0;
    }
    case kOp + 0x32: {  // LWC2
      STEP(0);
      const uint32_t a = r[rs()] + simm();
      psx_gte_stall(cpu);
      const uint32_t v = psx_cyc_lwc2_read(cpu, a);
      gte_write_data(cpu, rt(), v);
      if (PGXP_ON) psx_pgxp_cop2(cpu, word, v, a);
      return 0;
    }
    case kOp + 0x3A: {  // SWC2
      STEP(0);
      const uint32_t a = r[rs()] + simm();
      psx_gte_stall(cpu);
      g_debug_last_store_pc = pc;
      const uint32_t v = gte_read_data(cpu, rt());
      psx_record_write<4>(cpu, a, v);
      gte_precision_store_word(a, rt());
      if (PGXP_ON) psx_pgxp_cop2(cpu, word, v, a);
      return 0;
    }
    case kOp + 0x3B ... kOp + 0x3F:
    default:
      STEP(0);
      return unsupported(cpu, pc, word, op() ? "primary opcode" : "SPECIAL funct");
  }
#undef STEP
  r[0] = 0;
  return 0;
transfer: __attribute__((unused));
  if constexpr (!kSlot) {
    if (run_slot<kPlain>(cpu, pc + 4, nullptr)) return 1;
    // The debug server's function traces and the execution probe, after
    // the slot (which often sets the return value): one test while neither
    // is armed.
    if (__builtin_expect((g_debug_fn_trace_armed | g_xprobe_interp_armed) != 0, 0))
      transfer_observers(cpu, pc, word, ct_target, ct_kind != kJump ? 1 : word == 0x03E00008u ? 2 : 0);
    if (ct_kind == kJump) {
      cpu->pc = ct_target;
      return 1;
    }
    // The call's continuation goes through a local of its own, so the
    // caller's next-address variable, whose address is taken only here, can
    // stay in a register on every other instruction.
    uint32_t after = *next;
    const int32_t res = finish_call(cpu, pc, ct_target, ct_link, ct_kind == kJal, &after);
    *next = after;
    return res;
  }
  return 1;
}

template <bool kSlot, bool kPlain = false>
int32_t exec_t(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next) {
  return exec_body<kSlot, kPlain>(cpu, pc, decoded(pc, word), next);
}

}  // namespace

extern "C" int32_t exec_one_fetched_inner(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next) {
  return exec_t<false>(cpu, pc, word, next);
}

extern "C" int32_t exec_one_fetched(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next, uint32_t* loaded) {
  if (__builtin_expect(!s_ld_pend_armed && !ld_region(pc), 1)) return exec_t<false>(cpu, pc, word, next);
  return exec_with_delay(cpu, pc, word, next, loaded);
}

namespace {

// interp_run_page's loop in one build of the executor. 3: the plain test
// changed its answer after a call that returned in line; *pc_io holds the
// next instruction, in the page and not yet run.
// JAL or JALR: a guest function call.
inline bool is_link_jump(uint32_t word) {
  return (word >> 26) == 3u || ((word >> 26) == 0u && (word & 0x3Fu) == 9u);
}

// A wait loop (a guest polling a word in RAM until an interrupt handler or a
// device changes it) runs the same pass again and again, and a pass changes
// nothing but guest time while no device is serviced inside it: the same
// registers, load timing and cycle batch at its end as at its start. Once
// one pass is seen to do that, the passes up to shortly before the next
// service point, or the stand-in's next check point, are only guest time,
// the instruction counts and the in-place transfer count: they are added as
// a sum and the loop runs on from where it would stand after them. The pass
// must hold only instructions whose plain build reads and writes nothing
// outside the CPU record, the cycle batch and RAM it loads (ALU and
// immediate operations, loads, and the closing conditional branch back to
// its start with such an instruction in its slot): a load from a device
// register or KSEG2 shows in the bus's counters, which are compared too.
struct WaitLoop {
  uint32_t start = 1, branch = 1;  // the pass seen (1: none), and its branch
  uint32_t misses = 0;             // passes of this loop that changed more than time
  // Branches of loops that are not wait loops, left alone for the rest of
  // the run (by the low bits of the branch's address; 1: none): nested
  // loops take turns without being looked at again.
  uint32_t refused[4] = {1, 1, 1, 1};
  bool is_refused(uint32_t pc) const { return refused[(pc >> 2) & 3u] == pc; }
  void refuse(uint32_t pc) {
    refused[(pc >> 2) & 3u] = pc;
    start = branch = 1;
  }
  CPUState cpu;
  uint64_t cycles, n, insns, mmio, kseg2, stores, synced, service;
  uint32_t batch, limit, quiet;
};

// Whether the plain build of word, not a control transfer, touches nothing
// but the CPU record, the cycle batch and a load (see WaitLoop).
inline bool wait_loop_word(uint32_t word) {
  const uint32_t op = word >> 26;
  if (op == 0) {
    const uint32_t f = word & 63;
    return f == 0x00 || (f >= 0x02 && f <= 0x04) || f == 0x06 || f == 0x07 || (f >= 0x20 && f <= 0x27) ||
           f == 0x2A || f == 0x2B;
  }
  return (op >= 0x08 && op <= 0x0F) || op == 0x20 || op == 0x21 || op == 0x23 || op == 0x24 || op == 0x25;
}

// Whether the run from start through the branch at pc and its slot, inside
// one page, is a pass WaitLoop can add up: the branch is conditional, links
// nothing and goes back to start.
inline bool wait_loop_pass(const uint8_t* page_code, uint32_t start, uint32_t pc) {
  if ((pc & 0xFFFu) == 0xFFCu || pc - start > 15 * 4) return false;
  uint32_t word;
  for (uint32_t a = start; a != pc; a += 4) {
    memcpy(&word, page_code + (a & 0xFFCu), 4);
    if (!wait_loop_word(word)) return false;
  }
  memcpy(&word, page_code + ((pc + 4) & 0xFFCu), 4);
  if (!wait_loop_word(word)) return false;
  memcpy(&word, page_code + (pc & 0xFFCu), 4);
  const uint32_t op = word >> 26, rt = (word >> 16) & 31;
  if (!((op >= 0x04 && op <= 0x07) || (op == 0x01 && rt <= 1))) return false;
  return pc + 4 + (uint32_t(int32_t(int16_t(word & 0xFFFF))) << 2) == start;
}

// Where a run from pc that only falls through stops: the end of pc's page,
// or stop where the run meets it first (a later, aligned address in the
// page). The loop compares each next address with it alone while control
// only falls through.
inline uint32_t sequential_limit(uint32_t pc, uint32_t stop) {
  const uint32_t end = (pc & ~0xFFFu) + 0x1000u;
  return (stop > pc && stop < end && ((stop ^ pc) & 3u) == 0) ? stop : end;
}

// Whether every fetch of a pass from start through the branch at pc and its
// slot is a hit with the instruction-cache model on (a hit changes and
// charges nothing, so each further pass fetches as the seen one did), or the
// model is off. After one whole pass its words are all held: they are at
// most 17 consecutive words, no two on the same cache slot. An uncached
// address holds nothing, so a loop run from there is never added up.
inline bool wait_loop_fetches_hit(uint32_t start, uint32_t pc) {
  const int32_t ic = g_psx_icache_active;
  if (ic == 0) return true;
  if (ic < 0) return false;
  for (uint32_t a = start; a != pc + 8; a += 4)
    if (!psx_icache_holds(a)) return false;
  return true;
}

// The end of a pass from start through the branch at pc (taken back to
// start, in place, by the plain loop outside the load-delay region): the
// first pass seen is noted; when the next one left everything as the noted
// one found it, the passes that still end before the service point is near
// and before the quiet-transfer limit are added up. n is the loop's
// instruction count so far.
__attribute__((noinline)) void wait_loop_pass_end(WaitLoop& w, CPUState* cpu, const uint8_t* page_code,
                                                  uint32_t start, uint32_t pc, uint64_t& n, uint32_t* quiet,
                                                  uint32_t quiet_limit) {
  const bool same = w.start == start && w.branch == pc;
  if (same && g_psx_cyc_batch == w.batch && g_psx_cyc_batch_limit == w.limit &&
      psx_next_service_cycle == w.service && g_psx_devices_synced_cycle == w.synced &&
      g_mmio_access_count == w.mmio && g_kseg2_ignored_reads == w.kseg2 && g_guest_store_count == w.stores &&
      (g_psx_cycle_modes | g_debug_fn_trace_armed | g_xprobe_interp_armed | uint32_t(s_ld_pend_armed)) == 0 &&
      wait_loop_fetches_hit(start, pc) && psx_cycle_count > w.cycles && memcmp(cpu, &w.cpu, sizeof(CPUState)) == 0) {
    // One pass took d cycles (the batch ended where it began) and serviced
    // nothing. A pass that starts more than its length plus a full batch
    // (64) before the service point runs as the seen one did: every batch
    // it starts is capped at 64, and it reaches no service. The last pass
    // added must also leave the next transfer under the quiet limit.
    const uint64_t d = psx_cycle_count - w.cycles;
    const uint64_t now = psx_cycle_count + g_psx_cyc_batch;
    const uint64_t margin = 2 * d + 64;
    uint64_t passes = 0;
    if (now + margin < psx_next_service_cycle) passes = (psx_next_service_cycle - now - margin) / d;
    const uint32_t q = *quiet;
    const uint64_t quiet_room = q + 2 < quiet_limit ? quiet_limit - 2 - q : 0;
    if (passes > quiet_room) passes = quiet_room;
    if (passes != 0) {
      psx_cycle_count += passes * d;
      n += passes * (n - w.n);
      g_dirty_ram_insns_run += passes * (g_dirty_ram_insns_run - w.insns);
      *quiet = q + uint32_t(passes) * (q - w.quiet);
    }
  } else if (same) {
    // A pass that changed more than time (a countdown, the first pass after
    // the loop was entered): a few are allowed before the loop is left alone.
    if (++w.misses > 2) {
      w.refuse(pc);
      return;
    }
  } else if (!wait_loop_pass(page_code, start, pc)) {
    w.refuse(pc);
    return;
  } else {
    w.misses = 0;
  }
  w.start = start;
  w.branch = pc;
  memcpy(&w.cpu, cpu, sizeof(CPUState));
  w.cycles = psx_cycle_count;
  w.n = n;
  w.insns = g_dirty_ram_insns_run;
  w.mmio = g_mmio_access_count;
  w.kseg2 = g_kseg2_ignored_reads;
  w.stores = g_guest_store_count;
  w.synced = g_psx_devices_synced_cycle;
  w.service = psx_next_service_cycle;
  w.batch = g_psx_cyc_batch;
  w.limit = g_psx_cyc_batch_limit;
  w.quiet = *quiet;
}

// kLd: the page is in the load-delay region (ld_region holds for the whole
// page), so a load into a register goes through the delay model. The plain
// build comes in both; the general one asks the page at run time.
template <bool kPlain, bool kLd>
int32_t run_page_loop(CPUState* cpu, uint32_t* pc_io, const uint8_t* page_code, uint32_t stop, uint64_t* count,
                      uint32_t* quiet, uint32_t quiet_limit) {
  uint32_t pc = *pc_io;
  const uint32_t page = pc & ~0xFFFu;
  const bool ram_page = (pc & 0x1FFFFFFFu) < 0x00800000u;
  const uint32_t* const marks = page_marks(pc);
  const bool region_ld = kPlain ? kLd : ld_region(pc);
  uint32_t limit = sequential_limit(pc, stop);
  // A transfer taken in place lands on an aligned address in this page, so
  // its limit is stop when stop lies ahead of it there (aligned), else the
  // page's end: the part of that test which holds for the whole run is
  // answered once here.
  const uint32_t page_end = page + 0x1000u;
  const bool stop_in_page = stop >= page && stop < page_end && (stop & 3u) == 0;
  [[maybe_unused]] WaitLoop wait;
  // The instructions run here are counted in a register and added to *count
  // on the way out: *count is a statistic nothing reads while a run lasts
  // (a nested run adds its own straight to it, the sum is the same).
  uint64_t n = 0;
  for (;;) {
    uint32_t word;
    memcpy(&word, page_code + (pc & 0xFFCu), 4);
    uint32_t next = pc + 4;
    int32_t res;
    // Kernel and ROM pages keep the delay model, which only acts on a load
    // into a register or while one is pending; the rest runs inline here.
    if (__builtin_expect(!s_ld_pend_armed && (!region_ld || delay_free(word)), 1)) {
      mark_through(marks, pc);
      res = exec_word<false, kPlain, true>(cpu, pc, word, &next);
    } else {
      res = exec_with_delay<kPlain>(cpu, pc, word, &next, nullptr);
    }
    ++n;
    if (__builtin_expect(g_unsupported_seen, 0)) {
      *pc_io = pc;
      *count += n;
      return 2;
    }
    if (res != 0) {
      const uint32_t t = cpu->pc;
      if (quiet != nullptr && ((g_psx_call_bail | int32_t(g_rfe_escape_pending)) == 0) &&
          (t & ~0xFFFu) == page && t != 0 && (t & 3u) == 0 && t != stop && t != PSX_EXC_SENTINEL &&
          (psx_i_stat & psx_i_mask) == 0 && *quiet + 1 < quiet_limit &&
          !(ram_page && dirty_ram_is_dirty_inline(t & 0x1FFFFFu))) {
        // A call taken in place is reported as the caller would report it.
        if (is_link_jump(word)) {
          fntrace_record(cpu, t);
          if (__builtin_expect(g_psx_call_bail, 0)) {
            *pc_io = pc;
            *count += n;
            return 1;
          }
        }
        ++*quiet;
        if constexpr (kPlain && !kLd) {
          // A pass of a wait loop ends here, back at its start (see WaitLoop).
          if (t <= pc && !wait.is_refused(pc)) wait_loop_pass_end(wait, cpu, page_code, t, pc, n, quiet, quiet_limit);
        }
        pc = t;
        limit = stop_in_page && stop > t ? stop : page_end;
        continue;
      }
      *pc_io = pc;
      *count += n;
      return 1;
    }
    if (__builtin_expect(next == pc + 4, 1)) {
      // Fell through: the next address leaves the page or meets stop exactly
      // when it reaches the limit.
      pc = next;
      if (pc == limit) {
        *pc_io = pc;
        *count += n;
        return 0;
      }
      continue;
    }
    // A call that came back in line.
    pc = next;
    if ((pc & ~0xFFFu) != page || pc == stop) {
      *pc_io = pc;
      *count += n;
      return 0;
    }
    limit = sequential_limit(pc, stop);
    if (plain_run() != kPlain) {
      *pc_io = pc;
      *count += n;
      return 3;
    }
  }
}

}  // namespace

// The stand-in's sequential loop, with the same per-instruction choice as
// exec_one_fetched. Running it here saves two calls, the executor's prologue
// and the re-tests of the caller's loop on every instruction; the page, stop
// and unsupported tests are the caller's own, moved in unchanged. Taking a
// quiet transfer inside the page in place saves the return to the caller,
// its block tests and a new entry here for each pass of a tight loop (a
// wait for the vertical blank spins in four instructions); the tests are
// the ones the caller makes before it would come straight back.
extern "C" int32_t interp_run_page(CPUState* cpu, uint32_t* pc_io, const uint8_t* page_code, uint32_t stop,
                                   uint64_t* count, uint32_t* quiet, uint32_t quiet_limit) {
  read_load_switches();
  // As in dirty_ram_dispatch: a run nested inside a delay-slot instruction
  // (a system call's handler) is not itself in that slot.
  const int32_t in_slot = s_in_slot;
  s_in_slot = 0;
  // Interpreted work, whoever asked for it (the phase sampler and the event
  // ring report it so); an escape restores the phase with the other flags.
  const int32_t phase = g_exec_phase;
  g_exec_phase = 1;
  const bool ld = ld_region(*pc_io);  // a property of the whole page
  int32_t r;
  do {
    if (plain_run())
      r = ld ? run_page_loop<true, true>(cpu, pc_io, page_code, stop, count, quiet, quiet_limit)
             : run_page_loop<true, false>(cpu, pc_io, page_code, stop, count, quiet, quiet_limit);
    else
      r = run_page_loop<false, true>(cpu, pc_io, page_code, stop, count, quiet, quiet_limit);
  } while (r == 3);
  g_exec_phase = phase;
  s_in_slot = in_slot;
  return r;
}

extern "C" int32_t exec_delay_slot(CPUState* cpu, uint32_t slot, uint32_t* loaded) {
  const uint32_t before = cpu->pc;
  if (run_slot(cpu, slot, loaded)) return 1;
  cpu->pc = before;
  return 0;
}
namespace {

// The executor behind the delay model: the general one through the exported
// entry, the plain one directly.
template <bool kPlain>
int32_t exec_inner(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next) {
  if constexpr (kPlain) return exec_t<false, true>(cpu, pc, word, next);
  else return exec_one_fetched_inner(cpu, pc, word, next);
}

template <bool kPlain>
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
  if (!track || !is_load(op) || rt == 0) return exec_inner<kPlain>(cpu, pc, word, next);
  const uint32_t old = cpu->gpr[rt];
  const int32_t res = exec_inner<kPlain>(cpu, pc, word, next);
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

namespace {

// The delay model's executor for the dispatcher's loop: the next address
// comes back with the result instead of through a pointer, so the loop's
// own next-address variable never has its address taken (see the end of
// exec_body) and stays in a register.
struct ExecResult {
  int32_t res;
  uint32_t next;
};
template <bool kPlain>
__attribute__((noinline)) ExecResult exec_with_delay_by_value(CPUState* cpu, uint32_t pc, uint32_t word,
                                                              uint32_t next) {
  const int32_t r = exec_with_delay<kPlain>(cpu, pc, word, &next, nullptr);
  return ExecResult{r, next};
}

// The boundary check point at resume (the interrupt check unless it already
// ran at this cycle for this address). 1 when control moved.
TW_INLINE int32_t pump_boundary(CPUState* cpu, uint32_t resume, int32_t site) {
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
  // The usual outcome, control left where it was and no bail, in one test;
  // the tests below give the same answer for it.
  if (__builtin_expect((cpu->pc == resume) & (g_psx_call_bail == 0), 1)) return 0;
  if (__builtin_expect(g_psx_call_bail, 0)) return 1;
  if (__builtin_expect(cpu->pc == 0 && resume != 0, 0)) {
    ++g_async_rfe_fire_count;
    cpu->pc = resume;
    return 0;
  }
  if ((cpu->pc ^ resume) & 0x1FFFFFFFu) return 1;
  cpu->pc = resume;
  return 0;
}

}  // namespace

extern "C" {

void dirty_ram_irq_ambient_resync_after_restore(void) {
  s_interp_entry_poll = 0;
  s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
}

void dirty_ram_note_irq_pump(void) { s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run; }

int32_t g_interp_calls_in_line = 0;

int32_t dirty_ram_interp_is_active(void) { return g_dirty_interp_active; }
int32_t psx_exec_phase(void) { return g_exec_phase; }
int32_t psx_game_address_in_text(uint32_t) { return 0; }
int32_t psx_game_text_native_ok(uint32_t) { return 0; }
int32_t psx_game_text_native_ok_full(uint32_t) { return 0; }

int32_t dirty_ram_pump_boundary(CPUState* cpu, uint32_t resume, int32_t site) {
  return pump_boundary(cpu, resume, site);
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
}

extern "C" void dirty_ram_interp_flags_restore(const DirtyInterpFlags* in) {
  g_dirty_interp_active = in->active;
  g_exec_phase = in->phase;
  g_dirty_safe_resume_pc = in->safe_resume_pc;
  g_cosim_dirty_pump_site = in->pump_site;
  s_in_slot = in->in_slot;
}

// The flags are saved and restored around the body by hand: an escape through
// a jump buffer skips C++ destructors, so the jump-buffer owner restores them
// with dirty_ram_interp_flags_restore.
extern "C" int32_t dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t stop) {
  const int32_t active = g_dirty_interp_active;
  const int32_t phase = g_exec_phase;
  // A run nested inside a delay-slot instruction (a system call's handler,
  // an interrupt taken there) is not itself in that slot.
  const int32_t in_slot = s_in_slot;
  s_in_slot = 0;
  g_dirty_interp_active = 1;
  g_exec_phase = 1;
  const int32_t r = dispatch_body(cpu, pc, stop);
  g_dirty_interp_active = active;
  g_exec_phase = phase;
  s_in_slot = in_slot;
  return r;
}

namespace {

// What the dispatcher's cold exits need from the run: fixed at its entry and
// read only off the usual path.
struct RunEnv {
  CPUState* cpu;
  DirtyPcStat* rec;
  const OverlayRegsSnap* fp_snap;
  uint32_t entry;
  uint32_t stop;
  bool entry_low;
  bool fp_pending;
};

// The loop's own state, handed from one copy of the loop to the other when
// the plain test changes its answer: pc is the next instruction, not yet run.
// The sequential path's limit is not kept: it is seq_limit(seg_end, pc, n)
// at every hand-over.
struct LoopState {
  uint32_t pc;
  uint32_t seg_end;
  uint32_t seg_ld;
  uint32_t cur_page;
  const uint32_t* marks;
  uint64_t n;
};

// dispatch_loop's answer when the other build of the executor must go on.
constexpr int32_t kSwitchExecutor = 2;

// The sequential path needs its full tests (stop address, kernel hand-off,
// a new page) only from seg_end on: the end of the current page, the stop
// address inside it, or every instruction in the low 64 KiB. The
// load-delay region is a property of the page too.
TW_INLINE uint32_t segment_end(uint32_t a, uint32_t stop) {
  if ((a & 0x1FFF0000u) == 0) return a;
  uint32_t end = (a | 0xFFFu) + 1;
  if (end == 0) return a;
  if (stop > a && stop < end) end = stop;
  return end;
}

// The instruction guard is met through the same test: seg_lim is seg_end,
// or before it the address at which the sequential path reaches the guard
// (from next with n run, the guard falls k instructions on, at
// next + 4 * k), or next itself when the guard is due now. The test at
// seg_lim then asks the guard, so the path needs no count test of its own
// on every instruction. A call that came back in line moves next by more
// than one instruction: the limit is taken anew there.
TW_INLINE uint32_t seq_limit(uint32_t end, uint32_t at, uint64_t count) {
  if (count >= kGuard) return at;
  const uint64_t g = uint64_t(at) + 4 * (kGuard - count);
  return g < end ? uint32_t(g) : end;
}

// The cold exits take the run's fixed values through env and the count as
// an argument, so the loop keeps none of them live across its calls.
__attribute__((noinline, cold)) int32_t end_run(const RunEnv& env, uint64_t n, uint32_t chain) {
  CPUState* const cpu = env.cpu;
  ++g_dirty_ram_blocks_run;
  if (env.rec) env.rec->insns += n;
  g_dirty_interp_chain_target = chain;
  dirty_ram_ld_delay_flush(cpu);
  if (cpu->pc == 0 && !g_pczero_latched) g_pczero_addr = env.entry;
  if (env.fp_pending) overlay_fp_log(env.entry, env.fp_snap, cpu, 0);
  return common_exit(cpu);
}

__attribute__((noinline, cold)) int32_t guard_yield(const RunEnv& env, uint32_t at) {
  CPUState* const cpu = env.cpu;
  g_dirty_ram_last_unsupported_pc = at;
  g_dirty_ram_last_unsupported_insn = fetch_word(at);
  g_dirty_ram_last_unsupported_reason = "instruction guard";
  ++g_dirty_ram_guard_yields;
  ++g_dirty_ram_blocks_run;
  cpu->pc = at;
  g_dirty_interp_chain_target = at;
  if (env.rec) env.rec->insns += kGuard;
  if (g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns > 4095) {
    pump_boundary(cpu, at, 4);
    g_dirty_safe_resume_pc = 0;
  }
  dirty_ram_ld_delay_flush(cpu);
  return common_exit(cpu);
}

// An unsupported instruction in the middle of a run: recorded for the
// diagnostics, then the run ends with control handed back through cpu->pc.
__attribute__((noinline, cold)) int32_t end_unsupported(const RunEnv& env, uint64_t n) {
  CPUState* const cpu = env.cpu;
  if (n == 0) {
    dirty_ram_ld_delay_flush(cpu);
    return 0;
  }
  g_dirty_ram_last_unsupported_pc = g_unsupported_pc;
  g_dirty_ram_last_unsupported_insn = g_unsupported_insn;
  g_dirty_ram_last_unsupported_reason = g_unsupported_reason;
  g_dirty_ram_last_unsupported_entry = env.entry;
  g_dirty_ram_last_unsupported_entry_ra = cpu->gpr[31];
  g_dirty_ram_last_unsupported_entry_sp = cpu->gpr[29];
  g_dirty_ram_last_unsupported_insns = uint32_t(n);
  ++g_dirty_ram_unsupported_midblock;
  cpu->pc = 0;
  return end_run(env, n, 0);
}

// The dispatcher's loop in one build of the executor. Each build has its own
// copy, so the plain one carries no test of which executor to run and no
// flag for it; the loop asks the plain test again at the same points as
// before (after a call that returned in line, at each block boundary) and
// hands back kSwitchExecutor, with st holding the next instruction, when
// the answer changed.
template <bool kPlain>
__attribute__((noinline)) int32_t dispatch_loop(const RunEnv& env, LoopState& st) {
  CPUState* const cpu = env.cpu;
  const uint32_t stop = env.stop;
  const bool entry_low = env.entry_low;
  uint8_t* const mem = ram();
  uint32_t pc = st.pc;
  uint32_t seg_end = st.seg_end;
  uint32_t seg_ld = st.seg_ld;
  uint32_t cur_page = st.cur_page;
  const uint32_t* marks = st.marks;  // a property of the segment too
  uint64_t n = st.n;
  uint32_t seg_lim = seq_limit(seg_end, pc, n);
  // The sequential path's full tests at seg_lim: -1 to go on, else the
  // run's result. Written once, inlined at its two call sites.
  auto seq_tests = [&](uint32_t next) __attribute__((always_inline)) -> int32_t {
    if (next >= seg_end) {
      const uint32_t np = next & 0x1FFFFFFFu;
      if (stop && next == stop) {
        cpu->pc = next;
        return end_run(env, n, pump_boundary(cpu, next, 2) ? cpu->pc : next);
      }
      if ((np & 0x1FFF0000u) == 0 && !s_ld_pend_armed && psx_kernel_patch_range_ends_at(np) &&
          psx_kernel_bless_dispatchable(np)) {
        ++g_dirty_ram_native_handoffs;
        cpu->pc = next;
        return end_run(env, n, next);
      }
      if ((np >> 12) != cur_page) {
        if (!dirty_ram_is_dirty_inline(np)) {
          cpu->pc = next;
          return end_run(env, n, pump_boundary(cpu, next, 3) ? cpu->pc : next);
        }
        cur_page = np >> 12;
      }
      seg_end = segment_end(next, stop);
      seg_ld = ld_region(next);
      marks = page_marks(next);
    }
    if (n >= kGuard) return guard_yield(env, next);
    seg_lim = seq_limit(seg_end, next, n);
    return -1;
  };
  // Hands the run to the other build of the executor at next.
  auto leave = [&](uint32_t next) __attribute__((always_inline)) {
    st = LoopState{next, seg_end, seg_ld, cur_page, marks, n};
    return kSwitchExecutor;
  };
  for (;;) {
    uint32_t word;
    memcpy(&word, mem + (pc & 0x1FFFFCu), 4);
    uint32_t next = pc + 4;
    int32_t res;
    if (__builtin_expect((uint32_t(s_ld_pend_armed) | seg_ld) == 0, 1)) {
      mark_through(marks, pc);
      if constexpr (kPlain)
        res = exec_word<false, true, true>(cpu, pc, word, &next);
      else
        res = exec_body<false, false, true>(cpu, pc, decoded(pc, word), &next);
    } else {
      const ExecResult e = exec_with_delay_by_value<kPlain>(cpu, pc, word, next);
      res = e.res;
      next = e.next;
    }
    if (res) {
      // An unsupported instruction, a bail and an RFE escape are rare: the
      // usual transfer passes the three with one test.
      if (__builtin_expect((g_unsupported_seen | g_psx_call_bail | int32_t(g_rfe_escape_pending)) != 0, 0)) {
        // Unsupported instructions always hand back through cpu->pc.
        if (__builtin_expect(g_unsupported_seen, 0)) return end_unsupported(env, n);
        ++g_dirty_ram_insns_run;
        ++n;
        if (__builtin_expect(g_psx_call_bail, 0)) return end_run(env, n, cpu->pc);
        if (__builtin_expect(g_rfe_escape_pending, 0)) psx_rfe_escape_check(cpu);
      } else {
        ++g_dirty_ram_insns_run;
        ++n;
      }
      const uint32_t t = cpu->pc;
      if (__builtin_expect(t == 0, 0)) return end_run(env, n, 0);
      if (pump_boundary(cpu, t, 1)) return end_run(env, n, cpu->pc);
      cpu->pc = t;
      const uint32_t tp = t & 0x1FFFFFFFu;
      if (t == stop || entry_low || (tp & 0x1FFF0000u) == 0) return end_run(env, n, t);
      if (!dirty_ram_is_dirty_inline(tp)) return end_run(env, n, t);
      // Overlay loader and mod plugins are usually both off: one test for the two.
      if (__builtin_expect((g_overlay_loader_active | g_mod_function_entry_plugins) != 0, 0)) {
        if (__builtin_expect(g_overlay_loader_active != 0, 0) && overlay_loader_is_candidate(t) &&
            overlay_loader_dispatch(cpu, t)) {
          ++g_dirty_ram_native_handoffs;
          return end_run(env, n, cpu->pc);
        }
        if (__builtin_expect(g_mod_function_entry_plugins != 0, 0) && psx_mod_function_entry(cpu->gpr, t)) {
          // A mod skips the function: it returns at once. A pending delayed
          // load still lands in its register.
          if (env.rec) env.rec->insns += n;
          dirty_ram_ld_delay_flush(cpu);
          cpu->pc = cpu->gpr[31];
          return common_exit(cpu);
        }
      }
      if (__builtin_expect((n & 4095) == 0, 0)) {
        debug_server_poll();
        debug_server_wait_if_paused();
      }
      cur_page = tp >> 12;
      next = t;
      // Here neither t nor pc lies in the low 64 KiB (such a run ended
      // above), so with the stop address outside t's page, a target in
      // pc's page keeps pc's segment end: the end of that page. Saves the
      // segment's recomputation on the loops' back branches.
      if (((t ^ pc) & ~0xFFFu) != 0 || ((t ^ stop) & ~0xFFFu) == 0) seg_end = segment_end(t, stop);
      // A target in the page just run, with the same low two bits, keeps the
      // page's load-delay region and execution marks: both depend only on
      // the address bits from 12 up and on the alignment, and pc's are
      // current. Saves their tests on the loops' back branches.
      if (((t ^ pc) & 0xFFFFF003u) != 0) {
        seg_ld = ld_region(t);
        marks = page_marks(t);
      }
      if (__builtin_expect(n >= kGuard, 0)) return guard_yield(env, next);
      seg_lim = seq_limit(seg_end, next, n);
      if (__builtin_expect(plain_run() != kPlain, 0)) return leave(next);
    } else {
      ++g_dirty_ram_insns_run;
      ++n;
      if (__builtin_expect(next != pc + 4, 0)) {  // a call that came back in line
        seg_lim = seq_limit(seg_end, next, n);
        if (__builtin_expect(plain_run() != kPlain, 0)) {
          if (next >= seg_lim) {
            const int32_t r = seq_tests(next);
            if (r >= 0) return r;
          }
          return leave(next);
        }
      }
      if (__builtin_expect(next >= seg_lim, 0)) {
        const int32_t r = seq_tests(next);
        if (r >= 0) return r;
      }
    }
    pc = next;
  }
}

}  // namespace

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
  // With the fingerprint log on, a candidate's registers are kept so the
  // log shows what the native function, or else the interpreter, made of them.
  OverlayRegsSnap fp_snap;
  bool fp_pending = false;
  if (__builtin_expect(g_overlay_loader_active != 0, 0) && overlay_fp_enabled() &&
      ((entry_phys & 0x1FFF0000u) == 0 || entry_phys >= g_overlay_region_floor ||
       dirty_ram_is_dirty(entry_phys)) &&
      overlay_loader_is_candidate(entry_phys)) {
    overlay_regs_snap(&fp_snap, cpu);
    if (g_insn_freeze_addr != 0 && entry_phys == g_insn_freeze_addr &&
        ++g_insn_freeze_count == g_insn_freeze_nth)
      g_insn_log_frozen = 1;
    if (overlay_loader_dispatch(cpu, pc)) {
      overlay_fp_log(pc, &fp_snap, cpu, 1);
      return common_exit(cpu);
    }
    fp_pending = true;
  } else if (overlay_loader_dispatch(cpu, pc)) {
    return common_exit(cpu);
  }
  if (!dirty_ram_is_dirty(entry_phys)) return 0;

  ++g_dirty_window_dispatches;
  g_unsupported_seen = 0;
  if (g_mod_function_entry_plugins != 0 && psx_mod_function_entry(cpu->gpr, pc)) {
    cpu->pc = cpu->gpr[31];
    return common_exit(cpu);
  }
  DirtyPcStat* rec = stat_record(entry_phys);
  {
    const uint32_t w = (entry_phys & 0x1FFFFFu) >> 2;
    g_dirty_ram_dispatch_pc_bitmap[w >> 5] |= 1u << (w & 31);
  }
  if (rec) {
    ++rec->entries;
    if (pc != g_dirty_interp_chain_target) {
      ++rec->fresh_entries;
      uint32_t known = 0;
      rec->resident_crc = psx_overlay_resident_crc_at(pc, &known);
      rec->resident_known = uint8_t(known);
      rec->entry_ra = cpu->gpr[31];
    }
  }
  g_dirty_interp_chain_target = 0;
  const bool entry_low = (entry_phys & 0x1FFF0000u) == 0;
  const uint32_t entry = pc;
  uint64_t n = 0;

  const RunEnv env{cpu, rec, &fp_snap, entry, stop, entry_low, fp_pending};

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
      if ((cpu->pc ^ pc) & 0x1FFFFFFFu) return end_run(env, n, cpu->pc);
    }
  }

  LoopState st{pc, segment_end(pc, stop), ld_region(pc), entry_phys >> 12, page_marks(pc), n};
  read_load_switches();
  // Each build of the executor runs its own copy of the loop; a copy hands
  // back here when the plain test changes its answer.
  for (;;) {
    const int32_t r = plain_run() ? dispatch_loop<true>(env, st) : dispatch_loop<false>(env, st);
    if (r != kSwitchExecutor) return r;
  }
}

}  // namespace

