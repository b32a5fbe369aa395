// A complete manifest of the newest format, using every table, read into the
// exact record.
#include <gtest/gtest.h>

#include "mods/mod_packages.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

namespace fs = std::filesystem;

// The digest comes from Python's hashlib, so the reader's own hashing is not compared with itself.
// The path goes in as an argument and needs no quoting, and the cut at 64 drops the line end after
// the hex digits.
std::string python_digest(const fs::path& file) {
  std::string out;
  EXPECT_EQ(tw_test::run_program({"python3", "-c",
                                  "import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
                                  file.string()},
                                 &out),
            0);
  return out.substr(0, 64);
}

// The manifest text and the expected record are both written out by hand; where a value differs
// between them, that is a rule of the reader, such as a default it fills in or a name it maps.
TEST(ManifestComplete, EveryTableIntoTheExactRecord) {
  tw_test::TempDir dir;
  const fs::path root = dir / "complete";
  fs::create_directories(root / "payloads");
  tw_test::write_text(root / "payloads" / "small.bin", "0123456789");
  // One payload of 64 MiB.
  {
    // The inner block frees the 64 MiB again before the reader runs.
    std::string big(64u << 20, '\0');
    // Gives bytes that vary along the file: position 0 gives 0, position 1 gives 2654435761 >> 13
    // = 324027, whose low byte is 0xBB.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    tw_test::write_text(root / "payloads" / "big.bin", big);
  }
  const std::string small_sum = python_digest(root / "payloads" / "small.bin");
  const std::string big_sum = python_digest(root / "payloads" / "big.bin");
  // Each has the form of a SHA-256, 64 lowercase hex digits, and a character of its own, so
  // digests put into the wrong member would show.
  const std::string disc(64, 'd'), exe(64, 'e'), stock(64, '5');

  // Root keys have to stand before the first table header, since TOML gives later keys to the open
  // table. The unknown root key is to be ignored. An option may be named before it is declared: a
  // patch field uses "plain-free", whose table comes further down.
  const std::string text = R"(# every table of the newest format
format_version = 6
id = "complete-mod"
version = "2.1.0-rc.1"
name = "Complete"
author = "Ann and Bo"
author_link = [{ name = "Ann", url = "https://ann.example/" }, { name = "Bo", url = "http://bo.example/x" }]
description = "Everything at once"
license = "MIT"
source_url = "https://src.example/complete"
resolver = "builtin:complete"
save_compatibility = "isolated"
channel = "experimental"
conflicts = ["old-mod", "other.mod"]
unknown_root_key = 1

[[target]]
game_id = "SLUS-00001"
exe_sha256 = ")" + exe + R"("
disc_sha256 = ")" + disc + R"("

[[dependency]]
id = "base"
version = ">=1.2.0"
[[dependency]]
id = "extra"

[[feature]]
id = "speed"
name = "Speed"
author = "Ann"
description = "Faster"
group = "Gameplay"
default_enabled = true
hidden = false
[[feature]]
id = "look"
name = "Look"
hidden = true
channel = "stable"
default_enabled = "yes"

[[option]]
feature = "speed"
id = "factor"
label = "Factor"
description = "How much"
group = "Tuning"
type = "integer"
min = 1
max = 301
step = 4
default = 5
[[option]]
feature = "speed"
id = "cap"
label = "Cap"
type = "integer"
min = 0
max = 1000
default = 500
[[option]]
feature = "speed"
id = "turbo"
label = "Turbo"
type = "boolean"
default = "true"
[[option]]
feature = "look"
id = "palette"
label = "Palette"
type = "choice"
default = "warm"
disabled_by = "plain"
choice = [{ value = "warm", label = "Warm" }, { value = "cold", label = "Cold" }]
[[option]]
feature = "look"
id = "plain"
label = "Plain"
type = "boolean"

[[resource]]
feature = "look"
id = "textures"
label = "Textures"
description = "A folder of textures"
file_patterns = "*.png,*.bmp"
file_description = "Images"
format = "directory"
required = true

[[constraint]]
feature = "speed"
kind = "ordered_integer"
direction = "nondecreasing"
options = ["factor", "cap"]
[[constraint]]
feature = "look"
kind = "requires_feature"
requires_feature = "speed"
requires_option = "turbo"
requires_value = "true"

[[patch]]
feature = "speed"
target = "main_exe"
address = 0x80010000
expected = "DE AD_be ef"
replace = "00 11 22 33"
when_option = "turbo"
when_value = "true"
when = { factor = "9" }
[[patch]]
feature = "speed"
target = "main_exe"
address = 0x80020000
expected = "34 12 02 3c 78 56 42 34"
replace_from = { option = "cap", encoding = "mips_lui_ori_u32", omit_when_default = true }
order = -3
when_integer = { option = "factor", op = "ge", value = 9 }
[[patch]]
feature = "speed"
target = "disc"
offset = 4700
expected = "00000000"
replace_from = { option = "factor", encoding = "u16le", offset = 2, addend = 10 }
[[patch]]
feature = "look"
target = "disc_user"
offset = 2040
expected = "0102030405060708"
fields = [{ offset = 0, replace = "aabb" }, { offset = 4, option = "plain-free", encoding = "u8", addend = 0 }]

[[option]]
feature = "look"
id = "plain-free"
label = "Level"
type = "integer"
min = 0
max = 9
default = 0

[[overlay]]
feature = "look"
target = "disc_raw"
offset = 23520
file = "payloads/small.bin"
sha256 = ")" + small_sum + R"("
expected_sha256 = ")" + stock + R"("
when = { palette = "cold" }
when_feature = { package = "base", feature = "hud", enabled = false }
[[overlay]]
feature = "speed"
target = "disc_user"
offset = 0
file = "./payloads/../payloads/big.bin"
sha256 = ")" + big_sum + R"("
order = 7

[[plugin]]
feature = "speed"
id = "speed-governor"
when_option = "turbo"
when_value = "false"
[[plugin]]
feature = "look"
id = "speed-governor"
order = 2
)";
  tw_test::write_text(root / "manifest.toml", text);

  ModPackage expect;
  expect.format_version = 6;
  expect.id = "complete-mod";
  expect.version = "2.1.0-rc.1";
  expect.name = "Complete";
  expect.author = "Ann and Bo";
  expect.author_links = {{"Ann", "https://ann.example/"}, {"Bo", "http://bo.example/x"}};
  expect.description = "Everything at once";
  expect.license = "MIT";
  // The manifest has no such key; the reader supplies this name beside the source URL.
  expect.source_name = "Project page";
  expect.source_url = "https://src.example/complete";
  expect.resolver = "builtin:complete";
  expect.save_compatibility = "isolated";
  expect.channel = ModChannel::experimental;
  // Origin and root are not in the text either; root is the folder of the manifest file.
  expect.origin = ModPackageOrigin::installed;
  expect.root = root;
  expect.targets = {{"SLUS-00001", exe, disc}};
  // "extra" gives no version and reads as "*".
  expect.dependencies = {{"base", ">=1.2.0"}, {"extra", "*"}};
  expect.conflicts = {"old-mod", "other.mod"};

  ModFeature speed;
  speed.id = "speed";
  speed.name = "Speed";
  speed.author = "Ann";
  speed.description = "Faster";
  speed.group = "Gameplay";
  speed.channel = ModChannel::experimental;  // the package's
  speed.default_enabled = true;
  ModFeature look;
  look.id = "look";
  look.name = "Look";
  look.hidden = true;
  look.channel = ModChannel::stable;
  look.default_enabled = false;  // a text counts as absent
  expect.features = {speed, look};

  ModOption factor;
  factor.feature = "speed";
  factor.id = "factor";
  factor.label = "Factor";
  factor.description = "How much";
  factor.group = "Tuning";
  factor.type = ModOptionType::integer;
  factor.default_value = "5";
  factor.min = 1;
  factor.max = 301;
  factor.step = 4;
  ModOption cap;
  cap.feature = "speed";
  cap.id = "cap";
  cap.label = "Cap";
  cap.group = "General";
  cap.type = ModOptionType::integer;
  cap.default_value = "500";
  cap.max = 1000;
  // No type is set here, so the comparison holds only if a fresh ModOption is a boolean; the same
  // goes for the min and step that cap leaves alone.
  ModOption turbo;
  turbo.feature = "speed";
  turbo.id = "turbo";
  turbo.label = "Turbo";
  turbo.group = "General";
  turbo.default_value = "true";
  ModOption palette;
  palette.feature = "look";
  palette.id = "palette";
  palette.label = "Palette";
  palette.group = "General";
  palette.type = ModOptionType::choice;
  palette.default_value = "warm";
  palette.choices = {{"warm", "Warm"}, {"cold", "Cold"}};
  palette.disabled_by = "plain";
  ModOption plain;
  plain.feature = "look";
  plain.id = "plain";
  plain.label = "Plain";
  plain.group = "General";
  // A boolean option without a default starts as "false".
  plain.default_value = "false";
  ModOption level;
  level.feature = "look";
  level.id = "plain-free";
  level.label = "Level";
  level.group = "General";
  level.type = ModOptionType::integer;
  level.default_value = "0";
  level.max = 9;
  // File order, so level is last: its table stands after the patches.
  expect.options = {factor, cap, turbo, palette, plain, level};

  expect.resources = {{"look", "textures", "Textures", "A folder of textures", "*.png,*.bmp", "Images",
                       "directory", true}};

  // The defaults satisfy the rule: 5 for factor is not above 500 for cap.
  ModConstraint order;
  order.feature = "speed";
  order.kind = ModConstraintKind::ordered_integer;
  order.direction = ModConstraintDirection::nondecreasing;
  order.options = {"factor", "cap"};
  ModConstraint needs;
  needs.feature = "look";
  needs.kind = ModConstraintKind::requires_feature;
  needs.requires_feature = "speed";
  needs.requires_option = "turbo";
  needs.requires_value = "true";
  expect.constraints = {order, needs};

  ModPatch p0;
  p0.feature = "speed";
  p0.target = ModPatchTarget::main_exe;
  p0.offset = 0x80010000;
  // Blanks and underscores are dropped and both letter cases read, so "DE AD_be ef" is four bytes.
  p0.expected = {0xDE, 0xAD, 0xBE, 0xEF};
  p0.replace = {0x00, 0x11, 0x22, 0x33};
  // Both ways of writing a condition end up in one list, with factor first although the text has
  // turbo first. The single when_option and when_value below then hold factor and 9, not the turbo
  // that the manifest writes under those keys. The value 9 is selectable: min 1 plus two steps of
  // 4.
  p0.conditions = {{"factor", "9"}, {"turbo", "true"}};
  p0.when_option = "factor";
  p0.when_value = "9";
  // No order is written, so the patch takes its index in the list, 0; p2 and p3 get 2 and 3 in the
  // same way, while p1 keeps its written -3.
  p0.order = 0;
  ModPatch p1;
  p1.feature = "speed";
  p1.offset = 0x80020000;
  // Two little-endian words, 0x3C021234 and 0x34425678: LUI into r2, then ORI from r2 into r2, the
  // linked pair that the MIPS encoding needs.
  p1.expected = {0x34, 0x12, 0x02, 0x3c, 0x78, 0x56, 0x42, 0x34};
  p1.replace_from_option = "cap";
  p1.replace_from_encoding = ModValueEncoding::mips_lui_ori_u32;
  p1.replace_from_omit_when_default = true;
  p1.has_when_integer = true;
  p1.when_integer_option = "factor";
  p1.when_integer_op = ModIntegerPredicateOp::ge;
  p1.when_integer_value = 9;
  p1.order = -3;
  ModPatch p2;
  p2.feature = "speed";
  // For a patch, "disc" is another name for disc_raw. The four bytes end at 4704, twice 2352,
  // exactly on the end of the second raw sector, so no boundary is crossed.
  p2.target = ModPatchTarget::disc_raw;
  p2.offset = 4700;
  p2.expected = {0, 0, 0, 0};
  p2.replace_from_option = "factor";
  p2.replace_from_encoding = ModValueEncoding::u16le;
  // Bytes 2 and 3 of the guard take the value; with the addend, 1..301 becomes 11..311, which fits
  // 16 bits.
  p2.replace_from_offset = 2;
  p2.replace_from_addend = 10;
  p2.order = 2;
  ModPatch p3;
  p3.feature = "look";
  p3.target = ModPatchTarget::disc_user;
  // 2040 + 8 = 2048, so the guard is the last eight bytes of the first user sector.
  p3.offset = 2040;
  p3.expected = {1, 2, 3, 4, 5, 6, 7, 8};
  // One field is a literal and one is taken from an option; bytes 2, 3 and 5 to 7 of the guard are
  // in neither.
  p3.fields = {{0, {0xaa, 0xbb}, "", ModValueEncoding::u8, 0},
               {4, {}, "plain-free", ModValueEncoding::u8, 0}};
  p3.order = 3;
  expect.patches = {p0, p1, p2, p3};

  ModOverlay o0;
  o0.feature = "look";
  o0.target = ModPatchTarget::disc_raw;
  o0.offset = 23520;
  o0.file = root / "payloads/small.bin";
  o0.sha256 = small_sum;
  o0.expected_sha256 = stock;
  // Not in the manifest: the size is taken from the payload, ten characters long.
  o0.size = 10;
  o0.conditions = {{"palette", "cold"}};
  o0.has_when_feature = true;
  o0.when_feature_package = "base";
  o0.when_feature_id = "hud";
  o0.when_feature_enabled = false;
  o0.order = 0;
  ModOverlay o1;
  o1.feature = "speed";
  o1.target = ModPatchTarget::disc_user;
  // The path keeps the manifest's spelling. fs::path compares element by element without resolving
  // "..", so a tidied path would not be equal.
  o1.file = root / "./payloads/../payloads/big.bin";
  o1.sha256 = big_sum;
  o1.size = 64u << 20;
  o1.order = 7;
  expect.overlays = {o0, o1};

  // Two features may name the same plugin id. The first entry has no order and gets its index 0;
  // the second writes 2.
  expect.plugins = {{"speed", "speed-governor", {{"turbo", "false"}}, 0},
                    {"look", "speed-governor", {}, 2}};

  ModPackage got;
  std::string error;
  ASSERT_TRUE(ModPackageManager::read_manifest(root / "manifest.toml", got, &error)) << error;
  // Member by member first, so a difference names its member.
  EXPECT_EQ(got.format_version, expect.format_version);
  EXPECT_EQ(got.id, expect.id);
  EXPECT_EQ(got.version, expect.version);
  EXPECT_EQ(got.name, expect.name);
  EXPECT_EQ(got.author, expect.author);
  EXPECT_EQ(got.author_links, expect.author_links);
  EXPECT_EQ(got.description, expect.description);
  EXPECT_EQ(got.license, expect.license);
  EXPECT_EQ(got.source_name, expect.source_name);
  EXPECT_EQ(got.source_url, expect.source_url);
  EXPECT_EQ(got.resolver, expect.resolver);
  EXPECT_EQ(got.save_compatibility, expect.save_compatibility);
  EXPECT_EQ(got.channel, expect.channel);
  EXPECT_EQ(got.origin, expect.origin);
  EXPECT_EQ(got.root, expect.root);
  EXPECT_EQ(got.targets, expect.targets);
  EXPECT_EQ(got.dependencies, expect.dependencies);
  EXPECT_EQ(got.conflicts, expect.conflicts);
  EXPECT_EQ(got.features, expect.features);
  // The sizes must agree before the loop, which indexes both lists by got's size.
  ASSERT_EQ(got.options.size(), expect.options.size());
  for (size_t i = 0; i < got.options.size(); ++i) EXPECT_EQ(got.options[i], expect.options[i]) << i;
  EXPECT_EQ(got.resources, expect.resources);
  EXPECT_EQ(got.constraints, expect.constraints);
  ASSERT_EQ(got.patches.size(), expect.patches.size());
  for (size_t i = 0; i < got.patches.size(); ++i) EXPECT_EQ(got.patches[i], expect.patches[i]) << i;
  ASSERT_EQ(got.overlays.size(), expect.overlays.size());
  for (size_t i = 0; i < got.overlays.size(); ++i) EXPECT_EQ(got.overlays[i], expect.overlays[i]) << i;
  EXPECT_EQ(got.plugins, expect.plugins);
  EXPECT_TRUE(got.derived_discs.empty());
  // Catches a difference in a member the list above leaves out, as far as operator== compares it.
  EXPECT_EQ(got, expect);

  ModPackage again;
  // A second read into a fresh record shows that the result does not depend on the first.
  ASSERT_TRUE(ModPackageManager::read_manifest(root / "manifest.toml", again, &error)) << error;
  EXPECT_EQ(again, got);
}

}  // namespace
}  // namespace TarnwheelV4
