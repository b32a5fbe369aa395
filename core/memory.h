// Guest memory map and bus: RAM, scratchpad, BIOS image, the bus's own small
// registers, I_STAT/I_MASK access, routing to devices, and the two mod
// memory regions. Translated code reaches it through the CPUState accessors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_RAM_SIZE 0x200000u
#define PSX_SCRATCHPAD_SIZE 0x400u
#define PSX_BIOS_SIZE 524288u
#define PSX_MOD_MEMORY_SIZE 0x100000u          // 1 MiB at physical 0x1F000000
#define PSX_MOD_GPU_DMA_MEMORY_SIZE 0x400000u  // 4 MiB at physical 0x00C00000

// Load and store front ends. Half and byte values travel in the low bits.
uint32_t psx_read_word(uint32_t address);
uint32_t psx_read_half(uint32_t address);
uint32_t psx_read_byte(uint32_t address);
void psx_write_word(uint32_t address, uint32_t value);
void psx_write_half(uint32_t address, uint32_t value);
void psx_write_byte(uint32_t address, uint32_t value);

// The same loads under the names translated code links against.
uint32_t psx_guest_read_word(uint32_t address);
uint32_t psx_guest_read_half(uint32_t address);
uint32_t psx_guest_read_byte(uint32_t address);

// Resets the bus and loads the BIOS image; ends the process with status 1
// when the file cannot be opened or is shorter than 524288 bytes.
void memory_init(const char* bios_path);

uint8_t* memory_get_ram_ptr(void);
uint8_t* memory_get_scratchpad_ptr(void);
void memory_clear_low_boot_scratch(void);
uint32_t memory_get_bios_checksum(void);

// Store observers. The store front ends skip every observer with one test
// of a summary the bus keeps, so whoever arms or disarms one tells the bus:
// the native overlay cycle flush (g_overlay_flush_pending_cycles), load/store
// record or replay (g_ls_mode), data-shard capture (g_ds_recording), the
// debug server's store hooks (g_debug_store_hooks), the reference text image
// and the overlay watch call memory_store_observers_changed(); marking one
// page in the interpreter's executed-page map calls
// memory_store_page_changed(page) (4 KiB pages of RAM). Debug builds check
// the summary on every store.
void memory_store_observers_changed(void);
void memory_store_page_changed(uint32_t page);

// SR lives in the CPU record; stores are dropped while its isolate-cache bit
// (16) is set. No pointer set: SR reads as 0.
void memory_set_sr_ptr(uint32_t* sr);
uint32_t memory_get_sr(void);

// I_MASK write trace.
typedef struct PsxImaskTraceRecord {
  uint32_t old_mask;
  uint32_t new_mask;
  uint32_t func;      // g_debug_current_func_addr
  uint32_t store_pc;  // g_debug_last_store_pc
  uint8_t width;      // 32, 16 or 8
  uint8_t bit7_set;
  uint8_t bit7_cleared;
  uint8_t in_exception;
} PsxImaskTraceRecord;
#define PSX_IMASK_TRACE_SIZE 4096u

uint32_t memory_get_imask_bit7_set_count(void);
uint32_t memory_get_imask_bit7_clear_count(void);
const PsxImaskTraceRecord* memory_get_imask_trace(uint32_t* out_index, uint64_t* out_count);

// Watch ring of word stores to RAM offset 0x79D44.
typedef struct PsxD44Record {
  uint64_t seq;
  uint32_t new_value;
  uint32_t old_value;
  uint32_t store_pc;
  int32_t dma_depth;
  int32_t dma_ch;
  uint32_t dma_madr;
  uint32_t dma_bcr;
  uint32_t frame;
} PsxD44Record;
#define PSX_D44_RING_SIZE 32u
extern PsxD44Record g_d44_ring[PSX_D44_RING_SIZE];
extern uint64_t g_d44_seq;

// Diagnostic counters; they only grow.
extern uint64_t g_guest_store_count;
extern uint64_t g_kseg2_ignored_reads;
extern uint64_t g_kseg2_ignored_writes;
extern uint64_t g_io_openbus_reads;
extern uint64_t g_io_openbus_writes;
extern uint64_t g_mmio_access_count;
extern uint64_t g_shadow_mmio_hits;
extern uint32_t g_shadow_mmio_watch;
extern uint64_t g_vblank_ack_count;

// Mod memory regions: bump allocators reached through the bus. Addresses
// returned are guest addresses; 0 means failure.
uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align);
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align);
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address);

uint32_t psx_mod_memory_snapshot_bytes(void);
void psx_mod_memory_snapshot_write(void* buffer);
int psx_mod_memory_snapshot_read(const void* buffer, uint32_t len);
void psx_mod_memory_snapshot_reset(void);
uint32_t psx_mod_gpu_dma_memory_snapshot_bytes(void);
void psx_mod_gpu_dma_memory_snapshot_write(void* buffer);
int psx_mod_gpu_dma_memory_snapshot_read(const void* buffer, uint32_t len);
void psx_mod_gpu_dma_memory_snapshot_reset(void);

#ifdef __cplusplus
}
#endif
