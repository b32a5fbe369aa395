// Two demo products on 127.0.0.1 in a delay-mode match, each with its own
// player-data folder: both start from the host's cards (the guest's own
// files untouched), the demo's card write comes back to the host's file with
// a backup of the card as it was, only the host saves or loads, and both
// land on the same state at the same tick.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/sio/memcard.h"
#include "tests/standin/product_pair.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

using product_pair::Env;

// A formatted card whose directory already names the demo's save, so the
// demo's write in the match changes only the save's contents; `mark` tells
// two players' cards apart.
Bytes player_card(uint8_t mark) {
  Bytes card(MEMCARD_SIZE);
  memcard_format(card.data());
  uint8_t* dir = card.data() + 128;
  for (int i = 0; i < 128; i++) dir[i] = 0;
  dir[0] = 0x51;
  dir[5] = 0x20;
  dir[8] = 0xFF;
  dir[9] = 0xFF;
  const char name[] = "BATWDM-00001DEMO";
  for (int i = 0; name[i]; i++) dir[10 + i] = uint8_t(name[i]);
  uint8_t x = 0;
  for (int i = 0; i < 127; i++) x ^= dir[i];
  dir[127] = x;
  for (size_t i = 8192; i < 8192 + 128; i++) card[i] = mark;
  for (size_t i = 16384; i < 16384 + 4096; i++) card[i] = mark;
  return card;
}

class NetplayBarrierProduct : public product_pair::Peers {
 protected:
  NetplayBarrierProduct() : Peers(7) {}

  // Each peer starts from a card of its own in its saves folder.
  void SetUp() override {
    Peers::SetUp();
    for (int i = 0; i < 2; i++) {
      fs::create_directories(prog_[i] / "saves");
      card_[i] = player_card(uint8_t(0x30 + i));
      write_file(prog_[i] / "saves/card1.mcd", card_[i]);
    }
  }

  // The pads follow the probe's script unless `extra` says otherwise.
  bool start(int i, int frames, const Env& extra = {}) {
    Env env = {{"TW_PROBE_NET_PADS", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return start_peer(i, frames, env, false);
  }

  // Runs one match; both peers end 0.
  void match(int frames, const Env& host_env = {}, const Env& guest_env = {}) {
    ASSERT_TRUE(start(0, frames, host_env));
    ASSERT_TRUE(start(1, frames, guest_env));
    for (int i = 0; i < 2; i++) ASSERT_EQ(peer_[i].wait(180000), 0) << peer_[i].out() << peer_[i].err();
  }

  // The machine digests at each vblank, without the frame number (a loaded
  // state meets the two peers at different frames of their runs).
  std::vector<std::string> digests(int i, const char* after = nullptr) {
    std::vector<std::string> out;
    for (const std::string& l : lines(i, "tick ", after)) out.push_back(l.substr(l.find(' ', 5) + 1));
    return out;
  }

  void expect_same_machines(const char* after = nullptr) {
    const auto a = digests(0, after), b = digests(1, after);
    const size_t n = std::min(a.size(), b.size());
    EXPECT_GE(n, 60u);
    for (size_t k = 0; k < n; k++) ASSERT_EQ(a[k], b[k]) << "frame " << k << (after ? " after " : "") << (after ? after : "");
  }

  std::vector<fs::path> backups(int i) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(prog_[i] / "saves"))
      if (e.path().filename().string().rfind("card1.mcd.pre-netplay-", 0) == 0) out.push_back(e.path());
    return out;
  }

  Bytes card_[2];
};

TEST_F(NetplayBarrierProduct, BothStartWithTheHostsCardsAndTheDemosWriteComesBack) {
  match(240);
  const std::string host = peer_[0].err(), guest = peer_[1].err();
  // The guest played the host's card from its sandbox; its own file is as it was.
  EXPECT_EQ(read_file(prog_[1] / "saves/card1.mcd"), card_[1]);
  EXPECT_NE(guest.find("tarnwheel: netplay guest sandbox -> "), std::string::npos) << guest;
  const Bytes host_after = read_file(prog_[0] / "saves/card1.mcd");
  EXPECT_EQ(read_file(prog_[1] / "saves/netplay/card1.mcd"), host_after) << "the two peers' cards differ";
  EXPECT_EQ(read_file(prog_[0] / "saves/netplay/host_card1.mcd"), host_after);
  // The demo wrote its save in the match: carried back, with a backup of the
  // card as it went in.
  EXPECT_NE(host_after, card_[0]);
  EXPECT_NE(host.find("tarnwheel: netplay host card 1 — the match wrote to your card; carried back to "),
            std::string::npos)
      << host;
  const auto b = backups(0);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(read_file(b[0]), card_[0]);
  EXPECT_TRUE(backups(1).empty());
  expect_same_machines();
}

// The demo makes its save on a card that has none, so the match changes the
// card's directory: still the card that went in, and the save reaches the
// host's own file whether the match ends with a goodbye or a peer that died.
class NetplaySaveProduct : public NetplayBarrierProduct, public ::testing::WithParamInterface<bool> {};

TEST_P(NetplaySaveProduct, ASaveMadeInTheMatchReachesTheHostsCard) {
  const bool killed = GetParam();
  Bytes blank(MEMCARD_SIZE);
  memcard_format(blank.data());
  write_file(prog_[0] / "saves/card1.mcd", blank);
  if (killed) {
    ASSERT_TRUE(start(0, 100000));
    ASSERT_TRUE(start(1, 100000));
    for (int i = 0; i < 2; i++) ASSERT_TRUE(peer_[i].wait_for_output("lockstep armed", 30000)) << peer_[i].out();
    // Well past the demo's save and tick 48, where a silent peer counts.
    for (int waited = 0; lines(0, "tick ").size() < 200 && waited < 60000; waited += 50) usleep(50000);
    ASSERT_GE(lines(0, "tick ").size(), 200u);
    kill(peer_[1].pid(), SIGKILL);
    peer_[1].wait(5000);
    peer_[0].wait(30000);
  } else {
    match(240);
  }
  const std::string host = peer_[0].err();
  const Bytes card = read_file(prog_[0] / "saves/card1.mcd");
  ASSERT_EQ(card.size(), MEMCARD_SIZE) << host;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(card.data() + 64 * 128), 21), "SCTARNWHEEL DEMO SAVE") << host;
  EXPECT_NE(host.find("tarnwheel: netplay host card 1 — the match wrote to your card; carried back to "),
            std::string::npos)
      << host;
  EXPECT_EQ(host.find("no longer holds the card"), std::string::npos) << host;
}

INSTANTIATE_TEST_SUITE_P(Ends, NetplaySaveProduct, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("PeerKilled") : std::string("Goodbye"); });

TEST_F(NetplayBarrierProduct, TheHostsSaveLandsOnBothAtTheSameTick) {
  match(300, {{"TW_PROBE_NET_SAVE", "150:3"}});
  const std::string host = peer_[0].err(), guest = peer_[1].err();
  EXPECT_EQ(lines(0, "netsave ").size(), 1u);
  const fs::path h = host_slot(3), g = guest_slot(3);
  ASSERT_FALSE(h.empty()) << host;
  ASSERT_FALSE(g.empty()) << guest;
  EXPECT_EQ(read_file(h), read_file(g)) << "the two slot files differ";
  // Both took the save at the target tick.
  const auto staging = [](const std::string& err, const char* who) {
    const std::string key = std::string("tarnwheel: netplay ") + who + " save slot=3 — staging @ sim=";
    const size_t at = err.find(key);
    return at == std::string::npos ? std::string() : err.substr(at + key.size(), err.find('\n', at) - at - key.size());
  };
  const std::string hs = staging(host, "host"), gs = staging(guest, "guest");
  EXPECT_FALSE(hs.empty()) << host;
  EXPECT_EQ(hs, gs);
  EXPECT_NE(host.find("tarnwheel: netplay save slot=3 — hashes match, skip transfer"), std::string::npos) << host;
  EXPECT_NE(guest.find("tarnwheel: netplay guest save slot=3 — hashes match, skip transfer"), std::string::npos)
      << guest;
  expect_same_machines();
}

TEST_F(NetplayBarrierProduct, AGuestWithAnotherStateReceivesTheHostsAndBothResumeTogether) {
  match(240, {{"TW_PROBE_NET_SAVE", "120:3"}});
  const Bytes older = read_file(guest_slot(3));
  match(300, {{"TW_PROBE_NET_SAVE", "200:3"}});
  const fs::path h = host_slot(3), g = guest_slot(3);
  ASSERT_NE(read_file(h), older);
  write_file(g, older);  // the guest's slot 3 now holds another state
  match(320, {{"TW_PROBE_NET_LOAD", "100:3"}});
  const std::string host = peer_[0].err(), guest = peer_[1].err();
  EXPECT_NE(host.find("tarnwheel: netplay load slot=3 — transferring "), std::string::npos) << host;
  EXPECT_NE(guest.find("tarnwheel: netplay guest load slot=3 — hash miss, waiting for transfer…"), std::string::npos)
      << guest;
  EXPECT_EQ(read_file(g), read_file(h)) << "the guest's slot does not mirror the host's";
  for (const std::string* err : {&host, &guest})
    EXPECT_NE(err->find("tarnwheel: netplay load slot=3 — peer ready, resuming lockstep"), std::string::npos) << *err;
  ASSERT_EQ(lines(0, "netloaded ").size(), 1u);
  ASSERT_EQ(lines(1, "netloaded ").size(), 1u);
  expect_same_machines("netloaded ");

  // Now both hold the same slot 3: a load needs no transfer.
  match(240, {{"TW_PROBE_NET_LOAD", "100:3"}});
  const std::string host2 = peer_[0].err(), guest2 = peer_[1].err();
  EXPECT_NE(host2.find("tarnwheel: netplay load slot=3 — hashes match, applying…"), std::string::npos) << host2;
  EXPECT_NE(guest2.find("tarnwheel: netplay guest load slot=3 — hashes match, applying…"), std::string::npos)
      << guest2;
  EXPECT_EQ(host2.find("transferring"), std::string::npos) << host2;
  for (const std::string* err : {&host2, &guest2})
    EXPECT_NE(err->find("tarnwheel: netplay load slot=3 — peer ready, resuming lockstep"), std::string::npos) << *err;
  expect_same_machines("netloaded ");
}

// A rollback match: the save lands on both at the same tick, and a load the
// guest lacks travels to it; both land on the same state and resume
// together. The pads stay idle: a guess the link makes wrong is the
// rollback episodes' business, not the barrier's.
TEST_F(NetplayBarrierProduct, InARollbackMatchTheHostsSaveAndLoadLandOnBoth) {
  const Env rb = {{"PSX_NET_MODE", "rb"}, {"TW_PROBE_NET_PADS", "0"}};
  Env save = rb;
  save.push_back({"TW_PROBE_NET_SAVE", "150:3"});
  match(260, save, rb);
  const fs::path h = host_slot(3), g = guest_slot(3);
  ASSERT_FALSE(h.empty()) << peer_[0].err();
  ASSERT_FALSE(g.empty()) << peer_[1].err();
  EXPECT_EQ(read_file(h), read_file(g)) << "the two slot files differ";
  expect_same_machines();

  fs::remove(g);
  Env load = rb;
  load.push_back({"TW_PROBE_NET_LOAD", "100:3"});
  match(300, load, rb);
  const std::string host = peer_[0].err(), guest = peer_[1].err();
  EXPECT_NE(host.find("tarnwheel: netplay load slot=3 — transferring "), std::string::npos) << host;
  EXPECT_EQ(read_file(guest_slot(3)), read_file(h));
  for (const std::string* err : {&host, &guest})
    EXPECT_NE(err->find("tarnwheel: netplay load slot=3 — peer ready, resuming lockstep"), std::string::npos) << *err;
  ASSERT_EQ(lines(0, "netloaded ").size(), 1u);
  ASSERT_EQ(lines(1, "netloaded ").size(), 1u);
  // Both stand on the same loaded machine. The ticks after it run on
  // guesses of the peer's input, which only rollback episodes set right.
  const auto a = digests(0, "netloaded "), b = digests(1, "netloaded ");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(a[0], b[0]);
}

TEST_F(NetplayBarrierProduct, APeerKilledMidTransferLeavesTheOtherThroughTheTimeoutWithFilesWhole) {
  match(200, {{"TW_PROBE_NET_SAVE", "120:3"}});
  const fs::path g = guest_slot(3);
  fs::remove(g);
  // A slow link keeps the blob on its way long enough.
  const Env slow = {{"VNET_SIM_LATENCY_MS", "80"}};
  // The host gives up after 20 s instead of the product's 90: what ends the
  // match is the same barrier timeout, and it comes only after the kill.
  Env host_env = slow;
  host_env.push_back({"TW_PROBE_NET_LOAD", "100:3"});
  host_env.push_back({"TW_PROBE_NET_LOAD_STALL_MS", "20000"});
  ASSERT_TRUE(start(0, 100000, host_env));
  ASSERT_TRUE(start(1, 100000, slow));
  bool waiting = false;
  for (int waited = 0; !waiting && waited < 90000; waited += 20) {
    waiting = peer_[1].err().find("tarnwheel: netplay guest load slot=3 — hash miss, waiting for transfer") !=
              std::string::npos;
    if (!waiting) usleep(20000);
  }
  ASSERT_TRUE(waiting) << peer_[1].err();
  ASSERT_EQ(peer_[0].err().find("timeout"), std::string::npos) << peer_[0].err();
  kill(peer_[1].pid(), SIGKILL);
  peer_[1].wait(5000);
  EXPECT_EQ(peer_[0].wait(150000), 1) << peer_[0].err();
  const std::string host = peer_[0].err();
  EXPECT_NE(host.find("tarnwheel: netplay state barrier timeout sim="), std::string::npos) << host;
  // The guest's slot never became a half-written file, and no temporary file
  // is left beside the players' files.
  EXPECT_FALSE(fs::exists(g));
  for (int i = 0; i < 2; i++)
    for (const auto& e : fs::recursive_directory_iterator(prog_[i] / "saves")) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name.find(".tmp") == std::string::npos) << e.path();
    }
  EXPECT_EQ(read_file(prog_[1] / "saves/card1.mcd"), card_[1]);
}

TEST_F(NetplayBarrierProduct, AnUnwritableSandboxLeavesTheHostsCardPlayingFromItsFile) {
  write_file(prog_[0] / "saves/netplay", Bytes(1, 0));  // a file where the folder goes
  match(240);
  const std::string host = peer_[0].err();
  EXPECT_NE(host.find("tarnwheel: netplay host card 1 — could not mirror to "), std::string::npos) << host;
  // The demo's write went straight into the player's file; nothing is carried back.
  EXPECT_NE(read_file(prog_[0] / "saves/card1.mcd"), card_[0]);
  EXPECT_EQ(host.find("carried back"), std::string::npos) << host;
  EXPECT_TRUE(backups(0).empty());
  EXPECT_EQ(read_file(prog_[1] / "saves/netplay/card1.mcd"), read_file(prog_[0] / "saves/card1.mcd"));
  expect_same_machines();
}

TEST_F(NetplayBarrierProduct, AGuestsOwnCardPlaysAsTheHostsSlotTwoAndGoesBack) {
  const Env guest_cards = {{"PSX_NET_GUEST_MEMCARD", "1"}};
  match(200, guest_cards, guest_cards);
  const std::string host = peer_[0].err(), guest = peer_[1].err();
  EXPECT_NE(host.find("tarnwheel: netplay MEMCARD upload — seat 1 card installed as slot 2 (131076 bytes)"),
            std::string::npos)
      << host;
  EXPECT_EQ(read_file(prog_[1] / "saves/netplay/card2.mcd"), card_[1]);
  EXPECT_EQ(read_file(prog_[0] / "saves/netplay/guest_card2.mcd"), card_[1]);
  // The demo writes only slot 1: the guest's card comes back unchanged.
  EXPECT_NE(guest.find("tarnwheel: netplay guest card — the match did not write to it; "), std::string::npos) << guest;
  EXPECT_EQ(read_file(prog_[1] / "saves/card1.mcd"), card_[1]);
  EXPECT_TRUE(backups(1).empty());
  expect_same_machines();
}

#endif  // TW_PRODUCT_DIR

}  // namespace
