// Netplay diagnostics (see psx_netplay_diag.h). State owned: the cached
// switches, the match summary start hands over, the open session log with
// its summary-written flag and last-record time, the Start-gesture marks,
// the SIO apply counter, the start-bisect and start-consumer counters and
// the CD bisect window. Invariants: switches are read once; the log file
// belongs to one match (a new match or shutdown closes it); the summary is
// the log's first line. Everything runs on the emulation thread.
#include "netplay/session/psx_netplay_diag.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "core/hooks/cpu_state.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/mdec.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/frame/present_hooks.h"
#include "net/ice/vnet_ice_agent.h"
#include "net/session/vnet_session.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_sched.h"

// Hooks follow one pattern: test a cached word, read the environment on first use, and return
// before any formatting when the switch is off. In these words -1 means not read yet, 0 off and 1
// on, so a hook that finds 0 costs a single compare. Pad samples flow from device to stage to tip
// to SIO, and each stage keeps its previous value so that only changes print. np_diag_env_reload
// puts the words back to -1.
int g_np_diag_log_maybe = -1;
int g_np_diag_pad_maybe = -1;
int g_np_cd_bisect_maybe = -1;

namespace {

// Relative to the working directory. make_folders creates both parent folders before the first
// open.
constexpr const char* kLogPath = "saves/netplay/net_diag.jsonl";

// Cached switches: -1 until read.
int s_pad_log = -1;
int s_pad_trace = -1;
int s_bisect = -1;
int s_bisect_spin = -1;
int s_bisect_no_gc = -1;
int s_bisect_no_tiphold = -1;
int s_bisect_no_catchup = -1;
int s_bisect_no_replay = -1;
int s_consumer = -1;
int s_delay_sync = -1;
// Zero stands for not read yet, which works because np_diag_interval_ms cannot produce 0.
uint32_t s_interval_ms = 0;

// Copy of the match settings taken at start, so the caller's strings need not outlive
// np_diag_match_started. Closing the log leaves it alone, so psx_netplay_diag_snapshot keeps
// reporting the last match.
struct Summary {
  char architecture[24];
  int seats;
  int players;
  int configured;
  char connection_mode[32];
  char lobby_url[280];
  char lobby_id[80];
  int is_host;
  int slot;
  uint32_t session_id;
  int input_delay;
  int force_input_relay;
  int ice;
  char bind[80];
  char peer[80];
  int turn_configured;
  char stun_host[140];
  unsigned stun_port;
  char turn_host[140];
  unsigned turn_port;
};
// The initialiser is positional: a field added to or moved within Summary needs the same change
// here. "off" with configured 0 is what a snapshot returns before the first match.
Summary s_sum = {"off", 0, 0, 0, "", "", "", 0, 0, 0, 0, 0, 0, "", "", 0, "", 0, "", 0};

FILE* s_log = nullptr;
bool s_summary_written = false;
// Survives np_diag_close, since the folders are shared by all matches of the process.
bool s_folders_made = false;
bool s_have_record_time = false;
uint32_t s_last_record_ms = 0;

// Start gestures of the local seat.
bool s_release_known = false;
// Tick of the last Start release, meaningful only while s_release_known is set. gesture measures
// the gap to the next press from it.
uint32_t s_release_tick = 0;
bool s_stage_press_known = false;
uint32_t s_stage_press_tick = 0;
// Pad words are active low: a clear bit is a pressed button, so 0xFFFF means nothing is held and
// 0xFFF7 means Start alone.
uint16_t s_dev_last = 0xFFFF;
bool s_dev_seen = false;
uint16_t s_tip_last = 0xFFFF;  // the previous tip sample, released until one is seen

// SIO apply counter: how often one seat's buttons were written for one tick.
struct SioApply {
  bool known;
  uint32_t tick;
  uint16_t buttons;
  uint32_t count;
};
SioApply s_sio_apply[8];

uint32_t s_bisect_n = 0;
uint32_t s_consumer_n = 0;
uint32_t s_consumer_frame = 0;
// Last Start state noted for a seat, used to drop repeats within a tick and to name the edge. The
// array below has three entries, which is why psx_start_consumer_note accepts seats 0 to 2 only.
struct ConsumerSeen {
  bool known;
  uint32_t tick;
  int start;
};
ConsumerSeen s_consumer_seen[3];

// CD bisect window.
uint32_t s_cd_lo = 150, s_cd_hi = 250, s_cd_arm_span = 48;
bool s_cd_armed = false;
uint32_t s_cd_armed_end = 0;
bool s_cd_reported = false;
uint32_t s_cd_last_reported = 0;

// Any pad line at all (pad log or pad trace): -1 until both are read, so
// the off path of every pad hook is one test of one word.

__attribute__((cold, noinline)) bool pad_lines_on() {
  // The combined word is a cache over two other caches, so anything that resets one of them must
  // reset this one too, or a switch turned on later would stay hidden behind a stored 0.
  if (g_np_diag_pad_maybe < 0) g_np_diag_pad_maybe = (np_pad_log_enabled() || np_pad_trace_enabled()) ? 1 : 0;
  return g_np_diag_pad_maybe != 0;
}
// Returns false inline for the usual off case. Both -1 and 1 go to the cold function, which reads
// the switches if that is still to be done.
inline bool pad_lines() { return __builtin_expect(g_np_diag_pad_maybe == 0, 1) ? false : pad_lines_on(); }

// Only the exact text "1" turns such a switch on; "01", "true" and "1 " all leave it off.
bool exactly_one(const char* name) {
  const char* v = getenv(name);
  return v && strcmp(v, "1") == 0;
}

// Unset and empty both count as off. Otherwise only the first character matters, so "yes" and "1"
// are on while "0" and "0.5" are off.
bool on_unless_zero(const char* name) {
  const char* v = getenv(name);
  return v && *v && *v != '0';
}

// Reads the variable once per slot and prints the message only at that first read, and only when
// the switch is on. A null message makes the switch silent.
int cached_exact(int* slot, const char* name, const char* message) {
  if (*slot < 0) {
    *slot = exactly_one(name) ? 1 : 0;
    if (*slot && message) {
      fprintf(stderr, "%s\n", message);
      fflush(stderr);
    }
  }
  return *slot;
}

// Milliseconds on the monotonic clock, cut to 32 bits, so the value wraps after about 49.7 days.
// Compare two of them by unsigned subtraction, as psx_netplay_diag_tick does, which stays right
// across the wrap.
uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

// Arrow text for the trace lines, down for a press and up for a release. It is empty when bit 3
// did not change, so it can be appended to a line without a test.
const char* start_edge(uint16_t old_b, uint16_t new_b) {
  const bool was = (old_b & 0x0008) == 0, is = (new_b & 0x0008) == 0;
  if (!was && is) return " START\xE2\x86\x93";
  if (was && !is) return " START\xE2\x86\x91";
  return "";
}

bool start_pressed(uint16_t old_b, uint16_t new_b) { return (old_b & 0x0008) && !(new_b & 0x0008); }
bool start_released(uint16_t old_b, uint16_t new_b) { return !(old_b & 0x0008) && (new_b & 0x0008); }

// The state suffix of pad-trace lines.
const char* state_suffix(char* buf, size_t cap) {
  snprintf(buf, cap, "tip_hold=%d resim=%d episode=%d D=%d", psx_netplay_rb_tip_holding() ? 1 : 0,
           psx_netplay_is_resimulating() ? 1 : 0, psx_netplay_rb_active() ? 1 : 0, psx_netplay_input_delay());
  return buf;
}

// A Start press or release of the local seat from one of the capture stages.
void gesture(const char* source, uint32_t tick, uint16_t old_b, uint16_t new_b) {
  if (start_pressed(old_b, new_b)) {
    if (s_release_known && np_pad_trace_enabled()) {
      // Unsigned on purpose: a press whose tick lies before the release wraps to a huge gap and
      // falls through both limits without a verdict.
      const uint32_t gap = tick - s_release_tick;
      char st[96];
      if (gap <= 2)
        fprintf(stderr,
                "tarnwheel: rb pad-trace VERDICT pulse src=%s sim=%u gap_after_up=%u (bounce/debounce hole "
                "\xE2\x89\xA4"
                "2) %s\n",
                source, tick, gap, state_suffix(st, sizeof st));
      else if (gap <= 60)
        fprintf(stderr,
                "tarnwheel: rb pad-trace VERDICT multipress src=%s sim=%u gap_after_up=%u (capture saw multiple "
                "Start periods) %s\n",
                source, tick, gap, state_suffix(st, sizeof st));
      // A release is used up by the first press after it, so one release cannot yield two
      // verdicts.
      s_release_known = false;
    }
    // Only the stage source records the press tick. The tip and SIO hooks compare against staged
    // presses, so a press seen only at the device must not count as one.
    if (strcmp(source, "stage") == 0) {
      s_stage_press_known = true;
      s_stage_press_tick = tick;
    }
  } else if (start_released(old_b, new_b)) {
    s_release_known = true;
    s_release_tick = tick;
  }
}

// Tries both folders until each exists, and remembers only full success, so a failure is tried
// again on the next call. The parent comes first because mkdir does not create missing parents.
bool make_folders() {
  if (s_folders_made) return true;
  for (const char* d : {"saves", "saves/netplay"})
    if (mkdir(d, 0755) != 0 && errno != EEXIST) return false;
  s_folders_made = true;
  return true;
}

// Text of a record value.
void put_text(FILE* f, const char* key, const char* value, size_t max, bool first = false) {
  char buf[600];
  np_diag_json_text(buf, sizeof buf, value ? value : "", max);
  fprintf(f, "%s\"%s\":\"%s\"", first ? "" : ",", key, buf);
}

// Pointers only, nothing copied: path may point into the stats passed to ice_view, so a view must
// not outlive them.
struct IceView {
  const char* state;
  const char* path;
  const char* nat;
};

// Turns the session's ICE numbers into the three words of a record. The order of the tests
// decides: state 5 gives "failed" even if a path is still recorded, a recorded path comes next,
// and only without one do states 3 and 4 read "unknown" and the rest "pending".
IceView ice_view(const VNetSessionStats& st, bool ice) {
  IceView v{"idle", "lan", "lan"};
  if (!ice) return v;
  v.state = vnet_ice_state_name(st.ice_state);
  if (st.ice_state == 5) {
    v.path = v.nat = "failed";
  } else if (st.path[0]) {
    v.path = st.path;
    v.nat = np_diag_ice_nat(st.path);
  } else if (st.ice_state == 3 || st.ice_state == 4) {
    v.path = v.nat = "unknown";
  } else {
    v.path = v.nat = "pending";
  }
  return v;
}

// Writes the opening record as one line. The text members rely on put_text's leading comma, so an
// unconditional member has to come first after the brace. The ICE addresses are left empty for a
// LAN match.
void write_summary(FILE* f, const VNetSessionStats& st, uint32_t t) {
  const IceView iv = ice_view(st, s_sum.ice != 0);
  fprintf(f, "{\"type\":\"summary\",\"t_ms\":%u", t);
  put_text(f, "match", s_sum.connection_mode[0] ? s_sum.connection_mode : "unknown", 31);
  put_text(f, "lobby_server", s_sum.lobby_url, 278);
  put_text(f, "lobby_id", s_sum.lobby_id, 78);
  fprintf(f, ",\"is_host\":%d,\"slot\":%d,\"session_id\":%u,\"input_delay\":%d,\"force_input_relay\":%d",
          s_sum.is_host, s_sum.slot, s_sum.session_id, s_sum.input_delay, s_sum.force_input_relay);
  put_text(f, "transport", s_sum.ice ? "ice" : "lan", 8);
  put_text(f, "bind", s_sum.bind, 78);
  put_text(f, "peer", s_sum.peer, 78);
  fprintf(f, ",\"turn_configured\":%d", s_sum.turn_configured);
  put_text(f, "stun_host", s_sum.stun_host, 138);
  fprintf(f, ",\"stun_port\":%u", s_sum.stun_port);
  put_text(f, "turn_host", s_sum.turn_host, 138);
  fprintf(f, ",\"turn_port\":%u", s_sum.turn_port);
  put_text(f, "ice_state", iv.state, 31);
  put_text(f, "ice_path", iv.path, 31);
  put_text(f, "ice_nat", iv.nat, 31);
  put_text(f, "ice_local", s_sum.ice ? st.local_addr : "", 118);
  put_text(f, "ice_remote", s_sum.ice ? st.remote_addr : "", 118);
  fputs("}\n", f);
}

// Writes one sample of the running session as a single line, without a type member, which is how a
// reader tells it from the summary.
void write_periodic(FILE* f, const VNetSessionStats& st, uint32_t t) {
  const IceView iv = ice_view(st, s_sum.ice != 0);
  const char* stall = vnet_admit_stall_name(st.stall_code);
  fprintf(f, "{\"t_ms\":%u,\"slot\":%d", t, s_sum.slot);
  put_text(f, "transport", psx_netplay_active() ? (s_sum.ice ? "ice" : "lan") : "none", 8);
  put_text(f, "ice_state", iv.state, 31);
  put_text(f, "ice_path", iv.path, 31);
  put_text(f, "ice_nat", iv.nat, 31);
  // Derived from the path word, so it is 1 only while the chosen path is "relay", not merely
  // because a TURN server is configured.
  fprintf(f, ",\"turn\":%d", strcmp(iv.path, "relay") == 0 ? 1 : 0);
  put_text(f, "ice_local", s_sum.ice ? st.local_addr : "", 118);
  put_text(f, "ice_remote", s_sum.ice ? st.remote_addr : "", 118);
  fprintf(f,
          ",\"running\":%d,\"sim_tick\":%u,\"frames_finished\":%u,\"delay\":%u",
          st.running ? 1 : 0, st.sim_tick, psx_netplay_frames_finished(), unsigned(st.delay));
  // A null or empty stall name becomes "unknown", so the member is present in each record with
  // some text.
  put_text(f, "stall", stall && *stall ? stall : "unknown", 47);
  fprintf(f,
          ",\"stall_ms\":%u,\"stall_max_ms\":%u,\"stall_streaks\":%u,\"consec_stalls\":%u,\"admit_ok\":%u,"
          "\"remote_lead\":%d,\"remote_wire\":%u,\"peer_rx_age_ms\":%llu,\"peer_gone\":%d,\"desync\":%d,"
          "\"desync_tick\":%u,\"state_busy\":%d,\"state_op\":%u,\"pkts_rx\":%u,\"input_sends\":%u,"
          "\"forged_dropped\":%llu}\n",
          st.stall_ms, st.stall_max_ms, st.stall_episodes, st.stall_count, st.admitted, st.remote_lead,
          st.remote_high_tick, (unsigned long long)st.ms_since_peer, st.bye_received ? 1 : 0, st.desync ? 1 : 0,
          st.desync_tick, st.xfer_active ? 1 : 0, unsigned(st.xfer_kind), st.msgs_received, st.input_msgs_sent,
          (unsigned long long)st.forged_dropped);
}

// Reads the switch, the optional tick range and the arming span together, once. A value such as
// "1" turns the bisect on with the default 150 to 250, while "300-400" turns it on and moves the
// window.
void read_cd_switch() {
  if (g_np_cd_bisect_maybe >= 0) return;
  const char* v = getenv("PSX_RB_CD_BISECT");
  g_np_cd_bisect_maybe = v && *v && *v != '0' ? 1 : 0;
  if (!g_np_cd_bisect_maybe) return;
  // "%u-%u": a '-' after at least one character, both numbers, end not below start.
  const char* dash = strchr(v + 1, '-');
  if (dash) {
    unsigned lo = 0, hi = 0;
    char tail = 0;
    // The extra %c catches trailing text: "300-400x" converts three items instead of two and is
    // rejected, as is a reversed range like "400-300". In both cases the default window stays.
    if (sscanf(v, "%u-%u%c", &lo, &hi, &tail) == 2 && hi >= lo) {
      s_cd_lo = lo;
      s_cd_hi = hi;
    }
  }
  if (const char* a = getenv("PSX_RB_CD_BISECT_ARM"); a && *a) {
    char* end = nullptr;
    unsigned long n = strtoul(a, &end, 10);
    // The whole text must be a decimal number from 1 to 4095, so "12x" and "0" keep the default
    // span.
    if (*end == 0 && n >= 1 && n <= 4095) s_cd_arm_span = uint32_t(n);
  }
  fprintf(stderr,
          "tarnwheel: rb CD bisect ON sim=%u..%u +arm=%u after media flush_resume (per-tick crumbs + cd-cmd "
          "ISSUE/QUEUE/DONE; diff peer lines by cyc, ignore resim=1)\n",
          s_cd_lo, s_cd_hi, s_cd_arm_span);
  fflush(stderr);
}

// True for the fixed window with both ends included, or below the armed end. The armed part has no
// lower bound, so ticks replayed from before the arming tick are inside as well.
bool cd_tick_in_window(uint32_t tick) {
  return (tick >= s_cd_lo && tick <= s_cd_hi) || (s_cd_armed && tick < s_cd_armed_end);
}

}  // namespace

// Copies text into a JSON string body, without the quotes, and always terminates it when out is
// usable. It stops at the first character that does not fit whole, so the result never ends in
// half an escape or half a UTF-8 sequence.
void np_diag_json_text(char* out, size_t cap, const char* in, size_t max) {
  if (!out || cap == 0) return;
  size_t n = 0;
  // One byte of cap is kept for the terminator. max counts output bytes, escapes included.
  const size_t limit = max < cap - 1 ? max : cap - 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in ? in : "");
  while (*p) {
    const unsigned char c = *p;
    // Control characters are dropped rather than escaped, since JSON does not allow them raw
    // inside a string.
    if (c < 32) {
      p++;
      continue;
    }
    if (c < 0x80) {
      const bool esc = c == '"' || c == '\\';
      // The escape and its character are counted together. With max 5, the input ab"cd gives
      // ab\"c: the quote takes two bytes, c fills the fifth and d ends the loop.
      if (n + (esc ? 2 : 1) > limit) break;
      if (esc) out[n++] = '\\';
      out[n++] = char(c);
      p++;
      continue;
    }
    // A multi-byte character is kept whole when it is valid UTF-8 (no
    // overlong form, no surrogate, at most U+10FFFF); otherwise its lead byte
    // is dropped so the record stays valid JSON.
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = len != 0;
    // The loop also protects the end of the input: the terminating zero is not a continuation
    // byte, so a sequence cut short fails here before anything past it is read.
    for (size_t i = 1; ok && i < len; i++) ok = (p[i] & 0xC0) == 0x80;
    if (ok && len == 3) {
      // After E0 a second byte below A0 would be an overlong form, and after ED one from A0 up
      // would encode a surrogate.
      if (c == 0xE0 && p[1] < 0xA0) ok = false;
      if (c == 0xED && p[1] >= 0xA0) ok = false;
    }
    if (ok && len == 4) {
      // After F0 a second byte below 90 would be overlong, and after F4 one from 90 up would pass
      // U+10FFFF.
      if (c == 0xF0 && p[1] < 0x90) ok = false;
      if (c == 0xF4 && p[1] >= 0x90) ok = false;
    }
    if (!ok) {
      // Only one byte is skipped. Stray continuation bytes that follow have length 0 themselves
      // and are dropped one at a time, so the scan finds the next valid lead byte.
      p++;
      continue;
    }
    if (n + len > limit) break;
    memcpy(out + n, p, len);
    n += len;
    p += len;
  }
  out[n] = 0;
}

// Turns the rate into a period once and caches it. Unset gives 500 ms, a rate of 7 gives 142 ms by
// integer division, and the limits 1 and 30 give 1000 ms and 33 ms.
uint32_t np_diag_interval_ms(void) {
  if (s_interval_ms == 0) {
    const char* v = getenv("PSX_NET_DIAG_HZ");
    if (!v || !*v) {
      s_interval_ms = 500;
    } else {
      unsigned long rate = strtoul(v, nullptr, 10);
      // Covers "0" as well as text that is not a number, both of which parse as 0 and would
      // otherwise divide by zero.
      if (rate == 0) rate = 1;
      if (rate > 30) rate = 30;
      s_interval_ms = uint32_t(1000 / rate);
    }
  }
  return s_interval_ms;
}

// Closes the previous match's log first, so its records cannot mix with the new summary. A null
// match does only that and leaves the old summary fields in place. The file itself is opened
// later, by psx_netplay_diag_tick.
void np_diag_match_started(const NpDiagMatch* m) {
  np_diag_close();
  if (!m) return;
  // Cuts to the field size and always terminates; a null source becomes an empty string.
  auto copy = [](char* dst, size_t cap, const char* src) {
    size_t n = src ? strnlen(src, cap - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
  };
  copy(s_sum.architecture, sizeof s_sum.architecture, m->architecture ? m->architecture : "p2p");
  s_sum.seats = m->seats;
  s_sum.players = m->players;
  s_sum.configured = 1;
  copy(s_sum.connection_mode, sizeof s_sum.connection_mode, m->connection_mode);
  copy(s_sum.lobby_url, sizeof s_sum.lobby_url, m->lobby_url);
  copy(s_sum.lobby_id, sizeof s_sum.lobby_id, m->lobby_id);
  s_sum.is_host = m->is_host;
  s_sum.slot = m->slot;
  s_sum.session_id = m->session_id;
  s_sum.input_delay = m->input_delay;
  s_sum.force_input_relay = m->force_input_relay;
  s_sum.ice = m->ice;
  copy(s_sum.bind, sizeof s_sum.bind, m->bind);
  copy(s_sum.peer, sizeof s_sum.peer, m->peer);
  s_sum.turn_configured = m->turn_configured;
  copy(s_sum.stun_host, sizeof s_sum.stun_host, m->stun_host);
  s_sum.stun_port = m->stun_port;
  copy(s_sum.turn_host, sizeof s_sum.turn_host, m->turn_host);
  s_sum.turn_port = m->turn_port;
  // Ticks of the last match mean nothing in this one, so the apply counters and gesture marks are
  // cleared; a stale press tick could otherwise hide a tip_without_stage verdict.
  for (SioApply& a : s_sio_apply) a = SioApply{};
  s_release_known = s_stage_press_known = s_dev_seen = false;
  s_tip_last = 0xFFFF;
}

// Can be called with no log open. Clearing the summary flag makes the next record a summary again,
// and clearing the time flag stops the rate limit from using an old time.
void np_diag_close(void) {
  if (s_log) fclose(s_log);
  s_log = nullptr;
  s_summary_written = false;
  s_have_record_time = false;
}

int np_pad_log_enabled(void) {
  return cached_exact(&s_pad_log, "PSX_RB_PAD_LOG",
                      "tarnwheel: rb pad-log ON (PSX_RB_PAD_LOG=1 \xE2\x80\x94 local edges + SIO apply; Start = "
                      "bit3 \xE2\x86\x92 buttons=fff7)");
}

// Reports a change in the staged pad and passes it to gesture as the "stage" source, the one that
// sets the press tick used by the tip and SIO verdicts.
void np_pad_trace_stage(uint32_t tick, uint16_t old_b, uint16_t new_b) {
  if (!pad_lines() || !np_pad_trace_enabled() || old_b == new_b) return;
  char st[96];
  const char* e = start_edge(old_b, new_b);
  fprintf(stderr, "tarnwheel: rb pad-trace stage sim=%u buttons=%04x\xE2\x86\x92%04x latch=new%s%s %s\n", tick, old_b,
          new_b, e, "", state_suffix(st, sizeof st));
  gesture("stage", tick, old_b, new_b);
}

// Reports a live change for a tick whose input is already latched. It does not call gesture, so
// such a press counts neither as staged nor towards a verdict.
void np_pad_trace_live_only(uint32_t tick, uint16_t old_b, uint16_t new_b) {
  if (!pad_lines() || !np_pad_trace_enabled() || old_b == new_b) return;
  char st[96];
  fprintf(stderr, "tarnwheel: rb pad-trace live-only sim=%u (latched) buttons=%04x\xE2\x86\x92%04x%s%s %s\n", tick,
          old_b, new_b, start_edge(old_b, new_b), "", state_suffix(st, sizeof st));
}

// Keeps its own previous sample instead of taking one from the caller. The verdict fires when
// Start goes down here with no staged press at or before this tick: a press staged at 500 covers a
// tip at 503 but not one at 498.
void np_pad_trace_tip_produce(uint32_t tick, uint32_t wire, uint16_t buttons) {
  const uint16_t old_b = s_tip_last;
  // Stored before the switch test, so the baseline stays current while the trace is off.
  s_tip_last = buttons;
  if (!np_pad_trace_enabled() || old_b == buttons) return;
  char st[96];
  fprintf(stderr,
          "tarnwheel: rb pad-trace tip-produce sim=%u wire=%u buttons=%04x\xE2\x86\x92%04x%s%s path=replay/finish "
          "%s\n",
          tick, wire, old_b, buttons, start_edge(old_b, buttons), "", state_suffix(st, sizeof st));
  if (start_pressed(old_b, buttons) && !(s_stage_press_known && s_stage_press_tick <= tick))
    fprintf(stderr,
            "tarnwheel: rb pad-trace VERDICT tip_without_stage sim=%u (produce Start\xE2\x86\x93 with no staged "
            "Start \xE2\x80\x94 \xC2\xA7"
            "58-class bypass) %s\n",
            tick, state_suffix(st, sizeof st));
}

// Follows the buttons as they are written to a seat's SIO pad. It counts repeated writes of one
// value for one tick, logs the edge, then looks for a Start applied twice and for a Start that
// matches a staged one.
void np_pad_trace_sio(int seat, uint32_t tick, uint16_t old_b, uint16_t new_b) {
  if (!pad_lines() || seat < 0 || seat >= 8) return;
  SioApply& a = s_sio_apply[seat];
  // The same tick with the same buttons raises the count; a new tick or other buttons restart it
  // at 1. Writing fff7 twice for tick 40, each time over ffff, reaches apply_n=2 and the dup_sio
  // verdict.
  if (a.known && a.tick == tick && a.buttons == new_b) {
    if (a.count < 255) a.count++;
  } else {
    a = SioApply{true, tick, new_b, 1};
  }
  np_pad_log_edge("sio", seat, tick, old_b, new_b);
  if (!np_pad_trace_enabled()) return;
  char st[96];
  if (old_b != new_b)
    fprintf(stderr, "tarnwheel: rb pad-trace sio sim=%u slot=%d buttons=%04x\xE2\x86\x92%04x apply_n=%u%s%s %s\n",
            tick, seat, old_b, new_b, a.count, start_edge(old_b, new_b), "", state_suffix(st, sizeof st));
  if (a.count >= 2 && !(new_b & 0x0008) && start_pressed(old_b, new_b))
    fprintf(stderr,
            "tarnwheel: rb pad-trace VERDICT dup_sio slot=%d sim=%u apply_n=%u (same sim Start\xE2\x86\x93 "
            "re-applied \xE2\x80\x94 \xC2\xA7"
            "63 class) %s\n",
            seat, tick, a.count, state_suffix(st, sizeof st));
  // The order test keeps the unsigned subtraction below from wrapping.
  if (start_pressed(old_b, new_b) && s_stage_press_known && tick >= s_stage_press_tick) {
    const uint32_t delta = tick - s_stage_press_tick;
    const int d = psx_netplay_input_delay();
    // With an input delay of 3, a press staged at tick 100 and applied at 103 gives delta 3, the
    // same press seen at two stages. A delta of 0 is accepted too.
    if (delta == 0 || int(delta) == d)
      fprintf(stderr,
              "tarnwheel: rb pad-trace VERDICT sample_vs_apply stage_sim=%u sio_sim=%u delta=%u D=%d (real-delay "
              "pair \xE2\x80\x94 not a double press) %s\n",
              s_stage_press_tick, tick, delta, d, state_suffix(st, sizeof st));
  }
}

// Makes the given sample the new baseline for the device and tip stages, so the next sample is
// compared with it and not with the value from before the load. The apply counts are dropped
// because their ticks may be played again.
void np_pad_trace_reseed(uint16_t sample) {
  s_dev_last = sample;
  s_dev_seen = true;
  s_tip_last = sample;
  for (SioApply& a : s_sio_apply) a = SioApply{};
}

// Prints the pad words around a snapshot load, then reseeds. The seed is the last value applied to
// the seat, or sio if none is known, and serves only the trace line.
void np_pad_trace_snap_load(int seat, uint16_t sdl, uint16_t sample, uint16_t sio, uint16_t merged) {
  const bool known = seat >= 0 && seat < 8 && s_sio_apply[seat].known;
  const uint16_t seed = known ? s_sio_apply[seat].buttons : sio;
  if (np_pad_trace_enabled())
    fprintf(stderr,
            "tarnwheel: rb snap-load pad continuity slot=%d sdl=%04x sample=%04x seed=%04x sio=%04x merged=%04x\n",
            seat, sdl, sample, seed, sio, merged);
  // Must stay last: the reseed clears the apply records from which seed is read.
  np_pad_trace_reseed(sample);
}

// Forgets each cached switch so its next use reads the environment again and prints its message
// again if on. The CD window goes back to its defaults first, because read_cd_switch overwrites
// them only with valid values.
void np_diag_env_reload(void) {
  s_pad_log = s_pad_trace = s_bisect = s_bisect_spin = s_bisect_no_gc = s_bisect_no_tiphold = -1;
  s_bisect_no_catchup = s_bisect_no_replay = s_consumer = s_delay_sync = -1;
  s_interval_ms = 0;
  s_cd_lo = 150;
  s_cd_hi = 250;
  s_cd_arm_span = 48;
  g_np_diag_log_maybe = g_np_diag_pad_maybe = g_np_cd_bisect_maybe = -1;
}

// Clears the pad history and the armed CD window but keeps the switches, the configured CD range
// and the open log. The last reported CD tick may stay, since it is ignored while s_cd_reported is
// false.
void np_diag_cold_reset(void) {
  s_dev_last = s_tip_last = 0xFFFF;
  s_dev_seen = false;
  for (SioApply& a : s_sio_apply) a = SioApply{};
  s_release_known = s_stage_press_known = false;
  s_cd_armed = false;
  s_cd_armed_end = 0;
  s_cd_reported = false;
}

extern "C" {

// Writes at most one record per call. The first is the summary, which ignores the rate limit but
// starts its clock, so the first periodic record follows one interval later. A folder or file that
// cannot be made writes nothing and is tried again on the next call.
void psx_netplay_diag_tick(void) {
  if (__builtin_expect(g_np_diag_log_maybe == 0, 1)) return;
  if (g_np_diag_log_maybe < 0) g_np_diag_log_maybe = on_unless_zero("PSX_NET_DIAG") ? 1 : 0;
  if (!g_np_diag_log_maybe || !psx_netplay_active() || !netplay_session()) return;
  VNetSessionStats st{};
  vnet_session_get_stats(netplay_session(), &st);
  const uint32_t t = now_ms();
  if (!s_summary_written) {
    // An ICE match is summarised once its path is settled or known.
    if (s_sum.ice && !(st.ice_state == 3 || st.ice_state == 4 || st.ice_state == 5 || st.path[0])) return;
  } else if (s_have_record_time && t - s_last_record_ms < np_diag_interval_ms()) {
    return;
  }
  if (!s_log) {
    if (!make_folders()) return;
    // Opening with "w" empties the file, so it holds only the latest match that reached its first
    // record.
    s_log = fopen(kLogPath, "w");
    if (!s_log) return;
    // Line buffering hands each record to the system at its newline, so finished records survive a
    // crash of the process.
    setvbuf(s_log, nullptr, _IOLBF, 0);
    fprintf(stderr, "psx_netplay: diag writing %s (PSX_NET_DIAG_HZ interval %ums)\n", kLogPath,
            np_diag_interval_ms());
    fflush(stderr);
  }
  if (!s_summary_written) {
    write_summary(s_log, st, t);
    s_summary_written = true;
  } else {
    write_periodic(s_log, st, t);
  }
  s_last_record_ms = t;
  s_have_record_time = true;
}

// Maps the ICE candidate type of the path to the word used in the record; srflx and prflx both
// read "stun". Null or other text gives "unknown".
const char* np_diag_ice_nat(const char* path) {
  if (!path) return "unknown";
  if (!strcmp(path, "relay")) return "turn";
  if (!strcmp(path, "srflx") || !strcmp(path, "prflx")) return "stun";
  if (!strcmp(path, "host")) return "host";
  return "unknown";
}

// Each output pointer may be null. The architecture text is cut to fit size, and the return value
// is 0 until a match has been started.
int psx_netplay_diag_snapshot(char* buffer, size_t size, int* seats, int* players) {
  if (buffer && size) {
    size_t n = strnlen(s_sum.architecture, size - 1);
    memcpy(buffer, s_sum.architecture, n);
    buffer[n] = 0;
  }
  if (seats) *seats = s_sum.seats;
  if (players) *players = s_sum.players;
  return s_sum.configured;
}

int np_delay_sync_diag_enabled(void) {
  if (s_delay_sync < 0) {
    const char* a = getenv("PSX_NET_DELAY_SYNC_DIAG");
    // The specific variable wins whenever it is not empty, so "0" there turns this off even if
    // PSX_NET_STARVATION_DIAG is on.
    s_delay_sync = a && *a ? (*a != '0') : on_unless_zero("PSX_NET_STARVATION_DIAG");
  }
  return s_delay_sync;
}

int np_pad_trace_enabled(void) {
  return cached_exact(&s_pad_trace, "PSX_RB_PAD_TRACE",
                      "tarnwheel: rb pad-trace ON (PSX_RB_PAD_TRACE=1 \xE2\x80\x94 dev/stage/tip/sio + VERDICT tags "
                      "for Start doubles)");
}

// Reports changes of the raw device sample. The baseline moves only while the trace is on and a
// session exists; the first sample after a reset is compared with nothing held, so a button
// already down shows as a press.
void psx_netplay_pad_trace_dev(int device, int fallback, int sdl_start, uint16_t buttons) {
  if (!np_pad_trace_enabled() || !netplay_session()) return;
  const uint16_t old_b = s_dev_seen ? s_dev_last : 0xFFFF;
  s_dev_seen = true;
  s_dev_last = buttons;
  if (old_b == buttons) return;
  char st[96];
  fprintf(stderr,
          "tarnwheel: rb pad-trace dev sim=%u ms=%u card=%d fallback=%d sdl_start=%d start_bit=%d "
          "buttons=%04x\xE2\x86\x92%04x%s%s %s\n",
          psx_netplay_sim_tick(), now_ms(), device, fallback, sdl_start ? 1 : 0, (buttons & 0x0008) == 0 ? 1 : 0,
          old_b, buttons, start_edge(old_b, buttons), "", state_suffix(st, sizeof st));
  gesture("dev", psx_netplay_sim_tick(), old_b, buttons);
}

// Prints one edge from the named source, and for the local seat may also feed it to gesture. Edges
// named "sio" are not passed on, because they are applied input rather than a capture.
void np_pad_log_edge(const char* source, int seat, uint32_t tick, uint16_t old_b, uint16_t new_b) {
  if (!pad_lines() || old_b == new_b) return;
  const bool trace = np_pad_trace_enabled() != 0;
  if (!np_pad_log_enabled() && !trace) return;
  // Active low again: bits going from 1 to 0 are presses. From fff7 to ffbf gives press=0040 and
  // release=0008.
  const uint16_t press = uint16_t(old_b & ~new_b), release = uint16_t(new_b & ~old_b);
  fprintf(stderr, "tarnwheel: rb pad-edge %s slot=%d sim=%u buttons=%04x\xE2\x86\x92%04x press=%04x release=%04x%s%s\n",
          source ? source : "?", seat, tick, old_b, new_b, press, release, start_edge(old_b, new_b), "");
  if (trace && source && seat == psx_netplay_local_slot() &&
      (!strcmp(source, "local") || !strcmp(source, "stage") || !strcmp(source, "dev")))
    gesture(source, tick, old_b, new_b);
}

int psx_start_bisect_enabled(void) {
  return cached_exact(&s_bisect, "PSX_START_BISECT",
                      "tarnwheel: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start "
                      "sample; hold Start 1s offline + online; compare streams)");
}
int psx_start_bisect_no_gc_update_in_admit(void) {
  return cached_exact(&s_bisect_no_gc, "PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT",
                      "tarnwheel: start-bisect NO GameControllerUpdate in admit spin");
}
int psx_start_bisect_no_tiphold_capture(void) {
  return cached_exact(&s_bisect_no_tiphold, "PSX_START_BISECT_NO_TIPHOLD_CAPTURE",
                      "tarnwheel: start-bisect NO TipHold capture refresh");
}
int psx_start_bisect_no_catchup(void) {
  return cached_exact(&s_bisect_no_catchup, "PSX_START_BISECT_NO_CATCHUP", "tarnwheel: start-bisect NO catch-up budget");
}
int psx_start_bisect_no_replay_produce(void) {
  return cached_exact(&s_bisect_no_replay, "PSX_START_BISECT_NO_REPLAY_PRODUCE",
                      "tarnwheel: start-bisect NO Replay tip produce");
}
// Has no message, so turning it on prints nothing by itself.
int psx_start_bisect_spin_log(void) { return cached_exact(&s_bisect_spin, "PSX_START_BISECT_SPIN", nullptr); }

void psx_start_bisect_log(const char* source, int tick, int sdl, int cap, int deb, int sio, int latch, int tip_hold,
                          int resim) {
  if (!psx_start_bisect_enabled()) return;
  // Three-valued columns: a negative argument prints "na" for a stage the caller has no sample of.
  auto tri = [](int v) { return v < 0 ? "na" : v ? "1" : "0"; };
  fprintf(stderr,
          "tarnwheel: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
          "tip_hold=%d resim=%d\n",
          ++s_bisect_n, psx_netplay_active() ? "online" : "offline", source && *source ? source : "?", now_ms(),
          uint32_t(tick), tri(sdl), tri(cap), tri(deb), tri(sio), latch, tip_hold, resim);
}

int psx_start_consumer_enabled(void) {
  return cached_exact(&s_consumer, "PSX_START_CONSUMER",
                      "tarnwheel: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94 per-sim Start bit at SIO "
                      "apply; hold Start offline + online; compare game-visible timelines)");
}

// Counts 1, 2, 3 and so on while the switch is on. When it is off the counter stands still and 0
// is returned.
uint32_t psx_start_consumer_offline_frame(void) { return psx_start_consumer_enabled() ? ++s_consumer_frame : 0; }

// Prints Start once per seat, tick and state. A second write of the same tick is dropped if Start
// is unchanged, but a replay that changes it prints again with its edge.
void psx_start_consumer_note(int seat, uint32_t tick, uint16_t buttons) {
  if (seat < 0 || seat > 2 || !psx_start_consumer_enabled()) return;
  ConsumerSeen& s = s_consumer_seen[seat];
  const int start = (buttons & 0x0008) == 0 ? 1 : 0;
  if (s.known && s.tick == tick && s.start == start) return;
  const char* edge = !s.known || s.start == start ? "-" : start ? "\xE2\x86\x93" : "\xE2\x86\x91";
  fprintf(stderr,
          "tarnwheel: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u resim=%d\n",
          ++s_consumer_n, psx_netplay_active() ? "online" : "offline", tick, seat, start, edge, buttons, now_ms(),
          psx_netplay_is_resimulating() ? 1 : 0);
  s = ConsumerSeen{true, tick, start};
}

void np_cd_bisect_init(void) { read_cd_switch(); }

// Opens a window of span ticks from tick, or of the configured length when span is 0; arming again
// replaces the old end. Tick 1000 with span 48 sets the end to 1048, so 1047 is the last tick
// inside.
void psx_netplay_cd_bisect_arm(uint32_t tick, uint32_t span) {
  read_cd_switch();
  if (!g_np_cd_bisect_maybe) return;
  const uint32_t n = span ? span : s_cd_arm_span;
  // Held at the maximum instead of wrapping, since a wrapped end would be a small number and close
  // the window at once.
  const uint32_t end = tick > UINT32_MAX - n ? UINT32_MAX : tick + n;
  s_cd_armed = true;
  s_cd_armed_end = end;
  fprintf(stderr, "tarnwheel: rb CD bisect arm sim=%u..%u (media flush_resume)\n", tick, end);
}

int psx_netplay_cd_bisect_active(void) {
  if (__builtin_expect(g_np_cd_bisect_maybe == 0, 1)) return 0;
  read_cd_switch();
  if (!g_np_cd_bisect_maybe) return 0;
  // Without a session there is no tick to compare, so only an armed window or one that starts at 0
  // counts as active.
  if (!netplay_session()) return s_cd_lo == 0 || s_cd_armed ? 1 : 0;
  return cd_tick_in_window(psx_netplay_sim_tick()) ? 1 : 0;
}

// Prints one line of CD, MDEC and timing state for a tick inside the window. It needs the bound
// CPU record and does nothing until there is one.
void np_cd_bisect_tick(uint32_t tick) {
  if (__builtin_expect(g_np_cd_bisect_maybe == 0, 1)) return;
  read_cd_switch();
  if (!g_np_cd_bisect_maybe) return;
  CPUState* cpu = psx_netplay_cpu();
  if (!cpu || !cd_tick_in_window(tick)) return;
  // Only the last reported tick is remembered, so a repeated call for it is silent while a replay
  // that goes back to earlier ticks prints them again.
  if (s_cd_reported && s_cd_last_reported == tick) return;
  s_cd_reported = true;
  s_cd_last_reported = tick;
  CdromDebugSnapshot cd{};
  cdrom_debug_snapshot(&cd);
  MdecDebugState md{};
  mdec_debug_get_state(&md);
  uint32_t parts[6] = {0, 0, 0, 0, 0, 0};
  netplay_core_digest_parts(cpu, parts);
  // May be negative, and is printed as 0 then, because the unsigned format would show a huge
  // number.
  const int64_t age = mdec_color_age_cycles();
  fprintf(stderr,
          "tarnwheel: rb cd-bisect sim=%u cyc=%llu csv=%u pc=%08x i_stat=%08x clk=%08x cd=%08x rd=%d reading=%d "
          "present_d=%d pend=%d/%d pend_cmd=%02x div=%d lba=%d rMSF=%02d:%02d:%02d mode=%02x irq_f=%02x irq_e=%02x "
          "sec_av=%d sec_pos=%d mdec_age=%llu mdec_busy=%u in=%u out=%u/%u depth24=%d xa=%d fmv_pend=%d\n",
          tick, (unsigned long long)psx_get_cycle_count(), interrupts_get_cycles_since_vblank(), cpu->pc, cd.i_stat,
          parts[1], netplay_cdrom_digest(), cd.read_delay, cd.reading, cd.present_left, cd.pending_active,
          cd.pending_left, cd.pending_cmd, cd.speed_divisor, cd.last_sector_lba, cd.read_min, cd.read_sec,
          cd.read_sect, cd.mode_reg, cd.irq_flag, cd.irq_enable, cd.sector_available, cd.sector_pos,
          (unsigned long long)(age < 0 ? 0 : age), md.busy, md.input_count, md.output_pos, md.output_size,
          gpu_display_is_depth24(), (cd.mode_reg & 0x40) ? 1 : 0, cd.pending_dataready);
}

}  // extern "C"
