// Canonical paths of overlay cache files; no state.
#include "runcode/overlay_path_canon.h"

#include <stdlib.h>
#include <string.h>

// Resolves the path into a local buffer first, so out is written only when the whole result and
// its terminator fit.
extern "C" int overlay_path_canonicalize(const char* path, char* out, int out_size) {
  if (!path || !path[0] || !out || out_size <= 1) return 0;
  char resolved[4096];
  if (!realpath(path, resolved)) return 0;
  const size_t n = strlen(resolved);
  if (n + 1 > static_cast<size_t>(out_size)) return 0;
  memcpy(out, resolved, n + 1);
  return 1;
}
