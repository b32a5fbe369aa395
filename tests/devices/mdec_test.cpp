#include "devices/cdrom/mdec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/timing/psx_cycles.h"

namespace {

constexpr uint32_t kData = 0x1F801820, kCtrl = 0x1F801824;

uint32_t status() { return mdec_read(kCtrl); }

void send(const std::vector<uint16_t>& halves) {
  for (size_t i = 0; i < halves.size(); i += 2) {
    uint32_t hi = i + 1 < halves.size() ? halves[i + 1] : 0;
    mdec_write(kData, halves[i] | hi << 16);
  }
}

// Scale matrix with S[k][0] = s for every k and zeros elsewhere: a DC-only
// block then decodes to one flat value.
void load_first_column_scale(int16_t s) {
  mdec_write(kData, 0x60000000);
  std::vector<uint16_t> h(64, 0);
  for (int k = 0; k < 8; ++k) h[k] = uint16_t(s << 3);
  send(h);
}

std::vector<uint8_t> drain() {
  std::vector<uint8_t> out;
  while (mdec_dma_read_ready()) {
    uint32_t w = mdec_dma_read_word();
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  }
  return out;
}

MdecDebugState dbg() {
  MdecDebugState d{};
  mdec_debug_get_state(&d);
  return d;
}

// --- an independent reference decoder for monochrome streams ---------------

int ref_dequant_dc(uint16_t h, int q0) {
  int level = (h & 0x200) ? int(h & 0x3FF) - 1024 : int(h & 0x3FF);
  int v = q0 == 0 ? 32 * level : 16 * q0 * level - (level > 0 ? 8 : level < 0 ? -8 : 0);
  return std::max(-16384, std::min(16383, v));
}

const int kZig[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

std::vector<uint8_t> ref_mono(const std::vector<uint16_t>& in, const uint8_t q[64], const int16_t S[8][8],
                              bool sgn) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos < in.size()) {
    int64_t blk[8][8] = {};  // blk[row][col] in standard orientation
    uint16_t h = in[pos++];
    while (h == 0xFE00 && pos < in.size()) h = in[pos++];
    int qs = h >> 10;
    blk[0][0] = ref_dequant_dc(h, q[0]);
    int k = 0;
    while (pos < in.size() && k != 63) {
      h = in[pos++];
      if (h == 0xFE00) break;
      k += (h >> 10) + 1;
      if (k > 63) break;
      int level = (h & 0x200) ? int(h & 0x3FF) - 1024 : int(h & 0x3FF);
      int f = q[k] * qs;
      int v = f == 0 ? 32 * level : 16 * ((level * f) >> 3) - (level > 0 ? 8 : level < 0 ? -8 : 0);
      v = std::max(-16384, std::min(16383, v));
      blk[kZig[k] / 8][kZig[k] % 8] = v;
    }
    // The block sits transposed in the coefficient array: X[r][c] = blk[c][r].
    int32_t t[8][8];
    for (int r = 0; r < 8; ++r)
      for (int kk = 0; kk < 8; ++kk) {
        uint32_t sum = 0;
        for (int c = 0; c < 8; ++c) sum += uint32_t(int32_t(blk[c][r]) * S[kk][c]);
        t[kk][r] = int16_t(int32_t(sum + 0x4000) >> 15);
      }
    for (int kk = 0; kk < 8; ++kk)
      for (int j = 0; j < 8; ++j) {
        uint32_t sum = 0;
        for (int r = 0; r < 8; ++r) sum += uint32_t(t[kk][r] * S[j][r]);
        int32_t v = int32_t(sum + 0x4000) >> 15;
        v = int32_t(uint32_t(v) << 23) >> 23;
        v = std::max(-128, std::min(127, v));
        out.push_back(sgn ? uint8_t(int8_t(v)) : uint8_t(v + 128));
      }
  }
  return out;
}

class Mdec : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_cycle_count = 1000000;
    mdec_init();
  }
};

}  // namespace

TEST_F(Mdec, StatusAfterInitAndControlWrites) {
  EXPECT_EQ(status(), 0x8604FFFFu);
  mdec_write(kCtrl, 0x60000000);
  EXPECT_EQ(status(), 0x9604FFFFu);
  EXPECT_EQ(mdec_dma_write_ready(), 1);
  mdec_write(kCtrl, 0x80000000);  // reset, DMA enables off
  EXPECT_EQ(status(), 0x8604FFFFu);
}

TEST_F(Mdec, QuantisationTablesAndPartialCommandStatus) {
  mdec_write(kData, 0x40000001);
  EXPECT_EQ(status() & 0xFFFF, 31u);
  EXPECT_TRUE(status() & (1u << 29));
  std::vector<uint16_t> h(64);
  for (int i = 0; i < 64; ++i) h[i] = uint16_t((2 * i) | (2 * i + 1) << 8);
  send(h);
  EXPECT_EQ(status() & 0xFFFF, 0xFFFFu);
  EXPECT_FALSE(status() & (1u << 29));
  uint32_t n = mdec_snapshot_bytes();
  std::vector<uint8_t> snap(n);
  mdec_snapshot_write(snap.data());
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(snap[68 + i], i);
    EXPECT_EQ(snap[132 + i], 64 + i);
  }
  // Luma only: the chroma table becomes a copy.
  mdec_write(kData, 0x40000000);
  send(std::vector<uint16_t>(32, 0x0707));
  mdec_snapshot_write(snap.data());
  EXPECT_EQ(snap[132], 7);
  EXPECT_EQ(snap[132 + 63], 7);
}

TEST_F(Mdec, DequantisationOfTheDcTerm) {
  EXPECT_EQ(ref_dequant_dc(0x0005, 1), 72);
  EXPECT_EQ(ref_dequant_dc(0xFFFB, 1), -72);
  EXPECT_EQ(ref_dequant_dc(0x0005, 0), 160);
  EXPECT_EQ(ref_dequant_dc(0xFFFB, 0), -160);
}

TEST_F(Mdec, MonochromeDecodeMatchesTheReference) {
  uint32_t x = 99;
  auto rnd = [&x]() { return x = x * 1103515245u + 12345u; };
  for (int round = 0; round < 20; ++round) {
    mdec_init();
    // Random scale matrix and quantisation table, loaded through the ports.
    int16_t S[8][8];
    std::vector<uint16_t> sh(64);
    for (int i = 0; i < 64; ++i) {
      sh[i] = uint16_t(rnd() >> 16);
      S[i & 7][i >> 3] = int16_t(int16_t(sh[i]) >> 3);
    }
    mdec_write(kData, 0x60000000);
    send(sh);
    uint8_t q[64];
    std::vector<uint16_t> qh(32);
    for (int i = 0; i < 64; ++i) q[i] = uint8_t(rnd() >> 24);
    for (int i = 0; i < 32; ++i) qh[i] = uint16_t(q[2 * i] | q[2 * i + 1] << 8);
    mdec_write(kData, 0x40000000);
    send(qh);
    // A stream of blocks with runs, end codes, filler and an overlong run.
    std::vector<uint16_t> in;
    for (int b = 0; b < 6; ++b) {
      if (b == 2) in.push_back(0xFE00);  // filler before a DC
      in.push_back(uint16_t(rnd() >> 16));
      int n = int(rnd() >> 28);
      for (int i = 0; i < n; ++i) in.push_back(uint16_t((rnd() >> 16) & 0x1FFF));
      if (b != 3) in.push_back(0xFE00);
    }
    if (in.size() % 2) in.push_back(0xFE00);
    const bool sgn = round % 2;
    mdec_write(kData, 0x20000000u | (sgn ? 1u << 26 : 0) | uint32_t(in.size() / 2));
    send(in);
    EXPECT_EQ(drain(), ref_mono(in, q, S, sgn)) << "round " << round;
  }
}

TEST_F(Mdec, ColourMacroblocksIn15Bit) {
  load_first_column_scale(4095);
  // Cr = Cb = 0, all four Y blocks at 127.
  const std::vector<uint16_t> mb = {0x0000, 0xFE00, 0x0000, 0xFE00, 0x01FF, 0xFE00,
                                    0x01FF, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00};
  struct Case { uint32_t bits; uint16_t pixel; } cases[] = {
      {0, 0x7FFF}, {1u << 25, 0xFFFF}, {1u << 26, 0x3DEF}};
  for (auto& c : cases) {
    mdec_write(kData, 0x38000006u | c.bits);
    send(mb);
    std::vector<uint8_t> out = drain();
    ASSERT_EQ(out.size(), 512u);
    for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i] | out[i + 1] << 8, c.pixel) << i;
    EXPECT_EQ(dbg().decode_macroblocks, 1u);
    EXPECT_EQ(dbg().decode_stop_reason, 1u);
  }
}

TEST_F(Mdec, ColourConversionRow) {
  int16_t y8[8] = {100, 100, 100, 100, 100, 100, 100, 100};
  int16_t cr[4] = {127, 127, 127, 127}, cb[4] = {0, 0, 0, 0};
  uint8_t out[24];
  mdec_encode_row24_sse2(y8, cr, cb, 0, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 137);
  EXPECT_EQ(out[2], 228);
  mdec_encode_row24_sse2(y8, cr, cb, 1, out);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 137 ^ 0x80);
}

TEST_F(Mdec, TruncatedMacroblockStopsWithoutOutput) {
  load_first_column_scale(4095);
  mdec_write(kCtrl, 0x20000000);  // output requests on
  // Cr, Cb, Y1, Y2 and nothing more: the stop comes before Y3.
  mdec_write(kData, 0x30000004u);
  send({0x0000, 0xFE00, 0x0000, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00});
  EXPECT_EQ(dbg().decode_stop_reason, 6u);
  EXPECT_EQ(dbg().decode_macroblocks, 0u);
  EXPECT_EQ(mdec_dma_read_ready(), 0);
  EXPECT_EQ(mdec_read(kData), 0u);
  EXPECT_EQ(dbg().dma_out_words, 1u);
  EXPECT_EQ(dbg().dma_read_underflows, 1u);
}

TEST_F(Mdec, ZeroWordDecodeKeepsPendingOutput) {
  load_first_column_scale(4095);
  mdec_write(kData, 0x28000001u);  // depth 1: monochrome
  send({0x01FF, 0xFE00});
  ASSERT_EQ(mdec_dma_read_ready(), 1);
  mdec_write(kData, 0x20000000u);  // decode of 0 words: idle at once
  EXPECT_EQ(mdec_dma_read_ready(), 1);
  EXPECT_FALSE(status() & (1u << 29));
  EXPECT_EQ(drain().size(), 64u);
}

TEST_F(Mdec, MonochromeLeavesColourAgeAndRecentActivityTracksColour) {
  load_first_column_scale(4095);
  EXPECT_EQ(mdec_recently_active(0), 0);
  EXPECT_EQ(mdec_color_age_cycles(), -1);
  mdec_write(kData, 0x20000002u);
  send({0x01FF, 0xFE00, 0x0010, 0xFE00});
  EXPECT_EQ(drain().size(), 128u);
  EXPECT_EQ(dbg().decode_macroblocks, 2u);
  EXPECT_EQ(mdec_color_age_cycles(), -1);
  const uint32_t before = mdec_get_decode_count();
  mdec_write(kData, 0x38000006u);
  send({0x0000, 0xFE00, 0x0000, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00});
  EXPECT_EQ(mdec_get_decode_count(), before + 1);
  const uint64_t t0 = psx_cycle_count;
  psx_cycle_count = t0 + 169344;
  EXPECT_EQ(mdec_recently_active(0), 1);
  EXPECT_EQ(mdec_color_age_cycles(), 169344);
  psx_cycle_count = t0 + 169345;
  EXPECT_EQ(mdec_recently_active(0), 0);
  EXPECT_EQ(mdec_recently_active(1), 1);
}

// A state saved before any colour decode loads as one with none: the age
// does not start counting from the load, and the section saves back alike.
TEST_F(Mdec, NoColourDecodeYetSurvivesASaveAndLoad) {
  psx_cycle_count = 5000000;
  std::vector<uint8_t> a(mdec_snapshot_bytes());
  mdec_snapshot_write(a.data());
  // Another run loads it: the container's cycle count comes back first.
  mdec_init();
  ASSERT_EQ(mdec_snapshot_read(a.data(), uint32_t(a.size())), 1);
  EXPECT_EQ(mdec_color_age_cycles(), -1);
  EXPECT_EQ(mdec_recently_active(8), 0);
  psx_cycle_count += 100000;
  EXPECT_EQ(mdec_color_age_cycles(), -1) << "no age starts counting";
  psx_cycle_count -= 100000;
  std::vector<uint8_t> b(mdec_snapshot_bytes());
  mdec_snapshot_write(b.data());
  EXPECT_EQ(a, b);
}

TEST_F(Mdec, DmaWordRunsStopWhenOutputIsPending) {
  load_first_column_scale(4095);
  std::vector<uint32_t> words = {0x38000006u, 0xFE000000u, 0xFE000000u, 0xFE0001FFu,
                                 0xFE0001FFu, 0xFE0001FFu, 0xFE0001FFu, 0x38000006u, 0x1234};
  EXPECT_EQ(mdec_dma_write_words(words.data(), uint32_t(words.size())), 7u);
  EXPECT_EQ(mdec_dma_read_ready(), 1);
  EXPECT_EQ(mdec_dma_write_ready(), 0);
}

TEST_F(Mdec, SnapshotRoundTripAndRejection) {
  load_first_column_scale(4095);
  mdec_write(kCtrl, 0x60000000);
  mdec_write(kData, 0x38000006u);
  send({0x0000, 0xFE00, 0x0000, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00});
  mdec_dma_read_word();
  mdec_write(kData, 0x20000008u);  // a decode waiting for parameters
  mdec_write(kData, 0xFE000010u);
  const uint32_t st = status();  // also latches the last status word into the section
  std::vector<uint8_t> a(mdec_snapshot_bytes());
  ASSERT_EQ(a.size(), 340u + 2 * 2 + 512);
  mdec_snapshot_write(a.data());
  mdec_init();
  ASSERT_EQ(mdec_snapshot_read(a.data(), uint32_t(a.size())), 1);
  EXPECT_EQ(status(), st);
  std::vector<uint8_t> b(mdec_snapshot_bytes());
  mdec_snapshot_write(b.data());
  EXPECT_EQ(a, b);

  // Short, wrong version, output position past the end, absurd counts.
  EXPECT_EQ(mdec_snapshot_read(a.data(), 339), 0);
  EXPECT_EQ(mdec_snapshot_read(a.data(), uint32_t(a.size() - 1)), 0);
  std::vector<uint8_t> bad = a;
  bad[0] = 2;
  EXPECT_EQ(mdec_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
  bad = a;
  std::memcpy(&bad[48], "\xff\xff\x00\x00", 4);
  EXPECT_EQ(mdec_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
  bad = a;
  std::memcpy(&bad[8], "\xff\xff\xff\xff", 4);  // expected parameter count out of range
  EXPECT_EQ(mdec_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
  // A rejected section changes nothing: the pending decode still completes.
  std::vector<uint8_t> c(mdec_snapshot_bytes());
  mdec_snapshot_write(c.data());
  EXPECT_EQ(c, a);
}

// The age of the last colour decode survives a round trip exactly, "none"
// included, whatever the cycle counter reads at the load.
TEST_F(Mdec, SnapshotKeepsTheColourDecodeAgeAndItsAbsence) {
  struct Case {
    const char* name;
    bool decode;
    uint64_t load_at;  // cycle counter at the load
  };
  const Case cases[] = {{"none, loaded later", false, 5000000},
                        {"none, loaded near cycle 0", false, 10},
                        {"decoded, loaded later", true, 9000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_cycle_count = 1000000;
    mdec_init();
    if (c.decode) {
      load_first_column_scale(4095);
      mdec_write(kData, 0x38000006u);
      send({0x0000, 0xFE00, 0x0000, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00});
      drain();
      psx_cycle_count += 4321;
    }
    const int64_t age = mdec_color_age_cycles();
    std::vector<uint8_t> a(mdec_snapshot_bytes());
    mdec_snapshot_write(a.data());
    psx_cycle_count = c.load_at;
    mdec_init();
    ASSERT_EQ(mdec_snapshot_read(a.data(), uint32_t(a.size())), 1);
    EXPECT_EQ(mdec_color_age_cycles(), age);
    EXPECT_EQ(mdec_recently_active(0), c.decode ? 1 : 0);
    std::vector<uint8_t> b(mdec_snapshot_bytes());
    mdec_snapshot_write(b.data());
    EXPECT_EQ(a, b);
  }
}

// A decode's life in the event trace: nothing while the trace is off; once
// on, the control writes, the command and its decode, the DMA hooks, the
// output drained and a read past its end, each with the decoder's state.
TEST_F(Mdec, EventTraceFollowsADecodeOnlyWhileSwitchedOn) {
  mdec_debug_set_trace(0);
  mdec_write(kCtrl, 0x80000000);
  mdec_write(kData, 0x28000001u);
  mdec_write(kData, 0xFE000010u);
  drain();
  EXPECT_EQ(mdec_debug_get_event_total(), 0u);

  mdec_debug_set_trace(1);
  mdec_write(kCtrl, 0x80000000);
  mdec_write(kCtrl, 0x60000000);
  mdec_debug_dma_in_start(0x1000);
  mdec_dma_write_words(std::vector<uint32_t>{0x28000001u, 0xFE000010u}.data(), 2);  // one 8-bit block
  mdec_debug_dma_in_end(0x1000, 2);
  mdec_debug_dma_out_start(0x2000);
  std::vector<uint32_t> out(17);
  for (uint32_t& w : out) w = mdec_dma_read_word();  // 16 words, then one too many
  mdec_debug_dma_out_end(0x2000, 17);
  mdec_write(kData, 0x00000000u);  // no parameters: ends at once
  mdec_debug_set_trace(0);

  const struct {
    uint32_t kind, value;
  } want[] = {{1, 0x80000000u}, {2, 0x80000000u}, {2, 0x60000000u}, {6, 0x1000}, {3, 0x28000001u},
              {5, 2},           {4, 1},           {7, 2},           {8, 0x2000},  {10, 16},
              {11, 17},         {9, 17},          {3, 0},           {4, 0}};
  const uint32_t n = sizeof want / sizeof want[0];
  ASSERT_EQ(mdec_debug_get_event_total(), n);
  std::vector<MdecTraceRecord> got(n + 4);
  ASSERT_EQ(mdec_debug_copy_events(0, 100, got.data(), n + 4), n);
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].seq, i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].value, want[i].value);
  }
  // The decode's record: its command, input and one block decoded whole.
  EXPECT_EQ(got[5].command, 0x28000001u);
  EXPECT_EQ(got[5].input_count, 2u);
  EXPECT_EQ(got[5].expected_halfwords, 2u);
  EXPECT_EQ(got[5].decode_macroblocks, 1u);
  EXPECT_EQ(got[5].decode_stop_reason, 1u);
  EXPECT_EQ(got[5].output_size, 64u);
  // Drained at the last byte of the 64; the extra read underflows.
  EXPECT_EQ(got[9].output_pos, 64u);
  EXPECT_EQ(got[9].dma_read_underflows, 0u);
  EXPECT_EQ(got[10].dma_read_underflows, 1u);
  EXPECT_EQ(got[10].output_size, 0u);

  // Clearing restarts the sequence and keeps the switch.
  mdec_debug_set_trace(1);
  mdec_debug_clear();
  EXPECT_EQ(mdec_debug_get_event_total(), 0u);
  mdec_write(kCtrl, 0);
  EXPECT_EQ(mdec_debug_get_event_total(), 1u);
  mdec_debug_set_trace(0);
}
