// The netplay driver's match record and the steps its parts share, private
// to the driver (netplay/session/psx_netplay.cpp, psx_netplay_rollback.cpp
// and psx_netplay_driver_state.cpp): nothing else includes this header. It
// is owned by the lowest part, psx_netplay_driver_state.cpp, which defines
// what it declares.
//
// The driver's parts form a hierarchy; a part calls only parts beneath it:
//   psx_netplay.cpp               start and shutdown, the per-tick staging of
//                                 the local pad, the admission poll with its
//                                 starvation latch, the end-of-frame advance,
//                                 the catch-up budget and the queries
//   psx_netplay_rollback.cpp      rollback mode: admission with prediction,
//                                 wire reconciliation, frame commits and the
//                                 divergence check (psx_netplay_rollback.h)
//   psx_netplay_driver_state.cpp  the match record and the divergence, the
//                                 session's pads and statistics
//
// Invariants: active (the seats' live flag) implies a session exists, and
// while active the seats' local seat is g_np.local_seat (kept here too, as
// the scheduler and the rollback core read it by pointer); staged_for_tick
// implies the staged pad belongs to staged_tick; everything runs on the
// emulation thread.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "host/hooks/netplay_calls.h"
#include "net/session/vnet_session.h"
#include "netplay/match/psx_netplay_seats.h"

namespace netplay_driver {

struct NetplayState {
  VNetSession* session;
  PsxNetPad staged_pad;
  int32_t staged;
  PsxNetPad live_pad;
  int32_t live;
  int32_t seats;
  int32_t local_seat;
  int32_t spectator;
  int32_t input_player;
  int32_t admitted;
  int32_t staged_for_tick;
  uint32_t staged_tick;
  uint32_t bios_checksum;
  uint32_t entry_pc;
  int32_t ice;
  int32_t turn_available;
  int32_t force_input_relay;
  int32_t is_host;
  int32_t input_delay;
  int32_t prediction;
  uint32_t session_id;
  int32_t frame_count;
  int32_t match_count;
  char bind[64];
  char peer[64];
  char connection_mode[32];
  CPUState* cpu;
  int32_t rollback;
  int32_t mismatch_latch;
  int32_t mismatch_count;
  uint32_t last_mismatch_tick;
  int32_t last_mismatch_seat;
  uint32_t local_seat_u;  // the rollback core's view of local_seat
};

// The match record (psx_netplay_driver_state.cpp).
extern NetplayState g_np;

inline constexpr PsxNetPad kQuietPad = {0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 0};

inline bool active() { return np_seats().live && g_np.session; }

// The session's pads: the pad ports a session uses, connected and able to
// take the configuration commands, and one seat's pad applied to its port.
void reassert_session_pads();
void apply_pad_slot(int seat, const PsxNetPad& pad);
// The session's statistics.
VNetSessionStats stats();

// A divergence nothing will heal (delay mode, or rollback once an FMV's
// desync hold ran out unmatched): the match ends on it. The rollback part's
// divergence check sets it; start and shutdown clear it.
struct Divergence {
  bool found;
  uint32_t tick, local, peer;
};
extern Divergence g_diverged;

// The rollback tables of a match, made at start and freed at shutdown by the
// top part (defined with the rollback functions, psx_netplay_rollback.cpp).
bool rb_driver_start();
void rb_driver_stop();

}  // namespace netplay_driver
