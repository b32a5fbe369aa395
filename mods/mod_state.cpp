// state.toml in the mods root: the player's selections read back into the
// manager and written out again. A refused file is kept aside as
// state.toml.bad before the next save replaces it; every save replaces the
// file in one step, so a crash or a full disk leaves the previous one.
#include <stdexcept>
#include <toml.hpp>

#include "config/atomic_file.h"
#include "config/toml_guard.h"
#include "config/toml_text.h"
#include "mods/mod_packages.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// Callable only under the try in load_state, whose catch turns the message into the caller's error
// text and marks the file as refused.
[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// A value of a `values` table as text; strings stay as they are.
std::map<std::string, std::string> scalar_values(const toml::value& table, const char* message) {
  // Integers and booleans become text, so 3 loads as "3" and true as "true"; write_values later
  // saves them quoted, which loads as the same text. A float, date, array or nested table refuses
  // the whole file, not just that value.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : table.as_table()) {
    if (value.is_string()) out[key] = value.as_string().str;
    else if (value.is_boolean()) out[key] = value.as_boolean() ? "true" : "false";
    else if (value.is_integer()) out[key] = std::to_string(value.as_integer());
    else refuse(message);
  }
  return out;
}

// Only letters, digits, '-' and '_' may stand unquoted. A key such as a.b must be quoted, or TOML
// reads it as a table a holding b and scalar_values refuses the file on the next load.
std::string toml_key(const std::string& key) {
  for (char c : key) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!bare) return quote_toml(key);
  }
  return key.empty() ? quote_toml(key) : key;
}

// The header attaches to the latest [[package]] or [[feature]] entry, so call this after that
// entry's own keys: a plain key written later would land inside this table. An empty map writes
// nothing, and load_state takes a missing table as empty.
void write_values(std::string& out, const char* header, const std::map<std::string, std::string>& values) {
  if (values.empty()) return;
  out += header;
  out += '\n';
  for (const auto& [key, value] : values) out += toml_key(key) + " = " + quote_toml(value) + "\n";
}

}  // namespace

std::string quote_toml(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under 0x20; UTF-8
    // text passes through unchanged.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '"' || c == '\\') (out += '\\') += c;
    else if ((b < 0x20 && c != '\t') || b == 0x7F) {
      // TOML allows no other control byte in a string as it stands.
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool ModPackageManager::load_state(std::string* error) {
  selections.clear();
  const fs::path path = root / "state.toml";
  std::error_code ec;
  // No file is a normal first start: success with empty selections.
  if (!fs::exists(path, ec)) return true;
  try {
    std::string text;
    if (!read_small_file(path, text, kTomlMaxFileBytes))
      refuse(toml_file_unreadable(path));
    if (const std::string problem = toml_text_problem(text); !problem.empty()) refuse(problem);
    const toml::value doc = toml_parse_text(text, path.string());
    // find throws when the key is missing or of another type, so a file without a version is
    // refused too.
    const int64_t format_version = toml::find<std::int64_t>(doc, "format_version");
    if (format_version != 1 && format_version != 2) refuse("unsupported state format_version");
    if (doc.contains("package")) {
      for (const toml::value& e : toml::find(doc, "package").as_array()) {
        const std::string id = toml::find<std::string>(e, "id");
        if (!valid_id(id)) refuse("invalid state package id");
        ModSelection s;
        // An enabled or version of the wrong type is skipped and keeps its default, unlike a bad
        // id or value, which refuses the file.
        if (e.contains("enabled") && e.at("enabled").is_boolean()) s.enabled = e.at("enabled").as_boolean();
        if (e.contains("version") && e.at("version").is_string()) s.version = e.at("version").as_string().str;
        if (e.contains("values"))
          s.values = scalar_values(toml::find(e, "values"), "state option values must be scalar");
        // Replaces the whole selection, so the last of two entries with one id wins. Features must
        // be read after this loop, or this assignment would wipe them.
        selections[id] = std::move(s);
      }
    }
    // Feature entries in a version 1 file are ignored; save_state writes version 2.
    if (format_version == 2 && doc.contains("feature")) {
      for (const toml::value& e : toml::find(doc, "feature").as_array()) {
        const std::string package_id = toml::find<std::string>(e, "package_id");
        const std::string id = toml::find<std::string>(e, "id");
        if (!valid_id(package_id) || !valid_id(id)) refuse("invalid state feature identity");
        ModFeatureSelection f;
        f.enabled = toml::find<bool>(e, "enabled");
        // Being in the file counts as the player's choice, so save_state no longer swaps in the
        // manifest's default.
        f.explicitly_set = true;
        if (e.contains("values"))
          f.values = scalar_values(toml::find(e, "values"), "state feature option values must be scalar");
        if (e.contains("resources")) {
          for (const auto& [key, value] : toml::find(e, "resources").as_table()) {
            if (!valid_id(key)) refuse("invalid state feature resource id");
            if (!value.is_string()) refuse("state feature resource paths must be strings");
            f.resources[key] = value.as_string().str;
          }
        }
        // Creates the package's selection when the file has no [[package]] entry for it.
        selections[package_id].features[id] = std::move(f);
      }
    }
  } catch (const std::exception& e) {
    state_refused_ = true;
    if (error) *error = path.string() + ": " + e.what();
    return false;
  }
  state_refused_ = false;
  return true;
}

bool ModPackageManager::save_state(std::string* error) const {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    if (error) *error = "cannot create mods directory: " + ec.message();
    return false;
  }
  std::string out = "format_version = 2\n";
  for (const auto& [id, s] : selections) {
    out += "\n[[package]]\nid = " + quote_toml(id) + "\n";
    if (!s.version.empty()) out += "version = " + quote_toml(s.version) + "\n";
    // Kept while no version is selected too: a manifest that could not be
    // read for one run must not erase the player's choices.
    const ModPackage* selected = find_selected(catalog, id, s);
    // Otherwise the on/off state and values are carried by the [[feature]] entries below.
    const bool whole_package =
        !selected || (selected->features.size() == 1 && selected->features[0].legacy);
    if (whole_package) {
      out += s.enabled ? "enabled = true\n" : "enabled = false\n";
      write_values(out, "[package.values]", s.values);
    }
  }
  for (const auto& [id, s] : selections) {
    const ModPackage* selected = find_selected(catalog, id, s);
    for (const auto& [feature_id, f] : s.features) {
      out += "\n[[feature]]\npackage_id = " + quote_toml(id) + "\nid = " + quote_toml(feature_id) + "\n";
      bool enabled = f.enabled;
      // A feature the player never set is saved with the manifest's default: f.enabled false with
      // a default of true writes "enabled = true". Without a matching package or feature,
      // f.enabled stands.
      if (!f.explicitly_set && selected) {
        if (const ModFeature* feature = find_feature(*selected, feature_id)) enabled = feature->default_enabled;
      }
      out += enabled ? "enabled = true\n" : "enabled = false\n";
      write_values(out, "[feature.values]", f.values);
      write_values(out, "[feature.resources]", f.resources);
    }
  }
  const fs::path path = root / "state.toml";
  if (state_refused_) {
    // The refused file is the player's; keep it beside rather than overwrite it.
    fs::rename(path, root / "state.toml.bad", ec);
    // A failed rename stops the save only while the refused file is still there to lose.
    if (ec && fs::exists(path)) {
      if (error) *error = "cannot publish state: " + ec.message();
      return false;
    }
    // Cleared once the file is moved, or the next save would push a good state.toml over the kept
    // one.
    state_refused_ = false;
  }
  std::string why;
  if (!write_file_atomically(path, out, &why)) {
    if (error) *error = "cannot publish state: " + why;
    return false;
  }
  return true;
}

}  // namespace TarnwheelV4
