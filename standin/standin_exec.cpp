// The stand-in's dispatch: the role translated code plays, played by the
// interpreter's executor one instruction at a time (ROM and clean RAM here,
// dirty RAM handed to dirty_ram_dispatch). Control transfers are the
// stand-in's block boundaries: there it runs the interrupt check while an
// interrupt line is up (and every 256th transfer otherwise, for what the
// check polls), follows an exception-return escape and notices a finished
// call. Calls are taken in this loop like any other transfer, not as
// nested runs: only a trap's vector and interrupt service nest. State: the
// instruction count and the quiet-transfer count.
#include <cstdio>

#include "core/hooks/diag_hooks.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/fntrace.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/traps.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_run.h"
#include "runcode/interp_stats.h"
#include "standin/standin.h"

extern "C" {
uint64_t g_standin_insns_run = 0;
}

namespace {

// Where a physical address can be fetched from without the bus: ROM or RAM.
// Null for anything else (scratchpad and I/O are not code).
// Both live for the process, so they are asked for once.
const uint8_t* const s_ram = memory_get_ram_ptr();
const uint8_t* const s_rom = memory_get_bios_ptr();

inline const uint8_t* code_ptr(uint32_t phys) {
  if (phys < 0x00800000u) return s_ram + (phys & 0x1FFFFCu);
  if (phys >= 0x1FC00000u && phys < 0x1FC80000u) return s_rom + (phys & 0x7FFFCu);
  return nullptr;
}

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// RAM the interpreter owns: written since it was loaded, or outside any
// translated text.
inline bool is_dirty_code(uint32_t phys) {
  return phys < 0x00800000u && dirty_ram_is_dirty_inline(phys & 0x1FFFFFu);
}

[[noreturn]] void unsupported_halt(uint32_t pc) {
  static char text[160];
  std::snprintf(text, sizeof text, "stand-in: unsupported instruction 0x%08X at 0x%08X (%s)",
                g_unsupported_insn, pc, g_unsupported_reason ? g_unsupported_reason : "?");
  trap_crash(text);
}

// JR whose delay slot is RFE, at pc inside the page at page_code.
inline bool is_exception_return(const uint8_t* page_code, uint32_t pc) {
  if ((pc & 0xFFCu) == 0xFFCu) return false;
  const uint32_t jr = le32(page_code + (pc & 0xFFCu)), slot = le32(page_code + (pc & 0xFFCu) + 4);
  return (jr & 0xFC1FFFFFu) == 0x00000008u && slot == 0x42000010u;
}

// Control transfers between two interrupt checks while nothing is pending:
// the check still runs now and then for the services it polls.
constexpr uint32_t kQuietTransfers = 256;
uint32_t s_quiet_transfers = 0;

// The loop behind both entry points; stop is the return address of a call
// (0 for a plain dispatch). Sequential instructions run in an inner loop
// within one 4 KiB page of one code region; whatever may change where code
// comes from (a page boundary, a transfer, the stop address) goes back to
// the outer loop.
void run(CPUState* cpu, uint32_t pc, uint32_t stop) {
  // Entered at an exception vector by a trap (a SYSCALL), not by interrupt
  // delivery: the handler's return (JR with RFE in its slot) hands control
  // back to the trap, which continues at the address returned to.
  const bool trap_vector = stop == 0 && (pc == 0x80000080u || pc == 0xBFC00180u) && !psx_get_in_exception();
  // Nothing here is translated: calls stay in this loop (see
  // g_interp_calls_in_line), so the game's calls into the kernel and its own
  // functions leave the outermost run at the top of the host stack.
  g_interp_calls_in_line = 1;
  ++g_psx_dispatch_depth;
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 3;
  g_unsupported_seen = 0;
  for (;;) {
    if (__builtin_expect(g_psx_call_bail, 0)) break;
    if (pc == stop && stop != 0) {
      cpu->pc = 0;
      break;
    }
    if (pc == 0) {
      cpu->pc = 0;
      break;
    }
    // The game proper starts when control first reaches its entry (or its
    // text): calls and jumps no longer pass through the dispatcher, which
    // notices it for translated code.
    fntrace_maybe_mark_game_started(cpu, pc);
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (is_dirty_code(phys)) {
      dirty_ram_ld_delay_flush(cpu);
      const int32_t handled = dirty_ram_dispatch(cpu, pc, stop);
      g_exec_phase = 3;
      if (handled == 1) {
        pc = cpu->pc;
        continue;
      }
      // Declined: its first instruction is one the interpreter leaves to us;
      // run it below, where an unsupported one ends the run loudly.
      g_unsupported_seen = 0;
    }
    const uint8_t* code = code_ptr(phys);
    if (code == nullptr || pc == PSX_EXC_SENTINEL || (pc & 3u) != 0) {
      dirty_ram_ld_delay_flush(cpu);
      cpu->pc = pc;
      g_exec_phase = saved_phase;
      psx_unknown_dispatch(cpu, pc, phys);
      g_exec_phase = 3;
      if (cpu->pc == pc || cpu->pc == 0) {
        cpu->pc = 0;
        break;
      }
      pc = cpu->pc;
      continue;
    }
    // Sequential run inside this page.
    const uint8_t* const page_code = code - (pc & 0xFFCu);
    // Quiet transfers inside the page are taken by the runner itself, under
    // the tests this loop makes below; not in a trap's vector run, whose
    // exception return must be seen here.
    const int32_t res = interp_run_page(cpu, &pc, page_code, stop, &g_standin_insns_run,
                                        trap_vector ? nullptr : &s_quiet_transfers, kQuietTransfers);
    if (__builtin_expect(res == 2, 0)) unsupported_halt(pc);
    if (res == 0) continue;
    // Control transfer: a block boundary.
    if (g_psx_call_bail) break;
    if (g_rfe_escape_pending) psx_rfe_escape_check(cpu);
    const uint32_t target = cpu->pc;
    if (target == 0) break;
    // Translated code reports every function it enters: each call's target,
    // and the game's entry, which the boot code reaches by a plain jump.
    {
      const uint32_t word = le32(page_code + (pc & 0xFFCu)), entry = fntrace_game_entry();
      if ((word >> 26) == 3u || ((word >> 26) == 0u && (word & 0x3Fu) == 9u) ||
          (entry != 0 && (target & 0x1FFFFFFFu) == entry)) {
        fntrace_record(cpu, target);
        debug_server_log_call_entry_fn(target);
        if (g_psx_call_bail) break;
      }
    }
    if (trap_vector && is_exception_return(page_code, pc)) break;
    if ((psx_i_stat & psx_i_mask) != 0 || ++s_quiet_transfers >= kQuietTransfers) {
      s_quiet_transfers = 0;
      dirty_ram_ld_delay_flush(cpu);
      g_exec_phase = saved_phase;
      const int32_t moved = dirty_ram_pump_boundary(cpu, target, 1);
      g_exec_phase = 3;
      pc = moved ? cpu->pc : target;
    } else {
      pc = target;
    }
  }
  g_exec_phase = saved_phase;
  --g_psx_dispatch_depth;
}

}  // namespace

extern "C" {

void standin_dispatch(CPUState* cpu, uint32_t pc) { run(cpu, pc, 0); }

void standin_dispatch_call(CPUState* cpu, uint32_t target, uint32_t return_pc) {
  run(cpu, target, return_pc);
}

}  // extern "C"
