// The LAN lobby state file reader over arbitrary file texts, and the writer's
// text read back: the record it gives is the record it was made from.
#include <string>

#include "netplay/table/zu_np_lan_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ZuLanLobbyState st;
  zu_np_lan_parse_state_text(text, &st);
  if (st.slot_count < 2 || st.slot_count > 8 || st.host_slot < 0 || st.host_slot >= st.slot_count) abort();
  if (st.session_id == 0) abort();
  // Values holding a LF cannot be written back faithfully; every other
  // record survives its own file.
  ZuLanLobbyState back;
  zu_np_lan_parse_state_text(zu_np_lan_format_state_text(st), &back);
  if (back.endpoint != st.endpoint || back.slot_count != st.slot_count || back.host_slot != st.host_slot ||
      back.session_id != st.session_id || back.started != st.started)
    abort();
  for (int i = 0; i < 8; ++i)
    if (back.slot_names[i] != st.slot_names[i] || back.slot_ids[i] != st.slot_ids[i]) abort();
  return 0;
}
