// OpenGL temporal frame blending: each guest frame presented from VRAM or a
// wide surface is captured into a texture, and the renderer emits several
// outputs at the target rate, each a mix of the previous and the current
// capture whose weight grows across the guest frame interval (no motion
// vectors). While on and not suspended it owns the presentation cadence.
//
// State: the switch, suspension, the three capture textures' bookkeeping
// (valid count, current and previous slot, size, source rectangle and
// path), the rates and the interpolation schedule, the debug overrides and
// counters. Emulation thread only, with the context current.
//
// Invariants: valid counts the usable captures (0..2); prev and cur name the
// textures holding them; any change of capture size, source path or pinning
// restarts the history.
#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/util/frame_interpolation.h"
#include "core/util/host_time.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/opengl/gpu_gl_present_hooks.h"

using glr::g_r;

namespace glr {

namespace {

// cur and prev index g_r.interp_tex. w and h are the capture size in texels, already multiplied by
// the internal scale, while the src_* fields stay in unscaled VRAM pixels: a 320 x 240 source at
// scale 2 gives w 640 and h 480.
struct BlendState {
  int enabled = 0;
  int suspended = 0;
  int valid = 0;
  int cur = 0, prev = 0;
  int w = 0, h = 0;
  int src_x = 0, src_y = 0, src_w = 0, src_h = 0;
  int source_path = -1;
  int force_4_3 = 0, linear = 0;
  int blend_mode = 0;
  double host_hz = 0, target_hz = 0, source_hz = 0;
  FrameInterpolationSchedule schedule{};
  uint64_t captures = 0, swaps = 0;
  int diag = 0;
  // While set, draw_output forces the GL state it depends on before drawing, instead of inheriting
  // what earlier passes left.
  int state_fix = 1;
  // Negative means no override, so the schedule's weight is used; 0 is a real override that pins
  // the weight to 0.
  float alpha_override = -1.f;
  // The blend switch and factors found at the last output, recorded before state_fix changes them;
  // -1 until something has been drawn.
  int draw_blend = -1, draw_blend_src = 0, draw_blend_dst = 0;
  // Cadence line.
  int cad_started = 0;
  uint64_t cad_t0 = 0, cad_swaps = 0, cad_captures = 0;
};

BlendState b;

// Sleeps for most of the wait and polls the counter for the last millisecond, because a sleep may
// overrun. With 5.4 ms left it sleeps 4 ms, then measures again. A zero deadline or frequency
// returns at once, as does a deadline already past.
void wait_until(uint64_t deadline, uint64_t freq) {
  if (!deadline || !freq) return;
  for (;;) {
    const uint64_t now = psx_host_perf_counter();
    if (now >= deadline) return;
    const double ms = static_cast<double>(deadline - now) * 1000.0 / static_cast<double>(freq);
    if (ms > 1.0) psx_host_sleep_ms(static_cast<uint32_t>(ms - 1.0));
  }
}

// Draws one mix of the two captures into the window and swaps. It needs at least one capture; with
// exactly one, prev equals cur, so both texture units show the same picture.
void draw_output(float schedule_alpha) {
  int W = 0, H = 0;
  window_px(&W, &H);
  const PictureRect pr = picture_rect_now(W, H, b.force_4_3);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, std::max(W, 0), std::max(H, 0));
  // The clear is needed only when the picture leaves borders, which would otherwise keep old
  // back-buffer contents.
  if (!(pr.ox == 0 && pr.oy == 0 && pr.dw == W && pr.dh == H)) {
    glClearColor(0.f, 0.f, 0.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  present_bezel_if_border(W, H, pr);
  GLint src = 0, dst = 0;
  b.draw_blend = glIsEnabled(GL_BLEND) ? 1 : 0;
  glGetIntegerv(GL_BLEND_SRC_RGB, &src);
  glGetIntegerv(GL_BLEND_DST_RGB, &dst);
  b.draw_blend_src = src;
  b.draw_blend_dst = dst;
  // Blending left on would mix the output with the back buffer, a leftover depth or stencil test
  // could reject its pixels, and a colour mask could drop channels. This comes after the bezel, so
  // state changed there is covered too.
  if (b.state_fix) {
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  const float weight = b.alpha_override >= 0.f ? b.alpha_override : schedule_alpha;
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(pr.ox, pr.oy, pr.dw, pr.dh);
  const GLint f = b.linear ? GL_LINEAR : GL_NEAREST;
  p_glActiveTexture(GL_TEXTURE0);
  // The filter is set on both textures at every output because interp_capture allocates them
  // without one, and OpenGL's default minifying filter expects mipmaps that these textures lack.
  // It also lets the linear setting change without restarting the history.
  glBindTexture(GL_TEXTURE_2D, g_r.interp_tex[b.prev]);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  p_glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, g_r.interp_tex[b.cur]);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  p_glUseProgram(g_r.interp_prog);
  // A location of -1 means the linked program has no such uniform. The samplers take texture unit
  // numbers, 0 and 1, not texture names.
  if (g_r.interp_uPrev >= 0) p_glUniform1i(g_r.interp_uPrev, 0);
  if (g_r.interp_uCurr >= 0) p_glUniform1i(g_r.interp_uCurr, 1);
  if (g_r.interp_uAlpha >= 0) p_glUniform1f(g_r.interp_uAlpha, weight);
  if (g_r.interp_uBlendMode >= 0) p_glUniform1i(g_r.interp_uBlendMode, b.blend_mode);
  if (g_r.interp_uUvRect >= 0) p_glUniform4f(g_r.interp_uUvRect, 0.f, 0.f, 1.f, 1.f);
  present_set_scanline(g_r.interp_uScanline, g_r.interp_uScanStrength, g_r.interp_uScanLines,
                       g_r.interp_uScanScale, b.h, b.h, pr.dh);
  p_glBindVertexArray(g_r.present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  p_glBindVertexArray(0);
  // Unit 1 is still active here, so it is unbound first; unit 0 follows and is left active.
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  pres_record(4, 0, 0, b.w, b.h, pr.ox, pr.oy, pr.dw, pr.dh);
  gl_swap_with_osd();
  ++b.swaps;
}

}  // namespace

int interp_active(void) { return g_r.ctx && b.enabled && !b.suspended; }

// The zero size and path -1 make the next interp_capture see a change, so it reallocates the
// textures and starts again from slot 0. Rates, switches and debug overrides are kept.
void interp_reset(void) {
  b.valid = 0;
  b.w = b.h = 0;
  b.source_path = -1;
  frame_interpolation_schedule_reset(&b.schedule);
}

// Copies a rectangle of the given framebuffer, in unscaled pixels, into a capture texture and
// makes it the current one. Call it before interp_present_source_interval, which draws whatever
// captures exist.
int interp_capture(GLuint fbo, int src_x, int src_y, int src_w, int src_h, int linear,
                   int force_4_3, int source_path) {
  const int S = std::max(g_r.scale, 1);
  const int w = src_w * S, h = src_h * S;
  // Reallocating leaves the texture contents undefined, so the history has to drop to empty along
  // with it.
  if (w != b.w || h != b.h || source_path != b.source_path || (force_4_3 != 0) != b.force_4_3) {
    b.w = w;
    b.h = h;
    b.valid = 0;
    b.cur = b.prev = 0;
    for (GLuint t : g_r.interp_tex) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // The first capture goes to slot 0, the second to slot 1, and later ones overwrite the previous
  // capture, which is the older of the two. The current one is never overwritten, since it is
  // about to become the previous.
  const int target = b.valid == 1 ? (b.cur == 0 ? 1 : 0) : (b.valid == 2 ? b.prev : 0);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glDisable(GL_SCISSOR_TEST);
  p_glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_r.interp_tex[target]);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, src_x * S, src_y * S, w, h);
  glBindTexture(GL_TEXTURE_2D, 0);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // prev must take the old cur before cur moves to the target below; reversing the two would make
  // both name the new picture.
  if (b.valid) {
    b.prev = b.cur;
    b.valid = 2;
  } else {
    b.valid = 1;
    b.prev = target;
  }
  b.cur = target;
  b.linear = linear != 0;
  b.force_4_3 = force_4_3 != 0;
  b.src_x = src_x;
  b.src_y = src_y;
  b.src_w = src_w;
  b.src_h = src_h;
  b.source_path = source_path;
  ++b.captures;
  return 1;
}

// Blocks for one guest frame interval, drawing each output the schedule hands out at its deadline.
// It returns without drawing or waiting when the schedule does not begin.
void interp_present_source_interval(void) {
  const uint64_t freq = psx_host_perf_frequency();
  uint64_t now = psx_host_perf_counter();
  double next = 0;
  if (!frame_interpolation_schedule_begin(&b.schedule, now, freq, b.source_hz, b.target_hz,
                                          &next))
    return;
  uint64_t deadline = 0;
  float alpha = 0.f;
  while (frame_interpolation_schedule_next(&b.schedule, now, &deadline, &alpha)) {
    wait_until(deadline, freq);
    latency_ring_mark(2);
    // Checked for each output; when there is nothing to draw, the waits still run and keep the
    // pace.
    if (interp_active() && b.valid > 0) draw_output(alpha);
    latency_ring_mark(3);
    // Read again after the swap, so the schedule's next decision includes the time that drawing
    // and swapping took.
    now = psx_host_perf_counter();
  }
  // Waits out the rest of the interval, so that a caller feeding one guest frame per call is held
  // to the source rate.
  wait_until(frame_interpolation_schedule_end(&b.schedule), freq);
  now = psx_host_perf_counter();
  // The first call only records the starting point. After that a line is printed once at least
  // five seconds have passed, as averages since the last starting point: 300 captures over 5 s
  // print as 60.00.
  if (!b.cad_started) {
    b.cad_started = 1;
    b.cad_t0 = now;
    b.cad_swaps = b.swaps;
    b.cad_captures = b.captures;
  } else if (b.diag && freq && now - b.cad_t0 >= 5 * freq) {
    const double secs = static_cast<double>(now - b.cad_t0) / static_cast<double>(freq);
    std::printf(
        "tarnwheel: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single "
        "context)\n",
        static_cast<double>(b.captures - b.cad_captures) / secs,
        static_cast<double>(b.swaps - b.cad_swaps) / secs);
    std::fflush(stdout);
    b.cad_t0 = now;
    b.cad_swaps = b.swaps;
    b.cad_captures = b.captures;
  }
}

}  // namespace glr

using glr::b;

extern "C" {

// Without a positive target the host rate is used, and a target below the source rate is raised to
// it: source 60 with target 50 runs at 60. Blending stays off unless the source lies within 1 to
// 1000 Hz and the target is at most 1000 Hz.
int gl_renderer_set_interpolation(int enable, int mode, double host_hz, double target_hz,
                                  double source_hz) {
  double target = target_hz > 0 ? target_hz : host_hz;
  const bool source_ok = source_hz >= 1.0 && source_hz <= 1000.0;
  if (source_hz > target) {
    target = source_hz;
    enable = enable && source_ok && target <= 1000.0;
  } else {
    enable = enable && source_ok && source_hz <= target && target <= 1000.0;
  }
  enable = enable ? 1 : 0;
  // Unset, empty or beginning with 0 means off. It is read again on every call.
  const char* d = std::getenv("PSX_GL_INTERP_DIAG");
  b.diag = d && d[0] && d[0] != '0';
  const bool rate_changed = !(source_hz == b.source_hz) || !(target == b.target_hz);
  // Compared before the new values are stored. Repeating the same enabled settings keeps the
  // captures and the schedule, and so does changing only the blend mode.
  if (enable != b.enabled || rate_changed) glr::interp_reset();
  b.enabled = enable;
  b.host_hz = host_hz;
  b.blend_mode = mode == 1;
  int n = 0;
  if (enable) {
    b.target_hz = target;
    b.source_hz = source_hz;
    n = std::printf(
        "tarnwheel: GL temporal frame blending enabled: %.1f presents/s from %.3f guest "
        "frames/s on the render thread (%s blend; no motion vectors)\n",
        target, source_hz, mode == 1 ? "change-adaptive" : "linear");
  } else {
    // Zeroed rates make the next enable count as a rate change.
    b.target_hz = b.source_hz = 0;
    n = std::printf("tarnwheel: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
  }
  return n;
}

// A change in either direction drops the captures, so a picture from before a suspension is not
// mixed with one from after it.
void gl_renderer_set_interpolation_suspended(int suspended) {
  const int v = suspended != 0;
  if (v != b.suspended) glr::interp_reset();
  b.suspended = v;
}

int gl_renderer_interpolation_owns_cadence(void) { return glr::interp_active(); }

void gl_renderer_interpolation_diag(int* enabled, uint32_t* suspended, int* valid,
                                    double* host_hz, double* target_hz, uint64_t* swaps) {
  if (enabled) *enabled = b.enabled;
  if (suspended) *suspended = static_cast<uint32_t>(b.suspended);
  if (valid) *valid = b.valid;
  if (host_hz) *host_hz = b.host_hz;
  if (target_hz) *target_hz = b.target_hz;
  if (swaps) *swaps = b.swaps;
}

void gl_renderer_interp_debug(GlInterpDebug* out) {
  if (!out) return;
  *out = GlInterpDebug{};
  out->enabled = b.enabled;
  out->suspended = b.suspended;
  out->valid = b.valid;
  out->tex_w = b.w;
  out->tex_h = b.h;
  out->scale = std::max(g_r.scale, 1);
  out->src_x = b.src_x;
  out->src_y = b.src_y;
  out->src_w = b.src_w;
  out->src_h = b.src_h;
  out->source_path = b.source_path;
  out->force_4_3 = b.force_4_3;
  out->linear = b.linear;
  out->blend_mode = b.blend_mode;
  out->prev = b.prev;
  out->cur = b.cur;
  out->draw_blend = b.draw_blend;
  out->draw_blend_src = b.draw_blend_src;
  out->draw_blend_dst = b.draw_blend_dst;
  out->state_fix = b.state_fix;
  out->alpha_override = b.alpha_override;
  out->captures = b.captures;
  out->swaps = b.swaps;
}

// A negative state_fix leaves that switch alone. An alpha that is NaN or below -1 changes nothing,
// one from -1 up to 0 removes the override, and larger ones are capped at 1: -0.5 removes it, 3
// stores 1. The answer is alpha as given, not the stored value.
double gl_renderer_interp_set_debug(int state_fix, double alpha) {
  if (state_fix >= 0) b.state_fix = state_fix != 0;
  if (std::isnan(alpha) || alpha < -1.0) return alpha;
  if (alpha < 0.0)
    b.alpha_override = -1.f;
  else
    b.alpha_override = static_cast<float>(std::min(alpha, 1.0));
  return alpha;
}

int gl_renderer_interp_readback(int which, uint32_t* out, int stride_bytes) {
  if (!g_r.ctx || !g_r.raster_ok || !out || b.valid <= 0 || b.w <= 0 || b.h <= 0) return 0;
  if (which != 1 && which != 2 && b.valid == 1) return 0;
  const int w = b.w, h = b.h;
  std::vector<uint8_t> px;
  // A failed allocation is turned into the answer 0, so no exception leaves this C interface.
  try {
    px.resize(static_cast<size_t>(w) * h * 4);
  } catch (...) {
    return 0;
  }
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  if (which == 2) {
    // Queued draws and CPU uploads must reach the internal target first, or the pixels read would
    // lag behind them.
    glr::flush_draw_batches();
    glr::flush_cpu_upload();
    const int S = std::max(g_r.scale, 1);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.hr_fbo);
    glReadPixels(b.src_x * S, b.src_y * S, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
  } else {
    glBindTexture(GL_TEXTURE_2D, g_r.interp_tex[which == 1 ? b.cur : b.prev]);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // Back to 4, OpenGL's initial value, for later reads that rely on it.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  auto* row = reinterpret_cast<uint8_t*>(out);
  for (int y = 0; y < h; ++y) {
    auto* o = reinterpret_cast<uint32_t*>(row + static_cast<size_t>(y) * stride_bytes);
    const uint8_t* in = px.data() + static_cast<size_t>(y) * w * 4;
    // Bytes R, G, B, A become one 0xAARRGGBB word: 10 20 30 FF in hexadecimal gives 0xFF102030.
    for (int x = 0; x < w; ++x, in += 4)
      o[x] = (uint32_t{in[3]} << 24) | (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
  }
  return w * h;
}

}  // extern "C"
