// Genesis keyboard and pad store: the [input.p1] and [input.p2] sections of
// the game's own settings file. State owned: two players' twelve key
// scancodes and twelve pad bindings, the loaded flag and the path of a file
// found unreadable at load. Invariants: a rewrite touches only the changed
// player's 24 lines (every other line survives as it was); a pad binding of
// kind 2 has direction -1 or +1, other kinds 0; a file that exists but could
// not be read is never replaced.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/launcher_ini.h"

namespace {

// Keeps two players' key and pad bindings in tables and mirrors them in the sections [input.p1]
// and [input.p2] of a shared text file. The first call with a path fills the tables with defaults
// and lays the file's entries over them; after that, getters answer from memory alone. A setter or
// reset changes the table, then has gen_write_player read the file again and put one player's
// lines into it. Load must come before any change, because the writer puts out the player's whole
// table and relies on the unreadable mark set at load.
constexpr int kGenPlayers = 2;
constexpr int kGenButtons = 12;
constexpr const char* kGenButtonName[kGenButtons] = {"Up", "Down", "Left", "Right", "A", "B",
                                                     "C",  "Start", "X",   "Y",     "Z", "Mode"};
// Scancodes by player, then by button in the order of kGenButtonName. The three tables share that
// order, so a button added to one must go into all of them at the same place.
constexpr int kGenKeyDefaults[kGenPlayers][kGenButtons] = {
    {82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42},
    {12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56},
};
// One row serves both players: gen_default_player stores these codes as kind 1 bindings.
constexpr int kGenPadDefaults[kGenButtons] = {11, 12, 13, 14, 1, 0, 2, 6, 3, 9, 10, 4};

// Lines longer than this are cut; the rest of such a line is not a line.
constexpr size_t kGenLineMax = 511;

// Kind 1 is a pad button and kind 2 an axis with a direction; any other kind is written as "none".
struct PadBind {
  int kind, code, direction;
};

int s_gen_key[kGenPlayers][kGenButtons];
PadBind s_gen_pad[kGenPlayers][kGenButtons];
bool s_gen_loaded = false;
// Compared as text in gen_write_player, so it blocks writes to this one path and no other.
std::string s_gen_unreadable;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strips CR and LF at the end as well as blanks, so a file with CRLF line ends gives the same keys
// and values.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// Copies the view because atoi needs a terminator, which a slice of the file's text lacks. Reading
// stops at the first character that is no digit, so "3:-" gives 3, and text without a number gives
// 0.
int read_int(std::string_view s) {
  const std::string digits(s);
  return atoi(digits.c_str());
}

// The match is exact and case counts: "Up" gives 0, "up" gives -1, and callers then skip the line.
int button_index(std::string_view name) {
  for (int i = 0; i < kGenButtons; ++i)
    if (name == kGenButtonName[i]) return i;
  return -1;
}

void gen_default_player(int p) {
  for (int b = 0; b < kGenButtons; ++b) {
    s_gen_key[p][b] = kGenKeyDefaults[p][b];
    s_gen_pad[p][b] = {1, kGenPadDefaults[b], 0};
  }
}

// Starts from "none", so text of neither form unbinds the button. "axis:3:-" becomes {2, 3, -1}.
// In "axis:3" the last colon is the one after "axis", the character after it is no minus, and the
// direction falls back to +1.
void gen_read_pad(std::string_view v, PadBind* bind) {
  *bind = {0, 0, 0};
  if (v.substr(0, 7) == "button:") {
    *bind = {1, read_int(v.substr(7)), 0};
  } else if (v.substr(0, 5) == "axis:") {
    const size_t colon = v.rfind(':');
    const bool negative = colon + 1 < v.size() && v[colon + 1] == '-';
    *bind = {2, read_int(v.substr(5)), negative ? -1 : 1};
  }
}

void gen_read(const char* path) {
  std::string text;
  const LauncherFileRead r = launcher_file_read(path, text);
  if (r == LauncherFileRead::unreadable) s_gen_unreadable = path;
  if (r != LauncherFileRead::ok) return;
  // Entries above the first player section, or in a foreign one, have no owner and are skipped.
  int player = -1;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    const size_t end = lf == std::string::npos ? text.size() : lf;
    std::string_view line(text.data() + start, std::min(end - start, kGenLineMax));
    start = lf == std::string::npos ? text.size() : lf + 1;
    line = trim_blanks(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // The name starts at index 1, so its length is close - 1: in "[input.p1]" the bracket is at
      // 9 and the name has 8 characters. Without a closing bracket the rest of the line is the
      // name.
      const std::string_view name = line.substr(1, close == std::string_view::npos ? line.npos : close - 1);
      player = name == "input.p1" ? 0 : name == "input.p2" ? 1 : -1;
      continue;
    }
    if (player < 0) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, eq));
    const std::string_view value = trim_blanks(line.substr(eq + 1));
    if (key.substr(0, 4) == "key.") {
      const int b = button_index(key.substr(4));
      if (b >= 0) s_gen_key[player][b] = read_int(value);
    } else if (key.substr(0, 4) == "pad.") {
      const int b = button_index(key.substr(4));
      if (b >= 0) gen_read_pad(value, &s_gen_pad[player][b]);
    }
  }
}

// Defaults go in first, so a button the file does not mention keeps its default. The flag is set
// even when reading failed, so ensure_loaded does not try again.
void gen_load(const char* path) {
  for (int p = 0; p < kGenPlayers; ++p) gen_default_player(p);
  s_gen_unreadable.clear();
  if (path) gen_read(path);
  s_gen_loaded = true;
}

// The path counts for the first load only; a later call with another path still gets the tables
// already in memory.
void ensure_loaded(const char* path) {
  if (!s_gen_loaded) gen_load(path);
}

bool in_range(int player, int button) {
  return player >= 0 && player < kGenPlayers && button >= 0 && button < kGenButtons;
}

// The text before the first space of each line must be the whole key, since gen_write_player cuts
// it there to find the line to replace.
std::vector<std::string> player_lines(int p) {
  std::vector<std::string> out;
  char buf[64];
  for (int b = 0; b < kGenButtons; ++b) {
    snprintf(buf, sizeof buf, "key.%s = %d", kGenButtonName[b], s_gen_key[p][b]);
    out.emplace_back(buf);
  }
  for (int b = 0; b < kGenButtons; ++b) {
    const PadBind& pb = s_gen_pad[p][b];
    if (pb.kind == 1)
      snprintf(buf, sizeof buf, "pad.%s = button:%d", kGenButtonName[b], pb.code);
    else if (pb.kind == 2)
      snprintf(buf, sizeof buf, "pad.%s = axis:%d:%c", kGenButtonName[b], pb.code, pb.direction < 0 ? '-' : '+');
    else
      snprintf(buf, sizeof buf, "pad.%s = none", kGenButtonName[b]);
    out.emplace_back(buf);
  }
  return out;
}

void gen_write_player(const char* path, int p) {
  if (!path || !*path) return;
  if (!s_gen_unreadable.empty() && s_gen_unreadable == path) return;
  std::vector<std::string> lines;
  if (!launcher_file_lines(path, lines)) return;
  char header[32];
  snprintf(header, sizeof header, "[input.p%d]", p + 1);
  const std::vector<std::string> wanted = player_lines(p);
  // lines.size() stands for "section not found".
  size_t head = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (skip_blanks(lines[i]).substr(0, strlen(header)) == header) {
      head = i;
      break;
    }
  }
  if (head == lines.size()) {
    // Sets the new section apart with one blank line, unless the file is empty or already ends in
    // one.
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.emplace_back(header);
    lines.insert(lines.end(), wanted.begin(), wanted.end());
  } else {
    for (const std::string& w : wanted) {
      // Worked out again for each entry, because an insertion moves the end of the section down by
      // one.
      size_t end = head + 1;
      while (end < lines.size() && (lines[end].empty() || lines[end][0] != '[')) ++end;
      const std::string_view key = std::string_view(w).substr(0, w.find(' '));
      bool replaced = false;
      for (size_t i = head + 1; i < end && !replaced; ++i) {
        if (launcher_line_sets(lines[i], key)) {
          lines[i] = w;
          replaced = true;
        }
      }
      if (replaced) continue;
      // A missing entry goes after the section's last line that is not blank, so the gap before
      // the next section stays. With the header at 5, entries at 6 and 7, a blank at 8 and
      // "[video]" at 9, it goes in at 8.
      size_t at = head + 1;
      for (size_t i = head + 1; i < end; ++i)
        if (!trim_blanks(lines[i]).empty()) at = i + 1;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), w);
    }
  }
  launcher_file_write_lines(path, lines);
}

}  // namespace

extern "C" {

// Reads again even when already loaded, dropping what the tables held.
void vui_genesis_binds_init(const char* path) { gen_load(path); }

int vui_genesis_binds_get_key(const char* path, int player, int button) {
  ensure_loaded(path);
  return in_range(player, button) ? s_gen_key[player][button] : 0;
}

// Any of the three outputs may be null; a player or button out of range reads as unbound.
void vui_genesis_binds_get_pad(const char* path, int player, int button, int* kind_out, int* code_out,
                               int* direction_out) {
  ensure_loaded(path);
  const PadBind pb = in_range(player, button) ? s_gen_pad[player][button] : PadBind{0, 0, 0};
  if (kind_out) *kind_out = pb.kind;
  if (code_out) *code_out = pb.code;
  if (direction_out) *direction_out = pb.direction;
}

void vui_genesis_binds_set_key(const char* path, int player, int button, int scancode) {
  // Without this a first change would write zeros for the player's other buttons, and the next
  // getter's load would replace the tables.
  ensure_loaded(path);
  if (!in_range(player, button)) return;
  s_gen_key[player][button] = scancode;
  gen_write_player(path, player);
}

void vui_genesis_binds_set_pad(const char* path, int player, int button, int kind, int code, int direction) {
  ensure_loaded(path);
  if (!in_range(player, button)) return;
  // Keeps the direction rule whatever the caller passes: an axis with direction 0 is stored as +1,
  // a button with direction -1 as 0.
  s_gen_pad[player][button] = {kind, code, kind == 2 ? (direction < 0 ? -1 : 1) : 0};
  gen_write_player(path, player);
}

// Restores the player's keys and pad bindings together; the other player's section is not touched.
void vui_genesis_binds_reset(const char* path, int player) {
  ensure_loaded(path);
  if (player < 0 || player >= kGenPlayers) return;
  gen_default_player(player);
  gen_write_player(path, player);
}

}  // extern "C"
