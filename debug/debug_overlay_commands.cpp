// Debug commands over the overlay loader's state: its status and counters,
// the candidate lists, the native block list and call ring, the shadow
// comparison switch and reports, the function-pair file, the capture file,
// the continuation probe, and the autocompile provider and automatic
// capture.
//
// State: none of its own; everything read or switched here belongs to the
// loader, the capture and the code provider. Emulation thread only.
// Invariants: every reply is one line beginning with "id" and "ok"; a text a
// getter writes is embedded unchanged, or as null when the getter wrote
// nothing, so the reply always parses; files go only under the working
// folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/machine/interrupt_check.h"
#include "debug/debug_commands.h"
#include "debug/debug_path.h"
#include "debug/debug_request.h"
#include "debug/debug_server.h"
#include "debug/reply_text.h"
#include "runcode/code_provider.h"
#include "runcode/overlay_autocapture.h"
#include "runcode/overlay_capture.h"
#include "runcode/overlay_loader.h"

namespace {

// Makes a 64-bit counter match %llu on platforms where uint64_t is a different type of the same
// width.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The message goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
void reply_err(int id, const char* msg) { debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, msg); }

// {"id":N,"ok":true,"<member>":<text>} around a getter's text; cap bounds
// what the getter may write.
template <typename Get>
void embed(int id, const char* member, size_t cap, Get get) {
  // Two allocations are made because the reply's size is known only once the getter has written
  // its text. Each error path frees what it holds, and the body is released before sending since
  // the reply has its own copy.
  char* body = static_cast<char*>(std::malloc(cap));
  if (!body) return reply_err(id, "oom");
  // An empty string to start with lets a getter that writes nothing be recognised by its zero
  // length, which turns into null below.
  body[0] = '\0';
  get(body, static_cast<int>(cap));
  const size_t bl = std::strlen(body);
  // The 128 spare bytes hold the id, the ok flag, the member name and the terminator, so member
  // names have to stay short.
  char* out = static_cast<char*>(std::malloc(bl + 128));
  if (!out) {
    std::free(body);
    return reply_err(id, "oom");
  }
  std::snprintf(out, bl + 128, "{\"id\":%d,\"ok\":true,\"%s\":%s}", id, member, bl ? body : "null");
  std::free(body);
  debug_server_send_line(out);
  std::free(out);
}

}  // namespace

extern "C" {

void handle_overlay_loader_status(int id, const char*) {
  int32_t active = 0, valid = 0, examined = 0, copied = 0, found = 0;
  // The loader is told there is room for 8 region checksums; examined is the number it looked at
  // and copied the number it handed over.
  uint32_t last_crc = 0, regions[8] = {};
  char root[768] = {}, game[64] = {};
  overlay_loader_get_status(&active, &valid, &examined, root, sizeof root, game, sizeof game, regions, 8, &copied,
                            &last_crc, &found);
  // Quotes and control characters are escaped too, so a folder name with
  // one still gives a reply that parses.
  char root_esc[768], game_esc[160], msg_esc[512];
  json_escape_string(root_esc, sizeof root_esc, root);
  json_escape_string(game_esc, sizeof game_esc, game);
  // A null message is sent as an empty string.
  const char* msg = overlay_loader_last_msg();
  json_escape_string(msg_esc, sizeof msg_esc, msg ? msg : "");
  char buf[4096];
  ReplyText t{buf, sizeof buf, 0};
  buf[0] = '\0';
  // The reply is built in pieces. This first one leaves the object open, each later piece begins
  // with a comma, and the last one closes the brace, so a new member has to go in between.
  t.put("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
        "\"file_found\":%d,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\"",
        id, active, valid, examined, last_crc, found, root_esc, game_esc, msg_esc);
  if (examined > 0) {
    t.put(",\"checked\":[");
    // Clamped to the size of the array whatever the loader reports: 12 becomes 8, and a negative
    // count prints an empty list.
    const int n = copied < 0 ? 0 : copied > 8 ? 8 : copied;
    for (int i = 0; i < n; ++i) t.put("%s\"0x%08X\"", i ? "," : "", regions[i]);
    t.put("]");
  }
  int32_t loads = 0, inval = 0, zero = 0, loads2 = 0, reval = 0;
  uint64_t native = 0, interp = 0, stale = 0;
  uint32_t wpc = 0, waddr = 0, wsize = 0;
  // The local names don't line up with the reply. What lands in loads is sent as "regions", loads2
  // as "loads" and zero as "unregistered_funcs", so go by argument position when changing this
  // call or the format below.
  overlay_loader_get_counters(&loads, &inval, &zero, &native, &interp, &stale, &wpc, &waddr, &wsize, &loads2, &reval);
  t.put(",\"regions\":%d,\"loads\":%d,\"invalidations\":%d,\"revalidations\":%d,\"unregistered_funcs\":%d,"
        "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,\"last_write_pc\":\"0x%08X\","
        "\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
        loads, loads2, inval, reval, zero, ull(native), ull(interp), ull(stale), wpc, waddr, wsize);
  uint32_t r0_valid = 0, r0_writes = 0, fn_lo = 0, fn_hi = 0, crc_live = 0, attempts = 0, misses = 0, last_reval = 0;
  overlay_loader_get_reload_debug(&r0_valid, &r0_writes, &fn_lo, &fn_hi, &crc_live, &attempts, &misses, &last_reval);
  t.put(",\"r0_valid\":%u,\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\","
        "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%u,\"reval_crc_miss\":%u,\"last_reval_crc\":\"0x%08X\"",
        r0_valid, r0_writes, fn_lo, fn_hi, crc_live, attempts, misses, last_reval);
  t.put(",\"gen_fastpath\":%llu,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
        "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%llu,\"pair_aliases\":%llu",
        ull(overlay_loader_gen_fastpath()), overlay_loader_range_link_count(), overlay_loader_range_index_overflow(),
        overlay_loader_lazy_manifest_count(), overlay_loader_lazy_manifest_overflow(),
        ull(overlay_loader_candidate_overflow()), ull(overlay_loader_pair_aliases()));
  // These counters come from the interrupt check and not from the loader; they share the reply so
  // that one command shows both.
  uint64_t defer = 0, need = 0, none = 0, sr = 0, cool = 0, nested = 0;
  psx_interrupt_delivery_diag(&defer, &need, &none, &sr, &cool, &nested);
  // The two image_warm members are constant zeros in the format text and have no counter behind
  // them. The final brace here completes the object.
  t.put(",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
        "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu,\"image_warm_loaded\":0,\"image_warm_pending\":0}",
        ull(defer), ull(need), ull(none), ull(sr), ull(cool), ull(nested));
  debug_server_send_line(buf);
}

void handle_overlay_candidates(int id, const char* req) {
  uint32_t pc = 0;
  // Whether "pc" was given is kept apart from its value, so address 0 can be asked about.
  const bool has_pc = json_get_hex(req, "pc", &pc) != 0;
  const int lazy = json_get_int(req, "lazy", 0);
  // Without a pc the whole candidate list is dumped and "lazy" has no effect. With one, "lazy"
  // picks between the lazy entries and the ordinary candidates at that address. The text is
  // limited to 64 KiB.
  embed(id, "candidates", 64u << 10, [&](char* buf, int size) {
    if (!has_pc)
      overlay_loader_dump_candidates(buf, size);
    else if (lazy)
      overlay_loader_dump_lazy_at(pc, buf, size);
    else
      overlay_loader_dump_candidates_at(pc, buf, size);
  });
}

void handle_overlay_native_block(int id, const char* req) {
  // Clearing comes before adding, so a single request with both replaces the list by the one
  // address. With neither, the command only reports.
  if (json_get_int(req, "clear", 0)) overlay_loader_native_block_clear();
  uint32_t addr = 0;
  if (json_get_hex(req, "addr", &addr)) overlay_loader_native_block_add(addr);  // a full list keeps its 64
  uint32_t list[64];
  int n = overlay_loader_native_block_list(list, 64);
  // Keeps the count within the array. At 64 entries of at most 13 characters the list needs about
  // 832 bytes, which leaves room in the 1,200 for the rest.
  n = n < 0 ? 0 : n > 64 ? 64 : n;
  char buf[1200];
  ReplyText t{buf, sizeof buf, 0};
  buf[0] = '\0';
  t.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, n, ull(overlay_loader_native_block_hits()));
  for (int i = 0; i < n; ++i) t.put("%s\"0x%08X\"", i ? "," : "", list[i]);
  t.put("]}");
  debug_server_send_line(buf);
}

void handle_overlay_native_ring(int id, const char*) {
  // The ring gets the largest buffer of these dumps, 2 MiB, which is why embed works on the heap
  // and not on the stack.
  embed(id, "ring", 2u << 20, [](char* buf, int size) { overlay_loader_dump_native_ring(buf, size); });
}

void handle_overlay_diff_on(int id, const char*) {
  // On and off are separate commands that set a fixed state, so repeating either one does no harm
  // to a client that has lost track.
  overlay_loader_set_diff_mode(1);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":1}", id);
}

void handle_overlay_diff_off(int id, const char*) {
  overlay_loader_set_diff_mode(0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":0}", id);
}

void handle_overlay_shadow_dump(int id, const char*) {
  embed(id, "shadow", 256u << 10, [](char* buf, int size) { overlay_loader_dump_shadow(buf, size); });
}

void handle_overlay_shadow_detail(int id, const char*) {
  // Uses an 8 KiB buffer, against 256 KiB for the shadow dump above.
  embed(id, "detail", 8u << 10, [](char* buf, int size) { overlay_loader_dump_shadow_detail(buf, size); });
}

void handle_overlay_fp_dump(int id, const char* req) {
  char path[512];
  // The path is optional here, unlike in the RAM dump command, and falls back to a fixed file
  // name.
  if (!json_get_str(req, "path", path, sizeof path)) std::snprintf(path, sizeof path, "overlay_fp.json");
  DebugOutFile out;
  const char* refused = nullptr;
  if (!debug_out_create(path, &out, &refused)) {
    // A stated reason is sent by itself. Without one the open failed, and the reply then also
    // names the file, with -1 entries to mark that nothing was written.
    if (refused) return reply_err(id, refused);
    char esc[1100];
    json_escape_string(esc, sizeof esc, path);
    return debug_server_send_fmt(
        "{\"id\":%d,\"ok\":false,\"error\":\"cannot open file\",\"file\":\"%s\",\"entries\":-1}", id, esc);
  }
  // The entries are written through a stdio stream; if it can't be had, the count becomes -1 and
  // the failure path below handles it.
  FILE* f = debug_out_stdio(&out);
  int entries = f ? overlay_loader_write_fp_stream(f) : -1;
  // Closing flushes what is still buffered, so an error such as a full disk may show up only here.
  // It turns the result into a failure even when all the entries seemed to be written.
  if (f && std::fclose(f) != 0) entries = -1;
  // Only a negative count is a failure. Zero entries is a valid result, and its file is kept.
  if (entries < 0)
    debug_out_discard(&out);
  else
    debug_out_close(&out);
  char esc[2300];
  json_escape_string(esc, sizeof esc, out.path);
  // A file that could not be created is a failure, not an empty log.
  if (entries < 0)
    return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"cannot open file\",\"file\":\"%s\",\"entries\":-1}",
                                 id, esc);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, esc, entries);
}

void handle_overlay_capture_dump(int id, const char*) {
  // Written before the count is read, so the number in the reply is taken after the dump.
  overlay_capture_write_json();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capture_entries\":%u}", id, overlay_capture_count());
}

void handle_overlay_cps_probe(int id, const char* req) {
  uint32_t addr = 0;
  // With an address the probe is moved there first; without one the command just reads the present
  // result, so a client can set it once and then poll.
  if (json_get_hex(req, "addr", &addr)) overlay_loader_cps_probe_set(addr);
  uint32_t pc = 0, found = 0;
  uint64_t seen = 0;
  // The -1 start value keeps "no candidate" apart from index 0 if the getter leaves it alone.
  int32_t ci = -1, nranges = 0, matched = 0, outcome = 0, in_range = 0;
  overlay_loader_cps_probe_get(&pc, &seen, &found, &ci, &nranges, &matched, &outcome, &in_range);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\","
                        "\"ci\":%d,\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}",
                        id, pc, ull(seen), found, ci, nranges, in_range, matched, outcome);
}

void handle_autocompile_run(int id, const char*) {
  const PsxCodeProvider* p = code_provider_active();
  // Both the provider and its request hook may be absent. "started" is then 0, the same as when
  // the hook itself returns 0, and the reply is still ok.
  const int started = p && p->request ? p->request() : 0;
  char name[128];
  json_escape_string(name, sizeof name, p && p->name ? p->name : "");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}", id, started, name);
}

void handle_autocompile_status(int id, const char*) {
  int enabled = 0, active = 0, write_state = 0, job_pending = 0, provider_pending = 0;
  uint32_t triggers = 0, backoff = 0, futile = 0, job_attempts = 0, provider_attempts = 0;
  uint64_t pressure = 0;
  // The status is gathered by several calls, each filling its own group of values, and only then
  // put together as one line.
  overlay_autocapture_get_status(&enabled, &triggers, &pressure);
  overlay_autocapture_get_futility(&backoff, &futile);
  overlay_autocapture_get_gates(&active, &write_state, &job_pending, &job_attempts, &provider_pending,
                                &provider_attempts);
  const uint64_t since = overlay_autocapture_ms_since_sample();
  const char* gate = overlay_autocapture_gate_name();
  // The compile status arrives as finished JSON and is embedded without quotes; if it is left
  // empty, null takes its place so the reply still parses.
  char compile[4096] = {};
  autocompile_status_json(compile, sizeof compile);
  // Holds the compile text of up to 4,096 bytes and 2,048 more for the members around it. Enlarge
  // both together.
  char buf[6144];
  ReplyText t{buf, sizeof buf, 0};
  buf[0] = '\0';
  // "wedged" is worked out here and not by the capture: it is 1 when automatic capture is enabled
  // and more than 30,000 ms have passed since the last sample. 30,000 exactly still gives 0, and
  // so does any wait while capture is disabled.
  t.put("{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,\"backoff_mult\":%u,"
        "\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,\"gate\":\"%s\","
        "\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,\"write_job_pending\":%d,"
        "\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},\"compile\":%s}",
        id, enabled, triggers, futile, backoff, ull(pressure), ull(overlay_autocapture_last_insns_delta()),
        enabled && since > 30000 ? 1 : 0, gate ? gate : "none", ull(since), active, write_state, job_pending,
        job_attempts, provider_pending, provider_attempts, compile[0] ? compile : "null");
  debug_server_send_line(buf);
}

}  // extern "C"
