// The interrupt check and exception delivery.
//
// Escapes long-jump across native frames (the handler's translated code, the
// interpreter, overlays). Every function here that can sit on the stack while
// guest code runs keeps only trivially destructible locals, and the run flags
// those frames set are put back wherever a jump lands.
#include "core/machine/interrupt_check.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/util/env_switch.h"
#include "core/machine/interrupts.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/psx_scheduler.h"
#include "core/machine/traps.h"
#include "core/hooks/device_calls.h"
#include "core/hooks/diag_hooks.h"
#include "core/hooks/session_hooks.h"
#include "core/hooks/interp_hooks.h"

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace {

constexpr uint32_t kSrIec = 1u << 0;
constexpr uint32_t kSrIm2 = 1u << 10;
constexpr uint32_t kSrBev = 1u << 22;
constexpr uint32_t kCauseIp2 = 1u << 10;
// Must stay a power of two, because s_total_checks is tested against the mask derived from it:
// 16384 - 1 = 0x3FFF, so the slow path's periodic work falls on checks 16384, 32768 and so on.
constexpr uint32_t kPollPeriod = 16384;
constexpr uint32_t kPollPeriodMask = kPollPeriod - 1;
constexpr uint64_t kNoCycle = ~0ull;

constexpr int16_t kGateNone = 0;
constexpr int16_t kGateDelivered = 0x100;
constexpr int16_t kGateNested = 0x201;
constexpr int16_t kGateCooldown = 0x202;
constexpr int16_t kGateIecClear = 0x203;
constexpr int16_t kGateMasked = 0x204;

// Handler state.
uint32_t s_in_exception = 0;
// s_in_exception is only a flag, so this depth is what tells an outer handler from a nested one.
// deliver raises it before the handler and lowers it afterwards; the gate refuses at 2.
int32_t s_nest_depth = 0;
uint64_t s_entries_total = 0;
uint64_t s_reentry_blocks = 0;
// Absolute cycle before which the gate refuses a new delivery outside a handler; 0 means no
// cooldown.
uint64_t s_cooldown_until = 0;
uint64_t s_total_checks = 0;
// The fast answers' slow services run on every kPollPeriod-th answer. A
// countdown to the next costs the hot path one decrement and its flag; the
// running count of fast answers is the whole periods plus the current one's
// progress.
uint32_t s_fast_poll_countdown = kPollPeriod;
// Grows by 16384 per period, so it holds answers and not a number of periods. After 16390 fast
// answers it is 16384 and the countdown is 16378, which the reader turns into 16384 + 6.
uint32_t s_fast_poll_periods = 0;
uint32_t s_compiled_resume_pc = 0;
// One buffer serves nested deliveries too: deliver copies it aside before the handler and puts it
// back afterwards, so the outer landing point survives an inner one.
std::jmp_buf s_exception_jmpbuf;
int32_t s_exception_armed = 0;  // delivery frames that hold the buffer
// Set at the end of deliver and consumed by complete_deferred_switch. While it is set the fast
// paths are closed, so that a coming check reaches the switch.
uint32_t s_defer_pending = 0;
uint32_t s_defer_from = 0;
uint32_t s_defer_target = 0;
int16_t s_gate_code = 0;
uint32_t s_last_maint_istat = 0;

// Counters.
// Entries are not counted on the fast answers: they are the slow path's
// entries plus the fast answers the check gave before it.
uint64_t s_slow_entries = 0;
uint64_t s_fast_sr = 0;
uint64_t s_fast_none = 0;
uint64_t s_fast_in_slow = 0;  // of s_fast_sr and s_fast_none, given by the slow path
uint64_t s_evaluations = 0;
uint64_t s_need_deferred = 0, s_need_irq = 0, s_need_nothing = 0, s_need_sr = 0,
         s_need_cooldown = 0, s_need_nested = 0;

// Environment switches: -1 not read yet.
int32_t s_clear_resume_latch = -1;
int32_t s_restore_rule = -1;  // 0..3, or 4 for the default rule
int32_t s_defer_switch = -1;

// A longjmp that skips a non-trivial destructor is undefined in C++, and this struct lives in
// run_handler's frame, so a member that breaks the rule has to fail the build.
static_assert(std::is_trivially_destructible_v<PsxEscapeFlags>);

inline uint64_t now() { return psx_get_cycle_count_inline(); }

// Zero means that no resume address is known; deliver then falls back to cpu->pc or to the
// sentinel.
inline uint32_t resume_pc() {
  uint32_t safe = g_dirty_safe_resume_pc;
  return safe ? safe : s_compiled_resume_pc;
}

inline uint32_t sr_of(const CPUState* cpu) { return cpu->cop0[PSX_COP0_SR]; }

// 0x300 covers the two software interrupt bits of Cause, which sit at the same positions as their
// mask bits in SR. Cause 0x100 with SR 0x200 gives 0: raised, but masked. The global enable bit is
// not looked at here.
inline uint32_t software_pending(const CPUState* cpu) {
  return cpu->cop0[PSX_COP0_CAUSE] & cpu->cop0[PSX_COP0_SR] & 0x300u;
}

inline uint32_t irq_pending() { return psx_i_stat & psx_i_mask & 0x7FFu; }

bool clear_resume_latch_on() {
  if (s_clear_resume_latch < 0) {
    s_clear_resume_latch = env_switch_decimal("PSX_EXC_CLEAR_RESUME_LATCH", 1) != 0 ? 1 : 0;
  }
  return s_clear_resume_latch != 0;
}

// Only a number from 0 to 3 is accepted; no digits, or a 7, leave the marker 4. The marker is
// cached rather than the rule it leads to, because netplay and self-check can be switched during a
// run and the default follows them at each call.
int restore_rule() {
  if (s_restore_rule < 0) {
    const char* v = std::getenv("PSX_SAME_THREAD_RESTORE");
    s_restore_rule = 4;
    if (v && *v) {
      char* end = nullptr;
      long r = std::strtol(v, &end, 10);
      if (end != v && r >= 0 && r <= 3) s_restore_rule = static_cast<int32_t>(r);
    }
  }
  if (s_restore_rule <= 3) return s_restore_rule;
  return (psx_netplay_active() || psx_selfcheck_enabled()) ? 3 : 1;
}

bool defer_switch_on() {
  if (s_defer_switch < 0) {
    s_defer_switch = env_switch_on_unless_zero("PSX_DEFER_SWITCH");
  }
  return s_defer_switch != 0;
}

void run_polls(CPUState* cpu, uint32_t pc) {
  savestate_poll(cpu, pc);
  psx_netplay_poll_snap(cpu, pc);
  psx_selfcheck_poll(cpu, pc);
  psx_rewind_poll(cpu, pc);
}

// A client waits for the polls: they run here when this check is a point a
// snapshot may be taken at; otherwise the wish stays for the next check.
__attribute__((noinline, cold)) void wanted_polls(CPUState* cpu) {
  if (s_in_exception) return;
  const uint32_t pc = resume_pc();
  if (!psx_irq_resume_context_snapshot_safe_at(pc ? pc : cpu->pc)) return;
  // Cleared before the polls run, so a wish raised during them survives until the next check.
  g_psx_polls_wanted = 0;
  run_polls(cpu, pc);
}

// The fast paths' slow services, every 16,384th time.
__attribute__((noinline)) void fast_polls(CPUState* cpu) {
  run_polls(cpu, s_compiled_resume_pc);
  debug_server_poll();
}

inline void note_fast(CPUState* cpu) {
  if (UNLIKELY(--s_fast_poll_countdown == 0)) {
    // Restarted before the polls: if one of them leaves by a jump, the countdown is already valid.
    // Left at 0, the next decrement would wrap to 0xFFFFFFFF.
    s_fast_poll_countdown = kPollPeriod;
    s_fast_poll_periods += kPollPeriod;
    fast_polls(cpu);
  }
}

void reset_fast_polls() {
  s_fast_poll_countdown = kPollPeriod;
  s_fast_poll_periods = 0;
}

__attribute__((noinline)) void flush_local_accumulator(uint32_t* acc) {
  // The amount is taken and the cell zeroed before time advances, so the cycles are counted once.
  // The global pointer is null during the advance, so nothing run by it finds the local
  // accumulator through that pointer.
  uint32_t v = *acc;
  *acc = 0;
  g_psx_cyc_local_acc = nullptr;
  psx_advance_cycles_inline(v);
  g_psx_cyc_local_acc = acc;
}

inline void take_check_point() {
  g_irq_check_pc = resume_pc();
  g_irq_check_cycle = now();
}

// Records an event only when the code changes, so a long run of refusals for one reason leaves one
// ring entry. A delivery or an idle evaluation writes s_gate_code directly, after which the next
// refusal is recorded again.
void set_gate(int16_t code, int event_value) {
  if (code != s_gate_code && event_value) event_ring_record(2, event_value);
  s_gate_code = code;
}

// Follows the kernel's process block to the current thread block. The mask drops the segment bits,
// so 0x80001000 and 0xA0001000 compare as the same thread. A null process block gives 0, which
// deliver treats as no known thread.
uint32_t read_current_tcb(CPUState* cpu) {
  uint32_t pcb = cpu->read_word(PSX_KERNEL_PCB_PTR);
  if (!pcb) return 0;
  return cpu->read_word(pcb) & 0x1FFFFFFFu;
}

bool epc_usable(uint32_t pc) {
  if (pc & 3u) return false;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  // Bits 21 to 28 must be clear, which means the first 2 MB in whichever segment. 0x80100000 >> 21
  // is 0x400, whose low byte is 0, so it passes; 0x80200000 gives 0x401 and fails.
  const bool low_ram = ((pc >> 21) & 0xFFu) == 0;
  const bool rom = phys >= 0x1FC00000u && phys <= 0x1FC7FFFFu;
  return (low_ram || rom) && psx_is_dispatchable(pc);
}

// The value picks the branch in run_handler: 2 dispatches again from cpu->pc, while other non-zero
// values end the handler. It must be called on the stack that holds the armed frame.
__attribute__((noreturn)) void escape_to_exception_frame(int32_t value) {
  if (s_exception_armed <= 0) {
    // Nothing to land on: jumping would run off into a dead frame.
    trap_crash("exception escape with no guest exception handler running");
  }
  std::longjmp(s_exception_jmpbuf, value);
}

// What one check did to the record-suppression depth.
struct CheckMarks {
  // deliver lowers the depth itself, because it may then switch threads and never return to
  // check_slow. check_slow lowers it only for a check that raised it and did not get that far, so
  // a raise is undone once.
  bool incremented;
  bool decremented;
};

// Taken before the handler starts and used after it ends: the interrupted registers, SR as it was
// before the mode bits were pushed, and the I_STAT value that shows later what the handler
// acknowledged.
struct Delivery {
  uint32_t gpr[32];
  uint32_t hi, lo, sr_at_delivery, epc, tcb_before, istat_at_delivery;
  PsxIrqCtxRecord* rec;
};
static_assert(std::is_trivially_destructible_v<Delivery>);

// Runs the handler inside the exception buffer until it ends by returning
// or by an escape. Only parameters and statics are read after a landing.
__attribute__((noinline)) void run_handler(CPUState* cpu, uint32_t handler, PsxIrqCtxRecord* rec) {
  PsxEscapeFlags armed;
  psx_escape_flags_take(&armed);
  // Changed between setjmp and a later longjmp, so it has to be volatile; an ordinary local would
  // be indeterminate after the landing. The saved flags are written once before the first setjmp
  // and need no such care.
  volatile uint32_t target = handler;
  ++s_exception_armed;
  for (;;) {
    switch (setjmp(s_exception_jmpbuf)) {
      case 0:
        psx_dispatch(cpu, target);
        --s_exception_armed;
        return;
      // A state restore replaced the guest machine while the handler ran. The delivery stays open:
      // s_exception_armed is not lowered, the loop arms the buffer again, and execution goes on at
      // the restored PC.
      case 2:
        psx_escape_flags_put(&armed);
        // The restored machine runs no precise slice, even when the check
        // that loaded it ran inside one.
        g_precise_mode = 0;
        g_psx_dispatch_depth = 0;
        ++rec->redispatches;
        debug_server_log_restore_event(3, cpu->pc, 2);
        target = cpu->pc;
        continue;
      default:
        psx_escape_flags_put(&armed);
        g_psx_dispatch_depth = 0;
        debug_server_log_restore_event(4, cpu->pc, 1);
        --s_exception_armed;
        return;
    }
  }
}

// Deferred thread switch made by an earlier handler (outside a handler,
// HLE scheduler on). Returns false when the check must end at once.
bool complete_deferred_switch(CPUState* cpu) {
  if (!s_defer_pending || !psx_hle_scheduler_enabled()) return true;
  const uint32_t from = s_defer_from, target = s_defer_target;
  // The XOR is masked so that only physical addresses count: 0x80001000 against 0x00001000 differs
  // in the segment bit alone and still matches.
  if (!from || !target || ((psx_sched_current_tcb(cpu) ^ from) & 0x1FFFFFFFu) != 0) {
    s_defer_pending = s_defer_from = s_defer_target = 0;
    debug_server_log_thread_event(33, cpu, from, target, g_irq_check_pc);
    return true;
  }
  const uint32_t pc = g_irq_check_pc;
  if (!pc || (pc & 3u) || !psx_is_dispatchable(pc) || g_cosim_dirty_pump_site != 0) return true;
  if (overlay_loader_shadow_native_thread_switch_bail()) return false;
  // Cleared before the switch, since nothing after psx_sched_escape_switch runs on this stack and
  // a request left set would be acted on twice.
  s_defer_pending = s_defer_from = s_defer_target = 0;
  psx_sched_save_context(cpu, from, pc);
  psx_sched_set_current_tcb(cpu, target);
  debug_server_log_thread_event(32, cpu, from, target, pc);
  g_dirty_interp_active = 0;
  s_compiled_resume_pc = 0;
  psx_sched_escape_switch(target);
}

// Delivery and return. Returns false when the check must end without its
// closing steps (a bail before a thread switch).
bool deliver(CPUState* cpu, uint32_t pending_irq, CheckMarks* marks) {
  Delivery d;
  const uint32_t rpc = resume_pc();
  s_gate_code = kGateDelivered;
  event_ring_record_aux(1, 0, rpc);
  ++g_irq_deliver_count;
  if (pending_irq & 1u) ++g_vblank_deliver_count;
  if (pending_irq & 4u) ++g_cdrom_deliver_count;

  PsxIrqCtxRecord* rec = &g_irqctx_ring[g_irqctx_seq % PSX_IRQCTX_RING_SIZE];
  std::memset(rec, 0, sizeof *rec);
  rec->seq = g_irqctx_seq;
  rec->cycle = now();
  rec->frame = static_cast<uint32_t>(s_frame_count);
  rec->i_stat = psx_i_stat;
  rec->i_mask = psx_i_mask;
  rec->sr = sr_of(cpu);
  rec->word_79d44 = cpu->read_word(0x80079D44u);
  rec->cdrom_dma_active = dma_cdrom_transfer_active() ? 1u : 0u;
  rec->vblank = (pending_irq & 1u) ? 1u : 0u;
  rec->dma_depth = static_cast<uint32_t>(g_dma_exec_depth);
  ++g_irqctx_seq;
  d.rec = rec;
  ls_note_exception_entry();

  const uint32_t prev_in_exception = s_in_exception;
  s_in_exception = 1;
  ++s_nest_depth;
  ++s_entries_total;
  d.istat_at_delivery = psx_i_stat;
  // An interrupt is taken between instructions, never in a delay slot: the
  // code and the branch-delay bit of an earlier exception go.
  uint32_t cause = cpu->cop0[PSX_COP0_CAUSE] & ~0x8000007Cu;
  // IP2 mirrors the interrupt controller's output, so a delivery caused by a software interrupt
  // alone shows it clear.
  cause = irq_pending() ? (cause | kCauseIp2) : (cause & ~kCauseIp2);
  cpu->cop0[PSX_COP0_CAUSE] = cause;
  g_rfe_escape_pending = 0;
  d.sr_at_delivery = sr_of(cpu);
  // SR's low six bits hold three pairs of mode and enable bits, and an exception pushes them up by
  // one pair. Low bits 0x01 become 0x04: interrupts are off now and the old enable is kept as the
  // previous one.
  cpu->cop0[PSX_COP0_SR] = (d.sr_at_delivery & ~0x3Fu) | ((d.sr_at_delivery << 2) & 0x3Cu);

  uint32_t epc = 0;
  bool usable = false;
  // A known resume address is used or rejected on its own merits; cpu->pc is consulted only when
  // there is none and the scheduler is resuming at top level.
  if (rpc) {
    usable = epc_usable(rpc);
    epc = rpc;
  } else if (psx_scheduler_top_level_resume_active()) {
    usable = epc_usable(cpu->pc);
    epc = cpu->pc;
  }
  // With no usable address the handler gets the sentinel as its EPC, where a zero word, a MIPS
  // no-op, is placed. Reason 3 marks this case, and every restore rule then puts the interrupted
  // registers back unless an RFE escape changes the reason.
  if (!usable) {
    cpu->write_word(PSX_EXC_SENTINEL, 0);
    epc = PSX_EXC_SENTINEL;
    g_exc_escape_reason = 3;
  } else {
    g_exc_escape_reason = 0;
  }
  d.epc = epc;
  cpu->cop0[PSX_COP0_EPC] = epc;
  g_exception_real_epc = epc;
  rec->resume_pc = rpc;
  rec->epc = epc;
  rec->sp = cpu->gpr[29];
  rec->pump_site = static_cast<uint32_t>(g_cosim_dirty_pump_site);

  // Copied before the vector code below may overwrite a register, so a restore brings back the
  // interrupted value.
  std::memcpy(d.gpr, cpu->gpr, sizeof d.gpr);
  d.hi = cpu->hi;
  d.lo = cpu->lo;
  d.tcb_before = read_current_tcb(cpu);

  uint32_t handler;
  if (sr_of(cpu) & kSrBev) {
    handler = 0xBFC00180u;
  } else {
    // The RAM vector is read as a lui and addiu pair that builds the handler address, and the low
    // half is sign-extended. With 0x3C1A0001 and 0x275AF000 the result is 0x00010000 - 0x1000 =
    // 0xF000, held in register 26.
    const uint32_t w0 = cpu->read_word(0x80000080u);
    const uint32_t w1 = cpu->read_word(0x80000084u);
    handler = (w0 << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w1 & 0xFFFFu)));
    const uint32_t rt = (w1 >> 16) & 31u;
    // The handler is entered directly, so the register the pair would have loaded is set here.
    // Register 0 must stay zero.
    if (rt) cpu->gpr[rt] = handler;
  }

  PsxFiber* const saved_owner = g_exception_owner_fiber;
  const int32_t saved_pending = g_pending_exception_longjmp;
  // The landing frame will be on this fiber's stack, so an escape raised on another fiber has to
  // switch here before it jumps.
  g_exception_owner_fiber = psx_fiber_current();
  g_pending_exception_longjmp = 0;
  // A bail still in progress would make the handler's own calls unwind, so it is counted and
  // dropped.
  if (g_psx_call_bail) {
    ++g_psx_bail_anomaly;
    g_psx_call_bail = 0;
  }
  const int32_t saved_interp_active = g_dirty_interp_active;
  g_dirty_interp_active = 0;
  const bool latch = clear_resume_latch_on();
  const uint32_t saved_safe_pc = g_dirty_safe_resume_pc;
  // Checks made inside the handler must not take the interrupted code's address as their own,
  // since resume_pc prefers this latch.
  if (latch) g_dirty_safe_resume_pc = 0;

  std::jmp_buf saved_buf;
  std::memcpy(&saved_buf, &s_exception_jmpbuf, sizeof saved_buf);
  const int32_t saved_phase = g_exec_phase;
  const int32_t saved_depth = g_psx_dispatch_depth;
  const int32_t saved_unit_depth = g_call_unit_depth;
  const int32_t saved_precise = g_precise_mode;
  g_exec_phase = 3;
  g_psx_dispatch_depth = 0;
  ++g_exc_setjmp_epoch;

  run_handler(cpu, handler, rec);

  // setjmp was called in run_handler, so even after an escape control comes back here by a normal
  // return and the saved locals are intact. The buffer must be back before an outer handler can
  // escape again.
  if (latch) g_dirty_safe_resume_pc = saved_safe_pc;
  g_pending_exception_longjmp = saved_pending;
  g_exception_owner_fiber = saved_owner;
  std::memcpy(&s_exception_jmpbuf, &saved_buf, sizeof saved_buf);
  g_exec_phase = saved_phase;
  g_dirty_interp_active = saved_interp_active;
  g_psx_dispatch_depth = saved_depth;
  g_call_unit_depth = saved_unit_depth;
  g_precise_mode = saved_precise;

  // Return from the handler.
  const uint32_t tcb_after = read_current_tcb(cpu);
  const bool same_thread = d.tcb_before != 0 && d.tcb_before == tcb_after;
  const bool same_pc = ((cpu->pc ^ epc) & 0x1FFFFFFFu) == 0;
  const uint32_t reason = g_exc_escape_reason;
  bool restore = false;
  // Decides whether the interrupted registers replace those the handler left. Under rule 1, a
  // handler entered with EPC 0x80012344 that ends at that PC gets them restored; one that ends
  // elsewhere keeps its own. Rule 2 also asks for the same thread, and rule 3 goes by the escape
  // reason and the thread, not the PC.
  switch (restore_rule()) {
    case 0:
      restore = reason == 3;
      break;
    case 1:
      restore = reason == 3 || (epc != 0 && same_pc);
      break;
    case 2:
      restore = reason == 3 || (epc != 0 && same_pc && same_thread);
      break;
    default:
      restore = reason == 3 || ((reason == 1 || reason == 2) && same_thread);
      break;
  }
  const bool sentinel_fix = epc == PSX_EXC_SENTINEL && same_thread && (reason == 1 || reason == 2);
  rec->exit_pc = cpu->pc;
  rec->v0_exit = cpu->gpr[2];
  rec->v1_exit = cpu->gpr[3];
  rec->ra_exit = cpu->gpr[31];
  if (restore || sentinel_fix) {
    std::memcpy(cpu->gpr, d.gpr, sizeof d.gpr);
    cpu->hi = d.hi;
    cpu->lo = d.lo;
  }
  // The sentinel is not a place to go on from. A top-level resume takes the latched address, or
  // else the check's; other callers get PC 0.
  if (sentinel_fix) {
    if (psx_scheduler_top_level_resume_active()) {
      if (s_compiled_resume_pc)
        cpu->pc = s_compiled_resume_pc;
      else if (g_irq_check_pc)
        cpu->pc = g_irq_check_pc;
    } else {
      cpu->pc = 0;
    }
  }
  rec->reason = reason;
  rec->match = same_thread ? 1u : 0u;
  rec->restored = (restore || sentinel_fix) ? 1u : 0u;
  rec->v0_saved = d.gpr[2];
  rec->v1_saved = d.gpr[3];
  rec->ra_saved = d.gpr[31];

  g_rfe_escape_pending = 0;
  g_exc_escape_reason = 0;
  const uint32_t sr = sr_of(cpu);
  // If the handler left interrupts off, the pushed pairs are popped: 0x04 becomes 0x01. With the
  // enable bit already set nothing is popped, as a second pop would lose the current state.
  if (!(sr & kSrIec)) cpu->cop0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
  if (s_nest_depth > 0) --s_nest_depth;
  s_in_exception = prev_in_exception;

  const uint32_t still = irq_pending();
  // When enabled sources are pending and I_STAT is unchanged, the handler acknowledged nothing,
  // and 8192 cycles keep it from being entered again at once. Otherwise the pause is 128 cycles,
  // but none if bit 7, the controller and card port, was acknowledged or is still pending.
  // Delivered with 0x80 and left with 0, the next delivery may follow directly.
  const bool bit7_acked = (d.istat_at_delivery & 0x80u) && !(psx_i_stat & 0x80u);
  if (still && psx_i_stat == d.istat_at_delivery)
    s_cooldown_until = now() + 8192;
  else if (!(bit7_acked || (still & 0x80u)))
    s_cooldown_until = now() + 128;
  else
    s_cooldown_until = 0;
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
  marks->decremented = true;

  // Thread switch made by the handler.
  if (prev_in_exception || !psx_hle_scheduler_enabled() || !d.tcb_before || !tcb_after ||
      d.tcb_before == tcb_after || cpu->read_word(tcb_after) != PSX_TCB_IN_USE) {
    return true;
  }
  if (overlay_loader_shadow_native_thread_switch_bail()) return false;
  // Deferring needs an interrupted PC that can be resumed and native callers worth returning to.
  // The depths were restored above, so they describe the interrupted code; when both are 0 no
  // caller is waiting and the switch is made now, as it is for an EPC in the first 64 KB.
  const bool at_once = !defer_switch_on() || (epc & 0x1FFFFFFFu) < 0x10000u ||
                       (g_psx_dispatch_depth == 0 && g_call_unit_depth == 0) || epc == 0 ||
                       (epc & 3u) || epc == PSX_EXC_SENTINEL || !psx_is_dispatchable(epc);
  if (at_once) {
    debug_server_log_thread_event(30, cpu, d.tcb_before, tcb_after, cpu->pc);
    s_compiled_resume_pc = 0;
    g_dirty_interp_active = 0;
    psx_sched_escape_switch(tcb_after);
  }
  // The deferred case puts the interrupted thread back whole, including SR from before the push
  // and the current thread block, so the native frames below can go on. A later check saves that
  // thread and enters the target.
  std::memcpy(cpu->gpr, d.gpr, sizeof d.gpr);
  cpu->hi = d.hi;
  cpu->lo = d.lo;
  cpu->cop0[PSX_COP0_SR] = d.sr_at_delivery;
  cpu->pc = epc;
  psx_sched_set_current_tcb(cpu, d.tcb_before);
  s_defer_pending = 1;
  s_defer_from = d.tcb_before;
  s_defer_target = tcb_after;
  s_compiled_resume_pc = 0;
  debug_server_log_thread_event(31, cpu, d.tcb_before, tcb_after, epc);
  return true;
}

// The gate and, when it opens, the delivery.
bool gate_and_deliver(CPUState* cpu, CheckMarks* marks) {
  ++s_evaluations;
  const uint32_t irq = irq_pending();
  const uint32_t sw = software_pending(cpu);
  if (!(irq | sw)) {
    s_gate_code = kGateNone;
    return true;
  }
  const uint32_t sr = sr_of(cpu);
  // Inside a handler one further delivery is possible, and only if no return from the handler is
  // under way and the guest has enabled interrupts again. The cooldown is not consulted on this
  // branch.
  if (s_in_exception) {
    bool refuse = true;
    if (s_nest_depth >= 2)
      ++g_nestgate_depth;
    else if (g_rfe_escape_pending)
      ++g_nestgate_rfepend;
    else if (g_exc_escape_reason)
      ++g_nestgate_escreason;
    else if (!(sr & kSrIec))
      ++g_nestgate_iec;
    else
      refuse = false;
    if (refuse) {
      ++s_reentry_blocks;
      set_gate(kGateNested, 1);
      return true;
    }
  } else {
    if (s_cooldown_until) {
      if (now() < s_cooldown_until) {
        set_gate(kGateCooldown, 2);
        return true;
      }
      s_cooldown_until = 0;
    }
    if (!(sr & kSrIec)) {
      set_gate(kGateIecClear, 3);
      return true;
    }
  }
  // Hardware sources also need their mask bit in SR; software ones were already masked when sw was
  // computed.
  if (!((irq && (sr & kSrIm2)) || sw)) {
    set_gate(kGateMasked, 4);
    return true;
  }
  return deliver(cpu, irq, marks);
}

// Inside a handler, a deferred switch pending, or only a software interrupt.
bool maintenance(CPUState* cpu, CheckMarks* marks) {
  take_check_point();
  ++g_ls_suppress_record;
  marks->incremented = true;
  ++s_total_checks;
  if ((s_total_checks & kPollPeriodMask) == 0) debug_server_poll();
  if ((s_total_checks & 255u) == 0) sio_ovik_card_unstick_pump();
  // Notes serial-port progress and, outside a handler, runs a due vblank.
  interrupts_service_scheduled_events();
  if (!s_in_exception) {
    if (!irq_pending()) psx_idle_note_check(cpu, g_irq_check_pc);
    if (!s_in_exception) {
      run_polls(cpu, g_irq_check_pc);
      if (!complete_deferred_switch(cpu)) return false;
      interrupts_note_check_dispatch();
    }
  } else if (!irq_pending()) {
    psx_idle_note_check(cpu, g_irq_check_pc);
  }
  // Only a change since the last maintenance is recorded, so a steady I_STAT does not fill the
  // ring.
  if (psx_i_stat != s_last_maint_istat) {
    s_last_maint_istat = psx_i_stat;
    event_ring_record(4, 0);
  }
  return gate_and_deliver(cpu, marks);
}

// The shorter route for a hardware interrupt found outside a handler with no deferred switch:
// scheduled events are not serviced here, and the polls run only on every 16,384th check.
bool pending_path_after_first_test(CPUState* cpu, CheckMarks* marks) {
  take_check_point();
  ++g_ls_suppress_record;
  marks->incremented = true;
  ++s_total_checks;
  if ((s_total_checks & kPollPeriodMask) == 0) {
    run_polls(cpu, g_irq_check_pc);
    debug_server_poll();
  }
  return gate_and_deliver(cpu, marks);
}

// Everything after the fast paths, kept out of line so the common case is
// a handful of loads and compares.
__attribute__((noinline)) void check_slow(CPUState* cpu, bool net) {
  ++s_slow_entries;
  bool flush_again = false;
  CheckMarks marks = {false, false};
  if (net) {
    const uint32_t rpc = resume_pc();
    if (rpc) g_irq_check_pc = rpc;
    // Netplay presents before the delivery. If one is due then, the present is repeated after the
    // check, unless the handler left a deferred switch behind.
    if (!s_in_exception && !s_defer_pending) {
      gpu_vblank_flush_present();
      flush_again = psx_interrupt_delivery_needed(cpu) != 0;
    }
  }
  bool finish = true;
  const uint32_t irq = irq_pending();
  const uint32_t sr = sr_of(cpu);
  if (s_in_exception) {
    // With interrupts off inside a handler the check does nothing more.
    if (sr & kSrIec) finish = maintenance(cpu, &marks);
  } else if (net && irq == 1u &&
             (g_irq_check_pc == 0x8006CD54u || g_irq_check_pc == 0x800768C8u)) {
    // The game's own wait loops: leave vblank for the guest's next check.
  } else if (!s_defer_pending && irq && (sr & (kSrIec | kSrIm2)) != (kSrIec | kSrIm2)) {
    // Netplay skips the fast paths in psx_check_interrupts, so the same answer is given here. It
    // is also counted in s_fast_in_slow, because this entry is already in s_slow_entries.
    ++s_fast_sr;
    ++s_fast_in_slow;
    note_fast(cpu);
  } else {
    if (g_idle_skip_enabled < 0) psx_idle_skip_is_enabled();
    const uint32_t sw = software_pending(cpu);
    if (!irq && !sw && !s_defer_pending) {
      // The idle note can make an interrupt pending, so I_STAT is read again, and the handler and
      // deferral states are tested again before a path is chosen.
      bool now_pending = false;
      if (g_idle_skip_enabled > 0) {
        take_check_point();
        psx_idle_note_check(cpu, g_irq_check_pc);
        now_pending = irq_pending() != 0;
      }
      if (now_pending) {
        finish = (s_in_exception || s_defer_pending) ? maintenance(cpu, &marks)
                                                     : pending_path_after_first_test(cpu, &marks);
      } else {
        ++s_fast_none;
        ++s_fast_in_slow;
        note_fast(cpu);
      }
    } else if (s_defer_pending || !irq) {
      finish = maintenance(cpu, &marks);
    } else {
      finish = pending_path_after_first_test(cpu, &marks);
    }
  }
  (void)finish;  // a bail ends the check here too
  if (flush_again && !s_defer_pending) gpu_vblank_flush_present();
  if (marks.incremented && !marks.decremented && g_ls_suppress_record > 0) --g_ls_suppress_record;
}

}  // namespace

extern "C" {

int32_t g_psx_polls_wanted = 0;
uint32_t g_irq_check_pc = 0;
uint64_t g_irq_check_cycle = ~0ull;
PsxIrqCtxRecord g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
uint64_t g_irqctx_seq = 0;
int32_t g_psx_dispatch_depth = 0;
PsxFiber* g_exception_owner_fiber = nullptr;
int32_t g_pending_exception_longjmp = 0;
uint64_t g_exc_setjmp_epoch = 0;
uint32_t g_exception_real_epc = 0;
uint32_t g_exc_escape_reason = 0;
uint32_t g_rfe_escape_pending = 0;
uint64_t g_irq_deliver_count = 0;
uint64_t g_vblank_deliver_count = 0;
uint64_t g_cdrom_deliver_count = 0;
uint64_t g_nestgate_depth = 0;
uint64_t g_nestgate_rfepend = 0;
uint64_t g_nestgate_escreason = 0;
uint64_t g_nestgate_iec = 0;
uint64_t g_psx_bail_anomaly = 0;

// The safe point starts on a cache line: its fast paths are a single fetch
// block, and their timing does not shift with the code placed before them.
__attribute__((aligned(64))) void psx_check_interrupts(CPUState* cpu) {
  uint32_t* acc = g_psx_cyc_local_acc;
  // Cycles already spent are settled before I_STAT is read, so an interrupt they bring due is seen
  // by this check and not the next.
  if (UNLIKELY(acc && *acc)) flush_local_accumulator(acc);
  // Off the straight path although the interpreter's checks nearly always
  // find a batch waiting: as the straight path it saved the interpreter one
  // jump but cost translated code's checks, which find none, about a cycle
  // each.
  if (UNLIKELY(g_psx_cyc_batch)) psx_advance_cycles_inline(0);
  if (UNLIKELY(g_psx_polls_wanted)) wanted_polls(cpu);
  const bool net = psx_netplay_active() != 0;
  // Fast paths: outside a handler, no deferred switch, and either interrupts
  // are off in SR or nothing at all is pending.
  if (LIKELY(!net && !s_in_exception && !s_defer_pending)) {
    const uint32_t irq = irq_pending();
    const uint32_t sr = sr_of(cpu);
    if (irq) {
      if ((sr & (kSrIec | kSrIm2)) != (kSrIec | kSrIm2)) {
        ++s_fast_sr;
        note_fast(cpu);
        return;
      }
    } else if (!software_pending(cpu) && g_idle_skip_enabled == 0) {
      ++s_fast_none;
      note_fast(cpu);
      return;
    }
  }
  check_slow(cpu, net);
}

// The old address comes back only on a normal return. A thread switch leaves by a jump and skips
// that line, which is why the switch code zeroes the latch itself.
void psx_check_interrupts_at(CPUState* cpu, uint32_t pc) {
  const uint32_t saved = s_compiled_resume_pc;
  s_compiled_resume_pc = pc;
  psx_check_interrupts(cpu);
  s_compiled_resume_pc = saved;
}

void psx_check_interrupts_dispatch_entry(CPUState* cpu, uint32_t pc) {
  if (psx_interrupts_checked_at_current_cycle(pc)) return;
  psx_check_interrupts_at(cpu, pc);
}

// Predicts a delivery without making one, and adds to exactly one diagnostic counter per call.
// Software interrupts are not considered, and unlike the gate it applies the cooldown inside a
// handler too.
int psx_interrupt_delivery_needed(CPUState* cpu) {
  if (s_defer_pending) {
    ++s_need_deferred;
    return 1;
  }
  if (!irq_pending()) {
    ++s_need_nothing;
    return 0;
  }
  const uint32_t sr = sr_of(cpu);
  if ((sr & (kSrIec | kSrIm2)) != (kSrIec | kSrIm2)) {
    ++s_need_sr;
    return 0;
  }
  if (s_cooldown_until && now() < s_cooldown_until) {
    ++s_need_cooldown;
    return 0;
  }
  if (s_in_exception && (s_nest_depth > 1 || g_rfe_escape_pending || g_exc_escape_reason)) {
    ++s_need_nested;
    return 0;
  }
  ++s_need_irq;
  return 1;
}

void psx_irq_arm_compiled_resume_pc(uint32_t pc) {
  // Zero or a misaligned address is ignored and leaves the earlier latch in place.
  if (pc && !(pc & 3u)) {
    s_compiled_resume_pc = pc;
    g_irq_check_pc = pc;
  }
}

void psx_irq_clear_resume_latches(void) {
  s_compiled_resume_pc = 0;
  g_irq_check_pc = 0;
  g_irq_check_cycle = kNoCycle;
}

// Only marks the escape; psx_rfe_escape_check makes the jump. Reason 3 is kept because the return
// may be to the sentinel, where deliver still needs it to restore the registers.
uint32_t psx_rfe_mark_escape(void) {
  if (!s_in_exception) return 0;
  g_rfe_escape_pending = 1;
  if (g_exc_escape_reason != 3) g_exc_escape_reason = 1;
  return s_in_exception;
}

void psx_rfe_escape_check(CPUState* cpu) {
  // A PC at the sentinel causes no jump, so the reason stays 3. The jump must start on the fiber
  // that owns the landing frame.
  if (!g_rfe_escape_pending || !s_in_exception || cpu->pc == PSX_EXC_SENTINEL ||
      psx_fiber_current() != g_exception_owner_fiber) {
    return;
  }
  g_rfe_escape_pending = 0;
  if (g_exc_escape_reason == 3) g_exc_escape_reason = 1;
  overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
  escape_to_exception_frame(1);
}

void psx_exception_longjmp(void) {
  debug_server_log_restore_event(2, debug_cpu_ptr ? debug_cpu_ptr->pc : 0, 1);
  deferred_exception_longjmp(1);
}

void psx_restore_state_escape(void) {
  if (!s_in_exception) return;
  debug_server_log_restore_event(1, debug_cpu_ptr ? debug_cpu_ptr->pc : 0, 2);
  deferred_exception_longjmp(2);
}

// On a foreign fiber the value is parked and the owner is resumed, which picks it up in
// psx_exception_take_pending_escape. A jump from here would land on another stack.
void deferred_exception_longjmp(int32_t value) {
  overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
  PsxFiber* owner = g_exception_owner_fiber;
  if (owner && owner != psx_fiber_current()) {
    g_pending_exception_longjmp = value;
    psx_fiber_switch(owner);
    // The owner performs the jump; nothing may resume this fiber here.
    trap_crash("exception escape handed to its owner fiber came back");
  }
  escape_to_exception_frame(value);
}

void psx_exception_take_pending_escape(void) {
  const int32_t v = g_pending_exception_longjmp;
  if (!v || psx_fiber_current() != g_exception_owner_fiber) return;
  // Cleared before the jump, so the parked escape is performed once.
  g_pending_exception_longjmp = 0;
  overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
  escape_to_exception_frame(v);
}

uint32_t psx_get_in_exception(void) { return s_in_exception; }
uint64_t psx_exception_setjmp_epoch(void) { return g_exc_setjmp_epoch; }
uint32_t psx_last_irq_check_pc(void) { return g_irq_check_pc; }
uint32_t psx_compiled_irq_resume_pc(void) { return s_compiled_resume_pc; }
uint64_t psx_last_irq_check_cycle(void) { return g_irq_check_cycle; }
uint64_t psx_interrupt_total_checks(void) { return s_total_checks; }
int32_t psx_interrupt_fast_maintenance(void) {
  return static_cast<int32_t>(s_fast_poll_periods + (kPollPeriod - s_fast_poll_countdown));
}
int16_t psx_irq_gate_code(void) { return s_gate_code; }
uint64_t psx_post_exception_cooldown_until(void) { return s_cooldown_until; }
int32_t psx_exception_nest_depth(void) { return s_nest_depth; }

uint32_t psx_deferred_switch(uint32_t* from, uint32_t* target) {
  if (from) *from = s_defer_from;
  if (target) *target = s_defer_target;
  return s_defer_pending;
}

uint32_t psx_irq_resume_context_snapshot_site(void) {
  return static_cast<uint32_t>(g_cosim_dirty_pump_site);
}

uint32_t psx_irq_resume_context_snapshot_pc(void) { return g_dirty_safe_resume_pc; }

int psx_irq_resume_context_snapshot_safe_at(uint32_t pc) {
  const int32_t site = g_cosim_dirty_pump_site;
  // Site 0 is accepted without further tests. Other sites need the given PC to match the safe
  // resume address, ignoring segment bits, with no handler running and no nested calls.
  if (site == 0) return 1;
  if (g_psx_dispatch_depth > 1 || !pc || (pc & 3u) || s_in_exception || g_call_unit_depth != 0)
    return 0;
  const uint32_t safe = g_dirty_safe_resume_pc;
  if (!safe || ((safe ^ pc) & 0x1FFFFFFFu) != 0) return 0;
  return (site >= 1 && site <= 4) || site == 6;
}

int psx_irq_resume_context_snapshot_safe(void) {
  return psx_irq_resume_context_snapshot_safe_at(g_dirty_safe_resume_pc);
}

void psx_interrupt_delivery_diag(uint64_t* deferred, uint64_t* interrupt, uint64_t* nothing,
                                 uint64_t* sr, uint64_t* cooldown, uint64_t* nested) {
  if (deferred) *deferred = s_need_deferred;
  if (interrupt) *interrupt = s_need_irq;
  if (nothing) *nothing = s_need_nothing;
  if (sr) *sr = s_need_sr;
  if (cooldown) *cooldown = s_need_cooldown;
  if (nested) *nested = s_need_nested;
}

void psx_interrupt_check_path_diag(uint64_t* entries, uint64_t* fast_sr, uint64_t* fast_none,
                                   uint64_t* total, uint64_t* evaluations, uint64_t* delivered) {
  // Fast answers given by the slow path are in both sums and are taken off once. With 10 slow
  // entries, 3 of them answered fast, and 90 answered directly, this is 10 + 93 - 3 = 100.
  if (entries) *entries = s_slow_entries + s_fast_sr + s_fast_none - s_fast_in_slow;
  if (fast_sr) *fast_sr = s_fast_sr;
  if (fast_none) *fast_none = s_fast_none;
  if (total) *total = s_total_checks;
  if (evaluations) *evaluations = s_evaluations;
  if (delivered) *delivered = g_irq_deliver_count;
}

void psx_get_freeze_diag(uint64_t* total_checks, int32_t* dispatch_count, uint32_t* in_exception,
                         uint32_t* cooldown_left, uint64_t* entries, uint64_t* reentry_blocks) {
  if (total_checks) *total_checks = s_total_checks;
  if (dispatch_count) *dispatch_count = interrupts_get_dispatch_count();
  if (in_exception) *in_exception = s_in_exception;
  if (cooldown_left) {
    const uint64_t c = now();
    *cooldown_left = s_cooldown_until > c ? static_cast<uint32_t>(s_cooldown_until - c) : 0u;
  }
  if (entries) *entries = s_entries_total;
  if (reentry_blocks) *reentry_blocks = s_reentry_blocks;
}

void interrupts_log_last_vblank_irqctx(const char* tag) {
  const uint64_t seq = g_irqctx_seq;
  const uint64_t n = seq < PSX_IRQCTX_RING_SIZE ? seq : PSX_IRQCTX_RING_SIZE;
  // Walks from the newest record backwards and stops at the first one for a vblank; prints nothing
  // if the ring holds none.
  for (uint64_t i = 1; i <= n; ++i) {
    const PsxIrqCtxRecord& r = g_irqctx_ring[(seq - i) % PSX_IRQCTX_RING_SIZE];
    if (!r.vblank) continue;
    std::fprintf(stderr,
                 "tarnwheel: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u "
                 "exit_pc=%08x epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                 tag ? tag : "?", static_cast<unsigned long long>(r.seq),
                 static_cast<unsigned long long>(r.cycle), r.restored, r.match, r.reason, r.exit_pc,
                 r.epc, r.v0_exit, r.v0_saved, r.v1_exit, r.v1_saved);
    std::fflush(stderr);
    return;
  }
}

void interrupt_check_reset_for_init(void) {
  s_in_exception = 0;
  s_nest_depth = 0;
  g_psx_dispatch_depth = 0;
  s_total_checks = 0;
  s_cooldown_until = 0;
  s_entries_total = 0;
  s_reentry_blocks = 0;
  s_defer_pending = s_defer_from = s_defer_target = 0;
  s_compiled_resume_pc = 0;
  g_irq_check_pc = 0;
  g_irq_check_cycle = kNoCycle;
  g_exception_real_epc = 0;
  g_exc_escape_reason = 0;
  g_rfe_escape_pending = 0;
  g_pending_exception_longjmp = 0;
  reset_fast_polls();
  g_dirty_safe_resume_pc = 0;
  s_gate_code = 0;
  s_exception_armed = 0;
  g_exception_owner_fiber = nullptr;
}

// Unlike the reset for init, this leaves s_exception_armed, the owner fiber and the dispatch depth
// alone: they describe native frames that may still be on the stack when guest state is replaced.
void interrupt_check_resync_after_restore(void) {
  s_cooldown_until = 0;
  s_in_exception = 0;
  s_nest_depth = 0;
  s_defer_pending = s_defer_from = s_defer_target = 0;
  g_exception_real_epc = 0;
  g_exc_escape_reason = 0;
  g_rfe_escape_pending = 0;
  g_pending_exception_longjmp = 0;
  s_compiled_resume_pc = 0;
  g_irq_check_pc = 0;
  g_irq_check_cycle = kNoCycle;
  reset_fast_polls();
  s_total_checks = 0;
  g_dirty_safe_resume_pc = 0;
  g_ls_suppress_record = 0;
}

void interrupt_check_after_scheduler_escape(void) {
  // The delivery frames were abandoned by the switch, so a later escape must trap instead of
  // jumping into one of them.
  s_exception_armed = 0;
  // A netplay present run from a check may have been what left: the flush it
  // was running is gone, and its guard must not hold presents back for good.
  gpu_vblank_release_present_flush_guard();
}

// Pairs with psx_escape_flags_put. Frames skipped by a jump never undo their own changes to these
// flags, so the landing site puts back what it took before arming.
void psx_escape_flags_take(PsxEscapeFlags* out) {
  dirty_ram_interp_flags_save(&out->interp);
  out->precise_mode = g_precise_mode;
  out->call_unit_depth = g_call_unit_depth;
  out->ls_suppress = g_ls_suppress_record;
  overlay_loader_escape_mark(&out->overlay_active_depth, &out->overlay_inprogress);
}

void psx_escape_flags_put(const PsxEscapeFlags* in) {
  dirty_ram_interp_flags_restore(&in->interp);
  g_precise_mode = in->precise_mode;
  g_call_unit_depth = in->call_unit_depth;
  g_ls_suppress_record = in->ls_suppress;
  overlay_loader_escape_return(in->overlay_active_depth, in->overlay_inprogress);
}

void interrupt_check_reload_switches(void) {
  s_clear_resume_latch = -1;
  s_restore_rule = -1;
  s_defer_switch = -1;
}

}  // extern "C"
