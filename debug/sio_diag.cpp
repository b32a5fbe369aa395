// Serial-port and kernel-event diagnostics (see sio_diag.h).
//
// State: the control-register trace (65,536 records, slot = low 16 bits of
// seq, and its sequence) and the EvCB snapshot ring (4,096 snapshots, its
// sequence, entry, exit and unwound counts, pending flag). Emulation thread
// only. Invariants: both rings are only read here (no producer yet); the
// snapshot ring exists once the server started.
#include "debug/sio_diag.h"

#include <stdarg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "debug/debug_server.h"
#include "debug/freeze_heartbeat.h"
#include "debug/reply_text.h"
#include "devices/sio/sio.h"

namespace {

// Allocated by the first push. While it is null s_ctrl_seq is 0, so the readers find no records
// and never index it.
SioCtrlRegRecord* s_ctrl = nullptr;
// The number the next record gets, and so also the count since the last clear.
uint64_t s_ctrl_seq = 0;

EvcbSnapshot* s_evcb = nullptr;
uint64_t s_evcb_seq = 0, s_evcb_entries = 0, s_evcb_exits = 0, s_evcb_unwound = 0;
int s_evcb_pending = 0;

// The readers use kSioRing - 1 as an index mask, which works only if the size is a power of two.
constexpr uint32_t kSioRing = SIO_DIAG_RING;

using Out = ReplyText;

// On failure the error reply has already gone out, so the caller just returns. On success the
// caller owns the buffer and has to finish with send_out. The memory is not cleared; it becomes a
// string with the first put.
bool open_out(Out& o, size_t size, int id) {
  o = Out{static_cast<char*>(std::malloc(size)), size, 0};
  if (!o.buf) send_err(id, "alloc failed");
  return o.buf != nullptr;
}

// Sends the line and frees the buffer, so o must not be used afterwards.
void send_out(Out& o) {
  debug_server_send_line(o.buf);
  std::free(o.buf);
}

const char* irq_src_name(unsigned s) { return s == 1 ? "card" : s == 2 ? "pad" : "unknown"; }
// Here 1 is the card and 2 the pad. handle_sio_arm_audit uses the opposite numbering for its
// array, so the two must not be shared.
const char* owner_name(int s) {
  switch (s) {
    case 0: return "none";
    case 1: return "card";
    case 2: return "pad";
    default: return "unknown";
  }
}

// [lo, hi] around a byte sequence number, as every window command takes it.
void byte_window(int64_t at, int before, int after, uint64_t* lo, uint64_t* hi) {
  // With at = 10, before = 8 and after = 16 the window is 2 to 26; with at = 5 it starts at 0. A
  // negative before counts as 0 and a negative after ends the window at the byte itself. The sums
  // are 64-bit, so a large after cannot overflow. Callers reject a negative at first.
  const int64_t b = std::max(before, 0);
  *lo = b < at ? static_cast<uint64_t>(at - b) : 0;
  *hi = after < 0 ? static_cast<uint64_t>(at) : static_cast<uint64_t>(at) + static_cast<uint64_t>(after);
}

// Writes one array element; first leaves out the leading comma. The dump reserves 300 bytes per
// record and the window stops with 512 left, so a longer format needs both raised.
void put_irq(Out& o, const SioIrqEntry& e, bool first) {
  o.put("%s{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,\"active_device\":%u,"
        "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
        first ? "" : ",", e.irq_seq, irq_src_name(e.source), e.slot, e.delay, e.byte_seq, e.card_state, e.device,
        e.ctrl & 0xFFFFu, e.func, e.guest_7514, e.istat_before, e.istat_after);
}

// The callers reserve 320 bytes per record. If a new field pushes the text past that, ReplyText
// drops the end of the reply and the JSON is no longer closed.
void put_trace(Out& o, const SioTraceEntry& e, bool first) {
  o.put("%s{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%u,\"mc_post\":%u,\"dev_pre\":%u,\"dev_post\":%u,"
        "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%u,\"irq_cd\":%u,\"in_exc\":%u,\"ctr\":%u,\"sr\":\"0x%08X\","
        "\"slot0\":%u,\"slot1\":%u}",
        first ? "" : ",", e.seq, e.tx, e.rx, e.card_before, e.card_after, e.dev_before, e.dev_after, e.ctrl, e.func,
        e.abort_inc, e.countdown, e.in_exception, e.guest_7514, e.cpu_status, e.slot0_state, e.slot1_state);
}

// The trace command reserves 480 bytes per record and the window command stops with 640 left; both
// depend on the length of this format.
void put_ctrl(Out& o, const SioCtrlRegRecord& r, bool first) {
  o.put("%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"value\":\"0x%08X\",\"byte_seq\":%u,\"cpu_pc\":\"0x%08X\","
        "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
        "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
        "\"width\":%u,\"in_exc\":%u,\"ctr\":%u}",
        first ? "" : ",", static_cast<unsigned long long>(r.seq), r.pc, r.func, r.value, r.byte_seq, r.cpu_pc, r.ra,
        r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.sr, r.epc, r.istat, r.imask, r.width, r.in_exc, r.ctr);
}

// Writes one complete object without a separating comma, so the callers add their own. A tag of 0
// reads "entry", any other value "exit".
void put_snapshot(Out& o, const EvcbSnapshot& s) {
  o.put("{\"seq\":%llu,\"fn_entry_seq\":%llu,\"tag\":\"%s\",\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,"
        "\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"v0\":\"0x%08X\",\"counter_7514\":\"0x%08X\","
        "\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\",\"frame\":%u,\"entries\":[",
        static_cast<unsigned long long>(s.seq), static_cast<unsigned long long>(s.fn_entry_seq),
        s.tag ? "exit" : "entry", s.evcb_base, s.evcb_total_bytes, s.entry_count, s.a0, s.a1, s.v0, s.counter_7514,
        s.flag_755A, s.flag_75C0, s.frame);
  // The list stops at 32 even if entry_count, printed above as stored, is larger.
  for (uint32_t i = 0; i < s.entry_count && i < 32; ++i)
    o.put("%s{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\",\"fhandler\":\"0x%08X\"}",
          i ? "," : "", i, s.entries[i][0], s.entries[i][1], s.entries[i][2], s.entries[i][3], s.entries[i][4]);
  o.put("]}");
}

// Puts four byte reads together with the lowest address as the least significant byte: 78 56 34 12
// becomes 0x12345678. Reading by bytes puts no alignment demand on the address.
uint32_t guest_word(uint32_t a) {
  return psx_read_byte(a) | psx_read_byte(a + 1) << 8 | psx_read_byte(a + 2) << 16 | psx_read_byte(a + 3) << 24;
}

}  // namespace

extern "C" {

void sio_diag_start(void) {
  // A second start keeps the existing ring. If the allocation fails the pointer stays null, the
  // walk dump answers with an error, and a later start tries again.
  if (!s_evcb) s_evcb = static_cast<EvcbSnapshot*>(std::calloc(EVCB_RING_CAP, sizeof(EvcbSnapshot)));
}

void sio_ctrl_reg_push_for_test(const SioCtrlRegRecord* r) {
  // The ring is created even when r is null, but then nothing is stored and the sequence does not
  // move.
  if (!s_ctrl) s_ctrl = static_cast<SioCtrlRegRecord*>(std::calloc(SIO_CTRL_REG_TRACE_CAP, sizeof(SioCtrlRegRecord)));
  if (!s_ctrl || !r) return;
  // Masking gives the slot: sequence 65,536 lands in slot 0 again and overwrites the oldest
  // record.
  SioCtrlRegRecord& d = s_ctrl[s_ctrl_seq & (SIO_CTRL_REG_TRACE_CAP - 1)];
  d = *r;
  // Replaces whatever sequence the caller put in the record, since the readers rely on slot and
  // sequence agreeing.
  d.seq = s_ctrl_seq++;
}

void handle_sio_state(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\",\"pad_buttons\":\"0x%04X\","
      "\"mc_probes\":%u,\"mc_acks\":%u,\"mc_cmds\":%u,\"mc_reads\":%u,\"mc_read_done\":%u,\"mc_last_caller\":\"0x%08X\","
      "\"mc_aborts\":%u,\"mc_abort_state\":%u,\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%u,\"tx_writes\":%u,"
      "\"tx_gated\":%u,\"last_ctrl_on_tx\":\"0x%04X\"}",
      id, sio_peek_stat(), sio_peek_ctrl(), sio_peek_rx_data(), sio_get_pad_buttons(), sio_get_mc_probe_count(),
      sio_get_mc_ack_count(), sio_get_mc_cmd_count(), sio_get_mc_read_count(), sio_get_mc_read_done(),
      sio_get_mc_last_caller(), sio_get_mc_abort_count(), sio_get_mc_abort_state(), sio_get_mc_abort_ctrl() & 0xFFFFu,
      sio_get_mc_max_state(), sio_get_tx_writes(), sio_get_tx_gated(), sio_get_last_ctrl_on_tx());
}

// Sends the newest records, oldest first.
void handle_sio_trace(int id, const char* req) {
  const int want = std::clamp(json_get_int(req, "count", 64), 1, static_cast<int>(kSioRing));
  const SioTraceEntry* ring = nullptr;
  int32_t head = 0;
  const uint32_t total = sio_get_trace(&ring, &head);
  // A null ring gives a count of 0, so the loop below never touches it.
  const uint32_t count = ring ? std::min<uint32_t>({static_cast<uint32_t>(want), total, kSioRing}) : 0;
  Out o;
  // The size is chosen from the record count, with 256 bytes for the text around the array.
  if (!open_out(o, static_cast<size_t>(count) * 320 + 256, id)) return;
  o.put("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", id, total, count);
  // head is taken as the slot after the newest record. With head = 3 and count = 5 the walk starts
  // two slots before the end of the ring and finishes at slot 2; the unsigned subtraction wraps
  // and the mask brings it back into range.
  for (uint32_t i = 0; i < count; ++i) put_trace(o, ring[(static_cast<uint32_t>(head) - count + i) & (kSioRing - 1)], i == 0);
  o.put("]}");
  send_out(o);
}

void handle_sio_trace_window(int id, const char* req) {
  // The default of -1 stands for a missing argument, so an explicit negative number gets the same
  // error.
  const int seq = json_get_int(req, "seq", -1);
  if (seq < 0) return send_err(id, "missing seq");
  const int before = json_get_int(req, "before", 8), after = json_get_int(req, "after", 16);
  const SioTraceEntry* ring = nullptr;
  int32_t head = 0;
  const uint32_t total = sio_get_trace(&ring, &head);
  const uint64_t oldest = total > kSioRing ? total - kSioRing : 0;
  uint64_t lo = 0, hi = 0;
  byte_window(seq, before, after, &lo, &hi);
  lo = std::max(lo, oldest);
  // The port numbers its bytes from 1: the newest record carries the total.
  hi = std::min<uint64_t>(hi, total);
  const uint32_t held = ring ? std::min(total, kSioRing) : 0;
  // Sizes the buffer and decides whether to scan at all. The hi >= lo test comes first because hi
  // - lo + 1 would wrap for an empty window, such as one asked for beyond the newest byte.
  const size_t n = held && hi >= lo ? static_cast<size_t>(std::min<uint64_t>(hi - lo + 1, held)) : 0;
  Out o;
  if (!open_out(o, n * 320 + 256, id)) return;
  o.put("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%llu,\"seq\":%d,\"entries\":[", id, total,
        static_cast<unsigned long long>(oldest), seq);
  int emitted = 0;
  // Records are found by their own sequence (a state load moves the
  // sequence but not the ring's index).
  for (uint32_t i = 0; n && i < held; ++i) {
    const SioTraceEntry& e = ring[(static_cast<uint32_t>(head) - held + i) & (kSioRing - 1)];
    // Since bytes are numbered from 1, a sequence of 0 is no byte and is skipped even when the
    // window starts at 0.
    if (e.seq < lo || e.seq > hi || e.seq == 0) continue;
    // The comma depends on what was emitted, not on i, because skipped records would otherwise
    // leave a comma at the front of the array.
    put_trace(o, e, emitted == 0);
    ++emitted;
  }
  // The number of matches is known only after the scan, which is why it follows the array.
  o.put("],\"emitted\":%d}", emitted);
  send_out(o);
}

// count limits the records examined, not those sent: with a source filter, 64 examined records may
// yield only a few entries. "shown" in the reply is the number before the filter, "emitted" the
// number after it.
void handle_sio_irq_dump(int id, const char* req) {
  const int want = std::clamp(json_get_int(req, "count", 64), 1, static_cast<int>(kSioRing));
  const int src = json_get_int(req, "src", -1);
  const SioIrqEntry* ring = nullptr;
  int32_t head = 0;
  const uint32_t total = sio_get_irq_ring(&ring, &head);
  const uint32_t shown = ring ? std::min<uint32_t>({static_cast<uint32_t>(want), total, kSioRing}) : 0;
  Out o;
  if (!open_out(o, static_cast<size_t>(shown) * 300 + 256, id)) return;
  o.put("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%u,\"src_filter\":%d,\"entries\":[", id, total, shown, src);
  int emitted = 0;
  for (uint32_t i = 0; i < shown; ++i) {
    const SioIrqEntry& e = ring[(static_cast<uint32_t>(head) - shown + i) & (kSioRing - 1)];
    // Any negative src means no filter.
    if (src >= 0 && e.source != static_cast<uint32_t>(src)) continue;
    put_irq(o, e, emitted == 0);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_out(o);
}

// Selects interrupts by the byte they are tied to. Nothing here assumes one interrupt per byte, so
// the whole ring is scanned.
void handle_sio_irq_window(int id, const char* req) {
  const int at = json_get_int(req, "byte_seq", -1);
  if (at < 0) return send_err(id, "missing byte_seq");
  const int src = json_get_int(req, "src", -1);
  uint64_t lo = 0, hi = 0;
  byte_window(at, json_get_int(req, "before", 8), json_get_int(req, "after", 16), &lo, &hi);
  const SioIrqEntry* ring = nullptr;
  int32_t head = 0;
  const uint32_t total = sio_get_irq_ring(&ring, &head);
  const uint32_t avail = ring ? std::min(total, kSioRing) : 0;
  Out o;
  // The number of matches is not known in advance, so the buffer is a fixed 1 MiB and the loop
  // watches the space left.
  if (!open_out(o, 1u << 20, id)) return;
  o.put("{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,\"entries\":[", id,
        total, avail, at, src);
  int emitted = 0;
  // Stops while there is still room for one more record and the closing text, so a very wide
  // window loses its newest matches but still ends as complete JSON.
  for (uint32_t i = 0; i < avail && o.size - o.len > 512; ++i) {
    const SioIrqEntry& e = ring[(static_cast<uint32_t>(head) - avail + i) & (kSioRing - 1)];
    if (e.byte_seq < lo || e.byte_seq > hi) continue;
    if (src >= 0 && e.source != static_cast<uint32_t>(src)) continue;
    put_irq(o, e, emitted == 0);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_out(o);
}

void handle_sio_ctrl_reg_trace(int id, const char* req) {
  // The lower limit is 0 here, unlike the port traces, so a count of 0 asks for the totals alone.
  const int want = std::clamp(json_get_int(req, "count", 200), 0, static_cast<int>(SIO_CTRL_REG_TRACE_CAP));
  // After 70,000 pushes 65,536 records are available and the oldest still held has sequence 4,464.
  const uint64_t avail = std::min<uint64_t>(s_ctrl_seq, SIO_CTRL_REG_TRACE_CAP);
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(want), avail);
  Out o;
  if (!open_out(o, static_cast<size_t>(count) * 480 + 256, id)) return;
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
        static_cast<unsigned long long>(s_ctrl_seq), static_cast<unsigned long long>(avail));
  for (uint64_t i = 0; i < count; ++i)
    put_ctrl(o, s_ctrl[(s_ctrl_seq - count + i) & (SIO_CTRL_REG_TRACE_CAP - 1)], i == 0);
  o.put("]}");
  send_out(o);
}

// Same selection as the interrupt window, applied to the byte_seq stored in each control-register
// record. Records keep ring order, oldest first.
void handle_sio_ctrl_reg_window(int id, const char* req) {
  const int at = json_get_int(req, "byte_seq", -1);
  if (at < 0) return send_err(id, "missing byte_seq");
  uint64_t lo = 0, hi = 0;
  byte_window(at, json_get_int(req, "before", 8), json_get_int(req, "after", 16), &lo, &hi);
  const uint64_t avail = std::min<uint64_t>(s_ctrl_seq, SIO_CTRL_REG_TRACE_CAP);
  Out o;
  if (!open_out(o, 1u << 20, id)) return;
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id,
        static_cast<unsigned long long>(s_ctrl_seq), static_cast<unsigned long long>(avail), at);
  int emitted = 0;
  // The reserve is larger than in the interrupt window because put_ctrl writes a longer record.
  for (uint64_t i = 0; i < avail && o.size - o.len > 640; ++i) {
    const SioCtrlRegRecord& r = s_ctrl[(s_ctrl_seq - avail + i) & (SIO_CTRL_REG_TRACE_CAP - 1)];
    if (r.byte_seq < lo || r.byte_seq > hi) continue;
    put_ctrl(o, r, emitted == 0);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_out(o);
}

// Empties the ring but keeps its memory. The next record starts again at sequence 0 in slot 0, so
// numbers from before the clear no longer identify anything.
void handle_sio_ctrl_reg_clear(int id, const char*) {
  if (s_ctrl) std::memset(s_ctrl, 0, SIO_CTRL_REG_TRACE_CAP * sizeof(SioCtrlRegRecord));
  s_ctrl_seq = 0;
  send_ok(id);
}

// Takes the arguments and ignores their values. The reply has the members of the control-register
// trace with nothing in them, so a client can parse both the same way.
void handle_sio_pc_trace(int id, const char* req) {
  char t[32];
  json_get_int(req, "count", 200);
  json_get_str(req, "addr_lo", t, sizeof t);
  json_get_str(req, "addr_hi", t, sizeof t);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

// The freeze dump's member for the SIO pc trace, which the system does not
// keep: always the empty array.
int debug_server_freeze_dump_sio_pc_json(int fd, uint32_t) { return write(fd, "[]", 2) == 2 ? 0 : -1; }

// A missing byte_seq is still an error; otherwise the position is echoed back with an empty
// window.
void handle_sio_pc_window(int id, const char* req) {
  const int at = json_get_int(req, "byte_seq", -1);
  if (at < 0) return send_err(id, "missing byte_seq");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[],\"emitted\":0}",
                        id, at);
}

void handle_chain_trace(int id, const char* req) {
  json_get_int(req, "count", 200);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void handle_pace_state(int id, const char*) {
  SioPaceState p{};
  sio_get_pace_state(&p);
  // One mode test supplies both the model name and timing_active; every mode other than 1 is
  // reported as "access_legacy".
  const int cycle_paced = p.mode == 1;
  // Counters the port does not keep read 0.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%d,\"timing_active\":%d,\"shift_active\":%d,"
      "\"shift_remaining\":%d,\"tx_buffered\":%d,\"ack_active\":%d,\"ack_remaining\":%d,\"bus_owner\":\"%s\","
      "\"bus_byte_index\":%u,\"tx_writes_buffered\":%u,\"tx_writes_dropped_busy\":%u,"
      "\"tx_writes_dropped_cross_device\":0,\"tx_buffer_promoted\":%u,\"tx_buffer_promoted_during_card\":0,"
      "\"pad_byte_processed_in_card_data\":0,\"cross_device_pad_during_card\":0}",
      id, cycle_paced ? "cycle_paced" : "access_legacy", p.quantum, cycle_paced, p.shift_active, p.shift_remaining,
      p.tx_buffered, p.ack_pending, p.ack_remaining, owner_name(p.bus_owner), p.bus_byte_index, p.buffered_writes,
      p.dropped_writes, p.promotions);
}

void handle_sio_burst_stats(int id, const char*) {
  uint8_t raw[SIO_BURST_STATS_BYTES];
  sio_get_burst_stats(raw);
  uint64_t v[10];
  // Copies the block into aligned 64-bit words instead of casting the byte pointer. It reads 80
  // bytes, so SIO_BURST_STATS_BYTES must not be smaller than that.
  std::memcpy(v, raw, sizeof v);
  // Word 9 is the code of the last break reason, and anything outside 1 to 3 becomes "n/a". Word 8
  // is copied but not reported.
  const char* reason = v[9] == 1 ? "idle" : v[9] == 2 ? "mode_clear" : v[9] == 3 ? "capped" : "n/a";
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,\"break_idle\":%llu,"
      "\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,\"last_iters\":%llu,"
      "\"last_break_reason\":\"%s\"}",
      id, static_cast<unsigned long long>(v[0]), static_cast<unsigned long long>(v[1]),
      static_cast<unsigned long long>(v[2]), static_cast<unsigned long long>(v[3]),
      static_cast<unsigned long long>(v[4]), static_cast<unsigned long long>(v[5]),
      static_cast<unsigned long long>(v[6]), static_cast<unsigned long long>(v[7]), reason);
}

// Formats the three device objects first and then inserts them into the reply as strings. Index 0
// is no device, 1 the pad and 2 the card, which is why they are passed in reverse.
void handle_sio_arm_audit(int id, const char*) {
  SioCardArmAudit a[3]{};
  sio_get_card_arm_audit(a);
  char dev[3][256];
  for (int i = 0; i < 3; ++i)
    std::snprintf(dev[i], sizeof dev[i],
                  "{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,\"ctrl_last\":\"0x%04X\","
                  "\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
                  a[i].count, a[i].armed, a[i].without_ack, a[i].irq_disabled, a[i].last_ctrl, a[i].last_stat_before,
                  a[i].last_stat_after);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,\"by_device\":{\"card\":%s,\"pad\":%s,\"none\":%s}}",
                        id, sio_get_card_arm_countdown_after(), dev[2], dev[1], dev[0]);
}

void handle_imask_trace(int id, const char* req) {
  // Has no upper clamp of its own; the minimum with the total and the ring size below bounds it.
  const int want = std::max(json_get_int(req, "count", 64), 1);
  const bool only_b7c = json_get_int(req, "only_b7c", 0) != 0;
  uint32_t head = 0;
  uint64_t total = 0;
  const PsxImaskTraceRecord* ring = memory_get_imask_trace(&head, &total);
  const uint32_t count = ring ? static_cast<uint32_t>(std::min<uint64_t>({static_cast<uint64_t>(want), total, PSX_IMASK_TRACE_SIZE})) : 0;
  Out o;
  if (!open_out(o, static_cast<size_t>(count) * 160 + 256, id)) return;
  o.put("{\"id\":%d,\"ok\":true,\"bit7_sets\":%u,\"bit7_clears\":%u,\"total\":%llu,\"count\":%u,\"entries\":[", id,
        memory_get_imask_bit7_set_count(), memory_get_imask_bit7_clear_count(), static_cast<unsigned long long>(total),
        count);
  bool first = true;
  for (uint32_t i = 0; i < count; ++i) {
    // head - count can wrap below zero, and the remainder is still the right slot only if the ring
    // size is a power of two. With a size of 8, head = 2 and count = 5, the walk starts at slot 5.
    const PsxImaskTraceRecord& r = ring[(head - count + i) % PSX_IMASK_TRACE_SIZE];
    // Filters after the count was taken, so "count" in the reply can exceed the entries listed
    // when only_b7c is set.
    if (only_b7c && !r.bit7_cleared) continue;
    o.put("%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%u,\"b7s\":%u,\"b7c\":%u,"
          "\"exc\":%u}",
          first ? "" : ",", r.old_mask, r.new_mask, r.func, r.store_pc, r.width, r.bit7_set, r.bit7_cleared,
          r.in_exception);
    first = false;
  }
  o.put("]}");
  send_out(o);
}

// Works without the ring, since it reports only the counters. The max_entries of 32 has to match
// the limits in put_snapshot and handle_evcb_snapshot.
void handle_evcb_walk_stats(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"unwound_count\":%llu,"
      "\"pending_active\":%d,\"ring_cap\":%u,\"max_entries\":32}",
      id, static_cast<unsigned long long>(s_evcb_seq), static_cast<unsigned long long>(s_evcb_entries),
      static_cast<unsigned long long>(s_evcb_exits), static_cast<unsigned long long>(s_evcb_unwound), s_evcb_pending,
      EVCB_RING_CAP);
}

void handle_evcb_walk_dump(int id, const char* req) {
  // Distinguishes a ring that does not exist from one that is merely empty, which gets a normal
  // reply with no snapshots.
  if (!s_evcb) return send_err(id, "evcb ring not allocated");
  const int want = std::clamp(json_get_int(req, "count", 8), 1, static_cast<int>(EVCB_RING_CAP));
  const uint64_t shown = std::min<uint64_t>({static_cast<uint64_t>(want), s_evcb_seq, EVCB_RING_CAP});
  Out o;
  // 6200 bytes leave room for a snapshot with all 32 entries. Asking for the full ring of 4,096
  // can therefore allocate about 25 MB.
  if (!open_out(o, static_cast<size_t>(shown) * 6200 + 256, id)) return;
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"shown\":%llu,\"snapshots\":[",
        id, static_cast<unsigned long long>(s_evcb_seq), static_cast<unsigned long long>(s_evcb_entries),
        static_cast<unsigned long long>(s_evcb_exits), static_cast<unsigned long long>(shown));
  for (uint64_t i = 0; i < shown; ++i) {
    if (i) o.put(",");
    put_snapshot(o, s_evcb[(s_evcb_seq - shown + i) % EVCB_RING_CAP]);
  }
  o.put("]}");
  send_out(o);
}

// Builds a snapshot from the current registers and guest memory on request and sends it without
// storing it in the ring, so the walk counters do not change.
void handle_evcb_snapshot(int id, const char*) {
  const CPUState* cpu = debug_cpu_ptr;
  if (!cpu) return send_err(id, "no cpu ptr");
  EvcbSnapshot s{};
  // All ones marks a snapshot that has no place in the ring's numbering; it prints as
  // 18446744073709551615.
  s.seq = s.fn_entry_seq = ~0ull;
  s.tag = 0;
  s.evcb_base = guest_word(0x120);
  s.evcb_total_bytes = guest_word(0x124);
  // By the MIPS register convention 4 and 5 are the first two arguments and 2 is the return value.
  s.a0 = cpu->gpr[4];
  s.a1 = cpu->gpr[5];
  s.v0 = cpu->gpr[2];
  s.counter_7514 = guest_word(0x7514);
  s.flag_755A = psx_read_byte(0x755A);
  s.flag_75C0 = guest_word(0x75C0);
  s.frame = static_cast<uint32_t>(s_frame_count);
  // Entries are 28 bytes, seven words. A size of 448 gives 16 entries, 923 still gives 32, and
  // from 924 on, where the division would give 33, the count stays at 32.
  s.entry_count = s.evcb_total_bytes > 923 ? 32 : s.evcb_total_bytes / 4 / 7;
  // Keeps the offset within 2 MiB of RAM, so the segment bits drop out: 0xA000E028 becomes
  // 0x0000E028.
  const uint32_t base = s.evcb_base & 0x1FFFFFu;
  uint32_t n = 0;
  for (; n < s.entry_count; ++n) {
    const uint32_t at = base + n * 28;
    // Stops before an entry that would run past the end of RAM. A base of 0x1FFFF0 yields no
    // entries at all, because 0x1FFFF0 + 28 is 0x20000C.
    if (at + 28 > 0x200000u) break;
    // Only the first five of the seven words are kept, the ones put_snapshot prints.
    for (int w = 0; w < 5; ++w) s.entries[n][w] = guest_word(at + 4u * static_cast<uint32_t>(w));
  }
  // Reports the entries actually read, so put_snapshot does not list ones the loop never filled.
  s.entry_count = n;
  Out o;
  if (!open_out(o, 8192, id)) return;
  o.put("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
  put_snapshot(o, s);
  o.put("}");
  send_out(o);
}

}  // extern "C"
