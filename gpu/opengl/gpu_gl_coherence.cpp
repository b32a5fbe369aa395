// The OpenGL back end's two VRAM copies kept coherent: CPU-side writes land
// in the CPU copy and are queued as coalesced upload rectangles; GPU drawing
// is packed to 1x words and read back only when the CPU side reads; uploads
// are skipped for 24-bit scan-out frames; the whole copy is re-staged after a
// state load; a tile map records what changed since it was presented.
//
// State: the coherence fields of g_r (queue, pack-dirty, CPU-dirty,
// GPU-dirty, 24-bit skip, present-dirty tiles). Invariants: the queue holds
// at most 16 valid rectangles inside VRAM; in dual-raster mode gpu_dirty and
// cpu_dirty stay clear and nothing is ever read back; with raster_ok 0 every
// slot here is the software rasteriser's.
#include <SDL2/SDL.h>
#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/hooks/session_hooks.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "gpu/opengl/gpu_up_queue.h"

namespace glr {

namespace {

// Clip to VRAM; false when nothing is left.
inline bool clip_vram(int* x0, int* y0, int* x1, int* y1) {
  *x0 = std::max(*x0, 0);
  *y0 = std::max(*y0, 0);
  *x1 = std::min(*x1, 1023);
  *y1 = std::min(*y1, 511);
  // The clipped values are written back even when this is false, and then x0 may exceed x1 or y0
  // exceed y1, so callers must test the result before using them.
  return *x0 <= *x1 && *y0 <= *y1;
}

}  // namespace

// Bits of the 16-pixel tile columns x0 >> 4 .. x1 >> 4 (0 <= x0 <= x1 < 1024).
uint64_t tile_columns(int x0, int x1) {
  const int c0 = x0 >> 4, c1 = x1 >> 4;
  // All 64 columns are a separate case because shifting a 64-bit value by 64 is undefined.
  // Otherwise a run of ones is moved up to c0: x0 = 20, x1 = 50 gives columns 1 to 3 and the bits
  // 1110.
  return (c1 - c0 == 63) ? ~0ull : (((1ull << (c1 - c0 + 1)) - 1) << c0);
}

namespace {

// When true, rule_r drops the GPU's dirty state instead of reading it back, so the CPU copy keeps
// what the software side wrote.
inline bool dual_or_netplay() { return g_r.cpu_auth_dual || psx_netplay_active() != 0; }

}  // namespace

// Returns 0 when nothing is left after clipping; up_add takes a nonzero result to mean that the
// queue was full and the rectangle still has to be placed.
int up_queue_add(UpQueue* q, int x0, int y0, int x1, int y1) {
  if (!clip_vram(&x0, &y0, &x1, &y1)) return 0;
  return up_queue::add(q->r, &q->n, kUpQueueCap, Rect{x0, y0, x1, y1, 1});
}

// Replaces the whole queue by one bounding box of n and every queued rectangle. The box may take
// in pixels nobody wrote, so up_add uses it only while raster_ok is 0, when no GPU drawing can be
// overwritten.
void up_queue_collapse(UpQueue* q, Rect n) {
  Rect box = n;
  for (int i = 0; i < q->n; ++i) rect_unite(&box, q->r[i].x0, q->r[i].y0, q->r[i].x1, q->r[i].y1);
  q->r[0] = box;
  q->n = 1;
}

// Splits a transfer that wraps round the edges of VRAM into one, two or four plain rectangles.
// With x = 1000 and w = 100, xe is 1100, so the parts are columns 1000 to 1023 and 0 to 75, 24 +
// 76 pixels.
int up_transfer_rects(int x, int y, int w, int h, Rect out[4]) {
  if (w <= 0 || h <= 0) return 0;
  x &= 1023;
  // Capping the width at 1024 means the transfer wraps at most once, and the wrapped part ends
  // before column x, so the parts never overlap. The height is capped at 512 for the same reason.
  w = std::min(w, 1024);
  const int xe = x + w;
  const int mx1 = xe > 1024 ? 1023 : xe - 1;
  const bool wrap_x = xe > 1024;
  const int wx1 = xe - 1025;
  y &= 511;
  h = std::min(h, 512);
  const int ye = y + h;
  const int my1 = ye > 512 ? 511 : ye - 1;
  const bool wrap_y = ye > 512;
  const int wy1 = ye - 513;
  int n = 0;
  out[n++] = Rect{x, y, mx1, my1, 1};
  if (wrap_x) out[n++] = Rect{0, y, wx1, my1, 1};
  if (wrap_y) out[n++] = Rect{x, 0, mx1, wy1, 1};
  if (wrap_x && wrap_y) out[n++] = Rect{0, 0, wx1, wy1, 1};
  return n;
}

// Turns 1555 words into RGBA bytes with red lowest. Each 5-bit colour moves to the top of its byte
// and the low three bits stay 0, so 31 becomes 248; the mask bit becomes alpha 0 or 255. 0x7FFF
// gives 0x00F8F8F8 and 0x8000 gives 0xFF000000.
void convert_rgba(const uint16_t* src, uint32_t* dst, int count) {
  int i = 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i m_r = _mm_set1_epi32(0x1F);
  const __m128i m_g = _mm_set1_epi32(0x3E0);
  const __m128i m_b = _mm_set1_epi32(0x7C00);
  const __m128i m_a = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; i + 8 <= count; i += 8) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    for (int half = 0; half < 2; ++half) {
      // Interleaving with zero widens the words to 32 bits: the low half yields pixels 0 to 3, the
      // high half pixels 4 to 7.
      const __m128i x = half ? _mm_unpackhi_epi16(p, zero) : _mm_unpacklo_epi16(p, zero);
      const __m128i r = _mm_slli_epi32(_mm_and_si128(x, m_r), 3);
      const __m128i g = _mm_slli_epi32(_mm_and_si128(x, m_g), 6);
      const __m128i b = _mm_slli_epi32(_mm_and_si128(x, m_b), 9);
      // Bit 15 is moved to the sign bit and the arithmetic shift spreads it over the whole lane,
      // so the mask leaves either 0xFF or 0 in the alpha byte.
      const __m128i a = _mm_and_si128(_mm_srai_epi32(_mm_slli_epi32(x, 16), 31), m_a);
      const __m128i v = _mm_or_si128(_mm_or_si128(r, g), _mm_or_si128(b, a));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + half * 4), v);
    }
  }
  // The last count % 8 pixels, with the same shifts as the vector loop; both must change together
  // or the right edge of an upload would differ from the rest.
  for (; i < count; ++i) {
    const uint32_t p = src[i];
    dst[i] = ((p & 31u) << 3) | ((p & 0x3E0u) << 6) | ((p & 0x7C00u) << 9) |
             ((p & 0x8000u) ? 0xFF000000u : 0u);
  }
}

// Present-dirty tiles of a clamped rectangle; one marking event.
void mark_present_tiles(int x0, int y0, int x1, int y1) {
  // The clip also keeps the row index below within 0 to 31, as y1 is at most 511.
  if (!clip_vram(&x0, &y0, &x1, &y1)) return;
  const uint64_t bits = glr::tile_columns(x0, x1);
  for (int r = y0 >> 4; r <= (y1 >> 4); ++r) g_r.present_dirty[r] |= bits;
  ++g_probe_dirty_marks;
}

namespace {

// The GPU copy became newer inside a rectangle already clipped (or empty).
void grow_gpu_dirty(bool empty, int x0, int y0, int x1, int y1) {
  if (!empty) {
    // The pack rectangle grows in dual mode too, because textured drawing still samples the 1x
    // words; only the read-back rectangle is left out there.
    rect_unite(&g_r.pack_dirty, x0, y0, x1, y1);
    if (!g_r.cpu_auth_dual) rect_unite(&g_r.cpu_dirty, x0, y0, x1, y1);
  }
  // Raised even for an empty rectangle. If no read-back rectangle is known by then, ensure_cpu
  // reads the whole of VRAM.
  if (!g_r.cpu_auth_dual) g_r.gpu_dirty = 1;
}

}  // namespace

void mark_gpu_write(int x0, int y0, int x1, int y1) {
  int ax0 = 0, ay0 = 0, ax1 = 0, ay1 = 0;
  // Drawing cannot leave the draw area, so the bounds are cut to its inclusive corners before the
  // clip to VRAM.
  sw_get_draw_area(&ax0, &ay0, &ax1, &ay1);
  x0 = std::max(x0, ax0);
  y0 = std::max(y0, ay0);
  x1 = std::min(x1, ax1);
  y1 = std::min(y1, ay1);
  const bool empty = !clip_vram(&x0, &y0, &x1, &y1);
  grow_gpu_dirty(empty, x0, y0, x1, y1);
}

void up_add(int x0, int y0, int x1, int y1) {
  // A zero result covers both a queued rectangle and one wholly outside VRAM; neither needs more
  // work.
  if (!up_queue_add(&g_r.up, x0, y0, x1, y1)) return;
  // Full: the rectangle is known to be inside VRAM and non-empty here.
  clip_vram(&x0, &y0, &x1, &y1);
  const Rect n{x0, y0, x1, y1, 1};
  // With OpenGL running, a full queue is uploaded and restarted with the new rectangle. Uniting
  // everything instead could cover pixels the GPU has drawn since, and the upload would put older
  // CPU words over them.
  if (g_r.raster_ok) {
    flush_cpu_upload();
    g_r.up.r[0] = n;
    g_r.up.n = 1;
  } else {
    up_queue_collapse(&g_r.up, n);
  }
}

void up_add_transfer(int x, int y, int w, int h) {
  Rect parts[4];
  // Split before queuing, because up_add clips to VRAM and would cut off the part that wraps
  // round.
  const int n = up_transfer_rects(x, y, w, h, parts);
  for (int i = 0; i < n; ++i) up_add(parts[i].x0, parts[i].y0, parts[i].x1, parts[i].y1);
}

void flush_cpu_upload(void) {
  Renderer& r = g_r;
  // Without a CPU copy (no VRAM attached yet) there is nothing to upload
  // from; the queue waits for one.
  if (!r.raster_ok || r.up.n == 0 || !r.vram || !r.conv) return;
  const bool diag = perf_diag_on() != 0;
  if (diag) {
    g_up_diag.flushes += 1;
    g_up_diag.rects += static_cast<uint64_t>(r.up.n);
  }
  // Batched primitives are older than the queued writes, since queuing a primitive first flushes
  // the uploads. They must be drawn now, or they would cover the newer CPU pixels or sample texels
  // written after them.
  flush_draw_batches();
  UpQueue q = r.up;
  r.up.n = 0;

  const int s = r.scale;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  for (int i = 0; i < q.n; ++i) {
    const Rect& k = q.r[i];
    // Kind 1 also marks the present-dirty tiles, so an uploaded area is seen as changed by the
    // next present.
    coh_record(1, k.x0, k.y0, k.x1, k.y1);
    const int w = k.x1 - k.x0 + 1, h = k.y1 - k.y0 + 1;
    const uint64_t t0 = diag ? SDL_GetPerformanceCounter() : 0;
    // Rows are packed w pixels apart in the conversion buffer, which must hold the largest
    // rectangle, up to 1024 x 512 pixels.
    for (int y = 0; y < h; ++y)
      convert_rgba(r.vram + (k.y0 + y) * 1024 + k.x0, r.conv + y * w, w);
    const uint64_t t1 = diag ? SDL_GetPerformanceCounter() : 0;
    glBindTexture(GL_TEXTURE_2D, r.up_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, k.x0, k.y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, r.conv);
    glBindTexture(GL_TEXTURE_2D, r.raw_tex);
    // The raw words go up straight from the CPU copy, whose rows are 1024 words apart whatever w
    // is. The length is set back to 0 afterwards because the converted rows of the next rectangle
    // are tightly packed.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    glTexSubImage2D(GL_TEXTURE_2D, 0, k.x0, k.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                    r.vram + k.y0 * 1024 + k.x0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (diag) {
      const uint64_t t2 = SDL_GetPerformanceCounter();
      g_up_diag.pixels += static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
      g_up_diag.convert_ticks += t1 - t0;
      g_up_diag.upload_ticks += t2 - t1;
    }
  }
  glBindTexture(GL_TEXTURE_2D, 0);

  // Stamp: the colour is an exact S x S replication of the staging image
  // (alpha already 0 or 1 by the mask bit), copied by a nearest blit; then
  // the stencil bit of each rectangle is cleared and set again where the
  // mask bit is 1 by the blit program's mask-bit-1 pass. The result is the
  // two-pass stamp's, with one shaded pass instead of two.
  const uint64_t ts = diag ? SDL_GetPerformanceCounter() : 0;
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, r.up_fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, r.hr_fbo);
  // A blit obeys the scissor test, so a box left over from earlier drawing would cut the copy.
  glDisable(GL_SCISSOR_TEST);
  for (int i = 0; i < q.n; ++i) {
    const Rect& k = q.r[i];
    // Blit corners are exclusive at the far end, hence the + 1. At scale 4, columns 16 to 31 land
    // on 64 up to, but not including, 128.
    p_glBlitFramebuffer(k.x0, k.y0, k.x1 + 1, k.y1 + 1, k.x0 * s, k.y0 * s, (k.x1 + 1) * s,
                        (k.y1 + 1) * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  p_glBindFramebuffer(GL_FRAMEBUFFER, r.hr_fbo);
  glViewport(0, 0, 1024 * s, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  p_glUseProgram(r.blit_prog);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r.up_tex);
  p_glUniform1i(r.uBlitSrc, 0);
  p_glUniform1i(r.uBlitMaskset, 0);
  p_glUniform1i(r.uBlitSrcDiv, s);
  p_glUniform2i(r.uBlitSrcOff, 0, 0);
  p_glUniform1i(r.uBlitPass, 2);
  p_glBindVertexArray(r.blit_vao);
  p_glBindBuffer(GL_ARRAY_BUFFER, r.blit_vbo);
  // Colour is already right after the blit, so the quads below may change only the stencil.
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  glClearStencil(0);
  glStencilFunc(GL_ALWAYS, 1, 1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  for (int i = 0; i < q.n; ++i) {
    const Rect& k = q.r[i];
    glScissor(k.x0 * s, k.y0 * s, (k.x1 - k.x0 + 1) * s, (k.y1 - k.y0 + 1) * s);
    // The clear obeys both the scissor box and the stencil write mask, so it zeroes just bit 0
    // inside this rectangle. It must come before the draw, which only ever sets the bit.
    glClear(GL_STENCIL_BUFFER_BIT);
    const float ax = static_cast<float>(k.x0), ay = static_cast<float>(k.y0);
    const float bx = static_cast<float>(k.x1 + 1), by = static_cast<float>(k.y1 + 1);
    const float quad[12] = {ax, ay, bx, ay, bx, by, ax, ay, bx, by, ax, by};
    p_glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  }
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDisable(GL_BLEND);
  p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  p_glBindBuffer(GL_ARRAY_BUFFER, 0);
  p_glBindVertexArray(0);
  p_glUseProgram(0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (diag) g_up_diag.stamp_ticks += SDL_GetPerformanceCounter() - ts;
}

void pack_flush(void) {
  Renderer& r = g_r;
  // Does nothing while no GPU pixel is newer than its 1x word, so callers may call it freely.
  if (!r.raster_ok || !r.pack_dirty.valid) return;
  const Rect k = r.pack_dirty;
  coh_record(6, k.x0, k.y0, k.x1, k.y1);
  r.pack_dirty.valid = 0;
  p_glBindFramebuffer(GL_FRAMEBUFFER, r.raw_fbo);
  glViewport(0, 0, 1024, 512);
  glEnable(GL_SCISSOR_TEST);
  glScissor(k.x0, k.y0, k.x1 - k.x0 + 1, k.y1 - k.y0 + 1);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  p_glUseProgram(r.pack_prog);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r.hr_tex);
  p_glUniform1i(r.uPackHr, 0);
  p_glUniform1i(r.uPackScale, r.scale);
  p_glBindVertexArray(r.empty_vao);
  // One triangle without vertex data drives the pack program; the scissor box limits the words
  // written to the dirty rectangle.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  p_glBindVertexArray(0);
  p_glUseProgram(0);
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Makes the CPU copy current. The order matters: batches are drawn, queued CPU writes are
// uploaded, the result is packed to 1x words, and only then are those read. Reading before the
// upload would replace fresh CPU writes with older GPU words.
void ensure_cpu(void) {
  Renderer& r = g_r;
  flush_draw_batches();
  if (r.raster_ok) {
    flush_cpu_upload();
    if (r.pack_dirty.valid) pack_flush();
  }
  // Without a recorded rectangle the extent of the GPU's changes is unknown, so all of VRAM is
  // read.
  const Rect k = r.cpu_dirty.valid ? r.cpu_dirty : Rect{0, 0, 1023, 511, 1};
  if (r.raster_ok && r.vram) {
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, r.raw_fbo);
    // A row length of 1024 lets the read land in place in the CPU copy, and alignment 2 suits
    // 16-bit words. Both go back to their defaults afterwards, because other reads rely on them.
    glPixelStorei(GL_PACK_ROW_LENGTH, 1024);
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glReadPixels(k.x0, k.y0, k.x1 - k.x0 + 1, k.y1 - k.y0 + 1, GL_RED_INTEGER,
                 GL_UNSIGNED_SHORT, r.vram + k.y0 * 1024 + k.x0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  }
  r.gpu_dirty = 0;
  r.cpu_dirty.valid = 0;
  coh_record(7, k.x0, k.y0, k.x1, k.y1);
}

// The gate in front of CPU-side reads of VRAM: it costs two tests while the GPU has drawn nothing
// new and a blocking read-back otherwise.
void rule_r(void) {
  if (!g_r.raster_ok || !g_r.gpu_dirty) return;
  if (dual_or_netplay()) {
    g_r.gpu_dirty = 0;
    g_r.cpu_dirty.valid = 0;
    return;
  }
  ensure_cpu();
}

void depth24_mark_scanout_band(void) {
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (!d.depth24) return;
  const int x0 = d.display_x & 1023;
  // A 24-bit pixel takes three bytes, one and a half VRAM words, rounded up: width 320 covers 480
  // words, so from x0 = 0 the band ends at column 479. The width is at least 8 words, and the band
  // stops at the edge instead of wrapping.
  const int x1 = std::min(x0 + std::max(8, (3 * d.width + 1) >> 1) - 1, 1023);
  const int y0 = d.display_y & 511;
  const int y1 = std::min(y0 + std::max(d.height, 1) - 1, 511);
  if (x0 > x1 || y0 > y1) return;
  // United with earlier bands, so frames shown alternately from two places end up in one box.
  rect_unite(&g_r.d24_skip_fb, x0, y0, x1, y1);
}

// Acts only when the display enters or leaves 24-bit mode; in between, calls change nothing.
void depth24_upload_policy(void) {
  Renderer& r = g_r;
  const bool d = gpu_display_is_depth24() != 0;
  if (d && !r.depth24_skip_up) {
    rule_r();
    // CPU writes queued before the movie must still reach the GPU copy:
    // dropping them would let a later read-back overwrite them.
    flush_cpu_upload();
    r.up.n = 0;
    r.d24_skip_fb.valid = 0;
    r.depth24_skip_up = 1;
  } else if (!d && r.depth24_skip_up) {
    // Inside the skipped band the GPU copy still holds pixels from before the 24-bit frames, so it
    // is cleared to black with alpha and stencil both 0, which keeps the two mask-bit records
    // equal.
    if (r.raster_ok && r.d24_skip_fb.valid) {
      const Rect k = r.d24_skip_fb;
      const int s = r.scale;
      flush_draw_batches();
      glDisable(GL_BLEND);
      glDisable(GL_STENCIL_TEST);
      glEnable(GL_SCISSOR_TEST);
      p_glBindFramebuffer(GL_FRAMEBUFFER, r.hr_fbo);
      glViewport(0, 0, 1024 * s, 512 * s);
      glScissor(k.x0 * s, k.y0 * s, (k.x1 - k.x0 + 1) * s, (k.y1 - k.y0 + 1) * s);
      glClearColor(0, 0, 0, 0);
      glClearStencil(0);
      glStencilMask(0xFF);
      glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
      p_glBindFramebuffer(GL_FRAMEBUFFER, r.raw_fbo);
      glViewport(0, 0, 1024, 512);
      glScissor(k.x0, k.y0, k.x1 - k.x0 + 1, k.y1 - k.y0 + 1);
      glClear(GL_COLOR_BUFFER_BIT);
      glDisable(GL_SCISSOR_TEST);
      p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
      int x0 = k.x0, y0 = k.y0, x1 = k.x1, y1 = k.y1;
      const bool empty = !clip_vram(&x0, &y0, &x1, &y1);
      // The clear counts as GPU drawing: outside dual mode a later read-back brings the black into
      // the CPU copy as well.
      grow_gpu_dirty(empty, x0, y0, x1, y1);
      // These clears pass no coh_record call, so their tiles are marked here directly.
      if (!empty) mark_present_tiles(x0, y0, x1, y1);
      r.d24_skip_fb.valid = 0;
    }
    // Must follow the clear, so that words the CPU wrote during the 24-bit frames end up on top of
    // the black.
    if (r.raster_ok && r.up.n) flush_cpu_upload();
    gpu_depth24_upload_span_reset();
    gl_renderer_invalidate_present();
    r.depth24_skip_up = 0;
  }
}

void coherence_reset_for_init(void) {
  Renderer& r = g_r;
  r.pack_dirty.valid = 0;
  r.up.n = 0;
  // The whole of VRAM is queued after the queue was emptied, so the first flush fills the GPU copy
  // from the CPU copy.
  up_add(0, 0, 1023, 511);
  r.gpu_dirty = 0;
  r.cpu_dirty.valid = 0;
  for (uint64_t& w : r.present_dirty) w = ~0ull;
}

}  // namespace glr

using glr::g_r;

extern "C" {

int glb_render_display(uint32_t* out, int stride, int x, int y, int w, int h) {
  glr::rule_r();
  return sw_render_display(out, stride, x, y, w, h);
}

// Reads the scaled target directly, without touching the CPU copy. Returns the pixels written, or
// 0 when the caller must use another readout. The stride is in bytes, and each row of out receives
// w times the scale pixels.
int glb_render_display_hires(uint32_t* out, int stride, int x, int y, int w, int h) {
  glr::Renderer& r = g_r;
  if (!r.ctx || !r.raster_ok || !r.hr_fbo || w <= 0 || h <= 0) return 0;
  // Nothing outside VRAM exists to read (and no scaled coordinate may
  // overflow); the caller then falls back to the 1x readout.
  if (w > 1024 || h > 512 || x < 0 || y < 0 || x > 1023 || y > 511) return 0;
  const int s = std::max(r.scale, 1);
  glr::flush_draw_batches();
  glr::flush_cpu_upload();
  // A 320 x 240 area at scale 4 gives 1280 x 960, so 1228800 is returned.
  const int ow = w * s, oh = h * s;
  auto* px = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(ow) * oh * 4));
  if (!px) return 0;
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, r.hr_fbo);
  glDisable(GL_SCISSOR_TEST);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(x * s, y * s, ow, oh, GL_RGBA, GL_UNSIGNED_BYTE, px);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  auto* row = reinterpret_cast<uint8_t*>(out);
  for (int j = 0; j < oh; ++j, row += stride) {
    auto* o = reinterpret_cast<uint32_t*>(row);
    const auto* in = reinterpret_cast<const uint8_t*>(px + static_cast<size_t>(j) * ow);
    // Bytes R, G, B, A become 0x00RRGGBB; the alpha, which holds the mask bit, is dropped.
    for (int i = 0; i < ow; ++i)
      o[i] = (uint32_t{in[i * 4]} << 16) | (uint32_t{in[i * 4 + 1]} << 8) | in[i * 4 + 2];
  }
  std::free(px);
  return ow * oh;
}

void glb_vram_write(int x, int y, uint16_t value) {
  sw_vram_write(x, y, value);
  glr::depth24_upload_policy();
  // Coordinates wrap, so x = 1030 queues column 6. Single words are queued even while scan-out
  // uploads are skipped.
  glr::up_add(x & 1023, y & 511, x & 1023, y & 511);
}

uint16_t glb_vram_read(int x, int y) {
  glr::rule_r();
  return sw_vram_read(x, y);
}

void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
  glr::Renderer& r = g_r;
  sw_vram_transfer_in(x, y, w, h, src);
  glr::depth24_upload_policy();
  const bool scanout = r.depth24_skip_up && up_queue::scanout_frame(x, y, w, h);
  if (scanout) {
    // A transfer covering all of VRAM is queued even so, and the record of skipped pixels is
    // dropped because the upload will replace them.
    if (w >= 1024 && h >= 512) {
      glr::up_add_transfer(x, y, w, h);
      r.d24_skip_fb.valid = 0;
    }
    // The band on display is recorded, not the transfer's own rectangle; it is what gets cleared
    // when 24-bit mode ends.
    if (gpu_display_is_depth24()) glr::depth24_mark_scanout_band();
  } else {
    glr::up_add_transfer(x, y, w, h);
  }
  // The ends are summed in 64 bits, as x + w could overflow an int.
  glr::coh_record(9, x, y, static_cast<int>(int64_t{x} + w - 1), static_cast<int>(int64_t{y} + h - 1));
}

void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  glr::rule_r();
  sw_vram_transfer_out(x, y, w, h, dst);
}

void gl_renderer_set_cpu_auth_dual(int on) {
  g_r.cpu_auth_dual = on ? 1 : 0;
  // Forgets GPU drawing not yet read back, so nothing can later overwrite the CPU copy. The pack
  // rectangle stays, since texture sampling needs it.
  if (on) {
    g_r.gpu_dirty = 0;
    g_r.cpu_dirty.valid = 0;
  }
}

int gl_renderer_cpu_auth_dual(void) { return g_r.cpu_auth_dual; }

void gl_renderer_sync_cpu(void) { glr::rule_r(); }

void gl_renderer_flush_cpu_uploads(void) {
  if (!g_r.raster_ok) return;
  // Batches go out here even when no upload is queued, a case in which flush_cpu_upload returns
  // before drawing them.
  glr::flush_draw_batches();
  glr::flush_cpu_upload();
}

void gl_renderer_restage_vram_after_savestate(void) {
  glr::Renderer& r = g_r;
  if (!r.raster_ok || !r.vram) return;
  // Older queue entries are pointless, as the whole copy follows; skip mode is left first and
  // taken up again only after the upload.
  r.up.n = 0;
  r.d24_skip_fb.valid = 0;
  r.depth24_skip_up = 0;
  glr::up_add(0, 0, 1023, 511);
  glr::flush_cpu_upload();
  if (gpu_display_is_depth24()) {
    // Set directly instead of through depth24_upload_policy, whose entry path could read the GPU
    // copy back over the loaded state.
    r.depth24_skip_up = 1;
    glr::depth24_mark_scanout_band();
  }
  if (r.cpu_auth_dual) {
    r.gpu_dirty = 0;
    r.cpu_dirty.valid = 0;
  }
}

// Answers by whole 16 x 16 tiles, so a change just outside the rectangle but in a shared tile also
// counts. Parts outside VRAM are ignored, not wrapped, and the map is left as it is.
int gl_renderer_present_rect_dirty(int x, int y, int w, int h) {
  if (!g_r.raster_ok || w <= 0 || h <= 0) return 0;
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = static_cast<int>(std::min<int64_t>(int64_t{x} + w - 1, 1023));
  int y1 = static_cast<int>(std::min<int64_t>(int64_t{y} + h - 1, 511));
  if (x0 > x1 || y0 > y1) return 0;
  const uint64_t bits = glr::tile_columns(x0, x1);
  for (int r = y0 >> 4; r <= (y1 >> 4); ++r)
    if (g_r.present_dirty[r] & bits) return 1;
  return 0;
}

}  // extern "C"
