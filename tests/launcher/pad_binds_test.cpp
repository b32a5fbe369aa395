// The gamepad mapping store over the PlayStation pad layout and input.ini.
#include <gtest/gtest.h>

#include <string>

#include "launcher/bindings/pad_binds.h"
#include "launcher/bindings/psx_binds.h"
#include "tests/launcher/binds_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// Drives the gamepad mapping store through an input.ini in a temporary directory and compares its
// answers with the text on disk. The helpers turn the store's buffer-filling calls into strings,
// so label, name_of and known show what the store holds, while read_text shows what it wrote. The
// two can differ: loading rewrites the file only in certain cases, and a change may live in memory
// alone. This seed and the default mapping below together are the exact content of a new file.
constexpr char kSeed[] =
    "; Tarnwheel input mapping. PSX buttons are active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>].\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n";

// Tests match these lines byte for byte, including the padding of names to nine characters before
// " = ".
constexpr char kDefaultMapping[] =
    "[mapping]\n"
    "up        = dpup\n"
    "down      = dpdown\n"
    "left      = dpleft\n"
    "right     = dpright\n"
    "triangle  = y\n"
    "circle    = b\n"
    "cross     = a\n"
    "square    = x\n"
    "l1        = leftshoulder\n"
    "l2        = lefttrigger\n"
    "r1        = rightshoulder\n"
    "r2        = righttrigger\n"
    "l3        = leftstick\n"
    "r3        = rightstick\n"
    "start     = start\n"
    "select    = back\n"
    "ls_up     = lefty-\n"
    "ls_down   = lefty+\n"
    "ls_left   = leftx-\n"
    "ls_right  = leftx+\n"
    "rs_up     = righty-\n"
    "rs_down   = righty+\n"
    "rs_left   = rightx-\n"
    "rs_right  = rightx+\n"
    "\n";

// Key numbers follow the line order of the default mapping, counted from zero: up is 0, triangle
// 4, l2 9 and ls_up 16. Reordering those lines would break these values.
enum { UP = 0, DOWN = 1, TRIANGLE = 4, CROSS = 6, SQUARE = 7, L2 = 9, LS_UP = 16 };
constexpr char kGuid[] = "030000005e0400008e02000010010000";

// An empty guid asks for the shared [mapping]; a pad's guid asks for that pad's own map.
std::string label(const fs::path& p, const char* guid, int key) {
  char out[64];
  vui_psx_pad_binds_label(p.c_str(), guid, key, out, sizeof out);
  return out;
}

// Yields an empty string for a pad without a stored name.
std::string name_of(const fs::path& p, const char* guid) {
  char out[64];
  vui_psx_pad_binds_name(p.c_str(), guid, out, sizeof out);
  return out;
}

struct Known {
  std::string guid, label;
};
// Walks the indexes from zero until the store reports no entry. The order is the store's slot
// order, which the slot tests rely on; both buffers are reused, so each entry is copied into
// strings.
std::vector<Known> known(const fs::path& p) {
  std::vector<Known> v;
  char g[48], l[96];
  for (int i = 0; vui_psx_pad_binds_known_at(p.c_str(), i, g, sizeof g, l, sizeof l); ++i) v.push_back({g, l});
  return v;
}

}  // namespace

TEST(PadBinds, NewFileIsTheSeedAndTheDefaultMapping) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  vui_psx_pad_binds_init(p.c_str());
  EXPECT_EQ(read_text(p), std::string(kSeed) + kDefaultMapping);
  EXPECT_EQ(vui_psx_pad_binds_known_count(p.c_str()), 0);
  // A pad the store has never seen still gets a deadzone, 10.
  EXPECT_EQ(vui_psx_pad_binds_deadzone(p.c_str(), kGuid), 10);
}

// Most inputs carry a stick line such as ls_up, because a mapping without one is itself a reason
// to rewrite and would hide what the case is about.
TEST(PadBinds, LoadRewritesOnlyWhenItMust) {
  const struct {
    const char* name;
    const char* file;
    bool rewritten;
    int key;
    const char* shown;
  } cases[] = {
      {"up and down on dpdown heal", "[mapping]\nup = dpdown\ndown = dpdown\nls_up = lefty-\n", true, UP, "dpup"},
      {"neighbour moved away: no heal", "[mapping]\nup = dpdown\ndown = a\nls_up = lefty-\n", false, UP, "dpdown"},
      {"no stick lines", "[mapping]\nup = dpup\n", true, UP, "dpup"},
      {"one stick line and nothing to heal", "; mine\n[Mapping]\nCROSS=b\n  rs_left = rightx-\n", false, CROSS, "b"},
      {"first source of a list, lowered", "[mapping]\ncross = DPDOWN, A\nls_up = lefty-\n", false, CROSS, "dpdown"},
      {"disabled is unbound", "[mapping]\nl2 = disabled\nls_up = lefty-\n", false, L2, "lefttrigger"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = dir / "input.ini";
    write_text(p, c.file);
    vui_psx_pad_binds_init(p.c_str());
    // Any difference from the input counts as a rewrite, so an untouched file must match to the
    // byte, with its comments, spacing and letter case.
    EXPECT_EQ(read_text(p) != c.file, c.rewritten) << c.name;
    // An unbound key shows its default source, so l2 = disabled reads as lefttrigger here although
    // the file is left alone.
    EXPECT_EQ(label(p, "", c.key), c.shown) << c.name;
  }
}

TEST(PadBinds, RewriteSpellsUnboundNoneAndKeepsForeignLines) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  write_text(p,
             "; my notes\n[controller]\nenabled = false\n\ndeadzone = 9000\n[mapping]\n; gone\n"
             "cross = disabled\nsquare = NONE\n[Other]\nx = 1\n[gamepads]\n[mapping.ABC]\nname = n\n");
  vui_psx_pad_binds_init(p.c_str());  // no stick lines: rewritten
  const std::string text = read_text(p);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Lines outside the mapping sections keep their order and values, but the blank line inside
  // [controller] is gone.
  EXPECT_EQ(text.rfind("; my notes\n[controller]\nenabled = false\ndeadzone = 9000\n[Other]\nx = 1\n[gamepads]\n", 0),
            0u)
      << text;
  EXPECT_NE(text.find("[mapping]\nup        = dpup\n"), std::string::npos);
  EXPECT_NE(text.find("cross     = none\nsquare    = none\n"), std::string::npos);
  // The [mapping] section is written anew, so a comment inside it is lost, unlike the one at the
  // top of the file.
  EXPECT_EQ(text.find("; gone"), std::string::npos);
  // The pad named in its own section is listed in [gamepads] and lowered.
  EXPECT_NE(text.find("[gamepads]\nabc = n\n\n[mapping]"), std::string::npos) << text;
  // The pad's deadzone is 10, not the 9000 that stays in [controller].
  EXPECT_NE(text.find("[mapping.abc]\ndeadzone  = 10\nname_custom = 0\nup        = dpup\n"), std::string::npos);
}

TEST(PadBinds, BindingANewPadCreatesItsMapFromTheSharedMapping) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  // triangle differs from its default y, so a map copied from [mapping] can be told from one built
  // from defaults. The stick line keeps loading from rewriting the file.
  write_text(p, "[mapping]\ntriangle = x\nls_up = lefty-\n");
  vui_psx_pad_binds_set(p.c_str(), kGuid, SQUARE, VUI_PAD_SRC_BUTTON, 0, 0);
  vui_psx_pad_binds_set(p.c_str(), kGuid, LS_UP, VUI_PAD_SRC_AXIS, 3, -1);
  // Source kind 7 leaves the key unbound: the file gets l2 = none, while the label falls back to
  // lefttrigger.
  vui_psx_pad_binds_set(p.c_str(), kGuid, L2, 7, 0, 0);
  EXPECT_EQ(label(p, kGuid, SQUARE), "a");
  EXPECT_EQ(label(p, kGuid, TRIANGLE), "x") << "the [mapping] value at creation";
  EXPECT_EQ(label(p, kGuid, LS_UP), "righty-");
  EXPECT_EQ(label(p, kGuid, L2), "lefttrigger") << "unbound in the map shows the shared source";
  std::string text = read_text(p);
  EXPECT_EQ(text.find("[gamepads]\n"), std::string::npos) << "not listed until named";
  EXPECT_NE(text.find(std::string("[mapping.") + kGuid + "]\ndeadzone  = 10\nname_custom = 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("square    = a\n"), std::string::npos);
  EXPECT_NE(text.find("l2        = none\n"), std::string::npos);
  // Remembering the pad supplies its name, which puts it into [gamepads], and sets its deadzone to
  // 25.
  vui_psx_pad_binds_remember(p.c_str(), kGuid, "Xbox 360 Controller", 25);
  text = read_text(p);
  EXPECT_NE(text.find(std::string("[gamepads]\n") + kGuid + " = Xbox 360 Controller\n\n[mapping]\n"),
            std::string::npos);
  EXPECT_EQ(vui_psx_pad_binds_deadzone(p.c_str(), kGuid), 25);
  // Reset goes to the pad defaults, not to the [mapping] values.
  vui_psx_pad_binds_reset(p.c_str(), kGuid);
  EXPECT_EQ(label(p, kGuid, TRIANGLE), "y");
}

// Three pads take slots 0 to 2 in the order they are remembered, and the later steps rename,
// delete and replace them in that state.
TEST(PadBinds, NamesLabelsAndSlots) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  const char* g1 = "0300000000000000aaaaaaaa11111111";
  const char* g2 = "0300000000000000bbbbbbbb22222222";
  const char* g3 = "abc";
  vui_psx_pad_binds_remember(p.c_str(), g1, "Gamepad", -1);
  vui_psx_pad_binds_remember(p.c_str(), g2, "Pad Two", 150);
  vui_psx_pad_binds_remember(p.c_str(), g3, "", 5);
  EXPECT_EQ(name_of(p, g1), "") << "\"Gamepad\" names nothing";
  // 150 is limited to 100.
  EXPECT_EQ(vui_psx_pad_binds_deadzone(p.c_str(), g2), 100);
  auto k = known(p);
  ASSERT_EQ(k.size(), 3u);
  // An unnamed pad is labelled with the last eight characters of its guid; the three-character
  // guid gets plain "Controller". The literal is split because a hex escape would otherwise
  // swallow the digits after it.
  EXPECT_EQ(k[0].label, "Controller \xE2\x80\xA6" "11111111");
  EXPECT_EQ(k[1].label, "Pad Two");
  EXPECT_EQ(k[2].label, "Controller");

  // A player-chosen name survives the device's own name.
  vui_psx_pad_binds_rename(p.c_str(), g2, "Couch pad");
  // The device reports its own name again, which must not undo the rename. The deadzone of -1
  // leaves the stored 100 alone, as the check after the reload confirms.
  vui_psx_pad_binds_remember(p.c_str(), g2, "Pad Two", -1);
  EXPECT_EQ(name_of(p, g2), "Couch pad");
  EXPECT_EQ(vui_psx_pad_binds_name_is_custom(p.c_str(), g2), 1);
  vui_psx_pad_binds_save_profile(p.c_str(), g1, "Gamepad", 0, -1);
  EXPECT_EQ(name_of(p, g1), "Gamepad") << "a profile stores any name";

  // A deleted slot goes to the next new pad.
  vui_psx_pad_binds_delete(p.c_str(), g1);
  // Searching for the bare guid covers both places that can hold it, the [gamepads] line and the
  // pad's own section.
  EXPECT_EQ(read_text(p).find(g1), std::string::npos);
  vui_psx_pad_binds_remember(p.c_str(), "fresh0000000000000000000000000000", "New", -1);
  k = known(p);
  ASSERT_EQ(k.size(), 3u);
  // The new pad sits at index 0, where g1 was, instead of after the two remaining pads.
  EXPECT_EQ(k[0].guid, "fresh0000000000000000000000000000");

  // The store reads back what it wrote.
  vui_psx_pad_binds_init(p.c_str());
  EXPECT_EQ(name_of(p, g2), "Couch pad");
  EXPECT_EQ(vui_psx_pad_binds_deadzone(p.c_str(), g2), 100);
  EXPECT_EQ(known(p).size(), 3u);
}

TEST(PadBinds, SeventeenthPadIsDroppedAtTheNextRewrite) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  std::string text = "[mapping]\nls_up = lefty-\n[gamepads]\n";
  // Makes pad100 to pad116, one more than the 16 the store holds.
  for (int i = 0; i < 17; ++i) text += "pad" + std::to_string(100 + i) + " = Pad " + std::to_string(i) + "\n";
  write_text(p, text);
  EXPECT_EQ(vui_psx_pad_binds_known_count(p.c_str()), 16);
  EXPECT_EQ(read_text(p), text) << "nothing to heal, nothing written";
  // The deadzone change forces a rewrite from the 16 pads in memory, so pad115, the sixteenth,
  // survives and pad116 disappears from the file.
  vui_psx_pad_binds_remember(p.c_str(), "pad100", "", 20);
  const std::string after = read_text(p);
  EXPECT_NE(after.find("pad115 = Pad 15\n"), std::string::npos);
  EXPECT_EQ(after.find("pad116"), std::string::npos);
}

TEST(PadBinds, GuidsAndNamesCannotBreakTheFile) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  // Written as it stands, this guid would close its section header and open another, so the store
  // refuses the pad.
  vui_psx_pad_binds_remember(p.c_str(), "abc]\n[mapping", "x", -1);
  EXPECT_EQ(vui_psx_pad_binds_known_count(p.c_str()), 0);
  vui_psx_pad_binds_remember(p.c_str(), "abcd", "two\nlines = yes", -1);
  // The line break becomes a space and the equals sign stays, so reading must split an entry at
  // its first equals sign.
  EXPECT_EQ(name_of(p, "abcd"), "two lines = yes");
  vui_psx_pad_binds_init(p.c_str());
  // Had the line break reached the file, "lines = yes" would have come back as a second pad.
  EXPECT_EQ(known(p).size(), 1u);
}

TEST(PadBinds, ExistingFileItCannotReadIsNeverReplaced) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  binds_test::make_oversized(p);
  vui_psx_pad_binds_init(p.c_str());
  vui_psx_pad_binds_set(p.c_str(), kGuid, CROSS, VUI_PAD_SRC_BUTTON, 1, 0);
  EXPECT_TRUE(binds_test::still_oversized(p));
  // Button 1 is b while the default for cross is a, so this label can only come from the change
  // just made.
  EXPECT_EQ(label(p, kGuid, CROSS), "b") << "the change lives in memory";

  // A failed write keeps the old file.
  const fs::path q = dir / "q" / "input.ini";
  fs::create_directories(q.parent_path());
  vui_psx_pad_binds_init(q.c_str());
  const std::string before = read_text(q);
  {
    // The seed alone is longer than 100 bytes, so the rewrite cannot complete. The inner scope
    // confines the limit to this one call.
    binds_test::FileSizeLimit limit(100);
    vui_psx_pad_binds_set(q.c_str(), kGuid, CROSS, VUI_PAD_SRC_BUTTON, 1, 0);
  }
  EXPECT_EQ(read_text(q), before);
}

// The file name replaces whatever follows the last slash of the base. A base that is null or has
// no slash gives the file name alone, and an empty file name gives an empty path.
TEST(PadBinds, SiblingPath) {
  const struct {
    const char* base;
    const char* file;
    const char* want;
  } cases[] = {
      {"/home/p/keybinds.ini", "input.ini", "/home/p/input.ini"},
      {"keybinds.ini", "input.ini", "input.ini"},
      {nullptr, "input.ini", "input.ini"},
      {"/a/", "input.ini", "/a/input.ini"},
      {"/a/b", "", ""},
  };
  for (const auto& c : cases) {
    // The buffer starts with other text, so a call that left it untouched would fail even where an
    // empty result is expected.
    char out[64] = "junk";
    vui_pad_binds_sibling_path(c.base, c.file, out, sizeof out);
    EXPECT_STREQ(out, c.want);
  }
  // Five bytes hold four characters and the terminator, so "/abc/input.ini" is cut to "/abc".
  char small[5];
  vui_pad_binds_sibling_path("/abc/x", "input.ini", small, sizeof small);
  EXPECT_STREQ(small, "/abc");
}
