// The Vulkan back end's lowest module: the renderer state every Vulkan
// module shares and its memory services: device-local images with views
// (and the drawing targets' framebuffers and first stencil clear, and their
// destruction), persistently mapped host buffers, the staging-buffer cache
// (16 entries, smallest fit, kept mapped), the one-shot work command
// buffer, the drain that submits it and recycles what it used, layout
// transitions that follow each image's tracked layout, and the log line.
// It calls no other Vulkan module but the counters; the ones above it fill
// the state in (set-up creates it, pipelines and presents their parts).
//
// State: the loaded entry points p_vk* and every s_ field of
// gpu_vk_internal.h (one set per process), s_staging_cache, the barrier
// count, whether the internal target's pass is open.
// Invariants: s_dev null means no context and nothing below it exists;
// s_ctx_ok is 1 only after a complete creation; a cache entry with a null
// buffer is free; a buffer on the pending list is in use until the next
// drain; s_work_cb is null or begun and recording, with the target's pass
// open only while nothing but batch draws follow; only the drain waits for
// one-shot work. Emulation thread only.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "gpu/vulkan/gpu_vk_internal.h"

// Each list expands to one function pointer per entry point, null until the loader fills it. The
// code below calls through these pointers without checking, so nothing here may run before they
// are loaded.
#define VK_DEFINE_FN(name) PFN_##name p_##name = nullptr;
VK_GLOBAL_FUNCS(VK_DEFINE_FN)
VK_INSTANCE_FUNCS(VK_DEFINE_FN)
VK_DEVICE_FUNCS(VK_DEFINE_FN)
#undef VK_DEFINE_FN

SDL_Window* s_win = nullptr;
VkInstance s_instance = VK_NULL_HANDLE;
VkSurfaceKHR s_surface = VK_NULL_HANDLE;
VkPhysicalDevice s_phys = VK_NULL_HANDLE;
uint32_t s_qfam = 0;
VkPhysicalDeviceMemoryProperties s_memprops;
VkDevice s_dev = VK_NULL_HANDLE;
VkQueue s_queue = VK_NULL_HANDLE;
int s_ctx_ok = 0;
int s_ready = 0;

VkCommandPool s_cmd_pool = VK_NULL_HANDLE;
VkCommandBuffer s_cmd[kVkFrames];
VkSemaphore s_sem_acquire[kVkFrames];
VkSemaphore s_sem_render[kVkFrames];
VkFence s_fence[kVkFrames];
uint32_t s_frame_idx = 0;
VkCommandPool s_work_pool = VK_NULL_HANDLE;
VkCommandBuffer s_work_cb = VK_NULL_HANDLE;
VkFence s_work_fence = VK_NULL_HANDLE;
// Set once the work buffer has been handed to the queue, accepted or not, and cleared after the
// drain has reset the pool. A drain that finds it clear skips the wait.
int s_work_pending = 0;
// Parallel to s_pending_mem: index i in both arrays describes one buffer, and only the first
// s_pending_n entries mean anything.
VkBuffer s_pending_buf[kVkPendingMax];
VkDeviceMemory s_pending_mem[kVkPendingMax];
int s_pending_n = 0;

VkSwapchainKHR s_swapchain = VK_NULL_HANDLE;
VkFormat s_sc_format = VK_FORMAT_UNDEFINED;
VkExtent2D s_sc_extent;
VkImage s_sc_images[kVkMaxSwapImages];
uint32_t s_sc_count = 0;
int s_present_mode_req = 1;

// Static storage zeroes these, so handles without an initialiser start null too. destroy_image
// relies on that when an image was never made.
VkImage s_vram_img, s_raw_img, s_ds_img, s_scratch_img, s_up_img;
VkDeviceMemory s_vram_mem, s_raw_mem, s_ds_mem, s_scratch_mem, s_up_mem;
VkImageView s_vram_view, s_raw_view, s_ds_view, s_scratch_view, s_up_view;
// Zero is VK_IMAGE_LAYOUT_UNDEFINED, the right start for a new image. The depth-stencil image has
// no entry here because clear_new_ds leaves it in its attachment layout.
VkImageLayout s_vram_layout, s_raw_layout, s_scratch_layout, s_up_layout;
VkFormat s_ds_format = VK_FORMAT_UNDEFINED;
VkRenderPass s_rpass = VK_NULL_HANDLE;
VkFramebuffer s_fbo = VK_NULL_HANDLE;
VkSampler s_samp = VK_NULL_HANDLE;

VkDescriptorSetLayout s_dsl_tex, s_dsl_blit, s_dsl_pack;
VkDescriptorPool s_dpool = VK_NULL_HANDLE;
VkDescriptorSet s_ds_tex, s_ds_pack;
VkDescriptorSet s_ds_blit_ring[kVkBlitSets];
// Rewound to 0 by the drain, since no one-shot work can still be using a set of the ring once the
// wait is over.
int s_ds_blit_idx = 0;
VkPipelineLayout s_pl_geo, s_pl_tex, s_pl_blit, s_pl_pack;
VkShaderModule s_mod_geo_v, s_mod_geo_f, s_mod_tex_v, s_mod_tex_f, s_mod_blit_v, s_mod_blit_f;
VkPipeline s_pipe_cache[kVkPipeCache];
VkPipeline s_pipe_pack = VK_NULL_HANDLE;

VkBuffer s_vbuf, s_tbuf;
VkDeviceMemory s_vbuf_mem, s_tbuf_mem;
uint8_t* s_vmap = nullptr;
uint8_t* s_tmap = nullptr;
// Counted in vertices, not bytes. The drain keeps the s_vcount vertices that start at s_vbase,
// moves them to the front of the buffer and sets the base to 0; the s_t pair works the same way
// for s_tmap.
uint32_t s_vbase, s_vcount, s_tbase, s_tcount;

int s_scale = 1;
int s_scale_req = 1;
int s_texfilter = 0;
int s_aspect_num = 4, s_aspect_den = 3;
int s_da_x1 = 0, s_da_y1 = 0, s_da_x2 = 1023, s_da_y2 = 511;
uint16_t* s_cpu_vram = nullptr;

VkRenderPass s_ovl_rpass = VK_NULL_HANDLE;
VkPipeline s_ovl_pipe = VK_NULL_HANDLE;
VkPipelineLayout s_ovl_playout = VK_NULL_HANDLE;
VkDescriptorPool s_ovl_dpool = VK_NULL_HANDLE;
VkDescriptorSet s_ovl_dset[kVkOverlaySets];
VkImage s_ovl_img[kVkOverlaySets];
VkDeviceMemory s_ovl_mem[kVkOverlaySets];
VkImageView s_ovl_view[kVkOverlaySets];
int s_ovl_w[kVkOverlaySets], s_ovl_h[kVkOverlaySets];
VkImageLayout s_ovl_layout[kVkOverlaySets];
VkBuffer s_ovl_stage = VK_NULL_HANDLE;
VkDeviceMemory s_ovl_stage_mem = VK_NULL_HANDLE;
VkFramebuffer s_ovl_fb[kVkMaxSwapImages];
VkImageView s_ovl_sc_view[kVkMaxSwapImages];
int s_ovl_ready = 0;
VkImage s_cpres_img = VK_NULL_HANDLE;
VkDeviceMemory s_cpres_mem = VK_NULL_HANDLE;
int s_cpres_w = 0, s_cpres_h = 0;
VkImageLayout s_cpres_layout = VK_IMAGE_LAYOUT_UNDEFINED;
VkBuffer s_osd_buf = VK_NULL_HANDLE;
VkDeviceMemory s_osd_mem = VK_NULL_HANDLE;

void vk_log(const char* text) {
  std::printf("tarnwheel: vulkan: %s\n", text);
  // Flushing each line gets it out even if the process dies right after, or if stdout is a pipe or
  // a file.
  std::fflush(stdout);
}

// An entry is in_use from the moment make_staging hands it out until staging_release gets it back.
// Its mapping lasts as long as the buffer does.
VkStagingEntry s_staging_cache[kVkStagingEntries];
// Counts the barriers recorded by img_to and raw_general_barrier. Direct calls of vk_color_barrier
// and the two in clear_new_ds are not included.
uint32_t s_barrier_count = 0;

// Bit i of allowed stands for memory type i, and the lowest type that is allowed and has all the
// wanted flags wins. With allowed 0b1010 and the flags present on types 0 and 3, type 0 is not
// allowed, type 1 lacks the flags, and 3 is returned. Returns -1 if none fits, which callers must
// test before using it as an index.
int vk_find_memory_type(uint32_t allowed, VkMemoryPropertyFlags want) {
  for (uint32_t i = 0; i < s_memprops.memoryTypeCount; ++i)
    if ((allowed & (1u << i)) && (s_memprops.memoryTypes[i].propertyFlags & want) == want)
      return static_cast<int>(i);
  return -1;
}

// Builds image, memory and view in that order and returns 1 only if all requested parts exist. A
// failure returns 0 and leaves the parts already made in the out parameters, and later ones
// unwritten. The handles should therefore be null on entry, so that destroy_image can clean up
// after a failure at any stage.
int make_image(VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage,
               VkImageAspectFlags aspect, VkImage* img, VkDeviceMemory* mem, VkImageView* view) {
  VkImageCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = format;
  ci.extent = {w, h, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The contents are undefined at this point, so the caller's tracked layout for the image must
  // start as UNDEFINED too.
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (p_vkCreateImage(s_dev, &ci, nullptr, img) != VK_SUCCESS) {
    *img = VK_NULL_HANDLE;
    vk_log("image create failed");
    return 0;
  }
  VkMemoryRequirements req;
  p_vkGetImageMemoryRequirements(s_dev, *img, &req);
  const int type = vk_find_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = static_cast<uint32_t>(type);
  // The type test comes first: a -1 has already been cast to a huge index above, and the short
  // circuit keeps it from reaching the driver.
  if (type < 0 || p_vkAllocateMemory(s_dev, &ai, nullptr, mem) != VK_SUCCESS) {
    *mem = VK_NULL_HANDLE;
    vk_log("image memory alloc failed");
    return 0;
  }
  if (p_vkBindImageMemory(s_dev, *img, *mem, 0) != VK_SUCCESS) {
    vk_log("image memory bind failed");
    return 0;
  }
  // Images that are only copied or blitted need no view, so a null view pointer ends the work here
  // with success.
  if (!view) return 1;
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = *img;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.subresourceRange = {aspect, 0, 1, 0, 1};
  if (p_vkCreateImageView(s_dev, &vi, nullptr, view) != VK_SUCCESS) {
    *view = VK_NULL_HANDLE;
    vk_log("image view failed");
    return 0;
  }
  return 1;
}

// Skips null handles and nulls what it destroys, so it copes with a half-made image and with a
// second call. The GPU must have finished with the image first; nothing here waits for it.
void destroy_image(VkImage* img, VkDeviceMemory* mem, VkImageView* view) {
  if (view && *view) p_vkDestroyImageView(s_dev, *view, nullptr);
  if (*img) p_vkDestroyImage(s_dev, *img, nullptr);
  if (*mem) p_vkFreeMemory(s_dev, *mem, nullptr);
  if (view) *view = VK_NULL_HANDLE;
  *img = VK_NULL_HANDLE;
  *mem = VK_NULL_HANDLE;
}

// The order of views is the attachment order of s_rpass, colour at 0 and depth-stencil at 1, so
// the render pass must exist first and agree with it. Failure returns null without a log line.
VkFramebuffer make_target_fb(VkImageView colour, VkImageView ds, uint32_t w, uint32_t h) {
  const VkImageView views[2] = {colour, ds};
  VkFramebufferCreateInfo fb{};
  fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fb.renderPass = s_rpass;
  fb.attachmentCount = 2;
  fb.pAttachments = views;
  fb.width = w;
  fb.height = h;
  fb.layers = 1;
  VkFramebuffer out = VK_NULL_HANDLE;
  if (p_vkCreateFramebuffer(s_dev, &fb, nullptr, &out) != VK_SUCCESS) return VK_NULL_HANDLE;
  return out;
}

// Takes the image from UNDEFINED through a clear to the depth-stencil attachment layout,
// discarding whatever it held. It must be recorded outside a render pass, because a clear of this
// kind is not allowed inside one, and the image needs transfer-destination usage.
void clear_new_ds(VkCommandBuffer cb, VkImage img) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = img;
  // A combined depth-stencil image changes layout as a whole, so both aspects are named. The clear
  // reuses the same range.
  b.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
  p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &b);
  const VkClearDepthStencilValue ds_zero{0.0f, 0};
  p_vkCmdClearDepthStencilImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &ds_zero, 1,
                                &b.subresourceRange);
  // The second barrier makes the cleared values visible to the depth and stencil tests before the
  // first draw reads them.
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask =
      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &b);
}

namespace {

// A host-visible, coherent buffer mapped whole. On failure everything made
// is released and *buf, *mem are null. Silent: the callers print.
enum class MapFail { none, buffer, memory };
// The handles stay in locals until the mapping has succeeded, which is what keeps the outputs null
// on each failure path. Coherent memory means CPU writes through the map need no explicit flush.
MapFail new_mapped(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer* buf,
                   VkDeviceMemory* mem, void** map) {
  *buf = VK_NULL_HANDLE;
  *mem = VK_NULL_HANDLE;
  *map = nullptr;
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer b = VK_NULL_HANDLE;
  if (p_vkCreateBuffer(s_dev, &bi, nullptr, &b) != VK_SUCCESS) return MapFail::buffer;
  VkMemoryRequirements req;
  p_vkGetBufferMemoryRequirements(s_dev, b, &req);
  const int type = vk_find_memory_type(
      req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = static_cast<uint32_t>(type);
  VkDeviceMemory m = VK_NULL_HANDLE;
  if (type < 0 || p_vkAllocateMemory(s_dev, &ai, nullptr, &m) != VK_SUCCESS) {
    p_vkDestroyBuffer(s_dev, b, nullptr);
    return MapFail::memory;
  }
  void* p = nullptr;
  // A failed bind or map is reported as a memory failure, and both objects are released because
  // both exist by now.
  if (p_vkBindBufferMemory(s_dev, b, m, 0) != VK_SUCCESS ||
      p_vkMapMemory(s_dev, m, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS || !p) {
    p_vkDestroyBuffer(s_dev, b, nullptr);
    p_vkFreeMemory(s_dev, m, nullptr);
    return MapFail::memory;
  }
  *buf = b;
  *mem = m;
  *map = p;
  return MapFail::none;
}

// Does not look at the staging cache. For a cached buffer the entry must be cleared as well, or
// make_staging would hand out a dead handle.
void destroy_mapped(VkBuffer buf, VkDeviceMemory mem) {
  if (mem) p_vkUnmapMemory(s_dev, mem);
  if (buf) p_vkDestroyBuffer(s_dev, buf, nullptr);
  if (mem) p_vkFreeMemory(s_dev, mem, nullptr);
}

int cache_slot_of(VkBuffer buf) {
  // A free entry holds a null buffer, so without this test a null argument would match the first
  // free slot.
  if (!buf) return -1;
  for (int i = 0; i < kVkStagingEntries; ++i)
    if (s_staging_cache[i].buf == buf) return i;
  return -1;
}

}  // namespace

int create_buffer_mapped(VkDeviceSize size, VkBuffer* buf, VkDeviceMemory* mem, void** map) {
  switch (new_mapped(size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, buf, mem, map)) {
    case MapFail::none:
      return 1;
    case MapFail::buffer:
      vk_log("vertex buffer failed");
      return 0;
    case MapFail::memory:
      vk_log("vertex buffer memory failed");
      return 0;
  }
  return 0;
}

// Takes the smallest idle cached buffer that is large enough, or else makes a new one. For a 100
// KB request with idle buffers of 64, 256 and 128 KB, 64 is skipped, 256 is taken first and 128
// then replaces it. A reused buffer still holds its old bytes and may be larger than asked for.
int make_staging(VkDeviceSize size, VkBuffer* buf, VkDeviceMemory* mem, void** map) {
  int best = -1;
  for (int i = 0; i < kVkStagingEntries; ++i) {
    const VkStagingEntry& e = s_staging_cache[i];
    if (!e.buf || e.in_use || e.size < size) continue;
    if (best < 0 || e.size < s_staging_cache[best].size) best = i;
  }
  if (best >= 0) {
    VkStagingEntry& e = s_staging_cache[best];
    e.in_use = 1;
    *buf = e.buf;
    *mem = e.mem;
    *map = e.map;
    return 1;
  }
  if (new_mapped(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, buf,
                 mem, map) != MapFail::none)
    return 0;
  // With every slot taken the loop stores nothing. The buffer still works, but staging_release
  // will not find it in the cache and destroys it instead of keeping it.
  for (VkStagingEntry& e : s_staging_cache) {
    if (e.buf) continue;
    // The entry records the requested size, not the possibly larger allocation, so later requests
    // are compared with what the buffer can really hold.
    e = VkStagingEntry{*buf, *mem, size, *map, 1};
    break;
  }
  // Only new buffers are counted; a cache hit has returned above. The shift rounds down, so 1500
  // bytes add 1 KB and anything under 1024 bytes adds 0.
  ++s_perf_cur.alloc;
  s_perf_cur.alloc_kb += static_cast<uint32_t>(size >> 10);
  return 1;
}

// Makes a cached buffer available again at once, still mapped. A buffer named in recorded or
// running commands must go through vk_defer_staging instead, or the next make_staging could let
// the CPU overwrite it before the GPU has read it.
void staging_release(VkBuffer buf, VkDeviceMemory mem) {
  const int i = cache_slot_of(buf);
  if (i >= 0) {
    s_staging_cache[i].in_use = 0;
    return;
  }
  destroy_mapped(buf, mem);
}

// Really destroys the buffer, cached or not. Emptying its slot first lets make_staging fill it
// again.
void staging_destroy(VkBuffer buf, VkDeviceMemory mem) {
  const int i = cache_slot_of(buf);
  if (i >= 0) s_staging_cache[i] = VkStagingEntry{};
  destroy_mapped(buf, mem);
}

// Frees entries even when they are in use, so the GPU must be idle and the pending list drained
// first. A buffer left on that list would no longer be found in the cache, and the next drain
// would destroy it a second time.
void staging_cache_free(void) {
  for (VkStagingEntry& e : s_staging_cache) {
    if (e.buf) destroy_mapped(e.buf, e.mem);
    e = VkStagingEntry{};
  }
}

void vk_defer_staging(VkBuffer buf, VkDeviceMemory mem) {
  // A full list forces a drain to make room, and that submits the current work buffer. A command
  // buffer fetched before this call may then be finished, so callers should fetch it again before
  // recording more.
  if (s_pending_n >= kVkPendingMax) vk_gpu_sync_internal();
  s_pending_buf[s_pending_n] = buf;
  s_pending_mem[s_pending_n] = mem;
  ++s_pending_n;
}

namespace {
// Whether the internal target's render pass is open in s_work_cb.
int s_target_open = 0;
}  // namespace

void vk_target_close(void) {
  if (!s_target_open) return;
  s_target_open = 0;
  if (s_work_cb) p_vkCmdEndRenderPass(s_work_cb);
}

// For copies, barriers and other work that may not sit inside a render pass: the target's pass is
// ended first. Batch draws that want to continue an open pass use vk_target_cb. Null means the
// allocation failed.
VkCommandBuffer vk_work_cb(void) {
  vk_target_close();
  return vk_target_cb();
}

// Only notes the fact. The caller records the begin of the pass in s_work_cb itself, and
// vk_target_close later records the matching end.
void vk_target_opened(void) { s_target_open = 1; }
int vk_target_is_open(void) { return s_target_open; }

// Returns the buffer being recorded, or begins a new one, and leaves an open pass open. The
// counter goes up on each request, not once per command buffer.
VkCommandBuffer vk_target_cb(void) {
  ++s_perf_cur.oneshot;
  if (s_work_cb) return s_work_cb;
  // A newly begun command buffer is outside any pass, so a stale flag would make vk_target_close
  // record an end without a begin.
  s_target_open = 0;
  VkCommandBufferAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ai.commandPool = s_work_pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  if (p_vkAllocateCommandBuffers(s_dev, &ai, &cb) != VK_SUCCESS) {
    vk_log("work command buffer allocation failed");
    return VK_NULL_HANDLE;
  }
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  p_vkBeginCommandBuffer(cb, &bi);
  s_work_cb = cb;
  return cb;
}

// Submits the recorded work, waits for it, and only then recycles what it used: the pool, the
// pending staging buffers, the blit sets and the vertex space. The order matters, since each of
// these may be read by the GPU until the wait ends. With no work recorded it skips the wait but
// still does the recycling. Command buffers obtained earlier must not be used afterwards.
void vk_gpu_sync_internal(void) {
  ++s_perf_cur.sync;
  vk_target_close();
  // Whether the work buffer went in with s_work_fence: waiting on that fence
  // spares the empty submission and the sync object a queue-idle wait makes
  // on the driver's queue thread every drain. Present submissions carry
  // their own fences and are waited for where they are reused.
  bool fenced = false;
  if (s_work_cb) {
    p_vkEndCommandBuffer(s_work_cb);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &s_work_cb;
    const VkResult r = p_vkQueueSubmit(s_queue, 1, &si, s_work_fence);
    fenced = r == VK_SUCCESS && s_work_fence;
    if (r != VK_SUCCESS) {
      char msg[64];
      std::snprintf(msg, sizeof msg, "one-shot work submit failed (%d)", static_cast<int>(r));
      vk_log(msg);
    }
    ++s_perf_cur.submit;
    s_work_cb = VK_NULL_HANDLE;
    // Even a refused submit leaves the buffer with the pool: reset below.
    s_work_pending = 1;
  }
  if (s_work_pending) {
    const uint64_t t0 = SDL_GetPerformanceCounter();
    // A refused submission signals nothing: wait for the queue instead.
    if (!fenced || p_vkWaitForFences(s_dev, 1, &s_work_fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS)
      p_vkQueueWaitIdle(s_queue);
    // A fence has to be unsignalled before it is submitted again, so it is reset here for the next
    // drain.
    if (fenced) p_vkResetFences(s_dev, 1, &s_work_fence);
    const uint64_t dt = SDL_GetPerformanceCounter() - t0;
    // Converts ticks to microseconds, multiplying first to keep the precision. At 10,000,000 ticks
    // per second, 25,000 ticks give 2,500.
    s_perf_cur.wait_us += static_cast<uint32_t>(dt * 1000000ull / SDL_GetPerformanceFrequency());
    // Must follow the wait: a pool may not be reset while one of its command buffers is still
    // executing.
    p_vkResetCommandPool(s_dev, s_work_pool, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT);
    s_work_pending = 0;
  }
  // The GPU has finished with these, so cached ones go back to the cache for make_staging and the
  // others are destroyed.
  for (int i = 0; i < s_pending_n; ++i) staging_release(s_pending_buf[i], s_pending_mem[i]);
  s_pending_n = 0;
  s_ds_blit_idx = 0;
  // Vertices gathered but not yet drawn survive the drain by moving to the front. With base 100
  // and count 300, vertices 100 to 399 become 0 to 299; the ranges overlap, hence memmove. The
  // wait above must come first, because earlier draws read the space being overwritten.
  if (s_vcount > 0 && s_vbase > 0 && s_vmap)
    std::memmove(s_vmap, s_vmap + static_cast<size_t>(s_vbase) * kVkVertexBytes,
                 static_cast<size_t>(s_vcount) * kVkVertexBytes);
  if (s_tcount > 0 && s_tbase > 0 && s_tmap)
    std::memmove(s_tmap, s_tmap + static_cast<size_t>(s_tbase) * kVkTexVertexBytes,
                 static_cast<size_t>(s_tcount) * kVkTexVertexBytes);
  // Reset even when nothing was moved, so that the whole buffer is available again. The counts
  // stay, as those vertices are still to be drawn.
  s_vbase = 0;
  s_tbase = 0;
}

namespace {

struct LayoutUse {
  VkPipelineStageFlags stage;
  VkAccessFlags access;
};

// Gives the stage and accesses a layout implies. img_to uses it for both sides of a barrier: what
// to wait for in the old layout and what to hold back in the new one.
LayoutUse layout_use(VkImageLayout l) {
  switch (l) {
    // An image in the general layout is taken to be touched by shaders only. A copy done in that
    // layout would need a barrier of its own.
    case VK_IMAGE_LAYOUT_GENERAL:
      return {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
      return {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
              VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
      return {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_SHADER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
      return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
      return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    // As the old layout this waits for nothing, which suits a new image with no earlier use. As
    // the new layout it would hold nothing back, so depth-stencil images are not meant to go
    // through img_to.
    default:  // UNDEFINED, the depth-stencil layouts and anything else
      return {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0};
  }
}

}  // namespace

// Records just the barrier, for the single mip level and layer make_image creates. It does not
// update a tracked layout, close the target's pass or count itself; callers that need these do
// them. Passing UNDEFINED as the old layout lets the driver discard the contents.
void vk_color_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to,
                      VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src,
                      VkPipelineStageFlags dst) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = img;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  p_vkCmdPipelineBarrier(cb, src, dst, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// The tracked layout describes the image as of the last recorded command, not what the GPU has
// reached, so commands must be submitted in the order they were recorded. Going from TRANSFER_DST
// to SHADER_READ_ONLY, for example, makes later shader reads wait for the transfer write.
void img_to(VkCommandBuffer cb, VkImage img, VkImageLayout* layout, VkImageLayout next) {
  // No barrier is recorded when the layout already matches, so two uses in one layout are not
  // ordered against each other. Where that matters, as for the raw image, the caller needs an
  // explicit barrier.
  if (*layout == next) return;
  vk_target_close();  // no barrier inside the pass
  const LayoutUse from = layout_use(*layout);
  const LayoutUse to = layout_use(next);
  vk_color_barrier(cb, img, *layout, next, from.access, to.access, from.stage, to.stage);
  ++s_barrier_count;
  *layout = next;
}

void img_to_attach(VkCommandBuffer cb, VkImage img, VkImageLayout* layout) {
  img_to(cb, img, layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
}
void img_to_read(VkCommandBuffer cb, VkImage img, VkImageLayout* layout) {
  img_to(cb, img, layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}
void img_to_src(VkCommandBuffer cb, VkImage img, VkImageLayout* layout) {
  img_to(cb, img, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
}

namespace {

// Shader reads and writes of the 1x words in the general layout, ordered
// against each other.
void raw_general_barrier(VkCommandBuffer cb) {
  // Old and new layout are equal, so this converts nothing and serves purely to order memory
  // accesses.
  constexpr VkAccessFlags kShader = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  vk_color_barrier(cb, s_raw_img, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, kShader, kShader,
                   VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  ++s_barrier_count;
}

}  // namespace

// Records nothing if the image is already in the general layout. Reads then depend on raw_written
// having followed the last write.
void raw_to_read(VkCommandBuffer cb) {
  img_to(cb, s_raw_img, &s_raw_layout, VK_IMAGE_LAYOUT_GENERAL);
}
// Call before a shader writes the raw image. From another layout the transition itself orders the
// write after earlier use; in the general layout img_to would return early, so an explicit barrier
// takes its place. That barrier does not close the target's pass, so the pass should already be
// closed, as vk_work_cb does.
void raw_to_write(VkCommandBuffer cb) {
  // Draws may still be reading the words in the same layout.
  if (s_raw_layout == VK_IMAGE_LAYOUT_GENERAL)
    raw_general_barrier(cb);
  else
    img_to(cb, s_raw_img, &s_raw_layout, VK_IMAGE_LAYOUT_GENERAL);
}
// Call after recording the write and with the image still in the general layout. It makes the new
// words visible to later shader reads, which raw_to_read would not do by itself.
void raw_written(VkCommandBuffer cb) { raw_general_barrier(cb); }
