// The lobby client's frame parser over an arbitrary server byte stream, fed
// in pieces of varying size (the first byte picks the piece size), with the
// server-JSON handler behind it.
#include <algorithm>
#include <vector>

#include "netplay/lobby/psx_lobby_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psx_lobby_test_reset();
  if (size == 0) return 0;
  size_t piece = data[0] % 64 + 1;
  std::vector<uint8_t> d(data + 1, data + size);  // exactly sized: over-reads are caught
  for (size_t at = 0; at < d.size();) {
    size_t n = std::min(piece, d.size() - at);
    std::vector<uint8_t> part(d.begin() + long(at), d.begin() + long(at + n));
    if (!psx_lobby_test_feed_frames(part.data(), part.size())) break;
    at += n;
  }
  return 0;
}
