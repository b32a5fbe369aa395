// The lobby and player lists: the list request, and the lobby_list op
// that fills the rows of the lobbies for this game and release and the
// players online, keeping the measured round trip of a row that did not
// change and starting the list pings for the rest.
//
// State: none of its own; it fills g_lc.lobbies, g_lc.online and their
// counts, and reads list_fresh_requested.
//
// Invariants: at most kMaxLobbies rows and kMaxOnline players; a row's
// rtt_ms is -1 until measured; rows of another game (or, outside "dev",
// another release) are never listed.
#include <cstring>
#include <memory>
#include <new>

#include "netplay/lobby/psx_lobby_client_state.h"

namespace lobby_client {

// ---------------------------------------------------------------- lists ----

static void lobby_row_lan_fingerprint(const PsxLobbyListRow& row, char* out, size_t cap) {
  // Joins the row's non-empty endpoints with '|' in list order, so the same addresses in another
  // order give a different text. Four entries of 63 bytes and three separators make 255
  // characters, which just fills the 256-byte buffers handle_lobby_list passes in.
  size_t o = 0;
  out[0] = 0;
  for (int i = 0; i < row.lan_count && i < 4; ++i) {
    const char* e = row.lan_endpoints[i];
    if (!e[0]) continue;
    if (o > 0 && o + 1 < cap) out[o++] = '|';
    size_t n = strnlen(e, 64);
    // Leaves room for the terminating NUL that is written after each piece.
    if (o + n >= cap) n = cap - 1 - o;
    memcpy(out + o, e, n);
    o += n;
    out[o] = 0;
  }
}

// Fills the row's endpoints from the raw bytes between the quotes; escapes are not decoded here as
// they are in json_get_str. A missing or non-array value leaves lan_count at 0.
static void parse_lan_endpoints(const char* elem, PsxLobbyListRow& row) {
  row.lan_count = 0;
  const char* v = json_find_value(elem, "lan_endpoints");
  if (!v) return;
  v = skip_blanks(v);
  if (*v != '[') return;
  const char* end = v + strlen(v);
  for (const char* p = v + 1; p < end && *p != ']' && row.lan_count < 4;) {
    if (*p != '"') {
      // Endpoints gathered before this point stay in the row.
      if (*p == '{' || *p == '[') return;  // not an array of strings
      // Steps over commas and blanks, and over bare tokens such as null.
      ++p;
      continue;
    }
    const char* close = json_string_end(p, end);
    if (!close) return;
    size_t n = static_cast<size_t>(close - p - 1);
    if (n > 0) {
      // A longer endpoint is cut to 63 bytes, not dropped.
      if (n > 63) n = 63;
      memcpy(row.lan_endpoints[row.lan_count], p + 1, n);
      row.lan_endpoints[row.lan_count][n] = 0;
      row.lan_count++;
    }
    p = close + 1;
  }
}

// Rebuilds both lists from one server message. The players go first, then the old round trips are
// saved, and only then are the lobby rows overwritten.
void handle_lobby_list(const char* json) {
  // Players.
  g_lc.online_count = 0;
  {
    // An element longer than 511 characters still arrives, but cut, so members past the cut read
    // as absent.
    char elem[512];
    JsonArrayIter it = json_array_begin(json, "players");
    while (g_lc.online_count < kMaxOnline && json_array_next(&it, elem, sizeof elem)) {
      // The slot is filled in place and counted only at the end; a skipped player's slot is reused
      // for the next element.
      PsxLobbyOnlinePlayer& p = g_lc.online[g_lc.online_count];
      p = PsxLobbyOnlinePlayer{};
      json_get_str(elem, "display_name", p.display_name, sizeof p.display_name);
      json_get_str(elem, "country", p.country, sizeof p.country);
      json_get_str(elem, "lobby_id", p.lobby_id, sizeof p.lobby_id);
      json_get_str(elem, "lobby_name", p.lobby_name, sizeof p.lobby_name);
      p.hosting = json_get_bool(elem, "hosting", 0);
      json_get_str(elem, "tag", p.tag, sizeof p.tag);
      json_get_str(elem, "account", p.account, sizeof p.account);
      json_get_str(elem, "game_name", p.game_name, sizeof p.game_name);
      if (!p.display_name[0]) continue;
      // A player without a game name passes this filter, whereas a lobby without one is dropped
      // below once the local game name is set.
      if (g_lc.game_name[0] && p.game_name[0] && strcmp(p.game_name, g_lc.game_name) != 0) continue;
      g_lc.online_count++;
    }
  }
  // Lobbies: keep the measured round trips of rows that did not change.
  struct Remembered {
    char lobby_id[40];
    char host_endpoint[64];
    char lan_fp[256];
    int rtt_ms;
  };
  // If this allocation fails the list is still built; its rows just start unmeasured.
  std::unique_ptr<Remembered[]> old(new (std::nothrow) Remembered[kMaxLobbies]);
  int old_count = 0;
  if (old) {
    // Must run before lobby_count is reset and the rows are refilled, since both are the source of
    // this copy.
    for (int i = 0; i < g_lc.lobby_count && i < kMaxLobbies; ++i) {
      Remembered& r = old[old_count++];
      copy_str(r.lobby_id, g_lc.lobbies[i].lobby_id);
      copy_str(r.host_endpoint, g_lc.lobbies[i].host_endpoint);
      lobby_row_lan_fingerprint(g_lc.lobbies[i], r.lan_fp, sizeof r.lan_fp);
      r.rtt_ms = g_lc.lobbies[i].rtt_ms;
    }
  }
  // The request flag is good for one answer: it is cleared even when the message turns out to hold
  // no lobbies array.
  bool fresh = g_lc.list_fresh_requested != 0;
  g_lc.list_fresh_requested = 0;
  g_lc.lobby_count = 0;
  JsonArrayIter it = json_array_begin(json, "lobbies");
  // Without a lobbies array the list stays empty and no pings start.
  if (it.done) return;
  std::unique_ptr<char[]> elem(new (std::nothrow) char[1536]);
  if (!elem) return;
  const char* local_version = g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion;
  while (g_lc.lobby_count < kMaxLobbies && json_array_next(&it, elem.get(), 1536)) {
    const char* e = elem.get();
    PsxLobbyListRow& row = g_lc.lobbies[g_lc.lobby_count];
    row = PsxLobbyListRow{};
    row.rtt_ms = -1;
    json_get_str(e, "lobby_id", row.lobby_id, sizeof row.lobby_id);
    json_get_str(e, "name", row.name, sizeof row.name);
    json_get_str(e, "game_name", row.game_name, sizeof row.game_name);
    json_get_str(e, "game_version", row.game_version, sizeof row.game_version);
    if (g_lc.game_name[0] && strcmp(row.game_name, g_lc.game_name) != 0) continue;
    // A row that names no release is shown as "dev" and is listed whatever the local release is.
    if (!row.game_version[0]) {
      copy_str(row.game_version, "dev");
    } else if (strcmp(local_version, "dev") != 0 && strcmp(row.game_version, local_version) != 0) {
      continue;
    }
    row.player_count = json_get_int(e, "player_count", 0);
    row.max_slots = json_get_int(e, "max_slots", 2);
    row.has_password = json_get_bool(e, "has_password", 0);
    json_get_str(e, "host_country", row.host_country, sizeof row.host_country);
    row.allow_spectators = json_get_bool(e, "allow_spectators", 0);
    row.max_spectators = json_get_int(e, "max_spectators", 0);
    row.spectator_count = json_get_int(e, "spectator_count", 0);
    json_get_str(e, "host_endpoint", row.host_endpoint, sizeof row.host_endpoint);
    parse_lan_endpoints(e, row);
    // A fresh request discards the old measurements, so each row stays at -1 until pinged again.
    if (!fresh && old) {
      char fp[256];
      lobby_row_lan_fingerprint(row, fp, sizeof fp);
      for (int i = 0; i < old_count; ++i) {
        // The id alone is not enough: a round trip measured to one address says nothing about
        // another.
        if (strcmp(old[i].lobby_id, row.lobby_id) == 0 && strcmp(old[i].host_endpoint, row.host_endpoint) == 0 &&
            strcmp(old[i].lan_fp, fp) == 0) {
          // This may itself be -1 when the old row was not measured yet; the scan below then finds
          // it.
          row.rtt_ms = old[i].rtt_ms;
          break;
        }
      }
    }
    g_lc.lobby_count++;
  }
  if (fresh) {
    lobby_list_rtt_start(1);
  } else if (!g_list_rtt_active) {
    // One unmeasured row with an address to ping is enough to start a run. Rows without an
    // endpoint are passed over, or each new list would start a run for them.
    for (int i = 0; i < g_lc.lobby_count; ++i) {
      const PsxLobbyListRow& row = g_lc.lobbies[i];
      if (row.rtt_ms < 0 && (row.host_endpoint[0] || row.lan_count > 0)) {
        lobby_list_rtt_start(0);
        break;
      }
    }
  }
}

// Only queues the op; psx_lobby_request_list does the flushing.
int queue_list_request() {
  char game[136], version[72], text[512];
  json_escape(g_lc.game_name, game, sizeof game);
  const char* v = g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion;
  if (strcmp(v, "dev") == 0) {
    // A "dev" client leaves the release out of the request, matching the filter in
    // handle_lobby_list that accepts every release for it.
    if (g_lc.game_name[0])
      format_op(text, sizeof text, "{\"op\":\"list\",\"game_name\":\"%s\"}", game);
    else
      format_op(text, sizeof text, "{\"op\":\"list\"}");
  } else {
    json_escape(v, version, sizeof version);
    // The escaped texts hold at most 134 and 70 characters, so the op fits the 512 bytes and the
    // result needs no check.
    format_op(text, sizeof text, "{\"op\":\"list\",\"game_name\":\"%s\",\"game_version\":\"%s\"}", game, version);
  }
  return queue_send(text);
}

}  // namespace lobby_client

using namespace lobby_client;

extern "C" {

// ---- Lists

int psx_lobby_request_list(void) {
  // Set before the request goes out, so that the answer is handled as fresh.
  g_lc.list_fresh_requested = 1;
  int queued = queue_list_request();
  // Flushes even when queueing failed, so ops already waiting still get their chance; the failure
  // is reported afterwards.
  int flushed = flush_queue();
  return queued != 0 ? -1 : flushed;
}

int psx_lobby_list_count(void) { return g_lc.lobby_count; }

int psx_lobby_list_get(int i, PsxLobbyListRow* out) {
  // On a bad index or null pointer the caller's row is left untouched. Indexes hold only until the
  // next lobby_list op, which rebuilds the rows.
  if (!out || i < 0 || i >= g_lc.lobby_count) return 0;
  *out = g_lc.lobbies[i];
  return 1;
}

int psx_lobby_online_count(void) { return g_lc.online_count; }

int psx_lobby_online_get(int i, PsxLobbyOnlinePlayer* out) {
  if (!out || i < 0 || i >= g_lc.online_count) return 0;
  *out = g_lc.online[i];
  return 1;
}

}  // extern "C"
