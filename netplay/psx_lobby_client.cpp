// Online lobby client. Owns the one lobby record g_lc (connection, identity,
// lists, room) and the connect worker's hand-over globals.
//
// Invariants:
// - Only the caller's thread touches g_lc. The connect worker works on its
//   own copy of host, port, path and scheme and publishes fd, TLS stream,
//   key and result through the worker globals, `done` last; the caller reads
//   them only after seeing `done` and joining the thread.
// - A result counts only when its generation equals g_connect_gen when it is
//   taken; connect and disconnect both advance the generation.
// - Server text is untrusted: every read is bounded by the buffer it lives
//   in, and the JSON reader never treats string contents as keys or braces.
// - A text that leaves the send queue is written as a whole frame or the
//   connection is dropped.
#include "netplay/psx_lobby_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "net/vnet_account.h"
#include "net/vnet_platform.h"
#include "net/vnet_tls.h"
#include "net/vnet_ws.h"

#ifndef PSX_LOBBY_DEFAULT_HOST
#define PSX_LOBBY_DEFAULT_HOST "127.0.0.1"
#endif

namespace {

const char kDefaultVersion[] = "0.6.2";
const int kDefaultPort = 8765;
const int kSendSlots = 8;
// The longest op any sender builds (a signal with a 4096-byte escaped text)
// fits one slot whole: a text is never cut into broken JSON.
const size_t kSendSlotSize = 4400;
const size_t kRecvBuf = 4096;
const int kMaxLobbies = 32;
const int kMaxOnline = 64;
const int kMaxMembers = 12;
const int kConnectWaitMs = 3000;
const int kFrameFinishMs = 1000;
// The descriptor the test entry point marks a parser-only "connection" with.
const int kScratchFd = INT32_MAX;

struct PsxLobbyClient {
  int32_t fd;
  int32_t tcp_connected;
  int32_t ws_open;
  char player_id[40];
  char display_name[64];
  char host[128];
  int32_t port;
  char ws_peer[64];
  char path[128];
  char upgrade_buf[kRecvBuf];
  uint64_t upgrade_len;
  char frame_buf[kRecvBuf];
  uint64_t frame_len;
  PsxLobbyListRow lobbies[kMaxLobbies];
  int32_t lobby_count;
  PsxLobbyOnlinePlayer online[kMaxOnline];
  int32_t online_count;
  int32_t in_lobby, is_host;
  char host_player_id[40];
  char local_bind[64];
  char game_name[64];
  char game_version[32];
  char disc_fp[65];
  PsxLobbyJoinInfo join;
  PsxLobbyMember members[kMaxMembers];
  int32_t member_count, local_ready, all_ready, launch_pending;
  PsxLobbyMatchCaps caps;
  PsxLobbyBiosOffer bios_offer;
  PsxLobbyMemcardOffer memcard_offer;
  int32_t swap_incoming;
  char swap_asker_id[40];
  char swap_asker_name[64];
  int32_t swap_from_slot;
  int32_t swap_outgoing;
  char send_queue[kSendSlots][kSendSlotSize];
  int32_t send_count;
  int32_t turn_pending;
  int32_t seat_latency_ms[12];
  // Transport beside the socket: the TLS stream of a wss:// connection and
  // the key the upgrade request carried.
  int32_t use_tls;
  VnetTls* tls;
  char ws_key[32];
  // Lobby list bookkeeping: a fresh latency measurement was asked for.
  int32_t list_fresh_requested;
};

PsxLobbyClient g_lc = [] {
  PsxLobbyClient c{};
  c.fd = -1;
  memcpy(c.game_version, kDefaultVersion, sizeof kDefaultVersion);
  return c;
}();

int g_lobby_max_slots = 2;
int g_allow_spectators_pref = 0;

// Connect worker hand-over.
pthread_t g_connect_thread;
bool g_connect_thread_valid = false;
std::atomic<int> g_connect_gen{0};
std::atomic<int> g_connect_cancel{0};
int g_connect_worker_fd = -1;
int g_connect_worker_rc = -1;
int g_connect_worker_gen = 0;
VnetTls* g_connect_worker_tls = nullptr;
char g_connect_worker_key[32];
std::atomic<int> g_connect_worker_done{0};
bool g_lc_tcp_connecting = false;

// Texts the dispatcher took since the test entry point last asked.
int g_test_handled_count = 0;

struct WorkerArgs {
  int gen;
  int port;
  int tls;
  char host[128];
  char path[128];
};

template <size_t N>
void copy_str(char (&dst)[N], const char* src) {
  if (!src) src = "";
  size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

void copy_cut(char* dst, size_t cap, const char* src) {
  if (!dst || cap == 0) return;
  if (!src) src = "";
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// ---------------------------------------------------------------- JSON ----

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the string token whose opening quote is at s (index of the closing
// quote), or -1 when it does not close before end.
const char* json_string_end(const char* s, const char* end) {
  for (const char* p = s + 1; p < end; ++p) {
    if (*p == '\\') {
      ++p;
      continue;
    }
    if (*p == '"') return p;
  }
  return nullptr;
}

// Position just past the ':' of the first member named `key`, at any depth.
// Only string tokens followed by ':' count as names, so a value (a player's
// name, say) that holds the key's text is never taken for it.
const char* json_find_value(const char* json, const char* key) {
  if (!json || !key) return nullptr;
  size_t klen = strlen(key);
  const char* end = json + strlen(json);
  for (const char* p = json; p < end; ++p) {
    if (*p != '"') continue;
    const char* close = json_string_end(p, end);
    if (!close) return nullptr;
    const char* q = close + 1;
    while (q < end && json_blank(*q)) ++q;
    if (q < end && *q == ':' && static_cast<size_t>(close - p - 1) == klen && memcmp(p + 1, key, klen) == 0)
      return q + 1;
    p = close;
  }
  return nullptr;
}

const char* skip_blanks(const char* p) {
  while (*p && json_blank(*p)) ++p;
  return p;
}

int json_get_int(const char* json, const char* key, int def) {
  const char* v = json_find_value(json, key);
  if (!v) return def;
  v = skip_blanks(v);
  bool neg = false;
  if (*v == '-' || *v == '+') neg = *v++ == '-';
  if (!isdigit(static_cast<unsigned char>(*v))) return def;
  long long n = 0;
  while (isdigit(static_cast<unsigned char>(*v))) {
    if (n < 1LL << 40) n = n * 10 + (*v - '0');
    ++v;
  }
  if (neg) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return static_cast<int>(n);
}

int json_get_bool(const char* json, const char* key, int def) {
  const char* v = json_find_value(json, key);
  if (!v) return def;
  v = skip_blanks(v);
  if (strncmp(v, "true", 4) == 0) return 1;
  if (strncmp(v, "false", 5) == 0) return 0;
  return def;
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (which must hold them before end), or -1.
int hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_val(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

size_t utf8_encode(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Reads the string value of `key` into out (at most size-1 bytes, never
// half a character of a decoded escape). Absent key: out empty. Present but
// not a string: out unchanged.
void json_get_str(const char* json, const char* key, char* out, size_t size) {
  if (!out || size == 0) return;
  const char* v = json_find_value(json, key);
  if (!v) {
    out[0] = 0;
    return;
  }
  v = skip_blanks(v);
  if (*v != '"') return;
  const char* end = v + strlen(v);
  size_t o = 0;
  for (const char* p = v + 1; p < end && *p != '"';) {
    char piece[4];
    size_t n = 1;
    if (*p == '\\' && p + 1 < end) {
      char e = p[1];
      p += 2;
      if (e == 'n') {
        piece[0] = '\n';
      } else if (e == 'r') {
        piece[0] = '\r';
      } else if (e == 't') {
        piece[0] = '\t';
      } else if (e == 'u' && hex4(p, end) >= 0) {
        uint32_t cp = static_cast<uint32_t>(hex4(p, end));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && p + 1 < end && p[0] == '\\' && p[1] == 'u' && hex4(p + 2, end) >= 0xDC00 &&
            hex4(p + 2, end) <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(hex4(p + 2, end)) - 0xDC00);
          p += 6;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = 0xFFFD;  // a lone surrogate names no character
        }
        if (cp == 0) continue;  // a NUL would end the text early
        n = utf8_encode(cp, piece);
      } else {
        piece[0] = e;
      }
    } else {
      piece[0] = *p++;
    }
    if (o + n > size - 1) break;
    memcpy(out + o, piece, n);
    o += n;
  }
  out[o] = 0;
}

// Copies the balanced {...} or [...] starting at p (strings skipped when
// counting) into out, at most cap-1 characters. Returns the position after
// the element, or nullptr when it never closes. *whole tells whether the
// copy holds the element entirely.
const char* json_copy_balanced(const char* p, char* out, size_t cap, bool* whole) {
  const char* end = p + strlen(p);
  int depth = 0;
  const char* q = p;
  for (; q < end; ++q) {
    char c = *q;
    if (c == '"') {
      const char* close = json_string_end(q, end);
      if (!close) return nullptr;
      q = close;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  if (q >= end) return nullptr;
  size_t len = static_cast<size_t>(q - p + 1);
  size_t n = len < cap - 1 ? len : cap - 1;
  memcpy(out, p, n);
  out[n] = 0;
  if (whole) *whole = n == len;
  return q + 1;
}

// The object value of `key` into out (512 bytes). 1 when a balanced object
// was copied whole.
int json_extract_object(const char* json, const char* key, char* out, size_t cap) {
  out[0] = 0;
  const char* v = json_find_value(json, key);
  if (!v) return 0;
  v = skip_blanks(v);
  if (*v != '{') return 0;
  bool whole = false;
  if (!json_copy_balanced(v, out, cap, &whole) || !whole) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

// Walks the objects of an array value: `it` starts at the array's '[' and
// each call copies the next {...} element into out. Stops at the array's
// closing bracket, so elements of later arrays are never taken for its own.
struct JsonArrayIter {
  const char* p;
  bool done;
};

JsonArrayIter json_array_begin(const char* json, const char* key) {
  const char* v = json_find_value(json, key);
  if (!v) return {nullptr, true};
  v = skip_blanks(v);
  if (*v != '[') return {nullptr, true};
  return {v + 1, false};
}

bool json_array_next(JsonArrayIter* it, char* out, size_t cap) {
  while (!it->done && *it->p) {
    char c = *it->p;
    if (c == ']') break;
    if (c == '"') {
      const char* close = json_string_end(it->p, it->p + strlen(it->p));
      if (!close) break;
      it->p = close + 1;
      continue;
    }
    if (c == '[') {  // a nested array is no element of ours: skip it whole
      bool whole;
      char scratch[2];
      const char* after = json_copy_balanced(it->p, scratch, sizeof scratch, &whole);
      if (!after) break;
      it->p = after;
      continue;
    }
    if (c == '{') {
      bool whole;
      const char* after = json_copy_balanced(it->p, out, cap, &whole);
      if (!after) break;
      it->p = after;
      return true;
    }
    ++it->p;
  }
  it->done = true;
  return false;
}

// Escapes in for a JSON string: quote and backslash prefixed, line feed,
// carriage return and tab written as escapes, other control characters
// dropped. At most size-2 characters, never half an escape pair.
void json_escape(const char* in, char* out, size_t size) {
  if (!out || size == 0) return;
  size_t o = 0;
  size_t limit = size >= 2 ? size - 2 : 0;
  for (const char* p = in ? in : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    char pair[2];
    size_t n = 0;
    if (c == '"' || c == '\\') {
      pair[0] = '\\';
      pair[1] = static_cast<char>(c);
      n = 2;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      pair[0] = '\\';
      pair[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      n = 2;
    } else if (c < 0x20) {
      continue;
    } else {
      pair[0] = static_cast<char>(c);
      n = 1;
    }
    if (o + n > limit) break;
    memcpy(out + o, pair, n);
    o += n;
  }
  out[o] = 0;
}

// Formats into out; false when the text does not fit.
bool format_op(char* out, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool format_op(char* out, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out, cap, fmt, ap);
  va_end(ap);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

// ----------------------------------------------------------- transport ----

int lc_set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// >0 bytes, 0 end of stream, -2 would block, -1 error.
long lc_recv(void* buf, size_t cap) {
  if (g_lc.tls) return vnet_tls_recv(g_lc.tls, buf, cap);
  ssize_t r;
  do {
    r = recv(g_lc.fd, buf, cap, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
  return r;
}

int lc_write_text(const char* text) {
  if (!g_lc.tls) return vnet_ws_write_text(g_lc.fd, text, 1);
  size_t len = strlen(text);
  if (len > VNET_WS_MAX_TEXT) return -1;
  std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[len + VNET_WS_MAX_HEADER]);
  if (!frame) return -1;
  long n = vnet_ws_build_text_frame(text, len, 1, frame.get());
  if (n < 0) return -1;
  return vnet_tls_send_all(g_lc.tls, frame.get(), static_cast<size_t>(n), kFrameFinishMs);
}

void lc_close_transport() {
  if (g_lc.tls) {
    vnet_tls_free(g_lc.tls);
    g_lc.tls = nullptr;
  }
  if (g_lc.fd >= 0 && g_lc.fd != kScratchFd) close(g_lc.fd);
  g_lc.fd = -1;
}

void seat_latency_reset() {
  for (int& v : g_lc.seat_latency_ms) v = -1;
}

void caps_reset(PsxLobbyMatchCaps* caps) {
  *caps = PsxLobbyMatchCaps{};
  caps->aspect_num = 4;
  caps->aspect_den = 3;
  caps->input_delay = 2;
  caps->input_prediction = 4;
  caps->guest_memcard = 1;
}

void lobby_client_reset_keep_identity() {
  char name[64], game[64], version[32], fp[65];
  memcpy(name, g_lc.display_name, sizeof name);
  memcpy(game, g_lc.game_name, sizeof game);
  memcpy(version, g_lc.game_version, sizeof version);
  memcpy(fp, g_lc.disc_fp, sizeof fp);
  // The record is large; clear it in place rather than through a temporary.
  memset(static_cast<void*>(&g_lc), 0, sizeof g_lc);
  memcpy(g_lc.display_name, name, sizeof name);
  memcpy(g_lc.game_name, game, sizeof game);
  memcpy(g_lc.game_version, version, sizeof version);
  if (!g_lc.game_version[0]) copy_str(g_lc.game_version, kDefaultVersion);
  memcpy(g_lc.disc_fp, fp, sizeof fp);
  g_lc.fd = -1;
  seat_latency_reset();
  caps_reset(&g_lc.caps);
}

int next_gen(int g) {
  int n = g + 1;
  return n == 0 ? 1 : n;
}

void lobby_disconnect_internal();

// Appends a text to the send queue. -1 when it does not fit a slot or eight
// texts are already waiting (the text is dropped).
int queue_send(const char* text) {
  if (!text) return -1;
  size_t len = strlen(text);
  if (len >= kSendSlotSize) return -1;
  if (g_lc.send_count >= kSendSlots) return -1;
  memcpy(g_lc.send_queue[g_lc.send_count], text, len + 1);
  g_lc.send_count++;
  return 0;
}

// Writes every waiting text as one frame each. A write that fails leaves the
// stream unusable, so the connection is dropped. 0, or -1 after a failure.
int flush_queue() {
  if (!g_lc.ws_open || g_lc.fd < 0) return 0;
  int count = g_lc.send_count;
  g_lc.send_count = 0;
  for (int i = 0; i < count; ++i) {
    if (lc_write_text(g_lc.send_queue[i]) != 0) {
      lobby_disconnect_internal();
      return -1;
    }
  }
  return 0;
}

// The sending pattern of the public senders: queue, then flush when open.
int queue_and_flush(const char* text) {
  int queued = queue_send(text);
  int flushed = flush_queue();
  if (queued != 0) return -1;
  return flushed;
}

// ---------------------------------------------------------------- rooms ----

int spectator_base() { return g_lc.join.spectator_slot_base > 0 ? g_lc.join.spectator_slot_base : 64; }

bool is_spectator_seat(int seat) {
  int base = spectator_base();
  return seat >= base && seat <= base + 3;
}

bool is_player_seat(int seat) { return seat >= 0 && seat <= 7; }

void parse_seat_element(const char* elem, int index, int spectator) {
  PsxLobbyMember& m = g_lc.members[index];
  m = PsxLobbyMember{};
  m.spectator = spectator;
  m.can_openbios = 1;
  m.slot = json_get_int(elem, "slot", index);
  json_get_str(elem, "player_id", m.player_id, sizeof m.player_id);
  json_get_str(elem, "display_name", m.display_name, sizeof m.display_name);
  m.ready = json_get_bool(elem, "ready", 0);
  char obj[512];
  if (json_extract_object(elem, "bios_offer", obj, sizeof obj)) {
    m.has_bios_offer = 1;
    m.can_openbios = json_get_bool(obj, "can_openbios", 1);
    m.can_scph1001 = json_get_bool(obj, "can_scph1001", 0);
    char prefer[16] = "";
    json_get_str(obj, "prefer", prefer, sizeof prefer);
    m.prefer_openbios = strcmp(prefer, "openbios") == 0;
  }
  json_get_str(elem, "country", m.country, sizeof m.country);
  json_get_str(elem, "account", m.account, sizeof m.account);
  if (json_extract_object(elem, "memcard_offer", obj, sizeof obj)) {
    m.has_memcard_offer = 1;
    m.has_card = json_get_bool(obj, "has_card", 0);
    m.share = json_get_bool(obj, "share", 0);
  }
  if (g_lc.player_id[0] && strcmp(g_lc.player_id, m.player_id) == 0) {
    g_lc.local_ready = m.ready;
    g_lc.join.local_slot = m.slot;
    g_lc.join.local_is_spectator = spectator;
  }
}

void parse_slots_array(const char* json) {
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  g_lc.join.local_is_spectator = 0;
  PsxLobbyJoinInfo& j = g_lc.join;
  j.allow_spectators = json_get_bool(json, "allow_spectators", j.allow_spectators);
  j.max_spectators = json_get_int(json, "max_spectators", j.max_spectators);
  j.spectator_count = json_get_int(json, "spectator_count", j.spectator_count);
  j.spectator_relay_base = json_get_int(json, "spectator_relay_base", j.spectator_relay_base);
  j.host_spectates = json_get_bool(json, "host_spectates", 0);
  j.spectator_slot_base = json_get_int(json, "spectator_slot_base", spectator_base());
  int count = 0;
  char elem[768];
  const char* arrays[2] = {"slots", "spectators"};
  for (int a = 0; a < 2; ++a) {
    JsonArrayIter it = json_array_begin(json, arrays[a]);
    while (count < kMaxMembers && json_array_next(&it, elem, sizeof elem)) {
      parse_seat_element(elem, count, a);
      ++count;
    }
  }
  g_lc.member_count = count;
}

void lobby_end() {
  g_lc.swap_incoming = 0;
  g_lc.swap_outgoing = 0;
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  g_lc.host_player_id[0] = 0;
  g_lc.in_lobby = 0;
  g_lc.is_host = 0;
  g_lc.join = PsxLobbyJoinInfo{};
  caps_reset(&g_lc.caps);
  seat_latency_reset();
}

void ingest_host_player_id(const char* json) {
  char id[40] = "";
  json_get_str(json, "host_player_id", id, sizeof id);
  if (id[0]) copy_str(g_lc.host_player_id, id);
}

// What created and joined share: the room is entered afresh and the join
// record takes the room's id, session and endpoints.
void enter_room(const char* json, int is_host) {
  seat_latency_reset();
  g_lc.in_lobby = 1;
  g_lc.is_host = is_host;
  g_lc.join.valid = 1;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  PsxLobbyJoinInfo& j = g_lc.join;
  json_get_str(json, "lobby_id", j.lobby_id, sizeof j.lobby_id);
  j.session_id = json_get_int(json, "session_id", 1);
  j.local_slot = json_get_int(json, "local_slot", is_host ? 0 : 1);
  json_get_str(json, "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
  json_get_str(json, "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
}

void handle_created(const char* json) {
  enter_room(json, 1);
  PsxLobbyJoinInfo& j = g_lc.join;
  j.player_count = 1;
  j.max_slots = json_get_int(json, "max_slots", g_lobby_max_slots);
  j.last_error[0] = 0;
  if (g_lc.player_id[0]) copy_str(g_lc.host_player_id, g_lc.player_id);
  ingest_host_player_id(json);
  parse_slots_array(json);
  if (g_lc.member_count == 0) {
    PsxLobbyMember& m = g_lc.members[0];
    m = PsxLobbyMember{};
    copy_str(m.player_id, g_lc.player_id);
    copy_str(m.display_name, g_lc.display_name);
    g_lc.member_count = 1;
    g_lc.local_ready = 0;
  }
}

void handle_joined(const char* json) {
  enter_room(json, 0);
  PsxLobbyJoinInfo& j = g_lc.join;
  j.player_count = json_get_int(json, "player_count", 2);
  j.max_slots = json_get_int(json, "max_slots", 2);
  j.last_error[0] = 0;
  ingest_host_player_id(json);
  parse_slots_array(json);
}

void handle_lobby_update(const char* json) {
  g_lc.in_lobby = 1;
  PsxLobbyJoinInfo& j = g_lc.join;
  json_get_str(json, "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
  json_get_str(json, "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
  j.player_count = json_get_int(json, "player_count", j.player_count);
  j.max_slots = json_get_int(json, "max_slots", j.max_slots);
  j.session_id = json_get_int(json, "session_id", j.session_id);
  g_lc.all_ready = json_get_bool(json, "all_ready", 0);
  ingest_host_player_id(json);
  if (g_lc.host_player_id[0] && g_lc.player_id[0]) g_lc.is_host = strcmp(g_lc.host_player_id, g_lc.player_id) == 0;
  parse_slots_array(json);
}

// ---------------------------------------------------------------- lists ----

void lobby_row_lan_fingerprint(const PsxLobbyListRow& row, char* out, size_t cap) {
  size_t o = 0;
  out[0] = 0;
  for (int i = 0; i < row.lan_count && i < 4; ++i) {
    const char* e = row.lan_endpoints[i];
    if (!e[0]) continue;
    if (o > 0 && o + 1 < cap) out[o++] = '|';
    size_t n = strnlen(e, 64);
    if (o + n >= cap) n = cap - 1 - o;
    memcpy(out + o, e, n);
    o += n;
    out[o] = 0;
  }
}

void parse_lan_endpoints(const char* elem, PsxLobbyListRow& row) {
  row.lan_count = 0;
  const char* v = json_find_value(elem, "lan_endpoints");
  if (!v) return;
  v = skip_blanks(v);
  if (*v != '[') return;
  const char* end = v + strlen(v);
  for (const char* p = v + 1; p < end && *p != ']' && row.lan_count < 4;) {
    if (*p != '"') {
      if (*p == '{' || *p == '[') return;  // not an array of strings
      ++p;
      continue;
    }
    const char* close = json_string_end(p, end);
    if (!close) return;
    size_t n = static_cast<size_t>(close - p - 1);
    if (n > 0) {
      if (n > 63) n = 63;
      memcpy(row.lan_endpoints[row.lan_count], p + 1, n);
      row.lan_endpoints[row.lan_count][n] = 0;
      row.lan_count++;
    }
    p = close + 1;
  }
}

void handle_lobby_list(const char* json) {
  // Players.
  g_lc.online_count = 0;
  {
    char elem[512];
    JsonArrayIter it = json_array_begin(json, "players");
    while (g_lc.online_count < kMaxOnline && json_array_next(&it, elem, sizeof elem)) {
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
  std::unique_ptr<Remembered[]> old(new (std::nothrow) Remembered[kMaxLobbies]);
  int old_count = 0;
  if (old) {
    for (int i = 0; i < g_lc.lobby_count && i < kMaxLobbies; ++i) {
      Remembered& r = old[old_count++];
      copy_str(r.lobby_id, g_lc.lobbies[i].lobby_id);
      copy_str(r.host_endpoint, g_lc.lobbies[i].host_endpoint);
      lobby_row_lan_fingerprint(g_lc.lobbies[i], r.lan_fp, sizeof r.lan_fp);
      r.rtt_ms = g_lc.lobbies[i].rtt_ms;
    }
  }
  bool fresh = g_lc.list_fresh_requested != 0;
  g_lc.list_fresh_requested = 0;
  g_lc.lobby_count = 0;
  JsonArrayIter it = json_array_begin(json, "lobbies");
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
    if (!fresh && old) {
      char fp[256];
      lobby_row_lan_fingerprint(row, fp, sizeof fp);
      for (int i = 0; i < old_count; ++i) {
        if (strcmp(old[i].lobby_id, row.lobby_id) == 0 && strcmp(old[i].host_endpoint, row.host_endpoint) == 0 &&
            strcmp(old[i].lan_fp, fp) == 0) {
          row.rtt_ms = old[i].rtt_ms;
          break;
        }
      }
    }
    g_lc.lobby_count++;
  }
}

// ------------------------------------------------------------ identity ----

int queue_hello() {
  char name[136], game[136];
  json_escape(g_lc.display_name, name, sizeof name);
  json_escape(g_lc.game_name, game, sizeof game);
  const char* session = vnet_account_session();
  char text[kSendSlotSize];
  bool ok;
  if (session && session[0]) {
    std::unique_ptr<char[]> sess(new (std::nothrow) char[2048]);
    if (!sess) return -1;
    json_escape(session, sess.get(), 2048);
    ok = format_op(text, sizeof text, "{\"op\":\"hello\",\"display_name\":\"%s\",\"game_name\":\"%s\",\"session\":\"%s\"}",
                   name, game, sess.get());
  } else {
    ok = format_op(text, sizeof text, "{\"op\":\"hello\",\"display_name\":\"%s\",\"game_name\":\"%s\"}", name, game);
  }
  if (!ok) return -1;
  return queue_and_flush(text);
}

int queue_list_request() {
  char game[136], version[72], text[512];
  json_escape(g_lc.game_name, game, sizeof game);
  const char* v = g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion;
  if (strcmp(v, "dev") == 0) {
    if (g_lc.game_name[0])
      format_op(text, sizeof text, "{\"op\":\"list\",\"game_name\":\"%s\"}", game);
    else
      format_op(text, sizeof text, "{\"op\":\"list\"}");
  } else {
    json_escape(v, version, sizeof version);
    format_op(text, sizeof text, "{\"op\":\"list\",\"game_name\":\"%s\",\"game_version\":\"%s\"}", game, version);
  }
  return queue_send(text);
}

void handle_welcome(const char* json) {
  json_get_str(json, "player_id", g_lc.player_id, sizeof g_lc.player_id);
  queue_hello();
  printf("psx_lobby: hello as \"%s\" for game \"%s\"\n", g_lc.display_name,
         g_lc.game_name[0] ? g_lc.game_name : "(none)");
  fflush(stdout);
  queue_list_request();
  if (psx_lobby_connected()) {
    if (queue_send("{\"op\":\"get_turn_credentials\"}") == 0) g_lc.turn_pending = 1;
  }
}

void handle_error(const char* json) {
  json_get_str(json, "code", g_lc.join.last_error, sizeof g_lc.join.last_error);
  static const char* const kLobbyCodes[] = {"bad_password",    "full",         "gone",          "already_in_lobby",
                                            "lobby_limit",     "version_mismatch", "game_mismatch", "disc_mismatch"};
  bool lobby_code = false;
  for (const char* c : kLobbyCodes) lobby_code = lobby_code || strcmp(c, g_lc.join.last_error) == 0;
  if (!g_lc.in_lobby || lobby_code) g_lc.join.valid = 0;
}

void handle_server_json(const char* text) {
  g_test_handled_count++;
  char op[32] = "";
  json_get_str(text, "op", op, sizeof op);
  if (strcmp(op, "welcome") == 0) {
    handle_welcome(text);
  } else if (strcmp(op, "lobby_list") == 0) {
    handle_lobby_list(text);
  } else if (strcmp(op, "created") == 0) {
    handle_created(text);
  } else if (strcmp(op, "joined") == 0) {
    handle_joined(text);
  } else if (strcmp(op, "lobby_update") == 0) {
    handle_lobby_update(text);
  } else if (strcmp(op, "seat_swap_ask") == 0) {
    g_lc.swap_incoming = 1;
    json_get_str(text, "asker_player_id", g_lc.swap_asker_id, sizeof g_lc.swap_asker_id);
    json_get_str(text, "asker_name", g_lc.swap_asker_name, sizeof g_lc.swap_asker_name);
    g_lc.swap_from_slot = json_get_int(text, "from_slot", -1);
  } else if (strcmp(op, "seat_swap_result") == 0) {
    g_lc.swap_outgoing = json_get_bool(text, "accept", 0) ? 2 : -1;
  } else if (strcmp(op, "error") == 0) {
    handle_error(text);
  } else if (strcmp(op, "lobby_closed") == 0 || strcmp(op, "left") == 0 || strcmp(op, "kicked") == 0) {
    lobby_end();
  }
  // Any other op (host_endpoint_ok among them) is ignored.
}

// ---------------------------------------------------------- frames ----

// Parses the complete frames at the front of frame_buf. A server never
// masks its frames and the buffer cannot hold a 64-bit length, so either
// means the stream is not what it should be: the connection is dropped.
void drain_ws_pending() {
  std::unique_ptr<char[]> text;
  while (g_lc.frame_len >= 2 && g_lc.fd >= 0) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(g_lc.frame_buf);
    int opcode = b[0] & 0x0F;
    uint8_t code = b[1] & 0x7F;
    if ((b[1] & 0x80) || code == 127) {
      lobby_disconnect_internal();
      return;
    }
    size_t header = 2;
    size_t len = code;
    if (code == 126) {
      if (g_lc.frame_len < 4) return;
      header = 4;
      len = (static_cast<size_t>(b[2]) << 8) | b[3];
    }
    if (header + len > kRecvBuf) {  // can never fit the buffer
      lobby_disconnect_internal();
      return;
    }
    if (g_lc.frame_len < header + len) return;
    if (opcode == 1 && len <= kRecvBuf - 2) {
      if (!text) text.reset(new (std::nothrow) char[kRecvBuf]);
      if (!text) return;
      memcpy(text.get(), g_lc.frame_buf + header, len);
      text[len] = 0;
      // Remove the frame first: the handler may send, and a failed send
      // resets the buffer.
      memmove(g_lc.frame_buf, g_lc.frame_buf + header + len, g_lc.frame_len - header - len);
      g_lc.frame_len -= header + len;
      handle_server_json(text.get());
      continue;
    }
    memmove(g_lc.frame_buf, g_lc.frame_buf + header + len, g_lc.frame_len - header - len);
    g_lc.frame_len -= header + len;
    if (opcode == 8) {
      lobby_disconnect_internal();
      return;
    }
  }
}

// -------------------------------------------------------------- connect ----

// Splits a URL. -1 for a port outside 1..65535, a port that is not a
// number, or a blank or control character anywhere.
int parse_url(const char* url, char* host, size_t host_cap, int* port, char* path, size_t path_cap, int* tls) {
  if (!url) url = "";
  *tls = 0;
  // The host and path go into the upgrade request's lines: a blank or a
  // control character would let the URL add headers of its own.
  for (const char* c = url; *c; ++c)
    if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7F) return -1;
  if (strncmp(url, "ws://", 5) == 0) {
    url += 5;
  } else if (strncmp(url, "wss://", 6) == 0) {
    url += 6;
    *tls = 1;
  }
  char authority[192];
  const char* slash = strchr(url, '/');
  size_t alen = slash ? static_cast<size_t>(slash - url) : strlen(url);
  if (alen > sizeof authority - 1) alen = sizeof authority - 1;
  memcpy(authority, url, alen);
  authority[alen] = 0;
  const char* p = slash ? slash : "/";
  char colon_host[192];
  int default_port = *tls ? 443 : kDefaultPort;
  int prt = default_port;
  const char* last_colon = strrchr(authority, ':');
  if (!last_colon || strchr(authority, ']')) {
    copy_str(colon_host, authority);
  } else {
    size_t hl = static_cast<size_t>(last_colon - authority);
    memcpy(colon_host, authority, hl);
    colon_host[hl] = 0;
    const char* digits = last_colon + 1;
    if (!*digits) return -1;
    long v = 0;
    for (const char* d = digits; *d; ++d) {
      if (!isdigit(static_cast<unsigned char>(*d))) return -1;
      v = v * 10 + (*d - '0');
      if (v > 65535) return -1;
    }
    if (v < 1) return -1;
    prt = static_cast<int>(v);
  }
  copy_cut(host, host_cap, colon_host);
  copy_cut(path, path_cap, p);
  *port = prt;
  return 0;
}

int lobby_tcp_connect(const WorkerArgs* a) {
  char port_text[16];
  snprintf(port_text, sizeof port_text, "%d", a->port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(a->host, port_text, &hints, &res) != 0) return -2;
  if (!res) return -3;
  int fd = -1;
  for (addrinfo* ai = res; ai && !g_connect_cancel.load(); ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) continue;
    lc_set_nonblocking(s, true);
    int r = connect(s, ai->ai_addr, ai->ai_addrlen);
    bool ok = r == 0;
    if (!ok && (errno == EINPROGRESS || errno == EAGAIN)) {
      pollfd pfd{s, POLLOUT, 0};
      int pr;
      do {
        pr = poll(&pfd, 1, kConnectWaitMs);
      } while (pr < 0 && errno == EINTR);
      int err = 0;
      socklen_t elen = sizeof err;
      ok = pr > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
    }
    if (ok) {
      fd = s;
      break;
    }
    close(s);
  }
  freeaddrinfo(res);
  if (fd < 0) return -3;
  lc_set_nonblocking(fd, false);
  return fd;
}

bool worker_current(int gen) { return !g_connect_cancel.load() && gen == g_connect_gen.load(); }

void* lobby_connect_worker(void* arg) {
  std::unique_ptr<WorkerArgs> a(static_cast<WorkerArgs*>(arg));
  int fd = lobby_tcp_connect(a.get());
  int rc = 0;
  VnetTls* tls = nullptr;
  char key_text[32] = "";
  if (fd < 0) {
    rc = worker_current(a->gen) ? fd : -1;
    fd = -1;
  } else if (!worker_current(a->gen)) {
    close(fd);
    fd = -1;
    rc = -1;
  } else {
    if (a->tls) {
      tls = vnet_tls_connect(fd, a->host, kConnectWaitMs);
      if (!tls) rc = -4;
    }
    uint8_t key[16];
    if (rc == 0 && vnet_os_random_bytes(key, sizeof key) != 0) rc = -4;
    if (rc == 0) {
      vnet_base64_encode(key, sizeof key, key_text);
      char req[512];
      bool fits = format_op(req, sizeof req,
                            "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                            a->path[0] ? a->path : "/", a->host, a->port, key_text);
      int sent;
      if (!fits) {
        sent = -1;
      } else if (tls) {
        sent = vnet_tls_send_all(tls, req, strlen(req), kConnectWaitMs);
      } else {
        ssize_t n = send(fd, req, strlen(req), MSG_NOSIGNAL);
        sent = n == static_cast<ssize_t>(strlen(req)) ? 0 : -1;
      }
      if (sent != 0) rc = -4;
    }
    if (!worker_current(a->gen)) rc = -1;
    if (rc != 0) {
      vnet_tls_free(tls);
      tls = nullptr;
      close(fd);
      fd = -1;
    }
  }
  g_connect_worker_fd = fd;
  g_connect_worker_rc = rc;
  g_connect_worker_gen = a->gen;
  g_connect_worker_tls = tls;
  memcpy(g_connect_worker_key, key_text, sizeof g_connect_worker_key);
  g_connect_worker_done.store(1);
  return nullptr;
}

void lobby_finish_connect_worker() {
  if (g_connect_thread_valid) {
    pthread_join(g_connect_thread, nullptr);
    g_connect_thread_valid = false;
  }
  int rc = g_connect_worker_rc;
  int gen = g_connect_worker_gen;
  int fd = g_connect_worker_fd;
  VnetTls* tls = g_connect_worker_tls;
  g_connect_worker_tls = nullptr;
  g_lc_tcp_connecting = false;
  g_connect_worker_done.store(0);
  g_connect_worker_fd = -1;
  if (gen != g_connect_gen.load() || rc != 0) {
    vnet_tls_free(tls);
    if (fd >= 0) close(fd);
    return;
  }
  g_lc.fd = fd;
  g_lc.tls = tls;
  copy_str(g_lc.ws_key, g_connect_worker_key);
  lc_set_nonblocking(fd, true);
  g_lc.ws_peer[0] = 0;
  sockaddr_storage ss{};
  socklen_t slen = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &slen) == 0) {
    if (ss.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, g_lc.ws_peer, sizeof g_lc.ws_peer);
    else if (ss.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, g_lc.ws_peer, sizeof g_lc.ws_peer);
  }
  if (g_lc.ws_peer[0] && strcmp(g_lc.ws_peer, g_lc.host) != 0) {
    fprintf(stderr, "psx_lobby: WS connected peer %s (url host %s)\n", g_lc.ws_peer, g_lc.host);
    fflush(stderr);
  }
  g_lc.tcp_connected = 1;
  g_lc.ws_open = 0;
  g_lc.upgrade_len = 0;
}

void lobby_disconnect_internal() {
  g_connect_cancel.store(1);
  g_lc_tcp_connecting = false;
  g_connect_gen.store(next_gen(g_connect_gen.load()));
  if (g_connect_worker_done.load()) lobby_finish_connect_worker();
  lc_close_transport();
  lobby_client_reset_keep_identity();
}

bool header_name_is(const char* line, const char* name) {
  size_t n = strlen(name);
  return strncasecmp(line, name, n) == 0 && line[n] == ':';
}

// The upgrade counts only as a 101 status line with the accept value of the
// key this client sent.
bool upgrade_response_ok(const char* resp) {
  if (strncmp(resp, "HTTP/1.1 101", 12) != 0 && strncmp(resp, "HTTP/1.0 101", 12) != 0) return false;
  if (resp[12] != ' ' && resp[12] != '\r') return false;
  char expected[32];
  if (vnet_ws_accept_key(g_lc.ws_key, expected) != 0) return false;
  for (const char* line = strstr(resp, "\r\n"); line; line = strstr(line, "\r\n")) {
    line += 2;
    if (line[0] == '\r') break;
    if (!header_name_is(line, "Sec-WebSocket-Accept")) continue;
    const char* v = line + strlen("Sec-WebSocket-Accept:");
    while (*v == ' ' || *v == '\t') ++v;
    const char* e = strstr(v, "\r\n");
    if (!e) return false;
    while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
    return static_cast<size_t>(e - v) == strlen(expected) && memcmp(v, expected, strlen(expected)) == 0;
  }
  return false;
}

void pump_upgrade() {
  size_t room = kRecvBuf - 1 - g_lc.upgrade_len;
  if (room == 0) {
    lobby_disconnect_internal();
    return;
  }
  long r = lc_recv(g_lc.upgrade_buf + g_lc.upgrade_len, room);
  if (r == -2) return;
  if (r <= 0) {
    lobby_disconnect_internal();
    return;
  }
  g_lc.upgrade_len += static_cast<uint64_t>(r);
  g_lc.upgrade_buf[g_lc.upgrade_len] = 0;
  const char* blank = strstr(g_lc.upgrade_buf, "\r\n\r\n");
  if (!blank) {
    if (g_lc.upgrade_len >= kRecvBuf - 1) lobby_disconnect_internal();
    return;
  }
  if (!upgrade_response_ok(g_lc.upgrade_buf)) {
    lobby_disconnect_internal();
    return;
  }
  g_lc.ws_open = 1;
  size_t head = static_cast<size_t>(blank + 4 - g_lc.upgrade_buf);
  size_t rest = g_lc.upgrade_len - head;
  memcpy(g_lc.frame_buf, g_lc.upgrade_buf + head, rest);
  g_lc.frame_len = rest;
  g_lc.upgrade_len = 0;
  if (flush_queue() != 0) return;
  drain_ws_pending();
}

void pump_frames() {
  if (flush_queue() != 0) return;
  drain_ws_pending();
  while (g_lc.fd >= 0 && g_lc.ws_open && g_lc.frame_len < kRecvBuf) {
    long r = lc_recv(g_lc.frame_buf + g_lc.frame_len, kRecvBuf - g_lc.frame_len);
    if (r == -2) return;
    if (r <= 0) {
      lobby_disconnect_internal();
      return;
    }
    g_lc.frame_len += static_cast<uint64_t>(r);
    drain_ws_pending();
  }
  if (g_lc.fd >= 0 && g_lc.frame_len >= kRecvBuf) lobby_disconnect_internal();
}

}  // namespace

extern "C" {

const char* psx_lobby_default_url(void) {
  static const char* url = [] {
    const char* env = getenv("PSX_NET_LOBBY_URL");
    static char buf[512];
    if (env && env[0]) {
      copy_str(buf, env);
    } else {
      snprintf(buf, sizeof buf, "ws://%s:%d", PSX_LOBBY_DEFAULT_HOST, kDefaultPort);
    }
    return static_cast<const char*>(buf);
  }();
  return url;
}

int psx_lobby_connect(const char* url) {
  if ((g_lc.tcp_connected && g_lc.fd >= 0) || g_lc_tcp_connecting) return 0;
  if (!url) url = psx_lobby_default_url();
  char host[128], path[128];
  int port = 0, tls = 0;
  if (parse_url(url, host, sizeof host, &port, path, sizeof path, &tls) != 0) return -1;
  if (g_connect_thread_valid) {
    g_connect_cancel.store(1);
    pthread_join(g_connect_thread, nullptr);
    g_connect_thread_valid = false;
  }
  if (g_connect_worker_done.load()) lobby_finish_connect_worker();
  lc_close_transport();
  lobby_client_reset_keep_identity();
  copy_str(g_lc.host, host);
  copy_str(g_lc.path, path);
  g_lc.port = port;
  g_lc.use_tls = tls;
  g_connect_cancel.store(0);
  g_connect_worker_done.store(0);
  g_connect_worker_rc = -1;
  g_connect_worker_fd = -1;
  int gen = next_gen(g_connect_gen.load());
  g_connect_gen.store(gen);
  g_lc_tcp_connecting = true;
  WorkerArgs* args = new (std::nothrow) WorkerArgs{};
  if (!args) {
    g_lc_tcp_connecting = false;
    return -3;
  }
  args->gen = gen;
  args->port = port;
  args->tls = tls;
  copy_str(args->host, host);
  copy_str(args->path, path);
  if (pthread_create(&g_connect_thread, nullptr, lobby_connect_worker, args) != 0) {
    delete args;
    g_lc_tcp_connecting = false;
    return -3;
  }
  g_connect_thread_valid = true;
  return 0;
}

void psx_lobby_disconnect(void) { lobby_disconnect_internal(); }

int psx_lobby_connected(void) { return g_lc.tcp_connected && g_lc.fd >= 0; }

int psx_lobby_connecting(void) {
  return g_lc_tcp_connecting || g_connect_thread_valid || g_connect_worker_done.load() ? 1 : 0;
}

int psx_lobby_ws_open(void) { return g_lc.ws_open && g_lc.fd >= 0; }

void psx_lobby_pump(void) {
  if (g_connect_worker_done.load()) lobby_finish_connect_worker();
  if (!g_lc.tcp_connected || g_lc.fd < 0) return;
  if (!g_lc.ws_open) {
    pump_upgrade();
    return;
  }
  pump_frames();
}

// ---- Identity

void psx_lobby_set_display_name(const char* name) {
  if (!name) return;
  char next[64];
  copy_str(next, name);
  bool changed = strcmp(next, g_lc.display_name) != 0;
  memcpy(g_lc.display_name, next, sizeof next);
  if (changed && psx_lobby_connected()) queue_hello();
}

const char* psx_lobby_display_name(void) { return g_lc.display_name; }
const char* psx_lobby_player_id(void) { return g_lc.player_id; }

void psx_lobby_set_game_identity(const char* name, const char* version) {
  copy_str(g_lc.game_name, name ? name : "");
  copy_str(g_lc.game_version, version && version[0] ? version : kDefaultVersion);
}

const char* psx_lobby_game_version(void) { return g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion; }

void psx_lobby_set_disc_fp(const char* text) {
  g_lc.disc_fp[0] = 0;
  if (!text || strlen(text) != 64) return;
  for (int i = 0; i < 64; ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return;
  for (int i = 0; i < 64; ++i) g_lc.disc_fp[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
  g_lc.disc_fp[64] = 0;
}

const char* psx_lobby_disc_fp(void) { return g_lc.disc_fp; }

int psx_lobby_request_list(void) {
  g_lc.list_fresh_requested = 1;
  int queued = queue_list_request();
  int flushed = flush_queue();
  return queued != 0 ? -1 : flushed;
}

// ---- Lists

int psx_lobby_list_count(void) { return g_lc.lobby_count; }

int psx_lobby_list_get(int i, PsxLobbyListRow* out) {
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

// ---- Rooms

int psx_lobby_create(const char* name, const char* game_name, const char* game_version, const char* password,
                     const char* host_bind, const PsxLobbyMatchCaps* caps) {
  if (!psx_lobby_connected()) return -1;
  const char* send_game;
  const char* send_version;
  if (game_name && game_name[0]) {
    const char* v = game_version && game_version[0] ? game_version
                    : g_lc.game_version[0]          ? g_lc.game_version
                                                    : kDefaultVersion;
    char v_copy[32];
    copy_str(v_copy, v);
    copy_str(g_lc.game_name, game_name);
    copy_str(g_lc.game_version, v_copy);
    send_game = g_lc.game_name;
    send_version = g_lc.game_version;
  } else {
    send_game = g_lc.game_name[0] ? g_lc.game_name : "Game";
    send_version = game_version && game_version[0] ? game_version
                   : g_lc.game_version[0]          ? g_lc.game_version
                                                   : kDefaultVersion;
  }
  copy_str(g_lc.local_bind, host_bind && host_bind[0] ? host_bind : "0.0.0.0:7777");
  g_lc.join.last_error[0] = 0;
  char suffix[768] = "";
  if (caps && caps->v) {
    g_lc.caps = *caps;
    char lang[16];
    size_t l = 0;
    for (const char* p = caps->language; p < caps->language + sizeof caps->language && *p && l < 15; ++p) {
      char c = *p;
      if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') lang[l++] = c;
    }
    lang[l] = 0;
    char bios[16] = "";
    char sb[16];
    copy_str(sb, caps->session_bios);
    if (strcmp(sb, "openbios") == 0 || strcmp(sb, "scph1001") == 0) copy_str(bios, sb);
    auto tf = [](int v) { return v ? "true" : "false"; };
    format_op(suffix, sizeof suffix,
              ",\"match_caps\":{\"v\":1,\"aspect_num\":%d,\"aspect_den\":%d,\"turbo_loads\":%s,\"bios_hle\":%s,"
              "\"fast_boot\":%s,\"auto_skip_fmv\":%s,\"input_delay\":%d,\"input_prediction\":%d,"
              "\"force_input_relay\":%s,\"force_turn\":%s,\"rollback\":%s,\"multitap_analog\":%s,"
              "\"guest_memcard\":%s,\"guest_memcard_active\":%s,\"language\":\"%s\",\"session_bios\":\"%s\"}",
              caps->aspect_num, caps->aspect_den, tf(caps->turbo_loads), tf(caps->bios_hle), tf(caps->fast_boot),
              tf(caps->auto_skip_fmv), caps->input_delay, caps->input_prediction, tf(caps->force_input_relay),
              tf(caps->force_turn), tf(caps->rollback), tf(caps->multitap_analog), tf(caps->guest_memcard),
              tf(caps->guest_memcard_active), l ? lang : "en", bios);
  }
  char e_name[264], e_pass[264], e_game[136], e_bind[136], e_disp[136], e_ver[72], e_fp[152];
  json_escape(name && name[0] ? name : "Lobby", e_name, sizeof e_name);
  json_escape(password ? password : "", e_pass, sizeof e_pass);
  json_escape(send_game, e_game, sizeof e_game);
  json_escape(send_version, e_ver, sizeof e_ver);
  json_escape(g_lc.local_bind, e_bind, sizeof e_bind);
  json_escape(g_lc.display_name[0] ? g_lc.display_name : "Host", e_disp, sizeof e_disp);
  json_escape(g_lc.disc_fp, e_fp, sizeof e_fp);
  char text[2304];
  if (!format_op(text, sizeof text,
                 "{\"op\":\"create\",\"name\":\"%s\",\"game_name\":\"%s\",\"game_version\":\"%s\",\"password\":\"%s\","
                 "\"max_slots\":%d,\"allow_spectators\":%s,\"host_bind\":\"%s\",\"display_name\":\"%s\","
                 "\"disc_fp\":\"%s\"%s}",
                 e_name, e_game, e_ver, e_pass, g_lobby_max_slots, g_allow_spectators_pref ? "true" : "false", e_bind,
                 e_disp, e_fp, suffix))
    return -1;
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_join(const char* lobby_id, const char* password, const char* guest_bind) {
  if (!psx_lobby_connected() || !lobby_id) return -1;
  copy_str(g_lc.local_bind, guest_bind && guest_bind[0] ? guest_bind : "0.0.0.0:7778");
  g_lc.join.last_error[0] = 0;
  char e_id[88], e_pass[264], e_bind[136], e_disp[136], e_game[136], e_ver[72], e_fp[152];
  json_escape(lobby_id, e_id, sizeof e_id);
  json_escape(password ? password : "", e_pass, sizeof e_pass);
  json_escape(g_lc.local_bind, e_bind, sizeof e_bind);
  json_escape(g_lc.display_name[0] ? g_lc.display_name : "Guest", e_disp, sizeof e_disp);
  json_escape(g_lc.game_name, e_game, sizeof e_game);
  json_escape(psx_lobby_game_version(), e_ver, sizeof e_ver);
  json_escape(g_lc.disc_fp, e_fp, sizeof e_fp);
  char text[1536];
  if (!format_op(text, sizeof text,
                 "{\"op\":\"join\",\"lobby_id\":\"%s\",\"password\":\"%s\",\"guest_bind\":\"%s\",\"display_name\":\"%s\","
                 "\"game_name\":\"%s\",\"game_version\":\"%s\",\"disc_fp\":\"%s\"}",
                 e_id, e_pass, e_bind, e_disp, e_game, e_ver, e_fp))
    return -1;
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_leave(void) {
  queue_and_flush("{\"op\":\"leave\"}");
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  g_lc.in_lobby = 0;
  g_lc.is_host = 0;
  g_lc.host_player_id[0] = 0;
  caps_reset(&g_lc.caps);
  seat_latency_reset();
  return 0;
}

int psx_lobby_kick(int seat) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host || !psx_lobby_seat_valid(seat)) return -1;
  char text[64];
  format_op(text, sizeof text, "{\"op\":\"kick\",\"slot\":%d}", seat);
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_move_member(int from, int to) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host || from < 0 || to < 0) return -1;
  if (is_player_seat(from)) {
    if (!is_spectator_seat(to) && !(is_player_seat(to) && to != from)) return -1;
  } else if (is_spectator_seat(from)) {
    if (!is_player_seat(to) && !(is_spectator_seat(to) && to != from)) return -1;
  } else {
    return -1;
  }
  char text[96];
  format_op(text, sizeof text, "{\"op\":\"move\",\"from_slot\":%d,\"to_slot\":%d}", from, to);
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_seat_move_self(int to) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !psx_lobby_seat_valid(to)) return -1;
  char text[64];
  format_op(text, sizeof text, "{\"op\":\"seat_move\",\"to_slot\":%d}", to);
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_seat_swap_request(int target) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !psx_lobby_seat_valid(target)) return -1;
  if (g_lc.swap_outgoing == 1) return -1;
  char text[80];
  format_op(text, sizeof text, "{\"op\":\"seat_swap_request\",\"target_slot\":%d}", target);
  if (queue_and_flush(text) != 0) return -1;  // a dropped request is not pending
  g_lc.swap_outgoing = 1;
  return 0;
}

int psx_lobby_seat_swap_incoming(char* name, size_t size, int* seat) {
  if (!g_lc.swap_incoming) return 0;
  if (name && size) copy_cut(name, size, g_lc.swap_asker_name);
  if (seat) *seat = g_lc.swap_from_slot;
  return 1;
}

int psx_lobby_seat_swap_respond(int accept) {
  if (!g_lc.swap_incoming) return -1;
  g_lc.swap_incoming = 0;
  if (!psx_lobby_connected() || !g_lc.in_lobby) return -1;
  char e_id[88], text[160];
  json_escape(g_lc.swap_asker_id, e_id, sizeof e_id);
  format_op(text, sizeof text, "{\"op\":\"seat_swap_answer\",\"accept\":%s,\"asker_player_id\":\"%s\"}",
            accept ? "true" : "false", e_id);
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_seat_swap_outgoing(void) { return g_lc.swap_outgoing; }

void psx_lobby_seat_swap_clear(void) {
  if (g_lc.swap_outgoing != 1) g_lc.swap_outgoing = 0;
}

int psx_lobby_set_ready(int ready) {
  if (!psx_lobby_connected() || !g_lc.in_lobby) return -1;
  auto tf = [](int v) { return v ? "true" : "false"; };
  char card[96] = "";
  if (g_lc.memcard_offer.valid)
    format_op(card, sizeof card, ",\"memcard_offer\":{\"v\":1,\"has_card\":%s,\"share\":%s}",
              tf(g_lc.memcard_offer.has_card), tf(g_lc.memcard_offer.share));
  char text[512];
  bool ok;
  if (g_lc.bios_offer.valid) {
    ok = format_op(text, sizeof text,
                   "{\"op\":\"set_ready\",\"ready\":%s,\"bios_offer\":{\"v\":1,\"prefer\":\"%s\",\"can_openbios\":%s,"
                   "\"can_scph1001\":%s}%s}",
                   tf(ready), g_lc.bios_offer.prefer_openbios ? "openbios" : "scph1001",
                   tf(g_lc.bios_offer.can_openbios), tf(g_lc.bios_offer.can_scph1001), card);
  } else {
    ok = format_op(text, sizeof text, "{\"op\":\"set_ready\",\"ready\":%s%s}", tf(ready), card);
  }
  if (!ok) return -1;
  return queue_and_flush(text) == 0 ? 0 : -1;
}

void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer) {
  if (!offer) {
    g_lc.bios_offer = PsxLobbyBiosOffer{};
    return;
  }
  g_lc.bios_offer = *offer;
  if (offer->valid && !offer->can_openbios && !offer->can_scph1001) g_lc.bios_offer.can_openbios = 1;
}

const PsxLobbyBiosOffer* psx_lobby_bios_offer(void) { return &g_lc.bios_offer; }

void psx_lobby_set_memcard_offer(const PsxLobbyMemcardOffer* offer) {
  g_lc.memcard_offer = offer ? *offer : PsxLobbyMemcardOffer{};
}

const PsxLobbyMemcardOffer* psx_lobby_memcard_offer(void) { return &g_lc.memcard_offer; }

void psx_lobby_set_max_slots(int n) { g_lobby_max_slots = n < 2 ? 2 : n > 8 ? 8 : n; }
void psx_lobby_set_allow_spectators(int on) { g_allow_spectators_pref = on ? 1 : 0; }
int psx_lobby_allow_spectators_pref(void) { return g_allow_spectators_pref; }
int psx_lobby_allow_spectators(void) { return g_lc.join.allow_spectators ? 1 : 0; }
int psx_lobby_max_spectators(void) { return g_lc.join.max_spectators; }
int psx_lobby_spectator_count(void) { return g_lc.join.spectator_count; }
int psx_lobby_local_is_spectator(void) { return g_lc.join.local_is_spectator ? 1 : 0; }
int psx_lobby_spectator_slot_base(void) { return spectator_base(); }
int psx_lobby_spectator_slot(int i) { return i >= 0 && i <= 3 ? spectator_base() + i : -1; }

int psx_lobby_local_wire_slot(void) {
  int off = g_lc.join.local_slot - spectator_base();
  if (g_lc.join.local_is_spectator && g_lc.join.spectator_relay_base > 0 && off >= 0 && off <= 3)
    return g_lc.join.spectator_relay_base + off;
  return -1;
}

int psx_lobby_seat_valid(int seat) { return is_player_seat(seat) || is_spectator_seat(seat) ? 1 : 0; }
int psx_lobby_in_lobby(void) { return g_lc.in_lobby; }
int psx_lobby_is_host(void) { return g_lc.is_host; }
const char* psx_lobby_host_player_id(void) { return g_lc.host_player_id; }
const PsxLobbyJoinInfo* psx_lobby_join_info(void) { return &g_lc.join; }
int psx_lobby_member_count(void) { return g_lc.member_count; }

int psx_lobby_member_get(int i, PsxLobbyMember* out) {
  if (!out || i < 0 || i >= g_lc.member_count) return 0;
  *out = g_lc.members[i];
  return 1;
}

// Index into seat_latency_ms, or -1 for a seat that has none.
static int latency_index(int seat) {
  if (is_player_seat(seat)) return seat;
  if (is_spectator_seat(seat)) return 8 + seat - spectator_base();
  return -1;
}

int psx_lobby_member_latency_ms(int seat) {
  int idx = latency_index(seat);
  if (idx < 0) return -1;
  if (g_lc.in_lobby && seat == g_lc.join.local_slot) return -1;
  return g_lc.seat_latency_ms[idx];
}

void psx_lobby_note_seat_latency(int seat, int ms) {
  int idx = latency_index(seat);
  if (idx < 0) return;
  int v = ms > 0 ? ms : 0;
  if (g_lc.seat_latency_ms[idx] < v) g_lc.seat_latency_ms[idx] = v;
}

int psx_lobby_member_is_host(const PsxLobbyMember* member) {
  return member && member->player_id[0] && g_lc.host_player_id[0] &&
                 strcmp(member->player_id, g_lc.host_player_id) == 0
             ? 1
             : 0;
}

int psx_lobby_local_ready(void) { return g_lc.local_ready; }

int psx_lobby_all_ready(void) { return g_lc.all_ready && g_lc.in_lobby && g_lc.join.player_count > 1 ? 1 : 0; }

// ---- Test entry points

void psx_lobby_test_handle_json(const char* text) {
  if (text) handle_server_json(text);
}

int psx_lobby_test_feed_frames(const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Without a connection the parser runs as if one were open, on no socket
  // (a close or a broken frame then just resets the record).
  bool scratch = g_lc.fd < 0;
  while (len > 0) {
    if (scratch) {
      // Connected for the parser only: with ws_open clear nothing is written.
      g_lc.fd = kScratchFd;
      g_lc.tcp_connected = 1;
      g_lc.ws_open = 0;
    }
    size_t room = kRecvBuf - g_lc.frame_len;
    size_t n = len < room ? len : room;
    memcpy(g_lc.frame_buf + g_lc.frame_len, p, n);
    g_lc.frame_len += n;
    p += n;
    len -= n;
    drain_ws_pending();
    if (g_lc.fd >= 0 && g_lc.frame_len >= kRecvBuf) lobby_disconnect_internal();
    bool alive = g_lc.fd >= 0;
    if (scratch && g_lc.fd == kScratchFd) {
      g_lc.fd = -1;
      g_lc.tcp_connected = 0;
      g_lc.ws_open = 0;
    }
    if (!alive) return 0;
  }
  return 1;
}

int psx_lobby_test_parse_url(const char* url, char* host, size_t host_cap, int* port, char* path, size_t path_cap,
                             int* tls) {
  return parse_url(url, host, host_cap, port, path, path_cap, tls);
}

int psx_lobby_test_queue_count(void) { return g_lc.send_count; }

const char* psx_lobby_test_queue_text(int i) {
  return i >= 0 && i < g_lc.send_count ? g_lc.send_queue[i] : "";
}

int psx_lobby_test_handled_count(void) {
  int n = g_test_handled_count;
  g_test_handled_count = 0;
  return n;
}

void psx_lobby_test_set_player_id(const char* id) { copy_str(g_lc.player_id, id ? id : ""); }

void psx_lobby_test_reset(void) {
  lobby_disconnect_internal();
  g_test_handled_count = 0;
  memset(static_cast<void*>(&g_lc), 0, sizeof g_lc);
  g_lc.fd = -1;
  copy_str(g_lc.game_version, kDefaultVersion);
  seat_latency_reset();
  caps_reset(&g_lc.caps);
  g_lobby_max_slots = 2;
  g_allow_spectators_pref = 0;
}

}  // extern "C"
