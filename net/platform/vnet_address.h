// The host's IPv4 addresses, ranked for advertising, and small UDP port
// helpers. No state between calls except the route-probe setting, read once.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct VNetIpv4Candidate {
  uint32_t address;  // host order
  char name[128];    // interface name, at most 127 characters
};

// One entry of the caller's output array (144 bytes).
struct VNetIpv4Entry {
  char address[16];  // dotted text
  char name[128];    // interface name, "Unnamed interface" when there is none
};
static_assert(sizeof(VNetIpv4Entry) == 144, "VNetIpv4Entry is 144 bytes");

// The public address a UDP socket is connected to (nothing is sent) to learn
// the default-route source address: VNET_ROUTE_PROBE_ADDR when set to a
// dotted IPv4 address, else a public DNS resolver. Read once.
const char* vnet_route_probe_address();

// Count of distinct usable addresses (only the first `capacity` written), or -1.
int vnet_ipv4_enumerate(VNetIpv4Entry* out, int capacity);
// Drops 0.x and 224+ addresses, ranks the rest (preferred, private, carrier
// grade, other public, link-local, loopback and above), writes each distinct
// address once; the count of distinct addresses or -1.
int vnet_ipv4_normalize_candidates(const VNetIpv4Candidate* candidates, int count,
                                   uint32_t preferred, VNetIpv4Entry* out, int capacity);
int vnet_udp_port_available(int port);
int vnet_udp_find_free_port(int start, int count);
// Rewrites a host:port text with a new port (1..65535); 0 or -1.
int vnet_endpoint_set_port(char* text, size_t capacity, int port);
