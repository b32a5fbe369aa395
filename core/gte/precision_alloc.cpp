// Zero-filled allocation of the precision tables; see precision_alloc.h.
// No state. The tables are large and read at scattered places (a cell per
// projected vertex, a shadow per guest word), so they are mapped on 2 MiB
// boundaries and offered to the kernel for huge pages: one TLB entry then
// covers 2 MiB instead of 4 KiB.
#include "core/gte/precision_alloc.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace {
constexpr size_t kHuge = size_t(2) << 20;
}

extern "C" void* precision_table_alloc(size_t bytes) {
  if (bytes == 0 || bytes > (size_t(1) << 40)) return nullptr;
  const size_t size = (bytes + kHuge - 1) & ~(kHuge - 1);
  void* p = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHuge - 1) & ~uintptr_t(kHuge - 1);
  // Give back the slop on either side of the aligned block.
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t end = start + size + kHuge, used_end = aligned + size;
  if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
  void* table = reinterpret_cast<void*>(aligned);
  madvise(table, size, MADV_HUGEPAGE);  // a hint; the table works without it
  return table;
}
