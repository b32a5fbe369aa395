/* The native side of tests/guest/overlay_copy.c: its two copied functions
 * as the external compiler would translate them, through the CPU record's
 * bus entry points and its interrupt check point. fixture_calls counts the
 * calls, so a test can tell which of two loaded libraries ran. */
#include "runcode/overlay_abi.h"

uint32_t overlay_abi(void) { return 23; }

static PsxOverlayCallbacks* g_table;
static uint32_t g_calls;

void overlay_init(PsxOverlayCallbacks* callbacks) { g_table = callbacks; }
void overlay_flush_cycles(void) {}
uint32_t fixture_calls(void) { return g_calls; }

void func_800A0000(CPUState* cpu) {
  ++g_calls;
  const uint32_t a0 = cpu->gpr[4], a1 = cpu->gpr[5];
  uint32_t t0 = cpu->read_word(a1);
  const uint32_t t1 = (a0 + 3u) << 2;
  const uint32_t v0 = t1 ^ a0;
  t0 += v0;
  cpu->write_word(a1, t0);
  cpu->gpr[2] = v0;
  cpu->gpr[8] = t0;
  cpu->gpr[9] = t1;
  /* Charged as a longer function would be, so the root counter falls due
   * inside it, then the check point a translated function leaves before
   * its return. */
  g_table->advance_cycles(1000);
  g_table->irq_check(cpu);
  cpu->pc = cpu->gpr[31];
}

void func_800A1000(CPUState* cpu) {
  ++g_calls;
  cpu->gpr[8] = 0x800A0000u;
  cpu->write_word(0x800A1010u, cpu->gpr[4]);
  g_table->advance_cycles(4);
  cpu->pc = cpu->gpr[31];
}
