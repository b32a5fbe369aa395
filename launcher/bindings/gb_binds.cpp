// Game Boy keyboard store: the eight "keyboard.<action>.0" entries of the
// game's own preferences file. State owned: the eight scancodes (0 = none),
// the loaded flag and the path of a file found unreadable at load.
// Invariants: every other line of the file survives a rewrite as it was; a
// file that exists but could not be read is never replaced.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/launcher_ini.h"

namespace {

constexpr int kGbActions = 8;
constexpr int kScancodes = 512;
constexpr const char* kGbActionName[kGbActions] = {"up", "down", "left", "right", "a", "b", "start", "select"};
constexpr int kGbDefaults[kGbActions] = {82, 81, 80, 79, 29, 27, 40, 42};

int s_gb[kGbActions];
bool s_gb_loaded = false;
std::string s_gb_unreadable;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string entry_key(int action) { return std::string("keyboard.") + kGbActionName[action] + ".0"; }

// "key:<decimal>" or "none"; anything else leaves *code as it was. The
// number is read whole and must name a scancode (0..511): "key:12x" or a
// number past that keeps the old binding rather than a cut or wrapped one.
void parse_value(std::string_view v, int* code) {
  if (v == "none") {
    *code = 0;
    return;
  }
  if (v.substr(0, 4) != "key:") return;
  const std::string_view digits = v.substr(4);
  if (digits.empty()) return;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return;
    n = n * 10 + (c - '0');
    if (n >= kScancodes) return;
  }
  *code = n;
}

void gb_defaults() {
  for (int i = 0; i < kGbActions; ++i) s_gb[i] = kGbDefaults[i];
}

void gb_read(const char* path) {
  std::string text;
  const LauncherFileRead r = launcher_file_read(path, text);
  if (r == LauncherFileRead::unreadable) s_gb_unreadable = path;
  if (r != LauncherFileRead::ok) return;
  for (std::string_view line : launcher_text_lines(text)) {
    line = skip_blanks(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_right(line.substr(0, eq));
    const std::string_view value = trim_right(skip_blanks(line.substr(eq + 1)));
    for (int i = 0; i < kGbActions; ++i)
      if (key == entry_key(i)) parse_value(value, &s_gb[i]);
  }
}

void gb_load(const char* path) {
  gb_defaults();
  s_gb_unreadable.clear();
  if (path) gb_read(path);
  s_gb_loaded = true;
}

void ensure_loaded(const char* path) {
  if (!s_gb_loaded) gb_load(path);
}

void gb_write(const char* path) {
  if (!path || !*path) return;
  if (!s_gb_unreadable.empty() && s_gb_unreadable == path) return;
  std::vector<std::string> lines;
  if (!launcher_file_lines(path, lines)) return;
  for (int i = 0; i < kGbActions; ++i) {
    const std::string key = entry_key(i);
    char line[64];
    if (s_gb[i])
      snprintf(line, sizeof line, "%s=key:%d", key.c_str(), s_gb[i]);
    else
      snprintf(line, sizeof line, "%s=none", key.c_str());
    bool replaced = false;
    for (std::string& l : lines) {
      if (launcher_line_sets(l, key)) {
        l = line;
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.emplace_back(line);
  }
  launcher_file_write_lines(path, lines);
}

}  // namespace

extern "C" {

void vui_gb_binds_init(const char* path) { gb_load(path); }

int vui_gb_binds_get(const char* path, int action) {
  ensure_loaded(path);
  if (action < 0 || action >= kGbActions) return 0;
  return s_gb[action];
}

void vui_gb_binds_set(const char* path, int action, int scancode) {
  if (action < 0 || action >= kGbActions) return;
  ensure_loaded(path);
  s_gb[action] = scancode;
  gb_write(path);
}

void vui_gb_binds_reset(const char* path) {
  ensure_loaded(path);
  gb_defaults();
  gb_write(path);
}

}  // extern "C"
