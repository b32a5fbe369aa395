// Writing settings.toml back, and the one in-place edit of game.toml.
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include <toml.hpp>

#include "config/atomic_file.h"
#include "config/settings_pending.h"
#include "config/toml_guard.h"
#include "config/toml_text.h"
#include "config/user_settings.h"
#include "config/user_settings_keys.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t utf8_sequence(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// A TOML basic string: quotes, backslashes and control characters escaped,
// everything else as is. TOML files are UTF-8 throughout, so a byte that is
// not part of a well-formed sequence (a name cut short in a fixed buffer, a
// path in another encoding) becomes U+FFFD; kept raw it would make the whole
// file unreadable and cost the player every other setting.
std::string toml_quoted(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = utf8_sequence(text, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text, i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Six significant digits, and always a float to the reader (1.0, not 1).
std::string toml_float(double value) {
  std::ostringstream os;
  os << value;
  std::string text = os.str();
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

const char* bool_text(bool v) { return v ? "true" : "false"; }

class Out {
 public:
  Out& operator<<(const char* s) {
    text_ += s;
    return *this;
  }
  Out& operator<<(const std::string& s) {
    text_ += s;
    return *this;
  }
  Out& operator<<(int32_t v) {
    text_ += std::to_string(v);
    return *this;
  }
  Out& operator<<(bool v) {
    text_ += bool_text(v);
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string path_text(const fs::path& p) { return toml_quoted(p.generic_string()); }

std::string settings_text(const UserSettings& s) {
  Out o;
  o << "# tarnwheel user settings - written by the launcher. Safe to hand-edit.\n"
    << "# Overrides the bundled game.toml; the command line overrides this file.\n\n";

  o << "[video]\n";
  if (s.renderer_set) {
    o << "renderer          = \""
      << (s.renderer == 2 ? "vulkan" : s.renderer == 1 ? "opengl" : "software") << "\"\n";
  }
  if (s.supersampling_set) o << "supersampling     = " << s.supersampling << "\n";
  if (s.window_width_set) o << "window_width      = " << s.window_width << "\n";
  if (s.antialiasing_set) o << "antialiasing      = " << s.antialiasing << "\n";
  if (s.texture_filtering_set) {
    o << "texture_filtering = \"" << (s.texture_filtering == 0 ? "nearest" : "bilinear")
      << "\"\n";
  }
  if (s.fmv_filter_set) {
    const char* name = s.fmv_filter == 1   ? "bilinear"
                       : s.fmv_filter == 2 ? "sharp"
                       : s.fmv_filter == 0 ? "nearest"
                                           : "bicubic";
    o << "fmv_filter        = \"" << name << "\"\n";
  }
  if (s.geometry_correction_set) o << "geometry_correction   = " << s.geometry_correction << "\n";
  if (s.perspective_texturing_set) {
    o << "perspective_texturing = " << s.perspective_texturing << "\n";
  }
  if (s.crt_filter_set) {
    const char* name = s.crt_filter == 2   ? "composite"
                       : s.crt_filter == 3 ? "trinitron"
                       : s.crt_filter == 1 ? "crt"
                                           : "raw";
    o << "crt_filter        = \"" << name << "\"\n";
  }
  if (s.scanlines_set) o << "scanlines         = " << s.scanlines << "\n";
  if (s.scanline_strength_set) {
    o << "scanline_strength = " << toml_float(s.scanline_strength) << "\n";
  }
  if (s.auto_skip_fmv_set) o << "auto_skip_fmv     = " << s.auto_skip_fmv << "\n";
  if (s.fast_boot_set) o << "fast_boot         = " << s.fast_boot << "\n";
  if (s.bios_hle_set) o << "bios_hle          = " << s.bios_hle << "\n";
  if (s.fullscreen_set) o << "fullscreen        = " << s.fullscreen << "\n";
  if (s.low_latency_input_set) o << "low_latency_input = " << s.low_latency_input << "\n";
  if (s.vsync_set) {
    o << "vsync             = \""
      << (s.vsync == 0 ? "immediate" : s.vsync < 0 ? "adaptive" : "on") << "\"\n";
  }
  if (s.frame_interpolation_set) o << "frame_interpolation = " << s.frame_interpolation << "\n";
  if (s.frame_interpolation_fps_set) {
    o << "frame_interpolation_fps = " << s.frame_interpolation_fps << "\n";
  }
  if (s.aspect_ratio_set) {
    o << "aspect_ratio      = \"" << s.aspect_num << ":" << s.aspect_den << "\"\n";
  }
  if (s.adaptive_view_set) o << "adaptive_view     = " << s.adaptive_view << "\n";
  if (s.rewind_set) o << "rewind            = " << s.rewind << "\n";
  if (s.rewind_depth_set) o << "rewind_depth      = " << s.rewind_depth << "\n";
  if (s.rewind_interval_set) o << "rewind_interval   = " << s.rewind_interval << "\n";

  o << "\n[audio]\n";
  if (s.frequency_set) o << "frequency = " << s.frequency << "\n";
  if (s.spu_hq_set) o << "spu_hq = " << s.spu_hq << "\n";

  if (s.rewind_pad_set || s.save_state_menu_pad_set || s.fast_forward_pad_set ||
      s.fast_forward_toggle_pad_set) {
    o << "\n[hotkeys]\n";
    if (s.rewind_pad_set) o << "rewind_pad = " << s.rewind_pad << "\n";
    if (s.save_state_menu_pad_set) o << "save_state_menu_pad = " << s.save_state_menu_pad << "\n";
    if (s.fast_forward_pad_set) o << "fast_forward_pad = " << s.fast_forward_pad << "\n";
    if (s.fast_forward_toggle_pad_set) {
      o << "fast_forward_toggle_pad = " << s.fast_forward_toggle_pad << "\n";
    }
  }

  if (s.skip_launcher_set) o << "\n[launcher]\nskip_launcher = " << s.skip_launcher << "\n";

  const bool name = s.player_name_set && !s.player_name.empty();
  const bool lobby = s.lobby_url_set && !s.lobby_url.empty();
  if (name || lobby) {
    o << "\n[netplay]\n";
    if (name) o << "player_name = " << toml_quoted(s.player_name) << "\n";
    if (lobby) o << "lobby_url = " << toml_quoted(s.lobby_url) << "\n";
  }

  if (s.bios_path_set) o << "\n[bios]\npath = " << path_text(s.bios_path) << "\n";

  if (s.disc_path_set || s.disc_selected_set) {
    o << "\n[disc]\n";
    if (s.disc_path_set) o << "path = " << path_text(s.disc_path) << "\n";
    if (s.disc_selected_set) o << "selected = " << s.disc_selected << "\n";
  }

  if (s.memcard_dir_set || s.card1_set || s.card2_set || s.enable1_set || s.enable2_set) {
    o << "\n[memcard]\n";
    if (s.memcard_dir_set) o << "dir     = " << path_text(s.memcard_dir) << "\n";
    if (s.card1_set) o << "card1   = " << path_text(s.card1) << "\n";
    if (s.card2_set) o << "card2   = " << path_text(s.card2) << "\n";
    if (s.enable1_set) o << "enable1 = " << s.enable1 << "\n";
    if (s.enable2_set) o << "enable2 = " << s.enable2 << "\n";
  }

  bool any_pad = false;
  for (int i = 0; i < 5; ++i) {
    any_pad = any_pad || s.pad_device_set[i] || s.pad_mode_set[i] || s.pad_deadzone_set[i];
  }
  if (any_pad || s.deadzone_set || s.multitap_set || s.multitap_analog_set) {
    o << "\n[controller]\n";
    for (int i = 0; i < 5; ++i) {
      if (s.pad_device_set[i]) o << kDevKeys[i] << " = " << toml_quoted(s.pad_device[i]) << "\n";
      if (s.pad_mode_set[i]) {
        o << kModeKeys[i] << "   = \"" << (s.pad_mode[i] == 2 ? "digital" : "analog") << "\"\n";
      }
      if (s.pad_deadzone_set[i]) o << kDzKeys[i] << " = " << s.pad_deadzone[i] << "\n";
    }
    if (s.multitap_set) o << "multitap  = " << s.multitap << "\n";
    if (s.multitap_analog_set) o << "multitap_analog = " << s.multitap_analog << "\n";
    // Pad 1's own dead zone travels as the shared one; the reader hands it
    // to every pad that has no line of its own.
    if (s.deadzone_set || s.pad_deadzone_set[0]) {
      o << "deadzone  = " << (s.pad_deadzone_set[0] ? s.pad_deadzone[0] : s.deadzone) << "\n";
    }
  }

  if (s.language_set) o << "\n[localization]\n" << "language = " << toml_quoted(s.language) << "\n";

  if (s.timing_mode_set || s.extra_early_set || s.extra_late_set) {
    o << "\n[tolvane_timing]\n";
    if (s.timing_mode_set) o << "mode = " << toml_quoted(s.timing_mode) << "\n";
    if (s.extra_early_set) o << "extra_early = " << s.extra_early << "\n";
    if (s.extra_late_set) o << "extra_late = " << s.extra_late << "\n";
  }
  return o.text();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Position of the first character other than blanks and tabs.
size_t first_solid(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

bool starts_table(const std::string& line) {
  size_t i = first_solid(line);
  return i < line.size() && line[i] == '[';
}

bool is_controller_header(const std::string& line) {
  if (!starts_table(line)) return false;
  size_t open = line.find('[');
  size_t close = line.find(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return false;
  std::string name = line.substr(open + 1, close - open - 1);
  size_t b = first_solid(name);
  size_t e = name.size();
  while (e > b && is_blank(name[e - 1])) --e;
  return name.substr(b, e - b) == "controller";
}

bool is_key_line(const std::string& line, const std::string& key) {
  size_t i = first_solid(line);
  if (line.compare(i, key.size(), key) != 0) return false;
  i += key.size();
  while (i < line.size() && is_blank(line[i])) ++i;
  return i < line.size() && line[i] == '=';
}

bool parses_as_toml(const std::string& text) {
  try {
    if (!toml_text_within_limits(text)) return false;
    (void)toml_parse_text(text, "game.toml");
    return true;
  } catch (...) {
    return false;
  }
}

// A bare key at the start of a line ("name = ..."), else empty.
std::string line_key(const std::string& line) {
  size_t i = first_solid(line);
  const size_t begin = i;
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '-'))
    ++i;
  if (i == begin) return {};
  const std::string key = line.substr(begin, i - begin);
  while (i < line.size() && is_blank(line[i])) ++i;
  return i < line.size() && line[i] == '=' ? key : std::string();
}

// A "[name]" header's name, blanks trimmed; *array for "[[name]]".
bool header_name(const std::string& line, std::string* name, bool* array) {
  if (!starts_table(line)) return false;
  const size_t open = line.find('[');
  *array = line.compare(open, 2, "[[") == 0;
  const size_t from = open + (*array ? 2 : 1);
  const size_t close = line.find(']', from);
  if (close == std::string::npos) return false;
  std::string n = line.substr(from, close - from);
  const size_t b = first_solid(n);
  size_t e = n.size();
  while (e > b && is_blank(n[e - 1])) --e;
  *name = n.substr(b, e - b);
  return true;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

struct KeyLine {
  std::string table, key, text;
  bool used = false;
};

// The key lines of a text settings_text wrote, with their tables.
std::vector<KeyLine> key_lines(const std::string& text) {
  std::vector<KeyLine> lines;
  std::string table;
  bool array = false;
  for (const std::string& line : split_lines(text)) {
    std::string name;
    if (header_name(line, &name, &array)) {
      table = name;
      continue;
    }
    const std::string key = line_key(line);
    if (!key.empty()) lines.push_back({table, key, line, false});
  }
  return lines;
}

// The player's document with the launcher's keys set from `fresh` (what
// settings_text writes for the record now; `previous` is what it writes for
// the record the document holds): a known key whose value is unchanged keeps
// the player's line, a changed one takes fresh's line in its place, one fresh
// lacks goes; fresh keys the document lacks follow the last key of their
// table, or come in a new table at the end. Every other byte stays.
std::string merged_settings_text(const std::string& doc, const std::string& fresh, const std::string& previous) {
  using Line = KeyLine;
  std::vector<Line> wanted = key_lines(fresh);
  const std::vector<Line> had = key_lines(previous);
  auto unchanged = [&](const Line& w) {
    for (const Line& h : had)
      if (h.table == w.table && h.key == w.key) return h.text == w.text;
    return false;
  };
  std::string table;
  bool array = false;
  std::vector<std::string> out;
  std::vector<std::pair<std::string, size_t>> ends;  // table, index in out after its last key
  auto mark_end = [&](const std::string& t) {
    for (auto& e : ends)
      if (e.first == t) {
        e.second = out.size();
        return;
      }
    ends.emplace_back(t, out.size());
  };
  table.clear();
  array = false;
  for (const std::string& line : split_lines(doc)) {
    std::string name;
    bool is_array = false;
    if (header_name(line, &name, &is_array)) {
      table = name;
      array = is_array;
      out.push_back(line);
      if (!array) mark_end(table);
      continue;
    }
    const std::string key = array ? std::string() : line_key(line);
    if (!key.empty() && user_settings_key_known(table, key)) {
      for (Line& w : wanted)
        if (!w.used && w.table == table && w.key == key) {
          w.used = true;
          out.push_back(unchanged(w) ? line : line.substr(0, first_solid(line)) + w.text);
          mark_end(table);
          break;
        }
      continue;  // a key the record leaves unset goes
    }
    out.push_back(line);
    if (!key.empty()) mark_end(table);
  }
  std::vector<std::string> after(out.size() + 1);
  std::string tail;
  std::string open_table;
  for (const Line& w : wanted) {
    if (w.used) continue;
    bool placed = false;
    for (const auto& [t, at] : ends)
      if (t == w.table) {
        after[at] += w.text;
        placed = true;
      }
    if (placed) continue;
    if (open_table != w.table) {
      tail += "\n[" + w.table + "]\n";
      open_table = w.table;
    }
    tail += w.text;
  }
  std::string text = after[0];
  auto add = [&text](const std::string& piece) {
    if (piece.empty()) return;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += piece;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    text += out[i];
    add(after[i + 1]);
  }
  add(tail);
  return text;
}

}  // namespace

bool save_user_settings(const fs::path& path, const UserSettings& settings) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::string text = settings_text(settings);
  // The player's own file keeps their edits; when the edit would not read
  // back as the record (a key in a form this writer does not edit), the
  // record's own text is written.
  std::string existing;
  UserSettings before;
  if (fs::is_regular_file(path, ec) && read_small_file(path, existing, kTomlMaxFileBytes) &&
      parse_user_settings_text(existing, &before)) {
    const std::string merged = merged_settings_text(existing, text, settings_text(before));
    UserSettings back, want;
    if (parse_user_settings_text(merged, &back) && parse_user_settings_text(text, &want) &&
        settings_text(back) == settings_text(want))
      text = merged;
  }
  std::string why;
  if (write_file_atomically(path, text, &why)) {
    settings_pending_drop(path);
    return true;
  }
  // Said once per failed save; the record is kept for the next one, so no
  // choice of this run is lost because one save could not land.
  settings_pending_keep(path, settings);
  const std::string line = save_failure_line(path, why);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return false;
}

bool upsert_game_toml_controller_bool(const fs::path& path, const char* key, bool value) {
  if (key == nullptr || key[0] == '\0') return false;
  std::string text;
  std::error_code ec;
  if (fs::exists(path, ec) || fs::is_symlink(path, ec)) {
    // An existing file we cannot read is never replaced: its content would be lost.
    if (!read_small_file(path, text, kTomlMaxFileBytes)) return false;
  }
  const std::string key_text = key;
  const std::string new_line = key_text + " = " + bool_text(value);

  std::vector<std::string> lines;
  {
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }

  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_controller_header(lines[i])) {
      header = i;
      break;
    }
  }

  std::string out;
  if (header == lines.size()) {
    out = text;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n[controller]\n" + new_line + "\n";
  } else {
    size_t end = header + 1;
    while (end < lines.size() && !starts_table(lines[end])) ++end;
    bool replaced = false;
    for (size_t i = header + 1; i < end; ++i) {
      size_t s = first_solid(lines[i]);
      if (s < lines[i].size() && lines[i][s] == '#') continue;
      if (is_key_line(lines[i], key_text)) {
        lines[i] = new_line;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      size_t after = header;  // insert after the last non-blank line of the table
      for (size_t i = header + 1; i < end; ++i) {
        if (first_solid(lines[i]) < lines[i].size()) after = i;
      }
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after + 1), new_line);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += lines[i];
    }
    if (!text.empty() && text.back() == '\n') out += '\n';
  }
  // The line scan cannot see a [controller] given as an inline table, by
  // dotted keys or as an array of tables, nor a quoted key; an edit that
  // would turn a valid game.toml into an invalid one is refused instead.
  if (parses_as_toml(text) && !parses_as_toml(out)) return false;
  return write_file_atomically(path, out);
}

}  // namespace TarnwheelV4
