// The setup host's ZIP reader on archives made by Python's zipfile: stored
// and deflated entries, modes, links, and every archive it must refuse whole
// without writing a byte.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "launcher/setup/toolchain_zip.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Unpacks small archives with toolchain_zip::extract and checks what reaches the disk. A Python
// script writes the archives once for the whole suite into a shared folder, and each test unpacks
// into its own out_. Good archives are judged by contents, modes and links; bad ones by the exact
// message, the unsafe flag and what is left behind. The link check is also tried alone on folders
// built by hand.
class ToolchainZip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist before the script runs, since its path is the script's output
    // argument.
    fixtures_ = new TempDir();
    std::string log;
    ASSERT_EQ(run_program({"python3", (source_dir() / "tests/launcher/fixtures/make_zips.py").string(),
                           fixtures_->str()},
                          &log),
              0)
        << log;
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static fs::path fixture(const std::string& name) { return fixtures_->path() / name; }
  static TempDir* fixtures_;
  // GoogleTest builds a new fixture object for each test, so no test sees files unpacked by
  // another.
  TempDir out_;
};
TempDir* ToolchainZip::fixtures_ = nullptr;

// Uses lstat, so a link is described itself and not its target. The mask keeps the setuid, setgid
// and sticky bits: a surviving setuid would read 04755, not 0755. On failure it returns 0xFFFF,
// above any masked mode, so no comparison can pass by accident.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

TEST_F(ToolchainZip, StoredAndDeflated) {
  // junk.zip has 4 KiB before the archive: its offsets are found anyway.
  for (const char* name : {"stored.zip", "deflate.zip", "junk.zip"}) {
    const fs::path dest = out_ / name;
    fs::create_directories(dest);
    std::string error;
    ASSERT_TRUE(toolchain_zip::extract(fixture(name).string(), dest.string(), &error)) << name << ": " << error;
    EXPECT_EQ(read_text(dest / "bin/cmake"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(read_text(dest / "lib/libx.so"), std::string(5000, 'x'));
    EXPECT_EQ(read_text(dest / "a..b/c"), "plain") << "a..b is a plain name";
    EXPECT_TRUE(fs::is_directory(dest / "dir"));
    // No Unix mode: executable under bin/, else not.
    EXPECT_EQ(mode_of(dest / "bin/cmake"), 0755u);
    EXPECT_EQ(mode_of(dest / "lib/libx.so"), 0644u);
    // 0600 is neither of the two defaults, so it has to come from the archive entry.
    EXPECT_EQ(mode_of(dest / "a..b/c"), 0600u);
    EXPECT_EQ(mode_of(dest / "share/setuid"), 0755u) << "setuid is dropped";
    // Stops here if it is no link, because read_symlink throws on anything else.
    ASSERT_TRUE(fs::is_symlink(dest / "bin/tool-link"));
    EXPECT_EQ(fs::read_symlink(dest / "bin/tool-link"), "cmake");
    EXPECT_TRUE(toolchain_zip::links_stay_inside(dest.string()));
  }
}

TEST_F(ToolchainZip, RefusedWhole) {
  const std::string f = fixtures_->str();
  struct Case {
    const char* archive;
    std::string message;
  } cases[] = {
      {"absolute.zip", "Unsafe entry name in " + f + "/absolute.zip: /etc/evil"},
      {"parent.zip", "Unsafe entry name in " + f + "/parent.zip: a/../../evil"},
      {"dotdot.zip", "Unsafe entry name in " + f + "/dotdot.zip: ../evil"},
      {"drive.zip", "Unsafe entry name in " + f + "/drive.zip: C:evil"},
      {"backslash.zip", "Unsafe entry name in " + f + "/backslash.zip: a\\..\\..\\evil"},
      {"link-out.zip", "Link leaves the folder in " + f + "/link-out.zip: bin/out"},
      {"link-abs.zip", "Link leaves the folder in " + f + "/link-abs.zip: bin/out"},
      {"encrypted.zip", "Encrypted entry in " + f + "/encrypted.zip: bin/cmake"},
      {"huge.zip", "Entry too large in " + f + "/huge.zip: bin/cmake"},
      {"zip64.zip", "Zip64 archive not supported: " + f + "/zip64.zip"},
      {"zip64-locator.zip", "Zip64 archive not supported: " + f + "/zip64-locator.zip"},
      {"junk-parent.zip", "Unsafe entry name in " + f + "/junk-parent.zip: ../outside"},
      {"cut.zip", f + "/cut.zip is not a complete zip (download cut short?)"},
      {"missing.zip", "Cannot open " + f + "/missing.zip"},
  };
  for (const Case& c : cases) {
    const fs::path dest = out_ / c.archive;
    fs::create_directories(dest);
    std::string error;
    // Starts false for each archive, so a true value can only come from this call.
    bool unsafe = false;
    EXPECT_FALSE(toolchain_zip::extract(fixture(c.archive).string(), dest.string(), &error, &unsafe)) << c.archive;
    EXPECT_EQ(error, c.message);
    EXPECT_TRUE(fs::is_empty(dest)) << c.archive << ": nothing is unpacked";
    // Only an archive whose directory cannot be read may go to another
    // unpacker.
    const bool unreadable = c.archive == std::string("cut.zip") || c.archive == std::string("missing.zip");
    // False is expected for cut.zip and missing.zip, true for the other twelve.
    EXPECT_EQ(unsafe, !unreadable) << c.archive;
  }
  // A wrong CRC-32 is found while writing: the caller removes what was
  // unpacked.
  std::string error;
  fs::create_directories(out_ / "crc");
  bool unsafe = false;
  EXPECT_FALSE(toolchain_zip::extract(fixture("crc.zip").string(), (out_ / "crc").string(), &error, &unsafe));
  EXPECT_EQ(error, "CRC-32 mismatch for z/late in " + f + "/crc.zip");
  EXPECT_TRUE(unsafe);
  // So is an entry that inflates past the size it declares: the declared
  // size binds, not only the caps.
  fs::create_directories(out_ / "bomb");
  // Still true from the CRC case, so it is cleared to make the next check mean something.
  unsafe = false;
  EXPECT_FALSE(toolchain_zip::extract(fixture("bomb.zip").string(), (out_ / "bomb").string(), &error, &unsafe));
  EXPECT_EQ(error, "Corrupt deflate stream in share/bomb");
  EXPECT_TRUE(unsafe);
  // At most 1000 + 262144 = 263144 bytes may be on disk, so writing has to stop near the limit and
  // not at the end of the stream.
  EXPECT_LE(fs::file_size(out_ / "bomb/share/bomb"), 1000u + (1u << 18));
}

TEST_F(ToolchainZip, LinksLeftByOtherTools) {
  fs::create_directories(out_ / "t/bin");
  // Seen from t/bin, "../bin" climbs to t and comes back to t/bin: going up is allowed as long as
  // the result stays inside.
  fs::create_symlink("../bin", out_ / "t/bin/up");
  EXPECT_TRUE(toolchain_zip::links_stay_inside((out_ / "t").string()));
  // Three steps up from t/bin pass t and out_ and end above both.
  fs::create_symlink("../../..", out_ / "t/bin/out");
  EXPECT_FALSE(toolchain_zip::links_stay_inside((out_ / "t").string()));
  // Removed so that the last refusal can only be due to the dangling link, whose absolute target
  // need not exist to count as outside.
  fs::remove(out_ / "t/bin/out");
  fs::create_symlink("/nowhere/at/all", out_ / "t/bin/dangling");
  EXPECT_FALSE(toolchain_zip::links_stay_inside((out_ / "t").string()));
}

}  // namespace
