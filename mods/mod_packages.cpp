// The package manager's queries: which version of a package counts as
// selected, and what the player's selection says about its features, option
// values and resource paths. Also the lookups by id the other mod package
// sources share. Queries only read; a package without a recorded selection
// is answered as if it had a new, empty one, which is never added.
#include "mods/mod_packages.h"

#include "mods/mod_feature_rules.h"

namespace TarnwheelV4 {

namespace {

const ModSelection& empty_selection() {
  static const ModSelection empty;
  return empty;
}

}  // namespace

// The root is kept in normal form: every path the manager reports is made
// from it, and a program started as ./tarnwheel would otherwise show its
// mods folder as /home/p/./mods.
ModPackageManager::ModPackageManager(std::filesystem::path root_path) : root(root_path.lexically_normal()) {}

const ModSelection& ModPackageManager::selection_or_empty(const std::string& package_id) const {
  const auto it = selections.find(package_id);
  return it == selections.end() ? empty_selection() : it->second;
}

const ModPackage* ModPackageManager::selected_package(const std::string& package_id) const {
  return find_selected(catalog, package_id, selection_or_empty(package_id));
}

const ModFeature* ModPackageManager::selected_feature(const std::string& package_id,
                                                      const std::string& feature_id) const {
  const ModPackage* package = selected_package(package_id);
  return package ? find_feature(*package, feature_id) : nullptr;
}

bool ModPackageManager::feature_enabled(const std::string& package_id,
                                        const std::string& feature_id) const {
  const ModPackage* package = selected_package(package_id);
  if (!package) return false;
  const ModFeature* feature = find_feature(*package, feature_id);
  if (!feature) return false;
  return is_feature_enabled(*package, selection_or_empty(package_id), *feature);
}

std::string ModPackageManager::feature_option_value(const std::string& package_id,
                                                    const std::string& feature_id,
                                                    const std::string& option_id) const {
  const ModPackage* package = selected_package(package_id);
  if (!package) return {};
  return effective_option_value(*package, selection_or_empty(package_id), feature_id, option_id);
}

std::filesystem::path ModPackageManager::feature_resource_path(
    const std::string& package_id, const std::string& feature_id,
    const std::string& resource_id) const {
  const ModPackage* package = selected_package(package_id);
  if (!package) return {};
  return effective_resource_path(*package, selection_or_empty(package_id), feature_id,
                                 resource_id);
}

const char* mod_channel_name(ModChannel channel) {
  switch (channel) {
    case ModChannel::experimental: return "experimental";
    case ModChannel::developer: return "developer";
    default: return "stable";
  }
}

bool mod_channel_from_name(std::string_view text, ModChannel& channel) {
  if (text == "stable") channel = ModChannel::stable;
  else if (text == "experimental") channel = ModChannel::experimental;
  else if (text == "developer") channel = ModChannel::developer;
  else return false;
  return true;
}

const ModPackage* find_selected(const ModCatalog& catalog, const std::string& package_id,
                                const ModSelection& selection) {
  const auto it = catalog.find(package_id);
  if (it == catalog.end() || it->second.empty()) return nullptr;
  const auto& versions = it->second;
  if (!selection.version.empty()) {
    const auto v = versions.find(selection.version);
    return v == versions.end() ? nullptr : &v->second;
  }
  // Byte order first, so of versions that compare equal the first one stays.
  const ModPackage* best = nullptr;
  const std::string* best_key = nullptr;
  for (const auto& [key, package] : versions) {
    if (!best || compare_semver(key, *best_key) > 0) {
      best = &package;
      best_key = &key;
    }
  }
  return best;
}

const ModFeature* find_feature(const ModPackage& package, std::string_view feature_id) {
  for (const ModFeature& f : package.features)
    if (f.id == feature_id) return &f;
  return nullptr;
}

const ModOption* find_option(const ModPackage& package, std::string_view feature_id,
                             std::string_view option_id) {
  for (const ModOption& o : package.options)
    if (o.feature == feature_id && o.id == option_id) return &o;
  return nullptr;
}

}  // namespace TarnwheelV4
