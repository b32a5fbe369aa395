// PS-X EXE headers and payloads from anywhere: the parser must never read
// past the buffer, and whatever it accepts must stay consistent after an
// analysis bound is applied.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disc/ps1_exe_parser.h"

using namespace Tarnwheel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto exe = PS1ExeParser::parse_buffer(data, size, error);
  if (!exe) return 0;
  if (exe->text.size() != exe->header.text_size) std::abort();
  // The header's unused bytes 8..11 choose the bound to try.
  uint32_t bound;
  std::memcpy(&bound, data + 8, 4);
  if (apply_static_analysis_bound(*exe, bound, error)) {
    if (exe->text.size() != exe->header.text_size) std::abort();
    if (!exe->validate(error)) std::abort();
  }
  return 0;
}
