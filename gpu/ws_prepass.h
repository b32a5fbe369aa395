// The ordering-table pre-pass's queries and the widescreen census (the
// linked-list hooks and the automatic UI squash's lookups are in gpu_ws.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Ordering-table rank of the packet being executed (-1 outside a walk).
extern int16_t gp0_ot_rank;

// The frame's UI rank (-1 = none), dense flag and item count.
int gpu_ws_prepass_rank(void);
int gpu_ws_prepass_dense(void);
int gpu_ws_prepass_item_count(void);
// The frame's UI items, groups and reject counters as a JSON object body;
// returns the length written (never past size - 1).
int psx_ws_ui_groups_json(char* buf, int size);

void gpu_ws_census_set(int on);
uint64_t gpu_ws_census_seq(void);
// Writes the census records of frames first..last to a plain file name in
// the working folder: the number of record lines, 0 when nothing was ever
// recorded, -1 for a name with a folder part or a leading dot, or a file that
// cannot be written.
int gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* path);

// 1 while GTE game mode is configured.
int gpu_ws_gte_game_mode(void);

#ifdef __cplusplus
}
#endif
