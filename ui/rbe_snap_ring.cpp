// The snapshot ring (see rbe_snap_ring.h). Every lookup scans all slots: the
// depth is at most 512 and there is no index by tick.
//
// State: the ring records callers hold. Invariants: count equals the number
// of used slots; a used slot has data non-null and size > 0; a free slot has
// data null and size 0; no two used slots share a tick.
#include "ui/rbe_snap_ring.h"

#include <stdlib.h>

namespace {

RbeSnapSlot* find(const RbeSnapRing* ring, uint32_t tick) {
  if (!ring) return nullptr;
  for (uint32_t i = 0; i < ring->depth; ++i) {
    RbeSnapSlot* s = &ring->slots[i];
    if (s->used && s->tick == tick) return s;
  }
  return nullptr;
}

void release(RbeSnapRing* ring, RbeSnapSlot* s) {
  free(s->data);
  s->data = nullptr;
  s->size = 0;
  s->used = 0;
  if (ring->count) --ring->count;
}

void fill(RbeSnapSlot* s, uint32_t tick, uint8_t* data, uint64_t size) {
  s->used = 1;
  s->tick = tick;
  s->data = data;
  s->size = size;
}

}  // namespace

extern "C" {

RbeSnapRing* rbe_snap_ring_create(uint32_t depth) {
  if (depth == 0) depth = RBE_SNAP_RING_DEFAULT_DEPTH;
  if (depth > RBE_SNAP_RING_MAX_DEPTH) depth = RBE_SNAP_RING_MAX_DEPTH;
  RbeSnapRing* ring = static_cast<RbeSnapRing*>(calloc(1, sizeof(RbeSnapRing)));
  if (!ring) return nullptr;
  ring->slots = static_cast<RbeSnapSlot*>(calloc(depth, sizeof(RbeSnapSlot)));
  if (!ring->slots) {
    free(ring);
    return nullptr;
  }
  ring->depth = depth;
  return ring;
}

void rbe_snap_ring_clear(RbeSnapRing* ring) {
  if (!ring) return;
  for (uint32_t i = 0; i < ring->depth; ++i) {
    RbeSnapSlot* s = &ring->slots[i];
    free(s->data);
    *s = RbeSnapSlot{};
  }
  ring->count = 0;
  ring->cursor = 0;
}

void rbe_snap_ring_destroy(RbeSnapRing* ring) {
  if (!ring) return;
  rbe_snap_ring_clear(ring);
  free(ring->slots);
  free(ring);
}

uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring) { return ring ? ring->depth : 0; }
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring) { return ring ? ring->count : 0; }
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick) { return find(ring, tick) ? 1 : 0; }

int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* data, uint64_t size) {
  if (!ring || !data || size == 0) return 0;
  if (RbeSnapSlot* s = find(ring, tick)) {
    if (s->data != data) free(s->data);
    s->data = data;
    s->size = size;
    return 1;
  }
  if (ring->count < ring->depth) {
    for (uint32_t k = 0; k < ring->depth; ++k) {
      const uint32_t i = (ring->cursor + k) % ring->depth;
      RbeSnapSlot* s = &ring->slots[i];
      if (s->used) continue;
      fill(s, tick, data, size);
      ++ring->count;
      ring->cursor = (i + 1) % ring->depth;
      return 1;
    }
    return 0;  // count disagrees with the slots: cannot happen
  }
  uint32_t victim = 0;
  for (uint32_t i = 1; i < ring->depth; ++i) {
    if (ring->slots[i].tick < ring->slots[victim].tick) victim = i;
  }
  RbeSnapSlot* s = &ring->slots[victim];
  free(s->data);
  fill(s, tick, data, size);
  ring->cursor = (victim + 1) % ring->depth;
  return 1;
}

const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, uint64_t* size) {
  const RbeSnapSlot* s = find(ring, tick);
  if (size) *size = s ? s->size : 0;
  return s ? s->data : nullptr;
}

int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* cb) {
  if (!ring || !cb || !cb->save) return 0;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  if (!cb->save(cb->user, tick, &data, &size)) return 0;
  if (!data || size == 0) {
    free(data);
    return 0;
  }
  return rbe_snap_ring_store(ring, tick, data, size);
}

int rbe_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* cb) {
  if (!ring || !cb || !cb->load) return 0;
  const RbeSnapSlot* s = find(ring, tick);
  if (!s) return 0;
  return cb->load(cb->user, tick, s->data, s->size);
}

int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick) {
  RbeSnapSlot* s = find(ring, tick);
  if (!s) return 0;
  release(ring, s);
  return 1;
}

uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick) {
  if (!ring) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < ring->depth; ++i) {
    RbeSnapSlot* s = &ring->slots[i];
    if (s->used && s->tick > tick) {
      release(ring, s);
      ++n;
    }
  }
  return n;
}

uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring) {
  if (!ring) return 0;
  bool any = false;
  uint32_t best = 0;
  for (uint32_t i = 0; i < ring->depth; ++i) {
    const RbeSnapSlot& s = ring->slots[i];
    if (s.used && (!any || s.tick < best)) best = s.tick, any = true;
  }
  return best;
}

uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring) {
  if (!ring) return 0;
  uint32_t best = 0;
  for (uint32_t i = 0; i < ring->depth; ++i) {
    const RbeSnapSlot& s = ring->slots[i];
    if (s.used && s.tick > best) best = s.tick;
  }
  return best;
}

}  // extern "C"
