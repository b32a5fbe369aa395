// Owner of g_debug_store_hooks (see store_hooks.h). Emulation thread only.
#include "debug/store_hooks.h"

#include "core/hooks/diag_hooks.h"
#include "core/machine/memory.h"

extern "C" {
uint32_t g_debug_store_hooks = 0;
}

void debug_store_hook_set(uint32_t bit, bool on) {
  const uint32_t now = on ? (g_debug_store_hooks | bit) : (g_debug_store_hooks & ~bit);
  if (now == g_debug_store_hooks) return;
  // The word is stored before the call, so memory_store_observers_changed can already read the new
  // set; arming an armed bit returned above.
  g_debug_store_hooks = now;
  memory_store_observers_changed();
}
