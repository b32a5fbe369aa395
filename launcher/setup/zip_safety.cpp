// ZIP entry name and link rules: a lexical walk over the components of a
// name, shared by every unpacker of outside archives. See zip_safety.h.
#include "launcher/setup/zip_safety.h"

#include <vector>

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

ZipNameKind worse(ZipNameKind a, ZipNameKind b) { return a < b ? b : a; }

// Walks the components of `text` on top of those already in `stack` (the
// folder a relative name starts from), cancelling ".." and dropping "." and
// empty components. Returns escapes as soon as a ".." has nothing left to
// cancel.
ZipNameKind walk(std::string_view text, std::vector<std::string_view>& stack) {
  ZipNameKind kind = ZipNameKind::plain;
  bool ends_open = false;  // the last component left the name ending in a separator
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    const bool last = end == text.size();
    if (part.empty() || part == ".") {
      kind = worse(kind, ZipNameKind::redundant);
      if (last) ends_open = true;
    } else if (part == "..") {
      if (stack.empty()) return ZipNameKind::escapes;
      stack.pop_back();
      kind = worse(kind, ZipNameKind::cancelled);
      if (last) ends_open = true;
    } else {
      stack.push_back(part);
    }
    start = end + 1;
  }
  if (stack.empty()) return ZipNameKind::empty;
  if (ends_open) return ZipNameKind::trailing;
  return kind;
}

ZipNameKind prefix_kind(std::string_view name) {
  if (name.empty()) return ZipNameKind::empty;
  if (name.find('\0') != std::string_view::npos) return ZipNameKind::nul;
  if (is_separator(name.front())) return ZipNameKind::absolute;
  if (name.size() >= 2 && ascii_letter(name[0]) && name[1] == ':') return ZipNameKind::drive;
  return ZipNameKind::plain;
}

}  // namespace

ZipNameKind zip_name_kind(std::string_view name) {
  const ZipNameKind prefix = prefix_kind(name);
  if (prefix != ZipNameKind::plain) return prefix;
  std::vector<std::string_view> stack;
  return walk(name, stack);
}

bool zip_name_stays_inside(ZipNameKind kind) {
  return kind == ZipNameKind::plain || kind == ZipNameKind::redundant ||
         kind == ZipNameKind::cancelled;
}

std::string zip_name_normal(std::string_view name) {
  std::vector<std::string_view> stack;
  walk(name, stack);
  std::string out;
  for (std::string_view part : stack) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool zip_attributes_are_link(uint32_t external_attributes) {
  return ((external_attributes >> 16) & 0xF000u) == 0xA000u;
}

uint32_t zip_attributes_permissions(uint32_t external_attributes) {
  return (external_attributes >> 16) & 0xFFFu;
}

bool zip_link_stays_inside(std::string_view entry_name, std::string_view target) {
  if (!zip_name_stays_inside(zip_name_kind(entry_name))) return false;
  if (prefix_kind(target) != ZipNameKind::plain) return false;
  std::vector<std::string_view> stack;
  walk(entry_name, stack);
  stack.pop_back();                 // the link itself: its target starts from its folder
  const ZipNameKind kind = walk(target, stack);
  // The folder itself ("." from the top) or a folder given with a trailing
  // separator are still inside.
  return kind != ZipNameKind::escapes;
}
