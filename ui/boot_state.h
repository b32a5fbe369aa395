// The savestate container: the one byte format in which the whole machine
// (CPU registers, RAM, scratchpad, interrupt controller, root counters, cycle
// counter, every device's own section, VRAM, sound RAM, instruction-cache
// tags, the mod memories and the dirty-RAM page bitmap) is written and read
// back. Slot files and the boot-state capture compress large sections; the
// in-memory states of rewind, netplay rollback and the self-check are raw and
// take VRAM from a mirror refreshed row by row from the GPU's dirty rows.
//
// Emulation thread only, at the core's safe points. A load either applies the
// whole state or leaves the machine as it was.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "runcode/overlay_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Header constants.
#define BOOT_STATE_MAGIC 0x50535842u  // "BXSP"
#define BOOT_STATE_VERSION 7u
#define BOOT_STATE_VERSION_MIN 7u
#define BOOT_STATE_VERSION_MAX 7u
#define BOOT_STATE_CODEGEN_HASH PSX_CODEGEN_HASH
#define BOOT_STATE_ABI_TAG ((int32_t)PSX_OVERLAY_ABI)
#define BOOT_STATE_CODEGEN_VERSION ((uint32_t)PSX_CODEGEN_VERSION)
#define BOOT_STATE_SECTION_COUNT 18u
#define BOOT_STATE_HEADER_BYTES 36u
#define BOOT_STATE_SECTION_HEADER_BYTES 16u
#define BOOT_STATE_MAX_BYTES 67108864u  // 64 MiB: states, files and sections
#define BOOT_STATE_COMPRESS_MIN 256u    // smaller payloads are stored flat

// Section ids.
enum {
  BOOT_STATE_SEC_CPU = 1,
  BOOT_STATE_SEC_RAM = 2,
  BOOT_STATE_SEC_SCRATCHPAD = 3,
  BOOT_STATE_SEC_IRQ = 4,
  BOOT_STATE_SEC_TIMERS = 5,
  BOOT_STATE_SEC_CYCLES = 6,
  BOOT_STATE_SEC_GPU = 7,
  BOOT_STATE_SEC_VRAM = 8,
  BOOT_STATE_SEC_SPU = 9,
  BOOT_STATE_SEC_SPU_RAM = 10,
  BOOT_STATE_SEC_CDROM = 11,
  BOOT_STATE_SEC_DMA = 12,
  BOOT_STATE_SEC_SIO = 13,
  BOOT_STATE_SEC_DIRTY_RAM = 14,
  BOOT_STATE_SEC_MDEC = 15,
  BOOT_STATE_SEC_ICACHE = 16,
  BOOT_STATE_SEC_MOD_MEMORY = 17,
  BOOT_STATE_SEC_MOD_GPU_DMA = 18,
};

typedef struct BootStateHeader {
  uint32_t magic, version, bios_checksum, entry_pc, codegen_hash;
  int32_t abi_tag;
  uint32_t codegen_version, section_count, reserved;
} BootStateHeader;

// Saves. The CPU state's first 131 words are the registers written. Every
// save returns 1 or 0. The file form writes a compressed container through a
// temporary file in the same folder renamed over the path, so a failed save
// leaves the previous file in place. The buffer forms hand out a new heap
// buffer (free()) and leave null and 0 on failure.
int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path);
int boot_state_save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                           size_t* out_len);
int boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                               size_t* out_len);

// The raw form for a snapshot ring's save callback (ui/rbe_snap_ring.h): the
// same bytes as boot_state_save_buffer_raw, handed out in order through put
// (large sections from where they are, the rest in pieces) instead of in one
// new buffer; it stops at the first put that fails. user is the arguments.
typedef int (*BootStatePut)(void* sink, const uint8_t* bytes, uint64_t n);
typedef struct BootStateSnapArgs {
  const CPUState* cpu;
  uint32_t bios_checksum, entry_pc;
  size_t bytes;  // out: the state's size, 0 on failure
  // Non-zero when the sink is a snapshot ring's: the RAM and sound RAM pages
  // not written since the ring's base snapshot was saved this way (and the
  // VRAM rows not rewritten) are declared equal to the base's
  // (rbe_snap_cut_same), so the ring shares them unread.
  int share_ram;
} BootStateSnapArgs;
int boot_state_snap_save(void* user, uint32_t tick, BootStatePut put, void* sink);

// Header check only: 1 when the header is acceptable under the stamp; the
// reasons for a refusal are joined with "," into reason (may be null).
int boot_state_check_buffer(const uint8_t* data, size_t len, uint32_t bios_checksum, uint32_t entry_pc,
                            char* reason, size_t reason_size);
// Parses the 36-byte header; 0 when data is null or shorter.
int boot_state_parse_header(const uint8_t* data, size_t len, BootStateHeader* out);
// Appends one reason to a reason list (see boot_state_check_buffer).
void boot_state_append_reason(char* buf, size_t size, const char* reason);

// Loads. 1: the whole state was applied (cpu receives the registers). 0: the
// state was refused with one "boot_state: reject — ..." line on stderr and
// the machine and cpu are as they were.
int boot_state_load_buffer(const uint8_t* data, size_t len, uint32_t bios_checksum, uint32_t entry_pc,
                           CPUState* cpu);
int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu);

// The VRAM mirror of raw saves.
uint32_t boot_state_last_vram_dirty_rows(void);  // 512: all of VRAM
int boot_state_last_vram_incremental(void);
void boot_state_vram_mirror_reset(void);

// The one-shot boot-state capture: armed with a path (cut to 511 bytes; null
// or empty disarms), written at the next trigger and disarmed.
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc);
void boot_state_trigger_capture(CPUState* cpu);

#ifdef __cplusplus
}
#endif
