// The sound processor's ADPCM block decoder against ffmpeg's PlayStation
// ADPCM decoder, fed the same blocks wrapped as a VAG file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "devices/audio/spu.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

struct Lcg {
  uint32_t x;
  uint8_t next() {
    x = x * 1103515245u + 12345u;
    return (uint8_t)(x >> 16);
  }
};

Bytes make_block(uint8_t header, uint8_t flags, Lcg& rng) {
  Bytes b{header, flags};
  for (int i = 0; i < 14; i++) b.push_back(rng.next());
  return b;
}

// VAG: 48-byte big-endian header, then the mono ADPCM blocks.
Bytes make_vag(const Bytes& data) {
  ByteBuilder b;
  b.str("VAGp").be32(0x20).be32(0).be32((uint32_t)data.size()).be32(44100).fill(12).str("spu-test").pad_to(48);
  b.bytes(data);
  return b.take();
}

std::vector<int16_t> ffmpeg_decode(const TempDir& dir, const Bytes& data) {
  const auto vag = dir / "in.vag", raw = dir / "out.raw";
  write_file(vag, make_vag(data));
  std::string log;
  const int rc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", vag.string(), "-f",
                              "s16le", "-acodec", "pcm_s16le", raw.string()},
                             &log);
  EXPECT_EQ(rc, 0) << log;
  const Bytes pcm = read_file(raw);
  std::vector<int16_t> out(pcm.size() / 2);
  for (size_t i = 0; i < out.size(); i++) out[i] = (int16_t)load_le16(&pcm[i * 2]);
  return out;
}

std::vector<int16_t> our_decode(const Bytes& data) {
  std::vector<int16_t> out(data.size() / 16 * 28);
  int16_t s1 = 0, s2 = 0;
  for (size_t b = 0; b < data.size() / 16; b++) spu_adpcm_decode_block(&data[b * 16], &s1, &s2, &out[b * 28]);
  return out;
}

}  // namespace

// Without prediction both decoders compute the same integer formula, so every
// sample must match for every shift the hardware honours (0..12), and the
// nibble order, sign extension and flag byte are exercised along the way.
TEST(SpuAdpcm, UnfilteredBlocksMatchFfmpegExactly) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  TempDir dir;
  Lcg rng{7};
  Bytes data;
  for (int shift = 0; shift <= 12; shift++) {
    for (int rep = 0; rep < 3; rep++) {
      const Bytes b = make_block((uint8_t)shift, rep == 2 ? 0x02 : 0x00, rng);
      data.insert(data.end(), b.begin(), b.end());
    }
  }
  const auto theirs = ffmpeg_decode(dir, data);
  const auto ours = our_decode(data);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); i++) ASSERT_EQ(ours[i], theirs[i]) << "sample " << i << " block " << i / 28;
}

// With prediction the hardware rounds the predictor ((x + 32) >> 6) where
// ffmpeg truncates (x / 64), so single steps may differ by one and the
// difference is carried by the filter. Any real fault (coefficient, sign,
// history order, nibble order) shows up as differences of hundreds or more;
// rounding alone stays within a few units for these stable filters.
TEST(SpuAdpcm, PredictedBlocksFollowFfmpegWithinRounding) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  TempDir dir;
  Lcg rng{1234};
  Bytes data;
  for (int filter = 0; filter <= 4; filter++) {
    for (int shift = 8; shift <= 12; shift++) {
      for (int rep = 0; rep < 4; rep++) {
        const Bytes b = make_block((uint8_t)(filter << 4 | shift), 0, rng);
        data.insert(data.end(), b.begin(), b.end());
      }
    }
  }
  const auto theirs = ffmpeg_decode(dir, data);
  const auto ours = our_decode(data);
  ASSERT_EQ(theirs.size(), ours.size());
  int max_diff = 0;
  int64_t energy = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    max_diff = std::max(max_diff, std::abs(ours[i] - theirs[i]));
    energy += std::abs((int)theirs[i]);
  }
  EXPECT_LE(max_diff, 96);
  EXPECT_GT(energy / (int64_t)ours.size(), 100) << "the blocks should carry a real signal";

  // One step at a time: restarting our decoder on each block with ffmpeg's
  // own last two samples as history, the block's first sample differs by the
  // rounding of a single prediction at most.
  for (size_t b = 1; b < data.size() / 16; b++) {
    int16_t s1 = theirs[b * 28 - 1], s2 = theirs[b * 28 - 2];
    int16_t out[28];
    spu_adpcm_decode_block(&data[b * 16], &s1, &s2, out);
    ASSERT_LE(std::abs(out[0] - theirs[b * 28]), 1) << "block " << b;
  }

  // A single block from silence: the first two samples see no history at
  // all, so they agree exactly whatever the rounding.
  for (int filter = 1; filter <= 4; filter++) {
    Lcg r2{(uint32_t)filter};
    const Bytes b = make_block((uint8_t)(filter << 4 | 4), 0, r2);
    const auto t = ffmpeg_decode(dir, b);
    const auto o = our_decode(b);
    ASSERT_EQ(t.size(), 28u);
    EXPECT_EQ(o[0], t[0]);
  }
}

TEST(SpuAdpcm, ShiftsAboveTwelveCountAsTwelveAndFlagsAreReturned) {
  // Nibbles 7 (low) and 1 (high) with shift 15 decode as with shift 12.
  const uint8_t blk13[16] = {0x0F, 0x05, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17};
  int16_t s1 = 0, s2 = 0, out[28];
  EXPECT_EQ(spu_adpcm_decode_block(blk13, &s1, &s2, out), 0x05);
  for (int i = 0; i < 28; i++) EXPECT_EQ(out[i], (i & 1) ? 1 : 7);
  EXPECT_EQ(s1, 1);
  EXPECT_EQ(s2, 7);
  // Filter 1 from history (s1 = 1000): 1000 * 60 / 64 = 937.5 rounds to 938.
  const uint8_t blk_f1[16] = {0x1C, 0x00};
  s1 = 1000;
  s2 = 0;
  spu_adpcm_decode_block(blk_f1, &s1, &s2, out);
  EXPECT_EQ(out[0], 938);
  // Saturation: a full-scale nibble on top of a full-scale history clamps.
  const uint8_t blk_sat[16] = {0x40, 0x00, 0x77};
  s1 = 32767;
  s2 = 32767;
  spu_adpcm_decode_block(blk_sat, &s1, &s2, out);
  EXPECT_EQ(out[0], 32767);
}

// The side-by-side decoder against the one-block decoder: every header byte
// (all filters, shifts above 12 included), histories at the extremes,
// full-scale nibbles that saturate, and every count of blocks from 1 to 30
// (partly filled groups of lanes), carrying each history over several calls.
// Both paths of the side-by-side decoder (SSE2 and, where the host has it,
// AVX2) against the one-block decoder.
TEST(SpuAdpcm, SideBySideDecoderMatchesOneBlockDecoder) {
  auto check = [] {
    Lcg rng{99};
    int header = 0;
    for (int n = 1; n <= 30; n++) {
      std::vector<int16_t> a1(n), a2(n), b1(n), b2(n);
      const int16_t extremes[] = {0, 1, -1, 32767, -32768, 12345, -23456};
      for (int i = 0; i < n; i++) {
        a1[i] = b1[i] = extremes[(n + i) % 7];
        a2[i] = b2[i] = extremes[(n * 3 + i) % 7];
      }
      for (int call = 0; call < 4; call++) {
        std::vector<Bytes> blocks(n);
        for (int i = 0; i < n; i++) {
          blocks[i] = make_block((uint8_t)(header++ & 0xFF), rng.next(), rng);
          if ((i + call) % 5 == 0) std::fill(blocks[i].begin() + 2, blocks[i].end(), (uint8_t)(call & 1 ? 0x77 : 0x88));
        }
        std::vector<int16_t> want((size_t)n * 28), got((size_t)n * 28, 0x5A5A);
        std::vector<const uint8_t*> ptrs(n);
        std::vector<int16_t*> outs(n);
        for (int i = 0; i < n; i++) {
          spu_adpcm_decode_block(blocks[i].data(), &a1[i], &a2[i], &want[(size_t)i * 28]);
          ptrs[i] = blocks[i].data();
          outs[i] = &got[(size_t)i * 28];
        }
        spu_adpcm_decode_blocks(n, ptrs.data(), b1.data(), b2.data(), outs.data());
        ASSERT_EQ(got, want) << n << " blocks, call " << call;
        ASSERT_EQ(b1, a1);
        ASSERT_EQ(b2, a2);
      }
    }
  };
  ASSERT_EQ(spu_adpcm_select_avx2(0), 0);
  {
    SCOPED_TRACE("SSE2 path");
    check();
  }
  if (spu_adpcm_select_avx2(1)) {
    SCOPED_TRACE("AVX2 path");
    check();
  } else {
    std::printf("no AVX2 on this host: only the SSE2 path is checked\n");
  }
}
