// The I/O register traces, watchpoints, capture-freeze marker and RAM read
// watch (see io_trace.h).
//
// State: the store ring and the load ring (262,144 entries each, head and
// sequence each), the read range table (8 slots, count; slots in use
// contiguous from 0), the watchpoints, the freeze marker, the read-watch
// window and the switch the bus tests. Emulation thread only.
// Invariants: the rings exist once the server started and are never freed;
// the I/O hooks record only while the server runs; g_ram_read_watch_active
// is non-null exactly while the server runs with a valid read-watch window.
#include "debug/io_trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "debug/debug_commands.h"
#include "debug/debug_server.h"
#include "debug/guest_peek.h"
#include "debug/reply_text.h"
#include "debug/trace_ring.h"

extern "C" {
ByteWatchpoint s_watchpoints[DEBUG_WATCHPOINTS];
uint32_t g_capture_freeze_frame = 0;
void* g_ram_read_watch_active = nullptr;
}

namespace {

// head is the slot written next. seq is both the number the next entry gets and the total recorded
// since the last start or clear, so it grows past the capacity while head wraps.
struct IoRing {
  MmioTraceEntry* e;
  uint32_t head;
  uint64_t seq;
};

IoRing s_mmio_trace{nullptr, 0, 0};
IoRing s_mmio_rtrace{nullptr, 0, 0};
TraceRange s_rtrace_ranges[MMIO_RTRACE_MAX_RANGES];
int32_t s_rtrace_range_count = 0;
bool s_running = false;
// Half-open window of RAM offsets, taken from PSX_READ_WATCH at start: lo is watched, hi is not.
uint32_t s_rwatch_lo = 0, s_rwatch_hi = 0;

// The largest reply a dump builds: the server drops a reply above 64 MiB
// whole, so a dump stops listing before that and stays one JSON object.
constexpr size_t kReplyCap = 60u << 20;

// The caller must have checked that the ring exists. Once the ring is full the oldest entry is
// overwritten. A missing CPU record is stored as zeros, because the slot may still hold the
// registers of an earlier entry.
void record(IoRing& r, uint32_t addr, uint32_t value, uint32_t width, uint32_t pc) {
  MmioTraceEntry& e = r.e[r.head];
  const CPUState* cpu = debug_cpu_ptr;
  e.seq = r.seq++;
  e.addr = addr;
  e.val = value;
  e.func = g_debug_current_func_addr;
  e.pc = pc;
  if (cpu) {
    e.cpu_pc = cpu->pc;
    e.ra = cpu->gpr[31];
    e.sp = cpu->gpr[29];
    e.a0 = cpu->gpr[4];
    e.a1 = cpu->gpr[5];
    e.a2 = cpu->gpr[6];
    e.a3 = cpu->gpr[7];
    e.sr = cpu->cop0[PSX_COP0_SR];
    e.epc = cpu->cop0[PSX_COP0_EPC];
  } else {
    e.cpu_pc = e.ra = e.sp = e.a0 = e.a1 = e.a2 = e.a3 = e.sr = e.epc = 0;
  }
  e.i_stat = psx_i_stat;
  e.i_mask = psx_i_mask;
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.w = static_cast<uint8_t>(width);
  // Wraps with a mask, so the capacity must stay a power of two: slot 262143 is followed by slot
  // 0.
  r.head = (r.head + 1) & (MMIO_TRACE_CAP - 1);
}

void reset(IoRing& r) {
  trace_zero(r.e, MMIO_TRACE_CAP * sizeof(MmioTraceEntry));
  r.head = 0;
  r.seq = 0;
}

// The pointer serves as a switch, and the address of s_rwatch_lo is merely something non-null to
// put there. The memory code is told after the assignment, so that it finds the new state, and not
// at all when nothing changed.
void set_read_watch(bool on) {
  void* const want = on ? static_cast<void*>(&s_rwatch_lo) : nullptr;
  if (g_ram_read_watch_active == want) return;
  g_ram_read_watch_active = want;
  memory_store_routing_changed();
}

// Builds the whole reply in one buffer and sends it as one line. The filters combine: an entry
// must match the address, if one is given, and lie in the frame range, whose ends are both
// inclusive and open when negative.
void dump(IoRing& r, int id, const char* req, const char* missing) {
  if (!r.e) return send_err(id, missing);
  uint32_t addr = 0;
  const bool has_addr = json_get_hex(req, "addr", &addr) != 0;
  const int frame_lo = json_get_int(req, "frame_lo", -1), frame_hi = json_get_int(req, "frame_hi", -1);
  const int count = std::clamp(json_get_int(req, "count", 65536), 1, static_cast<int>(MMIO_TRACE_CAP));
  const bool newest = json_get_int(req, "newest", 0) != 0;
  const TraceWindow w = trace_window(r.seq, MMIO_TRACE_CAP);
  // An estimate above the longest entry, which comes to 344 characters with the widest numbers;
  // adding a field may need this raised.
  constexpr size_t kEntry = 420;
  // A ring holding 3 entries, asked for 65536, gets 3 * 420 + 256 = 1516 bytes. Listing a full
  // ring of 262,144 entries would ask for about 110 million bytes, so there kReplyCap decides.
  const size_t cap = std::min<size_t>(std::min<uint64_t>(static_cast<uint64_t>(count), w.available) * kEntry + 256,
                                      kReplyCap);
  ReplyText o{static_cast<char*>(std::malloc(cap)), cap, 0};
  if (!o.buf) return send_err(id, "oom");
  o.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
        static_cast<unsigned long long>(w.total), static_cast<unsigned long long>(w.available));
  int emitted = 0;
  trace_ring_walk(r.seq, MMIO_TRACE_CAP, r.head, newest, [&](uint32_t slot) {
    // Stops while there is still room for one entry and the closing text, which keeps the reply
    // whole; emitted tells the client how many entries it got. Returning true for a filtered entry
    // goes on with the walk without counting it.
    if (emitted >= count || o.len + kEntry + 32 >= cap) return false;
    const MmioTraceEntry& e = r.e[slot];
    if (has_addr && e.addr != addr) return true;
    if (frame_lo >= 0 && e.frame < static_cast<uint32_t>(frame_lo)) return true;
    if (frame_hi >= 0 && e.frame > static_cast<uint32_t>(frame_hi)) return true;
    o.put("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
          "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
          "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"i_stat\":\"0x%08X\","
          "\"i_mask\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
          emitted ? "," : "", static_cast<unsigned long long>(e.seq), e.addr, e.val, e.func, e.pc, e.cpu_pc, e.ra,
          e.sp, e.a0, e.a1, e.a2, e.a3, e.sr, e.epc, e.i_stat, e.i_mask, e.frame, e.w);
    ++emitted;
    return true;
  });
  o.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(o.buf);
  std::free(o.buf);
}

}  // namespace

extern "C" {

void io_trace_start(void) {
  if (!s_mmio_trace.e) s_mmio_trace.e = trace_map_ring<MmioTraceEntry>(MMIO_TRACE_CAP);
  if (!s_mmio_rtrace.e) s_mmio_rtrace.e = trace_map_ring<MmioTraceEntry>(MMIO_TRACE_CAP);
  // A restart reuses the mapped rings, and numbering starts over without zeroing the entries.
  // Ranges armed by clients and watchpoints are dropped too, while g_capture_freeze_frame keeps
  // its value.
  s_mmio_trace.head = s_mmio_rtrace.head = 0;
  s_mmio_trace.seq = s_mmio_rtrace.seq = 0;
  std::memset(s_watchpoints, 0, sizeof s_watchpoints);
  // The CD-ROM controller's index and status, the interrupt status and mask.
  s_rtrace_ranges[0] = TraceRange{0x1F801800u, 0x1F801804u};
  s_rtrace_ranges[1] = TraceRange{0x1F801070u, 0x1F801078u};
  s_rtrace_range_count = 2;
  bool watch = false;
  // Expects "lo,hi", with the number base taken from the prefix: "0x1000,0x1010" watches offsets
  // 0x1000 to 0x100F. Without a comma, or with lo not below hi, the watch stays off.
  if (const char* v = std::getenv("PSX_READ_WATCH"); v && *v) {
    char text[64];
    std::snprintf(text, sizeof text, "%s", v);
    if (char* comma = std::strchr(text, ',')) {
      *comma = '\0';
      const uint32_t lo = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
      const uint32_t hi = static_cast<uint32_t>(std::strtoul(comma + 1, nullptr, 0));
      s_rwatch_lo = lo;
      s_rwatch_hi = hi;
      watch = lo < hi;
    }
  }
  s_running = true;
  // Comes last, because the window must be in place before the switch is on.
  set_read_watch(watch);
}

void io_trace_stop(void) {
  s_running = false;
  set_read_watch(false);
}

void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint32_t width) {
  if (!s_running || !s_mmio_trace.e) return;
  // A store is attributed to g_debug_last_store_pc, a load to the pc held in the CPU record at
  // that moment.
  record(s_mmio_trace, addr, value, width, g_debug_last_store_pc);
}

void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint32_t width) {
  if (!s_running || !s_mmio_rtrace.e) return;
  for (int i = 0; i < s_rtrace_range_count; ++i) {
    if (addr >= s_rtrace_ranges[i].lo && addr < s_rtrace_ranges[i].hi) {
      const CPUState* cpu = debug_cpu_ptr;
      record(s_mmio_rtrace, addr, value, width, cpu ? cpu->pc : 0);
      // Stops at the first match, so a load covered by overlapping ranges is recorded once.
      return;
    }
  }
}

void debug_server_trace_ram_read_watch(uint32_t offset, uint32_t value, const uint8_t*) {
  // The window is tested here because the bus switch says merely that one exists. A hit goes to
  // debug_access_record, not to the load ring.
  if (offset < s_rwatch_lo || offset >= s_rwatch_hi) return;
  debug_access_record(4, offset, value, 0, 0);
}

// ---- Commands ---------------------------------------------------------------

void handle_rtrace_arm(int id, const char* req) {
  uint32_t lo = 0, hi = 0;
  if (!json_get_hex(req, "lo", &lo)) return send_err(id, "missing lo");
  if (!json_get_hex(req, "hi", &hi)) return send_err(id, "missing hi");
  if (s_rtrace_range_count >= MMIO_RTRACE_MAX_RANGES) return send_err(id, "max ranges reached");
  // Slots are handed out in order and no command here gives one back; the next io_trace_start cuts
  // the table to its two defaults.
  const int slot = s_rtrace_range_count++;
  s_rtrace_ranges[slot] = TraceRange{lo, hi};
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo, hi);
}

void handle_rtrace_ranges(int id, const char*) {
  // Sent in pieces, one line each; the line feeds are JSON white space.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_rtrace_range_count);
  for (int i = 0; i < s_rtrace_range_count; ++i) {
    if (i) debug_server_send_line(",");
    debug_server_send_fmt("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, s_rtrace_ranges[i].lo,
                          s_rtrace_ranges[i].hi);
  }
  debug_server_send_line("]}");
}

void handle_rtrace_stats(int id, const char*) {
  const TraceWindow w = trace_window(s_mmio_rtrace.seq, MMIO_TRACE_CAP);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,\"ranges\":%d}", id,
      static_cast<unsigned long long>(w.total), MMIO_TRACE_CAP, static_cast<unsigned long long>(w.oldest),
      static_cast<unsigned long long>(w.newest), s_rtrace_range_count);
}

void handle_rtrace_dump(int id, const char* req) { dump(s_mmio_rtrace, id, req, "rtrace not initialized"); }

void handle_rtrace_clear(int id, const char*) {
  reset(s_mmio_rtrace);
  send_ok(id);
}

void handle_mmio_dump(int id, const char* req) { dump(s_mmio_trace, id, req, "mmio trace not initialized"); }

void handle_mmio_clear(int id, const char*) {
  reset(s_mmio_trace);
  send_ok(id);
}

void handle_watch(int id, const char* req) {
  uint32_t addr = 0;
  if (!json_get_hex(req, "addr", &addr)) return send_err(id, "missing addr");
  // The first free slot is taken without looking for the same address, so watching it twice uses
  // two slots and each unwatch frees one.
  for (int i = 0; i < DEBUG_WATCHPOINTS; ++i) {
    ByteWatchpoint& w = s_watchpoints[i];
    if (w.active) continue;
    // A side-effect-free read: a client's address never reads a device.
    uint8_t b = 0;
    // If the address cannot be read, b stays 0 and becomes the starting value.
    crash_peek_guest(addr, &b, 1);
    w = ByteWatchpoint{addr, b, 1};
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, i, addr);
  }
  send_err(id, "all watchpoint slots full (max 8)");
}

void handle_unwatch(int id, const char* req) {
  uint32_t addr = 0;
  if (!json_get_hex(req, "addr", &addr)) return send_err(id, "missing addr");
  for (ByteWatchpoint& w : s_watchpoints) {
    if (w.active && w.addr == addr) {
      w.active = 0;
      return send_ok(id);
    }
  }
  send_err(id, "watchpoint not found");
}

void handle_capture_freeze(int id, const char* req) {
  const int f = json_get_int(req, "frame", -1);
  // A missing or negative frame just asks for the state; 0 removes the marker.
  if (f >= 0) g_capture_freeze_frame = static_cast<uint32_t>(f);
  const uint64_t cur = s_frame_count;
  // With the marker at 600, frame 599 reports 0 and frame 600 reports 1.
  const int frozen = g_capture_freeze_frame != 0 && cur >= g_capture_freeze_frame ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%llu,\"frozen\":%d}", id,
                        g_capture_freeze_frame, static_cast<unsigned long long>(cur), frozen);
}

}  // extern "C"
