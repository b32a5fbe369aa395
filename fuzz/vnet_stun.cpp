// STUN Binding response parser over arbitrary datagrams; the transaction id
// is the RFC 5769 sample's, so seeds built from it reach the attribute walk.
#include <vector>

#include "net/ice/vnet_stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t txid[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  std::vector<uint8_t> d(data, data + size);  // exactly sized: over-reads are caught
  uint32_t addr = 0;
  uint16_t port = 0;
  int rc = vnet_stun_parse_binding_response_ex(d.data(), d.size(), txid, &addr, &port);
  if (rc == 0 && (port == 0 || (addr >> 24) == 0 || (addr >> 24) >= 224)) __builtin_trap();
  return 0;
}
