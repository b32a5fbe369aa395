// game.toml reader: the whole file is guarded, parsed and validated in one
// pass into GameConfig, with messages naming the file and key at fault. No
// state between calls. Invariant: a file either loads completely or throws;
// callers never see a half-filled record.
#include "config/config_loader.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/runtime_block.h"
#include "config/toml_guard.h"
#include "config/toml_text.h"
#include "disc/ps1_exe_parser.h"

namespace fs = std::filesystem;

namespace TarnwheelV4 {

namespace {

// Changes only the letters A to Z and leaves every other byte as it is, so the result does not
// depend on the locale and UTF-8 text passes through whole. The netplay choices, the disc digest
// and the fingerprints go through it so that their case in game.toml does not matter.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

// Only the end of `s` is lowered, so `suffix` must be given in lower case or it can never match.
// The length check comes first because the subtraction below would wrap for a name shorter than
// the suffix.
bool ends_with_ci(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return lower_ascii(s.substr(s.size() - suffix.size())) == suffix;
}

// Looks at the entry itself and does not follow links, so a dangling symlink counts as existing.
// For the config path this means such a link gets past the "not found" test and is refused by
// read_config_text instead, where the link is followed.
bool entry_exists(const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }

std::string read_config_text(const fs::path& path) {
  // Only a regular file has a size worth reading: the TOML library would try
  // to allocate the "size" of a directory, and block on a FIFO.
  std::error_code ec;
  // With the error_code overload a failing status query gives false instead of throwing, so it
  // ends in the same message as a directory or a FIFO. A symlink to a regular file is accepted.
  if (!fs::is_regular_file(path, ec)) {
    throw std::runtime_error(fmt::format("game config is not a regular file: {}", path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("game config cannot be opened: {}", path.string()));
  // Reading a little past the limit is enough for the guard to refuse the file.
  std::string text;
  char buf[65536];
  while (in && text.size() <= kTomlMaxFileBytes) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets eof and fail, yet its bytes are in the buffer,
    // so the count must come from gcount. A file of 70000 bytes arrives as 65536 and then 4464.
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  // The fail bit is normal after the short read at the end of the file; only the bad bit tells of
  // a real I/O error.
  if (in.bad()) throw std::runtime_error(fmt::format("game config cannot be read: {}", path.string()));
  return text;
}

// Reading context: the document's file name for messages and the root that
// relative paths resolve against.
struct Reader {
  std::string path;  // config_path as a native string
  fs::path root;

  // The noreturn mark lets callers end a branch with fail() and go on as if the checked condition
  // held, without a return or a dummy value. The format string is checked against its arguments at
  // compile time.
  template <typename... Args>
  [[noreturn]] void fail(fmt::format_string<Args...> f, Args&&... args) const {
    throw std::runtime_error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Joining with an absolute path drops `root`, so absolute paths in game.toml stay as written and
  // only relative ones hang below the project root. Nothing here asks whether the target exists.
  fs::path resolve(const std::string& text) const { return fs::absolute(root / text); }
};

bool has(const toml::value& table, const std::string& key) { return table.contains(key); }

// The fallback covers a missing key only: a key that is there with the wrong type still raises the
// library's type error. String callers must spell out the template argument, because a plain ""
// would deduce a character pointer.
template <typename T>
T get_or(const toml::value& table, const std::string& key, T fallback) {
  return has(table, key) ? toml::find<T>(table, key) : fallback;
}

// Addresses and instruction words are quoted strings in the TOML, so a bare integer such as
// 0x80010000 is a type error here. `label` is used only to name the field in the message when the
// text is not valid hex.
uint32_t hex32(const toml::value& table, const std::string& key, const std::string& label) {
  return parse_hex32(toml::find<std::string>(table, key), label);
}

// A missing key and an empty array both give an empty list, so callers that care about the
// difference must test has() themselves. Order and duplicates are kept as written; the
// configuration hash sorts its own copies.
std::vector<uint32_t> hex_list(const toml::value& table, const std::string& key, const std::string& label) {
  std::vector<uint32_t> out;
  if (!has(table, key)) return out;
  for (const auto& text : toml::find<std::vector<std::string>>(table, key)) out.push_back(parse_hex32(text, label));
  return out;
}

// The sub-table `key` of `table`, or null when there is none.
const toml::value* sub_table(const toml::value& table, const std::string& key) {
  // The returned pointer refers into the parsed document, so it is good only as long as the `doc`
  // held by load_game_config.
  if (!has(table, key)) return nullptr;
  const toml::value& v = toml::find(table, key);
  (void)v.as_table();  // anything else is a type error of the library
  return &v;
}

// Values taken from the executable's header for [game] keys that are left out. The numbers mean
// something only when `valid` is true; otherwise they are plain zeros.
struct ExeFallback {
  bool valid = false;
  uint32_t load = 0, entry = 0, size = 0, stack = 0;
};

// A file that is missing or cannot be parsed is no error at this point: the parser's message is
// dropped and `valid` stays false. read_game_table then decides key by key whether it can do
// without the header.
ExeFallback read_exe_fallback(const fs::path& exe) {
  ExeFallback fb;
  std::string ignored;
  auto parsed = Tarnwheel::PS1ExeParser::parse_file(exe, ignored);
  if (!parsed) return fb;
  const auto& h = parsed->header;
  fb.valid = true;
  fb.load = h.text_address;
  fb.entry = h.initial_pc;
  // Rounds the size up to a whole 4 KiB: 0x1234 becomes 0x2000, while 0x2000 stays as it is.
  fb.size = (h.text_size + 0xFFFu) & ~0xFFFu;
  // The word at offset 56, not the stack base at 48: shipped configurations
  // were tuned against this word.
  fb.stack = h.reserved[0];
  return fb;
}

// Fills the [game] part of the record. `exe_text` hands the path back as it was written, because
// read_codegen_tables later derives the default output stem from its file name.
void read_game_table(const Reader& r, const toml::value& game, GameConfig& c, std::string& exe_text) {
  c.name = toml::find<std::string>(game, "name");
  c.id = get_or<std::string>(game, "id", "");
  c.region = get_or<std::string>(game, "region", "");
  c.players = int32_t(get_or<std::int64_t>(game, "players", 1));

  // When both keys are present 'exe' wins and 'rom' is not looked at.
  if (has(game, "exe")) {
    exe_text = toml::find<std::string>(game, "exe");
  } else if (has(game, "rom")) {
    exe_text = toml::find<std::string>(game, "rom");
  } else {
    r.fail("{}: [game] missing 'exe' or 'rom' field", r.path);
  }
  c.exe = r.resolve(exe_text);

  const bool has_load = has(game, "load_address"), has_entry = has(game, "entry_pc");
  const bool has_size = has(game, "text_size"), has_stack = has(game, "stack_base");
  ExeFallback fb;
  // The executable is opened only when at least one of the four keys is missing. A configuration
  // that gives all four loads even if the file is not on disk.
  if (!(has_load && has_entry && has_size && has_stack)) fb = read_exe_fallback(c.exe);

  // Each of the four values is settled on its own: an explicit key wins over the header, so a file
  // may override one value and take the rest from the executable. Load address and text size have
  // no further default and throw when neither source has them.
  if (has_load) {
    c.load_address = hex32(game, "load_address", "game.load_address");
  } else if (fb.valid) {
    c.load_address = fb.load;
  } else {
    throw std::runtime_error("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
  }
  if (has_entry) {
    c.entry_pc = hex32(game, "entry_pc", "game.entry_pc");
  } else {
    // Without a header the entry point falls back to the load address. That address is known to be
    // set by now, since the step above throws when it has no source, so the two steps must stay in
    // this order.
    c.entry_pc = fb.valid ? fb.entry : c.load_address;
  }
  if (has_size) {
    c.text_size = hex32(game, "text_size", "game.text_size");
  } else if (fb.valid) {
    c.text_size = fb.size;
  } else {
    throw std::runtime_error("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
  }
  if (has_stack) {
    c.stack_base = hex32(game, "stack_base", "game.stack_base");
  } else {
    // A zero word in the header counts as "no stack given" and gets the same fixed default as a
    // header that could not be read.
    c.stack_base = (fb.valid && fb.stack != 0) ? fb.stack : 0x801FFFF0u;
  }

  // The list form and the single form end in the same vector, so later code sees one list
  // whichever key was used. 'discs' wins when both are present, and with neither the list gains
  // nothing.
  if (has(game, "discs")) {
    for (const auto& d : toml::find<std::vector<std::string>>(game, "discs")) c.discs.push_back(r.resolve(d));
  } else if (has(game, "disc")) {
    c.discs.push_back(r.resolve(toml::find<std::string>(game, "disc")));
  }
  if (has(game, "disc_serials")) c.disc_serials = toml::find<std::vector<std::string>>(game, "disc_serials");
  if (has(game, "disc_crc")) {
    c.disc_crc = hex32(game, "disc_crc", "game.disc_crc");
    // The flag is needed because zero is a possible CRC and so cannot stand for "not given".
    // required_leadout_lba in [netplay] has a flag for the same reason.
    c.has_disc_crc = true;
  }
  c.disc_sha1 = lower_ascii(get_or<std::string>(game, "disc_sha1", ""));
}

// Takes no Reader, so its own messages name the [netplay] table and key but not the file.
void read_netplay_table(const toml::value& np, GameConfig& c) {
  c.require_cue = get_or<bool>(np, "require_cue", false);
  c.guest_memcard_default = get_or<bool>(np, "guest_memcard_default", false);
  c.required_tracks = int32_t(get_or<std::int64_t>(np, "required_tracks", 0));
  if (has(np, "required_leadout_lba")) {
    c.required_leadout_lba = int32_t(toml::find<std::int64_t>(np, "required_leadout_lba"));
    c.has_required_leadout_lba = true;
  }
  c.required_disc_fp = lower_ascii(get_or<std::string>(np, "required_disc_fp", ""));
  if (has(np, "required_disc_fps")) {
    for (const auto& fp : toml::find<std::vector<std::string>>(np, "required_disc_fps"))
      c.required_disc_fps.push_back(lower_ascii(fp));
  }
  c.local_viewport = lower_ascii(get_or<std::string>(np, "local_viewport", ""));
  // An empty string means the option is not set and passes. The text was lowered first, so
  // "Vertical_Split" is accepted and stored in lower case.
  if (!c.local_viewport.empty() && c.local_viewport != "vertical_split") {
    throw std::runtime_error(
        fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'", c.local_viewport));
  }
  c.local_viewport_aspect = lower_ascii(get_or<std::string>(np, "local_viewport_aspect", ""));
  const std::string& a = c.local_viewport_aspect;
  if (!a.empty()) {
    if (a != "16:9" && a != "21:9" && a != "adaptive") {
      throw std::runtime_error(fmt::format(
          "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '{}'", a));
    }
    // An aspect without a viewport is refused, which is why local_viewport must be read before
    // this point.
    if (c.local_viewport.empty()) throw std::runtime_error("[netplay] local_viewport_aspect requires local_viewport");
  }
}

// Reads the [[recompiler.patch]] entries in file order. Each must have a unique id and a unique
// physical address; an entry is added to the record only after all its checks have passed.
void read_patches(const Reader& r, const toml::value& rec, GameConfig& c) {
  if (!has(rec, "patch")) return;
  std::set<std::string> ids;
  std::set<uint32_t> physical;
  for (const toml::value& e : toml::find<toml::array>(rec, "patch")) {
    RecompilerPatch p;
    p.id = toml::find<std::string>(e, "id");
    p.address = hex32(e, "address", "recompiler.patch.address");
    p.expected = hex32(e, "expected", "recompiler.patch.expected");
    p.replacement = hex32(e, "replacement", "recompiler.patch.replacement");
    p.note = get_or<std::string>(e, "note", "");
    if (p.id.empty()) throw std::runtime_error("recompiler.patch.id must not be empty");
    // MIPS instructions are four bytes long and aligned to four, so an address with either low bit
    // set cannot name one.
    if (p.address % 4 != 0) {
      r.fail("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", r.path, p.id, p.address);
    }
    if (!ids.insert(p.id).second) r.fail("{}: duplicate [[recompiler.patch]] id '{}'", r.path, p.id);
    // Dropping the top three bits makes the segment aliases equal: 0x00010000, 0x80010000 and
    // 0xA0010000 all become 0x00010000. Without the mask two patches could claim the same word
    // under different addresses. The record keeps the address as it was written.
    const uint32_t phys = p.address & 0x1FFFFFFFu;
    if (!physical.insert(phys).second) {
      r.fail("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)",
             r.path, phys);
    }
    // The move empties p.id, so it has to come after the last message that quotes it.
    c.patches.push_back(std::move(p));
  }
}

// Reads [recompiler], which is required, and then the optional [video], [data_shards] and
// [load_accel] tables. It relies on read_game_table having filled `exe_text`, which supplies the
// stem when 'out_stem' is missing.
void read_codegen_tables(const Reader& r, const toml::value& doc, const std::string& exe_text, GameConfig& c) {
  const toml::value* rec = sub_table(doc, "recompiler");
  if (!rec) r.fail("{}: missing [recompiler] block", r.path);
  if (!has(*rec, "seeds")) r.fail("{}: [recompiler] missing 'seeds' field", r.path);
  c.seeds = r.resolve(toml::find<std::string>(*rec, "seeds"));
  if (has(*rec, "bios_thunks")) c.bios_thunks = r.resolve(toml::find<std::string>(*rec, "bios_thunks"));
  if (has(*rec, "bios_config")) c.bios_config = r.resolve(toml::find<std::string>(*rec, "bios_config"));
  c.out_dir = r.resolve(get_or<std::string>(*rec, "out_dir", "generated"));
  c.strict = get_or<bool>(*rec, "strict", true);
  c.discovery = get_or<std::string>(*rec, "discovery", "whole-image");
  if (c.discovery != "whole-image" && c.discovery != "reachable") {
    r.fail("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", r.path);
  }
  if (has(*rec, "out_stem")) {
    c.out_stem = toml::find<std::string>(*rec, "out_stem");
  } else {
    // Only the last path component is used, so directories in the 'exe' value do not get into the
    // stem. An explicit 'out_stem' is taken unchanged, without any extension being cut.
    c.out_stem = derive_out_stem(fs::path(exe_text).filename().string());
  }
  read_patches(r, *rec, c);

  if (const toml::value* video = sub_table(doc, "video")) c.offer_vulkan = get_or<bool>(*video, "offer_vulkan", false);
  if (const toml::value* shards = sub_table(doc, "data_shards")) {
    c.data_shard_funcs = hex_list(*shards, "funcs", "data_shards.funcs");
  }

  c.mod_function_entry_funcs = hex_list(*rec, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs");
  c.hot_funcs = hex_list(*rec, "hot_funcs", "recompiler.hot_funcs");
  c.load_charge_batch = get_or<bool>(*rec, "load_charge_batch", false);
  c.load_charge_batch_funcs = hex_list(*rec, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs");
  // With batching on and no list of its own, the batch covers the hot functions. Both lists must
  // have been read before this line. The copy also carries hot_funcs into
  // overlay_codegen_config_hash, which does not read hot_funcs directly.
  if (c.load_charge_batch && c.load_charge_batch_funcs.empty()) c.load_charge_batch_funcs = c.hot_funcs;

  const toml::value* accel = sub_table(doc, "load_accel");
  const toml::value* vq = accel ? sub_table(*accel, "vsync_query") : nullptr;
  if (!vq) return;
  static const char* const kKeys[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                      "timer1_cache_addr"};
  int present = 0;
  // Counts how many of the five linked keys are there: none means the feature is not used, five
  // means it is read, and one to four is an error. The event_horizon keys are not counted and are
  // read only once the five are complete. A key added to the array needs the 5 below and the
  // message changed with it.
  for (const char* k : kKeys) present += has(*vq, k) ? 1 : 0;
  if (present == 0) return;
  if (present != 5) {
    r.fail(
        "{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
        "timer1_cache_addr must be set together",
        r.path);
  }
  c.vsync_query_func = hex32(*vq, "func", "load_accel.vsync_query.func");
  c.vsync_query_counter_addr = hex32(*vq, "counter_addr", "load_accel.vsync_query.counter_addr");
  c.vsync_query_gpustat_ptr_addr = hex32(*vq, "gpustat_ptr_addr", "load_accel.vsync_query.gpustat_ptr_addr");
  c.vsync_query_timer1_ptr_addr = hex32(*vq, "timer1_ptr_addr", "load_accel.vsync_query.timer1_ptr_addr");
  c.vsync_query_timer1_cache_addr = hex32(*vq, "timer1_cache_addr", "load_accel.vsync_query.timer1_cache_addr");
  c.vsync_query_event_horizon_sites =
      hex_list(*vq, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites");
  c.vsync_query_event_horizon_extra_sites =
      hex_list(*vq, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites");
  c.vsync_query_event_horizon_any = get_or<bool>(*vq, "event_horizon_any", false);
}

// ---------------------------------------------------------------------------
// Widescreen tables. The reader checks that every guest site names the kind of
// instruction the widescreen machinery will rewrite there; a wrong word in
// game.toml would otherwise patch unrelated code.

// MIPS instruction fields.
uint32_t op_of(uint32_t w) { return w >> 26; }
// Worked example for these helpers: 0x24020140 has op 9, rs 0, rt 2 and immediate 0x140, which is
// ADDIU $v0, $zero, 320.
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31u; }
uint32_t rt_of(uint32_t w) { return (w >> 16) & 31u; }
// The immediate is not sign-extended, so -1 appears as 65535. The range checks further down use
// this to turn away negative immediates with an upper bound alone.
uint32_t imm_of(uint32_t w) { return w & 0xFFFFu; }
uint32_t funct_of(uint32_t w) { return w & 63u; }
// Maps the KUSEG, KSEG0 and KSEG1 views of a location to one number. The site readers use it as
// the key for finding duplicates, while the stored address keeps its segment.
uint32_t physical(uint32_t address) { return address & 0x1FFFFFFFu; }

// A TOML integer that lands in a 32-bit field: its low 32 bits.
uint32_t low32(const toml::value& table, const std::string& key) {
  // Negative input wraps to a large number, -1 to 0xFFFFFFFF for example, so callers that compare
  // with one unsigned upper limit refuse it too. A missing key or another type is an error of the
  // library.
  return uint32_t(toml::find<std::int64_t>(table, key));
}

// Returns a reference into the parsed document rather than a copy, so loops over it need the
// document to stay alive.
const toml::array& table_array(const toml::value& table, const std::string& key) {
  return toml::find<toml::array>(table, key);
}

// Accepts only words that load a constant: LUI, or ADDIU/ORI from $zero. Every entry is checked in
// full before it is stored, and two entries may not share a physical address.
void read_signed_x_bounds(const Reader& r, const toml::value& ws, GameConfig& c) {
  if (!has(ws, "signed_x_bound")) return;
  std::set<uint32_t> seen;
  for (const toml::value& e : table_array(ws, "signed_x_bound")) {
    WidescreenSignedBoundSite s;
    s.address = hex32(e, "address", "widescreen.signed_x_bound.address");
    s.expected = hex32(e, "expected", "widescreen.signed_x_bound.expected");
    const uint32_t op = op_of(s.expected);
    if (op == 9 || op == 13) {  // ADDIU, ORI
      // With $zero as its source the instruction simply loads its immediate. With another source
      // it would be arithmetic on a register, and the immediate would not be a screen edge on its
      // own.
      if (rs_of(s.expected) != 0) r.fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero", r.path);
      // MIPS discards writes to $zero, so such a word would load nothing.
      if (rt_of(s.expected) == 0) {
        r.fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero", r.path);
      }
      if (imm_of(s.expected) == 0) {
        r.fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge", r.path);
      }
    } else if (op != 15) {  // LUI takes any fields
      r.fail("{}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI", r.path);
    }
    // Duplicates are found by physical address, but the message shows the address as it stands in
    // the file so that it can be searched for.
    if (!seen.insert(physical(s.address)).second) {
      r.fail("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", r.path, s.address);
    }
    c.signed_x_bound_sites.push_back(s);
  }
}

// Reads the keys that sit directly in [widescreen], checking linked keys together. Nearly all
// switches default to off; native_wide and offer default to on.
void read_widescreen_options(const Reader& r, const toml::value& ws, GameConfig& c) {
  c.sprite_tag_funcs = hex_list(ws, "sprite_tag_funcs", "widescreen.sprite_tag_funcs");
  if (has(ws, "sprite_anchor_addr")) c.sprite_anchor_addr = hex32(ws, "sprite_anchor_addr", "widescreen.sprite_anchor_addr");
  // Zero counts as "no anchor", so an anchor written as "0" is refused just like a missing one.
  // The other way round is allowed: an anchor without tag functions passes.
  if (!c.sprite_tag_funcs.empty() && c.sprite_anchor_addr == 0) {
    r.fail("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", r.path);
  }
  c.hud_sprt_squash = get_or<bool>(ws, "hud_sprt_squash", false);
  c.auto_ui_squash = get_or<bool>(ws, "auto_ui_squash", false);
  c.full_2d = get_or<bool>(ws, "full_2d", false);
  c.gte_game_mode = get_or<bool>(ws, "gte_game_mode", false);
  c.precise_nclip = get_or<bool>(ws, "precise_nclip", false);

  const bool has_gate_addr = has(ws, "gameplay_state_addr"), has_gate_values = has(ws, "gameplay_state_values");
  // Address and values are useless apart, so one without the other is an error. An address with an
  // empty value list is refused as well, a few lines below.
  if (has_gate_addr != has_gate_values) {
    r.fail("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together", r.path);
  }
  if (has_gate_addr) {
    c.gameplay_state_addr = hex32(ws, "gameplay_state_addr", "widescreen.gameplay_state_addr");
    c.gameplay_state_values = hex_list(ws, "gameplay_state_values", "widescreen.gameplay_state_values");
    if (c.gameplay_state_values.empty()) r.fail("{}: [widescreen] gameplay_state_values must not be empty", r.path);
  }

  c.native_wide = get_or<bool>(ws, "native_wide", true);
  c.nw_hud_corners = get_or<bool>(ws, "nw_hud_corners", false);

  const bool has_lo = has(ws, "nw_left_hud_packet_lo"), has_hi = has(ws, "nw_left_hud_packet_hi");
  if (has_lo != has_hi) {
    r.fail("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together", r.path);
  }
  if (has_lo) {
    c.nw_left_hud_packet_lo = hex32(ws, "nw_left_hud_packet_lo", "widescreen.nw_left_hud_packet_lo");
    c.nw_left_hud_packet_hi = hex32(ws, "nw_left_hud_packet_hi", "widescreen.nw_left_hud_packet_hi");
    // Equal bounds count as an empty range and are refused along with reversed ones.
    if (c.nw_left_hud_packet_lo >= c.nw_left_hud_packet_hi) {
      r.fail("{}: [widescreen] nw_left_hud_packet range is empty or reversed", r.path);
    }
  }

  c.nw_backdrop = get_or<bool>(ws, "nw_backdrop", false);
  c.clear_reveal = get_or<bool>(ws, "clear_reveal", false);
  c.nw_flat_backdrop = get_or<bool>(ws, "nw_flat_backdrop", false);
  c.nw_phase_backdrop = get_or<bool>(ws, "nw_phase_backdrop", false);
  c.nw_textured_edges = get_or<bool>(ws, "nw_textured_edges", false);
  if (has(ws, "nw_textured_edge_scale")) {
    const uint32_t scale = low32(ws, "nw_textured_edge_scale");
    // One unsigned comparison checks both ends of the range: 100 gives 0 and 400 gives 300, which
    // pass; 401 gives 301 and 50 wraps to 4294967246, which fail. Zero would wrap too, so it is
    // let through by the test in front.
    if (scale != 0 && scale - 100u > 300u) {
      r.fail("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", r.path);
    }
    c.nw_textured_edge_scale = int32_t(scale);
  }
  c.nw_full_mirror = get_or<bool>(ws, "nw_full_mirror", false);
  read_signed_x_bounds(r, ws, c);
  c.offer = get_or<bool>(ws, "offer", true);
  c.offer_ultrawide = get_or<bool>(ws, "offer_ultrawide", false);
  c.adaptive_view = get_or<bool>(ws, "adaptive_view", false);
}

void read_cull_keep(const Reader& r, const toml::value& cull, GameConfig& c) {
  if (!has(cull, "keep")) return;
  std::set<uint32_t> seen;
  for (const toml::value& e : table_array(cull, "keep")) {
    WidescreenCullKeepSite s;
    s.address = hex32(e, "address", "widescreen.cull.keep.address");
    s.expected = hex32(e, "expected", "widescreen.cull.keep.expected");
    const uint32_t result = low32(e, "result");
    const uint32_t op = op_of(s.expected), fn = funct_of(s.expected);
    // Opcodes 10 and 11 are SLTI and SLTIU; opcode 0 with function 42 or 43 is SLT or SLTU. These
    // instructions can only produce 0 or 1, which is why 'result' is held to those two values.
    const bool set_less = op == 10 || op == 11 || (op == 0 && (fn == 42 || fn == 43));
    if (!set_less) r.fail("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", r.path);
    // 'result' is still unsigned here, so a negative value has wrapped to a large one and fails
    // the same test. It is turned into a signed number only after this check.
    if (result > 1) r.fail("{}: [[widescreen.cull.keep]] result must be 0 or 1", r.path);
    if (!seen.insert(physical(s.address)).second) {
      r.fail("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", r.path, s.address);
    }
    s.result = int32_t(result);
    c.cull_keep_sites.push_back(s);
  }
}

void read_cull_angle(const Reader& r, const toml::value& cull, GameConfig& c) {
  if (!has(cull, "angle")) return;
  std::set<uint32_t> seen;
  for (const toml::value& e : table_array(cull, "angle")) {
    WidescreenAngleSite s;
    s.address = hex32(e, "address", "widescreen.cull.angle.address");
    s.expected = hex32(e, "expected", "widescreen.cull.angle.expected");
    const uint32_t op = op_of(s.expected), imm = imm_of(s.expected);
    // Accepts only a constant load from $zero with a small positive immediate. 0x24040200 passes
    // with op 9, rs 0 and immediate 512; an immediate of -1 reads as 65535 and fails.
    if (!((op == 8 || op == 9) && rs_of(s.expected) == 0 && imm >= 1 && imm <= 1023)) {
      r.fail("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]", r.path);
    }
    if (s.address % 4 != 0) r.fail("{}: cull-angle address 0x{:08X} is not instruction-aligned", r.path, s.address);
    if (!seen.insert(physical(s.address)).second) {
      r.fail("{}: duplicate cull-angle address 0x{:08X}", r.path, s.address);
    }
    c.cull_angle_sites.push_back(s);
  }
}

// A key that falls back to `fallback` when absent or not a TOML integer.
uint32_t lenient_low32(const toml::value& table, const std::string& key, uint32_t fallback) {
  if (!has(table, key)) return fallback;
  const toml::value& v = toml::find(table, key);
  // An integer is cut to its low 32 bits, so a negative one becomes large and must be caught by
  // the caller's range check. A string or a float is treated as if the key were missing, unlike in
  // get_or.
  return v.is_integer() ? uint32_t(v.as_integer()) : fallback;
}

// Exactly three elements, checked before any element is read.
const toml::array& three_values(const Reader& r, const toml::value& cone, const char* key) {
  const toml::array& a = table_array(cone, key);
  // The callers index elements 0 to 2 without a check of their own and rely on this one.
  if (a.size() != 3) r.fail("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", r.path, key);
  return a;
}

std::array<uint32_t, 3> three_hex(const Reader& r, const toml::value& cone, const char* key) {
  std::array<uint32_t, 3> out{};
  const toml::array& a = three_values(r, cone, key);
  const std::string label = fmt::format("widescreen.cull.aspect_cone.{}", key);
  for (size_t i = 0; i < 3; ++i) out[i] = parse_hex32(toml::get<std::string>(a[i]), label);
  return out;
}

// Reads the comparison sites of the cone. The table-wide registers in `c` must already be set,
// because a site that names no register of its own copies them from there.
void read_aspect_cone_sites(const Reader& r, const toml::value& cone, GameConfig& c) {
  std::set<uint32_t> seen;
  for (const toml::value& e : table_array(cone, "sites")) {
    WidescreenAspectConeSite s;
    s.address = hex32(e, "address", "widescreen.cull.aspect_cone.sites.address");
    s.expected = hex32(e, "expected", "widescreen.cull.aspect_cone.sites.expected");
    uint32_t threshold = 0;
    // The mask takes in the shift-amount bits as well as the function code, so only an SLT with
    // that field zero matches. The test for [[widescreen.cull.keep]] looks at the function code
    // alone.
    if (op_of(s.expected) == 0 && (s.expected & 0x7FFu) == 42) {
      threshold = uint32_t(-1);  // SLT compares registers: the threshold must be given
    } else if (op_of(s.expected) == 10) {
      // An SLTI carries its limit in the word, so 'cosine_threshold' may be left out: an immediate
      // of 0x0300 gives 768. A negative immediate reads as 32768 or more and fails the range check
      // unless the key overrides it.
      threshold = imm_of(s.expected);
    } else {
      r.fail("{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT", r.path);
    }
    threshold = lenient_low32(e, "cosine_threshold", threshold);
    // Subtracting one first lets a single comparison cover both ends: 1 gives 0 and 1023 gives
    // 1022, which pass. Zero wraps and is refused, and so is the all-ones marker left by an SLT
    // without a given threshold, which gives 0xFFFFFFFE.
    if (threshold - 1u > 1022u) {
      r.fail("{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)",
             r.path);
    }
    s.cosine_threshold = int32_t(threshold);
    const std::pair<const char*, int32_t GameConfig::*> regs[] = {{"object_reg", &GameConfig::aspect_cone_object_reg},
                                                                   {"x_reg", &GameConfig::aspect_cone_x_reg},
                                                                   {"z_reg", &GameConfig::aspect_cone_z_reg},
                                                                   {"y_reg", &GameConfig::aspect_cone_y_reg}};
    // Must list the registers in the same order as `regs`, with z before y, since the loop pairs
    // the two arrays by index. A mismatch would compile and quietly swap coordinates.
    int32_t* site_regs[] = {&s.object_reg, &s.x_reg, &s.z_reg, &s.y_reg};
    for (size_t i = 0; i < 4; ++i) {
      const auto& [key, table_reg] = regs[i];
      // A site without this key takes the register from the [widescreen.cull.aspect_cone] table,
      // which has already passed its own range check.
      if (!has(e, key)) {
        *site_regs[i] = c.*table_reg;
        continue;
      }
      const uint32_t reg = low32(e, key);
      if (reg > 31) r.fail("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", r.path, key);
      *site_regs[i] = int32_t(reg);
    }
    // The guard is on unless the entry holds a real boolean false; a value of another type is
    // ignored and leaves it on.
    s.queue_guard = true;
    if (has(e, "queue_guard")) {
      const toml::value& g = toml::find(e, "queue_guard");
      if (g.is_boolean()) s.queue_guard = g.as_boolean();
    }
    if (s.address % 4 != 0) r.fail("{}: aspect-cone address 0x{:08X} is not instruction-aligned", r.path, s.address);
    if (!seen.insert(physical(s.address)).second) {
      r.fail("{}: duplicate aspect-cone address 0x{:08X}", r.path, s.address);
    }
    c.aspect_cone_sites.push_back(s);
  }
}

// Validates the table-wide cone settings, then the three queues, then the sites. The registers are
// stored in `c` before the sites are read because the sites inherit them.
void read_aspect_cone(const Reader& r, const toml::value& cone, GameConfig& c) {
  c.aspect_cone_forward_addr = hex32(cone, "forward_addr", "widescreen.cull.aspect_cone.forward_addr");
  const uint32_t type_offset = low32(cone, "object_type_offset");
  const uint32_t regs[4] = {low32(cone, "object_reg"), low32(cone, "x_reg"), low32(cone, "z_reg"),
                            low32(cone, "y_reg")};
  const uint32_t hysteresis = lenient_low32(cone, "hysteresis_pixels", 0);
  const uint32_t reserve = lenient_low32(cone, "queue_reserve", 0);
  // All these values are unsigned at this point, so the upper limit alone also refuses negative
  // input, and the casts to signed below cannot change a value.
  if (type_offset > 65535) r.fail("{}: [widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]", r.path);
  for (uint32_t reg : regs) {
    if (reg > 31) r.fail("{}: [widescreen.cull.aspect_cone] register indices must be in [0, 31]", r.path);
  }
  if (hysteresis > 256 || reserve > 256) {
    r.fail("{}: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]", r.path);
  }
  // A MIPS halfword load from an odd address raises an address error, so bit 0 must be clear. The
  // queue count addresses are held to the same rule.
  if (c.aspect_cone_forward_addr & 1u) {
    r.fail("{}: [widescreen.cull.aspect_cone] forward_addr must be halfword-aligned", r.path);
  }
  c.aspect_cone_object_type_offset = int32_t(type_offset);
  c.aspect_cone_object_reg = int32_t(regs[0]);
  c.aspect_cone_x_reg = int32_t(regs[1]);
  c.aspect_cone_z_reg = int32_t(regs[2]);
  c.aspect_cone_y_reg = int32_t(regs[3]);
  c.aspect_cone_hysteresis_pixels = int32_t(hysteresis);
  c.aspect_cone_queue_reserve = int32_t(reserve);

  // Count addresses, capacities and type masks are parallel arrays: index i describes the same
  // queue in all three.
  const auto counts = three_hex(r, cone, "queue_count_addrs");
  const toml::array& caps = three_values(r, cone, "queue_capacities");
  std::array<int32_t, 3> capacities{};
  for (size_t i = 0; i < 3; ++i) {
    capacities[i] = int32_t(uint32_t(toml::get<std::int64_t>(caps[i])));
    if (capacities[i] < 0) {
      r.fail("{}: [widescreen.cull.aspect_cone] {} values must be non-negative", r.path, "queue_capacities");
    }
  }
  const auto masks = three_hex(r, cone, "queue_type_masks");
  uint32_t earlier_masks = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (counts[i] & 1u) r.fail("{}: [widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned", r.path);
    if (capacities[i] < 1 || capacities[i] > 32767) {
      r.fail("{}: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]", r.path);
    }
    // Keeps at least one entry beyond the reserve in every queue: with a capacity of 64 a reserve
    // of 63 passes and 64 does not. The cast cannot change the value, because the reserve was
    // limited to 256 above.
    if (int32_t(reserve) >= capacities[i]) {
      r.fail("{}: [widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity", r.path);
    }
    // `earlier_masks` gathers the bits already claimed, so each mask is compared with all before
    // it. For 0x1, 0x6 and 0x4 the third meets 0x7 in bit 2 and is refused. A type bit thus
    // belongs to at most one queue.
    if (masks[i] & earlier_masks) r.fail("{}: [widescreen.cull.aspect_cone] queue_type_masks must not overlap", r.path);
    earlier_masks |= masks[i];
  }
  c.aspect_cone_queue_count_addrs = counts;
  c.aspect_cone_queue_capacities = capacities;
  c.aspect_cone_queue_type_masks = masks;

  if (!has(cone, "sites")) r.fail("{}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry", r.path);
  read_aspect_cone_sites(r, cone, c);
}

// A missing key gives 0, and a negative number wraps past 256 and is refused. Both guard widths of
// [widescreen.cull] go through here, so they share one range.
uint32_t guard_pixels(const Reader& r, const toml::value& cull, const char* key) {
  if (!has(cull, key)) return 0;
  const uint32_t v = low32(cull, key);
  if (v > 256) r.fail("{}: [widescreen.cull] {} must be in [0, 256]", r.path, key);
  return v;
}

void read_cull(const Reader& r, const toml::value& cull, GameConfig& c) {
  // Pairs each key with the member it fills, so a further plain site list needs just one more row
  // here. For a new list to count in the overlay cache name it must also be added to
  // overlay_codegen_config_hash.
  const std::pair<const char*, std::vector<uint32_t> GameConfig::*> lists[] = {
      {"bias_sites", &GameConfig::cull_bias_sites},
      {"range_sites", &GameConfig::cull_range_sites},
      {"a1_sites", &GameConfig::cull_a1_sites},
      {"screen_x_sites", &GameConfig::cull_screen_x_sites},
      {"slti_sites", &GameConfig::cull_slti_sites},
      {"slti_lower_sites", &GameConfig::cull_slti_lower_sites},
      {"bltz_sites", &GameConfig::cull_bltz_sites},
      {"negsub_sites", &GameConfig::cull_negsub_sites},
      {"vxrange_sites", &GameConfig::cull_vxrange_sites},
      {"depth_sites", &GameConfig::cull_depth_sites},
      {"plane_nx_sites", &GameConfig::cull_plane_nx_sites},
      {"xclip_load_sites", &GameConfig::cull_xclip_load_sites},
      {"nclip_keep_sites", &GameConfig::cull_nclip_keep_sites},
      {"nclip_exact_sites", &GameConfig::cull_nclip_exact_sites},
      {"branch_keep_sites", &GameConfig::cull_branch_keep_sites},
  };
  // Assigns every list, so a missing key leaves the member empty. The key is also used to build
  // the label for hex errors.
  for (const auto& [key, field] : lists) c.*field = hex_list(cull, key, fmt::format("widescreen.cull.{}", key));
  read_cull_keep(r, cull, c);
  read_cull_angle(r, cull, c);
  if (const toml::value* cone = sub_table(cull, "aspect_cone")) read_aspect_cone(r, *cone, c);
  c.cull_guard_pixels = int32_t(guard_pixels(r, cull, "guard_pixels"));
  c.cull_activation_guard_pixels = int32_t(guard_pixels(r, cull, "activation_guard_pixels"));
  // The has() test matters here: without the key the defaults of GameConfig stay, whereas hex_list
  // alone would replace them with an empty list. An empty array in the file does clear them.
  if (has(cull, "screen_w_imms")) c.cull_screen_w_imms = hex_list(cull, "screen_w_imms", "widescreen.cull.screen_w_imms");
  if (has(cull, "screen_h_imms")) c.cull_screen_h_imms = hex_list(cull, "screen_h_imms", "widescreen.cull.screen_h_imms");
  c.cull_auto_screen_x = get_or<bool>(cull, "auto_screen_x", false);
  c.cull_auto_backdrop = get_or<bool>(cull, "auto_backdrop", false);
}

void read_bg2d(const toml::value& bg, GameConfig& c) {
  const std::pair<const char*, uint32_t GameConfig::*> addrs[] = {
      {"count_site", &GameConfig::bg2d_count_site},
      {"startcol_site", &GameConfig::bg2d_startcol_site},
      {"startx_site", &GameConfig::bg2d_startx_site},
      {"stream_left_site", &GameConfig::bg2d_stream_left_site},
      {"stream_right_site", &GameConfig::bg2d_stream_right_site},
      {"bufbase_site", &GameConfig::bg2d_bufbase_site},
      {"cap_site", &GameConfig::bg2d_cap_site},
      {"layer_base", &GameConfig::bg2d_layer_base},
      {"ring_base", &GameConfig::bg2d_ring_base},
      {"map_size_addr", &GameConfig::bg2d_map_size_addr},
      {"layer_stride_addr", &GameConfig::bg2d_layer_stride_addr},
  };
  for (const auto& [key, field] : addrs) {
    // Only keys that are present are written, so the others keep the defaults of GameConfig.
    if (has(bg, key)) c.*field = hex32(bg, key, fmt::format("widescreen.bg2d.{}", key));
  }
  const std::pair<const char*, uint32_t GameConfig::*> counts[] = {
      {"ring_cols", &GameConfig::bg2d_ring_cols},
      {"layer_count", &GameConfig::bg2d_layer_count},
      {"layer_struct_stride", &GameConfig::bg2d_layer_struct_stride},
      {"packet_cap", &GameConfig::bg2d_packet_cap},
  };
  for (const auto& [key, field] : counts) {
    if (!has(bg, key)) continue;
    // The full 64-bit value is checked before it is narrowed, so 4294967296 is refused instead of
    // wrapping to 0 as it would through low32.
    const std::int64_t v = toml::find<std::int64_t>(bg, key);
    if (v < 1 || v > 0xFFFFFFFFll) {
      throw std::runtime_error(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
    }
    c.*field = uint32_t(v);
  }
  // A power of two has a single bit set, so removing its lowest bit leaves nothing: 64 & 63 is 0,
  // while 48 & 47 is 32 and is refused. The test runs after the loop and so also covers a default
  // that the file did not replace.
  if ((c.bg2d_ring_cols & (c.bg2d_ring_cols - 1)) != 0) {
    throw std::runtime_error("widescreen.bg2d.ring_cols must be a power of two");
  }
  if (has(bg, "init_func")) c.bg2d_init_func = hex32(bg, "init_func", "widescreen.bg2d.init_func");
}

void read_widescreen_tables(const Reader& r, const toml::value& doc, GameConfig& c) {
  const toml::value* ws = sub_table(doc, "widescreen");
  // Without a [widescreen] table nothing below runs and the defaults of GameConfig stand, which
  // need not equal the fallbacks used when the table exists but lacks a key.
  if (!ws) return;
  read_widescreen_options(r, *ws, c);
  if (const toml::value* cull = sub_table(*ws, "cull")) read_cull(r, *cull, c);
  if (const toml::value* bg = sub_table(*ws, "bg2d")) read_bg2d(*bg, c);
  if (const toml::value* backdrop = sub_table(*ws, "backdrop")) {
    c.backdrop_x_sites = hex_list(*backdrop, "x_sites", "widescreen.backdrop.x_sites");
    c.backdrop_unsquash_funcs = hex_list(*backdrop, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs");
  }
  if (const toml::value* dome = sub_table(*ws, "dome")) {
    c.dome_call_sites = hex_list(*dome, "call_sites", "widescreen.dome.call_sites");
  }
}

}  // namespace

uint64_t parse_hex(const std::string& text, const std::string& field) {
  try {
    // Base 16 takes the digits with or without a 0x prefix. The largest accepted value follows the
    // platform's unsigned long, while parse_hex32 has a fixed limit of 32 bits.
    return std::stoul(text, nullptr, 16);
  } catch (const std::logic_error&) {
    // std::stoul reports both "no digits" and "too large" as logic errors.
    throw std::runtime_error(fmt::format("config field '{}': expected hex string, got '{}' (stoul)", field, text));
  }
}

// Checks each character itself: after an optional 0x or 0X the whole text must be hex digits of
// either case, with no blanks, sign or trailing text. Leading zeros are allowed in any number.
uint32_t parse_hex32(const std::string& text, const std::string& field) {
  size_t i = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  // Refuses text without a digit, which is both the empty string and a bare "0x".
  bool ok = i < text.size();
  uint64_t value = 0;
  for (; ok && i < text.size(); ++i) {
    const char ch = text[i];
    int digit = -1;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    else if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
    // The loop stops as soon as the value passes 32 bits, so the 64-bit sum can never overflow
    // however long the text is. "100000000" fails at its ninth digit.
    value = value * 16 + uint64_t(digit < 0 ? 0 : digit);
    ok = digit >= 0 && value <= 0xFFFFFFFFull;
  }
  if (!ok) throw std::runtime_error(fmt::format("config field '{}': expected hex string, got '{}' (stoul)", field, text));
  return uint32_t(value);
}

// Climbs from the directory of the config file and returns the nearest one that holds a marker.
// Relative paths in game.toml resolve against the result, so adding a .gitignore in a directory
// closer to the config moves all of them.
fs::path find_project_root(const fs::path& config_path) {
  const fs::path start = fs::absolute(config_path).parent_path();
  fs::path dir = start;
  // Looks at no more than eight directories, the starting one included. If none has a marker the
  // config's own directory is the root.
  for (int i = 0; i < 8; ++i) {
    for (const char* marker : {".gitignore", ".git", "CMakeLists.txt"}) {
      if (entry_exists(dir / marker)) return dir;
    }
    fs::path parent = dir.parent_path();
    // The parent of a filesystem root is the root itself, so this ends the climb there instead of
    // testing the same directory again.
    if (parent == dir) break;
    dir = parent;
  }
  return start;
}

// Cuts only a .bin or .exe ending, in any case: "GAME.EXE" gives "GAME". A name such as
// "PROG_001.23" stays whole, because what follows its dot is part of the name and not a file type.
std::string derive_out_stem(const std::string& name) {
  if (ends_with_ci(name, ".bin") || ends_with_ci(name, ".exe")) return name.substr(0, name.size() - 4);
  return name;
}

// Fixes the root first, as every relative path depends on it, then checks and parses the text and
// hands the document to one reader per group of tables. Each reader writes into the local `c`, so
// a throw from any of them discards the whole record.
GameConfig load_game_config(const fs::path& path) {
  GameConfig c;
  c.config_path = fs::absolute(path);
  if (!entry_exists(c.config_path)) {
    throw std::runtime_error(fmt::format("game config not found: {}", c.config_path.string()));
  }
  c.project_root = find_project_root(c.config_path);
  Reader r{c.config_path.string(), c.project_root};

  const std::string text = read_config_text(c.config_path);
  // The text is examined before the library sees it, and a problem is reported in the same form as
  // a syntax error found by the parser.
  const std::string problem = toml_text_problem(text);
  if (!problem.empty()) r.fail("TOML syntax error in {}: {}", r.path, problem);
  toml::value doc;
  try {
    doc = toml_parse_text(text, r.path);
  } catch (const toml::syntax_error& e) {
    r.fail("TOML syntax error in {}: {}", r.path, e.what());
  }

  const toml::value* game = sub_table(doc, "game");
  // [program] is looked at only when there is no [game]; the two are not merged.
  if (!game) game = sub_table(doc, "program");
  if (!game) r.fail("{}: missing [game] (or [program]) block", r.path);

  std::string exe_text;
  // Must run before read_codegen_tables, which needs `exe_text` for the default output stem.
  read_game_table(r, *game, c, exe_text);
  if (const toml::value* np = sub_table(doc, "netplay")) read_netplay_table(*np, c);
  read_codegen_tables(r, doc, exe_text, c);
  read_widescreen_tables(r, doc, c);
  // Last, so that its errors surface only when everything else was valid.
  c.runtime = parse_runtime_block(doc, c.project_root);
  return c;
}

// ---------------------------------------------------------------------------
// Configuration hash: FNV-1a over a canonical stream, so that the same
// configuration written in another order names the same overlay cache.

namespace {

// Feeds every item into a 32-bit state byte by byte. The result depends on the exact order of the
// calls, so moving, renaming or adding an item in overlay_codegen_config_hash changes the value
// for every configuration.
class ConfigHash {
 public:
  void text(std::string_view s) {
    for (char ch : s) byte(uint8_t(ch));
    // The closing zero byte keeps neighbouring strings apart; without it "ab" then "c" would hash
    // like "a" then "bc".
    byte(0);
  }
  void word(uint32_t w) {
    // Lowest byte first by shifting, so the value does not depend on the byte order of the host:
    // 0x80010000 goes in as 00 00 01 80.
    for (int i = 0; i < 4; ++i) byte(uint8_t(w >> (8 * i)));
  }
  void flag(bool b) { word(b ? 1u : 0u); }
  // A plain list: its distinct values in ascending order, after its name.
  void words(std::string_view name, std::vector<uint32_t> list) {
    // The list was passed by value, so sorting it leaves the configuration's own order alone. The
    // sort must come before unique, which removes only neighbouring repeats: {3, 1, 3} becomes {1,
    // 3} and is written with a count of 2.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    text(name);
    word(uint32_t(list.size()));
    for (uint32_t v : list) word(v);
  }
  uint32_t value() const { return state_; }

 private:
  // FNV-1a takes the exclusive-or first and multiplies second; the product wraps modulo 2^32 by
  // design.
  void byte(uint8_t b) { state_ = (state_ ^ b) * 0x01000193u; }
  uint32_t state_ = 0x811C9DC5u;
};

// std::sort does not keep the order of equal elements, so the result is independent of the input
// order only if entries with equal keys also feed equal words to the hash, or if keys do not
// repeat.
template <typename T, typename Key>
std::vector<T> sorted_copy(const std::vector<T>& v, Key key) {
  std::vector<T> out = v;
  std::sort(out.begin(), out.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return out;
}

}  // namespace

// Covers the settings listed below and nothing else: native_wide or the vsync_query addresses, for
// example, can change without changing the result. A setting that must lead to a different overlay
// cache has to be added to this stream.
uint32_t overlay_codegen_config_hash(const GameConfig& c) {
  ConfigHash h;
  h.text("tarnwheel-overlay-config-v1");
  h.words("sprite_tag_funcs", c.sprite_tag_funcs);
  h.words("mod_function_entry_funcs", c.mod_function_entry_funcs);
  h.words("cull_bias", c.cull_bias_sites);
  h.words("cull_range", c.cull_range_sites);
  h.words("cull_a1", c.cull_a1_sites);
  h.words("cull_screen_x", c.cull_screen_x_sites);
  h.words("cull_slti", c.cull_slti_sites);
  h.words("cull_slti_lower", c.cull_slti_lower_sites);
  h.words("cull_bltz", c.cull_bltz_sites);
  h.words("cull_negsub", c.cull_negsub_sites);
  h.words("cull_vxrange", c.cull_vxrange_sites);
  h.words("cull_depth", c.cull_depth_sites);
  h.words("cull_plane_nx", c.cull_plane_nx_sites);
  h.words("cull_xclip_load", c.cull_xclip_load_sites);
  h.words("cull_nclip_keep", c.cull_nclip_keep_sites);
  h.words("cull_nclip_exact", c.cull_nclip_exact_sites);
  h.words("cull_branch_keep", c.cull_branch_keep_sites);
  h.words("cull_w_imms", c.cull_screen_w_imms);
  h.words("cull_h_imms", c.cull_screen_h_imms);
  h.words("backdrop_x", c.backdrop_x_sites);
  h.words("backdrop_unsquash", c.backdrop_unsquash_funcs);

  h.text("flags");
  h.flag(c.cull_auto_screen_x);
  h.flag(c.cull_auto_backdrop);
  h.word(c.bg2d_init_func);
  h.word(uint32_t(c.cull_guard_pixels));
  h.word(uint32_t(c.cull_activation_guard_pixels));

  h.text("signed_x_bounds");
  // The entry count goes in front of each table so that the end of one table cannot be mistaken
  // for the start of the next.
  h.word(uint32_t(c.signed_x_bound_sites.size()));
  for (const auto& s : sorted_copy(c.signed_x_bound_sites, [](const auto& s) {
         return std::tuple(s.address, s.expected);
       })) {
    h.word(s.address);
    h.word(s.expected);
  }

  h.text("cull_keep");
  h.word(uint32_t(c.cull_keep_sites.size()));
  for (const auto& s : sorted_copy(c.cull_keep_sites, [](const auto& s) {
         return std::tuple(s.address, s.expected, uint32_t(s.result));
       })) {
    h.word(s.address);
    h.word(s.expected);
    h.word(uint32_t(s.result));
  }

  h.text("cull_angle");
  h.word(uint32_t(c.cull_angle_sites.size()));
  for (const auto& s : sorted_copy(c.cull_angle_sites, [](const auto& s) {
         return std::tuple(s.address, s.expected);
       })) {
    h.word(s.address);
    h.word(s.expected);
  }

  h.text("aspect_cone");
  h.word(uint32_t(c.aspect_cone_sites.size()));
  // The sort key leaves out the threshold, registers and guard that are hashed below. For a loaded
  // configuration that is enough, since read_aspect_cone_sites refuses two sites with the same
  // physical address.
  for (const auto& s : sorted_copy(c.aspect_cone_sites, [](const auto& s) {
         return std::tuple(s.address, s.expected);
       })) {
    h.word(s.address);
    h.word(s.expected);
    h.word(uint32_t(s.cosine_threshold));
    h.word(uint32_t(s.object_reg));
    h.word(uint32_t(s.x_reg));
    h.word(uint32_t(s.z_reg));
    h.word(uint32_t(s.y_reg));
    h.flag(s.queue_guard);
  }
  h.word(c.aspect_cone_forward_addr);
  h.word(uint32_t(c.aspect_cone_object_type_offset));
  h.word(uint32_t(c.aspect_cone_object_reg));
  h.word(uint32_t(c.aspect_cone_x_reg));
  h.word(uint32_t(c.aspect_cone_z_reg));
  h.word(uint32_t(c.aspect_cone_y_reg));
  h.word(uint32_t(c.aspect_cone_hysteresis_pixels));
  h.word(uint32_t(c.aspect_cone_queue_reserve));
  // These arrays are written in their given order, unsorted, because the position ties a count
  // address to its capacity and mask. Swapping two queues therefore changes the hash.
  for (uint32_t v : c.aspect_cone_queue_count_addrs) h.word(v);
  for (int32_t v : c.aspect_cone_queue_capacities) h.word(uint32_t(v));
  for (uint32_t v : c.aspect_cone_queue_type_masks) h.word(v);

  h.text("instruction_patches");
  h.word(uint32_t(c.patches.size()));
  for (const auto& p : sorted_copy(c.patches, [](const RecompilerPatch& p) {
         // Patches are sorted and hashed by physical address, so writing a site as 0x80010000 or
         // as 0xA0010000 gives the same value. The id and the note are left out, so renaming a
         // patch keeps the cache.
         return std::tuple(p.address & 0x1FFFFFFFu, p.expected, p.replacement);
       })) {
    h.word(p.address & 0x1FFFFFFFu);
    h.word(p.expected);
    h.word(p.replacement);
  }

  h.text("load_charge_batch");
  h.flag(c.load_charge_batch);
  // Sorts a copy but keeps duplicates, unlike words(), so a function listed twice counts twice
  // here. The list already includes the hot_funcs fallback applied by read_codegen_tables.
  std::vector<uint32_t> batch = c.load_charge_batch_funcs;
  std::sort(batch.begin(), batch.end());
  h.word(uint32_t(batch.size()));
  for (uint32_t v : batch) h.word(v);
  return h.value();
}

}  // namespace TarnwheelV4
