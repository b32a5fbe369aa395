// Entry points of the runcode/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_loader.h"
#include "core/cpu_state.h"

extern "C" {

// dirty_ram_interp: the newest log records (nothing writes them yet)
DirtyBlockLogRecord g_dirty_ram_block_log = {};
DirtyFlowLogRecord g_dirty_ram_flow_log = {};
uint64_t g_dirty_ram_block_log_seq = 0;
uint64_t g_dirty_ram_flow_log_seq = 0;

}  // extern "C"
