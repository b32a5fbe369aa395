// The runtime tables of game.toml, read from the already parsed document into
// RuntimeConfig. No state; a value of the wrong type or out of range throws
// with the key's name, like the rest of the game.toml reader.
#include "config/runtime_block.h"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "config/user_settings.h"

namespace fs = std::filesystem;

namespace TarnwheelV4 {

namespace {

using Table = toml::value;

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 letters pass through as they
// are.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

// Never returns, so the code after a check may rely on the value having passed it, and a narrowing
// cast there needs no second test.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> f, Args&&... args) {
  throw std::runtime_error(fmt::format(f, std::forward<Args>(args)...));
}

// The result points into the parsed document and is valid only as long as that document is. Null
// means the key is absent, which the readers below take as "leave the field of RuntimeConfig at
// its default".
const Table* find_key(const Table& table, const char* key) {
  return table.contains(key) ? &toml::find(table, key) : nullptr;
}

// The sub-table `key` of `table`, or null; a non-table is the library's type error.
const Table* sub_table(const Table& table, const char* key) {
  const Table* v = find_key(table, key);
  if (v) (void)v->as_table();
  return v;
}

// Reads `key` into `out` when present; true when it was.
bool read_bool(const Table& t, const char* key, bool& out) {
  const Table* v = find_key(t, key);
  if (v) out = toml::get<bool>(*v);
  return v != nullptr;
}

// Leaves `out` untouched when the key is absent. The readers depend on this: they pass the
// record's own field, so its default or an earlier key's value survives.
bool read_string(const Table& t, const char* key, std::string& out) {
  const Table* v = find_key(t, key);
  if (v) out = toml::get<std::string>(*v);
  return v != nullptr;
}

// A TOML integer checked against [lo, hi] as an unsigned 64-bit value, so a
// negative number fails like one that is too large.
bool in_range(std::int64_t v, uint64_t lo, uint64_t hi) { return uint64_t(v) >= lo && uint64_t(v) <= hi; }

// Only a TOML integer is accepted; a float or a quoted number throws the library's type error. The
// full 64 bits come back, so callers check the range before they narrow.
std::int64_t as_int(const Table& v) { return toml::get<std::int64_t>(v); }

// Both keys write the same field, so "default" beats "language", and [runtime] language, read
// afterwards, beats both. With language = "en", default = "fr" and [runtime] language = "de", the
// result is "de".
void read_localization(const Table& loc, RuntimeConfig& rc) {
  read_string(loc, "language", rc.language);
  read_string(loc, "default", rc.language);
  const Table* langs = find_key(loc, "languages");
  // A `languages` value that is not an array is ignored rather than refused.
  if (!langs || !langs->is_array()) return;
  for (const Table& e : langs->as_array()) {
    if (!e.contains("code")) continue;  // also the type error for a non-table
    RuntimeConfig::LanguageOption opt;
    opt.code = toml::find<std::string>(e, "code");
    // The code doubles as the label until the entry supplies one of its own.
    opt.label = opt.code;
    read_string(e, "label", opt.label);
    // An entry with an empty code is dropped without an error; the entries around it are kept.
    if (!opt.code.empty()) rc.languages.push_back(std::move(opt));
  }
}

// The CD-ROM keeps at most this many warm routes; the deprecated single
// route counts with the array's.
constexpr size_t kMaxWarmCdRoutes = 16;

// Builds the route in a local and appends it only after the last check, so warm_cd_routes holds
// complete routes only, each with at least one LBA. `label` names the route's place in the file
// for the error messages.
void read_route(const Table& route, const std::string& label, RuntimeConfig& rc) {
  (void)route.as_table();
  // Tested before the route is added, so the list never grows past sixteen. The array check in
  // read_runtime does not cover the sum: a single route plus sixteen array entries passes there,
  // and entry 15 fails here as route 17.
  if (rc.warm_cd_routes.size() >= kMaxWarmCdRoutes)
    fail("{} is warm CD route {}: at most 16 routes in all, [runtime.warm_cd_route] included", label,
         rc.warm_cd_routes.size() + 1);
  if (!route.contains("arm_lba") || !route.contains("lbas")) fail("{} arm_lba and lbas are required", label);
  RuntimeConfig::WarmCdRoute w;
  const std::int64_t arm = toml::find<std::int64_t>(route, "arm_lba");
  // The upper bound is the largest int32_t, so the cast below keeps the value. An arm_lba of -1
  // turns into 2^64 - 1 in in_range and is refused.
  if (!in_range(arm, 0, 0x7FFFFFFF)) fail("{} arm_lba out of range: {}", label, arm);
  w.arm_lba = int32_t(arm);
  const toml::array& lbas = toml::find<toml::array>(route, "lbas");
  // The duplicate test below calls front() on this list and on those of earlier routes, so an
  // empty list must not get past this line.
  if (lbas.empty() || lbas.size() > 64) fail("{} lbas must contain 1..64 entries", label);
  for (const Table& e : lbas) {
    const std::int64_t lba = as_int(e);
    if (!in_range(lba, 0, 0x7FFFFFFF)) fail("{} LBA out of range: {}", label, lba);
    w.lbas.push_back(int32_t(lba));
  }
  // Without this key the route keeps the default of WarmCdRoute; the [runtime] value of the same
  // name is not copied in here.
  if (const Table* v = find_key(route, "instant_max_per_frame")) {
    const std::int64_t n = as_int(*v);
    if (!in_range(n, 1, 4096)) fail("{} instant_max_per_frame out of range (1..4096): {}", label, n);
    w.instant_max_per_frame = uint32_t(n);
  }
  // Two routes clash when arm LBA and first LBA both match, whatever follows. Arm 100 with [200,
  // 300] clashes with arm 100 with [200], but not with arm 100 with [300, 200].
  for (const auto& other : rc.warm_cd_routes) {
    if (other.arm_lba == w.arm_lba && other.lbas.front() == w.lbas.front()) {
      fail("{} duplicates route arm {} / first LBA {}", label, w.arm_lba, w.lbas.front());
    }
  }
  rc.warm_cd_routes.push_back(std::move(w));
}

// The capture folder is joined to the project root later, so it must not be
// able to name anything outside it.
void check_persist_dir(const std::string& dir) {
  constexpr const char* field = "runtime.overlay_capture_persist_dir";
  // A TOML string can carry a NUL through an escape, and C path functions would end the name
  // there, so the name checked and the name opened could differ.
  if (dir.find('\0') != std::string::npos) fail("{} must not contain a NUL byte", field);
  if (!dir.empty()) {
    const char c0 = dir[0];
    const bool letter = (c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z');
    // Both slash styles and drive letters are refused on every host, so one game.toml is judged
    // alike everywhere. "C:caps" fails too, although it has no slash after the colon.
    if (c0 == '/' || c0 == '\\' || (dir.size() >= 2 && dir[1] == ':' && letter)) {
      fail("{} must be project-relative", field);
    }
  }
  size_t start = 0;
  // Walks the components between slashes of either kind and compares each one whole, so "a..b"
  // passes while "caps/.." fails on its second component (start 5, end 7). The last component sets
  // end to the size, which puts start one past it and ends the loop.
  while (start <= dir.size()) {
    size_t end = dir.find_first_of("/\\", start);
    if (end == std::string::npos) end = dir.size();
    if (std::string_view(dir).substr(start, end - start) == "..") fail("{} must stay inside the project", field);
    start = end + 1;
  }
}

// Takes either a hex string or a TOML integer. Only the physical address is range-checked, but the
// value is returned as written, segment bits included, so a user of the result has to mask it
// before comparing physical addresses.
uint32_t read_region_floor(const Table& v) {
  uint32_t floor = 0;
  if (v.is_string()) {
    floor = parse_hex32(v.as_string().str, "runtime.overlay_region_floor");
  } else {
    const std::int64_t n = as_int(v);
    // Checked before the cast to 32 bits: 0x100010000 would otherwise be cut to 0x10000 and pass
    // the test below.
    if (!in_range(n, 0, 0xFFFFFFFFull)) {
      fail("[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): {}", n);
    }
    floor = uint32_t(n);
  }
  // Drops the top three bits, which select the segment. 0x80010000 gives 0x10000 and passes;
  // 0x80200000 gives 0x200000, one past the upper bound, and fails.
  const uint32_t phys = floor & 0x1FFFFFFFu;
  if (phys < 0x10000u || phys > 0x1FFFFFu) {
    fail("[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): 0x{:08X}",
         floor);
  }
  return floor;
}

// The has_ flags record that the file gave a key, which the value alone cannot show when it equals
// the default. Keys without such a flag just overwrite their default. Some fields are set before
// their check; that does no harm because a throw discards the whole record.
void read_runtime(const Table& rt, const fs::path& project_root, RuntimeConfig& rc) {
  read_string(rt, "language", rc.language);
  if (const Table* v = find_key(rt, "debug_port")) {
    const std::int64_t port = as_int(*v);
    if (!in_range(port, 0, 65535)) fail("[runtime] debug_port out of range (0..65535): {}", port);
    rc.debug_port = uint16_t(port);
    rc.has_debug_port = true;
  }
  // Presence alone sets this flag, so an empty title counts as given. The autocompile commands
  // further down treat an empty string differently.
  rc.has_window_title = read_string(rt, "window_title", rc.window_title);
  if (const Table* v = find_key(rt, "controller")) {
    // Lowered before the comparison, so "DualShock" is accepted and stored as "dualshock".
    rc.controller = lower_ascii(toml::get<std::string>(*v));
    if (rc.controller != "digital" && rc.controller != "dualshock") {
      fail("[runtime] controller must be 'digital' or 'dualshock', got '{}'", rc.controller);
    }
    rc.has_controller = true;
  }
  if (const Table* v = find_key(rt, "memcard_dir")) {
    // Joining with an absolute path yields that path alone, so an absolute memcard_dir ignores
    // project_root. A relative one lands below it.
    rc.memcard_dir = fs::absolute(project_root / toml::get<std::string>(*v));
    rc.has_memcard_dir = true;
  }
  rc.has_disc_speed = read_string(rt, "disc_speed", rc.disc_speed);
  if (const Table* v = find_key(rt, "instant_max_per_frame")) {
    const std::int64_t n = as_int(*v);
    if (!in_range(n, 1, 4096)) fail("[runtime] instant_max_per_frame out of range (1..4096): {}", n);
    rc.instant_max_per_frame = uint32_t(n);
    rc.has_instant_max_per_frame = true;
  }
  // The single route is read before the array, so when an array entry repeats it, the error names
  // the array entry.
  if (const Table* v = find_key(rt, "warm_cd_route")) {
    std::fputs("tarnwheel: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n", stderr);
    std::fflush(stderr);
    read_route(*v, "[runtime.warm_cd_route]", rc);
  }
  if (const Table* v = find_key(rt, "warm_cd_routes")) {
    // Bounds the array by itself; read_route enforces the limit on the total. An empty array is an
    // error, whereas leaving the key out is not.
    if (!v->is_array() || v->as_array().empty() || v->as_array().size() > 16) {
      fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
    }
    const toml::array& routes = v->as_array();
    for (size_t i = 0; i < routes.size(); ++i) {
      if (!routes[i].is_table()) fail("[[runtime.warm_cd_routes]] entries must be tables");
      read_route(routes[i], fmt::format("[[runtime.warm_cd_routes]] entry {}", i), rc);
    }
  }
  read_bool(rt, "fast_boot", rc.fast_boot);
  read_bool(rt, "openbios", rc.openbios);
  read_bool(rt, "bios_hle", rc.bios_hle);
  read_bool(rt, "bios_hle_keep_intro", rc.bios_hle_keep_intro);
  read_bool(rt, "hle_scheduler", rc.hle_scheduler);
  read_bool(rt, "overlay_cache", rc.overlay_cache);
  read_bool(rt, "overlay_capture_history", rc.overlay_capture_history);
  if (read_string(rt, "overlay_capture_persist_dir", rc.overlay_capture_persist_dir)) {
    check_persist_dir(rc.overlay_capture_persist_dir);
  }
  rc.has_turbo_loads = read_bool(rt, "turbo_loads", rc.turbo_loads);
  rc.has_offer_turbo_loads = read_bool(rt, "offer_turbo_loads", rc.offer_turbo_loads);
  read_bool(rt, "turbo_audio_sink", rc.turbo_audio_sink);
  read_bool(rt, "idle_skip", rc.idle_skip);
  // An empty string is stored but leaves the flag false, so it reads as no command given. The _tcc
  // key below follows the same rule.
  if (read_string(rt, "overlay_autocompile_cmd", rc.overlay_autocompile_cmd)) {
    rc.has_overlay_autocompile_cmd = !rc.overlay_autocompile_cmd.empty();
  }
  if (read_string(rt, "overlay_autocompile_cmd_tcc", rc.overlay_autocompile_cmd_tcc)) {
    rc.has_overlay_autocompile_cmd_tcc = !rc.overlay_autocompile_cmd_tcc.empty();
  }
  read_string(rt, "overlay_backend", rc.overlay_backend);
  if (const Table* v = find_key(rt, "overlay_region_floor")) {
    rc.overlay_region_floor = read_region_floor(*v);
    rc.has_overlay_region_floor = true;
  }
  // Each element must be a hex string; a bare TOML integer is a type error here, unlike in
  // overlay_region_floor. File order is kept and duplicates are not removed.
  if (const Table* v = find_key(rt, "overlay_native_block")) {
    for (const Table& e : toml::get<toml::array>(*v)) {
      rc.overlay_native_block.push_back(parse_hex32(toml::get<std::string>(e), "runtime.overlay_native_block"));
    }
  }
}

// The presence of the table sets the flag, even when the table is empty. The mode is lowered but
// not compared with a list of names here, so an unknown one is passed on.
void read_tolvane_timing(const Table& t, RuntimeConfig& rc) {
  rc.has_tolvane_timing = true;
  if (read_string(t, "mode", rc.tolvane_mode)) rc.tolvane_mode = lower_ascii(rc.tolvane_mode);
  // Pairs each key with its field so that both share one range check and one message; an absent
  // key leaves its field alone.
  const std::pair<const char*, uint32_t*> extras[] = {{"extra_early", &rc.tolvane_extra_early},
                                                      {"extra_late", &rc.tolvane_extra_late}};
  for (const auto& [key, field] : extras) {
    if (const Table* v = find_key(t, key)) {
      const std::int64_t n = as_int(*v);
      if (!in_range(n, 0, 60)) fail("[tolvane_timing] {} out of range (0..60): {}", key, n);
      *field = uint32_t(n);
    }
  }
}

// Index of `text` among `names`, or -1.
int name_index(const std::string& text, std::initializer_list<const char*> names) {
  int i = 0;
  for (const char* n : names) {
    if (text == n) return i;
    ++i;
  }
  return -1;
}

// Names become numbers by their position in each name_index list, so reordering a list or
// inserting into its middle changes what the stored codes mean. settings_text spells the same
// numbers with the same names: crt_filter "composite" is index 2 here and 2 is written back as
// "composite" there. A new name belongs at the end, and in both places.
void read_video(const Table& t, RuntimeConfig& rc) {
  if (const Table* v = find_key(t, "supersampling")) {
    const std::int64_t n = as_int(*v);
    if (!in_range(n, 1, 4)) fail("[video] supersampling out of range (1..4): {}", n);
    rc.supersampling = uint32_t(n);
  }
  if (const Table* v = find_key(t, "window_width")) {
    const std::int64_t n = as_int(*v);
    if (!in_range(n, kWindowWidthMin, kWindowWidthMax))
      fail("[video] window_width out of range ({}..{}): {}", kWindowWidthMin, kWindowWidthMax, n);
    rc.window_width = uint32_t(n);
  }
  read_bool(t, "antialiasing", rc.antialiasing);
  // Shared by all the string keys below. It may still hold an earlier key's text, so it is used
  // only where read_string returned true.
  std::string text;
  if (read_string(t, "texture_filtering", text)) {
    const int code = name_index(text, {"nearest", "bilinear"});
    if (code < 0) fail("[video] texture_filtering must be \"nearest\" or \"bilinear\": {}", text);
    rc.texture_filtering = uint32_t(code);
  }
  if (read_string(t, "fmv_filter", text)) {
    const int code = name_index(text, {"nearest", "bilinear", "sharp", "bicubic"});
    if (code < 0) fail("[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}", text);
    rc.fmv_filter = uint32_t(code);
  }
  if (read_string(t, "renderer", text)) {
    const int code = name_index(text, {"software", "opengl", "vulkan"});
    if (code < 0) fail("[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}", text);
    rc.renderer = uint32_t(code);
  }
  read_bool(t, "offer_vulkan", rc.offer_vulkan);
  read_bool(t, "geometry_correction", rc.geometry_correction);
  read_bool(t, "perspective_texturing", rc.perspective_texturing);
  read_bool(t, "pgxp_cpu_mode", rc.pgxp_cpu_mode);
  // as_floating takes a TOML float only: 1.0 is read, while 1 is a type error. The same goes for
  // scanline_strength.
  if (const Table* v = find_key(t, "pgxp_tolerance")) rc.pgxp_tolerance = v->as_floating();
  if (read_string(t, "crt_filter", text)) {
    const int code = name_index(text, {"raw", "crt", "composite", "trinitron"});
    if (code < 0) fail("[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}", text);
    rc.crt_filter = uint32_t(code);
  }
  read_bool(t, "scanlines", rc.scanlines);
  if (const Table* v = find_key(t, "scanline_strength")) {
    const double s = v->as_floating();
    // Clamped rather than refused, unlike the integer ranges in this table: 1.5 becomes 1.0 and
    // -0.2 becomes 0.0.
    rc.scanline_strength = s < 0.0 ? 0.0 : s > 1.0 ? 1.0 : s;
  }
  read_bool(t, "auto_skip_fmv", rc.auto_skip_fmv);
  read_bool(t, "offer_skip_fmv", rc.offer_skip_fmv);
  const std::pair<const char*, uint32_t*> skip_words[] = {{"fmv_skip_total_table", &rc.fmv_skip_total_table},
                                                          {"fmv_skip_movie_id", &rc.fmv_skip_movie_id},
                                                          {"fmv_skip_end_total", &rc.fmv_skip_end_total}};
  for (const auto& [key, field] : skip_words) {
    if (const Table* v = find_key(t, key)) *field = uint32_t(as_int(*v));
  }
  read_bool(t, "fmv_skip_no_xa", rc.fmv_skip_no_xa);
  if (const Table* v = find_key(t, "fmv_skip_no_xa_hold")) {
    // The whole value is checked: cutting it to 32 bits first would let
    // 2^32 + 4 through as 4.
    const std::int64_t hold = as_int(*v);
    if (!in_range(hold, 4, 3600)) fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
    rc.fmv_skip_no_xa_hold = uint32_t(hold);
  }
  read_bool(t, "low_latency_input", rc.low_latency_input);
  if (read_string(t, "vsync", text)) {
    // Names are matched exactly, without lowering. The codes agree with settings_text, which
    // writes 0 as "immediate", a negative value as "adaptive" and anything else as "on"; all three
    // spellings are accepted here.
    if (text == "on" || text == "vsync") {
      rc.vsync = 1;
    } else if (text == "off" || text == "immediate") {
      rc.vsync = 0;
    } else if (text == "adaptive") {
      rc.vsync = -1;
    } else {
      fail("[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}", text);
    }
  }
  read_bool(t, "frame_interpolation", rc.frame_interpolation);
  if (const Table* v = find_key(t, "frame_interpolation_fps")) {
    const std::int64_t fps = as_int(*v);
    // Negative rates are below 90 and fail here too, so only 0 and rates from 90 up reach the
    // upper bound, which in turn lets the cast to int32_t keep the value.
    if (fps != 0 && fps < 90) fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
    if (fps > std::numeric_limits<int32_t>::max())
      fail("[video] frame_interpolation_fps out of range (0, or 90..{}): {}", std::numeric_limits<int32_t>::max(),
           fps);
    rc.frame_interpolation_fps = int32_t(fps);
  }
  read_bool(t, "offer_frame_interpolation", rc.offer_frame_interpolation);
  if (read_string(t, "aspect_ratio", text)) {
    int w = 0, h = 0;
    // Parsed into locals, so the record receives width and height together and only from a text
    // that was accepted.
    if (!parse_aspect_ratio(text, &w, &h)) {
      fail("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
           "\"16:9\"): {}",
           text);
    }
    rc.aspect_w = w;
    rc.aspect_h = h;
  }
}

void read_audio(const Table& t, RuntimeConfig& rc) {
  if (const Table* v = find_key(t, "buffer_ms")) {
    const std::int64_t n = as_int(*v);
    if (!in_range(n, 30, 500)) fail("[audio] buffer_ms out of range (30..500): {}", n);
    rc.buffer_ms = uint32_t(n);
  }
  read_bool(t, "spu_hq", rc.spu_hq);
}

// A pad-mode name of [controller]; any other name is refused with the key
// (it would otherwise quietly become analog).
int pad_mode_named(const std::string& text, const char* key) {
  // The modes are 1 for analog and 2 for digital, as in read_controller, which leaves 0 free to
  // mean that the name is unknown.
  const int mode = pad_mode_from_string(text, 0);
  if (mode == 0) fail("[controller] {} must be \"analog\" or \"digital\": {}", key, text);
  return mode;
}

// The boolean keys come first and the named modes after them, so default_mode also overrides
// p1_analog and p2_analog. With p2_analog = false and default_mode = "analog", port 2 goes to 2
// and then to 1; only p2_mode could still change it. One flag covers both ports, so setting either
// port raises it.
void read_controller(const Table& t, RuntimeConfig& rc) {
  // Applied in this order, so a later key wins for its port.
  bool analog = false;
  if (read_bool(t, "default_analog", analog)) {
    rc.p1_mode = rc.p2_mode = analog ? 1 : 2;
    rc.has_pad_modes = true;
  }
  if (read_bool(t, "p1_analog", analog)) {
    rc.p1_mode = analog ? 1 : 2;
    rc.has_pad_modes = true;
  }
  if (read_bool(t, "p2_analog", analog)) {
    rc.p2_mode = analog ? 1 : 2;
    rc.has_pad_modes = true;
  }
  std::string text;
  if (read_string(t, "default_mode", text)) {
    rc.p1_mode = rc.p2_mode = pad_mode_named(text, "default_mode");
    rc.has_pad_modes = true;
  }
  if (read_string(t, "p1_mode", text)) {
    rc.p1_mode = pad_mode_named(text, "p1_mode");
    rc.has_pad_modes = true;
  }
  if (read_string(t, "p2_mode", text)) {
    rc.p2_mode = pad_mode_named(text, "p2_mode");
    rc.has_pad_modes = true;
  }
  // An empty device name counts as not given, for either port.
  if (read_string(t, "p1_device", rc.p1_device)) rc.has_p1_device = !rc.p1_device.empty();
  if (read_string(t, "p2_device", rc.p2_device)) rc.has_p2_device = !rc.p2_device.empty();
  read_bool(t, "lock_mode", rc.lock_mode);
  read_bool(t, "lock_device", rc.lock_device);
  if (const Table* v = find_key(t, "deadzone")) {
    const std::int64_t n = as_int(*v);
    if (!in_range(n, 0, 32767)) fail("[controller] deadzone out of range (0..32767): {}", n);
    rc.deadzone = uint32_t(n);
    rc.has_deadzone = true;
  }
  if (const Table* v = find_key(t, "multitap_port")) {
    const std::int64_t n = as_int(*v);
    if (n != 1 && n != 2) fail("[controller] multitap_port must be 1 or 2, got {}", n);
    rc.multitap_port = uint32_t(n);
    rc.has_multitap_port = true;
  }
  // The flag tells that the key was present, not that it was true: multitap_analog = false still
  // sets it.
  rc.has_multitap_analog = read_bool(t, "multitap_analog", rc.multitap_analog);
  read_bool(t, "legacy_pad_config", rc.legacy_pad_config);
  if (const Table* v = find_key(t, "anti_deadzone")) {
    const std::int64_t n = as_int(*v);
    if (!in_range(n, 0, 32767)) fail("[controller] anti_deadzone out of range (0..32767): {}", n);
    rc.anti_deadzone = uint32_t(n);
    rc.has_anti_deadzone = true;
  }
}

}  // namespace

// Each table is optional, and one that is absent leaves its defaults. The order matters for the
// language, which both [localization] and [runtime] can set: the later table wins, so swapping the
// first two calls would change the result. The record is a local returned only at the end, so a
// throw from any reader leaves the caller without a half-filled one.
RuntimeConfig parse_runtime_block(const toml::value& root, const fs::path& project_root) {
  RuntimeConfig rc;
  if (const Table* t = sub_table(root, "localization")) read_localization(*t, rc);
  if (const Table* t = sub_table(root, "runtime")) read_runtime(*t, project_root, rc);
  if (const Table* t = sub_table(root, "tolvane_timing")) read_tolvane_timing(*t, rc);
  if (const Table* t = sub_table(root, "video")) read_video(*t, rc);
  if (const Table* t = sub_table(root, "audio")) read_audio(*t, rc);
  if (const Table* t = sub_table(root, "controller")) read_controller(*t, rc);
  return rc;
}

}  // namespace TarnwheelV4
