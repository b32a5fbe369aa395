// Machine-state digests and snapshot ring I/O (see netplay_state_digest.h).
// State owned: scratch buffers that only grow (one per use, so a digest never
// overwrites another's bytes mid-way), the SPU-registers-only switch read
// once, the snapshot save telemetry, and the RAM and sound RAM digests'
// page CRCs (each equal to its page's bytes as of the last digest; pages
// written since are the memory's write reader's to tell). A digest is one
// running CRC-32 over its ranges; a 32-bit part fed into another digest goes
// in as its four little-endian bytes (the machine is little-endian, so in
// memory order).
#include "netplay/digest/netplay_state_digest.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/machine/timers.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/cdrom/mdec.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "ui/boot_state.h"

namespace {

struct Scratch {
  uint8_t* data;
  size_t size;
};

Scratch s_shared, s_cdrom, s_gpu, s_sio, s_sio_parts;

// The scratch grown to n bytes; null when growing failed.
uint8_t* grow(Scratch& s, size_t n) {
  if (n <= s.size && s.data) return s.data;
  void* p = realloc(s.data, n ? n : 1);
  if (!p) return nullptr;
  s.data = static_cast<uint8_t*>(p);
  s.size = n;
  return s.data;
}

struct Crc {
  uint32_t r = 0xFFFFFFFFu;
  void add(const void* p, size_t n) {
    if (p && n) r = crc32_update(r, p, n);
  }
  void word(uint32_t v) { add(&v, 4); }
  uint32_t done() const { return ~r; }
};

// A device snapshot written into the scratch: its size (0 for none or when
// the scratch could not grow).
template <typename Size, typename Write>
uint32_t snapshot(Scratch& s, Size size_fn, Write write_fn) {
  const long n = long(size_fn());
  if (n <= 0) return 0;
  uint8_t* p = grow(s, size_t(n));
  if (!p) return 0;
  write_fn(p);
  return uint32_t(n);
}

uint32_t snapshot_crc(Scratch& s, uint32_t (*size_fn)(void), void (*write_fn)(uint8_t*)) {
  const uint32_t n = snapshot(s, size_fn, write_fn);
  return n ? crc32_compute(s.data, n) : 0;
}

uint32_t cdrom_crc() { return snapshot_crc(s_cdrom, cdrom_snapshot_bytes, cdrom_snapshot_write); }
uint32_t spu_crc() { return snapshot_crc(s_shared, spu_snapshot_bytes, spu_snapshot_write); }
uint32_t mdec_crc() { return snapshot_crc(s_shared, mdec_snapshot_bytes, mdec_snapshot_write); }
uint32_t dma_crc() { return snapshot_crc(s_shared, dma_snapshot_bytes, dma_snapshot_write); }

bool spu_regs_only() {
  static int cached = -1;
  if (cached < 0) {
    const char* v = getenv("PSX_RB_SPU_DIG_REGS_ONLY");
    cached = v && strcmp(v, "1") == 0 ? 1 : 0;
    if (cached)
      fprintf(stderr, "tarnwheel: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in spu/aux)\n");
  }
  return cached == 1;
}

// The five sub-section ends, when they rise and end at the snapshot size.
bool sio_ends(uint32_t n, uint32_t ends[5]) {
  sio_snapshot_section_ends(ends);
  uint32_t prev = 0;
  for (int i = 0; i < 5; i++) {
    if (ends[i] < prev) return false;
    prev = ends[i];
  }
  return ends[4] == n;
}

double mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// A memory's CRC from a CRC per 4 KiB page (each from a register of 0).
// The register is linear in what it reads: after the whole memory it is
// the starting register shifted over all of it, XOR each page's CRC
// shifted over the bytes after that page. That XOR (`pages_term`) is kept,
// and a page written since the last digest changes it by its old and new
// CRC XORed and shifted: only written pages are read again, and each costs
// one carry-less multiply more. The first take names every page (a reader
// starts with all written; one not opened always gets all), so every page
// CRC is set before it is used.
template <uint32_t Pages>
struct PagedCrc {
  int reader = -2;  // the memory's write reader, opened at the first digest
  uint32_t all_key = 0;  // shift over the whole memory
  uint32_t after_key[Pages];  // shift over the bytes after page p (unused for the last)
  uint32_t page[Pages];
  uint32_t pages_term = 0;
};

// Re-reads the pages written since the last call; true when there were any.
template <uint32_t Pages, typename Open, typename Take>
bool paged_refresh(PagedCrc<Pages>& c, const uint8_t* mem, Open open, Take take) {
  if (c.reader == -2) {
    c.reader = open();
    c.all_key = crc32_shift_key(uint64_t(Pages) * 4096);
    for (uint32_t p = 0; p + 1 < Pages; p++) c.after_key[p] = crc32_shift_key(uint64_t(Pages - 1 - p) * 4096);
  }
  uint32_t written[Pages / 32];
  take(c.reader, written);
  bool any = false;
  for (uint32_t w = 0; w < Pages / 32; w++) {
    for (uint32_t bits = written[w]; bits; bits &= bits - 1) {
      const uint32_t p = w * 32 + uint32_t(__builtin_ctz(bits));
      const uint32_t now = crc32_update(0, mem + size_t(p) * 4096, 4096);
      const uint32_t delta = now ^ c.page[p];
      c.page[p] = now;
      if (delta) c.pages_term ^= p + 1 < Pages ? crc32_shift(delta, c.after_key[p]) : delta;
      any = true;
    }
  }
  return any;
}

// The running register r advanced over the whole memory.
template <uint32_t Pages>
uint32_t paged_join(const PagedCrc<Pages>& c, uint32_t r) {
  return crc32_shift(r, c.all_key) ^ c.pages_term;
}

// RAM's CRC-32, kept while no page was written. Checked against a whole
// pass in debug builds.
PagedCrc<PSX_RAM_SIZE / 4096> s_ram_crc;
uint32_t s_ram_crc_value = 0;

uint32_t ram_crc(const uint8_t* ram) {
  if (paged_refresh(s_ram_crc, ram, memory_ram_writes_open, memory_ram_writes_take))
    s_ram_crc_value = ~paged_join(s_ram_crc, 0xFFFFFFFFu);
  assert(s_ram_crc_value == crc32_compute(ram, PSX_RAM_SIZE));
  return s_ram_crc_value;
}

// Sound RAM (0x80000 bytes) fed into a running register.
constexpr uint32_t kSpuRamBytes = 0x80000;
PagedCrc<kSpuRamBytes / 4096> s_spu_ram_crc;
static_assert(kSpuRamBytes / 4096 / 32 == SPU_RAM_PAGE_WORDS, "one bit per sound RAM page");

uint32_t spu_ram_crc_update(uint32_t r, const uint8_t* sram) {
  paged_refresh(s_spu_ram_crc, sram, spu_ram_writes_open, spu_ram_writes_take);
  const uint32_t joined = paged_join(s_spu_ram_crc, r);
  assert(joined == crc32_update(r, sram, kSpuRamBytes));
  return joined;
}

struct SnapTelemetry {
  uint32_t saves;
  double total_ms;
  uint64_t total_bytes;
  uint64_t total_dirty_rows;
  uint32_t incremental;
};
SnapTelemetry s_tele;

}  // namespace

extern "C" {

void netplay_core_digest_parts(const CPUState* cpu, uint32_t out[6]) {
  if (!out) return;
  memset(out, 0, 6 * sizeof(uint32_t));
  if (!cpu) return;
  Crc c;
  c.add(cpu->gpr, sizeof cpu->gpr);
  c.word(cpu->pc);
  c.word(cpu->hi);
  c.word(cpu->lo);
  c.word(cpu->cop0[PSX_COP0_SR]);
  c.word(cpu->cop0[PSX_COP0_CAUSE]);
  c.word(cpu->cop0[PSX_COP0_EPC]);
  c.add(cpu->gte_data, sizeof cpu->gte_data);
  c.add(cpu->gte_ctrl, sizeof cpu->gte_ctrl);
  out[0] = c.done();

  Crc s;
  const uint64_t cycles = psx_cycle_count;
  s.add(&cycles, 8);
  s.word(psx_i_stat);
  s.word(psx_i_mask);
  s.word(interrupts_get_cycles_since_vblank());
  s.add(g_psx_icache_tv, sizeof g_psx_icache_tv);
  out[1] = s.done();

  PsxTimersSnapshot t{};
  timers_get_snapshot(t.counts, t.modes, t.targets, t.toggles, t.prescaler_rem);
  Crc tc;
  tc.add(t.counts, sizeof t.counts);
  tc.add(t.modes, sizeof t.modes);
  tc.add(t.targets, sizeof t.targets);
  tc.add(t.toggles, sizeof t.toggles);
  tc.add(t.prescaler_rem, sizeof t.prescaler_rem);
  out[2] = tc.done();

  const uint8_t* ram_p = memory_get_ram_ptr();
  out[3] = ram_p ? ram_crc(ram_p) : 0;

  const uint32_t words = dirty_ram_get_bitmap_word_count();
  if (words) {
    Crc d;
    for (uint32_t i = 0; i < words; i++) d.word(dirty_ram_get_bitmap_word(i));
    out[4] = d.done();
  }

  Crc all;
  for (int i = 0; i < 5; i++) all.word(out[i]);
  out[5] = all.done();
}

uint32_t netplay_core_digest(const CPUState* cpu) {
  if (!cpu) return 0;
  uint32_t parts[6];
  netplay_core_digest_parts(cpu, parts);
  return parts[5];
}

uint32_t netplay_cdrom_digest(void) { return cdrom_crc(); }

uint32_t netplay_av_digest(void) {
  Crc c;
  const uint32_t n = snapshot(s_gpu, gpu_snapshot_bytes, [](uint8_t* p) { gpu_snapshot_write(p); });
  if (n) c.add(s_gpu.data, n);
  const uint16_t* vram = gpu_get_vram_ptr();
  if (vram) c.add(vram, 1024u * 512u * 2u);
  return c.done();
}

uint32_t netplay_spu_regs_digest(void) { return spu_crc(); }

uint32_t netplay_spu_digest(void) {
  const bool regs_only = spu_regs_only();
  Crc c;
  c.word(spu_crc());
  const uint8_t* sram = regs_only ? nullptr : spu_get_ram();
  if (sram && spu_get_ram_bytes() == kSpuRamBytes) c.r = spu_ram_crc_update(c.r, sram);
  else if (sram) c.add(sram, kSpuRamBytes);
  return c.done();
}

uint32_t netplay_mdec_digest(void) { return mdec_crc(); }

uint32_t netplay_aux_digest(void) {
  Crc c;
  c.word(netplay_spu_digest());
  c.word(mdec_crc());
  return c.done();
}

uint32_t netplay_spad_digest(void) {
  const uint8_t* p = memory_get_scratchpad_ptr();
  return p ? crc32_compute(p, 1024) : 0;
}

uint32_t netplay_dma_digest(void) { return dma_crc(); }

// The serial port writes its sub-sections as registers, pads, card machines,
// transfer state, interrupt description and rumble: the pads are the second.
constexpr int kSioPadsPart = 1;

uint32_t netplay_sio_digest(void) {
  const uint32_t n = snapshot(s_sio, sio_snapshot_bytes, sio_snapshot_write);
  if (!n) return 0;
  uint32_t ends[5];
  if (!sio_ends(n, ends)) return crc32_compute(s_sio.data, n);
  const uint32_t pads_from = ends[kSioPadsPart - 1], pads_to = ends[kSioPadsPart];
  Crc c;
  c.add(s_sio.data, pads_from);
  c.add(s_sio.data + pads_to, n - pads_to);
  return c.done();
}

void netplay_sio_digest_parts(uint32_t out[5]) {
  if (!out) return;
  memset(out, 0, 5 * sizeof(uint32_t));
  const uint32_t n = snapshot(s_sio_parts, sio_snapshot_bytes, sio_snapshot_write);
  if (!n) return;
  uint32_t ends[5];
  if (!sio_ends(n, ends)) return;
  uint32_t from = 0;
  for (int i = 0; i < 5; i++) {
    out[i] = crc32_compute(s_sio_parts.data + from, ends[i] - from);
    from = ends[i];
  }
}

uint32_t netplay_baseline_ext_digest(void) {
  Crc c;
  c.word(netplay_aux_digest());
  c.word(cdrom_crc());
  c.word(netplay_spad_digest());
  c.word(dma_crc());
  c.word(netplay_sio_digest());
  return c.done();
}

uint32_t netplay_master_digest(const CPUState* cpu) {
  if (!cpu) return 0;
  Crc c;
  c.word(netplay_core_digest(cpu));
  c.word(cdrom_crc());
  return c.done();
}

int netplay_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const CPUState* cpu, uint32_t bios_checksum,
                           uint32_t entry_pc) {
  if (!ring || !cpu) return 0;
  const double t0 = mono_ms();
  BootStateSnapArgs args{cpu, bios_checksum, entry_pc, 0, 1};
  const RbeSnapCallbacks cb{&args, boot_state_snap_save, nullptr};
  if (!rbe_snap_ring_save(ring, tick, &cb)) return 0;
  const double ms = mono_ms() - t0;
  const size_t len = args.bytes;
  const uint32_t rows = boot_state_last_vram_dirty_rows();
  const int incr = boot_state_last_vram_incremental() ? 1 : 0;
  SnapTelemetry& t = s_tele;
  t.saves++;
  t.total_ms += ms;
  t.total_bytes += len;
  t.total_dirty_rows += rows;
  t.incremental += uint32_t(incr);
  if (t.saves % 64 == 0) {
    const double n = double(t.saves);
    fprintf(stderr,
            "tarnwheel: rb snap tele n=%u last=%.2fms avg=%.2fms bytes=%zu avg_bytes=%.0f dirty_rows=%u incr=%d "
            "(avg_dirty=%.1f incr%%=%.0f) ring_bytes=%llu\n",
            t.saves, ms, t.total_ms / n, len, double(t.total_bytes) / n, rows, incr, double(t.total_dirty_rows) / n,
            100.0 * double(t.incremental) / n, static_cast<unsigned long long>(rbe_snap_ring_bytes(ring)));
  }
  return 1;
}

int netplay_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios_checksum,
                           uint32_t entry_pc) {
  if (!ring || !cpu) return 0;
  uint64_t size = 0;
  const uint8_t* data = rbe_snap_ring_peek(ring, tick, &size);
  if (!data || !size) return 0;
  return boot_state_load_buffer(data, size_t(size), bios_checksum, entry_pc, cpu);
}

}  // extern "C"
