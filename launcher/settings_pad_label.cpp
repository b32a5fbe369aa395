// The short label of an SDL gamepad button as the launcher shows it (no
// state): SDL's own name, with the PlayStation-minded names for the back
// button, the stick clicks and the shoulders.
#include <string.h>

#include <SDL.h>

#include "launcher/launcher_pages.h"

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
