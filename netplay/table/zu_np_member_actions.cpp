// Member actions of the launcher's lobby: each picks the LAN host, LAN guest
// or online road from the role flags. State: when our swap request went out
// (launcher clock). Invariants: a LAN action that refuses changes nothing
// after its refusing step; a waiting swap request gives up after 10 s, so
// one lost datagram cannot block swaps for good.
#include "netplay/table/zu_np_member_actions.h"

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/table/zu_np_lan_pump.h"
#include "netplay/table/zu_np_lan_seats.h"
#include "netplay/table/zu_np_lan_state.h"
#include "netplay/table/zu_np_lan_wire.h"
#include "netplay/table/zu_np_launch.h"
#include "netplay/table/zu_np_table.h"

namespace {

// Carries out leaving, kicking, moving, seat swaps and chat for the local player. The hosting flag
// is tested first, then the joined flag, and a call that fits neither goes to the lobby client,
// for kicks and moves only when we host there. A LAN host edits the seats in the shared state and
// tells its peers by datagram, while a remote guest sends the host a text request. Swap progress
// sits in g_lnch_lan_swap, where outgoing is 1 while waiting and -1 after giving up, and the
// callback table reports it.
constexpr uint32_t kSwapGiveUpMs = 10000;
uint32_t s_swap_asked_ms = 0;

const char* local_name() {
  const char* n = psx_lobby_display_name();
  return n && n[0] ? n : "Player";
}

// Drops the text silently when the seat is outside 0 to 7, has no known address or the socket is
// closed, so callers can loop over seats unchecked.
void send_peer(int seat, const char* text) {
  if (seat >= 0 && seat <= 7 && g_lnch_lan_peer_ok[seat] && g_lnch_lan_udp >= 0)
    zu_np_lan_udp_sendto(g_lnch_lan_peers[seat], text);
}

bool online_host() { return !g_lnch_joined_lan && psx_lobby_in_lobby() && psx_lobby_is_host(); }

void mark_asked() {
  g_lnch_lan_swap.outgoing = 1;
  s_swap_asked_ms = zu_np_launcher_ms();
}

}  // namespace

void zu_np_lan_swap_expire(void) {
  // A request sent at 5000 ms gives up at 15000. It becomes -1, not 0, so the launcher can still
  // read the outcome until np_seat_swap_clear resets it.
  if (g_lnch_lan_swap.outgoing == 1 && zu_np_launcher_ms() - s_swap_asked_ms >= kSwapGiveUpMs)
    g_lnch_lan_swap.outgoing = -1;
}

int zu_np_leave(void*) {
  if (g_lnch_hosting_lan) {
    for (int i = 0; i < 8; ++i) send_peer(i, "KELB1 KICK\n");
    std::error_code ec;
    // The error_code form does not throw, so a file that is missing or cannot be removed does not
    // stop the leave.
    std::filesystem::remove(zu_np_lan_file(), ec);
    g_lnch_hosting_lan = 0;
  } else if (g_lnch_joined_lan) {
    if (g_lnch_remote_lan) {
      char buf[128];
      snprintf(buf, sizeof buf, "KELB3 LEAVE\n%s\n", zu_np_lan_local_player_id());
      zu_np_lan_send_to_host(buf);
    } else {
      ZuLanLobbyState st;
      if (zu_np_read_lan_state(&st)) {
        // Our seat is sought by player id, then by the remembered slot, then by name. The
        // remembered slot is refused when it is the host's, so this fallback cannot empty the
        // host's seat.
        int seat = zu_np_lan_find_slot_by_id(st, zu_np_lan_local_player_id());
        if (seat < 0 && g_lnch_lan_my_slot >= 0 && g_lnch_lan_my_slot < st.slot_count && g_lnch_lan_my_slot < 8 &&
            g_lnch_lan_my_slot != st.host_slot)
          seat = g_lnch_lan_my_slot;
        if (seat < 0) seat = zu_np_lan_find_guest_slot_by_name(st, local_name());
        if (seat >= 0 && seat < 8) {
          st.slot_names[seat].clear();
          st.slot_ids[seat].clear();
        }
        // Cleared and written even when no seat matched.
        st.started = false;
        zu_np_lan_sync_legacy_names(st);
        zu_np_write_lan_state(st);
      }
    }
  }
  // The socket closes only here because the KICK and LEAVE messages above still need it.
  zu_np_lan_udp_close();
  for (bool& ok : g_lnch_lan_peer_ok) ok = false;
  g_lnch_joined_lan = 0;
  g_lnch_remote_lan = 0;
  g_lnch_remote_lan_state = ZuLanLobbyState{};
  g_lnch_lan_endpoint.clear();
  g_lnch_lan_my_slot = -1;
  g_lnch_pending_direct_launch = VantleLauncherCNetplayLaunch{};
  g_lnch_lan_swap = ZuLanSwap{};
  return psx_lobby_leave();
}

int zu_np_kick_member(void*, int slot) {
  if (!g_lnch_hosting_lan) {
    if (online_host()) return psx_lobby_kick(slot);
    return -1;
  }
  ZuLanLobbyState st;
  // The range tests must come before slot_names[slot], which has eight entries, since slot_count
  // alone is not trusted to stay within them.
  if (!zu_np_read_lan_state(&st) || slot < 0 || slot >= st.slot_count || slot > 7 || slot == st.host_slot ||
      st.slot_names[slot].empty())
    return -1;
  // Copied before the seat is cleared, because the id and name are still needed once the state is
  // written.
  const std::string name = st.slot_names[slot];
  const std::string kicked_id = st.slot_ids[slot];
  st.slot_names[slot].clear();
  st.slot_ids[slot].clear();
  g_lnch_lan_slot_bios[slot] = ZuLanSlotBios{0, 1, 1, 0};
  g_lnch_lan_slot_memcard[slot] = ZuLanSlotMemcard{};
  st.started = false;
  zu_np_lan_sync_legacy_names(st);
  if (!zu_np_write_lan_state(st)) return -1;
  if (g_lnch_lan_peer_ok[slot]) {
    // The address is noted and KICK sent before peer_ok drops, since send_peer skips a seat
    // without that flag.
    zu_np_lan_note_gone(kicked_id.c_str(), g_lnch_lan_peers[slot]);
    send_peer(slot, "KELB1 KICK\n");
    g_lnch_lan_peer_ok[slot] = false;
  }
  zu_np_lan_send_update_to_peers(st);
  if (!name.empty()) zu_np_lan_chat_announce(name.c_str(), "was kicked.");
  return 0;
}

int zu_np_move_member(void*, int from_slot, int to_slot) {
  if (from_slot < 0 || to_slot < 0 || from_slot == to_slot) return -1;
  if (g_lnch_hosting_lan) {
    return zu_np_lan_swap_seats(from_slot, to_slot) ? 0 : -1;
  }
  if (online_host()) return psx_lobby_move_member(from_slot, to_slot);
  return -1;
}

int zu_np_seat_swap_request(void*, int slot) {
  // Expiring here too means a request older than 10 s cannot refuse this one, even if the pump has
  // not run yet.
  zu_np_lan_swap_expire();
  if (g_lnch_hosting_lan) {
    ZuLanLobbyState st;
    if (!zu_np_read_lan_state(&st) || slot < 0 || slot >= st.slot_count || slot == st.host_slot || slot > 7 ||
        st.slot_names[slot].empty() || g_lnch_lan_swap.outgoing == 1 || !g_lnch_lan_peer_ok[slot])
      return -1;
    char buf[256];
    const std::string host_name =
        st.host_slot >= 0 && st.host_slot < 8 ? st.slot_names[st.host_slot] : std::string();
    snprintf(buf, sizeof buf, "KELB5 SWAPASK\n%s\n%s\n%d\n", zu_np_lan_local_player_id(), host_name.c_str(),
             st.host_slot);
    send_peer(slot, buf);
    mark_asked();
    return 0;
  }
  if (g_lnch_joined_lan) {
    if (g_lnch_lan_swap.outgoing == 1) return -1;
    char buf[128];
    snprintf(buf, sizeof buf, "KELB5 SEATMOVE\n%s\n%d\n", zu_np_lan_local_player_id(), slot);
    // A failed send returns before mark_asked, so no wait starts for a request that never left.
    if (!zu_np_lan_send_to_host(buf)) return -1;
    mark_asked();
    return 0;
  }
  return psx_lobby_seat_swap_request(slot);
}

int zu_np_seat_swap_respond(void*, int accept) {
  if (g_lnch_hosting_lan) {
    if (!g_lnch_lan_swap.pending) return -1;
    // Cleared before answering, so one question gets at most one answer.
    g_lnch_lan_swap.pending = 0;
    zu_np_lan_host_seat_answer(zu_np_lan_local_player_id(), g_lnch_lan_swap.asker_id, accept);
    return 0;
  }
  if (g_lnch_joined_lan) {
    if (!g_lnch_lan_swap.pending) return -1;
    g_lnch_lan_swap.pending = 0;
    char buf[192];
    snprintf(buf, sizeof buf, "KELB5 SWAPANS\n%s\n%s\n%d\n", zu_np_lan_local_player_id(), g_lnch_lan_swap.asker_id,
             accept ? 1 : 0);
    return zu_np_lan_send_to_host(buf) ? 0 : -1;
  }
  return psx_lobby_seat_swap_respond(accept);
}

int zu_np_seat_move_self(void*, int to_slot) {
  if (g_lnch_hosting_lan) {
    ZuLanLobbyState st;
    if (!zu_np_read_lan_state(&st) || to_slot < 0 || to_slot >= st.slot_count || to_slot > 7 ||
        to_slot == st.host_slot || !st.slot_names[to_slot].empty())
      return -1;
    // Swapping with an empty seat is how the host moves; an occupied one was refused above and
    // needs a swap request.
    return zu_np_lan_swap_seats(st.host_slot, to_slot) ? 0 : -1;
  }
  if (g_lnch_joined_lan) {
    char buf[128];
    snprintf(buf, sizeof buf, "KELB5 SEATMOVE\n%s\n%d\n", zu_np_lan_local_player_id(), to_slot);
    return zu_np_lan_send_to_host(buf) ? 0 : -1;
  }
  return psx_lobby_seat_move_self(to_slot);
}

int zu_np_chat_send(void*, const char* text) {
  const bool seated = g_lnch_hosting_lan || g_lnch_joined_lan || psx_lobby_in_lobby();
  // Without this reset, a first line sent before np_chat_count runs would be pushed and then wiped
  // when that call noticed the new context.
  if (seated != g_lnch_chat_was_seated) {
    g_lnch_chat_was_seated = seated;
    zu_np_lan_chat_reset();
  }
  char line[256];
  zu_np_chat_sanitize(text, line);
  if (!line[0]) return -1;
  if (g_lnch_hosting_lan) {
    ZuLanLobbyState st;
    if (!zu_np_read_lan_state(&st)) return -1;
    const char* name = st.host_slot >= 0 && st.host_slot <= 7 && !st.slot_names[st.host_slot].empty()
                           ? st.slot_names[st.host_slot].c_str()
                           : psx_lobby_display_name();
    const char* id = zu_np_lan_local_player_id();
    zu_np_lan_chat_push(id, name, line, 0);
    zu_np_lan_send_chat_to_peers(id, name ? name : "", line);
    return 0;
  }
  if (!g_lnch_joined_lan) return psx_lobby_send_chat(line);
  // Chat travels by datagram, so a guest that shares the host's state file is refused.
  if (!g_lnch_remote_lan || g_lnch_lan_udp < 0) return -1;
  char buf[400];
  snprintf(buf, sizeof buf, "KELB5 CHATREQ\n%s\n%s\n", zu_np_lan_local_player_id(), line);
  return zu_np_lan_send_to_host(buf) ? 0 : -1;
}
