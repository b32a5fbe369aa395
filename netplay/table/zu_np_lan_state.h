// The LAN lobby's record and where it lives: the host's state file
// netplay_lan_lobby.txt beside the program (shared with a guest on the same
// machine), or, for a guest joined over UDP, the in-memory copy the host's
// UPDATEs refresh. Also the role flags, the per-seat BIOS and memory-card
// tables, the local BIOS offer, the LAN player id and the launcher clock.
#pragma once

#include <stdint.h>

#include <string>

#include "netplay/table/zu_np_launch.h"
#include "netplay/adapters/zu_np_lobby_settings.h"

struct ZuLanLobbyState {
  std::string lobby_name;
  std::string game;
  std::string endpoint;   // "host:port"; empty means no lobby
  std::string host_name;  // legacy two-seat fields
  std::string peer_name;
  std::string password;
  bool started = false;
  int32_t host_slot = 0;
  int32_t slot_count = 2;
  uint32_t session_id = 1;
  std::string slot_names[8];  // empty: the seat is free
  std::string slot_ids[8];
};

struct ZuLanSlotBios {
  int32_t known;
  int32_t prefer_openbios;
  int32_t can_openbios;
  int32_t can_scph1001;
};
struct ZuLanSlotMemcard {
  int32_t known;
  int32_t has_card;
  int32_t share;
};

extern int32_t g_lnch_remote_lan;  // joined over UDP; the record is in memory
extern std::string g_lnch_lan_endpoint;
extern ZuLanLobbyState g_lnch_remote_lan_state;
extern ZuLanSlotBios g_lnch_lan_slot_bios[8];
extern ZuLanSlotMemcard g_lnch_lan_slot_memcard[8];

std::string zu_np_lan_file(void);
bool zu_np_read_lan_state(ZuLanLobbyState* state);
bool zu_np_write_lan_state(const ZuLanLobbyState& state);
void zu_np_lan_sync_legacy_names(ZuLanLobbyState& state);
// Parses a whole state file text into `state` (defaults stand for what is
// missing); whether the endpoint is non-empty.
bool zu_np_lan_parse_state_text(const std::string& text, ZuLanLobbyState* state);
std::string zu_np_lan_format_state_text(const ZuLanLobbyState& state);

void zu_np_lan_clear_slot_bios(int seat);
void zu_np_lan_store_slot_bios(int seat, int prefer_openbios, int can_openbios, int can_scph1001);
void zu_np_lan_reset_slot_bios_table(void);
void zu_np_lan_sync_local_slot_memcard(void);
void zu_np_refresh_bios_offer(const char* bios);
void zu_np_lan_sync_local_slot_bios(void);
void zu_np_lan_atexit_cleanup(void);

// The local LAN player id: the lobby client's when it has one, else 16
// random bytes as 8-4-4-4-12 hexadecimal, made once per process.
const char* zu_np_lan_local_player_id(void);
// For tests: forget the id and take random bytes from `random_path`
// (null: /dev/urandom).
void zu_np_lan_test_reset_player_id(const char* random_path);

// The launcher clock: SDL milliseconds taken to 32 bits. Tests step it.
uint32_t zu_np_launcher_ms(void);
void zu_np_launcher_clock_test_set(bool stepped, uint32_t ms);
