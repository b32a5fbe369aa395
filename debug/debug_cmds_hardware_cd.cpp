// Debug commands for the CD-ROM controller and the DMA controller: the
// controller snapshot, the sector, command and register rings, read timing
// and bursts, the CD DMA log, warm routes, load speed, the DMA channels, the
// GPU list walker and the DMA traces.
//
// State: none; every ring belongs to its device. Emulation thread only.
// Invariants: walks visit only records still held (sequence numbers from
// total - capacity on); replies are built in buffers sized from the request
// and never written past their end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_cmds_hardware.h"
#include "debug/debug_commands.h"
#include "debug/debug_server.h"
#include "debug/reply_text.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/dma/dma_debug.h"
#include "host/frame/game_speed.h"

namespace {

using ull = unsigned long long;

// Frees buf after sending, so it must come from alloc_reply and must not be touched afterwards.
// The function is local to this file; the audio and video commands have their own copy.
void send_owned(char* buf) {
  debug_server_send_line(buf);
  std::free(buf);
}

// Returns null on failure, which each caller must check. The buffer is released through
// send_owned.
char* alloc_reply(size_t cap) { return static_cast<char*>(std::malloc(cap)); }

// The oldest sequence number a ring of capacity cap still holds.
uint64_t oldest_held(uint64_t total, uint64_t cap) { return total > cap ? total - cap : 0; }

// The LBA filter of the sector history: text is hexadecimal, a bare JSON
// number is decimal.
bool request_lba(const char* req, int64_t* out) {
  // The closing quote is part of the search text, so members such as "lba_lo" do not match.
  const char* p = std::strstr(req, "\"lba\"");
  if (!p) return false;
  // Steps over the five characters of "lba" with its quotes; the loop then skips the colon and any
  // blanks.
  p += 5;
  while (*p == ' ' || *p == ':' || *p == '\t') ++p;
  char* end = nullptr;
  // The quotes decide the radix: "10" in quotes is 16, a bare 10 is ten. A 0x prefix is accepted
  // inside the quotes as well.
  if (*p == '"') {
    ++p;
    const unsigned long long v = std::strtoull(p, &end, 16);
    // Without digits the request counts as having no filter, so handle_cdrom_sector_history then
    // lists all sectors instead of reporting an error.
    if (end == p) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  const long long v = std::strtoll(p, &end, 10);
  if (end == p) return false;
  *out = v;
  return true;
}

// Lower-case digits, two for each byte and no separators. Callers must have allowed 2 * n
// characters in their buffer size.
void put_hex_bytes(ReplyText& r, const uint8_t* bytes, int n) {
  for (int i = 0; i < n; ++i) r.put("%02x", bytes[i]);
}

// The first sequence number of a window of the newest count records, never
// before the oldest held.
uint64_t window_start(uint64_t total, uint64_t oldest, int count) {
  // With a total of 1000, a count of 256 and nothing lost, the window starts at 744; if the oldest
  // record held is 900, it starts there. A total of 100 gives 0, because the comparison keeps the
  // unsigned subtraction from wrapping. count must be positive, which the callers ensure by
  // clamping.
  return std::max<uint64_t>(oldest, total > static_cast<uint64_t>(count) ? total - count : 0);
}

// A ring dump reply: a buffer of cap bytes opened with "total", "oldest" and
// the entries array. False (and "oom" sent) when it cannot be allocated.
bool open_ring_reply(int id, size_t cap, uint64_t total, uint64_t oldest, ReplyText* r) {
  // On success the caller owns the open reply and has to finish it with close_ring_reply, which
  // also frees the buffer. On false an error has already been sent, so the caller must simply
  // return without a second reply.
  char* buf = alloc_reply(cap);
  if (!buf) {
    send_err(id, "oom");
    return false;
  }
  *r = ReplyText{buf, cap, 0};
  r->put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, static_cast<ull>(total),
         static_cast<ull>(oldest));
  return true;
}

// The number of entries comes last because it is known only after the walk, once filters and
// length checks have had their say. r.buf is gone after this call.
void close_ring_reply(ReplyText& r, int emitted) {
  r.put("],\"emitted\":%d}", emitted);
  send_owned(r.buf);
}

// Both bounds are inclusive and a negative one is open: lo 100 with hi -1 accepts frame 100 and
// everything later. The sign is tested before the cast, since -1 as an unsigned frame would be
// 4294967295.
bool frame_in(uint32_t frame, int lo, int hi) {
  return (lo < 0 || frame >= static_cast<uint32_t>(lo)) && (hi < 0 || frame <= static_cast<uint32_t>(hi));
}

}  // namespace

extern "C" {

// Takes one snapshot and prints it in several steps into a single JSON object, so the values
// belong to the same moment. The first two steps leave the object open and the last one closes it.
void handle_cdrom_state(int id, const char*) {
  CdromDebugSnapshot s{};
  cdrom_debug_snapshot(&s);
  char buf[4096];
  ReplyText r{buf, sizeof buf, 0};
  // Several reply names differ from the snapshot's members: int1_pended is dataready_deferred and
  // int1_lost is deferred_lost. The two read_hold values are constant zeros in the text, not read
  // from the snapshot.
  r.put("{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%d,\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
        "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param_count\":%d,\"response_read\":%d,"
        "\"response_count\":%d,\"sector_available\":%d,\"sector_read_pos\":%d,\"sector_size\":%d,\"reading\":%d,"
        "\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,\"read_hold_cycles\":0,\"read_hold_events\":0,"
        "\"int1_pended\":%llu,\"int1_lost\":%llu,\"int1_pending_now\":%u,\"accel_consumer_waits\":%llu,"
        "\"accel_consumer_wait_cycles\":%llu,\"ring_starved\":%llu,\"ring_dropped\":%llu,\"filter_file\":%u,"
        "\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],",
        id, static_cast<ull>(s.trace_seq), s.has_disc, s.index_reg, s.stat_reg, s.request_reg, s.irq_enable, s.irq_flag,
        s.mode_reg, s.param_count, s.response_read, s.response_count, s.sector_available, s.sector_pos, s.sector_size,
        s.reading, s.read_min, s.read_sec, s.read_sect, s.read_cmd, s.read_delay, static_cast<ull>(s.dataready_deferred),
        static_cast<ull>(s.deferred_lost), s.pending_dataready, static_cast<ull>(s.consumer_waits),
        static_cast<ull>(s.consumer_wait_cycles), static_cast<ull>(s.ring_starved), static_cast<ull>(s.ring_dropped),
        s.filter_file, s.filter_channel, s.cd_muted, s.seek_min, s.seek_sec, s.seek_sect);
  // The remaining delay of the pending command is raised to 0 if the counter has gone negative.
  r.put("\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},\"last_sector\":{\"lba\":%d,\"size\":%d,"
        "\"frame\":%d,\"mode\":\"0x%02X\",\"have_raw\":%u},\"speed_divisor\":%d",
        s.pending_cmd, s.pending_active, std::max(0, s.pending_left), s.pending_stage, s.last_sector_lba,
        s.last_sector_size, s.last_sector_frame, s.last_sector_mode, s.last_sector_have_raw, s.speed_divisor);
  // Pairs each reply name with its counter array so that one loop prints them all. Each array must
  // have at least six elements, because the loop reads slots 0 to 5.
  const struct {
    const char* name;
    const uint64_t* v;
  } arrays[] = {{"int_raised", s.irq_raised},
                {"int_presented", s.irq_presented},
                {"int_clobbered", s.irq_clobbered},
                {"int_lost_unseen", s.irq_lost_unseen},
                {"int_acked_unpresented", s.irq_ack_unpresented}};
  for (const auto& a : arrays) {
    r.put(",\"%s\":[", a.name);
    for (int i = 0; i < 6; ++i) r.put("%s%llu", i ? "," : "", static_cast<ull>(a.v[i]));
    r.put("]");
  }
  r.put(",\"int_last_lost\":{\"old\":%u,\"new\":%u,\"gen\":%d},\"i_stat\":\"0x%08X\"}", s.last_lost_old, s.last_lost_new,
        s.last_lost_generation, s.i_stat);
  debug_server_send_line(buf);
}

// Shows bytes of the last sector the controller kept, next to the state of the sector now being
// read out; the two are separate objects in the reply.
void handle_cdrom_sector_dump(int id, const char* req) {
  const int offset = std::max(0, json_get_int(req, "offset", 0));
  // The upper limit equals the size of the local array, so the copy cannot be asked for more than
  // fits.
  const int len = std::clamp(json_get_int(req, "len", 128), 1, 2340);
  uint8_t bytes[2340];
  CdromLastSectorInfo info{};
  // A negative result is treated as nothing copied; the reply then has len 0 and empty hex.
  const int got = std::max(0, cdrom_debug_copy_last_sector(offset, len, bytes, &info));
  // Two characters for each byte and 512 for the rest of the text: 128 bytes need 768.
  char* buf = alloc_reply(2u * static_cast<size_t>(got) + 512u);
  if (!buf) return send_err(id, "oom");
  ReplyText r{buf, 2u * static_cast<size_t>(got) + 512u, 0};
  // "available" is worked out here rather than read from a flag: it is 1 while the read position
  // lies before the end of a sector that has a size. "len" is what was copied, not what was asked
  // for.
  r.put("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},\"last\":{\"lba\":%d,\"size\":%d,"
        "\"frame\":%d,\"mode\":\"0x%02X\",\"have_raw\":%u},\"offset\":%d,\"len\":%d,\"hex\":\"",
        id, info.sector_pos < info.sector_size && info.sector_size > 0 ? 1 : 0, info.sector_pos, info.sector_size,
        info.last_sector_lba, info.last_sector_size, info.last_sector_frame, info.last_sector_mode,
        info.last_sector_have_raw, offset, got);
  put_hex_bytes(r, bytes, got);
  r.put("\"}");
  send_owned(buf);
}

// Lists sectors from the newest back to the oldest. The count applies to entries that pass the LBA
// filter, so a filtered request may search the whole ring to find them.
void handle_cdrom_sector_history(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 64), 1, 8192);
  int64_t lba = 0;
  const bool filter = request_lba(req, &lba);
  const CdromSectorRecord* ring = nullptr;
  const uint64_t total = cdrom_debug_get_sector_history(&ring);
  // Allows 760 characters for each record. The walk stops starting records at limit, which leaves
  // exactly 760 before the end: a count of 64 gives 48896 and 48136. The subtraction cannot wrap
  // because count is at least 1.
  const size_t cap = 760u * static_cast<size_t>(count) + 256u, limit = 760u * static_cast<size_t>(count) - 504u;
  const uint64_t oldest = oldest_held(total, CDROM_SECTOR_RING);
  ReplyText r{};
  if (!open_ring_reply(id, cap, total, oldest, &r)) return;
  int emitted = 0;
  // seq runs one ahead of the record it visits, so the loop can reach record 0 without an unsigned
  // counter passing below zero. With a total of 3 and an oldest of 0 it takes the values 3, 2, 1
  // and visits records 2, 1, 0. A null ring gives an empty array.
  for (uint64_t seq = total; ring && seq > oldest && emitted < count && r.len < limit; --seq) {
    const CdromSectorRecord& e = ring[(seq - 1) % CDROM_SECTOR_RING];
    if (e.seq != seq - 1) continue;  // overwritten slot
    if (filter && e.lba != lba) continue;
    // The recorded length is capped at the size of the stored head, so the hex printer cannot read
    // past the array. "bytes_len" reports this capped number, while "size" gives the sector's own
    // byte count.
    const int n = std::min<int>(e.captured, static_cast<int>(sizeof e.head));
    // The delivery fields are taken from differently named members: data_delivered is queued,
    // xa_audio_delivered is xa_played and skip_reason is consumed.
    r.put("%s{\"seq\":%llu,\"lba\":%d,\"size\":%u,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,\"raw_mode\":%u,"
          "\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\",\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,"
          "\"xa_audio_delivered\":%u,\"skip_reason\":%u,\"bytes_len\":%d,\"hex\":\"",
          emitted ? "," : "", static_cast<ull>(e.seq), e.lba, e.bytes, e.frame, e.mode_reg, e.have_raw, e.header_mode,
          e.file, e.channel, e.submode, e.coding, e.queued, e.xa_played, e.consumed, n);
    put_hex_bytes(r, e.head, n);
    r.put("\"}");
    ++emitted;
  }
  close_ring_reply(r, emitted);
}

void handle_cdrom_sector_history_clear(int id, const char*) {
  cdrom_debug_clear_sector_history();
  send_ok(id);
}

// Walks from the newest command to the oldest, like the sector history, and counts only commands
// inside the frame range. Asking for 10 with a frame_hi therefore gives the last 10 at or before
// that frame, as far as the ring still holds them.
void handle_cdrom_command_history(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 128), 1, 8192);
  const int lo = json_get_int(req, "frame_lo", -1), hi = json_get_int(req, "frame_hi", -1);
  const CdromCommandRecord* ring = nullptr;
  const uint64_t total = cdrom_debug_get_command_history(&ring);
  const size_t cap = 640u * static_cast<size_t>(count) + 256u, limit = 640u * static_cast<size_t>(count) - 384u;
  // A second bound for the parameter list, 96 bytes before the end of the buffer; the bound above
  // is tested only between records.
  const size_t param_limit = 640u * static_cast<size_t>(count) + 160u;
  const uint64_t oldest = oldest_held(total, CDROM_COMMAND_RING);
  ReplyText r{};
  if (!open_ring_reply(id, cap, total, oldest, &r)) return;
  int emitted = 0;
  for (uint64_t seq = total; ring && seq > oldest && emitted < count && r.len < limit; --seq) {
    const CdromCommandRecord& e = ring[(seq - 1) % CDROM_COMMAND_RING];
    // A slot whose stored number differs from the expected one does not hold that record and is
    // skipped, as is a frame outside the range.
    if (e.seq != seq - 1 || !frame_in(e.frame, lo, hi)) continue;
    // A kind of zero is printed as '?', since a zero character would end the reply text at that
    // point.
    r.put("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%c\",\"cmd\":\"0x%02X\",\"param_count\":%u,\"params\":[",
          emitted ? "," : "", static_cast<ull>(e.seq), static_cast<ull>(e.cycle), e.frame, e.kind ? e.kind : '?',
          e.opcode, e.param_count);
    // At most 16 parameters are read, but "param_count" shows the recorded number, so it can be
    // larger than the length of the list.
    const int np = std::min<int>(e.param_count, 16);
    for (int i = 0; i < np && r.len < param_limit; ++i) r.put("%s\"0x%02X\"", i ? "," : "", e.params[i]);
    r.put("],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
          "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\",\"reading\":%u,"
          "\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,\"func\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\"}",
          e.stat_reg, e.request_reg, e.irq_enable, e.irq_flag, e.mode_reg, e.seek[0], e.seek[1], e.seek[2],
          e.read_pos[0], e.read_pos[1], e.read_pos[2], e.read_cmd, e.reading, e.pending_cmd, e.pending_active,
          e.queued_opcode, e.queued_valid, e.func, e.store_pc, e.i_stat);
    ++emitted;
  }
  close_ring_reply(r, emitted);
}

void handle_cdrom_command_history_clear(int id, const char*) {
  cdrom_debug_clear_command_history();
  send_ok(id);
}

// Lists register accesses from old to new, starting count records before the end. The frame range
// is applied inside that window, unlike in handle_cdrom_command_history, so a narrow range can
// give few or no entries even when older ones would match; a larger count widens the search.
void handle_cdrom_trace_dump(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 65536);
  const int lo = json_get_int(req, "frame_lo", -1), hi = json_get_int(req, "frame_hi", -1);
  const CdromTraceRecord* ring = nullptr;
  const uint64_t total = cdrom_debug_get_trace(&ring);
  const size_t cap = 360u * static_cast<size_t>(count) + 256u, limit = 360u * static_cast<size_t>(count) - 144u;
  const uint64_t oldest = oldest_held(total, CDROM_TRACE_RING);
  const uint64_t start = window_start(total, oldest, count);
  ReplyText r{};
  if (!open_ring_reply(id, cap, total, oldest, &r)) return;
  int emitted = 0;
  // Here seq is the record's own number, because the walk goes upwards and cannot pass below zero.
  for (uint64_t seq = start; ring && seq < total && r.len < limit; ++seq) {
    const CdromTraceRecord& e = ring[seq % CDROM_TRACE_RING];
    if (e.seq != seq || !frame_in(e.frame, lo, hi)) continue;
    r.put("%s{\"seq\":%llu,\"kind\":\"%c\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":\"0x%02X\",\"stat\":\"0x%02X\","
          "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param\":%u,"
          "\"resp_read\":%u,\"resp_count\":%u,\"sector_avail\":%u,\"sector_pos\":%d,\"sector_size\":%d,"
          "\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"pending_delay\":%u,\"reading\":%u,\"read_cmd\":\"0x%02X\","
          "\"read_delay\":%d}",
          emitted ? "," : "", static_cast<ull>(e.seq), e.kind ? e.kind : '?', e.address, e.value, e.aux, e.func,
          e.store_pc, e.frame, e.i_stat, e.index_reg, e.stat_reg, e.request_reg, e.irq_enable, e.irq_flag, e.mode_reg,
          e.param_count, e.response_read, e.response_count, e.sector_available, e.sector_pos, e.sector_size,
          e.pending_cmd, e.pending_active, e.pending_left, e.reading, e.read_cmd, e.read_delay);
    ++emitted;
  }
  close_ring_reply(r, emitted);
}

void handle_cdrom_trace_clear(int id, const char*) {
  cdrom_debug_clear_trace();
  send_ok(id);
}

// The reset comes first, so the statistics in the same reply already describe the cleared state.
// Only the exact value 1 resets.
void handle_cdrom_timing(int id, const char* req) {
  if (json_get_int(req, "reset", 0) == 1) cdrom_timing_reset();
  char stats[2048];
  // Left empty if the callee writes nothing; the comma before the statistics is then dropped too
  // and the reply stays valid JSON. The text is expected to be bare members without braces.
  stats[0] = '\0';
  cdrom_timing_stats_json(stats, sizeof stats);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true%s%s}", id, stats[0] ? "," : "", stats);
}

// Sends the reply in pieces rather than building it in a buffer, so there is no allocation to
// fail. The tail counts records before the LBA filter, so fewer entries than asked for can come
// back.
void handle_cdrom_timing_dump(int id, const char* req) {
  const int tail = std::clamp(json_get_int(req, "tail", 1024), 1, 4096);
  const int lba_lo = json_get_int(req, "lba_lo", -1), lba_hi = json_get_int(req, "lba_hi", -1);
  const uint64_t total = cdrom_timing_total();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
  const uint64_t start = total > static_cast<uint64_t>(tail) ? total - static_cast<uint64_t>(tail) : 0;
  // Records can be skipped, so the first one printed need not be the one at start; the flag
  // decides where commas go.
  bool first = true;
  for (uint64_t seq = start; seq < total; ++seq) {
    CdromTimingRecord t{};
    // No oldest number is computed for this ring; a false result for a number that cannot be
    // fetched simply moves the walk on.
    if (!cdrom_timing_record(static_cast<int64_t>(seq), &t)) continue;
    // Inclusive bounds, each ignored when negative, as in frame_in.
    if ((lba_lo >= 0 && t.lba < lba_lo) || (lba_hi >= 0 && t.lba > lba_hi)) continue;
    // The last six values are single bits of flags, from bit 0 (data) to bit 5 (intc_seen). Flags
    // of 0x13 have bits 0, 1 and 4 set, so data, dma and irq_armed are 1 and the others 0.
    debug_server_send_fmt("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,"
                          "\"intc\":%llu,\"data\":%d,\"dma\":%d,\"pended\":%d,\"lost\":%d,\"irq_armed\":%d,\"intc_seen\":%d}",
                          first ? "" : ",", static_cast<ull>(t.seq), t.lba, t.frame, static_cast<ull>(t.due),
                          static_cast<ull>(t.actual), static_cast<ull>(t.armed), static_cast<ull>(t.raised),
                          t.flags & 1, (t.flags >> 1) & 1, (t.flags >> 2) & 1, (t.flags >> 3) & 1, (t.flags >> 4) & 1,
                          (t.flags >> 5) & 1);
    first = false;
  }
  debug_server_send_line("]}");
}

void handle_cdrom_bursts(int id, const char* req) {
  // The upper limit is the size of the local array, and the returned number is clamped again
  // before it drives the loop.
  const int count = std::clamp(json_get_int(req, "count", 32), 1, 128);
  CdromReadBurst bursts[128];
  const int n = std::clamp(cdrom_get_bursts(bursts, count), 0, count);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
                        static_cast<uint32_t>(cdrom_get_burst_total()), cdrom_get_instant_rate());
  for (int i = 0; i < n; ++i) {
    const CdromReadBurst& b = bursts[i];
    // Both end frames belong to the burst, hence the added 1: frames 100 to 109 make 10. The
    // duration in milliseconds is the plain difference of the two times.
    debug_server_send_fmt("%s{\"start_frame\":%d,\"end_frame\":%d,\"frames\":%d,\"ms\":%lld,\"sectors\":%d,\"rate\":%d,"
                          "\"divisor\":%d}",
                          i ? "," : "", b.start_frame, b.end_frame, b.end_frame - b.start_frame + 1,
                          static_cast<long long>(b.end_ms - b.start_ms), b.sectors, b.limit, b.divisor);
  }
  debug_server_send_line("]}");
}

// Without "n", or with zero or less, this is a pure query. The reply reads the rate back from the
// controller, so it shows the value in effect rather than the one requested.
void handle_cdrom_instant_rate(int id, const char* req) {
  const int n = json_get_int(req, "n", 0);
  if (n > 0) cdrom_set_instant_rate(n);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}", id, cdrom_get_instant_rate());
}

void handle_cd_overwrite(int id, const char*) {
  // Nothing in this build counts overwritten interrupts.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"overwrites\":0,\"first\":{\"prev_int\":0,\"new_int\":0,\"frame\":0},"
                        "\"last\":{\"prev_int\":0,\"new_int\":0,\"frame\":0}}",
                        id);
}

// Lists the CD reads logged by the DMA side from old to new. "count" in the reply is the size of
// the window searched, before the LBA filter and max_entries take effect, so the array may be
// shorter.
void handle_cd_read_log(int id, const char* req) {
  const int tail = std::clamp(json_get_int(req, "tail", 256), 0, static_cast<int>(DMA_CD_LOG_RING));
  const int lba_lo = json_get_int(req, "lba_lo", -1), lba_hi = json_get_int(req, "lba_hi", -1);
  const int max_entries = json_get_int(req, "max_entries", 65536);
  const uint32_t total = cd_dma_log_get_total();
  // Cannot exceed the total, which keeps total - window from wrapping: a tail of 256 with 100
  // entries logged starts at 0.
  const uint32_t window = std::min<uint32_t>(static_cast<uint32_t>(tail), total);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", id, total, window);
  int emitted = 0;
  // As the walk goes upwards, max_entries keeps the oldest matches of the window and drops the
  // newer ones. Zero or less gives an empty array.
  for (uint32_t seq = total - window; seq < total && emitted < max_entries; ++seq) {
    // Set afresh for each entry, so one that the getter leaves unfilled keeps -1 and is skipped
    // below instead of repeating the previous values.
    int32_t lba = -1;
    uint32_t addr = 0, len = 0;
    cd_dma_log_get_entry(seq, &lba, &addr, &len);
    if (lba < 0 || (lba_lo >= 0 && lba < lba_lo) || (lba_hi >= 0 && lba > lba_hi)) continue;
    debug_server_send_fmt("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", emitted ? "," : "", lba, addr, len);
    ++emitted;
  }
  debug_server_send_line("]}");
}

void handle_warm_cd_route(int id, const char* req) {
  const int enable = json_get_int(req, "enable", -1);
  // Only 0 and 1 change the setting; a missing member gives -1 and makes this a query. The
  // statistics are read afterwards and so reflect the change.
  if (enable == 0 || enable == 1) cdrom_warm_route_set_enabled(enable);
  char stats[512];
  stats[0] = '\0';
  cdrom_warm_route_stats_json(stats, sizeof stats);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true%s%s}", id, stats[0] ? "," : "", stats);
}

// Sets the load speed if the level is 0 to 2 and reports the speed in either case.
// "requested_level" repeats the client's number even when it was out of range and ignored, so the
// divisors are the values to trust.
void handle_fast_loads(int id, const char* req) {
  const int level = json_get_int(req, "level", -1);
  if (level >= 0 && level <= 2) psx_host_set_fast_loads(level);
  // Both are read after the change. The mode name comes from the game's divisor, while active_now
  // tells whether the drive already runs at it: a game divisor of 4 with a current divisor of 1
  // gives "fast", active_now false and boot_phase true.
  const int divisor = cdrom_get_speed_divisor(), game = cdrom_get_game_speed_divisor();
  const bool active = divisor == game;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"requested_level\":%d,\"divisor\":%d,\"game_divisor\":%d,\"mode\":\"%s\","
                        "\"active_now\":%s,\"boot_phase\":%s,\"instant_budget\":%d}",
                        id, level, divisor, game, game == 0 ? "instant" : game == 1 ? "authentic" : "fast",
                        active ? "true" : "false", active ? "false" : "true", cdrom_get_instant_rate());
}

void handle_dma_state(int id, const char*) {
  DmaDebugState st{};
  dma_debug_get_state(&st);
  GpuOtStats ot{};
  dma_debug_get_gpu_ot_stats(&ot);
  char buf[4096];
  ReplyText r{buf, sizeof buf, 0};
  // The master flag (bit 31) as the guest reads it.
  const uint32_t dicr = st.dicr;
  r.put("{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, st.dpcr, dicr);
  // Prints the seven DMA channels. The length test keeps 192 bytes of the buffer free, room for
  // one more channel entry.
  for (int c = 0; c < 7 && r.len < 3904; ++c) {
    const DmaDebugChannel& ch = st.ch[c];
    r.put("%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,\"remaining_words\":%u,"
          "\"cycles_accum\":%u}",
          c ? "," : "", c, ch.madr, ch.bcr, ch.chcr, ch.active, ch.remaining_words, ch.cycles_accum);
  }
  r.put("],\"gpu_ot\":{\"starts\":%llu,\"starts_dropped\":%llu,\"completes\":%llu,\"cancels\":%llu,\"nodes_last\":%u,"
        "\"nodes_max\":%u,\"words_last\":%u,\"words_max\":%u,\"cycles_last\":%llu,\"cycles_max\":%llu,\"active\":%u},"
        "\"gpu_ot_chcr\":{\"reads_total\":%llu,\"reads_in_walk\":%llu,\"cancel_ring_count\":%u,"
        "\"initiator_pc\":\"0x%08X\"},\"gpu_ot_cancels\":[",
        static_cast<ull>(ot.starts), static_cast<ull>(ot.starts_dropped), static_cast<ull>(ot.completes),
        static_cast<ull>(ot.cancels), ot.nodes_last, ot.nodes_max, ot.words_last, ot.words_max,
        static_cast<ull>(ot.cycles_last), static_cast<ull>(ot.cycles_max), ot.active, static_cast<ull>(ot.reads_total),
        static_cast<ull>(ot.reads_in_walk), ot.cancel_ring_count, ot.initiator_pc);
  // cancel_ring_count keeps growing past the ring's eight slots, so the number of records to show
  // is capped here.
  const uint32_t held = std::min<uint32_t>(ot.cancel_ring_count, 8);
  for (uint32_t k = 0; k < held && r.len < 3904; ++k) {
    // Visits the kept cancels from oldest to newest. With a count of 11, held is 8 and the slots
    // are 3 to 7, then 0 to 2; with a count of 3 they are 0, 1, 2.
    const GpuOtCancelRecord& c = ot.cancel_ring[(ot.cancel_ring_count - held + k) % 8];
    r.put("%s{\"pc\":\"0x%08X\",\"chcr\":\"0x%08X\",\"nodes\":%u,\"words\":%u,\"cycles\":%u,\"polls\":%u}", k ? "," : "",
          c.pc, c.chcr, c.nodes, c.words, c.cycles, c.polls);
  }
  r.put("]}");
  debug_server_send_line(buf);
}

// Lists the newest count transfers from old to new; there is no frame filter, so each record still
// held in the window is printed until the length limit is reached.
void handle_dma_trace_dump(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 16384);
  const DmaTraceRecord* ring = nullptr;
  const uint64_t total = dma_debug_get_trace(&ring);
  // 512 characters for each record, with limit set 512 before the end of the buffer, so the last
  // record that starts still fits along with the closing text.
  const size_t cap = 512u * static_cast<size_t>(count) + 256u, limit = 512u * static_cast<size_t>(count) - 256u;
  const uint64_t oldest = oldest_held(total, DMA_TRACE_RING);
  const uint64_t start = window_start(total, oldest, count);
  ReplyText r{};
  if (!open_ring_reply(id, cap, total, oldest, &r)) return;
  int emitted = 0;
  for (uint64_t seq = start; ring && seq < total && r.len < limit; ++seq) {
    const DmaTraceRecord& e = ring[seq % DMA_TRACE_RING];
    // The slot holds some other record than the one expected, so it is left out rather than shown
    // under a wrong number.
    if (e.seq != seq) continue;
    r.put("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%c\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\","
          "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\",\"dicr_after\":\"0x%08X\","
          "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
          emitted ? "," : "", static_cast<ull>(e.seq), e.frame, e.kind ? static_cast<char>(e.kind) : '?', e.channel,
          e.count, e.madr, e.bcr, e.chcr, e.dpcr, e.dicr_before, e.dicr_after, e.istat_before, e.istat_after, e.func,
          e.store_pc);
    ++emitted;
  }
  close_ring_reply(r, emitted);
}

void handle_dma_trace_clear(int id, const char*) {
  dma_debug_clear_trace();
  send_ok(id);
}

// Reports whole CD-ROM transfers, with the state at their start and end and a sample of the words
// moved. Entries run from old to new in both modes.
void handle_dma_cdrom_history(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 8192);
  const int lo = json_get_int(req, "frame_lo", -1), hi = json_get_int(req, "frame_hi", -1);
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const CdromDmaHistoryEntry* ring = nullptr;
  const uint64_t total = dma_debug_get_cdrom_history(&ring);
  const size_t cap = 1152u * static_cast<size_t>(count) + 256u, limit = 1152u * static_cast<size_t>(count) - 896u;
  const uint64_t oldest = oldest_held(total, DMA_CDROM_HISTORY_RING);
  // With 1000 records, none lost, and a count of 256, "newest" starts at 744 and otherwise the
  // walk starts at 0. In the newest mode the frame range is searched only within those last count
  // records; in the default mode it covers the whole ring until count matches are found.
  const uint64_t start = newest ? window_start(total, oldest, count) : oldest;
  ReplyText r{};
  if (!open_ring_reply(id, cap, total, oldest, &r)) return;
  int emitted = 0;
  for (uint64_t seq = start; ring && seq < total && emitted < count && r.len < limit; ++seq) {
    const CdromDmaHistoryEntry& e = ring[seq % DMA_CDROM_HISTORY_RING];
    // The range is tested against the frame in which the transfer began, so one that began before
    // frame_lo is left out even if it ended inside the range.
    if (e.seq != seq || !frame_in(e.frame_start, lo, hi)) continue;
    r.put("%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\",\"final_addr\":\"0x%08X\","
          "\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\","
          "\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\",\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\","
          "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,"
          "\"sector_read_pos_end\":%d,\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,"
          "\"completed\":%u,\"first_words\":",
          emitted ? "," : "", static_cast<ull>(e.seq), e.frame_start, e.frame_end, e.start_addr, e.final_addr,
          e.requested_words, e.moved_words, e.bcr, e.chcr, e.dpcr, e.dicr_start, e.dicr_end, e.i_stat_start,
          e.i_stat_end, e.func, e.pc, e.lba, e.sector_size, e.sector_read_pos_start, e.sector_read_pos_end, e.mode,
          e.sector_available_start, e.sector_available_end, e.completed);
    // Appends to the same buffer and moves r.len on through the pointer, so the next put continues
    // right after the array. At most 16 words are taken, whatever count the record holds.
    append_word_array(r.buf, r.size, &r.len, e.first_words, std::min<size_t>(e.first_count, 16));
    r.put(",\"last_words\":");
    append_word_array(r.buf, r.size, &r.len, e.last_words, std::min<size_t>(e.last_count, 16));
    r.put("}");
    ++emitted;
  }
  close_ring_reply(r, emitted);
}

}  // extern "C"
