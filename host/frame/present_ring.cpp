// Present ring, load-transition ring, screenshot hand-over, PNG writer and
// the input-lag and stack-profile JSON writers.
//
// State: the two rings with their totals (emulation thread only); the
// screenshot request (path and pending flag under s_present_shot_mtx, an
// atomic completion counter, the last result read after the counter moved);
// the input-lag ring the input probes fill; the stack-profile ring.
// Invariants: ring entry seq lives at index seq mod size while
// total - seq <= size; a pending screenshot path is never empty.
#include "host/frame/present_ring.h"

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/util/crc32.h"
#include "gpu/widescreen/gpu_ws.h"
#include "host/frame/frame_body.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_window.h"

namespace {

PresentRingEntry s_pres_ring[PRESENT_RING_SIZE];
uint64_t s_pres_ring_total = 0;

LoadTransitionEntry s_load_transitions[LOAD_TRANSITION_RING_SIZE];
uint64_t s_load_transition_total = 0;
int prev_read = 0, prev_load = 0, prev_turbo = 0;

std::mutex s_present_shot_mtx;
char s_present_shot_path[512];
// Written under the mutex; read without it first so a present with nothing
// pending takes no lock.
std::atomic<uint8_t> s_present_shot_pending{0};
int s_present_shot_ok = 0;
std::atomic<uint32_t> s_present_shot_seq{0};

uint16_t clamp_u16(long long v) {
  return static_cast<uint16_t>(v < 0 ? 0 : (v > 0xFFFF ? 0xFFFF : v));
}

}  // namespace

extern "C" {

PresentRingEntry* present_ring_commit(uint8_t path, uint16_t width, uint16_t height,
                                      uint16_t present_width) {
  GpuWsDebug dbg{};
  gpu_ws_get_debug(&dbg);
  PresentRingEntry& e = s_pres_ring[s_pres_ring_total % PRESENT_RING_SIZE];
  e = PresentRingEntry{};
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.width = width;
  e.height = height;
  e.present_width = present_width;
  e.wide_extra = clamp_u16(dbg.nw_extra);
  e.path = path;
  e.fallback = 0;
  e.gate = dbg.game_mode ? 1 : 0;
  e.native43 = dbg.present_native_43 ? 1 : 0;
  long long age = static_cast<long long>(static_cast<int32_t>(e.frame)) - dbg.last_tag_frame;
  e.tag_age = (age > INT32_MAX || age < INT32_MIN) ? 0x7FFFFFFF : static_cast<int32_t>(age);
  e.prev_vertices = clamp_u16(dbg.gte_verts);
  e.overhang_prims = clamp_u16(dbg.ovh_prims);
  ++s_pres_ring_total;
  return &e;
}

uint64_t present_ring_total(void) { return s_pres_ring_total; }

int present_ring_get(uint64_t seq, PresentRingEntry* out) {
  if (!out || seq >= s_pres_ring_total || s_pres_ring_total - seq > PRESENT_RING_SIZE) return 0;
  *out = s_pres_ring[seq % PRESENT_RING_SIZE];
  return 1;
}

void load_transition_note(int read, int load, int turbo, int run) {
  if (read == prev_read && load == prev_load && turbo == prev_turbo) return;
  prev_read = read;
  prev_load = load;
  prev_turbo = turbo;
  LoadTransitionEntry& e = s_load_transitions[s_load_transition_total % LOAD_TRANSITION_RING_SIZE];
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.host_ms = static_cast<uint32_t>(SDL_GetTicks64());
  e.load_run = clamp_u16(run);
  e.read = static_cast<uint8_t>(read != 0);
  e.load = static_cast<uint8_t>(load != 0);
  e.turbo = static_cast<uint8_t>(turbo != 0);
  ++s_load_transition_total;
}

uint64_t load_transition_total(void) { return s_load_transition_total; }

int load_transition_get(uint64_t seq, LoadTransitionEntry* out) {
  if (!out || seq >= s_load_transition_total ||
      s_load_transition_total - seq > LOAD_TRANSITION_RING_SIZE)
    return 0;
  *out = s_load_transitions[seq % LOAD_TRANSITION_RING_SIZE];
  return 1;
}

}  // extern "C"

// ---- Screenshot hand-over ---------------------------------------------------

extern "C" int present_shot_request(const char* path) {
  if (!path || !*path || g_headless || g_vk_active) return 0;
  std::lock_guard<std::mutex> lock(s_present_shot_mtx);
  std::strncpy(s_present_shot_path, path, sizeof s_present_shot_path - 1);
  s_present_shot_path[sizeof s_present_shot_path - 1] = 0;
  s_present_shot_pending.store(1, std::memory_order_release);
  return 1;
}

extern "C" int present_shot_take(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  if (!s_present_shot_pending.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(s_present_shot_mtx);
  if (!s_present_shot_pending.load(std::memory_order_relaxed)) return 0;
  std::strncpy(buf, s_present_shot_path, static_cast<size_t>(size) - 1);
  buf[size - 1] = 0;
  s_present_shot_pending.store(0, std::memory_order_relaxed);
  return 1;
}

extern "C" void present_shot_done(int ok) {
  s_present_shot_ok = ok != 0;
  s_present_shot_seq.fetch_add(1, std::memory_order_release);
}

extern "C" uint32_t present_shot_seq(void) {
  return s_present_shot_seq.load(std::memory_order_acquire);
}

extern "C" int present_shot_ok(void) { return s_present_shot_ok; }

// ---- PNG writer -------------------------------------------------------------

namespace {

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One chunk: length, type, data, CRC over type and data.
bool write_chunk(FILE* f, const char type[4], const uint8_t* data, uint32_t len) {
  uint8_t head[8];
  put_be32(head, len);
  std::memcpy(head + 4, type, 4);
  uint32_t crc = crc32_update(0xFFFFFFFFu, type, 4);
  if (len) crc = crc32_update(crc, data, len);
  uint8_t tail[4];
  put_be32(tail, ~crc);
  return std::fwrite(head, 1, 8, f) == 8 && (len == 0 || std::fwrite(data, 1, len, f) == len) &&
         std::fwrite(tail, 1, 4, f) == 4;
}

}  // namespace

extern "C" int png_write_rgb(FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height) {
  if (!file || !rgb || width == 0 || height == 0) return 0;
  const uint64_t row = static_cast<uint64_t>(width) * 3 + 1;
  const uint64_t raw_size = row * height;
  const uint64_t blocks = raw_size / 65535 + (raw_size % 65535 ? 1 : 0);
  const uint64_t z_size = raw_size + 5 * blocks + 6;
  // A PNG chunk length is at most 2^31 - 1.
  if (z_size > 0x7FFFFFFFull) return 0;
  // The zlib stream goes out in pieces through one small buffer: nothing as
  // large as the image is allocated, so no fresh pages are touched per
  // picture (on a virtual machine they cost more than the copy itself).
  constexpr size_t kPiece = 65536;
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(kPiece));
  if (!buf) return 0;

  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t ihdr[13];
  put_be32(ihdr, width);
  put_be32(ihdr + 4, height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // truecolour
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  bool ok = std::fwrite(kSignature, 1, 8, file) == 8 && write_chunk(file, "IHDR", ihdr, 13);

  // IDAT: its length is known up front; its CRC runs over what is written.
  uint8_t head[8];
  put_be32(head, static_cast<uint32_t>(z_size));
  std::memcpy(head + 4, "IDAT", 4);
  ok = ok && std::fwrite(head, 1, 8, file) == 8;
  uint32_t crc = crc32_update(0xFFFFFFFFu, head + 4, 4);
  size_t fill = 0;
  auto flush = [&] {
    crc = crc32_update(crc, buf, fill);
    ok = ok && std::fwrite(buf, 1, fill, file) == fill;
    fill = 0;
  };
  auto put = [&](const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t k = n < kPiece - fill ? n : kPiece - fill;
      std::memcpy(buf + fill, p, k);
      fill += k;
      p += k;
      n -= k;
      if (fill == kPiece) flush();
    }
  };
  static const uint8_t kZlibHead[2] = {0x78, 0x01};
  put(kZlibHead, 2);
  // The raw image (a filter byte 0 before each row) in stored blocks of at
  // most 65,535 bytes, only the last one final; Adler-32 over the raw bytes.
  uint32_t a = 1, b = 0, since_mod = 0;
  auto raw = [&](const uint8_t* p, size_t n) {
    put(p, n);
    for (size_t i = 0; i < n; ++i) {
      a += p[i];
      b += a;
      if (++since_mod == 5552) {
        a %= 65521;
        b %= 65521;
        since_mod = 0;
      }
    }
  };
  uint64_t left = raw_size, at = 0;  // at: offset within the current row
  uint32_t y = 0;
  static const uint8_t kFilter = 0;
  while (left > 0) {
    const uint16_t len = static_cast<uint16_t>(left < 65535 ? left : 65535);
    left -= len;
    const uint8_t bh[5] = {static_cast<uint8_t>(left == 0 ? 1 : 0), static_cast<uint8_t>(len),
                           static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(~len),
                           static_cast<uint8_t>(static_cast<uint16_t>(~len) >> 8)};
    put(bh, 5);
    uint64_t need = len;
    while (need > 0) {
      if (at == 0) {
        raw(&kFilter, 1);
        --need;
        at = 1;
        continue;
      }
      const uint64_t k = row - at < need ? row - at : need;
      raw(rgb + static_cast<uint64_t>(y) * width * 3 + (at - 1), static_cast<size_t>(k));
      need -= k;
      at += k;
      if (at == row) {
        at = 0;
        ++y;
      }
    }
  }
  uint8_t adler[4];
  put_be32(adler, ((b % 65521) << 16) | (a % 65521));
  put(adler, 4);
  flush();
  std::free(buf);
  uint8_t tail[4];
  put_be32(tail, ~crc);
  ok = ok && std::fwrite(tail, 1, 4, file) == 4 && write_chunk(file, "IEND", nullptr, 0);
  // Buffered bytes reach the file here, so a full disk shows up now.
  if (ok) ok = std::fflush(file) == 0 && !std::ferror(file);
  return ok ? 1 : 0;
}

extern "C" int png_write_rgb_file(const char* path, const uint8_t* rgb, uint32_t width,
                                  uint32_t height) {
  if (!path || !*path) return 0;
  FILE* f = std::fopen(path, "wb");
  if (!f) return 0;
  int ok = png_write_rgb(f, rgb, width, height);
  if (std::fclose(f) != 0) ok = 0;
  return ok;
}

// ---- Input-lag and stack-profile JSON ---------------------------------------

HostLagSample s_lag_ring[HOST_LAG_RING_SIZE];
int s_lag_head = 0;
int s_lag_count = 0;
int s_lag_pending = 0;
uint16_t s_lag_prev_host = 0xFFFF;

StackProfSample g_stack_prof[STACK_PROF_SIZE];
uint32_t g_stack_prof_seq = 0;
uint32_t g_stack_frame_now = 0;
uint32_t g_stack_used_now_kb = 0;

namespace {

// Appends formatted text at *len while it fits; the text is always
// terminated. snprintf's own cut keeps len below size.
template <typename... A>
void append(char* buf, int size, int* len, const char* fmt, A... args) {
  if (*len >= size - 1) return;
  int n = std::snprintf(buf + *len, static_cast<size_t>(size - *len), fmt, args...);
  if (n < 0) return;
  *len += n < size - *len ? n : size - 1 - *len;
}

}  // namespace

extern "C" int psx_host_lag_json(char* buf, int size) {
  if (!buf || size < 1) return 0;
  buf[0] = 0;
  int len = 0;
  append(buf, size, &len, "\"vsync\":%d,\"low_latency_input\":%d,\"samples\":[", g_video_vsync,
         g_low_latency_input);
  int count = s_lag_count < 0 ? 0 : (s_lag_count > 64 ? 64 : s_lag_count);
  for (int i = 0; i < count; ++i) {
    if (size - len < 160) break;
    const HostLagSample& s =
        s_lag_ring[((s_lag_head - count + i + 128) % HOST_LAG_RING_SIZE + HOST_LAG_RING_SIZE) %
                   HOST_LAG_RING_SIZE];
    append(buf, size, &len,
           "%s{\"press_frame\":%llu,\"swap_frame\":%llu,\"frames\":%llu,\"ms\":%.2f,"
           "\"mask\":\"0x%04X\"}",
           i ? "," : "", static_cast<unsigned long long>(s.press_frame),
           static_cast<unsigned long long>(s.swap_frame),
           static_cast<unsigned long long>(s.swap_frame - s.press_frame),
           (s.swap_us - s.press_us) / 1000.0, static_cast<unsigned>(s.mask));
  }
  append(buf, size, &len, "]");
  return len;
}

extern "C" void psx_host_lag_reset(void) {
  s_lag_count = 0;
  s_lag_head = 0;
  s_lag_pending = 0;
  s_lag_prev_host = 0xFFFF;
}

extern "C" void stack_profile_sample(uint64_t frame_count) {
  g_stack_frame_now = static_cast<uint32_t>(frame_count);
  g_stack_used_now_kb = 0;
  if (g_stack_frame_now % STACK_PROF_STRIDE == 0) {
    g_stack_prof[g_stack_prof_seq % STACK_PROF_SIZE] = StackProfSample{g_stack_frame_now, 0};
    ++g_stack_prof_seq;
  }
}

extern "C" int stack_profile_json(char* buf, int size) {
  if (!buf || size < 1) return 0;
  buf[0] = 0;
  int len = 0;
  uint32_t count = g_stack_prof_seq < 512u ? g_stack_prof_seq : 512u;
  append(buf, size, &len,
         "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
         g_stack_frame_now, g_stack_used_now_kb, 0u, static_cast<unsigned>(STACK_PROF_STRIDE),
         count);
  for (uint32_t i = 0; i < count; ++i) {
    if (size - len <= 48) break;
    const StackProfSample& s = g_stack_prof[(g_stack_prof_seq - count + i) % STACK_PROF_SIZE];
    append(buf, size, &len, "%s{\"f\":%u,\"kb\":%u}", i ? "," : "", s.frame, s.kb);
  }
  append(buf, size, &len, "]}");
  return len;
}
