// Debug commands for the GPU and the GTE: display, CRTC and drawing state,
// the GP0 command ring and the GP1 trace, the shaded-quad capture, the GTE
// register file and record rings, the precise-geometry switches, the
// scanline filter, the frame-interpolation read-back and the guest-overlay
// registry.
//
// State: the GP1 trace ring (allocated by debug_gp1_trace_start, its head and
// running sequence number). Emulation thread only.
// Invariants: the trace's sequence number counts every entry ever appended;
// entries [seq - available, seq) are held, slot = seq mod capacity. Replies
// are built in bounded buffers: what does not fit is left out, never written
// past the end.
#include "debug/debug_cmds_hardware.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "core/gte/gte.h"
#include "core/gte/pgxp.h"
#include "core/game/psx_guest_overlay.h"
#include "debug/debug_path.h"
#include "debug/debug_server.h"
#include "debug/reply_text.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/core/gpu_diag.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "host/frame/game_speed.h"
#include "host/frame/present_ring.h"

namespace {

// Stays null until debug_gp1_trace_start succeeds in allocating it. The append and dump functions
// test it before indexing.
Gp1TraceEntry* s_gp1_trace = nullptr;
// The next sequence number to hand out, which is also the running total. It is 64 bits wide and
// never wrapped to the capacity, so the slot is derived from it at each access.
uint64_t s_gp1_seq = 0;

// Sends a reply assembled in a heap buffer and frees it.
void send_owned(char* buf) {
  debug_server_send_line(buf);
  std::free(buf);
}

// Writes n words as a JSON array of quoted hex strings. The comma goes before each element except
// the first, so n = 0 gives []. A word takes 12 characters plus its comma, so 32 words need 417
// characters with the brackets.
void put_hex_words(ReplyText& r, const uint32_t* words, int n) {
  r.put("[");
  for (int i = 0; i < n; ++i) r.put("%s\"0x%08X\"", i ? "," : "", words[i]);
  r.put("]");
}

}  // namespace

extern "C" {

void debug_gp1_trace_start(void) {
  // The storage is allocated once and kept, so a second start reuses it and just rewinds the
  // counter. If calloc fails, the pointer stays null, appends are dropped, the dump command
  // answers with an error, and a later start tries again.
  if (!s_gp1_trace)
    s_gp1_trace = static_cast<Gp1TraceEntry*>(std::calloc(DEBUG_GP1_TRACE_ENTRIES, sizeof(Gp1TraceEntry)));
  // Rewinding the counter is enough to empty the trace. Old entries stay in memory, but the dump
  // derives its range from the counter and so cannot reach them.
  s_gp1_seq = 0;
}

// Forgets the held entries without freeing or clearing the array. It touches only the counter, so
// it may also be called before the trace is started.
void debug_gp1_trace_reset(void) { s_gp1_seq = 0; }

void debug_gp1_trace_append_for_test(const Gp1TraceEntry* entry) {
  // Returning before the counter moves keeps the invariant that the total counts only entries
  // really stored.
  if (!s_gp1_trace || !entry) return;
  // The slot is taken from the counter before it advances. With an illustrative capacity of 4,
  // entry 9 lands in slot 1 and replaces entry 5.
  Gp1TraceEntry& e = s_gp1_trace[s_gp1_seq % DEBUG_GP1_TRACE_ENTRIES];
  e = *entry;
  // Must follow the whole-struct copy, which would otherwise overwrite the number with whatever
  // the caller left in seq.
  e.seq = s_gp1_seq++;
}

// Gathers every value first, then writes one JSON object in several pieces. The pieces depend on
// their order: the first opens the root object and ends in a comma, and the later ones continue
// inside it.
void handle_gpu_state(int id, const char*) {
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  int x1 = 0, x2 = 0, y1 = 0, y2 = 0, hres1 = 0, hres2 = 0;
  gpu_get_crtc_debug(&x1, &x2, &y1, &y2, &hres1, &hres2);
  uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
  gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
  int area[6] = {};
  gpu_get_draw_area(area);
  int split_active = 0, left_age = 0, right_age = 0;
  gpu_vertical_split_debug(&split_active, &left_age, &right_age);
  split_active = left_age < 9 && right_age < 9;
  GpuWsDebug ws{};
  gpu_ws_get_debug(&ws);
  char buf[4096];
  ReplyText r{buf, sizeof buf, 0};
  r.put("{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,"
        "\"depth\":%d,\"depth24\":%d,\"disabled\":%d,\"h_display\":[%d,%d],\"v_display\":[%d,%d],\"hres1\":%d,\"hres2\":%d,"
        "\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,\"gp0_env\":%llu,"
        "\"gp0_copy\":%llu,\"draw_area\":[%d,%d,%d,%d],\"draw_offset\":[%d,%d],"
        "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},",
        id, d.display_x, d.display_y, d.width, d.height, d.screen_offset_y, d.depth24 ? 24 : 15, d.depth24, d.disabled, x1,
        x2, y1, y2, hres1, hres2, gpu_read_gpustat(), static_cast<unsigned long long>(gpu_get_gp0_count()),
        static_cast<unsigned long long>(nop), static_cast<unsigned long long>(fill), static_cast<unsigned long long>(draw),
        static_cast<unsigned long long>(env), static_cast<unsigned long long>(copy), area[0], area[1], area[2], area[3],
        area[4], area[5], split_active, left_age, right_age);
  using ull = unsigned long long;
  // Opens the ws object and leaves it open. The auto_ui, aspect_cone and terrain_angle pieces
  // below are nested in it, so a new top-level member has to go before this line.
  r.put("\"ws\":{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
        "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"cur_frame\":%llu,\"last_tag_frame\":%d,"
        "\"last_3d_frame\":%d,\"gte_verts\":%d,\"last_world3d_frame\":%d,\"ovh_prims\":%d,\"last_ovh_frame\":%d,",
        ws.configured, ws.active, ws.game_mode, ws.present_native_43, ws.x_margin, ws.activation_margin, ws.squash[0],
        ws.squash[1], ws.mode, ws.nw_extra, static_cast<ull>(ws.cur_frame), ws.last_tag_frame, ws.last_3d_frame,
        ws.gte_verts, ws.last_world3d_frame, ws.ovh_prims, ws.last_ovh_frame);
  r.put("\"auto_ui\":{\"configured\":%d,\"dense\":%d,\"ot_rank\":%d,\"candidates\":%llu,\"transforms\":%llu},",
        ws.auto_ui_configured, ws.auto_ui_dense, ws.ot_rank, static_cast<ull>(ws.candidates),
        static_cast<ull>(ws.transforms));
  r.put("\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,\"visible_keep\":%llu,"
        "\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,\"queue_reject\":%llu,"
        "\"queue_highwater\":[%u,%u,%u]},",
        static_cast<ull>(ws.cone_calls), static_cast<ull>(ws.cone_identity_43), static_cast<ull>(ws.cone_vanilla_keep),
        static_cast<ull>(ws.cone_visible_keep), static_cast<ull>(ws.cone_guard_keep),
        static_cast<ull>(ws.cone_hysteresis_keep), static_cast<ull>(ws.cone_outside_reject),
        static_cast<ull>(ws.cone_queue_reject), ws.queue_highwater[0], ws.queue_highwater[1], ws.queue_highwater[2]);
  // The three closing braces end terrain_angle, ws and the root object, in that order. A piece
  // added after this one would fall outside the JSON.
  r.put("\"terrain_angle\":{\"calls\":%llu,\"identity_43\":%llu,\"max_vanilla\":%u,\"max_widened\":%u}}}",
        static_cast<ull>(ws.angle_calls), static_cast<ull>(ws.angle_identity_43), ws.max_vanilla, ws.max_widened);
  debug_server_send_line(buf);
}

// Lists only the opcodes with a non-zero count, keyed by their hex value. An entry takes at most
// 18 characters, so 256 large counts could exceed the 4096-byte buffer, which is why the length is
// checked per entry.
void handle_gpu_opcodes(int id, const char*) {
  char buf[4096];
  ReplyText r{buf, sizeof buf, 0};
  r.put("{\"id\":%d,\"ok\":true,\"opcodes\":{", id);
  // The loop index cannot decide on the comma, because opcodes with a zero count are skipped. The
  // first entry written may be any opcode.
  bool first = true;
  for (uint32_t op = 0; op < 256; ++op) {
    const uint32_t n = gpu_get_opcode_count(op);
    if (!n) continue;
    // A member that would not fit with the closing braces is left out.
    char item[32];
    // Formatted apart from the reply so its exact length is known before anything is added.
    // Writing straight into the reply could leave half a member at the end.
    const int len = std::snprintf(item, sizeof item, "%s\"0x%02X\":%u", first ? "" : ",", op, n);
    // The 3 stands for the two closing braces and the terminating zero. Stopping here drops this
    // opcode and all higher ones but keeps the JSON well formed.
    if (r.len + static_cast<size_t>(len) + 3 >= r.size) break;
    r.put("%s", item);
    first = false;
  }
  r.put("}}");
  debug_server_send_line(buf);
}

void handle_gpu_ring_stats(int id, const char*) {
  uint32_t oldest = 0, newest = 0;
  gpu_gp0_ring_frame_span(&oldest, &newest);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%d,\"max_words\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}", id,
      static_cast<unsigned long long>(gpu_gp0_ring_total()), gpu_gp0_ring_capacity(), gpu_gp0_ring_max_words(), oldest,
      newest);
}

// Copies the records of one frame out of the GP0 ring into a temporary array, then sizes the text
// buffer by how many were found. Both blocks are owned here: the records are freed before sending,
// the text by send_owned.
void handle_gpu_frame_dump(int id, const char* req) {
  const int frame = json_get_int(req, "frame", -1);
  // A missing frame and a negative one look the same, since -1 is the default. Both are refused.
  if (frame < 0) return send_err(id, "missing frame");
  const int count = std::clamp(json_get_int(req, "count", 8192), 1, 65536);
  Gp0RingRecord* recs = static_cast<Gp0RingRecord*>(std::malloc(sizeof(Gp0RingRecord) * static_cast<size_t>(count)));
  if (!recs) return send_err(id, "alloc failed");
  // A negative result becomes 0, so the size computations below never convert a negative number to
  // size_t. The reply then has an empty entries list.
  const int found = std::max(0, gpu_gp0_ring_dump_frame(static_cast<uint32_t>(frame), recs, count));
  // Allows 400 bytes per record plus 256 for the text around them. Ten records give a capacity of
  // 4256 and an entry limit of 4000.
  const size_t cap = 400u * static_cast<size_t>(found) + 256u;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) {
    std::free(recs);
    return send_err(id, "alloc failed");
  }
  const size_t entry_limit = 400u * static_cast<size_t>(found);
  ReplyText r{buf, cap, 0};
  r.put("{\"id\":%d,\"ok\":true,\"frame\":%d,\"count\":%d,\"max_words\":%d,\"entries\":[", id, frame, found,
        gpu_gp0_ring_max_words());
  for (int i = 0; i < found && r.len < entry_limit; ++i) {
    const Gp0RingRecord& e = recs[i];
    r.put("%s{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%d,\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
          "\"ra\":\"0x%08X\",\"w\":[",
          i ? "," : "", e.seq, e.op, e.n, e.src, e.ot, e.pc, e.func, e.ra);
    // At most 12 words are printed, while n is reported as recorded. An entry with n = 16 and 12
    // values in w has therefore been shortened in the reply.
    const int words = std::min<int>(e.n, 12);
    // The bound equals the capacity minus 32 bytes, so no further word is started once fewer than
    // 32 bytes remain.
    for (int k = 0; k < words && r.len <= entry_limit + 224; ++k) r.put("%s\"0x%08X\"", k ? "," : "", e.w[k]);
    r.put("]");
    // The csp and bld members appear only for this opcode, so a client must treat them as
    // optional.
    if (e.op == 0x80) {
      r.put(",\"csp\":\"0x%08X\",\"bld\":[", e.csp);
      bool first = true;
      // Zero elements of bld are left out, so positions in the printed list need not match
      // positions in the array. That is also why the comma follows a flag and not an index.
      for (uint32_t a : e.bld)
        if (a) {
          r.put("%s\"0x%08X\"", first ? "" : ",", a);
          first = false;
        }
      r.put("]");
    }
    r.put("}");
  }
  // The closing always fits: the buffer keeps room past the entry limit.
  r.put("]}");
  std::free(recs);
  send_owned(buf);
}

// Walks the held entries from the oldest or the newest end and prints those within the frame
// range. The count limits the matches printed, not the entries examined, so a narrow range may
// scan the whole ring.
void handle_gp1_dump(int id, const char* req) {
  if (!s_gp1_trace) return send_err(id, "gp1 trace not initialized");
  const int frame_lo = json_get_int(req, "frame_lo", 0);
  const int frame_hi = json_get_int(req, "frame_hi", 2147483647);
  const int count = std::clamp(json_get_int(req, "count", 4096), 1, static_cast<int>(DEBUG_GP1_TRACE_ENTRIES));
  const bool newest = json_get_int(req, "newest", 0) != 0;
  // 512 bytes per entry reach exactly 128 MiB at 262144 entries (512 x 262144 = 134217728). From
  // there on the buffer stops growing, and the length limit, not the count, may end the list.
  const size_t cap = count >= 262144 ? (128u << 20) : 512u * static_cast<size_t>(count) + 256u;
  // Both branches stop new entries 256 bytes before the end of the buffer: 134217728 - 256 =
  // 134217472. That room is for the last entry started and the closing text.
  const size_t limit = count >= 262144 ? 134217472u : 512u * static_cast<size_t>(count);
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_err(id, "oom");
  const uint64_t available = std::min<uint64_t>(s_gp1_seq, DEBUG_GP1_TRACE_ENTRIES);
  ReplyText r{buf, cap, 0};
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
        static_cast<unsigned long long>(s_gp1_seq), static_cast<unsigned long long>(available));
  int emitted = 0;
  for (uint64_t k = 0; k < available && emitted < count && r.len < limit; ++k) {
    // With a total of 10 and an illustrative capacity of 4, newest gives 9, 8, 7, 6 and the
    // default gives 6, 7, 8, 9. Since k stays below available, neither expression goes under zero.
    const uint64_t seq = newest ? s_gp1_seq - 1 - k : s_gp1_seq - available + k;
    const Gp1TraceEntry& e = s_gp1_trace[seq % DEBUG_GP1_TRACE_ENTRIES];
    // Compared as 64-bit values so that a frame number above 2147483647 is not taken as negative.
    // Such frames lie beyond the default upper bound and are skipped.
    if (static_cast<int64_t>(e.frame) < frame_lo || static_cast<int64_t>(e.frame) > frame_hi) continue;
    r.put("%s{\"seq\":%llu,\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\","
          "\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"frame\":%u}",
          emitted ? "," : "", static_cast<unsigned long long>(e.seq), e.val, e.func, e.pc, e.cpu_pc, e.ra, e.sp, e.a0,
          e.a1, e.sr, e.epc, e.frame);
    // Counted only after the frame filter, so it serves as the match limit, the test for the
    // leading comma and the total in the reply.
    ++emitted;
  }
  r.put("],\"emitted\":%d}", emitted);
  send_owned(buf);
}

// Only arms the capture. The ok reply says nothing about quads having been recorded; the client
// fetches those separately with the get command.
void handle_capture_quads(int id, const char*) {
  gpu_arm_shaded_quad_capture();
  send_ok(id);
}

void handle_get_quads(int id, const char*) {
  const GpuShadedQuadCapture* q = nullptr;
  // Clamped because n bounds the indexing of the returned array: a negative result becomes 0, and
  // no more than 32 elements are read.
  const int n = std::clamp(gpu_get_shaded_quad_capture(&q), 0, 32);
  char buf[8192];
  ReplyText r{buf, sizeof buf, 0};
  r.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, n);
  // A null array gives an empty list. The length test keeps 256 bytes for the quad being written
  // and the closing, and the colours are masked to 24 bits so each prints as exactly six hex
  // digits.
  for (int i = 0; q && i < n && r.len < 7936; ++i)
    r.put("%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}", i ? "," : "",
          q[i].x[0], q[i].y[0], q[i].x[1], q[i].y[1], q[i].x[2], q[i].y[2], q[i].x[3], q[i].y[3],
          q[i].colour24[0] & 0xFFFFFFu, q[i].colour24[1] & 0xFFFFFFu, q[i].colour24[2] & 0xFFFFFFu,
          q[i].colour24[3] & 0xFFFFFFu);
  r.put("]}");
  debug_server_send_line(buf);
}

void handle_gte_state(int id, const char*) {
  const CPUState* cpu = debug_cpu_ptr;
  // Answers with an error when no CPU state is attached, so the client cannot mistake a missing
  // machine for registers that are all zero.
  if (!cpu) return send_err(id, "no cpu");
  // Large enough for both register arrays: each needs 417 characters, 834 together, plus the short
  // text around them.
  char buf[2048];
  ReplyText r{buf, sizeof buf, 0};
  r.put("{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":", id,
        static_cast<unsigned long long>(gte_get_exec_count()));
  put_hex_words(r, cpu->gte_ctrl, 32);
  r.put(",\"gte_data\":");
  put_hex_words(r, cpu->gte_data, 32);
  r.put("}");
  debug_server_send_line(buf);
}

}  // extern "C"

namespace {

// The GTE's record rings: the component writes the array's elements; the
// reply wraps them with the counts.
using GteDump = int (*)(char*, size_t);

// Runs one component dump into a fresh buffer that the caller must free; null means the allocation
// failed. The count reaches the component only as buffer size: 64 gives 256 x 64 + 256 = 16640
// bytes.
char* gte_dump(int count, GteDump dump, int* emitted) {
  const size_t cap = 256u * static_cast<size_t>(count) + 256u;
  char* body = static_cast<char*>(std::malloc(cap));
  if (!body) return nullptr;
  *emitted = std::max(0, dump(body, cap));
  // Forces a terminator into the last byte, so the strlen in send_gte_dump cannot run past the
  // buffer even if the dump filled it completely.
  body[cap - 1] = '\0';
  return body;
}

// Shared tail of the four GTE dump commands. A null total_key leaves out the total and a negative
// offset leaves out the offset, so each command gets its own reply shape from the same code.
void send_gte_dump(int id, const char* total_key, unsigned long long total, const char* entries_key, int count,
                   GteDump dump, int offset) {
  int emitted = 0;
  char* body = gte_dump(count, dump, &emitted);
  if (!body) return send_err(id, "oom");
  // Sized from the text actually produced, not from the count. The extra 256 bytes hold the id,
  // the counters and the keys, so longer key names eat into that room.
  const size_t cap = std::strlen(body) + 256u;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) {
    std::free(body);
    return send_err(id, "oom");
  }
  ReplyText r{buf, cap, 0};
  r.put("{\"id\":%d,\"ok\":true", id);
  if (total_key) r.put(",\"%s\":%llu", total_key, total);
  r.put(",\"emitted\":%d", emitted);
  if (offset >= 0) r.put(",\"offset\":%d", offset);
  r.put(",\"%s\":[%s]}", entries_key, body);
  // The body has been copied into the reply by now, so it can go before the send; the reply itself
  // is freed by send_owned.
  std::free(body);
  send_owned(buf);
}

}  // namespace

extern "C" {

void handle_gte_ring_dump(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 64), 1, 512);
  send_gte_dump(id, "total", gte_rtp_ring_total(), "entries", count, gte_rtp_ring_dump_json, -1);
}

void handle_gte_intpl_dump(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 64), 1, 512);
  const int offset = std::max(0, json_get_int(req, "offset", 0));
  send_gte_dump(id, "total", gte_intpl_ring_total(), "entries", count, gte_intpl_ring_dump_json, offset);
}

void handle_gte_frame_stats(int id, const char* req) {
  // The clamp also bounds memory: 512 frames ask for 256 x 512 + 256 = 131328 bytes.
  const int frames = std::clamp(json_get_int(req, "frames", 120), 1, 512);
  // The null key drops the total from this reply, so the 0 passed beside it is never printed.
  send_gte_dump(id, nullptr, 0, "frames", frames, gte_fstat_dump_json, -1);
}

void handle_gte_latch_dump(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 64), 1, 256);
  send_gte_dump(id, "latch_total", gte_latch_total(), "entries", count, gte_latch_dump_json, -1);
}

void handle_geom_correction(int id, const char* req) {
  const int geometry = json_get_int(req, "geometry", -1), perspective = json_get_int(req, "perspective", -1);
  // Without either option the command is a pure query. If just one is given, the other is passed
  // on as -1. The change comes before the statistics are read, so the reply reflects the state
  // after it.
  if (geometry >= 0 || perspective >= 0) psx_host_set_geometry_enhancements(geometry, perspective);
  uint32_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
  gte_geometry_correction_stats(&lookups, &hits, &unrecorded, &ambiguous);
  uint64_t attempts = 0, armed = 0, no_corr = 0, no_src = 0, no_depth = 0;
  gpu_texture_correction_stats(&attempts, &armed, &no_corr, &no_src, &no_depth);
  uint32_t p_attempts = 0, p_no_src = 0, p_no_prov = 0, p_zero_z = 0;
  gpu_texture_provenance_stats(&p_attempts, &p_no_src, &p_no_prov, &p_zero_z);
  PgxpStats ps{};
  pgxp_get_stats(&ps);
  using ull = unsigned long long;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"geometry_correction\":%u,\"perspective_texturing\":%d,\"geometry_vertex_hits\":%u,"
      "\"perspective_triangles\":%u,\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,\"no_source\":%llu,"
      "\"no_depth\":%llu},\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,\"persp_attempts\":%u,"
      "\"persp_no_source\":%u,\"persp_no_provenance\":%u,\"persp_zero_z\":%u,\"pgxp\":{\"enabled\":%d,\"cpu_mode\":%d,"
      "\"tolerance\":%.3f,\"lookups\":%llu,\"dataflow_hit\":%llu,\"fallback_hit\":%llu,\"native\":%llu,"
      "\"value_mismatch\":%llu,\"trunc_reject\":%llu,\"tolerance_reject\":%llu,\"w_valid\":%llu,\"produced\":%llu,"
      "\"swc2_stores\":%llu}}",
      id, gte_geometry_correction_enabled(), gpu_texture_correction_enabled(), hits, gpu_texture_correction_hits(),
      static_cast<ull>(attempts), static_cast<ull>(armed), static_cast<ull>(no_corr), static_cast<ull>(no_src),
      static_cast<ull>(no_depth), lookups, unrecorded, ambiguous, p_attempts, p_no_src, p_no_prov, p_zero_z,
      pgxp_enabled(), pgxp_cpu_mode(), static_cast<double>(pgxp_tolerance()), static_cast<ull>(ps.lookups),
      static_cast<ull>(ps.dataflow_hit), static_cast<ull>(ps.fallback_hit), static_cast<ull>(ps.native),
      static_cast<ull>(ps.value_mismatch), static_cast<ull>(ps.trunc_reject), static_cast<ull>(ps.tolerance_reject),
      static_cast<ull>(ps.w_valid), static_cast<ull>(ps.produced), static_cast<ull>(ps.swc2_stores));
}

}  // extern "C"

namespace {

// The tolerance as the raw request gives it: after the quoted key, blanks,
// quotes and colons are skipped; a digit, '-' or '.' starts a number,
// anything else leaves the tolerance alone.
bool request_tolerance(const char* req, double* out) {
  // The raw text is searched because the tolerance may be a fraction, while the other options here
  // are read as integers. The first occurrence of the quoted key decides.
  const char* p = std::strstr(req, "\"tolerance\"");
  if (!p) return false;
  p += std::strlen("\"tolerance\"");
  while (*p == ' ' || *p == '"' || *p == ':' || *p == '\t') ++p;
  // The terminating zero fails this test too, so a request that ends right after the key is
  // rejected. Words such as nan or inf are turned away here, before strtod could accept them.
  if (!((*p >= '0' && *p <= '9') || *p == '-' || *p == '.')) return false;
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  // Catches what the first character lets through: a lone '-' converts nothing, while -inf or
  // 1e999 gives a value that is not finite. The output is left untouched in those cases.
  if (end == p || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

extern "C" {

// Applies the options that are present, then reports the resulting state, so a request without
// options just reads it. Geometry and texture go through the same host call as in
// handle_geom_correction, so the two commands change the same switches.
void handle_pgxp(int id, const char* req) {
  const int geometry = json_get_int(req, "geometry", -1), texture = json_get_int(req, "texture", -1);
  const int cpu_mode = json_get_int(req, "cpu_mode", -1);
  if (geometry >= 0 || texture >= 0) psx_host_set_geometry_enhancements(geometry, texture);
  if (cpu_mode >= 0) pgxp_set_cpu_mode(cpu_mode != 0);
  double tolerance = 0;
  if (request_tolerance(req, &tolerance)) pgxp_set_tolerance(static_cast<float>(tolerance));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"suppress\":%d,"
                        "\"active\":%d}",
                        id, pgxp_enabled(), pgxp_cpu_mode(), static_cast<double>(pgxp_tolerance()),
                        pgxp_test_suppress_depth(), pgxp_test_active());
}

void handle_scanline(int id, const char* req) {
  const int on = json_get_int(req, "on", -1), pct = json_get_int(req, "pct", -1);
  float strength = 0.0f;
  int current = psx_video_get_scanlines(&strength);
  // A percentage outside 0 to 100 counts as absent. With pct = 150 and no on, nothing is set; with
  // on = 1 as well, the filter is switched and the current strength kept.
  if (on >= 0 || (pct >= 0 && pct <= 100)) {
    psx_video_set_scanlines(on >= 0 ? (on != 0) : current, pct >= 0 && pct <= 100 ? pct / 100.0f : strength);
    // Read back so the reply shows the setting now in force, not the one requested.
    current = psx_video_get_scanlines(&strength);
  }
  // Rounding matters: 35 / 100.0f is stored slightly below 0.35, and truncating its product with
  // 100 would report 34 instead of 35.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%ld}", id, current ? 1 : 0,
                        std::lround(static_cast<double>(strength) * 100.0));
}

}  // extern "C"

namespace {

// Figures for one read-back buffer: the percentage of pixels with alpha of 128 or more, and the
// mean of all colour channels on a 0 to 255 scale. Both stay 0 for a buffer that could not be
// read.
struct BufferStats {
  double alpha_hi_pct = 0;
  double mean = 0;
};

// Writes one read-back buffer (0xAARRGGBB, top row first) as "<prefix>_<name>.png"
// and, when asked, its alpha as a grey "<prefix>_<name>_a.png". True when
// the colour image was written.
// One PNG as a new file of the output folder; its path joins the list.
bool write_out_png(const char* rel, const uint8_t* rgb, int w, int h, std::string* paths) {
  DebugOutFile out;
  if (!debug_out_create(rel, &out, nullptr)) return false;
  // The created file must end in exactly one of discard or close. A failed write discards it, and
  // its path never enters the list.
  if (png_write_rgb_file(out.io_path, rgb, static_cast<uint32_t>(w), static_cast<uint32_t>(h)) != 1) {
    debug_out_discard(&out);
    return false;
  }
  debug_out_close(&out);
  char esc[2300];
  // Each path is escaped and quoted here, with a comma before all but the first, because the
  // caller places the list between brackets unchanged.
  json_escape_string(esc, sizeof esc, out.path);
  *paths += paths->empty() ? "\"" : ",\"";
  *paths += esc;
  *paths += "\"";
  return true;
}

// The rgb scratch buffer belongs to the caller and must hold 3 * w * h bytes. It is used for the
// colour image first and then overwritten with the alpha, so the colour file has to be written
// before.
bool write_interp_buffer(const char* prefix, const char* name, const uint32_t* px, int w, int h, bool alpha,
                         uint8_t* rgb, BufferStats* st, std::string* paths) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  uint64_t alpha_hi = 0, sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = px[i];
    // For a single pixel 0x80FF0000 the alpha is 128 and counts as high, giving 100 percent, and
    // the mean is (255 + 0 + 0) / 3 = 85.
    if ((p >> 24) >= 128) ++alpha_hi;
    const uint8_t r = static_cast<uint8_t>(p >> 16), g = static_cast<uint8_t>(p >> 8), b = static_cast<uint8_t>(p);
    sum += r + g + b;
    rgb[3 * i] = r;
    rgb[3 * i + 1] = g;
    rgb[3 * i + 2] = b;
  }
  st->alpha_hi_pct = n ? 100.0 * static_cast<double>(alpha_hi) / static_cast<double>(n) : 0.0;
  st->mean = n ? static_cast<double>(sum) / (3.0 * static_cast<double>(n)) : 0.0;
  char path[512];
  std::snprintf(path, sizeof path, "%s_%s.png", prefix, name);
  const bool written = write_out_png(path, rgb, w, h, paths);
  if (alpha) {
    for (size_t i = 0; i < n; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = static_cast<uint8_t>(px[i] >> 24);
    std::snprintf(path, sizeof path, "%s_%s_a.png", prefix, name);
    // The result is not checked: a failed alpha image only lacks a path in the list, while the
    // return value speaks for the colour image.
    write_out_png(path, rgb, w, h, paths);
  }
  return written;
}

}  // namespace

extern "C" {

void handle_interp_dump(int id, const char* req) {
  GlInterpDebug dbg{};
  gl_renderer_interp_debug(&dbg);
  if (!dbg.enabled) return send_err(id, "interpolation not enabled");
  // Reading back the previous and current pictures needs two valid history entries, so the command
  // refuses until both exist.
  if (dbg.valid < 2) return send_err(id, "no history pair yet (suspended?)");
  if (dbg.tex_w <= 0 || dbg.tex_h <= 0) return send_err(id, "no capture geometry");
  char prefix[400];
  if (!json_get_str(req, "prefix", prefix, sizeof prefix)) std::snprintf(prefix, sizeof prefix, "psx_interp");
  // The prefix becomes the start of every output file name, so it is checked before anything is
  // allocated or read back.
  if (!path_inside_working_folder(prefix)) return send_err(id, "path outside the working folder");
  const bool alpha = json_get_int(req, "alpha", 1) != 0;
  const int w = dbg.tex_w, h = dbg.tex_h;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  uint32_t* px = static_cast<uint32_t*>(std::malloc(n * 4));
  uint8_t* rgb = static_cast<uint8_t*>(std::malloc(n * 3));
  // Either allocation may have failed alone; free accepts null, so both pointers are released
  // without testing which.
  if (!px || !rgb) {
    std::free(px);
    std::free(rgb);
    return send_err(id, "alloc failed");
  }
  static const char* const kNames[3] = {"prev", "curr", "src"};
  BufferStats st[3];
  // Counts buffers whose colour image was written, not files on disk. Three buffers with alpha
  // images give files = 3 but up to six paths.
  int files = 0;
  std::string paths;
  for (int which = 0; which < 3; ++which)
    if (gl_renderer_interp_readback(which, px, w * 4) &&
        write_interp_buffer(prefix, kNames[which], px, w, h, alpha, rgb, &st[which], &paths))
      ++files;
  std::free(px);
  std::free(rgb);
  // Sent only when none of the three buffers produced a colour image. A partial result is still a
  // success, with the missing images absent from paths.
  if (!files) return send_err(id, "readback failed");
  char esc[900];
  json_escape_string(esc, sizeof esc, prefix);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"prefix\":\"%s\",\"files\":%d,\"width\":%d,\"height\":%d,\"scale\":%d,\"src_x\":%d,"
      "\"src_y\":%d,\"src_w\":%d,\"src_h\":%d,\"prev_alpha_hi_pct\":%.2f,\"curr_alpha_hi_pct\":%.2f,"
      "\"src_alpha_hi_pct\":%.2f,\"prev_mean\":%.2f,\"curr_mean\":%.2f,\"src_mean\":%.2f,\"draw_blend\":%d,"
      "\"state_fix\":%d,\"alpha_override\":%.3f,\"paths\":[%s]}",
      id, esc, files, w, h, dbg.scale, dbg.src_x, dbg.src_y, dbg.src_w, dbg.src_h, st[0].alpha_hi_pct,
      st[1].alpha_hi_pct, st[2].alpha_hi_pct, st[0].mean, st[1].mean, st[2].mean, dbg.draw_blend, dbg.state_fix,
      static_cast<double>(dbg.alpha_override), paths.c_str());
}

void handle_guest_overlays(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"max\":%d,\"dropped\":%d}", id, psx_guest_overlay_count(),
                        psx_guest_overlay_max(), psx_guest_overlay_dropped());
}

}  // extern "C"
