// Debug commands over the interpreter's newest-record logs (block, flow,
// instruction) and their file dumps, the execution probe's watch list, arm
// and report, and the two load/store lockstep comparisons.
//
// State: none of its own; the logs, the probe and the lockstep windows
// belong to the interpreter. Emulation thread only.
// Invariants: every reply is one line beginning with "id" and "ok"; the
// dump files are written only under the working folder; a report a getter
// leaves empty is embedded as null, so the reply always parses.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_commands.h"
#include "debug/debug_path.h"
#include "debug/debug_request.h"
#include "debug/debug_server.h"
#include "debug/reply_text.h"
#include "runcode/interp_stats.h"
#include "runcode/ls_shadow.h"

namespace {

// Turns the interpreter's logs and reports into JSON replies or files. Each log read here is a
// single record, the newest, so an entries list has one element or none, and a sequence number of
// zero means there is no record to show. The block and flow commands pass their record and a field
// writer to one filtering template, while the instruction command does its own filtering. The file
// commands share a second template that applies no filter. The lockstep commands apply their
// settings first and then embed the report, so the reply is taken after the change.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The message goes between the quotes unescaped, so it must contain no quote, backslash or control
// character.
void reply_err(int id, const char* msg) { debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, msg); }

// An address argument given as text: hexadecimal, "0x" optional.
uint32_t hex_or(const char* req, const char* key, uint32_t def) {
  uint32_t v = def;
  // The parsed value counts only when the parser reports success; otherwise the default is
  // returned, whatever was left in v.
  return json_get_hex(req, key, &v) ? v : def;
}

// Sends a reply text held in a heap buffer of cap bytes, or "oom".
struct HeapReply {
  // Owned from open to send, or to the destructor if send is never reached. Sending clears the
  // pointer, so the destructor's free then does nothing. A second send would have no text to pass
  // on, and a copy of the struct would free the same buffer twice.
  char* buf = nullptr;
  ReplyText t{};
  bool open(size_t cap) {
    buf = static_cast<char*>(std::malloc(cap));
    if (!buf) return false;
    buf[0] = '\0';
    t = ReplyText{buf, cap, 0};
    return true;
  }
  void send() {
    debug_server_send_line(buf);
    std::free(buf);
    buf = nullptr;
  }
  ~HeapReply() { std::free(buf); }
};

void put_block(ReplyText* t, const DirtyBlockLogRecord& e) {
  t->put("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
         "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u}",
         ull(e.seq), e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.sp, e.t0, e.t1, e.t2, e.frame);
}

void put_flow(ReplyText* t, const DirtyFlowLogRecord& e) {
  t->put("{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
         "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
         ull(e.seq), e.pc, e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.sp, e.frame);
}

// The two target-filtered logs share their reply frame.
template <typename Rec, typename Put>
void target_log(int id, const char* req, uint64_t total, const Rec& newest, Put put) {
  const uint32_t lo = hex_or(req, "target_lo", 0), hi = hex_or(req, "target_hi", 0xFFFFFFFFu);
  HeapReply r;
  if (!r.open(4096)) return reply_err(id, "oom");
  const unsigned available = total ? 1u : 0u;
  r.t.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\","
          "\"entries\":[",
          id, ull(total), available, lo, hi);
  // The range includes target_lo and excludes target_hi: for a record at 0x80010000, lo 0x80010000
  // with hi 0x80010004 shows it, while lo and hi both 0x80010000 show nothing. A record that is
  // filtered out still counts as available, with emitted at 0.
  const bool emit = available && newest.target >= lo && newest.target < hi;
  if (emit) put(&r.t, newest);
  r.t.put("],\"emitted\":%d}", emit ? 1 : 0);
  r.send();
}

// Writes "[", the newest record when there is one, "]" and a line break.
template <typename Write>
void dump_file(int id, const char* req, const char* def, uint64_t total, Write write_record) {
  char path[512];
  if (!json_get_str(req, "path", path, sizeof path)) std::snprintf(path, sizeof path, "%s", def);
  DebugOutFile out;
  const char* refused = nullptr;
  // A refusal comes with its own reason when there is one; the general text covers the case where
  // none was set.
  if (!debug_out_create(path, &out, &refused)) return reply_err(id, refused ? refused : "open failed");
  FILE* f = debug_out_stdio(&out);
  if (!f) {
    debug_out_discard(&out);
    return reply_err(id, "open failed");
  }
  std::fputs("[", f);
  if (total) write_record(f);
  std::fputs("]\n", f);
  // Stdio buffers the text, so a write can fail as late as this close. Success is therefore
  // reported only after it, and a failed close discards the file.
  const bool ok = std::fclose(f) == 0;
  if (!ok) {
    debug_out_discard(&out);
    return reply_err(id, "open failed");
  }
  debug_out_close(&out);
  char esc[2300];
  json_escape_string(esc, sizeof esc, out.path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, esc, total ? 1 : 0);
}

// A getter's report embedded as the value of one member.
void embed_report(int id, const char* member, int size, int32_t (*get)(char*, int32_t)) {
  HeapReply r;
  // The extra 128 bytes are 64 in front of the report for the reply's head and 64 behind it for
  // the closing text. The longest head built here, lockstep_func with an 11-character id, takes 44
  // characters and so fits its part.
  if (!r.open(static_cast<size_t>(size) + 128)) return reply_err(id, "oom");
  char* body = r.buf + 64;
  body[0] = '\0';
  get(body, size);
  char head[64];
  std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"%s\":", id, member);
  const size_t hl = std::strlen(head), bl = std::strlen(body);
  // The report is written at offset 64 before the head's length is known, then moved down to meet
  // it. With id 7 and xprobe the head is 27 characters, so the report moves from 64 to 27. The two
  // ranges can overlap, which memcpy does not allow.
  std::memmove(r.buf + hl, body, bl);
  std::memcpy(r.buf, head, hl);
  std::snprintf(r.buf + hl + bl, 64, "%s}", bl ? "" : "null");
  r.send();
}

}  // namespace

extern "C" {

void handle_dirty_block_log(int id, const char* req) {
  target_log(id, req, g_dirty_ram_block_log_seq, g_dirty_ram_block_log, put_block);
}

void handle_dirty_flow_log(int id, const char* req) {
  target_log(id, req, g_dirty_ram_flow_log_seq, g_dirty_ram_flow_log, put_flow);
}

void handle_dirty_insn_log(int id, const char* req) {
  const uint32_t lo = hex_or(req, "pc_lo", 0), hi = hex_or(req, "pc_hi", 0xFFFFFFFFu);
  const int changed_only = json_get_int(req, "changed_only", 0) != 0;
  const uint64_t total = g_dirty_ram_insn_log_seq;
  const DirtyInsnLogRecord& e = g_dirty_ram_insn_log;
  HeapReply r;
  if (!r.open(4096)) return reply_err(id, "oom");
  r.t.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
          "\"changed_only\":%d,\"entries\":[",
          id, ull(total), total ? 1 : 0, lo, hi, changed_only);
  // With changed_only set, the record must also have altered s0: 5 before and 5 after is withheld.
  // The pc range excludes its upper end.
  const bool emit = total && e.pc >= lo && e.pc < hi && (!changed_only || e.before_s0 != e.after_s0);
  if (emit)
    r.t.put("{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
            "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
            "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\","
            "\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"at\":\"0x%08X\",\"k0\":\"0x%08X\",\"k1\":\"0x%08X\","
            "\"current_tcb\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\","
            "\"frame\":%u,\"transferred\":%u}",
            ull(e.seq), e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp, e.ra, e.v0, e.v1, e.a0, e.a1,
            e.a2, e.a3, e.t0, e.t1, e.t2, e.at, e.k0, e.k1, e.current_tcb, e.task_ptr, e.task_mode, e.task_submode,
            e.frame, static_cast<unsigned>(e.transferred));
  r.t.put("],\"emitted\":%d}", emit ? 1 : 0);
  r.send();
}

void handle_dirty_block_dump_file(int id, const char* req) {
  dump_file(id, req, "dirty_block_log.json", g_dirty_ram_block_log_seq, [](FILE* f) {
    const DirtyBlockLogRecord& e = g_dirty_ram_block_log;
    std::fprintf(f,
                 "{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                 "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
                 "\"sp\":\"0x%08X\",\"frame\":%u}",
                 ull(e.seq), e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.t2, e.sp, e.frame);
  });
}

void handle_dirty_insn_dump_file(int id, const char* req) {
  // The file leaves out at, k0, k1, current_tcb and the task fields, which only the instruction
  // log command's reply carries.
  dump_file(id, req, "dirty_insn_log.json", g_dirty_ram_insn_log_seq, [](FILE* f) {
    const DirtyInsnLogRecord& e = g_dirty_ram_insn_log;
    std::fprintf(f,
                 "{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
                 "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\","
                 "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                 "\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u,"
                 "\"transferred\":%u}",
                 ull(e.seq), e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp, e.ra, e.v0, e.v1, e.a0,
                 e.a1, e.a2, e.a3, e.t0, e.t1, e.t2, e.frame, static_cast<unsigned>(e.transferred));
  });
}

void handle_xprobe_watch(int id, const char* req) {
  char targets[512];
  // Without targets the list is left as it is and only reported. The count is read after any
  // change, so it describes the new list.
  if (json_get_str(req, "targets", targets, sizeof targets)) dirty_ram_xprobe_watch_set(targets);
  const int n = dirty_ram_xprobe_watch_count();
  char buf[1024];
  ReplyText t{buf, sizeof buf, 0};
  buf[0] = '\0';
  t.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"watching\":[", id, n);
  for (int i = 0; i < n; ++i) {
    uint32_t a = 0;
    dirty_ram_xprobe_watch_get(i, &a);
    t.put("%s\"0x%08X\"", i ? "," : "", a);
  }
  t.put("]%s}", n ? ""
                  : ",\"note\":\"no targets watched - the xprobe watched dump will be empty regardless of what the "
                    "game calls; pass targets=0x... to watch\"");
  debug_server_send_line(buf);
}

void handle_xprobe_arm(int id, const char* req) {
  const int trip = json_get_int(req, "frame_trip", 0), stk = json_get_int(req, "stk_kb", 0),
            warmup = json_get_int(req, "warmup", 0);
  // Arguments left out are passed on as 0, so a bare command still arms the probe. The reply
  // repeats the request's numbers and does not read them back.
  dirty_ram_xprobe_arm(trip, stk, warmup);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, trip, stk, warmup);
}

void handle_xprobe(int id, const char*) { embed_report(id, "xprobe", 56000, dirty_ram_xprobe_json); }

void handle_lockstep(int id, const char* req) {
  const int lo = json_get_int(req, "lo", -1), hi = json_get_int(req, "hi", -1), rec = json_get_int(req, "record_only", -1);
  if (rec >= 0) ls_set_record_only(rec);
  // The window changes only when both bounds are given and not negative; lo alone is ignored. The
  // record-only mode is set before it, and 0 is a real value there, since only a negative one
  // means not given.
  if (lo >= 0 && hi >= 0) ls_set_window(lo, hi);
  embed_report(id, "lockstep", 4096, ls_get_diverge_json);
}

void handle_lockstep_func(int id, const char* req) {
  const int lo = json_get_int(req, "lo", -1), hi = json_get_int(req, "hi", -1), rec = json_get_int(req, "record_only", -1);
  // These setters and the getter are separate from those of the plain lockstep command, so
  // changing one comparison here makes no call that sets the other.
  if (rec >= 0) ls_func_set_record_only(rec);
  if (lo >= 0 && hi >= 0) ls_func_set_window(lo, hi);
  embed_report(id, "lockstep_func", 8192, ls_get_func_json);
}

}  // extern "C"
