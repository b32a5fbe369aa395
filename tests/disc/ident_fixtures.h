// Disc images for the identity and launch-check tests: an ISO 9660 image made
// by xorriso whose SYSTEM.CNF boots SLUS_999.01, the same data as a raw BIN of
// Mode 2 Form 1 sectors with valid EDC/ECC, a multi-FILE cue sheet with two
// audio tracks (one with a pregap), and a CHD made from it by chdman.
// Reference values come from sha256sum and Python's zlib.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/disc/disc_fixtures.h"

namespace ident_fixture {

using disc_fixture::Bytes;
namespace fs = std::filesystem;

// Table-driven CRC, low bit first, starting at 0 and without a final inversion, so all-zero input
// gives 0. table[1] is nonzero once filled and so doubles as the mark that the table is built.
inline uint32_t edc(const uint8_t* p, size_t n) {
  static uint32_t table[256];
  if (!table[1]) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t e = i;
      for (int k = 0; k < 8; ++k) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0);
      table[i] = e;
    }
  }
  uint32_t e = 0;
  for (size_t i = 0; i < n; ++i) e = (e >> 8) ^ table[(e ^ p[i]) & 0xFF];
  return e;
}

// P and Q parity over bytes 12..2075 with the header taken as zero (Mode 2).
inline void m2_parity(uint8_t* s) {
  // Indexes count from byte 12, so 0 to 3 are the header, which reads as zero here whatever the
  // sector holds.
  auto byte_at = [&](int i) -> uint8_t { return i < 4 ? 0 : s[12 + i]; };
  auto block = [&](int majors, int minors, int mult, int inc, uint8_t* dest) {
    const int size = majors * minors;
    for (int major = 0; major < majors; ++major) {
      // For P the start equals major; for Q it moves by 86 for each pair, so major 3 starts at 86
      // + 1 = 87.
      int index = (major >> 1) * mult + (major & 1);
      uint8_t a = 0, b = 0;
      for (int minor = 0; minor < minors; ++minor) {
        const uint8_t v = byte_at(index);
        index = (index + inc) % size;
        a = disc_fixture::gf_mul2(uint8_t(a ^ v));
        b ^= v;
      }
      // The two parity bytes are a and a ^ b, so XOR over the data bytes and both of them is zero.
      a = disc_fixture::gf_div3(uint8_t(disc_fixture::gf_mul2(a) ^ b));
      dest[major] = a;
      dest[major + majors] = uint8_t(a ^ b);
    }
  };
  // P has to come first. It covers 86 * 24 = 2064 bytes and writes 172 more at 2076; Q then runs
  // over 52 * 43 = 2236 bytes, which is both together.
  block(86, 24, 2, 86, s + 2076);
  block(52, 43, 86, 88, s + 2248);
}

// Mode 2 Form 1: subheader, user data, EDC over 16..2071 and P/Q parity, as
// a drive writes them.
inline Bytes m2f1_sector(uint32_t lba, const uint8_t* user) {
  Bytes s(2352, 0);
  disc_fixture::put_header(s.data(), lba, 2);
  s[18] = s[22] = 0x08;  // submode: data
  std::copy(user, user + 2048, s.begin() + 24);
  // The 2056 bytes are 8 of subheader and 2048 of data. The EDC must be stored before m2_parity
  // runs, because the parity covers bytes 2072 to 2075 as well.
  const uint32_t e = edc(s.data() + 16, 2056);
  for (int i = 0; i < 4; ++i) s[2072 + i] = uint8_t(e >> (8 * i));
  m2_parity(s.data());
  return s;
}

// Sector numbers start at 0 and follow the ISO: offset 4096 becomes LBA 2, at byte 4704 of the
// output. A trailing piece shorter than 2048 bytes is dropped.
inline Bytes raw_track(const Bytes& iso) {
  Bytes out;
  for (size_t at = 0; at + 2048 <= iso.size(); at += 2048) {
    const Bytes s = m2f1_sector(uint32_t(at / 2048), iso.data() + at);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Lengths in sectors. kPregap must agree with INDEX 01 00:00:30 in the sheet that IdentSet writes.
inline constexpr uint32_t kPregap = 30, kTrack2 = 50, kTrack3 = 40;

inline std::string python_crc32(const fs::path& p) {
  std::string out;
  tw_test::run_program({"python3", "-c", "import sys,zlib;print('%08X' % zlib.crc32(open(sys.argv[1],'rb').read()))",
                        p.string()},
                       &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Overwrites toc.txt in dir on each call. The digest is the first 64 characters of the output,
// ahead of the file name.
inline std::string sha256sum_of_text(const fs::path& dir, const std::string& text) {
  const fs::path p = dir / "toc.txt";
  tw_test::write_text(p, text);
  std::string out;
  tw_test::run_program({"sha256sum", p.string()}, &out);
  return out.substr(0, 64);
}

struct IdentSet {
  tw_test::TempDir dir;
  std::string error;
  Bytes iso, track1, audio;
  uint32_t t1_sectors = 0;
  fs::path iso_path, raw_bin, cue, chd;

  // If the ISO cannot be made, the constructor returns early with iso empty and the reason in
  // error, which is what IdentTest::SetUp checks.
  IdentSet() {
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "DATA");
    tw_test::write_text(tree / "SYSTEM.CNF", "BOOT = cdrom:\\SLUS_999.01;1\r\nTCB = 4\r\nEVENT = 10\r\n");
    tw_test::write_file(tree / "SLUS_999.01", disc_fixture::pattern(6000, 3));
    tw_test::write_file(tree / "DATA" / "LEVEL.DAT", disc_fixture::pattern(70000, 4));
    iso_path = dir / "game.iso";
    if (!disc_fixture::make_iso(tree, iso_path, &error)) return;
    iso = tw_test::read_file(iso_path);
    track1 = raw_track(iso);
    t1_sectors = uint32_t(track1.size() / 2352);
    raw_bin = dir / "raw" / "GAME.BIN";
    fs::create_directories(raw_bin.parent_path());
    tw_test::write_file(raw_bin, track1);

    audio = disc_fixture::pattern(size_t(kPregap + kTrack2 + kTrack3) * 2352, 42);
    std::fill(audio.begin(), audio.begin() + 2352 * kPregap, 0);  // the pregap is silence
    const fs::path multi = dir / "multi";
    fs::create_directories(multi);
    tw_test::write_file(multi / "Game (Track 1).bin", track1);
    tw_test::write_file(multi / "Game (Track 2).bin",
                        Bytes(audio.begin(), audio.begin() + (kPregap + kTrack2) * 2352));
    // Track 2's file takes the first 30 + 50 = 80 sectors, pregap included, and this one the
    // remaining 40.
    tw_test::write_file(multi / "Game (Track 3).bin", Bytes(audio.begin() + (kPregap + kTrack2) * 2352, audio.end()));
    cue = multi / "Game.cue";
    tw_test::write_text(cue,
                        "FILE \"Game (Track 1).bin\" BINARY\r\n"
                        "  TRACK 01 MODE2/2352\r\n"
                        "    INDEX 01 00:00:00\r\n"
                        "FILE \"Game (Track 2).bin\" BINARY\r\n"
                        "  TRACK 02 AUDIO\r\n"
                        "    INDEX 00 00:00:00\r\n"
                        "    INDEX 01 00:00:30\r\n"
                        "FILE \"Game (Track 3).bin\" BINARY\r\n"
                        "  TRACK 03 AUDIO\r\n"
                        "    INDEX 01 00:00:00\r\n");
  }

  // The disc's TOC as the cue sheet lays it out.
  std::string multi_toc() const {
    // With 100 data sectors, track 2 has its pregap at 100 and starts at 130, track 3 starts at
    // 180 and the lead-out is 220. A track without a pregap repeats its start in that field.
    const uint32_t t2 = t1_sectors + kPregap, t3 = t2 + kTrack2;
    return "tarnwheel-toc-v1\ntracks=3\nleadout=" + std::to_string(t3 + kTrack3) +
           "\nt=1,a=0,start=0,pregap=0\nt=2,a=1,start=" + std::to_string(t2) + ",pregap=" +
           std::to_string(t1_sectors) + "\nt=3,a=1,start=" + std::to_string(t3) + ",pregap=" + std::to_string(t3) +
           "\n";
  }

  // Built on first request and kept, so later calls reuse the file. If chdman is missing or fails
  // the path stays empty; after a failed run error holds its output.
  const fs::path& make_chd() {
    if (chd.empty() && tw_test::have_program("chdman")) {
      const fs::path out = dir / "chd" / "Game.chd";
      fs::create_directories(out.parent_path());
      std::string log;
      if (tw_test::run_program({"chdman", "createcd", "-f", "-i", cue.string(), "-o", out.string()}, &log) == 0)
        chd = out;
      else
        error = log;
    }
    return chd;
  }
};

// Built on first use and shared by the tests of the process, so they should change copies of its
// data and leave its files alone.
inline IdentSet& ident() {
  static IdentSet set;
  return set;
}

class IdentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools are checked before ident() is first called, because its constructor already needs
    // them to make the ISO.
    for (const char* tool : {"xorriso", "python3", "sha256sum"})
      if (!tw_test::have_program(tool)) GTEST_SKIP() << tool << " missing";
    ASSERT_FALSE(ident().iso.empty()) << ident().error;
  }
};

}  // namespace ident_fixture
