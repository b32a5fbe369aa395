// Shared between the OpenGL presentation (gpu_gl_present.cpp) and its
// temporal blending (gpu_gl_blend.cpp) and wide surfaces (gpu_gl_wide.cpp):
// the picture-rectangle rule, the
// drawing helpers both use and the blending hooks a present calls. Internal
// to gpu/ and its tests.
#pragma once

#include <stdint.h>

#include "gpu/opengl/gpu_gl_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

// Presentation settings.
void gl_renderer_set_display_aspect(int num, int den);
void gl_renderer_set_scanlines(int on, float strength);
int gl_renderer_get_scanlines(float* strength);
int gl_renderer_has_bezel(void);
unsigned gl_renderer_get_fmv_filter(void);

// Present capture for the debug server: 1 when queued, 0 when refused.
int gr_request_present_capture(const char* path);
// 0 while pending, else the last result (0 none, 1 written, -1 failed).
int gr_present_capture_status(int* w, int* h);

// Ablation of the wide mirroring: modes 0..3, anything else stores 0.
void gl_renderer_set_ws_ablate(unsigned mode);
unsigned gl_renderer_get_ws_ablate(void);

// Temporal blending.
int gl_renderer_interpolation_owns_cadence(void);
void gl_renderer_interpolation_diag(int* enabled, uint32_t* suspended, int* valid,
                                    double* host_hz, double* target_hz, uint64_t* swaps);
typedef struct GlInterpDebug {
  int32_t enabled, suspended, valid, tex_w, tex_h, scale, src_x, src_y, src_w, src_h;
  int32_t source_path, force_4_3, linear, blend_mode, prev, cur;
  int32_t draw_blend, draw_blend_src, draw_blend_dst, state_fix;
  float alpha_override;
  uint64_t captures, swaps;
} GlInterpDebug;
void gl_renderer_interp_debug(GlInterpDebug* out);
double gl_renderer_interp_set_debug(int state_fix, double alpha);
int gl_renderer_interp_readback(int which, uint32_t* out, int stride_bytes);

// The backdrop gate as the last present left it: stretches applied,
// primitives, wide surface current, its base, width and offset (all 0 under
// the other renderers).
extern int g_bdg_applied, g_bdg_prims, g_bdg_clearx, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off;

#ifdef __cplusplus
}
#endif

namespace glr {

// Where a picture lands in a W x H window, in OpenGL window coordinates
// (counted from the bottom); avail is the height below the menu bar.
struct PictureRect {
  int ox, oy, dw, dh, avail;
};
PictureRect picture_rect(int win_w, int win_h, int bar, int pin43, int num, int den,
                         int integer_scale, int native_w, int native_h);
// The same rule with the window, menu bar and stored settings.
PictureRect picture_rect_now(int win_w, int win_h, int pin43);
// The window's size in pixels (0 x 0 without a window).
void window_px(int* w, int* h);

// Presentation state the blending reads.
extern uint64_t s_probe_skip;
extern uint64_t s_probe_swap;
extern uint32_t s_force_present_remaining;

// Scanline uniforms of a program (the four locations) for a picture of
// `lines` texture lines whose source height sh is shown dh high.
void present_set_scanline(GLint on, GLint strength, GLint lines_loc, GLint scale, int lines,
                          int sh, int dh);
// Bezel over the whole window when one exists and the picture leaves a border.
void present_bezel_if_border(int win_w, int win_h, const PictureRect& pr);
// Overlays, screenshot, capture and the swap.
void gl_swap_with_osd(void);
// One overlay image (x, y from the window's top-left) squeezed into dw x dh,
// clipped only at the right and bottom window edges.
void gl_draw_osd_image_ex(const uint32_t* px, int ow, int oh, int dw, int dh, int x, int y,
                          int win_w, int win_h, int blend);
// With fast-wide on, copies the canonical band of the internal target into
// the centre of the wide surface in that slot.
void wide_refresh_centre(int slot);
// With fast-wide off, copies VRAM box x0..x1, y0..y1 (inclusive, pixels the
// CPU drew and uploaded) from the internal target onto the current
// surface at its place there, so that it shows on the surface as drawn
// primitives do.
void wide_copy_cpu_box(int x0, int y0, int x1, int y1);

// Native-wide surfaces: up to four, one per framebuffer base, W*S x 512*S.
// The slot of a base's surface, made on first use; -1 when W <= 0, four
// others exist or creation fails.
int wide_fbo_for(int base);
void wide_free_all(void);
// Stencil bit 0 of every surface rebuilt from its alpha over the whole
// surface width (for the drawing's mask-check switch).
void wide_rebuild_stencils(void);
// The slot of the current surface, or -1.
int wide_cur_slot(void);
// Copies rows r0..r1-1 (target rows) of a surface to a scratch texture as
// wide as the surface and answers it (0 when it cannot be made); the
// surface stays bound for drawing.
GLuint wide_blend_copy(int slot, int r0, int r1);
void wide_configure(int wide_w, int margin);
void wide_set_target(int base);
void wide_disable_target(void);
void wide_clear(int base, int y, int h, uint16_t colour15);
void wide_clear_margins(int base, int y, int h, uint16_t colour15, int flags);
int render_wide_display(uint32_t* out, int stride_bytes, int base, int y, int h);
int wide_dump_full(uint32_t* out, int capacity, int* width, int* height, int base);

// Blending hooks of the presents.
int interp_active(void);  // a context, enabled and not suspended
void interp_reset(void);
int interp_capture(GLuint fbo, int src_x, int src_y, int src_w, int src_h, int linear,
                   int force_4_3, int source_path);
void interp_present_source_interval(void);

}  // namespace glr
