// Translation tables: loading TOML files from a game's "translations"
// folder, the language rules and the summary line, through the real entry
// points the front end calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "mods/text_xlate.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

using tw_test::TempDir;
using tw_test::write_text;

// Exercises the translation table loader through the calls a front end makes. Each test writes
// TOML text into a temporary "translations" folder, load() runs text_xlate_init over it and hands
// back what went to stderr, and text_for() then looks a source byte string up by its hash. Results
// are judged from those lookups and from the counts in the summary line. The loaded tables and the
// chosen language outlive a single call, so the fixture clears PSX_LANG around each test and
// finishes with an init on a folder that does not exist.
uint64_t hash_of(const std::vector<uint8_t>& b) { return xlate_source_hash(b.data(), b.size()); }

std::string text_for(const std::vector<uint8_t>& src) {
  std::string text;
  return xlate_table_find(hash_of(src), &text, nullptr) ? text : std::string("<none>");
}

// Writes the files into base/translations and loads them; returns stderr.
std::string load(const TempDir& base, const std::vector<std::pair<std::string, std::string>>& files,
                 const char* lang) {
  std::filesystem::create_directories(base / "translations");
  for (const auto& [name, body] : files) write_text(base / "translations" / name, body);
  testing::internal::CaptureStderr();
  // The files must be on disk by now, because init reads the folder during this call. The capture
  // is already open so that the summary line lands in it.
  text_xlate_init(base.str().c_str(), lang);
  return testing::internal::GetCapturedStderr();
}

class XlateTables : public testing::Test {
 protected:
  // PSX_LANG beats the language passed to init, so a value inherited from the shell would change
  // what the tests load.
  void SetUp() override { unsetenv("PSX_LANG"); }
  void TearDown() override {
    unsetenv("PSX_LANG");
    text_xlate_init("/nonexistent-xlate-base", "en");  // leave nothing armed for the next test
  }
};

// One bad digit or a space rejects the whole record, but an odd last digit is just dropped: "824"
// becomes the single byte 82. With the empty source rejected too, "space" and "odd length" are the
// two records counted.
TEST_F(XlateTables, HexSourcesDecodeOrRejectTheRecord) {
  TempDir base;
  const std::string log = load(base, {{"a.toml", R"(
[[entry]]
src_hex = "8140"
en = "space"
[[entry]]
src_hex = "81 40"
en = "separated"
[[entry]]
src_hex = "81G0"
en = "bad digit"
[[entry]]
src_hex = "824"
en = "odd length"
[[entry]]
src_hex = ""
en = "empty"
)"}}, "en");
  struct Case {
    std::vector<uint8_t> src;
    const char* want;
  } cases[] = {
      {{0x81, 0x40}, "space"},
      {{0x82}, "odd length"},
      {{0x81, 0x47}, "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_for(c.src), c.want);
  EXPECT_NE(log.find("loaded 2 entries"), std::string::npos) << log;
}

// With "fr" active, a present fr key decides alone. An empty string or a number there skips the
// record instead of falling back to en; en is used when fr is absent, as for 8263.
TEST_F(XlateTables, LanguageKeyWinsAndAnEmptyOneSkipsTheRecord) {
  TempDir base;
  load(base, {{"a.toml", R"(
[[entry]]
src_hex = "8260"
en = "A-en"
fr = "A-fr"
[[entry]]
src_hex = "8261"
en = "B-en"
fr = ""
[[entry]]
src_hex = "8262"
en = "C-en"
fr = 7
[[entry]]
src_hex = "8263"
en = "D-en"
[[entry]]
src_hex = "8264"
en = "E-en"
term = "FFFF"
[[entry]]
src_hex = 8265
en = "wrong type"
)"}}, "fr");
  EXPECT_EQ(text_for({0x82, 0x60}), "A-fr");
  EXPECT_EQ(text_for({0x82, 0x61}), "<none>");
  EXPECT_EQ(text_for({0x82, 0x62}), "<none>");
  EXPECT_EQ(text_for({0x82, 0x63}), "D-en");
  // Starts as nul so that ffff below can come only from the lookup.
  XlateTerm term = XlateTerm::nul;
  const std::vector<uint8_t> e{0x82, 0x64};
  ASSERT_TRUE(xlate_table_find(hash_of(e), nullptr, &term));
  EXPECT_EQ(term, XlateTerm::ffff);
}

TEST_F(XlateTables, PsxLangOverridesTheFrontEndAndEmptyLanguageDisarms) {
  TempDir base;
  const char* body = "[[entry]]\nsrc_hex = \"8260\"\nen = \"A-en\"\nde = \"A-de\"\n";
  setenv("PSX_LANG", "de", 1);
  // The argument says "en" while the variable says "de", and the German text wins.
  load(base, {{"a.toml", body}}, "en");
  EXPECT_EQ(text_for({0x82, 0x60}), "A-de");
  unsetenv("PSX_LANG");
  testing::internal::CaptureStderr();
  // Takes no folder, so it works on the one given to the earlier init; base must still exist here.
  // An empty language turns applying off, yet the entries stay loaded with their en text.
  text_xlate_set_language("");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(lang= apply=off)"), std::string::npos) << log;
  EXPECT_EQ(text_for({0x82, 0x60}), "A-en");
}

// Both files define source 8260. The count is of accepted records, not of distinct sources, so it
// reads 2 although a lookup can return one text.
TEST_F(XlateTables, TheLaterFileWinsAndBothCount) {
  TempDir base;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"one.toml", "[[entry]]\nsrc_hex = \"8260\"\nen = \"from one\"\n"},
      {"two.toml", "[[entry]]\nsrc_hex = \"8260\"\nen = \"from two\"\n"},
  };
  const std::string log = load(base, files, "en");
  std::string last;
  // Directory order is unspecified, so the expected winner is found by walking the same folder
  // rather than by assuming that two.toml comes last.
  for (const auto& e : std::filesystem::directory_iterator(base / "translations"))
    last = e.path().filename() == "one.toml" ? "from one" : "from two";
  EXPECT_EQ(text_for({0x82, 0x60}), last);
  EXPECT_NE(log.find("loaded 2 entries"), std::string::npos) << log;
  EXPECT_NE(log.find("from 2 file(s)"), std::string::npos) << log;
}

// One table of each kind, plus a second entry whose ram_addr is 4294967296, or 2^32, where the low
// 32 bits are all zero. The patch is 2 by 1 pixels at two bytes each, hence four bytes in each hex
// string.
const char* kAllKinds = R"(
[[entry]]
src_hex = "82608261"
en = "AB"
ram_addr = 0x80010000
[[entry]]
src_hex = "82628263"
en = "CD"
ram_addr = 4294967296
[[glyph_label]]
addr = 0x80020000
src_hex = "82648265"
en = "EF"
width = 8
[[vram_patch]]
x = 10
y = 20
w = 2
h = 1
src_hex = "01000200"
en_hex = "03000400"
[[msg_sep]]
addr = 0x80030000
)";

TEST_F(XlateTables, TheSummaryLineCountsEveryKind) {
  TempDir base;
  const std::string log = load(base, {{"all.toml", kAllKinds}, {"notes.txt", "not a table"}}, "en");
  // Compares the complete output, so an extra message on stderr would fail too. notes.txt is left
  // out of the file count because it is not a .toml file.
  EXPECT_EQ(log, "[xlate] loaded 2 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 1 file(s) in " +
                     (base / "translations").string() + " (lang=en apply=on)\n");
  EXPECT_EQ(text_for({0x82, 0x62, 0x82, 0x63}), "CD");  // ram_addr 2^32: entry, no in-place message
}

// Under "jp" the labels and patches drop to 0, while entries and the in-place message are still
// counted and lookups still answer.
TEST_F(XlateTables, JapaneseLoadsEntriesButArmsNothing) {
  TempDir base;
  setenv("PSX_LANG", "jp", 1);
  const std::string log = load(base, {{"all.toml", kAllKinds}}, "en");
  EXPECT_NE(log.find("loaded 2 entries + 0 glyph-labels + 0 vram-patches + 1 msg-inplace"), std::string::npos) << log;
  EXPECT_NE(log.find("(lang=jp apply=off)"), std::string::npos) << log;
  EXPECT_EQ(text_for({0x82, 0x60, 0x82, 0x61}), "AB");
}

// VRAM is 1024 by 512 pixels of two bytes. 1022 + 2 = 1024 and 511 + 1 = 512 just fit, while 511 +
// 2 = 513 does not. In the last row en_hex has one byte where 1 by 1 needs two, so the patch
// survives only because fr_hex replaces it.
TEST_F(XlateTables, VramPatchesOutsideVramOrMisshapedAreDropped) {
  struct Case {
    const char* what;
    const char* fields;
    bool kept;
  } cases[] = {
      {"fits at the right edge", "x = 1022\ny = 511\nw = 2\nh = 1\nsrc_hex = \"00000000\"\nen_hex = \"11112222\"", true},
      {"past the right edge", "x = 1000\ny = 0\nw = 30\nh = 1\nsrc_hex = \"00000000\"\nen_hex = \"11112222\"", false},
      {"past the bottom", "x = 0\ny = 511\nw = 1\nh = 2\nsrc_hex = \"00000000\"\nen_hex = \"11112222\"", false},
      {"one pixel short", "x = 0\ny = 0\nw = 2\nh = 1\nsrc_hex = \"00000000\"\nen_hex = \"1111\"", false},
      {"odd byte count", "x = 0\ny = 0\nw = 2\nh = 1\nsrc_hex = \"00000000\"\nen_hex = \"111122\"", false},
      {"no x", "y = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"1111\"", false},
      {"zero width", "x = 0\ny = 0\nw = 0\nh = 1\nsrc_hex = \"\"\nen_hex = \"\"", false},
      {"language pixels win", "x = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"11\"\nfr_hex = \"2222\"", true},
  };
  for (const Case& c : cases) {
    TempDir base;
    const std::string log = load(base, {{"v.toml", std::string("[[vram_patch]]\n") + c.fields + "\n"}}, "fr");
    EXPECT_NE(log.find(c.kept ? "+ 1 vram-patches" : "+ 0 vram-patches"), std::string::npos) << c.what << ": " << log;
  }
}

// Width is measured in source bytes: "82608261" is four bytes, so a width of 3 is refused even
// though it holds two characters. An address of 2^32 has zero low bits and is treated like a
// missing one.
TEST_F(XlateTables, GlyphLabelsNeedAddressSourceTextAndWidth) {
  struct Case {
    const char* what;
    const char* fields;
    bool kept;
  } cases[] = {
      {"complete", "addr = 0x80001000\nsrc_hex = \"8260\"\nen = \"A\"\nwidth = 2", true},
      {"width below the source", "addr = 0x80001000\nsrc_hex = \"82608261\"\nen = \"A\"\nwidth = 3", false},
      {"no address", "src_hex = \"8260\"\nen = \"A\"\nwidth = 2", false},
      {"address low bits 0", "addr = 4294967296\nsrc_hex = \"8260\"\nen = \"A\"\nwidth = 2", false},
      {"no text", "addr = 0x80001000\nsrc_hex = \"8260\"\nwidth = 2", false},
  };
  for (const Case& c : cases) {
    TempDir base;
    const std::string log = load(base, {{"g.toml", std::string("[[glyph_label]]\n") + c.fields + "\n"}}, "en");
    EXPECT_NE(log.find(c.kept ? "+ 1 glyph-labels" : "+ 0 glyph-labels"), std::string::npos) << c.what << ": " << log;
  }
}

TEST_F(XlateTables, BrokenFilesAndMissingFoldersLoadNothing) {
  TempDir base;
  const std::string log = load(base, {
      {"broken.toml", "[[entry]\nsrc_hex = "},
      // Not UTF-8: the library would read outside its buffer reporting it.
      {"bytes.toml", "'n\xde('([e[(\xde(t"},
      {"latin1.toml", "[[entry]]\nsrc_hex = \"8261\"\nen = \"caf\xe9\"\n"},
      {"types.toml", "entry = 5\nglyph_label = \"x\"\nvram_patch = [1, 2]\nmsg_sep = [[1]]\n"},
      {"good.toml", "[[entry]]\nsrc_hex = \"8260\"\nen = \"ok\"\n"},
  }, "en");
  // Two files count: good.toml, and types.toml, which parses but has the wrong type under each key
  // and so adds nothing. The other three are not counted.
  EXPECT_NE(log.find("loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 2 file(s)"),
            std::string::npos) << log;
  testing::internal::CaptureStderr();
  // A missing folder prints nothing but still empties the tables, as the failed lookup of 8260
  // shows.
  text_xlate_init((base / "missing").string().c_str(), "en");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text_for({0x82, 0x60}), "<none>");
}

TEST_F(XlateTables, AFileBeyondTheTomlLimitsIsNamedAndSkipped) {
  TempDir base;
  std::string many;
  // 9000 headers exceed the limit of 8192. The file is dropped whole rather than cut at the limit,
  // so 8260 is not found.
  for (int k = 0; k < 9000; ++k) many += "[[entry]]\nsrc_hex = \"8260\"\nen = \"x\"\n";
  const std::string log = load(base, {{"many.toml", many}, {"good.toml", "[[entry]]\nsrc_hex = \"8261\"\nen = \"ok\"\n"}}, "en");
  EXPECT_NE(log.find("[xlate] " + (base / "translations" / "many.toml").string() +
                     ": the file holds more than 8192 table headers\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("loaded 1 entries"), std::string::npos) << log;
  EXPECT_EQ(text_for({0x82, 0x60}), "<none>");
}

TEST_F(XlateTables, TheSameLanguageDoesNotReload) {
  TempDir base;
  load(base, {{"a.toml", "[[entry]]\nsrc_hex = \"8260\"\nen = \"A-en\"\nit = \"A-it\"\n"}}, "en");
  struct Step {
    const char* lang;
    bool reloads;
    // The steps build on each other: each is compared with the language left by the one before. A
    // null language selects en, which is a change after "it" and therefore reloads.
    const char* text;
  } steps[] = {{"en", false, "A-en"}, {"it", true, "A-it"}, {"it", false, "A-it"}, {nullptr, true, "A-en"}};
  for (const Step& s : steps) {
    testing::internal::CaptureStderr();
    text_xlate_set_language(s.lang);
    const std::string log = testing::internal::GetCapturedStderr();
    // A load prints its summary, so silence means that nothing was reloaded.
    EXPECT_EQ(!log.empty(), s.reloads) << (s.lang ? s.lang : "null") << ": " << log;
    EXPECT_EQ(text_for({0x82, 0x60}), s.text);
  }
}

}  // namespace
}  // namespace TarnwheelV4
