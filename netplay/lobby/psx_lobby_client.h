// Online lobby client: one connection to the lobby server (WebSocket, plain
// or over TLS), the JSON operations in both directions, the lobby and player
// lists, and the room the local player sits in. Everything runs on the
// caller's thread except the connect worker; functions return 0 or 1 for
// success and -1 for refusal unless stated.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PsxLobbyListRow {
  char lobby_id[40];
  char name[64];
  char game_name[64];
  char game_version[32];  // "dev" when the server sent none
  int32_t player_count;
  int32_t max_slots;
  int32_t has_password;
  char host_endpoint[64];
  char lan_endpoints[4][64];
  int32_t lan_count;
  int32_t rtt_ms;  // -1 not measured
  char host_country[4];
  int32_t allow_spectators;
  int32_t max_spectators;
  int32_t spectator_count;
} PsxLobbyListRow;

typedef struct PsxLobbyOnlinePlayer {
  char reserved_id[40];
  char display_name[64];
  char country[4];
  char lobby_id[40];
  char lobby_name[64];
  int32_t hosting;
  char tag[12];
  char game_name[64];
  char account[40];
} PsxLobbyOnlinePlayer;

typedef struct PsxLobbyJoinInfo {
  int32_t valid;
  char lobby_id[40];
  int32_t session_id;
  int32_t local_slot;
  char host_endpoint[64];
  char guest_endpoint[64];
  char bind[64];
  char peer[64];
  int32_t player_count;
  int32_t max_slots;
  int32_t local_is_spectator;
  int32_t allow_spectators;
  int32_t max_spectators;
  int32_t spectator_count;
  int32_t spectator_slot_base;  // 64 when not positive
  int32_t spectator_relay_base;
  int32_t host_spectates;
  char last_error[64];
} PsxLobbyJoinInfo;

typedef struct PsxLobbyMember {
  int32_t slot;
  char player_id[40];
  char display_name[64];
  int32_t ready;
  int32_t spectator;
  int32_t has_bios_offer;
  int32_t can_openbios;
  int32_t can_scph1001;
  int32_t prefer_openbios;
  int32_t has_memcard_offer;
  int32_t has_card;
  int32_t share;
  char country[4];
  char account[40];
} PsxLobbyMember;

typedef struct PsxLobbyBiosOffer {
  int32_t valid;
  int32_t can_openbios;
  int32_t can_scph1001;
  int32_t prefer_openbios;
} PsxLobbyBiosOffer;

typedef struct PsxLobbyMemcardOffer {
  int32_t valid;
  int32_t has_card;
  int32_t share;
} PsxLobbyMemcardOffer;

typedef struct PsxLobbyMatchCaps {
  int32_t v;
  int32_t aspect_num;
  int32_t aspect_den;
  int32_t turbo_loads;
  int32_t bios_hle;
  int32_t fast_boot;
  int32_t auto_skip_fmv;
  int32_t input_delay;
  int32_t input_prediction;
  int32_t force_input_relay;
  int32_t force_turn;
  int32_t rollback;
  int32_t multitap_analog;
  int32_t guest_memcard;
  int32_t guest_memcard_active;
  char language[16];
  char session_bios[16];
} PsxLobbyMatchCaps;

// ---- Connection
const char* psx_lobby_default_url(void);
// 0 started (or already connected or connecting); -1 for a URL it cannot
// use (a port outside 1..65535, a blank or control character); -3 when the
// worker cannot start. "wss://" speaks TLS, the certificate checked.
int psx_lobby_connect(const char* url);
void psx_lobby_disconnect(void);
int psx_lobby_connected(void);
int psx_lobby_connecting(void);
int psx_lobby_ws_open(void);
// All socket work; call every frame.
void psx_lobby_pump(void);

// ---- Identity
void psx_lobby_set_display_name(const char* name);
const char* psx_lobby_display_name(void);
const char* psx_lobby_player_id(void);
void psx_lobby_set_game_identity(const char* name, const char* version);
const char* psx_lobby_game_version(void);
void psx_lobby_set_disc_fp(const char* text);
const char* psx_lobby_disc_fp(void);
int psx_lobby_request_list(void);

// ---- Lists
int psx_lobby_list_count(void);
int psx_lobby_list_get(int i, PsxLobbyListRow* out);
int psx_lobby_online_count(void);
int psx_lobby_online_get(int i, PsxLobbyOnlinePlayer* out);

// ---- Rooms
int psx_lobby_create(const char* name, const char* game_name, const char* game_version, const char* password,
                     const char* host_bind, const PsxLobbyMatchCaps* caps);
int psx_lobby_join(const char* lobby_id, const char* password, const char* guest_bind);
int psx_lobby_leave(void);
int psx_lobby_kick(int seat);
int psx_lobby_move_member(int from, int to);
int psx_lobby_seat_move_self(int to);
int psx_lobby_seat_swap_request(int target);
int psx_lobby_seat_swap_incoming(char* name, size_t size, int* seat);
int psx_lobby_seat_swap_respond(int accept);
int psx_lobby_seat_swap_outgoing(void);
void psx_lobby_seat_swap_clear(void);
int psx_lobby_set_ready(int ready);
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer);
const PsxLobbyBiosOffer* psx_lobby_bios_offer(void);
void psx_lobby_set_memcard_offer(const PsxLobbyMemcardOffer* offer);
const PsxLobbyMemcardOffer* psx_lobby_memcard_offer(void);
void psx_lobby_set_max_slots(int n);
void psx_lobby_set_allow_spectators(int on);
int psx_lobby_allow_spectators_pref(void);
int psx_lobby_allow_spectators(void);
int psx_lobby_max_spectators(void);
int psx_lobby_spectator_count(void);
int psx_lobby_local_is_spectator(void);
int psx_lobby_spectator_slot_base(void);
int psx_lobby_spectator_slot(int i);
int psx_lobby_local_wire_slot(void);
int psx_lobby_seat_valid(int seat);
int psx_lobby_in_lobby(void);
int psx_lobby_is_host(void);
const char* psx_lobby_host_player_id(void);
const PsxLobbyJoinInfo* psx_lobby_join_info(void);
// Empties the join record's last error text.
void psx_lobby_clear_last_error(void);
int psx_lobby_member_count(void);
int psx_lobby_member_get(int i, PsxLobbyMember* out);
int psx_lobby_member_latency_ms(int seat);
int psx_lobby_member_is_host(const PsxLobbyMember* member);
int psx_lobby_local_ready(void);
int psx_lobby_all_ready(void);
// A latency report for a seat: entries only grow until the next reset.
void psx_lobby_note_seat_latency(int seat, int ms);

// ---- Match capabilities and launch
const PsxLobbyMatchCaps* psx_lobby_match_caps(void);
// Host only: the capabilities go to the server and replace the local record.
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps);
// Host only: asks the server to start; capabilities without a session BIOS
// get the settled one.
int psx_lobby_request_start(const PsxLobbyMatchCaps* caps);
// "openbios" or "scph1001", the BIOS the members' offers allow; -1 for a
// null out or a size below 9.
int psx_lobby_settle_session_bios(char* out, size_t size);
int psx_lobby_launch_pending(void);
void psx_lobby_clear_launch_pending(void);

// ---- Chat, moderation, signalling relay and TURN credentials
typedef struct PsxLobbyChatLine {
  char from_player_id[40];
  char from[64];
  char text[256];  // after the chat filter
  char mid[40];    // empty for system lines
  char from_account[40];
  int32_t own;
  int32_t system;
  int32_t seq;  // arrival number within its ring
} PsxLobbyChatLine;

typedef struct PsxLobbyTurnCredentials {
  uint32_t ok;
  char stun_host[128];
  int32_t stun_port;
  char turn_host[128];
  int32_t turn_port;
  char username[192];
  char password[128];  // short-lived; never logged
  uint32_t ttl_secs;
} PsxLobbyTurnCredentials;

int psx_lobby_send_chat(const char* text);
int psx_lobby_send_server_chat(const char* text);
int psx_lobby_chat_count(void);
int psx_lobby_server_chat_count(void);
// i counts from the oldest line; 1, or 0 for a null out or i out of range.
int psx_lobby_chat_get(int i, PsxLobbyChatLine* out);
int psx_lobby_server_chat_get(int i, PsxLobbyChatLine* out);
void psx_lobby_chat_clear(void);
int psx_lobby_report_chat(const char* const* mids, int count, const char* reason, const char* note);
// Account ids separated by ';'.
int psx_lobby_set_blocks(const char* list);
int psx_lobby_send_signal(int type, int flag, const char* text);
// Takes the oldest relayed signal: 1, or 0 when none waits.
int psx_lobby_poll_signal(int* type, int* flag, char* text, size_t size);
void psx_lobby_clear_signals(void);
void psx_lobby_set_ice_signal_accept(int on);
int psx_lobby_ice_signal_accept(void);
// Signals dropped because their sender was not another member of the room.
int psx_lobby_signal_rejected_count(void);
int psx_lobby_request_turn_credentials(void);
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void);

// ---- Automatch
typedef struct PsxAutomatchRuleset {
  char id[48];
  char label[64];
  char caps_summary[128];
  char game_version[32];
  int32_t max_slots;
} PsxAutomatchRuleset;

typedef struct PsxAutomatchFound {
  char opponent[64];
  char opponent_account[64];
  char country[4];
  char ruleset_id[48];
  char ruleset_label[64];
  int32_t est_rtt_ms;
  int32_t accept_secs;
} PsxAutomatchFound;

int psx_lobby_automatch_request_rulesets(void);
int psx_lobby_automatch_available(void);
int psx_lobby_automatch_ruleset_count(void);
int psx_lobby_automatch_ruleset_get(int index, PsxAutomatchRuleset* out);
int psx_lobby_automatch_queue(const char* ruleset_id, int mods_enabled, const char* mod_exempt);
int psx_lobby_automatch_cancel(void);
int psx_lobby_automatch_accept(int accept);
// 0 idle, 1 queued, 2 match found, 3 accepted, 4 failed.
int psx_lobby_automatch_state(void);
int psx_lobby_automatch_queued_secs(void);
int psx_lobby_automatch_pool(void);
int psx_lobby_automatch_found_get(PsxAutomatchFound* out);
const char* psx_lobby_automatch_error(void);
int psx_lobby_automatch_room(void);
void psx_lobby_automatch_refuse_local(const char* text);
// The measured round trip to the server's probe endpoint, -1 none.
int psx_lobby_automatch_rtt_ms(void);

// ---- Latency probes and host advertising
// Clears the suspension of waiting-room probing after a match; the pump
// opens the probes again when their conditions hold.
void psx_lobby_resume_waiting_room_rtt(void);

// ---- Test entry points (fuzz targets and tests drive the parsers with them)
// Hands one server text to the dispatcher.
void psx_lobby_test_handle_json(const char* text);
// Appends bytes to the frame buffer of an open connection and parses them;
// without a connection the bytes are parsed on a scratch state. 1 while the
// stream lives, 0 once it was dropped (the rest of data is then ignored).
int psx_lobby_test_feed_frames(const void* data, size_t len);
// Splits a URL as connect does: 0, or -1 (with nothing written) when refused.
// tls is set for "wss://".
int psx_lobby_test_parse_url(const char* url, char* host, size_t host_cap, int* port, char* path,
                             size_t path_cap, int* tls);
// Texts waiting in the send queue and one of them.
int psx_lobby_test_queue_count(void);
const char* psx_lobby_test_queue_text(int i);
// Texts the dispatcher handled since the last call, as a count.
int psx_lobby_test_handled_count(void);
// Sets the local player id as a welcome would, without the answers.
void psx_lobby_test_set_player_id(const char* id);
// Sets the URL host and the socket's peer address a connection would have.
void psx_lobby_test_set_connection(const char* url_host, const char* ws_peer);
// Sets the local address a create or join would bind, for the probes.
void psx_lobby_test_set_local_bind(const char* bind);
// Resets the whole record as a fresh start would (identity included).
void psx_lobby_test_reset(void);

#ifdef __cplusplus
}
#endif
