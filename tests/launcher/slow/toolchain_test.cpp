// Toolchain location, health and repair in temporary HOME and XDG trees:
// the search order, the cache bases, what a child of the host sees after
// activation, a real probe compile through Debian's cmake and cc, the
// minimum version, and repair that touches only the host's own packs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "host/hooks/launcher_hooks.h"
#include "launcher/setup/codegen_env.h"
#include "launcher/setup/tarnwheel_toolchain.h"
#include "launcher/setup/toolchain_install.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Sets the mode to 0750 after writing, replacing whatever was there. Several tests call this on a
// path that already holds a working script, to turn a good cmake into one that exits 1.
void make_exec(const fs::path& p, const std::string& text) {
  write_text(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A pack whose cmake runs Debian's; no compiler of its own unless asked.
void make_pack(const fs::path& root, const char* version = "1.0.15", bool manifest = true) {
  // Creates the parents too, so a caller can name a version folder deep in a cache that does not
  // exist yet.
  fs::create_directories(root / "bin");
  // The path of cmake is looked up now and written into the script. Because of exec the caller
  // sees cmake's own exit status, and the quoted "$@" hands arguments with spaces through
  // unchanged.
  make_exec(root / "bin/cmake", "#!/bin/sh\nexec '" + codegen_env::find_on_path("cmake") + "' \"$@\"\n");
  // An empty version still writes a manifest, with "" as its version. That is a different case
  // from manifest = false, where there is no file at all; MinimumVersion uses both.
  if (manifest) write_text(root / "hollick-toolchain.json", std::string("{\"version\": \"") + version + "\"}\n");
}

// The least that SetUp needs for psx_game_codegen_setup_init to answer 1: a game.toml and an empty
// command-line script in a tree named by TAVRI_PROJECT_ROOT.
void make_project(const fs::path& root) {
  fs::create_directories(root / "tarnwheel");
  write_text(root / "game.toml", "[game]\n");
  write_text(root / "tarnwheel/tarnwheel_cli.py", "");
}

// Gives each test an empty HOME, XDG tree and project of its own. The functions under test read
// variables from codegen_env's copy of the environment and keep results in global buffers, so both
// are brought to a known state before a test body runs. After changing a variable through env_, a
// test must call codegen_env::reset_from_process() for the copy to follow.
class Toolchain : public ::testing::Test {
 protected:
  // The order matters: variables first, then the project tree, then the copy of the environment,
  // then init, which needs all three. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    for (const char* v : {"HOLLICK_TOOLCHAIN_CACHE", "HOLLICK_DATA_HOME", "HOLLICK_TOOLCHAIN_DIR",
                          "TARNWHEEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KESTO_TOOLCHAIN_DIR", "HOLLICK_PYTHON",
                          "PYTHON", "CMAKE", "HOLLICK_TOOLCHAIN_MIN_VERSION", "TAVRI_PROJECT_ROOT",
                          "CMAKE_PREFIX_PATH", "LD_LIBRARY_PATH", "ZLIB_ROOT"})
      env_.unset(v);
    // HOME and XDG_DATA_HOME point to separate trees, so a pack found under one cannot be mistaken
    // for a pack found under the other.
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", (dir_ / "xdg").string());
    env_.set("APPIMAGE", (dir_ / "app.AppImage").string());
    write_text(dir_ / "app.AppImage", "");
    make_project(root_);
    env_.set("TAVRI_PROJECT_ROOT", root_.string());
    codegen_env::reset_from_process();
    ASSERT_EQ(psx_game_codegen_setup_init(), 1);
    // These buffers are globals and outlive a test. Left alone, a toolchain path or repair note
    // from an earlier test in the same process could decide the answer in this one.
    g_toolchain_bin[0] = g_cli_toolchain_bin[0] = g_tc_repair_note[0] = g_cmake[0] = '\0';
  }
  // Drops changes made straight to the copy, such as the unset in SearchOrder. The members are
  // still alive here, so the test's variables are still set; the next SetUp takes the copy anew.
  void TearDown() override { codegen_env::reset_from_process(); }
  // Asks for the toolchain's bin folder in a local buffer rather than in g_toolchain_bin, and
  // turns "none found" into an empty string so that the tests can compare plain text.
  std::string located() {
    char out[1400];
    return resolve_toolchain_bin(out, sizeof out) ? std::string(out) : std::string();
  }
  // The base the host prefers when only HOME and XDG are set.
  fs::path xdg_base() const { return dir_ / "xdg/hollick/toolchains/vurov-izove-v1"; }

  // Must stay ahead of root_, whose initializer reads it. Members are destroyed in reverse order,
  // so the guard for the environment goes before the folder its variables point into.
  TempDir dir_;
  EnvGuard env_;
  fs::path root_ = dir_ / "project";
};

// Checks the list of cache folders and the one preferred for new installs. The preferred one need
// not be the first: with XDG_DATA_HOME=x and HOLLICK_DATA_HOME=hd the list begins with hd's base,
// yet x/hollick is preferred. With no variable set the list and the preferred path are both empty.
TEST_F(Toolchain, CacheBases) {
  struct Case {
    // Just the variables to set; the loop unsets the other bases' variables first.
    std::vector<std::pair<const char*, std::string>> env;
    std::vector<std::string> bases;
    std::string preferred;
  };
  const std::string d = dir_.str();
  const std::string tail = "toolchains/vurov-izove-v1";
  const Case cases[] = {
      {{}, {}, ""},
      {{{"HOME", d + "/h"}}, {d + "/h/.local/share/hollick/" + tail, d + "/h/.local/share/tarnwheel/" + tail},
       d + "/h/.local/share/hollick/" + tail},
      {{{"XDG_DATA_HOME", d + "/x"}, {"HOLLICK_DATA_HOME", d + "/hd"}},
       {d + "/hd/" + tail, d + "/x/hollick/" + tail, d + "/x/tarnwheel/" + tail},
       d + "/x/hollick/" + tail},
      // The cache variable equal to the data-home base is one base; it is
      // preferred whatever its text.
      {{{"HOLLICK_TOOLCHAIN_CACHE", d + "/hd/" + tail}, {"HOLLICK_DATA_HOME", d + "/hd"}},
       {d + "/hd/" + tail},
       d + "/hd/" + tail},
      {{{"HOLLICK_TOOLCHAIN_CACHE", d + "/c"}, {"XDG_DATA_HOME", d + "/x"}},
       {d + "/c", d + "/x/hollick/" + tail, d + "/x/tarnwheel/" + tail},
       d + "/c"},
  };
  for (const Case& c : cases) {
    // SetUp has set HOME and XDG_DATA_HOME, and the previous case may have set others. Without
    // this they would add bases the case does not list.
    for (const char* v : {"HOME", "XDG_DATA_HOME", "HOLLICK_DATA_HOME", "HOLLICK_TOOLCHAIN_CACHE"}) env_.unset(v);
    for (const auto& [k, v] : c.env) env_.set(k, v);
    codegen_env::reset_from_process();
    EXPECT_EQ(collect_toolchain_cache_bases(), c.bases);
    EXPECT_EQ(preferred_toolchain_cache_root(), c.preferred);
  }
}

// Puts a pack in every place at once, so that a step proves precedence and not mere presence: the
// expected pack must win over all those still standing after it.
TEST_F(Toolchain, SearchOrder) {
  // One pack in each place the host looks, then taken away in order.
  const fs::path cli = dir_ / "cli", var = dir_ / "var", stamped = dir_ / "stamped";
  make_pack(cli);
  make_pack(var / "inner");  // a folder holding one pack
  make_pack(stamped);
  make_pack(root_ / "toolchain");
  make_pack(xdg_base() / "1.0.15");
  // The pointer and the version folder are the same pack. The path comes back as latest/bin, not
  // resolved to 1.0.15/bin, which is how the steps below can tell the two apart.
  fs::create_directory_symlink(xdg_base() / "1.0.15", xdg_base() / "latest");
  make_pack(xdg_base() / "offline");
  make_pack(dir_ / "home/.local/share/tarnwheel/toolchains/vurov-izove-v1/1.0.9");
  // This buffer holds the bin folder itself, while TOOLCHAIN_DIR below names a folder above the
  // pack.
  std::snprintf(g_cli_toolchain_bin, sizeof g_cli_toolchain_bin, "%s", (cli / "bin").c_str());
  env_.set("TOOLCHAIN_DIR", var.string());
  codegen_env::reset_from_process();
  // The stamp is a file inside root_/toolchain, which is itself a pack. Its step therefore comes
  // before the step for that folder and removes just the file.
  write_project_toolchain_stamp((stamped / "bin").c_str());

  // A row names the winner and how to remove it, and the rows depend on their order. Removing
  // "latest" deletes the link alone, so 1.0.15 is still there and loses to "offline" in the next
  // row. The last row removes nothing; its pack goes with the home folder after the loop.
  struct Step {
    fs::path expected;
    std::function<void()> take_away;
  } steps[] = {
      {cli / "bin", [&] { g_cli_toolchain_bin[0] = '\0'; }},
      {var / "inner/bin", [&] { codegen_env::unset("TOOLCHAIN_DIR"); }},
      {stamped / "bin", [&] { fs::remove(root_ / "toolchain/.tarnwheel-bin"); }},
      {root_ / "toolchain/bin", [&] { fs::remove_all(root_ / "toolchain"); }},
      {xdg_base() / "latest/bin", [&] { fs::remove(xdg_base() / "latest"); }},
      {xdg_base() / "offline/bin", [&] { fs::remove_all(xdg_base() / "offline"); }},
      {xdg_base() / "1.0.15/bin", [&] { fs::remove_all(xdg_base()); }},
      {dir_ / "home/.local/share/tarnwheel/toolchains/vurov-izove-v1/1.0.9/bin", [] {}},
  };
  for (auto& s : steps) {
    EXPECT_EQ(located(), s.expected.string());
    // Runs after the check, so the next round sees the tree without this winner.
    s.take_away();
  }
  fs::remove_all(dir_ / "home");
  EXPECT_EQ(located(), "");
  // A stamp naming a folder without cmake is passed over.
  write_project_toolchain_stamp((dir_ / "nowhere").c_str());
  EXPECT_EQ(located(), "");
}

// Activation changes the environment that codegen_env::run gives to children. The process's own
// variables, read with getenv, must stay as they were.
TEST_F(Toolchain, ActivationReachesChildrenOnly) {
  const fs::path pack = xdg_base() / "1.0.15";
  make_pack(pack);
  // With a python in the pack, its folder goes ahead of bin on PATH and HOLLICK_PYTHON names it.
  // The stub does nothing and exits 0.
  make_exec(pack / "python/bin/python3", "#!/bin/sh\n");
  // An empty lib folder is enough for LD_LIBRARY_PATH to name it.
  fs::create_directories(pack / "lib");
  // A value set beforehand shows that the pack is put in front of it and does not replace it.
  env_.set("CMAKE_PREFIX_PATH", "/opt/other");
  codegen_env::reset_from_process();
  // Copied into a string before activation, to build the expected child PATH and to compare with
  // the process's PATH afterwards.
  const std::string process_path = std::getenv("PATH");
  // Fills the global that activation works from, so it has to come first.
  ASSERT_EQ(resolve_toolchain_bin(g_toolchain_bin, sizeof g_toolchain_bin), 1);
  activate_toolchain_path();
  activate_toolchain_path();  // again: folders go to the front again
  std::string out;
  codegen_env::RunOptions opt;
  opt.output = &out;
  ASSERT_EQ(codegen_env::run({"sh", "-c",
                              "echo \"$PATH\"; echo \"$HOLLICK_PYTHON\"; echo \"$CMAKE_PREFIX_PATH\"; "
                              "echo \"$LD_LIBRARY_PATH\"; echo \"$HOLLICK_TOOLCHAIN_DIR\""},
                             opt),
            0);
  const std::string py = (pack / "python/bin").string(), bin = (pack / "bin").string();
  // After the first call PATH is py:bin:old, after the second py:bin:py:bin:old. CMAKE_PREFIX_PATH
  // and LD_LIBRARY_PATH name the pack once in spite of the two calls.
  EXPECT_EQ(out, py + ":" + bin + ":" + py + ":" + bin + ":" + process_path + "\n" + py + "/python3\n" +
                     pack.string() + ":/opt/other\n" + (pack / "lib").string() + "\n" + pack.string() + "\n");
  EXPECT_EQ(std::getenv("PATH"), process_path) << "the process's own environment is untouched";
  EXPECT_EQ(std::getenv("HOLLICK_PYTHON"), nullptr);
  ASSERT_EQ(find_python(), 1);
  EXPECT_EQ(std::string(g_python), py + "/python3");
}

// Healthy means more than present: cmake has to run and a small program has to compile and link
// with what the pack offers. A pack without clang may fall back on the system compiler.
TEST_F(Toolchain, HealthProbe) {
  // The pack the tool makes passes with Debian's cmake and a real compile.
  const fs::path made = dir_ / "made";
  std::string log;
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/make_toolchain_pack.py").string(), made.string()}, &log),
            0)
      << log;
  EXPECT_EQ(toolchain_bin_is_healthy((made / "bin").c_str()), 1);
  char version[64];
  // The manifest is looked up from the pack's root, whereas the health check above takes its bin
  // folder.
  EXPECT_EQ(read_toolchain_manifest_version(made.c_str(), version, sizeof version, 4095), 1);
  // An answer of 1 means the made pack is newer than 1.0.14, the minimum that applies when none is
  // set.
  EXPECT_EQ(version_cmp(version, "1.0.14"), 1);

  // Empty text leaves that tool as make_pack made it. A clang without ld.lld is refused even
  // though it exits 0, and with both present the compile itself decides. The name is also the
  // pack's folder name, so the probe has to cope with spaces in its path.
  struct Case {
    const char* name;
    std::string cmake, clang;
    bool lld;
    int healthy;
  } cases[] = {
      {"a clang that runs without ld.lld", "", "#!/bin/sh\nexit 0\n", false, 0},
      {"a clang and ld.lld that cannot link", "", "#!/bin/sh\nexit 1\n", true, 0},
      {"a cmake that fails", "#!/bin/sh\nexit 1\n", "", false, 0},
      {"the system cc", "", "", false, 1},
  };
  for (const Case& c : cases) {
    const fs::path pack = dir_ / c.name;
    make_pack(pack);
    if (!c.cmake.empty()) make_exec(pack / "bin/cmake", c.cmake);
    if (!c.clang.empty()) make_exec(pack / "bin/clang", c.clang);
    if (c.lld) make_exec(pack / "bin/ld.lld", "#!/bin/sh\n");
    EXPECT_EQ(toolchain_bin_is_healthy((pack / "bin").c_str()), c.healthy) << c.name;
  }
  // A folder that does not exist is unhealthy, not an error.
  EXPECT_EQ(toolchain_bin_is_healthy((dir_ / "none/bin").c_str()), 0);
  // No probe files are left behind under guessable names.
  for (const auto& e : fs::directory_iterator("/tmp"))
    EXPECT_EQ(e.path().filename().string().rfind("tarnwheel-tc-probe", 0), std::string::npos);
}

// The result is exactly -1, 0 or 1. A leading v or V is skipped and parts compare as numbers, so
// 1.10 is above 1.9 and 007 equals 7. A missing part ranks below a zero: "1.0" is above "1", and
// "" is below "0". Reading stops at the first thing that is not a number, so "1.2-beta" equals
// "1.2" and "1..2" equals "1". Numbers too long for a 64-bit integer must still compare correctly.
TEST_F(Toolchain, VersionCompare) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"1.0", "1", 1},          {"1", "1.0", -1},        {"1.2-beta", "1.2", 0},  {"v1.0.14", "1.0.14", 0},
      {"V2", "v2", 0},          {"1.10", "1.9", 1},      {"1.0.13", "1.0.14", -1}, {"", "0", -1},
      {"x", "y", 0},            {nullptr, "", 0},        {"00", "1.0.13", -1},    {"1.0.14.0", "1.0.14", 1},
      {"99999999999999999999999", "99999999999999999999998", 1},
      {"007", "7", 0},          {"1..2", "1", 0},        {"v", "0", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(version_cmp(c.a, c.b), c.result) << (c.a ? c.a : "null") << " vs " << c.b;
}

TEST_F(Toolchain, MinimumVersion) {
  struct Case {
    const char* manifest;  // null: no manifest
    const char* minimum;   // null: unset
    int meets;
  } cases[] = {
      {"v1.0.14", nullptr, 1}, {"1.0.13", nullptr, 0}, {"1.0.14.0", nullptr, 1}, {"1.0.13", "OFF", 1},
      {"1.0.13", "none", 1},   {"1.0.13", "0", 1},     {"0.1", "00", 1},         {"1.0.13", "1.0.13", 1},
      {nullptr, nullptr, 0},   {nullptr, "off", 1},    {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    const fs::path pack = dir_ / "tc";
    // The rounds share one folder, and make_pack does not delete a manifest. Without this, a "no
    // manifest" case would read the one from the round before.
    fs::remove_all(pack);
    make_pack(pack, c.manifest ? c.manifest : "", c.manifest != nullptr);
    if (c.minimum) env_.set("HOLLICK_TOOLCHAIN_MIN_VERSION", c.minimum);
    else env_.unset("HOLLICK_TOOLCHAIN_MIN_VERSION");
    env_.set("HOLLICK_TOOLCHAIN_DIR", pack.string());
    codegen_env::reset_from_process();
    // Forgets the pack of the previous round, so the answer has to come from the variable just
    // set.
    g_toolchain_bin[0] = '\0';
    EXPECT_EQ(active_toolchain_meets_min(), c.meets)
        << (c.manifest ? c.manifest : "no manifest") << " / " << (c.minimum ? c.minimum : "default");
  }
}

// Two repairs with different reach: healing looks over the cache pointers and the project stamp,
// discarding acts on the toolchain in g_toolchain_bin. Each leaves its own note for the player.
// The stages share one cache, so their order matters.
TEST_F(Toolchain, HealingAndDiscarding) {
  // A dangling "latest" is healed: link gone, stamp cleared, first note.
  fs::create_directories(xdg_base());
  fs::create_directory_symlink(xdg_base() / "gone", xdg_base() / "latest");
  write_project_toolchain_stamp("/somewhere/bin");
  heal_broken_toolchain_pointers();
  // Asks for the link itself: fs::exists follows links and would say false for a dangling one even
  // if it had not been removed.
  EXPECT_FALSE(fs::is_symlink(xdg_base() / "latest"));
  EXPECT_FALSE(fs::exists(root_ / "toolchain/.tarnwheel-bin"));
  // A null note means that nothing was repaired.
  ASSERT_NE(host_toolchain_repair_note(), nullptr);
  EXPECT_STREQ(host_toolchain_repair_note(),
               "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). Download the "
               "latest pack to continue.");

  // A healthy "latest" stays; a folder of someone else's under the name too.
  g_tc_repair_note[0] = '\0';
  make_pack(xdg_base() / "1.0.15");
  fs::create_directory_symlink(xdg_base() / "1.0.15", xdg_base() / "latest");
  // A real folder named "latest" with no cmake in it. It is not a link, so healing must not delete
  // it.
  fs::create_directories(dir_ / "home/.local/share/hollick/toolchains/vurov-izove-v1/latest/bin");
  heal_broken_toolchain_pointers();
  EXPECT_TRUE(fs::is_symlink(xdg_base() / "latest"));
  EXPECT_TRUE(fs::exists(dir_ / "home/.local/share/hollick/toolchains/vurov-izove-v1/latest/bin"));
  EXPECT_EQ(host_toolchain_repair_note(), nullptr);

  // An unhealthy pack reached through "latest": the pointer goes.
  make_exec(xdg_base() / "1.0.15/bin/cmake", "#!/bin/sh\nexit 1\n");
  // Set by hand, since discarding starts from this buffer. The path goes through the link, so the
  // link is what gets removed and the pack behind it stays.
  std::snprintf(g_toolchain_bin, sizeof g_toolchain_bin, "%s", (xdg_base() / "latest/bin").c_str());
  discard_unhealthy_active_toolchain();
  EXPECT_FALSE(fs::is_symlink(xdg_base() / "latest"));
  EXPECT_TRUE(fs::exists(xdg_base() / "1.0.15/bin/cmake"));
  // Emptied, so that later calls do not go on using the discarded path.
  EXPECT_STREQ(g_toolchain_bin, "");
  EXPECT_STREQ(host_toolchain_repair_note(),
               "Portable toolchain is installed but cannot compile/link (path or library error). Redownload "
               "the latest pack.");
  // The same pack reached by its version folder is moved aside.
  fs::create_directories(xdg_base() / "1.0.15.broken/old");
  std::snprintf(g_toolchain_bin, sizeof g_toolchain_bin, "%s", (xdg_base() / "1.0.15/bin").c_str());
  discard_unhealthy_active_toolchain();
  EXPECT_FALSE(fs::exists(xdg_base() / "1.0.15"));
  EXPECT_TRUE(fs::exists(xdg_base() / "1.0.15.broken/bin/cmake"));
  EXPECT_FALSE(fs::exists(xdg_base() / "1.0.15.broken/old"));
}

// Readiness finds the toolchain, checks it and sets or clears the note in one call, so no test
// step fills g_toolchain_bin first.
TEST_F(Toolchain, Readiness) {
  // A working pack in the cache is ready.
  make_pack(xdg_base() / "1.0.15");
  fs::create_directory_symlink(xdg_base() / "1.0.15", xdg_base() / "latest");
  EXPECT_EQ(host_toolchain_is_ready(), 1);
  // SetUp left this empty; the call filled it in with the path through "latest".
  EXPECT_EQ(std::string(g_toolchain_bin), (xdg_base() / "latest/bin").string());
  EXPECT_EQ(host_toolchain_repair_note(), nullptr);
  char version[64];
  host_local_toolchain_version(version, sizeof version);
  EXPECT_STREQ(version, "1.0.15");
  // Both the pointer and its pack go, so the next part cannot find a good toolchain in the cache
  // behind the broken one.
  fs::remove(xdg_base() / "latest");
  fs::remove_all(xdg_base() / "1.0.15");

  // A broken toolchain of the player's own: three tries, the second note,
  // and the toolchain itself left alone.
  const fs::path own = dir_ / "own";
  make_pack(own);
  make_exec(own / "bin/cmake", "#!/bin/sh\nexit 1\n");
  env_.set("HOLLICK_TOOLCHAIN_DIR", own.string());
  codegen_env::reset_from_process();
  EXPECT_EQ(host_toolchain_is_ready(), 0);
  EXPECT_STREQ(host_toolchain_repair_note(),
               "Portable toolchain is installed but cannot compile/link (path or library error). Redownload "
               "the latest pack.");
  // Outside the cache there is no move to a ".broken" name: the folder named by the variable keeps
  // its files.
  EXPECT_TRUE(fs::exists(own / "bin/cmake"));
  EXPECT_TRUE(fs::exists(own / "hollick-toolchain.json"));

  // Nothing at all: not ready, no note.
  env_.unset("HOLLICK_TOOLCHAIN_DIR");
  codegen_env::reset_from_process();
  EXPECT_EQ(host_toolchain_is_ready(), 0);
  // The call before this one had left a note; with no toolchain to complain about it is cleared
  // again.
  EXPECT_EQ(host_toolchain_repair_note(), nullptr);
}

// The older cache has a real folder named "latest". Migration puts a link to it in the preferred
// cache, creating that cache when needed, and copies nothing.
TEST_F(Toolchain, LegacyCacheIsLinked) {
  const fs::path legacy = dir_ / "xdg/tarnwheel/toolchains/vurov-izove-v1/latest";
  make_pack(legacy);
  migrate_legacy_tarnwheel_toolchain();
  ASSERT_TRUE(fs::is_symlink(xdg_base() / "latest"));
  EXPECT_EQ(fs::read_symlink(xdg_base() / "latest"), legacy);
  // A working pointer is left as it is.
  migrate_legacy_tarnwheel_toolchain();
  EXPECT_EQ(fs::read_symlink(xdg_base() / "latest"), legacy);
}

// ---- Installing from an archive -------------------------------------------------

struct Progress {
  // The reports in the order they came, so a test can compare text, fraction and sequence
  // together.
  std::vector<std::pair<std::string, float>> steps;
  // Static, to fit a plain function pointer; user must point to a Progress. A null text is kept as
  // "".
  static void cb(void* user, const char* text, float fraction) {
    static_cast<Progress*>(user)->steps.emplace_back(text ? text : "", fraction);
  }
};

// Sorted because a directory iterator gives names in no fixed order. Hidden names are included,
// subfolders are not entered, and a missing folder counts as empty.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Adds a set of archives built once and shared by all tests of the suite, which treat them as
// read-only. The cache they install into is still new for each test, from the base fixture.
class ToolchainInstall : public Toolchain {
 protected:
  static void SetUpTestSuite() {
    // Stored before the script runs, so that TearDownTestSuite can delete the folder even when the
    // ASSERT below ends this function early.
    zips_ = new TempDir();
    std::string log;
    ASSERT_EQ(run_program({"python3", (source_dir() / "tests/launcher/fixtures/make_zips.py").string(),
                           zips_->str()},
                          &log),
              0)
        << log;
  }
  static void TearDownTestSuite() {
    delete zips_;
    zips_ = nullptr;
  }
  static std::string zip(const char* name) { return (zips_->path() / name).string(); }
  // Installs one of the suite's archives. The callback is passed only along with a Progress, since
  // it dereferences its user pointer. The error text is copied out on success too, and is empty if
  // nothing was written.
  int install(const char* name, std::string* error = nullptr, Progress* progress = nullptr) {
    char err[2048] = "";
    const int r = host_install_toolchain_from_zip(zip(name).c_str(), progress ? Progress::cb : nullptr, progress,
                                                  err, sizeof err);
    if (error) *error = err;
    return r;
  }
  static TempDir* zips_;
};
TempDir* ToolchainInstall::zips_ = nullptr;

TEST_F(ToolchainInstall, InstallsUnderItsVersion) {
  Progress progress;
  std::string error;
  ASSERT_EQ(install("pack-top.zip", &error, &progress), 1) << error;
  const fs::path pack = xdg_base() / "1.0.15_linux_x64";
  EXPECT_TRUE(fs::is_regular_file(pack / "bin/cmake")) << "the top folder is the pack";
  EXPECT_FALSE(fs::exists(pack / "vurov-1.0.15"));
  EXPECT_EQ(fs::read_symlink(xdg_base() / "latest"), pack);
  // The project's toolchain folder is a link to the pack, so the stamp read on the next line
  // really lies inside the pack. That is why ".tarnwheel-bin" shows up among a pack's files in a
  // later test.
  EXPECT_EQ(fs::read_symlink(root_ / "toolchain"), pack);
  EXPECT_EQ(read_text(root_ / "toolchain/.tarnwheel-bin"), (pack / "bin").string() + "\n");
  EXPECT_EQ(std::string(g_toolchain_bin), (pack / "bin").string());
  // The whole listing is compared, which also shows that no staging folder is left.
  EXPECT_EQ(listing(xdg_base()), (std::vector<std::string>{"1.0.15_linux_x64", "latest"}));
  const std::vector<std::pair<std::string, float>> expected = {
      {"Extracting portable cmake/clang…", 0.45f},
      {"Installing into shared toolchain cache…", 0.70f},
      {"Activating toolchain…", 0.85f},
      {"Removing older toolchain installs…", 0.92f}};
  EXPECT_EQ(progress.steps, expected);
  EXPECT_EQ(host_portable_cmake_ready(), 1);

  // A newer version replaces the pointer and prunes the older install, but
  // not a folder of someone else's.
  fs::create_directories(xdg_base() / "mine/bin");
  ASSERT_EQ(install("pack-1.0.16.zip", &error), 1) << error;
  EXPECT_EQ(listing(xdg_base()), (std::vector<std::string>{"latest", "mine", "v1.0.16"}));
  EXPECT_EQ(fs::read_symlink(xdg_base() / "latest"), xdg_base() / "v1.0.16");
}

// The folder is named after the pack's version, or "offline" when there is no usable one; "latest"
// cannot serve, as the pointer has that name. The cases install one after another into the same
// cache, so each also has to move the pointer off the one before.
TEST_F(ToolchainInstall, FolderNames) {
  struct Case {
    const char* archive;
    const char* folder;
  } cases[] = {{"pack-noversion.zip", "offline"},
               {"pack-latest.zip", "offline"},
               {"junk-pack.zip", "6.6.6"},  // 4 KiB before the archive
               {"tar-pack.tar", "2.0.0-tar"},  // read by the fallback
               {"pack-1.0.15.zip", "1.0.15"}};
  for (const Case& c : cases) {
    std::string error;
    ASSERT_EQ(install(c.archive, &error), 1) << c.archive << ": " << error;
    EXPECT_TRUE(fs::is_regular_file(xdg_base() / c.folder / "bin/cmake")) << c.archive;
    EXPECT_EQ(fs::read_symlink(xdg_base() / "latest"), xdg_base() / c.folder);
  }
  // The same version again replaces its folder.
  write_text(xdg_base() / "1.0.15/old-marker", "");
  ASSERT_EQ(install("pack-1.0.15.zip"), 1);
  EXPECT_FALSE(fs::exists(xdg_base() / "1.0.15/old-marker"));
  EXPECT_EQ(fs::read_symlink(xdg_base() / "latest"), xdg_base() / "1.0.15");
  EXPECT_EQ(listing(xdg_base()), (std::vector<std::string>{"1.0.15", "latest"}));
}

// Starts from a good install so that a refusal has something to spoil. After each archive the
// cache, the installed pack and the places where escaping entries would land are checked again.
TEST_F(ToolchainInstall, RefusedArchivesLeaveTheCacheAsItWas) {
  ASSERT_EQ(install("pack-1.0.15.zip"), 1);
  const std::vector<std::string> before = listing(xdg_base());
  struct Case {
    const char* archive;
    // Compared as a whole, so the wording, the archive's path and the entry named are all fixed by
    // the test.
    std::string message;
  } cases[] = {
      {"pack-unsafe.zip", "Refused the toolchain zip: Unsafe entry name in " + zip("pack-unsafe.zip") + ": ../outside"},
      {"link-out.zip", "Refused the toolchain zip: Link leaves the folder in " + zip("link-out.zip") + ": bin/out"},
      {"crc.zip", "Refused the toolchain zip: CRC-32 mismatch for z/late in " + zip("crc.zip")},
      {"encrypted.zip", "Refused the toolchain zip: Encrypted entry in " + zip("encrypted.zip") + ": bin/cmake"},
      {"pack-cut.zip", "Failed to extract the toolchain zip (built-in extractor: " + zip("pack-cut.zip") +
                           " is not a complete zip (download cut short?); unzip and tar left no bin/cmake either). "
                           "If it was just downloaded it may be incomplete: try again. Or unpack it by hand and "
                           "point HOLLICK_TOOLCHAIN_DIR at the folder that holds bin/cmake."},
      {"missing.zip", "Toolchain zip not found: " + zip("missing.zip")},
      // Packs with a working bin/cmake and something the reader refuses, in
      // forms unzip would unpack (re-rooting names, ignoring sizes): refused
      // whole, never handed on.
      {"junk-parent.zip", "Refused the toolchain zip: Unsafe entry name in " + zip("junk-parent.zip") + ": ../outside"},
      {"junk-absolute.zip",
       "Refused the toolchain zip: Unsafe entry name in " + zip("junk-absolute.zip") + ": /tmp/abs-outside"},
      {"zip64-parent.zip", "Refused the toolchain zip: Zip64 archive not supported: " + zip("zip64-parent.zip")},
      {"junk-crc.zip", "Refused the toolchain zip: CRC-32 mismatch for bin/cmake in " + zip("junk-crc.zip")},
      {"bomb.zip", "Refused the toolchain zip: Corrupt deflate stream in share/bomb"},
      {"slip.zip", "Refused the toolchain zip: Link leaves the folder in " + zip("slip.zip") + ": lib"},
      {"junk-encrypted.zip",
       "Refused the toolchain zip: Encrypted entry in " + zip("junk-encrypted.zip") + ": bin/cmake"},
      {"junk-huge.zip", "Refused the toolchain zip: Entry too large in " + zip("junk-huge.zip") + ": bin/cmake"},
      // The reader cannot walk this directory; unzip lists "../outside",
      // which it would re-root: refused before it unpacks a byte.
      {"miscount-parent.zip",
       "Refused the toolchain zip: Unsafe entry name in " + zip("miscount-parent.zip") + ": ../outside"},
      // Tar archives, which only the fallback reads, under the reader's
      // rules: tar re-roots an absolute name with status 0 and makes fifos
      // and links anywhere.
      {"tar-absolute.tar",
       "Refused the toolchain zip: Unsafe entry name in " + zip("tar-absolute.tar") + ": /tmp/tar-abs-outside"},
      {"tar-parent.tar", "Refused the toolchain zip: Unsafe entry name in " + zip("tar-parent.tar") + ": ../outside"},
      {"tar-fifo.tar", "Refused the toolchain zip: Unsupported entry in " + zip("tar-fifo.tar") + ": share/pipe"},
      {"tar-link.tar", "Refused the toolchain zip: Link leaves the folder in " + zip("tar-link.tar")},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(install(c.archive, &error), 0) << c.archive;
    EXPECT_EQ(error, c.message) << c.archive;
    // An entry "../outside" unpacked in a staging folder directly under the cache would appear
    // here as an extra name.
    EXPECT_EQ(listing(xdg_base()), before) << c.archive;
    // The listing above shows folder names alone; this one shows that the installed pack has
    // neither lost nor gained a file.
    EXPECT_EQ(listing(xdg_base() / "1.0.15"),
              (std::vector<std::string>{".tarnwheel-bin", "bin", "hollick-toolchain.json"}))
        << c.archive;
    EXPECT_FALSE(fs::exists(zips_->path() / "outside"));
    // Absolute names and links can reach past the temporary folders, so these fixed paths are
    // checked as well.
    EXPECT_FALSE(fs::exists("/tmp/slip-outside"));
    EXPECT_FALSE(fs::exists("/tmp/tar-abs-outside"));
    EXPECT_FALSE(fs::exists(xdg_base() / ".staging-host")) << c.archive;
  }
  EXPECT_EQ(fs::read_symlink(xdg_base() / "latest"), xdg_base() / "1.0.15");
}

// Goes through the modes on one cache, where each step builds on the last: nothing there,
// installed from an archive, already healthy, reinstalled, and installed but below the minimum.
TEST_F(ToolchainInstall, EnsureModes) {
  char err[2048];
  // No toolchain, nothing picked: mode 0 says so.
  EXPECT_EQ(host_ensure_toolchain_with_progress(0, nullptr, err, sizeof err, nullptr, nullptr), 0);
  EXPECT_STREQ(err,
               "No portable toolchain found. Enable automatic download, pick a vurov-izove-v1 zip, or set "
               "HOLLICK_TOOLCHAIN_DIR.");
  // A picked archive is installed (it has no digest to check).
  Progress progress;
  ASSERT_EQ(host_ensure_toolchain_with_progress(0, zip("pack-1.0.15.zip").c_str(), err, sizeof err, Progress::cb,
                                                &progress),
            1)
      << err;
  // Guards the indexing below. More than the two named steps must come, since the install reports
  // its own.
  ASSERT_GE(progress.steps.size(), 3u);
  EXPECT_EQ(progress.steps[0].first, "Repairing broken toolchain cache if needed…");
  EXPECT_EQ(progress.steps[1].first, "Installing toolchain from zip…");
  // Healthy now: mode 0 and 1 answer at once, with no release source set.
  progress.steps.clear();
  EXPECT_EQ(host_ensure_toolchain_with_progress(1, nullptr, err, sizeof err, Progress::cb, &progress), 1);
  // No report at all means that the call returned before starting any work.
  EXPECT_TRUE(progress.steps.empty());
  // Mode 2 reinstalls even so.
  write_text(xdg_base() / "1.0.15/old-marker", "");
  ASSERT_EQ(host_ensure_toolchain_with_progress(2, zip("pack-1.0.15.zip").c_str(), err, sizeof err, Progress::cb,
                                                &progress),
            1)
      << err;
  EXPECT_EQ(progress.steps[0].first, "Preparing toolchain update…");
  EXPECT_FALSE(fs::exists(xdg_base() / "1.0.15/old-marker"));
  // The minimum switched off takes the suffix out of the message.
  env_.set("HOLLICK_TOOLCHAIN_MIN_VERSION", "1.0.99");
  codegen_env::reset_from_process();
  EXPECT_EQ(host_ensure_toolchain_with_progress(2, zip("pack-1.0.15.zip").c_str(), err, sizeof err, nullptr, nullptr),
            0);
  EXPECT_STREQ(err,
               "Toolchain zip installed but cmake will not run (or is below HOLLICK_TOOLCHAIN_MIN_VERSION). Check "
               "that the zip is a Linux x86-64 pack, or set HOLLICK_TOOLCHAIN_DIR to a pack whose bin/cmake passes "
               "--version.");
}

}  // namespace
