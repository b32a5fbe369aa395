// Function trace and game-start detection. Translated code calls
// fntrace_record on every entry into a guest function; it feeds the mod and
// text-translation hooks, the dispatch tail, the stack-domain ring, the
// parity trace, the bail ledger and the armed per-function trace, and
// detects the moment the BIOS hands control to the game.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DispatchTailEntry {
  uint64_t cycle;
  uint32_t target;
  uint32_t ra;
  uint32_t sp;
} DispatchTailEntry;
#define PSX_DISP_TAIL_SIZE 128u
extern DispatchTailEntry g_disp_tail[PSX_DISP_TAIL_SIZE];
extern uint64_t g_disp_tail_seq;

typedef struct SpDomainEntry {
  uint64_t seq;
  uint64_t cycle;
  uint32_t prev_sp;
  uint32_t new_sp;
  uint32_t target;
  uint32_t ra;
  uint32_t tcb;
  uint32_t frame;
} SpDomainEntry;
#define PSX_SPDOM_RING_SIZE 512u
extern SpDomainEntry g_spdom_ring[PSX_SPDOM_RING_SIZE];
extern uint64_t g_spdom_seq;

typedef struct FnTraceRecord {
  uint32_t frame, target, ra, a0, a1, a2, a3, s3, sp;
} FnTraceRecord;
#define PSX_FNTRACE_RING_SIZE 0x400000u
// Allocated when recording is first armed; null until then (and when that
// allocation failed, in which case nothing is recorded).
extern FnTraceRecord* g_fntrace_ring;
extern uint64_t g_fntrace_seq;

// Flattened native call bails, counted by translated code.
extern uint64_t g_psx_bail_flattened;

void fntrace_record(CPUState* cpu, uint32_t target);

// Called at device initialisation: the game is not started, and the entry's
// physical address becomes the game entry.
void fntrace_set_game_range(uint32_t entry, uint32_t unused);
int fntrace_is_game_started(void);
// The game's entry (physical), 0 before fntrace_set_game_range.
uint32_t fntrace_game_entry(void);
void fntrace_mark_game_started(CPUState* cpu);
void fntrace_maybe_mark_game_started(CPUState* cpu, uint32_t pc);

#define PSX_FNTRACE_ARM_MAX 32u
// 0 empties the list and clears record-all, -1 sets record-all, anything
// else is appended unless present or the list is full.
void fntrace_arm(int32_t target);
void fntrace_arm_clear(void);
uint32_t fntrace_arm_count(void);
uint32_t fntrace_arm_get(uint32_t index);
// Parses a list of targets from the environment variable name.
void fntrace_arm_from_env(const char* name);
void fntrace_clear(void);
// Re-reads PSX_FNTRACE_ALL at the next call (tests).
void fntrace_reload_switches(void);

uint32_t parity_host_frame(void);
uint64_t parity_host_cycle(void);
uint32_t parity_rw_cb(CPUState* cpu, uint32_t address);

#ifdef __cplusplus
}
#endif
