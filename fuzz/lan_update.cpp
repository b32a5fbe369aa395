// The LAN lobby's UPDATE body parsers (KELB2 to KELB5) over arbitrary bodies;
// the first byte picks the generation.
#include <string.h>

#include <vector>

#include "netplay/table/zu_np_lan_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int gen = 2 + data[0] % 4;
  // Exactly the received text and its terminator: over-reads are caught.
  std::vector<char> body(data + 1, data + size);
  body.push_back(0);
  ZuLanLobbyState st;
  if (gen == 2) {
    zu_np_lan_parse_kelb2_update(body.data(), &st);
  } else if (gen == 3) {
    zu_np_lan_parse_kelb3_update(body.data(), &st);
  } else {
    ZuLanUpdateTables t;
    zu_np_lan_parse_kelb45_update(gen, body.data(), &st, &t);
  }
  if (st.slot_count < 2 || st.slot_count > 8 || st.host_slot < 0 || st.host_slot >= st.slot_count) abort();
  return 0;
}
