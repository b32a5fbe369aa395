// The ordering-table pre-pass's queries and the widescreen census (the
// linked-list hooks and the automatic UI squash's lookups are in gpu_ws.h).
#pragma once

#include <stdint.h>
#include <stdio.h>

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
// The same records to an open stream (the debug server's own file): the
// number of lines, 0 when nothing was ever recorded, -1 on a write error.
int gpu_ws_census_write(uint32_t first_frame, uint32_t last_frame, FILE* f);

// 1 while GTE game mode is configured.
int gpu_ws_gte_game_mode(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/hooks/session_hooks.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/shared/gpu_zeroed_pages.h"

// The census's write side, shared with the GP0 executor so that the common
// record costs no call. A record is three 64-bit words, streamed: frame and
// source address; the two camera halfwords and the command's first vertex
// word as received; xmin, xmax, draw-area left, opcode and the tagged flag.
// The ring is allocated by the first record that goes through
// ws_census_append_general; until then it is null.
extern "C" {
extern uint64_t* ws_census_ring;
extern uint64_t ws_census_seq;
extern const uint8_t* ws_census_scratchpad;  // the camera words' source (never null)
// The record the inline form leaves: allocates the ring on first use and
// asks whether the command's source is a tagged sprite.
void ws_census_append_general(const uint32_t* cmd, uint32_t src, int xmin, int xmax);
}
inline constexpr uint32_t kWsCensusRecords = 0x200000u;

// Stores the next record (the ring exists, and with it the camera words'
// source).
inline void ws_census_store(const uint32_t* cmd, uint32_t src, int xmin, int xmax, int base_x,
                            uint32_t tagged) {
  const uint8_t* sp = ws_census_scratchpad;
  uint16_t cx, cy;
  __builtin_memcpy(&cx, sp + 0x176, 2);
  __builtin_memcpy(&cy, sp + 0x186, 2);
  const uint32_t cam = cx | uint32_t(cy) << 16;
  const auto h = [](int v) { return uint32_t(uint16_t(v)); };
  uint64_t* q = ws_census_ring + 3 * (ws_census_seq % kWsCensusRecords);
  gpu_stream_u64(q, gpu_u64_pair(uint32_t(s_frame_count), src));
  gpu_stream_u64(q + 1, gpu_u64_pair(cam, cmd[1]));
  gpu_stream_u64(q + 2, gpu_u64_pair(h(xmin) | h(xmax) << 16, h(base_x) | (cmd[0] >> 24) << 16 | tagged << 24));
  ++ws_census_seq;
}

// A drawing command (20h-7Fh) into the census; xmin and xmax are the X range
// of its vertices as received (the first vertex alone for lines and
// rectangles), base_x the draw area's left edge. The common case is inline:
// a ring already allocated and widescreen off, where no sprite tag can apply.
inline void ws_census_record(const uint32_t* cmd, uint32_t src, int xmin, int xmax, int base_x) {
  if (ws_census_ring == nullptr || ws_mode != 0) return ws_census_append_general(cmd, src, xmin, xmax);
  ws_census_store(cmd, src, xmin, xmax, base_x, 0);
}
#endif
