// Whole-file reading for the binding stores and the one-key INI writer.
// No state: every call reads the file afresh and replaces it through a
// temporary file, so a crash or a full disk never leaves half a file.
#include "launcher/bindings/launcher_ini.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "config/atomic_file.h"

namespace {

// 16u << 20 is 16,777,216 bytes. A larger file comes back as unreadable, not missing, so callers
// do not replace it.
constexpr size_t kMaxFile = 16u << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Only A to Z are folded, independent of the locale; bytes of non-ASCII characters pass through
// unchanged and must match exactly.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// The file cut into lines at LF, one CR before each LF (or at the very end)
// removed; text after the last LF counts only when there is some.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final LF adds no empty line, so writing the lines back does not grow the file:
  // "a\r\n\r\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    const size_t end = lf == std::string::npos ? text.size() : lf;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

// The name is a view into the line, valid only while that string lives unchanged. Text after "]"
// is ignored, and without a "]" the rest of the line is the name.
bool is_header(const std::string& line, std::string_view* name) {
  const size_t i = skip_blanks(line, 0);
  if (i >= line.size() || line[i] != '[') return false;
  const std::string_view rest = std::string_view(line).substr(i + 1);
  *name = rest.substr(0, rest.find(']'));
  return true;
}

// "key", optional blanks, "=" from position i, the key compared without case.
bool key_then_equals(std::string_view line, size_t i, std::string_view key) {
  // i must not exceed line.size(), or the unsigned subtraction wraps; skip_blanks keeps to that.
  // Requiring "=" after the key stops "Up" from matching "Upper = 1".
  if (line.size() - i < key.size() || !equal_nocase(line.substr(i, key.size()), key)) return false;
  i = skip_blanks(line, i + key.size());
  return i < line.size() && line[i] == '=';
}

bool live_key(std::string_view line, std::string_view key) {
  const size_t i = skip_blanks(line, 0);
  if (i < line.size() && (line[i] == '#' || line[i] == ';')) return false;
  return key_then_equals(line, i, key);
}

// Accepts "# key = value" so that a commented default can be turned into the live setting in
// place. Lines starting with ";" are never taken over.
bool commented_key(std::string_view line, std::string_view key) {
  size_t i = skip_blanks(line, 0);
  if (i < line.size() && line[i] == ';') return false;
  if (i < line.size() && line[i] == '#') i = skip_blanks(line, i + 1);
  return key_then_equals(line, i, key);
}

}  // namespace

LauncherFileRead launcher_file_read(const char* path, std::string& out) {
  out.clear();
  if (!path || !*path) return LauncherFileRead::missing;
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // Absence is settled before reading, so a read that fails afterwards means a file that must not
  // be overwritten with defaults.
  if (st.type() == std::filesystem::file_type::not_found) return LauncherFileRead::missing;
  if (!TarnwheelV4::read_small_file(path, out, kMaxFile)) {
    out.clear();
    return LauncherFileRead::unreadable;
  }
  return LauncherFileRead::ok;
}

// The views point into the caller's text, which must outlive them. A CR before the LF stays in the
// line.
std::vector<std::string_view> launcher_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    // Only the stored view is cut; start still moves past the LF, so a 300-byte line yields its
    // first 255 bytes and the next view begins at the next real line.
    lines.push_back(text.substr(start, std::min<size_t>(end - start, 255)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

bool launcher_file_lines(const char* path, std::vector<std::string>& lines) {
  lines.clear();
  std::string text;
  // A missing file passes as zero lines, which lets a writer create it.
  if (launcher_file_read(path, text) == LauncherFileRead::unreadable) return false;
  lines = split_lines(text);
  return true;
}

bool launcher_file_write_lines(const char* path, const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return TarnwheelV4::write_file_atomically(path, out);
}

// Unlike live_key, the case must match exactly.
bool launcher_line_sets(std::string_view line, std::string_view key) {
  const size_t i = skip_blanks(line, 0);
  if (line.size() - i < key.size() || line.substr(i, key.size()) != key) return false;
  const size_t j = skip_blanks(line, i + key.size());
  return j < line.size() && line[j] == '=';
}

extern "C" {

char* read_whole(const char* path, size_t* len) {
  if (len) *len = 0;
  std::string data;
  if (launcher_file_read(path, data) != LauncherFileRead::ok) return nullptr;
  // malloc pairs with the caller's free(). The extra byte holds the NUL and makes an empty file a
  // valid "" of length 0, distinct from null.
  char* buf = static_cast<char*>(malloc(data.size() + 1));
  if (!buf) return nullptr;
  memcpy(buf, data.data(), data.size());
  buf[data.size()] = '\0';
  if (len) *len = data.size();
  return buf;
}

void launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value) {
  if (!path || !*path || !section || !key) return;
  std::vector<std::string> lines;
  if (!launcher_file_lines(path, lines)) return;

  char new_line[768];
  snprintf(new_line, sizeof new_line, "%s = %s", key, value ? value : "");
  char header[96];
  snprintf(header, sizeof header, "[%s]", section);
  const std::string_view want_section = section;
  const std::string_view want_key = key;

  // lines.size() stands for "section not found". The first matching header wins; later sections of
  // the same name are not searched.
  size_t head = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (is_header(lines[i], &name) && equal_nocase(name, want_section)) {
      head = i;
      break;
    }
  }
  if (head < lines.size()) {
    size_t end = head + 1;
    std::string_view name;
    while (end < lines.size() && !is_header(lines[end], &name)) ++end;
    // hit == end means not found yet. The live pass runs first, so a commented sample above an
    // active key is left alone.
    size_t hit = end;
    for (size_t i = head + 1; i < end && hit == end; ++i)
      if (live_key(lines[i], want_key)) hit = i;
    for (size_t i = head + 1; i < end && hit == end; ++i)
      if (commented_key(lines[i], want_key)) hit = i;
    if (hit != end) {
      lines[hit] = new_line;
    } else {
      // A new key goes after the section's last non-blank line, keeping the gap before the next
      // header: for "[A]", "x = 1", "", "[B]", after is 1 and the key lands at index 2.
      size_t after = head;
      for (size_t i = head + 1; i < end; ++i)
        if (skip_blanks(lines[i], 0) < lines[i].size()) after = i;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after + 1), new_line);
    }
  } else {
    // Separates the new section with one blank line, unless the file is empty or already ends in
    // one.
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.emplace_back(header);
    lines.emplace_back(new_line);
  }

  // A failed write keeps the old file; the writer reports nothing.
  launcher_file_write_lines(path, lines);
}

}  // extern "C"
