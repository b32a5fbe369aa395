// The GPU's recorders as the debug server and the host read them: the GP0
// ring, transfer histories, sprite watch and fade dimmer (gpu_diag.cpp), and
// the texture-correction switch (gpu_execute.cpp).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One recorded GP0 command with the guest context that issued it.
typedef struct Gp0RingRecord {
  uint32_t frame, seq, src, pc, func, ra;
  uint8_t op, n;
  int16_t ot;
  uint32_t w[12];
  uint32_t bld[6];  // VRAM-to-VRAM copies: return addresses on the guest stack
  uint32_t csp;     // VRAM-to-VRAM copies: the guest stack pointer
} Gp0RingRecord;

uint64_t gpu_gp0_ring_total(void);
int gpu_gp0_ring_capacity(void);
int gpu_gp0_ring_max_words(void);
// Copies the held records of one frame, oldest first; the number copied.
int gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingRecord* out, int max);
// Frames of the oldest and newest held records (0 and 0 when none).
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last);

// Transfer histories: each getter returns 0 for an index outside the held
// records, else fills every output and returns 1.
int gpu_get_a0_count(void);
int gpu_get_c0_count(void);
int gpu_get_a0_history(int index, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h, uint32_t* fw0,
                       uint32_t* fw1, uint32_t* words);
int gpu_get_a0_extra(int index, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1,
                     uint32_t stk[10]);
int gpu_get_a0_src(int index, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);
int gpu_get_c0_history(int index, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h, uint32_t* func,
                       uint32_t* sp, uint32_t* s1, uint32_t* fw0, uint32_t* fw1, uint32_t* reads);

// Sprite watch (query in gpu_interface.h).
int gpu_sprite_watch(int clut_x, int clut_y, int u, int v);
int gpu_sprite_watch_occlusion(int x, int y, int w, int h);
void gpu_sprite_watch_occluder(int32_t out[4]);
int gpu_sprite_watch_brightness(void);

// Fade dimmer.
uint32_t gpu_fade_dimmer_latch(void);
int gpu_fade_dimmer_level(int min_count);

// Texture correction.
void gpu_texture_correction_set(int on);
void gpu_pgxp_rederive_enable(void);
int gpu_texture_correction_enabled(void);
uint32_t gpu_texture_correction_hits(void);
void gpu_texture_provenance_stats(uint32_t* attempts, uint32_t* no_source, uint32_t* no_prov,
                                  uint32_t* zero_depth);

#ifdef __cplusplus
}

static_assert(sizeof(Gp0RingRecord) == 104, "ring record layout");
#endif
