// Mod packages: the records that hold one package version as its manifest
// declares it and the player's choices about it, the value rules every
// manifest, state file and edit shares, and the package manager that owns the
// catalog of package versions and the player's selections.
//
// Records are plain values: copying one copies everything it holds, and they
// refer to each other only by id text. The manager owns its root, catalog and
// selections by value; pointers its queries return stay valid until the next
// operation that changes the catalog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TarnwheelV4 {

struct ModResolution;

enum class ModChannel : int32_t { stable = 0, experimental = 1, developer = 2 };
enum class ModPackageOrigin : int32_t { bundled = 0, installed = 1 };
enum class ModPatchTarget : int32_t { main_exe = 0, disc_raw = 1, disc_user = 2 };
enum class ModValueEncoding : int32_t { u8 = 0, u16le = 1, u32le = 2, mips_lui_ori_u32 = 3 };
enum class ModIntegerPredicateOp : int32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };
enum class ModOptionType : int32_t { boolean = 0, choice = 1, integer = 2 };
enum class ModConstraintKind : int32_t { ordered_integer = 0, requires_feature = 1 };
enum class ModConstraintDirection : int32_t { nondecreasing = 0, nonincreasing = 1 };

using ModBytes = std::vector<uint8_t>;
// Option id to the value text it must have (or has); byte-wise key order.
using ModConditions = std::map<std::string, std::string>;

struct ModAuthorLink {
  std::string name;
  std::string url;
  bool operator==(const ModAuthorLink&) const = default;
};

struct ModTarget {
  std::string game_id;
  std::string exe_sha256;
  std::string disc_sha256;
  bool operator==(const ModTarget&) const = default;
};

struct ModRequirement {
  std::string id;
  std::string version;
  bool operator==(const ModRequirement&) const = default;
};

struct ModFeature {
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  std::string group = "General";
  ModChannel channel = ModChannel::stable;
  bool default_enabled = false;
  bool hidden = false;
  bool legacy = false;
  bool operator==(const ModFeature&) const = default;
};

struct ModChoice {
  std::string value;
  std::string label;
  bool operator==(const ModChoice&) const = default;
};

struct ModOption {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string group;
  ModOptionType type = ModOptionType::boolean;
  std::string default_value;
  int64_t min = 0;
  int64_t max = 0;
  int64_t step = 1;
  std::vector<ModChoice> choices;
  std::string disabled_by;
  bool operator==(const ModOption&) const = default;
};

struct ModResource {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string file_patterns;
  std::string file_description;
  std::string format;
  bool required = false;
  bool operator==(const ModResource&) const = default;
};

struct ModConstraint {
  std::string feature;
  ModConstraintKind kind = ModConstraintKind::ordered_integer;
  ModConstraintDirection direction = ModConstraintDirection::nondecreasing;
  std::vector<std::string> options;
  std::string requires_feature;
  std::string requires_option;
  std::string requires_value;
  bool operator==(const ModConstraint&) const = default;
};

struct ModPatchField {
  uint64_t offset = 0;
  ModBytes replace;
  std::string option;
  ModValueEncoding encoding = ModValueEncoding::u8;
  int64_t addend = 0;
  bool operator==(const ModPatchField&) const = default;
};

struct ModPatch {
  std::string feature;
  ModPatchTarget target = ModPatchTarget::main_exe;
  uint64_t offset = 0;
  ModBytes expected;
  ModBytes replace;
  std::string replace_from_option;
  ModValueEncoding replace_from_encoding = ModValueEncoding::u8;
  uint64_t replace_from_offset = 0;
  int64_t replace_from_addend = 0;
  bool replace_from_omit_when_default = false;
  std::string when_option;
  std::string when_value;
  ModConditions conditions;
  bool has_when_integer = false;
  std::string when_integer_option;
  ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::eq;
  int64_t when_integer_value = 0;
  std::vector<ModPatchField> fields;
  int64_t order = 0;
  bool operator==(const ModPatch&) const = default;
};

struct ModOverlay {
  std::string feature;
  ModPatchTarget target = ModPatchTarget::disc_raw;
  uint64_t offset = 0;
  std::filesystem::path file;
  std::string sha256;
  std::string expected_sha256;
  uint64_t size = 0;
  ModConditions conditions;
  bool has_when_feature = false;
  std::string when_feature_package;
  std::string when_feature_id;
  bool when_feature_enabled = false;
  int64_t order = 0;
  bool operator==(const ModOverlay&) const = default;
};

struct ModPlugin {
  std::string feature;
  std::string id;
  ModConditions conditions;
  int64_t order = 0;
  bool operator==(const ModPlugin&) const = default;
};

struct ModDerivedDisc {
  std::string kind = "vcdiff";
  std::filesystem::path patch;
  std::string patch_sha256;
  uint64_t output_size = 0;
  std::string output_sha256;
  std::string when_option;
  std::string when_value;
  ModConditions conditions;
  bool operator==(const ModDerivedDisc&) const = default;
};

// One version of one package.
struct ModPackage {
  int32_t format_version = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string author;
  std::vector<ModAuthorLink> author_links;
  std::string description;
  std::string license;
  std::string source_name;
  std::string source_url;
  std::string resolver = "declarative";
  std::string save_compatibility = "shared";
  ModChannel channel = ModChannel::stable;
  ModPackageOrigin origin = ModPackageOrigin::installed;
  std::filesystem::path root;
  std::vector<ModTarget> targets;
  std::vector<ModRequirement> dependencies;
  std::vector<std::string> conflicts;
  std::vector<ModFeature> features;
  std::vector<ModOption> options;
  std::vector<ModConstraint> constraints;
  std::vector<ModPatch> patches;
  std::vector<ModOverlay> overlays;
  std::vector<ModPlugin> plugins;
  std::vector<ModResource> resources;
  std::vector<ModDerivedDisc> derived_discs;
  bool operator==(const ModPackage&) const = default;
};

struct ModFeatureSelection {
  bool enabled = false;
  // While false, `enabled` holds no choice and the feature's default applies.
  bool explicitly_set = false;
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> resources;
  bool operator==(const ModFeatureSelection&) const = default;
};

// The player's choices for one package. A package without a selection
// behaves exactly like one with a new, empty selection.
struct ModSelection {
  bool enabled = false;  // the synthetic legacy feature's switch
  std::string version;   // empty: the highest version present
  std::map<std::string, std::string> values;
  std::map<std::string, ModFeatureSelection> features;
  bool operator==(const ModSelection&) const = default;
};

// Package id to version text to the package version, both in byte order.
using ModCatalog = std::map<std::string, std::map<std::string, ModPackage>>;

class ModPackageManager {
 public:
  explicit ModPackageManager(std::filesystem::path root_path = {});

  std::filesystem::path root;
  std::vector<std::string> ignored_manifests;
  ModCatalog catalog;
  std::map<std::string, ModSelection> selections;

  // Reads `manifest_path` into `out`, checked whole. On failure `error`
  // (when given) holds the path as passed, ": " and the reason; `out` then
  // holds a partial record that callers discard.
  static bool read_manifest(const std::filesystem::path& manifest_path, ModPackage& out,
                            std::string* error);

  // ---- The mods root and the catalog scan. Error pointers may be null.
  void set_root(std::filesystem::path new_root);
  std::filesystem::path installed_root() const;
  bool scan(std::string* error);
  bool scan_root(const std::filesystem::path& folder, ModPackageOrigin origin, std::string* error);
  void migrate_legacy_root();

  // ---- Archive installation: a player's ZIP unpacked into a staging folder
  // under the root, checked, and published as installed/<id>/<version>.
  bool install_archive(const std::filesystem::path& archive, std::string* id, std::string* version,
                       std::string* error);

  // ---- state.toml in the root.
  bool load_state(std::string* error);
  bool save_state(std::string* error) const;

  // ---- Edits of the selections; a refused edit changes nothing.
  bool select_version(const std::string& package_id, const std::string& version,
                      std::string* error);
  bool set_enabled(const std::string& package_id, bool enabled, std::string* error);
  bool set_option(const std::string& package_id, const std::string& option_id,
                  const std::string& value, std::string* error);
  bool set_feature_enabled(const std::string& package_id, const std::string& feature_id,
                           bool enabled, std::string* error);
  bool set_feature_option(const std::string& package_id, const std::string& feature_id,
                          const std::string& option_id, const std::string& value,
                          std::string* error);
  bool set_feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                 const std::string& resource_id,
                                 const std::filesystem::path& path, std::string* error);
  bool remove_version(const std::string& package_id, const std::string& version,
                      std::string* error);

  const ModPackage* selected_package(const std::string& package_id) const;
  const ModFeature* selected_feature(const std::string& package_id,
                                     const std::string& feature_id) const;
  bool feature_enabled(const std::string& package_id, const std::string& feature_id) const;
  std::string feature_option_value(const std::string& package_id, const std::string& feature_id,
                                   const std::string& option_id) const;
  std::filesystem::path feature_resource_path(const std::string& package_id,
                                              const std::string& feature_id,
                                              const std::string& resource_id) const;

  // The plan the selection gives for one game image (mods/mod_plan.h);
  // digests may be empty when unknown. Changes neither catalog nor selection.
  ModResolution resolve(const std::string& game_id, const std::string& exe_sha256,
                        const std::string& disc_sha256) const;

 private:
  const ModSelection& selection_or_empty(const std::string& package_id) const;
  bool feature_edit(const std::string& package_id, const std::string& feature_id,
                    const ModPackage& package, ModSelection candidate, std::string* error);

  // Set when load_state refused state.toml: the next save first keeps that
  // file as state.toml.bad, so a half-read file never silently replaces it.
  mutable bool state_refused_ = false;
};

// A TOML basic string holding `text`; control bytes are escaped so that
// every text reads back unchanged.
std::string quote_toml(const std::string& text);

const char* mod_channel_name(ModChannel channel);
bool mod_channel_from_name(std::string_view text, ModChannel& channel);

// ---- Lookups shared by the mod package sources.

// The selected version of a package under `selection`: the version it names
// (none when that one is absent), else the highest in semantic order, the
// first in byte order among equals.
const ModPackage* find_selected(const ModCatalog& catalog, const std::string& package_id,
                                const ModSelection& selection);
const ModFeature* find_feature(const ModPackage& package, std::string_view feature_id);
const ModOption* find_option(const ModPackage& package, std::string_view feature_id,
                             std::string_view option_id);

// ---- Value rules. Pure functions of their text, compared byte for byte.

bool valid_id(std::string_view text);
bool valid_sha256(std::string_view text);
bool parse_hex_bytes(std::string_view text, ModBytes& out);

struct SemanticVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;  // empty: none
  bool valid = false;
};
SemanticVersion parse_semver(std::string_view text);
// Below, equal to or above zero as `a` orders before, with or after `b`.
int compare_semver(std::string_view a, std::string_view b);

bool parse_canonical_int64(std::string_view text, int64_t& out);

// Removes developer-channel features and everything they own; false when no
// feature is left.
bool strip_developer_features(ModPackage& package);

// Whether a text is a value the option accepts: "true"/"false", one of the
// choice values, or a canonical integer within the range on the step grid.
bool valid_option_value(const ModOption& option, std::string_view text);
// Whether every value of an integer option plus `addend` can be written with
// the encoding.
bool option_range_fits_encoding(const ModOption& option, ModValueEncoding encoding, int64_t addend);
bool parse_value_encoding(std::string_view text, ModValueEncoding& out);
bool parse_integer_predicate_op(std::string_view text, ModIntegerPredicateOp& out);

// Reserves room for `size` bytes in an empty buffer; a large one asks for
// huge pages first, as filling tens of MiB of fresh small pages costs more
// in page faults than the copy itself (advice only).
void reserve_large_buffer(ModBytes& buffer, size_t size);

// The largest file read_file takes.
inline constexpr uint64_t kModReadFileLimit = 0x10000000;
// The whole content of a regular file (links followed) of at most
// kModReadFileLimit bytes.
bool read_file(const std::filesystem::path& path, ModBytes& bytes, std::string* error);
// The check read_file makes before it reads, with its messages: a regular
// file (links followed) of at most kModReadFileLimit bytes, whose size it
// gives.
bool check_readable_file(const std::filesystem::path& path, uint64_t& size, std::string* error);

// Whether a relative name may be used inside a package folder: it can never
// name anything outside it.
bool safe_archive_name(std::string_view name);

}  // namespace TarnwheelV4
