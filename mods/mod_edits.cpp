// Edits of the player's selections: versions chosen, packages and features
// switched, option values and resource paths set, installed versions
// removed. A feature edit works on a copy of the package's selection and
// keeps it only when every constraint of the package holds afterwards, so
// an edit changes everything it needs or nothing.
#include <set>
#include <system_error>

#include "config/toml_guard.h"
#include "mods/mod_feature_rules.h"
#include "mods/mod_packages.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// Returns false so that a refusal fits in one return statement; a null `error` drops the message
// but not the refusal.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// True only when the legacy feature is the sole one. Such packages keep their switch and option
// values on the selection itself, so set_enabled and set_option accept them and refuse the rest.
bool whole_package(const ModPackage& p) { return p.features.size() == 1 && p.features[0].legacy; }

ModFeatureSelection& feature_entry(ModSelection& s, const std::string& feature_id) {
  return s.features[feature_id];  // a new entry: off, not explicit, empty
}

// Marks the feature as explicitly set in both directions, also when a requirement or the cascade,
// not the player, caused the switch.
void switch_feature(ModSelection& s, const std::string& feature_id, bool on) {
  ModFeatureSelection& f = feature_entry(s, feature_id);
  f.enabled = on;
  f.explicitly_set = true;
}

// Switches on, depth first, what `feature_id` needs, but not `feature_id` itself, which is left to
// the caller. `in_progress` holds the features on the current path, so a cycle ends: with A
// needing B and B needing A, the second visit to A returns true at once. A failure can leave `s`
// half changed, so pass a copy that can be thrown away.
bool apply_feature_requirements(const ModPackage& p, ModSelection& s, const std::string& feature_id,
                                std::set<std::string>& in_progress, std::string* error) {
  if (!in_progress.insert(feature_id).second) return true;
  for (const ModConstraint& c : p.constraints) {
    if (c.kind != ModConstraintKind::requires_feature || c.feature != feature_id) continue;
    const ModFeature* required = find_feature(p, c.requires_feature);
    if (!required || required->legacy) {
      in_progress.erase(feature_id);
      return fail(error, feature_id + ": has an invalid feature requirement");
    }
    // This happens before the recursion, so a requirement's own requirements are applied on top of
    // it. A required option value replaces whatever the player had chosen there.
    switch_feature(s, c.requires_feature, true);
    if (!c.requires_option.empty())
      feature_entry(s, c.requires_feature).values[c.requires_option] = c.requires_value;
    if (!apply_feature_requirements(p, s, c.requires_feature, in_progress, error)) {
      in_progress.erase(feature_id);
      return false;
    }
  }
  in_progress.erase(feature_id);
  return true;
}

// Switches off enabled features whose requirements no longer hold, repeating until a full pass
// changes nothing. Say A needs B, B needs C, A's constraint is listed first and C was just
// switched off: pass one finds A satisfied and switches B off, pass two switches A off, pass three
// ends the loop. Nothing is ever switched on here, so passes cannot undo each other.
void cascade_unsatisfied_feature_requirements(const ModPackage& p, ModSelection& s) {
  for (bool changed = true; changed;) {
    changed = false;
    for (const ModConstraint& c : p.constraints) {
      if (c.kind != ModConstraintKind::requires_feature) continue;
      const ModFeature* owner = find_feature(p, c.feature);
      if (!owner || owner->legacy || !is_feature_enabled(p, s, *owner)) continue;
      if (runtime_constraint_satisfied(p, s, c, nullptr)) continue;
      switch_feature(s, owner->id, false);
      changed = true;
    }
  }
}

// A declared non-legacy feature of the package's selected version.
const ModFeature* edit_feature(const ModPackage* p, const std::string& feature_id) {
  // Accepting null lets callers pass the result of selected_package unchecked; a non-null answer
  // also proves that `p` may be dereferenced.
  if (!p) return nullptr;
  const ModFeature* f = find_feature(*p, feature_id);
  return f && !f->legacy ? f : nullptr;
}

}  // namespace

bool ModPackageManager::select_version(const std::string& package_id, const std::string& version,
                                       std::string* error) {
  // Looked up with find, because operator[] would add an empty package to the catalog.
  const auto it = catalog.find(package_id);
  if (it == catalog.end() || !it->second.count(version))
    return fail(error, "package version is not installed");
  // Only the version changes; switches, values and resource paths already in the selection carry
  // over to the new version.
  selections[package_id].version = version;
  return true;
}

bool ModPackageManager::set_enabled(const std::string& package_id, bool enabled, std::string* error) {
  if (!catalog.count(package_id)) return fail(error, "package is not installed");
  const ModPackage* p = selected_package(package_id);
  if (!p) return fail(error, "package/version is not installed");
  if (!whole_package(*p)) return fail(error, "feature-style packages must be enabled per feature");
  selections[package_id].enabled = enabled;
  return true;
}

bool ModPackageManager::set_option(const std::string& package_id, const std::string& option_id,
                                   const std::string& value, std::string* error) {
  const ModPackage* p = selected_package(package_id);
  if (!p) return fail(error, "package/version is not installed");
  if (!whole_package(*p)) return fail(error, "feature-style package options must name a feature");
  // The options of a whole package are declared under the feature id "legacy", yet their values
  // are stored on the selection, not in a feature entry.
  const ModOption* o = find_option(*p, "legacy", option_id);
  if (!o) return fail(error, "unknown package option");
  if (!valid_option_value(*o, value)) return fail(error, "invalid option value");
  selections[package_id].values[option_id] = value;
  return true;
}

// The last step of feature edits: `candidate` replaces the stored selection only if the
// constraints of `package` hold. The message names the feature that failed, or the edited one when
// the check reports none.
bool ModPackageManager::feature_edit(const std::string& package_id, const std::string& feature_id,
                                     const ModPackage& package, ModSelection candidate,
                                     std::string* error) {
  std::string failed_feature, message;
  if (!package_constraints_satisfied(package, candidate, &failed_feature, &message))
    return fail(error, package_id + "/" + (failed_feature.empty() ? feature_id : failed_feature) +
                           ": " + message);
  selections[package_id] = std::move(candidate);
  return true;
}

bool ModPackageManager::set_feature_enabled(const std::string& package_id,
                                            const std::string& feature_id, bool enabled,
                                            std::string* error) {
  const ModPackage* p = selected_package(package_id);
  if (!edit_feature(p, feature_id)) return fail(error, "unknown package feature");
  ModSelection candidate = selections[package_id];
  if (enabled) {
    std::set<std::string> in_progress;
    if (!apply_feature_requirements(*p, candidate, feature_id, in_progress, error)) return false;
    switch_feature(candidate, feature_id, true);
  } else {
    // The switch must come before the cascade, which finds dependents by testing them against the
    // updated selection.
    switch_feature(candidate, feature_id, false);
    cascade_unsatisfied_feature_requirements(*p, candidate);
  }
  return feature_edit(package_id, feature_id, *p, std::move(candidate), error);
}

bool ModPackageManager::set_feature_option(const std::string& package_id,
                                           const std::string& feature_id,
                                           const std::string& option_id, const std::string& value,
                                           std::string* error) {
  const ModPackage* p = selected_package(package_id);
  const ModOption* o = edit_feature(p, feature_id) ? find_option(*p, feature_id, option_id) : nullptr;
  if (!o) return fail(error, "unknown feature option");
  if (!valid_option_value(*o, value)) return fail(error, "invalid feature option value");
  ModSelection candidate = selections[package_id];
  feature_entry(candidate, feature_id).values[option_id] = value;
  // A new value can break a feature that requires a different one, so such dependents are switched
  // off instead of the edit being refused.
  cascade_unsatisfied_feature_requirements(*p, candidate);
  return feature_edit(package_id, feature_id, *p, std::move(candidate), error);
}

bool ModPackageManager::set_feature_resource_path(const std::string& package_id,
                                                  const std::string& feature_id,
                                                  const std::string& resource_id,
                                                  const fs::path& path, std::string* error) {
  const ModPackage* p = selected_package(package_id);
  const ModResource* resource = nullptr;
  if (edit_feature(p, feature_id)) {
    for (const ModResource& r : p->resources)
      if (r.feature == feature_id && r.id == resource_id) {
        resource = &r;
        break;
      }
  }
  if (!resource) return fail(error, "unknown feature resource");
  if (path.empty()) return fail(error, "resource path is empty");
  // state.toml keeps the path as TOML text, which must be UTF-8.
  if (!toml_text_is_utf8(path.native())) return fail(error, "resource path is not valid UTF-8");
  // Status follows links, so a link to a suitable target is accepted. A missing or unreadable path
  // fails either branch below.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (resource->format == "directory" || resource->format == "folder") {
    if (ec || !fs::is_directory(st)) return fail(error, "selected resource path is not a directory");
  } else if (ec || !fs::is_regular_file(st)) {
    return fail(error, "selected resource path is not a file");
  }
  // Written directly, without a candidate copy, since this edit runs no constraint check.
  selections[package_id].features[feature_id].resources[resource_id] = path.native();
  return true;
}

bool ModPackageManager::remove_version(const std::string& package_id, const std::string& version,
                                       std::string* error) {
  const ModSelection& own = selection_or_empty(package_id);
  // A selected version blocks removal only while one of its features is enabled.
  if (const ModPackage* active = find_selected(catalog, package_id, own);
      active && active->version == version && has_enabled_feature(*active, own))
    return fail(error, "cannot remove an active package version");
  for (const auto& [other_id, versions] : catalog) {
    if (other_id == package_id) continue;
    const ModSelection& s = selection_or_empty(other_id);
    const ModPackage* other = find_selected(catalog, other_id, s);
    if (!other || !has_enabled_feature(*other, s)) continue;
    // Only the version being removed is compared, so the refusal stands even if another installed
    // version would meet the requirement.
    for (const ModRequirement& d : other->dependencies)
      if (d.id == package_id && version_satisfies(version, d.version))
        return fail(error, "cannot remove a version required by " + other_id);
  }
  const auto it = catalog.find(package_id);
  if (it == catalog.end() || !it->second.count(version))
    return fail(error, "package version is not installed");
  const ModPackage& entry = it->second.at(version);
  if (entry.origin == ModPackageOrigin::bundled)
    return fail(error, "cannot remove a bundled package; it ships with the game");
  std::error_code ec;
  // Files go before the catalog entry, so a failed deletion keeps the version listed. A folder
  // that is already gone is no error.
  fs::remove_all(entry.root, ec);
  if (ec) return fail(error, "cannot remove package version: " + ec.message());
  // `entry` refers into this map and must not be used from here on.
  it->second.erase(version);
  // Dropping the empty id keeps the "package is not installed" test in set_enabled accurate.
  if (it->second.empty()) catalog.erase(it);
  return true;
}

}  // namespace TarnwheelV4
