// Precise slices (see the header). A slice interprets one basic block of
// guest code from RAM with an interrupt check before and after every
// instruction.
//
// State owned here: the switch, the two cached tuning variables, g_precise_mode
// and the diagnostics of the last slice. Invariants: g_precise_mode,
// g_dirty_interp_active and g_exec_phase are restored on every exit of a
// slice (an escape out of an interrupt check is restored by the jump-buffer
// owner, which saved them when it armed its buffer); no instruction word is
// fetched outside the RAM array.
#include "runcode/precise_slice.h"

#include "core/machine/dirty_ram.h"
#include "core/util/env_switch.h"
#include "core/hooks/interp_hooks.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/traps.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"

extern "C" {
int32_t g_psx_precise_slice = 0;
int32_t g_precise_mode = 0;
uint64_t g_slice_fired = 0;
uint64_t g_slice_irq_taken = 0;
int32_t g_slice_entry_deliverable = 0;
uint32_t g_slice_last_block = 0, g_slice_last_first_pc = 0, g_slice_last_first_insn = 0;
uint32_t g_slice_last_committed = 0;
uint32_t g_slice_last_istat = 0, g_slice_last_imask = 0, g_slice_last_sr = 0;
uint32_t g_slice_exit_pc = 0;
int32_t g_slice_exit_reason = 0;
int32_t g_slice_exit_iter = 0;
int32_t g_slice_exit_want = 0;
int32_t g_slice_exit_dispatchable = 0;
int32_t g_slice_exit_dirty = 0;
int32_t g_slice_exit_in_text = 0;
}

namespace {

constexpr int32_t kLimit = 200000;
constexpr int32_t kSliceSite = 7;  // check point: inside a precise slice

int32_t s_slice_always = -1;
int32_t s_slice_margin = -1;

// RAM and its mirrors in KUSEG, KSEG0 and KSEG1.
inline bool in_ram(uint32_t a) { return a < 0xC0000000u && (a & 0x1FFFFFFFu) < 0x00800000u; }
inline uint32_t ram_offset(uint32_t a) { return a & 0x1FFFFFu; }

// The deliverable test without the exception-handling check, which the
// callers make themselves (once, and only when it matters).
inline bool pending(const CPUState* cpu) {
  const uint32_t sr = cpu->cop0[12];
  const uint32_t soft = sr & cpu->cop0[13] & 0x300u;
  if (((psx_i_stat & psx_i_mask) | soft) == 0 || !(sr & 1u)) return false;
  return (sr & 0x400u) != 0 || soft != 0;
}
bool deliverable(const CPUState* cpu) { return pending(cpu) && psx_get_in_exception() == 0; }

__attribute__((noinline, cold)) void read_tuning() {
  if (s_slice_always < 0) s_slice_always = env_switch_is_one("PSX_PRECISE_ALWAYS");
  if (s_slice_margin < 0) {
    const long m = env_switch_decimal("PSX_PRECISE_MARGIN", 0);
    s_slice_margin = m < 0 ? 0 : m > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(m);
  }
}

// Runs the interrupt check with the slice's resume point at x.
void take_interrupt(CPUState* cpu, uint32_t x) {
  cpu->pc = x;
  g_slice_last_committed = x;
  g_slice_last_istat = psx_i_stat;
  g_slice_last_imask = psx_i_mask;
  g_slice_last_sr = cpu->cop0[12];
  const int32_t saved_site = g_cosim_dirty_pump_site;
  g_cosim_dirty_pump_site = kSliceSite;
  g_dirty_safe_resume_pc = x;
  dirty_ram_note_irq_pump();
  psx_check_interrupts(cpu);
  ++g_slice_irq_taken;
  g_cosim_dirty_pump_site = saved_site;
  g_dirty_safe_resume_pc = 0;
}

}  // namespace

extern "C" {

void psx_precise_slice_init_from_env(void) {
  g_psx_precise_slice = env_switch_is_one("PSX_PRECISE_SLICE");
}

void psx_precise_slice_reload_env(void) {
  s_slice_always = -1;
  s_slice_margin = -1;
}

int32_t psx_slice_block_impl(CPUState* cpu, uint32_t block, uint32_t cost, int32_t force) {
  if (!g_psx_precise_slice || g_precise_mode || !in_ram(block)) return 0;
  if (__builtin_expect((s_slice_always | s_slice_margin) < 0, 0)) read_tuning();
  const uint32_t e = cycles_to_next_event();
  const uint64_t sum = static_cast<uint64_t>(cost) + static_cast<uint32_t>(s_slice_margin);
  const uint32_t c = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
  const bool irq = pending(cpu);
  if (!irq && !force && !s_slice_always && c < e) return 0;
  // Inside exception handling nothing is sliced (and nothing is deliverable).
  if (psx_get_in_exception()) return 0;

  g_slice_entry_deliverable = irq ? 1 : 0;
  ++g_slice_fired;
  const int32_t saved_precise = g_precise_mode;
  const int32_t saved_active = g_dirty_interp_active;
  const int32_t saved_phase = g_exec_phase;
  g_precise_mode = 1;
  g_dirty_interp_active = 1;
  g_exec_phase = 1;
  cpu->pc = block;
  g_slice_last_block = block;
  g_slice_last_first_pc = block;
  g_slice_last_first_insn = fetch_word(ram_offset(block) & ~3u);
  g_slice_exit_pc = block;
  g_slice_exit_reason = 0;
  g_slice_exit_iter = 0;
  g_slice_exit_dispatchable = 0;
  g_slice_exit_in_text = 0;
  g_slice_exit_want = 0;
  g_slice_exit_dirty = dirty_ram_is_dirty(ram_offset(block));

  uint32_t a = block;
  uint32_t end = block;
  int32_t reason = 0, want = 0, iter = 0;
  for (;;) {
    if (deliverable(cpu)) {
      take_interrupt(cpu, a);
      if (cpu->pc == 0 && a != 0) {
        ++g_async_rfe_fire_count;
        cpu->pc = a;
      }
      end = cpu->pc;
      reason = 1;
      want = 1;
      break;
    }
    g_unsupported_seen = 0;
    uint32_t next = a + 4;
    const int32_t moved = exec_one_fetched(cpu, a, fetch_word(ram_offset(a) & ~3u), &next, nullptr);
    ++g_dirty_ram_insns_run;
    const uint32_t after = moved ? cpu->pc : next;
    if (g_unsupported_seen) {
      g_unsupported_seen = 0;
      end = after;
      reason = 2;
      break;
    }
    if (deliverable(cpu)) {
      take_interrupt(cpu, after);
      end = cpu->pc != 0 ? cpu->pc : after;
      reason = g_psx_call_bail ? 3 : 1;
      want = 1;
      break;
    }
    cpu->pc = after;
    end = after;
    if (g_psx_call_bail) {
      reason = 3;
      break;
    }
    if (moved) {
      reason = 1;
      want = 1;
      break;
    }
    // Falling through past the RAM array ends the slice where native code
    // must take over; nothing beyond it is fetched.
    if (!in_ram(after)) {
      reason = 1;
      break;
    }
    if (++iter >= kLimit) {
      reason = 4;
      break;
    }
    a = after;
  }
  if (g_slice_exit_reason == 0) g_slice_exit_reason = reason;
  g_slice_exit_iter = iter;
  g_slice_exit_want = want;
  cpu->pc = end;
  g_slice_exit_pc = end;
  g_slice_exit_dispatchable = 1;
  g_slice_exit_in_text = 0;
  g_slice_exit_dirty = in_ram(end) ? dirty_ram_is_dirty(ram_offset(end)) : 0;
  g_precise_mode = saved_precise;
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 1;
}

}  // extern "C"
