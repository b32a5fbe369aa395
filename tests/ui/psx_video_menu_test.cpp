// The F10 menu bar as the front end drives it: rows and requests through
// keys and clicks, the extension API, the rest timer and its gate, slider
// dragging, layout and image hand-out, and menu_settings.ini on disk.
// Tests that register extension rows or menus run in a forked child, since
// registrations last for the process.
#include "ui/psx_video_menu.h"

#include <SDL_keycode.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/ui/menu_driver.h"

namespace {

using namespace menu_test;

// Taken before main: no init has run, so only the built-in canvas exists.
const int kScale8kBeforeInit = psx_video_menu_ui_scale(7680, 4320);

// Fixture whose SetUp gives a test a visible bar with its panel closed and Video selected; tests
// that need other values call start again. Menus are numbered File 0, View 1, Video 2, Audio 3,
// Game 4, Cheats 5 and Mods 6, with added ones from 7. The argument of open_menu counts menus to
// the right of the selected one, so after start open_menu(1) opens Audio (2 + 1 = 3).
class Menu : public ::testing::Test {
 protected:
  void SetUp() override { start(defaults()); }
};

// ---------------------------------------------------------------- rows

TEST_F(Menu, OptionsCycleIntoRangeFromAnyStoredValue) {
  // The row is the number of Down presses from the top of Video. The expected values for screen
  // fit adding one and wrapping into 0..2: 7 + 1 = 8 leaves 2, and -5 + 1 = -4 also comes round to
  // 2. Supersampling counts from 1, and both 4 and 9 go back to 1.
  struct Case {
    int row;
    int32_t PsxVideoMenuState::*field;
    int stored, after;
  } cases[] = {
      {3, &PsxVideoMenuState::screen, 7, 2},        {3, &PsxVideoMenuState::screen, -5, 2},
      {6, &PsxVideoMenuState::supersampling, 4, 1}, {6, &PsxVideoMenuState::supersampling, 9, 1},
      {5, &PsxVideoMenuState::vsync, 2, 0},         {0, &PsxVideoMenuState::scaling, 5, 0},
      {1, &PsxVideoMenuState::present_filter, 0, 1},
  };
  for (const Case& c : cases) {
    PsxVideoMenuState st = defaults();
    st.*c.field = c.stored;
    start(st);
    open_menu(0);
    for (int i = 0; i < c.row; ++i) psx_video_menu_handle_key(SDLK_DOWN);
    psx_video_menu_handle_key(SDLK_RETURN);
    EXPECT_EQ(changed().*c.field, c.after) << "row " << c.row << " from " << c.stored;
    // The call to changed() has already collected the change, so a second take must find nothing.
    EXPECT_EQ(psx_video_menu_take_change(nullptr), 0);
  }
}

// Out-of-range values show their fallback text: the panel looks exactly as
// with the value the fallback names.
TEST_F(Menu, OutOfRangeValuesDrawTheirFallback) {
  // Returns a copy of the drawn pixels, because the image call hands out only a pointer and two
  // panels have to be compared after both were drawn.
  auto panel = [](const PsxVideoMenuState& st) {
    start(st);
    open_menu(0);
    psx_video_menu_handle_key(SDLK_UP);  // select the last row, away from the ones compared
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(psx_video_menu_overlay_image(&px, &w, &h), 1);
    return std::vector<uint32_t>(px, px + size_t(w) * h);
  };
  PsxVideoMenuState odd = defaults(), fallback = defaults();
  odd.screen = 7, fallback.screen = 0;
  odd.vsync = 9, fallback.vsync = 1;
  odd.supersampling = 1;
  EXPECT_EQ(panel(odd), panel(fallback));
  // Counter-check: a valid but different screen value must change the picture, otherwise the
  // equality above would prove nothing about the rows being visible in it.
  odd.screen = 1;
  EXPECT_NE(panel(odd), panel(fallback));
}

// Return on the first row moves only scaling, from 0 to 1. The front end receives the whole state
// with that change, so the two fields the key did not touch must come back as they were given to
// start.
TEST_F(Menu, UpdateCheckAndRendererPassThrough) {
  PsxVideoMenuState st = defaults();
  st.update_check = 0;
  st.renderer = 2;
  start(st);
  open_menu(0);
  psx_video_menu_handle_key(SDLK_RETURN);
  const PsxVideoMenuState out = changed();
  EXPECT_EQ(out.update_check, 0);
  EXPECT_EQ(out.renderer, 2);
  EXPECT_EQ(out.scaling, 1);
}

// The sync calls update values that changed outside the menu, so they must not report a change
// back. After 3 and then -1, both outside 0..2, screen reads 0. The flag is raised by hand with
// note_change, since otherwise there would be no change through which to read the values.
TEST_F(Menu, SyncsChangeValuesWithoutTheChangeFlag) {
  psx_video_menu_sync_screen(3);
  psx_video_menu_sync_screen(-1);
  psx_video_menu_sync_fast_loads(2);
  EXPECT_EQ(psx_video_menu_take_change(nullptr), 0);
  psx_video_menu_note_change();
  const PsxVideoMenuState out = changed();
  EXPECT_EQ(out.screen, 0);
  EXPECT_EQ(out.fast_loads, 2);
}

// File rows: "Quit to Desktop" is row 2 without the launcher and row 3 with
// it; a selection beyond the rows goes back to 0.
TEST_F(Menu, FileRowsFollowTheLauncherAndRequestsAreOneShot) {
  open_menu(0);
  keys({SDLK_LEFT, SDLK_LEFT});  // File
  EXPECT_EQ(snap().menu, 0);
  EXPECT_EQ(snap().rows, 3);
  keys({SDLK_DOWN, SDLK_DOWN, SDLK_RETURN});
  EXPECT_EQ(psx_video_menu_take_quit(), 1);
  EXPECT_EQ(psx_video_menu_take_quit(), 0);
  // The request flags are separate: quitting to the desktop must not also ask for the launcher.
  EXPECT_EQ(psx_video_menu_take_quit_to_launcher(), 0);
  EXPECT_EQ(psx_video_menu_is_open(), 0);

  start(defaults());
  psx_video_menu_set_launcher_available(1);
  open_menu(0);
  keys({SDLK_LEFT, SDLK_LEFT});
  EXPECT_EQ(snap().rows, 4);
  keys({SDLK_DOWN, SDLK_DOWN, SDLK_RETURN});
  EXPECT_EQ(psx_video_menu_take_quit_to_launcher(), 1);
  EXPECT_EQ(psx_video_menu_take_quit(), 0);
  // The panel reopens on File with row 2 still selected, so one Down reaches row 3. Taking the
  // launcher row away then leaves rows 0..2, which puts the selection out of range and sends it to
  // 0. The next Down and Return therefore choose row 1, the disc picker.
  open_menu(0);
  keys({SDLK_DOWN});
  EXPECT_EQ(snap().item, 3);
  psx_video_menu_set_launcher_available(0);
  EXPECT_EQ(snap().item, 0);
  EXPECT_EQ(snap().rows, 3);
  keys({SDLK_DOWN, SDLK_RETURN});
  EXPECT_EQ(psx_video_menu_take_pick_disc(), 1);
  EXPECT_EQ(psx_video_menu_take_pick_disc(), 0);

  start(defaults());
  open_menu(2);  // Game
  // Up from row 0 wraps to the last row of Game, which is the rewind request.
  keys({SDLK_UP, SDLK_RETURN});
  EXPECT_EQ(psx_video_menu_take_rewind(), 1);
  EXPECT_EQ(psx_video_menu_take_rewind(), 0);
  // Starting again puts the selection back on row 0, which the three Downs to the savestate row
  // count from.
  start(defaults());
  open_menu(2);
  keys({SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_RETURN});
  EXPECT_EQ(psx_video_menu_take_savestate(), 1);
  EXPECT_EQ(psx_video_menu_take_savestate(), 0);
  // Requests travel through their own take calls and do not raise the change flag.
  EXPECT_EQ(psx_video_menu_take_change(nullptr), 0);
}

TEST_F(Menu, ViewMenuBarActionHidesTheBar) {
  open_menu(0);
  // One Left from Video reaches View, and its first row hides the bar together with the open
  // panel.
  keys({SDLK_LEFT, SDLK_RETURN});
  EXPECT_EQ(psx_video_menu_is_visible(), 0);
  EXPECT_EQ(psx_video_menu_is_open(), 0);
}

// ---------------------------------------------------------------- keys

TEST_F(Menu, DigitEntryOnMaster) {
  PsxVideoMenuState st = defaults();
  st.vol_master = 50;
  start(st);
  // With the panel closed the key is not consumed: the return value of 0 leaves Return to the
  // game.
  EXPECT_EQ(psx_video_menu_handle_key(SDLK_RETURN), 0);  // panel closed
  EXPECT_EQ(psx_video_menu_take_change(nullptr), 0);
  open_menu(1);  // Audio, Master selected
  keys({SDLK_RETURN});
  EXPECT_EQ(snap().editing, 1);
  // The seventh digit is dropped. If it were kept, the six Backspaces below would leave a 1
  // behind, and the commit would set the volume to 1 instead of changing nothing.
  type("1234567");
  // Six digits were kept: six Backspaces leave nothing to commit.
  for (int i = 0; i < 6; ++i) psx_video_menu_handle_key(SDLK_BACKSPACE);
  keys({SDLK_RETURN});
  EXPECT_EQ(psx_video_menu_take_change(nullptr), 0);
  keys({SDLK_RETURN});
  type("1234567");
  keys({SDLK_KP_ENTER});
  // The kept digits 123456 are limited to 100 on commit. Keypad Enter commits just as Return does.
  EXPECT_EQ(changed().vol_master, 100);
  keys({SDLK_RETURN});
  type("999");
  keys({SDLK_RETURN});
  EXPECT_EQ(psx_video_menu_take_change(nullptr), 0);  // already 100
  keys({SDLK_RETURN, SDLK_0, SDLK_RETURN});           // a leading 0 counts on Master
  EXPECT_EQ(changed().vol_master, 0);
}

TEST_F(Menu, DigitEntryNudgesAndTheSpeedMinimum) {
  // Each case opens a menu, starts digit entry on its first row, types the text, presses the extra
  // keys and commits. With nothing typed, a nudge starts from the stored value: two Downs turn 30
  // into 28, while one Left takes it straight to 0. Delete empties the entry, so 5, Delete, 7
  // gives 7. A typed 9 for speed is limited to 4, and a lone 0 leaves an empty entry that commits
  // nothing.
  struct Case {
    int menu_steps;
    int start;
    std::string typed;
    std::vector<int> then;
    int32_t PsxVideoMenuState::*field;
    int expect;  // -1: no change
  } cases[] = {
      // "99" + Up is "100": one Backspace leaves "10".
      {1, 50, "99", {SDLK_UP, SDLK_BACKSPACE}, &PsxVideoMenuState::vol_master, 10},
      {1, 50, "99", {SDLK_RIGHT, SDLK_BACKSPACE}, &PsxVideoMenuState::vol_master, 10},
      {1, 30, "", {SDLK_LEFT}, &PsxVideoMenuState::vol_master, 0},
      {1, 30, "", {SDLK_DOWN, SDLK_DOWN}, &PsxVideoMenuState::vol_master, 28},
      {1, 30, "5", {SDLK_DELETE, SDLK_KP_7}, &PsxVideoMenuState::vol_master, 7},
      // Speed's minimum is 1: a leading 0 is dropped.
      {2, 2, "0", {}, &PsxVideoMenuState::speed, -1},
      {2, 2, "03", {}, &PsxVideoMenuState::speed, 3},
      {2, 2, "9", {}, &PsxVideoMenuState::speed, 4},
  };
  for (const Case& c : cases) {
    PsxVideoMenuState st = defaults();
    st.*c.field = c.start;
    start(st);
    open_menu(c.menu_steps);
    keys({SDLK_RETURN});
    type(c.typed);
    for (int k : c.then) psx_video_menu_handle_key(k);
    keys({SDLK_RETURN});
    PsxVideoMenuState out{};
    if (c.expect < 0) {
      // A zeroed state is passed here instead of null, so the same variable serves both outcomes;
      // it is read only when a change was reported.
      EXPECT_EQ(psx_video_menu_take_change(&out), 0) << c.typed;
    } else {
      EXPECT_EQ(psx_video_menu_take_change(&out), 1) << c.typed;
      EXPECT_EQ(out.*c.field, c.expect) << c.typed;
    }
  }
}

// Escape works in two stages: the first press drops the typed digits but keeps the panel, the
// second closes the panel and leaves the bar visible. After that, keys go unconsumed again.
TEST_F(Menu, EscapeCancelsEntryThenClosesAndDownWraps) {
  open_menu(1);
  keys({SDLK_RETURN, SDLK_5, SDLK_ESCAPE});
  EXPECT_EQ(psx_video_menu_is_open(), 1);
  EXPECT_EQ(snap().editing, 0);
  EXPECT_EQ(psx_video_menu_take_change(nullptr), 0);
  keys({SDLK_ESCAPE});
  EXPECT_EQ(psx_video_menu_is_open(), 0);
  EXPECT_EQ(psx_video_menu_is_visible(), 1);
  EXPECT_EQ(psx_video_menu_handle_key(SDLK_DOWN), 0);

  start(defaults());
  open_menu(1);
  keys({SDLK_UP});
  // Audio has four rows, so Up from row 0 wraps to row 3 and Down wraps back.
  EXPECT_EQ(snap().item, 3);
  keys({SDLK_DOWN});
  EXPECT_EQ(snap().item, 0);
  // Right and Left wrap over the menus.
  keys({SDLK_LEFT, SDLK_LEFT, SDLK_LEFT, SDLK_LEFT});
  // Four steps left from Audio pass 2, 1 and 0 and wrap to 6, the last built-in menu.
  EXPECT_EQ(snap().menu, 6);
  keys({SDLK_RIGHT});
  EXPECT_EQ(snap().menu, 0);
}

// Disabled rows keep their index: with the middle one of three disabled, Down goes from 0 to 2 and
// then wraps to 0. The same holds for menus, where Right from Cheats (5) skips the disabled Mods
// (6) and wraps to File (0).
TEST_F(Menu, DisabledRowsAreSkippedAndDisabledMenusPassedOver) {
  isolated([] {
    const int a = psx_video_menu_add_action(5, "First", nullptr, nullptr);
    const int b = psx_video_menu_add_action(5, "Second", nullptr, nullptr);
    const int c = psx_video_menu_add_action(5, "Third", nullptr, nullptr);
    ASSERT_GE(a, 0);
    ASSERT_GE(c, 0);
    psx_video_menu_set_row_enabled(b, 0, "Not now");
    open_menu(3);  // Cheats
    EXPECT_EQ(snap().menu, 5);
    keys({SDLK_DOWN});
    EXPECT_EQ(snap().item, 2);
    keys({SDLK_DOWN});
    EXPECT_EQ(snap().item, 0);
    EXPECT_EQ(psx_video_menu_row_enabled(b), 0);
    psx_video_menu_set_menu_enabled(6, 0, "Unavailable during netplay");
    keys({SDLK_RIGHT});
    EXPECT_EQ(snap().menu, 0);  // Mods passed over
    EXPECT_EQ(psx_video_menu_menu_enabled(6), 0);
  });
}

// ---------------------------------------------------------------- mouse and time

TEST_F(Menu, RestingOnATitleOpensItAfter350Ms) {
  const auto game = title_span(4);
  ASSERT_GE(game.first, 0);
  const int gx = (game.first + game.second) / 2;
  // A pointer move carries no time of its own, so the tick before it marks the start of the rest.
  // The delay then runs from 1000 and ends at exactly 1350, with 1349 still too early.
  psx_video_menu_tick(1000);
  psx_video_menu_mouse_move(gx, 5);
  psx_video_menu_tick(1349);
  EXPECT_EQ(psx_video_menu_is_open(), 0);
  psx_video_menu_tick(1350);
  EXPECT_EQ(psx_video_menu_is_open(), 1);
  EXPECT_EQ(snap().menu, 4);
  EXPECT_EQ(snap().hover_menu, 4);

  // After quiet the pointer must leave the titles before resting counts.
  psx_video_menu_quiet();
  EXPECT_EQ(psx_video_menu_is_open(), 0);
  psx_video_menu_mouse_move(gx + 1, 5);
  psx_video_menu_tick(5000);
  EXPECT_EQ(psx_video_menu_is_open(), 0);
  // Moving down to y = 300 leaves the bar, and coming back starts a new rest. It counts from the
  // last tick, 5000, so the menu opens at 5350 and not at once.
  psx_video_menu_mouse_move(gx, 300);
  psx_video_menu_mouse_move(gx, 5);
  psx_video_menu_tick(5349);
  EXPECT_EQ(psx_video_menu_is_open(), 0);
  psx_video_menu_tick(5350);
  EXPECT_EQ(psx_video_menu_is_open(), 1);
}

// The return value tells the front end who owns the click: 1 for the menu, 0 for the game.
// Clicking another title switches the open panel to it, and clicking the title that is already
// open closes it.
TEST_F(Menu, ClicksOnTitlesAndBelowThePanel) {
  const auto audio = title_span(3), game = title_span(4);
  EXPECT_EQ(psx_video_menu_mouse_click(10, 300), 0);  // panel closed: the game's
  EXPECT_EQ(psx_video_menu_mouse_click(audio.first, 5), 1);
  EXPECT_EQ(psx_video_menu_is_open(), 1);
  EXPECT_EQ(snap().menu, 3);
  EXPECT_EQ(psx_video_menu_mouse_click(game.first, 5), 1);
  EXPECT_EQ(snap().menu, 4);
  EXPECT_EQ(psx_video_menu_mouse_click(game.second, 5), 1);
  EXPECT_EQ(psx_video_menu_is_open(), 0);
  EXPECT_EQ(psx_video_menu_mouse_click(game.first, 5), 1);
  // A click below the open panel does two things: it closes the panel and still returns 0, so the
  // game gets it as well.
  EXPECT_EQ(psx_video_menu_mouse_click(game.first, 470), 0);
  EXPECT_EQ(psx_video_menu_is_open(), 0);
  // A hidden bar takes no clicks, even where a title was.
  psx_video_menu_hide();
  EXPECT_EQ(psx_video_menu_mouse_click(game.first, 5), 0);
}

// A press on the Master track drags; past either end the value stays at
// the limit; release ends the drag. Rows sit R(19u) apart below the bar.
TEST_F(Menu, SliderDragReachesBothEnds) {
  PsxVideoMenuState st = defaults();
  st.vol_master = 50;
  // The sum is 40, a height inside the first row, Master.
  const int row0_y = 22 + 3 + 6 + 9;
  int track_x = -1;
  // Finds the track by trial instead of relying on its drawn position. From the right edge
  // leftwards, it presses at x and drags far to the left; only a press that grabbed the track can
  // bring the volume from 50 down to 0. The state is set up anew for each column so that an
  // earlier press cannot affect the next one.
  for (int x = 639; x >= 0 && track_x < 0; --x) {
    start(st);
    open_menu(1);
    psx_video_menu_mouse_click(x, row0_y);
    psx_video_menu_mouse_move(-1000, row0_y);
    if (snap().vol_master == 0) track_x = x;
    psx_video_menu_mouse_release();
  }
  ASSERT_GE(track_x, 0);
  EXPECT_EQ(changed().vol_master, 0);
  start(st);
  open_menu(1);
  EXPECT_EQ(psx_video_menu_mouse_click(track_x, row0_y), 1);
  // The pointer is now at y = 0, up in the bar. A running drag follows only the horizontal
  // position, so the value still goes to 100.
  psx_video_menu_mouse_move(100000, 0);
  EXPECT_EQ(snap().vol_master, 100);
  psx_video_menu_mouse_move(-5, row0_y);
  EXPECT_EQ(snap().vol_master, 0);
  psx_video_menu_mouse_release();
  // After the release the same far-right position must not move the value away from 0.
  psx_video_menu_mouse_move(100000, row0_y);
  EXPECT_EQ(snap().vol_master, 0);
  EXPECT_EQ(changed().vol_master, 0);
}

TEST_F(Menu, MouseCoordinatesAreDividedByTheUiScale) {
  // The spans are measured before the layout changes, so they can serve as menu pixels below.
  // Doubling them gives output pixels at scale 2; the odd ones, 2 * first + 1 and 11, halve to
  // first and 5 in whole-number division.
  const auto audio = title_span(3), game = title_span(4);
  psx_video_menu_set_layout(640, 480, 2);
  // Output pixel 2x lands on menu pixel x.
  EXPECT_EQ(psx_video_menu_mouse_click(2 * audio.first, 10), 1);
  EXPECT_EQ(snap().menu, 3);
  EXPECT_EQ(psx_video_menu_mouse_click(2 * game.first + 1, 11), 1);
  EXPECT_EQ(snap().menu, 4);
}

// ---------------------------------------------------------------- layout

TEST_F(Menu, ScaleUnitAndBarHeight) {
  // SetUp has already run an init by now, so the value for the built-in canvas had to be taken
  // earlier. A scale of 6 lays 8K out as 1280x720; after init the scale is 2, which gives
  // 3840x2160.
  EXPECT_EQ(kScale8kBeforeInit, 6);
  EXPECT_EQ(psx_video_menu_ui_scale(7680, 4320), 2);
  EXPECT_EQ(psx_video_menu_ui_scale(1920, 1080), 1);
  // An output without a width still gets scale 1, so callers can divide by the result. At the
  // other end the scale stops at 16.
  EXPECT_EQ(psx_video_menu_ui_scale(0, 1080), 1);
  EXPECT_EQ(psx_video_menu_ui_scale(100000, 100000), 16);
  // The expected heights fit 22 times the height over 480, but no less than 22: 1080 / 480 = 2.25
  // gives 49.5, rounded to 50, and 4320 / 480 = 9 gives 198.
  EXPECT_EQ(psx_video_menu_bar_h_px(640, 240), 22);
  EXPECT_EQ(psx_video_menu_bar_h_px(1920, 1080), 50);
  EXPECT_EQ(psx_video_menu_bar_h_px(7680, 4320), 198);
  EXPECT_EQ(psx_video_menu_bar_height(), 22);

  psx_video_menu_set_layout(1920, 1080, 1);
  const uint32_t* px = nullptr;
  int w = 0, used = 0;
  ASSERT_EQ(psx_video_menu_overlay_image(&px, &w, &used), 1);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(used, 50);  // the collapsed bar only
  EXPECT_GT(px[49 * 1920 + 5] >> 24, 0xE8u);  // the bar's bottom line over its fill
  EXPECT_EQ(psx_video_menu_bar_px(1920, 1080), 50);

  // Too small a layout is raised to 160x120 and a scale of 0 to 1.
  psx_video_menu_set_layout(100, 50, 0);
  EXPECT_EQ(snap().logical_w, 160);
  EXPECT_EQ(snap().logical_h, 120);
  EXPECT_EQ(snap().ui_scale, 1);

  // Hiding turns off everything a presenter asks for: no image from either call, no bar height and
  // no need to present.
  psx_video_menu_hide();
  EXPECT_EQ(psx_video_menu_overlay_image(&px, &w, &used), 0);
  EXPECT_EQ(psx_video_menu_overlay_image_ro(&px, &w, &used), 0);
  EXPECT_EQ(psx_video_menu_bar_px(1920, 1080), 0);
  EXPECT_EQ(psx_video_menu_needs_present(), 0);
}

TEST_F(Menu, OpenPanelUsesMoreRowsAndAPanelNearTheRightEdgeMovesLeft) {
  const uint32_t* px = nullptr;
  int w = 0, used = 0;
  open_menu(0);
  psx_video_menu_prepare();
  ASSERT_EQ(psx_video_menu_overlay_image_ro(&px, &w, &used), 1);
  // The used height counts the filled rows only, so it must exceed the bar but stay below the 480
  // rows of the layout.
  EXPECT_GT(used, 22);
  EXPECT_LT(used, 480);

  psx_video_menu_set_layout(400, 480, 1);
  open_menu(4);  // Mods, whose title ends past x = 250
  ASSERT_EQ(psx_video_menu_overlay_image(&px, &w, &used), 1);
  ASSERT_EQ(w, 400);
  // Row 35 lies just below the bar, within the panel. At column 398 the top byte shows the nearly
  // opaque fill, while column 400 - 150 - 12 = 238 must be fully clear.
  const int mid = 22 + 3 + 10;
  EXPECT_GT(px[mid * w + 398] >> 24, 0xE0u);  // panel fill reaches the right edge
  EXPECT_EQ(px[mid * w + 400 - 150 - 12], 0u);  // left of panel and shadow
}

TEST_F(Menu, SnapshotAfterInit) {
  const PsxVideoMenuDebugSnapshot s = snap();
  EXPECT_EQ(s.visible, 1);
  EXPECT_EQ(s.expanded, 0);
  EXPECT_EQ(s.menu, 2);
  EXPECT_EQ(s.item, 0);
  // A hover value of -1 means that the pointer is on no title or row.
  EXPECT_EQ(s.hover_menu, -1);
  EXPECT_EQ(s.hover_row, -1);
  EXPECT_EQ(s.rows, 7);
  EXPECT_EQ(s.vol_master, 100);
  EXPECT_EQ(s.supersampling, 1);
  EXPECT_EQ(s.native_rate_rendering, 1);
}

// ---------------------------------------------------------------- extension API

int g_calls = 0, g_last = -1;
// Counts calls and keeps the last value. Exact counts such as g_calls == 1 hold because the
// callbacks run only in forked children, which start from the parent's untouched zeros.
void on_change(int v) { ++g_calls, g_last = v; }

// Added menus get the numbers 7 to 11, and a row can only go to a menu that exists, so menu 7 is
// refused before it is added. Refused calls use up no number: the first accepted row is still 0.
// The limit of 64 counts rows, and the count stays there after the refusal.
TEST_F(Menu, RegistrationLimits) {
  isolated([] {
    EXPECT_EQ(psx_video_menu_add_action(7, "Early", nullptr, nullptr), -1);
    EXPECT_EQ(psx_video_menu_add_menu(nullptr), -1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(psx_video_menu_add_menu("Extra"), 7 + i);
    EXPECT_EQ(psx_video_menu_add_menu("Sixth"), -1);
    EXPECT_EQ(psx_video_menu_add_action(-1, "Bad", nullptr, nullptr), -1);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(psx_video_menu_add_action(7, "Row", nullptr, nullptr), i);
    EXPECT_EQ(psx_video_menu_add_action(7, "Row 65", nullptr, nullptr), -1);
    EXPECT_EQ(psx_video_menu_row_count(), 64);
  });
}

TEST_F(Menu, DisplayOrderValuesAndResets) {
  isolated([] {
    const int a = psx_video_menu_add_action(5, "A", nullptr, nullptr);
    const int b = psx_video_menu_add_action(5, "B", nullptr, nullptr);
    const int c = psx_video_menu_add_action(5, "C", nullptr, nullptr);
    psx_video_menu_set_row_order(a, 5);
    psx_video_menu_set_row_order(b, 0);
    psx_video_menu_set_row_order(c, 5);
    const char* label = nullptr;
    std::string order;
    // Walks the rows in display order until the call returns 0. B comes first with order 0; A and
    // C share order 5 and keep the order of their registration.
    for (int n = 0; psx_video_menu_menu_row_label(5, n, &label); ++n) order += label;
    EXPECT_EQ(order, "BAC");
    EXPECT_EQ(psx_video_menu_menu_row_label(5, -1, &label), 0);
    EXPECT_EQ(psx_video_menu_menu_row_label(12, 0, &label), 0);

    // The initial value 3 lies below the range 10..20 and becomes 10. That limited value is also
    // the reset target, so the reset that follows finds nothing to do and returns 0.
    const int n = psx_video_menu_add_number(3, "Number", "hint", 10, 20, 1, "num", 3, on_change);
    EXPECT_EQ(psx_video_menu_get_row(n), 10);
    EXPECT_EQ(psx_video_menu_reset_row(n), 0);
    // 25 is limited to 20 before it is stored, and the callback receives the limited value.
    // Setting 20 again changes nothing and makes no call.
    psx_video_menu_set_row(n, 25);
    EXPECT_EQ(psx_video_menu_get_row(n), 20);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_last, 20);
    psx_video_menu_set_row(n, 20);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(psx_video_menu_reset_row(n), 1);
    EXPECT_EQ(psx_video_menu_get_row(n), 10);
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(psx_video_menu_take_change(nullptr), 0);  // the program's own changes

    static const char* const kChoices[] = {"x", "y", "z"};
    // The initial choice 5 is past the three choices and becomes 0. Choice 3 below is also out of
    // range, since the last index is 2.
    const int o = psx_video_menu_add_option(5, "Opt", nullptr, kChoices, 3, "opt", 5, on_change);
    EXPECT_EQ(psx_video_menu_get_row(o), 0);
    psx_video_menu_set_row(o, 3);
    EXPECT_EQ(psx_video_menu_get_row(o), 0);
    psx_video_menu_set_row(c, 1);  // action rows hold no value
    EXPECT_EQ(psx_video_menu_get_row(c), 0);
    int menu = -1, kind = -1;
    const char* key = nullptr;
    EXPECT_EQ(psx_video_menu_row_info(o, &menu, &kind, &key, &label), 1);
    EXPECT_EQ(menu, 5);
    EXPECT_EQ(kind, 0);
    EXPECT_STREQ(key, "opt");
    // An unknown row is reported as 0, and outputs that are not wanted may be null.
    EXPECT_EQ(psx_video_menu_row_info(99, &menu, nullptr, nullptr, nullptr), 0);

    // A disabled menu refuses changes.
    psx_video_menu_set_menu_enabled(5, 0, nullptr);
    psx_video_menu_set_row(o, 2);
    EXPECT_EQ(psx_video_menu_get_row(o), 0);
  });
}

// Adds a row while the set_row call that triggered it is still running, so the set of rows grows
// underneath that call.
void register_more(int) { psx_video_menu_add_action(5, "From callback", nullptr, nullptr); }

TEST_F(Menu, MenuRowsThroughKeysAndDisablingTheOpenMenu) {
  isolated([] {
    const int m = psx_video_menu_add_menu("Tools");
    static const char* const kChoices[] = {"One", "Two"};
    const int o = psx_video_menu_add_option(m, "Mode", nullptr, kChoices, 2, nullptr, 0, on_change);
    // Static, so that the lambda below needs no capture and can be passed as a plain function.
    static int actions = 0;
    psx_video_menu_add_action(m, "Do it", nullptr, [] { ++actions; });
    open_menu(5);  // Video -> Tools
    EXPECT_EQ(snap().menu, m);
    EXPECT_EQ(snap().rows, 2);
    keys({SDLK_RETURN});
    EXPECT_EQ(psx_video_menu_get_row(o), 1);
    // A key press on an added row raises the change flag, unlike psx_video_menu_set_row, although
    // the row has no field in PsxVideoMenuState.
    EXPECT_EQ(psx_video_menu_take_change(nullptr), 1);  // the player's change
    keys({SDLK_DOWN, SDLK_RETURN});
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(psx_video_menu_is_open(), 0);

    // The panel reopens on the menu used last, so zero steps are enough to reach Tools.
    open_menu(0);  // Tools again
    EXPECT_EQ(psx_video_menu_is_open(), 1);
    psx_video_menu_set_menu_enabled(m, 0, "Unavailable during netplay");
    EXPECT_EQ(psx_video_menu_is_open(), 0);
    EXPECT_EQ(psx_video_menu_is_visible(), 1);

    // A change callback may register rows.
    psx_video_menu_set_menu_enabled(m, 1, nullptr);
    const int before = psx_video_menu_row_count();
    const int r = psx_video_menu_add_number(5, "N", nullptr, 0, 9, 0, nullptr, 0, register_more);
    psx_video_menu_set_row(r, 4);
    // One of the two new rows is N itself, the other comes from its callback.
    EXPECT_EQ(psx_video_menu_row_count(), before + 2);
  });
}

// ---------------------------------------------------------------- menu_settings.ini

const char* const kFileHead =
    "# Tarnwheel menu settings. Edit by hand if you like; values are\n"
    "# re-written whenever you change something in the F10 menu.\n"
    "scaling=0         # 0 fill window, 1 integer (whole pixels)\n"
    "present_filter=1  # 0 nearest (sharp), 1 linear (smooths whole frame)\n"
    "texture_filter=0  # 0 nearest (sharp), 1 bilinear (in-game textures)\n"
    "screen=0          # 0 windowed, 1 borderless, 2 exclusive\n"
    "windowed_scale=3  # 1..8 window zoom; needs screen=0 and scaling=1\n"
    "vsync=0           # 0 off (lowest lag, tearing), 1 on, 2 adaptive\n"
    "supersampling=1   # internal render scale 1..4; applies on next launch\n"
    "speed=1           # emulation speed multiplier, 1..4 (1 = normal)\n"
    "native_rate_rendering=1 # 1 = cap rendering at native 59.94 FPS above 1x\n"
    "fast_loads=0      # 0 authentic, 1 fast, 2 instant disc loads\n"
    "vol_master=100      # 0..100 master volume\n"
    "vol_music=100       # 0..100 music bus (enveloped SPU voices + CD/XA)\n"
    "vol_sound=100       # 0..100 sound-effect bus (one-shot voices)\n"
    "speed_governor=0  # 1 = ease SPEED down when audio cannot keep up\n"
    "update_check=1   # 1 = check GitHub for a newer release on launch\n";
// These lines follow the renderer line in both of its forms; saved extension rows come after them.
const char* const kFileNotes =
    "#                  # VULKAN IS EXPERIMENTAL. It composites this\n"
    "#                  # menu and the build's other overlays now,\n"
    "#                  # but OpenGL is the backend the game is\n"
    "#                  # tested on. Takes effect on next launch;\n"
    "#                  # --renderer still wins.\n";

// The file is compared as a whole. With the default state the renderer line is written as a
// comment, and with renderer = 1 as a live setting. Of the added rows, the option is saved under
// its key with its initial value 2, while the action has no value and leaves no line.
TEST_F(Menu, SavedFileText) {
  tw_test::TempDir dir;
  const std::string path = (dir / "menu_settings.ini").string();
  EXPECT_EQ(psx_video_menu_settings_save(nullptr), 0);
  ASSERT_EQ(psx_video_menu_settings_save(path.c_str()), 1);
  EXPECT_EQ(tw_test::read_text(path),
            std::string(kFileHead) +
                "# renderer=1      # 0 software, 1 opengl, 2 vulkan; omit to use the game's "
                "own setting\n" +
                kFileNotes);
  PsxVideoMenuState st = defaults();
  st.renderer = 1;
  start(st);
  ASSERT_EQ(psx_video_menu_settings_save(path.c_str()), 1);
  isolated([&] {
    static const char* const kChoices[] = {"a", "b", "c"};
    const int o = psx_video_menu_add_option(5, "Opt", nullptr, kChoices, 3, "cheat_mode", 2, nullptr);
    psx_video_menu_add_action(5, "Act", nullptr, nullptr);
    ASSERT_GE(o, 0);
    ASSERT_EQ(psx_video_menu_settings_save(path.c_str()), 1);
    EXPECT_EQ(tw_test::read_text(path),
              std::string(kFileHead) +
                  "renderer=1        # 0 software, 1 opengl, 2 vulkan (see the note below)\n" +
                  kFileNotes + "cheat_mode=2\n");
  });
  // Reading the commented renderer line back leaves the caller's value.
  start(defaults());
  ASSERT_EQ(psx_video_menu_settings_save(path.c_str()), 1);
  PsxVideoMenuState back = defaults();
  // Set to 2 so that it differs from the 1 in the commented line; reading that line by mistake
  // would show.
  back.renderer = 2;
  ASSERT_EQ(psx_video_menu_settings_load(path.c_str(), &back), 1);
  EXPECT_EQ(back.renderer, 2);
}

// Out-of-range values fall into two groups. Speed and windowed_scale ignore them and keep the
// caller's value; volumes, vsync, renderer, screen and scaling take a fixed one, which for volumes
// is 100 even when the number is negative. Spaces inside a key are dropped, but letter case
// counts. For vol_sound, -4294967246 would wrap to 50, so the expected 100 shows that it stays
// negative.
TEST_F(Menu, ReadingTheFile) {
  struct Case {
    const char* text;
    int32_t PsxVideoMenuState::*field;
    int before, after;
  } cases[] = {
      {"vol_music=250\n", &PsxVideoMenuState::vol_music, 40, 100},
      {"vol_music=-5\n", &PsxVideoMenuState::vol_music, 40, 100},
      {"vol_music=x5\n", &PsxVideoMenuState::vol_music, 40, 40},
      {"vol_music=\n", &PsxVideoMenuState::vol_music, 40, 40},
      {"vol_music 30\n", &PsxVideoMenuState::vol_music, 40, 40},
      {"windowed_scale=9\n", &PsxVideoMenuState::windowed_scale, 5, 5},
      {"windowed_scale=8\n", &PsxVideoMenuState::windowed_scale, 5, 8},
      {"vsync=5\n", &PsxVideoMenuState::vsync, 0, 1},
      {"renderer=3\n", &PsxVideoMenuState::renderer, 1, -1},
      {"screen=-1\n", &PsxVideoMenuState::screen, 2, 0},
      {"scaling=7\n", &PsxVideoMenuState::scaling, 0, 1},
      {"speed=5\n", &PsxVideoMenuState::speed, 2, 2},
      {"spe ed=3\n", &PsxVideoMenuState::speed, 1, 3},
      {"Speed=3\n", &PsxVideoMenuState::speed, 1, 1},
      {"   # speed=3\n;speed=3\n\n\r\nspeed=4\n", &PsxVideoMenuState::speed, 1, 4},
      {"\t scaling = 1   # trailing comment\r\n", &PsxVideoMenuState::scaling, 0, 1},
      {"supersampling=3", &PsxVideoMenuState::supersampling, 1, 3},  // no final newline
      // Numbers too long for an int saturate rather than wrap (2^32 + 3
      // would wrap to 3).
      {"windowed_scale=4294967299\n", &PsxVideoMenuState::windowed_scale, 5, 5},
      {"vol_sound=-4294967246\n", &PsxVideoMenuState::vol_sound, 40, 100},
      // The rest of a line over 127 bytes is skipped, not read as a line.
      {"scaling=1 #                                                                    "
       "                                              speed=3\n",
       &PsxVideoMenuState::speed, 1, 1},
  };
  tw_test::TempDir dir;
  const auto path = dir / "menu_settings.ini";
  for (const Case& c : cases) {
    tw_test::write_text(path, c.text);
    PsxVideoMenuState st = defaults();
    st.*c.field = c.before;
    // Loading succeeds even when no line was usable; 0 is kept for a missing file or a null
    // argument, as checked below.
    ASSERT_EQ(psx_video_menu_settings_load(path.c_str(), &st), 1);
    EXPECT_EQ(st.*c.field, c.after) << c.text;
  }
  PsxVideoMenuState st = defaults();
  EXPECT_EQ(psx_video_menu_settings_load((dir / "missing.ini").c_str(), &st), 0);
  EXPECT_EQ(psx_video_menu_settings_load(path.c_str(), nullptr), 0);
  EXPECT_EQ(psx_video_menu_settings_load(nullptr, &st), 0);
}

bool g_restoring_seen = false;
// Notes whether the menu reports a restore during the call itself, since the flag is down again
// once psx_video_menu_apply_restored returns.
void note_restore(int v) {
  g_restoring_seen = psx_video_menu_is_restoring() == 1;
  g_last = v;
  ++g_calls;
}

// Restoring has two steps: loading stores the row values silently, and
// psx_video_menu_apply_restored then makes the calls. Two calls are expected for three rows,
// because "other" is not in the file and keeps quiet, while "opt" is called even though its 3 fell
// back to 0. The last value is 50, from the 70 that was limited.
TEST_F(Menu, RestoreCallsCallbacksOfRestoredRows) {
  isolated([] {
    static const char* const kChoices[] = {"a", "b", "c"};
    const int o = psx_video_menu_add_option(5, "Opt", nullptr, kChoices, 3, "opt", 1, note_restore);
    const int n = psx_video_menu_add_number(5, "Num", nullptr, 0, 50, 1, "num", 5, note_restore);
    psx_video_menu_add_number(5, "Other", nullptr, 0, 50, 1, "other", 5, note_restore);
    tw_test::TempDir dir;
    const auto path = dir / "menu_settings.ini";
    tw_test::write_text(path, "opt=3\nnum=70\nunknown=1\n");
    PsxVideoMenuState st = defaults();
    ASSERT_EQ(psx_video_menu_settings_load(path.c_str(), &st), 1);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(psx_video_menu_get_row(o), 0);  // past its choice count
    EXPECT_EQ(psx_video_menu_get_row(n), 50);
    psx_video_menu_apply_restored();
    EXPECT_EQ(g_calls, 2);
    EXPECT_TRUE(g_restoring_seen);
    EXPECT_EQ(g_last, 50);
    EXPECT_EQ(psx_video_menu_is_restoring(), 0);
    // Restored values come from the file, so they must not count as a change.
    EXPECT_EQ(psx_video_menu_take_change(nullptr), 0);
  });
}

// A save that cannot be written completely reports it and leaves the old
// file whole (here the file size limit stands in for a full disk).
TEST_F(Menu, FailedSaveKeepsTheOldFile) {
  tw_test::TempDir dir;
  const std::string path = (dir / "menu_settings.ini").string();
  tw_test::write_text(path, "vol_master=40\n");
  isolated([&] {
    // By default this signal ends the process when a write passes the limit. Ignored, the write
    // fails with an error that the save can report.
    signal(SIGXFSZ, SIG_IGN);
    // 100 bytes is less than the opening comment lines of the settings file, so the save cannot
    // finish. The limit applies to the whole process, which is why it is set in the child.
    rlimit lim{100, 100};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    EXPECT_EQ(psx_video_menu_settings_save(path.c_str()), 0);
  });
  EXPECT_EQ(tw_test::read_text(path), "vol_master=40\n");
  // Counts the directory entries, so a partly written file left beside the old one would also fail
  // the test.
  const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()),
                                     std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1);
}

}  // namespace
