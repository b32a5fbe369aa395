// Peer wire protocol decoder over arbitrary datagrams. The first byte picks
// whether the checksum is made right, so the fuzzer reaches every kind's
// checks instead of stopping at the checksum.
#include <cstring>
#include <vector>

#include "net/protocol/vnet_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static VNetMsg msg;
  if (size == 0) return 0;
  bool fix = data[0] & 1;
  std::vector<uint8_t> d(data + 1, data + size);  // exactly sized: over-reads are caught
  if (fix && d.size() >= 10) {
    uint32_t c = vnet_checksum(d.data(), d.size() - 4);
    std::memcpy(d.data() + d.size() - 4, &c, 4);
  }
  if (vnet_proto_decode(d.data(), d.size(), kVNetMagic, &msg) == 0) {
    if (msg.frame_count > kVNetMaxInputFrames || msg.chunk_length > kVNetMaxChunk ||
        msg.rb_row_count > kVNetMaxSealRows || msg.text_length > kVNetMaxModsetText ||
        msg.text[msg.text_length] != 0)
      __builtin_trap();
    for (int i = 0; i < msg.frame_count; i++)
      if (msg.frames[i].length > kVNetMaxFramePayload) __builtin_trap();
  }
  return 0;
}
