// The guest's access to I_STAT and I_MASK through the bus, inline: I_STAT
// is the register games poll and acknowledge most, so its load and its
// acknowledge are decoded in the bus's own frame instead of behind a call.
// The controller (core/machine/interrupts.cpp) stays the only writer of the two
// registers: everything here is its code, and the I_MASK write, rare and
// long (card hold, trace), stays out of line there.
// Invariant: as everywhere in the controller, CAUSE bit 10 is refreshed
// after every change of I_STAT.
#pragma once

#include <stdint.h>

#include "core/machine/bus_devices.h"
#include "core/machine/interrupts.h"

#ifdef __cplusplus
extern "C" {
#endif

// The CPU's CAUSE register (null before the CPU is attached).
extern uint32_t* g_irq_cause_ptr;

#define PSX_I_STAT_ADDR 0x1F801070u
#define PSX_IRQ_LINES 0x7FFu
#define PSX_CAUSE_IP2 (1u << 10)

// CAUSE IP2 = "an enabled interrupt is pending".
static inline void interrupts_refresh_ip2_inline(void) {
  uint32_t* cause = g_irq_cause_ptr;
  if (!cause) return;
  if (psx_i_stat & psx_i_mask & PSX_IRQ_LINES)
    *cause |= PSX_CAUSE_IP2;
  else
    *cause &= ~PSX_CAUSE_IP2;
}

// I_STAT acknowledge: the bits 0..10 inside the written lanes m that are
// written as 0 are cleared.
static inline void interrupts_istat_acknowledge(uint32_t w, uint32_t m) {
  const uint32_t old = psx_i_stat;
  psx_i_stat = old & ~(m & ~w & PSX_IRQ_LINES);
  if ((old & 1u) && !(psx_i_stat & 1u)) g_vblank_ack_count++;
  interrupts_refresh_ip2_inline();
}

// I_MASK written in the lanes m (width in bits for the trace).
void interrupts_write_mask_masked(uint32_t value, uint32_t mask, uint32_t width);

// Words only at a register's own address, halves not from its top byte.
static inline int interrupts_register_lane_missing(uint32_t address, uint32_t width) {
  return (width == 4 && (address & 3u) != 0) || (width == 2 && (address & 3u) == 3u);
}

// The window 0x1F801070..0x1F801077 (core/machine/bus_devices.h). The serial port
// catches up before every I_STAT load: it delivers an interrupt whose
// countdown has run out.
static inline uint32_t interrupts_bus_read(uint32_t address, uint32_t width) {
  if (interrupts_register_lane_missing(address, width)) return psx_bus_open_read();
  if ((address & ~3u) == PSX_I_STAT_ADDR) {
    sio_tick(0);
    return psx_bus_lane(psx_i_stat, address, width);
  }
  return psx_bus_lane(psx_i_mask, address, width);
}

static inline void interrupts_bus_write(uint32_t address, uint32_t value, uint32_t width) {
  if (interrupts_register_lane_missing(address, width)) {
    psx_bus_open_write();
    return;
  }
  const uint32_t sh = psx_bus_lane_shift(address, width);
  const uint32_t lanes = psx_bus_width_mask(width) << sh;
  if ((address & ~3u) == PSX_I_STAT_ADDR)
    interrupts_istat_acknowledge(value << sh, lanes);
  else
    interrupts_write_mask_masked(value << sh, lanes, width * 8);
}

#ifdef __cplusplus
}
#endif
