// Debug-server request lines through the argument readers, the escaper, the
// trace-range parser and the command dispatch: every command but those that
// end the process, load or save machine state, or reach I/O registers
// through the bus. The address, length and path handlers run against guest
// RAM, with the output folder in this run's scratch folder, emptied after
// every input.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "debug/debug_path.h"
#include "debug/debug_request.h"
#include "debug/debug_server.h"
#include "fuzz/fuzz_scratch.h"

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
  // Not dispatched: the commands that end the process, load or save
  // machine state, or read and write through the bus (an I/O register's
  // side effects on devices no machine has set up).
  static const char* const kSkipped[] = {"quit",          "quit_graceful",      "write_ram",        "mem_words",
                                         "savestate",     "poke_code",          "screenshot",       "screenshot_file",
                                         "screenshot_hires", "wide_shot",       "wide_full",        "display_ring_get",
                                         "display_ring_aux", "present_shot",    "screenshot_present", "overlay_dump",
                                         "menu_settings_save", "overlay_capture_dump", "audio_wav", "interp_dump"};
  bool skipped = false;
  for (const char* s : kSkipped) skipped = skipped || std::strcmp(cmd, s) == 0;
  if (!skipped && std::strncmp(cmd, "quit", 4) != 0) {
    static const std::filesystem::path out = fuzz_scratch::folder() / "debug";
    static const bool folder_set = (debug_out_set_folder_for_test(out.c_str()), true);
    (void)folder_set;
    const std::string reply = debug_server_dispatch_for_test(req);
    if (!reply.empty() && reply.back() != '\n') __builtin_trap();
    // Nothing is written outside the output folder; what was written inside
    // goes, so a long run does not fill the disk.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fuzz_scratch::folder(), ec))
      if (e.path() != out) __builtin_trap();
    for (const auto& e : std::filesystem::directory_iterator(out, ec)) std::filesystem::remove_all(e.path(), ec);
  }
  return 0;
}
