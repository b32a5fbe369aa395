// The Vulkan back end's two copies of VRAM kept coherent: the CPU copy (the
// GPU core's words, written first by every CPU-side write) and the GPU
// images. CPU writes queue rectangles that one upload pass copies into the
// 1x image and stamps into the internal target; drawing grows the
// pack-dirty rectangle that the pack pass turns back into 1x words; every
// CPU-side read first reads the whole 1x image back (rule V), except in
// netplay, where nothing is read back. Also the 24-bit movie policy and
// the re-staging after a state load.
//
// State: the upload queue (at most 64 rectangles), the 24-bit flag, the
// read-back rectangles (at most 8, disjoint); the
// pack-dirty rectangle and GPU-dirty flag are shared with the drawing
// module. Invariants: the CPU copy holds every CPU-side write; an upload
// reaches both the 1x image (unchanged words) and the internal target
// (stamped, stencil equal to the mask bit); the read-back rectangles cover
// every word packed or uploaded since the last read-back, and a read-back
// reads them all.
// Emulation thread only.
#include <algorithm>
#include <cstring>

#include "core/hooks/session_hooks.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "gpu/opengl/gpu_up_queue.h"
#include "gpu/vulkan/gpu_vk_internal.h"

VkVramRect s_up_rects[kVkUpQueueCap];
VkVramRect s_readback_rects[kVkReadbackRects];
int s_readback_n = 0;
int s_up_nrects = 0;
int s_depth24_skip_up = 0;

namespace {

float shift() { return 0.5f / static_cast<float>(s_scale) - 1.0f / 64.0f; }

}  // namespace

int vk_up_queue_add(VkVramRect* q, int* n, int x0, int y0, int x1, int y1) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, 1023);
  y1 = std::min(y1, 511);
  if (x0 > x1 || y0 > y1) return 0;
  return up_queue::add(q, n, kVkUpQueueCap, VkVramRect{1, x0, y0, x1, y1});
}

void up_add(int x0, int y0, int x1, int y1) {
  if (!vk_up_queue_add(s_up_rects, &s_up_nrects, x0, y0, x1, y1)) return;
  if (s_ready) {
    flush_cpu_upload();
    if (s_up_nrects == 0) {
      vk_up_queue_add(s_up_rects, &s_up_nrects, x0, y0, x1, y1);
      return;
    }
  }
  // Not ready (or the flush could not run): everything into one box.
  VkVramRect box{1, std::max(x0, 0), std::max(y0, 0), std::min(x1, 1023), std::min(y1, 511)};
  for (int i = 0; i < s_up_nrects; ++i) {
    box.x0 = std::min(box.x0, s_up_rects[i].x0);
    box.y0 = std::min(box.y0, s_up_rects[i].y0);
    box.x1 = std::max(box.x1, s_up_rects[i].x1);
    box.y1 = std::max(box.y1, s_up_rects[i].y1);
  }
  s_up_rects[0] = box;
  s_up_nrects = 1;
}

void up_add_transfer(int x, int y, int w, int h) {
  glr::Rect r[4];
  const int n = glr::up_transfer_rects(x, y, w, h, r);
  for (int i = 0; i < n; ++i) up_add(r[i].x0, r[i].y0, r[i].x1, r[i].y1);
}

void flush_cpu_upload(void) {
  if (!s_up_nrects || !s_ready || !s_cpu_vram) return;
  flush_tex_batch();
  flush_geometry();
  size_t n = 0;
  for (int i = 0; i < s_up_nrects; ++i) {
    const VkVramRect& r = s_up_rects[i];
    n += (static_cast<size_t>(r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1) + 1) & ~size_t{1};
  }
  if (n == 0) return;
  VkBuffer raw_buf, rgba_buf;
  VkDeviceMemory raw_mem, rgba_mem;
  void* raw_map = nullptr;
  void* rgba_map = nullptr;
  // A staging buffer that cannot be made keeps the queue for a later try.
  if (!make_staging(2 * n, &raw_buf, &raw_mem, &raw_map)) return;
  if (!make_staging(4 * n, &rgba_buf, &rgba_mem, &rgba_map)) {
    staging_release(raw_buf, raw_mem);
    return;
  }
  VkCommandBuffer cb = vk_work_cb();
  if (!cb) {
    staging_release(raw_buf, raw_mem);
    staging_release(rgba_buf, rgba_mem);
    return;
  }
  VkVramRect rects[kVkUpQueueCap];
  const int count = s_up_nrects;
  std::memcpy(rects, s_up_rects, sizeof(VkVramRect) * static_cast<size_t>(count));
  s_up_nrects = 0;
  ++s_perf_cur.upload;
  for (int i = 0; i < count; ++i)
    vk_readback_add(rects[i].x0, rects[i].y0, rects[i].x1, rects[i].y1);

  VkBufferImageCopy raw_regions[kVkUpQueueCap], rgba_regions[kVkUpQueueCap];
  // Whether each rectangle holds words with the mask bit set, and clear:
  // the stamp's pass for the other kind is left out (it would discard every
  // pixel, at the cost of drawing them all).
  bool any_set[kVkUpQueueCap], any_clear[kVkUpQueueCap];
  uint16_t* raw = static_cast<uint16_t*>(raw_map);
  uint32_t* rgba = static_cast<uint32_t*>(rgba_map);
  size_t off = 0;
  for (int i = 0; i < count; ++i) {
    const VkVramRect& r = rects[i];
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    uint16_t ored = 0, anded = 0xFFFF;
    for (int y = 0; y < h; ++y) {
      const uint16_t* src = s_cpu_vram + (r.y0 + y) * 1024 + r.x0;
      std::memcpy(raw + off + static_cast<size_t>(y) * w, src, static_cast<size_t>(w) * 2);
      glr::convert_rgba(src, rgba + off + static_cast<size_t>(y) * w, w);
      for (int x = 0; x < w; ++x) {
        ored |= src[x];
        anded &= src[x];
      }
    }
    any_set[i] = (ored & 0x8000) != 0;
    any_clear[i] = (anded & 0x8000) == 0;
    VkBufferImageCopy reg{};
    reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    reg.imageOffset = {r.x0, r.y0, 0};
    reg.imageExtent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
    reg.bufferOffset = off * 2;
    raw_regions[i] = reg;
    reg.bufferOffset = off * 4;
    rgba_regions[i] = reg;
    off += (static_cast<size_t>(w) * h + 1) & ~size_t{1};
  }
  img_to(cb, s_raw_img, &s_raw_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  p_vkCmdCopyBufferToImage(cb, raw_buf, s_raw_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           static_cast<uint32_t>(count), raw_regions);
  raw_to_read(cb);
  img_to(cb, s_up_img, &s_up_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  p_vkCmdCopyBufferToImage(cb, rgba_buf, s_up_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           static_cast<uint32_t>(count), rgba_regions);
  s_work_pending = 1;
  vk_defer_staging(raw_buf, raw_mem);
  vk_defer_staging(rgba_buf, rgba_mem);
  // The deferral or the ring may have synchronised: the buffer is new then.
  if (s_ds_blit_idx >= kVkBlitSets) vk_gpu_sync_internal();
  cb = vk_work_cb();
  if (!cb) return;
  VkDescriptorSet set = vk_next_blit_set(s_up_view);
  img_to_read(cb, s_up_img, &s_up_layout);
  VkVramRect all = rects[0];
  for (int i = 1; i < count; ++i) {
    all.x0 = std::min(all.x0, rects[i].x0);
    all.y0 = std::min(all.y0, rects[i].y0);
    all.x1 = std::max(all.x1, rects[i].x1);
    all.y1 = std::max(all.y1, rects[i].y1);
  }
  vk_begin_target(cb, all.x0, all.y0, all.x1, all.y1);
  p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_pl_blit, 0, 1, &set, 0,
                            nullptr);
  VkPipeline pass1 = get_pipeline(2, 0, 0, 0);
  const VkShaderStageFlags vf = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  const int s = s_scale;
  for (int i = 0; i < count && pass1; ++i) {
    const VkVramRect& r = rects[i];
    const VkRect2D sc{{r.x0 * s, r.y0 * s},
                      {static_cast<uint32_t>((r.x1 - r.x0 + 1) * s),
                       static_cast<uint32_t>((r.y1 - r.y0 + 1) * s)}};
    p_vkCmdSetScissor(cb, 0, 1, &sc);
    VkBlitPush pc{shift(), 1, 0, s, {0, 0}, {0, 0}, {r.x0, r.y0, r.x1 + 1, r.y1 + 1}};
    p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pass1);
    if (any_clear[i]) {
      p_vkCmdPushConstants(cb, s_pl_blit, vf, 0, sizeof pc, &pc);
      p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
      p_vkCmdDraw(cb, 6, 1, 0, 0);
    }
    if (any_set[i]) {
      pc.stp_pass = 2;
      p_vkCmdPushConstants(cb, s_pl_blit, vf, 0, sizeof pc, &pc);
      p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 1);
      p_vkCmdDraw(cb, 6, 1, 0, 0);
    }
  }
  vk_end_target(cb);
  s_gpu_dirty = 1;
}

void pack_flush(void) {
  if (!s_pack_dirty.valid) return;
  VkCommandBuffer cb = vk_work_cb();
  if (!cb) return;
  const VkVramRect k = s_pack_dirty;
  s_pack_dirty.valid = 0;
  img_to_read(cb, s_vram_img, &s_vram_layout);
  raw_to_write(cb);
  p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, s_pipe_pack);
  p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, s_pl_pack, 0, 1, &s_ds_pack, 0,
                            nullptr);
  vk_readback_add(k.x0, k.y0, k.x1, k.y1);
  const int32_t pc[5] = {s_scale, k.x0, k.y0, k.x1 + 1, k.y1 + 1};
  p_vkCmdPushConstants(cb, s_pl_pack, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
  // A group packs 64 x 8 words (eight along a row in each invocation).
  p_vkCmdDispatch(cb, static_cast<uint32_t>((k.x1 - k.x0 + 64) / 64),
                  static_cast<uint32_t>((k.y1 - k.y0 + 8) / 8), 1);
  raw_written(cb);
  img_to_src(cb, s_vram_img, &s_vram_layout);
  s_work_pending = 1;
  ++s_perf_cur.pack;
}

void vk_rule_v(void) {
  // Primitives still in a batch count as drawn: a read right after them
  // must see them.
  if (!s_ready || !s_cpu_vram || !(s_gpu_dirty || s_vcount || s_tcount)) return;
  if (psx_netplay_active()) {
    s_gpu_dirty = 0;
    return;
  }
  flush_cpu_upload();
  flush_tex_batch();
  flush_geometry();
  pack_flush();
  // Only the words packed or uploaded since the last read-back are read: a
  // small drawn region costs a small pack and copy, not all of VRAM.
  const int n = s_readback_n;
  if (!n) {
    s_gpu_dirty = 0;
    return;
  }
  VkBuffer buf;
  VkDeviceMemory mem;
  void* map = nullptr;
  // Always the whole-VRAM size, so that one cached buffer serves every read
  // (the rectangles are disjoint).
  if (!make_staging(1024 * 512 * 2, &buf, &mem, &map)) return;
  VkCommandBuffer cb = vk_work_cb();
  if (!cb) {
    staging_release(buf, mem);
    return;
  }
  VkBufferImageCopy regs[kVkReadbackRects];
  size_t off[kVkReadbackRects];
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    const VkVramRect& r = s_readback_rects[i];
    const uint32_t w = static_cast<uint32_t>(r.x1 - r.x0 + 1);
    const uint32_t h = static_cast<uint32_t>(r.y1 - r.y0 + 1);
    regs[i] = VkBufferImageCopy{};
    regs[i].bufferOffset = at * 2;
    regs[i].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    regs[i].imageOffset = {r.x0, r.y0, 0};
    regs[i].imageExtent = {w, h, 1};
    off[i] = at;
    at += (static_cast<size_t>(w) * h + 1) & ~size_t{1};  // offsets stay 4-byte aligned
  }
  img_to_src(cb, s_raw_img, &s_raw_layout);
  p_vkCmdCopyImageToBuffer(cb, s_raw_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf,
                           static_cast<uint32_t>(n), regs);
  raw_to_read(cb);
  s_work_pending = 1;
  vk_gpu_sync_internal();
  const uint16_t* words = static_cast<const uint16_t*>(map);
  for (int i = 0; i < n; ++i) {
    const VkVramRect& r = s_readback_rects[i];
    const int w = r.x1 - r.x0 + 1;
    for (int y = r.y0; y <= r.y1; ++y)
      std::memcpy(s_cpu_vram + y * 1024 + r.x0, words + off[i] + size_t(y - r.y0) * w,
                  static_cast<size_t>(w) * 2);
  }
  staging_release(buf, mem);
  s_readback_n = 0;
  s_gpu_dirty = 0;
}

void vk_readback_add(int x0, int y0, int x1, int y1) {
  VkVramRect r{1, std::max(x0, 0), std::max(y0, 0), std::min(x1, 1023), std::min(y1, 511)};
  if (r.x0 > r.x1 || r.y0 > r.y1) return;
  // Overlapping rectangles merge (again and again, as a merge may reach
  // others); a full list merges the new one into its last.
  for (int i = 0; i < s_readback_n;) {
    const VkVramRect& e = s_readback_rects[i];
    if (e.x0 <= r.x1 && r.x0 <= e.x1 && e.y0 <= r.y1 && r.y0 <= e.y1) {
      r = VkVramRect{1, std::min(r.x0, e.x0), std::min(r.y0, e.y0), std::max(r.x1, e.x1),
                     std::max(r.y1, e.y1)};
      s_readback_rects[i] = s_readback_rects[--s_readback_n];
      i = 0;
      continue;
    }
    ++i;
  }
  if (s_readback_n == kVkReadbackRects) {
    const VkVramRect& e = s_readback_rects[--s_readback_n];
    r = VkVramRect{1, std::min(r.x0, e.x0), std::min(r.y0, e.y0), std::max(r.x1, e.x1),
                   std::max(r.y1, e.y1)};
    vk_readback_add(r.x0, r.y0, r.x1, r.y1);
    return;
  }
  s_readback_rects[s_readback_n++] = r;
}

namespace {

// Entering or leaving 24-bit display: the queued CPU writes are uploaded
// (not dropped: a later read-back would overwrite them with stale words).
void depth24_policy(void) {
  const bool d = gpu_display_is_depth24() != 0;
  if (d && !s_depth24_skip_up) {
    flush_cpu_upload();
    s_depth24_skip_up = 1;
  } else if (!d && s_depth24_skip_up) {
    flush_cpu_upload();
    gpu_depth24_upload_span_reset();
    s_depth24_skip_up = 0;
  }
}

}  // namespace

extern "C" {

int vkb_render_display(uint32_t* out, int pitch_bytes, int x, int y, int w, int h) {
  vk_rule_v();
  return sw_render_display(out, pitch_bytes, x, y, w, h);
}

int vkb_render_display_hires(uint32_t* out, int pitch_bytes, int x, int y, int w, int h) {
  vk_rule_v();
  return sw_render_display_hires(out, pitch_bytes, x, y, w, h);
}

void vkb_vram_write(int x, int y, uint16_t pixel) {
  sw_vram_write(x, y, pixel);
  if (!s_ctx_ok) return;
  depth24_policy();
  up_add(x & 1023, y & 511, x & 1023, y & 511);
}

uint16_t vkb_vram_read(int x, int y) {
  vk_rule_v();
  if (!s_cpu_vram) return 0;
  return s_cpu_vram[(y & 511) * 1024 + (x & 1023)];
}

void vkb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels) {
  sw_vram_transfer_in(x, y, w, h, pixels);
  if (!s_ctx_ok) return;
  depth24_policy();
  if (up_queue::scanout_frame(x, y, w, h) && !(w >= 1024 && h >= 512)) return;
  up_add_transfer(x, y, w, h);
}

void vkb_vram_transfer_out(int x, int y, int w, int h, uint16_t* pixels) {
  vk_rule_v();
  if (w <= 0 || h <= 0 || !pixels) return;
  if (!s_cpu_vram) {
    std::memset(pixels, 0, static_cast<size_t>(w) * static_cast<size_t>(h) * 2);
    return;
  }
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      pixels[static_cast<size_t>(j) * w + i] = s_cpu_vram[((y + j) & 511) * 1024 + ((x + i) & 1023)];
}

void vk_renderer_sync_cpu(void) {
  if (!s_ctx_ok) return;
  vk_rule_v();
}

void vk_renderer_restage_vram_after_savestate(void) {
  if (!s_ctx_ok || !s_cpu_vram) return;
  s_up_nrects = 0;
  s_depth24_skip_up = 0;
  up_add(0, 0, 1023, 511);
  flush_cpu_upload();
  if (gpu_display_is_depth24()) s_depth24_skip_up = 1;
}

}  // extern "C"
