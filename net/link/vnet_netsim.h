// Link simulator: a test facility that holds received datagrams for a
// configured latency with jitter and drops a share of them, so one machine
// reproduces a bad connection. Switched on by VNET_SIM_LATENCY_MS,
// VNET_SIM_JITTER_MS, VNET_SIM_LOSS_PCT and VNET_SIM_SEED, read when a
// simulator is created. Owns a fixed hold queue of 1024 datagrams; a held
// datagram leaves no earlier than its due time, earliest due first, the
// lower slot first on equal due times. Single-threaded.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

struct VNetNetsim;

constexpr uint32_t kVNetNetsimSlots = 1024;

// Null when the environment leaves the simulator off or refuses it.
VNetNetsim* vnet_netsim_create();
void vnet_netsim_destroy(VNetNetsim* sim);
// 1 when the datagram was taken (held or dropped as simulated loss); 0 when
// the caller must deliver it now.
int vnet_netsim_hold(VNetNetsim* sim, const uint8_t* data, size_t length, const sockaddr_in* source);
// Length of a due datagram copied out with its source, or 0.
int vnet_netsim_due(VNetNetsim* sim, uint8_t* buffer, size_t capacity, sockaddr_in* source);
void vnet_netsim_heartbeat(VNetNetsim* sim);
