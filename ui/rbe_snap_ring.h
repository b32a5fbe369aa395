// The snapshot ring: a fixed number of state snapshots, each keyed by a
// 32-bit tick. Rewind keys it by its frame counter; netplay rollback by its
// tick. The snapshots are opaque bytes here (raw savestate containers in
// practice).
//
// A ring holds 1..512 slots; at most one slot per tick; when full, a new tick
// takes the slot of the smallest stored tick. Emulation thread only.
//
// Storage: a snapshot is cut into pages of RBE_SNAP_PAGE_BYTES. A page whose
// bytes equal the same page of the snapshot stored just before is shared
// with it (counted references), not copied, so a ring of machine states
// from consecutive ticks holds little more than one state plus what the
// ticks changed. A save takes the bytes as its writer hands them over, piece
// by piece, comparing each page as it completes and copying only pages that
// differ, so no whole snapshot is ever built in a buffer; a store copies a
// caller's buffer the same way and frees it at once. A peek puts the pages
// back together in one buffer of the ring's own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RbeSnapPage RbeSnapPage;  // one shared page (rbe_snap_ring.cpp)
typedef struct RbeSnapPool RbeSnapPool;  // the pages' bookkeeping and the peek buffer

typedef struct RbeSnapSlot {
  uint32_t used;          // 1 when the slot holds a snapshot
  uint32_t tick;
  RbeSnapPage** pages;    // ceil(size / page) pages; null when free
  uint64_t size;          // 0 when free
} RbeSnapSlot;

typedef struct RbeSnapRing {
  RbeSnapSlot* slots;
  uint32_t depth;   // 1..512
  uint32_t count;   // occupied slots
  uint32_t cursor;  // where the search for a free slot starts
  RbeSnapPool* pool;
} RbeSnapRing;

// Takes the next n bytes of a snapshot being saved; 0 when out of memory
// (the save then fails).
typedef int (*RbeSnapPut)(void* sink, const uint8_t* bytes, uint64_t n);

typedef struct RbeSnapCallbacks {
  void* user;
  // Writes the tick's snapshot, in order, through put(sink, ...); non-zero
  // on success. A snapshot of no bytes is not stored.
  int (*save)(void* user, uint32_t tick, RbeSnapPut put, void* sink);
  // Applies a snapshot; its result is handed back.
  int (*load)(void* user, uint32_t tick, const uint8_t* data, uint64_t size);
} RbeSnapCallbacks;

#define RBE_SNAP_RING_DEFAULT_DEPTH 40u
#define RBE_SNAP_RING_MAX_DEPTH 512u
#define RBE_SNAP_PAGE_BYTES 4096u

// depth 0 gives 40 slots, more than 512 gives 512; null when out of memory.
RbeSnapRing* rbe_snap_ring_create(uint32_t depth);
void rbe_snap_ring_destroy(RbeSnapRing* ring);
void rbe_snap_ring_clear(RbeSnapRing* ring);
uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring);
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick);
// Takes ownership of data (a malloc'd buffer) on success (1): its bytes go
// into the ring's pages and the buffer is freed before the call returns. On
// 0 (null ring or data, size 0, out of memory) the buffer stays with the
// caller.
int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* data, uint64_t size);
// The snapshot's bytes and size; null and 0 when absent. The bytes sit in a
// buffer of the ring's, valid until the next peek or load on this ring or
// until the ring is cleared or destroyed; callers read them, never write.
const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, uint64_t* size);
// The snapshot's size; 0 when absent.
uint64_t rbe_snap_ring_size(const RbeSnapRing* ring, uint32_t tick);
// The snapshot's bytes copied into a buffer of the caller's (cap bytes) that
// keeps, in ids[] (one entry per page of RBE_SNAP_PAGE_BYTES, id_count of
// them, 0 for none), which page each of its pages was last copied from:
// pages it already holds are not copied again, ids[] is brought up to date.
// Page ids are never given twice in the process, so ids[] stays true across
// rings; a caller that writes the buffer otherwise zeroes them. The size;
// 0 (nothing copied) when the tick is absent or cap or id_count too small.
uint64_t rbe_snap_ring_copy_out(const RbeSnapRing* ring, uint32_t tick, uint8_t* dst, uint64_t cap, uint64_t* ids,
                                uint32_t id_count);
// The save callback's snapshot stored for the tick: 1. 0 when the callback
// fails, writes nothing or memory runs out; the held snapshots stay as they
// were.
int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* cb);
int rbe_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, const RbeSnapCallbacks* cb);
// For a save callback, with the sink it was handed: every cut gets a serial
// never given before in the process; a stored snapshot keeps its cut's.
// The base is the snapshot the cut is compared with (the one stored last),
// 0 for none. rbe_snap_cut_same declares bytes [offset, offset + n) of the
// cut equal to the same bytes of the base: the whole pages inside are
// shared with the base without being compared (the writer must know; debug
// builds check).
uint64_t rbe_snap_cut_base_serial(const void* sink);
uint64_t rbe_snap_cut_serial(const void* sink);
void rbe_snap_cut_same(void* sink, uint64_t offset, uint64_t n);
int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick);
// Drops every snapshot with a tick above the given one; returns how many.
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick);
// Smallest and largest stored tick; 0 for an empty or null ring.
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring);
// Heap bytes the ring holds: its records, page tables, pages (each shared
// page once), peek buffer and what a save cuts with. 0 for a null ring.
uint64_t rbe_snap_ring_bytes(const RbeSnapRing* ring);

#ifdef __cplusplus
}
#endif
