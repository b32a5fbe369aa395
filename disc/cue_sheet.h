// Cue sheet model and parser: the files a sheet names (resolved on disk with
// a case-insensitive fallback) and, per track, its file, audio flag and
// INDEX 00 / INDEX 01 offsets. Never throws; bad lines are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TarnwheelV4 {

struct CueFileRef {
  std::string name;             // as written in the sheet
  std::filesystem::path path;   // resolved location
  bool binary = false;          // type token is BINARY
  bool present = false;         // path names a regular file
};

struct CueTrackRef {
  int32_t number = 0;
  bool audio = false;
  uint64_t file_index = 0;      // into CueSheet::files
  int32_t index1 = 0;           // sectors from the start of its file
  int32_t index0 = 0;
  bool has_index0 = false;
  uint32_t sector_bytes = 0;    // from the TRACK mode (AUDIO, MODE1/2048 ...); 0: not stated
};

struct CueSheet {
  bool ok = false;              // the sheet could be opened
  std::vector<CueFileRef> files;
  std::vector<CueTrackRef> tracks;

  bool usable() const;
  bool has_non_binary_file() const;
  uint64_t data_file_index() const;
};

CueSheet parse_cue_sheet(const std::filesystem::path& sheet);
std::filesystem::path resolve_cue_relative_file(const std::filesystem::path& dir, const std::string& name);
bool path_has_extension_ci(const std::filesystem::path& path, const std::string& ext);

}  // namespace TarnwheelV4
