// The TOML guard over text built from a repeat count and a fragment, so a
// short input reaches the count limits: the first three bytes are the count
// (little-endian), the rest is repeated that many times, at most 4 MiB in
// all. The guard must answer without crashing; text it accepts must reach
// the library without crashing it, and small accepted text is parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <toml.hpp>

#include "config/toml_guard.h"
#include "config/toml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t count = size_t{data[0]} | size_t{data[1]} << 8 | size_t{data[2]} << 16;
  const std::string fragment(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string text;
  const size_t limit = size_t{4} << 20;
  for (size_t k = 0; k < count && text.size() + fragment.size() <= limit; ++k) text += fragment;
  if (count == 0) text = fragment;
  const std::string problem = TarnwheelV4::toml_text_problem(text);
  // The library's time grows with the square of the values on a line: only
  // small text is handed over, so a run stays within the time-out.
  if (!problem.empty() || text.size() > 16384) return 0;
  try {
    (void)TarnwheelV4::toml_parse_text(text, "fuzz.toml");
  } catch (const std::exception&) {
  }
  return 0;
}
