// Blank memory-card images the launcher creates when the player asks for a
// new card.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Writes a freshly formatted, empty 128 KiB card image at path. An existing
// file is first copied to "<path>.bak"; the new image replaces it whole
// (temporary file, then rename). 0 on success, -1 when the path is null or
// empty, the backup cannot be made complete, or the image cannot be written.
int vantleui_memcard_format_file(const char* path);

#ifdef __cplusplus
}
#endif
