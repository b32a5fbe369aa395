// Input rings: 128 VNetInputFrame slots indexed by tick modulo 128. A slot
// holds a tick only while its valid flag is set and its stored tick is that
// tick; a newer tick overwrites the slot 128 ticks behind it.
#pragma once

#include <stdint.h>

#include "net/protocol/vnet_protocol.h"

constexpr uint32_t kVNetRingSlots = 128;

struct VNetInputRing {
  VNetInputFrame slots[kVNetRingSlots];
};

void vnet_ring_clear(VNetInputRing* ring);
// Ignored unless the frame's valid flag is set.
void vnet_ring_store(VNetInputRing* ring, const VNetInputFrame* frame);
// 1 with *out filled when the slot is valid and holds exactly that tick.
int vnet_ring_get(const VNetInputRing* ring, uint32_t tick, VNetInputFrame* out);
// The largest tick among valid slots (unsigned), 0 when none.
uint32_t vnet_ring_highest_valid(const VNetInputRing* ring);
