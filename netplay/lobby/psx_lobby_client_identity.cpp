// The local player's identity in the lobby: the display name, the game's
// name and version, the disc fingerprint, and the hello op that tells the
// server who this player is.
//
// State: none of its own; it reads and writes the identity fields of g_lc
// (display_name, game_name, game_version, disc_fp).
//
// Invariants: game_version is never empty once set through here (the
// default release stands in); disc_fp is empty or 64 lower-case hex digits.
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "net/lobby/vnet_account.h"
#include "netplay/lobby/psx_lobby_client_state.h"

namespace lobby_client {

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

}  // namespace lobby_client

using namespace lobby_client;

extern "C" {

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

}  // extern "C"
