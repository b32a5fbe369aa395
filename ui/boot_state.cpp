// The savestate container (see boot_state.h for the format's users).
//
// State: the VRAM mirror of raw saves (1 MiB, allocated at the first raw save
// or load with dirty-row tracking on; valid while it equals VRAM as of the
// last raw save or load), the figures of the last save's VRAM refresh, the
// armed boot-state capture, scratch buffers that grow once and are kept:
// the load's backups and the stage of streamed saves (which holds only the
// small sections and headers between two large payloads), and for saves into
// a snapshot ring that shares unchanged bytes: RAM and sound RAM write
// readers, the RAM and sound RAM pages written and VRAM mirror rows
// rewritten since the last such save, and that save's ring serial and RAM,
// VRAM and sound RAM offsets (bytes are declared unchanged only when the
// ring compares with that very save).
//
// Invariants: a save writes sections 1..13, 15, 16, 17, 18, 14 in that order
// after a 36-byte header; a load frames, size-checks and inflates every
// section before it changes anything, applies the sections a device may
// refuse first (their previous contents kept), and on a refusal puts those
// back, so a refused state never leaves the machine partly restored.
#include "ui/boot_state.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>
#include <vector>

#include "core/machine/dirty_ram.h"
#include "core/gte/gte.h"
#include "core/machine/interrupts.h"
#include "core/machine/kernel_patch_ranges.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/util/state_cursor.h"
#include "core/machine/timers.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "host/audio/psx_host_audio.h"
#include "host/session/psx_machine.h"
#include "ui/rbe_snap_ring.h"
#include "ui/savestate_mod_hooks.h"

namespace {

constexpr uint32_t kCpuWords = 131;
constexpr uint32_t kCpuBytes = kCpuWords * 4;
constexpr uint32_t kRamBytes = 0x200000;
constexpr uint32_t kScratchBytes = 1024;
constexpr uint32_t kVramWidth = 1024;
constexpr uint32_t kVramHeight = 512;
constexpr uint32_t kVramRowBytes = kVramWidth * 2;
constexpr uint32_t kVramBytes = kVramRowBytes * kVramHeight;
constexpr uint32_t kTimersBytes = 48;
constexpr uint32_t kIcacheWords = 1024;
constexpr uint32_t kModMemoryMax = 1u << 20;
constexpr uint32_t kModGpuDmaMax = 4u << 20;
constexpr uint32_t kDirtyBitmapMax = 4096;
constexpr uint32_t kDeviceSectionMin = 65536;  // what a device section may claim at least
constexpr uint64_t kRawCapacity = 0x500000;
constexpr uint64_t kCompressedCapacity = 0x200000;
constexpr uint32_t kMaxId = 18;

static_assert(offsetof(CPUState, gte_ctrl) + 32 * 4 == kCpuBytes, "131 register words lead CPUState");

// ---- VRAM mirror
uint8_t* s_vram_mirror = nullptr;
int s_vram_mirror_valid = 0;
uint32_t s_last_vram_dirty_rows = 512;
int s_last_vram_incremental = 0;

// ---- Boot-state capture
char s_capture_path[512];
uint32_t s_capture_checksum = 0;
uint32_t s_capture_entry_pc = 0;

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

void put_u32(uint8_t* p, uint32_t v) {
  PstWriter w = pst_writer(p, 4);
  pst_w_u32(&w, v);
}
void put_u64(uint8_t* p, uint64_t v) {
  PstWriter w = pst_writer(p, 8);
  pst_w_u64(&w, v);
}
uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

bool mirror_alloc() {
  if (!s_vram_mirror) s_vram_mirror = static_cast<uint8_t*>(malloc(kVramBytes));
  return s_vram_mirror != nullptr;
}

// ---- Sink: a growable heap buffer, or (raw only) a stream: the buffer then
// stages small pieces that go out through put, and large payloads go out
// from where they are.
struct BootStateSink {
  uint8_t* data = nullptr;
  uint64_t length = 0;
  uint64_t capacity = 0;
  int raw = 0;
  BootStatePut put = nullptr;
  void* put_sink = nullptr;
  uint64_t streamed = 0;  // bytes gone out through put
  // put_sink is a snapshot ring's that shares unchanged bytes
  // (BootStateSnapArgs.share_ram), and whether the ring compares with the
  // last save made that way (its RAM and VRAM then sat where share_at says).
  int share = 0;
  bool share_base = false;
};

// What changed since the last save that shared unchanged bytes with its
// ring: the RAM and sound RAM pages written (from their write readers) and
// the rows of the VRAM mirror rewritten (the VRAM section is the mirror's
// bytes), with that save's ring serial and where its RAM, VRAM and sound
// RAM went in the stream.
struct ShareRecord {
  int reader = -2;  // opened at the first shared save
  uint32_t ram_pages[PSX_RAM_PAGE_WORDS] = {};
  uint64_t vram_rows[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
  int spu_reader = -2;  // the same for sound RAM
  uint32_t spu_pages[SPU_RAM_PAGE_WORDS] = {};
  uint64_t serial = 0;
  uint64_t ram_at = 0, vram_at = 0, spu_at = 0;
};
ShareRecord s_share;

void vram_mirror_rewritten() { memset(s_share.vram_rows, 0xFF, sizeof s_share.vram_rows); }

// Declares to the ring the runs of units (of unit bytes each, from stream
// offset at) that did not change.
template <typename Changed>
void declare_unchanged(const BootStateSink* s, uint64_t at, uint32_t units, uint32_t unit, Changed changed) {
  for (uint32_t i = 0; i < units;) {
    if (changed(i)) {
      ++i;
      continue;
    }
    const uint32_t from = i;
    while (i < units && !changed(i)) ++i;
    rbe_snap_cut_same(s->put_sink, at + uint64_t(from) * unit, uint64_t(i - from) * unit);
  }
}

// Called just before a memory's pages go out at stream offset at, when
// nothing writes them any more until the save ends: the pages written since
// the last save (take reads them from the memory's write reader) join
// pages, and where the last shared save put them at the same offset the
// pages nobody wrote are declared unchanged.
template <size_t W, typename Take>
void share_unchanged_pages(const BootStateSink* s, uint64_t at, uint32_t (&pages)[W], uint64_t& last_at, Take take) {
  uint32_t taken[W];
  take(taken);
  for (size_t w = 0; w < W; ++w) pages[w] |= taken[w];
  if (s->share_base && at == last_at)
    declare_unchanged(s, at, uint32_t(W * 32), 4096, [&](uint32_t p) { return (pages[p / 32] >> (p % 32)) & 1u; });
  last_at = at;
  memset(pages, 0, sizeof pages);
}

void share_unchanged_ram(const BootStateSink* s, uint64_t at) {
  if (s_share.reader == -2) s_share.reader = memory_ram_writes_open();
  share_unchanged_pages(s, at, s_share.ram_pages, s_share.ram_at,
                        [](uint32_t* taken) { memory_ram_writes_take(s_share.reader, taken); });
}

void share_unchanged_spu_ram(const BootStateSink* s, uint64_t at) {
  if (s_share.spu_reader == -2) s_share.spu_reader = spu_ram_writes_open();
  share_unchanged_pages(s, at, s_share.spu_pages, s_share.spu_at,
                        [](uint32_t* taken) { spu_ram_writes_take(s_share.spu_reader, taken); });
}

// The same for the VRAM mirror, just before it goes out.
void share_unchanged_vram(const BootStateSink* s, uint64_t at) {
  if (s->share_base && at == s_share.vram_at)
    declare_unchanged(s, at, kVramHeight, kVramRowBytes,
                      [](uint32_t y) { return (s_share.vram_rows[y / 64] >> (y % 64)) & 1u; });
  s_share.vram_at = at;
  memset(s_share.vram_rows, 0, sizeof s_share.vram_rows);
}

// The stage of streamed saves: grows once, kept.
uint8_t* s_stream_stage = nullptr;
uint64_t s_stream_stage_cap = 0;

// Room for n more bytes at the end; null when the buffer cannot grow.
uint8_t* sink_reserve(BootStateSink* s, uint64_t n) {
  if (n == 0) return s->data ? s->data + s->length : nullptr;
  if (s->length + n > s->capacity || !s->data) {
    uint64_t cap = s->capacity ? s->capacity : 262144;
    while (cap < s->length + n) {
      if (cap > UINT64_MAX / 2) return nullptr;
      cap *= 2;
    }
    void* p = realloc(s->data, cap);
    if (!p) return nullptr;
    s->data = static_cast<uint8_t*>(p);
    s->capacity = cap;
  }
  uint8_t* at = s->data + s->length;
  s->length += n;
  return at;
}

// A stream's staged bytes go out and the stage empties.
bool sink_flush(BootStateSink* s) {
  if (!s->put || !s->length) return true;
  if (!s->put(s->put_sink, s->data, s->length)) return false;
  s->streamed += s->length;
  s->length = 0;
  return true;
}

void section_header(uint8_t* at, uint32_t id, uint32_t flag, uint64_t len) {
  put_u32(at, id);
  put_u32(at + 4, flag);
  put_u64(at + 8, len);
}

// Frames one payload that the caller has in memory: compressed at level 1
// with its u32 length first when the sink is not raw and it is 256 bytes or
// more, flat otherwise (or when compression fails).
bool write_section(BootStateSink* s, uint32_t id, const uint8_t* payload, uint64_t len) {
  if (!s->raw && len >= BOOT_STATE_COMPRESS_MIN && len <= 0xFFFFFFFFu) {
    uLongf bound = compressBound(uLong(len));
    uint8_t* tmp = static_cast<uint8_t*>(malloc(size_t(bound) + 4));
    if (tmp) {
      put_u32(tmp, uint32_t(len));
      if (compress2(tmp + 4, &bound, payload, uLong(len), 1) == Z_OK) {
        uint8_t* at = sink_reserve(s, BOOT_STATE_SECTION_HEADER_BYTES + uint64_t(bound) + 4);
        if (at) {
          section_header(at, id, 1, uint64_t(bound) + 4);
          memcpy(at + BOOT_STATE_SECTION_HEADER_BYTES, tmp, size_t(bound) + 4);
        }
        free(tmp);
        return at != nullptr;
      }
      free(tmp);
    }
  }
  if (s->put && len >= BOOT_STATE_COMPRESS_MIN) {  // a stream takes the payload from where it is
    uint8_t* at = sink_reserve(s, BOOT_STATE_SECTION_HEADER_BYTES);
    if (!at) return false;
    section_header(at, id, 0, len);
    if (!sink_flush(s) || !s->put(s->put_sink, payload, len)) return false;
    s->streamed += len;
    return true;
  }
  uint8_t* at = sink_reserve(s, BOOT_STATE_SECTION_HEADER_BYTES + len);
  if (!at) return false;
  section_header(at, id, 0, len);
  if (len) memcpy(at + BOOT_STATE_SECTION_HEADER_BYTES, payload, len);
  return true;
}

// A section whose payload a writer fills: in raw mode straight into the sink,
// otherwise through a scratch buffer that is then framed and compressed.
template <typename Fill>
bool write_filled_section(BootStateSink* s, uint32_t id, uint32_t len, Fill fill) {
  if (s->raw || len < BOOT_STATE_COMPRESS_MIN) {
    uint8_t* at = sink_reserve(s, BOOT_STATE_SECTION_HEADER_BYTES + uint64_t(len));
    if (!at) return false;
    section_header(at, id, 0, len);
    if (len) fill(at + BOOT_STATE_SECTION_HEADER_BYTES);
    return true;
  }
  std::vector<uint8_t> tmp(len);
  fill(tmp.data());
  return write_section(s, id, tmp.data(), len);
}

// Frames the RAM section of a compressed save on its own thread. Joined on
// every way out of the save.
struct RamWorker {
  std::thread thread;
  BootStateSink framed;
  bool ok = false;
  bool started = false;
  uint64_t at = 0;

  void start(uint64_t offset, const uint8_t* ram) {
    at = offset;
    started = true;
    thread = std::thread([this, ram] { ok = write_section(&framed, BOOT_STATE_SEC_RAM, ram, kRamBytes); });
  }
  // Puts the framed section in at its place; false when it failed.
  bool finish(BootStateSink* s) {
    if (!started) return true;
    thread.join();
    started = false;
    if (!ok) return false;
    const uint64_t tail = s->length - at;
    if (!sink_reserve(s, framed.length)) return false;
    memmove(s->data + at + framed.length, s->data + at, tail);
    memcpy(s->data + at, framed.data, framed.length);
    return true;
  }
  ~RamWorker() {
    if (started) thread.join();
    free(framed.data);
  }
};

const PsxMachineSection* device_section(uint32_t id) {
  const PsxMachineDevice* list = psx_machine_devices();
  for (int i = 0; i < PSX_DEVICE_COUNT; ++i) {
    if (list[i].section.id == id && list[i].section.bytes) return &list[i].section;
  }
  return nullptr;
}

bool write_module_section(BootStateSink* s, uint32_t id) {
  const PsxMachineSection* d = device_section(id);
  if (!d) return false;
  return write_filled_section(s, id, d->bytes(), [d](uint8_t* p) { d->write(p); });
}

// Counts the cycles native code and timed loads still hold into the global
// counter, then brings the devices up to it: the device service runs lazily,
// and a state whose devices lag its cycle count would, once loaded, lose that
// lag (the loaded devices count as synced at the loaded cycle count).
void flush_pending_cycles() {
  uint32_t* acc = g_psx_cyc_local_acc;
  if (acc && *acc) {
    const uint32_t v = *acc;
    *acc = 0;
    g_psx_cyc_local_acc = nullptr;
    psx_advance_cycles(v);
    g_psx_cyc_local_acc = acc;
  }
  if (g_psx_cyc_batch) {
    const uint32_t b = g_psx_cyc_batch;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_advance_cycles(b);
  }
  psx_devices_mmio_sync();
}

// The rows the dirty mask names are rows the CPU copy of VRAM drew: under a
// hardware back end that draws into VRAM of its own (OpenGL unless the
// software raster keeps the CPU copy in charge, Vulkan) the mask misses its
// drawing, and the picture comes back through the back end whole.
bool cpu_copy_holds_vram() {
  const GrBackend* t = gr_backend_table();
  if (t == &VK_BACKEND) return false;
  return t != &GL_BACKEND || gl_renderer_cpu_auth_dual() != 0;
}

bool write_vram_section(BootStateSink* s) {
  const bool mask_misses = !cpu_copy_holds_vram();
  if (!s->raw || !gpu_vram_dirty_tracking() || mask_misses) {
    uint8_t* tmp = static_cast<uint8_t*>(malloc(kVramBytes));
    if (!tmp) return false;
    gr_vram_transfer_out(0, 0, kVramWidth, kVramHeight, reinterpret_cast<uint16_t*>(tmp));
    const bool ok = write_section(s, BOOT_STATE_SEC_VRAM, tmp, kVramBytes);
    free(tmp);
    // The mirror missed this drawing: the next incremental save copies whole.
    if (mask_misses) s_vram_mirror_valid = 0;
    s_last_vram_dirty_rows = 512;
    s_last_vram_incremental = 0;
    vram_mirror_rewritten();  // these bytes are not the mirror's
    return ok;
  }
  if (!mirror_alloc()) return false;
  const uint16_t* vram = gpu_get_vram();
  s_last_vram_dirty_rows = gpu_vram_dirty_row_count();
  if (!vram) {
    gr_vram_transfer_out(0, 0, kVramWidth, kVramHeight, reinterpret_cast<uint16_t*>(s_vram_mirror));
    s_vram_mirror_valid = 1;
    s_last_vram_dirty_rows = 512;
    s_last_vram_incremental = 0;
  } else if (!s_vram_mirror_valid || s_last_vram_dirty_rows > 511) {
    memcpy(s_vram_mirror, vram, kVramBytes);
    s_vram_mirror_valid = 1;
    s_last_vram_incremental = 0;
  } else {
    const uint64_t* mask = gpu_vram_dirty_mask();
    const uint8_t* src = reinterpret_cast<const uint8_t*>(vram);
    // A row drawn again often holds what it held: it is compared first and
    // copied (and counted rewritten) only when it differs.
    for (uint32_t w = 0; w < kVramHeight / 64; ++w) {
      uint64_t bits = mask[w];
      while (bits) {
        const uint32_t bit = uint32_t(__builtin_ctzll(bits));
        const size_t at = size_t(w * 64 + bit) * kVramRowBytes;
        bits &= bits - 1;
        if (memcmp(s_vram_mirror + at, src + at, kVramRowBytes) == 0) continue;
        memcpy(s_vram_mirror + at, src + at, kVramRowBytes);
        s_share.vram_rows[w] |= uint64_t(1) << bit;
      }
    }
    s_last_vram_incremental = 1;
  }
  if (gpu_vram_dirty_verify_enabled()) {
    uint8_t* check = static_cast<uint8_t*>(malloc(kVramBytes));
    if (check) {
      gr_vram_transfer_out(0, 0, kVramWidth, kVramHeight, reinterpret_cast<uint16_t*>(check));
      if (memcmp(check, s_vram_mirror, kVramBytes) != 0) {
        fprintf(stderr, "tarnwheel: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d — forcing full mirror\n",
                s_last_vram_dirty_rows, s_last_vram_incremental);
        fflush(stderr);
        memcpy(s_vram_mirror, check, kVramBytes);
        s_last_vram_dirty_rows = 512;
        s_last_vram_incremental = 0;
      }
      free(check);
    }
  }
  // A save that is not incremental wrote the whole mirror.
  if (!s_last_vram_incremental) vram_mirror_rewritten();
  gpu_vram_dirty_clear();
  if (s->share) share_unchanged_vram(s, s->streamed + s->length + BOOT_STATE_SECTION_HEADER_BYTES);
  return write_section(s, BOOT_STATE_SEC_VRAM, s_vram_mirror, kVramBytes);
}

bool boot_state_save_to(BootStateSink* s, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc) {
  if (!cpu) return false;
  mod_runtime_before_savestate_save();
  // Flushed before anything is written: counting the held cycles may step
  // the devices, and the state must show them as of its cycle count.
  flush_pending_cycles();
  // The sound due up to this cycle is rendered into the SPU first: a load
  // counts its samples from here, so the saved and the loaded machine play
  // on alike.
  sdl_audio_pump_midframe();

  uint8_t* h = sink_reserve(s, BOOT_STATE_HEADER_BYTES);
  if (!h) return false;
  const uint32_t header[9] = {BOOT_STATE_MAGIC,        BOOT_STATE_VERSION,         bios_checksum,
                              entry_pc,                BOOT_STATE_CODEGEN_HASH,    uint32_t(BOOT_STATE_ABI_TAG),
                              BOOT_STATE_CODEGEN_VERSION, BOOT_STATE_SECTION_COUNT, 0};
  for (int i = 0; i < 9; ++i) put_u32(h + 4 * i, header[i]);

  if (!write_filled_section(s, BOOT_STATE_SEC_CPU, kCpuBytes, [cpu](uint8_t* p) {
        PstWriter w = pst_writer(p, kCpuBytes);
        const uint32_t* words = cpu->gpr;  // gpr, pc, hi, lo, cop0, gte data, gte control
        for (uint32_t i = 0; i < kCpuWords; ++i) pst_w_u32(&w, words[i]);
      }))
    return false;

  const uint8_t* ram = memory_get_ram_ptr();
  const uint8_t* scratch = memory_get_scratchpad_ptr();
  if (!ram || !scratch) return false;
  if (s->share) {
    const uint64_t base = rbe_snap_cut_base_serial(s->put_sink);
    s->share_base = base != 0 && base == s_share.serial;
    s_share.serial = rbe_snap_cut_serial(s->put_sink);
  }
  // Compressing RAM takes the longest: a worker frames it while the rest is
  // written, and its bytes go in at RAM's place at the end. Nothing writes
  // RAM while a save runs.
  RamWorker ram_worker;
  if (s->raw) {
    if (s->share) share_unchanged_ram(s, s->streamed + s->length + BOOT_STATE_SECTION_HEADER_BYTES);
    if (!write_section(s, BOOT_STATE_SEC_RAM, ram, kRamBytes)) return false;
  } else {
    ram_worker.start(s->length, ram);
  }
  if (!write_section(s, BOOT_STATE_SEC_SCRATCHPAD, scratch, kScratchBytes)) return false;

  uint8_t irq[12];
  put_u32(irq, psx_i_stat);
  put_u32(irq + 4, psx_i_mask);
  put_u32(irq + 8, interrupts_get_cycles_since_vblank());
  if (!write_section(s, BOOT_STATE_SEC_IRQ, irq, sizeof irq)) return false;

  PsxTimersSnapshot t;
  timers_get_snapshot(t.counts, t.modes, t.targets, t.toggles, t.prescaler_rem);
  uint8_t tb[kTimersBytes];
  PstWriter tw = pst_writer(tb, sizeof tb);
  for (int i = 0; i < 3; ++i) pst_w_u16(&tw, t.counts[i]);
  for (int i = 0; i < 3; ++i) pst_w_u32(&tw, t.modes[i]);
  for (int i = 0; i < 3; ++i) pst_w_u16(&tw, t.targets[i]);
  for (int i = 0; i < 3; ++i) pst_w_u32(&tw, t.toggles[i]);
  for (int i = 0; i < 3; ++i) pst_w_u32(&tw, t.prescaler_rem[i]);
  if (tw.failed || !write_section(s, BOOT_STATE_SEC_TIMERS, tb, sizeof tb)) return false;

  uint8_t cyc[8];
  put_u64(cyc, psx_cycle_count);
  if (!write_section(s, BOOT_STATE_SEC_CYCLES, cyc, sizeof cyc)) return false;

  if (!write_module_section(s, BOOT_STATE_SEC_GPU)) return false;
  if (!write_vram_section(s)) return false;
  if (!write_module_section(s, BOOT_STATE_SEC_SPU)) return false;
  const uint32_t spu_bytes = spu_get_ram_bytes();
  const uint8_t* spu_ram = spu_get_ram_ptr();
  if (!spu_ram && spu_bytes) return false;
  if (s->share && spu_bytes == SPU_RAM_PAGE_WORDS * 32 * 4096)
    share_unchanged_spu_ram(s, s->streamed + s->length + BOOT_STATE_SECTION_HEADER_BYTES);
  if (!write_section(s, BOOT_STATE_SEC_SPU_RAM, spu_ram, spu_bytes)) return false;
  for (uint32_t id : {BOOT_STATE_SEC_CDROM, BOOT_STATE_SEC_DMA, BOOT_STATE_SEC_SIO, BOOT_STATE_SEC_MDEC}) {
    if (!write_module_section(s, id)) return false;
  }

  if (!write_filled_section(s, BOOT_STATE_SEC_ICACHE, kIcacheWords * 4, [](uint8_t* p) {
        PstWriter w = pst_writer(p, kIcacheWords * 4);
        for (uint32_t i = 0; i < kIcacheWords; ++i) pst_w_u32(&w, g_psx_icache_tv[i]);
      }))
    return false;

  if (!write_filled_section(s, BOOT_STATE_SEC_MOD_MEMORY, psx_mod_memory_snapshot_bytes(),
                            [](uint8_t* p) { psx_mod_memory_snapshot_write(p); }))
    return false;
  if (!write_filled_section(s, BOOT_STATE_SEC_MOD_GPU_DMA, psx_mod_gpu_dma_memory_snapshot_bytes(),
                            [](uint8_t* p) { psx_mod_gpu_dma_memory_snapshot_write(p); }))
    return false;

  const uint32_t words = dirty_ram_get_bitmap_word_count();
  if (!write_filled_section(s, BOOT_STATE_SEC_DIRTY_RAM, words * 4, [words](uint8_t* p) {
        PstWriter w = pst_writer(p, words * 4);
        for (uint32_t i = 0; i < words; ++i) pst_w_u32(&w, dirty_ram_get_bitmap_word(i));
      }))
    return false;
  return ram_worker.finish(s) && sink_flush(s);
}

int save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out, size_t* out_len,
                int raw) {
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if (!out || !out_len) return 0;
  BootStateSink s;
  s.raw = raw;
  s.capacity = raw ? kRawCapacity : kCompressedCapacity;
  s.data = static_cast<uint8_t*>(malloc(s.capacity));
  if (!s.data) return 0;
  if (!boot_state_save_to(&s, cpu, bios_checksum, entry_pc)) {
    free(s.data);
    return 0;
  }
  *out = s.data;
  *out_len = size_t(s.length);
  return 1;
}

// A raw save streamed through put, its stage the kept one.
int save_stream(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, BootStatePut put, void* sink,
                size_t* out_len, int share_ram) {
  if (out_len) *out_len = 0;
  if (!put) return 0;
  BootStateSink s;
  s.raw = 1;
  s.share = share_ram;
  s.put = put;
  s.put_sink = sink;
  s.data = s_stream_stage;
  s.capacity = s_stream_stage_cap;
  const bool ok = boot_state_save_to(&s, cpu, bios_checksum, entry_pc);
  s_stream_stage = s.data;
  s_stream_stage_cap = s.capacity;
  if (!ok) return 0;
  if (out_len) *out_len = size_t(s.streamed);
  return 1;
}

// Writes bytes to path through a temporary file in the same folder, flushed
// to disk and renamed over it; the old file stays when anything fails.
bool write_file_atomically(const char* path, const uint8_t* data, size_t len) {
  const size_t n = strlen(path);
  std::vector<char> tmp(n + 32);
  snprintf(tmp.data(), tmp.size(), "%s.tmp%ld", path, long(getpid()));
  FILE* f = fopen(tmp.data(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, len, f) == len;
  ok = fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (ok) ok = rename(tmp.data(), path) == 0;
  if (!ok) remove(tmp.data());
  return ok;
}

// ---- Loading

void reject(const char* why) {
  fprintf(stderr, "boot_state: reject — %s\n", why && *why ? why : "unknown");
  fflush(stderr);
}

const char* section_name(uint32_t id) {
  static const char* const names[] = {"",      "cpu",    "ram",     "scratchpad", "interrupts", "timers",
                                      "cycles", "gpu",    "vram",    "spu",        "spu_ram",    "cdrom",
                                      "dma",    "sio",    "dirty_ram", "mdec",     "icache",     "mod_memory",
                                      "mod_gpu_dma"};
  return id <= kMaxId ? names[id] : "?";
}

// Largest payload each section id can hold; 0 for ids the reader skips.
uint64_t section_max(uint32_t id) {
  switch (id) {
    case BOOT_STATE_SEC_CPU: return kCpuBytes;
    case BOOT_STATE_SEC_RAM: return kRamBytes;
    case BOOT_STATE_SEC_SCRATCHPAD: return kScratchBytes;
    case BOOT_STATE_SEC_IRQ: return 12;
    case BOOT_STATE_SEC_TIMERS: return kTimersBytes;
    case BOOT_STATE_SEC_CYCLES: return 8;
    case BOOT_STATE_SEC_VRAM: return kVramBytes;
    case BOOT_STATE_SEC_SPU_RAM: return spu_get_ram_bytes();
    case BOOT_STATE_SEC_DIRTY_RAM: return kDirtyBitmapMax;
    case BOOT_STATE_SEC_ICACHE: return kIcacheWords * 4;
    case BOOT_STATE_SEC_MOD_MEMORY: return kModMemoryMax;
    case BOOT_STATE_SEC_MOD_GPU_DMA: return kModGpuDmaMax;
    case BOOT_STATE_SEC_GPU:
    case BOOT_STATE_SEC_SPU:
    case BOOT_STATE_SEC_CDROM:
    case BOOT_STATE_SEC_DMA:
    case BOOT_STATE_SEC_SIO:
    case BOOT_STATE_SEC_MDEC: {
      const PsxMachineSection* d = device_section(id);
      const uint64_t n = d ? d->bytes() : 0;
      return n > kDeviceSectionMin ? n : kDeviceSectionMin;
    }
    default: return 0;
  }
}

// The exact length a fixed section must have; 0 where it varies.
bool section_length_ok(uint32_t id, uint64_t len, char* why, size_t why_size) {
  uint64_t want = 0;
  switch (id) {
    case BOOT_STATE_SEC_CPU: want = kCpuBytes; break;
    case BOOT_STATE_SEC_RAM: want = kRamBytes; break;
    case BOOT_STATE_SEC_SCRATCHPAD: want = kScratchBytes; break;
    case BOOT_STATE_SEC_TIMERS: want = kTimersBytes; break;
    case BOOT_STATE_SEC_CYCLES: want = 8; break;
    case BOOT_STATE_SEC_VRAM: want = kVramBytes; break;
    case BOOT_STATE_SEC_SPU_RAM: want = spu_get_ram_bytes(); break;
    case BOOT_STATE_SEC_ICACHE: want = kIcacheWords * 4; break;
    case BOOT_STATE_SEC_IRQ:
      if (len == 8 || len == 12) return true;
      snprintf(why, why_size, "section 4 (interrupts) length %llu (want 8 or 12)", (unsigned long long)len);
      return false;
    case BOOT_STATE_SEC_DIRTY_RAM:
      if (len % 4 == 0) return true;
      snprintf(why, why_size, "section 14 (dirty_ram) length %llu (want a multiple of 4)", (unsigned long long)len);
      return false;
    case BOOT_STATE_SEC_MOD_MEMORY:
    case BOOT_STATE_SEC_MOD_GPU_DMA: {
      const uint32_t used = id == BOOT_STATE_SEC_MOD_MEMORY ? psx_mod_memory_snapshot_bytes()
                                                             : psx_mod_gpu_dma_memory_snapshot_bytes();
      if (len <= used) return true;
      snprintf(why, why_size, "section %u (%s) length %llu (the region holds %u)", id, section_name(id),
               (unsigned long long)len, used);
      return false;
    }
    default: return true;  // device sections: their readers decide
  }
  if (len == want) return true;
  snprintf(why, why_size, "section %u (%s) length %llu (want %llu)", id, section_name(id), (unsigned long long)len,
           (unsigned long long)want);
  return false;
}

struct SectionView {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  bool present = false;
};

// Device sections in the order they are applied (and put back).
constexpr uint32_t kRefusable[] = {BOOT_STATE_SEC_GPU,  BOOT_STATE_SEC_SPU,        BOOT_STATE_SEC_CDROM,
                                   BOOT_STATE_SEC_DMA,  BOOT_STATE_SEC_SIO,        BOOT_STATE_SEC_MDEC,
                                   BOOT_STATE_SEC_MOD_MEMORY, BOOT_STATE_SEC_MOD_GPU_DMA};
constexpr size_t kRefusableCount = sizeof kRefusable / sizeof kRefusable[0];

// What a refused load puts back; grown once and kept.
std::vector<uint8_t> s_backup[kRefusableCount];

uint32_t refusable_bytes(uint32_t id) {
  if (id == BOOT_STATE_SEC_MOD_MEMORY) return psx_mod_memory_snapshot_bytes();
  if (id == BOOT_STATE_SEC_MOD_GPU_DMA) return psx_mod_gpu_dma_memory_snapshot_bytes();
  const PsxMachineSection* d = device_section(id);
  return d ? d->bytes() : 0;
}
void refusable_write(uint32_t id, uint8_t* p) {
  if (id == BOOT_STATE_SEC_MOD_MEMORY) return psx_mod_memory_snapshot_write(p);
  if (id == BOOT_STATE_SEC_MOD_GPU_DMA) return psx_mod_gpu_dma_memory_snapshot_write(p);
  device_section(id)->write(p);
}
int refusable_read(uint32_t id, const uint8_t* p, uint32_t len) {
  if (id == BOOT_STATE_SEC_MOD_MEMORY) return psx_mod_memory_snapshot_read(p, len);
  if (id == BOOT_STATE_SEC_MOD_GPU_DMA) return psx_mod_gpu_dma_memory_snapshot_read(p, len);
  const PsxMachineSection* d = device_section(id);
  return d ? d->read(p, len) : 0;
}
void apply_timers(const uint8_t* p) {
  PsxTimersSnapshot t;
  for (int i = 0; i < 3; ++i) t.counts[i] = get_u16(p + 2 * i);
  for (int i = 0; i < 3; ++i) t.modes[i] = get_u32(p + 6 + 4 * i);
  for (int i = 0; i < 3; ++i) t.targets[i] = get_u16(p + 18 + 2 * i);
  for (int i = 0; i < 3; ++i) t.toggles[i] = get_u32(p + 24 + 4 * i);
  for (int i = 0; i < 3; ++i) t.prescaler_rem[i] = get_u32(p + 36 + 4 * i);
  timers_set_snapshot(t.counts, t.modes, t.targets, t.toggles, t.prescaler_rem);
}

}  // namespace

extern "C" {

void boot_state_append_reason(char* buf, size_t size, const char* reason) {
  if (!buf || size == 0 || !reason) return;
  size_t len = strnlen(buf, size);
  if (len + 1 >= size) return;
  if (len > 0) {
    buf[len++] = ',';
    buf[len] = '\0';
  }
  const size_t room = size - 1 - len;
  const size_t n = strnlen(reason, room);
  memcpy(buf + len, reason, n);
  buf[len + n] = '\0';
}

int boot_state_parse_header(const uint8_t* data, size_t len, BootStateHeader* out) {
  if (!data || !out || len < BOOT_STATE_HEADER_BYTES) return 0;
  out->magic = get_u32(data);
  out->version = get_u32(data + 4);
  out->bios_checksum = get_u32(data + 8);
  out->entry_pc = get_u32(data + 12);
  out->codegen_hash = get_u32(data + 16);
  out->abi_tag = int32_t(get_u32(data + 20));
  out->codegen_version = get_u32(data + 24);
  out->section_count = get_u32(data + 28);
  out->reserved = get_u32(data + 32);
  return 1;
}

int boot_state_check_buffer(const uint8_t* data, size_t len, uint32_t bios_checksum, uint32_t entry_pc,
                            char* reason, size_t reason_size) {
  if (reason && reason_size) reason[0] = '\0';
  if (!data || len < BOOT_STATE_HEADER_BYTES) {
    boot_state_append_reason(reason, reason_size, "missing_or_truncated");
    return 0;
  }
  if (len > BOOT_STATE_MAX_BYTES) {
    boot_state_append_reason(reason, reason_size, "too_large");
    return 0;
  }
  BootStateHeader h;
  if (!boot_state_parse_header(data, len, &h)) {
    boot_state_append_reason(reason, reason_size, "header_parse");
    return 0;
  }
  bool ok = true;
  char one[96];
  auto note = [&](bool bad) {
    if (!bad) return;
    ok = false;
    boot_state_append_reason(reason, reason_size, one);
  };
  snprintf(one, sizeof one, "magic=%08X(want %08X)", h.magic, BOOT_STATE_MAGIC);
  note(h.magic != BOOT_STATE_MAGIC);
  snprintf(one, sizeof one, "version=%u(want %u..%u)", h.version, BOOT_STATE_VERSION_MIN, BOOT_STATE_VERSION_MAX);
  note(h.version < BOOT_STATE_VERSION_MIN || h.version > BOOT_STATE_VERSION_MAX);
  snprintf(one, sizeof one, "bios=%08X(want %08X)", h.bios_checksum, bios_checksum);
  note(h.bios_checksum != bios_checksum);
  snprintf(one, sizeof one, "entry=%08X(want %08X)", h.entry_pc, entry_pc);
  note(h.entry_pc != entry_pc);
  snprintf(one, sizeof one, "codegen_hash=%08X(want %08X)", h.codegen_hash, BOOT_STATE_CODEGEN_HASH);
  note(h.codegen_hash != BOOT_STATE_CODEGEN_HASH);
  snprintf(one, sizeof one, "abi_tag=%d(want %d)", h.abi_tag, BOOT_STATE_ABI_TAG);
  note(h.abi_tag != BOOT_STATE_ABI_TAG);
  snprintf(one, sizeof one, "codegen_ver=%u(want %u)", h.codegen_version, BOOT_STATE_CODEGEN_VERSION);
  note(h.codegen_version != BOOT_STATE_CODEGEN_VERSION);
  return ok ? 1 : 0;
}

int boot_state_load_buffer(const uint8_t* data, size_t len, uint32_t bios_checksum, uint32_t entry_pc,
                           CPUState* cpu) {
  const double t0 = now_ms();
  char why[256];
  if (!boot_state_check_buffer(data, len, bios_checksum, entry_pc, why, sizeof why)) {
    reject(why);
    return 0;
  }
  if (!cpu) {
    reject("no CPU state to fill");
    return 0;
  }

  // Frame, size-check and inflate every section before touching the machine.
  const uint32_t count = get_u32(data + 28);
  SectionView view[kMaxId + 1];
  std::vector<uint8_t> inflated[kMaxId + 1];
  double inflate_ms = 0;
  size_t off = BOOT_STATE_HEADER_BYTES;
  for (uint32_t i = 0; i < count; ++i) {
    if (len - off < BOOT_STATE_SECTION_HEADER_BYTES) {
      snprintf(why, sizeof why, "truncated at section header %u of %u (offset %zu)", i + 1, count, off);
      reject(why);
      return 0;
    }
    const uint32_t id = get_u32(data + off);
    const uint32_t flag = get_u32(data + off + 4);
    const uint64_t plen = get_u64(data + off + 8);
    off += BOOT_STATE_SECTION_HEADER_BYTES;
    if (plen > BOOT_STATE_MAX_BYTES || plen > len - off) {
      snprintf(why, sizeof why, "section %u payload %llu bytes, %zu left", id, (unsigned long long)plen, len - off);
      reject(why);
      return 0;
    }
    const uint8_t* payload = data + off;
    off += size_t(plen);
    if (flag > 1) {
      snprintf(why, sizeof why, "section %u compressed flag %u", id, flag);
      reject(why);
      return 0;
    }
    const uint64_t max = section_max(id);
    if (max == 0) continue;  // not ours: skipped unread
    SectionView& v = view[id];
    if (flag == 1) {
      if (plen < 4) {
        snprintf(why, sizeof why, "section %u (%s) compressed payload of %llu bytes", id, section_name(id),
                 (unsigned long long)plen);
        reject(why);
        return 0;
      }
      const uint32_t ulen = get_u32(payload);
      if (ulen == 0 || ulen > max) {
        snprintf(why, sizeof why, "section %u (%s) uncompressed length %u (at most %llu)", id, section_name(id),
                 ulen, (unsigned long long)max);
        reject(why);
        return 0;
      }
      const double ti = now_ms();
      std::vector<uint8_t>& buf = inflated[id];
      buf.resize(ulen);
      uLongf got = ulen;
      const int zr = uncompress(buf.data(), &got, payload + 4, uLong(plen - 4));
      inflate_ms += now_ms() - ti;
      if (zr != Z_OK || got != ulen) {
        snprintf(why, sizeof why, "section %u (%s) inflate failed (zlib %d, %lu of %u bytes)", id,
                 section_name(id), zr, (unsigned long)got, ulen);
        reject(why);
        return 0;
      }
      v.data = buf.data();
      v.len = ulen;
    } else {
      if (plen > max) {
        snprintf(why, sizeof why, "section %u (%s) length %llu (at most %llu)", id, section_name(id),
                 (unsigned long long)plen, (unsigned long long)max);
        reject(why);
        return 0;
      }
      v.data = payload;
      v.len = uint32_t(plen);
    }
    v.present = true;
    if (!section_length_ok(id, v.len, why, sizeof why)) {
      reject(why);
      return 0;
    }
  }
  for (uint32_t id = 1; id <= 15; ++id) {
    if (!view[id].present) {
      snprintf(why, sizeof why, "section %u (%s) missing", id, section_name(id));
      reject(why);
      return 0;
    }
  }

  // What the device sections replace, and the small core values applied
  // before them, kept for a refusal.
  const uint32_t old_stat = psx_i_stat, old_mask = psx_i_mask;
  const uint32_t old_since_vblank = interrupts_get_cycles_since_vblank();
  const uint64_t old_cycles = psx_cycle_count;
  PsxTimersSnapshot old_timers;
  timers_get_snapshot(old_timers.counts, old_timers.modes, old_timers.targets, old_timers.toggles,
                      old_timers.prescaler_rem);
  for (size_t k = 0; k < kRefusableCount; ++k) {
    const uint32_t id = kRefusable[k];
    if (!view[id].present) continue;
    s_backup[k].resize(refusable_bytes(id));
    if (!s_backup[k].empty()) refusable_write(id, s_backup[k].data());
  }

  const double ta = now_ms();
  // The interrupt controller, root counters and cycle counter first: device
  // readers may measure their deadlines from them.
  {
    const SectionView& v = view[BOOT_STATE_SEC_IRQ];
    psx_i_stat = get_u32(v.data);
    psx_i_mask = get_u32(v.data + 4);
    interrupts_set_cycles_since_vblank(v.len >= 12 ? get_u32(v.data + 8) : 0);
  }
  apply_timers(view[BOOT_STATE_SEC_TIMERS].data);
  psx_cycle_count = get_u64(view[BOOT_STATE_SEC_CYCLES].data);

  for (size_t k = 0; k < kRefusableCount; ++k) {
    const uint32_t id = kRefusable[k];
    const SectionView& v = view[id];
    if (!v.present) continue;
    if (refusable_read(id, v.data, v.len)) continue;
    // Put back what was applied, newest first, then the core values.
    for (size_t j = k; j-- > 0;) {
      if (view[kRefusable[j]].present) refusable_read(kRefusable[j], s_backup[j].data(), uint32_t(s_backup[j].size()));
    }
    psx_i_stat = old_stat;
    psx_i_mask = old_mask;
    interrupts_set_cycles_since_vblank(old_since_vblank);
    timers_set_snapshot(old_timers.counts, old_timers.modes, old_timers.targets, old_timers.toggles,
                        old_timers.prescaler_rem);
    psx_cycle_count = old_cycles;
    snprintf(why, sizeof why, "section %u (%s) refused by its reader (%u bytes)", id, section_name(id), v.len);
    reject(why);
    return 0;
  }
  if (!view[BOOT_STATE_SEC_MOD_MEMORY].present) psx_mod_memory_snapshot_reset();
  if (!view[BOOT_STATE_SEC_MOD_GPU_DMA].present) psx_mod_gpu_dma_memory_snapshot_reset();

  // From here nothing can refuse.
  {
    const uint8_t* p = view[BOOT_STATE_SEC_CPU].data;
    uint32_t* words = cpu->gpr;
    for (uint32_t i = 0; i < kCpuWords; ++i) words[i] = get_u32(p + 4 * i);
    gte_canonicalize_cpu_state(cpu);
  }
  memcpy(memory_get_scratchpad_ptr(), view[BOOT_STATE_SEC_SCRATCHPAD].data, kScratchBytes);
  if (view[BOOT_STATE_SEC_ICACHE].present) {
    const uint8_t* p = view[BOOT_STATE_SEC_ICACHE].data;
    for (uint32_t i = 0; i < kIcacheWords; ++i) g_psx_icache_tv[i] = get_u32(p + 4 * i);
  }
  {
    const SectionView& v = view[BOOT_STATE_SEC_DIRTY_RAM];
    uint32_t words[kDirtyBitmapMax / 4];
    const uint32_t n = v.len / 4;
    for (uint32_t i = 0; i < n; ++i) words[i] = get_u32(v.data + 4 * i);
    dirty_ram_set_bitmap_words(words, n);
  }
  const double t_other = now_ms() - ta;

  double tr = now_ms();
  memcpy(memory_get_ram_ptr(), view[BOOT_STATE_SEC_RAM].data, kRamBytes);
  memory_note_ram_written(0, kRamBytes);
  psx_kernel_bless_note_range(0, kRamBytes);
  const double ram_ms = now_ms() - tr;

  tr = now_ms();
  {
    const SectionView& v = view[BOOT_STATE_SEC_VRAM];
    // The pixels may sit unaligned in the caller's buffer: the back end gets
    // them from the mirror or an aligned copy.
    const bool tracking = gpu_vram_dirty_tracking() && mirror_alloc();
    if (tracking) {
      memcpy(s_vram_mirror, v.data, kVramBytes);
      vram_mirror_rewritten();
      gr_vram_transfer_in(0, 0, kVramWidth, kVramHeight, reinterpret_cast<const uint16_t*>(s_vram_mirror));
      s_vram_mirror_valid = 1;
      gpu_vram_dirty_clear();
    } else {
      std::vector<uint16_t> px(kVramBytes / 2);
      memcpy(px.data(), v.data, kVramBytes);
      gr_vram_transfer_in(0, 0, kVramWidth, kVramHeight, px.data());
      s_vram_mirror_valid = 0;
    }
  }
  const double vram_ms = now_ms() - tr;

  tr = now_ms();
  uint8_t* spu_ram = spu_get_ram_ptr();
  if (spu_ram) {
    memcpy(spu_ram, view[BOOT_STATE_SEC_SPU_RAM].data, view[BOOT_STATE_SEC_SPU_RAM].len);
    spu_note_ram_written(0, uint32_t(view[BOOT_STATE_SEC_SPU_RAM].len));
  }
  const double spu_ms = now_ms() - tr;

  mod_runtime_after_savestate_load();
  overlay_watch_invalidate_after_ram_restore();

  const double total = now_ms() - t0;
  fprintf(stderr,
          "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
          "apply_other=%.1f total=%.1f ms (file=%zu)\n",
          inflate_ms, ram_ms, vram_ms, spu_ms, t_other, total,
          len);
  fflush(stderr);
  return 1;
}

int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu) {
  char why[600];
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (!f) {
    snprintf(why, sizeof why, "missing %s", path ? path : "(null)");
    reject(why);
    return 0;
  }
  if (fseek(f, 0, SEEK_END) != 0) {
    fclose(f);
    return 0;
  }
  const long size = ftell(f);
  if (size < long(BOOT_STATE_HEADER_BYTES) || size > long(BOOT_STATE_MAX_BYTES)) {
    fclose(f);
    snprintf(why, sizeof why, "bad size %ld for %s", size, path);
    reject(why);
    return 0;
  }
  if (fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return 0;
  }
  uint8_t* buf = static_cast<uint8_t*>(malloc(size_t(size)));
  if (!buf) {
    fclose(f);
    return 0;
  }
  const bool read = fread(buf, 1, size_t(size), f) == size_t(size);
  fclose(f);
  const int ok = read ? boot_state_load_buffer(buf, size_t(size), bios_checksum, entry_pc, cpu) : 0;
  free(buf);
  return ok;
}

int boot_state_save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                           size_t* out_len) {
  return save_buffer(cpu, bios_checksum, entry_pc, out, out_len, 0);
}

int boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                               size_t* out_len) {
  return save_buffer(cpu, bios_checksum, entry_pc, out, out_len, 1);
}

int boot_state_snap_save(void* user, uint32_t /*tick*/, BootStatePut put, void* sink) {
  auto* a = static_cast<BootStateSnapArgs*>(user);
  if (!a) return 0;
  return save_stream(a->cpu, a->bios_checksum, a->entry_pc, put, sink, &a->bytes, a->share_ram);
}

int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path) {
  if (!path || !*path) return 0;
  uint8_t* data = nullptr;
  size_t len = 0;
  if (!save_buffer(cpu, bios_checksum, entry_pc, &data, &len, 0)) return 0;
  const bool ok = write_file_atomically(path, data, len);
  free(data);
  return ok ? 1 : 0;
}

uint32_t boot_state_last_vram_dirty_rows(void) { return s_last_vram_dirty_rows; }
int boot_state_last_vram_incremental(void) { return s_last_vram_incremental; }

void boot_state_vram_mirror_reset(void) {
  s_vram_mirror_valid = 0;
  s_last_vram_dirty_rows = 512;
  s_last_vram_incremental = 0;
}

void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc) {
  s_capture_path[0] = '\0';
  if (path) {
    strncpy(s_capture_path, path, sizeof s_capture_path - 1);
    s_capture_path[sizeof s_capture_path - 1] = '\0';
  }
  s_capture_checksum = bios_checksum;
  s_capture_entry_pc = entry_pc;
}

void boot_state_trigger_capture(CPUState* cpu) {
  if (!s_capture_path[0]) return;
  char path[sizeof s_capture_path];
  memcpy(path, s_capture_path, sizeof path);
  s_capture_path[0] = '\0';  // one capture per arming, whatever the outcome
  boot_state_save(cpu, s_capture_checksum, s_capture_entry_pc, path);
}

}  // extern "C"
