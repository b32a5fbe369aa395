// The LAN host's seats: who sits where, under which name, and the swap
// handshake. State: the swap record. Invariants: the host seat is never
// given to a guest; a seat's peer address and BIOS and card entries move with
// its member when seats are exchanged; every change the host stores is
// followed by an UPDATE trio to the known guests.
#include "netplay/table/zu_np_lan_seats.h"

#include <stdio.h>
#include <string.h>

#include <utility>

#include "netplay/table/zu_np_lan_wire.h"

// Finds, fills and exchanges seats in the lobby record and tells known peers about the result. The
// lookups and zu_np_lan_seat_guest work on a record the caller passes in, so storing and sending
// it is left to the caller. zu_np_lan_swap_seats instead reads the stored record, writes it back
// and sends it by itself. An answer to a swap request runs through zu_np_lan_host_seat_answer,
// which tries the exchange and then reports to the asker, by datagram or, when the asker is this
// player, through the outgoing field here.
ZuLanSwap g_lnch_lan_swap = {};

namespace {

bool name_taken(const ZuLanLobbyState& st, const std::string& name, int skip) {
  for (int i = 0; i < st.slot_count && i < 8; ++i)
    if (i != skip && st.slot_names[i] == name) return true;
  return false;
}

}  // namespace

// A null or empty id is refused first, because a seat without an id holds an empty string and
// would match.
int zu_np_lan_find_slot_by_id(const ZuLanLobbyState& st, const char* id) {
  if (!id || !id[0]) return -1;
  for (int i = 0; i < st.slot_count && i < 8; ++i)
    if (st.slot_ids[i] == id) return i;
  return -1;
}

int zu_np_lan_find_guest_slot_by_name(const ZuLanLobbyState& st, const char* name) {
  if (!name || !name[0]) return -1;
  for (int i = 0; i < st.slot_count && i < 8; ++i)
    if (i != st.host_slot && st.slot_names[i] == name) return i;
  return -1;
}

// skip is the member's own seat, so a repeated JOIN does not collide with itself; -1 excludes no
// seat. With Ann already seated, a second Ann becomes "Ann (2)" and a third "Ann (3)".
std::string zu_np_lan_unique_display_name(const ZuLanLobbyState& st, const char* name, int skip) {
  const std::string base = name && name[0] ? name : "Player";
  if (!name_taken(st, base, skip)) return base;
  for (int n = 2; n <= 64; ++n) {
    char buf[96];
    if (snprintf(buf, sizeof buf, "%s (%d)", base.c_str(), n) < 0) break;
    if (!name_taken(st, buf, skip)) return buf;
  }
  std::string id = zu_np_lan_local_player_id();
  return base + " (" + id.substr(0, 8) + ")";
}

int zu_np_lan_seat_guest(ZuLanLobbyState& st, const char* id, const char* name) {
  if (!id || !id[0] || st.slot_count <= 0) return -1;
  const int k = zu_np_lan_find_slot_by_id(st, id);
  // A known id keeps its seat and just has its name refreshed, so repeated JOINs do not use up
  // seats. The host's own id is refused.
  if (k >= 0) {
    if (k == st.host_slot) return -1;
    st.slot_names[k] = zu_np_lan_unique_display_name(st, name, k);
    return k;
  }
  for (int i = 0; i < st.slot_count && i < 8; ++i) {
    // A vacant seat is recognised by its empty name, not by its id.
    if (i == st.host_slot || !st.slot_names[i].empty()) continue;
    st.slot_ids[i] = id;
    st.slot_names[i] = zu_np_lan_unique_display_name(st, name, -1);
    return i;
  }
  return -1;
}

bool zu_np_lan_swap_seats(int a, int b) {
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st)) return false;
  if (a < 0 || b < 0 || (a > b ? a : b) >= st.slot_count || a == b) return false;
  std::swap(st.slot_names[a], st.slot_names[b]);
  std::swap(st.slot_ids[a], st.slot_ids[b]);
  // host_slot names a seat, not a member, so it has to follow the host: with the host in seat 0,
  // swapping 0 and 2 makes it 2.
  if (st.host_slot == a)
    st.host_slot = b;
  else if (st.host_slot == b)
    st.host_slot = a;
  // These tables are indexed by seat as well; left as they were, datagrams would go to the other
  // member's address.
  if (a <= 7 && b <= 7) {
    std::swap(g_lnch_lan_peers[a], g_lnch_lan_peers[b]);
    std::swap(g_lnch_lan_peer_ok[a], g_lnch_lan_peer_ok[b]);
    std::swap(g_lnch_lan_slot_bios[a], g_lnch_lan_slot_bios[b]);
    std::swap(g_lnch_lan_slot_memcard[a], g_lnch_lan_slot_memcard[b]);
  }
  st.started = false;
  zu_np_lan_sync_legacy_names(st);
  if (!zu_np_write_lan_state(st)) return false;
  zu_np_lan_send_update_to_peers(st);
  return true;
}

void zu_np_lan_host_seat_answer(const char* answerer_id, const char* asker_id, int accept) {
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st)) return;
  const int d = zu_np_lan_find_slot_by_id(st, answerer_id);
  const int t = zu_np_lan_find_slot_by_id(st, asker_id);
  const bool swapped = accept && d >= 0 && t >= 0 && zu_np_lan_swap_seats(d, t);
  const char* me = zu_np_lan_local_player_id();
  if (!asker_id || strcmp(asker_id, me) != 0) {
    // Read again, since the swap may have moved the asker: one that went from seat 2 to seat 1 now
    // has its address in row 1.
    ZuLanLobbyState now;
    if (!zu_np_read_lan_state(&now)) return;
    const int seat = zu_np_lan_find_slot_by_id(now, asker_id);
    if (seat >= 0 && seat <= 7 && g_lnch_lan_peer_ok[seat]) {
      char buf[48];
      snprintf(buf, sizeof buf, "KELB5 SWAPRES\n%d\n", swapped ? 1 : 0);
      zu_np_lan_udp_sendto(g_lnch_lan_peers[seat], buf);
    }
  } else {
    g_lnch_lan_swap.outgoing = swapped ? 2 : -1;
  }
}

void zu_np_lan_send_update_to_peers(const ZuLanLobbyState& state) {
  ZuLanLobbyState st = state;
  zu_np_lan_sync_legacy_names(st);
  if (g_lnch_hosting_lan) zu_np_lan_sync_local_slot_bios();
  // Built on use: the three texts are a few KiB together.
  std::string buf3(1536, '\0'), buf4(2048, '\0'), buf5(2304, '\0');
  const int n3 = zu_np_lan_format_update(3, st, buf3.data());
  const int n4 = zu_np_lan_format_update(4, st, buf4.data());
  const int n5 = zu_np_lan_format_update(5, st, buf5.data());
  for (int i = 0; i < 8; ++i) {
    if (!g_lnch_lan_peer_ok[i] || g_lnch_lan_udp < 0) continue;
    if (n3 >= 1) zu_np_lan_udp_sendto(g_lnch_lan_peers[i], buf3.c_str());
    if (n4 >= 1) zu_np_lan_udp_sendto(g_lnch_lan_peers[i], buf4.c_str());
    if (n5 >= 1) zu_np_lan_udp_sendto(g_lnch_lan_peers[i], buf5.c_str());
  }
}
