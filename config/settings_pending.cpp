// The unsaved settings of this run: a map from a settings file (made
// absolute, so two spellings of one path meet) to the record its last failed
// save meant to write. Guarded by one mutex: the launcher and the lobby may
// save from different threads. An entry lives from a failed save to the next
// successful one.
#include "config/settings_pending.h"

#include <map>
#include <mutex>

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

std::mutex s_mu;
std::map<fs::path, UserSettings>* s_pending = nullptr;  // never destroyed: exit handlers may save late

fs::path key_of(const fs::path& file) {
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  return (ec ? file : abs).lexically_normal();
}

}  // namespace

void settings_pending_keep(const fs::path& file, const UserSettings& settings) {
  std::lock_guard<std::mutex> lock(s_mu);
  if (!s_pending) s_pending = new std::map<fs::path, UserSettings>;
  (*s_pending)[key_of(file)] = settings;
}

void settings_pending_drop(const fs::path& file) {
  std::lock_guard<std::mutex> lock(s_mu);
  if (s_pending) s_pending->erase(key_of(file));
}

bool settings_pending_get(const fs::path& file, UserSettings* out) {
  std::lock_guard<std::mutex> lock(s_mu);
  if (!s_pending) return false;
  const auto it = s_pending->find(key_of(file));
  if (it == s_pending->end()) return false;
  if (out) *out = it->second;
  return true;
}

std::string save_failure_line(const fs::path& file, const std::string& why) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  return "tarnwheel: could not save " + file.filename().string() + " in the folder " + folder.string() + " (" +
         why + "); what you chose in this run stays in effect and the next save writes it";
}

}  // namespace TarnwheelV4
