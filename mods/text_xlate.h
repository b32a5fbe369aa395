// Guest text translation: Shift-JIS text records read from guest RAM, the
// test for text that looks Japanese, the conversion of a UTF-8 translation
// into the Shift-JIS code units the game's own text routines print, and the
// translation tables loaded from the game's "translations" folder. The
// tables and switches are process-wide state behind one mutex; the record
// functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TarnwheelV4 {

// How a text record ends in guest memory.
enum class XlateTerm : uint8_t { none = 0, nul = 1, ffff = 2 };

// The longest record read, in source bytes; the buffer holds one more.
inline constexpr size_t kXlateRecordMax = 511;

// Whether a guest address lies in the mirrored 2 MiB of RAM.
inline bool xlate_in_ram(uint32_t address) { return (address & 0x1F800000u) == 0; }

// The key of a record in the tables: FNV-1a over the bytes, from its own
// starting value.
uint64_t xlate_source_hash(const uint8_t* bytes, size_t length);

// The bytes of a text of hex digit pairs without separators; a trailing
// single character is ignored, and a pair holding anything but hex digits
// empties the whole value.
std::vector<uint8_t> xlate_hex_bytes(std::string_view text);

// A byte that may start text: printable ASCII, a Shift-JIS lead byte or a
// half-width kana.
bool sj_first_byte_textish(uint8_t b);

// Reads the record at a guest address from `ram` (2 MiB) into `buffer`
// (kXlateRecordMax + 1 bytes): the bytes up to a 0x00, a 0xFF 0xFF pair or
// the end of RAM, which are not copied. False for a record longer than
// kXlateRecordMax bytes or one holding fewer than 2 double-byte or 3
// characters in all.
bool sj_read_record(const uint8_t* ram, uint32_t address, uint8_t* buffer, size_t* length, XlateTerm* term);

// Whether a record is worth listing as untranslated Japanese text: mostly
// common double-byte characters, some of them kana, at least one for every
// four bytes.
bool sj_capture_worthy(const uint8_t* bytes, size_t length);

// The Shift-JIS code units of a UTF-8 text, one per character: ASCII
// letters, digits and punctuation as their full-width forms, line, form
// feed and carriage return as single bytes, anything else (and every
// undecodable byte) the full-width space 0x8140. Each unit lead byte first,
// or trail byte first when `trail_first`.
std::string sj_transcode(std::string_view text, bool trail_first);

// The loaded replacement for a record, by source hash; false when the
// tables hold none.
bool xlate_table_find(uint64_t hash, std::string* text, XlateTerm* term);

}  // namespace TarnwheelV4

extern "C" {
// Sets the language and the table folder (base/translations) and loads the
// tables; PSX_LANG and PSX_XLATE_CAPTURE override. Always 0.
int text_xlate_init(const char* base, const char* language);
// Reloads the tables when the language changes (PSX_LANG still wins).
void text_xlate_set_language(const char* language);
// Answers a translation report request ("reload", "stats", "vpatch",
// "glyph", "todo", anything else: every capture; null: "stats") as JSON in
// `buffer`; the length written, 0 when nothing fits.
size_t text_xlate_debug_json(const char* request, char* buffer, size_t size);
}
