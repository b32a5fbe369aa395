// The interpreter's side of the widescreen hooks: which instruction asks
// which hook of the widescreen engine (runcode/ws_site_hooks.h), and the
// per-address caches of the automatic recognisers. The executor calls these
// only while g_ws_interp_hooks is set.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Widescreen hooks. The interpreter consults the widescreen engine at its
// code sites only while g_ws_interp_hooks is non-zero; the engine sets it
// whenever a site table, an automatic hook or the backdrop preload is armed,
// so a game without them pays one predictable branch at those instructions.
extern int32_t g_ws_interp_hooks;
extern uint32_t g_ws_backdrop_lo;  // current backdrop table, published for the engine
extern uint32_t g_ws_backdrop_hi;
// 1 when the code around pc compares against both a screen width and a
// screen height (cached per address, code generation and word).
int32_t ws_cull_site(uint32_t pc);
// The backdrop scroll recogniser over n words copied from RAM address w0:
// the kind (0 none, 1, 2) of the instruction at RAM address a.
int32_t psx_ws_backdrop_kind_at(int32_t n, uint32_t w0, uint32_t a, int32_t* magnitude);
// Drops the per-address widescreen caches.
void dirty_ram_ws_cache_reset(void);

#ifdef __cplusplus
}
#endif

// ADDI, ADDIU, SLTI, SLTIU, ORI, LUI. *v holds the instruction's own result
// and may be replaced; 1 when the backdrop hook completed the instruction
// (destination written), so the caller writes nothing.
int32_t dirty_ram_ws_imm(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* v);
// SPECIAL ADDU, OR, SUB, SUBU, SLT, SLTU: the same contract.
int32_t dirty_ram_ws_special(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* v);
// The value an LW at pc leaves in its register.
uint32_t dirty_ram_ws_lw(uint32_t pc, uint32_t value);
// The half word an SH at pc stores.
uint32_t dirty_ram_ws_sh(uint32_t pc, uint32_t value);
// Whether a BLTZ at pc with operand a branches.
bool dirty_ram_ws_bltz(uint32_t pc, int32_t a);
