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

void overlay_init(PsxOverlayCallbacks* callbacks) { g_table = callbacks; }
const PsxOverlayCallbacks* fixture_table(void) { return g_table; }
void overlay_flush_cycles(void) {}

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
