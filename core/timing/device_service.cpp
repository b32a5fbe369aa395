// The lazy device service: when the cycle counter reaches the service point,
// the devices are brought up to the counter in the machine's order (serial
// port, CD-ROM, DMA, root counters, vblank clock, SPU sample event), and the
// next service point is set at the nearest device event, at most 16384
// cycles ahead. Every 65536 cycles it also fires the watchdog and pumps
// netplay.
//
// One definition over one device list (PsxCycleDevices, the machine's from
// the wiring module, or a test's). The general pass here calls every device
// through the list; a list may carry a fast pass generated from it when
// compiling (core/machine/device_service_fast.h), with the same effect, and the
// machine's list does, for speed.
//
// State: the cycle the devices are synced to, the watchdog and PC-sample
// marks. Invariants: the service never re-enters itself (charges made inside
// it only add); a span is replayed in steps that end on every device event,
// and an event of a device other than the clocks has its own cycle stepped
// alone.
#include "core/timing/device_service.h"

#include "core/hooks/session_hooks.h"
#include "core/util/starvation_ring.h"

namespace {

constexpr uint32_t kServiceCap = PSX_DEVICE_SERVICE_CAP;
constexpr uint64_t kWatchdogPeriod = 0x10000;  // watchdog and netplay pump
constexpr uint64_t kPcSamplePeriod = 0x100000;

uint64_t s_next_watchdog = 0;
uint64_t s_next_pc_sample = 0;

inline uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }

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

// The event horizon: the nearest device event, 0 counted as 1.
template <class D>
uint32_t horizon_of() {
  uint32_t h = umin(D::clock_horizon(), D::other_horizon());
  return h ? h : 1;
}

inline const PsxCycleFastPass* fast_pass() { return g_psx_cycle_devices->fast; }

uint32_t horizon() {
  const PsxCycleFastPass* f = fast_pass();
  return f ? f->horizon() : horizon_of<ListDevices>();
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

// The general pass over the span to target, answering the horizon. Out of
// line: the registers its replay needs would otherwise be saved and restored
// on every service, though the machine's list takes its fast pass.
__attribute__((noinline)) uint32_t list_service(uint64_t target) {
  if (g_psx_devices_synced_cycle < target) {
    replay_span<ListDevices>(target);
    g_psx_devices_synced_cycle = target;
  }
  return horizon_of<ListDevices>();
}

void run_device_service() {
  if (g_plp_cycle_diag) ++g_plp_svc_calls;
  const uint64_t target = psx_cycle_count;
  g_psx_cycle_fast_limit = 0;
  psx_in_device_service = 1;
  uint32_t h;
  if (const PsxCycleFastPass* f = fast_pass()) {
    const uint64_t from = g_psx_devices_synced_cycle;
    h = f->service(from, target);
    if (from < target) g_psx_devices_synced_cycle = target;
  } else {
    h = list_service(target);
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

void psx_devices_event_moved(void) {
  if (psx_in_device_service) return;
  psx_service_point_pull_in(umin(horizon(), kServiceCap));
}

void device_service_set_point_from_horizon(void) {
  psx_next_service_cycle = psx_cycle_count + umin(horizon(), kServiceCap);
}

void device_service_step(uint32_t k) {
  if (const PsxCycleFastPass* f = fast_pass())
    f->step(k);
  else
    ListDevices::step<true>(k);
}

void device_service_scheduled_events(void) {
  if (const PsxCycleFastPass* f = fast_pass())
    f->scheduled_events();
  else
    ListDevices::scheduled();
}

uint32_t device_service_vblank_distance(void) {
  if (const PsxCycleFastPass* f = fast_pass()) return f->vblank_distance();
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
