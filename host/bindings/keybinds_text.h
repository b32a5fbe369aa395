// The text rules of keybinds.ini (PlayStation form), shared by the game's
// reader and the launcher's store so the two can never judge a file
// differently: how a line is cut and split, which section selects which
// player, the one table of key names, and the names written for codes. Also
// an in-place line edit, so a program that changes one binding leaves every
// other line of the player's file as it was. No state; any thread.
//
// A code is 0 (unbound), an SDL scancode 1..511 or a mouse button 513..517.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum { KEYBINDS_TEXT_PLAYERS = 5, KEYBINDS_TEXT_LINE_MAX = 255, KEYBINDS_TEXT_MOUSE1 = 513, KEYBINDS_TEXT_MOUSE5 = 517 };

struct KeybindsLine {
  enum Kind { blank, section, binding, other };
  Kind kind = blank;     // blank covers empty lines and "#" / ";" comments
  int player = -1;       // section: the player 0..4 it selects, -1 for none
  std::string key;       // binding: the key, lower-cased
  int main = 0, alt = 0; // binding: the codes of the value's two names
  // false when reading lost part of the line: it was cut at the line limit,
  // or a binding's value holds a name that is no key, or more than two names.
  bool whole = true;
};

// The lines of a text as the readers see them: cut at LF, without the LF.
// Each is still whole here; keybinds_text_parse applies the line limit.
std::vector<std::string_view> keybinds_text_lines(std::string_view text);

// One line (without its LF). A "key = value" line is a binding whatever the
// section; the caller drops it when no player is selected or the key is none
// of its inputs.
KeybindsLine keybinds_text_parse(std::string_view raw);

// The code of a key name: SDL's names, then the short forms and mouse
// names the file accepts ("enter", "lmb", "Mouse1", "Mouse Left", ...).
// -1 when the name is neither a key nor "None"/empty.
int keybinds_text_code_of(std::string_view name);

// The name written for a code: "None", "Mouse1".."Mouse5" or SDL's name.
std::string keybinds_text_name_of(int code);

// The binding line as the writers lay it out, without its LF.
std::string keybinds_text_line(std::string_view key, int main, int alt);

// Makes `text` bind `key` of `player` (0..4) to main/alt, touching only one
// line: the last line that binds that key for that player is replaced; else
// the line is added after the last line of that player's last section; else
// a "[player%d]" section holding it is appended. Line ends follow the file's.
void keybinds_text_set(std::string& text, int player, std::string_view key, int main, int alt);
