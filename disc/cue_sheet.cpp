// Cue sheet parser: FILE, TRACK and INDEX lines into the sheet model, with a
// case-insensitive fallback when a named file is not found as written. No
// state; bad lines are skipped and parsing never throws.
#include "disc/cue_sheet.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <system_error>

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

bool equal_ci(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// A tiny cursor over one line, scanning numbers the way "%d" does (leading
// blanks, optional sign, digits) but refusing values outside int range.
struct Scan {
  const std::string& s;
  size_t pos = 0;

  void skip_blanks() {
    while (pos < s.size() && is_blank(s[pos])) ++pos;
  }
  bool literal(const char* word) {
    const size_t n = std::strlen(word);
    if (s.compare(pos, n, word) != 0) return false;
    pos += n;
    return true;
  }
  bool number(int32_t* out) {
    skip_blanks();
    bool neg = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) neg = s[pos++] == '-';
    if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos]))) return false;
    int64_t v = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      v = v * 10 + (s[pos++] - '0');
      if (v > int64_t(INT_MAX) + 1) return false;
    }
    if (neg) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    *out = int32_t(v);
    return true;
  }
  std::string word() {
    skip_blanks();
    const size_t start = pos;
    while (pos < s.size() && !is_blank(s[pos])) ++pos;
    return s.substr(start, pos - start);
  }
};

std::string upper(const std::string& s) {
  std::string u = s;
  for (auto& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool CueSheet::usable() const {
  if (!ok || files.empty()) return false;
  for (const auto& f : files)
    if (!f.binary || !f.present) return false;
  return true;
}

bool CueSheet::has_non_binary_file() const {
  for (const auto& f : files)
    if (!f.binary) return true;
  return false;
}

uint64_t CueSheet::data_file_index() const {
  for (const auto& t : tracks)
    if (!t.audio && t.file_index < files.size()) return t.file_index;
  return 0;
}

bool path_has_extension_ci(const fs::path& path, const std::string& ext) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return equal_ci(name.substr(dot), ext);
}

fs::path resolve_cue_relative_file(const fs::path& dir, const std::string& name) {
  std::string fixed = name;
  for (auto& c : fixed)
    if (c == '\\') c = '/';
  const fs::path given(fixed);
  const fs::path joined = given.has_root_directory() ? given : dir / given;
  std::error_code ec;
  if (fs::exists(joined, ec)) return joined;
  // Sheets written on case-insensitive systems often differ from the real
  // file name only in case.
  const fs::path parent = joined.parent_path();
  ec.clear();
  if (!parent.empty() && fs::is_directory(parent, ec)) {
    const std::string want = joined.filename().string();
    fs::directory_iterator it(parent, ec), end;
    while (!ec && it != end) {
      if (equal_ci(it->path().filename().string(), want)) return it->path();
      it.increment(ec);
    }
  }
  return joined;
}

// Real sheets are a few kilobytes; anything this large is not one, and its
// lines are not worth holding in memory.
constexpr uintmax_t kMaxSheetBytes = 4u << 20;

CueSheet parse_cue_sheet(const fs::path& sheet_path) {
  CueSheet sheet;
  // Only a regular file is read: opening a FIFO would block the caller.
  std::error_code ec;
  if (!fs::is_regular_file(sheet_path, ec)) return sheet;
  const uintmax_t size = fs::file_size(sheet_path, ec);
  if (ec || size > kMaxSheetBytes) return sheet;
  std::ifstream in(sheet_path, std::ios::binary);
  if (!in) return sheet;
  sheet.ok = true;
  const fs::path base = sheet_path.parent_path();

  int32_t track = 0;  // 0: no current track
  bool track_audio = false;
  uint32_t track_sector_bytes = 0;
  int32_t pending_index0 = 0;
  bool has_index0 = false;

  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string up = upper(line);

    // A FILE line is one whose first word is FILE; other commands (TITLE
    // "Profile") may contain those letters and must not end the track.
    Scan first{up};
    const std::string keyword = first.word();
    if (keyword == "FILE") {
      size_t q = first.pos;
      std::string name, type;
      bool accepted = false;
      const size_t open_quote = line.find('"', q);
      if (open_quote != std::string::npos) {
        const size_t close_quote = line.find('"', open_quote + 1);
        if (close_quote != std::string::npos && close_quote > open_quote + 1) {
          name = line.substr(open_quote + 1, close_quote - open_quote - 1);
          Scan rest{line, close_quote + 1};
          type = rest.word();
          accepted = true;
        }
      } else {
        Scan rest{line, q};
        name = rest.word();
        if (!name.empty()) {
          type = rest.word();
          accepted = true;
        }
      }
      if (accepted) {
        CueFileRef f;
        f.name = name;
        f.binary = upper(type) == "BINARY";
        f.path = resolve_cue_relative_file(base, name);
        f.present = regular_file(f.path);
        sheet.files.push_back(std::move(f));
      }
      track = 0;
      has_index0 = false;
      pending_index0 = 0;
      continue;
    }

    Scan sc{up};
    sc.skip_blanks();
    if (sc.literal("TRACK")) {
      int32_t num = 0;
      if (sc.number(&num)) {
        std::string type = sc.word();
        if (!type.empty()) {
          if (type.size() > 31) type.resize(31);
          track = num;
          track_audio = type.find("AUDIO") != std::string::npos;
          // The mode names the sector size after a slash (MODE1/2048,
          // MODE2/2352); audio sectors are always 2352 bytes.
          track_sector_bytes = track_audio ? 2352 : 0;
          const size_t slash = type.find('/');
          if (slash != std::string::npos) {
            uint32_t bytes = 0;
            for (size_t i = slash + 1; i < type.size() && bytes < 100000; ++i) {
              if (type[i] < '0' || type[i] > '9') {
                bytes = 0;
                break;
              }
              bytes = bytes * 10 + uint32_t(type[i] - '0');
            }
            if (bytes != 0) track_sector_bytes = bytes;
          }
          has_index0 = false;
          pending_index0 = 0;
          continue;
        }
      }
    }

    Scan ix{up};
    ix.skip_blanks();
    if (ix.literal("INDEX")) {
      int32_t idx = 0, mm = 0, ss = 0, ff = 0;
      if (!ix.number(&idx) || !ix.number(&mm) || !ix.literal(":") || !ix.number(&ss) || !ix.literal(":") ||
          !ix.number(&ff))
        continue;
      if (track <= 0 || sheet.files.empty()) continue;
      // Times outside mm:ss:ff ranges are typing errors, not positions.
      if (idx < 0 || mm < 0 || ss < 0 || ff < 0 || ss >= 60 || ff >= 75) continue;
      const int64_t sectors = (int64_t(mm) * 60 + ss) * 75 + ff;
      if (sectors > INT32_MAX) continue;
      if (idx == 0) {
        pending_index0 = int32_t(sectors);
        has_index0 = true;
      } else if (idx == 1) {
        CueTrackRef t;
        t.number = track;
        t.audio = track_audio;
        t.file_index = sheet.files.size() - 1;
        t.index1 = int32_t(sectors);
        t.index0 = pending_index0;
        t.has_index0 = has_index0;
        t.sector_bytes = track_sector_bytes;
        sheet.tracks.push_back(t);
        track = 0;
      }
    }
  }
  return sheet;
}

}  // namespace TarnwheelV4
