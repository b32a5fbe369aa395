// Launch planning. State: the pending LAN launch record (valid 0 until a
// LAN START builds one) and the session BIOS token the whole match uses
// (declared with the front end's state, which reads it). Invariant: fill_launch changes neither the pending record nor
// the lobby client, so calling it twice gives the same record.
#include "netplay/table/zu_np_launch.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "host/startup/frontend_state.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/table/zu_np_lan_wire.h"
#include "netplay/table/zu_np_table.h"

// Turns a started match, from the LAN lobby or the lobby client, into one launch record. Both
// paths pass their seats through zu_np_plan_session_slots, which puts the host in session slot 0
// and the guests after it by rising seat number. For a started LAN lobby zu_np_launch_pending
// builds the pending record and then closes the lobby socket. zu_np_fill_launch hands out that
// record, or else builds one from the join record and match capabilities, and
// zu_np_clear_launch_pending drops both sources.
VantleLauncherCNetplayLaunch g_lnch_pending_direct_launch = {};
std::string g_lnch_session_bios;
uint32_t g_lnch_lan_session_id = 1;
int32_t g_lnch_lan_guest_memcard_active = 0;

// For seats {4, 0, 2}, host seat 0 and a local guest in seat 4, the guests sort to 2 and 4:
// slot_seats starts 2, 4, slot_count is 3, slot_mask 7 and local_index 2.
void zu_np_plan_session_slots(const int32_t* seats, int count, int host_seat, int local_seat, bool local_is_host,
                              ZuSlotPlan* plan) {
  if (!plan) return;
  *plan = ZuSlotPlan{};
  plan->local_index = local_is_host ? 0 : -1;
  plan->slot_count = 1;
  plan->host_seat = host_seat;
  for (int32_t& s : plan->slot_seats) s = -1;
  int32_t got[8];
  int n = 0;
  for (int i = 0; seats && i < count && n < 8; ++i) {
    int32_t s = seats[i];
    if (s == host_seat || s < 0) continue;
    bool seen = false;
    for (int k = 0; k < n; ++k) seen = seen || got[k] == s;
    if (!seen) got[n++] = s;
  }
  // With no guest listed two slots are still planned, but a guest's local_index stays -1;
  // zu_np_build_lan_launch then falls back to slot 1, while zu_np_fill_launch refuses a player.
  if (n == 0) {
    plan->slot_count = 2;
    plan->slot_mask = 3;
    return;
  }
  // Sorting makes the numbering independent of the order the seats were listed in, so peers with
  // the same seats agree on the slots.
  for (int i = 1; i < n; ++i)
    for (int k = i; k > 0 && got[k - 1] > got[k]; --k) {
      int32_t t = got[k];
      got[k] = got[k - 1];
      got[k - 1] = t;
    }
  for (int k = 0; k < n; ++k) {
    plan->slot_seats[k] = got[k];
    plan->slot_count = k + 2;
    if (got[k] == local_seat && !local_is_host) plan->local_index = k + 1;
  }
  plan->slot_mask = (1 << plan->slot_count) - 1;
}

void zu_np_set_session_bios_token(const char* token) {
  // Cleared first, so null or an unknown token also erases the previous choice; token must
  // therefore not point into g_lnch_session_bios.
  g_lnch_session_bios.clear();
  if (token && (strcmp(token, "openbios") == 0 || strcmp(token, "scph1001") == 0)) g_lnch_session_bios = token;
}

int zu_np_build_lan_launch(const ZuLanLaunchState& st, bool hosting) {
  VantleLauncherCNetplayLaunch& r = g_lnch_pending_direct_launch;
  r = VantleLauncherCNetplayLaunch{};
  r.valid = 1;
  r.session_id = st.session_id == 0 ? 1u : static_cast<uint32_t>(st.session_id);
  g_lnch_lan_session_id = r.session_id;
  r.input_player = -1;
  int32_t seats[8];
  int n = 0;
  int count = st.slot_count < 0 ? 0 : st.slot_count > 8 ? 8 : st.slot_count;
  for (int i = 0; i < count; ++i)
    if (st.seated[i]) seats[n++] = i;
  int local_seat = hosting ? st.host_slot : g_lnch_lan_my_slot < 0 ? 1 : g_lnch_lan_my_slot;
  ZuSlotPlan plan;
  zu_np_plan_session_slots(seats, n, st.host_slot, local_seat, hosting, &plan);
  r.local_slot = plan.local_index >= 0 ? plan.local_index : hosting ? 0 : 1;
  r.seat_count = 2;
  r.player_count = plan.slot_count;
  r.slot_mask = static_cast<uint32_t>(plan.slot_mask);
  r.slot_map_valid = 1;
  r.slot_seats[0] = plan.host_seat;
  for (int k = 0; k < 8; ++k) r.slot_seats[k + 1] = plan.slot_seats[k];
  r.rollback = g_lnch_rollback ? 1 : 0;
  r.guest_memcard_active = g_lnch_lan_guest_memcard_active ? 1 : 0;
  r.force_input_relay = 0;
  r.force_turn = 0;
  // The START message delivered both already clamped.
  r.input_delay = g_lnch_lobby_input_delay;
  r.input_prediction = g_lnch_lobby_input_prediction;
  char endpoint[sizeof st.endpoint];
  memcpy(endpoint, st.endpoint, sizeof endpoint);
  // The 64 bytes may arrive without a terminator, which strrchr and the %s below need.
  endpoint[sizeof endpoint - 1] = 0;
  if (hosting) {
    const char* colon = strrchr(endpoint, ':');
    snprintf(r.bind, sizeof r.bind, "0.0.0.0:%s", colon ? colon + 1 : "7777");
    // The lobby knows where its one guest speaks from: the match adopts its
    // peer only from that host.
    char guest_host[INET_ADDRSTRLEN] = "";
    int guests = 0;
    for (int i = 0; i < count; ++i) {
      if (i == st.host_slot || !st.seated[i]) continue;
      ++guests;
      if (g_lnch_lan_peer_ok[i]) inet_ntop(AF_INET, &g_lnch_lan_peers[i].sin_addr, guest_host, sizeof guest_host);
    }
    // A seated guest counts even when its address is unknown. Two guests, or one without an
    // address, give an empty string here.
    psx_netplay_set_expected_peer_host(guests == 1 ? guest_host : "");
  } else {
    psx_netplay_set_expected_peer_host("");
    snprintf(r.bind, sizeof r.bind, "%s", "0.0.0.0:0");
    snprintf(r.peer, sizeof r.peer, "%s", endpoint);
  }
  return 1;
}

// Asking has side effects for a started LAN lobby: the first call builds the record and closes the
// socket, and later ones return early on its valid flag.
int zu_np_launch_pending(void*) {
  const int online = g_lnch_pending_direct_launch.valid || psx_lobby_launch_pending() ? 1 : 0;
  if (!g_lnch_hosting_lan && !g_lnch_joined_lan) return online;
  if (g_lnch_pending_direct_launch.valid) return 1;
  ZuLanLaunchState st{};
  if (!zu_np_lan_launch_state(&st) || !st.started) return online;
  // A guest waits for the host's START to bring the session BIOS.
  if (!g_lnch_hosting_lan && g_lnch_session_bios.empty()) return online;
  // Built before the lobby's socket closes: closing forgets the members'
  // addresses, and the host hands its guest's to the match.
  const int built = zu_np_build_lan_launch(st, g_lnch_hosting_lan != 0);
  zu_np_lan_udp_close();
  return built;
}

// Both sources are cleared because zu_np_launch_pending reports a launch while either is set.
void zu_np_clear_launch_pending(void*) {
  g_lnch_pending_direct_launch = VantleLauncherCNetplayLaunch{};
  psx_lobby_clear_launch_pending();
}

// Returns 0 for a refusal, sometimes after valid and other fields of *out were written, so callers
// must go by the return value and not by out->valid.
int zu_np_fill_launch(void*, VantleLauncherCNetplayLaunch* out) {
  if (!out) return 0;
  if (g_lnch_pending_direct_launch.valid) {
    *out = g_lnch_pending_direct_launch;
    return 1;
  }
  const PsxLobbyJoinInfo* join = psx_lobby_join_info();
  const PsxLobbyMatchCaps* caps = psx_lobby_match_caps();
  if (!join || !join->valid || !caps || !caps->v) return 0;
  out->valid = 1;
  out->local_slot = join->local_slot;
  out->relay_slot = 0;
  out->spectator = join->local_is_spectator ? 1 : 0;
  int seat_count = 2;
  // With a spectating host the seat count starts at 3, and the host itself launches as slot 0
  // rather than as a spectator.
  if (join->host_spectates) {
    out->host_spectates = 1;
    seat_count = 3;
    if (psx_lobby_is_host()) {
      out->local_slot = 0;
      out->spectator = 0;
    }
  } else {
    out->host_spectates = 0;
  }
  if (out->spectator) {
    int relay = psx_lobby_local_wire_slot();
    if (relay <= 0) {
      fprintf(stderr,
              "netplay: refusing to launch as a spectator - the host published no spectator relay slot (lobby seat "
              "%d)\n",
              join->local_slot);
      fflush(stderr);
      return 0;
    }
    out->relay_slot = relay;
  }
  out->input_player = -1;
  snprintf(out->bind, sizeof out->bind, "%s", join->bind);
  snprintf(out->peer, sizeof out->peer, "%s", join->peer);
  out->session_id = static_cast<uint32_t>(join->session_id);
  out->input_delay = caps->input_delay;
  out->seat_count = seat_count;
  out->input_prediction = caps->input_prediction < 2 ? 2 : caps->input_prediction > 16 ? 16 : caps->input_prediction;
  int local_seat = out->spectator ? -1 : join->local_slot;
  int host_seat = -1;
  int32_t seats[8];
  int n = 0;
  const char* host_id = psx_lobby_host_player_id();
  const char* local_id = psx_lobby_player_id();
  // Spectators and seats outside 0 to 7 take no slot. The empty-id checks keep a blank id from
  // matching a member whose id is blank too, and a match here overrides join->local_slot.
  for (int i = 0; i < psx_lobby_member_count(); ++i) {
    PsxLobbyMember m;
    if (!psx_lobby_member_get(i, &m) || m.spectator || m.slot < 0 || m.slot > 7) continue;
    if (n < 8) seats[n++] = m.slot;
    if (host_id && host_id[0] && strcmp(m.player_id, host_id) == 0) host_seat = m.slot;
    if (local_id && local_id[0] && strcmp(m.player_id, local_id) == 0) local_seat = m.slot;
  }
  ZuSlotPlan plan;
  zu_np_plan_session_slots(seats, n, host_seat, local_seat, psx_lobby_is_host() != 0, &plan);
  if (!out->spectator) {
    if (plan.local_index < 0) {
      fprintf(stderr, "netplay: this peer (seat %d) is not in the start's seat table - refusing to launch\n",
              join->local_slot);
      fflush(stderr);
      return 0;
    }
    out->local_slot = plan.local_index;
  }
  out->player_count = plan.slot_count;
  // The count is raised, not lowered: four players turn 2 into 4, while two players under a
  // spectating host keep 3.
  if (out->seat_count < out->player_count) out->seat_count = out->player_count;
  out->slot_map_valid = 1;
  out->slot_mask = static_cast<uint32_t>(plan.slot_mask);
  out->slot_seats[0] = plan.host_seat;
  for (int k = 0; k < 8; ++k) out->slot_seats[k + 1] = plan.slot_seats[k];
  // LAN play forces no relay. Otherwise the capability decides, and failing that, equal endpoints
  // mean relay; the test for a non-empty endpoint keeps two blank ones from counting as equal.
  if (g_lnch_hosting_lan || g_lnch_joined_lan) {
    out->force_input_relay = 0;
  } else if (caps->force_input_relay) {
    out->force_input_relay = 1;
  } else if (join->host_endpoint[0] && strcmp(join->host_endpoint, join->guest_endpoint) == 0) {
    out->force_input_relay = 1;
    fprintf(stderr, "tarnwheel: launch force_input_relay inferred (host_endpoint==guest_endpoint=%s)\n",
            join->host_endpoint);
    fflush(stderr);
  } else {
    out->force_input_relay = 0;
  }
  out->force_turn = caps->force_turn ? 1 : 0;
  out->rollback = caps->rollback ? 1 : 0;
  out->guest_memcard_active = caps->guest_memcard_active ? 1 : 0;
  // Without a token in the capabilities the earlier one is kept.
  if (caps->session_bios[0]) zu_np_set_session_bios_token(caps->session_bios);
  return 1;
}
