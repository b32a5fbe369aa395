// The LAN lobby's heartbeat: once per launcher frame the host beacons and
// serves browsers and guests; a guest joined over UDP repeats its JOIN and
// applies what the host sends. Also the LAN chat ring.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

struct ZuLanChatLine {
  char id[48];
  char name[64];
  char text[256];
  int32_t system;  // 1: made by the program (announcements)
};

extern ZuLanChatLine g_lnch_lan_chat[64];
extern int32_t g_lnch_lan_chat_head;
extern int32_t g_lnch_lan_chat_count;
extern uint64_t g_lnch_lan_chat_seq;
extern uint64_t g_lnch_lan_chat_seq_base;
extern uint32_t g_lnch_lan_beacon_announce_ms;  // 0: never sent
extern uint32_t g_lnch_lan_join_pulse_ms;

void zu_np_lan_udp_pump(void);
void zu_np_lan_chat_push(const char* id, const char* name, const char* text, int system);
void zu_np_lan_chat_announce(const char* who, const char* what);
// Empties the ring for a new chat context; sequence numbers go on from past
// the last line pushed.
void zu_np_lan_chat_reset(void);
// Handles one received datagram (terminated text of `len` bytes in a buffer
// of at least len+1 bytes, changed in place) from `from`.
void zu_np_lan_handle_datagram(char* text, int len, const sockaddr_in& from);
// Datagrams a guest dropped because they did not come from its host, and
// host requests dropped because they did not come from the seat they name.
uint64_t zu_np_lan_foreign_drops(void);
// The host notes a member that left or was kicked, with its address: JOINs
// from that id and address are ignored afterwards (the member's repeats
// still under way), while one from a new socket seats it again.
void zu_np_lan_note_gone(const char* id, const sockaddr_in& addr);
