// 60 FPS smoothing and the software frame blend.
//
// State: g_smooth_60_state (the last new picture, its signature and size,
// whether the guest repeated it, whether the activation line was printed);
// the frame blend's switch, previous picture and its pixel count.
// Invariants: the store holds exactly width x height pixels while valid; the
// blend history holds prev_px pixels (at most 640 x 512).
#include "host/frame/smooth_60.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util/big_table.h"
#include "host/startup/front_settings.h"

namespace {

struct Smooth60State {
  std::vector<uint32_t> pixels;
  uint64_t hash = 0;
  uint32_t width = 0, height = 0;
  uint8_t valid = 0;
  uint8_t repeat_seen = 0;
  uint8_t announced = 0;
};

Smooth60State g_smooth_60_state;

constexpr uint64_t kFnvPrime = 0x100000001B3ull;

size_t sample_stride(size_t n) { return n > 8191 ? n >> 12 : 1; }

uint64_t signature(const uint32_t* px, size_t n) {
  size_t stride = sample_stride(n);
  uint64_t h = 0x14650FB0739D0383ull;
  for (size_t i = 0; i < n; i += stride) h = (h ^ px[i]) * kFnvPrime;
  return (static_cast<uint64_t>(n) ^ h) * kFnvPrime;
}

void store(Smooth60State& st, const uint32_t* px, size_t n) {
  st.pixels.assign(px, px + n);
}

int channel_diff(uint32_t a, uint32_t b) {
  int d = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    int x = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    d += x < 0 ? -x : x;
  }
  return d;
}

// Not a scene cut: at most three quarters of the samples changed a lot, or
// the mean change is small.
bool similar(const uint32_t* now, const uint32_t* old, size_t n) {
  size_t stride = sample_stride(n);
  uint64_t c = 0, s = 0, k = 0;
  for (size_t i = 0; i < n; i += stride) {
    int d = channel_diff(now[i], old[i]);
    if (d > 320) ++c;
    s += static_cast<uint64_t>(d);
    ++k;
  }
  return 3 * k >= 4 * c || 360 * k >= s;
}

int blend_cfg = -1;
BigTable<uint32_t, 327680> prev_buf("the previous frame");
uint32_t prev_px = 0;

}  // namespace

extern "C" void smooth_60_reset(void) {
  Smooth60State& st = g_smooth_60_state;
  st.pixels.clear();
  st.hash = 0;
  st.width = st.height = 0;
  st.valid = 0;
  st.repeat_seen = 0;
}

extern "C" void smooth_60_present(uint32_t* pixels, int w, int h, int allow) {
  Smooth60State& st = g_smooth_60_state;
  if (!(allow == 1 && pixels && g_smooth_60fps && w >= 0 && h >= 0)) {
    if (st.valid) smooth_60_reset();
    return;
  }
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (n == 0) {
    smooth_60_reset();
    return;
  }
  const uint64_t sig = signature(pixels, n);
  if (!st.valid || st.width != static_cast<uint32_t>(w) || st.height != static_cast<uint32_t>(h)) {
    store(st, pixels, n);
    st.hash = sig;
    st.width = static_cast<uint32_t>(w);
    st.height = static_cast<uint32_t>(h);
    st.valid = 1;
    st.repeat_seen = 0;
    return;
  }
  if (sig == st.hash && std::memcmp(pixels, st.pixels.data(), n * 4) == 0) {
    st.repeat_seen = 1;
    return;
  }
  if (st.repeat_seen) {
    st.repeat_seen = 0;
    if (similar(pixels, st.pixels.data(), n)) {
      st.hash = sig;
      if (!st.announced) {
        st.announced = 1;
        std::fputs("tarnwheel: 60 FPS smoothing active (guest timing preserved)\n", stdout);
      }
      uint32_t* old = st.pixels.data();
      for (size_t i = 0; i < n; ++i) {
        uint32_t now = pixels[i];
        pixels[i] = argb_half_mix(now, old[i]);
        old[i] = now;
      }
      return;
    }
  }
  st.hash = sig;
  store(st, pixels, n);
}

extern "C" int sw_frame_blend_enabled(void) {
  if (blend_cfg < 0) {
    const char* v = std::getenv("PSX_FRAME_BLEND");
    blend_cfg = (v && v[0] == '1') ? 1 : 0;
  }
  return blend_cfg;
}

extern "C" void sw_frame_blend(uint32_t* pixels, int n) {
  if (!pixels || n <= 0 || n > 327680) return;
  if (static_cast<uint32_t>(n) == prev_px) {
    for (int i = 0; i < n; ++i) {
      uint32_t cur = pixels[i];
      pixels[i] = argb_half_mix(cur, prev_buf[i]);
      prev_buf[i] = cur;
    }
    return;
  }
  std::memcpy(prev_buf.data(), pixels, static_cast<size_t>(n) * 4);
  prev_px = static_cast<uint32_t>(n);
}
