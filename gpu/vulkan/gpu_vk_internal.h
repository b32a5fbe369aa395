// The Vulkan back end's shared state and internal operations, for its own
// modules and their tests. The modules form a hierarchy, each calling only
// those below it: counters and choice rules; memory and one-shot work
// (gpu_vk_memory.cpp, which defines the entry points and the s_ fields
// below); pipelines; the native-wide surfaces (gpu_vk_wide.h); drawing and
// coherence; presents; set-up at the top.
//
// Everything here belongs to the emulation thread. s_dev null means no
// context; s_ctx_ok is 1 only after a complete creation; s_ready is 1 once
// the render targets exist and the first drain has run.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <stddef.h>
#include <stdint.h>

#include "gpu/vulkan/gpu_vk_renderer.h"

struct SDL_Window;

// Entry points, each loaded by name into p_<name>. Global ones through
// SDL's vkGetInstanceProcAddr with a null instance, instance ones with the
// instance, device ones through vkGetDeviceProcAddr in the order listed.
#define VK_GLOBAL_FUNCS(X) \
  X(vkCreateInstance)      \
  X(vkEnumerateInstanceExtensionProperties) X(vkEnumerateInstanceLayerProperties)
#define VK_INSTANCE_FUNCS(X)                                                                    \
  X(vkDestroyInstance)                                                                          \
  X(vkEnumeratePhysicalDevices) X(vkGetPhysicalDeviceProperties) X(vkGetPhysicalDeviceFeatures)  \
  X(vkGetPhysicalDeviceQueueFamilyProperties) X(vkGetPhysicalDeviceMemoryProperties)            \
  X(vkGetPhysicalDeviceFormatProperties) X(vkGetPhysicalDeviceSurfaceSupportKHR)                \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) X(vkGetPhysicalDeviceSurfaceFormatsKHR)          \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR) X(vkCreateDevice) X(vkDestroySurfaceKHR)         \
  X(vkGetDeviceProcAddr)
#define VK_DEVICE_FUNCS(X)                                                                      \
  X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkDeviceWaitIdle) X(vkQueueWaitIdle)                 \
  X(vkCreateSwapchainKHR) X(vkDestroySwapchainKHR) X(vkGetSwapchainImagesKHR)                   \
  X(vkAcquireNextImageKHR) X(vkQueuePresentKHR) X(vkCreateImageView) X(vkDestroyImageView)      \
  X(vkCreateImage) X(vkDestroyImage) X(vkGetImageMemoryRequirements) X(vkBindImageMemory)       \
  X(vkCreateBuffer) X(vkDestroyBuffer) X(vkGetBufferMemoryRequirements) X(vkBindBufferMemory)   \
  X(vkAllocateMemory) X(vkFreeMemory) X(vkMapMemory) X(vkUnmapMemory) X(vkCreateCommandPool)    \
  X(vkDestroyCommandPool) X(vkResetCommandPool) X(vkAllocateCommandBuffers)                     \
  X(vkFreeCommandBuffers) X(vkBeginCommandBuffer) X(vkEndCommandBuffer)                         \
  X(vkResetCommandBuffer) X(vkQueueSubmit) X(vkCreateSemaphore) X(vkDestroySemaphore)           \
  X(vkCreateFence) X(vkDestroyFence) X(vkWaitForFences) X(vkResetFences)                        \
  X(vkCmdPipelineBarrier) X(vkCmdClearColorImage) X(vkCmdClearDepthStencilImage)                \
  X(vkCmdCopyBufferToImage) X(vkCmdCopyImageToBuffer) X(vkCmdBlitImage) X(vkCmdCopyImage)       \
  X(vkCreateRenderPass) X(vkDestroyRenderPass) X(vkCreateFramebuffer) X(vkDestroyFramebuffer)   \
  X(vkCreateShaderModule) X(vkDestroyShaderModule) X(vkCreatePipelineLayout)                    \
  X(vkDestroyPipelineLayout) X(vkCreateGraphicsPipelines) X(vkCreateComputePipelines)           \
  X(vkDestroyPipeline) X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout)           \
  X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool) X(vkAllocateDescriptorSets)              \
  X(vkUpdateDescriptorSets) X(vkCreateSampler) X(vkDestroySampler) X(vkCmdBeginRenderPass)      \
  X(vkCmdEndRenderPass) X(vkCmdBindPipeline) X(vkCmdBindVertexBuffers)                          \
  X(vkCmdBindDescriptorSets) X(vkCmdPushConstants) X(vkCmdSetViewport) X(vkCmdSetScissor)       \
  X(vkCmdSetStencilReference) X(vkCmdDispatch) X(vkCmdDraw) X(vkCmdClearAttachments)

#define VK_DECLARE_FN(name) extern PFN_##name p_##name;
VK_GLOBAL_FUNCS(VK_DECLARE_FN)
VK_INSTANCE_FUNCS(VK_DECLARE_FN)
VK_DEVICE_FUNCS(VK_DECLARE_FN)
#undef VK_DECLARE_FN

// ---- Sizes.
constexpr int kVkFrames = 2;            // frames in flight
constexpr int kVkMaxSwapImages = 8;     // swapchain images kept
constexpr int kVkPendingMax = 1024;     // staging buffers awaiting a drain
constexpr int kVkStagingEntries = 16;   // staging-buffer cache
constexpr int kVkBlitSets = 64;         // blit descriptor ring
constexpr int kVkPipeCache = 180;       // graphics pipelines: 3 kinds x 10 blends x 3 x 2
// Specialised textured pipelines: 5 kinds x 3 depths x 3 shadings x 2
// filters x 10 passes x 3 stencil choices.
constexpr int kVkTexKinds = 5;
constexpr int kVkTexPasses = 10;
constexpr int kVkTexPipeCache = kVkTexKinds * 3 * 3 * 2 * kVkTexPasses * 3;
// Overlay pass images: up to 17 guest overlays, then the front end's five
// (volume bar, rewind strip, save-state menu, F10 menu, toasts).
constexpr int kVkOsdItems = 5;
constexpr int kVkOverlaySets = 18 + kVkOsdItems;
constexpr VkDeviceSize kVkVbufBytes = 0x180000;  // 65536 untextured vertices
constexpr VkDeviceSize kVkTbufBytes = 0x438000;  // 24576 textured vertices
constexpr int kVkVertexBytes = 24;
constexpr int kVkTexVertexBytes = 180;

// ---- Instance, device and queue.
extern SDL_Window* s_win;
extern VkInstance s_instance;
extern VkSurfaceKHR s_surface;
extern VkPhysicalDevice s_phys;
extern uint32_t s_qfam;
extern VkPhysicalDeviceMemoryProperties s_memprops;
extern VkDevice s_dev;
extern VkQueue s_queue;
extern int s_ctx_ok;
extern int s_ready;

// ---- Command submission and frames.
extern VkCommandPool s_cmd_pool;
extern VkCommandBuffer s_cmd[kVkFrames];
extern VkSemaphore s_sem_acquire[kVkFrames];
extern VkSemaphore s_sem_render[kVkFrames];
extern VkFence s_fence[kVkFrames];
extern uint32_t s_frame_idx;
extern uint32_t s_present_idx;
extern VkCommandPool s_work_pool;
extern VkCommandBuffer s_work_cb;
// Signalled by the work buffer's submission (see vk_gpu_sync_internal).
extern VkFence s_work_fence;
extern int s_work_pending;
extern VkBuffer s_pending_buf[kVkPendingMax];
extern VkDeviceMemory s_pending_mem[kVkPendingMax];
extern int s_pending_n;

// ---- Swapchain.
extern VkSwapchainKHR s_swapchain;
extern VkFormat s_sc_format;
extern VkExtent2D s_sc_extent;
extern VkImage s_sc_images[kVkMaxSwapImages];
extern uint32_t s_sc_count;
extern int s_present_mode_req;

// ---- Render targets and images.
extern VkImage s_vram_img, s_raw_img, s_ds_img, s_scratch_img, s_up_img;
extern VkDeviceMemory s_vram_mem, s_raw_mem, s_ds_mem, s_scratch_mem, s_up_mem;
extern VkImageView s_vram_view, s_raw_view, s_ds_view, s_scratch_view, s_up_view;
extern VkImageLayout s_vram_layout, s_raw_layout, s_scratch_layout, s_up_layout;
extern VkFormat s_ds_format;
extern VkRenderPass s_rpass;
extern VkFramebuffer s_fbo;
extern VkSampler s_samp;

// ---- Descriptors, layouts, modules and pipelines.
extern VkDescriptorSetLayout s_dsl_tex, s_dsl_blit, s_dsl_pack;
extern VkDescriptorPool s_dpool;
extern VkDescriptorSet s_ds_tex, s_ds_pack;
extern VkDescriptorSet s_ds_blit_ring[kVkBlitSets];
extern int s_ds_blit_idx;
extern VkPipelineLayout s_pl_geo, s_pl_tex, s_pl_blit, s_pl_pack;
extern VkShaderModule s_mod_geo_v, s_mod_geo_f, s_mod_tex_v, s_mod_tex_f, s_mod_blit_v,
    s_mod_blit_f;
extern VkPipeline s_pipe_cache[kVkPipeCache];
extern VkPipeline s_pipe_pack;

// ---- Vertex buffers (persistently mapped; base and count delimit the
// vertices recorded since the last drain).
extern VkBuffer s_vbuf, s_tbuf;
extern VkDeviceMemory s_vbuf_mem, s_tbuf_mem;
extern uint8_t* s_vmap;
extern uint8_t* s_tmap;
extern uint32_t s_vbase, s_vcount, s_tbase, s_tcount;

// ---- Settings and drawing state (set by the set-up and drawing modules).
extern int s_scale;      // effective: the scale the images were created at
extern int s_scale_req;  // requested: applied at the next creation
extern int s_texfilter;
extern int s_aspect_num, s_aspect_den;
extern int s_da_x1, s_da_y1, s_da_x2, s_da_y2;  // drawing area, inclusive
extern uint16_t* s_cpu_vram;

// ---- Overlay compositor and presentation resources (driven by the present
// path; created and released by the set-up module).
extern VkRenderPass s_ovl_rpass;
extern VkPipeline s_ovl_pipe;
extern VkPipelineLayout s_ovl_playout;
extern VkDescriptorPool s_ovl_dpool;
extern VkDescriptorSet s_ovl_dset[kVkOverlaySets];
extern VkImage s_ovl_img[kVkOverlaySets];
extern VkDeviceMemory s_ovl_mem[kVkOverlaySets];
extern VkImageView s_ovl_view[kVkOverlaySets];
extern int s_ovl_w[kVkOverlaySets], s_ovl_h[kVkOverlaySets];
extern VkImageLayout s_ovl_layout[kVkOverlaySets];
// Presents repeat whole-multiple nearest pictures on the CPU instead of
// blitting (a device running on the CPU, a swapchain of 8-bit RGBA or BGRA
// unorm); set at swapchain creation. Tests set vk_present_blit_only to
// compare the two.
extern bool s_sc_repeats;
extern bool vk_present_blit_only;
// Frees the repeats' staging buffer (shutdown).
void vk_present_stage_free(void);
extern VkBuffer s_ovl_stage;
extern VkDeviceMemory s_ovl_stage_mem;
extern VkFramebuffer s_ovl_fb[kVkMaxSwapImages];
extern VkImageView s_ovl_sc_view[kVkMaxSwapImages];
extern int s_ovl_ready;
extern VkImage s_cpres_img;
extern VkDeviceMemory s_cpres_mem;
extern int s_cpres_w, s_cpres_h;
extern VkImageLayout s_cpres_layout;
extern VkBuffer s_osd_buf;
extern VkDeviceMemory s_osd_mem;

// ---- Per-frame counters.
struct VkPerfFrame {
  uint32_t f;
  uint64_t qpc;
  uint32_t wait_us, acquire_us, present_us, alloc, alloc_kb, oneshot, submit, sync, pack, blit,
      upload, copy, geo, tex, wide, wclr;
};
constexpr int kVkPerfRing = 256;
extern VkPerfFrame s_perf_cur;
extern VkPerfFrame s_perf_ring[kVkPerfRing];
extern uint32_t s_perf_head;
// Finishes the frame in progress: f = the present index (which advances),
// qpc = now; into the ring; the current record starts from zero.
void vk_perf_finish_frame(void);

// ---- Set-up (gpu_vk_renderer.cpp).
// The full creation on a window made for Vulkan: 1 ready, 0 failed (the
// objects made so far stay until vk_renderer_shutdown).
int vk_context_create(SDL_Window* window);

// ---- Pure choice rules (gpu_vk_choice.cpp), over the lists the device and
// the surface report.
struct VkQueueFamilyFacts {
  VkQueueFlags flags;
  int can_present;
};
struct VkDeviceFacts {
  VkPhysicalDeviceType type;
  const VkQueueFamilyFacts* families;
  uint32_t family_count;
};
// The chosen device index (at most the first 8 are looked at; at most 16
// families each) and its family, or -1.
int vk_choose_device(const VkDeviceFacts* devices, uint32_t count, uint32_t* family);
// Index of B8G8R8A8_UNORM / SRGB_NONLINEAR, else 0; -1 for an empty list.
int vk_choose_surface_format(const VkSurfaceFormatKHR* formats, uint32_t count);
// MAILBOX for a non-zero request, IMMEDIATE for 0, when among the first 8
// modes; else FIFO.
VkPresentModeKHR vk_choose_present_mode(int request, const VkPresentModeKHR* modes,
                                        uint32_t count);
// minimum + 1, lowered to a non-zero maximum, and to the kept array size.
uint32_t vk_choose_image_count(const VkSurfaceCapabilitiesKHR& caps);
// The current extent, or the window's pixels when the surface leaves it to
// the swapchain; clamped to the surface's limits.
VkExtent2D vk_choose_extent(const VkSurfaceCapabilitiesKHR& caps, int win_w, int win_h);

// ---- Memory, staging and one-shot work (gpu_vk_memory.cpp), which also
// defines the entry points and every s_ field above.
// Prints "tarnwheel: vulkan: <text>" on standard output.
void vk_log(const char* text);
int vk_find_memory_type(uint32_t allowed, VkMemoryPropertyFlags want);
int make_image(VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage,
               VkImageAspectFlags aspect, VkImage* img, VkDeviceMemory* mem, VkImageView* view);
// A framebuffer of the drawing render pass over a colour view and a
// depth-stencil view, w x h; null on failure.
// Destroys the view (when given), the image and its memory, nulling each.
void destroy_image(VkImage* img, VkDeviceMemory* mem, VkImageView* view);
VkFramebuffer make_target_fb(VkImageView colour, VkImageView ds, uint32_t w, uint32_t h);
// Records the clear of a new depth-stencil image (layout undefined) to zero
// and its move to the attachment layout, ready for the first render pass.
void clear_new_ds(VkCommandBuffer cb, VkImage img);
int create_buffer_mapped(VkDeviceSize size, VkBuffer* buf, VkDeviceMemory* mem, void** map);
int make_staging(VkDeviceSize size, VkBuffer* buf, VkDeviceMemory* mem, void** map);
void staging_release(VkBuffer buf, VkDeviceMemory mem);
void staging_destroy(VkBuffer buf, VkDeviceMemory mem);
// Destroys every cached staging buffer (shutdown).
void staging_cache_free(void);
// Defers the release of a staging buffer used by recorded work to the next
// drain; with the list full the work is drained first.
void vk_defer_staging(VkBuffer buf, VkDeviceMemory mem);
// The open one-shot work buffer, begun on first use (null when it cannot be
// allocated); counts one request. The internal target's render pass, if
// left open by vk_end_target, is ended first.
VkCommandBuffer vk_work_cb(void);
// The same buffer with the internal target's pass left as it is: for the
// batch flushes, whose passes continue an open one.
VkCommandBuffer vk_target_cb(void);
// Ends the internal target's pass if one is open in the work buffer;
// vk_target_opened records that vk_begin_target began one.
void vk_target_close(void);
void vk_target_opened(void);
int vk_target_is_open(void);
void vk_gpu_sync_internal(void);
// One barrier on a colour image's single level and layer, recorded as given
// (counts nothing; callers on the VRAM images count their own).
void vk_color_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to,
                      VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src,
                      VkPipelineStageFlags dst);
void img_to(VkCommandBuffer cb, VkImage img, VkImageLayout* layout, VkImageLayout next);
void img_to_attach(VkCommandBuffer cb, VkImage img, VkImageLayout* layout);
void img_to_read(VkCommandBuffer cb, VkImage img, VkImageLayout* layout);
void img_to_src(VkCommandBuffer cb, VkImage img, VkImageLayout* layout);
// The 1x words are read by the drawing programs as a storage image (far
// cheaper per texel than a sampled fetch on the software rasteriser), so
// between writes they stay in the general layout: raw_to_read puts them
// there; raw_to_write readies them for the pack pass and raw_written makes
// its writes visible (a barrier even where the layout does not change).
void raw_to_read(VkCommandBuffer cb);
void raw_to_write(VkCommandBuffer cb);
void raw_written(VkCommandBuffer cb);
// Number of image barriers recorded by img_to since start (for tests and
// counters; one increment each).
extern uint32_t s_barrier_count;

struct VkStagingEntry {
  VkBuffer buf;
  VkDeviceMemory mem;
  VkDeviceSize size;
  void* map;
  int in_use;
};
extern VkStagingEntry s_staging_cache[kVkStagingEntries];

// ---- Pipelines (gpu_vk_pipelines.cpp).
extern "C" {
extern const uint32_t spv_geo_vert[], spv_geo_frag[], spv_geo_tex_vert[], spv_geo_tex_frag[],
    spv_geo_tex_dual_frag[], spv_blit_vert[], spv_blit_frag[], spv_pack_comp[], spv_overlay_vert[],
    spv_overlay_frag[];
extern const size_t spv_geo_vert_size, spv_geo_frag_size, spv_geo_tex_vert_size,
    spv_geo_tex_frag_size, spv_geo_tex_dual_frag_size, spv_blit_vert_size, spv_blit_frag_size,
    spv_pack_comp_size, spv_overlay_vert_size, spv_overlay_frag_size;
}
VkShaderModule vk_make_module(const uint32_t* code, size_t size);
// Kinds: 0 untextured, 1 textured, 2 blit. Index kind*60 + blend*6 +
// stencil*2 + no_colour; null (after a message) when creation failed.
VkPipeline get_pipeline(int kind, int blend, int stencil, int no_colour);
// The textured pipeline whose fragment program is fixed to one kind of
// primitive (-1 driver-interpolated textured, 0 exact Gouraud, 1 untextured
// with driver coverage, 2 exact textured, 4 exact with perspective), texture
// depth, shading of exact textured triangles (0 texels as they are, 1 one
// colour, 2 Gouraud), filter and pass (0 opaque, 6 + mode blending STP
// texels from the copy, 10 + mode (1 or 3) blending them in the
// fixed-function blender with a dual-source factor, 14 that batch's clamp
// to 248); made on first use.
VkPipeline get_tex_pipeline(int kind, int depth, int shade, int filter, int pass, int stencil);
extern VkPipeline s_tex_pipe_cache[kVkTexPipeCache];
// Whether the device blends with dual-source factors (passes 10 + mode).
extern int s_vk_dual_src;
// Number of graphics pipelines created since start.
extern uint32_t s_pipe_created;
// Set and pipeline layouts, the six graphics modules and the pack pipeline;
// prints the failing step and returns 0.
int vk_create_layouts_and_modules(void);
void vk_destroy_pipelines(void);
int ovl_create_pipeline(void);
void ovl_destroy(void);

// ---- Presentation (gpu_vk_present.cpp).
// 1 created, 0 failed (the previous swapchain, if any, stays in use), 2 the
// surface is 0x0 (minimised): nothing created, try again later.
int create_swapchain(void);
// The acquired image of that index, or null when the index is at or past
// the kept images (a failed acquire).
VkImage vk_swapchain_image(uint32_t index);
void ovl_free_framebuffers(void);
void cpres_cache_free(void);
// A picture rectangle in the swapchain, top-left origin.
struct VkPicRect {
  int x, y, w, h;
};
// The picture of aspect num:den (4:3 when either is <= 0) fitted into W x H
// and centred.
VkPicRect vk_picture_rect(int W, int H, int num, int den);
// A wide surface's picture: proportions (4 * wide width) : (3 * content
// width), the content width being wide width - 2 * offset (or the wide
// width when that is <= 0).
VkPicRect vk_wide_picture_rect(int W, int H, int wide_w, int wide_off);
// A CPU picture h lines high: under 240 lines it is shown h/240 of the
// fitted height (at least 1), centred in it.
VkPicRect vk_cpu_picture_rect(int W, int H, int num, int den, int h);
// The rectangle and native size of the last present (for guest overlays).
extern VkPicRect s_ovl_pic;
extern int s_ovl_native_w, s_ovl_native_h;
// Called, when set, with each frame's command buffer and swapchain image
// (in the transfer-destination layout, picture drawn) just before the
// present: tests read the presented picture back through it.
extern void (*vk_present_probe)(VkCommandBuffer cb, VkImage image);
// Blends the guest overlays over swapchain image index (transfer-destination
// layout, kept) in the overlay render pass; nothing without a ready
// compositor or a B8G8R8A8 swapchain.
void vk_overlay_pass(VkCommandBuffer cb, uint32_t index);
// Copies a w x h ARGB image at (x, y) of the swapchain image through the
// mapped OSD buffer at offset, cropped at the right and bottom edges, never
// squeezed; nothing for null pixels, empty sizes or a buffer too small.
extern void* s_osd_map;
extern VkDeviceSize s_osd_cap;
void vk_osd_copy_rect(VkCommandBuffer cb, VkImage image, const uint32_t* pixels, int w, int h,
                      int x, int y, VkDeviceSize offset);
// A frame showing rows sy0..sy1 (scaled) of the whole width of a wide
// surface image, with the wide picture's proportions; the image leaves in
// the colour-attachment layout.
void vk_present_wide_image(VkImage img, VkImageLayout* layout, int sy0, int sy1, int linear,
                           int native_h);

// ---- The VK_BACKEND slots (C linkage). The set-up module defines init,
// the scale and filter pair, get_draw_area, set_draw_offset and the
// native-wide slots; the drawing and coherence modules the rest.
extern "C" {
void vkb_init(uint16_t* vram);
void vkb_set_scale(int scale);
int vkb_scale(void);
void vkb_set_texture_filter(int on);
int vkb_texture_filter(void);
void vkb_get_draw_area(int* x1, int* y1, int* x2, int* y2);
void vkb_set_draw_offset(int x, int y);
void vkb_set_semi_transparency(int enable, int mode);
void vkb_set_mask_bits(int set_bit, int check_bit);
void vkb_set_texture_window(uint32_t window);
void vkb_set_color_modulation(int r, int g, int b, int raw_texture);
void vkb_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                              int32_t x2, int32_t y2);
void vkb_set_perspective_triangle(int valid, float q0, float q1, float q2);
void vkb_fill_rect(int x, int y, int w, int h, uint16_t colour15);
void vkb_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void vkb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour15);
void vkb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                               int y2, uint16_t c2);
void vkb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                                uint16_t texpage);
void vkb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                       int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                       int u2, int v2, uint32_t c2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t texpage, int raw_texture);
void vkb_draw_flat_rect(int x, int y, int w, int h, uint16_t colour15);
void vkb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                            uint16_t clut_y, uint16_t texpage);
void vkb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                   uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void vkb_draw_line(int x0, int y0, int x1, int y1, uint16_t colour15);
void vkb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int vkb_render_display(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
int vkb_render_display_hires(uint32_t* out, int pitch_bytes, int x, int y, int w, int h);
void vkb_vram_write(int x, int y, uint16_t pixel);
uint16_t vkb_vram_read(int x, int y);
void vkb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels);
void vkb_vram_transfer_out(int x, int y, int w, int h, uint16_t* pixels);
void vkb_set_draw_area(int x0, int y0, int x1, int y1);
void vkb_wide_configure(int wide_w, int wide_off);
void vkb_wide_set_target(int base);
void vkb_wide_disable_target(void);
void vkb_wide_clear(int base, int y, int h, uint16_t colour15);
void vkb_wide_clear_margins(int base, int y, int h, uint16_t colour15, int flags);
int vkb_render_wide_display(uint32_t* out, int pitch_bytes, int base, int y, int h);

}

// ---- Drawing (gpu_vk_draw.cpp) and coherence (gpu_vk_coherence.cpp).
// Inclusive VRAM rectangle with its valid flag.
struct VkVramRect {
  int32_t valid, x0, y0, x1, y1;
};
// What the GPU drew since the last pack pass, and whether the GPU images
// changed since the last read-back.
extern VkVramRect s_pack_dirty;
// What the next read-back reads: every rectangle packed or uploaded since
// the last one, disjoint.
constexpr int kVkReadbackRects = 8;
extern VkVramRect s_readback_rects[kVkReadbackRects];
extern int s_readback_n;
void vk_readback_add(int x0, int y0, int x1, int y1);
// Grows r to hold x0..x1, y0..y1 (sets it when empty).
void vk_rect_grow(VkVramRect* r, int x0, int y0, int x1, int y1);
extern int s_gpu_dirty;
constexpr int kVkUpQueueCap = 64;
extern VkVramRect s_up_rects[kVkUpQueueCap];
extern int s_up_nrects;
extern int s_depth24_skip_up;
// Counters: batches flushed, draw commands recorded and render passes begun
// on the internal target since start.
extern uint64_t s_vk_batches, s_vk_draws, s_vk_passes;
// Draws and empties the pending untextured / textured batch (callers flush
// textured first).
void flush_geometry(void);
void flush_tex_batch(void);
// Drawing state back to its initial values, both batches empty (creation).
void vk_draw_reset(void);
// Queues a CPU-written rectangle (inclusive, clamped to VRAM) for upload.
void up_add(int x0, int y0, int x1, int y1);
// Queues a transfer, split where it wraps.
void up_add_transfer(int x, int y, int w, int h);
// Pure queue rule: 0 merged, absorbed, appended or clamped away; 1 full.
int vk_up_queue_add(VkVramRect* q, int* n, int x0, int y0, int x1, int y1);
void flush_cpu_upload(void);
// Packs the pack-dirty rectangle into the 1x image.
void pack_flush(void);
// The read-back before a CPU-side read.
void vk_rule_v(void);
// Render-pass helpers of the internal target: the VRAM image to the
// attachment layout, the pass begun over the whole target (or the open one
// continued), viewport over the target, scissor to the given VRAM rectangle
// (inclusive, clamped to VRAM) times the scale. 0 (nothing recorded) when
// the rectangle is empty.
int vk_begin_target(VkCommandBuffer cb, int x0, int y0, int x1, int y1);
// Leaves the pass open for the next batch: lavapipe rasterises each render
// pass as a scene of its own, handing it to its threads and waiting for
// them, so batches recorded back to back share one pass. Any barrier, other
// command buffer request or drain ends it (vk_target_close); the VRAM image
// stays in the attachment layout until a user moves it.
void vk_end_target(VkCommandBuffer cb);
// The blit pipeline's push constants.
struct VkBlitPush {
  float shift;
  int32_t stp_pass, maskset, src_div;
  int32_t src_off[2];
  int32_t pad[2];
  int32_t rect[4];
};
static_assert(sizeof(VkBlitPush) == 48, "blit push constants");
// The next set of the blit descriptor ring pointed at view (a sync first
// when the ring is used up).
VkDescriptorSet vk_next_blit_set(VkImageView view);
// Flushes the textured batch, then the untextured one.
void vk_flush_batches(void);

// ---- The drawing's mirror into the current native-wide surface
// (gpu_vk_draw.cpp, over the surfaces of gpu_vk_wide.cpp). Each flushed
// batch, given its first vertex, count and VRAM box, drawn again into the
// current surface.
void vk_wide_mirror_geo(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkVramRect& box);
void vk_wide_mirror_tex(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkVramRect& box);
// A flat rectangle about to be queued: when it covers the current surface's
// whole canonical band, both batches are flushed and the answer is true;
// after queuing it, the caller calls the end, which flushes it into the
// internal target alone and fills the full surface width of its rows.
bool vk_wide_full_rect_begin(int x, int w);
void vk_wide_full_rect_end(int y, int h, uint16_t colour15);
// The flushed batch's draws again on the bound target with another x
// mapping (same pipelines, stencil choices and push constants otherwise);
// the textured one with its descriptor set. The key is that of the batch
// just flushed. The untextured recording is the one the flush itself uses
// (xoff 0, xhalf 512).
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
