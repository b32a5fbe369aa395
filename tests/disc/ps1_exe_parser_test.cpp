/*
 * Checks the PS-X EXE parser, the decoding of the analysis guard count and the function that
 * narrows an executable to a configured text size. Most inputs are built in memory: ExeFields
 * describes an image, make_exe lays it out as bytes and parse hands these to the parser. Tables
 * then change a few fields at a time and compare the exact message, so a change to the wording or
 * to the order of the checks shows up here. The last test builds a program with a MIPS cross
 * compiler and compares the parsed result with what the linker produced.
 */
#include "disc/ps1_exe_parser.h"

#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

using namespace tw_test;
using Tarnwheel::PS1Executable;
using Tarnwheel::PS1ExeHeader;
using Tarnwheel::PS1ExeParser;

namespace {

// The defaults describe a valid image with 2048 payload bytes at 0x80010000 and the entry point at
// its start, so a test names only what it changes. Designated initializers must follow the order
// of declaration, which matters when fields are added or moved.
struct ExeFields {
  uint32_t pc = 0x80010000;
  uint32_t text_address = 0x80010000;
  uint32_t text_size = 0x800;
  uint32_t bss_address = 0;
  uint32_t bss_size = 0;
  uint32_t gp = 0, stack_base = 0, stack_offset = 0, reserved0 = 0;
  std::string magic = "PS-X EXE";
  uint32_t guard = 0;   // written with the tag when non-zero
  int64_t payload = -1; // payload bytes to append (-1: text_size)
  uint8_t fill = 0x11;
};

// After the 16 bytes for the magic come little-endian words: entry at 16, gp at 20, text address
// at 24 and text size at 28, then two zero words, and from 40 on BSS address and size, stack base
// and offset, and the first reserved word. The guard tag goes to offset 2016 and the payload
// starts at 2048.
Bytes make_exe(const ExeFields& s) {
  ByteBuilder b;
  b.str(s.magic).pad_to(16);
  b.le32(s.pc).le32(s.gp).le32(s.text_address).le32(s.text_size).le32(0).le32(0);
  b.le32(s.bss_address).le32(s.bss_size).le32(s.stack_base).le32(s.stack_offset).le32(s.reserved0);
  b.pad_to(2016);
  if (s.guard) b.str("TARNGRD1").le32(s.guard);
  b.pad_to(2048);
  // A payload count that differs from text_size produces a file whose length contradicts its
  // header.
  b.fill(size_t(s.payload < 0 ? s.text_size : uint64_t(s.payload)), s.fill);
  return b.take();
}

std::optional<PS1Executable> parse(const ExeFields& s, std::string& err) {
  return PS1ExeParser::parse_buffer(make_exe(s), err);
}

}  // namespace

TEST(Ps1ExeParser, FileLevelFailuresNameTheProblem) {
  TempDir dir;
  std::string err;
  EXPECT_FALSE(PS1ExeParser::parse_file(dir / "missing.exe", err));
  EXPECT_EQ(err, "Failed to open file: " + (dir / "missing.exe").string());

  Bytes small = make_exe({.text_size = 4});
  // The minimum is the 2048-byte header plus one 4-byte instruction; cutting the 2052-byte image
  // by one byte lands just below it.
  small.resize(2051);
  write_file(dir / "small.exe", small);
  EXPECT_FALSE(PS1ExeParser::parse_file(dir / "small.exe", err));
  EXPECT_EQ(err, "File too small: 2051 bytes (minimum 2052 bytes)");

  // A directory or a FIFO is refused without reading (a FIFO would block).
  fs::create_directory(dir / "a_dir");
  EXPECT_FALSE(PS1ExeParser::parse_file(dir / "a_dir", err));
  EXPECT_EQ(err, "Failed to open file: " + (dir / "a_dir").string());
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(PS1ExeParser::parse_file(dir / "fifo", err));
  EXPECT_EQ(err, "Failed to open file: " + (dir / "fifo").string());

  // Any file can be chosen: one larger than a full-RAM executable is refused
  // from its size alone (sparse, so nothing big is written).
  write_text(dir / "huge.exe", "PS-X EXE");
  // The maximum is 2048 + 2097152 = 2099200 bytes, a header plus all 2 MB of RAM. Reading 64 GiB
  // before checking the size would exhaust memory or time.
  fs::resize_file(dir / "huge.exe", 64ull << 30);
  EXPECT_FALSE(PS1ExeParser::parse_file(dir / "huge.exe", err));
  EXPECT_EQ(err, "File too large: 68719476736 bytes (maximum 2099200 bytes)");

  write_file(dir / "tiny.exe", make_exe({.text_size = 4}));
  // The message from the refused file is still in err, and a clean parse is expected to leave the
  // string empty.
  err.clear();
  auto exe = PS1ExeParser::parse_file(dir / "tiny.exe", err);
  ASSERT_TRUE(exe) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(exe->text, Bytes(4, 0x11));
}

TEST(Ps1ExeParser, HeaderChecksFirstFailureWins) {
  struct Case {
    const char* what;
    ExeFields fields;
    bool ok;
    std::string error;
  };
  // Boundary rows sit next to each other. Text of 0x200000 bytes at 0x80000000 ends exactly at
  // 0x80200000 and passes, while one byte more is refused for its size. The empty payload row
  // appends 4 bytes so that the buffer passes the minimum length and the zero text size is what
  // gets reported.
  const Case cases[] = {
      {"bad magic", {.magic = "PS-X EXF"}, false, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
      {"magic stops at NUL", {.magic = std::string("AB\0CD", 5)}, false,
       "Invalid magic identifier. Expected 'PS-X EXE', got 'AB'"},
      {"load address 0 stays 0", {.pc = 0x80010000, .text_address = 0}, false,
       "Invalid load address 0x00000000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
      {"KSEG1 load address", {.text_address = 0xA0010000}, false,
       "Invalid load address 0xA0010000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
      {"RAM offset lifted to KSEG0", {.pc = 0x00010000, .text_address = 0x00010000}, true, ""},
      {"empty payload", {.text_size = 0, .payload = 4}, false, "Invalid file size: 0 bytes"},
      {"all of RAM", {.pc = 0x80000000, .text_address = 0x80000000, .text_size = 0x200000}, true, ""},
      {"more than RAM", {.pc = 0x80000000, .text_address = 0x80000000, .text_size = 0x200001}, false,
       "Suspicious file size: 2097153 bytes (> 2MB). PS1 only has 2MB RAM"},
      {"past the end of RAM", {.pc = 0x80100000, .text_address = 0x80100000, .text_size = 0x100004}, false,
       "Load region overflows RAM: 0x80100000-0x80200004 (beyond 0x80200000)"},
      {"entry outside KSEG0", {.pc = 0xBFC00000}, false, "Invalid entry point 0xBFC00000. Must be in KSEG0"},
      {"entry outside the text warns",
       {.pc = 0x80030000},
       true,
       "Warning: Entry point 0x80030000 is outside loaded range [0x80010000, 0x80010800). This may indicate "
       "overlay-based loading."},
      {"payload shorter than the header says", {.payload = 0x7FC}, false,
       "File size mismatch: header specifies 4096 bytes total (2048 + 2048), got 4092"},
      {"payload longer than the header says", {.payload = 0x804}, false,
       "File size mismatch: header specifies 4096 bytes total (2048 + 2048), got 4100"},
  };
  for (const Case& c : cases) {
    std::string err;
    auto exe = parse(c.fields, err);
    // Success and message are compared separately, because an entry point outside the text is
    // accepted and still leaves a warning in err.
    EXPECT_EQ(bool(exe), c.ok) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
  }
  std::string err;
  // The in-memory entry point words the size error differently from the file one.
  EXPECT_FALSE(PS1ExeParser::parse_buffer(Bytes(2051, 0), err));
  EXPECT_EQ(err, "Buffer too small: 2051 bytes (minimum 2052 bytes)");
}

TEST(Ps1ExeParser, NormalisesRamOffsetsIntoKseg0) {
  // Values from 1 to 0x1FFFFF count as RAM offsets and gain 0x80000000, so 0x1FFFFF becomes
  // 0x801FFFFF. Zero and 0x200000 stay as they are. The BSS size is 0, so its odd address is not
  // checked against the text.
  ExeFields s{.pc = 0x10000, .text_address = 0x10000, .bss_address = 0x1FFFFF, .bss_size = 0,
            .gp = 0x200000, .stack_base = 0x1FFFF0, .stack_offset = 1, .reserved0 = 0x1FFF00};
  std::string err;
  auto exe = parse(s, err);
  ASSERT_TRUE(exe) << err;
  const PS1ExeHeader& h = exe->header;
  EXPECT_EQ(h.initial_pc, 0x80010000u);
  EXPECT_EQ(h.text_address, 0x80010000u);
  EXPECT_EQ(h.initial_gp, 0x200000u);  // above the RAM offsets: unchanged
  EXPECT_EQ(h.bss_address, 0x801FFFFFu);
  EXPECT_EQ(h.stack_base, 0x801FFFF0u);
  // The lift goes by the value alone, so even a stack offset of 1 turns into an address.
  EXPECT_EQ(h.stack_offset, 0x80000001u);
  EXPECT_EQ(h.reserved[0], 0x801FFF00u);
  EXPECT_EQ(h.reserved[1], 0u);
}

TEST(Ps1ExeParser, BssPlacement) {
  struct Case {
    const char* what;
    uint32_t bss, size;
    uint32_t zero_from;  // payload offset from which the payload is zero
    std::string error;
  };
  // The text ends at 0x80010800. A BSS at 0x80010400 starts at payload offset 0x400, so zeros from
  // 0x400 on make the overlap acceptable, while zeros from 0x401 leave one non-zero byte at the
  // first BSS address. With size 0 the BSS address is ignored.
  const Case cases[] = {
      {"no BSS", 0x80000000, 0, 0x800, ""},
      {"after the text", 0x80010800, 0x100, 0x800, ""},
      {"before the text", 0x8000F000, 0x2000, 0x800,
       "BSS section [0x8000F000, 0x80011000) begins before code [0x80010000, 0x80010800)"},
      {"inside zero tail", 0x80010400, 0x1000, 0x400, ""},
      {"inside non-zero tail", 0x80010400, 0x1000, 0x401,
       "BSS section [0x80010400, 0x80011400) overlaps non-zero code/data [0x80010000, 0x80010800)"},
  };
  for (const Case& c : cases) {
    Bytes bytes = make_exe({.bss_address = c.bss, .bss_size = c.size});
    // Skips the 2048-byte header; a zero_from of 0x800 is the payload's end and clears nothing.
    std::fill(bytes.begin() + 2048 + c.zero_from, bytes.end(), 0);
    std::string err;
    auto exe = PS1ExeParser::parse_buffer(bytes, err);
    EXPECT_EQ(bool(exe), c.error.empty()) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
  }
  // The record's own check also catches a payload that no longer matches.
  std::string err;
  auto exe = parse({}, err);
  ASSERT_TRUE(exe);
  // The parsed record can be changed by its owner, so validate compares the payload with the
  // header again instead of relying on the earlier parse.
  exe->text.pop_back();
  EXPECT_FALSE(exe->validate(err));
  EXPECT_EQ(err, "Code data size mismatch: header specifies 2048 bytes, got 2047");
}

TEST(Ps1ExeParser, AnalysisGuardCount) {
  struct Case {
    uint32_t count, text_size;
    bool tag;
    uint32_t want;
  };
  // A count needs the tag, must be a multiple of 4 and must leave at least 4 bytes of text: 4096
  // fits in 4100 bytes but not in 4099. The 4100 row is aligned and would fit in 8192 bytes, so it
  // shows that the count has an upper limit as well.
  const Case cases[] = {
      {4096, 4099, true, 0}, {4096, 4100, true, 4096}, {4, 8, true, 4},    {4, 7, true, 0},
      {6, 4096, true, 0},    {4100, 8192, true, 0},    {64, 4096, false, 0},
  };
  for (const Case& c : cases) {
    PS1ExeHeader h{};
    if (c.tag) std::memcpy(h.guard_tag, "TARNGRD1", 8);
    h.guard_bytes = c.count;
    EXPECT_EQ(Tarnwheel::decode_analysis_guard_bytes(h, c.text_size), c.want) << c.count << " " << c.text_size;
  }
  std::string err;
  auto exe = parse({.text_size = 0x1000, .guard = 0x40}, err);
  ASSERT_TRUE(exe) << err;
  EXPECT_EQ(exe->analysis_guard_bytes, 0x40u);
}

TEST(Ps1ExeParser, StaticAnalysisBound) {
  struct Case {
    uint32_t bound;
    uint32_t pc;
    std::string error;  // empty: accepted
    uint32_t size_after;
  };
  // The text is 0x1234 bytes long. A bound of 0x2000 is that size rounded up to a 4 KiB page, so
  // it is accepted without growing anything, while 0x3000 is one page too many. A smaller bound
  // really cuts the text and must be page-aligned. An entry at 0x80011000 is refused for 0x1000
  // because the end of the range is exclusive.
  const Case cases[] = {
      {0x1234, 0x80010000, "", 0x1234},
      {0x2000, 0x80010000, "", 0x1234},
      {0x3000, 0x80010000,
       "game.text_size 0x3000 exceeds PS-X EXE size 0x1234 and is not its canonical page-rounded reservation", 0x1234},
      {0x1000, 0x80010000, "", 0x1000},
      {0x1100, 0x80010000, "truncated game.text_size 0x1100 must be 4 KiB page-aligned", 0x1234},
      {0, 0x80010000, "game.text_size must be nonzero", 0x1234},
      {0x1002, 0x80010000, "game.text_size 0x1002 is not instruction-aligned", 0x1234},
      {0x1F0004, 0x80010000, "game.text_size 0x1F0004 extends past PS1 RAM", 0x1234},
      {0x1000, 0x80011000, "game.text_size 0x1000 excludes entry_pc 0x80011000", 0x1234},
      {0x2000, 0x8000FFFC, "game.text_size 0x2000 excludes entry_pc 0x8000FFFC", 0x1234},
  };
  for (const Case& c : cases) {
    std::string err;
    auto exe = parse({.pc = c.pc, .text_size = 0x1234, .guard = 0x40}, err);
    ASSERT_TRUE(exe) << err;
    // The row with its entry at 0x8000FFFC parses with a warning, which must not be mistaken for
    // output of the bound check.
    err.clear();
    const bool ok = Tarnwheel::apply_static_analysis_bound(*exe, c.bound, err);
    EXPECT_EQ(ok, c.error.empty()) << c.bound;
    EXPECT_EQ(err, c.error) << c.bound;
    // A refused bound must leave the header, the payload and the guard count as they were.
    EXPECT_EQ(exe->header.text_size, c.size_after) << c.bound;
    EXPECT_EQ(exe->text.size(), c.size_after) << c.bound;
    // Only a real cut resets the guard count to 0; the page-rounded bound keeps 0x40.
    EXPECT_EQ(exe->analysis_guard_bytes, c.size_after == 0x1234 ? 0x40u : 0u) << c.bound;
  }
  std::string err;
  auto exe = parse({.text_size = 0x2000}, err);
  ASSERT_TRUE(exe);
  // With the payload and header already in disagreement, the bound is refused even though 0x1000
  // would fit in both.
  exe->text.resize(0x1800);
  EXPECT_FALSE(Tarnwheel::apply_static_analysis_bound(*exe, 0x1000, err));
  EXPECT_EQ(err, "cannot apply analysis bound: EXE payload is 6144 bytes, header is 8192");
  EXPECT_EQ(exe->header.text_size, 0x2000u);
}

// The same parser against what a real linker produces.
TEST(Ps1ExeParser, ReadsCrossToolchainOutput) {
  if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
  TempDir dir;
  std::string out;
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-o", (dir / "prog.exe").string(),
                         "--elf", (dir / "prog.elf").string(), "--psxexe=--guard=0x40",
                         (source_dir() / "tests/guest/exe_fixture.c").string()},
                        &out),
            0)
      << out;
  // A flat dump of the ELF without .bss gives the bytes that the executable's text has to begin
  // with.
  ASSERT_EQ(run_program({"mipsel-linux-gnu-objcopy", "-O", "binary", "--remove-section=.bss",
                         (dir / "prog.elf").string(), (dir / "prog.bin").string()},
                        &out),
            0)
      << out;
  ASSERT_EQ(run_program({"mipsel-linux-gnu-nm", (dir / "prog.elf").string()}, &out), 0) << out;
  // Each nm line looks like "80010000 T _start". The match starts at the space before the name, so
  // the eight hex digits begin ten characters earlier. The surrounding space and newline keep
  // longer names from matching. The lambda reads out by reference, so symbols must be fetched
  // before out is reused.
  auto symbol = [&](const std::string& name) {
    size_t at = out.find(" " + name + "\n");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? 0u : uint32_t(std::stoul(out.substr(at - 10, 8), nullptr, 16));
  };
  const uint32_t start = symbol("_start"), bss_start = symbol("_bss_start"), bss_end = symbol("_bss_end");

  std::string err;
  auto exe = PS1ExeParser::parse_file(dir / "prog.exe", err);
  ASSERT_TRUE(exe) << err;
  EXPECT_EQ(err, "");
  const Bytes image = read_file(dir / "prog.bin");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(exe->header.text_address, 0x80010000u);
  EXPECT_EQ(exe->header.initial_pc, start);
  EXPECT_EQ(exe->header.text_size % 2048, 0u);
  // The text size is a multiple of 2048, so the payload may be longer than the linker's image and
  // only the common beginning is compared.
  ASSERT_GE(exe->text.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), exe->text.begin()));
  EXPECT_EQ(exe->header.bss_address, bss_start);
  EXPECT_EQ(exe->header.bss_size, bss_end - bss_start);
  EXPECT_EQ(exe->header.stack_base, 0x801FFFF0u);
  EXPECT_EQ(exe->analysis_guard_bytes, 0x40u);
  std::string words(exe->text.begin(), exe->text.end());
  EXPECT_NE(words.find("tarnwheel guest"), std::string::npos);
}
