// The generator and build runs of the code-generation host against a
// scripted generator: its output lines, its exit status and the arguments
// it got are chosen or written down by the test. Also the BIOS and disc
// choices the host records for the next process.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "launcher/setup/codegen_env.h"
#include "launcher/setup/codegen_run.h"
#include "launcher/setup/tarnwheel_codegen_host.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Prints out.txt byte for byte, writes its arguments to argv.txt (one a
// line), makes the file named in make.txt, then exits with status.txt's
// number (or dies by the signal in signal.txt).
const char* kFakeGenerator = R"(import os, sys, signal
here = os.path.dirname(os.path.abspath(__file__))
def rd(n):
    p = os.path.join(here, n)
    return open(p, "rb").read() if os.path.exists(p) else None
with open(os.path.join(here, "argv.txt"), "w") as f:
    f.write("\n".join(sys.argv[1:]) + "\n")
out = rd("out.txt")
if out:
    sys.stdout.buffer.write(out)
    sys.stdout.flush()
mk = rd("make.txt")
if mk:
    open(mk.decode().strip(), "w").write("built\n")
sig = rd("signal.txt")
if sig:
    os.kill(os.getpid(), int(sig))
st = rd("status.txt")
sys.exit(int(st) if st else 0)
)";

// Records the reports in the order they arrive. Its fn has the shape of the host's C callback, so
// the object itself travels through the void pointer.
struct Progress {
  std::vector<std::pair<std::string, float>> calls;
  static void fn(void* user, const char* text, float fraction) {
    static_cast<Progress*>(user)->calls.emplace_back(text ? text : "(null)", fraction);
  }
  // The fractions are compared exactly. That works because the tests pass float literals such as
  // 0.05f, not computed values.
  bool has(const std::string& text, float fraction) const {
    for (const auto& c : calls)
      if (c.first == text && c.second == fraction) return true;
    return false;
  }
};

// Splits at newlines. Empty lines in the middle are kept, but a final newline adds no empty entry:
// "a\n\nb\n" gives "a", "" and "b". A last line without a newline still counts.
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

// Gives each test a small project whose generator is the script above, and resets the host's
// globals around it. Tests choose the generator's behaviour with script(), call a host function
// and then read argv.txt to see what was started.
class CodegenRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings of the machine running the tests must not leak in, since they could steer the host
    // to another toolchain or build folder.
    for (const char* v : {"HOLLICK_TOOLCHAIN_CACHE", "HOLLICK_DATA_HOME", "HOLLICK_TOOLCHAIN_DIR",
                          "TARNWHEEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KESTO_TOOLCHAIN_DIR", "PYTHON", "CMAKE",
                          "HOLLICK_TOOLCHAIN_MIN_VERSION", "TAVRI_BUILD_DIR", "TAVRI_FORCE_SETUP",
                          "TARNWHEEL_RELEASE_API_BASE", "TARNWHEEL_RELEASE_WEB_BASE", "TARNWHEEL_TOOLCHAIN_REPO"})
      env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", (dir_ / "xdg").string());
    env_.set("APPIMAGE", (dir_ / "app.AppImage").string());
    write_text(dir_ / "app.AppImage", "");
    fs::create_directories(root_ / "tarnwheel");
    write_text(root_ / "game.toml", "[game]\nname = \"test\"\n");
    write_text(root_ / "tarnwheel/tarnwheel_cli.py", kFakeGenerator);
    env_.set("TAVRI_PROJECT_ROOT", root_.string());
    // Names the interpreter outright, so the host starts the scripted generator with the machine's
    // python3.
    env_.set("HOLLICK_PYTHON", codegen_env::find_on_path("python3"));
    // codegen_env keeps its own copy of the environment, so it must be reloaded after the changes
    // above and before the init reads it.
    codegen_env::reset_from_process();
    ASSERT_EQ(tarnwheel_codegen_host_init(&cfg_), 1);
    // The wizard's choices are globals that outlive a test. Without this, a BIOS or disc staged by
    // one test would turn up in the arguments of the next.
    g_wizard_bios[0] = '\0';
    g_wizard_bios_explicit = 0;
    std::memset(g_wizard_discs, 0, sizeof g_wizard_discs);
    g_wizard_disc_count = 0;
    // The disc has to exist as a file, but its content is of no account here because the scripted
    // generator never reads it.
    write_file(disc_, Bytes(2352, 0));
    // The working folder is the parent of the project, not the project itself. Relative names such
    // as "bios.bin" therefore resolve to dir_, and files written to the wrong place can be told
    // apart.
    cwd_.emplace(dir_.path());
  }
  void TearDown() override {
    cwd_.reset();
    g_ready = 0;
    // cfg_ is a member and dies with the fixture, so the host must not be left with a pointer to
    // it.
    g_cfg = nullptr;
    codegen_env::reset_from_process();
  }
  fs::path gen(const char* name) const { return root_ / "tarnwheel" / name; }
  // Sets the output and exit status for the following runs. It leaves make.txt and signal.txt
  // alone, so a file made for one run stays in force until the test removes it.
  void script(const std::string& out, int status) {
    write_text(gen("out.txt"), out);
    write_text(gen("status.txt"), std::to_string(status));
  }
  // Both folders are made even when their files are left out. make_sources(false, false) thus
  // gives a project with empty generated folders, which still counts as having no sources.
  void make_sources(bool game = true, bool bios = true) {
    fs::create_directories(root_ / "generated");
    fs::create_directories(root_ / "tarnwheel/generated");
    if (game) write_text(root_ / "generated/SLUS_999.01_dispatch.c", "");
    if (!bios) return;
    write_text(root_ / "tarnwheel/generated/OpenBIOS_full.c", "");
    write_text(root_ / "tarnwheel/generated/OpenBIOS_dispatch.c", "const void* OpenBIOS_psx_bios_backend;\n");
  }
  // The generator writes sys.argv[1:], so the list starts at the subcommand, without the
  // interpreter and the script's path.
  std::vector<std::string> got_argv() const { return lines_of(read_text(gen("argv.txt"))); }
  // Calls run_cli_posix directly, without the checks and sidecar files of the host functions. The
  // argument "x" is a filler, as the script ignores what it gets.
  int run(Progress* p, std::string* err, const char* label = "tarnwheel generate") {
    std::vector<std::string> words = {"python3", gen("tarnwheel_cli.py").string(), "x"};
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must therefore stay unchanged until the
    // call returns. The null entry ends the list.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Starts as "junk", so an empty message after a good run shows that the callee cleared the
    // buffer.
    char e[480] = "junk";
    const int rc = run_cli_posix(argv.data(), p ? Progress::fn : nullptr, p, e, sizeof e, label);
    *err = e;
    return rc;
  }
  // A pack whose cmake runs the machine's own; the host's health check
  // compiles with the system compiler.
  void use_pack() {
    const fs::path pack = dir_ / "pack";
    fs::create_directories(pack / "bin");
    // The real cmake's path is looked up now, before the pack is announced, and written into the
    // wrapper. The wrapper thus cannot end up calling itself.
    write_text(pack / "bin/cmake", "#!/bin/sh\nexec '" + codegen_env::find_on_path("cmake") + "' \"$@\"\n");
    // A freshly written text file is not executable, and the wrapper has to be started as a
    // program.
    fs::permissions(pack / "bin/cmake", fs::perms::owner_all);
    write_text(pack / "hollick-toolchain.json", "{\"version\": \"1.0.15\"}\n");
    env_.set("HOLLICK_TOOLCHAIN_DIR", pack.string());
    // Needed again because the pack was added after SetUp had loaded the environment.
    codegen_env::reset_from_process();
  }

  TempDir dir_;
  EnvGuard env_;
  fs::path root_ = dir_ / "project";
  fs::path disc_ = dir_ / "disc.bin";
  std::optional<CwdGuard> cwd_;
  // The values come back in the generator's arguments: the file name of the dispatch source as
  // --gen-marker, "build-release" under the root as --build-dir, "psx-runtime" as --target and
  // "Prod" as --exe-basename.
  TarnwheelCodegenHostConfig cfg_ = {"Game", "TAVRI_PROJECT_ROOT", "TAVRI_BUILD_DIR", "TAVRI_FORCE_SETUP",
                                     "tarnwheel/tarnwheel_cli.py", "game.toml", "game.toml",
                                     "generated/SLUS_999.01_dispatch.c", "build-release", "psx-runtime",
                                     "Prod", "", "", "", "", "", 0};
};

TEST_F(CodegenRun, EventsAndExitStatus) {
  // The result is 1 for exit status 0 and 0 for the other statuses. A failure message takes its
  // detail from an error event if there is one, otherwise from the plain output; without output it
  // ends after the exit status. Status 3 has a fixed text of its own, whatever was printed.
  struct Case {
    const char* out;
    int status;
    int rc;
    // A report without a pct carries -1. A log event that has no message makes no report, even if
    // it names a phase.
    std::vector<std::pair<std::string, float>> progress;
    const char* err;
  } cases[] = {
      {"{\"event\":\"phase\",\"phase\":\"lift\",\"pct\":0.4}\n", 0, 1, {{"lift", 0.4f}}, ""},
      {"{\"event\":\"phase\",\"phase\":\"lift\",\"message\":\"Lifting\",\"pct\":0.4}\n", 0, 1, {{"Lifting", 0.4f}}, ""},
      {"{\"event\":\"phase\",\"message\":\"No pct\"}\n", 0, 1, {{"No pct", -1.0f}}, ""},
      {"{\"event\":\"phase\",\"phase\":\"p\",\"pct\": 0.25}\n", 0, 1, {{"p", 0.25f}}, ""},
      // A blank before the event's quote: no event, and no message taken.
      {"{\"event\": \"phase\",\"message\":\"x\",\"pct\":0.5}\n", 0, 1, {}, ""},
      {"{\"event\":\"error\",\"message\":\"bad toc\"}\n", 1, 0, {{"bad toc", -1.0f}},
       "tarnwheel generate failed (exit 1): bad toc"},
      {"Traceback (most recent call last):\n  File x\nlater line\n", 1, 0, {},
       "tarnwheel generate failed (exit 1): Traceback (most recent call last):"},
      {"Error: bad\n{\"event\":\"log\",\"message\":\"A \\\"quoted\\\" word\"}\n", 1, 0, {{"A \"quoted\" word", -1.0f}},
       "tarnwheel generate failed (exit 1): Error: bad"},
      {"anything at all\n", 3, 0, {}, "Disc verification failed (wrong dump)."},
      {"plain\n{\"event\":\"log\",\"phase\":\"only\"}\n", 2, 0, {}, "tarnwheel generate failed (exit 2): plain"},
      {"", 5, 0, {}, "tarnwheel generate failed (exit 5)."},
      {"no final newline", 4, 0, {}, "tarnwheel generate failed (exit 4): no final newline"},
      {"bin\x01\x02\xff\xfe ary\n\n\n", 4, 0, {}, "tarnwheel generate failed (exit 4): bin\x01\x02\xff\xfe ary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    script(c.out, c.status);
    Progress p;
    std::string err;
    EXPECT_EQ(run(&p, &err), c.rc);
    // Compares the whole list, so an extra, missing or reordered report fails as well.
    EXPECT_EQ(p.calls, c.progress);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(CodegenRun, LongLinesFloodsSignalsAndSpawnFailure) {
  // A 40,000-byte line is read in pieces of 16,383 bytes: the third piece
  // starts a line of its own and is the detail.
  std::string big(40000, 'a');
  // The position is 2 * 16383 = 32766, the first byte of the third piece; 7,234 bytes of the line
  // remain from there. A piece starting with "Error:" is preferred to the plain text before it,
  // which would otherwise be the detail.
  big.replace(2 * 16383, 6, "Error:");
  script(big + "\n", 1);
  std::string err;
  EXPECT_EQ(run(nullptr, &err), 0);
  // The prefix up to the detail takes 36 characters, so 48 leave room for "Error:" and six
  // letters. The rest cannot be compared in full because the message buffer holds just 480 bytes.
  EXPECT_EQ(err.substr(0, 48), "tarnwheel generate failed (exit 1): Error:aaaaaa");

  std::string flood;
  // The lines add up to well over 100 KB, more than a Linux pipe holds by default. The host must
  // read while the child is running, or the child would block on its output and never exit.
  for (int i = 0; i < 5000; ++i) flood += "{\"event\":\"log\",\"message\":\"line " + std::to_string(i) + "\"}\n";
  script(flood, 0);
  Progress p;
  EXPECT_EQ(run(&p, &err), 1);
  EXPECT_EQ(p.calls.size(), 5000u);
  EXPECT_EQ(err, "");

  script("dying\n", 0);
  // The script flushes its output before killing itself, so "dying" still arrives. A child ended
  // by a signal has no exit status, and the host reports it as exit 1, not as the 0 in status.txt.
  write_text(gen("signal.txt"), "9");
  EXPECT_EQ(run(nullptr, &err), 0);
  EXPECT_EQ(err, "tarnwheel generate failed (exit 1): dying");
  fs::remove(gen("signal.txt"));

  // When the program cannot be started, the message gives the label and the system's error text
  // instead of an exit status.
  std::vector<std::string> words = {"no-such-interpreter-here", "x"};
  char* argv[] = {words[0].data(), words[1].data(), nullptr};
  char e[200];
  EXPECT_EQ(run_cli_posix(argv, nullptr, nullptr, e, sizeof e, "tarnwheel rebuild"), 0);
  EXPECT_STREQ(e, "Failed to spawn tarnwheel rebuild: No such file or directory");
}

// The result event names the bin folder, and the host passes on its parent: tc/v1/bin becomes
// tc/v1.
TEST_F(CodegenRun, ResultEventToolchainGoesIntoTheChildEnvironment) {
  const fs::path bin = dir_ / "tc/v1/bin";
  fs::create_directories(bin);
  script("{\"event\":\"result\",\"toolchain_bin\":\"" + bin.string() + "\",\"message\":\"\"}\n", 0);
  Progress p;
  std::string err;
  ASSERT_EQ(run(&p, &err), 1);
  // A result event with an empty message is no progress.
  EXPECT_TRUE(p.calls.empty());
  EXPECT_EQ(fs::path(g_cli_toolchain_bin), bin);
  EXPECT_EQ(fs::path(codegen_env::get("TARNWHEEL_TOOLCHAIN_DIR")), dir_ / "tc/v1");
  // The setting goes into codegen_env's copy, which is for the children; the test process's own
  // environment stays as it was.
  EXPECT_EQ(std::getenv("TARNWHEEL_TOOLCHAIN_DIR"), nullptr);
}

TEST_F(CodegenRun, GenerateArgumentsAndSidecars) {
  // The open BIOS game never passes --bios, whatever was staged.
  cfg_.open_bios = 1;
  ASSERT_EQ(tarnwheel_codegen_host_init(&cfg_), 1);
  write_text(dir_ / "bios.bin", "x");
  // A relative name on purpose: it resolves against the working folder, where the file was just
  // written. With open_bios set it must have no effect.
  std::snprintf(g_wizard_bios, sizeof g_wizard_bios, "%s", "bios.bin");
  script("{\"event\":\"phase\",\"phase\":\"a\",\"pct\":0.5}\n", 0);
  Progress p;
  char out[512], err[480];
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(host_prepare_generate(disc_.c_str(), out, sizeof out, err, sizeof err, Progress::fn, &p), 1) << err;
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(out, disc_.c_str());
  // The marker is passed as a bare file name, without the generated/ folder that the configuration
  // has in front of it.
  const std::vector<std::string> want = {"generate", "--project-root", root_.string(), "--config",
                                         (root_ / "game.toml").string(), "--disc", disc_.string(),
                                         "--gen-marker", "SLUS_999.01_dispatch.c", "--json-progress"};
  EXPECT_EQ(got_argv(), want);
  EXPECT_NE(said.find("tarnwheel-codegen: generate disc=" + disc_.string() + " bios=(OpenBIOS)\n"),
            std::string::npos);
  EXPECT_TRUE(p.has("Starting tarnwheel generate…", 0.02f));
  EXPECT_TRUE(p.has("a", 0.5f));
  EXPECT_EQ(p.calls.back(), std::make_pair(std::string("Generate complete"), 1.0f));
  // The stamp is the time in seconds since the epoch, as text. Five seconds of slack cover the
  // time between writing and checking it.
  const long stamp = std::stol(read_text(root_ / ".tarnwheel_last_generate"));
  EXPECT_LE(std::labs(stamp - static_cast<long>(time(nullptr))), 5);
  // The host tests the root with a probe file, which must not stay behind in the project.
  EXPECT_FALSE(fs::exists(root_ / ".tarnwheel_write_probe"));
  EXPECT_EQ(read_text(root_ / "disc.cfg"), disc_.string() + "\n");
  EXPECT_FALSE(fs::exists(root_ / "bios.cfg"));

  // Another game: a staged BIOS goes absolute; a vanished one stops the run.
  cfg_.open_bios = 0;
  ASSERT_EQ(tarnwheel_codegen_host_init(&cfg_), 1);
  std::snprintf(g_wizard_bios, sizeof g_wizard_bios, "%s", "bios.bin");
  ASSERT_EQ(host_prepare_generate(disc_.c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr), 1) << err;
  std::vector<std::string> with_bios = want;
  // Entries 0 to 6 are the subcommand and the pairs for root, config and disc, so inserting at 7
  // puts --bios straight before --gen-marker.
  with_bios.insert(with_bios.begin() + 7, {"--bios", (dir_ / "bios.bin").string()});
  EXPECT_EQ(got_argv(), with_bios);
  EXPECT_EQ(read_text(root_ / "bios.cfg"), (dir_ / "bios.bin").string() + "\n");
  fs::remove(dir_ / "bios.bin");
  // The file is left from the run before. Once it is removed, its absence below shows that the
  // generator was not started.
  fs::remove(gen("argv.txt"));
  EXPECT_EQ(host_prepare_generate(disc_.c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(err), "Staged BIOS not found: " + (dir_ / "bios.bin").string());
  EXPECT_FALSE(fs::exists(gen("argv.txt")));

  // The first failures, in order.
  EXPECT_EQ(host_prepare_generate("", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
  EXPECT_STREQ(err, "No disc selected.");
  // Cleared by hand, so that even a disc that exists gets the message about the tools.
  g_ready = 0;
  EXPECT_EQ(host_prepare_generate(disc_.c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
  EXPECT_STREQ(err, "Local codegen tools are not available.");
}

TEST_F(CodegenRun, ReadOnlyRootStopsTheGenerate) {
  // In a private mount namespace the project folder is mounted read-only.
  const fs::path result = dir_ / "result.txt";
  // Buffered output would be copied into the child by the fork and could then be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // The child does the mounting so that the rest of the test program keeps a writable folder. Its
  // exit handler is registered last and so runs first: any exit() ends the child at once, without
  // the handlers inherited from the test program.
  if (pid == 0) {
    ::on_exit([](int status, void*) { ::_exit(status); }, nullptr);
    // The steps build on each other. The mounts are made private so that nothing spreads to the
    // parent's namespace; the project is bound onto itself to become a mount of its own, and then
    // that mount alone is made read-only. Mounting needs privileges: without them the child leaves
    // with status 2 and the test fails.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(root_.c_str(), root_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      ::_exit(2);
    char out[64], err[480];
    const int rc = host_prepare_generate(disc_.c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr);
    // result.txt lies in dir_, beside the project and not in it, so the child can still write it.
    // The closing must come before _exit, which does not flush stdio buffers.
    FILE* f = std::fopen(result.c_str(), "w");
    std::fprintf(f, "%d %s", rc, err);
    std::fclose(f);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(read_text(result), "0 The install folder is not writable: " + root_.string() +
                                   ". Move the game folder somewhere writable (e.g. your user folder) or fix its "
                                   "permissions, then retry.");
  EXPECT_FALSE(fs::exists(gen("argv.txt")));
}

TEST_F(CodegenRun, DiscSetScriptRunsOnlyForTwoDiscs) {
  const fs::path tool = root_ / "tarnwheel/tools/new_project_layout/update_disc_set.py";
  fs::create_directories(tool.parent_path());
  write_text(tool, "import sys\nopen(sys.argv[0] + '.args', 'w').write('\\n'.join(sys.argv[1:]))\nsys.exit(1)\n");
  script("", 0);
  const std::string d2 = (dir_ / "disc2.bin").string();
  const char* one[] = {disc_.c_str()};
  const char* two[] = {disc_.c_str(), d2.c_str()};
  char out[512], err[480];
  for (int count : {1, 2}) {
    SCOPED_TRACE(count);
    fs::remove(tool.string() + ".args");
    // Stages the discs in the host's globals, from which the generate below takes the set; its own
    // disc argument is the same single disc both times.
    host_persist_setup_discs(nullptr, count == 1 ? one : two, count, nullptr);
    Progress p;
    // Succeeds for two discs as well, although the script exits with 1: a failed recording costs a
    // report, not the generate.
    ASSERT_EQ(host_prepare_generate(disc_.c_str(), out, sizeof out, err, sizeof err, Progress::fn, &p), 1) << err;
    EXPECT_EQ(fs::exists(tool.string() + ".args"), count == 2);
    EXPECT_EQ(p.has("Recording the disc set…", 0.03f), count == 2);
    EXPECT_EQ(p.has("Could not record every disc — continuing with the boot disc.", 0.03f), count == 2);
  }
  EXPECT_EQ(read_text(tool.string() + ".args"),
            "--game-toml\n" + (root_ / "game.toml").string() + "\n" + disc_.string() + "\n" + d2);
  // A missing script: the generate goes on without a word.
  fs::remove(tool);
  Progress p;
  // The two discs from the loop's last round are still staged, so it is the missing script that
  // keeps the report away.
  EXPECT_EQ(host_prepare_generate(disc_.c_str(), out, sizeof out, err, sizeof err, Progress::fn, &p), 1) << err;
  EXPECT_FALSE(p.has("Recording the disc set…", 0.03f));
}

TEST_F(CodegenRun, RebuildAndOptimiseArguments) {
  char out[1100], err[480];
  script("", 0);
  // The disc here is good, so the missing sources are what stops the run. Further down, with
  // sources in place, an unusable disc stops it.
  EXPECT_EQ(host_pgo_optimize(disc_.c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
  EXPECT_STREQ(err, "Generated game C is missing — finish Generate & rebuild in the setup wizard first.");
  EXPECT_FALSE(fs::exists(gen("argv.txt")));
  make_sources();
  // Without a disc the optimisation stops before any toolchain work.
  EXPECT_EQ(host_pgo_optimize("", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
  EXPECT_STREQ(err, "Select a playable disc image before optimizing FMV.");
  EXPECT_EQ(host_pgo_optimize((dir_ / "gone.bin").c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
  EXPECT_STREQ(err, "Select a playable disc image before optimizing FMV.");

  // Not needed until here, since the failures above come before the toolchain is looked at.
  use_pack();
  const fs::path build = root_ / "build-release";
  ASSERT_EQ(std::string(g_build_dir), build.string());
  // These arguments are shared by the rebuild and the optimisation; the two differ in what
  // follows.
  const std::vector<std::string> head = {"rebuild",
                                         "--project-root", root_.string(), "--config", (root_ / "game.toml").string(),
                                         "--build-dir", build.string(), "--target", "psx-runtime", "--exe-basename",
                                         "Prod"};
  // Exit 0 but nothing built.
  script("", 0);
  // Exit status 0 is not enough: the product must also exist where the host expects it. With an
  // empty disc, --disc is left out altogether.
  EXPECT_EQ(host_rebuild_game("", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(err), "Build succeeded but binary missing: " + (build / "Prod").string());
  std::vector<std::string> want = head;
  want.insert(want.end(), {"--no-pgo", "--prune-after", "build-intermediates", "--json-progress"});
  EXPECT_EQ(got_argv(), want);

  // The exe-name file moves the product tested, not the name passed.
  fs::create_directories(build);
  // The file's name ends in the configured target, psx-runtime. Its content moves the expected
  // product from Prod to Other, while --exe-basename still says Prod.
  write_text(build / "tarnwheel_exe_name-psx-runtime.txt", "Other\n");
  // Makes the scripted generator create the product, as a real build would. The file stays, so the
  // optimisation below finds a product too.
  write_text(gen("make.txt"), (build / "Other").string());
  Progress p;
  ASSERT_EQ(host_rebuild_game(disc_.c_str(), out, sizeof out, err, sizeof err, Progress::fn, &p), 1) << err;
  EXPECT_EQ(std::string(out), (build / "Other").string());
  want = head;
  want.insert(want.end(), {"--disc", disc_.string(), "--no-pgo", "--prune-after", "build-intermediates",
                           "--json-progress"});
  EXPECT_EQ(got_argv(), want);
  EXPECT_TRUE(p.has("Starting rebuild (cmake)…", 0.05f));
  EXPECT_EQ(p.calls.back(), std::make_pair(std::string("Build complete"), 1.0f));

  p.calls.clear();
  ASSERT_EQ(host_pgo_optimize(disc_.c_str(), out, sizeof out, err, sizeof err, Progress::fn, &p), 1) << err;
  want = head;
  // The optimisation forces PGO with video where the rebuild turns PGO off, and it does not ask
  // for the intermediates to be pruned.
  want.insert(want.end(), {"--disc", disc_.string(), "--force-pgo", "--pgo-video", "--json-progress"});
  EXPECT_EQ(got_argv(), want);
  EXPECT_TRUE(p.has("Starting FMV PGO optimize…", 0.05f));
  EXPECT_EQ(p.calls.back(), std::make_pair(std::string("FMV optimize complete"), 1.0f));

  // The product of the earlier runs is still there, but a failing exit status decides before its
  // presence can count.
  script("{\"event\":\"error\",\"message\":\"cmake build failed: x\"}\n", 1);
  EXPECT_EQ(host_rebuild_game("", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
  EXPECT_STREQ(err, "tarnwheel rebuild failed (exit 1): cmake build failed: x");
}

TEST_F(CodegenRun, PersistingChoices) {
  write_text(dir_ / "bios.bin", "x");
  // The build folder has to be there for its own copies of the cfg files, which the built product
  // finds beside itself.
  fs::create_directories(root_ / "build-release");
  // Stands for a player's own file in the working folder, to show that the host keeps to the
  // project.
  write_text(dir_ / "disc.cfg", "/players/own.cue\n");
  host_persist_setup(nullptr, disc_.c_str(), "bios.bin");
  for (const fs::path& f : {root_ / "bios.cfg", root_ / "build-release/bios.cfg"})
    EXPECT_EQ(read_text(f), (dir_ / "bios.bin").string() + "\n") << f;
  EXPECT_EQ(read_text(root_ / "build-release/disc.cfg"), disc_.string() + "\n");
  // The working folder (dir_) is never touched.
  EXPECT_FALSE(fs::exists(dir_ / "bios.cfg"));
  EXPECT_EQ(read_text(dir_ / "disc.cfg"), "/players/own.cue\n");
  // A BIOS that is not there: every bios.cfg goes.
  write_text(dir_ / "bios.cfg", "/players/own.bin\n");
  host_persist_setup(nullptr, nullptr, "missing.bin");
  for (const fs::path& f : {root_ / "bios.cfg", root_ / "build-release/bios.cfg"})
    EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(read_text(dir_ / "bios.cfg"), "/players/own.bin\n");
  // The choice counts as made although no usable BIOS came of it: the flag is set while the path
  // stays empty.
  EXPECT_EQ(g_wizard_bios_explicit, 1);
  EXPECT_STREQ(g_wizard_bios, "");

  // A set with an empty second disc counts to its last non-empty entry.
  const char* set[] = {"a.bin", "", "c.bin"};
  host_persist_setup_discs(nullptr, set, 3, nullptr);
  EXPECT_EQ(g_wizard_disc_count, 3);
  EXPECT_EQ(read_text(root_ / "disc.cfg"), "a.bin\n\nc.bin\n");
  // Too long a set writes nothing.
  const std::string longer(4200, 'x');
  // The two paths come to 8,400 characters. The earlier disc.cfg must survive whole, neither cut
  // short nor emptied.
  const char* big[] = {longer.c_str(), longer.c_str()};
  host_persist_setup_discs(nullptr, big, 2, nullptr);
  EXPECT_EQ(read_text(root_ / "disc.cfg"), "a.bin\n\nc.bin\n");
}

// ---- The launcher's record -------------------------------------------------

TEST_F(CodegenRun, ApplyOpensTheWizardWhenSourcesAreMissing) {
  // Zeroed, so every value checked below was put there by the apply.
  VantleLauncherCGameInfo info{};
  tarnwheel_codegen_host_apply(&info, &cfg_);
  EXPECT_EQ(info.codegen_host, 1);
  EXPECT_EQ(info.bios_required, 1);
  EXPECT_EQ(info.setup_required, 1);
  EXPECT_EQ(info.setup_blocks_play, 1);
  EXPECT_EQ(info.prepare_generate, host_prepare_generate);
  EXPECT_EQ(info.rebuild, host_rebuild_game);
  EXPECT_EQ(info.pgo_optimize, host_pgo_optimize);
  EXPECT_EQ(info.persist_setup, host_persist_setup);
  EXPECT_EQ(info.build_available, 1);
  EXPECT_STREQ(info.setup_action_label, "Generate & rebuild…");
  EXPECT_STREQ(info.setup_action_note,
               "Uses your disc with the local tarnwheel SDK to regenerate generated/, then runs cmake --build and "
               "restarts.");
  // The fixture's game.toml lists no discs, so there is no roster to offer.
  EXPECT_EQ(info.discs, nullptr);

  // A generate under six hours old that left the sources missing names them.
  struct Case {
    // In seconds before now. 7 * 3600 = 25,200 is past the limit of six hours, 21,600; -100 puts
    // the stamp in the future, which does not count as recent either.
    long age;
    bool game, bios;
    std::string note;
  } cases[] = {
      {60, false, false,
       "A Generate completed here recently, yet the launcher still cannot find generated/SLUS_999.01_dispatch.c and "
       "the BIOS backends under tarnwheel/generated/. generated/ contains: SLUS_999.02_dispatch.c. Running Generate "
       "again will very likely loop — please report this to the port maintainer: the project's boot-EXE names "
       "disagree."},
      {60, true, false,
       "A Generate completed here recently, yet the launcher still cannot find the BIOS backends under "
       "tarnwheel/generated/. generated/ contains: SLUS_999.01_dispatch.c, SLUS_999.02_dispatch.c. Running Generate "
       "again will very likely loop — Generate produced the game code but no BIOS backend, which normally means it "
       "had no retail BIOS to work from. Select the PlayStation BIOS dump this port requires (named in the README; "
       "it must be exactly 512 KB) in the launcher, then run Generate again."},
      {7 * 3600, false, false, ""},
      {-100, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    fs::remove_all(root_ / "generated");
    fs::remove_all(root_ / "tarnwheel/generated");
    make_sources(c.game, c.bios);
    // A dispatch file under another name: it does not satisfy the configured marker but shows up
    // in the note's listing. The folder exists even when make_sources left out the game file.
    write_text(root_ / "generated/SLUS_999.02_dispatch.c", "");
    write_text(root_ / ".tarnwheel_last_generate", std::to_string(time(nullptr) - c.age) + "\n");
    VantleLauncherCGameInfo again{};
    tarnwheel_codegen_host_apply(&again, &cfg_);
    EXPECT_EQ(again.setup_required, 1);
    if (c.note.empty()) {
      // An empty note in the table means that the loop warning must not be shown, while the wizard
      // still opens.
      EXPECT_STRNE(again.setup_action_note, g_loop_breaker_note);
    } else {
      // Directory order is not sorted: compare with the names either way.
      std::string note = again.setup_action_note;
      const std::string swapped = "SLUS_999.02_dispatch.c, SLUS_999.01_dispatch.c";
      const size_t at = note.find(swapped);
      if (at != std::string::npos) note.replace(at, swapped.size(), "SLUS_999.01_dispatch.c, SLUS_999.02_dispatch.c");
      EXPECT_EQ(note, c.note);
    }
  }
}

TEST_F(CodegenRun, ApplyForceSwitchAndProductBuild) {
  make_sources();
  write_text(root_ / ".tarnwheel_last_generate", "1\n");
  struct Case {
    // "1" opens the setup even with a finished product, and "0" keeps it shut. When unset, the
    // state of the product decides: a missing product or differing versions, such as 1.2 against
    // 1.1, reopen the setup; 1.2 against 1.2 does not.
    const char* force;  // null: unset
    bool product;
    const char* sources_version;
    const char* build_version;
    int required;
    std::string note_start;
    std::string said;
  } cases[] = {
      {"1", true, "", "", 1, "Uses your disc", ""},
      {"0", true, "", "", 0, "Uses your disc", ""},
      {nullptr, true, "1.2\n", "1.1\n", 1, "This download is version 1.2, but the game built next to it is version 1.1.",
       "tarnwheel-codegen: product build stale - reopening setup\n"},
      {nullptr, true, "1.2\n", "1.2\n", 0, "Uses your disc", ""},
      {nullptr, false, "", "", 1, "The last Generate & rebuild did not finish: build-release/ has no Prod.",
       "tarnwheel-codegen: product build missing - reopening setup\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.force ? c.force : "unset") + " " + c.sources_version);
    if (c.force) env_.set("TAVRI_FORCE_SETUP", c.force);
    else env_.unset("TAVRI_FORCE_SETUP");
    // Each case starts from an empty build folder and no VERSION, so an empty string in the table
    // means the file is absent, not empty.
    fs::remove_all(root_ / "build-release");
    fs::remove(root_ / "VERSION");
    fs::create_directories(root_ / "build-release");
    if (c.product) write_text(root_ / "build-release/Prod", "x");
    if (c.sources_version[0]) write_text(root_ / "VERSION", c.sources_version);
    if (c.build_version[0]) write_text(root_ / "build-release/psx_game_version.txt", c.build_version);
    VantleLauncherCGameInfo info{};
    ::testing::internal::CaptureStderr();
    tarnwheel_codegen_host_apply(&info, &cfg_);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.setup_required, c.required);
    EXPECT_EQ(info.setup_blocks_play, c.required);
    // Compares just the beginning, as the notes go on after the part given in the table.
    EXPECT_EQ(std::string(info.setup_action_note).substr(0, c.note_start.size()), c.note_start);
    // Compares all of stderr, so the cases with an empty text also require silence.
    EXPECT_EQ(said, c.said);
  }
  // Sources present and setup not forced: the generate stamp goes.
  EXPECT_FALSE(fs::exists(root_ / ".tarnwheel_last_generate"));
}

TEST_F(CodegenRun, DiscRoster) {
  make_sources();
  struct Case {
    // Covers the parser's limits: lists over several lines with comments, a discs key in another
    // section, a longer key starting with "discs", and a string left open at the end of its line,
    // which is dropped while the entries after it are read.
    std::string toml;
    // Relative entries are joined to the project root and absolute ones stay as they are. A single
    // disc gives no roster at all, and of nine entries the first eight are kept.
    std::vector<std::string> discs;
  } cases[] = {
      {"[game]\nname = \"x\"\ndiscs = [\"d1.cue\",\n  \"d2.cue\", # two\n  \"/abs/d3.cue\"]\n",
       {(root_ / "d1.cue").string(), (root_ / "d2.cue").string(), "/abs/d3.cue"}},
      {"[other]\ndiscs = [\"a\", \"b\"]\n[game]\nname = \"x\"\n", {}},
      {"[game]\ndiscsfoo = [\"a\", \"b\"]\n", {}},
      {"[game]\ndiscs = [\"only.cue\"]\n", {}},
      {"[game]\ndiscs = [\"open\n\"a\", \"b\"]\n", {(root_ / "a").string(), (root_ / "b").string()}},
      {"[game]\ndiscs = [\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\"]\n",
       {(root_ / "1").string(), (root_ / "2").string(), (root_ / "3").string(), (root_ / "4").string(),
        (root_ / "5").string(), (root_ / "6").string(), (root_ / "7").string(), (root_ / "8").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    write_text(root_ / "game.toml", c.toml);
    VantleLauncherCGameInfo info{};
    tarnwheel_codegen_host_apply(&info, &cfg_);
    std::vector<std::string> got;
    for (int i = 0; i < info.disc_count; ++i) {
      // Disc numbers count from 1, while the array counts from 0.
      EXPECT_EQ(info.discs[i].number, i + 1);
      got.push_back(info.discs[i].expected_path);
    }
    EXPECT_EQ(got, c.discs);
    // The callback for storing a set is offered together with a roster and left null without one.
    EXPECT_EQ(info.persist_setup_discs != nullptr, !c.discs.empty());
  }
}

}  // namespace
