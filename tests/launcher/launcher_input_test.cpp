// The launcher's gamepad list over SDL2 virtual game controllers.
#include <gtest/gtest.h>

#include <string>

#include "launcher/bindings/launcher_input.h"
#include "tests/host/virtual_pads.h"

using namespace tw_test;

namespace {

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(LauncherInput, PadsOpenCloseAndReport) {
  VirtualPads pads;
  ASSERT_TRUE(pads.ok());
  const int a = pads.plug("Launcher Pad A", 1);
  LauncherPad rec[8];
  // Opening a pad is reported on stderr, so the capture has to surround the poll.
  testing::internal::CaptureStderr();
  ASSERT_EQ(launcher_input_poll(rec, 8, false), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec[0].id, pads.instance(a));
  EXPECT_STREQ(rec[0].name, "Launcher Pad A");
  EXPECT_EQ(rec[0].guid, pads.guid(a));
  EXPECT_EQ(rec[0].has_gyro, 0);
  // rfind with position 0 can only match at the start, which makes this a prefix test; the mapping
  // text after the quote is left open.
  EXPECT_EQ(err.rfind("[launcher] gamepad opened: id=" + std::to_string(pads.instance(a)) +
                          " name=\"Launcher Pad A\" guid=" + pads.guid(a) + " mapping=\"",
                      0),
            0u)
      << err;
  EXPECT_EQ(count_of(err, "\n"), 1);

  // Buttons and sticks of an open pad.
  const int32_t id = rec[0].id;
  EXPECT_EQ(launcher_input_gamepad_at_rest(id), 1);
  pads.button(a, 0, true);
  EXPECT_EQ(launcher_input_gamepad_button_mask(id), 1u);
  EXPECT_EQ(launcher_input_gamepad_at_rest(id), 0);
  pads.button(a, 0, false);
  pads.button(a, 11, true);
  // Bit n of the mask stands for button n, so button 11 gives 2048.
  EXPECT_EQ(launcher_input_gamepad_button_mask(id), 1u << 11);
  pads.button(a, 11, false);
  // The limit is exact: 8000 in either direction is movement, 7999 is still rest.
  pads.axis(a, 0, 8000);
  EXPECT_EQ(launcher_input_gamepad_at_rest(id), 0);
  pads.axis(a, 0, 7999);
  EXPECT_EQ(launcher_input_gamepad_at_rest(id), 1);
  pads.axis(a, 1, -8000);
  EXPECT_EQ(launcher_input_gamepad_at_rest(id), 0);
  pads.axis(a, 1, 0);

  // A second poll opens nothing new; an unplugged pad is closed on the next.
  testing::internal::CaptureStderr();
  EXPECT_EQ(launcher_input_poll(rec, 8, true), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  pads.unplug(a);
  EXPECT_EQ(launcher_input_poll(rec, 8, false), 0);
  // A closed or unknown id reads as an idle pad, at rest with no buttons, and not as an error.
  EXPECT_EQ(launcher_input_gamepad_at_rest(id), 1) << "closed";
  EXPECT_EQ(launcher_input_gamepad_button_mask(id), 0u);
  EXPECT_EQ(launcher_input_gamepad_at_rest(123456), 1);
  EXPECT_EQ(launcher_input_gamepad_button_mask(123456), 0u);
  EXPECT_EQ(launcher_input_poll(nullptr, 8, false), 0);
  EXPECT_EQ(launcher_input_poll(rec, 0, false), 0);
  // Runs while pads still exists; it is destroyed at the closing brace.
  launcher_input_shutdown();
}

TEST(LauncherInput, NinePadsGiveEightRecordsAndEightOpen) {
  VirtualPads pads;
  ASSERT_TRUE(pads.ok());
  for (int i = 0; i < 9; ++i) pads.plug(("Pad " + std::to_string(i)).c_str(), uint16_t(10 + i));
  LauncherPad rec[12];
  testing::internal::CaptureStderr();
  // The array has room for all nine pads, so the limit of eight is the launcher's own.
  EXPECT_EQ(launcher_input_poll(rec, 12, false), 8);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "gamepad opened"), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rec[i].id, pads.instance(i)) << i;
  // The button is really held on the ninth pad, so an empty mask can only mean that the pad was
  // not opened.
  pads.button(8, 0, true);
  EXPECT_EQ(launcher_input_gamepad_button_mask(pads.instance(8)), 0u) << "the ninth is not open";
  pads.button(7, 0, true);
  EXPECT_EQ(launcher_input_gamepad_button_mask(pads.instance(7)), 1u);
  // A smaller array gets fewer records; pads left out are closed.
  EXPECT_EQ(launcher_input_poll(rec, 3, false), 3);
  // Button 0 of this pad is still held from above, so a mask of 0 proves that the poll closed it,
  // not that the button was released.
  EXPECT_EQ(launcher_input_gamepad_button_mask(pads.instance(7)), 0u);
  launcher_input_shutdown();
}
