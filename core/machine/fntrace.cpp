// Function trace and game-start detection: the hook translated code calls
// on every guest function entry.
//
// State: the game-start flag and the game's entry (physical); the dispatch
// tail (128 records) and the stack-domain ring (512) with the previous call's
// sp; the function trace ring (allocated when recording is first armed) and
// its arm list of up to 32 targets with the record-all flag; the last seen
// count of flattened native call bails.
//
// Invariants: the game-start actions run once per game range; a trace
// record is only written into an allocated ring; the arm list never holds a
// target twice nor more than 32. With tracing, the parity trace and mods
// off, a call costs a handful of stores and three calls that return at once.
#include "core/machine/fntrace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/hooks/diag_hooks.h"
#include "core/machine/dirty_ram.h"
#include "core/util/env_switch.h"
#include "core/hooks/interp_calls.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/psx_scheduler.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"

extern "C" {

DispatchTailEntry g_disp_tail[PSX_DISP_TAIL_SIZE];
uint64_t g_disp_tail_seq = 0;
SpDomainEntry g_spdom_ring[PSX_SPDOM_RING_SIZE];
uint64_t g_spdom_seq = 0;
FnTraceRecord* g_fntrace_ring = nullptr;
uint64_t g_fntrace_seq = 0;
uint64_t g_psx_bail_flattened = 0;

}  // extern "C"

namespace {

uint32_t s_game_started = 0;
uint32_t s_game_entry_phys = 0;
uint32_t s_spdom_prev_sp = 0;
uint64_t s_last_flat = 0;

uint32_t s_arm_targets[PSX_FNTRACE_ARM_MAX];
uint32_t s_arm_count = 0;
uint32_t s_arm_record_all = 0;
int s_trace_all = -1;  // PSX_FNTRACE_ALL: -1 not read yet
bool s_ring_failed = false;

// The ring is 151 MiB: it is only taken once someone wants records.
void ensure_ring() {
  if (g_fntrace_ring || s_ring_failed) return;
  g_fntrace_ring = static_cast<FnTraceRecord*>(std::calloc(PSX_FNTRACE_RING_SIZE, sizeof(FnTraceRecord)));
  s_ring_failed = g_fntrace_ring == nullptr;
}

__attribute__((noinline, cold)) void read_trace_all() {
  s_trace_all = env_switch_on("PSX_FNTRACE_ALL");
  if (s_trace_all) ensure_ring();
}

__attribute__((noinline, cold)) void note_stack_switch(CPUState* cpu, uint32_t prev_sp, uint32_t sp,
                                                       uint32_t target, uint32_t ra, uint64_t cycle) {
  SpDomainEntry& e = g_spdom_ring[g_spdom_seq % PSX_SPDOM_RING_SIZE];
  e.seq = g_spdom_seq;
  e.cycle = cycle;
  e.prev_sp = prev_sp;
  e.new_sp = sp;
  e.target = target;
  e.ra = ra;
  e.tcb = psx_sched_current_tcb(cpu);
  e.frame = static_cast<uint32_t>(s_frame_count);
  ++g_spdom_seq;
}

void game_start_actions(CPUState* cpu) {
  s_game_started = 1;
  dirty_ram_clear_image_baseline();
  memory_clear_low_boot_scratch();
  cdrom_notify_game_started();
  boot_state_trigger_capture(cpu);
}

__attribute__((noinline)) void maybe_start(CPUState* cpu, uint32_t pc) {
  if (s_game_started || s_game_entry_phys == 0) return;
  if ((pc & 0x1FFFFFFFu) == s_game_entry_phys ||
      (dirty_ram_text_image_registered() && psx_game_address_in_text(pc) && psx_game_text_native_ok(pc)))
    game_start_actions(cpu);
}

bool armed(uint32_t target) {
  for (uint32_t i = 0; i < s_arm_count; ++i)
    if (s_arm_targets[i] == target) return true;
  return false;
}

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';';
}

}  // namespace

extern "C" {

void fntrace_record(CPUState* cpu, uint32_t target) {
  mod_runtime_on_dispatch(target);
  const uint32_t ra = cpu->gpr[31], sp = cpu->gpr[29];
  const uint64_t cycle = psx_get_cycle_count_inline();
  DispatchTailEntry& d = g_disp_tail[g_disp_tail_seq % PSX_DISP_TAIL_SIZE];
  d.cycle = cycle;
  d.target = target;
  d.ra = ra;
  d.sp = sp;
  ++g_disp_tail_seq;
  const uint32_t prev_sp = s_spdom_prev_sp;
  if (__builtin_expect((sp ^ prev_sp) > 0xFFFFu, 0) && prev_sp != 0)
    note_stack_switch(cpu, prev_sp, sp, target, ra, cycle);
  s_spdom_prev_sp = sp;

  text_xlate_on_dispatch(cpu, target);
  if (__builtin_expect(parity_trace_is_armed(), 0))
    parity_trace_record(0, target, ra, sp, target, parity_rw_cb, cpu);
  if (__builtin_expect(g_psx_bail_flattened != s_last_flat, 0)) {
    s_last_flat = g_psx_bail_flattened;
    psx_bail_record(g_debug_current_func_addr, sp, target, ra);
  }
  if (__builtin_expect(!s_game_started, 0)) maybe_start(cpu, target);

  // A call into the first 64 bytes of a segment freezes the instruction
  // log for the calls after this one.
  const int32_t was_frozen = g_insn_log_frozen;
  if (__builtin_expect((target & 0x1FFFFFC0u) == 0, 0)) g_insn_log_frozen = 1;

  if (__builtin_expect(s_trace_all < 0, 0)) read_trace_all();
  if (!(s_trace_all | s_arm_record_all) && (s_arm_count == 0 || !armed(target))) return;
  if (was_frozen || !g_fntrace_ring) return;
  FnTraceRecord& r = g_fntrace_ring[g_fntrace_seq % PSX_FNTRACE_RING_SIZE];
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.target = target;
  r.ra = cpu->gpr[31];
  r.a0 = cpu->gpr[4];
  r.a1 = cpu->gpr[5];
  r.a2 = cpu->gpr[6];
  r.a3 = cpu->gpr[7];
  r.s3 = cpu->gpr[19];
  r.sp = cpu->gpr[29];
  ++g_fntrace_seq;
}

void fntrace_set_game_range(uint32_t entry, uint32_t) {
  s_game_started = 0;
  s_game_entry_phys = entry & 0x1FFFFFFFu;
}

int fntrace_is_game_started(void) { return s_game_started ? 1 : 0; }

uint32_t fntrace_game_entry(void) { return s_game_entry_phys; }

void fntrace_mark_game_started(CPUState* cpu) {
  if (!s_game_started) game_start_actions(cpu);
}

void fntrace_maybe_mark_game_started(CPUState* cpu, uint32_t pc) {
  if (__builtin_expect(!s_game_started, 0)) maybe_start(cpu, pc);
}

void fntrace_arm(int32_t target) {
  if (target == 0) return fntrace_arm_clear();
  if (target == -1) {
    s_arm_record_all = 1;
    ensure_ring();
    return;
  }
  const uint32_t t = static_cast<uint32_t>(target);
  if (armed(t) || s_arm_count >= PSX_FNTRACE_ARM_MAX) return;
  s_arm_targets[s_arm_count++] = t;
  ensure_ring();
}

void fntrace_arm_clear(void) {
  s_arm_count = 0;
  s_arm_record_all = 0;
}

uint32_t fntrace_arm_count(void) { return s_arm_count; }
uint32_t fntrace_arm_get(uint32_t index) { return index < s_arm_count ? s_arm_targets[index] : 0; }

void fntrace_arm_from_env(const char* name) {
  const char* p = name ? std::getenv(name) : nullptr;
  if (!p) return;
  while (*p) {
    if (is_separator(*p)) {
      ++p;
      continue;
    }
    if ((p[0] | 0x20) == 'a' && (p[1] | 0x20) == 'l' && (p[2] | 0x20) == 'l' &&
        (p[3] == '\0' || is_separator(p[3]))) {
      fntrace_arm(-1);
      p += 3;
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, 0);
    if (end != p) {
      // A value that fits no 32-bit target is junk too.
      if (errno == 0 && v >= -0x80000000ll && v <= 0xFFFFFFFFll)
        fntrace_arm(static_cast<int32_t>(static_cast<uint32_t>(v)));
      p = end;
    }
    while (*p && !is_separator(*p)) ++p;  // the rest of the token
  }
}

void fntrace_clear(void) { g_fntrace_seq = 0; }

void fntrace_reload_switches(void) { s_trace_all = -1; }

uint32_t parity_host_frame(void) { return static_cast<uint32_t>(s_frame_count); }
uint64_t parity_host_cycle(void) { return psx_get_cycle_count(); }
uint32_t parity_rw_cb(CPUState* cpu, uint32_t address) {
  return cpu && cpu->read_word ? cpu->read_word(address) : psx_read_word(address);
}

}  // extern "C"
