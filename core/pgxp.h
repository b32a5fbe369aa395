// Precise-coordinate shadows of GTE screen coordinates.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
void pgxp_gte_push_sxy(int32_t x, int32_t y, uint16_t sz3, uint32_t sxy2_word);
int pgxp_suppress_begin(void);
void pgxp_suppress_end(void);
void pgxp_invalidate_all(void);
// 1 while PGXP is enabled and not suppressed; every hook below does nothing
// while it is 0, so callers on hot paths test it first.
extern int32_t g_pgxp_active;
struct CPUState;
// Hooks the interpreter calls after the instructions that move values.
void psx_pgxp_load(struct CPUState* cpu, uint32_t instruction, uint32_t address, uint32_t value);
void psx_pgxp_store(struct CPUState* cpu, uint32_t instruction, uint32_t address, uint32_t value);
void psx_pgxp_alu(struct CPUState* cpu, uint32_t instruction, uint32_t result, uint32_t operand1,
                  uint32_t operand2);
void psx_pgxp_muldiv(struct CPUState* cpu, uint32_t instruction, uint32_t hi, uint32_t lo, uint32_t rs,
                     uint32_t rt);
void psx_pgxp_cop2(struct CPUState* cpu, uint32_t instruction, uint32_t value, uint32_t address);
// Precise 16.16 position (and depth) of the vertex word read from address
// (0xFFFFFFFF when unknown) whose integer position is sx, sy; 0 when none,
// else the source that answered (1 geometry-correction cache, 2 data flow).
int pgxp_get_precise_vertex(uint32_t address, uint32_t word, int32_t sx, int32_t sy, int32_t* x,
                            int32_t* y, uint16_t* z);

#ifdef __cplusplus
}
#endif
