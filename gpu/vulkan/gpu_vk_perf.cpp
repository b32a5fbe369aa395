// The Vulkan back end's per-frame counters: one record per presented frame,
// the last 256 in a ring, read as a JSON array by the debug server.
//
// State: s_perf_cur (the frame in progress), s_perf_ring, s_perf_head (all
// records ever finished; record n lives in slot n mod 256), s_present_idx
// (frames presented). Counting is one increment per event. Calls no other
// Vulkan module.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>

#include "gpu/vulkan/gpu_vk_internal.h"

VkPerfFrame s_perf_cur;
VkPerfFrame s_perf_ring[kVkPerfRing];
uint32_t s_perf_head = 0;
uint32_t s_present_idx = 0;

void vk_perf_finish_frame(void) {
  s_perf_cur.f = s_present_idx++;
  s_perf_cur.qpc = SDL_GetPerformanceCounter();
  s_perf_ring[s_perf_head % kVkPerfRing] = s_perf_cur;
  ++s_perf_head;
  s_perf_cur = VkPerfFrame{};
}

namespace {

// Decimal digits of v at p; returns the end.
char* put_u64(char* p, uint64_t v) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = tmp[--n];
  return p;
}

char* put_lit(char* p, const char* s, size_t n) {
  std::memcpy(p, s, n);
  return p + n;
}

#define PUT(p, lit) p = put_lit(p, lit, sizeof(lit) - 1)

// One record as {"f":..,"qpc":..,...,"wclr":..}; at most ~420 bytes.
size_t format_record(char* out, const VkPerfFrame& r) {
  char* p = out;
  PUT(p, "{\"f\":");
  p = put_u64(p, r.f);
  PUT(p, ",\"qpc\":");
  p = put_u64(p, r.qpc);
  PUT(p, ",\"wait_us\":");
  p = put_u64(p, r.wait_us);
  PUT(p, ",\"acquire_us\":");
  p = put_u64(p, r.acquire_us);
  PUT(p, ",\"present_us\":");
  p = put_u64(p, r.present_us);
  PUT(p, ",\"alloc\":");
  p = put_u64(p, r.alloc);
  PUT(p, ",\"alloc_kb\":");
  p = put_u64(p, r.alloc_kb);
  PUT(p, ",\"oneshot\":");
  p = put_u64(p, r.oneshot);
  PUT(p, ",\"submit\":");
  p = put_u64(p, r.submit);
  PUT(p, ",\"sync\":");
  p = put_u64(p, r.sync);
  PUT(p, ",\"pack\":");
  p = put_u64(p, r.pack);
  PUT(p, ",\"blit\":");
  p = put_u64(p, r.blit);
  PUT(p, ",\"upload\":");
  p = put_u64(p, r.upload);
  PUT(p, ",\"copy\":");
  p = put_u64(p, r.copy);
  PUT(p, ",\"geo\":");
  p = put_u64(p, r.geo);
  PUT(p, ",\"tex\":");
  p = put_u64(p, r.tex);
  PUT(p, ",\"wide\":");
  p = put_u64(p, r.wide);
  PUT(p, ",\"wclr\":");
  p = put_u64(p, r.wclr);
  PUT(p, "}");
  return static_cast<size_t>(p - out);
}

#undef PUT

}  // namespace

extern "C" int vk_perf_json(char* buf, int size, unsigned max) {
  if (!buf || size <= 0) return 0;
  const uint32_t n = std::min<uint32_t>(std::min<uint32_t>(s_perf_head, max), kVkPerfRing);
  const size_t cap = static_cast<size_t>(size);
  // Only whole records are written, and room for the closing bracket and
  // the terminator is always kept.
  size_t len = 0;
  if (cap >= 3) buf[len++] = '[';
  for (uint32_t i = 0; i < n && len > 0; ++i) {
    const VkPerfFrame& r = s_perf_ring[(s_perf_head - n + i) % kVkPerfRing];
    char rec[512];
    size_t w = 0;
    if (i > 0) rec[w++] = ',';
    w += format_record(rec + w, r);
    if (len + w + 2 > cap) break;
    std::memcpy(buf + len, rec, w);
    len += w;
    if (len + 256 >= cap) break;
  }
  if (len > 0) buf[len++] = ']';
  buf[len] = 0;
  return static_cast<int>(len);
}
