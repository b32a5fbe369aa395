// Cue sheet parser over arbitrary sheet text.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "disc/cue_sheet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id keeps parallel fuzzing processes from overwriting each other's sheet.
  static const std::string path = "/tmp/fuzz_cue_sheet_" + std::to_string(getpid()) + ".cue";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const TarnwheelV4::CueSheet sheet = TarnwheelV4::parse_cue_sheet(path);
  (void)sheet.usable();
  (void)sheet.data_file_index();
  // A track must name an entry of the file list. With an empty list even index 0 traps, since 0 >=
  // 0.
  for (const auto& t : sheet.tracks)
    if (t.file_index >= sheet.files.size()) __builtin_trap();
  std::remove(path.c_str());
  return 0;
}
