/*
 * Checks what the overlay configuration hash depends on, and that Python code arrives at the same
 * value. A configuration with empty lists pins a constant, and a filled one is compared with a
 * separate Python computation of the same byte stream. That filled configuration is then altered
 * one case at a time to separate changes that must keep the hash from those that must alter it.
 * The last tests go through game.toml files, comparing loaded configurations with each other and
 * with the overlay compile script. The filled configuration and the Python text describe the same
 * data, so they must be edited together.
 */
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "tests/config/game_toml_project.h"
#include "tests/support/testsupport.h"

using namespace tw_test;
using TarnwheelV4::GameConfig;
using TarnwheelV4::overlay_codegen_config_hash;

namespace {

// Every list empty and every number zero.
GameConfig empty_config() {
  GameConfig c;
  // These two lists have entries in a default record, so they must be cleared by hand.
  c.cull_screen_w_imms.clear();
  c.cull_screen_h_imms.clear();
  return c;
}

// Lists and records are given out of order on purpose, whereas kPythonHash sorts them before
// hashing. cull_screen_h_imms is not set here: the 0xE0 and 0xF1 in the Python text are the
// record's defaults.
GameConfig rich_config() {
  GameConfig c;
  c.name = "Rich";
  c.sprite_tag_funcs = {0x80020000, 0x80010000};
  c.mod_function_entry_funcs = {0x80030000};
  c.cull_bias_sites = {0x80040008, 0x80040004};
  c.cull_nclip_exact_sites = {0xFFFFFFFC};
  c.cull_screen_w_imms = {0x141, 0x140, 0x180};
  c.backdrop_unsquash_funcs = {7};
  c.cull_auto_backdrop = true;
  c.bg2d_init_func = 0x80050000;
  c.cull_guard_pixels = 16;
  c.cull_activation_guard_pixels = 200;
  c.signed_x_bound_sites = {{0x80060010, 0x24020140}, {0x80060000, 0x3C028000}};
  // Both records share an address, so the second word decides the order: 0x0062082A with result 0
  // comes before 0x2862FFFF with result 1.
  c.cull_keep_sites = {{0x80070000, 0x2862FFFF, 1}, {0x80070000, 0x0062082A, 0}};
  c.cull_angle_sites = {{0x80080004, 0x24020040}};
  // The closing boolean is hashed as a whole word, 0 or 1. Sorting by address puts the second site
  // first.
  c.aspect_cone_sites = {{0x80090010, 0x0062082A, 500, 4, 5, 6, 7, false},
                         {0x80090000, 0x2862012C, 300, 1, 2, 3, 31, true}};
  c.aspect_cone_forward_addr = 0x800A0002;
  c.aspect_cone_object_type_offset = 12;
  c.aspect_cone_object_reg = 4;
  c.aspect_cone_x_reg = -1;  // hashed as its 32-bit pattern
  c.aspect_cone_hysteresis_pixels = 3;
  c.aspect_cone_queue_reserve = 2;
  c.aspect_cone_queue_count_addrs = {0x800B0000, 0x800B0002, 0x800B0004};
  c.aspect_cone_queue_capacities = {16, 32, 64};
  c.aspect_cone_queue_type_masks = {1, 2, 4};
  // Patch addresses enter the stream without their segment bits: 0xA0012344 becomes 0x00012344 and
  // 0x80012340 becomes 0x00012340, so the second patch is hashed first. The id and note are not
  // hashed.
  c.patches = {{"b", 0xA0012344, 0x11, 0x22, "note"}, {"a", 0x80012340, 0x33, 0x44, ""}};
  c.load_charge_batch = true;
  // Unlike the plain lists, this one keeps its repeats: the stream holds a count of 3, then
  // 0x800F0000 and 0x80100000 twice.
  c.load_charge_batch_funcs = {0x80100000, 0x800F0000, 0x80100000};
  return c;
}

// The same configuration computed from its own description by a few lines of
// Python: the canonical stream, then FNV-1a.
const char* kPythonHash = R"PY(
import struct
s = bytearray()
def text(t): s.extend(t.encode() + b"\0")
def word(w): s.extend(struct.pack("<I", w & 0xFFFFFFFF))
def plain(name, vals):
    text(name); v = sorted(set(vals)); word(len(v))
    for x in v: word(x)
plain_lists = {
    "sprite_tag_funcs": [0x80010000, 0x80020000],
    "mod_function_entry_funcs": [0x80030000],
    "cull_bias": [0x80040004, 0x80040008],
    "cull_nclip_exact": [0xFFFFFFFC],
    "cull_w_imms": [0x140, 0x141, 0x180],
    "cull_h_imms": [0xE0, 0xF1],
    "backdrop_unsquash": [7],
}
names = ["sprite_tag_funcs", "mod_function_entry_funcs", "cull_bias", "cull_range", "cull_a1",
         "cull_screen_x", "cull_slti", "cull_slti_lower", "cull_bltz", "cull_negsub", "cull_vxrange",
         "cull_depth", "cull_plane_nx", "cull_xclip_load", "cull_nclip_keep", "cull_nclip_exact",
         "cull_branch_keep", "cull_w_imms", "cull_h_imms", "backdrop_x", "backdrop_unsquash"]
text("tarnwheel-overlay-config-v1")
for n in names: plain(n, plain_lists.get(n, []))
text("flags")
for w in [0, 1, 0x80050000, 16, 200]: word(w)
def records(name, rows):
    text(name); word(len(rows))
    for row in sorted(rows):
        for w in row: word(w)
records("signed_x_bounds", [(0x80060000, 0x3C028000), (0x80060010, 0x24020140)])
records("cull_keep", [(0x80070000, 0x0062082A, 0), (0x80070000, 0x2862FFFF, 1)])
records("cull_angle", [(0x80080004, 0x24020040)])
records("aspect_cone", [(0x80090000, 0x2862012C, 300, 1, 2, 3, 31, 1), (0x80090010, 0x0062082A, 500, 4, 5, 6, 7, 0)])
for w in [0x800A0002, 12, 4, -1, 0, 0, 3, 2, 0x800B0000, 0x800B0002, 0x800B0004, 16, 32, 64, 1, 2, 4]: word(w)
records("instruction_patches", [(0x00012340, 0x33, 0x44), (0x00012344, 0x11, 0x22)])
text("load_charge_batch"); word(1)
batch = sorted([0x80100000, 0x800F0000, 0x80100000]); word(len(batch))
for x in batch: word(x)
h = 0x811C9DC5
for b in s: h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
print("%08X" % h)
)PY";

}  // namespace

TEST(OverlayConfigHash, EmptyConfigurationHasTheKnownValue) {
  // A pinned value: any change to the stream's names, order or widths shows up here even if C++
  // and Python were changed alike.
  EXPECT_EQ(overlay_codegen_config_hash(empty_config()), 0xBEAF540Fu);
  // The record's defaults are not empty: the screen-width immediates count.
  EXPECT_NE(overlay_codegen_config_hash(GameConfig{}), 0xBEAF540Fu);
}

TEST(OverlayConfigHash, AgreesWithAnIndependentComputation) {
  std::string out;
  // Asserted, because without a successful run there is no output worth comparing; the captured
  // text is shown on failure.
  ASSERT_EQ(run_program({"python3", "-c", kPythonHash}, &out), 0) << out;
  char want[16];
  // The newline matches the one Python's print adds, so the two outputs can be compared whole.
  snprintf(want, sizeof want, "%08X\n", overlay_codegen_config_hash(rich_config()));
  EXPECT_EQ(out, want);
}

TEST(OverlayConfigHash, OrderRepeatsAndNonCodeFieldsDoNotMatter) {
  const uint32_t base = overlay_codegen_config_hash(rich_config());
  // Changes that must leave the hash alone. In the alias case 0x80012340 becomes 0x00012340, the
  // same physical address, so the stream stays the same.
  const std::pair<const char*, std::function<void(GameConfig&)>> same[] = {
      {"reordered lists and records",
       [](GameConfig& c) {
         std::reverse(c.sprite_tag_funcs.begin(), c.sprite_tag_funcs.end());
         std::reverse(c.cull_bias_sites.begin(), c.cull_bias_sites.end());
         std::reverse(c.signed_x_bound_sites.begin(), c.signed_x_bound_sites.end());
         std::reverse(c.cull_keep_sites.begin(), c.cull_keep_sites.end());
         std::reverse(c.aspect_cone_sites.begin(), c.aspect_cone_sites.end());
         std::reverse(c.patches.begin(), c.patches.end());
         std::reverse(c.load_charge_batch_funcs.begin(), c.load_charge_batch_funcs.end());
       }},
      {"repeats in a plain list", [](GameConfig& c) { c.cull_bias_sites.push_back(0x80040004); }},
      {"patch address alias", [](GameConfig& c) { c.patches[1].address = 0x00012340; }},
      {"patch id and note", [](GameConfig& c) {
         c.patches[0].id = std::string("z");
         c.patches[0].note = std::string("other");
       }},
      {"identity, paths and other lists",
       [](GameConfig& c) {
         // None of these fields is part of the hashed stream, not even native_wide or the call
         // sites, which do hold settings and addresses.
         c.name = "Other";
         c.out_dir = "/elsewhere";
         c.hot_funcs = {1, 2};
         c.discs = {"/d.cue"};
         c.native_wide = false;
         c.dome_call_sites = {3};
       }},
  };
  for (const auto& [what, change] : same) {
    // Each change gets a fresh copy, so the cases cannot add up or cancel out.
    GameConfig c = rich_config();
    change(c);
    EXPECT_EQ(overlay_codegen_config_hash(c), base) << what;
  }
  // Changes that must give another hash. The first repeats an address already in the batch list,
  // which raises its count from 3 to 4, while the same kind of repeat in a plain list was harmless
  // above.
  const std::pair<const char*, std::function<void(GameConfig&)>> different[] = {
      {"repeat in the batch list", [](GameConfig& c) { c.load_charge_batch_funcs.push_back(0x800F0000); }},
      {"patch expected", [](GameConfig& c) { c.patches[0].expected ^= 1; }},
      {"patch replacement", [](GameConfig& c) { c.patches[0].replacement ^= 1; }},
      {"value moved between lists",
       [](GameConfig& c) {
         // Takes 0x80040004 out of one list and puts it in another. The set of addresses overall
         // is unchanged, so only the list names and counts in the stream can tell the two apart.
         c.cull_bias_sites.pop_back();
         c.cull_range_sites.push_back(0x80040004);
       }},
      {"a switch", [](GameConfig& c) { c.cull_auto_screen_x = true; }},
      {"a queue capacity", [](GameConfig& c) { c.aspect_cone_queue_capacities[2] = 65; }},
      {"a cone site threshold", [](GameConfig& c) { c.aspect_cone_sites[0].cosine_threshold = 501; }},
      {"keep result", [](GameConfig& c) { c.cull_keep_sites[0].result = 0; }},
      {"batching off", [](GameConfig& c) { c.load_charge_batch = false; }},
  };
  for (const auto& [what, change] : different) {
    GameConfig c = rich_config();
    change(c);
    EXPECT_NE(overlay_codegen_config_hash(c), base) << what;
  }
}

TEST(OverlayConfigHash, FilesListingTheSameThingsInAnotherOrderHashAlike) {
  // Writes a minimal game.toml, loads it and returns its hash. The body continues the [recompiler]
  // table, so plain keys must come before the first [[recompiler.patch]] header, which opens a
  // table of its own.
  auto project = [](const std::string& body) {
    auto dir = std::make_unique<TempDir>();
    write_text(*dir / "game.toml",
               "[game]\nname = \"G\"\nexe = \"a\"\nload_address = \"80010000\"\ntext_size = \"1000\"\n"
               "[recompiler]\nseeds = \"s\"\n" + body);
    return overlay_codegen_config_hash(TarnwheelV4::load_game_config(*dir / "game.toml"));
  };
  const std::string p1 = "[[recompiler.patch]]\nid = \"one\"\naddress = \"80012340\"\nexpected = \"1\"\nreplacement = \"2\"\n";
  const std::string p2 = "[[recompiler.patch]]\nid = \"two\"\naddress = \"80012380\"\nexpected = \"3\"\nreplacement = \"4\"\n";
  const uint32_t a = project("mod_function_entry_funcs = [\"10\", \"20\"]\n" + p1 + p2);
  // The list is reordered with "20" repeated, and the patches are swapped; neither may matter
  // after loading.
  EXPECT_EQ(project("mod_function_entry_funcs = [\"20\", \"10\", \"20\"]\n" + p2 + p1), a);
  // Dropping "10" must show, which proves that the equality above does not come from the list
  // being ignored.
  EXPECT_NE(project("mod_function_entry_funcs = [\"20\"]\n" + p2 + p1), a);
}

namespace {

// The hash the overlay compile script computes for a game.toml.
std::string script_hash(const fs::path& toml) {
  std::string out;
  // With -c the extra arguments start at sys.argv[1]: first the folder to import compile_overlays
  // from, then the game.toml to hash.
  const std::string code = "import sys, tomllib\nsys.path.insert(0, sys.argv[1])\nimport compile_overlays as c\n"
                           "print('%08X' % c.config_hash(tomllib.load(open(sys.argv[2], 'rb'))))\n";
  // A failed run is reported with its output, which is still returned, so the caller's comparison
  // goes ahead as well.
  EXPECT_EQ(run_program({"python3", "-c", code, (source_dir() / "tarnwheel").string(), toml.string()}, &out), 0)
      << out;
  return out;
}

// Formats a hash just as the script prints it, eight capital digits and a newline.
std::string hex_line(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08X\n", v);
  return text;
}

}  // namespace

TEST(OverlayConfigHash, TheOverlayCompilerNamesTheSameTagFolder) {
  const fs::path demo = fs::path(TARNWHEEL_BINARY_DIR) / "demo/game.toml";
  // The demo's configuration is compared only if it is present in the build folder; the variants
  // below run either way.
  if (fs::exists(demo)) {
    EXPECT_EQ(script_hash(demo), hex_line(overlay_codegen_config_hash(TarnwheelV4::load_game_config(demo))));
  }
  // The empty variant checks that the script fills in the same defaults as the loader. The others
  // cover records listed in descending address order, an explicitly empty list in place of a
  // default one, and patch addresses given through two different segments.
  const char* const variants[] = {
      "",
      "[widescreen]\nnw_hud_corners = true\n[[widescreen.cull.keep]]\naddress = \"0x80012340\"\n"
      "expected = \"0x2862012C\"\nresult = 1\n[[widescreen.cull.keep]]\naddress = \"0x80012300\"\n"
      "expected = \"0x0062082A\"\nresult = 0\n",
      "[widescreen.cull]\nscreen_w_imms = [\"0x180\", \"0x140\"]\nscreen_h_imms = []\n",
      "[[recompiler.patch]]\nid = \"a\"\naddress = \"0xA0012344\"\nexpected = \"0x11\"\nreplacement = \"0x22\"\n"
      "[[recompiler.patch]]\nid = \"b\"\naddress = \"0x80012340\"\nexpected = \"0x33\"\nreplacement = \"0x44\"\n",
  };
  for (const char* tables : variants) {
    // The script reads the very file the loader reads, so a difference in either parsing or
    // hashing would show here.
    GameTomlProject project(tables);
    EXPECT_EQ(script_hash(project.config), hex_line(overlay_codegen_config_hash(project.load()))) << tables;
  }
}
