// Entry points of the gpu/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).

#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_diag.h"

// ---- The Vulkan back end's wide-surface module and its present. The
// getter reports the table unavailable until the presents show the
// on-screen display and the menus, so a player's Vulkan choice is served by
// the software rasteriser (and the Vulkan context made for the window is
// given back).
#include "gpu/gpu_vk_internal.h"

extern "C" {

int vk_renderer_present_wide(int, int, int, int) { return 0; }

const GrBackend* vk_backend_get(void) { return nullptr; }

void vkb_wide_configure(int, int) {}
void vkb_wide_set_target(int) {}
void vkb_wide_disable_target(void) {}
void vkb_wide_clear(int, int, int, uint16_t) {}
void vkb_wide_clear_margins(int, int, int, uint16_t, int) {}
int vkb_render_wide_display(uint32_t*, int, int, int, int) { return 0; }

}  // extern "C"

