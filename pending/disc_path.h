// ---- Until disc path resolution lands: its result record and entry point
// as that module declares them (disc/disc_path.h). At merge this header goes
// and its includers include the real one.
#pragma once

#include <filesystem>
#include <string>

namespace TarnwheelV4 {

struct DiscPathResolution {
  std::filesystem::path requested_path;
  std::filesystem::path mount_path;
  std::filesystem::path data_path;
  bool mounted_cue = false;
  bool sibling_cue = false;
  bool cue_fallback = false;
  std::string note;
};

DiscPathResolution resolve_disc_path(const std::filesystem::path& picked);

}  // namespace TarnwheelV4
