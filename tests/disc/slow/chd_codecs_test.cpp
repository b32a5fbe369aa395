/*
 * Converts one fixture disc to CHD once per codec and hunk size and checks that ISOReader returns
 * the same data from each. A reader opened on the cue sheet supplies the expected sector count and
 * track layout, and the fixture's in-memory image supplies the expected bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "disc/iso_reader.h"
#include "tests/disc/chd_fixture.h"

namespace {

using namespace disc_fixture;
using PS1::ISOFileEntry;
using PS1::ISOReader;

class ChdCodecs : public ChdTest {};

// Every raw sector read back from a CHD equals the BIN it was made from,
// audio byte order included, whatever codec and hunk size chdman used.
TEST_F(ChdCodecs, EveryCodecReadsBackTheSourceBin) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  ISOReader cue;
  ASSERT_TRUE(cue.Open(d.cue.string()));
  struct Case {
    const char* codec;
    // Bytes: 2448 holds one 2352-byte sector plus 96 subcode bytes, and 66096 holds 27 such
    // frames.
    const char* hunk;
  } cases[] = {
      {"cdlz", ""}, {"cdzl", ""}, {"cdfl", ""}, {"", ""},  // chdman's default: the three CD codecs mixed
      {"cdlz,cdzl,cdfl", "2448"}, {"cdlz,cdzl,cdfl", "66096"}, {"none", ""}, {"zlib", ""}, {"lzma", ""},
      {"flac", ""}, {"huff", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("codec '") + c.codec + "' hunk '" + c.hunk + "'");
    const fs::path chd = make_chd(d.cue, dir / "game.chd", c.codec, c.hunk);
    // Scoped to the loop body, so it is destroyed before the next pass writes the same path.
    ISOReader r;
    ASSERT_TRUE(r.Open(chd.string()));
    EXPECT_EQ(r.GetBinPath(), chd.string());
    EXPECT_EQ(r.GetVolumeID(), "TESTDISC");
    // Fatal because this count bounds the reads into the source image below.
    ASSERT_EQ(r.GetSectorCount(), cue.GetSectorCount());
    ASSERT_EQ(r.TrackCount(), 3);
    for (int t = 1; t <= 3; ++t) {
      EXPECT_EQ(r.TrackStartLBA(t), cue.TrackStartLBA(t)) << t;
      EXPECT_EQ(r.TrackPregapLBA(t), cue.TrackPregapLBA(t)) << t;
      EXPECT_EQ(r.TrackIsAudio(t), cue.TrackIsAudio(t)) << t;
    }
    uint8_t raw[2352], user[2048];
    for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) {
      ASSERT_TRUE(r.ReadRawSector(lba, raw)) << lba;
      ASSERT_EQ(std::memcmp(raw, d.all.data() + size_t(lba) * 2352, 2352), 0) << lba;
      ASSERT_TRUE(r.ReadSector(lba, user)) << lba;
      // User data follows 12 sync, 4 header and 8 subheader bytes; audio sectors must yield the
      // same slice.
      ASSERT_EQ(std::memcmp(user, raw + 24, 2048), 0) << lba;
    }
    EXPECT_FALSE(r.ReadRawSector(r.GetSectorCount(), raw));
    ISOFileEntry e;
    EXPECT_TRUE(r.FindFile("DATA/FILE69.DAT", e));
  }
}

}  // namespace
