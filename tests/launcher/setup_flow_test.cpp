// The setup wizard's jobs on their worker thread against fake host
// callbacks held at a gate, polled as the wizard page polls them; the
// wizard's gates; and the setup sidecar files the launcher writes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "tests/host/host_env.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/launcher/setup_fakes.h"
#include "tests/support/testsupport.h"

namespace {

using lm_test::Model;
using lm_test::psx_info;
namespace fake = setup_fake;
namespace fs = std::filesystem;

// Runs launcher model calls against the scripted callbacks and compares the model's fields, the
// recorded callback calls and the files on disk with what the wizard should show. A test builds a
// host description, initialises a model from it, starts a job and then polls, since a job's
// outcome reaches the model only through a poll on the test's own thread. Tests that must look at
// a running job shut the gate first and wait until the worker has reached it. The worker, the fake
// state and the recorded persist calls outlive a single test, so setting up and tearing down both
// wait for the worker.
class SetupFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A worker left from an earlier test would still use the fake state, so it must have ended
    // before the reset. A failure here skips the test body, while TearDown still runs.
    ASSERT_EQ(launcher_model_wait_setup_worker(10000), 1);
    fake::reset();
    cwd_.emplace(dir_.path());
    // The program's folder is kept apart from the working folder, so a test can tell which of the
    // two a sidecar file was written to.
    env_.set("TW_TEST_EXE_FOLDER", (dir_ / "exe").string());
    fs::create_directories(dir_ / "exe");
    lm_test::write_sized(disc_, 4096);
    persists_.clear();
  }
  void TearDown() override {
    // The gate has to open before the wait: a job held there would never end, and the wait would
    // use up its ten seconds and fail. This also covers tests that stop early at a failed ASSERT.
    fake::open_gate();
    EXPECT_EQ(launcher_model_wait_setup_worker(10000), 1);
    cwd_.reset();
  }
  // A setup host with every job callback; the wizard open (no medium) or
  // closed (with the medium).
  VantleLauncherCGameInfo host_info() {
    // Tests change single fields of the returned copy before init to take a feature away or to add
    // a requirement.
    VantleLauncherCGameInfo g = psx_info();
    g.codegen_host = 1;
    g.generate_available = 1;
    g.prepare_generate = fake::generate;
    g.rebuild = fake::rebuild;
    g.pgo_optimize = fake::pgo;
    g.fmv_timing_optimize = fake::fmv;
    g.rebuild_available = 1;
    g.relaunch_after_rebuild = 1;
    g.build_available = 1;
    g.ensure_toolchain = fake::toolchain;
    g.persist_setup = record_persist;
    g.persist_setup_discs = record_persist_discs;
    return g;
  }
  void init(Model& m, const VantleLauncherCGameInfo& g, bool with_medium = true) {
    launcher_model_init(m.get(), nullptr, &g, with_medium ? disc_.c_str() : nullptr);
  }
  // Records a single disc as "one|disc|bios". Both strings are appended as they come, so the
  // launcher must pass an empty string, not null, for a path it doesn't have.
  static void record_persist(void*, const char* disc, const char* bios) {
    persists_.push_back(std::string("one|") + disc + "|" + bios);
  }
  // Records a disc set as "set|count|", eight disc paths and the BIOS. It reads eight entries
  // whatever the count is, so the launcher must hand over an array of eight non-null strings with
  // the unused ones empty.
  static void record_persist_discs(void*, const char* const* discs, int count, const char* bios) {
    std::string s = "set|" + std::to_string(count);
    for (int i = 0; i < 8; ++i) s += std::string("|") + discs[i];
    persists_.push_back(s + "|" + bios);
  }

  // The order of these members matters: disc_ is built from dir_, and members are destroyed in
  // reverse, so the folder object outlives the guards and paths declared after it.
  tw_test::TempDir dir_;
  tw_test::EnvGuard env_;
  std::optional<tw_test::CwdGuard> cwd_;
  fs::path disc_ = dir_ / "game.cue";
  // Static because the persist callbacks are plain functions that ignore their user pointer. The
  // contents therefore carry over between tests until SetUp clears them.
  static std::vector<std::string> persists_;
};

std::vector<std::string> SetupFlow::persists_;

// The refusal is immediate: the error is there without a poll, no worker was started and no
// callback was called.
TEST_F(SetupFlow, RebuildWithoutAMediumStartsNothing) {
  Model m;
  init(m, host_info(), false);
  launcher_model_start_rebuild(m.get());
  EXPECT_STREQ(m->job_error, "Select a ROM before rebuilding.");
  EXPECT_EQ(m->job_running, 0);
  EXPECT_EQ(launcher_model_setup_worker_alive(), 0);
  EXPECT_TRUE(fake::calls().empty());
}

TEST_F(SetupFlow, ProgressWithoutAFractionChangesOnlyTheStatus) {
  // With the gate shut the job stays running after its scripted progress, which leaves time to
  // send more reports by hand.
  fake::reset(false);
  fake::state().scripts[1].progress = {{"half", 0.5f}};
  fake::state().scripts[1].output = "/x/product";
  Model m;
  init(m, host_info());
  launcher_model_start_rebuild(m.get());
  // The fake sends its progress before it counts itself as entered, so after this wait the "half"
  // report has been made and the progress function and its user value are stored for the calls
  // below.
  ASSERT_TRUE(fake::wait_entered(1));
  launcher_model_poll_prepare_disc(m.get());
  EXPECT_EQ(m->job_progress, 0.5f);
  EXPECT_STREQ(m->job_status, "half");
  // A text without a fraction, as the host reports its log lines.
  fake::state().progress_fn(fake::state().progress_user, "x", -1.0f);
  // The report came from the test's thread while the worker stood at the gate. Its fraction of -1
  // must leave the 0.5 from before, while its text replaces "half".
  launcher_model_poll_prepare_disc(m.get());
  EXPECT_STREQ(m->job_status, "x");
  EXPECT_EQ(m->job_progress, 0.5f);
  EXPECT_EQ(m->job_running, 1);
  // An empty text leaves the status.
  fake::state().progress_fn(fake::state().progress_user, "", 0.75f);
  launcher_model_poll_prepare_disc(m.get());
  EXPECT_STREQ(m->job_status, "x");
  // The job is still at the gate when the test ends, so the model is destroyed before TearDown
  // lets the worker finish.
  EXPECT_EQ(m->job_progress, 0.75f);
}

TEST_F(SetupFlow, GenerateChainsTheRebuildAndEndsInARelaunch) {
  fake::reset(false);
  // The generate's output equals the medium's path, so the input checked for the rebuild below
  // fits either of the two.
  fake::state().scripts[0].output = disc_.string();
  fake::state().scripts[0].progress = {{"gen", 0.4f}};
  fake::state().scripts[1].output = (dir_ / "build/Product").string();
  // The folder must exist for the sidecars to be written into it. The product itself is never
  // created; only its path is used.
  fs::create_directories(dir_ / "build");
  VantleLauncherCGameInfo g = host_info();
  Model m;
  init(m, g);
  launcher_model_start_prepare_disc(m.get(), disc_.c_str());
  EXPECT_STREQ(m->job_status, "Preparing disc image…");
  ASSERT_TRUE(fake::wait_entered(1));
  launcher_model_poll_prepare_disc(m.get());
  EXPECT_STREQ(m->job_status, "gen");
  EXPECT_EQ(m->job_progress, 0.4f);
  // Only the first job may pass. The chained rebuild becomes the second to enter and is held, so
  // its opening status can be read before it ends.
  fake::allow(1);
  // The generate ends; the poll that sees it starts the build at once.
  for (int i = 0; i < 5000 && fake::calls().size() < 2; ++i) {
    // Polling is what starts the second job, so merely waiting would never get there. The loop
    // gives up after 5000 rounds, and the ASSERT after it reports that.
    launcher_model_poll_prepare_disc(m.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(fake::calls().size(), 2u);
  EXPECT_EQ(fake::calls()[1], "rebuild " + disc_.string());
  EXPECT_EQ(m->job_running, 1);
  EXPECT_STREQ(m->job_status, "Building game…");
  // The new job starts at -1 instead of keeping the 0.4 that the generate reported.
  EXPECT_EQ(m->job_progress, -1.0f);
  fake::open_gate();
  ASSERT_TRUE(fake::poll_until_idle(m.get()));
  EXPECT_EQ(m->exit_request, 3);
  EXPECT_STREQ(m->relaunch_path, (dir_ / "build/Product").c_str());
  EXPECT_STREQ(m->job_status, "Build complete — restarting…");
  EXPECT_EQ(m->setup_done, 1);
  // The relaunch target's folder got the sidecars.
  EXPECT_EQ(tw_test::read_text(dir_ / "build/disc.cfg"), disc_.string() + "\n");
  EXPECT_EQ(tw_test::read_text(dir_ / "build/rom.cfg"), disc_.string() + "\n");
}

TEST_F(SetupFlow, FailedRebuildAfterABiosSwitchRestoresTheBios) {
  // The message stays empty as well, so the launcher's default error text is expected.
  fake::state().scripts[1].result = 0;
  VantleLauncherCGameInfo g = host_info();
  // Without a required BIOS, writing the sidecars would remove bios.cfg instead of storing the
  // restored path in it.
  g.bios_required = 1;
  g.setup_blocks_play = 1;
  Model m;
  init(m, g);
  // Closed here so that the open wizard checked at the end can only come from the failed rebuild.
  m->setup_open = 0;
  tw_test::write_text(dir_ / "old.bin", "o");
  tw_test::write_text(dir_ / "new.bin", "n");
  launcher_model_set_bios_path(m.get(), (dir_ / "old.bin").c_str());
  // Read back from the model instead of being built from dir_, so the comparison holds for
  // whatever form the setter stores.
  const std::string before = m->settings.bios_path;
  // Sets up by hand the state in the middle of a BIOS switch: the old path is saved and flagged,
  // and the settings already name the new file. The failure must copy the saved path back and
  // clear the flag.
  m->bios_saved = 1;
  std::snprintf(m->bios_saved_path, sizeof m->bios_saved_path, "%s", before.c_str());
  std::snprintf(m->settings.bios_path, sizeof m->settings.bios_path, "%s", (dir_ / "new.bin").c_str());
  launcher_model_start_rebuild(m.get());
  ASSERT_TRUE(fake::poll_until_idle(m.get()));
  EXPECT_EQ(std::string(m->settings.bios_path), before);
  EXPECT_EQ(m->bios_saved, 0);
  EXPECT_STREQ(m->job_error, "Rebuild failed.");
  EXPECT_STREQ(m->job_status, "");
  EXPECT_EQ(m->setup_open, 1);
  EXPECT_EQ(m->setup_step, 1);
  EXPECT_EQ(tw_test::read_text(dir_ / "exe/bios.cfg"), before + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "bios.cfg")) << "the working folder is not touched";
}

TEST_F(SetupFlow, ToolchainUpdateAndSkip) {
  VantleLauncherCGameInfo g = host_info();
  Model m;
  init(m, g);
  // A toolchain in place together with an offered update selects mode 2 with no archive, as the
  // recorded call "toolchain 2 (null)" shows.
  m->toolchain_ok = 1;
  m->toolchain_update = 1;
  launcher_model_start_ensure_toolchain(m.get());
  EXPECT_STREQ(m->job_title, "Updating build tools…");
  EXPECT_STREQ(m->job_status, "Downloading toolchain update…");
  ASSERT_TRUE(fake::poll_until_idle(m.get()));
  EXPECT_EQ(fake::calls().back(), "toolchain 2 (null)");
  EXPECT_STREQ(m->job_status, "Build tools ready — continue with BIOS and disc.");
  EXPECT_STREQ(m->job_title, "");
  EXPECT_EQ(m->toolchain_update, 0);
  EXPECT_EQ(m->setup_step, 1);

  // Offered again and skipped: the toolchain in place is used.
  m->toolchain_update = 1;
  m->setup_step = 0;
  EXPECT_EQ(launcher_model_can_advance_toolchain(m.get()), 1);
  launcher_model_skip_toolchain_update(m.get());
  EXPECT_STREQ(m->job_status, "Keeping current toolchain — continue with BIOS and disc.");
  EXPECT_EQ(m->setup_step, 1);
  // After the skip, a start only sets a status. The call count stays at 1, from the update above.
  launcher_model_start_ensure_toolchain(m.get());
  EXPECT_STREQ(m->job_status, "Using existing portable toolchain.");
  EXPECT_EQ(m->job_running, 0);
  EXPECT_EQ(fake::calls().size(), 1u);

  // Installing from a chosen archive; none chosen starts nothing.
  m->toolchain_ok = 0;
  m->toolchain_update = 0;
  // With no toolchain, no automatic download and no archive there is nothing to install from, so
  // both advancing and starting are refused.
  m->toolchain_auto_download = 0;
  EXPECT_EQ(launcher_model_can_advance_toolchain(m.get()), 0);
  launcher_model_start_ensure_toolchain(m.get());
  EXPECT_STREQ(m->job_error, "Select a vurov-izove-v1 toolchain zip, or enable automatic download.");
  EXPECT_EQ(m->job_running, 0);
  // With an archive chosen the callback gets mode 0 and that path. Its scripted failure, without a
  // message, gives the default error and an empty status.
  std::snprintf(m->toolchain_zip, sizeof m->toolchain_zip, "/t/pack.zip");
  fake::state().scripts[2].result = 0;
  launcher_model_start_ensure_toolchain(m.get());
  EXPECT_STREQ(m->job_title, "Installing build tools…");
  EXPECT_STREQ(m->job_status, "Installing toolchain from zip…");
  ASSERT_TRUE(fake::poll_until_idle(m.get()));
  EXPECT_EQ(fake::calls().back(), "toolchain 0 /t/pack.zip");
  EXPECT_STREQ(m->job_error, "Toolchain install failed.");
  EXPECT_STREQ(m->job_status, "");
}

// What each job says while it runs and when it ends, with the game's texts
// missing and a callback that leaves its message empty.
TEST_F(SetupFlow, DefaultTexts) {
  struct Case {
    const char* name;
    // Index into the fake's scripts: 0 generate, 1 rebuild, 3 pgo, 4 fmv. Kind 2, the toolchain,
    // has its own test above.
    int kind;
    int result;
    // Only decides whether the callback's output stays empty; no second job is started because of
    // it. In the last row the callback reports success without a path, and that must end as
    // "Rebuild failed.".
    bool rebuild_follows;
    const char* busy;
    const char* end_status;
    const char* end_error;
  };
  const Case cases[] = {
      {"prepare fails", 0, 0, false, "Preparing disc image…", "", "Disc prepare failed."},
      {"prepare alone succeeds", 0, 1, false, "Preparing disc image…", "Disc ready.", ""},
      {"rebuild fails", 1, 0, false, "Building game…", "", "Rebuild failed."},
      {"rebuild succeeds", 1, 1, false, "Building game…", "Build complete.", ""},
      {"pgo fails", 3, 0, false, "Optimizing FMV (instrument -> train -> rebuild)…", "", "FMV optimize failed."},
      {"pgo succeeds", 3, 1, false, "Optimizing FMV (instrument -> train -> rebuild)…", "FMV optimize complete.", ""},
      {"fmv timing fails", 4, 0, false, "Regenerating sources and rebuilding…", "", "FMV timing apply failed."},
      {"fmv timing succeeds", 4, 1, false, "Regenerating sources and rebuilding…", "FMV timing applied.", ""},
      {"success without a result path", 1, 1, true, "Building game…", "", "Rebuild failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::state().scripts[c.kind].result = c.result;
    if (!c.rebuild_follows) fake::state().scripts[c.kind].output = disc_.string();
    VantleLauncherCGameInfo g = host_info();
    // Keeps a successful prepare from chaining a build, so it can end with "Disc ready.". A
    // rebuild started directly still runs. Relaunching is off too, so success gives "Build
    // complete." and leaves exit_request at 0.
    g.rebuild_available = 0;
    g.relaunch_after_rebuild = 0;
    Model m;
    init(m, g);
    switch (c.kind) {
      case 0: launcher_model_start_prepare_disc(m.get(), disc_.c_str()); break;
      case 1: launcher_model_start_rebuild(m.get()); break;
      case 3:
        // The request only opens the confirmation; accepting it starts the job.
        launcher_model_request_pgo_optimize(m.get());
        EXPECT_EQ(m->pgo_confirm_open, 1);
        launcher_model_pgo_confirm_accept(m.get());
        EXPECT_STREQ(m->job_title, "Optimize FMV Playback");
        break;
      default:
        launcher_model_request_fmv_timing_optimize(m.get());
        EXPECT_EQ(m->fmv_timing_confirm_open, 1);
        launcher_model_fmv_timing_confirm_accept(m.get());
        EXPECT_STREQ(m->job_title, "Apply FMV Timing Opt");
        break;
    }
    // The gate is open, so the worker may already have ended, but the busy text stays until the
    // first poll takes the result.
    EXPECT_STREQ(m->job_status, c.busy);
    ASSERT_TRUE(fake::poll_until_idle(m.get()));
    EXPECT_STREQ(m->job_status, c.end_status);
    EXPECT_STREQ(m->job_error, c.end_error);
    EXPECT_EQ(m->exit_request, 0);
  }

  // The optimisations without a medium.
  Model m;
  init(m, host_info(), false);
  // Accepting without a request before it still checks for a medium, and refuses with an error
  // specific to each optimisation.
  launcher_model_pgo_confirm_accept(m.get());
  EXPECT_STREQ(m->job_error, "Select a disc image before optimizing FMV.");
  launcher_model_fmv_timing_confirm_accept(m.get());
  EXPECT_STREQ(m->job_error, "Select a disc image before applying FMV timing.");
  EXPECT_EQ(m->job_running, 0);
}

TEST_F(SetupFlow, RegenerationBlockersInOrder) {
  VantleLauncherCGameInfo g = host_info();
  g.bios_required = 1;
  g.discs = nullptr;
  Model m;
  init(m, g, false);
  // Set by hand with no worker behind it. Several blockers apply at once here, and clearing them
  // one by one shows which is reported first.
  m->job_running = 1;
  EXPECT_STREQ(launcher_model_setup_bios_regen_blocker(m.get()), "Wait for the current job to finish");
  m->job_running = 0;
  m->prepare_generate = nullptr;
  EXPECT_STREQ(launcher_model_setup_bios_regen_blocker(m.get()), "Generate is unavailable (project/SDK not found)");
  m->prepare_generate = fake::generate;
  EXPECT_STREQ(launcher_model_setup_bios_regen_blocker(m.get()), "Select a disc image first");
  launcher_model_set_rom(m.get(), disc_.c_str());
  const VantleLauncherCDisc discs[2] = {{1, nullptr, disc_.c_str()}, {2, nullptr, "/missing/disc2.cue"}};
  // The model points at this local array, so the pointer and the count are taken back below,
  // before the single medium is checked again. The second entry names a file that does not exist,
  // which blocks the set.
  m->discs = discs;
  m->disc_count = 2;
  EXPECT_STREQ(launcher_model_setup_bios_regen_blocker(m.get()), "Locate every disc of the set first");
  m->disc_count = 0;
  m->discs = nullptr;
  // Verdict 3 is a refused image; verdict 1, set further down, is an accepted one.
  m->disc_result.verdict = 3;
  EXPECT_STREQ(launcher_model_setup_bios_regen_blocker(m.get()), "Disc image not accepted");
  m->disc_result.verdict = 1;
  m->toolchain_ok = 1;
  EXPECT_EQ(launcher_model_setup_bios_regen_blocker(m.get()), nullptr);
  // Having no blocker is not enough: the start also needs a chosen BIOS that is marked as needing
  // a rebuild.
  EXPECT_EQ(launcher_model_can_start_bios_regen(m.get()), 0) << "no BIOS needs a rebuild";
  std::snprintf(m->settings.bios_path, sizeof m->settings.bios_path, "/b/retail.bin");
  m->bios_needs_rebuild = 1;
  EXPECT_EQ(launcher_model_setup_needs_bios_regen(m.get()), 1);
  EXPECT_EQ(launcher_model_can_start_bios_regen(m.get()), 1);
  // It runs the generate (which chains the build) on the medium.
  fake::reset(false);
  m->setup_open = 1;
  launcher_model_setup_start_bios_regen(m.get());
  // Starting closes the wizard and sets a flag to reopen it, so both fields change together.
  EXPECT_EQ(m->setup_open, 0);
  EXPECT_EQ(m->bios_reopen_setup, 1);
  EXPECT_EQ(m->job_running, 1);
  // The worker records its call on its own thread, so the list could still be empty if it were
  // read before this wait.
  ASSERT_TRUE(fake::wait_entered(1));
  EXPECT_EQ(fake::calls()[0], "generate " + disc_.string());
}

TEST_F(SetupFlow, FinishAndLaunchGates) {
  VantleLauncherCGameInfo g = host_info();
  g.setup_blocks_play = 1;
  Model m;
  init(m, g);
  // From here one condition at a time is met or broken, so each check depends on the field changed
  // just before it.
  m->disc_result.verdict = 1;
  EXPECT_EQ(launcher_model_setup_media_confirm_only(m.get()), 0);
  EXPECT_EQ(launcher_model_can_finish_setup(m.get()), 0) << "no generate finished yet";
  m->setup_done = 1;
  EXPECT_EQ(launcher_model_can_finish_setup(m.get()), 1);
  m->netplay_available = 1;
  EXPECT_EQ(launcher_model_can_finish_setup(m.get()), 0) << "netplay needs the disc's fingerprint";
  m->disc_result.fingerprint_valid = 1;
  m->setup_open = 1;
  // A marker text, so that the empty status below proves that finishing cleared it.
  std::snprintf(m->job_status, sizeof m->job_status, "s");
  launcher_model_finish_setup(m.get());
  EXPECT_EQ(m->setup_open, 0);
  EXPECT_STREQ(m->job_status, "");
  EXPECT_EQ(tw_test::read_text(dir_ / "exe/disc.cfg"), disc_.string() + "\n");

  EXPECT_EQ(launcher_model_can_launch(m.get()), 1);
  // Each launch condition is broken and then put back before the next: the disc verdict, the patch
  // switch and the running job.
  m->disc_result.verdict = 0;
  EXPECT_EQ(launcher_model_can_launch(m.get()), 0);
  m->disc_result.verdict = 1;
  m->settings.rom_patch_enabled = 1;
  EXPECT_EQ(launcher_model_can_launch(m.get()), 0) << "a patch switched on without a file";
  m->settings.rom_patch_enabled = 0;
  m->job_running = 1;
  EXPECT_EQ(launcher_model_can_launch(m.get()), 0);
  m->job_running = 0;
  // Once setup no longer blocks play, the wizard is only a confirmation of the medium, the
  // opposite of the first check in this test.
  m->setup_blocks_play = 0;
  EXPECT_EQ(launcher_model_setup_media_confirm_only(m.get()), 1);
}

TEST_F(SetupFlow, StartsWhileAJobRunsDoNothing) {
  fake::reset(false);
  Model m;
  init(m, host_info());
  launcher_model_start_rebuild(m.get());
  ASSERT_TRUE(fake::wait_entered(1));
  // Four different starts are tried over the held rebuild. None may change its status text or
  // reach a callback, so the call count stays at 1.
  launcher_model_start_prepare_disc(m.get(), disc_.c_str());
  launcher_model_start_rebuild(m.get());
  launcher_model_pgo_confirm_accept(m.get());
  launcher_model_start_ensure_toolchain(m.get());
  EXPECT_STREQ(m->job_status, "Building game…");
  EXPECT_EQ(fake::calls().size(), 1u);

  // Another model's poll leaves the job to its owner.
  Model other;
  init(other, host_info());
  // This model claims a running job but did not start the worker. The real job has ended with its
  // result still waiting, and polling here must not take it, or the owner's poll below would find
  // nothing.
  other->job_running = 1;
  fake::open_gate();
  ASSERT_EQ(launcher_model_wait_setup_worker(10000), 1);
  launcher_model_poll_prepare_disc(other.get());
  EXPECT_EQ(other->job_running, 1);
  EXPECT_STREQ(other->job_error, "");
  ASSERT_TRUE(fake::poll_until_idle(m.get()));
  // The fake returns success with an empty output path, which counts as a failed rebuild.
  EXPECT_STREQ(m->job_error, "Rebuild failed.") << "the fake built nothing";
}

// A window closed under a running job: its worker ends on its own and its
// result is never taken; a new window cannot start over it.
TEST_F(SetupFlow, AJobOutlivesItsWindow) {
  fake::reset(false);
  // Held by pointer so that the model can be destroyed while its job is still at the gate.
  auto first = std::make_unique<Model>();
  init(*first, host_info());
  launcher_model_start_rebuild(first->get());
  ASSERT_TRUE(fake::wait_entered(1));
  first.reset();
  Model second;
  init(second, host_info());
  launcher_model_start_rebuild(second.get());
  EXPECT_EQ(second->job_running, 0);
  EXPECT_STREQ(second->job_status, "The previous setup job is still finishing — try again in a moment.");
  EXPECT_EQ(launcher_model_setup_worker_alive(), 1);
  // The gate is shut, so the worker cannot end within the 50 ms and the wait must report 0.
  EXPECT_EQ(launcher_model_wait_setup_worker(50), 0);
  fake::open_gate();
  EXPECT_EQ(launcher_model_wait_setup_worker(10000), 1);
  fake::state().scripts[1].output = "/p/Product";
  // The first job's result was never polled, yet it does not block this start once the worker has
  // ended, and it is not mistaken for the new job's result.
  launcher_model_start_rebuild(second.get());
  ASSERT_TRUE(fake::poll_until_idle(second.get()));
  EXPECT_STREQ(second->relaunch_path, "/p/Product");
  // One call from the closed window's job and one from the second start; the refused start made
  // none.
  EXPECT_EQ(fake::calls().size(), 2u);
}

TEST_F(SetupFlow, CallbacksFillingTheirBuffersAndLongPaths) {
  // The fake fills both buffers to their last byte and leaves no terminator, so the launcher has
  // to end the strings itself.
  fake::state().scripts[1].unterminated = true;
  fake::state().scripts[1].result = 0;
  Model m;
  init(m, host_info());
  launcher_model_start_rebuild(m.get());
  ASSERT_TRUE(fake::poll_until_idle(m.get()));
  // One character is given up for the terminator, so 255 remain of the message; the result path
  // below keeps 511 in the same way.
  EXPECT_EQ(std::string(m->job_error), std::string(255, 'm'));

  fake::reset();
  fake::state().scripts[1].unterminated = true;
  launcher_model_start_rebuild(m.get());
  ASSERT_TRUE(fake::poll_until_idle(m.get()));
  EXPECT_EQ(std::string(m->relaunch_path), std::string(511, 'o'));
  EXPECT_EQ(m->exit_request, 3);

  // A 600-character path reaches the callback cut to 511.
  fake::reset();
  const std::string longp = "/" + std::string(599, 'p');
  fake::state().scripts[0].result = 0;
  // The rebuild before this left a relaunch request of 3 behind, so it is cleared before the next
  // job.
  m->exit_request = 0;
  launcher_model_start_prepare_disc(m.get(), longp.c_str());
  ASSERT_TRUE(fake::poll_until_idle(m.get()));
  ASSERT_EQ(fake::calls().size(), 1u);
  // The slash and 599 letters make 600 characters, of which the first 511 reach the callback.
  EXPECT_EQ(fake::calls()[0], "generate " + longp.substr(0, 511));
  EXPECT_STREQ(m->job_error, "Disc prepare failed.");
}

// ---- Sidecar files ----------------------------------------------------------

TEST_F(SetupFlow, SidecarsWithoutARequiredBiosRemoveEveryBiosCfg) {
  const fs::path target = dir_ / "product";
  fs::create_directories(target);
  // Old files are placed in the working folder, the program's folder and the product's folder, so
  // the checks show which places are cleaned.
  for (const fs::path& f : {dir_ / "bios.cfg", dir_ / "exe/bios.cfg", target / "bios.cfg"})
    tw_test::write_text(f, "/old\n");
  VantleLauncherCGameInfo g = host_info();
  g.bios_required = 0;
  Model m;
  init(m, g);
  // A BIOS path is set although none is required. It must reach neither a file nor the persist
  // callback, whose last field is expected to be empty.
  std::snprintf(m->settings.bios_path, sizeof m->settings.bios_path, "/b/bios.bin");
  // The relaunch path names the product itself; the sidecars go into the folder that holds it.
  std::snprintf(m->relaunch_path, sizeof m->relaunch_path, "%s", (target / "Product").c_str());
  // Drops whatever was recorded so far, so the counts below cover only the calls made from here
  // on.
  persists_.clear();
  lm_persist_setup_sidecars(m.get());
  // The working folder (wherever the player started the program) is never
  // touched.
  EXPECT_EQ(tw_test::read_text(dir_ / "bios.cfg"), "/old\n");
  EXPECT_FALSE(fs::exists(dir_ / "rom.cfg"));
  EXPECT_FALSE(fs::exists(dir_ / "disc.cfg"));
  for (const fs::path& folder : {dir_ / "exe", target}) {
    SCOPED_TRACE(folder.string());
    EXPECT_FALSE(fs::exists(folder / "bios.cfg"));
    EXPECT_EQ(tw_test::read_text(folder / "rom.cfg"), disc_.string() + "\n");
    EXPECT_EQ(tw_test::read_text(folder / "disc.cfg"), disc_.string() + "\n");
  }
  ASSERT_EQ(persists_.size(), 1u);
  EXPECT_EQ(persists_[0], "one|" + disc_.string() + "|");

  // With the BIOS required, all three files at every place.
  m->bios_required = 1;
  lm_persist_setup_sidecars(m.get());
  for (const fs::path& folder : {dir_ / "exe", target})
    EXPECT_EQ(tw_test::read_text(folder / "bios.cfg"), "/b/bios.bin\n") << folder;
  EXPECT_EQ(tw_test::read_text(dir_ / "bios.cfg"), "/old\n");
  EXPECT_EQ(persists_.back(), "one|" + disc_.string() + "|/b/bios.bin");

  // No model: the files beside the program go; the working folder's stay.
  lm_persist_setup_sidecars(nullptr);
  // Without a model there is no relaunch path either, so the product's folder keeps its files, and
  // the persist count stays at the 2 from the calls above.
  for (const char* name : {"rom.cfg", "disc.cfg", "bios.cfg"}) EXPECT_FALSE(fs::exists(dir_ / "exe" / name)) << name;
  EXPECT_EQ(tw_test::read_text(dir_ / "bios.cfg"), "/old\n");
  EXPECT_TRUE(fs::exists(target / "disc.cfg"));
  EXPECT_EQ(persists_.size(), 2u);
}

TEST_F(SetupFlow, SidecarsOfADiscSetWithTheSecondMissing) {
  Model m;
  init(m, host_info());
  const VantleLauncherCDisc discs[2] = {{1, nullptr, disc_.c_str()}, {2, nullptr, ""}};
  m->discs = discs;
  m->disc_count = 2;
  persists_.clear();
  lm_persist_setup_sidecars(m.get());
  // The missing second disc still gets a line, an empty one, so the position of each line in the
  // file matches its place in the set.
  EXPECT_EQ(tw_test::read_text(dir_ / "exe/disc.cfg"), disc_.string() + "\n\n");
  ASSERT_EQ(persists_.size(), 1u);
  // A set goes to the disc set callback instead of the single one. After the first path come seven
  // empty disc places and the empty BIOS, hence eight separators.
  EXPECT_EQ(persists_[0], "set|2|" + disc_.string() + "||||||||");
}

}  // namespace
