// What the input modules ask of the game window, which a later step of the
// front end builds (pending/ answers null until then).
#pragma once

struct SDL_Window;

// The game window, or null while none is open.
SDL_Window* psx_game_window(void);
