// The look over TOML text that keeps hostile nesting away from the parser.
#include "config/toml_guard.h"

#include <gtest/gtest.h>

#include "config/user_settings.h"
#include "tests/support/testsupport.h"

using namespace TarnwheelV4;

TEST(TomlGuard, OrdinaryFilesPassHostileOnesDoNot) {
  const std::string deep_array = "a = " + std::string(kTomlMaxNesting + 1, '[');
  const std::string deep_inline = "a = " + std::string(kTomlMaxNesting + 1, '{');
  std::string long_key = "a";
  for (int i = 0; i <= kTomlMaxKeyDotsPerLine; ++i) long_key += ".b";
  std::string floats = "x = [";
  for (int i = 0; i < 1000; ++i) floats += "1.5, ";
  floats += "2.25]\n";
  std::string many_keys;
  for (int i = 0; i < 1000; ++i) many_keys += "a.b.c" + std::to_string(i) + " = 1\n";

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
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(toml_text_within_limits(c.text), c.ok);
  }
}

TEST(TomlGuard, DeeplyNestedSettingsAreAFailedParseNotACrash) {
  tw_test::TempDir dir;
  tw_test::write_text(dir / "settings.toml", "a = " + std::string(200000, '['));
  EXPECT_TRUE(load_user_settings(dir / "settings.toml").parse_failed);
  // A bad byte inside a quoted key made the library read past its buffer.
  tw_test::write_text(dir / "settings.toml", "'\x8d''");
  EXPECT_TRUE(load_user_settings(dir / "settings.toml").parse_failed);
}
