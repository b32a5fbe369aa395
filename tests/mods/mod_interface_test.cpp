// The plain mod entries and the built-in plugins over a committed plan: the
// option and resource lookups' capacity and scope rules, the forwarding
// entries' refusals, and what each built-in hands the front end's setters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/gte/gte.h"
#include "core/machine/memory.h"
#include "core/gte/pgxp.h"
#include "devices/cdrom/cdrom_ext.h"
#include "gpu/core/gpu_diag.h"
#include "host/frame/game_speed.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "mods/mod_function_entry.h"
#include "mods/mod_interface.h"
#include "mods/mod_runtime.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

using namespace tw_test;

// The text ends inside the [[feature]] table, so a bare key at the start of body belongs to that
// feature, and any other table needs its own header first.
std::string package(const std::string& id, const std::string& feature, const std::string& body) {
  return "format_version = 6\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"*\"\n"
         "[[feature]]\nid = \"" + feature + "\"\nname = \"F\"\n" + body;
}

std::string plugin(const std::string& feature, const std::string& id) {
  return "[[plugin]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\n";
}

struct Seen {
  int calls = 0;
  int ok = 0;
  std::string path;
  int other = 0;
};
Seen g_seen;

// Runs as the activation plugin of feature f1 in package "res". "art" is declared by f1 and f2 and
// "only2" by f2 alone, so the two answers show whose resources a callback can reach.
void resource_probe() {
  char path[256];
  ++g_seen.calls;
  g_seen.ok = psx_mod_current_resource_path("art", path, sizeof path);
  // Copied out before the next lookup reuses the buffer; a refused lookup leaves an empty string
  // in it.
  g_seen.path = path;
  g_seen.other = psx_mod_current_resource_path("only2", path, sizeof path);
}

class ModInterface : public testing::Test {
 protected:
  // The manifests are written before mod_runtime_initialize is given the mods folder. None of
  // these packages patches the disc, so 4096 zero bytes serve as its image.
  void SetUp() override {
    psx_register_builtin_speed_plugins();
    psx_register_builtin_pgxp_plugin();
    psx_register_builtin_bezel_plugin();
    psx_mod_register_activation_plugin("test.resources", &resource_probe);
    add("psx.enhancement.cd-speed", "cd-speed", plugin("cd-speed", "psx.cd-speed"));
    add("psx.enhancement.fast-loading", "fast-loading", plugin("fast-loading", "psx.fast-loading"));
    add("psx.enhancement.pgxp", "pgxp", plugin("pgxp", "psx.pgxp"));
    add("bezel", "frame",
        plugin("frame", "psx.bezel") + "[[resource]]\nfeature = \"frame\"\nid = \"artwork\"\nlabel = \"A\"\n");
    // f1's table is still open when this body starts, so the body opens with f2's header. The
    // plugin belongs to f1 alone.
    add("res", "f1",
        "[[feature]]\nid = \"f2\"\nname = \"F2\"\n" + plugin("f1", "test.resources") +
            "[[resource]]\nfeature = \"f1\"\nid = \"art\"\nlabel = \"A\"\n"
            "[[resource]]\nfeature = \"f2\"\nid = \"art\"\nlabel = \"A\"\n"
            "[[resource]]\nfeature = \"f2\"\nid = \"only2\"\nlabel = \"B\"\n");
    write_file(disc_, Bytes(4096, 0));
    write_text(dir_ / "a.png", "1");
    write_text(dir_ / "b.png", "2");
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(dir_ / "mods", "SLUS-00001", 0x80010000u, "", &error)) << error;
    g_seen = Seen();
  }
  // state() outlives the fixture; assigning a fresh value drops this test's manager and selections
  // before the next test.
  void TearDown() override { state() = RuntimeMods(); }

  // The folder's last part repeats the version that package() writes, so the two have to change
  // together.
  void add(const std::string& id, const std::string& feature, const std::string& body) {
    const fs::path folder = dir_ / "mods/installed" / id / "1.0.0";
    fs::create_directories(folder);
    write_text(folder / "manifest.toml", package(id, feature, body));
  }
  // Only the named feature on, with raw option texts (stored values are
  // not checked, as a hand-edited state file's are not).
  void select(const std::string& id, const std::string& feature,
              const std::vector<std::pair<std::string, std::string>>& values) {
    ModPackageManager& m = state().manager;
    // The loops call this once per row; without the clearing, an option that a row leaves out
    // would still hold an earlier row's text.
    m.selections.clear();
    std::string error;
    ASSERT_TRUE(m.set_feature_enabled(id, feature, true, &error)) << error;
    for (const auto& [k, v] : values) m.selections[id].features[feature].values[k] = v;
  }
  // Returns the result because gtest's ASSERT macros need a void function; callers wrap the call
  // in ASSERT_TRUE so that no row is activated after a failed commit.
  bool commit() {
    std::string error;
    const bool ok = mod_runtime_commit(disc_, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  void activate() {
    // Without the reset a choice from the row before could pass for this row's, say its 4 where -1
    // is expected.
    psx_mod_choices_reset();
    mod_runtime_activate_plugins();
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path disc_ = dir_ / "game.bin";
};

// A null entry leaves the option out. Only the exact text "true" selects instant mode: divisor 0,
// with the budget as rate, 32 when none is given. Otherwise the divisor is the multiplier, or 4
// where that is missing, zero, negative or not a plain number. 4294967304 is 2^32 + 8 and gives 4,
// where a cut to 32 bits would give 8. A multiplier of 2000 and a budget of 300 are refused, with
// -1 in both results.
TEST_F(ModInterface, CdSpeedOptions) {
  struct Case {
    const char *instant, *budget, *multiplier;
    int divisor, rate;
  } cases[] = {
      {nullptr, nullptr, "8", 8, -1},          {nullptr, nullptr, "8x", 4, -1},
      {nullptr, nullptr, "0", 4, -1},          {nullptr, nullptr, "-2", 4, -1},
      {nullptr, nullptr, "", 4, -1},           {nullptr, nullptr, nullptr, 4, -1},
      {nullptr, nullptr, "4294967304", 4, -1}, {nullptr, nullptr, "2000", -1, -1},
      {"true", nullptr, "8", 0, 32},           {"true", "16", nullptr, 0, 16},
      {"TRUE", nullptr, "8", 8, -1},           {"true", "300", nullptr, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.instant ? c.instant : "-") + " " + (c.budget ? c.budget : "-") + " " +
                 (c.multiplier ? c.multiplier : "-"));
    std::vector<std::pair<std::string, std::string>> values;
    if (c.instant) values.push_back({"instant", c.instant});
    if (c.budget) values.push_back({"instant_budget", c.budget});
    if (c.multiplier) values.push_back({"multiplier", c.multiplier});
    select("psx.enhancement.cd-speed", "cd-speed", values);
    ASSERT_TRUE(commit());
    testing::internal::CaptureStderr();
    activate();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_mod_disc_speed_divisor, c.divisor);
    EXPECT_EQ(g_mod_disc_instant_rate, c.rate);
    // Compares two truths, so the message must be there when the row is refused and must be
    // missing when it is not.
    EXPECT_EQ(err.find("tarnwheel: mod rejected disc speed") != std::string::npos, c.divisor == -1) << err;
  }
}

// The choice is followed through activation and then psx_mod_choices_apply, with the output of
// both captured together. Uncapped is held as 0, an empty multiplier becomes 4, and 1025 is
// refused: -1, nothing on stdout and a message on stderr.
TEST_F(ModInterface, FastLoadingOptionsReachTheLaunch) {
  struct Case {
    const char *uncapped, *multiplier;
    int wall;
    const char* line;
  } cases[] = {
      {nullptr, "8", 8, "tarnwheel: mod selected 8x load acceleration (0 release frames)\n"},
      {"false", "", 4, "tarnwheel: mod selected 4x load acceleration (0 release frames)\n"},
      {"true", "8", 0, "tarnwheel: mod selected uncapped load acceleration (0 release frames)\n"},
      {nullptr, "1025", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiplier);
    std::vector<std::pair<std::string, std::string>> values = {{"multiplier", c.multiplier}};
    if (c.uncapped) values.push_back({"uncapped", c.uncapped});
    select("psx.enhancement.fast-loading", "fast-loading", values);
    ASSERT_TRUE(commit());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    activate();
    PsxBootConfig config;
    psx_mod_choices_apply(&config);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_mod_load_wall_multiplier, c.wall);
    EXPECT_EQ(out, c.line);
    // Tests for 0 or more, as 0 stands for uncapped and still turns the fast loads on; -1 leaves
    // them off.
    EXPECT_EQ(g_turbo_loads_enabled, c.wall >= 0);
    if (c.wall < 0) {
      EXPECT_NE(err.find("tarnwheel: mod rejected load acceleration (multiplier 1025"), std::string::npos);
    }
  }
  // TearDown replaces only state(), so the last row's choice is cleared here.
  psx_mod_choices_reset();
}

TEST_F(ModInterface, PrecisionGeometryAndBezel) {
  for (const char* cpu : {"true", "TRUE"}) {
    // Both corrections are turned off at the start of each pass; otherwise the second pass would
    // find the 1s left by the first.
    gte_geometry_correction_set(0);
    gpu_texture_correction_set(0);
    select("psx.enhancement.pgxp", "pgxp", {{"cpu_mode", cpu}});
    ASSERT_TRUE(commit());
    activate();
    EXPECT_EQ(gte_geometry_correction_enabled(), 1u);
    EXPECT_EQ(gpu_texture_correction_enabled(), 1);
    // Spelling matters for this option alone: "TRUE" still gives geometry and texture correction
    // but not the CPU mode.
    EXPECT_EQ(pgxp_cpu_mode(), std::strcmp(cpu, "true") == 0) << cpu;
  }
  pgxp_set_cpu_mode(0);
  gte_geometry_correction_set(0);
  gpu_texture_correction_set(0);

  // The bezel: without artwork only its line; with it the path is handed on.
  const std::string before = g_bezel_path;
  select("bezel", "frame", {});
  ASSERT_TRUE(commit());
  testing::internal::CaptureStdout();
  activate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tarnwheel: bezel artwork enabled with no image selected\n");
  EXPECT_EQ(g_bezel_path, before);
  std::string error;
  ASSERT_TRUE(state().manager.set_feature_resource_path("bezel", "frame", "artwork", dir_ / "a.png", &error)) << error;
  ASSERT_TRUE(commit());
  testing::internal::CaptureStdout();
  activate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tarnwheel: mod selected bezel artwork " + (dir_ / "a.png").string() + "\n");
  EXPECT_EQ(g_bezel_path, (dir_ / "a.png").string());
  g_bezel_path = before;
}

// The capacity counts the terminating zero: "1234" needs 5 bytes, so 4 is refused and 5 accepted.
// A refusal writes an empty string if there is room for one byte, and writes nothing for capacity
// 0.
TEST_F(ModInterface, OptionValueCapacityAndCommit) {
  select("psx.enhancement.cd-speed", "cd-speed", {{"multiplier", "1234"}});
  char out[16];
  std::memset(out, 'z', sizeof out);
  EXPECT_EQ(psx_mod_option_value("psx.enhancement.cd-speed", "cd-speed", "multiplier", out, 8), 0)
      << "nothing committed yet";
  EXPECT_EQ(out[0], '\0');
  ASSERT_TRUE(commit());
  struct Case {
    const char *package, *feature, *option;
    char* buffer;
    unsigned capacity;
    int ok;
  } cases[] = {
      {"psx.enhancement.cd-speed", "cd-speed", "multiplier", out, 4, 0},
      {"psx.enhancement.cd-speed", "cd-speed", "multiplier", out, 5, 1},
      {"psx.enhancement.cd-speed", "cd-speed", "absent", out, 16, 0},
      {nullptr, "cd-speed", "multiplier", out, 16, 0},
      {"psx.enhancement.cd-speed", nullptr, "multiplier", out, 16, 0},
      {"psx.enhancement.cd-speed", "cd-speed", nullptr, out, 16, 0},
      {"psx.enhancement.cd-speed", "cd-speed", "multiplier", nullptr, 16, 0},
      {"psx.enhancement.cd-speed", "cd-speed", "multiplier", out, 0, 0},
  };
  for (const Case& c : cases) {
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(psx_mod_option_value(c.package, c.feature, c.option, c.buffer, c.capacity), c.ok) << c.capacity;
    if (c.capacity && c.buffer) {
      EXPECT_STREQ(out, c.ok ? "1234" : "");
      // With capacity 16 there is no byte after the capacity inside the array, so out[16] may not
      // be read.
      if (c.capacity < sizeof out) {
        EXPECT_EQ(out[c.capacity], 'z') << "nothing past the capacity";
      }
    } else {
      EXPECT_EQ(out[0], 'z');
    }
  }
}

TEST_F(ModInterface, ResourcesOnlyInsideACallbackAndOnlyItsOwn) {
  ModPackageManager& m = state().manager;
  std::string error;
  select("res", "f1", {});
  // Turned on through the manager, since select() would clear f1's selection.
  ASSERT_TRUE(m.set_feature_enabled("res", "f2", true, &error)) << error;
  ASSERT_TRUE(m.set_feature_resource_path("res", "f1", "art", dir_ / "a.png", &error)) << error;
  ASSERT_TRUE(m.set_feature_resource_path("res", "f2", "art", dir_ / "b.png", &error)) << error;
  ASSERT_TRUE(m.set_feature_resource_path("res", "f2", "only2", dir_ / "b.png", &error)) << error;
  ASSERT_TRUE(commit());
  char path[256] = "x";
  EXPECT_EQ(psx_mod_current_resource_path("art", path, sizeof path), 0) << "outside a callback";
  EXPECT_STREQ(path, "");
  mod_runtime_activate_plugins();
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.ok, 1);
  EXPECT_EQ(g_seen.path, (dir_ / "a.png").string()) << "its own feature's resource";
  EXPECT_EQ(g_seen.other, 0) << "another feature's resource";
  EXPECT_EQ(state().current_plugin, nullptr);
  EXPECT_EQ(psx_mod_current_resource_path(nullptr, path, sizeof path), 0);
  EXPECT_EQ(psx_mod_current_resource_path("", path, sizeof path), 0);
  EXPECT_EQ(psx_mod_current_resource_path("art", nullptr, 16), 0);
}

TEST_F(ModInterface, ForwardingEntriesRefuseBadArguments) {
  write_file(dir_ / "bios.bin", make_bios(2));
  memory_set_sr_ptr(nullptr);
  memory_init((dir_ / "bios.bin").c_str());
  // One byte more than a 2048-byte sector, for the length that must be refused.
  const uint8_t data[2049] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(psx_mod_cd_override_set(20, data, 2049), 0);
  EXPECT_EQ(psx_mod_cd_override_set(20, nullptr, 10), 0);
  EXPECT_EQ(psx_mod_cd_override_set(-1, data, 10), 0);
  ASSERT_EQ(psx_mod_cd_override_set(20, data, 10), 1);
  uint8_t sector[2048];
  ASSERT_EQ(cdrom_override_get(20, sector), 1);
  EXPECT_EQ(0, std::memcmp(sector, data, 10));
  // A short override reads back as a whole sector: 10 bytes of data and 2038 zeros, though the
  // receiving array is not initialised.
  EXPECT_EQ(std::vector<uint8_t>(sector + 10, sector + 2048), std::vector<uint8_t>(2038, 0));
  EXPECT_EQ(psx_mod_cd_override_clear(20), 1);
  EXPECT_EQ(psx_mod_cd_override_clear(20), 0);
  EXPECT_EQ(psx_mod_cd_read_stock_sector(0, nullptr), 0);

  // 3 is not a power of two; 8192 is, and is refused all the same.
  for (uint32_t align : {3u, 8192u}) EXPECT_EQ(psx_mod_alloc_guest_memory(16, align), 0u) << align;
  EXPECT_EQ(psx_mod_alloc_guest_memory(0, 0), 0u);
  // An alignment of 0 adds no padding: b follows a's 6 bytes directly.
  const uint32_t a = psx_mod_alloc_guest_memory(6, 0), b = psx_mod_alloc_guest_memory(4, 0);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(b, a + 6) << "packed back to back";
  psx_mod_write_word(a, 0x11223344u);
  // The guest is little-endian: 0x11223344 is stored as 44 33 22 11, so the half at a + 2 is
  // 0x1122 and the byte at a is 0x44.
  EXPECT_EQ(psx_mod_read_word(a), 0x11223344u);
  EXPECT_EQ(psx_mod_read_half(a + 2), 0x1122u);
  EXPECT_EQ(psx_mod_read_byte(a), 0x44u);
  psx_mod_write_code_word(0x80030000u, 0x24020001u);
  // 0x80030000 and 0x00030000 are two addresses of the same RAM on the console, so the word
  // written through one is read through the other.
  EXPECT_EQ(psx_mod_read_word(0x00030000u), 0x24020001u);
  psx_mod_memory_snapshot_reset();
}

}  // namespace
}  // namespace TarnwheelV4
