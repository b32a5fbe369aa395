// The text of a gamepad binding as the launcher shows it (no state): button
// names as SDL gives them, with the PlayStation-minded names for the back
// button, the stick clicks and the shoulders; axis directions; chords of
// up to 32 buttons. Labels are built in a bounded scratch text and cut to
// the caller's 48 bytes, so no code (however large) writes past either.
#include <stdio.h>
#include <string.h>

#include <SDL.h>

#include "launcher/shell/launcher_pages.h"

extern "C" const char* settings_pad_button_label(int button) {
  const char* name = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
  if (!name || !*name) return "button";
  static const struct {
    const char* sdl;
    const char* label;
  } kRenames[] = {{"back", "select"},     {"leftstick", "l3"},     {"rightstick", "r3"},
                  {"leftshoulder", "l1"}, {"rightshoulder", "r1"}};
  for (const auto& r : kRenames) {
    if (strcmp(name, r.sdl) == 0) return r.label;
  }
  return name;
}

namespace {

// Appends text to the scratch, cut at its end; false once it is full.
bool append(char* scratch, size_t size, size_t* used, const char* text) {
  if (*used + 1 >= size) return false;
  const int n = snprintf(scratch + *used, size - *used, "%s", text);
  if (n < 0) return false;
  *used = static_cast<size_t>(n) >= size - *used ? size - 1 : *used + static_cast<size_t>(n);
  return *used + 1 < size;
}

}  // namespace

extern "C" void settings_pad_label(int code, char* out) {
  if (!out) return;
  char scratch[96];
  scratch[0] = '\0';
  if (code >= 1 && code <= 99) {
    snprintf(scratch, sizeof scratch, "%s", settings_pad_button_label(code - 1));
  } else if (code >= 100 && code <= 999) {
    const char* axis = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>((code - 100) / 2));
    snprintf(scratch, sizeof scratch, "%s%c", axis && *axis ? axis : "axis", (code & 1) ? '+' : '-');
  } else if (code > 1000) {
    const unsigned bits = static_cast<unsigned>(code) - 1000u;
    size_t used = 0;
    bool first = true;
    for (int i = 0; i < 32; ++i) {
      if (!((bits >> i) & 1u)) continue;
      if (!first && !append(scratch, sizeof scratch, &used, " + ")) break;
      first = false;
      if (!append(scratch, sizeof scratch, &used, settings_pad_button_label(i))) break;
    }
  }
  if (!scratch[0]) snprintf(scratch, sizeof scratch, "%s", "(unbound)");
  // The caller's buffer holds 47 characters and the terminator.
  const size_t n = strnlen(scratch, 47);
  memcpy(out, scratch, n);
  out[n] = '\0';
}
