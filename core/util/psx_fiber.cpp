// Fibers on ucontext. Under AddressSanitizer every switch is announced, so
// its stack bookkeeping follows us; under valgrind the stacks are registered.
#include "core/util/psx_fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/util/asan_build.h"
#ifdef PSX_ASAN_BUILD
#include <sanitizer/common_interface_defs.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define PSX_FIBER_VALGRIND 1
#endif

struct PsxFiber {
  ucontext_t ctx;
  void* map;         // mapping holding the guard page and the stack; null for the host thread
  size_t map_bytes;
  const void* stack_bottom;  // usable stack, for the sanitizer
  size_t stack_bytes;
  PsxFiberEntry entry;
  void* arg;
  unsigned valgrind_id;
};

namespace {

// The host thread's own fiber exists from the start, so that whatever
// records the running fiber (an exception delivery names its owner) before
// the first switch names the fiber the host thread becomes.
PsxFiber s_host_fiber = {};
PsxFiber* s_current = &s_host_fiber;
PsxFiber* s_switched_from = nullptr;  // the fiber that switched to the one now running
uint64_t s_stack_bytes = 0;           // 0: PSX_FIBER_STACK_KB not read yet

constexpr uint64_t kMinStack = 8192;
constexpr long long kDefaultKb = 1024;
constexpr long long kMinKb = 256;
constexpr long long kMaxKb = 64 * 1024;  // 64 MiB

// Called first thing on the fiber that now runs.
inline void arrived(void* fake_stack) {
#ifdef PSX_ASAN_BUILD
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  // The host thread's stack is only known once we have left it.
  PsxFiber* from = s_switched_from;
  if (from && !from->map && !from->stack_bottom) {
    from->stack_bottom = bottom;
    from->stack_bytes = size;
  }
#else
  (void)fake_stack;
#endif
}

size_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

}  // namespace

extern "C" {

PsxFiber* psx_fiber_convert_thread(void) { return s_current; }

PsxFiber* psx_fiber_current(void) { return s_current; }

void psx_fiber_trampoline(uint32_t lo, uint32_t hi) {
  PsxFiber* self = reinterpret_cast<PsxFiber*>(static_cast<uintptr_t>(lo) |
                                              (static_cast<uintptr_t>(hi) << 32));
  arrived(nullptr);
  self->entry(self->arg, self);
  // A fiber has nowhere to return to.
  std::abort();
}

PsxFiber* psx_fiber_create(uint64_t stack_bytes, PsxFiberEntry entry, void* arg) {
  if (stack_bytes < kMinStack) stack_bytes = kMinStack;
  if (stack_bytes > static_cast<uint64_t>(kMaxKb) * 1024) return nullptr;
  const size_t page = page_size();
  const size_t stack = (static_cast<size_t>(stack_bytes) + page - 1) & ~(page - 1);
  PsxFiber* f = static_cast<PsxFiber*>(std::calloc(1, sizeof(PsxFiber)));
  if (!f) return nullptr;
  // One guard page below the stack, so an overflow faults instead of
  // writing over whatever lies there.
  const size_t total = stack + page;
  void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    std::free(f);
    return nullptr;
  }
  if (mprotect(map, page, PROT_NONE) != 0 || getcontext(&f->ctx) != 0) {
    munmap(map, total);
    std::free(f);
    return nullptr;
  }
  f->map = map;
  f->map_bytes = total;
  f->stack_bottom = static_cast<char*>(map) + page;
  f->stack_bytes = stack;
  f->entry = entry;
  f->arg = arg;
  f->ctx.uc_link = nullptr;
  f->ctx.uc_stack.ss_sp = const_cast<void*>(f->stack_bottom);
  f->ctx.uc_stack.ss_size = stack;
  f->ctx.uc_stack.ss_flags = 0;
#ifdef PSX_FIBER_VALGRIND
  f->valgrind_id = VALGRIND_STACK_REGISTER(f->stack_bottom,
                                           static_cast<const char*>(f->stack_bottom) + stack);
#endif
  const uintptr_t p = reinterpret_cast<uintptr_t>(f);
  makecontext(&f->ctx, reinterpret_cast<void (*)()>(psx_fiber_trampoline), 2,
              static_cast<uint32_t>(p), static_cast<uint32_t>(p >> 32));
  return f;
}

void psx_fiber_switch(PsxFiber* to) {
  PsxFiber* from = s_current;
  if (!to || to == from || !from) return;
  s_current = to;
  s_switched_from = from;
#ifdef PSX_ASAN_BUILD
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, to->stack_bottom, to->stack_bytes);
  swapcontext(&from->ctx, &to->ctx);
  arrived(fake);
#else
  swapcontext(&from->ctx, &to->ctx);
#endif
}

void psx_fiber_destroy(PsxFiber* f) {
  if (!f || f == s_current || f == &s_host_fiber) return;
  if (f->map) {
#ifdef PSX_FIBER_VALGRIND
    VALGRIND_STACK_DEREGISTER(f->valgrind_id);
#endif
    munmap(f->map, f->map_bytes);
  }
  std::free(f);
}

uint64_t psx_fiber_stack_bytes_parse(const char* value) {
  long long kb = kDefaultKb;
  if (value && *value) {
    // strtoll keeps huge values from wrapping before they are clamped.
    kb = std::strtoll(value, nullptr, 10);
    if (kb < kMinKb) kb = kMinKb;
    if (kb > kMaxKb) kb = kMaxKb;
  }
  return static_cast<uint64_t>(kb) * 1024u;
}

uint64_t psx_fiber_stack_bytes(void) {
  if (s_stack_bytes == 0) s_stack_bytes = psx_fiber_stack_bytes_parse(std::getenv("PSX_FIBER_STACK_KB"));
  return s_stack_bytes;
}

}  // extern "C"
