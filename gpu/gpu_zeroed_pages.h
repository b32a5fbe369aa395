// Large zero-filled tables (the GP0 ring, the census) straight from the
// kernel: fresh anonymous pages are zero and cost nothing until touched, so
// the first recorded command pays one system call rather than clearing
// ~150 MiB. Never freed (the tables live for the process).
#pragma once

#include <stddef.h>
#include <sys/mman.h>

// Null when the pages cannot be had.
inline void* gpu_zeroed_pages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}
