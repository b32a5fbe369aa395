// Serial port pacing and the pad protocol, driven through the registers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "devices/sio/sio.h"
#include "tests/devices/sio_guest.h"

using namespace sio_test;

namespace {

// A fixture that leaves slot 0 holding a pad and slot 1 empty, so tests aimed at slot 1 rely on
// nothing being plugged in there.
class SioPad : public ::testing::Test {
 protected:
  void SetUp() override {
    sio_init();
    psx_i_stat = 0;
    sio_connect_pad(0);
    // The two halves of 0xBEEF differ, so a reply shows byte order: the low byte 0xEF goes out
    // first, then 0xBE.
    sio_set_pad_state_slot(0, 0xBEEF);
  }
  // Google Test builds a new fixture for each test, so `now`, `ctrl` and `irq_at` start at 0 every
  // time.
  Guest g;
};

// Builds the expected replies. `last_unacked_at` counts from 1 and names the first byte without an
// /ACK; every later byte lacks one too. With 5 and five bytes, indexes 0 to 3 are acknowledged and
// index 4 is not; with 1, none are.
std::vector<Reply> acks(std::vector<uint8_t> bytes, uint8_t last_unacked_at) {
  std::vector<Reply> v;
  for (size_t i = 0; i < bytes.size(); ++i) v.push_back({bytes[i], i + 1 < last_unacked_at});
  return v;
}

TEST_F(SioPad, DigitalPollRepliesWithAckOnAllButLastByte) {
  auto r = g.transfer(0, {0x01, 0x42, 0x00, 0x00, 0x00});
  EXPECT_EQ(r, acks({0xFF, 0x41, 0x5A, 0xEF, 0xBE}, 5));
}

TEST_F(SioPad, AckInterruptComes1258CyclesAfterTheWrite) {
  g.select(0);
  for (uint8_t b : {0x01, 0x42}) {
    // The guest's clock keeps running between bytes, so the interrupt time has to be measured from
    // this write and not from 0.
    const uint64_t start = g.now;
    sio_write(DATA, b);
    // 1258 is the 1088 cycles of shifting plus the 170 until /ACK. Stopping one cycle short and
    // then stepping once pins the interrupt to the exact cycle.
    g.run(1257);
    EXPECT_EQ(g.irq_at, 0u) << "byte " << int(b);
    g.run(1);
    EXPECT_EQ(g.irq_at - start, 1258u) << "byte " << int(b);
    // Besides clearing the request, this sets `irq_at` back to 0, which the check at 1257 cycles
    // needs on the next pass.
    g.acknowledge();
  }
  // Without CTRL bit 12 the /ACK shows in STAT but raises nothing.
  g.set_ctrl(TXEN | SEL);
  sio_write(DATA, 0x00);
  g.run(2000);
  EXPECT_EQ(g.irq_at, 0u);
  // The peek leaves the /ACK level in place, whereas reads of STAT through `sio_read` use it up,
  // as StatShowsAckForExactlyTwoReads checks.
  EXPECT_TRUE(sio_peek_stat() & 0x80);
}

TEST_F(SioPad, AnalogPollSendsRightStickBeforeLeft) {
  // Four different values make the order visible: the reply carries the second pair, 0x33 and
  // 0x44, ahead of 0x11 and 0x22.
  sio_set_pad_analog(0, 1, 0x11, 0x22, 0x33, 0x44);
  auto r = g.transfer(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(r, acks({0xFF, 0x73, 0x5A, 0xEF, 0xBE, 0x33, 0x44, 0x11, 0x22}, 9));
}

TEST_F(SioPad, DisconnectedPadOrUnknownCommandGivesNoDevice) {
  sio_set_pad_connected(0, 0);
  // With no pad, even the address byte 0x01 goes without an /ACK, hence the 1. The refused
  // commands further down pass 2, because a connected pad acknowledges 0x01 and goes silent at the
  // command byte.
  EXPECT_EQ(g.transfer(0, {0x01, 0x42}), acks({0xFF, 0xFF}, 1));
  sio_connect_pad(0);
  EXPECT_EQ(g.transfer(1, {0x01, 0x42}), acks({0xFF, 0xFF}, 1)) << "pad 2 is not plugged in";
  // Configuration commands outside configuration mode are not answered.
  EXPECT_EQ(g.transfer(0, {0x01, 0x45, 0x00}), acks({0xFF, 0xFF, 0xFF}, 2));
  // A pad that is not configuration capable treats 0x43 as it would an unknown command, so
  // configuration mode cannot be entered at all.
  sio_set_pad_config_capable(0, 0);
  EXPECT_EQ(g.transfer(0, {0x01, 0x43, 0x00}), acks({0xFF, 0xFF, 0xFF}, 2));
}

TEST_F(SioPad, ConfigurationCommands) {
  // Enter configuration mode: answered like a poll.
  EXPECT_EQ(g.bytes_of(g.transfer(0, {0x01, 0x43, 0x00, 0x01, 0x00})),
            (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xEF, 0xBE}));
  // The cases form one session on one pad, so their order matters. 0x45 appears on both sides of
  // 0x44 and its fifth reply byte goes from 0x00 to 0x01; 0x4D is sent twice because it answers
  // with the map that was in force before it, first all 0xFF and then 0x00, 0x01.
  struct Case {
    std::vector<uint8_t> tx;
    std::vector<uint8_t> rx;
  } cases[] = {
      {{0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0xEF, 0xBE, 0x80, 0x80, 0x80, 0x80}},
      {{0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}},
      {{0x01, 0x46, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
      {{0x01, 0x47, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
      {{0x01, 0x4C, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
      // Analog on and locked.
      {{0x01, 0x44, 0, 0x01, 0x03, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}},
      {{0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x03, 0x01, 0x01, 0x02, 0x01, 0x00}},
      // Rumble map: byte 2 drives the small motor, byte 3 the large one.
      {{0x01, 0x4D, 0, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
       {0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{0x01, 0x4D, 0, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
       {0xFF, 0xF3, 0x5A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{0x01, 0x4F, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}},
      // Leave configuration mode.
      {{0x01, 0x43, 0, 0x00, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto r = g.transfer(0, c.tx);
    EXPECT_EQ(g.bytes_of(r), c.rx) << "command " << std::hex << int(c.tx[1]);
    // The final byte of a full-length reply carries no /ACK, in configuration mode as in a plain
    // poll.
    EXPECT_FALSE(r.back().ack);
  }
  EXPECT_EQ(sio_get_pad_analog(0), 1);
  // The map set by 0x4D is now in use: its first entry 0x00 sends 0x40 to the small motor, and its
  // second entry 0x01 sends 0xC0 to the large one.
  auto r = g.transfer(0, {0x01, 0x42, 0x00, 0x40, 0xC0, 0, 0, 0, 0});
  EXPECT_EQ(r[1].byte, 0x73);
  uint8_t small = 0, large = 0;
  sio_get_pad_rumble(0, &small, &large);
  EXPECT_EQ(small, 0x40);
  EXPECT_EQ(large, 0xC0);
  // The mode is locked: a host request stays pending.
  sio_request_pad_type(0, 0);
  // A poll is the point where a pending mode request would take effect, so one has to run before
  // the check that the lock held.
  g.transfer(0, {0x01, 0x42, 0, 0, 0});
  EXPECT_EQ(sio_get_pad_analog(0), 1);
}

TEST_F(SioPad, ModeRequestWaitsUntilConfigurationModeEnds) {
  g.transfer(0, {0x01, 0x43, 0x00, 0x01, 0x00});
  sio_request_pad_type(0, 1);
  // This poll runs inside configuration mode, so it must leave the request pending.
  g.transfer(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(sio_get_pad_analog(0), 0);
  g.transfer(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(sio_get_pad_analog(0), 0) << "applied at the next idle poll";
  // The request is applied before the ID byte is sent, so this same poll already answers 0x73 and
  // not 0x41.
  auto r = g.transfer(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(r[1].byte, 0x73);
  EXPECT_EQ(sio_get_pad_analog(0), 1);
}

TEST_F(SioPad, LegacyConfigurationAnswersInAnyMode) {
  sio_set_legacy_cfg(1);
  EXPECT_EQ(g.bytes_of(g.transfer(0, {0x01, 0x43, 0x00, 0x01, 0, 0, 0, 0, 0})),
            (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
  // A 0x41 here shows the pad is still in digital mode outside configuration; inside it, the ID
  // would be 0xF3.
  EXPECT_EQ(g.transfer(0, {0x01, 0x42, 0, 0, 0})[1].byte, 0x41) << "legacy 0x43 never enters";
  EXPECT_EQ(g.bytes_of(g.transfer(0, {0x01, 0x4D, 0, 0x00, 0x01, 0, 0, 0, 0})),
            (std::vector<uint8_t>{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
  // Legacy mode does not open every command: 0x44 is still refused at the command byte.
  EXPECT_EQ(g.transfer(0, {0x01, 0x44, 0})[1], (Reply{0xFF, false}));
}

TEST_F(SioPad, StatShowsAckForExactlyTwoReads) {
  g.set_ctrl(TXEN | SEL);
  sio_write(DATA, 0x01);
  // The guest loop looks at STAT through `sio_peek_stat` while time passes, which does not count
  // towards the two reads.
  g.run(1088 + 170);
  EXPECT_TRUE(sio_read(STAT) & 0x80);
  EXPECT_TRUE(sio_read(STAT) & 0x80);
  EXPECT_FALSE(sio_read(STAT) & 0x80);
}

TEST_F(SioPad, SecondWriteIsBufferedAndThirdDropped) {
  g.select(0);
  sio_write(DATA, 0x01);
  // Accepted while the first byte is still shifting, and held until that shift ends.
  sio_write(DATA, 0x42);
  sio_write(DATA, 0x99);  // dropped
  EXPECT_FALSE(sio_peek_stat() & 0x04);
  g.run(1088);
  EXPECT_EQ(sio_peek_rx_data(), 0xFF);
  // The held byte starts as soon as the first finishes, without waiting for its /ACK, so its reply
  // is in after another 1088 cycles.
  g.run(1088);
  EXPECT_EQ(sio_peek_rx_data(), 0x41);
  // Long enough for a third byte to shift and be acknowledged, had it been kept.
  g.run(1088 + 170);
  EXPECT_EQ(sio_peek_rx_data(), 0x41) << "nothing was shifted for the dropped byte";
  EXPECT_TRUE(sio_peek_stat() & 0x04);
}

TEST_F(SioPad, TransmitDisableAndResetCancelWork) {
  g.select(0);
  sio_write(DATA, 0x01);
  g.set_ctrl(SEL | ACKIRQ);  // transmit enable off with a shift running
  g.run(3000);
  EXPECT_EQ(sio_peek_rx_data(), 0xFF);
  // 0xFFFFFFFF means no event is scheduled, so neither the shift nor its /ACK survived the loss of
  // transmit enable.
  EXPECT_EQ(sio_cycles_to_irq(0x80), 0xFFFFFFFFu);
  sio_write(DATA, 0x01);  // gated
  EXPECT_EQ(sio_cycles_to_irq(0x80), 0xFFFFFFFFu);

  g.select(0);
  // Nonzero MODE and BAUD values, plus a shift in progress, give the reset something to clear;
  // otherwise the zeros read back would prove nothing.
  sio_write(MODE, 0x0D);
  sio_write(BAUD, 0x88);
  sio_write(DATA, 0x01);
  g.set_ctrl(RESET);
  EXPECT_EQ(sio_read(STAT), 5u);
  EXPECT_EQ(sio_read(MODE), 0u);
  EXPECT_EQ(sio_read(CTRL), 0u);
  EXPECT_EQ(sio_read(BAUD), 0u);
  EXPECT_EQ(sio_cycles_to_irq(0x80), 0xFFFFFFFFu);
}

TEST_F(SioPad, CyclesToIrqFollowsMaskAndPendingWork) {
  EXPECT_EQ(sio_cycles_to_irq(0x80), 0xFFFFFFFFu);
  g.select(0);
  sio_write(DATA, 0x01);
  // The mask selects interrupt lines. 0x7F leaves out bit 7, the serial port's, so the running
  // shift is not reported.
  EXPECT_EQ(sio_cycles_to_irq(0x7F), 0xFFFFFFFFu);
  EXPECT_EQ(sio_cycles_to_irq(0x80), 1088u);
  sio_advance(1000);
  EXPECT_EQ(sio_cycles_to_irq(0xFF), 88u);
  sio_advance(88);
  // Once the shift is done, the next event is the /ACK, and its 170 cycles count from that moment.
  EXPECT_EQ(sio_cycles_to_irq(0x80), 170u);
}

TEST_F(SioPad, OverclockDividesTheTimings) {
  psx_cpu_overclock_set(4);
  g.select(0);
  sio_write(DATA, 0x01);
  EXPECT_EQ(sio_cycles_to_irq(0x80), 272u);
  sio_advance(272);
  // 170 / 4 is 42.5, and the fraction is dropped; 1088 / 4 divides evenly to 272.
  EXPECT_EQ(sio_cycles_to_irq(0x80), 42u);
  // The overclock factor is not part of the fixture's setup, so it is put back here for tests that
  // follow in the same process.
  psx_cpu_overclock_set(1);
}

TEST_F(SioPad, HostInterface) {
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xBEEFu);
  // A slot that does not exist gives all 32 bits set, which no 16-bit button state can equal.
  EXPECT_EQ(sio_get_pad_buttons_slot(2), 0xFFFFFFFFu);
  EXPECT_EQ(sio_get_pad_connected(1), 0);
  EXPECT_EQ(sio_get_pad_connected(-1), 0);
  uint8_t sticks[4];
  sio_get_pad_sticks(5, sticks);
  EXPECT_EQ(sticks[0], 0x80);
  sio_set_pad_state(0x1234);
  EXPECT_EQ(sio_get_pad_buttons(), 0x1234);
  sio_set_pad_sticks(1, 1, 2, 3, 4);
  sio_get_pad_sticks(1, sticks);
  EXPECT_EQ(sticks[3], 4);

  // A request for the mode the pad already has cancels a pending one.
  sio_request_pad_type(0, 1);
  // The pad is still digital, so asking for digital withdraws the analog request above and the
  // next poll changes nothing.
  sio_request_pad_type(0, 0);
  g.transfer(0, {0x01, 0x42, 0, 0, 0});
  EXPECT_EQ(sio_get_pad_analog(0), 0);

  // Rumble reads 0 for a disconnected pad; disconnecting clears the motors.
  g.transfer(0, {0x01, 0x43, 0x00, 0x01, 0x00});
  g.transfer(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
  g.transfer(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  g.transfer(0, {0x01, 0x42, 0x00, 0x40, 0x50});
  uint8_t s = 0, l = 0;
  sio_get_pad_rumble(0, &s, &l);
  EXPECT_EQ(s, 0x40);
  EXPECT_EQ(l, 0x50);
  sio_set_pad_connected(0, 0);
  // The pad is plugged back in before reading, because a disconnected pad reads 0 anyway and would
  // hide motors that kept their values.
  sio_set_pad_connected(0, 1);
  sio_get_pad_rumble(0, &s, &l);
  EXPECT_EQ(s + l, 0);

  sio_set_multitap(1);
  // Switching the multitap on is not taken up and it still reads 0, while the analog setting below
  // stores any nonzero value such as 7 as 1.
  EXPECT_EQ(sio_get_multitap(), 0);
  sio_set_multitap_analog(7);
  EXPECT_EQ(sio_get_multitap_analog(), 1);

  // Puts slot 1 in a state far from the default, analog with its sticks at 0, so the call below
  // has something to undo.
  sio_set_pad_analog(1, 1, 0, 0, 0, 0);
  sio_netplay_canonicalize_session_pads(2);
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(sio_get_pad_connected(p), 1);
    EXPECT_EQ(sio_get_pad_analog(p), 0);
    EXPECT_EQ(sio_get_pad_buttons_slot(p), 0xFFFFu);
    sio_get_pad_sticks(p, sticks);
    EXPECT_EQ(sticks[0] & sticks[1] & sticks[2] & sticks[3], 0x80);
  }
}

}  // namespace

namespace {

// The switch is read once per process, so each setting runs in a child.
TEST(SioPadSync, SynchronousPadModeAnswersAtOnce) {
  // A re-executed child starts with nothing read and cached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the switch at "1" the reply is readable right after the write, but the interrupt keeps
  // its full 1258 cycles. The child reports through its exit code, and `irq_at` can be compared
  // with 1258 directly because this guest starts at cycle 0.
  EXPECT_EXIT(
      {
        setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
        sio_init();
        psx_i_stat = 0;
        sio_connect_pad(0);
        Guest g;
        g.select(0);
        sio_write(DATA, 0x01);
        const bool at_once = sio_peek_rx_data() == 0xFF && sio_cycles_to_irq(0x80) == 1258;
        g.run(1257);
        const bool not_yet = g.irq_at == 0;
        g.run(1);
        const bool raised = g.irq_at == 1258;
        g.acknowledge();
        sio_write(DATA, 0x42);
        const bool id = sio_peek_rx_data() == 0x41;
        std::exit(at_once && not_yet && raised && id ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // "yes" does not turn the switch on: the next event is the end of the shift at 1088 cycles, as
  // in normal pacing.
  EXPECT_EXIT(
      {
        setenv("PSX_SIO_PAD_SYNC_RX", "yes", 1);
        sio_init();
        sio_connect_pad(0);
        Guest g;
        g.select(0);
        sio_write(DATA, 0x01);
        std::exit(sio_cycles_to_irq(0x80) == 1088 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
