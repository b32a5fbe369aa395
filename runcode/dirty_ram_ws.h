// The interpreter's side of the widescreen hooks: which instruction asks
// which hook, and the per-address caches of the automatic recognisers. The
// executor calls these only while g_ws_interp_hooks is set.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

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
