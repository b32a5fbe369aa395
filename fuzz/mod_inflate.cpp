// The mod archive DEFLATE decoder against zlib's inflate on the same raw
// stream: equal output, or both refuse. Where the two differ by design the
// decoder's report says so: it accepts some code tables zlib refuses
// (incomplete codes, more than 286/30 lengths), and refuses a dynamic block
// without any distance code that zlib accepts until a match needs one.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mods/mod_inflate.h"

namespace {

constexpr size_t kCap = size_t{256} << 10;

// zlib's output, or false when it refuses the stream (or it decodes past the cap).
bool zlib_inflate(const uint8_t* data, size_t size, std::vector<uint8_t>& out, bool& capped) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) __builtin_trap();
  // One buffer for every run: fresh pages each time would cost more than
  // the decoding.
  static std::vector<uint8_t>* const buffer = new std::vector<uint8_t>(kCap + 1);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = buffer->data();
  z.avail_out = static_cast<uInt>(buffer->size());
  const int rc = inflate(&z, Z_FINISH);
  out.assign(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(z.total_out));
  inflateEnd(&z);
  capped = out.size() > kCap;
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> theirs, ours;
  bool capped = false;
  const bool zlib_ok = zlib_inflate(data, size, theirs, capped);
  if (capped) return 0;
  TarnwheelV4::InflateReport report;
  // When zlib refuses, ask for what it made before it stopped.
  const bool ok = TarnwheelV4::inflate_deflate_report(data, size, theirs.size(), ours, report);
  if (ok && zlib_ok) {
    if (ours != theirs) __builtin_trap();
  } else if (ok && !zlib_ok) {
    if (!report.beyond_zlib) __builtin_trap();
  } else if (!ok && zlib_ok) {
    if (report.failure != TarnwheelV4::InflateFailure::no_distance_code && !report.beyond_zlib) __builtin_trap();
  }
  return 0;
}
