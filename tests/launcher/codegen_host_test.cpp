// The code-generation host core: project root discovery and build paths in
// real temporary trees with links, the path helpers, the sidecar and stamp
// files, and the relaunch; the self-check and the forward decision through
// the real program started in each tree, becoming a fixture product that
// writes down what it got.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/hooks/launcher_hooks.h"
#include "launcher/setup/tarnwheel_codegen_host.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// The real program that run_in starts; its folder comes from a macro, so the tests do not depend
// on the folder they are run from.
const fs::path kProgram = fs::path(TARNWHEEL_BINARY_DIR) / "tarnwheel";
// The product's file name: make_product creates it under build-release, and the tests expect it at
// the end of g_exe_path whenever no name file overrides it.
const char* kExe = "Vireloft_Ashen_Pact_Vantleiled";

// Everything the host keeps, back to a fresh process's state.
void reset_host() {
  // The host keeps its state in globals shared by the whole test process, so a root or BIOS left
  // by one test would change the answers in the next. For the text buffers a NUL in the first byte
  // is enough; the disc table is wiped over its full size.
  g_cfg = nullptr;
  g_ready = 0;
  for (char* b : {g_display, g_cmake_target, g_exe_basename, g_project_root, g_cli_path, g_game_toml, g_python,
                  g_cmake, g_build_dir, g_exe_path, g_helper_path, g_toolchain_bin, g_cli_toolchain_bin,
                  g_tc_repair_note, g_stale_note, g_loop_breaker_note, g_wizard_bios})
    b[0] = '\0';
  g_wizard_bios_explicit = 0;
  std::memset(g_wizard_discs, 0, sizeof g_wizard_discs);
  g_wizard_disc_count = 0;
}

// A project root: the marker, the generator script and, when asked, the
// generated game and BIOS sources.
void make_project(const fs::path& root, bool sources = true, bool bios_symbol = true) {
  // Creates the tarnwheel folder on the way, which the generator script needs. Calling this again
  // on the same root puts back files a test has removed or altered, and SourcesMissingAndStale
  // relies on that between its steps.
  fs::create_directories(root / "tarnwheel/generated");
  write_text(root / "game.toml", "[game]\nname = \"test\"\n");
  write_text(root / "tarnwheel/tarnwheel_cli.py", "# generator\n");
  // Marker and generator alone are enough for a root to be found, so the discovery tests stop
  // here.
  if (!sources) return;
  fs::create_directories(root / "generated");
  write_text(root / "generated/SLUS_999.01_dispatch.c", "/* game */\n");
  write_text(root / "tarnwheel/generated/OpenBIOS_full.c", "/* bios */\n");
  // Without the symbol the file is still there, which lets a test tell a BIOS source lacking its
  // backend from a source that is absent.
  write_text(root / "tarnwheel/generated/OpenBIOS_dispatch.c",
             bios_symbol ? "int x;\nconst void* OpenBIOS_psx_bios_backend = 0;\n" : "int x;\n");
}

// The product: a script that writes its folder and arguments, one a line.
fs::path make_product(const fs::path& root, const fs::path& report) {
  // The script's pwd line uses > and so starts the report afresh, then each argument is appended.
  // Run in /t/game with -x and --launcher it leaves three lines: /t/game, -x, --launcher. The
  // report path stands in single quotes, so it must not contain one itself.
  fs::create_directories(root / "build-release");
  const fs::path exe = root / "build-release" / kExe;
  write_text(exe, "#!/bin/sh\npwd > '" + report.string() + "'\nfor a in \"$@\"; do echo \"$a\" >> '" +
                      report.string() + "'; done\n");
  // The file is written as plain text; it needs the execute bit before exec will take it.
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return exe;
}

// Splits at newlines and keeps empty lines in the middle, while a final newline adds no extra
// entry: "a\n\nb\n" gives a, an empty string and b. A last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out, err;
};

// Starts a program in `cwd` with the test's environment changed by `env`
// (a value of nullopt unsets), stdout and stderr kept apart. A run that does
// not end within a minute (a process that keeps exec'ing itself) is killed.
RunResult run_in(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
           const std::map<std::string, std::optional<std::string>>& env, const fs::path& scratch) {
  // The names are fixed, so a second run with the same scratch folder overwrites the first; that
  // does no harm because the contents are read into the result before returning.
  const fs::path out_file = scratch / "run.out", err_file = scratch / "run.err";
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into the strings of words, so words must not change or go away between here
  // and execv.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Changed only in the child, after the fork, so the test process keeps its own environment for
    // the next case.
    for (const auto& [name, value] : env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 means the child could not set up its files or folder and 127 that execv failed, as in a
    // shell, so neither is mistaken for a status the tests expect.
    if (o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  RunResult r;
  int st = 0;
  // Counts milliseconds in steps of 20, matching the sleep at the end of the loop. WNOHANG makes
  // waitpid return at once while the child runs; a plain wait could hang the whole test run. After
  // the kill a blocking wait collects the child, so no zombie stays behind.
  for (int waited = 0;; waited += 20) {
    const pid_t got = ::waitpid(pid, &st, WNOHANG);
    if (got == pid) break;
    if (waited > 60000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      ADD_FAILURE() << "the program did not end";
      break;
    }
    ::usleep(20000);
  }
  // A run stopped by the time limit ends through SIGKILL, signal 9, and so reports 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_text(out_file);
  r.err = read_text(err_file);
  return r;
}

// Runs `body` in a child process (for calls that exit or exec); stdout and
// stderr of the child land in files under `scratch`.
template <class F>
RunResult run_forked(const fs::path& scratch, F body) {
  const fs::path out_file = scratch / "fork.out", err_file = scratch / "fork.err";
  // Output still buffered in the parent would be copied by fork and flushed by the child into its
  // capture file, spoiling the exact comparisons of out and err.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The child ends on purpose with the test process's memory: leave its
    // leak report out (this handler runs before the sanitizer's).
    ::on_exit([](int status, void*) { ::_exit(status); }, nullptr);
    body();
    // Reached only when the body returns instead of exiting or exec'ing; status 99 then tells the
    // test so. The flush is needed because _exit leaves stdio buffers unwritten.
    std::fflush(nullptr);
    ::_exit(99);
  }
  // A blocking wait with no time limit, unlike run_in: the body has to exit, exec or return by
  // itself.
  int st = 0;
  ::waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_text(out_file);
  r.err = read_text(err_file);
  return r;
}

// The variables that steer the host, cleared for each test; the folder of
// the running file is pointed at an empty folder through APPIMAGE so that
// nothing around the test program is taken for a project.
class CodegenHost : public ::testing::Test {
 protected:
  // The globals are emptied first, then the variables, so that each test's first initialisation
  // depends only on what that test sets up.
  void SetUp() override {
    reset_host();
    for (const char* v : {"TAVRI_PROJECT_ROOT", "TAVRI_BUILD_DIR", "TAVRI_FORCE_SETUP", "TARNWHEEL_NO_FORWARD",
                          "TARNWHEEL_PROJECT_ROOT", "TARNWHEEL_BUILD_DIR", "TARNWHEEL_FORCE_SETUP"})
      env_.unset(v);
    fs::create_directories(dir_ / "nowhere");
    fs::create_directories(dir_ / "appdir");
    // The file has to exist before the variable names it: resolve_host_exe_dir passes over an
    // APPIMAGE that is not a file and falls back to the process's own file.
    write_text(dir_ / "appdir/app.AppImage", "");
    env_.set("APPIMAGE", (dir_ / "appdir/app.AppImage").string());
  }
  void TearDown() override { reset_host(); }

  // The environment of a started program: no forwarding switches, a HOME
  // of its own, no leak report for a process that ends on purpose.
  std::map<std::string, std::optional<std::string>> child_env() const {
    // A started program inherits the test process's environment, including the APPIMAGE set in
    // SetUp, so that is unset here and the program sees its real file. Callers may replace single
    // entries of the map before handing it to run_in.
    return {{"TAVRI_PROJECT_ROOT", std::nullopt}, {"TAVRI_BUILD_DIR", std::nullopt},
            {"TAVRI_FORCE_SETUP", std::nullopt},  {"TARNWHEEL_NO_FORWARD", std::nullopt},
            {"APPIMAGE", std::nullopt},           {"HOME", (dir_ / "home").string()},
            {"PSX_HEADLESS", "1"},                {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  // Members are destroyed in reverse order, so env_ goes first and the temporary tree is still
  // there while it does.
  TempDir dir_;
  EnvGuard env_;
};

// ---- Project root and build paths ------------------------------------------

TEST_F(CodegenHost, InitialisationAnswers) {
  const fs::path root = dir_ / "game";
  make_project(root);
  {
    CwdGuard cwd(root);
    // The answers checked in this test are 1 for a project found, 0 for none or an unusable
    // configuration, and -2 for a root found by its marker whose game configuration is absent.
    EXPECT_EQ(psx_game_codegen_setup_init(), 1);
    EXPECT_EQ(g_ready, 1);
    EXPECT_EQ(fs::path(g_project_root), root);
    EXPECT_EQ(fs::path(g_cli_path), root / "tarnwheel/tarnwheel_cli.py");
    EXPECT_EQ(fs::path(g_game_toml), root / "game.toml");
    EXPECT_STREQ(g_display, "Vireloft! Ashen Pact");
  }
  {
    CwdGuard cwd(dir_ / "nowhere");
    // This follows a success, so it also shows that a failed initialisation takes back the ready
    // flag and the old root instead of leaving them for later calls.
    EXPECT_EQ(psx_game_codegen_setup_init(), 0);
    EXPECT_EQ(g_ready, 0);
    EXPECT_STREQ(g_project_root, "");
  }
  // A project marked by another file than the game configuration it names.
  TarnwheelCodegenHostConfig cfg{};
  cfg.project_marker = "project.marker";
  cfg.game_config = "missing.toml";
  cfg.cmake_target = "psx-runtime";
  cfg.exe_basename = kExe;
  write_text(root / "project.marker", "");
  {
    CwdGuard cwd(root);
    // The marker is in the working folder but missing.toml is not, which separates "no project"
    // from "project without its configuration".
    EXPECT_EQ(tarnwheel_codegen_host_init(&cfg), -2);
    EXPECT_EQ(g_ready, 0);
    // The root is the same as before, yet the answer turns from -2 to 0: an empty product name is
    // refused just as a null configuration is.
    cfg.exe_basename = "";
    EXPECT_EQ(tarnwheel_codegen_host_init(&cfg), 0);
    EXPECT_EQ(tarnwheel_codegen_host_init(nullptr), 0);
  }
}

TEST_F(CodegenHost, RootDiscovery) {
  const fs::path root = dir_ / "game";
  make_project(root, false);
  // A root variable naming a folder without the marker is passed over.
  const fs::path decoy = dir_ / "decoy";
  // The decoy has the generator script but no game.toml, so the script alone must not make a
  // folder a project.
  fs::create_directories(decoy / "tarnwheel");
  write_text(decoy / "tarnwheel/tarnwheel_cli.py", "");
  env_.set("TAVRI_PROJECT_ROOT", decoy.string());
  {
    CwdGuard cwd(root);
    ASSERT_EQ(psx_game_codegen_setup_init(), 1);
    EXPECT_EQ(fs::path(g_project_root), root);
  }
  // The variable wins when it names a project.
  const fs::path other = dir_ / "other";
  make_project(other, false);
  env_.set("TAVRI_PROJECT_ROOT", other.string());
  {
    CwdGuard cwd(root);
    // The working folder is a valid project as well, so this result shows the order of preference
    // and not merely that the variable is read.
    ASSERT_EQ(psx_game_codegen_setup_init(), 1);
    EXPECT_EQ(fs::path(g_project_root), other);
  }
  env_.unset("TAVRI_PROJECT_ROOT");

  // Walking up: from bin of build-release, and ten folders at most.
  fs::create_directories(root / "build-release/bin");
  EXPECT_EQ(walk_up_for_project_root((root / "build-release/bin").c_str()), 1);
  EXPECT_EQ(fs::path(g_project_root), root);
  fs::path deep = root;
  // The starting folder counts as the first of the ten. From nine levels below, the root is the
  // tenth folder looked at and is found; from ten levels below it would be the eleventh, so 10 and
  // 11 must fail.
  for (int i = 1; i <= 11; ++i) {
    deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    // Emptied so that a root found in the round before cannot be taken for this round's result.
    g_project_root[0] = '\0';
    EXPECT_EQ(walk_up_for_project_root(deep.c_str()), i <= 9 ? 1 : 0) << i << " levels below";
  }

  // Releases installed side by side find the live project.
  const fs::path base = dir_ / "base";
  // No folder above releases/1.4.0/run holds a marker, so plain walking up finds nothing; the
  // project has to come from src/current beside the releases folder.
  make_project(base / "src/current", false);
  fs::create_directories(base / "releases/1.4.0/run");
  {
    CwdGuard cwd(base / "releases/1.4.0/run");
    ASSERT_EQ(psx_game_codegen_setup_init(), 1);
    EXPECT_EQ(fs::path(g_project_root), base / "src/current");
  }
  g_project_root[0] = '\0';
  // Called directly, the helper takes the releases folder itself and looks for src/current next to
  // it.
  EXPECT_EQ(try_hollick_src_current((base / "releases").c_str()), 1);
  EXPECT_EQ(try_hollick_src_current((dir_ / "nowhere").c_str()), 0);

  // The folder of the running file: APPIMAGE when it is a file, else the
  // process's own file; a folder under APPIMAGE is ignored.
  write_text(root / "build-release/bin/app.AppImage", "");
  env_.set("APPIMAGE", (root / "build-release/bin/app.AppImage").string());
  char exe_dir[1100];
  ASSERT_EQ(resolve_host_exe_dir(exe_dir), 1);
  EXPECT_EQ(fs::path(exe_dir), root / "build-release/bin");
  {
    // The working folder leads nowhere and the root variable was unset above, which leaves the
    // folder of the running file, two levels inside the project, as the way to the root.
    CwdGuard cwd(dir_ / "nowhere");
    ASSERT_EQ(psx_game_codegen_setup_init(), 1);
    EXPECT_EQ(fs::path(g_project_root), root);
  }
  env_.set("APPIMAGE", root.string());
  ASSERT_EQ(resolve_host_exe_dir(exe_dir), 1);
  EXPECT_EQ(fs::path(exe_dir), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST_F(CodegenHost, PathsLongerThanTheirBuffersAreNotFound) {
  // A project root deeper than its 1023 bytes.
  fs::path deep = dir_.path();
  while (deep.string().size() < 1100) deep /= std::string(100, 'p');
  // Built from 100-byte names because a single name may be at most 255 bytes on the usual Linux
  // file systems. The whole path stays well below the 4096 the kernel accepts, so the tree is
  // valid and it is the host's buffer that is too small.
  make_project(deep);
  CwdGuard cwd(deep);
  // Working folder, walking up and variable are tried in turn; each way has to answer "not found"
  // and leave no shortened root behind, since a cut path could name a different folder.
  EXPECT_EQ(psx_game_codegen_setup_init(), 0);
  EXPECT_EQ(walk_up_for_project_root(deep.c_str()), 0);
  env_.set("TAVRI_PROJECT_ROOT", deep.string());
  EXPECT_EQ(psx_game_codegen_setup_init(), 0);
  EXPECT_STREQ(g_project_root, "");
}

TEST_F(CodegenHost, BuildFolderChoice) {
  const fs::path root = dir_ / "game";
  make_project(root);
  CwdGuard cwd(root);
  // Taken together the rows fix the order: build-release if present, then build, then build-ci,
  // and build-release again as the name to use when none exists.
  struct Case {
    std::vector<std::string> present;
    const char* expected;
  } cases[] = {
      {{"build", "build-release"}, "build-release"},
      {{}, "build-release"},
      {{"build"}, "build"},
      {{"build-ci"}, "build-ci"},
      {{"build", "build-ci"}, "build"},
  };
  for (const Case& c : cases) {
    // Folders of the previous row would take part in the choice, so all three go before the row's
    // own are made.
    for (const char* f : {"build", "build-release", "build-ci"}) fs::remove_all(root / f);
    for (const auto& f : c.present) fs::create_directories(root / f);
    ASSERT_EQ(psx_game_codegen_setup_init(), 1);
    EXPECT_EQ(fs::path(g_build_dir), root / c.expected) << c.expected;
    EXPECT_EQ(fs::path(g_exe_path), root / c.expected / kExe);
    EXPECT_EQ(fs::exists(root / c.expected), !c.present.empty()) << "the folder is not created";
  }
  // The folder named by the variable does not exist and is chosen all the same, ahead of the
  // build-release or build folder that the project would otherwise use.
  env_.set("TAVRI_BUILD_DIR", (dir_ / "elsewhere").string());
  ASSERT_EQ(resolve_build_paths(), 1);
  EXPECT_EQ(fs::path(g_build_dir), dir_ / "elsewhere");
}

TEST_F(CodegenHost, ExecutableNameFile) {
  const fs::path root = dir_ / "game";
  make_project(root);
  fs::create_directories(root / "build-release");
  CwdGuard cwd(root);
  // The first line, with trailing blanks removed, replaces the product name; "Renamed Product \t"
  // keeps its inner space and loses the space and tab at the end. An empty line, a dot name or a
  // name with either kind of slash falls back to kExe, so the file cannot lead out of the build
  // folder. Other bytes, even unprintable ones, are taken as they are.
  struct Case {
    const char* content;
    const char* expected;
  } cases[] = {
      {"Renamed_Product\r\n", "Renamed_Product"},
      {"Renamed Product \t\n second line\n", "Renamed Product"},
      {"", kExe},
      {" \r\n", kExe},
      {"../../usr/bin/evil\n", kExe},
      {"sub/name\n", kExe},
      {"sub\\name\n", kExe},
      {"..\n", kExe},
      {".\n", kExe},
      {"\x01\x02\xff\n", "\x01\x02\xff"},
  };
  for (const Case& c : cases) {
    // The file's name carries the CMake target, psx-runtime, and it is looked for in the chosen
    // build folder, which is why build-release is created first.
    write_text(root / "build-release/tarnwheel_exe_name-psx-runtime.txt", c.content);
    ASSERT_EQ(psx_game_codegen_setup_init(), 1);
    EXPECT_EQ(fs::path(g_exe_path), root / "build-release" / c.expected) << c.content;
    // An override changes only g_exe_path. The configured name stays as it was, so the rows that
    // fall back still have it after a row that renamed the product.
    EXPECT_STREQ(g_exe_basename, kExe);
  }
  // An exe-name file that is a folder counts as absent.
  fs::remove(root / "build-release/tarnwheel_exe_name-psx-runtime.txt");
  fs::create_directories(root / "build-release/tarnwheel_exe_name-psx-runtime.txt");
  ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  EXPECT_EQ(fs::path(g_exe_path), root / "build-release" / kExe);
}

// ---- Path helpers -----------------------------------------------------------

TEST_F(CodegenHost, DirnameAndJoin) {
  // Trailing separators are dropped before the last part is cut off, so "/a//b//" becomes "/a//b"
  // and then "/a", the doubled slash going too. When nothing is left the answer is ".", even for
  // "/opt" and "/", so a caller does not get the root folder back.
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"file.bin", "."}, {"/opt/game/", "/opt"}, {"/opt/game", "/opt"}, {"/opt", "."},
      {"/", "."},        {"a/b", "a"},           {"a\\b", "a"},         {"/a//b//", "/a"},
      {"", "."},
  };
  char out[64];
  for (const Case& c : cases) {
    ASSERT_EQ(dirname_copy(out, sizeof out, c.path), 1) << c.path;
    EXPECT_STREQ(out, c.dir) << c.path;
  }
  // The result "/long" needs six bytes with its terminator; with four the call must fail rather
  // than return a shortened folder.
  EXPECT_EQ(dirname_copy(out, 4, "/long/name"), 0);

  // A separator is added only when the first part is not empty and does not already end in one; a
  // backslash at the end counts as one and is kept.
  struct Join {
    const char* a;
    const char* b;
    const char* joined;
  } joins[] = {{"", "b", "b"}, {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a\\", "b", "a\\b"}};
  for (const Join& j : joins) {
    ASSERT_EQ(join_path(out, sizeof out, j.a, j.b), 1);
    EXPECT_STREQ(out, j.joined);
  }
  // "abc/de" has six characters and needs a seventh byte for the terminator, so a size of six is
  // the largest that must fail.
  EXPECT_EQ(join_path(out, 6, "abc", "de"), 0);
  EXPECT_STREQ(out, "") << "a cut path is never handed on";
}

TEST_F(CodegenHost, LineFiles) {
  // The result is 1 only when something is left after trailing blanks are cut. The row starting
  // with a NUL gives its length of 9 explicitly, since the literal would otherwise end at its
  // first byte; the reader treats that NUL as the end of the line and reports nothing.
  struct Case {
    std::string content;
    int result;
    const char* line;
  } cases[] = {
      {"/path/bios.bin\r\n", 1, "/path/bios.bin"},
      {"first \t\nsecond\n", 1, "first"},
      {"no newline", 1, "no newline"},
      {"", 0, ""},
      {" \r\n\n", 0, ""},
      {std::string("\x00garbage\n", 9), 0, ""},
      {"\xfe\xff\x01\n", 1, "\xfe\xff\x01"},
  };
  char buf[64];
  for (const Case& c : cases) {
    write_text(dir_ / "line.txt", c.content);
    EXPECT_EQ(read_line_file((dir_ / "line.txt").c_str(), buf, sizeof buf), c.result);
    // Checked for results of 0 as well: the buffer still holds the line of the row before, so it
    // must be emptied and not just left alone.
    EXPECT_STREQ(buf, c.line);
  }
  EXPECT_EQ(read_line_file((dir_ / "missing").c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(read_line_file(dir_.path().c_str(), buf, sizeof buf), 0);
  // A named pipe would block the reader forever.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(read_line_file((dir_ / "fifo").c_str(), buf, sizeof buf), 0);

  // Writing: a value and a newline; empty or null removes; failures ignored.
  const fs::path f = dir_ / "value.cfg";
  write_line_file(f.c_str(), "/a/b");
  EXPECT_EQ(read_text(f), "/a/b\n");
  write_line_file(f.c_str(), "");
  EXPECT_FALSE(fs::exists(f));
  write_line_file(f.c_str(), "x");
  write_line_file(f.c_str(), nullptr);
  EXPECT_FALSE(fs::exists(f));
  write_text(dir_ / "afile", "keep");
  // The parent of this path is a regular file, so the value cannot be written; the call returns
  // quietly and must not damage the file standing in the way.
  write_line_file((dir_ / "afile/value.cfg").c_str(), "x");
  EXPECT_EQ(read_text(dir_ / "afile"), "keep");
  // Three discs, the middle one empty.
  write_line_file(f.c_str(), "/discs/one.cue\n\n/discs/three.cue");
  // The value may itself hold newlines and is written unchanged with one more at the end. The
  // empty middle line must survive, because a disc's place is told by its line.
  EXPECT_EQ(read_text(f), "/discs/one.cue\n\n/discs/three.cue\n");
}

TEST_F(CodegenHost, TreesAndLinks) {
  // A link is removed as a link, its target left whole.
  fs::create_directories(dir_ / "target/inner");
  write_text(dir_ / "target/inner/keep.txt", "keep");
  fs::create_directory_symlink(dir_ / "target", dir_ / "link");
  rmtree_path((dir_ / "link").c_str());
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_TRUE(fs::exists(dir_ / "target/inner/keep.txt"));
  // A folder goes with everything in it, but links inside are not entered.
  fs::create_directories(dir_ / "tree/sub");
  // The link leads out of the tree, so a removal that followed it would delete
  // target/inner/keep.txt.
  fs::create_directory_symlink(dir_ / "target", dir_ / "tree/sub/out");
  rmtree_path((dir_ / "tree").c_str());
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_TRUE(fs::exists(dir_ / "target/inner/keep.txt"));
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  rmtree_path((dir_ / "dangling").c_str());
  // fs::exists follows links and would answer false for a dangling link that is still there, so
  // the link itself is asked about.
  EXPECT_FALSE(fs::is_symlink(dir_ / "dangling"));

  mkdir_p((dir_ / "m/n/o").c_str());
  EXPECT_TRUE(fs::is_directory(dir_ / "m/n/o"));
  mkdir_p((dir_ / "target/inner/keep.txt/x").c_str());  // stops at the file
  EXPECT_TRUE(fs::is_regular_file(dir_ / "target/inner/keep.txt"));

  EXPECT_EQ(path_is_under_dir((dir_ / "target/inner").c_str(), (dir_ / "target").c_str()), 1);
  // A folder counts as lying under itself.
  EXPECT_EQ(path_is_under_dir((dir_ / "target").c_str(), (dir_ / "target").c_str()), 1);
  fs::create_directories(dir_ / "targetx");
  // "targetx" begins with the same letters as "target", so comparing the start of the path is not
  // enough; the match has to end at a separator.
  EXPECT_EQ(path_is_under_dir((dir_ / "targetx").c_str(), (dir_ / "target").c_str()), 0);
  // A path that does not exist is never under anything, whatever its text says.
  EXPECT_EQ(path_is_under_dir((dir_ / "missing").c_str(), (dir_ / "target").c_str()), 0);
  fs::create_directory_symlink(dir_ / "target", dir_ / "via");
  EXPECT_EQ(host_paths_same_file((dir_ / "via/inner/keep.txt").c_str(),
                                 (dir_ / "target/inner/keep.txt").c_str()),
            1);
}

// Existing files made absolute: as given, under the project, beside the
// product.
TEST_F(CodegenHost, AbsolutizeExistingFile) {
  const fs::path root = dir_ / "game";
  make_project(root);
  fs::create_directories(root / "build-release");
  write_text(root / "bios/open.bin", "b");
  write_text(root / "build-release/near.bin", "n");
  CwdGuard cwd(root);
  ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  // Moved away after initialisation, so the relative names below cannot be found from the working
  // folder and must come from the project root or the product's folder.
  fs::current_path(dir_ / "nowhere");
  char out[1100];
  EXPECT_EQ(absolutize_existing_file(out, "bios/open.bin"), 1);
  EXPECT_EQ(fs::path(out), root / "bios/open.bin");
  // near.bin exists only in build-release, so this passes only if the folder of g_exe_path is
  // tried after the root has failed.
  EXPECT_EQ(absolutize_existing_file(out, "near.bin"), 1);
  EXPECT_EQ(fs::path(out), root / "build-release/near.bin");
  EXPECT_EQ(absolutize_existing_file(out, (dir_ / "missing.bin").c_str()), 0);
  EXPECT_EQ(absolutize_existing_file(out, ""), 0);
  EXPECT_EQ(absolutize_existing_file(out, "bios"), 0) << "a folder is no file";
}

// ---- Sidecars and stamps ---------------------------------------------------------

TEST_F(CodegenHost, SidecarsAndToolchainStamp) {
  const fs::path root = dir_ / "game";
  make_project(root);
  CwdGuard cwd(root);
  ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  fs::create_directories(dir_ / "prod");
  // The product itself is never created; only the folder part of its path matters for placing a
  // sidecar.
  const fs::path exe = dir_ / "prod/app";
  write_sidecar_near_exe(exe.c_str(), "bios.cfg", "/x/bios.bin");
  EXPECT_EQ(read_text(dir_ / "prod/bios.cfg"), "/x/bios.bin\n");
  write_sidecar_near_exe(exe.c_str(), "bios.cfg", "");
  EXPECT_FALSE(fs::exists(dir_ / "prod/bios.cfg"));
  write_sidecar_near_exe("", "bios.cfg", "v");
  write_sidecar_near_exe(exe.c_str(), "", "v");
  // The earlier sidecar was removed again, so an empty folder shows that neither an empty product
  // path nor an empty file name wrote anything.
  EXPECT_TRUE(fs::is_empty(dir_ / "prod"));

  // A "toolchain" link to a pack gets the stamp inside the pack.
  const fs::path pack = dir_ / "pack";
  fs::create_directories(pack / "bin");
  fs::create_directory_symlink(pack, root / "toolchain");
  write_project_toolchain_stamp((pack / "bin").c_str());
  EXPECT_EQ(read_text(pack / ".tarnwheel-bin"), (pack / "bin").string() + "\n");
  // The link has to survive: replacing it with a real folder would cut the project off from the
  // pack.
  EXPECT_TRUE(fs::is_symlink(root / "toolchain"));
  clear_project_toolchain_stamp();
  EXPECT_FALSE(fs::exists(pack / ".tarnwheel-bin"));
  // Without a link the folder is made.
  fs::remove(root / "toolchain");
  write_project_toolchain_stamp("/opt/tc/bin");
  EXPECT_EQ(read_text(root / "toolchain/.tarnwheel-bin"), "/opt/tc/bin\n");
  // An empty value leaves the old stamp in place, unlike the sidecars above, where it removes the
  // file; clearing the stamp takes clear_project_toolchain_stamp.
  write_project_toolchain_stamp("");
  EXPECT_EQ(read_text(root / "toolchain/.tarnwheel-bin"), "/opt/tc/bin\n");
}

// ---- Sources and staleness ----------------------------------------------------------

TEST_F(CodegenHost, SourcesMissingAndStale) {
  const fs::path root = dir_ / "game";
  make_project(root);
  CwdGuard cwd(root);
  ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  EXPECT_EQ(host_sources_missing(), 0);
  EXPECT_EQ(bios_backends_missing(), 0);
  // The symbol split over the reader's pieces is still found.
  write_text(root / "tarnwheel/generated/OpenBIOS_dispatch.c",
             std::string(4090, 'x') + " OpenBIOS_psx_bios_backend\n");
  // After 4090 filler bytes and a space the name starts at offset 4091, so its first five bytes
  // lie before offset 4096 and the rest after it.
  EXPECT_EQ(bios_backends_missing(), 0);
  // A newline in the middle breaks the name, which must not match: the search is for the unbroken
  // symbol. A BIOS source without it then counts as a missing source as well, although every file
  // is present.
  write_text(root / "tarnwheel/generated/OpenBIOS_dispatch.c", "OpenBIOS_psx_bios\n_backend\n");
  EXPECT_EQ(bios_backends_missing(), 1);
  EXPECT_EQ(host_sources_missing(), 1);
  make_project(root);
  fs::remove(root / "tarnwheel/generated/OpenBIOS_full.c");
  EXPECT_EQ(host_sources_missing(), 1);
  // Each removal starts from a complete project, so every result of 1 comes from the one file
  // taken away.
  make_project(root);
  fs::remove(root / "generated/SLUS_999.01_dispatch.c");
  EXPECT_EQ(host_sources_missing(), 1);
  // With no configuration there is nothing to look for, and the answer is "not missing".
  EXPECT_EQ(tarnwheel_codegen_host_sources_missing(nullptr), 0);
  make_project(root);

  char sv[64], bv[64];
  EXPECT_EQ(host_product_build_stale(sv, bv), 1) << "no product yet";
  make_product(root, dir_ / "report.txt");
  ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  // With a product in place, 2 means that both versions are known and differ; an empty or absent
  // version on either side gives 0. The last row is about cutting: sv and bv hold 63 characters,
  // so 200 nines become 63 nines, while the build's 62 nines and an 8 fit whole and differ in the
  // last character kept. Its null texts skip the string checks.
  struct Case {
    std::optional<std::string> sources, build;
    int stale;
    const char* sv;
    const char* bv;
  } cases[] = {
      {std::nullopt, std::nullopt, 0, "", ""},
      {"1.2.0\n", std::nullopt, 0, "1.2.0", ""},
      {"1.2.0", "1.2.0 \r\n", 0, "1.2.0", "1.2.0"},
      {"1.3.0\n", "1.2.0\n", 2, "1.3.0", "1.2.0"},
      {"", "1.2.0", 0, "", "1.2.0"},
      {std::string("1.3\0garbage", 11), "1.3", 0, "1.3", "1.3"},
      {std::string(200, '9'), std::string(62, '9') + "8", 2, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    fs::remove(root / "VERSION");
    fs::remove(root / "build-release/psx_game_version.txt");
    if (c.sources) write_text(root / "VERSION", *c.sources);
    if (c.build) write_text(root / "build-release/psx_game_version.txt", *c.build);
    EXPECT_EQ(host_product_build_stale(sv, bv), c.stale) << sv << " / " << bv;
    if (c.sv) {
      EXPECT_STREQ(sv, c.sv);
    }
    if (c.bv) {
      EXPECT_STREQ(bv, c.bv);
    }
  }
  // A folder where the version file should be reads as no version.
  fs::remove(root / "VERSION");
  fs::create_directories(root / "VERSION");
  write_text(root / "build-release/psx_game_version.txt", "1.2.0");
  EXPECT_EQ(host_product_build_stale(sv, bv), 0);
  EXPECT_STREQ(sv, "");
  fs::remove(root / "VERSION");
}

// ---- Self-check through the real program ------------------------------------------

std::string selfcheck_report(const fs::path& root, bool dispatch, bool bios) {
  std::string quoted;
  for (char c : root.string()) {
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned char>(c));
      quoted += u;
    } else {
      quoted += c;
    }
  }
  // Either absence alone makes the sources missing, and that flag goes with exit status 2 in the
  // rows of SelfCheckReport.
  const bool missing = !(dispatch && bios);
  return std::string("{\n") + "  \"display_name\": \"Vireloft! Ashen Pact\",\n" + "  \"project_root\": \"" +
         quoted + "\",\n" + "  \"expected_bios_stem\": \"\",\n" + "  \"expected_bios_id\": \"\",\n" +
         "  \"expected_bios_crc32\": null,\n" + "  \"game_dispatch\": \"generated/SLUS_999.01_dispatch.c\",\n" +
         "  \"game_dispatch_present\": " + (dispatch ? "true" : "false") + ",\n" +
         "  \"bios_backends_present\": " + (bios ? "true" : "false") + ",\n" + "  \"sources_missing\": " +
         (missing ? "true" : "false") + "\n}\n";
}

TEST_F(CodegenHost, SelfCheckReport) {
  // The last folder name puts a quote, a backslash and two control bytes into the root, to
  // exercise the escaping of project_root.
  struct Case {
    std::string folder;
    bool dispatch, bios_symbol;
    int status;
  } cases[] = {
      {"plain", true, true, 0},
      {"no dispatch", false, true, 2},
      {"no bios symbol", true, false, 2},
      {"quote\"back\\slash\x01tab\tnl", true, true, 0},
  };
  // Each report, the root it must name and its sources_missing, read back by
  // Python's json in one go.
  std::vector<std::vector<std::string>> checks;
  for (const Case& c : cases) {
    const fs::path root = dir_ / c.folder;
    make_project(root, true, c.bios_symbol);
    if (!c.dispatch) fs::remove(root / "generated/SLUS_999.01_dispatch.c");
    const fs::path report = dir_ / "report.txt";
    fs::remove(report);
    // A product that could be started is always in place, so in the rows with missing sources
    // nothing but those sources holds back the forwarding.
    make_product(root, report);
    RunResult r = run_in(kProgram, {"--headless", "--setup-selfcheck"}, root, child_env(), dir_.path());
    EXPECT_EQ(r.status, c.status) << c.folder << "\n" << r.err;
    EXPECT_EQ(r.out, selfcheck_report(root, c.dispatch, c.bios_symbol)) << c.folder;
    EXPECT_EQ(lines_of(r.out).size(), 11u);
    const std::string n = std::to_string(checks.size());
    write_text(dir_ / ("report" + n + ".json"), r.out);
    // Each report adds three arguments for the Python script: the file, the root and the truth
    // value as Python prints it.
    checks.push_back({(dir_ / ("report" + n + ".json")).string(), root.string(),
                      c.status == 2 ? "True" : "False"});
    // Missing sources are never forwarded to.
    if (c.status == 2) {
      RunResult f = run_in(kProgram, {"--headless"}, root, child_env(), dir_.path());
      EXPECT_FALSE(fs::exists(report)) << f.err;
      EXPECT_EQ(f.err.find("forwarding"), std::string::npos);
    }
  }
  // Reading the reports with a real JSON parser checks the escaping independently of
  // selfcheck_report, which could share a mistake with the program. The script walks its arguments
  // in threes and prints one line of two comparisons per report.
  std::vector<std::string> py_argv = {"python3", "-c",
                                     "import json,sys\na=sys.argv[1:]\n"
                                     "for i in range(0,len(a),3):\n"
                                     "  d=json.load(open(a[i]))\n"
                                     "  print(d['project_root']==a[i+1], str(d['sources_missing'])==a[i+2])"};
  for (const auto& c : checks) py_argv.insert(py_argv.end(), c.begin(), c.end());
  std::string py;
  EXPECT_EQ(run_program(py_argv, &py), 0) << py;
  std::string all_true;
  for (size_t i = 0; i < checks.size(); ++i) all_true += "True True\n";
  EXPECT_EQ(py, all_true);

  // Status 1 is kept for a root that cannot be found, apart from 2 for a project whose sources are
  // missing; stdout stays valid JSON in both cases.
  RunResult none = run_in(kProgram, {"--setup-selfcheck"}, dir_ / "nowhere", child_env(), dir_.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "{\"error\": \"project root not found\"}\n");
}

TEST_F(CodegenHost, SelfCheckWithoutConfiguration) {
  char prog[] = "driver";
  char flag[] = "--setup-selfcheck";
  char* argv[] = {prog, flag, nullptr};
  // With the switch given, the call prints its error and ends the process, so it has to run in a
  // forked child.
  RunResult r = run_forked(dir_.path(), [&] { tarnwheel_codegen_host_forward_if_built(nullptr, 2, argv); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error\": \"no codegen host config linked\"}\n");
  // Without the switch a missing configuration only returns.
  char* plain[] = {prog, nullptr};
  RunResult back = run_forked(dir_.path(), [&] { tarnwheel_codegen_host_forward_if_built(nullptr, 1, plain); });
  // 99 is run_forked's mark for a body that returned, which shows that the call neither exited nor
  // started anything.
  EXPECT_EQ(back.status, 99);
  EXPECT_EQ(back.out, "");
}

// ---- Forwarding through the real program -----------------------------------------

TEST_F(CodegenHost, ForwardDecision) {
  const fs::path root = dir_ / "game";
  make_project(root);
  const fs::path report = dir_ / "report.txt";
  make_product(root, report);
  // The program is started two folders below the root, so the product reporting the root as its
  // folder shows that the host changed folder before the exec.
  fs::create_directories(root / "work/deeper");
  const std::string fwd = "tarnwheel-codegen: setup host forwarding to product build:\n  " +
                          (root / "build-release" / kExe).string() + "\n";
  // The product gets the caller's arguments in order, with --launcher added at the end unless it
  // was already given. A switch set to "0" or "00" counts as not set. Versions stop the forwarding
  // only when both are readable and differ, so a build file of bare newlines does not.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> sources, build;
    bool forwards;
    std::vector<std::string> got;  // the product's arguments
  } cases[] = {
      {"plain", {"-x", "two words"}, {}, {}, {}, true, {"-x", "two words", "--launcher"}},
      {"launcher given", {"--launcher", "-x"}, {}, {}, {}, true, {"--launcher", "-x"}},
      {"no forward 1", {}, {{"TARNWHEEL_NO_FORWARD", "1"}}, {}, {}, false, {}},
      {"no forward 0", {}, {{"TARNWHEEL_NO_FORWARD", "0"}}, {}, {}, true, {"--launcher"}},
      {"force setup 1", {}, {{"TAVRI_FORCE_SETUP", "1"}}, {}, {}, false, {}},
      {"force setup 0", {}, {{"TAVRI_FORCE_SETUP", "00"}}, {}, {}, true, {"--launcher"}},
      {"stale", {}, {}, "1.3.0\n", "1.2.0\n", false, {}},
      {"same version", {}, {}, "1.2.0", "1.2.0 \r\n", true, {"--launcher"}},
      {"no build version", {}, {}, "1.2.0", {}, true, {"--launcher"}},
      {"garbage versions", {}, {}, std::string("\x01\xff\0", 3), "\n\n", true, {"--launcher"}},
      {"appimage folder", {}, {{"APPIMAGE", root.string()}}, {}, {}, true, {"--launcher"}},
  };
  for (const Case& c : cases) {
    // The report's existence is the proof that the product ran, so one left by an earlier row
    // would make a refused forward look like a success.
    fs::remove(report);
    fs::remove(root / "VERSION");
    fs::remove(root / "build-release/psx_game_version.txt");
    if (c.sources) write_text(root / "VERSION", *c.sources);
    if (c.build) write_text(root / "build-release/psx_game_version.txt", *c.build);
    auto env = child_env();
    // Laid over the defaults, so a row can set a variable that child_env leaves unset.
    for (const auto& [k, v] : c.env) env[k] = v;
    RunResult r = run_in(kProgram, c.args, root / "work/deeper", env, dir_.path());
    if (c.forwards) {
      ASSERT_TRUE(fs::exists(report)) << c.name << "\n" << r.err;
      std::vector<std::string> expected = {root.string()};
      expected.insert(expected.end(), c.got.begin(), c.got.end());
      EXPECT_EQ(lines_of(read_text(report)), expected) << c.name;
      EXPECT_EQ(r.status, 0) << c.name;
      // Both messages are searched as one text, so the forwarding notice must follow directly on
      // the entry line with nothing printed between them.
      EXPECT_NE(r.err.find("tarnwheel: main() entered\n" + fwd), std::string::npos) << c.name << "\n" << r.err;
    } else {
      EXPECT_FALSE(fs::exists(report)) << c.name;
      EXPECT_EQ(r.err.find("forwarding"), std::string::npos) << c.name;
    }
    // The stale row must also say why it did not forward, naming the two versions; the other
    // refusals are not held to any message.
    if (std::string(c.name) == "stale") {
      EXPECT_NE(r.err.find("tarnwheel-codegen: installed sources are 1.3.0 but the build is 1.2.0 - rebuilding "
                           "instead of launching the old one\n"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST_F(CodegenHost, TheProductNeverExecsItself) {
  const fs::path root = dir_ / "game";
  make_project(root);
  fs::create_directories(root / "build-release");
  // The product is a link to the program under test. Forwarding to it would start the same program
  // again and again, and the time limit in run_in would be what ended it.
  fs::create_symlink(kProgram, root / "build-release" / kExe);
  write_text(dir_ / "other.AppImage", "");
  struct Case {
    const char* name;
    fs::path program;
    std::optional<std::string> appimage;
  } cases[] = {
      {"the same file", kProgram, std::nullopt},
      {"through the link", root / "build-release" / kExe, std::nullopt},
      {"an inherited APPIMAGE", kProgram, (dir_ / "other.AppImage").string()},
  };
  for (const Case& c : cases) {
    auto env = child_env();
    // In the last row APPIMAGE names some other file, as when it is inherited from a program that
    // started this one. Comparing the product with that variable alone would call them different
    // and forward, so the file actually running has to be compared too.
    env["APPIMAGE"] = c.appimage;
    RunResult r = run_in(c.program, {"--headless"}, root, env, dir_.path());
    EXPECT_EQ(r.err.find("forwarding"), std::string::npos) << c.name << "\n" << r.err;
    // Without this, a program that failed to start would pass the check for no forwarding.
    EXPECT_NE(r.err.find("tarnwheel: main() entered"), std::string::npos) << c.name;
  }
}

// ---- Relaunch -------------------------------------------------------------------

std::string g_relaunch_target;
bool g_relaunch_asked = false;

}  // namespace

// Under the linker's --wrap option, calls to vantle_launcher_relaunch_exe arrive here instead. The
// name must match exactly and be visible to the linker, hence extern "C" and the break in the
// unnamed namespace. It returns 1 with the path in buf, or 0 when there is no target or no room to
// write to.
extern "C" int __wrap_vantle_launcher_relaunch_exe(char* buf, size_t size) {
  g_relaunch_asked = true;
  if (!buf || !size || g_relaunch_target.empty()) return 0;
  std::snprintf(buf, size, "%s", g_relaunch_target.c_str());
  return 1;
}

namespace {

TEST_F(CodegenHost, RelaunchWithoutPath) {
  const fs::path root = dir_ / "game";
  make_project(root);
  fs::create_directories(dir_ / "cwd");
  write_text(dir_ / "cwd/bios.cfg", "/old/bios.bin\n");
  CwdGuard cwd(dir_ / "cwd");
  // The working folder holds no project, so the root has to come from the variable; this keeps the
  // player's folder and the project apart in the relaunch tests.
  env_.set("TAVRI_PROJECT_ROOT", root.string());
  ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  g_relaunch_target.clear();
  RunResult r = run_forked(dir_.path(), [] { psx_game_codegen_relaunch_or_exit("/discs/game.cue"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarnwheel-codegen: relaunch requested but no path\n");
  // Without a product to start, nothing may be recorded: the old BIOS choice stays, and the disc
  // given to the call appears neither here nor in the project.
  EXPECT_EQ(read_text(dir_ / "cwd/bios.cfg"), "/old/bios.bin\n");
  EXPECT_FALSE(fs::exists(dir_ / "cwd/disc.cfg"));
  EXPECT_FALSE(fs::exists(root / "disc.cfg"));
}

TEST_F(CodegenHost, RelaunchRecordsSidecarsAndStartsTheProduct) {
  const fs::path root = dir_ / "game";
  make_project(root);
  const fs::path report = dir_ / "report.txt";
  const fs::path exe = make_product(root, report);
  fs::create_directories(dir_ / "cwd");
  write_text(dir_ / "bios/open.bin", "b");
  CwdGuard cwd(dir_ / "cwd");
  env_.set("TAVRI_PROJECT_ROOT", root.string());
  ASSERT_EQ(psx_game_codegen_setup_init(), 1);
  // Given relative to the working folder. The product starts in the project root, where the same
  // text could mean another file, so the sidecars checked below must hold the absolute path.
  std::snprintf(g_wizard_bios, sizeof g_wizard_bios, "%s", "../bios/open.bin");
  g_relaunch_target = exe.string();
  RunResult r = run_forked(dir_.path(), [] { psx_game_codegen_relaunch_or_exit("/discs/game.cue"); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "tarnwheel-codegen: relaunching " + exe.string() + "\n");
  // The report shows the product starting in the project root with --launcher as its only
  // argument; the disc reaches it through disc.cfg and not the command line.
  EXPECT_EQ(lines_of(read_text(report)), (std::vector<std::string>{root.string(), "--launcher"}));
  for (const fs::path& place : {root / "build-release", root}) {
    EXPECT_EQ(read_text(place / "disc.cfg"), "/discs/game.cue\n") << place;
    EXPECT_EQ(read_text(place / "bios.cfg"), (dir_ / "bios/open.bin").string() + "\n") << place;
  }
  // Never the working folder the player started the program in.
  for (const char* name : {"disc.cfg", "bios.cfg"}) EXPECT_FALSE(fs::exists(dir_ / "cwd" / name)) << name;
}

// The BIOS a relaunch records, in its order of preference.
TEST_F(CodegenHost, RelaunchBiosChoice) {
  const fs::path root = dir_ / "game";
  make_project(root);
  const fs::path exe = make_product(root, dir_ / "report.txt");
  fs::create_directories(dir_ / "cwd");
  write_text(dir_ / "bios/a.bin", "a");
  write_text(dir_ / "bios/b.bin", "b");
  const std::string a = (dir_ / "bios/a.bin").string(), b = (dir_ / "bios/b.bin").string();
  env_.set("TAVRI_PROJECT_ROOT", root.string());
  // A second configuration for the same root with open_bios off, for the rows where a real BIOS
  // must be looked up. The marker and game configuration stay null, and initialisation still
  // answers 1 with it.
  TarnwheelCodegenHostConfig retail{};
  retail.cmake_target = "psx-runtime";
  retail.exe_basename = kExe;
  retail.build_folder = "build-release";
  retail.open_bios = 0;
  retail.project_root_env = "TAVRI_PROJECT_ROOT";
  // A staged BIOS that exists comes first. An explicit choice that names no file, or the open
  // BIOS, records none and removes old files. Otherwise the working folder's bios.cfg is read,
  // then the project root's. If the working folder's file names something that does not exist, the
  // search stops there and does not go on to the root, as the last row shows.
  struct Case {
    const char* name;
    bool open_bios;
    const char* staged;
    int explicit_choice;
    std::optional<std::string> cwd_cfg, root_cfg;
    std::optional<std::string> expected;  // nullopt: no bios.cfg anywhere
    bool untouched;                       // the old files stay as they were
  } cases[] = {
      {"staged", true, "../bios/a.bin", 0, {}, {}, a, false},
      {"staged missing, explicit", true, "/nope.bin", 1, {}, {}, std::nullopt, false},
      {"explicit none", false, "", 1, b, b, std::nullopt, false},
      {"open bios", true, "", 0, b, b, std::nullopt, false},
      {"from the working folder", false, "", 0, b, a, b, false},
      {"from the project root", false, "", 0, std::nullopt, "../bios/a.bin", a, false},
      {"working folder names nothing", false, "", 0, "/nope.bin", a, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // persist_relaunch_sidecars stores the BIOS it settled on in g_wizard_bios, so without a reset
    // the row before would stage its result for this one.
    reset_host();
    CwdGuard cwd(dir_ / "cwd");
    ASSERT_EQ(c.open_bios ? psx_game_codegen_setup_init() : tarnwheel_codegen_host_init(&retail), 1);
    std::snprintf(g_wizard_bios, sizeof g_wizard_bios, "%s", c.staged);
    g_wizard_bios_explicit = c.explicit_choice;
    const std::vector<fs::path> places = {root / "build-release", root};
    // The order matters: both places first get an old value, then the root's is removed and
    // replaced by the row's own. The file beside the product thus always starts out stale, and
    // rows that expect none show that it is deleted.
    for (const fs::path& p : places) write_text(p / "bios.cfg", "/old.bin\n");
    fs::remove(dir_ / "cwd/bios.cfg");
    fs::remove(root / "bios.cfg");
    if (c.cwd_cfg) write_text(dir_ / "cwd/bios.cfg", *c.cwd_cfg + "\n");
    if (c.root_cfg) write_text(root / "bios.cfg", *c.root_cfg + "\n");
    const std::string before_cwd = fs::exists(dir_ / "cwd/bios.cfg") ? read_text(dir_ / "cwd/bios.cfg") : "";
    // Called directly and not through the relaunch, as it only writes files and returns; no child
    // process is needed.
    persist_relaunch_sidecars(exe.c_str(), "");
    for (const fs::path& p : places) {
      if (c.untouched) continue;
      if (c.expected) {
        EXPECT_EQ(read_text(p / "bios.cfg"), *c.expected + "\n") << c.name << " " << p;
      } else {
        EXPECT_FALSE(fs::exists(p / "bios.cfg")) << c.name << " " << p;
      }
    }
    // Only the file beside the product is checked, because the one in the root was replaced by the
    // row's own value above.
    if (c.untouched) {
      EXPECT_EQ(read_text(root / "build-release/bios.cfg"), "/old.bin\n") << c.name;
    }
    // The working folder is read, never written.
    EXPECT_EQ(fs::exists(dir_ / "cwd/bios.cfg") ? read_text(dir_ / "cwd/bios.cfg") : "", before_cwd) << c.name;
    if (c.expected) {
      // The staged value ends up as the absolute path that was recorded, even where it began empty
      // or relative.
      EXPECT_EQ(std::string(g_wizard_bios), *c.expected) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "cwd/disc.cfg")) << "an empty disc path writes no disc.cfg";
  }
}

}  // namespace
