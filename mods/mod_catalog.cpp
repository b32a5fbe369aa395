// The mods root and the catalog scan: every package version under `bundled`
// and `installed` read into the catalog, each one skipped said why in
// `ignored_manifests`, and the legacy `packages` folder moved into
// `installed` first. The scan never touches the selections.
#include <string>
#include <system_error>

#include "mods/mod_packages.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

void ModPackageManager::set_root(fs::path new_root) {
  root = new_root.lexically_normal();
  catalog.clear();
  selections.clear();
}

fs::path ModPackageManager::installed_root() const { return root / "installed"; }

bool ModPackageManager::scan(std::string* error) {
  catalog.clear();
  ignored_manifests.clear();
  migrate_legacy_root();
  if (!scan_root(root / "bundled", ModPackageOrigin::bundled, error)) return false;
  return scan_root(installed_root(), ModPackageOrigin::installed, error);
}

namespace {

// A directory entry that is a folder, links followed; an entry whose status
// cannot be read is skipped.
bool is_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !ec;
}

// Calls visit(id folder, version folder) for every version folder below
// `folder`, two levels deep. Listing errors land in `ec` and stop the walk.
template <typename Visit>
void walk_versions(const fs::path& folder, std::error_code& ec, Visit visit) {
  fs::directory_iterator ids(folder, ec);
  for (; !ec && ids != fs::directory_iterator(); ids.increment(ec)) {
    if (!is_folder(*ids)) continue;
    fs::directory_iterator versions(ids->path(), ec);
    for (; !ec && versions != fs::directory_iterator(); versions.increment(ec)) {
      if (!is_folder(*versions)) continue;
      visit(ids->path(), versions->path());
    }
    if (ec) return;
  }
}

}  // namespace

bool ModPackageManager::scan_root(const fs::path& folder, ModPackageOrigin origin,
                                  std::string* error) {
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) return true;
  walk_versions(folder, ec, [&](const fs::path& id_dir, const fs::path& version_dir) {
    const fs::path manifest = version_dir / "manifest.toml";
    std::error_code exists_ec;
    if (!fs::exists(manifest, exists_ec)) return;
    ModPackage package;
    std::string why;
    if (!read_manifest(manifest, package, &why)) {
      ignored_manifests.push_back(why);
      return;
    }
    if (package.id != id_dir.filename().string() || package.version != version_dir.filename().string()) {
      ignored_manifests.push_back(manifest.string() + ": package path does not match manifest id/version");
      return;
    }
    if (!strip_developer_features(package)) return;
    package.origin = origin;
    catalog[package.id][package.version] = std::move(package);
  });
  if (ec) {
    if (error) *error = "cannot scan packages: " + ec.message();
    return false;
  }
  return true;
}

namespace {

// Copies a version folder beside its destination and renames it into place
// only when complete, so an interrupted copy never stands where a version
// is expected and the legacy copy stays the only whole one. Links are
// copied as links, never followed.
bool copy_into_place(const fs::path& from, const fs::path& to) {
  std::string name = to.filename().string();
  name.insert(0, 1, '.');
  name += ".migrating";
  const fs::path temp = to.parent_path() / name;
  std::error_code ec;
  fs::remove_all(temp, ec);
  ec.clear();
  fs::copy(from, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return false;
  }
  return true;
}

}  // namespace

void ModPackageManager::migrate_legacy_root() {
  const fs::path legacy = root / "packages";
  std::error_code ec;
  const fs::file_status st = fs::status(legacy, ec);
  if (ec || !fs::exists(st)) return;
  int failed = 0;
  walk_versions(legacy, ec, [&](const fs::path& id_dir, const fs::path& version_dir) {
    const fs::path id = id_dir.filename();
    const fs::path version = version_dir.filename();
    std::error_code step;
    if (fs::exists(root / "bundled" / id / version, step) ||
        fs::exists(installed_root() / id / version, step)) {
      fs::remove_all(version_dir, step);
      return;
    }
    fs::create_directories(installed_root() / id, step);
    if (step) {
      ++failed;
      return;
    }
    const fs::path target = installed_root() / id / version;
    fs::rename(version_dir, target, step);
    if (!step) return;
    if (copy_into_place(version_dir, target)) {
      fs::remove_all(version_dir, step);
    } else {
      ++failed;
    }
  });
  if (failed == 0 && !ec) {
    std::error_code ignored;
    fs::remove_all(legacy, ignored);
    return;
  }
  ignored_manifests.push_back(legacy.string() + ": could not migrate " + std::to_string(failed) +
                              " package version(s) to " + installed_root().string() +
                              "; the old catalog was left in place");
}

}  // namespace TarnwheelV4
