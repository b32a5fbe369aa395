// The vblank tick and the present hand-off: once per vblank the core
// closes the frame's statistics, flips the field, restores a claimed CLUT
// override row and raises the vblank interrupt, then hands the finished
// frame to the host through the vblank callback. Under netplay the present
// is owed instead and paid at the next safe guest point; so it is while a
// self-check window runs (the self-check's poll pays it).
//
// State owned here: the callback, the owed-present count and the flush
// guard. Invariants: without netplay the tick runs the callback itself;
// with netplay it owes the present instead, and gpu_vblank_flush_present pays
// what is owed, once each, only outside an exception handler, a held
// memory-card transfer and the guest positions that must wait. The flush
// guard keeps a callback from re-entering the flush.
#include "gpu/shared/gpu_interface.h"

#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/hooks/session_hooks.h"
#include "gpu/core/gpu_card_hooks.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/widescreen/gpu_ws.h"

using namespace gpu_core;

namespace {

// Present hand-off.
GpuVblankCallback vblank_callback;
int s_present_pending;
int s_flushing_present;

}  // namespace

extern "C" {

void gpu_set_vblank_callback(GpuVblankCallback callback) { vblank_callback = callback; }

void gpu_vblank_tick(void) {
  clut_ov_restore();

  s_dim_count_last = s_dim_count;
  s_dim_sum_last = s_dim_sum;
  s_dim_count = 0;
  s_dim_sum = 0;

  const int prev_lcf = lcf;
  lcf ^= 1;
  if (vertical_interlace) interlace_field = prev_lcf & 1;

  if (g_doff_cnt_this != 0) {
    g_doff_cnt_last = g_doff_cnt_this;
    g_doff_min_last = g_doff_min_this;
    g_doff_max_last = g_doff_max_this;
  }
  g_doff_min_this = 2147483647;
  g_doff_max_this = -2147483647;
  g_doff_cnt_this = 0;

  split_trace_vblank();
  gpustat_poll_count = 0;
  mod_runtime_on_vblank();
  sio_ovik_card_unstick_pump();
  psx_irq_raise(0, 0);

  if (!vblank_callback) return;
  if (!psx_netplay_active()) {
    if (!psx_selfcheck_defer_present()) {
      vblank_callback();
      return;
    }
    // The self-check pays it from its poll at the next safe point.
    psx_want_polls();
  }
  if (s_present_pending < 1) s_present_pending = 1;
}

void gpu_vblank_flush_present(void) {
  if (s_flushing_present || s_present_pending < 1) return;
  if (psx_get_in_exception()) return;
  if (psx_netplay_active()) {
    if (sio_hold_present_for_card()) return;
    uint32_t pc = psx_compiled_irq_resume_pc();
    if (pc == 0) pc = psx_last_irq_check_pc();
    if (pc == 0) pc = psx_netplay_rb_sticky_bb_pc();
    // At these two guest positions a present must wait for a later safe point.
    if (pc == 0x8006CD54u || pc == 0x800768C8u) return;
  }
  s_flushing_present = 1;
  for (;;) {
    const GpuVblankCallback cb = vblank_callback;
    if (!cb) {
      if (s_present_pending > 0) s_present_pending = 0;
      break;
    }
    if (s_present_pending < 1) break;
    --s_present_pending;
    cb();
  }
  s_flushing_present = 0;
}

int gpu_vblank_arm_deferred_present(void) {
  const int prev = s_present_pending;
  if (s_present_pending <= 0) s_present_pending = 1;
  return prev;
}

int gpu_vblank_present_pending(void) { return s_present_pending > 0 ? 1 : 0; }

void gpu_vblank_clear_deferred_present(void) {
  s_present_pending = 0;
  s_flushing_present = 0;
}

void gpu_vblank_release_present_flush_guard(void) { s_flushing_present = 0; }

}  // extern "C"
