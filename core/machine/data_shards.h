// Data shards: memoised pure guest functions. A shard is one recorded run of
// a function (its arguments, the bytes it read before writing them, the
// bytes it wrote, its registers at return and its cycles); a later call with
// the same arguments over the same input bytes replays it instead of
// running. Debug feature, off by default.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t g_ds_recording;  // non-zero while a capture is armed

// The recorder's notes (the bus, the syscall trap). Nothing happens while
// no capture is armed or after it was poisoned.
void ds_note_read(uint32_t address, uint32_t width);
void ds_note_write(uint32_t address, uint32_t width);
void ds_note_dma_write(void);
void ds_note_thread_switch(void);
void ds_note_mmio(void);

// The master switch (off until the debug server sets it).
void ds_set_enabled(int flag);
// The shard folder "<cache_folder>/<game_id>/datashards". A game identifier
// that is not a plain name ([A-Za-z0-9._-], not "." or "..") keeps the
// shards in memory only.
void ds_init(const char* cache_folder, const char* game_id);

// Translated code: on entry to a function with shards (1: replayed, the
// guest continues at cpu->pc) and on its return.
int psx_datashard_enter(CPUState* cpu, uint32_t key, uint32_t third);
void psx_datashard_ret(CPUState* cpu);

void ds_recorder_reset(void);
// JSON members without braces; never writes past size bytes (NUL
// included). Answers the length written.
int ds_stats_json(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
