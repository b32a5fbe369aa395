// Entry points of the host/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"
#include "host/frontend_state.h"

extern "C" {

// main
uint64_t s_frame_count = 0;

}  // extern "C"

// Front-end state the boot configuration does not fill yet; tests set it.
bool s_bios_picker_shown = false;
std::string g_lnch_session_bios;
std::string s_prepare_disc_dump_name = "game";
const char* g_lnch_argv0 = nullptr;
std::string g_lnch_expected_serial;
uint32_t g_lnch_expected_crc = 0;
bool g_lnch_has_crc = false;
bool g_lnch_netplay_available = false;
std::string g_session_disc_fp;
bool g_session_netplay_disc_ok = false;
// Launcher session, session pass and game window: the run goes on as if no
// launcher ran, devices and window report ready, and a pass ends normally.
#include "host/front_calls.h"

int run_launcher_session(int, char**, PsxBootConfig&) { return 0; }
bool init_runtime_devices(char**, PsxBootConfig&, const std::filesystem::path&, bool) {
  return true;
}
int finish_session_pass(CPUState*, PsxBootConfig&) { return 0; }
extern "C" void sdl_vblank_present(void) {}

// Key map, window scale, game speed, presentation cadence and netplay input:
// nothing to apply until their parts land; the barrier admits at once.
extern "C" {
void host_keymap_load(const char*) {}
void psx_apply_windowed_scale(const PsxVideoMenuState*) {}
void psx_set_game_speed(int) {}
void psx_set_native_rate_rendering(int) {}
void psx_set_speed_governor(int) {}
void psx_clear_turbo_latches(void) {}
void apply_netplay_local_viewport_aspect(int) {}
void apply_present_cadence(void) {}
int g_netplay_vsync_forced_off = 0;
uint32_t s_netplay_present_sim_watermark = 0;
int netplay_barrier_admit(int) { return 1; }
}  // extern "C"

// ---- What the game window and the presenters call of host modules other
// steps build: pacing and the refresh probe, the video menu's widescreen
// state and the mod-set presentation settings. Delete an entry when its
// module lands.
#include "host/present_hooks.h"

double g_frame_period_ms = 1000.0 / 59.94;
double g_host_refresh_hz = 0;
void refresh_host_display_cadence(int, int) {}
void netplay_note_present(void) {}
uint8_t g_ws_engaged = 0;
int g_frame_interpolation_blend = 0;
std::string g_bezel_path;
// ---- end of the game window's group.
