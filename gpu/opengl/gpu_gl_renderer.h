// The OpenGL 3.3 render back end: GL_BACKEND, the host calls of the game
// window and presentation step, and the diagnostics readers of the debug
// server. The renderer's state is internal (gpu_gl_internal.h).
#pragma once

#include "gpu/shared/render_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// The OpenGL table, or null while it is unavailable.
const GrBackend* gl_backend_get(void);

struct SDL_Window;

// ---- Host present API (the game window and the presentation step).
// 1 when the OpenGL path is ready for the window, else 0 (the front end then
// presents in software).
int gl_renderer_init_context(struct SDL_Window* window);
void gl_renderer_set_swap_interval(int interval);
void gl_renderer_shutdown(void);
int gl_renderer_set_bezel(const unsigned char* rgba, int w, int h);
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual(void);
void gl_renderer_sync_cpu(void);
void gl_renderer_restage_vram_after_savestate(void);
void gl_renderer_invalidate_present(void);
int gl_renderer_set_interpolation(int enable, int mode, double host_hz, double target_hz,
                                  double source_hz);
void gl_renderer_set_interpolation_suspended(int suspended);
void gl_renderer_present_vram(int x, int y, int w, int h, int linear, int pin43);
// 1 when a wide surface with that base was presented, 0 when none exists.
int gl_renderer_present_wide_fbo(int base_x, int y, int h, int linear);
void gl_renderer_present(const uint32_t* argb, int w, int h, int smooth, int pin43, int crop_w);
void gl_renderer_present_blank(void);
int gl_renderer_present_hold_last(void);
void gl_renderer_set_present_native_size(int w, int h);
void gl_renderer_set_fmv_filter(unsigned mode);
// Fast-wide: batches inside the canonical band are not mirrored; the band
// is copied into a surface before it is shown or read. On by default; a
// game whose wide picture needs the full mirror turns it off at boot.
void gl_renderer_set_wide_fast(int on);
int gl_renderer_get_wide_fast(void);

// ---- VRAM coherence.
void gl_renderer_flush_cpu_uploads(void);
// 1 when a present-dirty tile under the rectangle is set; clears nothing.
int gl_renderer_present_rect_dirty(int x, int y, int w, int h);

// ---- Diagnostics readers.
typedef struct GlPresentRecord {
  uint32_t frame;
  uint32_t ticks;
  uint8_t kind;  // 0 VRAM, 1 wide, 2 CPU image, 3 blank, 4 blended
  uint8_t dest_rgb[3];
  uint16_t gl_error;
  uint16_t src_x, src_y, src_w, src_h;
  uint16_t dst_x, dst_y, dst_w, dst_h;
  uint8_t src_rgb[3];
  uint8_t src_probed;
} GlPresentRecord;

typedef struct GlCoherenceRecord {
  uint32_t frame;
  uint8_t kind;
  uint16_t x0, y0, x1, y1;
} GlCoherenceRecord;

typedef struct GlUploadDiag {
  uint64_t flushes;
  uint64_t rects;
  uint64_t pixels;
  uint64_t convert_ticks;
  uint64_t upload_ticks;
  uint64_t stamp_ticks;
} GlUploadDiag;

typedef struct GlBatchDiag {
  uint64_t total;
  uint64_t reason[7];
} GlBatchDiag;

// Queued uploads: count, then their bounding box (zeros when none).
typedef struct GlPendingDiag {
  int count;
  int x0, y0, x1, y1;
} GlPendingDiag;

typedef struct GlPackDiag {
  int valid;
  int x0, y0, x1, y1;
} GlPackDiag;

// Per-frame timing aggregate; the back end keeps none, so it stays zero.
typedef struct GlPerfAggregate {
  double mean_ms;
  double p95_ms;
  double max_ms;
  uint64_t frames;
} GlPerfAggregate;

uint64_t gl_renderer_pres_total(void);
int gl_renderer_pres_get(uint64_t index, GlPresentRecord* out);
uint64_t gl_renderer_coh_total(void);
int gl_renderer_coh_get(uint64_t index, GlCoherenceRecord* out);
void gl_renderer_runtime_diag(GlUploadDiag* out);
void gl_renderer_batch_diag(GlBatchDiag* out);
void gl_renderer_present_probe_reset(void);
void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* dirty_marks,
                                    uint32_t* forced_left);
void gl_renderer_diag(uint32_t* gpu_dirty, GlPendingDiag* pending, GlPackDiag* pack);
int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out);
int gl_renderer_vram_diff(uint32_t* count, int bbox[4], int samples_xy[8][2],
                          uint32_t samples_value[8]);
void gl_renderer_perf_prim_split(double* out);
int gl_renderer_perf_aggregate(int frame_class, GlPerfAggregate* out);

// ---- Presentation hand-over (transitional). 1 once the OpenGL
// presentation exists; until then the window opener shuts a created context
// down again and presents in software.
int gl_renderer_presents(void);

// ---- Presenter settings the host's video state applies (with the OpenGL
// presentation; until then they do nothing).
void gl_renderer_set_integer_scale(int on);
void gl_renderer_get_present_native_size(int* w, int* h);

#ifdef __cplusplus
}
#endif
