// Hex values, project roots and output stems as the profile readers use them.
#include "config/local_readers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/testsupport.h"

using namespace TarnwheelV4::local_readers;
namespace fs = std::filesystem;

TEST(LocalReaders, ParseHex) {
  const struct {
    const char* text;
    uint64_t value;
  } good[] = {
      {"  +0X1f", 0x1F},     {"-1", ~0ull},           {"1f00", 0x1F00},
      {"0x1f00", 0x1F00},    {"0x", 0},               {"123456789", 0x123456789ull},
      {"0x1234g", 0x1234},   {"FFFFFFFFFFFFFFFF", ~0ull},
  };
  for (const auto& c : good) EXPECT_EQ(parse_hex(c.text, "f"), c.value) << c.text;
  for (const char* bad : {"", "zz", "12345678901234567", "   "}) {
    try {
      parse_hex(bad, "game.disc_crc");
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("config field 'game.disc_crc': expected hex string, got '") + bad +
                    "' (stoul)");
    }
  }
}

TEST(LocalReaders, ProjectRootLooksEightFoldersUp) {
  tw_test::TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 8; ++i) deep /= "d" + std::to_string(i);
  fs::create_directories(deep);
  const fs::path cfg = deep / "game.toml";
  fs::create_directory(dir / ".git");  // nine folders up from the file: too far
  EXPECT_EQ(find_project_root(cfg), deep);
  fs::create_directory(dir / "d0" / "CMakeLists.txt");  // a folder of that name counts
  EXPECT_EQ(find_project_root(cfg), dir / "d0");
  tw_test::write_text(deep / ".gitignore", "");
  EXPECT_EQ(find_project_root(cfg), deep);
}

TEST(LocalReaders, DeriveOutStem) {
  const struct {
    const char* name;
    const char* stem;
  } cases[] = {{"MAIN.EXE", "MAIN"}, {"bin", "bin"},      {"x.bin2", "x.bin2"}, {".BIN", ""},
               {"game.bin.exe", "game.bin"}, {"CODE.DAT", "CODE.DAT"}, {"s.Bin", "s"}};
  for (const auto& c : cases) EXPECT_EQ(derive_out_stem(c.name), c.stem) << c.name;
}
