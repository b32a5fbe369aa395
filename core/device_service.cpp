// The lazy device service: when the cycle counter reaches the service point,
// the devices are brought up to the counter in the machine's order (serial
// port, CD-ROM, DMA, root counters, vblank clock, SPU sample event), and the
// next service point is set at the nearest device event, at most 16384
// cycles ahead. Every 65536 cycles it also fires the watchdog and pumps
// netplay.
//
// One definition over one device list (PsxCycleDevices, installed by the
// wiring module). Two passes walk it: the general pass calls every device
// through the list; the fast pass, taken with the machine's own list, reaches
// the devices before the clock devices through the list too but skips them
// while idle, and steps the clock devices (the last three of the list) inline
// in one call each. Both leave exactly the same state (a test holds them to
// it); the fast pass exists for speed.
//
// State: the cycle the devices are synced to, the watchdog and PC-sample
// marks. Invariants: the service never re-enters itself (charges made inside
// it only add); a span is replayed in steps that end on every device event,
// and a serial port, CD-ROM or DMA event has its own cycle stepped alone.
#include "core/device_service.h"

#include "core/card_vblank_hold.h"
#include "core/session_hooks.h"
#include "core/spu_sample_event.h"
#include "core/starvation_ring.h"
#include "core/timers.h"
#include "core/vblank_clock.h"

namespace {

constexpr uint32_t kServiceCap = 0x4000;       // service point at most this far ahead
constexpr uint64_t kWatchdogPeriod = 0x10000;  // watchdog and netplay pump
constexpr uint64_t kPcSamplePeriod = 0x100000;
constexpr uint32_t kClockDevices = 3;          // root counters, vblank, sample event

uint64_t s_next_watchdog = 0;
uint64_t s_next_pc_sample = 0;

inline uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }

// ---- The clock devices, inline: the fast pass's last three devices. ----

// The smallest of the root counters' interrupt distance, the vblank distance
// and the sample event's.
__attribute__((always_inline)) inline uint32_t clock_horizon() {
  uint32_t h = vblank_clock_distance();
  uint32_t t = timers_cycles_to_irq_all_inline();
  if (t < h) h = t;
  uint32_t s = spu_sample_cycles_to_next();
  return s < h ? s : h;
}

// timers_advance, interrupts_advance_cycles and psx_spu_sample_event_service
// in that order, then interrupts_service_scheduled_events when then_scheduled
// is set.
__attribute__((always_inline)) inline void clock_advance(uint32_t n, bool then_scheduled) {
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

inline void clock_scheduled_events() {
  card_hold_note_progress();
  if (vblank_clock_due_now()) vblank_clock_run_due();
}

// clock_advance(step, true) then clock_horizon(), for the common setting:
// the real inputs answer, sample events are on and the pump is set. Unless
// the vblank work or the pump runs, no code outside the clocks runs in the
// pass, so the switch, the pump, the SPU control register and the cycle
// count read by the sample service still hold for the scheduled events and
// the query after it: they are read once.
__attribute__((always_inline)) inline uint32_t clock_pass_sampling(uint32_t step) {
  timers_advance_inline(step);
  g_cycles_since_vblank += step;
  card_hold_note_progress();
  if (vblank_clock_due_now()) {
    vblank_clock_run_due();
    spu_sample_service();
    card_hold_note_progress();
    if (vblank_clock_due_now()) vblank_clock_run_due();
    return clock_horizon();
  }
  ++g_spu_sample_service_checks;
  const SpuSamplePoint p = spu_sample_point();
  if (spu_sample_service_at(&p)) {
    card_hold_note_progress();
    if (vblank_clock_due_now()) vblank_clock_run_due();
    return clock_horizon();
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

// ---- The general pass: every device through the list. ----

struct ListDevices {
  static const PsxCycleDevices* t() { return g_psx_cycle_devices; }
  static uint32_t clock_horizon() {
    const PsxCycleDevices* l = t();
    uint32_t h = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < l->count; ++i) {
      if (l->devices[i].flags & PSX_CYCLE_DEVICE_CLOCK) h = umin(h, l->devices[i].cycles_to_event());
    }
    return h;
  }
  static uint32_t other_horizon() {
    const PsxCycleDevices* l = t();
    uint32_t h = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < l->count; ++i) {
      if (!(l->devices[i].flags & PSX_CYCLE_DEVICE_CLOCK)) h = umin(h, l->devices[i].cycles_to_event());
    }
    return h;
  }
  // Counter first, then every device in the list's order; with Last, the
  // scheduled events after them.
  template <bool Last>
  static void step(uint32_t k) {
    psx_cycle_count += k;
    const PsxCycleDevices* l = t();
    for (uint32_t i = 0; i < l->count; ++i) l->devices[i].advance(k);
    if (Last) l->scheduled_events();
  }
  static void scheduled() { t()->scheduled_events(); }
};

// ---- The fast pass: the machine's list. ----

struct MachineDevices {
  static const PsxCycleDevices& l() { return psx_machine_cycle_devices; }
  static uint32_t others() { return l().count - kClockDevices; }
  // An idle device has no event and its advance does nothing: skipped.
  static bool others_idle() {
    const PsxCycleDevice* d = l().devices;
    for (uint32_t i = 0, n = others(); i < n; ++i) {
      if (!*d[i].idle) return false;
    }
    return true;
  }
  static uint32_t clock_horizon() { return ::clock_horizon(); }
  static uint32_t other_horizon() {
    const PsxCycleDevice* d = l().devices;
    uint32_t h = 0xFFFFFFFFu;
    for (uint32_t i = 0, n = others(); i < n; ++i) {
      if (!*d[i].idle) h = umin(h, d[i].cycles_to_event());
    }
    return h;
  }
  static void step_others(uint32_t k) {
    psx_cycle_count += k;
    const PsxCycleDevice* d = l().devices;
    for (uint32_t i = 0, n = others(); i < n; ++i) {
      if (!*d[i].idle) d[i].advance(k);
    }
  }
  template <bool Last>
  static void step(uint32_t k) {
    step_others(k);
    clock_advance(k, Last);
  }
  static void scheduled() { clock_scheduled_events(); }
  // A step with the scheduled events that also answers the clock horizon
  // from where it leaves the clock devices.
  static uint32_t step_then_clock_horizon(uint32_t k) {
    step_others(k);
    clock_advance(k, true);
    return ::clock_horizon();
  }
  // The passes towards target while only the clock devices have work (each
  // pass first checks that the others are still idle): from the clock
  // horizon given, steps by the smaller of that horizon (0 counted as 1) and
  // the cycles left, the counter advanced first. Returns the clock horizon
  // where it stops: at the target, or where another device has work again.
  static uint32_t clock_replay(uint64_t target, uint32_t clock) {
    while (psx_cycle_count < target && others_idle()) {
      uint32_t remaining = static_cast<uint32_t>(target - psx_cycle_count);
      if (remaining == 0) remaining = 1;
      const uint32_t h = clock ? clock : 1;
      const uint32_t step = h < remaining ? h : remaining;
      psx_cycle_count += step;
      if (irq_inputs_real() && g_spu_sample_events_switch > 0 && g_midframe_audio_pump) {
        clock = clock_pass_sampling(step);
      } else {
        clock_advance(step, true);
        clock = ::clock_horizon();
      }
    }
    return clock;
  }
};

// The event horizon: the nearest device event, 0 counted as 1.
template <class D>
uint32_t horizon_of() {
  uint32_t h = umin(D::clock_horizon(), D::other_horizon());
  return h ? h : 1;
}

inline bool machine_devices() { return g_psx_cycle_devices == &psx_machine_cycle_devices; }

uint32_t horizon() {
  return machine_devices() ? horizon_of<MachineDevices>() : horizon_of<ListDevices>();
}

template <class D>
void replay_span(uint64_t target) {
  psx_cycle_count = g_psx_devices_synced_cycle;
  D::scheduled();
  while (psx_cycle_count < target) {
    uint32_t remaining = static_cast<uint32_t>(target - psx_cycle_count);
    if (remaining == 0) remaining = 1;
    const uint32_t other = D::other_horizon();
    uint32_t h = umin(D::clock_horizon(), other);
    if (h == 0) h = 1;
    uint32_t step = umin(h, remaining);
    if (step > 1 && h <= remaining && other <= h) {
      // An event of a device other than the clocks: its own cycle is
      // stepped alone. The clock devices (root counters, vblank, sample
      // event) meet an event on its exact cycle at the end of any span, so
      // an event of theirs alone is reached in one pass.
      D::template step<false>(step - 1);
      D::template step<true>(1);
    } else {
      D::template step<true>(step);
    }
  }
}

// replay_span over the machine's devices, returning the clock horizon at the
// target. The clock devices answer their horizon in the same call that steps
// them (or runs the scheduled events), where the next pass, or the service
// point after the span, would ask for it at once: in between only the other
// devices' queries run, and they leave the clock devices as they are.
uint32_t replay_span_machine(uint64_t target) {
  using D = MachineDevices;
  psx_cycle_count = g_psx_devices_synced_cycle;
  // The common case, the other devices idle: the clock devices alone,
  // stepped in one call for as long as the others stay idle.
  const bool idle = D::others_idle();
  clock_scheduled_events();
  uint32_t clock = clock_horizon();
  if (idle) clock = D::clock_replay(target, clock);
  while (psx_cycle_count < target) {
    if (D::others_idle()) {
      clock = D::clock_replay(target, clock);
      continue;
    }
    uint32_t remaining = static_cast<uint32_t>(target - psx_cycle_count);
    if (remaining == 0) remaining = 1;
    const uint32_t other = D::other_horizon();
    uint32_t h = umin(clock, other);
    if (h == 0) h = 1;
    uint32_t step = umin(h, remaining);
    if (step > 1 && h <= remaining && other <= h) {
      D::step<false>(step - 1);
      clock = D::step_then_clock_horizon(1);
    } else {
      clock = D::step_then_clock_horizon(step);
    }
  }
  return clock;
}

void run_device_service() {
  if (g_plp_cycle_diag) ++g_plp_svc_calls;
  const uint64_t target = psx_cycle_count;
  g_psx_cycle_fast_limit = 0;
  psx_in_device_service = 1;
  uint32_t h;
  if (machine_devices()) {
    uint32_t clock;
    if (g_psx_devices_synced_cycle < target) {
      clock = replay_span_machine(target);
      g_psx_devices_synced_cycle = target;
    } else {
      clock = clock_horizon();
    }
    h = umin(clock, MachineDevices::other_horizon());
    if (h == 0) h = 1;
  } else {
    if (g_psx_devices_synced_cycle < target) {
      replay_span<ListDevices>(target);
      g_psx_devices_synced_cycle = target;
    }
    h = horizon_of<ListDevices>();
  }
  psx_in_device_service = 0;
  psx_next_service_cycle = psx_cycle_count + umin(h, kServiceCap);
  if (target >= s_next_watchdog) {
    s_next_watchdog = target + kWatchdogPeriod;
    psx_cycles_watchdog_fire();
    if (psx_netplay_active()) psx_netplay_pump();
  }
  if (target >= s_next_pc_sample) {
    s_next_pc_sample = target + kPcSamplePeriod;
    psx_cycles_pc_sample_fire();
  }
}

}  // namespace

extern "C" {

uint64_t g_psx_devices_synced_cycle = 0;
const PsxCycleDevices* g_psx_cycle_devices = &psx_machine_cycle_devices;

void psx_cycles_set_devices(const PsxCycleDevices* devices) {
  g_psx_cycle_devices = devices ? devices : &psx_machine_cycle_devices;
}

const PsxCycleDevices* psx_cycles_real_devices(void) { return &psx_machine_cycle_devices; }

void psx_devices_service_to_now(void) {
  if (psx_in_device_service) return;
  run_device_service();
}

void psx_advance_cycles_reached(uint32_t n) {
  // Charging 0 cycles never services, even with the service point reached.
  if (n != 0) psx_devices_service_to_now();
}

void device_service_set_point_from_horizon(void) {
  psx_next_service_cycle = psx_cycle_count + umin(horizon(), kServiceCap);
}

void device_service_step(uint32_t k) {
  if (machine_devices())
    MachineDevices::step<true>(k);
  else
    ListDevices::step<true>(k);
}

void device_service_scheduled_events(void) {
  if (machine_devices())
    MachineDevices::scheduled();
  else
    ListDevices::scheduled();
}

uint32_t device_service_vblank_distance(void) {
  if (machine_devices()) return vblank_clock_distance();
  const PsxCycleDevices* l = g_psx_cycle_devices;
  for (uint32_t i = 0; i < l->count; ++i) {
    if (l->devices[i].flags & PSX_CYCLE_DEVICE_VBLANK) return l->devices[i].cycles_to_event();
  }
  return 0xFFFFFFFFu;
}

void device_service_reset_for_boot(void) {
  g_psx_devices_synced_cycle = 0;
  s_next_watchdog = 0;
  s_next_pc_sample = 0;
}

void device_service_wake_devices(void) {
  const PsxCycleDevices& l = psx_machine_cycle_devices;
  for (uint32_t i = 0; i < l.count; ++i) {
    if (l.devices[i].idle) *l.devices[i].idle = 0;
  }
}

void psx_cycles_watchdog_fire(void) { starvation_watchdog_check(); }

void psx_cycles_pc_sample_fire(void) { starvation_ring_pc_sample(); }

}  // extern "C"
