// A virtual game controller for the launcher window tests, attached in the
// launcher's process: every button and axis, its joystick held open so a
// test can press it, made player 1's source, its GUID printed as
// "guid=<text>" for the test to read back.
#pragma once

#include <SDL.h>

#include <cstdio>

#include "launcher/model/launcher_model.h"

namespace launcher_driver {

// The opened joystick, or null when SDL gave no virtual pad.
inline SDL_Joystick* attach_test_pad(LauncherModel* m) {
  SDL_VirtualJoystickDesc d{};
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  d.naxes = SDL_CONTROLLER_AXIS_MAX;
  d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  d.name = "Test Pad";
  const int index = SDL_JoystickAttachVirtualEx(&d);
  SDL_Joystick* pad = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
  if (!pad) return nullptr;
  char guid[40];
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(pad), guid, sizeof guid);
  launcher_model_set_source(m, 0, 2, SDL_JoystickInstanceID(pad), "Test Pad", guid);
  printf("guid=%s\n", guid);
  return pad;
}

}  // namespace launcher_driver
