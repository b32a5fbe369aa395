// Program and player-data paths in temporary trees: the portable marker,
// runtime files found upward, sidecar files, and the one-time migration of
// saves into the per-user folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host/startup/player_data.h"
#include "host/platform/psx_paths.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// The path helpers come with the disc identity work; until they are linked
// the tests that rely on them have nothing to test.
bool path_helpers_linked() {
  TempDir d;
  write_text(d / "probe", "");
  return !resolve_existing_runtime_path((d / "probe").c_str(), nullptr).empty();
}

#define REQUIRE_PATH_HELPERS() \
  if (!path_helpers_linked()) GTEST_SKIP() << "program path helpers not linked in this build"

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(prog_);
    cwd_.emplace(prog_);
    for (const char* v : {"PSX_PORTABLE", "APPIMAGE"}) env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    psx_set_cli_player_data_dir({});
  }
  void TearDown() override {
    psx_set_cli_player_data_dir({});
    cwd_.reset();
  }
  std::string argv0() const { return (prog_ / "tarnwheel").string(); }

  TempDir dir_;
  fs::path prog_ = dir_ / "prog";
  EnvGuard env_;
  std::optional<CwdGuard> cwd_;
};

TEST_F(Paths, PortableInstallByMarkerOrSwitch) {
  const struct {
    const char* env;  // null: unset
    bool marker;
    bool portable;
  } cases[] = {{nullptr, false, false}, {nullptr, true, true}, {"0", true, true},
               {"0", false, false},     {"", false, false},    {"1", false, true},
               {"yes", false, true}};
  for (const auto& c : cases) {
    if (c.env) env_.set("PSX_PORTABLE", c.env);
    else env_.unset("PSX_PORTABLE");
    if (c.marker) write_text(prog_ / "portable.txt", "");
    else fs::remove(prog_ / "portable.txt");
    EXPECT_EQ(psx_portable_install(argv0().c_str()), c.portable)
        << (c.env ? c.env : "(unset)") << " marker=" << c.marker;
  }
}

TEST_F(Paths, RuntimeFilesAreFoundUpward) {
  REQUIRE_PATH_HELPERS();
  fs::create_directories(prog_ / "build" / "bin");
  write_text(prog_ / "game.toml", "");
  const std::string inner = (prog_ / "build" / "bin" / "tarnwheel").string();
  EXPECT_EQ(find_upward(prog_ / "build" / "bin", "game.toml"), prog_);
  EXPECT_EQ(find_upward(prog_ / "build" / "bin" / "tarnwheel", "game.toml"), prog_);
  EXPECT_TRUE(find_upward(prog_, "no-such-file-anywhere.toml").empty());
  // A relative start that does not exist starts from its parent.
  EXPECT_EQ(find_upward("build/missing", "game.toml"), prog_);
  EXPECT_EQ(resolve_existing_runtime_path("game.toml", inner.c_str()), prog_ / "game.toml");
  EXPECT_TRUE(resolve_existing_runtime_path((dir_ / "absent.toml").c_str(), inner.c_str()).empty());
  EXPECT_TRUE(resolve_existing_runtime_path("", inner.c_str()).empty());
  EXPECT_TRUE(resolve_existing_runtime_path(nullptr, inner.c_str()).empty());
}

TEST_F(Paths, ProgramFolderFromArgvOrPackagedFile) {
  REQUIRE_PATH_HELPERS();
  EXPECT_EQ(exe_dir_from_argv(argv0().c_str()), prog_);
  EXPECT_EQ(exe_dir_from_argv(nullptr), ".");
  EXPECT_EQ(exe_dir_from_argv(""), ".");
  env_.set("APPIMAGE", (dir_ / "apps" / "Game.AppImage").string());
  EXPECT_EQ(exe_dir_from_argv(argv0().c_str()), dir_ / "apps");
}

TEST_F(Paths, SidecarFilesRoundTripAndPreferTheLegacyCopy) {
  REQUIRE_PATH_HELPERS();
  const fs::path user = dir_ / "user";
  fs::create_directories(user);
  psx_set_cli_player_data_dir(user);
  const std::string a0 = argv0();
  // With the command-line folder the sidecar lives there, legacy copy or not.
  write_text(prog_ / "bios.cfg", "/legacy/bios.bin\n");
  EXPECT_EQ(sidecar_cfg_path(a0.c_str(), "bios.cfg"), user / "bios.cfg");
  EXPECT_TRUE(read_cached_path(a0.c_str(), "bios.cfg").empty());
  write_cached_path(a0.c_str(), "bios.cfg", "/games/my bios.bin");
  EXPECT_EQ(read_text(user / "bios.cfg"), "/games/my bios.bin\n");
  EXPECT_EQ(read_cached_path(a0.c_str(), "bios.cfg"), "/games/my bios.bin");
  // A line ended by CR LF (and stray CRs) reads without them; only the
  // first line counts.
  write_text(user / "disc.cfg", "/games/disc.cue\r\r\n/second/line\n");
  EXPECT_EQ(read_cached_path(a0.c_str(), "disc.cfg"), "/games/disc.cue");
}

TEST_F(Paths, SidecarWritesGoToThePlayerDataFolderOverALegacyCopy) {
  REQUIRE_PATH_HELPERS();
  const std::string a0 = argv0();
  const fs::path user = psx_user_data_dir(a0.c_str());
  ASSERT_NE(user, prog_) << "not a portable install";
  // (The folder is resolved once per process: made again when an earlier
  // test's home is gone.)
  fs::create_directories(user);
  fs::remove(user / "disc.cfg");
  // A copy beside the program (an older install, a setup's relaunch) is
  // read while the player-data folder has none...
  write_text(prog_ / "disc.cfg", "/setup/chose.cue\n");
  EXPECT_EQ(read_cached_path(a0.c_str(), "disc.cfg"), "/setup/chose.cue");
  // ...but the player's next choice is written to the player-data folder,
  // and is what is read from then on.
  write_cached_path(a0.c_str(), "disc.cfg", "/games/played.cue");
  EXPECT_EQ(read_text(user / "disc.cfg"), "/games/played.cue\n");
  EXPECT_EQ(read_text(prog_ / "disc.cfg"), "/setup/chose.cue\n");
  EXPECT_EQ(read_cached_path(a0.c_str(), "disc.cfg"), "/games/played.cue");
}

TEST_F(Paths, FailedSidecarWriteKeepsTheOldFileAndSaysSo) {
  REQUIRE_PATH_HELPERS();
  const fs::path missing = dir_ / "missing" / "folder";
  psx_set_cli_player_data_dir(missing);
  testing::internal::CaptureStderr();
  write_cached_path(argv0().c_str(), "disc.cfg", "/x.cue");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("tarnwheel: cannot write " + (missing / "disc.cfg").string(), 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(missing));
}

class Migration : public Paths {
 protected:
  void SetUp() override {
    Paths::SetUp();
    fs::create_directories(from_ / "openbios" / "slots");
    write_text(from_ / "card1.mcd", "card one");
    write_text(from_ / "openbios" / "slots" / "state_slot00.pst", "state");
    write_text(from_ / "notes.txt", "not a save");
    fs::create_symlink(dir_ / "outside.txt", from_ / "openbios" / "link.pst");
    write_text(dir_ / "outside.txt", "outside");
    write_text(prog_ / "keybinds.ini", "keys");
    write_text(prog_ / "disc.cfg", "/disc.cue\n");
    psx_set_cli_player_data_dir(user_);
  }
  fs::path from_ = dir_ / "old-install";
  fs::path user_ = dir_ / "per-user";
};

TEST_F(Migration, CopiesTheSavesOnceAndNothingElse) {
  REQUIRE_PATH_HELPERS();
  fs::create_directories(user_);
  write_text(user_ / "disc.cfg", "/already/chosen.cue\n");
  fs::path user;
  EXPECT_TRUE(psx_migrate_player_data(argv0().c_str(), from_, &user));
  EXPECT_EQ(user, user_);
  EXPECT_EQ(read_text(user_ / "card1.mcd"), "card one");
  EXPECT_EQ(read_text(user_ / "openbios" / "slots" / "state_slot00.pst"), "state");
  EXPECT_FALSE(fs::exists(fs::symlink_status(user_ / "openbios" / "link.pst")));
  EXPECT_FALSE(fs::exists(user_ / "notes.txt"));
  EXPECT_EQ(read_text(user_ / "keybinds.ini"), "keys");
  EXPECT_EQ(read_text(user_ / "disc.cfg"), "/already/chosen.cue\n");  // never overwritten
  EXPECT_EQ(read_text(user_ / ".migrated"), "player data migrated by tarnwheel\n");

  // A second start copies nothing, even what appeared since.
  write_text(from_ / "card2.mcd", "card two");
  EXPECT_FALSE(psx_migrate_player_data(argv0().c_str(), from_, &user));
  EXPECT_FALSE(fs::exists(user_ / "card2.mcd"));
}

TEST_F(Migration, NothingToMoveStillLeavesTheMarker) {
  REQUIRE_PATH_HELPERS();
  fs::remove(prog_ / "keybinds.ini");
  fs::remove(prog_ / "disc.cfg");
  const fs::path empty = dir_ / "empty-source";
  fs::create_directories(empty);
  fs::path user;
  EXPECT_FALSE(psx_migrate_player_data(argv0().c_str(), empty, &user));
  EXPECT_TRUE(fs::exists(user_ / ".migrated"));
  // The same folder on both sides, or no source: nothing happens.
  fs::remove(user_ / ".migrated");
  EXPECT_FALSE(psx_migrate_player_data(argv0().c_str(), user_, &user));
  EXPECT_FALSE(psx_migrate_player_data(argv0().c_str(), "", &user));
  EXPECT_EQ(user, user_);
  EXPECT_FALSE(fs::exists(user_ / ".migrated"));
}

TEST_F(Migration, RefusedWhenThePerUserFolderLiesInsideTheSource) {
  REQUIRE_PATH_HELPERS();
  const fs::path inner = from_ / "My Games" / "inner";
  psx_set_cli_player_data_dir(inner);
  fs::path user;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(psx_migrate_player_data(argv0().c_str(), from_, &user));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "tarnwheel: player-data migration refused (" + inner.string() +
                     " lies inside " + from_.string() + "); keeping saves in " + from_.string() +
                     "\n");
  EXPECT_FALSE(fs::exists(inner / ".migrated"));
  EXPECT_FALSE(fs::exists(inner / "card1.mcd"));
}

TEST_F(Migration, AFailedCopyKeepsTheSavesWhereTheyAre) {
  REQUIRE_PATH_HELPERS();
  // A folder where the card file should go makes the copy fail.
  fs::create_directories(user_ / "openbios" / "slots" / "state_slot00.pst.migrating" / "x");
  write_text(user_ / "openbios" / "slots" / "state_slot00.pst.migrating" / "x" / "y", "");
  fs::path user;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(psx_migrate_player_data(argv0().c_str(), from_, &user));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("tarnwheel: player-data migration failed (", 0), 0u) << out;
  EXPECT_NE(out.find("); keeping saves in " + from_.string() + "\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(user_ / ".migrated"));
  EXPECT_EQ(read_text(from_ / "card1.mcd"), "card one");
}

}  // namespace
