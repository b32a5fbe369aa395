// The Vulkan back end's top module: the creation of the shared renderer
// state (gpu_vk_memory.cpp owns it) on the game window (loader, instance
// and surface, device and queue family, command pools, frame
// synchronisation, the first swapchain, render targets, descriptors,
// layouts, modules, vertex buffers), the VK_BACKEND table with its simple
// slots and the native-wide slots (configure, target, clears and row
// read-back over the surfaces of gpu_vk_wide.cpp), the host setters and
// shutdown. Every other Vulkan module is below it; none calls it.
//
// State: whether the loader library is loaded and whether every device entry
// point is. Invariants: s_scale (the images' scale) changes only when a
// context is created, s_scale_req holds what the front end asked for; a
// new creation never calls through the entry points of an earlier one;
// shutdown leaves s_dev null. Emulation thread only.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gpu/shared/render_backend.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "gpu/vulkan/gpu_vk_internal.h"
#include "gpu/vulkan/gpu_vk_x11.h"
#include "gpu/vulkan/gpu_vk_wide.h"
#include "gpu/software/gpu_wide_rules.h"

namespace {

// Set after the first successful library load and never cleared: shutdown leaves the library
// loaded, so a later creation skips that step.
bool s_lib_loaded = false;
// Every device entry point is loaded: shutdown may use them all.
bool s_dev_fns_ok = false;

// Logs the name and returns 0, the loaders' failure value, so the load macros can report and leave
// in one statement. A name too long for the buffer is cut by snprintf, not overrun.
int missing(const char* name) {
  char msg[96];
  std::snprintf(msg, sizeof msg, "missing %s", name);
  vk_log(msg);
  return 0;
}

// Runs before an instance exists. Vulkan resolves only its global commands, such as
// vkCreateInstance, through a null instance; anything else belongs in load_instance or
// load_device. Returns 0 at the first name that does not resolve.
int load_global(PFN_vkGetInstanceProcAddr gipa) {
#define VK_LOAD(name)                                                              \
  p_##name = reinterpret_cast<PFN_##name>(gipa(VK_NULL_HANDLE, #name)); \
  if (!p_##name) return missing(#name);
  // The list applies the macro to each of its names: vkCreateInstance becomes an assignment to
  // p_vkCreateInstance, a lookup of the string "vkCreateInstance" and a null check. A new entry
  // point therefore needs its list entry and its p_ pointer, but no change here.
  VK_GLOBAL_FUNCS(VK_LOAD)
#undef VK_LOAD
  return 1;
}

// Needs s_instance. It must succeed before load_device, which resolves its names through
// p_vkGetDeviceProcAddr.
int load_instance(PFN_vkGetInstanceProcAddr gipa) {
#define VK_LOAD(name)                                                         \
  p_##name = reinterpret_cast<PFN_##name>(gipa(s_instance, #name)); \
  if (!p_##name) return missing(#name);
  VK_INSTANCE_FUNCS(VK_LOAD)
#undef VK_LOAD
  return 1;
}

// Pointers fetched through vkGetDeviceProcAddr are valid for s_dev alone. The flag is set only
// after the last name resolves, so a failure halfway leaves it false and shutdown takes the short
// path through release_partial.
int load_device(void) {
#define VK_LOAD(name)                                                                   \
  p_##name = reinterpret_cast<PFN_##name>(p_vkGetDeviceProcAddr(s_dev, #name)); \
  if (!p_##name) return missing(#name);
  VK_DEVICE_FUNCS(VK_LOAD)
#undef VK_LOAD
  s_dev_fns_ok = true;
  return 1;
}

// A new creation never calls through the entry points of an earlier one.
void forget_entry_points(void) {
// The nulls matter to release_partial, which tests a pointer before calling it: after a creation
// that fails before load_instance it finds null, not a stale address. The global pointers are left
// alone because load_global assigns them again.
#define VK_FORGET(name) p_##name = nullptr;
  VK_INSTANCE_FUNCS(VK_FORGET)
  VK_DEVICE_FUNCS(VK_FORGET)
#undef VK_FORGET
  s_dev_fns_ok = false;
}

// Collects plain facts about each device and its queue families, lets vk_choose_device decide,
// then stores the choice in s_phys, s_qfam and s_memprops. Needs s_surface, because present
// support is a property of a family and a surface together. Returns 0 if no device suits.
int pick_device(void) {
  VkPhysicalDevice devs[8];
  uint32_t n = 8;
  const VkResult r = p_vkEnumeratePhysicalDevices(s_instance, &n, devs);
  // VK_INCOMPLETE only means there are more than eight devices. The eight that were returned are
  // still valid, and the choice is made among them.
  if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || n == 0) {
    vk_log("no Vulkan physical devices");
    return 0;
  }
  // Declared outside the loop because each entry of facts refers to its row of fams, which must
  // still be there when vk_choose_device reads it.
  VkQueueFamilyFacts fams[8][16];
  VkDeviceFacts facts[8];
  VkPhysicalDeviceProperties props[8];
  for (uint32_t d = 0; d < n; ++d) {
    p_vkGetPhysicalDeviceProperties(devs[d], &props[d]);
    VkQueueFamilyProperties qf[16];
    uint32_t nq = 16;
    p_vkGetPhysicalDeviceQueueFamilyProperties(devs[d], &nq, qf);
    for (uint32_t q = 0; q < nq; ++q) {
      // Stays false for a family without graphics, which is never asked: one queue both draws and
      // presents, so such a family cannot be chosen anyway.
      VkBool32 present = VK_FALSE;
      if (qf[q].queueFlags & VK_QUEUE_GRAPHICS_BIT)
        p_vkGetPhysicalDeviceSurfaceSupportKHR(devs[d], q, s_surface, &present);
      fams[d][q] = VkQueueFamilyFacts{qf[q].queueFlags, present == VK_TRUE};
    }
    facts[d] = VkDeviceFacts{props[d].deviceType, fams[d], nq};
  }
  uint32_t family = 0;
  // The result indexes devs and props alike; a negative one means no device qualified, and family
  // is then not used.
  const int chosen = vk_choose_device(facts, n, &family);
  if (chosen < 0) {
    vk_log("no graphics+present queue family");
    return 0;
  }
  s_phys = devs[chosen];
  s_qfam = family;
  p_vkGetPhysicalDeviceMemoryProperties(s_phys, &s_memprops);
  std::printf("tarnwheel: vulkan: device = %s\n", props[chosen].deviceName);
  std::fflush(stdout);
  return 1;
}

// Builds what drawing needs on top of s_vram_img, which must already exist. It stops with 0 at the
// first failure and frees nothing itself: the finished objects stay in their globals, where
// vk_renderer_shutdown finds them.
int create_render_targets(void) {
  // Size of the scaled images: at scale 1 they are 1024 x 512, at scale 4 they are 4096 x 2048.
  const uint32_t w = 1024u * static_cast<uint32_t>(s_scale);
  const uint32_t h = 512u * static_cast<uint32_t>(s_scale);
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = s_vram_img;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = VK_FORMAT_R8G8B8A8_UNORM;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (p_vkCreateImageView(s_dev, &vi, nullptr, &s_vram_view) != VK_SUCCESS) {
    s_vram_view = VK_NULL_HANDLE;
    vk_log("vram image view failed");
    return 0;
  }
  // Unlike the colour target, this image does not follow s_scale: it has one 16-bit unsigned texel
  // for each of the 1024 x 512 cells at any scale. An integer format keeps all bits of a cell
  // exact.
  if (!make_image(VK_FORMAT_R16_UINT, 1024, 512,
                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                  VK_IMAGE_ASPECT_COLOR_BIT, &s_raw_img, &s_raw_mem, &s_raw_view))
    return 0;
  // The tracker must agree with the new image, which has no defined layout yet. img_to works from
  // the tracker, so a value left from an earlier image would name a wrong old layout in the
  // barrier.
  s_raw_layout = VK_IMAGE_LAYOUT_UNDEFINED;

  VkFormatProperties fp;
  p_vkGetPhysicalDeviceFormatProperties(s_phys, VK_FORMAT_D24_UNORM_S8_UINT, &fp);
  s_ds_format = VK_FORMAT_D24_UNORM_S8_UINT;
  // Vulkan does not promise D24S8 on each device, but it does promise that D24S8 or D32S8 works as
  // a depth-stencil attachment, so one fallback is enough.
  if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
    p_vkGetPhysicalDeviceFormatProperties(s_phys, VK_FORMAT_D32_SFLOAT_S8_UINT, &fp);
    if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
      s_ds_format = VK_FORMAT_D32_SFLOAT_S8_UINT;
  }
  // The view covers both aspects: a framebuffer attachment of a combined
  // format needs them, and only the stencil is ever tested.
  const VkImageAspectFlags ds_aspects = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  if (!make_image(s_ds_format, w, h, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                          VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                  ds_aspects, &s_ds_img, &s_ds_mem, &s_ds_view))
    return 0;
  const VkImageUsageFlags scratch_usage =
      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  s_vram_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h, scratch_usage, VK_IMAGE_ASPECT_COLOR_BIT,
                  &s_scratch_img, &s_scratch_mem, &s_scratch_view))
    return 0;
  s_scratch_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The upload image keeps the unscaled 1024 x 512 size, while the scratch image above has the
  // size of the scaled target.
  if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, 1024, 512, scratch_usage, VK_IMAGE_ASPECT_COLOR_BIT,
                  &s_up_img, &s_up_mem, &s_up_view))
    return 0;
  s_up_layout = VK_IMAGE_LAYOUT_UNDEFINED;

  // New image memory has undefined contents, so the raw image and the stencil are cleared before
  // anything reads them. The commands are only recorded here; s_work_pending tells the later sync
  // that there is something to submit.
  if (VkCommandBuffer cb = vk_work_cb()) {
    img_to(cb, s_raw_img, &s_raw_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(cb, s_raw_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &colour);
    raw_to_read(cb);
    clear_new_ds(cb, s_ds_img);
    s_work_pending = 1;
  }

  VkAttachmentDescription atts[2]{};
  atts[0].format = VK_FORMAT_R8G8B8A8_UNORM;
  atts[0].samples = VK_SAMPLE_COUNT_1_BIT;
  // Load and store keep the target's pixels from one render pass to the next, so a pass adds to
  // what earlier ones drew. A clear or don't-care load would lose the picture at each new pass.
  atts[0].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  atts[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  atts[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  atts[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Initial and final layouts are equal, so the pass changes no layout. The images must already be
  // in these attachment layouts when it begins, and they are still in them when it ends.
  atts[0].initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  atts[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  atts[1].format = s_ds_format;
  atts[1].samples = VK_SAMPLE_COUNT_1_BIT;
  // Depth values are never needed, so they are neither loaded nor stored. The stencil is kept
  // across passes in the same way as the colour.
  atts[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  atts[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  atts[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  atts[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
  atts[1].initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  atts[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  const VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  const VkAttachmentReference ds_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &colour_ref;
  sub.pDepthStencilAttachment = &ds_ref;
  VkRenderPassCreateInfo rp{};
  rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  rp.attachmentCount = 2;
  rp.pAttachments = atts;
  rp.subpassCount = 1;
  rp.pSubpasses = &sub;
  if (p_vkCreateRenderPass(s_dev, &rp, nullptr, &s_rpass) != VK_SUCCESS) {
    s_rpass = VK_NULL_HANDLE;
    vk_log("render pass failed");
    return 0;
  }
  // Comes after the render pass and both views because a framebuffer is created against them. Both
  // attachments are w x h, the full scaled size.
  s_fbo = make_target_fb(s_vram_view, s_ds_view, w, h);
  if (!s_fbo) {
    vk_log("framebuffer failed");
    return 0;
  }
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  // Nearest filtering and a maximum level of 0 make a lookup return one stored texel of the only
  // mip level, with no blending between neighbours.
  si.magFilter = VK_FILTER_NEAREST;
  si.minFilter = VK_FILTER_NEAREST;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.maxLod = 0.0f;
  if (p_vkCreateSampler(s_dev, &si, nullptr, &s_samp) != VK_SUCCESS) {
    s_samp = VK_NULL_HANDLE;
    vk_log("sampler failed");
    return 0;
  }
  if (!vk_create_layouts_and_modules()) return 0;
  void* map = nullptr;
  // Both buffers stay mapped for the life of the context: s_vmap and s_tmap point into their
  // memory until shutdown frees it.
  if (!create_buffer_mapped(kVkVbufBytes, &s_vbuf, &s_vbuf_mem, &map)) return 0;
  s_vmap = static_cast<uint8_t*>(map);
  if (!create_buffer_mapped(kVkTbufBytes, &s_tbuf, &s_tbuf_mem, &map)) return 0;
  s_tmap = static_cast<uint8_t*>(map);
  s_vbase = s_vcount = s_tbase = s_tcount = 0;

  vk_draw_reset();
  vk_gpu_sync_internal();
  // Opens the back end: the native-wide slots below do no drawing or clearing while this is 0.
  s_ready = 1;
  // The internal target starts as a copy of the CPU VRAM; creation leaves
  // no recorded work behind.
  up_add(0, 0, 1023, 511);
  flush_cpu_upload();
  vk_gpu_sync_internal();
  return 1;
}

}  // namespace

// Builds the context in dependency order: library, instance, surface, device, pools, swapchain,
// images. It returns 0 at the first failure without undoing earlier steps, and
// vk_renderer_shutdown can release either a partial or a complete context. Failed handles are set
// back to null because shutdown tests them to decide what to destroy.
int vk_context_create(SDL_Window* window) {
  s_win = window;
  forget_entry_points();
  if (!s_lib_loaded) {
    if (SDL_Vulkan_LoadLibrary(nullptr) != 0) {
      vk_log("SDL_Vulkan_LoadLibrary failed (no Vulkan ICD?)");
      return 0;
    }
    s_lib_loaded = true;
  }
  // SDL can hand out this pointer only once the library is loaded, hence the order.
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
  if (!gipa) {
    vk_log("no vkGetInstanceProcAddr from SDL");
    return 0;
  }
  if (!load_global(gipa)) return 0;

  unsigned int next = 0;
  // The usual two calls: the first, without an array, asks for the number of names; the second
  // fills the array.
  if (!SDL_Vulkan_GetInstanceExtensions(window, &next, nullptr)) {
    vk_log("SDL_Vulkan_GetInstanceExtensions failed");
    return 0;
  }
  const char* exts[16];
  // On input this is the capacity offered to SDL, at most the 16 entries of exts; on return it is
  // the number of names written.
  unsigned int got = next < 16 ? next : 16;
  if (!SDL_Vulkan_GetInstanceExtensions(window, &got, exts) && got == 0) {
    vk_log("SDL_Vulkan_GetInstanceExtensions failed");
    return 0;
  }
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "tarnwheel";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  ici.enabledExtensionCount = got;
  ici.ppEnabledExtensionNames = exts;
  if (p_vkCreateInstance(&ici, nullptr, &s_instance) != VK_SUCCESS) {
    s_instance = VK_NULL_HANDLE;
    vk_log("vkCreateInstance failed");
    return 0;
  }
  if (!load_instance(gipa)) return 0;
  // The surface comes before the device choice because pick_device asks each graphics family
  // whether it can present to this very surface.
  if (!vk_x11_surface_create(window, s_instance, gipa, &s_surface)) {
    s_surface = VK_NULL_HANDLE;
    vk_log("SDL_Vulkan_CreateSurface failed");
    return 0;
  }
  if (!pick_device()) return 0;

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = s_qfam;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  const char* dev_ext = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = 1;
  dci.ppEnabledExtensionNames = &dev_ext;
  // Dual-source blending lets semi-transparent batches of modes 1 and 3
  // blend in the blender instead of from a copy of the target.
  VkPhysicalDeviceFeatures have{}, want{};
  // Creating a device with an unsupported feature fails, so only what the device reports is
  // copied. The other members of want stay zero, which leaves those features off. s_vk_dual_src
  // keeps the answer after the device is made.
  p_vkGetPhysicalDeviceFeatures(s_phys, &have);
  want.dualSrcBlend = have.dualSrcBlend;
  dci.pEnabledFeatures = &want;
  s_vk_dual_src = have.dualSrcBlend ? 1 : 0;
  if (p_vkCreateDevice(s_phys, &dci, nullptr, &s_dev) != VK_SUCCESS) {
    s_dev = VK_NULL_HANDLE;
    vk_log("vkCreateDevice failed");
    return 0;
  }
  if (!load_device()) return 0;
  p_vkGetDeviceQueue(s_dev, s_qfam, 0, &s_queue);

  VkCommandPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets each frame's command buffer be reset on its own. The work pool below lacks this flag, so
  // its buffers can be reset only together with their pool.
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = s_qfam;
  if (p_vkCreateCommandPool(s_dev, &pci, nullptr, &s_cmd_pool) != VK_SUCCESS) {
    s_cmd_pool = VK_NULL_HANDLE;
    vk_log("vkCreateCommandPool failed");
    return 0;
  }
  pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  if (p_vkCreateCommandPool(s_dev, &pci, nullptr, &s_work_pool) != VK_SUCCESS) {
    s_work_pool = VK_NULL_HANDLE;
    vk_log("vkCreateCommandPool(work) failed");
    return 0;
  }
  {
    // Starts unsignalled, unlike the frame fences further down: waiting on it makes sense only
    // after work has been submitted with it.
    VkFenceCreateInfo wfci{};
    wfci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (p_vkCreateFence(s_dev, &wfci, nullptr, &s_work_fence) != VK_SUCCESS) {
      s_work_fence = VK_NULL_HANDLE;
      vk_log("work fence creation failed");
      return 0;
    }
  }
  // The images' scale is fixed from here until the next creation.
  s_scale = s_scale_req;
  s_swapchain = VK_NULL_HANDLE;
  s_sc_count = 0;
  // The swapchain is made after s_scale is taken over. Only 0 counts as failure here; other
  // results let creation go on.
  if (create_swapchain() == 0) return 0;

  VkCommandBufferAllocateInfo cai{};
  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = s_cmd_pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = kVkFrames;
  if (p_vkAllocateCommandBuffers(s_dev, &cai, s_cmd) != VK_SUCCESS) {
    for (VkCommandBuffer& c : s_cmd) c = VK_NULL_HANDLE;
    vk_log("vkAllocateCommandBuffers failed");
    return 0;
  }
  VkSemaphoreCreateInfo sci{};
  sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  VkFenceCreateInfo fci{};
  fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Created signalled, so a wait on a frame slot that has never been submitted returns at once
  // instead of blocking forever.
  fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  for (int i = 0; i < kVkFrames; ++i) {
    // The chain stops at the first failure. Objects made so far stay in their arrays, and shutdown
    // destroys just the non-null ones.
    if (p_vkCreateSemaphore(s_dev, &sci, nullptr, &s_sem_acquire[i]) != VK_SUCCESS ||
        p_vkCreateSemaphore(s_dev, &sci, nullptr, &s_sem_render[i]) != VK_SUCCESS ||
        p_vkCreateFence(s_dev, &fci, nullptr, &s_fence[i]) != VK_SUCCESS) {
      vk_log("sync object creation failed");
      return 0;
    }
  }
  s_frame_idx = 0;

  // Must stay equal to the size computed in create_render_targets, where this image and the
  // stencil image share one framebuffer.
  const uint32_t w = 1024u * static_cast<uint32_t>(s_scale);
  const uint32_t h = 512u * static_cast<uint32_t>(s_scale);
  s_vram_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  // No view is asked for here; create_render_targets makes it as s_vram_view. The usage flags
  // cover copying both ways, sampling and drawing, since an image cannot gain a use after
  // creation.
  if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h,
                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                  VK_IMAGE_ASPECT_COLOR_BIT, &s_vram_img, &s_vram_mem, nullptr)) {
    vk_log("vram image unavailable");
    return 0;
  }
  if (VkCommandBuffer cb = vk_work_cb()) {
    // vkCmdClearColorImage needs the image in the layout named in the call, so the transition must
    // be recorded before the clear.
    img_to(cb, s_vram_img, &s_vram_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(cb, s_vram_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                           &colour);
    img_to(cb, s_vram_img, &s_vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    s_work_pending = 1;
  }
  if (!create_render_targets()) return 0;
  // The one step whose failure is tolerated: the picture works without the overlay, so creation
  // still succeeds with s_ovl_ready at 0.
  s_ovl_ready = ovl_create_pipeline();
  if (!s_ovl_ready) vk_log("overlay compositor unavailable (menu/overlays hidden)");
  s_ctx_ok = 1;
  vk_log("instance/device/swapchain/VRAM + raw mirror/pipelines ready");
  return 1;
}

namespace {

// What a creation that failed early may have left: the device without its
// entry points, the surface, the instance.
void release_partial(void) {
  // Also the last step of a full shutdown. The order is fixed: the device and the surface must be
  // gone before the instance they came from, and the X11 side is closed only once the surface is
  // destroyed. A null handle or an unloaded entry point skips its call.
  if (s_dev && p_vkDestroyDevice) p_vkDestroyDevice(s_dev, nullptr);
  s_dev = VK_NULL_HANDLE;
  s_queue = VK_NULL_HANDLE;
  if (s_instance && s_surface && p_vkDestroySurfaceKHR)
    p_vkDestroySurfaceKHR(s_instance, s_surface, nullptr);
  vk_x11_surface_close();
  if (s_instance && p_vkDestroyInstance) p_vkDestroyInstance(s_instance, nullptr);
  s_surface = VK_NULL_HANDLE;
  s_instance = VK_NULL_HANDLE;
  s_phys = VK_NULL_HANDLE;
  s_ctx_ok = 0;
  s_ready = 0;
}

}  // namespace

// Without the complete set of entry points no device object can exist yet, since load_device runs
// before the first pool is created; release_partial is then enough. Otherwise children are
// destroyed before the device, and handles are nulled so that a later creation starts afresh.
void vk_renderer_shutdown(void) {
  if (!s_dev || !s_dev_fns_ok) {
    release_partial();
    return;
  }
  // Vulkan forbids destroying objects the GPU still uses, so all submitted work must finish first.
  p_vkDeviceWaitIdle(s_dev);
  // Settles work that is recorded but not yet submitted and may refer to the images and buffers
  // freed below. If creation stopped before the work pool, there is none.
  if (s_work_pool) vk_gpu_sync_internal();
  vk_wide_free_all();
  cpres_cache_free();
  if (s_osd_buf || s_osd_mem) staging_destroy(s_osd_buf, s_osd_mem);
  s_osd_buf = VK_NULL_HANDLE;
  s_osd_mem = VK_NULL_HANDLE;
  s_osd_map = nullptr;
  s_osd_cap = 0;
  ovl_free_framebuffers();
  for (int i = 0; i < kVkOverlaySets; ++i) {
    destroy_image(&s_ovl_img[i], &s_ovl_mem[i], &s_ovl_view[i]);
    s_ovl_w[i] = s_ovl_h[i] = 0;
    s_ovl_layout[i] = VK_IMAGE_LAYOUT_UNDEFINED;
  }
  vk_present_stage_free();
  if (s_ovl_stage || s_ovl_stage_mem) staging_destroy(s_ovl_stage, s_ovl_stage_mem);
  s_ovl_stage = VK_NULL_HANDLE;
  s_ovl_stage_mem = VK_NULL_HANDLE;
  ovl_destroy();

  staging_cache_free();
  vk_destroy_pipelines();
  // Each handle is tested because creation may have stopped at any point after load_device. The
  // framebuffer goes before the images further down, whose views it refers to.
  if (s_samp) p_vkDestroySampler(s_dev, s_samp, nullptr);
  if (s_fbo) p_vkDestroyFramebuffer(s_dev, s_fbo, nullptr);
  if (s_rpass) p_vkDestroyRenderPass(s_dev, s_rpass, nullptr);
  s_samp = VK_NULL_HANDLE;
  s_fbo = VK_NULL_HANDLE;
  s_rpass = VK_NULL_HANDLE;
  // The buffers go first, then the memory bound to them.
  for (VkBuffer* b : {&s_vbuf, &s_tbuf}) {
    if (*b) p_vkDestroyBuffer(s_dev, *b, nullptr);
    *b = VK_NULL_HANDLE;
  }
  for (VkDeviceMemory* m : {&s_vbuf_mem, &s_tbuf_mem}) {
    if (*m) p_vkFreeMemory(s_dev, *m, nullptr);  // freeing unmaps
    *m = VK_NULL_HANDLE;
  }
  s_vmap = s_tmap = nullptr;
  s_vbase = s_vcount = s_tbase = s_tcount = 0;
  destroy_image(&s_vram_img, &s_vram_mem, &s_vram_view);
  destroy_image(&s_raw_img, &s_raw_mem, &s_raw_view);
  destroy_image(&s_ds_img, &s_ds_mem, &s_ds_view);
  destroy_image(&s_scratch_img, &s_scratch_mem, &s_scratch_view);
  destroy_image(&s_up_img, &s_up_mem, &s_up_view);
  s_vram_layout = s_raw_layout = s_scratch_layout = s_up_layout = VK_IMAGE_LAYOUT_UNDEFINED;

  for (int i = 0; i < kVkFrames; ++i) {
    if (s_sem_acquire[i]) p_vkDestroySemaphore(s_dev, s_sem_acquire[i], nullptr);
    if (s_sem_render[i]) p_vkDestroySemaphore(s_dev, s_sem_render[i], nullptr);
    if (s_fence[i]) p_vkDestroyFence(s_dev, s_fence[i], nullptr);
    s_sem_acquire[i] = VK_NULL_HANDLE;
    s_sem_render[i] = VK_NULL_HANDLE;
    s_fence[i] = VK_NULL_HANDLE;
    s_cmd[i] = VK_NULL_HANDLE;  // freed with their pool
  }
  ovl_free_framebuffers();
  if (s_swapchain) p_vkDestroySwapchainKHR(s_dev, s_swapchain, nullptr);
  s_swapchain = VK_NULL_HANDLE;
  s_sc_count = 0;
  // Destroying a pool frees its command buffers as well, so s_work_cb is only nulled below, never
  // freed by itself.
  if (s_work_pool) p_vkDestroyCommandPool(s_dev, s_work_pool, nullptr);
  if (s_work_fence) p_vkDestroyFence(s_dev, s_work_fence, nullptr);
  s_work_fence = VK_NULL_HANDLE;
  if (s_cmd_pool) p_vkDestroyCommandPool(s_dev, s_cmd_pool, nullptr);
  s_work_pool = VK_NULL_HANDLE;
  s_cmd_pool = VK_NULL_HANDLE;
  s_work_cb = VK_NULL_HANDLE;
  s_work_pending = 0;
  release_partial();
}

extern "C" {

int vk_renderer_init_context(SDL_Window* window) { return vk_context_create(window); }

// Only records the wish; no swapchain is rebuilt here.
void vk_renderer_set_present_mode(int mode) { s_present_mode_req = mode; }

void vk_renderer_set_display_aspect(int num, int den) {
  // Either value at or below zero selects 4:3, so the stored denominator can never be zero: 16 and
  // 0 give 4:3, not 16:0.
  if (num <= 0 || den <= 0) {
    s_aspect_num = 4;
    s_aspect_den = 3;
    return;
  }
  s_aspect_num = num;
  s_aspect_den = den;
}

// ---- Slots of this module.
void vkb_init(uint16_t* vram) {
  // The pointer is kept, not the contents, and the software renderer gets the same array. The
  // caller's memory must outlive both.
  s_cpu_vram = vram;
  sw_renderer_init(vram);
}

void vkb_set_scale(int scale) {
  // Out-of-range values are ignored and the old request stands. With a context at scale 2, a
  // request for 4 leaves vkb_scale at 2 until the next creation copies s_scale_req.
  if (scale < 1 || scale > 4) return;
  s_scale_req = scale;
  // Without a context no image disagrees; with one, the images keep their
  // size until the next creation.
  if (!s_dev) s_scale = scale;
}

// Returns the scale in force, which can differ from the last one requested.
int vkb_scale(void) { return s_scale; }

void vkb_set_texture_filter(int on) { s_texfilter = on != 0; }

int vkb_texture_filter(void) { return s_texfilter; }

void vkb_get_draw_area(int* x1, int* y1, int* x2, int* y2) {
  // Each pointer may be null, so a caller can ask for only some of the edges.
  if (x1) *x1 = s_da_x1;
  if (y1) *y1 = s_da_y1;
  if (x2) *x2 = s_da_x2;
  if (y2) *y2 = s_da_y2;
}

// The offset is kept by the software renderer alone; nothing is stored on this side.
void vkb_set_draw_offset(int x, int y) { sw_set_draw_offset(x, y); }

// ---- Native-wide slots, over the surfaces of gpu_vk_wide.cpp.
void vkb_wide_configure(int wide_w, int wide_off) {
  // A call before the renderer is ready is dropped, not remembered, so it has to be repeated after
  // creation. Unchanged values return early and spare a flush.
  if (!s_ready || (wide_w == s_wide_w && wide_off == s_wide_off)) return;
  // Queued batches may still draw into the surfaces about to be freed, so they are recorded first.
  vk_flush_batches();
  if (wide_w <= 0) {
    vk_wide_free_all();
    s_wide_w = s_wide_off = 0;
    return;
  }
  // Only a new width changes the size of the surfaces. A new offset alone keeps them and their
  // contents.
  if (wide_w != s_wide_w) vk_wide_free_all();
  s_wide_w = wide_w;
  s_wide_off = wide_off;
}

void vkb_wide_set_target(int base) {
  if (!s_ready) {
    s_wide_cur = -1;
    return;
  }
  // Batches queued so far belong to the old target, so they are flushed before the switch.
  // Choosing the same base again costs nothing. A negative slot means no target, and the next call
  // then tries again.
  if (s_wide_cur < 0 || s_wide[s_wide_cur].base != base) {
    vk_flush_batches();
    s_wide_cur = vk_wide_surf_for(base);
  }
  s_wide_cur_base = base;
}

void vkb_wide_disable_target(void) {
  if (s_wide_cur < 0) return;
  vk_flush_batches();
  s_wide_cur = -1;
}

void vkb_wide_clear(int base, int y, int h, uint16_t colour15) {
  if (!s_ready || s_wide_w <= 0) return;
  // Keeps the drawing order: primitives queued before the clear must land before it, or they would
  // reappear on top of it.
  vk_flush_batches();
  const int slot = vk_wide_surf_for(base);
  int r0 = 0, r1 = 0;
  if (slot < 0 || !wide_rules::clear_rows(s_scale, y, h, &r0, &r1)) return;
  // One span over the full width in scaled pixels: a width of 400 at scale 2 gives columns 0 to
  // 800.
  const int cols[1][2] = {{0, s_wide_w * s_scale}};
  vk_wide_clear_cols(slot, cols, 1, r0, r1, colour15);
}

void vkb_wide_clear_margins(int base, int y, int h, uint16_t colour15, int flags) {
  // Without a positive offset there are no margins to clear.
  if (!s_ready || s_wide_w <= 0 || s_wide_off <= 0) return;
  vk_flush_batches();
  const int slot = vk_wide_surf_for(base);
  int r0 = 0, r1 = 0;
  if (slot < 0 || !wide_rules::clear_rows(s_scale, y, h, &r0, &r1)) return;
  int cols[2][2];
  // Yields n column spans, at most the two that cols can hold; the same rows are cleared in each.
  const int n = wide_rules::margin_cols(s_wide_w, s_wide_off, s_scale, flags, cols);
  vk_wide_clear_cols(slot, cols, n, r0, r1, colour15);
}

// Reads rows of a wide surface back to the CPU and returns the number of pixels written, or 0 if
// nothing was. With a width of 400, scale 2 and 480 rows it returns 800 * 480 = 384000. out must
// have room for that many rows of pitch_bytes each. The call waits for the GPU.
int vkb_render_wide_display(uint32_t* out, int pitch_bytes, int base, int y, int h) {
  if (!s_ready || s_wide_w <= 0 || !out) return 0;
  const int slot = vk_wide_find_slot(base);
  if (slot < 0) return 0;
  // Pending uploads and batches are recorded before the copy, so the result includes them.
  flush_cpu_upload();
  vk_flush_batches();
  int first = 0;
  const int rows = wide_rules::read_rows(s_scale, y, h, &first);
  if (rows <= 0) return 0;
  const int w = s_wide_w * s_scale;
  VkBuffer buf;
  VkDeviceMemory mem;
  void* map = nullptr;
  // Four bytes per pixel. The cast comes first so that the whole product is computed in 64 bits.
  if (!make_staging(static_cast<VkDeviceSize>(rows) * w * 4, &buf, &mem, &map)) return 0;
  VkCommandBuffer cb = vk_work_cb();
  if (!cb) {
    // From here on each exit must give the staging buffer back.
    staging_release(buf, mem);
    return 0;
  }
  VkWideSlot& s = s_wide[slot];
  vk_wide_surface_barrier(cb);
  img_to_src(cb, s.img, &s.layout);
  VkBufferImageCopy reg{};
  reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  reg.imageOffset = {0, first, 0};
  reg.imageExtent = {static_cast<uint32_t>(w), static_cast<uint32_t>(rows), 1};
  p_vkCmdCopyImageToBuffer(cb, s.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &reg);
  // Makes the copied bytes visible to the CPU. Waiting for the work to finish does not by itself
  // cover host reads; the transfer write needs this barrier to the host stage.
  VkBufferMemoryBarrier hb{};
  hb.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  hb.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  hb.buffer = buf;
  hb.size = VK_WHOLE_SIZE;
  p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                         nullptr, 1, &hb, 0, nullptr);
  // Back to the attachment layout, which the next drawing into this surface expects.
  img_to_attach(cb, s.img, &s.layout);
  s_work_pending = 1;
  // The mapped memory holds the pixels only after this submit and wait, so the loop below must not
  // move above it.
  vk_gpu_sync_internal();
  // Stored R, G, B, A bytes become 0xFFRRGGBB.
  const uint8_t* in = static_cast<const uint8_t*>(map);
  // The pitch is in bytes, so rows are stepped through a byte pointer; padding between the output
  // rows is left untouched.
  auto* dst = reinterpret_cast<uint8_t*>(out);
  for (int r = 0; r < rows; ++r) {
    // Stored bytes 12, 34, 56 (hex) become 0xFF123456. The stored alpha is ignored and the result
    // is always opaque.
    auto* o = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(r) * pitch_bytes);
    const uint8_t* p = in + static_cast<size_t>(r) * w * 4;
    for (int x = 0; x < w; ++x, p += 4)
      o[x] = 0xFF000000u | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
  staging_release(buf, mem);
  return w * rows;
}

// Filled by position, so the order must match the members of GrBackend. vkb_set_scale and
// vkb_set_texture_filter have the same signature: swapping them would still compile. The last slot
// is left null.
const GrBackend VK_BACKEND = {
    "vulkan",
    vkb_init,
    vkb_set_scale,
    vkb_scale,
    vkb_set_texture_filter,
    vkb_texture_filter,
    vkb_set_semi_transparency,
    vkb_set_mask_bits,
    vkb_set_texture_window,
    vkb_set_color_modulation,
    vkb_set_precise_triangle,
    vkb_set_perspective_triangle,
    vkb_fill_rect,
    vkb_copy_rect,
    vkb_draw_flat_triangle,
    vkb_draw_gouraud_triangle,
    vkb_draw_textured_triangle,
    vkb_draw_shaded_textured_triangle,
    vkb_draw_flat_rect,
    vkb_draw_textured_rect,
    vkb_draw_textured_rect_scaled,
    vkb_draw_line,
    vkb_draw_shaded_line,
    vkb_render_display,
    vkb_render_display_hires,
    vkb_vram_write,
    vkb_vram_read,
    vkb_vram_transfer_in,
    vkb_vram_transfer_out,
    vkb_set_draw_area,
    vkb_get_draw_area,
    vkb_set_draw_offset,
    vkb_wide_configure,
    vkb_wide_set_target,
    vkb_wide_disable_target,
    vkb_wide_clear,
    vkb_wide_clear_margins,
    vkb_render_wide_display,
    nullptr,
};

// The table is a constant with static lifetime, so the pointer stays valid across shutdown and a
// new creation, and can be fetched before any context exists.
const GrBackend* vk_backend_get(void) { return &VK_BACKEND; }

}  // extern "C"
