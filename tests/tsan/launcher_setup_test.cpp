// The launcher's setup jobs under ThreadSanitizer: the worker reporting
// progress while the UI thread polls, a generate chaining its build, a
// window closed under a running job, and many short jobs in a row.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "launcher/model/launcher_model.h"
#include "tests/launcher/setup_fakes.h"

// The model's other neighbours, which these jobs never reach.
extern "C" void launcher_binds_set_zapper(int, int) {}
extern "C" int32_t memcard_format_file(const char*) { return 0; }

namespace {

namespace fake = setup_fake;

// The struct is cleared first, so whatever is not set below reads as null or 0. Both job callbacks
// point at the fakes, which the tests script through fake::state().
VantleLauncherCGameInfo host_info() {
  VantleLauncherCGameInfo g;
  std::memset(&g, 0, sizeof g);
  g.title = "Demo";
  g.system_name = "PLAYSTATION";
  g.system_code = "psx";
  g.codegen_host = 1;
  g.prepare_generate = fake::generate;
  g.rebuild = fake::rebuild;
  g.rebuild_available = 1;
  g.relaunch_after_rebuild = 1;
  return g;
}

// Holds the model on the heap, so dropping the box destroys the window's model at a chosen moment.
// The tests here pass a null medium and, where a rebuild has to start directly, fill in rom_set
// and rom_path by hand.
struct ModelBox {
  std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
  explicit ModelBox(const char* medium) {
    const VantleLauncherCGameInfo g = host_info();
    launcher_model_init(m.get(), nullptr, &g, medium);
  }
};

class SetupJobsTsan : public ::testing::Test {
 protected:
  // A worker left by an earlier test must end before the fakes are reset, or the reset would race
  // with it.
  void SetUp() override {
    ASSERT_EQ(launcher_model_wait_setup_worker(10000), 1);
    fake::reset();
  }
  // The gate opens first: a test that stopped early with the gate shut would otherwise leave its
  // worker blocked and use up the whole wait.
  void TearDown() override {
    fake::open_gate();
    EXPECT_EQ(launcher_model_wait_setup_worker(10000), 1);
  }
};

TEST_F(SetupJobsTsan, ProgressWhilePollingAndTheChainedBuild) {
  std::vector<std::pair<std::string, float>> steps;
  // The fractions run from 0 to 199/200 = 0.995. Scripts are filled in before the job starts, so
  // the worker never reads them while they are being written.
  for (int i = 0; i < 200; ++i) steps.emplace_back("step " + std::to_string(i), i / 200.0f);
  fake::state().scripts[0].progress = steps;
  fake::state().scripts[0].output = "/d/disc.cue";
  fake::state().scripts[1].progress = steps;
  fake::state().scripts[1].output = "/b/Product";
  ModelBox box(nullptr);
  LauncherModel* m = box.m.get();
  launcher_model_start_prepare_disc(m, "/d/disc.cue");
  ASSERT_EQ(m->job_running, 1);
  ASSERT_TRUE(fake::poll_until_idle(m));
  EXPECT_EQ(m->exit_request, 3);
  // The path is the output of script 1, the build, and not of script 0. Only one job was started
  // by hand, so the second recorded call is the chained one.
  EXPECT_STREQ(m->relaunch_path, "/b/Product");
  EXPECT_EQ(fake::calls().size(), 2u);
}

TEST_F(SetupJobsTsan, AWindowClosedUnderARunningJob) {
  fake::reset(false);
  auto first = std::make_unique<ModelBox>(nullptr);
  launcher_model_start_prepare_disc(first->m.get(), "/d/disc.cue");
  ASSERT_TRUE(fake::wait_entered(1));
  // wait_entered has returned, so the worker is already inside the fake and held by the gate when
  // its model goes away.
  first.reset();
  ModelBox second(nullptr);
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fake::open_gate();
  });
  // The new window polls and starts while the old worker ends.
  for (int i = 0; i < 2000 && !second.m->job_running; ++i) {
    // With no medium set, job_running stays 0 and the loop runs its full 2000 rounds of at least 1
    // ms, well past the 20 ms at which the gate opens.
    launcher_model_start_rebuild(second.m.get());
    launcher_model_poll_prepare_disc(second.m.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release.join();
  EXPECT_EQ(second.m->job_running, 0) << "no medium: the rebuild never starts";
  second.m->rom_set = 1;
  std::snprintf(second.m->rom_path, sizeof second.m->rom_path, "/d/disc.cue");
  // The old worker has to be gone before script 1 is rewritten for the new window's rebuild.
  ASSERT_EQ(launcher_model_wait_setup_worker(10000), 1);
  fake::state().scripts[1].output = "/b/Product";
  launcher_model_start_rebuild(second.m.get());
  ASSERT_TRUE(fake::poll_until_idle(second.m.get()));
  EXPECT_STREQ(second.m->relaunch_path, "/b/Product");
}

TEST_F(SetupJobsTsan, ManyShortJobs) {
  ModelBox box(nullptr);
  LauncherModel* m = box.m.get();
  m->rom_set = 1;
  std::snprintf(m->rom_path, sizeof m->rom_path, "/d/disc.cue");
  m->relaunch_after_rebuild = 0;
  for (int i = 0; i < 100; ++i) {
    // Round 0 returns 0 and must leave "Rebuild failed."; round 1 returns 1 and must leave an
    // empty error, so a success also clears the message of the failure before it.
    fake::state().scripts[1].result = i % 2;
    fake::state().scripts[1].output = "/b/Product";
    launcher_model_start_rebuild(m);
    // Waiting for idle here keeps the next round from changing the script under a running worker.
    ASSERT_TRUE(fake::poll_until_idle(m));
    EXPECT_STREQ(m->job_error, i % 2 ? "" : "Rebuild failed.");
  }
}

}  // namespace
