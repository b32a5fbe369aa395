// Chat, moderation, the signal relay and TURN credentials: the room and
// server chat rings, chat reports and account blocks, the ICE signals
// relayed through the server (and the latency reports carried as signals),
// and the short-lived STUN/TURN credentials the server hands out.
//
// State: the rings' lines (rings(), on the heap, allocated on first use and
// kept for the life of the process) and the TURN retry time; the counters of
// the rings, the accept switch and the credentials live in g_lc.
//
// Invariants:
// - Which ring entries hold lines is told by the counters in g_lc alone; a
//   full chat ring drops its oldest line, a full signal ring its oldest
//   signal.
// - A relayed signal is kept only while signal_accept is set and only when
//   another member of the room sent it.
// - The TURN password is never logged; a failed or incomplete answer holds
//   the next automatic request off for kTurnRetryMs.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "net/lobby/vnet_chat_filter.h"
#include "net/platform/vnet_platform.h"
#include "netplay/lobby/psx_lobby_client_state.h"

namespace lobby_client {

LobbyRings& rings() {
  static LobbyRings* r = new LobbyRings();
  return *r;
}

// ----------------------------------------------------------------- chat ----

static PsxLobbyChatLine& chat_ring_push(PsxLobbyChatLine* ring, int32_t& head, int32_t& count) {
  int idx;
  if (count < kChatRing) {
    idx = (head + count) % kChatRing;
    ++count;
  } else {
    idx = head;
    head = (head + 1) % kChatRing;
  }
  ring[idx] = PsxLobbyChatLine{};
  return ring[idx];
}

void handle_chat(const char* json, bool server) {
  char text[256], from_id[40], from[64], mid[40], account[40];
  json_get_str(json, "text", text, sizeof text);
  if (!text[0]) return;
  json_get_str(json, "from_player_id", from_id, sizeof from_id);
  json_get_str(json, "from", from, sizeof from);
  json_get_str(json, "mid", mid, sizeof mid);
  json_get_str(json, "from_account", account, sizeof account);
  bool system = !server && json_get_bool(json, "system", 0);
  LobbyRings& r = rings();
  PsxLobbyChatLine& line = server ? chat_ring_push(r.server_chat, g_lc.server_chat_head, g_lc.server_chat_count)
                                  : chat_ring_push(r.chat, g_lc.chat_head, g_lc.chat_count);
  copy_str(line.from_player_id, from_id);
  copy_str(line.from, from);
  copy_str(line.text, text);
  if (system) {
    line.system = 1;
  } else {
    copy_str(line.mid, mid);
    copy_str(line.from_account, account);
    vnet_chat_filter_apply(line.text, sizeof line.text);
    line.own = is_local_player(from_id) ? 1 : 0;
  }
  line.seq = server ? ++g_lc.server_chat_seq : ++g_lc.chat_seq;
}

void chat_clear() {
  g_lc.chat_head = 0;
  g_lc.chat_count = 0;
}

// -------------------------------------------------------------- signals ----

void signals_clear() {
  g_lc.signal_head = 0;
  g_lc.signal_tail = 0;
  g_lc.signal_count = 0;
}

void handle_signal(const char* json) {
  int type = json_get_int(json, "type", 0);
  int flag = json_get_int(json, "flag", 0);
  char from_id[40];
  json_get_str(json, "from_player_id", from_id, sizeof from_id);
  if (type == 100 || type == 101) return;
  std::unique_ptr<char[]> text(new (std::nothrow) char[2048]);
  if (!text) return;
  json_get_str(json, "text", text.get(), 2048);
  if (type == 102) {
    const PsxLobbyMember* m = member_by_id(from_id);
    if (!m) return;
    const char* t = text.get();
    char* end = nullptr;
    errno = 0;
    long v = strtol(t, &end, 10);
    if (end == t || errno != 0 || v < 0 || v > 60000) return;
    psx_lobby_note_seat_latency(m->slot, static_cast<int>(v));
    return;
  }
  if (!g_lc.signal_accept) return;
  // Only another member of the room may steer this player's ICE agent.
  if (!member_by_id(from_id) || is_local_player(from_id)) {
    g_lc.signal_rejected++;
    return;
  }
  if (g_lc.signal_count >= kSignalRing) {
    g_lc.signal_head = (g_lc.signal_head + 1) % kSignalRing;
    g_lc.signal_count--;
  }
  LobbySignal& sig = rings().signals[g_lc.signal_tail];
  sig.type = type;
  sig.flag = flag;
  copy_str(sig.from_player_id, from_id);
  copy_str(sig.text, text.get());
  g_lc.signal_tail = (g_lc.signal_tail + 1) % kSignalRing;
  g_lc.signal_count++;
}

// ------------------------------------------------------ TURN credentials ----

// After a failed or incomplete answer the pump waits this long before it
// asks again, so a server without TURN is not asked on every frame.
const uint64_t kTurnRetryMs = 5000;
uint64_t g_turn_retry_after_ms = 0;

static uint64_t turn_clock_ms() { return vnet_os_monotonic_ms(); }

static int64_t wall_secs() { return static_cast<int64_t>(vnet_os_wall_ms() / 1000); }

static void turn_clear() {
  g_lc.turn = PsxLobbyTurnCredentials{};
  g_lc.turn_fetched_at = 0;
}

void handle_turn_credentials(const char* json) {
  g_lc.turn_pending = 0;
  turn_clear();
  if (!json_get_bool(json, "ok", 0)) {
    char error[64];
    json_get_str(json, "error", error, sizeof error);
    fprintf(stderr,
            "psx_lobby: turn_credentials failed (%s) \xe2\x80\x94 online ICE requires Coturn (or PSX_NET_TURN_* / "
            "PSX_NET_ALLOW_STUN_ONLY=1)\n",
            error[0] ? error : "unknown");
    fflush(stderr);
    g_turn_retry_after_ms = turn_clock_ms() + kTurnRetryMs;
    return;
  }
  PsxLobbyTurnCredentials& t = g_lc.turn;
  json_get_str(json, "stun_host", t.stun_host, sizeof t.stun_host);
  json_get_str(json, "turn_host", t.turn_host, sizeof t.turn_host);
  json_get_str(json, "username", t.username, sizeof t.username);
  json_get_str(json, "password", t.password, sizeof t.password);
  t.stun_port = json_get_int(json, "stun_port", 3478);
  t.turn_port = json_get_int(json, "turn_port", 3478);
  t.ttl_secs = static_cast<uint32_t>(json_get_int(json, "ttl_secs", 86400));
  if (!t.turn_host[0] || !t.username[0] || !t.password[0]) {
    fprintf(stderr, "psx_lobby: turn_credentials ok but incomplete fields\n");
    fflush(stderr);
    g_turn_retry_after_ms = turn_clock_ms() + kTurnRetryMs;
    return;
  }
  t.ok = 1;
  g_lc.turn_fetched_at = wall_secs();
  printf("psx_lobby: turn_credentials ok stun=%s:%d turn=%s:%d user=%s ttl=%us\n",
         t.stun_host[0] ? t.stun_host : "(none)", t.stun_port, t.turn_host, t.turn_port, t.username, t.ttl_secs);
  fflush(stdout);
}

static bool turn_record_live() { return g_lc.turn.ok && g_lc.turn_fetched_at > 0 && g_lc.turn.ttl_secs != 0; }

// The pump's automatic request: in a room of two or more before a match.
void pump_turn_request() {
  if (!g_lc.in_lobby || g_lc.member_count < 2 || g_lc.launch_pending || g_lc.waiting_rtt_suspended) return;
  if (g_lc.turn.ok || g_lc.turn_pending) return;
  if (turn_clock_ms() < g_turn_retry_after_ms) return;
  queue_send("{\"op\":\"get_turn_credentials\"}");
  g_lc.turn_pending = 1;
}

}  // namespace lobby_client

using namespace lobby_client;

extern "C" {

// ---- Chat, moderation, signals and credentials

int psx_lobby_send_chat(const char* text) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !text || !text[0]) return -1;
  char esc[520], op[600];
  json_escape(text, esc, sizeof esc);
  if (!format_op(op, sizeof op, "{\"op\":\"chat\",\"text\":\"%s\"}", esc)) return -1;
  return queue_and_flush(op);
}

int psx_lobby_send_server_chat(const char* text) {
  if (!psx_lobby_connected() || !text || !text[0]) return -1;
  char game[136], esc[520], op[720];
  json_escape(g_lc.game_name, game, sizeof game);
  json_escape(text, esc, sizeof esc);
  if (!format_op(op, sizeof op, "{\"op\":\"server_chat\",\"game_name\":\"%s\",\"text\":\"%s\"}", game, esc)) return -1;
  return queue_and_flush(op);
}

int psx_lobby_chat_count(void) { return g_lc.chat_count; }
int psx_lobby_server_chat_count(void) { return g_lc.server_chat_count; }

int psx_lobby_chat_get(int i, PsxLobbyChatLine* out) {
  if (!out || i < 0 || i >= g_lc.chat_count) return 0;
  *out = rings().chat[(g_lc.chat_head + i) % kChatRing];
  return 1;
}

int psx_lobby_server_chat_get(int i, PsxLobbyChatLine* out) {
  if (!out || i < 0 || i >= g_lc.server_chat_count) return 0;
  *out = rings().server_chat[(g_lc.server_chat_head + i) % kChatRing];
  return 1;
}

void psx_lobby_chat_clear(void) { chat_clear(); }

int psx_lobby_report_chat(const char* const* mids, int count, const char* reason, const char* note) {
  if (!psx_lobby_connected()) return -1;
  VNetChatReportContext ctx{};
  ctx.game = g_lc.game_name;
  ctx.game_version = g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion;
  ctx.platform = "psx";
  ctx.server = g_lc.host;
  ctx.lobby = g_lc.join.lobby_id;
  ctx.scope = g_lc.in_lobby ? "lobby" : "server";
  char text[2048];
  if (vnet_chat_report_build(text, sizeof text, mids, count, reason, note, &ctx) <= 0) return -1;
  queue_and_flush(text);
  return 0;
}

int psx_lobby_set_blocks(const char* list) {
  if (!psx_lobby_connected()) return -1;
  // The accounts text is bounded so the whole op always fits one send slot.
  const size_t kAccountsMax = kSendSlotSize - 64;
  std::unique_ptr<char[]> accounts(new (std::nothrow) char[kAccountsMax + 1]);
  std::unique_ptr<char[]> op(new (std::nothrow) char[kSendSlotSize]);
  if (!accounts || !op) return -1;
  size_t len = 0;
  accounts[0] = 0;
  const char* p = list;
  while (p) {
    const char* semi = strchr(p, ';');
    size_t n = semi ? static_cast<size_t>(semi - p) : strlen(p);
    bool last = semi == nullptr;
    char id[40];
    bool good = n >= 1 && n <= 39;
    if (good) {
      memcpy(id, p, n);
      id[n] = 0;
      char esc[84];
      json_escape(id, esc, sizeof esc);
      size_t need = strlen(esc) + 2 + (len ? 1 : 0);
      if (len + need <= kAccountsMax) {
        len += static_cast<size_t>(snprintf(accounts.get() + len, kAccountsMax + 1 - len, "%s\"%s\"", len ? "," : "", esc));
      } else if (last) {
        break;
      }
    } else if (last) {
      break;
    }
    p = semi ? semi + 1 : nullptr;
  }
  if (!format_op(op.get(), kSendSlotSize, "{\"op\":\"set_blocks\",\"accounts\":[%s]}", accounts.get())) return -1;
  queue_and_flush(op.get());
  return 0;
}

int psx_lobby_send_signal(int type, int flag, const char* text) {
  if (!psx_lobby_connected() || !g_lc.in_lobby) return -1;
  char lobby[88];
  json_escape(g_lc.join.lobby_id, lobby, sizeof lobby);
  std::unique_ptr<char[]> esc(new (std::nothrow) char[4096]);
  std::unique_ptr<char[]> op(new (std::nothrow) char[kSendSlotSize]);
  if (!esc || !op) return -1;
  json_escape(text ? text : "", esc.get(), 4096);
  if (!format_op(op.get(), kSendSlotSize,
                 "{\"op\":\"signal\",\"lobby_id\":\"%s\",\"to_player_id\":\"\",\"type\":%d,\"flag\":%d,\"text\":\"%s\"}",
                 lobby, type, flag, esc.get()))
    return -1;
  if (psx_lobby_ws_open()) {
    if (lc_write_text(op.get()) != 0) {
      // Half a frame may have left: the stream is no longer usable.
      lobby_disconnect_internal();
      return -1;
    }
    return 0;
  }
  queue_send(op.get());
  return 0;
}

int psx_lobby_poll_signal(int* type, int* flag, char* text, size_t size) {
  if (g_lc.signal_count <= 0) return 0;
  const LobbySignal& sig = rings().signals[g_lc.signal_head];
  if (type) *type = sig.type;
  if (flag) *flag = sig.flag;
  if (text && size) copy_cut(text, size, sig.text);
  g_lc.signal_head = (g_lc.signal_head + 1) % kSignalRing;
  g_lc.signal_count--;
  return 1;
}

void psx_lobby_clear_signals(void) { signals_clear(); }
void psx_lobby_set_ice_signal_accept(int on) { g_lc.signal_accept = on != 0; }
int psx_lobby_ice_signal_accept(void) { return g_lc.signal_accept; }
int psx_lobby_signal_rejected_count(void) { return g_lc.signal_rejected; }

int psx_lobby_request_turn_credentials(void) {
  if (!psx_lobby_connected()) return -1;
  if (turn_record_live()) {
    int64_t now = wall_secs();
    if (now >= g_lc.turn_fetched_at && now - g_lc.turn_fetched_at + 60 < static_cast<int64_t>(g_lc.turn.ttl_secs))
      return 0;
  }
  queue_send("{\"op\":\"get_turn_credentials\"}");
  g_lc.turn_pending = 1;
  return 0;
}

const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void) {
  if (turn_record_live()) {
    int64_t now = wall_secs();
    if (now < g_lc.turn_fetched_at || now - g_lc.turn_fetched_at >= static_cast<int64_t>(g_lc.turn.ttl_secs)) {
      turn_clear();
      g_lc.turn_pending = 0;
    }
  }
  return &g_lc.turn;
}

}  // extern "C"
