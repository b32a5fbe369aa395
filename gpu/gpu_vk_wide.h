// The Vulkan back end's native-wide surfaces (gpu_vk_wide.cpp): their state
// for the back end's own modules and tests, and the hooks the drawing, the
// presents and the shutdown call.
//
// Emulation thread only.
#pragma once

#include "gpu/gpu_vk_internal.h"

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

// ---- Hooks of the drawing (gpu_vk_draw.cpp). Each flushed batch, given its
// first vertex, count and VRAM box, drawn again into the current surface.
void vk_wide_mirror_geo(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkVramRect& box);
void vk_wide_mirror_tex(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkVramRect& box);
// A flat rectangle about to be queued: when it covers the current surface's
// whole canonical band, both batches are flushed and the answer is true;
// after queuing it, the caller calls the end, which flushes it into the
// internal target alone and fills the full surface width of its rows.
bool vk_wide_full_rect_begin(int x, int w);
void vk_wide_full_rect_end(int y, int h, uint16_t colour15);
// Pixels the CPU drew and uploaded (VRAM box x0..x1, y0..y1, inclusive) are
// no batch to mirror: they are copied from the internal target onto the
// current surface at their place there. The surface's stencil under them is
// left as it was.
void vk_wide_copy_cpu_box(int x0, int y0, int x1, int y1);

// ---- Offered by the drawing to the surfaces: the flushed batch's draws
// again on the bound target with another x mapping (same pipelines, stencil
// choices and push constants otherwise); the textured one with its
// descriptor set. The key is that of the batch just flushed. The untextured
// recording is the one the flush itself uses (xoff 0, xhalf 512).
void vk_record_geo_batch(VkCommandBuffer cb, uint32_t first, uint32_t n, float xoff,
                         float xhalf);
void vk_draw_tex_again(VkCommandBuffer cb, uint32_t first, uint32_t n, float xoff, float xhalf,
                       VkDescriptorSet set);
// The semi mode of the textured batch just flushed (-1 opaque).
int vk_tex_batch_semi(void);
// Six vertices of an axis-aligned rectangle in a 15-bit colour with the
// current mask-set flag after the untextured ring's base (room made first),
// the base advanced past them; answers the first vertex.
uint32_t vk_geo_put_rect(float x0, float y0, float x1, float y1, uint16_t colour15);

// ---- Offered by the presents: a frame showing rows sy0..sy1 (scaled) of
// the whole width of a surface image, with the wide picture's proportions;
// the image leaves in the colour-attachment layout.
void vk_present_wide_image(VkImage img, VkImageLayout* layout, int sy0, int sy1, int linear,
                           int native_h);
// The x offset in native pixels of guest overlays over the last picture:
// the margin when that picture was a wide surface.
int vk_wide_overlay_shift(int native_w);
