/* A native overlay library as the external compiler would build it, cut
 * down to what the loader checks. Variants are chosen with -D:
 * FIXTURE_ABI (default 23), FIXTURE_NO_ABI, FIXTURE_PAIR (the pair id),
 * FIXTURE_LOAD_MARK (a file created when the library is loaded). */
#include "runcode/overlay_abi.h"

#ifndef FIXTURE_ABI
#define FIXTURE_ABI 23
#endif

#ifndef FIXTURE_NO_ABI
uint32_t overlay_abi(void) { return FIXTURE_ABI; }
#endif

#ifdef FIXTURE_PAIR
uint64_t overlay_pair_id(void) { return FIXTURE_PAIR; }
#endif

static PsxOverlayCallbacks* g_table;

#ifndef FIXTURE_NO_INIT
void overlay_init(PsxOverlayCallbacks* callbacks) { g_table = callbacks; }
#endif
const PsxOverlayCallbacks* fixture_table(void) { return g_table; }
#ifndef FIXTURE_NO_FLUSH
void overlay_flush_cycles(void) {}
#endif

#ifndef FIXTURE_MARK
#define FIXTURE_MARK 0
#endif

/* Guest at 0x800A0000: addiu v0,a0,1 ; jr ra ; nop. v1 tells which
 * library ran it. */
void func_800A0000(CPUState* cpu) {
#ifdef FIXTURE_BAD_ENTRY
  g_table->native_bad_entry(cpu, 0x800A0000u, cpu->pc);
  return;
#endif
  cpu->gpr[2] = cpu->gpr[4] + 1;
  cpu->gpr[3] = FIXTURE_MARK;
  cpu->pc = cpu->gpr[31];
}

/* Guest at 0x800A0100: sw a0,8(t0) with t0 = 0x800A0100 ; jr ra ; nop:
 * a function that writes into its own code. */
void func_800A0100(CPUState* cpu) {
  cpu->write_word(0x800A0108u, cpu->gpr[4]);
  cpu->pc = cpu->gpr[31];
}

/* Guest at 0x800A0200: addiu v0,a0,1 ; addiu v0,v0,1 ; jr ra ; nop.
 * Entered at its second word (continuation mode) it runs from there. */
void func_800A0200(CPUState* cpu) {
  if ((cpu->pc & 0x1FFFFFFFu) != 0x000A0204u) cpu->gpr[2] = cpu->gpr[4] + 1;
  cpu->gpr[2] += 1;
  cpu->pc = cpu->gpr[31];
}

void func_80090000(CPUState* cpu) {
  cpu->gpr[2] = cpu->gpr[4] + 1;
  cpu->pc = cpu->gpr[31];
}

#ifdef FIXTURE_LOAD_MARK
#include <stdio.h>
__attribute__((constructor)) static void fixture_loaded(void) {
  FILE* f = fopen(FIXTURE_LOAD_MARK, "w");
  if (f) fclose(f);
}
#endif
