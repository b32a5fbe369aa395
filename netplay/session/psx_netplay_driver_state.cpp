// The netplay driver's lowest part (see psx_netplay_driver_state.h for the
// parts): it defines the match record g_np, the divergence g_diverged and
// the steps both higher parts use: the session's pads, the session's statistics and whether the frame
// running re-simulates. It calls no other part of the driver.
//
// State owned here: g_np, the match record (session handle first), which the
// top part clears at every shutdown except the CPU record, and g_diverged,
// which the rollback part sets and the top part clears. Invariants: only
// pad ports 0 and 1 are written; everything runs on the emulation thread.
#include "netplay/session/psx_netplay_driver_state.h"

#include "devices/sio/sio.h"
#include "host/frame/frame_calls.h"
#include "netplay/session/psx_netplay_diag.h"
#include "netplay/session/psx_netplay_rb.h"

namespace netplay_driver {

NetplayState g_np;
Divergence g_diverged{};

void reassert_session_pads() {
  sio_set_multitap(0);
  for (int port = 0; port < 2; port++) {
    sio_connect_pad(port);
    sio_set_pad_config_capable(port, 1);
  }
}

void apply_pad_slot(int seat, const PsxNetPad& pad) {
  int port = netplay_port_of_seat(seat);
  if (port != 0 && port != 1) return;
  sio_set_pad_connected(port, 1);
  sio_set_pad_config_capable(port, 1);
  if (np_diag_pad_maybe() && g_np.session)
    np_pad_trace_sio(seat, vnet_session_sim_tick(g_np.session), sio_get_pad_buttons_slot(port), pad.buttons);
  sio_set_pad_state_slot(port, pad.buttons);
  sio_set_pad_sticks(port, pad.left_x, pad.left_y, pad.right_x, pad.right_y);
  sio_request_pad_type(port, pad.analog ? 1 : 0);
}

VNetSessionStats stats() {
  VNetSessionStats st{};
  vnet_session_get_stats(g_np.session, &st);
  return st;
}

}  // namespace netplay_driver

using namespace netplay_driver;

int psx_netplay_is_resimulating(void) { return g_np.rollback && psx_netplay_rb_is_resimulating() ? 1 : 0; }
