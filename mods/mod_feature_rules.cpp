// Feature states, option values, conditions, constraints, version
// requirements and digest texts over a package version and a selection.
// Pure functions of their arguments; no state.
#include "mods/mod_feature_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "disc/psx_sha256.h"

namespace TarnwheelV4 {

namespace {

// Null means the selection holds no entry for this feature. Otherwise the pointer leads into the
// selection's own map, so it is good only while that entry exists.
const ModFeatureSelection* feature_selection(const ModSelection& selection,
                                             std::string_view feature_id) {
  const auto it = selection.features.find(std::string(feature_id));
  return it == selection.features.end() ? nullptr : &it->second;
}

// The label an ordered constraint's message shows: the option's label when
// the option exists under the constraint's feature (even an empty one).
std::string option_label(const ModPackage& package, const ModConstraint& constraint,
                         const std::string& option_id) {
  // An id that the package does not declare is shown as it stands, so the message still names both
  // sides of the failed pair.
  const ModOption* option = find_option(package, constraint.feature, option_id);
  return option ? option->label : option_id;
}

}  // namespace

bool is_feature_enabled(const ModPackage& package, const ModSelection& selection,
                        const ModFeature& feature) {
  // The package-level switch alone decides here; per-feature entries and the default are not
  // looked at.
  if (feature.legacy) return selection.enabled;
  // The package's declaration is looked up again by id, and a stored choice counts only when that
  // declaration exists and is not legacy. A feature object whose id the package lacks falls
  // through to its own default.
  const ModFeature* declared = find_feature(package, feature.id);
  if (declared && !declared->legacy) {
    const ModFeatureSelection* chosen = feature_selection(selection, feature.id);
    // An entry also carries option values and resources, so its presence alone is no on/off
    // choice. Without explicitly_set its enabled field is ignored and the default applies.
    if (chosen && chosen->explicitly_set) return chosen->enabled;
  }
  return feature.default_enabled;
}

// A package without features gives false, whatever the package-level switch says.
bool has_enabled_feature(const ModPackage& package, const ModSelection& selection) {
  for (const ModFeature& f : package.features)
    if (is_feature_enabled(package, selection, f)) return true;
  return false;
}

std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   std::string_view feature_id, std::string_view option_id) {
  // Stored values are consulted only for a feature the package declares. For an unknown id the
  // lookup goes straight to the option's declaration.
  if (const ModFeature* feature = find_feature(package, feature_id)) {
    const std::map<std::string, std::string>* values = nullptr;
    if (feature->legacy) {
      values = &selection.values;
    } else if (const ModFeatureSelection* chosen = feature_selection(selection, feature_id)) {
      values = &chosen->values;
    }
    if (values) {
      const auto it = values->find(std::string(option_id));
      // A stored empty text is still a stored value and wins over the default.
      if (it != values->end()) return it->second;
    }
  }
  const ModOption* option = find_option(package, feature_id, option_id);
  // Empty text can therefore mean an undeclared option as well as an option whose value is empty;
  // callers cannot tell the two apart from the result.
  return option ? option->default_value : std::string();
}

std::filesystem::path effective_resource_path(const ModPackage& package,
                                              const ModSelection& selection,
                                              std::string_view feature_id,
                                              std::string_view resource_id) {
  const ModFeature* feature = find_feature(package, feature_id);
  // Resources have no package-level store and no declared default to fall back on, unlike option
  // values. An empty path thus covers an unknown feature, a legacy one, and a resource nobody has
  // chosen.
  if (!feature || feature->legacy) return {};
  const ModFeatureSelection* chosen = feature_selection(selection, feature_id);
  if (!chosen) return {};
  const auto it = chosen->resources.find(std::string(resource_id));
  if (it == chosen->resources.end()) return {};
  return std::filesystem::path(it->second);
}

bool conditions_match(const ModPackage& package, const ModSelection& selection,
                      std::string_view feature_id, const ModConditions& conditions) {
  // The comparison is between texts, so "01" does not match "1". Defaults take part through
  // effective_option_value, and an empty set of conditions matches.
  for (const auto& [option_id, required] : conditions)
    if (effective_option_value(package, selection, feature_id, option_id) != required) return false;
  return true;
}

bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const ModValueLookup& lookup, std::string* message) {
  // This refusal leaves the message untouched, so a caller that needs a text must sort out the
  // kinds first, as runtime_constraint_satisfied does with its switch.
  if (constraint.kind != ModConstraintKind::ordered_integer) return false;
  const auto fail = [message](std::string text) {
    if (message) *message = std::move(text);
    return false;
  };
  const std::vector<std::string>& ids = constraint.options;
  // Comparing neighbours is enough because the order is transitive. For nondecreasing values 1, 3,
  // 2 the pair (1, 3) passes and (3, 2) fails, and the message names those two options. With fewer
  // than two options the loop does not run and the constraint holds.
  for (size_t i = 1; i < ids.size(); ++i) {
    int64_t previous = 0;
    int64_t next = 0;
    // The values are compared as numbers, since as text "10" would sort before "9". One text that
    // does not parse fails the whole constraint.
    if (!parse_canonical_int64(lookup(ids[i - 1]), previous) ||
        !parse_canonical_int64(lookup(ids[i]), next))
      return fail("constraint references a non-integer value");
    const bool nondecreasing = constraint.direction == ModConstraintDirection::nondecreasing;
    // Equal neighbours pass in both directions.
    if (nondecreasing ? next < previous : next > previous) {
      return fail(option_label(package, constraint, ids[i - 1]) +
                  (nondecreasing ? " must be less than or equal to "
                                 : " must be greater than or equal to ") +
                  option_label(package, constraint, ids[i]));
    }
  }
  return true;
}

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message) {
  const ModFeature* owner = find_feature(package, constraint.feature);
  // A constraint of an undeclared or switched-off feature counts as satisfied, so its options may
  // hold conflicting values until the feature is turned on.
  if (!owner || !is_feature_enabled(package, selection, *owner)) return true;
  const auto fail = [message](std::string text) {
    if (message) *message = std::move(text);
    return false;
  };
  switch (constraint.kind) {
    case ModConstraintKind::ordered_integer: {
      // The lambda captures by reference, which suits its use within this call only. Passing a
      // lookup lets constraint_satisfied check values that are not stored in a selection.
      const ModValueLookup lookup = [&](const std::string& option_id) {
        return effective_option_value(package, selection, constraint.feature, option_id);
      };
      return constraint_satisfied(package, constraint, lookup, message);
    }
    case ModConstraintKind::requires_feature: {
      const ModFeature* required = find_feature(package, constraint.requires_feature);
      // The id stands in when the required feature is undeclared or has no name.
      const std::string display = required && !required->name.empty()
                                      ? required->name
                                      : constraint.requires_feature;
      if (!required || !is_feature_enabled(package, selection, *required))
        return fail("requires " + display + " to be enabled");
      // An empty requires_option asks only for the feature to be on. Otherwise the effective value
      // counts, so an untouched option passes when its default equals requires_value.
      if (!constraint.requires_option.empty() &&
          effective_option_value(package, selection, constraint.requires_feature,
                                 constraint.requires_option) != constraint.requires_value) {
        const ModOption* option =
            find_option(package, constraint.requires_feature, constraint.requires_option);
        const std::string label =
            option && !option->label.empty() ? option->label : constraint.requires_option;
        return fail("requires " + display + " " + label + " = " + constraint.requires_value);
      }
      return true;
    }
  }
  // Both cases above return, so only a kind without a case arrives here, and it counts as
  // unsatisfied.
  return fail("unsupported constraint kind");
}

bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* failed_feature, std::string* message) {
  for (const ModConstraint& c : package.constraints) {
    // The text is collected locally and handed over on failure only; when everything holds, the
    // caller's strings keep their old content.
    std::string why;
    if (!runtime_constraint_satisfied(package, selection, c, &why)) {
      if (failed_feature) *failed_feature = c.feature;
      if (message) *message = std::move(why);
      return false;
    }
  }
  return true;
}

bool version_satisfies(std::string_view version, std::string_view requirement) {
  if (requirement.empty() || requirement == "*") return true;
  // The two-character operators must be tested before ">" and "<"; otherwise ">=1.2.0" would be
  // compared against "=1.2.0".
  if (requirement.starts_with(">=")) return compare_semver(version, requirement.substr(2)) >= 0;
  if (requirement.starts_with("<=")) return compare_semver(version, requirement.substr(2)) <= 0;
  if (requirement.starts_with(">")) return compare_semver(version, requirement.substr(1)) > 0;
  if (requirement.starts_with("<")) return compare_semver(version, requirement.substr(1)) < 0;
  if (requirement.starts_with("^")) {
    const std::string_view base = requirement.substr(1);
    const SemanticVersion v = parse_semver(version);
    const SemanticVersion b = parse_semver(base);
    // Same major number and not lower than the base: "^1.2.0" accepts 1.9.3 but neither 1.1.9 nor
    // 2.0.0. Major 0 gets no special treatment, so "^0.2.0" accepts 0.3.0.
    return v.valid && b.valid && v.major == b.major && compare_semver(version, base) >= 0;
  }
  // Without an operator the texts must be identical; "1.0" does not meet "1.0.0".
  return version == requirement;
}

std::string fingerprint_text(std::string_view text) {
  uint8_t digest[32];
  psx_sha256_compute(text.data(), text.size(), digest);
  return hex_bytes(ModBytes(digest, digest + sizeof digest));
}

namespace {

// One read(2) into `buf`, repeated when interrupted: bytes read, 0 at the
// end, -1 on an error.
ssize_t read_some(int fd, std::vector<uint8_t>& buf) {
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    // errno is looked at only after a negative result. A short read is passed on as it is, since
    // hash_stream takes whatever count arrives.
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Hashes everything `fd` holds, a chunk at a time: a chunk small enough to
// stay in the cache between the read and the hash, so that reading costs
// little beside the hash (the scan reads every payload of every package at
// start-up). Returns "" when done, "read" for a read error, or the message
// of a file grown past the limit.
std::string hash_stream(int fd, PsxSha256Ctx& ctx, uint64_t& total) {
  std::vector<uint8_t> chunk(128u << 10);
  for (;;) {
    const ssize_t got = read_some(fd, chunk);
    // "read" is a marker, not a message: fingerprint_file recognises it and builds the text with
    // the path, which is not known here.
    if (got < 0) return "read";
    if (got == 0) return {};
    total += static_cast<uint64_t>(got);
    // The limit is held against the bytes really read, before they are hashed, so a file that
    // grows during the loop is still stopped.
    if (total > kModReadFileLimit) return "archive is too large";
    psx_sha256_update(&ctx, chunk.data(), static_cast<size_t>(got));
  }
}

}  // namespace

bool fingerprint_file(const std::filesystem::path& path, std::string& digest, uint64_t& size,
                      std::string* error) {
  uint64_t expected = 0;
  // The size found here is not the one reported; the caller gets the number of bytes hashed. On
  // failure digest and size stay unchanged.
  if (!check_readable_file(path, expected, error)) return false;
  const auto fail = [&](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  // Not blocking: should the name meanwhile have become a FIFO, the open
  // returns at once and the type check below refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("cannot open " + path.string());
  struct stat st {};
  // fstat examines the open descriptor, hence the very file about to be read, even if the path was
  // replaced after the first check.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("cannot open " + path.string());
  }
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);
  uint64_t total = 0;
  const std::string why = hash_stream(fd, ctx, total);
  ::close(fd);
  if (!why.empty()) return fail(why == "read" ? "cannot read " + path.string() : why);
  uint8_t out[32];
  psx_sha256_final(&ctx, out);
  digest = hex_bytes(ModBytes(out, out + sizeof out));
  size = total;
  return true;
}

std::string hex_bytes(const ModBytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high half comes first, so 0xA5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace TarnwheelV4
