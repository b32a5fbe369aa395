// RTT probe: a plain UDP socket that sends timestamped PINGs to a peer,
// answers PINGs with PONGs (a peerless probe learns its peer from the first
// PING) and measures round trips from the PONGs. Single-threaded.
#pragma once

#include <stdint.h>

struct VNetRttProbe;

int vnet_rtt_probe_open(VNetRttProbe** out, const char* bind);
int vnet_rtt_probe_set_peer(VNetRttProbe* p, const char* peer);
int vnet_rtt_probe_peer_known(const VNetRttProbe* p);
int vnet_rtt_probe_ping_ts(VNetRttProbe* p, uint64_t* sent_ms);
int vnet_rtt_probe_ping(VNetRttProbe* p);
int vnet_rtt_probe_pump_ex(VNetRttProbe* p, int* rtt_ms, uint64_t* stamp);
int vnet_rtt_probe_pump(VNetRttProbe* p, int* rtt_ms);
int vnet_rtt_probe_once(const char* peer, int timeout_ms, int* rtt_ms);
void vnet_rtt_probe_close(VNetRttProbe** p);
// The bound port (host order), 0 when none; for tests and callers that
// announce it.
uint16_t vnet_rtt_probe_local_port(const VNetRttProbe* p);
// Third line of a "<magic>\nPING\n..." datagram; shared with the ICE RTT.
// Returns 1 PING, 2 PONG, 0 anything else; `third` gets the third line
// ("0" when a PING has none).
int vnet_rtt_parse(const char* magic, const char* data, int length, char* third, int third_size);
