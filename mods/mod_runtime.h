// The mods runtime: the process-wide link between the player's mod selection
// and the running game. It loads the catalog and selection at start, commits
// a resolved plan at launch (keeping the old plan when a new one fails) and
// patches every disc sector read with the committed plan's disc writes and
// overlays. Also the image digests the plan is matched and checked with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_plan.h"

struct VantleLauncherCModProvider;

namespace TarnwheelV4 {

enum class ModMainWriteState { pending, applied, rejected };

struct RuntimeMods {
  ModPackageManager manager;
  ModResolution committed;
  ModResolution preview;
  // Sector number to indices of committed writes / overlays, in plan order.
  std::map<uint32_t, std::vector<uint64_t>> raw_write_sectors;
  std::map<uint32_t, std::vector<uint64_t>> user_write_sectors;
  std::map<uint32_t, std::vector<uint64_t>> raw_overlay_sectors;
  std::map<uint32_t, std::vector<uint64_t>> user_overlay_sectors;
  std::string game_id;
  std::string last_error;
  std::string exe_sha256;
  std::string disc_sha256;
  std::filesystem::path disc_path;
  std::filesystem::path effective_disc_path;
  uint32_t entry_pc = 0;
  bool initialized = false;
  ModMainWriteState main_write_state = ModMainWriteState::pending;
  bool disc_patches_enabled = false;
  bool disc_patches_disabled = false;
  const ModResolution::Plugin* current_plugin = nullptr;
  // Images hashed by commits (tests count them).
  uint64_t disc_hashes = 0;
  // Moves with every change of catalog or selection made through the
  // runtime (initialisation, commit, netplay clear, the launcher's edits).
  uint64_t generation = 0;
};

RuntimeMods& state();

bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id,
                            uint32_t entry_pc, const std::string& main_executable,
                            std::string* error);
std::string mod_runtime_fingerprint();
std::filesystem::path mod_runtime_effective_disc_path();
bool mod_runtime_commit(const std::filesystem::path& disc, std::string* error);
bool mod_runtime_clear_for_netplay(std::string* error);
// The table the launcher lists, edits and commits mods through.
const VantleLauncherCModProvider* mod_runtime_launcher_provider();

// The plan's derived disc image, built from the stock disc by the trusted
// xdelta3 decoder into the mods root's cache (or reused from it); an empty
// path when the plan has none.
bool materialize_derived_disc(RuntimeMods& runtime, const ModResolution& plan,
                              std::filesystem::path& derived_path, std::string& error);

// ---- Image digests (lowercase hex SHA-256).
bool sha256_file(const std::filesystem::path& path, std::string& out, std::string* error);
std::filesystem::path raw_image_path(const std::filesystem::path& disc, std::string* error);
bool sha256_disc_range(const std::filesystem::path& disc, ModPatchTarget target, uint64_t offset,
                       uint64_t length, std::string& out, std::string* error);

}  // namespace TarnwheelV4

extern "C" {
void mod_runtime_enable_disc_patches(void);
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* data, int length);
}
