// The load/store shadow through the real bus: interpreted guest code
// recorded then replayed, block and function lockstep driven the way
// translated code drives them (leaders, entry and exit around a C version of
// a guest block), the reports and their bounds. Each lockstep keeps its first
// divergence for the life of the process, so every case runs in a child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/ls_shadow.h"
#include "tests/runcode/in_child.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;
using Words = std::vector<uint32_t>;

constexpr uint32_t B = 0x80100000u;  // guest code
constexpr uint32_t D = 0x80180000u;  // guest data
constexpr uint32_t RA = 0x80100100u;  // where the block returns to

uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd) { return (rs << 21) | (rt << 16) | (rd << 11) | funct; }
uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) { return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF); }
constexpr uint32_t NOP = 0, A0 = 4, A1 = 5, T0 = 8, T1 = 9, T2 = 10, RAR = 31;

// The guest block: t0 = [a0]; t1 = t0 + a1; [a0+4] = t1; [a0+8] = a1; return.
const Words kBlock = {I(0x23, A0, T0, 0), NOP, R(0x21, T0, A1, T1), I(0x2B, A0, T1, 4), I(0x2B, A0, A1, 8),
                      R(0x08, RAR, 0, 0), NOP};

std::string diverge_json() {
  std::string s(4096, '\0');
  s.resize(size_t(ls_get_diverge_json(s.data(), int32_t(s.size()))));
  return s;
}
std::string func_json() {
  std::string s(4096, '\0');
  s.resize(size_t(ls_get_func_json(s.data(), int32_t(s.size()))));
  return s;
}

class LsShadow : public ::testing::Test {
 protected:
  CPUState cpu{};
  void SetUp() override {
    write_file(dir_ / "bios.bin", make_bios(3));
    unsetenv("PSX_FORCE_INTERP");
    interp_machine_reset(cpu, dir_ / "bios.bin");
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
    put(B, kBlock);
    psx_write_word(D, 0x1000);
    start_regs();
  }
  void TearDown() override {
    ls_shadow_abort();
    memory_set_sr_ptr(nullptr);
  }
  void put(uint32_t addr, const Words& w) {
    for (size_t i = 0; i < w.size(); ++i) psx_write_word(addr + 4 * uint32_t(i), w[i]);
  }
  void start_regs() {
    cpu.gpr[A0] = D;
    cpu.gpr[A1] = 0x22;
    cpu.gpr[RAR] = RA;
    cpu.gpr[T0] = cpu.gpr[T1] = cpu.gpr[T2] = 0;
  }
  // The interpreted guest block from B up to the return.
  void run_guest() {
    start_regs();
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B, RA), 1);
  }

  // A C version of the block as translated code would run it, with its
  // leader and function calls. wrong picks a fault: 0 none, 1 stored value,
  // 2 store address, 3 load address, 4 register t2, 5 hi, 6 no second store.
  void native_block(int wrong, bool func) {
    start_regs();
    if (func) ls_func_enter(B, 1);
    ls_at_leader(B & 0x1FFFFFFFu, &cpu);
    uint32_t* r = cpu.gpr;
    r[T0] = psx_read_word(r[A0] + (wrong == 3 ? 12u : 0u));
    r[T1] = r[T0] + r[A1] + (wrong == 1 ? 1u : 0u);
    psx_write_word(r[A0] + (wrong == 2 ? 12u : 4u), r[T1]);
    if (wrong != 6) psx_write_word(r[A0] + 8, r[A1]);
    if (wrong == 4) r[T2] = 7;
    if (wrong == 5) cpu.hi = 9;
    cpu.pc = r[RAR];
    if (func) ls_func_exit(B, &cpu, 1);
    ls_at_leader(RA & 0x1FFFFFFFu, &cpu);
  }

  TempDir dir_;
};

TEST_F(LsShadow, RecordThenReplayThroughTheBus) {
  struct Case {
    const char* name;
    uint32_t changed_add;  // addu replaced by addiu t1, t0, imm (0: program unchanged)
    int ok;
    int kind;
    uint32_t exp, act;
    int consumed;
  } cases[] = {
      {"faithful", 0, 1, 0, 0, 0, 3},
      // Another stored value: expected is the replay's, actual the recorded;
      // the replay goes on and consumes the later store as well.
      {"write-val", 5, 0, 3, 0x1005, 0x1022, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = in_child([&]() -> std::string {
      put(B, kBlock);
      psx_write_word(D, 0x1000);
      if (ls_shadow_record_begin() != 1) return "record refused";
      run_guest();
      int32_t n = -1, exc = -1;
      if (ls_shadow_record_end(&n, &exc) != 1 || n != 3 || exc != 0) return "record " + std::to_string(n);
      // Memory changes before the replay: the matching load still sees the
      // recorded value, and nothing the replay stores reaches memory.
      psx_write_word(D, 0x7777);
      psx_write_word(D + 4, 0xAAAA);
      if (c.changed_add) put(B + 8, {I(0x09, T0, T1, c.changed_add)});
      if (ls_shadow_replay_begin() != 1) return "replay refused";
      run_guest();
      int32_t consumed = -1, kind = -1, pc = 0, addr = 0, exp = 0, act = 0;
      const int32_t ok = ls_shadow_replay_end(&consumed, &kind, &pc, &addr, &exp, &act);
      char buf[256];
      snprintf(buf, sizeof buf, "ok=%d kind=%d exp=%X act=%X consumed=%d t0=%X mem=%X,%X", ok, kind, uint32_t(exp),
               uint32_t(act), consumed, cpu.gpr[T0], psx_read_word(D), psx_read_word(D + 4));
      return buf;
    });
    char want[256];
    snprintf(want, sizeof want, "ok=%d kind=%d exp=%X act=%X consumed=%d t0=1000 mem=7777,AAAA", c.ok, c.kind, c.exp,
             c.act, c.consumed);
    EXPECT_EQ(got, want);
  }
}

TEST_F(LsShadow, ModesAndCounts) {
  EXPECT_EQ(in_child([&]() -> std::string {
              std::string out;
              // The suppress count never goes below zero.
              ls_suppress_end();
              out += std::to_string(g_ls_suppress_record);
              ls_suppress_begin();
              ls_suppress_end();
              ls_suppress_end();
              out += std::to_string(g_ls_suppress_record);
              // While suppressed, the bus records nothing.
              ls_suppress_begin();
              ls_shadow_record_begin();
              psx_write_word(D, 1);
              int32_t n = -1;
              ls_shadow_record_end(&n, nullptr);
              ls_suppress_end();
              out += " suppressed=" + std::to_string(n);
              // A block being recorded by block lockstep refuses a shadow run.
              s_frame_count = 5;
              ls_set_window(1, 10);
              ls_at_leader(B & 0x1FFFFFFFu, &cpu);
              out += " begin=" + std::to_string(ls_shadow_record_begin());
              out += " mode=" + std::to_string(g_ls_mode);
              // Ends of nothing report 0.
              out += " ends=" + std::to_string(ls_shadow_record_end(nullptr, nullptr)) +
                     std::to_string(ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
              return out;
            }),
            "00 suppressed=0 begin=0 mode=1 ends=00");
}

TEST_F(LsShadow, OverflowedTraceIsReportedAndRefused) {
  EXPECT_EQ(in_child([&]() -> std::string {
              ls_shadow_record_begin();
              for (uint32_t i = 0; i < 70000; ++i) psx_write_word(D + 4 * (i & 0xFF), i);
              int32_t n = -1;
              const int32_t ok = ls_shadow_record_end(&n, nullptr);
              return std::to_string(ok) + " " + std::to_string(n) + " " + std::to_string(ls_shadow_replay_begin());
            }),
            "0 65536 0");
}

TEST_F(LsShadow, BlockLockstep) {
  struct Case {
    const char* name;
    int wrong;
    const char* want;  // the report up to its trace
  } cases[] = {
      {"faithful", 0, "{\"found\":0,\"kind\":\"none\",\"frame\":0,\"block\":\"0x00000000\",\"pc\":\"0x00000000\","
                      "\"addr\":\"0x00000000\",\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00000000\","
                      "\"reg\":0,\"blocks_checked\":1,\"window\":[1,10],\"div_idx\":0,\"trace\":[]}"},
      // A replay wanting more than was recorded is no block divergence.
      {"exhausted", 6, "{\"found\":0,\"kind\":\"none\",\"frame\":0,\"block\":\"0x00000000\",\"pc\":\"0x00000000\","
                      "\"addr\":\"0x00000000\",\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00000000\","
                      "\"reg\":0,\"blocks_checked\":1,\"window\":[1,10],\"div_idx\":0,\"trace\":[]}"},
      {"write-val", 1,
       "{\"found\":1,\"kind\":\"write-val\",\"frame\":5,\"block\":\"0x00100000\",\"pc\":\"0x8010000C\","
       "\"addr\":\"0x80180004\",\"interp_expected\":\"0x00001022\",\"compiled_actual\":\"0x00001023\",\"reg\":0,"
       "\"blocks_checked\":1,\"window\":[1,10],\"div_idx\":2,"
       "\"trace\":[\"R4:80180000=00001000\",\"W4:80180004=00001023\",\"W4:80180008=00000022\"]}"},
      {"write-addr", 2,
       "{\"found\":1,\"kind\":\"write-addr\",\"frame\":5,\"block\":\"0x00100000\",\"pc\":\"0x8010000C\","
       "\"addr\":\"0x80180004\",\"interp_expected\":\"0x80180004\",\"compiled_actual\":\"0x8018000C\",\"reg\":0,"
       "\"blocks_checked\":1,\"window\":[1,10],\"div_idx\":1,"
       "\"trace\":[\"R4:80180000=00001000\",\"W4:8018000C=00001022\",\"W4:80180008=00000022\"]}"},
      {"read-addr", 3,
       "{\"found\":1,\"kind\":\"read-addr\",\"frame\":5,\"block\":\"0x00100000\",\"pc\":\"0x80100000\","
       "\"addr\":\"0x80180000\",\"interp_expected\":\"0x80180000\",\"compiled_actual\":\"0x8018000C\",\"reg\":0,"
       "\"blocks_checked\":1,\"window\":[1,10],\"div_idx\":0,"
       "\"trace\":[\"R4:8018000C=00000000\",\"W4:80180004=00000022\",\"W4:80180008=00000022\"]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_child([&]() -> std::string {
                s_frame_count = 5;
                ls_set_window(1, 10);
                native_block(c.wrong, false);
                // Later divergences do not replace the first.
                if (c.wrong != 0 && c.wrong != 6) native_block(c.wrong == 1 ? 2 : 1, false);
                return diverge_json();
              }),
              c.want);
  }
}

TEST_F(LsShadow, BlockLockstepRecordOnlyAndWindow) {
  EXPECT_EQ(in_child([&]() -> std::string {
              s_frame_count = 5;
              ls_set_window(1, 10);
              ls_set_record_only(1);
              native_block(1, false);
              native_block(1, false);
              s_frame_count = 11;  // outside: nothing checked
              native_block(1, false);
              const std::string j = diverge_json();
              return j.substr(0, j.find(",\"kind\"")) + " " + j.substr(j.find("\"blocks_checked\""), 18) +
                     " mode=" + std::to_string(g_ls_mode);
            }),
            "{\"found\":0 \"blocks_checked\":3 mode=0");
}

TEST_F(LsShadow, FunctionLockstep) {
  struct Case {
    const char* name;
    int wrong;
    const char* want;
  } cases[] = {
      {"faithful", 0, "found=0 kind=none checked=1"},
      {"gpr", 4, "found=1 kind=gpr reg=10 exp=0x00000000 act=0x00000007"},
      {"hi", 5, "found=1 kind=hi reg=0 exp=0x00000000 act=0x00000009"},
      {"write-val", 1, "found=1 kind=write-val reg=0 exp=0x00001022 act=0x00001023"},
      // The replay wants the store the native run left out.
      {"trace-exhausted", 6, "found=1 kind=trace-exhausted reg=0 exp=0x00000002 act=0x00000002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string j = in_child([&]() -> std::string {
      s_frame_count = 5;
      ls_func_set_window(1, 10);
      native_block(c.wrong, true);
      return func_json();
    });
    auto field = [&j](const char* key) {
      const std::string k = std::string("\"") + key + "\":";
      const size_t p = j.find(k);
      if (p == std::string::npos) return std::string("?");
      size_t e = p + k.size();
      if (j[e] == '"') return j.substr(e + 1, j.find('"', e + 1) - e - 1);
      return j.substr(e, j.find_first_of(",]}", e) - e);
    };
    std::string got = "found=" + field("found") + " kind=" + field("kind");
    if (field("found") == "1")
      got += " reg=" + field("reg") + " exp=" + field("interp_expected") + " act=" + field("compiled_actual");
    else
      got += " checked=" + field("segments_checked");
    EXPECT_EQ(got, c.want) << j;
  }
}

TEST_F(LsShadow, FunctionLockstepReportAndSkips) {
  const std::string j = in_child([&]() -> std::string {
    s_frame_count = 5;
    ls_func_set_window(1, 10);
    // Another function's exit while one is followed.
    ls_func_enter(B, 1);
    ls_func_exit(B + 0x40, &cpu, 1);
    // Outside the window.
    s_frame_count = 20;
    ls_func_enter(B, 1);
    s_frame_count = 5;
    // Exited before its first leader: unhandled.
    ls_func_enter(B, 1);
    ls_func_exit(B, &cpu, 1);
    native_block(1, true);
    return func_json();
  });
  EXPECT_EQ(j,
            "{\"found\":1,\"kind\":\"write-val\",\"frame\":5,\"entry\":\"0x80100000\",\"pc\":\"0x8010000C\","
            "\"addr\":\"0x80180004\",\"interp_expected\":\"0x00001022\",\"compiled_actual\":\"0x00001023\",\"reg\":0,"
            "\"segments_checked\":1,\"skipped_irq\":0,\"skipped_overflow\":0,\"skipped_unhandled\":1,"
            "\"skipped_conflict\":1,\"skipped_disabled\":1,\"window\":[1,10],\"trace_ops\":3,\"replay_ops\":2,"
            "\"steps\":4,\"div_idx\":2,"
            "\"trace\":[\"R4:80180000=00001000\",\"W4:80180004=00001023\",\"W4:80180008=00000022\"]}");
}

// Replays that run past the end of RAM stop without reading beyond it.
TEST_F(LsShadow, ReplaysStayInsideRam) {
  const uint32_t end = 0x801FFFF8u;
  EXPECT_EQ(in_child([&]() -> std::string {
              put(end, {NOP, NOP});
              s_frame_count = 5;
              ls_set_window(1, 10);
              ls_func_set_window(1, 10);
              ls_at_leader(end & 0x1FFFFFFFu, &cpu);
              ls_at_leader(0x00100000u, &cpu);
              std::string b = diverge_json();
              b = b.substr(0, b.find(",\"kind\"")) + b.substr(b.find(",\"blocks_checked\""), 19);
              // A block still recording when the window closes stops with it.
              ls_at_leader(0x00100100u, &cpu);
              ls_set_window(0, 0);
              ls_func_enter(end, 1);
              ls_at_leader(end & 0x1FFFFFFFu, &cpu);
              cpu.pc = RA;
              ls_func_exit(end, &cpu, 1);
              const std::string f = func_json();
              return b + " " + f.substr(0, f.find(",\"frame\""));
            }),
            "{\"found\":0,\"blocks_checked\":1 {\"found\":1,\"kind\":\"unsupported\"");
}

// Cut reports keep their closing brackets and say how much they wrote.
TEST_F(LsShadow, ReportsFitEveryBufferSize) {
  const std::string both = in_child([&]() -> std::string {
    s_frame_count = 5;
    ls_set_window(1, 10);
    native_block(1, false);
    std::string out;
    for (int which = 0; which < 2; ++which) {
      for (int32_t size = 0; size <= 700; ++size) {
        std::vector<char> buf(size_t(size) + 16, 'x');
        const int32_t n = which ? ls_get_func_json(buf.data(), size) : ls_get_diverge_json(buf.data(), size);
        if (buf[size_t(size)] != 'x') return "wrote past " + std::to_string(size);
        if (size == 0) continue;
        const std::string s(buf.data());
        if (int32_t(s.size()) != n || n >= size) return "length at " + std::to_string(size);
        if (n > 0 && (s.front() != '{' || s.substr(s.size() - 2) != "]}")) return "cut at " + std::to_string(size);
        if (size == 700 && n == 0) return "empty at 700";
      }
    }
    return "ok";
  });
  EXPECT_EQ(both, "ok");
}

}  // namespace
