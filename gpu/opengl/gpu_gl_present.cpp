// OpenGL presentation: fits one picture per vblank into the window (display
// aspect or pinned 4:3, the F10 menu bar, integer scaling, centring on black),
// draws the bezel into the borders, samples the picture with the present
// program (filters, sharpening, scanlines), composites the overlays, serves
// screenshots and present captures, and swaps. Unchanged VRAM pictures are
// not redrawn.
//
// State: the presentation settings and the bezel, CPU-image, overlay and hold
// textures below (the texture names of a context are forgotten when the
// context changes), the last present's path and rectangle, and the capture
// request. Emulation thread only, with the context current.
//
// Invariants: every present path computes its rectangle with picture_rect;
// a skipped present draws and swaps nothing; a capture is pending only while
// an OpenGL context presents, so a request is always served or refused.
#include "gpu/opengl/gpu_gl_present.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/game/psx_guest_overlay.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_present_hooks.h"

using glr::g_r;

namespace glr {

namespace {

// Settings stay here across contexts; sync_context drops only the bezel name and a pending
// capture. The last_* fields remember what the previous present showed, so that an identical one
// can be skipped.
struct PresentState {
  void* ctx = nullptr;  // context the texture names below belong to
  int aspect_num = 4, aspect_den = 3;
  int integer_scale = 0;
  // Size of the picture in guest pixels. 0 means not known yet: picture_rect then ignores integer
  // scaling and draw_guest_overlays assumes 320x240.
  int native_w = 0, native_h = 0;
  int pin43 = 0;
  // 0 samples nearest, 1 linear, 2 and 3 linear plus sharpening mode 1 and 2; it acts only on CPU
  // images presented with smooth set.
  unsigned fmv_filter = 0;
  int scanline_on = 0;
  float scanline_strength = 0.5f;
  GLuint bezel_tex = 0;
  int hold_force_4_3 = 0, hold_linear = 0;
  int hold_src_w = 0, hold_src_h = 0;  // native size of a kind-2 hold copy
  // The source rectangle of the last VRAM present in guest coordinates, not a window rectangle.
  // The wide path shares last_dy and last_dh and adds last_base and last_wide_w.
  int last_dx = 0, last_dy = 0, last_dw = 0, last_dh = 0;
  int last_base = 0, last_wide_w = 0;
  // Present capture.
  char capture_path[512] = {};
  int capture_pending = 0;
  // 0 while nothing has finished, 1 when the image was written, -1 when the request failed.
  int capture_result = 0;
  int capture_w = 0, capture_h = 0;
};

PresentState s;

// Texture names made in an earlier context died with it.
void sync_context() {
  if (s.ctx == g_r.ctx) return;
  s.ctx = g_r.ctx;
  // The name is forgotten, not deleted: in the new context the same number could belong to another
  // texture.
  s.bezel_tex = 0;
  // A capture cannot outlive the presentation that would serve it.
  if (s.capture_pending) {
    s.capture_pending = 0;
    s.capture_result = -1;
  }
}

// Every present function starts here, so names from an earlier context are dropped before anything
// can use them.
int ready() {
  sync_context();
  return g_r.ctx && g_r.win && g_r.present_prog;
}

// glClear honours the scissor test, so a leftover scissor box would leave part of the borders
// uncleared.
void clear_black() {
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0.f, 0.f, 0.f, 1.f);
  glClear(GL_COLOR_BUFFER_BIT);
}

// Undoes the state that VRAM drawing may have left behind; a stray blend, stencil or colour mask
// would otherwise alter the picture. Sizes are clamped because glViewport rejects negative ones.
void bind_window(int W, int H) {
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glViewport(0, 0, std::max(W, 0), std::max(H, 0));
}

bool covers(const PictureRect& pr, int W, int H) {
  return pr.ox == 0 && pr.oy == 0 && pr.dw == W && pr.dh == H;
}

// Acts on the texture currently bound. The minifying filter must be set as well, because its
// default expects mipmaps and these textures have only level 0.
void filter(int linear) {
  const GLint f = linear ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

void clamp_edges() {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// The vertices carry no position of their own from the caller: the target rectangle comes from the
// viewport and the source region from the UV uniform, so both must be set first.
void draw_triangle() {
  p_glBindVertexArray(g_r.present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  p_glBindVertexArray(0);
}

// Uniform values stay in the program between draws, so sharpness is written each time; otherwise
// the mode of a sharpened CPU image would carry over to the next overlay. A location below 0 means
// the program has no such uniform.
void use_present(int sharp) {
  p_glUseProgram(g_r.present_prog);
  if (g_r.present_uTex >= 0) p_glUniform1i(g_r.present_uTex, 0);
  if (g_r.present_uSharp >= 0) p_glUniform1i(g_r.present_uSharp, sharp);
}

void scanline_off_present() {
  if (g_r.present_uScanline >= 0) p_glUniform1i(g_r.present_uScanline, 0);
}

// Draws a texture region into (ox, oy, dw, dh) of the window. top_down shows
// texture row sy at the top (framebuffer images); 0 flips (window copies).
void present_target_quad(GLuint tex, int tex_w, int tex_h, int sx, int sy, int sw, int sh,
                         int linear, int ox, int oy, int dw, int dh, int top_down) {
  // oy counts from the bottom of the window, as glViewport does.
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(ox, oy, dw, dh);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
  filter(linear);
  use_present(0);
  // A window copy already contains the scanlines it was drawn with, so they are not applied to it
  // a second time.
  if (top_down)
    present_set_scanline(g_r.present_uScanline, g_r.present_uScanStrength,
                         g_r.present_uScanLines, g_r.present_uScanScale, tex_h, sh, dh);
  else
    scanline_off_present();
  const float tw = static_cast<float>(std::max(tex_w, 1));
  const float th = static_cast<float>(std::max(tex_h, 1));
  // The edges sit on the centres of the outermost pixels, so linear filtering does not blend in
  // VRAM next to the region. With sx 0, sw 320 and tw 1024, u runs from 0.5/1024 to 319.5/1024.
  float u0 = (sx + 0.5f) / tw, v0 = (sy + sh - 0.5f) / th;
  float u1 = (sx + sw - 0.5f) / tw, v1 = (sy + 0.5f) / th;
  // v0 is the row shown at the top. Window copies store their bottom row first, so without the
  // swap the top shows the last row.
  if (top_down) std::swap(v0, v1);
  if (g_r.present_uUvRect >= 0) p_glUniform4f(g_r.present_uUvRect, u0, v0, u1, v1);
  draw_triangle();
  glBindTexture(GL_TEXTURE_2D, 0);
}

// Must run before the caller binds its read and draw framebuffers, since a change of size leaves
// framebuffer 0 bound.
void hold_ensure_tex(int w, int h) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  if (!g_r.hold_tex) {
    glGenTextures(1, &g_r.hold_tex);
    p_glGenFramebuffers(1, &g_r.hold_fbo);
    g_r.hold_tw = g_r.hold_th = 0;
  }
  // Storage is reallocated only when the size changes, so steady presents reuse the same texture.
  if (w == g_r.hold_tw && h == g_r.hold_th) return;
  glBindTexture(GL_TEXTURE_2D, g_r.hold_tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  filter(0);
  clamp_edges();
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, g_r.hold_fbo);
  p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g_r.hold_tex, 0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  g_r.hold_tw = w;
  g_r.hold_th = h;
}

// The whole back buffer, after the picture and before the overlays.
void hold_capture_drawable() {
  int W = 0, H = 0;
  window_px(&W, &H);
  // With no drawable area the previous held copy stays as it was.
  if (W <= 0 || H <= 0) return;
  hold_ensure_tex(W, H);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_r.hold_fbo);
  p_glBlitFramebuffer(0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Kind 1 is a finished window image with borders and bezel in it, so replaying it needs neither
  // picture_rect nor the bezel.
  g_r.hold_kind = 1;
  s.hold_force_4_3 = 0;
  s.hold_linear = 0;
}

// Copies a guest region at render scale: 320x240 at scale 4 becomes a 1280x960 texture. Rows are
// not flipped, so the copy is later drawn top-down like VRAM itself.
void hold_capture_native_fbo(GLuint fbo, int x, int y, int w, int h, int pin43, int linear) {
  const int S = std::max(g_r.scale, 1);
  hold_ensure_tex(w * S, h * S);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_r.hold_fbo);
  // The scissor test also clips framebuffer blits.
  glDisable(GL_SCISSOR_TEST);
  p_glBlitFramebuffer(x * S, y * S, (x + w) * S, (y + h) * S, 0, 0, w * S, h * S,
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  g_r.hold_kind = 2;
  s.hold_force_4_3 = pin43 != 0;
  s.hold_linear = linear != 0;
  // Kept in scaled texels, the units of the hold texture, not in guest pixels.
  s.hold_src_w = w * S;
  s.hold_src_h = h * S;
}

// The marks bracket compositing, screenshot read-back and the swap together, since all of them
// happen inside gl_swap_with_osd.
void swap_counted() {
  latency_ring_mark(2);
  gl_swap_with_osd();
  latency_ring_mark(3);
  ++s_probe_swap;
}

void forced_tick() {
  if (s_force_present_remaining > 0) --s_force_present_remaining;
}

void menu_prepare_for_present() {
  if (!psx_video_menu_needs_present()) return;
  int W = 0, H = 0;
  window_px(&W, &H);
  if (W <= 0 || H <= 0) return;
  // The layout is given in menu units: a 1920x1080 window at scale 2 is laid out as 960x540. The
  // lower bound of 1 prevents a division by zero.
  const int sc = std::max(psx_video_menu_ui_scale(W, H), 1);
  psx_video_menu_set_layout(W / sc, H / sc, sc);
  psx_video_menu_prepare();
}

// Something other than the VRAM picture asks for a present.
bool others_need_present() {
  return host_osd_needs_present() || psx_guest_overlay_any_needs_present() ||
         psx_present_vsync_owns_cadence() || interp_active();
}

// Present-dirty bits of whole tile rows y0..y1 (any column).
bool rows_dirty(int y0, int y1) {
  for (int r = y0 >> 4; r <= (y1 >> 4); ++r)
    if (g_r.present_dirty[r]) return true;
  return false;
}

// The rectangle clamped to VRAM; false when empty.
bool clamp_rect(int x, int y, int w, int h, int* x0, int* y0, int* x1, int* y1) {
  *x0 = std::max(x, 0);
  *y0 = std::max(y, 0);
  *x1 = static_cast<int>(std::min<int64_t>(int64_t{x} + w - 1, 1023));
  *y1 = static_cast<int>(std::min<int64_t>(int64_t{y} + h - 1, 511));
  // A width of 0 puts x1 one left of x, so it counts as empty. The ends are added in 64 bits, so a
  // huge width cannot overflow before the clamp.
  return *x0 <= *x1 && *y0 <= *y1;
}

// Only the tile columns shown are cleared; changes elsewhere in the same rows stay marked for a
// later present of that area.
void clear_tiles(int x0, int y0, int x1, int y1) {
  const uint64_t bits = tile_columns(x0, x1);
  for (int r = y0 >> 4; r <= (y1 >> 4); ++r) g_r.present_dirty[r] &= ~bits;
}

// Returns a buffer the caller must release with free, or null when memory runs out. It has to run
// before the swap, after which the back buffer's content is undefined.
void read_back_rgb_top_down(int W, int H, uint8_t** out) {
  *out = nullptr;
  const size_t row = static_cast<size_t>(W) * 3;
  auto* raw = static_cast<uint8_t*>(std::malloc(row * static_cast<size_t>(H)));
  if (!raw) return;
  auto* flip = static_cast<uint8_t*>(std::malloc(row * static_cast<size_t>(H)));
  if (!flip) {
    std::free(raw);
    return;
  }
  // Rows are packed without padding. A 1366-pixel row takes 4098 bytes, and the default alignment
  // of 4 would make OpenGL write 4100 and run past the buffer.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, W, H, GL_RGB, GL_UNSIGNED_BYTE, raw);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // OpenGL returns the bottom row first; with H 480, output row 0 comes from raw row 479.
  for (int y = 0; y < H; ++y)
    std::memcpy(flip + static_cast<size_t>(y) * row, raw + static_cast<size_t>(H - 1 - y) * row,
                row);
  std::free(raw);
  *out = flip;
}

// Places overlays given in guest pixels over the picture just drawn, so it relies on the native
// size and pin43 stored by that present.
void draw_guest_overlays(int W, int H) {
  const int n = psx_guest_overlay_count();
  if (n <= 0) return;
  const PictureRect pr = picture_rect_now(W, H, s.pin43);
  if (!s.integer_scale && (pr.dw < 1 || pr.dh < 1)) return;
  const int nw = s.native_w > 0 ? s.native_w : 320;
  const int nh = s.native_h > 0 ? s.native_h : 240;
  int xo = 0;
  // When the wide surface is on screen, VRAM column 0 lies wide_off columns into it, and guest x
  // positions shift by the same amount.
  if (!s.pin43 && g_r.wide_w > 0 && g_r.wide_w == nw) xo = g_r.wide_off;
  // Overlays are placed from the top of the window while oy counts from the bottom: H 720, oy 0
  // and dh 700 give top 20.
  const int top = H - pr.oy - pr.dh;
  for (int i = 0; i < n; ++i) {
    const PsxGuestOverlay* o = psx_guest_overlay_at(i);
    if (!o || !o->get_pixels || !o->get_position) continue;
    // A negative id means no watch is attached; otherwise a raised flag hides the overlay for this
    // present.
    if (o->sprite_watch_id >= 0) {
      int flag = 0;
      gpu_sprite_watch_query(o->sprite_watch_id, nullptr, nullptr, &flag);
      if (flag) continue;
    }
    const uint32_t* px = nullptr;
    int ow = 0, oh = 0;
    if (!o->get_pixels(&px, &ow, &oh) || !px) continue;
    int gx = 0, gy = 0;
    o->get_position(&gx, &gy);
    int extra = 0;
    // The offset counts half guest lines: with 240 lines shown 960 pixels high, an offset of 1
    // moves the image by 2 pixels, half of a 4-pixel line.
    if (o->get_y_offset)
      extra = static_cast<int>(int64_t{o->get_y_offset()} * pr.dh / (2 * int64_t{nh}));
    const int x = pr.ox + static_cast<int>(int64_t{gx + xo} * pr.dw / nw);
    const int y = top + static_cast<int>(int64_t{gy} * pr.dh / nh) + extra;
    // Rounding down could reduce a thin overlay to nothing in a small window, so at least one
    // pixel is kept.
    const int w = std::max(1, static_cast<int>(int64_t{ow} * pr.dw / nw));
    const int h = std::max(1, static_cast<int>(int64_t{oh} * pr.dh / nh));
    // The callback runs before this overlay's image is drawn. Its rectangles are measured from the
    // window's top, and the array lives only for the duration of the call.
    if (o->after_draw) {
      const int32_t rec[10] = {pr.ox, top, pr.dw, pr.dh, nw, nh, x, y, w, h};
      o->after_draw(rec);
    }
    gl_draw_osd_image_ex(px, ow, oh, w, h, x, y, W, H, 1);
  }
}

}  // namespace

// Fits the width first and falls back to the height. A 1920x1080 window at 4:3 without a bar would
// need 1440 lines, so the height becomes 1080, the width 1440 and ox 240.
PictureRect picture_rect(int W, int H, int bar, int pin43, int num, int den, int integer_scale,
                         int native_w, int native_h) {
  PictureRect pr{};
  // The menu bar's height is given up only if at least 16 lines remain for the picture.
  const int A = (H - bar >= 16) ? H - bar : H;
  pr.avail = A;
  int64_t dw = 0, dh = 0;
  if (num <= 0 || den <= 0) {
    num = 4;
    den = 3;
  }
  if (pin43) {
    dw = W;
    dh = int64_t{W} * 3 / 4;
    if (dh > A) {
      dh = A;
      dw = int64_t{A} * 4 / 3;
    }
  } else {
    dw = W;
    dh = int64_t{W} * den / num;
    if (dh > A) {
      dh = A;
      dw = int64_t{num} * A / den;
    }
  }
  // Uses the largest whole factor that fits both ways: 1440x1080 with a 320x240 source gives 4,
  // hence 1280x960. Both sides share the factor, so the result has the source's own ratio. If even
  // factor 1 does not fit, the fitted size stays.
  if (integer_scale && native_w > 0 && native_h > 0) {
    const int64_t k = std::min(dw / native_w, dh / native_h);
    if (k > 0) {
      dw = native_w * k;
      dh = native_h * k;
    }
  }
  pr.dw = static_cast<int>(dw);
  pr.dh = static_cast<int>(dh);
  pr.ox = (W - pr.dw) / 2;
  // Centred in the lower A lines, counted from the bottom, which leaves the bar's space free at
  // the top.
  pr.oy = (A - pr.dh) / 2;
  return pr;
}

void window_px(int* w, int* h) {
  *w = *h = 0;
  // Viewports need real pixels, which on high-density displays differ from window units. Without a
  // window both stay 0, and callers test for that.
  if (g_r.win) SDL_GetWindowSizeInPixels(g_r.win, w, h);
}

// Reads the stored native size, so a present that changes it must store it before calling this.
PictureRect picture_rect_now(int W, int H, int pin43) {
  return picture_rect(W, H, psx_video_menu_bar_px(W, H), pin43, s.aspect_num, s.aspect_den,
                      s.integer_scale, s.native_w, s.native_h);
}

// Takes the uniform locations as arguments so that programs other than the present program can use
// it; the program concerned must already be in use. The scale is window lines per source line: 960
// over 240 gives 4.
void present_set_scanline(GLint on, GLint strength, GLint lines_loc, GLint scale, int lines,
                          int sh, int dh) {
  if (on < 0) return;
  if (s.scanline_on && lines > 0 && sh > 0 && dh > 0) {
    p_glUniform1i(on, 1);
    if (strength >= 0) p_glUniform1f(strength, s.scanline_strength);
    if (lines_loc >= 0) p_glUniform1f(lines_loc, static_cast<float>(lines));
    if (scale >= 0) p_glUniform1f(scale, static_cast<float>(dh) / static_cast<float>(sh));
  } else {
    p_glUniform1i(on, 0);
  }
}

// Covers the whole window, so it must come after the clear and before the picture, which then
// hides its middle. It leaves the viewport at window size.
void present_bezel_if_border(int W, int H, const PictureRect& pr) {
  if (!s.bezel_tex || W <= 0 || H <= 0) return;
  if (!(pr.ox > 0 || pr.oy > 0 || pr.dw < W || pr.dh < H)) return;
  bind_window(W, H);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s.bezel_tex);
  use_present(0);
  scanline_off_present();
  if (g_r.present_uUvRect >= 0) p_glUniform4f(g_r.present_uUvRect, 0.f, 0.f, 1.f, 1.f);
  draw_triangle();
  glBindTexture(GL_TEXTURE_2D, 0);
}

// x and y count from the window's top left. All overlays share one texture, which works because
// each is uploaded and drawn before the next replaces it.
void gl_draw_osd_image_ex(const uint32_t* px, int ow, int oh, int dw, int dh, int x, int y,
                          int W, int H, int blend) {
  if (!px || ow <= 0 || oh <= 0 || dw <= 0 || dh <= 0 || W < 1 || H < 1 || !g_r.present_prog)
    return;
  // Only the target shrinks at the right or bottom edge; the UV range stays whole, so the full
  // image is fitted into what remains.
  if (x + dw > W) dw = W - x;
  if (y + dh > H) dh = H - y;
  if (dw < 1 || dh < 1) return;
  p_glActiveTexture(GL_TEXTURE0);
  if (!g_r.osd_tex) {
    glGenTextures(1, &g_r.osd_tex);
    g_r.osd_tw = g_r.osd_th = 0;
  }
  glBindTexture(GL_TEXTURE_2D, g_r.osd_tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Only an image of the same size as the previous one reuses the storage.
  if (ow == g_r.osd_tw && oh == g_r.osd_th) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, ow, oh, GL_BGRA, GL_UNSIGNED_BYTE, px);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, ow, oh, 0, GL_BGRA, GL_UNSIGNED_BYTE, px);
    filter(0);
    clamp_edges();
    g_r.osd_tw = ow;
    g_r.osd_th = oh;
  }
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  if (blend) {
    glEnable(GL_BLEND);
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // The images carry straight alpha: the colour is multiplied here, not beforehand.
    p_glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA,
                          GL_ONE_MINUS_SRC_ALPHA);
  } else {
    glDisable(GL_BLEND);
  }
  // Converts the top-based y to OpenGL's bottom-based one: H 720, y 20 and dh 100 give 600.
  glViewport(x, H - y - dh, dw, dh);
  use_present(0);
  scanline_off_present();
  if (g_r.present_uUvRect >= 0) p_glUniform4f(g_r.present_uUvRect, 0.f, 0.f, 1.f, 1.f);
  draw_triangle();
  glDisable(GL_BLEND);
  glBindTexture(GL_TEXTURE_2D, 0);
}

// The common end of a present. Overlays are painted from back to front, then screenshots and
// captures read the back buffer, so they include the overlays, and only then are the buffers
// swapped.
void gl_swap_with_osd(void) {
  int W = 0, H = 0;
  window_px(&W, &H);
  if (g_r.present_prog && g_r.ctx && W > 0 && H > 0) {
    // The margin grows by 8 pixels for each full 480 lines and stops at 64: 720 lines give 8, 1080
    // give 16.
    const int m = H < 480 ? 8 : (H >= 4320 ? 64 : (H / 480) * 8);
    host_osd_set_layout(W, H);
    draw_guest_overlays(W, H);
    const uint32_t* px = nullptr;
    int ow = 0, oh = 0;
    if (host_osd_volume_image(&px, &ow, &oh) && px) {
      // Sits at the right edge, or at the left margin when the image is too wide for the window.
      const int x = ow + m < W ? W - ow - m : m;
      const int y = oh < H ? (H - oh) / 2 : m;
      gl_draw_osd_image_ex(px, ow, oh, ow, oh, x, y, W, H, 0);
    }
    px = nullptr;
    if (psx_rewind_overlay_image(&px, &ow, &oh) && px && oh > 0) {
      // Scales the strip's height with the window relative to 480 lines, unless the result would
      // be under 8 pixels: 60 lines at H 960 become 120.
      const int d = int64_t{oh} * H >= 3840 ? static_cast<int>(int64_t{oh} * H / 480) : oh;
      // The strip rises from the bottom edge: a slide of 0 puts it just outside the window, where
      // nothing is drawn, and 1 shows its full height.
      const int y = H - static_cast<int>(d * psx_rewind_slide() + 0.5f);
      gl_draw_osd_image_ex(px, ow, oh, W, d, 0, y, W, H, 0);
    }
    psx_savestate_menu_set_layout(W, H);
    px = nullptr;
    if (psx_savestate_menu_overlay_image(&px, &ow, &oh) && px)
      gl_draw_osd_image_ex(px, ow, oh, W, H, 0, 0, W, H, 0);
    if (psx_video_menu_needs_present()) {
      const int sc = std::max(psx_video_menu_ui_scale(W, H), 1);
      psx_video_menu_set_layout(W / sc, H / sc, sc);
      px = nullptr;
      if (psx_video_menu_overlay_image(&px, &ow, &oh) && px)
        gl_draw_osd_image_ex(px, ow, oh, ow * sc, oh * sc, 0, 0, W, H, 1);
    }
    // Drawn last and placed below the menu bar, so neither the menu nor the bar covers it.
    px = nullptr;
    if (host_osd_image(&px, &ow, &oh) && px)
      gl_draw_osd_image_ex(px, ow, oh, ow, oh, m, m + psx_video_menu_bar_px(W, H), W, H, 1);
  }
  host_osd_present_done();

  char shot[512];
  if (present_shot_take(shot, static_cast<int>(sizeof shot))) {
    int ok = 0;
    if (W > 0 && H > 0 && g_r.ctx) {
      uint8_t* rgb = nullptr;
      read_back_rgb_top_down(W, H, &rgb);
      if (rgb) {
        ok = png_write_rgb_file(shot, rgb, static_cast<uint32_t>(W), static_cast<uint32_t>(H));
        std::free(rgb);
      }
    }
    // A request that was taken is answered even when the read-back or the write fails.
    present_shot_done(ok ? 1 : 0);
  }

  // The request ends here whatever the outcome, so a failure cannot block later captures. The
  // reported size changes only when the pixels could be read.
  if (s.capture_pending) {
    int result = -1;
    if (W > 0 && H > 0 && g_r.ctx) {
      uint8_t* rgb = nullptr;
      read_back_rgb_top_down(W, H, &rgb);
      if (rgb) {
        result = png_write_rgb_file(s.capture_path, rgb, static_cast<uint32_t>(W),
                                    static_cast<uint32_t>(H))
                     ? 1
                     : -1;
        std::free(rgb);
        s.capture_w = W;
        s.capture_h = H;
      }
    }
    s.capture_result = result;
    s.capture_pending = 0;
  }

  if (g_r.win) SDL_GL_SwapWindow(g_r.win);
}

}  // namespace glr

using glr::s;

extern "C" {

int gl_renderer_presents(void) { return 1; }

void gl_renderer_set_display_aspect(int num, int den) {
  if (num <= 0 || den <= 0) {
    num = 4;
    den = 3;
  }
  s.aspect_num = num;
  s.aspect_den = den;
}

void gl_renderer_set_integer_scale(int on) { s.integer_scale = on != 0; }

// Invalid sizes are ignored, so the last known one stays in force.
void gl_renderer_set_present_native_size(int w, int h) {
  if (w <= 0 || h <= 0) return;
  s.native_w = w;
  s.native_h = h;
}

// Leaves the outputs untouched while no size is known, so callers must initialise them.
void gl_renderer_get_present_native_size(int* w, int* h) {
  if (s.native_w <= 0 || s.native_h <= 0) return;
  if (w) *w = s.native_w;
  if (h) *h = s.native_h;
}

void gl_renderer_set_fmv_filter(unsigned mode) {
  if (mode <= 3) s.fmv_filter = mode;
}

unsigned gl_renderer_get_fmv_filter(void) { return s.fmv_filter; }

void gl_renderer_set_scanlines(int on, float strength) {
  s.scanline_on = on != 0;
  // Clamps to 0 to 1. A NaN fails the self-comparison and keeps the previous strength, though the
  // on flag has already changed.
  if (strength < 0.f)
    s.scanline_strength = 0.f;
  else if (strength == strength)
    s.scanline_strength = std::min(strength, 1.f);
}

int gl_renderer_get_scanlines(float* strength) {
  if (strength) *strength = s.scanline_strength;
  return s.scanline_on;
}

// The old bezel goes first, so a failed upload leaves none. Passing no image is a successful
// removal and works without a context.
int gl_renderer_set_bezel(const unsigned char* rgba, int w, int h) {
  glr::sync_context();
  if (s.bezel_tex && g_r.ctx) glDeleteTextures(1, &s.bezel_tex);
  s.bezel_tex = 0;
  if (!rgba || w <= 0 || h <= 0) return 1;
  if (!g_r.ctx || !g_r.raster_ok) return 0;
  GLuint t = 0;
  glGenTextures(1, &t);
  if (!t) return 0;
  glBindTexture(GL_TEXTURE_2D, t);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glr::clamp_edges();
  glr::filter(1);
  glBindTexture(GL_TEXTURE_2D, 0);
  s.bezel_tex = t;
  return 1;
}

int gl_renderer_has_bezel(void) {
  glr::sync_context();
  return s.bezel_tex != 0;
}

// Defeats every reason to skip: -1 matches no present path, all tiles become dirty and the next 8
// presents are forced. The held picture is dropped too, so holding fails until something new is
// shown.
void gl_renderer_invalidate_present(void) {
  g_r.last_present_path = -1;
  glr::s_force_present_remaining = 8;
  g_r.hold_kind = 0;
  glr::interp_reset();
  for (uint64_t& w : g_r.present_dirty) w = ~0ull;
}

void gl_renderer_present_vram(int x, int y, int w, int h, int linear, int pin43) {
  // The rasteriser needs its VRAM (the GPU started on this table).
  if (!glr::ready() || !g_r.raster_ok || !g_r.vram) return;
  // Queued drawing and uploads must reach the texture before it is sampled. They run ahead of the
  // skip test, so a skipped present still carries them out.
  glr::flush_draw_batches();
  glr::flush_cpu_upload();
  glr::menu_prepare_for_present();
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  const bool any = glr::clamp_rect(x, y, w, h, &x0, &y0, &x1, &y1);
  // Skipping needs the same path, the same source rectangle and no forced presents. Aspect,
  // scaling, scanline and bezel setters are not noticed here; call gl_renderer_invalidate_present
  // to show such a change over unchanged VRAM.
  if (glr::s_force_present_remaining == 0 && g_r.last_present_path == 0 && x == s.last_dx &&
      y == s.last_dy && w == s.last_dw && h == s.last_dh) {
    bool dirty = false;
    if (any) {
      const uint64_t bits = glr::tile_columns(x0, x1);
      for (int r = y0 >> 4; r <= (y1 >> 4) && !dirty; ++r) dirty = (g_r.present_dirty[r] & bits);
    }
    if (!dirty && !glr::others_need_present()) {
      ++glr::s_probe_skip;
      return;
    }
  }
  // Stored before picture_rect_now, which reads the size for integer scaling; draw_guest_overlays
  // uses it later as well.
  s.native_w = w;
  s.native_h = h;
  s.pin43 = pin43 != 0;
  int W = 0, H = 0;
  glr::window_px(&W, &H);
  const glr::PictureRect pr = glr::picture_rect_now(W, H, s.pin43);
  glr::bind_window(W, H);
  // A picture that fills the window overwrites every pixel, so clearing would be wasted.
  if (!glr::covers(pr, W, H)) glr::clear_black();
  bool swapped = false;
  // With interpolation active the frame is handed over as a source image, and presenting it is
  // left to interp_present_source_interval, so no swap is counted here.
  if (glr::interp_active() && g_r.hr_fbo && w > 0 && h > 0) {
    glr::interp_capture(g_r.hr_fbo, x, y, w, h, linear, s.pin43, 0);
    glr::hold_capture_native_fbo(g_r.hr_fbo, x, y, w, h, s.pin43, linear);
    glr::interp_present_source_interval();
  } else if (w > 0 && h > 0) {
    glr::present_bezel_if_border(W, H, pr);
    glr::present_target_quad(g_r.hr_tex, 1024, 512, x, y, w, h, linear, pr.ox, pr.oy, pr.dw,
                             pr.dh, 1);
    glr::pres_record(0, x, y, w, h, pr.ox, pr.oy, pr.dw, pr.dh);
    // The native picture is held rather than the window: copying the window
    // back costs more than the whole present on a software driver, and the
    // hold present redraws the same picture, bezel included.
    glr::hold_capture_native_fbo(g_r.hr_fbo, x, y, w, h, s.pin43, linear);
    glr::swap_counted();
    swapped = true;
  }
  if (any) glr::clear_tiles(x0, y0, x1, y1);
  glr::forced_tick();
  g_r.last_present_path = 0;
  s.last_dx = x;
  s.last_dy = y;
  s.last_dw = w;
  s.last_dh = h;
  if (swapped) glr::coh_record(8, x, y, x + w - 1, y + h - 1);
}

// Returns 0 when no wide surface belongs to base_x, so the caller can present another way; 1 means
// handled, including a skipped unchanged picture.
int gl_renderer_present_wide_fbo(int base_x, int y, int h, int linear) {
  if (!glr::ready() || !g_r.raster_ok || !g_r.vram || g_r.wide_w <= 0) return 0;
  int slot = -1;
  for (int i = 0; i < 4 && slot < 0; ++i)
    if (g_r.wide_fbo[i] && g_r.wide_base[i] == base_x) slot = i;
  if (slot < 0) return 0;
  const int ww = g_r.wide_w;
  glr::flush_draw_batches();
  glr::flush_cpu_upload();
  glr::menu_prepare_for_present();
  const int ry0 = std::max(y, 0);
  const int ry1 = std::min(y + h - 1, 511);
  if (glr::s_force_present_remaining == 0 && g_r.last_present_path == 1 &&
      s.last_base == base_x && s.last_dy == y && s.last_dh == h && s.last_wide_w == ww) {
    const bool dirty = ry0 <= ry1 && glr::rows_dirty(ry0, ry1);
    if (!dirty && !glr::others_need_present()) {
      ++glr::s_probe_skip;
      return 1;
    }
  }
  s.native_w = ww;
  s.native_h = h;
  // The wide picture follows the display aspect; a pinned one would also lose the overlay shift in
  // draw_guest_overlays.
  s.pin43 = 0;
  int W = 0, H = 0;
  glr::window_px(&W, &H);
  const glr::PictureRect pr = glr::picture_rect_now(W, H, 0);
  glr::wide_refresh_centre(slot);
  glr::bind_window(W, H);
  if (!glr::covers(pr, W, H)) glr::clear_black();
  bool swapped = false;
  if (glr::interp_active() && h > 0) {
    glr::interp_capture(g_r.wide_fbo[slot], 0, y, ww, h, linear, 0, 1);
    glr::hold_capture_native_fbo(g_r.wide_fbo[slot], 0, y, ww, h, 0, linear);
    glr::interp_present_source_interval();
  } else if (h > 0) {
    glr::present_target_quad(g_r.wide_tex[slot], ww, 512, 0, y, ww, h, linear, pr.ox, pr.oy,
                             pr.dw, pr.dh, 1);
    glr::pres_record(1, 0, y, ww, h, pr.ox, pr.oy, pr.dw, pr.dh);
    glr::hold_capture_native_fbo(g_r.wide_fbo[slot], 0, y, ww, h, 0, linear);
    glr::swap_counted();
    swapped = true;
  }
  // Clears whole rows, matching the any-column test above. A later plain VRAM present of these
  // rows still draws, because last_present_path differs.
  if (ry0 <= ry1)
    for (int r = ry0 >> 4; r <= (ry1 >> 4); ++r) g_r.present_dirty[r] = 0;
  glr::forced_tick();
  g_r.last_present_path = 1;
  s.last_base = base_x;
  s.last_dy = y;
  s.last_dh = h;
  s.last_wide_w = ww;
  if (swapped) glr::coh_record(8, 0, y, ww - 1, y + h - 1);
  return 1;
}

// Shows a CPU image and draws every time, since dirty tiles say nothing about it. It does not set
// the native size, so integer scaling uses the one stored earlier.
void gl_renderer_present(const uint32_t* argb, int w, int h, int smooth, int pin43, int crop_w) {
  if (!glr::ready()) return;
  glr::interp_reset();
  s.pin43 = pin43 != 0;
  int W = 0, H = 0;
  glr::window_px(&W, &H);
  glr::bind_window(W, H);
  glr::clear_black();
  glr::PictureRect pr = glr::picture_rect_now(W, H, s.pin43);
  // A short image keeps its share of a 240-line screen instead of being stretched: 160 lines in a
  // 960-pixel picture become 640, moved in by 160 at both ends.
  if (h >= 1 && h <= 191) {
    const int64_t prod = int64_t{h} * pr.dh;
    const int t = prod > 239 ? static_cast<int>(prod / 240) : 1;
    pr.oy += (pr.dh - t) / 2;
    pr.dh = t;
  }
  // Shows only the left crop_w columns and narrows the picture to match, keeping its left edge:
  // 320 of 384 columns turn a width of 1440 into 1200.
  const bool crop = crop_w > 0 && crop_w < w;
  if (crop) pr.dw = std::max(1, static_cast<int>(int64_t{crop_w} * pr.dw / w));
  // Splits the setting in two: 0 gives nearest sampling, 1 plain linear, 2 and 3 linear with
  // sharpening 1 and 2. Without smooth the result is nearest whatever the setting.
  const int sharp_mode = smooth ? static_cast<int>(s.fmv_filter) - 1 : -1;
  const int linear = smooth && s.fmv_filter >= 1;
  if (argb && w > 0 && h > 0) {
    glViewport(pr.ox, pr.oy, pr.dw, pr.dh);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g_r.present_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (w == g_r.present_w && h == g_r.present_h) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, argb);
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, argb);
      g_r.present_w = w;
      g_r.present_h = h;
    }
    glr::clamp_edges();
    // Set on each present, because the filter setting can change while the texture and its size
    // stay the same.
    glr::filter(linear);
    const int sharp = (sharp_mode == 1 || sharp_mode == 2) ? sharp_mode : 0;
    glr::use_present(g_r.present_uSharp >= 0 ? sharp : 0);
    if (sharp && g_r.present_uSharp >= 0) {
      if (g_r.present_uTexSize >= 0)
        p_glUniform2f(g_r.present_uTexSize, static_cast<float>(w), static_cast<float>(h));
      if (g_r.present_uSharpScale >= 0)
        p_glUniform2f(g_r.present_uSharpScale, static_cast<float>(pr.dw) / w,
                      static_cast<float>(pr.dh) / h);
    }
    glr::present_set_scanline(g_r.present_uScanline, g_r.present_uScanStrength,
                              g_r.present_uScanLines, g_r.present_uScanScale, h, h, pr.dh);
    const float U = crop ? static_cast<float>(crop_w) / w : 1.f;
    if (g_r.present_uUvRect >= 0)
      p_glUniform4f(g_r.present_uUvRect, 0.5f / w, 0.5f / h, U - 0.5f / w, 1.f - 0.5f / h);
    glr::draw_triangle();
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  glr::pres_record(2, 0, 0, w, h, pr.ox, pr.oy, pr.dw, pr.dh);
  // Taken before swap_counted, which composites the overlays; afterwards they would be baked into
  // the held picture.
  glr::hold_capture_drawable();
  glr::swap_counted();
  glr::forced_tick();
  g_r.last_present_path = 2;
}

// The hold copy becomes black too, so a following hold repeats the blank. Overlays are still
// composited on top.
void gl_renderer_present_blank(void) {
  if (!glr::ready()) return;
  glr::interp_reset();
  int W = 0, H = 0;
  glr::window_px(&W, &H);
  glr::bind_window(W, H);
  glr::clear_black();
  glr::pres_record(3, 0, 0, 0, 0, 0, 0, W, H);
  glr::hold_capture_drawable();
  glr::swap_counted();
  glr::forced_tick();
  g_r.last_present_path = 3;
}

// Shows the last picture again with fresh overlays, or returns 0 when nothing is held. The last
// present path is left alone, so an unchanged VRAM picture can still be skipped afterwards.
int gl_renderer_present_hold_last(void) {
  if (!glr::ready() || !g_r.hold_kind || !g_r.hold_tex) return 0;
  int W = 0, H = 0;
  glr::window_px(&W, &H);
  if (W <= 0 || H <= 0) return 0;
  glr::bind_window(W, H);
  glr::clear_black();
  if (g_r.hold_kind == 1) {
    const int tw = g_r.hold_tw, th = g_r.hold_th;
    int dw = W, dh = H, ox = 0, oy = 0;
    // Compares the two aspect ratios by cross-multiplying. A 1280x720 copy in a 1280x1024 window
    // gives 1310720 against 921600, so the height becomes 921600 / 1280 = 720 and oy 152.
    const int64_t a = int64_t{tw} * H, b = int64_t{th} * W;
    if (a < b) {
      dw = std::max(1, static_cast<int>(a / th));
      ox = (W - dw) / 2;
    } else if (a > b) {
      dh = std::max(1, static_cast<int>(b / tw));
      oy = (H - dh) / 2;
    }
    glr::present_target_quad(g_r.hold_tex, tw, th, 0, 0, tw, th, 0, ox, oy, dw, dh, 0);
  } else {
    // Lays the picture out afresh with the current window and settings, but with the 4:3 pin it
    // was captured with.
    const glr::PictureRect pr = glr::picture_rect_now(W, H, s.hold_force_4_3);
    glr::present_bezel_if_border(W, H, pr);
    glr::present_target_quad(g_r.hold_tex, g_r.hold_tw, g_r.hold_th, 0, 0, s.hold_src_w,
                             s.hold_src_h, s.hold_linear, pr.ox, pr.oy, pr.dw, pr.dh, 1);
    // Turns the native copy into a window copy (kind 1), so further holds replay this image
    // directly.
    glr::hold_capture_drawable();
  }
  glr::swap_counted();
  return 1;
}

int gr_request_present_capture(const char* path) {
  if (!path || !path[0] || s.capture_pending) return 0;
  // Only the OpenGL presentation serves a capture: without it a request
  // would stay pending for ever and block every later one.
  if (!glr::ready()) return 0;
  // strncpy adds no terminator when the path fills the space, so one is written; longer paths are
  // cut to 511 characters.
  std::strncpy(s.capture_path, path, sizeof s.capture_path - 1);
  s.capture_path[sizeof s.capture_path - 1] = 0;
  s.capture_result = 0;
  // An unchanged picture would be skipped and never reach gl_swap_with_osd, where the capture is
  // served.
  glr::s_force_present_remaining = 8;
  s.capture_pending = 1;
  return 1;
}

// Returns 0 while pending or before any request, 1 on success and -1 on failure. Synchronising
// first turns a capture lost with its context into -1 instead of leaving it pending.
int gr_present_capture_status(int* w, int* h) {
  glr::sync_context();
  if (w) *w = s.capture_w;
  if (h) *h = s.capture_h;
  return s.capture_pending ? 0 : s.capture_result;
}

}  // extern "C"
