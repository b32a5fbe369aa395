// The launcher's netplay callback table and its adapters. State: the lobby
// settings, the table (filled once per process, never changed after), the
// chat context flag and the two offers the pump last announced. Invariants:
// every adapter ignores its context; a null record or an index out of range
// gives 0 and fills nothing; the lobby client is reached only online (no LAN
// flag set).
#include "netplay/table/zu_np_table.h"

#include <stdio.h>
#include <string.h>

#include "host/startup/front_settings.h"
#include "host/startup/frontend_state.h"
#include "host/platform/psx_paths.h"
#include "net/lobby/vnet_account.h"
#include "netplay/adapters/zu_np_automatch.h"
#include "netplay/adapters/zu_np_identity.h"
#include "netplay/table/zu_np_lan_browse.h"
#include "netplay/table/zu_np_lan_enter.h"
#include "netplay/table/zu_np_member_actions.h"
#include "netplay/table/zu_np_lan_pump.h"
#include "netplay/table/zu_np_lan_seats.h"
#include "netplay/table/zu_np_lan_wire.h"
#include "netplay/table/zu_np_lan_start.h"
#include "netplay/table/zu_np_lan_state.h"
#include "netplay/table/zu_np_launch.h"

// Answers the launcher's netplay queries and settings through a table of function pointers.
// Getters that differ by mode branch on lan_mode: LAN answers come from the state file and the
// g_lnch_ globals, online ones from the lobby client. Most match setters store a local preference,
// which the host of an online lobby then pushes as match caps; the getters prefer valid caps over
// the preference. np_pump drives the network work and keeps readiness current. first_slots fills
// the early entries at startup, and zu_np_store_game_info_slots must add the rest before the
// launcher uses them.
bool g_lnch_chat_was_seated = false;

namespace {

// What the pump last announced with a ready message. valid starts at 0, so the first valid offer
// counts as a change.
PsxLobbyBiosOffer s_last_offer = {};
PsxLobbyMemcardOffer s_last_mc = {};

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
int flag(int v) { return v ? 1 : 0; }
bool lan_mode() { return g_lnch_hosting_lan || g_lnch_joined_lan; }
// A nonzero v marks the caps as filled in. LAN mode is ruled out first, so caps left from an
// online room cannot override LAN settings.
bool online_caps_valid() { return !lan_mode() && psx_lobby_match_caps() && psx_lobby_match_caps()->v; }
bool hosting_online_lobby() { return !lan_mode() && psx_lobby_in_lobby() && psx_lobby_is_host(); }
// For a guest, or outside a lobby, the setters that call this change only the local preference.
void push_if_hosting() {
  if (hosting_online_lobby()) zu_np_push_match_caps();
}

// Overwrites just the lobby-wide settings and leaves aspect, loading, FMV and session BIOS fields
// as the caller had them. Values are clamped on the way in: an input delay of 30 becomes 20 and 1
// becomes 2. Callers set multitap_analog themselves afterwards.
void apply_lobby_settings(PsxLobbyMatchCaps* c) {
  c->v = 1;
  c->input_delay = clampi(g_lnch_lobby_input_delay, 2, 20);
  c->input_prediction = clampi(g_lnch_lobby_input_prediction, 2, 16);
  c->force_input_relay = flag(g_lnch_force_input_relay);
  c->force_turn = flag(g_lnch_force_turn);
  c->rollback = flag(g_lnch_rollback);
  c->guest_memcard = flag(g_lnch_guest_memcard);
  // Starts off because it depends on the guest's card offer, which np_request_start checks after
  // these settings are applied.
  c->guest_memcard_active = 0;
}

// ---- slots 1 to 45

const char* np_default_url(void*) {
  // The returned pointer belongs to the string or the lobby client, so it must not be kept across
  // a change of the URL.
  return g_lnch_lobby_url.empty() ? psx_lobby_default_url() : g_lnch_lobby_url.c_str();
}

void hand_game_identity() {
  const char* v = psx_lobby_game_version();
  const std::string version = v ? v : "";  // the client's own text is replaced below
  psx_lobby_set_game_identity(g_lnch_netplay_game_name.c_str(), version.c_str());
  psx_lobby_set_disc_fp(g_session_disc_fp.c_str());
  psx_lobby_set_max_slots(g_lnch_game_players);
}

int np_connect(void*) {
  hand_game_identity();
  int r = psx_lobby_connect(g_lnch_lobby_url.empty() ? psx_lobby_default_url() : g_lnch_lobby_url.c_str());
  // Given again so the identity, disc fingerprint and seat limit stand even if connecting resets
  // them.
  hand_game_identity();
  return r;
}

// The launcher's "connected" is a lobby that talks: while the server has not
// answered the upgrade the connection still counts as connecting, so a
// server that never answers ends in the launcher's "could not reach" line.
int np_connected(void*) { return psx_lobby_ws_open(); }

// Runs the account, lobby, LAN browse and LAN datagram work in turn, then handles online
// readiness. The account is pumped on both sides of the lobby pump, so work that one raises for
// the other need not wait for the next call.
void np_pump(void*) {
  zu_np_account_sync();
  vnet_account_pump();
  psx_lobby_pump();
  vnet_account_pump();
  if (g_lan_browse_sock >= 0) {
    zu_np_lan_browse_pump();
  } else if (g_lan_browse_file_pending) {
    // Taken down before the mode test, so a pending file lookup that falls due inside a LAN lobby
    // is dropped, not held for later.
    g_lan_browse_file_pending = 0;
    if (!lan_mode()) zu_np_lan_file_promote_without_rtt();
  }
  zu_np_lan_udp_pump();
  zu_np_lan_swap_expire();
  // What follows concerns readiness in an online room, so LAN play and an empty seat stop here.
  if (lan_mode() || !psx_lobby_in_lobby()) return;
  zu_np_refresh_bios_offer(nullptr);
  const PsxLobbyBiosOffer* bios = psx_lobby_bios_offer();
  const PsxLobbyMemcardOffer* mc = psx_lobby_memcard_offer();
  if (!bios || !bios->valid) {
    psx_lobby_set_ready(1);
    if (mc && mc->valid) s_last_mc = *mc;
    return;
  }
  bool bios_changed = !s_last_offer.valid || bios->can_openbios != s_last_offer.can_openbios ||
                      bios->can_scph1001 != s_last_offer.can_scph1001 ||
                      bios->prefer_openbios != s_last_offer.prefer_openbios;
  // A missing or invalid card offer never counts as a change. If share goes from 0 to 1 with
  // has_card unchanged, the offer is announced again.
  bool mc_changed = mc && mc->valid &&
                    (!s_last_mc.valid || mc->has_card != s_last_mc.has_card || mc->share != s_last_mc.share);
  // Readiness that has dropped is also restored here, so with a valid BIOS offer a set_ready of 0
  // in an online room lasts only until the next pump. When nothing changed and we are ready, no
  // message is sent.
  if (bios_changed || mc_changed || !psx_lobby_local_ready()) {
    psx_lobby_set_ready(1);
    // Remembered only after announcing, which keeps the following pumps quiet until an offer
    // differs again.
    s_last_offer = *bios;
    if (mc && mc->valid) s_last_mc = *mc;
  }
}

const char* np_player_name(void*) { return psx_lobby_display_name(); }
int np_request_list(void*) {
  // The LAN search restarts with each list request, but the result returned is the online
  // request's alone.
  zu_np_lan_rescan();
  return psx_lobby_request_list();
}

// Online rows come first; LAN rows follow: the found lobbies, or, when none
// were found, the visible lobby of this folder's state file.
int online_rows() { return g_lnch_list_scope == 1 ? 0 : psx_lobby_list_count(); }

// Scope 2 hides LAN rows, as scope 1 hides online rows, and other values show both. Pruning comes
// before the count, so an index checked against this result fits the array as it stands now.
int lan_rows() {
  if (g_lnch_list_scope == 2) return 0;
  zu_np_lan_discovered_prune();
  if (g_lnch_lan_discovered_n > 0) return g_lnch_lan_discovered_n;
  return zu_np_lan_list_visible() ? 1 : 0;
}

int np_list_count(void*) { return online_rows() + lan_rows(); }

int lan_row_get(int index, VantleLauncherCNetplayLobby* out) {
  if (index < 0 || index >= lan_rows()) return 0;
  *out = VantleLauncherCNetplayLobby{};
  if (g_lnch_lan_discovered_n > 0) {
    const ZuLanDiscovered& e = g_lnch_lan_discovered[index];
    // A LAN row's id is its endpoint behind a lan: prefix, while an online row keeps the id the
    // lobby client gave.
    snprintf(out->lobby_id, sizeof out->lobby_id, "lan:%s", e.endpoint);
    snprintf(out->name, sizeof out->name, "LAN - %s", e.lobby_name[0] ? e.lobby_name : "Lobby");
    snprintf(out->game_name, sizeof out->game_name, "%s", e.game[0] ? e.game : "PSX");
    out->player_count = e.members;
    out->max_slots = e.slot_count;
    out->has_password = e.has_password;
    out->rtt_ms = e.rtt_ms;
    return 1;
  }
  ZuLanLobbyState st;
  if (!zu_np_read_lan_state(&st)) return 0;
  snprintf(out->lobby_id, sizeof out->lobby_id, "lan:%s", st.endpoint.c_str());
  snprintf(out->name, sizeof out->name, "LAN - %s", st.lobby_name.empty() ? "Lobby" : st.lobby_name.c_str());
  snprintf(out->game_name, sizeof out->game_name, "%s", st.game.empty() ? "PSX" : st.game.c_str());
  // slot_names holds eight entries, so a larger slot_count read from the file must not drive the
  // loop.
  const int seats = st.slot_count < 8 ? st.slot_count : 8;
  for (int i = 0; i < seats; ++i)
    if (!st.slot_names[i].empty()) ++out->player_count;
  out->max_slots = 2;
  out->has_password = st.password.empty() ? 0 : 1;
  out->rtt_ms = g_lnch_hosting_lan ? 0 : g_lnch_lan_latency_ms;
  return 1;
}

int np_list_get(void*, int index, VantleLauncherCNetplayLobby* out) {
  if (!out || index < 0) return 0;
  const int online = online_rows();
  // With three online rows and two LAN rows, index 3 becomes LAN row 0 and index 5 fails the range
  // test in lan_row_get.
  if (index >= online) return lan_row_get(index - online, out);
  PsxLobbyListRow r;
  if (!psx_lobby_list_get(index, &r)) return 0;
  *out = VantleLauncherCNetplayLobby{};
  snprintf(out->lobby_id, sizeof out->lobby_id, "%s", r.lobby_id);
  snprintf(out->name, sizeof out->name, "%s", r.name);
  snprintf(out->game_name, sizeof out->game_name, "%s", r.game_name);
  snprintf(out->game_version, sizeof out->game_version, "%s", r.game_version);
  out->player_count = r.player_count;
  out->max_slots = r.max_slots;
  out->has_password = r.has_password;
  out->rtt_ms = r.rtt_ms;
  snprintf(out->host_country, sizeof out->host_country, "%s", r.host_country);
  out->allow_spectators = r.allow_spectators;
  out->max_spectators = r.max_spectators;
  out->spectator_count = r.spectator_count;
  return 1;
}

// A guest sharing the host's state file finds its own seat again on every
// look: the host may have moved or swapped it.
int rederive_my_slot(const ZuLanLobbyState& st) {
  const char* me = zu_np_lan_local_player_id();
  // The id is tried first because it follows the player through a move: if the host moved us from
  // seat 1 to 3, this finds 3 while the remembered slot still says 1.
  const int by_id = zu_np_lan_find_slot_by_id(st, me);
  if (by_id >= 0 && by_id != st.host_slot) return by_id;
  const int cur = g_lnch_lan_my_slot;
  // The remembered slot is good only while it is in range, occupied and not the host's.
  if (cur >= 0 && cur < st.slot_count && cur < 8 && cur != st.host_slot && !st.slot_names[cur].empty()) return cur;
  const char* name = psx_lobby_display_name();
  if (!name || !name[0]) name = "Player";
  // The name comes last, since two guests may share one, and the lowest matching seat wins.
  for (int i = 0; i < st.slot_count && i < 8; ++i)
    if (i != st.host_slot && st.slot_names[i] == name) return i;
  return -1;
}

int np_in_lobby(void*) {
  if (g_lnch_joined_lan && !g_lnch_remote_lan) {
    ZuLanLobbyState st;
    // This query also refreshes g_lnch_lan_my_slot, which lan_member_get uses to mark the local
    // player. An unreadable file gives -1, yet the guest still counts as being in the lobby.
    g_lnch_lan_my_slot = zu_np_read_lan_state(&st) ? rederive_my_slot(st) : -1;
    return 1;
  }
  if (g_lnch_hosting_lan) {
    ZuLanLobbyState st;
    // A host counts as seated only while its state file can be read.
    return zu_np_read_lan_state(&st) ? 1 : 0;
  }
  return g_lnch_joined_lan ? 1 : psx_lobby_in_lobby();
}

int np_is_host(void*) {
  if (g_lnch_hosting_lan) return 1;
  if (g_lnch_joined_lan) return 0;
  return psx_lobby_is_host();
}

int np_member_count(void*) {
  if (lan_mode()) {
    ZuLanLobbyState st;
    const int n = zu_np_read_lan_state(&st) ? zu_np_lan_named_seats(st) : 0;
    // The local player is there even if the file cannot be read or names nobody, so the count
    // never falls below one.
    return n < 1 ? 1 : n;
  }
  int n = psx_lobby_member_count();
  // The && binds before the ?:, so a count below one is raised to 1 only inside a lobby; outside,
  // the client's number passes through.
  return psx_lobby_in_lobby() && n < 1 ? 1 : n;
}

int lan_member_get(int index, VantleLauncherCNetplayMember* out) {
  ZuLanLobbyState st;
  if (index < 0 || !zu_np_read_lan_state(&st)) return 0;
  int seat = -1;
  // index counts occupied seats, not seat numbers. With seats 0 and 2 named, index 1 gives seat 2,
  // and index 2 finds nothing and returns 0.
  for (int i = 0, k = 0; i < st.slot_count && i < 8; ++i) {
    if (st.slot_names[i].empty()) continue;
    if (k++ == index) {
      seat = i;
      break;
    }
  }
  if (seat < 0) return 0;
  *out = VantleLauncherCNetplayMember{};
  out->seat = seat;
  snprintf(out->display_name, sizeof out->display_name, "%s", st.slot_names[seat].c_str());
  // LAN seats carry no ready state here, so an occupied seat is reported as ready.
  out->ready = 1;
  out->is_host = seat == st.host_slot;
  out->latency_ms = -1;
  // The host's seat comes from the file, the guest's from the slot that np_in_lobby refreshes.
  const int mine = g_lnch_hosting_lan ? st.host_slot : g_lnch_lan_my_slot;
  if (seat == mine) {
    out->is_local = 1;
    // Our own offers are synced before the seat records are read below, so the local row shows the
    // current BIOS and card choice.
    zu_np_lan_sync_local_slot_bios();
    zu_np_lan_sync_local_slot_memcard();
  }
  const ZuLanSlotBios& b = g_lnch_lan_slot_bios[seat];
  out->bios_offer_known = flag(b.known);
  out->can_scph1001 = flag(b.can_scph1001);
  out->prefer_openbios = flag(b.prefer_openbios);
  const ZuLanSlotMemcard& c = g_lnch_lan_slot_memcard[seat];
  out->memcard_offer_known = flag(c.known);
  out->has_card = flag(c.has_card);
  out->share = flag(c.share);
  return 1;
}

int np_member_get(void*, int index, VantleLauncherCNetplayMember* out) {
  if (!out) return 0;
  if (lan_mode()) return lan_member_get(index, out);
  PsxLobbyMember m;
  if (!psx_lobby_member_get(index, &m)) return 0;
  *out = VantleLauncherCNetplayMember{};
  out->seat = m.slot;
  snprintf(out->display_name, sizeof out->display_name, "%s", m.display_name);
  snprintf(out->account, sizeof out->account, "%s", m.account);
  out->ready = flag(m.ready);
  const char* host_id = psx_lobby_host_player_id();
  // Ids decide who hosts when both are known. Otherwise seat 0 is taken as the host.
  if (host_id && host_id[0] && m.player_id[0])
    out->is_host = strcmp(host_id, m.player_id) == 0;
  else
    out->is_host = m.slot == 0;
  const char* me = psx_lobby_player_id();
  // Both ids must be non-empty, or two missing ids would compare equal and mark a stranger as
  // local.
  out->is_local = me && me[0] && m.player_id[0] && strcmp(me, m.player_id) == 0;
  // Latency is looked up by seat, which can differ from the list index when seats are empty.
  out->latency_ms = psx_lobby_member_latency_ms(m.slot);
  out->bios_offer_known = flag(m.has_bios_offer);
  out->can_scph1001 = flag(m.can_scph1001);
  out->prefer_openbios = flag(m.prefer_openbios);
  out->is_spectator = flag(m.spectator);
  out->memcard_offer_known = flag(m.has_memcard_offer);
  out->has_card = flag(m.has_card);
  out->share = flag(m.share);
  snprintf(out->country, sizeof out->country, "%s", m.country);
  return 1;
}

int np_local_ready(void*) { return psx_lobby_local_ready(); }
int np_all_ready(void*) { return psx_lobby_all_ready(); }
int np_set_ready(void*, int ready) {
  // The BIOS offer is refreshed before the ready flag goes out, so readiness is not declared on an
  // old offer. Standing down needs no refresh.
  if (ready) zu_np_refresh_bios_offer(nullptr);
  return psx_lobby_set_ready(ready);
}

// A LAN host hands over to the LAN start. An online host refreshes its offer, marks itself ready,
// builds caps from the settings, decides on the guest's card, settles the session BIOS and only
// then asks the server to start, so the request carries the final caps.
int np_request_start(void*, const VantleLauncherCSettings* settings) {
  if (g_lnch_hosting_lan) return zu_np_lan_request_start(settings);
  // A LAN guest is refused like any non-host.
  if (g_lnch_joined_lan || !psx_lobby_is_host()) return -1;
  zu_np_refresh_bios_offer(settings && settings->bios_path[0] ? settings->bios_path : nullptr);
  psx_lobby_set_ready(1);
  PsxLobbyMatchCaps caps = zu_netplay_caps_from_settings(settings);
  if (g_lnch_guest_memcard) {
    for (int i = 0; i < psx_lobby_member_count(); ++i) {
      PsxLobbyMember m;
      // Only the player in seat 1 can supply the card for slot 2, and the offer must be known,
      // hold a card and be shared. If seat 1 is empty, the flag stays 0.
      if (psx_lobby_member_get(i, &m) && m.slot == 1) {
        caps.guest_memcard_active = m.has_memcard_offer && m.has_card && m.share;
        break;
      }
    }
  }
  printf("tarnwheel: lobby guest memcard (P2 card as slot 2) = %s\n", caps.guest_memcard_active ? "on" : "off");
  // A nonzero result means no common BIOS was settled; the field is blanked so the next line falls
  // back to openbios instead of reading a partial name.
  if (psx_lobby_settle_session_bios(caps.session_bios, sizeof caps.session_bios) != 0) caps.session_bios[0] = 0;
  const char* token = caps.session_bios[0] ? caps.session_bios : "openbios";
  // Set locally before the start request, so the host's own session uses the BIOS named in the
  // caps, or the fallback when they name none.
  zu_np_set_session_bios_token(token);
  printf("tarnwheel: lobby settled session BIOS = %s\n", token);
  fflush(stdout);
  return psx_lobby_request_start(&caps);
}

const char* np_last_error(void*) {
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  return j && j->last_error[0] ? j->last_error : nullptr;
}
void np_clear_last_error(void*) { psx_lobby_clear_last_error(); }

int np_input_delay_get(void*) {
  // In an online room the shared caps win over the local preference, so a guest sees the host's
  // value. They are clamped again because they need not have passed through our setter.
  if (online_caps_valid()) return clampi(psx_lobby_match_caps()->input_delay, 2, 20);
  return g_lnch_lobby_input_delay;
}
int np_input_delay_set(void*, int frames) {
  g_lnch_lobby_input_delay = clampi(frames, 2, 20);
  push_if_hosting();
  return 0;
}
int np_input_prediction_get(void*) {
  if (online_caps_valid()) return clampi(psx_lobby_match_caps()->input_prediction, 2, 16);
  return g_lnch_lobby_input_prediction;
}
int np_input_prediction_set(void*, int frames) {
  g_lnch_lobby_input_prediction = clampi(frames, 2, 16);
  push_if_hosting();
  return 0;
}
int np_force_input_relay_get(void*) {
  return online_caps_valid() ? flag(psx_lobby_match_caps()->force_input_relay) : g_lnch_force_input_relay;
}
int np_force_input_relay_set(void*, int on) {
  g_lnch_force_input_relay = flag(on);
  push_if_hosting();
  return 0;
}
int np_force_turn_get(void*) {
  return online_caps_valid() ? flag(psx_lobby_match_caps()->force_turn) : g_lnch_force_turn;
}
int np_force_turn_set(void*, int on) {
  // LAN play leaves the online relay preference untouched but still reports success.
  if (lan_mode()) return 0;
  g_lnch_force_turn = flag(on);
  push_if_hosting();
  return 0;
}
int np_rollback_get(void*) { return online_caps_valid() ? flag(psx_lobby_match_caps()->rollback) : g_lnch_rollback; }
int np_rollback_set(void*, int on) {
  g_lnch_rollback = flag(on);
  push_if_hosting();
  return 0;
}
int np_multitap_analog_get(void*) {
  // Forced digital pads beat both the caps and the preference, and the setter below likewise
  // refuses to store a 1 while they are on.
  if (g_force_digital_pads) return 0;
  return online_caps_valid() ? flag(psx_lobby_match_caps()->multitap_analog) : g_lnch_multitap_analog;
}
int np_multitap_analog_set(void*, int on) {
  g_lnch_multitap_analog = on && !g_force_digital_pads ? 1 : 0;
  push_if_hosting();
  return 0;
}

int np_lobby_max_slots(void*) {
  if (lan_mode()) {
    ZuLanLobbyState st;
    // A slot_count below 2 is treated as unknown and falls back to the configured size; 0 tells
    // the caller that neither is usable.
    if (zu_np_read_lan_state(&st) && st.slot_count >= 2) return st.slot_count;
    return g_lnch_host_max_slots >= 2 ? g_lnch_host_max_slots : 0;
  }
  if (!psx_lobby_in_lobby()) return 0;
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  if (j && j->max_slots > 1) return j->max_slots;
  return g_lnch_host_max_slots > 1 ? g_lnch_host_max_slots : 0;
}

// Complements np_connected: a connection whose socket has not opened yet is reported here as
// connecting and there as not connected.
int np_connecting(void*) { return psx_lobby_connecting() || (psx_lobby_connected() && !psx_lobby_ws_open()) ? 1 : 0; }

// ---- slots 64 to 111

int np_seat_swap_incoming(void*, char* buf, size_t size, int* seat) {
  if (!lan_mode()) return psx_lobby_seat_swap_incoming(buf, size, seat);
  if (!g_lnch_lan_swap.pending) return 0;
  // Either output may be null, and a long name is cut to the buffer. Reading the question leaves
  // it pending until it is answered.
  if (buf && size) snprintf(buf, size, "%s", g_lnch_lan_swap.asker_name);
  if (seat) *seat = g_lnch_lan_swap.asker_slot;
  return 1;
}
int np_seat_swap_outgoing(void*) { return lan_mode() ? g_lnch_lan_swap.outgoing : psx_lobby_seat_swap_outgoing(); }
void np_seat_swap_clear(void*) {
  if (!lan_mode()) {
    psx_lobby_seat_swap_clear();
  } else if (g_lnch_lan_swap.outgoing != 1) {
    // Only a finished outcome, such as -1 after giving up, returns to 0. A request still at 1 is
    // kept so its answer or expiry can arrive.
    g_lnch_lan_swap.outgoing = 0;
  }
}
int np_allow_spectators_get(void*) { return psx_lobby_allow_spectators_pref(); }
int np_allow_spectators_set(void*, int v) {
  if (lan_mode()) return -1;
  psx_lobby_set_allow_spectators(v);
  return 0;
}
bool online_seated() { return !lan_mode() && psx_lobby_in_lobby(); }
int np_lobby_allow_spectators(void*) { return online_seated() ? psx_lobby_allow_spectators() : 0; }
int np_lobby_max_spectators(void*) { return online_seated() ? psx_lobby_max_spectators() : 0; }
int np_lobby_spectator_count(void*) { return online_seated() ? psx_lobby_spectator_count() : 0; }
int np_local_is_spectator(void*) { return online_seated() ? psx_lobby_local_is_spectator() : 0; }
// -1 stands for no seat, since 0 is a valid seat number.
int np_spectator_slot(void*, int index) { return online_seated() ? psx_lobby_spectator_slot(index) : -1; }

int np_memcard_offer_set(void*, int has_card, int share) {
  ZuMemcardOffer& o = g_lnch_memcard_offer;
  int card = flag(has_card);
  int sh;
  if (o.known) {
    // A negative share means the caller has no opinion, so the earlier choice is kept.
    sh = share < 0 ? o.share : flag(share);
  } else {
    // On the first offer, a negative share takes the configured default: with that default on, -1
    // becomes 1, and with it off the stored value stays. An explicit 0 or 1 wins over both.
    sh = share >= 0 ? flag(share) : g_netplay_guest_memcard_default ? 1 : o.share;
  }
  // Compared before the record is overwritten below, since afterwards the two would always match.
  bool same = o.known && card == o.has_card && sh == o.share;
  o.known = 1;
  o.has_card = card;
  o.share = sh;
  PsxLobbyMemcardOffer mc = {1, card, sh};
  // The lobby client gets the offer even when it is a repeat; only the messages to other players
  // below are skipped.
  psx_lobby_set_memcard_offer(&mc);
  if (same) return 0;
  if (g_lnch_hosting_lan) {
    zu_np_lan_sync_local_slot_memcard();
    ZuLanLobbyState st;
    // The host sends the whole lobby state to its peers, while a guest below sends only its own
    // offer to the host.
    if (zu_np_read_lan_state(&st)) zu_np_lan_send_update_to_peers(st);
  } else if (g_lnch_joined_lan) {
    zu_np_lan_sync_local_slot_memcard();
    zu_np_lan_send_memcard_offer_to_host();
  }
  // As in np_pump, ready is sent again after the offer changes.
  if (online_seated()) psx_lobby_set_ready(1);
  return 0;
}

int np_guest_memcard_get(void*) {
  // A guest sees the permission the host granted, not its own hosting preference.
  if (g_lnch_joined_lan) return g_lnch_lan_guest_memcard_allow;
  if (g_lnch_hosting_lan) return g_lnch_guest_memcard;
  return online_caps_valid() ? flag(psx_lobby_match_caps()->guest_memcard) : g_lnch_guest_memcard;
}

int np_guest_memcard_set(void*, int allow) {
  if (g_lnch_joined_lan) return -1;
  if (g_lnch_hosting_lan) {
    g_lnch_guest_memcard = flag(allow);
    ZuLanLobbyState st;
    // The new permission reaches the peers through the state update. If the file cannot be read,
    // it is still stored and the call succeeds.
    if (zu_np_read_lan_state(&st)) zu_np_lan_send_update_to_peers(st);
    return 0;
  }
  // Inside an online room only the host may change this. Outside any room it is a preference for
  // the next one hosted.
  if (psx_lobby_in_lobby() && !psx_lobby_is_host()) return -1;
  g_lnch_guest_memcard = flag(allow);
  push_if_hosting();
  return 0;
}

void copy_chat(const PsxLobbyChatLine& l, VantleLauncherCNetplayChatMessage* out) {
  *out = VantleLauncherCNetplayChatMessage{};
  snprintf(out->from_name, sizeof out->from_name, "%s", l.from);
  snprintf(out->message_id, sizeof out->message_id, "%s", l.mid);
  snprintf(out->from_account, sizeof out->from_account, "%s", l.from_account);
  snprintf(out->text, sizeof out->text, "%s", l.text);
  out->own = flag(l.own);
  out->system = flag(l.system);
  out->seq = l.seq;
}

int np_chat_count(void*) {
  // A new chat context (LAN room, online room or none) starts the LAN ring empty.
  if (lan_mode()) {
    if (!g_lnch_chat_was_seated) {
      g_lnch_chat_was_seated = true;
      zu_np_lan_chat_reset();
    }
    return g_lnch_lan_chat_count;
  }
  bool seated = psx_lobby_in_lobby() != 0;
  if (g_lnch_chat_was_seated != seated) {
    g_lnch_chat_was_seated = seated;
    zu_np_lan_chat_reset();
  }
  return psx_lobby_chat_count();
}

int np_chat_get(void*, int index, VantleLauncherCNetplayChatMessage* out) {
  if (!out) return 0;
  if (lan_mode()) {
    if (index < 0 || index >= g_lnch_lan_chat_count) return 0;
    // The 64 lines form a ring starting at the head: with the head at 62, index 3 reads entry 65 %
    // 64 = 1.
    const ZuLanChatLine& l = g_lnch_lan_chat[(g_lnch_lan_chat_head + index) % 64];
    *out = VantleLauncherCNetplayChatMessage{};
    snprintf(out->from_name, sizeof out->from_name, "%s", l.name);
    snprintf(out->text, sizeof out->text, "%s", l.text);
    out->system = flag(l.system);
    // Matched by player id, because two players may use the same name.
    out->own = strcmp(l.id, zu_np_lan_local_player_id()) == 0 ? 1 : 0;
    // The number is the base plus the position, so a line keeps its number only if the base
    // advances whenever the oldest line is dropped.
    out->seq = static_cast<int32_t>(g_lnch_lan_chat_seq_base + static_cast<uint64_t>(index));
    return 1;
  }
  PsxLobbyChatLine l;
  if (!psx_lobby_chat_get(index, &l)) return 0;
  copy_chat(l, out);
  return 1;
}

int np_host_can_spectate(void*) { return hosting_online_lobby() ? 1 : 0; }
int np_online_count(void*) { return psx_lobby_connected() ? psx_lobby_online_count() : 0; }

int np_online_get(void*, int index, VantleLauncherCNetplayOnlinePlayer* out) {
  PsxLobbyOnlinePlayer p;
  if (!out || !psx_lobby_online_get(index, &p)) return 0;
  *out = VantleLauncherCNetplayOnlinePlayer{};
  snprintf(out->display_name, sizeof out->display_name, "%s", p.display_name);
  snprintf(out->account, sizeof out->account, "%s", p.account);
  snprintf(out->country, sizeof out->country, "%s", p.country);
  snprintf(out->lobby_name, sizeof out->lobby_name, "%s", p.lobby_name);
  out->in_lobby = p.lobby_id[0] != 0;
  out->hosting = flag(p.hosting);
  const char* me = psx_lobby_player_id();
  // The tag is compared as a prefix of our player id. strnlen keeps the length inside the array
  // even without a terminator, and an empty tag is refused first because comparing zero characters
  // would match everyone.
  out->is_self = me && me[0] && p.tag[0] && strncmp(me, p.tag, strnlen(p.tag, sizeof p.tag)) == 0;
  return 1;
}

int np_server_chat_send(void*, const char* text) {
  if (lan_mode() || !psx_lobby_connected() || !text) return -1;
  char line[256];
  size_t n = 0;
  // Bytes are read as unsigned, so UTF-8 bytes from 0x80 up are kept and not mistaken for control
  // characters. Each line break byte becomes a space, other control bytes vanish, and copying
  // stops at 255 to leave room for the terminator: "a\r\nb" becomes a, two spaces, b.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && n < 255; ++p) {
    if (*p == '\r' || *p == '\n')
      line[n++] = ' ';
    else if (*p >= 0x20)
      line[n++] = static_cast<char>(*p);
  }
  line[n] = 0;
  if (n == 0) return -1;
  return psx_lobby_send_server_chat(line);
}

int np_server_chat_count(void*) { return lan_mode() ? 0 : psx_lobby_server_chat_count(); }

int np_server_chat_get(void*, int index, VantleLauncherCNetplayChatMessage* out) {
  PsxLobbyChatLine l;
  if (!out || !psx_lobby_server_chat_get(index, &l)) return 0;
  copy_chat(l, out);
  return 1;
}

int np_chat_report(void*, const char* const* lines, int count, const char* reason, const char* note) {
  return lan_mode() ? -1 : psx_lobby_report_chat(lines, count, reason, note);
}
int np_set_blocks(void*, const char* list) { return lan_mode() ? -1 : psx_lobby_set_blocks(list); }
void np_list_scope_set(void*, int scope) { g_lnch_list_scope = scope; }

// Slots 1 to 45 (64 to 88 and 90 to 111 are stored by
// zu_np_store_game_info_slots).
VantleLauncherCNetplayCallbacks first_slots() {
  // Value initialisation leaves the entries not set here null until zu_np_store_game_info_slots
  // stores them.
  VantleLauncherCNetplayCallbacks t{};
  t.default_url = np_default_url;
  t.set_lobby_url = zu_np_set_lobby_url;
  t.connect = np_connect;
  t.connected = np_connected;
  t.pump = np_pump;
  t.player_name = np_player_name;
  t.set_player_name = zu_np_set_player_name;
  t.local_ip = zu_np_local_ip;
  t.external_ip = zu_np_external_ip;
  t.local_address_get = zu_np_local_address_get;
  t.request_list = np_request_list;
  t.list_count = np_list_count;
  t.list_get = np_list_get;
  t.create = zu_np_create;
  t.join = zu_np_join;
  t.leave = zu_np_leave;
  t.move_member = zu_np_move_member;
  t.kick_member = zu_np_kick_member;
  t.in_lobby = np_in_lobby;
  t.is_host = np_is_host;
  t.member_count = np_member_count;
  t.member_get = np_member_get;
  t.local_ready = np_local_ready;
  t.all_ready = np_all_ready;
  t.set_ready = np_set_ready;
  t.request_start = np_request_start;
  t.launch_pending = zu_np_launch_pending;
  t.clear_launch_pending = zu_np_clear_launch_pending;
  t.fill_launch = zu_np_fill_launch;
  t.last_error = np_last_error;
  t.clear_last_error = np_clear_last_error;
  t.input_delay_get = np_input_delay_get;
  t.input_delay_set = np_input_delay_set;
  t.force_input_relay_get = np_force_input_relay_get;
  t.force_input_relay_set = np_force_input_relay_set;
  t.lobby_max_slots = np_lobby_max_slots;
  t.force_turn_get = np_force_turn_get;
  t.force_turn_set = np_force_turn_set;
  t.rollback_get = np_rollback_get;
  t.rollback_set = np_rollback_set;
  t.input_prediction_get = np_input_prediction_get;
  t.input_prediction_set = np_input_prediction_set;
  t.multitap_analog_get = np_multitap_analog_get;
  t.multitap_analog_set = np_multitap_analog_set;
  t.connecting = np_connecting;
  return t;
}

// Built during static initialisation. That is sound because first_slots stores only function
// addresses and reads no global another source file may not have set up yet.
VantleLauncherCNetplayCallbacks g_lnch_netplay_callbacks = first_slots();

}  // namespace

// Builds a complete set of caps for starting a match. Aspect 1 gives 16:9, 2 gives 21:9, and
// anything else, including null settings, gives 4:3. Null settings also turn fast loading and FMV
// skipping off and take multitap from the lobby preference.
PsxLobbyMatchCaps zu_netplay_caps_from_settings(const VantleLauncherCSettings* settings) {
  PsxLobbyMatchCaps c{};
  c.aspect_num = 4;
  c.aspect_den = 3;
  if (settings && settings->aspect == 1) {
    c.aspect_num = 16;
    c.aspect_den = 9;
  } else if (settings && settings->aspect == 2) {
    c.aspect_num = 21;
    c.aspect_den = 9;
  }
  c.turbo_loads = settings ? flag(settings->turbo_loads) : 0;
  c.auto_skip_fmv = settings ? flag(settings->skip_fmv) : 0;
  apply_lobby_settings(&c);
  c.multitap_analog = settings ? flag(settings->multitap_analog) : flag(g_lnch_multitap_analog);
  return c;
}

// Starts from the caps already in force, so a changed delay or relay setting does not wipe aspect,
// session BIOS or loading choices. Only when there are none does it begin from empty caps at 4:3.
void zu_np_push_match_caps(void) {
  PsxLobbyMatchCaps c{};
  const PsxLobbyMatchCaps* cur = psx_lobby_match_caps();
  if (cur && cur->v) {
    c = *cur;
  } else {
    c.aspect_num = 4;
    c.aspect_den = 3;
  }
  apply_lobby_settings(&c);
  c.multitap_analog = flag(g_lnch_multitap_analog);
  psx_lobby_set_match_caps(&c);
}

// Hands out the table as it stands, without storing the later entries; psx_netplay_launcher_table
// stores them first.
const VantleLauncherCNetplayCallbacks* zu_np_callbacks(void) { return &g_lnch_netplay_callbacks; }

void zu_np_store_game_info_slots(void) {
  VantleLauncherCNetplayCallbacks& t = g_lnch_netplay_callbacks;
  t.seat_move_self = zu_np_seat_move_self;
  t.seat_swap_request = zu_np_seat_swap_request;
  t.seat_swap_respond = zu_np_seat_swap_respond;
  t.chat_send = zu_np_chat_send;
  t.seat_swap_incoming = np_seat_swap_incoming;
  t.seat_swap_outgoing = np_seat_swap_outgoing;
  t.seat_swap_clear = np_seat_swap_clear;
  t.allow_spectators_get = np_allow_spectators_get;
  t.allow_spectators_set = np_allow_spectators_set;
  t.lobby_allow_spectators = np_lobby_allow_spectators;
  t.lobby_max_spectators = np_lobby_max_spectators;
  t.lobby_spectator_count = np_lobby_spectator_count;
  t.local_is_spectator = np_local_is_spectator;
  t.spectator_slot = np_spectator_slot;
  t.memcard_offer_set = np_memcard_offer_set;
  t.guest_memcard_get = np_guest_memcard_get;
  t.guest_memcard_set = np_guest_memcard_set;
  t.chat_count = np_chat_count;
  t.chat_get = np_chat_get;
  t.host_can_spectate = np_host_can_spectate;
  t.online_count = np_online_count;
  t.online_get = np_online_get;
  t.server_chat_send = np_server_chat_send;
  t.server_chat_count = np_server_chat_count;
  t.server_chat_get = np_server_chat_get;
  t.chat_report = np_chat_report;
  t.set_blocks = np_set_blocks;
  t.list_scope_set = np_list_scope_set;
  t.automatch_available = zu_np_automatch_available;
  t.automatch_ruleset_count = zu_np_automatch_ruleset_count;
  t.automatch_ruleset_get = zu_np_automatch_ruleset_get;
  t.automatch_queue = zu_np_automatch_queue;
  t.automatch_cancel = zu_np_automatch_cancel;
  t.automatch_state = zu_np_automatch_state;
  t.automatch_queued_secs = zu_np_automatch_queued_secs;
  t.automatch_pool = zu_np_automatch_pool;
  t.automatch_found_get = zu_np_automatch_found_get;
  t.automatch_accept = zu_np_automatch_accept;
  t.automatch_error = zu_np_automatch_error;
  t.account_available = zu_np_account_available;
  t.account_login_begin = zu_np_account_login_begin;
  t.account_state = zu_np_account_state;
  t.account_handle = zu_np_account_handle;
  t.account_username = zu_np_account_username;
  t.account_error = zu_np_account_error;
  t.account_sign_out = zu_np_account_sign_out;
  t.account_set_handle = zu_np_account_set_handle;
  // The account client learns its server and its saved sign-in before the
  // launcher opens, so the first pump can resume the session.
  const std::string secret = (psx_user_data_dir(g_lnch_argv0 ? g_lnch_argv0 : "") / "netplay_secret").string();
  // The path is set before the init call, which may need the saved secret.
  vnet_account_set_secret_path(secret.c_str());
  // Picks the server by the same rule as np_connect, so account and lobby use one address.
  vnet_account_init(g_lnch_lobby_url.empty() ? psx_lobby_default_url() : g_lnch_lobby_url.c_str());
}

extern "C" const VantleLauncherCNetplayCallbacks* psx_netplay_launcher_table(void) {
  // Storing happens on request, not at static initialisation, because it reads the program path
  // and lobby URL. Both should be set before the first call.
  zu_np_store_game_info_slots();
  return &g_lnch_netplay_callbacks;
}
