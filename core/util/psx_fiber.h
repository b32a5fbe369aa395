// Host fibers on ucontext: guest threads may each run on a stack of their
// own, switched cooperatively on the emulation thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PsxFiber PsxFiber;
typedef void (*PsxFiberEntry)(void* arg, PsxFiber* self);

// The running fiber; the host thread is one from the start (its record
// never goes away).
PsxFiber* psx_fiber_convert_thread(void);
// The running fiber: the host thread's own until the first switch.
PsxFiber* psx_fiber_current(void);
// A fiber that will start entry(arg, fiber) at its first switch; stacks are
// at least 8192 bytes. Null when memory or the context cannot be had.
PsxFiber* psx_fiber_create(uint64_t stack_bytes, PsxFiberEntry entry, void* arg);
// Switches to the fiber (nothing for null or the running fiber).
void psx_fiber_switch(PsxFiber* fiber);
// Frees the fiber's stack and record (null is allowed). Never the running one.
void psx_fiber_destroy(PsxFiber* fiber);
// Start of every created fiber: the record address in two 32-bit halves.
void psx_fiber_trampoline(uint32_t lo, uint32_t hi);

// PSX_FIBER_STACK_KB as a stack size in bytes: 1024 KiB when unset or
// empty, at least 256 KiB, at most 64 MiB. The _parse form is the rule,
// the other reads the variable once.
uint64_t psx_fiber_stack_bytes_parse(const char* value);
uint64_t psx_fiber_stack_bytes(void);

#ifdef __cplusplus
}
#endif
