// The rules that tie a package version to the player's selection for it:
// effective feature states and option values, option conditions, constraints
// between options and features, version requirements between packages, and
// the digest texts of the mod plan. The manifest reader, the selection edits,
// plan resolution and the launcher's pages all answer through these, so they
// read only their arguments.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "mods/mod_packages.h"

namespace TarnwheelV4 {

// The effective on/off state of `feature`: the package-level switch for the
// legacy feature, else an explicit choice, else the feature's default.
bool is_feature_enabled(const ModPackage& package, const ModSelection& selection,
                        const ModFeature& feature);
bool has_enabled_feature(const ModPackage& package, const ModSelection& selection);

// The stored value of an option (package-level for the legacy feature), else
// its declared default, else empty text. A stored text is not validated.
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   std::string_view feature_id, std::string_view option_id);
// The path chosen for a resource of a non-legacy feature, else empty.
std::filesystem::path effective_resource_path(const ModPackage& package,
                                              const ModSelection& selection,
                                              std::string_view feature_id,
                                              std::string_view resource_id);
// Every option of `feature_id` named in `conditions` has exactly that value.
bool conditions_match(const ModPackage& package, const ModSelection& selection,
                      std::string_view feature_id, const ModConditions& conditions);

// Option id to its value text.
using ModValueLookup = std::function<std::string(const std::string& option_id)>;

// An ordered_integer constraint over the values `lookup` gives; any other
// kind gives false without a message. `message` may be null.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const ModValueLookup& lookup, std::string* message);
// One constraint under a selection; it binds only while its feature is on.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message);
// All constraints in manifest order; the first failure reports its feature
// and message (either pointer may be null).
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* failed_feature, std::string* message);

// Whether `version` meets a requirement text: "", "*", ">=", "<=", ">", "<",
// "^" or an exact version.
bool version_satisfies(std::string_view version, std::string_view requirement);

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string fingerprint_text(std::string_view text);
// The fingerprint of a file's content, streamed rather than held, under
// read_file's rules and messages; `size` receives the byte count.
bool fingerprint_file(const std::filesystem::path& path, std::string& digest, uint64_t& size,
                      std::string* error);
// Two lowercase hex digits per byte, no separators.
std::string hex_bytes(const ModBytes& bytes);

}  // namespace TarnwheelV4
