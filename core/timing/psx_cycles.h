// Guest time: one 64-bit cycle counter at 33,868,800 Hz, with devices caught
// up lazily at service points.
//
// Every path that charges cycles (translated code, timed loads, interpreter,
// overlays, savestate writer) uses psx_advance_cycles_inline below, so there
// is exactly one copy of the advance rules; psx_advance_cycles is the same
// thing as a linkable entry point. A cycle run (below) holds a stretch of
// spans in a register and charges their sum through that contract on the
// span that reaches the service point, with the same effect.
#pragma once

#include <assert.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "core/hooks/interp_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint64_t psx_cycle_count;         // guest cycles elapsed
extern uint64_t psx_next_service_cycle;  // service at or after this; 0 forces one
extern int32_t psx_in_device_service;    // 1 while the device service runs

extern uint32_t g_psx_cyc_batch;         // timed-load cycles not yet counted
extern uint32_t g_psx_cyc_batch_limit;
extern uint32_t* g_psx_cyc_local_acc;    // running native code's accumulator
extern uint64_t g_psx_cycle_fast_limit;  // timed loads may add directly below it
extern int32_t g_psx_cyc_bb_defer;       // > 0: the batch only grows
extern uint32_t g_psx_cpu_overclock;     // 1..16
extern uint32_t g_psx_cpu_overclock_rem;
extern uint32_t g_event_step_conservative;

// Non-zero while any mode that sends every charge down the slow path is on:
// the interpreter's shadow replay (g_ls_replay_active), conservative
// stepping (g_event_step_conservative) or an overclock factor above 1. The
// variables themselves stay authoritative; this word lets the contract test
// them all at once. psx_cpu_overclock_set, psx_event_step_conservative_env_init
// and the boot and restore resets keep it; any other code that writes one of
// those variables directly (the interpreter's shadow replay when it sets or
// clears g_ls_replay_active, tests) calls psx_cycles_modes_changed() right
// after. Debug builds check the word on every charge.
extern uint32_t g_psx_cycle_modes;
void psx_cycles_modes_changed(void);

extern uint32_t g_plp_cycle_diag;  // set by the post-load probe
extern uint64_t g_plp_svc_calls;

// Idle-loop skipper statistics and switches.
extern uint64_t g_idle_skip_count;
extern uint64_t g_idle_skip_cycles;
extern uint32_t g_idle_skip_last_pc;
extern uint32_t g_idle_skip_last_quantum;
extern int32_t g_idle_skip_enabled;   // -1 not read yet, 0, 1
extern uint32_t g_idle_note_suppress;  // > 0: the overlay loader suspends idle notes

void psx_devices_service_to_now(void);
// After a device register store: the store may have brought a device's
// next event nearer than the service point set before it, so the point
// moves in to the devices' horizon (never out) and the event is serviced on
// its own cycle. Nothing inside the device service, which sets the point
// itself when it ends.
void psx_devices_event_moved(void);
// The same for one device that knows its own next event, `cycles` from now
// (0xFFFFFFFF: none).
static inline void psx_service_point_pull_in(uint32_t cycles) {
  if (psx_in_device_service || cycles == 0xFFFFFFFFu) return;
  const uint64_t at = psx_cycle_count + cycles;
  if (at < psx_next_service_cycle) psx_next_service_cycle = at;
}
void psx_advance_cycles(uint32_t n);
void psx_advance_cycles_slow(uint32_t n);
void psx_devices_mmio_sync(void);
uint64_t psx_get_cycle_count(void);

void psx_cpu_overclock_set(uint32_t factor);
uint32_t psx_cpu_overclock_get(void);

int32_t psx_cycle_replay_begin(uint64_t start_cycle);
uint64_t psx_cycle_replay_end(void);

void psx_event_step_conservative_env_init(void);

int32_t psx_idle_skip_is_enabled(void);
void psx_idle_note_check(CPUState* cpu, uint32_t pc);
uint32_t psx_idle_cycles_to_next_observable_event(void);
// The skipper forgets its loop after a state restore.
void psx_idle_skip_resync_after_restore(void);

void psx_cycles_watchdog_fire(void);
void psx_cycles_pc_sample_fire(void);

void psx_cycles_resync_after_restore(CPUState* cpu);
void psx_cycles_reset_for_boot(void);

// The whole contract, out of line: the advance takes it when a batch is
// waiting or the shadow replay, conservative stepping or overclock is on.
void psx_advance_cycles_rare(uint32_t n);
// The service point was reached by a charge of n cycles.
void psx_advance_cycles_reached(uint32_t n);

// The devices the service steps, in the service's order, as the machine's
// device list gives them (host/session/psx_machine.cpp). The running system always
// uses the machine's list; tests install scripted ones (null restores the
// machine's). A list with a fast pass is served by it; the machine's has
// one, generated from the list itself.
typedef struct PsxCycleDevice {
  const char* name;
  uint32_t flags;     // PSX_CYCLE_DEVICE_*
  int32_t* idle;      // optional: non-zero while the device has no event and its
                      // advance does nothing (the service may skip both)
  // Optional: while the counter is below this cycle the device's advance does
  // nothing and cycles_to_event answers the cycles left to it, at most
  // 0x7FFFFFFF (the service may skip the one and answer the other itself).
  const uint64_t* quiet_until;
  uint32_t (*cycles_to_event)(void);          // next event of any kind
  uint32_t (*cycles_to_irq)(uint32_t i_mask);  // next interrupt the mask lets through
  void (*advance)(uint32_t cycles);
} PsxCycleDevice;

// A clock device meets an event on its exact cycle at the end of any span;
// the others have their event's own cycle stepped alone.
#define PSX_CYCLE_DEVICE_CLOCK 1u
// The vblank clock: conservative stepping stops on its event.
#define PSX_CYCLE_DEVICE_VBLANK 2u

// A pass generated from a list known when compiling
// (core/machine/device_service_fast.h), with the same effect as the general pass
// over that list.
typedef struct PsxCycleFastPass {
  // Brings the devices from `from` (the counter is set there) up to target
  // and answers the event horizon, 0 counted as 1.
  uint32_t (*service)(uint64_t from, uint64_t target);
  uint32_t (*horizon)(void);         // the event horizon, 0 counted as 1
  void (*step)(uint32_t k);          // every device by k, then the scheduled events
  void (*scheduled_events)(void);
  uint32_t (*vblank_distance)(void);
} PsxCycleFastPass;

typedef struct PsxCycleDevices {
  const PsxCycleDevice* devices;   // in service order
  uint32_t count;
  void (*scheduled_events)(void);  // after every pass that ends a span
  const PsxCycleFastPass* fast;    // optional: the same list's fast pass
} PsxCycleDevices;

void psx_cycles_set_devices(const PsxCycleDevices* devices);
extern const PsxCycleDevices* g_psx_cycle_devices;  // the list in use
const PsxCycleDevices* psx_cycles_real_devices(void);  // the machine's list

// psx_get_cycle_count for callers in the hot path.
static inline uint64_t psx_get_cycle_count_inline(void) {
  uint64_t c = psx_cycle_count + g_psx_cyc_batch;
  const uint32_t* acc = g_psx_cyc_local_acc;
  if (acc) c += *acc;
  return c;
}

// What g_psx_cycle_modes must be, from the variables themselves.
static inline uint32_t psx_cycle_modes_now(void) {
  return (g_ls_replay_active != 0) | (g_event_step_conservative != 0) | (g_psx_cpu_overclock > 1);
}

// The cycle-advance contract. The common case (none of the modes on) is one
// test of the modes word, the fold of a waiting batch, the add and the
// compare. Folding the batch here saves the call out of line on the charge
// after every batched instruction run (each timed load of a polling loop);
// it is the out-of-line path's own fold (batch and limit cleared, the sum
// charged, the service when the point is reached, which the service refuses
// inside itself), so the cycle count and the service points stay the same.
// A sum that overflows still goes out of line.
static inline void psx_advance_cycles_inline(uint32_t n) {
  assert(g_psx_cycle_modes == psx_cycle_modes_now() &&
         "a cycle mode changed without psx_cycles_modes_changed()");
  if (__builtin_expect(g_psx_cycle_modes != 0, 0)) {
    psx_advance_cycles_rare(n);
    return;
  }
  const uint32_t b = g_psx_cyc_batch;
  if (b != 0) {
    const uint32_t sum = b + n;
    if (__builtin_expect(sum < b, 0)) {
      psx_advance_cycles_rare(n);
      return;
    }
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    n = sum;
  }
  const uint64_t now = psx_cycle_count + n;
  psx_cycle_count = now;
  if (__builtin_expect(now >= psx_next_service_cycle, 0)) psx_advance_cycles_reached(n);
}

// A cycle run: guest code that charges many short spans in a row (the
// blocks of translated code) keeps their sum in a register instead of
// adding each span to the counter in memory, and compares it with a budget
// held in a register too: the cycles left before the service point. The
// run owns the native accumulator while it is open (g_psx_cyc_local_acc
// points at run->acc), so everything that flushes that accumulator
// (register accesses, the interrupt check, the savestate writer) still sees
// every cycle, as long as the code publishes the held cycles into it before
// each call that may read or charge guest time, and takes them back after
// it, which also renews the budget (psx_cycle_run_publish and
// psx_cycle_run_resume). What it saves: the store and reload of the 64-bit
// counter and the reload of the service point on every span, a dependency
// chain through memory that bounds a charge per span to the store-forwarding
// latency; a span costs an add and a compare of two registers.
//
// The held cycles are charged through the contract (psx_cycle_run_settle)
// on the span with which the counter plus the held cycles reaches the
// service point, so the devices are serviced on the same span and at the
// same counter as if every span had been charged alone. While a cycle mode,
// a waiting batch or the device service is on, the budget is 0 and every
// span is charged alone as it comes; the budget never lets the held sum
// grow past PSX_CYCLE_RUN_MAX_HELD.
typedef struct PsxCycleRun {
  uint32_t acc;  // the published accumulator
} PsxCycleRun;

#define PSX_CYCLE_RUN_MAX_HELD 0x0FFFFFFFu

// Opens the run, with nothing held; returns the first budget.
uint32_t psx_cycle_run_open(PsxCycleRun* run);
// Charges `held` cycles through the contract; returns the new budget (with
// nothing held).
uint32_t psx_cycle_run_settle(PsxCycleRun* run, uint32_t held);
// Charges the held cycles and gives the accumulator up.
void psx_cycle_run_close(PsxCycleRun* run, uint32_t held);

// The budget for `held` cycles held: the cycles the run may hold before it
// must charge them; 0 when it must charge every span at once.
static inline uint32_t psx_cycle_run_budget(uint32_t held) {
  if ((g_psx_cycle_modes | g_psx_cyc_batch | (uint32_t)psx_in_device_service) != 0) return 0;
  if (psx_cycle_count + held >= psx_next_service_cycle) return 0;
  const uint64_t room = psx_next_service_cycle - psx_cycle_count;
  return room > PSX_CYCLE_RUN_MAX_HELD ? PSX_CYCLE_RUN_MAX_HELD : (uint32_t)room;
}

// One span of n cycles, with the run's held cycles and budget in the
// caller's locals.
static inline void psx_cycle_run_charge(PsxCycleRun* run, uint32_t* held, uint32_t* budget, uint32_t n) {
  const uint32_t h = *held + n;
  if (__builtin_expect(h >= *budget, 0)) {
    *budget = psx_cycle_run_settle(run, h);
    *held = 0;
  } else {
    *held = h;
  }
}

// Before a call out of the run: the held cycles go to the accumulator, where
// the callee may charge them.
static inline void psx_cycle_run_publish(PsxCycleRun* run, uint32_t held) { run->acc = held; }
// After the call: what the accumulator still holds goes back into *held,
// and the budget is taken anew from the counter and service point as the
// call left them.
static inline void psx_cycle_run_resume(PsxCycleRun* run, uint32_t* held, uint32_t* budget) {
  *held = run->acc;
  run->acc = 0;
  *budget = psx_cycle_run_budget(*held);
}

#ifdef __cplusplus
}
#endif
