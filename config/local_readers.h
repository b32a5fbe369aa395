// Value readers shared by the game options and BIOS profile readers: hex
// machine values, the project root and output stems. They follow the same
// rules as the game.toml reader's helpers and are meant to give way to them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace TarnwheelV4::local_readers {

// Base-16 text as the C library's unsigned conversion reads it (blanks, a
// sign and 0x allowed; stops at the first non-digit). Throws
// "config field '<field>': expected hex string, got '<text>' (stoul)".
uint64_t parse_hex(const std::string& text, const std::string& field);

// The nearest of at most eight folders, from the file's own upward, that
// holds .gitignore, .git or CMakeLists.txt; else the file's folder.
std::filesystem::path find_project_root(const std::filesystem::path& config_path);

// MAIN.EXE -> MAIN, SCPH1001.BIN -> SCPH1001; anything else unchanged.
std::string derive_out_stem(const std::string& name);

}  // namespace TarnwheelV4::local_readers
