// Grouping of UI elements for the stretch-mode automatic UI squash. Elements
// that touch vertically, share a key and sit close, or follow each other in
// the ordering table and nearly touch, form one group; the group's horizontal
// centre picks the anchor all its elements share. Owns no state: the working
// array (union-find parents and group extents) lives for one call.
#include "gpu/widescreen/ws_ui_group.h"

#include <cstdlib>

#include "gpu/widescreen/gpu_ws.h"

namespace {

constexpr int kJoinGap = 24;

int find(int64_t* parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = int(parent[i]);
  }
  return i;
}

void unite(int64_t* parent, int a, int b) {
  a = find(parent, a);
  b = find(parent, b);
  if (a == b) return;
  if (a < b)
    parent[b] = a;
  else
    parent[a] = b;
}

// Distance between the ranges [a, a + aw) and [b, b + bw); 0 when they overlap.
long long gap(int a, int aw, int b, int bw) {
  const long long ae = (long long)a + aw, be = (long long)b + bw;
  if (ae <= b) return b - ae;
  if (be <= a) return a - be;
  return 0;
}

bool overlaps(int a, int aw, int b, int bw) {
  return (long long)a < (long long)b + bw && (long long)b < (long long)a + aw;
}

}  // namespace

extern "C" void ws_ui_group_assign(WsUiGroupRecord* r, int count, int W, int dense) {
  if (r == nullptr || count <= 0 || W <= 0) return;
  if (dense) {
    for (int i = 0; i < count; ++i) {
      r[i].anchor = W / 2;
      r[i].root = i;
    }
    return;
  }
  int64_t* parent = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * 3 * size_t(count)));
  if (parent == nullptr) {
    for (int i = 0; i < count; ++i) {
      r[i].anchor = ws_ui_anchor_for_bounds(r[i].x, r[i].w, W);
      r[i].root = i;
    }
    return;
  }
  for (int i = 0; i < count; ++i) parent[i] = i;
  for (int a = 0; a < count; ++a) {
    for (int b = a + 1; b < count; ++b) {
      const long long gy = gap(r[a].y, r[a].h, r[b].y, r[b].h);
      if (overlaps(r[a].x, r[a].w, r[b].x, r[b].w)) {
        if (gy < 5 || r[a].key == r[b].key) unite(parent, a, b);
        continue;
      }
      const long long gx = gap(r[a].x, r[a].w, r[b].x, r[b].w);
      if (gx <= kJoinGap && (r[a].key == r[b].key || (b == a + 1 && gy <= 4))) unite(parent, a, b);
    }
  }
  // Extents of every group, kept at its root.
  int64_t* lo = parent + count;
  int64_t* hi = lo + count;
  for (int i = 0; i < count; ++i) {
    lo[i] = int64_t(1) << 62;
    hi[i] = -(int64_t(1) << 62);
  }
  for (int i = 0; i < count; ++i) {
    const int g = find(parent, i);
    if (r[i].x < lo[g]) lo[g] = r[i].x;
    if ((long long)r[i].x + r[i].w > hi[g]) hi[g] = (long long)r[i].x + r[i].w;
  }
  for (int i = 0; i < count; ++i) {
    const int g = find(parent, i);
    const long long s = 3 * (lo[g] + hi[g]);
    r[i].anchor = s < 2LL * W ? 0 : s > 4LL * W ? W : W / 2;
    r[i].root = g;
  }
  std::free(parent);
}
