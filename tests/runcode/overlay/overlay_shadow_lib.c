/* The native side of tests/guest/overlay_shadow.c. sh_over is translated
 * faithfully, to the cycle; sh_fn leaves the load-delay bookkeeping as
 * plain C does (the comparison catches that), WRONG_HI also leaves HI
 * changed and DEVICE_STORE adds a store to an interrupt register. A hook
 * the test sets runs inside sh_over, where a scheduler could ask for a
 * thread switch. */
#include "runcode/overlay_abi.h"

uint32_t overlay_abi(void) { return 23; }

static PsxOverlayCallbacks* g_table;
static uint32_t g_calls;
static void (*g_hook)(void);

void overlay_init(PsxOverlayCallbacks* callbacks) { g_table = callbacks; }
void overlay_flush_cycles(void) {}
uint32_t fixture_calls(void) { return g_calls; }
void fixture_set_hook(void (*hook)(void)) { g_hook = hook; }

void func_800A0000(CPUState* cpu) {
  ++g_calls;
  const uint32_t a0 = cpu->gpr[4], a1 = cpu->gpr[5];
#ifdef DEVICE_STORE
  cpu->write_word(0x1F801074u, 0);
#endif
  uint32_t t0 = cpu->read_word(a1);
  const uint32_t t1 = (a0 + 3u) << 2;
  const uint32_t v0 = t1 ^ a0;
  t0 += v0;
  cpu->write_word(a1, t0);
#ifdef WRONG_HI
  cpu->hi ^= 0x5A5A0000u;
#endif
  cpu->gpr[2] = v0;
  cpu->gpr[8] = t0;
  cpu->gpr[9] = t1;
  cpu->pc = cpu->gpr[31];
}

void func_800A0100(CPUState* cpu) {
  ++g_calls;
  cpu->gpr[2] = cpu->gpr[4] + 1u;
  if (g_hook) g_hook();
  g_table->advance_cycles(2);
  cpu->pc = cpu->gpr[31];
}

void func_800A0300(CPUState* cpu) {
  ++g_calls;
  const uint32_t sp = cpu->gpr[29] - 8u;
  cpu->gpr[29] = sp;
  cpu->write_word(sp + 4u, cpu->gpr[31]);
  cpu->gpr[31] = 0x800A030Cu;
  g_table->dispatch_call(cpu, 0x800A0200u, 0x800A030Cu);
  cpu->gpr[4] = cpu->gpr[2];
  cpu->gpr[31] = 0x800A0314u;
  g_table->dispatch_call(cpu, 0x800A0200u, 0x800A0314u);
  cpu->gpr[31] = cpu->read_word(sp + 4u);
  cpu->gpr[29] = sp + 8u;
  cpu->pc = cpu->gpr[31];
}
