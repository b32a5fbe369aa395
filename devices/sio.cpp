// Serial port 0: byte pacing, /ACK timing, interrupt 7, the pad protocol and
// the memory-card protocol. A byte written to the data register shifts out for
// 1088 cycles; the addressed device answers when the shift ends, and its /ACK
// shows (and may raise interrupt 7) 170 cycles later. Also here: the port's
// savestate section and its diagnostic rings (byte trace, interrupt ring),
// which are cleared at initialisation and never saved.
#include "devices/sio.h"

#include <cstdlib>
#include <cstring>

#include "core/big_table.h"
#include "core/bus_devices.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/state_cursor.h"
#include "core/cpu_state.h"
#include "core/diag_hooks.h"
#include "devices/memcard.h"

namespace {

constexpr uint32_t kRegData = 0x1F801040;
constexpr uint32_t kRegStat = 0x1F801044;
constexpr uint32_t kRegMode = 0x1F801048;
constexpr uint32_t kRegCtrl = 0x1F80104A;
constexpr uint32_t kRegBaud = 0x1F80104E;

// Cycle counts at the standard clock. The shift, the /ACK delay and the quantum pass through
// scaled() and shrink with the overclock factor; the 16-cycle card retry and the three 64-bit
// holds are used as they stand.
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
uint8_t sio_tx_data = 0;
uint8_t sio_rx_data = 0xFF;
// Reset value 5 is STAT_TX_READY | STAT_TX_IDLE: ready to send, with nothing received yet.
uint16_t sio_stat = 5;
uint16_t sio_mode = 0;
uint16_t sio_ctrl = 0;
uint16_t sio_baud = 0;

// --- byte pacing -----------------------------------------------------------
int32_t g_sio_timing_active = 0;
int32_t sio_shift_active = 0;
uint8_t sio_shift_byte = 0;
int32_t sio_shift_remaining = 0;
// One byte may wait behind the one that is shifting. complete_shift starts it as soon as the
// shifter is free, and a third write in the meantime is dropped by data_write.
int32_t sio_tx_buffered = 0;
uint8_t sio_tx_buffer = 0;
// The /ACK interrupt enable is latched from CTRL when a byte is written and travels with it from
// buffer to shifter to pending /ACK, so a later CTRL write does not take the interrupt away from a
// byte already sent.
int32_t sio_shift_ack_irq_en = 0;
int32_t sio_tx_buffer_ack_irq_en = 0;
int32_t sio_pending_ack = 0;
int32_t sio_ack_remaining = 0;
int32_t sio_pending_ack_irq_en = 0;
// Status reads that still show STAT_ACK. fire_ack sets 2, and sio_read clears the bit after it has
// taken the value of the second read, so two reads in a row see the /ACK.
int32_t sio_ack_visible_reads = 0;
// Chosen from the first byte of a selection: 1 for 0x81 (card), 2 for 0x01 (pad), 3 for anything
// else, and 0 while no byte has gone out.
int32_t sio_bus_owner = 0;
uint32_t sio_bus_byte_index = 0;
// Description of the byte behind the next interrupt. Source is 1 for a card and 2 for anything
// else; fire_ack uses it to choose the card's retry path, while raise_line7 copies source, slot
// and delay into the interrupt ring.
uint8_t sio_irq_pending_source = 0;
uint8_t sio_irq_pending_slot = 0;
uint8_t sio_irq_pending_delay = 0;
uint8_t sio_irq_pending_mc_state = 0;
uint32_t sio_irq_pending_byte_seq = 0;
int32_t sio_irq_pending = 0;
int32_t sio_irq_countdown = 0;
// Stays set from the first byte that addresses a device until the selection ends, the port is
// reset or an idle card gets a byte it does not take. While it is set, bytes go straight to that
// device without a new address byte.
int32_t active_device = DEV_NONE;
int32_t selected_slot = 0;
bool s_dev_acked = false;  // the device acknowledged the byte just routed

// --- pads ------------------------------------------------------------------
uint16_t pad_buttons[2] = {0xFFFF, 0xFFFF};
// Stored as left x, left y, right x, right y. The poll reply sends the right stick first, so
// pad_fill_poll swaps the pairs.
uint8_t pad_stick[2][4] = {{0x80, 0x80, 0x80, 0x80}, {0x80, 0x80, 0x80, 0x80}};
uint8_t pad_analog[2] = {0, 0};
uint8_t pad_connected = 0;
uint8_t pad_supports_config[2] = {1, 1};
uint8_t pad_in_config[2] = {0, 0};
uint8_t analog_mode_locked[2] = {0, 0};
// A controller type change waiting for the next pad transaction: -1 for none, 0 for digital, 1 for
// analog.
int8_t pad_type_req[2] = {-1, -1};
// One entry for each parameter byte of a poll, reply positions 2 to 7. Entry 0 sends that byte to
// the small motor, 1 to the large one, and other values such as 0xFF leave the motors alone.
uint8_t pad_rumble_map[2][6];
uint8_t pad_rumble_small[2] = {0, 0};
uint8_t pad_rumble_large[2] = {0, 0};
// 0 waits for the address byte, 1 for the command byte, and 2 sends the prepared reply one byte
// per exchange.
int32_t pad_state = 0;
int32_t pad_active_logical = 0;
uint8_t pad_current_cmd = 0;
uint8_t pad_response[8];
uint8_t pad_response_len = 0;
uint8_t pad_response_idx = 0;
// When set, configuration commands are answered without the pad first having to enter
// configuration mode, and the bytes that would change that mode or the analog setting are ignored.
int32_t g_pad_legacy_cfg = 0;
int32_t sio_multitap_analog_hack = 0;

// --- memory-card machine ---------------------------------------------------
struct CardMachine {
  // 0 is idle and 1 takes the command. 2 and 3 send the two identification bytes, 4 and 5 take the
  // sector number, 6 to 12 finish a read, 13 to 18 finish a write, and 19 to 22 answer the 'S'
  // command. Savestates hold these numbers, so they must not be renumbered.
  int32_t state;
  uint8_t cmd;
  uint16_t sector;
  uint8_t sector_msb;
  uint8_t sector_lsb;
  uint8_t data[128];
  // Runs from 0 to 128 and rests at 128 once a sector has been moved, so an access to data masks
  // it with 127.
  int32_t data_idx;
  uint8_t checksum;  // computed checksum of a read, end status of a write
  // Sent as the answer to a command byte. It is 0x08 after a reset and becomes 0 when a write
  // sequence runs to its end.
  uint8_t flag;
};

// mc is the machine that bytes are fed to, and mc_slot names the port it works for. mc_slots holds
// each port's parked copy. A new selection loads mc from the parked copy, so anything that must
// outlive a selection, such as the FLAG byte, has to be written back there.
CardMachine mc{};
int32_t mc_slot = 0;
CardMachine mc_slots[2];

// Counters.
uint32_t s_mc_probe_count = 0;
uint32_t s_mc_ack_count = 0;
uint32_t s_mc_cmd_count = 0;
uint32_t s_mc_read_count = 0;
uint32_t s_mc_read_done = 0;
uint32_t s_mc_last_caller = 0;
uint32_t s_mc_abort_count = 0;
uint32_t s_mc_abort_state = 0;
uint32_t s_mc_abort_ctrl = 0;
uint32_t s_mc_max_state = 0;

// Transactions.
constexpr uint32_t kTxnRing = 65536;
SioCardTxn sio_txn_cur{};
// Closed transactions are copied here from sio_txn_cur. sio_txn_idx is the next position to fill
// and wraps, while sio_txn_seq keeps counting.
BigTable<SioCardTxn, kTxnRing> sio_txn_buf("the card transaction ring");
int32_t sio_txn_open = 0;
uint32_t sio_txn_seq = 0;
uint32_t sio_txn_idx = 0;

// Hold-offs and the unstick workaround.
uint64_t s_card_ct_defer_until_cyc = 0;
int32_t s_present_hold_armed = 0;
uint32_t s_present_hold_seq = 0;
uint64_t s_present_hold_cycle = 0;
constexpr int32_t kHandoffCap = 256;
SioCardHandoff s_card_handoff[kHandoffCap];
// Set by the first card address byte written while the port is selected, or by a read dropped
// after its third byte, and then kept until sio_init. Until it is set, handoff_push records
// nothing.
int32_t s_card_handoff_armed = 0;
int32_t s_card_handoff_idx = 0;
int32_t s_card_handoff_count = 0;
int32_t s_ovik_unstick_pending = 0;
int32_t s_ovik_unstick_pulses = 0;
uint64_t s_ovik_unstick_cooldown = 0;
int32_t s_ovik_unstick_setting = -1;  // -1 unread, 0 off, 1 on
// Budget for sio_card_should_hold_imask_bit7. Counting from 31 down to 0 grants 32 holds, and -1
// means it is used up.
int32_t s_imask_hold_countdown = 31;

// --- counters and the byte-trace sequence ----------------------------------
uint32_t s_irq_seq = 0;
uint32_t s_access_count = 0;
uint32_t s_tx_writes = 0;
uint32_t s_tx_gated = 0;
uint32_t s_tx_dropped = 0;
uint32_t s_tx_buffered_writes = 0;
uint32_t s_tx_promotions = 0;
uint16_t s_last_ctrl_on_tx = 0;
uint32_t s_advance_called = 0;
uint32_t s_advance_with_work = 0;
int32_t s_pad_sync_rx = -1;  // -1 unread

// --- diagnostic rings ----------------------------------------------------------
// One record per routed byte and per raised line-7 interrupt; never saved.
constexpr uint32_t kDiagRing = SIO_DIAG_RING;
BigTable<SioTraceEntry, kDiagRing> s_trace("the serial byte trace");
uint32_t s_trace_idx = 0;
BigTable<SioIrqEntry, kDiagRing> s_irq_ring("the serial interrupt ring");
uint32_t s_irq_ring_idx = 0;
SioCardArmAudit s_arm_audit[3];  // none, pad, card

// --- helpers ---------------------------------------------------------------
int32_t scaled(int32_t cycles) {
  uint32_t f = g_psx_cpu_overclock ? g_psx_cpu_overclock : 1;
  int32_t r = static_cast<int32_t>(static_cast<uint32_t>(cycles) / f);
  return r < 1 ? 1 : r;
}

uint64_t now_cycles() { return psx_get_cycle_count(); }

// Off unless the variable is exactly "1". It is looked up once, so changing it while the program
// runs has no effect.
bool pad_sync_rx() {
  if (s_pad_sync_rx < 0) {
    const char* v = std::getenv("PSX_SIO_PAD_SYNC_RX");
    s_pad_sync_rx = (v && std::strcmp(v, "1") == 0) ? 1 : 0;
  }
  return s_pad_sync_rx == 1;
}

// On by default; only a value starting with '0' turns it off. Like the pad setting it is looked up
// once and then remembered.
bool unstick_enabled() {
  if (s_ovik_unstick_setting < 0) {
    const char* v = std::getenv("PSX_OVIK_CARD_UNSTICK");
    s_ovik_unstick_setting = (v && v[0] == '0') ? 0 : 1;
  }
  return s_ovik_unstick_setting == 1;
}

// Reads the card driver's words; false while no guest RAM is attached.
bool guest_words(uint32_t* a, uint32_t* b, uint32_t* c) {
  const uint8_t* ram = memory_get_ram_ptr();
  if (!ram) return false;
  auto rd = [ram](uint32_t addr) {
    // Turns a guest address into an aligned offset within 2 MB of RAM: 0x800A6C10 becomes
    // 0x0A6C10. The four bytes are then joined low byte first, whatever the host's own byte order.
    uint32_t off = addr & 0x1FFFFC;
    return static_cast<uint32_t>(ram[off]) | static_cast<uint32_t>(ram[off + 1]) << 8 |
           static_cast<uint32_t>(ram[off + 2]) << 16 | static_cast<uint32_t>(ram[off + 3]) << 24;
  };
  *a = rd(kWordA);
  *b = rd(kWordB);
  *c = rd(kWordC);
  return true;
}

// The guest byte the card driver's state lives in, for the trace records;
// 0 while no guest RAM is attached.
constexpr uint32_t kWatchedByte = 0x00007514;
uint8_t guest_byte(uint32_t addr) {
  const uint8_t* ram = memory_get_ram_ptr();
  return ram ? ram[addr & 0x1FFFFF] : 0;
}

void handoff_push(uint8_t kind, uint8_t value) {
  if (!s_card_handoff_armed) return;
  SioCardHandoff& e = s_card_handoff[s_card_handoff_idx];
  e.kind = kind;
  e.value = value;
  e.imask = static_cast<uint16_t>(psx_i_mask & 0x7FF);
  e.last_store_pc = g_debug_last_store_pc;
  e.func = g_debug_current_func_addr;
  if (!guest_words(&e.word_a, &e.word_b, &e.word_c)) e.word_a = e.word_b = e.word_c = 0;
  e.cycle = now_cycles();
  s_card_handoff_idx = (s_card_handoff_idx + 1) % kHandoffCap;
  if (s_card_handoff_count < kHandoffCap) ++s_card_handoff_count;
}

// Raises interrupt 7 and records I_STAT from both sides of the raise, so the ring shows whether
// the line was already pending. The source, slot and delay come from the sio_irq_pending_* fields
// and must be filled in before the call.
void raise_line7(int32_t value) {
  const uint32_t istat_before = psx_i_stat;
  psx_irq_raise(7, value);
  ++s_irq_seq;
  SioIrqEntry& e = s_irq_ring[s_irq_ring_idx];
  e.irq_seq = s_irq_seq;
  e.byte_seq = g_sio_byte_seq;
  e.istat_before = istat_before;
  e.istat_after = psx_i_stat;
  e.card_state = static_cast<uint32_t>(mc.state);
  e.device = static_cast<uint32_t>(active_device);
  e.ctrl = sio_ctrl;
  e.func = g_debug_current_func_addr;
  e.guest_7514 = guest_byte(kWatchedByte);
  e.source = sio_irq_pending_source;
  e.slot = sio_irq_pending_slot;
  e.delay = sio_irq_pending_delay;
  // The mask wraps the index correctly only while SIO_DIAG_RING is a power of two; the byte trace
  // has the same need.
  s_irq_ring_idx = (s_irq_ring_idx + 1) & (kDiagRing - 1);
  event_ring_record_aux(10, 28, static_cast<uint32_t>(value));
}

// Moves the deadline later but never earlier, so a new card interrupt cannot shorten a hold
// already granted.
void push_card_holdoff() {
  uint64_t until = now_cycles() + kCardHoldoffCycles;
  if (until > s_card_ct_defer_until_cyc) s_card_ct_defer_until_cyc = until;
}

// The parked machines count as well: a transfer set aside for a pad poll still makes the card
// busy.
bool card_busy() { return mc.state != 0 || mc_slots[0].state != 0 || mc_slots[1].state != 0; }

bool work_pending() { return sio_shift_active || sio_tx_buffered || sio_pending_ack; }

// Drops the shifting byte, the buffered byte and the pending /ACK. It leaves sio_stat alone, so a
// caller that wants the transmitter to look ready must set those bits itself.
void clear_transfer_state() {
  sio_shift_active = 0;
  sio_shift_remaining = 0;
  sio_tx_buffered = 0;
  sio_shift_ack_irq_en = 0;
  sio_tx_buffer_ack_irq_en = 0;
  sio_pending_ack = 0;
  sio_ack_remaining = 0;
  sio_pending_ack_irq_en = 0;
  g_sio_timing_active = 0;
}

// Full reset, sector data included, which also puts the FLAG byte back to 0x08. end_card_state is
// the milder form used between selections.
void reset_card_state(CardMachine& m) {
  std::memset(&m, 0, sizeof(m));
  m.flag = 0x08;
}

// Clears what a suspended transfer needs to continue; the data and the FLAG
// byte of the slot stay.
void end_card_state(CardMachine& m) {
  m.state = 0;
  m.cmd = 0;
  m.sector = 0;
  m.sector_msb = 0;
  m.sector_lsb = 0;
  m.data_idx = 0;
  m.checksum = 0;
}

// Forgets the current exchange only. Configuration mode, analog setting, motor map and motor
// values belong to the controller and stay.
void pad_machine_idle() {
  pad_state = 0;
  pad_active_logical = 0;
  pad_current_cmd = 0;
  std::memset(pad_response, 0, sizeof(pad_response));
  pad_response_len = 0;
  pad_response_idx = 0;
}

// Hands the device's answer to the port. s_dev_acked is what complete_shift and pad_sync_byte look
// at to decide whether an /ACK follows; without it the byte still arrives, but no /ACK is
// scheduled for it.
void reply(uint8_t byte, bool ack) {
  sio_rx_data = byte;
  sio_stat |= STAT_TX_READY | STAT_RX_READY | STAT_TX_IDLE;
  if (ack) sio_stat |= STAT_ACK;
  s_dev_acked = ack;
}

// Nobody answered: the line reads 0xFF and no /ACK will follow. Unlike reply() this leaves
// STAT_RX_READY alone; on the paced path complete_shift sets that bit afterwards.
void reply_none() {
  sio_rx_data = 0xFF;
  sio_stat |= STAT_TX_READY | STAT_TX_IDLE;
  s_dev_acked = false;
}

// --- transaction records ---------------------------------------------------
void unstick_pump();

void txn_open_new() {
  std::memset(&sio_txn_cur, 0, sizeof(sio_txn_cur));
  sio_txn_cur.txn_seq = sio_txn_seq;
  sio_txn_cur.start_byte_seq = g_sio_byte_seq;
  sio_txn_cur.last_byte_seq = g_sio_byte_seq;
  sio_txn_cur.start_func = g_debug_current_func_addr;
  sio_txn_cur.slot = static_cast<uint8_t>(mc_slot);
  // 0xFFFF marks the sector as not known yet; txn_append fills it in once both address bytes have
  // arrived.
  sio_txn_cur.sector = 0xFFFF;
  sio_txn_open = 1;
}

// Files the open record and does nothing if none is open. Reasons: 1 ran to its end, 2 a new
// selection found an unfinished transfer, 3 port reset, 4 the other slot was selected, 5 command
// not accepted, 6 dropped part way. Closing can also raise interrupt 7, so this is more than
// bookkeeping.
void txn_close(uint8_t reason, int32_t state) {
  if (!sio_txn_open) return;
  SioCardTxn& t = sio_txn_cur;
  t.end_reason = reason;
  t.term_state = static_cast<uint8_t>(state);
  t.end_func = g_debug_current_func_addr;
  sio_txn_buf[sio_txn_idx % kTxnRing] = t;
  sio_txn_idx = (sio_txn_idx + 1) % kTxnRing;
  ++sio_txn_seq;
  sio_txn_open = 0;

  // A read command dropped after its third byte is how the game's card
  // driver hands the port over; keep its interrupt from being lost.
  if (reason == 6 && t.byte_count == 3 && t.tx[0] == 0x81 && t.tx[1] == 0x52) {
    s_card_handoff_armed = 1;
    s_ovik_unstick_pulses = 0;
    handoff_push(1, 0x52);
    s_card_ct_defer_until_cyc = now_cycles() + kCardHoldoffCycles;
    uint32_t a, b, c;
    // Raises at once only when the first guest word is not negative as a signed number and the
    // third is zero. unstick_step uses the same test to decide whether there is still something to
    // wait for.
    if (unstick_enabled() && guest_words(&a, &b, &c) && static_cast<int32_t>(a) >= 0 && c == 0) {
      psx_irq_reopen_line(7);
      handoff_push(9, static_cast<uint8_t>(a));
      raise_line7(0);
    }
  }
  // Any close asks for the workaround, whatever the reason. sio_txn_open has to be 0 by now,
  // because unstick_pump does nothing while a transaction is open.
  if (unstick_enabled()) {
    s_ovik_unstick_pending = 1;
    unstick_pump();
  }
}

// Keeps the first 256 byte pairs but goes on counting, stopping at 0xFFFF, so byte_count may be
// larger than what is stored.
void txn_append(uint8_t tx, uint8_t rx) {
  SioCardTxn& t = sio_txn_cur;
  if (t.byte_count < 256) {
    t.tx[t.byte_count] = tx;
    t.rx[t.byte_count] = rx;
  }
  if (t.byte_count < 0xFFFF) ++t.byte_count;
  t.last_byte_seq = g_sio_byte_seq;
  if (!t.cmd && mc.cmd) t.cmd = mc.cmd;
  // The sector number is complete only in states 6 to 18. Earlier states may hold half an address,
  // and the 'S' command has none.
  if (t.sector == 0xFFFF && mc.state >= 6 && mc.state <= 18) t.sector = mc.sector;
}

// --- unstick workaround ----------------------------------------------------
void unstick_step() {
  if (now_cycles() < s_ovik_unstick_cooldown) return;
  uint32_t a, b, c;
  if (!guest_words(&a, &b, &c)) {
    s_ovik_unstick_pending = 0;
    return;
  }
  if (c != 0 || static_cast<int32_t>(a) < 0) {
    s_ovik_unstick_pending = 0;
    s_ovik_unstick_pulses = 0;
    return;
  }
  // Withdraws the request but keeps the pulse count, unlike the test above. The 128 limit
  // therefore covers several requests until the count is cleared.
  if (b == 0) {
    s_ovik_unstick_pending = 0;
    return;
  }
  psx_irq_reopen_line(7);
  raise_line7(0);
  s_ovik_unstick_cooldown = now_cycles() + kUnstickCooldownCycles;
  handoff_push(6, static_cast<uint8_t>(a));
  // The count is not cleared on reaching 128, so a later request gets a single pulse and is
  // dropped again until something else resets it.
  if (++s_ovik_unstick_pulses >= 128) s_ovik_unstick_pending = 0;
}

// Cheap enough to call from register reads, ticks and mask changes: it returns at once unless a
// request is waiting and no transaction is open.
void unstick_pump() {
  if (s_ovik_unstick_pending && !sio_txn_open && unstick_enabled()) unstick_step();
}

// --- memory-card protocol --------------------------------------------------
void mc_track_state() {
  if (static_cast<uint32_t>(mc.state) > s_mc_max_state) s_mc_max_state = static_cast<uint32_t>(mc.state);
}

// The card checksum: both sector bytes XORed with the 128 data bytes. For sector 0x0123 the seed
// is 0x01 ^ 0x23 = 0x22.
uint8_t mc_xor_data(uint8_t seed) {
  uint8_t x = seed;
  for (uint8_t d : mc.data) x ^= d;
  return x;
}

// Takes one byte from the console and sets the byte the card returns in the same exchange, then
// moves to the next state. A reply without acknowledge ends the sequence, and each such case
// leaves the state at 0.
void mc_process_byte(uint8_t b) {
  switch (mc.state) {
    case 0:
      // With no card in the slot the state stays 0, so the address byte gets neither an answer nor
      // an /ACK.
      if (!memcard_is_present(mc_slot)) {
        reply(0xFF, false);
        return;
      }
      ++s_mc_ack_count;
      if (sio_txn_open) ++sio_txn_cur.acked_probes;
      reply(0xFF, true);
      mc.state = 1;
      break;
    case 1:
      if (b == 'R' || b == 'S' || b == 'W') {
        mc.cmd = b;
        ++s_mc_cmd_count;
        if (b == 'R') ++s_mc_read_count;
        reply(mc.flag, true);
        mc.state = 2;
      } else {
        reply(0xFF, false);
        mc.state = 0;
      }
      break;
    case 2:
      reply(0x5A, true);
      mc.state = 3;
      break;
    case 3:
      reply(0x5D, true);
      // The three commands share the identification bytes and part here: 'S' goes to its fixed
      // reply, 'R' and 'W' go on to the sector number.
      mc.state = mc.cmd == 'S' ? 19 : 4;
      break;
    case 4:
      mc.sector_msb = b;
      reply(0x00, true);
      mc.state = 5;
      break;
    case 5:
      mc.sector_lsb = b;
      mc.sector = static_cast<uint16_t>(mc.sector_msb << 8 | b);
      mc.data_idx = 0;
      if (mc.cmd == 'R') {
        if (mc.sector >= MEMCARD_SECTORS || memcard_read_sector(mc_slot, mc.sector, mc.data) != 0)
          std::memset(mc.data, 0xFF, sizeof(mc.data));
        // The whole sector and its checksum are fixed here, before the first data byte goes out.
        // If the sector could not be read, its 128 bytes of 0xFF cancel out in the XOR, so the
        // checksum is just the two sector bytes XORed.
        mc.checksum = mc_xor_data(mc.sector_msb ^ mc.sector_lsb);
        reply(0x00, true);
        mc.state = 6;
      } else {
        // While a write is being received the reply echoes the sector bytes one exchange late: the
        // high byte goes out here, and the low byte goes out in state 13 while the first data byte
        // is already coming in.
        reply(mc.sector_msb, true);
        mc.state = 13;
      }
      break;
    case 6:
      reply(0x5C, true);
      mc.state = 7;
      break;
    case 7:
      reply(0x5D, true);
      mc.state = 8;
      break;
    case 8:
      reply(mc.sector_msb, true);
      mc.state = 9;
      break;
    case 9:
      reply(mc.sector_lsb, true);
      mc.data_idx = 0;
      mc.state = 10;
      break;
    case 10:
      reply(mc.data[mc.data_idx & 127], true);
      // The 128th data byte raises the index to 128 and moves to the checksum state, so data[127]
      // is the last one sent.
      if (++mc.data_idx >= 128) mc.state = 11;
      break;
    case 11:
      reply(mc.checksum, true);
      mc.state = 12;
      break;
    case 12:
      reply(mc.sector >= MEMCARD_SECTORS ? 0xFF : 0x47, false);
      mc.state = 0;
      ++s_mc_read_done;
      card_read_summary_record(static_cast<uint8_t>(mc_slot), mc.cmd, mc.sector, mc.checksum,
                               static_cast<uint8_t>(mc.data_idx), mc.data);
      break;
    case 13:
      mc.data[0] = b;
      mc.data_idx = 1;
      reply(mc.sector_lsb, true);
      mc.state = 14;
      break;
    case 14:
      mc.data[mc.data_idx & 127] = b;
      reply(0x00, true);
      if (++mc.data_idx >= 128) mc.state = 15;
      break;
    case 15: {
      // The byte arriving now is the console's checksum. The result is kept in mc.checksum, since
      // the received value is no longer needed, and goes out three exchanges later: 0x47 for
      // written, 0x4E for a bad checksum, 0xFF for a sector out of range or a failed write. Out of
      // range wins over a bad checksum.
      const bool good = b == mc_xor_data(mc.sector_msb ^ mc.sector_lsb);
      const bool in_range = mc.sector < MEMCARD_SECTORS;
      if (good && in_range) {
        // The sector goes into the card's file now (its sync comes later,
        // off this thread): a card whose file cannot be written must not
        // tell the game it saved.
        if (memcard_write_sector(mc_slot, mc.sector, mc.data) == 0 && memcard_commit_sector(mc_slot, mc.sector) == 0) {
          mc.checksum = 0x47;
        } else {
          mc.checksum = 0xFF;  // the card went away under the transfer, or its file cannot be written
        }
      } else if (!good) {
        mc.checksum = in_range ? 0x4E : 0xFF;
      } else {
        mc.checksum = 0xFF;
      }
      reply(0x00, true);
      mc.state = 16;
      break;
    }
    case 16:
      reply(0x5C, true);
      mc.state = 17;
      break;
    case 17:
      reply(0x5D, true);
      mc.state = 18;
      break;
    case 18:
      reply(mc.checksum, false);
      // Clears only the live copy. end_selection carries it into the slot, which the next
      // selection loads from.
      mc.flag = 0x00;
      mc.state = 0;
      break;
    case 19:
      reply(0x04, true);
      mc.state = 20;
      break;
    case 20:
      reply(0x00, true);
      mc.state = 21;
      break;
    case 21:
      reply(0x00, true);
      mc.state = 22;
      break;
    case 22:
      reply(0x80, false);
      mc.state = 0;
      break;
    // A state with no case of its own ends the sequence without an acknowledge and returns to
    // idle.
    default:
      reply(0xFF, false);
      mc.state = 0;
      break;
  }
  mc_track_state();
}

// A byte for the busy card machine; closes the transaction when the machine
// falls back to idle.
void card_byte(uint8_t b) {
  // The state before the byte tells how the sequence ended. Leaving 12, 18 or 22 for idle is a
  // normal end, leaving 1 is a refused command, and any other is a break. A probe starts from 0,
  // so an empty slot does not close the record here.
  const int32_t before = mc.state;
  mc_process_byte(b);
  if (sio_txn_open) txn_append(b, sio_rx_data);
  if (before != 0 && mc.state == 0) {
    uint8_t reason = (before == 12 || before == 18 || before == 22) ? 1 : before == 1 ? 5 : 6;
    txn_close(reason, before);
  }
}

void mc_load_slot(int32_t slot) { mc = mc_slots[slot]; }

// Must run before the machine is cleared, because it saves the state the transfer was stopped in.
void card_abort(uint8_t reason) {
  ++s_mc_abort_count;
  s_mc_abort_state = static_cast<uint32_t>(mc.state);
  s_mc_abort_ctrl = sio_ctrl;
  txn_close(reason, mc.state);
}

// Starts a card sequence. With selection_start the port had no device yet, so the slot's copy is
// loaded and anything unfinished in it is aborted; the FLAG byte survives. Without it the card is
// already addressed and idle, and simply starts again with the live machine.
void card_probe(bool selection_start) {
  if (selection_start) {
    mc_load_slot(selected_slot);
    if (mc.state != 0) {
      card_abort(2);
      end_card_state(mc);
    }
  }
  ++s_mc_probe_count;
  active_device = DEV_CARD;
  mc_slot = selected_slot;
  s_mc_last_caller = g_debug_current_func_addr;
  if (!sio_txn_open) txn_open_new();
  mc.state = 0;
  card_byte(0x81);
}

// A pad selection while the card machine is mid-transfer parks the transfer
// in its slot.
void card_suspend_live() {
  // The state is parked before the live machine is cleared. With mc idle the following pad bytes
  // cannot advance the card transfer, and the transaction record stays open across the poll.
  if (mc.state == 0) return;
  mc_slots[mc_slot] = mc;
  end_card_state(mc);
}

// Any other first byte continues a parked transfer of the selected slot.
bool card_try_resume(uint8_t b) {
  // This replaces the live machine even when the function goes on to return false. That costs
  // nothing in the first byte of a selection, because an active transfer would have kept the
  // port's device set.
  mc_load_slot(selected_slot);
  if (mc.state == 0) return false;
  if (selected_slot != mc_slot) {
    txn_close(4, mc.state);
    return false;
  }
  active_device = DEV_CARD;
  if (!sio_txn_open) txn_open_new();
  card_byte(b);
  return true;
}

// --- pad protocol ----------------------------------------------------------
uint8_t pad_id(int32_t p) {
  // The low digit gives the number of 16-bit words after the 0x5A byte: 3 for 0xF3 and 0x73, which
  // makes an 8-byte reply, and 1 for 0x41, which makes 4.
  if (pad_in_config[p]) return 0xF3;
  return pad_analog[p] ? 0x73 : 0x41;
}

void pad_fill_poll(int32_t p) {
  pad_response[0] = pad_id(p);
  pad_response[1] = 0x5A;
  pad_response[2] = static_cast<uint8_t>(pad_buttons[p] & 0xFF);
  pad_response[3] = static_cast<uint8_t>(pad_buttons[p] >> 8);
  // Configuration mode sends the long form even for a digital pad, to match its 0xF3 identifier.
  if (pad_analog[p] || pad_in_config[p]) {
    pad_response[4] = pad_stick[p][2];
    pad_response[5] = pad_stick[p][3];
    pad_response[6] = pad_stick[p][0];
    pad_response[7] = pad_stick[p][1];
    pad_response_len = 8;
  } else {
    pad_response_len = 4;
  }
}

void pad_fill_config(const uint8_t tail[6]) {
  pad_response[0] = 0xF3;
  pad_response[1] = 0x5A;
  std::memcpy(pad_response + 2, tail, 6);
  pad_response_len = 8;
}

// Prepares the reply to a command byte; false for a command the pad does not answer.
bool pad_prepare(int32_t p, uint8_t cmd) {
  static const uint8_t kZeros[6] = {0, 0, 0, 0, 0, 0};
  static const uint8_t k46[6] = {0x00, 0x00, 0x01, 0x02, 0x00, 0x0A};
  static const uint8_t k47[6] = {0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
  static const uint8_t k4C[6] = {0x00, 0x00, 0x00, 0x04, 0x00, 0x00};
  // The poll is tested first so that a pad without configuration support still answers it, while
  // it refuses the rest.
  if (cmd == 0x42) {
    pad_fill_poll(p);
    return true;
  }
  if (!pad_supports_config[p]) return false;
  const bool legacy = g_pad_legacy_cfg != 0;
  const bool cfg = pad_in_config[p] != 0;
  if (cmd == 0x43) {
    if (legacy || cfg) {
      pad_fill_config(kZeros);
      if (!legacy) pad_response[0] = pad_id(p);
    } else {
      pad_fill_poll(p);
    }
    return true;
  }
  // Without the legacy setting these commands are answered only in configuration mode, which is
  // entered with 0x43. The legacy setting answers a shorter list at any time; 0x44 and 0x4F are
  // not on it.
  const bool answered = legacy ? (cmd == 0x45 || cmd == 0x46 || cmd == 0x47 || cmd == 0x4C || cmd == 0x4D)
                               : cfg && (cmd == 0x44 || cmd == 0x45 || cmd == 0x46 || cmd == 0x47 ||
                                         cmd == 0x4C || cmd == 0x4D || cmd == 0x4F);
  if (!answered) return false;
  switch (cmd) {
    case 0x45: {
      const uint8_t t[6] = {0x03, static_cast<uint8_t>(pad_analog[p] ? 1 : 0), 0x01, 0x02, 0x01, 0x00};
      pad_fill_config(t);
      break;
    }
    case 0x46: pad_fill_config(k46); break;
    case 0x47: pad_fill_config(k47); break;
    case 0x4C: pad_fill_config(k4C); break;
    // Copies the current map into the reply before the parameter bytes arrive, so the console gets
    // the old map back while it sends the new one.
    case 0x4D: pad_fill_config(legacy ? kZeros : pad_rumble_map[p]); break;
    default: pad_fill_config(kZeros); break;  // 0x44, 0x4F
  }
  return true;
}

void pad_process_byte(uint8_t b) {
  switch (pad_state) {
    case 0: {
      // Type changes are applied only here, at the first byte of a pad exchange, so the identifier
      // and length cannot change in the middle of a reply. Both pads are handled whichever is
      // addressed, and a request waits while its pad is in configuration mode or locked.
      for (int p = 0; p < 2; ++p) {
        if (pad_type_req[p] >= 0 && !pad_in_config[p] && !analog_mode_locked[p]) {
          pad_analog[p] = static_cast<uint8_t>(pad_type_req[p]);
          pad_type_req[p] = -1;
        }
      }
      const int32_t slot = selected_slot;
      if (b == 0x01 && (slot == 0 || slot == 1) && (pad_connected & (1u << slot))) {
        pad_active_logical = slot;
        pad_state = 1;
        reply(0xFF, true);
      } else {
        reply(0xFF, false);
      }
      break;
    }
    case 1: {
      const int32_t p = pad_active_logical;
      pad_current_cmd = b;
      // A pad unplugged after its address byte, or a command it does not know, ends the exchange
      // without an /ACK. The port still belongs to the pad, so a further 0x01 in the same
      // selection starts again.
      if (!(pad_connected & (1u << p)) || !pad_prepare(p, b)) {
        pad_machine_idle();
        reply(0xFF, false);
        break;
      }
      pad_response_idx = 1;
      pad_state = 2;
      reply(pad_response[0], true);
      break;
    }
    case 2: {
      const int32_t p = pad_active_logical;
      // k is the position of the reply byte about to go out. Position 1 is the 0x5A byte; from
      // position 2 on, the byte coming in is a parameter. Parameter n therefore uses map entry k -
      // 2.
      const uint8_t k = pad_response_idx;
      if (k >= pad_response_len) {
        pad_machine_idle();
        reply(0xFF, false);
        break;
      }
      if (k >= 2 && k <= 7) {
        if (pad_current_cmd == 0x42) {
          const uint8_t m = pad_rumble_map[p][k - 2];
          if (m == 0) pad_rumble_small[p] = b;
          else if (m == 1) pad_rumble_large[p] = b;
        } else if (pad_current_cmd == 0x4D) {
          pad_rumble_map[p][k - 2] = b;
        }
      }
      if (!g_pad_legacy_cfg) {
        if (pad_current_cmd == 0x43 && k == 2) {
          // Takes effect at once, but the rest of this reply was prepared at the command byte and
          // does not change; the next command sees the new mode.
          pad_in_config[p] = b == 1 ? 1 : 0;
        } else if (pad_current_cmd == 0x44 && k == 2) {
          // An explicit change by the game drops a type request still waiting from the host, which
          // would otherwise undo it later.
          pad_analog[p] = b == 1 ? 1 : 0;
          pad_type_req[p] = -1;
        } else if (pad_current_cmd == 0x44 && k == 3) {
          // 3 locks the analog setting and 2 unlocks it; other values keep the lock as it is.
          if (b == 3) analog_mode_locked[p] = 1;
          else if (b == 2) analog_mode_locked[p] = 0;
        }
      }
      const uint8_t out = pad_response[k];
      pad_response_idx = static_cast<uint8_t>(k + 1);
      // The last byte is not acknowledged. A digital poll has 4 reply bytes: 0 goes out with the
      // command, 1 and 2 are acknowledged and 3 is not, which makes five exchanges with the
      // address byte.
      if (pad_response_idx >= pad_response_len) {
        pad_state = 0;
        pad_response_idx = 0;
        reply(out, false);
      } else {
        reply(out, true);
      }
      break;
    }
    default:
      pad_machine_idle();
      reply(0xFF, false);
      break;
  }
}

// --- byte routing and pacing -----------------------------------------------
void route_byte_to_device(uint8_t b) {
  // Counts first, so that the transaction, trace and interrupt records made for this byte carry
  // its own number. The first byte of a selection picks the device; later bytes follow it.
  ++g_sio_byte_seq;
  s_dev_acked = false;
  if (active_device == DEV_NONE) {
    // The port bit is sampled only while no device is addressed. Changing it during an exchange
    // has no effect until the next address byte.
    selected_slot = (sio_ctrl & CTRL_PORT2) ? 1 : 0;
    if (b == 0x01) {
      card_suspend_live();
      active_device = DEV_PAD;
      pad_process_byte(b);
    } else if (b == 0x81) {
      card_probe(true);
      // The card paths return early because card_byte has already added this byte to the
      // transaction; reaching the end of the function would add it twice.
      return;
    } else if (!card_try_resume(b)) {
      reply_none();
    } else {
      return;
    }
  } else if (active_device == DEV_PAD) {
    pad_process_byte(b);
  } else if (mc.state != 0) {
    card_byte(b);
    return;
  } else if (b == 0x81) {
    card_probe(false);
    return;
  } else {
    // An addressed card that is idle gives up the port on any byte other than 0x81. A 0x01 then
    // goes to the pad within the same selection.
    active_device = DEV_NONE;
    if (b == 0x01) {
      active_device = DEV_PAD;
      pad_process_byte(b);
    } else {
      reply_none();
    }
  }
  // Pad bytes and unanswered bytes sent while a card transaction is open are recorded in it too.
  if (sio_txn_open) txn_append(b, sio_rx_data);
}

// Routes one byte and records it in the byte trace.
void route_byte(uint8_t b) {
  // The states are taken before routing, which changes them, so one trace entry shows the step
  // this byte caused. The abort counter is compared in the same way to flag an abort on this byte.
  const uint8_t card_before = static_cast<uint8_t>(mc.state);
  const uint8_t dev_before = static_cast<uint8_t>(active_device);
  const uint32_t aborts = s_mc_abort_count;
  route_byte_to_device(b);
  SioTraceEntry& e = s_trace[s_trace_idx];
  e.seq = g_sio_byte_seq;
  e.tx = b;
  e.rx = sio_rx_data;
  e.card_before = card_before;
  e.card_after = static_cast<uint8_t>(mc.state);
  e.dev_before = dev_before;
  e.dev_after = static_cast<uint8_t>(active_device);
  e.ctrl = sio_ctrl;
  e.func = g_debug_current_func_addr;
  e.abort_inc = s_mc_abort_count != aborts ? 1 : 0;
  e.countdown = static_cast<uint8_t>(sio_irq_countdown < 0 ? 0 : sio_irq_countdown > 255 ? 255 : sio_irq_countdown);
  e.in_exception = psx_get_in_exception() ? 1 : 0;
  e.guest_7514 = guest_byte(kWatchedByte);
  e.cpu_status = debug_cpu_ptr ? debug_cpu_ptr->cop0[12] : 0;
  e.slot0_state = static_cast<uint8_t>(mc_slots[0].state);
  e.slot1_state = static_cast<uint8_t>(mc_slots[1].state);
  s_trace_idx = (s_trace_idx + 1) & (kDiagRing - 1);
}

void finish_if_idle() {
  if (!work_pending()) g_sio_timing_active = 0;
}

// Makes the /ACK visible and, if allowed, raises interrupt 7. The interrupt goes out if it was
// enabled when the byte was written or is enabled now.
void fire_ack() {
  sio_pending_ack = 0;
  sio_ack_remaining = 0;
  sio_stat |= STAT_ACK;
  sio_ack_visible_reads = 2;
  if (!sio_pending_ack_irq_en && !(sio_ctrl & CTRL_ACK_IRQ_EN)) {
    finish_if_idle();
    return;
  }
  // The active device alone is not enough: end_selection re-arms a card /ACK after clearing the
  // device, and then the recorded source is what still marks it as a card's.
  const bool card = sio_irq_pending_source == 1 || active_device == DEV_CARD;
  if (!card) {
    sio_stat |= STAT_IRQ;
    sio_pending_ack_irq_en = 0;
    raise_line7(0);
  } else if (psx_i_stat & 0x80) {
    // The previous serial interrupt is not acknowledged yet: raising now
    // would merge the two, so try again shortly.
    sio_pending_ack = 1;
    // Tries again after 16 cycles, as often as needed, until I_STAT bit 7 is clear. The enable is
    // set again so the retry does not depend on CTRL, which may have changed by then. Pads skip
    // this test and raise straight away.
    sio_ack_remaining = kCardAckRetryCycles;
    sio_pending_ack_irq_en = 1;
    g_sio_timing_active = 1;
    handoff_push(8, 0);
  } else {
    sio_stat |= STAT_IRQ;
    raise_line7(0);
    push_card_holdoff();
    handoff_push(5, 0);
  }
  finish_if_idle();
}

void start_shift(uint8_t b, int32_t irq_en) {
  sio_shift_active = 1;
  sio_shift_byte = b;
  sio_shift_remaining = scaled(kShiftCycles);
  sio_shift_ack_irq_en = irq_en;
  g_sio_timing_active = 1;
}

// Ends a shift: the device gets the byte now, not when it was written. The order matters, since
// routing may pick the device, and the interrupt description below must name the device that
// really took the byte.
void complete_shift() {
  route_byte(sio_shift_byte);
  sio_shift_active = 0;
  sio_shift_remaining = 0;
  const bool card = active_device == DEV_CARD;
  sio_irq_pending_source = card ? 1 : 2;
  sio_irq_pending_slot = static_cast<uint8_t>(card ? mc_slot : selected_slot);
  sio_irq_pending_mc_state = static_cast<uint8_t>(mc.state);
  sio_irq_pending_byte_seq = g_sio_byte_seq;
  const int32_t delay = scaled(kAckCycles);
  // Capped at 255 for the 8-bit record; the real delay is kept in sio_ack_remaining.
  sio_irq_pending_delay = static_cast<uint8_t>(delay > 255 ? 255 : delay);
  if (s_dev_acked) {
    sio_pending_ack = 1;
    sio_ack_remaining = delay;
    sio_pending_ack_irq_en = sio_shift_ack_irq_en;
  }
  // The device's acknowledge only shows once the /ACK fires.
  sio_stat &= ~STAT_ACK;
  if (sio_tx_buffered) {
    sio_tx_buffered = 0;
    ++s_tx_promotions;
    ++sio_bus_byte_index;
    // The next shift starts at once, so it overlaps the /ACK of the byte just finished. At the
    // standard clock that /ACK fires after 170 cycles, with 918 of the new shift still to go.
    start_shift(sio_tx_buffer, sio_tx_buffer_ack_irq_en);
    sio_stat |= STAT_RX_READY | STAT_TX_IDLE;
  } else {
    sio_stat |= STAT_TX_READY | STAT_RX_READY | STAT_TX_IDLE;
    // With no buffered byte, the timing stays active only if an /ACK is still to come.
    if (!sio_pending_ack) g_sio_timing_active = 0;
  }
}

// Runs at most one event within n cycles; time past that event is not carried.
void pace_walk(int32_t n) {
  if (n <= 0) {
    if (sio_shift_active && sio_shift_remaining <= 0) complete_shift();
    else if (sio_pending_ack && sio_ack_remaining <= 0) fire_ack();
    return;
  }
  if (!sio_shift_active) {
    if (!sio_pending_ack) return;
    if (sio_ack_remaining <= n) fire_ack();
    else sio_ack_remaining -= n;
    return;
  }
  if (!sio_pending_ack) {
    if (sio_shift_remaining <= n) complete_shift();
    else sio_shift_remaining -= n;
    return;
  }
  // An /ACK left at zero by a tie, or past its time, fires before any cycles are spent on the
  // shift, unless the shift is due as well.
  if (sio_ack_remaining <= 0) {
    if (sio_shift_remaining <= 0) complete_shift();
    else fire_ack();
    return;
  }
  // The earlier event wins and the other loses just the time up to it. With the /ACK at 170, the
  // shift at 1088 and n = 200, the /ACK fires and the shift is left with 918, not 888.
  if (sio_ack_remaining < sio_shift_remaining) {
    if (sio_ack_remaining <= n) {
      sio_shift_remaining -= sio_ack_remaining;
      fire_ack();
    } else {
      sio_ack_remaining -= n;
      sio_shift_remaining -= n;
    }
  } else if (sio_shift_remaining < sio_ack_remaining) {
    if (sio_shift_remaining <= n) {
      sio_ack_remaining -= sio_shift_remaining;
      complete_shift();
    } else {
      sio_ack_remaining -= n;
      sio_shift_remaining -= n;
    }
  } else if (sio_shift_remaining <= n) {
    sio_ack_remaining = 0;  // fires on the next walk
    complete_shift();
  } else {
    sio_ack_remaining -= n;
    sio_shift_remaining -= n;
  }
}

// Counts calls, not cycles: reads, ticks with a pending interrupt and quanta each take one step.
// From 3, the first two calls leave 2 and 1, and the third raises the interrupt.
void countdown_step() {
  if (!sio_irq_pending) return;
  if (sio_irq_countdown > 0) --sio_irq_countdown;
  if (sio_irq_countdown > 0) return;
  sio_irq_pending = 0;
  sio_stat |= STAT_TX_READY | STAT_TX_IDLE | STAT_ACK | STAT_IRQ;
  sio_ack_visible_reads = 2;
  raise_line7(1);
}

// Polls the debug server once in 1024 register accesses, so a guest loop that does nothing but
// read these registers still reaches it.
void count_access() {
  if ((++s_access_count & 1023) == 0) debug_server_poll();
}

// Synchronous pad byte: answered at once, its /ACK paced as shift plus delay.
void pad_sync_byte(uint8_t b) {
  ++sio_bus_byte_index;
  // Work still in progress is dropped first, because the answer to this byte is available before
  // the function returns.
  sio_shift_active = 0;
  sio_shift_remaining = 0;
  sio_pending_ack = 0;
  sio_ack_remaining = 0;
  sio_bus_owner = 2;
  g_sio_timing_active = 0;
  route_byte(b);
  if (s_dev_acked && (sio_ctrl & CTRL_ACK_IRQ_EN)) {
    sio_stat &= ~(STAT_TX_READY | STAT_TX_IDLE | STAT_ACK);
    sio_pending_ack = 1;
    sio_pending_ack_irq_en = 1;
    // 170 + 1088 = 1258 cycles at the standard clock, the same time from write to interrupt as on
    // the paced path.
    sio_ack_remaining = scaled(kAckCycles) + scaled(kShiftCycles);
    sio_irq_pending_source = 2;
    sio_irq_pending_slot = static_cast<uint8_t>(selected_slot);
    sio_irq_pending_byte_seq = g_sio_byte_seq;
    g_sio_timing_active = 1;
    event_ring_record_aux(9, 28, 0);
  } else {
    sio_stat |= STAT_TX_READY | STAT_TX_IDLE;
  }
}

// A write to the data register. The byte is shifted if the shifter is free, buffered if the buffer
// is free, and otherwise dropped and counted. The device does not see it before its shift has
// ended, except on the synchronous pad path.
void data_write(uint8_t b) {
  ++s_tx_writes;
  sio_tx_data = b;
  s_last_ctrl_on_tx = sio_ctrl;
  if (b == 0x81 && (sio_ctrl & CTRL_SELECT)) s_card_handoff_armed = 1;
  if (b == 0x81 || b == 0x52 || b == 0x53 || b == 0x57) handoff_push(4, b);
  // With the transmitter disabled the byte is discarded, not kept for later; only the register
  // value and the counters remember it.
  if (!(sio_ctrl & CTRL_TX_ENABLE)) {
    ++s_tx_gated;
    return;
  }
  // The synchronous path takes bytes that belong to a pad exchange or open one. Once a card is
  // addressed its bytes are paced, even with this setting on.
  if (pad_sync_rx() && active_device != DEV_CARD &&
      (active_device == DEV_PAD || sio_bus_owner == 2 || b == 0x01)) {
    pad_sync_byte(b);
    return;
  }
  if (sio_bus_byte_index == 0) sio_bus_owner = b == 0x81 ? 1 : b == 0x01 ? 2 : 3;
  ++sio_bus_byte_index;
  const int32_t irq_en = (sio_ctrl & CTRL_ACK_IRQ_EN) ? 1 : 0;
  if (!sio_shift_active) {
    start_shift(b, irq_en);
    sio_stat &= ~(STAT_TX_READY | STAT_TX_IDLE);
  } else if (!sio_tx_buffered) {
    sio_tx_buffered = 1;
    sio_tx_buffer = b;
    sio_tx_buffer_ack_irq_en = irq_en;
    sio_stat &= ~STAT_TX_IDLE;
    ++s_tx_buffered_writes;
  } else {
    ++s_tx_dropped;
  }
}

// Bytes in the shifter and the buffer are lost and never reach the device, and a pending /ACK will
// not fire. The device keeps its place in the protocol.
void cancel_pending_work() {
  sio_shift_active = 0;
  sio_shift_remaining = 0;
  sio_tx_buffered = 0;
  sio_pending_ack = 0;
  sio_ack_remaining = 0;
  sio_stat |= STAT_TX_READY | STAT_TX_IDLE;
  g_sio_timing_active = 0;
}

// The open transaction is closed before anything is cleared, so its record keeps the state it was
// stopped in. Both slots are then fully reset, which puts their FLAG bytes back to 0x08.
void port_reset() {
  if (card_busy() || sio_txn_open) {
    if (mc.state != 0) {
      ++s_mc_abort_count;
      s_mc_abort_state = static_cast<uint32_t>(mc.state);
      s_mc_abort_ctrl = sio_ctrl;
    }
    txn_close(3, mc.state);
  }
  sio_stat = 5;
  sio_mode = 0;
  sio_ctrl = 0;
  sio_baud = 0;
  pad_machine_idle();
  reset_card_state(mc);
  reset_card_state(mc_slots[0]);
  reset_card_state(mc_slots[1]);
  active_device = DEV_NONE;
  sio_irq_pending = 0;
  sio_irq_countdown = 0;
  clear_transfer_state();
  sio_ack_visible_reads = 0;
  sio_bus_owner = 0;
  sio_bus_byte_index = 0;
}

void end_selection() {
  // The card /ACK may re-arm itself here because the controller still holds
  // the previous interrupt; it must survive the end of the selection.
  bool rearmed = false;
  int32_t rearm_remaining = kCardAckRetryCycles;
  if (active_device == DEV_CARD) {
    // A shift that has run out but was not yet completed is finished first, since it may produce
    // the /ACK handled next.
    if (sio_shift_active && sio_shift_remaining <= 0) complete_shift();
    if (sio_pending_ack) {
      handoff_push(7, 0);
      // Fires the card's /ACK early: clear_transfer_state below would otherwise throw away the
      // last interrupt of the transfer.
      fire_ack();
      rearmed = sio_pending_ack != 0;
      if (rearmed && sio_ack_remaining > 0) rearm_remaining = sio_ack_remaining;
    }
  }
  if (active_device == DEV_CARD) {
    // Closes the record before the machines are cleared, while mc.state still says where the
    // transfer broke off. A finished transfer has state 0 and was closed by card_byte.
    if (mc.state != 0) txn_close(6, mc.state);
    mc_slots[mc_slot].flag = mc.flag;
  }
  pad_machine_idle();
  end_card_state(mc);
  end_card_state(mc_slots[0]);
  end_card_state(mc_slots[1]);
  active_device = DEV_NONE;
  clear_transfer_state();
  sio_bus_owner = 0;
  sio_bus_byte_index = 0;
  // Puts the /ACK back after clear_transfer_state has wiped it. The source must be 1, because no
  // device is active any more and fire_ack would otherwise treat the retry as a pad's.
  if (rearmed) {
    sio_pending_ack = 1;
    sio_pending_ack_irq_en = 1;
    sio_ack_remaining = rearm_remaining;
    sio_irq_pending_source = 1;
    g_sio_timing_active = 1;
  }
  sio_stat |= STAT_TX_READY | STAT_TX_IDLE;
  unstick_pump();
}

// Applies acknowledge, then reset, then the change of selection. The later tests read sio_ctrl and
// not value, because a reset has set it to 0; resetting a selected port therefore also ends its
// selection.
void ctrl_write(uint16_t value) {
  const uint16_t old = sio_ctrl;
  sio_ctrl = value;
  if (value & CTRL_ACK) {
    sio_stat &= ~(STAT_ACK | STAT_IRQ);
    sio_ack_visible_reads = 0;
  }
  if (value & CTRL_RESET) port_reset();
  const bool sel_before = old & CTRL_SELECT;
  const bool sel_after = sio_ctrl & CTRL_SELECT;
  const bool tx_off = (old & CTRL_TX_ENABLE) && !(sio_ctrl & CTRL_TX_ENABLE);
  if (sel_before) {
    // Turning the transmitter off cancels the work before end_selection runs. Clearing both bits
    // in one write thus loses a pending card /ACK, while clearing the select bit alone lets it
    // fire.
    if (tx_off && work_pending()) {
      cancel_pending_work();
      if (!sel_after) {
        sio_bus_owner = 0;
        sio_bus_byte_index = 0;
      }
    }
    if (sel_after) return;
    end_selection();
  } else {
    if (sel_after) {
      sio_bus_owner = 0;
      sio_bus_byte_index = 0;
    }
    if (tx_off && work_pending()) cancel_pending_work();
  }
}

// Returns both controllers to their digital power-on state with no parameter mapped to a motor.
// Which pads are connected is left to the caller.
void pads_power_on() {
  for (int p = 0; p < 2; ++p) {
    pad_buttons[p] = 0xFFFF;
    std::memset(pad_stick[p], 0x80, 4);
    pad_analog[p] = 0;
    pad_supports_config[p] = 1;
    pad_in_config[p] = 0;
    analog_mode_locked[p] = 0;
    pad_type_req[p] = -1;
    std::memset(pad_rumble_map[p], 0xFF, 6);
    pad_rumble_small[p] = 0;
    pad_rumble_large[p] = 0;
  }
}

bool valid_pad(int32_t p) { return p == 0 || p == 1; }

// Whatever comes from outside the cycle service may start work.
inline void wake() { g_sio_idle = 0; }

void sio_bus_store(uint32_t address, uint32_t value, uint32_t width) {
  if (width != 1) return sio_write(address, value);
  // A byte store reaches the register that holds its byte: the transmit
  // register is a word, the others are halves, so a byte at 0x1F80104A is
  // CTRL's low byte, not MODE. The byte replaces its lane and the rest of
  // the register keeps its value; CTRL's acknowledge and reset bits are
  // actions, so the kept half never repeats them.
  if (address < kRegStat) return sio_write(kRegData, value & 0xFFu);
  const uint32_t half = address & ~1u;
  const uint32_t shift = (address & 1u) * 8u;
  // Example: with CTRL at 0x1003, storing byte 0x13 at 0x1F80104A keeps 0x1000 from the high half
  // and writes 0x1013. A store at the odd address 0x1F80104B uses shift 8 and replaces the high
  // half instead.
  uint32_t kept = 0;
  switch (half) {
    case kRegMode: kept = sio_mode; break;
    case kRegCtrl: kept = sio_ctrl & ~uint32_t(CTRL_ACK | CTRL_RESET); break;
    case kRegBaud: kept = sio_baud; break;
    default: break;
  }
  sio_write(half, (kept & ~(0xFFu << shift)) | ((value & 0xFFu) << shift));
}

}  // namespace

extern "C" {

// 1 means the cycle service has nothing to do for this port. Only sio_advance sets it; functions
// that may start work clear it through wake(), and a new entry point of that kind must do the
// same.
int32_t g_sio_idle = 0;
uint32_t g_sio_byte_seq = 0;

// Brings the port to power-on with no pad connected. The running counters, the byte and
// transaction sequence numbers, the legacy setting and the remembered environment settings keep
// their values.
void sio_init(void) {
  wake();
  s_trace_idx = 0;
  s_irq_ring_idx = 0;
  std::memset(s_arm_audit, 0, sizeof s_arm_audit);
  sio_stat = 5;
  sio_ctrl = 0;
  sio_mode = 0;
  sio_baud = 0;
  sio_tx_data = 0;
  sio_rx_data = 0xFF;
  pads_power_on();
  pad_connected = 0;
  pad_machine_idle();
  reset_card_state(mc);
  reset_card_state(mc_slots[0]);
  reset_card_state(mc_slots[1]);
  mc_slot = 0;
  active_device = DEV_NONE;
  selected_slot = 0;
  sio_irq_pending = 0;
  sio_irq_countdown = 0;
  clear_transfer_state();
  sio_ack_visible_reads = 0;
  sio_bus_owner = 0;
  sio_bus_byte_index = 0;
  sio_txn_open = 0;
  s_card_ct_defer_until_cyc = 0;
  s_present_hold_armed = 0;
  s_card_handoff_armed = 0;
  s_ovik_unstick_pending = 0;
  s_ovik_unstick_pulses = 0;
  s_ovik_unstick_cooldown = 0;
  s_imask_hold_countdown = 31;
}

uint32_t sio_read(uint32_t address) {
  wake();
  count_access();
  // Reads are not passive: each one steps the interrupt countdown and may release an unstick
  // pulse. Code that only wants to look should use the sio_peek_* functions.
  countdown_step();
  unstick_pump();
  switch (address) {
    case kRegData: {
      const uint8_t v = sio_rx_data;
      // Only the ready bit is cleared; the byte stays in the register and a second read returns it
      // again.
      sio_stat &= ~STAT_RX_READY;
      // The machine has already moved past the byte being read: the first data byte is normally
      // read with data_idx 1 and the last with state 11 and data_idx 128.
      if (active_device == DEV_CARD && mc.state >= 10 && mc.state <= 12)
        card_data_writes_arm(v, static_cast<uint16_t>(mc.state), static_cast<uint8_t>(mc.data_idx),
                             static_cast<uint8_t>(mc_slot));
      return v;
    }
    case kRegStat: {
      const uint16_t v = sio_stat;
      if (sio_ack_visible_reads > 0 && --sio_ack_visible_reads == 0) sio_stat &= ~STAT_ACK;
      return v;
    }
    case kRegMode: return sio_mode;
    case kRegCtrl: return sio_ctrl;
    case kRegBaud: return sio_baud;
    default: return 0;
  }
}

void sio_write(uint32_t address, uint32_t value) {
  wake();
  count_access();
  debug_server_log_sio_write(address, value, 4);
  switch (address) {
    case kRegData: data_write(static_cast<uint8_t>(value)); break;
    case kRegMode: sio_mode = static_cast<uint16_t>(value); break;
    case kRegCtrl: ctrl_write(static_cast<uint16_t>(value)); break;
    case kRegBaud: sio_baud = static_cast<uint16_t>(value); break;
    default: break;
  }
  // A tick of zero moves no time, but it steps a pending countdown and lets the unstick workaround
  // look at the new state.
  sio_tick(0);
}

uint32_t sio_cycles_to_irq(uint32_t i_mask) {
  if (!(i_mask & 0x80)) return 0xFFFFFFFFu;
  uint32_t best = 0xFFFFFFFFu;
  auto consider = [&best](int32_t v) {
    if (v > 0 && static_cast<uint32_t>(v) < best) best = static_cast<uint32_t>(v);
  };
  if (sio_irq_pending) consider(sio_irq_countdown);
  if (g_sio_timing_active) {
    if (sio_pending_ack) consider(sio_ack_remaining);
    if (sio_shift_active) consider(sio_shift_remaining);
  }
  return best;
}

void sio_advance(uint32_t cycles) {
  if (cycles != 0) {
    ++s_advance_called;
    if (g_sio_timing_active) {
      ++s_advance_with_work;
      // The clamp keeps a very large count from turning negative in the signed parameter.
      pace_walk(cycles > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(cycles));
    }
  }
  // With no byte moving and no interrupt counting down, neither the advance
  // nor the interrupt horizon has anything to do until an entry point runs.
  g_sio_idle = (!g_sio_timing_active && !sio_irq_pending) ? 1 : 0;
}

// Unlike sio_advance this walks without looking at the timing flag and leaves the port marked as
// not idle.
void sio_tick(uint32_t cycles) {
  wake();
  if (cycles > 0) pace_walk(cycles > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(cycles));
  // The countdown's own first test, here: the bus calls this before every
  // I_STAT load, and with no interrupt counting down that saves the call.
  if (sio_irq_pending) countdown_step();
  unstick_pump();
}

void sio_tick_quantum(void) {
  wake();
  pace_walk(scaled(kQuantumCycles));
  countdown_step();
  unstick_pump();
}

// --- pads ------------------------------------------------------------------
void sio_connect_pad(int32_t pad) {
  wake();
  if (valid_pad(pad)) pad_connected |= static_cast<uint8_t>(1u << pad);
}

void sio_set_pad_connected(int32_t pad, int32_t on) {
  wake();
  if (!valid_pad(pad)) return;
  if (on) {
    pad_connected |= static_cast<uint8_t>(1u << pad);
  } else {
    // The motors are cleared along with the connection, since no further poll will arrive to
    // switch them off.
    pad_connected &= static_cast<uint8_t>(~(1u << pad));
    pad_rumble_small[pad] = 0;
    pad_rumble_large[pad] = 0;
  }
}

void sio_set_pad_config_capable(int32_t pad, int32_t on) {
  wake();
  if (!valid_pad(pad)) return;
  pad_supports_config[pad] = on ? 1 : 0;
  // Configuration mode must end here: without config support the pad refuses 0x43, so the game
  // could no longer leave the mode and polls would keep the 0xF3 identifier.
  if (!on) {
    pad_in_config[pad] = 0;
    pad_rumble_small[pad] = 0;
    pad_rumble_large[pad] = 0;
  }
}

void sio_set_pad_state(uint16_t buttons) {
  wake();
  pad_buttons[0] = buttons;
}

void sio_set_pad_state_slot(int32_t pad, uint16_t buttons) {
  wake();
  if (valid_pad(pad)) pad_buttons[pad] = buttons;
}

void sio_set_pad_sticks(int32_t pad, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  wake();
  if (!valid_pad(pad)) return;
  pad_stick[pad][0] = lx;
  pad_stick[pad][1] = ly;
  pad_stick[pad][2] = rx;
  pad_stick[pad][3] = ry;
}

// Switches the type at once and drops any waiting request. sio_request_pad_type is the gentler
// way, which waits for the start of the next pad exchange.
void sio_set_pad_analog(int32_t pad, int32_t on, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  wake();
  if (!valid_pad(pad)) return;
  pad_analog[pad] = on ? 1 : 0;
  pad_type_req[pad] = -1;
  sio_set_pad_sticks(pad, lx, ly, rx, ry);
}

void sio_request_pad_type(int32_t pad, int32_t analog) {
  wake();
  if (!valid_pad(pad)) return;
  const uint8_t want = analog ? 1 : 0;
  // Asking for the type the pad already has cancels an earlier request that has not been applied
  // yet.
  pad_type_req[pad] = pad_analog[pad] == want ? -1 : static_cast<int8_t>(want);
}

uint16_t sio_get_pad_buttons(void) { return pad_buttons[0]; }

uint32_t sio_get_pad_buttons_slot(int32_t pad) {
  // 0xFFFFFFFF cannot be mistaken for buttons, which fill only 16 bits.
  return valid_pad(pad) ? pad_buttons[pad] : 0xFFFFFFFFu;
}

int32_t sio_get_pad_connected(int32_t pad) {
  return valid_pad(pad) ? ((pad_connected >> pad) & 1) : 0;
}

int32_t sio_get_pad_analog(int32_t pad) { return valid_pad(pad) ? (pad_analog[pad] ? 1 : 0) : 0; }

void sio_get_pad_sticks(int32_t pad, uint8_t* out4) {
  if (!out4) return;
  if (!valid_pad(pad)) {
    std::memset(out4, 0x80, 4);
    return;
  }
  std::memcpy(out4, pad_stick[pad], 4);
}

void sio_get_pad_rumble(int32_t pad, uint8_t* out_small, uint8_t* out_large) {
  const bool live = valid_pad(pad) && ((pad_connected >> pad) & 1);
  if (out_small) *out_small = live ? pad_rumble_small[pad] : 0;
  if (out_large) *out_large = live ? pad_rumble_large[pad] : 0;
}

// Both pads leave configuration mode, because the two settings treat it differently and a mode
// entered under one should not carry over.
void sio_set_legacy_cfg(int32_t on) {
  wake();
  g_pad_legacy_cfg = on ? 1 : 0;
  pad_in_config[0] = 0;
  pad_in_config[1] = 0;
}

int32_t sio_get_legacy_cfg(void) { return g_pad_legacy_cfg; }

// Gives each session the same starting point: both pads connected, at power-on settings, with no
// exchange under way. A selected card keeps the port; only a pad's selection is dropped.
void sio_netplay_canonicalize_session_pads(int32_t) {
  wake();
  const bool polling = active_device == DEV_PAD;
  pad_machine_idle();
  selected_slot = 0;
  if (polling) active_device = DEV_NONE;
  pads_power_on();
  pad_connected = 0x03;
}

void sio_set_multitap(int32_t) {}
int32_t sio_get_multitap(void) { return 0; }
void sio_set_multitap_port(int32_t) {}
int32_t sio_get_multitap_port(void) { return 0; }
int32_t sio_pad_on_multitap(int32_t) { return 0; }
void sio_set_multitap_analog(int32_t on) { sio_multitap_analog_hack = on ? 1 : 0; }
int32_t sio_get_multitap_analog(void) { return sio_multitap_analog_hack; }

uint16_t sio_peek_stat(void) { return sio_stat; }
uint16_t sio_peek_ctrl(void) { return sio_ctrl; }
uint8_t sio_peek_rx_data(void) { return sio_rx_data; }
int32_t sio_get_seq(void) { return static_cast<int32_t>(g_sio_byte_seq); }

// --- card side ---------------------------------------------------------------
int sio_card_protocol_active(void) { return card_busy() ? 1 : 0; }

int32_t sio_hold_present_for_card(void) {
  wake();
  if (!card_busy()) {
    s_present_hold_armed = 0;
    return 0;
  }
  const uint64_t now = now_cycles();
  // A new byte since the last call restarts the hold. The answer therefore stays 1 while the card
  // transfer moves, and turns 0 once no byte has passed for 5644800 cycles.
  if (!s_present_hold_armed || s_present_hold_seq != g_sio_byte_seq) {
    s_present_hold_armed = 1;
    s_present_hold_seq = g_sio_byte_seq;
    s_present_hold_cycle = now;
    return 1;
  }
  return now - s_present_hold_cycle < kPresentHoldCycles ? 1 : 0;
}

// Covers a transfer in progress, an open transaction, and a grace time of 1128960 cycles after a
// card interrupt or a read dropped after its third byte.
int32_t sio_should_defer_thread_switch(void) {
  return (card_busy() || sio_txn_open || now_cycles() < s_card_ct_defer_until_cyc) ? 1 : 0;
}

int32_t sio_card_should_hold_imask_bit7(void) {
  wake();
  if (!unstick_enabled()) return 0;
  uint32_t a = 0, b = 0, c = 0;
  const bool cond = (s_card_handoff_armed || s_ovik_unstick_pending) && guest_words(&a, &b, &c) &&
                    static_cast<int32_t>(a) >= 0 && c == 0;
  // When the condition fails the budget is refilled. Each unbroken stretch of waiting gets 32
  // holds at most, so the mask bit cannot be held for ever.
  if (!cond) {
    s_imask_hold_countdown = 31;
    return 0;
  }
  if (s_imask_hold_countdown < 0) return 0;
  --s_imask_hold_countdown;
  handoff_push(10, static_cast<uint8_t>(a));
  return 1;
}

void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask) {
  wake();
  if (!s_card_handoff_armed) return;
  // Reacts only to changes of bit 7. Masking the line also gives the unstick workaround a chance
  // to act; unmasking is just recorded.
  if ((old_mask & 0x80) && !(new_mask & 0x80)) {
    handoff_push(3, 0);
    unstick_pump();
  } else if (!(old_mask & 0x80) && (new_mask & 0x80)) {
    handoff_push(2, 0);
  }
}

void sio_ovik_card_unstick_pump(void) {
  wake();
  unstick_pump();
}

// Returns the number of closed transactions. out_idx is the position to be filled next, so the
// newest record lies just before it, wrapping at the start of the ring.
uint32_t sio_get_card_txns(const SioCardTxn** out_buf, int32_t* out_idx, int32_t* out_open) {
  if (out_buf) *out_buf = sio_txn_buf.data();
  if (out_idx) *out_idx = static_cast<int32_t>(sio_txn_idx);
  if (out_open) *out_open = sio_txn_open;
  return sio_txn_seq;
}

const SioCardTxn* sio_get_card_txn_live(void) { return sio_txn_open ? &sio_txn_cur : nullptr; }

const SioCardHandoff* sio_get_card_handoff(int32_t* out_idx, int32_t* out_count) {
  if (out_idx) *out_idx = s_card_handoff_idx;
  if (out_count) *out_count = s_card_handoff_count;
  return s_card_handoff;
}

int32_t sio_card_handoff_cap(void) { return kHandoffCap; }
int32_t sio_card_handoff_armed(void) { return s_card_handoff_armed; }
uint32_t sio_get_mc_probe_count(void) { return s_mc_probe_count; }
uint32_t sio_get_mc_ack_count(void) { return s_mc_ack_count; }
uint32_t sio_get_mc_cmd_count(void) { return s_mc_cmd_count; }
uint32_t sio_get_mc_read_count(void) { return s_mc_read_count; }
uint32_t sio_get_mc_read_done(void) { return s_mc_read_done; }
uint32_t sio_get_mc_last_caller(void) { return s_mc_last_caller; }
uint32_t sio_get_mc_abort_count(void) { return s_mc_abort_count; }
uint32_t sio_get_mc_abort_state(void) { return s_mc_abort_state; }
uint32_t sio_get_mc_abort_ctrl(void) { return s_mc_abort_ctrl; }
uint32_t sio_get_mc_max_state(void) { return s_mc_max_state; }

// The returned total is the byte sequence number, which loading a savestate replaces; it may not
// match the number of entries written to the ring.
uint32_t sio_get_trace(const SioTraceEntry** out_buf, int32_t* out_idx) {
  if (out_buf) *out_buf = s_trace.data();
  if (out_idx) *out_idx = static_cast<int32_t>(s_trace_idx);
  return g_sio_byte_seq;
}

uint32_t sio_get_irq_ring(const SioIrqEntry** out_buf, int32_t* out_idx) {
  if (out_buf) *out_buf = s_irq_ring.data();
  if (out_idx) *out_idx = static_cast<int32_t>(s_irq_ring_idx);
  return s_irq_seq;
}

void sio_get_freeze_diag(int32_t* out_irq_pending, int32_t* out_countdown, uint16_t* out_stat, uint16_t* out_ctrl,
                         int32_t* out_card_busy) {
  if (out_irq_pending) *out_irq_pending = sio_irq_pending;
  if (out_countdown) *out_countdown = sio_irq_countdown;
  if (out_stat) *out_stat = sio_stat;
  if (out_ctrl) *out_ctrl = sio_ctrl;
  if (out_card_busy) *out_card_busy = card_busy() ? 1 : 0;
}

void sio_get_pace_state(SioPaceState* out) {
  if (!out) return;
  *out = SioPaceState{};
  out->mode = 1;
  out->quantum = kQuantumCycles;
  out->shift_active = sio_shift_active;
  out->shift_remaining = sio_shift_remaining;
  out->tx_buffered = sio_tx_buffered;
  out->ack_pending = sio_pending_ack;
  out->ack_remaining = sio_ack_remaining;
  out->bus_owner = sio_bus_owner;
  out->bus_byte_index = sio_bus_byte_index;
  out->buffered_writes = s_tx_buffered_writes;
  out->dropped_writes = s_tx_dropped;
  out->promotions = s_tx_promotions;
}

void sio_get_burst_stats(uint8_t* out) {
  if (out) std::memset(out, 0, SIO_BURST_STATS_BYTES);  // the port keeps no burst statistics
}

uint32_t sio_get_advance_called(void) { return s_advance_called; }
uint32_t sio_get_advance_with_work(void) { return s_advance_with_work; }
uint32_t sio_get_tx_writes(void) { return s_tx_writes; }
uint32_t sio_get_tx_gated(void) { return s_tx_gated; }
uint16_t sio_get_last_ctrl_on_tx(void) { return s_last_ctrl_on_tx; }

void sio_card_arm_audit_record(int32_t kind, uint16_t ctrl, uint16_t stat_before, uint16_t stat_after, int32_t armed,
                               int32_t countdown) {
  SioCardArmAudit& a = s_arm_audit[kind == 2 ? 2 : kind == 1 ? 1 : 0];
  ++a.count;
  // At most one of the three counters goes up, in this order of tests. A call that did not arm
  // although /ACK was shown and its interrupt enabled adds to count alone.
  if (armed)
    ++a.armed;
  else if (!(stat_after & STAT_ACK))
    ++a.without_ack;
  else if (!(ctrl & CTRL_ACK_IRQ_EN))
    ++a.irq_disabled;
  a.last_ctrl = ctrl;
  a.last_stat_before = stat_before;
  a.last_stat_after = stat_after;
  a.last_armed = armed;
  a.countdown_after = countdown;
}

void sio_get_card_arm_audit(SioCardArmAudit* out) {
  if (out) std::memcpy(out, s_arm_audit, sizeof s_arm_audit);
}

int32_t sio_get_card_arm_countdown_after(void) { return s_arm_audit[2].countdown_after; }

// Words and halves reach a register at their own address. Bytes reach the
// data and status words only (0x1F801040..0x1F80104F), as the low byte of
// the word they fall in; a byte store writes the whole register.
uint32_t sio_bus_read(uint32_t address, uint32_t width) {
  if (width != 1) return sio_read(address);
  if (address > 0x1F80104Fu) return psx_bus_open_read();
  // Any of a word's four byte addresses acts as a read of the register at its start, side effects
  // included: a byte read in the data word clears STAT_RX_READY, and one in the status word uses
  // up an /ACK-visible read.
  return sio_read(address & ~3u) & 0xFFu;
}

void sio_bus_write(uint32_t address, uint32_t value, uint32_t width) {
  sio_bus_store(address, value, width);
  // A transmitted byte starts a shift whose end is an event of its own.
  psx_devices_event_moved();
}

}  // extern "C"

// --- savestate section -------------------------------------------------------
// Registers, pad protocol, the card machines, the transfer state, the
// pending interrupt and the rumble settings as one packed record. Loading
// decodes into a scratch copy and commits only a whole accepted section, so a
// refused one changes nothing. Host-owned pad input (buttons, sticks,
// connection, config capability, lock) and the card images stay outside.

namespace {

constexpr uint32_t kSioSnapshotBytes = 557;
// The rumble part is a 12-byte map plus two pairs of motor values, 16 bytes, hence 557 - 16 = 541.
constexpr uint32_t kSioSnapshotNoRumble = 541;  // sections written before the rumble part
constexpr int32_t kCardLastState = 22;

// Scratch copy of the saved fields. The stored layout comes from the order of calls in
// sio_snap_walk, not from this struct, so moving members here is harmless while reordering the
// walk breaks existing sections.
struct SioSnap {
  uint8_t tx_data, rx_data;
  uint16_t stat, mode, ctrl, baud;
  uint8_t pad_analog[2];
  uint8_t pad_connected;
  int32_t pad_state, selected_slot;
  uint8_t pad_response[8];
  uint8_t pad_response_len, pad_response_idx, pad_current_cmd;
  uint8_t pad_in_config[2];
  int16_t pad_type_req[2];
  CardMachine mc;
  int32_t mc_slot;
  CardMachine mc_slots[2];
  int32_t active_device, timing_active, shift_active;
  uint8_t shift_byte;
  int32_t shift_remaining, tx_buffered;
  uint8_t tx_buffer;
  int32_t shift_ack_irq_en, tx_buffer_ack_irq_en, pending_ack, ack_remaining, pending_ack_irq_en, bus_owner;
  uint32_t bus_byte_index;
  int32_t irq_pending, irq_countdown, ack_visible_reads;
  uint8_t irq_source, irq_slot, irq_delay, irq_mc_state;
  uint32_t irq_byte_seq;
  uint8_t rumble_map[2][6];
  uint8_t rumble_small[2], rumble_large[2];
};

// One walk serves for writing, reading and measuring, which keeps the three in step. A machine
// takes 143 bytes, or 147 for the live one, whose slot number follows its state.
template <class V>
void sio_card_walk(V& v, CardMachine& m, int32_t* slot) {
  v.u32(m.state);
  if (slot) v.u32(*slot);
  v.u8(m.cmd);
  v.u16(m.sector);
  v.u8(m.sector_msb);
  v.u8(m.sector_lsb);
  v.bytes(m.data, sizeof m.data);
  v.u32(m.data_idx);
  v.u8(m.checksum);
  v.u8(m.flag);
}

// The parts end at 10 (registers), 38 (pads), 475 (card machines), 533
// (transfer state) and 557 (interrupt description and rumble); `ends`
// receives the cursor's total at each.
template <class V>
void sio_snap_walk(V& v, SioSnap& s, uint32_t* ends) {
  auto mark = [&](int i) {
    if (ends) ends[i] = v.c.total;
  };
  v.u8(s.tx_data);
  v.u8(s.rx_data);
  v.u16(s.stat);
  v.u16(s.mode);
  v.u16(s.ctrl);
  v.u16(s.baud);
  mark(0);
  v.bytes(s.pad_analog, 2);
  v.u8(s.pad_connected);
  v.u32(s.pad_state);
  v.u32(s.selected_slot);
  v.bytes(s.pad_response, 8);
  v.u8(s.pad_response_len);
  v.u8(s.pad_response_idx);
  v.u8(s.pad_current_cmd);
  v.bytes(s.pad_in_config, 2);
  v.u16(s.pad_type_req[0]);
  v.u16(s.pad_type_req[1]);
  mark(1);
  sio_card_walk(v, s.mc, &s.mc_slot);
  sio_card_walk(v, s.mc_slots[0], nullptr);
  sio_card_walk(v, s.mc_slots[1], nullptr);
  v.u32(s.active_device);
  mark(2);
  v.u32(s.timing_active);
  v.u32(s.shift_active);
  v.u8(s.shift_byte);
  v.u32(s.shift_remaining);
  v.u32(s.tx_buffered);
  v.u8(s.tx_buffer);
  v.u32(s.shift_ack_irq_en);
  v.u32(s.tx_buffer_ack_irq_en);
  v.u32(s.pending_ack);
  v.u32(s.ack_remaining);
  v.u32(s.pending_ack_irq_en);
  v.u32(s.bus_owner);
  v.u32(s.bus_byte_index);
  v.u32(s.irq_pending);
  v.u32(s.irq_countdown);
  v.u32(s.ack_visible_reads);
  mark(3);
  v.u8(s.irq_source);
  v.u8(s.irq_slot);
  v.u8(s.irq_delay);
  v.u8(s.irq_mc_state);
  v.u32(s.irq_byte_seq);
  // A section without rumble stops before this field: 533 + 8 bytes of interrupt description =
  // 541.
  v.bytes(s.rumble_map, sizeof s.rumble_map);
  v.bytes(s.rumble_small, 2);
  v.bytes(s.rumble_large, 2);
  mark(4);
}

// The transaction recorder, the hand-off ring, the hold-off times and the unstick state are not
// part of the copy, so loading a state leaves them as they are.
SioSnap sio_snap_capture() {
  SioSnap s{};
  s.tx_data = sio_tx_data;
  s.rx_data = sio_rx_data;
  s.stat = sio_stat;
  s.mode = sio_mode;
  s.ctrl = sio_ctrl;
  s.baud = sio_baud;
  std::memcpy(s.pad_analog, pad_analog, 2);
  s.pad_connected = pad_connected;
  s.pad_state = pad_state;
  s.selected_slot = selected_slot;
  std::memcpy(s.pad_response, pad_response, 8);
  s.pad_response_len = pad_response_len;
  s.pad_response_idx = pad_response_idx;
  s.pad_current_cmd = pad_current_cmd;
  std::memcpy(s.pad_in_config, pad_in_config, 2);
  s.pad_type_req[0] = pad_type_req[0];
  s.pad_type_req[1] = pad_type_req[1];
  s.mc = mc;
  s.mc_slot = mc_slot;
  s.mc_slots[0] = mc_slots[0];
  s.mc_slots[1] = mc_slots[1];
  s.active_device = active_device;
  s.timing_active = g_sio_timing_active;
  s.shift_active = sio_shift_active;
  s.shift_byte = sio_shift_byte;
  s.shift_remaining = sio_shift_remaining;
  s.tx_buffered = sio_tx_buffered;
  s.tx_buffer = sio_tx_buffer;
  s.shift_ack_irq_en = sio_shift_ack_irq_en;
  s.tx_buffer_ack_irq_en = sio_tx_buffer_ack_irq_en;
  s.pending_ack = sio_pending_ack;
  s.ack_remaining = sio_ack_remaining;
  s.pending_ack_irq_en = sio_pending_ack_irq_en;
  s.bus_owner = sio_bus_owner;
  s.bus_byte_index = sio_bus_byte_index;
  s.irq_pending = sio_irq_pending;
  s.irq_countdown = sio_irq_countdown;
  s.ack_visible_reads = sio_ack_visible_reads;
  s.irq_source = sio_irq_pending_source;
  s.irq_slot = sio_irq_pending_slot;
  s.irq_delay = sio_irq_pending_delay;
  s.irq_mc_state = sio_irq_pending_mc_state;
  s.irq_byte_seq = sio_irq_pending_byte_seq;
  std::memcpy(s.rumble_map, pad_rumble_map, sizeof s.rumble_map);
  std::memcpy(s.rumble_small, pad_rumble_small, 2);
  std::memcpy(s.rumble_large, pad_rumble_large, 2);
  return s;
}

// Values the port uses as indexes: out of range refuses the section.
bool card_sound(const CardMachine& m) {
  // 128 is allowed because the index rests there after a full sector; the uses in mc_process_byte
  // mask it.
  return m.state >= 0 && m.state <= kCardLastState && m.data_idx >= 0 && m.data_idx <= 128;
}

bool sio_snap_sound(const SioSnap& s) {
  // Both slot numbers index arrays of two, so a bad one would reach outside them.
  return s.selected_slot >= 0 && s.selected_slot <= 1 && s.mc_slot >= 0 && s.mc_slot <= 1 && card_sound(s.mc) &&
         card_sound(s.mc_slots[0]) && card_sound(s.mc_slots[1]);
}

void sio_snap_commit(const SioSnap& s) {
  sio_tx_data = s.tx_data;
  sio_rx_data = s.rx_data;
  sio_stat = s.stat;
  sio_mode = s.mode;
  sio_ctrl = s.ctrl;
  sio_baud = s.baud;
  std::memcpy(pad_analog, s.pad_analog, 2);
  pad_connected = s.pad_connected;
  pad_state = s.pad_state;
  selected_slot = s.selected_slot;
  std::memcpy(pad_response, s.pad_response, 8);
  pad_response_len = s.pad_response_len;
  pad_response_idx = s.pad_response_idx;
  pad_current_cmd = s.pad_current_cmd;
  std::memcpy(pad_in_config, s.pad_in_config, 2);
  pad_type_req[0] = static_cast<int8_t>(s.pad_type_req[0]);
  pad_type_req[1] = static_cast<int8_t>(s.pad_type_req[1]);
  // Not stored in the section; a pad exchange works on the selected slot, so it can be derived
  // from that.
  pad_active_logical = selected_slot > 1 ? -1 : selected_slot;
  // An overlong reply does not refuse the section, it just ends the pad exchange. With a length of
  // 8 or less, the test at the start of each reply byte keeps the index inside pad_response.
  if (pad_response_len > 8) pad_machine_idle();
  mc = s.mc;
  mc_slot = s.mc_slot;
  mc_slots[0] = s.mc_slots[0];
  mc_slots[1] = s.mc_slots[1];
  active_device = s.active_device;
  g_sio_timing_active = s.timing_active;
  sio_shift_active = s.shift_active;
  sio_shift_byte = s.shift_byte;
  sio_shift_remaining = s.shift_remaining;
  sio_tx_buffered = s.tx_buffered;
  sio_tx_buffer = s.tx_buffer;
  sio_shift_ack_irq_en = s.shift_ack_irq_en;
  sio_tx_buffer_ack_irq_en = s.tx_buffer_ack_irq_en;
  sio_pending_ack = s.pending_ack;
  sio_ack_remaining = s.ack_remaining;
  sio_pending_ack_irq_en = s.pending_ack_irq_en;
  sio_bus_owner = s.bus_owner;
  sio_bus_byte_index = s.bus_byte_index;
  sio_irq_pending = s.irq_pending;
  sio_irq_countdown = s.irq_countdown;
  sio_ack_visible_reads = s.ack_visible_reads;
  sio_irq_pending_source = s.irq_source;
  sio_irq_pending_slot = s.irq_slot;
  sio_irq_pending_delay = s.irq_delay;
  sio_irq_pending_mc_state = s.irq_mc_state;
  sio_irq_pending_byte_seq = s.irq_byte_seq;
  // The running byte number has no field of its own; it continues from the number kept with the
  // interrupt description.
  g_sio_byte_seq = s.irq_byte_seq;
  std::memcpy(pad_rumble_map, s.rumble_map, sizeof pad_rumble_map);
  std::memcpy(pad_rumble_small, s.rumble_small, 2);
  std::memcpy(pad_rumble_large, s.rumble_large, 2);
}

}  // namespace

extern "C" {

// Walks an empty record through a writer without a buffer, so the size is counted from the same
// walk that writes the section.
uint32_t sio_snapshot_bytes(void) {
  PstOut out{pst_writer(nullptr, 0)};
  SioSnap s{};
  sio_snap_walk(out, s, nullptr);
  return out.c.total;
}

// The buffer must have room for 557 bytes; the writer always produces the long form with the
// rumble part.
void sio_snapshot_write(uint8_t* buf) {
  if (!buf) return;
  PstOut out{pst_writer(buf, kSioSnapshotBytes)};
  SioSnap s = sio_snap_capture();
  sio_snap_walk(out, s, nullptr);
}

// Returns 1 when the section was loaded and 0 when it was refused. Only the two known lengths are
// accepted.
int sio_snapshot_read(const uint8_t* buf, uint32_t len) {
  if (!buf || (len != kSioSnapshotBytes && len != kSioSnapshotNoRumble)) return 0;
  SioSnap s{};
  if (len == kSioSnapshotNoRumble) {
    // An older section: motors off, each pad's default map.
    for (auto& m : s.rumble_map) {
      // The default map 00 01 FF FF FF FF sends the first poll parameter to the small motor and
      // the second to the large one.
      std::memset(m, 0xFF, 6);
      m[0] = 0x00;
      m[1] = 0x01;
    }
  }
  PstIn in{pst_reader(buf, len)};
  sio_snap_walk(in, s, nullptr);
  // The short form ends exactly where the rumble part begins.
  if (in.c.total != len) return 0;
  if (!sio_snap_sound(s)) return 0;
  // Waking comes after the checks, so a refused section does not even change the idle flag, while
  // an accepted one may bring in a shift or an /ACK that needs service.
  wake();
  sio_snap_commit(s);
  return 1;
}

// out must have room for five totals, one for each part of the section.
void sio_snapshot_section_ends(uint32_t* out) {
  if (!out) return;
  PstOut w{pst_writer(nullptr, 0)};
  SioSnap s{};
  sio_snap_walk(w, s, out);
}

}  // extern "C"
