// Presentation step.
//
// State: the netplay presentation mode flags (set for the rest of the
// process once a session chose them), the frame body's two present flags,
// and the 24-bit movie tracking. Invariants: every write into the staging
// image stays within its capacity (sdl_pixel_w x sdl_pixel_h); a picture that
// does not fit is shown as the canonical image instead, and a failed
// native-wide picture is recorded as a fallback in the present ring.
#include "host/frame/presentation_step.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/hooks/session_hooks.h"
#include "devices/cdrom/mdec.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/shared/render_backend.h"
#include "gpu/vulkan/gpu_vk_renderer.h"
#include "gpu/widescreen/gpu_ws.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_window.h"
#include "host/frame/present_hooks.h"
#include "host/frame/present_ring.h"
#include "host/frame/sdl_presenter.h"
#include "host/frame/smooth_60.h"

// Turns the GPU's current display state into what the window shows. presentation_step updates the
// movie tracking, settles width, pinning and split-screen slot, and logs that choice before it
// tries a hardware presenter; what the hardware branches leave unfinished falls through to the
// staging image. The counter armed by track_depth24 is used up in depth24_stage_scanout, so the
// tracking has to run first. The netplay functions at the end present nothing themselves: they
// switch backend and scale and set the flags that steer later steps.
int32_t s_d24_prev_mdec = 0;
// Set by a frame without 24-bit display or by a long decoder pause; lets the next decoding start
// arm the blanking once.
int32_t s_d24_saw_gap = 0;
// Staged 24-bit pictures still to be replaced by black.
int32_t s_d24_cutover_blank = 0;

namespace {

// Detects the moment decoding starts on a 24-bit display. Entering 24-bit mode from another mode
// arrives here with the gap flag set and the previous state 0, so the first call that sees decoder
// activity arms two black pictures. Later calls find the gap flag cleared and leave the counter
// alone until a new gap.
void track_depth24(int depth24) {
  if (depth24) {
    int m3 = mdec_recently_active(3) != 0;
    if (mdec_recently_active(30) == 0) s_d24_saw_gap = 1;
    if (m3 && s_d24_saw_gap && !s_d24_prev_mdec) {
      s_d24_cutover_blank = 2;
      s_d24_saw_gap = 0;
    }
    s_d24_prev_mdec = m3;
  } else {
    s_d24_prev_mdec = 0;
    s_d24_cutover_blank = 0;
    s_d24_saw_gap = 1;
  }
}

// Takes 64-bit sizes so that callers can multiply scale and width without overflow before the
// test.
bool staging_fits(int64_t w, int64_t h) {
  return sdl_pixel_buf && w > 0 && h > 0 && w <= sdl_pixel_w && h <= sdl_pixel_h;
}

// Counted in pixels, not bytes. It is 0 without a buffer, which makes the capacity test in
// depth24_stage_scanout refuse the picture.
int64_t staging_capacity() {
  return sdl_pixel_buf ? int64_t{sdl_pixel_w} * sdl_pixel_h : 0;
}

}  // namespace

extern "C" bool present_stage_canonical(const GpuDisplayInfo* info, int* pw, int* rows) {
  if (!info || !sdl_pixel_buf) return false;
  *pw = std::max(0, std::min(*pw, sdl_pixel_w));
  *rows = std::max(0, std::min(*rows, sdl_pixel_h));
  // Rows are packed at the clamped *pw, not at sdl_pixel_w, so the caller must use the updated
  // width as the pitch when it reads the image back.
  for (int row = 0; row < *rows; ++row)
    gpu_display_row_argb(info, static_cast<uint32_t>(row),
                         sdl_pixel_buf + static_cast<int64_t>(row) * *pw, *pw);
  return true;
}

extern "C" void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* pixels, int pitch,
                                      int64_t capacity) {
  if (!info || !pixels || pitch <= 0 || info->frame_height <= 0) return;
  const int fh = info->frame_height;
  // Checked for the whole frame before the first write, in 64 bits, because the fill below covers
  // pitch x frame_height pixels.
  if (int64_t{pitch} * fh > capacity) return;
  std::fill(pixels, pixels + int64_t{pitch} * fh, 0xFF000000u);
  if (info->top_line < 0 || info->top_line >= fh) return;
  // Clips the picture to the lines left below top_line: with a frame of 240, top_line 16 and
  // height 240, 224 rows are drawn. A negative height gives 0 rows.
  const int rows = std::max(0, std::min(info->height, fh - info->top_line));
  uint32_t* first = pixels + int64_t{info->top_line} * pitch;
  for (int i = 0; i < rows; ++i)
    gpu_depth24_present_row(info, info->skipped_lines + i, first + int64_t{i} * pitch, pitch);
  // Below 8 pixels the right-edge start computed further down would be negative.
  if (pitch < 8) return;
  // Only the picture rows are repainted; the borders are already black. Each staged picture uses
  // up one count, so a value of 2 hides two pictures.
  if (s_d24_cutover_blank > 0) {
    --s_d24_cutover_blank;
    std::fill(first, first + int64_t{rows} * pitch, 0xFF000000u);
    return;
  }
  // First column of the black right edge. With a pitch of 320 it is 312, so at least the last 8
  // columns are black; a limit of 300 moves it left to 300, while a limit of 0 or less changes
  // nothing.
  int m = pitch - 8;
  int limit = gpu_depth24_rgb_limit(info->display_x, pitch);
  if (limit > 0 && limit < m) m = limit;
  for (int i = 0; i < rows; ++i) {
    uint32_t* row = first + int64_t{i} * pitch;
    std::fill(row + m, row + pitch, 0xFF000000u);
  }
}

extern "C" void presentation_step(void) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  track_depth24(info.depth24);

  // A blank is presented once and then left standing. It is repeated only after a picture was
  // shown in between or when a state load forces it, yet the ring gets an entry on every blank
  // frame.
  if (info.disabled || info.width == 0 || info.height == 0) {
    smooth_60_present(nullptr, 0, 0, 0);
    present_ring_commit(0, static_cast<uint16_t>(info.width), static_cast<uint16_t>(info.height),
                        0);
    if (!s_disabled_frame_presented || s_force_present_after_load) {
      s_disabled_frame_presented = 1;
      s_force_present_after_load = 0;
      if (g_gl_active)
        gl_renderer_present_blank();
      else if (g_vk_active)
        vk_renderer_present_blank();
      else
        sdl_present_blank();
    }
    return;
  }
  s_disabled_frame_presented = 0;
  s_force_present_after_load = 0;

  const int present_h = (info.depth24 && info.frame_height) ? info.frame_height : info.height;
  // Plain 4:3 is forced for 24-bit pictures, when widescreen is not engaged, or when the
  // widescreen code asks for it. Wide output requires this to be 0.
  const int pin43 = info.depth24 || !g_ws_engaged || gpu_ws_present_native_43();
  if (g_gl_active) gl_renderer_set_interpolation_suspended(pin43 ? 1 : mdec_recently_active(2) != 0);

  // slot stays -1 unless a local viewport applies. Any other value keeps the frame off the direct
  // hardware paths, because the player's half is cut out or rendered on the CPU path.
  int slot = -1, local_wide = 0;
  if (g_netplay_local_viewport == 1 && psx_netplay_active() &&
      gpu_last_frame_vertical_split_screen()) {
    int s = psx_netplay_local_slot();
    if (s == 0 || s == 1) {
      slot = s;
      local_wide = g_ws_engaged && ws_native_wide_active() && gr_wide_supported() &&
                   gpu_ws_netplay_local_viewport_width() > 0;
    }
  }
  // nw is the configured mode, wide the decision for this frame. They differ when, for example,
  // the renderer lacks wide support; the picture then stays pinned although wide mode is on.
  const int nw = g_ws_engaged && g_ws_native_wide;
  const int wide = !pin43 && g_ws_engaged && ws_native_wide_active() && gr_wide_supported() &&
                   (slot == -1 || local_wide);
  int pw = local_wide ? gpu_ws_netplay_local_viewport_width()
                      : (wide ? info.width + ws_nw_extra() : info.width);
  // Logged before presenting, so the pointer must stay usable until the wide render below has
  // succeeded or been marked as a fallback.
  PresentRingEntry* entry =
      present_ring_commit(pin43 ? 1 : (wide ? 2 : 3), static_cast<uint16_t>(info.width),
                          static_cast<uint16_t>(present_h), static_cast<uint16_t>(pw));

  // Hardware presenters straight from their own framebuffers.
  if (g_gl_active && g_gl_fbo_present && !info.depth24 && slot == -1) {
    if (wide) {
      if (gl_renderer_present_wide_fbo(info.display_x, info.display_y, info.height, g_video_aa)) {
        netplay_note_present();
        return;
      }
      // The wide framebuffer present failed: there is no return here, so the frame continues on
      // the CPU path, which needs the synchronised data.
      gl_renderer_sync_cpu();
    } else {
      gl_renderer_present_vram(info.display_x, info.display_y, pw, info.height, g_video_aa,
                               nw || pin43);
      netplay_note_present();
      return;
    }
  } else if (g_gl_active) {
    if (!info.depth24) gl_renderer_sync_cpu();
  } else if (g_vk_active && slot == -1) {
    if (info.depth24) depth24_stage_scanout(&info, sdl_pixel_buf, pw, staging_capacity());
    // The latency ring times the Vulkan present itself.
    latency_ring_mark(2);
    if (info.depth24) {
      vk_renderer_present_cpu(sdl_pixel_buf, pw, present_h, 0, pin43);
    } else if (!wide ||
               !vk_renderer_present_wide(info.display_x, info.display_y, info.height, g_video_aa)) {
      vk_renderer_present_vram(info.display_x, info.display_y, pw, info.height, g_video_aa,
                               nw || pin43);
    }
    latency_ring_mark(3);
    netplay_note_present();
    return;
  }

  // CPU path: the staging image, then OpenGL or the SDL presenter.
  if (!sdl_pixel_buf && (g_gl_active || ensure_sw_sdl_present() != 0 || !sdl_pixel_buf)) return;
  uint32_t* const buf = sdl_pixel_buf;
  int scale = 1;
  int pin = pin43 || nw;
  int rows = info.height;
  int wide_rendered = 0;
  if (info.depth24) {
    // Narrowing pw also narrows the row pitch, and the output width is derived from it afterwards.
    if (!staging_fits(pw, present_h)) pw = std::min(pw, sdl_pixel_w);
    depth24_stage_scanout(&info, buf, pw, staging_capacity());
    rows = present_h;
    pin = 1;
  } else {
    bool built = false;
    if (wide) {
      const int s = gr_scale();
      const int base = local_wide ? gpu_ws_netplay_local_viewport_base_x() : info.display_x;
      // The scaled size is tested before rendering, as the renderer is given a pitch but no
      // capacity. At scale 2, a 426 x 240 picture needs 852 x 480 pixels.
      if (staging_fits(int64_t{s} * pw, int64_t{s} * info.height) &&
          gr_render_wide_display(buf, s * pw * 4, base, info.display_y, info.height) > 0) {
        scale = s;
        pin = 0;
        wide_rendered = 1;
        built = true;
      } else {
        // Corrects the entry already in the ring and restores the plain width, so the block below
        // builds an ordinary picture. pin43 is known to be 0 here, which leaves nw alone to decide
        // the pinning.
        entry->path = 3;
        entry->fallback = 1;
        entry->present_width = static_cast<uint16_t>(info.width);
        pw = info.width;
        pin = nw;
      }
    }
    if (!built) {
      const int s = g_video_scale;
      // High resolution is used only when it is unrestricted and fits; otherwise scale stays 1 and
      // the canonical copy may still crop pw and rows.
      if (!present_restricted() && s > 1 &&
          staging_fits(int64_t{s} * pw, int64_t{s} * info.height)) {
        gr_render_display_hires(buf, s * pw * 4, info.display_x, info.display_y, pw, info.height);
        scale = s;
      } else {
        present_stage_canonical(&info, &pw, &rows);
      }
    }
  }
  // Taken after the last change to pw and before the split-screen crop, so it keeps the uncropped
  // width in unscaled pixels.
  const int native_w = pw;
  int out_w = scale * pw;
  const int out_h = scale * (info.depth24 ? present_h : rows);

  if (!local_wide && g_netplay_local_viewport == 1 && psx_netplay_active() &&
      gpu_last_frame_vertical_split_screen() && out_w > 1 && out_h > 0) {
    const int s = psx_netplay_local_slot();
    if (s == 0 || s == 1) {
      // Packs one half of each row to the front of the buffer. With out_w 640, slot 1 starts at
      // 320 and row 2 moves from pixel 1600 to 640. Going upwards never overwrites an unread row,
      // and memmove is needed because row 0 of slot 0 copies onto itself. An odd width drops the
      // middle column for both players.
      const int half = out_w / 2;
      const int start = s == 0 ? 0 : out_w - half;
      for (int row = 0; row < out_h; ++row)
        std::memmove(buf + int64_t{row} * half, buf + int64_t{row} * out_w + start,
                     static_cast<size_t>(half) * 4);
      out_w = half;
      pin = 0;
    }
  }

  const int hw = g_gl_active || g_vk_active;
  smooth_60_present(buf, out_w, out_h, !hw && !info.depth24 && !pin43);
  // Blends in place, so it has to precede the upload. It is limited to unscaled software pictures
  // and yields to the 60 fps smoothing.
  if (!hw && !wide_rendered && !info.depth24 && scale == 1 && sw_frame_blend_enabled() &&
      !g_smooth_60fps)
    sw_frame_blend(buf, out_w * out_h);

  gl_renderer_set_present_native_size(native_w, present_h);
  if (g_gl_active) {
    gl_renderer_set_fmv_filter(static_cast<unsigned>(g_video_fmv_filter));
    gl_renderer_present(buf, out_w, out_h, g_video_aa, pin, 0);
    netplay_note_present();
  } else {
    sdl_present_image(out_w, out_h, native_w, present_h, pin, info.depth24, wide_rendered,
                      info.width);
  }
}

// ---- Netplay presentation mode ----------------------------------------------

namespace {

// The sync must precede the shutdown, while the renderer still exists. Clearing g_vk_active
// afterwards keeps later steps out of the Vulkan branch.
void vulkan_shutdown() {
  vk_renderer_sync_cpu();
  vk_renderer_shutdown();
  g_vk_active = 0;
  s_netplay_gl_present = 0;
}

void dual_raster_setup() {
  // Synchronises only when OpenGL was the backend without dual mode; this has to happen before the
  // mode flags change.
  if (gr_backend() == 1 && gl_renderer_cpu_auth_dual() == 0) gl_renderer_sync_cpu();
  const int scale = std::clamp(g_video_scale, 1, 4);
  gr_set_backend(1);
  gl_renderer_set_cpu_auth_dual(1);
  gr_set_scale(scale);
  g_gl_fbo_present = 1;
  s_netplay_gl_present = 1;
  s_netplay_sim_native_scale = 1;
  // Restaging comes after backend, dual mode and scale are set, so that it works with the new
  // configuration.
  gl_renderer_restage_vram_after_savestate();
  gl_renderer_invalidate_present();
  s_netplay_sw_gpu_locked = 1;
  latency_ring_set_backend("opengl");
  std::fprintf(stderr,
               "tarnwheel: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO "
               "readback)\n",
               scale);
  std::fflush(stderr);
}

void software_setup() {
  g_gl_fbo_present = 0;
  gl_renderer_set_cpu_auth_dual(0);
  gr_set_backend(0);
  gr_set_scale(1);
  s_netplay_sim_native_scale = 1;
  s_netplay_gl_present = 0;
  if (ensure_sw_sdl_present() != 0) {
    // Leaving the lock open makes the next call to psx_frontend_netplay_force_sw_gpu run the whole
    // setup again.
    s_netplay_sw_gpu_locked = 0;
    std::fputs(
        "tarnwheel: netplay SW GPU forced but present path failed (expect black/empty window "
        "\xE2\x80\x94 will retry)\n",
        stderr);
  } else {
    s_netplay_sw_gpu_locked = 1;
    latency_ring_set_backend("software");
    std::fputs("tarnwheel: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n", stderr);
  }
  std::fflush(stderr);
}

}  // namespace

// May be called repeatedly. The first call does the full setup for the active presenter; once
// locked, it reasserts backend and scale and rebuilds only what no longer matches.
extern "C" void psx_frontend_netplay_force_sw_gpu(void) {
  if (!s_netplay_sw_gpu_locked) {
    if (g_gl_active) {
      dual_raster_setup();
    } else if (g_vk_active) {
      vulkan_shutdown();
      software_setup();
    } else {
      software_setup();
    }
    return;
  }
  if (g_gl_active) {
    if (!g_gl_fbo_present) {
      gr_set_scale(1);
      s_netplay_sim_native_scale = 1;
    } else if (s_netplay_gl_present && gl_renderer_cpu_auth_dual() != 0) {
      gr_set_backend(1);
      gl_renderer_set_cpu_auth_dual(1);
      gr_set_scale(std::clamp(g_video_scale, 1, 4));
      s_netplay_sim_native_scale = 1;
    } else {
      dual_raster_setup();
    }
    return;
  }
  // Vulkan has become active since the lock was taken, so it is shut down again before the
  // software path is set up.
  if (g_vk_active) {
    vulkan_shutdown();
    software_setup();
  } else if (sdl_renderer && sdl_texture && sdl_pixel_buf) {
    gr_set_scale(1);
    s_netplay_sim_native_scale = 1;
  } else {
    software_setup();
  }
}
