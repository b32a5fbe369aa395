// The Vulkan back end's native-wide surfaces (gpu_vk_wide.cpp): their state
// and the passes on them, for the modules above it (the drawing's mirror,
// the presents, the back end's wide slots and shutdown) and tests. Nothing
// here calls up into those modules.
//
// Emulation thread only.
#pragma once

#include "gpu/vulkan/gpu_vk_internal.h"

// One surface: colour (RGBA8, W*S x 512*S) and depth-stencil images, the
// framebuffer of the internal target's render pass over them, the colour
// image's last layout and the framebuffer base it belongs to (-1: none).
struct VkWideSlot {
  VkImage img;
  VkDeviceMemory mem;
  VkImageView view;
  VkImage ds;
  VkDeviceMemory ds_mem;
  VkImageView ds_view;
  VkFramebuffer fb;
  VkImageLayout layout;
  int base;
};
constexpr int kVkWideSlots = 4;
extern VkWideSlot s_wide[kVkWideSlots];
// Width W and margin M in VRAM pixels (0: not configured), the current slot
// (-1: none) and the base last given to the target slot.
extern int s_wide_w, s_wide_off, s_wide_cur, s_wide_cur_base;
// Set while a full-width flat rectangle is flushed into the internal target
// alone; the next untextured flush clears it.
extern int s_wide_suppress;

// Waits for the work that may use them, then destroys every surface; the
// current slot becomes -1 (configuration changes and shutdown).
void vk_wide_free_all(void);

// Pixels the CPU drew and uploaded (VRAM box x0..x1, y0..y1, inclusive) are
// no batch to mirror: they are copied from the internal target onto the
// current surface at their place there. The surface's stencil under them is
// left as it was.
void vk_wide_copy_cpu_box(int x0, int y0, int x1, int y1);

// The blend source of semi-transparent batches mirrored into a surface: a
// copy of the surface as it was before the batch, its last layout and the
// set that samples it beside the 1x image. vk_wide_blend_source makes it
// for the configured width on first use (false when it cannot).
extern VkImage s_wide_src_img;
extern VkImageLayout s_wide_src_layout;
extern VkDescriptorSet s_wide_src_set;
bool vk_wide_blend_source(void);

// Earlier writes to a surface (drawn, cleared or copied) before the next
// pass or copy reads or writes it.
void vk_wide_surface_barrier(VkCommandBuffer cb);
// The render pass begun on a slot's framebuffer over area (target pixels),
// viewport over the whole surface, scissor = area; the end marks the work
// buffer pending.
void vk_wide_begin_surface(VkCommandBuffer cb, VkWideSlot* s, const VkRect2D& area);
void vk_wide_end_surface(VkCommandBuffer cb);
// The target-pixel rectangle x0..x1, y0..y1 (exclusive ends).
VkRect2D vk_wide_target_rect(int x0, int y0, int x1, int y1);
// The slot with a surface for base, or -1 (no creation).
int vk_wide_find_slot(int base);
// The slot for base, its surface made and cleared to zero when new; -1 when
// there is none.
int vk_wide_surf_for(int base);
// Clears rows [r0, r1) of a slot's surface over the column ranges given, in
// one render pass: colour and stencil by the 15-bit colour.
void vk_wide_clear_cols(int slot, const int cols[][2], int n, int r0, int r1, uint16_t colour);

// The x offset in native pixels of guest overlays over the last picture:
// the margin when that picture was a wide surface.
int vk_wide_overlay_shift(int native_w);
