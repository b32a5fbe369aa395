// The lobby client's server-JSON handler over arbitrary texts, with a local
// player id so that member records are matched against it; a second text
// after a NUL in the input runs on the state the first one left.
#include <cstring>
#include <string>

#include "netplay/lobby/psx_lobby_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psx_lobby_test_reset();
  psx_lobby_test_set_player_id("p1");
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string first = all.substr(0, nul);
  psx_lobby_test_handle_json(first.c_str());
  if (nul != std::string::npos) {
    std::string second = all.substr(nul + 1);
    psx_lobby_test_handle_json(second.c_str());
  }
  PsxLobbyMember m;
  for (int i = 0; i < psx_lobby_member_count(); ++i)
    if (!psx_lobby_member_get(i, &m) || strnlen(m.player_id, sizeof m.player_id) >= sizeof m.player_id)
      __builtin_trap();
  if (psx_lobby_member_count() > 12 || psx_lobby_list_count() > 32 || psx_lobby_online_count() > 64) __builtin_trap();
  return 0;
}
