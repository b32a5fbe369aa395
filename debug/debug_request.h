// Readers of debug-server request texts and the JSON text escaper: small
// pure functions over NUL-terminated text that every command handler uses
// to take its arguments, and the trace-range list parser. No state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A half-open guest physical range [lo, hi).
typedef struct TraceRange {
  uint32_t lo;
  uint32_t hi;
} TraceRange;

// The value of "key" (first occurrence of the quoted key anywhere): a quoted
// value with its JSON escapes decoded, or a bare value up to a comma, brace
// or blank (a bare run of decimal digits comes back as "0x" and its
// upper-case hex value). Null when the key is absent or out/size is unusable;
// "" for anything else. At most size - 1 characters.
char* json_get_str(const char* json, const char* key, char* out, int size);
// A number in C notation (quoted or not); def when absent or not a number.
int json_get_int(const char* json, const char* key, int def);
double json_get_double(const char* json, const char* key, double def);
// Hexadecimal with or without "0x".
uint32_t hex_to_u32(const char* text);
// The value of key (read into 32 characters) as hexadecimal into *out;
// 0 when the key is absent or its value is not a whole hexadecimal number
// (optional "0x") of at most 32 bits.
int json_get_hex(const char* json, const char* key, uint32_t* out);
// text with '"' and '\' escaped, control characters and bytes that are
// not valid UTF-8 as \u00XX; never cut inside an escape or a sequence. Nothing when out is null or size is 0.
void json_escape_string(char* out, size_t size, const char* text);
// The length of the valid UTF-8 sequence that starts at p (1 for a byte
// below 0x80, 0 for the NUL and for a byte that starts no valid sequence:
// stray continuation, overlong form, surrogate, beyond U+10FFFF).
size_t json_utf8_seq_len(const unsigned char* p);
// len bytes of text with every byte that is not part of a valid UTF-8
// sequence written as \u00XX (six characters); returns the output length.
// With a null out only the length is computed.
size_t json_utf8_repair(const char* text, size_t len, char* out);
// "lo,hi;lo,hi..." (C-notation numbers, masked to 29 bits, lo < hi): the
// number of ranges stored, 0 for blank text, -1 for a syntax error or a null
// argument, -2 when there are more ranges than capacity.
int psx_debug_parse_trace_ranges(const char* text, TraceRange* out, int capacity);

#ifdef __cplusplus
}
#endif
