// CD-ROM controller ports 0x1F801800..0x1F801803.
#pragma once

#include <stdint.h>
#include "devices/cdrom/cdrom_speed.h"  // the loading-speed settings

#ifdef __cplusplus
extern "C" {
#endif

uint32_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint32_t value);

void cdrom_advance(uint32_t cycles);
uint32_t cdrom_cycles_to_irq(uint32_t mask);  // 0xFFFFFFFF: none
// 1 while cdrom_advance would do nothing and cdrom_cycles_to_irq answers
// none, so the cycle service may skip both; set by cdrom_advance, cleared by
// every other entry point that can change the controller's state.
extern int32_t g_cdrom_idle;
// The cycle before which the controller only waits for its pending command
// (set by cdrom_advance): up to then the advance changes nothing and the
// interrupt horizon is that command's due cycle. 0 when not so.
extern uint64_t g_cdrom_quiet_until;

// DMA channel 3 side: ready while the current sector holds another whole
// word and the host asked for data; read hands out the next word (0 when
// none); the word count is the current sector's, or 585 / 512 by the read
// mode when it is empty.
int cdrom_dma_ready(void);
uint32_t cdrom_dma_read(void);
int cdrom_dma_sector_word_count(void);
// LBA of the last Setloc target, -1 before any.
int32_t cdrom_get_setloc_lba(void);

// Resets the whole controller; with a path, (re)opens that disc image (a
// failed open leaves no disc).
void cdrom_init(const char* path);
int cdrom_has_disc(void);
// Region letters GetID answers with: "SCEI", "SCEA" or "SCEE".
void cdrom_set_disc_scex(const char* letters);
// Opens the lid now; it closes again two seconds of guest time later.
void debug_force_cd_reinsert(void);
// One millisecond of guest time.
void cdrom_tick(void);
// Rebuilds the absolute deadlines after another subsystem restored state.
void cdrom_resync_deadlines_after_restore(void);
// LBA of the last sector delivered, -1 before any.
int32_t cdrom_get_delivered_lba(void);

// Savestate section: 4935 bytes, equal for equal controller states (times as
// cycles remaining). cdrom_snapshot_write with a null buffer only measures;
// cdrom_snapshot_read returns 1 when it restored the section, 0 (changing
// nothing) otherwise.
uint32_t cdrom_snapshot_bytes(void);
void cdrom_snapshot_write(uint8_t* buffer);
int cdrom_snapshot_read(const uint8_t* bytes, uint32_t length);

#ifdef __cplusplus
}
#endif
