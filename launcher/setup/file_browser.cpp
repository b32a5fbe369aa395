// File requests of the launcher pages and the launcher's own file browser:
// the desktop's dialog first, the browser when none can run or when the
// environment asks for it; either way the chosen path reaches the model by
// the request's kind.
// State: g_rom_picker (one browser; its folder, file, patterns and label are
// wiped by each opening; `kind` outlives closing because a native answer is
// applied by it), g_disc_slot_target (-1 none), g_pick_buf, the native
// dialog's answer, and g_listing, the rows of the last listing.
// Invariant: every text field stays terminated. UI thread.
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "launcher/shell/launcher_files.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/model/lm_util.h"
#include "launcher/setup/setup_pages.h"
#include "launcher/theme/launcher_widgets.h"

BuiltinRomPicker g_rom_picker;
int g_disc_slot_target = -1;

namespace {

char g_pick_buf[512];
// The browser's rows, kept between frames so relisting reuses their strings.
std::vector<PickerEntry> g_listing;

const char* const kBiosPatterns[] = {"*.bin", "*.rom"};

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

bool is_regular_file(const char* path) {
  struct stat st;
  return path && path[0] && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const char* path) {
  struct stat st;
  return path && path[0] && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string file_name(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string current_folder() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

void go_to(const std::string& dir) {
  safe_copy(g_rom_picker.dir, dir.c_str());
  g_rom_picker.selected[0] = '\0';
  g_rom_picker.message[0] = '\0';
}

}  // namespace

namespace setup_pages {

namespace {

// The match on a lower-cased name against lower-cased patterns.
bool matches_lowered(const char* name, size_t len, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  for (const std::string& p : patterns) {
    if (p.empty() || p == "*" || p == "*.*") return true;
    if (p[0] == '*') {
      const size_t tail = p.size() - 1;
      // The last byte turns most names away before the full compare.
      if (len >= tail && name[len - 1] == p.back() && memcmp(name + len - tail, p.data() + 1, tail) == 0)
        return true;
    } else if (p.size() == len && memcmp(p.data(), name, len) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> lowered(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const std::string& p : patterns) out.push_back(lower(p));
  return out;
}

}  // namespace

bool pattern_matches(const char* path, const std::vector<std::string>& patterns) {
  const std::string name = lower(file_name(path ? path : ""));
  return matches_lowered(name.data(), name.size(), lowered(patterns));
}

bool entry_before(const PickerEntry& a, const PickerEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  // Byte order of the lower-cased names; a prefix sorts first.
  return lower(file_name(a.path)) < lower(file_name(b.path));
}

bool list_folder(const char* dir, const std::vector<std::string>& patterns, std::vector<PickerEntry>* out) {
  if (!dir || !dir[0]) {
    out->clear();
    return false;
  }
  const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    out->clear();
    return false;
  }
  const std::vector<std::string> pats = lowered(patterns);
  // The browser lists its folder in every frame, so the kept names go into one
  // arena (each name followed by its lower-cased key) and the sort moves small
  // records whose first 16 key bytes, big-endian, decide most comparisons.
  struct Kept {
    uint64_t head0, head1;  // key bytes 0-7 and 8-15, zero-padded
    uint32_t at;            // the name's offset in the arena; its key follows it
    uint32_t len;           // bit 31: a folder
  };
  constexpr uint32_t kDirBit = 0x80000000u;
  // All kept between calls: a large folder listed each frame then costs no
  // fresh allocation (and no page faults) after the first. The directory is
  // read in large blocks straight from the kernel: a 10,000-entry folder
  // comes in a handful of calls instead of one per 32 KB.
  static thread_local std::string arena;
  static thread_local std::vector<Kept> kept;
  static thread_local std::vector<char> block;
  if (block.empty()) block.resize(256 * 1024);
  arena.clear();
  kept.clear();
  char key[256];
  bool read_ok = true;
  for (;;) {
    const ssize_t got = getdents64(dfd, block.data(), block.size());
    if (got <= 0) {
      read_ok = got == 0;
      break;
    }
    for (size_t off = 0; off + offsetof(dirent64, d_name) < static_cast<size_t>(got);) {
      const dirent64* e = reinterpret_cast<const dirent64*>(block.data() + off);
      if (e->d_reclen == 0 || off + e->d_reclen > static_cast<size_t>(got)) break;
      off += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      size_t len = 0;
      const size_t room = e->d_reclen - offsetof(dirent64, d_name);
      for (; len < room && name[len] && len < sizeof key - 1; ++len) {
        const char c = name[len];
        key[len] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      if (len == room) continue;  // no terminator inside the record
      bool is_dir = false;
      if (e->d_type == DT_DIR) {
        is_dir = true;
      } else if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) {
        // A plain file the patterns leave out costs nothing more.
        if (!matches_lowered(key, len, pats)) continue;
      } else {
        // Links are followed; one that leads nowhere (or loops) is left out.
        struct stat st;
        if (fstatat(dfd, name, &st, 0) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
        if (!is_dir && !matches_lowered(key, len, pats)) continue;
      }
      Kept k;
      // Loaded little-endian, swapped so integer order is byte order.
      static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "key heads assume a little-endian load");
      uint64_t head[2] = {0, 0};
      memcpy(head, key, len < 16 ? len : 16);
      k.head0 = __builtin_bswap64(head[0]);
      k.head1 = __builtin_bswap64(head[1]);
      k.at = static_cast<uint32_t>(arena.size());
      k.len = static_cast<uint32_t>(len) | (is_dir ? kDirBit : 0u);
      arena.append(name, len);
      arena.append(key, len);
      kept.push_back(k);
    }
  }
  close(dfd);
  if (!read_ok) {
    out->clear();
    return false;
  }
  const char* const a0 = arena.data();
  // Folders first, then each group by name.
  const auto files = std::partition(kept.begin(), kept.end(), [](const Kept& k) { return (k.len & kDirBit) != 0; });
  // Within a group the folder bit is alike, so lengths compare as they are.
  const auto by_name = [a0](const Kept& a, const Kept& b) {
    if (a.head0 != b.head0) return a.head0 < b.head0;
    if (a.head1 != b.head1) return a.head1 < b.head1;
    // Byte order of the lower-cased names, a prefix first; names alike but
    // for case fall back to their own bytes so the order does not wander.
    const uint32_t la = a.len & ~kDirBit, lb = b.len & ~kDirBit;
    const int by_key = memcmp(a0 + a.at + la, a0 + b.at + lb, std::min(la, lb));
    if (by_key != 0) return by_key < 0;
    if (la != lb) return la < lb;
    return memcmp(a0 + a.at, a0 + b.at, la) < 0;
  };
  // Each group is ordered by its 16 key-head bytes with a radix sort (a few
  // linear passes instead of n log n comparisons), then the few runs that
  // share all of them by the full order.
  static thread_local std::vector<Kept> scratch;
  const auto digit = [](const Kept& k, int pass) {
    // Least significant first: head1's low byte up to head0's high byte.
    return static_cast<unsigned>(((pass < 8 ? k.head1 : k.head0) >> (8 * (pass & 7))) & 255);
  };
  const auto sort_group = [&](Kept* b, Kept* e) {
    const size_t n = static_cast<size_t>(e - b);
    if (n < 2) return;
    scratch.resize(n);
    std::vector<uint32_t> counts(16 * 256, 0);
    for (const Kept* k = b; k != e; ++k)
      for (int pass = 0; pass < 16; ++pass) ++counts[pass * 256 + digit(*k, pass)];
    Kept* src = b;
    Kept* dst = scratch.data();
    for (int pass = 0; pass < 16; ++pass) {
      uint32_t* c = &counts[pass * 256];
      if (c[digit(*b, pass)] == n) continue;  // every name alike here: nothing moves
      uint32_t sum = 0;
      for (int v = 0; v < 256; ++v) {
        const uint32_t here = c[v];
        c[v] = sum;
        sum += here;
      }
      for (const Kept* k = src; k != src + n; ++k) dst[c[digit(*k, pass)]++] = *k;
      std::swap(src, dst);
    }
    if (src != b) std::copy(src, src + n, b);
    for (Kept* run = b; run != e;) {
      Kept* end = run + 1;
      while (end != e && end->head0 == run->head0 && end->head1 == run->head1) ++end;
      if (end - run > 1) std::sort(run, end, by_name);
      run = end;
    }
  };
  sort_group(kept.data(), kept.data() + (files - kept.begin()));
  sort_group(kept.data() + (files - kept.begin()), kept.data() + kept.size());
  // The paths reuse the strings the caller's vector already holds.
  std::string base = dir;
  if (base.back() != '/') base += '/';
  out->resize(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    PickerEntry& pe = (*out)[i];
    pe.path.assign(base);
    pe.path.append(a0 + kept[i].at, kept[i].len & ~kDirBit);
    pe.is_dir = (kept[i].len & kDirBit) != 0;
  }
  return true;
}

std::string start_folder(const char* seed, std::string* selected) {
  if (selected) selected->clear();
  std::string start;
  if (is_regular_file(seed)) {
    start = seed;
  } else if (const char* app = getenv("VANTLE_APPIMAGE_PATH"); app && app[0]) {
    std::string folder = app;
    const size_t cut = folder.find_last_of('/');
    folder = cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : folder.substr(0, cut);
    if (is_folder(folder.c_str())) start = folder;
  }
  if (start.empty()) {
    if (const char* home = getenv("HOME"); home && home[0]) start = home;
  }
  if (start.empty()) start = current_folder();
  if (is_regular_file(start.c_str())) {
    if (selected) *selected = start;
    const size_t cut = start.find_last_of('/');
    start = cut == std::string::npos ? current_folder() : cut == 0 ? std::string("/") : start.substr(0, cut);
  }
  if (!is_folder(start.c_str())) start = current_folder();
  return start;
}

bool parent_folder(const char* dir, std::string* parent) {
  if (!dir || !dir[0]) return false;
  std::string d = dir;
  // The parent of "a/b/" is "a/b": the separator alone goes.
  if (d.size() > 1 && d.back() == '/') {
    d.pop_back();
    *parent = d;
    return true;
  }
  const size_t cut = d.find_last_of('/');
  if (cut == std::string::npos) return false;
  *parent = cut == 0 ? std::string("/") : d.substr(0, cut);
  return true;
}

bool builtin_forced() {
  const char* v = getenv("VANTLE_UI_BUILTIN_FILE_PICKER");
  return v && v[0] && strcmp(v, "0") != 0 && strcmp(v, "false") != 0 && strcmp(v, "FALSE") != 0;
}

size_t kind_path_limit(int kind) {
  switch (kind) {
    case PICKER_BIOS: return sizeof(VantleLauncherCSettings::bios_path) - 1;
    case PICKER_TOOLCHAIN_ZIP: return sizeof(LauncherModel::toolchain_zip) - 1;
    case PICKER_SET_DISC: return sizeof(LauncherModel::disc_paths) / 8 - 1;
    default: return sizeof(LauncherModel::rom_path) - 1;
  }
}

const char* kind_refusal(int kind) {
  switch (kind) {
    case PICKER_BIOS: return "Select an existing BIOS image (.bin / .rom).";
    case PICKER_TOOLCHAIN_ZIP: return "Select an existing toolchain .zip archive.";
    default: return "Select an existing file matching this game's file types.";
  }
}

}  // namespace setup_pages

using namespace setup_pages;

bool apply_builtin_picker_selection(LauncherModel* m, const char* path) {
  if (!m || !path) return false;
  const int kind = g_rom_picker.kind;
  // A path the model would have to cut would name another file.
  if (strlen(path) > kind_path_limit(kind)) {
    safe_copy(g_rom_picker.message, kind_refusal(kind));
    return false;
  }
  switch (kind) {
    case PICKER_BIOS: launcher_model_request_bios_path(m, path); break;
    case PICKER_TOOLCHAIN_ZIP:
      safe_copy(m->toolchain_zip, path);
      m->job_error[0] = '\0';
      break;
    case PICKER_SET_DISC:
      if (g_disc_slot_target >= 0) launcher_model_set_disc_path(m, g_disc_slot_target, path);
      g_disc_slot_target = -1;
      break;
    default: launcher_model_set_rom(m, path); break;
  }
  return true;
}

bool builtin_picker_matches(const char* path) { return pattern_matches(path, g_rom_picker.patterns); }

void open_builtin_file_picker(LauncherModel* m, BuiltinPickerKind kind, const char* title,
                              const char* const* patterns, int count, const char* label, bool embedded) {
  BuiltinRomPicker& p = g_rom_picker;
  p.open = false;
  p.kind = 0;
  p.dir[0] = p.selected[0] = p.message[0] = p.caption[0] = '\0';
  p.patterns.clear();
  p.label.clear();
  p.open = true;
  p.kind = kind;
  p.embedded = embedded;
  const char* caption = title && title[0]        ? title
                        : kind == PICKER_BIOS          ? "Select BIOS file"
                        : kind == PICKER_TOOLCHAIN_ZIP ? "Select toolchain zip"
                                                       : "Select game file";
  safe_copy(p.caption, caption);
  for (int i = 0; patterns && i < count; ++i)
    if (patterns[i]) p.patterns.push_back(patterns[i]);
  if (label) p.label = label;
  const char* seed = nullptr;
  if (m) {
    if (kind == PICKER_BIOS) {
      seed = m->settings.bios_path;
    } else if (kind == PICKER_TOOLCHAIN_ZIP) {
      seed = m->toolchain_zip;
    } else if (kind != PICKER_SET_DISC) {
      seed = m->rom_path;
      if (!is_regular_file(seed)) seed = getenv("VANTLE_DISC_HINT");
    }
  }
  std::string selected;
  const std::string dir = start_folder(seed, &selected);
  safe_copy(p.dir, dir.c_str());
  safe_copy(p.selected, selected.c_str());
  p.focus_file = true;
}

void request_file_picker(LauncherModel* m, BuiltinPickerKind kind, const char* title, const char* const* patterns,
                         int count, const char* label, bool embedded) {
  if (!builtin_forced() && launcher_native_file_picker_available()) {
    const int r = launcher_try_pick_file(title, patterns, count, label, g_pick_buf, sizeof g_pick_buf);
    if (r == 1) {
      g_rom_picker.kind = kind;
      if (!apply_builtin_picker_selection(m, g_pick_buf) && m) safe_copy(m->job_error, kind_refusal(kind));
      return;
    }
    if (r == 0) return;
  }
  open_builtin_file_picker(m, kind, title, patterns, count, label, embedded);
}

void request_bios_picker(LauncherModel* m, const char* title, bool embedded) {
  request_file_picker(m, PICKER_BIOS, title, kBiosPatterns, 2, "BIOS image (.bin .rom)", embedded);
}

extern "C" {

bool builtin_rom_picker_open(void) { return g_rom_picker.open; }
bool builtin_rom_picker_embedded(void) { return g_rom_picker.embedded; }
int builtin_rom_picker_kind(void) { return g_rom_picker.kind; }

void draw_builtin_rom_picker_contents(LauncherModel* m, const LauncherTheme& t, bool own_popup) {
  BuiltinRomPicker& p = g_rom_picker;
  launcher_text_in(t.accent, p.caption);
  launcher_text_in(t.text_muted, "Built-in browser (no desktop file-picker service required)");
  if (!p.label.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, v4(t.text_muted));
    ImGui::Text("Showing: %s", p.label.c_str());
    ImGui::PopStyleColor();
  }
  ImGui::Dummy(ImVec2(0.0f, 6.0f));

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(launcher_i18n_text("Folder"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(500.0f);
  if (ImGui::InputText("##builtin_picker_directory", p.dir, sizeof p.dir, ImGuiInputTextFlags_EnterReturnsTrue)) {
    if (is_folder(p.dir))
      p.message[0] = '\0';
    else
      safe_copy(p.message, "That folder does not exist or cannot be opened.");
  }
  if (ImGui::Button("Up", ImVec2(82.0f, 30.0f))) {
    std::string parent;
    if (parent_folder(p.dir, &parent)) go_to(parent);
  }
  ImGui::SameLine();
  if (ImGui::Button("Home", ImVec2(82.0f, 30.0f))) {
    if (const char* home = getenv("HOME"); home && home[0]) go_to(home);
  }

  std::vector<PickerEntry>& entries = g_listing;
  if (!list_folder(p.dir, p.patterns, &entries) && !p.message[0])
    safe_copy(p.message, "Unable to open this folder.");

  std::string enter;  // a folder row clicked this frame
  ImGui::BeginChild("##builtin_picker_entries", ImVec2(0.0f, 300.0f), true);
  const ImU32 text_col = ImGui::GetColorU32(ImGuiCol_Text);
  for (const PickerEntry& e : entries) {
    // The row's identity is its path; its text is drawn as data, so "%" and
    // "##" in a name show as written.
    ImGui::PushID(e.path.c_str(), e.path.c_str() + e.path.size());
    const std::string shown = (e.is_dir ? std::string("[Folder] ") : std::string()) + file_name(e.path);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool chosen = !e.is_dir && e.path == p.selected;
    if (ImGui::Selectable("##entry", chosen, ImGuiSelectableFlags_AllowDoubleClick,
                          ImVec2(0.0f, ImGui::GetTextLineHeight()))) {
      if (e.is_dir) {
        enter = e.path;
      } else {
        safe_copy(p.selected, e.path.c_str());
        p.message[0] = '\0';
      }
    }
    ImGui::GetWindowDrawList()->AddText(at, text_col, shown.c_str(), shown.c_str() + shown.size());
    ImGui::PopID();
  }
  ImGui::EndChild();
  if (!enter.empty()) go_to(enter);

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("File");
  ImGui::SameLine();
  if (p.focus_file) {
    ImGui::SetKeyboardFocusHere();
    p.focus_file = false;
  }
  ImGui::SetNextItemWidth(-1.0f);
  ImGui::InputText("##builtin_picker_selected", p.selected, sizeof p.selected);
  if (p.message[0]) launcher_text_in(t.warn, p.message);

  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  if (ImGui::Button("Use selected file", ImVec2(180.0f, 34.0f))) {
    if (is_regular_file(p.selected) && builtin_picker_matches(p.selected)) {
      const std::string chosen = p.selected;
      if (apply_builtin_picker_selection(m, chosen.c_str())) {
        p.open = false;
        if (own_popup) ImGui::CloseCurrentPopup();
      }
    } else {
      safe_copy(p.message, kind_refusal(p.kind));
    }
  }
  ImGui::SameLine();
  if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(110.0f, 34.0f))) {
    p.open = false;
    if (own_popup) ImGui::CloseCurrentPopup();
  }
}

}  // extern "C"
