// Precise-coordinate shadows of GTE screen coordinates (PGXP). Beside every
// guest word that may carry a packed screen coordinate (RAM, scratchpad,
// CPU registers, GTE data registers) a shadow keeps the precise 16.16
// position and the depth, so the GPU can draw each vertex where the GTE put
// it. The hooks below follow the words as the guest moves them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One shadow: precise x (low half) and y (high half) in signed 16.16, the
// depth, validity flags (bit 0 x, bit 1 y, bit 2 z), the integer word it
// describes and the generation it was written in (it counts only while that
// generation is current).
typedef struct PGXPValue {
  int32_t x;
  int32_t y;
  uint16_t z;
  uint16_t flags;
  uint32_t value;
  uint32_t gen;
} PGXPValue;

typedef struct PgxpStats {
  uint64_t lookups;
  uint64_t dataflow_hit;
  uint64_t fallback_hit;
  uint64_t native;
  uint64_t value_mismatch;
  uint64_t trunc_reject;
  uint64_t tolerance_reject;
  uint64_t w_valid;
  uint64_t produced;
  uint64_t swc2_stores;
} PgxpStats;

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
// The operands: ADDI, ADDIU, ORI: rs value and immediate; LUI: 0, 0; ADD,
// ADDU, SUB, SUBU, OR: rs and rt values; shifts: rt value and shift amount
// (sa, or the rs value for the variable forms); MFHI, MFLO, MTHI, MTLO: the
// moved value and 0.
void psx_pgxp_alu(struct CPUState* cpu, uint32_t instruction, uint32_t result, uint32_t operand1,
                  uint32_t operand2);
void psx_pgxp_muldiv(struct CPUState* cpu, uint32_t instruction, uint32_t hi, uint32_t lo, uint32_t rs,
                     uint32_t rt);
void psx_pgxp_cop2(struct CPUState* cpu, uint32_t instruction, uint32_t value, uint32_t address);
// The five hooks as native overlay libraries receive them, in this order.
typedef struct PgxpHooksTable {
  void (*load)(struct CPUState*, uint32_t, uint32_t, uint32_t);
  void (*store)(struct CPUState*, uint32_t, uint32_t, uint32_t);
  void (*alu)(struct CPUState*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*muldiv)(struct CPUState*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*cop2)(struct CPUState*, uint32_t, uint32_t, uint32_t);
} PgxpHooksTable;
extern const PgxpHooksTable pgxp_hooks_table;

// Precise 16.16 position (and depth) of the vertex word read from address
// (0xFFFFFFFF when unknown) whose integer position is sx, sy; 0 when none,
// else the source that answered (1 geometry-correction cache, 2 data flow).
int pgxp_get_precise_vertex(uint32_t address, uint32_t word, int32_t sx, int32_t sy, int32_t* x,
                            int32_t* y, uint16_t* z);

// GTE side: SWC2 of a screen register, the screen FIFO's shadows, and the
// precise word (with depth) stored at a guest address.
void pgxp_store_gte_reg(uint32_t address, uint32_t reg);
int pgxp_get_gte_sxy(uint32_t i, int32_t* x, int32_t* y);
int pgxp_get_gte_sxy_checked(uint32_t i, uint32_t word, int check, int32_t* x, int32_t* y);
int pgxp_load_precise_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z);

// Switches. pgxp_set_enabled(1) allocates the RAM shadows on first use; when
// that fails PGXP stays off.
void pgxp_set_enabled(int on);
int pgxp_enabled(void);
int pgxp_set_cpu_mode(int on);  // returns the new setting, 0 or 1
int pgxp_cpu_mode(void);
void pgxp_set_tolerance(float tolerance);
float pgxp_tolerance(void);
void pgxp_get_stats(PgxpStats* out);

// Test hooks.
void pgxp_test_seed_gte_sxy(uint32_t i, uint32_t word, int32_t x, int32_t y, uint16_t z, int current);
void pgxp_test_get_gte_sxy(uint32_t i, uint32_t* word, int32_t* x, int32_t* y, uint16_t* z, int* valid);
uint32_t pgxp_test_generation(void);
void pgxp_test_set_generation(uint32_t g);
int pgxp_test_suppress_depth(void);
int pgxp_test_active(void);

#ifdef __cplusplus
}
#endif
