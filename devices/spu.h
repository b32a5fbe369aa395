// Sound processor: 512 KiB of sound RAM, 24 ADPCM voices, envelopes, volume
// sweeps, noise, the reverb unit, the CD audio input ring and the capture
// areas, mixed into 44,100 Hz stereo 16-bit frames on demand.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void spu_init(void);

// Registers 0x1F801C00..0x1F801DFF and the read-only current voice volumes at
// 0x1F801E00..0x1F801E5F (physical addresses; 16-bit values). Anything else
// reads 0 and ignores writes.
uint32_t spu_read(uint32_t address);
void spu_write(uint32_t address, uint32_t value);
uint32_t spu_ctrl_read(void);
// The control register's value in place, for the cycle service, which reads
// it at every step.
extern const uint16_t* const g_spu_ctrl_reg;

// DMA channel 4: one word at the transfer address, which then moves on by 4.
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read(void);
int spu_dma_ready(void);

// Decodes one 16-byte ADPCM block into 28 samples, carrying the predictor
// history (s1 newest) from block to block; returns the block's flags byte.
int spu_adpcm_decode_block(const uint8_t* block, int16_t* s1, int16_t* s2, int16_t* out);

// Renders n stereo frames (left, right interleaved) into out.
void spu_render(int16_t* out, int n);

// Volume settings in percent (clamped to 0..100).
void spu_set_bus_gains(int master, int music, int sfx);
void spu_set_sfx_voice_mask(uint32_t mask);
uint32_t spu_get_sfx_bus_mask(void);

uint8_t* spu_get_ram(void);
uint8_t* spu_get_ram_ptr(void);
uint32_t spu_get_ram_bytes(void);
uint32_t spu_ram_peek(uint32_t address, void* dst, uint32_t len);

// CD audio input: 44,100 Hz stereo frames from the CD-ROM controller.
void spu_cd_audio_push(const int16_t* frames, int n);
void spu_cd_audio_reset(void);

// Diagnostic event ring (voice events and sound-RAM interrupts).
void spu_event_record(uint8_t type, uint8_t voice, uint32_t value);
void spu_event_reset(void);

#ifdef __cplusplus
}
#endif
