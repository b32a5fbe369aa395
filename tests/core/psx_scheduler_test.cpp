// Guest threads: ChangeThread in the HLE scheduler mode and on fibers, the
// scheduler loop, resumes after a state load, return to the lobby, deferred
// thread switches made by interrupt handlers, and the fatal texts.
#include "core/machine/psx_scheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/util/psx_fiber.h"
#include "tests/core/guest_kernel.h"

using namespace guest_kernel;

// While set, the next question whether a guest exception handler runs is
// answered "no" (once); every other question gets the true answer.
int g_hide_handler_once = 0;
extern "C" uint32_t __real_psx_get_in_exception(void);
extern "C" uint32_t __wrap_psx_get_in_exception(void) {
  if (g_hide_handler_once) {
    g_hide_handler_once = 0;
    return 0;
  }
  return __real_psx_get_in_exception();
}

namespace {

constexpr uint32_t kMain = 0x80010000u;      // thread 0's code
constexpr uint32_t kMainCont = 0x80010100u;  // where thread 0 continues after its switch
constexpr uint32_t kThread1 = 0x80020000u;   // thread 1's code
constexpr uint32_t kThread1Cont = 0x80020100u;

struct Log {
  uint32_t events[64];  // what each guest function saw, in order
  int n;
  uint32_t syscall_result[8];
  int nres;
  PsxFiber* fibers[8];
  int nfibers;
};
Log g_log;

void log_event(uint32_t v) {
  if (g_log.n < 64) g_log.events[g_log.n++] = v;
}
void log_result(uint32_t r) {
  if (g_log.nres < 8) g_log.syscall_result[g_log.nres++] = r;
}

uint32_t change_thread(CPUState* cpu, uint32_t target, uint32_t ra) {
  cpu->gpr[4] = 3;
  cpu->gpr[5] = target;
  cpu->gpr[31] = ra;
  return psx_syscall(cpu);
}

class Scheduler : public GuestKernel {
 protected:
  void SetUp() override {
    GuestKernel::SetUp();
    std::memset(&g_log, 0, sizeof g_log);
    // Thread 0 runs now and starts at kMain; thread 1 waits at kThread1.
    write_tcb(tcb(0), PSX_TCB_IN_USE, kMain, 0x0000);
    write_tcb(tcb(1), PSX_TCB_IN_USE, kThread1, 0x1000);
    wr(kPcb, tcb(0));
  }
  void use_fibers() {
    psx_hle_scheduler_set_default(0);
    psx_hle_scheduler_reload();
  }
};

// HLE mode: 0 -> 1 -> 0 through the scheduler loop.
void main_switches_to_1(CPUState* cpu) {
  log_event(cpu->pc);
  log_event(cpu->gpr[16]);  // s0 as loaded from TCB 0
  cpu->gpr[16] = 0xAAAAu;
  log_result(change_thread(cpu, tcb(1), kMainCont));
  log_event(0xBAD);  // HLE mode never comes back here
}
void thread1_switches_to_0(CPUState* cpu) {
  log_event(cpu->pc);
  log_event(cpu->gpr[16]);
  log_event(cpu->gpr[26]);
  log_event(psx_sched_current_tcb(cpu));
  cpu->gpr[16] = 0xBBBBu;
  log_result(change_thread(cpu, tcb(0), kThread1Cont));
  log_event(0xBAD);
}
void main_continues_then_lobby(CPUState* cpu) {
  log_event(cpu->pc);
  log_event(cpu->gpr[16]);
  psx_request_return_to_lobby();
  log_event(0xBAD);
}

TEST_F(Scheduler, ChangeThreadThroughTheSchedulerLoop) {
  on(kMain, main_switches_to_1);
  on(kThread1, thread1_switches_to_0);
  on(kMainCont, main_continues_then_lobby);
  const uint64_t escapes = g_sched_escape_seq;
  psx_scheduler_run(cpu());
  const uint32_t want[] = {kMain,      0x0000u + 16, kThread1,  0x1000u + 16, kThread1,
                           tcb(1),     kMainCont,    0xAAAAu};
  ASSERT_EQ(g_log.n, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g_log.events[i], want[i]) << i;
  EXPECT_EQ(g_log.nres, 0);
  EXPECT_TRUE(psx_return_to_lobby_requested());
  EXPECT_EQ(g_in_scheduler_run, 0u);
  EXPECT_EQ(g_sched_escape.kind, static_cast<uint32_t>(PSX_SCHED_LOBBY));
  // Thread 1's context was saved with ra as its resume PC.
  EXPECT_EQ(rd(tcb(1) + 136), kThread1Cont);
  EXPECT_EQ(rd(tcb(1) + 8 + 4 * 16), 0xBBBBu);
  EXPECT_EQ(rd(tcb(1) + 148), 0x404u) << "SR kept with its mode stack pushed";
  EXPECT_EQ(psx_sched_current_tcb(cpu()), tcb(0));
  EXPECT_EQ(g_sched_escape_seq, escapes + 2);
  const PsxSchedEscapeRecord& r = g_sched_escape_ring[(escapes + 1) % PSX_SCHED_RING_SIZE];
  EXPECT_EQ(r.from_tcb, tcb(1));
  EXPECT_EQ(r.to_tcb, tcb(0));
}

// The requests ChangeThread must not act on.
uint32_t g_target;
void main_calls_change_thread(CPUState* cpu) {
  cpu->gpr[16] = 0x7777u;
  cpu->cop0[PSX_COP0_SR] = 0x401u;
  log_result(change_thread(cpu, g_target, kMainCont));
  log_event(cpu->pc);
  log_event(cpu->gpr[16]);
  log_event(cpu->cop0[PSX_COP0_SR]);
}

TEST_F(Scheduler, ChangeThreadRefusalsFallBackToTheCurrentContext) {
  struct Case {
    const char* what;
    uint32_t target;
    uint32_t result;
    bool loads_current;
  };
  const Case cases[] = {
      {"the running thread", tcb(0), 0, false},
      {"96 bytes into the table", tcb(0) + 96, 1, true},
      {"past the table", tcb(kTcbCount), 1, true},
      {"a free TCB", tcb(2), 1, true},
  };
  on(kMain, main_calls_change_thread);
  for (const Case& k : cases) {
    std::memset(&g_log, 0, sizeof g_log);
    g_target = k.target;
    psx_scheduler_run(cpu());
    ASSERT_EQ(g_log.nres, 1) << k.what;
    EXPECT_EQ(g_log.syscall_result[0], k.result) << k.what;
    if (k.loads_current) {
      EXPECT_EQ(g_log.events[0], kMain) << k.what << ": PC from TCB 0";
      EXPECT_EQ(g_log.events[1], 16u) << k.what << ": registers from TCB 0";
      EXPECT_EQ(g_log.events[2], 0x401u) << k.what << ": SR popped";
    } else {
      EXPECT_EQ(g_log.events[1], 0x7777u) << k.what << ": nothing changes";
    }
    EXPECT_EQ(psx_sched_current_tcb(cpu()), tcb(0));
  }
  // No current thread: SR popped as RFE does and the PC becomes EPC.
  wr(kPcb, 0);
  cpu()->pc = kMain;
  std::memset(&g_log, 0, sizeof g_log);
  g_target = tcb(1);
  cpu()->cop0[PSX_COP0_EPC] = 0x80012344u;
  psx_scheduler_run(cpu());
  ASSERT_EQ(g_log.nres, 1);
  EXPECT_EQ(g_log.syscall_result[0], 1u);
  EXPECT_EQ(g_log.events[0], 0x80012344u);
}

// Thread 1's code returns: control goes back to the thread that switched.
void thread1_returns(CPUState* cpu) { log_event(cpu->pc); }

TEST_F(Scheduler, ThreadThatReturnsHandsBackToItsCaller) {
  on(kMain, main_switches_to_1);
  on(kThread1, thread1_returns);
  on(kMainCont, main_continues_then_lobby);
  psx_scheduler_run(cpu());
  ASSERT_EQ(g_log.n, 5);
  EXPECT_EQ(g_log.events[2], kThread1);
  EXPECT_EQ(g_log.events[3], kMainCont);
  EXPECT_EQ(g_log.events[4], 0xAAAAu);
}

// A thread switch escape puts the run flags back as the loop armed them.
void main_dirties_flags(CPUState* cpu) {
  g_exec_phase = 3;
  g_dirty_interp_active = 1;
  g_precise_mode = 1;
  g_call_unit_depth = 2;
  g_ls_suppress_record = 4;
  g_psx_dispatch_depth = 5;
  g_psx_call_bail = 1;
  g_psx_cyc_batch = 7;
  change_thread(cpu, tcb(1), kMainCont);
}
void thread1_reads_flags(CPUState* cpu) {
  (void)cpu;
  const uint32_t flags[] = {static_cast<uint32_t>(g_exec_phase),
                            static_cast<uint32_t>(g_dirty_interp_active),
                            static_cast<uint32_t>(g_precise_mode),
                            static_cast<uint32_t>(g_call_unit_depth),
                            static_cast<uint32_t>(g_ls_suppress_record),
                            static_cast<uint32_t>(g_psx_dispatch_depth),
                            static_cast<uint32_t>(g_psx_call_bail),
                            g_psx_cyc_batch};
  for (uint32_t f : flags) log_event(f);
  psx_request_return_to_lobby();
}

TEST_F(Scheduler, SchedulerEscapePutsRunFlagsBack) {
  on(kMain, main_dirties_flags);
  on(kThread1, thread1_reads_flags);
  psx_scheduler_run(cpu());
  ASSERT_EQ(g_log.n, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g_log.events[i], 0u) << i;
}

void main_resumes_after_load(CPUState* cpu) {
  (void)cpu;
  psx_scheduler_resume_at(0x80030000u);
}
void resumed(CPUState* cpu) {
  log_event(cpu->pc);
  log_event(static_cast<uint32_t>(psx_scheduler_top_level_resume_active()));
  log_event(psx_compiled_irq_resume_pc());
  psx_request_return_to_lobby();
}

TEST_F(Scheduler, ResumeAtAPcFromTheTopLevel) {
  on(kMain, main_resumes_after_load);
  on(0x80030000u, resumed);
  psx_scheduler_run(cpu());
  ASSERT_EQ(g_log.n, 3);
  EXPECT_EQ(g_log.events[0], 0x80030000u);
  EXPECT_EQ(g_log.events[1], 1u);
  EXPECT_EQ(g_log.events[2], 0x80030000u);
}

// A state loaded at a check point with an interrupt pending: the live
// machine took it at that check, before the code at the resume address ran,
// so the resumed one must too (and must not when SR keeps it out).
constexpr uint32_t kLoadedAt = 0x80030000u;
uint32_t g_loaded_sr;
void main_loads_with_vblank_pending(CPUState* cpu) {
  cpu->cop0[PSX_COP0_SR] = g_loaded_sr;
  psx_i_mask = 1;
  psx_irq_raise(0, 0);
  psx_scheduler_resume_at(kLoadedAt);
}
void handler_logs_epc(CPUState* cpu) {
  log_event(0xE0);
  log_event(cpu->cop0[PSX_COP0_EPC]);
  psx_write_word(0x1F801070u, 0);
  guest_rfe_and_return(cpu);
}
void loaded_code_runs(CPUState* cpu) {
  log_event(cpu->pc);
  log_event(psx_i_stat & psx_i_mask);
  psx_request_return_to_lobby();
}

TEST_F(Scheduler, ResumeAfterALoadTakesThePendingInterruptFirst) {
  struct Case {
    uint32_t sr;
    uint32_t want[4];
    int n;
  };
  const Case cases[] = {
      {0x401u, {0xE0, kLoadedAt, kLoadedAt, 0}, 4},  // enabled: taken at the resume address
      {0x400u, {kLoadedAt, 1}, 2},                    // IEc clear: stays pending
  };
  on(kMain, main_loads_with_vblank_pending);
  on(kHandler, handler_logs_epc);
  on(kLoadedAt, loaded_code_runs);
  for (const Case& k : cases) {
    std::memset(&g_log, 0, sizeof g_log);
    write_tcb(tcb(0), PSX_TCB_IN_USE, kMain, 0);
    wr(kPcb, tcb(0));
    psx_i_stat = 0;
    g_loaded_sr = k.sr;
    psx_scheduler_run(cpu());
    psx_clear_return_to_lobby();
    ASSERT_EQ(g_log.n, k.n) << "sr " << k.sr;
    for (int i = 0; i < k.n; ++i) EXPECT_EQ(g_log.events[i], k.want[i]) << "sr " << k.sr << " event " << i;
    psx_advance_cycles(9000);
  }
}

void lobby_at_once(CPUState* cpu) {
  (void)cpu;
  psx_request_return_to_lobby();
  log_event(0xBAD);
}

TEST_F(Scheduler, ReturnToLobbyAndTheEndOfDispatch) {
  on(kMain, lobby_at_once);
  psx_scheduler_run(cpu());
  EXPECT_EQ(g_log.n, 0);
  EXPECT_TRUE(psx_return_to_lobby_requested());
  psx_clear_return_to_lobby();
  EXPECT_FALSE(psx_return_to_lobby_requested());
  // Outside the scheduler the request is only noted.
  psx_request_return_to_lobby();
  EXPECT_TRUE(psx_return_to_lobby_requested());
  psx_clear_return_to_lobby();
  // The dispatch returns and nobody waits: the run ends.
  on(kMain, thread1_returns);
  psx_scheduler_run(cpu());
  EXPECT_EQ(g_sched_escape.kind, static_cast<uint32_t>(PSX_SCHED_END));
  EXPECT_EQ(g_in_scheduler_run, 0u);
}

// An interrupt handler switches guest threads while translated code is
// nested (dispatch depth 1): the switch waits for a later check.
void irq_handler_switches(CPUState* cpu) {
  wr(kPcb, tcb(1));  // the guest kernel picks thread 1
  psx_write_word(0x1F801070u, 0);
  guest_rfe_and_return(cpu);
}
void main_takes_interrupt(CPUState* cpu) {
  cpu->cop0[PSX_COP0_SR] = 0x401u;
  cpu->gpr[16] = 0x5151u;
  psx_i_mask = 1;
  psx_irq_raise(0, 0);
  g_psx_dispatch_depth = 1;
  psx_check_interrupts_at(cpu, 0x80010040u);
  uint32_t from = 0, to = 0;
  log_event(psx_deferred_switch(&from, &to));
  log_event(from);
  log_event(to);
  log_event(psx_sched_current_tcb(cpu));
  log_event(cpu->pc);
  log_event(cpu->gpr[16]);
  psx_check_interrupts_at(cpu, 0x80010080u);  // completes the switch
  log_event(0xBAD);
}
void thread1_after_interrupt(CPUState* cpu) {
  log_event(cpu->pc);
  log_event(psx_deferred_switch(nullptr, nullptr));
  psx_request_return_to_lobby();
}

TEST_F(Scheduler, HandlerThreadSwitchDeferredToTheNextCheck) {
  on(kMain, main_takes_interrupt);
  on(kHandler, irq_handler_switches);
  on(kThread1, thread1_after_interrupt);
  psx_scheduler_run(cpu());
  // The check names TCBs by physical address; the guest's pointer keeps its form.
  const uint32_t want[] = {1,           tcb(0) & 0x1FFFFFFFu, tcb(1) & 0x1FFFFFFFu, tcb(0),
                           0x80010040u, 0x5151u,              kThread1,             0};
  ASSERT_EQ(g_log.n, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g_log.events[i], want[i]) << i;
  EXPECT_EQ(rd(tcb(0) + 136), 0x80010080u) << "saved at the completing check's PC";
  EXPECT_EQ(rd(tcb(0) + 8 + 4 * 16), 0x5151u);
}

int32_t g_main_depth;
void main_takes_interrupt_at_depth(CPUState* cpu) {
  g_psx_dispatch_depth = g_main_depth;
  cpu->cop0[PSX_COP0_SR] = 0x401u;
  psx_i_mask = 1;
  psx_irq_raise(0, 0);
  psx_check_interrupts_at(cpu, 0x80010040u);
  log_event(0xBAD);
}

TEST_F(Scheduler, HandlerThreadSwitchAtOnce) {
  struct Case {
    const char* defer;  // PSX_DEFER_SWITCH
    int32_t depth;      // dispatch depth of the interrupted code
  };
  const Case cases[] = {{"0", 1}, {nullptr, 0}};
  on(kMain, main_takes_interrupt_at_depth);
  on(kHandler, irq_handler_switches);
  on(kThread1, thread1_after_interrupt);
  for (const Case& k : cases) {
    std::memset(&g_log, 0, sizeof g_log);
    write_tcb(tcb(0), PSX_TCB_IN_USE, kMain, 0);
    wr(kPcb, tcb(0));
    if (k.defer)
      setenv("PSX_DEFER_SWITCH", k.defer, 1);
    else
      unsetenv("PSX_DEFER_SWITCH");
    interrupt_check_reload_switches();
    g_main_depth = k.depth;
    psx_scheduler_run(cpu());
    ASSERT_EQ(g_log.n, 2) << (k.defer ? "switch deferral off" : "top of dispatch");
    EXPECT_EQ(g_log.events[0], kThread1);
    EXPECT_EQ(g_log.events[1], 0u) << "nothing left pending";
    psx_advance_cycles(9000);
  }
}

// Fiber mode: 0 -> 1 -> 0 -> 1 (resumes on its fiber) -> 1 ends -> 0 -> 1
// again on a new fiber.
void fiber_main(CPUState* cpu) {
  log_event(0x100);
  cpu->gpr[16] = 0xAAAAu;
  log_result(change_thread(cpu, tcb(1), kMainCont));
  log_event(cpu->gpr[16]);  // loaded back from TCB 0
  log_event(g_pc0_reason);
  log_event(cpu->pc);
  log_result(change_thread(cpu, tcb(1), kMainCont));  // thread 1 resumes, then ends
  log_event(0x101);
  log_result(change_thread(cpu, tcb(1), kMainCont));  // thread 1 starts over
  log_event(0x102);
}
void fiber_thread1(CPUState* cpu) {
  log_event(0x200);
  log_event(cpu->gpr[16]);
  if (g_log.nfibers < 8) g_log.fibers[g_log.nfibers++] = psx_fiber_current();
  cpu->gpr[16] = 0xBBBBu;
  log_result(change_thread(cpu, tcb(0), kThread1Cont));
  log_event(0x201);
  if (g_log.nfibers < 8) g_log.fibers[g_log.nfibers++] = psx_fiber_current();
}
void fiber_thread1_again(CPUState* cpu) {
  log_event(0x300);
  log_event(cpu->pc);
  if (g_log.nfibers < 8) g_log.fibers[g_log.nfibers++] = psx_fiber_current();
}

TEST_F(Scheduler, FiberModeChangeThread) {
  use_fibers();
  on(kMain, fiber_main);
  on(kThread1, fiber_thread1);
  on(kThread1Cont, fiber_thread1_again);
  psx_scheduler_run(cpu());
  const uint32_t want[] = {0x100, 0x200, 0x1000u + 16, 0xAAAAu, 2, 0,
                           0x201, 0x101, 0x300,        kThread1Cont, 0x102};
  ASSERT_EQ(g_log.n, 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(g_log.events[i], want[i]) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g_log.syscall_result[i], 0u) << i;
  ASSERT_EQ(g_log.nfibers, 3);
  EXPECT_EQ(g_log.fibers[0], g_log.fibers[1]) << "thread 1 resumed on its own fiber";
  EXPECT_NE(g_log.fibers[0], psx_fiber_current());
  EXPECT_EQ(psx_sched_current_tcb(cpu()), tcb(0));
  EXPECT_EQ(g_sched_escape.kind, static_cast<uint32_t>(PSX_SCHED_END));
  int records = 0;
  for (uint32_t i = 0; i < PSX_HOST_THREADS; ++i) {
    const PsxHostThread& r = psx_sched_host_threads()[i];
    if (!r.in_use) continue;
    ++records;
    if (r.tcb == tcb(1)) {
      EXPECT_EQ(r.owns_fiber, 1u);
      EXPECT_EQ(r.ended, 1u);
    } else {
      EXPECT_EQ(r.owns_fiber, 0u) << "the host thread's own fiber";
    }
  }
  EXPECT_EQ(records, 2);
}

void fiber_thread1_lobby(CPUState* cpu) {
  (void)cpu;
  log_event(0x200);
  psx_request_return_to_lobby();
  log_event(0xBAD);
}

TEST_F(Scheduler, FiberModeReturnToLobbyFromAnotherFiber) {
  use_fibers();
  on(kMain, fiber_main);
  on(kThread1, fiber_thread1_lobby);
  psx_scheduler_run(cpu());
  ASSERT_EQ(g_log.n, 2);
  EXPECT_EQ(g_log.events[1], 0x200u);
  EXPECT_TRUE(psx_return_to_lobby_requested());
}

// Fiber mode, an exception escape handed over to the fiber that owns the
// delivery while that fiber waits in ChangeThread: thread 0 takes an
// interrupt, its handler switches to thread 1 (the guard against that is
// stepped over once), and thread 1 ends the handler. Thread 0's fiber first
// reloads thread 0's context, then lands in the delivery.
void fiber_main_takes_irq(CPUState* cpu) {
  cpu->cop0[PSX_COP0_SR] = 0x401u;
  psx_i_mask = 1;
  psx_irq_raise(0, 0);
  psx_check_interrupts_at(cpu, 0x80010040u);
  log_event(psx_sched_current_tcb(cpu));
  log_event(cpu->gpr[16]);
  log_event(cpu->pc);
  log_event(psx_get_in_exception());
  psx_request_return_to_lobby();
}
void fiber_irq_handler_changes_thread(CPUState* cpu) {
  cpu->gpr[16] = 0x1616u;
  g_hide_handler_once = 1;
  change_thread(cpu, tcb(1), kMainCont);
  log_event(0xBAD);  // the escape leaves this frame
}
void fiber_thread1_ends_the_handler(CPUState* cpu) {
  log_event(0x200);
  cpu->gpr[16] = 0xBBBBu;
  psx_write_word(0x1F801070u, 0);
  guest_rfe_and_return(cpu);  // not the owner fiber: no escape from here
  psx_exception_longjmp();    // handed to thread 0's fiber
}

TEST_F(Scheduler, FiberModeHandedOverEscapeLandsAfterTheContextReload) {
  use_fibers();
  setenv("PSX_SAME_THREAD_RESTORE", "0", 1);  // the handler's registers stay
  interrupt_check_reload_switches();
  on(kMain, fiber_main_takes_irq);
  on(kHandler, fiber_irq_handler_changes_thread);
  on(kThread1, fiber_thread1_ends_the_handler);
  psx_scheduler_run(cpu());
  const uint32_t want[] = {0x200, tcb(0), 0x1616u, 0x80010040u, 0};
  ASSERT_EQ(g_log.n, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g_log.events[i], want[i]) << i;
  EXPECT_EQ(rd(tcb(0) + 136), kMainCont) << "thread 0 saved at its ChangeThread";
  EXPECT_TRUE(psx_return_to_lobby_requested());
}

TEST(FiberStack, SizeFromTheEnvironment) {
  struct Case {
    const char* value;
    uint64_t kib;
  };
  const Case cases[] = {
      {nullptr, 1024}, {"", 1024},    {"100", 256},  {"255", 256},     {"256", 256},
      {"4096", 4096},  {"-5", 256},   {"abc", 256},  {"65536", 65536}, {"65537", 65536},
      {"4294967297", 65536},  // 2^32 + 1 KiB must not wrap to a tiny stack
      {"99999999999999999999999", 65536},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(psx_fiber_stack_bytes_parse(k.value), k.kib * 1024) << (k.value ? k.value : "unset");
  }
}

// Plain fibers: entry, switching back and forth, and the stack is real.
struct PingPong {
  PsxFiber* main;
  int steps[8];
  int n;
};
void ping(void* arg, PsxFiber* self) {
  PingPong* p = static_cast<PingPong*>(arg);
  volatile char big[64 * 1024];  // the stack holds what it says it holds
  big[0] = 1;
  big[sizeof big - 1] = 2;
  p->steps[p->n++] = 1;
  psx_fiber_switch(p->main);
  p->steps[p->n++] = big[0] + big[sizeof big - 1];
  (void)self;
  psx_fiber_switch(p->main);
}

TEST(Fiber, SwitchesBackAndForth) {
  PingPong p = {};
  p.main = psx_fiber_convert_thread();
  ASSERT_NE(p.main, nullptr);
  EXPECT_EQ(psx_fiber_convert_thread(), p.main);
  PsxFiber* f = psx_fiber_create(256 * 1024, ping, &p);
  ASSERT_NE(f, nullptr);
  psx_fiber_switch(f);
  p.steps[p.n++] = 10;
  psx_fiber_switch(f);
  p.steps[p.n++] = 20;
  EXPECT_EQ(psx_fiber_current(), p.main);
  ASSERT_EQ(p.n, 4);
  EXPECT_EQ(p.steps[0], 1);
  EXPECT_EQ(p.steps[1], 10);
  EXPECT_EQ(p.steps[2], 3);
  EXPECT_EQ(p.steps[3], 20);
  psx_fiber_switch(nullptr);  // nothing
  psx_fiber_switch(p.main);   // the running fiber: nothing
  psx_fiber_destroy(f);
  psx_fiber_destroy(nullptr);
  EXPECT_EQ(psx_fiber_create(uint64_t{1} << 40, ping, &p), nullptr) << "absurd sizes are refused";
}

// Fatal texts, each in psx_crash.txt.
void main_resume_at_zero(CPUState* cpu) {
  (void)cpu;
  psx_scheduler_resume_at(0);
}
void main_fatal_escape(CPUState* cpu) {
  (void)cpu;
  psx_sched_escape_fatal();
}

TEST_F(Scheduler, FatalTexts) {
  struct Case {
    const char* text;
    void (*setup)(CPUState* cpu);
  };
  const Case cases[] = {
      {"savestate restore: non-dispatchable resume PC 0x00000000",
       [](CPUState*) { on(kMain, main_resume_at_zero); }},
      {"scheduler: structured FATAL escape", [](CPUState*) { on(kMain, main_fatal_escape); }},
      {"scheduler: TCB 0x80002000 has non-dispatchable resume PC 0x00000000",
       [](CPUState*) { wr(tcb(0) + 136, 0); }},
      {"fatal: exception sentinel 0x80000048 persisted in TCB 0x80002000 resume PC "
       "(restore_context_from_tcb)",
       [](CPUState*) { wr(tcb(0) + 136, kSentinel); }},
      {"fatal: exception sentinel 0x80000048 persisted in TCB 0x80002000 resume PC "
       "(save_context_to_tcb)",
       [](CPUState*) {
         on(kMain, [](CPUState* c) { change_thread(c, tcb(1), kSentinel); });
       }},
  };
  for (const Case& k : cases) {
    std::remove("psx_crash.txt");
    EXPECT_EXIT(
        {
          k.setup(cpu());
          psx_scheduler_run(cpu());
        },
        ::testing::ExitedWithCode(1), "FATAL");
    EXPECT_EQ(crash_text(), std::string(k.text) + "\n");
  }
}

TEST_F(Scheduler, FiberTableFullIsFatal) {
  use_fibers();
  EXPECT_EXIT(
      {
        // 32 records, all taken by threads that never ended.
        wr(PSX_KERNEL_TCB_TABLE_SIZE, 64 * PSX_TCB_SIZE);
        for (uint32_t n = 0; n < 34; ++n) write_tcb(tcb(n), PSX_TCB_IN_USE, kThread1, n << 8);
        on(kThread1, [](CPUState* c) {
          const uint32_t next = psx_sched_current_tcb(c) + PSX_TCB_SIZE;
          change_thread(c, next, kThread1Cont);
        });
        wr(kPcb, tcb(0));
        on(kMain, [](CPUState* c) { change_thread(c, tcb(1), kMainCont); });
        psx_scheduler_run(cpu());
      },
      ::testing::ExitedWithCode(1), "FATAL");
  EXPECT_EQ(crash_text(), "BIOS thread fiber table full\n");
}

}  // namespace
