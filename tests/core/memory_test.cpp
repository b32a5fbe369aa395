#include "core/machine/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/data_shards.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/interrupts.h"
#include "core/machine/timers.h"
#include "core/hooks/diag_hooks.h"
#include "devices/dma/dma.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/overlay_loader.h"
#include "tests/support/bus_accessors.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

// The serial port's answer on holding I_MASK bit 7 (a card transfer in
// flight); -1 asks the real one.
static int g_card_hold = -1;
extern "C" int __real_sio_card_should_hold_imask_bit7(void);
extern "C" int __wrap_sio_card_should_hold_imask_bit7(void) {
  return g_card_hold < 0 ? __real_sio_card_should_hold_imask_bit7() : g_card_hold;
}

// Whether the game has started; -1 asks the real function trace.
static int g_game_started = -1;
extern "C" int __real_fntrace_is_game_started(void);
extern "C" int __wrap_fntrace_is_game_started(void) {
  return g_game_started < 0 ? __real_fntrace_is_game_started() : g_game_started;
}

// Calls of the store observers that do nothing yet, counted.
static uint64_t g_shard_notes = 0, g_ls_writes = 0, g_write_checks = 0;
extern "C" void __real_ds_note_write(uint32_t address, uint32_t width);
extern "C" void __wrap_ds_note_write(uint32_t address, uint32_t width) {
  g_shard_notes++;
  __real_ds_note_write(address, width);
}
extern "C" void __real_ls_write_hook(uint32_t address, unsigned width, uint32_t value);
extern "C" void __wrap_ls_write_hook(uint32_t address, unsigned width, uint32_t value) {
  g_ls_writes++;
  __real_ls_write_hook(address, width, value);
}
extern "C" void __real_debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t);
extern "C" void __wrap_debug_server_trace_write_check(uint32_t address, uint32_t old_value, uint32_t new_value,
                                                      uint32_t width) {
  g_write_checks++;
  __real_debug_server_trace_write_check(address, old_value, new_value, width);
}

// Calls of the load observers, counted.
static uint64_t g_shard_reads = 0, g_ls_reads = 0, g_read_watch_hits = 0;
extern "C" void __real_ds_note_read(uint32_t address, uint32_t width);
extern "C" void __wrap_ds_note_read(uint32_t address, uint32_t width) {
  g_shard_reads++;
  __real_ds_note_read(address, width);
}
extern "C" uint32_t __real_ls_read_hook(uint32_t address, unsigned width, uint32_t value);
extern "C" uint32_t __wrap_ls_read_hook(uint32_t address, unsigned width, uint32_t value) {
  g_ls_reads++;
  return __real_ls_read_hook(address, width, value);
}
extern "C" void __real_debug_server_trace_ram_read_watch(uint32_t, uint32_t, const uint8_t*);
extern "C" void __wrap_debug_server_trace_ram_read_watch(uint32_t offset, uint32_t value, const uint8_t* ram) {
  g_read_watch_hits++;
  __real_debug_server_trace_ram_read_watch(offset, value, ram);
}

namespace {

struct Counters {
  uint64_t kseg2_r, kseg2_w, open_r, open_w, mmio, stores, vblank_acks;
  static Counters now() {
    return {g_kseg2_ignored_reads, g_kseg2_ignored_writes, g_io_openbus_reads, g_io_openbus_writes,
            g_mmio_access_count,   g_guest_store_count,    g_vblank_ack_count};
  }
  bool operator==(const Counters&) const = default;
};

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    bios_ = make_bios(7);
    write_file(dir_ / "bios.bin", bios_);
    memory_set_sr_ptr(nullptr);
    memory_init((dir_ / "bios.bin").c_str());
  }
  void TearDown() override { memory_set_sr_ptr(nullptr); }

  TempDir dir_;
  Bytes bios_;
};

uint32_t read(unsigned width, uint32_t a) {
  return width == 4 ? psx_read_word(a) : width == 2 ? psx_read_half(a) : psx_read_byte(a);
}
void write(unsigned width, uint32_t a, uint32_t v) {
  if (width == 4) psx_write_word(a, v);
  else if (width == 2) psx_write_half(a, v);
  else psx_write_byte(a, v);
}

// The front ends as C callers and the CPU record's accessors reach them:
// the exported functions, not the copies inlined into C++ callers.
uint32_t (*volatile g_read_fn[3])(uint32_t) = {psx_read_byte, psx_read_half, psx_read_word};
void (*volatile g_write_fn[3])(uint32_t, uint32_t) = {psx_write_byte, psx_write_half, psx_write_word};
unsigned width_slot(unsigned width) { return width == 4 ? 2 : width - 1; }

// The three ways in: the inlined front ends, the exported ones, and a CPU
// record wired to the bus as the machine wires it, through
// psx_record_read/psx_record_write (the common access inline, the rest
// through the record's pointers).
enum class Path { kInline, kExported, kRecord };
const char* path_name(Path p) { return p == Path::kInline ? " inline" : p == Path::kExported ? " exported" : " record"; }
CPUState bus_record() {
  CPUState cpu{};
  tw_test::attach_bus_accessors(cpu);
  return cpu;
}
uint32_t read(Path path, unsigned width, uint32_t a) {
  if (path == Path::kExported) return g_read_fn[width_slot(width)](a);
  if (path == Path::kInline) return read(width, a);
  const CPUState cpu = bus_record();
  return width == 4 ? psx_record_read<4>(&cpu, a) : width == 2 ? psx_record_read<2>(&cpu, a) : psx_record_read<1>(&cpu, a);
}
void write(Path path, unsigned width, uint32_t a, uint32_t v) {
  if (path == Path::kExported) {
    g_write_fn[width_slot(width)](a, v);
  } else if (path == Path::kInline) {
    write(width, a, v);
  } else {
    const CPUState cpu = bus_record();
    if (width == 4) psx_record_write<4>(&cpu, a, v);
    else if (width == 2) psx_record_write<2>(&cpu, a, v);
    else psx_record_write<1>(&cpu, a, v);
  }
}

TEST_F(Bus, RamIsMirroredAcrossSegmentsAndTheFirst8MiB) {
  psx_write_word(0x80000004, 0xCAFEBABE);
  for (uint32_t a : {0x00000004u, 0x80000004u, 0xA0000004u, 0xA0200004u, 0x80400004u, 0x00600004u,
                     0x20000004u}) {
    EXPECT_EQ(psx_read_word(a), 0xCAFEBABEu) << std::hex << a;
  }
  EXPECT_EQ(psx_read_half(0xA0200006), 0xCAFEu);
  EXPECT_EQ(psx_read_byte(0x00200005), 0xBAu);
  EXPECT_EQ(memory_get_ram_ptr()[4], 0xBE);

  // Beyond the mirrors: nothing there and nothing counted.
  const Counters before = Counters::now();
  EXPECT_EQ(psx_read_word(0x00800000), 0u);
  EXPECT_EQ(psx_read_byte(0x80B00000), 0u);
  EXPECT_EQ(Counters::now(), before);
}

TEST_F(Bus, ScratchpadAndBiosImage) {
  psx_write_word(0x1F800000, 0x11223344);
  psx_write_half(0x9F8003FE, 0xBEEF);
  EXPECT_EQ(psx_read_word(0x9F800000), 0x11223344u);
  EXPECT_EQ(psx_read_half(0x1F8003FE), 0xBEEFu);
  EXPECT_EQ(memory_get_scratchpad_ptr()[0], 0x44);
  EXPECT_EQ(psx_read_word(0x1F800400), 0u);  // past the scratchpad

  EXPECT_EQ(psx_read_word(0xBFC00000), load_le32(&bios_[0]));
  EXPECT_EQ(psx_read_word(0x9FC7FFFC), load_le32(&bios_[524284]));
  EXPECT_EQ(psx_read_byte(0x1FC00101), bios_[0x101]);
  const uint64_t stores = g_guest_store_count;
  psx_write_word(0xBFC00000, 0);
  EXPECT_EQ(psx_read_word(0xBFC00000), load_le32(&bios_[0]));  // read only
  EXPECT_EQ(g_guest_store_count, stores + 1);

  uint32_t sum = 0;
  for (size_t i = 0; i < bios_.size(); i += 4) sum += load_le32(&bios_[i]);
  EXPECT_EQ(memory_get_bios_checksum(), sum);
}

TEST_F(Bus, Kseg2IsIgnoredExceptTheCacheControlWord) {
  Counters c = Counters::now();
  EXPECT_EQ(psx_read_word(0xC0000000), 0u);
  EXPECT_EQ(psx_read_byte(0xFFFFFFFF), 0u);
  psx_write_half(0xE0000000, 1);
  EXPECT_EQ(g_kseg2_ignored_reads, c.kseg2_r + 2);
  EXPECT_EQ(g_kseg2_ignored_writes, c.kseg2_w + 1);

  psx_write_word(0xFFFE0130, 0x0001E988);
  EXPECT_EQ(psx_read_word(0xFFFE0130), 0x0001E988u);
  c = Counters::now();
  EXPECT_EQ(psx_read_half(0xFFFE0130), 0u);  // only words reach it
  EXPECT_EQ(g_kseg2_ignored_reads, c.kseg2_r + 1);
}

// One row per register window and width: does it reach a register, or is
// it open bus (counted), or silently nothing?
struct IoCase {
  unsigned width;
  uint32_t address;
  int load_open;   // 1 counted open bus, 0 reaches a register or uncounted
  int store_open;
};

TEST_F(Bus, IoDecodeCountsAccessesAndOpenBusAsTheMapSays) {
  const IoCase cases[] = {
      {4, 0x1F801000, 0, 0}, {2, 0x1F80103E, 0, 0}, {1, 0x1F801013, 0, 0},  // memory control
      {4, 0x1F801040, 0, 0}, {2, 0x1F80105A, 0, 0}, {1, 0x1F801048, 0, 0},  // serial port
      {1, 0x1F801050, 1, 0},                                                // byte load only to 0x4F
      {4, 0x1F801060, 0, 0}, {4, 0x1F801064, 1, 1}, {1, 0x1F801063, 0, 0},  // RAM size
      {4, 0x1F801070, 0, 0}, {4, 0x1F801072, 1, 1}, {2, 0x1F801072, 0, 0},  // I_STAT
      {2, 0x1F801073, 1, 1}, {1, 0x1F801073, 0, 0},
      {4, 0x1F801074, 0, 0}, {2, 0x1F801077, 1, 1}, {1, 0x1F801077, 0, 0},  // I_MASK
      {4, 0x1F801080, 0, 0}, {2, 0x1F8010F6, 0, 0}, {1, 0x1F8010FF, 1, 1},  // DMA (unused word counted by DMA)
      {4, 0x1F801100, 0, 0}, {2, 0x1F801124, 0, 0}, {1, 0x1F801100, 1, 0},  // root counters
      {4, 0x1F801800, 0, 0}, {2, 0x1F801802, 1, 1}, {1, 0x1F801803, 0, 0},  // CD-ROM
      {4, 0x1F801810, 0, 0}, {2, 0x1F801810, 1, 1}, {1, 0x1F801810, 1, 1},  // GP0 / GPUREAD
      {4, 0x1F801814, 0, 0}, {2, 0x1F801814, 1, 1}, {1, 0x1F801817, 1, 1},  // GP1 / GPUSTAT
      {4, 0x1F801820, 0, 0}, {4, 0x1F801824, 0, 0}, {4, 0x1F801822, 1, 1},  // MDEC
      {2, 0x1F801826, 0, 0}, {1, 0x1F801821, 0, 0},
      {4, 0x1F801C00, 0, 0}, {2, 0x1F801DAA, 0, 0}, {1, 0x1F801C00, 1, 1},  // SPU
      {4, 0x1F802000, 0, 0}, {2, 0x1F802041, 1, 1}, {1, 0x1F802FFF, 0, 0},  // expansion 2
      {4, 0x1F801130, 1, 1}, {2, 0x1F801400, 1, 1}, {1, 0x1F803FFF, 1, 1},  // holes
  };
  for (const IoCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << " at 0x" << std::hex << c.address);
    Counters before = Counters::now();
    const uint32_t v = read(c.width, 0xA0000000u | c.address);
    EXPECT_EQ(g_mmio_access_count, before.mmio + 1);
    EXPECT_EQ(g_io_openbus_reads, before.open_r + static_cast<uint64_t>(c.load_open));
    if (c.load_open) {
      EXPECT_EQ(v, 0u);
    }
    if (c.address == 0x1F801070 || c.address == 0x1F801072 || c.address == 0x1F801073 ||
        c.address == 0x1F801074 || c.address == 0x1F801077)
      continue;  // writes there acknowledge or mask; covered below
    before = Counters::now();
    write(c.width, c.address, 0);
    EXPECT_EQ(g_mmio_access_count, before.mmio + 1);
    EXPECT_EQ(g_io_openbus_writes, before.open_w + static_cast<uint64_t>(c.store_open));
  }
}

TEST_F(Bus, PlainRegistersMergeSubWordStores) {
  psx_write_word(0x1F801010, 0x11223344);
  psx_write_byte(0x1F801012, 0xAB);
  psx_write_half(0x1F801010, 0xCDEF);
  EXPECT_EQ(psx_read_word(0x1F801010), 0x11ABCDEFu);
  EXPECT_EQ(psx_read_half(0x1F801012), 0x11ABu);
  EXPECT_EQ(psx_read_byte(0x1F801013), 0x11u);

  psx_write_word(0x1F801060, 0x00000B88);
  psx_write_byte(0x1F801061, 0x0C);
  EXPECT_EQ(psx_read_word(0x1F801060), 0x00000C88u);
  EXPECT_EQ(psx_read_half(0x1F801062), 0u);
}

// Devices see a half or byte access in the lane its address selects: the
// DMA controller changes only that lane, the root counters merge a byte
// into the register they read back.
TEST_F(Bus, DeviceRegistersTakeSubWordAccessesInTheirLanes) {
  dma_init();
  psx_write_word(0x1F801090, 0x00123456);  // channel 1 MADR
  psx_write_half(0x1F801092, 0x0078);
  psx_write_byte(0x1F801090, 0x9A);
  EXPECT_EQ(psx_read_word(0x1F801090), 0x0078349Au);
  EXPECT_EQ(psx_read_half(0x1F801092), 0x0078u);
  EXPECT_EQ(psx_read_byte(0x1F801091), 0x34u);

  timers_init();
  psx_write_word(0x1F801108, 0x1234);  // counter 0 target
  psx_write_byte(0x1F801109, 0x56);
  EXPECT_EQ(psx_read_half(0x1F801108), 0x5634u);
  psx_write_byte(0x1F801108, 0x78);
  EXPECT_EQ(psx_read_word(0x1F801108), 0x5678u);
}

TEST_F(Bus, IstatAcknowledgeClearsOnlyWrittenZeroBitsBelow11) {
  psx_i_stat = 0xFFFFFFFFu;
  const uint64_t acks = g_vblank_ack_count;
  psx_write_byte(0x1F801070, 0xFE);
  EXPECT_EQ(psx_i_stat, 0xFFFFFFFEu);
  EXPECT_EQ(g_vblank_ack_count, acks + 1);
  psx_write_byte(0x1F801070, 0xFE);  // bit 0 already clear: no second count
  EXPECT_EQ(g_vblank_ack_count, acks + 1);

  psx_write_byte(0x1F801071, 0xFB);  // bit 10
  EXPECT_EQ(psx_i_stat, 0xFFFFFBFEu);
  psx_write_half(0x1F801072, 0);  // lanes above bit 15: nothing to acknowledge
  EXPECT_EQ(psx_i_stat, 0xFFFFFBFEu);
  psx_write_word(0x1F801070, 0);
  EXPECT_EQ(psx_i_stat, 0xFFFFF800u);  // bits 11 and up survive
  EXPECT_EQ(psx_read_word(0x1F801070), 0xFFFFF800u);
  EXPECT_EQ(psx_read_half(0x1F801072), 0xFFFFu);
}

TEST_F(Bus, ImaskWritesAreMaskedTracedAndCountBit7) {
  uint32_t idx0 = 0;
  uint64_t n0 = 0;
  memory_get_imask_trace(&idx0, &n0);
  const uint32_t sets = memory_get_imask_bit7_set_count();
  const uint32_t clears = memory_get_imask_bit7_clear_count();

  psx_write_word(0x1F801074, 0xFFFFFFFF);
  EXPECT_EQ(psx_i_mask, 0x7FFu);
  EXPECT_EQ(psx_read_word(0x1F801074), 0x7FFu);
  psx_write_byte(0x1F801075, 0x00);  // bits 8..10 only
  EXPECT_EQ(psx_i_mask, 0x0FFu);
  psx_write_half(0x1F801074, 0x0005);  // clears bit 7 (no card transfer)
  EXPECT_EQ(psx_i_mask, 0x005u);

  uint32_t idx = 0;
  uint64_t n = 0;
  const PsxImaskTraceRecord* ring = memory_get_imask_trace(&idx, &n);
  ASSERT_EQ(n, n0 + 3);
  EXPECT_EQ(idx, (idx0 + 3) % PSX_IMASK_TRACE_SIZE);
  const PsxImaskTraceRecord& first = ring[idx0];
  EXPECT_EQ(first.old_mask, 0u);
  EXPECT_EQ(first.new_mask, 0x7FFu);
  EXPECT_EQ(first.width, 32);
  EXPECT_EQ(first.bit7_set, 1);
  const PsxImaskTraceRecord& second = ring[(idx0 + 1) % PSX_IMASK_TRACE_SIZE];
  EXPECT_EQ(second.width, 8);
  EXPECT_EQ(second.bit7_set + second.bit7_cleared, 0);
  const PsxImaskTraceRecord& third = ring[(idx0 + 2) % PSX_IMASK_TRACE_SIZE];
  EXPECT_EQ(third.width, 16);
  EXPECT_EQ(third.bit7_cleared, 1);
  EXPECT_EQ(memory_get_imask_bit7_set_count(), sets + 1);
  EXPECT_EQ(memory_get_imask_bit7_clear_count(), clears + 1);
}

TEST_F(Bus, CardTransferKeepsImaskBit7AndItsPendingInterrupt) {
  psx_write_word(0x1F801074, 0x081);
  psx_i_stat = 0;
  const uint32_t sets = memory_get_imask_bit7_set_count();
  const uint32_t clears = memory_get_imask_bit7_clear_count();
  uint64_t n0 = 0;
  memory_get_imask_trace(nullptr, &n0);

  g_card_hold = 1;
  psx_write_word(0x1F801074, 0);
  g_card_hold = -1;
  EXPECT_EQ(psx_i_mask, 0x080u);
  EXPECT_EQ(psx_i_stat & 0x80u, 0x80u);
  EXPECT_EQ(memory_get_imask_bit7_set_count(), sets);
  EXPECT_EQ(memory_get_imask_bit7_clear_count(), clears);
  uint32_t idx = 0;
  uint64_t n = 0;
  const PsxImaskTraceRecord* ring = memory_get_imask_trace(&idx, &n);
  ASSERT_EQ(n, n0 + 1);
  const PsxImaskTraceRecord& r = ring[(idx + PSX_IMASK_TRACE_SIZE - 1) % PSX_IMASK_TRACE_SIZE];
  EXPECT_EQ(r.old_mask, 0x081u);
  EXPECT_EQ(r.new_mask, 0x080u);
  EXPECT_EQ(r.bit7_set + r.bit7_cleared, 0);

  g_card_hold = 0;  // transfer over: the clear goes through
  psx_write_byte(0x1F801074, 0);
  g_card_hold = -1;
  EXPECT_EQ(psx_i_mask, 0u);
  EXPECT_EQ(memory_get_imask_bit7_clear_count(), clears + 1);
}

TEST_F(Bus, IsolateCacheDropsStoresThroughTheSrPointer) {
  EXPECT_EQ(memory_get_sr(), 0u);  // no pointer yet: nothing is isolated
  psx_write_word(0x80001000, 1);
  EXPECT_EQ(psx_read_word(0x80001000), 1u);

  // As a session builds it: zero-filled, then the boot values.
  CPUState cpu;
  std::memset(&cpu, 0, sizeof cpu);
  cpu.load_last_reg = PSX_NO_REG;
  cpu.pc = 0xBFC00000;
  cpu.cop0[PSX_COP0_SR] = 0x00400000;
  cpu.read_word = psx_read_word;
  cpu.write_word = psx_write_word;
  memory_set_sr_ptr(&cpu.cop0[PSX_COP0_SR]);
  EXPECT_EQ(memory_get_sr(), 0x00400000u);
  cpu.write_word(0x80001000, 2);
  EXPECT_EQ(cpu.read_word(0x80001000), 2u);

  cpu.cop0[PSX_COP0_SR] |= 0x10000;
  psx_write_word(0x1F801000, 0x1234);  // registers are covered too
  const uint64_t stores = g_guest_store_count;
  const uint32_t mask_before = psx_i_mask;
  psx_write_word(0x80001000, 3);
  psx_write_half(0x80001000, 3);
  psx_write_byte(0xA0001000, 3);
  psx_write_word(0x1F801074, 0x7FF);
  psx_write_word(0x1F800000, 3);
  EXPECT_EQ(g_guest_store_count, stores + 5);
  EXPECT_EQ(psx_read_word(0x80001000), 2u);
  EXPECT_EQ(psx_read_word(0x1F801000), 0u);
  EXPECT_EQ(psx_i_mask, mask_before);

  psx_write_word(0xFFFE0130, 0x804);  // the cache control word still lands
  EXPECT_EQ(psx_read_word(0xFFFE0130), 0x804u);
  const uint64_t kw = g_kseg2_ignored_writes;
  psx_write_word(0xC0000000, 0);  // words test KSEG2 before isolation
  EXPECT_EQ(g_kseg2_ignored_writes, kw + 1);
  psx_write_byte(0xC0000000, 0);  // sub-words test isolation first
  EXPECT_EQ(g_kseg2_ignored_writes, kw + 1);
}

TEST_F(Bus, RamStoresFeedDirtyPagesTextImageExecMapsAndOverlayWatch) {
  // Kernel pages: the first store to a page marks it and bumps the generation.
  std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
  const uint32_t gen = g_dirty_ram_code_gen;
  psx_write_byte(0x80003010, 1);
  EXPECT_EQ(dirty_ram_bitmap[0], 1u << 3);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  psx_write_word(0x80003100, 1);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  psx_write_word(0x80010000, 1);  // outside the kernel area
  EXPECT_EQ(dirty_ram_bitmap[0], 1u << 3);

  // Text image: only a value that differs from the reference marks a page.
  static const uint8_t ref[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  text_ref_image = ref;
  text_ref_lo = 0x20000;
  text_ref_hi = 0x20008;
  memory_store_observers_changed();
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  psx_write_word(0x80020000, 0x04030201);
  EXPECT_EQ(text_modified_bitmap[1], 0u);
  psx_write_byte(0x80020005, 0x99);
  EXPECT_EQ(text_modified_bitmap[1], 1u << 0);  // page 32
  text_ref_image = nullptr;
  text_ref_lo = text_ref_hi = 0;
  memory_store_observers_changed();

  // Executed-code maps of a page are dropped by a store into it.
  g_dirty_ram_exec_page_bitmap[0] |= 1u << 21;
  memory_store_page_changed(21);
  g_dirty_ram_exec_pc_bitmap[21 * 32] = 0xFFFFFFFF;
  g_dirty_ram_exec_pc_bitmap[22 * 32] = 0xFFFFFFFF;
  g_dirty_ram_dispatch_pc_bitmap[21 * 32 + 31] = 1;
  psx_write_half(0x80015FFE, 0);
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0] & (1u << 21), 0u);
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[21 * 32], 0u);
  EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[21 * 32 + 31], 0u);
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[22 * 32], 0xFFFFFFFFu);  // other page kept
  g_dirty_ram_exec_pc_bitmap[22 * 32] = 0;

  // Overlay watch: a watched page's generation moves, an unwatched one's not.
  overlay_watch_bitmap[3] |= 1u << 4;  // page 100
  memory_store_observers_changed();
  const uint32_t g100 = overlay_page_gen[100], g101 = overlay_page_gen[101];
  psx_write_word(0x80064000, 5);
  psx_write_word(0x80065000, 5);
  EXPECT_EQ(overlay_page_gen[100], g100 + 1);
  EXPECT_EQ(overlay_page_gen[101], g101);
  overlay_watch_bitmap[3] = 0;
  memory_store_observers_changed();
}

TEST_F(Bus, WatchRingRecordsWordStoresToOneOffset) {
  const uint64_t seq = g_d44_seq;
  psx_write_word(0x80079D44, 0x11);
  psx_write_word(0xA0079D44, 0x22);
  psx_write_half(0x80079D44, 0x33);  // words only
  ASSERT_EQ(g_d44_seq, seq + 2);
  const PsxD44Record& r = g_d44_ring[(seq + 1) & 31];
  EXPECT_EQ(r.seq, seq + 1);
  EXPECT_EQ(r.old_value, 0x11u);
  EXPECT_EQ(r.new_value, 0x22u);
}

TEST_F(Bus, WordStoreGuardsOnceTheGameHasStarted) {
  struct Case {
    uint32_t pc, address;
    bool dropped;
  } cases[] = {
      {0xBFC10A00, 0x80000000, true},  {0xBFC10A00, 0x8000000C, true}, {0xBFC10A00, 0x80000010, false},
      {0x80012434, 0x80000000, true},  {0xBFC41C50, 0xA0000000, true}, {0x80012434, 0x80000004, false},
      {0x80012438, 0x80000000, false},
  };
  for (int started : {0, 1}) {
    g_game_started = started;
    for (const Case& c : cases) {
      psx_write_word(c.address, 0x11111111);  // from the previous pc
      g_debug_last_store_pc = c.pc;
      psx_write_word(c.address, 0x22222222);
      g_debug_last_store_pc = 0;
      const bool dropped = psx_read_word(c.address) == 0x11111111u;
      EXPECT_EQ(dropped, started && c.dropped) << std::hex << c.pc << " " << c.address;
      psx_write_half(c.address, 0x3333);  // half-words are never guarded
      EXPECT_EQ(psx_read_half(c.address), 0x3333u);
    }
  }
  g_game_started = -1;
}

TEST_F(Bus, CardEventBlockGuardNeedsItsSwitch) {
  // o - 4: class, o: status 0x4000, o + 4: event kind, o + 8: mode.
  auto arm = [] {
    psx_write_word(0x80012000, 0xF0000011);
    psx_write_word(0x80012004, 0x4000);
    psx_write_word(0x80012008, 0x8000);
    psx_write_word(0x8001200C, 0x2000);
  };
  setenv("PSX_KILN_CARD_EVCB_PROTECT", "1", 1);
  g_game_started = 1;
  arm();
  g_debug_last_store_pc = 0xBFC117E4;
  psx_write_word(0x80012004, 0x2000);
  EXPECT_EQ(psx_read_word(0x80012004), 0x4000u);  // looks like a card EvCB: kept
  psx_write_word(0x80012008, 0x2000);  // not a status word of such a block
  EXPECT_EQ(psx_read_word(0x80012008), 0x2000u);
  g_debug_last_store_pc = 0;
  arm();
  psx_write_word(0x80012008, 0x1234);  // an event kind the guard does not know
  g_debug_last_store_pc = 0xBFC117E4;
  psx_write_word(0x80012004, 0x2000);
  EXPECT_EQ(psx_read_word(0x80012004), 0x2000u);
  g_debug_last_store_pc = 0;
  g_game_started = -1;
  unsetenv("PSX_KILN_CARD_EVCB_PROTECT");
}

TEST_F(Bus, LowBootScratchIsCleared) {
  for (uint32_t a = 0; a < 20; a += 4) psx_write_word(0x80000000 + a, 0xFFFFFFFF);
  memory_clear_low_boot_scratch();
  for (uint32_t a = 0; a < 16; a += 4) EXPECT_EQ(psx_read_word(a), 0u);
  EXPECT_EQ(psx_read_word(16), 0xFFFFFFFFu);
}

int g_flushes = 0;
void count_flush() { g_flushes++; }

TEST_F(Bus, PendingCycleFlushRunsBeforeEveryStore) {
  g_overlay_flush_pending_cycles = count_flush;
  memory_store_observers_changed();
  psx_write_word(0x80000100, 1);
  psx_write_half(0x1F801000, 1);
  psx_write_byte(0xC0000000, 1);
  (void)psx_read_word(0x80000100);
  g_overlay_flush_pending_cycles = nullptr;
  memory_store_observers_changed();
  EXPECT_EQ(g_flushes, 3);
}

TEST_F(Bus, RecordPathDecodesLikeTheDirectPathAndReplayLeavesMemoryAlone) {
  psx_write_word(0x80000200, 0xA5A5A5A5);
  psx_write_word(0x1F800010, 0x5A5A5A5A);
  const uint32_t addrs[] = {0x80000200, 0x1F800010, 0xBFC00010, 0x1F000000, 0x00800000, 0xC0000000,
                            0x1F801070};
  std::vector<uint32_t> direct;
  for (uint32_t a : addrs)
    for (unsigned w : {4u, 2u, 1u}) direct.push_back(read(w, a));
  g_ls_mode = 1;
  memory_store_observers_changed();
  size_t i = 0;
  for (uint32_t a : addrs)
    for (unsigned w : {4u, 2u, 1u}) EXPECT_EQ(read(w, a), direct[i++]) << std::hex << a << " w" << w;
  psx_write_word(0x80000204, 7);
  EXPECT_EQ(psx_read_word(0x80000204), 7u);

  g_ls_mode = 2;  // replay: values come from the trace, stores are not performed
  memory_store_observers_changed();
  const uint64_t stores = g_guest_store_count;
  psx_write_word(0x80000204, 9);
  g_ls_mode = 0;
  memory_store_observers_changed();
  EXPECT_EQ(g_guest_store_count, stores);
  EXPECT_EQ(psx_read_word(0x80000204), 7u);
}

// The common store skips the observers on the strength of the bus's
// summary: each one must take effect once armed and stop once disarmed, for
// every width, whether it watches the whole bus or one page.
TEST_F(Bus, EachStoreObserverActsExactlyWhileArmed) {
  constexpr uint32_t kPage = 0x100;  // RAM 0x100000, outside every fixed guard
  static const uint8_t ref[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  auto exec_map_dropped = [] { return uint64_t(g_dirty_ram_exec_pc_bitmap[kPage * 32] == 0); };
  struct Observer {
    const char* name;
    std::function<void()> arm, disarm;
    std::function<uint64_t()> effect;  // moves when a store is observed
    bool store_lands;                  // while armed
  } observers[] = {
      {"cycle flush", [] { g_overlay_flush_pending_cycles = count_flush; memory_store_observers_changed(); },
       [] { g_overlay_flush_pending_cycles = nullptr; memory_store_observers_changed(); },
       [] { return uint64_t(g_flushes); }, true},
      {"record",
       [] {
         g_ls_mode = 1;
         g_ls_suppress_record = 0;
         memory_store_observers_changed();
       },
       [] { g_ls_mode = 0; memory_store_observers_changed(); }, [] { return g_ls_writes; }, true},
      {"replay", [] { g_ls_mode = 2; memory_store_observers_changed(); },
       [] { g_ls_mode = 0; memory_store_observers_changed(); }, [] { return g_ls_writes; }, false},
      {"data shards", [] { g_ds_recording = 1; memory_store_observers_changed(); },
       [] { g_ds_recording = 0; memory_store_observers_changed(); }, [] { return g_shard_notes; }, true},
      {"debug store hooks", [] { g_debug_store_hooks = 1; memory_store_observers_changed(); },
       [] { g_debug_store_hooks = 0; memory_store_observers_changed(); }, [] { return g_write_checks; }, true},
      {"text image", [] { dirty_ram_register_text_image(kPage << 12, ref, sizeof ref); },
       [] {
         text_ref_image = nullptr;
         text_ref_lo = text_ref_hi = 0;
         memory_store_observers_changed();
       },
       [] { return uint64_t(text_modified_bitmap[kPage >> 5]); }, true},
      {"overlay watch", [] { overlay_watch_set_range(kPage << 12, 4); },
       [] { overlay_watch_clear_range(kPage << 12, 4); }, [] { return uint64_t(overlay_page_gen[kPage]); }, true},
      {"executed page",
       [] {
         g_dirty_ram_exec_page_bitmap[kPage >> 5] |= 1u << (kPage & 31);
         g_dirty_ram_exec_pc_bitmap[kPage * 32] = 1;
         memory_store_page_changed(kPage);
       },
       [] {
         g_dirty_ram_exec_page_bitmap[kPage >> 5] &= ~(1u << (kPage & 31));
         g_dirty_ram_exec_pc_bitmap[kPage * 32] = 1;
         memory_store_page_changed(kPage);
       },
       exec_map_dropped, true},
  };
  uint32_t value = 0x01020304;
  for (Path path : {Path::kInline, Path::kExported, Path::kRecord})
  for (const Observer& o : observers) {
    // The same RAM page through mirrors in three segments.
    for (auto [width, kAddr] : {std::pair{4u, 0x80100000u}, {2u, 0xA0500000u}, {1u, 0x00700000u},
                                {4u, 0x60300000u}, {2u, 0x80100000u}, {4u, 0xA0100000u}}) {
      const uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
      for (bool armed : {true, false}) {
        o.disarm();
        write(width, kAddr, 0);
        if (armed) o.arm();
        value += 0x01010101;
        const uint64_t before = o.effect();
        const uint64_t stores = g_guest_store_count;
        write(path, width, kAddr, value);
        const std::string what = std::string(o.name) + " w" + std::to_string(width) + " at " +
                                 std::to_string(kAddr) + (armed ? " armed" : "") + path_name(path);
        EXPECT_EQ(o.effect() != before, armed) << what;
        const bool lands = !armed || o.store_lands;
        uint32_t now = 0;
        std::memcpy(&now, memory_get_ram_ptr() + (kAddr & 0x1FFFFF), width);
        EXPECT_EQ(now, lands ? (value & mask) : 0u) << what;
        EXPECT_EQ(g_guest_store_count, stores + (lands ? 1 : 0)) << what;
      }
      o.disarm();
    }
  }
  g_dirty_ram_exec_pc_bitmap[kPage * 32] = 0;
}

// Code and data in one page: each store drops the page's executed marks and
// the interpreter marks the page again as it runs on. Whatever the order of
// marks, stores (every width, mirror and way in) and overlay-watch changes,
// a store drops exactly the marks of a page marked at that moment, every
// address of a page agrees on whether its stores may skip the observers,
// none skips one that applies, and a page written twice without running in
// between is back on the common path.
TEST_F(Bus, ExecutedMarksOfPagesSharedWithDataStayExact) {
  constexpr uint32_t kPages[] = {0x100, 0x101, 0x1FF};
  std::mt19937 rng(29);
  bool marked[3] = {}, watched[3] = {};
  int plain_stores_since_mark[3] = {};
  auto mirror = [](uint32_t page, uint32_t i) { return ((i / 4) << 29) | ((i % 4) << 21) | (page << 12); };
  auto plain_everywhere = [&](uint32_t page, unsigned width) {
    int plain = 0;
    for (uint32_t i = 0; i < 24; ++i) {
      const uint32_t a = mirror(page, i);
      plain += width == 4   ? psx_bus::store_is_plain<4, false>(a, 1)
               : width == 2 ? psx_bus::store_is_plain<2, false>(a, 1)
                            : psx_bus::store_is_plain<1, false>(a, 1);
    }
    EXPECT_TRUE(plain == 0 || plain == 24) << "page " << page << " w" << width << ": mirrors disagree";
    return plain == 24;
  };
  for (int step = 0; step < 6000; ++step) {
    const uint32_t k = rng() % 3, page = kPages[k];
    const uint32_t op = rng() % 8;
    if (op < 3) {  // the interpreter runs a word of the page
      const uint32_t word = rng() % 1024;
      g_dirty_ram_exec_pc_bitmap[page * 32 + word / 32] |= 1u << (word % 32);
      g_dirty_ram_dispatch_pc_bitmap[page * 32 + word / 32] |= 1u << (word % 32);
      if (!marked[k]) {
        g_dirty_ram_exec_page_bitmap[page >> 5] |= 1u << (page & 31);
        memory_store_page_changed(page);
      }
      marked[k] = true;
      plain_stores_since_mark[k] = 0;
    } else if (op == 3) {  // the overlay watch comes or goes
      watched[k] = !watched[k];
      if (watched[k]) overlay_watch_set_range(page << 12, 1);
      else overlay_watch_clear_range(page << 12, 1);
    } else {
      const unsigned width = 1u << (rng() % 3);
      const uint32_t a = mirror(page, rng() % 24) | ((rng() % 1024) * 4);
      const uint32_t value = rng() | 1u;
      uint32_t others[2][32];
      for (uint32_t j = 0, o = 0; j < 3; ++j)
        if (j != k) std::memcpy(others[o++], &g_dirty_ram_exec_pc_bitmap[kPages[j] * 32], 128);
      const uint32_t gen = overlay_page_gen[page];
      write(Path(rng() % 3), width, a, value);
      const std::string what = "step " + std::to_string(step) + " page " + std::to_string(page);
      const uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
      EXPECT_EQ(read(width, a), value & mask) << what;
      EXPECT_EQ(overlay_page_gen[page] != gen, watched[k]) << what;
      uint32_t any = 0, any_dispatch = 0;
      for (uint32_t j = 0; j < 32; ++j) {
        any |= g_dirty_ram_exec_pc_bitmap[page * 32 + j];
        any_dispatch |= g_dirty_ram_dispatch_pc_bitmap[page * 32 + j];
      }
      EXPECT_EQ(any | any_dispatch, 0u) << what;  // dropped, or none left since the last store
      EXPECT_EQ(g_dirty_ram_exec_page_bitmap[page >> 5] & (1u << (page & 31)), 0u) << what;
      for (uint32_t j = 0, o = 0; j < 3; ++j) {
        if (j != k) {
          EXPECT_EQ(std::memcmp(others[o++], &g_dirty_ram_exec_pc_bitmap[kPages[j] * 32], 128), 0) << what;
        }
      }
      marked[k] = false;
      ++plain_stores_since_mark[k];
    }
    for (uint32_t j = 0; j < 3; ++j)
      for (unsigned width : {1u, 2u, 4u}) {
        const bool plain = plain_everywhere(kPages[j], width);
        if (marked[j] || watched[j]) {
          EXPECT_FALSE(plain) << "step " << step << " page " << kPages[j];
        } else if (plain_stores_since_mark[j] >= 2) {
          EXPECT_TRUE(plain) << "step " << step << " page " << kPages[j];
        }
      }
  }
  for (uint32_t j = 0; j < 3; ++j) {
    overlay_watch_clear_range(kPages[j] << 12, 1);
    g_dirty_ram_exec_page_bitmap[kPages[j] >> 5] &= ~(1u << (kPages[j] & 31));
    memory_store_page_changed(kPages[j]);
  }
  std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
  std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
}

// The common load skips the observers on the strength of the bus's summary
// too: each one must see RAM loads of every width exactly while armed,
// through the inlined front ends, the exported ones and a CPU record alike.
TEST_F(Bus, EachLoadObserverActsExactlyWhileArmed) {
  static uint8_t watch_token;
  struct Observer {
    const char* name;
    std::function<void()> arm, disarm;
    std::function<uint64_t()> effect;
    bool word_only;  // the read watch looks at word loads
  } observers[] = {
      {"record",
       [] {
         g_ls_mode = 1;
         g_ls_suppress_record = 0;
         memory_store_observers_changed();
       },
       [] { g_ls_mode = 0; memory_store_observers_changed(); }, [] { return g_ls_reads; }, false},
      {"data shards", [] { g_ds_recording = 1; memory_store_observers_changed(); },
       [] { g_ds_recording = 0; memory_store_observers_changed(); }, [] { return g_shard_reads; }, false},
      {"read watch", [] { g_ram_read_watch_active = &watch_token; memory_store_observers_changed(); },
       [] { g_ram_read_watch_active = nullptr; memory_store_observers_changed(); },
       [] { return g_read_watch_hits; }, true},
  };
  psx_write_word(0x80100000, 0xCAFEF00D);
  for (Path path : {Path::kInline, Path::kExported, Path::kRecord})
    for (const Observer& o : observers)
      for (auto [width, addr] : {std::pair{4u, 0x80100000u}, {2u, 0xA0100002u}, {1u, 0x00700001u}}) {
        const uint32_t want = width == 4 ? 0xCAFEF00Du : width == 2 ? 0xCAFEu : 0xF0u;
        for (bool armed : {true, false}) {
          if (armed) o.arm();
          const uint64_t before = o.effect();
          const std::string what =
              std::string(o.name) + " w" + std::to_string(width) + (armed ? " armed" : "") + path_name(path);
          EXPECT_EQ(read(path, width, addr), want) << what;
          EXPECT_EQ(o.effect() != before, armed && (width == 4 || !o.word_only)) << what;
          o.disarm();
        }
      }
}

#ifndef NDEBUG
// Arming an observer without telling the bus would let stores slip past it;
// debug builds stop at the first such store.
TEST(BusDeathTest, AnObserverArmedBehindTheBusIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        memory_store_observers_changed();
        g_ds_recording = 1;
        psx_write_word(0x80100000, 1);
      },
      "memory_store_observers_changed");
  EXPECT_DEATH(
      {
        memory_store_observers_changed();
        g_dirty_ram_exec_page_bitmap[8] |= 1u;
        psx_write_byte(0x80100000, 1);
      },
      "memory_store_page_changed");
  EXPECT_DEATH(
      {
        memory_store_observers_changed();
        g_ram_read_watch_active = &g_ram_read_watch_active;
        (void)psx_read_word(0x80100000);
      },
      "memory_store_observers_changed");
}
#endif

// Two RAM write readers taking at their own moments, random stores of every
// width, mirror and way in, and direct writers' notes: each take gives
// exactly the pages written since that reader's last take. A page is off
// the common path only until its first store after a take.
TEST_F(Bus, RamWriteReadersGetExactlyThePagesWrittenSinceTheirLastTake) {
  static const int readers[2] = {memory_ram_writes_open(), memory_ram_writes_open()};
  ASSERT_GE(readers[0], 0);
  ASSERT_GE(readers[1], 0);
  constexpr uint32_t kPages = PSX_RAM_SIZE >> 12;
  std::vector<bool> want[2] = {std::vector<bool>(kPages, true), std::vector<bool>(kPages, true)};
  std::vector<bool> armed(kPages, true);
  auto take = [&](int k) {
    uint32_t got[PSX_RAM_PAGE_WORDS];
    memory_ram_writes_take(readers[k], got);
    for (uint32_t p = 0; p < kPages; ++p) {
      if (((got[p / 32] >> (p % 32)) & 1u) != (want[k][p] ? 1u : 0u)) {
        ADD_FAILURE() << "reader " << k << " page " << p << " want " << want[k][p];
        break;
      }
    }
    want[k].assign(kPages, false);
    armed.assign(kPages, true);  // any take opens the next period for every page
  };
  take(0);
  take(1);
  std::mt19937 rng(41);
  auto mirror = [](uint32_t page, uint32_t i) { return ((i / 4) << 29) | ((i % 4) << 21) | (page << 12); };
  const Path paths[] = {Path::kInline, Path::kExported, Path::kRecord};
  for (int step = 0; step < 4000; ++step) {
    // Few pages, so that most stores meet a page already written.
    const uint32_t page = rng() % 4 == 0 ? rng() % kPages : 0x40 + rng() % 8;
    const uint32_t op = rng() % 16;
    if (op == 0) {
      take(int(rng() % 2));
      continue;
    }
    if (op == 1) {
      const uint32_t off = (page << 12) + rng() % 4096, len = 1 + rng() % 9000;
      memory_note_ram_written(off, len);
      for (uint32_t p = off >> 12; p <= std::min(kPages - 1, (off + len - 1) >> 12); ++p)
        want[0][p] = want[1][p] = true, armed[p] = false;
      continue;
    }
    const unsigned width = 1u << (rng() % 3);
    const uint32_t a = mirror(page, rng() % 24) | ((rng() % 1024) * 4);
    const bool own_rule = page >= 16 && page != (0x79D44u >> 12);  // no other observer of its own
    if (armed[page] && own_rule) {
      EXPECT_FALSE((psx_bus::store_is_plain<1, false>(a, 1))) << "page " << page << " not observed after a take";
    }
    write(paths[rng() % 3], width, a, rng() | 1u);
    want[0][page] = want[1][page] = true;
    armed[page] = false;
    if (own_rule) {
      EXPECT_TRUE((psx_bus::store_is_plain<1, false>(a, 1))) << "page " << page << " still observed after a store";
    }
  }
  take(0);
  take(1);
  // A reader that was never opened learns nothing can be trusted.
  uint32_t all[PSX_RAM_PAGE_WORDS];
  memory_ram_writes_take(-1, all);
  for (uint32_t w : all) EXPECT_EQ(w, ~0u);
}

TEST_F(Bus, ModMemoryRegion) {
  // Nothing allocated: the expansion window reads all ones, stores vanish.
  ASSERT_EQ(psx_mod_memory_snapshot_bytes(), 0u) << "another test allocated mod memory first";
  EXPECT_EQ(psx_read_word(0x1F000000), 0xFFFFFFFFu);
  EXPECT_EQ(psx_read_half(0x9F000000), 0xFFFFu);
  EXPECT_EQ(psx_read_byte(0xBF7FFFFF), 0xFFu);
  psx_write_word(0x9F000000, 0);
  EXPECT_EQ(psx_read_word(0x9F000000), 0xFFFFFFFFu);

  EXPECT_EQ(psx_mod_memory_alloc(16, 0), 0x9F000000u);
  EXPECT_EQ(psx_mod_memory_alloc(16, 64), 0x9F000040u);
  EXPECT_EQ(psx_mod_memory_snapshot_bytes(), 0x50u);
  EXPECT_EQ(psx_mod_memory_alloc(8, 3), 0u);
  EXPECT_EQ(psx_mod_memory_alloc(8, 8192), 0u);
  EXPECT_EQ(psx_mod_memory_alloc(0, 4), 0u);
  EXPECT_EQ(psx_mod_memory_alloc(1048577, 0), 0u);
  EXPECT_EQ(psx_mod_memory_alloc(0xFFFFFFFF, 0), 0u);
  EXPECT_EQ(psx_mod_memory_snapshot_bytes(), 0x50u);

  psx_write_word(0x9F000020, 0xDEADBEEF);  // the alignment gap is usable
  EXPECT_EQ(psx_read_word(0x1F000020), 0xDEADBEEFu);
  psx_write_byte(0x9F00004F, 0x7E);
  EXPECT_EQ(psx_read_byte(0x9F00004F), 0x7Eu);
  EXPECT_EQ(psx_read_word(0x9F00004E), 0xFFFFFFFFu);  // straddles the used end
  EXPECT_EQ(psx_read_half(0x9F00004F), 0xFFFFu);
  psx_write_word(0x9F000050, 1);
  EXPECT_EQ(psx_read_word(0x9F000050), 0xFFFFFFFFu);

  std::vector<uint8_t> snap(psx_mod_memory_snapshot_bytes());
  psx_mod_memory_snapshot_write(snap.data());
  EXPECT_EQ(load_le32(&snap[0x20]), 0xDEADBEEFu);
  psx_mod_memory_snapshot_reset();
  EXPECT_EQ(psx_read_word(0x9F000020), 0u);
  EXPECT_EQ(psx_mod_memory_snapshot_read(snap.data(), 0x51), 0);  // larger than used
  EXPECT_EQ(psx_read_word(0x9F000020), 0u);
  EXPECT_EQ(psx_mod_memory_snapshot_read(snap.data(), 0x24), 1);
  EXPECT_EQ(psx_read_word(0x9F000020), 0xDEADBEEFu);
  EXPECT_EQ(psx_read_byte(0x9F00004F), 0u);  // past len: zeroed
  EXPECT_EQ(psx_mod_memory_snapshot_bytes(), 0x50u);

  // memory_init leaves the regions alone.
  memory_init((dir_ / "bios.bin").c_str());
  EXPECT_EQ(psx_read_word(0x9F000020), 0xDEADBEEFu);

  // Filling the region exactly works; one byte more does not.
  const uint32_t rest = PSX_MOD_MEMORY_SIZE - 0x50;
  EXPECT_EQ(psx_mod_memory_alloc(rest + 1, 0), 0u);
  EXPECT_EQ(psx_mod_memory_alloc(rest, 0), 0x9F000050u);
  EXPECT_EQ(psx_mod_memory_alloc(1, 0), 0u);
  EXPECT_EQ(psx_read_byte(0x9F0FFFFF), 0u);
  EXPECT_EQ(psx_read_byte(0x9F100000), 0xFFu);
}

TEST_F(Bus, ModGpuDmaRegion) {
  ASSERT_EQ(psx_mod_gpu_dma_memory_snapshot_bytes(), 0u) << "another test allocated it first";
  EXPECT_EQ(psx_read_word(0x80C00000), 0u);
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80C00010), 0x00000010u);

  EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(16, 0), 0x80C00000u);
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80C00010), 0x00000010u);
  EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(16, 16), 0x80C00010u);
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80C00010), 0x00C00010u);
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80C0001F), 0x00C0001Cu);
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80C00020), 0x00000020u);
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80BFFFFC), 0x001FFFFCu);

  psx_write_word(0x00C0001C, 0x12345678);
  EXPECT_EQ(psx_read_word(0xA0C0001C), 0x12345678u);
  EXPECT_EQ(psx_read_word(0x80C00020), 0u);  // beyond the used size
  psx_write_word(0x80C00020, 1);
  EXPECT_EQ(psx_mod_gpu_dma_memory_snapshot_bytes(), 32u);
  std::vector<uint8_t> snap(32);
  psx_mod_gpu_dma_memory_snapshot_write(snap.data());
  EXPECT_EQ(load_le32(&snap[0x1C]), 0x12345678u);
  EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(PSX_MOD_GPU_DMA_MEMORY_SIZE, 0), 0u);
}

TEST(BusBiosLoad, RefusesMissingAndShortFilesWithTheExactMessage) {
  TempDir dir;
  write_file(dir / "short.bin", make_bios(1, 524287));
  write_file(dir / "empty.bin", {});
  const std::string missing = (dir / "missing.bin").string();
  EXPECT_EXIT(memory_init(missing.c_str()), ::testing::ExitedWithCode(1),
              "^FATAL: cannot open BIOS file: " + missing + "\n$");
  EXPECT_EXIT(memory_init((dir / "short.bin").c_str()), ::testing::ExitedWithCode(1),
              "^FATAL: BIOS file .*short\\.bin is 524287 bytes \\(expected 524288\\)\n$");
  EXPECT_EXIT(memory_init((dir / "empty.bin").c_str()), ::testing::ExitedWithCode(1),
              "is 0 bytes \\(expected 524288\\)");
  EXPECT_EXIT(memory_init(dir.str().c_str()), ::testing::ExitedWithCode(1), "FATAL: ");
}

TEST(BusBiosLoad, LongerFileUsesItsFirst512KiBAndResetsTheMachine) {
  TempDir dir;
  Bytes big = make_bios(3, 524288 + 4096);
  write_file(dir / "big.bin", big);
  // The host hands over CAUSE before the BIOS load; the last session left a
  // line pending and enabled, so IP2 is up.
  uint32_t cause = 0x8000017Cu;
  psx_irq_set_cause_ptr(&cause);
  psx_write_word(0x80000010, 0xFFFFFFFF);
  psx_write_word(0x1F800010, 0xFFFFFFFF);
  psx_write_word(0x1F801074, 0x7FF);
  psx_i_stat = 0x7FF;
  psx_irq_refresh_cause_ip2();
  ASSERT_EQ(cause, 0x8000057Cu);
  memory_init((dir / "big.bin").c_str());
  EXPECT_EQ(psx_read_word(0xBFC7FFFC), load_le32(&big[524284]));
  EXPECT_EQ(psx_read_word(0x80000010), 0u);
  EXPECT_EQ(psx_read_word(0x1F800010), 0u);
  EXPECT_EQ(psx_i_mask, 0u);
  EXPECT_EQ(psx_i_stat, 0u);
  EXPECT_EQ(cause, 0x8000017Cu) << "IP2 follows the cleared registers; the other bits stay";
  psx_irq_set_cause_ptr(nullptr);
}

// Random addresses and widths, every front end, with the sanitizers
// watching for any access outside the arrays.
// A record whose accessors are not the bus's own (a test's, a tool's) is
// served by them alone; a record wired to the bus answers every address,
// RAM or not, as the exported front ends do.
uint32_t g_foreign_reads = 0, g_foreign_writes = 0;
uint32_t foreign_read(uint32_t a) { return ++g_foreign_reads, a ^ 0x5A5A5A5Au; }
void foreign_write(uint32_t, uint32_t) { ++g_foreign_writes; }
TEST_F(Bus, RecordAccessorsServeForeignPointersAndEveryAddress) {
  CPUState foreign{};
  foreign.read_word = foreign.read_half = foreign.read_byte = foreign_read;
  foreign.write_word = foreign.write_half = foreign.write_byte = foreign_write;
  psx_write_word(0x80001000u, 0x11223344u);
  EXPECT_EQ(psx_record_read<4>(&foreign, 0x80001000u), 0x80001000u ^ 0x5A5A5A5Au);
  EXPECT_EQ(psx_record_read<2>(&foreign, 0x80001000u), 0x80001000u ^ 0x5A5A5A5Au);
  EXPECT_EQ(psx_record_read<1>(&foreign, 0x80001000u), 0x80001000u ^ 0x5A5A5A5Au);
  psx_record_write<4>(&foreign, 0x80001000u, 1);
  psx_record_write<2>(&foreign, 0x80001000u, 1);
  psx_record_write<1>(&foreign, 0x80001000u, 1);
  EXPECT_EQ(g_foreign_reads, 3u);
  EXPECT_EQ(g_foreign_writes, 3u);
  EXPECT_EQ(psx_read_word(0x80001000u), 0x11223344u);

  // RAM and its mirrors, scratchpad, BIOS, I/O, KSEG2 and open bus.
  const uint32_t addrs[] = {0x80001000u, 0x00201000u, 0xA0001002u, 0x1F800010u, 0xBFC00100u,
                            0x1F801814u, 0xFFFE0130u, 0xC0000000u, 0x1F000004u};
  for (uint32_t a : addrs)
    for (unsigned width : {1u, 2u, 4u}) {
      const uint32_t at = a & ~(width - 1);
      EXPECT_EQ(read(Path::kRecord, width, at), read(Path::kExported, width, at)) << std::hex << at << " w" << width;
    }
  write(Path::kRecord, 4, 0x1F800010u, 0xA5A5F00Du);
  write(Path::kRecord, 2, 0x00201002u, 0xBEEFu);
  write(Path::kRecord, 1, 0x80001000u, 0x99u);
  EXPECT_EQ(psx_read_word(0x1F800010u), 0xA5A5F00Du);
  EXPECT_EQ(psx_read_half(0x80001002u), 0xBEEFu);
  EXPECT_EQ(psx_read_byte(0x80001000u), 0x99u);
}

TEST_F(Bus, WildAddressesStayInsideTheArrays) {
  std::mt19937 rng(12345);
  uint32_t sr = 0;
  memory_set_sr_ptr(&sr);
  const uint32_t hot[] = {0x00000000, 0x001FFFFC, 0x1F000000, 0x1F0FFFFC, 0x00C00000, 0x00FFFFFC,
                          0x1F800000, 0x1F8003FC, 0x1F801000, 0x1F803FFC, 0x1FC00000, 0x1FC7FFFC,
                          0xFFFE0130, 0xBFFFFFFC};
  for (int i = 0; i < 400000; i++) {
    uint32_t a = rng();
    if (i & 1) a = (hot[rng() % 14] + (rng() % 16)) | ((rng() % 8) << 29);
    if (a >= 0x1F801070 && a <= 0x1F801077) continue;  // keep the interrupt lines quiet
    const unsigned w = 1u << (rng() % 3);
    if (rng() & 1) {
      write(w, a, rng());
    } else {
      (void)read(w, a);
    }
    if ((i & 0xFFFF) == 0) sr ^= 0x10000;
  }
  memory_set_sr_ptr(nullptr);
}

}  // namespace
