// Streamed 2D background columns in native-wide mode: the hooks translated
// code calls at a game's tile-streaming sites, their configuration and the
// per-frame ring refill (ws_bg2d.cpp).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, int ring_cols, int layer_count,
                           int layer_struct_stride, int packet_cap);
void gpu_ws_bg2d_set_parent_links(int on);
void gpu_ws_qor6_set_freshfix(int on);
int gpu_ws_qor6_freshfix_get(void);
// Columns handled by the last refill.
uint64_t gpu_ws_qor6_refill_cols(void);
// Compares the rings' visible columns with the tile map: the entries
// compared, and the number that differ in *mismatches (when not null).
int gpu_ws_qor6_validate(uint32_t* mismatches);

int32_t psx_ws_bg2d_stream_left(int32_t x);
int32_t psx_ws_bg2d_stream_right(int32_t x);
int32_t psx_ws_bg2d_startx(int32_t x);
int32_t psx_ws_bg2d_undercap(int32_t count, int32_t cap);
int32_t psx_ws_bg2d_startcol(int32_t col, int32_t mask);
int32_t psx_ws_bg2d_cols(int32_t cols);

int32_t psx_ws_qor6_bg_stream_left(int32_t x);
int32_t psx_ws_qor6_bg_stream_right(int32_t x);
int32_t psx_ws_qor6_bg_startx(int32_t x);
int32_t psx_ws_qor6_bg_undercap(int32_t count);
int32_t psx_ws_qor6_bg_startcol(int32_t col);
int32_t psx_ws_qor6_bg_cols(int32_t cols);
int32_t psx_ws_qor6_bg_bufbase(int32_t x);
void psx_ws_qor6_bg_refill_all(void);
void psx_ws_qor6_bg_stage_init(void);

#ifdef __cplusplus
}
#endif
