// The interpreter's calls out to the widescreen engine, the call/return
// watch and the overlay fingerprint log: which hook is asked, with what, and
// what the instruction then leaves behind. The engine and the overlay loader
// are stood in for by link-time wrappers that pass through unless scripted.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/cpu/instruction_timing.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "runcode/interp_widescreen.h"
#include "runcode/overlay_loader.h"
#include "runcode/ws_site_hooks.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/testsupport.h"

namespace {

// What the stand-in widescreen engine answers.
struct WsScript {
  bool on = false;
  // Each set holds physical addresses, since has() strips the segment bits from the program
  // counter before the lookup. An address entered as 0x80100000 would not be found; it has to go
  // in as 0x00100000.
  std::set<uint32_t> bias, xbound, range, slti, negsub, xclip, backdrop;
  int margin = 0;       // M
  int activation = 0;   // A
  bool auto_cull = false;
  int screen_cull = 0;  // psx_ws_func_has_screen_cull answer
  int bltz_at = 0;      // psx_ws_cull_bltz_at answer
  // scans counts the whole-function scans, bltz_index and bltz_n keep the arguments of the latest
  // branch query, and calls goes up on every entry to a scripted widescreen hook, so calls == 0
  // shows that the engine was left alone.
  int scans = 0, bltz_index = -1, bltz_n = 0, calls = 0;
  std::vector<int> bltz_args;
};
// Global because the wrappers are plain C functions and the case scripts are captureless lambdas;
// neither can be handed a fixture object. The fixture resets it before and after each test.
WsScript ws;

// What the stand-in overlay loader answers.
struct OvScript {
  bool on = false;
  bool fp = false;
  uint32_t candidate = 0;  // RAM address of the one candidate
  bool runs_native = false;
  std::vector<std::pair<uint32_t, int>> logs;  // (pc, native)
  // Register snapshots taken, to check that one is made for a candidate that will be logged and
  // none otherwise.
  int snaps = 0;
};
OvScript ov;

// Masking to 29 bits makes the KSEG0 and KSEG1 views of a word count as the same site.
bool has(const std::set<uint32_t>& s, uint32_t pc) { return s.count(pc & 0x1FFFFFFFu) != 0; }

}  // namespace

extern "C" {
// Expands to two statements, an early return through the real function and a count, so it has to
// stand inside a braced body with the scripted answer after it. The linker's symbol wrapping sends
// outside callers to the __wrap_ names and leaves the originals reachable as __real_.
#define PASS_OR(real, ...) \
  if (!ws.on) return real(__VA_ARGS__); \
  ++ws.calls
int __real_psx_ws_is_cull_bias_site(uint32_t);
int __wrap_psx_ws_is_cull_bias_site(uint32_t pc) { PASS_OR(__real_psx_ws_is_cull_bias_site, pc); return has(ws.bias, pc); }
int __real_psx_ws_activation_margin(void);
int __wrap_psx_ws_activation_margin(void) { PASS_OR(__real_psx_ws_activation_margin); return ws.activation; }
int __real_psx_ws_is_signed_x_bound_site(uint32_t, uint32_t);
int __wrap_psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t w) {
  PASS_OR(__real_psx_ws_is_signed_x_bound_site, pc, w);
  return has(ws.xbound, pc);
}
int __real_psx_ws_screen_x_bound(int);
int __wrap_psx_ws_screen_x_bound(int v) {
  PASS_OR(__real_psx_ws_screen_x_bound, v);
  // Moves a bound away from the centre on its own side: with a margin of 53, -160 becomes -213 and
  // 160 becomes 213. Zero has no side and stays zero.
  return v < 0 ? v - ws.margin : v > 0 ? v + ws.margin : 0;
}
int __real_psx_ws_is_cull_range_site(uint32_t);
int __wrap_psx_ws_is_cull_range_site(uint32_t pc) { PASS_OR(__real_psx_ws_is_cull_range_site, pc); return has(ws.range, pc); }
int __real_psx_ws_is_cull_slti_site(uint32_t);
int __wrap_psx_ws_is_cull_slti_site(uint32_t pc) { PASS_OR(__real_psx_ws_is_cull_slti_site, pc); return has(ws.slti, pc); }
int __real_psx_ws_cull_slti(int, int);
// Only the upper limit moves: with imm 320 and margin 53 the test is a < 373, so 330 passes where
// the plain SLTI would give 0.
int __wrap_psx_ws_cull_slti(int a, int imm) { PASS_OR(__real_psx_ws_cull_slti, a, imm); return a < imm + ws.margin; }
int __real_psx_ws_is_cull_negsub_site(uint32_t);
int __wrap_psx_ws_is_cull_negsub_site(uint32_t pc) { PASS_OR(__real_psx_ws_is_cull_negsub_site, pc); return has(ws.negsub, pc); }
int __real_psx_ws_x_margin(void);
int __wrap_psx_ws_x_margin(void) { PASS_OR(__real_psx_ws_x_margin); return ws.margin; }
int __real_psx_ws_is_cull_xclip_load_site(uint32_t);
int __wrap_psx_ws_is_cull_xclip_load_site(uint32_t pc) {
  PASS_OR(__real_psx_ws_is_cull_xclip_load_site, pc);
  return has(ws.xclip, pc);
}
int __real_psx_ws_xclip_bound(int);
// With a positive margin the loaded clip bound becomes the largest int, so no coordinate can lie
// beyond it; with margin 0 the loaded value is returned as it is.
int __wrap_psx_ws_xclip_bound(int v) { PASS_OR(__real_psx_ws_xclip_bound, v); return ws.margin > 0 ? 0x7FFFFFFF : v; }
int __real_psx_ws_is_backdrop_site(uint32_t);
int __wrap_psx_ws_is_backdrop_site(uint32_t pc) { PASS_OR(__real_psx_ws_is_backdrop_site, pc); return has(ws.backdrop, pc); }
int __real_psx_ws_backdrop_x(int);
int __wrap_psx_ws_backdrop_x(int x) { PASS_OR(__real_psx_ws_backdrop_x, x); return x - ws.margin; }
int __real_psx_ws_auto_cull_on(void);
int __wrap_psx_ws_auto_cull_on(void) { PASS_OR(__real_psx_ws_auto_cull_on); return ws.auto_cull; }
int __real_psx_ws_func_has_screen_cull(const uint32_t*, int);
int __wrap_psx_ws_func_has_screen_cull(const uint32_t* w, int n) {
  PASS_OR(__real_psx_ws_func_has_screen_cull, w, n);
  ++ws.scans;
  return ws.screen_cull;
}
int __real_psx_ws_cull_bltz_at(const uint32_t*, int, int);
int __wrap_psx_ws_cull_bltz_at(const uint32_t* w, int n, int i) {
  PASS_OR(__real_psx_ws_cull_bltz_at, w, n, i);
  // Kept so that a test can check which window of words the interpreter passed and where in it the
  // branch sits.
  ws.bltz_n = n;
  ws.bltz_index = i;
  return ws.bltz_at;
}
int __real_psx_ws_cull_bltz(int);
int __wrap_psx_ws_cull_bltz(int a) {
  PASS_OR(__real_psx_ws_cull_bltz, a);
  ws.bltz_args.push_back(a);
  // Replaces the sign test a < 0. With margin 53, -40 counts as still visible and gives 0, while
  // -60 gives 1.
  return a < -ws.margin;
}
#undef PASS_OR

int __real_overlay_fp_enabled(void);
// The overlay wrappers have their own switch and leave ws.calls alone, so either half can be
// scripted while the other passes through.
int __wrap_overlay_fp_enabled(void) { return ov.on ? ov.fp : __real_overlay_fp_enabled(); }
int __real_overlay_loader_is_candidate(uint32_t);
int __wrap_overlay_loader_is_candidate(uint32_t pc) {
  return ov.on ? (pc & 0x1FFFFFFFu) == ov.candidate : __real_overlay_loader_is_candidate(pc);
}
int __real_overlay_loader_dispatch(CPUState*, uint32_t);
int __wrap_overlay_loader_dispatch(CPUState* cpu, uint32_t pc) {
  if (!ov.on) return __real_overlay_loader_dispatch(cpu, pc);
  // Returning 0 declines the address, which leaves the code at it to the interpreter.
  if (!ov.runs_native || (pc & 0x1FFFFFFFu) != ov.candidate) return 0;
  cpu->gpr[2] = 0x77;
  // Imitates a native function that has returned to its caller, so a test has to load r31 with its
  // stop address before dispatching.
  cpu->pc = cpu->gpr[31];
  return 1;
}
void __real_overlay_regs_snap(OverlayRegsSnap*, const CPUState*);
void __wrap_overlay_regs_snap(OverlayRegsSnap* out, const CPUState* cpu) {
  if (!ov.on) return __real_overlay_regs_snap(out, cpu);
  ++ov.snaps;
  for (int i = 0; i < 32; ++i) out->r[i] = cpu->gpr[i];
}
void __real_overlay_fp_log(uint32_t, const OverlayRegsSnap*, const CPUState*, int);
void __wrap_overlay_fp_log(uint32_t pc, const OverlayRegsSnap* before, const CPUState* cpu, int native) {
  if (!ov.on) return __real_overlay_fp_log(pc, before, cpu, native);
  ov.logs.emplace_back(pc, native);
}
}  // extern "C"

namespace {

using namespace tw_test;
using Words = std::vector<uint32_t>;

constexpr uint32_t B = 0x80100000u;  // code (above the overlay floor: dirty)
constexpr uint32_t D = 0x80180000u;  // data
constexpr uint32_t NOP = 0;

// Packs a MIPS register-form word. The fields are not masked, so register numbers and the shift
// amount must stay below 32.
uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// Packs an immediate-form word. The immediate is cut to 16 bits so that a sign-extended negative
// value can't spill into the register fields.
uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

class WsInterp : public ::testing::Test {
 protected:
  CPUState cpu{};
  void SetUp() override {
    // The scripts are cleared first, so both switches are off and the machine reset below goes
    // through the real engine and loader.
    ws = WsScript{};
    ov = OvScript{};
    cpu = CPUState{};
    // The BIOS file has to exist before the reset, which loads it by path.
    write_file(dir_ / "bios.bin", make_bios(3));
    interp_machine_reset(cpu, dir_ / "bios.bin");
    dirty_ram_ws_cache_reset();
    g_text_image_lo = 0x10000;
    // The code at physical 0x100000 and 0x120000 lies above this floor, while the branch at 0x100
    // lies below the text start set above.
    g_overlay_region_floor = 0x98000;
    g_dirty_interp_chain_target = 0;
  }
  void TearDown() override {
    ws = WsScript{};
    ov = OvScript{};
    // These globals outlive the fixture; a switch left on would change how the next test's code
    // runs.
    g_ws_interp_hooks = 0;
    g_overlay_loader_active = 0;
    g_callret_lo = g_callret_hi = 0;
    g_insn_freeze_addr = g_insn_freeze_nth = g_insn_freeze_count = 0;
    g_insn_log_frozen = 0;
    // The reset pointed the bus at this fixture's own SR, which is about to be destroyed.
    memory_set_sr_ptr(nullptr);
  }
  void put(uint32_t addr, const Words& w) {
    for (size_t i = 0; i < w.size(); ++i) psx_write_word(addr + 4 * uint32_t(i), w[i]);
  }
  TempDir dir_;
};

// One instruction at B (then a NOP), run to B + 8 with the engine scripted.
struct HookCase {
  const char* name;
  uint32_t insn;
  // Register number and value pairs, loaded just before the dispatch.
  std::vector<std::pair<int, uint32_t>> regs;
  // A plain function pointer, so a script can't capture anything and writes to ws directly. It has
  // to run after SetUp(), which wipes ws.
  void (*script)();
  int want_reg;
  uint32_t want;
};

TEST_F(WsInterp, InstructionsAskTheirHooksAtListedSites) {
  // Worked results: the bias cases give 7 + 100 + 60 = 167; 0xFF60 is -160, widened to -213; the
  // range case accepts 400 because it is below 320 + 2 * 60 = 440, yet rejects -10, which is huge
  // when unsigned; the negated 100 moves on to -153.
  const HookCase cases[] = {
      {"ADDIU at a bias site adds the activation margin", I(0x09, 4, 2, 100), {{4, 7}},
       [] { ws.bias = {B & 0x1FFFFFFFu}; ws.activation = 60; }, 2, 167},
      {"ADDI at a bias site adds it too", I(0x08, 4, 2, 100), {{4, 7}},
       [] { ws.bias = {B & 0x1FFFFFFFu}; ws.activation = 60; }, 2, 167},
      {"ADDIU from r0 at a signed x-bound site widens the bound", I(0x09, 0, 2, 0xFF60), {},
       [] { ws.xbound = {B & 0x1FFFFFFFu}; ws.margin = 53; }, 2, uint32_t(-213)},
      {"ADDI from r0 never asks the x-bound hook", I(0x08, 0, 2, 0xFF60), {},
       [] { ws.xbound = {B & 0x1FFFFFFFu}; ws.margin = 53; }, 2, uint32_t(-160)},
      {"ORI from r0 at a signed x-bound site", I(0x0D, 0, 2, 160), {},
       [] { ws.xbound = {B & 0x1FFFFFFFu}; ws.margin = 53; }, 2, 213},
      {"ORI from a register is not a bound", I(0x0D, 4, 2, 160), {{4, 0}},
       [] { ws.xbound = {B & 0x1FFFFFFFu}; ws.margin = 53; }, 2, 160},
      {"SLTI at an slti site", I(0x0A, 4, 2, 320), {{4, 330}},
       [] { ws.slti = {B & 0x1FFFFFFFu}; ws.margin = 53; }, 2, 1},
      {"SLTIU at a range site accepts up to imm + 2A", I(0x0B, 4, 2, 320), {{4, 400}},
       [] { ws.range = {B & 0x1FFFFFFFu}; ws.activation = 60; }, 2, 1},
      {"SLTIU at a range site compares unsigned", I(0x0B, 4, 2, 320), {{4, uint32_t(-10)}},
       [] { ws.range = {B & 0x1FFFFFFFu}; ws.activation = 60; }, 2, 0},
      {"SUBU from r0 at a negsub site", R(0x23, 0, 4, 2), {{4, 100}},
       [] { ws.negsub = {B & 0x1FFFFFFFu}; ws.margin = 53; }, 2, uint32_t(-153)},
      {"LW at an x-clip site loads no bound", I(0x23, 4, 2, 0), {{4, D}},
       [] { ws.xclip = {B & 0x1FFFFFFFu}; ws.margin = 53; }, 2, 0x7FFFFFFFu},
      {"a site elsewhere leaves the instruction alone", I(0x09, 4, 2, 100), {{4, 7}},
       [] { ws.bias = {(B & 0x1FFFFFFFu) + 0x40}; ws.activation = 60; }, 2, 107},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Disarmed, the engine is not asked and the game's own result stands.
    for (bool armed : {true, false}) {
      // Called by hand so that each pass gets a fresh machine and empty script; the framework
      // calls it just once per test.
      SetUp();
      put(B, {c.insn, NOP});
      psx_write_word(D, 1234);
      for (auto [r, v] : c.regs) cpu.gpr[r] = v;
      // Switched on in the disarmed pass too, because hook calls are counted only while the script
      // is on.
      ws.on = true;
      c.script();
      // Set in each pass, since SetUp() does not clear it.
      g_ws_interp_hooks = armed ? 1 : 0;
      ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 8), 1);
      if (armed)
        EXPECT_EQ(cpu.gpr[c.want_reg], c.want);
      else
        EXPECT_EQ(ws.calls, 0);
    }
  }
}

TEST_F(WsInterp, BackdropStoreSiteMapsTheHalfWord) {
  put(B, {I(0x29, 4, 5, 0), NOP});
  cpu.gpr[4] = D;
  cpu.gpr[5] = 0xABCD0140u;  // 320 in the low half
  ws.on = true;
  ws.backdrop = {B & 0x1FFFFFFFu};
  ws.margin = 53;
  g_ws_interp_hooks = 1;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 8), 1);
  // The low half is mapped, 320 - 53 = 267, and the 0xABCD in the upper half plays no part in the
  // stored value.
  EXPECT_EQ(psx_read_half(D), 267u);
}

TEST_F(WsInterp, BltzCullTestIsCachedAndRescannedWhenTheWordChanges) {
  // bltz a0, taken ; nop ; (fall-through, the stop) ... taken: r7 = 1, back to the stop
  put(B, {I(0x01, 4, 0, 3), NOP, NOP, NOP, I(0x09, 0, 7, 1), R(0x08, 31, 0, 0), NOP});
  ws.on = true;
  ws.margin = 53;
  g_ws_interp_hooks = 1;
  // Both paths end at B + 8, so the program counter can't tell them apart. Only the taken path, at
  // B + 16, sets r7 before jr ra brings it back; r7 and r31 are therefore reloaded on each run.
  auto taken = [&] {
    cpu.gpr[7] = 0;
    cpu.gpr[31] = B + 8;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, B, B + 8), 1);
    EXPECT_EQ(cpu.pc, B + 8);
    return cpu.gpr[7] == 1;
  };

  // Automatic culling off: the plain sign test, no scan.
  cpu.gpr[4] = uint32_t(-40);
  EXPECT_TRUE(taken());
  EXPECT_EQ(ws.scans, 0);

  // On, and the code is a screen cull: -40 is inside the widened screen.
  ws.auto_cull = true;
  ws.screen_cull = 1;
  ws.bltz_at = 1;
  // -40 is negative, but not below -53, so the widened test falls through where the plain one
  // branched.
  EXPECT_FALSE(taken());
  EXPECT_EQ(ws.scans, 1);
  // The window starts 512 bytes before the branch, which puts it at index 128, and reaches 128
  // words past it: 128 + 1 + 128 = 257.
  EXPECT_EQ(ws.bltz_index, 128);
  EXPECT_EQ(ws.bltz_n, 257);
  EXPECT_EQ(ws.bltz_args, std::vector<int>{-40});
  cpu.gpr[4] = uint32_t(-60);
  EXPECT_TRUE(taken());
  // What is cached is the verdict on the branch, not its outcome: the new value -60 is still
  // compared with -53 and is taken.
  EXPECT_EQ(ws.scans, 1);  // cached

  // Rewritten in place: scanned again, and no longer a cull branch.
  ws.bltz_at = 0;
  // Testing a1 instead of a0 changes the instruction word, which is what makes the cached verdict
  // stale. The rest of the program stays in place.
  put(B, {I(0x01, 5, 0, 3)});
  cpu.gpr[5] = uint32_t(-40);
  EXPECT_TRUE(taken());
  EXPECT_EQ(ws.scans, 2);
}

// At 0x100 there are fewer than 512 bytes below the branch, so the window is cut at address 0: the
// index is 64 and the count 64 + 1 + 128 = 193.
TEST_F(WsInterp, BltzNearTheStartOfRamIndexesFromTheFirstWord) {
  const uint32_t at = 0x80000100u;
  put(at, {I(0x01, 4, 0, 3), NOP, NOP, NOP});
  ws.on = true;
  ws.auto_cull = true;
  ws.screen_cull = 1;
  g_ws_interp_hooks = 1;
  // A positive value is not taken, so the run reaches the stop by falling through and needs no
  // return address.
  cpu.gpr[4] = 5;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, at, at + 8), 1);
  EXPECT_EQ(ws.bltz_index, 0x100 / 4);
  EXPECT_EQ(ws.bltz_n, (0x100 + 512) / 4 + 1);
}

// The division of a half word read from offset 0x176 by a constant, then a
// move of the quotient and an add of an immediate.
Words backdrop_code(bool with_lh, int16_t imm) {
  // Multiplying by 0x66666667, keeping the high word and shifting right by 5 divides by 80: 320
  // gives a high word of 128, then 4. The test relies on the positions here: MULT at byte 12, the
  // move at 24, the add at 28.
  return {
      I(0x0F, 0, 8, 0x6666),                  // lui   t0, 0x6666
      I(0x0D, 8, 8, 0x6667),                  // ori   t0, t0, 0x6667
      with_lh ? I(0x21, 16, 9, 0x176) : NOP,  // lh    t1, 0x176(s0)
      R(0x18, 8, 9, 0),                       // mult  t0, t1
      R(0x10, 0, 0, 10),                      // mfhi  t2
      R(0x03, 0, 10, 11, 5),                  // sra   t3, t2, 5
      R(0x21, 11, 0, 12),                     // addu  t4, t3, zero  (move)
      I(0x09, 12, 13, uint16_t(imm)),         // addiu t5, t4, imm   (add)
      NOP,
  };
}

TEST_F(WsInterp, BackdropRecogniserMarksTheMoveAndTheAdd) {
  struct Case {
    const char* name;
    bool lh;
    int16_t imm;
    int32_t move_kind, add_kind, magnitude;
  };
  // The two kinds swap with the sign of the immediate, while the magnitude is its absolute value
  // for both instructions. Without the load, or with a zero offset, neither instruction is marked.
  const Case cases[] = {
      {"negative offset", true, -16, 2, 1, 16},
      {"positive offset", true, 24, 1, 2, 24},
      {"no load from 0x176", false, -16, 0, 0, 0},
      {"zero offset", true, 0, 0, 0, 0},
  };
  const uint32_t a = 0x00120000u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(0x80000000u | a, backdrop_code(c.lh, c.imm));
    // The window starts 128 words before the sequence, so the move is word 134 and the add word
    // 135 of the 258.
    const uint32_t w0 = a - 512;
    const int32_t n = 258;
    // Starts at a value no case expects, so a magnitude of 0 has to be written by the recogniser's
    // first call.
    int32_t mag = -1;
    EXPECT_EQ(psx_ws_backdrop_kind_at(n, w0, a + 24, &mag), c.move_kind);
    EXPECT_EQ(mag, c.magnitude);
    EXPECT_EQ(psx_ws_backdrop_kind_at(n, w0, a + 28, &mag), c.add_kind);
    EXPECT_EQ(mag, c.magnitude);
    EXPECT_EQ(psx_ws_backdrop_kind_at(n, w0, a + 12, &mag), 0);  // the MULT itself
  }
}

TEST_F(WsInterp, CallReturnWatchRecordsJalrInsideTheWindowOnly) {
  // jalr t9 ; nop ; ... callee: jr ra ; nop
  const uint32_t callee = B + 0x100;
  put(B, {R(0x09, 25, 0, 31), NOP, NOP});
  put(callee, {R(0x08, 31, 0, 0), NOP});
  struct Case {
    uint32_t lo, hi;
    bool recorded;
  };
  // The window is half open: B lies in [B, B + 4) but not in [B + 4, B + 8), and equal ends leave
  // the watch disarmed.
  const Case cases[] = {{B, B + 4, true}, {B + 4, B + 8, false}, {B, B, false}};
  for (const Case& c : cases) {
    g_callret_lo = c.lo;
    g_callret_hi = c.hi;
    EXPECT_EQ(callret_armed(), c.lo < c.hi ? 1 : 0);
    // Read before the call because the sequence number, modulo the 64 slots, is also the index of
    // the record about to be written.
    const uint64_t seq = g_callret_seq;
    cpu.gpr[25] = callee;
    cpu.gpr[16] = 0x1616;
    cpu.gpr[29] = 0x801FFF00u;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 8), 1);
    EXPECT_EQ(cpu.pc, B + 8);
    ASSERT_EQ(g_callret_seq - seq, c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    const CallretRecord& r = g_callret_ring[seq % 64];
    EXPECT_EQ(r.call_pc, B);
    EXPECT_EQ(r.target, callee);
    // The link value is the address after the delay slot, which is also where the dispatch stops.
    EXPECT_EQ(r.ra, B + 8);
    EXPECT_EQ(r.sp, 0x801FFF00u);
    EXPECT_EQ(r.r16, 0x1616u);
    EXPECT_EQ(r.exit_code, 14u);  // dirty target: interpreted
    EXPECT_EQ(r.exit_pc, callee);
  }
}

TEST_F(WsInterp, FingerprintLogAndInstructionFreezeAtOverlayCandidates) {
  put(B, {NOP, NOP});
  const uint32_t phys = B & 0x1FFFFFFFu;
  struct Case {
    const char* name;
    bool fp, native;
    uint32_t candidate;
    std::vector<std::pair<uint32_t, int>> logs;
    int snaps;
  };
  // The candidate is compared as a physical address, but the log carries the address as
  // dispatched, B. A declined candidate still takes its one snapshot, and its log entry has native
  // set to 0.
  const Case cases[] = {
      {"native run logged as native", true, true, phys, {{B, 1}}, 1},
      {"declined candidate logged after the interpreted run", true, false, phys, {{B, 0}}, 1},
      {"not a candidate: nothing", true, false, phys + 4, {}, 0},
      {"log off: nothing", false, true, phys, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ov = OvScript{};
    ov.on = true;
    ov.fp = c.fp;
    ov.candidate = c.candidate;
    ov.runs_native = c.native;
    g_overlay_loader_active = 1;
    // The scripted native run leaves through r31, so this makes it land on the stop address just
    // as the interpreted NOPs do.
    cpu.gpr[31] = B + 8;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 8), 1);
    EXPECT_EQ(cpu.pc, B + 8);
    EXPECT_EQ(ov.logs, c.logs);
    EXPECT_EQ(ov.snaps, c.snaps);
  }

  // The third offer at the freeze address freezes the instruction log.
  ov = OvScript{};
  ov.on = true;
  ov.fp = true;
  ov.candidate = phys;
  g_insn_freeze_addr = phys;
  // runs_native is false here, so all three offers are declined and interpreted. The log must
  // still be running before the third dispatch and be frozen after it.
  g_insn_freeze_nth = 3;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(g_insn_log_frozen, 0) << i;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 8), 1);
  }
  EXPECT_EQ(g_insn_freeze_count, 3u);
  EXPECT_EQ(g_insn_log_frozen, 1);
}

}  // namespace
