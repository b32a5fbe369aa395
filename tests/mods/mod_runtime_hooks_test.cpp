// The committed plan's guest-memory writes and plugins on the real bus: the
// entry-point decision, the savestate reapply and the plugin hooks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/session/psx_machine.h"
#include "mods/mod_function_entry.h"
#include "mods/mod_runtime.h"
#include "tests/support/testsupport.h"
#include "ui/boot_state.h"

namespace TarnwheelV4 {
namespace {

using namespace tw_test;

// Written without segment bits, the form in which the runtime keeps the entry point. Tests OR in
// the segment they jump through.
constexpr uint32_t kEntry = 0x00010000u;

// Fills the runtime record by hand, so no package, scan or commit is involved: a good plan with
// the fingerprint fp is in force and its writes wait for the entry point. Tests add writes or
// plugins to that plan and then call the hooks.
class ModRuntimeHooks : public testing::Test {
 protected:
  TempDir dir_;
  void SetUp() override {
    write_file(dir_ / "bios.bin", make_bios(2));
    memory_set_sr_ptr(nullptr);
    memory_init((dir_ / "bios.bin").c_str());
    // Addresses 0x80020000 to 0x8002000F hold 0x10 to 0x1F, and the guards in the tests rely on
    // it. For example, 0x80020008 holds 0x18.
    for (uint32_t a = 0; a < 16; ++a) psx_write_byte(0x80020000u + a, 0x10 + a);
    RuntimeMods& s = state();
    // Some tests call SetUp() again for each case, so whatever an earlier case left in the plan
    // has to be dropped here.
    s.committed = ModResolution();
    s.committed.ok = true;
    s.committed.fingerprint = "fp";
    s.entry_pc = kEntry;
    s.initialized = true;
    s.main_write_state = ModMainWriteState::pending;
    s.current_plugin = nullptr;
  }
  // The record is shared by the whole process, so a plan left in it would reach the next test.
  void TearDown() override { state() = RuntimeMods(); }

  static void add_write(uint32_t address, std::vector<uint8_t> expected, std::vector<uint8_t> replace) {
    ModResolution::Write w;
    w.address = address;
    w.expected = std::move(expected);
    w.replace = std::move(replace);
    state().committed.writes.push_back(w);
  }
  static uint32_t byte_at(uint32_t address) { return psx_read_byte(address) & 0xFFu; }
};

TEST_F(ModRuntimeHooks, WritesAreAppliedOnceAtTheEntryThroughAnySegment) {
  // On this CPU the three segments are views of the same memory, so a jump to the entry through
  // each of them has to be recognised.
  for (uint32_t segment : {0x80000000u, 0xA0000000u, 0x00000000u}) {
    // Puts back the guarded bytes and the pending state that the previous segment used up.
    SetUp();
    add_write(0x80020000u, {0x10, 0x11}, {0xAA, 0xBB});
    add_write(0x80020008u, {0x18}, {0xCC});
    testing::internal::CaptureStdout();
    mod_runtime_on_dispatch(segment | 0x00020000u);  // not the entry
    EXPECT_EQ(byte_at(0x80020000u), 0x10u);
    mod_runtime_on_dispatch(segment | kEntry);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "tarnwheel: applied mod plan fp\n") << segment;
    EXPECT_EQ(byte_at(0x80020000u), 0xAAu);
    EXPECT_EQ(byte_at(0x80020001u), 0xBBu);
    EXPECT_EQ(byte_at(0x80020008u), 0xCCu);
    EXPECT_EQ(state().main_write_state, ModMainWriteState::applied);
    // Later entries change nothing.
    psx_write_byte(0x80020000u, 0x10);
    // The first byte was set back to 0x10 by hand. A second application would turn it into 0xAA
    // again or report a failed guard.
    mod_runtime_on_dispatch(segment | kEntry);
    EXPECT_EQ(byte_at(0x80020000u), 0x10u);
  }
}

TEST_F(ModRuntimeHooks, OneDifferingLastByteBlocksEveryWriteAndStaysRejected) {
  // This write matches its guard and would be stored if writes were checked one at a time. It
  // stays out because a later one fails, so all guards are compared before the first store.
  add_write(0x80020000u, {0x10, 0x11}, {0xAA, 0xBB});
  add_write(0x80020008u, {0x18, 0x00}, {0xCC, 0xDD});  // 0x80020009 holds 0x19
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  mod_runtime_on_dispatch(kEntry | 0x80000000u);
  mod_runtime_on_savestate_loaded();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // The address is that of the differing byte, 0x80020008 + 1, and not the start of the write.
  EXPECT_EQ(err, "tarnwheel: mod plan fp rejected at 0x80020009 (expected-byte guard failed; booting unmodified)\n");
  EXPECT_EQ(out, "") << "a rejected plan is never reapplied";
  EXPECT_EQ(byte_at(0x80020000u), 0x10u);
  EXPECT_EQ(byte_at(0x80020008u), 0x18u);
  EXPECT_EQ(state().main_write_state, ModMainWriteState::rejected);
}

TEST_F(ModRuntimeHooks, AStateLoadStoresTheWritesAgain) {
  struct Case {
    const char* name;
    bool entered;      // the entry point ran before the load
    uint8_t at_load;   // the byte 0x80020000 holds in the loaded state
    bool reapplied;
  } cases[] = {
      {"saved during play", true, 0xAA, true},
      {"saved during play, byte changed since (stored without a guard)", true, 0x55, true},
      {"saved before the entry, stock byte", false, 0x10, true},
      {"saved before the entry, the plan's byte", false, 0xAA, true},
      {"saved before the entry, another byte", false, 0x55, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add_write(0x80020000u, {0x10}, {0xAA});
    testing::internal::CaptureStdout();
    // Without this call the state is still pending. A load then accepts the stock byte 0x10 or the
    // plan's own 0xAA and refuses 0x55. After the entry has run, the write is stored whatever the
    // byte is.
    if (c.entered) mod_runtime_on_dispatch(kEntry);
    // Stands in for the memory contents a real state would bring back; no state file is read here.
    psx_write_byte(0x80020000u, c.at_load);
    testing::internal::CaptureStderr();
    mod_runtime_on_savestate_loaded();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("tarnwheel: reapplied mod plan fp after savestate restore\n") != std::string::npos, c.reapplied)
        << out;
    EXPECT_EQ(byte_at(0x80020000u), c.reapplied ? 0xAAu : 0x55u);
    if (!c.reapplied) {
      EXPECT_EQ(err, "tarnwheel: mod plan fp rejected after savestate restore at 0x80020000 (expected-byte guard failed)\n");
      // Unlike a refusal at the entry point, this one is not final. The plan stays pending, so the
      // guard can be checked again when the entry runs.
      EXPECT_EQ(state().main_write_state, ModMainWriteState::pending);
    }
  }
}

// Shared by the plugin callbacks, in the order they run, which is what the test compares.
std::vector<std::string> g_calls;

TEST_F(ModRuntimeHooks, PluginsRunInPlanOrderWithTheirEntryCurrent) {
  mod_clear_plugins_for_tests();
  for (const char* id : {"a", "b"}) {
    const std::string name = id;
    // The name is captured by value because the callback outlives this loop. It reads
    // current_plugin at the time of the call, which shows whose entry is set then.
    mod_register_activation_plugin(name, [name] {
      g_calls.push_back("start " + name + " " + (state().current_plugin ? state().current_plugin->feature : "-"));
    });
    mod_register_vblank_plugin(name, [name] { g_calls.push_back("vblank " + name); });
  }
  g_calls.clear();
  mod_runtime_activate_plugins();
  mod_runtime_on_vblank();
  EXPECT_TRUE(g_calls.empty()) << "nothing committed names a plugin";
  // Each entry is plugin id, package and feature. b stands before a, the reverse of registration,
  // so the calls must follow the plan. The id unknown has no callback and is passed over without
  // stopping the others.
  state().committed.plugins = {{"b", "pkg", "fb"}, {"a", "pkg", "fa"}, {"unknown", "pkg", "fu"}};
  mod_runtime_activate_plugins();
  mod_runtime_on_vblank();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"start b fb", "start a fa", "vblank b", "vblank a"}));
  // The current entry is set just around the calls and cleared afterwards.
  EXPECT_EQ(state().current_plugin, nullptr);
  // The plugin list is still filled; a plan that is not ok is enough to silence it.
  state().committed.ok = false;
  g_calls.clear();
  mod_runtime_on_vblank();
  EXPECT_TRUE(g_calls.empty());
  mod_clear_plugins_for_tests();
}

}  // namespace
}  // namespace TarnwheelV4

namespace TarnwheelV4 {
namespace {

// Filled by the two state callbacks, so a test can see which ran and in what order.
std::vector<std::string> g_state_calls;

// The savestate container tells the registered state plugins before it
// writes a state and after it has applied one, and a refused state tells
// them nothing.
TEST(ModStatePlugins, RunAroundTheContainersSaveAndLoad) {
  psx_machine_assemble(nullptr);
  psx_mod_register_state_plugin("test.state", [] { g_state_calls.push_back("before_save"); },
                                [] { g_state_calls.push_back("after_load"); });
  g_state_calls.clear();
  CPUState cpu{};
  uint8_t* data = nullptr;
  size_t n = 0;
  // 0x1234 identifies the BIOS and has to match at load. The save hands back a buffer it
  // allocated, which the caller releases with free().
  ASSERT_EQ(boot_state_save_buffer(&cpu, 0x1234u, 0x80010000u, &data, &n), 1);
  EXPECT_EQ(g_state_calls, std::vector<std::string>{"before_save"});
  EXPECT_EQ(boot_state_load_buffer(data, n, 0x1234u, 0x80010000u, &cpu), 1);
  EXPECT_EQ(g_state_calls, (std::vector<std::string>{"before_save", "after_load"}));
  testing::internal::CaptureStderr();
  // The state was saved under 0x1234, so 0x9999 is refused. The call list must stay at two
  // entries, as the callback after a load belongs to a load that took effect.
  EXPECT_EQ(boot_state_load_buffer(data, n, 0x9999u, 0x80010000u, &cpu), 0) << "another BIOS";
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_state_calls.size(), 2u);
  std::free(data);
}

}  // namespace
}  // namespace TarnwheelV4
