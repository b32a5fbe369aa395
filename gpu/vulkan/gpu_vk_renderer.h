// The Vulkan render back end.
#pragma once

#include "gpu/shared/render_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// The Vulkan table; never null (a failed context set-up is what sends the
// window back to software).
const GrBackend* vk_backend_get(void);

struct SDL_Window;

// ---- Host present API (the game window and the presentation step).
// 1 when Vulkan is ready for the window (created for Vulkan), else 0.
int vk_renderer_init_context(struct SDL_Window* window);
void vk_renderer_set_present_mode(int mode);
// num <= 0 or den <= 0 stores 4:3.
void vk_renderer_set_display_aspect(int num, int den);
void vk_renderer_shutdown(void);
void vk_renderer_sync_cpu(void);
// The CPU copy of VRAM staged whole into the Vulkan VRAM (after a load).
void vk_renderer_restage_vram_after_savestate(void);
int vk_renderer_present_vram(int x, int y, int w, int h, int linear, int pin43);
// 0 when no wide surface has that base.
int vk_renderer_present_wide(int base_x, int y, int h, int linear);
void vk_renderer_present_cpu(const uint32_t* argb, int w, int h, int linear, int pin43);
void vk_renderer_present_blank(void);

// The per-frame counters of the last min(max, 256) presented frames, oldest
// first, as a JSON array into buf (always closed when room remains); returns
// the text's length.
int vk_perf_json(char* buf, int size, unsigned max);

#ifdef __cplusplus
}
#endif
