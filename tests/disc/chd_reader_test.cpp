/*
 * Checks the CHD reader against known disc bytes. The images are made by chdman from the shared
 * disc set, or are copies of those with a few bytes edited, or are version 4 and 5 files assembled
 * field by field. ISOReader opens the result and its sectors are compared with the source bytes;
 * the last test calls the lower-level chd_* functions directly. CD hunks are made of 2448-byte
 * frames, 2352 bytes of sector followed by 96 of subcode, so sector offsets inside a hunk step by
 * 2448 while those in the source step by 2352.
 */
#include "disc/chd_reader.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include <zstd.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "disc/iso_reader.h"
#include "tests/disc/chd_fixture.h"

namespace {

using namespace disc_fixture;
using PS1::ISOFileEntry;
using PS1::ISOReader;


// The same disc from a sheet with all tracks in one BIN.
TEST_F(ChdTest, SingleBinSheet) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  const fs::path chd = make_chd(d.one_cue, dir / "one.chd", "");
  ISOReader r, cue;
  ASSERT_TRUE(r.Open(chd.string()));
  ASSERT_TRUE(cue.Open(d.one_cue.string()));
  ASSERT_EQ(r.TrackCount(), 3);
  // The cue reader serves as the reference for track positions, since both images describe the
  // same disc.
  for (int t = 1; t <= 3; ++t) {
    EXPECT_EQ(r.TrackStartLBA(t), cue.TrackStartLBA(t)) << t;
    EXPECT_EQ(r.TrackPregapLBA(t), cue.TrackPregapLBA(t)) << t;
  }
  // The sheet gives track 2 an INDEX 00, so its pregap lies in the BIN and is already part of this
  // size; nothing is added for it.
  ASSERT_EQ(r.GetSectorCount(), d.all.size() / 2352);
  uint8_t raw[2352];
  for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) {
    ASSERT_TRUE(r.ReadRawSector(lba, raw)) << lba;
    ASSERT_EQ(std::memcmp(raw, d.all.data() + size_t(lba) * 2352, 2352), 0) << lba;
  }
}

// A pressed data disc (Mode 2 Form 1 sectors with EDC and parity, then a few
// Mode 1 sectors) through chdman's default codecs: chdman drops the parity of
// every intact sector and the reader rebuilds it, Mode 2 parity over a
// zeroed header with the real header kept.
TEST_F(ChdTest, PressedDataSectorsThroughDefaultCodecs) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  const fs::path chd = make_chd(d.cue, dir / "pressed.chd", "");
  ISOReader r;
  ASSERT_TRUE(r.Open(chd.string()));
  EXPECT_EQ(r.GetVolumeID(), "TESTDISC");
  const std::string cnf = "BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\n";
  uint8_t buf[256] = {};
  ASSERT_EQ(r.ReadFile("SYSTEM.CNF", buf, sizeof buf), cnf.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), cnf.size()), cnf);
  uint8_t raw[2352];
  for (uint32_t lba = 0; lba < d.track1_sectors; ++lba) {
    ASSERT_TRUE(r.ReadRawSector(lba, raw)) << lba;
    ASSERT_EQ(std::memcmp(raw, d.track1.data() + size_t(lba) * 2352, 2352), 0) << lba;
  }
}

// A root directory size of 0xFFFFF000 on a CHD whose track metadata claims
// 3,000,000 frames while its hunks hold a few hundred: the lookup fails
// without allocating for the claimed size (the child process gets a data
// limit far below it).
TEST_F(ChdTest, DirectorySizeBoundByStoredSectors) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  Bytes iso = d.iso;
  for (int i = 0; i < 4; ++i) {
    // The root directory record starts at byte 156 of the volume descriptor in sector 16, and its
    // length is stored twice: little-endian at 166..169 and big-endian at 170..173. Both copies
    // are set, the second one filled backwards from byte 173.
    iso[16 * 2048 + 166 + size_t(i)] = uint8_t(0xFFFFF000u >> (8 * i));
    iso[16 * 2048 + 173 - size_t(i)] = uint8_t(0xFFFFF000u >> (8 * i));
  }
  // Wrapping the ISO after the edit computes EDC and parity over the changed descriptor, so its
  // sector still counts as intact.
  tw_test::write_file(dir / "big.bin", raw_from_iso(iso));
  tw_test::write_text(dir / "big.cue", "FILE \"big.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  Bytes b = tw_test::read_file(make_chd(dir / "big.cue", dir / "big.chd", ""));
  const std::string text =
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:3000000 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
  const uint64_t at = b.size();
  tw_test::ByteBuilder e;
  // A metadata entry is a 16-byte header (tag, flags, 24-bit length, 64-bit offset of the next
  // entry) and then the text. The length includes the closing NUL, and a next offset of 0 ends the
  // chain.
  e.be32(0x43485432).u8(1).u8(0).be16(uint16_t(text.size() + 1)).be64(0).str(text).u8(0);
  b.insert(b.end(), e.data().begin(), e.data().end());
  // Bytes 48..55 of a version 5 header hold the big-endian offset of the first metadata entry.
  // Pointing it at the appended entry takes chdman's own entries out of the chain.
  for (int i = 0; i < 8; ++i) b[48 + size_t(i)] = uint8_t(at >> (56 - 8 * i));
  tw_test::write_file(dir / "claims.chd", b);

  ISOReader r;
  // The parent first proves that the image opens and carries both false sizes; without that, a
  // failed lookup in the child would say nothing about them.
  ASSERT_TRUE(r.Open((dir / "claims.chd").string()));
  ASSERT_EQ(r.GetSectorCount(), 3000000u);
  ASSERT_EQ(r.GetRootDirectory().second, 0xFFFFF000u);
  r.Close();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through exit codes: 2 for a lookup that found something, 3 for a limit that
  // could not be set, 4 for a failed open. It leaves by _exit, which runs no destructors, so the
  // temporary directories stay in the parent's hands.
  if (pid == 0) {
    // Room for the lookup, not for a buffer of the directory's claimed size.
    std::ifstream status("/proc/self/status");
    std::string line;
    uint64_t data_kb = 0;
    while (std::getline(status, line))
      if (line.rfind("VmData:", 0) == 0) data_kb = std::stoull(line.substr(7));
    // The limit is the child's present data size plus 512 MiB. The claimed directory is almost 4
    // GiB, so a buffer of that size cannot be allocated while ordinary work still fits.
    const rlim_t limit = rlim_t(data_kb + (512u << 10)) * 1024;
    const struct rlimit rl = {limit, limit};
    if (data_kb == 0 || setrlimit(RLIMIT_DATA, &rl) != 0) _exit(3);
    ISOReader child;
    ISOFileEntry entry;
    if (!child.Open((dir / "claims.chd").string())) _exit(4);
    _exit(child.FindFile("SYSTEM.CNF", entry) || !child.ListFiles("").empty() ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // An allocation failure that escapes as an exception aborts the child with a signal, so
  // WIFEXITED has to hold as well as the exit code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A PREGAP command is a gap the image does not store: it reads as zeros and
// moves everything after it.
TEST_F(ChdTest, UnstoredPregapReadsAsZeros) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  fs::copy_file(d.dir / "Game (Track 1).bin", dir / "t1.bin");
  fs::copy_file(d.dir / "Game (Track 2).bin", dir / "t2.bin");
  fs::copy_file(d.dir / "Game (Track 3).bin", dir / "t3.bin");
  tw_test::write_text(dir / "gap.cue",
                      "FILE \"t1.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                      "FILE \"t2.bin\" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:00:20\n    INDEX 01 00:00:00\n"
                      "FILE \"t3.bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n");
  const fs::path chd = make_chd(dir / "gap.cue", dir / "gap.chd", "");
  ISOReader r;
  ASSERT_TRUE(r.Open(chd.string()));
  const uint32_t a = d.track1_sectors;
  EXPECT_EQ(r.TrackPregapLBA(2), a);
  // PREGAP 00:00:20 is 20 sectors. The gap begins right after track 1, and the track's INDEX 01
  // follows 20 sectors later.
  EXPECT_EQ(r.TrackStartLBA(2), a + 20);
  EXPECT_EQ(r.GetSectorCount(), uint32_t(d.all.size() / 2352) + 20);
  uint8_t raw[2352];
  const uint8_t zeros[2352] = {};
  for (uint32_t lba = a; lba < a + 20; ++lba) {
    ASSERT_TRUE(r.ReadRawSector(lba, raw));
    EXPECT_EQ(std::memcmp(raw, zeros, 2352), 0) << lba;
  }
  for (uint32_t lba = a + 20; lba < r.GetSectorCount(); ++lba) {
    ASSERT_TRUE(r.ReadRawSector(lba, raw));
    // Past the gap, disc sector lba is source sector lba - 20: sector a + 20 must hold the first
    // sector of t2.bin, which is sector a of d.all.
    ASSERT_EQ(std::memcmp(raw, d.all.data() + size_t(lba - 20) * 2352, 2352), 0) << lba;
  }
  bool flag = false;
  uint8_t q[12];
  ASSERT_TRUE(r.ReadSubChannelQ(a + 5, q, &flag));
  EXPECT_EQ(q[1], 0x01);  // the gap reports the previous track
}

// A CHD made from a cooked .iso stores 2048-byte frames: the user data come
// from the start of each frame and there are no raw sectors to give.
TEST_F(ChdTest, CookedIsoTrack) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  const fs::path chd = make_chd(d.iso_path, dir / "iso.chd", "");
  ISOReader r;
  ASSERT_TRUE(r.Open(chd.string()));
  EXPECT_EQ(r.GetVolumeID(), "TESTDISC");
  ASSERT_EQ(r.GetSectorCount(), d.iso.size() / 2048);
  uint8_t user[2048], raw[2352];
  for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) {
    ASSERT_TRUE(r.ReadSector(lba, user));
    ASSERT_EQ(std::memcmp(user, d.iso.data() + size_t(lba) * 2048, 2048), 0) << lba;
  }
  EXPECT_FALSE(r.ReadRawSector(16, raw));
  EXPECT_EQ(r.GetFileSize("SLUS_000.01"), 5000u);
}

// Gives the offset of the first match, or npos, so that a test can patch the track text wherever
// chdman placed it.
size_t find(const Bytes& hay, const std::string& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : size_t(it - hay.begin());
}

// Damage to the header, the map or the track text has to be caught by Open, while damage to hunk
// data can only show when a sector of that hunk is read. Each variant edits its own copy of one
// good file, so the outcome comes from that edit alone.
TEST_F(ChdTest, DamagedFilesFailCleanly) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  const Bytes good = tw_test::read_file(make_chd(d.cue, dir / "good.chd", "cdzl"));
  auto variant = [&](const std::string& name, auto edit) {
    Bytes b = good;
    edit(b);
    tw_test::write_file(dir / name, b);
    return (dir / name).string();
  };
  const size_t meta = find(good, "TRACK:1 TYPE:");
  ASSERT_NE(meta, std::string::npos);
  // In the 124-byte version 5 header, the version is at 12..15, the hunk size at 56..59 and the
  // parent's SHA-1 at 104..123, so a non-zero byte 110 asks for a parent image. Flipping bit 0 of
  // byte 59 leaves a hunk size that is no multiple of a frame. In the text, meta + 6 is the track
  // number and meta + 13 the first letter of the type.
  const std::string refused[] = {
      variant("trunc_header.chd", [](Bytes& b) { b.resize(60); }),
      variant("zero_hunk.chd", [](Bytes& b) { std::fill(b.begin() + 56, b.begin() + 60, 0); }),
      variant("odd_hunk.chd", [](Bytes& b) { b[59] ^= 1; }),
      variant("bad_version.chd", [](Bytes& b) { b[15] = 9; }),
      variant("parent.chd", [](Bytes& b) { b[110] = 1; }),
      variant("track2_first.chd", [&](Bytes& b) { b[meta + 6] = '2'; }),
      variant("bad_type.chd", [&](Bytes& b) { b[meta + 13] = 'X'; }),
      variant("map_crc.chd", [](Bytes& b) {
        const uint64_t map = (uint64_t(tw_test::load_le32(&b[40])) << 32);  // high word of the BE offset
        (void)map;
        uint64_t off = 0;
        for (int i = 0; i < 8; ++i) off = (off << 8) | b[40 + size_t(i)];
        // Bytes 10 and 11 of the map's own header hold the CRC-16 of the unpacked map, so this
        // breaks the checksum and leaves the map entries as they were.
        b[off + 10] ^= 0xFF;
      }),
  };
  for (const auto& path : refused) {
    ISOReader r;
    EXPECT_FALSE(r.Open(path)) << path;
  }

  // Damage inside compressed hunk data: those sectors fail (the hunk's
  // checksum catches it), others still read, and a retry fails again.
  const std::string flipped = variant("flipped.chd", [](Bytes& b) {
    // XOR with a non-zero value is certain to change every one of the 64 bytes, which a plain fill
    // would not be.
    for (size_t i = b.size() / 2; i < b.size() / 2 + 64; ++i) b[i] ^= 0x5A;
  });
  ISOReader r;
  ASSERT_TRUE(r.Open(flipped));
  uint8_t raw[2352];
  uint32_t failed = 0, first_failed = 0;
  for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) {
    if (!r.ReadRawSector(lba, raw)) {
      if (failed++ == 0) first_failed = lba;
    } else {
      // Sectors that do read are compared too, so a damaged hunk handed out as a success fails the
      // test.
      ASSERT_EQ(std::memcmp(raw, d.all.data() + size_t(lba) * 2352, 2352), 0) << lba;
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_LT(failed, r.GetSectorCount());
  // By now the whole disc has been read, so this also catches a reader that keeps the output of a
  // failed hunk and serves it later.
  EXPECT_FALSE(r.ReadRawSector(first_failed, raw));

  // Cut short: whatever lies past the end cannot be read.
  const std::string cut = variant("cut.chd", [](Bytes& b) { b.resize(b.size() * 3 / 4); });
  ISOReader c;
  // Both outcomes are accepted: Open may refuse the file if something it needs lay in the lost
  // quarter, and if it does open, at least one sector has to fail.
  if (c.Open(cut)) {
    uint32_t ok = 0;
    for (uint32_t lba = 0; lba < c.GetSectorCount(); ++lba) ok += c.ReadRawSector(lba, raw) ? 1 : 0;
    EXPECT_LT(ok, c.GetSectorCount());
  }
}

// Track metadata replaced by a chain appended to a real CHD: numbering,
// types and sector totals are checked before anything is mounted.
TEST_F(ChdTest, TrackMetadataChecks) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  const Bytes good = tw_test::read_file(make_chd(d.cue, dir / "good.chd", "cdzl"));
  // Swaps the metadata chain of the good file for the given lines. Each call rewrites the same
  // edited.chd, so a returned path stands for the latest list only.
  auto with_tracks = [&](const std::vector<std::string>& lines) {
    Bytes b = good;
    const uint64_t first = b.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& text = lines[i];
      const uint64_t at = b.size();
      // Entries lie end to end, so the next one starts after this header, text and NUL: a 90-byte
      // text at offset 1000 gives 1000 + 16 + 90 + 1 = 1107. The last entry gets 0.
      const uint64_t next = i + 1 < lines.size() ? at + 16 + text.size() + 1 : 0;
      tw_test::ByteBuilder e;
      e.be32(0x43485432).u8(1).u8(0).be16(uint16_t(text.size() + 1)).be64(next).str(text).u8(0);
      b.insert(b.end(), e.data().begin(), e.data().end());
    }
    for (int i = 0; i < 8; ++i) b[48 + size_t(i)] = uint8_t(first >> (56 - 8 * i));
    tw_test::write_file(dir / "edited.chd", b);
    return (dir / "edited.chd").string();
  };
  auto track = [](int n, const char* type, uint64_t frames, int pregap = 0, const char* pgtype = "MODE1") {
    return "TRACK:" + std::to_string(n) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
           " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype + " PGSUB:NONE POSTGAP:0";
  };
  ISOReader r;
  // A pregap type starting with V means that the pregap is stored, as part of the track's frames.
  EXPECT_TRUE(r.Open(with_tracks({track(1, "MODE2_RAW", 8), track(2, "AUDIO", 8, 2, "VAUDIO")})));
  EXPECT_EQ(r.TrackCount(), 2);
  // One rule is broken per line: numbers run without a gap, they start at 1, the type is a known
  // one, the frame count is not 0, and FRAMES is present.
  EXPECT_FALSE(r.Open(with_tracks({track(1, "MODE2_RAW", 8), track(3, "AUDIO", 8)})));
  EXPECT_FALSE(r.Open(with_tracks({track(2, "MODE2_RAW", 8)})));
  EXPECT_FALSE(r.Open(with_tracks({track(1, "MODE3", 8)})));
  EXPECT_FALSE(r.Open(with_tracks({track(1, "MODE2_RAW", 0)})));
  EXPECT_FALSE(r.Open(with_tracks({"TRACK:1 TYPE:MODE2_RAW"})));
  // Sectors past the 32-bit LBA range.
  EXPECT_FALSE(r.Open(with_tracks({track(1, "MODE2_RAW", 2147483647), track(2, "AUDIO", 2147483647),
                                   track(3, "AUDIO", 10)})));
  // Without the V the pregap is not stored and adds to the total: 8 + 2147483647 + 2147483647 =
  // 4294967302. A 32-bit sum would wrap to 6 and pass for a tiny disc.
  EXPECT_FALSE(r.Open(with_tracks({track(1, "MODE2_RAW", 8), track(2, "AUDIO", 2147483647, 2147483647, "AUDIO")})));
  // A 100th track is ignored.
  std::vector<std::string> many;
  for (int i = 1; i <= 100; ++i) many.push_back(track(i, i == 1 ? "MODE2_RAW" : "AUDIO", 4));
  ASSERT_TRUE(r.Open(with_tracks(many)));
  EXPECT_EQ(r.TrackCount(), 99);
  // Each track has 4 frames and no pregap, so track 99 starts after 98 of them, at sector 392.
  EXPECT_EQ(r.TrackStartLBA(99), 98u * 4);
}

// A window size of -15 makes zlib write a bare deflate stream without header or checksum, the form
// a CHD zlib hunk has. The spare 1024 bytes let a single Z_FINISH call complete even when the
// input does not shrink.
Bytes raw_deflate(const Bytes& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(in.size() + 1024);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Version 4 files (no longer written by chdman): a hand-built image with a
// zlib hunk, a stored hunk, a self reference and a mini hunk.
TEST_F(ChdTest, Version4Image) {
  constexpr uint32_t kHunk = 4 * 2448;
  const Bytes h0 = pattern(kHunk, 1), h1 = pattern(kHunk, 2);
  const Bytes z0 = raw_deflate(h0);
  const uint64_t mini = 0x0123456789ABCDEFull;
  Bytes h3(kHunk);
  // A mini hunk has no data of its own: the 8 bytes in its offset field repeat through the hunk,
  // high byte first. Bytes 0 to 7 are 0x01 to 0xEF, and byte 8 is 0x01 again.
  for (uint32_t i = 0; i < kHunk; ++i) h3[i] = uint8_t(mini >> (56 - 8 * (i % 8)));
  const std::string meta = "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:16";
  // The file is laid out as header (108 bytes), four map entries of 16 bytes up to 172, the two
  // hunks with data, then the metadata. The writes below have to follow this order, because these
  // offsets go into the header and the map.
  const uint64_t map_at = 108, data_at = map_at + 4 * 16;
  const uint64_t meta_at = data_at + z0.size() + h1.size();
  tw_test::ByteBuilder b;
  b.str("MComprHD").be32(108).be32(4).be32(0).be32(1).be32(4).be64(uint64_t(kHunk) * 4).be64(meta_at).be32(kHunk);
  b.fill(60);
  // The checksum covers the unpacked hunk, whatever the type. The length is split, low 16 bits
  // first and then the high 8. Types here are 1 for compressed, 2 for stored, 3 for mini and 4 for
  // a self reference.
  auto entry = [&](uint64_t offset, const Bytes& plain, uint32_t length, uint8_t type) {
    b.be64(offset).be32(uint32_t(crc32(0, plain.data(), uInt(plain.size())))).be16(uint16_t(length));
    b.u8(uint8_t(length >> 16)).u8(type);
  };
  entry(data_at, h0, uint32_t(z0.size()), 1);
  entry(data_at + z0.size(), h1, kHunk, 2);
  // For a self reference the offset field is a hunk number, so 0 makes this hunk repeat the first
  // one.
  entry(0, h0, 0, 4);
  entry(mini, h3, 0, 3);
  b.bytes(z0).bytes(h1);
  b.be32(0x43485452).u8(0).u8(0).be16(uint16_t(meta.size() + 1)).be64(0).str(meta).u8(0);
  tw_test::TempDir dir;
  tw_test::write_file(dir / "v4.chd", b.data());

  ISOReader r;
  ASSERT_TRUE(r.Open((dir / "v4.chd").string()));
  ASSERT_EQ(r.GetSectorCount(), 16u);
  const Bytes* hunks[] = {&h0, &h1, &h0, &h3};
  uint8_t raw[2352];
  for (uint32_t lba = 0; lba < 16; ++lba) {
    ASSERT_TRUE(r.ReadRawSector(lba, raw)) << lba;
    // Sector 13, for example, is frame 1 of hunk 3 and starts at byte 2448 of h3.
    EXPECT_EQ(std::memcmp(raw, hunks[lba / 4]->data() + (lba % 4) * 2448, 2352), 0) << lba;
  }

  // A wrong checksum on the stored hunk fails its sectors only.
  Bytes bad = b.data();
  // Map entry 1 starts at 108 + 16, and its checksum follows the 8-byte offset. Sectors 0, 4 and
  // 12 below are the first frames of hunks 0, 1 and 3.
  bad[map_at + 16 + 8] ^= 1;
  tw_test::write_file(dir / "bad.chd", bad);
  ASSERT_TRUE(r.Open((dir / "bad.chd").string()));
  EXPECT_TRUE(r.ReadRawSector(0, raw));
  EXPECT_FALSE(r.ReadRawSector(4, raw));
  EXPECT_TRUE(r.ReadRawSector(12, raw));
}

// CRC-16 with polynomial 0x1021, high bit first, starting at 0xFFFF and without a final inversion.
// The version 5 map uses it both for each unpacked hunk and for the unpacked map itself.
uint16_t crc16_ccitt(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1));
  }
  return crc;
}

// MSB-first bit writer for a hand-built hunk map.
struct BitWriter {
  Bytes out;
  // Bits written so far. used % 8 is the place of the next bit in the last byte, whose unused low
  // bits stay zero.
  int used = 0;
  // Appends the low bits of v, highest first. On an empty writer, put(5, 4) and then put(1, 8)
  // give the bytes 0x50 0x10.
  void put(uint64_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used % 8 == 0) out.push_back(0);
      if ((v >> i) & 1) out.back() |= uint8_t(0x80 >> (used % 8));
      ++used;
    }
  }
};

// chdman of this Debian release writes no zstd hunks: a version 5 image
// built here carries cdzs hunks (parity dropped from intact Mode 1 sectors,
// as the CD codecs do), a plain zstd hunk and a self reference.
TEST_F(ChdTest, ZstdHunksInHandBuiltImage) {
  const DiscSet& d = disc();
  constexpr uint32_t kFrames = 4, kHunk = kFrames * 2448, kHunks = 5;
  const uint32_t first = d.track1_sectors - 16;  // 8 Mode 2 sectors, then the 8 Mode 1 ones
  std::vector<Bytes> plain(kHunks), packed(kHunks);
  const uint8_t types[kHunks] = {0, 0, 0, 1, 5};  // cdzs, cdzs, cdzs, zstd, self -> hunk 1
  for (uint32_t h = 0; h < kHunks; ++h) {
    // Hunk 4 refers to hunk 1, so its expected content comes from the same source sectors.
    const uint32_t src_hunk = h == 4 ? 1 : h;
    Bytes& frames = plain[h];
    frames.assign(kHunk, 0);
    for (uint32_t f = 0; f < kFrames; ++f) {
      const uint8_t* sector = d.all.data() + size_t(first + src_hunk * kFrames + f) * 2352;
      std::copy(sector, sector + 2352, frames.begin() + f * 2448);
      for (int k = 0; k < 96; ++k) frames[f * 2448 + 2352 + size_t(k)] = uint8_t(f * 7 + uint32_t(k));
    }
    if (types[h] == 5) continue;
    if (types[h] == 1) {
      packed[h].resize(ZSTD_compressBound(kHunk));
      packed[h].resize(ZSTD_compress(packed[h].data(), packed[h].size(), frames.data(), kHunk, 3));
      continue;
    }
    Bytes sectors, sub;
    uint8_t ecc = 0;
    for (uint32_t f = 0; f < kFrames; ++f) {
      Bytes s(frames.begin() + f * 2448, frames.begin() + f * 2448 + 2352);
      if (s[15] == 1) {  // intact Mode 1: drop sync and parity
        // Bit f tells the reader to rebuild sync and parity of frame f. In hunk 2 all four frames
        // are Mode 1, which gives 0x0F; Mode 2 frames are packed whole here, with their bit clear.
        // The EDC below byte 2076 is kept.
        ecc |= uint8_t(1u << f);
        std::fill(s.begin(), s.begin() + 12, 0);
        std::fill(s.begin() + 2076, s.end(), 0);
      }
      sectors.insert(sectors.end(), s.begin(), s.end());
      sub.insert(sub.end(), frames.begin() + f * 2448 + 2352, frames.begin() + f * 2448 + 2448);
    }
    Bytes zb(ZSTD_compressBound(sectors.size())), zs(ZSTD_compressBound(sub.size()));
    zb.resize(ZSTD_compress(zb.data(), zb.size(), sectors.data(), sectors.size(), 3));
    zs.resize(ZSTD_compress(zs.data(), zs.size(), sub.data(), sub.size(), 3));
    // A CD codec hunk opens with one flag bit per frame, here 1 byte, and the packed size of the
    // sector stream, 2 bytes because the hunk is under 65536 bytes. The subcode stream takes the
    // rest, so its size is not stored.
    packed[h] = {ecc, uint8_t(zb.size() >> 8), uint8_t(zb.size())};
    packed[h].insert(packed[h].end(), zb.begin(), zb.end());
    packed[h].insert(packed[h].end(), zs.begin(), zs.end());
  }
  EXPECT_NE(packed[2][0], 0) << "the Mode 1 sectors should have dropped their parity";

  const std::string meta = "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:20 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
  const uint64_t meta_at = 124, data_at = meta_at + 16 + meta.size() + 1;
  Bytes data;
  Bytes raw_map;
  BitWriter bits;
  for (int i = 0; i < 16; ++i) bits.put(4, 4);  // every code 4 bits long: symbol i is code i
  // The types of all hunks come first in the bit stream; lengths and checksums follow in a second
  // pass, which is why there are two loops.
  for (uint32_t h = 0; h < kHunks; ++h) bits.put(types[h], 4);
  for (uint32_t h = 0; h < kHunks; ++h) {
    // Packed hunks lie end to end from data_at, so the bit stream carries no offsets and the
    // reader has to add up lengths. For the self reference the offset is the hunk number 1.
    const uint64_t offset = types[h] == 5 ? 1 : data_at + data.size();
    const uint32_t length = uint32_t(packed[h].size());
    const uint16_t crc = types[h] == 5 ? 0 : crc16_ccitt(plain[h].data(), kHunk);
    if (types[h] != 5) {
      // The widths 24 and 8 used here have to match the two width bytes in the map header below.
      bits.put(length, 24);
      bits.put(crc, 16);
    } else {
      bits.put(1, 8);
    }
    tw_test::ByteBuilder e;
    // The unpacked 12-byte form of the entry: type, 24-bit length, 48-bit offset, checksum. It is
    // not written to the file and serves only for the CRC in the map header.
    e.u8(types[h]).u8(uint8_t(types[h] == 5 ? 0 : length >> 16)).be16(uint16_t(types[h] == 5 ? 0 : length));
    e.be16(uint16_t(offset >> 32)).be32(uint32_t(offset)).be16(crc);
    raw_map.insert(raw_map.end(), e.data().begin(), e.data().end());
    data.insert(data.end(), packed[h].begin(), packed[h].end());
  }
  const uint64_t map_at = data_at + data.size();
  tw_test::ByteBuilder b;
  // Hunk types 0 and 1 are positions in this list of four codecs, so cdzs has to come before zstd.
  b.str("MComprHD").be32(124).be32(5).str("cdzs").str("zstd").be32(0).be32(0);
  b.be64(uint64_t(kHunk) * kHunks).be64(map_at).be64(meta_at).be32(kHunk).be32(2448).fill(60);
  b.be32(0x43485432).u8(1).u8(0).be16(uint16_t(meta.size() + 1)).be64(0).str(meta).u8(0);
  b.bytes(data);
  // The 16-byte map header: size of the bit stream, 48-bit offset of the first hunk, CRC of the
  // unpacked map, then the field widths.
  b.be32(uint32_t(bits.out.size())).be16(uint16_t(data_at >> 32)).be32(uint32_t(data_at));
  b.be16(crc16_ccitt(raw_map.data(), raw_map.size())).u8(24).u8(8).u8(0).u8(0).bytes(bits.out);
  tw_test::TempDir dir;
  tw_test::write_file(dir / "zstd.chd", b.data());

  ISOReader r;
  ASSERT_TRUE(r.Open((dir / "zstd.chd").string()));
  ASSERT_EQ(r.GetSectorCount(), kFrames * kHunks);
  uint8_t raw[2352];
  for (uint32_t lba = 0; lba < kFrames * kHunks; ++lba) {
    ASSERT_TRUE(r.ReadRawSector(lba, raw)) << lba;
    // The comparison is with the frames as they were before packing, so sectors 8 to 11 match only
    // if the reader has put back their sync and parity.
    EXPECT_EQ(std::memcmp(raw, plain[lba / kFrames].data() + (lba % kFrames) * 2448, 2352), 0) << lba;
  }
}

TEST_F(ChdTest, LowLevelInterface) {
  const DiscSet& d = disc();
  tw_test::TempDir dir;
  const fs::path chd = make_chd(d.cue, dir / "game.chd", "");
  PS1::ChdFile* f = nullptr;
  EXPECT_EQ(PS1::chd_open((dir / "missing.chd").c_str(), PS1::CHD_OPEN_READ, nullptr, &f), PS1::CHDERR_FILE_NOT_FOUND);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(PS1::chd_open(chd.c_str(), PS1::CHD_OPEN_READ, nullptr, &f), PS1::CHDERR_NONE);
  const PS1::ChdHeader* h = PS1::chd_get_header(f);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->version, 5u);
  EXPECT_EQ(h->hunk_bytes % 2448, 0u);
  EXPECT_EQ(h->unit_bytes, 2448u);
  char meta[256] = {};
  uint32_t len = 0;
  // The index counts from 0, so 2 is the third track and 3 is past the end. Passing one byte less
  // than the buffer keeps the final zero, so meta stays a terminated string.
  ASSERT_EQ(PS1::chd_get_metadata(f, 0x43485432, 2, meta, sizeof meta - 1, &len), PS1::CHDERR_NONE);
  EXPECT_EQ(std::string(meta).rfind("TRACK:3 TYPE:AUDIO", 0), 0u) << meta;
  EXPECT_EQ(len, std::strlen(meta) + 1);
  EXPECT_EQ(PS1::chd_get_metadata(f, 0x43485432, 3, meta, sizeof meta, nullptr), PS1::CHDERR_METADATA_NOT_FOUND);
  std::vector<uint8_t> hunk(h->hunk_bytes);
  // Valid hunk numbers end at hunk_count - 1, so this is the first one out of range.
  EXPECT_EQ(PS1::chd_read(f, h->hunk_count, hunk.data()), PS1::CHDERR_HUNK_OUT_OF_RANGE);
  ASSERT_EQ(PS1::chd_read(f, 0, hunk.data()), PS1::CHDERR_NONE);
  EXPECT_EQ(std::memcmp(hunk.data(), d.all.data(), 2352), 0);
  PS1::chd_close(f);
}

}  // namespace
