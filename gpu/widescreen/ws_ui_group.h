// Grouping of the frame's UI elements found by the ordering-table pre-pass:
// neighbouring elements are joined into groups that share one anchor.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One UI element: its key, box, and what the grouping gives it (the anchor,
// 0, W / 2 or W, and the index of its group's root).
typedef struct WsUiGroupRecord {
  int key;
  int x, w, y, h;
  int anchor;
  int root;
} WsUiGroupRecord;

// Gives every record an anchor and a root; dense anchors every record at the
// centre. Nothing happens for a null array, no records or W <= 0.
void ws_ui_group_assign(WsUiGroupRecord* records, int count, int W, int dense);

#ifdef __cplusplus
}
#endif
