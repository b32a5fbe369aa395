// The display-width memo behind ws_disp_w, private to gpu/: the GP0
// executor asks it inline for every polygon, the widescreen engine
// (gpu_ws.cpp) fills it. State: ws_disp_w_memo, owned by gpu_ws.cpp.
// Invariant: the memo answers only for the register values it was worked
// out from, and never while the netplay local viewport is configured.
#pragma once

#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"

// The display's width depends on four registers alone and is asked for once
// per polygon, so it is remembered beside the register values it was worked
// out from: a changed register always misses. The memo starts with values
// no register holds.
struct WsDispWMemo {
  int hres1, hres2, x1, x2, width;
};
extern "C" {
extern WsDispWMemo ws_disp_w_memo;
// ws_disp_w when the memo cannot answer; remembers what it worked out.
int ws_disp_w_slow(void);
}
// ws_disp_w without a call while the memo answers.
inline int ws_disp_w_inline() {
  using namespace gpu_core;
  const WsDispWMemo& m = ws_disp_w_memo;
  if (ws_local_viewport_cfg == 0 && m.hres1 == hres1 && m.hres2 == hres2 && m.x1 == h_display_x1 &&
      m.x2 == h_display_x2)
    return m.width;
  return ws_disp_w_slow();
}
