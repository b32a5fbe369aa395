// The CD-ROM controller driven through its four ports the way the BIOS
// drives it, over a CUE/BIN made here: a Mode 2 data track of 300 sectors
// and an audio track with a 30-sector pregap and 100 sectors.
#include "devices/cdrom/cdrom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "tests/devices/cdrom_ports.h"
#include "tests/support/testsupport.h"

namespace {

using tw_test::Bytes;
using tw_test::ByteBuilder;

using cdg::bcd;
using cdg::Irq;
using cdg::kPort0;
using cdg::kPort1;
using cdg::kPort2;
using cdg::kPort3;
// Drives the emulated CD-ROM controller through its port registers over a disc image generated in
// a temporary directory, and checks responses, data and the exact cycle of each interrupt. A test
// makes a Drive, which resets the clock, the interrupt registers and the controller; it then sends
// commands, steps clock and device together until the CD-ROM line rises, and acknowledges.
// Controller and clock are global, so a second Drive in the same test takes over the first one's
// device. The last tests save the controller to bytes, edit or restore them, and compare what
// follows.
constexpr uint32_t kDataSectors = 300, kPregap = 30, kAudioSectors = 100;
// Sector 330, where INDEX 01 of the audio track lies. With the 150 lead-in sectors it is 480, or
// 00:06:30, which is why GetTD 2 answers minute 0, second 6.
constexpr uint32_t kAudioStart = kDataSectors + kPregap;
constexpr uint32_t kTotal = kAudioStart + kAudioSectors;

// The factor 131 gives neighbouring sectors different bytes, and i >> 8 makes each 256-byte block
// differ from the one before, since i * 7 alone repeats after 256. Sector 0 has 0x5A at byte 0 and
// 0x5B at byte 256, so misplaced reads show up.
uint8_t user_byte(uint32_t lba, uint32_t i) { return uint8_t((lba * 131u + i * 7u + (i >> 8)) ^ 0x5A); }

// A Mode 2 Form 1 sector whose user data follow user_byte().
void data_sector(ByteBuilder& b, uint32_t lba) {
  const uint32_t t = lba + 150;
  b.u8(0);
  b.fill(10, 0xFF);
  b.u8(0);
  // The header carries the absolute time in BCD, then the mode. Sector 100 becomes 250, stored as
  // 00 03 25.
  b.u8(bcd(t / 4500)).u8(bcd(t / 75 % 60)).u8(bcd(t % 75)).u8(2);
  // The subheader is stored twice, as the XA format requires: file 1, channel 0, submode 0x08 for
  // data, coding 0.
  b.u8(1).u8(0).u8(0x08).u8(0).u8(1).u8(0).u8(0x08).u8(0);
  for (uint32_t i = 0; i < 2048; ++i) b.u8(user_byte(lba, i));
  // Fills the sector up to 2352 bytes (24 + 2048 + 280). These are filler bytes, not computed EDC
  // and ECC.
  b.fill(280, uint8_t(lba));
}

struct Disc {
  tw_test::TempDir dir;
  Bytes bin;
  std::string cue, iso;
  Disc() {
    ByteBuilder b;
    for (uint32_t lba = 0; lba < kDataSectors; ++lba) data_sector(b, lba);
    for (uint32_t i = 0; i < (kPregap + kAudioSectors) * 2352; ++i) b.u8(uint8_t(i * 3));
    bin = b.take();
    tw_test::write_file(dir / "disc.bin", bin);
    cue = (dir / "disc.cue").string();
    // Cue times count from the start of the file without the lead-in: 00:04:00 is sector 300 and
    // 00:04:30 is sector 330. They are written out by hand, so they have to change together with
    // the sector constants.
    tw_test::write_text(dir / "disc.cue",
                        "FILE \"disc.bin\" BINARY\n"
                        "  TRACK 01 MODE2/2352\n"
                        "    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n"
                        "    INDEX 00 00:04:00\n"
                        "    INDEX 01 00:04:30\n");
    // A plain ISO image of 2048-byte sectors with the same user data.
    ByteBuilder c;
    for (uint32_t lba = 0; lba < 40; ++lba)
      for (uint32_t i = 0; i < 2048; ++i) c.u8(user_byte(lba, i));
    iso = (dir / "disc.iso").string();
    tw_test::write_file(dir / "disc.iso", c.take());
  }
  // User data start at byte 24, after 12 bytes of sync, 4 of header and 8 of subheader.
  Bytes user(uint32_t lba) const {
    return Bytes(bin.begin() + lba * 2352 + 24, bin.begin() + lba * 2352 + 24 + 2048);
  }
  // Everything after the sync pattern, 2340 bytes: what the drive delivers when mode bit 0x20 is
  // set.
  Bytes whole(uint32_t lba) const {
    return Bytes(bin.begin() + lba * 2352 + 12, bin.begin() + lba * 2352 + 2352);
  }
};

Disc& disc() {
  // Built on first use and shared by the whole program; the tests only read from it.
  static Disc d;
  return d;
}

// The guest's side of the port protocol, and a clock that steps the device
// the way the cycle service does: up to the next event it reports, with the
// event's own cycle stepped alone.
class Drive {
 public:
  // Each Drive starts from the same clock and with no interrupt pending, so tests do not depend on
  // the order they run in. The path must name the image to load; a missing file leaves the drive
  // without a disc.
  explicit Drive(const char* path = disc().cue.c_str()) {
    psx_cycle_count = 1000;
    psx_i_stat = 0;
    psx_i_mask = 0;
    cdrom_init(path);
  }

  uint64_t now() const { return psx_cycle_count; }

  // The clock moves before the device is advanced by the same amount. Changing one without the
  // other would put events on the wrong cycle.
  void step(uint32_t n) {
    psx_cycle_count += n;
    cdrom_advance(n);
  }

  // The service never looks further ahead than 16,384 cycles.
  static uint32_t horizon() {
    const uint32_t h = cdrom_cycles_to_irq(255);
    // A report of 0 becomes 1 so that the stepping loops always move on, and the "nothing due"
    // value 0xFFFFFFFF becomes 16384.
    return h == 0 ? 1 : h > 16384 ? 16384 : h;
  }

  // Stops exactly on the target. If the next event lies 5000 cycles off and the target is further,
  // it steps 4999 and then 1; if the target comes first, it takes the remainder in one step, as no
  // event is passed.
  void advance_to(uint64_t target) {
    while (psx_cycle_count < target) {
      uint32_t h = horizon();
      const uint64_t remaining = target - psx_cycle_count;
      const uint32_t n = uint32_t(h < remaining ? h : remaining);
      if (n > 1 && h <= remaining) {
        step(n - 1);
        step(1);
      } else {
        step(n);
      }
    }
  }
  void run(uint64_t cycles) { advance_to(now() + cycles); }

  bool line() const { return (psx_i_stat & 4) != 0; }

  // Runs until the CD-ROM line is raised (false after `limit` cycles).
  bool wait(uint64_t limit = 100000000) {
    const uint64_t end = now() + limit;
    while (!line() && now() < end) {
      uint32_t h = horizon();
      const uint64_t remaining = end - now();
      // Cuts the span at the limit, so a failed wait ends on that cycle and not beyond it.
      if (h > remaining) h = uint32_t(remaining);
      if (h > 1) step(h - 1);
      step(1);
    }
    return line();
  }

  uint8_t status() { return uint8_t(cdrom_read(kPort0)); }

  void command(uint8_t op, const Bytes& params = {}) { cdg::port_command(op, params); }

  // What the BIOS interrupt handler does.
  Irq take() { return cdg::port_take(now()); }

  Irq next(uint64_t limit = 100000000) {
    // A timeout gives a default Irq of type 0, which no expected type equals, so the caller's
    // check fails instead of hanging.
    if (!wait(limit)) return Irq{};
    return take();
  }

  // Setting request bit 7 opens the sector for reading and clearing it at the end rewinds, so a
  // second call on the same sector starts again at its first byte. Reading more than the sector
  // holds gives zeros.
  Bytes read_data(size_t n) {
    cdrom_write(kPort0, 0);
    cdrom_write(kPort3, 0x80);
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(cdrom_read(kPort2)));
    cdrom_write(kPort3, 0x00);
    return out;
  }

  // Returns whichever interrupt is raised first. While a read is streaming that can be a sector
  // instead of the command's answer, so tests send commands well before the next sector is due.
  Irq call(uint8_t op, const Bytes& params = {}) {
    command(op, params);
    return next();
  }
};

// --- ports and interrupts --------------------------------------------------

TEST(CdromPorts, StatusFifosAndAcknowledge) {
  Drive d;
  // Bits 3 and 4 set mean that the parameter FIFO is empty and not full. The low two bits return
  // the selected index, which makes the next value 0x1A.
  EXPECT_EQ(d.status(), 0x18);
  cdrom_write(kPort0, 2);
  EXPECT_EQ(d.status(), 0x1A);
  cdrom_write(kPort0, 0);
  for (int i = 0; i < 16; ++i) cdrom_write(kPort2, uint8_t(i));
  // With 16 parameters the FIFO is neither empty nor accepting more, so both bits are clear.
  EXPECT_EQ(d.status(), 0x00);
  cdrom_write(kPort2, 0x99);  // a 17th is dropped
  EXPECT_EQ(cdrom_read(kPort1), 0u) << "empty response FIFO reads 0";

  // Acknowledge 0x40 empties the parameters and leaves the flag alone.
  d.command(0x01);  // runs with 16 parameters, which Getstat ignores
  cdrom_write(kPort0, 1);
  // The low three bits already hold type 3, although no cycle has passed: the flag is set when the
  // response is posted, the interrupt line only later. The upper three bits read as ones.
  EXPECT_EQ(cdrom_read(kPort3), 0xE3u);
  cdrom_write(kPort0, 0);
  cdrom_write(kPort2, 1);
  cdrom_write(kPort0, 1);
  cdrom_write(kPort3, 0x40);
  EXPECT_EQ(cdrom_read(kPort3), 0xE3u);
  EXPECT_EQ(d.status() & 0x18, 0x18);
  // Writing ones to the low bits clears the flag, leaving only the fixed upper bits, 0xE0.
  cdrom_write(kPort3, 0x1F);
  EXPECT_EQ(cdrom_read(kPort3), 0xE0u);
  cdrom_write(kPort0, 0);
  EXPECT_EQ(cdrom_read(kPort3), 0x1Fu) << "enable register after reset";
}

TEST(CdromPorts, InterruptVisibleAfter5000CyclesOnlyWhenEnabled) {
  Drive d;
  const uint64_t t0 = d.now();
  d.command(0x01);
  EXPECT_FALSE(d.line());
  // The argument decides whether a pending interrupt counts: with 255 the device names the cycles
  // left, with 0 it reports that none will come.
  EXPECT_EQ(cdrom_cycles_to_irq(255), 5000u);
  EXPECT_EQ(cdrom_cycles_to_irq(0), 0xFFFFFFFFu);
  ASSERT_TRUE(d.wait());
  EXPECT_EQ(d.now() - t0, 5000u);
  EXPECT_EQ(cdrom_cycles_to_irq(255), 0xFFFFFFFFu) << "nothing left to do once raised";
  d.take();

  // Enable 0: never raised, but the flag still blocks the next command,
  // which waits in the queue (status bit 7) until the acknowledge.
  cdrom_write(kPort0, 1);
  // With index 1 selected, port 2 is the interrupt enable register.
  cdrom_write(kPort2, 0x00);
  d.command(0x01);
  d.run(100000);
  EXPECT_FALSE(d.line());
  // Getstat's flag has not been acknowledged, so Test has to wait its turn in the queue.
  d.command(0x19, {0x20});
  EXPECT_EQ(d.status() & 0x80, 0x80);
  cdrom_write(kPort0, 1);
  cdrom_write(kPort3, 0x07);  // runs Test 0x20
  EXPECT_EQ(d.status() & 0x80, 0);
  Bytes resp;
  while (d.status() & 0x20) resp.push_back(uint8_t(cdrom_read(kPort1)));
  EXPECT_EQ(resp, (Bytes{0x94, 0x09, 0x19, 0xC0}));
  cdrom_write(kPort0, 1);
  cdrom_write(kPort2, 0x1F);
  // No cycle has passed since the acknowledge ran the queued command, so this is also the cycle
  // its response was posted. Enabling the interrupt in between does not restart the count.
  const uint64_t t1 = d.now();
  ASSERT_TRUE(d.wait());
  EXPECT_EQ(d.now() - t1, 5000u) << "presentation counts from the post";
}

// --- the command table -----------------------------------------------------

struct CommandCase {
  const char* name;
  uint8_t op;
  Bytes params;
  // The interrupt type: 3 acknowledges, 5 is an error, and 1, 2 and 4 stand for data ready,
  // complete and data end.
  int first_type;
  Bytes first;
  // The second response's delay is counted from the command to the completion, without the 5000
  // cycles until the interrupt is presented.
  int second_type;  // 0: none
  Bytes second;
  uint64_t second_delay;
};

TEST(CdromCommands, ResponsesInterruptsAndTimings) {
  const CommandCase cases[] = {
      {"Getstat", 0x01, {}, 3, {0x02}, 0, {}, 0},
      {"Setloc", 0x02, {0x00, 0x02, 0x00}, 3, {0x02}, 0, {}, 0},
      {"Setloc short", 0x02, {0x00}, 3, {0x02}, 0, {}, 0},
      {"MotorOn while on", 0x07, {}, 5, {0x03, 0x20}, 0, {}, 0},
      {"Stop", 0x08, {}, 3, {0x02}, 2, {0x00}, 30000},
      {"Pause idle", 0x09, {}, 3, {0x02}, 2, {0x02}, 131072},
      {"Init", 0x0A, {}, 3, {0x02}, 2, {0x02}, 131072},
      {"Mute", 0x0B, {}, 3, {0x02}, 0, {}, 0},
      {"Demute", 0x0C, {}, 3, {0x02}, 0, {}, 0},
      {"Setfilter", 0x0D, {1, 2}, 3, {0x02}, 0, {}, 0},
      {"Setmode", 0x0E, {0x80}, 3, {0x02}, 0, {}, 0},
      {"Getparam", 0x0F, {}, 3, {0x02, 0x00, 0x00, 0x00, 0x00}, 0, {}, 0},
      {"GetlocL before any sector", 0x10, {}, 3, {0, 0, 0, 2, 0, 0, 0, 0}, 0, {}, 0},
      {"GetlocP before any sector", 0x11, {}, 3, {1, 1, 0, 0, 0, 0, 0, 0}, 0, {}, 0},
      {"GetTN", 0x13, {}, 3, {0x02, 0x01, 0x02}, 0, {}, 0},
      {"GetTD lead-out", 0x14, {0xAA}, 3, {0x02, 0x00, 0x07}, 0, {}, 0},
      {"GetTD none", 0x14, {}, 3, {0x02, 0x00, 0x07}, 0, {}, 0},
      {"GetTD 1", 0x14, {0x01}, 3, {0x02, 0x00, 0x02}, 0, {}, 0},
      {"GetTD 2", 0x14, {0x02}, 3, {0x02, 0x00, 0x06}, 0, {}, 0},
      {"SeekL near", 0x15, {}, 3, {0x42}, 2, {0x22}, 2048},
      {"SeekP near", 0x16, {}, 3, {0x42}, 2, {0x22}, 2048},
      {"Test 20", 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}, 0, {}, 0},
      {"Test other", 0x19, {0x04}, 3, {0x02}, 0, {}, 0},
      {"GetID", 0x1A, {}, 3, {0x02}, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}, 33868},
      {"ReadTOC", 0x1E, {}, 3, {0x02}, 2, {0x02}, 30000000},
      {"Play data track", 0x03, {0x01}, 5, {0x03, 0x10}, 0, {}, 0},
      {"Play past the end", 0x03, {0x03}, 5, {0x03, 0x10}, 0, {}, 0},
      {"ReadN", 0x06, {}, 3, {0x22}, 1, {0x22}, 451584 * 2},
      {"unsupported 00", 0x00, {}, 5, {0x03}, 0, {}, 0},
      {"unsupported 1C", 0x1C, {}, 5, {0x03}, 0, {}, 0},
      {"unsupported 1F", 0x1F, {}, 5, {0x03}, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new drive for each row, so that a mode, a position or a running read does not leak into
    // the next one.
    Drive d;
    const uint64_t t0 = d.now();
    const Irq first = d.call(c.op, c.params);
    EXPECT_EQ(first.type, c.first_type);
    EXPECT_EQ(first.resp, c.first);
    EXPECT_EQ(first.cycle - t0, 5000u);
    if (c.second_type) {
      // Stop completes after 30000 cycles and is seen at 35000. A near seek is due at 2048, but
      // the first response is only acknowledged at 5000, so it is seen at 10000.
      const Irq second = d.next();
      EXPECT_EQ(second.type, c.second_type);
      EXPECT_EQ(second.resp, c.second);
      // A completion due before the first acknowledge waits for it.
      EXPECT_EQ(second.cycle - t0, std::max<uint64_t>(c.second_delay, 5000) + 5000);
    } else {
      // Longer than the longest completion in the table, ReadTOC's 30000000 cycles, so a stray
      // second response would have appeared.
      d.run(40000000);
      EXPECT_FALSE(d.line()) << "no second response";
    }
  }
}

TEST(CdromCommands, NoDiscAnswers) {
  // One drive serves all the rows, so an error must also leave the controller able to take the
  // next command.
  Drive d("/nonexistent/disc.cue");
  struct {
    uint8_t op;
    Bytes params;
    int type;
    Bytes resp;
  } const cases[] = {
      {0x01, {}, 3, {0x10}},       {0x06, {}, 5, {0x11}},       {0x1B, {}, 5, {0x11}},
      {0x03, {}, 5, {0x11}},       {0x14, {0x01}, 5, {0x11, 0x80}}, {0x15, {}, 5, {0x15}},
      {0x13, {}, 3, {0x10, 0x01, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.op));
    const Irq irq = d.call(c.op, c.params);
    EXPECT_EQ(irq.type, c.type);
    EXPECT_EQ(irq.resp, c.resp);
  }
  // Even without a disc GetID is acknowledged first; the error arrives as its second response.
  EXPECT_EQ(d.call(0x1A).type, 3);
  const Irq id = d.next();
  EXPECT_EQ(id.type, 5);
  EXPECT_EQ(id.resp, (Bytes{0x18, 0x80}));
}

TEST(CdromCommands, GetIdWaitsForTheFirstAcknowledgeAndRegion) {
  Drive d;
  cdrom_set_disc_scex("SCEE");
  const uint64_t t0 = d.now();
  d.command(0x1A);
  ASSERT_TRUE(d.wait());
  // By now the completion, due at 33868, is long overdue. It still may not overwrite the first
  // response, and its 5000 cycles start at the acknowledge.
  d.run(100000);  // the handler is late: the completion waits for the acknowledge
  const uint64_t ack = d.now();
  d.take();
  const Irq second = d.next();
  EXPECT_EQ(second.cycle - ack, 5000u);
  EXPECT_GT(ack - t0, 33868u);
  EXPECT_EQ(second.resp, (Bytes{0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'E'}));
  // Puts back the region string that the GetID row of the command table expects.
  cdrom_set_disc_scex("SCEA");
}

// Counted from delivered sector 19, targets 35 and 3 are 16 sectors away and take the short delay,
// while 2 is 17 away and takes the long one. The short seek is seen at 10000 cycles, the long one
// at 1811336.
TEST(CdromCommands, SeekTimeDependsOnDistance) {
  struct {
    uint32_t target;
    uint64_t delay;
  } const cases[] = {{40, 1806336}, {35, 2048}, {3, 2048}, {2, 1806336}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Drive d;
    d.call(0x0E, {0x80});
    d.call(0x02, cdg::setloc(19));
    d.call(0x06);
    d.next();  // sector 19 delivered
    // Pausing ends the stream, so the seek's completion is the next interrupt and the position
    // stays at 19.
    d.call(0x09);
    d.next();
    EXPECT_EQ(cdrom_get_delivered_lba(), 19);
    d.call(0x02, cdg::setloc(c.target));
    EXPECT_EQ(cdrom_get_setloc_lba(), int32_t(c.target));
    const uint64_t t0 = d.now();
    d.call(0x15);
    const Irq done = d.next();
    EXPECT_EQ(done.type, 2);
    EXPECT_EQ(done.cycle - t0, std::max<uint64_t>(c.delay, 5000) + 5000);
  }
  Drive d;
  // 00:02:00 is 150 sectors, exactly the lead-in, and so means sector 0.
  d.call(0x02, {0x00, 0x02, 0x00});
  EXPECT_EQ(cdrom_get_setloc_lba(), 0);
}

TEST(CdromCommands, PauseDelayFollowsThePosition) {
  for (uint8_t mode : {uint8_t(0x80), uint8_t(0x00)}) {
    SCOPED_TRACE(int(mode));
    Drive d;
    d.call(0x0E, {mode});
    d.call(0x02, cdg::setloc(250));
    d.call(0x06);
    EXPECT_EQ(d.next().type, 1);  // sector 250; the next to read is 251
    const uint64_t t0 = d.now();
    const Irq ack = d.call(0x09);
    EXPECT_EQ(ack.resp, (Bytes{0x02}));
    const Irq done = d.next();
    // The integer division comes before the sum: 251 * 42596 / 4500 gives 2375, so the delay is
    // 1126959 cycles at double speed. Without mode bit 7 it doubles to 2253918.
    uint64_t delay = 251ull * 42596 / 4500 + 1124584;
    if (!(mode & 0x80)) delay *= 2;
    EXPECT_EQ(done.type, 2);
    EXPECT_EQ(done.cycle - t0, delay + 5000);
    // Several sector periods at either speed, enough for a stream that was still running to post
    // something.
    d.run(2000000);
    EXPECT_FALSE(d.line()) << "no sector after the pause";
  }
}

TEST(CdromCommands, NewCommandCancelsAScheduledCompletion) {
  Drive d;
  const uint64_t t0 = d.now();
  d.call(0x09);  // completion 131,072 cycles later
  d.call(0x08);  // Stop before it is due
  const Irq done = d.next();
  EXPECT_EQ(done.resp, (Bytes{0x00}));
  // Pause is answered at 5000, where Stop is sent; Stop completes 30000 later, at 35000, and is
  // presented at 40000.
  EXPECT_EQ(done.cycle - t0, 10000 + 30000u);
  // Runs well past cycle 131072, where the cancelled completion of Pause would have come.
  d.run(1000000);
  EXPECT_FALSE(d.line());
}

// --- read streaming ---------------------------------------------------------

TEST(CdromRead, SectorTimingAndDataAtBothSpeeds) {
  struct {
    uint8_t mode;
    uint64_t first, period;
    size_t bytes;
  } const cases[] = {{0x80, 451584, 225792, 2048}, {0x00, 903168, 451584, 2048}, {0xA0, 451584, 225792, 2340}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    Drive d;
    d.call(0x0E, {c.mode});
    d.call(0x02, cdg::setloc(100));
    const uint64_t t0 = d.now();
    const Irq ack = d.call(0x06);
    EXPECT_EQ(ack.resp, (Bytes{0x22}));
    for (uint32_t i = 0; i < 12; ++i) {
      const Irq irq = d.next();
      ASSERT_EQ(irq.type, 1);
      EXPECT_EQ(irq.resp, (Bytes{0x22}));
      EXPECT_EQ(irq.cycle - t0, c.first + i * c.period + 5000) << "sector " << i;
      cdrom_write(kPort0, 0);
      cdrom_write(kPort3, 0x80);
      // Status bit 6 says that the data port has bytes to give.
      EXPECT_EQ(d.status() & 0x40, 0x40);
      const Bytes data = d.read_data(c.bytes);
      EXPECT_EQ(data, c.bytes == 2048 ? disc().user(100 + i) : disc().whole(100 + i));
      // read_data left the request bit clear, so setting it again has to start from the first
      // byte.
      cdrom_write(kPort3, 0x80);
      EXPECT_EQ(cdrom_read(kPort2), data[0]) << "clearing request bit 7 rewinds the sector";
      cdrom_write(kPort3, 0x00);
    }
    const Irq loc = d.call(0x10);
    EXPECT_EQ(loc.resp, (Bytes{0x00, 0x03, 0x36, 0x02, 0x01, 0x00, 0x08, 0x00}));  // LBA 111
  }
}

TEST(CdromRead, DmaSideAndWordCounts) {
  Drive d;
  // Words are 4 bytes: 2048 / 4 is 512, and 2340 / 4 is 585 once mode bit 0x20 asks for whole
  // sectors.
  EXPECT_EQ(cdrom_dma_sector_word_count(), 512);
  d.call(0x0E, {0xA0});
  EXPECT_EQ(cdrom_dma_sector_word_count(), 585);
  d.call(0x0E, {0x80});
  d.call(0x02, cdg::setloc(7));
  d.call(0x06);
  for (uint32_t s = 0; s < 3; ++s) {
    ASSERT_EQ(d.next().type, 1);
    EXPECT_EQ(cdrom_dma_ready(), 0) << "request bit 7 clear";
    // Taking the interrupt left index 0 selected, so port 3 is the request register here.
    cdrom_write(kPort3, 0x80);
    EXPECT_EQ(cdrom_dma_sector_word_count(), 512);
    Bytes got;
    while (cdrom_dma_ready()) {
      const uint32_t w = cdrom_dma_read();
      // The first byte of the sector is in the low bits of the word, so it is unpacked from the
      // bottom up.
      for (int i = 0; i < 4; ++i) got.push_back(uint8_t(w >> (8 * i)));
    }
    EXPECT_EQ(cdrom_dma_read(), 0u);
    EXPECT_EQ(got, disc().user(7 + s));
    cdrom_write(kPort3, 0x00);
  }
}

TEST(CdromRead, CookedImageWholeSectorHasASynthesisedHeader) {
  Drive d(disc().iso.c_str());
  d.call(0x0E, {0xA0});
  d.call(0x02, cdg::setloc(16));
  d.call(0x06);
  ASSERT_EQ(d.next().type, 1);
  // Reads 12 header bytes, 2048 of user data and 40 more. An ISO image stores no headers, so the
  // device must make them: sector 16 is 166 with the lead-in, or 00:02:16, in mode 2 with a zero
  // subheader.
  const Bytes got = d.read_data(2100);
  ASSERT_EQ(got.size(), 2100u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 12), (Bytes{0x00, 0x02, 0x16, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 2060), disc().user(16));
  EXPECT_EQ(Bytes(got.begin() + 2060, got.end()), Bytes(40, 0)) << "past the sector reads 0";
}

TEST(CdromRead, DeferredDataReadyKeepsOnlyTheNewestSector) {
  Drive d;
  d.call(0x0E, {0x80});
  d.call(0x02, cdg::setloc(50));
  const uint64_t t0 = d.now();
  d.call(0x06);
  ASSERT_TRUE(d.wait());  // sector 50 posted; the guest does not answer
  // Sector 52 arrives at cycle 903168 and this stops 100 cycles later, with the interrupt for
  // sector 50 still unanswered.
  d.advance_to(t0 + 451584 + 2 * 225792 + 100);  // sectors 51 and 52 arrive meanwhile
  const uint64_t ack = d.now();
  const Irq first = d.take();
  EXPECT_EQ(first.type, 1);
  const Irq second = d.next();
  EXPECT_EQ(second.type, 1);
  // The held data-ready is posted 500 cycles after the acknowledge and takes the usual 5000 to be
  // presented. Sector 51 is lost, as 52 has replaced it in the buffer.
  EXPECT_EQ(second.cycle - ack, 500u + 5000u);
  EXPECT_EQ(d.read_data(2048), disc().user(52));
  const Irq third = d.next();
  EXPECT_EQ(third.cycle - t0, 451584 + 3 * 225792 + 5000u) << "the stream kept its schedule";
  EXPECT_EQ(d.read_data(2048), disc().user(53));
}

TEST(CdromRead, RepeatedReadWithoutNewSetlocKeepsStreaming) {
  Drive d;
  d.call(0x0E, {0x80});
  d.call(0x02, cdg::setloc(60));
  const uint64_t t0 = d.now();
  d.call(0x06);
  d.next();
  EXPECT_EQ(d.read_data(2048), disc().user(60));
  d.call(0x06);  // no Setloc since: the stream goes on
  const Irq irq = d.next();
  // Sector 61 comes one period after sector 60. A restarted read would have needed the longer
  // first delay again.
  EXPECT_EQ(irq.cycle - t0, 451584 + 225792 + 5000u);
  EXPECT_EQ(d.read_data(2048), disc().user(61));
  d.call(0x02, cdg::setloc(80));
  // Taken after Setloc, because the restarted stream counts its first delay from the read command.
  const uint64_t t1 = d.now();
  d.call(0x1B);  // a new target restarts the stream
  d.next();
  EXPECT_EQ(d.now() - t1, 451584 + 5000u);
  EXPECT_EQ(d.read_data(2048), disc().user(80));
}

// --- lid and reset ---------------------------------------------------------

TEST(CdromLid, ReinsertOpensAndClosesTheLid) {
  Drive d;
  d.call(0x0E, {0x80});
  d.call(0x02, cdg::setloc(5));
  d.call(0x06);
  d.next();
  const uint64_t t0 = d.now();
  debug_force_cd_reinsert();
  const Irq open = d.next();
  EXPECT_EQ(open.type, 5);
  EXPECT_EQ(open.resp, (Bytes{0x11, 0x08}));
  EXPECT_EQ(cdrom_has_disc(), 0);
  EXPECT_EQ(d.call(0x06).resp, (Bytes{0x11}));
  EXPECT_EQ(d.call(0x01).resp, (Bytes{0x11}));
  // The lid stays open for 67737600 cycles, two seconds. Checking one cycle before and one after
  // the due cycle pins the moment without relying on how the steps fall.
  d.advance_to(t0 + 67737600 - 1);
  EXPECT_EQ(cdrom_has_disc(), 0);
  d.run(2);
  EXPECT_EQ(cdrom_has_disc(), 1);
  EXPECT_FALSE(d.line()) << "closing posts nothing";
  // The first status after the close still has the shell-open bit 0x10; reading it clears the bit.
  EXPECT_EQ(d.call(0x01).resp, (Bytes{0x12}));
  EXPECT_EQ(d.call(0x01).resp, (Bytes{0x02})) << "shell-open is reported once";

  // An interrupt in the way holds the lid's error until it is acknowledged.
  d.command(0x01);
  ASSERT_TRUE(d.wait());
  debug_force_cd_reinsert();
  const Irq stat = d.take();
  EXPECT_EQ(stat.type, 3);
  const Irq held = d.next();
  EXPECT_EQ(held.type, 5);
  // The acknowledge happens on stat.cycle, and the error is posted there, so it is presented 5000
  // cycles later.
  EXPECT_EQ(held.cycle - stat.cycle, 5000u);
}

// Stepped as the service steps, span by span up to each answered event, the
// lid closes on exactly its due cycle: the close is an event of its own.
TEST(CdromLid, TheCloseIsAnEventOnItsDueCycle) {
  Drive d;
  d.call(0x0E, {0x80});
  const uint64_t t0 = d.now();
  debug_force_cd_reinsert();
  ASSERT_EQ(d.next().type, 5);
  const uint64_t due = t0 + 67737600;
  d.advance_to(due - 20000);
  // 20000 is more than the 16384 cycles the harness looks ahead, so the device's own answer is
  // checked here. The loop below then takes 16384 and 3616 cycles and must land on the due cycle.
  EXPECT_EQ(cdrom_cycles_to_irq(255), 20000u);
  while (!cdrom_has_disc() && d.now() < due + 100000) d.step(Drive::horizon());
  EXPECT_EQ(d.now(), due);
}

TEST(CdromReset, InitCommandAndControllerReset) {
  Drive d;
  d.call(0x0E, {0x80});
  d.call(0x02, cdg::setloc(5));
  d.call(0x06);
  d.next();
  const Irq ack = d.call(0x0A);
  EXPECT_EQ(ack.resp, (Bytes{0x02}));
  const Irq done = d.next();
  EXPECT_EQ(done.type, 2);
  // Many sector periods, so a read that survived Init would be noticed.
  d.run(3000000);
  EXPECT_FALSE(d.line()) << "Init stopped the stream";
  EXPECT_EQ(d.call(0x0F).resp, (Bytes{0x02, 0x80, 0x00, 0x00, 0x00})) << "Init keeps the mode";

  // A controller reset with an interrupt pending and a command queued.
  d.command(0x01);
  d.command(0x01);
  // Leaves index 2 selected, so that the status of 0x18 below also proves that the reset returns
  // the index to 0.
  cdrom_write(kPort0, 2);
  // A null path resets the controller without changing the disc. Unlike the Init command it also
  // clears the mode and the Setloc target.
  cdrom_init(nullptr);
  EXPECT_EQ(d.status(), 0x18);
  cdrom_write(kPort0, 1);
  EXPECT_EQ(cdrom_read(kPort3), 0xE0u);
  cdrom_write(kPort0, 0);
  d.run(1000000);
  EXPECT_FALSE(d.line());
  EXPECT_EQ(cdrom_has_disc(), 1) << "the disc stays";
  EXPECT_EQ(d.call(0x0F).resp, (Bytes{0x02, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(cdrom_get_setloc_lba(), -1);
}

// --- CD audio position --------------------------------------------------------

TEST(CdromPlay, AudioTrackPlaysToTheDiscEnd) {
  Drive d;
  const Irq ack = d.call(0x03, {0x02});
  EXPECT_EQ(ack.resp, (Bytes{0x82}));
  // Ten sectors at single speed, since a new drive has mode 0, and a few cycles more so that the
  // tenth is surely counted.
  d.run(451584 * 10 + 10);
  const Irq loc = d.call(0x11);
  // Track 2, index 1, relative 00:00:10, absolute LBA 340 + 150 = 00:06:40.
  EXPECT_EQ(loc.resp, (Bytes{0x02, 0x01, 0x00, 0x00, 0x10, 0x00, 0x06, 0x40}));
  // At most 90 sectors remain, so a limit of 100 periods is enough to reach the end of the disc.
  const Irq end = d.next(451584ull * 100);
  EXPECT_EQ(end.type, 4);
  EXPECT_EQ(end.resp, (Bytes{0x02}));

  // Play without a track starts at the Setloc target when that is audio.
  d.call(0x02, cdg::setloc(kAudioStart + 95));
  EXPECT_EQ(d.call(0x03).resp, (Bytes{0x82}));
  EXPECT_EQ(d.next(451584ull * 10).type, 4);
}

// --- cycle service ------------------------------------------------------------

// A scripted guest: commands at fixed cycles, an interrupt handler polled
// at fixed checkpoints. Everything it sees, and the cycle of every raise,
// must not depend on how the time between checkpoints was cut up.
std::vector<uint64_t> scripted_run(uint32_t seed) {
  Drive d;
  std::mt19937 rng(seed);
  std::vector<uint64_t> log;
  const uint64_t t0 = d.now();
  auto step_to = [&](uint64_t target) {
    while (d.now() < target) {
      uint32_t n = 1;
      if (seed != 0) {
        uint32_t h = cdrom_cycles_to_irq(255);
        if (h == 0) h = 1;
        // A chunk is 1 to 300000 cycles, but it may not pass the next event the device reports nor
        // the checkpoint. Beyond the event, the raise would be logged at the end of the chunk and
        // not on its own cycle.
        n = 1 + rng() % 300000;
        if (n > h) n = h;
        if (n > target - d.now()) n = uint32_t(target - d.now());
      }
      const bool before = d.line();
      d.step(n);
      if (!before && d.line()) log.push_back(d.now() - t0);
    }
  };
  struct Act {
    uint64_t at;
    uint8_t op;
    Bytes params;
  };
  const std::vector<Act> acts = {
      {0, 0x0E, {0x80}},     {3000, 0x02, cdg::setloc(40)}, {20000, 0x06, {}},   {1500000, 0x1A, {}},
      {1520000, 0x09, {}},   {2900000, 0x02, cdg::setloc(90)}, {2950000, 0x15, {}}, {4900000, 0x06, {}},
      {5200000, 0x0E, {0x00}}, {7000000, 0x11, {}}, {7100000, 0x08, {}},
  };
  size_t next_act = 0;
  // Commands and the handler act at multiples of 7919 only, so they fall on the same cycles for
  // every seed. A command listed at 3000 is sent at 7919.
  for (uint64_t t = 0; t < 8000000; t += 7919) {
    step_to(t0 + t);
    while (next_act < acts.size() && acts[next_act].at <= t) {
      d.command(acts[next_act].op, acts[next_act].params);
      ++next_act;
    }
    // Every third checkpoint leaves a raised line alone, so an interrupt seen there waits for the
    // next checkpoint.
    if (d.line() && (t / 7919) % 3 != 0) {  // a handler that is sometimes late
      const Irq irq = d.take();
      // The offset keeps types apart from the raise cycles, which stay around 8000000 or below,
      // and from the response bytes.
      log.push_back(1000000000ull + uint64_t(irq.type));
      for (uint8_t b : irq.resp) log.push_back(b);
      if (irq.type == 1) {
        const Bytes data = d.read_data(2048);
        log.push_back(uint64_t(data[0]) | uint64_t(data[2047]) << 8);
      }
    }
  }
  return log;
}

TEST(CdromCycleService, ChunkedAdvanceMatchesSingleCycleSteps) {
  const std::vector<uint64_t> reference = scripted_run(0);
  // Guards against a run in which nothing happened, since two nearly empty logs would match as
  // well.
  ASSERT_GT(reference.size(), 40u);
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(scripted_run(seed), reference);
  }
}


// --- savestate section ---------------------------------------------------------

Bytes cd_save() {
  // The device names the size itself, and the buffer has to be at least that long before it
  // writes.
  Bytes b(cdrom_snapshot_bytes());
  cdrom_snapshot_write(b.data());
  return b;
}

uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Saves, runs `run` (which logs what the guest sees, cycles relative to its
// start), restores at a far later cycle count, runs again: the logs match.
template <class Run>
void expect_carries_on(Drive& d, Run run) {
  const Bytes snap = cd_save();
  // The interrupt register belongs to the machine, so the helper saves it and puts it back next to
  // the section.
  const uint32_t istat = psx_i_stat;
  const std::vector<uint64_t> first = run(d);
  // Moving the clock far ahead shows that restored events are due relative to the new time.
  // Absolute cycle numbers in the section would all be in the past.
  psx_cycle_count += 987654321;
  psx_i_stat = istat;
  ASSERT_EQ(cdrom_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
  EXPECT_EQ(cd_save(), snap) << "the restored controller writes the same section";
  const std::vector<uint64_t> again = run(d);
  EXPECT_EQ(again, first);
  ASSERT_FALSE(first.empty());
}

std::vector<uint64_t> log_irqs(Drive& d, int n, size_t data_bytes) {
  std::vector<uint64_t> log;
  const uint64_t t0 = d.now();
  for (int i = 0; i < n; ++i) {
    const Irq irq = d.next(20000000);
    // The type sits above bit 40 and the cycle offset below, so one value checks both; with a
    // limit of 20000000 cycles per wait they cannot overlap.
    log.push_back(uint64_t(irq.type) << 40 | (irq.cycle - t0));
    for (uint8_t b : irq.resp) log.push_back(b);
    if (irq.type == 1 && data_bytes) {
      const Bytes data = d.read_data(data_bytes);
      // Logs the first eight bytes and the last one, so a non-zero data_bytes has to be at least
      // 8.
      log.insert(log.end(), data.begin(), data.begin() + 8);
      log.push_back(uint64_t(data[data_bytes - 1]));
    }
  }
  return log;
}

TEST(CdromSnapshot, SizeFieldsAndRepeatableBytes) {
  // The size must not depend on whether a disc is present.
  Drive none("/nonexistent/disc.cue");
  EXPECT_EQ(cdrom_snapshot_bytes(), 4935u);
  EXPECT_EQ(cd_save().size(), 4935u);

  Drive d;
  d.call(0x0E, {0x80});
  d.call(0x02, cdg::setloc(120));
  d.call(0x06);
  ASSERT_EQ(d.next().type, 1);
  cdrom_write(kPort0, 0);
  cdrom_write(kPort3, 0x80);
  // Ten bytes taken from the port are what the data position field must show.
  for (int i = 0; i < 10; ++i) cdrom_read(kPort2);
  cdrom_write(kPort0, 1);  // index 1 stays selected in the section
  const Bytes a = cd_save(), b = cd_save();
  EXPECT_EQ(cdrom_snapshot_bytes(), 4935u);
  EXPECT_EQ(a, b) << "two saves of one state";
  struct {
    size_t at, size;
    uint32_t value;
    const char* what;
  } const fields[] = {
      {0, 1, 1, "index_reg"},
      {1, 1, 0x22, "stat_reg"},
      {2, 1, 0x80, "request_reg"},
      {3, 1, 0x1F, "irq_enable"},
      {4, 1, 0, "irq_flag"},
      {37, 4, 0, "param_count"},
      {2405, 4, 10, "data position"},
      {2409, 4, 1, "unread bytes"},
      {2413, 4, 2048, "sector size"},
      {4757, 4, 120, "last_sector_lba"},
      {4781, 4, 0, "host frame"},
      {4795, 4, 120, "setloc lba"},
      {4803, 4, 1, "reading"},
      {4819, 1, 0x80, "mode_reg"},
      {4820, 1, 0x06, "read_cmd"},
      {4883, 4, 1, "disc speed divisor"},
      {4887, 4, 1, "game divisor"},
      {4891, 4, 32, "instant sectors per frame"},
      {4929, 4, 0, "queued command valid"},
  };
  for (const auto& f : fields) {
    // Fields are packed without alignment, so four-byte values are put together from bytes instead
    // of being read through a pointer.
    const uint32_t v = f.size == 1 ? a[f.at] : le32(a, f.at);
    EXPECT_EQ(v, f.value) << f.what << " at " << f.at;
  }
  const Bytes user = disc().user(120);
  EXPECT_EQ(Bytes(a.begin() + 65, a.begin() + 65 + 2048), user) << "the current sector";
  cdrom_write(kPort0, 0);
}

TEST(CdromSnapshot, PauseCompletionComesAsFarAfterTheRestore) {
  Drive d;
  d.call(0x0E, {0x80});
  d.call(0x02, cdg::setloc(250));
  d.call(0x06);
  ASSERT_EQ(d.next().type, 1);
  d.call(0x09);
  // The four bytes at 4900 hold the cycles left until the completion. Pause takes 1126959 here and
  // 5000 went by before its acknowledge, so 1121959 remain.
  const uint32_t left = le32(cd_save(), 4900);
  ASSERT_GT(left, 1000000u);
  d.run(left - 1000000);
  ASSERT_EQ(le32(cd_save(), 4900), 1000000u);
  expect_carries_on(d, [](Drive& dr) { return log_irqs(dr, 1, 0); });
  // The completion's interrupt is presented 5,000 cycles after it falls due.
  Drive e;
  e.call(0x09);
  Bytes snap = cd_save();
  ASSERT_EQ(le32(snap, 4896), 1u) << "a completion is scheduled";
  // Edits the time left in the saved bytes. The restored completion must follow the section and
  // the new clock: 1000000 cycles to the due time and 5000 to the interrupt.
  put32(snap, 4900, 1000000);
  psx_cycle_count = 5555555;
  ASSERT_EQ(cdrom_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
  const Irq done = e.next();
  EXPECT_EQ(done.type, 2);
  EXPECT_EQ(done.cycle - 5555555, 1000000u + 5000u);
}

TEST(CdromSnapshot, DataPortContinuesMidSectorAndTheStreamGoesOn) {
  Drive d;
  d.call(0x0E, {0x80});
  d.call(0x02, cdg::setloc(40));
  d.call(0x06);
  ASSERT_EQ(d.next().type, 1);
  cdrom_write(kPort0, 0);
  cdrom_write(kPort3, 0x80);
  for (int i = 0; i < 100; ++i) cdrom_read(kPort2);
  expect_carries_on(d, [](Drive& dr) {
    std::vector<uint64_t> log;
    cdrom_write(kPort0, 0);
    // The 1948 bytes still unread of 2048 after the 100 taken before the save.
    for (int i = 0; i < 1948; ++i) log.push_back(cdrom_read(kPort2));
    cdrom_write(kPort3, 0x00);
    const std::vector<uint64_t> more = log_irqs(dr, 3, 2048);
    log.insert(log.end(), more.begin(), more.end());
    return log;
  });
  // The bytes after the restore are the sector's bytes from 100 on.
  Drive e;
  e.call(0x0E, {0x80});
  e.call(0x02, cdg::setloc(40));
  e.call(0x06);
  ASSERT_EQ(e.next().type, 1);
  cdrom_write(kPort0, 0);
  cdrom_write(kPort3, 0x80);
  for (int i = 0; i < 100; ++i) cdrom_read(kPort2);
  const Bytes snap = cd_save();
  // Wipes the controller first, so the bytes read below can only come from the restored section.
  cdrom_init(disc().cue.c_str());
  ASSERT_EQ(cdrom_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
  EXPECT_EQ(cdrom_read(kPort2), disc().user(40)[100]);
  EXPECT_EQ(cdrom_read(kPort2), disc().user(40)[101]);
}

TEST(CdromSnapshot, ReinsertClosesTwoSecondsAfterTheRestore) {
  Drive d;
  d.call(0x0E, {0x80});
  d.call(0x02, cdg::setloc(5));
  d.call(0x06);
  d.next();
  debug_force_cd_reinsert();
  ASSERT_EQ(d.next().type, 5);
  // A million cycles of the open time have passed at the save, but they are not taken off: after
  // the restore the lid stays open for the full 67737600.
  d.run(1000000);
  const Bytes snap = cd_save();
  EXPECT_EQ(snap[1], 0x11);
  psx_cycle_count = 400000000;
  ASSERT_EQ(cdrom_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
  const uint64_t t0 = d.now();
  EXPECT_EQ(cdrom_has_disc(), 0);
  d.advance_to(t0 + 67737600 - 1);
  EXPECT_EQ(cdrom_has_disc(), 0);
  d.run(2);
  EXPECT_EQ(cdrom_has_disc(), 1);
  EXPECT_EQ(d.call(0x01).resp, (Bytes{0x12})) << "the shell bit once";
  EXPECT_EQ(d.call(0x01).resp, (Bytes{0x02}));
}

// Builds the state by editing a fresh section: an XA stream marked active, though reading has
// stopped on a sector whose submode 0x84 says end of file and audio. Restoring it must start the
// read again.
TEST(CdromSnapshot, XaStreamStoppedOnAnEndOfFileAudioSectorResumes) {
  Drive d;
  Bytes snap = cd_save();
  snap[4819] = 0xC0;         // double speed, XA
  snap[4786] = 1;            // raw header seen
  snap[4787] = 2;            // mode 2
  snap[4790] = 0x84;         // end of file, audio
  put32(snap, 4803, 0);      // not reading
  snap[4820] = 0;            // no read command
  put32(snap, 4879, 1);      // XA stream active
  ASSERT_EQ(cdrom_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
  const Bytes after = cd_save();
  EXPECT_EQ(le32(after, 4803), 1u) << "reading";
  EXPECT_EQ(after[4820], 0x1B);
  // One sector period at double speed, as chosen by bit 7 of mode 0xC0.
  EXPECT_EQ(le32(after, 4821), 225792u);
  EXPECT_EQ(after[1] & 0x20, 0x20);
  EXPECT_EQ(le32(after, 4848), 0u);

  // Without the end-of-file audio submode the stream stays stopped.
  snap[4790] = 0x04;
  ASSERT_EQ(cdrom_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
  EXPECT_EQ(le32(cd_save(), 4803), 0u);
}

TEST(CdromSnapshot, RefusedSectionsChangeNothing) {
  Drive d;
  d.call(0x0E, {0x80});
  d.call(0x02, cdg::setloc(60));
  d.call(0x06);
  ASSERT_EQ(d.next().type, 1);
  const Bytes before = cd_save();
  Bytes other;
  {
    // A valid section of a different state to corrupt.
    other = before;
    // The status and reading fields differ from the live state, so a refused restore that had
    // already copied something would show in the comparison with the earlier save.
    other[1] = 0x02;
    put32(other, 4803, 0);
  }
  struct {
    size_t at, size;
    uint32_t value;
    const char* what;
  } const bad[] = {
      {0, 1, 4, "index_reg"},
      {4, 1, 6, "irq_flag"},
      {37, 4, 17, "param_count"},
      {57, 4, 17, "response_read"},
      {61, 4, 0xFFFFFFFF, "response_count"},
      {4761, 4, 2341, "last_sector_size"},
      {4891, 4, 0, "instant sectors per frame"},
      {4891, 4, 4097, "instant sectors per frame"},
      {4925, 4, 17, "queued parameter count"},
  };
  // Each row breaks one field and leaves the others valid. Several values lie just past a limit:
  // 17 for a 16-entry FIFO, 2341 for a sector of at most 2340 bytes, 4097 sectors per frame.
  for (const auto& f : bad) {
    Bytes b = other;
    if (f.size == 1)
      b[f.at] = uint8_t(f.value);
    else
      put32(b, f.at, f.value);
    EXPECT_EQ(cdrom_snapshot_read(b.data(), uint32_t(b.size())), 0) << f.what;
    EXPECT_EQ(cd_save(), before) << f.what;
  }
  // The length has to be exactly 4935: one byte less, one byte more, none at all and a null
  // pointer are refused too.
  EXPECT_EQ(cdrom_snapshot_read(other.data(), 4934), 0);
  Bytes longer = other;
  longer.push_back(0);
  EXPECT_EQ(cdrom_snapshot_read(longer.data(), 4936), 0);
  EXPECT_EQ(cdrom_snapshot_read(nullptr, 4935), 0);
  EXPECT_EQ(cdrom_snapshot_read(other.data(), 0), 0);
  EXPECT_EQ(cd_save(), before);
  // Out-of-range sector cursors are mended, not refused.
  Bytes odd = before;
  // A position of all ones and a sector size of 5000 do not fit the 2340-byte sector buffer. The
  // restore succeeds and sets both to 0, as the next save shows.
  put32(odd, 2405, 0xFFFFFFFF);
  put32(odd, 2413, 5000);
  ASSERT_EQ(cdrom_snapshot_read(odd.data(), uint32_t(odd.size())), 1);
  const Bytes mended = cd_save();
  EXPECT_EQ(le32(mended, 2405), 0u);
  EXPECT_EQ(le32(mended, 2413), 0u);
}

}  // namespace
