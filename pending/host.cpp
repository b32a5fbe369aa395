// Entry points of the host/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"
#include "host/frontend_state.h"

extern "C" {

// main
uint64_t s_frame_count = 0;

}  // extern "C"

// Boot configuration: the front-end state the game configuration fills.
// Until it lands these keep their load-time values; tests set them.
bool s_openbios_allowed = false;
std::string s_bundled_bios_rel = "bios/openbios.bin";
std::string s_picker_game_name = "Tarnwheel";
bool s_bios_picker_shown = false;
bool g_headless = false;
std::string g_lnch_session_bios;
std::unordered_map<std::string, std::string> g_disc_serials;
uint32_t s_expected_disc_crc = 0;
bool s_expected_disc_crc_set = false;
TarnwheelV4::NetplayDiscExpect g_netplay_disc_expect;
std::unordered_map<std::string, std::string> g_disc_netplay_fps;
std::string s_prepare_disc_dump_name = "game";
const char* g_lnch_argv0 = nullptr;
std::string g_lnch_expected_serial;
uint32_t g_lnch_expected_crc = 0;
bool g_lnch_has_crc = false;
bool g_lnch_netplay_available = false;
std::string g_session_disc_fp;
bool g_session_netplay_disc_ok = false;
