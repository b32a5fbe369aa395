// SDL software presenter.
//
// State: the texture scale mode last applied, the black pad row, the hold
// state (the last presented picture's native size and rectangles), the
// netplay hold clock, the slow-present counter and vsync switch, and the
// per-renderer cache of guest overlay textures. The renderer, texture and
// staging image themselves belong to the game window.
// Invariants: uploads never exceed the texture or the staging image; the
// overlay cache only holds textures of s_sw_guest_renderer.
#include "host/frame/sdl_presenter.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/game/psx_guest_overlay.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/vulkan/gpu_vk_renderer.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_window.h"
#include "host/frame/present_hooks.h"
#include "host/frame/present_ring.h"
#include "host/frame/present_mode.h"
#include "host/platform/sdl_compat.h"

// Puts the staging image into the window through an SDL renderer and streaming texture, both
// created on demand by ensure_sw_sdl_present. sdl_present_image uploads the picture, works out its
// rectangle in logical coordinates, draws overlays and on-screen display, and remembers the
// rectangles. The pause and netplay hold functions redraw from that record and the texture,
// without a new upload. Overlay textures are cached per renderer and released, with the record,
// through a hook called when the window closes.
uint32_t g_present_slow_count = 0;
// Set once vsync was switched off successfully; slow presents are no longer counted after that.
int g_present_vsync_disabled = 0;

namespace {

// -1 matches neither mode, so the first present applies its choice.
int s_sw_scale_nearest = -1;
SDL_Texture* s_sw_scale_texture = nullptr;  // the texture s_sw_scale_nearest was applied to
uint32_t s_black_pad[2560];

int s_sw_hold_valid = 0;
int s_sw_hold_native_w = 0, s_sw_hold_native_h = 0;
SDL_Rect s_sw_hold_src{}, s_sw_hold_dst{};
int s_sw_hold_guest_xoff = 0;
// 0 means that no hold was presented yet, which is why a clock value of 0 is stored as 1.
uint64_t s_hold_s_gov_last_ms = 0;

// One cache slot, tied to an overlay's index. w and h are the size the texture was created with; a
// null texture marks an empty slot.
struct GuestTex {
  SDL_Texture* texture;
  int w, h;
};
// Overlays beyond this count are not drawn.
constexpr int kGuestOverlayMax = 16;
SDL_Renderer* s_sw_guest_renderer = nullptr;
GuestTex s_sw_guest_tex[kGuestOverlayMax];

constexpr int kScreenshotPathMax = 512;

SDL_FRect frect(const SDL_Rect& r) {
  return SDL_FRect{static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.w),
                   static_cast<float>(r.h)};
}

void clear_black(SDL_Renderer* r) {
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
  SDL_RenderClear(r);
}

// Screenshot service: writes the window as it stands as a PNG when a path
// is pending.
void serve_screenshot(SDL_Renderer* r) {
  char path[kScreenshotPathMax];
  // Once a path has been taken, each way out must reach present_shot_done, so failures below only
  // leave ok at 0.
  if (!present_shot_take(path, sizeof path)) return;
  int ok = 0;
  int w = 0, h = 0;
  if (psx_sdl_render_output_size(r, &w, &h) == 0 && w > 0 && h > 0) {
    std::vector<uint8_t> rgb;
    // Running out of memory fails the screenshot instead of ending the program; the empty vector
    // is the failure mark.
    try {
      rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    } catch (const std::bad_alloc&) {
      rgb.clear();
    }
    if (!rgb.empty() && psx_sdl_read_output_rgb(r, rgb.data(), w, h) == 0)
      ok = png_write_rgb_file(path, rgb.data(), static_cast<uint32_t>(w),
                              static_cast<uint32_t>(h));
  }
  present_shot_done(ok);
}

// Re-presents the held picture with its overlays and the on-screen display.
void present_held(SDL_Renderer* r) {
  clear_black(r);
  // The texture still contains the last upload, so the stored rectangles are enough to repeat the
  // picture. Without a valid hold only black and the on-screen display appear.
  if (sdl_texture && s_sw_hold_valid) {
    SDL_FRect dst = frect(s_sw_hold_dst);
    psx_sdl_render_texture(r, sdl_texture, &s_sw_hold_src, &dst);
  }
  if (s_sw_hold_valid && s_sw_hold_dst.w > 0 && s_sw_hold_dst.h > 0 && s_sw_hold_native_w > 0 &&
      s_sw_hold_native_h > 0)
    sw_draw_guest_overlays(r, &s_sw_hold_dst, s_sw_hold_native_w, s_sw_hold_native_h,
                           s_sw_hold_guest_xoff);
  host_osd_draw_sdl(r);
  SDL_RenderPresent(r);
}

}  // namespace

// Creates only what is missing and returns 0 when renderer, texture and staging image exist. After
// a failure the parts already made are kept, so a later call continues from there.
extern "C" int ensure_sw_sdl_present(void) {
  if (!sdl_window) return -1;
  const int s = sw_staging_scale();
  if (!sdl_renderer) {
    sdl_renderer = psx_sdl_create_renderer(sdl_window);
    if (!sdl_renderer) sdl_renderer = psx_sdl_create_renderer(sdl_window);
    if (!sdl_renderer) {
      std::fprintf(stderr, "tarnwheel: netplay SW present: SDL_CreateRenderer failed: %s\n",
                   SDL_GetError());
      std::fflush(stderr);
      return -1;
    }
    // Multiplies before dividing to keep precision: scale 2 at 16:9 gives 2 * 16 * 480 / 9 = 1706.
    // A denominator of 0 or less, or a result that is not positive, falls back to 640.
    int lw = g_video_aspect_den > 0 ? s * g_video_aspect_num * 480 / g_video_aspect_den : 0;
    g_logical_w = lw > 0 ? lw : 640;
    psx_sdl_set_logical_letterbox(sdl_renderer, g_logical_w, s * 480);
  }
  if (!sdl_texture) {
    // Taller than the 480 logical lines per scale step, leaving room for pictures of up to 576
    // lines.
    sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888,
                                    SDL_TEXTUREACCESS_STREAMING, s * 640, s * 576);
    if (!sdl_texture) {
      std::fprintf(stderr, "tarnwheel: netplay SW present: SDL_CreateTexture failed: %s\n",
                   SDL_GetError());
      std::fflush(stderr);
      return -1;
    }
    psx_sdl_set_texture_nearest(sdl_texture, g_video_aa ? 0 : 1);
  }
  if (!sdl_pixel_buf && !staging_alloc(s)) {
    std::fputs("tarnwheel: netplay SW present: staging alloc failed\n", stderr);
    std::fflush(stderr);
    return -1;
  }
  return 0;
}

// tw and th are the picture's size in the staging image, nw and ph its unscaled size. Position and
// size in the window follow from pin, the menu bar and ph, not from tw and th.
extern "C" void sdl_present_image(int tw, int th, int nw, int ph, int pin, int depth24,
                                  int wide_rendered, int display_w) {
  if ((!sdl_renderer || !sdl_texture) && ensure_sw_sdl_present() != 0) return;
  if (!sdl_renderer || !sdl_texture || !sdl_pixel_buf) return;
  SDL_Renderer* r = sdl_renderer;
  int tex_w = 0, tex_h = 0;
  SDL_QueryTexture(sdl_texture, nullptr, nullptr, &tex_w, &tex_h);
  // The step never hands over more than the staging image holds; the
  // texture may be smaller than the staging image after a scale change.
  tw = std::min({tw, tex_w, sdl_pixel_w});
  th = std::min({th, tex_h, sdl_pixel_h});
  if (tw > 0 && th > 0) {
    SDL_Rect up{0, 0, tw, th};
    SDL_UpdateTexture(sdl_texture, &up, sdl_pixel_buf, tw * 4);
  }
  const int s = sw_staging_scale();
  // The condition guarantees that row th exists in the texture.
  if (tw > 0 && th > 0 && th < tex_h) {
    // Linear filtering below the picture samples this black row.
    int n = std::min(tw, 2560);
    std::fill(s_black_pad, s_black_pad + n, 0xFF000000u);
    SDL_Rect row{0, th, n, 1};
    SDL_UpdateTexture(sdl_texture, &row, s_black_pad, n * 4);
  }

  // A pinned picture gets the 4:3 area of 640 x 480 per scale step, any other the full logical
  // width.
  int w = pin ? s * 640 : g_logical_w;
  int h = s * 480;
  int y = 0;
  if (psx_video_menu_is_visible() && h > 0) {
    int ow = 0, oh = 0;
    if (psx_sdl_render_output_size(r, &ow, &oh) == 0 && oh > 0) {
      // Converts the bar from output pixels to logical units and caps it at a third of the height.
      // An 80 pixel bar in a 960 pixel output becomes 40 of 480.
      int bar = std::min(static_cast<int>(static_cast<int64_t>(psx_video_menu_bar_px(ow, oh)) * h /
                                          oh),
                         h / 3);
      if (bar > 0) {
        // Shrinks the width in proportion so the shape is kept, and must run before h changes.
        // With a bar of 40, 640 x 480 becomes 586 x 440.
        w = static_cast<int>(static_cast<int64_t>(w) * (h - bar) / h);
        h -= bar;
        y = bar;
      }
    }
  }
  int x = (g_logical_w - w) / 2;
  // Pictures shorter than 240 lines keep their line height and are centred: 224 lines in a height
  // of 480 give 448, moved down by 16. The other branch yields 1 where the division would give 0.
  if (ph <= 239 && pin) {
    int hh = (h * ph <= 239) ? 1 : h * ph / 240;
    y += (h - hh) / 2;
    h = hh;
  }

  // 24-bit pictures use nearest sampling whatever the antialiasing setting says.
  int nearest = depth24 ? 1 : (g_video_aa ? 0 : 1);
  // The texture is compared too, since a recreated one does not carry the mode set on its
  // predecessor.
  if (nearest != s_sw_scale_nearest || sdl_texture != s_sw_scale_texture) {
    psx_sdl_set_texture_nearest(sdl_texture, nearest);
    s_sw_scale_nearest = nearest;
    s_sw_scale_texture = sdl_texture;
  }

  clear_black(r);
  SDL_Rect src{0, 0, tw, th};
  SDL_Rect dst{x, y, w, h};
  SDL_FRect fdst = frect(dst);
  psx_sdl_render_texture(r, sdl_texture, &src, &fdst);

  // Extra columns on the left of a wide picture, so overlays keep their place relative to the 4:3
  // part: (426 - 320) / 2 = 53.
  int guest_xoff = wide_rendered ? (nw - display_w) / 2 : 0;
  if (w > 0 && h > 0 && nw > 0 && ph > 0) sw_draw_guest_overlays(r, &dst, nw, ph, guest_xoff);
  host_osd_draw_sdl(r);
  // Runs after the overlays and on-screen display so that they are captured, and before
  // SDL_RenderPresent, after which the back buffer's contents are undefined.
  serve_screenshot(r);

  s_sw_hold_valid = 1;
  s_sw_hold_native_w = nw;
  s_sw_hold_native_h = ph;
  s_sw_hold_src = src;
  s_sw_hold_dst = dst;
  s_sw_hold_guest_xoff = guest_xoff;

  latency_ring_mark(2);
  uint64_t t0 = SDL_GetPerformanceCounter();
  SDL_RenderPresent(r);
  uint64_t t1 = SDL_GetPerformanceCounter();
  latency_ring_mark(3);
  netplay_note_present();

  uint64_t freq = SDL_GetPerformanceFrequency();
  // True above 250 ms, written as a product to avoid a division. The third slow present in total,
  // not in a row, tries to switch vsync off; if that fails, the next slow one tries again.
  if (t1 >= t0 && freq != 0 && (t1 - t0) * 1000 > 250 * freq && !g_present_vsync_disabled) {
    ++g_present_slow_count;
    if (g_present_slow_count >= 3 && psx_sdl_set_render_vsync(r, 0) == 0)
      g_present_vsync_disabled = 1;
  }
}

// Leaves the hold record alone, so a later hold can still bring back the picture shown before the
// blank.
extern "C" void sdl_present_blank(void) {
  if (!sdl_renderer && (ensure_sw_sdl_present() != 0 || !sdl_renderer)) return;
  clear_black(sdl_renderer);
  host_osd_draw_sdl(sdl_renderer);
  SDL_RenderPresent(sdl_renderer);
}

// Presents on each call without a time limit, unlike the netplay hold. Vulkan shows a blank here
// instead of the last picture.
extern "C" void rewind_pause_present(void) {
  psx_rewind_present_tick(SDL_GetTicks64());
  if (g_gl_active) {
    gl_renderer_set_interpolation_suspended(1);
    gl_renderer_present_hold_last();
    return;
  }
  if (g_vk_active) {
    vk_renderer_present_blank();
    return;
  }
  if (sdl_renderer) present_held(sdl_renderer);
}

extern "C" void netplay_hold_last_present_tick(void) {
  uint64_t now = SDL_GetTicks64();
  // Repeats at about the frame rate: 16.7 ms rounds to 17. Values that are negative or above 33
  // become 33, and those from 0 to 7 become 8.
  long interval = std::lround(g_frame_period_ms);
  if (interval < 0 || interval > 33) interval = 33;
  if (interval < 8) interval = 8;
  // Done before the time check, so that calls which return early also keep interpolation off.
  if (g_gl_active) gl_renderer_set_interpolation_suspended(1);
  // The comparison with the last time comes first because the unsigned subtraction would wrap if
  // the clock read lower.
  if (s_hold_s_gov_last_ms && now >= s_hold_s_gov_last_ms &&
      now - s_hold_s_gov_last_ms < static_cast<uint64_t>(interval))
    return;
  if (g_gl_active) {
    // The time is stored only on success, so a failed hold is tried again on the next call.
    if (gl_renderer_present_hold_last()) {
      netplay_note_present();
      s_hold_s_gov_last_ms = now ? now : 1;
    }
    return;
  }
  if (g_vk_active) return;
  if (!sdl_renderer || !sdl_texture || !s_sw_hold_valid) return;
  present_held(sdl_renderer);
  netplay_note_present();
  s_hold_s_gov_last_ms = now ? now : 1;
}

extern "C" void sw_draw_guest_overlays(SDL_Renderer* renderer, const SDL_Rect* frame, int native_w,
                                       int native_h, int guest_xoff) {
  if (!renderer || !frame || native_w <= 0 || native_h <= 0) return;
  if (renderer != s_sw_guest_renderer) {
    // The old renderer destroyed its textures with itself.
    s_sw_guest_renderer = renderer;
    // Forgets the pointers without destroying them, as the textures went with their renderer.
    for (GuestTex& t : s_sw_guest_tex) t = GuestTex{};
  }
  const int count = std::min(psx_guest_overlay_count(), kGuestOverlayMax);
  for (int i = 0; i < count; ++i) {
    const PsxGuestOverlay* ov = psx_guest_overlay_at(i);
    if (!ov || !ov->get_pixels || !ov->get_position) continue;
    // A negative id means the overlay is not tied to a watched sprite.
    if (ov->sprite_watch_id >= 0) {
      int hidden = 0;
      gpu_sprite_watch_query(ov->sprite_watch_id, nullptr, nullptr, &hidden);
      if (hidden) continue;
    }
    const uint32_t* pixels = nullptr;
    int pw = 0, ph = 0;
    if (!ov->get_pixels(&pixels, &pw, &ph) || !pixels || pw < 1 || ph < 1) continue;
    GuestTex& slot = s_sw_guest_tex[i];
    if (!slot.texture || slot.w != pw || slot.h != ph) {
      if (slot.texture) SDL_DestroyTexture(slot.texture);
      // Emptied before creation, so that a failed attempt leaves a null slot and is repeated at
      // the next draw.
      slot = GuestTex{};
      slot.texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                       SDL_TEXTUREACCESS_STREAMING, pw, ph);
      if (!slot.texture) continue;
      slot.w = pw;
      slot.h = ph;
      SDL_SetTextureBlendMode(slot.texture, SDL_BLENDMODE_BLEND);
      psx_sdl_set_texture_nearest(slot.texture, 1);
    }
    // Uploaded on every draw, so a reused texture shows the pixels just fetched.
    if (SDL_UpdateTexture(slot.texture, nullptr, pixels, pw * 4) != 0) continue;
    int gx = 0, gy = 0;
    ov->get_position(&gx, &gy);
    int o = ov->get_y_offset ? ov->get_y_offset() : 0;
    const int64_t fw = frame->w, fh = frame->h;
    // Maps native coordinates into the frame rectangle in 64 bits. With a frame 640 wide, 320
    // native pixels and no offset, gx 10 lands 20 pixels from the left edge.
    int x = static_cast<int>(fw * (guest_xoff + gx) / native_w + frame->x);
    // The optional offset counts half native lines: with a 480 high frame and 240 native lines, an
    // offset of 1 moves the overlay by one pixel.
    int y = static_cast<int>(fh * gy / native_h + frame->y + o * fh / (2 * int64_t{native_h}));
    // At least one pixel, so a small overlay does not vanish in a shrunken frame.
    int w = std::max<int>(1, static_cast<int>(fw * pw / native_w));
    int h = std::max<int>(1, static_cast<int>(fh * ph / native_h));
    SDL_FRect dst{static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                  static_cast<float>(h)};
    psx_sdl_render_texture(renderer, slot.texture, nullptr, &dst);
    if (ov->after_draw) {
      // The order is the contract with the callback: frame rectangle, native size, then the drawn
      // rectangle. The array lives only for the duration of the call.
      const int32_t placement[10] = {frame->x, frame->y, frame->w, frame->h, native_w,
                                     native_h, x,        y,        w,        h};
      ov->after_draw(placement);
    }
  }
}

// Must run while the renderer still exists, because the textures are destroyed explicitly here.
extern "C" void sw_guest_overlay_cache_clear(void) {
  for (GuestTex& t : s_sw_guest_tex) {
    if (t.texture) SDL_DestroyTexture(t.texture);
    t = GuestTex{};
  }
  s_sw_guest_renderer = nullptr;
}

namespace {

void release_for_window_close(void) {
  sw_guest_overlay_cache_clear();
  sw_presenter_forget_hold();
}

// The window is below the presenter and closes without knowing it: it calls
// what is set here.
[[maybe_unused]] const bool s_release_set = (g_sw_presenter_release = release_for_window_close, true);

}  // namespace

// Also clears the hold time, so the first hold after a new picture is not delayed by an old one.
extern "C" void sw_presenter_forget_hold(void) {
  s_sw_hold_valid = 0;
  s_sw_hold_native_w = s_sw_hold_native_h = 0;
  s_sw_hold_src = s_sw_hold_dst = SDL_Rect{};
  s_sw_hold_guest_xoff = 0;
  s_hold_s_gov_last_ms = 0;
  // A new texture may get the address of the old one; without this reset its sampling mode would
  // be taken as already applied.
  s_sw_scale_texture = nullptr;
}
