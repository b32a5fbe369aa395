// Disc path resolution: which file to mount for the image the player named.
// A picked track image gives way to a usable cue sheet beside it that lists
// it (so CD audio plays); an unusable cue sheet gives way to its data BIN or
// a same-named image (so the game still boots). Looks only at names, folder
// listings and cue sheets, never opens an image, keeps no state, never throws.
#pragma once

#include <filesystem>
#include <string>

namespace TarnwheelV4 {

struct DiscPathResolution {
  std::filesystem::path requested_path;  // the picked path made absolute
  std::filesystem::path mount_path;      // the image to mount
  std::filesystem::path data_path;       // the file holding the data track
  bool mounted_cue = false;              // mount_path is a usable cue sheet
  bool sibling_cue = false;              // a sheet beside the picked image replaced it
  bool cue_fallback = false;             // the picked sheet was unusable; a BIN/image is mounted
  std::string note;                      // for the player; empty when nothing needs saying
};

DiscPathResolution resolve_disc_path(const std::filesystem::path& picked);

// The absolute form of a path, or the path unchanged when that fails.
std::filesystem::path absolute_or_self(const std::filesystem::path& path);

}  // namespace TarnwheelV4
