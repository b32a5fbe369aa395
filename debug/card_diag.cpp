// Memory-card diagnostics (see card_diag.h).
//
// State: the card read summary (32 records, count, sequence), the data-write
// watch (armed flag, value, card state, index, slot; a 4,096-record ring
// with sequence and head) and the card-manager trace (65,536 records, slot =
// low 16 bits of seq, and its sequence). Emulation thread only.
// Invariants: the summary holds the first reads since a reset and never
// wraps; each arm records at most one store; the data-write store hook bit
// is set exactly while the watch is armed. Rings are allocated on first use.
#include "debug/card_diag.h"

#include <stdarg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hooks/diag_hooks.h"
#include "core/timing/psx_cycles.h"
#include "debug/debug_server.h"
#include "debug/reply_text.h"
#include "debug/store_hooks.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"

namespace {

// Filled from the front, so entries 0 to s_read_count - 1 are the valid ones.
// card_read_summary_get hands out this array itself, not a copy.
CardReadSummaryRecord s_reads[CARD_READ_SUMMARY_CAP];
uint32_t s_read_count = 0;
uint64_t s_read_seq = 0;

// What the card side passed when it armed the watch. The check copies state, idx and slot into the
// record, so a record shows the card as it was at arming, not at the store.
struct Watch {
  int armed;
  uint8_t value;
  uint16_t state;
  uint8_t idx, slot;
};
Watch s_watch;
// Null until the first successful arm. The check writes through it without a null test, which
// holds because armed is set only after the allocation succeeded.
CardDataWriteRecord* s_writes = nullptr;
uint64_t s_write_seq = 0;
// Slot the next record goes into, so the newest record sits one before it. It moves in step with
// s_write_seq and equals that count modulo the capacity.
int32_t s_write_head = 0;

CardMgrTraceRecord* s_mgr = nullptr;
uint64_t s_mgr_seq = 0;

constexpr uint32_t kCardBytes = 131072;

using Out = ReplyText;

// The result may be null, and each caller tests it before writing. Ownership then passes to
// send_out, which frees the buffer.
char* alloc_text(size_t n) { return static_cast<char*>(std::malloc(n)); }

// Ends the reply's life: the buffer is freed here, so o must not be written or sent again
// afterwards.
void send_out(Out& o) {
  debug_server_send_line(o.buf);
  std::free(o.buf);
}

// Indexed by the transaction's end_reason, so the order of the names is part of the meaning. A new
// reason needs both a name and a higher bound in the test.
const char* end_reason_name(unsigned r) {
  static const char* const names[] = {"open",       "success",        "abort_reselect", "abort_reset",
                                      "abort_slot", "abort_bad_cmd",  "abort_other"};
  return r <= 6 ? names[r] : "unknown";
}

// Same scheme as end_reason_name with codes 0 to 10. Code 0 and codes past the table both come out
// as a question mark.
const char* handoff_kind_name(unsigned k) {
  static const char* const names[] = {"?",          "probe_abort",      "b7_set",    "b7_clear",
                                      "tx",         "card_ack",         "unstick",   "select_flush_ack",
                                      "ack_deferred_istat7", "nest_irq_pulse", "b7_hold"};
  return k <= 10 ? names[k] : "?";
}

// Appends one transaction object. The caller says whether it is the first one emitted, since only
// the caller knows what a slot filter has skipped.
void put_txn(Out& o, const SioCardTxn& t, bool live, bool first) {
  o.put("%s{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
        "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
        "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
        first ? "" : ",", t.txn_seq, t.slot, t.cmd, t.sector, t.byte_count, t.acked_probes, t.start_byte_seq,
        t.last_byte_seq, t.start_func, t.end_func, end_reason_name(t.end_reason), t.term_state,
        live ? "true" : "false");
  // At most 256 bytes of each direction are listed, while the bytes field still reports the full
  // byte_count. A reader should not expect the array lengths to match that field.
  const unsigned n = std::min<unsigned>(t.byte_count, 256);
  for (unsigned i = 0; i < n; ++i) o.put("%s\"0x%02X\"", i ? "," : "", t.tx[i]);
  o.put("],\"rx\":[");
  for (unsigned i = 0; i < n; ++i) o.put("%s\"0x%02X\"", i ? "," : "", t.rx[i]);
  o.put("]}");
}

}  // namespace

extern "C" {

// ---- Card read summary --------------------------------------------------------

void card_read_summary_record(uint8_t slot, uint8_t cmd, uint16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* data16) {
  // Once full, the call returns before touching the sequence, so dropped reads are not counted and
  // seq stays equal to the record's index.
  if (s_read_count >= CARD_READ_SUMMARY_CAP) return;
  CardReadSummaryRecord& r = s_reads[s_read_count];
  // Clears what a previous use may have left. dest_ram stays 0 until card_read_summary_set_dest
  // fills it, and data_peek stays zero when data16 is null.
  r = CardReadSummaryRecord{};
  r.seq = s_read_seq++;
  r.cyc = psx_get_cycle_count();
  r.current_func = g_debug_current_func_addr;
  r.last_store_pc = g_debug_last_store_pc;
  r.sector = sector;
  r.slot = slot;
  r.cmd = cmd;
  r.checksum = checksum;
  r.data_idx = data_idx;
  // A non-null data16 must point to at least 16 readable bytes.
  if (data16) std::memcpy(r.data_peek, data16, 16);
  ++s_read_count;
}

int card_read_summary_get(CardReadSummaryRecord** out) {
  if (out) *out = s_reads;
  return static_cast<int>(s_read_count);
}

void card_read_summary_reset(void) {
  s_read_count = 0;
  s_read_seq = 0;
  std::memset(s_reads, 0, sizeof s_reads);
}

// Completes the newest record with its destination address, which is not an argument of
// card_read_summary_record. It must therefore come after that call, and it does nothing while the
// summary is empty.
void card_read_summary_set_dest(uint32_t dest_ram) {
  if (s_read_count) s_reads[s_read_count - 1].dest_ram = dest_ram;
}

// ---- Card data-write watch ------------------------------------------------------

void card_data_writes_arm(uint8_t value, uint16_t state, uint8_t idx, uint8_t slot) {
  if (!s_writes) s_writes = static_cast<CardDataWriteRecord*>(std::calloc(CARD_DATA_WRITES_CAP, sizeof(CardDataWriteRecord)));
  if (!s_writes) return;
  s_watch = Watch{1, value, state, idx, slot};
  debug_store_hook_set(DEBUG_STORE_HOOK_CARD_DATA, true);
}

// Called for guest stores while the hook bit is set. Only the low byte is compared, whatever the
// width: with 0x41 watched, a stored 0x00001241 matches and 0x00004100 does not. The record keeps
// the full value and the width, so a reader can tell a byte store from a wider one.
void card_data_writes_check(uint32_t addr, uint32_t value, uint32_t width) {
  if (!s_watch.armed || static_cast<uint8_t>(value) != s_watch.value) return;
  CardDataWriteRecord& r = s_writes[s_write_head];
  r.seq = s_write_seq++;
  r.cyc = psx_get_cycle_count();
  r.addr = addr;
  r.store_pc = g_debug_last_store_pc;
  r.func = g_debug_current_func_addr;
  r.value = value;
  r.mc_state = s_watch.state;
  r.mc_idx = s_watch.idx;
  r.slot = s_watch.slot;
  r.width = static_cast<uint8_t>(width);
  // Makes the watch one-shot: later stores of the same byte are ignored until the card side arms
  // it again.
  s_watch.armed = 0;
  s_write_head = (s_write_head + 1) % static_cast<int32_t>(CARD_DATA_WRITES_CAP);
  // Dropped together with the armed flag, so that stores stop paying for a check that could no
  // longer match.
  debug_store_hook_set(DEBUG_STORE_HOOK_CARD_DATA, false);
}

// Any of the outputs may be null. Returns the number of valid records, at most the capacity; once
// the ring has wrapped, the oldest one is at head. The ring pointer is null if the watch was never
// armed.
int card_data_writes_get(CardDataWriteRecord** ring, uint64_t* seq, int32_t* head) {
  if (ring) *ring = s_writes;
  if (seq) *seq = s_write_seq;
  if (head) *head = s_write_head;
  return static_cast<int>(std::min<uint64_t>(s_write_seq, CARD_DATA_WRITES_CAP));
}

// Also cancels a pending watch. The ring stays allocated, so a pointer from card_data_writes_get
// remains valid but now shows zeros.
void card_data_writes_reset(void) {
  if (s_writes) std::memset(s_writes, 0, CARD_DATA_WRITES_CAP * sizeof(CardDataWriteRecord));
  s_write_seq = 0;
  s_write_head = 0;
  s_watch.armed = 0;
  debug_store_hook_set(DEBUG_STORE_HOOK_CARD_DATA, false);
}

void card_mgr_trace_push_for_test(const CardMgrTraceRecord* r) {
  if (!s_mgr) s_mgr = static_cast<CardMgrTraceRecord*>(std::calloc(CARD_MGR_TRACE_CAP, sizeof(CardMgrTraceRecord)));
  if (!s_mgr || !r) return;
  // The mask picks the slot only because the capacity is a power of two: record 65537 goes to slot
  // 1.
  CardMgrTraceRecord& d = s_mgr[s_mgr_seq & (CARD_MGR_TRACE_CAP - 1)];
  d = *r;
  // Set after the copy, so the caller's own seq is overridden. handle_card_mgr_trace relies on
  // this number to recognise a slot's content.
  d.seq = s_mgr_seq++;
}

// ---- Commands ---------------------------------------------------------------------

void handle_mc_status(int id, const char*) {
  char parts[2][1400];
  for (int slot = 0; slot < 2; ++slot) {
    const char* path = nullptr;
    uint8_t m[2] = {0, 0};
    int32_t present = 0, dirty = 0;
    memcard_debug_info(slot, &path, m, &present, &dirty);
    char cut[1024];
    std::snprintf(cut, sizeof cut, "%s", path ? path : "");
    char esc[1024 * 6 + 1];
    json_escape_string(esc, sizeof esc, cut);
    // Unprintable bytes become a question mark in the magic text; magic_hex carries the exact
    // values. Quotes and backslashes are printable and pass through, so the text still needs
    // escaping.
    auto shown = [](uint8_t b) { return b >= 32 && b <= 126 ? static_cast<char>(b) : '?'; };
    char magic[3] = {shown(m[0]), shown(m[1]), 0};
    char magic_esc[16];
    json_escape_string(magic_esc, sizeof magic_esc, magic);
    std::snprintf(parts[slot], sizeof parts[slot],
                  "{\"present\":%s,\"dirty\":%s,\"path\":\"%.1200s\",\"magic\":\"%s\",\"magic_hex\":\"%02X%02X\"}",
                  present ? "true" : "false", dirty ? "true" : "false", esc, magic_esc, m[0], m[1]);
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot0\":%s,\"slot1\":%s}", id, parts[0], parts[1]);
}

void handle_card_buffer_dump(int id, const char* req) {
  const int slot = json_get_int(req, "slot", 0);
  const int offset = json_get_int(req, "offset", 0);
  int len = json_get_int(req, "len", 256);
  if (slot != 0 && slot != 1) return send_err(id, "bad slot");
  // An offset equal to the card size passes here, but the clamp below then leaves a length of 0,
  // and the request ends in the read error.
  if (offset < 0 || offset > static_cast<int>(kCardBytes)) return send_err(id, "bad offset");
  if (len <= 0) return send_err(id, "bad len");
  // Cuts the request at the end of the card: offset 131000 with len 256 leaves 72 bytes.
  len = std::min(len, static_cast<int>(kCardBytes) - offset);
  // Never asks for 0 bytes, because malloc may answer that with null, which would be reported as a
  // failed allocation.
  uint8_t* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(len, 1))));
  char* text = data ? alloc_text(static_cast<size_t>(len) * 2 + 256) : nullptr;
  if (!text) {
    std::free(data);
    return send_err(id, "alloc failed");
  }
  // The read may return fewer bytes than asked. Only those n bytes are printed, and the reply's
  // len is n, not the requested length.
  const uint32_t n = len > 0 ? memcard_debug_read_buffer(slot, static_cast<uint32_t>(offset), static_cast<uint32_t>(len), data) : 0;
  if (n == 0) {
    std::free(data);
    std::free(text);
    return send_err(id, "slot empty or read failed");
  }
  Out o{text, static_cast<size_t>(len) * 2 + 256, 0};
  o.put("{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%u,\"hex\":\"", id, slot, offset, n);
  for (uint32_t i = 0; i < n; ++i) o.put("%02x", data[i]);
  o.put("\"}");
  std::free(data);
  send_out(o);
}

void handle_card_read_summary(int id, const char*) {
  Out o{alloc_text(16384), 16384, 0};
  if (!o.buf) return send_err(id, "alloc failed");
  o.put("{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%u,\"entries\":[", id, s_read_count, CARD_READ_SUMMARY_CAP);
  // A record is started only while at least 513 bytes are free, which leaves room for it and for
  // the closing brackets.
  for (uint32_t i = 0; i < s_read_count && o.len <= 15871; ++i) {
    const CardReadSummaryRecord& r = s_reads[i];
    char peek[33];
    // Each call writes two digits and a terminator, and the next call overwrites that terminator;
    // the last one lands in peek[32].
    for (int k = 0; k < 16; ++k) std::snprintf(peek + 2 * k, 3, "%02X", r.data_peek[k]);
    o.put("%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
          "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
          "\"data_peek\":\"%s\"}",
          i ? "," : "", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cyc), r.slot, r.cmd,
          r.sector, r.checksum, r.data_idx, r.current_func, r.last_store_pc, r.dest_ram, peek);
  }
  o.put("]}");
  send_out(o);
}

void handle_card_read_summary_reset(int id, const char*) {
  card_read_summary_reset();
  send_ok(id);
}

void handle_card_data_writes(int id, const char* req) {
  const int want = std::clamp(json_get_int(req, "count", 256), 1, static_cast<int>(CARD_DATA_WRITES_CAP));
  const int avail = static_cast<int>(std::min<uint64_t>(s_write_seq, CARD_DATA_WRITES_CAP));
  // With nothing recorded yet this is 0, so the loop never indexes the ring while it is still
  // null.
  const int count = std::min(want, avail);
  Out o{alloc_text(65536), 65536, 0};
  if (!o.buf) return send_err(id, "alloc failed");
  o.put("{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%d,\"count\":%d,\"entries\":[", id,
        static_cast<unsigned long long>(s_write_seq), avail, count);
  // Stops while there is still room to close the reply, so a long list can hold fewer entries than
  // the count field says. Clients should go by the array.
  for (int i = 0; i < count && o.len < 65024; ++i) {
    // Walks from the oldest wanted record to the newest. With head 3 and count 5 the slots are
    // 4094, 4095, 0, 1 and 2. Adding the capacity keeps the dividend from going negative, as count
    // never exceeds it.
    const int slot = (s_write_head - count + i + static_cast<int>(CARD_DATA_WRITES_CAP)) % static_cast<int>(CARD_DATA_WRITES_CAP);
    const CardDataWriteRecord& r = s_writes[slot];
    o.put("%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
          "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
          i ? "," : "", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cyc), r.addr, r.value,
          r.width, r.mc_state, r.mc_idx, r.slot, r.store_pc, r.func);
  }
  o.put("]}");
  send_out(o);
}

void handle_card_data_writes_reset(int id, const char*) {
  card_data_writes_reset();
  send_ok(id);
}

void handle_card_txn_dump(int id, const char* req) {
  const int req_count = std::clamp(json_get_int(req, "count", 16), 1, 65536);
  // A negative value, the default, means both slots.
  const int filter = json_get_int(req, "slot", -1);
  const SioCardTxn* ring = nullptr;
  int32_t head = 0, open = 0;
  const uint32_t closed = sio_get_card_txns(&ring, &head, &open);
  const SioCardTxn* live = sio_get_card_txn_live();
  const uint32_t count = ring ? std::min<uint32_t>({closed, 65536u, static_cast<uint32_t>(req_count)}) : 0;
  const size_t cap = (static_cast<size_t>(count) + 1) * 3400 + 512;
  Out o{alloc_text(cap), cap, 0};
  if (!o.buf) return send_err(id, "alloc failed");
  o.put("{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%u,\"entries\":[", id,
        closed, open ? "true" : "false", filter, count);
  int emitted = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Unsigned wrap and the 16-bit mask replace a modulo over 65536 slots: head 2 with count 5
    // starts at 65533 and ends at 1.
    const SioCardTxn& t = ring[(static_cast<uint32_t>(head) - count + i) & 0xFFFFu];
    // The filter works inside the window of the last count transactions and does not search
    // further back, so fewer than count may come out; emitted gives the real number.
    if (filter >= 0 && t.slot != filter) continue;
    put_txn(o, t, false, emitted == 0);
    ++emitted;
  }
  // The transaction still in progress is newer than any closed one, so it goes last. It obeys the
  // slot filter but is not limited by count.
  if (live && (filter < 0 || live->slot == filter)) {
    put_txn(o, *live, true, emitted == 0);
    ++emitted;
  }
  o.put("],\"emitted\":%d}", emitted);
  send_out(o);
}

void handle_card_handoff(int id, const char* req) {
  int want = json_get_int(req, "count", 64);
  int32_t head = 0, total = 0;
  const SioCardHandoff* ring = sio_get_card_handoff(&head, &total);
  const int cap = sio_card_handoff_cap();
  // The outer max turns a zero or negative count from the request into an empty list instead of a
  // negative buffer size.
  const int count = ring && cap > 0 ? std::max(0, std::min({want, cap, total})) : 0;
  Out o{alloc_text(static_cast<size_t>(count) * 300 + 256), static_cast<size_t>(count) * 300 + 256, 0};
  if (!o.buf) return send_err(id, "alloc failed");
  o.put("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%d,\"count\":%d,\"entries\":[", id, sio_card_handoff_armed(),
        total, count);
  for (int i = 0; i < count; ++i) {
    // The remainder of a negative number is negative in C++, hence the second addition and modulo:
    // head 1, count 3 and cap 8 give -2, which becomes slot 6.
    const SioCardHandoff& h = ring[((head - count + i) % cap + cap) % cap];
    o.put("%s{\"kind\":\"%s\",\"byte\":%u,\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"a6c10\":\"0x%08X\","
          "\"b4e30\":\"0x%08X\",\"b4e38\":\"0x%08X\",\"cyc\":%llu}",
          i ? "," : "", handoff_kind_name(h.kind), h.value, h.imask, h.last_store_pc, h.func, h.word_a, h.word_b,
          h.word_c, static_cast<unsigned long long>(h.cycle));
  }
  o.put("]}");
  send_out(o);
}

// Replies with an empty list in every case. Only the echoed count, capped at 65536, and the
// filtered flag depend on the request; the address texts are tested for presence and then dropped.
void handle_card_trace_dump(int id, const char* req) {
  const int count = std::min(json_get_int(req, "count", 200), 65536);
  char t[64];
  const bool filtered = json_get_str(req, "addr_lo", t, sizeof t) != nullptr || json_get_str(req, "addr_hi", t, sizeof t) != nullptr;
  char* buf = alloc_text(2u << 20);
  if (!buf) return send_err(id, "oom");
  std::snprintf(buf, 2u << 20, "{\"id\":%d,\"ok\":true,\"total\":0,\"count\":%d,\"filtered\":%d,\"entries\":[]}", id,
                count, filtered ? 1 : 0);
  debug_server_send_line(buf);
  std::free(buf);
}

// Dumps the records with sequence numbers from lo up to, but not including, E. A client pages
// backwards by passing the lowest seq it has received as before.
void handle_card_mgr_trace(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 256), 1, static_cast<int>(CARD_MGR_TRACE_CAP));
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const int before = json_get_int(req, "before", -1);
  const uint64_t T = s_mgr_seq;
  const uint64_t oldest = T >= CARD_MGR_TRACE_CAP ? T - CARD_MGR_TRACE_CAP : 0;
  uint64_t E = before < 0 ? T : std::min<uint64_t>(static_cast<uint64_t>(before), T);
  // A before older than the ring's contents is raised to oldest, giving an empty window. Without
  // this the unsigned subtraction below would wrap to a huge count.
  E = std::max(E, oldest);
  // With T 70000, oldest is 4464: a count of 256 starts at 69744, while before 4500 leaves only 36
  // records and starts at 4464.
  const uint64_t lo = E - oldest > static_cast<uint64_t>(count) ? E - static_cast<uint64_t>(count) : oldest;
  // A record's text is up to about 780 bytes: room for each is sized by
  // that, so the last records of a full window are not cut.
  const size_t cap = static_cast<size_t>(E - lo) * 832 + 256;
  Out o{alloc_text(cap), cap, 0};
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, static_cast<unsigned long long>(T),
        static_cast<unsigned long long>(oldest));
  // Keys for the record's words array, paired by position, so the order and the number of names
  // must follow that array.
  static const char* const names[24] = {"s9f20", "s9f24", "s9f28", "s9f2c", "s9f30", "s9f34", "s7258", "s725c",
                                        "s7264", "s74bc", "s7500", "s7504", "s7508", "s750c", "s7510", "s7514",
                                        "s7518", "s751c", "s7520", "s7528", "s752c", "s7558", "s7568", "s756c"};
  bool first = true;
  for (uint64_t k = 0; k < E - lo && s_mgr; ++k) {
    if (o.size - o.len < 832) break;
    // newest changes only the order of output; the window is the same either way.
    const uint64_t s = newest ? E - 1 - k : lo + k;
    const CardMgrTraceRecord& r = s_mgr[s & (CARD_MGR_TRACE_CAP - 1)];
    // A slot whose stored number differs does not hold the wanted record and is skipped. Commas
    // therefore depend on first and not on k.
    if (r.seq != s) continue;
    o.put("%s{\"seq\":%llu,\"src\":%u,\"rep\":%u,\"frame\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
          "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"v0\":\"0x%08X\",\"t0\":\"0x%08X\","
          "\"t1\":\"0x%08X\"",
          first ? "" : ",", static_cast<unsigned long long>(r.seq), r.src, r.rep, r.frame, r.func, r.pc, r.ra, r.a0,
          r.a1, r.a2, r.a3, r.v0, r.t0, r.t1);
    for (int w = 0; w < 24; ++w) o.put(",\"%s\":\"0x%08X\"", names[w], r.words[w]);
    o.put("}");
    first = false;
  }
  o.put("]}");
  send_out(o);
}

// Numbering starts again at 0, so a before value a client kept from an earlier dump no longer
// refers to the same records.
void handle_card_mgr_clear(int id, const char*) {
  if (s_mgr) std::memset(s_mgr, 0, CARD_MGR_TRACE_CAP * sizeof(CardMgrTraceRecord));
  s_mgr_seq = 0;
  send_ok(id);
}

}  // extern "C"
