// Packet tags as translated code writes them (a CPU register block wired to
// the bus, packets in guest RAM) and as the GP0 executors consume them, the
// stretch-mode squash, and the content hash against an independent Python
// computation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_state.h"
#include "tests/gpu/gpu_test_backend.h"
#include "tests/gpu/ws_test_support.h"
#include "tests/support/bus_accessors.h"
#include "tests/support/testsupport.h"

namespace {

using Calls = std::vector<std::string>;
using gpu_test::call;
using gpu_test::draws;

uint32_t xy(int x, int y) { return uint32_t(y) << 16 | (uint32_t(x) & 0xFFFF); }
void set_ram_word(uint32_t a, uint32_t v) { std::memcpy(memory_get_ram_ptr() + a, &v, 4); }
void store_packet(uint32_t at, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) set_ram_word(at + 4 * uint32_t(i), words[i]);
}

class WsTags : public gpu_test::GpuTest {
 protected:
  CPUState cpu{};
  void SetUp() override {
    gpu_test::GpuTest::SetUp();
    ws_test::reset_engine();
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    tw_test::attach_bus_accessors(cpu);
    gpu_ws_set_full_2d(1);
    gp1(0x08000001);  // 320 wide
    gp0({0xE3000000, 0xE4000000 | (239u << 10) | 319});
  }
  void TearDown() override {
    gpu_set_gp0_source(gpu_core::kNoSource);
    ws_test::reset_engine();
    gpu_test::GpuTest::TearDown();
  }
  void sprite_tag(uint32_t a0) {
    cpu.gpr[4] = a0;
    psx_ws_sprite_tag(&cpu);
  }
  static void run_from(uint32_t src, std::initializer_list<uint32_t> words) {
    gpu_set_gp0_source(src);
    for (uint32_t w : words) gpu_write_gp0(w);
    gpu_set_gp0_source(gpu_core::kNoSource);
  }
  // A 16 x 8 sprite at x 300 run from src, and what was drawn.
  static Calls sprite_from(uint32_t src) {
    gpu_test::clear();
    run_from(src, {0x64808080, xy(300, 20), 0, (8u << 16) | 16});
    return draws();
  }
};

TEST_F(WsTags, SpriteTagFoundAtNodeAndPacketAddressAndSquashedAroundItsAnchor) {
  set_ram_word(0x1000, 0xFFFF0140);  // anchor 320 in the low half
  gpu_ws_configure(16, 9, 0x80001000, 0, 1);
  sprite_tag(0x80004000);  // the node address P
  // x 300 around 320 by 3/4: 320 + (-60 - 2) / 4 = 305; width 12.
  const Calls squashed = {call("draw_textured_rect_scaled", {305, 20, 12, 8, 0, 0, 16, 8, 0, 0, 0})};
  EXPECT_EQ(sprite_from(0x4004), squashed) << "packet at P + 4";
  EXPECT_EQ(sprite_from(0x4000), squashed) << "packet at P";
  EXPECT_EQ(sprite_from(0x4008), (Calls{call("draw_textured_rect", {300, 20, 16, 8, 0, 0, 0, 0, 0})}));
  gpu_set_gp0_source(0x4004);
  gp0({0x00000000});
  EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
  // Three frames later the tag has aged out.
  ws_test::next_frame(3);
  EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
  gpu_set_gp0_source(gpu_core::kNoSource);

  // The anchor word is read as an observer: an address outside RAM,
  // scratchpad and BIOS reads 0 and never touches the device behind it.
  gpu_ws_configure(16, 9, 0x1F801810, 0, 1);  // GPUREAD
  sprite_tag(0x80004000);
  EXPECT_EQ(sprite_from(0x4004),
            (Calls{call("draw_textured_rect_scaled", {225, 20, 12, 8, 0, 0, 16, 8, 0, 0, 0})}));

  // Mode 0, no anchor address or a key of 0 record nothing.
  struct Off {
    int mode;
    uint32_t anchor, a0;
  } offs[] = {{0, 0x80001000, 0x80005000}, {1, 0, 0x80005000}, {1, 0x80001000, 0x80200000}};
  for (const Off& o : offs) {
    gpu_ws_configure(16, 9, o.anchor, 0, o.mode);
    sprite_tag(o.a0);
    gpu_ws_configure(16, 9, 0x80001000, 0, 1);
    gpu_set_gp0_source(o.a0 & 0x1FFFFC);
    gp0({0x00000000});
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0) << o.mode << " " << o.anchor;
  }
}

TEST_F(WsTags, SquashRoundingAnchorThirdsAndFixedSprites) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  ASSERT_EQ(ws_xnum, 3);
  ASSERT_EQ(ws_xden, 4);
  EXPECT_EQ(ws_squash_about(-3, 0), -2);
  EXPECT_EQ(ws_squash_about(2, 0), 2);
  EXPECT_EQ(ws_squash_width(1), 1);
  EXPECT_EQ(ws_squash_width(8), 6);
  EXPECT_EQ(ws_squash_width(16), 12);
  EXPECT_EQ(ws_ui_anchor_for_bounds(100, 20, 320), 160);
  EXPECT_EQ(ws_ui_anchor_for_bounds(0, 20, 320), 0);
  EXPECT_EQ(ws_ui_anchor_for_bounds(300, 20, 320), 320);

  // Fixed-size sprites: HUD squash by third when configured, else untouched.
  int x = 300;
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 0, 16), 0);
  EXPECT_EQ(x, 300);
  gpu_ws_configure(16, 9, 0, 1, 1);
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 0, 16), 12);
  EXPECT_EQ(x, 305);
  // Full-screen and large rectangles are never auto-squashed.
  gpu_ws_set_auto_ui_squash(1);
  int rx = 0, rw = 320;
  EXPECT_EQ(ws_auto_ui_transform_rect(&rx, 0, &rw, 240), 0);
  rw = 200;
  EXPECT_EQ(ws_auto_ui_transform_rect(&rx, 0, &rw, 100), 0);
  EXPECT_EQ(rw, 200);
  gpu_ws_set_auto_ui_squash(0);
}

TEST_F(WsTags, PacketTagWritersRecordOnlyValidPackets) {
  gpu_ws_configure(16, 9, 0, 0, 2);
  const std::vector<uint32_t> rect = {0x64000000, xy(0, 0), 0x00000010, (16u << 16) | 16};
  store_packet(0x4004, rect);
  uint32_t period = 0;
  // Repeat periods outside 1..4096 record nothing.
  for (uint32_t p : {0u, 4097u, 1u, 4096u}) {
    gpu_ws_tag_repeat_rect(0x80004000, p);
    period = 0;
    const int got = ws_repeat_tag_period(0x4004, rect.data(), 4, &period);
    EXPECT_EQ(got, p >= 1 && p <= 4096 ? 1 : 0) << p;
    if (got) {
      EXPECT_EQ(period, p);
    }
    ws_tags_clear_used();
  }
  // U + width beyond the page, or a different command: nothing.
  std::vector<uint32_t> wide_u = rect;
  wide_u[2] = 0xF8;
  store_packet(0x4104, wide_u);
  gpu_ws_tag_repeat_rect(0x80004100, 16);
  EXPECT_EQ(ws_repeat_tag_period(0x4104, wide_u.data(), 4, &period), 0);

  // Bad packets: past 2 MiB, a command below 0x20, a variable word count
  // (polyline), a packet crossing the end of RAM.
  set_ram_word(0x5004, 0x02000000);
  set_ram_word(0x6004, 0x48FFFFFF);
  store_packet(0x1FFFF8, {0x64000000, 0});
  int kind = 0;
  for (uint32_t node : {0x80200000u, 0x80005000u, 0x80006000u, 0x801FFFF4u, 0xFFFFFFFCu, 0x80004002u}) {
    gpu_ws_tag_hud_prim(node, 1);
    gpu_ws_tag_black_reveal_rect(node);
    const uint32_t key = (node + 4) & 0x1FFFFC;
    uint32_t w[12] = {}, n = 0;
    EXPECT_EQ(ws_hud_command_words(node + 4, w, &n), node == 0x80004002u ? 1 : 0) << std::hex << node;
    EXPECT_EQ(ws_hud_tag_kind(key, w, int(n), &kind), 0) << std::hex << node;
  }
  // A valid packet, but only in native-wide mode with a wide target.
  gpu_ws_configure(4, 3, 0, 0, 2);
  gpu_ws_tag_black_reveal_rect(0x80004000);
  EXPECT_EQ(ws_black_reveal_tag_match(0x4004, rect.data(), 4), 0);
  gpu_ws_configure(16, 9, 0, 0, 2);
  gpu_ws_tag_black_reveal_rect(0x80004000);
  EXPECT_EQ(ws_black_reveal_tag_match(0x4004, rect.data(), 4), 1);
  std::vector<uint32_t> changed = rect;
  changed[1] = xy(1, 0);
  EXPECT_EQ(ws_black_reveal_tag_match(0x4004, changed.data(), 4), 0);
  ws_test::next_frame(3);
  EXPECT_EQ(ws_black_reveal_tag_match(0x4004, rect.data(), 4), 0) << "aged out";
}

TEST_F(WsTags, InsertWithEveryProbeFreshOverwritesTheHomeEntry) {
  gpu_ws_configure(16, 9, 0x80001000, 0, 1);
  // Nine keys sharing one home entry of the 4096-entry table.
  const uint32_t home = 0x777 * 4;
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < 9; ++i) keys.push_back(home + i * 0x4000);
  for (int i = 0; i < 8; ++i) sprite_tag(0x80000000 | keys[size_t(i)]);
  auto tagged = [](uint32_t key) { return ws_sprite_tagged_at(key) != 0; };
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(tagged(keys[size_t(i)])) << i;
  sprite_tag(0x80000000 | keys[8]);
  EXPECT_FALSE(tagged(keys[0])) << "the home entry was overwritten";
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(tagged(keys[size_t(i)])) << i;

  // Once the probes are stale, a new key takes the last stale one.
  ws_test::next_frame(3);
  const uint32_t extra = home + 9 * 0x4000;
  sprite_tag(0x80000000 | extra);
  EXPECT_TRUE(tagged(extra));
  ws_test::next_frame(0);
  sprite_tag(0x80000000 | keys[1]);  // refreshes in place
  EXPECT_TRUE(tagged(keys[1]));

  // Early in a session every empty entry looks recent: a packet at address 0
  // or 4 must still not count as tagged.
  const uint64_t saved = s_frame_count;
  s_frame_count = 1;
  EXPECT_FALSE(tagged(4));
  EXPECT_FALSE(tagged(0));
  s_frame_count = saved;
}

TEST(WsPacketHash, MatchesAnIndependentComputation) {
  const std::vector<std::vector<uint32_t>> packets = {
      {}, {0x64808080}, {0x64808080, 0x00140010, 0x7FC00000, 0x00100010}, {0xFFFFFFFF, 0, 0x12345678}};
  std::string expected;
  for (const auto& p : packets) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx\n",
                  static_cast<unsigned long long>(ws_packet_hash(p.data(), int(p.size()))));
    expected += buf;
  }
  const char* py =
      "import struct\n"
      "P=[[],[0x64808080],[0x64808080,0x00140010,0x7FC00000,0x00100010],[0xFFFFFFFF,0,0x12345678]]\n"
      "M=(1<<64)-1\n"
      "for p in P:\n"
      "  h=0x14650FB0739D0383\n"
      "  for b in struct.pack('<%dI'%len(p),*p):\n"
      "    h=((h^b)*0x100000001B3)&M\n"
      "  print('%016x'%(((h^len(p))*0x100000001B3)&M))\n";
  std::string out;
  ASSERT_EQ(tw_test::run_program({"python3", "-c", py}, &out), 0) << out;
  EXPECT_EQ(out, expected);
}

}  // namespace
