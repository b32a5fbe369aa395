// The netplay driver without a peer: the start block's environment, start's
// refusals and clamps, and how a received frame becomes a pad.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/hooks/session_hooks.h"
#include "host/startup/front_calls.h"
#include "host/frame/present_hooks.h"
#include "netplay/session/psx_netplay.h"
#include "tests/host/host_env.h"

namespace {

// Cleared before each case so that only the one variable under test is set; a value from the shell
// would otherwise decide fields the case expects at their defaults.
const char* const kVars[] = {"PSX_NETPLAY",          "PSX_NET_SLOT",           "PSX_NET_SLOTS",
                             "PSX_NET_INPUT_PLAYER", "PSX_NET_DELAY",          "PSX_NET_PREDICTION",
                             "PSX_NET_SESSION_ID",   "PSX_NET_BIND",           "PSX_NET_PEER",
                             "PSX_NET_TRANSPORT",    "PSX_NET_FORCE_TURN",     "PSX_NET_MODE",
                             "PSX_NET_GUEST_MEMCARD", "PSX_NET_HOST_SPECTATES"};

// Each case reads its field through a function that returns text, so integers, the unsigned
// session id and the bind string can share one table and one comparison.
struct EnvCase {
  const char* var;
  const char* value;
  std::string (*field)(const PsxNetplayConfig&);
  std::string expect;
};

std::string I(int v) { return std::to_string(v); }

TEST(NetplayConfig, DefaultsAndEnvironment) {
  PsxNetplayConfig c;
  // A stale value goes in first, to show that the defaults overwrite the whole structure and do
  // not rely on a zeroed one.
  c.enabled = 7;
  psx_netplay_config_defaults(&c);
  EXPECT_EQ(c.enabled, 0);
  EXPECT_EQ(c.slots, 2);
  EXPECT_EQ(c.input_player, -1);
  EXPECT_EQ(c.delay, 2);
  EXPECT_EQ(c.prediction, 4);
  EXPECT_EQ(c.session_id, 1u);
  EXPECT_STREQ(c.bind, "0.0.0.0:7777");
  for (int p : c.port_of_slot) EXPECT_EQ(p, 0);

  // Eighty characters are cut to 63, leaving room for the terminator. The string is a named local
  // because the table keeps only its c_str pointer, which has to stay valid through the loop.
  const std::string long_bind(80, 'b');
  // Spelling matters: "rb" and "ICE" are recognised, while the mixed-case "Rb" and "Ice" leave the
  // default. The session id 4000000000 lies above the signed 32-bit maximum of 2147483647, so it
  // shows that the value is read as unsigned.
  const EnvCase cases[] = {
      {"PSX_NETPLAY", "0", [](const PsxNetplayConfig& k) { return I(k.enabled); }, "0"},
      {"PSX_NETPLAY", "", [](const PsxNetplayConfig& k) { return I(k.enabled); }, "0"},
      {"PSX_NETPLAY", "yes", [](const PsxNetplayConfig& k) { return I(k.enabled); }, "1"},
      {"PSX_NET_MODE", "rb", [](const PsxNetplayConfig& k) { return I(k.mode); }, "1"},
      {"PSX_NET_MODE", "Rb", [](const PsxNetplayConfig& k) { return I(k.mode); }, "0"},
      {"PSX_NET_TRANSPORT", "ICE", [](const PsxNetplayConfig& k) { return I(k.transport); }, "1"},
      {"PSX_NET_TRANSPORT", "lan", [](const PsxNetplayConfig& k) { return I(k.transport); }, "2"},
      {"PSX_NET_TRANSPORT", "Ice", [](const PsxNetplayConfig& k) { return I(k.transport); }, "0"},
      {"PSX_NET_BIND", long_bind.c_str(), [](const PsxNetplayConfig& k) { return std::string(k.bind); },
       std::string(63, 'b')},
      {"PSX_NET_GUEST_MEMCARD", "", [](const PsxNetplayConfig& k) { return I(k.guest_memcard); }, "0"},
      {"PSX_NET_GUEST_MEMCARD", "0", [](const PsxNetplayConfig& k) { return I(k.guest_memcard); }, "0"},
      {"PSX_NET_GUEST_MEMCARD", "2", [](const PsxNetplayConfig& k) { return I(k.guest_memcard); }, "1"},
      {"PSX_NET_SLOT", "x", [](const PsxNetplayConfig& k) { return I(k.slot); }, "0"},
      {"PSX_NET_SLOT", "1", [](const PsxNetplayConfig& k) { return I(k.slot); }, "1"},
      {"PSX_NET_SESSION_ID", "4000000000", [](const PsxNetplayConfig& k) { return std::to_string(k.session_id); },
       "4000000000"},
  };
  for (const EnvCase& k : cases) {
    tw_test::EnvGuard env;
    for (const char* v : kVars) env.unset(v);
    env.set(k.var, k.value);
    // c is shared by all passes, so the defaults are restored each time; a transport set by one
    // case would otherwise still be there in the next.
    psx_netplay_config_defaults(&c);
    psx_netplay_apply_env(&c);
    EXPECT_EQ(k.field(c), k.expect) << k.var << "=" << k.value;
  }
}

PsxNetplayConfig lan_config() {
  PsxNetplayConfig c;
  psx_netplay_config_defaults(&c);
  c.enabled = 1;
  snprintf(c.bind, sizeof c.bind, "127.0.0.1:0");
  // Not a loopback peer: the test process is not pinned to half the cores.
  snprintf(c.peer, sizeof c.peer, "192.0.2.1:9");
  return c;
}

TEST(NetplayStart, RefusalsClampsAndSeats) {
  // A missing configuration and one that is not enabled are refused with the same code, -1.
  EXPECT_EQ(psx_netplay_start(nullptr), -1);
  PsxNetplayConfig c = lan_config();
  c.enabled = 0;
  EXPECT_EQ(psx_netplay_start(&c), -1);

  struct Case {
    int spectator, relay, delay, mode;
    const char* bind;
    int rc, local_seat, committed_delay;
  };
  // With two seats a spectator's relay slot must be 2 or more, so 1 is refused and 2 becomes the
  // local seat. Delay 25 is cut to 20. In rollback mode a delay of 3 is raised to 5, yet 0 is kept
  // as it is. The last row binds to an address this machine is not expected to own and gets its
  // own code, -3.
  const Case cases[] = {
      {1, 1, 2, 0, "127.0.0.1:0", -1, -1, 0},          // relay seat below the seat count
      {1, 2, 2, 0, "127.0.0.1:0", 0, 2, 2},            // a spectator sits past the seats
      {0, 0, 25, 0, "127.0.0.1:0", 0, 0, 20},          // delay clamped
      {0, 0, 3, 1, "127.0.0.1:0", 0, 0, 5},            // rollback floor
      {0, 0, 0, 1, "127.0.0.1:0", 0, 0, 0},            // rollback with no delay stays at 0
      {0, 0, 2, 0, "192.0.2.77:4000", -3, -1, 0},      // cannot bind
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.spectator) + " " + std::to_string(k.relay) + " " + std::to_string(k.delay));
    c = lan_config();
    c.spectator = k.spectator;
    c.relay_slot = k.relay;
    c.delay = k.delay;
    c.mode = k.mode;
    snprintf(c.bind, sizeof c.bind, "%s", k.bind);
    EXPECT_EQ(psx_netplay_start(&c), k.rc);
    // A refused start must leave nothing half open: the driver reports inactive and the local slot
    // is -1. The session is looked at only after a successful start.
    EXPECT_EQ(psx_netplay_active(), k.rc == 0 ? 1 : 0);
    EXPECT_EQ(psx_netplay_local_slot(), k.local_seat);
    if (k.rc == 0) {
      EXPECT_EQ(vnet_session_committed_delay(netplay_session()), k.committed_delay);
      EXPECT_STREQ(psx_netplay_transport_name(), "lan");
    }
    psx_netplay_shutdown();
    psx_netplay_shutdown();  // twice is harmless
    // The state is checked after the second shutdown, so the next case starts from a stopped
    // driver.
    EXPECT_EQ(psx_netplay_active(), 0);
    EXPECT_STREQ(psx_netplay_transport_name(), "none");
  }
}

TEST(NetplayPads, FramesBecomePads) {
  struct Case {
    uint8_t valid, length;
    uint8_t payload[8];
    PsxNetPad expect;
  };
  // The first two payload bytes hold the buttons with the low byte first, so 34 12 reads as
  // 0x1234. Sticks rest at 128: 110 and 151 are 18 and 23 away and snap to the centre, while 10
  // and 200 lie far outside the dead zone and are kept. With byte 6 at zero the pad is digital and
  // all four axes are centred.
  const Case cases[] = {
      {1, 8, {0x34, 0x12, 10, 200, 110, 151, 1, 1}, {0x1234, 10, 200, 128, 128, 1, 1}},  // dead zone snaps
      {1, 8, {0x34, 0x12, 10, 200, 110, 151, 0, 1}, {0x1234, 128, 128, 128, 128, 0, 1}},  // digital: centred
      {1, 7, {0x34, 0x12, 10, 200, 110, 151, 1, 1}, {0xFFFF, 128, 128, 128, 128, 1, 1}},  // short: quiet pad
      {0, 8, {0x34, 0x12, 10, 200, 110, 151, 1, 1}, {0xFFFF, 128, 128, 128, 128, 1, 1}},  // not valid: quiet
  };
  for (const Case& k : cases) {
    VNetInputFrame f{};
    f.valid = k.valid;
    f.length = k.length;
    memcpy(f.payload, k.payload, 8);
    PsxNetPad p = netplay_decode_pad(&f);
    // The whole structure is compared, so a wrong value in a field that the failure message does
    // not print is caught too.
    EXPECT_EQ(memcmp(&p, &k.expect, sizeof p), 0) << int(k.length) << " " << int(k.valid) << " " << std::hex
                                                  << p.buttons << " " << int(p.left_x) << " " << int(p.right_x);
  }
  PsxNetPad quiet = netplay_decode_pad(nullptr);
  // Buttons are active low: with all bits set nothing is pressed. A null frame is accepted and
  // gives the same quiet pad.
  EXPECT_EQ(quiet.buttons, 0xFFFF);

  // The local frame carries the staged pad, normalised; without one, the
  // quiet analog pad.
  psx_netplay_stage_local(nullptr);
  VNetInputFrame out{};
  netplay_host_sample_local(9, &out, nullptr);
  EXPECT_EQ(out.tick, 9u);
  EXPECT_EQ(out.length, 8);
  EXPECT_EQ(out.payload[0], 0xFF);
  EXPECT_EQ(out.payload[6], 1);
  EXPECT_EQ(out.payload[7], 1);
  // 140 is only 12 from the centre and has to leave as 128, while 20 passes unchanged. This shows
  // that the dead zone is applied on the way out as well as on decoding.
  PsxNetPad staged = {0xFFF7, 140, 20, 0x80, 0x80, 1, 0};
  psx_netplay_stage_local(&staged);
  netplay_host_sample_local(10, &out, nullptr);
  // The low byte goes first, so 0xFFF7 starts with F7, mirroring the decoder.
  EXPECT_EQ(out.payload[0], 0xF7);
  EXPECT_EQ(out.payload[2], 128);
  EXPECT_EQ(out.payload[3], 20);
  // The staged pad outlives the call that set it. Clearing it keeps it out of tests that run later
  // in the same process.
  psx_netplay_stage_local(nullptr);
}

}  // namespace

namespace {

// ICE's STUN and TURN ports from the environment: junk, empty or out of range
// keep the defaults; the TURN password is never printed.
// A loopback peer's half of the processors, within the processors the user
// left this process; an empty intersection pins nothing.
TEST(NetplayStart, LoopbackPinningKeepsTheInheritedMask) {
  // The processors are split by their total number: with 8, seat 0 gets 0 to 3 and seat 1 gets 4
  // to 7, and that half is then cut down to the inherited set. For seat 1 an inherited {3, 4}
  // leaves {4}, while {0, 1} leaves nothing, so the answer is false. Three processors are too few
  // to split.
  struct Case {
    const char* name;
    std::vector<int> inherited;
    long cpus;
    int seat;
    bool pins;
    std::vector<int> want;
  } cases[] = {
      {"all allowed, host", {0, 1, 2, 3, 4, 5, 6, 7}, 8, 0, true, {0, 1, 2, 3}},
      {"all allowed, guest", {0, 1, 2, 3, 4, 5, 6, 7}, 8, 1, true, {4, 5, 6, 7}},
      {"taskset to two of the host's half", {1, 2}, 8, 0, true, {1, 2}},
      {"straddling both halves", {3, 4}, 8, 1, true, {4}},
      {"only the other half allowed", {0, 1}, 8, 1, false, {}},
      {"too few processors", {0, 1, 2}, 3, 0, false, {}},
  };
  for (const Case& c : cases) {
    // out is deliberately not cleared here. It is read back even when the function answers false,
    // and the empty expectation then holds only if the function clears the set itself.
    cpu_set_t inherited, out;
    CPU_ZERO(&inherited);
    for (int cpu : c.inherited) CPU_SET(cpu, &inherited);
    EXPECT_EQ(netplay_loopback_cpus(&inherited, c.cpus, c.seat, &out), c.pins) << c.name;
    std::vector<int> got;
    // The scan goes past the eight processors of the largest case, so a bit set beyond the
    // machine's range would be noticed.
    for (int cpu = 0; cpu < 16; cpu++)
      if (CPU_ISSET(cpu, &out)) got.push_back(cpu);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(NetplayStart, IcePortsAndSecret) {
  struct Case {
    const char* stun_port;
    const char* turn_port;
    const char* line;
  };
  // A port has to be a whole number from 1 to 65535. Zero, a negative number, 70000 and a number
  // too long for an integer each fall back to the default, 19302 for STUN and 3478 for TURN, and a
  // bad value for one does not disturb the other.
  const Case cases[] = {
      {"5000", "5001", "stun=127.0.0.1:5000 turn=127.0.0.1:5001 user=alice"},
      {"x", "", "stun=127.0.0.1:19302 turn=127.0.0.1:3478 user=alice"},
      {"70000", "-3", "stun=127.0.0.1:19302 turn=127.0.0.1:3478 user=alice"},
      {"0", "99999999999999999999", "stun=127.0.0.1:19302 turn=127.0.0.1:3478 user=alice"},
  };
  for (const Case& k : cases) {
    tw_test::EnvGuard env;
    env.unset("PSX_NET_FORCE_TURN");
    env.set("PSX_NET_STUN_HOST", "127.0.0.1");
    env.set("PSX_NET_STUN_PORT", k.stun_port);
    env.set("PSX_NET_TURN_HOST", "127.0.0.1");
    env.set("PSX_NET_TURN_PORT", k.turn_port);
    env.set("PSX_NET_TURN_USER", "alice");
    env.set("PSX_NET_TURN_PASS", "s3cret-pass");
    PsxNetplayConfig c;
    psx_netplay_config_defaults(&c);
    c.enabled = 1;
    c.transport = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The result is not checked, because only the printed text matters here. Shutdown also runs
    // while the output is captured, so anything it prints is searched for the password too.
    psx_netplay_start(&c);
    psx_netplay_shutdown();
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(k.line), std::string::npos) << out;
    // Both streams are searched, and only for the start of the password, so that a shortened copy
    // would be found as well.
    EXPECT_EQ((out + err).find("s3cret"), std::string::npos);
  }
}

}  // namespace
