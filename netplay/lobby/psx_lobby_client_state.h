// The online lobby client's shared record and the steps its files call
// across each other, private to the client (netplay/lobby/psx_lobby_client*.cpp):
// nothing else includes this header. It is owned by the lowest part,
// psx_lobby_client_state.cpp (the record g_lc, the socket and TLS byte
// layer, the send queue and the seat readers), beside the JSON reader and
// writer of psx_lobby_client_json.cpp; each section below names the file
// that defines what it declares.
//
// The parts form a hierarchy; a part calls only parts beneath it:
//   psx_lobby_client.cpp            connection, upgrade, frames, dispatcher,
//                                   pump, test entry points
//   psx_lobby_client_rooms.cpp      rooms, seats, match capabilities, launch
//   psx_lobby_client_lists.cpp      lobby and player lists
//   psx_lobby_client_probes.cpp     latency probes, host advertising, LAN
//                                   beacons, endpoint checks
//   psx_lobby_client_chat.cpp       chat, moderation, signal relay, TURN
//   psx_lobby_client_automatch.cpp  automatch queue and its probe
//   psx_lobby_client_identity.cpp   display name, game identity, hello
//   psx_lobby_client_state.cpp      record, bytes, send queue, seats
//   psx_lobby_client_json.cpp       JSON reading and writing
// The one call that goes up is lobby_disconnect_internal: a write that fails
// in the send queue or the signal sender leaves the stream unusable, and
// dropping the connection belongs to the connection part, which defines it.
//
// Invariants: only the caller's thread touches g_lc and the other records
// declared here; server text is untrusted, and every read is bounded by the
// buffer it lives in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstring>

#include "net/link/vnet_lan_beacon.h"
#include "net/lobby/vnet_tls.h"
#include "netplay/lobby/psx_lobby_client.h"

namespace lobby_client {

// ---- The record, bytes, send queue and seats (psx_lobby_client_state.cpp)

const char kDefaultVersion[] = "0.6.2";
const int kSendSlots = 8;
// The longest op any sender builds (a signal with a 4096-byte escaped text)
// fits one slot whole: a text is never cut into broken JSON.
const size_t kSendSlotSize = 4400;
const size_t kRecvBuf = 4096;
const int kMaxLobbies = 32;
const int kMaxOnline = 64;
const int kMaxMembers = 12;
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
  // Chat rings and the signal ring: counters here, lines in LobbyRings.
  int32_t chat_head, chat_count, chat_seq;
  int32_t server_chat_head, server_chat_count, server_chat_seq;
  int32_t signal_head, signal_tail, signal_count, signal_accept;
  int32_t signal_rejected;
  PsxLobbyTurnCredentials turn;
  int64_t turn_fetched_at;  // wall-clock seconds, 0 none
  // Probing of the waiting room is held off while a match runs.
  int32_t waiting_rtt_suspended;
  uint64_t next_rtt_ping_ms;
};

extern PsxLobbyClient g_lc;

template <size_t N>
void copy_str(char (&dst)[N], const char* src) {
  if (!src) src = "";
  size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

void copy_cut(char* dst, size_t cap, const char* src);

int lc_set_nonblocking(int fd, bool on);
// >0 bytes, 0 end of stream, -2 would block, -1 error.
long lc_recv(void* buf, size_t cap);
int lc_write_text(const char* text);
void lc_close_transport();

void seat_latency_reset();
void caps_reset(PsxLobbyMatchCaps* caps);
void lobby_client_reset_keep_identity();

int queue_send(const char* text);
int flush_queue();
int queue_and_flush(const char* text);

uint64_t now_ms();

bool is_local_player(const char* player_id);
const PsxLobbyMember* member_by_id(const char* player_id);
int spectator_base();
bool is_spectator_seat(int seat);
bool is_player_seat(int seat);

// ---- JSON (psx_lobby_client_json.cpp)

const char* json_string_end(const char* s, const char* end);
const char* json_find_value(const char* json, const char* key);
const char* skip_blanks(const char* p);
int json_get_int(const char* json, const char* key, int def);
int json_get_bool(const char* json, const char* key, int def);
void json_get_str(const char* json, const char* key, char* out, size_t size);
const char* json_copy_balanced(const char* p, char* out, size_t cap, bool* whole);
int json_extract_object(const char* json, const char* key, char* out, size_t cap);

// Walks the objects of an array value: `it` starts at the array's '[' and
// each call copies the next {...} element into out. Stops at the array's
// closing bracket, so elements of later arrays are never taken for its own.
struct JsonArrayIter {
  const char* p;
  bool done;
};

JsonArrayIter json_array_begin(const char* json, const char* key);
bool json_array_next(JsonArrayIter* it, char* out, size_t cap);
void json_escape(const char* in, char* out, size_t size);

// Formats into out; false when the text does not fit.
bool format_op(char* out, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- Connection (psx_lobby_client.cpp): the one call that goes up

void lobby_disconnect_internal();

// ---- Identity (psx_lobby_client_identity.cpp)

int queue_hello();

// ---- Automatch (psx_lobby_client_automatch.cpp)

struct PsxLobbyAutomatch {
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
  char probe_host[128];
  int32_t probe_port;
  uint32_t probe_magic;
  int32_t probe_type;
  int32_t rtt_ms;
  uint32_t probe_nonce;
  uint64_t probe_sent_ms;
  int32_t probe_fd;
  int32_t rtt_reported;
  int32_t queue_pending;
  int32_t room;
};

extern PsxLobbyAutomatch g_am;

void am_reset_match();
void am_reset_connection();
void am_probe_pump();
bool automatch_handle_op(const char* op, const char* json);
bool automatch_handle_error(const char* json);

// ---- Chat, signals and TURN credentials (psx_lobby_client_chat.cpp)

const int kChatRing = 64;
const int kSignalRing = 32;

// One relayed ICE signal with the member who sent it.
struct LobbySignal {
  int32_t type;
  int32_t flag;
  char from_player_id[40];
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

LobbyRings& rings();

void handle_chat(const char* json, bool server);
void chat_clear();
void signals_clear();
void handle_signal(const char* json);
extern uint64_t g_turn_retry_after_ms;
void handle_turn_credentials(const char* json);
void pump_turn_request();

// ---- Probes, advertising and beacons (psx_lobby_client_probes.cpp)

extern int g_host_adv_state;  // 0 idle, 1 pending, 2 done
extern uint64_t g_host_adv_deadline_ms;
extern VNetLanBeacon* g_lan_beacon_pub;
extern int g_list_rtt_active;

bool parse_ipv4(const char* host, unsigned o[4]);
bool endpoint_host(const char* ep, char* out, size_t cap);
int endpoint_port(const char* ep);
bool take_endpoint(const char* json, const char* op, const char* key, char* dst, size_t cap);
bool private_octets(const unsigned o[4]);
bool using_server_input_relay();
void rtt_probe_close();
void lobby_ice_rtt_close();
void lobby_probes_close_all();
void lobby_list_rtt_start(int reset);
void lobby_services_pump();

// ---- Lists (psx_lobby_client_lists.cpp)

int queue_list_request();
void handle_lobby_list(const char* json);

// ---- Rooms (psx_lobby_client_rooms.cpp)

extern int g_lobby_max_slots;
extern int g_allow_spectators_pref;

void handle_launch(const char* json);
void lobby_end();
void handle_created(const char* json);
void handle_joined(const char* json);
void handle_lobby_update(const char* json);

}  // namespace lobby_client
