// keybinds.ini text rules: line cut, section rule, name table, line edit.
#include "host/bindings/keybinds_text.h"

#include <ctype.h>
#include <stdio.h>

#include <algorithm>

#include "host/platform/sdl_compat.h"

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Works byte by byte on a copy; the cast to unsigned char is needed because tolower is undefined
// for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// "[player" and a decimal number 1..5; whatever follows the digits is
// ignored ("[player1x]" is player 1), as the game has always read it.
int section_player(std::string_view line) {
  constexpr std::string_view kOpen = "[player";
  // The prefix is compared with case, so "[Player1]" selects no player.
  if (line.substr(0, kOpen.size()) != kOpen) return -1;
  size_t i = kOpen.size();
  if (i >= line.size() || !isdigit(static_cast<unsigned char>(line[i]))) return -1;
  // The cap keeps a long digit run from overflowing int: the value never passes 1000 * 10 + 9
  // before it is cut back. "[player12]" reads as 12 and gives -1, "[player2]" gives 1.
  int n = 0;
  for (; i < line.size() && isdigit(static_cast<unsigned char>(line[i])); ++i)
    n = std::min(n * 10 + (line[i] - '0'), 1000);  // any larger number is out of range too
  return n >= 1 && n <= KEYBINDS_TEXT_PLAYERS ? n - 1 : -1;
}

// Offsets into the text rather than views, so keybinds_text_set can hand them straight to replace
// and insert.
struct Span {
  size_t start, len;  // the line without its LF
  bool lf;
};

// Cuts exactly as keybinds_text_lines does but also notes whether an LF ended the line. "a\nb"
// gives {0, 1, true} and {2, 1, false}; a final LF starts no further line, and a CR stays counted
// in len.
std::vector<Span> spans(const std::string& text) {
  std::vector<Span> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      out.push_back({start, text.size() - start, false});
      break;
    }
    out.push_back({start, lf - start, true});
    start = lf + 1;
  }
  return out;
}

}  // namespace

// The views point into the caller's text and are valid only as long as it is.
std::vector<std::string_view> keybinds_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

KeybindsLine keybinds_text_parse(std::string_view raw) {
  KeybindsLine out;
  // The CR goes before the length is measured, so 255 characters ending in CRLF still count as a
  // whole line.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.size() > KEYBINDS_TEXT_LINE_MAX) {
    raw = raw.substr(0, KEYBINDS_TEXT_LINE_MAX);
    out.whole = false;
  }
  const std::string_view line = trim(raw);
  if (line.empty() || line.front() == '#' || line.front() == ';') return out;
  if (line.front() == '[') {
    out.kind = KeybindsLine::section;
    out.player = section_player(line);
    return out;
  }
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    out.kind = KeybindsLine::other;
    return out;
  }
  out.kind = KeybindsLine::binding;
  out.key = lower(trim(line.substr(0, eq)));
  const std::string_view value = trim(line.substr(eq + 1));
  // Only the first comma splits. In "Z, X, C" the second name is "X, C", which is no key, so alt
  // becomes 0 and whole turns false.
  const size_t comma = value.find(',');
  const int main = keybinds_text_code_of(trim(value.substr(0, comma)));
  const int alt = comma == std::string_view::npos ? 0 : keybinds_text_code_of(trim(value.substr(comma + 1)));
  // An unknown name reads as unbound; whole is what tells it from a real "None".
  out.main = main < 0 ? 0 : main;
  out.alt = alt < 0 ? 0 : alt;
  if (main < 0 || alt < 0) out.whole = false;
  return out;
}

int keybinds_text_code_of(std::string_view name) {
  if (name.empty()) return 0;
  // SDL is asked first, so its own names win over the table. The copy into a string supplies the
  // terminating zero that a string_view lacks.
  const int sc = psx_sdl_scancode_from_name(std::string(name).c_str());
  if (sc != 0) return sc;
  if (name.size() > 31) return -1;  // longer than any name below
  const std::string n = lower(name);
  static constexpr struct {
    const char* name;
    int code;
  } kTable[] = {
      {"enter", 40},       {"return", 40},       {"tab", 43},         {"space", 44},
      {"lshift", 225},     {"rshift", 229},      {"lctrl", 224},      {"rctrl", 228},
      {"lalt", 226},       {"ralt", 230},        {"backslash", 49},   {"escape", 41},
      {"esc", 41},         {"backspace", 42},    {"none", 0},         {"lmb", 513},
      {"mouse left", 513}, {"mmb", 514},         {"mouse middle", 514}, {"rmb", 515},
      {"mouse right", 515}, {"mouse x1", 516},   {"mouse x2", 517},
  };
  for (const auto& e : kTable)
    if (n == e.name) return e.code;
  // "mouse3" gives 513 + 2 = 515, the same code as "rmb".
  if (n.size() == 6 && n.compare(0, 5, "mouse") == 0 && n[5] >= '1' && n[5] <= '5')
    return KEYBINDS_TEXT_MOUSE1 + (n[5] - '1');
  return -1;
}

std::string keybinds_text_name_of(int code) {
  if (code == 0) return "None";
  if (code >= KEYBINDS_TEXT_MOUSE1 && code <= KEYBINDS_TEXT_MOUSE5)
    return "Mouse" + std::to_string(code - KEYBINDS_TEXT_MOUSE1 + 1);
  // Codes outside both ranges, such as 512 or a negative one, are written as "None".
  const char* n = code > 0 && code < 512 ? psx_sdl_scancode_name(code) : nullptr;
  return n && *n ? n : "None";
}

std::string keybinds_text_line(std::string_view key, int main, int alt) {
  std::string line(key);
  // Pads short keys so the equals signs line up: "up" gets seven spaces before " = ". Longer keys
  // are not cut.
  if (line.size() < 9) line.resize(9, ' ');
  line += " = " + keybinds_text_name_of(main);
  // A main of 0 is still written as "None" when alt is set, which keeps alt in second place when
  // the line is read back.
  if (alt != 0) line += ", " + keybinds_text_name_of(alt);
  return line;
}

// The key must be passed in lower case, because it is compared with the lower-cased key from
// keybinds_text_parse. The offsets in lines hold only until the first edit, so each branch changes
// the text once and returns.
void keybinds_text_set(std::string& text, int player, std::string_view key, int main, int alt) {
  const std::vector<Span> lines = spans(text);
  // The first line end found decides for the whole file; text without one gets LF.
  std::string eol = "\n";
  for (const Span& s : lines)
    if (s.lf) {
      if (s.len > 0 && text[s.start + s.len - 1] == '\r') eol = "\r\n";
      break;
    }
  int current = -1, last_binding = -1, section_end = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const KeybindsLine l = keybinds_text_parse(std::string_view(text).substr(lines[i].start, lines[i].len));
    // Set before the checks below, so the header itself counts as a line of its section and a
    // section with no bindings still gives a place to insert.
    if (l.kind == KeybindsLine::section) current = l.player;
    if (current != player) continue;
    // Blank lines and comments do not move the end, so a new binding lands above the empty lines
    // that separate it from the next section.
    if (l.kind != KeybindsLine::blank) section_end = static_cast<int>(i);
    if (l.kind == KeybindsLine::binding && l.key == key) last_binding = static_cast<int>(i);
  }
  const std::string line = keybinds_text_line(key, main, alt);
  if (last_binding >= 0) {
    const Span& s = lines[static_cast<size_t>(last_binding)];
    const bool cr = s.len > 0 && text[s.start + s.len - 1] == '\r';
    // The span includes the CR but not the LF, so the CR has to be put back by hand.
    text.replace(s.start, s.len, cr ? line + "\r" : line);
    return;
  }
  if (section_end >= 0) {
    const Span& s = lines[static_cast<size_t>(section_end)];
    // Past the LF when there is one; a last line without LF must be ended first, or the new
    // binding would run on from it.
    if (s.lf) text.insert(s.start + s.len + 1, line + eol);
    else text.insert(s.start + s.len, eol + line + eol);
    return;
  }
  if (!text.empty() && text.back() != '\n') text += eol;
  const std::string gap = eol + eol;  // sections stand apart by an empty line
  // Text already ending in an empty line gets no second one, and empty text gets no leading gap.
  const bool spaced = text.size() >= gap.size() && text.compare(text.size() - gap.size(), gap.size(), gap) == 0;
  if (!text.empty() && !spaced) text += eol;
  char head[32];
  snprintf(head, sizeof head, "[player%d]", player + 1);
  text += head + eol + line + eol;
}
