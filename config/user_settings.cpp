// Reading settings.toml. The player edits this file by hand, so a bad value
// costs only its own key: everything else still loads.
#include "config/user_settings.h"
#include "config/user_settings_keys.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <toml.hpp>

#include "config/atomic_file.h"
#include "config/settings_pending.h"
#include "config/toml_guard.h"
#include "config/toml_text.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

// Index i in these four arrays names the key of pad i + 1, the same index read_controller uses for
// the pad fields of UserSettings.
const char* const kDevKeys[5] = {"p1_device", "p2_device", "p3_device", "p4_device", "p5_device"};
const char* const kAnalogKeys[5] = {"p1_analog", "p2_analog", "p3_analog", "p4_analog",
                                    "p5_analog"};
const char* const kModeKeys[5] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
const char* const kDzKeys[5] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone",
                                "p5_deadzone"};

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which UTF-8
// bytes above 0x7F become where char is signed.
std::string lower_bytes(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One table of the document, read key by key.
class TableReader {
 public:
  // Keeps a reference into table, so the toml value must outlive the reader. as_table() throws
  // when the value is not a table.
  explicit TableReader(const toml::value& table, std::vector<std::string>* asked = nullptr)
      : table_(table.as_table()), asked_(asked) {}

  // The name is recorded before the lookup, so absent keys are recorded too.
  // user_settings_key_known relies on this when it reads an empty table.
  const toml::value* get(const char* key) const {
    if (asked_) asked_->push_back(key);
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : &it->second;
  }

  // Each key is read in its own guard: whatever goes wrong drops it alone.
  template <typename Fn>
  void key(const char* name, Fn&& fn) const {
    // The callbacks of the helpers below return early to refuse a value and set the flag after the
    // field. A throw while the field is being assigned therefore leaves the flag as it was.
    try {
      if (const toml::value* v = get(name)) fn(*v);
    } catch (...) {
    }
  }

  // Shared pattern of the typed readers: a missing key or wrong type leaves both flag and field
  // untouched, so the field keeps its default and the flag tells whether the file supplied a
  // value.
  void boolean(const char* name, bool& flag, bool& field) const {
    key(name, [&](const toml::value& v) {
      if (!v.is_boolean()) return;
      field = v.as_boolean();
      flag = true;
    });
  }

  // Both bounds are inclusive, and a value outside them is dropped, not clamped: with 1 to 4, a 5
  // changes nothing. The comparison is done in 64 bits before the narrowing cast, so lo and hi
  // must themselves fit int32_t.
  void integer(const char* name, int64_t lo, int64_t hi, bool& flag, int32_t& field) const {
    key(name, [&](const toml::value& v) {
      if (!v.is_integer()) return;
      int64_t n = v.as_integer();
      if (n < lo || n > hi) return;
      field = static_cast<int32_t>(n);
      flag = true;
    });
  }

  // An exact, case-sensitive choice among names.
  void choice(const char* name, std::initializer_list<std::pair<const char*, int32_t>> names,
              bool& flag, int32_t& field) const {
    // Several names may share one code, as "on" and "vsync" do for vsync. An unlisted name falls
    // out of the loop and changes nothing.
    key(name, [&](const toml::value& v) {
      if (!v.is_string()) return;
      const std::string& s = v.as_string().str;
      for (const auto& [text, code] : names) {
        if (s == text) {
          field = code;
          flag = true;
          return;
        }
      }
    });
  }

  // An empty string counts as no value, so the flag stays unset and the default holds.
  void text(const char* name, bool& flag, std::string& field) const {
    key(name, [&](const toml::value& v) {
      if (!v.is_string() || v.as_string().str.empty()) return;
      field = v.as_string().str;
      flag = true;
    });
  }

  void path(const char* name, bool& flag, fs::path& field) const {
    key(name, [&](const toml::value& v) {
      if (!v.is_string() || v.as_string().str.empty()) return;
      field = fs::path(v.as_string().str);
      flag = true;
    });
  }

  // Unlike integer(), this accepts every integer and moves it to a listed step. The steps must be
  // in ascending order, since the first and last serve as the lower and upper limits.
  template <size_t N>
  void snapped(const char* name, const int32_t (&steps)[N], bool& flag, int32_t& field) const {
    key(name, [&](const toml::value& v) {
      if (!v.is_integer()) return;
      int64_t n = v.as_integer();
      int32_t best = steps[0];
      // Values beyond either end are settled before any subtraction, so n - s below cannot
      // overflow even for the extremes of int64_t.
      if (n >= steps[N - 1]) {
        best = steps[N - 1];
      } else if (n > steps[0]) {
        // Nearest step; a tie keeps the lower one.
        for (int32_t s : steps) {
          // The strict comparison keeps the earlier step on a tie. For depth 125 the best goes
          // from 50 to 100, then 150 is also 25 away and does not replace it, so the result is
          // 100.
          if (std::llabs(n - s) < std::llabs(n - best)) best = s;
        }
      }
      field = best;
      flag = true;
    });
  }

 private:
  const toml::value::table_type& table_;
  // Null during a normal load; user_settings_key_known passes a list to collect the names.
  std::vector<std::string>* asked_;  // every key looked up, when given
};

constexpr int32_t kRewindDepths[] = {50, 100, 150, 200};
constexpr int32_t kRewindIntervals[] = {1, 4, 8, 12, 15};
// 2098151, which fits the int32_t fields that integer() narrows to.
constexpr int64_t kMaxHotkey = 1000 + 0x1FFFFF;

void read_video(const TableReader& t, UserSettings& s) {
  t.choice("renderer", {{"software", 0}, {"opengl", 1}, {"vulkan", 2}}, s.renderer_set,
           s.renderer);
  t.integer("supersampling", 1, 4, s.supersampling_set, s.supersampling);
  t.integer("window_width", kWindowWidthMin, kWindowWidthMax, s.window_width_set, s.window_width);
  t.boolean("antialiasing", s.antialiasing_set, s.antialiasing);
  t.choice("texture_filtering", {{"nearest", 0}, {"bilinear", 1}}, s.texture_filtering_set,
           s.texture_filtering);
  t.choice("fmv_filter", {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}},
           s.fmv_filter_set, s.fmv_filter);
  t.boolean("geometry_correction", s.geometry_correction_set, s.geometry_correction);
  t.boolean("perspective_texturing", s.perspective_texturing_set, s.perspective_texturing);
  t.choice("crt_filter", {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}},
           s.crt_filter_set, s.crt_filter);
  t.boolean("scanlines", s.scanlines_set, s.scanlines);
  // Takes floating values alone: 1.0 is read, the integer 1 is ignored. Out-of-range numbers are
  // clamped, so 1.7 becomes 1.0. NaN needs its own test because it fails both comparisons and
  // would pass through the clamp unchanged.
  t.key("scanline_strength", [&](const toml::value& v) {
    if (!v.is_floating()) return;
    double d = v.as_floating();
    if (std::isnan(d)) return;  // no meaningful strength; keep the default
    s.scanline_strength = d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d);
    s.scanline_strength_set = true;
  });
  t.boolean("auto_skip_fmv", s.auto_skip_fmv_set, s.auto_skip_fmv);
  t.boolean("turbo_loads", s.turbo_loads_set, s.turbo_loads);
  t.boolean("fast_boot", s.fast_boot_set, s.fast_boot);
  t.boolean("bios_hle", s.bios_hle_set, s.bios_hle);
  // Accepts an integer or a boolean, with true read as 1. An integer outside 0 to 2 becomes 0 and
  // still sets the flag, where integer() would have dropped it.
  t.key("fullscreen", [&](const toml::value& v) {
    int64_t n;
    if (v.is_integer()) {
      n = v.as_integer();
    } else if (v.is_boolean()) {
      n = v.as_boolean() ? 1 : 0;
    } else {
      return;
    }
    s.fullscreen = (n < 0 || n > 2) ? 0 : static_cast<int32_t>(n);
    s.fullscreen_set = true;
  });
  t.boolean("low_latency_input", s.low_latency_input_set, s.low_latency_input);
  t.choice("vsync", {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}},
           s.vsync_set, s.vsync);
  t.boolean("frame_interpolation", s.frame_interpolation_set, s.frame_interpolation);
  // Zero is accepted as well as anything from 90 up, so a plain range through integer() would not
  // do: 60 is ignored, 0 and 144 are kept. The upper bound protects the cast.
  t.key("frame_interpolation_fps", [&](const toml::value& v) {
    if (!v.is_integer()) return;
    int64_t n = v.as_integer();
    if (n != 0 && (n < 90 || n > std::numeric_limits<int32_t>::max())) return;
    s.frame_interpolation_fps = static_cast<int32_t>(n);
    s.frame_interpolation_fps_set = true;
  });
  t.key("aspect_ratio", [&](const toml::value& v) {
    if (!v.is_string()) return;
    int num = 0, den = 0;
    if (!parse_aspect_ratio(v.as_string().str, &num, &den)) return;
    s.aspect_num = num;
    s.aspect_den = den;
    s.aspect_ratio_set = true;
  });
  t.boolean("adaptive_view", s.adaptive_view_set, s.adaptive_view);
  t.boolean("rewind", s.rewind_set, s.rewind);
  t.snapped("rewind_depth", kRewindDepths, s.rewind_depth_set, s.rewind_depth);
  t.snapped("rewind_interval", kRewindIntervals, s.rewind_interval_set, s.rewind_interval);
}

void read_audio(const TableReader& t, UserSettings& s) {
  t.key("frequency", [&](const toml::value& v) {
    if (!v.is_integer()) return;
    int64_t n = v.as_integer();
    if (n != 32000 && n != 32040 && n != 44100 && n != 48000) return;
    s.frequency = static_cast<int32_t>(n);
    s.frequency_set = true;
  });
  t.boolean("spu_hq", s.spu_hq_set, s.spu_hq);
}

void read_hotkeys(const TableReader& t, UserSettings& s) {
  t.integer("rewind_pad", 0, kMaxHotkey, s.rewind_pad_set, s.rewind_pad);
  t.integer("save_state_menu_pad", 0, kMaxHotkey, s.save_state_menu_pad_set,
            s.save_state_menu_pad);
  t.integer("fast_forward_pad", 0, kMaxHotkey, s.fast_forward_pad_set, s.fast_forward_pad);
  t.integer("fast_forward_toggle_pad", 0, kMaxHotkey, s.fast_forward_toggle_pad_set,
            s.fast_forward_toggle_pad);
}

void read_disc(const TableReader& t, UserSettings& s) {
  t.path("path", s.disc_path_set, s.disc_path);
  // Clamped instead of dropped: 0 or -3 becomes 1, and a number too big for int32_t becomes its
  // maximum. The flag is set for any integer.
  t.key("selected", [&](const toml::value& v) {
    if (!v.is_integer()) return;
    int64_t n = v.as_integer();
    if (n < 1) n = 1;
    if (n > std::numeric_limits<int32_t>::max()) n = std::numeric_limits<int32_t>::max();
    s.disc_selected = static_cast<int32_t>(n);
    s.disc_selected_set = true;
  });
}

void read_memcard(const TableReader& t, UserSettings& s) {
  t.path("dir", s.memcard_dir_set, s.memcard_dir);
  t.path("card1", s.card1_set, s.card1);
  t.path("card2", s.card2_set, s.card2);
  t.boolean("enable1", s.enable1_set, s.enable1);
  t.boolean("enable2", s.enable2_set, s.enable2);
}

void read_timing(const TableReader& t, UserSettings& s) {
  // Letter case is ignored for A to Z, and the lowercase form is what gets stored: "Easy" is kept
  // as "easy". An unlisted word leaves the mode as it was.
  t.key("mode", [&](const toml::value& v) {
    if (!v.is_string()) return;
    std::string mode = v.as_string().str;
    for (char& c : mode) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* ok : {"stock", "off", "medium", "permissive", "easy", "custom"}) {
      if (mode == ok) {
        s.timing_mode = mode;
        s.timing_mode_set = true;
        return;
      }
    }
  });
  t.integer("extra_early", 0, 60, s.extra_early_set, s.extra_early);
  t.integer("extra_late", 0, 60, s.extra_late_set, s.extra_late);
}

void read_controller(const TableReader& t, UserSettings& s) {
  for (int i = 0; i < 5; ++i) {
    t.text(kDevKeys[i], s.pad_device_set[i], s.pad_device[i]);
    t.key(kAnalogKeys[i], [&](const toml::value& v) {
      if (!v.is_boolean()) return;
      // The same codes as pad_mode_from_settings_string: 1 for analog, 2 for digital.
      s.pad_mode[i] = v.as_boolean() ? 1 : 2;
      s.pad_mode_set[i] = true;
    });
    // A mode line wins over an analog line of the same pad.
    t.key(kModeKeys[i], [&](const toml::value& v) {
      if (!v.is_string()) return;
      // The fallback 0 is not a code the function gives for a known word, so here it marks an
      // unknown one.
      const int mode = pad_mode_from_settings_string(v.as_string().str, 0);
      if (mode == 0) {
        // Refused, not taken as analog: the pad keeps what it had.
        std::fprintf(stderr, "tarnwheel: settings.toml [controller] %s: unknown pad mode \"%s\" ignored\n",
                     kModeKeys[i], v.as_string().str.c_str());
        std::fflush(stderr);
        return;
      }
      s.pad_mode[i] = mode;
      s.pad_mode_set[i] = true;
    });
    t.integer(kDzKeys[i], 0, 32767, s.pad_deadzone_set[i], s.pad_deadzone[i]);
  }
  t.boolean("multitap", s.multitap_set, s.multitap);
  t.boolean("multitap_analog", s.multitap_analog_set, s.multitap_analog);
  t.integer("deadzone", 0, 32767, s.deadzone_set, s.deadzone);
  // Must come after the loop above, which decides which pads have their own value. With deadzone =
  // 8000 and p2_deadzone = 4000, pad 2 keeps 4000 and the other four get 8000. An out-of-range pad
  // value counts as none and is filled too. Afterwards a pad's flag no longer tells its own value
  // from the shared one.
  if (s.deadzone_set) {
    // The shared dead zone fills the pads that have none of their own.
    for (int i = 0; i < 5; ++i) {
      if (s.pad_deadzone_set[i]) continue;
      s.pad_deadzone[i] = s.deadzone;
      s.pad_deadzone_set[i] = true;
    }
  }
}

// The tables this reader knows, each read by its own function.
using Section = void (*)(const TableReader&, UserSettings&);
// Drives both loading and user_settings_key_known, so a table added here is known to both at once.
const std::pair<const char*, Section> kSections[] = {
      {"video", read_video},
      {"audio", read_audio},
      {"hotkeys", read_hotkeys},
      {"launcher",
       [](const TableReader& t, UserSettings& u) {
         t.boolean("skip_launcher", u.skip_launcher_set, u.skip_launcher);
       }},
      {"netplay",
       [](const TableReader& t, UserSettings& u) {
         t.text("player_name", u.player_name_set, u.player_name);
         t.text("lobby_url", u.lobby_url_set, u.lobby_url);
       }},
      {"bios",
       [](const TableReader& t, UserSettings& u) { t.path("path", u.bios_path_set, u.bios_path); }},
      {"disc", read_disc},
      {"memcard", read_memcard},
      {"localization",
       [](const TableReader& t, UserSettings& u) {
         t.text("language", u.language_set, u.language);
       }},
      {"tolvane_timing", read_timing},
      {"controller", read_controller},
  };

// A known table name bound to something else is the one error let through:
// as_table() throws the TOML library's type error.
void read_sections(const toml::value& doc, UserSettings& s) {
  // Driven by the known names, not by the document: absent tables are skipped and unknown ones are
  // not looked at.
  for (const auto& [name, read] : kSections) {
    if (!doc.contains(name)) continue;
    TableReader table(toml::find(doc, name));
    read(table, s);
  }
}

}  // namespace

// Returns defaults when there is no file, and defaults with parse_failed set when the file exists
// but cannot be read or parsed. A pending record takes precedence over both, so that check comes
// before the disk is touched.
UserSettings load_user_settings(const fs::path& path) {
  UserSettings s;
  // A save of this file failed earlier in the run: its record is newer than
  // the text on disk.
  if (!path.empty() && settings_pending_get(path, &s)) return s;
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec) || ec) return s;

  toml::value doc;
  try {
    std::string text;
    if (!read_small_file(path, text, kTomlMaxFileBytes)) throw std::runtime_error("unreadable");
    // Must run before the parser: the catch below handles exceptions, but a stack overflow from
    // deep nesting is not one.
    if (const std::string problem = toml_text_problem(text); !problem.empty()) {
      std::fprintf(stderr, "tarnwheel: %s: %s\n", path.string().c_str(), problem.c_str());
      std::fflush(stderr);
      throw std::runtime_error(problem);
    }
    doc = toml_parse_text(text, path.string());
  } catch (...) {
    // Nothing has been read into s yet, so the caller gets plain defaults plus this mark.
    s.parse_failed = true;
    return s;
  }

  // Outside the try, so a line such as video = 3 throws to the caller instead of setting
  // parse_failed.
  read_sections(doc, s);
  return s;
}

// The strict variant: "hybrid" throws, while any other unknown word gives fallback. Letter case is
// ignored.
int pad_mode_from_string(const std::string& text, int fallback) {
  const std::string mode = lower_bytes(text);
  if (mode == "analog") return 1;
  if (mode == "digital") return 2;
  if (mode == "hybrid") {
    throw std::runtime_error(
        "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
        "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
  }
  return fallback;
}

// The lenient variant for settings.toml: "hybrid" is taken as analog instead of throwing.
int pad_mode_from_settings_string(const std::string& text, int fallback) {
  const std::string mode = lower_bytes(text);
  if (mode == "analog" || mode == "hybrid") return 1;
  if (mode == "digital") return 2;
  return fallback;
}

// Every code but 2 gives "analog", 0 included, so a "hybrid" read as 1 comes back as "analog".
const char* pad_mode_to_string(int mode) { return mode == 2 ? "digital" : "analog"; }

// Reads "num:den". Either output pointer may be null, and neither is written unless the whole text
// is accepted.
bool parse_aspect_ratio(const std::string& text, int* num_out, int* den_out) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  auto whole_int = [](const std::string& part, int& out) {
    try {
      size_t used = 0;
      out = std::stoi(part, &used, 10);
      // std::stoi stops at the first non-digit, so the used count catches trailing text: "9x" uses
      // 1 of 2 characters and is refused. Text with no number, or one too big for int, throws and
      // is refused as well.
      return used == part.size();
    } catch (...) {
      return false;
    }
  };
  int num = 0, den = 0;
  if (!whole_int(text.substr(0, colon), num) || !whole_int(text.substr(colon + 1), den)) {
    return false;
  }
  if (num < 1 || num > 99 || den < 1 || den > 99) return false;
  // Keeps the ratio between 4:3 and 32:9 inclusive, cross-multiplied to stay in integers. 16:9
  // passes with 48 >= 36 and 144 <= 288; 5:4 fails with 15 < 16. The 1 to 99 limit above keeps the
  // products small.
  if (3 * num < 4 * den || 9 * num > 32 * den) return false;
  if (num_out) *num_out = num;
  if (den_out) *den_out = den;
  return true;
}

bool user_settings_key_known(const std::string& table, const std::string& key) {
  // Every section looks its keys up whether or not they are there, so
  // reading empty tables once lists them all.
  static const std::vector<std::pair<std::string, std::string>> known = [] {
    // Runs once, on the first call. It holds only while section readers ask for their keys
    // unconditionally: a key looked up inside a condition that an empty table does not meet would
    // be missing here and reported as unknown.
    std::vector<std::pair<std::string, std::string>> out;
    // Named, not a temporary, because each TableReader below refers into it.
    const toml::value empty = toml::table{};
    for (const auto& [name, read] : kSections) {
      std::vector<std::string> asked;
      UserSettings ignored;
      read(TableReader(empty, &asked), ignored);
      for (const std::string& k : asked) out.emplace_back(name, k);
    }
    return out;
  }();
  for (const auto& [t, k] : known)
    if (t == table && k == key) return true;
  return false;
}

// out must not be null. It is written only on success, so a refused text leaves the caller's
// settings intact. A single bad value is still dropped on its own and does not make the result
// false.
bool parse_user_settings_text(const std::string& text, UserSettings* out) {
  UserSettings s;
  try {
    if (!toml_text_within_limits(text)) return false;
    const toml::value doc = toml_parse_text(text, "settings.toml");
    // Inside the try, unlike in load_user_settings: a known table name bound to another type gives
    // false here instead of an exception.
    read_sections(doc, s);
  } catch (...) {
    return false;
  }
  *out = s;
  return true;
}

}  // namespace TarnwheelV4
