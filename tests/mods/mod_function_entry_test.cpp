// The plugin registries: ids, first registration wins, state plugins and
// function-entry plugins, and a guest function skipped by a plugin while the
// interpreter runs it as code loaded at run time.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "mods/mod_function_entry.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

TEST(ModPluginRegistry, Ids) {
  mod_clear_plugins_for_tests();
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"psx.cd-speed", true},       {"a_1-b.c", true},     {std::string(96, 'a'), true},
      {std::string(97, 'a'), false}, {"", false},           {"Upper", false},
      {"with space", false},        {"a/b", false},        {".lead", false},
      {"trail.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(mod_register_activation_plugin(c.id, [] {}), c.ok);
    EXPECT_EQ(mod_plugin_registered(c.id), c.ok);
    EXPECT_EQ(mod_register_builtin_resolver(c.id, [](auto&, auto&, auto&, auto&, auto&) { return true; }), c.ok);
  }
  EXPECT_FALSE(mod_register_activation_plugin("empty.callback", {}));
  EXPECT_FALSE(mod_plugin_registered("empty.callback"));
  EXPECT_FALSE(mod_register_builtin_resolver("empty.resolver", {}));
  EXPECT_EQ(psx_mod_register_activation_plugin(nullptr, [] {}), 0);
  EXPECT_EQ(psx_mod_register_vblank_plugin("null.callback", nullptr), 0);
  mod_clear_plugins_for_tests();
  mod_clear_builtin_resolvers_for_tests();
}

int g_calls[4];

TEST(ModPluginRegistry, FirstRegistrationWins) {
  mod_clear_plugins_for_tests();
  std::memset(g_calls, 0, sizeof g_calls);
  EXPECT_EQ(psx_mod_register_activation_plugin("p.one", [] { ++g_calls[0]; }), 1);
  EXPECT_EQ(psx_mod_register_vblank_plugin("p.one", [] { ++g_calls[1]; }), 1);
  EXPECT_EQ(psx_mod_register_activation_plugin("p.one", [] { ++g_calls[2]; }), 0);
  EXPECT_FALSE(mod_register_vblank_plugin("p.one", [] { ++g_calls[3]; }));
  EXPECT_TRUE(mod_register_activation_plugin("p.two", [] { ++g_calls[3]; }));
  mod_invoke_activation_plugin("p.one");
  mod_invoke_vblank_plugin("p.one");
  mod_invoke_vblank_plugin("p.two");  // has only an activation callback
  mod_invoke_activation_plugin("p.none");
  EXPECT_EQ(g_calls[0], 1);
  EXPECT_EQ(g_calls[1], 1);
  EXPECT_EQ(g_calls[2], 0);
  EXPECT_EQ(g_calls[3], 0);

  int resolved = 0;
  EXPECT_TRUE(mod_register_builtin_resolver("r.one", [&](auto&, auto&, auto&, auto&, auto&) { return ++resolved, true; }));
  EXPECT_FALSE(mod_register_builtin_resolver("r.one", [](auto&, auto&, auto&, auto&, auto&) { return false; }));
  const ModBuiltinResolver* r = mod_find_builtin_resolver("r.one");
  ASSERT_NE(r, nullptr);
  ModPackage p;
  ModSelection s;
  std::map<std::string, const ModPackage*> active;
  std::vector<ModResolution::Write> writes;
  std::vector<std::string> errors;
  EXPECT_TRUE((*r)(p, s, ModBuiltinResolverContext{active, {}}, writes, errors));
  EXPECT_EQ(resolved, 1);
  mod_clear_builtin_resolvers_for_tests();
  EXPECT_EQ(mod_find_builtin_resolver("r.one"), nullptr);
  mod_clear_plugins_for_tests();
  EXPECT_FALSE(mod_plugin_registered("p.one"));
}

std::string g_order;

TEST(ModStatePlugins, NamesAndOrder) {
  g_order.clear();
  EXPECT_EQ(psx_mod_register_state_plugin("", [] {}, [] {}), 0);
  EXPECT_EQ(psx_mod_register_state_plugin(nullptr, [] {}, [] {}), 0);
  EXPECT_EQ(psx_mod_register_state_plugin("s.x", nullptr, [] {}), 0);
  EXPECT_EQ(psx_mod_register_state_plugin("s.x", [] {}, nullptr), 0);
  EXPECT_EQ(psx_mod_register_state_plugin("state.first", [] { g_order += "1s"; }, [] { g_order += "1l"; }), 1);
  EXPECT_EQ(psx_mod_register_state_plugin("state.second", [] { g_order += "2s"; }, [] { g_order += "2l"; }), 1);
  EXPECT_EQ(psx_mod_register_state_plugin("state.first", [] { g_order += "X"; }, [] { g_order += "X"; }), 0);
  mod_run_state_plugins_before_save();
  mod_run_state_plugins_after_load();
  EXPECT_EQ(g_order, "1s2s1l2l");
}

std::vector<std::string> g_seen;
uint32_t g_other_regs[32];
bool g_skip_target = true;

TEST(ModFunctionEntry, PluginsOnOnePc) {
  g_seen.clear();
  uint32_t regs[32] = {};
  const uint32_t before = g_mod_function_entry_plugins;
  auto skipper = [](uint32_t* r, uint32_t pc) {
    g_seen.push_back("skip@" + std::to_string(pc));
    psx_mod_skip_current_function(g_other_regs);  // another block: ignored
    psx_mod_skip_current_function(r);
  };
  auto watcher = [](uint32_t*, uint32_t pc) { g_seen.push_back("watch@" + std::to_string(pc)); };
  EXPECT_EQ(psx_mod_register_function_entry_plugin("skipper", 0, skipper), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("", 0x100, skipper), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("skipper", 0x100, nullptr), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("skipper", 0x100, skipper), 1);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("skipper", 0x100, watcher), 0);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("watcher", 0x100, watcher), 1);
  EXPECT_EQ(psx_mod_register_function_entry_plugin("watcher", 0x200, watcher), 1);
  EXPECT_EQ(g_mod_function_entry_plugins, before + 3);

  EXPECT_EQ(psx_mod_function_entry(nullptr, 0x100), 0);
  EXPECT_EQ(psx_mod_function_entry(regs, 0x100), 1);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"skip@256", "watch@256"}));
  g_seen.clear();
  EXPECT_EQ(psx_mod_function_entry(regs, 0x200), 0);
  EXPECT_EQ(psx_mod_function_entry(regs, 0x300), 0);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"watch@512"}));
  // Outside a call a skip request changes nothing.
  psx_mod_skip_current_function(regs);
  EXPECT_EQ(psx_mod_function_entry(regs, 0x200), 0);
}

TEST(ModFunctionEntry, NestedEntryKeepsTheOuterSkip) {
  static uint32_t inner_regs[32];
  static int32_t inner_result = -1;
  auto outer = [](uint32_t* r, uint32_t) {
    psx_mod_skip_current_function(r);
    inner_result = psx_mod_function_entry(inner_regs, 0x404);
    psx_mod_skip_current_function(r == inner_regs ? nullptr : inner_regs);  // not the current block any more
  };
  auto inner = [](uint32_t*, uint32_t) {};
  ASSERT_EQ(psx_mod_register_function_entry_plugin("outer", 0x400, outer), 1);
  ASSERT_EQ(psx_mod_register_function_entry_plugin("inner", 0x404, inner), 1);
  uint32_t regs[32] = {};
  EXPECT_EQ(psx_mod_function_entry(regs, 0x400), 1);
  EXPECT_EQ(inner_result, 0);
}

// A guest function loaded at run time, reached by the interpreter, skipped by
// a plugin at its address: its body never runs and each call returns to r31.
TEST(ModFunctionEntry, GuestFunctionSkippedByTheInterpreter) {
  using namespace tw_test;
  if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
  constexpr uint32_t kLoad = 0x80010000u, kReturn = 0x80170000u, kOut = 0x80180000u;
  TempDir dir;
  write_file(dir / "bios.bin", make_bios(5));
  CPUState cpu{};
  interp_machine_reset(cpu, dir / "bios.bin");
  std::string out;
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                         (dir / "prog.exe").string(), "--elf", (dir / "prog.elf").string(),
                         (source_dir() / "tests/guest/mod_skip.c").string()},
                        &out),
            0)
      << out;
  ASSERT_EQ(run_program({"mipsel-linux-gnu-objcopy", "-O", "binary", "--remove-section=.bss",
                         (dir / "prog.elf").string(), (dir / "prog.bin").string()},
                        &out),
            0)
      << out;
  ASSERT_EQ(run_program({"mipsel-linux-gnu-nm", (dir / "prog.elf").string()}, &out), 0) << out;
  uint32_t target = 0;
  {
    std::istringstream lines(out);
    std::string addr, kind, sym;
    while (lines >> addr >> kind >> sym)
      if (sym == "mod_target") target = uint32_t(std::stoull(addr, nullptr, 16));
  }
  ASSERT_NE(target, 0u);
  const Bytes image = tw_test::read_file(dir / "prog.bin");

  static std::vector<uint32_t> args;
  args.clear();
  ASSERT_EQ(psx_mod_register_function_entry_plugin(
                "guest.skip", target,
                [](uint32_t* r, uint32_t) {
                  args.push_back(r[4]);
                  if (g_skip_target) psx_mod_skip_current_function(r);
                }),
            1);
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    g_skip_target = skip;
    args.clear();
    interp_machine_reset(cpu, dir / "bios.bin");
    std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), image.data(), image.size());
    dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(image.size()) + 0x1000);
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = kReturn;
    uint32_t pc = kLoad;
    for (int n = 0; pc != kReturn && n < 1000; ++n) {
      ASSERT_EQ(dirty_ram_dispatch(&cpu, pc, kReturn), 1);
      ASSERT_NE(cpu.pc & 0x1FFF0000u, 0u);
      pc = cpu.pc;
    }
    EXPECT_EQ(pc, kReturn);
    EXPECT_EQ(psx_read_word(kOut), 0x600Du);
    EXPECT_EQ(psx_read_word(kOut + 4), skip ? 0u : 12u);
    EXPECT_EQ(psx_read_word(kOut + 8), skip ? 0u : 0xDEADu);
    EXPECT_EQ(args, (std::vector<uint32_t>{5, 7}));

    // Entered directly at the function: control goes straight to r31.
    args.clear();
    cpu.gpr[4] = 9;
    cpu.gpr[31] = kReturn;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, target, kReturn), 1);
    EXPECT_EQ(cpu.pc, kReturn);
    EXPECT_EQ(psx_read_word(kOut + 4), skip ? 0u : 21u);
    EXPECT_EQ(args, std::vector<uint32_t>{9});
  }
  memory_set_sr_ptr(nullptr);
}

}  // namespace
}  // namespace TarnwheelV4
