// The Vulkan back end's rules that need no device: device, format, present
// mode, image count and extent choices over faked lists; the per-frame
// counters' JSON; the scale, filter, aspect and draw-area slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/vulkan/gpu_vk_internal.h"

namespace {

constexpr VkQueueFlags kGfx = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT;
constexpr VkQueueFlags kCompute = VK_QUEUE_COMPUTE_BIT;

TEST(VkChoice, DeviceAndFamily) {
  const VkQueueFamilyFacts good[] = {{kGfx, 1}};
  // The usable family sits at index 1 here, so an answer of 0 would mean the queue flags were
  // ignored.
  const VkQueueFamilyFacts compute_then_good[] = {{kCompute, 1}, {kGfx, 1}};
  // Graphics without present first, then a present-only family: skipped.
  const VkQueueFamilyFacts split[] = {{kGfx, 0}, {kCompute, 1}};
  const VkPhysicalDeviceType igpu = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  const VkPhysicalDeviceType dgpu = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  const VkPhysicalDeviceType cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
  struct Case {
    const char* what;
    std::vector<VkDeviceFacts> devices;
    int device;
    uint32_t family;
  } cases[] = {
      {"discrete beats an integrated one listed first",
       {{igpu, good, 1}, {dgpu, compute_then_good, 2}}, 1, 1},
      {"two integrated: the first", {{igpu, compute_then_good, 2}, {igpu, good, 1}}, 0, 1},
      {"graphics family that cannot present is skipped", {{dgpu, split, 2}, {cpu, good, 1}}, 1, 0},
      {"only such a device: none", {{dgpu, split, 2}}, -1, 0},
      {"empty list: none", {}, -1, 0},
      {"a ninth device is not looked at",
       {{cpu, split, 2}, {cpu, split, 2}, {cpu, split, 2}, {cpu, split, 2}, {cpu, split, 2},
        {cpu, split, 2}, {cpu, split, 2}, {cpu, split, 2}, {dgpu, good, 1}},
       -1, 0},
  };
  for (const Case& c : cases) {
    // 99 is no family in these lists, so a value that was never written shows up. It is compared
    // only when a device is found.
    uint32_t family = 99;
    EXPECT_EQ(vk_choose_device(c.devices.data(), static_cast<uint32_t>(c.devices.size()), &family),
              c.device)
        << c.what;
    if (c.device >= 0) {
      EXPECT_EQ(family, c.family) << c.what;
    }
  }
}

TEST(VkChoice, SurfaceFormat) {
  // The wanted format stands last, behind an sRGB one with the same channel order, so index 2
  // needs an exact match. Passing a count of 2 hides it and brings the fallback to index 0.
  const VkSurfaceFormatKHR with[] = {{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                     {VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                     {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
  EXPECT_EQ(vk_choose_surface_format(with, 3), 2);
  EXPECT_EQ(vk_choose_surface_format(with, 2), 0) << "without it: the first as reported";
  EXPECT_EQ(vk_choose_surface_format(with, 0), -1) << "no formats: nothing to use";
}

TEST(VkChoice, PresentMode) {
  const VkPresentModeKHR all[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR,
                                  VK_PRESENT_MODE_MAILBOX_KHR};
  const VkPresentModeKHR fifo_only[] = {VK_PRESENT_MODE_FIFO_KHR};
  const VkPresentModeKHR no_mailbox[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR,
                                         VK_PRESENT_MODE_FIFO_RELAXED_KHR};
  // Request 0 takes immediate mode where it is listed; 1 and 2 take mailbox. FIFO is the fallback
  // for both, even with an empty list, because Vulkan requires presentable surfaces to support it.
  struct Case {
    int request;
    const VkPresentModeKHR* modes;
    uint32_t n;
    VkPresentModeKHR want;
  } cases[] = {{1, all, 3, VK_PRESENT_MODE_MAILBOX_KHR},
               {2, all, 3, VK_PRESENT_MODE_MAILBOX_KHR},  // adaptive asks like vsync
               {1, no_mailbox, 3, VK_PRESENT_MODE_FIFO_KHR},
               {0, all, 3, VK_PRESENT_MODE_IMMEDIATE_KHR},
               {0, fifo_only, 1, VK_PRESENT_MODE_FIFO_KHR},
               {1, all, 0, VK_PRESENT_MODE_FIFO_KHR}};
  for (const Case& c : cases) {
    EXPECT_EQ(vk_choose_present_mode(c.request, c.modes, c.n), c.want) << c.request << " " << c.n;
  }
  // Only the first 8 reported modes count.
  VkPresentModeKHR nine[9];
  for (VkPresentModeKHR& m : nine) m = VK_PRESENT_MODE_FIFO_KHR;
  nine[8] = VK_PRESENT_MODE_MAILBOX_KHR;
  EXPECT_EQ(vk_choose_present_mode(1, nine, 9), VK_PRESENT_MODE_FIFO_KHR);
}

TEST(VkChoice, ImageCountAndExtent) {
  VkSurfaceCapabilitiesKHR caps{};
  // The count is one more than the minimum, held to the maximum, where 0 means no limit: {3, 8}
  // gives 4 and {2, 2} stays at 2. {8, 0} gives 8 rather than 9, so 8 is a cap of its own.
  struct Count {
    uint32_t min, max, want;
  } counts[] = {{2, 2, 2}, {2, 0, 3}, {3, 8, 4}, {8, 0, 8}, {1, 16, 2}};
  for (const Count& c : counts) {
    caps.minImageCount = c.min;
    caps.maxImageCount = c.max;
    EXPECT_EQ(vk_choose_image_count(caps), c.want) << c.min << ".." << c.max;
  }
  caps.minImageExtent = {16, 16};
  caps.maxImageExtent = {4096, 2048};
  // A current extent of 0xFFFFFFFF means the surface leaves the size to the swapchain, so the
  // window size counts, clamped per axis: 9000 x 8 becomes 4096 x 16. The other current extents
  // win over the window. A 0 x 0 window stays 0 x 0 and is not raised to the 16 x 16 minimum.
  struct Ext {
    VkExtent2D current;
    int win_w, win_h;
    VkExtent2D want;
  } exts[] = {{{640, 480}, 1, 1, {640, 480}},
              {{0xFFFFFFFFu, 0xFFFFFFFFu}, 800, 600, {800, 600}},
              {{0xFFFFFFFFu, 0xFFFFFFFFu}, 9000, 8, {4096, 16}},  // clamped
              {{0, 0}, 800, 600, {0, 0}},                          // minimised
              {{0xFFFFFFFFu, 0xFFFFFFFFu}, 0, 0, {0, 0}}};
  for (const Ext& e : exts) {
    caps.currentExtent = e.current;
    const VkExtent2D got = vk_choose_extent(caps, e.win_w, e.win_h);
    EXPECT_EQ(got.width, e.want.width) << e.win_w;
    EXPECT_EQ(got.height, e.want.height) << e.win_h;
  }
}

class VkPerf : public ::testing::Test {
 protected:
  // These counters are globals that outlive a test, so without the reset, frames from an earlier
  // test would carry over.
  void SetUp() override {
    s_perf_head = 0;
    s_present_idx = 0;
    s_perf_cur = VkPerfFrame{};
  }
  static std::string json(unsigned max, int size = 0xC000) {
    // The '#' fill means the terminating zero must come from vk_perf_json and not from a zeroed
    // buffer.
    std::vector<char> buf(static_cast<size_t>(size), '#');
    const int n = vk_perf_json(buf.data(), size, max);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data()));
    return std::string(buf.data(), static_cast<size_t>(n));
  }
  static int records(const std::string& s) {
    int n = 0;
    for (size_t at = s.find("{\"f\":"); at != std::string::npos; at = s.find("{\"f\":", at + 1))
      ++n;
    return n;
  }
};

TEST_F(VkPerf, RingOfTheLast256Frames) {
  EXPECT_EQ(json(60), "[]");
  s_perf_cur.geo = 3;
  s_perf_cur.alloc_kb = 512;
  vk_perf_finish_frame();
  const std::string one = json(60);
  // With position 0, rfind can match only at the start, which makes it a prefix test.
  EXPECT_EQ(one.rfind("[{\"f\":0,\"qpc\":", 0), 0u) << one;
  EXPECT_NE(one.find("\"alloc_kb\":512,"), std::string::npos) << one;
  EXPECT_NE(one.find("\"geo\":3,\"tex\":0,\"wide\":0,\"wclr\":0}]"), std::string::npos) << one;
  EXPECT_EQ(s_perf_cur.geo, 0u) << "the next frame starts from zero";

  // With the frame above this makes 300, numbered 0 to 299. The ring keeps 256, so the oldest left
  // is 300 - 256 = 44.
  for (int i = 1; i < 300; ++i) vk_perf_finish_frame();
  // 131072 bytes leave 512 for each of the 256 records, so the ring and not the buffer sets the
  // count.
  const std::string all = json(1000, 1 << 17);
  EXPECT_EQ(records(all), 256);
  EXPECT_EQ(all.rfind("[{\"f\":44,", 0), 0u) << all.substr(0, 40);
  EXPECT_NE(all.find("{\"f\":299,"), std::string::npos);
  EXPECT_EQ(all.back(), ']');
  EXPECT_EQ(json(0), "[]");
  // A small limit keeps the newest records, still listed oldest first: 298, then 299.
  const std::string two = json(2);
  EXPECT_EQ(records(two), 2);
  EXPECT_EQ(two.rfind("[{\"f\":298,", 0), 0u);
}

TEST_F(VkPerf, SmallBufferStillClosesTheArray) {
  for (int i = 0; i < 10; ++i) vk_perf_finish_frame();
  // Size 3 has room for just the empty array and its terminating zero; the larger sizes can cut
  // the list at different places.
  for (int size : {3, 40, 300, 600, 1000}) {
    const std::string s = json(10, size);
    ASSERT_FALSE(s.empty());
    EXPECT_LT(s.size(), static_cast<size_t>(size));
    EXPECT_EQ(s.front(), '[');
    EXPECT_EQ(s.back(), ']') << size << ": " << s;
    // Whole records only.
    EXPECT_EQ(s.find("{\"f\":", 0) == std::string::npos || s[s.size() - 2] == '}', true) << s;
  }
}

TEST(VkSlots, ScaleFilterAspectDrawArea) {
  const GrBackend& t = VK_BACKEND;
  EXPECT_STREQ(t.name, "vulkan");
  EXPECT_EQ(t.set_scale, vkb_set_scale);
  EXPECT_EQ(t.get_draw_area, vkb_get_draw_area);
  EXPECT_EQ(t.wide_dump_full, nullptr);
  // The slots below are called on the footing that no device exists, so the test stops here if one
  // does.
  ASSERT_EQ(s_dev, VK_NULL_HANDLE);
  t.set_scale(3);
  EXPECT_EQ(t.scale(), 3);
  // An unsupported scale is refused and the earlier 3 stays; it is not clamped to the nearest
  // valid one.
  t.set_scale(5);
  EXPECT_EQ(t.scale(), 3);
  t.set_scale(0);
  EXPECT_EQ(t.scale(), 3);
  t.set_scale(1);
  t.set_texture_filter(7);
  EXPECT_EQ(t.texture_filter(), 1);
  t.set_texture_filter(0);
  EXPECT_EQ(t.texture_filter(), 0);

  vk_renderer_set_display_aspect(16, 9);
  EXPECT_EQ(s_aspect_num, 16);
  EXPECT_EQ(s_aspect_den, 9);
  // A zero denominator falls back to 4:3 and does not keep the 16:9 just set.
  vk_renderer_set_display_aspect(16, 0);
  EXPECT_EQ(s_aspect_num, 4);
  EXPECT_EQ(s_aspect_den, 3);
  vk_renderer_set_display_aspect(-1, 9);
  EXPECT_EQ(s_aspect_num, 4);

  // Starting from -1 shows that each output is written. The area is the whole VRAM, with inclusive
  // corners.
  int x1 = -1, y1 = -1, x2 = -1, y2 = -1;
  t.get_draw_area(&x1, &y1, &x2, &y2);
  EXPECT_EQ(x1, 0);
  EXPECT_EQ(y1, 0);
  EXPECT_EQ(x2, 1023);
  EXPECT_EQ(y2, 511);
  // Null outputs are allowed, so a caller can ask for a single value.
  t.get_draw_area(nullptr, &y1, nullptr, nullptr);
  t.set_draw_offset(5, 5);
}

}  // namespace
