// What the OpenGL presentation needs of the native-wide surfaces: the centre
// copy that brings the canonical band of the internal target into a surface
// before it is shown or read (batches inside the band are not mirrored while
// fast-wide is on), the fast-wide switch, and the backdrop stretch settings
// that the software rasteriser's wide pass and the debug server share. The
// surfaces themselves are kept in the renderer record (wide_* fields).
#include "gpu/gpu_gl_present.h"
#include "gpu/gpu_ws.h"

extern "C" {
// Backdrop stretching: on, with the factor W / CW (a percent below 1).
int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;
}

using glr::g_r;

namespace glr {

void wide_refresh_centre(int slot) {
  if (slot < 0 || slot > 3 || !g_r.wide_fbo[slot] || !g_r.hr_fbo) return;
  const int W = g_r.wide_w, M = g_r.wide_off, CW = W - 2 * M;
  if (!g_r.wide_fast || W < 1 || CW <= 0) return;
  const int S = g_r.scale > 0 ? g_r.scale : 1;
  const int base = g_r.wide_base[slot];
  glDisable(GL_SCISSOR_TEST);
  p_glBindFramebuffer(GL_READ_FRAMEBUFFER, g_r.hr_fbo);
  p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_r.wide_fbo[slot]);
  p_glBlitFramebuffer(base * S, 0, (base + CW) * S, 512 * S, M * S, 0, (M + CW) * S, 512 * S,
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
  p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace glr

extern "C" {

void gl_renderer_set_wide_fast(int on) { g_r.wide_fast = on != 0; }
int gl_renderer_get_wide_fast(void) { return g_r.wide_fast; }

}  // extern "C"
