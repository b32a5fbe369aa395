// Debug-server request lines through the argument readers, the escaper, the
// trace-range parser and the command dispatch (every command but those
// that end the process or reach guest memory, files, folders and
// savestates).
#include <cstdint>
#include <cstring>
#include <string>

#include "debug/debug_request.h"
#include "debug/debug_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* req = text.c_str();  // stops at an embedded NUL, as the server does
  static const char* const kKeys[] = {"cmd", "id", "addr", "len", "ranges", "window", ""};
  for (const char* key : kKeys) {
    for (int sz : {1, 2, 16, 64, 512}) {
      char out[512];
      const char* v = json_get_str(req, key, out, sz);
      if (v && std::strlen(v) >= static_cast<size_t>(sz)) __builtin_trap();
      if (v) (void)hex_to_u32(v);
    }
    (void)json_get_int(req, key, 0);
    (void)json_get_double(req, key, 0.0);
  }
  for (size_t sz : {size_t(1), size_t(7), size_t(300)}) {
    char esc[300];
    json_escape_string(esc, sz, req);
    if (std::strlen(esc) >= sz) __builtin_trap();
  }
  TraceRange ranges[4];
  const int n = psx_debug_parse_trace_ranges(req, ranges, 4);
  if (n > 4 || n < -2) __builtin_trap();
  for (int i = 0; i < n; ++i)
    if (ranges[i].lo >= ranges[i].hi || ranges[i].hi > 0x1FFFFFFFu) __builtin_trap();
  // The command's name as the server reads it: the "cmd" key, or a bare
  // line's first 63 characters without trailing blanks and returns.
  char name[64];
  if (!json_get_str(req, "cmd", name, sizeof name)) {
    size_t n = 0;
    while (n + 1 < sizeof name && req[n]) {
      name[n] = req[n];
      ++n;
    }
    name[n] = '\0';
    while (n && (name[n - 1] == '\r' || name[n - 1] == ' ')) name[--n] = '\0';
  }
  const char* cmd = name;
  // Not dispatched: the commands that end the process, write files, or
  // reach guest memory and savestates (no machine runs here).
  static const char* const kSkipped[] = {"quit",          "quit_graceful",      "ram_dump_file",    "read_ram",
                                         "dump_ram",      "write_ram",          "fill_ram",         "write_mem",
                                         "mem_words",     "savestate",          "poke_code",        "screenshot",
                                         "screenshot_file", "screenshot_hires", "wide_shot",        "wide_full",
                                         "dump_buffer",   "display_ring_get",   "display_ring_aux", "present_shot",
                                         "screenshot_present", "overlay_dump",  "event_ring_dump",
                                         "menu_settings_save", "dirty_block_dump_file", "dirty_insn_dump_file",
                                         "overlay_fp_dump", "overlay_capture_dump", "audio_wav", "interp_dump",
                                         "ws_census"};
  bool skipped = false;
  for (const char* s : kSkipped) skipped = skipped || std::strcmp(cmd, s) == 0;
  if (!skipped && std::strncmp(cmd, "quit", 4) != 0) {
    const std::string reply = debug_server_dispatch_for_test(req);
    if (!reply.empty() && reply.back() != '\n') __builtin_trap();
  }
  return 0;
}
