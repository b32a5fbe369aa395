// Crash and exit handlers, the run report, the fatal halt and the
// crash-trace rings (see crash_trace.h).
//
// State, all static and never allocated: the exit origin (a pointer to a
// text that lives for the run), the first fatal reason, the halted flag,
// the soft-stop request and whether a session's frame loop is running, the
// signal reason text, the 8 MiB report buffer, the unknown-dispatch,
// dispatch and BIOS-call rings with their distinct tables.
// Invariants: the report is formatted into the static buffer by
// diag_text (never stdio) and written with open/write/close to a temporary
// renamed over the last report, so it may be written from a signal handler
// (the crash handlers run on their own static stack); on that path the JSON
// pieces of other components are left out. The fatal reason and halted flag are set once.
// The rings have one writer (the emulation thread).
#include "debug/crash_trace.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/util/big_table.h"
#include "core/machine/interrupts.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"
#include "debug/diag_text.h"
#include "debug/freeze_heartbeat.h"
#include "debug/guest_peek.h"
#include "devices/cdrom/netplay_calls.h"
#include "host/startup/front_calls.h"
#include "host/frame/present_ring.h"
#include "runcode/code_provider.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_loader.h"

#ifndef PSX_BUILD_REVISION
#define PSX_BUILD_REVISION "unknown"
#endif

extern "C" {

uint64_t g_unknown_dispatch_seq = 0;
UnknownDispatchDistinct g_unknown_dispatch_distinct[CRASH_TRACE_UNKNOWN_DISTINCT];
uint32_t g_unknown_dispatch_distinct_count = 0;
uint32_t g_dispatch_ring[CRASH_TRACE_RING_SIZE];
uint64_t g_bioscall_seq = 0;
BiosCallDistinct g_bioscall_distinct[CRASH_TRACE_BIOS_DISTINCT];
uint32_t g_bioscall_distinct_count = 0;
uint32_t g_psx_recent_fn[64];
uint32_t g_psx_recent_fn_i = 0;
uint32_t g_psx_recursion_func = 0;
const char* g_psx_fatal_reason = nullptr;
volatile sig_atomic_t g_psx_soft_stop = 0;

}  // extern "C"

BigTable<UnknownDispatchEntry, CRASH_TRACE_RING_SIZE> g_unknown_dispatch_ring("unknown dispatch ring");
BigTable<BiosCallRecord, CRASH_TRACE_RING_SIZE> g_bioscall_ring("bios call ring");

namespace {

const char* volatile s_exit_origin = "unknown";
volatile sig_atomic_t s_halted = 0;
volatile sig_atomic_t s_session_playing = 0;
// Set on the way out of a signal handler: the report then leaves out what
// other components would format with stdio or locks.
volatile sig_atomic_t s_in_signal = 0;
char s_signal_reason[64];
// Mapped at start-up (never in a handler), outside the data segment.
BigTable<char, (8u << 20)> s_report("crash report");
char s_stack_profile[24576];

constexpr uint32_t kRingMask = CRASH_TRACE_RING_SIZE - 1;
constexpr const char* kBuild = PSX_BUILD_REVISION " (" __DATE__ " " __TIME__ ")";

void key(DiagText* t, const char* indent, const char* name) {
  diag_text_put(t, indent);
  diag_text_put(t, "\"");
  diag_text_put(t, name);
  diag_text_put(t, "\": ");
}

void m_u64(DiagText* t, const char* indent, const char* name, uint64_t v, bool last = false) {
  key(t, indent, name);
  diag_text_u64(t, v);
  diag_text_put(t, last ? "\n" : ",\n");
}

void m_i64(DiagText* t, const char* indent, const char* name, int64_t v) {
  key(t, indent, name);
  diag_text_i64(t, v);
  diag_text_put(t, ",\n");
}

void m_hex(DiagText* t, const char* indent, const char* name, uint32_t v, bool last = false) {
  key(t, indent, name);
  diag_text_put(t, "\"");
  diag_text_hex32(t, v);
  diag_text_put(t, last ? "\"\n" : "\",\n");
}

void m_text(DiagText* t, const char* indent, const char* name, const char* v) {
  key(t, indent, name);
  diag_text_put(t, "\"");
  diag_text_put(t, v);
  diag_text_put(t, "\",\n");
}

void put_cpu(DiagText* t, const CPUState* cpu) {
  if (!cpu) {
    diag_text_put(t, "  \"cpu\": null,\n");
    return;
  }
  const uint32_t sr = cpu->cop0[PSX_COP0_SR];
  diag_text_put(t, "  \"cpu\": {\n");
  m_hex(t, "    ", "pc", cpu->pc);
  m_hex(t, "    ", "hi", cpu->hi);
  m_hex(t, "    ", "lo", cpu->lo);
  m_hex(t, "    ", "sr", sr);
  m_hex(t, "    ", "cause", cpu->cop0[PSX_COP0_CAUSE]);
  m_hex(t, "    ", "epc", cpu->cop0[PSX_COP0_EPC]);
  m_u64(t, "    ", "iec", sr & 1u);
  m_u64(t, "    ", "im2", (sr >> 10) & 1u);
  key(t, "    ", "gpr");
  diag_text_put(t, "[");
  for (int i = 0; i < 32; ++i) {
    diag_text_put(t, i ? ", \"" : "\"");
    diag_text_hex32(t, cpu->gpr[i]);
    diag_text_put(t, "\"");
  }
  diag_text_put(t, "]\n  },\n");
}

void put_ram_peeks(DiagText* t, const CPUState* cpu) {
  diag_text_put(t, "  \"ram_peeks\": {");
  guest_peek_members(t, cpu);
  diag_text_put(t, ",");
  uint8_t pad[1024];
  if (crash_peek_guest(0x1F800000u, pad, sizeof pad) == sizeof pad)
    guest_peek_member(t, "scratchpad", 0x1F800000u, sizeof pad);
  else
    diag_text_put(t, "\"scratchpad\":{\"addr\":\"0x1F800000\",\"len\":0,\"hex\":\"\"}");
  diag_text_put(t, "},\n");
}

void put_overlay_loader(DiagText* t) {
  // The loader's getters read plain counters (no lock, no allocation), so
  // the signal handler may call them too.
  const uint32_t inprogress = overlay_loader_get_inprogress();
  const int frozen = overlay_loader_load_frozen();
  const int resim = s_in_signal ? 0 : psx_netplay_is_resimulating();
  int32_t active = 0, valid = 0, examined = 0, found = 0;
  uint32_t last_crc = 0;
  overlay_loader_get_status(&active, &valid, &examined, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &last_crc,
                            &found);
  int32_t loads = 0, invalidations = 0, retired = 0, reloaded = 0, revalidations = 0;
  uint64_t native = 0, interp = 0, stale = 0;
  overlay_loader_get_counters(&loads, &invalidations, &retired, &native, &interp, &stale, nullptr, nullptr, nullptr,
                              &reloaded, &revalidations);
  diag_text_put(t, "  \"overlay_loader\": {\n");
  m_u64(t, "    ", "inprogress", inprogress);
  m_u64(t, "    ", "load_freeze", frozen ? 1 : 0);
  m_u64(t, "    ", "resimulating", resim ? 1 : 0);
  m_u64(t, "    ", "loads_allowed", !frozen && !resim ? 1 : 0);
  m_i64(t, "    ", "active", active);
  m_i64(t, "    ", "valid_count", valid);
  m_i64(t, "    ", "registered", overlay_loader_registered_count());
  m_i64(t, "    ", "regions_checked", examined);
  m_hex(t, "    ", "last_crc", last_crc);
  m_i64(t, "    ", "last_file_found", found);
  m_u64(t, "    ", "loads", static_cast<uint32_t>(loads));
  m_u64(t, "    ", "invalidations", static_cast<uint32_t>(invalidations));
  m_u64(t, "    ", "revalidations", static_cast<uint32_t>(revalidations));
  m_u64(t, "    ", "stale_blocked", stale);
  m_u64(t, "    ", "disp_native", native);
  m_u64(t, "    ", "disp_interp", interp, true);
  diag_text_put(t, "  },\n");
}

void put_recent_fn(DiagText* t) {
  const uint32_t total = g_psx_recent_fn_i;
  const uint32_t count = total < 64 ? total : 64;
  diag_text_put(t, "  \"recent_fn\": {\n");
  m_u64(t, "    ", "total", total);
  m_u64(t, "    ", "count", count);
  key(t, "    ", "addrs");
  diag_text_put(t, "[");
  for (uint32_t i = 0; i < count; ++i) {
    diag_text_put(t, i ? ", \"" : "\"");
    diag_text_hex32(t, g_psx_recent_fn[(total - count + i) % 64]);
    diag_text_put(t, "\"");
  }
  diag_text_put(t, "]\n  },\n");
}

void put_unknown_tail(DiagText* t) {
  const uint64_t total = g_unknown_dispatch_seq;
  const uint64_t count = total < 50 ? total : 50;
  diag_text_put(t, "  \"unknown_dispatch_tail\": {\n");
  m_u64(t, "    ", "total", total);
  m_u64(t, "    ", "count", count);
  key(t, "    ", "entries");
  diag_text_put(t, "[");
  for (uint64_t i = 0; i < count; ++i) {
    const UnknownDispatchEntry& e = g_unknown_dispatch_ring[(total - count + i) & kRingMask];
    diag_text_put(t, i ? ", {\"seq\": " : "{\"seq\": ");
    diag_text_u64(t, e.seq);
    const struct {
      const char* name;
      uint32_t v;
    } regs[] = {{"addr", e.addr}, {"phys", e.phys}, {"ra", e.ra}, {"a0", e.a0}, {"a1", e.a1}};
    for (const auto& r : regs) {
      diag_text_put(t, ", \"");
      diag_text_put(t, r.name);
      diag_text_put(t, "\": \"");
      diag_text_hex32(t, r.v);
      diag_text_put(t, "\"");
    }
    diag_text_put(t, ", \"frame\": ");
    diag_text_u64(t, e.frame);
    diag_text_put(t, "}");
  }
  diag_text_put(t, "]\n  },\n");
}

void put_piece(DiagText* t, int (*writer)(char*, int), const char* name) {
  const int n = writer(s_stack_profile, static_cast<int>(sizeof s_stack_profile));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof s_stack_profile) return;
  key(t, "  ", name);
  if (!diag_text_put_n(t, s_stack_profile, static_cast<size_t>(n))) return;
  diag_text_put(t, ",\n");
}

void build_report(DiagText* t, const char* reason) {
  diag_text_put(t, "{\n");
  key(t, "  ", "reason");
  diag_text_put(t, "\"");
  const size_t before = t->len;
  diag_text_escaped(t, reason, 382, 0);
  if (t->len == before) diag_text_put(t, "(unknown)");
  diag_text_put(t, "\",\n");
  m_text(t, "  ", "exit_origin", s_exit_origin);
  const char* degraded = autocompile_degraded_reason();
  m_u64(t, "  ", "autocompile_degraded", degraded ? 1 : 0);
  key(t, "  ", "autocompile_degraded_reason");
  diag_text_put(t, "\"");
  if (degraded) diag_text_escaped(t, degraded, 638, 1);
  diag_text_put(t, "\",\n");
  m_text(t, "  ", "build", kBuild);
  key(t, "  ", "timestamp");
  diag_text_put(t, "\"");
  diag_text_utc(t, static_cast<int64_t>(time(nullptr)));
  diag_text_put(t, "\",\n");
  m_u64(t, "  ", "frame", s_frame_count);
  m_i64(t, "  ", "dispatch_depth", g_psx_dispatch_depth);
  m_hex(t, "  ", "last_func_addr", g_debug_current_func_addr);
  m_hex(t, "  ", "last_store_pc", g_debug_last_store_pc);

  diag_text_put(t, "  \"interp_unsupported\": {\n");
  m_u64(t, "    ", "midblock_count", g_dirty_ram_unsupported_midblock);
  m_hex(t, "    ", "pc", g_dirty_ram_last_unsupported_pc);
  m_hex(t, "    ", "insn", g_dirty_ram_last_unsupported_insn);
  key(t, "    ", "reason");
  diag_text_put(t, "\"");
  const char* why = g_dirty_ram_last_unsupported_reason;
  diag_text_escaped(t, why ? why : "(none)", 382, 0);
  diag_text_put(t, "\",\n");
  m_hex(t, "    ", "block_entry", g_dirty_ram_last_unsupported_entry);
  m_hex(t, "    ", "entry_ra", g_dirty_ram_last_unsupported_entry_ra);
  m_hex(t, "    ", "entry_sp", g_dirty_ram_last_unsupported_entry_sp);
  m_u64(t, "    ", "insns_into_block", g_dirty_ram_last_unsupported_insns, true);
  diag_text_put(t, "  },\n");

  const CPUState* cpu = debug_cpu_ptr;
  put_cpu(t, cpu);
  put_ram_peeks(t, cpu);
  put_overlay_loader(t);
  m_hex(t, "  ", "recursion_func", g_psx_recursion_func);
  put_recent_fn(t);
  // Other components' pieces use stdio and their own state: never from a
  // signal handler.
  if (!s_in_signal) {
    // The interpreter's entry-site members come whole, each with its comma.
    const int n = dirty_ram_re954_json(s_stack_profile, static_cast<int>(sizeof s_stack_profile));
    if (n > 0 && static_cast<size_t>(n) < sizeof s_stack_profile)
      diag_text_put_n(t, s_stack_profile, static_cast<size_t>(n));
    put_piece(t, stack_profile_json, "stack_profile");
    put_piece(t, dirty_ram_xprobe_json, "xprobe");
  }
  diag_text_put(t, "  \"dispatch_tail\": {\n");
  m_u64(t, "    ", "total", crash_trace_dispatch_seq_get());
  m_u64(t, "    ", "count", 0);
  diag_text_put(t, "    \"addrs\": []\n  },\n");
  put_unknown_tail(t);
  // The interpreter keeps no dirty-block log in this system.
  diag_text_put(t, "  \"dirty_block_tail\": {\n    \"total\": 0,\n    \"count\": 0,\n    \"entries\": []\n  }\n");
  // The closing brace always fits: the buffer keeps room for it.
  if (!diag_text_put(t, "}\n")) {
    t->len = t->cap > 3 ? t->cap - 3 : 0;
    diag_text_put(t, "}\n");
  }
}

void write_report(const char* reason) {
  DiagText t;
  diag_text_init(&t, s_report.data(), s_report.bytes());
  build_report(&t, reason);
  // Through a temporary beside it: a write that fails (a full disk, a
  // second crash inside this one) leaves the previous report whole.
  diag_write_file_replace("psx_last_run_report.json", "psx_last_run_report.json.tmp", t.buf, t.len);
}

// The crash handlers run on a stack of their own, so a stack overflow still
// writes its report.
alignas(16) char s_signal_stack[256 * 1024];

void format_signal_reason(int sig) {
  DiagText t;
  diag_text_init(&t, s_signal_reason, sizeof s_signal_reason);
  diag_text_put(&t, "signal_");
  diag_text_i64(&t, sig);
}

extern "C" void psx_signal_handler(int sig) {
  s_in_signal = 1;
  format_signal_reason(sig);
  write_report(s_signal_reason);
  if (!g_psx_fatal_reason) g_psx_fatal_reason = s_signal_reason;
  freeze_heartbeat_fatal_dump(s_signal_reason);
  signal(sig, SIG_DFL);
  raise(sig);
}

extern "C" void psx_soft_exit_handler(int sig) {
  s_exit_origin = sig == SIGINT ? "signal_sigint" : sig == SIGTERM ? "signal_sigterm" : "signal_soft";
  // While a session plays, its frame loop ends it as a window close would
  // (cards flushed on the emulation thread). A second signal, or one that
  // arrives outside a session or while halted, ends the process here.
  if (s_session_playing && !s_halted && !g_psx_soft_stop) {
    g_psx_soft_stop = sig;
    return;
  }
  s_in_signal = 1;
  if (g_psx_soft_stop) {
    // The second signal: the orderly end was asked for and has not come.
    // exit() here could wait forever on a lock the interrupted thread
    // holds (stdio, the allocator), so the report is written with what a
    // handler may call and the process ends at once.
    write_report("atexit");
    _exit(0);
  }
  exit(0);
}

void install(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

extern "C" void psx_atexit_handler(void) {
  if (!g_psx_fatal_reason) write_report("atexit");
}

}  // namespace

extern "C" {

int psx_crash_trace_install_handlers(void) {
  stack_t ss{};
  ss.ss_sp = s_signal_stack;
  ss.ss_size = sizeof s_signal_stack;
  sigaltstack(&ss, nullptr);
  // SA_NODEFER: the handler raises its signal again once it is reset.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) install(sig, psx_signal_handler, SA_ONSTACK | SA_NODEFER);
  install(SIGINT, psx_soft_exit_handler, 0);
  install(SIGTERM, psx_soft_exit_handler, 0);
  install(SIGUSR1, psx_soft_exit_handler, 0);
  install(SIGABRT, psx_signal_handler, SA_ONSTACK | SA_NODEFER);
  return atexit(psx_atexit_handler);
}

void psx_crash_trace_set_exit_origin(const char* origin) {
  if (origin) s_exit_origin = origin;
}

const char* psx_crash_trace_exit_origin(void) { return s_exit_origin; }

void psx_crash_trace_set_session_playing(int playing) { s_session_playing = playing != 0; }

// flag: kept for the callers; the report is the same either way.
void psx_crash_trace_dump(const char* reason, int) { write_report(reason); }

void psx_fatal_halt(const char* reason) {
  if (!s_halted) {
    s_halted = 1;
    g_psx_fatal_reason = reason ? reason : "(fatal)";
    write_report(g_psx_fatal_reason);
    freeze_heartbeat_fatal_dump(g_psx_fatal_reason);
  }
  int listening = 0, port = 0, error = 0;
  debug_server_get_status(&listening, &port, &error);
  if (!listening) {
    std::fprintf(stderr, "FATAL: %s\n", g_psx_fatal_reason);
    std::fflush(nullptr);
    std::exit(1);
  }
  std::fprintf(stderr,
               "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for "
               "post-mortem ring queries.\n",
               g_psx_fatal_reason, port);
  std::fflush(stderr);
  for (;;) {
    debug_server_poll();
    const struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

const char* psx_fatal_halt_reason(void) { return g_psx_fatal_reason; }

void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  const uint64_t seq = g_unknown_dispatch_seq++;
  UnknownDispatchEntry& e = g_unknown_dispatch_ring[seq & kRingMask];
  e.seq = seq;
  e.addr = addr;
  e.phys = phys;
  e.ra = ra;
  e.a0 = a0;
  e.a1 = a1;
  e.frame = static_cast<uint32_t>(s_frame_count);
  crash_trace_unknown_distinct_count(phys);
}

void crash_trace_unknown_distinct_count(uint32_t phys) {
  const uint32_t start = phys >> 2;
  for (uint32_t k = 0; k < CRASH_TRACE_UNKNOWN_DISTINCT; ++k) {
    UnknownDispatchDistinct& d = g_unknown_dispatch_distinct[(start + k) & (CRASH_TRACE_UNKNOWN_DISTINCT - 1)];
    if (d.count && d.phys == phys) {
      ++d.count;
      return;
    }
    if (!d.count) {
      d.phys = phys;
      d.count = 1;
      ++g_unknown_dispatch_distinct_count;
      return;
    }
  }
}

uint64_t crash_trace_unknown_seq_get(void) { return g_unknown_dispatch_seq; }

void crash_trace_unknown_get(UnknownDispatchEntry* out, uint32_t seq) {
  if (out) *out = g_unknown_dispatch_ring[seq & kRingMask];
}

uint64_t crash_trace_dispatch_seq_get(void) { return 0; }

uint32_t crash_trace_dispatch_ring_get(uint32_t index) { return g_dispatch_ring[index & kRingMask]; }

void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1,
                         uint32_t a2, uint32_t a3, uint32_t ra) {
  const uint64_t seq = g_bioscall_seq++;
  BiosCallRecord& r = g_bioscall_ring[seq & kRingMask];
  r.seq = seq;
  r.table = table;
  r.index = index;
  r.func = func;
  r.a0 = a0;
  r.a1 = a1;
  r.a2 = a2;
  r.a3 = a3;
  r.ra = ra;
  r.current_func = g_debug_current_func_addr;
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.in_exception = psx_get_in_exception() ? 1 : 0;
  const uint32_t h = (index * 0x9E3779B1u) ^ (table >> 2);
  for (uint32_t k = 0; k < CRASH_TRACE_BIOS_DISTINCT; ++k) {
    BiosCallDistinct& d = g_bioscall_distinct[(h + k) & (CRASH_TRACE_BIOS_DISTINCT - 1)];
    if (!d.count) {
      d.table = table;
      d.index = index;
      d.count = 1;
      ++g_bioscall_distinct_count;
      return;
    }
    if (d.table == table && d.index == index) {
      ++d.count;
      return;
    }
  }
}

}  // extern "C"
