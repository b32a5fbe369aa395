// The request readers handlers take their arguments with, the JSON escaper
// and the trace-range parser, over tables of request texts.
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_request.h"

namespace {

TEST(DebugRequest, StringValues) {
  struct Case {
    const char* json;
    const char* key;
    int size;
    const char* want;  // null: absent
  } cases[] = {
      {R"({"cmd":"read","addr":4096})", "addr", 32, "0x1000"},
      {R"({"addr":"4096"})", "addr", 32, "4096"},
      {R"({"addr" : : "0x80010000"})", "addr", 32, "0x80010000"},
      {R"({"p":"a\"b\\c\/d\n\te"})", "p", 32, "a\"b\\c/d\n\te"},
      {R"({"p":"x\u0041y"})", "p", 32, "x\\u0041y"},
      {R"({"p":"ab\q"})", "p", 4, "ab"},  // an unknown escape only while both characters fit
      {R"({"p":"abc\)", "p", 32, "abc"},
      {R"({"p":"unterminated)", "p", 32, "unterminated"},
      {R"({"p":"abcdef"})", "p", 4, "abc"},
      {R"({"p":word,"q":1})", "p", 32, "word"},
      {R"({"p":,"q":1})", "p", 32, ""},
      {R"({"p":})", "p", 32, ""},
      {R"({"p":)", "p", 32, ""},
      {R"({"q":1})", "p", 32, nullptr},
      {R"({"x":"p","p":"second"})", "p", 32, ""},  // the first quoted "p" counts, wherever it is
      {R"({"a":{"p":"nested"}})", "p", 32, "nested"},
      {R"({"p":18446744073709551615})", "p", 32, "0xFFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    char out[64] = "sentinel";
    const char* got = json_get_str(c.json, c.key, out, c.size);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_EQ(got, out);
      EXPECT_STREQ(out, c.want);
    }
  }
  char out[4];
  EXPECT_EQ(json_get_str(R"({"p":1})", "p", out, 0), nullptr);
  EXPECT_EQ(json_get_str(nullptr, "p", out, 4), nullptr);
}

TEST(DebugRequest, NumbersAndAddresses) {
  struct Case {
    const char* json;
    int want;
  } ints[] = {
      {R"({"id":"12"})", 12}, {R"({"id":010})", 8},     {R"({"id":-1})", -1},      {R"({"cmd":"x"})", 0},
      {R"({"id":0x10})", 16}, {R"({"id":"abc"})", 0},  {R"({"id":4294967297})", 1},
  };
  for (const auto& c : ints) EXPECT_EQ(json_get_int(c.json, "id", 0), c.want) << c.json;
  EXPECT_EQ(json_get_int(R"({"n":x})", "n", 77), 77);
  EXPECT_DOUBLE_EQ(json_get_double(R"({"s":".5"})", "s", 1.0), 0.5);
  EXPECT_DOUBLE_EQ(json_get_double(R"({"s":-2.25})", "s", 1.0), -2.25);
  EXPECT_DOUBLE_EQ(json_get_double(R"({"s":x})", "s", 1.0), 1.0);
  EXPECT_EQ(hex_to_u32("4096"), 0x4096u);
  EXPECT_EQ(hex_to_u32("0x1000"), 0x1000u);
  EXPECT_EQ(hex_to_u32("0X8001ABCD"), 0x8001ABCDu);
  EXPECT_EQ(hex_to_u32(""), 0u);
  EXPECT_EQ(hex_to_u32(nullptr), 0u);
}

TEST(DebugRequest, EscapedText) {
  struct Case {
    const char* text;
    size_t size;
    const char* want;
  } cases[] = {
      {"a\tb", 32, "a\\u0009b"},
      {"say \"hi\" \\", 32, "say \\\"hi\\\" \\\\"},
      {"ab\"", 4, "ab"},        // the quote's escape would not fit before the NUL
      {"abc\x01", 8, "abc"},    // nor the six characters of \u0001
      {"", 4, ""},
      {nullptr, 4, ""},
      // Valid UTF-8 goes through; a byte that starts no valid sequence is
      // escaped (a stray continuation, a cut sequence, an overlong form).
      {"caf\xC3\xA9", 32, "caf\xC3\xA9"},
      {"a\xFF" "b", 32, "a\\u00FFb"},
      {"\x80", 32, "\\u0080"},
      {"x\xE2\x82", 32, "x\\u00E2\\u0082"},
      {"\xC0\xAF", 32, "\\u00C0\\u00AF"},
      {"ab\xC3\xA9", 4, "ab"},  // a sequence is never cut
  };
  for (const auto& c : cases) {
    char out[64];
    json_escape_string(out, c.size, c.text);
    EXPECT_STREQ(out, c.want) << (c.text ? c.text : "(null)");
  }
  json_escape_string(nullptr, 8, "x");
  char one[1] = {'z'};
  json_escape_string(one, 0, "x");
  EXPECT_EQ(one[0], 'z');
}

// Addresses are whole hexadecimal numbers of at most 32 bits.
TEST(DebugRequest, HexArguments) {
  struct Case {
    const char* json;
    int found;
    uint32_t value;
  } cases[] = {
      {R"({"addr":"0x80010000"})", 1, 0x80010000u}, {R"({"addr":"1f801070"})", 1, 0x1F801070u},
      {R"({"addr":4096})", 1, 0x1000u},              {R"({"addr":"0x00000000FFFFFFFF"})", 1, 0xFFFFFFFFu},
      {R"({"addr":"zz"})", 0, 0},                    {R"({"addr":"0x12G4"})", 0, 0},
      {R"({"addr":""})", 0, 0},                      {R"({"addr":"0x"})", 0, 0},
      {R"({"addr":"0x100000000"})", 0, 0},           {R"({"addr":"-1"})", 0, 0},
      {R"({"cmd":"x"})", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(json_get_hex(c.json, "addr", &v), c.found) << c.json;
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.json;
    }
  }
}

// What a reply carries is valid UTF-8 whatever bytes went in.
TEST(DebugRequest, RepairedReplyText) {
  const std::string in = "{\"s\":\"ok \xC3\xA9 bad \xFF\x80 cut \xE2\x82\"}";
  const size_t n = json_utf8_repair(in.data(), in.size(), nullptr);
  std::string out(n + 1, '\0');
  json_utf8_repair(in.data(), in.size(), out.data());
  out.resize(n);
  EXPECT_EQ(out, "{\"s\":\"ok \xC3\xA9 bad \\u00FF\\u0080 cut \\u00E2\\u0082\"}");
  EXPECT_EQ(json_utf8_repair("plain", 5, nullptr), 5u);
}

TEST(DebugRequest, TraceRanges) {
  struct Case {
    const char* text;
    int capacity;
    int want;
  } cases[] = {
      {"0x100,0x200; 0x80044580 , 0x80044C80", 8, 2},
      {"0x200,0x100", 8, -1},
      {"0x100,0x200;", 8, -1},
      {"  \t ", 8, 0},
      {"", 8, 0},
      {"1,2;3,4;5,6", 2, -2},
      {"0x100", 8, -1},
      {"-1,5", 8, -1},
      {"1,0x100000000", 8, -1},
      {"1,2 x", 8, -1},
      {"0x1FFFFFF0,0x20000000", 8, -1},  // hi masks to 0: not lo < hi
  };
  for (const auto& c : cases) {
    TraceRange r[8] = {};
    EXPECT_EQ(psx_debug_parse_trace_ranges(c.text, r, c.capacity), c.want) << c.text;
  }
  TraceRange r[2];
  ASSERT_EQ(psx_debug_parse_trace_ranges("0x100,0x200; 0x80044580 , 0x80044C80", r, 2), 2);
  EXPECT_EQ(r[1].lo, 0x44580u);
  EXPECT_EQ(r[1].hi, 0x44C80u);
  EXPECT_EQ(psx_debug_parse_trace_ranges(nullptr, r, 2), -1);
  EXPECT_EQ(psx_debug_parse_trace_ranges("1,2", r, -1), -1);
}

}  // namespace
