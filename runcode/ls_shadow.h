// Load/store shadow comparison: one side of a comparison runs for real while
// its guest loads and stores are recorded; the other side then runs from the
// same registers with its loads answered from the record and its stores
// compared and dropped. Block lockstep, function lockstep (driven by
// translated code) and the overlay loader's shadow runs share it. The bus
// calls ls_read_hook / ls_write_hook (core/hooks/interp_hooks.h) while g_ls_mode is
// set.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "core/hooks/interp_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

void ls_suppress_begin(void);
void ls_suppress_end(void);

// Block lockstep: frame window (last 0 = off), record-only switch, the
// leader call of translated code.
void ls_set_window(int32_t first_frame, int32_t last_frame);
void ls_set_record_only(int32_t on);
void ls_at_leader(uint32_t block, CPUState* cpu);

// Function lockstep.
void ls_func_set_window(int32_t first_frame, int32_t last_frame);
void ls_func_set_record_only(int32_t on);
void ls_func_enter(uint32_t address, int32_t enabled);
void ls_func_exit(uint32_t address, CPUState* cpu, int32_t ok);

// Overlay shadow runs (see the overlay loader's shadow comparison).
int32_t ls_shadow_record_begin(void);
int32_t ls_shadow_record_end(int32_t* entries, int32_t* saw_exception);
int32_t ls_shadow_replay_begin(void);
int32_t ls_shadow_replay_end(int32_t* consumed, int32_t* kind, int32_t* pc, int32_t* address, int32_t* replay_value,
                             int32_t* recorded_value);
void ls_shadow_abort(void);

// Reports: the bytes written (the text always ends in a NUL and, when
// anything is written, parses as JSON).
int32_t ls_get_diverge_json(char* buffer, int32_t size);
int32_t ls_get_func_json(char* buffer, int32_t size);

// Replay instruction address, kept by the replay loops and by whoever drives
// an overlay shadow replay.
extern uint32_t s_ls_cur_pc;

#ifdef __cplusplus
}
#endif
