// Guest memory map and bus: RAM, scratchpad, BIOS image, the bus's own small
// registers, the decode of I/O accesses to the devices that own them
// (core/machine/bus_devices.h), and the two mod memory regions. Translated code
// reaches it through the CPUState accessors.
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
// The loaded BIOS image (524288 bytes), read-only.
const uint8_t* memory_get_bios_ptr(void);
void memory_clear_low_boot_scratch(void);
uint32_t memory_get_bios_checksum(void);

// Bus observers. The load and store front ends skip every observer with one
// test of a summary the bus keeps, so whoever arms or disarms one tells the
// bus: the native overlay cycle flush (g_overlay_flush_pending_cycles),
// load/store record or replay (g_ls_mode), data-shard capture
// (g_ds_recording), the debug server's store hooks (g_debug_store_hooks) and
// RAM read watch (g_ram_read_watch_active), the reference text image and the
// overlay watch call memory_store_observers_changed(); marking one page in
// the interpreter's executed-page map calls memory_store_page_changed(page)
// (4 KiB pages of RAM). Debug builds check the summaries on every access.
// Arming or disarming only a bus-wide observer (the cycle flush, record or
// replay, shard capture, store hooks, read watch) may call the cheaper
// memory_store_routing_changed() instead, which rewrites the page summaries
// only when the store hooks came or went.
void memory_store_observers_changed(void);
void memory_store_routing_changed(void);
void memory_store_page_changed(uint32_t page);

// RAM pages (4 KiB, one bit each) that a device reads ahead of guest time:
// the GPU display-list walk, whose stretch of list up to its next service
// lies there. A guest store into one of them first brings the devices up to
// the store's cycle and afterwards sets the service point again, so the
// device reads what the guest stored before it reached a word and nothing
// stored after. The device sets the bits and calls
// memory_store_page_changed for every page whose bit it changed.
extern uint32_t g_device_read_ahead_pages[(PSX_RAM_SIZE >> 12) / 32];
// Bumped after every store into such a page has landed: what a device read
// ahead before it (while catching up to the store) is out of date.
extern uint64_t g_device_read_ahead_stores;

// RAM write readers: each learns which 4 KiB pages of RAM were written
// since it last asked, whatever wrote them. Stores through the bus (the
// CPU's, translated code's, DMA's) are seen by the bus itself: the first
// store into a page after a take goes the full path and marks it, later
// ones stay plain. Anything that writes RAM through memory_get_ram_ptr()
// (a state load, a mod's text pass) says so with memory_note_ram_written.
// A reader opened (at most four, -1 when none is left) starts with every
// page written. A take puts the reader's pages into pages[] (one bit per
// page, page p in word p / 32) and starts its next set empty; a reader that
// was not opened gets every page.
#define PSX_RAM_PAGE_WORDS ((PSX_RAM_SIZE >> 12) / 32)
int memory_ram_writes_open(void);
void memory_ram_writes_take(int reader, uint32_t pages[PSX_RAM_PAGE_WORDS]);
// Marks RAM [offset, offset + length) written (clipped to RAM).
void memory_note_ram_written(uint32_t offset, uint32_t length);

// SR lives in the CPU record; stores are dropped while its isolate-cache bit
// (16) is set. No pointer set: SR reads as 0.
void memory_set_sr_ptr(uint32_t* sr);
uint32_t memory_get_sr(void);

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

#ifdef __cplusplus
// The common access, a RAM load or a RAM store that nothing observes, is
// inlined into C++ callers: a call costs more than the access itself. The
// exported front ends above run the same code out of line for C callers and
// function pointers (the CPU record's accessors); every other access goes
// to the full path in core/machine/memory.cpp.
#include <string.h>

namespace psx_bus {

extern uint8_t ram[PSX_RAM_SIZE];
// One byte per 4 KiB page of the whole address space: kPlainWord while a
// word store there is a plain RAM store, kPlainSub the same for halves and
// bytes, as far as the page's own observers and the store hooks go. Only
// the RAM mirrors below KSEG2 ever get bits.
extern uint8_t plain_store[1u << 20];
constexpr uint8_t kPlainWord = 1u << 0;
constexpr uint8_t kPlainSub = 1u << 1;
// Non-zero while a bus-wide routing observer is armed (overlay cycle flush,
// record/replay, shard capture): every store then takes the full path,
// which passes the routing observers and then applies the page summary.
// Kept apart from the page summary so that arming one (the loader does it
// around every native call) writes one word instead of every page.
extern uint32_t store_routed;
// SR of the registered CPU record (a zero word until one registers).
extern uint32_t* sr_ptr;
constexpr uint32_t kIsolateCache = 1u << 16;
// Non-zero while anything observes loads (record/replay, shard capture,
// the RAM read watch).
extern uint32_t load_observed;

// Every access that is not the common one.
template <unsigned W>
uint32_t read_full(uint32_t address);
template <unsigned W>
void write_full(uint32_t address, uint32_t value);
// Debug builds: an observer armed behind the bus's back would be missed.
void check_load_summary(uint32_t address);
void check_store_summaries(uint32_t address);

template <unsigned W>
constexpr uint32_t width_mask() {
  return W == 4 ? 0xFFFFFFFFu : (W == 2 ? 0xFFFFu : 0xFFu);
}

// Offset of a RAM access, aligned to its width.
template <unsigned W>
constexpr uint32_t ram_offset(uint32_t address) {
  return address & (PSX_RAM_SIZE - 1) & ~(W - 1);
}

// Non-zero outside RAM and its mirrors (bits 23-28) and in KSEG2 (bit 31),
// without a branch, so it joins other tests in one.
inline uint32_t not_ram_bits(uint32_t a) { return a & ((a << 1) | 0x1F800000u) & 0x9F800000u; }

template <unsigned W>
inline uint32_t read(uint32_t address) {
#ifndef NDEBUG
  check_load_summary(address);
#endif
  if (__builtin_expect((load_observed | not_ram_bits(address)) != 0, 0)) return read_full<W>(address);
  const uint8_t* p = ram + ram_offset<W>(address);
  if constexpr (W == 4) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  } else if constexpr (W == 2) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  } else {
    return *p;
  }
}

// The plain-store rule, for the front ends (Routed false) and for the full
// path after routing (Routed true): a plain RAM store when no routing
// observer is armed (front ends only), the page's summary allows the width,
// the cache is not isolated and a word is not the guarded value; one branch
// for all of it.
template <unsigned W, bool Routed>
inline bool store_is_plain(uint32_t address, uint32_t value) {
  // The summary holds no bits outside RAM either; after routing, where the
  // I/O stores also pass, the address answers that first without a load.
  if (Routed && not_ram_bits(address) != 0) return false;
  constexpr uint32_t kPlain = W == 4 ? kPlainWord : kPlainSub;
  const uint32_t not_plain = (plain_store[address >> 12] & kPlain) ^ kPlain;
  const uint32_t guard = W == 4 ? static_cast<uint32_t>(value == 0x2000u) : 0u;
  const uint32_t routing = Routed ? 0u : store_routed;
  return (not_plain | routing | (*sr_ptr & kIsolateCache) | guard) == 0;
}

template <unsigned W>
inline void write(uint32_t address, uint32_t value) {
  value &= width_mask<W>();
#ifndef NDEBUG
  check_store_summaries(address);
#endif
  if (__builtin_expect(!store_is_plain<W, false>(address, value), 0)) {
    write_full<W>(address, value);
    return;
  }
  g_guest_store_count++;
  uint8_t* p = ram + ram_offset<W>(address);
  if constexpr (W == 4) {
    memcpy(p, &value, 4);
  } else if constexpr (W == 2) {
    const uint16_t h = static_cast<uint16_t>(value);
    memcpy(p, &h, 2);
  } else {
    *p = static_cast<uint8_t>(value);
  }
}

}  // namespace psx_bus

// The six front ends, with a storage class: inline bodies here, the exported
// definitions in core/machine/memory.cpp.
#define PSX_BUS_FRONT_ENDS(SPEC)                                                                    \
  SPEC uint32_t psx_read_word(uint32_t address) { return psx_bus::read<4>(address); }             \
  SPEC uint32_t psx_read_half(uint32_t address) { return psx_bus::read<2>(address); }             \
  SPEC uint32_t psx_read_byte(uint32_t address) { return psx_bus::read<1>(address); }             \
  SPEC void psx_write_word(uint32_t address, uint32_t value) { psx_bus::write<4>(address, value); } \
  SPEC void psx_write_half(uint32_t address, uint32_t value) { psx_bus::write<2>(address, value); } \
  SPEC void psx_write_byte(uint32_t address, uint32_t value) { psx_bus::write<1>(address, value); }

// The CPU record's accessors for C++ callers (the record type is a template
// parameter so this header needs no CPU header). While the record holds the
// bus's own front end, its common access runs inline as above, which saves
// the indirect call (it costs as much as the access); any other accessor
// (a test's, a tool's) is called as installed. One load and one compare of
// the pointer, which does not change while a machine runs.
template <unsigned W, class Cpu>
inline uint32_t psx_record_read(const Cpu* cpu, uint32_t address) {
  constexpr auto member = W == 4 ? &Cpu::read_word : W == 2 ? &Cpu::read_half : &Cpu::read_byte;
  constexpr auto front = W == 4 ? &psx_read_word : W == 2 ? &psx_read_half : &psx_read_byte;
  const auto fn = cpu->*member;
  if (__builtin_expect(fn == front, 1)) return psx_bus::read<W>(address);
  return fn(address);
}
template <unsigned W, class Cpu>
inline void psx_record_write(const Cpu* cpu, uint32_t address, uint32_t value) {
  constexpr auto member = W == 4 ? &Cpu::write_word : W == 2 ? &Cpu::write_half : &Cpu::write_byte;
  constexpr auto front = W == 4 ? &psx_write_word : W == 2 ? &psx_write_half : &psx_write_byte;
  const auto fn = cpu->*member;
  if (__builtin_expect(fn == front, 1)) psx_bus::write<W>(address, value);
  else fn(address, value);
}

#ifndef PSX_BUS_OUT_OF_LINE
// Inline bodies of the exported front ends: used only for inlining; taking
// the address still gives the exported function.
extern "C" {
PSX_BUS_FRONT_ENDS(extern inline __attribute__((gnu_inline, always_inline)))
}
#endif
#endif
