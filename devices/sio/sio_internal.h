// Private to the serial port's files: the port's state, which sio_state.cpp
// defines, and what the parts share on top of it - the small timing and
// state helpers, the reply to a routed byte, interrupt 7 and its records,
// the card transaction records and the card unstick workaround. The pad and
// card protocols (sio_pad.cpp, sio_card.cpp), the port itself (sio.cpp) and
// the savestate section (sio_savestate.cpp) include this; sio_state.cpp
// includes nothing of theirs.
// Invariants: emulation thread only; selected_slot and mc_slot are 0 or 1;
// a card machine's data_idx stays inside its data; g_sio_timing_active is
// set whenever a shift or an /ACK is pending.
#pragma once

#include <stdint.h>

#include "core/util/big_table.h"
#include "core/timing/psx_cycles.h"
#include "devices/sio/sio.h"

namespace sio_internal {

constexpr uint32_t kRegData = 0x1F801040;
constexpr uint32_t kRegStat = 0x1F801044;
constexpr uint32_t kRegMode = 0x1F801048;
constexpr uint32_t kRegCtrl = 0x1F80104A;
constexpr uint32_t kRegBaud = 0x1F80104E;

constexpr int32_t kShiftCycles = 1088;
constexpr int32_t kAckCycles = 170;
constexpr int32_t kCardAckRetryCycles = 16;
constexpr int32_t kQuantumCycles = 64;
constexpr uint64_t kCardHoldoffCycles = 1128960;   // 1/30 s
constexpr uint64_t kPresentHoldCycles = 5644800;   // 1/6 s
constexpr uint64_t kUnstickCooldownCycles = 17640;

constexpr uint16_t STAT_TX_READY = 0x0001;
constexpr uint16_t STAT_RX_READY = 0x0002;
constexpr uint16_t STAT_TX_IDLE = 0x0004;
constexpr uint16_t STAT_ACK = 0x0080;
constexpr uint16_t STAT_IRQ = 0x0200;

constexpr uint16_t CTRL_TX_ENABLE = 0x0001;
constexpr uint16_t CTRL_SELECT = 0x0002;
constexpr uint16_t CTRL_ACK = 0x0010;
constexpr uint16_t CTRL_RESET = 0x0040;
constexpr uint16_t CTRL_ACK_IRQ_EN = 0x1000;
constexpr uint16_t CTRL_PORT2 = 0x2000;

enum Device : int32_t { DEV_NONE = 0, DEV_PAD = 1, DEV_CARD = 2 };

// Guest words of the game's card driver that the unstick workaround watches.
constexpr uint32_t kWordA = 0x800A6C10;
constexpr uint32_t kWordB = 0x800B4E30;
constexpr uint32_t kWordC = 0x800B4E38;

// --- registers -------------------------------------------------------------
extern uint8_t sio_tx_data;
extern uint8_t sio_rx_data;
extern uint16_t sio_stat;
extern uint16_t sio_mode;
extern uint16_t sio_ctrl;
extern uint16_t sio_baud;

// --- byte pacing -----------------------------------------------------------
extern int32_t g_sio_timing_active;
extern int32_t sio_shift_active;
extern uint8_t sio_shift_byte;
extern int32_t sio_shift_remaining;
extern int32_t sio_tx_buffered;
extern uint8_t sio_tx_buffer;
extern int32_t sio_shift_ack_irq_en;
extern int32_t sio_tx_buffer_ack_irq_en;
extern int32_t sio_pending_ack;
extern int32_t sio_ack_remaining;
extern int32_t sio_pending_ack_irq_en;
extern int32_t sio_ack_visible_reads;
extern int32_t sio_bus_owner;
extern uint32_t sio_bus_byte_index;
extern uint8_t sio_irq_pending_source;
extern uint8_t sio_irq_pending_slot;
extern uint8_t sio_irq_pending_delay;
extern uint8_t sio_irq_pending_mc_state;
extern uint32_t sio_irq_pending_byte_seq;
extern int32_t sio_irq_pending;
extern int32_t sio_irq_countdown;
extern int32_t active_device;
extern int32_t selected_slot;
extern bool s_dev_acked;  // the device acknowledged the byte just routed

// --- pads ------------------------------------------------------------------
extern uint16_t pad_buttons[2];
extern uint8_t pad_stick[2][4];
extern uint8_t pad_analog[2];
extern uint8_t pad_connected;
extern uint8_t pad_supports_config[2];
extern uint8_t pad_in_config[2];
extern uint8_t analog_mode_locked[2];
extern int8_t pad_type_req[2];
extern uint8_t pad_rumble_map[2][6];
extern uint8_t pad_rumble_small[2];
extern uint8_t pad_rumble_large[2];
extern int32_t pad_state;
extern int32_t pad_active_logical;
extern uint8_t pad_current_cmd;
extern uint8_t pad_response[8];
extern uint8_t pad_response_len;
extern uint8_t pad_response_idx;
extern int32_t g_pad_legacy_cfg;
extern int32_t sio_multitap_analog_hack;

// --- memory-card machine ---------------------------------------------------
struct CardMachine {
  int32_t state;
  uint8_t cmd;
  uint16_t sector;
  uint8_t sector_msb;
  uint8_t sector_lsb;
  uint8_t data[128];
  int32_t data_idx;
  uint8_t checksum;  // computed checksum of a read, end status of a write
  uint8_t flag;
};

extern CardMachine mc;
extern int32_t mc_slot;
extern CardMachine mc_slots[2];

// Counters.
extern uint32_t s_mc_probe_count;
extern uint32_t s_mc_ack_count;
extern uint32_t s_mc_cmd_count;
extern uint32_t s_mc_read_count;
extern uint32_t s_mc_read_done;
extern uint32_t s_mc_last_caller;
extern uint32_t s_mc_abort_count;
extern uint32_t s_mc_abort_state;
extern uint32_t s_mc_abort_ctrl;
extern uint32_t s_mc_max_state;

// Transactions.
constexpr uint32_t kTxnRing = 65536;
extern SioCardTxn sio_txn_cur;
extern BigTable<SioCardTxn, kTxnRing> sio_txn_buf;
extern int32_t sio_txn_open;
extern uint32_t sio_txn_seq;
extern uint32_t sio_txn_idx;

// Hold-offs and the unstick workaround.
extern uint64_t s_card_ct_defer_until_cyc;
extern int32_t s_present_hold_armed;
extern uint32_t s_present_hold_seq;
extern uint64_t s_present_hold_cycle;
constexpr int32_t kHandoffCap = 256;
extern SioCardHandoff s_card_handoff[kHandoffCap];
extern int32_t s_card_handoff_armed;
extern int32_t s_card_handoff_idx;
extern int32_t s_card_handoff_count;
extern int32_t s_ovik_unstick_pending;
extern int32_t s_ovik_unstick_pulses;
extern uint64_t s_ovik_unstick_cooldown;
extern int32_t s_ovik_unstick_setting;  // -1 unread, 0 off, 1 on
extern int32_t s_imask_hold_countdown;

// --- counters and the byte-trace sequence ----------------------------------
extern uint32_t s_irq_seq;
extern uint32_t s_access_count;
extern uint32_t s_tx_writes;
extern uint32_t s_tx_gated;
extern uint32_t s_tx_dropped;
extern uint32_t s_tx_buffered_writes;
extern uint32_t s_tx_promotions;
extern uint16_t s_last_ctrl_on_tx;
extern uint32_t s_advance_called;
extern uint32_t s_advance_with_work;
extern int32_t s_pad_sync_rx;  // -1 unread

// --- diagnostic rings ----------------------------------------------------------
// One record per routed byte and per raised line-7 interrupt; never saved.
constexpr uint32_t kDiagRing = SIO_DIAG_RING;
extern BigTable<SioTraceEntry, kDiagRing> s_trace;
extern uint32_t s_trace_idx;
extern BigTable<SioIrqEntry, kDiagRing> s_irq_ring;
extern uint32_t s_irq_ring_idx;
extern SioCardArmAudit s_arm_audit[3];  // none, pad, card

// --- helpers ---------------------------------------------------------------
inline int32_t scaled(int32_t cycles) {
  uint32_t f = g_psx_cpu_overclock ? g_psx_cpu_overclock : 1;
  int32_t r = static_cast<int32_t>(static_cast<uint32_t>(cycles) / f);
  return r < 1 ? 1 : r;
}

inline uint64_t now_cycles() { return psx_get_cycle_count(); }

inline bool card_busy() { return mc.state != 0 || mc_slots[0].state != 0 || mc_slots[1].state != 0; }

inline bool work_pending() { return sio_shift_active || sio_tx_buffered || sio_pending_ack; }

// Whatever comes from outside the cycle service may start work.
inline void wake() { g_sio_idle = 0; }

bool pad_sync_rx();
bool unstick_enabled();
// Reads the card driver's words; false while no guest RAM is attached.
bool guest_words(uint32_t* a, uint32_t* b, uint32_t* c);

// The guest byte the card driver's state lives in, for the trace records;
// 0 while no guest RAM is attached.
constexpr uint32_t kWatchedByte = 0x00007514;
uint8_t guest_byte(uint32_t addr);

void handoff_push(uint8_t kind, uint8_t value);
void raise_line7(int32_t value);
void push_card_holdoff();
void clear_transfer_state();
void reset_card_state(CardMachine& m);
// Clears what a suspended transfer needs to continue; the data and the FLAG
// byte of the slot stay.
void end_card_state(CardMachine& m);
void pad_machine_idle();
void reply(uint8_t byte, bool ack);
void reply_none();

// --- transaction records ---------------------------------------------------
void txn_open_new();
void txn_close(uint8_t reason, int32_t state);
void txn_append(uint8_t tx, uint8_t rx);

// --- unstick workaround ----------------------------------------------------
void unstick_step();

inline void unstick_pump() {
  if (s_ovik_unstick_pending && !sio_txn_open && unstick_enabled()) unstick_step();
}

}  // namespace sio_internal
