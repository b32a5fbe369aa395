// The Vulkan back end on a hidden SDL window under Xvfb with lavapipe, the
// validation layer switched on from the environment (the instance asks for
// none) and logging every error and warning to a file each test reads back:
// creation, shutdown and a second creation; the scale fixed at creation;
// lists the driver reports empty; the pipeline cache, the blend entries, the
// stencil modes and the pack dispatch drawn and read back; the staging cache,
// the drain, layout tracking and vertex compaction.
#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "gpu/vulkan/gpu_vk_internal.h"
#include "gpu/vulkan/gpu_vk_x11.h"
#include "tests/gpu/window/vk_validation.h"
#include "tests/gpu/window/vk_window.h"
#include "tests/gpu/window/vk_x11_probe.h"

// The suite pins lavapipe and the validation layer in memory: the loader
// unloads them with each instance, and leak reports of an unloaded library
// can no longer be told apart from ours. Pinned, what they keep for the life
// of the process stays reachable.

// SDL's loader entry, wrapped (see cmake/tests.cmake): a test may make the
// driver report an empty device, format or present-mode list, or an
// out-of-date swapchain at the next acquire.
namespace vk_fakes {
bool no_devices = false, no_formats = false, no_modes = false, zero_extent = false;
const char* hidden = nullptr;  // an entry point the driver "lacks"
bool fail_map = false, fail_submit = false;
bool acquire_out_of_date = false;  // the next acquire only
PFN_vkAcquireNextImageKHR real_acquire = nullptr;
PFN_vkGetInstanceProcAddr real_gipa = nullptr;
PFN_vkGetDeviceProcAddr real_gdpa = nullptr;
PFN_vkMapMemory real_map = nullptr;
PFN_vkQueueSubmit real_submit = nullptr;
PFN_vkEnumeratePhysicalDevices real_devices = nullptr;
PFN_vkGetPhysicalDeviceSurfaceFormatsKHR real_formats = nullptr;
PFN_vkGetPhysicalDeviceSurfacePresentModesKHR real_modes = nullptr;
PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR real_caps = nullptr;

// Each forwards to the driver unless its flag is set at the time of the call.
VKAPI_ATTR VkResult VKAPI_CALL devices(VkInstance inst, uint32_t* n, VkPhysicalDevice* out) {
  if (!no_devices) return real_devices(inst, n, out);
  *n = 0;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL formats(VkPhysicalDevice phys, VkSurfaceKHR surface, uint32_t* n,
                                       VkSurfaceFormatKHR* out) {
  if (!no_formats) return real_formats(phys, surface, n, out);
  *n = 0;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL modes(VkPhysicalDevice phys, VkSurfaceKHR surface, uint32_t* n,
                                     VkPresentModeKHR* out) {
  if (!no_modes) return real_modes(phys, surface, n, out);
  *n = 0;
  return VK_SUCCESS;
}
// A minimised window: the surface reports a 0x0 extent.
VKAPI_ATTR VkResult VKAPI_CALL caps(VkPhysicalDevice phys, VkSurfaceKHR surface,
                                    VkSurfaceCapabilitiesKHR* out) {
  const VkResult r = real_caps(phys, surface, out);
  if (zero_extent) out->currentExtent = {0, 0};
  return r;
}

template <typename Fn>
PFN_vkVoidFunction forward(VkInstance inst, const char* name, Fn* real, Fn fake) {
  *real = reinterpret_cast<Fn>(real_gipa(inst, name));
  return *real ? reinterpret_cast<PFN_vkVoidFunction>(fake) : nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL map(VkDevice dev, VkDeviceMemory mem, VkDeviceSize off,
                                   VkDeviceSize size, VkMemoryMapFlags flags, void** out) {
  if (fail_map) return VK_ERROR_MEMORY_MAP_FAILED;
  return real_map(dev, mem, off, size, flags, out);
}
VKAPI_ATTR VkResult VKAPI_CALL submit(VkQueue q, uint32_t n, const VkSubmitInfo* si, VkFence f) {
  if (fail_submit) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return real_submit(q, n, si, f);
}

VKAPI_ATTR VkResult VKAPI_CALL acquire(VkDevice dev, VkSwapchainKHR sc, uint64_t timeout,
                                       VkSemaphore sem, VkFence fence, uint32_t* index) {
  if (acquire_out_of_date) {
    acquire_out_of_date = false;
    return VK_ERROR_OUT_OF_DATE_KHR;
  }
  return real_acquire(dev, sc, timeout, sem, fence, index);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL gdpa(VkDevice dev, const char* name) {
  if (hidden && std::strcmp(name, hidden) == 0) return nullptr;
  if (std::strcmp(name, "vkMapMemory") == 0) {
    real_map = reinterpret_cast<PFN_vkMapMemory>(real_gdpa(dev, name));
    return reinterpret_cast<PFN_vkVoidFunction>(map);
  }
  if (std::strcmp(name, "vkQueueSubmit") == 0) {
    real_submit = reinterpret_cast<PFN_vkQueueSubmit>(real_gdpa(dev, name));
    return reinterpret_cast<PFN_vkVoidFunction>(submit);
  }
  if (std::strcmp(name, "vkAcquireNextImageKHR") == 0) {
    real_acquire = reinterpret_cast<PFN_vkAcquireNextImageKHR>(real_gdpa(dev, name));
    return reinterpret_cast<PFN_vkVoidFunction>(acquire);
  }
  return real_gdpa(dev, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL gipa(VkInstance inst, const char* name) {
  if (hidden && std::strcmp(name, hidden) == 0) return nullptr;
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0)
    return forward(inst, name, &real_gdpa, &gdpa);
  if (std::strcmp(name, "vkEnumeratePhysicalDevices") == 0)
    return forward(inst, name, &real_devices, &devices);
  if (std::strcmp(name, "vkGetPhysicalDeviceSurfaceFormatsKHR") == 0)
    return forward(inst, name, &real_formats, &formats);
  if (std::strcmp(name, "vkGetPhysicalDeviceSurfacePresentModesKHR") == 0)
    return forward(inst, name, &real_modes, &modes);
  if (std::strcmp(name, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR") == 0)
    return forward(inst, name, &real_caps, &caps);
  return real_gipa(inst, name);
}
}  // namespace vk_fakes

extern "C" {
void* __real_SDL_Vulkan_GetVkGetInstanceProcAddr(void);
void* __wrap_SDL_Vulkan_GetVkGetInstanceProcAddr(void) {
  vk_fakes::real_gipa =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(__real_SDL_Vulkan_GetVkGetInstanceProcAddr());
  if (!vk_fakes::real_gipa) return nullptr;
  return reinterpret_cast<void*>(vk_fakes::gipa);
}
}

namespace {

vk_window::SuiteWindow g_suite;
SDL_Window*& g_window = g_suite.window;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string new_validation_messages() { return g_suite.fresh_messages(); }

struct Vert {
  float x, y, r, g, b, a;
};
static_assert(sizeof(Vert) == kVkVertexBytes, "untextured vertex stride");

class VkSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_suite.open("vk", "vk test", 0); }
  static void TearDownTestSuite() { g_suite.close(); }
  void SetUp() override {
    ASSERT_NE(g_window, nullptr);
    vk_fakes::no_devices = vk_fakes::no_formats = vk_fakes::no_modes = false;
    vk_fakes::zero_extent = false;
    vk_fakes::hidden = nullptr;
    vk_fakes::fail_map = vk_fakes::fail_submit = false;
    new_validation_messages();
  }
  void TearDown() override {
    vk_renderer_shutdown();
    vkb_set_scale(1);
    EXPECT_EQ(new_validation_messages(), "");
  }

  // Creation with its standard output.
  static int create(std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    const int ok = vk_context_create(g_window);
    const std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return ok;
  }

  // Copies a 1x rectangle of an image (in TRANSFER_SRC after this) into a
  // staging buffer and drains; returns the mapped bytes, row pitch w * bpp.
  static const uint8_t* read_back(VkImage img, VkImageLayout* layout, int x, int y, int w, int h,
                                  int bpp, VkBuffer* buf, VkDeviceMemory* mem) {
    void* map = nullptr;
    if (!make_staging(static_cast<VkDeviceSize>(w) * h * bpp, buf, mem, &map)) return nullptr;
    VkCommandBuffer cb = vk_work_cb();
    img_to_src(cb, img, layout);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {x, y, 0};
    region.imageExtent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
    p_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, *buf, 1, &region);
    vk_gpu_sync_internal();
    return static_cast<const uint8_t*>(map);
  }

  // One quad (0,0)-(16,16) in VRAM pixels of an untextured pipeline.
  static void draw_quad(VkCommandBuffer cb, int blend, int stencil, int no_colour, float c,
                        uint32_t first) {
    Vert* v = reinterpret_cast<Vert*>(s_vmap) + first;
    const float xy[6][2] = {{0, 0}, {16, 0}, {0, 16}, {16, 0}, {0, 16}, {16, 16}};
    for (int i = 0; i < 6; ++i) v[i] = Vert{xy[i][0], xy[i][1], c, c, c, 0.0f};
    VkPipeline p = get_pipeline(0, blend, stencil, no_colour);
    ASSERT_NE(p, VK_NULL_HANDLE);
    p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    const float pc[3] = {0.5f / s_scale - 1.0f / 64.0f, 0.0f, 512.0f};
    p_vkCmdPushConstants(cb, s_pl_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof pc, pc);
    const VkDeviceSize off = 0;
    p_vkCmdBindVertexBuffers(cb, 0, 1, &s_vbuf, &off);
    p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    p_vkCmdDraw(cb, 6, 1, first, 0);
  }

  static VkCommandBuffer begin_target_pass() {
    VkCommandBuffer cb = vk_work_cb();
    img_to_attach(cb, s_vram_img, &s_vram_layout);
    VkRenderPassBeginInfo rb{};
    rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rb.renderPass = s_rpass;
    rb.framebuffer = s_fbo;
    rb.renderArea.extent = {1024u * s_scale, 512u * s_scale};
    p_vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    const VkViewport vp{0, 0, 1024.0f * s_scale, 512.0f * s_scale, 0, 1};
    p_vkCmdSetViewport(cb, 0, 1, &vp);
    const VkRect2D sc{{0, 0}, {1024u * s_scale, 512u * s_scale}};
    p_vkCmdSetScissor(cb, 0, 1, &sc);
    return cb;
  }
};

TEST_F(VkSetup, CreatesReportsShutsDownAndCreatesAgain) {
  for (int round = 0; round < 2; ++round) {
    std::string out;
    ASSERT_EQ(create(&out), 1) << out;
    EXPECT_NE(out.find("tarnwheel: vulkan: device = "), std::string::npos) << out;
    EXPECT_NE(out.find("tarnwheel: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines "
                       "ready\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(s_ctx_ok, 1);
    EXPECT_EQ(s_ready, 1);
    EXPECT_EQ(s_ovl_ready, 1);
    EXPECT_GT(s_sc_count, 0u);
    EXPECT_LE(s_sc_count, static_cast<uint32_t>(kVkMaxSwapImages));
    EXPECT_EQ(s_sc_extent.width, 320u);
    EXPECT_EQ(s_sc_extent.height, 240u);
    EXPECT_NE(s_pipe_pack, VK_NULL_HANDLE);
    EXPECT_EQ(s_work_cb, VK_NULL_HANDLE) << "creation drains its clears";
    EXPECT_NE(read_file("/proc/self/maps").find("libVkLayer_khronos_validation.so"),
              std::string::npos)
        << "the validation layer is not loaded";
    vk_renderer_shutdown();
    EXPECT_EQ(s_dev, VK_NULL_HANDLE);
    EXPECT_EQ(s_ctx_ok, 0);
    EXPECT_EQ(s_ready, 0);
  }
}

// Presents go through an X connection of the surface's own, the only one
// whose request length is capped at the classic 256 KB, so that lavapipe
// sends a frame in requests the server reads fast. SDL's connection keeps
// BIG-REQUESTS: a 1 MB request on it goes through.
TEST_F(VkSetup, OnlyTheSurfaceConnectionHasTheClassicRequestLength) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(create(), 1);
    xcb_connection_t* own = vk_x11_surface_connection();
    ASSERT_NE(own, nullptr) << "the surface was made on SDL's connection";
    EXPECT_EQ(xcb_get_maximum_request_length(own), 65535u);
    EXPECT_TRUE(vk_x11_probe::sdl_sends_large_request(g_window, size_t{1} << 20));
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
    EXPECT_EQ(xcb_connection_has_error(own), 0);
    vk_renderer_shutdown();
    EXPECT_EQ(vk_x11_surface_connection(), nullptr);
  }
}

// The window opener's call: a ready context with the table in hand; a
// creation that fails (forced: no devices) answers 0 after its message, and
// the shutdown the window opener then calls gives everything back, so the
// player's Vulkan choice ends on the software path.
TEST_F(VkSetup, HostCallIsReadyOrFailsCleanlyForTheSoftwareFallback) {
  ASSERT_EQ(vk_backend_get(), &VK_BACKEND);
  testing::internal::CaptureStdout();
  EXPECT_EQ(vk_renderer_init_context(g_window), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ready"), std::string::npos) << out;
  EXPECT_EQ(s_ctx_ok, 1);
  vk_renderer_shutdown();

  vk_fakes::no_devices = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(vk_renderer_init_context(g_window), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: vulkan: no Vulkan physical devices"), std::string::npos) << out;
  EXPECT_EQ(s_ctx_ok, 0);
  vk_renderer_shutdown();
  EXPECT_EQ(s_dev, VK_NULL_HANDLE);
  EXPECT_EQ(s_instance, VK_NULL_HANDLE);
  vk_fakes::no_devices = false;
}

TEST_F(VkSetup, EmptyListsFailCreationWithAMessage) {
  struct Case {
    bool* flag;
    const char* message;
  } cases[] = {{&vk_fakes::no_devices, "no Vulkan physical devices"},
               {&vk_fakes::no_formats, "surface reports no formats"},
               {&vk_fakes::no_modes, "surface reports no present modes"}};
  for (const Case& c : cases) {
    *c.flag = true;
    std::string out;
    EXPECT_EQ(create(&out), 0) << c.message;
    EXPECT_NE(out.find(std::string("tarnwheel: vulkan: ") + c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("ready"), std::string::npos) << out;
    EXPECT_EQ(s_ctx_ok, 0);
    EXPECT_EQ(s_swapchain, VK_NULL_HANDLE);
    vk_renderer_shutdown();
    EXPECT_EQ(s_instance, VK_NULL_HANDLE);
    *c.flag = false;
  }
  // A working creation afterwards.
  EXPECT_EQ(create(), 1);
}

// A minimised window gets no swapchain yet; a later attempt makes it.
TEST_F(VkSetup, MinimisedWindowCreatesWithoutASwapchainUntilRetried) {
  vk_fakes::zero_extent = true;
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  EXPECT_EQ(s_swapchain, VK_NULL_HANDLE);
  EXPECT_EQ(s_sc_count, 0u);
  EXPECT_EQ(vk_swapchain_image(0), VK_NULL_HANDLE) << "no image to acquire";
  EXPECT_EQ(s_ovl_ready, 1);
  EXPECT_EQ(create_swapchain(), 2) << "still minimised";
  vk_fakes::zero_extent = false;
  EXPECT_EQ(create_swapchain(), 1);
  EXPECT_NE(s_swapchain, VK_NULL_HANDLE);
  EXPECT_NE(vk_swapchain_image(0), VK_NULL_HANDLE);
}

// A recreation that fails keeps the swapchain in use; one that succeeds
// replaces it. Indexes at or past the kept images are failed acquires.
TEST_F(VkSetup, RecreationReplacesTheSwapchainOnlyOnSuccess) {
  ASSERT_EQ(create(), 1);
  const VkSwapchainKHR first = s_swapchain;
  const uint32_t count = s_sc_count;
  ASSERT_GT(count, 0u);
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(vk_swapchain_image(i), s_sc_images[i]);
  EXPECT_EQ(vk_swapchain_image(count), VK_NULL_HANDLE);
  EXPECT_EQ(vk_swapchain_image(kVkMaxSwapImages), VK_NULL_HANDLE);

  vk_fakes::no_modes = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(create_swapchain(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(s_swapchain, first);
  EXPECT_EQ(s_sc_count, count);
  vk_fakes::no_modes = false;
  vk_renderer_set_present_mode(0);
  EXPECT_EQ(create_swapchain(), 1);
  EXPECT_NE(s_swapchain, VK_NULL_HANDLE);
  EXPECT_NE(s_swapchain, first);
  vk_renderer_set_present_mode(1);
}

// An entry point the driver lacks fails creation with its name; what was
// made is released by shutdown, with nothing of the earlier creation's
// entry points used.
TEST_F(VkSetup, MissingEntryPointsFailWithTheirNames) {
  for (const char* name : {"vkCreateInstance", "vkGetDeviceProcAddr", "vkDestroySurfaceKHR",
                           "vkGetSwapchainImagesKHR", "vkCmdClearAttachments"}) {
    vk_fakes::hidden = name;
    std::string out;
    EXPECT_EQ(create(&out), 0) << name;
    EXPECT_NE(out.find(std::string("tarnwheel: vulkan: missing ") + name + "\n"),
              std::string::npos)
        << out;
    vk_renderer_shutdown();
    EXPECT_EQ(s_dev, VK_NULL_HANDLE);
    EXPECT_EQ(s_instance, VK_NULL_HANDLE);
    EXPECT_EQ(new_validation_messages(), "") << name;
  }
  vk_fakes::hidden = nullptr;
  EXPECT_EQ(create(), 1);
}

TEST_F(VkSetup, ScaleOfTheImagesChangesOnlyAtCreation) {
  vkb_set_scale(2);
  ASSERT_EQ(create(), 1);
  EXPECT_EQ(vkb_scale(), 2);
  vkb_set_scale(3);
  EXPECT_EQ(vkb_scale(), 2) << "the images are still 2x";
  vkb_set_scale(7);
  vk_renderer_shutdown();
  ASSERT_EQ(create(), 1);
  EXPECT_EQ(vkb_scale(), 3);
  // The internal target is 3x: a pixel at (3071, 1535) exists.
  VkBuffer buf;
  VkDeviceMemory mem;
  const uint8_t* px = read_back(s_vram_img, &s_vram_layout, 3071, 1535, 1, 1, 4, &buf, &mem);
  ASSERT_NE(px, nullptr);
  staging_release(buf, mem);
}

TEST_F(VkSetup, PipelineCacheCreatesOncePerKey) {
  ASSERT_EQ(create(), 1);
  // What creation made (the upload stamp's pipeline) stays; one key adds one.
  VkPipeline made[kVkPipeCache];
  for (int i = 0; i < kVkPipeCache; ++i) made[i] = s_pipe_cache[i];
  const uint32_t before = s_pipe_created;
  VkPipeline a = get_pipeline(1, 3, 2, 0);
  VkPipeline b = get_pipeline(1, 3, 2, 0);
  ASSERT_NE(a, VK_NULL_HANDLE);
  EXPECT_EQ(a, b);
  EXPECT_EQ(s_pipe_created - before, 1u);
  EXPECT_EQ(s_pipe_cache[82], a);
  EXPECT_EQ(made[82], VK_NULL_HANDLE);
  for (int i = 0; i < kVkPipeCache; ++i) {
    if (i != 82) {
      EXPECT_EQ(s_pipe_cache[i], made[i]) << i;
    }
  }
  // Every kind builds with every stencil mode and the stencil-only form.
  for (int kind = 0; kind < 3; ++kind)
    for (int stencil = 0; stencil < 3; ++stencil)
      EXPECT_NE(get_pipeline(kind, 2, stencil, stencil == 1), VK_NULL_HANDLE) << kind << stencil;
  EXPECT_EQ(get_pipeline(3, 0, 0, 0), VK_NULL_HANDLE);
}

TEST_F(VkSetup, BlendEntriesOverADestination) {
  ASSERT_EQ(create(), 1);
  struct Case {
    int blend;
    int expect;  // 8-bit result of 0.8 over 0.4
  } cases[] = {{1, 148}, {4, 146}, {3, 0}, {2, 255}, {0, 200}};
  // The untextured program writes whole 5-bit steps (k * 8): 0.8 lands on
  // 200, 0.4 on 96.
  for (const Case& c : cases) {
    VkCommandBuffer cb = begin_target_pass();
    draw_quad(cb, 0, 0, 0, 0.4f, 0);
    draw_quad(cb, c.blend, 0, 0, 0.8f, 6);
    p_vkCmdEndRenderPass(cb);
    VkBuffer buf;
    VkDeviceMemory mem;
    const uint8_t* px = read_back(s_vram_img, &s_vram_layout, 4, 4, 1, 1, 4, &buf, &mem);
    ASSERT_NE(px, nullptr);
    EXPECT_NEAR(px[0], c.expect, 1) << "blend " << c.blend;
    EXPECT_NEAR(px[2], c.expect, 1) << "blend " << c.blend;
    staging_release(buf, mem);
  }
}

TEST_F(VkSetup, StencilModeTwoDrawsOncePerPixel) {
  ASSERT_EQ(create(), 1);
  VkCommandBuffer cb = begin_target_pass();
  draw_quad(cb, 0, 2, 0, 0.2f, 0);  // stencil 0 -> drawn, turned to 1
  draw_quad(cb, 0, 2, 0, 0.6f, 6);  // nothing: stencil is 1 now
  draw_quad(cb, 0, 1, 0, 0.8f, 12);  // mask check: nothing either
  p_vkCmdEndRenderPass(cb);
  VkBuffer buf;
  VkDeviceMemory mem;
  const uint8_t* px = read_back(s_vram_img, &s_vram_layout, 8, 8, 1, 1, 4, &buf, &mem);
  ASSERT_NE(px, nullptr);
  EXPECT_NEAR(px[0], 48, 1);  // 0.2 as a whole 5-bit step
  staging_release(buf, mem);

  // No-colour passes change only the stencil: mode 0 writes reference 0
  // back, colour untouched; then mode 1 draws again.
  cb = begin_target_pass();
  draw_quad(cb, 0, 0, 1, 0.9f, 0);
  p_vkCmdEndRenderPass(cb);
  px = read_back(s_vram_img, &s_vram_layout, 8, 8, 1, 1, 4, &buf, &mem);
  ASSERT_NE(px, nullptr);
  EXPECT_NEAR(px[0], 48, 1);
  staging_release(buf, mem);
  cb = begin_target_pass();
  draw_quad(cb, 0, 1, 0, 0.8f, 0);
  p_vkCmdEndRenderPass(cb);
  px = read_back(s_vram_img, &s_vram_layout, 8, 8, 1, 1, 4, &buf, &mem);
  ASSERT_NE(px, nullptr);
  EXPECT_NEAR(px[0], 200, 1);
  staging_release(buf, mem);
}

TEST_F(VkSetup, PackDispatchStopsAtColumn1023) {
  ASSERT_EQ(create(), 1);
  VkCommandBuffer cb = vk_work_cb();
  img_to(cb, s_vram_img, &s_vram_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue colour{{1.0f, 0.5f, 0.0f, 1.0f}};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  p_vkCmdClearColorImage(cb, s_vram_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
  img_to_read(cb, s_vram_img, &s_vram_layout);
  img_to(cb, s_raw_img, &s_raw_layout, VK_IMAGE_LAYOUT_GENERAL);
  p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, s_pipe_pack);
  p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, s_pl_pack, 0, 1, &s_ds_pack, 0,
                            nullptr);
  // 16 x 8 from x 1016: 8 columns past the edge (a group spans 64 x 8).
  const int32_t pc[5] = {s_scale, 1016, 10, 1016 + 16, 18};
  p_vkCmdPushConstants(cb, s_pl_pack, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
  p_vkCmdDispatch(cb, 1, 1, 1);
  VkBuffer buf;
  VkDeviceMemory mem;
  const uint8_t* bytes = read_back(s_raw_img, &s_raw_layout, 0, 0, 1024, 512, 2, &buf, &mem);
  ASSERT_NE(bytes, nullptr);
  const uint16_t* words = reinterpret_cast<const uint16_t*>(bytes);
  int packed = 0, stray = 0;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) {
      const uint16_t w = words[y * 1024 + x];
      const bool inside = x >= 1016 && y >= 10 && y < 18;
      if (inside) {
        EXPECT_EQ(w, 0x821F) << x << "," << y;
        ++packed;
      } else if (w != 0) {
        ++stray;
      }
    }
  EXPECT_EQ(packed, 64);
  EXPECT_EQ(stray, 0);
  staging_release(buf, mem);
}

TEST_F(VkSetup, StagingCacheTakesTheSmallestFitAndOverflowsUncached) {
  ASSERT_EQ(create(), 1);
  VkBuffer big, mid, b;
  VkDeviceMemory big_m, mid_m, m;
  void* map;
  ASSERT_EQ(make_staging(1 << 20, &big, &big_m, &map), 1);
  ASSERT_EQ(make_staging(512 << 10, &mid, &mid_m, &map), 1);
  staging_release(big, big_m);
  staging_release(mid, mid_m);
  const uint32_t allocs = s_perf_cur.alloc;
  ASSERT_EQ(make_staging(300 << 10, &b, &m, &map), 1);
  EXPECT_EQ(b, mid);
  EXPECT_EQ(s_perf_cur.alloc, allocs) << "reused, not created";
  staging_release(b, m);
  staging_destroy(big, big_m);
  staging_destroy(mid, mid_m);

  // Fill the cache with buffers in use; the 17th is uncached.
  std::vector<VkBuffer> bufs;
  std::vector<VkDeviceMemory> mems;
  for (int i = 0; i < kVkStagingEntries; ++i) {
    ASSERT_EQ(make_staging(2 << 20, &b, &m, &map), 1);
    bufs.push_back(b);
    mems.push_back(m);
  }
  ASSERT_EQ(make_staging(4096, &b, &m, &map), 1);
  std::memset(map, 0x5A, 4096);  // mapped and writable
  for (const VkStagingEntry& e : s_staging_cache) EXPECT_NE(e.buf, b);
  staging_release(b, m);  // destroyed now: the layer reports a leak otherwise
  for (size_t i = 0; i < bufs.size(); ++i) staging_release(bufs[i], mems[i]);
  int cached = 0;
  for (const VkStagingEntry& e : s_staging_cache) cached += e.buf != VK_NULL_HANDLE;
  EXPECT_EQ(cached, kVkStagingEntries);
  // staging_destroy frees a cached entry at once.
  staging_destroy(s_staging_cache[0].buf, s_staging_cache[0].mem);
  EXPECT_EQ(s_staging_cache[0].buf, VK_NULL_HANDLE);
}

// A buffer that cannot be mapped is no buffer: the staging request fails
// and releases what it made (the layer reports leaks at device
// destruction), the mapped-buffer helper says so. A refused submit is
// logged and the drain still recycles.
TEST_F(VkSetup, FailedMapAndSubmitAreReported) {
  ASSERT_EQ(create(), 1);
  vk_fakes::fail_map = true;
  VkBuffer b = VK_NULL_HANDLE;
  VkDeviceMemory m = VK_NULL_HANDLE;
  void* map = reinterpret_cast<void*>(1);
  const uint32_t allocs = s_perf_cur.alloc;
  EXPECT_EQ(make_staging(4096, &b, &m, &map), 0);
  EXPECT_EQ(b, VK_NULL_HANDLE);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(s_perf_cur.alloc, allocs);
  for (const VkStagingEntry& e : s_staging_cache) EXPECT_EQ(e.buf, VK_NULL_HANDLE);
  testing::internal::CaptureStdout();
  EXPECT_EQ(create_buffer_mapped(4096, &b, &m, &map), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tarnwheel: vulkan: vertex buffer memory failed\n");
  vk_fakes::fail_map = false;
  EXPECT_EQ(make_staging(4096, &b, &m, &map), 1);
  staging_release(b, m);

  vk_fakes::fail_submit = true;
  VkCommandBuffer cb = vk_work_cb();
  img_to(cb, s_up_img, &s_up_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  testing::internal::CaptureStdout();
  vk_gpu_sync_internal();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: vulkan: one-shot work submit failed"), std::string::npos) << out;
  EXPECT_EQ(s_work_cb, VK_NULL_HANDLE);
  EXPECT_EQ(s_work_pending, 0);
  vk_fakes::fail_submit = false;
  // The next work goes through.
  s_up_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  img_to(vk_work_cb(), s_up_img, &s_up_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  vk_gpu_sync_internal();
}

TEST_F(VkSetup, DrainLayoutsAndVertexCompaction) {
  ASSERT_EQ(create(), 1);
  // An empty drain: no submit, no wait, yet pending buffers come back and
  // the blit ring restarts.
  VkBuffer b;
  VkDeviceMemory m;
  void* map;
  ASSERT_EQ(make_staging(4096, &b, &m, &map), 1);
  vk_defer_staging(b, m);
  s_ds_blit_idx = 17;
  const VkPerfFrame before = s_perf_cur;
  vk_gpu_sync_internal();
  EXPECT_EQ(s_perf_cur.submit, before.submit);
  EXPECT_EQ(s_perf_cur.wait_us, before.wait_us);
  EXPECT_EQ(s_perf_cur.sync, before.sync + 1);
  EXPECT_EQ(s_pending_n, 0);
  EXPECT_EQ(s_ds_blit_idx, 0);
  bool released = false;
  for (const VkStagingEntry& e : s_staging_cache)
    if (e.buf == b) released = e.in_use == 0;
  EXPECT_TRUE(released);

  // Work recorded: one submit at the drain.
  VkCommandBuffer cb = vk_work_cb();
  ASSERT_NE(cb, VK_NULL_HANDLE);
  EXPECT_EQ(vk_work_cb(), cb) << "one open buffer";
  const uint32_t barriers = s_barrier_count;
  VkImageLayout now = s_up_layout;
  img_to(cb, s_up_img, &s_up_layout, now);
  EXPECT_EQ(s_barrier_count, barriers) << "no barrier for an unchanged layout";
  img_to(cb, s_up_img, &s_up_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EXPECT_EQ(s_barrier_count, barriers + 1);
  EXPECT_EQ(s_up_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const uint32_t submits = s_perf_cur.submit;
  vk_gpu_sync_internal();
  EXPECT_EQ(s_perf_cur.submit, submits + 1);
  EXPECT_EQ(s_work_cb, VK_NULL_HANDLE);
  EXPECT_EQ(s_work_pending, 0);

  // Ten untextured and three textured vertices recorded but not drawn move
  // to the start.
  for (int i = 0; i < 10 * kVkVertexBytes; ++i) s_vmap[100 * kVkVertexBytes + i] = uint8_t(i * 7);
  for (int i = 0; i < 3 * kVkTexVertexBytes; ++i) s_tmap[50 * kVkTexVertexBytes + i] = uint8_t(i);
  s_vbase = 100;
  s_vcount = 10;
  s_tbase = 50;
  s_tcount = 3;
  vk_gpu_sync_internal();
  EXPECT_EQ(s_vbase, 0u);
  EXPECT_EQ(s_tbase, 0u);
  for (int i = 0; i < 10 * kVkVertexBytes; ++i) ASSERT_EQ(s_vmap[i], uint8_t(i * 7)) << i;
  for (int i = 0; i < 3 * kVkTexVertexBytes; ++i) ASSERT_EQ(s_tmap[i], uint8_t(i)) << i;
  s_vcount = s_tcount = 0;
}

}  // namespace
