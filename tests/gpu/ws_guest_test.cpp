// A guest program built with the MIPS cross toolchain, whose widescreen
// sites are found in its ELF symbols, written into a game.toml, read by the
// configuration loader and pushed into the widescreen engine the way the
// host does at boot; the interpreter then runs it at 16:9 native wide and
// with widescreen off.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "core/machine/memory.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_widescreen.h"
#include "tests/gpu/gpu_test_backend.h"
#include "tests/gpu/ws_test_support.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/guest_flat.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Image, return address and result block must not overlap, since all three lie in the same 2 MB of
// guest RAM. Masking with 0x1FFFFF turns a guest address into a RAM offset, so 0x80010000 becomes
// 0x10000.
constexpr uint32_t kLoad = 0x80010000u;
// No code is placed here; reaching this address is how run() knows the guest has returned.
constexpr uint32_t kReturn = 0x80170000u;
// Words 0 to 7 receive the guest's results; the two inputs sit further up at +0x40 and +0x44, so
// presetting the results leaves them alone.
constexpr uint32_t kOut = 0x80180000u;

// The game's [widescreen] settings as the host pushes them at boot.
void push_widescreen(const TarnwheelV4::GameConfig& c) {
  // An empty list goes to the engine as a null pointer with count 0.
  auto ptr = [](const std::vector<uint32_t>& v) { return v.empty() ? nullptr : v.data(); };
  auto n = [](const auto& v) { return int(v.size()); };
  gpu_ws_set_full_2d(c.full_2d);
  gpu_ws_set_gte_game_mode(c.gte_game_mode);
  gpu_ws_set_precise_nclip(c.precise_nclip);
  gpu_ws_set_gameplay_state_gate(c.gameplay_state_addr, ptr(c.gameplay_state_values),
                                 n(c.gameplay_state_values));
  gpu_ws_set_cull_guard_pixels(c.cull_guard_pixels);
  gpu_ws_set_activation_guard_pixels(c.cull_activation_guard_pixels);
  gpu_ws_set_explicit_cull_sites(ptr(c.cull_bias_sites), n(c.cull_bias_sites), ptr(c.cull_slti_sites),
                                 n(c.cull_slti_sites), ptr(c.cull_range_sites), n(c.cull_range_sites));
  gpu_ws_set_slti_lower_cull_sites(ptr(c.cull_slti_lower_sites), n(c.cull_slti_lower_sites));
  gpu_ws_set_negsub_cull_sites(ptr(c.cull_negsub_sites), n(c.cull_negsub_sites));
  gpu_ws_set_vxrange_cull_sites(ptr(c.cull_vxrange_sites), n(c.cull_vxrange_sites));
  gpu_ws_set_depth_cull_sites(ptr(c.cull_depth_sites), n(c.cull_depth_sites));
  gpu_ws_set_plane_nx_sites(ptr(c.cull_plane_nx_sites), n(c.cull_plane_nx_sites));
  gpu_ws_set_xclip_load_sites(ptr(c.cull_xclip_load_sites), n(c.cull_xclip_load_sites));
  // Parallel arrays: index i of each describes the same site. a and e are cleared and refilled for
  // each following list, while k serves the keep sites alone.
  std::vector<uint32_t> a, e, k;
  for (const auto& s : c.cull_keep_sites) {
    a.push_back(s.address);
    e.push_back(s.expected);
    k.push_back(uint32_t(s.result));
  }
  gpu_ws_set_cull_keep_sites(a.data(), e.data(), k.data(), n(a));
  a.clear();
  e.clear();
  for (const auto& s : c.signed_x_bound_sites) {
    a.push_back(s.address);
    e.push_back(s.expected);
  }
  gpu_ws_set_signed_x_bound_sites(a.data(), e.data(), n(a));
  a.clear();
  e.clear();
  for (const auto& s : c.cull_angle_sites) {
    a.push_back(s.address);
    e.push_back(s.expected);
  }
  gpu_ws_set_angle_sites(a.data(), e.data(), n(a));
  // The immediates are converted element by element because the setter takes int arrays.
  std::vector<int> w(c.cull_screen_w_imms.begin(), c.cull_screen_w_imms.end());
  std::vector<int> h(c.cull_screen_h_imms.begin(), c.cull_screen_h_imms.end());
  gpu_ws_set_cull_imms(w.data(), n(w), h.data(), n(h));
  gpu_ws_set_auto_hooks(c.cull_auto_screen_x, c.cull_auto_backdrop);
}

class WsGuest : public gpu_test::GpuTest {
 protected:
  CPUState cpu{};
  TempDir dir_;

  void SetUp() override {
    // The skip leaves SetUp at once, but GoogleTest still calls TearDown, so everything there has
    // to cope with the base SetUp not having run.
    if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
    gpu_test::GpuTest::SetUp();
    ws_test::reset_engine();
    gp1(0x08000001);  // a 320-pixel display
    // The BIOS image has to be on disk before the machine reset, which is given its path.
    write_file(dir_ / "bios.bin", make_bios(5));
    interp_machine_reset(cpu, dir_ / "bios.bin");
  }
  void TearDown() override {
    ws_test::reset_engine();
    memory_set_sr_ptr(nullptr);
    gpu_test::GpuTest::TearDown();
  }

  // A failed ASSERT leaves only this method, not the test that called it; symbols_ may then be
  // empty, and the test's own checks on the addresses stop it.
  void build() {
    std::string out;
    ASSERT_TRUE(build_guest_flat(dir_.path(), "ws_sites.c", &image_, &out)) << out;
    ASSERT_EQ(run_program({"mipsel-linux-gnu-nm", guest_flat_elf(dir_.path()).string()}, &out), 0) << out;
    std::istringstream lines(out);
    std::string addr, kind, sym;
    while (lines >> addr >> kind >> sym) symbols_.emplace_back(sym, uint32_t(std::stoul(addr, nullptr, 16)));
    ASSERT_GT(image_.size(), 16u);
  }
  // A linear search that gives 0 for an unknown name, which the test rejects before it turns an
  // address into an image offset.
  uint32_t symbol(const std::string& name) const {
    for (const auto& [s, a] : symbols_)
      if (s == name) return a;
    return 0;
  }
  // Loads a fresh image with the inputs and runs it through the interpreter
  // to its return.
  void run(int x, int bltz_operand) {
    std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), image_.data(), image_.size());
    dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(image_.size()) + 0x1000);
    // A result the guest never writes keeps this pattern, which matches none of the expected
    // values.
    for (uint32_t i = 0; i < 8; ++i) psx_write_word(kOut + 4 * i, 0xDEADBEEFu);
    psx_write_word(kOut + 0x40, uint32_t(x));
    psx_write_word(kOut + 0x44, uint32_t(bltz_operand));
    // The stack starts 256 bytes below the end of RAM and grows down, well clear of the result
    // block.
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = kReturn;
    uint32_t pc = kLoad;
    // One dispatch may stop short of the return, so each pass resumes at cpu.pc. The limit of 1000
    // turns a guest that never returns into a failure instead of a hang.
    for (int i = 0; i < 1000 && pc != kReturn; ++i) {
      ASSERT_EQ(dirty_ram_dispatch(&cpu, pc, kReturn), 1);
      pc = cpu.pc;
    }
    ASSERT_EQ(pc, kReturn);
  }
  // Signed, because some results are negative, such as the widened bound -213.
  static int32_t out(int i) { return int32_t(psx_read_word(kOut + 4u * uint32_t(i))); }

  std::vector<std::pair<std::string, uint32_t>> symbols_;
  Bytes image_;
};

TEST_F(WsGuest, SitesFromTheElfWidenTheInterpretedProgram) {
  build();
  const uint32_t slti = symbol("ws_slti_site"), lui = symbol("ws_lui_site");
  const uint32_t addiu = symbol("ws_addiu_site"), angle = symbol("ws_angle_site");
  ASSERT_NE(slti * lui * addiu * angle, 0u);
  ASSERT_NE(symbol("ws_bltz_site"), 0u);
  // Reads the instruction from the built image, whose byte 0 belongs at kLoad: address 0x80010024
  // is offset 0x24. The expected words in game.toml therefore follow whatever the compiler
  // produced.
  auto word_at = [&](uint32_t a) {
    uint32_t w;
    std::memcpy(&w, image_.data() + (a - kLoad), 4);
    return w;
  };
  auto hex = [](uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "\"%08X\"", v);
    return std::string(b);
  };
  // game.toml as a game's maintainer writes it from the disassembly.
  const std::string toml =
      "[game]\nname = \"G\"\nexe = \"MAIN.EXE\"\nload_address = \"80010000\"\ntext_size = \"2000\"\n"
      "[recompiler]\nseeds = \"seeds.txt\"\n"
      "[widescreen]\n"
      "[[widescreen.signed_x_bound]]\naddress = " + hex(lui) + "\nexpected = " + hex(word_at(lui)) + "\n"
      "[[widescreen.signed_x_bound]]\naddress = " + hex(addiu) + "\nexpected = " + hex(word_at(addiu)) + "\n"
      "[widescreen.cull]\nslti_sites = [" + hex(slti) + "]\nauto_screen_x = true\n"
      "[[widescreen.cull.angle]]\naddress = " + hex(angle) + "\nexpected = " + hex(word_at(angle)) + "\n";
  fs::create_directory(dir_ / ".git");
  write_text(dir_ / "game.toml", toml);
  const TarnwheelV4::GameConfig c = TarnwheelV4::load_game_config(dir_ / "game.toml");
  // Checks that the loader kept every entry; a dropped one would otherwise show up only later as a
  // bound that fails to widen.
  ASSERT_EQ(c.cull_slti_sites.size(), 1u);
  ASSERT_EQ(c.signed_x_bound_sites.size(), 2u);
  ASSERT_EQ(c.cull_angle_sites.size(), 1u);
  push_widescreen(c);
  EXPECT_EQ(g_ws_interp_hooks, 1);

  struct Run {
    // At 16:9 the 320-pixel picture becomes 426 wide, a margin M of (426 - 320) / 2 = 53 on each
    // side. The half-width bound 160 thus becomes 213, and its negative -213.
    int num, den, mode;
    int slti, lui, addiu, angle, bltz_not_taken;
  } runs[] = {
      {16, 9, 2, 1, 213 << 16, -213, 604, 1},  // widened
      {4, 3, 0, 0, 160 << 16, -160, 512, 0},   // widescreen off: the game's own values
  };
  // The sites are pushed once and only the mode changes between runs, so the second run also shows
  // that the game's own values return with the hooks still registered.
  for (const Run& r : runs) {
    gpu_ws_configure(r.num, r.den, 0, 0, r.mode);
    // Both inputs lie between the narrow and the wide limits: 330 fails x < 320 but passes x <
    // 373, and -40 is below 0 but not below -53. The two modes must therefore disagree.
    run(330, -40);
    EXPECT_EQ(out(0), r.slti) << "mode " << r.mode << ": 330 < 320 (+M)";
    EXPECT_EQ(out(1), r.lui) << "mode " << r.mode;
    EXPECT_EQ(out(2), r.addiu) << "mode " << r.mode;
    EXPECT_EQ(out(3), r.angle) << "mode " << r.mode;
    EXPECT_EQ(out(4), r.bltz_not_taken) << "mode " << r.mode << ": -40 < -M";
  }
  // Far outside even the widened screen, the cull still happens.
  gpu_ws_configure(16, 9, 0, 0, 2);
  // Now both inputs lie past the wide limits too: 400 is not below 373, and -60 is below -53.
  run(400, -60);
  EXPECT_EQ(out(0), 0);
  EXPECT_EQ(out(4), 0);
}

}  // namespace
