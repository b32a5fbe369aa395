// ---- Until the player-device work lands: the two local players' device
// records as the pad sampling keeps them. Field names and order are that
// module's; at merge this header goes and its includers include the real one.
#pragma once

#include <stdint.h>

// SDL2's game controller handle, without SDL's headers.
typedef struct _SDL_GameController SDL_GameController;

struct PlayerInput {
  int kind;        // 0 none, 1 keyboard, 2 controller
  char guid[40];   // wanted gamepad's GUID text; empty: any gamepad
  int mode;        // 1 analog, 2 digital
  int deadzone;    // 0..32767
  SDL_GameController* gamepad;
  int instance_id;  // -1 when no gamepad is open
  uint8_t rumble_small, rumble_large, rumble_known, rumble_rejected;
};

extern PlayerInput g_players[2];
