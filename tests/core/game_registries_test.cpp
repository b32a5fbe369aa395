// The registries game-specific code plugs into (game hooks, debug commands,
// guest overlays) and the intro ordering-table hints.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/game/intro_ot_hints.h"
#include "core/game/psx_debug_commands.h"
#include "core/game/psx_game_hooks.h"
#include "core/game/psx_guest_overlay.h"

namespace {

// The shared record of which hooks ran. It is returned by reference, so tests both clear it and
// read it; hooks append their number as they run.
std::vector<int>& order() {
  static std::vector<int> v;
  return v;
}
// The hooks take no user data, so the number is part of the type: each N gives a separate function
// that can be told apart in order().
template <int N>
void hook() {
  order().push_back(N);
}
// Claim is the hook's return value: non-zero takes the event and ends the run, 0 passes it on.
template <int N, int Claim>
int event_hook(void* e) {
  order().push_back(N);
  EXPECT_NE(e, nullptr);
  return Claim;
}

// Start hooks: the 65th is refused and counted; the warning comes once per
// run call, before the hooks run.
TEST(GameHooks, FullStartTableRefusesCountsAndWarnsOncePerRun) {
  // A null hook is refused but not counted as missing, since the warning below speaks of 1 hook
  // although two registrations returned 0.
  EXPECT_EQ(psx_game_add_start_hook(nullptr), 0);
  EXPECT_EQ(psx_game_add_start_hook(hook<1>), 1);
  // 63 more after hook<1> fill the 64 places.
  for (int i = 1; i < 64; ++i) ASSERT_EQ(psx_game_add_start_hook(hook<2>), 1) << i;
  EXPECT_EQ(psx_game_add_start_hook(hook<3>), 0);  // the 65th
  EXPECT_EQ(psx_game_add_vblank_hook(hook<4>), 1);  // other tables have their own room
  for (int run = 0; run < 2; ++run) {
    order().clear();
    testing::internal::CaptureStderr();
    psx_game_run_start_hooks();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "psx_game_hooks: 1 hook(s) not registered: the table (64 per kind) is full\n");
    ASSERT_EQ(order().size(), 64u);
    EXPECT_EQ(order().front(), 1);
    // The last place still holds hook<2>, so the refused hook<3> did not replace anything.
    EXPECT_EQ(order().back(), 2);
  }
  order().clear();
  psx_game_run_vblank_hooks();
  EXPECT_EQ(order(), (std::vector<int>{4}));
}

// Uses the stop and frame tables, which the neighbouring tests do not touch. Nothing here
// unregisters a hook, so tests sharing a table in one process would see each other's entries. Stop
// hooks run last to first, frame hooks first to last.
TEST(GameHooks, RunOrders) {
  psx_game_add_stop_hook(hook<1>);
  psx_game_add_stop_hook(hook<2>);
  psx_game_add_stop_hook(hook<3>);
  psx_game_add_frame_hook(hook<5>);
  psx_game_add_frame_hook(hook<6>);
  order().clear();
  psx_game_run_stop_hooks();
  EXPECT_EQ(order(), (std::vector<int>{3, 2, 1}));
  order().clear();
  psx_game_run_frame_hooks();
  EXPECT_EQ(order(), (std::vector<int>{5, 6}));
}

TEST(GameHooks, AClaimingEventHookStopsTheRest) {
  int event = 0;
  order().clear();
  EXPECT_EQ(psx_game_run_event_hooks(&event), 0);  // none registered
  ASSERT_EQ(psx_game_add_event_hook(event_hook<1, 0>), 1);
  EXPECT_EQ(psx_game_run_event_hooks(&event), 0);
  ASSERT_EQ(psx_game_add_event_hook(event_hook<2, 1>), 1);
  ASSERT_EQ(psx_game_add_event_hook(event_hook<3, 0>), 1);
  order().clear();
  EXPECT_EQ(psx_game_run_event_hooks(&event), 1);
  // Hook 1 returned 0, so the run went on; hook 2 claimed the event, so hook 3 was never called.
  EXPECT_EQ(order(), (std::vector<int>{1, 2}));
}

struct Seen {
  int which = 0;
  uint32_t id = 0;
  std::string payload;
};
Seen g_seen;
template <int N>
void command(uint32_t id, const char* payload) {
  // A null payload is kept as "(null)", so it can be told from an empty string.
  g_seen = {N, id, payload ? payload : "(null)"};
}

TEST(DebugCommandRegistry, Registrations) {
  std::string name = "ws.dump";
  struct Case {
    const char* name;
    PsxDebugCommandHandler handler;
    int result;
  };
  // One name exactly at the length limit and one a single character over it.
  const std::string longest(PSX_DEBUG_COMMAND_NAME_MAX, 'n'), overlong(PSX_DEBUG_COMMAND_NAME_MAX + 1, 'o');
  // The order of rows matters: the second "ws.dump" is refused because the first holds the name.
  // "ws.dum" is accepted, so names are compared whole and not by prefix.
  const Case cases[] = {
      {name.c_str(), command<1>, 1},   {"ws.dump", command<2>, 0},      {nullptr, command<1>, 0},
      {"", command<1>, 0},             {"other", nullptr, 0},           {longest.c_str(), command<3>, 1},
      {overlong.c_str(), command<4>, 0}, {"ws.dum", command<5>, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(psx_debug_add_command(c.name, c.handler), c.result) << (c.name ? c.name : "null");
  // The name was copied: the caller's text may change.
  name = "changed";
  EXPECT_EQ(psx_debug_run_command("ws.dump", 42, "{\"x\":1}"), 1);
  EXPECT_EQ(g_seen.which, 1);
  EXPECT_EQ(g_seen.id, 42u);
  EXPECT_EQ(g_seen.payload, "{\"x\":1}");
  EXPECT_EQ(psx_debug_run_command("ws.dum", 7, nullptr), 1);
  EXPECT_EQ(g_seen.which, 5);
  EXPECT_EQ(g_seen.payload, "(null)");
  EXPECT_EQ(psx_debug_run_command(longest.c_str(), 1, ""), 1);
  EXPECT_EQ(g_seen.which, 3);
  EXPECT_EQ(psx_debug_run_command("changed", 1, ""), 0);
  EXPECT_EQ(psx_debug_run_command(overlong.c_str(), 1, ""), 0);
  EXPECT_EQ(psx_debug_run_command(nullptr, 1, ""), 0);
  // The table holds 128.
  int added = 3;
  // The three names accepted above leave 125 places: c0 to c124 return 1, the remaining 75 return
  // 0, and the sum stops at 128.
  for (int i = 0; i < 200; ++i) added += psx_debug_add_command(("c" + std::to_string(i)).c_str(), command<6>);
  EXPECT_EQ(added, 128);
}

int pixels(const uint32_t**, int*, int*) { return 0; }
void position(int* x, int* y) { *x = *y = 0; }
int g_animating = 0;
// The answer follows g_animating, so a test can change it after the overlay is registered.
int needs() { return g_animating; }

TEST(GuestOverlays, Registrations) {
  EXPECT_EQ(psx_guest_overlay_max(), 16);
  EXPECT_EQ(psx_guest_overlay_register(nullptr), 0);
  PsxGuestOverlay o{};
  o.get_position = position;
  EXPECT_EQ(psx_guest_overlay_register(&o), 0);  // no image
  o.get_pixels = pixels;
  o.get_position = nullptr;
  EXPECT_EQ(psx_guest_overlay_register(&o), 0);  // no placement
  // Refusals for a null overlay or a missing callback are not counted as dropped; only the one
  // that meets a full table is.
  EXPECT_EQ(psx_guest_overlay_dropped(), 0);
  EXPECT_EQ(psx_guest_overlay_any_needs_present(), 0);
  o.get_position = position;
  for (int i = 0; i < 16; ++i) {
    o.sprite_watch_id = i;
    // Only overlay 9 has this callback. The query must skip the null ones and still reach it in
    // the middle of the table.
    o.needs_present = i == 9 ? needs : nullptr;
    ASSERT_EQ(psx_guest_overlay_register(&o), 1);
  }
  o.sprite_watch_id = 99;
  EXPECT_EQ(psx_guest_overlay_register(&o), 0);
  EXPECT_EQ(psx_guest_overlay_dropped(), 1);
  EXPECT_EQ(psx_guest_overlay_count(), 16);
  o.sprite_watch_id = -5;  // the registry holds a copy
  struct Case {
    int i;
    bool present;
  };
  for (const Case c : {Case{-1, false}, Case{0, true}, Case{15, true}, Case{16, false}}) {
    const PsxGuestOverlay* p = psx_guest_overlay_at(c.i);
    EXPECT_EQ(p != nullptr, c.present) << c.i;
    if (p) {
      EXPECT_EQ(p->sprite_watch_id, c.i);
    }
  }
  // Asked anew on each query: the same registered callback answers 0 here and 1 once g_animating
  // changes.
  EXPECT_EQ(psx_guest_overlay_any_needs_present(), 0);
  g_animating = 1;
  EXPECT_EQ(psx_guest_overlay_any_needs_present(), 1);
}

TEST(IntroOtHints, AcceptanceBoundsAndTagPriority) {
  EXPECT_EQ(psx_sarn_wood_batch_ot(), 0u);
  struct Case {
    uint32_t ot;
    bool accepted;
  };
  // Accepted are word-aligned addresses from 0x800F0000 to 0x800F7FFC. The others are one word
  // past either end, a misaligned one, and one without the 0x80000000 segment bit.
  const Case cases[] = {{0x800F0000u, true}, {0x800F7FFCu, true}, {0x800F8000u, false},
                        {0x800EFFFCu, false}, {0x800F0002u, false}, {0x000F0000u, false}};
  uint32_t last = 0;
  for (const Case& c : cases) {
    psx_sarn_note_wood_batch_ot(c.ot);
    psx_sarn_note_sibling_ot_hint(c.ot);
    // A refused address must leave both hints as they were, so 0x800F7FFC stays through the last
    // four rows.
    if (c.accepted) last = c.ot;
    EXPECT_EQ(psx_sarn_wood_batch_ot(), last) << std::hex << c.ot;
    EXPECT_EQ(psx_sarn_sibling_ot_hint(), last) << std::hex << c.ot;
  }
  // Tags are four characters with the first in the lowest byte: 'C' is 0x43, the last two digits
  // of kCode.
  constexpr uint32_t kCode = 0x45444F43u, kGlow = 0x574F4C47u, kBox = 0x5F584F42u;
  static_assert(kCode == ('C' | 'O' << 8 | 'D' << 16 | 'E' << 24));
  // Another tag sets only the general value, which shows while no tag is set.
  psx_sarn_note_wood_batch_ot_tagged(0x800F0100u, 0x12345678u);
  EXPECT_EQ(psx_sarn_wood_batch_ot(), 0x800F0100u);
  psx_sarn_note_wood_batch_ot_tagged(0x800F0200u, kBox);
  EXPECT_EQ(psx_sarn_wood_batch_ot(), 0x800F0200u);
  psx_sarn_note_wood_batch_ot_tagged(0x800F0300u, 0x12345678u);
  EXPECT_EQ(psx_sarn_wood_batch_ot(), 0x800F0200u);  // the box table still wins
  // Glow shows over box, and code then shows over glow. The later box note does not displace code,
  // so rank decides and not simply the latest call.
  psx_sarn_note_wood_batch_ot_tagged(0x800F0400u, kGlow);
  EXPECT_EQ(psx_sarn_wood_batch_ot(), 0x800F0400u);
  psx_sarn_note_wood_batch_ot_tagged(0x800F0500u, kCode);
  EXPECT_EQ(psx_sarn_wood_batch_ot(), 0x800F0500u);
  psx_sarn_note_wood_batch_ot_tagged(0x800F0600u, kBox);
  EXPECT_EQ(psx_sarn_wood_batch_ot(), 0x800F0500u);  // code over box
  // The address check also applies to tagged notes: a known tag does not let 0x800F8000 through.
  psx_sarn_note_wood_batch_ot_tagged(0x800F8000u, kCode);  // not accepted
  EXPECT_EQ(psx_sarn_wood_batch_ot(), 0x800F0500u);
}

}  // namespace
