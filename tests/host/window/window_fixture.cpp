/*
 * Runs the game window and the GPU under test control and records what is presented. Register
 * writes through gp0 and gp1 build a picture, the window opened by open() shows it, and the
 * SDL_RenderPresent wrapper copies the pixels into g_shots on the way out. The other wrappers
 * answer from plain globals, so a test can script clocks, overlays and wide rendering. That state
 * is process-wide and SetUp switches the scripts off, so a test sets them after SetUp has run.
 */
#include "tests/host/window/window_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/game/psx_guest_overlay.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/startup/boot_config.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_window.h"
#include "host/frame/present_hooks.h"
#include "host/frame/presentation_step.h"
#include "host/platform/psx_paths.h"
#include "host/platform/sdl_compat.h"

extern char** environ;

namespace window_test {

std::vector<Shot> g_shots;
int g_mdec_active = 0;
int g_overlay_count = 0;
const PsxGuestOverlay* g_overlays = nullptr;
std::vector<uint64_t> g_counter_script;
int64_t g_ticks = -1;
int g_vsync_calls = 0;
std::string g_latency_backend;
int g_wide_extra = 0;
uint32_t g_wide_colour = 0;
int g_wide_result = 0;
int g_wide_calls = 0;

// The server picks a free display itself and writes its number to the pipe. On any failure
// display_ stays -1, which is what ok() tests.
Xvfb::Xvfb(int w, int h) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string fd = std::to_string(fds[1]);
  std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen,
                                   "-nolisten", "tcp", "-noreset"};
  // These pointers lead into the strings of args, so args must stay unchanged until the spawn is
  // done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t acts;
  posix_spawn_file_actions_init(&acts);
  posix_spawn_file_actions_addclose(&acts, fds[0]);
  posix_spawn_file_actions_addopen(&acts, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid_, "Xvfb", &acts, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acts);
  // With the parent's write end closed, a server that dies early gives end of file below instead
  // of a read that blocks for good.
  close(fds[1]);
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified, and the destructor signals any positive one.
    pid_ = -1;
    close(fds[0]);
    return;
  }
  char buf[32] = {};
  size_t got = 0;
  // The number may arrive in pieces, so reading goes on to the newline. The last byte of buf stays
  // zero and ends the string for atoi.
  while (got < sizeof buf - 1) {
    ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (std::memchr(buf, '\n', got)) break;
  }
  close(fds[0]);
  if (got > 0) display_ = std::atoi(buf);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child, which would otherwise remain a zombie until the test process ends.
    waitpid(pid_, nullptr, 0);
  }
}

void gpu_start() {
  gr_set_backend(0);
  gr_set_scale(1);
  gpu_init();
  // Drawing area from (0,0) to (1023,511), the whole of VRAM, with a zero drawing offset. Y sits
  // at bit 10 of the corner words.
  gp0({0xE3000000u, 0xE4000000u | 1023u | 511u << 10, 0xE5000000u});
}

void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_write_gp0(w);
}

void gp1(uint32_t word) { gpu_write_gp1(word); }

// interlace sets two mode bits, 480 lines and interlacing. With y1 = 16 and y2 = 256 the vertical
// range word is 0x07040010. The last write turns the display on.
void display(int hres1, int interlace, int d24, int x, int y, int y1, int y2) {
  gp1(0x08000000u | uint32_t(hres1) | uint32_t(interlace) << 2 | uint32_t(d24) << 4 |
      uint32_t(interlace) << 5);
  gp1(0x06000000u | 0x260u | 0xC60u << 12);
  gp1(0x07000000u | uint32_t(y1) | uint32_t(y2) << 10);
  gp1(0x05000000u | uint32_t(x) | uint32_t(y) << 10);
  gp1(0x03000000u);
}

// The colour has blue on top while Shot::at returns red on top: a fill with 0xFF0000 reads back as
// about 0x0000FF, which is_blue accepts.
void fill(int x, int y, int w, int h, uint32_t bgr) {
  gp0({0x02000000u | bgr, uint32_t(x) | uint32_t(y) << 16, uint32_t(w) | uint32_t(h) << 16});
}

static int ch(uint32_t rgb, int shift) { return (rgb >> shift) & 0xFF; }
bool is_red(uint32_t c) { return ch(c, 16) > 200 && ch(c, 8) < 40 && ch(c, 0) < 40; }
bool is_blue(uint32_t c) { return ch(c, 16) < 40 && ch(c, 8) < 40 && ch(c, 0) > 200; }
bool is_black(uint32_t c) { return (c & 0xFFFFFF) == 0; }

// SDL reads the driver variables when it initialises, so a test wanting another driver changes
// them after this and before open().
void WindowTest::SetUp() {
  env_.set("SDL_VIDEODRIVER", "dummy");
  env_.set("SDL_RENDER_DRIVER", "software");
  env_.set("SDL_AUDIODRIVER", "dummy");
  psx_set_cli_player_data_dir(tmp_.path());
  argv0_ = (tmp_.path() / "tarnwheel").string();
  g_headless = false;
  g_video_renderer = 0;
  g_video_aa = 0;
  g_fullscreen = 0;
  g_smooth_60fps = 0;
  g_shots.clear();
  g_mdec_active = 0;
  g_overlay_count = 0;
  g_overlays = nullptr;
  g_counter_script.clear();
  g_ticks = -1;
  g_vsync_calls = 0;
  g_wide_extra = 0;
  g_wide_calls = 0;
  s_disabled_frame_presented = 0;
  s_force_present_after_load = 0;
  gpu_start();
}

void WindowTest::TearDown() {
  // The window goes first, while SDL is still up; SDL_Quit would pull its renderer away.
  close_game_window();
  SDL_Quit();
  psx_set_cli_player_data_dir({});
  s_netplay_sw_gpu_locked = s_netplay_gl_present = s_netplay_sim_native_scale = 0;
  g_ws_engaged = 0;
  g_video_scale = 1;
  g_video_aspect_num = 4;
  g_video_aspect_den = 3;
}

bool WindowTest::open(int win_w, int num, int den, int scale) {
  g_video_win_w = win_w;
  g_video_win_w_explicit = win_w > 0;
  g_video_aspect_num = num;
  g_video_aspect_den = den;
  g_video_scale = scale;
  static PsxBootConfig config;
  config.title = "Vireloft Ashen Pact Vantleiled";
  char* argv[] = {argv0_.data(), nullptr};
  if (!open_game_window(argv, config)) return false;
  // Drops presents made while the window opened, so a test counts only its own.
  g_shots.clear();
  return true;
}

}  // namespace window_test

// ---- Linker-wrapped neighbours ----------------------------------------------

using namespace window_test;

extern "C" {
void __real_SDL_RenderPresent(SDL_Renderer* renderer);
// Reads back before the real present, because the back buffer's contents are undefined afterwards.
// A failed readback still counts as a present but leaves rgb empty.
void __wrap_SDL_RenderPresent(SDL_Renderer* renderer) {
  Shot s;
  if (psx_sdl_render_output_size(renderer, &s.w, &s.h) == 0 && s.w > 0 && s.h > 0) {
    s.rgb.resize(size_t(s.w) * s.h * 3);
    if (psx_sdl_read_output_rgb(renderer, s.rgb.data(), s.w, s.h) != 0) s.rgb.clear();
  }
  g_shots.push_back(std::move(s));
  __real_SDL_RenderPresent(renderer);
}

Uint64 __real_SDL_GetPerformanceCounter(void);
// Hands out the scripted values in order, one per call, then falls back to the real counter.
Uint64 __wrap_SDL_GetPerformanceCounter(void) {
  if (g_counter_script.empty()) return __real_SDL_GetPerformanceCounter();
  Uint64 v = g_counter_script.front();
  g_counter_script.erase(g_counter_script.begin());
  return v;
}

Uint64 __real_SDL_GetTicks64(void);
Uint64 __wrap_SDL_GetTicks64(void) {
  return g_ticks >= 0 ? static_cast<Uint64>(g_ticks) : __real_SDL_GetTicks64();
}

int __real_SDL_RenderSetVSync(SDL_Renderer* renderer, int vsync);
int __wrap_SDL_RenderSetVSync(SDL_Renderer* renderer, int vsync) {
  ++g_vsync_calls;
  return __real_SDL_RenderSetVSync(renderer, vsync);
}

int __wrap_mdec_recently_active(uint32_t) { return g_mdec_active; }
int __wrap_psx_guest_overlay_count(void) { return g_overlay_count; }
// g_overlays must point to at least g_overlay_count entries.
const PsxGuestOverlay* __wrap_psx_guest_overlay_at(int i) {
  return (i >= 0 && i < g_overlay_count) ? &g_overlays[i] : nullptr;
}
int __real_ws_native_wide_active(void);
// A positive g_wide_extra switches this and the next three wrappers together, so the answers about
// wide rendering agree.
int __wrap_ws_native_wide_active(void) {
  return g_wide_extra > 0 ? 1 : __real_ws_native_wide_active();
}
int __real_ws_nw_extra(void);
int __wrap_ws_nw_extra(void) { return g_wide_extra > 0 ? g_wide_extra : __real_ws_nw_extra(); }
int __real_gr_wide_supported(void);
int __wrap_gr_wide_supported(void) { return g_wide_extra > 0 ? 1 : __real_gr_wide_supported(); }
int __real_gr_render_wide_display(uint32_t* out, int pitch_bytes, int base, int y, int h);
// Fills whole rows by pitch: 1280 bytes make 320 pixels of four bytes. The image is filled
// whatever g_wide_result says.
int __wrap_gr_render_wide_display(uint32_t* out, int pitch_bytes, int base, int y, int h) {
  if (g_wide_extra <= 0) return __real_gr_render_wide_display(out, pitch_bytes, base, y, h);
  ++g_wide_calls;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < pitch_bytes / 4; ++i) out[j * (pitch_bytes / 4) + i] = g_wide_colour;
  return g_wide_result;
}
// A null name is stored as empty, since a std::string cannot be assigned from null.
void __wrap_latency_ring_set_backend(const char* name) { g_latency_backend = name ? name : ""; }
}

// SDL's X11 and D-Bus helpers keep allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  // One rule per line; LeakSanitizer drops a leak when a frame of its allocation stack matches a
  // pattern.
  return "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2\n";
}
