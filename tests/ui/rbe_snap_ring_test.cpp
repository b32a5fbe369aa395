// The snapshot ring as rewind and rollback drive it: sequences of stores,
// drops and queries against what must be held afterwards, with every buffer
// the ring owns freed (the sanitizer build reports a leak or a double free);
// the bytes a peek or a copy gives back against every state stored, over
// random changes, evictions and drops; and the heap a ring of machine states
// really holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator keeps its own count.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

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
        EXPECT_EQ(s.pages, nullptr);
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
  EXPECT_EQ(rbe_snap_ring_bytes(nullptr), 0u);
  rbe_snap_ring_clear(nullptr);
  rbe_snap_ring_destroy(nullptr);
  rbe_snap_ring_destroy(ring);
}

struct Calls {
  int saves = 0, loads = 0;
  uint32_t loaded_tick = 0;
  int save_result = 1;
  bool hand_empty = false;
};

int save_cb(void* user, uint32_t tick, RbeSnapPut put, void* sink) {
  Calls* c = static_cast<Calls*>(user);
  ++c->saves;
  if (c->hand_empty) return 1;
  uint8_t bytes[16];
  std::memset(bytes, int(tick & 0xFF), sizeof bytes);
  return put(sink, bytes, sizeof bytes) ? c->save_result : 0;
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
  calls.hand_empty = false;
  calls.save_result = 0;
  EXPECT_EQ(rbe_snap_ring_save(ring, 5, &cb), 0) << "a failed save after writing its bytes";
  EXPECT_EQ(rbe_snap_ring_load(ring, 5, &cb), 7) << "the snapshot held before stays";
  const RbeSnapCallbacks no_load = {&calls, save_cb, nullptr};
  EXPECT_EQ(rbe_snap_ring_load(ring, 5, &no_load), 0);
  EXPECT_EQ(rbe_snap_ring_load(ring, 5, nullptr), 0);
  EXPECT_EQ(rbe_snap_ring_save(ring, 5, nullptr), 0);
  rbe_snap_ring_destroy(ring);
}

// A save's writer hands its bytes over in pieces of any size: what is held
// is their concatenation, and pages equal to the snapshot saved before are
// shared whatever the pieces were (the second save of the same bytes, cut
// differently, adds no page).
struct Pieces {
  const std::vector<uint8_t>* bytes;
  std::vector<uint64_t> sizes;  // repeated until the bytes are out
};

int pieces_cb(void* user, uint32_t, RbeSnapPut put, void* sink) {
  const Pieces* p = static_cast<const Pieces*>(user);
  uint64_t off = 0;
  for (size_t i = 0; off < p->bytes->size(); ++i) {
    const uint64_t n = std::min<uint64_t>(p->sizes[i % p->sizes.size()], p->bytes->size() - off);
    if (!put(sink, p->bytes->data() + off, n)) return 0;
    off += n;
  }
  return 1;
}

TEST(SnapRing, SaveInPiecesHoldsTheirBytesAndSharesEqualPages) {
  const std::vector<std::vector<uint64_t>> cuts = {
      {1}, {4095, 1}, {4096}, {4097, 3, 8192}, {10000}, {3, 0, 70000}, {1 << 20}};
  std::mt19937 rng(11);
  std::vector<uint8_t> state(5 * RBE_SNAP_PAGE_BYTES + 123);
  for (auto& b : state) b = uint8_t(rng());
  for (size_t a = 0; a < cuts.size(); ++a) {
    const auto& first = cuts[a];
    const auto& second = cuts[(a + 1) % cuts.size()];
    SCOPED_TRACE(a);
    RbeSnapRing* ring = rbe_snap_ring_create(4);
    Pieces p{&state, first};
    const RbeSnapCallbacks cb = {&p, pieces_cb, nullptr};
    ASSERT_EQ(rbe_snap_ring_save(ring, 1, &cb), 1);
    const uint64_t after_one = rbe_snap_ring_bytes(ring);
    p.sizes = second;
    ASSERT_EQ(rbe_snap_ring_save(ring, 2, &cb), 1);
    EXPECT_EQ(rbe_snap_ring_bytes(ring), after_one + 6 * sizeof(void*)) << "only the second page table is new";
    std::vector<uint8_t> changed = state;
    changed[2 * RBE_SNAP_PAGE_BYTES + 7] ^= 1;
    p.bytes = &changed;
    ASSERT_EQ(rbe_snap_ring_save(ring, 3, &cb), 1);
    for (uint32_t t = 1; t <= 3; ++t) {
      uint64_t size = 0;
      const uint8_t* got = rbe_snap_ring_peek(ring, t, &size);
      const std::vector<uint8_t>& want = t == 3 ? changed : state;
      ASSERT_EQ(size, want.size()) << t;
      EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0) << t;
    }
    rbe_snap_ring_destroy(ring);
  }
}

// A malloc'd copy of the bytes, as a save hands the ring its buffer.
uint8_t* heap_copy(const std::vector<uint8_t>& v) {
  uint8_t* p = static_cast<uint8_t*>(std::malloc(v.size()));
  std::memcpy(p, v.data(), v.size());
  return p;
}

// Random stores, replacements, drops and clears against a copy of every
// state the ring must hold (a full ring evicts the smallest tick). Each
// state is the previous one with a few bytes changed here and there, a
// size change now and then (the last page short), or all new bytes. After
// every step each held tick's bytes come back exactly, peeked in a random
// order so each peek follows a different one.
// A peek, and a copy into a buffer of the caller's that keeps which page it
// holds where (kept across the rings of every depth, so its record outlives
// the ring it was made from), give back the stored bytes.
TEST(SnapRing, PeekAndCopyGiveBackTheStoredBytesOverRandomChanges) {
  constexpr uint64_t kPage = RBE_SNAP_PAGE_BYTES;
  std::mt19937 rng(131);
  auto below = [&](uint64_t n) { return uint64_t(rng() % n); };
  constexpr uint64_t kCopyCap = 12 * kPage;
  std::vector<uint8_t> copy(kCopyCap);
  std::vector<uint64_t> ids(kCopyCap / kPage);
  for (const uint32_t depth : {1u, 3u, 7u}) {
    SCOPED_TRACE(depth);
    RbeSnapRing* ring = rbe_snap_ring_create(depth);
    std::map<uint32_t, std::vector<uint8_t>> want;
    std::vector<uint8_t> state(9 * kPage + 123);
    for (auto& b : state) b = uint8_t(rng());
    uint32_t tick = 0;
    for (int step = 0; step < 600; ++step) {
      const uint64_t what = below(100);
      if (what < 70) {
        // The next state: changes in up to 4 pages, sometimes a new size or
        // all new bytes; stored at a new tick or over a held one.
        const uint64_t kind = below(20);
        if (kind == 0) {
          state.resize(1 + below(12 * kPage));
        } else if (kind == 1) {
          for (auto& b : state) b = uint8_t(rng());
        }
        for (uint64_t k = below(5); k > 0; --k) state[below(state.size())] ^= uint8_t(1 + below(255));
        uint32_t at = 0;
        if (!want.empty() && below(8) == 0) {
          auto it = want.begin();
          std::advance(it, below(want.size()));
          at = it->first;
        } else {
          at = tick += uint32_t(1 + below(3));
        }
        ASSERT_EQ(rbe_snap_ring_store(ring, at, heap_copy(state), state.size()), 1);
        if (!want.count(at) && want.size() == depth) want.erase(want.begin());
        want[at] = state;
      } else if (what < 85 && !want.empty()) {
        auto it = want.begin();
        std::advance(it, below(want.size()));
        EXPECT_EQ(rbe_snap_ring_drop_tick(ring, it->first), 1);
        want.erase(it);
      } else if (what < 98) {
        const uint32_t after = tick - uint32_t(below(6));
        uint32_t dropped = 0;
        for (auto it = want.upper_bound(after); it != want.end(); it = want.erase(it)) ++dropped;
        EXPECT_EQ(rbe_snap_ring_drop_after(ring, after), dropped);
      } else {
        rbe_snap_ring_clear(ring);
        want.clear();
      }
      ASSERT_EQ(rbe_snap_ring_count(ring), want.size()) << "step " << step;
      std::vector<uint32_t> order;
      for (const auto& [t, bytes] : want) order.push_back(t);
      std::shuffle(order.begin(), order.end(), rng);
      for (const uint32_t t : order) {
        uint64_t size = 0;
        const uint8_t* got = rbe_snap_ring_peek(ring, t, &size);
        const std::vector<uint8_t>& bytes = want[t];
        ASSERT_NE(got, nullptr) << "step " << step << " tick " << t;
        ASSERT_EQ(size, bytes.size()) << "step " << step << " tick " << t;
        ASSERT_EQ(std::memcmp(got, bytes.data(), bytes.size()), 0) << "step " << step << " tick " << t;
      }
      if (!order.empty()) {
        const uint32_t t = order[below(order.size())];
        const std::vector<uint8_t>& bytes = want[t];
        const uint64_t pages = (bytes.size() + kPage - 1) / kPage;
        if (below(4) == 0) {
          // Too small a buffer or record: nothing copied, nothing recorded.
          const std::vector<uint64_t> ids_before = ids;
          EXPECT_EQ(rbe_snap_ring_copy_out(ring, t, copy.data(), bytes.size() - 1, ids.data(), uint32_t(ids.size())),
                    0u);
          EXPECT_EQ(rbe_snap_ring_copy_out(ring, t, copy.data(), kCopyCap, ids.data(), uint32_t(pages - 1)), 0u);
          EXPECT_EQ(ids, ids_before);
        }
        ASSERT_EQ(rbe_snap_ring_copy_out(ring, t, copy.data(), kCopyCap, ids.data(), uint32_t(ids.size())),
                  bytes.size());
        ASSERT_EQ(std::memcmp(copy.data(), bytes.data(), bytes.size()), 0) << "step " << step << " copy of " << t;
      }
      EXPECT_EQ(rbe_snap_ring_copy_out(ring, tick + 100, copy.data(), kCopyCap, ids.data(), uint32_t(ids.size())), 0u);
      EXPECT_EQ(rbe_snap_ring_size(ring, tick + 100), 0u);
      EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), want.empty() ? 0u : want.begin()->first);
      EXPECT_EQ(rbe_snap_ring_newest_tick(ring), want.empty() ? 0u : want.rbegin()->first);
    }
    rbe_snap_ring_destroy(ring);
  }
}

// A copy's record of the pages it holds stays true from one ring to the
// next: the same state layout with other bytes, stored in a new ring, is
// copied whole.
TEST(SnapRing, ACopyFromANewRingIsNotTakenForTheOldOne) {
  constexpr uint64_t kSize = 3 * RBE_SNAP_PAGE_BYTES + 10;
  std::vector<uint8_t> copy(kSize);
  std::vector<uint64_t> ids(4);
  for (const uint8_t fill : {uint8_t(0x11), uint8_t(0x22)}) {
    RbeSnapRing* ring = rbe_snap_ring_create(2);
    std::vector<uint8_t> state(kSize, fill);
    ASSERT_EQ(rbe_snap_ring_store(ring, 1, heap_copy(state), state.size()), 1);
    ASSERT_EQ(rbe_snap_ring_copy_out(ring, 1, copy.data(), copy.size(), ids.data(), 4), kSize);
    EXPECT_EQ(copy, state);
    rbe_snap_ring_destroy(ring);
  }
}

// Heap in use by the process, as the allocator counts it.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// What the heap really holds while a ring fills and evicts, and what the
// ring says it holds. A match's states: a raw container the size of the
// demo's (2 MB of RAM, 1 MB of VRAM, 512 KB of sound RAM and the rest), one
// per tick with the frame drawn into one of two display buffers and a few
// dozen scattered RAM and sound pages written; a 40-deep ring of those
// stays under 64 MB (whole copies would take 147 MB). States with nothing
// in common: the ring holds only the ones it keeps (an evicted state's
// pages are freed at once).
TEST(SnapRing, HeapHeldStaysUnderTheCap) {
  struct Case {
    const char* name;
    uint32_t depth, stores;
    size_t size;
    bool shared;  // each state follows from the one before
    double cap_mb;
  };
  const Case cases[] = {
      {"a match's states", 40, 80, 3685609, true, 64.0},
      {"states with nothing in common", 4, 24, 1 << 20, false, 4.5},
  };
  constexpr size_t kRam = 36 + 16, kVram = kRam + (2u << 20) + 16, kSpu = kVram + (1u << 20) + 16;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::mt19937 rng(7);
    std::vector<uint8_t> state(k.size);
    for (auto& b : state) b = uint8_t(rng());
    const size_t base = heap_in_use();
    RbeSnapRing* ring = rbe_snap_ring_create(k.depth);
    size_t most = 0;
    for (uint32_t t = 1; t <= k.stores; ++t) {
      if (!k.shared) {
        for (auto& b : state) b = uint8_t(rng());
      } else {
        // 240 rows of 2,048 bytes, the back buffer of the two.
        const size_t rows = kVram + (t & 1 ? 256u * 2048u : 0);
        for (size_t i = 0; i < 240u * 2048u; i += 4) state[rows + i] = uint8_t(t + i);
        for (int n = 0; n < 48; ++n) state[kRam + (rng() % (2u << 20))] ^= 0x5A;
        for (int n = 0; n < 8; ++n) state[kSpu + (rng() % (512u << 10))] ^= 0xA5;
      }
      ASSERT_EQ(rbe_snap_ring_store(ring, t, heap_copy(state), state.size()), 1);
      const size_t held = heap_in_use() - base;
      most = std::max(most, held);
      const double said = double(rbe_snap_ring_bytes(ring));
      EXPECT_NEAR(said, double(held), 0.02 * double(held) + 65536) << "store " << t << ": the ring's own count";
    }
    EXPECT_EQ(rbe_snap_ring_count(ring), k.depth);
    EXPECT_LT(double(most) / 1e6, k.cap_mb) << "MB held at most";
    rbe_snap_ring_destroy(ring);
    EXPECT_LT(heap_in_use(), base + 65536) << "everything freed";
  }
}

}  // namespace
