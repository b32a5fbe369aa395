// The event step of the frame body: drains SDL's queue, feeds the F10 menu
// bar (mouse, gamepad, keyboard), runs the menu's one-shot requests and the
// pad hotkeys, and while the save-state menu or the rewind strip is open
// turns the frame into a modal loop that keeps the window alive until the
// overlay closes (the guest does not advance meanwhile). A window close ends
// the process with status 0 after the runtime shutdown. State owned: whether
// the window was away at the previous frame. Emulation thread only.
#pragma once

extern "C" {
// The frame body's event step; 1 when the frame ends without presenting.
int frame_host_events(void);
// The menu's quit requests: back to the lobby, or a quit event pushed.
void video_menu_dispatch_quit(void);
// Ends the session and the process (status 0) as a window close does; a
// null origin keeps the exit origin already recorded.
[[noreturn]] void host_quit_session(const char* origin);
}

// Takes and applies a changed menu state, then dispatches quit requests.
void video_menu_follow_up(void);
// Window units to drawable pixels (the menus and overlays work in pixels).
void host_window_to_pixels(int x, int y, int* px, int* py);
