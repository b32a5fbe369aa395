// Scripted devices for the cycle service tests: each fake keeps its own
// position, answers "cycles to next event" from a script of absolute event
// cycles, and logs every advance with the cycle counter at that moment.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/timers.h"

namespace time_fakes {

enum Dev { kSio, kCdrom, kDma, kTimers, kIrq, kSpu, kDevCount };

struct Advance {
  int dev;
  uint32_t k;
  uint64_t counter;  // psx_cycle_count when the device was called
};

struct Fired {
  int dev;
  uint64_t at;       // the scripted event cycle
  uint64_t counter;  // psx_cycle_count when it fired
};

struct FakeState {
  uint64_t pos[kDevCount] = {};
  std::vector<uint64_t> events[kDevCount];  // sorted absolute cycles
  std::vector<Advance> log;
  std::vector<Fired> fired;
  int scheduled_calls = 0;
  uint32_t spu_ctrl = 0;
  int32_t sio_seq = 0;
  int card_active = 0;
  bool keep_log = true;
  bool forced[kDevCount] = {};  // answer forced_to[dev] instead of the script
  uint32_t forced_to[kDevCount] = {};
};

inline FakeState& st() {
  static FakeState s;
  return s;
}

inline uint32_t to_event(int dev) {
  FakeState& s = st();
  if (s.forced[dev]) return s.forced_to[dev];
  for (uint64_t e : s.events[dev]) {
    if (e > s.pos[dev]) {
      uint64_t d = e - s.pos[dev];
      return d > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(d);
    }
  }
  return 0xFFFFFFFFu;
}

inline void advance(int dev, uint32_t k) {
  FakeState& s = st();
  uint64_t from = s.pos[dev];
  s.pos[dev] += k;
  if (s.keep_log) s.log.push_back({dev, k, psx_cycle_count});
  for (uint64_t e : s.events[dev]) {
    if (e > from && e <= s.pos[dev]) s.fired.push_back({dev, e, psx_cycle_count});
  }
}

template <int D>
uint32_t to_irq(uint32_t) {
  return to_event(D);
}
template <int D>
uint32_t to_event0() {
  return to_event(D);
}
template <int D>
void adv(uint32_t k) {
  advance(D, k);
}
inline void spu_service() { advance(kSpu, 0); }
inline void scheduled() { ++st().scheduled_calls; }
inline uint32_t spu_ctrl() { return st().spu_ctrl; }
inline int32_t sio_seq() { return st().sio_seq; }
inline int card_active() { return st().card_active; }

// Every device scripted, in the service's order. The SPU sample service
// takes no cycle count; its position follows the counter instead.
inline void spu_follow(uint32_t) {
  FakeState& s = st();
  uint64_t from = s.pos[kSpu];
  s.pos[kSpu] = psx_cycle_count;
  if (s.keep_log) s.log.push_back({kSpu, static_cast<uint32_t>(psx_cycle_count - from), psx_cycle_count});
  for (uint64_t e : s.events[kSpu])
    if (e > from && e <= s.pos[kSpu]) s.fired.push_back({kSpu, e, psx_cycle_count});
}

inline const PsxCycleDevices* all_fake() {
  static const PsxCycleDevice list[] = {
      {"sio", 0, nullptr, nullptr, to_event0<kSio>, to_irq<kSio>, adv<kSio>},
      {"cdrom", 0, nullptr, nullptr, to_event0<kCdrom>, to_irq<kCdrom>, adv<kCdrom>},
      {"dma", 0, nullptr, nullptr, to_event0<kDma>, to_irq<kDma>, adv<kDma>},
      {"timers", PSX_CYCLE_DEVICE_CLOCK, nullptr, nullptr, to_event0<kTimers>, to_irq<kTimers>, adv<kTimers>},
      {"vblank", PSX_CYCLE_DEVICE_CLOCK | PSX_CYCLE_DEVICE_VBLANK, nullptr, nullptr, to_event0<kIrq>,
       to_irq<kIrq>, adv<kIrq>},
      {"spu_sample_event", PSX_CYCLE_DEVICE_CLOCK, nullptr, nullptr, to_event0<kSpu>,
       [](uint32_t mask) { return (mask & 0x200u) ? to_event(kSpu) : 0xFFFFFFFFu; }, spu_follow},
  };
  static const PsxCycleDevices d = {list, 6, scheduled, nullptr};
  return &d;
}

// The real interrupt controller, root counters and SPU sample event, with
// the other devices idle; the SPU control register and the serial port that
// the scheduled events read are scripted.
inline const PsxCycleDevices* real_clock() { return psx_cycles_real_devices(); }

inline const PsxIrqInputs* scripted_inputs() {
  static const PsxIrqInputs in = {spu_ctrl, sio_seq, card_active};
  return &in;
}

inline void reset(const PsxCycleDevices* devices) {
  st() = FakeState{};
  psx_cycles_set_devices(devices);
  interrupts_set_inputs(devices ? scripted_inputs() : nullptr);
  psx_cycles_reset_for_boot();
  psx_cpu_overclock_set(1);
  g_event_step_conservative = 0;
  g_ls_replay_active = 0;
  psx_cycles_modes_changed();
  psx_cycle_replay_end();
  interrupts_set_frame_base_cycles(PSX_FRAME_CYCLES_NTSC);
  interrupts_set_vblank_divisor(1);
  interrupts_init();
  timers_init();
  psx_set_midframe_audio_pump(nullptr);
  psx_irq_set_cause_ptr(nullptr);
}

}  // namespace time_fakes
