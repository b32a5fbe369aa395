// Scripted neighbours of the vblank hand-off. test_gpu is linked with
// --wrap for these entry points; each wrapper answers from here while a test
// has switched scripting on, and otherwise passes the call through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vblank_fakes {

struct State {
  bool scripted = false;
  int netplay = 0;
  uint32_t in_exception = 0;
  uint32_t compiled_pc = 0;
  uint32_t check_pc = 0;
  uint32_t sticky_pc = 0;
  int card_hold = 0;
  std::vector<std::string> log;  // "mods", "sio", "irq(l,v)", "present"
};

State& st();
// Scripting on, everything quiet.
void reset();
// Scripting off: the real neighbours answer again.
void release();

}  // namespace vblank_fakes
