// Mapping of the process-long tables; see big_table.h. No state.
#include "core/util/big_table.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

void* big_table_map(size_t bytes, const char* what) {
  void* p = mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "tarnwheel: cannot map %zu bytes for %s\n", bytes, what);
    std::abort();
  }
  return p;
}
