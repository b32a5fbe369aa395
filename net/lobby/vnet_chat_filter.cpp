// Chat filter and chat report builder.
//
// State: the word list (folded code points per word, with the substring
// flag) and the on/off switch, loaded together on first use.
// Invariants: every stored word has 1..32 code points; at most 1024 words;
// the filter never writes past the caller's buffer and leaves a text it
// cannot fully decode untouched.
#include "net/lobby/vnet_chat_filter.h"

#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// load_list stops reading at this count, so later lines of a longer list are ignored.
const int kMaxWords = 1024;
const int kMaxWordLen = 32;
// vnet_chat_filter_apply gives up on a longer text before it has changed anything.
const int kMaxTextCodePoints = 1024;

// The project's own list: one word per line, "~" marks a word that also
// matches inside longer words.
const char kBuiltinList[] =
    "~fuck\n"
    "~cunt\n"
    "shit\n"
    "shite\n"
    "bitch\n"
    "bastard\n"
    "asshole\n"
    "arsehole\n"
    "dick\n"
    "dickhead\n"
    "wanker\n"
    "twat\n"
    "slut\n"
    "whore\n"
    "prick\n"
    "bollocks\n"
    "motherfucker\n"
    "scheisse\n"
    "merde\n"
    "puta\n";

// One list entry. The first len entries of cp hold folded code points, so they compare directly
// with folded chat text; a plain word needs a boundary on both sides, a substring word does not.
struct Word {
  uint32_t cp[kMaxWordLen];
  int len;
  bool substring;
};

struct FilterState {
  bool loaded = false;
  bool enabled = true;
  std::vector<Word> words;
};

// The function-local static is built on the first call and lives until the process ends; the list
// itself is filled in later by load_list.
FilterState& state() {
  static FilterState s;
  return s;
}

// Decodes one UTF-8 sequence at s (n bytes left); its length, or 0 when it
// is truncated or malformed (overlong forms and surrogates included).
int utf8_decode(const unsigned char* s, size_t n, uint32_t* cp) {
  if (n == 0) return 0;
  unsigned char b = s[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  int len;
  // min is the smallest value that needs this length. The bytes C0 80 decode to 0, which is below
  // 0x80, so they are refused as overlong.
  uint32_t v, min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, v = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, v = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, v = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop so that no continuation byte is read past the n bytes given.
  if (n < size_t(len)) return 0;
  for (int i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
    v = (v << 6) | (s[i] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Returns the byte count and writes no terminator. The value is not checked here: the caller
// passes code points that utf8_decode accepted, or '*'.
int utf8_encode(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}

// Lowers capitals and turns look-alike digits and signs into letters, so "$h1t" folds to "shit". A
// sign mapped here no longer counts as a separator once folded, so it can start or continue a
// match.
uint32_t fold_ascii(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  switch (c) {
    case '!':
    case '1':
      return 'i';
    case '$':
    case '5':
      return 's';
    case '+':
    case '7':
      return 't';
    case '0':
      return 'o';
    case '3':
      return 'e';
    case '4':
    case '@':
      return 'a';
    case '|':
      return 'l';
    default:
      return c;
  }
}

// Base letters of U+00C0..U+00FF ('=' keeps the code point: x and the sign).
const char kLatin1Base[] = "aaaaaaaceeeeiiiidnooooo=ouuuuytsaaaaaaaceeeeiiiidnooooo=ouuuuyty";
// Base letters of U+0100..U+017F.
const char kLatinExtABase[] =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiiijjjjkkkllllllllllnnnnnnnnnoooooooorrrrrrsssssssstttttt"
    "uuuuuuuuuuuuwwyyyzzzzzzs";
// 64 letters and the terminating zero. The tables are indexed by offset from the start of their
// range, so a missing letter would shift the rest.
static_assert(sizeof kLatin1Base == 65, "one letter per Latin-1 code point");
static_assert(sizeof kLatinExtABase == 129, "one letter per Latin Extended-A code point");

// Maps a code point to the form used for comparing. List words and chat text both pass through
// here, so a change affects both sides alike. One code point gives exactly one, which keeps typed
// and folded arrays in step.
uint32_t fold(uint32_t c) {
  if (c < 0x80) return fold_ascii(c);
  if (c >= 0xC0 && c <= 0xFF) {
    // U+00C9 has index 9, which holds 'e'.
    char b = kLatin1Base[c - 0xC0];
    return b == '=' ? c : uint32_t(b);
  }
  if (c >= 0x100 && c <= 0x17F) return uint32_t(kLatinExtABase[c - 0x100]);
  // Greek and Cyrillic capitals in these ranges sit 32 below their small letters: U+0410 becomes
  // U+0430.
  if ((c >= 0x391 && c <= 0x3A9) || (c >= 0x410 && c <= 0x42F)) return c + 32;
  switch (c) {
    case 0x386:
    case 0x3AC:
      return 0x3B1;
    case 0x388:
    case 0x3AD:
      return 0x3B5;
    case 0x389:
    case 0x3AE:
      return 0x3B7;
    case 0x38A:
    case 0x3AF:
      return 0x3B9;
    case 0x38C:
    case 0x3CC:
      return 0x3BF;
    case 0x38E:
    case 0x3CD:
      return 0x3C5;
    case 0x38F:
    case 0x3CE:
      return 0x3C9;
    // Final sigma compares equal to the ordinary small sigma.
    case 0x3C2:
      return 0x3C3;
    case 0x401:
    case 0x451:
      return 0x435;
    case 0x404:
      return 0x454;
    case 0x406:
      return 0x456;
    case 0x407:
      return 0x457;
    case 0x490:
      return 0x491;
    case 0x20AC:
      return 'e';
    default:
      break;
  }
  // Full-width forms sit 0xFEE0 above ASCII. They go through fold_ascii as well, so U+FF11 becomes
  // '1' and then 'i'.
  if (c >= 0xFF01 && c <= 0xFF20) return fold_ascii(c - 0xFEE0);
  if (c >= 0xFF21 && c <= 0xFF3A) return c - 0xFF21 + 'a';
  if (c >= 0xFF3B && c <= 0xFF5E) return c - 0xFEE0 == '|' ? 'l' : c - 0xFEE0;
  return c;
}

// Non-ASCII spaces and punctuation. Shared by the separator test on folded code points and the
// boundary test on typed ones.
bool wide_gap(uint32_t c) {
  return c == 0xA0 || c == 0xA1 || c == 0xB7 || c == 0xBF || (c >= 0x2000 && c <= 0x206F) ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF0F);
}

// Judged on the folded code point.
bool is_separator(uint32_t f) { return f <= 0x60 || (f >= 0x7B && f <= 0x7F) || wide_gap(f); }

// Judged on the code point as typed.
bool is_boundary(uint32_t c) { return (c < 0x80 && !(c >= 'a' && c <= 'z')) || wide_gap(c); }

// Characters that match_word may step over between two letters of a word. Tested on the typed code
// point, because folding would turn some signs into letters.
bool is_inner_separator(uint32_t c) {
  return c == ' ' || c == 0xA0 || c == '\'' || c == '*' || c == ',' || c == '-' || c == '.' || c == '_' ||
         c == 0x2019;
}

// Replaces the whole list and reads the switch again. Sets loaded itself, so a later loaded_state
// call keeps whatever list was given here.
void load_list(FilterState& s, const char* list) {
  s.words.clear();
  s.loaded = true;
  const char* env = getenv("VNET_CHAT_FILTER");
  // The first character decides: 0, F, f, N or n switches the filter off, while an unset or empty
  // variable leaves it on. strchr also finds the terminating zero, hence the extra test for an
  // empty value.
  s.enabled = !(env && strchr("0FNfn", env[0]) && env[0] != 0);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(list);
  size_t n = strlen(list);
  size_t i = 0;
  while (i < n && int(s.words.size()) < kMaxWords) {
    size_t end = i;
    while (end < n && p[end] != '\n') ++end;
    Word w{};
    size_t k = i;
    // Spaces and carriage returns inside a line do not count.
    while (k < end && (p[k] == ' ' || p[k] == '\r')) ++k;
    if (k < end && p[k] == '~') {
      w.substring = true;
      ++k;
    }
    while (k < end) {
      if (p[k] == ' ' || p[k] == '\r') {
        ++k;
        continue;
      }
      uint32_t cp;
      int len = utf8_decode(p + k, end - k, &cp);
      if (len == 0) {
        ++k;  // a broken byte of a list line is skipped
        continue;
      }
      k += size_t(len);
      // Code points past the 32nd are dropped, so an overlong entry is kept as its first 32.
      if (w.len < kMaxWordLen) w.cp[w.len++] = fold(cp);
    }
    // A blank line or a lone "~" adds nothing, which lets vnet_chat_filter_apply read cp[0] of
    // every stored word.
    if (w.len > 0) s.words.push_back(w);
    // Steps over the newline. After a last line without one, i ends up past n and the loop stops.
    i = end + 1;
  }
}

FilterState& loaded_state() {
  FilterState& s = state();
  if (!s.loaded) load_list(s, kBuiltinList);
  return s;
}

// End of a match of w at a, or -1.
int match_word(const Word& w, const uint32_t* c, const uint32_t* f, int n, int a) {
  int p = a;
  for (int k = 0; k < w.len; ++k) {
    // Words of four or more code points also match when spread out, as in "s.h.i.t"; for shorter
    // ones that would catch too much ordinary text.
    if (k > 0 && w.len >= 4)
      while (p < n && is_inner_separator(c[p])) ++p;
    if (p >= n || f[p] != w.cp[k]) return -1;
    ++p;
    // Extra repeats are taken at the last letter of a run in the word. In "asshole" the first s
    // takes one letter and the second takes the rest, so "asssshole" matches but "ashole" does
    // not.
    if (k == w.len - 1 || w.cp[k + 1] != w.cp[k])
      while (p < n && f[p] == w.cp[k]) ++p;
  }
  return p;
}

// JSON-escapes in (at most in_max bytes) into out, at most limit bytes of
// output; never half an escape and never half a UTF-8 character.
size_t json_escape_into(const char* in, size_t in_max, char* out, size_t limit) {
  size_t take = strnlen(in, in_max);
  size_t o = 0;
  size_t char_start = 0;  // output position of the character being copied
  size_t i = 0;
  for (; i < take; ++i) {
    unsigned char ch = static_cast<unsigned char>(in[i]);
    if ((ch & 0xC0) != 0x80) char_start = o;
    char esc[8];
    size_t len;
    if (ch == '"' || ch == '\\') {
      esc[0] = '\\', esc[1] = char(ch), len = 2;
    } else if (ch == '\n') {
      esc[0] = '\\', esc[1] = 'n', len = 2;
    } else if (ch == '\r') {
      esc[0] = '\\', esc[1] = 'r', len = 2;
    } else if (ch == '\t') {
      esc[0] = '\\', esc[1] = 't', len = 2;
    } else if (ch < 0x20) {
      // Six characters and a zero fit in esc; the zero is not copied.
      snprintf(esc, sizeof esc, "\\u%04x", ch);
      len = 6;
    } else {
      esc[0] = char(ch), len = 1;
    }
    // Tested for the whole escape before copying, so a cut falls between escapes.
    if (o + len > limit) break;
    memcpy(out + o, esc, len);
    o += len;
  }
  // Cut inside a character (by the output limit or the input limit): drop
  // the part of it already copied.
  if (i < strlen(in) && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) o = char_start;
  return o;
}

// Appends to a caller's buffer and keeps it zero-terminated. The first piece that does not fit
// clears ok and later calls do nothing, so the caller can check once at the end.
struct Writer {
  char* buf;
  size_t size;
  size_t len = 0;
  bool ok = true;
  void raw(const char* s) {
    size_t n = strlen(s);
    // Using >= reserves a byte for the terminating zero.
    if (!ok || len + n >= size) {
      ok = false;
      return;
    }
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = 0;
  }
  // A quoted, escaped string: at most in_max input bytes, out_max escaped.
  void str(const char* s, size_t in_max, size_t out_max) {
    char tmp[1024];
    size_t n = json_escape_into(s ? s : "", in_max, tmp, out_max < sizeof tmp - 1 ? out_max : sizeof tmp - 1);
    tmp[n] = 0;
    raw("\"");
    raw(tmp);
    raw("\"");
  }
};

}  // namespace

int vnet_chat_filter_apply(char* text, size_t size) {
  if (!text || size == 0) return 0;
  FilterState& s = loaded_state();
  if (!s.enabled || s.words.empty()) return 0;
  size_t bytes = strnlen(text, size);
  // No terminator within size bytes means the text is left alone.
  if (bytes == 0 || bytes == size) return 0;
  std::vector<uint32_t> c, f;
  c.reserve(64);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < bytes;) {
    if (int(c.size()) >= kMaxTextCodePoints) return 0;
    uint32_t cp;
    int len = utf8_decode(p + i, bytes - i, &cp);
    if (len == 0) return 0;
    c.push_back(cp);
    i += size_t(len);
  }
  int n = int(c.size());
  // c keeps the text as typed for boundaries and output, f the folded form for comparing; both use
  // the same index.
  f.resize(c.size());
  for (int i = 0; i < n; ++i) f[i] = fold(c[i]);

  int matches = 0;
  int a = 0;
  while (a < n) {
    if (is_separator(f[a])) {
      ++a;
      continue;
    }
    int best = -1;
    for (const Word& w : s.words) {
      if (w.cp[0] != f[a]) continue;
      if (!w.substring && a > 0 && !is_boundary(c[a - 1])) continue;
      int e = match_word(w, c.data(), f.data(), n, a);
      if (e < 0) continue;
      if (!w.substring && e < n && !is_boundary(c[e])) continue;
      // The longest match wins, whatever the list order. For "dick head", "dick" ends at 4 and
      // "dickhead" at 9, so the whole phrase is masked as one match.
      if (e > best) best = e;
    }
    if (best > a) {
      // Separators inside the match are masked too. The stars also act as a boundary for what
      // follows: in "fuckshit" the second word is then masked as well.
      for (int i = a; i < best; ++i) c[i] = '*';
      ++matches;
      a = best;
    } else {
      ++a;
    }
  }
  if (matches == 0) return 0;
  // Writing back in place cannot outgrow the old text: a star takes one byte, and untouched code
  // points encode to the length they had.
  size_t o = 0;
  for (int i = 0; i < n; ++i) {
    char enc[4];
    int len = utf8_encode(c[i], enc);
    if (o + size_t(len) + 1 > size) break;
    memcpy(text + o, enc, size_t(len));
    o += size_t(len);
  }
  text[o] = 0;
  return matches;
}

int vnet_chat_filter_copy(const char* source, char* dest, size_t size) {
  if (!dest || size == 0) return 0;
  if (!source) source = "";
  // Leaves room for the zero that vnet_chat_filter_apply looks for.
  size_t n = strnlen(source, size - 1);
  memcpy(dest, source, n);
  dest[n] = 0;
  return vnet_chat_filter_apply(dest, size);
}

bool vnet_chat_filter_enabled() {
  FilterState& s = loaded_state();
  return s.enabled && !s.words.empty();
}

int vnet_chat_filter_word_count() { return int(loaded_state().words.size()); }

// Goes to state() directly, so the built-in list is not loaded first just to be replaced.
void vnet_chat_filter_test_load(const char* list) { load_list(state(), list ? list : kBuiltinList); }

int vnet_chat_report_build(char* buffer, size_t size, const char* const* mids, int count, const char* reason,
                           const char* note, const VNetChatReportContext* context) {
  if (!buffer || size < 64 || !mids || count <= 0) return 0;
  // Ids after the sixteenth are ignored, even when earlier ones are empty.
  int limit = count < 16 ? count : 16;
  bool any = false;
  for (int i = 0; i < limit; ++i) any = any || (mids[i] && mids[i][0]);
  if (!any) return 0;
  const size_t kText = 1023;
  // Without a context the six pointers stay null, and Writer::str writes them as empty strings.
  VNetChatReportContext ctx{};
  if (context) ctx = *context;
  Writer w{buffer, size};
  buffer[0] = 0;
  w.raw("{\"op\":\"chat_report\",\"v\":1,\"reason\":");
  w.str(reason && reason[0] ? reason : "other", SIZE_MAX, kText);
  w.raw(",\"note\":");
  // The note is limited to 500 bytes before escaping; the other limit applies to the escaped text.
  w.str(note, 500, kText);
  const char* names[6] = {"game", "game_version", "platform", "server", "lobby", "scope"};
  const char* values[6] = {ctx.game, ctx.game_version, ctx.platform, ctx.server, ctx.lobby, ctx.scope};
  for (int i = 0; i < 6; ++i) {
    w.raw(",\"");
    w.raw(names[i]);
    w.raw("\":");
    w.str(values[i], SIZE_MAX, kText);
  }
  w.raw(",\"mids\":[");
  bool first = true;
  for (int i = 0; i < limit; ++i) {
    // Skipped ids leave no stray comma, because first changes only when an id is written: null,
    // "a", "b" gives ["a","b"].
    if (!mids[i] || !mids[i][0]) continue;
    if (!first) w.raw(",");
    first = false;
    w.str(mids[i], SIZE_MAX, 95);
  }
  w.raw("]}");
  // One piece that did not fit spoils the message, so the buffer is emptied rather than left with
  // cut JSON.
  if (!w.ok) {
    buffer[0] = 0;
    return 0;
  }
  return int(w.len);
}
