// Guest threads and the scheduler loop.
//
// Scheduler escapes long-jump over translated code, the interrupt check and
// the traps. Functions that can be on the stack between the armed buffer and
// an escape keep only trivially destructible locals, and the run flags such
// frames set are saved where the buffer is armed and put back where it lands.
#include "core/machine/psx_scheduler.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "core/machine/data_shards.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/traps.h"
#include "core/hooks/diag_hooks.h"
#include "core/hooks/session_hooks.h"
#include "core/hooks/interp_hooks.h"

namespace {

// Armed by psx_scheduler_run at the top of every pass and usable while that call's frame is alive,
// which g_in_scheduler_run records. An escape fills g_sched_escape and jumps here; the loop then
// decides from the kind what to run next.
std::jmp_buf g_scheduler_jmpbuf;
// Taken once when psx_scheduler_run starts and put back on every landing, so flags raised by
// frames the jump discarded do not stay set.
PsxEscapeFlags s_armed_flags = {};
CPUState* s_sched_cpu = nullptr;
int32_t s_hle = -1;  // -1 not read yet
int32_t s_hle_default = 1;
// Ties a TCB to the host fiber that runs it. A slot stays taken until psx_sched_reset_threads, so
// a TCB that is closed and opened again finds its old record.
PsxHostThread s_host_threads[PSX_HOST_THREADS];
// Null until the first switch in change_thread_fiber; sched_longjmp then jumps directly, with no
// fiber check.
PsxFiber* s_main_fiber = nullptr;
// A scheduler escape raised on a fiber other than the main one, waiting for
// the main fiber (which owns the scheduler's frame) to perform it.
uint32_t s_pending_sched_jump = 0;
// A loaded state resumes at a check point the live machine stood at: the
// snapshot was taken inside an interrupt check before the check's own
// delivery, so that check runs again before the first block at the resume
// address. Set by a resume after a load, taken by the loop that lands it.
uint32_t s_check_on_resume = 0;

// Byte offsets into a TCB. Register r is at 8 + 4 * r, so r31 is at 132, right before the PC at
// 136.
constexpr uint32_t kTcbRegs = 8;
constexpr uint32_t kTcbPc = 136;
constexpr uint32_t kTcbHi = 140;
constexpr uint32_t kTcbLo = 144;
constexpr uint32_t kTcbSr = 148;
constexpr uint32_t kTcbCause = 152;

inline void log_thread(int kind, CPUState* cpu, uint32_t a, uint32_t b, uint32_t c) {
  debug_server_log_thread_event(kind, cpu, a, b, c);
}

// Ignores the three segment bits, so 0x80001000, 0xA0001000 and 0x00001000 name the same TCB.
inline bool same_tcb(uint32_t a, uint32_t b) { return ((a ^ b) & 0x1FFFFFFFu) == 0; }

__attribute__((noreturn)) void fatal_sentinel(uint32_t tcb, const char* where) {
  char text[160];
  std::snprintf(text, sizeof text,
                "fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)",
                PSX_EXC_SENTINEL, tcb, where);
  trap_crash(text);
}

void ring_escape(uint32_t from, uint32_t to, CPUState* cpu) {
  PsxSchedEscapeRecord& r = g_sched_escape_ring[g_sched_escape_seq % PSX_SCHED_RING_SIZE];
  r.seq = static_cast<uint32_t>(g_sched_escape_seq);
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.kind = 1;
  r.from_tcb = from;
  r.to_tcb = to;
  r.pc = cpu->pc;
  r.ra = cpu->gpr[31];
  r.sp = cpu->gpr[29];
  ++g_sched_escape_seq;
}

// Kind 0 is a save and 1 a restore. The registers come from the CPU record, so a restore must load
// them before calling this.
void ring_ctx(uint8_t kind, uint32_t tcb, uint32_t resume, CPUState* cpu) {
  PsxThreadCtxRecord& r = g_thread_ctx_ring[g_thread_ctx_ring_seq % PSX_SCHED_RING_SIZE];
  r.seq = static_cast<uint32_t>(g_thread_ctx_ring_seq);
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.kind = kind;
  r.tcb = tcb;
  r.resume_pc = resume;
  r.sp = cpu->gpr[29];
  r.ra = cpu->gpr[31];
  r.sr = cpu->cop0[PSX_COP0_SR];
  r.epc = cpu->cop0[PSX_COP0_EPC];
  ++g_thread_ctx_ring_seq;
}

// The caller fills g_sched_escape first, because the loop reads it as soon as the jump lands.
__attribute__((noreturn)) void sched_longjmp() {
  // With no loop running, the buffer belongs to a frame that has returned, and jumping into it is
  // undefined.
  if (!g_in_scheduler_run) trap_crash("scheduler escape with no scheduler running");
  // The scheduler's frame lives on the main fiber's stack: from any other
  // fiber, hand the jump over instead of jumping across stacks.
  if (s_main_fiber && psx_fiber_current() != s_main_fiber) {
    s_pending_sched_jump = 1;
    psx_fiber_switch(s_main_fiber);
    trap_crash("scheduler escape handed to the main fiber came back");
  }
  std::longjmp(g_scheduler_jmpbuf, 1);
}

// After a fiber switch returned to the main fiber: a scheduler escape another
// fiber handed over. The scheduler loads whichever thread the escape names.
void take_handed_scheduler_escape() {
  // The flag is cleared before the jump: nothing after longjmp runs, and a leftover flag would
  // fire again at the next switch back to the main fiber.
  if (s_pending_sched_jump && psx_fiber_current() == s_main_fiber) {
    s_pending_sched_jump = 0;
    std::longjmp(g_scheduler_jmpbuf, 1);
  }
}

// The frames that would have unwound these counters and flags are gone, so they are reset by hand
// before the loop dispatches again.
void landed() {
  overlay_loader_shadow_scheduler_escape_fixup();
  psx_escape_flags_put(&s_armed_flags);
  g_psx_dispatch_depth = 0;
  g_psx_call_bail = 0;
  psx_in_device_service = 0;
  // Cycles still held in the local accumulator are dropped, not charged. The counter has to be
  // zeroed while the pointer to it is still set.
  if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
  g_psx_cyc_local_acc = nullptr;
  g_psx_cyc_bb_defer = 0;
  g_psx_cyc_batch = 0;
  interrupt_check_after_scheduler_escape();
}

// Resumes the current TCB's saved context in place of a thread switch and returns 1 with cpu->pc
// set. During an exception it leaves through the exception's own jump.
uint32_t fallback(CPUState* cpu) {
  const uint32_t cur = psx_sched_current_tcb(cpu);
  if (cur) {
    for (uint32_t r = 1; r < 32; ++r) cpu->gpr[r] = cpu->read_word(cur + kTcbRegs + 4 * r);
    cpu->hi = cpu->read_word(cur + kTcbHi);
    cpu->lo = cpu->read_word(cur + kTcbLo);
    const uint32_t sr = cpu->read_word(cur + kTcbSr);
    // Pops the saved mode bits: low bits 0x14 become 0x05, and the oldest pair is cleared.
    cpu->cop0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
    cpu->pc = cpu->read_word(cur + kTcbPc);
    if (psx_get_in_exception()) {
      g_exc_escape_reason = 2;
      g_rfe_escape_pending = 0;
      psx_exception_longjmp();
    }
    return 1;
  }
  // With no current TCB this acts as a plain return from exception through EPC. Unlike the pop
  // above, bits 4 and 5 keep their value, so 0x14 becomes 0x15.
  const uint32_t sr = cpu->cop0[PSX_COP0_SR];
  cpu->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
  cpu->pc = cpu->cop0[PSX_COP0_EPC];
  return 1;
}

PsxHostThread* find_record(uint32_t tcb) {
  for (PsxHostThread& r : s_host_threads) {
    if (r.in_use && same_tcb(r.tcb, tcb)) return &r;
  }
  return nullptr;
}

PsxHostThread* take_record() {
  for (PsxHostThread& r : s_host_threads) {
    if (!r.in_use) {
      r = PsxHostThread{};
      r.in_use = 1;
      return &r;
    }
  }
  trap_crash("BIOS thread fiber table full");
}

// Switches threads by giving each guest thread its own host fiber. The caller is parked inside
// psx_fiber_switch with its host stack intact, and the function returns 0 once something switches
// back to it.
uint32_t change_thread_fiber(CPUState* cpu, uint32_t cur, uint32_t target) {
  ds_note_thread_switch();
  log_thread(3, cpu, cur, target, cpu->pc);
  if (!psx_sched_tcb_valid(cpu, cur) || !psx_sched_tcb_valid(cpu, target)) {
    log_thread(4, cpu, cur, target, cpu->pc);
    return fallback(cpu);
  }
  if (same_tcb(cur, target)) {
    log_thread(5, cpu, target, target, cpu->gpr[31]);
    g_pc0_reason = 1;
    cpu->pc = 0;
    return 0;
  }
  // Asked before any record or TCB is touched, so a bail leaves the thread state unchanged.
  if (overlay_loader_shadow_native_thread_switch_bail()) return 1;
  if (!s_main_fiber) {
    s_main_fiber = psx_fiber_convert_thread();
    if (!s_main_fiber) trap_crash("psx_fiber_convert_thread failed");
  }
  PsxFiber* const self = psx_fiber_current();
  PsxHostThread* rec = find_record(cur);
  if (!rec) rec = take_record();
  rec->fiber = self;
  rec->tcb = cur;
  rec->cpu = cpu;
  // The main fiber is the converted host thread, not one created here, so it must not be destroyed
  // with the others.
  rec->owns_fiber = self != s_main_fiber ? 1u : 0u;
  rec->ended = 0;
  bool saved = false;
  // A context is saved for a TCB still marked in use. A free one means the thread has closed
  // itself, so its fiber is marked ended and can be discarded when the TCB is used again.
  const uint32_t status = cpu->read_word(cur);
  if (status == PSX_TCB_IN_USE) {
    psx_save_context_to_tcb(cpu, cur, cpu->gpr[31]);
    saved = true;
  } else {
    if (status == PSX_TCB_FREE) rec->ended = 1;
    log_thread(6, cpu, cur, target, cpu->pc);
  }
  // The current thread may already be saved here, in which case the fallback reloads that context
  // and goes on at its r31.
  if (cpu->read_word(target) != PSX_TCB_IN_USE) {
    log_thread(7, cpu, cur, target, cpu->pc);
    return fallback(cpu);
  }
  PsxHostThread* trec = find_record(target);
  // An ended fiber has no guest code left to run, so a reopened TCB needs a fresh one. The running
  // fiber is spared because its stack is in use.
  if (trec && trec->fiber && trec->ended) {
    if (trec->owns_fiber && trec->fiber != self) psx_fiber_destroy(trec->fiber);
    if (trec->fiber != self) trec->fiber = nullptr;
  }
  if (!trec) trec = take_record();
  if (!trec->fiber) {
    trec->tcb = target;
    trec->cpu = cpu;
    trec->return_fiber = nullptr;
    trec->return_tcb = 0;
    trec->owns_fiber = 1;
    trec->ended = 0;
    trec->fiber = psx_fiber_create(psx_fiber_stack_bytes(), psx_thread_fiber_entry, trec);
    if (!trec->fiber) trap_crash("psx_fiber_create failed for BIOS thread");
  }
  // Rewritten on every switch, so a thread that finishes goes back to whoever switched to it last.
  trec->return_tcb = cur;
  trec->return_fiber = self;
  psx_sched_set_current_tcb(cpu, target);
  psx_restore_context_from_tcb(cpu, target);
  log_thread(8, cpu, cur, target, cpu->pc);
  psx_fiber_switch(trec->fiber);

  // This thread runs again: its own context first, then an exception
  // escape handed over to this fiber lands in the delivery with it.
  take_handed_scheduler_escape();
  // The CPU record is shared by all fibers and now holds another thread's registers. Reloading
  // from the TCB also picks up changes made to the saved context meanwhile. The resume address is
  // ignored, since this thread continues by returning up its own host stack.
  if (saved && psx_sched_tcb_valid(cpu, cur)) {
    psx_sched_set_current_tcb(cpu, cur);
    psx_restore_context_from_tcb(cpu, cur);
  }
  psx_exception_take_pending_escape();
  log_thread(9, cpu, target, cur, cpu->pc);
  g_pc0_reason = 2;
  cpu->pc = 0;
  return 0;
}

}  // namespace

extern "C" {

PsxSchedEscape g_sched_escape = {};
uint32_t g_in_scheduler_run = 0;
uint32_t g_sched_top_level_resume = 0;
uint32_t g_return_to_lobby_req = 0;
// The thread left by the last switch in psx_sched_change_thread; the loop returns to it when the
// dispatched code returns without an escape.
uint32_t g_sched_return_tcb = 0;
uint32_t g_pc0_reason = 0;
PsxThreadCtxRecord g_thread_ctx_ring[PSX_SCHED_RING_SIZE];
uint64_t g_thread_ctx_ring_seq = 0;
PsxSchedEscapeRecord g_sched_escape_ring[PSX_SCHED_RING_SIZE];
uint64_t g_sched_escape_seq = 0;

// Has no effect once the setting has been read, until psx_hle_scheduler_reload; a non-empty
// PSX_HLE_SCHEDULER overrides it.
void psx_hle_scheduler_set_default(int32_t flag) { s_hle_default = flag ? 1 : 0; }

int psx_hle_scheduler_enabled(void) {
  if (s_hle < 0) {
    const char* v = std::getenv("PSX_HLE_SCHEDULER");
    // Just the first character counts: "0" turns it off, any other text turns it on, and an empty
    // variable counts as unset.
    s_hle = (v && *v) ? (v[0] == '0' ? 0 : 1) : s_hle_default;
  }
  return s_hle;
}

void psx_hle_scheduler_reload(void) { s_hle = -1; }

int psx_sched_tcb_valid(CPUState* cpu, uint32_t tcb) {
  const uint32_t table = cpu->read_word(PSX_KERNEL_TCB_TABLE);
  const uint32_t size = cpu->read_word(PSX_KERNEL_TCB_TABLE_SIZE);
  if (!table || !size || !tcb) return 0;
  // An address below the table wraps to a huge offset and fails the size test: 0x8000FFF0 against
  // a table at 0x80010000 gives 0xFFFFFFF0.
  const uint32_t off = (tcb & 0x1FFFFFFFu) - (table & 0x1FFFFFFFu);
  return off < size && off % PSX_TCB_SIZE == 0;
}

uint32_t psx_sched_current_tcb(CPUState* cpu) {
  const uint32_t pcb = cpu->read_word(PSX_KERNEL_PCB_PTR);
  return pcb ? cpu->read_word(pcb) : 0;
}

// Does nothing when no PCB is set up yet. A physical address takes the segment bits of the table
// pointer; zero is stored as it is.
void psx_sched_set_current_tcb(CPUState* cpu, uint32_t tcb) {
  const uint32_t pcb = cpu->read_word(PSX_KERNEL_PCB_PTR);
  if (!pcb) return;
  // Keep the guest's own address form when given a physical one.
  if (tcb && !(tcb & 0xE0000000u)) tcb |= cpu->read_word(PSX_KERNEL_TCB_TABLE) & 0xE0000000u;
  cpu->write_word(pcb, tcb);
}

// Leaves out r26, which a restore overwrites with the resume address. The sentinel is refused
// before anything is written.
void psx_save_context_to_tcb(CPUState* cpu, uint32_t tcb, uint32_t resume) {
  if (resume == PSX_EXC_SENTINEL) fatal_sentinel(tcb, "save_context_to_tcb");
  for (uint32_t r = 1; r < 32; ++r) {
    if (r != 26) cpu->write_word(tcb + kTcbRegs + 4 * r, cpu->gpr[r]);
  }
  cpu->write_word(tcb + kTcbPc, resume);
  cpu->write_word(tcb + kTcbHi, cpu->hi);
  cpu->write_word(tcb + kTcbLo, cpu->lo);
  const uint32_t sr = cpu->cop0[PSX_COP0_SR];
  // Pushes the mode bits one level, the inverse of the pop on restore: 0x05 is stored as 0x14 and
  // comes back as 0x05.
  cpu->write_word(tcb + kTcbSr, (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu));
  cpu->write_word(tcb + kTcbCause, cpu->cop0[PSX_COP0_CAUSE]);
  ring_ctx(0, tcb, resume, cpu);
  log_thread(1, cpu, tcb, tcb, resume);
}

void psx_sched_save_context(CPUState* cpu, uint32_t tcb, uint32_t resume) {
  psx_save_context_to_tcb(cpu, tcb, resume);
}

// Loads the registers and returns the resume address without setting cpu->pc, which is left to the
// caller.
uint32_t psx_restore_context_from_tcb(CPUState* cpu, uint32_t tcb) {
  for (uint32_t r = 1; r < 32; ++r) {
    if (r != 26) cpu->gpr[r] = cpu->read_word(tcb + kTcbRegs + 4 * r);
  }
  cpu->hi = cpu->read_word(tcb + kTcbHi);
  cpu->lo = cpu->read_word(tcb + kTcbLo);
  const uint32_t sr = cpu->read_word(tcb + kTcbSr);
  cpu->cop0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
  uint32_t cause = cpu->read_word(tcb + kTcbCause);
  // The pending bit saved in the TCB may be stale, so bit 10 is rebuilt from the interrupt status
  // and mask as they are now.
  cause = (psx_i_stat & psx_i_mask & 0x7FFu) ? (cause | 0x400u) : (cause & ~0x400u);
  cpu->cop0[PSX_COP0_CAUSE] = cause;
  psx_irq_refresh_cause_ip2();
  const uint32_t resume = cpu->read_word(tcb + kTcbPc);
  cpu->gpr[26] = resume;
  if (resume == PSX_EXC_SENTINEL) fatal_sentinel(tcb, "restore_context_from_tcb");
  ring_ctx(1, tcb, resume, cpu);
  log_thread(2, cpu, psx_sched_current_tcb(cpu), tcb, resume);
  return resume;
}

// Each pass picks a PC from the pending escape or the current TCB and dispatches it. Guest code
// comes back either by an escape, which lands at the setjmp, or by returning, which goes on to the
// thread left behind, a recovery address or the end of the run.
void psx_scheduler_run(CPUState* cpu) {
  s_sched_cpu = cpu;
  g_in_scheduler_run = 1;
  // Drops a kind left by an earlier run, such as END, which would otherwise stop this one at once.
  g_sched_escape.kind = PSX_SCHED_NONE;
  s_pending_sched_jump = 0;
  psx_escape_flags_take(&s_armed_flags);
  for (;;) {
    if (setjmp(g_scheduler_jmpbuf) != 0) landed();
    CPUState* const c = s_sched_cpu;
    const uint32_t kind = g_sched_escape.kind;
    uint32_t pc = 0;
    // Continues with the registers as they stand in the CPU record; no TCB is loaded. A zero PC
    // falls through to the current TCB instead.
    if (kind == PSX_SCHED_RESUME_AT && g_sched_escape.pc) {
      // Cleared before the interrupt check and the dispatch, since either may escape with a new
      // kind.
      g_sched_escape.kind = PSX_SCHED_NONE;
      pc = g_sched_escape.pc;
      c->pc = pc;
      psx_irq_arm_compiled_resume_pc(pc);
      if (s_check_on_resume) {
        s_check_on_resume = 0;
        psx_check_interrupts_at(c, pc);
        // A handler that returned leaves the PC at its return address; one
        // that switched threads escaped back to this loop instead.
        if (c->pc && psx_is_dispatchable(c->pc)) pc = c->pc;
        c->pc = pc;
      }
    } else if (kind == PSX_SCHED_END || kind == PSX_SCHED_LOBBY) {
      g_in_scheduler_run = 0;
      return;
    } else if (kind == PSX_SCHED_FATAL) {
      g_in_scheduler_run = 0;
      trap_crash("scheduler: structured FATAL escape");
    } else {
      const uint32_t cur = psx_sched_current_tcb(c);
      if (psx_sched_tcb_valid(c, cur)) {
        pc = psx_restore_context_from_tcb(c, cur);
        if (!psx_is_dispatchable(pc)) {
          char text[96];
          std::snprintf(text, sizeof text,
                        "scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", cur, pc);
          trap_crash(text);
        }
        c->pc = pc;
      } else {
        // No valid current TCB, as before the kernel has built its table: run from the PC already
        // in the CPU record.
        pc = c->pc;
      }
      g_sched_escape.kind = PSX_SCHED_NONE;
    }

    psx_dispatch(c, pc);

    const uint32_t ret = g_sched_return_tcb;
    const uint32_t cur = psx_sched_current_tcb(c);
    // The dispatched thread returned instead of switching away, so the one that switched to it
    // takes over. The field is cleared first so the hand-back happens once.
    if (psx_sched_tcb_valid(c, ret) && !same_tcb(ret, cur)) {
      g_sched_return_tcb = 0;
      psx_sched_set_current_tcb(c, ret);
      g_sched_escape.kind = PSX_SCHED_SWITCH;
      g_sched_escape.target_tcb = ret;
      ring_escape(cur, ret, c);
      continue;
    }
    uint32_t recover = 0;
    if (psx_netplay_rb_recover_null_pc(c, &recover) && recover) {
      g_sched_escape.kind = PSX_SCHED_RESUME_AT;
      g_sched_escape.pc = recover;
      continue;
    }
    g_sched_escape.kind = PSX_SCHED_END;
    g_in_scheduler_run = 0;
    return;
  }
}

// Does not return. The PC is tested before any escape state changes, and a scheduler must be
// running.
void psx_scheduler_resume_at(uint32_t pc) {
  if (!psx_is_dispatchable(pc)) {
    char text[80];
    std::snprintf(text, sizeof text, "savestate restore: non-dispatchable resume PC 0x%08X", pc);
    trap_crash(text);
  }
  g_sched_escape.kind = PSX_SCHED_RESUME_AT;
  g_sched_escape.target_tcb = 0;
  g_sched_escape.pc = pc;
  g_sched_top_level_resume = 1;
  s_check_on_resume = 1;
  psx_irq_arm_compiled_resume_pc(pc);
  sched_longjmp();
}

int psx_scheduler_top_level_resume_active(void) { return g_sched_top_level_resume != 0; }
void psx_scheduler_top_level_resume_clear(void) { g_sched_top_level_resume = 0; }

// Returns normally when no scheduler runs, leaving just the request flag; otherwise it escapes and
// does not return.
void psx_request_return_to_lobby(void) {
  g_return_to_lobby_req = 1;
  if (!g_in_scheduler_run) return;
  g_sched_escape.kind = PSX_SCHED_LOBBY;
  g_sched_escape.pc = 0;
  sched_longjmp();
}

int psx_return_to_lobby_requested(void) { return g_return_to_lobby_req != 0; }
void psx_clear_return_to_lobby(void) { g_return_to_lobby_req = 0; }

// The loop loads the thread named by the PCB, not target_tcb, so the caller must make the target
// current beforehand.
void psx_sched_escape_switch(uint32_t target_tcb) {
  g_sched_escape.kind = PSX_SCHED_SWITCH;
  g_sched_escape.target_tcb = target_tcb;
  g_sched_escape.pc = 0;
  sched_longjmp();
}

void psx_sched_escape_fatal(void) {
  g_sched_escape.kind = PSX_SCHED_FATAL;
  sched_longjmp();
}

// The target TCB arrives in r5. Inside an exception no switch is made; otherwise the setting
// chooses between fibers and a single host stack, where a switch saves the TCB and escapes to the
// loop.
uint32_t psx_sched_change_thread(CPUState* cpu) {
  const uint32_t in_exc = psx_get_in_exception();
  const uint32_t cur = psx_sched_current_tcb(cpu);
  const uint32_t target = cpu->gpr[5];
  log_thread(in_exc ? 24 : 20, cpu, cur, target, cpu->pc);
  if (in_exc) return fallback(cpu);
  if (!psx_hle_scheduler_enabled()) return change_thread_fiber(cpu, cur, target);

  log_thread(3, cpu, cur, target, cpu->pc);
  if (!psx_sched_tcb_valid(cpu, cur) || !psx_sched_tcb_valid(cpu, target)) {
    log_thread(4, cpu, cur, target, cpu->pc);
    return fallback(cpu);
  }
  if (same_tcb(cur, target)) {
    log_thread(5, cpu, target, target, cpu->gpr[31]);
    return 0;
  }
  if (cpu->read_word(target) != PSX_TCB_IN_USE) {
    log_thread(7, cpu, cur, target, cpu->pc);
    return fallback(cpu);
  }
  if (overlay_loader_shadow_native_thread_switch_bail()) return 1;
  // The saved PC is r31, so the thread later resumes as if this call had just returned.
  if (cpu->read_word(cur) == PSX_TCB_IN_USE) psx_save_context_to_tcb(cpu, cur, cpu->gpr[31]);
  psx_sched_set_current_tcb(cpu, target);
  g_sched_return_tcb = cur;
  g_sched_escape.kind = PSX_SCHED_SWITCH;
  g_sched_escape.target_tcb = target;
  ring_escape(cur, target, cpu);
  log_thread(8, cpu, cur, target, cpu->pc);
  if (parity_trace_is_armed())
    parity_trace_record(3, cpu->pc, cpu->gpr[31], cpu->gpr[29], target, traps_parity_rw, cpu);
  sched_longjmp();
}

// Runs one guest thread from its saved context until its code returns, then hands control to the
// fiber that last switched to it.
void psx_thread_fiber_entry(void* record, PsxFiber* self) {
  (void)self;
  PsxHostThread* rec = static_cast<PsxHostThread*>(record);
  CPUState* cpu = rec->cpu;
  log_thread(10, cpu, psx_sched_current_tcb(cpu), rec->tcb, 0);
  psx_sched_set_current_tcb(cpu, rec->tcb);
  const uint32_t resume = psx_restore_context_from_tcb(cpu, rec->tcb);
  if (resume == PSX_EXC_SENTINEL) fatal_sentinel(rec->tcb, "thread_fiber_entry dispatch");
  g_pc0_reason = 0;
  if (resume) {
    cpu->pc = resume;
    psx_dispatch(cpu, resume);
  }
  log_thread(psx_get_in_exception() ? 26 : 13, cpu, psx_sched_current_tcb(cpu), rec->tcb, g_pc0_reason);
  log_thread(11, cpu, psx_sched_current_tcb(cpu), rec->tcb, 0);
  // Tells the next switch to this TCB to discard this fiber and create another.
  rec->ended = 1;
  if (rec->return_fiber) {
    // The returning thread's context is loaded before the switch, while this fiber still controls
    // the shared CPU record.
    if (psx_sched_tcb_valid(cpu, rec->return_tcb)) {
      psx_sched_set_current_tcb(cpu, rec->return_tcb);
      psx_restore_context_from_tcb(cpu, rec->return_tcb);
    }
    log_thread(12, cpu, rec->tcb, rec->return_tcb, 0);
    psx_fiber_switch(rec->return_fiber);
  }
  trap_crash("BIOS thread fiber returned with no scheduler target");
}

const PsxHostThread* psx_sched_host_threads(void) { return s_host_threads; }

// Forgets every thread and destroys the fibers owned here, except the one running this call, whose
// stack is in use. The main fiber stays converted.
void psx_sched_reset_threads(void) {
  PsxFiber* running = psx_fiber_current();
  for (PsxHostThread& r : s_host_threads) {
    if (r.in_use && r.owns_fiber && r.fiber && r.fiber != running) psx_fiber_destroy(r.fiber);
    r = PsxHostThread{};
  }
  g_sched_return_tcb = 0;
  g_pc0_reason = 0;
  s_pending_sched_jump = 0;
  s_check_on_resume = 0;
}

}  // extern "C"
