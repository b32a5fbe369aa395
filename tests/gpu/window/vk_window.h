// What the Vulkan window tests share beside the validation layer: a suite's
// hidden Vulkan window, the context made on it, the base of the suites
// drawing through the Vulkan back end, the copy of each presented swapchain image into a
// buffer a test reads back, and small guest overlays a test shows while it
// asks.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/game/psx_guest_overlay.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "gpu/vulkan/gpu_vk_internal.h"
#include "tests/gpu/window/vk_validation.h"

namespace vk_window {

// A suite's hidden 320x240 Vulkan window and its validation layer's log.
struct SuiteWindow {
  SDL_Window* window = nullptr;
  std::string log;
  size_t seen = 0;

  // For SetUpTestSuite: the validation layer on under `stem`, SDL's video
  // up and the window made with the extra flags (null when any step failed).
  void open(const char* stem, const char* title, Uint32 extra_flags) {
    std::string why;
    log = vk_validation::switch_on(stem, &why);
    ASSERT_FALSE(log.empty()) << why;
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window = SDL_CreateWindow(title, 0, 0, 320, 240,
                              SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN | extra_flags);
    ASSERT_NE(window, nullptr) << SDL_GetError();
  }
  // For TearDownTestSuite. No SDL_Quit: it unloads the driver, and leak
  // reports of an unloaded library can no longer be told apart from ours.
  void close() {
    if (window) SDL_DestroyWindow(window);
    window = nullptr;
  }
  // What the validation layer logged since the last call (it rewrites the
  // file for each instance).
  std::string fresh_messages() { return vk_validation::fresh(log, &seen); }
};

// The Vulkan context made on the window at scale s, what it prints
// swallowed; true when it stands at that scale.
inline bool context_up(SDL_Window* window, int s) {
  vkb_set_scale(s);
  testing::internal::CaptureStdout();
  const int ok = vk_context_create(window);
  testing::internal::GetCapturedStdout();
  return ok == 1 && s_scale == s;
}

// The base of a suite drawing through the Vulkan back end on the window of
// *S: each test starts with the window there, the log read up to now and the
// GPU reset on the Vulkan table.
template <SuiteWindow* S>
class DrawingSuite : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { S->close(); }
  void SetUp() override {
    ASSERT_NE(S->window, nullptr);
    S->fresh_messages();
    gr_set_backend_table(&VK_BACKEND);
    gpu_init();
  }
  static bool up(int s) { return context_up(S->window, s); }
};

// Records, in a present's command buffer, the copy of the swapchain image
// (in the transfer-destination layout, written by transfers or the overlay
// pass) into buf, leaving the image's layout as it found it.
inline void copy_presented(VkCommandBuffer cb, VkImage image, VkBuffer buf) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  p_vkCmdPipelineBarrier(cb,
                         VK_PIPELINE_STAGE_TRANSFER_BIT |
                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
  VkBufferImageCopy reg{};
  reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  reg.imageExtent = {s_sc_extent.width, s_sc_extent.height, 1};
  p_vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &reg);
  b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
}

// A pixel of a copied swapchain image `width` pixels wide (B8G8R8A8) as
// 0xRRGGBB; the caller has waited for the copy.
inline uint32_t presented_rgb(const void* map, uint32_t width, int x, int y) {
  const uint8_t* p = static_cast<const uint8_t*>(map) +
                     (static_cast<size_t>(static_cast<uint32_t>(y)) * width + x) * 4;
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// A guest overlay of w x h pixels at a guest place, shown only while `on`.
struct ShownOverlay {
  bool on;
  const uint32_t* pixels;
  int w, h, x, y;
};

template <ShownOverlay* O>
int shown_pixels(const uint32_t** p, int* w, int* h) {
  if (!O->on) return 0;
  *p = O->pixels;
  *w = O->w;
  *h = O->h;
  return 1;
}

template <ShownOverlay* O>
void shown_position(int* x, int* y) {
  *x = O->x;
  *y = O->y;
}

// The registry record of the overlay O (the registry copies it and keeps it
// for the process).
template <ShownOverlay* O>
PsxGuestOverlay shown_record() {
  PsxGuestOverlay o{};
  o.get_pixels = shown_pixels<O>;
  o.get_position = shown_position<O>;
  o.sprite_watch_id = -1;
  return o;
}

// Pixels as 0xRRGGBB (alpha dropped).
struct Image {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x] & 0xFFFFFFu; }
};

// The internal target at its scale, copied out through a staging buffer.
inline Image read_target() {
  const int S = s_scale;
  Image im;
  im.w = 1024 * S;
  im.h = 512 * S;
  VkBuffer buf;
  VkDeviceMemory mem;
  void* map = nullptr;
  const size_t bytes = static_cast<size_t>(im.w) * im.h * 4;
  if (!make_staging(bytes, &buf, &mem, &map)) return im;
  flush_tex_batch();
  flush_geometry();
  VkCommandBuffer cb = vk_work_cb();
  img_to_src(cb, s_vram_img, &s_vram_layout);
  VkBufferImageCopy reg{};
  reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  reg.imageExtent = {static_cast<uint32_t>(im.w), static_cast<uint32_t>(im.h), 1};
  p_vkCmdCopyImageToBuffer(cb, s_vram_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &reg);
  s_work_pending = 1;
  vk_gpu_sync_internal();
  const uint8_t* p = static_cast<const uint8_t*>(map);
  im.px.resize(bytes / 4);
  for (size_t i = 0; i < im.px.size(); ++i, p += 4)
    im.px[i] = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  staging_release(buf, mem);
  return im;
}

}  // namespace vk_window
