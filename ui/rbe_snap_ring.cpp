// The snapshot ring (see rbe_snap_ring.h). Every lookup scans all slots: the
// depth is at most 512 and there is no index by tick.
//
// State: the ring records callers hold, each with its pool: the pages, the
// page table of the snapshot stored last (what the next store is compared
// with) and the peek buffer. Invariants: count equals the number of used
// slots; a used slot has pages non-null and size > 0, a free slot pages null
// and size 0; no two used slots share a tick. A page's reference count is
// the number of tables (slots and the last-stored table) that hold it; it is
// freed when that falls to 0. Pages are never written after they are made.
// A store is cut as its bytes arrive: each page compared with the same page
// of the last-stored table and made only when it differs, its pages held in
// the pool's cut table (their own references) and a partial page in the
// stage (one page, kept), until the store puts the cut into a slot or drops
// it; no store leaves a cut behind.
// A page of the cut its writer declared equal to the same page of the
// last-stored table is shared without comparing; every cut gets a serial
// never given again in the process (file-static counter), kept by the table
// it becomes, so a writer can tell which snapshot the cut is compared with.
// Every page gets an id never given again in the process (file-static
// counter); the peek buffer remembers the id of the page each of its pages
// was copied from, so a peek copies only the pages that differ from the
// snapshot peeked before, and a caller's copy can do the same.
#include "ui/rbe_snap_ring.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

struct RbeSnapPage {
  uint64_t id;
  uint32_t refs;
  uint32_t len;  // RBE_SNAP_PAGE_BYTES, less for a snapshot's last page
  // the bytes follow
};

struct RbeSnapPool {
  RbeSnapPage** last;  // the table of the snapshot stored last (its own references)
  uint32_t last_pages;
  uint64_t page_bytes;   // pages alive, headers included
  uint64_t table_bytes;  // page tables of the slots and of `last`
  uint8_t* view;         // the peek buffer
  uint64_t view_cap;
  uint64_t* view_ids;    // per page of the view: the id of the page it holds, 0 for none
  uint32_t view_id_cap;
  // The store being cut: its pages so far, its size so far, the bytes of its
  // next page not yet complete, and whether a page could not be made.
  RbeSnapPage** cutting;
  uint32_t cut_pages, cut_cap;
  uint64_t cut_size;
  uint8_t* stage;  // RBE_SNAP_PAGE_BYTES, made at the first store
  uint32_t stage_len;
  int cut_failed;
  // Serials: of the snapshot `last` holds (0 for none) and of the cut.
  uint64_t last_serial;
  uint64_t cut_serial;
  // Pages of the cut its writer declared equal to the same pages of `last`
  // (one bit each): shared without comparing.
  uint64_t* same;
  uint32_t same_words;
  uint32_t same_used;  // words that may hold bits
};

namespace {

constexpr uint64_t kPage = RBE_SNAP_PAGE_BYTES;

// The last serial given to a cut, in any ring: serials are never given twice.
uint64_t s_serial = 0;
// The last id given to a page, in any ring: ids are never given twice either,
// so a copy's record of the pages it holds stays true whichever ring it
// was made from.
uint64_t s_page_id = 0;

uint32_t pages_for(uint64_t size) { return uint32_t((size + kPage - 1) / kPage); }
uint8_t* bytes_of(RbeSnapPage* p) { return reinterpret_cast<uint8_t*>(p + 1); }
const uint8_t* bytes_of(const RbeSnapPage* p) { return reinterpret_cast<const uint8_t*>(p + 1); }

RbeSnapPage* page_new(RbeSnapPool* pool, const uint8_t* src, uint32_t len) {
  auto* p = static_cast<RbeSnapPage*>(malloc(sizeof(RbeSnapPage) + len));
  if (!p) return nullptr;
  p->id = ++s_page_id;
  p->refs = 1;
  p->len = len;
  memcpy(bytes_of(p), src, len);
  pool->page_bytes += sizeof(RbeSnapPage) + len;
  return p;
}

void page_unref(RbeSnapPool* pool, RbeSnapPage* p) {
  if (--p->refs) return;
  pool->page_bytes -= sizeof(RbeSnapPage) + p->len;
  free(p);
}

RbeSnapPage** table_new(RbeSnapPool* pool, uint32_t n) {
  auto* t = static_cast<RbeSnapPage**>(malloc(size_t(n) * sizeof(RbeSnapPage*)));
  if (t) pool->table_bytes += uint64_t(n) * sizeof(RbeSnapPage*);
  return t;
}

// Drops the references of the first n pages of a table and frees it.
void table_release(RbeSnapPool* pool, RbeSnapPage** t, uint32_t n, uint32_t table_len) {
  if (!t) return;
  for (uint32_t i = 0; i < n; ++i) page_unref(pool, t[i]);
  pool->table_bytes -= uint64_t(table_len) * sizeof(RbeSnapPage*);
  free(t);
}

// One page of the snapshot being cut: the same page of the last stored
// snapshot when their bytes are equal, a new page otherwise.
bool cut_page(RbeSnapPool* pool, const uint8_t* bytes, uint32_t len) {
  if (pool->cut_pages == pool->cut_cap) {
    const uint32_t cap = pool->cut_cap ? pool->cut_cap * 2 : (pool->last_pages > 64 ? pool->last_pages : 64);
    void* t = realloc(pool->cutting, size_t(cap) * sizeof(RbeSnapPage*));
    if (!t) return false;
    pool->cutting = static_cast<RbeSnapPage**>(t);
    pool->cut_cap = cap;
  }
  const uint32_t i = pool->cut_pages;
  RbeSnapPage* prev = i < pool->last_pages ? pool->last[i] : nullptr;
  RbeSnapPage* p = nullptr;
  const bool declared = i / 64 < pool->same_used && ((pool->same[i / 64] >> (i % 64)) & 1u);
  // A writer's declaration is trusted; debug builds check it.
  assert(!declared || !prev || prev->len != len || memcmp(bytes_of(prev), bytes, len) == 0);
  if (prev && prev->len == len && (declared || memcmp(bytes_of(prev), bytes, len) == 0)) {
    ++prev->refs;
    p = prev;
  } else {
    p = page_new(pool, bytes, len);
    if (!p) return false;
  }
  pool->cutting[pool->cut_pages++] = p;
  return true;
}

// The writer's declarations end with the cut they were made for.
void same_clear(RbeSnapPool* pool) {
  if (pool->same_used) memset(pool->same, 0, size_t(pool->same_used) * sizeof(uint64_t));
  pool->same_used = 0;
}

void cut_drop(RbeSnapPool* pool) {
  for (uint32_t i = 0; i < pool->cut_pages; ++i) page_unref(pool, pool->cutting[i]);
  pool->cut_pages = 0;
  pool->cut_size = 0;
  pool->stage_len = 0;
  pool->cut_failed = 0;
  same_clear(pool);
}

bool cut_begin(RbeSnapPool* pool) {
  cut_drop(pool);
  pool->cut_serial = ++s_serial;
  if (!pool->stage) pool->stage = static_cast<uint8_t*>(malloc(kPage));
  return pool->stage != nullptr;
}

// The snapshot's next bytes: whole pages straight from the caller's bytes,
// the rest through the stage.
int cut_put(void* sink, const uint8_t* bytes, uint64_t n) {
  auto* pool = static_cast<RbeSnapPool*>(sink);
  if (pool->cut_failed) return 0;
  pool->cut_size += n;
  while (n) {
    if (pool->stage_len == 0 && n >= kPage) {
      if (!cut_page(pool, bytes, uint32_t(kPage))) break;
      bytes += kPage;
      n -= kPage;
      continue;
    }
    const uint32_t k = uint32_t(n < kPage - pool->stage_len ? n : kPage - pool->stage_len);
    memcpy(pool->stage + pool->stage_len, bytes, k);
    pool->stage_len += k;
    bytes += k;
    n -= k;
    if (pool->stage_len == kPage) {
      if (!cut_page(pool, pool->stage, uint32_t(kPage))) break;
      pool->stage_len = 0;
    }
  }
  if (n) pool->cut_failed = 1;
  return n ? 0 : 1;
}

// The cut snapshot's page table, its own allocation; null (and the cut
// dropped) when it is empty or a page or the table could not be made.
RbeSnapPage** cut_end(RbeSnapPool* pool) {
  if (pool->stage_len && !pool->cut_failed && !cut_page(pool, pool->stage, pool->stage_len)) pool->cut_failed = 1;
  pool->stage_len = 0;
  RbeSnapPage** t = pool->cut_failed || !pool->cut_size ? nullptr : table_new(pool, pool->cut_pages);
  if (!t) {
    cut_drop(pool);
    return nullptr;
  }
  memcpy(t, pool->cutting, size_t(pool->cut_pages) * sizeof(RbeSnapPage*));
  pool->cut_pages = 0;
  same_clear(pool);
  return t;
}

// The table just stored becomes the one the next store is compared with.
// Its own copy of the table, so it outlives the slot. Out of memory keeps
// the old one (sharing then finds fewer pages, nothing else changes).
void remember_last(RbeSnapPool* pool, RbeSnapPage* const* t, uint32_t n, uint64_t serial) {
  if (pool->last && pool->last_pages == n) {  // the usual case: same size, table reused
    for (uint32_t i = 0; i < n; ++i) {
      if (pool->last[i] == t[i]) continue;  // a shared page: its count stays
      ++t[i]->refs;
      page_unref(pool, pool->last[i]);
      pool->last[i] = t[i];
    }
    pool->last_serial = serial;
    return;
  }
  RbeSnapPage** copy = table_new(pool, n);
  if (!copy) return;
  pool->last_serial = serial;
  for (uint32_t i = 0; i < n; ++i) {
    copy[i] = t[i];
    ++copy[i]->refs;
  }
  table_release(pool, pool->last, pool->last_pages, pool->last_pages);
  pool->last = copy;
  pool->last_pages = n;
}

void forget_last(RbeSnapPool* pool) {
  table_release(pool, pool->last, pool->last_pages, pool->last_pages);
  pool->last = nullptr;
  pool->last_pages = 0;
  pool->last_serial = 0;
}

void view_free(RbeSnapPool* pool) {
  free(pool->view);
  free(pool->view_ids);
  pool->view = nullptr;
  pool->view_ids = nullptr;
  pool->view_cap = 0;
  pool->view_id_cap = 0;
}

// Copies the slot's pages into dst except those ids[] says it holds.
void copy_pages(const RbeSnapSlot* s, uint8_t* dst, uint64_t* ids) {
  const uint32_t n = pages_for(s->size);
  for (uint32_t i = 0; i < n; ++i) {
    const RbeSnapPage* p = s->pages[i];
    if (ids[i] == p->id) continue;
    memcpy(dst + uint64_t(i) * kPage, bytes_of(p), p->len);
    ids[i] = p->id;
  }
}

// The slot's bytes in the peek buffer; null when it cannot grow.
const uint8_t* view_of(RbeSnapPool* pool, const RbeSnapSlot* s) {
  const uint32_t n = pages_for(s->size);
  if (s->size > pool->view_cap) {
    void* v = realloc(pool->view, size_t(s->size));
    if (!v) return nullptr;
    pool->view = static_cast<uint8_t*>(v);
    pool->view_cap = s->size;
  }
  if (n > pool->view_id_cap) {
    void* ids = realloc(pool->view_ids, size_t(n) * sizeof(uint64_t));
    if (!ids) return nullptr;
    pool->view_ids = static_cast<uint64_t*>(ids);
    memset(pool->view_ids + pool->view_id_cap, 0, size_t(n - pool->view_id_cap) * sizeof(uint64_t));
    pool->view_id_cap = n;
  }
  copy_pages(s, pool->view, pool->view_ids);
  return pool->view;
}

RbeSnapSlot* find(const RbeSnapRing* ring, uint32_t tick) {
  if (!ring) return nullptr;
  for (uint32_t i = 0; i < ring->depth; ++i) {
    RbeSnapSlot* s = &ring->slots[i];
    if (s->used && s->tick == tick) return s;
  }
  return nullptr;
}

void empty_slot(RbeSnapPool* pool, RbeSnapSlot* s) {
  const uint32_t n = pages_for(s->size);
  table_release(pool, s->pages, n, n);
  *s = RbeSnapSlot{};
}

void release(RbeSnapRing* ring, RbeSnapSlot* s) {
  empty_slot(ring->pool, s);
  if (ring->count) --ring->count;
}

void fill(RbeSnapSlot* s, uint32_t tick, RbeSnapPage** pages, uint64_t size) {
  s->used = 1;
  s->tick = tick;
  s->pages = pages;
  s->size = size;
}

// The snapshot just cut goes into a slot: its tick's own, a free one, or
// that of the smallest tick when the ring is full. 0 when the cut failed.
int store_cut(RbeSnapRing* ring, uint32_t tick) {
  RbeSnapPool* pool = ring->pool;
  const uint64_t size = pool->cut_size;
  const uint64_t serial = pool->cut_serial;
  RbeSnapPage** pages = cut_end(pool);
  if (!pages) return 0;
  RbeSnapSlot* s = find(ring, tick);
  if (s) {
    empty_slot(pool, s);
  } else if (ring->count < ring->depth) {
    for (uint32_t k = 0; k < ring->depth && !s; ++k) {
      const uint32_t i = (ring->cursor + k) % ring->depth;
      if (!ring->slots[i].used) s = &ring->slots[i];
    }
    if (!s) {  // count disagrees with the slots: cannot happen
      const uint32_t n = pages_for(size);
      table_release(pool, pages, n, n);
      return 0;
    }
    ++ring->count;
    ring->cursor = uint32_t(s - ring->slots + 1) % ring->depth;
  } else {
    uint32_t victim = 0;
    for (uint32_t i = 1; i < ring->depth; ++i) {
      if (ring->slots[i].tick < ring->slots[victim].tick) victim = i;
    }
    s = &ring->slots[victim];
    empty_slot(pool, s);
    ring->cursor = (victim + 1) % ring->depth;
  }
  fill(s, tick, pages, size);
  remember_last(pool, pages, pages_for(size), serial);
  return 1;
}

}  // namespace

extern "C" {

RbeSnapRing* rbe_snap_ring_create(uint32_t depth) {
  if (depth == 0) depth = RBE_SNAP_RING_DEFAULT_DEPTH;
  if (depth > RBE_SNAP_RING_MAX_DEPTH) depth = RBE_SNAP_RING_MAX_DEPTH;
  RbeSnapRing* ring = static_cast<RbeSnapRing*>(calloc(1, sizeof(RbeSnapRing)));
  if (!ring) return nullptr;
  ring->slots = static_cast<RbeSnapSlot*>(calloc(depth, sizeof(RbeSnapSlot)));
  ring->pool = static_cast<RbeSnapPool*>(calloc(1, sizeof(RbeSnapPool)));
  if (!ring->slots || !ring->pool) {
    free(ring->slots);
    free(ring->pool);
    free(ring);
    return nullptr;
  }
  ring->depth = depth;
  return ring;
}

void rbe_snap_ring_clear(RbeSnapRing* ring) {
  if (!ring) return;
  for (uint32_t i = 0; i < ring->depth; ++i) {
    if (ring->slots[i].used) empty_slot(ring->pool, &ring->slots[i]);
  }
  forget_last(ring->pool);
  view_free(ring->pool);
  cut_drop(ring->pool);
  free(ring->pool->cutting);
  free(ring->pool->stage);
  free(ring->pool->same);
  ring->pool->same = nullptr;
  ring->pool->same_words = 0;
  ring->pool->cutting = nullptr;
  ring->pool->cut_cap = 0;
  ring->pool->stage = nullptr;
  ring->count = 0;
  ring->cursor = 0;
}

void rbe_snap_ring_destroy(RbeSnapRing* ring) {
  if (!ring) return;
  rbe_snap_ring_clear(ring);
  free(ring->slots);
  free(ring->pool);
  free(ring);
}

uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring) { return ring ? ring->depth : 0; }
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring) { return ring ? ring->count : 0; }
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick) { return find(ring, tick) ? 1 : 0; }

int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* data, uint64_t size) {
  if (!ring || !data || size == 0) return 0;
  if (!cut_begin(ring->pool) || !cut_put(ring->pool, data, size) || !store_cut(ring, tick)) {
    cut_drop(ring->pool);
    return 0;
  }
  free(data);
  return 1;
}

const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, uint64_t* size) {
  const RbeSnapSlot* s = find(ring, tick);
  const uint8_t* data = s ? view_of(ring->pool, s) : nullptr;
  if (size) *size = data ? s->size : 0;
  return data;
}

uint64_t rbe_snap_ring_size(const RbeSnapRing* ring, uint32_t tick) {
  const RbeSnapSlot* s = find(ring, tick);
  return s ? s->size : 0;
}

uint64_t rbe_snap_ring_copy_out(const RbeSnapRing* ring, uint32_t tick, uint8_t* dst, uint64_t cap, uint64_t* ids,
                                uint32_t id_count) {
  const RbeSnapSlot* s = find(ring, tick);
  if (!s || !dst || !ids || s->size > cap || pages_for(s->size) > id_count) return 0;
  copy_pages(s, dst, ids);
  return s->size;
}

int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* cb) {
  if (!ring || !cb || !cb->save || !cut_begin(ring->pool)) return 0;
  if (!cb->save(cb->user, tick, cut_put, ring->pool) || !store_cut(ring, tick)) {
    cut_drop(ring->pool);
    return 0;
  }
  return 1;
}

uint64_t rbe_snap_cut_base_serial(const void* sink) {
  const auto* pool = static_cast<const RbeSnapPool*>(sink);
  return pool && pool->last ? pool->last_serial : 0;
}

uint64_t rbe_snap_cut_serial(const void* sink) {
  const auto* pool = static_cast<const RbeSnapPool*>(sink);
  return pool ? pool->cut_serial : 0;
}

void rbe_snap_cut_same(void* sink, uint64_t offset, uint64_t n) {
  auto* pool = static_cast<RbeSnapPool*>(sink);
  if (!pool || n < kPage || offset > UINT64_MAX - n) return;
  const uint64_t first = (offset + kPage - 1) / kPage, end = (offset + n) / kPage;
  if (first >= end || end > UINT32_MAX) return;
  const uint32_t words = uint32_t((end + 63) / 64);
  if (words > pool->same_words) {
    void* p = realloc(pool->same, size_t(words) * sizeof(uint64_t));
    if (!p) return;  // nothing declared: the pages are compared
    pool->same = static_cast<uint64_t*>(p);
    memset(pool->same + pool->same_words, 0, size_t(words - pool->same_words) * sizeof(uint64_t));
    pool->same_words = words;
  }
  for (uint64_t i = first; i < end; ++i) pool->same[i / 64] |= uint64_t(1) << (i % 64);
  if (words > pool->same_used) pool->same_used = words;
}

int rbe_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* cb) {
  if (!ring || !cb || !cb->load) return 0;
  uint64_t size = 0;
  const uint8_t* data = rbe_snap_ring_peek(ring, tick, &size);
  if (!data) return 0;
  return cb->load(cb->user, tick, data, size);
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

uint64_t rbe_snap_ring_bytes(const RbeSnapRing* ring) {
  if (!ring) return 0;
  const RbeSnapPool* pool = ring->pool;
  return sizeof(RbeSnapRing) + sizeof(RbeSnapPool) + uint64_t(ring->depth) * sizeof(RbeSnapSlot) +
         pool->page_bytes + pool->table_bytes + pool->view_cap + uint64_t(pool->view_id_cap) * sizeof(uint64_t) +
         uint64_t(pool->cut_cap) * sizeof(RbeSnapPage*) + (pool->stage ? kPage : 0) +
         uint64_t(pool->same_words) * sizeof(uint64_t);
}

}  // extern "C"
