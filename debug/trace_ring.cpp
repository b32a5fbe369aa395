// Ring memory of the debug server's traces (see trace_ring.h). No state.
#include "debug/trace_ring.h"

#include <sys/mman.h>

#include <cstring>

void* trace_map(size_t bytes) {
  void* p = mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void trace_zero(void* p, size_t bytes) {
  if (!p || !bytes) return;
  // A private anonymous mapping reads back as zero pages after this.
  if (madvise(p, bytes, MADV_DONTNEED) != 0) std::memset(p, 0, bytes);
}
