// The lobby's side of the way back after a lobby match: the ready flag,
// pending launch and relayed signals cleared, the match's session BIOS and
// direct launch forgotten, a LAN lobby reopened for the next match, an
// automatch room left when nobody is there to rematch with, and the lobby
// left when the player closes the launcher. No state of its own: it resets
// the lobby client's and the LAN lobby's.
#include <string>

#include "host/hooks/launcher_hooks.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/table/zu_np_lan_pump.h"
#include "netplay/table/zu_np_lan_seats.h"
#include "netplay/table/zu_np_lan_state.h"
#include "netplay/table/zu_np_lan_wire.h"
#include "netplay/table/zu_np_launch.h"
#include "netplay/adapters/zu_np_lobby_settings.h"

namespace {

void reset_signalling() {
  psx_lobby_set_ready(0);
  psx_lobby_clear_launch_pending();
  psx_lobby_clear_signals();
  psx_lobby_set_ice_signal_accept(0);
}

}  // namespace

extern "C" void psx_lobby_reset_after_match(int came_from_lobby) {
  reset_signalling();
  if (!came_from_lobby) return;
  zu_np_set_session_bios_token(nullptr);
  g_lnch_pending_direct_launch = VantleLauncherCNetplayLaunch{};
  reset_signalling();
  psx_lobby_resume_waiting_room_rtt();
  if (!g_lnch_hosting_lan && !g_lnch_joined_lan) return;
  ZuLanLobbyState state;
  if (zu_np_read_lan_state(&state)) {
    state.started = false;
    zu_np_write_lan_state(state);
  }
  if (g_lnch_hosting_lan && !g_lnch_lan_endpoint.empty()) {
    zu_np_lan_udp_close();
    zu_np_lan_udp_ensure(true, zu_np_lan_endpoint_port(g_lnch_lan_endpoint));
    if (zu_np_read_lan_state(&state)) zu_np_lan_send_update_to_peers(state);
  } else if (g_lnch_joined_lan && g_lnch_remote_lan) {
    zu_np_lan_udp_close();
    zu_np_lan_udp_ensure(false, 0);
    g_lnch_lan_join_pulse_ms = 0;
  }
}

extern "C" int psx_lobby_leave_automatch_after_match(void) {
  if (g_lnch_hosting_lan || g_lnch_joined_lan || !psx_lobby_automatch_room()) return 0;
  psx_lobby_leave();
  return 1;
}

extern "C" void psx_lobby_after_launcher(int closed) {
  if (closed) {
    const VantleLauncherCNetplayCallbacks* table = psx_netplay_launcher_table();
    if (table && table->leave)
      table->leave(table->ctx);
    else
      psx_lobby_leave();
  }
  psx_lobby_disconnect();
}
