// Debug commands that show the serial port (pads and memory cards) from
// outside: registers, counters, byte trace, interrupt ring, pacing, I_MASK
// writes, and the guest kernel's event control blocks. Owns two rings with
// no producer yet (the control-register trace and the EvCB snapshots).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIO_CTRL_REG_TRACE_CAP 65536u
#define EVCB_RING_CAP 4096u

typedef struct SioCtrlRegRecord {
  uint64_t seq;
  uint32_t pc, func, value, byte_seq;
  uint32_t cpu_pc, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask;
  uint8_t width, in_exc, ctr;
} SioCtrlRegRecord;

typedef struct EvcbSnapshot {
  uint64_t seq;
  uint64_t fn_entry_seq;
  uint8_t tag;
  uint32_t evcb_base, evcb_total_bytes, entry_count;
  uint32_t a0, a1, v0;
  uint32_t counter_7514, flag_755A, flag_75C0;
  uint32_t frame;
  uint32_t entries[32][7];
} EvcbSnapshot;

// The snapshot ring is allocated when the debug server starts.
void sio_diag_start(void);
// Test seam: appends one control-register record as a producer would.
void sio_ctrl_reg_push_for_test(const SioCtrlRegRecord* r);

void handle_sio_state(int id, const char* req);
void handle_sio_trace(int id, const char* req);
void handle_sio_trace_window(int id, const char* req);
void handle_sio_irq_dump(int id, const char* req);
void handle_sio_irq_window(int id, const char* req);
void handle_sio_ctrl_reg_trace(int id, const char* req);
void handle_sio_ctrl_reg_window(int id, const char* req);
void handle_sio_ctrl_reg_clear(int id, const char* req);
void handle_sio_pc_trace(int id, const char* req);
void handle_sio_pc_window(int id, const char* req);
void handle_chain_trace(int id, const char* req);
void handle_pace_state(int id, const char* req);
void handle_sio_burst_stats(int id, const char* req);
void handle_sio_arm_audit(int id, const char* req);
void handle_imask_trace(int id, const char* req);
void handle_evcb_walk_stats(int id, const char* req);
void handle_evcb_walk_dump(int id, const char* req);
void handle_evcb_snapshot(int id, const char* req);

#ifdef __cplusplus
}
#endif
