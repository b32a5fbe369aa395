// The look over TOML text that keeps hostile nesting away from the parser.
#include "config/toml_guard.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/bios_profile.h"
#include "config/config_loader.h"
#include "config/game_options.h"
#include "config/user_settings.h"
#include "tests/support/testsupport.h"

using namespace TarnwheelV4;

// Checks the TOML guard from two sides: generated texts go straight to toml_text_within_limits and
// toml_text_problem, and written files go through the config loaders, which must turn a refusal
// into a failure. The first function answers yes or no, the second gives the reason as exact text,
// empty when the text passes. Inputs are built from the kTomlMax constants where a limit is
// probed, but the expected messages spell the numbers out, so changing a limit means changing
// those strings too.
TEST(TomlGuard, OrdinaryFilesPassHostileOnesDoNot) {
  const std::string deep_array = "a = " + std::string(kTomlMaxNesting + 1, '[');
  const std::string deep_inline = "a = " + std::string(kTomlMaxNesting + 1, '{');
  // The loop runs to the limit inclusive, so the key ends up with one dot more than
  // kTomlMaxKeyDotsPerLine.
  std::string long_key = "a";
  for (int i = 0; i <= kTomlMaxKeyDotsPerLine; ++i) long_key += ".b";
  // Holds 1,001 dots on one line, each of them a decimal point inside a value. The text must pass,
  // so such dots may not count as key dots.
  std::string floats = "x = [";
  for (int i = 0; i < 1000; ++i) floats += "1.5, ";
  floats += "2.25]\n";
  // Two dots on each of 1,000 lines: harmless, because the dot count starts again on every line.
  std::string many_keys;
  for (int i = 0; i < 1000; ++i) many_keys += "a.b.c" + std::to_string(i) + " = 1\n";

  // In the triple-quoted case with a backslash, the escaped quote leaves just two quotes, which do
  // not close the string. It ends at the next line's three quotes, so the 500 brackets stay text.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"[video]\nrenderer = \"opengl\" # [[[[ not nesting\n", true},
      {"s = \"" + std::string(500, '[') + "\"\n", true},
      {"s = '" + std::string(500, '{') + "'\n", true},
      {"s = \"\"\"\n" + std::string(500, '[') + "\\\"\"\"\n\"\"\"\n", true},
      {"s = '''" + std::string(500, '[') + "'''\n", true},
      {"esc = \"\\\"[[[[\"\n", true},
      {"a = " + std::string(kTomlMaxNesting, '[') + std::string(kTomlMaxNesting, ']') + "\n", true},
      {floats, true},
      {many_keys, true},
      {"when = 1979-05-27T07:32:00.999Z\n", true},
      {deep_array, false},
      {deep_inline, false},
      {long_key + " = 1\n", false},
      {"[" + long_key + "]\n", false},
      // A broken string does not hide what follows it on later lines.
      {"s = \"open\n" + deep_array, false},
      // TOML is UTF-8; a bad byte is refused wherever it sits.
      {"name = \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae\"\n", true},
      {"'\x8d'' = 1\n", false},
      {"s = \"\xc3\"\n", false},            // cut short
      {"s = '\xc0\xaf'\n", false},           // overlong
      {"s = '\xed\xa0\x80'\n", false},      // surrogate
      {"s = '\xf4\x90\x80\x80'\n", false}, // above U+10FFFF
      {"# \xff in a comment\n", false},
      {"s = \"\xe2\x82\"", false},          // cut short at the end of the text
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because some of these texts run to thousands.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(toml_text_within_limits(c.text), c.ok);
  }
}

// The loader must report both files through parse_failed. An exception escaping from it would fail
// the test as well.
TEST(TomlGuard, DeeplyNestedSettingsAreAFailedParseNotACrash) {
  tw_test::TempDir dir;
  tw_test::write_text(dir / "settings.toml", "a = " + std::string(200000, '['));
  EXPECT_TRUE(load_user_settings(dir / "settings.toml").parse_failed);
  // A bad byte inside a quoted key made the library read past its buffer.
  tw_test::write_text(dir / "settings.toml", "'\x8d''");
  EXPECT_TRUE(load_user_settings(dir / "settings.toml").parse_failed);
}

namespace {

// Reserves the full length first, so that a million copies are appended without the string growing
// again and again.
std::string repeat(const std::string& part, size_t count) {
  std::string out;
  out.reserve(part.size() * count);
  for (size_t k = 0; k < count; ++k) out += part;
  return out;
}

}  // namespace

// The counts the TOML library's parse time grows with: each limit is met
// exactly by a file that passes and passed by one more.
TEST(TomlGuard, CountsOfValuesElementsKeysAndHeadersAreBounded) {
  // The comma after the last element is legal TOML and must not count as another element:
  // array_of(3) gives "a = [1, 1, 1, ]", which holds three.
  const auto array_of = [](size_t count) { return "a = [" + repeat("1, ", count) + "]\n"; };
  // Every key brings a value with it, but even 32,769 of them stay below the 65,536 values
  // allowed, so the key limit is the one that answers.
  const auto keys = [](size_t count) {
    std::string out;
    for (size_t k = 0; k < count; ++k) out += "k" + std::to_string(k) + " = 1\n";
    return out;
  };
  // The names are numbered because TOML lets a plain table be defined only once. The brackets are
  // passed in so that one builder makes both [t0] and [[t0]].
  const auto headers = [](size_t count, const char* open, const char* close) {
    std::string out;
    for (size_t k = 0; k < count; ++k) out += std::string(open) + "t" + std::to_string(k) + close + "\n";
    return out;
  };
  std::string inline_keys;
  // The loop alone reaches the key limit and the "last" key goes past it. That key also ends the
  // list without a trailing comma, which TOML 1.0 does not allow in an inline table.
  for (size_t k = 0; k < kTomlMaxKeys; ++k) inline_keys += "k" + std::to_string(k) + " = 1, ";
  inline_keys += "last = 1";
  // Four keys of 16,383 elements each: 65,536 values in all.
  std::string values_at_limit;
  // The array itself counts as a value too: 4 * (16,383 + 1) = 65,536. Each array stays one under
  // the element limit, so only the total is tested, and "b = 1" then tips it over.
  for (int k = 0; k < 4; ++k) values_at_limit += "a" + std::to_string(k) + " = [" + repeat("1,", 16383) + "]\n";
  // In the nested case the outer array holds 8,192 pairs. Counted as one flat array that would be
  // 24,576 elements and too many; counted apart, each array is within the limit.
  struct Case {
    std::string name, text, problem;
  } cases[] = {
      {"array at limit", array_of(kTomlMaxArrayElements), ""},
      {"array over limit", array_of(kTomlMaxArrayElements + 1), "an array holds more than 16384 elements"},
      {"multi-line array with comments",
       "a = [\n" + repeat("  \"x\", # one, two\n", kTomlMaxArrayElements) + "]\n", ""},
      {"nested arrays count apart",
       "a = [" + repeat("[1, 2], ", kTomlMaxArrayElements / 2) + "]\n", ""},
      {"strings hold no elements", "a = [\"" + repeat(",", 100000) + "\"]\n", ""},
      {"values at limit", values_at_limit, ""},
      {"values over limit", values_at_limit + "b = 1\n", "the file holds more than 65536 values"},
      {"keys at limit", keys(kTomlMaxKeys), ""},
      {"keys over limit", keys(kTomlMaxKeys + 1), "the file holds more than 32768 keys"},
      {"inline-table keys count", "a = {" + inline_keys + "}\n", "the file holds more than 32768 keys"},
      {"headers at limit", headers(kTomlMaxTableHeaders, "[", "]"), ""},
      {"headers over limit", headers(kTomlMaxTableHeaders + 1, "[", "]"), "the file holds more than 8192 table headers"},
      {"array-of-tables headers over limit", headers(kTomlMaxTableHeaders + 1, "[[", "]]"),
       "the file holds more than 8192 table headers"},
      {"million elements", array_of(1000000), "an array holds more than 16384 elements"},
  };
  for (const Case& c : cases) {
    // Traced by name, since the longest text is about three megabytes.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toml_text_problem(c.text), c.problem);
  }
}

// Every reader of a player's TOML refuses a file beyond the limits with a
// line that names the file and the limit, without handing it to the library.
TEST(TomlGuard, EveryConfigReaderNamesTheFileAndTheLimit) {
  tw_test::TempDir dir;
  const std::string hostile = "a = [" + repeat("1,", 1000000) + "]\n";
  const std::string limit = "an array holds more than 16384 elements";
  // Turns the outcome into text. A reader that throws nothing yields "accepted", which contains
  // neither the path nor the limit, so the checks below fail with a readable message.
  const auto message_of = [](auto&& read) -> std::string {
    try {
      read();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "accepted";
  };
  struct Reader {
    const char* file;
    // The loaders' results are discarded, so functions that load different things fit one
    // signature.
    std::function<void(const std::filesystem::path&)> read;
  } readers[] = {
      {"game.toml", [](const std::filesystem::path& p) { (void)load_game_config(p); }},
      {"game_options.toml", [](const std::filesystem::path& p) { (void)load_game_options(p); }},
      {"bios.toml", [](const std::filesystem::path& p) { (void)load_bios_config(p); }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.file);
    const auto path = dir / r.file;
    // A well-formed table comes first, so the refusal cannot be put down to the file's opening
    // lines.
    tw_test::write_text(path, "[game]\nname = \"x\"\n" + hostile);
    const std::string message = message_of([&] { r.read(path); });
    // Only the path and the limit are looked for; the wording around them is left to each reader.
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    EXPECT_NE(message.find(limit), std::string::npos) << message;
  }

  const auto settings = dir / "settings.toml";
  tw_test::write_text(settings, "[video]\n" + hostile);
  // This reader throws nothing for a refused file: it sets parse_failed and writes to stderr. The
  // capture must therefore start before the load.
  testing::internal::CaptureStderr();
  const bool failed = load_user_settings(settings).parse_failed;
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
  // Compared whole, so a second line or any extra output fails the test too.
  EXPECT_EQ(line, "tarnwheel: " + settings.string() + ": " + limit + "\n");
}
