// The rollback core's resume: from a guest function the scheduler runs, a
// pending resume leaves by the scheduler's long jump and the guest goes on at
// the resume PC (an unsafe one replaced by a safe choice). Run under the
// address and leak sanitizers, this also shows that nothing on the way from
// the jump buffer to the resume owns memory that the jump would strand.
#include <gtest/gtest.h>

#include <string>

#include "net/protocol/vnet_protocol.h"
#include "gpu/shared/gpu_interface.h"
#include "netplay/session/psx_netplay_diag.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "tests/core/guest_kernel.h"
#include "tests/host/host_env.h"

namespace {

using namespace guest_kernel;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr uint32_t kMain = 0x80010000u;
constexpr uint32_t kCont = 0x80010100u;

struct Trace {
  uint32_t seen[8];
  int n;
  uint32_t resume_pc;
};
Trace g_trace;

void note(uint32_t v) {
  if (g_trace.n < 8) g_trace.seen[g_trace.n++] = v;
}

void main_resumes(CPUState* cpu) {
  note(cpu->pc);
  g_rbc.pending_resume_pc = g_trace.resume_pc;
  g_rbc.pending_resume_valid = 1;
  psx_netplay_rb_poll(cpu, cpu->pc);
  psx_netplay_rb_flush_resume();
  note(0xBADu);  // never: the resume does not return
}

void continues(CPUState* cpu) {
  note(cpu->pc);
  psx_request_return_to_lobby();
}

void sample_local(uint32_t, VNetInputFrame* out, void*) { out->valid = 1; }
void publish(uint32_t, const VNetInputFrame*, int, void*) {}

class RbResume : public GuestKernel {
 protected:
  void SetUp() override {
    GuestKernel::SetUp();
    VNetSessionConfig sc{};
    sc.seats = 2;
    sc.delay = 2;
    sc.redundancy = 3;
    sc.session_id = 5;
    sc.magic = kVNetMagic;
    VNetSessionCallbacks cb{};
    cb.sample_local = sample_local;
    cb.publish = publish;
    session_ = vnet_session_create(&sc, &cb);
    ASSERT_NE(session_, nullptr);
    vnet_session_set_sim_tick(session_, 3);
    cpu_ = cpu();
    PsxNetplayRbBinding b{};
    b.session = &session_;
    b.cpu = &cpu_;
    b.bios_checksum = &bios_;
    b.entry_pc = &entry_;
    psx_netplay_rb_bind(&b);
    CaptureStderr();
    psx_netplay_rb_start();
    GetCapturedStderr();
    g_trace = Trace{};
    on(kMain, main_resumes);
    on(kCont, continues);
    cpu()->pc = kMain;
  }
  void TearDown() override {
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
    vnet_session_destroy(session_);
    psx_clear_return_to_lobby();
    GuestKernel::TearDown();
  }
  VNetSession* session_ = nullptr;
  CPUState* cpu_ = nullptr;
  uint32_t bios_ = 1, entry_ = kMain;
};

TEST_F(RbResume, APendingResumeJumpsIntoTheScheduler) {
  struct Case {
    const char* what;
    uint32_t pending, ra;
    const char* line;
  };
  const Case cases[] = {
      {"safe pc", kCont, 0, "tarnwheel: rb flush_resume pc=0x80010100 "},
      {"unsafe pc", 0x80000080u, kCont, "tarnwheel: rb flush_resume unsafe pc=0x80000080 alt=0x80010100\n"},
      {"remapped pc", 0x8006CD54u, 0, "tarnwheel: rb flush_resume pc=0x8006cda0 "},
  };
  for (const Case& k : cases) {
    g_trace = Trace{};
    g_trace.resume_pc = k.pending;
    g_rbc.last_good_bb_pc = 0;
    psx_irq_clear_resume_latches();
    psx_clear_return_to_lobby();
    on(0x8006CDA0u, continues);
    cpu()->pc = kMain;
    cpu()->gpr[31] = k.ra;
    CaptureStderr();
    psx_scheduler_run(cpu());
    const std::string log = GetCapturedStderr();
    const uint32_t want = k.pending == 0x8006CD54u ? 0x8006CDA0u : kCont;
    ASSERT_EQ(g_trace.n, 2) << k.what << log;
    EXPECT_EQ(g_trace.seen[0], kMain) << k.what;
    EXPECT_EQ(g_trace.seen[1], want) << k.what;
    EXPECT_NE(log.find(k.line), std::string::npos) << k.what << log;
    EXPECT_EQ(psx_netplay_rb_load_pending(), 0) << k.what;
    EXPECT_EQ(psx_netplay_rb_sticky_bb_pc(), want) << k.what;
  }
}

// A resume while media plays opens a CD-bisect window at the session's tick
// (only with the bisect on); a resume without media opens none.
TEST_F(RbResume, AMediaResumeArmsTheCdBisect) {
  tw_test::EnvGuard env;
  struct Case {
    const char* what;
    const char* bisect;  // PSX_RB_CD_BISECT
    uint32_t display_mode;
    bool armed;
  };
  const Case cases[] = {
      {"24-bit display, bisect on", "1", 0x08000010u, true},
      {"15-bit display, bisect on", "1", 0x08000000u, false},
      {"24-bit display, bisect off", "0", 0x08000010u, false},
  };
  for (const Case& k : cases) {
    env.set("PSX_RB_CD_BISECT", k.bisect);
    np_diag_env_reload();
    np_diag_cold_reset();
    gpu_write_gp1(k.display_mode);
    g_trace = Trace{};
    g_trace.resume_pc = kCont;
    psx_irq_clear_resume_latches();
    psx_clear_return_to_lobby();
    cpu()->pc = kMain;
    CaptureStderr();
    psx_scheduler_run(cpu());
    const std::string log = GetCapturedStderr();
    ASSERT_EQ(g_trace.n, 2) << k.what << log;
    EXPECT_EQ(log.find("tarnwheel: rb CD bisect arm sim=3..51 (media flush_resume)\n") != std::string::npos, k.armed)
        << k.what << log;
    EXPECT_EQ(psx_netplay_cd_bisect_active(), k.armed ? 1 : 0) << k.what;
  }
  gpu_write_gp1(0x08000000u);
  env.unset("PSX_RB_CD_BISECT");
  np_diag_env_reload();
  np_diag_cold_reset();
}

TEST_F(RbResume, NothingPendingReturnsToTheCaller) {
  g_rbc.pending_resume_valid = 0;
  CaptureStderr();
  psx_netplay_rb_flush_resume();
  EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
