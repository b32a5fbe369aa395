// The LAN lobby's wire: the "KELB" text datagrams over IPv4 UDP, the lobby
// socket, the per-seat peer addresses, endpoint texts, and the helpers that
// format, parse and send messages.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>

#include "netplay/table/zu_np_lan_state.h"

extern int g_lnch_lan_udp;                // -1 when closed
extern sockaddr_in g_lnch_lan_peers[8];   // host: the address of each seat's member
extern bool g_lnch_lan_peer_ok[8];

bool zu_np_lan_udp_ensure(bool bind_port, int port);
void zu_np_lan_udp_close(void);
// Whether the whole text went out.
bool zu_np_lan_udp_sendto(const sockaddr_in& to, const char* text);
int zu_np_lan_endpoint_port(const std::string& endpoint);
bool zu_np_lan_endpoint_host(const std::string& endpoint, char* out);  // out: 64 bytes
// The lobby host of g_lnch_lan_endpoint as an address; false when it has no
// dotted IPv4 host part.
bool zu_np_lan_host_address(sockaddr_in* out);
bool zu_np_lan_send_to_host(const char* text);
void zu_np_lan_send_memcard_offer_to_host(void);
void zu_np_lan_send_chat_to_peers(const char* id, const char* name, const char* text);
void zu_np_chat_sanitize(const char* in, char* out);  // out: 256 bytes

int zu_np_lan_format_beacon(char* buf, const ZuLanLobbyState& lobby);  // buf: 768 bytes
// "KELB3 JOIN" with the local id, name (or "Player"), password and the tail.
int zu_np_lan_format_join(char* buf, const char* password);  // buf: 448 bytes
void zu_np_append_lan_bios_join(char* buf, int* len);
// generation 3, 4 or 5; buf of 1536, 2048 or 2304 bytes; the length.
int zu_np_lan_format_update(int generation, const ZuLanLobbyState& lobby, char* buf);
int zu_np_lan_parse_kelb2_update(char* body, ZuLanLobbyState* lobby);
int zu_np_lan_parse_kelb3_update(char* body, ZuLanLobbyState* lobby);

// The seat tables a KELB4 or KELB5 UPDATE carries, as sent (a known BIOS
// entry holds the raw flags; zu_np_lan_store_slot_bios applies them).
struct ZuLanUpdateTables {
  ZuLanSlotBios bios[8];
  ZuLanSlotMemcard card[8];
  int32_t guest_memcard;
};
// Parses a KELB4 or KELB5 UPDATE body into `lobby` (a scratch copy) and
// `tables`; 0, or -1 when a line lacks its LF.
int zu_np_lan_parse_kelb45_update(int generation, char* body, ZuLanLobbyState* lobby, ZuLanUpdateTables* tables);

// Splits the next line off *p: returns it terminated, advances *p past the
// LF. Null when there is no LF (then *p is left as it was).
char* zu_np_lan_take_line(char** p);
