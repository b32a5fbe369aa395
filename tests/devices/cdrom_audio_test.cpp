// CD-DA and XA-ADPCM from the mixed-mode disc into the SPU's CD input:
// what was pushed, when, with which reports and interrupts. ffmpeg decodes
// the XA reference from the same raw sectors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "devices/cdrom/cdrom_ext.h"
#include "tests/devices/cdrom_guest.h"

namespace {

using cdg::Bytes;
using cdg::Drive;
using cdg::Irq;
using cdg::mixed;
using cdg::pushes;
using cdg::setloc;

constexpr uint64_t kSector = 451584;

#define NEED_DISC()                                   \
  do {                                                \
    if (!mixed().ok()) GTEST_SKIP() << mixed().error; \
  } while (0)

std::vector<int16_t> samples(const Bytes& pcm) {
  std::vector<int16_t> s(pcm.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(uint16_t(pcm[2 * i] | pcm[2 * i + 1] << 8));
  return s;
}

std::vector<std::string> images() { return {mixed().cue, mixed().chd}; }

// --- CD-DA ---------------------------------------------------------------------------

TEST(CdromCdda, PlayPushesExactlyTheTrackAtDriveSpeed) {
  NEED_DISC();
  const std::vector<int16_t> tone2 = samples(mixed().tone2);
  const uint64_t n2 = mixed().tone2.size() / 2352;
  for (const std::string& path : images()) {
    SCOPED_TRACE(path);
    Drive d(path.c_str());
    cdrom_set_speed(8);  // never accelerates audio
    d.eager(0x0E, {0x02});  // auto-pause
    const uint64_t t0 = d.now();
    EXPECT_EQ(d.eager(0x03, {0x02}).resp, (Bytes{0x82}));
    d.run(kSector - 1);
    EXPECT_TRUE(pushes().counts.empty());
    d.run(1);
    EXPECT_EQ(pushes().counts, std::vector<int>{588});
    const Irq end = d.next();
    EXPECT_EQ(end.type, 4);
    EXPECT_EQ(end.resp, (Bytes{0x02}));
    // CD audio is serviced with the device's other work, up to 16,384
    // cycles apart here; its position stays exact.
    EXPECT_GE(end.cycle, t0 + n2 * kSector + 5000);
    EXPECT_LE(end.cycle, t0 + n2 * kSector + 5000 + 16384);
    EXPECT_EQ(pushes().counts, std::vector<int>(n2, 588));
    EXPECT_TRUE(pushes().frames == tone2);
    cdrom_set_speed(1);
  }
}

TEST(CdromCdda, PlaysOnIntoTrackThreeAndEndsOnceAtTheDiscEnd) {
  NEED_DISC();
  std::vector<int16_t> want = samples(mixed().tone2);
  want.resize(want.size() + cdg::MixedDisc::kPregap * 588 * 2, 0);
  const std::vector<int16_t> tone3 = samples(mixed().tone3);
  want.insert(want.end(), tone3.begin(), tone3.end());
  for (const std::string& path : images()) {
    SCOPED_TRACE(path);
    Drive d(path.c_str());
    d.eager(0x03, {0x02});
    const Irq end = d.next();
    EXPECT_EQ(end.type, 4);
    EXPECT_TRUE(pushes().frames == want) << pushes().frames.size() << " vs " << want.size();
    EXPECT_FALSE(d.wait(20 * kSector)) << "one data-end only";
  }
}

TEST(CdromCdda, ReportsEveryTenthSectorAlternatingWithPeak) {
  NEED_DISC();
  const std::vector<int16_t> tone2 = samples(mixed().tone2);
  const uint32_t start = mixed().track2, n2 = uint32_t(mixed().tone2.size() / 2352);
  std::vector<Bytes> want;
  for (uint32_t lba = start; lba < start + n2; ++lba) {
    const uint32_t t = lba + 150, f = t % 75;
    if (f % 10) continue;
    uint32_t peak = 0;
    for (uint32_t k = 0; k < 588; ++k) {
      const int32_t l = tone2[size_t(lba - start) * 1176 + 2 * k];
      peak = std::max(peak, uint32_t(std::abs(l)));
    }
    peak = std::min(peak, 0x7FFFu);
    if ((f / 10) % 2 == 0)
      want.push_back({0x82, 0x02, 0x01, cdg::bcd(t / 4500), cdg::bcd(t / 75 % 60), cdg::bcd(f), uint8_t(peak),
                      uint8_t(peak >> 8)});
    else {
      const uint32_t r = lba - start;
      want.push_back({0x82, 0x02, 0x01, cdg::bcd(r / 4500), uint8_t(cdg::bcd(r / 75 % 60) | 0x80), cdg::bcd(r % 75),
                      uint8_t(peak), uint8_t(peak >> 8)});
    }
  }
  ASSERT_GE(want.size(), 3u);
  for (const std::string& path : images()) {
    SCOPED_TRACE(path);
    Drive d(path.c_str());
    d.eager(0x0E, {0x06});  // report, auto-pause
    d.eager(0x03, {0x02});
    std::vector<Bytes> got;
    for (Irq irq = d.next(); irq.type == 1; irq = d.next()) got.push_back(irq.resp);
    EXPECT_EQ(got, want);

    // None is posted while an interrupt waits: the first stays, untaken.
    d.eager(0x03, {0x02});
    ASSERT_TRUE(d.wait());
    d.run(40 * kSector);
    EXPECT_EQ(d.take().resp, want[0]);
    // Then the later reports resume, and the track end still comes once.
    int ends = 0;
    for (Irq irq = d.next(30 * kSector); irq.type != 0; irq = d.next(30 * kSector)) ends += irq.type == 4;
    EXPECT_EQ(ends, 1);
  }
}

TEST(CdromCdda, MuteVolumeSilenceAndABusyDataEnd) {
  NEED_DISC();
  const std::vector<int16_t> tone2 = samples(mixed().tone2);
  const size_t n2 = mixed().tone2.size() / 2352;
  Drive d(mixed().cue.c_str());
  // Muted: silence, still advancing and reporting.
  d.eager(0x0B);
  d.eager(0x0E, {0x06});
  d.eager(0x03, {0x02});
  int reports = 0;
  for (Irq irq = d.next(); irq.type == 1; irq = d.next()) ++reports;
  EXPECT_GT(reports, 0);
  EXPECT_EQ(pushes().counts.size(), n2);
  EXPECT_TRUE(pushes().frames == std::vector<int16_t>(n2 * 1176, 0));
  d.eager(0x0C);

  // LL = 0x40, the rest 0: half the left, no right.
  Drive::volume(0x40, 0x00, 0x00, 0x00);
  pushes().clear();
  d.eager(0x0E, {0x02});
  d.eager(0x03, {0x02});
  EXPECT_EQ(d.next().type, 4);
  std::vector<int16_t> half(tone2.size());
  for (size_t i = 0; i < tone2.size(); i += 2) half[i] = int16_t((0x40 * tone2[i]) >> 7);
  EXPECT_TRUE(pushes().frames == half);

  // A sector past the disc end reads as silence and still advances.
  pushes().clear();
  d.eager(0x02, setloc(mixed().total + 10));
  d.eager(0x03);
  EXPECT_EQ(d.next().type, 4);
  EXPECT_EQ(pushes().counts, std::vector<int>{588});
  EXPECT_TRUE(pushes().frames == std::vector<int16_t>(1176, 0));

  // A track end that finds the flag busy waits for the acknowledge.
  d.eager(0x03, {0x02});
  d.run((n2 - 1) * kSector);
  d.command(0x01);  // Getstat, left unacknowledged
  d.run(3 * kSector);
  EXPECT_EQ(d.take().type, 3);
  EXPECT_EQ(d.next().type, 4);
}

// --- XA -----------------------------------------------------------------------------

// The resampling to 44,100 Hz, fresh in every sector.
std::vector<int16_t> resample(const std::vector<int16_t>& src, int rate) {
  const int n = int(src.size() / 2);
  std::vector<int16_t> out;
  int acc = 0, i = 0;
  while (i < n) {
    const int next = i < n - 1 ? i + 1 : i;
    for (int c = 0; c < 2; ++c) out.push_back(int16_t(src[2 * i + c] + int64_t(src[2 * next + c] - src[2 * i + c]) * acc / 44100));
    acc += rate;
    if (out.size() / 2 == 9408) break;
    if (acc >= 44100) {
      acc -= 44100;
      ++i;
    }
  }
  return out;
}

// ffmpeg's decoding cut into sectors, as stereo frames, resampled.
std::vector<int16_t> expected_stream(const Bytes& pcm, bool stereo, int rate, int sectors) {
  const std::vector<int16_t> s = samples(pcm);
  const size_t per = stereo ? 2016 * 2 : 4032;
  std::vector<int16_t> out;
  for (int k = 0; k < sectors; ++k) {
    std::vector<int16_t> frames;
    for (size_t i = 0; i < per; ++i) {
      const int16_t v = s[size_t(k) * per + i];
      frames.push_back(v);
      if (!stereo) frames.push_back(v);
    }
    const std::vector<int16_t> r = resample(frames, rate);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

void read_xa(Drive& d, uint8_t mode, const Bytes& filter, uint32_t from, int sectors, std::vector<Irq>* irqs) {
  d.eager(0x0E, {mode});
  if (!filter.empty()) d.eager(0x0D, filter);
  d.eager(0x02, setloc(from));
  d.eager(0x06);
  for (int i = 0; i < sectors; ++i) {
    ASSERT_GT(d.until_sector(), 0u);
    if (d.flag()) {
      const Irq irq = d.take();
      if (irqs) irqs->push_back(irq);
    }
  }
  d.eager(0x09);
}

TEST(CdromXa, FilteredChannelsDecodeAsFfmpegAndResample) {
  NEED_DISC();
  ASSERT_EQ(mixed().xa_ch0.size(), 8u * 2016 * 4);
  ASSERT_EQ(mixed().xa_ch1.size(), 8u * 4032 * 2);
  for (const std::string& path : images()) {
    SCOPED_TRACE(path);
    Drive d(path.c_str());
    cdrom_set_speed(0);  // XA keeps drive speed all the same
    std::vector<Irq> irqs;
    const uint64_t t0 = d.now();
    read_xa(d, 0xC8, {0x01, 0x00}, mixed().xa_first, 19, &irqs);
    EXPECT_EQ(d.now() - t0, 451584u + 18 * 225792u);
    EXPECT_TRUE(irqs.empty()) << "real-time audio never reaches the guest";
    EXPECT_EQ(pushes().counts, std::vector<int>(8, 2352));
    EXPECT_TRUE(pushes().frames == expected_stream(mixed().xa_ch0, true, 37800, 8));

    pushes().clear();
    read_xa(d, 0xC8, {0x01, 0x01}, mixed().xa_first, 19, &irqs);
    EXPECT_TRUE(irqs.empty());
    EXPECT_EQ(pushes().counts, std::vector<int>(8, 9408));
    EXPECT_TRUE(pushes().frames == expected_stream(mixed().xa_ch1, false, 18900, 8));
    cdrom_set_speed(1);
  }
}

TEST(CdromXa, AnotherStreamStartsFreshAndRefusedCodingsAreNotPlayed) {
  NEED_DISC();
  const tw_test::TempDir dir;
  // Sector 2 (channel 0 again) alone, decoded by ffmpeg from a zero history.
  const Bytes& raw = mixed().xa_raw;
  tw_test::write_file(dir / "one.bin", Bytes(raw.begin() + 2 * 2352, raw.begin() + 3 * 2352));
  Bytes alone;
  std::string log;
  ASSERT_TRUE(cdg::ffmpeg_xa((dir / "one.bin").string(), 0, &alone, &log)) << log;

  Drive d(mixed().cue.c_str());
  std::vector<Irq> irqs;
  read_xa(d, 0xC0, {}, mixed().xa_first, 3, &irqs);  // no filter: channels alternate
  ASSERT_EQ(pushes().counts, (std::vector<int>{2352, 9408, 2352}));
  const std::vector<int16_t> first = expected_stream(mixed().xa_ch0, true, 37800, 1);
  const std::vector<int16_t> third = expected_stream(alone, true, 37800, 1);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), pushes().frames.begin()));
  EXPECT_TRUE(std::equal(third.begin(), third.end(), pushes().frames.end() - 2 * 2352));
  EXPECT_TRUE(irqs.empty());

  // 8-bit and rate codes 2 and 3: swallowed with the filter on, data without.
  const uint32_t refused = mixed().xa_first + cdg::MixedDisc::kXa;
  pushes().clear();
  read_xa(d, 0xC8, {0x01, 0x02}, refused, 3, &irqs);
  EXPECT_TRUE(irqs.empty());
  read_xa(d, 0xC0, {}, refused, 3, &irqs);
  EXPECT_TRUE(pushes().counts.empty());
  ASSERT_EQ(irqs.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(irqs[size_t(i)].type, 1);

  // Muted, XA is not decoded: the filter swallows it, without it it is data.
  irqs.clear();
  d.eager(0x0B);
  read_xa(d, 0xC8, {0x01, 0x00}, mixed().xa_first, 2, &irqs);
  EXPECT_TRUE(irqs.empty());
  read_xa(d, 0xC0, {}, mixed().xa_first, 2, &irqs);
  EXPECT_TRUE(pushes().counts.empty());
  EXPECT_GE(irqs.size(), 2u);
  EXPECT_EQ(irqs[0].type, 1);
}

}  // namespace
