// The LAN host's start of a match. No state of its own: it reads and writes
// the lobby record, the per-seat BIOS and card tables and the launch globals
// (session id, session BIOS token, guest-card flag). Invariant: START goes
// out only after the started record is on disk, so a guest that asks again
// gets an UPDATE that already says started.
#include "netplay/table/zu_np_lan_start.h"

#include <stdio.h>
#include <string.h>

#include "host/startup/frontend_state.h"
#include "netplay/table/zu_np_launch.h"
#include "netplay/table/zu_np_lan_seats.h"
#include "netplay/table/zu_np_lan_wire.h"
#include "netplay/adapters/zu_np_lobby_settings.h"

namespace {

// Turns a waiting lobby into a started match in one pass through zu_np_lan_request_start. It
// refreshes the host's own BIOS row, lets zu_np_lan_settle_session_bios weigh the rows of the
// named seats, stores the started record and sends it, then sends START with the agreed values.
// Loops over the record's seats are bounded by first_seats, which keeps the index inside eight
// entries whatever count the record holds.
int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
int first_seats(const ZuLanLobbyState& st) { return st.slot_count < 0 ? 0 : st.slot_count > 8 ? 8 : st.slot_count; }

}  // namespace

int zu_np_lan_named_seats(const ZuLanLobbyState& st) {
  int n = 0;
  for (int i = 0; i < first_seats(st); ++i)
    if (!st.slot_names[i].empty()) ++n;
  return n;
}

const char* zu_np_lan_settle_session_bios(const ZuLanLobbyState& st) {
  const int host = st.host_slot >= 0 && st.host_slot <= 7 ? st.host_slot : 0;
  int named = 0;
  bool blocked = false, anyone_prefers_open = false;
  for (int i = 0; i < first_seats(st); ++i) {
    if (st.slot_names[i].empty()) continue;
    ++named;
    const ZuLanSlotBios& e = g_lnch_lan_slot_bios[i];
    // A named seat that has not reported counts as unable to run the retail image, so one silent
    // guest settles the session on openbios.
    if (!e.known || !e.can_scph1001) blocked = true;
    if (e.known && e.prefer_openbios) anyone_prefers_open = true;
  }
  const ZuLanSlotBios& h = g_lnch_lan_slot_bios[host];
  const bool host_prefers_retail = h.known && h.can_scph1001 && !h.prefer_openbios;
  // Ability comes first, then preference. If two seats can both run retail, the host prefers it
  // and the guest prefers OpenBIOS, the result is scph1001; if the host prefers OpenBIOS too, it
  // is openbios.
  return named >= 1 && !blocked && (host_prefers_retail || !anyone_prefers_open) ? "scph1001" : "openbios";
}

int zu_np_lan_request_start(const VantleLauncherCSettings* settings) {
  if (!g_lnch_hosting_lan) return -1;
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st) || zu_np_lan_named_seats(st) < 2) return -1;
  zu_np_refresh_bios_offer(settings && settings->bios_path[0] ? settings->bios_path : nullptr);

  zu_np_lan_sync_local_slot_bios();
  ZuLanLobbyState now;
  zu_np_set_session_bios_token(zu_np_read_lan_state(&now) ? zu_np_lan_settle_session_bios(now) : "openbios");
  // Points into g_lnch_session_bios, so that string must stay unchanged until START is formatted
  // below.
  const char* token = g_lnch_session_bios.empty() ? "openbios" : g_lnch_session_bios.c_str();
  printf("tarnwheel: LAN settled session BIOS = %s\n", token);
  fflush(stdout);

  st.started = true;
  // Zero is skipped on wrap, because the state text treats a session id of 0 as 1: 7 becomes 8,
  // and 0xFFFFFFFF becomes 1.
  st.session_id = st.session_id == 0xFFFFFFFFu ? 1u : st.session_id + 1u;
  g_lnch_lan_session_id = st.session_id;
  if (!zu_np_write_lan_state(st)) return -1;
  zu_np_lan_send_update_to_peers(st);

  zu_np_lan_sync_local_slot_memcard();
  const ZuLanSlotMemcard& c = g_lnch_lan_slot_memcard[1];
  const bool seat1 = !st.slot_names[1].empty() || !st.slot_ids[1].empty();
  g_lnch_lan_guest_memcard_active =
      g_lnch_guest_memcard && st.slot_count > 1 && seat1 && c.known && c.has_card && c.share ? 1 : 0;
  printf("tarnwheel: LAN guest memcard (P2 card as slot 2) = %s\n", g_lnch_lan_guest_memcard_active ? "on" : "off");
  fflush(stdout);

  char buf[128];
  // The two lobby numbers are clamped as they are sent: a delay of 0 goes out as 2 and one of 25
  // as 20.
  const int n = snprintf(buf, sizeof buf, "KELB1 START\n%u\n%d\n%d\n%d\n%s\n%d\n", st.session_id,
                         clampi(g_lnch_lobby_input_delay, 2, 20), clampi(g_lnch_lobby_input_prediction, 2, 16),
                         g_lnch_rollback ? 1 : 0, token, g_lnch_lan_guest_memcard_active ? 1 : 0);
  // snprintf returns the length it wanted, so 128 or more means the text was cut; a cut START is
  // not sent.
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return -1;
  for (int i = 0; i < 8; ++i)
    if (g_lnch_lan_peer_ok[i] && g_lnch_lan_udp >= 0) zu_np_lan_udp_sendto(g_lnch_lan_peers[i], buf);
  return 0;
}
