// Traps raised by translated code. The fatal ones leave a one-screen report
// in psx_crash.txt before the halt, so a player's crash can be read back.
#include "core/machine/traps.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/env_switch.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/machine/psx_scheduler.h"
#include "core/hooks/diag_hooks.h"
#include "core/hooks/session_hooks.h"

namespace {

// Handles the events translated code cannot carry on from by itself: system calls, BREAK,
// overflow, misaligned loads and jumps to addresses without native code. The fatal ones format a
// text and end in trap_crash, which writes the file and halts. The others tell the dispatcher
// where to go through cpu->pc, where 0 means no continuation address is given. An unknown target
// is tried as null, as the exception sentinel and as a short stub before it is recorded and, with
// fail-fast on, made fatal. Beside this, a fixed hash ledger counts stack bails per call site and
// target, and one-shot latches keep the first bail and the first bad $ra.
struct BailEntry {
  uint32_t site_ra;
  uint32_t wild_pc;
  uint32_t site_sp;
  uint32_t guest_sp;
  uint64_t hits;
  uint32_t frame;
  uint8_t used;
};
constexpr uint32_t kBailSlots = 1024;
// A lookup examines at most this many consecutive slots, so recording a bail has a bounded cost
// even when the ledger is full.
constexpr uint32_t kBailProbes = 16;
BailEntry s_bail_ledger[kBailSlots];
// Counts the pairs that got a slot; a pair that found all its probed slots taken is not included.
uint32_t s_bail_unique = 0;
uint32_t s_bail_first_latched = 0;

int32_t s_fail_fast = -1;  // -1 not read yet

// Appends to a fixed buffer; what does not fit is cut off.
struct Report {
  char* buf;
  size_t cap;
  size_t len;
};

// Keeps len at cap - 1 or below, so the terminating NUL fits. vsnprintf returns the untruncated
// length, hence the clamp: with cap 1024 and len 1000, a 50-character text sets len to 1023, and
// later calls return at once.
__attribute__((format(printf, 2, 3))) void add(Report* r, const char* fmt, ...) {
  if (r->len + 1 >= r->cap) return;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(r->buf + r->len, r->cap - r->len, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  r->len += static_cast<size_t>(n);
  if (r->len >= r->cap) r->len = r->cap - 1;
}

// Widens a 16-bit immediate as ADDIU does: 0x8000 becomes 0xFFFF8000, 0x7FFF stays 0x00007FFF.
inline uint32_t sext16(uint32_t w) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFFu)));
}
inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31u; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31u; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31u; }
// The mask leaves out only the rs field, so JR through any register matches, while a nonzero rt,
// rd or shift field does not.
inline bool is_jr(uint32_t w) { return (w & 0xFC1FFFFFu) == 0x00000008u; }
inline bool is_jr_of(uint32_t w, uint32_t reg) { return is_jr(w) && rs_of(w) == reg; }
inline bool is_addiu_zero(uint32_t w) { return op_of(w) == 9 && rs_of(w) == 0; }

// Reads the environment once and caches the answer; psx_traps_reload_switches sets the cache back
// to -1 to force a new read.
bool fail_fast_on() {
  if (s_fail_fast < 0) {
    s_fail_fast = env_switch_on_unless_zero("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
  }
  return s_fail_fast != 0;
}

// Follows short stubs (jumps, tail-call thunks and jump tables) without
// native code. True when the CPU's PC now holds the continuation.
bool follow_stub(CPUState* cpu, uint32_t target) {
  // The stub is decoded from guest memory as it is now. On a false return neither the PC nor a
  // register has been changed, so the caller can still report the original state.
  const uint32_t w0 = cpu->read_word(target);
  const uint32_t w1 = cpu->read_word(target + 4);
  const uint32_t w2 = cpu->read_word(target + 8);
  // J keeps the top four address bits of the stub: word 0x08008000 at 0x80010000 continues at
  // 0x80020000.
  if (op_of(w0) == 2) {
    cpu->pc = ((w0 << 2) & 0x0FFFFFFCu) | (target & 0xF0000000u);
    return true;
  }
  if (is_jr(w0)) {
    cpu->pc = cpu->gpr[rs_of(w0)];
    return true;
  }
  if (is_addiu_zero(w0)) {
    const uint32_t rt = rt_of(w0);
    if (!is_jr_of(w1, rt)) return false;
    // This word sits in JR's delay slot, so its register load must take effect before the
    // continuation runs. For example 0x240A00A0, 0x01400008, 0x24090015 gives PC 0xA0 with
    // register 9 holding 0x15. A load into register 0 is skipped because that register must stay
    // zero.
    if (is_addiu_zero(w2) && rt_of(w2) != 0) cpu->gpr[rt_of(w2)] = sext16(w2);
    cpu->pc = sext16(w0);
    return true;
  }
  if (op_of(w0) == 0x0F && rs_of(w0) == 0) {
    const uint32_t rt = rt_of(w0);
    const uint32_t hi = (w0 & 0xFFFFu) << 16;
    uint32_t value;
    // ADDIU sign-extends its half and ORI does not, so the two need separate sums: LUI 0x8002 with
    // a low half of 0x8000 gives 0x80018000 through ADDIU and 0x80028000 through ORI.
    if (op_of(w1) == 9 && rs_of(w1) == rt && rt_of(w1) == rt)
      value = hi + sext16(w1);
    else if (op_of(w1) == 0x0D && rs_of(w1) == rt && rt_of(w1) == rt)
      value = hi | (w1 & 0xFFFFu);
    else
      return false;
    if (is_jr_of(w2, rt)) {
      cpu->pc = value;
      return true;
    }
    // Jump table: SLL rd, rs2, 2; ADD(U) rt, rt, rd; LW rt, x(rt); JR rt.
    const bool sll = (w2 & 0xFFE0003Fu) == 0 && ((w2 >> 6) & 31u) == 2;
    if (!sll) return false;
    const uint32_t rd = rd_of(w2), rs2 = rt_of(w2);
    const uint32_t w3 = cpu->read_word(target + 12);
    const uint32_t w4 = cpu->read_word(target + 16);
    const bool add = op_of(w3) == 0 && ((w3 & 0x3Fu) == 0x20 || (w3 & 0x3Fu) == 0x21) &&
                     rd_of(w3) == rt &&
                     ((rs_of(w3) == rt && rt_of(w3) == rd) || (rs_of(w3) == rd && rt_of(w3) == rt));
    const bool lw = op_of(w4) == 0x23 && rs_of(w4) == rt && rt_of(w4) == rt;
    if (!add || !lw) return false;
    uint32_t w5 = cpu->read_word(target + 20);
    // A NOP may fill the load delay slot between LW and JR; one is stepped over.
    if (w5 == 0) w5 = cpu->read_word(target + 24);
    if (!is_jr_of(w5, rt)) return false;
    cpu->pc = cpu->read_word(value + 4u * cpu->gpr[rs2]);
    return true;
  }
  return false;
}

// Looks for places that hold the bad target as a stored pointer. Only word-aligned offsets are
// compared, and the list ends at 16 matches so that a common value cannot fill the report. Without
// a RAM pointer the loop is skipped and the not-found line is printed.
void ram_scan(Report* r, uint32_t value) {
  add(r, "\n  RAM scan for 0x%08X:\n", value);
  const uint8_t* ram = memory_get_ram_ptr();
  int found = 0;
  for (uint32_t off = 0; ram && off < PSX_RAM_SIZE && found < 16; off += 4) {
    uint32_t w;
    std::memcpy(&w, ram + off, 4);
    if (w == value) {
      add(r, "    RAM[0x%08X] = 0x%08X\n", 0x80000000u + off, w);
      ++found;
    }
  }
  if (!found) add(r, "    (not found in 2MB PSX RAM)\n");
}

__attribute__((noreturn)) void misaligned_dispatch(CPUState* cpu, uint32_t target, uint32_t physical) {
  // Static storage keeps 16 KiB off the host stack, whose remaining depth is unknown at a crash.
  static char text[16384];
  Report r = {text, sizeof text, 0};
  text[0] = 0;
  add(&r,
      "DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
      "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n"
      "  $v0:          0x%08X\n  $a0:          0x%08X\n  $a1:          0x%08X\n"
      "  $a2:          0x%08X\n  $a3:          0x%08X\n  COP0_EPC:     0x%08X\n"
      "  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
      target, target & ~3u, physical, cpu->pc, cpu->gpr[31], cpu->gpr[25], cpu->gpr[2],
      cpu->gpr[4], cpu->gpr[5], cpu->gpr[6], cpu->gpr[7], cpu->cop0[PSX_COP0_EPC],
      cpu->cop0[PSX_COP0_SR], cpu->cop0[PSX_COP0_CAUSE]);
  const uint64_t seq = crash_trace_dispatch_seq_get();
  const int tail = seq < 32 ? static_cast<int>(seq) : 32;
  add(&r, "\n  dispatch_tail (last %d of %llu):\n", tail, static_cast<unsigned long long>(seq));
  for (int i = 0; i < tail; ++i) {
    // seq counts the dispatches so far, so the newest entry is seq - 1. With seq 100 the loop
    // prints entries 68 to 99, oldest first; with seq 5 it prints 0 to 4.
    const uint64_t at = seq - static_cast<uint64_t>(tail) + static_cast<uint64_t>(i);
    add(&r, "    [%3d] 0x%08X\n", i, crash_trace_dispatch_ring_get(static_cast<uint32_t>(at)));
  }
  ram_scan(&r, target);
  ram_scan(&r, target & ~3u);
  std::fputs(text, stderr);
  std::fflush(stderr);
  trap_crash(text);
}

}  // namespace

extern "C" {

int32_t g_psx_call_bail = 0;
uint64_t g_sentinel_reach_traps = 0;
// The resume PC found when the sentinel was last reached outside an exception, or 0 if there was
// none.
uint32_t g_sentinel_reach_async = 0;
uint64_t g_async_rfe_fire_count = 0;
uint32_t g_bail_first_site_ra = 0, g_bail_first_wild_pc = 0, g_bail_first_site_sp = 0,
         g_bail_first_guest_sp = 0, g_bail_first_frame = 0, g_bail_first_in_exc = 0;
uint32_t g_ra_tw_latched = 0, g_ra_tw_site = 0, g_ra_tw_pc = 0, g_ra_tw_prev_ra = 0,
         g_ra_tw_frame = 0, g_ra_tw_in_exc = 0, g_ra_tw_sp = 0;

// The file is closed before the halt so the text is flushed to it. Each crash replaces the
// previous report, and a file that cannot be opened does not prevent the halt.
void trap_crash(const char* text) {
  std::FILE* f = std::fopen("psx_crash.txt", "w");
  if (f) {
    std::fputs(text, f);
    std::fputc('\n', f);
    std::fclose(f);
  }
  psx_fatal_halt(text);
}

// Both excluded values are control markers, not code addresses; psx_unknown_dispatch gives each
// its own handling.
int psx_is_dispatchable(uint32_t pc) { return pc != 0 && pc != PSX_EXC_SENTINEL; }

uint32_t g_psx_trap_in_delay_slot = 0;

uint32_t psx_exception_enter(CPUState* cpu, uint32_t code, uint32_t pc, uint32_t in_delay_slot) {
  const uint32_t bd = in_delay_slot ? 0x80000000u : 0u;
  cpu->cop0[PSX_COP0_EPC] = in_delay_slot ? pc - 4 : pc;
  // Clears the branch-delay bit and the old code, and keeps the pending interrupt bits. Code 8 is
  // stored as 0x20.
  cpu->cop0[PSX_COP0_CAUSE] = (cpu->cop0[PSX_COP0_CAUSE] & 0x7FFFFF83u) | ((code & 31u) << 2) | bd;
  const uint32_t sr = cpu->cop0[PSX_COP0_SR];
  // Pushes the three pairs of mode bits: current moves to previous, previous to old, and the
  // former old pair is lost. The new current pair is 0, meaning kernel mode with interrupts off.
  // SR 0x401 becomes 0x404.
  cpu->cop0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu);
  // SR bit 22 selects the boot vectors in ROM instead of the one in RAM.
  return (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
}

uint32_t psx_syscall(CPUState* cpu) {
  const uint32_t in_slot = g_psx_trap_in_delay_slot;
  // Cleared before the switch so that the early returns cannot leave a stale flag for the next
  // trap.
  g_psx_trap_in_delay_slot = 0;
  const uint32_t fn = cpu->gpr[4];
  uint32_t& sr = cpu->cop0[PSX_COP0_SR];
  switch (fn) {
    case 1:  // EnterCriticalSection
      g_pc0_reason = 3;
      // Returns the previous interrupt-enable bit, so it must be read before the next line clears
      // it.
      cpu->gpr[2] = sr & 1u;
      sr &= ~1u;
      cpu->pc = 0;
      return 0;
    case 2:  // ExitCriticalSection
      g_pc0_reason = 3;
      // Sets the interrupt enable (bit 0) and the mask bit for the hardware interrupt line (bit
      // 10); with either one clear, device interrupts would not be taken.
      sr |= 0x401u;
      cpu->pc = 0;
      return 0;
    case 3:  // ChangeThread
      return psx_sched_change_thread(cpu);
    default:
      break;
  }
  // An all-zero first word at the RAM vector means no handler is installed, so dispatching there
  // would run empty memory.
  if (cpu->read_word(0x80000080u) == 0) {
    char text[80];
    std::snprintf(text, sizeof text, "SYSCALL %u with no handler @ PC=0x%08X", fn, cpu->pc);
    trap_crash(text);
  }
  psx_dispatch(cpu, psx_exception_enter(cpu, 8, cpu->pc, in_slot));
  return 1;
}

// The code argument is only printed; CAUSE receives exception code 9.
void psx_break(CPUState* cpu, uint32_t code, uint32_t pc) {
  // The halt ends the run, but the CPU record shows the exception as the
  // hardware would have taken it, for whoever reads the state afterwards.
  const uint32_t in_slot = g_psx_trap_in_delay_slot;
  g_psx_trap_in_delay_slot = 0;
  psx_exception_enter(cpu, 9, pc, in_slot);
  char text[64];
  std::snprintf(text, sizeof text, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
  trap_crash(text);
}

// Unlike psx_break, this leaves COP0 as it was, so EPC and CAUSE do not describe the overflow.
void psx_arith_overflow(CPUState* cpu) {
  char text[48];
  std::snprintf(text, sizeof text, "OVERFLOW @ PC=0x%08X", cpu->pc);
  trap_crash(text);
}

void psx_unaligned_access(CPUState* cpu, uint32_t address, uint32_t pc) {
  char text[1024];
  Report r = {text, sizeof text, 0};
  text[0] = 0;
  add(&r,
      "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n"
      "  Callback table at 0x800DFEE0:",
      address, pc, cpu->gpr[31], cpu->gpr[2], cpu->gpr[4], cpu->gpr[25], 1);
  // Eleven words, 0x800DFEE0 to 0x800DFF08; the mask printed next is the word right after them.
  for (uint32_t i = 0; i <= 10; ++i) add(&r, " [%u]=0x%08X", i, cpu->read_word(0x800DFEE0u + 4 * i));
  add(&r, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X", cpu->read_word(0x800DFF0Cu),
      cpu->gpr[16], cpu->gpr[17], cpu->gpr[18]);
  trap_crash(text);
}

void psx_unknown_dispatch(CPUState* cpu, uint32_t target, uint32_t physical) {
  if (target == 0) {
    g_pc0_reason = 4;
    cpu->pc = 0;
    return;
  }
  if (target == PSX_EXC_SENTINEL) {
    // Inside an exception the sentinel marks the handler's return, so control unwinds to the
    // exception's entry point instead of dispatching.
    if (psx_get_in_exception()) {
      cpu->pc = 0;
      psx_exception_longjmp();
    }
    ++g_sentinel_reach_traps;
    g_sentinel_reach_async = g_async_rfe_resume_pc;
    if (g_async_rfe_resume_pc) {
      ++g_async_rfe_fire_count;
      cpu->pc = g_async_rfe_resume_pc;
      return;
    }
  } else {
    if (physical == 0xE10u) {
      cpu->pc = 0;
      return;
    }
    // Must come before follow_stub, which reads whole words at the target.
    if (target & 3u) misaligned_dispatch(cpu, target, physical);
  }
  if (follow_stub(cpu, target)) return;

  // Recorded before the fail-fast test, so the event is logged whether or not the run goes on.
  psx_unknown_dispatch_record(target, physical, cpu->gpr[31], cpu->gpr[4], cpu->gpr[5]);
  if (fail_fast_on()) {
    psx_crash_trace_dump("fail_fast_unknown_dispatch", 0);
    // The report keeps its first 255 characters.
    char text[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    std::snprintf(text, sizeof text,
                  "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X "
                  "a1=0x%08X \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: "
                  "if addr is BIOS ROM, seed it \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and "
                  "regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n",
                  target, physical, cpu->gpr[31], cpu->gpr[4], cpu->gpr[5]);
#pragma GCC diagnostic pop
    trap_crash(text);
  }
  // With fail-fast off, the dispatch ends just like one to address 0.
  g_pc0_reason = 4;
  cpu->pc = 0;
}

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp) {
  if (!s_bail_first_latched) {
    s_bail_first_latched = 1;
    g_bail_first_site_ra = site_ra;
    g_bail_first_wild_pc = wild_pc;
    g_bail_first_site_sp = site_sp;
    g_bail_first_guest_sp = guest_sp;
    g_bail_first_frame = static_cast<uint32_t>(s_frame_count);
    g_bail_first_in_exc = psx_get_in_exception();
  }
  // Only the low ten bits count. For site_ra 0x80010008 and wild_pc 0x80020000 the home slot is
  // 392, and probing covers 392 to 407, wrapping past 1023 to 0.
  const uint32_t home = ((wild_pc * static_cast<uint32_t>(-457)) ^ (site_ra * 433u)) & (kBailSlots - 1);
  for (uint32_t k = 0; k < kBailProbes; ++k) {
    BailEntry& e = s_bail_ledger[(home + k) & (kBailSlots - 1)];
    if (e.used && e.site_ra == site_ra && e.wild_pc == wild_pc) {
      ++e.hits;
      return;
    }
    // Entries are never removed here, so a free slot proves the pair is not stored further along.
    // The stack pointers and frame saved are those of the first sighting; repeats only raise hits.
    if (!e.used) {
      e = BailEntry{site_ra, wild_pc, site_sp, guest_sp, 1, static_cast<uint32_t>(s_frame_count), 1};
      ++s_bail_unique;
      return;
    }
  }
  // All probed slots belong to other pairs: the hit is added to the home entry, and this pair is
  // not stored.
  ++s_bail_ledger[home].hits;
}

// Reports the entry with the most hits, the lowest slot winning a tie. An empty ledger gives
// zeros, and null output pointers are skipped.
void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* hits, uint32_t* unique) {
  const BailEntry* best = nullptr;
  for (const BailEntry& e : s_bail_ledger) {
    if (e.used && (!best || e.hits > best->hits)) best = &e;
  }
  if (site_ra) *site_ra = best ? best->site_ra : 0;
  if (wild_pc) *wild_pc = best ? best->wild_pc : 0;
  if (site_sp) *site_sp = best ? best->site_sp : 0;
  if (guest_sp) *guest_sp = best ? best->guest_sp : 0;
  if (hits) *hits = best ? best->hits : 0;
  if (unique) *unique = s_bail_unique;
}

void psx_ra_tripwire(CPUState* cpu, uint32_t prev_ra, uint32_t pc, uint32_t site) {
  // Latches only the change of $ra to 1 from another value. If prev_ra was already 1, the damage
  // came from an earlier site, which this call would wrongly blame on itself.
  if (g_ra_tw_latched || cpu->gpr[31] != 1 || prev_ra == 1) return;
  g_ra_tw_latched = 1;
  g_ra_tw_site = site;
  g_ra_tw_pc = pc;
  g_ra_tw_prev_ra = prev_ra;
  g_ra_tw_frame = static_cast<uint32_t>(s_frame_count);
  g_ra_tw_in_exc = psx_get_in_exception();
  g_ra_tw_sp = cpu->gpr[29];
}

uint32_t traps_parity_rw(CPUState* cpu, uint32_t address) { return cpu->read_word(address); }

void psx_traps_reload_switches(void) { s_fail_fast = -1; }

}  // extern "C"
