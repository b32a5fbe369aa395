// Game window.
//
// State: the session's SDL window, 2D renderer, streaming texture and
// staging image (with its capacity), the hardware renderers' active flags,
// the logical presentation width, the netplay presentation mode (see
// present_mode.h), and the process-wide driver-vsync verdict.
// Invariants: the staging image holds exactly sdl_pixel_w x sdl_pixel_h
// pixels (both 0 while it is null); the verdict is evaluated at most once.
#include "host/frame/game_window.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/machine/interrupts.h"
#include "devices/audio/audio_trace.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/shared/render_backend.h"
#include "gpu/vulkan/gpu_vk_renderer.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_speed.h"
#include "host/platform/image_file.h"
#include "host/frame/player_input.h"
#include "host/frame/present_hooks.h"
#include "host/frame/present_mode.h"
#include "host/audio/psx_host_audio.h"
#include "host/bindings/psx_input_config.h"
#include "host/bindings/psx_keybinds.h"
#include "host/platform/psx_paths.h"
#include "host/platform/psx_window_icon.h"
#include "host/platform/sdl_compat.h"

// Opens and closes everything one session pass shows its picture with, keeping the handles in
// globals that the presenters share. open_game_window sets up input and audio first, then the
// window, then an OpenGL or Vulkan context; the SDL renderer and texture are built only when
// neither context is active. A hardware window or context that cannot be had leads to the software
// path, while a missing window, software renderer, texture or staging image returns false and
// leaves the earlier handles in place. close_game_window releases whatever exists, so it also
// suits a partial opening.
SDL_Window* sdl_window = nullptr;
SDL_Renderer* sdl_renderer = nullptr;
SDL_Texture* sdl_texture = nullptr;
uint32_t* sdl_pixel_buf = nullptr;
int sdl_pixel_w = 0, sdl_pixel_h = 0;
// open_game_window sets at most one of these, following the chosen renderer. With both 0 it builds
// the SDL software objects instead.
int g_gl_active = 0, g_vk_active = 0;
int g_logical_w = 640;
void (*g_sw_presenter_release)(void) = nullptr;

// Any one of these three being non-zero makes present_restricted true. That pins the staging scale
// to 1 and stops g_video_scale from being refreshed from the graphics backend.
int s_netplay_sw_gpu_locked = 0;
int s_netplay_gl_present = 0;
int s_netplay_sim_native_scale = 0;

extern "C" int present_restricted(void) {
  return s_netplay_sw_gpu_locked || s_netplay_gl_present || s_netplay_sim_native_scale;
}

extern "C" int sw_staging_scale(void) {
  if (present_restricted()) return 1;
  // A scale of 6 gives 4 and a scale of 0 gives 1, so callers can multiply by the result without
  // checking it.
  return std::clamp(g_video_scale, 1, 4);
}

namespace {

// -1 means not evaluated yet. Once it is 0 or 1, later changes to the environment have no effect
// in this process.
int s_vsync_verdict = -1;

// Unset, empty and anything that begins with 0 count as off: "0" and "01" are off, "yes" is on.
bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && *v != '0';
}

}  // namespace

int host_driver_vsync_evaluate(const char* proc_version) {
  // The override comes first so that it gives 0 even inside WSL. The two WSL variables below count
  // by merely being set, even to an empty value.
  if (env_on("PSX_TRUST_DRIVER_VSYNC")) return 0;
  if (std::getenv("WSL_INTEROP") || std::getenv("WSL_DISTRO_NAME")) return 1;
  // Zero-filled, so a null path or a file that will not open leaves an empty string, no mark
  // matches and the verdict is 0.
  char text[512] = {};
  if (FILE* f = proc_version ? std::fopen(proc_version, "rb") : nullptr) {
    // One byte is held back for the terminator, because strstr below needs a terminated string and
    // fread adds none.
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    text[n] = 0;
    std::fclose(f);
  }
  for (const char* mark : {"Microsoft", "microsoft", "WSL", "wsl"})
    if (std::strstr(text, mark)) return 1;
  return 0;
}

extern "C" int host_driver_vsync_unreliable(void) {
  if (s_vsync_verdict < 0) s_vsync_verdict = host_driver_vsync_evaluate("/proc/version");
  return s_vsync_verdict;
}

// The width is chosen first and the height follows from the aspect. For w = 0 at 4:3 in a
// 1920x1080 area, 1920 wide would need 1440 lines, so the height limit applies and the result is
// 1440x1080.
GameWindowSize game_window_size(int w, int num, int den, int area_w, int area_h) {
  // Both terms are replaced together, since mixing one default with one configured value would
  // give an unintended shape. It also keeps num and den from being zero divisors.
  if (num <= 0 || den <= 0) num = 4, den = 3;
  GameWindowSize out{};
  if (area_w > 0 && area_h > 0) {
    // The 640 minimum is applied before the area limit, so in an area narrower than 640 the area
    // wins.
    out.w = w <= 0 ? area_w : std::min(std::max(w, 640), area_w);
    // The product is taken in 64 bits, so large aspect terms do not overflow int before the
    // division.
    out.h = static_cast<int>(int64_t{den} * out.w / num);
    if (out.h > area_h) {
      out.w = static_cast<int>(int64_t{num} * area_h / den);
      out.h = static_cast<int>(int64_t{den} * out.w / num);
    }
  } else {
    // With no known area there is no upper limit: 800 stays 800, 300 becomes 640 and an unset
    // width becomes 1280.
    out.w = w > 0 ? std::max(w, 640) : 1280;
    out.h = static_cast<int>(int64_t{den} * out.w / num);
  }
  return out;
}

int game_window_deadzone(int value, int fallback) {
  // Only a negative value means unset. With fallback 3277, -1 gives 3277 and 40000 gives 32767,
  // while 0 stays 0 as a real choice of no dead zone.
  if (value < 0) return fallback;
  return value > 32767 ? 32767 : value;
}

std::string present_cadence_text(double period_ms, int vsync, int interpolation, int forced_off,
                                 int unreliable, double refresh_hz) {
  char line[192];
  if (period_ms <= 0) return "tarnwheel: present cadence: uncapped (no pacer, no vsync)";
  // A reason for driver vsync being off is given only when vsync was requested and neither
  // interpolation nor the forced-off state applies. WSL takes precedence over a known refresh
  // rate, and a rate of 0 or less reads as unknown.
  if (vsync && !interpolation && !forced_off) {
    if (unreliable)
      std::snprintf(line, sizeof line,
                    "tarnwheel: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync "
                    "off under WSL",
                    period_ms);
    else if (refresh_hz > 0)
      std::snprintf(line, sizeof line,
                    "tarnwheel: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync "
                    "off on %.0f Hz panel",
                    period_ms, refresh_hz);
    else
      std::snprintf(line, sizeof line,
                    "tarnwheel: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync "
                    "off (host refresh unknown)",
                    period_ms);
    return line;
  }
  std::snprintf(line, sizeof line, "tarnwheel: present cadence: wall-clock pacer (%.4f ms/frame)",
                period_ms);
  return line;
}

// The old image is freed before the new one is requested, so its pixels are lost and pointers to
// it must not be kept. On failure the pointer is null and both sizes are 0. Scale 2 gives
// 1280x1152 pixels, 5898240 bytes.
bool staging_alloc(int s) {
  std::free(sdl_pixel_buf);
  sdl_pixel_buf = nullptr;
  sdl_pixel_w = sdl_pixel_h = 0;
  if (s < 1) s = 1;
  const size_t w = 640u * static_cast<size_t>(s), h = 576u * static_cast<size_t>(s);
  sdl_pixel_buf = static_cast<uint32_t*>(std::malloc(w * h * 4));
  if (!sdl_pixel_buf) return false;
  sdl_pixel_w = static_cast<int>(w);
  sdl_pixel_h = static_cast<int>(h);
  return true;
}

namespace {

// Needs an active OpenGL renderer, which receives the pixels. A file that cannot be read or
// decoded is only reported, and the session goes on without the artwork.
void load_bezel() {
  std::vector<uint8_t> bytes;
  PsxRgbaImage image;
  if (psx_read_image_file(g_bezel_path.c_str(), &bytes) && psx_decode_rgba(bytes, &image)) {
    gl_renderer_set_bezel(image.rgba.data(), image.width, image.height);
    std::printf("tarnwheel: bezel artwork %dx%d from %s\n", image.width, image.height,
                g_bezel_path.c_str());
  } else {
    std::printf("tarnwheel: bezel artwork not loaded: %s\n", g_bezel_path.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

bool open_game_window(char** argv, PsxBootConfig& config) {
  const char* argv0 = argv ? argv[0] : nullptr;
  // Headless runs still start the audio trace and register the mid-frame pump, but return before
  // SDL, the window and the staging image are touched.
  if (g_headless) {
    audio_trace_init();
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    sdl_audio_pump_midframe();
    std::puts("tarnwheel: headless frontend enabled");
    std::fflush(stdout);
    return true;
  }

  // SDL reads the scale-quality hint when a texture is created, and joystick hints when that
  // subsystem starts, so both are set ahead of those steps.
  SDL_SetHint("SDL_RENDER_SCALE_QUALITY", g_video_aa ? "1" : "0");
  psx_sdl_set_joystick_hints();

  if (!SDL_WasInit(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) &&
      SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
    std::fflush(stderr);
    return false;
  }

  const std::filesystem::path data_dir = psx_user_data_dir(argv0);
  load_input_config(data_dir);
  std::string keybinds_dir = data_dir.string();
  if (keybinds_dir.empty() || (keybinds_dir.back() != '/' && keybinds_dir.back() != '\\'))
    keybinds_dir += '/';
  psx_keybinds_init(keybinds_dir.c_str());

  // The shared dead zone is settled first because it is the fallback for both players. With the
  // shared value at -1, player one at -1 gets 3277, while player two at 8000 keeps 8000.
  const int dz = config.deadzone < 0 ? 3277 : std::min(config.deadzone, 32767);
  const int p1 = game_window_deadzone(config.p1_deadzone, dz);
  const int p2 = game_window_deadzone(config.p2_deadzone, dz);
  controller_deadzone = p1;
  g_players[0].deadzone = p1;
  g_players[1].deadzone = p2;
  refresh_player_devices();

  audio_trace_init();
  // Audio is optional: if the subsystem does not start, no device is opened here and the session
  // continues. The buffer target is set only after the open call.
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    psx_host_audio_open(g_audio_freq);
    if (g_audio_buffer_ms > 0) psx_audio_set_target_ms(g_audio_buffer_ms);
  }
  psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
  sdl_audio_pump_midframe();

  uint32_t flags = SDL_WINDOW_RESIZABLE;
  if (g_video_renderer == 1) {
    // SDL applies these attributes while it creates an OpenGL window, so they must be set before
    // psx_sdl_create_window.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    flags |= SDL_WINDOW_OPENGL;
  } else if (g_video_renderer == 2) {
    flags |= SDL_WINDOW_VULKAN;
  }
  if (g_fullscreen == 1 || g_fullscreen == 2) flags |= psx_sdl_fullscreen_flag();

  int area_w = 0, area_h = 0;
  psx_sdl_primary_usable_area(&area_w, &area_h);
  const GameWindowSize size =
      game_window_size(g_video_win_w, g_video_aspect_num, g_video_aspect_den, area_w, area_h);
  sdl_window = psx_sdl_create_window(config.title.c_str(), size.w, size.h, flags);
  if (!sdl_window && (flags & (SDL_WINDOW_VULKAN | SDL_WINDOW_OPENGL))) {
    // No Vulkan or OpenGL for windows here (no driver, or a video driver
    // without it): the software fallback gets a plain window.
    std::printf("tarnwheel: no %s window (%s); using the software renderer\n",
                (flags & SDL_WINDOW_VULKAN) ? "Vulkan" : "OpenGL", SDL_GetError());
    std::fflush(stdout);
    flags &= ~static_cast<uint32_t>(SDL_WINDOW_VULKAN | SDL_WINDOW_OPENGL);
    sdl_window = psx_sdl_create_window(config.title.c_str(), size.w, size.h, flags);
  }
  if (!sdl_window) {
    std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
    std::fflush(stderr);
    return false;
  }
  psx_apply_window_icon(sdl_window, argv0);
  // The message was stored before there was a window to show it in. Clearing its first byte keeps
  // a later opening from pushing it again.
  if (g_pending_pad_toast[0]) {
    host_osd_push(g_pending_pad_toast, 2500);
    g_pending_pad_toast[0] = 0;
  }
  // Only a windowed session without an explicitly configured width is maximized, so a chosen size
  // is respected.
  if (!g_fullscreen && !g_video_win_w_explicit) SDL_MaximizeWindow(sdl_window);
  refresh_host_display_cadence(1, 1);

  const int netplay = config.netplay.enabled != 0;
  if (g_video_renderer == 1) {
    gl_renderer_set_swap_interval(0);
    // The flag test matters after the plain-window retry above: that window lacks OpenGL support,
    // so no context is attempted on it and the software path follows.
    g_gl_active = (flags & SDL_WINDOW_OPENGL) && gl_renderer_init_context(sdl_window) ? 1 : 0;
    // Without OpenGL presentation the picture would stay black: give the
    // context back and take the software fallback below.
    if (g_gl_active && !gl_renderer_presents()) {
      gl_renderer_shutdown();
      g_gl_active = 0;
    }
    if (g_gl_active && !g_bezel_path.empty()) load_bezel();
    if (g_gl_active && (netplay || s_netplay_gl_present)) {
      gl_renderer_set_cpu_auth_dual(1);
      g_gl_fbo_present = 1;
      s_netplay_gl_present = 1;
      s_netplay_sim_native_scale = 1;
    } else if (!g_gl_active) {
      gr_set_backend(0);
      gl_renderer_set_cpu_auth_dual(0);
      g_gl_fbo_present = 0;
      s_netplay_gl_present = 0;
      if (netplay) {
        gr_set_scale(1);
        s_netplay_sim_native_scale = 1;
      }
    }
    // Takes over the scale the backend really uses. This has to come before sw_staging_scale
    // below, which sizes the staging image from g_video_scale.
    if (!s_netplay_sim_native_scale && !s_netplay_sw_gpu_locked) g_video_scale = gr_scale();
    // Turns the frame period into a rate: 20 ms gives 50 Hz. A period of 0 or less would make the
    // division meaningless, so 59.94 is used.
    const double guest_hz = g_frame_period_ms > 0 ? 1000.0 / g_frame_period_ms : 59.94;
    gl_renderer_set_interpolation(g_frame_interpolation ? 1 : 0, g_frame_interpolation_blend,
                                  g_host_refresh_hz, g_frame_interpolation_fps, guest_hz);
  } else if (g_video_renderer == 2) {
    vk_renderer_set_present_mode(0);
    g_vk_active =
        (flags & SDL_WINDOW_VULKAN) && vk_renderer_init_context(sdl_window) ? 1 : 0;
    if (!g_vk_active) {
      // What a failed creation made is given back before the software
      // presenter takes the window.
      vk_renderer_shutdown();
      gr_set_backend(0);
    }
    if (!s_netplay_sw_gpu_locked && !s_netplay_gl_present && !s_netplay_sim_native_scale)
      g_video_scale = gr_scale();
  }

  latency_ring_set_backend(g_vk_active ? "vulkan" : (g_gl_active ? "opengl" : "software"));
  latency_ring_set_present_mode(0);

  const int s = sw_staging_scale();
  const bool software = !g_gl_active && !g_vk_active;
  if (software) {
    sdl_renderer = psx_sdl_create_renderer(sdl_window);
    if (!sdl_renderer) sdl_renderer = psx_sdl_create_renderer(sdl_window);
    if (!sdl_renderer) {
      std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
      std::fflush(stderr);
      return false;
    }
    const int num = g_video_aspect_num > 0 ? g_video_aspect_num : 4;
    const int den = g_video_aspect_den > 0 ? g_video_aspect_den : 3;
    // The logical height is 480 times the scale and the width follows the aspect: scale 1 at 4:3
    // gives 640, scale 2 at 16:9 gives 1706 after truncation.
    g_logical_w = s * num * 480 / den;
    psx_sdl_set_logical_letterbox(sdl_renderer, g_logical_w, s * 480);
  }
  if (!staging_alloc(s)) {
    std::fprintf(stderr, "failed to allocate %dx staging buffer\n", s);
    std::fflush(stderr);
    return false;
  }
  if (software) {
    // The dimensions match staging_alloc for the same s, and ARGB8888 matches its four bytes per
    // pixel. Change both places together.
    sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888,
                                    SDL_TEXTUREACCESS_STREAMING, 640 * s, 576 * s);
    if (!sdl_texture) {
      std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
      std::fflush(stderr);
      return false;
    }
    psx_sdl_set_texture_nearest(sdl_texture, g_video_aa ? 0 : 1);
  }

  std::puts(present_cadence_text(g_frame_period_ms, g_video_vsync, g_frame_interpolation,
                                 g_netplay_vsync_forced_off, host_driver_vsync_unreliable(),
                                 g_host_refresh_hz)
                .c_str());
  std::fflush(stdout);
  return true;
}

void close_game_window() {
  // Hardware renderers go first, while the window their contexts were made for still exists.
  if (g_vk_active) {
    vk_renderer_shutdown();
    g_vk_active = 0;
  }
  if (g_gl_active) {
    gl_renderer_shutdown();
    g_gl_active = 0;
  }
  if (g_sw_presenter_release) g_sw_presenter_release();
  host_osd_sdl_forget();
  // The texture must go before its renderer: SDL frees a renderer's textures along with it, so the
  // reverse order would destroy the texture twice. Nulling each handle makes a repeated call
  // harmless.
  if (sdl_texture) SDL_DestroyTexture(sdl_texture);
  sdl_texture = nullptr;
  if (sdl_renderer) SDL_DestroyRenderer(sdl_renderer);
  sdl_renderer = nullptr;
  if (sdl_window) SDL_DestroyWindow(sdl_window);
  sdl_window = nullptr;
  std::free(sdl_pixel_buf);
  sdl_pixel_buf = nullptr;
  sdl_pixel_w = sdl_pixel_h = 0;
}
