// Persistent game options: the game_options.toml reader and the runtime
// module that restores values at start and saves them at exit.
#include "config/game_options.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>

#include "core/machine/memory.h"
#include "tests/support/testsupport.h"

using namespace TarnwheelV4;
using tw_test::read_text;
using tw_test::TempDir;
using tw_test::write_text;
namespace fs = std::filesystem;

namespace {

// The module's function returns the length of the whole JSON text even when the buffer is too
// small, so comparing it with strlen proves that nothing was cut off at 8192 bytes.
std::string debug_json() {
  char buf[8192];
  int n = game_options_debug_json(buf, sizeof buf);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
  return buf;
}

// Arms the options the way the front end does from game_options.toml.
void arm(const fs::path& file, const std::vector<GameOption>& options) {
  // The module takes parallel arrays, so index i in every array describes the same option. The
  // name pointers are borrowed from the strings in options and are valid only as long as that
  // vector lives. An option without a range gets the full int32_t span, which no one- or two-byte
  // value can leave.
  std::vector<uint32_t> addrs;
  std::vector<uint8_t> sizes;
  std::vector<const char*> names;
  std::vector<int32_t> mins, maxs;
  for (const GameOption& o : options) {
    addrs.push_back(o.addr);
    sizes.push_back(static_cast<uint8_t>(o.size));
    names.push_back(o.name.c_str());
    mins.push_back(o.has_range ? static_cast<int32_t>(o.min) : INT32_MIN);
    maxs.push_back(o.has_range ? static_cast<int32_t>(o.max) : INT32_MAX);
  }
  game_options_configure(file.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(),
                         maxs.data(), static_cast<int>(options.size()));
}

// One case of each kind: a byte with a range from 0, a two-byte value without a range, and a byte
// whose range leaves out 0. All three lie within the 0x40 bytes at RAM offset 0x10000 that the
// save tests clear.
const std::vector<GameOption> kOptions = {
    {"speed", 0x80010000, 1, 0, true, 0, 100},
    {"volume", 0x80010010, 2, 0, false, 0, 0},
    {"mode", 0x80010020, 1, 0, true, 1, 3},
};

// Addresses appear with and without the 0x prefix. "speed" has only a max and "volume" only a min,
// to show that max alone decides whether there is a range.
const char kOptionsToml[] =
    "[[option]]\nname = \"speed\"\naddr = \"0x80010000\"\nsize = 1\nmax = 100\n"
    "init_store_pc = \"8003ABCD\"\n"
    "[[option]]\nname = \"volume\"\naddr = \"80010010\"\nsize = 2\nmin = 5\n"
    "[[option]]\nname = \"mode\"\naddr = \"0x80010020\"\nsize = 1\nmin = 1\nmax = 3\n";

}  // namespace

TEST(GameOptionsToml, ReadsEntriesInOrder) {
  TempDir dir;
  write_text(dir / "game_options.toml", kOptionsToml);
  std::vector<GameOption> opts = load_game_options(dir / "game_options.toml");
  // ASSERT stops the test here on a wrong count, since the lines below index the vector.
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0].name, "speed");
  EXPECT_EQ(opts[0].addr, 0x80010000u);
  EXPECT_EQ(opts[0].init_store_pc, 0x8003ABCDu);
  // With max = 100 and no min, the range is 0 to 100.
  EXPECT_TRUE(opts[0].has_range);
  EXPECT_EQ(opts[0].min, 0);
  EXPECT_EQ(opts[0].max, 100);
  EXPECT_EQ(opts[1].size, 2u);
  EXPECT_FALSE(opts[1].has_range);  // a min without max gives no range
  EXPECT_EQ(opts[1].min, 0);
  EXPECT_EQ(opts[2].min, 1);

  // An empty path, a missing file and a file without [[option]] entries all mean "no options" and
  // must not throw.
  EXPECT_TRUE(load_game_options("").empty());
  EXPECT_TRUE(load_game_options(dir / "missing.toml").empty());
  write_text(dir / "other.toml", "[game]\nname = \"x\"\n");
  EXPECT_TRUE(load_game_options(dir / "other.toml").empty());
}

TEST(GameOptionsToml, FirstBadEntryFailsTheWholeLoad) {
  // The last case puts a valid entry before the bad one: the load must throw for "e" and not
  // return just "ok".
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[[option]]\nname = \"a\"\naddr = \"0x10\"\nsize = 3\n",
       "game_options [[option]] 'a' size must be 1 or 2: 3"},
      {"[[option]]\nname = \"b\"\naddr = \"0x10\"\nsize = 1\nmin = 5\nmax = -2\n",
       "game_options 'b' max (-2) < min (5)"},
      {"[[option]]\nname = \"c\"\naddr = \"zz\"\nsize = 1\n",
       "config field 'game_options [[option]] 'c' addr': expected hex string, got 'zz' (stoul)"},
      {"[[option]]\nname = \"d\"\naddr = \"0x10\"\nsize = 1\ninit_store_pc = \"\"\n",
       "config field 'game_options 'd' init_store_pc': expected hex string, got '' (stoul)"},
      {"[[option]]\nname = \"ok\"\naddr = \"0x10\"\nsize = 2\n"
       "[[option]]\nname = \"e\"\naddr = \"0x11\"\nsize = 0\n",
       "game_options [[option]] 'e' size must be 1 or 2: 0"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // All cases share the same checks, so the trace tells which TOML text failed.
    SCOPED_TRACE(c.text);
    write_text(dir / "game_options.toml", c.text);
    try {
      load_game_options(dir / "game_options.toml");
      // Without this, a load that wrongly succeeds would skip the catch block and the case would
      // pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Missing keys and wrong types are the TOML library's own errors.
  write_text(dir / "game_options.toml", "[[option]]\naddr = \"0x10\"\nsize = 1\n");
  EXPECT_ANY_THROW(load_game_options(dir / "game_options.toml"));
  write_text(dir / "game_options.toml", "[[option]]\nname = \"x\"\naddr = 16\nsize = 1\n");
  EXPECT_ANY_THROW(load_game_options(dir / "game_options.toml"));
}

TEST(GameOptionsRuntime, RestoresSavedValuesWhereTheGameStoresThem) {
  TempDir dir;
  const fs::path file = dir / "game.options";
  write_text(file,
             "# comment\n"
             "format_version=1\n"
             "speed=0x20\n"
             "volume =7\n"   // the blank belongs to the key: no match
             "mode=9\n"      // outside 1..3: rejected
             "nobody=4\n"
             "no equals sign\n"
             "\n");
  arm(file, kOptions);
  // The call gets the address and the value the game is about to store, and returns the value to
  // use in its place. The saved 0x20 is read as hex, 32, which is inside 0..100. The next two
  // calls reach the same RAM byte through other address segments and get the saved value again, so
  // a restore is not used up by the first store.
  EXPECT_EQ(psx_game_option_store(0x80010000, 5), 0x20u);
  EXPECT_EQ(psx_game_option_store(0xA0010000, 5), 0x20u);  // KSEG1 spelling
  EXPECT_EQ(psx_game_option_store(0x00010000, 5), 0x20u);  // physical
  EXPECT_EQ(psx_game_option_store(0x80010010, 3), 3u);     // no saved value
  EXPECT_EQ(psx_game_option_store(0x80010020, 2), 2u);     // rejected value
  EXPECT_EQ(psx_game_option_store(0x80012345, 9), 9u);     // not an option
  const std::string json = debug_json();
  // Only "speed" counts as matched and only "mode" as rejected; the unknown name, the key with a
  // blank and the line without an equals sign count as neither.
  EXPECT_NE(json.find("\"have_file\":1,\"fopen\":1,\"matched\":1,\"rejected\":1,"
                      "\"version_rejected\":0"),
            std::string::npos)
      << json;
}

TEST(GameOptionsRuntime, ArmsAtMostThirtyTwo) {
  TempDir dir;
  std::vector<GameOption> many;
  // Names run from o0 to o32, so o32 is the 33rd option and the first one past the limit.
  for (int i = 0; i < 33; ++i) many.push_back({std::string("o").append(std::to_string(i)), 0x80020000u + i, 1, 0, false, 0, 0});
  write_text(dir / "game.options", "o31=1\no32=1\n");
  arm(dir / "game.options", many);
  EXPECT_NE(debug_json().find("{\"count\":32,"), std::string::npos);
  EXPECT_EQ(psx_game_option_store(0x80020000u + 31, 0), 1u);
  EXPECT_EQ(psx_game_option_store(0x80020000u + 32, 0), 0u);

  // A null path with null arrays disarms everything, whatever the count says: the 32 options from
  // above are gone.
  game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 3);
  EXPECT_NE(debug_json().find("{\"count\":0,"), std::string::npos);
}

TEST(GameOptionsRuntime, NewerFormatRestoresNothing) {
  TempDir dir;
  const fs::path file = dir / "game.options";
  // The version line stands between values on purpose: speed=10, read before it, has to be dropped
  // just like the lines after it.
  const std::string text = "speed=10\nformat_version=2\nvolume=3\nspeed=11\n";
  write_text(file, text);
  arm(file, kOptions);
  EXPECT_EQ(psx_game_option_store(0x80010000, 5), 5u);
  // The reported format_version is the runtime's own 1, not the 2 found in the file.
  EXPECT_NE(debug_json().find("\"have_file\":0,\"fopen\":1,\"matched\":0,\"rejected\":0,"
                              "\"version_rejected\":1,\"format_version\":1"),
            std::string::npos);
  game_options_save_now();
  EXPECT_EQ(read_text(file), text);
}

TEST(GameOptionsRuntime, SavesNothingForUntouchedOptions) {
  // Guest RAM is shared by all tests in the process, and a leftover nonzero byte here would make
  // the save below create a file.
  std::memset(memory_get_ram_ptr() + 0x10000, 0, 0x40);  // every option still at zero
  TempDir dir;
  const fs::path file = dir / "game.options";
  arm(file, kOptions);
  game_options_save_now();
  EXPECT_FALSE(fs::exists(file));

  // A file read at start is rewritten, zeros and all.
  write_text(file, "speed=12\n");
  arm(file, kOptions);
  // Saving takes the values from RAM, not from the file: speed=12 was loaded, but no store put it
  // into RAM, so 0 is written. mode=0 is written too, although its range is 1..3.
  game_options_save_now();
  EXPECT_EQ(read_text(file),
            "# Persistent game options (issue #5). Written by the runtime on exit.\n"
            "format_version=1\n"
            "speed=0\n"
            "volume=0\n"
            "mode=0\n");
}

TEST(GameOptionsRuntime, FailedSaveKeepsTheOldFileAndSaysSo) {
  TempDir dir;
  const fs::path file = dir / "game.options";
  // The 32 option lines come to over 900 bytes, far beyond the 100-byte limit set below, while the
  // 28-byte old file fits under it.
  std::vector<GameOption> many;
  for (int i = 0; i < 32; ++i) {
    many.push_back({"option_with_a_long_name_" + std::to_string(i), 0x80030000u + i, 1, 0, false, 0, 0});
  }
  const std::string old_text = "option_with_a_long_name_0=1\n";
  write_text(file, old_text);
  arm(file, many);

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process when a write passes the file size limit. Once ignored, the
  // write fails with an error that the save can handle.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it again
  // afterwards.
  small.rlim_cur = 100;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  game_options_save_now();
  // Limit and signal handler apply to the whole process, so both are put back before anything else
  // writes a file.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(read_text(file), old_text);
  EXPECT_NE(err.find("tarnwheel: game options not saved: "), std::string::npos) << err;
  // A single directory entry means that the failed save left no partial file beside the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(GameOptionsRuntime, DebugJsonEscapesNamesAndPaths) {
  const char* names[] = {"say \"hi\"", "back\\slash", "tab\there"};
  const uint32_t addrs[] = {0x80010000, 0x80010004, 0x80010008};
  // The size 7 shows up as 1 in the expected JSON, while 2 stays as it is.
  const uint8_t sizes[] = {1, 2, 7};
  const int32_t mins[] = {-5, 0, 0};
  const int32_t maxs[] = {5, 65535, 1};
  // Backslashes in the path come out as forward slashes, whereas those in names are escaped by
  // doubling.
  game_options_configure("C:\\saves\\\"x\".options", addrs, sizes, names, mins, maxs, 3);
  const std::string expected =
      "{\"count\":3,\"have_file\":0,\"fopen\":0,\"matched\":0,\"rejected\":0,"
      "\"version_rejected\":0,\"format_version\":1,\"path\":\"C:/saves/\\\"x\\\".options\","
      "\"fields\":["
      "{\"name\":\"say \\\"hi\\\"\",\"addr\":\"0x80010000\",\"size\":1,\"min\":-5,\"max\":5,"
      "\"loaded\":0,\"valid\":0,\"cur\":0},"
      "{\"name\":\"back\\\\slash\",\"addr\":\"0x80010004\",\"size\":2,\"min\":0,\"max\":65535,"
      "\"loaded\":0,\"valid\":0,\"cur\":0},"
      "{\"name\":\"tab\\u0009here\",\"addr\":\"0x80010008\",\"size\":1,\"min\":0,\"max\":1,"
      "\"loaded\":0,\"valid\":0,\"cur\":0}]}";
  EXPECT_EQ(debug_json(), expected);

  // A short buffer gets a NUL-terminated prefix; the result still tells the
  // whole length.
  char small[16];
  // The filler makes a missing terminator visible: 16 bytes must hold 15 characters and the NUL.
  std::memset(small, 'z', sizeof small);
  EXPECT_EQ(game_options_debug_json(small, sizeof small), static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(small), expected.substr(0, 15));
  EXPECT_EQ(game_options_debug_json(nullptr, 0), static_cast<int>(expected.size()));
}

// Values come from guest RAM through the bus.
TEST(GameOptionsRuntime, SavesCurrentValuesFromGuestRam) {
  uint8_t* ram = memory_get_ram_ptr();
  std::memset(ram + 0x10000, 0, 0x40);
  ram[0x10000] = 42;
  // Guest memory is little-endian, so the bytes 0x34, 0x12 read as 0x1234, which is 4660.
  ram[0x10010] = 0x34;
  ram[0x10011] = 0x12;
  TempDir dir;
  const fs::path file = dir / "game.options";
  arm(file, kOptions);
  EXPECT_NE(debug_json().find("\"cur\":4660"), std::string::npos);
  // No file existed when the options were armed, yet one is written, because nonzero values are
  // present; "mode" is included although it is still 0.
  game_options_save_now();
  EXPECT_EQ(read_text(file),
            "# Persistent game options (issue #5). Written by the runtime on exit.\n"
            "format_version=1\n"
            "speed=42\n"
            "volume=4660\n"
            "mode=0\n");

  // The next run restores what this one saved.
  arm(file, kOptions);
  EXPECT_EQ(psx_game_option_store(0x80010010, 1), 4660u);
  EXPECT_EQ(psx_game_option_store(0x80010000, 1), 42u);

  // A newer runtime's file stays as it is even though values are set.
  const std::string newer = "format_version=2\nspeed=1\n";
  write_text(file, newer);
  arm(file, kOptions);
  // RAM still holds 42 and 4660 here, so it is the rejected version that stops the save, not a
  // lack of values.
  game_options_save_now();
  EXPECT_EQ(read_text(file), newer);
  // RAM outlives this test, and the JSON test expects "cur":0 at these addresses.
  std::memset(ram + 0x10000, 0, 0x40);
}

// g_path holds 1,023 characters: a longer path must not be cut into the name
// of another file, which would then be read and written in its place.
TEST(GameOptionsRuntime, RefusesAnOverLongPath) {
  TempDir dir;
  // The length is spread over several directories because file systems commonly limit a single
  // name to 255 characters. Each round adds 201, a separator and 200 letters: a 20-character temp
  // path grows to 824, which leaves 198 for the last name.
  fs::path deep = dir.path();
  while (deep.string().size() + 1 + 200 < 900) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const std::string last(1023 - deep.string().size() - 1, 'o');
  const fs::path cut = deep / last;
  ASSERT_EQ(cut.string().size(), 1023u);
  write_text(cut, "speed=7\n");
  // Cutting this path to 1023 characters would give exactly the name of the file written above.
  const std::string long_path = cut.string() + ".options";

  ::testing::internal::CaptureStderr();
  arm(long_path, {kOptions[0]});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "tarnwheel: game options persistence off: the options file path is longer than 1023 "
            "characters\n");
  // A result of 7 would mean that the file with the shortened name had been read.
  EXPECT_EQ(psx_game_option_store(kOptions[0].addr, 5), 5u);
  EXPECT_NE(debug_json().find("{\"count\":0,"), std::string::npos);
  // A nonzero value gives the save something to write, so the unchanged file below shows that
  // persistence is really off.
  memory_get_ram_ptr()[0x10000] = 42;
  game_options_save_now();
  EXPECT_EQ(read_text(cut), "speed=7\n");
}
