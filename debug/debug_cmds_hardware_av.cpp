// Debug commands for the MDEC decoder, the video-skip state, the SPU (global
// and voice state, sound RAM, event ring) and the audio trace taps with the
// host audio output, including a WAV dump of a tap.
//
// State: none; every ring belongs to its device. Emulation thread only.
// Invariants: packed device records are read at the offsets the devices
// write them; replies are built in bounded buffers; a client's WAV path stays
// under the working folder.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/machine/interrupt_check.h"
#include "debug/debug_cmds_hardware.h"
#include "debug/debug_path.h"
#include "debug/debug_server.h"
#include "debug/reply_text.h"
#include "devices/audio/audio_trace.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/mdec.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "host/frame/game_speed.h"
#include "host/audio/psx_host_audio.h"

namespace {

using ull = unsigned long long;

// Takes over buf, which must come from malloc: it is sent as one line and then freed, so a caller
// must neither use nor free it after this call.
void send_owned(char* buf) {
  debug_server_send_line(buf);
  std::free(buf);
}

// The SPU and audio handlers report a failed allocation with the text "alloc", while the MDEC
// handlers pass "oom" to send_err; a client that matches on the error text has to know both.
void send_alloc_err(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"alloc\"}", id); }

// Builds the value byte by byte, low byte first, so the result depends neither on the host's byte
// order nor on alignment. The packed records need this: some fields start at odd offsets, such as
// 33 and 35 in a voice record.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to uint32_t before its shift, because as an int a byte of 0x80 or more
// would be shifted into the sign bit. Bytes 78 56 34 12 give 0x12345678.
uint32_t rd32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24; }
// The low word comes first, as in rd32, and the high word is widened before the shift by 32.
uint64_t rd64(const uint8_t* p) { return rd32(p) | static_cast<uint64_t>(rd32(p + 4)) << 32; }

// A member given as a JSON number or as text with C prefixes.
bool request_number(const char* req, const char* key, bool is_signed, long long* out) {
  // On a false return *out is left untouched, so a caller can keep its default or set one itself.
  char text[64];
  // A missing member and an empty text count the same: no number was given.
  if (!json_get_str(req, key, text, sizeof text) || !text[0]) return false;
  char* end = nullptr;
  // A bare decimal number comes back as "0x..." text of its value.
  const long long v = is_signed ? std::strtoll(text, &end, 0) : static_cast<long long>(std::strtoull(text, &end, 0));
  // Fails only when no digits could be read at the start. Base 0 picks the radix from the prefix,
  // so "0x10" is 16, "010" is 8 and "10" is 10; text after the number is ignored, so "12abc" is
  // 12.
  if (end == text) return false;
  *out = v;
  return true;
}

// The event kind is the index into the table, so the order of the names is part of the format. The
// bound 11 is the last index and has to move along with any name added; larger kinds read as
// "unknown".
const char* mdec_kind_name(uint32_t k) {
  static const char* const names[] = {"unknown",       "reset",        "ctrl_write",    "cmd_begin",
                                      "cmd_done",      "decode_done",  "dma_in_start",  "dma_in_end",
                                      "dma_out_start", "dma_out_end",  "output_drained", "read_underflow"};
  return k <= 11 ? names[k] : "unknown";
}

// Indexed by the event's type, with 5 as the last valid index; anything above it prints "?"
// instead of reading past the table.
const char* spu_kind_name(uint32_t k) {
  static const char* const names[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
  return k <= 5 ? names[k] : "?";
}

// Same scheme as spu_kind_name, with eleven names and 10 as the last valid index.
const char* audio_kind_name(uint32_t k) {
  static const char* const names[] = {"?",    "REG",    "RENDER",  "SKIP",    "UNDERRUN", "MUTE",
                                      "UNMUTE", "CD_PUSH", "DMA", "XA_ZERO", "SINK_DROP"};
  return k <= 10 ? names[k] : "?";
}

}  // namespace

extern "C" {

// Unlike handle_mdec_trace, this only looks: it does not switch event recording on, so trace_total
// stays meaningful as a check of whether anything has been recorded.
void handle_mdec_state(int id, const char*) {
  MdecDebugState s{};
  mdec_debug_get_state(&s);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,\"output_size\":%u,"
      "\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,\"busy\":%u,\"input_full\":%u,"
      "\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\",\"decode_macroblocks\":%u,"
      "\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,\"decode_input_end\":%u,"
      "\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,\"trace_total\":%llu}",
      id, s.command, s.expected_halfwords, s.input_count, s.output_size, s.output_pos, s.output_depth,
      s.output_signed, s.output_bit15, s.busy, s.input_full, s.enable_dma_in, s.enable_dma_out, s.last_status,
      s.decode_macroblocks, s.decode_blocks, s.decode_stop_reason, s.decode_input_pos, s.decode_input_end,
      s.dma_in_words, s.dma_out_words, s.dma_read_underflows, static_cast<ull>(mdec_debug_get_event_total()));
}

// The MDEC records its events from a client's first trace request on: a run
// nobody watches pays nothing for them.
void handle_mdec_trace(int id, const char* req) {
  // Switched on before the total is read, and never switched off again by these handlers.
  mdec_debug_set_trace(1);
  const uint64_t total = mdec_debug_get_event_total();
  // Sequence numbers below this are treated as gone, taking 4096 as the number of events held.
  // With a total of 5000 the oldest is 904.
  const uint64_t oldest = total > 4096 ? total - 4096 : 0;
  long long v = 0;
  // The window is half open, lo included and hi excluded. Without seq_lo and seq_hi it covers the
  // newest 256 events: a total of 1000 gives 744 up to 999.
  uint64_t lo = total > 256 ? total - 256 : 0, hi = total;
  if (request_number(req, "seq_lo", false, &v)) lo = static_cast<uint64_t>(v);
  if (request_number(req, "seq_hi", false, &v)) hi = static_cast<uint64_t>(v);
  // The client's bounds are cut to what exists, so seq_lo 10 with a total of 5000 becomes 904. The
  // reply carries the cut values, which tells the client what was really searched.
  hi = std::min(hi, total);
  lo = std::max(lo, oldest);
  // Limits the records copied whatever the width of the window, and keeps the allocation below
  // between one and 4096 records.
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 4096);
  MdecTraceRecord* recs = static_cast<MdecTraceRecord*>(std::malloc(sizeof(MdecTraceRecord) * static_cast<size_t>(count)));
  if (!recs) return send_err(id, "oom");
  // Cutting the bounds can leave lo at or above hi, for example when seq_lo lies beyond the total;
  // such a window yields an empty array rather than a call with reversed bounds.
  const uint32_t copied = lo < hi ? mdec_debug_copy_events(lo, hi, recs, static_cast<uint32_t>(count)) : 0;
  // A record may start only while the text is shorter than limit, which lies 384 bytes before the
  // end of the buffer, enough for one whole record and the closing text. For one record cap is 640
  // and limit 256. Zero records need the separate case, since the unsigned subtraction would wrap
  // to a huge limit.
  const size_t cap = 384u * copied + 256u, limit = copied ? 384u * copied - 128u : 0;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) {
    std::free(recs);
    return send_err(id, "oom");
  }
  ReplyText r{buf, cap, 0};
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
        static_cast<ull>(total), static_cast<ull>(oldest), static_cast<ull>(lo), static_cast<ull>(hi));
  // Counted apart from copied because the length check can end the loop early; the client gets the
  // number of entries that are really in the array.
  uint32_t emitted = 0;
  for (uint32_t i = 0; i < copied && r.len < limit; ++i) {
    const MdecTraceRecord& e = recs[i];
    r.put("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":%u,\"command\":\"0x%08X\",\"input_count\":%u,"
          "\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,\"macroblocks\":%u,\"blocks\":%u,"
          "\"stop_reason\":%u,\"underruns\":%u}",
          i ? "," : "", static_cast<ull>(e.seq), e.frame, mdec_kind_name(e.kind), e.value, e.command, e.input_count,
          e.expected_halfwords, e.output_size, e.output_pos, e.decode_macroblocks, e.decode_blocks,
          e.decode_stop_reason, e.dma_read_underflows);
    ++emitted;
  }
  r.put("],\"emitted\":%u}", emitted);
  // The records are no longer needed once they are text; the reply buffer is freed by send_owned.
  std::free(recs);
  send_owned(buf);
}

// Also switches recording on, so a client can clear first, let the game run and then fetch the
// events with handle_mdec_trace.
void handle_mdec_trace_clear(int id, const char*) {
  mdec_debug_set_trace(1);
  mdec_debug_clear();
  send_ok(id);
}

// Gathers in one reply what decides whether a video is skipped and whether one is playing: the
// skip settings, the decoder's counters, the XA stream flag, the CD interrupt counters and the
// pad's button word.
void handle_fmv_state(int id, const char*) {
  int auto_skip = 0, no_xa_hold = 0;
  uint32_t table = 0, movie = 0;
  const char* path = nullptr;
  debug_get_fmv_config(&auto_skip, &table, &movie, &no_xa_hold, &path);
  char esc[1024];
  // The path goes inside a JSON string, so quotes and backslashes in it must be escaped or the
  // reply would not parse. A null path is shown as the text "(null)".
  json_escape_string(esc, sizeof esc, path ? path : "(null)");
  MdecDebugState m{};
  mdec_debug_get_state(&m);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
      "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
      "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,\"cd_dataready_fires\":%llu,"
      "\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
      id, esc, auto_skip, no_xa_hold, table, movie, mdec_get_decode_count(), m.decode_macroblocks, m.dma_out_words,
      cdrom_xa_stream_active(), static_cast<ull>(cdrom_get_dataready_fires()),
      static_cast<ull>(g_cdrom_deliver_count), sio_get_pad_buttons());
}

// Merges two packed records: d holds levels and frame counters, g holds the register and effect
// state. Both are plain bytes, so the offsets below must match what spu_debug_info and
// spu_get_global_state write.
void handle_spu_status(int id, const char*) {
  uint8_t d[SPU_DEBUG_INFO_BYTES], g[SPU_GLOBAL_STATE_BYTES];
  spu_debug_info(d);
  spu_get_global_state(g);
  // The arguments follow the order of the format text, not of the offsets: irq_addr is read at 44
  // before reverb_on at 40. Masks are cut to 24 bits, one for each voice. Volumes are stored as 16
  // bits and made signed before printing, so 0xC000 shows as -16384.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,\"cd_l\":%d,"
      "\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,\"last_peak\":%d,\"peak\":%d,"
      "\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,\"cd_underflow_frames\":%llu,"
      "\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\",\"irq_flag\":%u,\"irq_addr\":\"0x%05X\","
      "\"reverb_on\":%u,\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\",\"capture_pos\":\"0x%03X\","
      "\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\",\"sweep_main\":%u,"
      "\"sfx_bus_mask\":\"0x%06X\"}",
      id, rd32(d) & 0xFFFF, rd32(d + 4) & 0xFFFFFF, static_cast<int16_t>(rd16(d + 8)),
      static_cast<int16_t>(rd16(d + 10)), static_cast<int16_t>(rd16(d + 12)), static_cast<int16_t>(rd16(d + 14)),
      rd32(d + 16), static_cast<ull>(rd64(d + 24)), static_cast<ull>(rd64(d + 32)), static_cast<int32_t>(rd32(d + 40)),
      static_cast<int32_t>(rd32(d + 44)), rd32(d + 48), static_cast<ull>(rd64(d + 56)), static_cast<ull>(rd64(d + 64)),
      static_cast<ull>(rd64(d + 72)), rd32(g + 16) & 0xFFFFFF, rd32(g + 20) & 0xFFFFFF, rd32(g + 24) & 0xFFFFFF,
      rd32(g + 28) & 0xFFFFFF, rd32(g + 36), rd32(g + 44), rd32(g + 40), rd32(g + 48), rd32(g + 52), rd32(g + 56),
      rd16(g + 60), rd32(g + 62) & 0xFFFFFF, rd32(g + 66) & 0xFFFFFF, rd16(g + 70), spu_get_sfx_bus_mask() & 0xFFFFFF);
}

void handle_spu_voices(int id, const char*) {
  // A voice entry stays below 400 characters even with the largest values, so 24 of them and the
  // header fit here and the loop needs no length check. A longer entry format would have to be
  // weighed against this size.
  const size_t cap = 16384;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return send_alloc_err(id);
  uint8_t g[SPU_GLOBAL_STATE_BYTES];
  spu_get_global_state(g);
  ReplyText r{buf, cap, 0};
  // Here the main volumes are printed as raw register words in hexadecimal, whereas
  // handle_spu_status prints signed decimals taken from the other record.
  r.put("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
        "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
        "\"active_mask\":\"0x%06X\",\"voices\":[",
        id, rd32(g) & 0xFFFF, rd16(g + 4), rd16(g + 6), rd32(g + 8) & 0xFFFFFF, rd32(g + 12) & 0xFFFFFF,
        rd32(g + 16) & 0xFFFFFF, rd32(g + 20) & 0xFFFFFF, rd32(g + 24) & 0xFFFFFF, rd32(g + 28) & 0xFFFFFF,
        rd32(g + 32) & 0xFFFFFF);
  for (int v = 0; v < 24; ++v) {
    uint8_t s[SPU_VOICE_STATE_BYTES];
    spu_get_voice_state(v, s);
    // Two bytes share this word: the low one holds the flags and the high one the sample index.
    // 0x0503 means flags 0x03 and sample_idx 5.
    const uint16_t idx_flags = rd16(s + 26);
    // The low half is printed as "phase" and the high half as "env", so 0x7FFF0800 gives phase
    // 0x0800 and env 0x7FFF. The separate "env_phase" value is the byte at offset 32.
    const uint32_t env_phase_word = rd32(s + 28);
    // Start and loop are stored in units of 8 bytes and multiplied to give byte addresses, so
    // 0x0200 prints as 0x01000; cur_addr and repeat_addr are printed as stored. The loop field at
    // offset 16 is printed before the two ADSR words at 12 and 14.
    r.put("%s{\"v\":%d,\"active\":%u,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\",\"start\":\"0x%05X\","
          "\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"cur_addr\":\"0x%05X\","
          "\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%u,\"phase\":\"0x%04X\",\"env\":\"0x%04X\","
          "\"env_phase\":%u,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
          v ? "," : "", v, rd32(s), rd16(s + 4), rd16(s + 6), rd16(s + 8), static_cast<uint32_t>(rd16(s + 10)) * 8,
          static_cast<uint32_t>(rd16(s + 16)) * 8, rd16(s + 12), rd16(s + 14), rd32(s + 18), rd32(s + 22),
          idx_flags & 0xFF, idx_flags >> 8, env_phase_word & 0xFFFF, env_phase_word >> 16, s[32],
          static_cast<int16_t>(rd16(s + 33)), static_cast<int16_t>(rd16(s + 35)));
  }
  r.put("]}");
  send_owned(buf);
}

// Returns up to 4096 bytes of sound RAM as upper-case hexadecimal. "len" in the reply is the
// number of bytes obtained, which can be smaller than the number asked for.
void handle_spu_ram(int id, const char* req) {
  long long addr_v = 0;
  if (!request_number(req, "addr", false, &addr_v)) addr_v = 0;
  const uint32_t addr = static_cast<uint32_t>(addr_v);
  const int len = std::clamp(json_get_int(req, "len", 16), 1, 4096);
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
  // Two digits for each byte and one terminator: 16 bytes need 33 characters.
  char* hex = static_cast<char*>(std::malloc(2u * static_cast<size_t>(len) + 1u));
  // One check covers both allocations; freeing the one that failed is harmless because free
  // accepts null.
  if (!bytes || !hex) {
    std::free(bytes);
    std::free(hex);
    return send_alloc_err(id);
  }
  // The sign is tested on the 64-bit value, before the cut to 32 bits could hide it. A negative
  // address reads nothing and still gets an ok reply, with length 0 and empty hex.
  const uint32_t got = addr_v < 0 ? 0 : std::min<uint32_t>(spu_ram_peek(addr, bytes, static_cast<uint32_t>(len)),
                                                           static_cast<uint32_t>(len));
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  for (uint32_t i = 0; i < got; ++i) std::snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
  // Needed when got is 0, because the loop then writes nothing and hex would be sent
  // uninitialised.
  hex[2 * got] = '\0';
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"%s\"}", id, addr, got, hex);
  std::free(bytes);
  std::free(hex);
}

void handle_spu_events(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 4096);
  SpuEvent* ev = static_cast<SpuEvent*>(std::malloc(sizeof(SpuEvent) * static_cast<size_t>(count)));
  if (!ev) return send_alloc_err(id);
  // The returned count is capped at the size of the array, so the loop below cannot run past ev.
  const uint32_t n = std::min<uint32_t>(spu_event_get(ev, static_cast<uint32_t>(count)), static_cast<uint32_t>(count));
  // An entry stays below 200 characters at its largest values, so 256 for each event leaves room
  // for all of them and the loop has no length check.
  const size_t cap = 256u * n + 256u;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) {
    std::free(ev);
    return send_alloc_err(id);
  }
  ReplyText r{buf, cap, 0};
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, static_cast<ull>(spu_event_total()), n);
  for (uint32_t i = 0; i < n; ++i) {
    const SpuEvent& e = ev[i];
    // The event packs both ADSR words into one value, low word first: 0x1FC080FF prints as adsr_lo
    // 0x80FF and adsr_hi 0x1FC0. The address is cut to 20 bits to match its five digits.
    r.put("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%u,\"pitch\":\"0x%04X\",\"adsr_lo\":\"0x%04X\","
          "\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"addr\":\"0x%05X\"}",
          i ? "," : "", static_cast<ull>(e.seq), e.frame, spu_kind_name(e.type), e.voice, e.pitch, e.adsr & 0xFFFF,
          e.adsr >> 16, e.vol_l, e.vol_r, e.value & 0xFFFFF);
  }
  r.put("]}");
  std::free(ev);
  send_owned(buf);
}

void handle_spu_events_reset(int id, const char*) {
  spu_event_reset();
  send_ok(id);
}

// Built like handle_spu_events, but with a larger maximum and smaller entries, which stay below
// the 192 bytes reserved for each.
void handle_audio_events(int id, const char* req) {
  const int count = std::clamp(json_get_int(req, "count", 256), 1, 8192);
  AudioTraceEvent* ev = static_cast<AudioTraceEvent*>(std::malloc(sizeof(AudioTraceEvent) * static_cast<size_t>(count)));
  if (!ev) return send_alloc_err(id);
  // The getter returns an int, so a negative result is raised to 0 before it is used for the
  // buffer size, where it would turn into a huge unsigned number.
  const int n = std::clamp(audio_trace_events_get(ev, count), 0, count);
  const size_t cap = 192u * static_cast<size_t>(n) + 256u;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) {
    std::free(ev);
    return send_alloc_err(id);
  }
  ReplyText r{buf, cap, 0};
  r.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"events\":[", id,
        static_cast<ull>(audio_trace_events_total()), n);
  for (int i = 0; i < n; ++i) {
    const AudioTraceEvent& e = ev[i];
    // "smp" is the event's tap0_frames value, which places it on the time line of tap 0. What "a"
    // and "b" mean depends on the kind, so both are sent as raw hexadecimal.
    r.put("%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}", i ? "," : "",
          static_cast<ull>(e.seq), static_cast<ull>(e.tap0_frames), e.frame, audio_kind_name(e.type), e.value, e.level);
  }
  r.put("]}");
  std::free(ev);
  send_owned(buf);
}

void handle_audio_wav(int id, const char* req) {
  char path[512];
  if (!json_get_str(req, "path", path, sizeof path) || !path[0])
    return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"missing path\"}", id);
  // Tested before anything is created, so a refused path leaves no file behind.
  if (!path_inside_working_folder(path))
    return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"path outside the working folder\"}", id);
  // Not range-checked here: a bad tap is expected to come back from audio_trace_dump_wav as a
  // negative frame count, which the error text below covers.
  const int tap = json_get_int(req, "tap", 0);
  // These defaults, start -1 and count 0, are handed to the dump as they are when the client
  // leaves the members out.
  long long start = -1, count = 0;
  if (!request_number(req, "start", true, &start)) start = -1;
  if (!request_number(req, "count", false, &count)) count = 0;
  DebugOutFile out;
  // The dump runs only if the output file could be created; a failed create gives -1 too, so both
  // failures share one path. Samples are written to out.io_path, while the reply names out.path.
  const int64_t frames = debug_out_create(path, &out, nullptr) ? audio_trace_dump_wav(tap, out.io_path, start, count) : -1;
  if (frames < 0) {
    // Runs after a failed create as well as after a failed dump.
    debug_out_discard(&out);
    return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}", id);
  }
  // Closed before the reply goes out, so a client that opens the WAV as soon as it reads "ok"
  // finds it finished.
  debug_out_close(&out);
  char esc[2300];
  json_escape_string(esc, sizeof esc, out.path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%d,\"tap_total\":%llu,\"path\":\"%s\"}",
                        id, tap, static_cast<long long>(frames), audio_trace_tap_rate(tap),
                        static_cast<ull>(audio_trace_tap_total(tap)), esc);
}

// Joins two sources: the trace counters in st and the host output's own statistics. Each has an
// underrun count; the outer "underruns" comes from the trace and the one inside "out" from the
// host output.
void handle_audio_stats(int id, const char*) {
  AudioTraceStats st{};
  audio_trace_get_stats(&st);
  double fill = 0, target = 0, correction = 0;
  uint64_t underruns = 0, overflows = 0;
  int legacy = 0, rate = 0;
  // The variables start at zero, so a value this call leaves alone is reported as 0. "mode"
  // depends on legacy alone and names a mode even when nothing is active, so it should be read
  // together with "active".
  const int active = psx_audio_out_stats(&fill, &target, &underruns, &overflows, &correction, &legacy, &rate);
  char buf[2048];
  ReplyText r{buf, sizeof buf, 0};
  r.put("{\"id\":%d,\"ok\":true,\"taps\":[", id);
  // The order must match the tap numbers, because the index also selects the counters in st and
  // the rate. The same numbers serve as "tap" in handle_audio_wav.
  static const char* const names[3] = {"spu_out", "cd_in", "host"};
  for (int t = 0; t < 3; ++t)
    r.put("%s{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%d}", t ? "," : "",
          names[t], static_cast<ull>(st.tap_frames[t]), static_cast<ull>(st.tap_nonzero[t]),
          static_cast<ull>(st.tap_loud[t]), st.tap_peak[t], audio_trace_tap_rate(t));
  r.put("],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,\"queue_hiwater\":%u,\"queue_lowater\":%u,"
        "\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,"
        "\"fill_ms\":%.1f,\"target_ms\":%.1f,\"underruns\":%llu,\"overflow_drops\":%llu,\"correction\":%.5f}}",
        static_cast<ull>(st.pump_calls), static_cast<ull>(st.pump_skips), static_cast<ull>(st.underruns), st.queue_high,
        st.queue_low, static_cast<ull>(st.mutes), static_cast<ull>(st.unmutes), static_cast<ull>(st.events),
        active ? 1 : 0, legacy ? "legacy-push" : "bridge-pull", rate, fill, target, static_cast<ull>(underruns),
        static_cast<ull>(overflows), correction);
  debug_server_send_line(buf);
}

}  // extern "C"
