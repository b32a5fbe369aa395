// Disc image fixtures for the disc tests: raw sectors, BIN/CUE sets, ISO
// images made by xorriso and CHD images made by chdman.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <algorithm>
#include <cstdio>

#include "tests/support/testsupport.h"

namespace disc_fixture {

using tw_test::Bytes;
namespace fs = std::filesystem;

inline uint8_t bcd(uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

inline void put_header(uint8_t* s, uint32_t lba, uint8_t mode) {
  static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::copy(sync, sync + 12, s);
  const uint32_t f = lba + 150;
  s[12] = bcd(f / 4500);
  s[13] = bcd((f / 75) % 60);
  s[14] = bcd(f % 75);
  s[15] = mode;
}

// GF(2^8) with x^8+x^4+x^3+x^2+1, computed bit by bit.
inline uint8_t gf_mul2(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1D : 0)); }
inline uint8_t gf_div3(uint8_t y) {
  for (int x = 0; x < 256; ++x)
    if (uint8_t(x ^ gf_mul2(uint8_t(x))) == y) return uint8_t(x);
  return 0;
}

// CD-ROM EDC: CRC-32 with the polynomial x^32+x^31+x^16+x^15+x^4+x^3+x+1,
// bit-reversed, register starting at 0, stored little-endian.
inline void put_edc(uint8_t* s, size_t from, size_t to) {
  uint32_t crc = 0;
  for (size_t i = from; i < to; ++i) {
    crc ^= s[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0);
  }
  for (int i = 0; i < 4; ++i) s[to + size_t(i)] = uint8_t(crc >> (8 * i));
}

// P and Q parity over bytes 12..2075 (and P for Q), as a pressed disc
// carries them, so that chdman recognises the sector as intact and drops
// its parity. Mode 2 parity is computed with the four header bytes taken
// as zero; Mode 1 parity covers the header.
inline void put_parity(uint8_t* s) {
  const bool mode2 = s[15] == 2;
  auto byte_at = [&](int i) -> uint8_t { return mode2 && i < 4 ? 0 : s[12 + i]; };
  auto block = [&](int majors, int minors, int mult, int inc, uint8_t* dest) {
    const int size = majors * minors;
    for (int major = 0; major < majors; ++major) {
      int index = (major >> 1) * mult + (major & 1);
      uint8_t a = 0, b = 0;
      for (int minor = 0; minor < minors; ++minor) {
        const uint8_t v = byte_at(index);
        index = (index + inc) % size;
        a = gf_mul2(uint8_t(a ^ v));
        b ^= v;
      }
      a = gf_div3(uint8_t(gf_mul2(a) ^ b));
      dest[major] = a;
      dest[major + majors] = uint8_t(a ^ b);
    }
  };
  block(86, 24, 2, 86, s + 2076);
  block(52, 43, 86, 88, s + 2248);
}

inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

// Mode 2 Form 1 sector carrying `user` (2048 bytes) at offset 24, with its
// EDC (over the subheader and user data) and parity.
inline Bytes mode2_sector(uint32_t lba, const uint8_t* user) {
  Bytes s(2352, 0);
  put_header(s.data(), lba, 2);
  s[18] = s[22] = 0x08;  // submode: data
  std::copy(user, user + 2048, s.begin() + 24);
  put_edc(s.data(), 16, 2072);
  put_parity(s.data());
  return s;
}

inline Bytes mode1_sector(uint32_t lba, uint32_t seed) {
  Bytes s(2352, 0);
  put_header(s.data(), lba, 1);
  const Bytes user = pattern(2048, seed);
  std::copy(user.begin(), user.end(), s.begin() + 16);
  put_edc(s.data(), 0, 2064);
  put_parity(s.data());
  return s;
}

// A folder of files for an ISO image: SYSTEM.CNF, a boot file and a
// directory with enough entries to need a second directory sector.
inline void write_tree(const fs::path& root) {
  fs::create_directories(root / "DATA");
  tw_test::write_text(root / "SYSTEM.CNF", "BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\n");
  tw_test::write_file(root / "SLUS_000.01", pattern(5000, 7));
  for (int i = 0; i < 70; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "FILE%02d.DAT", i);
    tw_test::write_file(root / "DATA" / name, pattern(100 + size_t(i), uint32_t(100 + i)));
  }
}

inline bool make_iso(const fs::path& tree, const fs::path& iso, std::string* log) {
  return tw_test::run_program({"xorriso", "-as", "mkisofs", "-quiet", "-V", "TEST DISC", "-o", iso.string(),
                               tree.string()},
                              log) == 0;
}

// Wraps each 2048-byte ISO sector into a raw Mode 2 Form 1 sector.
inline Bytes raw_from_iso(const Bytes& iso, uint32_t first_lba = 0) {
  Bytes out;
  for (size_t at = 0; at + 2048 <= iso.size(); at += 2048) {
    const Bytes s = mode2_sector(first_lba + uint32_t(at / 2048), iso.data() + at);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

inline constexpr uint32_t kPregap = 30, kTrack2 = 50, kTrack3 = 40;

// One disc image set shared by the tests of this file: an ISO 9660 image
// made by xorriso, the same data as a raw Mode 2 Form 1 track followed by a few
// Mode 1 sectors (all with EDC and parity, as on a pressed disc), and a
// second BIN with two audio tracks and a pregap.
struct DiscSet {
  tw_test::TempDir dir;
  Bytes iso, track1, track2, all;
  uint32_t track1_sectors = 0;
  fs::path cue, one_cue, iso_path;

  static std::string msf(uint32_t sectors) {
    char b[16];
    std::snprintf(b, sizeof b, "%02u:%02u:%02u", sectors / 4500, (sectors / 75) % 60, sectors % 75);
    return b;
  }
  std::string error;

  DiscSet() {
    write_tree(dir / "tree");
    iso_path = dir / "game.iso";
    if (!make_iso(dir / "tree", iso_path, &error)) return;
    iso = tw_test::read_file(iso_path);
    track1 = raw_from_iso(iso);
    const uint32_t iso_sectors = uint32_t(iso.size() / 2048);
    for (uint32_t i = 0; i < 8; ++i) {
      const Bytes s = mode1_sector(iso_sectors + i, 900 + i);
      track1.insert(track1.end(), s.begin(), s.end());
    }
    track1_sectors = uint32_t(track1.size() / 2352);
    track2 = pattern(size_t(kPregap + kTrack2 + kTrack3) * 2352, 42);
    // Some silence and a slow ramp, as real audio has.
    std::fill(track2.begin(), track2.begin() + 2352 * 10, 0);
    for (size_t i = 2352 * 60; i < 2352 * 70; i += 2) track2[i + 1] = uint8_t(i / 4096);
    tw_test::write_file(dir / "Game (Track 1).bin", track1);
    tw_test::write_file(dir / "Game (Track 2).bin", Bytes(track2.begin(), track2.begin() + (kPregap + kTrack2) * 2352));
    tw_test::write_file(dir / "Game (Track 3).bin", Bytes(track2.begin() + (kPregap + kTrack2) * 2352, track2.end()));
    cue = dir / "game.cue";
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
    all = track1;
    all.insert(all.end(), track2.begin(), track2.end());
    // The same disc as one BIN holding all three tracks.
    tw_test::write_file(dir / "Game.bin", all);
    one_cue = dir / "one.cue";
    tw_test::write_text(one_cue, "FILE \"Game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                 "  TRACK 02 AUDIO\n    INDEX 00 " + msf(track1_sectors) + "\n    INDEX 01 " +
                                 msf(track1_sectors + kPregap) + "\n  TRACK 03 AUDIO\n    INDEX 01 " +
                                 msf(track1_sectors + kPregap + kTrack2) + "\n");
  }
};

inline DiscSet& disc() {
  static DiscSet set;
  return set;
}

}  // namespace disc_fixture
