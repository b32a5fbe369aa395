// Small INI helpers shared by the binding stores: reading a whole file and
// setting one key of one section while every other line stays as it was.
// No state.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The whole file plus a terminating NUL, owned by the caller (free()); the
// byte count in *len. A missing, unreadable or over-large (above 16 MiB) file
// gives null and a length of 0.
char* read_whole(const char* path, size_t* len);

// Sets key = value in [section] of the file at path, keeping comments, other
// sections, other keys and their order and case. A null value writes the key
// with nothing after " = ". A file that exists but cannot be read (or is
// over 16 MiB) is left untouched; a failed write keeps the old file.
void launcher_ini_kv_write(const char* path, const char* section, const char* key,
                           const char* value);

#ifdef __cplusplus
}

#include <string>
#include <string_view>
#include <vector>

// What the stores need to tell apart before they replace a file: only a
// missing file may be replaced by defaults.
enum class LauncherFileRead { missing, ok, unreadable };
LauncherFileRead launcher_file_read(const char* path, std::string& out);

// The lines of a text as a reader with a 256-byte line buffer sees them: cut
// at LF, each cut to 255 bytes; the rest of a longer line is dropped rather
// than read as a line of its own.
std::vector<std::string_view> launcher_text_lines(std::string_view text);

// A rewrite that keeps every line it does not set: the file's lines (cut at
// LF, one CR before each LF dropped; a missing file has none), or false when
// the file exists but cannot be read, which is then not ours to replace.
bool launcher_file_lines(const char* path, std::vector<std::string>& lines);
// The lines back, each ended by LF, through a temporary file and a rename (a
// failed write keeps the old file).
bool launcher_file_write_lines(const char* path, const std::vector<std::string>& lines);
// The line sets key (exact case): blanks, the key, blanks, "=".
bool launcher_line_sets(std::string_view line, std::string_view key);
#endif
