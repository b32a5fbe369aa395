// The Vulkan back end's presents: a VRAM rectangle of the internal target,
// a native-wide surface, a CPU-side ARGB picture (24-bit displays) or a
// black frame, each into a swapchain image cleared to black, with the
// picture fitted to the display aspect (or a pinned 4:3); the swapchain's
// creation and its recreation when out of date, the acquire, and the
// submit and present of a frame; the release of the overlay framebuffers
// and of the CPU picture's cache. Below the set-up module only.
//
// State: the picture rectangle and native size of the last present (where
// guest overlays go), the OSD buffer's mapping, whether pictures are
// repeated on the CPU, the staging buffers of overlays and repeated
// pictures; it fills the swapchain and overlay fields of gpu_vk_internal.h.
// Invariants: a frame slot's fence is waited for before its command buffer
// is reused; every present first waits for all earlier GPU work; s_sc_count
// never exceeds the kept image array. Emulation thread only.
#include <algorithm>
#include <cstring>

#include <SDL2/SDL.h>

#include "core/game/psx_guest_overlay.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_present_hooks.h"
#include "gpu/vulkan/gpu_vk_internal.h"
#include "gpu/vulkan/gpu_vk_wide.h"

VkPicRect s_ovl_pic = {0, 0, 0, 0};
int s_ovl_native_w = 0, s_ovl_native_h = 0;
void (*vk_present_probe)(VkCommandBuffer cb, VkImage image) = nullptr;
void* s_osd_map = nullptr;
VkDeviceSize s_osd_cap = 0;
bool s_sc_repeats = false;
bool vk_present_blit_only = false;

int create_swapchain(void) {
  VkSurfaceCapabilitiesKHR caps;
  if (p_vkGetPhysicalDeviceSurfaceCapabilitiesKHR(s_phys, s_surface, &caps) != VK_SUCCESS) {
    vk_log("surface capabilities unavailable");
    return 0;
  }
  VkSurfaceFormatKHR formats[16];
  uint32_t nf = 16;
  const VkResult rf = p_vkGetPhysicalDeviceSurfaceFormatsKHR(s_phys, s_surface, &nf, formats);
  if (rf != VK_SUCCESS && rf != VK_INCOMPLETE) nf = 0;
  const int fi = vk_choose_surface_format(formats, nf);
  if (fi < 0) {
    vk_log("surface reports no formats");
    return 0;
  }
  VkPresentModeKHR modes[8];
  uint32_t nm = 8;
  const VkResult rm = p_vkGetPhysicalDeviceSurfacePresentModesKHR(s_phys, s_surface, &nm, modes);
  if (rm != VK_SUCCESS && rm != VK_INCOMPLETE) nm = 0;
  if (nm == 0) {
    vk_log("surface reports no present modes");
    return 0;
  }
  int win_w = 0, win_h = 0;
  if (s_win) SDL_GetWindowSizeInPixels(s_win, &win_w, &win_h);
  const VkExtent2D extent = vk_choose_extent(caps, win_w, win_h);
  if (extent.width == 0 || extent.height == 0) {
    // Minimised: nothing to present into. The format is known, so what is
    // built on it (the overlay pass) can be made; the swapchain comes later.
    if (!s_swapchain) s_sc_format = formats[fi].format;
    return 2;
  }

  VkSwapchainCreateInfoKHR ci{};
  ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  ci.surface = s_surface;
  ci.minImageCount = vk_choose_image_count(caps);
  ci.imageFormat = formats[fi].format;
  ci.imageColorSpace = formats[fi].colorSpace;
  ci.imageExtent = extent;
  ci.imageArrayLayers = 1;
  // Transfer source as well: a present can be read back (tests, diagnostics).
  ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  ci.presentMode = vk_choose_present_mode(s_present_mode_req, modes, nm);
  ci.clipped = VK_TRUE;
  // A surface takes one live swapchain: the old one is handed over, and is
  // only destroyed once its replacement exists.
  ci.oldSwapchain = s_swapchain;
  VkSwapchainKHR sc = VK_NULL_HANDLE;
  if (p_vkCreateSwapchainKHR(s_dev, &ci, nullptr, &sc) != VK_SUCCESS) {
    vk_log("vkCreateSwapchainKHR failed");
    return 0;
  }
  uint32_t count = 0;
  p_vkGetSwapchainImagesKHR(s_dev, sc, &count, nullptr);
  VkImage images[kVkMaxSwapImages];
  uint32_t kept = count < kVkMaxSwapImages ? count : kVkMaxSwapImages;
  const VkResult ri = p_vkGetSwapchainImagesKHR(s_dev, sc, &kept, images);
  if ((ri != VK_SUCCESS && ri != VK_INCOMPLETE) || kept == 0) {
    p_vkDestroySwapchainKHR(s_dev, sc, nullptr);
    vk_log("vkGetSwapchainImagesKHR failed");
    return 0;
  }
  if (s_swapchain) {
    p_vkDeviceWaitIdle(s_dev);
    ovl_free_framebuffers();
    p_vkDestroySwapchainKHR(s_dev, s_swapchain, nullptr);
  }
  s_swapchain = sc;
  s_sc_format = formats[fi].format;
  s_sc_extent = extent;
  std::memcpy(s_sc_images, images, sizeof(VkImage) * kept);
  s_sc_count = kept;
  VkPhysicalDeviceProperties props;
  p_vkGetPhysicalDeviceProperties(s_phys, &props);
  s_sc_repeats = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU &&
                 (s_sc_format == VK_FORMAT_B8G8R8A8_UNORM ||
                  s_sc_format == VK_FORMAT_R8G8B8A8_UNORM);
  return 1;
}

VkImage vk_swapchain_image(uint32_t index) {
  return index < s_sc_count ? s_sc_images[index] : VK_NULL_HANDLE;
}

void ovl_free_framebuffers(void) {
  if (!s_dev) return;
  for (int i = 0; i < kVkMaxSwapImages; ++i) {
    if (s_ovl_fb[i]) p_vkDestroyFramebuffer(s_dev, s_ovl_fb[i], nullptr);
    if (s_ovl_sc_view[i]) p_vkDestroyImageView(s_dev, s_ovl_sc_view[i], nullptr);
    s_ovl_fb[i] = VK_NULL_HANDLE;
    s_ovl_sc_view[i] = VK_NULL_HANDLE;
  }
}

void cpres_cache_free(void) {
  if (!s_dev) return;
  destroy_image(&s_cpres_img, &s_cpres_mem, nullptr);
  s_cpres_w = s_cpres_h = 0;
  s_cpres_layout = VK_IMAGE_LAYOUT_UNDEFINED;
}

namespace {

uint32_t elapsed_us(uint64_t t0) {
  const uint64_t dt = SDL_GetPerformanceCounter() - t0;
  return static_cast<uint32_t>(dt * 1000000ull / SDL_GetPerformanceFrequency());
}

bool overlay_format(void) {
  return s_sc_format == VK_FORMAT_B8G8R8A8_UNORM || s_sc_format == VK_FORMAT_B8G8R8A8_SRGB;
}

struct OvlItem {
  const uint32_t* pixels;
  int w, h, x, y, dw, dh;
};

// An image of the front end at (x, y), drawn dw x dh; nothing for a
// missing or empty image.
void osd_item(OvlItem* items, int* n, const uint32_t* px, int w, int h, int x, int y, int dw,
              int dh) {
  if (!px || w <= 0 || h <= 0 || dw <= 0 || dh <= 0 || *n >= kVkOverlaySets) return;
  OvlItem it{};
  it.pixels = px;
  it.w = w;
  it.h = h;
  it.x = x;
  it.y = y;
  it.dw = dw;
  it.dh = dh;
  items[(*n)++] = it;
}

// The front end's images after the guest overlays, placed as the OpenGL
// presentation places them: the volume bar at the right edge, the rewind
// strip sliding up from the bottom, the save-state menu over the whole
// window, the F10 menu at its UI scale, the toasts under the menu bar.
// Answers the new item count. Past the swapchain's edges they are clipped
// by the pass's scissor.
int osd_items(OvlItem* items, int n) {
  const int W = static_cast<int>(s_sc_extent.width), H = static_cast<int>(s_sc_extent.height);
  if (W <= 0 || H <= 0) return n;
  const int m = H < 480 ? 8 : (H >= 4320 ? 64 : (H / 480) * 8);
  host_osd_set_layout(W, H);
  const uint32_t* px = nullptr;
  int ow = 0, oh = 0;
  if (host_osd_volume_image(&px, &ow, &oh) && px)
    osd_item(items, &n, px, ow, oh, ow + m < W ? W - ow - m : m, oh < H ? (H - oh) / 2 : m, ow,
             oh);
  px = nullptr;
  if (psx_rewind_overlay_image(&px, &ow, &oh) && px && oh > 0) {
    const int d = int64_t{oh} * H >= 3840 ? static_cast<int>(int64_t{oh} * H / 480) : oh;
    const int y = H - static_cast<int>(static_cast<float>(d) * psx_rewind_slide() + 0.5f);
    osd_item(items, &n, px, ow, oh, 0, y, W, d);
  }
  psx_savestate_menu_set_layout(W, H);
  px = nullptr;
  if (psx_savestate_menu_overlay_image(&px, &ow, &oh) && px)
    osd_item(items, &n, px, ow, oh, 0, 0, W, H);
  if (psx_video_menu_needs_present()) {
    const int sc = std::max(psx_video_menu_ui_scale(W, H), 1);
    psx_video_menu_set_layout(W / sc, H / sc, sc);
    psx_video_menu_prepare();
    px = nullptr;
    if (psx_video_menu_overlay_image(&px, &ow, &oh) && px)
      osd_item(items, &n, px, ow, oh, 0, 0, ow * sc, oh * sc);
  }
  px = nullptr;
  if (host_osd_image(&px, &ow, &oh) && px)
    osd_item(items, &n, px, ow, oh, m, m + psx_video_menu_bar_px(W, H), ow, oh);
  return n;
}

void* s_ovl_stage_map = nullptr;
VkDeviceSize s_ovl_stage_cap = 0;

// Makes *buf a mapped staging buffer of at least bytes: kept while it is
// large enough, else replaced once the queue is idle (such buffers only
// grow). False, with no buffer left, when the new one cannot be made.
bool grow_staging(VkDeviceSize bytes, VkBuffer* buf, VkDeviceMemory* mem, void** map,
                  VkDeviceSize* cap) {
  if (*buf && *cap >= bytes) return true;
  p_vkQueueWaitIdle(s_queue);
  if (*buf) staging_destroy(*buf, *mem);
  *buf = VK_NULL_HANDLE;
  *mem = VK_NULL_HANDLE;
  *cap = 0;
  if (!make_staging(bytes, buf, mem, map)) {
    *buf = VK_NULL_HANDLE;
    *mem = VK_NULL_HANDLE;
    return false;
  }
  *cap = bytes;
  return true;
}

// The overlay staging buffer holding at least bytes.
bool ovl_stage(VkDeviceSize bytes) {
  return grow_staging(bytes, &s_ovl_stage, &s_ovl_stage_mem, &s_ovl_stage_map, &s_ovl_stage_cap);
}

bool ovl_framebuffers(void) {
  for (uint32_t i = 0; i < s_sc_count; ++i) {
    if (s_ovl_fb[i]) continue;
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = s_sc_images[i];
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = s_sc_format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (p_vkCreateImageView(s_dev, &vi, nullptr, &s_ovl_sc_view[i]) != VK_SUCCESS) {
      s_ovl_sc_view[i] = VK_NULL_HANDLE;
      return false;
    }
    VkFramebufferCreateInfo fb{};
    fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fb.renderPass = s_ovl_rpass;
    fb.attachmentCount = 1;
    fb.pAttachments = &s_ovl_sc_view[i];
    fb.width = s_sc_extent.width;
    fb.height = s_sc_extent.height;
    fb.layers = 1;
    if (p_vkCreateFramebuffer(s_dev, &fb, nullptr, &s_ovl_fb[i]) != VK_SUCCESS) {
      s_ovl_fb[i] = VK_NULL_HANDLE;
      return false;
    }
  }
  return true;
}


struct Frame {
  VkImage image;
  VkCommandBuffer cb;
  uint32_t index;
  uint32_t slot;
};

// The acquire of the frame in progress said the swapchain no longer matches
// the surface (a resized window on some drivers): it is made again once the
// frame is presented.
bool s_sc_suboptimal = false;

void recreate_swapchain() {
  p_vkDeviceWaitIdle(s_dev);
  ovl_free_framebuffers();
  create_swapchain();
}

// 1 with the frame begun; 0 when no image could be acquired (an
// out-of-date swapchain is recreated and the frame dropped).
int acquire_present(Frame* f) {
  if (!s_swapchain) return 0;
  const uint32_t slot = s_frame_idx & 1u;
  p_vkWaitForFences(s_dev, 1, &s_fence[slot], VK_TRUE, UINT64_MAX);
  uint32_t index = 0;
  const uint64_t t0 = SDL_GetPerformanceCounter();
  const VkResult r = p_vkAcquireNextImageKHR(s_dev, s_swapchain, UINT64_MAX,
                                             s_sem_acquire[slot], VK_NULL_HANDLE, &index);
  s_perf_cur.acquire_us += elapsed_us(t0);
  if (r == VK_ERROR_OUT_OF_DATE_KHR) {
    recreate_swapchain();
    return 0;
  }
  s_sc_suboptimal = r == VK_SUBOPTIMAL_KHR;
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return 0;
  VkImage image = vk_swapchain_image(index);
  if (!image) return 0;
  p_vkResetFences(s_dev, 1, &s_fence[slot]);
  p_vkResetCommandBuffer(s_cmd[slot], 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  p_vkBeginCommandBuffer(s_cmd[slot], &bi);
  *f = Frame{image, s_cmd[slot], index, slot};
  return 1;
}

// The swapchain image to the transfer-destination layout, cleared black
// unless a picture about to be blitted (covering, or null) fills all of it:
// clearing those pixels first would only double the frame's largest write.
void clear_black(const Frame& f, const VkPicRect* covering = nullptr) {
  vk_color_barrier(f.cb, f.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT);
  if (covering && covering->x <= 0 && covering->y <= 0 &&
      covering->x + covering->w >= static_cast<int>(s_sc_extent.width) &&
      covering->y + covering->h >= static_cast<int>(s_sc_extent.height))
    return;
  const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
  const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  p_vkCmdClearColorImage(f.cb, f.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &all);
}

// Batches (and, for VRAM presents, uploads) flushed, earlier work waited
// for, an image acquired and cleared (see clear_black for covering).
int frame_start(Frame* f, bool uploads, const VkPicRect* covering = nullptr) {
  flush_tex_batch();
  flush_geometry();
  if (uploads) flush_cpu_upload();
  vk_gpu_sync_internal();
  if (!acquire_present(f)) return 0;
  clear_black(*f, covering);
  return 1;
}

void finish_present(const Frame& f) {
  vk_overlay_pass(f.cb, f.index);
  host_osd_present_done();
  if (vk_present_probe) vk_present_probe(f.cb, f.image);
  // The transfer and the blit above and the clear must be visible to the
  // presentation engine.
  vk_color_barrier(f.cb, f.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT, 0,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  p_vkEndCommandBuffer(f.cb);
  const VkPipelineStageFlags wait_stage =
      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.waitSemaphoreCount = 1;
  si.pWaitSemaphores = &s_sem_acquire[f.slot];
  si.pWaitDstStageMask = &wait_stage;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &f.cb;
  si.signalSemaphoreCount = 1;
  si.pSignalSemaphores = &s_sem_render[f.slot];
  p_vkQueueSubmit(s_queue, 1, &si, s_fence[f.slot]);
  ++s_perf_cur.submit;
  VkPresentInfoKHR pi{};
  pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &s_sem_render[f.slot];
  pi.swapchainCount = 1;
  pi.pSwapchains = &s_swapchain;
  pi.pImageIndices = &f.index;
  const uint64_t t0 = SDL_GetPerformanceCounter();
  const VkResult pr = p_vkQueuePresentKHR(s_queue, &pi);
  s_perf_cur.present_us += elapsed_us(t0);
  ++s_frame_idx;
  if (s_sc_suboptimal || pr == VK_SUBOPTIMAL_KHR || pr == VK_ERROR_OUT_OF_DATE_KHR)
    recreate_swapchain();
  s_sc_suboptimal = false;
}

void blit_into(const Frame& f, VkImage src, int sx0, int sy0, int sx1, int sy1,
               const VkPicRect& dst, int linear) {
  VkImageBlit b{};
  b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  b.dstSubresource = b.srcSubresource;
  b.srcOffsets[0] = {sx0, sy0, 0};
  b.srcOffsets[1] = {sx1, sy1, 1};
  b.dstOffsets[0] = {dst.x, dst.y, 0};
  b.dstOffsets[1] = {dst.x + dst.w, dst.y + dst.h, 1};
  p_vkCmdBlitImage(f.cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, f.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                   linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
}

// ---- Pictures at whole multiples on a software device.
// A nearest-filtered picture at a whole multiple of its size (1280x960 from
// 320x240) is its pixels repeated. On a device that runs on the CPU, writing
// the repeats is several times cheaper than the blit, which runs a sampling
// shader for every pixel of the swapchain: the source rectangle is copied
// out in the frame's one drain, each pixel repeated into a staging buffer in
// the swapchain's byte order, and the buffer copied into the image. Every
// destination pixel centre falls strictly inside one source pixel, so the
// words are the blit's (tested against it). Other sizes, linear filtering,
// other formats and GPUs blit.
VkBuffer s_rep_buf = VK_NULL_HANDLE;
VkDeviceMemory s_rep_mem = VK_NULL_HANDLE;
void* s_rep_map = nullptr;
VkDeviceSize s_rep_cap = 0;

// Records the copy of the sw x sh rectangle of the internal target at
// (x0, y0) into the staging buffer, after the batches and uploads before it;
// the frame's drain runs it. False (nothing recorded) when the buffer or the
// work command buffer cannot be had: the caller blits.
bool repeat_copy_out(int x0, int y0, int sw, int sh, int kx, int ky) {
  const VkDeviceSize src = VkDeviceSize(sw) * VkDeviceSize(sh) * 4;
  flush_tex_batch();
  flush_geometry();
  flush_cpu_upload();
  // The last presents may still read the buffer.
  p_vkWaitForFences(s_dev, kVkFrames, s_fence, VK_TRUE, UINT64_MAX);
  if (!grow_staging(src + src * VkDeviceSize(kx) * VkDeviceSize(ky), &s_rep_buf, &s_rep_mem, &s_rep_map,
                    &s_rep_cap))
    return false;
  VkCommandBuffer cb = vk_work_cb();
  if (!cb) return false;
  img_to_src(cb, s_vram_img, &s_vram_layout);
  VkBufferImageCopy reg{};
  reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  reg.imageOffset = {x0, y0, 0};
  reg.imageExtent = {static_cast<uint32_t>(sw), static_cast<uint32_t>(sh), 1};
  p_vkCmdCopyImageToBuffer(cb, s_vram_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s_rep_buf, 1,
                           &reg);
  return true;
}

// Once the copy is drained: each pixel repeated kx by ky times after the
// source in the buffer, in the swapchain's byte order (the target holds R,
// G, B, A bytes; a B8G8R8A8 swapchain takes red and blue swapped). Answers
// the repeats' offset in the buffer.
VkDeviceSize repeat_fill(int sw, int sh, int kx, int ky) {
  const bool swap = s_sc_format == VK_FORMAT_B8G8R8A8_UNORM;
  const uint32_t* in = static_cast<const uint32_t*>(s_rep_map);
  uint32_t* out = static_cast<uint32_t*>(s_rep_map) + size_t(sw) * size_t(sh);
  const size_t out_w = size_t(sw) * size_t(kx);
  for (int y = 0; y < sh; ++y) {
    const uint32_t* row_in = in + size_t(y) * size_t(sw);
    uint32_t* row = out + size_t(y) * size_t(ky) * out_w;
    uint32_t* o = row;
    for (int x = 0; x < sw; ++x) {
      uint32_t v = row_in[x];
      if (swap) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
      for (int k = 0; k < kx; ++k) *o++ = v;
    }
    for (int k = 1; k < ky; ++k) std::memcpy(row + size_t(k) * out_w, row, out_w * 4);
  }
  return VkDeviceSize(sw) * VkDeviceSize(sh) * 4;
}

void remember(const VkPicRect& r, int native_w, int native_h) {
  s_ovl_pic = r;
  s_ovl_native_w = native_w;
  s_ovl_native_h = native_h;
}

}  // namespace

void vk_osd_copy_rect(VkCommandBuffer cb, VkImage image, const uint32_t* pixels, int w, int h,
                      int x, int y, VkDeviceSize offset) {
  if (!cb || !image || !pixels || w <= 0 || h <= 0 || x < 0 || y < 0 || !s_osd_map) return;
  const int cw = std::min(w, static_cast<int>(s_sc_extent.width) - x);
  const int ch = std::min(h, static_cast<int>(s_sc_extent.height) - y);
  if (cw <= 0 || ch <= 0) return;
  const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  if (offset + bytes > s_osd_cap) return;
  std::memcpy(static_cast<uint8_t*>(s_osd_map) + offset, pixels, bytes);
  VkBufferImageCopy reg{};
  reg.bufferOffset = offset;
  reg.bufferRowLength = static_cast<uint32_t>(w);
  reg.bufferImageHeight = static_cast<uint32_t>(h);
  reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  reg.imageOffset = {x, y, 0};
  reg.imageExtent = {static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), 1};
  p_vkCmdCopyBufferToImage(cb, s_osd_buf, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &reg);
}

void vk_overlay_pass(VkCommandBuffer cb, uint32_t index) {
  if (!s_ovl_ready || !cb || index >= s_sc_count || !overlay_format()) return;
  if (!ovl_framebuffers()) return;
  OvlItem items[kVkOverlaySets];
  int n = 0;
  const VkPicRect pic = s_ovl_pic;
  if (pic.w > 0 && pic.h > 0 && s_ovl_native_w > 0 && s_ovl_native_h > 0) {
    const int count = std::min(psx_guest_overlay_count(), kVkOverlaySets - 1 - kVkOsdItems);
    for (int i = 0; i < count; ++i) {
      const PsxGuestOverlay* o = psx_guest_overlay_at(i);
      if (!o || !o->get_pixels || !o->get_position) continue;
      if (o->sprite_watch_id >= 0) {
        int hidden = 0;
        if (gpu_sprite_watch_query(o->sprite_watch_id, nullptr, nullptr, &hidden) && hidden)
          continue;
      }
      OvlItem it{};
      if (!o->get_pixels(&it.pixels, &it.w, &it.h) || !it.pixels || it.w <= 0 || it.h <= 0)
        continue;
      int px = 0, py = 0;
      o->get_position(&px, &py);
      const int64_t nw = s_ovl_native_w, nh = s_ovl_native_h;
      const int64_t extra = o->get_y_offset ? int64_t{o->get_y_offset()} * pic.h / (2 * nh) : 0;
      const int64_t xo = vk_wide_overlay_shift(s_ovl_native_w);
      it.x = static_cast<int>((xo + px) * pic.w / nw + pic.x);
      it.y = static_cast<int>(int64_t{py} * pic.h / nh + pic.y + extra);
      it.dw = static_cast<int>(std::max<int64_t>(1, int64_t{it.w} * pic.w / nw));
      it.dh = static_cast<int>(std::max<int64_t>(1, int64_t{it.h} * pic.h / nh));
      items[n++] = it;
    }
  }
  n = osd_items(items, n);
  if (!n) return;
  VkDeviceSize total = 0;
  for (int i = 0; i < n; ++i) total += static_cast<VkDeviceSize>(items[i].w) * items[i].h * 4;
  // The other frame slot may still read the buffer.
  p_vkQueueWaitIdle(s_queue);
  if (!ovl_stage(total)) return;
  VkDeviceSize off = 0;
  int filled = 0;
  for (int i = 0; i < n; ++i) {
    OvlItem& it = items[i];
    if (s_ovl_w[i] != it.w || s_ovl_h[i] != it.h || !s_ovl_img[i]) {
      if (s_ovl_view[i]) p_vkDestroyImageView(s_dev, s_ovl_view[i], nullptr);
      if (s_ovl_img[i]) p_vkDestroyImage(s_dev, s_ovl_img[i], nullptr);
      if (s_ovl_mem[i]) p_vkFreeMemory(s_dev, s_ovl_mem[i], nullptr);
      s_ovl_view[i] = VK_NULL_HANDLE;
      s_ovl_img[i] = VK_NULL_HANDLE;
      s_ovl_mem[i] = VK_NULL_HANDLE;
      s_ovl_w[i] = s_ovl_h[i] = 0;
      s_ovl_layout[i] = VK_IMAGE_LAYOUT_UNDEFINED;
      if (!make_image(VK_FORMAT_B8G8R8A8_UNORM, static_cast<uint32_t>(it.w),
                      static_cast<uint32_t>(it.h),
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                      VK_IMAGE_ASPECT_COLOR_BIT, &s_ovl_img[i], &s_ovl_mem[i], &s_ovl_view[i])) {
        it.dw = 0;
        continue;
      }
      s_ovl_w[i] = it.w;
      s_ovl_h[i] = it.h;
    }
    const size_t bytes = static_cast<size_t>(it.w) * static_cast<size_t>(it.h) * 4;
    std::memcpy(static_cast<uint8_t*>(s_ovl_stage_map) + off, it.pixels, bytes);
    img_to(cb, s_ovl_img[i], &s_ovl_layout[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy reg{};
    reg.bufferOffset = off;
    reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    reg.imageExtent = {static_cast<uint32_t>(it.w), static_cast<uint32_t>(it.h), 1};
    p_vkCmdCopyBufferToImage(cb, s_ovl_stage, s_ovl_img[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                             &reg);
    img_to_read(cb, s_ovl_img[i], &s_ovl_layout[i]);
    off += bytes;
    VkDescriptorImageInfo ii{s_samp, s_ovl_view[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = s_ovl_dset[i];
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    p_vkUpdateDescriptorSets(s_dev, 1, &w, 0, nullptr);
    ++filled;
  }
  if (!filled) return;
  const float W = static_cast<float>(s_sc_extent.width), H = static_cast<float>(s_sc_extent.height);
  VkRenderPassBeginInfo rb{};
  rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  rb.renderPass = s_ovl_rpass;
  rb.framebuffer = s_ovl_fb[index];
  rb.renderArea.extent = s_sc_extent;
  p_vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
  const VkViewport vp{0, 0, W, H, 0, 1};
  p_vkCmdSetViewport(cb, 0, 1, &vp);
  const VkRect2D sc{{0, 0}, s_sc_extent};
  p_vkCmdSetScissor(cb, 0, 1, &sc);
  p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_ovl_pipe);
  for (int i = 0; i < n; ++i) {
    const OvlItem& it = items[i];
    if (it.dw <= 0 || it.dh <= 0 || !s_ovl_img[i]) continue;
    const float r[4] = {2.0f * it.x / W - 1.0f, 2.0f * it.y / H - 1.0f,
                        2.0f * (it.x + it.dw) / W - 1.0f, 2.0f * (it.y + it.dh) / H - 1.0f};
    p_vkCmdPushConstants(cb, s_ovl_playout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof r, r);
    p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_ovl_playout, 0, 1,
                              &s_ovl_dset[i], 0, nullptr);
    p_vkCmdDraw(cb, 6, 1, 0, 0);
  }
  p_vkCmdEndRenderPass(cb);
}

void vk_present_stage_free(void) {
  if (s_rep_buf || s_rep_mem) staging_destroy(s_rep_buf, s_rep_mem);
  s_rep_buf = VK_NULL_HANDLE;
  s_rep_mem = VK_NULL_HANDLE;
  s_rep_map = nullptr;
  s_rep_cap = 0;
}

VkPicRect vk_picture_rect(int W, int H, int num, int den) {
  if (num <= 0 || den <= 0) {
    num = 4;
    den = 3;
  }
  const int64_t ph = int64_t{den} * W / num;
  if (ph > H) {
    const int pw = static_cast<int>(int64_t{num} * H / den);
    return VkPicRect{(W - pw) / 2, 0, pw, H};
  }
  return VkPicRect{0, static_cast<int>((H - ph) >> 1), W, static_cast<int>(ph)};
}

VkPicRect vk_wide_picture_rect(int W, int H, int wide_w, int wide_off) {
  int c = wide_w - 2 * wide_off;
  if (c <= 0) c = wide_w;
  return vk_picture_rect(W, H, 4 * wide_w, 3 * c);
}

VkPicRect vk_cpu_picture_rect(int W, int H, int num, int den, int h) {
  VkPicRect r = vk_picture_rect(W, H, num, den);
  if (h >= 1 && h <= 239) {
    const int64_t full = r.h;
    const int nh = full * h >= 240 ? std::max<int>(1, static_cast<int>(h * full / 240)) : 1;
    r.y += static_cast<int>((full - nh) / 2);
    r.h = nh;
  }
  return r;
}

extern "C" {

int vk_renderer_present_vram(int x, int y, int w, int h, int linear, int pin43) {
  if (!s_ctx_ok) return 0;
  const int s = s_scale;
  const int x0 = std::clamp(x * s, 0, 1024 * s), y0 = std::clamp(y * s, 0, 512 * s);
  const int x1 = std::clamp((x + w) * s, 0, 1024 * s), y1 = std::clamp((y + h) * s, 0, 512 * s);
  const bool blit = w > 0 && h > 0 && x1 > x0 && y1 > y0;
  // An acquisition that recreates the swapchain drops the frame, so the
  // size the rectangle is worked out from holds for the frame drawn.
  const int W = static_cast<int>(s_sc_extent.width), H = static_cast<int>(s_sc_extent.height);
  const VkPicRect pic =
      pin43 ? vk_picture_rect(W, H, 4, 3) : vk_picture_rect(W, H, s_aspect_num, s_aspect_den);
  const int sw = x1 - x0, sh = y1 - y0;
  const bool repeat = blit && s_sc_repeats && !vk_present_blit_only && !linear && pic.w > 0 &&
                      pic.h > 0 && pic.w % sw == 0 && pic.h % sh == 0 &&
                      repeat_copy_out(x0, y0, sw, sh, pic.w / sw, pic.h / sh);
  Frame f;
  if (!frame_start(&f, true, blit ? &pic : nullptr)) return 1;
  remember(pic, w > 0 ? w : 320, h > 0 ? h : 240);
  if (repeat) {
    VkBufferImageCopy reg{};
    reg.bufferOffset = repeat_fill(sw, sh, pic.w / sw, pic.h / sh);
    reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    reg.imageOffset = {pic.x, pic.y, 0};
    reg.imageExtent = {static_cast<uint32_t>(pic.w), static_cast<uint32_t>(pic.h), 1};
    p_vkCmdCopyBufferToImage(f.cb, s_rep_buf, f.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                             &reg);
  } else if (blit) {
    VkCommandBuffer cb = f.cb;
    // The blit reads the VRAM image in the transfer-source layout; a batch may
    // have left it as an attachment.
    if (s_vram_layout != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL) img_to_src(cb, s_vram_img, &s_vram_layout);
    blit_into(f, s_vram_img, x0, y0, x1, y1, pic, linear);
  }
  finish_present(f);
  vk_perf_finish_frame();
  return 1;
}

void vk_renderer_present_blank(void) {
  if (!s_ctx_ok) return;
  Frame f;
  if (!frame_start(&f, false)) return;
  finish_present(f);
  vk_perf_finish_frame();
}

void vk_renderer_present_cpu(const uint32_t* argb, int w, int h, int linear, int pin43) {
  if (!s_ctx_ok || !argb || w < 1 || h < 1) {
    vk_renderer_present_blank();
    return;
  }
  flush_tex_batch();
  flush_geometry();
  vk_gpu_sync_internal();
  // The staging buffer comes from the cache (released once the queue is
  // idle after the present); the image is kept while the size holds.
  VkBuffer buf;
  VkDeviceMemory bmem;
  void* map = nullptr;
  const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  if (!make_staging(bytes, &buf, &bmem, &map)) {
    vk_renderer_present_blank();
    return;
  }
  if (w != s_cpres_w || h != s_cpres_h || !s_cpres_img) {
    p_vkQueueWaitIdle(s_queue);
    cpres_cache_free();
    VkImageView view = VK_NULL_HANDLE;
    if (!make_image(VK_FORMAT_B8G8R8A8_UNORM, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                        VK_IMAGE_USAGE_SAMPLED_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, &s_cpres_img, &s_cpres_mem, &view)) {
      if (view) p_vkDestroyImageView(s_dev, view, nullptr);
      cpres_cache_free();
      staging_release(buf, bmem);
      vk_renderer_present_blank();
      return;
    }
    if (view) p_vkDestroyImageView(s_dev, view, nullptr);
    s_cpres_w = w;
    s_cpres_h = h;
    s_cpres_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  }
  std::memcpy(map, argb, bytes);
  Frame f;
  if (!acquire_present(&f)) {
    staging_release(buf, bmem);
    return;
  }
  img_to(f.cb, s_cpres_img, &s_cpres_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy reg{};
  reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  reg.imageExtent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
  p_vkCmdCopyBufferToImage(f.cb, buf, s_cpres_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &reg);
  img_to_src(f.cb, s_cpres_img, &s_cpres_layout);
  clear_black(f);
  const int W = static_cast<int>(s_sc_extent.width), H = static_cast<int>(s_sc_extent.height);
  const VkPicRect pic = pin43 ? vk_cpu_picture_rect(W, H, 4, 3, h)
                              : vk_cpu_picture_rect(W, H, s_aspect_num, s_aspect_den, h);
  remember(pic, w, h);
  blit_into(f, s_cpres_img, 0, 0, w, h, pic, linear);
  finish_present(f);
  p_vkQueueWaitIdle(s_queue);
  staging_release(buf, bmem);
  vk_perf_finish_frame();
}

}  // extern "C"

// The wide present's frame (vk_renderer_present_wide): rows sy0..sy1 of
// the whole surface width, in the proportions of the wide picture.
void vk_present_wide_image(VkImage img, VkImageLayout* layout, int sy0, int sy1, int linear,
                           int native_h) {
  Frame f;
  if (!frame_start(&f, true)) return;
  const int W = static_cast<int>(s_sc_extent.width), H = static_cast<int>(s_sc_extent.height);
  const VkPicRect pic = vk_wide_picture_rect(W, H, s_wide_w, s_wide_off);
  remember(pic, s_wide_w > 0 ? s_wide_w : 320, native_h > 0 ? native_h : 240);
  img_to_src(f.cb, img, layout);
  if (sy1 > sy0) blit_into(f, img, 0, sy0, s_wide_w * s_scale, sy1, pic, linear);
  img_to_attach(f.cb, img, layout);
  finish_present(f);
  vk_perf_finish_frame();
}

extern "C" int vk_renderer_present_wide(int base_x, int y, int h, int linear) {
  if (!s_ctx_ok || !s_ready || s_wide_w <= 0) return 0;
  const int slot = vk_wide_find_slot(base_x);
  if (slot < 0) return 0;
  const int S = s_scale;
  const int sy0 = std::max(y * S, 0), sy1 = std::min((y + h) * S, 512 * S);
  vk_present_wide_image(s_wide[slot].img, &s_wide[slot].layout, sy0, sy1, linear, h);
  return 1;
}
