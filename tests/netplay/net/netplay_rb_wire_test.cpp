// Rollback mode's wire reconciliation against a bare peer session on
// 127.0.0.1: predicted rows of the input history meet the inputs that
// arrived. Equal rows are promoted silently, a release is promoted and
// written into the invented rows up to nine ticks ahead, a tick the digests
// confirmed is promoted quietly unless PSX_RB_HC_SILENT=0, a press asks for a
// rewind (refused until episodes exist), and a short wire input is no input.
// Also the engine's input rows: the local ring for the local seat, the
// remote ring for the other.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "core/hooks/session_hooks.h"
#include "devices/sio/sio.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "net/platform/vnet_platform.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_diag.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "tests/host/host_env.h"
#include "tests/netplay/net/bare_peer.h"
#include "tests/support/net_fixtures.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// What the peer sends for its next prepared tick.
uint16_t g_peer_buttons = 0xFFFF;
uint16_t g_peer_length = 8;

void peer_sample(uint32_t tick, VNetInputFrame* f, void*) {
  const uint8_t pad[8] = {uint8_t(g_peer_buttons), uint8_t(g_peer_buttons >> 8), 0x80, 0x80, 0x80, 0x80, 0, 1};
  f->tick = tick;
  f->length = g_peer_length;
  for (int i = 0; i < 8; i++) f->payload[i] = pad[i];
  f->valid = 1;
}
void peer_publish(uint32_t, const VNetInputFrame*, int, void*) {}

class RbWire : public ::testing::Test {
 protected:
  void SetUp() override {
    const bare_peer::Addresses at = tw_test::two_free_udp_addresses();
    PsxNetplayConfig c = bare_peer::driver_config(at);
    c.mode = 1;
    c.delay = 0;
    peer_ = bare_peer::start_peer(at, 1, 0, peer_sample, peer_publish);
    ASSERT_NE(peer_, nullptr);
    CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(psx_netplay_start(&c), 0);
    const uint64_t end = vnet_os_monotonic_ms() + 10000;
    while (!(psx_netplay_is_running() && vnet_session_is_running(peer_)) && vnet_os_monotonic_ms() < end) {
      psx_netplay_pump();
      vnet_session_pump(peer_);
      bare_peer::answer_card_probe(peer_);
      psx_netplay_wait_recv(1);
    }
    // Let the card probe settle (the history is still empty: nothing to
    // reconcile yet).
    const uint64_t settle = vnet_os_monotonic_ms() + 400;
    while (vnet_os_monotonic_ms() < settle) {
      psx_netplay_pump();
      vnet_session_pump(peer_);
      bare_peer::answer_card_probe(peer_);
      psx_netplay_wait_recv(1);
    }
    testing::internal::GetCapturedStdout();
    GetCapturedStderr();
    ASSERT_TRUE(psx_netplay_is_running() && vnet_session_is_running(peer_));
    ASSERT_EQ(vnet_session_committed_delay(netplay_session()), 0);
  }
  void TearDown() override {
    CaptureStderr();
    psx_netplay_shutdown();
    GetCapturedStderr();
    vnet_session_destroy(peer_);
    g_peer_buttons = 0xFFFF;
    g_peer_length = 8;
  }
  // The peer sends its input for the tick; true once the driver holds it.
  bool peer_sends(uint32_t tick, uint16_t buttons, uint16_t length = 8) {
    g_peer_buttons = buttons;
    g_peer_length = length;
    // The driver takes inputs only near its own tick.
    vnet_session_set_sim_tick(netplay_session(), tick);
    vnet_session_set_sim_tick(peer_, tick);
    if (!vnet_session_prepare_local_tip(peer_, tick)) return false;
    const uint64_t end = vnet_os_monotonic_ms() + 5000;
    VNetInputFrame f{};
    while (vnet_os_monotonic_ms() < end) {
      vnet_session_pump(peer_);
      bare_peer::answer_card_probe(peer_);
      vnet_session_pump(netplay_session());
      if (vnet_session_peek_remote_input(netplay_session(), 1, tick, &f)) return true;
      psx_netplay_wait_recv(1);
    }
    return false;
  }
  static void predict(uint32_t tick, uint16_t buttons) {
    RbeInputFrame row{};
    row.tick = tick;
    row.buttons = buttons;
    row.present = 1;
    row.invented = 1;
    rbe_ih_put(psx_netplay_rb_history(), 1, &row);
  }
  static RbeInputFrame row_at(uint32_t tick) {
    RbeInputFrame row{};
    rbe_ih_get(psx_netplay_rb_history(), 1, tick, &row);
    return row;
  }
  std::string reconcile(uint32_t sim) {
    vnet_session_set_sim_tick(netplay_session(), sim);
    CaptureStderr();
    np_rollback_reconcile_wire();
    return GetCapturedStderr();
  }
  tw_test::EnvGuard env_;
  VNetSession* peer_ = nullptr;
};

TEST_F(RbWire, PredictedRowsMeetTheWire) {
  struct Case {
    const char* what;
    uint16_t pred, wire;
    uint16_t length;
    bool confirmed;
    const char* silent;
    bool cooldown;
    const char* line;     // expected (the ticks filled in below), or null for none
    bool promoted;
  };
  const Case cases[] = {
      {"equal rows are promoted silently", 0xFFFF, 0xFFFF, 8, false, nullptr, false, nullptr, true},
      {"a release is promoted and scrubbed ahead", 0xFFBF, 0xFFFF, 8, false, nullptr, false,
       "tarnwheel: rb scrub-ahead release slot=1 from=%T end=%E sim=%S n=12 btn=ffff", true},
      {"a confirmed tick is promoted quietly", 0xFFFF, 0xFFBF, 8, true, nullptr, false,
       "tarnwheel: rb wire hc-silent-promote sim=%S n=1 first_t=%T slot=1 pub=ffff wire=ffbf", true},
      {"PSX_RB_HC_SILENT=0 sends it to the contract", 0xFFFF, 0xFFBF, 8, true, "0", false,
       "tarnwheel: rb wire rewind-request sim=%S t=%T slot=1 pub=ffff wire=ffbf → episode_open=0 begin_refused=1", true},
      {"a press asks for a rewind", 0xFFFF, 0xFFBF, 8, false, nullptr, false,
       "tarnwheel: rb wire rewind-request sim=%S t=%T slot=1 pub=ffff wire=ffbf → episode_open=0 begin_refused=1", true},
      {"in cooldown a press is only promoted", 0xFFFF, 0xFFBF, 8, false, nullptr, true,
       "tarnwheel: rb wire promote-no-resim sim=%S n=1 reason=cooldown first_t=%T slot=1 pub=ffff wire=ffbf", true},
      {"a short wire input is no input", 0xFFFF, 0xFFBF, 7, false, nullptr, false, nullptr, false},
  };
  uint32_t base = 100;
  for (const Case& k : cases) {
    base += 100;
    const uint32_t t = base, sim = base + 3, end = sim + 9;
    RbeHashConfirm* hc = psx_netplay_hash_confirm();
    rbe_hc_reset(hc);
    if (k.confirmed) rbe_hc_prime_after(hc, t);
    if (k.silent) env_.set("PSX_RB_HC_SILENT", k.silent);
    else env_.unset("PSX_RB_HC_SILENT");
    psx_netplay_rb_driver_env_reload();
    g_rbc.rewind_cooldown_until = k.cooldown ? sim + 100 : 0;
    // The prediction held from t up to past the scrub's reach.
    for (uint32_t u = t; u <= end + 2; u++) predict(u, k.pred);
    ASSERT_TRUE(peer_sends(t, k.wire, k.length)) << k.what;
    const std::string log = reconcile(sim);
    const RbeInputFrame r = row_at(t);
    EXPECT_EQ(r.invented, k.promoted ? 0 : 1) << k.what << log;
    EXPECT_EQ(r.buttons, k.promoted ? k.wire : k.pred) << k.what << log;
    if (k.line) {
      std::string want = k.line;
      for (auto [key, v] : {std::pair<const char*, uint32_t>{"%T", t}, {"%E", end}, {"%S", sim}}) {
        for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, 2, std::to_string(v));
      }
      EXPECT_NE(log.find(want), std::string::npos) << k.what << "\nwant: " << want << "\n" << log;
    } else {
      EXPECT_EQ(log.find("rb wire "), std::string::npos) << k.what << log;
      EXPECT_EQ(log.find("scrub-ahead"), std::string::npos) << k.what << log;
    }
    // A release reaches every invented row up to nine ticks past the
    // current one, and no further.
    const bool scrubbed = k.wire == 0xFFFF && k.pred != 0xFFFF;
    for (uint32_t u = t + 1; u <= end + 2; u++) {
      const RbeInputFrame a = row_at(u);
      const bool reached = scrubbed && u <= end;
      EXPECT_EQ(a.buttons, reached ? k.wire : k.pred) << k.what << " tick " << u;
      EXPECT_EQ(a.invented, reached ? 0 : 1) << k.what << " tick " << u;
    }
  }
  g_rbc.rewind_cooldown_until = 0;
  psx_netplay_rb_driver_env_reload();
}

TEST_F(RbWire, EngineInputRowsComeFromTheirRings) {
  const uint32_t t = 40;
  // Local seat: the driver's own ring, filled from the staged pad.
  const PsxNetPad mine = {0xFFEF, 0x80, 0x80, 0x80, 0x80, 0, 1};
  psx_netplay_stage_local(&mine);
  vnet_session_set_sim_tick(netplay_session(), t);
  ASSERT_TRUE(vnet_session_prepare_local_tip(netplay_session(), t));
  RbeInputFrame out{};
  ASSERT_TRUE(host_get_input_row(nullptr, 0, t, &out));
  EXPECT_EQ(out.buttons, 0xFFEF);
  EXPECT_EQ(out.invented, 0);
  // The other seat: the remote ring.
  ASSERT_TRUE(peer_sends(t, 0xFFBF));
  ASSERT_TRUE(host_get_input_row(nullptr, 1, t, &out));
  EXPECT_EQ(out.buttons, 0xFFBF);
  EXPECT_EQ(row_at(t).buttons, 0xFFBF) << "promoted into the history";
  // A 7-byte wire input is ignored: the history answers.
  predict(t + 1, 0x1234);
  ASSERT_TRUE(peer_sends(t + 1, 0xFFBF, 7));
  ASSERT_TRUE(host_get_input_row(nullptr, 1, t + 1, &out));
  EXPECT_EQ(out.buttons, 0x1234);
  // Nothing at all: an idle row is invented.
  ASSERT_TRUE(host_get_input_row(nullptr, 1, t + 50, &out));
  EXPECT_EQ(out.buttons, 0xFFFF);
  EXPECT_EQ(out.invented, 1);
  psx_netplay_stage_local(nullptr);
}

// The pad trace of the tip: a Start press that reached the tip only through
// the live pad (the tick's pad was already staged) is a tip without a stage;
// one staged first is not. A snapshot load merges the local sample into its
// port, logs the port's continuity and restarts the trace records from the
// sample, so the next equal tip sample logs nothing.
TEST_F(RbWire, TipProduceAndSnapLoadTraces) {
  env_.set("PSX_RB_PAD_TRACE", "1");
  env_.set("PSX_START_BISECT", "1");
  np_diag_env_reload();
  np_diag_cold_reset();
  const PsxNetPad quiet = {0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 1};
  const PsxNetPad start = {0xFFF7, 0x80, 0x80, 0x80, 0x80, 0, 1};
  struct Step {
    const PsxNetPad* stage;  // staged at the tick, then (if set) a later sample
    const PsxNetPad* late;
    const char* want;     // a line that must appear
    const char* refuse;   // a line that must not (null: none)
  };
  const uint32_t t = 60;
  const Step steps[] = {
      {&quiet, &start,
       "tarnwheel: rb pad-trace tip-produce sim=60 wire=60 buttons=ffff\xE2\x86\x92"
       "fff7 START\xE2\x86\x93 path=replay/finish ",
       nullptr},
      {&quiet, nullptr, "tarnwheel: rb pad-trace tip-produce sim=61 wire=61 buttons=fff7\xE2\x86\x92"
       "ffff START\xE2\x86\x91", nullptr},
      {&start, nullptr, "tarnwheel: rb pad-trace stage sim=62 buttons=ffff\xE2\x86\x92"
       "fff7 latch=new START\xE2\x86\x93", "VERDICT tip_without_stage"},
  };
  std::string logs[3];
  for (uint32_t i = 0; i < 3; i++) {
    vnet_session_set_sim_tick(netplay_session(), t + i);
    CaptureStderr();
    psx_netplay_stage_local(steps[i].stage);
    if (steps[i].late) psx_netplay_stage_local(steps[i].late);
    np_rb_produce_local_tip_for_sim(t + i);
    logs[i] = GetCapturedStderr();
    EXPECT_NE(logs[i].find(steps[i].want), std::string::npos) << i << logs[i];
    EXPECT_NE(logs[i].find("path=tip wall_ms="), std::string::npos) << i << logs[i];
    if (steps[i].refuse) {
      EXPECT_EQ(logs[i].find(steps[i].refuse), std::string::npos) << i << logs[i];
    }
  }
  EXPECT_NE(logs[0].find("tarnwheel: rb pad-trace live-only sim=60 (latched)"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("tarnwheel: rb pad-trace VERDICT tip_without_stage sim=60 "), std::string::npos) << logs[0];
  EXPECT_NE(logs[2].find("tarnwheel: rb pad-trace tip-produce sim=62 wire=62 buttons=ffff\xE2\x86\x92"), std::string::npos)
      << logs[2];

  // Snapshot load: the port holds Start released, the staged sample holds
  // it pressed; the last write the trace saw for seat 0 is the seed.
  sio_set_pad_state_slot(0, 0xFFFF);
  CaptureStderr();
  np_pad_trace_sio(0, t + 2, 0xFFFF, 0xFFDF);
  EXPECT_EQ(psx_netplay_on_rb_snap_loaded(), 8);
  EXPECT_EQ(psx_netplay_on_rb_snap_loaded(), 8);  // counters cleared: seed is the port now
  std::string load = GetCapturedStderr();
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFF7);
  EXPECT_NE(load.find("tarnwheel: rb snap-load pad continuity slot=0 sdl=fff7 sample=fff7 seed=ffdf sio=ffff "
                      "merged=fff7\n"),
            std::string::npos)
      << load;
  EXPECT_NE(load.find("tarnwheel: rb snap-load pad continuity slot=0 sdl=fff7 sample=fff7 seed=fff7 sio=fff7 "
                      "merged=fff7\n"),
            std::string::npos)
      << load;
  // The tip record restarted from the sample: the same sample is no edge.
  vnet_session_set_sim_tick(netplay_session(), t + 3);
  CaptureStderr();
  np_rb_produce_local_tip_for_sim(t + 3);
  load = GetCapturedStderr();
  EXPECT_EQ(load.find("tip-produce"), std::string::npos) << load;
  psx_netplay_stage_local(nullptr);
  env_.unset("PSX_RB_PAD_TRACE");
  env_.unset("PSX_START_BISECT");
  np_diag_env_reload();
}

}  // namespace
