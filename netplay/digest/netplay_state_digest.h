// Machine-state digests that peers compare, the snapshot ring's save and load
// of a whole machine keyed by tick, and (netplay_input_hist.h) the input-row
// conversions. Emulation thread only.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "ui/rbe_snap_ring.h"

extern "C" {
// The core digest: CPU registers, system timing, timers, RAM, dirty map, and
// a combination of those five (out[5]). Zeroes out; fills it with a CPU.
void netplay_core_digest_parts(const CPUState* cpu, uint32_t out[6]);
uint32_t netplay_core_digest(const CPUState* cpu);  // out[5]; 0 without a CPU
uint32_t netplay_cdrom_digest(void);
uint32_t netplay_av_digest(void);  // GPU registers, then VRAM
uint32_t netplay_spu_regs_digest(void);
uint32_t netplay_spu_digest(void);  // SPU snapshot CRC, then sound RAM
uint32_t netplay_mdec_digest(void);
uint32_t netplay_aux_digest(void);
uint32_t netplay_spad_digest(void);
uint32_t netplay_dma_digest(void);
// The serial port without its pad sub-section (pads differ between peers
// before they are applied).
uint32_t netplay_sio_digest(void);
// Each of the five serial-port sub-sections in the order the device writes
// them; all 0 when its ends are bad.
void netplay_sio_digest_parts(uint32_t out[5]);
uint32_t netplay_baseline_ext_digest(void);
uint32_t netplay_master_digest(const CPUState* cpu);

// 1 when a raw savestate of the machine was stored in the ring for the tick.
int netplay_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const CPUState* cpu, uint32_t bios_checksum,
                           uint32_t entry_pc);
// 1 when the tick's snapshot was applied; the snapshot stays in the ring.
int netplay_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios_checksum,
                           uint32_t entry_pc);
}
