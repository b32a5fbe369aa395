// The save and load barriers and the card upload of the netplay driver
// against a bare peer session on 127.0.0.1 that plays the other seat by
// hand: what the peer sees of the host's requests (slots, target ticks,
// nothing at all when refused), what the driver as guest does with a
// peer's probes and blobs, and which digest mismatch ends a delay match.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hooks/session_hooks.h"
#include "devices/sio/memcard.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/hooks/netplay_calls.h"
#include "net/rollback/rbe_hash_confirm.h"
#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_protocol.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/match/psx_netplay_barriers.h"
#include "netplay/match/psx_netplay_cards.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_statesync.h"
#include "tests/netplay/net/bare_peer.h"
#include "tests/support/net_fixtures.h"
#include "tests/support/testsupport.h"
#include "ui/savestate.h"
#include "ui/savestate_hooks.h"

namespace {

using tw_test::Bytes;
using tw_test::TempDir;

void quiet_sample(uint32_t tick, VNetInputFrame* f, void*) {
  *f = VNetInputFrame{};
  f->tick = tick;
  f->length = 8;
  f->payload[0] = f->payload[1] = 0xFF;
  f->valid = 1;
}
void no_publish(uint32_t, const VNetInputFrame*, int, void*) {}

struct Probe {
  uint8_t kind = 0xFF, slot = 0xFF;
  uint32_t size = 0, value = 0;
};

// The driver at `seat` and a bare session at the other seat, both running;
// the card sync done (the peer answers or sends the card probe).
class StateBarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    savestate_configure(dir_.path().c_str(), 0x1234u, 0x80010000u, nullptr, 0);
  }
  void TearDown() override {
    psx_netplay_shutdown();
    if (peer_) vnet_session_destroy(peer_);
    unsetenv("PSX_NET_GUEST_MEMCARD");
  }

  void start(int seat, int delay, int guest_memcard = 0, bool sync_cards = true, int mode = 0) {
    const bare_peer::Addresses at = tw_test::two_free_udp_addresses();
    PsxNetplayConfig c = bare_peer::driver_config(at);
    c.slot = seat;
    c.delay = delay;
    c.guest_memcard = guest_memcard;
    c.mode = mode;
    peer_ = bare_peer::start_peer(at, uint8_t(1 - seat), uint8_t(delay), quiet_sample, no_publish);
    ASSERT_NE(peer_, nullptr);
    ASSERT_EQ(psx_netplay_start(&c), 0);
    psx_netplay_bind_guest_saves();
    ASSERT_TRUE(pump_until([&] { return psx_netplay_is_running() && vnet_session_is_running(peer_); }));
    if (!sync_cards) return;
    if (seat == 0) {
      ASSERT_TRUE(pump_until([&] {
        bare_peer::answer_card_probe(peer_);
        return np_cards_synced() != 0;
      }));
    } else {
      std::vector<uint8_t> blob;
      ASSERT_TRUE(np_build_mc_blob(blob));
      ASSERT_EQ(vnet_session_state_probe(peer_, 2, 0, uint32_t(blob.size()), vnet_checksum(blob.data(), blob.size())),
                0);
      int match = 0;
      ASSERT_TRUE(pump_until([&] { return vnet_session_state_probe_take_reply(peer_, &match) != 0; }));
      vnet_session_state_probe_finish(peer_);
      ASSERT_EQ(match, 1);
      ASSERT_TRUE(np_cards_synced());
    }
  }

  template <class F>
  bool pump_until(F done, int ms = 10000) {
    const uint64_t end = vnet_os_monotonic_ms() + uint64_t(ms);
    while (vnet_os_monotonic_ms() < end) {
      psx_netplay_pump();
      vnet_session_pump(peer_);
      if (done()) return true;
      psx_netplay_wait_recv(1);
    }
    return false;
  }
  // Pumps both sides for a while (nothing should arrive).
  void settle(int ms = 300) { pump_until([] { return false; }, ms); }

  bool peer_probe(Probe* p) {
    return vnet_session_state_probe_pending(peer_, &p->kind, &p->slot, &p->size, &p->value) != 0;
  }
  // The driver's answer to the peer's probe.
  int ask(uint8_t kind, uint8_t slot, uint32_t size, uint32_t value) {
    EXPECT_EQ(vnet_session_state_probe(peer_, kind, slot, size, value), 0);
    int match = -1;
    EXPECT_TRUE(pump_until([&] { return vnet_session_state_probe_take_reply(peer_, &match) != 0; }));
    vnet_session_state_probe_finish(peer_);
    return match;
  }
  // Sends a blob and waits until the driver took it.
  void send(uint8_t kind, uint8_t slot, const Bytes& data) {
    ASSERT_EQ(vnet_session_state_begin(peer_, kind, slot, data.data(), uint32_t(data.size())), 0);
    ASSERT_TRUE(pump_until([&] { return vnet_session_state_take_ready(peer_, nullptr, nullptr, nullptr, nullptr); }));
    vnet_session_state_finish(peer_, 0);
    settle(100);
  }

  std::string slot_path(int slot) {
    char buf[1024];
    EXPECT_TRUE(savestate_slot_path(slot, buf, sizeof buf));
    return buf;
  }

  TempDir dir_;
  VNetSession* peer_ = nullptr;
};

TEST_F(StateBarrier, TheHostsSaveProbeCarriesTheClampedSlotAndTargetTick) {
  struct Case {
    int delay, slot;
    uint8_t want_slot;
    uint32_t want_target;
  } cases[] = {{0, 15, 11, 3}, {4, -3, 0, 6}, {2, 5, 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay) + " slot " + std::to_string(c.slot));
    start(0, c.delay);
    ASSERT_EQ(psx_netplay_sim_tick(), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_netplay_request_save(c.slot), 1);
    EXPECT_EQ(psx_netplay_request_save(c.slot), 1) << "a second request while armed";
    Probe p;
    EXPECT_TRUE(pump_until([&] { return peer_probe(&p); }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.slot, c.want_slot);
    EXPECT_EQ(p.size, 0u);
    EXPECT_EQ(p.value, c.want_target);
    const std::string line = "tarnwheel: netplay save slot=" + std::to_string(c.want_slot) +
                             " — coordinating local writes (target sim=" + std::to_string(c.want_target) +
                             ", now=0)…\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "the second request was taken";
    EXPECT_TRUE(psx_netplay_in_load_barrier());
    psx_netplay_shutdown();
    vnet_session_destroy(peer_);
    peer_ = nullptr;
  }
}

TEST_F(StateBarrier, RequestsThatSendNothing) {
  // Not in a match: the caller saves and loads itself.
  EXPECT_EQ(psx_netplay_request_save(3), 0);
  EXPECT_EQ(psx_netplay_request_load(3), 0);
  // Before the card sync the host's request is taken and dropped.
  start(0, 2, 0, false);
  EXPECT_EQ(psx_netplay_request_save(3), 1);
  Probe p;
  settle();
  EXPECT_TRUE(!peer_probe(&p) || p.kind == 2) << "kind " << int(p.kind);
}

TEST_F(StateBarrier, AGuestSeatNeverStartsABarrier) {
  start(1, 2);
  Bytes junk(4096, 0x5A);
  tw_test::write_file(slot_path(3), junk);
  EXPECT_EQ(psx_netplay_request_save(3), 1);
  EXPECT_EQ(psx_netplay_request_load(3), 1);
  settle();
  EXPECT_EQ(vnet_session_state_probe_take_reply(peer_, nullptr), 0);
  EXPECT_FALSE(psx_netplay_in_load_barrier());
}

TEST_F(StateBarrier, AnIncompatibleHostSlotIsRefusedBeforeAnyMessage) {
  start(0, 2);
  tw_test::write_file(slot_path(4), Bytes(4096, 0x5A));
  testing::internal::CaptureStderr();
  EXPECT_EQ(psx_netplay_request_load(4), 1);
  settle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tarnwheel: netplay load slot=4 refused — "), std::string::npos) << err;
  EXPECT_NE(err.find(" (resave slot 5 with this build)\n"), std::string::npos) << err;
  Probe p;
  EXPECT_FALSE(peer_probe(&p));
  EXPECT_FALSE(psx_netplay_in_load_barrier());
}

TEST_F(StateBarrier, TheGuestAnswersLoadProbes) {
  start(1, 2);
  const Bytes junk(4096, 0x5A);
  tw_test::write_file(slot_path(2), junk);
  const uint32_t sum = vnet_checksum(junk.data(), junk.size());
  struct Case {
    uint8_t slot;
    uint32_t size, value;
    const char* line;
  } cases[] = {
      // Equal to the guest's slot but not loadable: a transfer is asked for.
      {2, uint32_t(junk.size()), sum, "tarnwheel: netplay guest load slot=2 — hash matched but unloadable ("},
      // A slot outside 0..11: dropped with its line.
      {12, uint32_t(junk.size()), sum, "tarnwheel: netplay dropped state probe kind=1 slot=12\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ask(1, c.slot, c.size, c.value), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
  EXPECT_EQ(tw_test::read_file(slot_path(2)), junk);
}

TEST_F(StateBarrier, TransfersTheGuestDoesNotWaitForWriteNothing) {
  start(1, 2);
  const Bytes junk(4096, 0x5A);
  tw_test::write_file(slot_path(2), junk);
  struct Case {
    uint8_t kind, slot;
  } cases[] = {{0, 2}, {1, 2}, {1, 13}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    send(c.kind, c.slot, Bytes(2048, 0x11));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "tarnwheel: netplay dropped state transfer kind=" + std::to_string(c.kind) +
                             " slot=" + std::to_string(c.slot) + " (2048 bytes)\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
  EXPECT_EQ(tw_test::read_file(slot_path(2)), junk);
  EXPECT_FALSE(psx_netplay_consume_load_apply_failed());
}

// A transfer the guest never asked for, which never completes (the peer
// goes quiet after its first burst): dropped and counted at once, so it
// holds no barrier or admission up.
TEST_F(StateBarrier, AnUnaskedTransferThatNeverCompletesIsDroppedAtOnce) {
  start(1, 2);
  const Bytes big(4u << 20, 0x42);
  ASSERT_EQ(vnet_session_state_begin(peer_, 1, 4, big.data(), uint32_t(big.size())), 0);
  vnet_session_pump(peer_);
  testing::internal::CaptureStderr();
  const uint64_t end = vnet_os_monotonic_ms() + 10000;
  while (np_sync_dropped_transfers() == 0 && vnet_os_monotonic_ms() < end) {
    psx_netplay_pump();
    psx_netplay_wait_recv(1);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(np_sync_dropped_transfers(), 1u) << err;
  EXPECT_EQ(vnet_session_state_transfer_id(netplay_session()), 0u);
  EXPECT_NE(err.find("tarnwheel: netplay dropped state transfer kind=1 (4194304 bytes announced) — nobody asked for it (1 dropped)"),
            std::string::npos)
      << err;
  EXPECT_FALSE(psx_netplay_in_load_barrier());
  EXPECT_FALSE(psx_netplay_consume_load_apply_failed());
}

TEST_F(StateBarrier, AReceivedLoadThatIsNoContainerLeavesTheMatchOnce) {
  start(1, 2);
  const Bytes junk(4096, 0x5A);
  tw_test::write_file(slot_path(6), junk);
  const Bytes other(4096, 0x33);
  EXPECT_EQ(ask(1, 6, uint32_t(other.size()), vnet_checksum(other.data(), other.size())), 0);
  EXPECT_TRUE(psx_netplay_in_load_barrier());
  testing::internal::CaptureStderr();
  send(1, 6, other);
  // The queued blob meets the checked container load at the next safe point.
  EXPECT_TRUE(savestate_pending());
  CPUState cpu{};
  savestate_poll(&cpu, 0);
  settle(200);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tarnwheel: netplay load slot=6 — apply failed"), std::string::npos) << err;
  EXPECT_EQ(psx_netplay_consume_load_apply_failed(), 1);
  EXPECT_EQ(psx_netplay_consume_load_apply_failed(), 0);
  EXPECT_FALSE(psx_netplay_in_load_barrier());
}

// The host applies its load and stands still, confirming no further tick:
// the guest's queued load still gets the frames that reach its safe point,
// and they move no tick (the load throws them away).
TEST_F(StateBarrier, AQueuedLoadRunsToItsSafePointWhileThePeerConfirmsNothing) {
  start(1, 2);
  const Bytes other(4096, 0x33);
  EXPECT_EQ(ask(1, 6, uint32_t(other.size()), vnet_checksum(other.data(), other.size())), 0);
  send(1, 6, other);
  ASSERT_TRUE(savestate_pending());
  const uint32_t tick = psx_netplay_sim_tick();
  for (int frame = 0; frame < 3; frame++) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(psx_netplay_poll_admit(), 1) << "the queued load waits for the peer's confirmation";
    psx_netplay_finish_frame();
    EXPECT_EQ(psx_netplay_sim_tick(), tick);
  }
  testing::internal::CaptureStderr();
  CPUState cpu{};
  savestate_poll(&cpu, 0);  // the safe point: the blob is no container
  settle(200);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(psx_netplay_consume_load_apply_failed(), 1);
  EXPECT_FALSE(psx_netplay_in_load_barrier());
}

TEST_F(StateBarrier, AHostWithoutGuestCardsIgnoresAnUploadAndStillProbes) {
  start(0, 2, 0, false);
  testing::internal::CaptureStderr();
  Bytes upload(0x20004, 0);
  upload[0] = 1;
  send(5, 1, upload);
  Probe p;
  const bool probed = pump_until([&] { return peer_probe(&p); }, 3000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tarnwheel: netplay ignoring MEMCARD upload from seat 1 (guest_memcard=0)\n"), std::string::npos)
      << err;
  EXPECT_TRUE(probed);
  EXPECT_EQ(p.kind, 2);
}

TEST_F(StateBarrier, AHostTakesAGuestsUpload) {
  struct Case {
    Bytes upload;
    const char* line;
  } cases[] = {
      {Bytes(4, 0), "tarnwheel: netplay MEMCARD upload — seat 1 has no card; using host cards\n"},
      {Bytes(0x20003, 1), "tarnwheel: netplay dropped state transfer kind=5 slot=1 (131075 bytes)\n"},
  };
  for (const Case& c : cases) {
    start(0, 2, 1, false);
    EXPECT_EQ(np_cards_settled(), 0);
    testing::internal::CaptureStderr();
    send(5, 1, c.upload);
    Probe p;
    const bool probed = pump_until([&] { return peer_probe(&p); }, 1500);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Only a well-formed upload settles the cards and lets the host probe.
    const bool well_formed = c.upload.size() == 4;
    EXPECT_EQ(probed, well_formed);
    if (probed) {
      EXPECT_EQ(p.kind, 2);
    }
    psx_netplay_shutdown();
    vnet_session_destroy(peer_);
    peer_ = nullptr;
  }
}

}  // namespace

namespace {

Bytes card_image(uint8_t mark) {
  Bytes b(MEMCARD_SIZE);
  memcard_format(b.data());
  for (size_t i = 8192; i < 8192 + 256; i++) b[i] = mark;
  return b;
}

// A guest bringing its own card: it uploads its slot-1 card, and only when
// the host's slot 2 turns out to be that card does the match's card go back
// into the guest's file.
TEST_F(StateBarrier, AGuestsUploadedCardGoesBackOnlyWhenTheHostPlayedIt) {
  const Bytes mine = card_image(0x41), host_card = card_image(0x42), other = card_image(0x43);
  Bytes written = mine;
  for (size_t i = 9000; i < 9100; i++) written[i] = 0x77;  // what the match writes into it
  struct Case {
    const Bytes* slot2;
    bool write_in_match;
    const char* sync_line;
    const char* end_line;
    const Bytes* file_after;
  } cases[] = {
      {&other, true, "tarnwheel: netplay guest card — the host's slot 2 is not the card this seat uploaded",
       "tarnwheel: netplay guest card — the match never received this seat's card; ", &mine},
      {&mine, true, nullptr, "tarnwheel: netplay guest card — the match wrote to your card; carried back to ",
       &written},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::filesystem::path own = dir_ / ("own" + std::to_string(n++));
    std::filesystem::create_directories(own);
    tw_test::write_file(own / "card1.mcd", mine);
    memcard_rebind_path(0, (own / "card1.mcd").c_str());
    memcard_rebind_path(1, nullptr);
    memcard_reload_bound();
    testing::internal::CaptureStderr();
    start(1, 2, 1, false);
    uint8_t kind = 0, slot = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(pump_until([&] { return vnet_session_state_take_ready(peer_, &kind, &slot, &data, &size) != 0; }));
    EXPECT_EQ(kind, 5);
    EXPECT_EQ(slot, 1);
    ASSERT_EQ(size, 0x20004u);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(Bytes(data + 4, data + size), mine);
    vnet_session_state_finish(peer_, 0);
    settle(100);
    Bytes blob(0x40004, 0);
    blob[0] = blob[1] = 1;
    std::copy(host_card.begin(), host_card.end(), blob.begin() + 4);
    std::copy(c.slot2->begin(), c.slot2->end(), blob.begin() + 4 + MEMCARD_SIZE);
    send(2, 0, blob);
    ASSERT_TRUE(pump_until([] { return np_cards_synced() != 0; }));
    if (c.write_in_match) {
      Bytes now(MEMCARD_SIZE);
      ASSERT_EQ(memcard_export_raw(1, now.data()), 0);
      for (size_t i = 9000; i < 9100; i++) now[i] = 0x77;
      ASSERT_EQ(memcard_import_raw(1, now.data()), 0);
    }
    psx_netplay_shutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.sync_line) {
      EXPECT_NE(err.find(c.sync_line), std::string::npos) << err;
    }
    EXPECT_NE(err.find(c.end_line), std::string::npos) << err;
    EXPECT_EQ(tw_test::read_file(own / "card1.mcd"), *c.file_after);
    vnet_session_destroy(peer_);
    peer_ = nullptr;
  }
  memcard_rebind_path(0, nullptr);
  memcard_rebind_path(1, nullptr);
}

// A rollback guest replays an episode when the host's save comes, and its
// replay already stands past the save's target tick. The replay runs on to
// its tip (the host's side of the episode waits on it), nothing is saved
// from a replayed frame, and the guest saves on its first live tick after
// the episode; the hash probe then gives it the host's file. Having saved,
// it holds its live run but not an episode's replay.
TEST_F(StateBarrier, AGuestReplayingPastTheTargetFinishesTheEpisodeThenSavesAndTakesTheHostsFile) {
  start(1, 2, 0, true, 1);
  VNetRollbackEpisode ep{};
  ep.epoch_id = 8;
  ep.mismatch_tick = 17;
  ep.load_tick = 16;
  ep.target_tick = 26;
  ep.corrected_seat = 0;
  vnet_rb_begin_episode(g_rbc.rb, &ep);
  vnet_rb_set_phase(g_rbc.rb, VNET_RB_REPLAY);
  VNetSession* guest = netplay_session();
  vnet_session_set_sim_tick(guest, 20);
  testing::internal::CaptureStderr();
  ASSERT_EQ(vnet_session_state_probe(peer_, kNpKindSave, 3, 0, 18), 0);
  ASSERT_TRUE(pump_until([] { return np_sync_state() == kNpBarrierSaveArmed; }));
  // The replayed frames 20..23: each is admitted, and its safe point takes
  // no save.
  CPUState cpu{};
  cpu.pc = 0x80010200u;
  for (uint32_t t = 20; t < 24; t++) {
    vnet_session_set_sim_tick(guest, t);
    g_rbc.needs_advance = 1;
    ASSERT_EQ(psx_netplay_poll_admit(), 1) << "the save barrier holds the replay at tick " << t;
    savestate_poll(&cpu, cpu.pc);
    psx_netplay_finish_frame();
    EXPECT_FALSE(savestate_slot_exists(3)) << "saved from replayed tick " << t;
  }
  // The episode ends; the live run goes on at 27 with the host's input at
  // hand. The host stands on its save at 18 and confirms no later tick: the
  // frame that takes the guest's save is admitted as any live tick.
  vnet_rb_set_phase(g_rbc.rb, VNET_RB_IDLE);
  g_rbc.needs_advance = 0;
  vnet_session_set_sim_tick(guest, 27);
  for (uint32_t t = 20; t <= 27; t++) {
    vnet_session_set_sim_tick(peer_, t);
    ASSERT_TRUE(vnet_session_prepare_local_tip(peer_, t));
  }
  VNetInputFrame f{};
  ASSERT_TRUE(pump_until([&] { return vnet_session_peek_remote_input(guest, 0, 27, &f) != 0; }));
  ASSERT_EQ(psx_netplay_poll_admit(), 1) << "the frame that takes the save";
  ASSERT_TRUE(savestate_pending());
  savestate_poll(&cpu, cpu.pc);
  psx_netplay_finish_frame();
  int match = -1;
  ASSERT_TRUE(pump_until([&] { return vnet_session_state_probe_take_reply(peer_, &match) != 0; }));
  vnet_session_state_probe_finish(peer_);
  EXPECT_EQ(match, 1);
  // Saved, the guest's live run stands still until the barrier ends; an
  // episode that opens meanwhile still replays (the host's side of it waits
  // on those ticks).
  EXPECT_EQ(psx_netplay_sim_tick(), 28u);
  EXPECT_EQ(psx_netplay_poll_admit(), 0);
  ep.epoch_id = 9;
  ep.mismatch_tick = 25;
  ep.load_tick = 24;
  ep.target_tick = 27;
  vnet_rb_begin_episode(g_rbc.rb, &ep);
  vnet_rb_set_phase(g_rbc.rb, VNET_RB_REPLAY);
  vnet_session_set_sim_tick(guest, 25);
  g_rbc.needs_advance = 1;
  EXPECT_EQ(psx_netplay_poll_admit(), 1) << "the save barrier holds the replay after the save";
  psx_netplay_finish_frame();
  vnet_rb_set_phase(g_rbc.rb, VNET_RB_IDLE);
  g_rbc.needs_advance = 0;
  vnet_session_set_sim_tick(guest, 28);
  EXPECT_EQ(psx_netplay_poll_admit(), 0) << "after its save the live run stands still";
  // The host saved tick 18: its file differs and travels to the guest.
  Bytes host(8192);
  for (size_t i = 0; i < host.size(); i++) host[i] = uint8_t(i * 7 + 3);
  EXPECT_EQ(ask(kNpKindSave, 3, uint32_t(host.size()), vnet_checksum(host.data(), host.size())), 0);
  send(kNpKindSave, 3, host);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tarnwheel: netplay guest save slot=3 — staging @ sim=27 (target=18)\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find(" — staging @ "), err.rfind(" — staging @ ")) << "staged twice: " << err;
  EXPECT_NE(err.find("tarnwheel: netplay guest save slot=3 — synced (8192 bytes)\n"), std::string::npos) << err;
  EXPECT_EQ(tw_test::read_file(slot_path(3)), host);
  EXPECT_FALSE(psx_netplay_in_load_barrier());
}

// ---- Which digest mismatch ends a delay match. This machine's digests go
// straight into the comparison, the peer's come over the wire.

uint32_t run_digest(uint32_t run, uint32_t tick) { return run * 0x9E3779B9u ^ (tick * 2654435761u + 1); }

class DelayDivergence : public StateBarrier {
 protected:
  // This machine runs ticks first..last of `run` (its tick moves on) and
  // the peer's digests of them arrive, before this machine's own when
  // `peer_ahead`; from `differs` on the peer's differ.
  void play(uint32_t run, uint32_t first, uint32_t last, bool peer_ahead, uint32_t differs = ~0u) {
    RbeHashConfirm* hc = psx_netplay_hash_confirm();
    for (uint32_t t = first; t <= last; t++) {
      vnet_session_set_sim_tick(netplay_session(), t);
      const uint32_t theirs = t >= differs ? run_digest(run, t) ^ 1 : run_digest(run, t);
      if (peer_ahead) peer_says(t, theirs);
      rbe_hc_note_local(hc, t, run_digest(run, t));
      np_check_core_diverge();
      if (!peer_ahead) peer_says(t, theirs);
    }
  }
  // The peer's digest of `tick` arrives and is compared; `kept` false: the
  // driver is expected to drop it.
  void peer_says(uint32_t tick, uint32_t digest, bool kept = true) {
    ASSERT_EQ(vnet_session_send_rb_frame_commit(peer_, tick, digest), 0);
    const auto held = [&] {
      uint32_t d = 0;
      return rbe_hc_peer_digest(psx_netplay_hash_confirm(), tick, &d) && d == digest;
    };
    if (kept) {
      ASSERT_TRUE(pump_until(held)) << tick;
    } else {
      settle(30);
      EXPECT_FALSE(held()) << tick;
    }
  }
  bool diverged(uint32_t* tick = nullptr, uint32_t* local = nullptr, uint32_t* remote = nullptr) {
    return psx_netplay_diverged(tick, local, remote) != 0;
  }
  // The match ended on tick `tick` of `run`: this machine's digest against
  // the peer's, which differs from it in its lowest bit.
  void expect_diverged_at(uint32_t tick, uint32_t run, const std::string& log) {
    uint32_t at = 0, local = 0, remote = 0;
    ASSERT_TRUE(diverged(&at, &local, &remote)) << log;
    EXPECT_EQ(at, tick);
    EXPECT_EQ(local, run_digest(run, tick));
    EXPECT_EQ(remote, run_digest(run, tick) ^ 1);
  }
};

TEST_F(DelayDivergence, OnlyAMismatchAfterTheLastLoadEndsTheMatch) {
  start(1, 2);
  testing::internal::CaptureStderr();
  // The run before the load agrees; this machine runs a few ticks further
  // into it than the peer before both load.
  play(1, 0, 99, false);
  for (uint32_t t = 100; t <= 104; t++) rbe_hc_note_local(psx_netplay_hash_confirm(), t, run_digest(1, t));
  EXPECT_FALSE(diverged());
  // The agreed load: both restart from tick 0. The peer's last digests of
  // the old run (its own frames to the load's safe point) arrive after it,
  // and in the new run the peer is a tick ahead: its digests meet this
  // machine's old ones under the same tick numbers.
  np_commit_load_sync();
  for (uint32_t t = 100; t <= 104; t++) peer_says(t, run_digest(1, t) ^ 0x5A, false);
  play(2, 0, 120, true);
  EXPECT_FALSE(diverged());
  // A tick of this run that differs ends the match.
  play(2, 121, 123, true, 121);
  expect_diverged_at(121, 2, testing::internal::GetCapturedStderr());
}

// In rollback a mismatch is left to the episodes to heal; only once an
// FMV's desync hold ran out with the cores still apart does it end the
// match, with the first tick that differs.
TEST_F(DelayDivergence, InRollbackOnlyAnFmvHoldThatRanOutEndsTheMatch) {
  start(1, 2, 0, true, 1);
  testing::internal::CaptureStderr();
  play(1, 0, 30, false);
  play(1, 31, 140, true, 31);
  EXPECT_FALSE(diverged());
  g_rbm.desync_unhealed = 1;
  play(1, 141, 142, true, 31);
  expect_diverged_at(31, 1, testing::internal::GetCapturedStderr());
}

TEST_F(DelayDivergence, NoMismatchEndsTheMatchWhileALoadIsUnderWay) {
  start(1, 2);
  testing::internal::CaptureStderr();
  play(1, 0, 20, false);
  // The host's load the guest lacks: it waits for the blob, and what the
  // peers run until they resume on the load is thrown away.
  EXPECT_EQ(ask(1, 6, 4096, 0x1234u), 0);
  ASSERT_TRUE(psx_netplay_in_load_barrier());
  play(1, 21, 30, false, 25);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(diverged()) << log;
}

}  // namespace
