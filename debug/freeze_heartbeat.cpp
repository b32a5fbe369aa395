// Freeze dumps (see freeze_heartbeat.h).
//
// State: the diagnostics folder and heartbeat paths (resolved at every
// freeze_heartbeat_start, or by the fatal dump when no session resolved
// them), the backend name, the paused flag, the last wedge kind, the dump
// sequence (only grows; a number is used up even by a failed dump), the
// dump-in-progress flag and the fatal-dumped flag.
// Invariants: at most one dump is being written at any time (the atomic
// exchange drops a concurrent request); the fatal dump is attempted once.
// The writer may run in a signal handler, so it formats with diag_text into
// static buffers and writes with open/write/close only.
#include "debug/freeze_heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"
#include "core/machine/fntrace.h"
#include "debug/diag_text.h"
#include "debug/guest_peek.h"
#include "devices/sio/sio.h"
#include "host/frame/sdl_presenter.h"
#include "runcode/interp_stats.h"

namespace {

constexpr uint32_t kWedgeFatal = 4;

char s_dir[1024];
char s_heartbeat_path[1100];
char s_heartbeat_tmp[1120];
char s_backend[32] = "psx-runtime";
int s_paused = 0;
uint32_t s_last_wedge_kind = 0;
uint32_t s_dump_seq = 0;
// Taken with exchange at the start of write_dump and cleared on its way out; while it is set, the
// static text buffers below belong to that one dump.
std::atomic<uint64_t> s_dump_in_progress{0};
std::atomic<int> s_fatal_dumped{0};
// Static because the writer may run in a signal handler, where a 64 KiB local could overrun a
// small stack. write_dump fills it with the head and then reuses it for the key in front of each
// ring, so the text must reach the file before the next diag_text_init.
char s_head[65536];
char s_cpu_section[6144];

// The table order is the kind numbering of the freeze policy, so kWedgeFatal (4) gives "fatal".
// The bound must grow with the table; a number beyond it reads as "unknown", the same as kind 0.
const char* wedge_name(uint32_t kind) {
  static const char* const names[] = {"unknown", "hard_freeze", "reentry_storm",
                                      "slow_frames", "fatal", "spin_freeze"};
  return kind < 6 ? names[kind] : "unknown";
}

size_t text_len(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Copies s into dst (size bytes); 0 when it does not fit.
int copy_text(char* dst, size_t size, const char* a, const char* b, const char* c) {
  DiagText t;
  diag_text_init(&t, dst, size);
  return diag_text_put(&t, a) && diag_text_put(&t, b) && diag_text_put(&t, c);
}

// Derives the folder from the executable's own location, and falls back to a path relative to the
// working directory. For "/opt/psx/run" the loop stops with slash at 9, the cut leaves "/opt/psx"
// and s_dir becomes "/opt/psx/diagnostics".
void resolve_paths() {
  char exe[1024];
  // readlink adds no terminator; the byte held back by the - 1 is where it is put below. A failure
  // returns -1 and leads to the fallback.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  int done = 0;
  if (n > 0) {
    exe[n] = '\0';
    size_t slash = static_cast<size_t>(n);
    while (slash > 0 && exe[slash - 1] != '/') --slash;
    if (slash > 1) {  // a folder other than "" or "/" alone
      exe[slash - 1] = '\0';
      // slash - 1 is the length of the folder, and 14 covers the 12 characters of "/diagnostics"
      // and the terminator with one to spare. A folder too long for s_dir takes the relative
      // fallback.
      if (slash - 1 + 14 < sizeof s_dir) done = copy_text(s_dir, sizeof s_dir, exe, "/diagnostics", "");
    }
  }
  if (!done) copy_text(s_dir, sizeof s_dir, "diagnostics", "", "");
  // The buffers widen step by step: s_dir holds at most 1023 characters, this name adds 26 and
  // ".tmp" adds 4, so 1049 and 1053 characters fit in 1100 and 1120 bytes.
  copy_text(s_heartbeat_path, sizeof s_heartbeat_path, s_dir, "/psx_freeze_heartbeat.json", "");
  copy_text(s_heartbeat_tmp, sizeof s_heartbeat_tmp, s_heartbeat_path, ".tmp", "");
}

// write may accept just part of the data, so the loop advances by what was taken. An interrupted
// call is retried; a return of 0 counts as a failure, which keeps the loop from spinning without
// progress.
bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool write_text(int fd, const char* s) { return write_all(fd, s, text_len(s)); }

struct DumpValues {
  int64_t epoch;
  uint64_t frame_count, cycle_count, total_checks, exception_entries, reentry_blocks;
  int32_t dispatch_count;
  uint32_t in_exception;
  uint16_t sio_stat, sio_ctrl;
  int32_t card_active;
  uint32_t i_stat, i_mask;
  uint32_t mc_max_state, tx_writes;
};

void put_member(DiagText* t, const char* key) {
  diag_text_put(t, "  \"");
  diag_text_put(t, key);
  diag_text_put(t, "\":");
}

// Ends with a comma, like the other member_ helpers, so another member must follow in the object.
// write_dump ends the file with the cpu section, whose last member has no comma after it.
void member_u64(DiagText* t, const char* key, uint64_t v) {
  put_member(t, key);
  diag_text_u64(t, v);
  diag_text_put(t, ",\n");
}

void member_i64(DiagText* t, const char* key, int64_t v) {
  put_member(t, key);
  diag_text_i64(t, v);
  diag_text_put(t, ",\n");
}

void member_hex32(DiagText* t, const char* key, uint32_t v) {
  put_member(t, key);
  diag_text_put(t, "\"");
  diag_text_hex32(t, v);
  diag_text_put(t, "\",\n");
}

void member_hex16(DiagText* t, const char* key, uint16_t v) {
  put_member(t, key);
  diag_text_put(t, "\"");
  diag_text_hex16(t, v);
  diag_text_put(t, "\",\n");
}

void build_head(DiagText* t, const DumpValues& v) {
  diag_text_put(t, "{\n");
  put_member(t, "backend");
  diag_text_put(t, "\"");
  diag_text_escaped(t, s_backend, sizeof s_backend, 0);
  diag_text_put(t, "\",\n");
  member_i64(t, "wall_clock_epoch", v.epoch);
  member_u64(t, "frame_count", v.frame_count);
  member_u64(t, "psx_cycle_count", v.cycle_count);
  member_hex32(t, "current_func", g_debug_current_func_addr);
  member_hex32(t, "last_store_pc", g_debug_last_store_pc);
  member_u64(t, "total_checks", v.total_checks);
  // The counter arrives signed; the cast through uint32_t keeps a count past 2^31 from being
  // sign-extended, so -1 would print as 4294967295.
  member_u64(t, "dispatch_count", static_cast<uint32_t>(v.dispatch_count));
  member_i64(t, "in_exception", static_cast<int32_t>(v.in_exception));
  member_u64(t, "exception_entries", v.exception_entries);
  member_u64(t, "exception_reentry_blocks", v.reentry_blocks);
  member_hex16(t, "sio_stat", v.sio_stat);
  member_hex16(t, "sio_ctrl", v.sio_ctrl);
  member_i64(t, "sio_card_active", v.card_active ? 1 : 0);
  member_hex32(t, "i_stat", v.i_stat);
  member_hex32(t, "i_mask", v.i_mask);
  member_i64(t, "mc_max_state", static_cast<int32_t>(v.mc_max_state));
  member_i64(t, "tx_writes", static_cast<int32_t>(v.tx_writes));
  member_u64(t, "dirty_ram_blocks", g_dirty_ram_blocks_run);
  member_u64(t, "dirty_ram_insns", g_dirty_ram_insns_run);
  member_u64(t, "dirty_pump_max_gap_insns", g_dirty_pump_max_gap_insns);
  member_u64(t, "dirty_pump_count", g_dirty_pump_count);
  member_u64(t, "tcp_send_stall_ms", debug_server_get_tcp_stall_ms());
  member_u64(t, "tcp_clients_dropped", debug_server_get_tcp_drops());
  member_u64(t, "bail_first", g_psx_bail_first);
  member_u64(t, "bail_resolved", 0);  // no resolver of native bails in this system
  member_u64(t, "bail_flattened", g_psx_bail_flattened);
  member_u64(t, "bail_anomaly", g_psx_bail_anomaly);
  member_u64(t, "present_slow_count", g_present_slow_count);
  member_i64(t, "present_vsync_disabled", g_present_vsync_disabled);
  member_u64(t, "wedge_kind", s_last_wedge_kind);
  put_member(t, "wedge_kind_name");
  diag_text_put(t, "\"");
  diag_text_put(t, wedge_name(s_last_wedge_kind));
  diag_text_put(t, "\",\n");
  // These numbers repeat the cap column of kRings in write_dump and must change with it, or the
  // file would announce limits the rings were not written with.
  diag_text_put(t,
                "  \"caps\":{\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,\"sio_pc\":65536,"
                "\"thread\":65536,\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n");
  diag_text_put(t, "  \"heartbeat_ring\":[\n  ],\n");
}

// Its 6144-byte buffer has to hold the registers, 2048 hex digits of scratchpad and the ram_peeks
// members. A null CPU record prints as zeros, so the keys stay present.
void build_cpu_section(DiagText* t) {
  const CPUState* cpu = debug_cpu_ptr;
  static const CPUState kZero{};
  const CPUState& c = cpu ? *cpu : kZero;
  const uint32_t sr = c.cop0[PSX_COP0_SR];
  diag_text_put(t, "  \"cpu\":{\"pc\":\"");
  diag_text_hex32(t, c.pc);
  diag_text_put(t, "\",\"hi\":\"");
  diag_text_hex32(t, c.hi);
  diag_text_put(t, "\",\"lo\":\"");
  diag_text_hex32(t, c.lo);
  diag_text_put(t, "\",\"sr\":\"");
  diag_text_hex32(t, sr);
  diag_text_put(t, "\",\"cause\":\"");
  diag_text_hex32(t, c.cop0[PSX_COP0_CAUSE]);
  diag_text_put(t, "\",\"epc\":\"");
  diag_text_hex32(t, c.cop0[PSX_COP0_EPC]);
  diag_text_put(t, "\",\"iec\":");
  // In the R3000 status register bit 0 is the current interrupt enable and bit 10 the mask of the
  // hardware interrupt line, so 0x00000401 gives iec 1 and im2 1.
  diag_text_u64(t, sr & 1u);
  diag_text_put(t, ",\"im2\":");
  diag_text_u64(t, (sr >> 10) & 1u);
  diag_text_put(t, ",\"gpr\":[");
  for (int i = 0; i < 32; ++i) {
    diag_text_put(t, i ? ",\"" : "\"");
    diag_text_hex32(t, c.gpr[i]);
    diag_text_put(t, "\"");
  }
  diag_text_put(t, "]}");
  diag_text_put(t, ",\n  \"scratchpad\":\"");
  uint8_t pad[1024];
  // All 1024 bytes or nothing: the section must not end mid-string.
  if (crash_peek_guest(0x1F800000u, pad, sizeof pad) == sizeof pad && t->len + 2 * sizeof pad + 1 < t->cap)
    diag_text_hex_bytes(t, pad, sizeof pad);
  diag_text_put(t, "\"");
  diag_text_put(t, ",\n  \"ram_peeks\":{");
  guest_peek_members(t, cpu);
  diag_text_put(t, "}");
}

// The order of output is head, rings, main_stack and then the cpu section, which comes last in the
// object. Each exit after the exchange must clear the flag, or later dumps would be dropped for
// the rest of the process.
void write_dump(const DumpValues& v) {
  if (s_dump_in_progress.exchange(1)) return;
  mkdir(s_dir, 0755);
  const uint32_t seq = s_dump_seq++;
  char name[128];
  char path[1200];
  if (!freeze_dump_format_path(name, sizeof name, s_backend, v.epoch, seq) ||
      !copy_text(path, sizeof path, s_dir, "/", name)) {
    s_dump_in_progress.store(0);
    return;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    s_dump_in_progress.store(0);
    return;
  }
  DiagText t;
  diag_text_init(&t, s_head, sizeof s_head);
  build_head(&t, v);
  bool ok = write_all(fd, t.buf, t.len);
  struct Ring {
    const char* key;
    int (*writer)(int, uint32_t);
    uint32_t cap;
  };
  static const Ring kRings[] = {
      {"wtrace_all", debug_server_freeze_dump_wtrace_all_json, 262144},
      {"wtrace", debug_server_freeze_dump_wtrace_json, 65536},
      {"frame_history", debug_server_freeze_dump_frame_history_json, 3600},
      {"sio_pc_trace", debug_server_freeze_dump_sio_pc_json, 65536},
      {"thread_trace", debug_server_freeze_dump_thread_trace_json, 65536},
      {"restore_trace", debug_server_freeze_dump_restore_trace_json, 65536},
      {"fn_entry", debug_server_freeze_dump_fn_entry_json, 65536},
      {"dirty_block", debug_server_freeze_dump_dirty_block_json, 262144},
  };
  // A failed write makes ok false, and the && tests then skip further output while the loop runs
  // out; the partial file is removed at the end.
  for (const Ring& r : kRings) {
    diag_text_init(&t, s_head, sizeof s_head);
    diag_text_put(&t, "  \"");
    diag_text_put(&t, r.key);
    diag_text_put(&t, "\":");
    ok = ok && write_all(fd, t.buf, t.len);
    // The writer sends its array straight to fd, so the key must already have been written and not
    // merely sit in t.
    ok = ok && r.writer(fd, r.cap) == 0;
    ok = ok && write_text(fd, ",\n");
  }
  ok = ok && write_text(fd, "  \"main_stack\":[]\n,\n");
  diag_text_init(&t, s_cpu_section, sizeof s_cpu_section);
  build_cpu_section(&t);
  ok = ok && write_all(fd, t.buf, t.len);
  ok = ok && write_text(fd, "\n}\n");
  // A write error can surface as late as close, so that also fails the dump, and a cut-off file
  // that would not parse is removed.
  if (close(fd) != 0) ok = false;
  if (!ok) unlink(path);
  s_dump_in_progress.store(0);
}

}  // namespace

extern "C" {

void freeze_heartbeat_start(const char* backend) {
  resolve_paths();
  if (backend && *backend) {
    size_t n = text_len(backend);
    if (n > sizeof s_backend - 1) n = sizeof s_backend - 1;
    for (size_t i = 0; i < n; ++i) s_backend[i] = backend[i];
    s_backend[n] = '\0';
  }
}

void freeze_heartbeat_set_paused(int paused) { s_paused = paused != 0; }

const char* freeze_heartbeat_dir(void) { return s_dir; }

// With backend "psx-runtime", epoch 1700000000 and seq 0 the result is
// "psx_freeze_dump_psx-runtime_1700000000_0.json". The seq keeps two dumps of the same second
// apart.
int freeze_dump_format_path(char* buf, size_t size, const char* backend, long long epoch, uint32_t seq) {
  if (!buf || !backend || !size) return 0;
  DiagText t;
  diag_text_init(&t, buf, size);
  const int fits = diag_text_put(&t, "psx_freeze_dump_") && diag_text_put(&t, backend) &&
                   diag_text_put(&t, "_") && diag_text_i64(&t, epoch) && diag_text_put(&t, "_") &&
                   diag_text_u64(&t, seq) && diag_text_put(&t, ".json");
  if (!fits) buf[0] = '\0';
  return fits && t.len > 0;
}

void freeze_heartbeat_fatal_dump(const char*) {
  // The flag is taken before any work, so a crash signal raised while the dump is being written
  // returns here instead of starting it over.
  if (s_fatal_dumped.exchange(1)) return;
  // A fatal end before any session started the heartbeat: resolve the
  // folder now rather than writing to "/".
  if (!s_dir[0]) resolve_paths();
  DumpValues v{};
  uint32_t cooldown = 0;
  psx_get_freeze_diag(&v.total_checks, &v.dispatch_count, &v.in_exception, &cooldown,
                      &v.exception_entries, &v.reentry_blocks);
  int32_t irq_pending = 0, countdown = 0;
  sio_get_freeze_diag(&irq_pending, &countdown, &v.sio_stat, &v.sio_ctrl, &v.card_active);
  // Must precede write_dump, since build_head prints the kind from this global and not from v.
  s_last_wedge_kind = kWedgeFatal;
  v.tx_writes = sio_get_tx_writes();
  v.mc_max_state = sio_get_mc_max_state();
  v.i_mask = psx_i_mask;
  v.i_stat = psx_i_stat;
  v.cycle_count = psx_get_cycle_count();
  v.frame_count = s_frame_count;
  v.epoch = static_cast<int64_t>(time(nullptr));
  write_dump(v);
}

}  // extern "C"
