// Recording stand-ins for what the host's event step, hotkeys and video state
// reach above the host (menu bar, save-state menu, rewind strip, game hooks,
// heartbeat, settings file, netplay's seat, pump and goodbye) and for the display queries a test scripts. Each
// wrap records its call and answers from the script; unscripted it passes
// through to the real entry point.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

namespace event_fakes {

struct Script {
  std::vector<std::string> calls;  // "name(args)"
  int event_hooks_claim = 0;       // psx_game_run_event_hooks answers 1
  int take_quit = 0;               // psx_video_menu_take_quit answers 1 this many times
  int take_pick_disc = 0;
  int menu_visible = 0;            // psx_video_menu_is_visible answers 1
  int hit_close = 0;               // psx_savestate_menu_hit_close answers 1
  int rewind_open = 0;             // the rewind strip is open (psx_rewind_toggle flips it)
  bool usable_scripted = false;    // SDL_GetDisplayUsableBounds answers `usable`
  SDL_Rect usable{0, 0, 0, 0};
  std::vector<SDL_Event> on_modal;  // pushed when a modal loop starts (heartbeat paused)
  int pixel_scale = 0;             // SDL_GetWindowSizeInPixels: window size x this (0: real)
  int netplay_host = -1;           // psx_netplay_is_host (-1: real)
  int peer_bye_after_pumps = -1;   // psx_netplay_peer_disconnected answers 1 from this pump on (-1: real)
  int pumps = 0;                   // psx_netplay_pump calls
};

Script& E();
void reset();
// Calls whose text starts with prefix, in order.
std::vector<std::string> calls_starting(const std::string& prefix);

}  // namespace event_fakes
