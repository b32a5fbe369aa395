// What the event step, the hotkeys and the video menu state call of modules
// above the host: the F10 menu bar, the save-state menu, the rewind strip and
// the host volume (ui/), the game's event and frame hooks (core), the crash
// trace and freeze heartbeat (debug/), netplay's exits (host), and the
// widescreen engine and renderer setters (gpu/). Those modules define these.
#pragma once

#include <stdint.h>

#include "core/gte/gte.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "host/startup/front_calls.h"

extern "C" {

// ---- F10 menu bar
void psx_video_menu_quiet(void);
void psx_video_menu_sync_screen(int screen);
void psx_video_menu_toggle(void);
int psx_video_menu_handle_key(int key);
int psx_video_menu_take_change(PsxVideoMenuState* state);
int psx_video_menu_take_quit(void);
int psx_video_menu_take_quit_to_launcher(void);
int psx_video_menu_take_savestate(void);
int psx_video_menu_take_rewind(void);
int psx_video_menu_take_pick_disc(void);
void psx_video_menu_mouse_move(int x, int y);
int psx_video_menu_mouse_click(int x, int y);
void psx_video_menu_mouse_release(void);
void psx_video_menu_mouse_leave(void);
void psx_video_menu_tick(uint32_t now_ms);
int psx_video_menu_bar_h_px(int out_w, int out_h);

// ---- Save-state menu
extern int savestate_menu_open;
extern int savestate_menu_open_key;
extern int savestate_menu_ignore_toggle_release;
void savestate_menu_toggle(int key);
void savestate_menu_close(void);
void savestate_menu_handle_key(int key, int mods, int repeat);
void savestate_menu_move(int step);
void savestate_menu_set_slot(int slot);
void savestate_menu_submit(int save);
void psx_savestate_menu_hover(int x, int y, int w, int h);
int psx_savestate_menu_hit_close(int x, int y, int w, int h);
int psx_savestate_menu_hit_slot(int x, int y, int w, int h);
int psx_savestate_menu_hit_action(int x, int y, int w, int h);

// ---- Rewind strip
int psx_rewind_toggle(void);
int psx_rewind_enabled(void);
int psx_rewind_is_open(void);
void psx_rewind_note_frame(void);
void psx_rewind_hover(int x, int y, int w, int h);
int psx_rewind_hit_thumb(int x, int y, int w, int h);
int psx_rewind_hit_action(int x, int y, int w, int h);
void psx_rewind_select(int index);
int psx_rewind_accept(void);
int psx_rewind_cancel(void);
void psx_rewind_move(int step);
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint64_t now_ms);
void psx_rewind_nav_press(int left, int right, int accept, int cancel, uint64_t now_ms);

// ---- Host volume
int host_volume_adjust(int step);

// ---- Game hooks (event is the SDL event)
int psx_game_run_event_hooks(void* event);
void psx_game_run_frame_hooks(void);

// ---- Diagnostics
void psx_crash_trace_set_exit_origin(const char* origin);
void freeze_heartbeat_set_paused(int paused);

// ---- Netplay exits: the soft exit may return (the frame then ends); the
// desktop exit ends the process.
void netplay_soft_exit(const char* reason);
void netplay_desktop_exit(void);

}  // extern "C"
