// BIOS high-level emulation: the B0 event calls (open, close, enable,
// disable, test and deliver events) carried out natively on the guest
// kernel's EvCB table, the one-time skip of the BIOS shell, and the ring of
// every call the hook saw.
//
// State: the installed hook, the call-HLE, boot-skip and shell-skipped
// flags, and the call ring with its sequence counter.
//
// Invariants: the hook is installed exactly when one shortcut is on; a
// shortcut is on only when the active image exports the anchor it needs;
// EvCB words are read and written through the bus, and only for an index
// below the table's entry count; the shell is skipped at most once per
// configuration and never after the game has started.
#include "core/machine/bios_hle.h"

#include "core/util/big_table.h"
#include "core/machine/fntrace.h"
#include "core/hooks/interp_calls.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"

extern "C" {
PsxBiosHleHook g_psx_bios_hle_hook = nullptr;
}

namespace {

// The guest kernel's words (through KSEG1) and its EvCB layout.
constexpr uint32_t kPcbPtr = 0xA0000108u;
constexpr uint32_t kEvcbTable = 0xA0000120u;
constexpr uint32_t kEvcbTableSize = 0xA0000124u;
constexpr uint32_t kEvcbSize = 28;
constexpr uint32_t kEvcbMaxEntries = 4096;
constexpr uint32_t kClass = 0, kStatus = 4, kSpec = 8, kMode = 12, kHandler = 16;
constexpr uint32_t kFree = 0, kDisabled = 0x1000, kEnabled = 0x2000, kOccurred = 0x4000;
constexpr uint32_t kModeCall = 0x1000, kModeMark = 0x2000;
constexpr uint32_t kFoldWindow = 8;

int s_call_hle_on = 0, s_boot_skip_on = 0, s_shell_skipped = 0;
BigTable<PsxHleRecord, PSX_HLE_RING_SIZE> s_ring("the HLE call ring");
uint64_t s_ring_seq = 0;

uint32_t current_tcb() {
  const uint32_t pcb = psx_read_word(kPcbPtr);
  if (pcb == 0 || (pcb & 0x1FFFFFFFu) >= PSX_RAM_SIZE) return 0;
  return psx_read_word(0xA0000000u | (pcb & 0x1FFFFFFFu));
}

void record(const CPUState* cpu, uint32_t vector, uint32_t function, uint32_t result, uint8_t outcome) {
  PsxHleRecord r{};
  r.vector = vector;
  r.function = function;
  r.a0 = cpu->gpr[4];
  r.a1 = cpu->gpr[5];
  r.a2 = cpu->gpr[6];
  r.a3 = cpu->gpr[7];
  r.ra = cpu->gpr[31];
  r.result = result;
  r.tcb = current_tcb();
  r.outcome = outcome;
  r.in_exception = psx_get_in_exception() ? 1 : 0;
  const uint64_t now = psx_get_cycle_count();
  const uint64_t back = s_ring_seq < kFoldWindow ? s_ring_seq : kFoldWindow;
  for (uint64_t k = 1; k <= back; ++k) {
    PsxHleRecord& o = s_ring[(s_ring_seq - k) % PSX_HLE_RING_SIZE];
    if (o.vector == r.vector && o.function == r.function && o.outcome == r.outcome && o.a0 == r.a0 &&
        o.a1 == r.a1 && o.a2 == r.a2 && o.a3 == r.a3 && o.ra == r.ra && o.result == r.result &&
        o.tcb == r.tcb && o.in_exception == r.in_exception) {
      ++o.repeat;
      o.last_cycle = now;
      return;
    }
  }
  r.seq = s_ring_seq;
  r.first_cycle = r.last_cycle = now;
  r.repeat = 1;
  s_ring[s_ring_seq % PSX_HLE_RING_SIZE] = r;
  ++s_ring_seq;
}

// The EvCB table as the guest kernel describes it.
struct EvcbTable {
  uint32_t base;
  uint32_t count;
  uint32_t word(uint32_t i, uint32_t field) const { return psx_read_word(base + i * kEvcbSize + field); }
  void set(uint32_t i, uint32_t field, uint32_t v) const { psx_write_word(base + i * kEvcbSize + field, v); }
};

// Runs the handler of a call-mode EvCB the way the BIOS does: ra at the
// BIOS's delivery return, translated code running.
void call_handler(CPUState* cpu, uint32_t handler) {
  const uint32_t ret = psx_bios_image.deliver_event_ret;
  const uint32_t saved_ra = cpu->gpr[31];
  const int32_t saved_phase = g_exec_phase;
  cpu->gpr[31] = ret;
  g_exec_phase = 3;
  psx_dispatch_call(cpu, handler, ret);
  g_exec_phase = saved_phase;
  cpu->gpr[31] = saved_ra;
}

// One B0 event call on the table. Sets v0 and the cycle cost; false passes
// the call to the BIOS.
bool event_call(CPUState* cpu, const EvcbTable& t, uint32_t function, uint32_t* v0, uint32_t* cost) {
  const uint32_t a0 = cpu->gpr[4], a1 = cpu->gpr[5], a2 = cpu->gpr[6], a3 = cpu->gpr[7];
  const uint32_t index = a0 & 0xFFFFu;
  switch (function) {
    case 0x07:  // DeliverEvent(class, event)
      for (uint32_t i = 0; i < t.count; ++i) {
        if (t.word(i, kStatus) != kEnabled || t.word(i, kClass) != a0 || t.word(i, kSpec) != a1) continue;
        const uint32_t mode = t.word(i, kMode);
        if (mode == kModeMark) {
          t.set(i, kStatus, kOccurred);
        } else if (mode == kModeCall) {
          const uint32_t handler = t.word(i, kHandler);
          if (handler != 0) call_handler(cpu, handler);
        }
      }
      *v0 = 0;
      *cost = 36 + 12 * t.count;
      return true;
    case 0x08:  // OpenEvent(class, event, mode, handler)
      for (uint32_t i = 0; i < t.count; ++i) {
        if (t.word(i, kStatus) != kFree) continue;
        t.set(i, kClass, a0);
        t.set(i, kSpec, a1);
        t.set(i, kMode, a2);
        t.set(i, kHandler, a3);
        t.set(i, kStatus, kDisabled);
        *v0 = 0xF1000000u | i;
        *cost = 40 + 6 * (i + 1);
        return true;
      }
      *v0 = 0xFFFFFFFFu;
      *cost = 40 + 6 * t.count;
      return true;
    case 0x09:  // CloseEvent(descriptor)
      if (index >= t.count) return false;
      t.set(index, kStatus, kFree);
      *v0 = 1;
      *cost = 36;
      return true;
    case 0x0B:  // TestEvent(descriptor)
      if (index >= t.count) return false;
      if (t.word(index, kStatus) == kOccurred) {
        t.set(index, kStatus, kEnabled);
        *v0 = 1;
      } else {
        *v0 = 0;
      }
      *cost = 40;
      return true;
    case 0x0C:  // EnableEvent(descriptor)
    case 0x0D:  // DisableEvent(descriptor)
      if (index >= t.count) return false;
      if (t.word(index, kStatus) != kFree) t.set(index, kStatus, function == 0x0C ? kEnabled : kDisabled);
      *v0 = 1;
      *cost = 40;
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

int32_t bios_hle_dispatch(CPUState* cpu, uint32_t address) {
  const uint32_t phys = address & 0x1FFFFFFFu;
  if (phys == 0xB0u) {
    const uint32_t function = cpu->gpr[9];
    EvcbTable t{psx_read_word(kEvcbTable), psx_read_word(kEvcbTableSize) / kEvcbSize};
    uint32_t v0 = 0, cost = 0;
    if (!s_call_hle_on || t.base == 0 || t.count < 1 || t.count > kEvcbMaxEntries ||
        !event_call(cpu, t, function, &v0, &cost)) {
      record(cpu, 0xB0u, function, 0, PSX_HLE_PASSED);
      return 0;
    }
    cpu->gpr[2] = v0;
    psx_advance_cycles(cost);
    record(cpu, 0xB0u, function, v0, PSX_HLE_HANDLED);
    return 1;
  }
  if (phys == 0xA0u || phys == 0xC0u) {
    record(cpu, phys, cpu->gpr[9], 0, PSX_HLE_PASSED);
    return 0;
  }
  const uint32_t shell = psx_bios_image.shell_entry_phys;
  if (shell != 0 && phys == (shell & 0x1FFFFFFFu) && s_boot_skip_on && !s_shell_skipped &&
      !fntrace_is_game_started()) {
    cpu->gpr[2] = 0;
    s_shell_skipped = 1;
    record(cpu, shell, 0, 0, PSX_HLE_SHELL_SKIPPED);
    return 1;
  }
  return 0;
}

PsxBiosHleHook psx_bios_hle_configure(int32_t call_hle, int32_t boot_skip) {
  s_call_hle_on = call_hle && psx_bios_image.deliver_event_ret != 0;
  s_boot_skip_on = boot_skip && psx_bios_image.shell_entry_phys != 0;
  s_shell_skipped = 0;
  g_psx_bios_hle_hook = (s_call_hle_on || s_boot_skip_on) ? bios_hle_dispatch : nullptr;
  return g_psx_bios_hle_hook;
}

int psx_bios_hle_enabled(void) { return s_call_hle_on; }
int psx_bios_hle_boot_skip_enabled(void) { return s_boot_skip_on; }
int psx_bios_hle_boot_turbo_active(void) { return s_boot_skip_on && !fntrace_is_game_started(); }

const char* psx_bios_hle_backend_name(void) {
  return s_call_hle_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

uint64_t psx_hle_ring_seq(void) { return s_ring_seq; }

const PsxHleRecord* psx_hle_ring_entry(uint64_t seq) {
  if (seq >= s_ring_seq || s_ring_seq - seq > PSX_HLE_RING_SIZE) return nullptr;
  return &s_ring[seq % PSX_HLE_RING_SIZE];
}

}  // extern "C"
