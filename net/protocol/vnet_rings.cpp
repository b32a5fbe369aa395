// Input rings (see vnet_rings.h).
#include "net/protocol/vnet_rings.h"

#include <string.h>

void vnet_ring_clear(VNetInputRing* ring) {
  if (ring) memset(ring, 0, sizeof *ring);
}

void vnet_ring_store(VNetInputRing* ring, const VNetInputFrame* frame) {
  if (!ring || !frame || !frame->valid) return;
  ring->slots[frame->tick % kVNetRingSlots] = *frame;
}

int vnet_ring_get(const VNetInputRing* ring, uint32_t tick, VNetInputFrame* out) {
  if (!ring) return 0;
  const VNetInputFrame& f = ring->slots[tick % kVNetRingSlots];
  // The stored tick tells apart ticks that share a slot: 5 and 133 both map to slot 5, so asking
  // for 5 after 133 was stored returns 0 rather than the newer input, and *out stays untouched.
  if (!f.valid || f.tick != tick) return 0;
  if (out) *out = f;
  return 1;
}

uint32_t vnet_ring_highest_valid(const VNetInputRing* ring) {
  if (!ring) return 0;
  uint32_t best = 0;
  for (const VNetInputFrame& f : ring->slots)
    if (f.valid && f.tick > best) best = f.tick;
  return best;
}
