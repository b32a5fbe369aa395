#include "devices/dma/dma.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma_debug.h"
#include "devices/cdrom/mdec.h"

// ---- Stand-ins for the devices at the far end of the channels ---------------
// Active only while a DmaTest runs; otherwise every call passes through.

namespace {

struct Fakes {
  bool on = false;
  std::vector<std::pair<int32_t, int32_t>> irqs;
  std::vector<uint32_t> gp0;
  std::vector<uint32_t> gp0_src;
  std::deque<uint32_t> gpuread;
  int rank_steps = 0;
  int ws_ends = 0;
  std::deque<uint32_t> cd_words;  // the current sector's unread words
  int cd_sector_words = 512;
  int32_t cd_lba = -1;
  std::vector<uint32_t> spu_in;
  uint32_t spu_out_next = 0;
  std::vector<std::pair<uint32_t, uint32_t>> capture_before;
  std::vector<std::pair<uint32_t, uint32_t>> capture_on;
};
Fakes fk;

}  // namespace

extern "C" {
void __real_psx_irq_raise(int32_t, int32_t);
void __real_gpu_write_gp0(uint32_t);
void __real_gpu_set_gp0_source(uint32_t);
uint32_t __real_gpu_read_gpuread(void);
void __real_gpu_set_gp0_linked_list_node(uint32_t, uint32_t);
void __real_gpu_ws_end_linked_list(void);
int __real_cdrom_dma_ready(void);
uint32_t __real_cdrom_dma_read(void);
int __real_cdrom_dma_sector_word_count(void);
int32_t __real_cdrom_get_setloc_lba(void);
void __real_spu_dma_write(uint32_t);
uint32_t __real_spu_dma_read(void);
void __real_overlay_capture_before_dma(uint32_t, uint32_t);
void __real_overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t*);

void __wrap_psx_irq_raise(int32_t line, int32_t v) {
  if (fk.on) fk.irqs.push_back({line, v});
  __real_psx_irq_raise(line, v);
}
void __wrap_gpu_write_gp0(uint32_t w) {
  if (!fk.on) return __real_gpu_write_gp0(w);
  fk.gp0.push_back(w);
}
void __wrap_gpu_set_gp0_source(uint32_t a) {
  if (!fk.on) return __real_gpu_set_gp0_source(a);
  fk.gp0_src.push_back(a);
}
uint32_t __wrap_gpu_read_gpuread(void) {
  if (!fk.on) return __real_gpu_read_gpuread();
  if (fk.gpuread.empty()) return 0;
  uint32_t v = fk.gpuread.front();
  fk.gpuread.pop_front();
  return v;
}
void __wrap_gpu_set_gp0_linked_list_node(uint32_t n, uint32_t w) {
  if (fk.on && w == 0) fk.rank_steps++;
  __real_gpu_set_gp0_linked_list_node(n, w);
}
void __wrap_gpu_ws_end_linked_list(void) {
  if (fk.on) fk.ws_ends++;
  __real_gpu_ws_end_linked_list();
}
int __wrap_cdrom_dma_ready(void) { return fk.on ? !fk.cd_words.empty() : __real_cdrom_dma_ready(); }
uint32_t __wrap_cdrom_dma_read(void) {
  if (!fk.on) return __real_cdrom_dma_read();
  if (fk.cd_words.empty()) return 0;
  uint32_t v = fk.cd_words.front();
  fk.cd_words.pop_front();
  return v;
}
int __wrap_cdrom_dma_sector_word_count(void) {
  return fk.on ? fk.cd_sector_words : __real_cdrom_dma_sector_word_count();
}
int32_t __wrap_cdrom_get_setloc_lba(void) { return fk.on ? fk.cd_lba : __real_cdrom_get_setloc_lba(); }
void __wrap_spu_dma_write(uint32_t w) {
  if (!fk.on) return __real_spu_dma_write(w);
  fk.spu_in.push_back(w);
}
uint32_t __wrap_spu_dma_read(void) { return fk.on ? fk.spu_out_next++ : __real_spu_dma_read(); }
void __wrap_overlay_capture_before_dma(uint32_t a, uint32_t n) {
  if (fk.on) fk.capture_before.push_back({a, n});
  __real_overlay_capture_before_dma(a, n);
}
void __wrap_overlay_capture_on_dma(uint32_t a, uint32_t n, const uint8_t* d) {
  if (fk.on) fk.capture_on.push_back({a, n});
  __real_overlay_capture_on_dma(a, n, d);
}
}  // extern "C"

namespace {

constexpr uint32_t kDpcr = 0x1F8010F0, kDicr = 0x1F8010F4;
constexpr uint32_t kStart = 1u << 24;
constexpr uint32_t kFromRam = 1u, kBack = 2u, kSync1 = 1u << 9, kSync2 = 2u << 9;

uint32_t madr_reg(int ch) { return 0x1F801080u + 16 * ch; }
uint32_t bcr_reg(int ch) { return madr_reg(ch) + 4; }
uint32_t chcr_reg(int ch) { return madr_reg(ch) + 8; }

uint8_t* ram() { return memory_get_ram_ptr(); }
uint32_t ram_word(uint32_t a) {
  uint32_t v;
  std::memcpy(&v, ram() + a, 4);
  return v;
}
void set_ram_word(uint32_t a, uint32_t v) { std::memcpy(ram() + a, &v, 4); }

void start(int ch, uint32_t madr, uint32_t bcr, uint32_t chcr) {
  dma_write(madr_reg(ch), madr);
  dma_write(bcr_reg(ch), bcr);
  dma_write(chcr_reg(ch), chcr | kStart);
}
bool busy(int ch) { return dma_read(chcr_reg(ch)) & kStart; }

// Steps as the device service does: up to the next DMA event at a time.
uint64_t run_until_idle(int ch, uint64_t limit = 10000000) {
  uint64_t spent = 0;
  while (busy(ch) && spent < limit) {
    uint32_t step = dma_cycles_to_internal_event();
    if (step == 0xFFFFFFFFu) break;
    if (step == 0) step = 1;
    dma_advance(step);
    spent += step;
  }
  return spent;
}

class DmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fk = Fakes{};
    fk.on = true;
    std::memset(ram(), 0, PSX_RAM_SIZE);
    dma_init();
    mdec_init();
    // A CD-ROM stream another test left running would interrupt through
    // the device service that bus stores run.
    cdrom_init(nullptr);
  }
  void TearDown() override { fk.on = false; }
  // All channels enabled, master enable and every channel's interrupt enable.
  void enable_all() {
    dma_write(kDpcr, 0x0FFFFFFF);
    dma_write(kDicr, 0x00FF0000);
  }
};

}  // namespace

TEST_F(DmaTest, RegistersStoreAllBitsAndUnusedAddressesAreOpenBus) {
  EXPECT_EQ(dma_read(kDpcr), 0x07654321u);
  EXPECT_EQ(dma_read(kDicr), 0u);
  for (int ch = 0; ch < 7; ++ch) {
    dma_write(madr_reg(ch), 0xFFFFFFF3u - ch);
    dma_write(bcr_reg(ch), 0xABCD0000u + ch);
    EXPECT_EQ(dma_read(madr_reg(ch)), 0xFFFFFFF3u - ch);
    EXPECT_EQ(dma_read(bcr_reg(ch)), 0xABCD0000u + ch);
    dma_write(madr_reg(ch) + 12, 5);
    EXPECT_EQ(dma_read(madr_reg(ch) + 12), 0u);
  }
  dma_write(chcr_reg(5), 0x00000702);  // no start bit: stored, nothing runs
  EXPECT_EQ(dma_read(chcr_reg(5)), 0x00000702u);

  const uint64_t reads = g_io_openbus_reads, writes = g_io_openbus_writes;
  EXPECT_EQ(dma_read(0x1F8010F8), 0u);
  EXPECT_EQ(dma_read(0x1F8010FC), 0u);
  dma_write(0x1F8010F8, 1);
  EXPECT_EQ(g_io_openbus_reads, reads + 2);
  EXPECT_EQ(g_io_openbus_writes, writes + 1);

  dma_write_masked(madr_reg(1), 0x00005500u, 0x0000FF00u);
  EXPECT_EQ(dma_read(madr_reg(1)), 0xFFFF55F2u);
  dma_write_masked(kDpcr, 0x00080000u, 0x00FF0000u);
  EXPECT_EQ(dma_read(kDpcr), 0x07084321u);
  EXPECT_EQ(g_dma_exec_depth, 0);
  EXPECT_EQ(g_dma_cur_ch, -1);
}

TEST_F(DmaTest, DicrWritesAndTheZeroToOneRule) {
  // Bits 7-14 and 31 are never stored; the force bit raises once.
  dma_write(kDicr, 0x80007F80u | 0x8000u);
  EXPECT_EQ(dma_read(kDicr), 0x80008000u);
  ASSERT_EQ(fk.irqs.size(), 1u);
  EXPECT_EQ(fk.irqs[0].first, 3);
  dma_write(kDicr, 0x8000u);
  EXPECT_EQ(fk.irqs.size(), 1u) << "master flag already 1";
  dma_write(kDicr, 0);
  EXPECT_EQ(dma_read(kDicr), 0u);

  // A completion with master and channel enable sets the flag and raises.
  dma_write(kDpcr, 0x0FFFFFFF);
  dma_write(kDicr, 0x00840000u);  // master, channel 2
  start(6, 0x100, 1, 0);           // OTC, no enable: no flag
  EXPECT_EQ(dma_read(kDicr), 0x00840000u);
  start(2, 0x100, 0, kSync1 | kFromRam);  // BS x BA = 0: completes at once
  EXPECT_EQ(dma_read(kDicr), 0x84840000u);
  ASSERT_EQ(fk.irqs.size(), 2u);
  EXPECT_EQ(fk.irqs[1], (std::pair<int32_t, int32_t>{3, 4}));

  // Clearing the master keeps the flag; setting it again raises.
  dma_write(kDicr, 0x00040000u);
  EXPECT_EQ(dma_read(kDicr), 0x04040000u);
  dma_write(kDicr, 0x00840000u);
  EXPECT_EQ(fk.irqs.size(), 3u);
  EXPECT_EQ(dma_read(kDicr), 0x84840000u);

  // Writing 1 to the flag acknowledges it.
  dma_write(kDicr, 0x04840000u);
  EXPECT_EQ(dma_read(kDicr), 0x00840000u);
  EXPECT_EQ(fk.irqs.size(), 3u);
}

TEST_F(DmaTest, SecondCompletionAndPartialAcknowledgeRaiseNothing) {
  enable_all();
  start(6, 0x100, 4, 0);
  start(5, 0x200, 4, 0);
  EXPECT_EQ(fk.irqs.size(), 1u);
  EXPECT_EQ(dma_read(kDicr), 0xE0FF0000u);
  dma_write(kDicr, 0x40FF0000u);  // acknowledge channel 6 only
  EXPECT_EQ(dma_read(kDicr), 0xA0FF0000u);
  EXPECT_EQ(fk.irqs.size(), 1u);
  dma_write(kDicr, 0x20FF0000u);
  EXPECT_EQ(dma_read(kDicr), 0x00FF0000u);
  start(6, 0x100, 4, 0);
  EXPECT_EQ(fk.irqs.size(), 2u) << "flags all clear again: the next completion raises";
}

// Byte and half-word stores reach DICR as their lanes with zeros around them:
// bits 0-6, 15 and 16-23 of the whole word take the stored value, so lanes not
// written clear theirs; a 1 in a flag lane acknowledges that flag.
TEST_F(DmaTest, DicrByteHalfAndWordStores) {
  struct Case {
    bool master;    // DICR bit 23 before the store
    int width;      // 1, 2 or 4 bytes
    uint32_t addr;  // byte address of the store
    uint32_t value;
    uint32_t after;  // read-back DICR
    bool raises;
  } cases[] = {
      // Before: flags 5 and 6, every enable, low bits 0x15.
      {true, 1, kDicr + 3, 0x40, 0x20000000u, false},
      {true, 1, kDicr + 2, 0x84, 0xE0840000u, false},
      {true, 1, kDicr + 1, 0x80, 0xE0008000u, false},
      {true, 1, kDicr + 0, 0x7F, 0x6000007Fu, false},
      {true, 2, kDicr + 2, 0x20FF, 0xC0FF0000u, false},
      {true, 2, kDicr + 0, 0x8001, 0xE0008001u, false},
      {true, 4, kDicr, 0x60FF0000u, 0x00FF0000u, false},
      {true, 4, kDicr, 0x00FF8000u, 0xE0FF8000u, false},
      // The same with the master enable off: turning it or the force bit on
      // raises the interrupt.
      {false, 1, kDicr + 2, 0x80, 0xE0800000u, true},
      {false, 2, kDicr + 0, 0x8000, 0xE0008000u, true},
      {false, 1, kDicr + 3, 0x60, 0x00000000u, false},
      {false, 2, kDicr + 2, 0x007F, 0x607F0000u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "-byte store of 0x" << std::hex << c.value << " at 0x" << c.addr
                                    << (c.master ? "" : ", master off"));
    dma_init();
    dma_write(kDpcr, 0x0FFFFFFF);
    dma_write(kDicr, 0x00FF0015u);
    start(6, 0x100, 1, 0);
    start(5, 0x200, 1, 0);
    if (!c.master) dma_write(kDicr, 0x007F0015u);
    ASSERT_EQ(dma_read(kDicr), c.master ? 0xE0FF0015u : 0x607F0015u);
    fk.irqs.clear();
    if (c.width == 1) psx_write_byte(c.addr, static_cast<uint8_t>(c.value));
    if (c.width == 2) psx_write_half(c.addr, static_cast<uint16_t>(c.value));
    if (c.width == 4) psx_write_word(c.addr, c.value);
    EXPECT_EQ(dma_read(kDicr), c.after);
    if (c.raises) {
      ASSERT_EQ(fk.irqs.size(), 1u);
      EXPECT_EQ(fk.irqs[0], (std::pair<int32_t, int32_t>{3, 0x60}));
    } else {
      EXPECT_TRUE(fk.irqs.empty()) << fk.irqs[0].first << " " << fk.irqs[0].second << " n=" << fk.irqs.size();
    }
  }
}

TEST_F(DmaTest, OrderingTableClearBuildsADownwardChain) {
  enable_all();
  start(6, 0x100, 3, kFromRam | kSync1);  // direction and sync are ignored
  EXPECT_EQ(ram_word(0x100), 0x0000FCu);
  EXPECT_EQ(ram_word(0xFC), 0x0000F8u);
  EXPECT_EQ(ram_word(0xF8), 0x00FFFFFFu);
  EXPECT_EQ(ram_word(0xF4), 0u);
  EXPECT_EQ(dma_read(madr_reg(6)), 0x100u);
  EXPECT_FALSE(busy(6));
  EXPECT_EQ(dma_read(kDicr) >> 24, 0xC0u);
}

TEST_F(DmaTest, StartNeedsTheEnableAtTheChcrWrite) {
  dma_write(kDpcr, 0);
  start(6, 0x100, 2, 0);
  EXPECT_EQ(dma_read(chcr_reg(6)), kStart);
  EXPECT_EQ(ram_word(0x100), 0u);
  dma_write(kDpcr, 0x0FFFFFFF);
  dma_advance(1000);
  EXPECT_EQ(ram_word(0x100), 0u) << "setting the enable starts nothing";
  EXPECT_TRUE(busy(6));
  dma_write(chcr_reg(6), kStart | (1u << 28));
  EXPECT_EQ(ram_word(0x100), 0xFCu);
  EXPECT_EQ(dma_read(chcr_reg(6)), 0u) << "start and trigger cleared";
}

TEST_F(DmaTest, GpuBlockTransfersMoveAtOnceAndCompleteLater) {
  enable_all();
  for (uint32_t i = 0; i < 16; ++i) set_ram_word(0x400 + 4 * i, 0xE1000000u + i);
  start(2, 0x80000400, 0x00000010, kFromRam);  // sync 0, BS 16
  ASSERT_EQ(fk.gp0.size(), 16u);
  EXPECT_EQ(fk.gp0[15], 0xE100000Fu);
  EXPECT_EQ(fk.gp0_src[3], 0x40Cu);
  EXPECT_EQ(dma_read(madr_reg(2)), 0x440u);
  EXPECT_EQ(dma_cycles_to_internal_event(), 16u);
  dma_advance(15);
  EXPECT_TRUE(busy(2));
  dma_advance(1);
  EXPECT_FALSE(busy(2));
  EXPECT_EQ(fk.irqs.size(), 1u);

  // Block mode: BS x BA words, backwards.
  fk.gp0.clear();
  start(2, 0x41C, 0x00020004, kFromRam | kBack | kSync1);
  ASSERT_EQ(fk.gp0.size(), 8u);
  EXPECT_EQ(fk.gp0[0], 0xE1000007u);
  EXPECT_EQ(fk.gp0[7], 0xE1000000u);
  EXPECT_EQ(dma_read(madr_reg(2)), 0x3FCu);
  dma_advance(8);
  EXPECT_FALSE(busy(2));

  // Reading VRAM back in block mode fills RAM from GPUREAD.
  fk.gpuread = {11, 22, 33};
  start(2, 0x800, 0x00010003, kSync1);
  EXPECT_EQ(ram_word(0x800), 11u);
  EXPECT_EQ(ram_word(0x808), 33u);
  EXPECT_EQ(dma_read(madr_reg(2)), 0x80Cu);
  EXPECT_TRUE(busy(2));
  dma_advance(3);
  EXPECT_FALSE(busy(2));
}

TEST_F(DmaTest, SpuTransfersMoveAtOnceAndComplete48CyclesPerWordLater) {
  enable_all();
  for (uint32_t i = 0; i < 64; ++i) set_ram_word(0x1000 + 4 * i, i * 3);
  start(4, 0x1000, 0x00040010, kFromRam | kSync1);
  ASSERT_EQ(fk.spu_in.size(), 64u);
  EXPECT_EQ(fk.spu_in[63], 189u);
  EXPECT_EQ(dma_read(madr_reg(4)), 0x1100u);
  EXPECT_EQ(dma_cycles_to_internal_event(), 3072u);
  EXPECT_EQ(dma_cycles_to_irq(0x8), 3072u);
  dma_advance(3071);
  EXPECT_TRUE(busy(4));
  dma_advance(1);
  EXPECT_FALSE(busy(4));

  start(4, 0x2000, 0x00000004, 0);  // into RAM
  EXPECT_EQ(ram_word(0x2000), 0u);
  EXPECT_EQ(ram_word(0x200C), 3u);
  EXPECT_EQ(dma_cycles_to_internal_event(), 192u);
}

TEST_F(DmaTest, PioReadsAndDiscardsOrZeroesRam) {
  enable_all();
  set_ram_word(0x300, 0x12345678);
  start(5, 0x300, 2, 0);
  EXPECT_EQ(ram_word(0x300), 0u);
  EXPECT_EQ(dma_read(madr_reg(5)), 0x308u);
  set_ram_word(0x300, 0x12345678);
  start(5, 0x300, 2, kFromRam);
  EXPECT_EQ(ram_word(0x300), 0x12345678u);
  EXPECT_FALSE(busy(5));
}

TEST_F(DmaTest, CancelDropsADeferredCompletion) {
  enable_all();
  start(4, 0x1000, 4, kFromRam);
  dma_write(chcr_reg(4), kFromRam);
  dma_advance(100000);
  EXPECT_EQ(fk.irqs.size(), 0u);
  EXPECT_EQ(dma_read(kDicr) >> 24, 0u);
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
}

// ---- GPU linked list ---------------------------------------------------------

namespace {
// An ordering table of `slots` empty nodes at `ot` (built by the OTC channel)
// with one 2-word packet hung on slot 1.
void build_display_list(uint32_t ot, uint32_t slots) {
  start(6, ot + 4 * (slots - 1), slots, 0);
  const uint32_t pkt = 0x4000;
  set_ram_word(pkt, 2u << 24 | (ram_word(ot + 4) & 0xFFFFFF));
  set_ram_word(pkt + 4, 0x02112233);
  set_ram_word(pkt + 8, 0x00100010);
  set_ram_word(ot + 4, pkt);
}
}  // namespace

TEST_F(DmaTest, LinkedListWalksInGuestTimeAndCompletes) {
  enable_all();
  build_display_list(0x2000, 4);  // 4 empty nodes + 1 node of 2 words
  dma_write(kDicr, 0x40FF0000);   // acknowledge the OTC flag
  fk.irqs.clear();
  // Start from the far end (the last slot), as games do.
  start(2, 0x200C, 0, kFromRam | kSync2);
  EXPECT_TRUE(fk.gp0.empty()) << "nothing moves at the CHCR write";
  start(2, 0x200C, 0, kFromRam | kSync2);  // dropped while the walk runs
  const uint64_t spent = run_until_idle(2);
  EXPECT_EQ(spent, 7u) << "5 headers + 2 words";
  EXPECT_EQ(fk.gp0, (std::vector<uint32_t>{0x02112233, 0x00100010}));
  EXPECT_EQ(fk.gp0_src, (std::vector<uint32_t>{0x4004, 0x4008}));
  EXPECT_EQ(fk.rank_steps, 4);
  EXPECT_EQ(fk.ws_ends, 1);
  EXPECT_EQ(dma_read(madr_reg(2)), 0x00FFFFFFu);
  EXPECT_EQ(dma_read(chcr_reg(2)), kFromRam | kSync2);
  ASSERT_EQ(fk.irqs.size(), 1u);
  EXPECT_EQ(fk.irqs[0].second, 4);
}

TEST_F(DmaTest, LinkedListWalkRunsUnderTheCycleService) {
  psx_cycles_reset_for_boot();
  interrupts_init();
  enable_all();
  build_display_list(0x2000, 4);
  dma_write(kDicr, 0x40FF0000);
  psx_i_stat = 0;
  // Started through the bus, as the guest does; the walk then advances only
  // as guest time passes.
  psx_write_word(0x1F8010A0, 0x200C);
  psx_write_word(0x1F8010A8, 0x01000401);
  psx_advance_cycles(4);
  psx_devices_service_to_now();
  EXPECT_EQ(fk.gp0.size(), 0u) << "4 cycles: the headers up to the packet's";
  EXPECT_TRUE(busy(2));
  psx_advance_cycles(3);
  psx_devices_service_to_now();
  EXPECT_EQ(fk.gp0.size(), 2u);
  EXPECT_FALSE(busy(2));
  EXPECT_EQ(psx_i_stat & 8u, 8u) << "DMA interrupt line raised";
}

TEST_F(DmaTest, LinkedListCancelAndEnableGate) {
  enable_all();
  build_display_list(0x2000, 8);
  dma_write(kDicr, 0x40FF0000);
  fk.irqs.clear();
  start(2, 0x201C, 0, kFromRam | kSync2);
  dma_advance(2);
  // DPCR enable off freezes the walk.
  dma_write(kDpcr, 0x0FFFF7FF);
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
  dma_advance(100);
  EXPECT_EQ(fk.rank_steps, 2);
  dma_write(kDpcr, 0x0FFFFFFF);
  dma_advance(1);
  EXPECT_EQ(fk.rank_steps, 3);
  dma_write(chcr_reg(2), kFromRam | kSync2);  // cancel
  EXPECT_EQ(fk.ws_ends, 1);
  EXPECT_EQ(dma_read(madr_reg(2)), 0x201Cu);
  dma_advance(1000);
  EXPECT_EQ(fk.rank_steps, 3);
  EXPECT_EQ(dma_read(kDicr) >> 24, 0u);
  EXPECT_TRUE(fk.irqs.empty());
  // A new walk can start after the cancel.
  start(2, 0x201C, 0, kFromRam | kSync2);
  run_until_idle(2);
  EXPECT_EQ(fk.gp0.size(), 2u);
}

TEST_F(DmaTest, EndlessLinkedListIsCutAfterTheNodeLimit) {
  enable_all();
  set_ram_word(0x100, 0x000200);
  set_ram_word(0x200, 0x000100);
  start(2, 0x100, 0, kFromRam | kSync2);
  dma_advance(0x40000);  // 0x40000 headers read
  EXPECT_TRUE(busy(2));
  dma_advance(1);  // the limit strikes at the next header
  EXPECT_FALSE(busy(2));
  EXPECT_EQ(dma_read(madr_reg(2)), 0x100u) << "the node about to be read";
  EXPECT_EQ(dma_read(kDicr) >> 24, 0x84u);
}

TEST_F(DmaTest, LinkedListFollowsNodesIntoModGpuMemory) {
  enable_all();
  const uint32_t region = psx_mod_gpu_dma_memory_alloc(64, 16);
  ASSERT_NE(region, 0u);
  // RAM node -> mod node with one word -> RAM end node; an address past the
  // used part of the region falls back to RAM.
  psx_write_word(region, 1u << 24 | 0x000500);
  psx_write_word(region + 4, 0xCAFE0001);
  set_ram_word(0x100, region & 0xFFFFFF);
  set_ram_word(0x500, 0x00FFFFFF);
  start(2, 0x100, 0, kFromRam | kSync2);
  run_until_idle(2);
  EXPECT_EQ(fk.gp0, std::vector<uint32_t>{0xCAFE0001});
  EXPECT_EQ(fk.gp0_src[0], (region & 0xFFFFFC) + 4);
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(region + 64), (region + 64) & 0x1FFFFC);
}

// ---- GPU linked list under the cycle service --------------------------------
// The walk is started through the bus and guest time is charged as the CPU
// charges it. Nothing in between touches a register, so the walk's progress
// and its interrupt are seen only when the service runs on its own.

namespace {

// Chain of nodes at `base`, 0x40 bytes apart, node i holding words[i] packet
// words numbered from `first`. Returns the walk's cost in cycles.
uint32_t build_chain(uint32_t base, const std::vector<uint32_t>& words, uint32_t first = 0x28000000) {
  uint32_t cost = 0, next_word = first;
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t addr = base + 0x40 * uint32_t(i);
    const uint32_t next = i + 1 == words.size() ? 0x00FFFFFFu : addr + 0x40;
    set_ram_word(addr, words[i] << 24 | next);
    for (uint32_t j = 0; j < words[i]; ++j) set_ram_word(addr + 4 + 4 * j, next_word++);
    cost += 1 + words[i];
  }
  return cost;
}

// Packet words emitted by cycle k: the header costs one cycle, each word one.
size_t words_by(const std::vector<uint32_t>& words, uint64_t k) {
  uint64_t t = 0;
  size_t n = 0;
  for (uint32_t w : words) {
    t += 1;
    for (uint32_t j = 0; j < w; ++j)
      if (++t <= k) ++n;
  }
  return n;
}

std::vector<uint32_t> mixed_words(size_t nodes) {
  std::vector<uint32_t> w;
  for (size_t i = 0; i < nodes; ++i) w.push_back(i % 4 == 0 ? 0 : uint32_t(2 + (i * 7) % 9));
  return w;
}

int dma_irqs() {
  int n = 0;
  for (auto& [line, v] : fk.irqs) n += line == 3;
  return n;
}

}  // namespace

class DmaWalkServiceTest : public DmaTest {
 protected:
  // A fresh machine clock, every channel and interrupt enabled, no flags.
  void boot() {
    std::memset(ram(), 0, PSX_RAM_SIZE);
    dma_init();
    psx_cycles_reset_for_boot();
    interrupts_init();
    enable_all();
    fk.irqs.clear();
    fk.gp0.clear();
  }
  static void start_walk(uint32_t madr) {
    psx_write_word(0x1F8010A0, madr);
    psx_write_word(0x1F8010A8, 0x01000401);
  }
};

TEST_F(DmaWalkServiceTest, InterruptIsRaisedOnTheCycleOfTheLastStep) {
  struct Case {
    const char* name;
    uint32_t (*build)(uint32_t* start);  // returns the cost
  };
  const Case cases[] = {
      {"one empty node",
       [](uint32_t* start) {
         set_ram_word(0x100, 0x00FFFFFF);
         *start = 0x100;
         return 1u;
       }},
      {"node of three words",
       [](uint32_t* start) {
         *start = 0x200;
         return build_chain(0x200, {3});
       }},
      {"ordering table with a packet",
       [](uint32_t* start) {
         build_display_list(0x2000, 4);
         dma_write(kDicr, 0x7FFF0000);  // the table clear's flag
         fk.irqs.clear();
         *start = 0x200C;
         return 7u;
       }},
      {"list longer than the look-ahead",
       [](uint32_t* start) {
         *start = 0x10000;
         return build_chain(0x10000, mixed_words(700));
       }},
      {"node in mod memory",
       [](uint32_t* start) {
         const uint32_t region = psx_mod_gpu_dma_memory_alloc(16, 16);
         psx_write_word(region, 1u << 24 | 0x000500);
         psx_write_word(region + 4, 0xCAFE0001);
         set_ram_word(0x100, region & 0xFFFFFF);
         set_ram_word(0x500, 0x00FFFFFF);
         *start = 0x100;
         return 4u;
       }},
      {"endless list cut at the node limit",
       [](uint32_t* start) {
         set_ram_word(0x100, 0x000200);
         set_ram_word(0x200, 0x000100);
         *start = 0x100;
         return 0x40001u;
       }},
  };
  for (const Case& c : cases) {
    for (uint32_t block : {0u, 7u}) {  // 0: all but the last cycle in one charge
      SCOPED_TRACE(std::string(c.name) + (block ? ", blocks of 7" : ", one charge"));
      boot();
      uint32_t madr = 0;
      const uint32_t cost = c.build(&madr);
      psx_i_stat = 0;
      start_walk(madr);
      uint32_t charged = 0;
      if (block == 0) {
        psx_advance_cycles(cost - 1);
        charged = cost - 1;
        ASSERT_EQ(dma_irqs(), 0);
        psx_advance_cycles(1);
        charged = cost;
      } else {
        while (charged < cost) {
          psx_advance_cycles(block);
          charged += block;
          ASSERT_EQ(dma_irqs(), charged >= cost ? 1 : 0) << "after " << charged << " of " << cost;
        }
      }
      EXPECT_EQ(dma_irqs(), 1);
      EXPECT_EQ(psx_i_stat & 8u, 8u);
      EXPECT_FALSE(busy(2));
    }
  }
}

TEST_F(DmaWalkServiceTest, RegisterReadMidWalkSeesExactlyTheWordsWalkedByThen) {
  const std::vector<uint32_t> words = mixed_words(420);
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < words_by(words, ~0ull); ++i) all.push_back(0x28000000 + i);
  boot();
  const uint32_t cost = build_chain(0x10000, words);
  ASSERT_GT(cost, 2100u) << "crosses the look-ahead twice";
  for (uint32_t k : {1u, 2u, 3u, 4u, 37u, 1023u, 1024u, 1025u, 2049u, cost - 1, cost}) {
    for (uint32_t reg : {0x1F801814u, 0x1F8010A8u}) {  // GPUSTAT, CHCR2
      SCOPED_TRACE("cycle " + std::to_string(k) + ", register " + std::to_string(reg));
      boot();
      build_chain(0x10000, words);
      start_walk(0x10000);
      psx_advance_cycles(k / 2);
      psx_advance_cycles(k - k / 2);
      const uint32_t v = psx_read_word(reg);
      const size_t n = words_by(words, k);
      EXPECT_EQ(fk.gp0, std::vector<uint32_t>(all.begin(), all.begin() + long(n)));
      if (reg == 0x1F8010A8u) {
        EXPECT_EQ((v & kStart) != 0, k < cost);
      }
      EXPECT_EQ(dma_irqs(), k < cost ? 0 : 1);
    }
  }
}

// A store into the list while it is walked: a word the walk has already
// sent stays sent as it was; a word it has yet to reach goes out as stored.
// Nothing touches a register, so only the store itself can tell the walk.
TEST_F(DmaWalkServiceTest, AStoreIsSeenOnlyWhereTheWalkHasNotBeen) {
  const std::vector<uint32_t> words(300, 3);  // node i: its words from cycle 4i + 2
  struct Case {
    const char* name;
    uint32_t node;  // whose first packet word the guest stores
    bool seen;
  };
  const Case cases[] = {
      {"walked already", 5, false}, {"the node in progress", 10, false}, {"just ahead", 11, true},
      {"far ahead, past the look-ahead", 290, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot();
    build_chain(0x10000, words);
    start_walk(0x10000);
    psx_advance_cycles(43);  // node 10's header and first word are out
    psx_write_word(0x10000 + 0x40 * c.node + 4, 0x2AAAAAAA);
    psx_advance_cycles(1200);
    ASSERT_EQ(fk.gp0.size(), 900u);
    EXPECT_EQ(fk.gp0[3 * c.node], c.seen ? 0x2AAAAAAAu : 0x28000000u + 3 * c.node);
  }
}

// A list the guest rewrites ahead of the walk ends where the new list ends,
// with or without a register access after the store.
TEST_F(DmaWalkServiceTest, ListRewrittenAheadOfTheWalkEndsOnItsNewLastStep) {
  const std::vector<uint32_t> words(300, 3);  // 1200 cycles
  struct Case {
    const char* name;
    uint32_t node;       // node whose header is rewritten
    uint32_t new_count;  // its new word count
    bool extend;         // link it to an extra node of 10 words, else end there
    uint32_t new_cost;
  };
  const Case cases[] = {
      {"cut short", 150, 3, false, 151 * 4},
      {"cut to an empty node", 20, 0, false, 20 * 4 + 1},
      {"extended", 299, 3, true, 1200 + 11},
  };
  for (const Case& c : cases) {
    for (bool touch : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (touch ? ", a register read after" : ", nothing after"));
      boot();
      build_chain(0x10000, words);
      psx_i_stat = 0;
      start_walk(0x10000);
      psx_advance_cycles(40);
      const uint32_t node = 0x10000 + 0x40 * c.node;
      if (c.extend) {
        set_ram_word(0x80000, 10u << 24 | 0xFFFFFF);
        psx_write_word(node, c.new_count << 24 | 0x80000);
      } else {
        psx_write_word(node, c.new_count << 24 | 0xFFFFFF);
      }
      if (touch) (void)psx_read_word(0x1F8010F0);
      psx_advance_cycles(c.new_cost - 1 - 40);
      EXPECT_EQ(dma_irqs(), 0);
      psx_advance_cycles(1);
      EXPECT_EQ(dma_irqs(), 1);
      EXPECT_EQ(psx_i_stat & 8u, 8u);
    }
  }
}

TEST_F(DmaWalkServiceTest, WalkFrozenByDpcrResumesAndEndsOnTime) {
  boot();
  const uint32_t cost = build_chain(0x10000, mixed_words(40));
  start_walk(0x10000);
  psx_advance_cycles(50);
  psx_write_word(0x1F8010F0, 0x0FFFF7FF);  // channel 2 off: the walk stands still
  psx_advance_cycles(5 * cost);
  EXPECT_EQ(dma_irqs(), 0);
  EXPECT_TRUE(busy(2));
  psx_write_word(0x1F8010F0, 0x0FFFFFFF);
  psx_advance_cycles(cost - 50 - 1);
  EXPECT_EQ(dma_irqs(), 0);
  psx_advance_cycles(1);
  EXPECT_EQ(dma_irqs(), 1);
}

// ---- MDEC ---------------------------------------------------------------------

namespace {
// Quantisation and scale tables, then a 15-bit decode command of `mbs`
// colour macroblocks with a few coefficients per block.
std::vector<uint32_t> mdec_setup_words() {
  std::vector<uint32_t> w = {0x40000001u};
  for (int i = 0; i < 32; ++i) w.push_back(0x0C0A0806u);
  w.push_back(0x60000000u);
  for (int i = 0; i < 32; ++i) w.push_back(uint32_t((0x5A82 - 300 * i) & 0xFFFF) | uint32_t((0x7D8A - 200 * i) & 0xFFFF) << 16);
  return w;
}
std::vector<uint32_t> mdec_decode_words(int mbs) {
  std::vector<uint16_t> h;
  uint32_t x = 11;
  for (int m = 0; m < mbs; ++m)
    for (int b = 0; b < 6; ++b) {
      x = x * 1664525u + 1013904223u;
      h.push_back(uint16_t((8u << 10) | ((x >> 20) & 0x1FF)));
      for (int i = 0; i < 5; ++i) {
        x = x * 1664525u + 1013904223u;
        h.push_back(uint16_t((((x >> 28) & 3) << 10) | ((x >> 12) & 0x3F)));
      }
      h.push_back(0xFE00);
    }
  if (h.size() % 2) h.push_back(0xFE00);
  std::vector<uint32_t> w = {0x38000000u | uint32_t(h.size() / 2)};
  for (size_t i = 0; i < h.size(); i += 2) w.push_back(h[i] | uint32_t(h[i + 1]) << 16);
  return w;
}
}  // namespace

TEST_F(DmaTest, MdecInAndOutThroughDmaMatchDirectDecode) {
  const int mbs = 3;
  std::vector<uint32_t> setup = mdec_setup_words(), cmd = mdec_decode_words(mbs);
  // Reference: the same words straight into the decoder.
  mdec_dma_write_words(setup.data(), uint32_t(setup.size()));
  mdec_dma_write_words(cmd.data(), uint32_t(cmd.size()));
  std::vector<uint32_t> ref;
  while (mdec_dma_read_ready()) ref.push_back(mdec_dma_read_word());
  ASSERT_EQ(ref.size(), size_t(mbs) * 128);

  mdec_init();
  enable_all();
  std::vector<uint32_t> in = setup;
  in.insert(in.end(), cmd.begin(), cmd.end());
  std::memcpy(ram() + 0x10000, in.data(), in.size() * 4);
  start(0, 0x10000, uint32_t(in.size()), kFromRam);  // BS = all words
  start(1, 0x80000, 0x000C0020, kSync1);              // 12 blocks of 32 words
  EXPECT_EQ(dma_read(madr_reg(0)), 0x10000u) << "paced: nothing at start";
  uint64_t spent = 0;
  while ((busy(0) || busy(1)) && spent < 1000000) {
    uint32_t step = dma_cycles_to_internal_event();
    ASSERT_NE(step, 0xFFFFFFFFu);
    dma_advance(step);
    spent += step;
  }
  EXPECT_FALSE(busy(0));
  EXPECT_FALSE(busy(1));
  // 1 cycle per word in, 14 per word out; the cycle that delivers the last
  // input word already counts for the output channel, served after it.
  EXPECT_EQ(spent, in.size() + 14 * ref.size() - 1);
  EXPECT_EQ(0, std::memcmp(ram() + 0x80000, ref.data(), ref.size() * 4));
  EXPECT_EQ(dma_read(madr_reg(1)), 0x80000u + 4 * uint32_t(ref.size()));
  EXPECT_EQ(dma_read(kDicr) >> 24, 0x83u);
}

// Output the CPU reads out of the MDEC makes room for channel 0, which then
// feeds the next command one word a cycle and completes on its own cycle,
// with nothing touching a register after the last read.
TEST_F(DmaWalkServiceTest, MdecReadThatReadiesChannel0IsServicedOnTime) {
  boot();
  mdec_init();
  const std::vector<uint32_t> setup = mdec_setup_words(), cmd = mdec_decode_words(1);
  mdec_dma_write_words(setup.data(), uint32_t(setup.size()));
  mdec_dma_write_words(cmd.data(), uint32_t(cmd.size()));
  ASSERT_EQ(mdec_dma_read_ready(), 1) << "a macroblock waits in the decoder";
  std::memcpy(ram() + 0x10000, cmd.data(), cmd.size() * 4);
  psx_i_stat = 0;
  start(0, 0x10000, uint32_t(cmd.size()), kFromRam);
  psx_advance_cycles(100);
  ASSERT_TRUE(busy(0)) << "no room: nothing moved";
  for (int i = 0; i < 128; ++i) (void)psx_read_word(0x1F801820);
  ASSERT_EQ(mdec_dma_read_ready(), 0);
  const uint32_t n = uint32_t(cmd.size());
  psx_advance_cycles(n - 1);
  EXPECT_EQ(dma_irqs(), 0);
  psx_advance_cycles(1);
  EXPECT_EQ(dma_irqs(), 1) << "channel 0 completes " << n << " cycles after the read";
  EXPECT_FALSE(busy(0));
}

TEST_F(DmaTest, MdecOutPacingKeepsCreditAndFreezesWhileDisabled) {
  std::vector<uint32_t> setup = mdec_setup_words(), cmd = mdec_decode_words(1);
  mdec_dma_write_words(setup.data(), uint32_t(setup.size()));
  mdec_dma_write_words(cmd.data(), uint32_t(cmd.size()));
  ASSERT_TRUE(mdec_dma_read_ready());
  enable_all();
  start(1, 0x8000, 100, 0);
  dma_write(kDpcr, 0x0FFFFF0F);  // channel 1 off: no words, no credit
  dma_advance(1000);
  EXPECT_EQ(dma_read(madr_reg(1)), 0x8000u);
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
  dma_write(kDpcr, 0x0FFFFFFF);
  EXPECT_EQ(dma_cycles_to_internal_event(), 14u);
  dma_advance(100);
  EXPECT_EQ(dma_read(madr_reg(1)), 0x8000u + 7 * 4);
  EXPECT_EQ(dma_cycles_to_internal_event(), 12u) << "2 cycles of credit kept";
}

TEST_F(DmaTest, MdecWrongDirectionCompletesWithoutMovingData) {
  enable_all();
  set_ram_word(0x100, 0xDEADBEEF);
  start(0, 0x100, 8, 0);        // MDEC in, but to RAM
  start(1, 0x100, 8, kFromRam);  // MDEC out, but from RAM
  EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
  dma_advance(1);
  EXPECT_FALSE(busy(0));
  EXPECT_FALSE(busy(1));
  EXPECT_EQ(ram_word(0x100), 0xDEADBEEFu);
  EXPECT_EQ(dma_read(kDicr) >> 24, 0x83u);
  EXPECT_EQ(fk.irqs.size(), 1u);
}

// ---- CD-ROM --------------------------------------------------------------------

namespace {
void load_sector(uint32_t tag, int words) {
  for (int i = 0; i < words; ++i) fk.cd_words.push_back(tag << 16 | uint32_t(i));
}
}  // namespace

TEST_F(DmaTest, CdromSectorsMoveIntoRamOneWordPerCycle) {
  enable_all();
  fk.cd_lba = 150;
  load_sector(1, 512);
  start(3, 0x80010000, 0, 0);  // BS 0: the sector's word count
  EXPECT_EQ(dma_cdrom_transfer_active(), 1);
  EXPECT_EQ(ram_word(0x10000), 0u) << "paced: nothing at the start";
  dma_advance(100);
  EXPECT_EQ(ram_word(0x10000 + 4 * 99), 1u << 16 | 99u);
  EXPECT_EQ(ram_word(0x10000 + 4 * 100), 0u);
  EXPECT_EQ(dma_read(madr_reg(3)), 0x10000u + 400);
  ASSERT_EQ(fk.capture_before.size(), 1u);
  EXPECT_EQ(fk.capture_before[0], (std::pair<uint32_t, uint32_t>{0x10000, 2048}));
  run_until_idle(3);
  EXPECT_FALSE(busy(3));
  EXPECT_EQ(dma_cdrom_transfer_active(), 0);
  EXPECT_EQ(ram_word(0x10000 + 4 * 511), 1u << 16 | 511u);
  EXPECT_EQ(dma_read(madr_reg(3)), 0x10800u);
  ASSERT_EQ(fk.capture_on.size(), 1u);
  EXPECT_EQ(fk.capture_on[0], (std::pair<uint32_t, uint32_t>{0x10000, 2048}));
  EXPECT_EQ(fk.capture_before.size(), 1u);
  EXPECT_EQ(dma_read(kDicr) >> 24, 0x88u);

  // The next sector lands behind the first, with the usual register setup.
  load_sector(2, 512);
  start(3, 0x10800, 0x00010200, kSync1);
  run_until_idle(3);
  EXPECT_EQ(ram_word(0x10800), 2u << 16);
  EXPECT_EQ(ram_word(0x10FFC), 2u << 16 | 511u);
  EXPECT_EQ(fk.capture_on.size(), 2u);
}

TEST_F(DmaTest, CdromTransferWaitsForDataWithoutCredit) {
  enable_all();
  load_sector(7, 10);
  start(3, 0x20000, 20, 0);
  dma_advance(50);  // 10 words, then the buffer runs dry
  EXPECT_EQ(dma_read(madr_reg(3)), 0x20000u + 40);
  EXPECT_TRUE(busy(3));
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu) << "nothing to do while dry";
  dma_advance(100000);
  EXPECT_TRUE(busy(3));
  EXPECT_TRUE(fk.irqs.empty());
  load_sector(8, 10);
  EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
  dma_advance(1);  // left-over credit of the first call moves the rest at once
  EXPECT_FALSE(busy(3));
  EXPECT_EQ(ram_word(0x20000 + 4 * 19), 8u << 16 | 9u);
  EXPECT_EQ(fk.irqs.size(), 1u);
}

TEST_F(DmaTest, CdromFromRamOnlyClearsBusy) {
  enable_all();
  load_sector(1, 4);
  start(3, 0x100, 4, kFromRam | (1u << 28));
  EXPECT_EQ(dma_read(chcr_reg(3)), kFromRam);
  EXPECT_EQ(fk.cd_words.size(), 4u);
  EXPECT_EQ(dma_read(kDicr) >> 24, 0u);
}

TEST_F(DmaTest, InterruptEstimatesRespectMaskAndEnables) {
  dma_write(kDpcr, 0x0FFFFFFF);
  dma_write(kDicr, 0x00900000);  // master + channel 4 only
  start(2, 0x100, 0x10, kFromRam);
  start(4, 0x100, 0x10, kFromRam);
  EXPECT_EQ(dma_cycles_to_irq(0), 0xFFFFFFFFu);
  EXPECT_EQ(dma_cycles_to_deliverable_irq(~8u), 0xFFFFFFFFu);
  EXPECT_EQ(dma_cycles_to_irq(8), 16u);
  EXPECT_EQ(dma_cycles_to_deliverable_irq(8), 768u);
  EXPECT_EQ(dma_cycles_to_internal_event(), 16u);
}

TEST_F(DmaTest, InsaneBlockLengthEndsTheRunWithAReport) {
  std::remove("psx_crash.txt");
  enable_all();
  EXPECT_EXIT(start(2, 0x100, 0x01001000, kFromRam | kSync1), ::testing::ExitedWithCode(1),
              "DMA ch2 insane transfer length 0x100000 words \\(MADR=0x00000100 BCR=0x01001000 "
              "CHCR=0x01000201\\)");
  std::ifstream f("psx_crash.txt");
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(),
            "DMA ch2 insane transfer length 0x100000 words (MADR=0x00000100 BCR=0x01001000 CHCR=0x01000201)\n");
  // The largest legal block (all of RAM) runs.
  start(5, 0, 0x00080001 << 0, kSync1);
  EXPECT_FALSE(busy(5));
}

// ---- Savestate section ---------------------------------------------------------

namespace {

std::vector<uint8_t> dma_save() {
  std::vector<uint8_t> b(dma_snapshot_bytes());
  dma_snapshot_write(b.data());
  return b;
}
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// What the guest and the far ends see over `cycles` of device service.
std::vector<uint64_t> dma_observe(uint64_t cycles) {
  fk.gp0.clear();
  fk.irqs.clear();
  std::vector<uint64_t> log;
  uint64_t spent = 0;
  while (spent < cycles) {
    uint32_t step = dma_cycles_to_internal_event();
    if (step == 0) step = 1;
    if (step > 97) step = 97;  // uneven steps, as the service takes them
    if (step > cycles - spent) step = uint32_t(cycles - spent);
    dma_advance(step);
    spent += step;
    log.push_back(spent << 32 | dma_read(kDicr));
    for (int ch = 0; ch < 7; ++ch) log.push_back(uint64_t(dma_read(madr_reg(ch))) << 32 | dma_read(chcr_reg(ch)));
  }
  log.insert(log.end(), fk.gp0.begin(), fk.gp0.end());
  for (auto& i : fk.irqs) log.push_back(uint64_t(uint32_t(i.first)) << 32 | uint32_t(i.second));
  log.push_back(crc32_compute(ram(), PSX_RAM_SIZE));
  return log;
}

// Saves the DMA and MDEC sections (and what lies outside them: RAM, the
// fake CD-ROM's words), observes, puts everything back with the sections
// through their readers, observes again: the same.
void expect_dma_carries_on(uint64_t cycles) {
  const std::vector<uint8_t> snap = dma_save();
  std::vector<uint8_t> mdec(mdec_snapshot_bytes());
  mdec_snapshot_write(mdec.data());
  const std::vector<uint8_t> ram_copy(ram(), ram() + PSX_RAM_SIZE);
  const std::deque<uint32_t> cd_words = fk.cd_words;
  const std::vector<uint64_t> first = dma_observe(cycles);
  dma_init();
  mdec_init();
  std::memcpy(ram(), ram_copy.data(), PSX_RAM_SIZE);
  fk.cd_words = cd_words;
  ASSERT_EQ(dma_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
  ASSERT_EQ(mdec_snapshot_read(mdec.data(), uint32_t(mdec.size())), 1);
  EXPECT_EQ(dma_save(), snap);
  EXPECT_EQ(dma_observe(cycles), first);
}

}  // namespace

TEST_F(DmaTest, SnapshotFieldsSitAtTheirOffsets) {
  enable_all();
  dma_write(madr_reg(2), 0x00123450);
  dma_write(kDicr, 0x00FF8000);  // force bit: read back with bit 31
  ASSERT_EQ(dma_read(kDicr) >> 31, 1u);
  build_display_list(0x2000, 4);
  start(2, 0x200C, 0, kFromRam | kSync2);
  dma_advance(2);
  start(4, 0x1000, 0x00040010, kFromRam | kSync1);  // delayed completion
  EXPECT_EQ(dma_snapshot_bytes(), 253u);
  const std::vector<uint8_t> s = dma_save();
  ASSERT_EQ(s.size(), 253u);
  EXPECT_EQ(le32(s, 2 * 12 + 8), kFromRam | kSync2 | kStart) << "CHCR2";
  EXPECT_EQ(le32(s, 84), 0x0FFFFFFFu) << "DPCR";
  EXPECT_EQ(le32(s, 88) >> 31, 0u) << "DICR without its computed bit";
  EXPECT_EQ(le32(s, 88) & 0x00FF8000u, 0x00FF8000u);
  EXPECT_EQ(s[146], 1) << "walker active";
  EXPECT_EQ(le32(s, 150), 0x200Cu) << "walk start";
  EXPECT_EQ(le32(s, 178), 0x40000u) << "node limit";
  EXPECT_EQ(s[190 + 4 * 9], 1) << "channel 4 completion pending";
  EXPECT_EQ(le32(s, 190 + 4 * 9 + 1), 64u) << "its words";
  EXPECT_EQ(le32(s, 190 + 4 * 9 + 5), 3072u) << "its cycles";
  EXPECT_EQ(dma_save(), s) << "two saves of one state";
}

TEST_F(DmaTest, SnapshotRoundTripsCarryOn) {
  {
    SCOPED_TRACE("linked-list walk");
    enable_all();
    build_display_list(0x2000, 4);
    start(2, 0x200C, 0, kFromRam | kSync2);
    dma_advance(3);
    ASSERT_TRUE(busy(2));
    expect_dma_carries_on(50);
  }
  {
    SCOPED_TRACE("paced CD-ROM transfer");
    SetUp();
    enable_all();
    load_sector(1, 512);
    start(3, 0x10000, 0, 0);
    dma_advance(100);
    expect_dma_carries_on(1000);
  }
  {
    SCOPED_TRACE("paced MDEC in and out");
    SetUp();
    std::vector<uint32_t> in = mdec_setup_words(), cmd = mdec_decode_words(2);
    in.insert(in.end(), cmd.begin(), cmd.end());
    enable_all();
    std::memcpy(ram() + 0x10000, in.data(), in.size() * 4);
    start(0, 0x10000, uint32_t(in.size()), kFromRam);
    start(1, 0x80000, 0x00080020, kSync1);
    dma_advance(40);
    ASSERT_TRUE(busy(0));
    expect_dma_carries_on(6000);
  }
  {
    SCOPED_TRACE("deferred SPU completion");
    SetUp();
    enable_all();
    start(4, 0x1000, 0x00040010, kFromRam | kSync1);
    dma_advance(1000);
    expect_dma_carries_on(3000);
  }
}

TEST_F(DmaTest, RefusedSnapshotChangesNothing) {
  enable_all();
  build_display_list(0x2000, 4);
  start(2, 0x200C, 0, kFromRam | kSync2);
  dma_advance(3);
  const std::vector<uint8_t> before = dma_save();
  std::vector<uint8_t> other = before;
  other[84] = 0x00;  // another DPCR
  auto put = [](std::vector<uint8_t>& x, size_t at, uint32_t v) { std::memcpy(x.data() + at, &v, 4); };
  struct {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&, decltype(put)&);
  } const bad[] = {
      {"walker state above 3", [](std::vector<uint8_t>& x, decltype(put)&) { x[147] = 4; }},
      {"word index beyond the node's words",
       [](std::vector<uint8_t>& x, decltype(put)& p) {
         p(x, 162, 2);  // node_words
         p(x, 166, 3);  // word_index
       }},
  };
  for (const auto& b : bad) {
    std::vector<uint8_t> x = other;
    b.spoil(x, put);
    EXPECT_EQ(dma_snapshot_read(x.data(), 253), 0) << b.what;
    EXPECT_EQ(dma_save(), before) << b.what;
  }
  std::vector<uint8_t> longer = other;
  longer.push_back(0);
  EXPECT_EQ(dma_snapshot_read(other.data(), 252), 0);
  EXPECT_EQ(dma_snapshot_read(longer.data(), 254), 0);
  EXPECT_EQ(dma_snapshot_read(nullptr, 253), 0);
  EXPECT_EQ(dma_save(), before);
  EXPECT_EQ(dma_snapshot_read(other.data(), 253), 1);
  EXPECT_EQ(dma_read(kDpcr) & 0xFF, 0u);
}

// ---- Diagnostics -------------------------------------------------------------

TEST_F(DmaTest, TraceRecordsStartsCompletionsAndDicrWritesAndWraps) {
  enable_all();
  dma_debug_clear_trace();
  psx_i_stat = 0;
  start(6, 0x1000, 4, 0);
  psx_write_byte(kDicr + 3, 0x40);  // acknowledges channel 6's flag
  const DmaTraceRecord* t = nullptr;
  ASSERT_EQ(dma_debug_get_trace(&t), 3u);
  EXPECT_EQ(t[0].kind, DMA_TRACE_START);
  EXPECT_EQ(t[0].channel, 6);
  EXPECT_EQ(t[0].count, 4u);
  EXPECT_EQ(t[0].madr, 0x1000u);
  EXPECT_EQ(t[0].bcr, 4u);
  EXPECT_EQ(t[0].chcr, 0x01000000u);
  EXPECT_EQ(t[0].dpcr, 0x0FFFFFFFu);
  EXPECT_EQ(t[0].dicr_before, 0x00FF0000u);
  EXPECT_EQ(t[1].kind, DMA_TRACE_COMPLETE);
  EXPECT_EQ(t[1].count, 0u);
  EXPECT_EQ(t[1].chcr, 0u) << "after completion";
  EXPECT_EQ(t[1].dicr_before, 0x00FF0000u);
  EXPECT_EQ(t[1].dicr_after, 0xC0FF0000u);
  EXPECT_EQ(t[1].istat_after & 8u, 8u);
  EXPECT_EQ(t[2].kind, 0x57u);
  EXPECT_EQ(t[2].channel, -1);
  EXPECT_EQ(t[2].reg_addr, 0x1F8010F4u);
  EXPECT_EQ(t[2].value, 0x40000000u);
  EXPECT_EQ(t[2].lane_mask, 0xFF000000u);
  EXPECT_EQ(t[2].dicr_before, 0xC0FF0000u);
  EXPECT_EQ(t[2].dicr_after, 0u) << "the lanes not written count as zero";
  EXPECT_EQ(t[2].madr, 0u);

  dma_debug_clear_trace();
  for (uint32_t i = 0; i <= DMA_TRACE_RING; ++i) trace_dma(DMA_TRACE_START, 1, i, 0, 0);
  ASSERT_EQ(dma_debug_get_trace(&t), uint64_t(DMA_TRACE_RING) + 1);
  EXPECT_EQ(t[0].seq, uint64_t(DMA_TRACE_RING));
  EXPECT_EQ(t[0].count, DMA_TRACE_RING);
  EXPECT_EQ(t[1].seq, 1u);
  dma_init();
  EXPECT_EQ(dma_debug_get_trace(nullptr), 0u);
}

TEST_F(DmaTest, CdDmaLogNamesTheSectorAndForgetsOldEntries) {
  enable_all();
  const uint32_t first = cd_dma_log_get_total();
  fk.cd_lba = 1234;
  load_sector(1, 512);
  start(3, 0x30000, 0, 0);
  run_until_idle(3);
  ASSERT_EQ(cd_dma_log_get_total(), first + 1);
  int32_t lba = 0;
  uint32_t addr = 0, len = 0;
  cd_dma_log_get_entry(first, &lba, &addr, &len);
  EXPECT_EQ(lba, 1234);
  EXPECT_EQ(addr, 0x30000u);
  EXPECT_EQ(len, 2048u);

  for (uint32_t i = 0; i < DMA_CD_LOG_RING; ++i) cd_dma_log_append(int32_t(i), i * 4, 8);
  lba = 7;
  addr = 0xAAAA;
  len = 0xBBBB;
  cd_dma_log_get_entry(first, &lba, &addr, &len);
  EXPECT_EQ(lba, -1) << "evicted";
  EXPECT_EQ(addr, 0xAAAAu);
  EXPECT_EQ(len, 0xBBBBu);
  cd_dma_log_get_entry(first + DMA_CD_LOG_RING + 1, &lba, &addr, &len);
  EXPECT_EQ(lba, -1) << "not written yet";
  cd_dma_log_get_entry(first + 1, &lba, &addr, &len);
  EXPECT_EQ(lba, 0);
  cd_dma_log_get_entry(first + DMA_CD_LOG_RING, &lba, &addr, &len);
  EXPECT_EQ(lba, int32_t(DMA_CD_LOG_RING - 1));
  EXPECT_EQ(addr, (DMA_CD_LOG_RING - 1) * 4);
}

TEST_F(DmaTest, GpuListStatisticsCountWalksPollsAndCancels) {
  enable_all();
  GpuOtStats before;
  ASSERT_EQ(dma_debug_get_gpu_ot_stats(&before), &before);
  EXPECT_EQ(dma_debug_get_gpu_ot_stats(nullptr), nullptr);
  build_display_list(0x2000, 4);
  psx_write_word(0x1F8010A0, 0x200C);
  psx_write_word(0x1F8010A8, kFromRam | kSync2 | kStart);
  start(2, 0x200C, 0, kFromRam | kSync2);  // dropped
  GpuOtStats s;
  dma_debug_get_gpu_ot_stats(&s);
  EXPECT_EQ(s.active, 1);
  EXPECT_NE(s.initiator_pc, 0xFFFFFFFFu);
  run_until_idle(2);
  dma_debug_get_gpu_ot_stats(&s);
  EXPECT_EQ(s.starts, before.starts + 1);
  EXPECT_EQ(s.starts_dropped, before.starts_dropped + 1);
  EXPECT_EQ(s.completes, before.completes + 1);
  EXPECT_EQ(s.nodes_last, 5u);
  EXPECT_EQ(s.words_last, 7u);
  EXPECT_EQ(s.cycles_last, 0u) << "the walk ran in DMA time only";
  EXPECT_EQ(s.active, 0);

  // Nine cancelled walks, walk k polled k times; the ninth lands in the
  // first one's slot.
  before = s;
  const uint32_t c0 = s.cancel_ring_count;
  for (uint32_t k = 1; k <= 9; ++k) {
    build_display_list(0x2000, 8);
    start(2, 0x201C, 0, kFromRam | kSync2);
    dma_advance(2);
    for (uint32_t p = 0; p < k; ++p) dma_read(chcr_reg(2));
    dma_write(chcr_reg(2), kFromRam | kSync2 | 0x100u * k);  // start bit clear: a cancel
  }
  dma_read(chcr_reg(2));  // no walk: counts only as a read
  dma_debug_get_gpu_ot_stats(&s);
  EXPECT_EQ(s.cancel_ring_count, c0 + 9);
  EXPECT_EQ(s.cancels, before.cancels + 9);
  EXPECT_EQ(s.starts, before.starts + 9);
  EXPECT_EQ(s.completes, before.completes);
  EXPECT_EQ(s.reads_in_walk, before.reads_in_walk + 45);
  EXPECT_EQ(s.reads_total, before.reads_total + 46);
  const GpuOtCancelRecord& ninth = s.cancel_ring[c0 & 7];
  EXPECT_EQ(ninth.polls, 9u);
  EXPECT_EQ(ninth.chcr, kFromRam | kSync2 | 0x900u);
  EXPECT_EQ(ninth.nodes, 2u);
  EXPECT_EQ(s.cancel_ring[(c0 + 1) & 7].polls, 2u);
  EXPECT_EQ(s.cancel_ring[(c0 + 7) & 7].polls, 8u);
  EXPECT_GE(s.nodes_max, 5u);
}

TEST_F(DmaTest, DebugStateShowsEachChannelsWork) {
  enable_all();
  build_display_list(0x2000, 8);
  dma_write(kDicr, 0x40FF0000);  // acknowledge the OTC flag
  load_sector(1, 512);
  start(3, 0x30000, 0, 0);
  dma_advance(100);
  start(2, 0x201C, 0, kFromRam | kSync2);
  dma_advance(2);
  start(4, 0x8000, 0x00040010, kFromRam | kSync1);  // 4 blocks of 16 words
  DmaDebugState st;
  dma_debug_get_state(&st);
  dma_debug_get_state(nullptr);
  EXPECT_EQ(st.dpcr, 0x0FFFFFFFu);
  EXPECT_EQ(st.dicr, 0x00FF0000u);
  EXPECT_EQ(st.ch[2].active, 1u);
  EXPECT_EQ(st.ch[2].madr, 0x201Cu);
  EXPECT_EQ(st.ch[3].active, 1u);
  EXPECT_EQ(st.ch[2].remaining_words, 0u) << "between headers";
  EXPECT_EQ(st.ch[2].cycles_accum, 1u);
  EXPECT_EQ(st.ch[3].remaining_words, 410u);
  EXPECT_EQ(st.ch[3].madr, 0x30000u + 408);
  EXPECT_EQ(st.ch[4].active, 1u) << "the SPU's delayed completion";
  EXPECT_EQ(st.ch[4].remaining_words, 64u);
  EXPECT_EQ(st.ch[4].cycles_accum, 64u * 48);
  EXPECT_EQ(st.ch[4].bcr, 0x00040010u);
  for (int ch : {0, 1, 5, 6}) {
    EXPECT_EQ(st.ch[ch].active, 0u) << ch;
    EXPECT_EQ(st.ch[ch].remaining_words, 0u) << ch;
  }
}
