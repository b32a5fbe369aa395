// The bits of g_debug_store_hooks: each store observer of the diagnostics
// sets its own bit while it wants guest stores and clears it when it does
// not, so a store with every observer disarmed costs the bus one branch.
#pragma once

#include <stdint.h>

#define DEBUG_STORE_HOOK_WRITE_CHECK 0x1u
#define DEBUG_STORE_HOOK_PARITY 0x2u
#define DEBUG_STORE_HOOK_CARD_DATA 0x4u

// Sets or clears one bit and tells the bus when the set changed.
void debug_store_hook_set(uint32_t bit, bool on);
