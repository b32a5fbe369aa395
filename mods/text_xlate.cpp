// Guest text translation: reading text records out of guest RAM, judging
// whether a record is Japanese text worth listing, converting a UTF-8
// translation to Shift-JIS code units, and the translation tables.
// State: the tables, the fixed-address and VRAM patch lists and the capture
// map, all guarded by g_mtx; the capture and apply switches are atomic so
// the dispatch hook tests them without the lock. Invariants: the pending
// counters never exceed their lists' sizes; apply is armed only with a
// language other than none/"jp"/"off" and something loaded. Every RAM read
// is checked against the 2 MiB array.
#include "mods/text_xlate.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <cstring>
#include <cstdarg>
#include <toml.hpp>
#include <unordered_map>

#include "config/atomic_file.h"
#include "config/toml_guard.h"
#include "config/toml_text.h"
#include "core/hooks/cpu_state.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "gpu/shared/render_backend.h"
#include "host/startup/front_calls.h"

namespace TarnwheelV4 {
namespace {

// First byte of a two-byte Shift-JIS character. The gap 0xA0 to 0xDF holds the one-byte half-width
// katakana, which single_char accepts from 0xA1.
bool lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
// The range skips 0x7F and ends at 0xFC, so neither 0x00 nor 0xFF, the bytes of the record
// terminators, can be the second half of a character.
bool trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool single_char(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF); }

// The mask folds a mirrored address onto the 2 MiB array, so the index stays in bounds; whether
// the address means RAM at all is for the caller to test first.
uint8_t ram_byte(const uint8_t* ram, uint32_t address) { return ram[address & 0x1FFFFFu]; }

// Full-width forms of '!' .. '_' that are not letters or digits; 0 marks
// the characters without one (the full-width space stands in).
constexpr uint16_t kPunct[0x5F - 0x21 + 1] = {
    0x8149, 0x8168, 0x8140, 0x8190, 0x8193, 0x8195, 0x8166, 0x8169, 0x816A, 0x8196, 0x817B,  // ! .. +
    0x8143, 0x817C, 0x8144, 0x815E,                                                          // , - . /
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                            // digits
    0x8146, 0x8147, 0x8183, 0x8181, 0x8184, 0x8148, 0x8197,                                  // : .. @
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,            // letters
    0x816D, 0x8140, 0x816E, 0x8140, 0x8151,                                                  // [ \ ] ^ _
};

// Full-width input is first folded to ASCII, so U+FF21 and 'A' both give 0x8260. Code points
// without an entry, such as '{', accented letters or kana, become the full-width space 0x8140; a
// translation must stay within the characters handled here to be readable.
uint16_t code_unit(uint32_t cp) {
  if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
  if (cp >= 'A' && cp <= 'Z') return uint16_t(0x8260 + (cp - 'A'));
  if (cp >= 'a' && cp <= 'z') return uint16_t(0x8281 + (cp - 'a'));
  if (cp >= '0' && cp <= '9') return uint16_t(0x824F + (cp - '0'));
  if (cp >= 0x21 && cp <= 0x5F && kPunct[cp - 0x21]) return kPunct[cp - 0x21];
  return 0x8140;
}

}  // namespace

// FNV-1a scheme: xor a byte, then multiply by the 64-bit FNV prime. The table keys and the hashes
// of records read from RAM both come from here, so a `src_hex` must hold the exact record bytes
// without the terminator to be found.
uint64_t xlate_source_hash(const uint8_t* bytes, size_t length) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

// Takes bare digit pairs, without separators. One bad digit empties the whole result, so callers
// see malformed and missing text alike as an empty vector.
std::vector<uint8_t> xlate_hex_bytes(std::string_view text) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

// Cheap test on one byte that lets the dispatch hook drop most non-text pointers before it reads a
// whole record.
bool sj_first_byte_textish(uint8_t b) {
  return (b >= 0x20 && b <= 0x7E) || (b >= 0x81 && b <= 0x9F) || (b >= 0xA1 && b <= 0xDF) || (b >= 0xE0 && b <= 0xFC);
}

// Copies characters until a terminator and reports the length without it. `buffer` needs
// kXlateRecordMax + 1 bytes, the last for the closing 0. The first character is stored before any
// terminator test, so a leading 0 byte counts as content; the dispatch hook filters that case by
// the first byte.
bool sj_read_record(const uint8_t* ram, uint32_t address, uint8_t* buffer, size_t* length, XlateTerm* term) {
  if (!ram || !buffer || !length || !term || !xlate_in_ram(address)) return false;
  size_t n = 0, doubles = 0, chars = 0;
  uint32_t at = address;
  for (;;) {
    const uint8_t b = ram_byte(ram, at);
    const uint32_t next = at + 1;
    // A lead byte without a valid second byte is stored as a single byte and does not count as a
    // character.
    if (lead(b) && xlate_in_ram(next) && trail(ram_byte(ram, next))) {
      if (n + 2 > kXlateRecordMax) return false;
      buffer[n++] = b;
      buffer[n++] = ram_byte(ram, next);
      ++doubles;
      ++chars;
      at += 2;
    } else {
      if (n + 1 > kXlateRecordMax) return false;
      buffer[n++] = b;
      chars += single_char(b);
      at += 1;
    }
    // Running off the end of RAM is treated like a 0 terminator.
    if (!xlate_in_ram(at) || ram_byte(ram, at) == 0x00) {
      *term = XlateTerm::nul;
      break;
    }
    if (ram_byte(ram, at) == 0xFF && xlate_in_ram(at + 1) && ram_byte(ram, at + 1) == 0xFF) {
      *term = XlateTerm::ffff;
      break;
    }
  }
  buffer[n] = 0;
  *length = n;
  // 82 A0 82 A2 has two double-byte characters and passes; "OK" has two single ones and fails. A
  // pair counts in both totals, so one pair with two single characters also passes.
  return doubles >= 2 || chars >= 3;
}

// Stricter than sj_read_record, and used for listing only: it weighs the mix of double-byte
// characters so that random data that happens to parse stays out of the capture list.
bool sj_capture_worthy(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return false;
  size_t pairs = 0, good = 0, kana = 0;
  for (size_t i = 0; i + 1 < length;) {
    const uint8_t a = bytes[i], b = bytes[i + 1];
    if (!lead(a) || !trail(b)) {
      ++i;
      continue;
    }
    ++pairs;
    good += (a >= 0x81 && a <= 0x83) || (a >= 0x88 && a <= 0x9F) || (a >= 0xE0 && a <= 0xEA);
    // Lead 0x82 with a second byte above 0x4E also covers the full-width digits and letters, which
    // code_unit places from 0x824F on, so the count is wider than kana alone.
    kana += a == 0x83 || (a == 0x82 && b > 0x4E);
    i += 2;
  }
  // Needs two kana, four fifths of the pairs in the usual rows, and those pairs covering at least
  // half the bytes. Four good pairs in 10 bytes pass (20 >= 16, 16 >= 10); three good out of four
  // fail (15 < 16).
  return pairs > 0 && kana > 1 && good * 5 >= pairs * 4 && good * 4 >= length;
}

// Decodes UTF-8 and writes one two-byte unit per character: 'A' becomes 82 60, or 60 82 with
// `trail_first`. A byte that starts no complete sequence of up to three bytes gives one full-width
// space, so a four-byte character turns into four of them.
std::string sj_transcode(std::string_view text, bool trail_first) {
  std::string out;
  const size_t n = text.size();
  auto byte = [&](size_t i) { return uint8_t(text[i]); };
  for (size_t i = 0; i < n;) {
    const uint8_t b = byte(i);
    uint32_t cp = 0x3000;  // stands for "undecodable": becomes 0x8140
    size_t used = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < n) {
      cp = uint32_t(b & 0x1F) << 6 | (byte(i + 1) & 0x3F);
      used = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < n) {
      cp = uint32_t(b & 0x0F) << 12 | uint32_t(byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
      used = 3;
    }
    i += used;
    // Line feed, form feed and carriage return stay single bytes, because each caller expands them
    // to different control codes.
    if (cp == 0x0A || cp == 0x0C || cp == 0x0D) {
      out.push_back(char(cp));
      continue;
    }
    const uint16_t unit = code_unit(cp);
    const char hi = char(unit >> 8), lo = char(unit & 0xFF);
    if (trail_first) {
      out.push_back(lo);
      out.push_back(hi);
    } else {
      out.push_back(hi);
      out.push_back(lo);
    }
  }
  return out;
}


namespace {

namespace fs = std::filesystem;

// The text stays UTF-8 and is converted at each use.
struct TableEntry {
  std::string text;
  XlateTerm term = XlateTerm::nul;
};

// One distinct captured record. `bytes` keeps at most the first 96 bytes and `stored` says how
// many, while `len` is the full length. `xl` tells whether the table has a translation for it.
struct CapRec {
  uint8_t bytes[96] = {};
  uint8_t stored = 0;
  uint16_t len = 0;
  uint32_t addr = 0, pc = 0, ra = 0;
  uint64_t first_frame = 0, count = 0;
  XlateTerm term = XlateTerm::nul;
  uint8_t xl = 0;
};

// Text overwritten at a fixed address as soon as RAM there equals `src`. Once `done` is set the
// entry is left alone until the tables are loaded again.
struct MsgInplace {
  uint32_t addr = 0;
  std::vector<uint8_t> src;
  std::string text;
  XlateTerm term = XlateTerm::nul;
  uint8_t done = 0;
};

// `width` is the room in bytes, not characters, and may exceed the length of `src`; the rest is
// filled with spaces.
struct GlyphLabel {
  uint32_t addr = 0, width = 0;
  std::vector<uint8_t> src;
  std::string text;
  uint8_t patched = 0;
};

// `src` and `dst` hold w * h pixels row by row. The patch has no done mark: it can be applied
// again each time the original image returns to VRAM, and `applied` counts that.
struct VramPatch {
  int32_t x = 0, y = 0, w = 0, h = 0;
  std::vector<uint16_t> src, dst;
  uint64_t applied = 0;
};

struct NulSep {
  uint32_t addr = 0;
  uint8_t done = 0;
};

std::mutex g_mtx;
std::string g_lang = "en";
std::string g_dir;
std::unordered_map<uint64_t, TableEntry> g_table;
// Captures are keyed by the source hash and survive a reload of the tables; load_tables_locked
// refreshes their `xl` marks.
std::unordered_map<uint64_t, CapRec> g_inv;
std::vector<MsgInplace> g_msg_inplace;
std::vector<GlyphLabel> g_glyph_labels;
std::vector<VramPatch> g_vram_patches;
std::vector<NulSep> g_msg_seps;
// Entries still waiting for their source to appear in RAM. At zero the dispatch hook skips the
// pass concerned.
int32_t g_msg_inplace_pending = 0, g_glyph_pending = 0, g_msg_sep_pending = 0, g_vram_patch_n = 0;
std::atomic<uint8_t> g_capture_on{0};
std::atomic<uint8_t> g_apply_armed{0};

// A key's text, or empty when absent or not a string.
std::string str_key(const toml::value& t, const std::string& key) {
  if (!t.contains(key)) return {};
  const toml::value& v = t.at(key);
  return v.is_string() ? v.as_string().str : std::string();
}

// A key's integer, or `fallback` when absent or not an integer.
int64_t int_key(const toml::value& t, const std::string& key, int64_t fallback) {
  if (!t.contains(key)) return fallback;
  const toml::value& v = t.at(key);
  return v.is_integer() ? v.as_integer() : fallback;
}

// The language's text when the record has that key (whatever it holds),
// else the "en" text.
std::string choose_text(const toml::value& t, const std::string& key, const std::string& fallback) {
  return t.contains(key) ? str_key(t, key) : str_key(t, fallback);
}

// Pixels are stored low byte first: "1F00" is 0x001F. An odd number of bytes gives an empty
// result, which the size check of the loader then refuses.
std::vector<uint16_t> hex_pixels(std::string_view text) {
  const std::vector<uint8_t> bytes = xlate_hex_bytes(text);
  if (bytes.size() % 2) return {};
  std::vector<uint16_t> px(bytes.size() / 2);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return px;
}

// A missing or unknown name gives nul, which replacement_for reads as "use the terminator the
// record itself had".
XlateTerm term_of(const std::string& s) {
  if (s == "ffff" || s == "FFFF") return XlateTerm::ffff;
  if (s == "none") return XlateTerm::none;
  return XlateTerm::nul;
}

// The tables of one array key, skipping elements that are not tables.
template <typename F>
void each_table(const toml::value& doc, const char* key, F&& fn) {
  if (!doc.contains(key)) return;
  const toml::value& arr = doc.at(key);
  if (!arr.is_array()) return;
  for (const toml::value& t : arr.as_array())
    if (t.is_table()) fn(t);
}

struct LoadCounts {
  size_t entries = 0, files = 0;
};

// Entries are loaded even when translation is off, so that the capture list can still mark which
// records have a text. The fixed-address labels, VRAM patches and separators serve applying alone
// and are skipped then.
void load_file_locked(const toml::value& doc, bool apply, LoadCounts& counts) {
  each_table(doc, "entry", [&](const toml::value& t) {
    std::vector<uint8_t> src = xlate_hex_bytes(str_key(t, "src_hex"));
    if (src.empty()) return;
    std::string text = choose_text(t, g_lang, "en");
    // A record whose language key is present but empty stops here and stays untranslated; it does
    // not fall back to English.
    if (text.empty()) return;
    const XlateTerm term = term_of(str_key(t, "term"));
    const uint32_t ram_addr = uint32_t(int_key(t, "ram_addr", 0));
    // Must copy the text before the next line moves it away. When two records share the same
    // source bytes the later one wins in the table, while each one with an address keeps its own
    // in-place entry.
    if (ram_addr != 0) g_msg_inplace.push_back(MsgInplace{ram_addr, src, text, term, 0});
    g_table[xlate_source_hash(src.data(), src.size())] = TableEntry{std::move(text), term};
    ++counts.entries;
  });
  if (!apply) return;
  each_table(doc, "glyph_label", [&](const toml::value& t) {
    const uint32_t addr = uint32_t(int_key(t, "addr", 0));
    std::vector<uint8_t> src = xlate_hex_bytes(str_key(t, "src_hex"));
    std::string text = choose_text(t, g_lang, "en");
    const uint32_t width = uint32_t(int_key(t, "width", 0));
    if (addr == 0 || src.empty() || text.empty() || width == 0 || width < src.size()) return;
    g_glyph_labels.push_back(GlyphLabel{addr, width, std::move(src), std::move(text), 0});
  });
  each_table(doc, "vram_patch", [&](const toml::value& t) {
    const int64_t x = int_key(t, "x", -1), y = int_key(t, "y", -1);
    const int64_t w = int_key(t, "w", 0), h = int_key(t, "h", 0);
    // Keeps the rectangle inside the 1024 x 512 pixels of VRAM. The default of -1 makes a record
    // without x or y fail here.
    if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) return;
    std::vector<uint16_t> src = hex_pixels(str_key(t, "src_hex"));
    std::vector<uint16_t> dst = hex_pixels(choose_text(t, g_lang + "_hex", "en_hex"));
    const size_t n = size_t(w * h);
    if (src.size() != n || dst.size() != n) return;
    g_vram_patches.push_back(VramPatch{int32_t(x), int32_t(y), int32_t(w), int32_t(h), std::move(src), std::move(dst), 0});
  });
  each_table(doc, "msg_sep", [&](const toml::value& t) {
    const uint32_t addr = uint32_t(int_key(t, "addr", 0));
    if (addr != 0) g_msg_seps.push_back(NulSep{addr, 0});
  });
}

// Rebuilds everything from the folder; the caller holds g_mtx. All lists are cleared together, so
// done marks and pending counters start afresh with the new language.
void load_tables_locked() {
  g_table.clear();
  g_glyph_labels.clear();
  g_vram_patches.clear();
  g_msg_inplace.clear();
  g_msg_seps.clear();
  g_msg_inplace_pending = g_glyph_pending = g_msg_sep_pending = g_vram_patch_n = 0;
  for (auto& [hash, rec] : g_inv) rec.xl = 0;
  std::error_code ec;
  if (g_dir.empty() || !fs::exists(g_dir, ec)) {
    g_apply_armed.store(0);
    return;
  }
  const bool apply = !(g_lang.empty() || g_lang == "jp" || g_lang == "off");
  LoadCounts counts;
  for (fs::directory_iterator it(g_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // A separate error code, so that one file whose type cannot be read does not end the folder
    // loop, which stops when `ec` is set.
    std::error_code type_ec;
    if (path.extension() != ".toml" || !fs::is_regular_file(path, type_ec)) continue;
    try {
      std::string text;
      if (!read_small_file(path, text, kTomlMaxFileBytes)) continue;
      // A file the guard refuses loads nothing, like one that does not parse.
      if (const std::string problem = toml_text_problem(text); !problem.empty()) {
        std::fprintf(stderr, "[xlate] %s: %s\n", path.string().c_str(), problem.c_str());
        continue;
      }
      const toml::value doc = toml_parse_text(text, path.string());
      ++counts.files;
      if (doc.is_table()) load_file_locked(doc, apply, counts);
    } catch (const std::exception&) {
      // A broken file loads nothing; the summary line shows what did load.
    }
  }
  g_glyph_pending = int32_t(g_glyph_labels.size());
  g_vram_patch_n = int32_t(g_vram_patches.size());
  g_msg_inplace_pending = int32_t(g_msg_inplace.size());
  g_msg_sep_pending = int32_t(g_msg_seps.size());
  const bool any = !g_table.empty() || !g_glyph_labels.empty() || !g_vram_patches.empty() ||
                   !g_msg_inplace.empty() || !g_msg_seps.empty();
  // Set after the lists and counters are complete, as this is the switch the hook tests without
  // the lock.
  g_apply_armed.store(apply && any ? 1 : 0);
  for (auto& [hash, rec] : g_inv) rec.xl = g_table.count(hash) ? 1 : 0;
  std::fprintf(stderr, "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) in %s (lang=%s apply=%s)\n",
               counts.entries, g_glyph_labels.size(), g_vram_patches.size(), g_msg_inplace.size(), counts.files,
               g_dir.c_str(), g_lang.c_str(), g_apply_armed.load() ? "on" : "off");
}

// A variable that is set but empty counts as unset.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// ---- Dispatch hook and fixed-address passes

constexpr size_t kCaptureMax = 60000;
// Replacement texts are written this far below the guest stack pointer, leaving a gap between them
// and the live stack.
constexpr uint32_t kScratchBelowSp = 0x900;
// Each replaced register of one call gets its own area, so an earlier
// register never ends up pointing at a later text.
constexpr uint32_t kScratchStride = 0x208;
// A text has at most 512 bytes and a two-byte terminator, 514 in all, which fits both this window
// and the stride of 520.
constexpr uint32_t kScratchWindow = 0x203;

std::atomic<uint64_t> g_calls{0}, g_hits{0};
// Start addresses of the last 32 replacement texts; 0 marks an unused slot. in_scratch uses them
// to recognise our own output.
std::atomic<uint32_t> g_scratch_ring[32];
std::atomic<uint32_t> g_scratch_pos{0};

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '1';
}
// The variable is read once, at the first call; later changes to the environment have no effect.
bool allow_nul() {
  static const bool on = env_on("PSX_XLATE_ALLOW_NUL");
  return on;
}
bool trail_first() {
  static const bool on = env_on("PSX_XLATE_LE");
  return on;
}

// RAM mirrors are 8 MiB runs far apart, so a range no longer than one run
// lies in RAM when both its ends do and it does not wrap.
bool in_ram_range(uint32_t addr, size_t n) {
  if (n == 0) return true;
  if (n > 0x800000u) return false;
  const uint32_t last = addr + uint32_t(n - 1);
  return last >= addr && xlate_in_ram(addr) && xlate_in_ram(last);
}

// Works byte by byte so that a range reaching past RAM loses just the outside bytes, and each
// store is reported with its offset in the array.
void write_ram(uint8_t* ram, uint32_t addr, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (xlate_in_ram(addr + uint32_t(i))) {
      const uint32_t off = (addr + uint32_t(i)) & 0x1FFFFFu;
      ram[off] = bytes[i];
      memory_note_ram_written(off, 1);
    }
}

// An empty `want` matches any address, so entries without source bytes must be kept out before
// this call.
bool ram_equals(const uint8_t* ram, uint32_t addr, const std::vector<uint8_t>& want) {
  if (!in_ram_range(addr, want.size())) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (ram[(addr + uint32_t(i)) & 0x1FFFFFu] != want[i]) return false;
  return true;
}

// The mask strips the segment bits but keeps the mirror bits, unlike the 2 MiB mask used to index
// the array. The passes call this after write_ram, with the bytes that then stand in RAM.
void bless(uint32_t addr, const uint8_t* bytes, size_t n) {
  dirty_ram_text_bless(addr & 0x1FFFFFFFu, bytes, uint32_t(n));
}

// A text as 16-bit units stored low byte first, each line feed, form feed
// and carriage return handed to `control` (which appends what it wants).
template <typename F>
std::vector<uint8_t> fixed_units(const std::string& text, F&& control) {
  const std::string sj = sj_transcode(text, true);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < sj.size();) {
    const uint8_t b = uint8_t(sj[i]);
    if (b == 0x0A || b == 0x0C || b == 0x0D) {
      control(b, out);
      ++i;
    } else {
      out.push_back(b);
      if (i + 1 < sj.size()) out.push_back(uint8_t(sj[i + 1]));
      i += 2;
    }
  }
  return out;
}

// Low byte first codes: line feed becomes FE FF, form feed 30 FC, carriage return 10 FC, the same
// bytes replacement_for writes.
void push_control(uint8_t b, std::vector<uint8_t>& out) {
  static const uint8_t lf[2] = {0xFE, 0xFF}, ff[2] = {0x30, 0xFC}, cr[2] = {0x10, 0xFC};
  const uint8_t* p = b == 0x0A ? lf : b == 0x0C ? ff : cr;
  out.insert(out.end(), p, p + 2);
}

// Tries each unpatched label; one whose source is not in RAM yet stays pending for a later pass.
// Control bytes become spaces here.
void glyph_pass_locked(uint8_t* ram) {
  int32_t pending = 0;
  for (GlyphLabel& g : g_glyph_labels) {
    if (g.patched || g.text.empty() || g.width == 0) continue;
    if (!in_ram_range(g.addr, g.width) || !ram_equals(ram, g.addr, g.src)) {
      ++pending;
      continue;
    }
    // Whole units only: width 11 gives 10 usable bytes, so "AB" takes 4 and three full-width
    // spaces fill the other 6. A longer text is cut at a unit boundary.
    const size_t room = g.width & ~1u;
    const std::vector<uint8_t> units =
        fixed_units(g.text, [](uint8_t, std::vector<uint8_t>& out) { out.push_back(0x40), out.push_back(0x81); });
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < units.size() && out.size() + 2 <= room; i += 2) out.insert(out.end(), units.begin() + long(i), units.begin() + long(i) + 2);
    if (out.empty()) {
      ++pending;
      continue;
    }
    while (out.size() + 2 <= room) out.push_back(0x40), out.push_back(0x81);
    write_ram(ram, g.addr, out.data(), out.size());
    bless(g.addr, out.data(), out.size());
    g.patched = 1;
  }
  g_glyph_pending = pending;
}

// Replaces a message where it stands, so the text is cut to the source length. Unless the term is
// none, a shorter one is padded up to it, which puts the new terminator where the source ended: 4
// bytes of text over an 8-byte source gain two spaces, then the terminator at offset 8.
void msg_inplace_pass_locked(uint8_t* ram) {
  int32_t pending = 0;
  for (MsgInplace& m : g_msg_inplace) {
    if (m.done || m.text.empty() || m.src.empty()) continue;
    if (!ram_equals(ram, m.addr, m.src)) {
      ++pending;
      continue;
    }
    std::vector<uint8_t> out = fixed_units(m.text, push_control);
    while (out.size() > m.src.size()) out.resize(out.size() >= 2 ? out.size() - 2 : 0);
    if (out.empty()) {
      m.done = 1;
      continue;
    }
    if (m.term != XlateTerm::none)
      while (out.size() + 2 <= m.src.size()) out.push_back(0x40), out.push_back(0x81);
    const size_t body = out.size();
    if (m.term == XlateTerm::ffff) out.push_back(0xFF), out.push_back(0xFF);
    else if (m.term == XlateTerm::nul) out.push_back(0x00);
    write_ram(ram, m.addr, out.data(), out.size());
    // Read back from RAM rather than taken from `out`: the range covers two bytes past the body,
    // though a nul terminator writes just one and none writes nothing.
    std::vector<uint8_t> blessed(body + 2);
    for (size_t i = 0; i < blessed.size(); ++i) {
      const uint32_t a = m.addr + uint32_t(i);
      blessed[i] = xlate_in_ram(a) ? ram[a & 0x1FFFFFu] : 0;
    }
    bless(m.addr, blessed.data(), blessed.size());
    m.done = 1;
  }
  g_msg_inplace_pending = pending;
}

// Turns a full-width space, stored as 40 81, into FF FF, which sj_read_record takes as the end of
// a record. A place that does not hold the space yet is retried later.
void separator_pass_locked(uint8_t* ram) {
  static const uint8_t sep[2] = {0xFF, 0xFF};
  int32_t pending = 0;
  for (NulSep& s : g_msg_seps) {
    if (s.done) continue;
    if (!ram_equals(ram, s.addr, {0x40, 0x81})) {
      ++pending;
      continue;
    }
    write_ram(ram, s.addr, sep, 2);
    bless(s.addr, sep, 2);
    s.done = 1;
  }
  g_msg_sep_pending = pending;
}

// Stops a replaced text that the game passes on to another call from being captured or looked up
// again as if it were original.
bool in_scratch(uint32_t a) {
  for (const auto& slot : g_scratch_ring) {
    const uint32_t e = slot.load(std::memory_order_relaxed);
    if (e != 0 && a >= e && a - e <= kScratchWindow) return true;
  }
  return false;
}

// True at the start of RAM or right after a 0 or FF FF. It keeps pointers into the middle of a
// record, such as a text being drawn step by step, out of the capture list.
bool at_record_boundary(const uint8_t* ram, uint32_t a) {
  const uint32_t p = a - 1;
  if (!xlate_in_ram(p)) return true;
  const uint8_t b = ram[p & 0x1FFFFFu];
  if (b == 0x00) return true;
  return b == 0xFF && xlate_in_ram(p - 1) && ram[(p - 1) & 0x1FFFFFu] == 0xFF;
}

// A known hash updates its last address and callers and its count; the bytes and first frame stay.
// At kCaptureMax new records are dropped while known ones go on counting.
void capture_locked(uint64_t hash, const uint8_t* bytes, size_t len, XlateTerm term, uint32_t a, uint32_t pc,
                    uint32_t ra) {
  const auto it = g_inv.find(hash);
  if (it != g_inv.end()) {
    it->second.addr = a, it->second.pc = pc, it->second.ra = ra;
    ++it->second.count;
    return;
  }
  if (g_inv.size() >= kCaptureMax) return;
  CapRec rec;
  rec.stored = uint8_t(len < sizeof rec.bytes ? len : sizeof rec.bytes);
  std::memcpy(rec.bytes, bytes, rec.stored);
  rec.len = uint16_t(len);
  rec.addr = a, rec.pc = pc, rec.ra = ra;
  rec.first_frame = s_frame_count;
  rec.count = 1;
  rec.term = term;
  rec.xl = g_table.count(hash) ? 1 : 0;
  g_inv.emplace(hash, rec);
}

// Whether a record holds a control byte the game would act on.
bool has_control_byte(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n;) {
    if (lead(b[i]) && i + 1 < n && trail(b[i + 1])) {
      i += 2;
      continue;
    }
    // 0x0A and 0x10 are tolerated; other bytes below 0x20 outside a double-byte character make the
    // record unfit for replacement.
    if (!lead(b[i]) && b[i] < 0x20 && b[i] != 0x0A && b[i] != 0x10) return true;
    ++i;
  }
  return false;
}

// The translated copy of a record, ready to write with its terminator;
// empty when the record stays as it is.
std::string replacement_for(const uint8_t* bytes, size_t len, XlateTerm own_term, const std::string& text,
                            XlateTerm entry_term) {
  // Applies to records that end with 0; one ending with FF FF may hold control bytes.
  // PSX_XLATE_ALLOW_NUL lifts the check.
  if (!allow_nul() && own_term != XlateTerm::ffff && has_control_byte(bytes, len)) return {};
  const std::string sj = sj_transcode(text, trail_first());
  if (sj.empty()) return {};
  const XlateTerm term = entry_term == XlateTerm::nul ? own_term : entry_term;
  std::string out;
  out.reserve(sj.size() + 2);
  // Testing single bytes works in either byte order, because both halves of each unit from
  // code_unit are 0x40 or more and cannot look like a control byte.
  for (char c : sj) {
    const uint8_t b = uint8_t(c);
    if (b == 0x0A) {
      // A line feed has a code in FF FF records; for other terminators it is dropped.
      if (term == XlateTerm::ffff) out += "\xFE\xFF";
    } else if (b == 0x0C) {
      out += "\x30\xFC";
    } else if (b == 0x0D) {
      out += "\x10\xFC";
    } else {
      out.push_back(c);
    }
  }
  // The limit is tested before the terminator is added and keeps the result within kScratchStride.
  // Raising it means widening the stride and the window too.
  if (out.empty() || out.size() > 512) return {};
  if (term == XlateTerm::ffff) out += "\xFF\xFF";
  else out.push_back('\0');
  return out;
}

// ---- VRAM patches and the report

int vram_patches_apply_locked(int x0, int y0, int w0, int h0, bool force) {
  int applied = 0;
  for (VramPatch& p : g_vram_patches) {
    if (!force && (p.x < x0 || p.y < y0 || int64_t(p.x) + p.w > int64_t(x0) + w0 || int64_t(p.y) + p.h > int64_t(y0) + h0))
      continue;
    bool same = true;
    for (int32_t r = 0; r < p.h && same; ++r)
      for (int32_t c = 0; c < p.w && same; ++c) same = gr_vram_read(p.x + c, p.y + r) == p.src[size_t(r) * size_t(p.w) + size_t(c)];
    if (!same) continue;
    for (int32_t r = 0; r < p.h; ++r)
      for (int32_t c = 0; c < p.w; ++c) gr_vram_write(p.x + c, p.y + r, p.dst[size_t(r) * size_t(p.w) + size_t(c)]);
    ++p.applied;
    ++applied;
  }
  return applied;
}

// A JSON string body: quotes, backslashes and control bytes escaped.
std::string json_escape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Builds a list within a buffer size: an item goes in whole, only while the
// text so far is shorter than size minus the margin and the item, the
// closing bracket and the final 0 still fit; others are left out.
struct BoundedList {
  std::string text;
  size_t size, margin, count = 0;
  std::string close;
  void add(const std::string& item) {
    if (text.size() + margin >= size) return;
    // Counts the comma, the closing text and the final 0. A refused item does not end the list: a
    // shorter one after it may still fit.
    if (text.size() + (count ? 1 : 0) + item.size() + close.size() + 1 > size) return;
    if (count++) text.push_back(',');
    text += item;
  }
  std::string done() { return text + close; }
};

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output is cut at 511 characters, so texts of unknown length are joined on outside this function.
std::string fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

// The hex part shows the stored bytes, at most 96, so it can be shorter than `len` says. The order
// follows the hash map and is not stable.
std::string capture_list_locked(size_t size, bool todo_only) {
  BoundedList list{"[", size, 511, 0, "]"};
  for (const auto& [hash, r] : g_inv) {
    if (todo_only && r.xl) continue;
    std::string item = fmt("{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
                           static_cast<unsigned long long>(hash), r.addr, r.pc, r.ra, unsigned(r.len),
                           static_cast<unsigned long long>(r.count), r.term == XlateTerm::ffff ? "ffff" : "nul",
                           r.xl ? "true" : "false");
    for (size_t i = 0; i < r.stored; ++i) item += fmt("%02x", r.bytes[i]);
    item += "\"}";
    list.add(item);
  }
  return list.done();
}

std::string report_locked(const std::string& req, size_t size) {
  if (req == "reload") {
    load_tables_locked();
    return fmt("{\"reloaded\":true,\"entries\":%zu}", g_table.size());
  }
  if (req == "stats") {
    size_t glyph_patched = 0, msg_done = 0;
    unsigned long long vram_applied = 0;
    for (const auto& g : g_glyph_labels) glyph_patched += g.patched;
    for (const auto& m : g_msg_inplace) msg_done += m.done;
    for (const auto& p : g_vram_patches) vram_applied += p.applied;
    return "{\"lang\":\"" + json_escape(g_lang) + "\"" +
           fmt(",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%llu,\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,\"vram_patches\":%zu,\"vram_applied\":%llu,\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
               g_apply_armed.load() ? "true" : "false", g_capture_on.load() ? "true" : "false", g_table.size(), g_inv.size(),
               static_cast<unsigned long long>(g_calls.load()), static_cast<unsigned long long>(g_hits.load()),
               g_glyph_labels.size(), glyph_patched, g_glyph_pending, g_vram_patches.size(), vram_applied,
               g_msg_inplace.size(), msg_done, g_msg_inplace_pending);
  }
  if (req == "vpatch") {
    // Forces a try over the whole of VRAM without waiting for an upload, provided translation is
    // armed.
    const int now = g_apply_armed.load() ? vram_patches_apply_locked(0, 0, 1024, 512, true) : 0;
    BoundedList list{fmt("{\"applied_now\":%d,\"patches\":[", now), size, 159, 0, "]}"};
    for (const auto& p : g_vram_patches)
      list.add(fmt("{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", p.x, p.y, p.w, p.h,
                   static_cast<unsigned long long>(p.applied)));
    return list.done();
  }
  if (req == "glyph") {
    BoundedList list{"[", size, 255, 0, "]"};
    for (const auto& g : g_glyph_labels)
      list.add(fmt("{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":\"", g.addr, g.width, g.patched ? "true" : "false") +
               json_escape(g.text) + "\"}");
    return list.done();
  }
  return capture_list_locked(size, req == "todo");
}

}  // namespace

// Hands out copies made under the lock, so the caller keeps no reference into a table that a
// reload clears. Either output pointer may be null.
bool xlate_table_find(uint64_t hash, std::string* text, XlateTerm* term) {
  std::lock_guard<std::mutex> lock(g_mtx);
  const auto it = g_table.find(hash);
  if (it == g_table.end()) return false;
  if (text) *text = it->second.text;
  if (term) *term = it->second.term;
  return true;
}

}  // namespace TarnwheelV4

using namespace TarnwheelV4;

namespace {

// The hook's work once a switch is on, kept out of line so the common
// switched-off call sets up no frame.
__attribute__((noinline)) void dispatch_armed(CPUState* cpu, uint32_t pc, bool capture, bool apply) {
  uint8_t* ram = memory_get_ram_ptr();
  if (!ram || !cpu) return;
  // A lock failure skips translation for this call: throwing through guest
  // code would tear down the emulation.
  try {
    const uint64_t c = g_calls.fetch_add(1);
    // The fixed-address passes compare RAM for each waiting entry, so they run on one call in 512,
    // starting with the first.
    if (apply && c % 512 == 0) {
      std::lock_guard<std::mutex> lock(g_mtx);
      if (g_glyph_pending > 0) glyph_pass_locked(ram);
      if (g_msg_inplace_pending > 0) msg_inplace_pass_locked(ram);
      if (g_msg_sep_pending > 0) separator_pass_locked(ram);
    }
    const uint32_t sp = cpu->gpr[29], ra = cpu->gpr[31];
    uint32_t areas_used = 0;
    uint8_t buf[kXlateRecordMax + 1];
    // Registers 4 to 7 carry the first four arguments in the MIPS calling convention, so a text
    // pointer passed to the called function is found here.
    for (int r = 4; r <= 7; ++r) {
      const uint32_t a = cpu->gpr[r];
      if (!xlate_in_ram(a) || !sj_first_byte_textish(ram[a & 0x1FFFFFu]) || in_scratch(a)) continue;
      size_t len = 0;
      XlateTerm own = XlateTerm::nul;
      if (!sj_read_record(ram, a, buf, &len, &own)) continue;
      const uint64_t hash = xlate_source_hash(buf, len);
      if (capture && at_record_boundary(ram, a) && sj_capture_worthy(buf, len)) {
        std::lock_guard<std::mutex> lock(g_mtx);
        capture_locked(hash, buf, len, own, a, pc, ra);
      }
      // Read again instead of using `apply`, so a language switch made during this call is
      // respected.
      if (!g_apply_armed.load(std::memory_order_relaxed)) continue;
      std::string text;
      XlateTerm entry_term = XlateTerm::nul;
      {
        // Held just long enough to copy the entry; the conversion and the RAM write run without
        // it.
        std::lock_guard<std::mutex> lock(g_mtx);
        const auto it = g_table.find(hash);
        if (it == g_table.end()) continue;
        text = it->second.text;
        entry_term = it->second.term;
      }
      const std::string out = replacement_for(buf, len, own, text, entry_term);
      // The fourth area starts 0x900 + 3 * 0x208 = 0xF18 below sp. With sp at least 0x80001000
      // that is 0x800000E8 or higher, so the subtraction cannot leave the bottom of this RAM
      // segment.
      if (out.empty() || sp <= 0x80000FFFu) continue;
      const uint32_t base = sp - kScratchBelowSp - areas_used * kScratchStride;
      if (!xlate_in_ram(base)) continue;
      // Aligned down to 8 bytes. With sp 0x801FFF00 the first text goes to 0x801FF600 and the
      // second to 0x801FF3F8; the stride is a multiple of 8, so alignment keeps the areas apart.
      const uint32_t d = base & ~7u;
      if (!xlate_in_ram(d) || !in_ram_range(d, out.size())) continue;
      // The body plus two bytes must fit, whatever the terminator.
      const size_t body = out.back() == '\0' ? out.size() - 1 : out.size() - 2;
      if (!xlate_in_ram(d + uint32_t(body) + 2)) continue;
      write_ram(ram, d, reinterpret_cast<const uint8_t*>(out.data()), out.size());
      // Remembered so that in_scratch skips this address in later calls. The original record in
      // RAM is not changed; the guest function simply receives the new pointer.
      g_scratch_ring[g_scratch_pos.fetch_add(1) % 32].store(d, std::memory_order_relaxed);
      cpu->gpr[r] = d;
      ++areas_used;
      g_hits.fetch_add(1);
    }
  } catch (const std::system_error&) {
  }
}

}  // namespace

extern "C" void text_xlate_on_dispatch(CPUState* cpu, uint32_t pc) {
  const bool capture = g_capture_on.load(std::memory_order_relaxed) != 0;
  const bool apply = g_apply_armed.load(std::memory_order_relaxed) != 0;
  if (__builtin_expect(capture || apply, 0)) dispatch_armed(cpu, pc, capture, apply);
}

// Called with the rectangle of an upload, and returns the number of patches written. It leaves at
// once when there are no patches or translation is off.
extern "C" int text_xlate_vram_upload(int x, int y, unsigned w, int h) {
  if (g_vram_patch_n == 0 || !g_apply_armed.load(std::memory_order_relaxed)) return 0;
  try {
    std::lock_guard<std::mutex> lock(g_mtx);
    // The width is clamped before the cast, as a large unsigned value would turn negative.
    return vram_patches_apply_locked(x, y, int(w > 1024 ? 1024 : w), h, false);
  } catch (const std::system_error&) {
    return 0;
  }
}

// Returns the length without the final 0. A result of 0 means no usable buffer or a reply that did
// not fit. A null request gives the statistics.
extern "C" size_t text_xlate_debug_json(const char* request, char* buffer, size_t size) {
  if (!buffer || size < 1) return 0;
  std::string out;
  {
    std::lock_guard<std::mutex> lock(g_mtx);
    out = report_locked(request ? request : "stats", size);
  }
  // A reply that cannot fit whole is not sent at all.
  if (out.size() + 1 > size) {
    buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, out.data(), out.size());
  buffer[out.size()] = 0;
  return out.size();
}

// PSX_LANG wins over the argument, which wins over the language already set. PSX_XLATE_CAPTURE
// changes the capture switch only when it starts with 1 or 0. The tables are loaded last, since
// they depend on both language and folder.
extern "C" int text_xlate_init(const char* base, const char* language) {
  std::lock_guard<std::mutex> lock(g_mtx);
  if (const char* env = env_text("PSX_LANG")) g_lang = env;
  else if (language && *language) g_lang = language;
  if (base && *base) g_dir = (fs::path(base) / "translations").string();
  if (const char* cap = std::getenv("PSX_XLATE_CAPTURE")) {
    if (cap[0] == '1') g_capture_on.store(1);
    else if (cap[0] == '0') g_capture_on.store(0);
  }
  load_tables_locked();
  return 0;
}

extern "C" void text_xlate_set_language(const char* language) {
  const char* env = env_text("PSX_LANG");
  // PSX_LANG overrides the setting here too. A null language becomes the empty string, which
  // switches applying off.
  const std::string wanted = env ? env : language ? language : "";
  std::lock_guard<std::mutex> lock(g_mtx);
  // An unchanged language must not reload, as that would reset the done marks and counters of
  // entries already written.
  if (wanted == g_lang) return;
  g_lang = wanted;
  load_tables_locked();
}
