// The guest R3000A register block. Translated code and native overlay
// libraries are built separately and address these members directly, so the
// order and widths below are an interface: never add, remove or reorder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CPUState {
  uint32_t gpr[32];
  uint32_t pc;
  uint32_t hi;
  uint32_t lo;
  uint32_t cop0[32];      // 12 SR, 13 CAUSE, 14 EPC
  uint32_t gte_data[32];
  uint32_t gte_ctrl[32];
  uint32_t (*read_word)(uint32_t address);
  void (*write_word)(uint32_t address, uint32_t value);
  uint32_t (*read_half)(uint32_t address);
  void (*write_half)(uint32_t address, uint32_t value);
  uint32_t (*read_byte)(uint32_t address);
  void (*write_byte)(uint32_t address, uint32_t value);
  uint64_t muldiv_ready;  // cycle at which HI/LO are available
  uint64_t gte_ready;     // cycle at which the GTE finishes its command
  uint8_t load_pending[33];  // entry 32 is the "no register" sink
  uint8_t load_stall_reg;
  uint8_t load_slot_reg;
  uint8_t load_last_reg;
  uint32_t load_last_cost;
} CPUState;

#define PSX_NO_REG 32u
#define PSX_COP0_SR 12
#define PSX_COP0_CAUSE 13
#define PSX_COP0_EPC 14

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(CPUState, gpr) == 0);
static_assert(offsetof(CPUState, pc) == 128);
static_assert(offsetof(CPUState, hi) == 132);
static_assert(offsetof(CPUState, lo) == 136);
static_assert(offsetof(CPUState, cop0) == 140);
static_assert(offsetof(CPUState, gte_data) == 268);
static_assert(offsetof(CPUState, gte_ctrl) == 396);
static_assert(offsetof(CPUState, read_word) == 528);
static_assert(offsetof(CPUState, write_byte) == 568);
static_assert(offsetof(CPUState, muldiv_ready) == 576);
static_assert(offsetof(CPUState, gte_ready) == 584);
static_assert(offsetof(CPUState, load_pending) == 592);
static_assert(offsetof(CPUState, load_stall_reg) == 625);
static_assert(offsetof(CPUState, load_slot_reg) == 626);
static_assert(offsetof(CPUState, load_last_reg) == 627);
static_assert(offsetof(CPUState, load_last_cost) == 628);
static_assert(sizeof(CPUState) == 632);
#endif
