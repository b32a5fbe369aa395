// The save and load barriers' rules: slot clamps, the save target tick, and
// which probes and transfers from the peer are acted on at all.
#include <gtest/gtest.h>

#include <string>

#include "netplay/match/psx_netplay_barriers.h"
#include "netplay/match/psx_netplay_cards.h"
#include "netplay/session/psx_netplay_statesync.h"

namespace {

// Slots are held to 0..11. The target is now plus the larger of delay + 2 and 3: at tick 100 a
// delay of 4 gives 106, while 0 and 1 both give 103. The sum wraps at 32 bits, so 0xFFFFFFFE + 3
// is 1.
TEST(NetplayBarrierRules, SlotClampAndSaveTarget) {
  const struct {
    int in, want;
  } slots[] = {{15, 11}, {-3, 0}, {0, 0}, {11, 11}, {12, 11}, {5, 5}};
  for (const auto& c : slots) EXPECT_EQ(np_barrier_clamp_slot(c.in), c.want) << c.in;

  const struct {
    uint32_t now;
    int delay;
    uint32_t want;
  } targets[] = {{100, 0, 103}, {100, 4, 106}, {100, 1, 103}, {0, 2, 4}, {0xFFFFFFFEu, 0, 1}};
  for (const auto& c : targets) EXPECT_EQ(np_barrier_save_target(c.now, c.delay), c.want) << c.delay;
}

// The detail is joined with a plus sign in the load applying and load ready states; the card
// transfer state ignores the "x" it is given. A state outside the known ones, here 42, yields an
// empty text.
TEST(NetplayBarrierRules, WaitTexts) {
  const struct {
    int state;
    const char* detail;
    // Being a std::string, this makes the check below compare characters; two plain char pointers
    // would compare addresses.
    std::string want;
  } cases[] = {
      {kNpBarrierIdle, nullptr, ""},           {kNpBarrierCardUpload, nullptr, "mc_upload"},
      {kNpBarrierCardTransfer, "x", "mc_xfer"}, {kNpBarrierSaveArmed, nullptr, "save_coord"},
      {kNpBarrierLoadTransfer, nullptr, "load_xfer"},
      {kNpBarrierLoadApplying, "pending", "load_applying+pending"},
      {kNpBarrierLoadReady, "peer", "load_ready+peer"},          {42, nullptr, ""},
  };
  for (const auto& c : cases) {
    char out[64];
    np_barrier_wait_text(c.state, c.detail, out, sizeof out);
    EXPECT_EQ(out, c.want) << c.state;
  }
}

// A slot named by the peer is refused when out of range, not clamped as a local one is: 12 is
// turned down here although the clamp would make it 11. A cards probe is taken only by a guest
// whose cards are not yet synced, and a card upload is never announced by a probe.
TEST(NetplayBarrierRules, PeerProbes) {
  // The views are filled by position: barrier state, host flag, slot, cards-synced flag, and a
  // last field that is 1 throughout. Reordering the struct would silently change what these cases
  // test.
  const NpBarrierView guest{kNpBarrierIdle, 0, 0, 0, 1};
  const NpBarrierView synced_guest{kNpBarrierIdle, 0, 0, 1, 1};
  const NpBarrierView host{kNpBarrierIdle, 1, 0, 0, 1};
  const struct {
    const NpBarrierView* view;
    uint8_t kind, slot;
    bool want;
  } cases[] = {
      {&guest, kNpKindSave, 3, true},   {&guest, kNpKindSave, 11, true},  {&guest, kNpKindSave, 12, false},
      {&guest, kNpKindLoad, 255, false}, {&guest, kNpKindCards, 0, true}, {&synced_guest, kNpKindCards, 0, false},
      {&host, kNpKindCards, 0, false},  {&guest, 3, 0, false},           {&guest, kNpKindCardUpload, 1, false},
  };
  // The casts make a failure print numbers; a uint8_t would be streamed as a character.
  for (const auto& c : cases)
    EXPECT_EQ(np_barrier_accept_probe(*c.view, c.kind, c.slot), c.want) << int(c.kind) << "/" << int(c.slot);
}

// A save or load blob must fit both the running barrier and its slot, so slot 4 is refused while
// slot 3 is armed. Card blobs go only to an unsynced guest and uploads only to an unsynced host.
// Their sizes count too: one byte short is refused, but an upload may also have the small size
// that says there is no card.
TEST(NetplayBarrierRules, PeerTransfers) {
  const NpBarrierView save_xfer{kNpBarrierSaveTransfer, 0, 3, 1, 1};
  const NpBarrierView load_xfer{kNpBarrierLoadTransfer, 0, 3, 1, 1};
  const NpBarrierView guest_sync{kNpBarrierIdle, 0, 0, 0, 1};
  const NpBarrierView host_sync{kNpBarrierIdle, 1, 0, 0, 1};
  const NpBarrierView host_done{kNpBarrierIdle, 1, 0, 1, 1};
  const struct {
    const char* name;
    const NpBarrierView* view;
    uint8_t kind, slot;
    size_t size;
    bool want;
  } cases[] = {
      {"save blob for the armed slot", &save_xfer, kNpKindSave, 3, 1000, true},
      {"save blob naming another slot", &save_xfer, kNpKindSave, 4, 1000, false},
      {"save blob naming slot 12", &save_xfer, kNpKindSave, 12, 1000, false},
      {"load blob during a save", &save_xfer, kNpKindLoad, 3, 1000, false},
      {"load blob for the probed slot", &load_xfer, kNpKindLoad, 3, 1000, true},
      {"save blob during a load", &load_xfer, kNpKindSave, 3, 1000, false},
      {"save blob with no barrier", &guest_sync, kNpKindSave, 0, 1000, false},
      {"card blob", &guest_sync, kNpKindCards, 0, kNpCardBlobSize, true},
      {"short card blob", &guest_sync, kNpKindCards, 0, kNpCardBlobSize - 1, false},
      {"card blob after the sync", &save_xfer, kNpKindCards, 0, kNpCardBlobSize, false},
      {"card blob at the host", &host_sync, kNpKindCards, 0, kNpCardBlobSize, false},
      {"upload with a card", &host_sync, kNpKindCardUpload, 1, kNpCardUploadSize, true},
      {"upload without a card", &host_sync, kNpKindCardUpload, 1, kNpCardUploadNone, true},
      {"short upload", &host_sync, kNpKindCardUpload, 1, kNpCardUploadSize - 1, false},
      {"upload from a seat off port 1", &host_sync, kNpKindCardUpload, 2, kNpCardUploadSize, false},
      {"upload after the sync", &host_done, kNpKindCardUpload, 1, kNpCardUploadSize, false},
      {"upload at a guest", &guest_sync, kNpKindCardUpload, 1, kNpCardUploadSize, false},
      {"unknown kind", &save_xfer, 9, 3, 1000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(np_barrier_accept_transfer(*c.view, c.kind, c.slot, c.size), c.want) << c.name;
}

}  // namespace

// An incoming transfer from its first chunk on: one nobody waits for goes at
// once, one that stops moving goes after the stall limit, one that moves is
// kept however long it takes.
TEST(NetplayBarrierRules, TransfersInFlight) {
  // This guest is already synced, so it expects no cards, while guest_cards differs in that flag
  // and does.
  const NpBarrierView guest_idle{kNpBarrierIdle, 0, 3, 1, 1};
  const NpBarrierView guest_loading{kNpBarrierLoadTransfer, 0, 3, 1, 1};
  const NpBarrierView guest_cards{kNpBarrierIdle, 0, 0, 0, 1};
  const NpBarrierView host_cards{kNpBarrierIdle, 1, 0, 0, 1};
  struct Case {
    const NpBarrierView* v;
    uint8_t kind;
    bool expected;
  } cases[] = {
      {&guest_idle, kNpKindSave, false},   {&guest_idle, kNpKindLoad, false},  {&guest_loading, kNpKindLoad, true},
      {&guest_loading, kNpKindSave, false}, {&guest_cards, kNpKindCards, true}, {&guest_idle, kNpKindCards, false},
      {&host_cards, kNpKindCardUpload, true}, {&host_cards, kNpKindLoad, false}, {&guest_idle, 3, false},
  };
  // No slot or size is passed here: the kind and the view alone decide whether a transfer is
  // expected.
  for (const Case& c : cases)
    EXPECT_EQ(np_barrier_expects_transfer(*c.v, c.kind), c.expected) << int(c.kind) << " " << c.v->state;

  // The watch remembers progress between calls, so the judgements below depend on their order and
  // must share this one object.
  NpXferWatch w{};
  EXPECT_EQ(np_xfer_judge(false, 7, 0, 1000, &w), kNpXferDrop) << "nobody asked for it";
  EXPECT_EQ(np_xfer_judge(true, 0, 0, 1000, &w), kNpXferKeep) << "no transfer";
  // Each change in the byte count restarts the stall clock. With L as the limit, the second step
  // comes a full L after the first but is kept because 4096 bytes have arrived. The count last
  // changes at 1000 + 2L - 1; the next step is L - 1 later and is kept, and the last is exactly L
  // later and gives up, so the limit itself already counts as stalled.
  struct Step {
    uint32_t done;
    uint64_t at;
    NpXferVerdict want;
  } steps[] = {
      {0, 1000, kNpXferKeep},
      {4096, 1000 + kNpXferStallMs, kNpXferKeep},   // it moved
      {8192, 1000 + 2 * kNpXferStallMs - 1, kNpXferKeep},
      {8192, 1000 + 3 * kNpXferStallMs - 2, kNpXferKeep},
      {8192, 1000 + 3 * kNpXferStallMs - 1, kNpXferGiveUp},  // no byte for the whole limit
  };
  for (const Step& s : steps) EXPECT_EQ(np_xfer_judge(true, 9, s.done, s.at, &w), s.want) << s.at;
}
