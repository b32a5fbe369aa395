// Guest memory map and bus.
//
// The front ends decode RAM inline with a single mask test; everything else
// goes through decode_read/decode_write, which the load/store record path
// also uses, so both paths behave the same. The I/O area is sorted into
// register windows and each access handed, with its width, to the window's
// owner (core/machine/bus_devices.h); the bus keeps only its own small registers
// and counters. Multi-byte RAM, scratchpad, BIOS
// and register accesses use the naturally aligned address (callers trap or
// split unaligned accesses first); the mod regions check the exact bytes
// against their used size. No address or width ever reaches outside an
// array.
// It also keeps the RAM write readers' record (memory.h): the pages written
// since the last take, observed in the store summary until their first
// store, and per reader the pages written since that reader's own take.
// The exported front ends are defined here, out of line.
#define PSX_BUS_OUT_OF_LINE
#include "core/machine/memory.h"

#include <emmintrin.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/big_table.h"
#include "core/util/page_writes.h"
#include "core/machine/bus_devices.h"
#include "core/machine/data_shards.h"
#include "core/timing/device_service.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/fntrace.h"
#include "core/hooks/interp_hooks.h"
#include "core/machine/interrupts.h"
#include "core/machine/interrupts_bus.h"
#include "core/machine/kernel_patch_ranges.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace {
// Points at a zero word until a CPU record registers its SR, so the store
// path reads SR without a null test.
uint32_t s_no_sr = 0;
}  // namespace

namespace psx_bus {
alignas(64) uint8_t ram[PSX_RAM_SIZE];
uint8_t plain_store[1u << 20];
uint32_t* sr_ptr = &s_no_sr;
uint32_t load_observed = 0;
uint32_t store_routed = 0;
}  // namespace psx_bus

namespace {

using psx_bus::kIsolateCache;
using psx_bus::kPlainSub;
using psx_bus::kPlainWord;
using psx_bus::not_ram_bits;
using psx_bus::ram;
using psx_bus::width_mask;
alignas(64) uint8_t scratchpad[PSX_SCRATCHPAD_SIZE];
alignas(64) uint8_t bios_rom[PSX_BIOS_SIZE];
// Mods' memory is mapped at start-up (page aligned), outside the data
// segment: most sessions run no mod and never touch it.
BigTable<uint8_t, PSX_MOD_MEMORY_SIZE> mod_memory("mod memory");
BigTable<uint8_t, PSX_MOD_GPU_DMA_MEMORY_SIZE> mod_gpu_dma_memory("mod GPU DMA memory");
uint32_t mod_memory_used = 0;
uint32_t mod_gpu_dma_memory_used = 0;

uint32_t mem_ctrl[16];
uint32_t ram_size_reg = 0;
uint32_t cache_ctrl = 0;
uint32_t bios_checksum = 0;

// Store observers, summarised so that a RAM store tests one byte of a page
// table, the one rule of what a plain store is. The summaries may claim
// more than is armed (a store then takes the full path, which checks every
// observer itself), never less.
// Bus-wide observers. The first three route a store before it is made (the
// full path calls them ahead of the store itself) and show in one word the
// front ends test (psx_bus::store_routed); the hooks watch the store as it
// is made and show on every page.
constexpr uint32_t kObsFlush = 1u << 0;    // native overlay cycle flush
constexpr uint32_t kObsRecord = 1u << 1;   // load/store record or replay
constexpr uint32_t kObsShards = 1u << 2;   // data-shard capture
constexpr uint32_t kObsHooks = 1u << 3;    // debug-server store hooks
constexpr uint32_t kObsRouting = kObsFlush | kObsRecord | kObsShards;
uint32_t s_store_observers = 0;

// Per 4 KiB page of RAM:
constexpr uint8_t kPageKernel = 1u << 0;     // kernel area: dirty page, kernel bless, boot guards
constexpr uint8_t kPageWatchWord = 1u << 1;  // holds the watched word (word stores only)
constexpr uint8_t kPageExec = 1u << 2;       // in the interpreter's executed-page map
constexpr uint8_t kPageOverlay = 1u << 3;    // in the overlay watch
constexpr uint8_t kPageText = 1u << 4;       // overlaps the reference text image
constexpr uint8_t kPageUnwritten = 1u << 5;  // not written since the write readers last took
constexpr uint8_t kPageHooks = 1u << 6;      // the store hooks are armed (every page)
constexpr uint8_t kPageReadAhead = 1u << 7;  // a device reads it ahead of guest time
constexpr uint32_t kRamPages = PSX_RAM_SIZE >> 12;

// The summary the store front ends read (psx_bus::plain_store) has a byte
// per 4 KiB page of the whole guest address space; as only the RAM mirrors
// below KSEG2 ever get bits, the same test also decodes the address. 1 MiB
// of zero pages, of which stores touch a few lines.

// Re-entrancy guard of the record path: nested bus operations (a device
// touching RAM while a store is routed) are decoded directly.
int s_ls_op_active = 0;

int s_kiln_card_guard = -1;  // PSX_KILN_CARD_EVCB_PROTECT, read once

constexpr uint32_t kCacheCtrlAddr = 0xFFFE0130u;
constexpr uint32_t kD44Offset = 0x79D44u;

// The pages that always need the full store path.
constexpr uint8_t fixed_page_observers(uint32_t page) {
  return static_cast<uint8_t>((page < 16 ? kPageKernel : 0u) | (page == (kD44Offset >> 12) ? kPageWatchWord : 0u));
}

inline bool page_bit(const uint32_t* bitmap, uint32_t page) { return (bitmap[page >> 5] >> (page & 31)) & 1u; }

// The RAM write readers (see memory_ram_writes_open). The written set
// holds the pages written since the readers last took; a page outside it is
// observed, so that its first store takes the full path, which adds it.
// Every page starts written: until a reader opens nothing takes, and no
// page is observed for it.
PageWrites<kRamPages / 32, 4> s_ram_writes = page_writes_initial<kRamPages / 32, 4>();

// What is armed now, read from the observers' own state.
uint32_t store_observers_now() {
  return (g_overlay_flush_pending_cycles != nullptr ? kObsFlush : 0u) | (g_ls_mode != 0 ? kObsRecord : 0u) |
         (g_ds_recording != 0 ? kObsShards : 0u) | (g_debug_store_hooks != 0 ? kObsHooks : 0u);
}

uint32_t load_observers_now() {
  return (g_ls_mode | g_ds_recording) != 0 || g_ram_read_watch_active != nullptr ? 1u : 0u;
}

uint8_t page_observers_now(uint32_t page) {
  uint8_t b = fixed_page_observers(page);
  if (page_bit(g_dirty_ram_exec_page_bitmap, page)) b |= kPageExec;
  if (page_bit(overlay_watch_bitmap, page)) b |= kPageOverlay;
  if (page_bit(g_device_read_ahead_pages, page)) b |= kPageReadAhead;
  if (!page_writes_has(s_ram_writes, page)) b |= kPageUnwritten;
  if (text_ref_image != nullptr && text_ref_lo < ((page + 1) << 12) && text_ref_hi > (page << 12)) b |= kPageText;
  return b;
}

// The bus-wide observers as they show on every page.
uint8_t bus_wide_page_bits(uint32_t store_observers) {
  return static_cast<uint8_t>((store_observers & kObsHooks) != 0 ? kPageHooks : 0u);
}

// A page's observers: its own and the bus-wide ones.
uint8_t page_entry(uint32_t page) {
  return static_cast<uint8_t>(page_observers_now(page) | bus_wide_page_bits(s_store_observers));
}

// The rule: a store is plain when no observer of its page applies to its
// width (the watched word only concerns words). The routing observers are
// not in it: the front ends test them apart, and once routed they no longer
// apply.
constexpr uint8_t plain_bits(uint8_t observers) {
  return static_cast<uint8_t>((observers == 0 ? kPlainWord : 0u) |
                              ((observers & ~kPageWatchWord) == 0 ? kPlainSub : 0u));
}

// RAM pages whose summary is kept stricter than their observers ask: a
// store dropped the page's executed marks, and the summary stays "not
// plain" (what it was while the page was marked) instead of being opened
// and closed again. Code and data sharing a page make that pair on every
// store followed by an executed instruction: the interpreter marks the page
// again at once, and then finds the summary already right. A page stays
// strict until its next store through the full path or its next refresh,
// whichever comes first (the summary may always claim more than is armed).
uint32_t s_strict_pages[kRamPages / 32];

// Writes a RAM page's summary at every address that reaches it: four
// mirrors in each of the six 512 MiB segments below KSEG2. Nothing else
// writes the table, so all 24 bytes always agree and one of them tells
// whether they already hold the bits.
void refresh_page(uint32_t page) {
  // The executed mark alone leaves no plain store, and more observers never
  // add one: a marked page (the interpreter's common call) needs no look at
  // the others.
  static_assert(plain_bits(kPageExec) == 0);
  const uint8_t bits = page_bit(g_dirty_ram_exec_page_bitmap, page) ? 0 : plain_bits(page_entry(page));
  s_strict_pages[page >> 5] &= ~(1u << (page & 31));
  uint8_t* const entry = psx_bus::plain_store + page;
  if (*entry == bits) return;
#pragma GCC unroll 6
  for (uint32_t segment = 0; segment < 6; segment++)
#pragma GCC unroll 4
    for (uint32_t mirror = 0; mirror < 4; mirror++) entry[(segment << 17) | (mirror << 9)] = bits;
}

// Zeroes one page's slice (32 words, 128 bytes) of an executed-code map
// with eight 16-byte stores: a string store, which the compiler makes of a
// memset this size, costs more to start than the whole slice.
inline void clear_page_slice(uint32_t* slice) {
  const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(slice) + i, zero);
}

// A full-path store into a page that is executed or strict (see
// s_strict_pages). An executed page drops its marks and becomes strict; a
// strict one, written again without being executed in between, is data
// for now and gets its plain summary back.
__attribute__((noinline)) void store_into_marked_page(uint32_t page) {
  const uint32_t pword = page >> 5, pbit = 1u << (page & 31);
  if (g_dirty_ram_exec_page_bitmap[pword] & pbit) {
    clear_page_slice(&g_dirty_ram_exec_pc_bitmap[page * 32]);
    clear_page_slice(&g_dirty_ram_dispatch_pc_bitmap[page * 32]);
    g_dirty_ram_exec_page_bitmap[pword] &= ~pbit;
    s_strict_pages[pword] |= pbit;
    return;
  }
  refresh_page(page);
}

// The first full-path store into a page since the readers last took: the
// page joins the written set, and its summary opens unless the page is
// executed or strict (their own rule then reopens it).
__attribute__((noinline)) void store_into_unwritten_page(uint32_t page) {
  page_writes_mark(s_ram_writes, page);
  const uint32_t pword = page >> 5, pbit = 1u << (page & 31);
  if (!((g_dirty_ram_exec_page_bitmap[pword] | s_strict_pages[pword]) & pbit)) refresh_page(page);
}

template <unsigned W>
inline uint32_t load_le(const uint8_t* p) {
  if constexpr (W == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else if constexpr (W == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return *p;
  }
}

template <unsigned W>
inline void store_le(uint8_t* p, uint32_t v) {
  if constexpr (W == 4) {
    std::memcpy(p, &v, 4);
  } else if constexpr (W == 2) {
    uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(p, &h, 2);
  } else {
    *p = static_cast<uint8_t>(v);
  }
}

// Offset of an access into a power-of-two array, aligned to the width.
template <unsigned W>
constexpr uint32_t aligned_off(uint32_t a, uint32_t size) {
  return a & (size - 1) & ~(W - 1);
}

inline bool isolated() { return (*psx_bus::sr_ptr & kIsolateCache) != 0; }

// ---------------------------------------------------------------------------
// I/O registers: the bus's own (memory control, RAM size, expansion 2) and
// the windows it hands to their devices (core/machine/bus_devices.h).

template <unsigned W>
uint32_t io_read(uint32_t p) {
  uint32_t v = 0;
  if (p <= 0x1F80103Fu) {  // memory control
    v = psx_bus_lane(mem_ctrl[(p >> 2) & 15], p, W);
  } else if (p <= 0x1F80105Fu) {
    v = sio_bus_read(p, W);
  } else if (p <= 0x1F801063u) {  // RAM size
    if (W == 4 && p != 0x1F801060u) {
      psx_bus_open_read();
    } else {
      v = psx_bus_lane(ram_size_reg, p, W);
    }
  } else if (p >= 0x1F801070u && p <= 0x1F801077u) {
    v = interrupts_bus_read(p, W);
  } else if (p >= 0x1F801080u && p <= 0x1F8010FFu) {
    v = dma_bus_read(p, W);
  } else if (p >= 0x1F801100u && p <= 0x1F80112Fu) {
    v = timers_bus_read(p, W);
  } else if (p >= 0x1F801800u && p <= 0x1F801803u) {
    v = cdrom_bus_read(p, W);
  } else if (p >= 0x1F801810u && p <= 0x1F801817u) {
    v = gpu_bus_read(p, W);
  } else if (p >= 0x1F801820u && p <= 0x1F801827u) {
    v = mdec_bus_read(p, W);
  } else if (p >= 0x1F801C00u && p <= 0x1F801FFFu) {
    v = spu_bus_read(p, W);
  } else if (p >= 0x1F802000u && p <= 0x1F802FFFu) {  // expansion 2
    if constexpr (W == 2) psx_bus_open_read();
  } else {
    psx_bus_open_read();
  }
  return v & width_mask<W>();
}

template <unsigned W>
void io_write(uint32_t p, uint32_t v) {
  if (p <= 0x1F80103Fu) {  // memory control
    uint32_t& r = mem_ctrl[(p >> 2) & 15];
    r = psx_bus_merge_lane(r, p, W, v);
  } else if (p <= 0x1F80105Fu) {
    sio_bus_write(p, v, W);
  } else if (p <= 0x1F801063u) {  // RAM size
    if (W == 4 && p != 0x1F801060u) {
      psx_bus_open_write();
    } else {
      ram_size_reg = psx_bus_merge_lane(ram_size_reg, p, W, v);
    }
  } else if (p >= 0x1F801070u && p <= 0x1F801077u) {
    interrupts_bus_write(p, v, W);
  } else if (p >= 0x1F801080u && p <= 0x1F8010FFu) {
    dma_bus_write(p, v, W);
  } else if (p >= 0x1F801100u && p <= 0x1F80112Fu) {
    timers_bus_write(p, v, W);
  } else if (p >= 0x1F801800u && p <= 0x1F801803u) {
    cdrom_bus_write(p, v, W);
  } else if (p >= 0x1F801810u && p <= 0x1F801817u) {
    gpu_bus_write(p, v, W);
  } else if (p >= 0x1F801820u && p <= 0x1F801827u) {
    mdec_bus_write(p, v, W);
  } else if (p >= 0x1F801C00u && p <= 0x1F801FFFu) {
    spu_bus_write(p, v, W);
  } else if (p >= 0x1F802000u && p <= 0x1F802FFFu) {  // expansion 2
    if constexpr (W == 2) psx_bus_open_write();
  } else {
    psx_bus_open_write();
  }
}

inline void io_enter() {
  psx_devices_mmio_sync_inline();
  g_mmio_access_count++;
  g_shadow_mmio_hits += g_shadow_mmio_watch;
}

// ---------------------------------------------------------------------------
// Decode

// Kept out of line so the common load needs no stack frame.
__attribute__((noinline)) uint32_t ram_read_watched(uint32_t off, uint32_t v) {
  debug_server_trace_ram_read_watch(off, v, ram);
  return v;
}

template <unsigned W>
inline uint32_t ram_read(uint32_t a) {
  const uint32_t off = aligned_off<W>(a, PSX_RAM_SIZE);
  const uint32_t v = load_le<W>(ram + off);
  if constexpr (W == 4) {
    if (UNLIKELY(g_ram_read_watch_active != nullptr)) return ram_read_watched(off, v);
  }
  return v;
}

template <unsigned W>
uint32_t decode_read(uint32_t a) {
  if (W == 4 && a == kCacheCtrlAddr) return cache_ctrl;
  if (a > 0xBFFFFFFFu) {
    g_kseg2_ignored_reads++;
    return 0;
  }
  if ((a & 0x1F800000u) == 0) return ram_read<W>(a);
  const uint32_t p = a & 0x1FFFFFFFu;
  if (p >= 0x00C00000u && p <= 0x00FFFFFFu) {
    const uint32_t off = p - 0x00C00000u;
    const uint32_t used = mod_gpu_dma_memory_used;
    if (used <= PSX_MOD_GPU_DMA_MEMORY_SIZE && off + W <= used) return load_le<W>(mod_gpu_dma_memory.data() + off);
    return 0;
  }
  if (p < 0x1F000000u) return 0;
  if (p < 0x1F800000u) {
    const uint32_t off = p - 0x1F000000u;
    if (off + W <= mod_memory_used) return load_le<W>(mod_memory.data() + off);
    return width_mask<W>();
  }
  if (p <= 0x1F8003FFu) return load_le<W>(scratchpad + aligned_off<W>(p, PSX_SCRATCHPAD_SIZE));
  if (p >= 0x1F801000u && p <= 0x1F803FFFu) {
    io_enter();
    const uint32_t v = io_read<W>(p);
    debug_server_trace_mmio_read(p, v, W);
    return v;
  }
  if (p >= 0x1FC00000u && p <= 0x1FC7FFFFu) return load_le<W>(bios_rom + aligned_off<W>(p, PSX_BIOS_SIZE));
  return 0;
}

// A guest store into a page a device reads ahead: the device catches up to
// the store's cycle first (it must not see the store in what it read
// before), then the store lands and the service point is set again (the
// device's next event may have moved: a list cut short ends sooner). A
// device's own store, made inside the service, is just a store.
template <unsigned W>
__attribute__((noinline)) void store_read_ahead(uint8_t* dst, uint32_t v) {
  const bool guest = !psx_in_device_service && g_dma_exec_depth == 0;
  if (guest) psx_devices_mmio_sync();
  store_le<W>(dst, v);
  ++g_device_read_ahead_stores;
  if (guest) psx_devices_event_moved();
}

// Store to RAM with the guards and side effects other modules rely on.
template <unsigned W>
void ram_write(uint32_t a, uint32_t v) {
  const uint32_t off = aligned_off<W>(a, PSX_RAM_SIZE);
  uint8_t* const dst = ram + off;
  if constexpr (W == 4) {
    if (UNLIKELY(off < 16) && fntrace_is_game_started()) {
      // Once the game runs, these BIOS and game sites would clobber the
      // low boot scratch words the game keeps there.
      const uint32_t pc = g_debug_last_store_pc;
      if (pc == 0xBFC10A00u) return;
      if (off == 0) {
        switch (pc) {
          case 0x80012434u: case 0x800125ACu: case 0xBFC04E90u: case 0xBFC04EF0u:
          case 0xBFC05164u: case 0xBFC0D634u: case 0xBFC3EEB4u: case 0xBFC405E4u:
          case 0xBFC40788u: case 0xBFC41C50u:
            return;
          default:
            break;
        }
      }
    }
    if (UNLIKELY(v == 0x2000u && g_debug_last_store_pc == 0xBFC117E4u)) {
      if (s_kiln_card_guard < 0) {
        const char* e = std::getenv("PSX_KILN_CARD_EVCB_PROTECT");
        s_kiln_card_guard = (e && e[0] == '1') ? 1 : 0;
      }
      if (s_kiln_card_guard && off > 3 && off + 12 <= PSX_RAM_SIZE && fntrace_is_game_started()) {
        const uint32_t status = load_le<4>(ram + off + 4);
        if (load_le<4>(ram + off - 4) == 0xF0000011u && load_le<4>(dst) == 0x4000u &&
            load_le<4>(ram + off + 8) == 0x2000u &&
            (status == 4u || status == 0x8000u || status == 0x100u || status == 0x200u ||
             status == 0x2000u))
          return;
      }
    }
    if (UNLIKELY(off == kD44Offset)) {
      PsxD44Record& r = g_d44_ring[g_d44_seq & (PSX_D44_RING_SIZE - 1)];
      r.seq = g_d44_seq;
      r.new_value = v;
      r.old_value = load_le<4>(dst);
      r.store_pc = g_debug_last_store_pc;
      r.dma_depth = g_dma_exec_depth;
      r.dma_ch = static_cast<int32_t>(g_dma_cur_ch);
      r.dma_madr = g_dma_cur_madr;
      r.dma_bcr = g_dma_cur_bcr;
      r.frame = static_cast<uint32_t>(s_frame_count);
      g_d44_seq++;
    }
  }
  if (UNLIKELY(g_debug_store_hooks != 0)) {
    debug_server_trace_write_check(off, load_le<W>(dst), v, W);
    const uint32_t pc =
        (g_dma_exec_depth >= 1 && g_dma_initiator_pc != 0) ? g_dma_initiator_pc : g_debug_last_store_pc;
    parity_trace_note_write(off, W, pc);
    card_data_writes_check(off, v, W);
  }
  const uint32_t page = off >> 12;
  const uint32_t pword = page >> 5;
  const uint32_t pbit = 1u << (page & 31);
  if (UNLIKELY(off <= 0xFFFFu)) {
    // Kernel area: the BIOS keeps code here, so any store may be code.
    if (!(dirty_ram_bitmap[0] & pbit)) {
      dirty_ram_bitmap[0] |= pbit;
      g_dirty_ram_code_gen++;
    }
    kbless_note_write(off);
  }
  if (UNLIKELY(text_ref_image != nullptr) && off < text_ref_hi && off + W > text_ref_lo) {
    for (uint32_t i = 0; i < W; i++) {
      const uint32_t o = off + i;
      if (o < text_ref_lo || o >= text_ref_hi) continue;
      if (text_ref_image[o - text_ref_lo] != static_cast<uint8_t>(v >> (8 * i))) {
        text_modified_bitmap[pword] |= pbit;
        break;
      }
    }
  }
  if (UNLIKELY(!(s_ram_writes.written[pword] & pbit))) store_into_unwritten_page(page);
  if (UNLIKELY((g_dirty_ram_exec_page_bitmap[pword] | s_strict_pages[pword]) & pbit)) store_into_marked_page(page);
  if (UNLIKELY(overlay_watch_bitmap[pword] & pbit)) {
    overlay_page_gen[page]++;
    overlay_loader_note_code_write();
    overlay_loader_active_write_check(off, W);
  }
  if (UNLIKELY(g_device_read_ahead_pages[pword] & pbit)) {
    store_read_ahead<W>(dst, v);
    return;
  }
  store_le<W>(dst, v);
}

// Decode of a store after the isolate-cache test.
template <unsigned W>
void decode_write(uint32_t a, uint32_t v) {
  if (a > 0xBFFFFFFFu) {
    g_kseg2_ignored_writes++;
    return;
  }
  if ((a & 0x1F800000u) == 0) {
    ram_write<W>(a, v);
    return;
  }
  const uint32_t p = a & 0x1FFFFFFFu;
  if (p >= 0x00C00000u && p <= 0x00FFFFFFu) {
    const uint32_t off = p - 0x00C00000u;
    const uint32_t used = mod_gpu_dma_memory_used;
    if (used <= PSX_MOD_GPU_DMA_MEMORY_SIZE && off + W <= used) store_le<W>(mod_gpu_dma_memory.data() + off, v);
    return;
  }
  if (p < 0x1F000000u) return;
  if (p < 0x1F800000u) {
    const uint32_t off = p - 0x1F000000u;
    if (off + W <= mod_memory_used) store_le<W>(mod_memory.data() + off, v);
    return;
  }
  if (p <= 0x1F8003FFu) {
    uint8_t* dst = scratchpad + aligned_off<W>(p, PSX_SCRATCHPAD_SIZE);
    if (UNLIKELY(g_debug_store_hooks != 0))
      debug_server_trace_write_check(p, load_le<W>(dst), v, W);
    store_le<W>(dst, v);
    return;
  }
  if (p >= 0x1F801000u && p <= 0x1F803FFFu) {
    io_enter();
    debug_server_trace_mmio_write(p, v, W);
    io_write<W>(p, v);
    return;
  }
  // BIOS image is read only; everything else is unmapped.
}

// The store after counting it: cache control, KSEG2, isolate-cache drop,
// decode.
template <unsigned W>
__attribute__((noinline)) void store_decode(uint32_t a, uint32_t v) {
  if constexpr (W == 4) {
    if (a == kCacheCtrlAddr) {
      cache_ctrl = v;
      return;
    }
    if (a > 0xBFFFFFFFu) {
      g_kseg2_ignored_writes++;
      return;
    }
  }
  if (isolated()) return;
  decode_write<W>(a, v);
}

// The store itself, after routing: count, then the plain RAM case inline,
// else the rest.
template <unsigned W>
inline void store_exec(uint32_t a, uint32_t v) {
  g_guest_store_count++;
  if (LIKELY((psx_bus::store_is_plain<W, true>(a, v)))) {
    store_le<W>(ram + aligned_off<W>(a, PSX_RAM_SIZE), v);
    return;
  }
  store_decode<W>(a, v);
}

inline bool recording_applies() {
  return g_ls_mode == 1 && !s_ls_op_active && g_ls_suppress_record == 0 && g_dma_exec_depth == 0;
}

// Loads while the load/store shadow or the data-shard recorder is on.
template <unsigned W>
__attribute__((noinline)) uint32_t read_slow(uint32_t a) {
  if (g_ls_mode == 2) return ls_read_hook(a, W, 0) & width_mask<W>();
  if (g_ds_recording && g_dma_exec_depth == 0 && !psx_get_in_exception()) ds_note_read(a, W);
  if (recording_applies()) {
    s_ls_op_active = 1;
    const uint32_t v = decode_read<W>(a);
    s_ls_op_active = 0;
    if (!psx_get_in_exception()) ls_read_hook(a, W, v);
    return v;
  }
  return decode_read<W>(a);
}

template <unsigned W>
__attribute__((noinline)) void write_slow(uint32_t a, uint32_t v) {
  if (g_ls_mode == 2) {
    ls_write_hook(a, W, v);
    return;
  }
  if (g_ds_recording) {
    if (g_dma_exec_depth > 0) {
      ds_note_dma_write();
    } else if (!psx_get_in_exception()) {
      ds_note_write(a, W);
    }
  }
  if (recording_applies()) {
    if (!psx_get_in_exception()) ls_write_hook(a, W, v);
    s_ls_op_active = 1;
    store_exec<W>(a, v);
    s_ls_op_active = 0;
    return;
  }
  store_exec<W>(a, v);
}

inline bool slow_mode() { return (g_ls_mode | g_ds_recording) != 0; }

template <unsigned W>
inline void write_after_flush(uint32_t a, uint32_t v) {
  v &= width_mask<W>();
  if (UNLIKELY(slow_mode())) {
    write_slow<W>(a, v);
    return;
  }
  store_exec<W>(a, v);
}


// Guest-visible allocation in a mod region.
uint32_t region_alloc(uint8_t* base, uint32_t size, uint32_t& used, uint32_t guest_base, uint32_t len,
                      uint32_t align) {
  if (len == 0) return 0;
  if (align == 0) align = 1;
  if ((align & (align - 1)) != 0 || align > 4096) return 0;
  const uint64_t pos = (static_cast<uint64_t>(used) + align - 1) & ~static_cast<uint64_t>(align - 1);
  if (pos > size || size - pos < len) return 0;
  std::memset(base + pos, 0, len);
  used = static_cast<uint32_t>(pos + len);
  return guest_base + static_cast<uint32_t>(pos);
}

int region_snapshot_read(uint8_t* base, uint32_t used, const void* buffer, uint32_t len) {
  if (len > used) return 0;
  if (len != 0 && buffer == nullptr) return 0;
  std::memset(base, 0, used);
  if (len) std::memcpy(base, buffer, len);
  return 1;
}

}  // namespace

namespace psx_bus {

template <unsigned W>
uint32_t read_full(uint32_t a) {
  if (UNLIKELY(slow_mode())) return read_slow<W>(a);
  return decode_read<W>(a);
}

// Every store that is not a plain RAM store: observers and all.
template <unsigned W>
void write_full(uint32_t a, uint32_t v) {
  if (g_overlay_flush_pending_cycles != nullptr) g_overlay_flush_pending_cycles();
  write_after_flush<W>(a, v);
}

template uint32_t read_full<1>(uint32_t);
template uint32_t read_full<2>(uint32_t);
template uint32_t read_full<4>(uint32_t);
template void write_full<1>(uint32_t, uint32_t);
template void write_full<2>(uint32_t, uint32_t);
template void write_full<4>(uint32_t, uint32_t);

void check_load_summary(uint32_t) {
  assert((load_observed != 0 || load_observers_now() == 0) &&
         "a load observer was armed without memory_store_observers_changed()");
}

void check_store_summaries(uint32_t a) {
  assert((store_routed != 0 || (store_observers_now() & kObsRouting) == 0) &&
         "a store observer was armed without memory_store_observers_changed()");
  const uint8_t plain = plain_store[a >> 12];
  if (plain == 0) return;
  assert(not_ram_bits(a) == 0);
  const uint8_t bus_wide = bus_wide_page_bits(store_observers_now());
  assert((plain & ~plain_bits(bus_wide)) == 0 &&
         "a store observer was armed without memory_store_observers_changed()");
  const uint8_t wanted = plain_bits(static_cast<uint8_t>(page_observers_now((a >> 12) & (kRamPages - 1)) | bus_wide));
  assert((plain & ~wanted) == 0 && "a RAM page was observed without memory_store_page_changed()");
  (void)bus_wide;
  (void)wanted;
}

}  // namespace psx_bus

extern "C" {

PsxD44Record g_d44_ring[PSX_D44_RING_SIZE];
uint64_t g_d44_seq = 0;

uint64_t g_guest_store_count = 0;
uint32_t g_device_read_ahead_pages[(PSX_RAM_SIZE >> 12) / 32] = {};
uint64_t g_device_read_ahead_stores = 0;
uint64_t g_kseg2_ignored_reads = 0;
uint64_t g_kseg2_ignored_writes = 0;
uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
uint64_t g_mmio_access_count = 0;
uint64_t g_shadow_mmio_hits = 0;
uint32_t g_shadow_mmio_watch = 0;

// The front ends start on a cache line: the common access is a single
// fetch block, and timing does not shift with the code placed before them.
#define PSX_BUS_ENTRY __attribute__((aligned(64)))

PSX_BUS_FRONT_ENDS(PSX_BUS_ENTRY)
PSX_BUS_ENTRY uint32_t psx_guest_read_word(uint32_t address) { return psx_bus::read<4>(address); }
PSX_BUS_ENTRY uint32_t psx_guest_read_half(uint32_t address) { return psx_bus::read<2>(address); }
PSX_BUS_ENTRY uint32_t psx_guest_read_byte(uint32_t address) { return psx_bus::read<1>(address); }


void memory_init(const char* bios_path) {
  std::memset(ram, 0, sizeof ram);
  std::memset(scratchpad, 0, sizeof scratchpad);
  std::memset(mem_ctrl, 0, sizeof mem_ctrl);
  ram_size_reg = 0;
  interrupts_clear_registers();
  psx_irq_refresh_cause_ip2();  // CAUSE may still show the last session's line
  dirty_ram_reset_for_boot();
  psx_kernel_bless_reset_for_boot();
  memory_note_ram_written(0, PSX_RAM_SIZE);
  memory_store_observers_changed();

  const char* shown = bios_path ? bios_path : "";
  std::FILE* f = bios_path ? std::fopen(bios_path, "rb") : nullptr;
  if (!f) {
    std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", shown);
    std::fflush(stderr);
    std::exit(1);
  }
  const size_t got = std::fread(bios_rom, 1, PSX_BIOS_SIZE, f);
  std::fclose(f);
  if (got != PSX_BIOS_SIZE) {
    std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", shown, got,
                 static_cast<int>(PSX_BIOS_SIZE));
    std::fflush(stderr);
    std::exit(1);
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < PSX_BIOS_SIZE; i += 4) sum += load_le<4>(bios_rom + i);
  bios_checksum = sum;
}

uint8_t* memory_get_ram_ptr(void) { return ram; }
uint8_t* memory_get_scratchpad_ptr(void) { return scratchpad; }
const uint8_t* memory_get_bios_ptr(void) { return bios_rom; }
void memory_clear_low_boot_scratch(void) {
  std::memset(ram, 0, 16);
  memory_note_ram_written(0, 16);
}
uint32_t memory_get_bios_checksum(void) { return bios_checksum; }

void memory_store_observers_changed(void) {
  s_store_observers = store_observers_now();
  psx_bus::store_routed = s_store_observers & kObsRouting;
  psx_bus::load_observed = load_observers_now();
  for (uint32_t p = 0; p < kRamPages; p++) refresh_page(p);
}

void memory_store_routing_changed(void) {
  const uint32_t was = s_store_observers;
  s_store_observers = store_observers_now();
  psx_bus::store_routed = s_store_observers & kObsRouting;
  psx_bus::load_observed = load_observers_now();
  if (((was ^ s_store_observers) & kObsHooks) != 0)
    for (uint32_t p = 0; p < kRamPages; p++) refresh_page(p);
}

void memory_store_page_changed(uint32_t page) {
  if (page < kRamPages) refresh_page(page);
}

int memory_ram_writes_open(void) { return page_writes_open(s_ram_writes); }

void memory_ram_writes_take(int reader, uint32_t pages[PSX_RAM_PAGE_WORDS]) {
  // Observed again: the next store into a taken page takes the full path.
  page_writes_take(s_ram_writes, reader, pages, [](uint32_t page) { refresh_page(page); });
}

void memory_note_ram_written(uint32_t offset, uint32_t length) {
  page_writes_mark_range(s_ram_writes, PSX_RAM_SIZE, offset, length, [](uint32_t page) { refresh_page(page); });
}

void memory_set_sr_ptr(uint32_t* sr) { psx_bus::sr_ptr = sr ? sr : &s_no_sr; }
uint32_t memory_get_sr(void) { return *psx_bus::sr_ptr; }

uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align) {
  return region_alloc(mod_memory.data(), PSX_MOD_MEMORY_SIZE, mod_memory_used, 0x9F000000u, len, align);
}

uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align) {
  return region_alloc(mod_gpu_dma_memory.data(), PSX_MOD_GPU_DMA_MEMORY_SIZE, mod_gpu_dma_memory_used, 0x80C00000u,
                      len, align);
}

uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address) {
  const uint32_t c = (address & 0xFFFFFCu) - 0xC00000u;
  const uint32_t used = mod_gpu_dma_memory_used;
  if (used <= PSX_MOD_GPU_DMA_MEMORY_SIZE && c < 0x3FFFFFu && used >= 4 && c <= used - 4)
    return address & 0xFFFFFCu;
  return address & 0x1FFFFCu;
}

uint32_t psx_mod_memory_snapshot_bytes(void) { return mod_memory_used; }
void psx_mod_memory_snapshot_write(void* buffer) {
  if (mod_memory_used && buffer) std::memcpy(buffer, mod_memory.data(), mod_memory_used);
}
int psx_mod_memory_snapshot_read(const void* buffer, uint32_t len) {
  return region_snapshot_read(mod_memory.data(), mod_memory_used, buffer, len);
}
void psx_mod_memory_snapshot_reset(void) { std::memset(mod_memory.data(), 0, mod_memory_used); }

uint32_t psx_mod_gpu_dma_memory_snapshot_bytes(void) { return mod_gpu_dma_memory_used; }
void psx_mod_gpu_dma_memory_snapshot_write(void* buffer) {
  if (mod_gpu_dma_memory_used && buffer) std::memcpy(buffer, mod_gpu_dma_memory.data(), mod_gpu_dma_memory_used);
}
int psx_mod_gpu_dma_memory_snapshot_read(const void* buffer, uint32_t len) {
  return region_snapshot_read(mod_gpu_dma_memory.data(), mod_gpu_dma_memory_used, buffer, len);
}
void psx_mod_gpu_dma_memory_snapshot_reset(void) { std::memset(mod_gpu_dma_memory.data(), 0, mod_gpu_dma_memory_used); }

}  // extern "C"

namespace {
// The store summaries of an idle bus, in place before main: everything they
// are made from is constant-initialised. Until then every store takes the
// full path.
[[maybe_unused]] const bool s_summaries_ready = (memory_store_observers_changed(), true);
}  // namespace
