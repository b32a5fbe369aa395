// The program as a player starts it: each way a start can fail ends with
// its one line and exit status 1, a clean run ends 0 with the session
// pass's lines in order, and the player-data folder follows HOME, APPIMAGE,
// PSX_PORTABLE and the portable marker. The runs use the real program (no
// BIOS compiled in) and its test build, whose BIOS registry knows two
// generated images and runs a guest program through the interpreter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/startup/player_data.h"
#include "host/platform/psx_paths.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Starts the built programs as child processes and judges them by exit status and printed text.
// The Program fixture gives each test its own folder tree and environment; run links the chosen
// binary into it, starts it there and catches the output in out_, which has_line and the searches
// then read. Tests that need a BIOS to be accepted first ask bios_checks_linked and skip when it
// says no. The order of the checks in a start matters as much as their messages, so several tests
// also require that a later stage's line is absent.
const fs::path kProgram = fs::path(TARNWHEEL_BINARY_DIR) / "tarnwheel";
const fs::path kTestProgram = fs::path(TARNWHEEL_BINARY_DIR) / "tarnwheel_test";

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(prog_);
    // The child inherits these variables, so values from the developer's shell could change its
    // folder, its guest program or its BIOS and network choice.
    for (const char* v : {"PSX_PORTABLE", "APPIMAGE", "PSX_HEADLESS", "PSX_NO_LAUNCHER",
                          "TW_TEST_GUEST", "PSX_BIOS_HLE", "PSX_NET_BIND", "PSX_NET_PEER"})
      env_.unset(v);
    // Keeps the per-user folder inside the temporary tree, so no run creates or migrates files in
    // the real home.
    env_.set("HOME", (dir_ / "home").string());
    // Leak reports of a child that exits on purpose are not this test's
    // subject; crashes and undefined behaviour still fail the run.
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
    // The test registry computes its size and CRC from make_bios(23) as well, which is why this
    // file is recognised. Changing the argument on one side alone would turn it into an unknown
    // image.
    write_file(prog_ / "bios.bin", make_bios(23));
  }

  // Runs the program as prog/tarnwheel (a link, so the program folder is
  // prog) from inside prog.
  int run(const fs::path& binary, const std::vector<std::string>& args) {
    const fs::path link = prog_ / "tarnwheel";
    // A test may run both binaries or the same one several times, and create_symlink fails if the
    // link is already there.
    fs::remove(link);
    fs::create_symlink(binary, link);
    std::vector<std::string> argv = {link.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, &out_, prog_);
  }
  bool has_line(const std::string& line) const {
    // The newline ties the match to the end of a line but not to its start. A line with extra text
    // after the wanted words therefore does not count.
    return out_.find(line + "\n") != std::string::npos;
  }
  // The disc and BIOS checks come with the disc identity work; until they
  // are linked no BIOS is ever resolved.
  bool bios_checks_linked() {
    // The probe runs through run, which writes to out_. The saved text is put back so that asking
    // the question does not disturb the output of an earlier run.
    const std::string saved = out_;
    const int rc = run(kTestProgram, {"--no-launcher", "--bios", (prog_ / "bios.bin").string()});
    // The image given is one the test build knows, so a "no BIOS selected" ending can only mean
    // that nothing checked it. Any other outcome counts as linked, including a later failure,
    // which is left for the test itself to report.
    const bool linked = !(rc == 1 && has_line("tarnwheel: no BIOS selected; exiting."));
    out_ = saved;
    return linked;
  }
  // Builds the guest program into a PS-X EXE; empty when there is no cross
  // compiler.
  fs::path build_guest() {
    if (!have_program("mipsel-linux-gnu-gcc")) return {};
    std::string log;
    const fs::path exe = dir_ / "boot_sum.exe";
    if (run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                     exe.string(), (source_dir() / "tests/guest/boot_sum.c").string()},
                    &log) != 0) {
      // A compiler that is present but fails is an error, not a reason to skip. ADD_FAILURE is
      // used because the ASSERT macros return without a value and do not fit a function that
      // returns a path.
      ADD_FAILURE() << log;
      return {};
    }
    return exe;
  }
  TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  fs::path prog_ = dir_ / "prog";
  EnvGuard env_;
  std::string out_;
};

// A macro rather than a fixture method, because GTEST_SKIP returns from the function it stands in.
// Inside a helper it would leave the test body running.
#define REQUIRE_BIOS_CHECKS() \
  if (!bios_checks_linked()) GTEST_SKIP() << "BIOS and disc checks not linked in this build"

TEST_F(Program, ABrokenGameConfigurationEndsTheStart) {
  // The table header lacks its closing bracket, so the file exists and can be read but does not
  // parse.
  write_text(prog_ / "broken.toml", "[game\nname = 1\n");
  EXPECT_EQ(run(kTestProgram, {"--no-launcher", "--game", (prog_ / "broken.toml").string()}), 1);
  EXPECT_EQ(out_.rfind("tarnwheel: main() entered\n", 0), 0u) << out_;
  EXPECT_NE(out_.find("tarnwheel: failed to load --game " + (prog_ / "broken.toml").string() + ": "),
            std::string::npos)
      << out_;
  // The run must end at the configuration, before a BIOS is looked for. Otherwise the same exit
  // status 1 could come from the wrong failure.
  EXPECT_EQ(out_.find("no BIOS selected"), std::string::npos) << out_;
}

TEST_F(Program, AnUncreatableMemcardFolderEndsTheStart) {
  // A regular file in place of the parent folder makes creation fail for every user. Missing
  // permissions would not stop a test run as root.
  write_text(prog_ / "a-file", "");
  const fs::path under = prog_ / "a-file" / "cards";
  EXPECT_EQ(run(kTestProgram, {"--no-launcher", "--memcard-dir", under.string()}), 1);
  EXPECT_NE(out_.find("tarnwheel: cannot create --memcard-dir " + under.string() + ": "),
            std::string::npos)
      << out_;
}

TEST_F(Program, TheRuntimeAloneHasNoBios) {
  // The file is the one the test build accepts, so the refusal comes from the program having no
  // BIOS and not from a bad image.
  EXPECT_EQ(run(kProgram, {"--no-launcher", "--bios", (prog_ / "bios.bin").string()}), 1);
  EXPECT_TRUE(has_line("tarnwheel: main() entered")) << out_;
  EXPECT_TRUE(has_line("tarnwheel: no BIOS selected; exiting.")) << out_;
  EXPECT_EQ(out_.find("loading BIOS"), std::string::npos) << out_;
}

TEST_F(Program, ACleanRunWithoutGameOrDiscRunsTheGuestAndEndsZero) {
  REQUIRE_BIOS_CHECKS();
  const fs::path guest = build_guest();
  if (guest.empty()) GTEST_SKIP() << "MIPS cross compiler not installed";
  env_.set("TW_TEST_GUEST", guest.string());
  env_.set("PSX_PORTABLE", "1");
  const std::string bios = (prog_ / "bios.bin").string();
  ASSERT_EQ(run(kTestProgram, {"--no-launcher", "--bios", bios}), 0) << out_;
  // Works out the guest's result on the host with the same wrapping 32-bit arithmetic, which
  // checks the interpreter against native code. From 7 the first steps are 7 * 31 + (0 ^ 0) = 217
  // and 217 * 31 + (1 ^ 6) = 6734.
  unsigned s = 7;
  for (unsigned i = 0; i < 5000; i++) s = s * 31u + (i ^ (s >> 5));
  char result[64];
  std::snprintf(result, sizeof result, "test bios: guest returned 0x%08X", s);
  const std::vector<std::string> lines = {
      "tarnwheel: main() entered",
      "tarnwheel: player data in " + prog_.string(),
      "tarnwheel runtime: loading BIOS from " + bios,
      "tarnwheel: bios_backend=LLE (recompiled BIOS)  bios_boot=LLE (real intro)  image=tw-test-bios",
      "tarnwheel runtime: executing from PC=0xBFC00000",
      result,
  };
  // Each search starts where the previous match ended, so the lines must come in this order. Other
  // output may stand between them.
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = out_.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out_;
    at = found + line.size();
  }
  // Without a game there is nothing that needs a disc, so the missing disc must not be reported
  // here, unlike in AGameWithoutADiscEndsTheStart.
  EXPECT_EQ(out_.find("no disc image selected"), std::string::npos) << out_;
}

TEST_F(Program, TracesAreArmedFromTheEnvironment) {
  REQUIRE_BIOS_CHECKS();
  const std::string bios = (prog_ / "bios.bin").string();
  const std::string parity = "tarnwheel: parity trace ARMED tcb=";
  const std::string device = "tarnwheel: device-event trace ARMED";
  // The rows fix how the values are read: empty entries in the watch list are skipped, leaving 2;
  // eight entries are cut to 6; and no list at all gives 6 defaults. Numbers may be decimal or
  // hex, so a trigger of 4096 prints as 0x00001000. The parity trace arms the device trace too,
  // while PSX_DEVTRACE arms only the latter.
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::string parity_line;  // empty: no parity line
    bool device_line;
  } cases[] = {
      {{{"PSX_PARITY_TRACE", "1"}, {"PSX_PARITY_WATCH", ",0x80001000,,0x80002000"}},
       parity + "0xA000E35C trigger=0x800CD3F8 (2 watch)", true},
      {{{"PSX_PARITY_TRACE", "yes"}, {"PSX_PARITY_WATCH", "1,2,3,4,5,6,7,8"},
        {"PSX_PARITY_TCB", "0x1234"}, {"PSX_PARITY_TRIGGER", "4096"}},
       parity + "0x00001234 trigger=0x00001000 (6 watch)", true},
      {{{"PSX_PARITY_TRACE", "1"}}, parity + "0xA000E35C trigger=0x800CD3F8 (6 watch)", true},
      {{{"PSX_PARITY_TRACE", "0"}, {"PSX_DEVTRACE", "1"}}, "", true},
      {{{"PSX_LOAD_SLOT", "12"}}, "", false},
      {{{"PSX_LOAD_SLOT", "-1"}}, "", false},
  };
  for (const auto& c : cases) {
    // The guard lives for one pass and must undo its variables: the rows for PSX_LOAD_SLOT expect
    // no device line straight after a row that sets PSX_DEVTRACE.
    EnvGuard local;
    for (const auto& [k, v] : c.env) local.set(k, v);
    ASSERT_EQ(run(kTestProgram, {"--no-launcher", "--bios", bios}), 0) << out_;
    // TW_TEST_GUEST is unset, so the BIOS dispatch prints this and returns. That gives a short run
    // which still passes through the whole start and ends with 0.
    EXPECT_TRUE(has_line("test bios: no guest program")) << out_;
    if (c.parity_line.empty()) {
      EXPECT_EQ(out_.find(parity), std::string::npos) << out_;
    } else {
      EXPECT_TRUE(has_line(c.parity_line)) << out_;
    }
    EXPECT_EQ(has_line(device), c.device_line) << out_;
    // Slots 12 and -1 must be passed over without a word and without changing the exit status.
    EXPECT_EQ(out_.find("PSX_LOAD_SLOT"), std::string::npos) << out_;
  }
}

TEST_F(Program, BiosFailuresEndTheStart) {
  REQUIRE_BIOS_CHECKS();
  {
    // An image this build was not made from.
    write_file(prog_ / "other.bin", make_bios(99));
    EXPECT_EQ(run(kTestProgram, {"--no-launcher", "--bios", (prog_ / "other.bin").string()}), 1);
    // The size is right and only the contents differ, so the match has to fail on the CRC. Its
    // value depends on the generator, and the text is therefore compared only up to it.
    EXPECT_NE(out_.find("BIOS Mismatch: That BIOS (524288 bytes, CRC32 "), std::string::npos) << out_;
    EXPECT_TRUE(has_line("tarnwheel: no BIOS selected; exiting.")) << out_;
  }
  {
    // An image the build knows, but of the wrong size to load.
    const fs::path small = prog_ / "short.bin";
    // The registry holds the size and CRC of this very image, so it passes identification and the
    // loading line appears. Only the loader's own size check then stops it, which is a different
    // path from the unknown image above.
    write_file(small, make_bios(24, 4096));
    EXPECT_EQ(run(kTestProgram, {"--no-launcher", "--bios", small.string()}), 1);
    EXPECT_TRUE(has_line("tarnwheel runtime: loading BIOS from " + small.string())) << out_;
    EXPECT_TRUE(has_line("FATAL: BIOS file " + small.string() + " is 4096 bytes (expected 524288)"))
        << out_;
  }
}

TEST_F(Program, AGameWithoutADiscEndsTheStart) {
  REQUIRE_BIOS_CHECKS();
  fs::create_directory(prog_ / ".git");
  // The file lies in the program folder and no --game is given, so the program has to pick it up
  // by itself. It names an executable but no disc.
  write_text(prog_ / "game.toml",
             "[game]\nname = \"G\"\nid = \"SLUS-99901\"\nexe = \"MAIN.EXE\"\nload_address = "
             "\"80010000\"\ntext_size = \"2000\"\n[recompiler]\nseeds = \"seeds.txt\"\n");
  EXPECT_EQ(run(kTestProgram, {"--headless", "--bios", (prog_ / "bios.bin").string()}), 1);
  EXPECT_TRUE(has_line("tarnwheel: no disc image selected; exiting.")) << out_;
  // The disc is checked before the BIOS is loaded. A loading line here would mean that the order
  // of the start has changed.
  EXPECT_EQ(out_.find("loading BIOS"), std::string::npos) << out_;
}

TEST_F(Program, NetplayRefusalsAndStartFailure) {
  REQUIRE_BIOS_CHECKS();
  const std::string bios = (prog_ / "bios.bin").string();
  EXPECT_EQ(run(kTestProgram, {"--no-launcher", "--bios", bios, "--netplay"}), 1);
  EXPECT_TRUE(has_line("tarnwheel: netplay refused — no verified disc TOC fingerprint (mount the "
                       "supported .cue dump)"))
      << out_;

  // Placed after the first refusal, which needs no disc, so that part is still tested where
  // xorriso is missing.
  if (!have_program("xorriso")) GTEST_SKIP() << "xorriso not installed";
  fs::create_directories(dir_ / "iso");
  write_text(dir_ / "iso" / "SYSTEM.CNF", "BOOT = cdrom:\\SLUS_999.01;1\r\n");
  // The boot file is only filler. Each run below ends before it would be executed, so it need not
  // be a real program.
  write_text(dir_ / "iso" / "SLUS_999.01", std::string(4096, 'x'));
  const fs::path iso = prog_ / "game.iso";
  std::string log;
  ASSERT_EQ(run_program({"xorriso", "-as", "mkisofs", "-quiet", "-V", "TESTDISC", "-o",
                         iso.string(), (dir_ / "iso").string()},
                        &log),
            0)
      << log;

  // There is no --netplay here: giving --net-bind is enough to reach the netplay checks, even when
  // its value is empty. The mounted disc gets the run past the fingerprint refusal above.
  EXPECT_EQ(run(kTestProgram,
                {"--no-launcher", "--bios", bios, "--disc", iso.string(), "--net-bind", ""}),
            1);
  EXPECT_TRUE(has_line("tarnwheel: netplay refused — empty bind (bind='' peer='' session=1)"))
      << out_;

  // An address this machine does not have cannot be bound: the transport
  // does not start.
  EXPECT_EQ(run(kTestProgram, {"--no-launcher", "--bios", bios, "--disc", iso.string(), "--net-bind",
                               "192.0.2.77:4000", "--net-peer", "127.0.0.1:9"}),
            1);
  EXPECT_TRUE(has_line("tarnwheel: netplay start failed (-3) — built without vantle-net, or "
                       "bind/peer invalid (slot=0 bind=192.0.2.77:4000 peer=127.0.0.1:9)"))
      << out_;

  // A game that asks for more tracks than the image has refuses it online.
  fs::create_directory(prog_ / ".git");
  // The image made above has a single data track, so a demand for three cannot be met. The disc
  // now comes from the discs entry, which is why the next run passes no --disc.
  write_text(prog_ / "game.toml",
             "[game]\nname = \"G\"\nexe = \"MAIN.EXE\"\nload_address = \"80010000\"\n"
             "text_size = \"2000\"\ndiscs = [\"game.iso\"]\n[recompiler]\nseeds = \"seeds.txt\"\n"
             "[netplay]\nrequired_tracks = 3\n");
  EXPECT_EQ(run(kTestProgram, {"--no-launcher", "--bios", bios, "--netplay"}), 1);
  EXPECT_NE(out_.find("tarnwheel: netplay refused — disc mount not valid for online ("),
            std::string::npos)
      << out_;
}

// The player-data folder each start announces, per environment.
TEST_F(Program, PlayerDataFolderFollowsTheInstall) {
  env_.set("PSX_PORTABLE", "1");
  run(kProgram, {"--no-launcher"});
  // The simplest case serves as a probe: with the portable switch on, the program folder is the
  // only right answer. If it is not announced, the other cases cannot be judged.
  if (!has_line("tarnwheel: player data in " + prog_.string()))
    GTEST_SKIP() << "program path helpers not linked in this build";
  const fs::path per_user = dir_ / "home" / "Documents" / "My Games" / psx_product_title;
  const fs::path apps = dir_ / "apps";
  fs::create_directories(apps);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;  // value "-": unset
    bool marker;
    fs::path want;
  };
  // Together the rows give the precedence: the AppImage's folder beats the portable switch, the
  // marker file beats a switch of 0, and without either the per-user folder is used. With no HOME
  // to build that from, the program folder is the fallback.
  const std::vector<Case> cases = {
      {"portable switch", {{"PSX_PORTABLE", "1"}}, false, prog_},
      {"switch 0 with marker", {{"PSX_PORTABLE", "0"}}, true, prog_},
      {"per-user folder", {{"PSX_PORTABLE", "-"}}, false, per_user},
      {"no HOME", {{"PSX_PORTABLE", "-"}, {"HOME", "-"}}, false, prog_},
      {"packaged file",
       {{"PSX_PORTABLE", "1"}, {"APPIMAGE", (apps / "Game.AppImage").string()}},
       false,
       apps},
  };
  for (const Case& c : cases) {
    EnvGuard local;
    for (const auto& [k, v] : c.env) {
      if (v == "-") local.unset(k);
      else local.set(k, v);
    }
    // The marker must go again after its row. Left in place, it would send the per-user row that
    // follows to the program folder.
    if (c.marker) write_text(prog_ / "portable.txt", "");
    else fs::remove(prog_ / "portable.txt");
    // The real program has no BIOS, so each of these starts ends with 1. The folder is announced
    // before that point, which is all the test needs.
    EXPECT_EQ(run(kProgram, {"--no-launcher"}), 1);
    EXPECT_TRUE(has_line("tarnwheel: player data in " + c.want.string())) << c.what << "\n" << out_;
  }
  // Nothing in the test creates this folder, so it has to come from the run that announced it,
  // parent folders included.
  EXPECT_TRUE(fs::is_directory(per_user));

  // A relative --memcard-dir lies in the program folder, whatever HOME says.
  EXPECT_EQ(run(kProgram, {"--no-launcher", "--memcard-dir", "cards/one"}), 1);
  EXPECT_TRUE(has_line("tarnwheel: CLI writable-state directory = " + (prog_ / "cards/one").string()))
      << out_;
  // The PSX_PORTABLE value set at the top is in force again here, so this also shows that the
  // explicit folder wins over the portable switch.
  EXPECT_TRUE(has_line("tarnwheel: player data in " + (prog_ / "cards/one").string())) << out_;
  EXPECT_TRUE(fs::is_directory(prog_ / "cards" / "one"));
}

TEST_F(Program, SavesOfAnOlderInstallMoveOnce) {
  env_.set("PSX_PORTABLE", "1");
  run(kProgram, {"--no-launcher"});
  if (!has_line("tarnwheel: player data in " + prog_.string()))
    GTEST_SKIP() << "program path helpers not linked in this build";
  // The probe needed the portable switch, but migration is about moving to the per-user folder, so
  // the switch has to go before the real run.
  env_.unset("PSX_PORTABLE");
  fs::create_directories(prog_ / "saves");
  write_text(prog_ / "saves" / "card1.mcd", "card");
  // The old install keeps its cards in the folder this setting names, relative to the program
  // folder.
  write_text(prog_ / "settings.toml", "[memcard]\ndir = \"saves\"\n");
  const fs::path per_user = dir_ / "home" / "Documents" / "My Games" / psx_product_title;
  EXPECT_EQ(run(kProgram, {"--no-launcher"}), 1);
  EXPECT_TRUE(has_line("tarnwheel: player data in " + per_user.string() +
                       " (migrated from the install folder)"))
      << out_;
  // The card arrives directly in the per-user folder, without the old "saves" level.
  EXPECT_EQ(read_text(per_user / "card1.mcd"), "card");
  EXPECT_EQ(run(kProgram, {"--no-launcher"}), 1);
  // The match needs the line to end right after the path, so a second "(migrated ...)" note would
  // fail it. That is what shows the move happens once, although the first run's folder is used
  // again.
  EXPECT_TRUE(has_line("tarnwheel: player data in " + per_user.string())) << out_;
}

}  // namespace
