// Shared pieces of the debug server's trace rings: ring memory mapped zeroed
// from the kernel (untouched pages cost nothing, and the sanitizer's leak
// checker does not walk it), re-zeroing it, the window arithmetic of a ring
// with a sequence counter, and the signal-safe writer of the freeze dump's
// JSON arrays. No state.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>

#include "debug/diag_text.h"

// Zeroed memory of `bytes`, or null when the system refuses it. Never freed.
void* trace_map(size_t bytes);
// Makes mapped ring memory zero again (releasing its pages).
void trace_zero(void* p, size_t bytes);

template <class T>
T* trace_map_ring(size_t n) {
  return static_cast<T*>(trace_map(n * sizeof(T)));
}

// The entries a ring of capacity cap holds after total recorded: available
// = min(total, cap), the oldest held sequence number and the newest one (0
// for an empty ring).
struct TraceWindow {
  uint64_t total, available, oldest, newest;
};
inline TraceWindow trace_window(uint64_t total, uint64_t cap) {
  const uint64_t a = std::min(total, cap);
  return TraceWindow{total, a, total - a, total ? total - 1 : 0};
}

// Visits the slots of a ring that stores at a head: oldest first from slot
// 0 (not yet wrapped) or from the head, or newest first from the slot before
// the head; stops when visit returns false.
template <class F>
void trace_ring_walk(uint64_t total, uint32_t cap, uint32_t head, bool newest, F visit) {
  const uint64_t avail = std::min<uint64_t>(total, cap);
  const uint32_t start = total < cap ? 0 : head;
  for (uint64_t k = 0; k < avail; ++k) {
    const uint32_t slot = newest ? static_cast<uint32_t>((head + cap - 1 - k) % cap)
                                 : static_cast<uint32_t>((start + k) % cap);
    if (!visit(slot)) return;
  }
}

// One member of a freeze-dump object: a "0x%08X" string (hex), an
// unsigned or a signed decimal, or a fixed text without characters that
// need escaping (its address in value).
struct TraceField {
  const char* key;
  uint64_t value;
  char kind;  // 'x', 'u', 'i' or 's'
};

// Appends {"key":value,...} of n fields. Signal-safe.
inline void trace_put_object(DiagText* t, const TraceField* f, size_t n) {
  diag_text_put(t, "{");
  for (size_t i = 0; i < n; ++i) {
    diag_text_put(t, i ? ",\"" : "\"");
    diag_text_put(t, f[i].key);
    diag_text_put(t, "\":");
    if (f[i].kind == 'x') {
      diag_text_put(t, "\"");
      diag_text_hex32(t, static_cast<uint32_t>(f[i].value));
      diag_text_put(t, "\"");
    } else if (f[i].kind == 's') {
      diag_text_put(t, "\"");
      diag_text_put(t, reinterpret_cast<const char*>(static_cast<uintptr_t>(f[i].value)));
      diag_text_put(t, "\"");
    } else if (f[i].kind == 'i') {
      diag_text_i64(t, static_cast<int64_t>(f[i].value));
    } else {
      diag_text_u64(t, f[i].value);
    }
  }
  diag_text_put(t, "}");
}

// Writes "[", the objects put(t, k) appends for k = 0..n-1 (put returns
// false when record k is skipped; commas go between the objects written, one
// write each), then "]". Signal-safe: a fixed buffer and write(2). 0 when
// every write succeeded.
template <class Put>
int trace_freeze_array(int fd, uint64_t n, Put put) {
  char line[2048];
  DiagText t;
  diag_text_init(&t, line, sizeof line);
  diag_text_put(&t, "[");
  bool first = true;
  for (uint64_t k = 0; k < n; ++k) {
    const size_t mark = t.len;
    if (!first) diag_text_put(&t, ",");
    if (!put(&t, k)) {
      t.len = mark;
      line[mark] = '\0';
      continue;
    }
    first = false;
    if (write(fd, line, t.len) != static_cast<ssize_t>(t.len)) return -1;
    diag_text_init(&t, line, sizeof line);
  }
  diag_text_put(&t, "]");
  return write(fd, line, t.len) == static_cast<ssize_t>(t.len) ? 0 : -1;
}
