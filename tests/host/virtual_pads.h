// SDL2 virtual game controllers for the pad tests: attached, driven and
// detached by the test, read by the front end like real ones. SDL runs with
// its dummy video driver and no audio.
#pragma once

#include <SDL.h>

#include <string>
#include <vector>

namespace tw_test {

class VirtualPads {
 public:
  VirtualPads() {
    SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ok_ = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
  }
  ~VirtualPads() {
    while (!pads_.empty()) unplug(0);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
  bool ok() const { return ok_; }

  // Plugs a pad in; returns its number in this fixture.
  int plug(const char* name, uint16_t product) {
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 21;
    d.vendor_id = 0x7477;
    d.product_id = product;
    d.name = name;
    const int index = SDL_JoystickAttachVirtualEx(&d);
    Pad p;
    p.instance = SDL_JoystickGetDeviceInstanceID(index);
    p.js = SDL_JoystickOpen(index);
    char g[40];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), g, sizeof g);
    p.guid = g;
    pads_.push_back(p);
    const int n = int(pads_.size()) - 1;
    trigger(n, 4, 0);  // triggers rest at 0
    trigger(n, 5, 0);
    return n;
  }
  void unplug(int n) {
    SDL_JoystickClose(pads_[n].js);
    SDL_JoystickDetachVirtual(index_of(n));
    pads_.erase(pads_.begin() + n);
    SDL_JoystickUpdate();
  }
  void button(int n, int b, bool down) {
    SDL_JoystickSetVirtualButton(pads_[n].js, b, down);
    SDL_JoystickUpdate();
  }
  void axis(int n, int a, int v) {
    SDL_JoystickSetVirtualAxis(pads_[n].js, a, int16_t(v));
    SDL_JoystickUpdate();
  }
  // Triggers read 0..32767 through the game controller.
  void trigger(int n, int a, int v) { axis(n, a, v * 2 - 32768); }
  int instance(int n) const { return pads_[n].instance; }
  const std::string& guid(int n) const { return pads_[n].guid; }
  int index_of(int n) const {
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == pads_[n].instance) return i;
    return -1;
  }

 private:
  struct Pad {
    SDL_JoystickID instance;
    SDL_Joystick* js;
    std::string guid;
  };
  std::vector<Pad> pads_;
  bool ok_ = false;
};

}  // namespace tw_test
