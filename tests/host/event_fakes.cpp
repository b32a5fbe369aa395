/*
 * Intercepts calls through the GNU linker's wrap naming: a call to X from another object file
 * lands in __wrap_X, and __real_X reaches the genuine function. One shared Script, reached through
 * E(), holds both the scripted answers and the log that the wrappers write. A test sets fields,
 * runs the host code, then reads the log back with calls_starting or from E().calls. Because the
 * script outlives a test, reset() has to run between tests, or old answers and log entries carry
 * over.
 */
#include "tests/host/event_fakes.h"

#include <cstdio>

#include "host/frame/event_hooks.h"
#include "host/frame/frame_calls.h"
#include "host/frame/present_hooks.h"

namespace event_fakes {

// A function-local static is built on first use, so a wrapper called early in start-up still finds
// a constructed script.
Script& E() {
  static Script s;
  return s;
}
// Assigning a fresh Script also restores the -1 defaults, which hand netplay questions back to the
// real functions. References obtained from E() stay valid, since the object itself stays in place.
void reset() { E() = Script{}; }

// Returns copies, so the result survives a later reset(). An empty prefix matches the whole log.
std::vector<std::string> calls_starting(const std::string& prefix) {
  std::vector<std::string> out;
  // compare() shortens its range to the length of the entry, so an entry shorter than the prefix
  // is simply unequal and nothing throws.
  for (const std::string& c : E().calls)
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

}  // namespace event_fakes

using event_fakes::E;

namespace {
void note(const std::string& s) { E().calls.push_back(s); }
std::string num(int v) { return std::to_string(v); }
}  // namespace

extern "C" {

void __real_savestate_menu_move(int);
void __wrap_savestate_menu_move(int step) {
  // Logged before forwarding, so a wrapped call made inside the real function appears after this
  // entry. The log keeps the order of entry, not of completion.
  note("savestate_menu_move(" + num(step) + ")");
  __real_savestate_menu_move(step);
}
void __real_savestate_menu_toggle(int);
void __wrap_savestate_menu_toggle(int key) {
  note("savestate_menu_toggle(" + num(key) + ")");
  __real_savestate_menu_toggle(key);
}
void __real_savestate_menu_close(void);
void __wrap_savestate_menu_close(void) {
  note("savestate_menu_close");
  __real_savestate_menu_close();
}
void __real_savestate_menu_submit(int);
void __wrap_savestate_menu_submit(int save) {
  note("savestate_menu_submit(" + num(save) + ")");
  __real_savestate_menu_submit(save);
}
void __real_savestate_input_guard_arm(void);
void __wrap_savestate_input_guard_arm(void) {
  note("savestate_input_guard_arm");
  __real_savestate_input_guard_arm();
}
void __real_freeze_heartbeat_set_paused(int);
// Pausing marks the start of a modal loop, so the prepared events are queued here, before the real
// call. SDL_PushEvent copies them, which is why the list may be cleared straight after.
void __wrap_freeze_heartbeat_set_paused(int paused) {
  note("freeze_heartbeat_set_paused(" + num(paused) + ")");
  if (paused)
    for (SDL_Event& ev : E().on_modal) SDL_PushEvent(&ev);
  // One delivery per script: a second pause finds the list empty unless the test fills it again.
  if (paused) E().on_modal.clear();
  __real_freeze_heartbeat_set_paused(paused);
}
int __real_psx_savestate_menu_hit_close(int, int, int, int);
int __wrap_psx_savestate_menu_hit_close(int x, int y, int w, int h) {
  // Logged as "hit_close", without the full function name, so that is the prefix to search for.
  note("hit_close(" + num(x) + "," + num(y) + "," + num(w) + "," + num(h) + ")");
  return E().hit_close ? 1 : __real_psx_savestate_menu_hit_close(x, y, w, h);
}
int __real_psx_video_menu_take_quit(void);
// Counts down without logging: take_quit = 2 gives 1 twice, then the real function answers.
int __wrap_psx_video_menu_take_quit(void) {
  if (E().take_quit > 0) {
    --E().take_quit;
    return 1;
  }
  return __real_psx_video_menu_take_quit();
}
int __real_psx_video_menu_take_pick_disc(void);
int __wrap_psx_video_menu_take_pick_disc(void) {
  if (E().take_pick_disc > 0) {
    --E().take_pick_disc;
    return 1;
  }
  return __real_psx_video_menu_take_pick_disc();
}
int __real_psx_video_menu_settings_save(const char*);
int __wrap_psx_video_menu_settings_save(const char* path) {
  // A std::string must not be built from a null pointer, so null is logged as empty text while the
  // null itself is still forwarded.
  note(std::string("settings_save(") + (path ? path : "") + ")");
  return __real_psx_video_menu_settings_save(path);
}
int __real_psx_game_run_event_hooks(void*);
// An entry appears only when the script claims the event, and the real hooks are then skipped. The
// pointer is read as an SDL_Event for its type.
int __wrap_psx_game_run_event_hooks(void* ev) {
  if (E().event_hooks_claim) {
    note("event_hook(" + num(static_cast<int>(static_cast<SDL_Event*>(ev)->type)) + ")");
    return 1;
  }
  return __real_psx_game_run_event_hooks(ev);
}
void __real_psx_rewind_note_frame(void);
void __wrap_psx_rewind_note_frame(void) {
  note("psx_rewind_note_frame");
  __real_psx_rewind_note_frame();
}
void __real_gte_set_display_aspect(int, int);
// The trailing underscore keeps the parameter from hiding the num() helper used in the body.
void __wrap_gte_set_display_aspect(int num_, int den) {
  note("gte_set_display_aspect(" + num(num_) + "," + num(den) + ")");
  __real_gte_set_display_aspect(num_, den);
}
void __real_gpu_ws_configure(int, int, uint32_t, int, int);
void __wrap_gpu_ws_configure(int n, int d, uint32_t anchor, int hud, int mode) {
  // anchor and hud are forwarded but left out of the text, so a test cannot check them through the
  // log.
  note("gpu_ws_configure(" + num(n) + "," + num(d) + "," + num(mode) + ")");
  __real_gpu_ws_configure(n, d, anchor, hud, mode);
}
int __real_SDL_GetDisplayUsableBounds(int, SDL_Rect*);
int __wrap_SDL_GetDisplayUsableBounds(int display, SDL_Rect* r) {
  if (!E().usable_scripted) return __real_SDL_GetDisplayUsableBounds(display, r);
  *r = E().usable;
  // Zero is SDL's success code.
  return 0;
}
void __real_SDL_GetWindowSizeInPixels(SDL_Window*, int*, int*);
void __wrap_SDL_GetWindowSizeInPixels(SDL_Window* w, int* pw, int* ph) {
  // The scaled size is taken from the logical window size: 640x480 with a scale of 2 reports
  // 1280x960. Either output pointer may be null.
  if (!E().pixel_scale) return __real_SDL_GetWindowSizeInPixels(w, pw, ph);
  int ww = 0, wh = 0;
  SDL_GetWindowSize(w, &ww, &wh);
  if (pw) *pw = ww * E().pixel_scale;
  if (ph) *ph = wh * E().pixel_scale;
}
void __real_psx_video_menu_mouse_move(int, int);
void __wrap_psx_video_menu_mouse_move(int x, int y) {
  note("menu_mouse_move(" + num(x) + "," + num(y) + ")");
  __real_psx_video_menu_mouse_move(x, y);
}

int __real_psx_rewind_is_open(void);
int __wrap_psx_rewind_is_open(void) { return E().rewind_open ? 1 : __real_psx_rewind_is_open(); }
int __real_psx_rewind_toggle(void);
// With the scripted strip open, the toggle closes it without touching the real one. The next
// toggle then goes to the real function.
int __wrap_psx_rewind_toggle(void) {
  note("psx_rewind_toggle");
  if (!E().rewind_open) return __real_psx_rewind_toggle();
  E().rewind_open = 0;
  return 1;
}

void __real_psx_rewind_nav_press(int, int, int, int, uint64_t);
void __wrap_psx_rewind_nav_press(int left, int right, int accept, int cancel, uint64_t now_ms) {
  // now_ms is not logged, so expected texts do not depend on the clock.
  note("psx_rewind_nav_press(" + num(left) + "," + num(right) + "," + num(accept) + "," + num(cancel) + ")");
  __real_psx_rewind_nav_press(left, right, accept, cancel, now_ms);
}

int __real_psx_netplay_is_host(void);
int __wrap_psx_netplay_is_host(void) {
  // Zero is a usable answer here (not the host), which is why the pass-through marker is negative.
  return E().netplay_host >= 0 ? E().netplay_host : __real_psx_netplay_is_host();
}
void __real_psx_netplay_pump(void);
void __wrap_psx_netplay_pump(void) {
  ++E().pumps;
  __real_psx_netplay_pump();
}
int __real_psx_netplay_peer_disconnected(uint32_t);
int __wrap_psx_netplay_peer_disconnected(uint32_t timeout_ms) {
  // With a value of 3 the peer is present while pumps is 0 to 2 and gone from the third pump on.
  // The timeout plays no part in the scripted answer.
  if (E().peer_bye_after_pumps < 0) return __real_psx_netplay_peer_disconnected(timeout_ms);
  return E().pumps >= E().peer_bye_after_pumps ? 1 : 0;
}

int __real_psx_video_menu_is_visible(void);
int __wrap_psx_video_menu_is_visible(void) {
  // The script can force the menu visible but not hidden; zero asks the real menu.
  return E().menu_visible ? 1 : __real_psx_video_menu_is_visible();
}

}  // extern "C"
