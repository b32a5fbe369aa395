// The chat word filter over a word list of the test's own, the switch, and
// the chat report message read back as JSON.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "net/lobby/vnet_chat_filter.h"

namespace {

// Tests the chat word filter, which overwrites listed words with asterisks, and the builder of the
// JSON message that reports chat lines. The fixture loads this small list before each test and
// passes null afterwards, because the list and the on/off switch are shared by the whole process.
// filtered() and report() wrap the C-style buffers in strings. Report texts are also run through
// JsonCheck, a small parser that shows the escaping yields well-formed JSON.
const char kList[] =
    "darn\n"
    "heck\n"
    "  ~gosh \r\n"
    "\n"
    "~\n"
    "fudge\n"
    "boo\n";

// A strict reader of the JSON subset a report uses (objects, arrays,
// strings, integers): true when the whole text is one well-formed value.
struct JsonCheck {
  // A reference, so the text must outlive the checker.
  const std::string& t;
  // Shared read position. On success each method leaves it just past what it consumed, which lets
  // them call one another.
  size_t i = 0;
  // Chooses by the first character and recurses through seq() for nested values. Anything that is
  // not a bracket or quote must be digits; with none read, i equals start and the result is false.
  bool value() {
    if (i >= t.size()) return false;
    char c = t[i];
    if (c == '{') return seq('}', true);
    if (c == '[') return seq(']', false);
    if (c == '"') return str();
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  }
  // Reads comma-separated items up to the closing bracket, with a string and a colon before each
  // value in an object. A trailing comma fails because another item must follow it.
  bool seq(char close, bool object) {
    ++i;
    if (i < t.size() && t[i] == close) return ++i, true;
    for (;;) {
      if (object && !(str() && i < t.size() && t[i++] == ':')) return false;
      if (!value() || i >= t.size()) return false;
      if (t[i] == close) return ++i, true;
      if (t[i++] != ',') return false;
    }
  }
  bool str() {
    if (i >= t.size() || t[i] != '"') return false;
    for (++i; i < t.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      // Raw control characters are not allowed inside a JSON string, so this catches a builder
      // that forgets to escape them.
      if (c < 0x20) return false;
      if (c == '"') return ++i, true;
      if (c == '\\') {
        if (++i >= t.size()) return false;
        if (t[i] == 'u') {
          if (i + 4 >= t.size()) return false;
          for (int k = 1; k <= 4; ++k)
            if (!isxdigit(static_cast<unsigned char>(t[i + k]))) return false;
          // Stops on the last hex digit; the loop's own increment then steps past it.
          i += 4;
        } else if (!strchr("\"\\/bfnrt", t[i])) {
          return false;
        }
      }
    }
    return false;
  }
};

bool parses_as_json(const std::string& text) {
  JsonCheck c{text};
  // Text left over after the first value also counts as malformed.
  return c.value() && c.i == text.size();
}

class ChatFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before loading, so that a setting from the shell cannot switch the filter off.
    unsetenv("VNET_CHAT_FILTER");
    vnet_chat_filter_test_load(kList);
  }
  void TearDown() override {
    unsetenv("VNET_CHAT_FILTER");
    vnet_chat_filter_test_load(nullptr);
  }
};

// The filter edits its argument in place, so the text is copied into a writable buffer first.
std::string filtered(const std::string& in, int* count = nullptr) {
  char buf[8192];
  snprintf(buf, sizeof buf, "%s", in.c_str());
  int n = vnet_chat_filter_apply(buf, sizeof buf);
  if (count) *count = n;
  return buf;
}

TEST_F(ChatFilter, MasksTable) {
  struct Case {
    const char* in;
    // One asterisk replaces each character, not each byte: four fullwidth letters take twelve
    // bytes and become four asterisks. Separators inside a match are masked too, so "d.a.r.n"
    // gives seven.
    const char* out;
    int matches;
  } cases[] = {
      {"oh darn it", "oh **** it", 1},
      {"DARN", "****", 1},
      {"d4rn", "****", 1},                                   // digit for a letter
      {"h3ck!", "****!", 1},                                 // '!' after the word is a boundary
      {"daaaarnnn", "*********", 1},                         // repeated letters
      {"d.a.r.n", "*******", 1},                             // dots inside a four-letter word
      {"d-a r_n", "*******", 1},
      {"b.o.o", "b.o.o", 0},                                 // three letters: no inner separators
      {"booo", "****", 1},
      {"\xef\xbd\x84\xef\xbd\x81\xef\xbd\x92\xef\xbd\x8e", "****", 1},  // fullwidth
      {"d\xc3\xa1rn", "****", 1},                            // accented letter
      {"darned", "darned", 0},                               // followed by a lowercase letter
      {"darn5", "****5", 1},                                 // digit after: boundary
      {"darnX", "****X", 1},                                 // capital after: boundary
      {"darn, heck.", "****, ****.", 2},
      {"undarn", "undarn", 0},                               // whole word needs a boundary before
      {"ohmygoshwow", "ohmy****wow", 1},                     // substring word, only its letters
      {"goshgosh", "********", 2},
      {"fudge darn", "***** ****", 2},
      {"nothing here", "nothing here", 0},
  };
  // Seven lines give five words: the blank line and the lone "~" are skipped, and the spaces and
  // carriage return around "~gosh" are trimmed. The "~" marks a word that also matches inside
  // others.
  EXPECT_EQ(vnet_chat_filter_word_count(), 5);
  EXPECT_TRUE(vnet_chat_filter_enabled());
  for (const Case& c : cases) {
    int n = -1;
    EXPECT_EQ(filtered(c.in, &n), c.out) << c.in;
    EXPECT_EQ(n, c.matches) << c.in;
  }
}

TEST_F(ChatFilter, UnchangedInputs) {
  // 1,025 code points, broken UTF-8 and a truncated sequence come back as
  // they were; 1,024 code points are still filtered.
  std::string long_text = "darn " + std::string(1020, 'x');
  // Plain ASCII, so bytes equal code points: 5 + 1020 = 1025, one over the limit.
  ASSERT_EQ(long_text.size(), 1025u);
  int n = -1;
  EXPECT_EQ(filtered(long_text, &n), long_text);
  EXPECT_EQ(n, 0);
  long_text.pop_back();
  EXPECT_EQ(filtered(long_text, &n).substr(0, 5), "**** ");
  EXPECT_EQ(n, 1);
  // A lead byte alone, a byte UTF-8 never uses, two bytes of a three-byte sequence, and an
  // overlong form. Each leaves the entire message untouched, "darn" included.
  for (const std::string& broken : {std::string("darn \xc3"), std::string("darn \xff x"),
                                    std::string("darn \xe2\x82"), std::string("darn \xc0\xaf")}) {
    EXPECT_EQ(filtered(broken, &n), broken);
    EXPECT_EQ(n, 0);
  }
  char small[5] = "darn";
  EXPECT_EQ(vnet_chat_filter_apply(small, 4), 0);  // no terminator inside the size
  EXPECT_EQ(vnet_chat_filter_apply(nullptr, 10), 0);
  char out[3];
  // The copy is cut to the buffer before filtering: "he" is no listed word, so nothing is masked
  // and the count is 0.
  EXPECT_EQ(vnet_chat_filter_copy("heck", out, sizeof out), 0);
  EXPECT_STREQ(out, "he");
  char whole[16];
  EXPECT_EQ(vnet_chat_filter_copy("heck", whole, sizeof whole), 1);
  EXPECT_STREQ(whole, "****");
  EXPECT_EQ(vnet_chat_filter_copy(nullptr, whole, sizeof whole), 0);
  EXPECT_STREQ(whole, "");
}

TEST_F(ChatFilter, Switch) {
  struct Case {
    const char* value;
    // "off" leaves the filter on; the values that disable it here are "no", "n", "0" and "False".
    bool on;
  } cases[] = {{"no", false}, {"0", false}, {"False", false}, {"n", false}, {"off", true},
               {"1", true},   {"yes", true}, {"", true}};
  for (const Case& c : cases) {
    setenv("VNET_CHAT_FILTER", c.value, 1);
    // Loaded again after each change of the variable, so that the new value is in force for the
    // checks.
    vnet_chat_filter_test_load(kList);
    EXPECT_EQ(vnet_chat_filter_enabled(), c.on) << c.value;
    EXPECT_EQ(filtered("darn"), c.on ? "****" : "darn") << c.value;
  }
  unsetenv("VNET_CHAT_FILTER");
  // Null selects a list other than the test's own, and that list is not empty.
  vnet_chat_filter_test_load(nullptr);
  EXPECT_TRUE(vnet_chat_filter_enabled());
  EXPECT_GT(vnet_chat_filter_word_count(), 0);
}

std::string report(const std::vector<const char*>& mids, const char* reason, const char* note,
                   const VNetChatReportContext* ctx) {
  char buf[4096];
  int n = vnet_chat_report_build(buf, sizeof buf, mids.data(), int(mids.size()), reason, note, ctx);
  // The builder returns the length written, or 0 when it refuses, which becomes an empty string
  // here.
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

TEST_F(ChatFilter, ReportMessage) {
  VNetChatReportContext ctx{"G \"x\"", "1.0", "psx", "lobby.example", nullptr, "lobby"};
  // Covers the substitutions at once: a null reason becomes "other", the empty id is left out, the
  // null lobby is written as an empty string, and control characters are escaped.
  std::string text = report({"m1", "", "m\n2"}, nullptr, "bad\x01words", &ctx);
  EXPECT_EQ(text,
            "{\"op\":\"chat_report\",\"v\":1,\"reason\":\"other\",\"note\":\"bad\\u0001words\",\"game\":\"G \\\"x\\\"\","
            "\"game_version\":\"1.0\",\"platform\":\"psx\",\"server\":\"lobby.example\",\"lobby\":\"\","
            "\"scope\":\"lobby\",\"mids\":[\"m1\",\"m\\n2\"]}");
  EXPECT_TRUE(parses_as_json(text)) << text;
  // These two check the checker itself: a raw control byte and an unknown escape must both fail.
  EXPECT_FALSE(parses_as_json("{\"a\":\"\x01\"}"));
  EXPECT_FALSE(parses_as_json("{\"a\":\"x\\q\"}"));

  // Seventeen ids: the first sixteen are listed.
  std::vector<std::string> ids;
  for (int i = 1; i <= 17; ++i) ids.push_back("id" + std::to_string(i));
  std::vector<const char*> ptrs;
  // Taken only once ids is complete, since growing the vector could move the strings and leave
  // these pointers dangling.
  for (const auto& s : ids) ptrs.push_back(s.c_str());
  text = report(ptrs, "spam", nullptr, nullptr);
  EXPECT_NE(text.find("\"id16\"]"), std::string::npos) << text;
  EXPECT_EQ(text.find("id17"), std::string::npos);
  EXPECT_NE(text.find("\"reason\":\"spam\",\"note\":\"\",\"game\":\"\""), std::string::npos);
  EXPECT_TRUE(parses_as_json(text)) << text;

  // A long note is cut to 500 bytes, an id to 95, a cut never halves a character.
  std::string note(499, 'n');
  // 499 bytes plus a two-byte character makes 501, so that character is dropped whole and 499
  // remain.
  note += "\xc3\xa9zz";
  std::string id(200, 'i');
  text = report({id.c_str()}, "", note.c_str(), nullptr);
  EXPECT_NE(text.find("\"note\":\"" + std::string(499, 'n') + "\""), std::string::npos);
  EXPECT_NE(text.find("\"mids\":[\"" + std::string(95, 'i') + "\"]"), std::string::npos);

  // Refusals.
  char buf[4096];
  const char* empty[] = {"", nullptr};
  EXPECT_EQ(vnet_chat_report_build(buf, sizeof buf, empty, 2, "x", "", nullptr), 0);
  EXPECT_EQ(vnet_chat_report_build(buf, 63, ptrs.data(), 1, "x", "", nullptr), 0);
  // 120 bytes cannot hold sixteen ids. The report is refused rather than sent with fewer.
  EXPECT_EQ(vnet_chat_report_build(buf, 120, ptrs.data(), 16, "x", "", nullptr), 0);
  EXPECT_EQ(vnet_chat_report_build(buf, sizeof buf, nullptr, 1, "x", "", nullptr), 0);
  EXPECT_EQ(vnet_chat_report_build(buf, sizeof buf, ptrs.data(), 0, "x", "", nullptr), 0);
}

}  // namespace
