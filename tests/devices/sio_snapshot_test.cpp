// The serial port's savestate section: its layout and part ends, the older
// form without rumble, refusals that change nothing, and pad polls and card
// transfers cut mid-byte that carry on identically after a restore.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"
#include "tests/devices/sio_guest.h"
#include "tests/support/testsupport.h"

using namespace sio_test;
using tw_test::TempDir;

namespace {

using Section = std::vector<uint8_t>;

Section sio_save() {
  Section b(sio_snapshot_bytes());
  sio_snapshot_write(b.data());
  return b;
}
// Copies the bytes because the fields are not aligned: offsets such as 17 and 537 are not
// multiples of 4.
uint32_t le32(const Section& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(Section& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

class SioSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    sio_init();
    psx_i_stat = 0;
    sio_connect_pad(0);
    sio_set_pad_state_slot(0, 0xBEEF);
    MemcardSlotConfig cfg{nullptr, 1, nullptr, 0};
    memcard_init_slots(dir.str().c_str(), &cfg);
  }

  // A byte exchange as the guest sees it, logged with the cycles at which the
  // reply and the interrupt came, relative to `t0`.
  void log_xfer(std::vector<uint64_t>& log, uint64_t t0, uint8_t b) {
    // Packs the reply and its /ACK flag into one number, so 0x41 with an /ACK is logged as 0x83.
    const Reply r = g.xfer(b);
    log.push_back(uint64_t(r.byte) << 1 | (r.ack ? 1 : 0));
    log.push_back(g.now - t0);
  }

  // Saves, runs `rest`, restores at a later cycle count, runs it again.
  template <class Rest>
  void expect_carries_on(Rest rest) {
    const Section snap = sio_save();
    // The interrupt status and the guest's clock live outside the section, so they are kept here
    // and put back by hand. `g.ctrl` is not, so `rest` has to end with the same control value it
    // started with.
    const uint32_t istat = psx_i_stat;
    const uint64_t now = g.now;
    const std::vector<uint64_t> first = rest();
    // Moves the global cycle count far ahead, so a section that stored absolute times would not
    // resume identically.
    psx_cycle_count += 99999999;
    g.now = now;
    g.irq_at = 0;
    psx_i_stat = istat;
    ASSERT_EQ(sio_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
    // Saving straight after the restore must give the same bytes, which catches fields that are
    // written but not read back.
    EXPECT_EQ(sio_save(), snap);
    EXPECT_EQ(rest(), first);
    // Two empty logs would compare equal, so the run must have recorded something.
    ASSERT_FALSE(first.empty());
  }

  TempDir dir;
  Guest g;
};

}  // namespace

TEST_F(SioSnapshot, LayoutAndPartEnds) {
  EXPECT_EQ(sio_snapshot_bytes(), 557u);
  uint32_t ends[5] = {};
  sio_snapshot_section_ends(ends);
  // The ends are cumulative offsets: the parts take 10, 28, 437, 58 and 24 bytes, and the last end
  // equals the total of 557.
  EXPECT_EQ(std::vector<uint32_t>(ends, ends + 5), (std::vector<uint32_t>{10, 38, 475, 533, 557}));

  // Mid card read: the live machine holds the transfer.
  g.select(0);
  // Twelve bytes into a card read of sector 3, so the card fields hold values that can be
  // recognised at their offsets.
  for (uint8_t b : std::vector<uint8_t>{0x81, 'R', 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}) g.xfer(b);
  const Section s = sio_save();
  ASSERT_EQ(s.size(), 557u);
  EXPECT_EQ(s[6] | s[7] << 8, sio_peek_ctrl()) << "CTRL";
  EXPECT_EQ(le32(s, 17), 0u) << "selected slot";
  EXPECT_GT(le32(s, 38), 0u) << "live card state";
  EXPECT_EQ(s[38 + 8], 'R') << "card command";
  EXPECT_EQ(s[38 + 12], 3) << "sector low byte";
  EXPECT_EQ(le32(s, 471), 2u) << "the card owns the port";
  EXPECT_EQ(le32(s, 537), uint32_t(sio_get_seq())) << "byte sequence";
  EXPECT_EQ(sio_save(), s) << "two saves of one state";
  g.deselect();
}

TEST_F(SioSnapshot, ShortFormResponseLengthAndSequence) {
  Section s = sio_save();
  // 537 is the byte sequence and the last field of the short form, which ends at 537 + 4 = 541.
  // The 16 bytes after it are the rumble map and the motors.
  put32(s, 537, 4242);
  s[29] = 9;  // a pad response length above 8
  // Marks the pad machine as busy. Together with the oversized length, this is repaired to an idle
  // pad with length 0 instead of making the whole read fail.
  put32(s, 13, 3);
  ASSERT_EQ(sio_snapshot_read(s.data(), 541), 1);
  const Section after = sio_save();
  EXPECT_EQ(sio_get_seq(), 4242);
  EXPECT_EQ(le32(after, 13), 0u) << "the pad machine is idle";
  EXPECT_EQ(after[29], 0);
  // The short form has no map, so the reader fills in a default: the same six bytes twice, 0x00
  // and 0x01 followed by four 0xFF.
  const Section map = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Section(after.begin() + 541, after.begin() + 553), map);
  EXPECT_EQ(Section(after.begin() + 553, after.end()), (Section{0, 0, 0, 0})) << "motors off";
}

TEST_F(SioSnapshot, RefusedSectionsChangeNothing) {
  g.select(0);
  for (uint8_t b : std::vector<uint8_t>{0x81, 'R', 0, 0}) g.xfer(b);
  const Section before = sio_save();
  Section other = before;
  // Every rejected section also differs from the live port in this valid field, so a reader that
  // applied fields before checking them all would be caught by the comparison with `before`.
  other[4] ^= 1;  // another MODE
  // Each entry puts one out-of-range value at its offset. Slot 2 is just past slots 0 and 1, and
  // index 129 is just past the 128 bytes of a sector.
  struct {
    size_t at;
    uint32_t value;
    const char* what;
  } const bad[] = {
      {17, 2, "selected slot"},
      {42, 2, "live card slot"},
      {38, 23, "live card state"},
      {185, 0xFFFFFFFF, "suspended card state"},
      {328 + 137, 129, "suspended data index"},
      {38 + 141, 129, "live data index"},
  };
  for (const auto& b : bad) {
    Section x = other;
    put32(x, b.at, b.value);
    EXPECT_EQ(sio_snapshot_read(x.data(), 557), 0) << b.what;
    EXPECT_EQ(sio_save(), before) << b.what;
  }
  // These lengths surround the two accepted ones, 541 and 557, and include zero.
  for (uint32_t len : {0u, 540u, 542u, 556u, 558u}) {
    Section x = other;
    // The buffer is made larger than every length tried, so 558 is refused for its value and stays
    // inside the allocation.
    x.resize(600);
    EXPECT_EQ(sio_snapshot_read(x.data(), len), 0) << len;
  }
  EXPECT_EQ(sio_snapshot_read(nullptr, 557), 0);
  EXPECT_EQ(sio_save(), before);
  g.deselect();
}

TEST_F(SioSnapshot, PadPollCutMidByteCarriesOn) {
  g.select(0);
  sio_write(DATA, 0x01);
  g.run(500);  // the byte is still shifting out
  expect_carries_on([&] {
    std::vector<uint64_t> log;
    const uint64_t t0 = g.now;
    // 500 cycles ran before the save, so 588 more complete the 1088-cycle shift. The /ACK then
    // falls 588 + 170 = 758 cycles after `t0`.
    g.run(588);
    log.push_back(sio_read(DATA));
    g.run(170);
    log.push_back(g.irq_at ? g.irq_at - t0 : 0);
    if (g.irq_at) g.acknowledge();
    for (uint8_t b : {0x42, 0x00, 0x00, 0x00}) log_xfer(log, t0, b);
    g.deselect();
    // Selecting again restores `g.ctrl`, which the restore does not touch. Left at 0 by the
    // deselect, it would make `acknowledge` drop the selection in the second run.
    g.select(0);
    return log;
  });
}

TEST_F(SioSnapshot, CardTransferCutMidByteCarriesOn) {
  // Twenty bytes: the ten that open a read of sector 1, then ten of its 128 data bytes. The byte
  // cut below is therefore in the middle of the data.
  const std::vector<uint8_t> head = {0x81, 'R', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  g.select(0);
  for (uint8_t b : head) g.xfer(b);
  sio_write(DATA, 0);
  g.run(300);
  expect_carries_on([&] {
    std::vector<uint64_t> log;
    const uint64_t t0 = g.now;
    g.run(788);
    log.push_back(sio_read(DATA));
    g.run(170);
    log.push_back(g.irq_at ? g.irq_at - t0 : 0);
    if (g.irq_at) g.acknowledge();
    // A full read takes 140 bytes; 20 went out in `head` and one was cut, which leaves 119.
    for (int i = 0; i < 140 - 21; ++i) log_xfer(log, t0, 0);
    return log;
  });
  g.deselect();
}

TEST_F(SioSnapshot, ByteTraceInterruptRingAndGetters) {
  // The counters are compared as differences from their values here, while the trace index is
  // expected to count from initialisation.
  const uint32_t seq0 = uint32_t(sio_get_seq());
  const uint32_t tx0 = sio_get_tx_writes();
  auto r = g.transfer(0, {0x01, 0x42, 0x00, 0x00, 0x00});
  ASSERT_EQ(r.size(), 5u);
  const SioTraceEntry* trace = nullptr;
  int32_t idx = -1;
  EXPECT_EQ(sio_get_trace(&trace, &idx), seq0 + 5);
  ASSERT_NE(trace, nullptr);
  ASSERT_EQ(idx, 5) << "one record per routed byte since initialisation";
  EXPECT_EQ(trace[0].seq, seq0 + 1);
  EXPECT_EQ(trace[0].tx, 0x01);
  EXPECT_EQ(trace[0].dev_before, 0);
  EXPECT_EQ(trace[0].dev_after, 1) << "the pad took the port";
  EXPECT_EQ(trace[1].tx, 0x42);
  EXPECT_EQ(trace[1].rx, 0x41);
  EXPECT_EQ(trace[3].rx, 0xEF);
  EXPECT_EQ(trace[4].rx, 0xBE);

  const SioIrqEntry* irqs = nullptr;
  int32_t irq_idx = -1;
  const uint32_t irq_seq = sio_get_irq_ring(&irqs, &irq_idx);
  ASSERT_EQ(irq_idx, 4) << "an /ACK interrupt for every byte but the last";
  // The ring's return value is the sequence number of the newest interrupt, which is the fourth
  // record.
  EXPECT_EQ(irqs[3].irq_seq, irq_seq);
  EXPECT_EQ(irqs[0].byte_seq, seq0 + 1);
  EXPECT_EQ(irqs[0].istat_after & 0x80, 0x80u);
  EXPECT_EQ(irqs[0].device, 1u);

  int32_t pending = -1, countdown = -1, busy = -1;
  // These starting values differ from what the port reports after the deselect, so an output left
  // unwritten would show.
  uint16_t stat = 0, ctrl = 0xFFFF;
  sio_get_freeze_diag(&pending, &countdown, &stat, &ctrl, &busy);
  EXPECT_EQ(stat, sio_peek_stat());
  EXPECT_EQ(ctrl, sio_peek_ctrl());
  EXPECT_EQ(busy, 0);
  // Every output is optional, and a call with all of them null must return normally.
  sio_get_freeze_diag(nullptr, nullptr, nullptr, nullptr, nullptr);
  SioPaceState pace;
  sio_get_pace_state(&pace);
  EXPECT_EQ(pace.mode, 1);
  EXPECT_EQ(pace.quantum, 64);
  EXPECT_EQ(pace.shift_active, 0);
  EXPECT_EQ(sio_get_tx_writes() - tx0, 5u);
  // The deselect at the end of the transfer has already written 0 to CTRL, so this value must have
  // been captured when the last byte was written.
  EXPECT_EQ(sio_get_last_ctrl_on_tx() & 0x1003, 0x1003) << "selected, transmit and /ACK interrupt enabled";
  EXPECT_GT(sio_get_advance_called(), 0u);
  uint8_t burst[SIO_BURST_STATS_BYTES];
  // Filled with 0xEE first, so the zeros checked below must come from the call.
  std::memset(burst, 0xEE, sizeof burst);
  sio_get_burst_stats(burst);
  for (uint8_t b : burst) ASSERT_EQ(b, 0);

  // Of the three kind 2 records, the first is armed with STAT bit 7 set, the second lacks that bit
  // and counts as `without_ack`, and the third lacks CTRL bit 12 and counts as `irq_disabled`.
  // Kind 9 is out of range and lands in entry 0.
  struct {
    int32_t kind;
    uint16_t ctrl, stat_after;
    int32_t armed;
  } const audits[] = {{2, 0x1003, 0x0087, 1}, {2, 0x1003, 0x0007, 0}, {2, 0x0003, 0x0087, 0}, {1, 0, 0, 0}, {9, 0, 0, 1}};
  for (const auto& a : audits) sio_card_arm_audit_record(a.kind, a.ctrl, 0x5, a.stat_after, a.armed, 77);
  SioCardArmAudit out[3];
  sio_get_card_arm_audit(out);
  EXPECT_EQ(out[2].count, 3u);
  EXPECT_EQ(out[2].armed, 1u);
  EXPECT_EQ(out[2].without_ack, 1u);
  EXPECT_EQ(out[2].irq_disabled, 1u);
  EXPECT_EQ(out[1].count, 1u);
  EXPECT_EQ(out[1].without_ack, 1u);
  EXPECT_EQ(out[0].armed, 1u);
  EXPECT_EQ(sio_get_card_arm_countdown_after(), 77);
}
