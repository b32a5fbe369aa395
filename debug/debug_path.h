// The debug server's output folder: every file a debug command writes goes
// through debug_out_create, into one folder ("debug" beside the player's
// saves, created 0700 and owned by this user). A client's relative name may
// hold sub-folders; no component is ever followed through a link (each is
// opened from the one before with O_NOFOLLOW), an existing file is never
// replaced (the file is created with O_EXCL; a taken name gets "-N" before
// its extension) and the caller answers the path actually written.
// State: the folder chosen by a test (empty: beside the saves).
#pragma once

#include <stddef.h>

#include <cstdio>

struct DebugOutFile {
  int fd = -1;          // the new, empty file, open for writing
  int dir_fd = -1;      // the folder that holds it
  char path[1100] = {};  // the written path as the client is told it
  // A path that reaches the same file through the opened folder, for
  // writers that take a path (they may replace the file through a
  // temporary beside it).
  char io_path[600] = {};
  char leaf[300] = {};  // the file name inside its folder
};

// A client's relative name: no absolute path, no ".." part, not empty.
bool path_inside_working_folder(const char* path);

// Creates the new file for rel: true, or false with *err the message to
// answer ("path outside the working folder" for a refused name, else null:
// the writer's own open failure). Missing sub-folders of rel are made (0700)
// only when make_dirs is set.
bool debug_out_create(const char* rel, DebugOutFile* out, const char** err, bool make_dirs = false);
// The file as a stdio stream (owns the fd afterwards; null on failure).
std::FILE* debug_out_stdio(DebugOutFile* out);
// Closes what is still open.
void debug_out_close(DebugOutFile* out);
// The write failed: removes the file and closes.
void debug_out_discard(DebugOutFile* out);
// The output folder now in use.
const char* debug_out_folder(void);
// Test seam: the output folder (null or empty: beside the saves).
void debug_out_set_folder_for_test(const char* folder);
