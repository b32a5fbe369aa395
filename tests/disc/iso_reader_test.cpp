/*
 * Checks the disc image reader through its C++ class and through the C handle functions. The
 * inputs are the shared fixture disc, mounted as a cue sheet with separate files, a cue sheet over
 * one file, a bare raw track or a cooked image, and broken or edited variants written to a
 * temporary directory. Expected sectors, positions and file contents come from the fixture's own
 * bytes, so a read is compared with the data that built the image. Tests that alter an image work
 * on a copy, because the fixture disc is used by all of them.
 */
#include "disc/iso_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "disc/iso_reader_c.h"
#include "tests/disc/disc_fixtures.h"

namespace {

using namespace disc_fixture;
using PS1::ISOFileEntry;
using PS1::ISOReader;
using tw_test::read_file;
using tw_test::write_file;
using tw_test::write_text;

// A skip or a fatal failure in SetUp keeps the test body from running, so the bodies index into
// the fixture image without checking again that it was built.
class IsoReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tw_test::have_program("xorriso")) GTEST_SKIP() << "xorriso missing";
    ASSERT_FALSE(disc().iso.empty()) << disc().error;
  }
};

TEST_F(IsoReaderTest, CueSheetMountsEveryTrackAndSector) {
  const DiscSet& d = disc();
  for (const fs::path& sheet : {d.cue, d.one_cue}) {
  SCOPED_TRACE(sheet.string());
  ISOReader r;
  ASSERT_TRUE(r.Open(sheet.string()));
  // Later positions are counted from the end of track 1: the pregap of track 2 starts at a, its
  // INDEX 01 at a + kPregap, and track 3 at a + 80.
  const uint32_t a = d.track1_sectors;
  EXPECT_EQ(r.GetSectorCount(), a + kPregap + kTrack2 + kTrack3);
  EXPECT_EQ(r.GetBinPath(), (d.dir / (sheet == d.cue ? "Game (Track 1).bin" : "Game.bin")).string());
  EXPECT_EQ(r.GetVolumeID(), "TESTDISC");
  ASSERT_EQ(r.TrackCount(), 3);
  // Equal start and pregap values mean that the track has no pregap of its own, as for tracks 1
  // and 3.
  struct Want {
    int number;
    bool audio;
    uint32_t start, pregap;
  } want[] = {{1, false, 0, 0}, {2, true, a + kPregap, a}, {3, true, a + 80, a + 80}};
  for (const auto& w : want) {
    EXPECT_EQ(r.TrackIsAudio(w.number), w.audio) << w.number;
    EXPECT_EQ(r.TrackStartLBA(w.number), w.start) << w.number;
    EXPECT_EQ(r.TrackPregapLBA(w.number), w.pregap) << w.number;
  }
  // A track number past the last one answers 0 and false instead of failing, so a start of 0 alone
  // does not prove that a track exists.
  EXPECT_EQ(r.TrackStartLBA(4), 0u);
  EXPECT_FALSE(r.TrackIsAudio(4));

  uint8_t raw[2352], user[2048];
  for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) {
    ASSERT_TRUE(r.ReadRawSector(lba, raw)) << lba;
    // d.all holds the raw sectors of the whole disc back to back, so both sheets must produce the
    // same bytes at the same LBA, across file boundaries too.
    ASSERT_EQ(std::memcmp(raw, d.all.data() + size_t(lba) * 2352, 2352), 0) << lba;
    ASSERT_TRUE(r.ReadSector(lba, user)) << lba;
    // User data starts 24 bytes into a raw sector, after 12 bytes of sync, 4 of header and 8 of
    // subheader. The loop expects this same cut for audio sectors as well, so ReadSector makes no
    // exception for them.
    ASSERT_EQ(std::memcmp(user, raw + 24, 2048), 0) << lba;
  }
  // The sector count is an exclusive limit: the last readable LBA is one less.
  EXPECT_FALSE(r.ReadRawSector(r.GetSectorCount(), raw));
  EXPECT_FALSE(r.ReadSector(r.GetSectorCount(), user));
  ASSERT_NE(r.SegmentForLBA(a), nullptr);
  // With a file per track, sector a is the first one of the second file and opens a new segment.
  // With a single file the same sector still belongs to the segment that starts at 0.
  EXPECT_EQ(r.SegmentForLBA(a)->start_lba, sheet == d.cue ? a : 0u);
  }
}

TEST_F(IsoReaderTest, SubchannelQRecords) {
  ISOReader r;
  bool flag = false;
  uint8_t q[12];
  EXPECT_FALSE(r.ReadSubChannelQ(0, q, &flag));  // closed

  // A single raw BIN: one data track from LBA 0.
  ASSERT_TRUE(r.Open((disc().dir / "Game (Track 1).bin").string()));
  ASSERT_TRUE(r.ReadSubChannelQ(0, q, &flag));
  EXPECT_TRUE(flag);
  // All twelve bytes are compared here, including the last two, which the cases further down leave
  // out. The absolute time reads 00:02:00 for LBA 0 while the relative time is zero.
  const uint8_t lba0[12] = {0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x30, 0x20};
  EXPECT_EQ(std::memcmp(q, lba0, 12), 0);

  ASSERT_TRUE(r.Open(disc().cue.string()));
  const uint32_t a = disc().track1_sectors;
  struct Case {
    uint32_t lba;
    uint8_t control, track;
    uint32_t relative;
  } cases[] = {
      {a + 10, 0x41, 0x01, a + 10},         // stored pregap of track 2 reports track 1
      {a + kPregap, 0x01, 0x02, 0},         // track 2 INDEX 01
      {a + kPregap + 4600, 0x01, 0x03, 0},  // past the end: still answered (track 3)
      {a + 85, 0x01, 0x03, 5},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(r.ReadSubChannelQ(c.lba, q, &flag));
    EXPECT_EQ(q[0], c.control) << c.lba;
    EXPECT_EQ(q[1], c.track) << c.lba;
    EXPECT_EQ(q[2], 0x01);
    // For track 3 the expected relative position is worked out from the LBA, and the table's value
    // is not used. The row at a + kPregap + 4600 therefore expects kPregap + 4520 sectors, enough
    // to make the minutes byte non-zero.
    const uint32_t rel = c.lba >= a + 80 && c.track == 3 ? c.lba - (a + 80) : c.relative;
    // A second has 75 sectors and a minute 4500, and each part is stored as BCD. A relative
    // position of 4520 gives 4520 / 4500 = 1 minute, 60 % 60 = 0 seconds and 20 frames.
    EXPECT_EQ(q[3], bcd(rel / 4500)) << c.lba;
    EXPECT_EQ(q[4], bcd((rel / 75) % 60)) << c.lba;
    EXPECT_EQ(q[5], bcd(rel % 75)) << c.lba;
    // Absolute disc time runs two seconds, or 150 sectors, ahead of the LBA.
    const uint32_t abs = c.lba + 150;
    EXPECT_EQ(q[6], bcd(abs / 4500));
    EXPECT_EQ(q[7], bcd((abs / 75) % 60));
    EXPECT_EQ(q[8], bcd(abs % 75));
    EXPECT_EQ(q[9], 0);
  }
}

TEST_F(IsoReaderTest, SingleFileSectorSizes) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  // A cooked image whose length also fits raw sectors (lcm of 2048 and 2352)
  // but has no sync pattern: cooked.
  Bytes both = d.iso;
  // Rounds the length up to a multiple of 301056, which is 147 * 2048 and also 128 * 2352. An
  // image of 400000 bytes would grow to 602112. Length alone then cannot tell the two sector sizes
  // apart.
  both.resize(301056 * ((both.size() + 301055) / 301056), 0);
  write_file(dir / "both.iso", both);
  // A raw image of the same kind of length with sync: raw.
  Bytes raw_both = raw_from_iso(both);
  write_file(dir / "rawboth.img", raw_both);
  // A cooked image with a trailing partial sector.
  Bytes partial = d.iso;
  // The 1000 extra bytes do not fill a sector, so the expected count stays at the whole sectors of
  // the original image.
  partial.resize(partial.size() + 1000, 0xAA);
  write_file(dir / "partial.iso", partial);
  write_file(dir / "empty.bin", {});

  // The sector count is given in each image's own sector size, and raw also says whether
  // ReadRawSector may succeed.
  struct Case {
    fs::path path;
    bool opens, raw;
    uint32_t sectors;
  } cases[] = {
      {d.iso_path, true, false, uint32_t(d.iso.size() / 2048)},
      {dir / "both.iso", true, false, uint32_t(both.size() / 2048)},
      {dir / "rawboth.img", true, true, uint32_t(raw_both.size() / 2352)},
      {dir / "partial.iso", true, false, uint32_t(d.iso.size() / 2048)},
      {d.dir / "Game (Track 1).bin", true, true, d.track1_sectors},
      {dir / "empty.bin", false, false, 0},
      {dir / "missing.bin", false, false, 0},
  };
  for (const auto& c : cases) {
    ISOReader r;
    ASSERT_EQ(r.Open(c.path.string()), c.opens) << c.path;
    if (!c.opens) {
      EXPECT_FALSE(r.IsOpen());
      continue;
    }
    EXPECT_EQ(r.GetSectorCount(), c.sectors) << c.path;
    EXPECT_EQ(r.TrackCount(), 1);
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    EXPECT_EQ(r.GetVolumeID(), "TESTDISC") << c.path;
    uint8_t raw[2352], user[2048];
    // A cooked image stores no sync or header bytes, so a raw read has to fail rather than return
    // a partly filled sector. Sector 16 is used because the primary volume descriptor lies there.
    EXPECT_EQ(r.ReadRawSector(16, raw), c.raw) << c.path;
    ASSERT_TRUE(r.ReadSector(16, user));
    EXPECT_EQ(std::memcmp(user, d.iso.data() + 16 * 2048, 2048), 0) << c.path;
    // In partial.iso this LBA points at the trailing 1000 bytes, which must not come back as a
    // short sector.
    EXPECT_FALSE(r.ReadSector(c.sectors, user)) << c.path;
  }
}

TEST_F(IsoReaderTest, RefusedImagesAndReopen) {
  tw_test::TempDir dir;
  write_text(dir / "a.wav", "RIFF");
  write_text(dir / "wave.cue", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  write_text(dir / "missing.cue", "FILE gone.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
  write_text(dir / "nofile.cue", "REM nothing\n");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that does not
  // refuse it up front would hang this test. It is tried through a sheet and directly.
  ASSERT_EQ(mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  write_text(dir / "pipe.cue", "FILE pipe.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
  ISOReader r;
  // A good disc is loaded first, so the first refusal also has to clear the tracks, volume name
  // and sector count it left behind.
  ASSERT_TRUE(r.Open(disc().cue.string()));
  for (const char* name : {"wave.cue", "missing.cue", "nofile.cue", "pipe.cue", "pipe.bin"}) {
    EXPECT_FALSE(r.Open((dir / name).string())) << name;
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.TrackCount(), 0);
    EXPECT_EQ(r.GetVolumeID(), "");
    EXPECT_EQ(r.GetSectorCount(), 0u);
  }
  // Reopening replaces everything of the previous image.
  ASSERT_TRUE(r.Open(disc().cue.string()));
  // Forty zeroed sectors reach past sector 16 but contain no volume descriptor. The image still
  // mounts as one track, and only the file system side comes up empty.
  Bytes zeros(2048 * 40, 0);
  write_file(dir / "blank.iso", zeros);
  ASSERT_TRUE(r.Open((dir / "blank.iso").string()));
  EXPECT_EQ(r.TrackCount(), 1);
  EXPECT_EQ(r.GetVolumeID(), "");
  EXPECT_EQ(r.GetRootDirectory(), std::make_pair(0u, 0u));
  EXPECT_TRUE(r.ListFiles("").empty());
  ISOFileEntry e;
  EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
}

TEST_F(IsoReaderTest, Iso9660Lookups) {
  const DiscSet& d = disc();
  for (const fs::path& image : {d.cue, d.iso_path}) {
    ISOReader r;
    ASSERT_TRUE(r.Open(image.string()));
    ISOFileEntry e;
    ASSERT_TRUE(r.FindFile("system.cnf", e)) << image;
    EXPECT_EQ(e.name, "SYSTEM.CNF");
    EXPECT_FALSE(e.is_directory);
    // Names are matched without regard to case and are stored without the version suffix, so a
    // query that includes ";1" finds nothing.
    EXPECT_FALSE(r.FindFile("SYSTEM.CNF;1", e));
    ASSERT_TRUE(r.FindFile("data", e));
    EXPECT_TRUE(e.is_directory);
    for (const char* p : {"DATA/FILE05.DAT", "data\\file05.dat", "/data/file05.dat"}) {
      // "/data/..." names the root's "data/file05.dat": two separators.
      const bool want = std::strncmp(p, "/", 1) != 0;
      EXPECT_EQ(r.FindFile(p, e), want) << p;
    }
    EXPECT_TRUE(r.FindFile("/SYSTEM.CNF", e));
    EXPECT_TRUE(r.FindFile("DATA\\FILE69.DAT", e));  // in the directory's second sector
    EXPECT_EQ(e.size, 169u);
    EXPECT_FALSE(r.FindFile("NOPE/FILE05.DAT", e));

    const auto files = r.ListFiles("DATA");
    // The count is exactly the files in the directory, so the "." and ".." records must have been
    // left out.
    ASSERT_EQ(files.size(), 70u);
    EXPECT_EQ(files[0].name, "FILE00.DAT");
    EXPECT_EQ(files[69].name, "FILE69.DAT");
    EXPECT_EQ(r.ListFiles("").size(), 3u);
    EXPECT_TRUE(r.ListFiles("SYSTEM.CNF").empty());

    const Bytes exe = pattern(5000, 7);
    // 5000 bytes take two full sectors and 904 bytes of a third. The 0xEE fill shows that the rest
    // of that third sector is not copied into the caller's buffer, even though the buffer has room
    // for it.
    std::vector<uint8_t> buf(8000, 0xEE);
    EXPECT_EQ(r.GetFileSize("slus_000.01"), 5000u);
    EXPECT_EQ(r.ReadFile("SLUS_000.01", buf.data(), 8000), 5000u);
    EXPECT_EQ(std::memcmp(buf.data(), exe.data(), 5000), 0);
    EXPECT_EQ(buf[5000], 0xEE);
    EXPECT_EQ(r.ReadFile("SLUS_000.01", buf.data(), 100), 100u);
    EXPECT_EQ(r.ReadFile("SLUS_000.01", nullptr, 100), 0u);
    EXPECT_EQ(r.ReadFile("MISSING", buf.data(), 100), 0u);
    EXPECT_EQ(r.GetFileSize("MISSING"), 0u);
    const std::string cnf = "BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\n";
    ASSERT_EQ(r.ReadFile("SYSTEM.CNF", buf.data(), 8000), cnf.size());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(cnf.size())), cnf);
  }
}

// Directory records edited in the image: a subdirectory whose size reads 0
// is listed as one sector, and an identifier longer than its record is cut.
TEST_F(IsoReaderTest, EditedDirectoryRecords) {
  Bytes iso = disc().iso;
  // The root directory record starts at byte 156 of the primary volume descriptor in sector 16.
  // Its extent is at offset 2 and its data length at offset 10, hence 158 and 166.
  const uint32_t root = tw_test::load_le32(&iso[16 * 2048 + 158]);
  const uint32_t root_size = tw_test::load_le32(&iso[16 * 2048 + 166]);
  size_t data_rec = 0, cnf_rec = 0;
  // Walks the root records by their leading length byte and stops at a zero length, so it covers
  // the records up to the first gap. The identifier starts 33 bytes into a record.
  for (size_t off = root * 2048; off < root * 2048 + root_size && iso[off];) {
    if (std::memcmp(&iso[off + 33], "DATA", 4) == 0) data_rec = off;
    if (std::memcmp(&iso[off + 33], "SYSTEM.CNF", 10) == 0) cnf_rec = off;
    off += iso[off];
  }
  ASSERT_NE(data_rec, 0u);
  ASSERT_NE(cnf_rec, 0u);
  // Clears the little-endian copy of the length only; the big-endian copy in the next four bytes
  // keeps its value.
  for (int i = 0; i < 4; ++i) iso[data_rec + 10 + size_t(i)] = 0;  // data length 0
  iso[cnf_rec + 32] = 250;  // identifier runs past its record
  tw_test::TempDir dir;
  write_file(dir / "edited.iso", iso);
  ISOReader r;
  ASSERT_TRUE(r.Open((dir / "edited.iso").string()));
  const auto files = r.ListFiles("DATA");
  // One sector holds some of the 70 records but not those in the second sector, so the result is
  // bounded on both sides instead of fixed.
  EXPECT_GT(files.size(), 10u);
  EXPECT_LT(files.size(), 70u);
  const auto root_files = r.ListFiles("");
  ASSERT_EQ(root_files.size(), 3u);
  bool found = false;
  // Only the beginning of the name is checked, since the enlarged identifier can take in bytes
  // that follow the real name inside the record.
  for (const auto& f : root_files) found |= f.name.rfind("SYSTEM.CNF", 0) == 0;
  EXPECT_TRUE(found);
}

// Records are read inside their own length and inside the buffer: an entry
// needs at least one identifier byte in its record.
TEST_F(IsoReaderTest, DirectoryRecordBounds) {
  // The declared identifier length and the stored identifier are separate arguments, so a record
  // can claim more than it holds. Copying stops at the record's end, and a record of 32 bytes or
  // less has no identifier length byte to fill. The length must fit in one byte.
  auto record = [](size_t length, uint8_t id_length, const std::string& id) {
    Bytes rec(length, 0);
    rec[0] = uint8_t(length);
    rec[2] = 0x21;  // extent LBA 33
    rec[10] = 0x10;  // 16 bytes
    rec[25] = 0x02;
    if (length <= 32) return rec;
    rec[32] = id_length;
    std::copy(id.begin(), id.begin() + long(std::min(id.size(), length - 33)), rec.begin() + 33);
    return rec;
  };
  // The fixed part of a record takes 33 bytes, so a 40-byte record has room for 40 - 33 = 7
  // identifier bytes and "SYSTEM.CNF;1" becomes "SYSTEM.".
  struct Case {
    Bytes rec;
    size_t available;  // 0: the record's own size
    bool entry;
    const char* name;
  } cases[] = {
      {record(33, 1, ""), 0, false, ""},              // no identifier byte left in the record
      {record(34, 1, std::string(1, '\0')), 0, true, "."},
      {record(34, 1, "\x01"), 0, true, ".."},
      {record(40, 12, "SYSTEM.CNF;1"), 0, true, "SYSTEM."},  // cut at the record's end
      {record(46, 12, "SYSTEM.CNF;1"), 0, true, "SYSTEM.CNF"},
      {record(46, 12, "SYSTEM.CNF;1"), 40, false, ""},  // runs past the buffer
      {record(32, 0, ""), 0, false, ""},
      {record(34, 0, "A"), 0, false, ""},
  };
  ISOReader r;
  for (const auto& c : cases) {
    // Exactly sized heap copies, so that a read past the end is caught.
    const size_t n = c.available ? c.available : c.rec.size();
    const std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
    std::memcpy(buf.get(), c.rec.data(), n);
    ISOFileEntry e;
    ASSERT_EQ(r.ParseDirectoryRecord(buf.get(), n, e), c.entry) << c.name << " " << n;
    // The overload without a size can only go by the record's own length byte, so it is called
    // just where the buffer holds the whole record.
    if (c.available == 0) {
      ISOFileEntry e2;
      EXPECT_EQ(r.ParseDirectoryRecord(buf.get(), e2), c.entry);
      EXPECT_EQ(e2.name, e.name);
    }
    if (!c.entry) continue;
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.lba, 33u);
    EXPECT_EQ(e.size, 16u);
    EXPECT_TRUE(e.is_directory);
  }

  // The same 33-byte record closing a root directory sector on a disc.
  Bytes iso = disc().iso;
  const uint32_t root = tw_test::load_le32(&iso[16 * 2048 + 158]);
  size_t end = size_t(root) * 2048;
  while (iso[end]) end += iso[end];
  const size_t last = size_t(root + 1) * 2048 - 33;
  while (end < last) {  // padding entries up to the last 33 bytes
    const size_t left = last - end;
    // A record can be at most 255 bytes, and what remains must still fit a record with one
    // identifier byte, which is 34. With 260 bytes left, taking 255 would strand 5, so 226 are
    // used and 34 remain.
    const size_t len = left <= 255 ? left : std::min<size_t>(255, left - 34);
    const Bytes pad = record(len, uint8_t(len - 33), std::string(len - 33, 'X'));
    std::copy(pad.begin(), pad.end(), iso.begin() + long(end));
    end += len;
  }
  const Bytes tail = record(33, 1, "");
  std::copy(tail.begin(), tail.end(), iso.begin() + long(last));
  // Sets the root directory's length to exactly 2048 (bytes 0, 8, 0, 0), so the directory ends
  // together with the 33-byte record.
  for (int i = 0; i < 4; ++i) iso[16 * 2048 + 166 + size_t(i)] = uint8_t(2048 >> (8 * i));
  tw_test::TempDir dir;
  write_file(dir / "tail.iso", iso);
  ASSERT_TRUE(r.Open((dir / "tail.iso").string()));
  ISOFileEntry e;
  EXPECT_TRUE(r.FindFile("SYSTEM.CNF", e));
  // The padding records count as entries too, so the listing grows beyond the original three, and
  // the bad last record must not hide those before it.
  EXPECT_GT(r.ListFiles("").size(), 3u);
}

// A sheet's track mode decides the sector size of its file, also when the
// file's length would fit the other size.
TEST_F(IsoReaderTest, CueModeDecidesSectorSize) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  Bytes cooked = d.iso;  // 147 sectors of 2048 bytes are 128 of 2352
  cooked.resize(301056 * ((cooked.size() + 301055) / 301056), 0);
  write_file(dir / "cooked.bin", cooked);
  const Bytes raw = raw_from_iso(cooked);
  write_file(dir / "raw.bin", raw);
  // Both 2352 modes are tried on the same raw file, and either label has to lead to the same
  // volume name and files.
  struct Case {
    const char* file;
    const char* mode;
    bool raw;
    uint32_t sectors;
  } cases[] = {
      {"cooked.bin", "MODE1/2048", false, uint32_t(cooked.size() / 2048)},
      {"raw.bin", "MODE2/2352", true, uint32_t(raw.size() / 2352)},
      {"raw.bin", "MODE1/2352", true, uint32_t(raw.size() / 2352)},
  };
  for (const auto& c : cases) {
    write_text(dir / "disc.cue", std::string("FILE \"") + c.file + "\" BINARY\n  TRACK 01 " + c.mode +
                                     "\n    INDEX 01 00:00:00\n");
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "disc.cue").string())) << c.mode;
    EXPECT_EQ(r.GetSectorCount(), c.sectors) << c.mode;
    EXPECT_EQ(r.GetVolumeID(), "TESTDISC") << c.mode;
    ISOFileEntry e;
    EXPECT_TRUE(r.FindFile("SYSTEM.CNF", e)) << c.mode;
    uint8_t sector[2352];
    EXPECT_EQ(r.ReadRawSector(16, sector), c.raw) << c.mode;
  }
}

TEST_F(IsoReaderTest, HandleInterface) {
  EXPECT_EQ(iso_open(nullptr), nullptr);
  EXPECT_EQ(iso_open("/nonexistent/disc.cue"), nullptr);
  uint8_t buf[2352];
  int valid = 0;
  // A null handle reports one track, while the other queries answer 0 and closing it does nothing.
  EXPECT_EQ(iso_track_count(nullptr), 1);
  EXPECT_EQ(iso_sector_count(nullptr), 0u);
  EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0u);
  EXPECT_EQ(iso_track_pregap_lba(nullptr, 1), 0u);
  EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
  EXPECT_EQ(iso_read_sector(nullptr, 0, buf, 2048), 0);
  EXPECT_EQ(iso_read_raw_sector(nullptr, 0, buf, 2352), 0);
  EXPECT_EQ(iso_read_subq(nullptr, 0, buf, 12, &valid), 0);
  iso_close(nullptr);

  const DiscSet& d = disc();
  void* h = iso_open(d.cue.string().c_str());
  ASSERT_NE(h, nullptr);
  ISOReader r;
  ASSERT_TRUE(r.Open(d.cue.string()));
  EXPECT_EQ(iso_track_count(h), 3);
  EXPECT_EQ(iso_sector_count(h), r.GetSectorCount());
  EXPECT_EQ(iso_track_start_lba(h, 2), r.TrackStartLBA(2));
  EXPECT_EQ(iso_track_pregap_lba(h, 2), r.TrackPregapLBA(2));
  EXPECT_EQ(iso_track_is_audio(h, 2), 1);
  EXPECT_EQ(iso_track_is_audio(h, 1), 0);
  uint8_t want[2352];
  // The C++ reader serves as the reference. The last LBA lies between the end of track 1 and the
  // start of track 3, so the handle is also checked beyond the first file.
  for (int lba : {0, 16, int(d.track1_sectors) + 40}) {
    ASSERT_EQ(iso_read_raw_sector(h, lba, buf, 2352), 1);
    ASSERT_TRUE(r.ReadRawSector(uint32_t(lba), want));
    EXPECT_EQ(std::memcmp(buf, want, 2352), 0);
    ASSERT_EQ(iso_read_sector(h, lba, buf, 2048), 1);
    ASSERT_TRUE(r.ReadSector(uint32_t(lba), want));
    EXPECT_EQ(std::memcmp(buf, want, 2048), 0);
  }
  // Each buffer here is one byte short of what the call would write, and the call must refuse
  // instead of truncating.
  EXPECT_EQ(iso_read_raw_sector(h, 0, buf, 2351), 0);
  EXPECT_EQ(iso_read_sector(h, 0, buf, 2047), 0);
  EXPECT_EQ(iso_read_sector(h, -1, buf, 2048), 0);
  EXPECT_EQ(iso_read_subq(h, 0, buf, 11, &valid), 0);
  EXPECT_EQ(iso_read_subq(h, 0, buf, 12, nullptr), 0);
  EXPECT_EQ(iso_read_subq(h, 0, buf, 12, &valid), 1);
  EXPECT_EQ(valid, 1);
  // A position far past the end of the disc still gets a Q record, as with the class itself.
  EXPECT_EQ(iso_read_subq(h, 1000000, buf, 12, &valid), 1);
  iso_close(h);

  void* cooked = iso_open(d.iso_path.string().c_str());
  ASSERT_NE(cooked, nullptr);
  for (int lba : {0, 16, 17}) {
    EXPECT_EQ(iso_read_raw_sector(cooked, lba, buf, 2352), 0);
    EXPECT_EQ(iso_read_sector(cooked, lba, buf, 2048), 1);
  }
  iso_close(cooked);
}

}  // namespace
