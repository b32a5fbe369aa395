// Serial port 0 (0x1F801040-0x1F80105F): byte pacing with /ACK timing and
// interrupt 7, the two digital/analog pads and the memory-card protocol on
// top of the card image store (devices/sio/memcard.h).
#pragma once

#include <stdint.h>

#include "core/machine/bus_devices.h"

#ifdef __cplusplus
extern "C" {
#endif

// One closed (or the live) memory-card transaction.
typedef struct SioCardTxn {
  uint32_t txn_seq;
  uint32_t start_byte_seq;
  uint32_t last_byte_seq;
  uint32_t start_func;
  uint32_t end_func;
  uint8_t slot;
  uint8_t cmd;
  uint16_t sector;  // 0xFFFF until known
  uint16_t acked_probes;
  uint8_t term_state;
  uint8_t end_reason;  // 0 open, 1 success, 2 reselect, 3 reset, 4 other slot, 5 bad command, 6 other
  uint16_t byte_count;
  uint8_t tx[256];
  uint8_t rx[256];
  uint8_t spare[2];
} SioCardTxn;

// One entry of the card hand-off ring.
typedef struct SioCardHandoff {
  uint8_t kind;
  uint8_t value;
  uint16_t imask;
  uint32_t last_store_pc;
  uint32_t func;
  uint32_t word_a;
  uint32_t word_b;
  uint32_t word_c;
  uint64_t cycle;
} SioCardHandoff;

// One routed byte of the byte trace.
typedef struct SioTraceEntry {
  uint32_t seq;
  uint8_t tx, rx;
  uint8_t card_before, card_after;  // live card machine state
  uint8_t dev_before, dev_after;    // 0 none, 1 pad, 2 card
  uint16_t ctrl;
  uint32_t func;         // guest function in progress
  uint8_t abort_inc;     // the byte aborted a card transfer
  uint8_t countdown;     // interrupt countdown, clamped to 255
  uint8_t in_exception;
  uint8_t guest_7514;    // guest byte at 0x00007514
  uint32_t cpu_status;   // COP0 status register
  uint8_t slot0_state, slot1_state;  // suspended card states
} SioTraceEntry;

// One raised line-7 interrupt.
typedef struct SioIrqEntry {
  uint32_t irq_seq, byte_seq, istat_before, istat_after, card_state, device, ctrl, func, guest_7514;
  uint8_t source, slot, delay;
} SioIrqEntry;

typedef struct SioPaceState {
  int32_t mode, quantum;
  int32_t shift_active, shift_remaining, tx_buffered;
  int32_t ack_pending, ack_remaining;
  int32_t bus_owner;
  uint32_t bus_byte_index;
  uint32_t buffered_writes, dropped_writes, promotions;
} SioPaceState;

// Synchronous-pad audit of one kind of transmit (none, pad, card).
typedef struct SioCardArmAudit {
  uint32_t count, armed, without_ack, irq_disabled;
  uint16_t last_ctrl, last_stat_before, last_stat_after;
  int32_t last_armed;
  int32_t countdown_after;
} SioCardArmAudit;

#define SIO_BURST_STATS_BYTES 80

// Life cycle.
void sio_init(void);

// Registers by physical address (sio_bus_read / sio_bus_write, core/machine/bus_devices.h,
// are the bus's way in; sio_tick and the I_MASK bit 7 hand-off are declared there too).
uint32_t sio_read(uint32_t address);
void sio_write(uint32_t address, uint32_t value);

// Cycle service side.
uint32_t sio_cycles_to_irq(uint32_t i_mask);
void sio_advance(uint32_t cycles);
void sio_tick_quantum(void);
// 1 while sio_advance would do nothing and sio_cycles_to_irq answers none,
// so the cycle service may skip both; set by sio_advance, cleared by every
// other entry point that can change the port's state.
extern int32_t g_sio_idle;

// Pads (index 0 or 1).
void sio_connect_pad(int32_t pad);
void sio_set_pad_connected(int32_t pad, int32_t on);
void sio_set_pad_config_capable(int32_t pad, int32_t on);
void sio_set_pad_state(uint16_t buttons);
void sio_set_pad_state_slot(int32_t pad, uint16_t buttons);
void sio_set_pad_sticks(int32_t pad, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_set_pad_analog(int32_t pad, int32_t on, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_request_pad_type(int32_t pad, int32_t analog);
uint16_t sio_get_pad_buttons(void);
uint32_t sio_get_pad_buttons_slot(int32_t pad);  // 0xFFFFFFFF for a bad index
int32_t sio_get_pad_connected(int32_t pad);
int32_t sio_get_pad_analog(int32_t pad);
void sio_get_pad_sticks(int32_t pad, uint8_t* out4);
void sio_get_pad_rumble(int32_t pad, uint8_t* out_small, uint8_t* out_large);
void sio_set_legacy_cfg(int32_t on);
int32_t sio_get_legacy_cfg(void);
// The pad count argument is the session's seat count; only two pads exist.
void sio_netplay_canonicalize_session_pads(int32_t pads);

// Multitap: not emulated; kept for the settings and launcher code.
void sio_set_multitap(int32_t on);
int32_t sio_get_multitap(void);
void sio_set_multitap_port(int32_t port2);
int32_t sio_get_multitap_port(void);
int32_t sio_pad_on_multitap(int32_t port);
void sio_set_multitap_analog(int32_t on);
int32_t sio_get_multitap_analog(void);

// Peeks (no side effects).
uint16_t sio_peek_stat(void);
uint16_t sio_peek_ctrl(void);
uint8_t sio_peek_rx_data(void);
int32_t sio_get_seq(void);  // byte-trace sequence: moves with every routed byte
// The same sequence, for readers on the cycle service's path.
extern uint32_t g_sio_byte_seq;

// Memory-card side of the port, asked by the core and the presentation.
int sio_card_protocol_active(void);
int32_t sio_hold_present_for_card(void);
int32_t sio_should_defer_thread_switch(void);
void sio_ovik_card_unstick_pump(void);

// Card diagnostics.
uint32_t sio_get_card_txns(const SioCardTxn** out_buf, int32_t* out_idx, int32_t* out_open);
const SioCardTxn* sio_get_card_txn_live(void);
const SioCardHandoff* sio_get_card_handoff(int32_t* out_idx, int32_t* out_count);
int32_t sio_card_handoff_cap(void);
int32_t sio_card_handoff_armed(void);
uint32_t sio_get_mc_probe_count(void);
uint32_t sio_get_mc_ack_count(void);
uint32_t sio_get_mc_cmd_count(void);
uint32_t sio_get_mc_read_count(void);
uint32_t sio_get_mc_read_done(void);
uint32_t sio_get_mc_last_caller(void);
uint32_t sio_get_mc_abort_count(void);
uint32_t sio_get_mc_abort_state(void);
uint32_t sio_get_mc_abort_ctrl(void);
uint32_t sio_get_mc_max_state(void);

// Savestate section: 557 bytes (541-byte sections without the rumble part
// load too). sio_snapshot_read returns 1 when it restored the section, 0
// (changing nothing) otherwise. The section ends writes the five 32-bit end
// offsets of its parts.
uint32_t sio_snapshot_bytes(void);
void sio_snapshot_write(uint8_t* buf);
int sio_snapshot_read(const uint8_t* buf, uint32_t len);
void sio_snapshot_section_ends(uint32_t* out);

// Diagnostics. The rings hold the last 1,048,576 records; each getter gives
// the buffer and the next write index and returns the sequence (bytes routed,
// interrupts raised).
uint32_t sio_get_trace(const SioTraceEntry** out_buf, int32_t* out_idx);
// Records kept by each serial diagnostic ring (the byte trace and the
// interrupt ring): minutes of pad polling, a few MiB once full.
#define SIO_DIAG_RING 65536u
uint32_t sio_get_irq_ring(const SioIrqEntry** out_buf, int32_t* out_idx);
void sio_get_freeze_diag(int32_t* out_irq_pending, int32_t* out_countdown, uint16_t* out_stat, uint16_t* out_ctrl,
                         int32_t* out_card_busy);
void sio_get_pace_state(SioPaceState* out);
void sio_get_burst_stats(uint8_t* out);  // SIO_BURST_STATS_BYTES, all zero
uint32_t sio_get_advance_called(void);
uint32_t sio_get_advance_with_work(void);
uint32_t sio_get_tx_writes(void);
uint32_t sio_get_tx_gated(void);
uint16_t sio_get_last_ctrl_on_tx(void);
// kind 2 card, 1 pad, anything else none.
void sio_card_arm_audit_record(int32_t kind, uint16_t ctrl, uint16_t stat_before, uint16_t stat_after, int32_t armed,
                               int32_t countdown);
void sio_get_card_arm_audit(SioCardArmAudit* out);  // three records: none, pad, card
int32_t sio_get_card_arm_countdown_after(void);

// Timed transfers; cycles to the next interrupt among the I_STAT bits in
// mask (0xFFFFFFFF: none).
void sio_advance(uint32_t cycles);
uint32_t sio_cycles_to_irq(uint32_t mask);
// Progress sequence number: changes whenever the port makes progress.
int32_t sio_get_seq(void);
// Non-zero while a memory-card transfer is in progress.
int sio_card_protocol_active(void);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(SioCardTxn) == 544);
static_assert(sizeof(SioCardHandoff) == 32);
#endif
