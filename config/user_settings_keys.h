// The launcher's keys in settings.toml, for writing the player's file back
// without touching the rest of it: which (table, key) pairs the reader knows,
// and reading a text the way a file is read. Defined with the reader
// (user_settings.cpp); no state beyond the reader's fixed list of tables.
#pragma once

#include <string>

#include "config/user_settings.h"

namespace TarnwheelV4 {

// Whether the reader looks up `key` in `table`: the keys the launcher owns in
// the player's file (every other key and table is the player's own).
bool user_settings_key_known(const std::string& table, const std::string& key);

// Reads settings from text as load_user_settings reads a file (no pending
// record); false when the text does not parse or a known table is no table.
bool parse_user_settings_text(const std::string& text, UserSettings* out);

}  // namespace TarnwheelV4
