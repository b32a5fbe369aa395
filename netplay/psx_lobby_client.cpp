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
#include "net/vnet_address.h"
#include "net/vnet_chat_filter.h"
#include "net/vnet_ice_agent.h"
#include "net/vnet_ice_rtt.h"
#include "net/vnet_lan_beacon.h"
#include "net/vnet_rtt_probe.h"
#include "net/vnet_stun.h"
#include "net/vnet_platform.h"
#include "net/vnet_tls.h"
#include "net/vnet_ws.h"

#ifndef PSX_LOBBY_DEFAULT_HOST
#define PSX_LOBBY_DEFAULT_HOST "127.0.0.1"
#endif

namespace {

// Stands in wherever no game version was set, both in what is sent and in the filter over lobby
// rows. The initialiser of g_lc copies the whole array with its terminator, so the text has to
// stay shorter than the 32 bytes of game_version.
const char kDefaultVersion[] = "0.6.2";
const int kDefaultPort = 8765;
// Texts that may wait while the WebSocket is not open yet or between two pumps; queue_send refuses
// the ninth.
const int kSendSlots = 8;
// The longest op any sender builds (a signal with a 4096-byte escaped text)
// fits one slot whole: a text is never cut into broken JSON.
const size_t kSendSlotSize = 4400;
// Size of both receive buffers. The upgrade answer leaves at most kRecvBuf - 1 bytes, so what
// follows its headers fits frame_buf. For frames the header counts too: a payload of 4092 bytes
// with its 4-byte header is the longest that can be taken, and drain_ws_pending drops the
// connection on a longer one.
const size_t kRecvBuf = 4096;
const int kMaxLobbies = 32;
const int kMaxOnline = 64;
// Eight player seats plus four spectator seats. The same twelve places are the size of
// seat_latency_ms, and latency_index relies on that split.
const int kMaxMembers = 12;
// Limit of one step, not of the whole connect: the wait for each address tried, the TLS connect
// and the TLS send of the upgrade request each get it anew.
const int kConnectWaitMs = 3000;
// The per-call limits of the frame pump, and how long an accepted connection
// may leave the upgrade unanswered.
const int kPumpFrames = 64;
// Checked before a read, not after it, so one call may pass it by less than one receive buffer.
const size_t kPumpBytes = 65536;
const int kUpgradeWaitMs = 5000;
const int kFrameFinishMs = 1000;
// The descriptor the test entry point marks a parser-only "connection" with.
const int kScratchFd = INT32_MAX;

// The whole connection and room record. lobby_client_reset_keep_identity and the test reset clear
// it with memset, so it has to stay plain data: a member with a constructor, or one that owns
// memory, would be broken or leaked by that. The one owning pointer, tls, is released by
// lc_close_transport before either reset.
struct PsxLobbyClient {
  // -1 means no socket, since 0 is a valid descriptor. kScratchFd marks the parser-only state of
  // psx_lobby_test_feed_frames, which must not be passed to close.
  int32_t fd;
  // Set once the worker's socket is taken over, which is before the upgrade is answered.
  // psx_lobby_connected looks at this flag, so senders may already queue texts in that phase.
  int32_t tcp_connected;
  // Set after the upgrade answer was checked. flush_queue writes nothing before that, so no frame
  // can get ahead of the handshake.
  int32_t ws_open;
  // The id the server gives in its welcome; empty until then. While it is empty no chat line
  // counts as our own and no seat is recognised as the local one.
  char player_id[40];
  char display_name[64];
  char host[128];
  int32_t port;
  // Numeric address of the connected server, taken from the socket itself. handle_launch may put
  // it in place of a relay host that this machine could not reach as written.
  char ws_peer[64];
  char path[128];
  // Holds the HTTP answer as text with a terminator, so at most kRecvBuf - 1 bytes are received
  // into it.
  char upgrade_buf[kRecvBuf];
  uint64_t upgrade_len;
  // Raw stream bytes, not a string. A frame starts at index 0; drain_ws_pending moves the rest to
  // the front after each one it takes.
  char frame_buf[kRecvBuf];
  uint64_t frame_len;
  PsxLobbyListRow lobbies[kMaxLobbies];
  int32_t lobby_count;
  PsxLobbyOnlinePlayer online[kMaxOnline];
  int32_t online_count;
  int32_t in_lobby, is_host;
  char host_player_id[40];
  // The "host:port" this machine plays from, set by create and join. The waiting room probe, the
  // address discovery and the match's bind all use it, which is why the probe is closed before the
  // discovery runs.
  char local_bind[64];
  char game_name[64];
  char game_version[32];
  char disc_fp[65];
  PsxLobbyJoinInfo join;
  PsxLobbyMember members[kMaxMembers];
  int32_t member_count, local_ready, all_ready, launch_pending;
  // Its member v tells whether capabilities were set or received; at 0 the other values are the
  // defaults of caps_reset and the relay flag is not looked at.
  PsxLobbyMatchCaps caps;
  PsxLobbyBiosOffer bios_offer;
  PsxLobbyMemcardOffer memcard_offer;
  int32_t swap_incoming;
  char swap_asker_id[40];
  char swap_asker_name[64];
  int32_t swap_from_slot;
  // 0 none, 1 asked and waiting, 2 accepted, -1 refused. The answers stay until
  // psx_lobby_seat_swap_clear, a new request or the end of the room.
  int32_t swap_outgoing;
  char send_queue[kSendSlots][kSendSlotSize];
  int32_t send_count;
  // A credentials request is out. The answer clears it whether it succeeded or not; while it is
  // set the pump does not ask again.
  int32_t turn_pending;
  // Places 0 to 7 are the player seats, 8 to 11 the spectator seats counted from the spectator
  // base. -1 means not measured.
  int32_t seat_latency_ms[12];
  // Transport beside the socket: the TLS stream of a wss:// connection and
  // the key the upgrade request carried.
  int32_t use_tls;
  VnetTls* tls;
  char ws_key[32];
  // Lobby list bookkeeping: a fresh latency measurement was asked for.
  int32_t list_fresh_requested;
  // Chat rings and the signal ring: counters here, lines in LobbyRings.
  int32_t chat_head, chat_count, chat_seq;
  // The server-wide chat has its own counters because it outlasts a room: chat_clear resets the
  // room's counters and leaves these alone.
  int32_t server_chat_head, server_chat_count, server_chat_seq;
  // head is the oldest waiting signal and tail the next free place. signal_accept gates
  // handle_signal: while it is 0, relayed ICE signals are discarded on arrival.
  int32_t signal_head, signal_tail, signal_count, signal_accept;
  int32_t signal_rejected;
  PsxLobbyTurnCredentials turn;
  int64_t turn_fetched_at;  // wall-clock seconds, 0 none
  // Probing of the waiting room is held off while a match runs.
  int32_t waiting_rtt_suspended;
  // Earliest time of the next ping to the waiting room peer. Zero after a reset, so the first ping
  // goes out as soon as a peer is known.
  uint64_t next_rtt_ping_ms;
};

// Value-initialised first so that padding-free defaults are zero, then given the two values for
// which zero would be wrong: the descriptor and the version text.
PsxLobbyClient g_lc = [] {
  PsxLobbyClient c{};
  c.fd = -1;
  memcpy(c.game_version, kDefaultVersion, sizeof kDefaultVersion);
  return c;
}();

// Slots for the next create, held to 2..8 by its setter. These two preferences live outside g_lc
// so that a reconnect does not reset them.
int g_lobby_max_slots = 2;
int g_allow_spectators_pref = 0;

// Connect worker hand-over.
pthread_t g_connect_thread;
// A thread exists that nobody has joined yet. It stays true after a disconnect that did not wait,
// until the pump or the next connect joins the worker.
bool g_connect_thread_valid = false;
// Number of the current attempt. The worker carries the value it was started with, so a result
// that finishes after a disconnect no longer matches and is thrown away.
std::atomic<int> g_connect_gen{0};
std::atomic<int> g_connect_cancel{0};
// Plain variables on purpose of the hand-over order: the worker writes them before it stores
// `done`, and the caller reads them after loading it. Touching them while `done` is 0 and a worker
// runs would be a data race.
int g_connect_worker_fd = -1;
int g_connect_worker_rc = -1;
int g_connect_worker_gen = 0;
VnetTls* g_connect_worker_tls = nullptr;
char g_connect_worker_key[32];
std::atomic<int> g_connect_worker_done{0};
// Belongs to the caller's thread alone. It blocks a second connect while one runs; a disconnect
// clears it at once although the worker may still be busy.
bool g_lc_tcp_connecting = false;
// When the TCP connection was taken over and the upgrade request went out.
uint64_t g_upgrade_since_ms = 0;

// Both rings replace their oldest entry when full, so a burst costs old lines rather than new
// ones.
const int kChatRing = 64;
const int kSignalRing = 32;

// One relayed ICE signal with the member who sent it.
struct LobbySignal {
  int32_t type;
  int32_t flag;
  char from_player_id[40];
  // As large as the decode buffer of handle_signal, so copying a signal into the ring does not
  // shorten it further.
  char text[2048];
};

// The lines of the rings are large; they live on the heap, allocated on
// first use and kept for the life of the process. Which entries hold lines
// is told by the counters in g_lc alone.
struct LobbyRings {
  PsxLobbyChatLine chat[kChatRing];
  PsxLobbyChatLine server_chat[kChatRing];
  LobbySignal signals[kSignalRing];
};

// A reset of g_lc only zeroes the counters, so old lines stay in this memory. Read an entry only
// after checking it against the count, as the getters do.
LobbyRings& rings() {
  static LobbyRings* r = new LobbyRings();
  return *r;
}

// Texts the dispatcher took since the test entry point last asked.
int g_test_handled_count = 0;

// The worker's private copy of the target. It owns the block once pthread_create has succeeded;
// when that call fails the caller still owns it and deletes it.
struct WorkerArgs {
  int gen;
  int port;
  int tls;
  char host[128];
  char path[128];
};

// Copies at most N - 1 bytes and terminates; null counts as empty. A 70-byte name put into a
// 64-byte field keeps 63 bytes. The copy is a memcpy, so source and destination must not overlap,
// which is why psx_lobby_create goes through v_copy.
template <size_t N>
void copy_str(char (&dst)[N], const char* src) {
  if (!src) src = "";
  size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// The same rule for a buffer whose size is known only at run time, such as one a caller passed in.
// Without a buffer or with size 0 it does nothing.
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
  // A backslash takes the following character with it, so an escaped quote does not close the
  // token. In "a\"b" the scan starts after the first quote, skips the pair at index 2 and 3 and
  // returns index 5.
  for (const char* p = s + 1; p < end; ++p) {
    if (*p == '\\') {
      ++p;
      continue;
    }
    if (*p == '"') return p;
  }
  // Null means the token is cut off. Callers then stop, since everything after an unclosed quote
  // could be either text or structure.
  return nullptr;
}

// Position just past the ':' of the first member named `key`, at any depth.
// Only string tokens followed by ':' count as names, so a value (a player's
// name, say) that holds the key's text is never taken for it.
const char* json_find_value(const char* json, const char* key) {
  // Returns a pointer into json, still in front of any blanks, so callers go through skip_blanks.
  // As the first match at any depth wins, members of a nested object are read by copying that
  // object out first; otherwise an equal name elsewhere in the op could answer for it.
  if (!json || !key) return nullptr;
  size_t klen = strlen(key);
  const char* end = json + strlen(json);
  for (const char* p = json; p < end; ++p) {
    if (*p != '"') continue;
    const char* close = json_string_end(p, end);
    if (!close) return nullptr;
    // What follows the token decides its role. In {"name":"op","op":"left"} the first "op" is
    // followed by a comma and is passed over; the second is followed by a colon and matches.
    const char* q = close + 1;
    while (q < end && json_blank(*q)) ++q;
    if (q < end && *q == ':' && static_cast<size_t>(close - p - 1) == klen && memcmp(p + 1, key, klen) == 0)
      return q + 1;
    // Continue behind the whole token, so that quotes and braces inside it are not looked at as
    // structure.
    p = close;
  }
  return nullptr;
}

const char* skip_blanks(const char* p) {
  while (*p && json_blank(*p)) ++p;
  return p;
}

// Gives def when the member is absent or does not begin with a number, so a quoted number counts
// as absent. Digits are read up to the first other character: 12.9 gives 12.
int json_get_int(const char* json, const char* key, int def) {
  const char* v = json_find_value(json, key);
  if (!v) return def;
  v = skip_blanks(v);
  bool neg = false;
  if (*v == '-' || *v == '+') neg = *v++ == '-';
  if (!isdigit(static_cast<unsigned char>(*v))) return def;
  long long n = 0;
  while (isdigit(static_cast<unsigned char>(*v))) {
    // Digits past 2^40 are skipped instead of added, which keeps n from overflowing on a number of
    // any length. Such a value is far above the int range already, so the clamp below yields the
    // same limit.
    if (n < 1LL << 40) n = n * 10 + (*v - '0');
    ++v;
  }
  if (neg) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return static_cast<int>(n);
}

// Accepts just the literals true and false. A 1, a 0 or a quoted "true" leaves the caller's
// default in force.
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

// Writes one to four bytes and returns how many; out gets no terminator. U+00E9 becomes C3 A9 and
// U+20AC becomes E2 82 AC. The caller has already turned lone surrogates into U+FFFD.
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
  // The two failure cases differ on purpose for callers: an absent member empties the buffer,
  // while a number or object leaves it alone. A buffer that may meet the second case has to be
  // initialised before the call.
  if (!v) {
    out[0] = 0;
    return;
  }
  v = skip_blanks(v);
  if (*v != '"') return;
  const char* end = v + strlen(v);
  size_t o = 0;
  // Each round produces one piece, either a plain byte or a whole decoded escape, and appends it
  // as a unit. Escapes are decoded only here; the search functions work on the raw text.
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
        // Any other escaped character stands for itself, which is what the quote, the backslash
        // and the slash need.
        piece[0] = e;
      }
    } else {
      piece[0] = *p++;
    }
    // Stops at the first piece that does not fit rather than trying shorter ones after it, so out
    // is a true beginning of the text.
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
  // p must stand on the opening bracket. Both bracket kinds share one depth counter, and the
  // element ends where that returns to zero. For {"a":"}"}x the brace in the string is skipped and
  // the result points at x.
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
  // A longer element is cut but the position behind it is still right. Callers that only want to
  // skip an element use this with a tiny buffer; callers that need its content check *whole.
  size_t n = len < cap - 1 ? len : cap - 1;
  memcpy(out, p, n);
  out[n] = 0;
  if (whole) *whole = n == len;
  return q + 1;
}

// The object value of `key` into out (512 bytes). 1 when a balanced object
// was copied whole.
int json_extract_object(const char* json, const char* key, char* out, size_t cap) {
  // An object that is too long or not closed is reported as absent with out emptied, so no caller
  // parses half an object.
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
  // Points into the text given to json_array_begin, which therefore has to stay unchanged while
  // the walk goes on.
  const char* p;
  bool done;
};

// An absent member or one that is no array gives an iterator that is already done, so callers can
// loop without checking first.
JsonArrayIter json_array_begin(const char* json, const char* key) {
  const char* v = json_find_value(json, key);
  if (!v) return {nullptr, true};
  v = skip_blanks(v);
  if (*v != '[') return {nullptr, true};
  return {v + 1, false};
}

// Takes objects only; strings, numbers and nested arrays between them are stepped over. An element
// longer than cap - 1 is still delivered, but cut, and members beyond the cut read as absent and
// get their defaults.
bool json_array_next(JsonArrayIter* it, char* out, size_t cap) {
  while (!it->done && *it->p) {
    char c = *it->p;
    if (c == ']') break;
    // Strings are skipped as tokens, so a bracket inside one cannot end the array.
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
  // Set for the array's end and for broken text alike; further calls then return false at once.
  it->done = true;
  return false;
}

// Escapes in for a JSON string: quote and backslash prefixed, line feed,
// carriage return and tab written as escapes, other control characters
// dropped. At most size-2 characters, never half an escape pair.
void json_escape(const char* in, char* out, size_t size) {
  if (!out || size == 0) return;
  size_t o = 0;
  // Room for the terminator and one spare byte. An escape may double a character, so callers size
  // out at about twice the field: a 63-byte name needs at most 126 characters and fits the 134
  // that a 136-byte buffer allows.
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
    // The pair is added whole or not at all. A lone backslash at the end would swallow the closing
    // quote of the op it is put into.
    if (o + n > limit) break;
    memcpy(out + o, pair, n);
    o += n;
  }
  out[o] = 0;
}

// Formats into out; false when the text does not fit.
bool format_op(char* out, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A text that does not fit is still terminated but incomplete, so it must not be sent when this
// returns false. Callers that ignore the result use buffers larger than their longest possible op.
bool format_op(char* out, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out, cap, fmt, ap);
  va_end(ap);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

// ----------------------------------------------------------- transport ----

int lc_set_nonblocking(int fd, bool on) {
  // Reads the flags first and changes the one bit, so other status flags of the descriptor
  // survive.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// >0 bytes, 0 end of stream, -2 would block, -1 error.
long lc_recv(void* buf, size_t cap) {
  if (g_lc.tls) return vnet_tls_recv(g_lc.tls, buf, cap);
  ssize_t r;
  // A signal that interrupts recv is no error of the connection, so the call is repeated.
  do {
    r = recv(g_lc.fd, buf, cap, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
  return r;
}

// Returns 0 when the whole frame went out. After any other result part of a frame may be on the
// wire, and the caller has to drop the connection.
int lc_write_text(const char* text) {
  if (!g_lc.tls) return vnet_ws_write_text(g_lc.fd, text, 1);
  size_t len = strlen(text);
  if (len > VNET_WS_MAX_TEXT) return -1;
  // The frame is built in one block and sent by one call because the TLS path takes plain bytes,
  // not text.
  std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[len + VNET_WS_MAX_HEADER]);
  if (!frame) return -1;
  long n = vnet_ws_build_text_frame(text, len, 1, frame.get());
  if (n < 0) return -1;
  return vnet_tls_send_all(g_lc.tls, frame.get(), static_cast<size_t>(n), kFrameFinishMs);
}

void lc_close_transport() {
  // The TLS stream runs over the descriptor, so it is released before the descriptor is closed.
  // Calling this again is harmless as both are marked empty here.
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

// Leaves v at 0, meaning that nobody has set capabilities yet. These defaults differ from the ones
// that ingest_match_caps_from_json uses for a member missing from a received object.
void caps_reset(PsxLobbyMatchCaps* caps) {
  *caps = PsxLobbyMatchCaps{};
  caps->aspect_num = 4;
  caps->aspect_den = 3;
  caps->input_delay = 2;
  caps->input_prediction = 4;
  caps->guest_memcard = 1;
}

// Keeps the display name, the game name and version and the disc fingerprint. All else goes,
// including the queued texts, the BIOS and memory card offers and the room. Close the transport
// first: fd and tls are overwritten here without being released.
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

// Skips 0, the value the generation variables start from, so an advanced generation is never
// mistaken for the initial one.
int next_gen(int g) {
  int n = g + 1;
  return n == 0 ? 1 : n;
}

// Declared early because a failed write in flush_queue has to drop the connection, and the
// disconnect needs functions that come later.
void lobby_disconnect_internal();

// Appends a text to the send queue. -1 when it does not fit a slot or eight
// texts are already waiting (the text is dropped).
int queue_send(const char* text) {
  if (!text) return -1;
  size_t len = strlen(text);
  // The slot also holds the terminator, so 4399 characters are the longest text taken. It is
  // refused whole rather than cut.
  if (len >= kSendSlotSize) return -1;
  if (g_lc.send_count >= kSendSlots) return -1;
  memcpy(g_lc.send_queue[g_lc.send_count], text, len + 1);
  g_lc.send_count++;
  return 0;
}

// Writes every waiting text as one frame each. A write that fails leaves the
// stream unusable, so the connection is dropped. 0, or -1 after a failure.
int flush_queue() {
  // Before the upgrade is done this is a success that sends nothing; the texts stay and
  // pump_upgrade flushes them once the socket is open.
  if (!g_lc.ws_open || g_lc.fd < 0) return 0;
  int count = g_lc.send_count;
  g_lc.send_count = 0;
  for (int i = 0; i < count; ++i) {
    if (lc_write_text(g_lc.send_queue[i]) != 0) {
      // The disconnect resets g_lc, including the queue being walked here, so the loop has to be
      // left at once. Callers must not assume that the connection or room still exists after -1.
      lobby_disconnect_internal();
      return -1;
    }
  }
  return 0;
}

// The sending pattern of the public senders: queue, then flush when open.
int queue_and_flush(const char* text) {
  // A full queue loses the new text but the older ones are still flushed, which makes room for the
  // next try. A result of 0 can also mean that the text is merely waiting for the upgrade.
  int queued = queue_send(text);
  int flushed = flush_queue();
  if (queued != 0) return -1;
  return flushed;
}

// ------------------------------------------------------------ automatch ----

struct PsxLobbyAutomatch {
  // The rulesets belong to one connection: a request is sent once, and both flags fall back to 0
  // at the welcome and at a disconnect. This record is apart from g_lc, so the reset of g_lc does
  // not touch it.
  int32_t rulesets_received;
  int32_t rulesets_requested;
  int32_t ruleset_count;
  PsxAutomatchRuleset rulesets[8];
  int32_t state;  // 0 idle, 1 queued, 2 found, 3 accepted, 4 failed
  char ticket_id[40];
  char match_id[40];
  int32_t queued_secs;
  int32_t pool;
  char error[160];
  PsxAutomatchFound found;
  uint64_t accept_deadline_ms;
  // The endpoint to measure against. am_reset_connection keeps it, so a later queue call can probe
  // before the server names it again.
  char probe_host[128];
  int32_t probe_port;
  uint32_t probe_magic;
  int32_t probe_type;
  int32_t rtt_ms;
  uint32_t probe_nonce;
  // Send time of the outstanding probe, 0 when none is out. It also serves as the lock that keeps
  // am_probe_send from starting a second one.
  uint64_t probe_sent_ms;
  int32_t probe_fd;
  // Whether the server has the round trip for the current ticket. It may travel inside the queue
  // request or follow later by am_send_rtt.
  int32_t rtt_reported;
  // A queue request was sent and not yet answered. Together with state 1 to 3 it blocks another
  // request and lets an error op be read as an automatch failure.
  int32_t queue_pending;
  // The current room came from an accepted or offered match rather than from the lobby list.
  int32_t room;
};

PsxLobbyAutomatch g_am = [] {
  PsxLobbyAutomatch a{};
  a.rtt_ms = -1;
  a.probe_fd = -1;
  return a;
}();

uint64_t now_ms() { return vnet_os_monotonic_ms(); }

// The single way into state 4. That state does not stand in the way of a new queue request, which
// is refused only in states 1 to 3 or while one is pending.
void am_fail(const char* text) {
  g_am.state = 4;
  g_am.queue_pending = 0;
  copy_str(g_am.error, text);
  fprintf(stderr, "psx_lobby: automatch failed: %s\n", g_am.error);
  fflush(stderr);
}

// Reset A: the match is forgotten; rulesets, round trip and probe stay.
void am_reset_match() {
  // Does not touch g_am.state, so each caller sets the state that fits right after it. Clearing
  // rtt_reported makes the next ticket report the measured round trip again.
  g_am.rtt_reported = 0;
  g_am.queue_pending = 0;
  g_am.ticket_id[0] = 0;
  g_am.match_id[0] = 0;
  g_am.found = PsxAutomatchFound{};
  g_am.accept_deadline_ms = 0;
  g_am.queued_secs = 0;
  g_am.pool = 0;
}

void am_probe_close() {
  if (g_am.probe_fd >= 0) close(g_am.probe_fd);
  g_am.probe_fd = -1;
  g_am.probe_sent_ms = 0;
}

// Welcome and disconnect: everything but the probe endpoint starts over.
void am_reset_connection() {
  // Brings the state back to idle and forgets the round trip, since it belonged to the server just
  // left. The last error text stays readable.
  am_reset_match();
  g_am.state = 0;
  am_probe_close();
  g_am.rulesets_received = 0;
  g_am.rulesets_requested = 0;
  g_am.ruleset_count = 0;
  g_am.rtt_ms = -1;
  g_am.room = 0;
}

void am_send_rtt() {
  char text[64];
  format_op(text, sizeof text, "{\"op\":\"automatch_rtt\",\"rtt_ms\":%d}", g_am.rtt_ms);
  // Only queued, not flushed: the next pump writes it.
  queue_send(text);
  g_am.rtt_reported = 1;
}

// One datagram to the endpoint the server named. The socket is connected to
// that endpoint, so a reply from anywhere else is never read, and the nonce
// is random, so a reply cannot be forged without seeing the request.
void am_probe_send() {
  // Needs a known endpoint and no probe in flight. A failure further down returns silently with
  // rtt_ms still -1, and queueing goes on without an estimate.
  if (!g_am.probe_host[0] || g_am.probe_port <= 0 || g_am.probe_sent_ms != 0) return;
  char port[16];
  snprintf(port, sizeof port, "%d", g_am.probe_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(g_am.probe_host, port, &hints, &res) != 0 || !res) return;
  // Non-blocking, so the pump can look for an answer without waiting for one. Just the first
  // address of the lookup is tried.
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  uint32_t nonce = 0;
  ok = ok && vnet_os_random_bytes(&nonce, sizeof nonce) == 0;
  uint8_t pkt[14] = {};
  // Packet layout, low byte first: 0-3 magic, 4-5 type, 6-9 nonce, 10-13 zero. A type of 0 is sent
  // as 200, which puts C8 00 into bytes 4 and 5.
  uint16_t type = static_cast<uint16_t>(g_am.probe_type == 0 ? 200 : g_am.probe_type);
  for (int i = 0; i < 4; ++i) pkt[i] = static_cast<uint8_t>(g_am.probe_magic >> (8 * i));
  pkt[4] = static_cast<uint8_t>(type);
  pkt[5] = static_cast<uint8_t>(type >> 8);
  for (int i = 0; i < 4; ++i) pkt[6 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  ok = ok && send(fd, pkt, sizeof pkt, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof pkt);
  if (!ok) {
    if (fd >= 0) close(fd);
    return;
  }
  // The old socket is given up only now that the new one has sent its packet, so a failed attempt
  // leaves the previous state as it was.
  if (g_am.probe_fd >= 0) close(g_am.probe_fd);
  g_am.probe_fd = fd;
  g_am.probe_nonce = nonce;
  g_am.probe_sent_ms = now_ms();
  // Zero means that no probe is out, so a clock reading of 0 is moved to 1.
  if (g_am.probe_sent_ms == 0) g_am.probe_sent_ms = 1;
}

// First step of every pump: the probe's answer, or its time-out.
void am_probe_pump() {
  if (g_am.probe_fd < 0 || g_am.probe_sent_ms == 0) return;
  uint8_t buf[64];
  // Reads until the right answer comes or the socket has nothing more. Datagrams that do not match
  // are consumed here, so they cannot hide a valid one behind them.
  for (;;) {
    ssize_t n = recv(g_am.probe_fd, buf, sizeof buf, 0);
    if (n < 0) break;
    // The nonce ends at byte 9, so anything shorter than 10 bytes cannot be compared.
    if (n < 10) continue;
    uint32_t nonce = static_cast<uint32_t>(buf[6]) | static_cast<uint32_t>(buf[7]) << 8 |
                     static_cast<uint32_t>(buf[8]) << 16 | static_cast<uint32_t>(buf[9]) << 24;
    // Drops answers that do not repeat the nonce of this probe.
    if (nonce != g_am.probe_nonce) continue;
    uint64_t now = now_ms();
    uint64_t rtt = now >= g_am.probe_sent_ms ? now - g_am.probe_sent_ms : 0;
    // Held to 2000 ms, the same bound as the time-out. A late pump can make the measured time
    // longer than the network's.
    g_am.rtt_ms = static_cast<int32_t>(rtt > 2000 ? 2000 : rtt);
    printf("psx_lobby: automatch probe %s:%d rtt=%d ms\n", g_am.probe_host, g_am.probe_port, g_am.rtt_ms);
    fflush(stdout);
    am_probe_close();
    // The ticket was taken before the measurement was ready, so the number is sent after it. In
    // the other states it waits in rtt_ms for the queue request.
    if (g_am.state == 1 && !g_am.rtt_reported) am_send_rtt();
    return;
  }
  if (now_ms() - g_am.probe_sent_ms > 2000) {
    fprintf(stderr, "psx_lobby: automatch probe timed out (%s:%d) -- queueing without a latency estimate\n",
            g_am.probe_host, g_am.probe_port);
    fflush(stderr);
    // Closing also clears probe_sent_ms, which allows a later queue call to probe again.
    am_probe_close();
  }
}

// The "probe" object of rulesets_ok and queued.
void am_take_probe(const char* json) {
  // Each check that fails leaves the earlier endpoint in use; nothing is stored before the
  // endpoint text has been accepted.
  const char* v = json_find_value(json, "probe");
  if (!v) return;
  v = skip_blanks(v);
  if (*v != '{') return;
  char obj[256];
  bool whole = false;
  if (!json_copy_balanced(v, obj, sizeof obj, &whole) || !whole) return;
  char endpoint[160];
  json_get_str(obj, "endpoint", endpoint, sizeof endpoint);
  // Split at the last colon: "a.b:7000" gives host "a.b" and port 7000. A text without a colon or
  // with nothing behind it is ignored.
  const char* colon = strrchr(endpoint, ':');
  if (!colon || !colon[1]) return;
  size_t host_len = static_cast<size_t>(colon - endpoint);
  if (host_len >= sizeof g_am.probe_host) host_len = sizeof g_am.probe_host - 1;
  memcpy(g_am.probe_host, endpoint, host_len);
  g_am.probe_host[host_len] = 0;
  g_am.probe_port = atoi(colon + 1);
  g_am.probe_magic = static_cast<uint32_t>(json_get_int(obj, "magic", 0));
  g_am.probe_type = json_get_int(obj, "type", 200);
}

void am_take_pool(const char* json) {
  JsonArrayIter it = json_array_begin(json, "titles");
  // An op without the member keeps the pool number already known, and so does an empty array.
  // Otherwise the first title counts, since a queue request names exactly one.
  if (!json_find_value(json, "titles")) return;
  char elem[1024];
  if (json_array_next(&it, elem, sizeof elem)) g_am.pool = json_get_int(elem, "pool", 0);
}

void am_rulesets_ok(const char* json) {
  // Set even when the list turns out empty, so "asked and none offered" can be told from "not
  // answered"; psx_lobby_automatch_available wants both the answer and a ruleset.
  g_am.rulesets_received = 1;
  g_am.ruleset_count = 0;
  am_take_probe(json);
  JsonArrayIter it = json_array_begin(json, "rulesets");
  char elem[1024];
  while (g_am.ruleset_count < 8 && json_array_next(&it, elem, sizeof elem)) {
    PsxAutomatchRuleset& r = g_am.rulesets[g_am.ruleset_count];
    r = PsxAutomatchRuleset{};
    json_get_str(elem, "id", r.id, sizeof r.id);
    // An entry without an id cannot be queued for. As the count is not raised, the next element is
    // written over it and the list has no gaps.
    if (!r.id[0]) continue;
    json_get_str(elem, "label", r.label, sizeof r.label);
    json_get_str(elem, "caps_summary", r.caps_summary, sizeof r.caps_summary);
    json_get_str(elem, "game_version", r.game_version, sizeof r.game_version);
    r.max_slots = json_get_int(elem, "max_slots", 2);
    g_am.ruleset_count++;
  }
  printf("psx_lobby: automatch %d ruleset(s) for \"%s\"\n", g_am.ruleset_count, g_lc.game_name);
  fflush(stdout);
  // Measure early, while the player is still choosing, so that the queue request can carry the
  // round trip.
  if (g_am.ruleset_count > 0 && g_am.rtt_ms < 0) am_probe_send();
}

// Returns false for an op that is none of these, which lets handle_server_json go on to its
// remaining cases.
bool automatch_handle_op(const char* op, const char* json) {
  if (strcmp(op, "automatch_rulesets_ok") == 0) {
    am_rulesets_ok(json);
  } else if (strcmp(op, "automatch_queued") == 0) {
    g_am.state = 1;
    g_am.error[0] = 0;
    g_am.queue_pending = 0;
    json_get_str(json, "ticket_id", g_am.ticket_id, sizeof g_am.ticket_id);
    g_am.queued_secs = 0;
    am_take_pool(json);
    am_take_probe(json);
    // Either the round trip is known and still owed to the server, or it has to be measured now;
    // am_probe_pump then reports it because the state is 1.
    if (g_am.rtt_ms < 0)
      am_probe_send();
    else if (!g_am.rtt_reported)
      am_send_rtt();
    printf("psx_lobby: automatch queued (pool=%d)\n", g_am.pool);
    fflush(stdout);
  } else if (strcmp(op, "automatch_status") == 0) {
    // A status still on the way when the ticket ended must not bring numbers back, so it counts
    // only while queued.
    if (g_am.state == 1) {
      g_am.queued_secs = json_get_int(json, "queued_secs", g_am.queued_secs);
      am_take_pool(json);
    }
  } else if (strcmp(op, "automatch_found") == 0) {
    PsxAutomatchFound& f = g_am.found;
    f = PsxAutomatchFound{};
    json_get_str(json, "match_id", g_am.match_id, sizeof g_am.match_id);
    char obj[512];
    if (json_extract_object(json, "opponent", obj, sizeof obj)) {
      json_get_str(obj, "handle", f.opponent, sizeof f.opponent);
      json_get_str(obj, "discord_username", f.opponent_account, sizeof f.opponent_account);
      json_get_str(obj, "country", f.country, sizeof f.country);
    }
    json_get_str(json, "ruleset_id", f.ruleset_id, sizeof f.ruleset_id);
    json_get_str(json, "ruleset_label", f.ruleset_label, sizeof f.ruleset_label);
    f.est_rtt_ms = json_get_int(json, "est_rtt_ms", -1);
    f.accept_secs = json_get_int(json, "accept_secs", 15);
    g_am.state = 2;
    // The offer is kept as a point in time and psx_lobby_automatch_found_get turns it back into
    // seconds left. With 15 seconds the deadline is 15000 ms from now; a zero or negative value
    // makes it lapse at once.
    g_am.accept_deadline_ms = now_ms() + static_cast<uint64_t>(f.accept_secs > 0 ? f.accept_secs : 0) * 1000;
    printf("psx_lobby: automatch found opponent=\"%s\" est_rtt=%d ms, %d s to answer\n", f.opponent, f.est_rtt_ms,
           f.accept_secs);
    fflush(stdout);
  } else if (strcmp(op, "automatch_accept_ok") == 0) {
    if (!json_get_bool(json, "accept", 1)) {
      am_reset_match();
      g_am.state = 0;
    } else if (g_am.state == 2 || g_am.state == 3) {
      g_am.state = 3;
    }
  } else if (strcmp(op, "automatch_requeue") == 0) {
    if (json_get_bool(json, "queued", 1)) {
      // Back in the queue with the same ticket: only the offer is forgotten, so ticket_id and the
      // reported round trip stay.
      g_am.state = 1;
      g_am.found = PsxAutomatchFound{};
      g_am.accept_deadline_ms = 0;
      am_take_pool(json);
      printf("psx_lobby: automatch re-queued (the offer lapsed)\n");
      fflush(stdout);
    } else {
      am_fail("The server is out of rooms -- try again shortly");
    }
  } else if (strcmp(op, "automatch_cancelled") == 0) {
    char reason[32];
    json_get_str(json, "reason", reason, sizeof reason);
    int cooldown = json_get_int(json, "cooldown_secs", 0);
    am_reset_match();
    g_am.state = 0;
    bool timeout = strcmp(reason, "timeout") == 0;
    // Order matters, as the reset above goes to idle and am_fail then moves to 4. Reason "timeout"
    // with 30 gives "30 Second Cooldown For Declining"; "timeout" with 0 gives the lapsed text;
    // another reason ends idle without an error.
    if ((timeout || strcmp(reason, "declined") == 0) && cooldown >= 1) {
      char text[64];
      snprintf(text, sizeof text, "%d Second Cooldown For Declining", cooldown);
      am_fail(text);
    } else if (timeout) {
      am_fail("The offer lapsed before you answered");
    }
  } else if (strcmp(op, "automatch_rtt_ok") == 0) {
  } else {
    return false;
  }
  return true;
}

// An error op while an automatch request is outstanding: true when its code
// was an automatch failure.
bool automatch_handle_error(const char* json) {
  // The same error op also serves rooms. Only while an automatch request or ticket is open can a
  // code belong to it, so "already_in_lobby" otherwise reaches the room handling in handle_error.
  if (!g_am.queue_pending && !(g_am.state >= 1 && g_am.state <= 3)) return false;
  char code[64];
  json_get_str(json, "code", code, sizeof code);
  static const char* const kTexts[][2] = {
      {"need_account", "Sign in to use automatch"},
      {"automatch_off", "This server has no automatch queues"},
      {"already_queued", "This account is already in a queue"},
      {"already_in_lobby", "Leave the room first"},
      {"unknown_ruleset", "That queue type is gone -- refresh"},
      {"need_disc_fp", "The server needs a disc fingerprint this build did not send"},
      {"version_not_pooled", "This release is not the one this queue pools"},
      {"mods_not_pooled", "Turn off sim-affecting mods to queue"},
      {"mod_not_approved", "A mod exemption is not on this queue's approved list"},
      {"slots_not_pooled", "Automatch is two-player only"},
      {"queue_full", "The queue is full -- try again shortly"},
  };
  for (const auto& t : kTexts) {
    if (strcmp(code, t[0]) == 0) {
      am_fail(t[1]);
      return true;
    }
  }
  if (strcmp(code, "cooldown") == 0) {
    int retry = json_get_int(json, "retry_secs", 0);
    char text[64];
    if (retry > 0)
      snprintf(text, sizeof text, "%d Second Cooldown For Declining", retry);
    else
      snprintf(text, sizeof text, "Cooldown For Declining");
    am_fail(text);
    return true;
  }
  // An unknown code is left to the general handler, which stores it as the room's last error.
  return false;
}

// ----------------------------------------------------------------- chat ----

PsxLobbyChatLine& chat_ring_push(PsxLobbyChatLine* ring, int32_t& head, int32_t& count) {
  int idx;
  if (count < kChatRing) {
    // While there is space the new line goes behind the newest. Once 64 are held, head is both the
    // oldest line and the place to write: with head 5 the line goes to 5 and head becomes 6, so
    // index 0 of the getters moves on by one.
    idx = (head + count) % kChatRing;
    ++count;
  } else {
    idx = head;
    head = (head + 1) % kChatRing;
  }
  // The place may hold an old line. Clearing it means the caller fills in only what applies, and a
  // system line shows no leftover id or account.
  ring[idx] = PsxLobbyChatLine{};
  return ring[idx];
}

bool is_local_player(const char* player_id) {
  // The first test keeps an unknown local id from matching a message that has no sender id.
  return g_lc.player_id[0] && strcmp(g_lc.player_id, player_id) == 0;
}

void handle_chat(const char* json, bool server) {
  char text[256], from_id[40], from[64], mid[40], account[40];
  json_get_str(json, "text", text, sizeof text);
  // Returns before a ring place is taken, so an empty message cannot push out an old line.
  if (!text[0]) return;
  json_get_str(json, "from_player_id", from_id, sizeof from_id);
  json_get_str(json, "from", from, sizeof from);
  json_get_str(json, "mid", mid, sizeof mid);
  json_get_str(json, "from_account", account, sizeof account);
  // The system mark is honoured in room chat alone; in server chat the member is ignored and the
  // line is treated as a player's.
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
    // Works on the stored copy, so every reader gets the filtered text. System lines skip it
    // together with the message id, account and own mark.
    vnet_chat_filter_apply(line.text, sizeof line.text);
    line.own = is_local_player(from_id) ? 1 : 0;
  }
  // Counts on through chat_clear and past a full ring. With 64 lines held the count no longer
  // changes, and the number is then what tells a reader that a line is new.
  line.seq = server ? ++g_lc.server_chat_seq : ++g_lc.chat_seq;
}

void chat_clear() {
  g_lc.chat_head = 0;
  g_lc.chat_count = 0;
}

// -------------------------------------------------------------- signals ----

void signals_clear() {
  // Resets the counters only. Whether new signals are accepted is a separate switch that stays as
  // it is.
  g_lc.signal_head = 0;
  g_lc.signal_tail = 0;
  g_lc.signal_count = 0;
}

const PsxLobbyMember* member_by_id(const char* player_id) {
  // Seats may be listed with an empty id, so an empty search text must not match one of them.
  if (!player_id[0]) return nullptr;
  for (int i = 0; i < g_lc.member_count; ++i)
    if (strcmp(g_lc.members[i].player_id, player_id) == 0) return &g_lc.members[i];
  return nullptr;
}

void handle_signal(const char* json) {
  int type = json_get_int(json, "type", 0);
  int flag = json_get_int(json, "flag", 0);
  char from_id[40];
  json_get_str(json, "from_player_id", from_id, sizeof from_id);
  if (type == 100 || type == 101) return;
  // Taken from the heap for its size; without memory the signal is dropped like one that was lost.
  std::unique_ptr<char[]> text(new (std::nothrow) char[2048]);
  if (!text) return;
  json_get_str(json, "text", text.get(), 2048);
  // Type 102 carries a member's measured latency as decimal text. It is filed under the sender's
  // own seat and does not depend on signal_accept, since it has nothing to do with the ICE agent.
  if (type == 102) {
    const PsxLobbyMember* m = member_by_id(from_id);
    if (!m) return;
    const char* t = text.get();
    char* end = nullptr;
    errno = 0;
    long v = strtol(t, &end, 10);
    // Refuses text without digits, overflow and values outside 0..60000 ms. Digits followed by
    // other text are still read up to that text.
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
  // Ring full: the oldest signal gives way. tail then equals head's old place, so the write below
  // lands on the entry just released.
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
// Set after a failed answer and cleared by connect and disconnect, so a new server is asked
// without delay.
uint64_t g_turn_retry_after_ms = 0;

uint64_t turn_clock_ms() { return vnet_os_monotonic_ms(); }

// The age of the credentials is measured in wall-clock time, while retry waits use the monotonic
// clock. Both readers of turn_fetched_at therefore also handle a clock that was set back.
int64_t wall_secs() { return static_cast<int64_t>(vnet_os_wall_ms() / 1000); }

void turn_clear() {
  g_lc.turn = PsxLobbyTurnCredentials{};
  g_lc.turn_fetched_at = 0;
}

void handle_turn_credentials(const char* json) {
  g_lc.turn_pending = 0;
  // The old record is dropped before the answer is looked at, so a failure never leaves outdated
  // credentials in force.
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
  // STUN alone may be missing, but without host, user and password there is no relay. ok then
  // stays 0 although some fields are filled, so check ok before using any of them.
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

// Says that a record with a lifetime exists, not that it is still valid; the callers compare its
// age.
bool turn_record_live() { return g_lc.turn.ok && g_lc.turn_fetched_at > 0 && g_lc.turn.ttl_secs != 0; }

// The pump's automatic request: in a room of two or more before a match.
void pump_turn_request() {
  // Credentials are needed once there is somebody to probe. While a launch is pending or a match
  // runs nothing is asked for.
  if (!g_lc.in_lobby || g_lc.member_count < 2 || g_lc.launch_pending || g_lc.waiting_rtt_suspended) return;
  if (g_lc.turn.ok || g_lc.turn_pending) return;
  if (turn_clock_ms() < g_turn_retry_after_ms) return;
  // Only queued here; it goes out with the flush at the start of the next pump.
  queue_send("{\"op\":\"get_turn_credentials\"}");
  g_lc.turn_pending = 1;
}

// --------------------------------------------------------------- probes ----
//
// Latency probes, host-endpoint advertising and LAN beacons around a room.
// Every handle here is null while closed; the list tables hold
// g_list_rtt_pend_count pings while g_list_rtt_active is set.

const int kListPings = 160;

int g_host_adv_state = 0;  // 0 idle, 1 pending, 2 done
uint64_t g_host_adv_deadline_ms = 0;
// Opened on demand by the pump and handed by address to the close functions. A failed open is set
// back to null, which is what the pump tests before it tries again.
VNetLanBeacon* g_lan_beacon_pub = nullptr;
VNetLanBeacon* g_lan_beacon_listen = nullptr;
VNetRttProbe* g_rtt_probe = nullptr;
VNetRttProbe* g_list_rtt_probe = nullptr;
int g_list_rtt_active = 0;
uint64_t g_list_rtt_deadline_ms = 0;
int g_list_rtt_pend_count = 0;
// Three parallel tables, one place per ping: still waited for, the stamp that comes back in the
// reply, and the row it belongs to. 160 places are 32 rows with 5 candidates each, so a full list
// fits.
int32_t g_list_rtt_pend_active[kListPings];
uint64_t g_list_rtt_sent_ts[kListPings];
int32_t g_list_rtt_lobby_idx[kListPings];
VNetIceRtt* g_ice_rtt = nullptr;
// Whom the running ICE probe measures. A change of peer or of the relay setting forces a restart
// in pump_ice_probe.
char g_ice_rtt_peer_id[40];
int g_ice_rtt_force_relay = 0;
uint64_t g_ice_rtt_last_log_ms = 0;
// The last path class sent to the server and when, so that an unchanged path is not reported on
// every pump.
char g_ice_path_reported[16];
uint64_t g_ice_path_report_ms = 0;
// The latency last reported by signal; -1 makes the first measurement count as a change.
int s_last_report = -1;

// Dotted IPv4 text (no port) into four octets.
bool parse_ipv4(const char* host, unsigned o[4]) {
  int used = 0;
  // %n does not count as a conversion in the result, hence 4. It gives the end of the match, and
  // the next line uses that to refuse text after the fourth number.
  if (sscanf(host, "%3u.%3u.%3u.%3u%n", &o[0], &o[1], &o[2], &o[3], &used) != 4) return false;
  if (host[used] != 0) return false;
  return o[0] < 256 && o[1] < 256 && o[2] < 256 && o[3] < 256;
}

// Host part of "host:port" (split at the last ':') into out; false when
// there is no ':'.
bool endpoint_host(const char* ep, char* out, size_t cap) {
  // Splitting at the last colon keeps the colons of an IPv6 host together. A host too long for out
  // is refused instead of cut, since a shortened name would mean another machine.
  const char* colon = strrchr(ep, ':');
  if (!colon) return false;
  size_t n = static_cast<size_t>(colon - ep);
  if (n >= cap) return false;
  memcpy(out, ep, n);
  out[n] = 0;
  return true;
}

int endpoint_port(const char* ep) {
  // 0 stands for every kind of bad port: no colon, nothing behind it, a character that is no
  // digit, or a value above 65535. Callers use it as the test for a usable endpoint.
  const char* colon = strrchr(ep, ':');
  if (!colon || !colon[1]) return 0;
  long v = 0;
  for (const char* p = colon + 1; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    // Stops adding once v has reached 100000, so a long run of digits cannot overflow: for eight
    // nines v stays at 999999, which the range check turns into 0.
    if (v < 100000) v = v * 10 + (*p - '0');
  }
  return v > 65535 ? 0 : static_cast<int>(v);
}

bool usable_endpoint(const char* ep) { return ep && endpoint_port(ep) != 0; }

// An endpoint a lobby may hand out: empty (none), or "host:port" with a port
// of 1..65535 whose host, when an IPv4 address, is neither multicast nor the
// broadcast address. Anything else would aim the match's datagrams at a
// group or the whole network.
bool endpoint_allowed(const char* ep) {
  // An endpoint that was not given is a normal case: a room may have no guest or relay address
  // yet.
  if (!ep[0]) return true;
  char host[128];
  unsigned o[4];
  if (endpoint_port(ep) == 0 || !endpoint_host(ep, host, sizeof host)) return false;
  // Host names and IPv6 text pass once the port is good; the group and broadcast checks can be
  // made only on four octets.
  if (!parse_ipv4(host, o)) return true;
  const bool multicast = o[0] >= 224 && o[0] <= 239;
  const bool broadcast = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
  return !multicast && !broadcast;
}

// Takes the endpoint member `key` of a room op into dst when the lobby may
// give it; a refused one leaves dst as it was and says so. False when refused.
bool take_endpoint(const char* json, const char* op, const char* key, char* dst, size_t cap) {
  char ep[160] = "";
  // An absent member reads as empty, is allowed, and so empties dst. Keeping the earlier endpoint
  // happens only on refusal.
  json_get_str(json, key, ep, sizeof ep);
  if (!endpoint_allowed(ep)) {
    char shown[160];
    size_t n = 0;
    // The text is copied for the log with control characters replaced, so that it cannot break the
    // line or steer a terminal.
    for (const char* p = ep; *p && n + 1 < sizeof shown; ++p)
      shown[n++] = static_cast<unsigned char>(*p) < 0x20 ? '?' : *p;
    shown[n] = 0;
    fprintf(stderr, "psx_lobby: %s refused: %s \"%s\" is not an address and port a lobby may give\n", op, key, shown);
    fflush(stderr);
    return false;
  }
  snprintf(dst, cap, "%s", ep);
  return true;
}

bool private_octets(const unsigned o[4]) {
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

// o is filled only when the host is an IPv4 address, so read it after a true result.
bool endpoint_private_ipv4(const char* ep, unsigned o[4]) {
  char host[128];
  return endpoint_host(ep, host, sizeof host) && parse_ipv4(host, o) && private_octets(o);
}

bool endpoint_is_public_ipv4(const char* ep) {
  char host[128];
  unsigned o[4];
  if (!ep || !endpoint_host(ep, host, sizeof host) || !parse_ipv4(host, o)) return false;
  if (endpoint_port(ep) == 0) return false;
  // Leaves out what another network cannot reach: unspecified, loopback, multicast and above,
  // link-local and the private ranges. The discovery uses this to tell a real mapping from one
  // that stayed inside a local network.
  if (o[0] == 0 || o[0] == 10 || o[0] == 127 || o[0] >= 224) return false;
  if ((o[0] == 169 && o[1] == 254) || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168))
    return false;
  return true;
}

bool endpoint_is_loopback_text(const char* ep) {
  return strncmp(ep, "127.", 4) == 0 || strncmp(ep, "::1:", 4) == 0 || strcmp(ep, "::1") == 0 ||
         strncmp(ep, "localhost:", 10) == 0 || strcmp(ep, "localhost") == 0;
}

// The room's inputs go through the server rather than peer to peer.
bool using_server_input_relay() {
  // Two signs are accepted: the capability flag, or a host and guest endpoint that are the same.
  // Two players cannot share one address, so equal endpoints mean a relay, unless it is this
  // machine's own bind.
  if (g_lc.caps.v && g_lc.caps.force_input_relay) return true;
  const PsxLobbyJoinInfo& j = g_lc.join;
  return endpoint_port(j.host_endpoint) != 0 && endpoint_port(j.guest_endpoint) != 0 &&
         strcmp(j.host_endpoint, j.guest_endpoint) == 0 &&
         (!g_lc.local_bind[0] || strcmp(g_lc.local_bind, j.host_endpoint) != 0);
}

// The member the probes measure: the first with a non-empty id other than
// the local player's (the first with any id when the local id is empty).
const PsxLobbyMember* probe_peer_member() {
  for (int i = 0; i < g_lc.member_count; ++i) {
    // Seats without an id are empty and are skipped. In a larger room this settles on the first
    // other member in list order, so just one peer is measured from here.
    const PsxLobbyMember& m = g_lc.members[i];
    if (!m.player_id[0]) continue;
    if (g_lc.player_id[0] && strcmp(m.player_id, g_lc.player_id) == 0) continue;
    return &m;
  }
  return nullptr;
}

void lobby_rtt_store_for_peer(const char* player_id, int ms) {
  const PsxLobbyMember* m = member_by_id(player_id ? player_id : "");
  // The member may have left between the ping and its answer; the number is then dropped.
  if (!m || m->slot < 0) return;
  psx_lobby_note_seat_latency(m->slot, ms);
}

void send_latency_report(int ms) {
  char text[16];
  snprintf(text, sizeof text, "%d", ms);
  // Sent to the room as signal type 102, which handle_signal on the other side files under our
  // seat.
  psx_lobby_send_signal(102, 0, text);
}

void rtt_probe_close() { vnet_rtt_probe_close(&g_rtt_probe); }

void list_rtt_stop() {
  // Ends the round but keeps the round trips already written into the rows.
  vnet_rtt_probe_close(&g_list_rtt_probe);
  g_list_rtt_active = 0;
  g_list_rtt_pend_count = 0;
  memset(g_list_rtt_pend_active, 0, sizeof g_list_rtt_pend_active);
  memset(g_list_rtt_sent_ts, 0, sizeof g_list_rtt_sent_ts);
  memset(g_list_rtt_lobby_idx, 0, sizeof g_list_rtt_lobby_idx);
}

void lobby_ice_rtt_close() {
  vnet_ice_rtt_close(&g_ice_rtt);
  g_ice_rtt_peer_id[0] = 0;
  g_ice_rtt_force_relay = 0;
  g_ice_rtt_last_log_ms = 0;
  g_ice_path_reported[0] = 0;
  g_ice_path_report_ms = 0;
  // Signals are accepted for the probe's sake only as long as it runs. With a launch pending or a
  // match on, the match uses the same channel, so the switch has to stay on.
  if (!g_lc.launch_pending && !g_lc.waiting_rtt_suspended) g_lc.signal_accept = 0;
}

// The ICE probe's way out: what it wants to tell the other side goes through the lobby as a
// signal.
void lobby_ice_rtt_emit(const VNetSignal* signal, void*) {
  if (!signal) return;
  psx_lobby_send_signal(static_cast<int>(signal->type), signal->flag, signal->text);
}

// Connect, disconnect and leave: every probe and beacon closes.
void lobby_probes_close_all() {
  vnet_ice_rtt_close(&g_ice_rtt);
  g_ice_rtt_peer_id[0] = 0;
  g_ice_rtt_force_relay = 0;
  g_ice_rtt_last_log_ms = 0;
  g_ice_path_reported[0] = 0;
  g_ice_path_report_ms = 0;
  // A new connection has new listeners, so the next measurement is reported even when it equals
  // the last one.
  s_last_report = -1;
  rtt_probe_close();
  list_rtt_stop();
  vnet_lan_beacon_close(&g_lan_beacon_pub);
  vnet_lan_beacon_close(&g_lan_beacon_listen);
  g_host_adv_state = 0;
  g_host_adv_deadline_ms = 0;
}

void lobby_rtt_ensure() {
  // Each of these means the direct path is not to be measured: no room, a match that may need the
  // port, or inputs that go through the server.
  if (!g_lc.in_lobby || g_lc.launch_pending || g_lc.waiting_rtt_suspended || using_server_input_relay()) {
    rtt_probe_close();
    return;
  }
  if (!g_rtt_probe) {
    // A guest in a room of three or more plays from any free port, as fill_peer_bind_from_join
    // sets it, so the probe does not take the fixed one. Others probe from the port the match will
    // use.
    bool no_bind = !g_lc.local_bind[0] || (!g_lc.is_host && g_lc.join.max_slots >= 3);
    if (vnet_rtt_probe_open(&g_rtt_probe, no_bind ? nullptr : g_lc.local_bind) != 0) {
      g_rtt_probe = nullptr;
      return;
    }
  }
  const PsxLobbyJoinInfo& j = g_lc.join;
  // The peer of the join record comes first. A guest can fall back on the host's endpoint; a host
  // without a known guest keeps the probe open and waits.
  if (usable_endpoint(j.peer))
    vnet_rtt_probe_set_peer(g_rtt_probe, j.peer);
  else if (!g_lc.is_host && usable_endpoint(j.host_endpoint))
    vnet_rtt_probe_set_peer(g_rtt_probe, j.host_endpoint);
}

void lobby_lan_beacon_publish_update() {
  if (!g_lc.in_lobby || !g_lc.is_host || g_lc.launch_pending || !g_lc.join.lobby_id[0]) return;
  if (!g_lc.local_bind[0]) {
    vnet_lan_beacon_close(&g_lan_beacon_pub);
    return;
  }
  char host[64];
  int port = 7777;
  if (!endpoint_host(g_lc.local_bind, host, sizeof host)) {
    copy_str(host, g_lc.local_bind);
  } else {
    int p = endpoint_port(g_lc.local_bind);
    if (p) port = p;
  }
  unsigned o[4];
  // Only a private IPv4 address is worth announcing on the local network. The wildcard names no
  // machine, and a host name or public address closes the beacon as well.
  if (strcmp(host, "0.0.0.0") == 0 || !parse_ipv4(host, o) || !private_octets(o)) {
    vnet_lan_beacon_close(&g_lan_beacon_pub);
    return;
  }
  if (!g_lan_beacon_pub && vnet_lan_beacon_publish_open(&g_lan_beacon_pub, 0) != 0) {
    g_lan_beacon_pub = nullptr;
    return;
  }
  char endpoint[80];
  snprintf(endpoint, sizeof endpoint, "%s:%d", host, port);
  if (vnet_lan_beacon_publish_set(g_lan_beacon_pub, g_lc.join.lobby_id, endpoint, g_lc.game_name) == 0) {
    printf("psx_lobby: LAN beacon publish %s \xe2\x86\x92 %s\n", g_lc.join.lobby_id, endpoint);
    fflush(stdout);
  } else {
    // Closed so that pump_lan_beacons, which finds no beacon, opens and fills a new one on a later
    // call.
    vnet_lan_beacon_close(&g_lan_beacon_pub);
  }
}

// Pings candidate addresses of the listed rooms and leaves the replies to pump_list_replies. With
// reset set all rows are measured anew; without it rows that already have a number are left alone.
void lobby_list_rtt_start(int reset) {
  list_rtt_stop();
  if (g_lc.lobby_count <= 0) return;
  if (!g_lan_beacon_listen && vnet_lan_beacon_listen_open(&g_lan_beacon_listen, 0) != 0) g_lan_beacon_listen = nullptr;
  if (g_lan_beacon_listen) vnet_lan_beacon_listen_pump(g_lan_beacon_listen);
  if (vnet_rtt_probe_open(&g_list_rtt_probe, nullptr) != 0) {
    g_list_rtt_probe = nullptr;
    return;
  }
  // The player's own private networks (first three octets).
  VNetIpv4Entry ifs[16];
  int n_ifs = vnet_ipv4_enumerate(ifs, 16);
  if (n_ifs > 16) n_ifs = 16;
  // First three octets only, so two addresses count as one network when they share them, whatever
  // the real mask is.
  unsigned nets[8][3];
  int n_nets = 0;
  for (int i = 0; i < n_ifs && n_nets < 8; ++i) {
    unsigned o[4];
    if (parse_ipv4(ifs[i].address, o) && private_octets(o)) {
      nets[n_nets][0] = o[0], nets[n_nets][1] = o[1], nets[n_nets][2] = o[2];
      ++n_nets;
    }
  }
  for (int r = 0; r < g_lc.lobby_count; ++r) {
    PsxLobbyListRow& row = g_lc.lobbies[r];
    if (reset)
      row.rtt_ms = -1;
    else if (row.rtt_ms >= 0)
      continue;
    char cands[5][64];
    int nc = 0;
    // Collects at most five different endpoints per row; the order of the calls is the order of
    // the pings. An endpoint reported by beacon and by the server is pinged once.
    auto add = [&](const char* ep) {
      if (nc >= 5) return;
      for (int k = 0; k < nc; ++k)
        if (strcmp(cands[k], ep) == 0) return;
      copy_str(cands[nc], ep);
      ++nc;
    };
    char beacon[64];
    // An address just heard on the local network is the most direct one and goes first.
    if (g_lan_beacon_listen && vnet_lan_beacon_lookup(g_lan_beacon_listen, row.lobby_id, beacon, sizeof beacon) &&
        usable_endpoint(beacon))
      add(beacon);
    int lan = row.lan_count < 0 ? 0 : row.lan_count > 4 ? 4 : row.lan_count;
    // Two passes over the same list: first the endpoints in one of this machine's networks, then
    // the other private ones. With both kinds present, the nearby address is pinged earlier and
    // can win.
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = 0; k < lan; ++k) {
        const char* ep = row.lan_endpoints[k];
        unsigned o[4];
        if (!usable_endpoint(ep) || !endpoint_private_ipv4(ep, o)) continue;
        bool same_net = false;
        for (int q = 0; q < n_nets; ++q)
          same_net = same_net || (nets[q][0] == o[0] && nets[q][1] == o[1] && nets[q][2] == o[2]);
        if (pass == 0 ? same_net : !same_net) add(ep);
      }
    }
    if (nc < 5 && usable_endpoint(row.host_endpoint)) add(row.host_endpoint);
    for (int k = 0; k < nc && g_list_rtt_pend_count < kListPings; ++k) {
      uint64_t ts = 0;
      // A candidate that cannot be set or pinged takes no place in the tables, so it is not waited
      // for.
      if (vnet_rtt_probe_set_peer(g_list_rtt_probe, cands[k]) != 0) continue;
      if (vnet_rtt_probe_ping_ts(g_list_rtt_probe, &ts) != 0) continue;
      int idx = g_list_rtt_pend_count++;
      g_list_rtt_sent_ts[idx] = ts;
      g_list_rtt_lobby_idx[idx] = r;
      g_list_rtt_pend_active[idx] = 1;
    }
  }
  // The replies get 1500 ms for the whole list, not for each row. If no ping went out the probe is
  // closed right away.
  if (g_list_rtt_pend_count > 0) {
    g_list_rtt_active = 1;
    g_list_rtt_deadline_ms = now_ms() + 1500;
  } else {
    list_rtt_stop();
  }
}

void pump_host_advertising() {
  // Runs once for each created room: handle_created sets 1, and the work below ends in 2 whether a
  // public address was found or not.
  if (g_host_adv_state != 1) return;
  if (!g_lc.in_lobby || !g_lc.is_host || g_lc.launch_pending) {
    g_host_adv_state = 0;
    g_host_adv_deadline_ms = 0;
    return;
  }
  if (using_server_input_relay()) {
    // The room's traffic goes to the server, so no player has to know this machine's address.
    g_host_adv_state = 2;
    return;
  }
  // The credentials answer also names a STUN server. Wait for it until the deadline that
  // handle_created set 500 ms ahead, then go on without it.
  if (!g_lc.turn.ok && now_ms() < g_host_adv_deadline_ms) return;
  if (!g_lc.local_bind[0]) {
    g_host_adv_state = 2;
    return;
  }
  PsxLobbyJoinInfo& j = g_lc.join;
  // A loopback endpoint means a match on this one machine, for which an outside address would be
  // wrong.
  if (!(j.host_endpoint[0] && endpoint_is_loopback_text(j.host_endpoint))) {
    // The waiting room probe may hold the very port that the discovery binds, so it is closed
    // first; lobby_rtt_ensure opens it again afterwards.
    rtt_probe_close();
    int bind_port = endpoint_port(g_lc.local_bind);
    char any_bind[32];
    snprintf(any_bind, sizeof any_bind, "0.0.0.0:%d", bind_port ? bind_port : 7777);
    int last = -1;
    bool found = false;
    // The four tries combine two servers and two binds: 1 and 2 ask the lobby's STUN server when
    // there is one, 3 and 4 the default; odd tries use the local bind, even ones any interface on
    // the same port.
    for (int attempt = 1; attempt <= 4 && !found; ++attempt) {
      VNetStunConfig cfg;
      vnet_external_ipv4_config_init(&cfg);
      if (attempt <= 2 && g_lc.turn.ok && g_lc.turn.stun_host[0]) {
        copy_str(cfg.host, g_lc.turn.stun_host);
        cfg.port = static_cast<uint16_t>(g_lc.turn.stun_port > 0 && g_lc.turn.stun_port < 65536 ? g_lc.turn.stun_port
                                                                                                 : 3478);
      }
      const char* bind = attempt % 2 == 1 ? g_lc.local_bind : any_bind;
      char mapped[64] = "";
      last = vnet_external_udp_endpoint_discover(&cfg, bind, mapped, sizeof mapped);
      // A mapped address counts only when it is public. A private one would be of no use to
      // players elsewhere, so the next combination is tried.
      if (last == 0 && mapped[0] && endpoint_is_public_ipv4(mapped)) {
        copy_str(j.host_endpoint, mapped);
        lobby_rtt_ensure();
        found = true;
      } else if (last == 0 && mapped[0]) {
        fprintf(stderr, "psx_lobby: STUN mapped private %s (bind=%s stun=%s) \xe2\x80\x94 retrying\n", mapped, bind,
                cfg.host[0] ? cfg.host : "(default)");
        fflush(stderr);
      }
    }
    if (!found) {
      fprintf(stderr, "psx_lobby: STUN advertise failed (%d) \xe2\x80\x94 keeping %s%s\n", last == 0 ? -1 : last,
              j.host_endpoint[0] ? j.host_endpoint : "(none)",
              endpoint_is_public_ipv4(j.host_endpoint) ? "" : " (use LAN beacon for local list RTT)");
      fflush(stderr);
      lobby_rtt_ensure();
    }
  }
  lobby_lan_beacon_publish_update();
  // Marked done before the op is sent, so a failed send does not start the discovery again on the
  // next pump.
  g_host_adv_state = 2;
  if (j.host_endpoint[0]) {
    char esc[136], text[200];
    json_escape(j.host_endpoint, esc, sizeof esc);
    format_op(text, sizeof text, "{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"%s\"}", esc);
    queue_and_flush(text);
    printf("psx_lobby: advertised host_endpoint=%s (LAN via local beacon)\n", j.host_endpoint);
    fflush(stdout);
  }
}

void pump_lan_beacons() {
  if (g_lc.in_lobby && g_lc.is_host && !g_lc.launch_pending) {
    // A missing beacon is tried again on each pump, which covers an open or a publish that failed
    // earlier.
    if (g_lan_beacon_pub) {
      vnet_lan_beacon_publish_tick(g_lan_beacon_pub);
    } else {
      lobby_lan_beacon_publish_update();
      if (g_lan_beacon_pub) vnet_lan_beacon_publish_tick(g_lan_beacon_pub);
    }
  } else {
    vnet_lan_beacon_close(&g_lan_beacon_pub);
  }
  // A host does not look for other rooms, so the listening part is for everyone else.
  if (g_lc.in_lobby && g_lc.is_host) return;
  if (!g_lan_beacon_listen && vnet_lan_beacon_listen_open(&g_lan_beacon_listen, 0) != 0) {
    g_lan_beacon_listen = nullptr;
    return;
  }
  int heard = vnet_lan_beacon_listen_pump(g_lan_beacon_listen);
  // A newly heard beacon may give a row its first reachable address. Start a round only if a row
  // still lacks a number and none is running, as a start would discard the replies still expected.
  if (heard > 0 && g_lc.lobby_count > 0 && !g_list_rtt_active) {
    bool unmeasured = false;
    for (int i = 0; i < g_lc.lobby_count; ++i) unmeasured = unmeasured || g_lc.lobbies[i].rtt_ms < 0;
    if (unmeasured) lobby_list_rtt_start(0);
  }
}

void pump_waiting_room_probe() {
  if (!g_lc.in_lobby || g_lc.launch_pending || g_lc.waiting_rtt_suspended || using_server_input_relay()) {
    rtt_probe_close();
    return;
  }
  lobby_rtt_ensure();
  if (!g_rtt_probe) return;
  int rtt = -1;
  if (vnet_rtt_probe_pump(g_rtt_probe, &rtt) == 1) {
    const PsxLobbyMember* m = probe_peer_member();
    if (m && rtt >= 0) {
      lobby_rtt_store_for_peer(m->player_id, rtt);
      // The guest's number is sent to the room, so the host sees it as well; the host does not
      // send its own.
      if (!g_lc.is_host) send_latency_report(rtt);
    }
  }
  uint64_t now = now_ms();
  // One ping every 2.5 seconds. The peer may become known by being set here or by the probe
  // itself, so this is asked each time.
  if (now >= g_lc.next_rtt_ping_ms && vnet_rtt_probe_peer_known(g_rtt_probe)) {
    vnet_rtt_probe_ping(g_rtt_probe);
    g_lc.next_rtt_ping_ms = now + 2500;
  }
}

void pump_ice_probe() {
  if (!g_lc.in_lobby || g_lc.member_count < 2 || g_lc.launch_pending || g_lc.waiting_rtt_suspended) {
    if (g_ice_rtt) lobby_ice_rtt_close();
    return;
  }
  const PsxLobbyTurnCredentials& t = g_lc.turn;
  // The agent is not started without credentials; this call asks for them, and a later pump goes
  // on from here.
  if (!t.ok) {
    pump_turn_request();
    return;
  }
  int relay = g_lc.caps.v && g_lc.caps.force_input_relay ? 1 : 0;
  const PsxLobbyMember* peer = probe_peer_member();
  if (!peer) {
    if (g_ice_rtt) lobby_ice_rtt_close();
    return;
  }
  // Switched on before the agent exists, because the other side may begin first and its signals
  // have to wait in the ring.
  g_lc.signal_accept = 1;
  // A probe is tied to one peer and one relay setting. Signals left over from the old peer would
  // confuse the new agent, so the ring is emptied; closing also switched acceptance off, hence the
  // line that turns it on again.
  if (g_ice_rtt && (strcmp(g_ice_rtt_peer_id, peer->player_id) != 0 || g_ice_rtt_force_relay != relay)) {
    lobby_ice_rtt_close();
    signals_clear();
    g_lc.signal_accept = 1;
  }
  if (!g_ice_rtt) {
    bool turn_complete = t.turn_host[0] && t.username[0] && t.password[0];
    // Forced relaying has no path without a TURN server, so starting would only fail.
    if (!turn_complete && relay) return;
    VNetIceConfig cfg{};
    // With no STUN host from the server the library's default host is used, and then its own port
    // as well; the port the server sent belongs to the server's host.
    cfg.stun_host = t.stun_host[0] ? t.stun_host : vnet_stun_default_host();
    cfg.stun_port = static_cast<uint16_t>(t.stun_host[0] ? (t.stun_port > 0 && t.stun_port < 65536 ? t.stun_port : 3478)
                                                         : 19302);
    if (turn_complete) {
      cfg.turn_host = t.turn_host;
      cfg.turn_port = static_cast<uint16_t>(t.turn_port > 0 && t.turn_port < 65536 ? t.turn_port : 3478);
      cfg.turn_user = t.username;
      cfg.turn_password = t.password;
    }
    // Host and guest have to take opposite roles, and being host is the one property on which both
    // sides agree.
    cfg.offerer = g_lc.is_host ? 1 : 0;
    cfg.force_relay = static_cast<uint8_t>(relay);
    VNetIpv4Entry ifs[8];
    int n = vnet_ipv4_enumerate(ifs, 8);
    if (n > 0) cfg.bind_address = ifs[0].address;
    if (vnet_ice_rtt_open(&g_ice_rtt, &cfg, lobby_ice_rtt_emit, nullptr) != 0) {
      g_ice_rtt = nullptr;
      return;
    }
    copy_str(g_ice_rtt_peer_id, peer->player_id);
    g_ice_rtt_force_relay = relay;
    printf("psx_lobby: ICE RTT probe start (controlling=%d force_relay=%d)\n", g_lc.is_host ? 1 : 0, relay);
    fflush(stdout);
  }
  LobbyRings& r = rings();
  // Everything that arrived since the last pump is handed over before the agent runs. The signal
  // is copied out and taken off the ring first, so the entry can be reused.
  while (g_lc.signal_count > 0) {
    const LobbySignal& sig = r.signals[g_lc.signal_head];
    VNetSignal out{};
    out.type = sig.type == 1 ? 2u : sig.type == 3 ? 4u : static_cast<uint32_t>(sig.type);
    out.flag = static_cast<uint8_t>(sig.flag);
    copy_str(out.text, sig.text);
    g_lc.signal_head = (g_lc.signal_head + 1) % kSignalRing;
    g_lc.signal_count--;
    vnet_ice_rtt_push_signal(g_ice_rtt, &out);
  }
  vnet_ice_rtt_pump(g_ice_rtt);
  int rtt = vnet_ice_rtt_ms(g_ice_rtt);
  if (rtt >= 0) {
    lobby_rtt_store_for_peer(g_ice_rtt_peer_id, rtt);
    // This runs on each pump, so the report goes out only when the number changed.
    if (!g_lc.is_host && rtt != s_last_report) {
      send_latency_report(rtt);
      s_last_report = rtt;
    }
  }
  char path[16];
  vnet_ice_rtt_selected_path(g_ice_rtt, path, sizeof path);
  uint64_t now = now_ms();
  // State line at most every three seconds.
  if (now - g_ice_rtt_last_log_ms > 2999) {
    printf("psx_lobby: ICE RTT state=%s path=%s rtt=%d\n", vnet_ice_state_name(vnet_ice_rtt_state(g_ice_rtt)), path,
           rtt);
    fflush(stdout);
    g_ice_rtt_last_log_ms = now;
  }
  // Other path names leave cls null, and then nothing is reported: the agent has not settled yet.
  const char* cls = nullptr;
  if (strcmp(path, "host") == 0 || strcmp(path, "srflx") == 0 || strcmp(path, "prflx") == 0)
    cls = "direct";
  else if (strcmp(path, "relay") == 0)
    cls = "relay";
  else if (strcmp(path, "failed") == 0)
    cls = "fail";
  // Reported for rooms of exactly two, where the measured peer is the only one. It goes out when
  // the class changes and otherwise again after ten seconds.
  if (cls && g_lc.member_count == 2 &&
      (strcmp(cls, g_ice_path_reported) != 0 || now - g_ice_path_report_ms > 9999)) {
    char text[64];
    format_op(text, sizeof text, "{\"op\":\"path_report\",\"path\":\"%s\"}", cls);
    queue_send(text);
    copy_str(g_ice_path_reported, cls);
    g_ice_path_report_ms = now ? now : 1;
    printf("psx_lobby: path_report %s (telemetry)\n", cls);
    fflush(stdout);
  }
}

void pump_list_replies() {
  if (!g_list_rtt_active || !g_list_rtt_probe) return;
  int rtt = -1;
  uint64_t stamp = 0;
  while (vnet_rtt_probe_pump_ex(g_list_rtt_probe, &rtt, &stamp) == 1) {
    for (int k = 0; k < g_list_rtt_pend_count; ++k) {
      // The stamp inside the reply tells which ping it answers; a stamp that is no longer waited
      // for is ignored.
      if (!g_list_rtt_pend_active[k] || g_list_rtt_sent_ts[k] != stamp) continue;
      int row = g_list_rtt_lobby_idx[k];
      // The first reply settles a row. The loop after it retires the row's other pings, so slower
      // candidates neither overwrite the number nor keep the round open.
      if (row >= 0 && row < g_lc.lobby_count && g_lc.lobbies[row].rtt_ms < 0) g_lc.lobbies[row].rtt_ms = rtt;
      for (int q = 0; q < g_list_rtt_pend_count; ++q)
        if (g_list_rtt_lobby_idx[q] == row) g_list_rtt_pend_active[q] = 0;
      break;
    }
  }
  bool waiting = false;
  for (int k = 0; k < g_list_rtt_pend_count; ++k) waiting = waiting || g_list_rtt_pend_active[k];
  // Over when nothing is awaited any more or at the deadline. Rows without a reply keep -1.
  if (!waiting || now_ms() >= g_list_rtt_deadline_ms) list_rtt_stop();
}

// Pump step after the socket work: in this order.
void lobby_services_pump() {
  pump_host_advertising();
  pump_lan_beacons();
  pump_waiting_room_probe();
  pump_ice_probe();
  pump_list_replies();
}

// ---------------------------------------------------- match capabilities ----

// The match_caps suffix of create, set_match_caps and start.
void append_match_caps_json(const PsxLobbyMatchCaps* caps, char* out, size_t cap) {
  char lang[16];
  size_t l = 0;
  // The language goes into the JSON without escaping, so only letters, digits, '-' and '_' are let
  // through, at most 15 of them. An empty result is sent as "en".
  for (const char* p = caps->language; p < caps->language + sizeof caps->language && *p && l < 15; ++p) {
    char c = *p;
    if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') lang[l++] = c;
  }
  lang[l] = 0;
  char bios[16] = "";
  char sb[16];
  copy_str(sb, caps->session_bios);
  // Just the two known names are sent; anything else goes out as an empty string, the same rule
  // the receiving side applies.
  if (strcmp(sb, "openbios") == 0 || strcmp(sb, "scph1001") == 0) copy_str(bios, sb);
  auto tf = [](int v) { return v ? "true" : "false"; };
  // The text starts with a comma because it is appended behind other members of an op. Callers
  // start from an empty suffix, so leaving the call out sends the op without capabilities.
  format_op(out, cap,
            ",\"match_caps\":{\"v\":1,\"aspect_num\":%d,\"aspect_den\":%d,\"turbo_loads\":%s,\"bios_hle\":%s,"
            "\"fast_boot\":%s,\"auto_skip_fmv\":%s,\"input_delay\":%d,\"input_prediction\":%d,"
            "\"force_input_relay\":%s,\"force_turn\":%s,\"rollback\":%s,\"multitap_analog\":%s,"
            "\"guest_memcard\":%s,\"guest_memcard_active\":%s,\"language\":\"%s\",\"session_bios\":\"%s\"}",
            caps->aspect_num, caps->aspect_den, tf(caps->turbo_loads), tf(caps->bios_hle), tf(caps->fast_boot),
            tf(caps->auto_skip_fmv), caps->input_delay, caps->input_prediction, tf(caps->force_input_relay),
            tf(caps->force_turn), tf(caps->rollback), tf(caps->multitap_analog), tf(caps->guest_memcard),
            tf(caps->guest_memcard_active), l ? lang : "en", bios);
}

// The "match_caps" object of a room op, when it is one whole object of at
// most 1023 characters; otherwise the record stays as it was.
void ingest_match_caps_from_json(const char* json) {
  const char* v = json_find_value(json, "match_caps");
  if (!v) return;
  v = skip_blanks(v);
  if (*v != '{') return;
  char obj[1024];
  bool whole = false;
  // Checked before anything is changed: an object that is cut or unbalanced leaves the room's
  // capabilities in force.
  if (!json_copy_balanced(v, obj, sizeof obj, &whole) || !whole || strlen(obj) < 2) return;
  PsxLobbyMatchCaps& c = g_lc.caps;
  // Start from the defaults so that no value of the previous object survives when a member is
  // missing in this one.
  caps_reset(&c);
  c.aspect_num = json_get_int(obj, "aspect_num", 4);
  c.aspect_den = json_get_int(obj, "aspect_den", 3);
  c.turbo_loads = json_get_bool(obj, "turbo_loads", 0);
  c.bios_hle = json_get_bool(obj, "bios_hle", 1);
  c.fast_boot = json_get_bool(obj, "fast_boot", 0);
  c.auto_skip_fmv = json_get_bool(obj, "auto_skip_fmv", 0);
  int delay = json_get_int(obj, "input_delay", 6);
  // A missing value gives 6 and the range is 0..20, so 25 becomes 20. Prediction below works alike
  // with 10 and 2..16, so 1 becomes 2.
  c.input_delay = delay < 0 ? 0 : delay > 20 ? 20 : delay;
  int pred = json_get_int(obj, "input_prediction", 10);
  c.input_prediction = pred < 2 ? 2 : pred > 16 ? 16 : pred;
  c.force_input_relay = json_get_bool(obj, "force_input_relay", 0);
  c.force_turn = json_get_bool(obj, "force_turn", 0);
  c.rollback = json_get_bool(obj, "rollback", 0);
  c.multitap_analog = json_get_bool(obj, "multitap_analog", 0);
  c.guest_memcard = json_get_bool(obj, "guest_memcard", 1);
  c.guest_memcard_active = json_get_bool(obj, "guest_memcard_active", 0);
  json_get_str(obj, "language", c.language, sizeof c.language);
  json_get_str(obj, "session_bios", c.session_bios, sizeof c.session_bios);
  // An unknown name is emptied, which later code reads as "not settled".
  if (strcmp(c.session_bios, "openbios") != 0 && strcmp(c.session_bios, "scph1001") != 0) c.session_bios[0] = 0;
  c.v = 1;
}

bool host_is_loopback_name(const char* host) {
  return host[0] && (strncmp(host, "127.", 4) == 0 || strcmp(host, "::1") == 0 || strcmp(host, "localhost") == 0);
}

int room_size() {
  const PsxLobbyJoinInfo& j = g_lc.join;
  // A count below 2 says nothing about the match to come, for instance in a room just created, so
  // the number of slots is used instead.
  return j.player_count < 2 ? j.max_slots : j.player_count;
}

// The join record's bind and peer for the netplay start.
void fill_peer_bind_from_join() {
  // Derived from the endpoints, the role and the room size, so it has to run again after any of
  // them changed. It starts from empty fields; an endpoint that does not apply stays empty.
  PsxLobbyJoinInfo& j = g_lc.join;
  j.bind[0] = 0;
  j.peer[0] = 0;
  int n = room_size();
  if (using_server_input_relay()) {
    // Over a relay any free local port will do, and host and guest both talk to the relay's
    // address.
    copy_str(j.bind, "0.0.0.0:0");
    if (endpoint_port(j.host_endpoint))
      copy_str(j.peer, j.host_endpoint);
    else if (endpoint_port(j.guest_endpoint))
      copy_str(j.peer, j.guest_endpoint);
  } else if (g_lc.is_host) {
    copy_str(j.bind, g_lc.local_bind);
    // A host names a peer only in a room of two. In a larger room there is no single guest
    // address, so the guests have to reach the host.
    if (n <= 2 && endpoint_port(j.guest_endpoint)) copy_str(j.peer, j.guest_endpoint);
  } else if (n > 2) {
    // Several guests may sit on one machine or behind one router, so in a larger room each takes a
    // free port.
    copy_str(j.bind, "0.0.0.0:0");
    copy_str(j.peer, j.host_endpoint);
  } else {
    copy_str(j.bind, g_lc.local_bind);
    copy_str(j.peer, j.host_endpoint);
  }
}

void parse_slots_array(const char* json);

void handle_launch(const char* json) {
  PsxLobbyJoinInfo& j = g_lc.join;
  // A launch naming an endpoint no lobby may give is refused whole.
  char host_ep[sizeof j.host_endpoint], guest_ep[sizeof j.guest_endpoint], relay[64] = "";
  host_ep[0] = guest_ep[0] = 0;
  // Read into local buffers, so a refusal leaves the room's endpoints untouched. The three are
  // checked in turn and the first refused one ends the launch.
  if (!take_endpoint(json, "launch", "host_endpoint", host_ep, sizeof host_ep) ||
      !take_endpoint(json, "launch", "guest_endpoint", guest_ep, sizeof guest_ep) ||
      !take_endpoint(json, "launch", "relay_endpoint", relay, sizeof relay)) {
    copy_str(j.last_error, "missing_endpoints");
    g_lc.launch_pending = 0;
    return;
  }
  copy_str(j.host_endpoint, host_ep);
  copy_str(j.guest_endpoint, guest_ep);
  j.player_count = json_get_int(json, "player_count", j.player_count);
  j.max_slots = json_get_int(json, "max_slots", j.max_slots);
  j.session_id = json_get_int(json, "session_id", j.session_id);
  // Has to come before the relay decision below, which overrides the relay flag of these
  // capabilities.
  ingest_match_caps_from_json(json);
  char h[64];
  int port = endpoint_port(relay);
  if (relay[0] && port && endpoint_host(relay, h, sizeof h)) {
    unsigned o[4];
    const char* replacement = h;
    // The relay host may be one that only the server can use. A private address is kept. Otherwise
    // a private or loopback peer of our own lobby connection replaces it, or, for a loopback
    // relay, the host of the lobby URL: we reached the server there, so its relay should be there
    // too.
    if (!(parse_ipv4(h, o) && private_octets(o))) {
      unsigned w[4];
      if (g_lc.ws_peer[0] && ((parse_ipv4(g_lc.ws_peer, w) && private_octets(w)) || host_is_loopback_name(g_lc.ws_peer)))
        replacement = g_lc.ws_peer;
      else if (host_is_loopback_name(h) && g_lc.host[0] && !host_is_loopback_name(g_lc.host))
        replacement = g_lc.host;
    }
    if (strcmp(replacement, h) != 0) {
      char rewritten[80];
      int n = snprintf(rewritten, sizeof rewritten, "%s:%d", replacement, port);
      // The result has to fit the 64-byte buffer with its terminator; a longer one leaves the
      // relay as the server sent it.
      if (n >= 1 && n <= 63) {
        printf("psx_lobby: relay_endpoint %s \xe2\x86\x92 %s (WS peer/host)\n", relay, rewritten);
        fflush(stdout);
        copy_str(relay, rewritten);
      }
    }
    // With both endpoints equal and the flag set, using_server_input_relay answers true from here
    // on, and the bind and peer computed next follow from that.
    copy_str(j.host_endpoint, relay);
    copy_str(j.guest_endpoint, relay);
    if (!g_lc.caps.v) g_lc.caps.v = 1;
    g_lc.caps.force_input_relay = 1;
  } else if (g_lc.caps.v) {
    // No relay in this launch, so a flag left over from the room's settings must not send the
    // match to a relay that was not named.
    g_lc.caps.force_input_relay = 0;
  }
  fill_peer_bind_from_join();
  parse_slots_array(json);
  bool relay_mode = using_server_input_relay();
  int n = room_size();
  // The host of a larger direct match has no single peer to name, so a missing guest endpoint is
  // no error there.
  bool big = g_lc.is_host && n > 2 && !relay_mode;
  bool peer_missing = !j.peer[0] || endpoint_port(j.peer) == 0;
  char transport[24];
  json_get_str(json, "transport", transport, sizeof transport);
  if (strcmp(transport, "ice_p2p") == 0 && !relay_mode) {
    // The document mark the message once carried points nowhere here.
    fprintf(stderr, "psx_lobby: launch transport=ice_p2p refused \xe2\x80\x94 online lobbies require SFU (upgrade lobby "
                    "server)\n");
    fflush(stderr);
    copy_str(j.last_error, "sfu_required");
    g_lc.launch_pending = 0;
    return;
  }
  // Over a relay only the peer must be usable. Directly, the host endpoint has to be known, and in
  // addition a guest needs a usable peer, while the host of a two-player match needs the guest's
  // endpoint.
  bool complete = relay_mode ? !peer_missing
                             : j.host_endpoint[0] && (g_lc.is_host ? (big || j.guest_endpoint[0]) : !peer_missing);
  if (!complete) {
    copy_str(j.last_error, "missing_endpoints");
    g_lc.launch_pending = 0;
    return;
  }
  j.last_error[0] = 0;
  // Both flags are set before the probe is closed: lobby_ice_rtt_close would otherwise switch
  // signal_accept off. The ring is emptied of the probe's signals, so that the match starts with
  // its own.
  g_lc.launch_pending = 1;
  g_lc.waiting_rtt_suspended = 1;
  lobby_ice_rtt_close();
  rtt_probe_close();
  signals_clear();
  g_lc.signal_accept = 1;
  vnet_lan_beacon_close(&g_lan_beacon_pub);
  g_host_adv_state = 0;
  g_host_adv_deadline_ms = 0;
}

// The session BIOS the members' offers allow.
const char* settle_session_bios() {
  // One pass collects what the answer depends on: whether anyone is seated, whether somebody
  // cannot use scph1001, whether somebody prefers openbios, and whether the host offers scph1001
  // and prefers it.
  bool counted = false, blocker = false, prefer_open = false, host_scph = false;
  for (int i = 0; i < g_lc.member_count; ++i) {
    const PsxLobbyMember& m = g_lc.members[i];
    if (!m.player_id[0] && !m.display_name[0]) continue;
    counted = true;
    // A member who sent no offer counts as unable, so the outcome falls to the BIOS that needs
    // nothing from the player.
    if (!m.has_bios_offer || !m.can_scph1001) blocker = true;
    if (m.has_bios_offer && m.prefer_openbios) prefer_open = true;
    if (g_lc.host_player_id[0] && strcmp(m.player_id, g_lc.host_player_id) == 0 && m.has_bios_offer &&
        m.can_scph1001 && !m.prefer_openbios)
      host_scph = true;
  }
  const PsxLobbyBiosOffer& local = g_lc.bios_offer;
  // Rule without regard to the local offer. Two members who can both use scph1001 and do not
  // object give "scph1001"; if a guest prefers openbios the host's wish decides; one member who
  // cannot use it gives "openbios".
  auto rule1 = [&] { return !counted || blocker || (prefer_open && !host_scph) ? "openbios" : "scph1001"; };
  if (!local.valid) return rule1();
  // The local offer is looked at first because it may be newer than the member list. A local wish
  // for openbios yields only when this machine can run scph1001, nobody blocks it and the host
  // wants it.
  if (local.prefer_openbios) return local.can_scph1001 && !blocker && host_scph ? "scph1001" : "openbios";
  if (!local.can_scph1001) return "openbios";
  if (g_lc.is_host) return blocker ? "openbios" : "scph1001";
  return rule1();
}

// ---------------------------------------------------------------- rooms ----

int spectator_base() { return g_lc.join.spectator_slot_base > 0 ? g_lc.join.spectator_slot_base : 64; }

bool is_spectator_seat(int seat) {
  // Four seats from the base on: 64 to 67 with the default base. The base may differ between
  // servers, so seat numbers are compared through this function.
  int base = spectator_base();
  return seat >= base && seat <= base + 3;
}

// Covers the eight seats the protocol can name, not the number of slots the current room has.
bool is_player_seat(int seat) { return seat >= 0 && seat <= 7; }

void parse_seat_element(const char* elem, int index, int spectator) {
  PsxLobbyMember& m = g_lc.members[index];
  // The place still holds the previous list's member, so it is cleared before the fields are read.
  m = PsxLobbyMember{};
  m.spectator = spectator;
  m.can_openbios = 1;
  // A seat without a number takes its place in the combined list.
  m.slot = json_get_int(elem, "slot", index);
  json_get_str(elem, "player_id", m.player_id, sizeof m.player_id);
  json_get_str(elem, "display_name", m.display_name, sizeof m.display_name);
  m.ready = json_get_bool(elem, "ready", 0);
  char obj[512];
  if (json_extract_object(elem, "bios_offer", obj, sizeof obj)) {
    // The offer's mere presence is recorded apart from its values, because settle_session_bios
    // treats a missing offer differently from one that says no.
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
  // The server's list is what fixes our own seat, ready state and role, so a move decided by the
  // server takes effect here.
  if (g_lc.player_id[0] && strcmp(g_lc.player_id, m.player_id) == 0) {
    g_lc.local_ready = m.ready;
    g_lc.join.local_slot = m.slot;
    g_lc.join.local_is_spectator = spectator;
  }
}

void parse_slots_array(const char* json) {
  // The list is replaced, not merged: an op without the arrays leaves no members. handle_created
  // depends on that to notice that it has to seat the host itself.
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  g_lc.join.local_is_spectator = 0;
  PsxLobbyJoinInfo& j = g_lc.join;
  j.allow_spectators = json_get_bool(json, "allow_spectators", j.allow_spectators);
  j.max_spectators = json_get_int(json, "max_spectators", j.max_spectators);
  j.spectator_count = json_get_int(json, "spectator_count", j.spectator_count);
  j.spectator_relay_base = json_get_int(json, "spectator_relay_base", j.spectator_relay_base);
  // Absent means no here, while the neighbouring members keep their earlier value when the op
  // leaves them out.
  j.host_spectates = json_get_bool(json, "host_spectates", 0);
  j.spectator_slot_base = json_get_int(json, "spectator_slot_base", spectator_base());
  int count = 0;
  char elem[768];
  // The position in this table is also the spectator flag given to parse_seat_element. Players
  // come first, so with twelve places taken it is spectators who are left out.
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
  // For a room that ended on the server's side. It closes no probe itself: with in_lobby cleared
  // the next pump does that. The join record goes as well, including the last error.
  chat_clear();
  g_lc.waiting_rtt_suspended = 0;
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
  // Not every op names the host, so an absent id keeps the one known.
  if (id[0]) copy_str(g_lc.host_player_id, id);
}

// What created and joined share: the room is entered afresh and the join
// record takes the room's id, session and endpoints.
void enter_room(const char* json, int is_host) {
  // Latencies and chat belong to the room left behind. Since psx_lobby_note_seat_latency only lets
  // values rise, this reset is also what allows lower numbers in the new room.
  seat_latency_reset();
  chat_clear();
  g_lc.in_lobby = 1;
  g_lc.is_host = is_host;
  g_lc.join.valid = 1;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  PsxLobbyJoinInfo& j = g_lc.join;
  json_get_str(json, "lobby_id", j.lobby_id, sizeof j.lobby_id);
  j.session_id = json_get_int(json, "session_id", 1);
  // Seat to assume until the member list says otherwise.
  j.local_slot = json_get_int(json, "local_slot", is_host ? 0 : 1);
  const char* op = is_host ? "created" : "joined";
  (void)take_endpoint(json, op, "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
  (void)take_endpoint(json, op, "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
}

void handle_created(const char* json) {
  enter_room(json, 1);
  // Starts the search for a public address. It is not done here, so the credentials requested at
  // the welcome get up to 500 ms to arrive first.
  g_host_adv_state = 1;
  g_host_adv_deadline_ms = now_ms() + 500;
  PsxLobbyJoinInfo& j = g_lc.join;
  j.player_count = 1;
  j.max_slots = json_get_int(json, "max_slots", g_lobby_max_slots);
  j.last_error[0] = 0;
  // We created the room, so we are its host unless the op names another id, which the next line
  // then takes.
  if (g_lc.player_id[0]) copy_str(g_lc.host_player_id, g_lc.player_id);
  ingest_host_player_id(json);
  ingest_match_caps_from_json(json);
  fill_peer_bind_from_join();
  parse_slots_array(json);
  // Some answers carry no member list. The host is then entered by hand, so that the room is not
  // shown empty until the first update.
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
  ingest_match_caps_from_json(json);
  // After the role, the counts and the capabilities are in place, because the bind and peer depend
  // on all three.
  fill_peer_bind_from_join();
  parse_slots_array(json);
}

void handle_lobby_update(const char* json) {
  g_lc.in_lobby = 1;
  PsxLobbyJoinInfo& j = g_lc.join;
  // A refused endpoint keeps the one the room had.
  (void)take_endpoint(json, "lobby_update", "host_endpoint", j.host_endpoint, sizeof j.host_endpoint);
  (void)take_endpoint(json, "lobby_update", "guest_endpoint", j.guest_endpoint, sizeof j.guest_endpoint);
  j.player_count = json_get_int(json, "player_count", j.player_count);
  j.max_slots = json_get_int(json, "max_slots", j.max_slots);
  // A launch carries the match's fresh session id. A room update still on
  // the way (a member's ready sent as the host started) carries the room's:
  // it must not change the id of a launch not yet taken, or the two peers
  // could start one match under different ids.
  if (!g_lc.launch_pending) j.session_id = json_get_int(json, "session_id", j.session_id);
  // Absent counts as not ready, so an old "all ready" cannot survive an update that says nothing.
  g_lc.all_ready = json_get_bool(json, "all_ready", 0);
  ingest_host_player_id(json);
  // The host may change during a room's life. Both ids must be known for the comparison, or two
  // empty ones would make this player host.
  if (g_lc.host_player_id[0] && g_lc.player_id[0]) g_lc.is_host = strcmp(g_lc.host_player_id, g_lc.player_id) == 0;
  ingest_match_caps_from_json(json);
  fill_peer_bind_from_join();
  parse_slots_array(json);
}

// ---------------------------------------------------------------- lists ----

void lobby_row_lan_fingerprint(const PsxLobbyListRow& row, char* out, size_t cap) {
  // Joins a row's local endpoints as "a|b|c" to compare two lists of the same room. Four entries
  // of 63 characters and three separators are 255, which fits the 256-byte buffers of the callers.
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
      // An object or nested array here means another format; the endpoints read so far are kept.
      if (*p == '{' || *p == '[') return;  // not an array of strings
      ++p;
      continue;
    }
    const char* close = json_string_end(p, end);
    if (!close) return;
    size_t n = static_cast<size_t>(close - p - 1);
    if (n > 0) {
      if (n > 63) n = 63;
      // Copied as raw bytes without decoding escapes, which an address does not contain. Longer
      // texts are cut at 63.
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
      // A player without a name cannot be shown. The count is not raised, so the next element
      // reuses the place.
      if (!p.display_name[0]) continue;
      // Players of another game are left out, but only if both names are known; somebody whose
      // game is not told is still listed.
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
  // If memory runs out only the remembered round trips are lost, and the rows are measured again.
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
  // Taken and cleared in one step, so one request causes one full measurement and later lists go
  // back to keeping known numbers.
  bool fresh = g_lc.list_fresh_requested != 0;
  g_lc.list_fresh_requested = 0;
  g_lc.lobby_count = 0;
  JsonArrayIter it = json_array_begin(json, "lobbies");
  // Without the array the lobby list ends up empty, since the count was already reset.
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
        // A number is carried over only if room, host address and local endpoints are all
        // unchanged; after a change the old time might belong to a different path.
        if (strcmp(old[i].lobby_id, row.lobby_id) == 0 && strcmp(old[i].host_endpoint, row.host_endpoint) == 0 &&
            strcmp(old[i].lan_fp, fp) == 0) {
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
    for (int i = 0; i < g_lc.lobby_count; ++i) {
      const PsxLobbyListRow& row = g_lc.lobbies[i];
      if (row.rtt_ms < 0 && (row.host_endpoint[0] || row.lan_count > 0)) {
        lobby_list_rtt_start(0);
        break;
      }
    }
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
  // With a signed-in account its session text goes along, so that the server can tie this
  // connection to the account.
  if (session && session[0]) {
    std::unique_ptr<char[]> sess(new (std::nothrow) char[2048]);
    if (!sess) return -1;
    json_escape(session, sess.get(), 2048);
    ok = format_op(text, sizeof text, "{\"op\":\"hello\",\"display_name\":\"%s\",\"game_name\":\"%s\",\"session\":\"%s\"}",
                   name, game, sess.get());
  } else {
    ok = format_op(text, sizeof text, "{\"op\":\"hello\",\"display_name\":\"%s\",\"game_name\":\"%s\"}", name, game);
  }
  // A session too long for one slot stops the hello altogether; a cut one would be broken JSON.
  if (!ok) return -1;
  return queue_and_flush(text);
}

int queue_list_request() {
  char game[136], version[72], text[512];
  json_escape(g_lc.game_name, game, sizeof game);
  const char* v = g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion;
  // A "dev" build asks without a version and so gets the rooms of all versions, matching the
  // filter in handle_lobby_list.
  if (strcmp(v, "dev") == 0) {
    if (g_lc.game_name[0])
      format_op(text, sizeof text, "{\"op\":\"list\",\"game_name\":\"%s\"}", game);
    else
      format_op(text, sizeof text, "{\"op\":\"list\"}");
  } else {
    json_escape(v, version, sizeof version);
    format_op(text, sizeof text, "{\"op\":\"list\",\"game_name\":\"%s\",\"game_version\":\"%s\"}", game, version);
  }
  // Left in the queue: psx_lobby_request_list flushes it right away, the welcome leaves it to the
  // next pump.
  return queue_send(text);
}

void handle_welcome(const char* json) {
  // The id has to be stored first, since seats and chat lines are recognised by it. Then the old
  // automatch state is dropped, we introduce ourselves, and the list is requested after the hello.
  json_get_str(json, "player_id", g_lc.player_id, sizeof g_lc.player_id);
  am_reset_connection();
  queue_hello();
  printf("psx_lobby: hello as \"%s\" for game \"%s\"\n", g_lc.display_name,
         g_lc.game_name[0] ? g_lc.game_name : "(none)");
  fflush(stdout);
  queue_list_request();
  // The hello is flushed at once and a failed write drops the connection, so this is asked again
  // before marking a request as pending.
  if (psx_lobby_connected()) {
    if (queue_send("{\"op\":\"get_turn_credentials\"}") == 0) g_lc.turn_pending = 1;
  }
}

void handle_error(const char* json) {
  // Automatch codes are taken out first, so that they do not appear as the room's last error.
  if (automatch_handle_error(json)) return;
  json_get_str(json, "code", g_lc.join.last_error, sizeof g_lc.join.last_error);
  static const char* const kLobbyCodes[] = {"bad_password",    "full",         "gone",          "already_in_lobby",
                                            "lobby_limit",     "version_mismatch", "game_mismatch", "disc_mismatch"};
  bool lobby_code = false;
  for (const char* c : kLobbyCodes) lobby_code = lobby_code || strcmp(c, g_lc.join.last_error) == 0;
  // Outside a room any error means that create or join failed. Inside one, only the listed codes
  // invalidate the join record; others, such as a refused chat line, leave the room as it is.
  if (!g_lc.in_lobby || lobby_code) g_lc.join.valid = 0;
}

void handle_server_json(const char* text) {
  g_test_handled_count++;
  // Longer names are cut at 31 characters; an absent one stays empty and matches nothing below.
  char op[32] = "";
  json_get_str(text, "op", op, sizeof op);
  if (strcmp(op, "welcome") == 0) {
    handle_welcome(text);
  } else if (strcmp(op, "turn_credentials") == 0) {
    handle_turn_credentials(text);
  } else if (strcmp(op, "lobby_list") == 0) {
    handle_lobby_list(text);
  } else if (strcmp(op, "created") == 0) {
    handle_created(text);
  } else if (strcmp(op, "joined") == 0) {
    // Looked at before the reset, which forgets the match: a join that arrives while an offer is
    // found or accepted is the match's own room.
    g_am.room = g_am.state == 2 || g_am.state == 3 ? 1 : 0;
    am_reset_match();
    g_am.state = 0;
    handle_joined(text);
  } else if (strcmp(op, "lobby_update") == 0) {
    handle_lobby_update(text);
  } else if (strcmp(op, "launch") == 0) {
    handle_launch(text);
  } else if (strcmp(op, "seat_swap_ask") == 0) {
    g_lc.swap_incoming = 1;
    json_get_str(text, "asker_player_id", g_lc.swap_asker_id, sizeof g_lc.swap_asker_id);
    json_get_str(text, "asker_name", g_lc.swap_asker_name, sizeof g_lc.swap_asker_name);
    g_lc.swap_from_slot = json_get_int(text, "from_slot", -1);
  } else if (strcmp(op, "seat_swap_result") == 0) {
    g_lc.swap_outgoing = json_get_bool(text, "accept", 0) ? 2 : -1;
  } else if (strcmp(op, "server_chat") == 0) {
    handle_chat(text, true);
  } else if (strcmp(op, "chat") == 0) {
    handle_chat(text, false);
  } else if (strcmp(op, "signal") == 0) {
    handle_signal(text);
  } else if (automatch_handle_op(op, text)) {
  } else if (strcmp(op, "error") == 0) {
    handle_error(text);
  } else if (strcmp(op, "lobby_closed") == 0 || strcmp(op, "left") == 0 || strcmp(op, "kicked") == 0) {
    // Three reasons, one result: the room is over for us. The connection itself stays up.
    am_reset_match();
    g_am.state = 0;
    g_am.room = 0;
    lobby_end();
  }
  // Any other op (host_endpoint_ok among them) is ignored.
}

// ---------------------------------------------------------- frames ----

// Parses the complete frames at the front of frame_buf. A server never
// masks its frames and the buffer cannot hold a 64-bit length, so either
// means the stream is not what it should be: the connection is dropped.
// Handles the complete frames in frame_buf, at most *budget of them (each
// one taken off the budget); the rest wait for the next call.
void drain_ws_pending(int* budget = nullptr) {
  std::unique_ptr<char[]> text;
  // The descriptor is checked on each round because the handler of the last frame may have dropped
  // the connection and reset this buffer.
  while (g_lc.frame_len >= 2 && g_lc.fd >= 0 && (!budget || *budget > 0)) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(g_lc.frame_buf);
    int opcode = b[0] & 0x0F;
    uint8_t code = b[1] & 0x7F;
    if ((b[1] & 0x80) || code == 127) {
      lobby_disconnect_internal();
      return;
    }
    size_t header = 2;
    // The second byte holds the length up to 125. 126 means that two bytes follow with the high
    // one first: 01 00 is 256, and the header is then 4 bytes long.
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
    // The frame is not complete yet. Nothing was consumed, so the next call starts with the same
    // header again.
    if (g_lc.frame_len < header + len) return;
    // Counted for every complete frame, whatever its opcode, so a stream of frames without text is
    // limited too.
    if (budget) --*budget;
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
    // Opcode 8 is the close frame. Frames of other opcodes were just taken off the buffer and are
    // otherwise ignored.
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
  // A bracketed IPv6 host is full of colons, so a port is not looked for there: the whole
  // authority is kept as the host, with the default port.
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
      // Tested inside the loop, so v cannot overflow on a long run of digits.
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

// Worker thread only. Returns a descriptor, -2 when the name lookup fails, or -3 when no address
// could be connected.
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
  // The cancel flag is looked at between addresses, so a disconnect does not have to wait for all
  // of them to time out.
  for (addrinfo* ai = res; ai && !g_connect_cancel.load(); ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) continue;
    // Non-blocking just for the connect, so that poll can limit the wait; a blocking connect could
    // take far longer.
    lc_set_nonblocking(s, true);
    int r = connect(s, ai->ai_addr, ai->ai_addrlen);
    bool ok = r == 0;
    if (!ok && (errno == EINPROGRESS || errno == EAGAIN)) {
      pollfd pfd{s, POLLOUT, 0};
      int pr;
      do {
        pr = poll(&pfd, 1, kConnectWaitMs);
      } while (pr < 0 && errno == EINTR);
      // Writable means the attempt is over, not that it succeeded. SO_ERROR tells the outcome.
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
  // The worker's next steps expect a blocking socket; lobby_finish_connect_worker makes it
  // non-blocking for the pump.
  lc_set_nonblocking(fd, false);
  return fd;
}

// Asked before and after the slow steps. Either a raised cancel flag or a newer generation means
// that nobody wants this result any more.
bool worker_current(int gen) { return !g_connect_cancel.load() && gen == g_connect_gen.load(); }

void* lobby_connect_worker(void* arg) {
  // Takes over the arguments, so they are freed on every way out of the function.
  std::unique_ptr<WorkerArgs> a(static_cast<WorkerArgs*>(arg));
  int fd = lobby_tcp_connect(a.get());
  int rc = 0;
  VnetTls* tls = nullptr;
  char key_text[32] = "";
  if (fd < 0) {
    // After a cancel the failure is reported as -1, since the real cause no longer matters.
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
      // The key is sent here and published below, because the pump needs it to check the server's
      // answer. A request that does not fit is not sent.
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
    // The TLS connect and the send can take seconds. If the attempt was given up meanwhile, the
    // connection is closed here rather than handed over.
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
  // Last of all: once this is seen, the caller reads the globals above, and the thread does not
  // touch them any more.
  g_connect_worker_done.store(1);
  return nullptr;
}

void lobby_finish_connect_worker() {
  // Joined before the results are read. The thread has already stored `done`, so this wait is
  // short.
  if (g_connect_thread_valid) {
    pthread_join(g_connect_thread, nullptr);
    g_connect_thread_valid = false;
  }
  int rc = g_connect_worker_rc;
  int gen = g_connect_worker_gen;
  int fd = g_connect_worker_fd;
  VnetTls* tls = g_connect_worker_tls;
  // The globals are emptied before the result is judged, so the stream and the descriptor have one
  // owner: the locals here, and then either g_lc or the clean-up below.
  g_connect_worker_tls = nullptr;
  g_lc_tcp_connecting = false;
  g_connect_worker_done.store(0);
  g_connect_worker_fd = -1;
  // A result of an older attempt, or a failed one. The descriptor is closed here because nobody
  // else knows it.
  if (gen != g_connect_gen.load() || rc != 0) {
    vnet_tls_free(tls);
    if (fd >= 0) close(fd);
    return;
  }
  g_lc.fd = fd;
  g_lc.tls = tls;
  copy_str(g_lc.ws_key, g_connect_worker_key);
  // From here on the pump reads the socket and must not wait on it.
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
  // The upgrade request went out in the worker; the time limit of pump_upgrade counts from the
  // moment the connection is taken over.
  g_upgrade_since_ms = now_ms();
}

// Ends any connection or attempt and may be called at any time, also from inside a message
// handler. Code that runs after a possible call has to look at fd again, as the record has been
// reset.
void lobby_disconnect_internal() {
  g_connect_cancel.store(1);
  g_lc_tcp_connecting = false;
  g_connect_gen.store(next_gen(g_connect_gen.load()));
  // Only a worker that has finished is joined; a running one is not waited for. Its result is
  // picked up by a later pump or connect and discarded, because the generation has moved on.
  if (g_connect_worker_done.load()) lobby_finish_connect_worker();
  am_reset_connection();
  lobby_probes_close_all();
  g_turn_retry_after_ms = 0;
  // Closed before the reset below, which overwrites the descriptor and the stream pointer.
  lc_close_transport();
  lobby_client_reset_keep_identity();
}

// Header names are compared without regard to case, and the colon must follow at once, so a longer
// name with the same beginning does not match.
bool header_name_is(const char* line, const char* name) {
  size_t n = strlen(name);
  return strncasecmp(line, name, n) == 0 && line[n] == ':';
}

// The upgrade counts only as a 101 status line with the accept value of the
// key this client sent.
bool upgrade_response_ok(const char* resp) {
  if (strncmp(resp, "HTTP/1.1 101", 12) != 0 && strncmp(resp, "HTTP/1.0 101", 12) != 0) return false;
  // The status has to end after its three digits; "1012" is not 101.
  if (resp[12] != ' ' && resp[12] != '\r') return false;
  char expected[32];
  if (vnet_ws_accept_key(g_lc.ws_key, expected) != 0) return false;
  // Goes from line end to line end, starting behind the status line, and stops at the empty line
  // so that frame bytes after the headers are not read as headers.
  for (const char* line = strstr(resp, "\r\n"); line; line = strstr(line, "\r\n")) {
    line += 2;
    if (line[0] == '\r') break;
    if (!header_name_is(line, "Sec-WebSocket-Accept")) continue;
    const char* v = line + strlen("Sec-WebSocket-Accept:");
    while (*v == ' ' || *v == '\t') ++v;
    const char* e = strstr(v, "\r\n");
    if (!e) return false;
    while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
    // The value must equal the expected one in length and in every byte; base64 is case-sensitive.
    // Blanks around it were removed before.
    return static_cast<size_t>(e - v) == strlen(expected) && memcmp(v, expected, strlen(expected)) == 0;
  }
  return false;
}

void pump_upgrade() {
  // A server that accepted but never answers the upgrade is given up.
  if (now_ms() - g_upgrade_since_ms >= kUpgradeWaitMs) {
    fprintf(stderr, "psx_lobby: no WebSocket upgrade answer from %s:%d within %d ms; giving up\n", g_lc.host,
            g_lc.port, kUpgradeWaitMs);
    fflush(stderr);
    lobby_disconnect_internal();
    return;
  }
  // One byte is kept for the terminator that strstr needs below.
  size_t room = kRecvBuf - 1 - g_lc.upgrade_len;
  if (room == 0) {
    lobby_disconnect_internal();
    return;
  }
  long r = lc_recv(g_lc.upgrade_buf + g_lc.upgrade_len, room);
  // Nothing arrived yet; the next pump continues, until the time limit above is reached.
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
  // The server may send its first frames together with the answer. What follows the empty line is
  // moved to frame_buf, or the start of the stream would be lost.
  size_t head = static_cast<size_t>(blank + 4 - g_lc.upgrade_buf);
  size_t rest = g_lc.upgrade_len - head;
  memcpy(g_lc.frame_buf, g_lc.upgrade_buf + head, rest);
  g_lc.frame_len = rest;
  g_lc.upgrade_len = 0;
  // Texts queued while connecting go out now, and the frames that came along are handled in the
  // same call.
  if (flush_queue() != 0) return;
  int budget = kPumpFrames;
  drain_ws_pending(&budget);
}

// One launcher frame never waits on the server: a call handles at most
// kPumpFrames frames and reads at most kPumpBytes; what is left stays in the
// buffer or the socket for the next call.
void pump_frames() {
  if (flush_queue() != 0) return;
  int budget = kPumpFrames;
  size_t read = 0;
  // Frames that the last call's budget left in the buffer come before new bytes, which also makes
  // room for the read.
  drain_ws_pending(&budget);
  // Each condition ends the reading for its own reason: the connection was dropped by a handler,
  // the call's share of frames or bytes is used up, or there is no space to read into.
  while (g_lc.fd >= 0 && g_lc.ws_open && budget > 0 && read < kPumpBytes && g_lc.frame_len < kRecvBuf) {
    long r = lc_recv(g_lc.frame_buf + g_lc.frame_len, kRecvBuf - g_lc.frame_len);
    if (r == -2) return;
    if (r <= 0) {
      lobby_disconnect_internal();
      return;
    }
    g_lc.frame_len += static_cast<uint64_t>(r);
    read += static_cast<size_t>(r);
    drain_ws_pending(&budget);
  }
  // With budget left every complete frame was handled: a full buffer holds
  // a frame that can never complete.
  if (g_lc.fd >= 0 && budget > 0 && g_lc.frame_len >= kRecvBuf) lobby_disconnect_internal();
}

}  // namespace

extern "C" {

const char* psx_lobby_default_url(void) {
  // Worked out on the first call and kept, so a later change of the environment variable has no
  // effect, and the returned pointer stays valid.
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

// Starts an attempt and returns at once: 0 when started or when one is already open or running, -1
// for a bad URL, -3 when memory or the thread is missing. Success shows later through the pump.
int psx_lobby_connect(const char* url) {
  if ((g_lc.tcp_connected && g_lc.fd >= 0) || g_lc_tcp_connecting) return 0;
  if (!url) url = psx_lobby_default_url();
  char host[128], path[128];
  int port = 0, tls = 0;
  if (parse_url(url, host, sizeof host, &port, path, sizeof path, &tls) != 0) return -1;
  // A worker left from a cancelled attempt is waited for, since it shares the hand-over globals
  // with the next one. The cancel flag shortens that to the step it is in.
  if (g_connect_thread_valid) {
    g_connect_cancel.store(1);
    pthread_join(g_connect_thread, nullptr);
    g_connect_thread_valid = false;
  }
  // Releases what that worker delivered. A result from before the last disconnect does not match
  // the generation and is closed.
  if (g_connect_worker_done.load()) lobby_finish_connect_worker();
  lobby_probes_close_all();
  g_turn_retry_after_ms = 0;
  lc_close_transport();
  lobby_client_reset_keep_identity();
  copy_str(g_lc.host, host);
  copy_str(g_lc.path, path);
  g_lc.port = port;
  g_lc.use_tls = tls;
  // Cleared only after the old worker was joined; otherwise it would take itself for the current
  // one as far as this flag goes.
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
    // No thread took the arguments over, so they are still ours to free.
    delete args;
    g_lc_tcp_connecting = false;
    return -3;
  }
  g_connect_thread_valid = true;
  return 0;
}

void psx_lobby_disconnect(void) { lobby_disconnect_internal(); }

// True from the hand-over on, before the upgrade is answered. Senders use this test because their
// texts may wait in the queue; psx_lobby_ws_open tells whether they can leave.
int psx_lobby_connected(void) { return g_lc.tcp_connected && g_lc.fd >= 0; }

int psx_lobby_connecting(void) {
  // Also true while a cancelled worker is still winding down and has not been joined.
  return g_lc_tcp_connecting || g_connect_thread_valid || g_connect_worker_done.load() ? 1 : 0;
}

int psx_lobby_ws_open(void) { return g_lc.ws_open && g_lc.fd >= 0; }

void psx_lobby_pump(void) {
  // The automatch probe has its own socket and is served first, even without a lobby connection.
  am_probe_pump();
  if (g_connect_worker_done.load()) lobby_finish_connect_worker();
  if (!g_lc.tcp_connected || g_lc.fd < 0) return;
  if (!g_lc.ws_open) {
    pump_upgrade();
    return;
  }
  pump_frames();
  // Handling the frames may have ended the connection, and the services below assume one.
  if (!g_lc.tcp_connected || g_lc.fd < 0) return;
  lobby_services_pump();
}

// ---- Identity

void psx_lobby_set_display_name(const char* name) {
  if (!name) return;
  char next[64];
  copy_str(next, name);
  bool changed = strcmp(next, g_lc.display_name) != 0;
  memcpy(g_lc.display_name, next, sizeof next);
  // The server learns a new name only through another hello; an unchanged one sends nothing.
  if (changed && psx_lobby_connected()) queue_hello();
}

const char* psx_lobby_display_name(void) { return g_lc.display_name; }
const char* psx_lobby_player_id(void) { return g_lc.player_id; }

void psx_lobby_set_game_identity(const char* name, const char* version) {
  copy_str(g_lc.game_name, name ? name : "");
  // Stored only. The server hears of it with the next op that carries the game, such as a list,
  // create or join.
  copy_str(g_lc.game_version, version && version[0] ? version : kDefaultVersion);
}

const char* psx_lobby_game_version(void) { return g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion; }

void psx_lobby_set_disc_fp(const char* text) {
  // Cleared first, so a text of the wrong length or with a non-hex character leaves no fingerprint
  // rather than the old one. A good one is stored in lower case.
  g_lc.disc_fp[0] = 0;
  if (!text || strlen(text) != 64) return;
  for (int i = 0; i < 64; ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return;
  for (int i = 0; i < 64; ++i) g_lc.disc_fp[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
  g_lc.disc_fp[64] = 0;
}

const char* psx_lobby_disc_fp(void) { return g_lc.disc_fp; }

int psx_lobby_request_list(void) {
  // Makes the next list measure all rows anew, unlike the list the welcome asks for, which keeps
  // known numbers.
  g_lc.list_fresh_requested = 1;
  int queued = queue_list_request();
  int flushed = flush_queue();
  return queued != 0 ? -1 : flushed;
}

// ---- Lists

int psx_lobby_list_count(void) { return g_lc.lobby_count; }

int psx_lobby_list_get(int i, PsxLobbyListRow* out) {
  // The row is copied out, so the caller's copy stays as it is when the next list replaces the
  // table.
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
    // v may point at g_lc.game_version itself. The copy avoids a memcpy onto the same memory.
    char v_copy[32];
    copy_str(v_copy, v);
    copy_str(g_lc.game_name, game_name);
    copy_str(g_lc.game_version, v_copy);
    send_game = g_lc.game_name;
    send_version = g_lc.game_version;
  } else {
    // Without a game name the stored identity is sent but not changed; a version given by the
    // caller is then used for this room alone.
    send_game = g_lc.game_name[0] ? g_lc.game_name : "Game";
    send_version = game_version && game_version[0] ? game_version
                   : g_lc.game_version[0]          ? g_lc.game_version
                                                   : kDefaultVersion;
  }
  copy_str(g_lc.local_bind, host_bind && host_bind[0] ? host_bind : "0.0.0.0:7777");
  g_lc.join.last_error[0] = 0;
  char suffix[768] = "";
  // Capabilities are taken over only when marked as set; otherwise the suffix stays empty and the
  // op carries none.
  if (caps && caps->v) {
    g_lc.caps = *caps;
    append_match_caps_json(caps, suffix, sizeof suffix);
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
  // 0 means that the request is on its way or queued. The room exists once the server answers with
  // "created", or last_error tells why not.
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_join(const char* lobby_id, const char* password, const char* guest_bind) {
  if (!psx_lobby_connected() || !lobby_id) return -1;
  // Another default port than the host's, so two copies on one machine do not collide.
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
  // The result is ignored: the room is left locally whether or not the server could be told. The
  // join record keeps its contents, so in_lobby is what tells that we are outside.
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
  chat_clear();
  signals_clear();
  g_lc.signal_accept = 0;
  g_lc.waiting_rtt_suspended = 0;
  lobby_probes_close_all();
  return 0;
}

int psx_lobby_kick(int seat) {
  // Checked here so that a guest's call sends nothing; the member list changes when the server
  // sends its update.
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host || !psx_lobby_seat_valid(seat)) return -1;
  char text[64];
  format_op(text, sizeof text, "{\"op\":\"kick\",\"slot\":%d}", seat);
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_move_member(int from, int to) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host || from < 0 || to < 0) return -1;
  // A player may go to any spectator seat or to another player seat, and a spectator likewise the
  // other way round. Moving onto the same seat, or to a number between the two ranges, is refused.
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
  // One request at a time, because the answer does not say which request it belongs to.
  if (g_lc.swap_outgoing == 1) return -1;
  char text[80];
  format_op(text, sizeof text, "{\"op\":\"seat_swap_request\",\"target_slot\":%d}", target);
  if (queue_and_flush(text) != 0) return -1;  // a dropped request is not pending
  g_lc.swap_outgoing = 1;
  return 0;
}

int psx_lobby_seat_swap_incoming(char* name, size_t size, int* seat) {
  // Only looks at the request; it stays open until psx_lobby_seat_swap_respond or the end of the
  // room.
  if (!g_lc.swap_incoming) return 0;
  if (name && size) copy_cut(name, size, g_lc.swap_asker_name);
  if (seat) *seat = g_lc.swap_from_slot;
  return 1;
}

int psx_lobby_seat_swap_respond(int accept) {
  if (!g_lc.swap_incoming) return -1;
  // Taken back before the connection is checked, so a question that can no longer be answered does
  // not stay on the screen.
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
  // Removes an answer that was shown; a request still waiting is kept, or a second one could be
  // sent beside it.
  if (g_lc.swap_outgoing != 1) g_lc.swap_outgoing = 0;
}

int psx_lobby_set_ready(int ready) {
  if (!psx_lobby_connected() || !g_lc.in_lobby) return -1;
  auto tf = [](int v) { return v ? "true" : "false"; };
  char card[96] = "";
  // The offers travel with the ready state, so a changed offer reaches the room with the next call
  // of this function.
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
  // An offer that can use neither BIOS makes no sense to the room, so openbios is assumed to be
  // available.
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
  // The number a spectator uses towards the relay: with spectator base 64 and relay base 8, seat
  // 66 becomes 10. -1 for players, and when the server named no relay base.
  if (g_lc.join.local_is_spectator && g_lc.join.spectator_relay_base > 0 && off >= 0 && off <= 3)
    return g_lc.join.spectator_relay_base + off;
  return -1;
}

int psx_lobby_seat_valid(int seat) { return is_player_seat(seat) || is_spectator_seat(seat) ? 1 : 0; }
int psx_lobby_in_lobby(void) { return g_lc.in_lobby; }
int psx_lobby_is_host(void) { return g_lc.is_host; }
const char* psx_lobby_host_player_id(void) { return g_lc.host_player_id; }
const PsxLobbyJoinInfo* psx_lobby_join_info(void) { return &g_lc.join; }
void psx_lobby_clear_last_error(void) { g_lc.join.last_error[0] = 0; }
int psx_lobby_member_count(void) { return g_lc.member_count; }

int psx_lobby_member_get(int i, PsxLobbyMember* out) {
  if (!out || i < 0 || i >= g_lc.member_count) return 0;
  *out = g_lc.members[i];
  return 1;
}

// Index into seat_latency_ms, or -1 for a seat that has none.
static int latency_index(int seat) {
  // Player seats map to themselves and spectator seats to 8 and up: with base 64, seat 65 gives 9.
  if (is_player_seat(seat)) return seat;
  if (is_spectator_seat(seat)) return 8 + seat - spectator_base();
  return -1;
}

int psx_lobby_member_latency_ms(int seat) {
  int idx = latency_index(seat);
  if (idx < 0) return -1;
  // There is no latency to ourselves, even if a number was stored for this seat.
  if (g_lc.in_lobby && seat == g_lc.join.local_slot) return -1;
  return g_lc.seat_latency_ms[idx];
}

void psx_lobby_note_seat_latency(int seat, int ms) {
  int idx = latency_index(seat);
  if (idx < 0) return;
  int v = ms > 0 ? ms : 0;
  // Keeps the highest value seen since the room was entered, whichever probe or report it came
  // from. The initial -1 is below every value, so the first one is always stored.
  if (g_lc.seat_latency_ms[idx] < v) g_lc.seat_latency_ms[idx] = v;
}

int psx_lobby_member_is_host(const PsxLobbyMember* member) {
  return member && member->player_id[0] && g_lc.host_player_id[0] &&
                 strcmp(member->player_id, g_lc.host_player_id) == 0
             ? 1
             : 0;
}

int psx_lobby_local_ready(void) { return g_lc.local_ready; }

// The server's flag alone is not enough: with one player in the room nobody is there to play
// against.
int psx_lobby_all_ready(void) { return g_lc.all_ready && g_lc.in_lobby && g_lc.join.player_count > 1 ? 1 : 0; }

// ---- Match capabilities and launch

const PsxLobbyMatchCaps* psx_lobby_match_caps(void) { return &g_lc.caps; }

int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host || !caps || !caps->v) return -1;
  char suffix[768] = "", text[1024];
  append_match_caps_json(caps, suffix, sizeof suffix);
  // Longer ops are refused here before the local record changes. After it the new values count
  // locally at once, without waiting for the room's update.
  if (!format_op(text, sizeof text, "{\"op\":\"set_match_caps\"%s}", suffix) || strlen(text) > 895) return -1;
  g_lc.caps = *caps;
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_request_start(const PsxLobbyMatchCaps* caps) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !g_lc.is_host) return -1;
  char suffix[768] = "", text[1024];
  PsxLobbyMatchCaps copy{};
  bool with_caps = caps && caps->v;
  if (with_caps) {
    copy = *caps;
    // The host settles the BIOS now if the caller left it open, so that all members start with the
    // same one. It is done on a copy, as the caller's record is const.
    if (!copy.session_bios[0]) copy_str(copy.session_bios, settle_session_bios());
    append_match_caps_json(&copy, suffix, sizeof suffix);
  }
  if (!format_op(text, sizeof text, "{\"op\":\"start\"%s}", suffix) || strlen(text) > 895) return -1;
  if (with_caps) g_lc.caps = copy;
  return queue_and_flush(text) == 0 ? 0 : -1;
}

int psx_lobby_settle_session_bios(char* out, size_t size) {
  // Both possible names have eight characters, so nine bytes hold either with its terminator.
  if (!out || size < 9) return -1;
  copy_cut(out, size, settle_session_bios());
  return 0;
}

int psx_lobby_launch_pending(void) { return g_lc.launch_pending; }

void psx_lobby_clear_launch_pending(void) {
  g_lc.launch_pending = 0;
  // launch_pending is already 0, so this close may switch signal acceptance off; it stays on while
  // waiting_rtt_suspended says that a match is running.
  lobby_ice_rtt_close();
  rtt_probe_close();
  if (!g_lc.waiting_rtt_suspended) g_lc.signal_accept = 0;
}

// ---- Chat, moderation, signals and credentials

int psx_lobby_send_chat(const char* text) {
  if (!psx_lobby_connected() || !g_lc.in_lobby || !text || !text[0]) return -1;
  // 520 bytes take about 518 escaped characters; a longer text is cut between two characters, not
  // refused.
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
  // The library builds the report and refuses one it cannot build; nothing is sent then. Beyond
  // that point the result is 0 even if the write fails.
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
    // Walks a list separated by semicolons. A null list runs no round and sends an empty array.
    const char* semi = strchr(p, ';');
    size_t n = semi ? static_cast<size_t>(semi - p) : strlen(p);
    bool last = semi == nullptr;
    char id[40];
    // Ids that are empty or longer than 39 characters are left out; the rest of the list still
    // counts.
    bool good = n >= 1 && n <= 39;
    if (good) {
      memcpy(id, p, n);
      id[n] = 0;
      char esc[84];
      json_escape(id, esc, sizeof esc);
      // The two quotes and, after the first entry, the comma. An entry that no longer fits is
      // passed over, while a shorter one behind it may still be taken.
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

// Signals are written directly and so go ahead of texts still queued, since the ICE exchange is
// waiting for them. Only before the upgrade do they take the queue.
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

// Takes one signal off the ring, the oldest first. The waiting room's ICE probe reads the same
// ring, so a signal goes to whichever of the two asks first.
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
// Off means that arriving ICE signals are dropped, not kept for later, so switch it on before the
// other side may start.
void psx_lobby_set_ice_signal_accept(int on) { g_lc.signal_accept = on != 0; }
int psx_lobby_ice_signal_accept(void) { return g_lc.signal_accept; }
int psx_lobby_signal_rejected_count(void) { return g_lc.signal_rejected; }

int psx_lobby_request_turn_credentials(void) {
  if (!psx_lobby_connected()) return -1;
  if (turn_record_live()) {
    int64_t now = wall_secs();
    // Credentials are used again as long as more than 60 seconds of life remain: with 86400
    // seconds they serve up to an age of 86339. A clock set back before the fetch time asks for
    // new ones.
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
    // Outdated credentials are forgotten here, and clearing the pending flag lets the pump ask
    // again. The returned record may therefore have ok at 0.
    if (now < g_lc.turn_fetched_at || now - g_lc.turn_fetched_at >= static_cast<int64_t>(g_lc.turn.ttl_secs)) {
      turn_clear();
      g_lc.turn_pending = 0;
    }
  }
  return &g_lc.turn;
}

// ---- Automatch

int psx_lobby_automatch_request_rulesets(void) {
  if (!psx_lobby_connected() || !g_lc.game_name[0]) return -1;
  // One request per connection; the flag falls back at the welcome and at a disconnect.
  if (g_am.rulesets_requested) return 0;
  char game[136], text[200];
  json_escape(g_lc.game_name, game, sizeof game);
  format_op(text, sizeof text, "{\"op\":\"automatch_rulesets\",\"game_name\":\"%s\"}", game);
  queue_send(text);
  g_am.rulesets_requested = 1;
  return 0;
}

int psx_lobby_automatch_available(void) { return g_am.rulesets_received && g_am.ruleset_count > 0 ? 1 : 0; }
int psx_lobby_automatch_ruleset_count(void) { return g_am.ruleset_count; }

int psx_lobby_automatch_ruleset_get(int index, PsxAutomatchRuleset* out) {
  if (!out || index < 0 || index >= g_am.ruleset_count) return 0;
  *out = g_am.rulesets[index];
  return 1;
}

int psx_lobby_automatch_queue(const char* ruleset_id, int mods_enabled, const char* mod_exempt) {
  // Without an id the first ruleset the server offered is used.
  if (!ruleset_id || !ruleset_id[0]) {
    if (g_am.ruleset_count <= 0 || !psx_lobby_connected() || !g_am.rulesets[0].id[0]) return -1;
    ruleset_id = g_am.rulesets[0].id;
  } else if (!psx_lobby_connected()) {
    return -1;
  }
  // One ticket at a time; the pending flag also covers the moment between the request and the
  // server's answer.
  if ((g_am.state >= 1 && g_am.state <= 3) || g_am.queue_pending) return -1;
  // The server pools players by disc, so a ticket without a full fingerprint is not sent.
  if (strlen(g_lc.disc_fp) != 64) {
    am_fail("this build cannot fingerprint its disc, so it cannot queue");
    return -1;
  }
  char exempt[768];
  size_t len = 0;
  exempt[len++] = '[';
  exempt[len] = 0;
  for (const char* p = mod_exempt; p && *p;) {
    // Exemptions are separated by semicolons or line feeds. Empty ones and those of 160 characters
    // or more are left out.
    size_t n = strcspn(p, ";\n");
    if (n > 0 && n < 160) {
      char piece[160], esc[328];
      memcpy(piece, p, n);
      piece[n] = 0;
      json_escape(piece, esc, sizeof esc);
      // Room for the quotes, a comma after the first entry and the closing bracket. Leaving one
      // out silently would declare less than is in use, so a list that is too long fails instead.
      size_t need = strlen(esc) + 2 + (len > 1 ? 1 : 0) + 1;
      if (len + need > 767) {
        am_fail("too many mod exemptions to declare");
        return -1;
      }
      len += static_cast<size_t>(snprintf(exempt + len, sizeof exempt - len, "%s\"%s\"", len > 1 ? "," : "", esc));
    }
    p += n;
    if (*p) ++p;
  }
  exempt[len++] = ']';
  exempt[len] = 0;
  // Too late for this request, but the answer is reported as soon as the ticket is confirmed.
  if (g_am.rtt_ms < 0) am_probe_send();
  char rtt[32] = "";
  if (g_am.rtt_ms >= 0) snprintf(rtt, sizeof rtt, ",\"rtt_ms\":%d", g_am.rtt_ms);
  char game[136], version[72], id[104];
  json_escape(g_lc.game_name, game, sizeof game);
  json_escape(g_lc.game_version[0] ? g_lc.game_version : kDefaultVersion, version, sizeof version);
  json_escape(ruleset_id, id, sizeof id);
  char text[1400];
  if (!format_op(text, sizeof text,
                 "{\"op\":\"automatch_queue\",\"titles\":[{\"game_name\":\"%s\",\"game_version\":\"%s\",\"disc_fp\":\"%s\","
                 "\"ruleset_id\":\"%s\",\"max_slots\":2}],\"mods_enabled\":%s,\"mod_exempt\":%s%s}",
                 game, version, g_lc.disc_fp, id, mods_enabled ? "true" : "false", exempt, rtt))
    return -1;
  if (queue_and_flush(text) != 0) return -1;
  // State changes only after the request went out. rtt_reported records whether the number
  // travelled with it, so it is not sent twice.
  g_am.error[0] = 0;
  g_am.queue_pending = 1;
  g_am.rtt_reported = rtt[0] ? 1 : 0;
  return 0;
}

int psx_lobby_automatch_cancel(void) {
  if (!psx_lobby_connected()) return -1;
  // The state stays as it is until the server confirms with "automatch_cancelled".
  queue_and_flush("{\"op\":\"automatch_cancel\"}");
  return 0;
}

int psx_lobby_automatch_accept(int accept) {
  if (!psx_lobby_connected() || g_am.state != 2) return -1;
  char id[88], text[160];
  json_escape(g_am.match_id, id, sizeof id);
  format_op(text, sizeof text, "{\"op\":\"automatch_accept\",\"match_id\":\"%s\",\"accept\":%s}", id,
            accept ? "true" : "false");
  queue_and_flush(text);
  // Accepting waits for the room in state 3. Declining goes back to idle at once, and the server's
  // confirmation later finds nothing left to reset.
  if (accept) {
    g_am.state = 3;
  } else {
    am_reset_match();
    g_am.state = 0;
  }
  return 0;
}

int psx_lobby_automatch_state(void) { return g_am.state; }
int psx_lobby_automatch_queued_secs(void) { return g_am.queued_secs; }
int psx_lobby_automatch_pool(void) { return g_am.pool; }

int psx_lobby_automatch_found_get(PsxAutomatchFound* out) {
  if (!out || g_am.state != 2) return 0;
  *out = g_am.found;
  if (g_am.accept_deadline_ms) {
    uint64_t now = now_ms();
    // Seconds left, rounded up, so the last second shows as 1 and 0 appears only at the deadline:
    // 14001 ms left give 15.
    out->accept_secs =
        now >= g_am.accept_deadline_ms ? 0 : static_cast<int32_t>((g_am.accept_deadline_ms - now + 999) / 1000);
  }
  return 1;
}

const char* psx_lobby_automatch_error(void) { return g_am.error; }
int psx_lobby_automatch_room(void) { return g_am.room; }
// Lets the caller refuse for a reason of its own and have it shown like one of the server's.
void psx_lobby_automatch_refuse_local(const char* text) { am_fail(text ? text : "automatch failed"); }
int psx_lobby_automatch_rtt_ms(void) { return g_am.rtt_ms; }

// ---- Latency probes

void psx_lobby_resume_waiting_room_rtt(void) {
  // Cleared first, so the close below sees that no match runs and switches signal acceptance off.
  // The pump then opens both probes afresh.
  g_lc.waiting_rtt_suspended = 0;
  lobby_ice_rtt_close();
  rtt_probe_close();
}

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
    // Feeds the data in pieces that fit the buffer, parsing after each, so input longer than the
    // buffer goes through the same path as a real stream.
    size_t room = kRecvBuf - g_lc.frame_len;
    size_t n = len < room ? len : room;
    memcpy(g_lc.frame_buf + g_lc.frame_len, p, n);
    g_lc.frame_len += n;
    p += n;
    len -= n;
    drain_ws_pending();
    if (g_lc.fd >= 0 && g_lc.frame_len >= kRecvBuf) lobby_disconnect_internal();
    // Noted before the pretended connection is taken back below. Returns 0 as soon as the parser
    // dropped the connection, 1 when all bytes were taken.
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
  // Reading also clears the counter, so each call tells what was handled since the one before.
  g_test_handled_count = 0;
  return n;
}

void psx_lobby_test_set_player_id(const char* id) { copy_str(g_lc.player_id, id ? id : ""); }

void psx_lobby_test_set_connection(const char* url_host, const char* ws_peer) {
  copy_str(g_lc.host, url_host ? url_host : "");
  copy_str(g_lc.ws_peer, ws_peer ? ws_peer : "");
}

void psx_lobby_test_set_local_bind(const char* bind) { copy_str(g_lc.local_bind, bind ? bind : ""); }

void psx_lobby_test_reset(void) {
  // Has to come first: it closes the sockets, probes and streams that the two records refer to,
  // before both are overwritten. Unlike a disconnect, this also forgets the identity and the
  // preferences.
  lobby_disconnect_internal();
  g_test_handled_count = 0;
  memset(static_cast<void*>(&g_lc), 0, sizeof g_lc);
  g_lc.fd = -1;
  copy_str(g_lc.game_version, kDefaultVersion);
  seat_latency_reset();
  caps_reset(&g_lc.caps);
  g_lobby_max_slots = 2;
  g_allow_spectators_pref = 0;
  g_am = PsxLobbyAutomatch{};
  g_am.rtt_ms = -1;
  g_am.probe_fd = -1;
}

}  // extern "C"
