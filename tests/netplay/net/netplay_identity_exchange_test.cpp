// What the two peers play, compared before the first tick: the driver
// against a bare peer session on 127.0.0.1 that answers with its own text.
// The same disc and build admit tick 0; another disc image (same table of
// contents, another checksum), another code generator or another program
// size hold the start and name what differs; a front end that names no
// disc keeps the old start (no exchange, nothing waited for).
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "core/hooks/session_hooks.h"
#include "host/startup/front_calls.h"
#include "host/hooks/netplay_calls.h"
#include "net/platform/vnet_platform.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/match/psx_netplay_identity.h"
#include "tests/netplay/net/bare_peer.h"
#include "tests/support/net_fixtures.h"

namespace {

void peer_sample(uint32_t tick, VNetInputFrame* f, void*) {
  f->tick = tick;
  f->length = 8;
  const uint8_t pad[8] = {0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80, 0, 1};
  for (int i = 0; i < 8; i++) f->payload[i] = pad[i];
  f->valid = 1;
}
void peer_publish(uint32_t, const VNetInputFrame*, int, void*) {}

struct Pair {
  VNetSession* peer = nullptr;
  std::string peer_text;  // what the bare peer says it plays ("" : says nothing)
  bool peer_got_text = false;
  uint8_t peer_verdict = 2;  // the driver's answer to the peer's text

  void start() {
    const bare_peer::Addresses at = tw_test::two_free_udp_addresses();
    PsxNetplayConfig c = bare_peer::driver_config(at);
    c.delay = 2;
    peer = bare_peer::start_peer(at, 1, 2, peer_sample, peer_publish);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(psx_netplay_start(&c), 0);
  }
  // The bare peer's side of one step: its text until answered, the card
  // probe answered with a match, its ticks admitted.
  void peer_step() {
    vnet_session_pump(peer);
    char text[1024];
    if (vnet_session_take_modset(peer, text, sizeof text) == 1) {
      peer_got_text = true;
      vnet_session_send_modset_ack(peer, 1, "same");
    }
    uint8_t flag = 0;
    if (vnet_session_take_modset_ack(peer, &flag, text, sizeof text) == 1) peer_verdict = flag;
    if (!peer_text.empty() && vnet_session_is_running(peer) && peer_verdict == 2)
      vnet_session_send_modset(peer, peer_text.c_str());
    bare_peer::answer_card_probe(peer);
    const uint32_t t = vnet_session_sim_tick(peer);
    if (vnet_session_try_admit(peer, t)) vnet_session_advance(peer);
  }
  // Steps both sides until tick 0 is admitted, a mismatch is named or the
  // time runs out; 1 admitted, -1 mismatch, 0 neither.
  int run_to_first_tick(int timeout_ms) {
    const uint64_t end = vnet_os_monotonic_ms() + uint64_t(timeout_ms);
    while (vnet_os_monotonic_ms() < end) {
      const PsxNetPad idle = {0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 1};
      psx_netplay_stage_local(&idle);
      if (psx_netplay_poll_admit()) return 1;
      if (psx_netplay_identity_mismatch(nullptr, 0)) return -1;
      peer_step();
      psx_netplay_wait_recv(1);
    }
    return 0;
  }
  ~Pair() {
    psx_netplay_shutdown();
    vnet_session_destroy(peer);
  }
};

TEST(NetplayIdentityExchange, TheSameGameStartsAndAnotherOneIsNamed) {
  const std::string disc = "TWDM-00001 toc 5ab0 crc 1a2b3c4d";
  psx_netplay_set_disc_identity(disc.c_str());
  std::string ours;
  {
    Pair probe;
    probe.start();
    ours = np_identity_local_text();
  }
  ASSERT_NE(ours.find("disc=" + disc + "\n"), std::string::npos) << ours;
  ASSERT_NE(ours.find("build=codegen "), std::string::npos) << ours;
  ASSERT_NE(ours.find("program="), std::string::npos) << ours;
  auto replaced = [&](const char* key, const std::string& value) {
    std::string t = ours;
    const size_t at = t.find(std::string(key) + "=");
    const size_t end = t.find('\n', at);
    return t.replace(at, (end == std::string::npos ? t.size() : end) - at, std::string(key) + "=" + value);
  };
  struct Case {
    const char* what;
    std::string peer_text;
    int outcome;
    const char* named;  // in the difference line
  } cases[] = {
      {"the same disc and build", ours, 1, ""},
      {"another image with the same TOC", replaced("disc", "TWDM-00001 toc 5ab0 crc 99999999"), -1,
       "disc (local TWDM-00001 toc 5ab0 crc 1a2b3c4d, peer TWDM-00001 toc 5ab0 crc 99999999)"},
      {"another code generator", replaced("build", "codegen 10/00000000"), -1, "build (local codegen "},
      {"another program", replaced("program", "12 bytes"), -1, "program (local "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    p.peer_text = c.peer_text;
    p.start();
    EXPECT_EQ(p.run_to_first_tick(10000), c.outcome);
    // The peer hears what this side plays too (it names the difference on
    // its own side).
    for (const uint64_t end = vnet_os_monotonic_ms() + 5000; !p.peer_got_text && vnet_os_monotonic_ms() < end;) {
      psx_netplay_pump();
      p.peer_step();
      psx_netplay_wait_recv(1);
    }
    EXPECT_TRUE(p.peer_got_text);
    char differs[512] = "";
    EXPECT_EQ(psx_netplay_identity_mismatch(differs, sizeof differs), c.outcome < 0 ? 1 : 0);
    EXPECT_NE(std::string(differs).find(c.named), std::string::npos) << differs;
    if (c.outcome < 0) {
      // Named once: the start stays held, it never admits.
      EXPECT_EQ(psx_netplay_poll_admit(), 0);
    }
  }
  // A peer that never says what it plays holds the start, and the wait is
  // named as such.
  {
    Pair p;
    p.start();
    EXPECT_EQ(p.run_to_first_tick(600), 0);
    char stall[64] = "";
    psx_netplay_admit_wait_info(stall, sizeof stall, nullptr, nullptr);
    EXPECT_STREQ(stall, "identity");
  }
  // No disc named: no exchange, the first tick comes as before.
  psx_netplay_set_disc_identity(nullptr);
  {
    Pair p;
    p.start();
    EXPECT_EQ(p.run_to_first_tick(10000), 1);
    EXPECT_FALSE(p.peer_got_text);
  }
}

TEST(NetplayIdentityExchange, ComparingNamesEveryDifferingPart) {
  char out[512];
  struct Case {
    const char* local;
    const char* peer;
    const char* named;
  } cases[] = {
      {"disc=A\nbuild=B\nprogram=C", "disc=A\nbuild=B\nprogram=C", ""},
      {"disc=A\nbuild=B\nprogram=C", "disc=X\nbuild=B\nprogram=Y", "disc (local A, peer X); program (local C, peer Y)"},
      {"disc=A\nbuild=B\nprogram=C", "", "disc (local A, peer ?); build (local B, peer ?); program (local C, peer ?)"},
      {"disc=A\nbuild=B\nprogram=C", "garbage\n\n=\ndisc", "disc (local A, peer ?); build (local B, peer ?); program (local C, peer ?)"},
  };
  for (const Case& c : cases) {
    np_identity_compare(c.local, c.peer, out, sizeof out);
    EXPECT_STREQ(out, c.named) << c.peer;
  }
}

}  // namespace
