// A headless machine for the stand-in: every device of the console
// initialised, a BIOS image activated through a stand-in backend record,
// the CD-ROM drive given a disc, and a run from the reset vector that ends
// after a number of frames. Each frame's sound is rendered as a host would
// pull it (735 stereo samples at 44.1 kHz) and folded into a CRC-32.
//
// State: the backend record of the last run and the run being counted.
// Invariant: the bus and the interrupt controller point into the caller's
// CPU record from standin_machine_run until standin_machine_release.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StandinMachineRun {
  int32_t frames;              // vblanks to run
  uint16_t buttons;            // pad 1, active low, from buttons_from_frame on
  int32_t buttons_from_frame;
  const char* card_dir;        // folder of the memory-card files, or null for none
  int32_t frames_seen;         // out: vblanks that passed
  uint32_t audio_crc;          // out: CRC-32 of the rendered sound
  uint64_t audio_energy;       // out: sum of |sample|
} StandinMachineRun;

// Boots bios (a 524,288-byte file) with disc (a CUE sheet or image; empty for
// an empty drive). 0 when the run ended after its frames, -1 when the BIOS
// file could not be read.
int standin_machine_run(CPUState* cpu, const char* bios, const char* disc, StandinMachineRun* run);
// Unhooks the bus and the interrupt controller from the CPU record.
void standin_machine_release(void);

#ifdef __cplusplus
}
#endif
