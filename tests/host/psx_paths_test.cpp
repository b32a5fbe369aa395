/*
 * Checks how the host finds its folders and files from argv[0], the environment and the file
 * system. Each test builds a small tree under the fixture's temporary folder, with the program
 * folder below "install", and compares the paths returned. The lookups build on each other: the
 * program folder is the start of the upward search, and runtime files are looked for from there.
 * An empty path is the answer when nothing is found.
 */
#include "host/platform/psx_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/host/host_fixtures.h"

namespace {

using host_fixture::HostTest;
using tw_test::ScopedEnv;
namespace fs = std::filesystem;

TEST_F(HostTest, ProgramFolder) {
  ScopedEnv no_appimage("APPIMAGE", nullptr);
  EXPECT_EQ(exe_dir_from_argv(argv0()), program_dir());
  EXPECT_EQ(exe_dir_from_argv(nullptr), fs::path("."));
  EXPECT_EQ(exe_dir_from_argv(""), fs::path("."));
  // A bare name has no folder part and gives the absolute current folder, while a null or empty
  // argv[0] gives just ".".
  EXPECT_EQ(exe_dir_from_argv("tarnwheel"), fs::current_path());
  {
    // While APPIMAGE is set, the image's folder wins over argv[0]. The inner scope ends this
    // setting before the empty value is tried, which must count as not set.
    ScopedEnv appimage("APPIMAGE", (tmp_ / "apps" / "Game.AppImage").c_str());
    EXPECT_EQ(exe_dir_from_argv(argv0()), tmp_ / "apps");
  }
  ScopedEnv empty("APPIMAGE", "");
  EXPECT_EQ(exe_dir_from_argv(argv0()), program_dir());
}

TEST_F(HostTest, SearchesUpwardAndForRuntimeFiles) {
  tw_test::write_text(tmp_ / "install" / "game.toml", "x");
  tw_test::write_text(program_dir() / "local.txt", "x");
  fs::create_directories(tmp_ / "install" / "mods");
  EXPECT_EQ(find_upward(program_dir(), "game.toml"), tmp_ / "install");
  EXPECT_EQ(find_upward(program_dir() / "tarnwheel", "game.toml"), tmp_ / "install");  // not a folder: its parent
  EXPECT_EQ(find_upward(program_dir(), "mods"), tmp_ / "install");  // any file type
  EXPECT_EQ(find_upward(program_dir(), "no-such-file-anywhere.xyz"), fs::path());
  // A relative start that does not exist: from its absolute parent.
  const fs::path from_relative = find_upward(fs::relative(program_dir() / "nothing" / "deeper"), "game.toml");
  EXPECT_TRUE(from_relative.is_absolute());
  EXPECT_TRUE(fs::equivalent(from_relative, tmp_ / "install"));

  EXPECT_EQ(resolve_existing_runtime_path(nullptr, argv0()), fs::path());
  EXPECT_EQ(resolve_existing_runtime_path("", argv0()), fs::path());
  // This file lies in the program folder itself; game.toml on the next line is two-step work,
  // found only by searching upward from there.
  EXPECT_EQ(resolve_existing_runtime_path("local.txt", argv0()), program_dir() / "local.txt");
  EXPECT_EQ(resolve_existing_runtime_path("game.toml", argv0()), tmp_ / "install" / "game.toml");
  EXPECT_EQ(resolve_existing_runtime_path((tmp_ / "gone").c_str(), argv0()), fs::path());
  EXPECT_EQ(resolve_existing_runtime_path("no-such-file-anywhere.xyz", argv0()), fs::path());
  // A relative path that exists from the current folder comes back absolute. fs::absolute only
  // joins, so any ".." parts stay in the expected path.
  const fs::path rel = fs::relative(program_dir() / "local.txt");
  EXPECT_EQ(resolve_existing_runtime_path(rel.c_str(), argv0()), fs::absolute(rel));
}

TEST_F(HostTest, SidecarFiles) {
  // With a command-line folder, sidecars live there even when a legacy copy exists.
  tw_test::write_text(program_dir() / "bios.cfg", "/legacy/bios.bin\n");
  EXPECT_EQ(sidecar_cfg_path(argv0(), "bios.cfg"), data_dir() / "bios.cfg");
  // The data folder has no bios.cfg yet, and the legacy copy beside the program must not be read
  // in its place.
  EXPECT_EQ(read_cached_path(argv0(), "bios.cfg"), fs::path());
  // Only the first line counts: its CR LF ending is dropped and the blanks inside the path are
  // kept. The disc.cfg case below shows that an empty first line gives an empty path and not the
  // second line.
  tw_test::write_text(data_dir() / "bios.cfg", "/path/with blanks/SCPH1001.BIN\r\n\r\nsecond line\n");
  EXPECT_EQ(read_cached_path(argv0(), "bios.cfg"), "/path/with blanks/SCPH1001.BIN");
  tw_test::write_text(data_dir() / "disc.cfg", "\n/x.cue\n");
  EXPECT_EQ(read_cached_path(argv0(), "disc.cfg"), fs::path());
  fs::remove(data_dir() / "disc.cfg");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The regular file had to be removed first because mkfifo fails on an existing name.
  ASSERT_EQ(mkfifo((data_dir() / "disc.cfg").c_str(), 0600), 0);
  EXPECT_EQ(read_cached_path(argv0(), "disc.cfg"), fs::path());  // and does not hang
  // Only ASCII letters change; the byte 0xE4 must pass through whatever the locale. The escape
  // ends before the x, which is no hex digit.
  EXPECT_EQ(uppercase_ascii("slus_999.01-\xE4x"), "SLUS_999.01-\xE4X");
}

}  // namespace
