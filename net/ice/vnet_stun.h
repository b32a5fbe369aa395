// STUN Binding client: learns the address and port a STUN server sees for a
// local UDP socket. One request-response exchange per call with the
// retransmission schedule 0, 250, 750 ms capped by the timeout; nothing is
// kept between calls and the socket is always closed.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct VNetStunConfig {
  char host[256];    // empty: the default STUN host
  uint16_t port;     // 0: 19302
  int32_t timeout_ms;  // 0 or negative: 750; above 1000: 1000
};

// The STUN host used when a config names none: VNET_STUN_HOST when set and
// non-empty, else a public server. Read once.
const char* vnet_stun_default_host();

// 0 with the mapped address (host order) and port; 1 for another
// transaction; -1 when malformed.
int vnet_stun_parse_binding_response(const uint8_t* data, size_t length, const uint8_t txid[12],
                                     uint32_t* address);
int vnet_stun_parse_binding_response_ex(const uint8_t* data, size_t length, const uint8_t txid[12],
                                        uint32_t* address, uint16_t* port);

void vnet_external_ipv4_config_init(VNetStunConfig* config);
// 0 and the dotted address, or a negative code: -1 bad bind text or output
// too small, -2 unresolvable, -3 socket/send/poll/receive failure, -4 timeout,
// -5 timeout after a malformed response, -6 no random bytes, -7 bind failure.
int vnet_external_ipv4_discover(const VNetStunConfig* config, char* out, size_t capacity);
// As above, for a socket bound to `bind` (host:port, port non-zero), giving
// "a.b.c.d:port".
int vnet_external_udp_endpoint_discover(const VNetStunConfig* config, const char* bind, char* out,
                                        size_t capacity);
