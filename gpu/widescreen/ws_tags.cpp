// Packet tags of the widescreen engine and the stretch-mode squash of 2D
// elements. Translated code running the game's drawing functions records
// the guest address of a primitive packet (with its content hash where the
// consumer must notice changes) in one of four tables; when the GPU later
// executes a packet from that address it finds the tag and knows the
// element is a sprite with an anchor, a HUD piece to shift, a black curtain
// or a repeating strip.
//
// State owned here (emulation thread only, process lifetime): the sprite tag
// table (4096 entries, never cleared, entries age out), the HUD anchor,
// black-reveal and repeat-rectangle tables (256 entries each, used flags
// cleared by a GPU reset or snapshot restore), the automatic UI counters and
// switch.
// Invariants: keys are guest addresses masked with 0x1FFFFC; every table is
// probed at most 8 entries from its home (address / 4 modulo the size); an
// insert never fails, it overwrites the home entry when all probes are fresh.
#include <cstdint>
#include <cstring>

#include "core/hooks/cpu_state.h"
#include "core/hooks/session_hooks.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "gpu/widescreen/ws_guest_peek.h"

extern "C" {
uint64_t ws_auto_ui_candidate_count = 0;
uint64_t ws_auto_ui_transform_count = 0;
int ws_auto_ui_squash = 0;
}

namespace {

constexpr uint32_t kKeyMask = 0x1FFFFCu;
constexpr int kProbes = 8;

struct SpriteTag {
  uint32_t addr;
  uint32_t frame;
  int anchor;
};

struct PacketTag {
  uint32_t addr;
  uint32_t frame;
  uint8_t kind;  // 255 shift left, 0 none, 1 shift right
  uint8_t used;
  uint32_t words;
  uint64_t hash;
};

struct RepeatTag {
  uint32_t addr;
  uint32_t frame;
  uint32_t period;
  uint8_t used;
  uint32_t words;
  uint64_t hash;
};

SpriteTag ws_tags[4096];
PacketTag ws_hud_anchor_tags[256];
PacketTag ws_reveal_clear_tags[256];
RepeatTag ws_repeat_rect_tags[256];

inline uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }
inline uint32_t age_of(uint32_t frame) { return frame_now() - frame; }

inline bool sprite_fresh(const SpriteTag& t) { return age_of(t.frame) <= 2; }
template <class T>
inline bool packet_fresh(const T& t) {
  return t.frame <= frame_now() && age_of(t.frame) <= 2;
}

// Probe sequence of a table of n entries (n a power of two).
inline uint32_t probe(uint32_t key, int k, uint32_t n) { return ((key >> 2) + uint32_t(k)) & (n - 1); }

// The sprite tag of key when it is fresh, or null: the first probed entry
// holding the key decides.
const SpriteTag* sprite_find(uint32_t key) {
  if (key == 0) return nullptr;  // 0 marks an empty entry, never a tag
  for (int k = 0; k < kProbes; ++k) {
    const SpriteTag& t = ws_tags[probe(key, k, 4096)];
    if (t.addr == key) return sprite_fresh(t) ? &t : nullptr;
  }
  return nullptr;
}

// The entry an insert of key overwrites.
template <class T, class Empty, size_t N>
T& insert_slot(T (&table)[N], uint32_t key, Empty empty) {
  T* stale = nullptr;
  for (int k = 0; k < kProbes; ++k) {
    T& t = table[probe(key, k, N)];
    if (empty(t) || t.addr == key) return t;
    if (age_of(t.frame) >= 3) stale = &t;
  }
  return stale ? *stale : table[probe(key, 0, N)];
}

template <class T, size_t N>
T* packet_find(T (&table)[N], uint32_t key) {
  for (int k = 0; k < kProbes; ++k) {
    T& t = table[probe(key, k, N)];
    if (t.used && t.addr == key) return &t;
  }
  return nullptr;
}

bool wide_target_aspect() {
  int num = 4, den = 3;
  gpu_ws_get_aspect(&num, &den);
  return 3LL * num > 4LL * den;
}

// The packet after a node, when translated code may tag it.
bool node_packet(uint32_t node, uint32_t words[12], uint32_t* count) {
  if (ws_mode != 2 || !wide_target_aspect()) return false;
  if ((node & 3) != 0 || node == 0xFFFFFFFCu) return false;
  return ws_hud_command_words(node + 4, words, count) != 0;
}

using namespace gpu_core;

bool source_known() { return gp0_cmd_source_addr != kNoSource; }

bool squash_active() { return ws_xnum != ws_xden && !gpu_ws_present_native_43(); }

int display_height() {
  GpuDisplayInfo di;
  gpu_get_display_info(&di);
  return di.height ? di.height : 240;
}

// The test of the automatic UI transforms on a box; 1 and the anchor when
// the box is an automatic UI element.
bool auto_ui_box(int x, int y, int w, int h, int* anchor) {
  if (w <= 0) return false;
  if (ws_mode != 0 && psx_ws_prim_is_tagged()) return false;
  const int base = gpu_ws_netplay_local_viewport_base_x();
  const int W = ws_disp_w();
  const int H = display_height();
  if (x <= base && x + w >= base + W && y <= 0 && y + h >= H) return false;
  if (w > W / 2 && h > H / 4) return false;
  return ws_auto_ui_anchor(anchor) != 0;
}

}  // namespace

extern "C" {

uint64_t ws_packet_hash(const uint32_t* words, int count) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (int i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) h = (h ^ ((words[i] >> (8 * b)) & 0xFF)) * 0x100000001B3ull;
  return (h ^ static_cast<uint64_t>(static_cast<uint32_t>(count))) * 0x100000001B3ull;
}

int ws_hud_command_words(uint32_t packet, uint32_t words[12], uint32_t* count) {
  const uint32_t p = packet & 0x1FFFFFFFu & ~3u;
  if (p > kKeyMask) return 0;
  const uint32_t first = ws_peek::word(p);
  if ((first >> 24) < 0x20) return 0;
  const int n = gp0_command_word_count(first >> 24);
  if (n < 1 || n > 12) return 0;
  if (p + 4u * uint32_t(n) > 0x200000u) return 0;
  for (int i = 0; i < n; ++i) words[i] = ws_peek::word(p + 4u * uint32_t(i));
  *count = uint32_t(n);
  return 1;
}

void psx_ws_sprite_tag(CPUState* cpu) {
  const uint32_t anchor_addr = ws_anchor_address();
  if (cpu == nullptr || ws_mode == 0 || anchor_addr == 0) return;
  const uint32_t key = cpu->gpr[4] & kKeyMask;
  if (key == 0) return;
  // The anchor is read as an observer: a misconfigured address must never
  // reach a device register through the guest's bus.
  const int anchor = static_cast<int16_t>(ws_peek::word(anchor_addr) & 0xFFFF);
  SpriteTag& t = insert_slot(ws_tags, key, [](const SpriteTag& e) { return e.addr == 0; });
  t = SpriteTag{key, frame_now(), anchor};
  ws_note_sprite_tag();
}

void gpu_ws_tag_hud_prim(uint32_t node, int kind) {
  uint32_t w[12], n = 0;
  if (!node_packet(node, w, &n)) return;
  const uint32_t key = (node + 4) & kKeyMask;
  PacketTag& t = insert_slot(ws_hud_anchor_tags, key, [](const PacketTag& e) { return !e.used; });
  t = PacketTag{key, frame_now(), uint8_t(kind < 0 ? 255 : kind != 0 ? 1 : 0), 1, n,
                ws_packet_hash(w, int(n))};
}

void gpu_ws_tag_black_reveal_rect(uint32_t node) {
  uint32_t w[12], n = 0;
  if (!node_packet(node, w, &n)) return;
  const uint32_t op = w[0] >> 24;
  if (op != 0x64 && op != 0x65) return;
  const uint32_t key = (node + 4) & kKeyMask;
  PacketTag& t = insert_slot(ws_reveal_clear_tags, key, [](const PacketTag& e) { return !e.used; });
  t = PacketTag{key, frame_now(), 0, 1, n, ws_packet_hash(w, int(n))};
}

void gpu_ws_tag_repeat_rect(uint32_t node, uint32_t period) {
  if (period < 1 || period > 4096) return;
  uint32_t w[12], n = 0;
  if (!node_packet(node, w, &n)) return;
  const uint32_t op = w[0] >> 24;
  if ((op != 0x64 && op != 0x65) || n < 4) return;
  const uint32_t width = w[3] & 0xFFFF, height = w[3] >> 16;
  if (width < 1 || width > 256 || height < 1 || height > 511) return;
  if ((w[2] & 0xFF) + width > 256) return;
  const uint32_t key = (node + 4) & kKeyMask;
  RepeatTag& t = insert_slot(ws_repeat_rect_tags, key, [](const RepeatTag& e) { return !e.used; });
  t = RepeatTag{key, frame_now(), period, 1, n, ws_packet_hash(w, int(n))};
}

void ws_tags_clear_used(void) {
  for (PacketTag& t : ws_hud_anchor_tags) t.used = 0;
  for (PacketTag& t : ws_reveal_clear_tags) t.used = 0;
  for (RepeatTag& t : ws_repeat_rect_tags) t.used = 0;
}

int ws_hud_tag_kind(uint32_t src, const uint32_t* cmd, int count, int* kind) {
  const PacketTag* t = packet_find(ws_hud_anchor_tags, src & kKeyMask);
  if (t == nullptr || !packet_fresh(*t) || t->words != uint32_t(count) ||
      t->hash != ws_packet_hash(cmd, count))
    return 0;
  *kind = t->kind == 255 ? -1 : t->kind;
  return 1;
}

int ws_black_reveal_tag_match(uint32_t src, const uint32_t* cmd, int count) {
  const PacketTag* t = packet_find(ws_reveal_clear_tags, src & kKeyMask);
  return t != nullptr && packet_fresh(*t) && t->words == uint32_t(count) &&
         t->hash == ws_packet_hash(cmd, count);
}

int ws_repeat_tag_period(uint32_t src, const uint32_t* cmd, int count, uint32_t* period) {
  const RepeatTag* t = packet_find(ws_repeat_rect_tags, src & kKeyMask);
  if (t == nullptr || !packet_fresh(*t) || t->words != uint32_t(count) ||
      t->hash != ws_packet_hash(cmd, count))
    return 0;
  *period = t->period;
  return 1;
}

int ws_sprite_tagged_at(uint32_t src) {
  return sprite_find((src - 4) & kKeyMask) != nullptr || sprite_find(src & kKeyMask) != nullptr;
}

int psx_ws_prim_is_tagged(void) {
  if (ws_mode == 0 || !source_known()) return 0;
  return ws_sprite_tagged_at(gp0_cmd_source_addr);
}

int ws_tagged_anchor(int* anchor) {
  if (!squash_active() || !source_known()) return 0;
  const uint32_t src = gp0_cmd_source_addr;
  const SpriteTag* t = sprite_find((src - 4) & kKeyMask);
  if (t == nullptr) t = sprite_find(src & kKeyMask);
  if (t == nullptr) return 0;
  *anchor = t->anchor;
  return 1;
}

int ws_ui_anchor_for_bounds(int x, int w, int W) {
  const long long c6 = 6LL * x + 3LL * w;
  if (c6 < 2LL * W) return 0;
  if (4LL * W < c6) return W;
  return W / 2;
}

int ws_sprt_fixed_transform(int* x, int y, int w) {
  if (!squash_active()) return 0;
  int a = 0;
  if (!ws_tagged_anchor(&a)) {
    int ww = w;
    if (ws_auto_ui_transform_rect(x, y, &ww, w)) return ww;
    if (!ws_hud_sprt) return 0;
    const int base = gpu_ws_netplay_local_viewport_base_x();
    a = base + ws_ui_anchor_for_bounds(*x - base, w, ws_disp_w());
  }
  *x = ws_squash_about(*x, a);
  return ws_squash_width(w);
}

int ws_auto_ui_anchor(int* anchor) {
  if (!ws_auto_ui_squash || !squash_active() || !source_known()) return 0;
  const uint32_t key = gp0_cmd_source_addr & kKeyMask;
  int a = 0;
  uint32_t words = 0;
  uint64_t hash = 0;
  if (!ws_prepass_find(key, &a, &words, &hash)) return 0;
  if (words == uint32_t(gp0_words_needed) && hash == ws_packet_hash(gp0_cmd_buf, gp0_words_needed)) {
    ++ws_auto_ui_candidate_count;
    *anchor = a;
    return 1;
  }
  ws_prepass_discard(1);
  return 0;
}

int ws_auto_ui_transform_rect(int* x, int y, int* w, int h) {
  int a = 0;
  if (!auto_ui_box(*x, y, *w, h, &a)) return 0;
  *x = ws_squash_about(*x, a);
  *w = ws_squash_width(*w);
  ++ws_auto_ui_transform_count;
  return 1;
}

void ws_auto_ui_transform_quad(int xs[4], const int ys[4]) {
  if (!ws_axis_aligned_quad(xs, ys)) return;
  int x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
  for (int k = 1; k < 4; ++k) {
    x0 = xs[k] < x0 ? xs[k] : x0;
    x1 = xs[k] > x1 ? xs[k] : x1;
    y0 = ys[k] < y0 ? ys[k] : y0;
    y1 = ys[k] > y1 ? ys[k] : y1;
  }
  int a = 0;
  if (!auto_ui_box(x0, y0, x1 - x0, y1 - y0, &a)) return;
  for (int k = 0; k < 4; ++k) xs[k] = ws_squash_about(xs[k], a);
  ++ws_auto_ui_transform_count;
}

void gpu_ws_set_auto_ui_squash(int on) {
  ws_auto_ui_squash = on != 0;
  ws_prepass_discard(0);
  ws_auto_ui_candidate_count = 0;
  ws_auto_ui_transform_count = 0;
}

}  // extern "C"
