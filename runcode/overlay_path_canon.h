// Canonical absolute paths of existing files for the overlay cache: links,
// "." and ".." resolved, so two spellings of one file compare equal and a
// path can be checked against the cache root.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 with the canonical path in out; 0 for a null or empty path, a buffer of
// size 1 or less, a path that does not resolve, or one that does not fit.
int overlay_path_canonicalize(const char* path, char* out, int out_size);

#ifdef __cplusplus
}
#endif
