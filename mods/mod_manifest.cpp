// The manifest reader: one package version's manifest.toml read into a
// ModPackage and checked whole. The first rule that fails refuses the
// manifest with one message, prefixed once with the manifest path as the
// caller passed it. Nothing a manifest names may lie outside its package
// folder: versions become folder names and payloads reach the game's disc.
// Keeps no state between calls.
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <stdexcept>
#include <toml.hpp>

#include "config/atomic_file.h"
#include "config/toml_guard.h"
#include "config/toml_text.h"
#include "disc/psx_sha256.h"
#include "mods/mod_feature_rules.h"
#include "mods/mod_packages.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// Leaves the reader by exception, so a rule can be checked deep inside a section without handing a
// result back up. ManifestReader catches nothing itself; read_manifest turns the exception into
// false and a message.
[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// ---- Keys, read in the three ways the format names. A required or optional
// key of the wrong type fails with the TOML library's own message; a lenient
// one falls back to its default.

std::string required_string(const toml::value& t, const char* key) {
  // toml::find throws when the key is missing as well as when its type is wrong, so the required
  // readers need no check of their own.
  return toml::find<std::string>(t, key);
}
int64_t required_int(const toml::value& t, const char* key) {
  return toml::find<std::int64_t>(t, key);
}
bool required_bool(const toml::value& t, const char* key) { return toml::find<bool>(t, key); }

std::string optional_string(const toml::value& t, const char* key, const char* fallback) {
  return t.contains(key) ? toml::find<std::string>(t, key) : std::string(fallback);
}

std::string lenient_string(const toml::value& t, const char* key, const char* fallback) {
  if (t.contains(key) && t.at(key).is_string()) return t.at(key).as_string().str;
  return fallback;
}
int64_t lenient_int(const toml::value& t, const char* key, int64_t fallback) {
  if (t.contains(key) && t.at(key).is_integer()) return t.at(key).as_integer();
  return fallback;
}
bool lenient_bool(const toml::value& t, const char* key, bool fallback) {
  if (t.contains(key) && t.at(key).is_boolean()) return t.at(key).as_boolean();
  return fallback;
}

const toml::array& required_array(const toml::value& t, const char* key) {
  return toml::find(t, key).as_array();
}

// A table that admits only `allowed` keys; which of several unknown keys is
// named is not fixed.
const toml::value& closed_table(const toml::value& t, const char* key,
                                std::initializer_list<std::string_view> allowed,
                                const char* unknown_message) {
  const toml::value& table = toml::find(t, key);
  // All keys are looked at before the caller reads a value. A misspelt optional key is therefore
  // refused by name, where a lenient read would have quietly used the default. The reference
  // returned points into `t`, which must outlive it.
  for (const auto& [name, value] : table.as_table()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || name == a;
    if (!known) refuse(unknown_message + name);
  }
  return table;
}

// A web address the launcher may hand to the desktop's browser: one of the
// two web schemes, and nothing a shell, a desktop file or a terminal could
// read as the end of the address or as markup.
bool web_url(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  for (char c : url) {
    // Plain char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and fall
    // under the 0x20 test. As an unsigned value it is 195 and passes, so only control characters,
    // the space, DEL and the listed marks are refused.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
        c == '\\')
      return false;
  }
  return true;
}

// The prerelease part becomes part of a folder name at installation.
bool safe_prerelease(std::string_view text) {
  // An empty text passes, as a version without a prerelease part has nothing to check. Slashes,
  // backslashes, spaces and bytes outside ASCII are refused.
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Bytes an encoded value takes up within the guard. The MIPS form counts as 8 because it spans two
// whole instructions, although its value has 32 bits.
size_t encoding_width(ModValueEncoding e) {
  switch (e) {
    case ModValueEncoding::u8: return 1;
    case ModValueEncoding::u16le: return 2;
    case ModValueEncoding::u32le: return 4;
    case ModValueEncoding::mips_lui_ori_u32: return 8;
  }
  return 0;
}

// The caller must have made sure that four bytes exist from `at` on; nothing is checked here. Each
// byte is widened before its shift: 34 12 01 3C gives 0x3C011234.
uint32_t le32(const ModBytes& b, uint64_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A LUI into a non-zero register followed by an ORI from and into it.
bool linked_lui_ori(const ModBytes& bytes, uint64_t at) {
  // Reads eight bytes from `at`, so callers test the length first. The words 0x3C011234 and
  // 0x34215678 pass: opcode 15 into register 1, then opcode 13 with register 1 as both source and
  // target, together loading 0x12345678. Register 0 is refused because writes to it are lost.
  const uint32_t w0 = le32(bytes, at);
  const uint32_t w1 = le32(bytes, at + 4);
  const uint32_t r = (w0 >> 16) & 31;
  return (w0 >> 26) == 15 && ((w0 >> 21) & 31) == 0 && r != 0 && (w1 >> 26) == 13 &&
         ((w1 >> 21) & 31) == r && ((w1 >> 16) & 31) == r;
}

// Null stands for a missing option and for one of another type alike, so callers have a single
// message for both. The pointer leads into the package's own options and holds while that list
// isn't changed.
const ModOption* integer_option(const ModPackage& p, const std::string& feature,
                                const std::string& id) {
  const ModOption* o = find_option(p, feature, id);
  return o && o->type == ModOptionType::integer ? o : nullptr;
}

// A half-open stretch of a patch's expected bytes, from offset up to but not including offset +
// length. read_fields uses it to find fields that claim the same bytes.
struct Range {
  uint64_t offset;
  uint64_t length;
};

// Reads one manifest in a single pass over its sections, filling the caller's package as it goes.
// Each section looks up ids that earlier ones have stored, and fv_ and explicit_, set near the
// start, decide what later sections may contain. It holds references to the path and the package,
// so both must outlive it; an object serves one read() call.
class ManifestReader {
 public:
  ManifestReader(const fs::path& path, ModPackage& out) : path_(path), p_(out) {}

  void read() {
    const toml::value doc = parse();
    // The reset comes after the parse, so a file that can't be read or parsed leaves the caller's
    // package as it was. A rule that fails later leaves it partly filled, which is why the package
    // may be used only after success.
    p_ = ModPackage{};
    read_package(doc);
    // The order of these calls matters: options look up features, constraints and conditions look
    // up options, and the overlay section checks the targets stored by read_package. A section
    // moved ahead of what it refers to would refuse valid manifests as naming something unknown.
    read_features(doc);
    if (doc.contains("option")) read_options(doc);
    if (doc.contains("resource")) read_resources(doc);
    if (doc.contains("constraint")) read_constraints(doc);
    if (doc.contains("patch")) read_patches(doc);
    if (doc.contains("overlay")) read_overlays(doc);
    if (doc.contains("plugin")) read_plugins(doc);
    if (doc.contains("derived_disc")) read_derived_discs(doc);
  }

 private:
  const fs::path& path_;
  ModPackage& p_;
  // The declared format version, 1 to 6 once read_package has finished. Later sections compare it
  // with the version that introduced a feature and refuse the manifest if it is too low.
  int fv_ = 0;
  // True when the manifest has a `feature` key. Otherwise everything belongs to one made-up
  // feature with the id "legacy".
  bool explicit_ = false;

  toml::value parse() {
    std::string text;
    // The size limit is applied while loading and the text check runs on the raw text, so both
    // come before the TOML parser sees anything.
    if (!read_small_file(path_, text, kTomlMaxFileBytes))
      refuse(toml_file_unreadable(path_));
    if (const std::string problem = toml_text_problem(text); !problem.empty()) refuse(problem);
    return toml_parse_text(text, path_.string());
  }

  void read_package(const toml::value& doc) {
    // Taken here but judged further down, so a missing id or a malformed author link is reported
    // ahead of an unsupported version.
    const int64_t format_version = required_int(doc, "format_version");
    p_.id = required_string(doc, "id");
    p_.version = required_string(doc, "version");
    p_.name = required_string(doc, "name");
    p_.author = optional_string(doc, "author", "");
    if (doc.contains("author_link")) {
      for (const toml::value& e : required_array(doc, "author_link")) {
        ModAuthorLink link;
        link.name = required_string(e, "name");
        link.url = required_string(e, "url");
        bool repeated = false;
        // Compared with the links already stored, before this one is added, so a link is never
        // matched against itself. Names must be unique within the package; two links may share a
        // URL.
        for (const ModAuthorLink& l : p_.author_links) repeated = repeated || l.name == link.name;
        if (link.name.empty() || repeated) refuse("empty or duplicate author link name");
        if (!web_url(link.url)) refuse("author link URL must use http or https");
        p_.author_links.push_back(std::move(link));
      }
    }
    p_.description = optional_string(doc, "description", "");
    p_.license = optional_string(doc, "license", "");
    p_.source_name = optional_string(doc, "source_name", "");
    p_.source_url = optional_string(doc, "source_url", "");
    if (!p_.source_url.empty()) {
      if (!web_url(p_.source_url)) refuse("source URL must use http or https");
      // The fallback name is given only when there is a URL to show it for. A source name without
      // a URL is kept as written.
      if (p_.source_name.empty()) p_.source_name = "Project page";
    }
    p_.resolver = optional_string(doc, "resolver", "declarative");
    p_.save_compatibility = optional_string(doc, "save_compatibility", "shared");
    // The `&&` keeps the key optional: without it the channel stays at ModPackage's default, while
    // a name that isn't known refuses the manifest.
    if (doc.contains("channel") && !mod_channel_from_name(required_string(doc, "channel"), p_.channel))
      refuse("channel must be stable, experimental or developer");
    // Empty when the manifest was passed as a bare file name; real_root() then takes the current
    // folder instead.
    p_.root = path_.parent_path();

    // The range applies to the integer as written, before it is narrowed.
    if (format_version < 1 || format_version > 6) refuse("unsupported format_version");
    // The cast is exact by now. 4294967297, which would narrow to 1 and look supported, has
    // already been refused as a 64-bit number.
    fv_ = static_cast<int>(format_version);
    p_.format_version = fv_;
    if (!valid_id(p_.id)) refuse("invalid package id");
    const SemanticVersion v = parse_semver(p_.version);
    if (!v.valid || !safe_prerelease(v.prerelease)) refuse("invalid semantic version");
    if (p_.name.empty()) refuse("package name is empty");
    if (p_.resolver != "declarative" && !p_.resolver.starts_with("builtin:"))
      refuse("resolver must be declarative or builtin:<id>");
    if (p_.save_compatibility != "shared" && p_.save_compatibility != "isolated")
      refuse("save_compatibility must be shared or isolated");

    if (doc.contains("target")) {
      for (const toml::value& e : required_array(doc, "target")) {
        ModTarget t;
        t.game_id = required_string(e, "game_id");
        t.exe_sha256 = optional_string(e, "exe_sha256", "");
        t.disc_sha256 = optional_string(e, "disc_sha256", "");
        if (t.game_id.empty()) refuse("target game_id is empty");
        p_.targets.push_back(std::move(t));
      }
    }
    // Stands outside the block above so that a missing `target` key and an empty array are refused
    // alike.
    if (p_.targets.empty()) refuse("package has no [[target]] entries");
    if (doc.contains("dependency")) {
      for (const toml::value& e : required_array(doc, "dependency")) {
        ModRequirement r;
        r.id = required_string(e, "id");
        r.version = optional_string(e, "version", "*");
        // The id's form is checked, but the version requirement is stored as written, with "*"
        // when the key is left out. Whether the package named exists isn't asked here.
        if (!valid_id(r.id)) refuse("invalid dependency id");
        p_.dependencies.push_back(std::move(r));
      }
    }
    if (doc.contains("conflicts")) {
      p_.conflicts = toml::find<std::vector<std::string>>(doc, "conflicts");
      for (const std::string& id : p_.conflicts)
        if (!valid_id(id)) refuse("invalid conflict id");
    }
  }

  void read_features(const toml::value& doc) {
    explicit_ = doc.contains("feature");
    // A manifest without features gets one that borrows the package's name, author, description
    // and channel. The sections after this can then look up an owner in the same way for both
    // styles. An empty `feature` array doesn't come here: it counts as explicit and is refused at
    // the end.
    if (!explicit_) {
      ModFeature f;
      f.id = "legacy";
      f.name = p_.name;
      f.author = p_.author;
      f.description = p_.description;
      f.channel = p_.channel;
      f.legacy = true;
      p_.features.push_back(std::move(f));
      return;
    }
    for (const toml::value& e : required_array(doc, "feature")) {
      ModFeature f;
      f.id = required_string(e, "id");
      f.name = required_string(e, "name");
      f.author = optional_string(e, "author", "");
      f.description = optional_string(e, "description", "");
      f.group = optional_string(e, "group", "General");
      f.default_enabled = lenient_bool(e, "default_enabled", false);
      f.hidden = lenient_bool(e, "hidden", false);
      // The package's channel is the starting value, which is why read_package has to run first.
      // From format 6 on a feature may replace it with its own.
      f.channel = p_.channel;
      if (e.contains("channel")) {
        if (fv_ < 6) refuse("per-feature channel requires format_version 6");
        if (!mod_channel_from_name(required_string(e, "channel"), f.channel))
          refuse("channel must be stable, experimental or developer");
      }
      // The search covers the features stored so far, so of two with the same id the second is
      // refused.
      if (!valid_id(f.id) || find_feature(p_, f.id)) refuse("invalid or duplicate feature id");
      if (f.name.empty()) refuse("feature name is empty");
      p_.features.push_back(std::move(f));
    }
    if (p_.features.empty()) refuse("package has no [[feature]] entries");
  }

  // In a feature-style manifest the entry must name its feature, and a missing key fails. In a
  // legacy one the answer is fixed and a `feature` key in the entry isn't read.
  std::string owner(const toml::value& e) const {
    return explicit_ ? required_string(e, "feature") : std::string("legacy");
  }

  void read_options(const toml::value& doc) {
    for (const toml::value& e : required_array(doc, "option")) {
      ModOption o;
      o.feature = owner(e);
      o.id = required_string(e, "id");
      o.label = required_string(e, "label");
      o.description = optional_string(e, "description", "");
      o.group = optional_string(e, "group", "General");
      o.disabled_by = optional_string(e, "disabled_by", "");
      const std::string type = required_string(e, "type");
      // The owner is checked before the id because option ids are looked up within a feature: two
      // features may each have an option "speed", but one feature may not have it twice.
      if (!find_feature(p_, o.feature)) refuse("option references unknown feature");
      if (!valid_id(o.id) || find_option(p_, o.feature, o.id)) refuse("invalid or duplicate option id");
      if (type == "boolean") {
        o.type = ModOptionType::boolean;
        o.default_value = lenient_string(e, "default", "false");
        if (o.default_value != "true" && o.default_value != "false")
          refuse("boolean default must be true or false");
      } else if (type == "choice") {
        o.type = ModOptionType::choice;
        o.default_value = required_string(e, "default");
        for (const toml::value& c : required_array(e, "choice")) {
          ModChoice choice;
          choice.value = required_string(c, "value");
          choice.label = required_string(c, "label");
          o.choices.push_back(std::move(choice));
        }
        // An empty choice list ends here as well, since no value can match the default.
        bool declared = false;
        for (const ModChoice& c : o.choices) declared = declared || c.value == o.default_value;
        if (!declared) refuse("choice default is not declared");
      } else if (type == "integer") {
        o.type = ModOptionType::integer;
        o.min = required_int(e, "min");
        o.max = required_int(e, "max");
        o.step = lenient_int(e, "step", 1);
        const int64_t def = required_int(e, "default");
        // The order of the tests guards the division: `step` is known to be at least 1 before the
        // modulo, and the default at least `min`, so the unsigned difference is exact even where a
        // signed one would overflow. With min 10 and step 5 a default of 25 passes (15 % 5 is 0),
        // while 27 is refused (17 % 5 is 2). `max` itself needn't lie on a step.
        if (o.min > o.max || def < o.min || def > o.max || o.step < 1 ||
            (static_cast<uint64_t>(def) - static_cast<uint64_t>(o.min)) %
                    static_cast<uint64_t>(o.step) != 0)
          refuse("invalid integer bounds/default");
        // Defaults are kept as text for all three types, so an integer goes back to its decimal
        // form.
        o.default_value = std::to_string(def);
      } else {
        refuse("unknown option type");
      }
      p_.options.push_back(std::move(o));
    }
    // A second pass, run once all options are stored, so that `disabled_by` may name an option
    // declared further down in the file.
    for (const ModOption& o : p_.options) {
      if (o.disabled_by.empty()) continue;
      // Needed ahead of the lookup: a boolean option naming itself would be found, have the right
      // type and pass.
      if (o.disabled_by == o.id) refuse("option disabled_by references itself");
      const ModOption* target = find_option(p_, o.feature, o.disabled_by);
      if (!target || target->type != ModOptionType::boolean)
        refuse("option disabled_by must name a boolean option in the same feature");
    }
  }

  void read_resources(const toml::value& doc) {
    if (fv_ < 5) refuse("resources require format_version 5");
    for (const toml::value& e : required_array(doc, "resource")) {
      ModResource r;
      r.feature = owner(e);
      r.id = required_string(e, "id");
      r.label = required_string(e, "label");
      r.description = lenient_string(e, "description", "");
      r.file_patterns = lenient_string(e, "file_patterns", "");
      r.file_description = lenient_string(e, "file_description", "");
      r.format = lenient_string(e, "format", "file");
      r.required = lenient_bool(e, "required", false);
      if (!find_feature(p_, r.feature)) refuse("resource references unknown feature");
      bool repeated = false;
      // The pair of feature and id must be unique; the same resource id under two features is
      // accepted.
      for (const ModResource& x : p_.resources)
        repeated = repeated || (x.feature == r.feature && x.id == r.id);
      if (!valid_id(r.id) || repeated) refuse("invalid or duplicate resource id");
      if (r.label.empty()) refuse("resource label is empty");
      // "folder" is accepted beside "directory" and stored as written, so code that reads the
      // format has to know both words.
      if (r.format != "file" && r.format != "directory" && r.format != "folder")
        refuse("resource format must be file or directory");
      p_.resources.push_back(std::move(r));
    }
  }

  void read_constraints(const toml::value& doc) {
    if (fv_ < 3) refuse("constraints require format_version 3");
    for (const toml::value& e : required_array(doc, "constraint")) {
      ModConstraint c;
      // Read as a required key and not through owner(), so a legacy manifest has to write "legacy"
      // here itself.
      c.feature = required_string(e, "feature");
      const std::string kind = required_string(e, "kind");
      if (!find_feature(p_, c.feature)) refuse("constraint references unknown feature");
      if (kind == "ordered_integer") {
        c.kind = ModConstraintKind::ordered_integer;
        const std::string direction = required_string(e, "direction");
        c.options = toml::find<std::vector<std::string>>(e, "options");
        if (direction == "nondecreasing") c.direction = ModConstraintDirection::nondecreasing;
        else if (direction == "nonincreasing") c.direction = ModConstraintDirection::nonincreasing;
        else refuse("ordered_integer direction must be nondecreasing or nonincreasing");
        if (c.options.size() < 2) refuse("ordered_integer requires at least two options");
        // Each id must be an integer option of the same feature and appear once. Listing an option
        // twice is refused even though a value is always in order with itself.
        std::set<std::string> seen;
        for (const std::string& id : c.options) {
          if (!integer_option(p_, c.feature, id))
            refuse("ordered_integer must reference same-feature integer options");
          if (!seen.insert(id).second) refuse("ordered_integer contains a duplicate option");
        }
        // Follows the pointer without a null test. That holds because the loop above has proved
        // that each id listed in the constraint is an option of this feature; the lookup must not
        // be handed other ids.
        const ModValueLookup defaults = [this, &c](const std::string& id) {
          return find_option(p_, c.feature, id)->default_value;
        };
        std::string violation;
        // The defaults have to satisfy the constraint themselves, or the package would start out
        // in a state its own rules forbid. For "nondecreasing", defaults of 3, 5, 5 are in order
        // and 3, 2 are not.
        if (!constraint_satisfied(p_, c, defaults, &violation))
          refuse("constraint defaults are invalid: " + violation);
      } else if (kind == "requires_feature") {
        c.kind = ModConstraintKind::requires_feature;
        // Constraints as such need format 3, but this kind needs 4, so the section's own version
        // test isn't enough.
        if (fv_ < 4) refuse("requires_feature constraints require format_version 4");
        c.requires_feature = required_string(e, "requires_feature");
        if (!find_feature(p_, c.requires_feature))
          refuse("requires_feature references unknown feature");
        c.requires_option = lenient_string(e, "requires_option", "");
        c.requires_value = lenient_string(e, "requires_value", "");
        // True when exactly one of the two is given. Both left out means that the constraint names
        // the feature alone.
        if (c.requires_option.empty() != c.requires_value.empty())
          refuse("requires_feature option constraint requires both requires_option and requires_value");
        if (!c.requires_option.empty()) {
          const ModOption* o = find_option(p_, c.requires_feature, c.requires_option);
          if (!o) refuse("requires_feature references unknown option");
          // A value the option can't take would make a requirement nobody could meet, so it is
          // refused while the manifest is read.
          if (!valid_option_value(*o, c.requires_value))
            refuse("requires_feature references invalid option value");
        }
      } else {
        refuse("unknown constraint kind");
      }
      p_.constraints.push_back(std::move(c));
    }
  }

  // Merges the two ways of writing conditions, the when_option/when_value pair and the `when`
  // table, into one map. The lookups are in the given feature, so options must have been read
  // already. `kind` serves only to name the section in messages.
  ModConditions read_conditions(const toml::value& e, const std::string& feature,
                                const std::string& kind) const {
    ModConditions map;
    const std::string when_option = optional_string(e, "when_option", "");
    const std::string when_value = optional_string(e, "when_value", "");
    if (when_option.empty() != when_value.empty())
      refuse(kind + " condition requires both when_option and when_value");
    if (!when_option.empty()) map[when_option] = when_value;
    if (e.contains("when")) {
      for (const auto& [key, value] : toml::find<std::map<std::string, std::string>>(e, "when")) {
        const auto it = map.find(key);
        // The same option may appear in both forms if the values agree. when_option "mode" with
        // when_value "hard" beside a `when` table saying mode = "easy" is refused, as both could
        // not hold at once.
        if (it != map.end() && it->second != value)
          refuse(kind + " has conflicting conditions for " + key);
        map[key] = value;
      }
    }
    // Run on the merged map, so conditions from either form pass the same tests.
    for (const auto& [key, value] : map) {
      const ModOption* o = find_option(p_, feature, key);
      if (!o) refuse(kind + " references unknown option");
      if (!valid_option_value(*o, value)) refuse(kind + " condition has invalid option value");
    }
    return map;
  }

  // Fills a patch whose new bytes come from an integer option's value. The caller must already
  // have set the patch's feature, target, offset and expected bytes, because they are all checked
  // against here.
  void read_replace_from(const toml::value& e, ModPatch& patch) {
    if (fv_ < 2) refuse("replace_from requires format_version 2");
    const toml::value& t = closed_table(
        e, "replace_from", {"option", "encoding", "offset", "addend", "omit_when_default"},
        "replace_from has unknown field: ");
    patch.replace_from_option = required_string(t, "option");
    const std::string encoding = required_string(t, "encoding");
    const int64_t offset = lenient_int(t, "offset", 0);
    // Must come before the cast, which would turn -1 into a huge offset.
    if (offset < 0) refuse("replace_from offset must not be negative");
    patch.replace_from_offset = static_cast<uint64_t>(offset);
    patch.replace_from_addend = lenient_int(t, "addend", 0);
    patch.replace_from_omit_when_default = lenient_bool(t, "omit_when_default", false);
    if (!parse_value_encoding(encoding, patch.replace_from_encoding))
      refuse("replace_from encoding is unsupported");
    const bool mips = patch.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32;
    // Format 2 brought replace_from with the plain encodings; the MIPS pair and omit_when_default
    // wait for 3. The encoding has to be parsed before this can be asked.
    if (fv_ < 3 && (mips || patch.replace_from_omit_when_default))
      refuse("typed MIPS encodings and omit_when_default require format_version 3");
    const ModOption* o = integer_option(p_, patch.feature, patch.replace_from_option);
    if (!o) refuse("replace_from must reference a same-feature integer option");
    // The value must lie wholly within the guarded bytes. With 4 expected bytes, a u16le at offset
    // 2 ends at 4 and fits, while at offset 3 it ends at 5 and is refused. The sum can't wrap, as
    // the offset came from a non-negative signed number.
    if (patch.expected.size() < patch.replace_from_offset + encoding_width(patch.replace_from_encoding))
      refuse("replace_from value exceeds expected byte range");
    // Tests the option's whole range and not just its default: values 0 to 250 with an addend of
    // 10 reach 260, more than a u8 holds. A later choice by the player then can't bring in a value
    // that doesn't fit.
    if (!option_range_fits_encoding(*o, patch.replace_from_encoding, patch.replace_from_addend))
      refuse("replace_from option range/addend does not fit encoding");
    if (mips) {
      // The length test here also lets linked_lui_ori below read its eight bytes without running
      // past the guard.
      if (patch.target != ModPatchTarget::main_exe || patch.expected.size() != 8 ||
          patch.offset % 4 != 0 || patch.replace_from_addend != 0 || patch.replace_from_offset != 0)
        refuse("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction "
               "pair at offset zero without an addend");
      if (!linked_lui_ori(patch.expected, 0))
        refuse("typed MIPS encoding guard is not a linked LUI/ORI register pair");
    }
  }

  // Reads a patch that changes several separate parts of its expected bytes. Each field is either
  // literal hex or an encoded option value, and its offset counts from the start of the patch.
  // Like read_replace_from it relies on the patch's feature, target, offset and expected bytes
  // being set.
  void read_fields(const toml::value& e, ModPatch& patch) {
    if (fv_ < 4) refuse("sparse patch fields require format_version 4");
    const toml::array& entries = required_array(e, "fields");
    if (entries.empty()) refuse("sparse patch fields must not be empty");
    std::vector<Range> taken;
    for (size_t i = 0; i < entries.size(); ++i) {
      const toml::value& f = entries[i];
      for (const auto& [name, value] : f.as_table()) {
        if (name != "offset" && name != "replace" && name != "option" && name != "encoding" &&
            name != "addend")
          refuse("sparse patch field has unknown field: " + name);
      }
      ModPatchField field;
      const int64_t offset = lenient_int(f, "offset", 0);
      if (offset < 0) refuse("sparse patch field offset must not be negative");
      field.offset = static_cast<uint64_t>(offset);
      const bool has_option = f.contains("option"), has_replace = f.contains("replace");
      const bool has_encoding = f.contains("encoding"), has_addend = f.contains("addend");
      bool dynamic = false;
      bool shape_ok = true;
      // Sorts a field by the keys it has. An option or an encoding makes it dynamic and rules out
      // `replace`. With neither, `replace` alone is literal, and both or none of `replace` and
      // `addend` are refused. An `addend` alone gets through as dynamic and is refused below for
      // lacking its option and encoding.
      if (has_option) {
        shape_ok = !has_replace;
        dynamic = true;
      } else if (has_encoding) {
        shape_ok = !has_replace;
        dynamic = true;
      } else {
        shape_ok = has_replace != has_addend;
        dynamic = has_addend;
      }
      if (!shape_ok)
        refuse("sparse patch field requires exactly one of literal replace or option encoding");
      uint64_t width = 0;
      if (!dynamic) {
        if (!parse_hex_bytes(required_string(f, "replace"), field.replace) || field.replace.empty())
          refuse("sparse patch literal field must be non-empty hex");
        width = field.replace.size();
      } else {
        if (!has_option || !has_encoding) refuse("sparse dynamic field requires option and encoding");
        field.option = required_string(f, "option");
        if (!parse_value_encoding(required_string(f, "encoding"), field.encoding))
          refuse("sparse dynamic field encoding is unsupported");
        field.addend = lenient_int(f, "addend", 0);
        const ModOption* o = integer_option(p_, patch.feature, field.option);
        if (!o) refuse("sparse dynamic field must reference a same-feature integer option");
        if (!option_range_fits_encoding(*o, field.encoding, field.addend))
          refuse("sparse dynamic field option range/addend does not fit encoding");
        // The length test stands before linked_lui_ori, so the pair is read only if all eight
        // bytes exist. Alignment is judged on the final address: a field at offset 2 of a patch at
        // 0x80010002 lands on 0x80010004 and is accepted.
        if (field.encoding == ModValueEncoding::mips_lui_ori_u32 &&
            (patch.target != ModPatchTarget::main_exe || field.addend != 0 ||
             (patch.offset + field.offset) % 4 != 0 ||
             patch.expected.size() < field.offset + 8 || !linked_lui_ori(patch.expected, field.offset)))
          refuse("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard "
                 "without an addend");
        width = encoding_width(field.encoding);
      }
      if (patch.expected.size() < field.offset + width)
        refuse("sparse patch field exceeds expected guard");
      // A LUI/ORI pair claims just the low two bytes of each little-endian word, where the
      // immediates are. A pair at offset 8 takes bytes 8-9 and 12-13; bytes 10-11 and 14-15, which
      // hold opcode and registers, stay free for another field.
      std::vector<Range> ranges;
      if (dynamic && field.encoding == ModValueEncoding::mips_lui_ori_u32)
        ranges = {{field.offset, 2}, {field.offset + 4, 2}};
      else
        ranges = {{field.offset, width}};
      // Two ranges overlap when each starts before the other ends. {0, 2} and {2, 2} merely touch
      // and pass; {0, 2} and {1, 2} share byte 1 and are refused.
      for (const Range& r : ranges)
        for (const Range& t : taken)
          if (r.offset < t.offset + t.length && t.offset < r.offset + r.length)
            refuse("sparse patch fields overlap");
      taken.insert(taken.end(), ranges.begin(), ranges.end());
      patch.fields.push_back(std::move(field));
    }
  }

  // Reads a comparison of an integer option with a constant, held apart from the patch's other
  // conditions, which test for an exact option value.
  void read_when_integer(const toml::value& e, ModPatch& patch) {
    if (fv_ < 4) refuse("when_integer requires format_version 4");
    const toml::value& t =
        closed_table(e, "when_integer", {"option", "op", "value"}, "when_integer has unknown field: ");
    patch.has_when_integer = true;
    patch.when_integer_option = required_string(t, "option");
    if (!parse_integer_predicate_op(required_string(t, "op"), patch.when_integer_op))
      refuse("when_integer op must be eq, ne, lt, le, gt, or ge");
    patch.when_integer_value = required_int(t, "value");
    const ModOption* o = integer_option(p_, patch.feature, patch.when_integer_option);
    if (!o) refuse("when_integer must reference a same-feature integer option");
    const int64_t v = patch.when_integer_value;
    if (v < o->min || v > o->max) refuse("when_integer value is outside option bounds");
    const bool equality = patch.when_integer_op == ModIntegerPredicateOp::eq ||
                          patch.when_integer_op == ModIntegerPredicateOp::ne;
    // Equality makes sense only for a value the option can reach: with min 0 and step 5, "eq 7"
    // would never hold and "ne 7" always would. Ordered comparisons such as "lt 7" still divide
    // the values and are let through. The bounds test above keeps the unsigned difference exact.
    if (equality && (o->step <= 0 || (static_cast<uint64_t>(v) - static_cast<uint64_t>(o->min)) %
                                             static_cast<uint64_t>(o->step) != 0))
      refuse("when_integer equality value is not selectable");
  }

  void read_patches(const toml::value& doc) {
    const toml::array& entries = required_array(doc, "patch");
    for (size_t index = 0; index < entries.size(); ++index) {
      const toml::value& e = entries[index];
      ModPatch patch;
      patch.feature = owner(e);
      if (!find_feature(p_, patch.feature)) refuse("patch references unknown feature");
      const std::string target = required_string(e, "target");
      // "disc" is a second spelling of "disc_raw"; the two can't be told apart afterwards.
      if (target == "main_exe") patch.target = ModPatchTarget::main_exe;
      else if (target == "disc_raw" || target == "disc") patch.target = ModPatchTarget::disc_raw;
      else if (target == "disc_user") patch.target = ModPatchTarget::disc_user;
      else refuse("patch target must be main_exe, disc_raw, or disc_user");
      const bool exe = patch.target == ModPatchTarget::main_exe;
      // An executable patch gives a guest address and a disc patch an offset, under different
      // keys. Both end up in patch.offset, so that number has a meaning only together with the
      // target.
      const int64_t position = required_int(e, exe ? "address" : "offset");
      if (position < 0) refuse(exe ? "patch address is negative" : "patch offset is negative");
      patch.offset = static_cast<uint64_t>(position);
      // Read before the replacement, whichever kind that is: a literal must match its length, and
      // option values and fields must fit inside it.
      if (!parse_hex_bytes(required_string(e, "expected"), patch.expected) || patch.expected.empty())
        refuse("patch expected must be non-empty hex");
      const int kinds = int(e.contains("replace")) + int(e.contains("replace_from")) +
                        int(e.contains("fields"));
      if (kinds != 1) refuse("patch requires exactly one of replace, replace_from, or fields");
      if (e.contains("replace")) {
        if (!parse_hex_bytes(required_string(e, "replace"), patch.replace) ||
            patch.replace.size() != patch.expected.size())
          refuse("patch expected/replace must be equal-length non-empty hex");
      } else if (e.contains("replace_from")) {
        read_replace_from(e, patch);
      } else {
        read_fields(e, patch);
      }
      const uint64_t length = patch.expected.size();
      if (exe) {
        // The first test bounds the offset, so the sum in the second can't wrap. The end may touch
        // the limit: 4 bytes at 0xFFFFFFFC end at exactly 0x100000000 and pass.
        if (patch.offset > 0xFFFFFFFFull || patch.offset + length > 0x100000000ull)
          refuse("main_exe patch exceeds 32-bit guest address space");
      } else {
        // A raw sector has 2352 bytes and its user data 2048, and offsets count in the unit of the
        // target. For disc_user, offset 4090 is byte 2042 of sector 1, so 6 bytes fit and 7 are
        // refused. It follows that no disc patch is longer than one sector.
        const uint64_t sector = patch.target == ModPatchTarget::disc_raw ? 2352 : 2048;
        if (patch.offset % sector + length > sector)
          refuse("disc patch may not cross a sector boundary");
        if (patch.offset / sector > 0xFFFFFFFFull) refuse("disc patch LBA exceeds runtime index range");
      }
      // Without an `order` of its own a patch gets its place in the file, counted from 0, so the
      // third gets 2.
      patch.order = lenient_int(e, "order", static_cast<int64_t>(index));
      patch.conditions = read_conditions(e, patch.feature, "patch");
      // The map holds all conditions; the single pair repeats just its first entry. Code that
      // reads the pair alone misses the rest.
      if (!patch.conditions.empty()) {
        patch.when_option = patch.conditions.begin()->first;
        patch.when_value = patch.conditions.begin()->second;
      }
      if (e.contains("when_integer")) read_when_integer(e, patch);
      p_.patches.push_back(std::move(patch));
    }
  }

  // The package folder with links resolved, taken once.
  const fs::path& real_root() {
    // Worked out on first use, which must come after read_package has set the root. Manifests
    // without overlays or derived discs don't touch the file system for it.
    if (real_root_.empty()) real_root_ = fs::weakly_canonical(fs::absolute(p_.root.empty() ? fs::path(".") : p_.root));
    return real_root_;
  }
  // Empty until real_root() has been called for the first time.
  fs::path real_root_;

  // `name` joined to the package folder, refused when links lead it outside.
  fs::path inside_package(const std::string& name, const char* unsafe_message) {
    const fs::path joined = p_.root / name;
    const fs::path real = fs::weakly_canonical(fs::absolute(joined));
    // Compares whole path components, not text: for a root /mods/a, the target /mods/ab/x gives
    // ../ab/x and is refused, although its text begins with the root's. An empty result means the
    // two have no relation at all and is refused too. The joined path is returned, not the
    // resolved one.
    const fs::path rel = real.lexically_relative(real_root());
    if (rel.empty() || *rel.begin() == "..") refuse(unsafe_message);
    return joined;
  }

  void read_overlays(const toml::value& doc) {
    if (!explicit_) refuse("disc overlays require explicit [[feature]] ownership");
    const toml::array& entries = required_array(doc, "overlay");
    for (size_t index = 0; index < entries.size(); ++index) {
      const toml::value& e = entries[index];
      ModOverlay o;
      o.feature = required_string(e, "feature");
      if (!find_feature(p_, o.feature)) refuse("overlay references unknown feature");
      const std::string target = required_string(e, "target");
      if (target == "disc_raw") o.target = ModPatchTarget::disc_raw;
      else if (target == "disc_user") o.target = ModPatchTarget::disc_user;
      else refuse("overlay target must be disc_raw or disc_user");
      const int64_t offset = required_int(e, "offset");
      if (offset < 0) refuse("overlay offset is negative");
      o.offset = static_cast<uint64_t>(offset);
      const std::string file = required_string(e, "file");
      // The name is judged as text before it is joined to a path or looked up on disk;
      // inside_package then covers what text can't show, links that lead elsewhere.
      if (!safe_archive_name(file)) refuse("overlay file path is unsafe");
      o.file = inside_package(file, "overlay file path is unsafe");
      o.sha256 = required_string(e, "sha256");
      o.expected_sha256 = optional_string(e, "expected_sha256", "");
      if (!valid_sha256(o.sha256) || (!o.expected_sha256.empty() && !valid_sha256(o.expected_sha256)))
        refuse("overlay hashes must be lowercase SHA-256");
      std::string digest, why;
      // Takes digest and size in one call on the payload, so reading a manifest with overlays
      // reads their files too. The size isn't declared in the manifest; it comes from here.
      if (!fingerprint_file(o.file, digest, o.size, &why)) refuse(why);
      if (o.size == 0) refuse("overlay payload is empty");
      if (digest != o.sha256) refuse("overlay payload checksum failed");
      // An unsigned sum that wraps comes out smaller than its first part, which is what this looks
      // for. Where the disc ends isn't known here.
      if (o.offset + o.size < o.offset) refuse("overlay range overflows");
      o.order = lenient_int(e, "order", static_cast<int64_t>(index));
      o.conditions = read_conditions(e, o.feature, "overlay");
      if (e.contains("when_feature")) {
        if (fv_ < 4) refuse("overlay when_feature requires format_version 4");
        const toml::value& t = closed_table(e, "when_feature", {"package", "feature", "enabled"},
                                            "overlay when_feature has unknown field: ");
        o.has_when_feature = true;
        o.when_feature_package = required_string(t, "package");
        o.when_feature_id = required_string(t, "feature");
        o.when_feature_enabled = required_bool(t, "enabled");
        // The feature may belong to another package, so the ids are checked for their form alone
        // and not looked up.
        if (!valid_id(o.when_feature_package) || !valid_id(o.when_feature_id))
          refuse("overlay when_feature references an invalid id");
      }
      p_.overlays.push_back(std::move(o));
    }
    // `disc_sha256` is optional when the targets are read and becomes required once the package
    // has an overlay. A single target without it refuses the manifest.
    if (!p_.overlays.empty()) {
      for (const ModTarget& t : p_.targets)
        if (!valid_sha256(t.disc_sha256))
          refuse("feature disc overlays require an exact disc_sha256 on every [[target]]");
    }
  }

  void read_plugins(const toml::value& doc) {
    if (!explicit_) refuse("plugins require explicit [[feature]] ownership");
    if (fv_ < 5) refuse("plugins require format_version 5");
    const toml::array& entries = required_array(doc, "plugin");
    for (size_t index = 0; index < entries.size(); ++index) {
      const toml::value& e = entries[index];
      ModPlugin plugin;
      plugin.feature = required_string(e, "feature");
      if (!find_feature(p_, plugin.feature)) refuse("plugin references unknown feature");
      plugin.id = required_string(e, "id");
      // Checks the id's form; whether a plugin is registered under that id isn't asked while
      // reading.
      if (!valid_id(plugin.id)) refuse("invalid plugin id");
      plugin.order = lenient_int(e, "order", static_cast<int64_t>(index));
      plugin.conditions = read_conditions(e, plugin.feature, "plugin");
      p_.plugins.push_back(std::move(plugin));
    }
  }

  void read_derived_discs(const toml::value& doc) {
    if (explicit_)
      refuse("derived_disc is a legacy conversion artifact and may not be used by feature-style "
             "packages");
    for (const toml::value& e : required_array(doc, "derived_disc")) {
      ModDerivedDisc d;
      d.kind = lenient_string(e, "kind", "vcdiff");
      const std::string patch = required_string(e, "patch");
      d.patch_sha256 = required_string(e, "patch_sha256");
      const int64_t output_size = required_int(e, "output_size");
      d.output_sha256 = required_string(e, "output_sha256");
      if (d.kind != "vcdiff") refuse("derived_disc kind must be vcdiff");
      if (!safe_archive_name(patch)) refuse("derived_disc patch path is unsafe");
      if (!valid_sha256(d.patch_sha256) || !valid_sha256(d.output_sha256))
        refuse("derived_disc hashes must be lowercase SHA-256");
      if (output_size < 1) refuse("derived_disc output_size must be positive");
      d.output_size = static_cast<uint64_t>(output_size);
      // The fixed name is right because feature-style manifests were turned away above, leaving
      // "legacy" as the one feature there is.
      d.conditions = read_conditions(e, "legacy", "derived_disc");
      if (!d.conditions.empty()) {
        d.when_option = d.conditions.begin()->first;
        d.when_value = d.conditions.begin()->second;
      }
      d.patch = inside_package(patch, "derived_disc patch path is unsafe");
      std::error_code ec;
      // With the error code passed in, a file system error counts as a missing file instead of
      // throwing. Unlike an overlay's payload, the patch isn't hashed here: patch_sha256 is stored
      // for whoever applies it.
      if (!fs::is_regular_file(d.patch, ec)) refuse("derived_disc patch asset is missing: " + patch);
      p_.derived_discs.push_back(std::move(d));
    }
  }
};

}  // namespace

bool ModPackageManager::read_manifest(const fs::path& manifest_path, ModPackage& out,
                                      std::string* error) {
  // The boundary for every exception the reader, the TOML library or the file system raises: none
  // gets past it, and each becomes false with the manifest path in front of the reason. `error`
  // may be null, in which case the reason is dropped.
  try {
    ManifestReader(manifest_path, out).read();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = manifest_path.string() + ": " + e.what();
  } catch (...) {
    if (error) *error = manifest_path.string() + ": unreadable manifest";
  }
  return false;
}

}  // namespace TarnwheelV4
