// The [KeyMap] section of config.ini as the runtime reads it, the modifier
// rule of the matchers, and the labels overlays print.
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>

#include "host/bindings/host_keymap.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// Loads a config.ini with the given text; returns what went to stderr.
std::string load(const std::string& text) {
  // The temporary folder goes away when this returns, so the tests can only see what the loader
  // took into its own state during the call.
  TempDir dir;
  const fs::path p = dir.path() / "config.ini";
  write_text(p, text);
  testing::internal::CaptureStderr();
  host_keymap_load(p.c_str());
  return testing::internal::GetCapturedStderr();
}

std::string label(unsigned action) {
  char buf[64];
  return host_keymap_label(action, buf, sizeof buf);
}

// Dereferences without a null check, so pass declared actions only. The out-of-range action 10
// below goes to host_keymap_match instead.
const HostKeymapAction& act(unsigned a) { return *host_keymap_action(a); }

}  // namespace

TEST(HostKeymap, DefaultsWithoutFileAndTheModifierRule) {
  host_keymap_load(nullptr);
  // The two defaults are Alt+Return and Ctrl+F, and the table below tries both.
  EXPECT_EQ(act(HOST_KEY_FULLSCREEN).count, 2);
  struct Case {
    unsigned action;
    int key;
    unsigned mods;
    int want;
  } cases[] = {
      {HOST_KEY_FULLSCREEN, SDLK_RETURN, KMOD_LALT, 1},
      {HOST_KEY_FULLSCREEN, SDLK_RETURN, KMOD_RALT, 1},
      {HOST_KEY_FULLSCREEN, SDLK_RETURN, KMOD_LALT | KMOD_RALT, 1},
      {HOST_KEY_FULLSCREEN, SDLK_RETURN, KMOD_LALT | KMOD_LCTRL, 0},
      {HOST_KEY_FULLSCREEN, SDLK_RETURN, 0, 0},
      {HOST_KEY_FULLSCREEN, SDLK_f, KMOD_RCTRL, 1},
      {HOST_KEY_DISPLAY_PERF, SDLK_f, KMOD_RCTRL, 0},
      {HOST_KEY_DISPLAY_PERF, SDLK_f, 0, 1},
      {HOST_KEY_DISPLAY_PERF, SDLK_f, KMOD_NUM | KMOD_CAPS | KMOD_LGUI, 1},  // lock and GUI keys ignored
      {HOST_KEY_VIDEO_MENU, SDLK_F10, 0, 1},
      {10, SDLK_F10, 0, 0},
  };
  // Left and right variants of a modifier count as one, but the set held must equal the set bound:
  // Alt+Return matches with either or both Alts, fails once Ctrl joins in, and fails with no
  // modifier. That is how Ctrl+F and plain F can serve two different actions.
  for (const Case& c : cases)
    EXPECT_EQ(host_keymap_match(c.action, c.key, c.mods), c.want)
        << "action " << c.action << " key " << c.key << " mods " << c.mods;
  // The event matcher accepts the scancode alone; the key-state matcher reads scancodes.
  EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO, 0, SDL_SCANCODE_TAB, 0), 1);
  uint8_t keys[SDL_NUM_SCANCODES] = {};
  keys[SDL_SCANCODE_TAB] = 1;
  EXPECT_EQ(host_keymap_down(HOST_KEY_TURBO, keys, 0), 1);
  // Plain Tab with Shift held is no match, so the key-state matcher keeps the same modifier rule.
  EXPECT_EQ(host_keymap_down(HOST_KEY_TURBO, keys, KMOD_LSHIFT), 0);
}

TEST(HostKeymap, FileBindings) {
  const std::string err = load(
      "Turbo = F1\n"
      "[Other]\nTurbo = F2\n"
      "[KeyMap]\n"
      "  ; comment\n"
      "Rewind = A, B, C, D, E\n"
      "Turbo = Shift+Ctrl+Tab\n"
      "turbo = ctrl+shift+tab, Foo\n"
      "Fullscreen = Alt+Return, Ctrl+F\n"
      "VideoMenu = None\n"
      "Scanlines = (unbound)\n"
      "NotAnAction = F3\n"
      "[keymap]\n"
      "DisplayPerf = F4\n"
      "[KeyMap ]\n"
      "VolumeUp = F5\n");
  // Comparing the whole of stderr also proves that NotAnAction and the lines outside [KeyMap] are
  // passed over without a message.
  EXPECT_EQ(err, "host_keymap: unknown key 'Foo'\n");
  ASSERT_EQ(act(HOST_KEY_REWIND).count, 4) << "five keys keep four";
  EXPECT_EQ(act(HOST_KEY_REWIND).bindings[3].key, SDLK_d);
  ASSERT_EQ(act(HOST_KEY_TURBO).count, 1) << "the last line wins";
  // Each modifier is stored as both of its SDL sides: Shift is 0x0001 | 0x0002 and Ctrl is 0x0040
  // | 0x0080, which gives 0x00C3. The unknown Foo on the same line is dropped without losing this
  // binding.
  EXPECT_EQ(act(HOST_KEY_TURBO).bindings[0].mods, 0x00C3);
  EXPECT_EQ(act(HOST_KEY_TURBO).bindings[0].key, SDLK_TAB);
  EXPECT_EQ(act(HOST_KEY_FULLSCREEN).count, 2);
  EXPECT_EQ(host_keymap_match(HOST_KEY_FULLSCREEN, SDLK_RETURN, KMOD_RALT), 1);
  EXPECT_EQ(host_keymap_match(HOST_KEY_VIDEO_MENU, SDLK_F10, 0), 1) << "the menu bar stays reachable";
  EXPECT_EQ(act(HOST_KEY_SCANLINES).count, 0);
  EXPECT_EQ(act(HOST_KEY_SCANLINES).unbound, 1);
  EXPECT_EQ(host_keymap_match(HOST_KEY_DISPLAY_PERF, SDLK_F4, 0), 1) << "section names ignore case";
  EXPECT_EQ(host_keymap_match(HOST_KEY_VOLUME_UP, SDLK_F5, 0), 0) << "[KeyMap ] is another section";
  // The F5 line was not taken, so the default binding is still in force.
  EXPECT_EQ(host_keymap_match(HOST_KEY_VOLUME_UP, SDLK_KP_PLUS, 0), 1);

  load("[KeyMap]\nFullscreen = None\n");
  EXPECT_EQ(act(HOST_KEY_FULLSCREEN).count, 0) << "None unbinds for good";
  EXPECT_EQ(host_keymap_match(HOST_KEY_FULLSCREEN, SDLK_RETURN, KMOD_LALT), 0);
}

TEST(HostKeymap, Labels) {
  // The last = is the key itself, so the value must run on past the first = of the line.
  load("[KeyMap]\nTurbo = Ctrl+Alt+Shift+=\nRewind = None\nScanlines = Shift+[\n");
  EXPECT_EQ(label(HOST_KEY_TURBO), "Ctrl+Alt+Shift+EQUAL");
  EXPECT_EQ(label(HOST_KEY_SCANLINES), "Shift+LBRK");
  EXPECT_EQ(label(HOST_KEY_VOLUME_UP), "KEYPAD +") << "upper case, blank kept";
  // Fullscreen has two bindings and the label prints the first. When the tests run in one process,
  // the one before leaves Fullscreen unbound, so this also needs a load to start again from the
  // defaults.
  EXPECT_EQ(label(HOST_KEY_FULLSCREEN), "Alt+RETURN");
  EXPECT_EQ(label(HOST_KEY_REWIND), "") << "unbound by the file";
  char small[5];
  // Five bytes hold four characters and the terminator, so the text is cut but still terminated.
  EXPECT_STREQ(host_keymap_label(HOST_KEY_TURBO, small, sizeof small), "Ctrl");
  // A null buffer still has to yield an empty string, since EXPECT_STREQ tells a null pointer from
  // "".
  EXPECT_STREQ(host_keymap_label(HOST_KEY_TURBO, nullptr, 8), "");
}
