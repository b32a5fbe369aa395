// Load speed, sector overrides, warm routes, the post-savestate boost and the
// loading queries of the CD-ROM controller, over the mixed-mode disc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/cdrom_link.h"
#include "devices/dma/dma.h"
#include "tests/devices/cdrom_guest.h"

namespace {

using cdg::Bytes;
using cdg::Drive;
using cdg::mixed;
using cdg::setloc;

#define NEED_DISC()                                          \
  do {                                                       \
    if (!mixed().ok()) GTEST_SKIP() << mixed().error;        \
  } while (0)

// Restores the settings that survive cdrom_init.
struct SpeedGuard {
  ~SpeedGuard() {
    cdrom_set_speed(1);
    cdrom_set_game_speed(1);
    cdrom_set_instant_rate(32);
    cdrom_override_clear_all();
    cdrom_init(nullptr);
  }
};

// A data read from LBA 16 in the given mode; the sector intervals an eager
// guest sees (it acknowledges every interrupt at once).
std::vector<uint64_t> intervals(Drive& d, uint8_t mode, int sectors) {
  d.eager(0x0E, {mode});
  d.eager(0x02, setloc(16));
  d.eager(0x06);
  std::vector<uint64_t> out;
  for (int i = 0; i < sectors; ++i) {
    out.push_back(d.until_sector());
    if (d.flag() != 0) d.take();
  }
  d.eager(0x09);
  return out;
}

TEST(CdromSpeed, DelaysFollowDivisorInstantRateAndGameStart) {
  NEED_DISC();
  SpeedGuard guard;
  struct Case {
    int divisor, rate;
    uint8_t mode;
    uint64_t first, later;
  } cases[] = {
      {1, 32, 0x80, 451584, 225792},  // drive speed, double
      {8, 32, 0x80, 56448, 28224},    // divisor 8 at double speed
      {8, 32, 0x00, 112896, 56448},   // divisor 8 at single speed
      {0, 32, 0x80, 17640, 17640},    // instant, 32 per frame
      {0, 4096, 0x80, 500, 500},      // instant, 4096 per frame: the floor
      {8, 32, 0xC0, 451584, 225792},  // XA mode keeps drive speed
      {0, 32, 0x88, 451584, 225792},  // so does the filter
      {200000, 32, 0x80, 500, 500},   // a huge divisor meets the floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "divisor " << c.divisor << " rate " << c.rate << " mode " << int(c.mode));
    Drive d(mixed().cue.c_str());
    cdrom_set_speed(c.divisor);
    cdrom_set_instant_rate(c.rate);
    const std::vector<uint64_t> t = intervals(d, c.mode, 4);
    EXPECT_EQ(t[0], c.first);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(t[i], c.later);
  }

  // Rates clamp to 1..4096.
  for (auto [in, stored] : {std::pair{0, 1}, {-5, 1}, {5000, 4096}, {77, 77}}) {
    cdrom_set_instant_rate(in);
    EXPECT_EQ(cdrom_get_instant_rate(), stored) << in;
  }

  // The boot runs at drive speed; the game divisor takes over at game start,
  // and cdrom_init resets only the active divisor.
  cdrom_set_speed(1);
  cdrom_set_instant_rate(64);
  cdrom_set_game_speed(4);
  EXPECT_EQ(cdrom_get_speed_divisor(), 1);
  cdrom_notify_game_started();
  EXPECT_EQ(cdrom_get_speed_divisor(), 4);
  {
    Drive d(mixed().cue.c_str());
    EXPECT_EQ(cdrom_get_speed_divisor(), 1);
    EXPECT_EQ(cdrom_get_game_speed_divisor(), 4);
    EXPECT_EQ(cdrom_get_instant_rate(), 64);
    cdrom_notify_game_started();
    EXPECT_EQ(intervals(d, 0x80, 2), (std::vector<uint64_t>{112896, 56448}));
  }
}

TEST(CdromSpeed, AcceleratedStreamWaitsOneDrivePeriodForTheGuest) {
  NEED_DISC();
  SpeedGuard guard;
  Drive d(mixed().cue.c_str());
  cdrom_set_speed(8);
  d.eager(0x0E, {0x80});
  d.eager(0x02, setloc(16));
  d.eager(0x06);
  ASSERT_EQ(d.until_sector(), 56448u);
  // The data-ready interrupt stays unacknowledged and no DMA runs: the timer
  // stands still for one double-speed period, then runs its 28,224 cycles.
  const uint64_t waited = d.until_sector();
  EXPECT_GE(waited, 225792u + 28224u);
  EXPECT_LE(waited, 225792u + 28224u + 16384u);
}

// --- overrides -----------------------------------------------------------------

Bytes block(uint32_t seed, size_t n = 2048) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 37 + i * 11 + (i >> 7));
  return b;
}

TEST(CdromOverride, TableBehavesLikeAMap) {
  SpeedGuard guard;
  cdrom_override_clear_all();
  std::map<int32_t, Bytes> model;
  std::mt19937 rng(7);
  uint8_t out[2048];
  for (int op = 0; op < 20000; ++op) {
    // A narrow key range makes chains with deleted entries common.
    const int32_t lba = int32_t(rng() % 3000);
    const uint32_t what = rng() % 100;
    if (what < 60) {
      const size_t len = 1 + rng() % 2048;
      const Bytes b = block(uint32_t(op), len);
      ASSERT_EQ(cdrom_override_set(lba, b.data(), int32_t(len)), 1);
      Bytes full = b;
      full.resize(2048, 0);
      model[lba] = full;
    } else if (what < 99) {
      ASSERT_EQ(cdrom_override_clear(lba), model.erase(lba) ? 1 : 0);
    } else {
      cdrom_override_clear_all();
      model.clear();
    }
    if (op % 97 == 0) {
      ASSERT_EQ(cdrom_override_count(), int(model.size()));
      for (int32_t k = 0; k < 3000; ++k) {
        const auto it = model.find(k);
        ASSERT_EQ(cdrom_override_get(k, out), it == model.end() ? 0 : 1) << k;
        if (it != model.end()) {
          ASSERT_EQ(0, std::memcmp(out, it->second.data(), 2048)) << k;
        }
      }
    }
  }

  // Growth: 512 live entries fit 1024, the 513th doubles the table.
  cdrom_override_clear_all();
  const int32_t cap = cdrom_override_capacity();
  const Bytes b = block(1, 16);
  for (int32_t k = 0; k < 512; ++k) ASSERT_EQ(cdrom_override_set(k * 4099, b.data(), 16), 1);
  EXPECT_EQ(cdrom_override_capacity(), cap > 1024 ? cap : 1024);
  cdrom_override_clear_all();
  for (int32_t k = 0; k < 513; ++k) ASSERT_EQ(cdrom_override_set(k * 4099, b.data(), 16), 1);
  EXPECT_GE(cdrom_override_capacity(), 1026);
  for (int32_t k = 0; k < 513; ++k) ASSERT_EQ(cdrom_override_get(k * 4099, nullptr), 1);
  // Setting an LBA twice keeps one entry; a short block reads back zero-filled.
  cdrom_override_clear_all();
  ASSERT_EQ(cdrom_override_set(5, b.data(), 16), 1);
  ASSERT_EQ(cdrom_override_set(5, b.data(), 16), 1);
  EXPECT_EQ(cdrom_override_count(), 1);
  ASSERT_EQ(cdrom_override_get(5, out), 1);
  EXPECT_EQ(0, std::memcmp(out, b.data(), 16));
  EXPECT_EQ(Bytes(out + 16, out + 2048), Bytes(2032, 0));

  // Bad input changes nothing.
  const Bytes big(2049, 1);
  EXPECT_EQ(cdrom_override_set(6, nullptr, 16), 0);
  EXPECT_EQ(cdrom_override_set(6, big.data(), 2049), 0);
  EXPECT_EQ(cdrom_override_set(-1, b.data(), 16), 0);
  EXPECT_EQ(cdrom_override_set(6, b.data(), -1), 0);
  EXPECT_EQ(cdrom_override_count(), 1);
  EXPECT_EQ(cdrom_override_get(6, nullptr), 0);
  EXPECT_EQ(cdrom_override_clear(-1), 0);
}

// Reads one sector through DMA channel 3 into RAM at 0x10000.
Bytes dma_sector(Drive& d, uint32_t words) {
  dma_init();
  dma_write(0x1F8010F0, 0x0FFFFFFF);
  cdrom_write(cdg::kPort0, 0);
  cdrom_write(cdg::kPort3, 0x80);
  dma_write(0x1F8010B0, 0x10000);
  dma_write(0x1F8010B4, 0);
  dma_write(0x1F8010B8, 1u << 24);
  for (int i = 0; i < 100000 && (dma_read(0x1F8010B8) & (1u << 24)); ++i) {
    uint32_t h = dma_cycles_to_internal_event();
    if (h == 0 || h == 0xFFFFFFFFu) h = 1;
    dma_advance(h);
  }
  (void)d;
  cdrom_write(cdg::kPort3, 0x00);
  const uint8_t* ram = memory_get_ram_ptr();
  Bytes out(ram + 0x10000, ram + 0x10000 + 4 * words);
  dma_init();  // leave the controller as other tests expect it
  return out;
}

TEST(CdromOverride, ReplacementReachesPortDmaAndWholeSectorReads) {
  NEED_DISC();
  SpeedGuard guard;
  const Bytes repl = block(99);
  const uint32_t lba = 17, xa = mixed().xa_first;
  Bytes stock(2048);
  {
    Drive d(mixed().cue.c_str());
    ASSERT_EQ(cdrom_read_stock_sector(int32_t(lba), stock.data()), 1);
  }
  ASSERT_NE(stock, repl);
  ASSERT_EQ(cdrom_override_set(int32_t(lba), repl.data(), 2048), 1);
  ASSERT_EQ(cdrom_override_set(int32_t(xa), repl.data(), 2048), 1);

  for (const std::string& path : {mixed().cue, mixed().chd}) {
    SCOPED_TRACE(path);
    Drive d(path.c_str());
    Bytes raw_stock(2048);
    ASSERT_EQ(cdrom_read_stock_sector(int32_t(lba), raw_stock.data()), 1);
    EXPECT_EQ(raw_stock, stock) << "stock reads ignore overrides";
    // Data port.
    d.call(0x02, setloc(lba));
    d.call(0x06);
    ASSERT_EQ(d.next().type, 1);
    EXPECT_EQ(d.read_data(2048), repl);
    d.call(0x09);
    d.next();
    // DMA channel 3.
    d.call(0x02, setloc(lba));
    d.call(0x06);
    ASSERT_EQ(d.next().type, 1);
    EXPECT_EQ(dma_sector(d, 512), repl);
    d.call(0x09);
    d.next();
    // Whole sectors carry it behind the header and subheader.
    d.call(0x0E, {0x20});
    d.call(0x02, setloc(lba));
    d.call(0x06);
    ASSERT_EQ(d.next().type, 1);
    const Bytes whole = d.read_data(2340);
    EXPECT_EQ(Bytes(whole.begin() + 12, whole.begin() + 12 + 2048), repl);
    d.call(0x09);
    d.next();
    // An audio-submode sector (XA, read as data without XA mode) keeps its bytes.
    d.call(0x0E, {0x20});
    d.call(0x02, setloc(xa));
    d.call(0x06);
    ASSERT_EQ(d.next().type, 1);
    const Bytes xa_whole = d.read_data(2340);
    EXPECT_EQ(Bytes(xa_whole.begin() + 12, xa_whole.begin() + 12 + 2048),
              Bytes(mixed().xa_raw.begin() + 24, mixed().xa_raw.begin() + 24 + 2048));
    d.call(0x09);
    d.next();
  }
}

TEST(CdromOverride, CookedImageTakesTheReplacement) {
  NEED_DISC();
  SpeedGuard guard;
  const tw_test::TempDir dir;
  const Bytes iso(2048 * 40, 0x11);
  tw_test::write_file(dir / "plain.iso", iso);
  const Bytes repl = block(5, 100);
  ASSERT_EQ(cdrom_override_set(20, repl.data(), 100), 1);
  Drive d((dir / "plain.iso").string().c_str());
  d.call(0x02, setloc(20));
  d.call(0x06);
  ASSERT_EQ(d.next().type, 1);
  Bytes want = repl;
  want.resize(2048, 0);
  EXPECT_EQ(d.read_data(2048), want);
  Bytes stock(2048);
  ASSERT_EQ(cdrom_read_stock_sector(20, stock.data()), 1);
  EXPECT_EQ(stock, Bytes(2048, 0x11));
  EXPECT_EQ(cdrom_read_stock_sector(20, nullptr), 0);
}

// --- warm routes ----------------------------------------------------------------

std::string warm_stats() {
  char buf[512];
  cdrom_warm_route_stats_json(buf, sizeof buf);
  return buf;
}

TEST(CdromWarmRoute, MatcherScenarioAndCounters) {
  NEED_DISC();
  SpeedGuard guard;
  Drive d(mixed().cue.c_str());
  const int32_t lbas[] = {200, 300};
  cdrom_register_warm_route(100, lbas, 2, 64);
  d.eager(0x02, setloc(100));
  d.eager(0x02, setloc(200));
  EXPECT_NE(warm_stats().find("\"active\":1,\"routes\":1,\"active_route\":0,\"arm_lba\":100,\"route_entries\":2,"
                              "\"next_entry\":1,\"rate\":64,\"matches\":1,\"mismatches\":0"),
            std::string::npos)
      << warm_stats();
  d.eager(0x02, setloc(300));
  EXPECT_NE(warm_stats().find("\"next_entry\":2"), std::string::npos);
  d.eager(0x02, setloc(300));  // a repeated seek changes nothing
  EXPECT_NE(warm_stats().find("\"active\":1"), std::string::npos);
  d.eager(0x02, setloc(400));
  EXPECT_NE(warm_stats().find("\"armed\":0,\"active\":0"), std::string::npos);
  EXPECT_NE(warm_stats().find("\"matches\":1,\"mismatches\":1"), std::string::npos) << warm_stats();

  // Armed, then a seek that fits no route.
  d.eager(0x02, setloc(100));
  EXPECT_NE(warm_stats().find("\"armed\":1"), std::string::npos);
  d.eager(0x02, setloc(250));
  EXPECT_NE(warm_stats().find("\"mismatches\":2"), std::string::npos);

  // Bad registrations are ignored; the 17th route too.
  const int32_t many[65] = {};
  EXPECT_EQ(cdrom_register_warm_route(1, lbas, 0, 32), 0);
  EXPECT_EQ(cdrom_register_warm_route(1, many, 65, 32), 0);
  EXPECT_EQ(cdrom_register_warm_route(1, nullptr, 1, 32), 0);
  EXPECT_EQ(cdrom_register_warm_route(-1, lbas, 2, 32), 0);
  EXPECT_NE(warm_stats().find("\"routes\":1"), std::string::npos);
  // The caller learns which routes were kept: the 17th is not.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(cdrom_register_warm_route(1000 + i, lbas, 1, 32), i < 15 ? 1 : 0) << i;
  EXPECT_NE(warm_stats().find("\"routes\":16"), std::string::npos);

  // cdrom_init drops them all; reading then follows the divisor.
  cdrom_init(mixed().cue.c_str());
  EXPECT_NE(warm_stats().find("\"configured\":0,\"enabled\":0,\"armed\":0,\"active\":0,\"routes\":0"),
            std::string::npos);

  // Rates clamp to 1..4096; disabling ends an active route and stops matching.
  for (auto [in, stored] : {std::pair{0, 1}, {-3, 1}, {5000, 4096}}) {
    cdrom_init(mixed().cue.c_str());
    cdrom_register_warm_route(100, lbas, 2, in);
    EXPECT_NE(warm_stats().find("\"rate\":" + std::to_string(stored) + ","), std::string::npos) << in;
  }
  d.eager(0x02, setloc(100));
  d.eager(0x02, setloc(200));
  cdrom_warm_route_set_enabled(0);
  EXPECT_NE(warm_stats().find("\"enabled\":0,\"armed\":0,\"active\":0"), std::string::npos);
  d.eager(0x02, setloc(100));
  EXPECT_NE(warm_stats().find("\"armed\":0"), std::string::npos);
  cdrom_warm_route_set_enabled(1);
  d.eager(0x02, setloc(100));
  d.eager(0x02, setloc(200));
  EXPECT_NE(warm_stats().find("\"active\":1"), std::string::npos);
}

TEST(CdromWarmRoute, ActiveRoutePacesSectorsAndHaltsForTheGuest) {
  NEED_DISC();
  SpeedGuard guard;
  for (auto [rate, every] : {std::pair{64u, 8820u}, {4096u, 500u}, {1u, 564480u}}) {
    SCOPED_TRACE(rate);
    Drive d(mixed().cue.c_str());
    const int32_t lbas[] = {16};
    cdrom_register_warm_route(100, lbas, 1, int32_t(rate));
    d.eager(0x0E, {0x80});
    d.eager(0x02, setloc(100));
    d.eager(0x02, setloc(16));
    d.eager(0x06);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(d.until_sector(), every);
      d.take();
    }
    // Untaken: nothing more, however long.
    ASSERT_EQ(d.until_sector(), every);
    EXPECT_EQ(d.until_sector(50000000), 0u);
    EXPECT_EQ(cdrom_cycles_to_irq(255), cdg::kNone) << "a halted route schedules nothing";
    d.take();
    EXPECT_EQ(d.until_sector(), every);
    const std::string s = warm_stats();
    EXPECT_NE(s.find("\"sectors\":5,"), std::string::npos) << s;
    EXPECT_EQ(s.find("\"consumer_waits\":0,"), std::string::npos) << s;
  }
}

// --- post-savestate boost and queries -----------------------------------------------

TEST(CdromBoost, DiscWaitsShrinkAfterALoad) {
  NEED_DISC();
  SpeedGuard guard;
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  Drive d(mixed().cue.c_str());
  d.call(0x02, setloc(5000));
  d.call(0x06);
  d.run(100);
  d.eager(0x09);  // Pause while reading: its completion is far ahead
  testing::internal::CaptureStderr();
  const uint64_t at = d.now();
  cdrom_accelerate_after_savestate();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cdrom: savestate clamped pending cmd=0x09 delay "), std::string::npos) << log;
  EXPECT_NE(log.find(" -> 4096\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cdrom: savestate boost armed for 180 vblanks (delay cap 4096)\n"), std::string::npos);
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
  EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
  while (d.flag() == 0) d.step(1);
  EXPECT_EQ(d.now() - at, 4096u);
  EXPECT_EQ(d.take().type, 2);
  EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
  for (int i = 0; i < 180; ++i) cdrom_savestate_boost_vblank();
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
  cdrom_savestate_boost_vblank();
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);

  // A read whose next sector is far away comes within the cap.
  d.eager(0x02, setloc(20));
  d.eager(0x06);
  testing::internal::CaptureStderr();
  cdrom_accelerate_after_savestate();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cdrom: savestate clamped read_delay 903168 -> 4096\n"),
            std::string::npos);
  EXPECT_EQ(d.until_sector(), 4096u);
}

TEST(CdromQueries, LoadingActivity) {
  NEED_DISC();
  SpeedGuard guard;
  Drive d(mixed().cue.c_str());
  s_frame_count = 1000;
  EXPECT_EQ(cdrom_load_in_progress(), 0);
  EXPECT_EQ(cdrom_data_read_active(), 0);
  EXPECT_EQ(cdrom_completion_possible(), 0);
  const uint64_t bursts = cdrom_get_burst_total();
  d.eager(0x02, setloc(16));
  d.eager(0x06);
  EXPECT_EQ(cdrom_data_read_active(), 1);
  EXPECT_EQ(cdrom_load_in_progress(), 1);
  EXPECT_EQ(cdrom_completion_possible(), 1);
  EXPECT_EQ(cdrom_fmv_stream_pending(), 0);
  d.until_sector();
  d.take();
  s_frame_count = 1030;
  d.until_sector();
  d.take();
  s_frame_count = 1061;  // 31 frames after the last: a new burst
  d.until_sector();
  d.take();
  d.eager(0x09);
  EXPECT_EQ(cdrom_get_burst_total(), bursts + 2);
  CdromReadBurst b[2];
  ASSERT_EQ(cdrom_get_bursts(b, 2), 2);
  EXPECT_EQ(b[0].start_frame, 1061);
  EXPECT_EQ(b[0].sectors, 1);
  EXPECT_EQ(b[1].start_frame, 1000);
  EXPECT_EQ(b[1].end_frame, 1030);
  EXPECT_EQ(b[1].sectors, 2);
  EXPECT_EQ(b[1].divisor, 1);
  EXPECT_EQ(cdrom_get_bursts(b, 0), 0);
  EXPECT_EQ(cdrom_data_read_active(), 0);
  s_frame_count = 1091;
  EXPECT_EQ(cdrom_load_in_progress(), 1);
  s_frame_count = 1092;
  EXPECT_EQ(cdrom_load_in_progress(), 0);
  // XA mode makes a read an FMV stream.
  d.eager(0x0E, {0x40});
  d.eager(0x06);
  EXPECT_EQ(cdrom_fmv_stream_pending(), 1);
  s_frame_count = 0;
}

}  // namespace
