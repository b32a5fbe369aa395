// The Vulkan back end's per-frame counters: one record per presented frame,
// the last 256 in a ring, read as a JSON array by the debug server.
//
// State: s_perf_cur (the frame in progress), s_perf_ring, s_perf_head (all
// records ever finished; record n lives in slot n mod 256). Counting is one
// increment per event.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>

#include "gpu/gpu_vk_internal.h"

VkPerfFrame s_perf_cur;
VkPerfFrame s_perf_ring[kVkPerfRing];
uint32_t s_perf_head = 0;

void vk_perf_finish_frame(void) {
  s_perf_cur.f = s_present_idx++;
  s_perf_cur.qpc = SDL_GetPerformanceCounter();
  s_perf_ring[s_perf_head % kVkPerfRing] = s_perf_cur;
  ++s_perf_head;
  s_perf_cur = VkPerfFrame{};
}

extern "C" int vk_perf_json(char* buf, int size, unsigned max) {
  if (!buf || size <= 0) return 0;
  const uint32_t n = std::min<uint32_t>(std::min<uint32_t>(s_perf_head, max), kVkPerfRing);
  // len counts what fits; a record that did not fit whole is cut back so
  // the closing bracket always lands.
  int len = std::snprintf(buf, static_cast<size_t>(size), "[");
  for (uint32_t i = 0; i < n && len < size - 1; ++i) {
    const VkPerfFrame& r = s_perf_ring[(s_perf_head - n + i) % kVkPerfRing];
    const int w = std::snprintf(
        buf + len, static_cast<size_t>(size - len),
        "%s{\"f\":%u,\"qpc\":%llu,\"wait_us\":%u,\"acquire_us\":%u,\"present_us\":%u,"
        "\"alloc\":%u,\"alloc_kb\":%u,\"oneshot\":%u,\"submit\":%u,\"sync\":%u,\"pack\":%u,"
        "\"blit\":%u,\"upload\":%u,\"copy\":%u,\"geo\":%u,\"tex\":%u,\"wide\":%u,\"wclr\":%u}",
        i == 0 ? "" : ",", r.f, static_cast<unsigned long long>(r.qpc), r.wait_us, r.acquire_us,
        r.present_us, r.alloc, r.alloc_kb, r.oneshot, r.submit, r.sync, r.pack, r.blit, r.upload,
        r.copy, r.geo, r.tex, r.wide, r.wclr);
    if (w < 0 || len + w >= size - 1) {
      buf[len] = 0;
      break;
    }
    len += w;
    if (len >= size - 256) break;
  }
  if (len < size - 1) {
    buf[len++] = ']';
    buf[len] = 0;
  }
  return len;
}
