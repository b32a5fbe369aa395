// The CPU-frame aids over fuzzer-chosen input: a runtime menu of chosen items,
// titles and labels drawn into a frame of chosen size and pitch, then the
// frame blend and the flash guard over frames of chosen sizes. Each frame
// sits in its own exactly sized heap block, so any write outside it stops
// the run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/runtime/vantle_flash_guard.h"
#include "launcher/runtime/vantle_frame_blend.h"
#include "launcher/runtime/vantle_runtime_ui.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  int32_t i32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return static_cast<int32_t>(v);
  }
  std::string str() {
    const size_t len = u8() % 24;
    std::string s;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>(u8() | 1);  // no early terminator
    return s;
  }
};

struct Host {
  int32_t value;
  int ok;
};
int get_value(void* user, const VantleRuntimeUiItem*, int32_t* out) {
  const Host* h = static_cast<const Host*>(user);
  *out = h->value;
  return h->ok;
}
int is_enabled(void* user, const VantleRuntimeUiItem*) { return static_cast<const Host*>(user)->ok; }

// A frame of w x h with rows pitch bytes apart, in a block of exactly the
// bytes the last row needs.
std::vector<uint32_t> frame_for(int32_t w, int32_t h, int32_t pitch) {
  const size_t words = (static_cast<size_t>(h) - 1) * (static_cast<size_t>(pitch) / 4) + static_cast<size_t>(w);
  return std::vector<uint32_t>(words, 0xFF404040u);
}

void frame_size(Reader& r, int32_t* w, int32_t* h, int32_t* pitch) {
  *w = r.u8() % 97;  // 0 and small sizes too
  *h = r.u8() % 81;
  *pitch = *w * 4 + (r.u8() % 3) * 4;
  if (r.u8() == 0) *pitch = *w * 4 - 4;  // too small: refused
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const size_t count = r.u8() % 9;
  std::vector<std::string> texts;
  texts.reserve(4 * count + 3);
  std::vector<std::vector<const char*>> labels(count);
  std::vector<std::vector<int32_t>> values(count);
  std::vector<VantleRuntimeUiItem> items(count);
  for (size_t i = 0; i < count; ++i) {
    VantleRuntimeUiItem& it = items[i];
    texts.push_back(r.str());
    it.section = texts.back().c_str();
    texts.push_back(r.str());
    it.label = texts.back().c_str();
    texts.push_back(r.str());
    it.description = texts.back().c_str();
    it.key = "k";
    it.kind = r.u8() % 6;
    it.min = r.i32();
    it.max = r.i32();
    it.step = r.i32();
    const size_t n = r.u8() % 5;
    if (n) {
      texts.push_back(r.str());
      labels[i].assign(n, texts.back().c_str());
      it.choice_labels = labels[i].data();
      it.choice_count = n;
      if (r.u8() & 1) {
        for (size_t k = 0; k < n; ++k) values[i].push_back(r.i32());
        it.choice_values = values[i].data();
      }
    }
  }
  Host host{r.i32(), r.u8() & 1};
  texts.push_back(r.str());
  const std::string title = r.str(), subtitle = r.str(), system = r.str();
  VantleRuntimeUiDesc d{};
  d.items = items.data();
  d.item_count = count;
  d.user = &host;
  d.get_value = get_value;
  d.is_enabled = is_enabled;
  d.title = title.c_str();
  d.subtitle = subtitle.c_str();
  d.system = system.c_str();
  VantleRuntimeUi* ui = vantle_runtime_ui_create(&d);
  if (ui) {
    vantle_runtime_ui_open(ui);
    for (int step = r.u8() % 6; step > 0; --step)
      vantle_runtime_ui_handle_input(ui, r.u8() % 8, 1, r.u8() & 1);
    ui->current_item += r.u8() % 3;  // may point past the list
    int32_t w, h, pitch;
    frame_size(r, &w, &h, &pitch);
    if (w > 0 && h > 0 && pitch >= 0) {
      std::vector<uint32_t> f = frame_for(w, h, pitch < w * 4 ? w * 4 : pitch);
      vantle_runtime_ui_render_argb8888(ui, f.data(), w, h, pitch);
    }
    vantle_runtime_ui_destroy(ui);
  }

  VantleFrameBlend* fb = vantle_frame_blend_create();
  VantleFlashGuard* guard = vantle_flash_guard_create();
  vantle_flash_guard_set_limit(guard, r.u8() % 40);
  for (int round = 0; round < 4 && r.n; ++round) {
    int32_t w, h, pitch;
    frame_size(r, &w, &h, &pitch);
    if (w <= 0 || h <= 0 || pitch < 0) continue;
    std::vector<uint32_t> f = frame_for(w, h, pitch < w * 4 ? w * 4 : pitch);
    for (auto& px : f) px = 0xFF000000u | (r.u8() * 0x010101u);
    vantle_frame_blend_apply(fb, f.data(), w, h, pitch);
    vantle_frame_blend_apply_holding(fb, f.data(), w, h, pitch);
    vantle_flash_guard_apply(guard, f.data(), w, h, pitch);
    if (r.u8() == 7) {
      vantle_frame_blend_reset(fb);
      vantle_flash_guard_reset(guard);
    }
  }
  vantle_flash_guard_destroy(guard);
  vantle_frame_blend_destroy(fb);
  return 0;
}
