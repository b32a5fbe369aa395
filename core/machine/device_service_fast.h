// The device service's fast pass, generated from a device list known when
// compiling: the wiring module instantiates PsxCycleFastPassOf with the
// machine's list and hands the result to the service through the list
// (PsxCycleDevices::fast). The devices before the clock devices are reached
// by direct calls and direct reads of their idle flags and quiet cycles,
// skipped while idle or quiet past the span;
// the clock devices (root counters, vblank clock, SPU sample event), which
// close the list, are stepped inline in one pass. Its effect is exactly the
// general pass's over the same list (core/timing/device_service.cpp; a test holds
// the two to it); it exists for speed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "core/machine/card_vblank_hold.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/spu_sample_event.h"
#include "core/machine/timers.h"
#include "core/machine/vblank_clock.h"

// ---- The clock devices, inline. ----

// The smallest of the root counters' interrupt distance, the vblank distance
// and the sample event's.
__attribute__((always_inline)) static inline uint32_t psx_clock_horizon() {
  uint32_t h = vblank_clock_distance();
  uint32_t t = timers_cycles_to_irq_all_inline();
  if (t < h) h = t;
  uint32_t s = spu_sample_cycles_to_next();
  return s < h ? s : h;
}

// timers_advance, interrupts_advance_cycles and psx_spu_sample_event_service
// in that order, then interrupts_service_scheduled_events when then_scheduled
// is set.
__attribute__((always_inline)) static inline void psx_clock_advance(uint32_t n, bool then_scheduled) {
  timers_advance_inline(n);
  g_cycles_since_vblank += n;
  card_hold_note_progress();
  bool outside = false;  // code of other parts ran after that note
  if (vblank_clock_due_now()) {
    vblank_clock_run_due();
    outside = true;
  }
  outside |= spu_sample_service() != 0;
  if (!then_scheduled) return;
  // The scheduled events: the serial port can only have moved if something
  // outside the clocks ran since the note above.
  if (outside) card_hold_note_progress();
  if (vblank_clock_due_now()) vblank_clock_run_due();
}

static inline void psx_clock_scheduled_events() {
  card_hold_note_progress();
  if (vblank_clock_due_now()) vblank_clock_run_due();
}

// psx_clock_advance(step, true) then psx_clock_horizon(), for the common setting:
// the real inputs answer, sample events are on and the pump is set. Unless
// the vblank work or the pump runs, no code outside the clocks runs in the
// pass, so the switch, the pump, the SPU control register and the cycle
// count read by the sample service still hold for the scheduled events and
// the query after it: they are read once.
__attribute__((always_inline)) static inline uint32_t psx_clock_pass_sampling(uint32_t step) {
  timers_advance_inline(step);
  g_cycles_since_vblank += step;
  card_hold_note_progress();
  if (vblank_clock_due_now()) {
    vblank_clock_run_due();
    spu_sample_service();
    card_hold_note_progress();
    if (vblank_clock_due_now()) vblank_clock_run_due();
    return psx_clock_horizon();
  }
  ++g_spu_sample_service_checks;
  const SpuSamplePoint p = spu_sample_point();
  if (spu_sample_service_at(&p)) {
    card_hold_note_progress();
    if (vblank_clock_due_now()) vblank_clock_run_due();
    return psx_clock_horizon();
  }
  // The scheduled events find the serial port as noted and vblank as it was
  // checked above: nothing to do.
  uint32_t h = vblank_clock_distance();
  const uint32_t t = timers_cycles_to_irq_all_inline();
  if (t < h) h = t;
  ++g_spu_sample_deadline_queries;
  if (!p.enabled) {
    ++g_spu_sample_ctrl_rejects;
    return h;
  }
  const uint32_t s = spu_sample_query_at(p.phase);
  return s < h ? s : h;
}

// ---- The pass over a list. ----

template <const auto& List>
struct PsxCycleFastPassOf {
  static constexpr size_t kClocks = 3;  // root counters, vblank, sample event
  static constexpr size_t kOthers = List.size() - kClocks;

  static constexpr bool shaped() {
    if (List.size() < kClocks) return false;
    for (size_t i = 0; i < List.size(); ++i) {
      if (((List[i].flags & PSX_CYCLE_DEVICE_CLOCK) != 0) != (i >= kOthers)) return false;
    }
    return true;
  }
  static_assert(shaped(), "the clock devices close the list, the others come first");

  static uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }

  // A device quiet until a cycle past target does nothing in any step that
  // ends by target, and the event it answers (that cycle, at most 0x7FFFFFFF
  // cycles on) lies beyond the cycles left, which stay below that cap: the
  // replay steps exactly as for an idle device, and the advance, which would
  // return at once, is not called.
  template <size_t I>
  static bool idle_to(uint64_t target) {
    if (*List[I].idle) return true;
    const uint64_t* q = List[I].quiet_until;  // known when compiling
    return q && target < *q && target - psx_cycle_count < 0x7FFFFFFFu;
  }
  template <size_t... I>
  static bool others_idle(uint64_t target, std::index_sequence<I...>) {
    return (... && idle_to<I>(target));
  }
  // An idle device has no event and its advance does nothing: skipped, as is
  // one quiet through target.
  static bool others_idle(uint64_t target) { return others_idle(target, std::make_index_sequence<kOthers>()); }

  // A device's next event; a quiet one's answered here, as it would.
  template <size_t I>
  static uint32_t cycles_to_event() {
    if (const uint64_t* q = List[I].quiet_until; q && psx_cycle_count < *q) {
      const uint64_t left = *q - psx_cycle_count;
      return left > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(left);
    }
    return List[I].cycles_to_event();
  }
  template <size_t... I>
  static uint32_t other_horizon(std::index_sequence<I...>) {
    uint32_t h = 0xFFFFFFFFu;
    ((h = *List[I].idle ? h : umin(h, cycles_to_event<I>())), ...);
    return h;
  }
  static uint32_t other_horizon() { return other_horizon(std::make_index_sequence<kOthers>()); }

  template <size_t... I>
  static void step_others(uint32_t k, std::index_sequence<I...>) {
    psx_cycle_count += k;
    ((*List[I].idle ? void() : List[I].advance(k)), ...);
  }
  static void step_others(uint32_t k) { step_others(k, std::make_index_sequence<kOthers>()); }

  // A step with the scheduled events that also answers the clock horizon
  // from where it leaves the clock devices.
  static uint32_t step_then_clock_horizon(uint32_t k) {
    step_others(k);
    psx_clock_advance(k, true);
    return psx_clock_horizon();
  }

  // The passes towards target while only the clock devices have work (each
  // pass first checks that the others are still idle): from the clock
  // horizon given, steps by the smaller of that horizon (0 counted as 1) and
  // the cycles left, the counter advanced first. Returns the clock horizon
  // where it stops: at the target, or where another device has work again.
  __attribute__((always_inline)) static uint32_t clock_replay(uint64_t target, uint32_t clock) {
    while (psx_cycle_count < target && others_idle(target)) {
      uint32_t remaining = static_cast<uint32_t>(target - psx_cycle_count);
      if (remaining == 0) remaining = 1;
      const uint32_t h = clock ? clock : 1;
      const uint32_t step = h < remaining ? h : remaining;
      psx_cycle_count += step;
      if (irq_inputs_real() && g_spu_sample_events_switch > 0 && g_midframe_audio_pump) {
        clock = psx_clock_pass_sampling(step);
      } else {
        psx_clock_advance(step, true);
        clock = psx_clock_horizon();
      }
    }
    return clock;
  }

  // The span from `from` to target, returning the clock horizon at the
  // target. The clock devices answer their horizon in the same call that
  // steps them (or runs the scheduled events), where the next pass, or the
  // service point after the span, would ask for it at once: in between only
  // the other devices' queries run, and they leave the clock devices as they
  // are.
  static uint32_t replay_span(uint64_t from, uint64_t target) {
    psx_cycle_count = from;
    // The common case, the other devices idle: the clock devices alone,
    // stepped in one call for as long as the others stay idle.
    const bool idle = others_idle(target);
    psx_clock_scheduled_events();
    uint32_t clock = psx_clock_horizon();
    if (idle) clock = clock_replay(target, clock);
    while (psx_cycle_count < target) {
      if (others_idle(target)) {
        clock = clock_replay(target, clock);
        continue;
      }
      uint32_t remaining = static_cast<uint32_t>(target - psx_cycle_count);
      if (remaining == 0) remaining = 1;
      const uint32_t other = other_horizon();
      uint32_t h = umin(clock, other);
      if (h == 0) h = 1;
      uint32_t step = umin(h, remaining);
      if (step > 1 && h <= remaining && other <= h) {
        // An event of a device other than the clocks: its own cycle is
        // stepped alone.
        step_others(step - 1);
        psx_clock_advance(step - 1, false);
        clock = step_then_clock_horizon(1);
      } else {
        clock = step_then_clock_horizon(step);
      }
    }
    return clock;
  }

  // The entry points the service calls.
  static uint32_t service(uint64_t from, uint64_t target) {
    const uint32_t clock = from < target ? replay_span(from, target) : psx_clock_horizon();
    const uint32_t h = umin(clock, other_horizon());
    return h ? h : 1;
  }
  static uint32_t horizon() {
    const uint32_t h = umin(psx_clock_horizon(), other_horizon());
    return h ? h : 1;
  }
  static void step(uint32_t k) {
    step_others(k);
    psx_clock_advance(k, true);
  }
  static void scheduled_events() { psx_clock_scheduled_events(); }
  static uint32_t vblank_distance() { return vblank_clock_distance(); }

  static constexpr PsxCycleFastPass kPass = {service, horizon, step, scheduled_events,
                                             vblank_distance};
};
