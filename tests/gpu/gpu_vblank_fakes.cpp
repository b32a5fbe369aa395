/*
 * Routes calls to a few runtime functions either to scripted answers or to the real code. The
 * linker's --wrap option sends a call for a name to its __wrap_ version and binds __real_ to the
 * original, so one flag in the shared state picks the path on each call.
 */
#include "tests/gpu/gpu_vblank_fakes.h"

extern "C" {
int __real_psx_netplay_active(void);
uint32_t __real_psx_get_in_exception(void);
uint32_t __real_psx_compiled_irq_resume_pc(void);
uint32_t __real_psx_last_irq_check_pc(void);
uint32_t __real_psx_netplay_rb_sticky_bb_pc(void);
int __real_sio_hold_present_for_card(void);
void __real_psx_irq_raise(int32_t line, int32_t value);
void __real_mod_runtime_on_vblank(void);
void __real_sio_ovik_card_unstick_pump(void);
}

namespace vblank_fakes {

// Built on first use, so a wrapped call during static initialisation already finds it.
State& st() {
  static State s;
  return s;
}

// Replacing the whole State drops old answers and log lines; the flag is set afterwards because a
// fresh State has it off.
void reset() {
  st() = State{};
  st().scripted = true;
}

void release() { st() = State{}; }

}  // namespace vblank_fakes

using vblank_fakes::st;

extern "C" {

int __wrap_psx_netplay_active(void) { return st().scripted ? st().netplay : __real_psx_netplay_active(); }
uint32_t __wrap_psx_get_in_exception(void) {
  return st().scripted ? st().in_exception : __real_psx_get_in_exception();
}
uint32_t __wrap_psx_compiled_irq_resume_pc(void) {
  return st().scripted ? st().compiled_pc : __real_psx_compiled_irq_resume_pc();
}
uint32_t __wrap_psx_last_irq_check_pc(void) {
  return st().scripted ? st().check_pc : __real_psx_last_irq_check_pc();
}
uint32_t __wrap_psx_netplay_rb_sticky_bb_pc(void) {
  return st().scripted ? st().sticky_pc : __real_psx_netplay_rb_sticky_bb_pc();
}
int __wrap_sio_hold_present_for_card(void) {
  return st().scripted ? st().card_hold : __real_sio_hold_present_for_card();
}
// While scripted, the interrupt is only logged, so its place among the other entries shows the
// order of events.
void __wrap_psx_irq_raise(int32_t line, int32_t value) {
  if (st().scripted) {
    st().log.push_back("irq(" + std::to_string(line) + "," + std::to_string(value) + ")");
    return;
  }
  __real_psx_irq_raise(line, value);
}
void __wrap_mod_runtime_on_vblank(void) {
  if (st().scripted) st().log.push_back("mods");
  else __real_mod_runtime_on_vblank();
}
void __wrap_sio_ovik_card_unstick_pump(void) {
  if (st().scripted) st().log.push_back("sio");
  else __real_sio_ovik_card_unstick_pump();
}

}  // extern "C"
