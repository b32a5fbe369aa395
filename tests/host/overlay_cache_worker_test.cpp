// The overlay-cache worker in temporary trees: where the capture store goes
// (environment, environment files, fallbacks), the history folder, the
// native block list report, the compiler tier and the background-compile
// command, and every line it prints. The loader start, the compiler search
// and the compile configuration are recorded (and the search scripted)
// through link-time wraps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/startup/boot_config.h"
#include "host/startup/front_calls.h"
#include "host/launcher/launcher_session.h"
#include "runcode/code_provider.h"
#include "runcode/overlay_autocapture.h"
#include "runcode/overlay_capture.h"
#include "runcode/overlay_loader.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace fs = std::filesystem;

namespace {

struct Recorded {
  int toolchain_answer = 1;
  int loader_inits = 0;
  std::string loader_root, loader_game;
  uint32_t loader_hash = 0;
  int configures = 0;
  std::string command, cwd;
  std::string cache_folder, captures_path;
  int provider_inits = 0;
  std::string provider_backend;
  int provider_gcc = -1;
};
Recorded g_rec;

}  // namespace

extern "C" {
void __wrap_overlay_loader_init(const char* root, const char* game, uint32_t hash) {
  ++g_rec.loader_inits;
  g_rec.loader_root = root ? root : "";
  g_rec.loader_game = game ? game : "";
  g_rec.loader_hash = hash;
}
int __wrap_autocompile_toolchain_available(void) { return g_rec.toolchain_answer; }
void __wrap_autocompile_configure(const char* command, const char* cwd) {
  ++g_rec.configures;
  g_rec.command = command ? command : "";
  g_rec.cwd = cwd ? cwd : "";
}
void __wrap_autocompile_set_cache_paths(const char* cache, const char* captures) {
  g_rec.cache_folder = cache ? cache : "";
  g_rec.captures_path = captures ? captures : "";
}
void __wrap_code_provider_init(const char* configured, int gcc) {
  ++g_rec.provider_inits;
  g_rec.provider_backend = configured ? configured : "(none)";
  g_rec.provider_gcc = gcc;
}
}  // extern "C"

namespace {

const char* const kEnvNames[] = {"PSX_OVERLAY_CAPTURES",        "PSX_OVERLAY_CAPTURE_ROOT",
                                 "PSX_OVERLAY_AUTOCOMPILE_CMD", "PSX_OVERLAY_AUTOCOMPILE_OFF",
                                 "PSX_OVERLAY_AUTOCOMPILE_CWD", "PSX_OVERLAY_BACKEND",
                                 "APPIMAGE"};

class OverlayWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kEnvNames) env_.unset(n);
    g_rec = Recorded{};
    g_psx_cps_mode = 0;
    game_dir_ = tmp_.path() / "game";
    fs::create_directories(game_dir_);
    set_program_dir(tmp_.path() / "install" / "bin");
    config_.game_dir = game_dir_;
    config_.game_id = "G1";
    config_.overlay_cache = 1;
    config_.overlay_config_hash = 0x1234ABCDu;
    config_.overlay_backend = "gcc";  // no compile line unless a case asks
  }
  void TearDown() override {
    // Setting the store starts capture's writer thread; stop it before exit.
    overlay_capture_wait_pending();
    overlay_capture_set_enabled(0);
    overlay_autocapture_set_enabled(0);
    overlay_loader_native_block_clear();
    g_psx_cps_mode = 0;
  }
  void set_program_dir(const fs::path& dir) {
    program_dir_ = dir;
    fs::create_directories(dir);
    argv0_ = (dir / "tarnwheel").string();
  }
  // Runs the worker; out and err hold what it printed.
  void run() {
    char* argv[] = {argv0_.data(), nullptr};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
      overlay_cache_worker(argv, config_);
    } catch (...) {
      out_ = ::testing::internal::GetCapturedStdout();
      err_ = ::testing::internal::GetCapturedStderr();
      throw;
    }
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
  }
  std::string store() const { return overlay_capture_path(); }
  void make_python() { tw_test::write_text(program_dir_ / "overlay_toolchain" / "python" / "bin" / "python3", ""); }
  static std::string store_line(const fs::path& p) {
    return "tarnwheel: additive overlay capture store = " + p.string() + " (+ .d history)\n";
  }

  tw_test::TempDir tmp_;
  tw_test::EnvGuard env_;
  fs::path game_dir_, program_dir_;
  std::string argv0_;
  PsxBootConfig config_;
  std::string out_, err_;
};

// Where the store goes from the variables and the environment files.
TEST_F(OverlayWorkerTest, StoreChoice) {
  struct Case {
    const char* name;
    const char* captures_env;  // nullptr: unset
    const char* root_env;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the temporary folder
    std::string expect;                                      // relative to the temporary folder
  };
  const std::vector<Case> cases = {
      {"nothing set", nullptr, nullptr, {}, "install/bin/overlay_captures.json"},
      {"root relative to the game folder", nullptr, "caps", {}, "game/caps/G1/overlay_captures.json"},
      {"captures relative to the game folder", "c/./x.json", nullptr, {}, "game/c/x.json"},
      {"set variable beats files", "v.json", nullptr,
       {{"game/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=f.json\n"}}, "game/v.json"},
      {"empty variables read the files", "", "", {{"game/.env", "PSX_OVERLAY_CAPTURES=f.json\n"}},
       "game/f.json"},
      {"parent file, single quotes, nothing further up", nullptr, nullptr,
       {{"install/.tarnwheel.env", "  PSX_OVERLAY_CAPTURES = 'rel/s.json'  \n"},
        {".tarnwheel.env", "PSX_OVERLAY_CAPTURES=/nowhere/x.json\n"}},
       "install/rel/s.json"},
      {"comments and lines without '=' change nothing", nullptr, nullptr,
       {{"game/.tarnwheel.env", "# PSX_OVERLAY_CAPTURES=a.json\nPSX_OVERLAY_CAPTURES\nOTHER=1\n"},
        {"game/.env", "PSX_OVERLAY_CAPTURE_ROOT=\"r d\"\n"}},
       "game/r d/G1/overlay_captures.json"},
      {"game files before program files", nullptr, nullptr,
       {{"game/.tarnwheel.env", "PSX_OVERLAY_CAPTURE_ROOT=g\n"},
        {"install/bin/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=p.json\n"}},
       "game/g/G1/overlay_captures.json"},
      {"a file setting an empty value does not stop the search", nullptr, nullptr,
       {{"game/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=\"\"\n"},
        {"install/bin/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=p.json\n"}},
       "install/bin/p.json"},
      {"one quote is kept", nullptr, nullptr, {{"install/bin/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=\"q.json\n"}},
       "install/bin/\"q.json"},
      {"mismatched quotes are kept", nullptr, nullptr,
       {{"install/bin/.tarnwheel.env", "PSX_OVERLAY_CAPTURES='m.json\"\n"}}, "install/bin/'m.json\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tw_test::TempDir t;
    game_dir_ = t.path() / "game";
    fs::create_directories(game_dir_);
    config_.game_dir = game_dir_;
    set_program_dir(t.path() / "install" / "bin");
    if (c.captures_env) env_.set("PSX_OVERLAY_CAPTURES", c.captures_env);
    else env_.unset("PSX_OVERLAY_CAPTURES");
    if (c.root_env) env_.set("PSX_OVERLAY_CAPTURE_ROOT", c.root_env);
    else env_.unset("PSX_OVERLAY_CAPTURE_ROOT");
    for (const auto& [rel, text] : c.files) tw_test::write_text(t.path() / rel, text);
    run();
    const fs::path expect = (t.path() / c.expect).lexically_normal();
    EXPECT_EQ(store(), expect.string());
    EXPECT_TRUE(fs::is_directory(expect.parent_path()));
    EXPECT_EQ(out_, store_line(expect));
    EXPECT_EQ(err_, "");
  }
}

// The program folder and its parents: eight folders in all.
TEST_F(OverlayWorkerTest, EnvironmentFileSearchStopsAfterEightFolders) {
  fs::path deep = tmp_.path();
  for (int i = 1; i <= 10; ++i) deep /= "d" + std::to_string(i);
  set_program_dir(deep);
  // d10 is the program folder; d3 is the eighth folder, d2 the ninth.
  tw_test::write_text(tmp_.path() / "d1" / "d2" / ".tarnwheel.env", "PSX_OVERLAY_CAPTURES=nine.json\n");
  run();
  EXPECT_EQ(store(), (deep / "overlay_captures.json").string());
  tw_test::write_text(tmp_.path() / "d1" / "d2" / "d3" / ".tarnwheel.env", "PSX_OVERLAY_CAPTURES=eight.json\n");
  run();
  EXPECT_EQ(store(), (tmp_.path() / "d1" / "d2" / "d3" / "eight.json").string());
}

// Files others own or may change are skipped with one line each.
TEST_F(OverlayWorkerTest, UntrustedEnvironmentFilesAreSkipped) {
  const fs::path group = game_dir_ / ".tarnwheel.env";
  const fs::path foreign = game_dir_ / ".env";
  tw_test::write_text(group, "PSX_OVERLAY_CAPTURES=group.json\n");
  tw_test::write_text(foreign, "PSX_OVERLAY_CAPTURES=foreign.json\n");
  ASSERT_EQ(::chmod(group.c_str(), 0664), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  tw_test::write_text(program_dir_ / ".tarnwheel.env", "PSX_OVERLAY_CAPTURES=own.json\n");
  run();
  EXPECT_EQ(store(), (program_dir_ / "own.json").string());
  EXPECT_EQ(err_, "tarnwheel: environment file skipped: " + group.string() +
                      " is writable by group or others\n"
                      "tarnwheel: environment file skipped: " +
                      foreign.string() + " is owned by another user\n");
}

TEST_F(OverlayWorkerTest, StoreFolderThatCannotBeMadeFallsBack) {
  tw_test::write_text(tmp_.path() / "afile", "x");
  env_.set("PSX_OVERLAY_CAPTURES", (tmp_.path() / "afile" / "sub" / "s.json").string());
  run();
  const fs::path fallback = program_dir_ / "overlay_captures.json";
  EXPECT_EQ(err_, "tarnwheel: cannot create overlay capture store " + (tmp_.path() / "afile" / "sub").string() +
                      ": Not a directory\n");
  EXPECT_EQ(store(), fallback.string());
  EXPECT_EQ(out_, store_line(fallback));
}

// Capture keeps paths under 768 bytes: a longer store falls back to the
// program folder, and a program folder that is itself too deep ends the
// worker.
TEST_F(OverlayWorkerTest, StorePathLimit) {
  fs::path longdir = tmp_.path();
  while (longdir.string().size() < 760) longdir /= std::string(100, 'L');
  const fs::path long_store = longdir / "overlay_captures.json";
  env_.set("PSX_OVERLAY_CAPTURES", long_store.string());
  run();
  const fs::path fallback = program_dir_ / "overlay_captures.json";
  EXPECT_EQ(store(), fallback.string());
  EXPECT_EQ(err_, "tarnwheel: overlay capture path is too long (" + std::to_string(long_store.string().size()) +
                      " bytes)\n");
  EXPECT_EQ(out_, store_line(fallback));

  set_program_dir(longdir);
  g_rec = Recorded{};
  try {
    run();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "overlay capture path exceeds runtime limit");
  }
  EXPECT_EQ(out_, "");
  EXPECT_EQ(g_rec.loader_inits, 0);

  // The session reports it and ends with result 2.
  env_.set("PSX_NO_LAUNCHER", "1");
  char* argv[] = {argv0_.data(), nullptr};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int result = run_launcher_session(1, argv, config_);
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 2);
  EXPECT_NE(err.find("tarnwheel: overlay cache init failed: overlay capture path exceeds runtime limit\n"),
            std::string::npos);
}

TEST_F(OverlayWorkerTest, HistoryFolder) {
  config_.overlay_capture_history = 1;
  config_.overlay_capture_persist_dir = "hist/d";
  run();
  EXPECT_TRUE(fs::is_directory(game_dir_ / "hist" / "d"));
  EXPECT_NE(out_.find("; immutable dir=" + (game_dir_ / "hist" / "d").string() + ")"), std::string::npos);

  config_.overlay_capture_persist_dir = (tmp_.path() / "abs").string();
  run();
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "abs"));
  EXPECT_FALSE(fs::exists(game_dir_ / "abs"));

  tw_test::write_text(game_dir_ / "blocker", "x");
  config_.overlay_capture_persist_dir = "blocker/h";
  run();
  EXPECT_EQ(err_, "tarnwheel: cannot create overlay capture history " + (game_dir_ / "blocker" / "h").string() +
                      ": Not a directory\n");
  EXPECT_EQ(out_.find("immutable dir="), std::string::npos);
}

TEST_F(OverlayWorkerTest, LoaderAndNativeBlockList) {
  struct Case {
    std::vector<uint32_t> block;
    const char* line;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x80100000u}, "tarnwheel: overlay native blocklist seeded with 1 entry\n"},
      {{0x80100000u, 0x00100040u}, "tarnwheel: overlay native blocklist seeded with 2 entries\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block.size());
    overlay_loader_native_block_clear();
    config_.overlay_native_block = c.block;
    run();
    EXPECT_EQ(out_, store_line(program_dir_ / "overlay_captures.json") + c.line);
    uint32_t list[4] = {};
    ASSERT_EQ(overlay_loader_native_block_list(list, 4), int(c.block.size()));
    for (size_t i = 0; i < c.block.size(); ++i) EXPECT_EQ(list[i], c.block[i] & 0x1FFFFFFFu);
  }
  EXPECT_EQ(g_rec.loader_root, (program_dir_ / "cache").string());
  EXPECT_EQ(g_rec.loader_game, "G1");
  EXPECT_EQ(g_rec.loader_hash, 0x1234ABCDu);
}

// The tier, the command and the lines that report them.
TEST_F(OverlayWorkerTest, TierAndCommand) {
  struct Case {
    const char* name;
    const char* backend;
    bool python;
    int cmd_set;  // 1: autocompile_cmd set, 2: autocompile_cmd_tcc set
    bool cps;
    const char* game_toml;
    int tier;  // 0: no command
    const char* line;
    const char* compiler;  // built command for this compiler, else the configured one
  };
  const Case cases[] = {
      {"gcc, bundled", "", true, 0, false, "/g/game.toml", 1,
       "tarnwheel: gcc tier using bundled toolchain (%T) with gcc from PATH\n", "gcc"},
      {"gcc, bundled, cps, no toml", "gcc", true, 0, true, nullptr, 1,
       "tarnwheel: gcc tier using bundled toolchain (%T) with gcc from PATH\n", "gcc"},
      {"tcc, bundled", "tcc", true, 0, false, "/g/game.toml", 3, "tarnwheel: tcc tier using bundled toolchain (%T)\n",
       "tcc"},
      {"tcc, nothing", "tcc", false, 0, false, "/g/game.toml", 0,
       "tarnwheel: tcc tier active but no bundled toolchain at %T (overlay gaps -> interpreter)\n", nullptr},
      {"gcc, nothing", "gcc", false, 0, false, "/g/game.toml", 0, "", nullptr},
      {"gcc, configured", "", false, 1, false, "/g/game.toml", 1, "", nullptr},
      {"tcc, configured tcc", "tcc", true, 2, false, "/g/game.toml", 3, "", nullptr},
      {"tcc ignores the gcc command", "tcc", false, 1, false, "/g/game.toml", 0,
       "tarnwheel: tcc tier active but no bundled toolchain at %T (overlay gaps -> interpreter)\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tw_test::TempDir t;
    set_program_dir(t.path() / "bin");
    if (c.python) make_python();
    g_rec = Recorded{};
    config_.overlay_backend = c.backend;
    config_.autocompile_cmd_set = c.cmd_set == 1;
    config_.autocompile_cmd = "my gcc command";
    config_.autocompile_cmd_tcc_set = c.cmd_set == 2;
    config_.autocompile_cmd_tcc = "my tcc command";
    config_.game_toml = c.game_toml;
    g_psx_cps_mode = c.cps ? 1 : 0;
    run();
    const std::string tc = (program_dir_ / "overlay_toolchain").string();
    const std::string st = (program_dir_ / "overlay_captures.json").string();
    std::string line = c.line;
    if (const size_t at = line.find("%T"); at != std::string::npos) line.replace(at, 2, tc);
    std::string expect_out = store_line(st) + line;
    if (c.tier) {
      expect_out += std::string("tarnwheel: overlay autocompile command configured (") + (c.tier == 1 ? "gcc" : "tcc") +
                    "); cache=" + (program_dir_ / "cache").string() + "; captures=" + st + "\n";
    }
    EXPECT_EQ(out_, expect_out);
    EXPECT_EQ(err_, "");
    std::string expect_cmd;
    if (c.compiler) {
      expect_cmd = "\"" + tc + "/python/bin/python3\" \"" + tc + "/compile_overlays.py\" --captures \"" + st +
                   "\" --game-toml \"" + (c.game_toml ? c.game_toml : "game.toml") + "\" --vantleiler \"" + tc +
                   "/tarnwheel-game\" --runtime-include \"" + tc + "/include\" --project-root \"" + tc +
                   "\" --out-dir \"" + program_dir_.string() + "/cache\"" + (c.cps ? " --cps" : "") +
                   " --compiler " + c.compiler;
      if (std::string(c.compiler) == "tcc") expect_cmd += " --tcc \"" + tc + "/tcc/tcc\"";
    } else if (c.tier) {
      expect_cmd = c.cmd_set == 1 ? "my gcc command" : "my tcc command";
    }
    EXPECT_EQ(g_rec.configures, c.tier ? 1 : 0);
    EXPECT_EQ(g_rec.command, expect_cmd);
    if (c.tier) {
      EXPECT_EQ(g_rec.cwd, game_dir_.string());
      EXPECT_EQ(g_rec.cache_folder, (program_dir_ / "cache").string());
      EXPECT_EQ(g_rec.captures_path, st);
    }
    EXPECT_EQ(g_rec.provider_inits, 1);
    EXPECT_EQ(g_rec.provider_backend, c.backend[0] ? c.backend : "(none)");
  }
}

// Without a configured command or a bundled Python the compiler is not
// looked for; with either, its answer picks gcc or tcc.
TEST_F(OverlayWorkerTest, CompilerSearchDecidesAutoTier) {
  struct Case {
    bool python;
    int answer;
    int gcc_flag;
    const char* tier;
  };
  const Case cases[] = {{false, 1, 0, "tcc"}, {true, 1, 1, "gcc"}, {true, 0, 0, "tcc"}};
  for (const Case& c : cases) {
    tw_test::TempDir t;
    set_program_dir(t.path() / "bin");
    if (c.python) make_python();
    g_rec = Recorded{};
    g_rec.toolchain_answer = c.answer;
    config_.overlay_backend.clear();
    run();
    EXPECT_EQ(g_rec.provider_gcc, c.gcc_flag);
    EXPECT_STREQ(overlay_backend_name(overlay_backend_active()), c.tier);
  }
}

TEST_F(OverlayWorkerTest, EnvironmentOverrides) {
  struct Case {
    const char* cmd;  // PSX_OVERLAY_AUTOCOMPILE_CMD, nullptr unset
    const char* off;  // PSX_OVERLAY_AUTOCOMPILE_OFF, nullptr unset
    const char* cwd;  // PSX_OVERLAY_AUTOCOMPILE_CWD, nullptr unset
    bool configured;
    bool overridden_line;
    bool disabled_line;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, false, false}, {nullptr, "0", nullptr, true, false, false},
      {nullptr, "0ff", nullptr, true, false, false},   {nullptr, "", nullptr, true, false, false},
      {nullptr, "1", nullptr, false, false, true},     {nullptr, "yes", nullptr, false, false, true},
      {"env cmd", nullptr, "/w", true, true, false},    {"", nullptr, "", true, false, false},
      {"env cmd", "1", nullptr, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd ? c.cmd : "-") + "|" + (c.off ? c.off : "-") + "|" + (c.cwd ? c.cwd : "-"));
    g_rec = Recorded{};
    config_.autocompile_cmd_set = 1;
    config_.autocompile_cmd = "cfg cmd";
    config_.overlay_backend = "gcc";
    for (auto [name, v] : {std::pair{"PSX_OVERLAY_AUTOCOMPILE_CMD", c.cmd}, std::pair{"PSX_OVERLAY_AUTOCOMPILE_OFF", c.off},
                           std::pair{"PSX_OVERLAY_AUTOCOMPILE_CWD", c.cwd}}) {
      if (v) env_.set(name, v);
      else env_.unset(name);
    }
    run();
    std::string expect = store_line(program_dir_ / "overlay_captures.json");
    if (c.overridden_line) expect += "tarnwheel: overlay autocompile command overridden by environment\n";
    if (c.disabled_line) expect += "tarnwheel: overlay autocompile disabled by environment\n";
    if (c.configured) {
      expect += "tarnwheel: overlay autocompile command configured (gcc); cache=" + (program_dir_ / "cache").string() +
                "; captures=" + (program_dir_ / "overlay_captures.json").string() + "\n";
    }
    EXPECT_EQ(out_, expect);
    EXPECT_EQ(g_rec.configures, c.configured ? 1 : 0);
    if (c.configured) {
      EXPECT_EQ(g_rec.command, c.cmd && *c.cmd ? c.cmd : "cfg cmd");
      EXPECT_EQ(g_rec.cwd, c.cwd && *c.cwd ? std::string(c.cwd) : game_dir_.string());
    }
  }
}

// Paths are placed in double quotes for a shell: one a shell would read
// inside them gives no command.
TEST_F(OverlayWorkerTest, UnsafePathGivesNoCommand) {
  struct Case {
    const char* toml;
    const char* shown;
  };
  const Case cases[] = {{"/g/$(id).toml", "/g/$(id).toml"}, {"/g/a\"b", "/g/a\"b"}, {"/g/`x`", "/g/`x`"},
                        {"/g/a\\b", "/g/a\\b"},               {"/g/a\nb", "/g/a?b"}};
  make_python();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    g_rec = Recorded{};
    config_.overlay_backend = "gcc";
    config_.game_toml = c.toml;
    run();
    EXPECT_EQ(err_, std::string("tarnwheel: overlay autocompile command not built: unsafe character in path ") +
                        c.shown + "\n");
    EXPECT_EQ(out_, store_line(program_dir_ / "overlay_captures.json"));
    EXPECT_EQ(g_rec.configures, 0);
  }
  // A safe path with blanks and quotes of the other kind is fine.
  g_rec = Recorded{};
  config_.game_toml = "/g/it's a game.toml";
  run();
  EXPECT_EQ(err_, "");
  EXPECT_NE(g_rec.command.find("--game-toml \"/g/it's a game.toml\""), std::string::npos);
}

}  // namespace
