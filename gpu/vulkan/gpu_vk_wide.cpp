// The Vulkan back end's native-wide surfaces: up to four, one per VRAM
// framebuffer the game draws into, each W*S x 512*S with the canonical band
// of CW = W - 2M columns between two margins of M (VRAM column base + i is
// surface column M + i). Every batch the drawing flushes while a surface is
// current is drawn into it a second time, inside the band as well (the band
// reaches the surface only that way: there is no centre copy); a flat
// rectangle covering the whole band fills the whole surface width of its
// rows. Here: the surfaces' state, making, finding, clearing and freeing
// them, the render passes and barriers on them, the blend source, the copy
// of CPU-drawn pixels and the overlays' shift. It calls only memory and the
// counters: the mirror of batches is the drawing's (gpu_vk_draw.cpp), the
// configure, target, clear and read-back slots the set-up module's, the
// wide present the presents'; the dump slot stays empty for this back end.
//
// State: the four slots (colour and depth-stencil images, framebuffer,
// colour layout, base), W, M, the current slot and base, the mirror-suppress
// flag, and the blend source of semi-transparent textured batches (a copy of
// the surface as it was before the batch) with its descriptor set.
// Invariants: a slot's base is -1 exactly when it has no colour image;
// nothing is evicted, a fifth base gets no surface; another W frees every
// surface; a surface's colour image rests in the colour-attachment layout;
// nothing is recorded into a missing work buffer. Emulation thread only.
#include "gpu/vulkan/gpu_vk_wide.h"

#include <algorithm>

#include "gpu/software/gpu_wide_rules.h"

VkWideSlot s_wide[kVkWideSlots] = {
    {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
     VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, -1},
    {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
     VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, -1},
    {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
     VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, -1},
    {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
     VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, -1},
};
int s_wide_w = 0, s_wide_off = 0, s_wide_cur = -1, s_wide_cur_base = 0;
int s_wide_suppress = 0;

// The blend source of semi-transparent batches mirrored into a surface, as
// wide as the surfaces, and the set that samples it beside the 1x image.
VkImage s_wide_src_img = VK_NULL_HANDLE;
VkImageLayout s_wide_src_layout = VK_IMAGE_LAYOUT_UNDEFINED;
VkDescriptorSet s_wide_src_set = VK_NULL_HANDLE;

namespace {

VkDeviceMemory s_src_mem = VK_NULL_HANDLE;
VkImageView s_src_view = VK_NULL_HANDLE;
VkDescriptorPool s_src_pool = VK_NULL_HANDLE;

void free_slot(VkWideSlot* s) {
  if (s->fb) p_vkDestroyFramebuffer(s_dev, s->fb, nullptr);
  s->fb = VK_NULL_HANDLE;
  destroy_image(&s->img, &s->mem, &s->view);
  destroy_image(&s->ds, &s->ds_mem, &s->ds_view);
  s->layout = VK_IMAGE_LAYOUT_UNDEFINED;
  s->base = -1;
}

void free_blend_source() {
  if (s_src_pool) p_vkDestroyDescriptorPool(s_dev, s_src_pool, nullptr);
  s_src_pool = VK_NULL_HANDLE;
  s_wide_src_set = VK_NULL_HANDLE;
  destroy_image(&s_wide_src_img, &s_src_mem, &s_src_view);
  s_wide_src_layout = VK_IMAGE_LAYOUT_UNDEFINED;
}

}  // namespace

// The blend source for the configured width, made on first use.
bool vk_wide_blend_source() {
  if (s_wide_src_set) return true;
  const uint32_t w = static_cast<uint32_t>(s_wide_w * s_scale);
  const uint32_t h = static_cast<uint32_t>(512 * s_scale);
  if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h,
                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                  VK_IMAGE_ASPECT_COLOR_BIT, &s_wide_src_img, &s_src_mem, &s_src_view)) {
    free_blend_source();
    return false;
  }
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1},
                                         {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}};
  VkDescriptorPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pci.maxSets = 1;
  pci.poolSizeCount = 2;
  pci.pPoolSizes = sizes;
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &s_dsl_tex;
  if (p_vkCreateDescriptorPool(s_dev, &pci, nullptr, &s_src_pool) != VK_SUCCESS) {
    s_src_pool = VK_NULL_HANDLE;
    free_blend_source();
    return false;
  }
  ai.descriptorPool = s_src_pool;
  if (p_vkAllocateDescriptorSets(s_dev, &ai, &s_wide_src_set) != VK_SUCCESS) {
    s_wide_src_set = VK_NULL_HANDLE;
    free_blend_source();
    return false;
  }
  const VkDescriptorImageInfo ii[2] = {
      {s_samp, s_raw_view, VK_IMAGE_LAYOUT_GENERAL},
      {s_samp, s_src_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
  VkWriteDescriptorSet wr[2]{};
  for (uint32_t i = 0; i < 2; ++i) {
    wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    wr[i].dstSet = s_wide_src_set;
    wr[i].dstBinding = i;
    wr[i].descriptorCount = 1;
    // The 1x words as a storage image, as the drawing programs read them.
    wr[i].descriptorType =
        i == 0 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr[i].pImageInfo = &ii[i];
  }
  p_vkUpdateDescriptorSets(s_dev, 2, wr, 0, nullptr);
  return true;
}

// Earlier writes to a surface (drawn, cleared or copied) before the next
// pass or copy reads or writes it.
void vk_wide_surface_barrier(VkCommandBuffer cb) {
  VkMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT;
  p_vkCmdPipelineBarrier(
      cb,
      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
          VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
          VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
      0, 1, &b, 0, nullptr, 0, nullptr);
}

// The render pass begun on a slot's framebuffer over area (target pixels),
// viewport over the whole surface, scissor = area.
void vk_wide_begin_surface(VkCommandBuffer cb, VkWideSlot* s, const VkRect2D& area) {
  vk_wide_surface_barrier(cb);
  img_to_attach(cb, s->img, &s->layout);
  VkRenderPassBeginInfo rb{};
  rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  rb.renderPass = s_rpass;
  rb.framebuffer = s->fb;
  rb.renderArea = area;
  p_vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
  const VkViewport vp{0, 0, static_cast<float>(s_wide_w * s_scale),
                      static_cast<float>(512 * s_scale), 0, 1};
  p_vkCmdSetViewport(cb, 0, 1, &vp);
  p_vkCmdSetScissor(cb, 0, 1, &area);
}

void vk_wide_end_surface(VkCommandBuffer cb) {
  p_vkCmdEndRenderPass(cb);
  s_work_pending = 1;
}

VkRect2D vk_wide_target_rect(int x0, int y0, int x1, int y1) {
  return VkRect2D{{x0, y0}, {static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)}};
}

// The slot with a surface for base, or -1 (no creation).
int vk_wide_find_slot(int base) {
  for (int i = 0; i < kVkWideSlots; ++i)
    if (s_wide[i].img && s_wide[i].base == base) return i;
  return -1;
}

// The slot for base, its surface made and cleared to zero when new; -1 when
// there is none.
int vk_wide_surf_for(int base) {
  if (s_wide_w <= 0 || !s_ready) return -1;
  bool exists[kVkWideSlots];
  int bases[kVkWideSlots];
  for (int i = 0; i < kVkWideSlots; ++i) {
    exists[i] = s_wide[i].img != VK_NULL_HANDLE;
    bases[i] = s_wide[i].base;
  }
  int fresh = 0;
  const int i = wide_rules::pick_slot(exists, bases, base, &fresh);
  if (i < 0 || !fresh) return i;
  VkWideSlot& s = s_wide[i];
  const uint32_t w = static_cast<uint32_t>(s_wide_w * s_scale);
  const uint32_t h = static_cast<uint32_t>(512 * s_scale);
  const VkImageAspectFlags ds_aspects = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  bool ok = make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h,
                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT, &s.img, &s.mem, &s.view) &&
            make_image(s_ds_format, w, h,
                       VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                           VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                       ds_aspects, &s.ds, &s.ds_mem, &s.ds_view);
  if (ok) {
    s.fb = make_target_fb(s.view, s.ds_view, w, h);
    ok = s.fb != VK_NULL_HANDLE;
  }
  VkCommandBuffer cb = ok ? vk_work_cb() : VK_NULL_HANDLE;
  if (!cb) {
    free_slot(&s);
    return -1;
  }
  s.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  img_to(cb, s.img, &s.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue zero{};
  const VkImageSubresourceRange colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  p_vkCmdClearColorImage(cb, s.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &colour);
  img_to_attach(cb, s.img, &s.layout);
  clear_new_ds(cb, s.ds);
  s_work_pending = 1;
  s.base = base;
  return i;
}

// Clears rows [r0, r1) of a slot's surface over the column ranges given, in
// one render pass: colour and stencil by the 15-bit colour.
void vk_wide_clear_cols(int slot, const int cols[][2], int n, int r0, int r1,
                        uint16_t colour) {
  if (n <= 0) return;
  VkCommandBuffer cb = vk_work_cb();
  if (!cb) return;
  VkWideSlot& s = s_wide[slot];
  vk_wide_begin_surface(cb, &s, vk_wide_target_rect(0, r0, s_wide_w * s_scale, r1));
  float rgba[4];
  uint32_t stencil = 0;
  wide_rules::clear_value(colour, rgba, &stencil);
  VkClearAttachment att[2]{};
  att[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  att[0].colorAttachment = 0;
  for (int k = 0; k < 4; ++k) att[0].clearValue.color.float32[k] = rgba[k];
  att[1].aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
  att[1].clearValue.depthStencil = {0.0f, stencil};
  VkClearRect rects[2]{};
  for (int k = 0; k < n; ++k)
    rects[k] = VkClearRect{vk_wide_target_rect(cols[k][0], r0, cols[k][1], r1), 0, 1};
  p_vkCmdClearAttachments(cb, 2, att, static_cast<uint32_t>(n), rects);
  vk_wide_end_surface(cb);
  ++s_perf_cur.wclr;
}

void vk_wide_free_all(void) {
  bool any = s_wide_src_img != VK_NULL_HANDLE;
  for (const VkWideSlot& s : s_wide) any = any || s.img;
  if (any && s_dev) {
    // Recorded work may still name the surfaces: submit it and wait.
    vk_gpu_sync_internal();
    p_vkQueueWaitIdle(s_queue);
  }
  if (s_dev) {
    for (VkWideSlot& s : s_wide) free_slot(&s);
    free_blend_source();
  }
  s_wide_cur = -1;
}

void vk_wide_copy_cpu_box(int x0, int y0, int x1, int y1) {
  if (!s_ready || s_wide_cur < 0 || s_wide_w <= 0 || x0 > x1 || y0 > y1) return;
  VkWideSlot& s = s_wide[s_wide_cur];
  if (!s.img) return;
  // The box on the surface, cut to its width; the source moves with the cut.
  const int dx = s_wide_off - s_wide_cur_base;
  const int d0 = std::max(x0 + dx, 0), d1 = std::min(x1 + dx, s_wide_w - 1);
  y0 = std::max(y0, 0);
  y1 = std::min(y1, 511);
  if (d0 > d1 || y0 > y1) return;
  VkCommandBuffer cb = vk_work_cb();
  if (!cb) return;
  const int S = s_scale;
  vk_wide_surface_barrier(cb);
  img_to_src(cb, s_vram_img, &s_vram_layout);
  img_to(cb, s.img, &s.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.dstSubresource = region.srcSubresource;
  region.srcOffset = {(d0 - dx) * S, y0 * S, 0};
  region.dstOffset = {d0 * S, y0 * S, 0};
  region.extent = {static_cast<uint32_t>((d1 - d0 + 1) * S), static_cast<uint32_t>((y1 - y0 + 1) * S), 1};
  p_vkCmdCopyImage(cb, s_vram_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.img,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  img_to_attach(cb, s.img, &s.layout);
  s_work_pending = 1;
}

int vk_wide_overlay_shift(int native_w) {
  return native_w == s_wide_w && s_wide_w > 0 ? s_wide_off : 0;
}

