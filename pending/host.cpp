// Entry points of the host/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"
#include "host/frontend_state.h"

// Front-end state the boot configuration does not fill yet; tests set it.
bool s_bios_picker_shown = false;
std::string g_lnch_session_bios;
std::string s_prepare_disc_dump_name = "game";
std::string g_session_disc_fp;
bool g_session_netplay_disc_ok = false;
// ---- Until load acceleration, the netplay catch-up hold and admission and
// the lobby return land: entry points that do nothing or answer the neutral
// value (the barrier admits at once).
#include "host/frame_calls.h"

int session_return_to_lobby(CPUState*, PsxBootConfig&) { return 0; }

extern "C" {
uint64_t g_turbo_loads_frames = 0;
int g_turbo_load_release_frames = 0, g_turbo_load_wall_multiplier = 0;
}  // extern "C"

