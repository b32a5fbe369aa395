/*
 * Drives the launcher's model through its launcher_model_* functions and checks the resulting
 * fields, the verifier calls and the files on disk. The BIOS tests start from a model holding a
 * chosen path, then request, accept, cancel or replace it, with a fake verifier supplying the
 * verdicts. The password tests commit text and read it back through a fresh model or a reload,
 * comparing the saved bytes as well. Model flags such as job_running and setup_open are set by
 * hand to reach states that a running launcher would pass through. The last test calls the
 * functions with a null model.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/startup/frontend_state.h"
#include "host/launcher/launcher_verify.h"
#include "tests/launcher/model_fixtures.h"

namespace {

using lm_test::Model;
using lm_test::psx_info;
using tw_test::Bytes;

// A BIOS verifier that records every path it is asked about and answers
// by the path's file name.
struct FakeBios {
  // Shared by all tests of the process, because the verifier is a plain function pointer with no
  // context argument. SetUp and open() clear it.
  static inline std::vector<std::string> calls;
  // The return value says whether the check ran at all, and the verdict is in `out`. So "broken"
  // returns 0, while a refused BIOS returns 1 with accepted left unset.
  static int verify(const char* path, VantleLauncherCBiosVerify* out) {
    calls.push_back(path);
    const std::string p = path;
    if (p.find("broken") != std::string::npos) return 0;
    // The empty path stands for OpenBIOS. No message is set here; the "Using OpenBIOS." that the
    // tests expect comes from the model.
    if (p.empty()) {
      out->accepted = 1;
      return 1;
    }
    if (p.find("retail") != std::string::npos) {
      // Leaves accepted and message alone, so the expected status of 0 and "" relies on the caller
      // passing a zeroed struct.
      out->needs_rebuild = 1;
      return 1;
    }
    if (p.find("junk") != std::string::npos) {
      std::snprintf(out->message, sizeof out->message, "Not a BIOS.");
      return 1;
    }
    out->accepted = 1;
    out->warning = p.find("odd") != std::string::npos;
    std::snprintf(out->message, sizeof out->message, "CRC ok");
    return 1;
  }
};

class LauncherBios : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeBios::calls.clear();
    for (const char* f : {"good.bin", "retail.bin", "junk.bin", "odd.bin", "broken.bin", "game.cue"}) {
      // The files must exist because the model reports a missing one by itself. Their content
      // doesn't matter to the fake, which looks at the path.
      lm_test::write_sized(dir_ / f, 4096);
    }
  }
  std::string path(const char* f) { return (dir_ / f).string(); }
  // A PSX setup-less launcher with a readable disc and the given BIOS.
  void open(Model& m, const char* bios, bool with_verifier = true) {
    VantleLauncherCGameInfo g = psx_info();
    // Turns on the BIOS check; StatusTable ends with a model that leaves it off.
    g.bios_required = 1;
    if (with_verifier) g.bios_verify = FakeBios::verify;
    VantleLauncherCSettings s = lm_test::zero_settings();
    std::snprintf(s.bios_path, sizeof s.bios_path, "%s", bios);
    launcher_model_init(m.get(), &s, &g, path("game.cue").c_str());
    // Init already asks the verifier about the starting path. Clearing the list afterwards means a
    // test sees just the calls it causes itself.
    FakeBios::calls.clear();
  }
  tw_test::TempDir dir_;
};

// Checks the status that init works out for each kind of path, with and without a verifier.
TEST_F(LauncherBios, StatusTable) {
  struct Case {
    std::string bios;
    bool verifier;
    int ok, warning, rebuild;
    const char* message;
  };
  // Without a verifier the outcome rests on the file existing: good.bin passes with no message and
  // missing.bin is not found. The empty path is accepted either way.
  const Case cases[] = {
      {path("good.bin"), true, 1, 0, 0, "CRC ok"},
      {path("odd.bin"), true, 1, 1, 0, "CRC ok"},
      {path("retail.bin"), true, 0, 0, 1, ""},
      {path("junk.bin"), true, 0, 0, 0, "Not a BIOS."},
      {path("broken.bin"), true, 0, 0, 0, "BIOS verification failed."},
      {"", true, 1, 0, 0, "Using OpenBIOS."},
      {"", false, 1, 0, 0, "Using OpenBIOS."},
      {path("good.bin"), false, 1, 0, 0, ""},
      {path("missing.bin"), false, 0, 0, 0, "BIOS file not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bios);
    Model m;
    open(m, c.bios.c_str(), c.verifier);
    EXPECT_EQ(m->bios_ok, c.ok);
    EXPECT_EQ(m->bios_warning, c.warning);
    EXPECT_EQ(m->bios_needs_rebuild, c.rebuild);
    EXPECT_STREQ(m->bios_message, c.message);
  }
  // Without a required BIOS any path is fine and says nothing.
  VantleLauncherCGameInfo g = psx_info();
  g.bios_verify = FakeBios::verify;
  VantleLauncherCSettings s = lm_test::zero_settings();
  // This file doesn't exist, and the verifier would refuse its name. A status of 1 with no message
  // shows that neither check counts here.
  std::strcpy(s.bios_path, "/nowhere/junk.bin");
  Model m;
  launcher_model_init(m.get(), &s, &g, nullptr);
  EXPECT_EQ(m->bios_ok, 1);
  EXPECT_STREQ(m->bios_message, "");
}

// Follows a requested path through its outcomes: the same file, a refusal, a confirmation, and
// acceptance with and without the setup host.
TEST_F(LauncherBios, RequestsAndTheSwitchConfirmation) {
  Model m;
  open(m, path("good.bin").c_str());
  // The same path again (also through a relative spelling) calls nothing.
  launcher_model_request_bios_path(m.get(), path("good.bin").c_str());
  // Differs as text but names the same file, so the comparison must normalise the path first.
  const std::string dotted = dir_.str() + "/./good.bin";
  launcher_model_request_bios_path(m.get(), dotted.c_str());
  EXPECT_TRUE(FakeBios::calls.empty());

  // A rejected BIOS keeps the current one and shows why.
  launcher_model_request_bios_path(m.get(), path("junk.bin").c_str());
  EXPECT_EQ(m->settings.bios_path, path("good.bin"));
  EXPECT_STREQ(m->bios_message, "Not a BIOS.");

  // A retail BIOS that needs a rebuild waits for Accept outside the wizard.
  launcher_model_request_bios_path(m.get(), path("retail.bin").c_str());
  // While the question is open the new path waits in bios_pending_path and the settings keep the
  // old one.
  EXPECT_EQ(m->bios_confirm_open, 1);
  EXPECT_EQ(m->settings.bios_path, path("good.bin"));
  EXPECT_EQ(m->bios_pending_path, path("retail.bin"));
  EXPECT_STREQ(m->bios_message,
               "This retail BIOS is not compiled into the current build. Generate & rebuild to add it (or Use "
               "OpenBIOS).");
  // Accepted outside the setup host: the switch is undone at once.
  launcher_model_bios_confirm_accept(m.get());
  EXPECT_EQ(m->bios_confirm_open, 0);
  EXPECT_EQ(m->settings.bios_path, path("good.bin"));
  EXPECT_EQ(m->bios_saved, 0);
  EXPECT_STREQ(m->bios_pending_path, "");
  // The status describes good.bin again, not the retail file that was just turned down.
  EXPECT_EQ(m->bios_ok, 1);

  // In the setup host the switch stays pending for the regeneration.
  m->codegen_host = 1;
  launcher_model_request_bios_path(m.get(), path("retail.bin").c_str());
  launcher_model_bios_confirm_accept(m.get());
  EXPECT_EQ(m->settings.bios_path, path("retail.bin"));
  // bios_saved and bios_saved_path together remember the BIOS in use before the switch, here
  // good.bin.
  EXPECT_EQ(m->bios_saved, 1);
  EXPECT_EQ(m->bios_saved_path, path("good.bin"));
  EXPECT_EQ(m->bios_needs_rebuild, 1);
  // Nothing while a job runs.
  m->bios_confirm_open = 1;
  m->job_running = 1;
  launcher_model_bios_confirm_accept(m.get());
  // The dialog stays open, which shows that accept returned before changing anything.
  EXPECT_EQ(m->bios_confirm_open, 1);

  // A failing verifier counts as "needs a rebuild" for a real path.
  Model f;
  // Uses a second model because the first now has a running job and a pending switch.
  open(f, path("good.bin").c_str());
  launcher_model_request_bios_path(f.get(), path("broken.bin").c_str());
  // Compare junk.bin above: a verifier that ran and refused keeps the old BIOS, while one that
  // could not run opens the confirmation.
  EXPECT_EQ(f->bios_confirm_open, 1);
  EXPECT_STREQ(f->bios_message, "BIOS verification failed.");
}

// Inside the wizard a retail BIOS is taken without asking. The rest covers what cancel does to the
// wizard and what a direct choice does to the remembered path.
TEST_F(LauncherBios, WizardSwitchAndCancel) {
  Model m;
  open(m, path("good.bin").c_str());
  m->setup_open = 1;
  launcher_model_request_bios_path(m.get(), path("retail.bin").c_str());
  // With setup_open set the switch happens at once, yet the old path is remembered just as after
  // an accepted confirmation.
  EXPECT_EQ(m->bios_confirm_open, 0);
  EXPECT_EQ(m->settings.bios_path, path("retail.bin"));
  EXPECT_EQ(m->bios_saved, 1);
  EXPECT_EQ(m->bios_saved_path, path("good.bin"));
  EXPECT_EQ(m->bios_needs_rebuild, 1);
  EXPECT_STREQ(m->bios_message,
               "This retail BIOS is not compiled into the current build. Generate & rebuild to add it (or Use "
               "OpenBIOS).");

  // The regeneration the wizard started closed it and marked it for
  // reopening; a confirmation cancelled now brings the wizard back.
  m->bios_reopen_setup = 1;
  m->setup_open = 0;
  m->bios_confirm_open = 1;
  // Any non-empty text will do; it lets the check below see that cancel clears the pending path.
  std::strcpy(m->bios_pending_path, "x");
  launcher_model_bios_confirm_cancel(m.get());
  EXPECT_EQ(m->setup_open, 1);
  // Cancel uses the flag up, so the wizard comes back once and the second cancel below leaves it
  // closed.
  EXPECT_EQ(m->bios_reopen_setup, 0);
  EXPECT_EQ(m->bios_confirm_open, 0);
  EXPECT_STREQ(m->bios_pending_path, "");
  // A plain cancel leaves the wizard closed.
  m->setup_open = 0;
  launcher_model_bios_confirm_cancel(m.get());
  EXPECT_EQ(m->setup_open, 0);

  // Choosing a BIOS drops the pending switch.
  launcher_model_set_bios_path(m.get(), path("odd.bin").c_str());
  EXPECT_EQ(m->bios_saved, 0);
  EXPECT_STREQ(m->bios_saved_path, "");
  EXPECT_EQ(m->bios_warning, 1);
}

// Checks when a bad BIOS stops Play, then the prompt that offers OpenBIOS instead.
TEST_F(LauncherBios, PlayGateAndPrompt) {
  struct Case {
    const char* name;
    std::string bios;
    int verdict;
    bool job, disc;
    int want;
  };
  // The gate answers 1 when the BIOS is not accepted, no job runs, a disc is present and the
  // disc's verdict is 1 or 2. Verdicts 0 and 3 give 0.
  const Case cases[] = {
      {"accepted", path("good.bin"), 1, false, true, 0},
      {"needs a rebuild", path("retail.bin"), 1, false, true, 1},
      {"rejected", path("junk.bin"), 2, false, true, 1},
      {"OpenBIOS", "", 1, false, true, 0},
      {"a job runs", path("junk.bin"), 1, true, true, 0},
      {"disc rejected", path("junk.bin"), 3, false, true, 0},
      {"disc unjudged", path("junk.bin"), 0, false, true, 0},
      {"no disc", path("junk.bin"), 1, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    open(m, c.bios.c_str());
    // Overwrites what init found, so the row decides the verdict and not the dummy game.cue.
    m->disc_result.verdict = c.verdict;
    m->job_running = c.job;
      // The model shows "--" as the size when there is no disc to read, and the gate takes that
      // text as its sign.
      if (!c.disc) std::strcpy(m->rom_size_text, "--");
    EXPECT_EQ(launcher_model_bios_blocks_play(m.get()), c.want);
  }
  Model m;
  open(m, path("junk.bin").c_str());
  launcher_model_bios_play_prompt(m.get());
  EXPECT_EQ(m->bios_play_prompt_open, 1);
  launcher_model_bios_play_cancel(m.get());
  EXPECT_EQ(m->bios_play_prompt_open, 0);
  launcher_model_bios_play_prompt(m.get());
  launcher_model_bios_play_use_openbios(m.get());
  EXPECT_EQ(m->bios_play_prompt_open, 0);
  EXPECT_STREQ(m->settings.bios_path, "");
  EXPECT_STREQ(m->bios_message, "Using OpenBIOS.");
  // Opening and cancelling the prompt ask the verifier nothing. Both recorded calls carry the
  // empty path and come from choosing OpenBIOS.
  EXPECT_EQ(FakeBios::calls, (std::vector<std::string>{"", ""}));
}

// Runs zu_bios_verify in place of the fake. The wording is the verifier's own, so the test looks
// for the word OpenBIOS and not for an exact message.
TEST_F(LauncherBios, RealVerifierAcceptsOpenBiosWithAnEmptyRegistry) {
  VantleLauncherCGameInfo g = psx_info();
  g.bios_required = 1;
  g.bios_verify = zu_bios_verify;
  Model m;
  launcher_model_init(m.get(), nullptr, &g, nullptr);
  EXPECT_EQ(m->bios_ok, 1);
  EXPECT_NE(std::string(m->bios_message).find("OpenBIOS"), std::string::npos) << m->bios_message;
}

TEST_F(LauncherBios, LongPathsAreCut) {
  Model m;
  open(m, "");
  // 600 characters, longer than any of the fields. The cut lengths of 511 and 127 leave room for
  // the terminator in 512 and 128 bytes.
  const std::string longp = "/" + std::string(599, 'p');
  launcher_model_set_bios_path(m.get(), longp.c_str());
  EXPECT_EQ(std::strlen(m->settings.bios_path), 511u);
  launcher_model_set_rom(m.get(), longp.c_str());
  EXPECT_EQ(std::strlen(m->rom_path), 511u);
  EXPECT_EQ(std::strlen(m->rom_name), 127u);
}

// ---------------------------------------------------------------------------

class LauncherPassword : public ::testing::Test {
 protected:
  // The model borrows the paths: the fixture keeps them.
  void open(Model& m, const std::string& save, int min_size, int offset, const char* text_file = nullptr) {
    // Each string has its own heap allocation, so its c_str() stays valid when saves_ grows.
    // Strings held directly in the vector could move, and a short one keeps its text inside the
    // object.
    saves_.push_back(std::make_unique<std::string>(save));
    VantleLauncherCGameInfo g = psx_info();
    // An empty name becomes null, which means that the game has no save file.
    g.password_save_file = save.empty() ? nullptr : saves_.back()->c_str();
    g.password_file = text_file;
    g.password_file_min_size = min_size;
    g.password_block_offset = offset;
    launcher_model_init(m.get(), nullptr, &g, nullptr);
  }
  tw_test::TempDir dir_;
  // Destroyed with the fixture, after the models that are local to a test body.
  std::vector<std::unique_ptr<std::string>> saves_;
};

// Commits each text, checks the file's size and block, then opens a second model on the same file
// to prove that the password comes back.
TEST_F(LauncherPassword, CommitAndReloadTable) {
  struct Case {
    const char* text;
    int min_size, offset;
    size_t existing;  // bytes of an existing save file (0: none)
    const char* want_text;
    size_t want_size;  // 0: no file written
  };
  // A password is twelve digits from 1 to 8; dashes and white space between them are skipped. The
  // file size is the largest of the existing size, the minimum (2048 if given as 0) and the offset
  // plus the 22-byte block. With minimum 64 and offset 60 that is 60 + 22 = 82.
  const Case cases[] = {
      {"1234-5678-1234", 0, 0, 0, "1234-5678-1234", 2048},
      {" 8888 1111\t2222\n", 0, 16, 0, "8888-1111-2222", 2048},
      {"1234-5678-1239", 0, 0, 0, "", 0},
      {"1234-5678-1230", 0, 0, 0, "", 0},
      {"1234-5678-123", 0, 0, 0, "", 0},
      {"1234-5678-12341", 0, 0, 0, "", 0},
      {"1234-5678-123a", 0, 0, 0, "", 0},
      {"", 0, 0, 0, "", 0},
      {"1111-2222-3333", 0, 0x200, 100, "1111-2222-3333", 2048},
      {"1111-2222-3333", 64, 60, 0, "1111-2222-3333", 82},
      {"1111-2222-3333", 100, -5, 4000, "1111-2222-3333", 4000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A file of its own for each row, so no row finds the block of an earlier one.
    const std::string save = (dir_ / ("save" + std::to_string(n++) + ".dat")).string();
    Bytes before(c.existing);
    // A repeating pattern of seven values, so bytes that moved or were zeroed show up in the
    // comparison.
    for (size_t i = 0; i < before.size(); ++i) before[i] = uint8_t(0xA0 + i % 7);
    if (c.existing) tw_test::write_file(save, before);
    Model m;
    open(m, save, c.min_size, c.offset);
    launcher_model_password_commit(m.get(), c.text);
    EXPECT_STREQ(m->password_text, c.want_text);
    // Refused text empties the password field and must not create the save file.
    if (!c.want_size) {
      EXPECT_EQ(std::filesystem::exists(save), c.existing != 0);
      continue;
    }
    const Bytes after = tw_test::read_file(save);
    ASSERT_EQ(after.size(), c.want_size);
    // What was there stays; the block sits at its offset.
    const size_t off = c.offset > 0 ? size_t(c.offset) : 0;
    for (size_t i = 0; i < before.size() && i < off; ++i) EXPECT_EQ(after[i], before[i]) << i;
    // The block opens with a seven-letter tag, a zero byte and version 1. The twelve digits follow
    // at 9 to 20 and the check byte at 21.
    EXPECT_EQ(std::memcmp(after.data() + off, "QORPASS\0\x01", 9), 0);
    // A fresh model reads the same password back.
    Model again;
    open(again, save, c.min_size, c.offset);
    EXPECT_STREQ(again->password_text, c.want_text);
  }
}

// Writes a good block at 0x40, then spoils one byte at a time. Any mismatch must blank the field
// instead of showing a doubtful password.
TEST_F(LauncherPassword, DamagedBlocksShowNothing) {
  const std::string save = (dir_ / "save.dat").string();
  Model m;
  open(m, save, 0, 0x40);
  launcher_model_password_commit(m.get(), "1234-5678-8765");
  ASSERT_STREQ(m->password_text, "1234-5678-8765");
  const Bytes good = tw_test::read_file(save);
  struct Damage {
    const char* name;
    size_t at;
    int delta;
  };
  // In the last row, byte 12 of the block is the fourth digit. The password has 4 there, and
  // adding 5 makes it 9, outside the range 1 to 8.
  for (const Damage d : {Damage{"check byte off by one", 0x40 + 21, 1}, Damage{"tag", 0x40 + 2, 1},
                         Damage{"tag terminator", 0x40 + 7, 1}, Damage{"version", 0x40 + 8, 1},
                         Damage{"digit 9", 0x40 + 12, 5}}) {
    SCOPED_TRACE(d.name);
    // Starts again from the good bytes, so exactly one byte is wrong per round.
    Bytes bad = good;
    bad[d.at] = uint8_t(bad[d.at] + d.delta);
    tw_test::write_file(save, bad);
    launcher_model_password_reload(m.get());
    EXPECT_STREQ(m->password_text, "");
  }
  // Keeps 0x40 + 21 = 85 bytes, one short of a full block: just the check byte is gone.
  Bytes truncated(good.begin(), good.begin() + 0x40 + 21);
  tw_test::write_file(save, truncated);
  launcher_model_password_reload(m.get());
  EXPECT_STREQ(m->password_text, "");
}

TEST_F(LauncherPassword, SaveFileIsReplacedNotRewrittenInPlace) {
  // A second name for the old file keeps the old bytes: the commit writes a
  // new file and renames it over the save.
  const auto save = dir_ / "save.dat";
  const auto link = dir_ / "old.dat";
  lm_test::write_sized(save, 3000);
  const Bytes before = tw_test::read_file(save);
  // Both names share one inode, so writing in place would change the bytes seen through old.dat as
  // well.
  std::filesystem::create_hard_link(save, link);
  Model m;
  open(m, save.string(), 0, 0);
  launcher_model_password_commit(m.get(), "111122223333");
  EXPECT_STREQ(m->password_text, "1111-2222-3333");
  EXPECT_EQ(tw_test::read_file(link), before);
  // The old size is above the default of 2048, so it is kept.
  EXPECT_EQ(tw_test::read_file(save).size(), 3000u);
  // No temporary file is left beside it.
  int entries = 0;
  // The hard link is a directory entry of its own, so save.dat and old.dat make two.
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2);
}

TEST_F(LauncherPassword, TextFile) {
  const auto file = dir_ / "password.txt";
  // Letters are accepted here: the digit rule belongs to the save block. Only the first line is
  // shown, without its CR.
  tw_test::write_text(file, "ABCD-EFGH\r\nsecond line\n");
  Model m;
  open(m, "", 0, 0, file.c_str());
  EXPECT_STREQ(m->password_text, "ABCD-EFGH");
  launcher_model_password_commit(m.get(), "new words");
  // A commit replaces the whole file, second line included, with the text and one LF.
  EXPECT_EQ(tw_test::read_text(file), "new words\n");
  EXPECT_STREQ(m->password_text, "new words");
  // Null counts as empty text. The file stays and holds a single line end.
  launcher_model_password_commit(m.get(), nullptr);
  EXPECT_EQ(tw_test::read_text(file), "\n");
  EXPECT_STREQ(m->password_text, "");
  // A save file takes precedence over the text file.
  const std::string save = (dir_ / "save.dat").string();
  Model both;
  open(both, save, 0, 0, file.c_str());
  launcher_model_password_commit(both.get(), "123412341234");
  EXPECT_STREQ(both->password_text, "1234-1234-1234");
  // Still the content from the commit before, so the text file was not written when a save file
  // was given.
  EXPECT_EQ(tw_test::read_text(file), "\n");
}

// ---------------------------------------------------------------------------

TEST(LauncherModelNull, EveryOperationIgnoresANullModel) {
  launcher_model_init(nullptr, nullptr, nullptr, nullptr);
  VantleLauncherCSettings s = lm_test::zero_settings();
  // These calls return nothing to check; the test passes if none of them touches the null model.
  launcher_model_commit(nullptr, &s);
  launcher_model_set_rom(nullptr, "/x");
  launcher_model_select_disc(nullptr, 0);
  launcher_model_set_disc_path(nullptr, 0, "/x");
  launcher_model_refresh_bios_status(nullptr);
  launcher_model_set_bios_path(nullptr, "/x");
  launcher_model_request_bios_path(nullptr, "/x");
  launcher_model_bios_confirm_accept(nullptr);
  launcher_model_bios_confirm_cancel(nullptr);
  launcher_model_bios_play_prompt(nullptr);
  launcher_model_bios_play_use_openbios(nullptr);
  launcher_model_bios_play_cancel(nullptr);
  launcher_model_password_reload(nullptr);
  launcher_model_password_commit(nullptr, "123412341234");

  struct IntCase {
    const char* name;
    int got;
    int want;
  };
  // The calls run while the array is built, before the loop compares anything. No selection is -1
  // because 0 is a usable disc index.
  const IntCase ints[] = {
      {"autofill", launcher_model_autofill_sibling_discs(nullptr), 0},
      {"disc_count", launcher_model_disc_count(nullptr), 0},
      {"disc_selected", launcher_model_disc_selected(nullptr), -1},
      {"disc_number", launcher_model_disc_number(nullptr, 0), 0},
      {"disc_ready", launcher_model_disc_ready(nullptr, 0), 0},
      {"discs_ready_count", launcher_model_discs_ready_count(nullptr), 0},
      {"netplay_disc_ok", launcher_model_netplay_disc_ok(nullptr), 0},
      {"bios_blocks_play", launcher_model_bios_blocks_play(nullptr), 0},
  };
  for (const IntCase& c : ints) EXPECT_EQ(c.got, c.want) << c.name;
  struct TextCase {
    const char* name;
    const char* got;
  };
  // The text functions must return an empty string and not null, so callers can print the result
  // without a check.
  const TextCase texts[] = {
      {"disc_label", launcher_model_disc_label(nullptr, 0)},
      {"disc_path", launcher_model_disc_path(nullptr, 0)},
      {"disc_suggested_name", launcher_model_disc_suggested_name(nullptr, 0)},
  };
  for (const TextCase& c : texts) EXPECT_STREQ(c.got, "") << c.name;
}

}  // namespace
