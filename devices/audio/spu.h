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
// Decodes n unrelated blocks side by side (each with its own history s1[i],
// s2[i], updated as above, into out[i]): the same samples as n calls of
// spu_adpcm_decode_block, several times faster. The mixer uses it to decode
// the blocks of all voices ahead.
void spu_adpcm_decode_blocks(int n, const uint8_t* const* blocks, int16_t* s1, int16_t* s2, int16_t* const* out);
// The side-by-side decoder and the voice mixer take AVX2 paths when the
// host has it. For tests: on = 0 selects the SSE2 paths, on = 1 the AVX2
// paths where the host has it (the default); returns whether the AVX2
// paths are now selected.
int spu_adpcm_select_avx2(int on);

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

// Sound RAM write readers: each learns which 4 KiB pages of sound RAM were
// written since it last asked, by whatever wrote them (register port, DMA,
// capture areas, the reverb's work area). A reader opened (at most four, -1
// when none is left) starts with every page written; a take puts its pages
// into pages[] (page p in word p / 32) and starts its next set empty; a
// reader that was not opened gets every page. Whoever writes sound RAM
// through spu_get_ram_ptr() (a state load) marks it with
// spu_note_ram_written.
#define SPU_RAM_PAGE_WORDS 4
int spu_ram_writes_open(void);
void spu_ram_writes_take(int reader, uint32_t pages[SPU_RAM_PAGE_WORDS]);
// Marks sound RAM [offset, offset + length) written (clipped to it).
void spu_note_ram_written(uint32_t offset, uint32_t length);

// CD audio input: 44,100 Hz stereo frames from the CD-ROM controller.
void spu_cd_audio_push(const int16_t* frames, int n);
void spu_cd_audio_reset(void);

// Savestate section 9 (registers, voices, global state): 3,120 bytes.
// spu_snapshot_read returns 1 when it restored the section, 0 (changing
// nothing) otherwise. Section 10 is sound RAM through spu_get_ram_ptr.
uint32_t spu_snapshot_bytes(void);
void spu_snapshot_write(uint8_t* buf);
int spu_snapshot_read(const uint8_t* buf, uint32_t len);
// CRC-32 of section 9's registers (bytes 0-511), voices (512-3055) and
// global state (3056-3119), into out[0..2].
void spu_snapshot_part_digests(uint32_t* out);

// Diagnostic event ring (voice events and sound-RAM interrupts): the last
// 1,048,576 events. Types: 1 key on, 2 key off, 3 block end without loop,
// 4 block end with loop, 5 sound-RAM interrupt (voice 0xFF).
typedef struct SpuEvent {
  uint64_t seq;
  uint32_t frame;  // host frame counter
  uint8_t type;
  uint8_t voice;
  uint16_t pitch;  // the voice's registers; 0 for voices above 23
  uint32_t value;
  uint32_t adsr;   // low register in the low half
  uint16_t vol_l;
  uint16_t vol_r;
} SpuEvent;
// Events the ring keeps: hours of play at the rate games write the registers
// would otherwise add up to 32 MiB of resident memory.
#define SPU_EVENT_RING 65536u
void spu_event_record(uint8_t type, uint8_t voice, uint32_t value);
void spu_event_reset(void);
uint64_t spu_event_total(void);
// Copies the most recent min(n, total, ring size) events, oldest first.
uint32_t spu_event_get(SpuEvent* out, uint32_t n);

// Debug records, little-endian and packed, zero-filled first.
#define SPU_DEBUG_INFO_BYTES 80
#define SPU_VOICE_STATE_BYTES 40
#define SPU_GLOBAL_STATE_BYTES 72
void spu_debug_info(uint8_t* out);
void spu_get_voice_state(int v, uint8_t* out);
void spu_get_global_state(uint8_t* out);

#ifdef __cplusplus
}
#endif
