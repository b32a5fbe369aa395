// The translation hook at function dispatch and the fixed-address passes it
// runs, on the real guest RAM with tables loaded from TOML fixtures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "gpu/shared/render_backend.h"
#include "mods/text_xlate.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

using tw_test::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSp = 0x801FFF00;
// Where the copy for a0 is expected: 0x900 below the stack pointer, rounded down to a multiple of
// 8. For kSp that is 0x801FF600.
constexpr uint32_t kCopy = (kSp - 0x900) & ~7u;

class XlateDispatch : public testing::Test {
 protected:
  // Clears the environment, guest RAM and registers. The zeroed RAM also matters to the tests that
  // write a record without a terminator, since the byte after it is then 00.
  void SetUp() override {
    unsetenv("PSX_LANG");
    unsetenv("PSX_XLATE_CAPTURE");
    tw_test::write_file(dir_ / "bios.bin", tw_test::make_bios(3));
    memory_init((dir_ / "bios.bin").c_str());
    ram_ = memory_get_ram_ptr();
    std::memset(ram_, 0, 2u << 20);
    std::memset(&cpu_, 0, sizeof cpu_);
  }
  // The translation state lives outside the fixture, so it is initialised again from a directory
  // that does not exist instead of keeping this test's tables.
  void TearDown() override { text_xlate_init("/nonexistent-xlate-base", "en"); }

  // Writes the same t.toml each time, so a second call within a test replaces the first table. A
  // test that needs an environment setting sets it before this call and clears it afterwards.
  // Messages printed while loading are captured and dropped.
  void tables(const std::string& toml) {
    std::filesystem::create_directories(dir_ / "translations");
    tw_test::write_text(dir_ / "translations" / "t.toml", toml);
    testing::internal::CaptureStderr();
    text_xlate_init(dir_.str().c_str(), "en");
    testing::internal::GetCapturedStderr();
  }
  // The mask turns a guest address into an offset in the 2 MiB of RAM: 0x80020000 becomes 0x20000.
  // The whole range must fit below the end of RAM, as the copy does not wrap.
  void put(uint32_t addr, const Bytes& b) { std::memcpy(ram_ + (addr & 0x1FFFFF), b.data(), b.size()); }
  Bytes at(uint32_t addr, size_t n) const { return Bytes(ram_ + (addr & 0x1FFFFF), ram_ + (addr & 0x1FFFFF) + n); }
  // Registers 4, 5 and 29 are a0, a1 and sp. The others keep what an earlier call left in them,
  // which matters once a test has also filled a2 and a3.
  void call(uint32_t a0, uint32_t a1 = 0, uint32_t sp = kSp) {
    cpu_.gpr[4] = a0, cpu_.gpr[5] = a1, cpu_.gpr[29] = sp;
    text_xlate_on_dispatch(&cpu_, 0x80012345);
  }
  // Calls the hook with no text until the fixed-address passes have run once.
  void run_passes() {
    // A separate, zeroed CPU state keeps the registers in cpu_ out of these calls.
    CPUState idle{};
    for (int i = 0; i < 512; ++i) text_xlate_on_dispatch(&idle, 0);
  }

  TempDir dir_;
  uint8_t* ram_ = nullptr;
  CPUState cpu_{};
};

// "ＡＢＣ" in Shift-JIS, as the game stores it.
const Bytes kAbc = {0x82, 0x60, 0x82, 0x61, 0x82, 0x62};

// The English text is written as full-width Shift-JIS, so "Hi!" becomes 82 67 82 89 81 49. The
// terminator follows the record unless the entry asks for ffff, and the stack pointer must leave
// room: 0x80001000 is accepted and 0x80000FFF is not.
TEST_F(XlateDispatch, ARecordWithAnEntryIsReplacedBelowTheStack) {
  struct Case {
    const char* what;
    const char* entry;  // extra keys of the entry
    Bytes before;       // byte before the record
    Bytes terminator;
    uint32_t sp;
    Bytes want;  // at the copy; empty: a0 unchanged
  } cases[] = {
      {"plain", "", {0x00}, {0x00}, kSp, {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00}},
      {"after a letter", "", {0x41}, {0x00}, kSp, {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00}},
      {"term none still ends in 00", "term = \"none\"", {0x00}, {0x00}, kSp, {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00}},
      {"record ends in ffff", "", {0x00}, {0xFF, 0xFF}, kSp, {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0xFF, 0xFF}},
      {"entry says ffff", "term = \"ffff\"", {0x00}, {0x00}, kSp, {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0xFF, 0xFF}},
      {"sp too low", "", {0x00}, {0x00}, 0x80000FFF, {}},
      {"lowest sp", "", {0x00}, {0x00}, 0x80001000, {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00}},
      {"sp outside RAM", "", {0x00}, {0x00}, 0x9F000000, {}},
  };
  for (const Case& c : cases) {
    // Each row starts from clean RAM and registers; otherwise the copy left by the row before
    // could pass for the new one.
    SetUp();
    // The extra key comes after the other two, so it still belongs to the same entry table.
    tables(std::string("[[entry]]\nsrc_hex = \"826082618262\"\nen = \"Hi!\"\n") + c.entry + "\n");
    put(0x8001FFFF, c.before);
    put(0x80020000, kAbc);
    put(0x80020006, c.terminator);
    call(0x80020000, 0, c.sp);
    if (c.want.empty()) {
      EXPECT_EQ(cpu_.gpr[4], 0x80020000u) << c.what;
      continue;
    }
    const uint32_t copy = (c.sp - 0x900) & ~7u;
    EXPECT_EQ(cpu_.gpr[4], copy) << c.what;
    EXPECT_EQ(at(copy, c.want.size()), c.want) << c.what;
    EXPECT_EQ(at(0x80020000, 6), kAbc) << c.what << ": the source stays";
  }
}

TEST_F(XlateDispatch, ControlBytesAndMissingEntriesLeaveTheRecord) {
  tables("[[entry]]\nsrc_hex = \"826001826182\"\nen = \"X\"\n[[entry]]\nsrc_hex = \"8260826182\"\nen = \"\"\n");
  // The first entry's source equals these bytes up to the final 00, so a missing entry is not the
  // reason that a0 stays.
  put(0x80020000, {0x82, 0x60, 0x01, 0x82, 0x61, 0x82, 0x00});
  call(0x80020000);
  EXPECT_EQ(cpu_.gpr[4], 0x80020000u);
  put(0x80030000, {0x82, 0x60, 0x82, 0x63, 0x82, 0x64, 0x00});
  call(0x80030000);
  EXPECT_EQ(cpu_.gpr[4], 0x80030000u);
}

TEST_F(XlateDispatch, EachRegisterGetsItsOwnCopyAndCopiesAreNotReadAgain) {
  tables("[[entry]]\nsrc_hex = \"826082618262\"\nen = \"A\"\n[[entry]]\nsrc_hex = \"826382648265\"\nen = \"BB\"\n");
  put(0x80020000, kAbc);
  put(0x80030000, {0x82, 0x63, 0x82, 0x64, 0x82, 0x65});
  call(0x80020000, 0x80030000);
  const uint32_t a0 = cpu_.gpr[4], a1 = cpu_.gpr[5];
  EXPECT_EQ(a0, kCopy);
  // The second copy lies 0x208 bytes below the first, at 0x801FF3F8, so the two texts cannot
  // overwrite each other here.
  EXPECT_EQ(a1, (kSp - 0x900 - 0x208) & ~7u);
  EXPECT_EQ(at(a0, 3), (Bytes{0x82, 0x60, 0x00}));
  EXPECT_EQ(at(a1, 5), (Bytes{0x82, 0x61, 0x82, 0x61, 0x00}));
  // A translation table that maps the copy's own bytes must not fire on it.
  tables("[[entry]]\nsrc_hex = \"82618261\"\nen = \"Z\"\n");
  // The new table's source is exactly the "BB" copy, 82 61 82 61. The pointer must stay, or text
  // already translated would be translated again when the game passes it on.
  call(a1 + 0, 0);
  EXPECT_EQ(cpu_.gpr[4], a1);
}

// At fixed addresses the source is matched high byte first, but the replacement is stored low byte
// first: the letter 'a', 0x8281, lands as 81 82. This is the reverse of the copies made for
// register arguments.
TEST_F(XlateDispatch, FixedAddressPasses) {
  tables(R"(
[[glyph_label]]
addr = 0x80040000
src_hex = "8260826182628263"
en = "ab"
width = 9
[[entry]]
src_hex = "826082618262"
en = "Hello"
ram_addr = 0x80050000
[[entry]]
src_hex = "8363836483658366"
en = "X"
term = "none"
ram_addr = 0x80060000
[[msg_sep]]
addr = 0x80070000
)");
  // The trailing 0x77 is a guard: a width of 9 leaves one odd byte after four units, and that byte
  // must not change.
  put(0x80040000, {0x82, 0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x63, 0x77});
  // The 0x55 sits right after the source and is where the terminator must land, as only "Hel" fits
  // into six bytes.
  put(0x80050000, {0x82, 0x60, 0x82, 0x61, 0x82, 0x62, 0x55});
  put(0x80060000, {0x83, 0x63, 0x83, 0x64, 0x83, 0x65, 0x83, 0x66});
  put(0x80070000, {0x20, 0x20});
  run_passes();
  // Width 9 holds four units: the two letters, then full-width spaces.
  EXPECT_EQ(at(0x80040000, 9), (Bytes{0x81, 0x82, 0x82, 0x82, 0x40, 0x81, 0x40, 0x81, 0x77}));
  // Five characters over a 6-byte source: three units and the terminator.
  EXPECT_EQ(at(0x80050000, 7), (Bytes{0x67, 0x82, 0x85, 0x82, 0x8C, 0x82, 0x00}));
  // Term none: only the start is overwritten.
  EXPECT_EQ(at(0x80060000, 8), (Bytes{0x77, 0x82, 0x83, 0x64, 0x83, 0x65, 0x83, 0x66}));
  // The separator is not there yet; it is retried on a later pass.
  EXPECT_EQ(at(0x80070000, 2), (Bytes{0x20, 0x20}));
  // Now the bytes are a full-width space, 0x8140 stored low byte first, and the next run turns
  // them into FF FF. The first run must therefore not have given up on the address.
  put(0x80070000, {0x40, 0x81});
  run_passes();
  EXPECT_EQ(at(0x80070000, 2), (Bytes{0xFF, 0xFF}));
}

// The hex strings hold 16-bit pixels, low byte first and row by row: "0100" is pixel 1 and "1100"
// is 0x11.
const char* kPatch = R"(
[[vram_patch]]
x = 100
y = 50
w = 2
h = 2
src_hex = "0100020003000400"
en_hex = "1100120013001400"
)";

TEST_F(XlateDispatch, VramPatchesApplyOnlyToWholeUploadsOfTheirSource) {
  std::vector<uint16_t> vram(1024 * 512, 0);
  gr_init(vram.data());
  tables(kPatch);
  auto px = [&](int x, int y) { return gr_vram_read(x, y); };
  const uint16_t src[4] = {1, 2, 3, 4};
  // Writes the source block in the same row order: i = 3 goes to column 101, row 51.
  for (int i = 0; i < 4; ++i) gr_vram_write(100 + i % 2, 50 + i / 2, src[i]);
  struct Step {
    int x, y;
    unsigned w;
    int h;
    // The first upload is one pixel wide and cannot cover the two-pixel patch. The second covers
    // it and applies it. The third finds the replacement pixels instead of the source and applies
    // nothing.
    int applied;
  } steps[] = {{100, 50, 1, 2, 0}, {0, 0, 1024, 512, 1}, {0, 0, 1024, 512, 0}};
  for (const Step& s : steps) EXPECT_EQ(text_xlate_vram_upload(s.x, s.y, s.w, s.h), s.applied);
  EXPECT_EQ(px(100, 50), 0x11);
  EXPECT_EQ(px(101, 51), 0x14);
  // "vpatch" applies wherever the source is, whatever the last upload.
  for (int i = 0; i < 4; ++i) gr_vram_write(100 + i % 2, 50 + i / 2, src[i]);
  char out[512];
  ASSERT_GT(text_xlate_debug_json("vpatch", out, sizeof out), 0u);
  // The counter stands at 2 because the earlier upload applied the patch once and this request did
  // so again.
  EXPECT_STREQ(out, "{\"applied_now\":1,\"patches\":[{\"x\":100,\"y\":50,\"w\":2,\"h\":2,\"applied\":2}]}");
  // The renderer was given a pointer into the local vector, so it is detached before the vector
  // goes away.
  gr_init(nullptr);
}

TEST_F(XlateDispatch, CaptureListsUntranslatedTextAndTodoOmitsTheRest) {
  // Capture is switched on only while the tables load, and it stays on for the calls below
  // although the variable is cleared again.
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  tables("[[entry]]\nsrc_hex = \"82a082a282a4\"\nen = \"aiu\"\n");
  unsetenv("PSX_XLATE_CAPTURE");
  put(0x80020000, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4});             // translated kana
  put(0x80030000, {0x82, 0xA9, 0x82, 0xAB, 0x82, 0xAD, 0x82, 0xAF});  // untranslated kana
  put(0x8003FFFF, {0x41, 0x82, 0xB3, 0x82, 0xB5, 0x82, 0xB7});        // after a letter: no capture
  // The record at 0x80030000 is passed twice, which gives the count of 2 below. The one in a1
  // follows the byte 0x41 and must not appear, although a letter in front does not prevent
  // replacement.
  call(0x80030000, 0x80040000);
  call(0x80030000);
  call(0x80020000);
  std::vector<char> out(65536);
  ASSERT_GT(text_xlate_debug_json("todo", out.data(), out.size()), 0u);
  const std::string todo = out.data();
  EXPECT_NE(todo.find("\"count\":2,\"term\":\"nul\",\"xl\":false,\"hex\":\"82a982ab82ad82af\""), std::string::npos) << todo;
  EXPECT_EQ(todo.find("82a082a2"), std::string::npos) << todo;
  EXPECT_EQ(todo.find("82b3"), std::string::npos) << todo;
  ASSERT_GT(text_xlate_debug_json("all", out.data(), out.size()), 0u);
  EXPECT_NE(std::string(out.data()).find("\"xl\":true,\"hex\":\"82a082a282a4\""), std::string::npos) << out.data();
}

TEST_F(XlateDispatch, EveryReportIsJsonAtEveryBufferSize) {
  std::vector<uint16_t> vram(1024 * 512, 0);
  gr_init(vram.data());
  // The language name holds a quote, a backslash and a control character, the three kinds of
  // character JSON needs escaped. The label below uses the same name as a key, so its text needs
  // escaping too.
  setenv("PSX_LANG", "q\"\\\x01z", 1);
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  tables(std::string(kPatch) + "[[glyph_label]]\naddr = 0x80040000\nsrc_hex = \"8260\"\nen = \"x\"\n\"q\\\"\\\\\\u0001z\" = \"a\\\"b\\\\c\\u0002\"\nwidth = 4\n");
  unsetenv("PSX_XLATE_CAPTURE");
  unsetenv("PSX_LANG");
  // Forty different records make the lists longer than the small buffers, so the reports have to
  // be cut short somewhere.
  for (uint32_t i = 0; i < 40; ++i) {
    put(0x80050000 + i * 16, {0x82, uint8_t(0xA0 + i), 0x82, 0xA2, 0x82, 0xA4, 0x83, 0x40});
    call(0x80050000 + i * 16);
  }
  std::string lines;
  const size_t sizes[] = {1, 2, 10, 100, 160, 300, 600, 1000, 4096, 65536};
  std::vector<char> out(65536);
  for (const char* req : {"stats", "vpatch", "glyph", "todo", "all"})
    for (size_t size : sizes) {
      // The buffer is larger than the size passed on, and the filler makes a write past that size
      // visible.
      std::fill(out.begin(), out.end(), '#');
      const size_t n = text_xlate_debug_json(req, out.data(), size);
      // The returned length must stay below the size, which leaves room for a terminator. A length
      // of 0 means no report, and such replies are not handed to the parser.
      ASSERT_LT(n, size) << req << " " << size;
      for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], '#') << req << " wrote past " << size;
      if (n) lines += std::string(out.data(), n) + "\n";
    }
  EXPECT_NE(lines.find("\"lang\":\"q\\\"\\\\\\u0001z\""), std::string::npos) << lines;
  tw_test::write_text(dir_ / "replies.txt", lines);
  std::string py_out;
  // A real JSON parser reads each reply on its own line, so a shortened report must still be
  // complete JSON. This needs python3 on the machine.
  const int rc = tw_test::run_program({"python3", "-c",
                                       "import json,sys\n"
                                       "for l in open(sys.argv[1]): json.loads(l)\n",
                                       (dir_ / "replies.txt").string()},
                                      &py_out);
  EXPECT_EQ(rc, 0) << py_out;
  gr_init(nullptr);
}

// Captures last for the whole process, so this runs last: it fills the map.
TEST_F(XlateDispatch, CaptureStopsAtSixtyThousandRecordsButKeepsCounting) {
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  tables("");
  unsetenv("PSX_XLATE_CAPTURE");
  std::vector<char> out(16u << 20);
  ASSERT_GT(text_xlate_debug_json("stats", out.data(), out.size()), 0u);
  const std::string before = out.data();
  // Earlier tests in the same process may have captured records, so the count starts from what the
  // report says. The 20 is the length of the quoted key with its colon.
  const size_t at_start = std::stoul(before.substr(before.find("\"distinct_captured\":") + 20));
  // Kana records 82 xx 82 yy 82 zz 82 a0, 10 bytes apart, each after a 00.
  const uint32_t first = 0x80100000;
  uint32_t n = 0;
  // The index is written as three digits in base 150, so no two records are alike: i = 22651 gives
  // the digits 1, 1, 1 and the bytes 82 50 82 50 82 50 82 A0.
  auto record = [&](uint32_t i) {
    const uint32_t addr = first + i * 10;
    put(addr, {0x82, uint8_t(0x4F + i % 150), 0x82, uint8_t(0x4F + (i / 150) % 150), 0x82, uint8_t(0x4F + i / 22500),
               0x82, 0xA0, 0x00});
    return addr;
  };
  // Each call passes four records, one per argument register, and the loop runs at least eight
  // records past the cap, so the last ones are certain to be refused.
  for (; at_start + n < 60000 + 8; n += 4) {
    cpu_.gpr[4] = record(n), cpu_.gpr[5] = record(n + 1), cpu_.gpr[6] = record(n + 2), cpu_.gpr[7] = record(n + 3);
    cpu_.gpr[29] = kSp;
    text_xlate_on_dispatch(&cpu_, 0x80012345);
  }
  ASSERT_GT(text_xlate_debug_json("stats", out.data(), out.size()), 0u);
  EXPECT_NE(std::string(out.data()).find("\"distinct_captured\":60000,"), std::string::npos);
  // Registers a2 and a3 still hold the last two records, so those are offered once more and must
  // again be refused, while the first record's count rises to 2.
  call(first);  // the first record, seen again
  ASSERT_GT(text_xlate_debug_json("todo", out.data(), out.size()), 0u);
  const std::string list = out.data();
  EXPECT_NE(list.find("\"addr\":\"80100000\",\"pc\":\"80012345\",\"ra\":\"00000000\",\"len\":8,\"count\":2,"), std::string::npos);
  char last_hex[32];
  const uint32_t i = n - 1;
  // Rebuilds the bytes of the last record with the same arithmetic as above, to show that it is
  // not in the list.
  std::snprintf(last_hex, sizeof last_hex, "82%02x82%02x82%02x82a0", 0x4F + i % 150, 0x4F + (i / 150) % 150, 0x4F + i / 22500);
  EXPECT_EQ(list.find(last_hex), std::string::npos) << "captured past the cap";
}

}  // namespace
}  // namespace TarnwheelV4
