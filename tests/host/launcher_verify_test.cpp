#include "host/launcher/launcher_verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tests/disc/ident_fixtures.h"
#include "tests/host/host_fixtures.h"

namespace {

std::vector<std::string> g_lobby_fps;

}  // namespace

extern "C" void __wrap_psx_lobby_set_disc_fp(const char* fp) { g_lobby_fps.push_back(fp ? fp : "(null)"); }

namespace {

using host_fixture::HostTest;
using host_fixture::Registry;
using tw_test::Bytes;
namespace fs = std::filesystem;

std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

TEST_F(HostTest, BiosVerifySizesAndSetupHost) {
  EXPECT_EQ(zu_bios_verify("x", nullptr), 0);
  Registry reg;
  reg.install_empty();
  g_lnch_argv0 = argv0();
  VantleLauncherCBiosVerify v;

  struct Empty {
    bool allowed;
    int accepted;
    const char* message;
  };
  for (const Empty& c : {Empty{true, 1,
                               "OpenBIOS will be emitted on Generate & rebuild (optional: pick .BIN). Play uses "
                               "build-release/ after rebuild."},
                         Empty{false, 0, "PlayStation BIOS required (.BIN)."}}) {
    s_openbios_allowed = c.allowed;
    for (const char* p : {(const char*)nullptr, ""}) {
      std::memset(&v, 0x7F, sizeof v);
      EXPECT_EQ(zu_bios_verify(p, &v), 1);
      EXPECT_EQ(v.accepted, c.accepted);
      EXPECT_EQ(v.warning, 0);
      EXPECT_EQ(v.needs_rebuild, 0);
      EXPECT_STREQ(v.message, c.message);
    }
  }

  tw_test::write_file(tmp_ / "short.bin", tw_test::make_bios(1, 524287));
  tw_test::write_file(tmp_ / "long.bin", tw_test::make_bios(1, 524289));
  tw_test::write_file(tmp_ / "huge.bin", {});
  fs::resize_file(tmp_ / "huge.bin", uint64_t(6) << 30);
  ASSERT_EQ(mkfifo((tmp_ / "fifo.bin").c_str(), 0600), 0);
  fs::create_directory(tmp_ / "dir.bin");
  const Bytes any = tw_test::make_bios(42);
  tw_test::write_file(tmp_ / "any.bin", any);
  struct Case {
    const char* file;
    int accepted, warning;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short.bin", 0, 0, "BIOS must be exactly 524288 bytes (got 524287). Use .BIN."},
      {"long.bin", 0, 0, "BIOS must be exactly 524288 bytes (got 524289). Use .BIN."},
      {"huge.bin", 0, 0, "BIOS must be exactly 524288 bytes (got 6442450944). Use .BIN."},
      {"missing.bin", 0, 0, "BIOS file not found."},
      {"fifo.bin", 0, 0, "BIOS file not found."},
      {"dir.bin", 0, 0, "BIOS file not found."},
      // A setup host is generated from whatever 512 KiB image it is given.
      {"any.bin", 1, 1,
       "CRC32 " + hex8(uint32_t(::crc32(0L, any.data(), uInt(any.size())))) +
           " (this build pins , whose identity is not recorded here)."},
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    std::memset(&v, 0x7F, sizeof v);
    EXPECT_EQ(zu_bios_verify((tmp_ / c.file).c_str(), &v), 1) << c.file;
    EXPECT_EQ(v.accepted, c.accepted) << c.file;
    EXPECT_EQ(v.warning, c.warning) << c.file;
    EXPECT_EQ(v.needs_rebuild, 0) << c.file;
    EXPECT_EQ(v.message, c.message) << c.file;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(HostTest, BiosVerifyAgainstTheCompiledInImages) {
  Registry reg;
  reg.add_null_slot();
  auto& retail = reg.add(program_dir() / "bios" / "SCPH1001.BIN", 1001, "SCPH1001", false);
  reg.add(program_dir() / "bios" / "openbios.bin", 77, "openbios", true);
  reg.install();
  g_lnch_argv0 = argv0();
  VantleLauncherCBiosVerify v;

  // Found near the program by its relative name; the pinned image is named.
  EXPECT_EQ(zu_bios_verify("bios/SCPH1001.BIN", &v), 1);
  EXPECT_EQ(v.accepted, 1);
  EXPECT_EQ(v.warning, 1);
  EXPECT_EQ(std::string(v.message), "CRC32 " + hex8(retail.image.crc32) +
                                        " (this build pins SCPH1001, whose identity is not recorded here).");
  const fs::path other = tmp_ / "scph7502.bin";
  tw_test::write_file(other, tw_test::make_bios(7502));
  EXPECT_EQ(zu_bios_verify(other.c_str(), &v), 1);
  EXPECT_EQ(v.accepted, 0);
  EXPECT_EQ(v.needs_rebuild, 1);
  EXPECT_EQ(v.warning, 1);
  EXPECT_STREQ(v.message,
               "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS).");

  s_openbios_allowed = true;
  EXPECT_EQ(zu_bios_verify("", &v), 1);
  EXPECT_EQ(v.accepted, 1);
  EXPECT_STREQ(v.message, "Using bundled OpenBIOS.");
}

class DiscVerify : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    for (const char* tool : {"xorriso", "python3", "sha256sum"})
      if (!tw_test::have_program(tool)) GTEST_SKIP() << tool << " missing";
    ASSERT_FALSE(ident_fixture::ident().iso.empty());
    g_lobby_fps.clear();
    g_lnch_argv0 = argv0();
    g_lnch_expected_serial = "SLUS-99901";
    g_session_disc_fp = "stale";
    g_session_netplay_disc_ok = true;
  }
  std::string cue() const { return ident_fixture::ident().cue.string(); }
};

TEST_F(DiscVerify, VerdictsWithoutNetplay) {
  VantleLauncherCDiscVerify v;
  EXPECT_EQ(zu_disc_verify(nullptr, &v), 0);
  EXPECT_EQ(zu_disc_verify("", &v), 0);
  EXPECT_EQ(zu_disc_verify(cue().c_str(), nullptr), 0);

  const uint32_t crc = uint32_t(std::stoul(
      ident_fixture::python_crc32(ident_fixture::ident().dir / "multi" / "Game (Track 1).bin"), nullptr, 16));
  struct Case {
    const char* what;
    std::string path;
    std::string serial;
    bool has_crc;
    uint32_t crc;
    int verdict;
    const char* shown_serial;
    int identified;
  };
  const std::vector<Case> cases = {
      {"right disc", cue(), "SLUS-99901", false, 0, 1, "SLUS-99901", 1},
      {"right disc, right CRC", cue(), "SLUS-99901", true, crc, 1, "SLUS-99901", 1},
      {"right serial, wrong CRC", cue(), "SLUS-99901", true, crc ^ 1, 2, "SLUS-99901", 1},
      {"other release", cue(), "SCES-99903", true, crc, 3, "SLUS-99901", 1},
      {"missing image", (tmp_ / "gone.cue").string(), "SCES-99903", false, 0, 3, "SCES-99903", 0},
      {"no file system", (tmp_ / "blank.img").string(), "", false, 0, 3, "", 0},
  };
  tw_test::write_file(tmp_ / "blank.img", Bytes(40000, 0));
  for (const auto& c : cases) {
    g_lnch_expected_serial = c.serial;
    g_lnch_has_crc = c.has_crc;
    g_lnch_expected_crc = c.crc;
    std::memset(&v, 0x7F, sizeof v);
    EXPECT_EQ(zu_disc_verify(c.path.c_str(), &v), 1) << c.what;
    EXPECT_EQ(v.verdict, c.verdict) << c.what;
    EXPECT_STREQ(v.serial, c.shown_serial) << c.what;
    EXPECT_STREQ(v.region, c.identified ? "NTSC-U" : "") << c.what;
    EXPECT_EQ(v.identified, c.identified) << c.what;
    EXPECT_EQ(v.fingerprint_valid, 1) << c.what;  // netplay not offered: no objection
    EXPECT_EQ(v.track_count, 0) << c.what;
    EXPECT_STREQ(v.toc_fingerprint, "") << c.what;
    EXPECT_STREQ(v.message, "") << c.what;
    EXPECT_EQ(v.reserved, 0) << c.what;
  }
  EXPECT_EQ(g_session_disc_fp, "");
  EXPECT_FALSE(g_session_netplay_disc_ok);
  EXPECT_TRUE(g_lobby_fps.empty());
}

TEST_F(DiscVerify, NetplayFieldsAndTheLobbyFingerprint) {
  auto& s = ident_fixture::ident();
  const std::string fp = ident_fixture::sha256sum_of_text(tmp_.path(), s.multi_toc());
  g_lnch_netplay_available = true;
  VantleLauncherCDiscVerify v;
  ASSERT_EQ(zu_disc_verify(cue().c_str(), &v), 1);
  EXPECT_EQ(v.verdict, 1);
  EXPECT_EQ(v.track_count, 3);
  EXPECT_EQ(v.fingerprint_valid, 1);
  EXPECT_EQ(std::string(v.toc_fingerprint), fp);
  EXPECT_EQ(g_session_disc_fp, fp);
  EXPECT_TRUE(g_session_netplay_disc_ok);
  ASSERT_EQ(g_lobby_fps.size(), 1u);
  EXPECT_EQ(g_lobby_fps[0], fp);

  // Another dump's fingerprint for this disc's stem.
  g_disc_netplay_fps["GAME"] = std::string(64, '0');
  ASSERT_EQ(zu_disc_verify(cue().c_str(), &v), 1);
  EXPECT_EQ(v.verdict, 2);
  EXPECT_EQ(v.fingerprint_valid, 0);
  EXPECT_STREQ(v.message, "Disc TOC fingerprint does not match this build's required dump.");
  EXPECT_EQ(std::string(v.toc_fingerprint), fp);
  EXPECT_FALSE(g_session_netplay_disc_ok);
  // A bare track BIN with no cue: no TOC problem, but the cue is required.
  g_disc_netplay_fps.clear();
  g_netplay_disc_expect.require_cue = true;
  ASSERT_EQ(zu_disc_verify(s.raw_bin.c_str(), &v), 1);
  EXPECT_EQ(v.verdict, 2);
  EXPECT_EQ(v.track_count, 1);
  EXPECT_STREQ(v.message, "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
  // A missing disc publishes an empty fingerprint.
  ASSERT_EQ(zu_disc_verify((tmp_ / "gone.cue").c_str(), &v), 1);
  EXPECT_EQ(v.verdict, 3);
  EXPECT_STREQ(v.message, "Disc TOC could not be opened for netplay.");
  EXPECT_EQ(g_lobby_fps.back(), "");
  EXPECT_EQ(g_session_disc_fp, "");
}

// Fake converters for zu_prepare_disc.
const char kWrites[] =
    "import os, sys\n"
    "src, out = sys.argv[1], sys.argv[3]\n"
    "assert sys.argv[2] == '--out-dir' and len(sys.argv) == 4\n"
    "open(os.path.join(out, 'source.txt'), 'w').write(src)\n"
    "open(os.path.join(out, 'game.bin'), 'wb').write(open(src, 'rb').read())\n"
    "if os.environ.get('ONLY_BIN') != '1':\n"
    "    open(os.path.join(out, 'game.cue'), 'w').write('FILE \"game.bin\" BINARY\\n TRACK 01 MODE2/2352\\n INDEX 01 "
    "00:00:00\\n')\n";
const char kNothing[] = "import sys\nsys.exit(0)\n";
const char kFails[] = "import sys\nsys.exit(3)\n";

class PrepareDisc : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    if (!tw_test::have_program("python3")) GTEST_SKIP() << "python3 missing";
    g_lnch_argv0 = argv0();
    root_ = program_dir().parent_path();  // the converter sits one folder up
    fs::create_directories(root_ / "tools");
    source_ = tmp_ / "dump.bin";
    tw_test::write_file(source_, Bytes(2448 * 4, 3));
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("ONLY_BIN");
    HostTest::TearDown();
  }
  void converter(const char* text, mode_t mode = 0644) {
    tw_test::write_text(script(), text);
    fs::permissions(script(), fs::perms(mode));
  }
  fs::path script() const { return root_ / "tools" / "prepare_disc.py"; }
  int run(const fs::path& src, std::string* message = nullptr) {
    std::memset(out_, 'x', sizeof out_);
    std::memset(msg_, 'x', sizeof msg_);
    const int r = zu_prepare_disc(src.c_str(), out_, sizeof out_, msg_, sizeof msg_);
    if (message) *message = msg_;
    return r;
  }
  fs::path root_, source_;
  std::string old_path_;
  char out_[512];
  char msg_[256];
};

TEST_F(PrepareDisc, ConverterOutcomes) {
  std::string m;
  converter(kWrites);
  ASSERT_EQ(run(source_, &m), 1) << m;
  EXPECT_EQ(fs::path(out_), root_ / "kelb" / "game.cue");
  EXPECT_EQ(m, "");

  setenv("ONLY_BIN", "1", 1);
  ASSERT_EQ(run(source_, &m), 1) << m;  // the old .cue was removed first
  EXPECT_EQ(fs::path(out_), root_ / "kelb" / "game.bin");
  unsetenv("ONLY_BIN");

  converter(kNothing);
  EXPECT_EQ(run(source_, &m), 0);
  EXPECT_EQ(m, "prepare_disc finished but no .cue/.bin was written.");
  EXPECT_STREQ(out_, "");
  EXPECT_FALSE(fs::exists(root_ / "kelb" / "game.bin"));

  converter(kFails);
  EXPECT_EQ(run(source_, &m), 0);
  EXPECT_EQ(m, "prepare_disc.py failed (exit 3). Check the dump is 2448 bytes/sector.");

  EXPECT_EQ(run(tmp_ / "gone.bin", &m), 0);
  EXPECT_EQ(m, "Source dump not found.");
  fs::create_directory(tmp_ / "dir.bin");
  EXPECT_EQ(run(tmp_ / "dir.bin", &m), 0);
  EXPECT_EQ(m, "Source dump not found.");

  // Refused when others may change it.
  fs::remove(root_ / "kelb" / "source.txt");
  converter(kWrites, 0664);
  EXPECT_EQ(run(source_, &m), 0);
  EXPECT_EQ(m, "tools/prepare_disc.py is writable by other users or owned by another user; not running it.");
  converter(kWrites, 0646);
  EXPECT_EQ(run(source_, &m), 0);
  EXPECT_FALSE(fs::exists(root_ / "kelb" / "source.txt"));

  // Only the program folder and its parent are searched.
  fs::remove(script());
  tw_test::write_text(tmp_ / "tools" / "prepare_disc.py", kWrites);
  EXPECT_EQ(run(source_, &m), 0);
  EXPECT_EQ(m, "tools/prepare_disc.py not found near the executable.");
}

TEST_F(PrepareDisc, SourceIsOneArgumentWhateverItHolds) {
  converter(kWrites);
  const fs::path odd = tmp_ / "we \"ird\" 'dump' $(touch PWNED) ;`id` & x.bin";
  tw_test::write_file(odd, Bytes(2448, 1));
  std::string m;
  ASSERT_EQ(run(odd, &m), 1) << m;
  EXPECT_EQ(tw_test::read_text(root_ / "kelb" / "source.txt"), odd.string());
  EXPECT_FALSE(fs::exists(root_ / "kelb" / "PWNED"));
  EXPECT_FALSE(fs::exists("PWNED"));
}

TEST_F(PrepareDisc, PythonOnlyWhenPython3CannotStart) {
  converter(kWrites);
  const fs::path bin = tmp_ / "fakebin";
  fs::create_directories(bin);
  std::string real;
  tw_test::run_program({"python3", "-c", "import sys;print(sys.executable)"}, &real);
  while (!real.empty() && real.back() == '\n') real.pop_back();
  fs::create_symlink(real, bin / "python");
  auto script_file = [&](const char* name, const std::string& body) {
    tw_test::write_text(bin / name, "#!/bin/sh\n" + body);
    fs::permissions(bin / name, fs::perms(0755));
  };
  script_file("python3", "exit 127\n");
  setenv("PATH", bin.c_str(), 1);
  std::string m;
  EXPECT_EQ(run(source_, &m), 1) << m;

  // A python3 that runs and fails is final.
  fs::remove(bin / "python");
  script_file("python", "touch \"" + (tmp_ / "python-ran").string() + "\"\nexit 0\n");
  script_file("python3", "exit 2\n");
  EXPECT_EQ(run(source_, &m), 0);
  EXPECT_EQ(m, "prepare_disc.py failed (exit 2). Check the dump is 2448 bytes/sector.");
  EXPECT_FALSE(fs::exists(tmp_ / "python-ran"));

  // Neither starts.
  setenv("PATH", (tmp_ / "empty").c_str(), 1);
  EXPECT_EQ(run(source_, &m), 0);
  EXPECT_EQ(m, "prepare_disc.py failed (exit 127). Check the dump is 2448 bytes/sector.");
}

TEST_F(PrepareDisc, BadArgumentsAndTinyBuffers) {
  converter(kWrites);
  char out[8];
  char msg[1];
  EXPECT_EQ(zu_prepare_disc(nullptr, out, sizeof out, msg, sizeof msg), 0);
  EXPECT_EQ(zu_prepare_disc("", out, sizeof out, msg, sizeof msg), 0);
  EXPECT_EQ(zu_prepare_disc(source_.c_str(), nullptr, 8, msg, sizeof msg), 0);
  EXPECT_EQ(zu_prepare_disc(source_.c_str(), out, 0, msg, sizeof msg), 0);
  msg[0] = 'x';
  EXPECT_EQ(zu_prepare_disc((tmp_ / "gone").c_str(), out, sizeof out, msg, sizeof msg), 0);
  EXPECT_EQ(msg[0], '\0');
  EXPECT_EQ(zu_prepare_disc((tmp_ / "gone").c_str(), out, sizeof out, nullptr, 0), 0);
  ASSERT_EQ(zu_prepare_disc(source_.c_str(), out, sizeof out, nullptr, 0), 1);
  EXPECT_EQ(std::string(out), (root_ / "kelb" / "game.cue").string().substr(0, 7));
}

}  // namespace
