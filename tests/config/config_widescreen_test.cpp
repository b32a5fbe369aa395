// game.toml [widescreen] and its sub-tables: values read into the record, and
// the exact refusal for each malformed site or option.
#include <tuple>

#include <gtest/gtest.h>
#include <toml.hpp>

#include "tests/config/game_toml_project.h"

using namespace tw_test;
using TarnwheelV4::GameConfig;

namespace {

using U32s = std::vector<uint32_t>;

// The tables are appended to what GameTomlProject supplies. The expected message is compared as it
// stands, with @ still in it, so no path has to be filled in here.
struct Case {
  std::string tables, error;  // error "" means the load succeeds
};

// Uses EXPECT, so one wrong message does not hide the cases after it, and prints the tables to
// show which case failed.
void expect_errors(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    GameTomlProject p(c.tables);
    EXPECT_EQ(p.error(), c.error) << c.tables;
  }
}

// Starts a new array-of-tables entry on each call, so joined results keep file order. The extra
// keys go last and belong to the same entry; they need their own line ends. Neither address nor
// expected is checked here, which lets callers pass malformed text.
std::string site(const char* table, const std::string& address, const std::string& expected,
                 const std::string& extra = "") {
  return std::string("[[") + table + "]]\naddress = \"" + address + "\"\nexpected = \"" + expected + "\"\n" + extra;
}

// An aspect-cone table with the given keys.
std::string cone(const std::string& keys) { return "[widescreen.cull.aspect_cone]\n" + keys; }

// Holds the required cone keys other than the queue lists, without a header, so that cone() can
// put one in front. The forward address ends in 2: a multiple of two but not of four, which shows
// that halfword alignment is enough.
const std::string kConeBase =
    "forward_addr = \"800A0002\"\nobject_type_offset = 12\nobject_reg = 4\nx_reg = 5\nz_reg = 6\ny_reg = 7\n";
// The three lists are parallel, one position per queue. The values keep all the queue rules: even
// addresses, positive capacities and masks 1, 2 and 4 that share no bit.
const std::string kQueues =
    "queue_count_addrs = [\"800B0000\", \"800B0002\", \"800B0004\"]\nqueue_capacities = [16, 32, 64]\n"
    "queue_type_masks = [\"1\", \"2\", \"4\"]\n";

}  // namespace

TEST(WidescreenConfig, OptionsAndBackgroundTablesAreRead) {
  // TOML gives a key to the header last opened, so the plain [widescreen] keys have to come before
  // the first sub-table. The unknown key must be ignored, the edge scale of 400 is the highest
  // allowed, and the stride of 4294967295 is the largest value that fits 32 bits.
  GameTomlProject p(
      "[widescreen]\nsprite_tag_funcs = [\"80020000\", \"80010000\"]\nsprite_anchor_addr = \"800F0000\"\n"
      "hud_sprt_squash = true\nauto_ui_squash = true\nfull_2d = true\ngte_game_mode = true\nprecise_nclip = true\n"
      "gameplay_state_addr = \"800C0000\"\ngameplay_state_values = [\"3\", \"1\"]\nnative_wide = false\n"
      "nw_hud_corners = true\nnw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"11\"\nnw_backdrop = true\n"
      "clear_reveal = true\nnw_flat_backdrop = true\nnw_phase_backdrop = true\nnw_textured_edges = true\n"
      "nw_textured_edge_scale = 400\nnw_full_mirror = true\noffer = false\noffer_ultrawide = true\n"
      "adaptive_view = true\nunknown_key = 1\n" +
      site("widescreen.signed_x_bound", "80012345", "3C028000") +
      site("widescreen.signed_x_bound", "80012348", "24020140") +
      "[widescreen.bg2d]\ncount_site = \"1\"\nstartcol_site = \"2\"\nstartx_site = \"3\"\nstream_left_site = \"4\"\n"
      "stream_right_site = \"5\"\nbufbase_site = \"6\"\ncap_site = \"7\"\nlayer_base = \"8\"\nring_base = \"9\"\n"
      "map_size_addr = \"A\"\nlayer_stride_addr = \"B\"\nring_cols = 128\nlayer_count = 1\n"
      "layer_struct_stride = 4294967295\npacket_cap = 2\ninit_func = \"C\"\n"
      "[widescreen.backdrop]\nx_sites = [\"D\", \"D\"]\nunsquash_funcs = [\"E\"]\n"
      "[widescreen.dome]\ncall_sites = [\"F\"]\n");
  const GameConfig c = p.load();
  // The list keeps the order of the file; it is not sorted when read.
  EXPECT_EQ(c.sprite_tag_funcs, (U32s{0x80020000, 0x80010000}));
  EXPECT_EQ(c.sprite_anchor_addr, 0x800F0000u);
  EXPECT_TRUE(c.hud_sprt_squash && c.auto_ui_squash && c.full_2d && c.gte_game_mode && c.precise_nclip);
  EXPECT_EQ(c.gameplay_state_addr, 0x800C0000u);
  EXPECT_EQ(c.gameplay_state_values, (U32s{3, 1}));
  EXPECT_FALSE(c.native_wide);
  EXPECT_TRUE(c.nw_hud_corners);
  EXPECT_EQ(c.nw_left_hud_packet_lo, 0x10u);
  EXPECT_EQ(c.nw_left_hud_packet_hi, 0x11u);
  EXPECT_TRUE(c.nw_backdrop && c.clear_reveal && c.nw_flat_backdrop && c.nw_phase_backdrop && c.nw_textured_edges);
  EXPECT_EQ(c.nw_textured_edge_scale, 400);
  EXPECT_TRUE(c.nw_full_mirror);
  EXPECT_FALSE(c.offer);
  EXPECT_TRUE(c.offer_ultrawide);
  EXPECT_TRUE(c.adaptive_view);
  // An assertion, because the lines below index the list and would read past its end if a site
  // were missing.
  ASSERT_EQ(c.signed_x_bound_sites.size(), 2u);
  EXPECT_EQ(c.signed_x_bound_sites[0].address, 0x80012345u);  // unaligned is fine here
  EXPECT_EQ(c.signed_x_bound_sites[0].expected, 0x3C028000u);
  EXPECT_EQ(c.signed_x_bound_sites[1].expected, 0x24020140u);
  // Gathers the sixteen background fields so that one comparison covers them. The order here is
  // the order of the numbers below, with packet_cap after init_func, unlike in the text. The
  // eleven addresses at the front have different values, so a key read into the wrong one of these
  // fields shows up.
  const U32s bg2d{c.bg2d_count_site,     c.bg2d_startcol_site,    c.bg2d_startx_site,     c.bg2d_stream_left_site,
                  c.bg2d_stream_right_site, c.bg2d_bufbase_site,   c.bg2d_cap_site,        c.bg2d_layer_base,
                  c.bg2d_ring_base,       c.bg2d_map_size_addr,    c.bg2d_layer_stride_addr, c.bg2d_ring_cols,
                  c.bg2d_layer_count,     c.bg2d_layer_struct_stride, c.bg2d_init_func,   c.bg2d_packet_cap};
  EXPECT_EQ(bg2d, (U32s{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA, 0xB, 128, 1, 0xFFFFFFFF, 0xC, 2}));
  EXPECT_EQ(c.backdrop_x_sites, (U32s{0xD, 0xD}));  // repeats kept
  EXPECT_EQ(c.backdrop_unsquash_funcs, (U32s{0xE}));
  EXPECT_EQ(c.dome_call_sites, (U32s{0xF}));
}

TEST(WidescreenConfig, AbsentOrEmptyTablesKeepDefaults) {
  // The three texts are no table at all, an empty [widescreen], and empty sub-tables. A table that
  // is present but empty must not clear a default.
  for (const std::string tables : {"", "[widescreen]\n", "[widescreen.cull]\n[widescreen.bg2d]\n"}) {
    // The temporary project ends with this statement, and the configuration is held as an object
    // of its own for the checks that follow.
    const GameConfig c = GameTomlProject(tables).load();
    EXPECT_TRUE(c.native_wide) << tables;
    EXPECT_TRUE(c.offer);
    EXPECT_EQ(c.bg2d_layer_base, 0x800971F8u);
    EXPECT_EQ(c.bg2d_ring_base, 0x800A21B8u);
    EXPECT_EQ(c.bg2d_map_size_addr, 0x800CD338u);
    EXPECT_EQ(c.bg2d_layer_stride_addr, 0x8008EC10u);
    EXPECT_EQ(c.bg2d_ring_cols, 64u);
    EXPECT_EQ(c.bg2d_layer_count, 3u);
    EXPECT_EQ(c.bg2d_layer_struct_stride, 84u);
    EXPECT_EQ(c.bg2d_packet_cap, 1000u);
    EXPECT_EQ(c.cull_screen_w_imms, (U32s{0x140, 0x141}));
    EXPECT_EQ(c.cull_screen_h_imms, (U32s{0xE0, 0xF1}));
    EXPECT_TRUE(c.signed_x_bound_sites.empty());
    EXPECT_TRUE(c.aspect_cone_sites.empty());
    EXPECT_EQ(c.aspect_cone_forward_addr, 0u);
  }
}

TEST(WidescreenConfig, OptionRefusals) {
  const std::string ws = "[widescreen]\n";
  // An empty tag list asks for no anchor, while an anchor of 0 counts as not set. An empty
  // gameplay_state_values satisfies the rule that both keys are set together and then fails its
  // own test. The packet range needs lo below hi, compared unsigned: FFFFFFFF to 1 is reversed,
  // though as signed numbers it would run from -1 to 1.
  expect_errors({
      {ws + "sprite_tag_funcs = []\n", ""},
      {ws + "sprite_tag_funcs = [\"1\"]\n", "@: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {ws + "sprite_tag_funcs = [\"1\"]\nsprite_anchor_addr = \"0\"\n",
       "@: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {ws + "sprite_tag_funcs = [\"1\"]\nsprite_anchor_addr = \"zz\"\n",
       "config field 'widescreen.sprite_anchor_addr': expected hex string, got 'zz' (stoul)"},
      {ws + "gameplay_state_addr = \"1\"\n",
       "@: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {ws + "gameplay_state_values = [\"1\"]\n",
       "@: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {ws + "gameplay_state_addr = \"1\"\ngameplay_state_values = []\n",
       "@: [widescreen] gameplay_state_values must not be empty"},
      {ws + "nw_left_hud_packet_lo = \"10\"\n",
       "@: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
      {ws + "nw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"10\"\n",
       "@: [widescreen] nw_left_hud_packet range is empty or reversed"},
      {ws + "nw_left_hud_packet_lo = \"FFFFFFFF\"\nnw_left_hud_packet_hi = \"1\"\n",
       "@: [widescreen] nw_left_hud_packet range is empty or reversed"},
      {ws + "nw_textured_edge_scale = 0\n", ""},
      {ws + "nw_textured_edge_scale = 100\n", ""},
      {ws + "nw_textured_edge_scale = 99\n", "@: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {ws + "nw_textured_edge_scale = 401\n", "@: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {ws + "nw_textured_edge_scale = -1\n", "@: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      // The earlier check wins when several keys are bad.
      {ws + "gameplay_state_addr = \"1\"\nnw_textured_edge_scale = 1\n",
       "@: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
  });
}

TEST(WidescreenConfig, SignedBoundSitesMustHoldAScreenEdge) {
  // Keeps the site() calls below short. The same table name appears in the expected messages,
  // where it is part of the text.
  const char* t = "widescreen.signed_x_bound";
  // The expected word is decoded as a MIPS instruction. 24020140 is ADDIU with rs 0, rt 2 and
  // immediate 0x140, or 320, and passes. 24220140 has rs 1, 34000140 writes register 0, and
  // 20020140 is ADDI, which is not on the list. LUI passes even with zero fields. Addresses that
  // differ just in the segment bits are duplicates, and the message shows the second one as
  // written.
  expect_errors({
      {site(t, "80012344", "3C000000"), ""},  // LUI: any fields
      {site(t, "80012344", "34020140"), ""},  // ORI
      {site(t, "80012344", "24020000"),
       "@: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge"},
      {site(t, "80012344", "24220140"), "@: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero"},
      {site(t, "80012344", "34000140"), "@: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero"},
      {site(t, "80012344", "20020140"), "@: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI"},
      {site(t, "80012345", "3C028000") + site(t, "00012345", "3C028000"),
       "@: duplicate [[widescreen.signed_x_bound]] address 0x00012345"},
      {site(t, "80012344", "24020140") + site(t, "A0012344", "24020141"),
       "@: duplicate [[widescreen.signed_x_bound]] address 0xA0012344"},
      {site(t, "zz", "3C028000"),
       "config field 'widescreen.signed_x_bound.address': expected hex string, got 'zz' (stoul)"},
  });
}

TEST(WidescreenConfig, CullListsAndTestedSitesAreRead) {
  // The list keys follow this header directly; a [[...]] entry placed before them would take them
  // over.
  std::string keys = "[widescreen.cull]\n";
  // The order must match the array got below, which pairs each name with its field by index.
  const char* lists[] = {"bias_sites",      "range_sites",      "a1_sites",         "screen_x_sites",
                         "slti_sites",      "slti_lower_sites", "bltz_sites",       "negsub_sites",
                         "vxrange_sites",   "depth_sites",      "plane_nx_sites",   "xclip_load_sites",
                         "nclip_keep_sites", "nclip_exact_sites", "branch_keep_sites"};
  // List i holds 0x10 + i, then 1.
  for (int i = 0; i < 15; ++i) keys += std::string(lists[i]) + " = [\"1" + "0123456789ABCDEF"[i] + "\", \"1\"]\n";
  // The empty screen_w_imms is an explicit value and must replace the default pair, not bring it
  // back. The guard of 256 is the upper end of its range.
  keys += "guard_pixels = 256\nactivation_guard_pixels = 3\nscreen_w_imms = []\nscreen_h_imms = [\"F0\"]\n"
          "auto_screen_x = true\nauto_backdrop = true\n";
  // The keep words are SLT, SLTI and SLTU in that order. An address that is not a multiple of four
  // is accepted for keep sites, and the result 4294967296 is 2^32, whose low half is 0 and passes
  // as 0. The angle word 200203FF is ADDI with immediate 1023, the highest allowed. Duplicates are
  // sought within one table, so a keep site and an angle site may share 0x80010004.
  GameTomlProject p(keys + site("widescreen.cull.keep", "80010001", "0062082A", "result = 1\n") +
                    site("widescreen.cull.keep", "80010004", "2862FFFF", "result = 0\n") +
                    site("widescreen.cull.keep", "80010008", "0062082B", "result = 4294967296\n") +
                    site("widescreen.cull.angle", "80010004", "24020040") +  // same address as a keep site
                    site("widescreen.cull.angle", "8001000C", "200203FF"));
  const GameConfig c = p.load();
  // Holds pointers into c, in the same order as lists, so one loop can compare the fifteen fields.
  const U32s* got[] = {&c.cull_bias_sites,       &c.cull_range_sites,      &c.cull_a1_sites,
                       &c.cull_screen_x_sites,   &c.cull_slti_sites,       &c.cull_slti_lower_sites,
                       &c.cull_bltz_sites,       &c.cull_negsub_sites,     &c.cull_vxrange_sites,
                       &c.cull_depth_sites,      &c.cull_plane_nx_sites,   &c.cull_xclip_load_sites,
                       &c.cull_nclip_keep_sites, &c.cull_nclip_exact_sites, &c.cull_branch_keep_sites};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(*got[i], (U32s{uint32_t(0x10 + i), 1})) << lists[i];
  EXPECT_EQ(c.cull_guard_pixels, 256);
  EXPECT_EQ(c.cull_activation_guard_pixels, 3);
  EXPECT_TRUE(c.cull_screen_w_imms.empty());
  EXPECT_EQ(c.cull_screen_h_imms, (U32s{0xF0}));
  EXPECT_TRUE(c.cull_auto_screen_x);
  EXPECT_TRUE(c.cull_auto_backdrop);
  // The count is asserted before the entries are indexed.
  ASSERT_EQ(c.cull_keep_sites.size(), 3u);
  EXPECT_EQ(c.cull_keep_sites[0].address, 0x80010001u);
  EXPECT_EQ(c.cull_keep_sites[0].result, 1);
  EXPECT_EQ(c.cull_keep_sites[1].expected, 0x2862FFFFu);
  EXPECT_EQ(c.cull_keep_sites[2].result, 0);  // low 32 bits
  ASSERT_EQ(c.cull_angle_sites.size(), 2u);
  EXPECT_EQ(c.cull_angle_sites[0].address, 0x80010004u);
  EXPECT_EQ(c.cull_angle_sites[1].address, 0x8001000Cu);
  EXPECT_EQ(c.cull_angle_sites[1].expected, 0x200203FFu);
}

TEST(WidescreenConfig, CullRefusals) {
  // These names are used for the headers; the messages below spell them out in full, because the
  // wording is what is being pinned.
  const char* keep = "widescreen.cull.keep";
  const char* angle = "widescreen.cull.angle";
  // 00620821 is ADDU, not a comparison, while 2C620001 is SLTIU and reaches the result test. For
  // angle sites, 24020000 and 24020400 carry immediates 0 and 1024, just outside 1 to 1023,
  // 24220040 reads register 1 instead of zero, and 34020040 is ORI. Where one entry breaks two
  // rules, the expected text fixes which test runs first.
  expect_errors({
      {"[widescreen.cull]\nslti_sites = [\"1\", \"y\"]\n",
       "config field 'widescreen.cull.slti_sites': expected hex string, got 'y' (stoul)"},
      {site(keep, "80010000", "00620821", "result = 0\n"),
       "@: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
      {site(keep, "80010000", "2C620001", "result = 2\n"), "@: [[widescreen.cull.keep]] result must be 0 or 1"},
      {site(keep, "80010000", "2C620001", "result = -1\n"), "@: [[widescreen.cull.keep]] result must be 0 or 1"},
      // The instruction is tested before the result.
      {site(keep, "80010000", "00620821", "result = 5\n"),
       "@: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
      {site(keep, "80010000", "0062082A", "result = 0\n") + site(keep, "00010000", "0062082A", "result = 0\n"),
       "@: duplicate [[widescreen.cull.keep]] address 0x00010000"},
      {site(angle, "80010000", "24020000"),
       "@: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {site(angle, "80010000", "24020400"),
       "@: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {site(angle, "80010000", "24220040"),
       "@: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      // The instruction test comes before the alignment test.
      {site(angle, "80010002", "34020040"),
       "@: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {site(angle, "80010002", "24020040"), "@: cull-angle address 0x80010002 is not instruction-aligned"},
      {site(angle, "80010004", "24020040") + site(angle, "A0010004", "24020041"),
       "@: duplicate cull-angle address 0xA0010004"},
      {"[widescreen.cull]\nguard_pixels = 257\n", "@: [widescreen.cull] guard_pixels must be in [0, 256]"},
      {"[widescreen.cull]\nguard_pixels = -1\n", "@: [widescreen.cull] guard_pixels must be in [0, 256]"},
      {"[widescreen.cull]\nactivation_guard_pixels = 300\n",
       "@: [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
  });
}

TEST(WidescreenConfig, AspectConeTableAndSites) {
  // The first site takes its threshold from the instruction, as 0x012C is 300. The second is SLT,
  // which has no immediate, so it must state a threshold. In the third, a string threshold and an
  // integer queue_guard have the wrong type and are passed over, which leaves 300 and true. The
  // string given for queue_reserve is passed over in the same way.
  GameTomlProject p(cone(kConeBase + "hysteresis_pixels = 256\nqueue_reserve = \"lenient\"\n" + kQueues) +
                    site("widescreen.cull.aspect_cone.sites", "80020000", "2862012C") +  // SLTI 300
                    site("widescreen.cull.aspect_cone.sites", "80020004", "0062082A",
                         "cosine_threshold = 1023\ny_reg = 31\nqueue_guard = false\n") +
                    site("widescreen.cull.aspect_cone.sites", "80020008", "2862012C",
                         "cosine_threshold = \"ignored\"\nqueue_guard = 3\n"));
  const GameConfig c = p.load();
  EXPECT_EQ(c.aspect_cone_forward_addr, 0x800A0002u);
  EXPECT_EQ(c.aspect_cone_object_type_offset, 12);
  EXPECT_EQ(c.aspect_cone_object_reg, 4);
  EXPECT_EQ(c.aspect_cone_x_reg, 5);
  EXPECT_EQ(c.aspect_cone_z_reg, 6);
  EXPECT_EQ(c.aspect_cone_y_reg, 7);
  EXPECT_EQ(c.aspect_cone_hysteresis_pixels, 256);
  EXPECT_EQ(c.aspect_cone_queue_reserve, 0);  // not an integer: the default
  // The table lists become fixed arrays of three, which is why a list of another length is refused
  // elsewhere.
  EXPECT_EQ(c.aspect_cone_queue_count_addrs, (std::array<uint32_t, 3>{0x800B0000, 0x800B0002, 0x800B0004}));
  EXPECT_EQ(c.aspect_cone_queue_capacities, (std::array<int32_t, 3>{16, 32, 64}));
  EXPECT_EQ(c.aspect_cone_queue_type_masks, (std::array<uint32_t, 3>{1, 2, 4}));
  ASSERT_EQ(c.aspect_cone_sites.size(), 3u);
  // Sets no register of its own, so the four registers are those of the cone table.
  const auto& a = c.aspect_cone_sites[0];
  EXPECT_EQ(a.cosine_threshold, 300);
  EXPECT_EQ(std::tuple(a.object_reg, a.x_reg, a.z_reg, a.y_reg), std::tuple(4, 5, 6, 7));
  EXPECT_TRUE(a.queue_guard);
  // Only y_reg is overridden; x_reg still comes from the table, which shows that registers are
  // inherited one by one.
  const auto& b = c.aspect_cone_sites[1];
  EXPECT_EQ(b.cosine_threshold, 1023);
  EXPECT_EQ(b.y_reg, 31);
  EXPECT_EQ(b.x_reg, 5);
  EXPECT_FALSE(b.queue_guard);
  EXPECT_EQ(c.aspect_cone_sites[2].cosine_threshold, 300);
  EXPECT_TRUE(c.aspect_cone_sites[2].queue_guard);

  // An empty site list is accepted.
  EXPECT_EQ(GameTomlProject(cone(kConeBase + kQueues + "sites = []\n")).error(), "");
}

TEST(WidescreenConfig, AspectConeRefusals) {
  // An empty list meets the demand for a sites key, so the table cases are decided by the table's
  // own values.
  const std::string sites = "sites = []\n";
  // Appends the sites key last, while the cone table is still open; the keys handed in must
  // therefore not open another header.
  auto with = [&](const std::string& keys) { return cone(keys + sites); };
  // Despite its name this string holds the queue counter addresses, which go with capacities a
  // case writes out itself.
  const std::string caps_ok = "queue_count_addrs = [\"800B0000\", \"800B0002\", \"800B0004\"]\n";
  const std::string masks_ok = "queue_type_masks = [\"1\", \"2\", \"4\"]\n";
  // Builds the three queue lists from raw TOML text. Masks and counters default to good values, so
  // a case names just what it breaks, and may pass lists of any length or unreadable entries.
  auto queues = [&](const std::string& caps, const std::string& masks = "[\"1\", \"2\", \"4\"]",
                    const std::string& counts = "[\"800B0000\", \"800B0002\", \"800B0004\"]") {
    return "queue_count_addrs = " + counts + "\nqueue_capacities = " + caps + "\nqueue_type_masks = " + masks + "\n";
  };
  // Omits object_type_offset so that a case can add its own; defining it twice would be a TOML
  // syntax error and hide the range check.
  const std::string base_no_offset = "forward_addr = \"800A0002\"\nobject_reg = 4\nx_reg = 5\nz_reg = 6\ny_reg = 7\n";
  // The same arrangement for x_reg, which the cases set to -1 and 32, the neighbours of the
  // allowed 0 to 31.
  const std::string base_no_x = "forward_addr = \"800A0002\"\nobject_type_offset = 0\nobject_reg = 4\nz_reg = 6\ny_reg = 7\n";
  const char* cone_sites = "widescreen.cull.aspect_cone.sites";
  // A complete cone table without a site list. The cases append [[...sites]] entries to it, so a
  // refusal there comes from the site and not from the table.
  const std::string ok_table = cone(kConeBase + kQueues);
  // Bounds are tried at the edge: a reserve of 8 is not smaller than a capacity of 8, and 32768 is
  // one above the limit. Mask 3 shares bits with both 1 and 2. For sites, 2862FFFF has the signed
  // immediate -1, which is no valid threshold, yet the same word passes once cosine_threshold is
  // given. In 0062086A the shift field is 1, so it is not a proper SLT.
  expect_errors({
      {with(base_no_offset + "object_type_offset = 65535\n" + kQueues), ""},
      {with(base_no_offset + "object_type_offset = 65536\n" + kQueues),
       "@: [widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]"},
      {with(base_no_x + "x_reg = -1\n" + kQueues), "@: [widescreen.cull.aspect_cone] register indices must be in [0, 31]"},
      {with(base_no_x + "x_reg = 32\n" + kQueues), "@: [widescreen.cull.aspect_cone] register indices must be in [0, 31]"},
      {with(kConeBase + "queue_reserve = 257\n" + kQueues),
       "@: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]"},
      {with("forward_addr = \"800A0003\"\nobject_type_offset = 0\nobject_reg = 4\nx_reg = 5\nz_reg = 6\ny_reg = 7\n" +
            kQueues),
       "@: [widescreen.cull.aspect_cone] forward_addr must be halfword-aligned"},
      {with(kConeBase + "queue_count_addrs = [\"1\", \"2\"]\nqueue_capacities = [1, 2, 3]\n" + masks_ok),
       "@: [widescreen.cull.aspect_cone] queue_count_addrs must contain exactly three values"},
      {with(kConeBase + caps_ok + "queue_capacities = [1, 2, 3, 4]\n" + masks_ok),
       "@: [widescreen.cull.aspect_cone] queue_capacities must contain exactly three values"},
      {with(kConeBase + queues("[16, 16, 16]", "[]")),
       "@: [widescreen.cull.aspect_cone] queue_type_masks must contain exactly three values"},
      {with(kConeBase + "queue_reserve = 8\n" + queues("[8, 16, 16]")),
       "@: [widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity"},
      {with(kConeBase + queues("[16, 0, 16]")),
       "@: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]"},
      {with(kConeBase + queues("[16, 32768, 16]")),
       "@: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]"},
      // A negative capacity is refused while reading, before the masks and before any range test.
      {with(kConeBase + queues("[16, -1, 16]", "[\"zz\", \"2\", \"4\"]")),
       "@: [widescreen.cull.aspect_cone] queue_capacities values must be non-negative"},
      {with(kConeBase + queues("[16, 16, 16]", "[\"1\", \"2\", \"3\"]")),
       "@: [widescreen.cull.aspect_cone] queue_type_masks must not overlap"},
      // Queue 0's three tests all come before queue 1's.
      {with(kConeBase + queues("[16, 0, 16]", "[\"1\", \"1\", \"4\"]", "[\"800B0000\", \"800B0003\", \"0\"]")),
       "@: [widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned"},
      {with(kConeBase + queues("[0, 16, 16]", "[\"1\", \"2\", \"4\"]", "[\"800B0000\", \"800B0003\", \"0\"]")),
       "@: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]"},
      {with(kConeBase + queues("[16, 16, 16]", "[\"1\", \"2\", \"4\"]", "[\"1\", \"2\", \"4\"]")),
       "@: [widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned"},
      {cone(kConeBase + kQueues), "@: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry"},
      {ok_table + site(cone_sites, "80020000", "0062082A"),
       "@: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {ok_table + site(cone_sites, "80020000", "2862FFFF"),
       "@: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {ok_table + site(cone_sites, "80020000", "2862FFFF", "cosine_threshold = 1\n"), ""},
      {ok_table + site(cone_sites, "80020000", "2862012C", "cosine_threshold = 1024\n"),
       "@: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {ok_table + site(cone_sites, "80020000", "2C62012C"),  // SLTIU is unsigned
       "@: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
      {ok_table + site(cone_sites, "80020000", "0062086A"),  // SLT with a shift amount
       "@: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
      {ok_table + site(cone_sites, "80020000", "2862012C", "y_reg = 40\n"),
       "@: [[widescreen.cull.aspect_cone.sites]] y_reg must be in [0, 31]"},
      {ok_table + site(cone_sites, "80020000", "2862012C", "object_reg = -2\n"),
       "@: [[widescreen.cull.aspect_cone.sites]] object_reg must be in [0, 31]"},
      {ok_table + site(cone_sites, "80020002", "2862012C"), "@: aspect-cone address 0x80020002 is not instruction-aligned"},
      {ok_table + site(cone_sites, "80020000", "2862012C") + site(cone_sites, "00020000", "28620100"),
       "@: duplicate aspect-cone address 0x00020000"},
  });
}

TEST(WidescreenConfig, Bg2dRefusals) {
  // The header is repeated per case, since each entry becomes a file of its own.
  const std::string bg = "[widescreen.bg2d]\n";
  // These messages name the key without the file, so they carry no @. A ring of 48 columns is 32 +
  // 16 and refused, while 1 is a power of two and accepted. The packet_cap of 4294967296 is one
  // more than 32 bits can hold and must be refused here, not cut to 0.
  expect_errors({
      {bg + "ring_cols = 48\n", "widescreen.bg2d.ring_cols must be a power of two"},
      {bg + "ring_cols = 0\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {bg + "ring_cols = 1\n", ""},
      {bg + "layer_count = -3\n", "widescreen.bg2d.layer_count must be a positive 32-bit integer"},
      {bg + "packet_cap = 4294967296\n", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
      // All four counts are range-checked before the power-of-two test.
      {bg + "ring_cols = 48\nlayer_struct_stride = 0\n",
       "widescreen.bg2d.layer_struct_stride must be a positive 32-bit integer"},
      {bg + "cap_site = \"q\"\n", "config field 'widescreen.bg2d.cap_site': expected hex string, got 'q' (stoul)"},
      {"[widescreen.dome]\ncall_sites = [\"g\"]\n",
       "config field 'widescreen.dome.call_sites': expected hex string, got 'g' (stoul)"},
  });
}

TEST(WidescreenConfig, TomlLibraryErrorsTravelUnwrapped) {
  const char* keep = "widescreen.cull.keep";
  // A result of the wrong type is a type_error, while the next line, which has no result at all,
  // is an out_of_range. The instruction itself is a valid SLT in both, so nothing else is there to
  // refuse.
  EXPECT_THROW(GameTomlProject(site(keep, "1", "0062082A", "result = \"0\"\n")).load(), toml::type_error);
  EXPECT_THROW(GameTomlProject(site(keep, "1", "0062082A")).load(), std::out_of_range);
  // The entry is written out by hand because site() always adds the expected key, which has to be
  // missing here.
  EXPECT_THROW(GameTomlProject("[[widescreen.signed_x_bound]]\naddress = \"1\"\n").load(), std::out_of_range);
  // Sub-tables must be tables: an integer under the name cull is refused, not treated as absent.
  EXPECT_THROW(GameTomlProject("[widescreen]\ncull = 3\n").load(), toml::type_error);
  EXPECT_THROW(GameTomlProject("[widescreen]\nsprite_anchor_addr = 5\n").load(), toml::type_error);
  // Unlike a mistyped cosine_threshold, which is passed over, a register of the wrong type is an
  // error. The rest of the site is valid, so the throw is due to x_reg alone.
  EXPECT_THROW(GameTomlProject(cone(kConeBase + kQueues) +
                               site("widescreen.cull.aspect_cone.sites", "0", "2862012C", "x_reg = \"1\"\n"))
                   .load(),
               toml::type_error);
  // Required table keys of the cone are the library's key errors too.
  EXPECT_THROW(GameTomlProject(cone("forward_addr = \"0\"\n")).load(), std::out_of_range);
}

TEST(WidescreenConfig, HashCoversTheTablesButNotTheirOrderOrTheRuntimeBlock) {
  // Goes the whole way from text to hash: writes a project, loads it and hashes the resulting
  // configuration. Each call uses its own temporary project, so equal hashes also show that the
  // folder's path plays no part.
  auto hash = [](const std::string& tables) {
    return TarnwheelV4::overlay_codegen_config_hash(GameTomlProject(tables).load());
  };
  const char* keep = "widescreen.cull.keep";
  const char* angle = "widescreen.cull.angle";
  const char* bound = "widescreen.signed_x_bound";
  const char* cone_site = "widescreen.cull.aspect_cone.sites";
  // Writes one configuration in two layouts. With reversed set, the site entries and some address
  // lists come in the opposite order, and one tag function is repeated. extra_cull goes in among
  // the plain cull keys, and runtime goes at the very end because it opens headers of its own.
  auto file = [&](bool reversed, const std::string& extra_cull, const std::string& runtime) {
    // The reversed list names function 2 twice, so equal hashes require repeats to be dropped as
    // well as the order ignored. The anchor is there because a tag list is refused without one.
    std::string ws = "[widescreen]\nsprite_tag_funcs = " +
                     std::string(reversed ? "[\"2\", \"1\", \"2\"]" : "[\"1\", \"2\"]") + "\nsprite_anchor_addr = \"4\"\n";
    const std::string b1 = site(bound, "80012344", "3C028000"), b2 = site(bound, "80012348", "24020140");
    ws += reversed ? b2 + b1 : b1 + b2;
    // The extra text follows the last plain key and stands before the keep entries, so its keys
    // reach [widescreen.cull] and not a site.
    std::string cull = "[widescreen.cull]\nbias_sites = " + std::string(reversed ? "[\"B\", \"A\"]" : "[\"A\", \"B\"]") +
                       "\nscreen_w_imms = [\"141\", \"140\"]\nguard_pixels = 8\n" + extra_cull;
    const std::string k1 = site(keep, "80010004", "0062082A", "result = 1\n"),
                      k2 = site(keep, "80010008", "2862FFFF", "result = 0\n");
    cull += reversed ? k2 + k1 : k1 + k2;
    const std::string a1 = site(angle, "80010004", "24020040"), a2 = site(angle, "80010010", "24020041");
    cull += reversed ? a2 + a1 : a1 + a2;
    cull += cone(kConeBase + kQueues);
    // The second site is SLT and needs a threshold of its own, or the load would be refused before
    // anything is hashed.
    const std::string c1 = site(cone_site, "80020000", "2862012C"),
                      c2 = site(cone_site, "80020004", "0062082A", "cosine_threshold = 7\n");
    cull += reversed ? c2 + c1 : c1 + c2;
    return ws + cull + "[widescreen.bg2d]\ninit_func = \"80030000\"\n[widescreen.backdrop]\nx_sites = [\"5\"]\n" +
           runtime;
  };
  const uint32_t base = hash(file(false, "", ""));
  // Rules out a hash that ignores these tables altogether, which would also satisfy the equality
  // checks below.
  EXPECT_NE(base, hash(""));
  EXPECT_EQ(hash(file(true, "", "")), base);
  // The renderer, the language and the controller setting may change without a new hash, so tables
  // of this kind must stay out of it.
  EXPECT_EQ(hash(file(false, "", "[video]\nrenderer = \"vulkan\"\n[runtime]\nlanguage = \"fr\"\n"
                                 "[controller]\ndefault_analog = false\n")),
            base);
  // Values that shape generated code each change it.
  for (const std::string extra : {"auto_backdrop = true\n", "activation_guard_pixels = 1\n", "nclip_keep_sites = [\"1\"]\n",
                                   "screen_h_imms = [\"E0\"]\n"}) {
    // The extra line is the sole difference from the base file. The screen_h_imms case replaces
    // the default pair 0xE0, 0xF1 with one value, so leaving out a default entry has to change the
    // hash as well.
    EXPECT_NE(hash(file(false, extra, "")), base) << extra;
  }
}
