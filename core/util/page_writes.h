// Which pages of a memory were written since each of its readers last
// asked: the record a memory's owner keeps for readers that copy or digest
// only what changed (guest RAM, sound RAM).
//
// State (one record per memory, owned by its module): the pages written
// since any reader last took (one bit each, page p in word p / 32) and, per
// opened reader, the pages written before that take and not yet taken by
// it. Invariants: every page starts written, so that a reader's first take
// gives everything; a take moves the written set into every opened
// reader's pending set and empties it, so each reader sees each write once
// in its next take, whichever reader took in between.
#pragma once

#include <stdint.h>
#include <string.h>

template <uint32_t Words, uint32_t Readers>
struct PageWrites {
  uint32_t written[Words];
  uint32_t pending[Readers][Words];
  uint32_t readers;
};

// A record with every page written and no reader.
template <uint32_t Words, uint32_t Readers>
constexpr PageWrites<Words, Readers> page_writes_initial() {
  PageWrites<Words, Readers> p{};
  for (uint32_t w = 0; w < Words; w++) p.written[w] = ~0u;
  return p;
}

template <uint32_t Words, uint32_t Readers>
inline bool page_writes_has(const PageWrites<Words, Readers>& p, uint32_t page) {
  return (p.written[page >> 5] >> (page & 31)) & 1u;
}

// Marks a page written (a store's path: no test).
template <uint32_t Words, uint32_t Readers>
inline void page_writes_set(PageWrites<Words, Readers>& p, uint32_t page) {
  p.written[page >> 5] |= 1u << (page & 31);
}

// Marks a page written; true when it was not yet.
template <uint32_t Words, uint32_t Readers>
inline bool page_writes_mark(PageWrites<Words, Readers>& p, uint32_t page) {
  if (page_writes_has(p, page)) return false;
  page_writes_set(p, page);
  return true;
}

// Marks the 4 KiB pages that bytes [offset, offset + length) of a memory of
// bytes bytes touch (cut at its end); newly(page) is called for each page
// that was not yet written.
template <uint32_t Words, uint32_t Readers, typename Newly>
void page_writes_mark_range(PageWrites<Words, Readers>& p, uint32_t bytes, uint32_t offset, uint32_t length,
                            Newly newly) {
  if (length == 0 || offset >= bytes) return;
  const uint32_t last = (length > bytes - offset ? bytes - 1 : offset + length - 1) >> 12;
  for (uint32_t page = offset >> 12; page <= last; page++)
    if (page_writes_mark(p, page)) newly(page);
}

// A new reader, starting with every page written; -1 when all are taken.
template <uint32_t Words, uint32_t Readers>
int page_writes_open(PageWrites<Words, Readers>& p) {
  if (p.readers == Readers) return -1;
  memset(p.pending[p.readers], 0xFF, sizeof p.pending[0]);
  return int(p.readers++);
}

// The reader's pages into out (Words words) and its next set empty; a reader
// that was not opened gets every page. cleared(page) is called for each page
// that leaves the written set (its owner may watch it again).
template <uint32_t Words, uint32_t Readers, typename Cleared>
void page_writes_take(PageWrites<Words, Readers>& p, int reader, uint32_t* out, Cleared cleared) {
  if (reader < 0 || uint32_t(reader) >= p.readers) {
    memset(out, 0xFF, Words * sizeof(uint32_t));
    return;
  }
  for (uint32_t w = 0; w < Words; w++) {
    uint32_t bits = p.written[w];
    if (bits) {
      for (uint32_t r = 0; r < p.readers; r++) p.pending[r][w] |= bits;
      p.written[w] = 0;
      for (; bits; bits &= bits - 1) cleared(w * 32 + uint32_t(__builtin_ctz(bits)));
    }
    out[w] = p.pending[reader][w];
    p.pending[reader][w] = 0;
  }
}
