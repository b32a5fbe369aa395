// Replacing a player's file in one step.
#include "config/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/testsupport.h"

using namespace TarnwheelV4;
using tw_test::read_text;
using tw_test::TempDir;
using tw_test::write_text;
namespace fs = std::filesystem;

namespace {

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicFile, ReplacesKeepingModeAndFollowingLinks) {
  TempDir dir;
  const fs::path file = dir / "settings.toml";
  ASSERT_TRUE(write_file_atomically(file, "one\n"));
  EXPECT_EQ(read_text(file), "one\n");

  ::chmod(file.c_str(), 0600);  // a private file stays private
  ASSERT_TRUE(write_file_atomically(file, "two\n"));
  EXPECT_EQ(read_text(file), "two\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A settings file linked from elsewhere: the target is replaced, the link stays.
  fs::create_directory(dir / "real");
  write_text(dir / "real" / "settings.toml", "old\n");
  fs::create_symlink(dir / "real" / "settings.toml", dir / "linked.toml");
  ASSERT_TRUE(write_file_atomically(dir / "linked.toml", "new\n"));
  EXPECT_TRUE(fs::is_symlink(dir / "linked.toml"));
  EXPECT_EQ(read_text(dir / "real" / "settings.toml"), "new\n");
  EXPECT_EQ(entries(dir / "real"), 1u);
  EXPECT_EQ(entries(dir.path()), 3u);  // no temporary files left behind
}

TEST(AtomicFile, FailuresSayWhyAndTouchNothing) {
  TempDir dir;
  std::string why;
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(write_file_atomically(dir / "folder", "x", &why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  why.clear();
  EXPECT_FALSE(write_file_atomically(dir / "missing" / "f.toml", "x", &why));
  EXPECT_NE(why.find("cannot create"), std::string::npos) << why;
  EXPECT_FALSE(write_file_atomically("", "x"));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, ReadSmallFile) {
  TempDir dir;
  std::string text = "keep";
  EXPECT_FALSE(read_small_file(dir / "missing", text));
  EXPECT_FALSE(read_small_file(dir.path(), text));
  write_text(dir / "f", std::string(100, 'a'));
  EXPECT_FALSE(read_small_file(dir / "f", text, 99));
  EXPECT_EQ(text, "keep");
  EXPECT_TRUE(read_small_file(dir / "f", text, 100));
  EXPECT_EQ(text, std::string(100, 'a'));
}

// The temporary file beside a name at the file system's limit must fit too.
TEST(AtomicFile, WritesNamesAtTheLengthLimit) {
  TempDir dir;
  const long name_max = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 16);
  std::string euros;  // three bytes a character: the temporary's cut may fall inside one
  while (euros.size() + 3 <= static_cast<size_t>(name_max)) euros += "\xe2\x82\xac";
  const std::string names[] = {std::string(static_cast<size_t>(name_max), 'n'), euros, "a"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    std::string why;
    ASSERT_TRUE(write_file_atomically(dir / name, "first\n", &why)) << why;
    ASSERT_TRUE(write_file_atomically(dir / name, "second\n", &why)) << why;
    EXPECT_EQ(read_text(dir / name), "second\n");
  }
  EXPECT_EQ(entries(dir.path()), 3u);
  // A name over the limit is refused with a reason and leaves nothing behind.
  std::string why;
  EXPECT_FALSE(write_file_atomically(dir / std::string(static_cast<size_t>(name_max) + 1, 'o'), "x", &why));
  EXPECT_NE(why.find("File name too long"), std::string::npos) << why;
  EXPECT_EQ(entries(dir.path()), 3u);
}
