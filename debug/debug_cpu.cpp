// The CPU record the debug server inspects: the session registers it once it
// builds its CPUState, and every reader goes through `debug_cpu_ptr`, so the
// diagnostics fill their register fields in the product as well as in tests.
// State: the registered record (`s_cpu`) and its global copy; both always
// name the same record. Beside them the two words the running code keeps
// for every diagnostic: the guest function in progress and the guest pc of
// the last store.
#include "debug/debug_cpu.h"

extern "C" {
CPUState* debug_cpu_ptr = nullptr;
uint32_t g_debug_last_store_pc = 0;
uint32_t g_debug_current_func_addr = 0;
}

namespace {
CPUState* s_cpu = nullptr;
}  // namespace

extern "C" {

void debug_server_set_cpu(CPUState* cpu) {
  s_cpu = cpu;
  debug_cpu_ptr = cpu;
}

CPUState* debug_server_cpu(void) { return s_cpu; }

}  // extern "C"
