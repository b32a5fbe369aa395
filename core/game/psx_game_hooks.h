// Game hooks: functions that game-specific code registers to run at start,
// at stop, every presented frame, every vblank and for every host input
// event. Five fixed tables of 64; the runtime only runs what was registered.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PsxGameHook)(void);
typedef int (*PsxGameEventHook)(void* event);  // non-zero: the event is claimed

// 1 when appended; 0 for a null function (not counted) or a full table
// (counted as dropped).
int psx_game_add_start_hook(PsxGameHook fn);
int psx_game_add_stop_hook(PsxGameHook fn);
int psx_game_add_frame_hook(PsxGameHook fn);
int psx_game_add_vblank_hook(PsxGameHook fn);
int psx_game_add_event_hook(PsxGameEventHook fn);

// Reports dropped registrations on stderr, then runs the start hooks.
void psx_game_run_start_hooks(void);
// In reverse registration order.
void psx_game_run_stop_hooks(void);
void psx_game_run_frame_hooks(void);
void psx_game_run_vblank_hooks(void);
// 1 as soon as a hook claims the event (the rest do not see it), else 0.
int psx_game_run_event_hooks(void* event);

#ifdef __cplusplus
}
#endif
