// Large zero-filled tables (the GP0 ring, the census) straight from the
// kernel, and the streaming stores that fill them: fresh anonymous pages are zero and cost nothing until touched, so
// the first recorded command pays one system call rather than clearing
// ~150 MiB. Never freed (the tables live for the process).
#pragma once

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

// Null when the pages cannot be had. The tables are written in order from
// end to end, so they ask for huge pages where the kernel offers them on
// request: one fault and one TLB entry per 2 MiB rather than per 4 KiB. Where
// it does not, the advice is ignored and the pages stay small.
inline void* gpu_zeroed_pages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

// One 64-bit word of a record stored past the cache: these tables are far
// larger than any cache and only ever appended to, so their lines are
// written whole (consecutive records) without being read from memory first,
// and the GPU's working set stays cached. Readers of a table call
// gpu_stream_fence() first.
inline void gpu_stream_u64(void* p, uint64_t v) {
  _mm_stream_si64(static_cast<long long*>(p), static_cast<long long>(v));
}
inline uint64_t gpu_u64_pair(uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; }
inline void gpu_stream_fence() { _mm_sfence(); }
