// Ordering-table pre-pass, ordering-table ranks and the widescreen census.
//
// Before the DMA controller walks a GPU linked list, the pre-pass walks it
// once on its own: it records every node (address, header, word count and
// content hash), counts the empty nodes to rank every packet, and keeps the
// 2D elements of the nearest rank as the frame's UI, grouped and anchored for
// the stretch-mode automatic UI squash. While the real walk runs, every node
// is checked against the record; a list changed in between empties the item
// list for the rest of the walk. The rank of the packet being executed
// (gp0_ot_rank) is kept here for the GP0 ring.
//
// The census is a ring of one record per drawing command with its screen
// extent, dumped as CSV for offline analysis.
//
// State: the node and item tables (fixed size, static), the reject counters
// and the rank-drop log, the current rank, and the census ring (allocated on
// first use, kept for the process). Invariants: item count <= 2048, node
// count <= 8192; an item list is non-empty only while its node record
// describes the list being walked.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/shared/gpu_zeroed_pages.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/ws_prepass.h"
#include "gpu/widescreen/ws_ui_group.h"

using namespace gpu_core;

extern "C" {
int16_t gp0_ot_rank = -1;
int ws_census_on = 1;
// The census ring (allocated on first use, kept for the process) and the
// number of records ever written. The scratchpad, for the camera words each
// record carries, is one array for the process: its address is asked for
// with the ring's allocation, so the common record makes no call.
uint64_t* ws_census_ring;
uint64_t ws_census_seq;
const uint8_t* ws_census_scratchpad;
}

namespace {

constexpr uint32_t kKeyMask = 0x1FFFFCu;
constexpr int kNodeCap = 8192;
constexpr int kItemCap = 2048;
constexpr int kDropLog = 8;
constexpr uint32_t kCensusSize = kWsCensusRecords;
constexpr int kJoinGap = 24;

enum Reject { kOpcode, kNotAxis, kDegenerate, kTooBig, kCap, kRank, kStale, kRejects };

struct Node {
  uint32_t addr, header, words;
  uint64_t hash;
};

struct Item {
  uint32_t key;
  int x, w, y, h;
  int anchor;
  uint32_t walk_index;
  uint32_t packet;
  int16_t rank;
  int y2, h2;
  uint8_t op;
  uint32_t words;
  uint64_t hash;
};

struct Drop {
  int x, y, w, h;
  uint16_t rank;
  uint8_t op;
};

// A census record as ws_census_store (ws_prepass.h) streams it; the vertex
// word is kept as received and its X and Y are sign-extended when dumped.
#pragma pack(push, 1)
struct CensusRecord {
  uint32_t frame, src;
  int16_t cam_x, cam_y;
  uint32_t vertex;
  int16_t xmin, xmax, base_x;
  uint8_t op, tagged;
};
#pragma pack(pop)
static_assert(sizeof(CensusRecord) == 24 && offsetof(CensusRecord, cam_x) == 8 &&
                  offsetof(CensusRecord, vertex) == 12 && offsetof(CensusRecord, xmin) == 16 &&
                  offsetof(CensusRecord, op) == 22,
              "census record layout (ws_census_store streams it as three 64-bit words)");

Node ws_ui_prepass_nodes[kNodeCap];
int ws_ui_prepass_node_count;
Item ws_ui_prepass[kItemCap];
int ws_ui_prepass_count;
int16_t ws_ui_prepass_rank = -1;
int ws_auto_ui_dense;
uint32_t ws_ui_reject[kRejects];
Drop ws_ui_rankdrop[kDropLog];
int ws_ui_rankdrop_count;
int s_find_cursor;  // where the next lookup starts (packets run in walk order)
int s_node_cursor;  // where the next node check starts


WsUiGroupRecord s_group[kItemCap];

// The walker's address translation: the mods' GPU-DMA region stays, every
// other address is masked into RAM.
uint32_t resolve(uint32_t addr) {
  return (addr & 0xFFFFFCu) < 0xC00000u ? (addr & kKeyMask) : psx_mod_gpu_dma_resolve_address(addr);
}

uint32_t read_word(uint32_t resolved) {
  if (resolved <= PSX_RAM_SIZE - 4) {
    uint32_t w;
    std::memcpy(&w, memory_get_ram_ptr() + resolved, 4);
    return w;
  }
  return psx_read_word(resolved);
}

// The n words of the node at a resolved address.
void node_words(uint32_t node, uint32_t n, uint32_t* out) {
  if (node + 4 + 4 * n <= PSX_RAM_SIZE) {
    std::memcpy(out, memory_get_ram_ptr() + node + 4, 4 * size_t(n));
    return;
  }
  for (uint32_t i = 0; i < n; ++i) out[i] = read_word(resolve(node + 4 * i + 4));
}


void discard() {
  ws_ui_prepass_count = 0;
  ws_ui_prepass_node_count = 0;
  ws_ui_prepass_rank = -1;
  ws_auto_ui_dense = 0;
  s_find_cursor = 0;
  s_node_cursor = 0;
}

int display_height() {
  GpuDisplayInfo d;
  gpu_get_display_info(&d);
  return d.height ? d.height : 240;
}

// Classifies one packet; 1 with the item's box and key.
bool classify(const uint32_t* w, int* x, int* y, int* wd, int* ht, uint32_t* key) {
  const uint32_t op = w[0] >> 24;
  uint32_t f, p;
  int c;
  if (op >= 0x60 && op <= 0x7F) {
    const bool textured = op & 4;
    const uint32_t size = (w[0] >> 27) & 3;
    if (size == 1) {
      *wd = *ht = 1;
    } else if (size == 2) {
      *wd = *ht = 8;
    } else if (size == 3) {
      *wd = *ht = 16;
    } else {
      const uint32_t s = w[textured ? 3 : 2];
      if (textured) {
        *wd = int(s & 0x3FF);
        *ht = int((s >> 16) & 0x1FF);
      } else {
        const uint32_t fw = s & 0xFFFF;
        *wd = fw >= 1024 ? 1023 : int(fw);
        *ht = int(s >> 16);
        if (*ht > 511) *ht = 511;
      }
      if (*wd == 0 || *ht == 0) {
        ++ws_ui_reject[kDegenerate];
        return false;
      }
    }
    *x = sx11(w[1]);
    *y = sx11(w[1] >> 16);
    c = *y + *ht / 2;
    f = 2;
    p = c < 0 ? 0 : uint32_t((c / 24) * 8) & 0xFF;
  } else if (op >= 0x20 && op <= 0x3F && (op & 0x0C) == 0x0C) {
    const bool gouraud = op & 0x10;
    const int stride = gouraud ? 3 : 2;
    int xs[4], ys[4];
    for (int k = 0; k < 4; ++k) {
      xs[k] = sx11(w[1 + stride * k]);
      ys[k] = sx11(w[1 + stride * k] >> 16);
    }
    if (!ws_axis_aligned_quad(xs, ys)) {
      ++ws_ui_reject[kNotAxis];
      return false;
    }
    int x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
    for (int k = 1; k < 4; ++k) {
      x0 = xs[k] < x0 ? xs[k] : x0;
      x1 = xs[k] > x1 ? xs[k] : x1;
      y0 = ys[k] < y0 ? ys[k] : y0;
      y1 = ys[k] > y1 ? ys[k] : y1;
    }
    *x = x0;
    *y = y0;
    *wd = x1 - x0;
    *ht = y1 - y0;
    c = *y + *ht / 2;
    const uint32_t t = ((w[gouraud ? 5 : 4] >> 16) * 2048u) & 0xFF800u;
    f = 1;
    p = c < 0 ? t : t ^ (uint32_t((c / 24) * 8) & 0xFF);
  } else {
    ++ws_ui_reject[kOpcode];
    return false;
  }
  p ^= (w[2] >> 16) * 0x9E3779B1u;
  *key = p == f ? 1 : p ^ f;
  return true;
}

void parse_node(uint32_t node, const uint32_t* w, uint32_t n, int16_t rank, uint32_t* walk_index) {
  const int base = gpu_ws_netplay_local_viewport_base_x();
  const int W = ws_disp_w();
  const int H = display_height();
  uint32_t i = 0;
  while (i < n) {
    const uint32_t op = w[i] >> 24;
    const int count = gp0_command_word_count(op);
    if (count < 1 || i + uint32_t(count) > n || (op >= 0xA0 && op <= 0xBF)) return;
    const uint32_t* pk = w + i;
    const uint32_t packet = (node + 4 + 4 * i) & kKeyMask;
    i += uint32_t(count);
    if (ws_ui_prepass_count >= kItemCap) {
      ++ws_ui_reject[kCap];
      continue;
    }
    int x, y, wd, ht;
    uint32_t key;
    if (!classify(pk, &x, &y, &wd, &ht, &key)) continue;
    if ((x <= base && x + wd >= base + W && y < 1 && y + ht >= H) || (wd > W / 2 && ht > H / 4)) {
      ++ws_ui_reject[kTooBig];
      continue;
    }
    Item& it = ws_ui_prepass[ws_ui_prepass_count++];
    it = Item{key, x - base, wd, y, ht, 0, (*walk_index)++, packet, rank, y, ht, uint8_t(op),
              uint32_t(count), ws_packet_hash(pk, count)};
  }
}

// Keeps the nearest rank's items, then groups and anchors them.
void finish() {
  if (ws_ui_prepass_count == 0) return;
  int16_t r = ws_ui_prepass[0].rank;
  for (int i = 1; i < ws_ui_prepass_count; ++i)
    if (ws_ui_prepass[i].rank > r) r = ws_ui_prepass[i].rank;
  int kept = 0;
  for (int i = 0; i < ws_ui_prepass_count; ++i) {
    const Item& it = ws_ui_prepass[i];
    if (it.rank == r) {
      ws_ui_prepass[kept++] = it;
      continue;
    }
    ++ws_ui_reject[kRank];
    if (ws_ui_rankdrop_count < kDropLog)
      ws_ui_rankdrop[ws_ui_rankdrop_count++] = Drop{it.x, it.y, it.w, it.h, uint16_t(it.rank), it.op};
  }
  ws_ui_prepass_count = kept;
  ws_ui_prepass_rank = r;
  ws_auto_ui_dense = kept >= 32 && !gpu_ws_gte_game_mode() ? 1 : 0;
  for (int i = 0; i < kept; ++i) {
    const Item& it = ws_ui_prepass[i];
    s_group[i] = WsUiGroupRecord{int(it.key), it.x, it.w, it.y, it.h, 0, i};
  }
  ws_ui_group_assign(s_group, kept, ws_disp_w(), ws_auto_ui_dense);
  const int base = gpu_ws_netplay_local_viewport_base_x();
  for (int i = 0; i < kept; ++i) ws_ui_prepass[i].anchor = base + s_group[i].anchor;
}

// Appends to buf at *len, never past size - 1 (always terminated).
__attribute__((format(printf, 4, 5))) void put(char* buf, int size, int* len, const char* fmt, ...) {
  if (*len >= size - 1) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf + *len, size_t(size - *len), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  *len = n >= size - *len ? size - 1 : *len + n;
}

bool plain_file_name(const char* path) {
  if (path == nullptr || path[0] == '\0' || path[0] == '.') return false;
  return std::strchr(path, '/') == nullptr && std::strchr(path, '\\') == nullptr;
}

}  // namespace

extern "C" {

// ---- Ranks around a linked-list walk

void gpu_ws_begin_linked_list(void) { gp0_ot_rank = -1; }
void gpu_ws_end_linked_list(void) { gp0_ot_rank = -1; }
void gpu_ws_restore_linked_list_rank(int rank) { gp0_ot_rank = int16_t(rank); }

void gpu_set_gp0_linked_list_node(uint32_t, uint32_t word_count) {
  if (word_count == 0) gp0_ot_rank = int16_t(gp0_ot_rank + 1);
}

// ---- The pre-pass

void gpu_ws_prepass_linked_list(uint32_t start) {
  discard();
  std::memset(ws_ui_reject, 0, sizeof ws_ui_reject);
  ws_ui_rankdrop_count = 0;
  if (!ws_auto_ui_squash || ws_xnum == ws_xden || gpu_ws_present_native_43()) return;
  uint32_t node = resolve(start);
  int16_t rank = -1;
  uint32_t walk_index = 0;
  uint32_t words[256];
  for (;;) {
    const uint32_t header = read_word(node);
    if (ws_ui_prepass_node_count >= kNodeCap) {
      ++ws_ui_reject[kCap];
      ws_ui_prepass_count = 0;
      ws_ui_prepass_node_count = 0;
      return;
    }
    const uint32_t n = header >> 24;
    node_words(node, n, words);
    ws_ui_prepass_nodes[ws_ui_prepass_node_count++] =
        Node{node & kKeyMask, header, n, ws_packet_hash(words, int(n))};
    if (n == 0)
      rank = int16_t(rank + 1);
    else if (rank != -1)
      parse_node(node, words, n, rank, &walk_index);
    if ((header & 0xFFFFFFu) == 0xFFFFFFu) break;
    node = resolve(header & 0xFFFFFFu);
  }
  finish();
}

void gpu_ws_validate_linked_list_header(uint32_t node, uint32_t header) {
  if (ws_ui_prepass_count == 0) return;
  const uint32_t a = node & kKeyMask;
  const int n = ws_ui_prepass_node_count;
  for (int k = 0; k < n; ++k) {
    const int i = (s_node_cursor + k) % n;
    if (ws_ui_prepass_nodes[i].addr != a) continue;
    s_node_cursor = i;
    if (ws_ui_prepass_nodes[i].header == header) return;
    break;
  }
  ws_prepass_discard(1);
}

void gpu_ws_validate_linked_list_node(uint32_t node, uint32_t count) {
  if (ws_ui_prepass_count == 0) return;
  const uint32_t a = node & kKeyMask;
  const int n = ws_ui_prepass_node_count;
  for (int k = 0; k < n; ++k) {
    const int i = (s_node_cursor + k) % n;
    const Node& rec = ws_ui_prepass_nodes[i];
    if (rec.addr != a) continue;
    s_node_cursor = i;
    if (rec.words != count || count > 255) break;
    uint32_t words[256];
    node_words(resolve(node), count, words);
    if (ws_packet_hash(words, int(count)) == rec.hash) return;
    break;
  }
  ws_prepass_discard(1);
}

int ws_prepass_find(uint32_t packet, int* anchor, uint32_t* word_count, uint64_t* hash) {
  const int n = ws_ui_prepass_count;
  const uint32_t a = packet & kKeyMask;
  for (int k = 0; k < n; ++k) {
    const int i = (s_find_cursor + k) % n;
    const Item& it = ws_ui_prepass[i];
    if (it.packet != a) continue;
    s_find_cursor = i + 1;
    *anchor = it.anchor;
    *word_count = it.words;
    *hash = it.hash;
    return 1;
  }
  return 0;
}

void ws_prepass_discard(int stale) {
  if (stale) ++ws_ui_reject[kStale];
  discard();
}

int gpu_ws_prepass_rank(void) { return ws_ui_prepass_rank; }
int gpu_ws_prepass_dense(void) { return ws_auto_ui_dense; }
int gpu_ws_prepass_item_count(void) { return ws_ui_prepass_count; }

int psx_ws_ui_groups_json(char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  buf[0] = '\0';
  int len = 0;
  const int active = ws_xnum != ws_xden && !gpu_ws_present_native_43();
  const uint32_t* r = ws_ui_reject;
  put(buf, size, &len,
      "\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,"
      "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,"
      "\"rank\":%u,\"stale\":%u},\"n\":%u,",
      active, ws_auto_ui_squash, ws_auto_ui_dense, int(ws_ui_prepass_rank),
      gpu_ws_netplay_local_viewport_base_x(), ws_disp_w(), kJoinGap, r[kOpcode], r[kNotAxis],
      r[kDegenerate], r[kTooBig], r[kCap], r[kRank], r[kStale], unsigned(ws_ui_prepass_count));
  put(buf, size, &len, "\"rank_dropped\":[");
  for (int i = 0; i < ws_ui_rankdrop_count && size - len >= 120; ++i) {
    const Drop& d = ws_ui_rankdrop[i];
    put(buf, size, &len, "%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}",
        i ? "," : "", unsigned(d.op), unsigned(d.rank), d.x, d.w, d.y, d.h);
  }
  put(buf, size, &len, "],\"items\":[");
  for (int i = 0; i < ws_ui_prepass_count && size - len >= 220; ++i) {
    const Item& it = ws_ui_prepass[i];
    const int c = it.y + it.h / 2;
    const unsigned band = c < 0 ? 0u : unsigned((c / 24) & 31);
    put(buf, size, &len,
        "%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,"
        "\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
        i ? "," : "", unsigned(i), unsigned(it.op), it.key, it.walk_index, it.x, it.w, it.y, it.h, band,
        it.op < 0x60 ? 1u : 2u, it.anchor, it.packet);
  }
  put(buf, size, &len, "]");
  return len;
}

// ---- The census

void ws_census_append_general(const uint32_t* cmd, uint32_t src, int xmin, int xmax) {
  if (ws_census_ring == nullptr) {
    ws_census_ring = static_cast<uint64_t*>(gpu_zeroed_pages(size_t(kCensusSize) * sizeof(CensusRecord)));
    if (ws_census_ring == nullptr) {
      ws_census_on = 0;
      return;
    }
    // Without a scratchpad the camera words read as zero.
    static const uint8_t kNoCamera[0x188] = {};
    const uint8_t* sp = memory_get_scratchpad_ptr();
    ws_census_scratchpad = sp != nullptr ? sp : kNoCamera;
  }
  const uint32_t tagged = ws_mode != 0 && src != 0xFFFFFFFFu && ws_sprite_tagged_at(src) ? 1 : 0;
  ws_census_store(cmd, src, xmin, xmax, draw_area_left, tagged);
}

void gpu_ws_census_set(int on) { ws_census_on = on != 0; }
uint64_t gpu_ws_census_seq(void) { return ws_census_seq; }

int gpu_ws_census_write(uint32_t first_frame, uint32_t last_frame, std::FILE* f) {
  if (f == nullptr) return -1;
  if (ws_census_ring == nullptr) return 0;
  gpu_stream_fence();
  std::fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f);
  const uint64_t held = ws_census_seq < kCensusSize ? ws_census_seq : kCensusSize;
  int lines = 0;
  for (uint64_t s = ws_census_seq - held; s < ws_census_seq; ++s) {
    CensusRecord r;
    std::memcpy(&r, ws_census_ring + 3 * (s % kCensusSize), sizeof r);
    if (r.frame < first_frame || r.frame > last_frame) continue;
    std::fprintf(f, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src, r.cam_x, r.cam_y,
                 sx11(r.vertex), sx11(r.vertex >> 16), r.xmin, r.xmax, r.base_x, unsigned(r.op), unsigned(r.tagged));
    ++lines;
  }
  return std::ferror(f) == 0 ? lines : -1;
}

int gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* path) {
  if (ws_census_ring == nullptr) return 0;
  if (!plain_file_name(path)) return -1;
  char tmp[4200];
  if (std::snprintf(tmp, sizeof tmp, "%s.tmp%d", path, int(getpid())) >= int(sizeof tmp)) return -1;
  std::FILE* f = std::fopen(tmp, "w");
  if (f == nullptr) return -1;
  const int lines = gpu_ws_census_write(first_frame, last_frame, f);
  const bool ok = lines >= 0;
  if (std::fclose(f) != 0 || !ok || std::rename(tmp, path) != 0) {
    std::remove(tmp);
    return -1;
  }
  return lines;
}

}  // extern "C"
