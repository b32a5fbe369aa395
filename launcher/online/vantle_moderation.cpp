// The moderation list: the ignored and blocked accounts of the player.
// State: the entries in file order (at most 512, allocated on first use),
// the file's path and whether a load has happened. Invariants: every id is
// 1..39 characters without blanks, control characters or the file's
// separators ('=', ';', '[', ']', '#'), so a reload gives back the same
// entries and the ';'-joined blocked list stays parseable; names are at most
// 63 characters with no control characters; levels are never 0.
#include "launcher/online/vantle_moderation.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/atomic_file.h"

namespace {

constexpr size_t kMaxEntries = 512;
constexpr size_t kIdMax = 39;
constexpr size_t kNameMax = 63;
constexpr size_t kMaxFileBytes = 4u << 20;

struct Entry {
  std::string id, name;
  int level = 0;
};

std::vector<Entry>* s_entries = nullptr;
std::string s_path;
bool s_loaded = false;

std::vector<Entry>& entries() {
  if (!s_entries) s_entries = new std::vector<Entry>();
  return *s_entries;
}

const char kHeader[] =
    "# Players you have chosen not to hear from, or not to meet.\n#\n# The key on the left is an opaque account id "
    "from the lobby server.\n# The name on the right is only a LABEL, so this file is readable --\n# it is never "
    "matched on, and it is whatever the player was last\n# called. Renaming does not escape this list, and nobody "
    "inherits an\n# entry by taking a name.\n#\n#   [ignored]  their chat is hidden\n#   [blocked]  hidden "
    "everywhere, and the matchmaker is asked not to\n#              pair you\n#\n# Written by the launcher; safe to "
    "edit by hand while it is closed.\n";
static_assert(sizeof kHeader - 1 == 561, "the file's header is 561 bytes");

bool id_ok(const std::string& id) {
  if (id.empty() || id.size() > kIdMax) return false;
  for (unsigned char c : id)
    if (c <= 0x20 || c == 0x7F || c == '=' || c == ';' || c == '[' || c == ']' || c == '#') return false;
  return true;
}

// A label without line breaks or other control characters, cut to 63 bytes
// and without blanks at its ends (which the reader would trim: the file
// must read back as the list that wrote it).
std::string clean_name(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (out.size() >= kNameMax) break;
    if (c < 0x20 || c == 0x7F) continue;
    out.push_back(static_cast<char>(c));
  }
  const size_t a = out.find_first_not_of(' ');
  if (a == std::string::npos) return std::string();
  return out.substr(a, out.find_last_not_of(' ') - a + 1);
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

void parse(const std::string& text) {
  std::vector<Entry>& list = entries();
  int section = 0;
  size_t pos = 0;
  while (pos < text.size() && list.size() < kMaxEntries) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // Lines are taken in pieces of at most 511 bytes; the rest of a longer
    // line is read as lines of its own.
    size_t len = end - pos;
    size_t next = end + 1;
    if (len > 511) {
      len = 511;
      next = pos + 511;
    }
    const std::string line = trim(text.substr(pos, len));
    pos = next;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line == "[ignored]" ? 1 : line == "[blocked]" ? 2 : 0;
      continue;
    }
    if (!section) continue;
    const size_t eq = line.find('=');
    const std::string id = trim(eq == std::string::npos ? line : line.substr(0, eq));
    const std::string name = eq == std::string::npos ? std::string() : trim(line.substr(eq + 1));
    if (!id_ok(id)) continue;
    list.push_back(Entry{id, clean_name(name), section});
  }
}

int find(const char* id) {
  if (!id || !*id) return -1;
  const std::vector<Entry>& list = entries();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].id == id) return static_cast<int>(i);
  return -1;
}

void copy_out(const std::string& s, char* out, size_t size) {
  if (!out || !size) return;
  const size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(out, s.data(), n);
  out[n] = '\0';
}

void save_after_change() { (void)vantle_moderation_save(); }

}  // namespace

extern "C" {

void vantle_moderation_load(const char* dir) {
  entries().clear();
  s_loaded = true;
  s_path = std::string(dir && *dir ? dir : ".") + "/moderation.ini";
  std::string text;
  if (!TarnwheelV4::read_small_file(s_path, text, kMaxFileBytes)) return;
  parse(text);
}

int vantle_moderation_save(void) {
  if (!s_loaded) return -1;
  std::string text(kHeader, sizeof kHeader - 1);
  for (int level : {1, 2}) {
    bool any = false;
    for (const Entry& e : entries()) {
      if (e.level != level) continue;
      if (!any) text += level == 1 ? "\n[ignored]\n" : "\n[blocked]\n";
      any = true;
      text += e.id + " = " + e.name + "\n";
    }
  }
  std::string error;
  if (!TarnwheelV4::write_file_atomically(s_path, text, &error)) {
    fprintf(stderr, "moderation: cannot write %s: %s\n", s_path.c_str(), error.c_str());
    fflush(stderr);
    return -1;
  }
  return 0;
}

int vantle_moderation_level(const char* id) {
  const int i = find(id);
  return i < 0 ? 0 : entries()[static_cast<size_t>(i)].level;
}

int vantle_moderation_is_ignored(const char* id) { return vantle_moderation_level(id) != 0; }
int vantle_moderation_is_blocked(const char* id) { return vantle_moderation_level(id) == 2; }

void vantle_moderation_set(const char* id, const char* name, int level) {
  if (!id || !*id) return;
  std::vector<Entry>& list = entries();
  const int i = find(id);
  if (i >= 0) {
    Entry& e = list[static_cast<size_t>(i)];
    if (level != 0) {
      if (name && *name) e.name = clean_name(name);
      e.level = level;
    } else {
      e = list.back();
      list.pop_back();
    }
    save_after_change();
    return;
  }
  if (level == 0 || list.size() >= kMaxEntries) return;
  std::string key(id);
  if (key.size() > kIdMax) key.resize(kIdMax);
  if (!id_ok(key)) return;
  list.push_back(Entry{key, name ? clean_name(name) : std::string(), level});
  save_after_change();
}

int vantle_moderation_count(void) { return static_cast<int>(entries().size()); }

int vantle_moderation_get(int i, char* id, size_t id_size, char* name, size_t name_size, int* level) {
  const std::vector<Entry>& list = entries();
  if (i < 0 || static_cast<size_t>(i) >= list.size()) return 0;
  const Entry& e = list[static_cast<size_t>(i)];
  copy_out(e.id, id, id_size);
  copy_out(e.name, name, name_size);
  if (level) *level = e.level;
  return 1;
}

int vantle_moderation_blocked_list(char* out, size_t size) {
  size_t total = 0, used = 0;
  bool full = false;
  if (out && size) out[0] = '\0';
  for (const Entry& e : entries()) {
    if (e.level != 2) continue;
    const size_t add = e.id.size() + (total ? 1 : 0);
    if (out && size && !full) {
      if (used + add + 1 <= size) {
        if (used) out[used++] = ';';
        memcpy(out + used, e.id.data(), e.id.size());
        used += e.id.size();
        out[used] = '\0';
      } else {
        full = true;
      }
    }
    total += add;
  }
  return static_cast<int>(total);
}

}  // extern "C"
