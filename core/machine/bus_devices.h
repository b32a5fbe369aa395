// The register windows of the I/O area as the bus hands them to their
// owners. The bus (core/machine/memory.cpp) only sorts a physical address into a
// window, syncs the devices and keeps its counters; the owner of a window
// gives every address and width in it its meaning, open bus included.
//
// Each owner defines a read and a write for its window. They receive the
// physical address exactly as the guest gave it and the access width in
// bytes (4, 2 or 1); a store's value arrives masked to the width, and the
// bus masks a load's answer to the width. An access that hits no register
// is counted with psx_bus_open_read / psx_bus_open_write (a load then
// answers 0) unless the owner's window says otherwise.
//
// Windows, in the bus's order of decoding:
//   0x1F801040..0x1F80105F  serial port          sio_bus_*        devices/sio/sio.cpp
//   0x1F801070..0x1F801077  I_STAT and I_MASK    interrupts_bus_* core/machine/interrupts_bus.h (inline)
//   0x1F801080..0x1F8010FF  DMA controller       dma_bus_*        devices/dma/dma.cpp
//   0x1F801100..0x1F80112F  root counters        timers_bus_*     core/machine/timers.cpp
//   0x1F801800..0x1F801803  CD-ROM controller    cdrom_bus_*      devices/cdrom/cdrom.cpp
//   0x1F801810..0x1F801817  GPU ports            gpu_bus_*        gpu/core/gpu_bus.cpp
//   0x1F801820..0x1F801827  MDEC                 mdec_bus_*       devices/cdrom/mdec.cpp
//   0x1F801C00..0x1F801FFF  SPU                  spu_bus_*        devices/audio/spu_registers.cpp
// Memory control, the RAM size register, cache control and expansion 2
// belong to no device and stay with the bus.
#pragma once

#include <stdint.h>

#include "core/machine/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t sio_bus_read(uint32_t address, uint32_t width);
void sio_bus_write(uint32_t address, uint32_t value, uint32_t width);
uint32_t dma_bus_read(uint32_t address, uint32_t width);
void dma_bus_write(uint32_t address, uint32_t value, uint32_t width);
uint32_t timers_bus_read(uint32_t address, uint32_t width);
void timers_bus_write(uint32_t address, uint32_t value, uint32_t width);
uint32_t cdrom_bus_read(uint32_t address, uint32_t width);
void cdrom_bus_write(uint32_t address, uint32_t value, uint32_t width);
uint32_t gpu_bus_read(uint32_t address, uint32_t width);
void gpu_bus_write(uint32_t address, uint32_t value, uint32_t width);
uint32_t mdec_bus_read(uint32_t address, uint32_t width);
void mdec_bus_write(uint32_t address, uint32_t value, uint32_t width);
uint32_t spu_bus_read(uint32_t address, uint32_t width);
void spu_bus_write(uint32_t address, uint32_t value, uint32_t width);

// What the interrupt controller's registers ask of the serial port: a
// catch-up before every I_STAT load (it delivers an interrupt whose
// countdown has run out), whether a memory-card transfer needs I_MASK bit 7
// kept open, and word of every I_MASK write after it took effect.
void sio_tick(uint32_t cycles);
int32_t sio_card_should_hold_imask_bit7(void);
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);

// What the bus reads of the DMA controller: its transfers write RAM through
// the bus, which tells their stores from the guest's and records them in
// its traces.
extern int32_t g_dma_exec_depth;     // above 0 while a transfer moves words
extern uint32_t g_dma_initiator_pc;  // guest pc of the store that started it
extern int32_t g_dma_cur_ch;         // channel being served, -1 when none
extern uint32_t g_dma_cur_madr;      // address of the word being moved
extern uint32_t g_dma_cur_bcr;       // block control of the channel being served

// An access that hits no register: counted, and a load answers 0.
static inline uint32_t psx_bus_open_read(void) {
  g_io_openbus_reads++;
  return 0;
}
static inline void psx_bus_open_write(void) { g_io_openbus_writes++; }

// Lanes of a 32-bit register: a half or a byte access reaches the part of
// the register word its address selects.
static inline uint32_t psx_bus_width_mask(uint32_t width) {
  return width == 4 ? 0xFFFFFFFFu : (width == 2 ? 0xFFFFu : 0xFFu);
}
static inline uint32_t psx_bus_lane_shift(uint32_t address, uint32_t width) {
  return (address & 3u & ~(width - 1u)) * 8u;
}
// The lane of word that the access reads.
static inline uint32_t psx_bus_lane(uint32_t word, uint32_t address, uint32_t width) {
  return (word >> psx_bus_lane_shift(address, width)) & psx_bus_width_mask(width);
}
// word with the written lane replaced by value.
static inline uint32_t psx_bus_merge_lane(uint32_t word, uint32_t address, uint32_t width, uint32_t value) {
  const uint32_t sh = psx_bus_lane_shift(address, width);
  const uint32_t m = psx_bus_width_mask(width) << sh;
  return (word & ~m) | ((value << sh) & m);
}

#ifdef __cplusplus
}
#endif
