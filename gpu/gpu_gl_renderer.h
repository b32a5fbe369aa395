// The OpenGL 3.3 render back end.
#pragma once

#include "gpu/gpu_render.h"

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

#ifdef __cplusplus
}
#endif
