// A lobby client as its own process, for tests that need two players: it
// connects to a lobby server, creates or joins a room, pumps the client and
// prints what the tests look for, one line per change:
//   "in room <lobby id> as <player id>"
//   "table seat=<seat> ms=<latency>"      the room's latency table
//   "row <lobby id> rtt=<ms>"             a lobby-list row's round trip
// Usage: psx_lobby_test_client <url> <name> host|guest|list <bind> <seconds> [lobby id]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "netplay/lobby/psx_lobby_client.h"

namespace {

long long mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s url name host|guest|list bind seconds [lobby id]\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string mode = argv[3];
  const char* bind = argv[4];
  long long end = mono_ms() + atoi(argv[5]) * 1000LL;
  const char* lobby_id = argc > 6 ? argv[6] : "L1";
  psx_lobby_set_display_name(argv[2]);
  psx_lobby_set_game_identity("G", "1.0");
  if (psx_lobby_connect(argv[1]) != 0) return 1;
  bool asked = false, entered = false;
  std::map<int, int> table;
  std::map<std::string, int> rows;
  while (mono_ms() < end) {
    psx_lobby_pump();
    if (!asked && psx_lobby_ws_open() && psx_lobby_player_id()[0]) {
      asked = true;
      if (mode == "host")
        psx_lobby_create("room", nullptr, nullptr, "", bind, nullptr);
      else if (mode == "guest")
        psx_lobby_join(lobby_id, "", bind);
    }
    if (!entered && psx_lobby_in_lobby()) {
      entered = true;
      printf("in room %s as %s\n", psx_lobby_join_info()->lobby_id, psx_lobby_player_id());
    }
    for (int seat = 0; seat < 8; ++seat) {
      int ms = psx_lobby_member_latency_ms(seat);
      auto it = table.find(seat);
      if (ms >= 0 && (it == table.end() || it->second != ms)) {
        table[seat] = ms;
        printf("table seat=%d ms=%d\n", seat, ms);
      }
    }
    for (int i = 0; i < psx_lobby_list_count(); ++i) {
      PsxLobbyListRow row;
      if (!psx_lobby_list_get(i, &row) || row.rtt_ms < 0) continue;
      auto it = rows.find(row.lobby_id);
      if (it == rows.end() || it->second != row.rtt_ms) {
        rows[row.lobby_id] = row.rtt_ms;
        printf("row %s rtt=%d\n", row.lobby_id, row.rtt_ms);
      }
    }
    usleep(2000);
  }
  psx_lobby_disconnect();
  return 0;
}
