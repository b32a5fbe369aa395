// The snapshot ring as rewind and rollback drive it: sequences of stores,
// drops and queries against what must be held afterwards, with every buffer
// the ring owns freed (the sanitizer build reports a leak or a double free).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ui/rbe_snap_ring.h"

namespace {

uint8_t* buffer_for(uint32_t tick, uint64_t size = 8) {
  uint8_t* p = static_cast<uint8_t*>(std::malloc(size));
  std::memset(p, int(tick & 0xFF), size);
  return p;
}

// One step: 's' store, 'd' drop tick, 'a' drop after (expects `result`
// dropped), 'c' clear.
struct Op {
  char kind;
  uint32_t tick;
  uint32_t result = 0;
};

struct Case {
  const char* name;
  uint32_t depth;
  std::vector<Op> ops;
  uint32_t want_depth;
  std::set<uint32_t> held;
  uint32_t oldest, newest;
  int32_t last_store_slot = -1;  // slot the last store used, -1 unchecked
};

TEST(SnapRing, SequencesLeaveTheExpectedTicks) {
  const Case cases[] = {
      {"depth 0 is 40", 0, {}, 40, {}, 0, 0},
      {"depth 1000 is 512", 1000, {}, 512, {}, 0, 0},
      {"a full ring evicts the smallest tick",
       4,
       {{'s', 1}, {'s', 2}, {'s', 3}, {'s', 4}, {'s', 5}},
       4,
       {2, 3, 4, 5},
       2,
       5,
       0},
      {"a stored tick is replaced in place", 4, {{'s', 5}, {'s', 6}, {'s', 5}}, 4, {5, 6}, 5, 6, 0},
      {"a freed middle slot is taken only when the cursor reaches it",
       4,
       {{'s', 1}, {'s', 2}, {'s', 3}, {'d', 2}, {'s', 7}},
       4,
       {1, 3, 7},
       1,
       7,
       3},
      {"the cursor wraps to the freed slot",
       4,
       {{'s', 1}, {'s', 2}, {'s', 3}, {'s', 4}, {'d', 2}, {'s', 9}},
       4,
       {1, 3, 4, 9},
       1,
       9,
       1},
      {"drop after 10 on 8..12",
       8,
       {{'s', 8}, {'s', 9}, {'s', 10}, {'s', 11}, {'s', 12}, {'a', 10, 2}},
       8,
       {8, 9, 10},
       8,
       10},
      {"ticks compare unsigned",
       3,
       {{'s', 0x80000000u}, {'s', 1}, {'s', 0xFFFFFFFFu}, {'s', 7}},
       3,
       {7, 0x80000000u, 0xFFFFFFFFu},
       7,
       0xFFFFFFFFu},
      {"dropping a missing tick changes nothing", 4, {{'s', 3}, {'d', 4}}, 4, {3}, 3, 3},
      {"clear empties the ring", 4, {{'s', 3}, {'s', 4}, {'c', 0}, {'s', 9}}, 4, {9}, 9, 9, 0},
      {"empty ring answers 0", 4, {{'s', 3}, {'d', 3}}, 4, {}, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RbeSnapRing* ring = rbe_snap_ring_create(k.depth);
    ASSERT_NE(ring, nullptr);
    for (const Op& op : k.ops) {
      switch (op.kind) {
        case 's': EXPECT_EQ(rbe_snap_ring_store(ring, op.tick, buffer_for(op.tick), 8), 1); break;
        case 'd': rbe_snap_ring_drop_tick(ring, op.tick); break;
        case 'a': EXPECT_EQ(rbe_snap_ring_drop_after(ring, op.tick), op.result); break;
        case 'c': rbe_snap_ring_clear(ring); break;
      }
    }
    EXPECT_EQ(rbe_snap_ring_depth(ring), k.want_depth);
    EXPECT_EQ(rbe_snap_ring_count(ring), k.held.size());
    for (const uint32_t t : k.held) {
      EXPECT_EQ(rbe_snap_ring_has(ring, t), 1) << t;
      uint64_t size = 0;
      const uint8_t* p = rbe_snap_ring_peek(ring, t, &size);
      ASSERT_NE(p, nullptr) << t;
      EXPECT_EQ(size, 8u);
      EXPECT_EQ(p[7], uint8_t(t & 0xFF)) << "the buffer stored for the tick";
    }
    uint32_t used = 0;
    for (uint32_t i = 0; i < ring->depth; ++i) {
      const RbeSnapSlot& s = ring->slots[i];
      used += s.used;
      if (s.used) {
        EXPECT_TRUE(k.held.count(s.tick)) << s.tick;
      } else {
        EXPECT_EQ(s.data, nullptr);
        EXPECT_EQ(s.size, 0u);
      }
    }
    EXPECT_EQ(used, k.held.size());
    EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), k.oldest);
    EXPECT_EQ(rbe_snap_ring_newest_tick(ring), k.newest);
    if (k.last_store_slot >= 0) {
      const uint32_t last = k.ops.back().tick;
      EXPECT_EQ(ring->slots[k.last_store_slot].tick, last);
      EXPECT_EQ(ring->slots[k.last_store_slot].used, 1u);
    }
    rbe_snap_ring_destroy(ring);
  }
}

TEST(SnapRing, RefusedStoresLeaveTheBufferWithTheCaller) {
  RbeSnapRing* ring = rbe_snap_ring_create(2);
  uint8_t* b = buffer_for(1);
  EXPECT_EQ(rbe_snap_ring_store(nullptr, 1, b, 8), 0);
  EXPECT_EQ(rbe_snap_ring_store(ring, 1, b, 0), 0);
  EXPECT_EQ(rbe_snap_ring_store(ring, 1, nullptr, 8), 0);
  EXPECT_EQ(rbe_snap_ring_count(ring), 0u);
  std::free(b);  // still ours
  uint64_t size = 99;
  EXPECT_EQ(rbe_snap_ring_peek(ring, 1, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(rbe_snap_ring_peek(ring, 1, nullptr), nullptr);
  // Null rings answer 0 everywhere.
  EXPECT_EQ(rbe_snap_ring_depth(nullptr), 0u);
  EXPECT_EQ(rbe_snap_ring_count(nullptr), 0u);
  EXPECT_EQ(rbe_snap_ring_has(nullptr, 1), 0);
  EXPECT_EQ(rbe_snap_ring_drop_tick(nullptr, 1), 0);
  EXPECT_EQ(rbe_snap_ring_drop_after(nullptr, 1), 0u);
  EXPECT_EQ(rbe_snap_ring_oldest_tick(nullptr), 0u);
  EXPECT_EQ(rbe_snap_ring_newest_tick(nullptr), 0u);
  rbe_snap_ring_clear(nullptr);
  rbe_snap_ring_destroy(nullptr);
  // Storing the buffer a tick already holds keeps it (no double free).
  uint8_t* c = buffer_for(2);
  EXPECT_EQ(rbe_snap_ring_store(ring, 2, c, 8), 1);
  EXPECT_EQ(rbe_snap_ring_store(ring, 2, c, 8), 1);
  rbe_snap_ring_destroy(ring);
}

struct Calls {
  int saves = 0, loads = 0;
  uint32_t loaded_tick = 0;
  int save_result = 1;
  bool hand_empty = false;
};

int save_cb(void* user, uint32_t tick, uint8_t** data, uint64_t* size) {
  Calls* c = static_cast<Calls*>(user);
  ++c->saves;
  if (c->hand_empty) {
    *data = nullptr;
    *size = 0;
    return 1;
  }
  *data = buffer_for(tick, 16);
  *size = 16;
  return c->save_result;
}

int load_cb(void* user, uint32_t tick, const uint8_t* data, uint64_t size) {
  Calls* c = static_cast<Calls*>(user);
  ++c->loads;
  c->loaded_tick = tick;
  return size == 16 && data[15] == uint8_t(tick) ? 7 : 0;
}

TEST(SnapRing, CallbackSaveAndLoad) {
  RbeSnapRing* ring = rbe_snap_ring_create(3);
  Calls calls;
  const RbeSnapCallbacks cb = {&calls, save_cb, load_cb};
  EXPECT_EQ(rbe_snap_ring_save(ring, 5, &cb), 1);
  EXPECT_EQ(rbe_snap_ring_load(ring, 5, &cb), 7) << "the load callback's own result";
  EXPECT_EQ(calls.loaded_tick, 5u);
  EXPECT_EQ(rbe_snap_ring_load(ring, 6, &cb), 0);
  EXPECT_EQ(calls.loads, 1);
  calls.hand_empty = true;
  EXPECT_EQ(rbe_snap_ring_save(ring, 6, &cb), 0);
  EXPECT_EQ(rbe_snap_ring_has(ring, 6), 0);
  const RbeSnapCallbacks no_load = {&calls, save_cb, nullptr};
  EXPECT_EQ(rbe_snap_ring_load(ring, 5, &no_load), 0);
  EXPECT_EQ(rbe_snap_ring_load(ring, 5, nullptr), 0);
  EXPECT_EQ(rbe_snap_ring_save(ring, 5, nullptr), 0);
  rbe_snap_ring_destroy(ring);
}

}  // namespace
