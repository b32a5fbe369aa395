// The display-width memo behind ws_disp_w, private to gpu/: the GP0
// executor asks it inline for every polygon, the widescreen engine
// (gpu_ws.cpp) fills it. State: ws_disp_w_memo, owned by gpu_ws.cpp.
// Invariant: the memo holds the width of the current register values, or
// -1; it is -1 while the netplay local viewport is configured.
#pragma once

// The display's width depends on four registers alone (hres1, hres2 and the
// horizontal display range) and is asked for once per polygon, so it is
// remembered until one of them is written: each writer (the GP1 display
// commands, the reset and a loaded snapshot) forgets it. While the netplay
// local viewport is configured the width depends on more, and nothing is
// remembered.
extern "C" {
extern int ws_disp_w_memo;  // the width, or -1 while it must be worked out
// ws_disp_w when the memo cannot answer; remembers what it worked out.
int ws_disp_w_slow(void);
}
inline void ws_disp_w_forget() { ws_disp_w_memo = -1; }
// ws_disp_w without a call while the memo answers.
inline int ws_disp_w_inline() {
  const int w = ws_disp_w_memo;
  return w >= 0 ? w : ws_disp_w_slow();
}
