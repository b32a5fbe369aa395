// The Vulkan back end's choice rules, as pure functions over what the driver
// reports: the physical device and its queue family, the surface format, the
// present mode, the swapchain image count and extent. No state; set-up feeds
// them the queried lists.
#include <algorithm>

#include "gpu/vulkan/gpu_vk_internal.h"

int vk_choose_device(const VkDeviceFacts* devices, uint32_t count, uint32_t* family) {
  int best = -1, best_score = 0;
  uint32_t best_family = 0;
  const uint32_t n = std::min<uint32_t>(count, 8);
  for (uint32_t d = 0; d < n; ++d) {
    const VkDeviceFacts& dev = devices[d];
    const uint32_t nf = std::min<uint32_t>(dev.family_count, 16);
    for (uint32_t f = 0; f < nf; ++f) {
      // The first family with graphics that can present decides the device;
      // later families are not looked at.
      if (!(dev.families[f].flags & VK_QUEUE_GRAPHICS_BIT) || !dev.families[f].can_present)
        continue;
      const int score = dev.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 2 : 1;
      if (score > best_score) {
        best = static_cast<int>(d);
        best_score = score;
        best_family = f;
      }
      break;
    }
  }
  if (best >= 0 && family) *family = best_family;
  return best;
}

int vk_choose_surface_format(const VkSurfaceFormatKHR* formats, uint32_t count) {
  if (count == 0) return -1;
  for (uint32_t i = 0; i < count; ++i)
    if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM &&
        formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
      return static_cast<int>(i);
  return 0;
}

VkPresentModeKHR vk_choose_present_mode(int request, const VkPresentModeKHR* modes,
                                        uint32_t count) {
  const VkPresentModeKHR want =
      request != 0 ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
  const uint32_t n = std::min<uint32_t>(count, 8);
  for (uint32_t i = 0; i < n; ++i)
    if (modes[i] == want) return want;
  return VK_PRESENT_MODE_FIFO_KHR;
}

uint32_t vk_choose_image_count(const VkSurfaceCapabilitiesKHR& caps) {
  uint32_t n = caps.minImageCount + 1;
  if (caps.maxImageCount != 0 && caps.maxImageCount < n) n = caps.maxImageCount;
  // The image arrays keep 8; ask for no more unless the surface insists.
  if (n > static_cast<uint32_t>(kVkMaxSwapImages))
    n = std::max<uint32_t>(caps.minImageCount, kVkMaxSwapImages);
  return n;
}

VkExtent2D vk_choose_extent(const VkSurfaceCapabilitiesKHR& caps, int win_w, int win_h) {
  VkExtent2D e = caps.currentExtent;
  if (e.width == 0xFFFFFFFFu) {
    e.width = win_w > 0 ? static_cast<uint32_t>(win_w) : 0;
    e.height = win_h > 0 ? static_cast<uint32_t>(win_h) : 0;
  }
  // A minimised window reports 0x0: keep it so the caller can wait.
  if (e.width == 0 || e.height == 0) return VkExtent2D{0, 0};
  e.width = std::clamp(e.width, caps.minImageExtent.width,
                       std::max(caps.minImageExtent.width, caps.maxImageExtent.width));
  e.height = std::clamp(e.height, caps.minImageExtent.height,
                        std::max(caps.minImageExtent.height, caps.maxImageExtent.height));
  return e;
}
