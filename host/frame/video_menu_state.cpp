// Video menu state, display aspect and window scale (see video_menu_state.h).
#include "host/frame/video_menu_state.h"

#include <SDL.h>

#include <cstdio>
#include <numeric>

#include "core/hooks/session_hooks.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/hooks/device_hooks.h"
#include "host/frame/event_hooks.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_speed.h"
#include "host/frame/game_window.h"

extern "C" {

// All zero until the first apply, so its contents count as a comparison base only once
// g_last_applied_valid is set.
PsxVideoMenuState g_last_applied_vms = {};
uint8_t g_last_applied_valid = 0;
uint8_t g_ws_adaptive_view = 0;
int g_ws_adaptive_max_num = 16, g_ws_adaptive_max_den = 9;
// Last projection mode sent out: 0 for 4:3, 1 for stretched, 2 for native-wide. The value -1
// matches no computed mode, so the next engaged refresh always reconfigures.
int g_ws_projection_mode = -1;
int g_ws_projection_num = 0, g_ws_projection_den = 0;
int g_native_rate_rendering = 0;

}  // extern "C"

namespace {

int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The SDL renderer's letterboxed logical size for the display aspect.
void sdl_logical_for_aspect(int num, int den) {
  if (!sdl_renderer || den <= 0) return;
  // The logical height stays at 480 times the video scale and only the width follows the aspect:
  // 16:9 at scale 1 gives 16 * 480 / 9 = 853.
  g_logical_w = num * g_video_scale * 480 / den;
  psx_sdl_set_logical_letterbox(sdl_renderer, g_logical_w, g_video_scale * 480);
}

// Text of the first field that differs from the last applied state; empty
// when none of the toasted fields changed.
void change_toast(const PsxVideoMenuState& s, const PsxVideoMenuState& o, char* t, size_t n) {
  // The lookups below map every unexpected setting to a valid entry (index 0 for screen and loads,
  // 1 for vsync), so a bad value cannot read past these tables.
  static const char* const kScreen[] = {"Windowed", "Borderless", "Exclusive fullscreen"};
  static const char* const kVsync[] = {"off", "on", "adaptive"};
  static const char* const kLoads[] = {"off", "fast", "instant"};
  t[0] = 0;
  if (s.scaling != o.scaling)
    std::snprintf(t, n, "%s", s.scaling == 1 ? "Integer scaling" : "Fill window");
  else if (s.present_filter != o.present_filter)
    std::snprintf(t, n, "Present filter: %s", s.present_filter == 1 ? "linear" : "nearest");
  else if (s.texture_filter != o.texture_filter)
    std::snprintf(t, n, "Texture filter: %s", s.texture_filter == 1 ? "bilinear" : "nearest");
  else if (s.screen != o.screen)
    std::snprintf(t, n, "%s", kScreen[s.screen == 1 ? 1 : s.screen == 2 ? 2 : 0]);
  else if (s.windowed_scale != o.windowed_scale)
    std::snprintf(t, n,
                  s.screen != 0      ? "Window scale: %dx (windowed only)"
                  : s.scaling == 1   ? "Window scale: %dx"
                                     : "Window scale: %dx (needs integer scaling)",
                  s.windowed_scale);
  else if (s.vsync != o.vsync)
    std::snprintf(t, n, "VSync: %s", kVsync[s.vsync == 0 ? 0 : s.vsync == 2 ? 2 : 1]);
  else if (s.fast_loads != o.fast_loads)
    std::snprintf(t, n, "Fast loading: %s", kLoads[s.fast_loads == 1 ? 1 : s.fast_loads == 2 ? 2 : 0]);
  else if (s.supersampling != o.supersampling)
    std::snprintf(t, n, "Resolution: %dx on restart", s.supersampling);
  else if (s.speed != o.speed)
    std::snprintf(t, n, "Speed: %dx", s.speed);
  else if (s.native_rate_rendering != o.native_rate_rendering)
    std::snprintf(t, n, "Native-rate rendering: %s", s.native_rate_rendering ? "on" : "off");
  else if (s.vol_master != o.vol_master)
    std::snprintf(t, n, "Master volume: %d%%", s.vol_master);
  else if (s.vol_music != o.vol_music)
    std::snprintf(t, n, "Music volume: %d%%", s.vol_music);
  else if (s.vol_sound != o.vol_sound)
    std::snprintf(t, n, "Sound volume: %d%%", s.vol_sound);
}

// Accepts 4:3 through 32:9 by cross-multiplying, which avoids rounding. 16:9 passes (48 >= 36 and
// 288 >= 144), while 5:4 fails (15 >= 16). The limits of 1 to 99 are tested first, which keeps the
// products small and rules out a zero denominator.
bool aspect_in_range(uint32_t num, uint32_t den) {
  return num >= 1 && num <= 99 && den >= 1 && den <= 99 && 3 * num >= 4 * den && 32 * den >= 9 * num;
}

// Ends adaptive mode, so a caller that wants an adaptive range on top must set it after this call.
void store_fixed_aspect(int num, int den) {
  g_video_aspect_num = num;
  g_video_aspect_den = den;
  g_ws_adaptive_view = 0;
  gl_renderer_set_display_aspect(num, den);
  sdl_logical_for_aspect(num, den);
  if (sdl_window && !(SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN)) {
    int w = 0, h = 0;
    SDL_GetWindowSize(sdl_window, &w, &h);
    if (w > 0) {
      // Keeps the width and derives the height, adding 22 lines for every 480 of picture: 1280
      // wide at 16:9 gives 9 * 1280 * 502 / (16 * 480) = 753, where the picture alone would need
      // 720.
      const int h2 = den * w * 502 / (num * 480);
      if (h2 > 0 && h2 != h) SDL_SetWindowSize(sdl_window, w, h2);
    }
  }
  // Reads the aspect globals, so it has to run after they are stored above.
  refresh_widescreen_projection();
}

// Leaves the current aspect as it is; adaptive_display_aspect_tick picks the real one from the
// window size on its next run.
void store_adaptive_range(int max_num, int max_den) {
  g_ws_adaptive_max_num = max_num;
  g_ws_adaptive_max_den = max_den;
  g_ws_adaptive_view = 1;
  std::printf("tarnwheel: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
              g_video_aspect_num, g_video_aspect_den, static_cast<unsigned>(max_num),
              static_cast<unsigned>(max_den));
  std::fflush(stdout);
}

}  // namespace

extern "C" {

void psx_set_native_rate_rendering(int on) { g_native_rate_rendering = on != 0; }

void psx_apply_video_menu_state(const PsxVideoMenuState* state) {
  if (!state) return;
  const PsxVideoMenuState& s = *state;
  g_video_aa = s.present_filter == 1;
  if (sdl_texture) psx_sdl_set_texture_nearest(sdl_texture, g_video_aa ? 0 : 1);
  gl_renderer_set_integer_scale(s.scaling == 1);
  g_video_texfilter = s.texture_filter == 1;
  gr_set_texture_filter(g_video_texfilter);
  spu_set_bus_gains(s.vol_master, s.vol_music, s.vol_sound);
  // Frame interpolation forces vsync off whatever the menu says. Menu value 2 becomes -1,
  // adaptive; any other non-zero value becomes 1.
  g_video_vsync = (s.vsync == 0 || g_frame_interpolation) ? 0 : (s.vsync == 2 ? -1 : 1);
  if (sdl_window) {
    const bool want = s.screen == 1 || s.screen == 2;
    // The window is switched only when its fullscreen flag disagrees with the menu, so an
    // unrelated settings change does not touch the window mode.
    const bool is = (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN) != 0;
    if (want != is) SDL_SetWindowFullscreen(sdl_window, want ? psx_sdl_fullscreen_flag() : 0);
    g_fullscreen = s.screen;
  }
  // A reference, not a copy: the comparisons and the toast below must finish before
  // g_last_applied_vms is overwritten, or no change would ever be seen.
  const PsxVideoMenuState& o = g_last_applied_vms;
  // Resizes only on the first apply or when a setting that affects the window size changed, so
  // changing the volume keeps a size the player dragged. It follows the fullscreen switch because
  // the resize is refused while the fullscreen flag is set.
  if (!g_last_applied_valid || s.windowed_scale != o.windowed_scale || s.scaling != o.scaling ||
      s.screen != o.screen)
    psx_apply_windowed_scale(&s);
  if (g_last_applied_valid) {
    char text[64];
    change_toast(s, o, text, sizeof text);
    if (text[0]) host_osd_push(text, 900);
  }
  g_last_applied_vms = s;
  g_last_applied_valid = 1;
  psx_set_game_speed(clamp(s.speed, 1, 4));
  s_speed_present_skip = 0;
  g_native_rate_rendering = s.native_rate_rendering != 0;
  // Both sides are reduced to true or false first, so the setter runs only on a real change and
  // not for two different non-zero values.
  if ((s.speed_governor != 0) != (g_speed_governor_enabled != 0)) psx_set_speed_governor(s.speed_governor != 0);
  psx_host_set_fast_loads(s.fast_loads);
  if (!g_menu_settings_path.empty()) psx_video_menu_settings_save(g_menu_settings_path.c_str());
}

// Acts only in windowed mode with integer scaling. The target is computed in pixels, converted to
// window units, limited to the display's usable area and then moved so that it stays inside that
// area.
void psx_apply_windowed_scale(const PsxVideoMenuState* state) {
  if (!state || !sdl_window || state->screen != 0 || state->scaling != 1) return;
  if (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN) return;
  const int s = clamp(state->windowed_scale, 1, 8);
  int w0 = 320, h0 = 240;
  if (g_gl_active) {
    int nw = 0, nh = 0;
    gl_renderer_get_present_native_size(&nw, &nh);
    if (nw > 0 && nh > 0) w0 = nw, h0 = nh;
  }
  int height = s * h0, total = height;
  // The bar height depends on the window height, which itself includes the bar, so the sum is
  // repeated until it settles, at most four times. At scale 2 with 240 lines it starts from 480; a
  // 20-pixel bar gives 500, and if the bar is still 20 at 500 the loop stops.
  for (int round = 0; round < 4; ++round) {
    total = psx_video_menu_bar_h_px(s * w0, height) + s * h0;
    if (total == height) break;
    height = total;
  }
  int ww = 0, wh = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(sdl_window, &ww, &wh);
  if (g_gl_active || !sdl_renderer) SDL_GetWindowSizeInPixels(sdl_window, &pw, &ph);
  else psx_sdl_render_output_size(sdl_renderer, &pw, &ph);
  if (ww <= 0 || wh <= 0 || pw <= 0 || ph <= 0) return;
  // SDL sizes windows in its own units, which differ from pixels on high-density displays. With a
  // window 640 units wide that covers 1280 pixels, a 960-pixel target becomes 480 units; adding
  // 0.5 rounds to nearest.
  int W = static_cast<int>(static_cast<double>(s * w0) * ww / pw + 0.5);
  int H = static_cast<int>(static_cast<double>(total) * wh / ph + 0.5);
  if (W <= 0 || H <= 0) return;
  int display = SDL_GetWindowDisplayIndex(sdl_window);
  if (display < 0) display = 0;
  SDL_Rect b;
  // Without usable bounds the size is applied unlimited and the position is left alone.
  if (SDL_GetDisplayUsableBounds(display, &b) != 0 || b.w <= 0 || b.h <= 0) {
    SDL_SetWindowSize(sdl_window, W, H);
    return;
  }
  bool limited = false;
  if (b.w < W) W = b.w, limited = true;
  if (b.h < H) H = b.h, limited = true;
  SDL_SetWindowSize(sdl_window, W, H);
  int x = 0, y = 0;
  SDL_GetWindowPosition(sdl_window, &x, &y);
  // Pulls the window back from the right and bottom edges, then from the left and top. On a
  // 1920-wide area starting at 0, a 1280-wide window at x 800 would end at 2080, so it moves to
  // 640.
  int nx = x + W > b.x + b.w ? b.x + b.w - W : x;
  int ny = y + H > b.y + b.h ? b.y + b.h - H : y;
  if (nx < b.x) nx = b.x;
  if (ny < b.y) ny = b.y;
  if (nx != x || ny != y) SDL_SetWindowPosition(sdl_window, nx, ny);
  if (limited) host_osd_push("Window scale limited by display size", 1400);
}

void refresh_widescreen_projection(void) {
  // Returns before recording anything, so the first call after widescreen engages still sees a
  // difference and configures the projection.
  if (!g_ws_engaged) return;
  const int num = g_video_aspect_num, den = g_video_aspect_den;
  const bool is43 = 3 * num == 4 * den;
  int mode;
  // In a vertical split screen with the local netplay viewport on, a wide aspect uses mode 2 even
  // when native-wide is off.
  if (g_netplay_local_viewport == 1 && psx_netplay_active() && gpu_last_frame_vertical_split_screen())
    mode = is43 ? 0 : 2;
  else
    mode = is43 ? 0 : (g_ws_native_wide ? 2 : 1);
  if (mode == g_ws_projection_mode && num == g_ws_projection_num && den == g_ws_projection_den) return;
  g_ws_projection_mode = mode;
  g_ws_projection_num = num;
  g_ws_projection_den = den;
  // The stretched projection squashes X in the GTE; the others keep 4:3 there.
  if (mode == 1) gte_set_display_aspect(num, den);
  else gte_set_display_aspect(4, 3);
  gpu_ws_configure(num, den, g_ws_anchor_addr, g_ws_hud_sprt, mode);
}

void adaptive_display_aspect_tick(void) {
  if (!g_ws_adaptive_view || !sdl_window) return;
  int w = 0, h = 0;
  SDL_GetWindowSize(sdl_window, &w, &h);
  if (w <= 0 || h <= 0) return;
  int num = 4, den = 3;
  // The spare pixel of width keeps rounding from leaving 4:3: 641x480 compares 1920 < 1920 and
  // stays 4:3, while 642x480 goes wide.
  if (4 * h < 3 * (w - 1)) {
    num = g_ws_adaptive_max_num;
    den = g_ws_adaptive_max_den;
    // Below the maximum, the window's own ratio is used in lowest terms; otherwise the maximum
    // stands. With a 16:9 limit, 1280x800 gives 11520 < 12800 and becomes 8:5, while 1920x800
    // stays at 16:9.
    if (g_ws_adaptive_max_den * w < g_ws_adaptive_max_num * h) {
      const int g = std::max(1, std::gcd(w, h));
      num = w / g;
      den = h / g;
    }
  }
  // Because ratios are reduced, resizing from 1280x800 to 1920x1200 is still 8:5 and reconfigures
  // nothing.
  if (num == g_video_aspect_num && den == g_video_aspect_den) return;
  g_video_aspect_num = num;
  g_video_aspect_den = den;
  gl_renderer_set_display_aspect(num, den);
  vk_renderer_set_display_aspect(num, den);
  sdl_logical_for_aspect(num, den);
  refresh_widescreen_projection();
}

// Returns 0 and leaves the current aspect untouched when the ratio is out of range, otherwise 1.
int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den) {
  if (!aspect_in_range(num, den)) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid display aspect %u:%u\n", num, den);
    std::fflush(stderr);
    return 0;
  }
  store_fixed_aspect(static_cast<int>(num), static_cast<int>(den));
  std::printf("tarnwheel: mod selected fixed display aspect %u:%u\n", num, den);
  std::fflush(stdout);
  return 1;
}

// The arguments are the widest aspect allowed; the lower end is always 4:3. A rejected range
// leaves any earlier mode in force.
int psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den) {
  if (!aspect_in_range(max_num, max_den)) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid adaptive display aspect %u:%u\n", max_num, max_den);
    std::fflush(stderr);
    return 0;
  }
  store_adaptive_range(static_cast<int>(max_num), static_cast<int>(max_den));
  return 1;
}

void apply_netplay_local_viewport_aspect(int netplay_on) {
  if (!netplay_on || g_netplay_local_viewport != 1 || g_netplay_local_viewport_aspect == 0) {
    gpu_ws_set_netplay_local_viewport(0, 0);
    return;
  }
  gpu_ws_set_netplay_local_viewport(1, psx_netplay_local_slot());
  switch (g_netplay_local_viewport_aspect) {
    case 1: store_fixed_aspect(16, 9); break;
    case 2: store_fixed_aspect(21, 9); break;
    // The order matters: the fixed call sets a 16:9 start and clears the adaptive flag, and the
    // range call then turns it back on up to 21:9.
    case 3:
      store_fixed_aspect(16, 9);
      store_adaptive_range(21, 9);
      break;
    default: break;
  }
}

void psx_ws_set_native_wide(int on) {
  // Forces a reconfiguration even when mode and aspect come out the same, as at 4:3, where the
  // mode is 0 with native-wide on or off.
  g_ws_projection_mode = -1;
  g_ws_native_wide = on != 0;
  refresh_widescreen_projection();
}

int psx_ws_get_native_wide(void) { return g_ws_native_wide; }

}  // extern "C"
