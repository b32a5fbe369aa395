// Root counters.
#include "core/machine/timers.h"

#include "core/machine/bus_devices.h"
#include "core/machine/interrupts.h"
#include "core/hooks/diag_hooks.h"

extern "C" {
uint32_t g_timers_pending = 0;
uint32_t g_timers_apply_at = 0;
uint32_t g_timers_all_valid = 0;
uint32_t g_timers_all_cycles = 0;
}

namespace {

constexpr uint32_t kBase = 0x1F801100u;
constexpr uint32_t kEnd = 0x1F801130u;

constexpr uint32_t kResetAtTarget = 1u << 3;
constexpr uint32_t kIrqOnTarget = 1u << 4;
constexpr uint32_t kIrqOnWrap = 1u << 5;
constexpr uint32_t kRepeat = 1u << 6;
constexpr uint32_t kToggle = 1u << 7;
constexpr uint32_t kLineIdle = 1u << 10;
constexpr uint32_t kReachedTarget = 1u << 11;
constexpr uint32_t kReachedWrap = 1u << 12;

constexpr uint32_t kDotCycles = 5;
constexpr uint32_t kHblankCycles = 2146;
constexpr uint32_t kSysDiv8 = 8;

struct Timer {
  uint16_t count;
  uint32_t mode;
  uint16_t target;
  uint32_t toggle;
};

Timer s_timers[3];
uint32_t s_frac[3];
uint32_t s_div[3] = {1, 1, 1};  // CPU cycles per tick, follows the mode
constexpr int32_t kIrqLine[3] = {4, 5, 6};

// The device service advances the counters by a few cycles at a time, and
// almost none of those spans meets an interrupt condition. Such spans are
// only summed in g_timers_pending and applied all at once: when the sum
// reaches the first interrupt any counter can raise (g_timers_apply_at, from
// the applied state), or when anything reads or changes a counter. Counting, the
// prescalers and the target, reset and wrap rules give one long advance the
// same result as the same cycles in short ones, so only the interrupts need
// their own span; that is why the first of them bounds the sum.
// g_timers_apply_at 0 means unknown: apply at the next advance. These words
// are in the header, for its inline fast paths.
// Keeps the pending sum far from overflow when no interrupt is enabled.
constexpr uint32_t kMaxPending = 0x40000000u;

// The interrupt distance for all three counters from the applied state; the
// device service asks for it at every step (g_timers_all_valid,
// g_timers_all_cycles).

inline void forget_all() {
  g_timers_all_valid = 0;
  g_timers_apply_at = 0;
}

// CPU cycles per tick of the counter's current source (1: CPU clock).
inline uint32_t source_divider(int i) {
  uint32_t mode = s_timers[i].mode;
  switch (i) {
    case 0:
      return (mode & 0x100u) ? kDotCycles : 1;
    case 1:
      return (mode & 0x100u) ? kHblankCycles : 1;
    default:
      return (mode & 0x200u) ? kSysDiv8 : 1;
  }
}

inline uint32_t ticks_to_target(const Timer& t) {
  uint32_t d = static_cast<uint16_t>(t.target - t.count);
  return d ? d : 0x10000u;
}

void advance_ticks_slow(int i, uint64_t k);

// Common case first: the ticks reach neither the target nor the wrap.
inline void advance_ticks(int i, uint64_t k) {
  Timer& t = s_timers[i];
  uint32_t to_target = ticks_to_target(t);
  uint32_t to_wrap = 0x10000u - t.count;
  if (k < to_target && k < to_wrap) {
    t.count = static_cast<uint16_t>(t.count + k);
    return;
  }
  advance_ticks_slow(i, k);
}

void fire(int i) {
  Timer& t = s_timers[i];
  ++g_timer_irq_fired[i];
  forget_all();
  if (t.mode & kToggle) {
    t.toggle ^= 1u;
    if (t.toggle) {
      t.mode &= ~kLineIdle;
      psx_irq_raise(kIrqLine[i], i);
    } else {
      t.mode |= kLineIdle;
    }
  } else {
    t.mode &= ~kLineIdle;
    psx_irq_raise(kIrqLine[i], i);
    t.mode |= kLineIdle;
  }
  if (!(t.mode & kRepeat)) t.mode &= ~(kIrqOnTarget | kIrqOnWrap);
  event_ring_record_aux(10, 24 + i, t.count);
}

void advance_ticks_slow(int i, uint64_t k) {
  Timer& t = s_timers[i];
  while (k != 0) {
    uint32_t to_target = ticks_to_target(t);
    uint32_t to_wrap = 0x10000u - t.count;
    uint64_t step = k;
    if (to_target < step) step = to_target;
    if (to_wrap < step) step = to_wrap;
    uint32_t old = t.count;
    t.count = static_cast<uint16_t>(old + step);
    k -= step;
    if (step == to_target) {
      t.mode |= kReachedTarget;
      if (t.mode & kIrqOnTarget) fire(i);
      if (t.mode & kResetAtTarget) t.count = 0;
    }
    if (old + step > 0xFFFFu) {
      t.mode |= kReachedWrap;
      if (t.mode & kIrqOnWrap) fire(i);
    }
  }
}

// Div is the counter's only other source, a constant so that the
// division compiles to a multiply or a shift.
template <int I, uint32_t Div>
inline void advance_counter(uint64_t cycles) {
  if (s_div[I] == 1) {
    advance_ticks(I, cycles);
    return;
  }
  uint64_t sum = s_frac[I] + cycles;
  if (sum < Div) {
    s_frac[I] = static_cast<uint32_t>(sum);
    return;
  }
  s_frac[I] = static_cast<uint32_t>(sum % Div);
  advance_ticks(I, sum / Div);
}

uint32_t cycles_to_irq(uint32_t mask) {
  uint64_t best = 0xFFFFFFFFull;
  bool found = false;
  for (int i = 0; i < 3; ++i) {
    if (!(mask & (0x10u << i))) continue;
    const Timer& t = s_timers[i];
    bool on_target = (t.mode & kIrqOnTarget) != 0;
    bool on_wrap = (t.mode & kIrqOnWrap) != 0;
    if (!on_target && !on_wrap) continue;
    uint32_t to_wrap = 0x10000u - t.count;
    uint32_t ticks;
    if (on_target) {
      ticks = ticks_to_target(t);
      if (on_wrap && to_wrap < ticks) ticks = to_wrap;
    } else {
      // A counter that resets at a target it has not passed yet never wraps.
      if ((t.mode & kResetAtTarget) && t.count < t.target) continue;
      ticks = to_wrap;
    }
    uint64_t cycles = static_cast<uint64_t>(ticks) * s_div[i];
    cycles = s_frac[i] < cycles ? cycles - s_frac[i] : 0;
    if (cycles > 0xFFFFFFFFull) continue;
    if (!found || cycles < best) best = cycles;
    found = true;
  }
  return found ? static_cast<uint32_t>(best) : 0xFFFFFFFFu;
}

void apply_cycles(uint64_t cycles) {
  advance_counter<0, kDotCycles>(cycles);
  advance_counter<1, kHblankCycles>(cycles);
  advance_counter<2, kSysDiv8>(cycles);
}

void refresh_all() {
  g_timers_all_cycles = cycles_to_irq(0x70u);
  // A remainder restored beyond its divider does not count down evenly:
  // such a counter is worked out afresh every time and applied at once.
  const bool even = s_frac[0] < kDotCycles && s_frac[1] < kHblankCycles && s_frac[2] < kSysDiv8;
  g_timers_all_valid = even ? 1u : 0u;
  g_timers_apply_at =
      !even ? 0 : (g_timers_all_cycles < kMaxPending ? g_timers_all_cycles : kMaxPending);
}

// Brings the counters up to date. Fires nothing: the pending sum stays
// below the first interrupt.
inline void flush_pending() {
  uint32_t p = g_timers_pending;
  if (p == 0) return;
  g_timers_pending = 0;
  apply_cycles(p);
  g_timers_apply_at -= p;
  if (g_timers_all_cycles != 0xFFFFFFFFu) g_timers_all_cycles -= p;
}

}  // namespace

extern "C" {

uint64_t g_timer_irq_fired[3] = {0, 0, 0};

void timers_init(void) {
  forget_all();
  g_timers_pending = 0;
  for (int i = 0; i < 3; ++i) {
    s_timers[i] = Timer{};
    s_frac[i] = 0;
    s_div[i] = 1;
  }
}

uint32_t timers_read(uint32_t address) {
  if (address < kBase || address >= kEnd) return 0;
  flush_pending();
  int i = static_cast<int>((address - kBase) / 16);
  Timer& t = s_timers[i];
  switch ((address - kBase) % 16) {
    case 0:
      return t.count;
    case 4: {
      uint32_t mode = t.mode;
      t.mode &= ~(kReachedTarget | kReachedWrap);
      return mode;
    }
    case 8:
      return t.target;
    default:
      return 0;
  }
}

void timers_write(uint32_t address, uint32_t value) {
  if (address < kBase || address >= kEnd) return;
  flush_pending();
  forget_all();
  int i = static_cast<int>((address - kBase) / 16);
  Timer& t = s_timers[i];
  switch ((address - kBase) % 16) {
    case 0:
      t.count = static_cast<uint16_t>(value);
      break;
    case 4:
      t.mode = (value & 0x3FFu) | kLineIdle;
      s_div[i] = source_divider(i);
      t.count = 0;
      t.toggle = 0;
      s_frac[i] = 0;
      event_ring_record_aux(9, 24 + i, t.target);
      break;
    case 8:
      t.target = static_cast<uint16_t>(value);
      break;
    default:
      break;
  }
}

void timers_advance(uint32_t cycles) {
  if (cycles == 0) return;
  if (cycles < g_timers_apply_at - g_timers_pending) {
    g_timers_pending += cycles;
    return;
  }
  uint64_t total = static_cast<uint64_t>(g_timers_pending) + cycles;
  g_timers_pending = 0;
  apply_cycles(total);
  refresh_all();
}

uint32_t timers_cycles_to_irq(uint32_t mask) {
  if ((mask & 0x70u) != 0x70u) {
    flush_pending();
    return cycles_to_irq(mask);
  }
  if (!g_timers_all_valid) {
    flush_pending();
    refresh_all();
    return g_timers_all_cycles;
  }
  // The first interrupt lies beyond the pending sum.
  return g_timers_all_cycles == 0xFFFFFFFFu ? g_timers_all_cycles
                                             : g_timers_all_cycles - g_timers_pending;
}

void timers_tick(int32_t ticks) {
  flush_pending();
  forget_all();
  if (s_timers[1].mode & 0x100u) {
    for (int n = 0; n < 263; ++n) advance_ticks(1, 1);
  }
  if (ticks <= 0) return;
  if (!(s_timers[0].mode & 0x100u)) {
    for (int32_t n = 0; n < ticks; ++n) advance_ticks(0, 1);
  }
  if (!(s_timers[1].mode & 0x100u)) {
    for (int32_t n = 0; n < ticks; ++n) advance_ticks(1, 1);
  }
  int32_t steps2 = (s_timers[2].mode & 0x200u) ? ticks / 8 : ticks;
  for (int32_t n = 0; n < steps2; ++n) advance_ticks(2, 1);
}

void timers_get_snapshot(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3],
                         uint32_t toggles[3], uint32_t prescaler_rem[3]) {
  flush_pending();
  for (int i = 0; i < 3; ++i) {
    if (counts) counts[i] = s_timers[i].count;
    if (modes) modes[i] = s_timers[i].mode;
    if (targets) targets[i] = s_timers[i].target;
    if (toggles) toggles[i] = s_timers[i].toggle;
    if (prescaler_rem) prescaler_rem[i] = s_frac[i];
  }
}

void timers_set_snapshot(const uint16_t counts[3], const uint32_t modes[3],
                         const uint16_t targets[3], const uint32_t toggles[3],
                         const uint32_t prescaler_rem[3]) {
  flush_pending();
  forget_all();
  for (int i = 0; i < 3; ++i) {
    if (counts) s_timers[i].count = counts[i];
    if (modes) s_timers[i].mode = modes[i];
    s_div[i] = source_divider(i);
    if (targets) s_timers[i].target = targets[i];
    if (toggles) s_timers[i].toggle = toggles[i];
    if (prescaler_rem) s_frac[i] = prescaler_rem[i];
  }
}

void timers_get_debug(uint32_t counter, uint16_t* count, uint16_t* target, uint32_t* mode,
                      uint64_t* fire_count) {
  if (counter > 2) return;
  flush_pending();
  if (count) *count = s_timers[counter].count;
  if (target) *target = s_timers[counter].target;
  if (mode) *mode = s_timers[counter].mode;
  if (fire_count) *fire_count = g_timer_irq_fired[counter];
}

// Words and halves reach a register at their own address. Byte loads are
// open bus; a byte store merges into the register word it falls in.
uint32_t timers_bus_read(uint32_t address, uint32_t width) {
  if (width == 1) return psx_bus_open_read();
  return timers_read(address);
}

void timers_bus_write(uint32_t address, uint32_t value, uint32_t width) {
  if (width != 1) {
    timers_write(address, value);
    return;
  }
  const uint32_t aligned = address & ~3u;
  timers_write(aligned, psx_bus_merge_lane(timers_read(aligned), address, width, value));
}

}  // extern "C"
