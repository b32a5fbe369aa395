// The LAN lobby pump's datagram handling over arbitrary datagrams, as the
// host of a four-seat lobby (state file in a scratch folder) or as a guest
// joined over UDP; the first byte picks the side. The datagram comes from
// the recorded address of seat 1's member (and, for a guest, from its host),
// so requests are acted on. The socket stays closed: nothing is sent.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "host/startup/frontend_state.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/table/zu_np_lan_pump.h"
#include "netplay/table/zu_np_lan_seats.h"
#include "netplay/table/zu_np_lan_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string argv0 = (fuzz_scratch::folder() / "tarnwheel").string();
  g_lnch_argv0 = argv0.c_str();
  if (size == 0) return 0;
  psx_lobby_test_set_player_id("h");
  zu_np_lan_test_reset_player_id(nullptr);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(5000);
  ZuLanLobbyState st;
  st.endpoint = "127.0.0.1:5000";
  st.slot_count = 4;
  st.slot_names[0] = "Host";
  st.slot_ids[0] = "h";
  st.slot_names[1] = "Bo";
  st.slot_ids[1] = "b";
  const bool hosting = data[0] & 1;
  g_lnch_hosting_lan = hosting;
  g_lnch_joined_lan = !hosting;
  g_lnch_remote_lan = !hosting;
  g_lnch_lan_endpoint = st.endpoint;
  g_lnch_lan_swap = ZuLanSwap{};
  if (hosting) {
    zu_np_write_lan_state(st);
    g_lnch_lan_peers[1] = from;
    g_lnch_lan_peer_ok[1] = true;
  } else {
    psx_lobby_test_set_player_id("b");
    zu_np_lan_test_reset_player_id(nullptr);
    g_lnch_remote_lan_state = st;
  }
  std::vector<char> text(data + 1, data + size);
  const int len = static_cast<int>(text.size());
  text.push_back(0);
  zu_np_lan_handle_datagram(text.data(), len, from);
  zu_np_lan_udp_close();
  return 0;
}
