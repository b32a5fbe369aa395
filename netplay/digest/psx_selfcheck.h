// Offline determinism self-check: snapshot, record, restore and replay a
// window of frames, comparing the machine digests frame by frame.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"

extern "C" {
void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
int psx_selfcheck_enabled(void);
int psx_selfcheck_defer_present(void);
int psx_selfcheck_resim_active(void);
int psx_selfcheck_input_locked(void);
int psx_selfcheck_replay_input(void);
void psx_selfcheck_note_pad(int seat, uint16_t buttons, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3,
                            int analog);
int psx_selfcheck_mash_override(uint16_t* out);
void psx_selfcheck_finish_frame(int block);
void psx_selfcheck_poll(CPUState* cpu, uint32_t pc);
void psx_selfcheck_flush_load(void);
}
