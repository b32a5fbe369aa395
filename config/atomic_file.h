// Replacing a player's file in one step: the new text goes to a temporary
// file in the same folder, is flushed to disk and renamed over the old one, so
// a crash or a full disk never leaves a half-written file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace TarnwheelV4 {

// Writes `data` as the whole content of `path`. A symbolic link is followed
// and its target replaced. Returns false (with a reason in *error when given)
// when anything fails; the old file is then left as it was. `mode` -1 keeps
// the replaced file's permissions (a new file gets 0666 less the umask);
// otherwise the new file has exactly `mode` from its creation on (0600 for a
// secret, which is then never readable by others, not even for a moment).
bool write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           std::string* error = nullptr, int mode = -1);

// Reads a whole regular file of at most `max_bytes` bytes. Returns false for
// a missing file, a directory or another non-regular file, a read error or a
// file that is too large.
bool read_small_file(const std::filesystem::path& path, std::string& out,
                     size_t max_bytes = 16u << 20);

}  // namespace TarnwheelV4
