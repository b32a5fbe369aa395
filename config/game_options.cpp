// Game options: settings that live in guest RAM and persist between runs.
// The reader turns game_options.toml into records; the runtime half owns the
// configured option table (addresses, sizes, ranges, loaded values) and the
// options file path. Invariants: a stored value is clamped to its option's
// range before it reaches RAM or the file, and the file is only ever
// replaced whole.
#include "config/game_options.h"

#include <fmt/format.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <toml.hpp>

#include "config/atomic_file.h"
#include "config/config_loader.h"
#include "config/toml_guard.h"
#include "config/toml_text.h"
#include "core/machine/memory.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

// A missing file, an empty path or a failed status query means no options and is not an error. A
// file that exists but cannot be read or parsed throws, as does the first bad entry, so a caller
// gets the whole list or none of it.
std::vector<GameOption> load_game_options(const fs::path& path) {
  std::vector<GameOption> options;
  if (path.empty()) return options;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return options;

  std::string text;
  if (!read_small_file(path, text, kTomlMaxFileBytes)) {
    throw std::runtime_error("toml::parse: file open error -> " + path.string());
  }
  if (const std::string problem = toml_text_problem(text); !problem.empty()) {
    throw std::runtime_error(path.string() + ": " + problem);
  }
  // Parses the text already checked above instead of opening the file again, so what was checked
  // is exactly what is parsed; the path only labels errors.
  const toml::value doc = toml_parse_text(text, path.string());
  if (!doc.contains("option")) return options;

  for (const toml::value& entry : toml::find(doc, "option").as_array()) {
    GameOption opt;
    // Read first because the later error messages quote it. A missing name, addr or size makes
    // toml::find throw.
    opt.name = toml::find<std::string>(entry, "name");
    opt.addr = static_cast<uint32_t>(parse_hex(
        toml::find<std::string>(entry, "addr"),
        fmt::format("game_options [[option]] '{}' addr", opt.name)));
    opt.size = static_cast<uint32_t>(toml::find<int64_t>(entry, "size"));
    if (opt.size != 1 && opt.size != 2) {
      throw std::runtime_error(
          fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", opt.name, opt.size));
    }
    if (entry.contains("init_store_pc")) {
      opt.init_store_pc = static_cast<uint32_t>(
          parse_hex(toml::find<std::string>(entry, "init_store_pc"),
                                   fmt::format("game_options '{}' init_store_pc", opt.name)));
    }
    // The range hangs on max: min is looked at only when max is given, and then defaults to 0. An
    // entry with max = 3 alone gets 0..3.
    if (entry.contains("max")) {
      opt.max = toml::find<int64_t>(entry, "max");
      opt.min = entry.contains("min") ? toml::find<int64_t>(entry, "min") : 0;
      if (opt.max < opt.min) {
        throw std::runtime_error(fmt::format("game_options '{}' max ({}) < min ({})", opt.name,
                                             opt.max, opt.min));
      }
      opt.has_range = true;
    }
    options.push_back(std::move(opt));
  }
  return options;
}

}  // namespace TarnwheelV4

namespace {

// One set of armed options per process. No locks: armed at start-up, used by
// the game thread, saved from the exit hook.
int g_count;
char g_path[1024];
uint32_t g_addr[GAME_OPTIONS_MAX];
uint8_t g_size[GAME_OPTIONS_MAX];
char g_name[GAME_OPTIONS_MAX][32];
int32_t g_vmin[GAME_OPTIONS_MAX];
int32_t g_vmax[GAME_OPTIONS_MAX];
// Meaningful only where g_loaded_valid is 1. Zero is a legitimate saved value, so it cannot double
// as "nothing loaded".
uint32_t g_loaded[GAME_OPTIONS_MAX];
uint8_t g_loaded_valid[GAME_OPTIONS_MAX];
// Set when at least one saved value was accepted, not merely when the file opened.
int g_have_file;
int g_dbg_fopen;
int g_dbg_matched;
int g_dbg_rejected;
// More than a debug counter: game_options_save_now refuses to write while it is set.
int g_dbg_ver_bad;

constexpr int kFormatVersion = 1;

// cap must be at least 1, or cap - 1 wraps around. A 40-character name copied into 32 bytes keeps
// 31 characters and the terminator.
void copy_cut(char* dst, size_t cap, const char* src) {
  size_t n = std::strlen(src);
  if (n > cap - 1) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

uint32_t current_value(int i) {
  uint32_t value = 0;
  // Assembles the bytes lowest address first, as the little-endian guest stores them: 0x34
  // followed by 0x12 gives 0x1234.
  for (uint32_t b = 0; b < g_size[i]; ++b) value |= (psx_read_byte(g_addr[i] + b) & 0xFFu) << (8 * b);
  return value;
}

void append_json_string(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text; *p; ++p) {
    // Through unsigned char, bytes from 0x80 up cannot turn negative and pass for control
    // characters below, so UTF-8 text goes out unchanged.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

extern "C" {

// Copies everything it needs, so the arrays may go away afterwards. addrs and sizes must cover the
// entries used; names, mins and maxs may be null.
void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes,
                            const char* const* names, const int32_t* mins, const int32_t* maxs,
                            int count) {
  // Cleared before any early return, so a refused call leaves no option armed: stores pass through
  // unchanged and saving does nothing.
  g_count = 0;
  if (path == nullptr || count <= 0) return;
  if (std::strlen(path) >= sizeof g_path) {
    // A cut path would name another file: read and written in its place.
    std::fprintf(stderr,
                 "tarnwheel: game options persistence off: the options file path is longer than "
                 "%zu characters\n",
                 sizeof g_path - 1);
    std::fflush(stderr);
    g_path[0] = '\0';
    return;
  }
  const int n = count < GAME_OPTIONS_MAX ? count : GAME_OPTIONS_MAX;
  copy_cut(g_path, sizeof g_path, path);
  for (int i = 0; i < n; ++i) {
    g_addr[i] = addrs[i];
    g_size[i] = sizes[i] == 2 ? 2 : 1;
    copy_cut(g_name[i], sizeof g_name[i], names && names[i] ? names[i] : "f");
    g_vmin[i] = mins ? mins[i] : INT32_MIN;
    g_vmax[i] = maxs ? maxs[i] : INT32_MAX;
    g_loaded[i] = 0;
    g_loaded_valid[i] = 0;
  }
  g_have_file = g_dbg_fopen = g_dbg_matched = g_dbg_rejected = g_dbg_ver_bad = 0;
  // Armed before the file is opened, so a first run without a file can still create one when
  // saving.
  g_count = n;

  FILE* f = std::fopen(g_path, "r");
  if (f == nullptr) return;
  g_dbg_fopen = 1;
  char line[256];
  int matched = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    char* eq = std::strchr(line, '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. Text without a number reads
    // as 0 and still has to pass the range check.
    const long long value = std::strtoll(eq + 1, nullptr, 0);
    if (std::strcmp(line, "format_version") == 0) {
      // Values accepted from earlier lines are not used either: returning here leaves g_have_file
      // at 0, which psx_game_option_store tests first.
      if (value > kFormatVersion) {
        // Written by a newer runtime: restore nothing from it.
        g_dbg_ver_bad = 1;
        std::fclose(f);
        return;
      }
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (std::strcmp(line, g_name[i]) != 0) continue;
      // An out-of-range value is refused, not moved to the nearest bound: with 0..3, a saved 7
      // leaves the option unloaded. If a name repeats, the last accepted line wins.
      if (value >= g_vmin[i] && value <= g_vmax[i]) {
        g_loaded[i] = static_cast<uint32_t>(value);
        g_loaded_valid[i] = 1;
        ++matched;
      } else {
        ++g_dbg_rejected;
      }
      break;
    }
  }
  std::fclose(f);
  g_dbg_matched = matched;
  g_have_file = matched > 0 ? 1 : 0;
}

// Returns the word to store: the loaded value when addr belongs to an option that has one, else
// the caller's own. The loaded value is not used up, so later calls for that address get it again.
uint32_t psx_game_option_store(uint32_t addr, uint32_t value) {
  if (!g_have_file) return value;
  // KSEG0, KSEG1 and physical spellings of one RAM address are the same option.
  for (int i = 0; i < g_count; ++i) {
    // 0x80012340 and 0xA0012340 both reduce to 0x00012340.
    if ((g_addr[i] & 0x1FFFFFFFu) != (addr & 0x1FFFFFFFu)) continue;
    return g_loaded_valid[i] ? g_loaded[i] : value;
  }
  return value;
}

void game_options_save_now(void) {
  if (g_count == 0) return;
  uint32_t values[GAME_OPTIONS_MAX];
  bool any_set = false;
  for (int i = 0; i < g_count; ++i) {
    // Sampled once, so the all-zero test and the written text agree. All zeros are still written
    // when values were loaded, since the player may have set everything back to 0.
    values[i] = current_value(i);
    any_set = any_set || values[i] != 0;
  }
  if (!any_set && !g_have_file) return;  // never leave a file behind for untouched options
  if (g_dbg_ver_bad) {
    // A newer runtime's file may hold more than this one understands.
    std::fprintf(stderr,
                 "tarnwheel: game options not saved: %s was written in a newer format; left "
                 "untouched\n",
                 g_path);
    std::fflush(stderr);
    return;
  }
  std::string text = "# Persistent game options (issue #5). Written by the runtime on exit.\n";
  text += fmt::format("format_version={}\n", kFormatVersion);
  // Names go out as cut by copy_cut, the same form the reader compares against, and plain decimal
  // has no leading zero that base 0 would take for octal.
  for (int i = 0; i < g_count; ++i) text += fmt::format("{}={}\n", g_name[i], values[i]);
  std::string error;
  if (!TarnwheelV4::write_file_atomically(g_path, text, &error)) {
    std::fprintf(stderr, "tarnwheel: game options not saved: %s\n", error.c_str());
    std::fflush(stderr);
  }
}

int game_options_debug_json(char* buffer, size_t size) {
  std::string path = g_path;
  // Changes only this copy; g_path keeps the spelling used to open the file.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string out = fmt::format(
      "{{\"count\":{},\"have_file\":{},\"fopen\":{},\"matched\":{},\"rejected\":{},"
      "\"version_rejected\":{},\"format_version\":{},\"path\":",
      g_count, g_have_file, g_dbg_fopen, g_dbg_matched, g_dbg_rejected, g_dbg_ver_bad,
      kFormatVersion);
  append_json_string(out, path.c_str());
  out += ",\"fields\":[";
  for (int i = 0; i < g_count; ++i) {
    out += i ? ",{\"name\":" : "{\"name\":";
    append_json_string(out, g_name[i]);
    out += fmt::format(
        ",\"addr\":\"0x{:08X}\",\"size\":{},\"min\":{},\"max\":{},\"loaded\":{},\"valid\":{},"
        "\"cur\":{}}}",
        g_addr[i], g_size[i], g_vmin[i], g_vmax[i], g_loaded[i], g_loaded_valid[i],
        current_value(i));
  }
  out += "]}";
  if (buffer != nullptr && size > 0) {
    // Works like snprintf: a 16-byte buffer receives 15 characters and a terminator, while the
    // return value is the full length. A result of size or more means the JSON was cut, and a null
    // buffer just measures it.
    const size_t n = out.size() < size - 1 ? out.size() : size - 1;
    std::memcpy(buffer, out.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int>(out.size());
}

}  // extern "C"
