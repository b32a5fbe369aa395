// Interrupt controller, vblank clock, SPU sample event and frame gate.
#include "core/interrupts.h"

#include <cstdlib>

#include "core/interrupt_check.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "core/diag_hooks.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"

namespace {

constexpr uint32_t kIrqLines = 0x7FFu;
constexpr uint32_t kCauseIp2 = 1u << 10;
constexpr uint32_t kSampleCycles = 768;
// A memory-card transfer may hold vblank back for at most this many frames.
constexpr uint64_t kHoldFrames = 10;

uint32_t* s_cause_ptr = nullptr;
uint32_t s_frame_base_cycles = PSX_FRAME_CYCLES_NTSC;
uint32_t s_vblank_divisor = 1;
uint32_t s_vblank_cycles = PSX_FRAME_CYCLES_NTSC;
uint32_t s_cycles_since_vblank = 0;
int32_t s_dispatch_count = 0;
int32_t s_last_sio_seq_seen = 0;
uint64_t s_last_sio_progress_cycle = 0;
// Start of the current memory-card hold, so the hold stays bounded.
bool s_hold_active = false;
uint64_t s_hold_start_cycle = 0;

uint32_t s_frame_gate_addr = 0;
int32_t s_frame_gate_extra = 0;
uint64_t s_frame_gate_ticks = 0;

void (*s_midframe_audio_pump)(void) = nullptr;

const PsxIrqInputs kRealInputs = {spu_ctrl_read, sio_get_seq, sio_card_protocol_active};
const PsxIrqInputs* s_inputs = &kRealInputs;

inline void refresh_ip2() {
  uint32_t* cause = s_cause_ptr;
  if (!cause) return;
  if (psx_i_stat & psx_i_mask & kIrqLines)
    *cause |= kCauseIp2;
  else
    *cause &= ~kCauseIp2;
}

// The real devices are called directly; tests install scripted ones.
inline bool real_inputs() { return s_inputs == &kRealInputs; }
inline int32_t sio_seq() {
  return real_inputs() ? static_cast<int32_t>(g_sio_byte_seq) : s_inputs->sio_get_seq();
}
inline uint32_t spu_ctrl() { return real_inputs() ? *g_spu_ctrl_reg : s_inputs->spu_ctrl_read(); }

void take_sio_progress() {
  s_last_sio_seq_seen = sio_seq();
  s_last_sio_progress_cycle = psx_get_cycle_count_inline();
}

inline void note_sio_progress() {
  int32_t seq = sio_seq();
  if (seq != s_last_sio_seq_seen) {
    s_last_sio_seq_seen = seq;
    s_last_sio_progress_cycle = psx_get_cycle_count_inline();
  }
}

enum CardHold { kNoHold, kHold, kHoldCapped };

// kHold while a memory-card transfer that keeps progressing holds vblank
// back. The hold ends when the port stalls for ten frames, and, whatever the
// port does, ten frames after the first held vblank (kHoldCapped), so video
// never freezes.
CardHold card_holds_vblank() {
  if (!s_inputs->sio_card_protocol_active()) {
    s_hold_active = false;
    return kNoHold;
  }
  uint64_t now = psx_get_cycle_count_inline();
  uint64_t window = kHoldFrames * s_vblank_cycles;
  uint64_t ago = s_last_sio_progress_cycle > now ? 0 : now - s_last_sio_progress_cycle;
  if (ago >= window) {
    s_hold_active = false;
    return kNoHold;
  }
  if (!s_hold_active) {
    s_hold_active = true;
    s_hold_start_cycle = now;
    return kHold;
  }
  uint64_t held = s_hold_start_cycle > now ? 0 : now - s_hold_start_cycle;
  return held < window ? kHold : kHoldCapped;
}

void run_vblank_event_due() {
  bool capped = false;
  while (s_cycles_since_vblank >= s_vblank_cycles) {
    const CardHold hold = card_holds_vblank();
    if (hold == kHold) return;
    capped |= hold == kHoldCapped;
    s_cycles_since_vblank -= s_vblank_cycles;
    s_dispatch_count = 0;
    uint64_t now = psx_get_cycle_count_inline();
    event_ring_record_aux(10, 16, static_cast<uint32_t>(now));
    event_ring_record_aux(9, 16, static_cast<uint32_t>(now + s_vblank_cycles));
    psx_i_stat |= 1u;
    refresh_ip2();
    device_trace_note(0, 0);
    ++g_vblank_raise_count;
    if (s_frame_gate_addr != 0 && s_frame_gate_extra > 0) {
      psx_write_word(s_frame_gate_addr,
                     psx_read_word(s_frame_gate_addr) + static_cast<uint32_t>(s_frame_gate_extra));
      ++s_frame_gate_ticks;
    }
    event_ring_record(3, 0);
    gpu_vblank_tick();
    if (s_midframe_audio_pump) s_midframe_audio_pump();
  }
  // The cap released every held vblank: the next vblank a transfer meets
  // starts a hold of its own.
  if (capped) s_hold_active = false;
}

inline bool sample_events_on() {
  if (g_spu_sample_events_switch < 0) {
    g_spu_sample_events_switch = psx_spu_sample_events_parse(std::getenv("PSX_SPU_SAMPLE_EVENTS"));
  }
  return g_spu_sample_events_switch != 0;
}

inline uint32_t vblank_distance() {
  return s_cycles_since_vblank >= s_vblank_cycles ? 0 : s_vblank_cycles - s_cycles_since_vblank;
}

// The enabled query's bookkeeping at a phase of the sample clock; the
// cycles to the next sample.
inline uint32_t sample_query_at(uint32_t phase) {
  ++g_spu_sample_enabled_queries;
  g_spu_sample_last_query_phase = phase;
  g_spu_sample_last_query_delta = kSampleCycles - phase;
  return kSampleCycles - phase;
}

__attribute__((always_inline)) inline uint32_t sample_cycles_to_next() {
  ++g_spu_sample_deadline_queries;
  if (!sample_events_on()) {
    ++g_spu_sample_mode_rejects;
    return 0xFFFFFFFFu;
  }
  if (!s_midframe_audio_pump) {
    ++g_spu_sample_pump_null_rejects;
    return 0xFFFFFFFFu;
  }
  if (!(spu_ctrl() & 0x40u)) {
    ++g_spu_sample_ctrl_rejects;
    return 0xFFFFFFFFu;
  }
  return sample_query_at(static_cast<uint32_t>(psx_get_cycle_count_inline() % kSampleCycles));
}

// Where the sample clock stands: the SPU's enable bit, and the phase of the
// counter and of the full count (with unflushed cycles; rare here, and
// without them the same phase).
struct SamplePoint {
  bool enabled;
  uint32_t raw_phase;
  uint32_t phase;
};

inline SamplePoint sample_point() {
  SamplePoint p;
  p.enabled = (spu_ctrl() & 0x40u) != 0;
  const uint64_t raw = psx_cycle_count;
  p.raw_phase = static_cast<uint32_t>(raw % kSampleCycles);
  const uint64_t full = psx_get_cycle_count_inline();
  p.phase = full == raw ? p.raw_phase : static_cast<uint32_t>(full % kSampleCycles);
  return p;
}

// The sample service's bookkeeping at p, and the pump when a sample is due.
// True when it called the pump.
inline bool sample_service_at(const SamplePoint& p) {
  if (p.enabled) {
    ++g_spu_sample_enabled_services;
    g_spu_sample_last_service_phase = p.raw_phase;
  }
  if (p.raw_phase == 0) {
    ++g_spu_sample_raw_boundaries;
    if (p.phase != 0) ++g_spu_sample_deferred_mismatches;
  }
  if (p.enabled && p.phase == 0) {
    ++g_spu_sample_service_pumps;
    s_midframe_audio_pump();
    return true;
  }
  return false;
}

// True when it called the pump.
__attribute__((always_inline)) inline bool sample_service() {
  ++g_spu_sample_service_checks;
  if (!sample_events_on() || !s_midframe_audio_pump) return false;
  return sample_service_at(sample_point());
}

// The clock devices' horizon, advance and scheduled events, inlined into
// the entry points below (the service's calls reach them in one call each).
__attribute__((always_inline)) inline uint32_t clock_horizon() {
  uint32_t h = vblank_distance();
  uint32_t t = timers_cycles_to_irq_all_inline();
  if (t < h) h = t;
  uint32_t s = sample_cycles_to_next();
  return s < h ? s : h;
}

__attribute__((always_inline)) inline void clock_advance(uint32_t n, int32_t then_scheduled) {
  timers_advance_inline(n);
  s_cycles_since_vblank += n;
  note_sio_progress();
  bool outside = false;  // code of other parts ran after that note
  if (s_cycles_since_vblank >= s_vblank_cycles && !psx_get_in_exception()) {
    run_vblank_event_due();
    outside = true;
  }
  outside |= sample_service();
  if (!then_scheduled) return;
  // The scheduled events: the serial port can only have moved if something
  // outside this file ran since the note above.
  if (outside) note_sio_progress();
  if (s_cycles_since_vblank >= s_vblank_cycles && !psx_get_in_exception()) run_vblank_event_due();
}

inline void scheduled_events() {
  note_sio_progress();
  if (s_cycles_since_vblank >= s_vblank_cycles && !psx_get_in_exception()) run_vblank_event_due();
}

inline bool other_devices_idle() { return g_sio_idle && g_cdrom_idle && g_dma_idle; }

// clock_advance(step, 1) then clock_horizon(), for the common setting: the
// real devices answer, sample events are on and the pump is set. Unless
// the vblank work or the pump runs, no code outside this file runs in the
// pass, so the switch, the pump, the SPU control register and the cycle
// count read by the sample service still hold for the scheduled events and
// the query after it: they are read once.
__attribute__((always_inline)) inline uint32_t clock_pass_sampling(uint32_t step) {
  timers_advance_inline(step);
  s_cycles_since_vblank += step;
  note_sio_progress();
  if (s_cycles_since_vblank >= s_vblank_cycles && !psx_get_in_exception()) {
    run_vblank_event_due();
    sample_service();
    note_sio_progress();
    if (s_cycles_since_vblank >= s_vblank_cycles && !psx_get_in_exception()) run_vblank_event_due();
    return clock_horizon();
  }
  ++g_spu_sample_service_checks;
  const SamplePoint p = sample_point();
  if (sample_service_at(p)) {
    note_sio_progress();
    if (s_cycles_since_vblank >= s_vblank_cycles && !psx_get_in_exception()) run_vblank_event_due();
    return clock_horizon();
  }
  // The scheduled events find the serial port as noted and vblank as it was
  // checked above: nothing to do.
  uint32_t h = vblank_distance();
  const uint32_t t = timers_cycles_to_irq_all_inline();
  if (t < h) h = t;
  ++g_spu_sample_deadline_queries;
  if (!p.enabled) {
    ++g_spu_sample_ctrl_rejects;
    return h;
  }
  const uint32_t s = sample_query_at(p.phase);
  return s < h ? s : h;
}

// The device service's passes while only the clock devices have work.
__attribute__((always_inline)) inline uint32_t clock_replay(uint64_t target, uint32_t clock) {
  while (psx_cycle_count < target && other_devices_idle()) {
    uint32_t remaining = static_cast<uint32_t>(target - psx_cycle_count);
    if (remaining == 0) remaining = 1;
    const uint32_t h = clock ? clock : 1;
    const uint32_t step = h < remaining ? h : remaining;
    psx_cycle_count += step;
    if (real_inputs() && g_spu_sample_events_switch > 0 && s_midframe_audio_pump) {
      clock = clock_pass_sampling(step);
    } else {
      clock_advance(step, 1);
      clock = clock_horizon();
    }
  }
  return clock;
}

}  // namespace

extern "C" {

uint64_t g_vblank_raise_count = 0;
int32_t g_spu_sample_events_switch = -1;

uint64_t g_spu_sample_deadline_queries = 0;
uint64_t g_spu_sample_mode_rejects = 0;
uint64_t g_spu_sample_pump_null_rejects = 0;
uint64_t g_spu_sample_ctrl_rejects = 0;
uint64_t g_spu_sample_enabled_queries = 0;
uint32_t g_spu_sample_last_query_phase = 0;
uint32_t g_spu_sample_last_query_delta = 0;
uint64_t g_spu_sample_service_checks = 0;
uint64_t g_spu_sample_enabled_services = 0;
uint32_t g_spu_sample_last_service_phase = 0;
uint64_t g_spu_sample_raw_boundaries = 0;
uint64_t g_spu_sample_deferred_mismatches = 0;
uint64_t g_spu_sample_service_pumps = 0;

void psx_irq_raise(int32_t line, int32_t source_value) {
  psx_i_stat |= 1u << (static_cast<uint32_t>(line) & 31u);
  refresh_ip2();
  device_trace_note(static_cast<uint32_t>(line), static_cast<uint32_t>(source_value));
}

void psx_irq_refresh_cause_ip2(void) { refresh_ip2(); }

void interrupts_set_inputs(const PsxIrqInputs* inputs) { s_inputs = inputs ? inputs : &kRealInputs; }

const PsxIrqInputs* interrupts_real_inputs(void) { return &kRealInputs; }

void psx_irq_set_cause_ptr(uint32_t* cause) {
  s_cause_ptr = cause;
  refresh_ip2();
}

void interrupts_note_check_dispatch(void) { ++s_dispatch_count; }

int32_t interrupts_get_dispatch_count(void) { return s_dispatch_count; }

void interrupts_init(void) {
  interrupt_check_reset_for_init();
  s_dispatch_count = 0;
  s_cycles_since_vblank = 0;
  psx_i_stat = 0;
  psx_i_mask = 0;
  g_vblank_raise_count = 0;
  s_hold_active = false;
  s_hold_start_cycle = 0;
  take_sio_progress();
  refresh_ip2();
}

void interrupts_resync_after_restore(void) {
  interrupt_check_resync_after_restore();
  s_dispatch_count = 0;
  s_hold_active = false;
  s_hold_start_cycle = 0;
  take_sio_progress();
  // The snapshot wrote I_STAT and I_MASK behind our back.
  refresh_ip2();
  gpu_vblank_clear_deferred_present();
}

void interrupts_set_frame_base_cycles(uint32_t cycles) {
  s_frame_base_cycles = cycles ? cycles : PSX_FRAME_CYCLES_NTSC;
  s_vblank_cycles = s_frame_base_cycles / s_vblank_divisor;
}

uint32_t interrupts_get_frame_base_cycles(void) { return s_frame_base_cycles; }

void interrupts_set_vblank_divisor(uint32_t divisor) {
  if (divisor == 0) divisor = 1;
  if (divisor > 4) divisor = 4;
  s_vblank_divisor = divisor;
  s_vblank_cycles = s_frame_base_cycles / divisor;
}

uint32_t interrupts_get_vblank_cycles(void) { return s_vblank_cycles; }

uint32_t interrupts_cycles_to_vblank(void) { return vblank_distance(); }

uint32_t interrupts_get_cycles_since_vblank(void) { return s_cycles_since_vblank; }

void interrupts_set_cycles_since_vblank(uint32_t cycles) { s_cycles_since_vblank = cycles; }

void interrupts_advance_cycles(uint32_t n) {
  s_cycles_since_vblank += n;
  note_sio_progress();
  if (s_cycles_since_vblank >= s_vblank_cycles && !psx_get_in_exception()) run_vblank_event_due();
}

void interrupts_service_scheduled_events(void) { scheduled_events(); }

uint64_t interrupts_cosim_hash(uint64_t seed) {
  uint8_t bytes[13];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(s_cycles_since_vblank >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<uint8_t>(s_last_sio_progress_cycle >> (8 * i));
  bytes[12] = static_cast<uint8_t>(psx_get_in_exception());
  uint64_t h = seed;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

void interrupts_cosim_dump(uint32_t* cycles_since_vblank, uint32_t* in_exception) {
  if (cycles_since_vblank) *cycles_since_vblank = s_cycles_since_vblank;
  if (in_exception) *in_exception = psx_get_in_exception();
}

uint32_t cycles_to_next_event(void) {
  uint32_t mask = psx_i_mask;
  uint32_t best = 0xFFFFFFFFu;
  auto take = [&best](uint32_t v) {
    if (v < best) best = v;
  };
  if (mask & 1u) take(interrupts_cycles_to_vblank());
  take(timers_cycles_to_irq(mask));
  take(cdrom_cycles_to_irq(mask));
  take(dma_cycles_to_irq(mask));
  take(sio_cycles_to_irq(mask));
  return best;
}

void psx_set_midframe_audio_pump(void (*pump)(void)) { s_midframe_audio_pump = pump; }

int32_t psx_spu_sample_events_parse(const char* value) {
  if (!value || !*value) return 1;
  return (value[0] == '0' && value[1] == '\0') ? 0 : 1;
}

uint32_t psx_spu_sample_event_cycles_to_next(void) { return sample_cycles_to_next(); }

void psx_spu_sample_event_service(void) { sample_service(); }

uint32_t interrupts_clock_horizon(void) { return clock_horizon(); }

void interrupts_clock_advance(uint32_t n, int32_t then_scheduled) { clock_advance(n, then_scheduled); }

uint32_t interrupts_clock_advance_horizon(uint32_t n) {
  clock_advance(n, 1);
  return clock_horizon();
}

uint32_t interrupts_scheduled_clock_horizon(void) {
  scheduled_events();
  return clock_horizon();
}

uint32_t interrupts_clock_replay(uint64_t target, uint32_t clock) {
  return clock_replay(target, clock);
}

uint32_t interrupts_scheduled_clock_replay(uint64_t target) {
  scheduled_events();
  return clock_replay(target, clock_horizon());
}

void psx_frame_gate_set(uint32_t address, int32_t extra) {
  s_frame_gate_addr = address;
  s_frame_gate_ticks = 0;
  s_frame_gate_extra = extra < 0 ? 0 : (extra > 15 ? 15 : extra);
}

void psx_frame_gate_get(uint32_t* address, uint32_t* extra, uint64_t* ticks, uint32_t* word) {
  if (address) *address = s_frame_gate_addr;
  if (extra) *extra = static_cast<uint32_t>(s_frame_gate_extra);
  if (ticks) *ticks = s_frame_gate_ticks;
  if (word) *word = s_frame_gate_addr ? psx_read_word(s_frame_gate_addr) : 0;
}

}  // extern "C"
