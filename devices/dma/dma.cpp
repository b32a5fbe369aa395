// DMA controller: register decode for the seven channels, DPCR and DICR,
// the immediate transfers, and the cycle-paced ones (MDEC, CD-ROM, the GPU
// linked-list walk) stepped by dma_advance, and its savestate section. State:
// the channel registers, each channel's initiator pc and the walker's cached
// horizon. It sits above the devices whose data it moves and calls down
// into them (CD-ROM, MDEC, GPU, SPU); it defines the one entry point the
// CD-ROM asks of it, declared in devices/cdrom/dma_calls.h. Invariants:
// DICR's master flag always equals its formula over the flag and enable
// bits, and the DMA interrupt is raised only on the flag's rising edge.
#include "devices/dma/dma.h"

#include <cstdio>
#include <cstring>

#include "core/machine/bus_devices.h"
#include "core/machine/dirty_ram.h"
#include "core/util/state_cursor.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/diag_hooks.h"
#include "devices/audio/audio_trace.h"
#include "devices/cdrom/cdrom.h"
#include "devices/cdrom/dma_calls.h"
#include "devices/dma/dma_debug.h"
#include "devices/dma/dma_gpu_ll.h"
#include "devices/dma/dma_link.h"
#include "devices/dma/dma_gpu_ll_walk.h"
#include "devices/cdrom/mdec.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/widescreen/gpu_ws.h"
#include "runcode/overlay_capture.h"

extern "C" {
int32_t g_dma_exec_depth = 0;
uint32_t g_dma_initiator_pc = 0;
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;
int32_t g_dma_idle = 0;
}

namespace {

constexpr uint32_t kBase = 0x1F801080u;
constexpr uint32_t kDpcr = 0x1F8010F0u;
constexpr uint32_t kDicr = 0x1F8010F4u;
constexpr uint32_t kAddrMask = 0x1FFFFCu;
constexpr uint32_t kMaxBlockWords = 0x80000u;  // 2 MiB: the whole of RAM
constexpr uint32_t kGpuNodeLimit = 0x40000u;
constexpr uint32_t kStart = 1u << 24;
constexpr uint32_t kTrigger = 1u << 28;
constexpr uint32_t kCompleteMask = 0xEEFFFFFFu;  // clears start and trigger
constexpr uint32_t kMdecOutCost = 14;
constexpr uint32_t kSpuCyclesPerWord = 48;
constexpr uint32_t kDmaSnapshotBytes = 253;

// Event ring categories.
enum { EV_KICK = 5, EV_DONE = 6, EV_SCHED = 8, EV_ENQ = 9, EV_DEQ = 10 };

struct DmaChannel {
  uint32_t madr, bcr, chcr;
};

struct DmaAsyncTransfer {
  uint8_t active, started;
  uint32_t total_words, remaining_words, cycles_accum, start_addr;
};

struct DmaDelayedComplete {
  uint8_t active;
  uint32_t words, cycles;
};

DmaChannel channels[7];
uint32_t dpcr = 0x07654321u;
uint32_t dicr = 0;
DmaAsyncTransfer mdec_async[2];
DmaAsyncTransfer cdrom_async;
DmaDelayedComplete delayed_complete[7];
uint32_t delayed_mask = 0;  // bit ch: delayed_complete[ch] is active
DmaGpuLlWalker gpu_linked_list;
uint32_t s_dma_ch_initiator_pc[7];

inline void set_delayed(int ch, uint32_t words, uint32_t cycles) {
  delayed_complete[ch] = {1, words, cycles};
  delayed_mask |= 1u << ch;
}
inline void clear_delayed(int ch) {
  delayed_complete[ch] = {};
  delayed_mask &= ~(1u << ch);
}

inline bool enabled(int ch) { return (dpcr >> (4 * ch + 3)) & 1u; }
inline bool started(int ch) { return (channels[ch].chcr & kStart) != 0; }
inline bool from_ram(int ch) { return (channels[ch].chcr & 1u) != 0; }
inline uint32_t sync_mode(int ch) { return (channels[ch].chcr >> 9) & 3u; }
inline uint32_t step_of(int ch) { return (channels[ch].chcr & 2u) ? 0xFFFFFFFCu : 4u; }
inline uint32_t bs(int ch) { return channels[ch].bcr & 0xFFFFu; }
inline uint32_t ba(int ch) { return channels[ch].bcr >> 16; }

// Read-back form: bit 31 is the master flag (force, or enable with a flag).
inline uint32_t dicr_readback(uint32_t v) {
  const bool master = (v & 0x8000u) || ((v & 0x00800000u) && (v & 0x7F000000u));
  return v | (master ? 0x80000000u : 0u);
}

// Words by the general rule: BS (0 means 0x10000), times BA (0 means 1) in
// block mode.
uint32_t general_words(int ch) {
  const uint32_t n = bs(ch) ? bs(ch) : 0x10000u;
  if (sync_mode(ch) != 1) return n;
  return n * (ba(ch) ? ba(ch) : 1u);  // at most 0x10000 * 0xFFFF: fits
}

void publish(int ch) {
  g_dma_cur_ch = ch;
  g_dma_cur_bcr = channels[ch].bcr;
  g_dma_initiator_pc = s_dma_ch_initiator_pc[ch];
}

void complete_transfer(int ch) {
  const uint32_t old = dicr;
  const uint32_t istat_before = psx_i_stat;
  channels[ch].chcr &= kCompleteMask;
  if ((dicr & 0x00800000u) && (dicr & (1u << (16 + ch)))) {
    dicr |= 1u << (24 + ch);
    // Only the 0 -> 1 edge of the master flag interrupts.
    if (!(old & 0x7F008000u)) psx_irq_raise(3, static_cast<int32_t>((dicr >> 24) & 0x7Fu));
  }
  trace_dma(DMA_TRACE_COMPLETE, ch, 0, dicr_readback(old), istat_before);
  event_ring_record_aux(EV_DONE, ch, channels[ch].chcr);
  event_ring_record_aux(EV_DEQ, ch + 1, channels[ch].chcr);
}

void schedule_completion(int ch, uint32_t words, uint32_t cycles) {
  set_delayed(ch, words, cycles);
  event_ring_record_aux(EV_SCHED, ch, channels[ch].chcr);
}

// ---- GPU linked list --------------------------------------------------------

void unwatch_pages();

void gpu_ll_complete(int aborted) {
  unwatch_pages();
  gpu_ot_stats_walk_completed(gpu_linked_list.nodes, gpu_linked_list.steps);
  channels[2].madr = aborted ? gpu_linked_list.node_addr : 0x00FFFFFFu;
  gpu_ws_end_linked_list();
  complete_transfer(2);
}

// The walker's binding to the bus and the GPU, called directly so the step
// loop pays no indirect call per word.
struct GpuLlOps {
  static bool ready() { return true; }
  // Below the mod GPU-DMA window every address resolves into RAM.
  static uint32_t resolve(uint32_t addr) {
    return (addr & 0xFFFFFCu) < 0xC00000u ? (addr & kAddrMask) : psx_mod_gpu_dma_resolve_address(addr);
  }
  static uint32_t read(uint32_t addr) { return psx_read_word(addr); }
  static void observe(uint32_t node, uint32_t header) { gpu_ws_validate_linked_list_header(node, header); }
  static int begin(uint32_t node, uint32_t words) {
    gpu_ws_validate_linked_list_node(node, words);
    gpu_set_gp0_linked_list_node(node, words);
    return 1;
  }
  static void emit(uint32_t addr, uint32_t word) {
    g_dma_cur_madr = addr;
    gpu_set_gp0_source(addr);
    gpu_write_gp0(word);
  }
  static void complete(int aborted) { gpu_ll_complete(aborted); }
};

// When the walk next needs the device service. Between its start and its
// last step a walk changes nothing the guest can see without a register
// access, and every register access brings the devices up to date first; so
// the service is asked for the cycle of the last step (counted over the list
// as it stands) rather than for every step, and walks the list in long runs.
// The count is kept while nothing has been stored since (the list may have
// been rewritten) and the walk has not passed it; whatever replaces the
// walker (start, cancel, reset, a restored state) drops it.
constexpr uint32_t kWalkLookahead = 1024;  // cycles counted ahead at most

constexpr uint32_t kPageWords = (PSX_RAM_SIZE >> 12) / 32;

struct GpuLlPeek {
  const uint8_t* ram = memory_get_ram_ptr();
  uint32_t pages[kPageWords] = {};  // RAM pages of the nodes counted
  static uint32_t resolve(uint32_t addr) { return GpuLlOps::resolve(addr); }
  // RAM only: a node in mod memory ends the count at its step.
  bool peek(uint32_t addr, uint32_t* word) const {
    if (addr > PSX_RAM_SIZE - 4) return false;
    std::memcpy(word, ram + addr, 4);
    return true;
  }
  void note(uint32_t addr, uint32_t words) {
    if (addr > PSX_RAM_SIZE - 4) return;  // mod memory: no guest stores to watch there
    const uint32_t last = (addr + 4 * words) & (PSX_RAM_SIZE - 1);
    for (uint32_t page = addr >> 12;; page = (page + 1) & (kPageWords * 32 - 1)) {
      pages[page >> 5] |= 1u << (page & 31);
      if (page == last >> 12) break;
    }
  }
};

// The pages the walk reads up to its counted step are watched: a guest store
// there brings the walk up to the store's cycle first (and counts it again
// after), so the walk reads each word as it stood when it reached it.
void watch_pages(const uint32_t* pages) {
  for (uint32_t i = 0; i < kPageWords; ++i) {
    uint32_t changed = g_device_read_ahead_pages[i] ^ pages[i];
    if (!changed) continue;
    g_device_read_ahead_pages[i] = pages[i];
    for (; changed; changed &= changed - 1) memory_store_page_changed(i * 32 + uint32_t(__builtin_ctz(changed)));
  }
}

void unwatch_pages() {
  static const uint32_t kNone[kPageWords] = {};
  watch_pages(kNone);
}

struct WalkHorizon {
  bool valid;
  uint32_t cycles;  // walk cycles to the event, from the walk's current step
  uint64_t stores;  // guest store count when counted
  uint64_t watched_stores;  // stores into the watched pages when counted
};
WalkHorizon s_walk_horizon;

uint32_t walk_cycles_to_event() {
  WalkHorizon& h = s_walk_horizon;
  // A store into a watched page is counted before it lands (the walk catches
  // up to it first), so its own mark tells that the list changed after.
  if (!h.valid || h.stores != g_guest_store_count || h.watched_stores != g_device_read_ahead_stores) {
    GpuLlPeek peek;
    h.cycles = dma_gpu_ll_detail::cycles_to_end(&gpu_linked_list, peek, kWalkLookahead);
    h.stores = g_guest_store_count;
    h.watched_stores = g_device_read_ahead_stores;
    h.valid = true;
    watch_pages(peek.pages);
  }
  return h.cycles;
}

// The walk moved `cycles` forward.
inline void walk_horizon_passed(uint32_t cycles) {
  WalkHorizon& h = s_walk_horizon;
  if (h.valid && cycles < h.cycles && gpu_linked_list.active)
    h.cycles -= cycles;
  else
    h.valid = false;
}

// ---- Starting and cancelling -------------------------------------------------

[[noreturn]] void insane_length(int ch, uint32_t words) {
  char msg[160];
  std::snprintf(msg, sizeof msg, "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)",
                ch, words, channels[ch].madr, channels[ch].bcr, channels[ch].chcr);
  // Replaces the report of an earlier run, like every fatal guest condition.
  if (std::FILE* f = std::fopen("psx_crash.txt", "w")) {
    std::fprintf(f, "%s\n", msg);
    std::fclose(f);
  }
  psx_fatal_halt(msg);
}

// Moves n words from RAM to the GPU's GP0 port.
uint32_t gpu_words_from_ram(uint32_t addr, uint32_t n, uint32_t step) {
  for (uint32_t i = 0; i < n; ++i) {
    g_dma_cur_madr = addr;
    const uint32_t w = psx_read_word(addr);
    gpu_set_gp0_source(addr);
    gpu_write_gp0(w);
    addr = (addr + step) & kAddrMask;
  }
  return addr;
}

void start_gpu(uint32_t sync) {
  DmaChannel& c = channels[2];
  const uint32_t step = step_of(2);
  uint32_t addr = c.madr & kAddrMask;
  if (sync == 2) {
    if (!from_ram(2)) {
      complete_transfer(2);
      return;
    }
    if (gpu_linked_list.active) {
      gpu_ot_stats_walk_dropped();
      return;
    }
    const uint32_t resolved = psx_mod_gpu_dma_resolve_address(c.madr);
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(resolved);
    dma_gpu_ll_start(&gpu_linked_list, resolved, kGpuNodeLimit);
    s_walk_horizon.valid = false;
    event_ring_record_aux(EV_SCHED, 2, c.chcr);
    gpu_ot_stats_walk_started();
    return;
  }
  // Block mode takes BS x BA exactly as written; the other modes BS (0 means
  // 0x10000). Reads outside block mode are not served.
  uint32_t n;
  if (sync == 1)
    n = bs(2) * ba(2);
  else if (from_ram(2))
    n = bs(2) ? bs(2) : 0x10000u;
  else
    n = 0;
  if (n == 0) {
    c.madr = addr;
    complete_transfer(2);
    return;
  }
  if (from_ram(2)) {
    addr = gpu_words_from_ram(addr, n, step);
    c.madr = addr;
    schedule_completion(2, n, n);
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      g_dma_cur_madr = addr;
      psx_write_word(addr, gpu_read_gpuread());
      addr = (addr + step) & kAddrMask;
    }
    c.madr = addr;
    set_delayed(2, n, n);
  }
}

void start_cdrom() {
  DmaChannel& c = channels[3];
  if (from_ram(3)) {
    c.chcr &= ~(kStart | kTrigger);
    return;
  }
  DmaAsyncTransfer& r = cdrom_async;
  if (r.active) return;
  uint32_t n = bs(3) ? bs(3) : static_cast<uint32_t>(cdrom_dma_sector_word_count());
  if (sync_mode(3) == 1 && bs(3)) n *= ba(3) ? ba(3) : 1u;
  r.active = 1;
  r.started = 0;
  r.cycles_accum = 0;
  r.total_words = r.remaining_words = n;
  r.start_addr = c.madr & kAddrMask;
  start_cdrom_dma_capture(n);
  if (n == 0) {
    finish_cdrom_dma_capture(r.start_addr, 1);
    const uint32_t keep = r.start_addr;
    r = {};
    r.start_addr = keep;
    clear_delayed(3);
    complete_transfer(3);
  }
}

void start_spu() {
  DmaChannel& c = channels[4];
  const uint32_t n = general_words(4);
  const uint64_t delay64 = uint64_t(kSpuCyclesPerWord) * n;
  const uint32_t delay = delay64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(delay64);
  const uint32_t step = step_of(4);
  const uint32_t start = c.madr & kAddrMask;
  uint32_t addr = start;
  if (from_ram(4)) {
    for (uint32_t i = 0; i < n; ++i) {
      g_dma_cur_madr = addr;
      const uint32_t w = psx_read_word(addr);
      addr = (addr + step) & kAddrMask;
      spu_dma_write(w);
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      g_dma_cur_madr = addr;
      psx_write_word(addr, spu_dma_read());
      addr = (addr + step) & kAddrMask;
    }
  }
  audio_trace_event(from_ram(4) ? 8 : 11, n, start);
  c.madr = addr;
  schedule_completion(4, n, delay);
}

void start_pio() {
  DmaChannel& c = channels[5];
  const uint32_t n = general_words(5);
  const uint32_t step = step_of(5);
  uint32_t addr = c.madr & kAddrMask;
  for (uint32_t i = 0; i < n; ++i) {
    g_dma_cur_madr = addr;
    if (from_ram(5))
      (void)psx_read_word(addr);
    else
      psx_write_word(addr, 0);
    addr = (addr + step) & kAddrMask;
  }
  c.madr = addr;
  complete_transfer(5);
}

// Ordering-table clear: a chain of empty nodes from MADR downwards, the
// lowest one holding the end marker.
void start_otc() {
  const uint32_t n = bs(6) ? bs(6) : 0x10000u;
  uint32_t addr = channels[6].madr & kAddrMask;
  for (uint32_t i = 0; i < n; ++i) {
    g_dma_cur_madr = addr;
    psx_write_word(addr, i == n - 1 ? 0x00FFFFFFu : ((addr - 4) & 0x00FFFFFFu));
    addr = (addr - 4) & kAddrMask;
  }
  complete_transfer(6);
}

void start_mdec(int ch) {
  DmaAsyncTransfer& r = mdec_async[ch];
  if (r.active) return;
  const uint32_t n = general_words(ch);
  r.active = 1;
  r.total_words = r.remaining_words = n;
  r.cycles_accum = 0;
  r.start_addr = 0;
  if (ch == 0)
    mdec_debug_dma_in_start(channels[0].madr & kAddrMask);
  else
    mdec_debug_dma_out_start(channels[1].madr & kAddrMask);
  r.started = 1;
}

void try_execute(int ch) {
  DmaChannel& c = channels[ch];
  if (!(c.chcr & kStart) || !enabled(ch)) return;
  const uint32_t dicr_before = dicr_readback(dicr);
  const uint32_t istat_before = psx_i_stat;
  c.chcr &= ~kTrigger;

  const uint32_t sync = sync_mode(ch);
  uint32_t count;
  if (ch == 3 && bs(3) == 0)
    count = static_cast<uint32_t>(cdrom_dma_sector_word_count());
  else
    count = general_words(ch);
  trace_dma(DMA_TRACE_START, ch, count, dicr_before, istat_before);
  event_ring_record_aux(EV_KICK, ch, c.chcr);
  event_ring_record_aux(EV_ENQ, ch + 1, count);

  const int32_t depth = g_dma_exec_depth;
  const uint32_t pc = g_debug_last_store_pc;
  if (!(ch == 2 && sync == 2)) {
    // Guest-programmed lengths beyond the whole of RAM are a corrupted
    // program, not a transfer to emulate.
    if ((ch == 3 && bs(3) == 0) || sync == 1) {
      if (count > kMaxBlockWords) insane_length(ch, count);
    }
  }
  s_dma_ch_initiator_pc[ch] = pc;
  publish(ch);
  g_dma_exec_depth = depth + 1;
  g_dma_cur_madr = c.madr & kAddrMask;

  switch (ch) {
    case 0:
    case 1:
      start_mdec(ch);
      break;
    case 2:
      start_gpu(sync);
      break;
    case 3:
      start_cdrom();
      break;
    case 4:
      start_spu();
      break;
    case 5:
      start_pio();
      break;
    default:
      start_otc();
      break;
  }
  g_dma_exec_depth = depth;
  g_dma_cur_ch = -1;
}

void cancel_async_transfer(int ch) {
  if (ch == 0 || ch == 1) {
    mdec_async[ch] = {};
  } else if (ch == 3) {
    finish_cdrom_dma_capture(channels[3].madr & kAddrMask, 0);
    const uint32_t keep = cdrom_async.start_addr;
    cdrom_async = {};
    cdrom_async.start_addr = keep;
  } else if (ch == 2 && gpu_linked_list.active) {
    gpu_ot_stats_walk_cancelled(gpu_linked_list.nodes, gpu_linked_list.steps, channels[2].chcr);
    gpu_ws_end_linked_list();
    dma_gpu_ll_cancel(&gpu_linked_list);
    s_walk_horizon.valid = false;
    unwatch_pages();
  }
  clear_delayed(ch);
}

// ---- Register writes ---------------------------------------------------------

void write_dicr(uint32_t v, uint32_t mask) {
  const uint32_t old = dicr;
  const uint32_t istat_before = psx_i_stat;
  // Bits 0-6, 15 and 16-23 take the written value; a 1 in 24-30 acknowledges.
  const uint32_t next = (old ^ ((v ^ old) & 0x00FF807Fu)) & ~(v & 0x7F000000u);
  dicr = next;
  if (!(dicr_readback(old) >> 31) && (dicr_readback(next) >> 31))
    psx_irq_raise(3, static_cast<int32_t>((next >> 24) & 0x7Fu));
  trace_dma_dicr_write(v, mask, dicr_readback(old), istat_before);
}

// The bus brings the devices up to date and sets the next service point
// before a register store; a store that starts or unfreezes a transfer brings
// the DMA's next event closer, so the service point is pulled in to it (a
// completion would otherwise be seen late).
void pull_service_point() {
  if (psx_in_device_service) return;
  psx_service_point_pull_in(dma_cycles_to_internal_event());
}

void write_register(uint32_t address, uint32_t value, uint32_t mask) {
  g_dma_idle = 0;  // a store may start, cancel or complete a transfer
  if (address == kDpcr) {
    dpcr = (value & mask) | (dpcr & ~mask);
    pull_service_point();
    return;
  }
  if (address == kDicr) {
    // Lanes not written count as zero: their enables and low bits clear, their
    // flags stay (a zero acknowledges nothing).
    write_dicr(value & mask, mask);
    return;
  }
  if (address < kBase || address >= kDpcr) {
    psx_bus_open_write();
    return;
  }
  const int ch = static_cast<int>((address - kBase) >> 4);
  DmaChannel& c = channels[ch];
  switch (address & 0xC) {
    case 0:
      c.madr = (value & mask) | (c.madr & ~mask);
      break;
    case 4:
      c.bcr = (value & mask) | (c.bcr & ~mask);
      break;
    case 8:
      c.chcr = (value & mask) | (c.chcr & ~mask);
      if (!(mask & kStart)) break;
      if (c.chcr & kStart) {
        try_execute(ch);
        pull_service_point();
      } else {
        cancel_async_transfer(ch);
      }
      break;
    default:
      break;
  }
}

// ---- Paced transfers -----------------------------------------------------------

void advance_mdec_channel(int ch, uint32_t cycles) {
  DmaAsyncTransfer& r = mdec_async[ch];
  DmaChannel& c = channels[ch];
  if (!started(ch) || !enabled(ch)) return;
  const bool wrong_direction = (ch == 0) ? !from_ram(0) : from_ram(1);
  if (wrong_direction) {
    if (ch == 0)
      mdec_debug_dma_in_end(c.madr & kAddrMask, r.total_words);
    else
      mdec_debug_dma_out_end(c.madr & kAddrMask, r.total_words);
    r = {};
    complete_transfer(ch);
    return;
  }
  if (ch == 0 ? !mdec_dma_write_ready() : !mdec_dma_read_ready()) return;

  const uint32_t cost = ch == 0 ? 1u : kMdecOutCost;
  uint32_t allowance;
  const uint64_t acc = uint64_t(r.cycles_accum) + cycles;
  if (acc > 0xFFFFFFFFu) {
    r.cycles_accum = 0xFFFFFFFFu;
    allowance = ch == 0 ? 0xFFFFFFFFu : 0x12492492u;
  } else {
    r.cycles_accum = static_cast<uint32_t>(acc);
    if (r.cycles_accum < cost) return;
    allowance = r.cycles_accum / cost;
  }

  const uint32_t step = step_of(ch);
  uint32_t addr = c.madr & kAddrMask;
  uint32_t moved = 0;
  if (ch == 1) {
    const int32_t depth = g_dma_exec_depth;
    publish(1);
    g_dma_exec_depth = depth + 1;
    while (moved < allowance && r.remaining_words && mdec_dma_read_ready()) {
      g_dma_cur_madr = addr;
      psx_write_word(addr, mdec_dma_read_word());
      addr = (addr + step) & kAddrMask;
      r.remaining_words--;
      moved++;
    }
    g_dma_exec_depth = depth;
    g_dma_cur_ch = -1;
  } else if (step == 4) {
    // Straight from the RAM array, in runs that stop at the end of RAM.
    const uint8_t* ram = memory_get_ram_ptr();
    while (moved < allowance && r.remaining_words && mdec_dma_write_ready()) {
      uint32_t k = allowance - moved;
      if (k > r.remaining_words) k = r.remaining_words;
      const uint32_t to_end = (PSX_RAM_SIZE - addr) / 4;
      if (k > to_end) k = to_end;
      const uint32_t used = mdec_dma_write_words(reinterpret_cast<const uint32_t*>(ram + addr), k);
      if (used == 0) break;
      addr = (addr + 4 * used) & kAddrMask;
      r.remaining_words -= used;
      moved += used;
    }
  } else {
    while (moved < allowance && r.remaining_words && mdec_dma_write_ready()) {
      const uint32_t w = psx_read_word(addr);
      addr = (addr + step) & kAddrMask;
      mdec_dma_write_word(w);
      r.remaining_words--;
      moved++;
    }
  }
  if (moved == 0) return;
  c.madr = addr;
  r.cycles_accum -= moved * cost;
  if (r.remaining_words == 0) {
    if (ch == 0)
      mdec_debug_dma_in_end(addr, r.total_words);
    else
      mdec_debug_dma_out_end(addr, r.total_words);
    r = {};
    complete_transfer(ch);
  }
}

void advance_cdrom(uint32_t cycles) {
  DmaAsyncTransfer& r = cdrom_async;
  DmaChannel& c = channels[3];
  const uint64_t b = uint64_t(r.cycles_accum) + cycles;
  const uint32_t budget = b > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(b);
  r.cycles_accum = budget;
  publish(3);
  const uint32_t step = step_of(3);
  uint32_t addr = c.madr & kAddrMask;
  if (r.remaining_words == r.total_words && addr < 0x1C0000u && budget > 0) {
    const uint64_t bytes = uint64_t(r.remaining_words) * 4;
    const uint32_t room = PSX_RAM_SIZE - addr;
    overlay_capture_before_dma(addr, bytes < room ? static_cast<uint32_t>(bytes) : room);
  }
  uint32_t moved = 0;
  while (r.remaining_words > 0 && moved < budget && cdrom_dma_ready()) {
    const uint32_t w = cdrom_dma_read();
    g_dma_cur_madr = addr;
    psx_write_word(addr, w);
    cdrom_dma_capture_word(w);
    dirty_ram_mark_executable_range(addr, 4);
    addr = (addr + step) & kAddrMask;
    r.remaining_words--;
    moved++;
  }
  if (moved == 0) return;
  r.cycles_accum -= moved;
  c.madr = addr;
  if (r.remaining_words) return;
  finish_cdrom_dma_capture(addr, 1);
  const uint64_t total_bytes = uint64_t(r.total_words) * 4;
  if (total_bytes && step == 4 && r.start_addr < 0x1C0000u) {
    const uint32_t room = PSX_RAM_SIZE - r.start_addr;
    const uint32_t len = total_bytes < room ? static_cast<uint32_t>(total_bytes) : room;
    const int32_t lba = cdrom_get_setloc_lba();
    if (lba >= 0) cd_dma_log_append(lba, r.start_addr, len);
    overlay_capture_on_dma(r.start_addr, len, memory_get_ram_ptr() + r.start_addr);
  }
  const uint32_t keep = r.start_addr;
  r = {};
  r.start_addr = keep;
  clear_delayed(3);
  complete_transfer(3);
}

inline bool mdec_pending(int ch) {
  const DmaAsyncTransfer& r = mdec_async[ch];
  return r.active && r.remaining_words > 0 && started(ch) && enabled(ch);
}

uint32_t irq_estimate(bool deliverable) {
  const bool master = (dicr & 0x00800000u) != 0;
  auto counts = [&](int ch) { return !deliverable || (master && (dicr & (1u << (16 + ch)))); };
  uint32_t best = 0xFFFFFFFFu;
  auto lower = [&](uint32_t v) {
    if (v < best) best = v;
  };
  const DmaAsyncTransfer* recs[3] = {&mdec_async[0], &mdec_async[1], &cdrom_async};
  const int rec_ch[3] = {0, 1, 3};
  for (int i = 0; i < 3; ++i) {
    const DmaAsyncTransfer& r = *recs[i];
    if (r.active && r.remaining_words > 0 && counts(rec_ch[i]))
      lower(r.remaining_words > r.cycles_accum ? r.remaining_words - r.cycles_accum : 0);
  }
  if (gpu_linked_list.active && counts(2)) lower(gpu_linked_list.wait);
  for (int ch = 0; ch < 7; ++ch)
    if (delayed_complete[ch].active && counts(ch)) lower(delayed_complete[ch].cycles);
  return best;
}

}  // namespace

extern "C" {

uint32_t dma_read(uint32_t address) {
  if (address == kDpcr) return dpcr;
  if (address == kDicr) return dicr_readback(dicr);
  if (address < kBase || address >= kDpcr) return psx_bus_open_read();
  const int ch = static_cast<int>((address - kBase) >> 4);
  switch (address & 0xC) {
    case 0:
      return channels[ch].madr;
    case 4:
      return channels[ch].bcr;
    case 8:
      if (ch == 2) gpu_ot_stats_chcr_read(gpu_linked_list.active);
      return channels[ch].chcr;
    default:
      return 0;
  }
}

void dma_write(uint32_t address, uint32_t value) { write_register(address, value, 0xFFFFFFFFu); }

void dma_write_masked(uint32_t address, uint32_t value, uint32_t lane_mask) {
  write_register(address & ~3u, value, lane_mask);
}

void dma_init(void) {
  g_dma_idle = 0;
  std::memset(channels, 0, sizeof channels);
  dpcr = 0x07654321u;
  dicr = 0;
  std::memset(mdec_async, 0, sizeof mdec_async);
  cdrom_async = {};
  std::memset(&gpu_linked_list, 0, sizeof gpu_linked_list);
  s_walk_horizon = {};
  unwatch_pages();
  std::memset(delayed_complete, 0, sizeof delayed_complete);
  delayed_mask = 0;
  dma_debug_clear_trace();
  dma_debug_clear_cdrom_history();
}

void dma_advance(uint32_t cycles) {
  if (cycles == 0) return;
  const int32_t depth = g_dma_exec_depth;
  g_dma_exec_depth = depth + 1;
  if (mdec_async[0].active) advance_mdec_channel(0, cycles);
  if (mdec_async[1].active) advance_mdec_channel(1, cycles);
  if (gpu_linked_list.active && started(2) && enabled(2)) {
    publish(2);
    g_dma_cur_madr = gpu_linked_list.node_addr;
    GpuLlOps ops;
    dma_gpu_ll_detail::walk(&gpu_linked_list, cycles, ops);
    walk_horizon_passed(cycles);
  }
  if (cdrom_async.active && started(3) && enabled(3) && !from_ram(3) && cdrom_dma_ready()) advance_cdrom(cycles);
  for (uint32_t m = delayed_mask; m; m &= m - 1) {
    const int ch = __builtin_ctz(m);
    DmaDelayedComplete& d = delayed_complete[ch];
    if (cycles >= d.cycles) {
      clear_delayed(ch);
      complete_transfer(ch);
    } else {
      d.cycles -= cycles;
    }
  }
  g_dma_exec_depth = depth;
  g_dma_cur_ch = -1;
  // No paced transfer, walk or delayed completion: the advance changes
  // nothing and the next event is none, until a register store.
  g_dma_idle = (!mdec_async[0].active && !mdec_async[1].active && !gpu_linked_list.active && !cdrom_async.active &&
                delayed_mask == 0)
                   ? 1
                   : 0;
}

uint32_t dma_cycles_to_internal_event(void) {
  uint32_t best = 0xFFFFFFFFu;
  if (mdec_async[0].active | mdec_async[1].active) {
    for (int ch = 0; ch < 2; ++ch) {
      if (!mdec_pending(ch)) continue;
      const DmaAsyncTransfer& r = mdec_async[ch];
      if (ch == 0 ? !from_ram(0) : from_ram(1)) return 1;
      if (ch == 0) {
        if (mdec_dma_write_ready()) best = 1;
      } else if (mdec_dma_read_ready()) {
        const uint32_t v = r.cycles_accum >= kMdecOutCost ? 1u : kMdecOutCost - r.cycles_accum;
        if (v < best) best = v;
      }
    }
  }
  if (cdrom_async.active && cdrom_async.remaining_words > 0 && started(3) && enabled(3)) {
    if (from_ram(3)) return 1;
    if (cdrom_dma_ready()) best = 1;
  }
  if (gpu_linked_list.active && started(2) && enabled(2)) {
    const uint32_t v = walk_cycles_to_event();
    if (v < best) best = v;
  }
  for (uint32_t m = delayed_mask; m; m &= m - 1) {
    const uint32_t v = delayed_complete[__builtin_ctz(m)].cycles;
    if (v < best) best = v;
  }
  return best;
}

uint32_t dma_cycles_to_irq(uint32_t imask) {
  if (!(imask & 8u)) return 0xFFFFFFFFu;
  return irq_estimate(false);
}

uint32_t dma_cycles_to_deliverable_irq(uint32_t imask) {
  if (!(imask & 8u)) return 0xFFFFFFFFu;
  return irq_estimate(true);
}

int dma_cdrom_transfer_active(void) {
  return cdrom_async.active && started(3) && enabled(3) && !from_ram(3);
}

uint32_t dma_get_dicr(void) { return dicr_readback(dicr); }
uint32_t dma_get_dpcr(void) { return dpcr; }

void dma_debug_get_state(DmaDebugState* dst) {
  if (!dst) return;
  dst->dpcr = dpcr;
  dst->dicr = dicr_readback(dicr);
  for (int ch = 0; ch < 7; ++ch) {
    DmaDebugChannel& o = dst->ch[ch];
    o.madr = channels[ch].madr;
    o.bcr = channels[ch].bcr;
    o.chcr = channels[ch].chcr;
    const DmaAsyncTransfer* r = ch <= 1 ? &mdec_async[ch] : ch == 3 ? &cdrom_async : nullptr;
    if (r && r->active) {
      o.active = r->active;
      o.remaining_words = r->remaining_words;
      o.cycles_accum = r->cycles_accum;
    } else if (ch == 2 && gpu_linked_list.active) {
      o.active = 1;
      o.remaining_words = gpu_linked_list.node_words - gpu_linked_list.word_index;
      o.cycles_accum = gpu_linked_list.wait;
    } else {
      o.active = delayed_complete[ch].active;
      o.remaining_words = delayed_complete[ch].words;
      o.cycles_accum = delayed_complete[ch].cycles;
    }
  }
}

}  // extern "C"

void dma_debug_channel_regs(int ch, uint32_t* madr, uint32_t* bcr, uint32_t* chcr) {
  *madr = channels[ch].madr;
  *bcr = channels[ch].bcr;
  *chcr = channels[ch].chcr;
}
uint32_t dma_debug_initiator_pc(int ch) { return s_dma_ch_initiator_pc[ch]; }
int dma_debug_walk_active() { return gpu_linked_list.active ? 1 : 0; }

extern "C" {

// Halves and bytes read their lane of the register word and change only
// that lane.
uint32_t dma_bus_read(uint32_t address, uint32_t width) {
  if (width == 4) return dma_read(address);
  return psx_bus_lane(dma_read(address & ~3u), address, width);
}

void dma_bus_write(uint32_t address, uint32_t value, uint32_t width) {
  if (width == 4) {
    dma_write(address, value);
    return;
  }
  const uint32_t sh = psx_bus_lane_shift(address, width);
  dma_write_masked(address & ~3u, value << sh, psx_bus_width_mask(width) << sh);
}

}  // extern "C"

// ---- Savestate section -------------------------------------------------------
// The whole controller as one packed record (channel registers, DPCR, DICR
// without its computed bit 31, the paced records, the walker and the delayed
// completions). Loading decodes into a scratch copy and commits only a whole,
// consistent section, so a refused one changes nothing. The diagnostic rings
// are not part of it.

namespace {

struct DmaSnap {
  DmaChannel ch[7];
  uint32_t dpcr, dicr;
  DmaAsyncTransfer async[3];  // MDEC in, MDEC out, CD-ROM
  DmaGpuLlWalker walk;
  DmaDelayedComplete delayed[7];
};

template <class V>
void dma_snap_walk(V& v, DmaSnap& s) {
  for (DmaChannel& c : s.ch) {
    v.u32(c.madr);
    v.u32(c.bcr);
    v.u32(c.chcr);
  }
  v.u32(s.dpcr);
  v.u32(s.dicr);
  for (DmaAsyncTransfer& a : s.async) {
    v.u8(a.active);
    v.u8(a.started);
    v.u32(a.total_words);
    v.u32(a.remaining_words);
    v.u32(a.cycles_accum);
    v.u32(a.start_addr);
  }
  DmaGpuLlWalker& w = s.walk;
  v.u8(w.active);
  v.u8(w.state);
  v.u8(w.emit);
  v.u8(w.aborted);
  v.u32(w.start_addr);
  v.u32(w.node_addr);
  v.u32(w.next_addr);
  v.u32(w.node_words);
  v.u32(w.word_index);
  v.u32(w.wait);
  v.u32(w.nodes);
  v.u32(w.node_limit);
  v.u32(w.steps);
  v.u32(w.rank);
  for (DmaDelayedComplete& d : s.delayed) {
    v.u8(d.active);
    v.u32(d.words);
    v.u32(d.cycles);
  }
}

DmaSnap dma_snap_capture() {
  DmaSnap s;
  std::memcpy(s.ch, channels, sizeof s.ch);
  s.dpcr = dpcr;
  s.dicr = dicr & 0x7FFFFFFFu;
  s.async[0] = mdec_async[0];
  s.async[1] = mdec_async[1];
  s.async[2] = cdrom_async;
  s.walk = gpu_linked_list;
  std::memcpy(s.delayed, delayed_complete, sizeof s.delayed);
  return s;
}

}  // namespace

extern "C" {

uint32_t dma_snapshot_bytes(void) {
  PstOut out{pst_writer(nullptr, 0)};
  DmaSnap s{};
  dma_snap_walk(out, s);
  return out.c.total;
}

void dma_snapshot_write(uint8_t* buf) {
  if (!buf) return;
  PstOut out{pst_writer(buf, kDmaSnapshotBytes)};
  DmaSnap s = dma_snap_capture();
  dma_snap_walk(out, s);
}

int dma_snapshot_read(const uint8_t* buf, uint32_t len) {
  if (!buf || len != kDmaSnapshotBytes) return 0;
  PstIn in{pst_reader(buf, len)};
  DmaSnap s{};
  dma_snap_walk(in, s);
  if (!in.ok() || in.c.total != kDmaSnapshotBytes) return 0;
  if (s.walk.word_index > s.walk.node_words || s.walk.state > 3) return 0;

  const bool was_walking = gpu_linked_list.active != 0;
  std::memcpy(channels, s.ch, sizeof channels);
  dpcr = s.dpcr;
  dicr = s.dicr & 0x7FFFFFFFu;
  mdec_async[0] = s.async[0];
  mdec_async[1] = s.async[1];
  cdrom_async = s.async[2];
  gpu_linked_list = s.walk;
  std::memcpy(delayed_complete, s.delayed, sizeof delayed_complete);
  delayed_mask = 0;
  for (int ch = 0; ch < 7; ++ch) {
    if (delayed_complete[ch].active) delayed_mask |= 1u << ch;
  }
  s_walk_horizon = {};
  unwatch_pages();
  g_dma_idle = 0;
  if (was_walking) gpu_ws_end_linked_list();
  if (gpu_linked_list.active) {
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(gpu_linked_list.start_addr);
    gpu_ws_restore_linked_list_rank(gpu_linked_list.rank);
  }
  return 1;
}

}  // extern "C"
