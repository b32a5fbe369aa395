// Shader presets: the GLSL shaders and preset files the player drops under
// assets/shaders (relative to the working folder), named for display, and
// the DISPLAY section's "Shader" row that picks one, picks any file by
// hand, opens the folder or clears the choice.
// State owned: g_shader_presets, sorted by label (byte order), and what the
// last walk saw: each folder's identity and change time, and each link's
// kind. Discovery runs each frame the row is drawn and walks the folder
// again unless none of those changed, so the list always equals the folder
// as of the last draw. UI thread only.
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <imgui.h>

#include "launcher/shell/launcher_files.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/pages/launcher_settings_rows.h"
#include "launcher/pages/launcher_settings_view.h"

namespace fs = std::filesystem;
using namespace settings_rows;

const char* const kShaderPatterns[2] = {"*.glsl", "*.glslp"};

namespace {

std::vector<ShaderPresetEntry> g_shader_presets;

constexpr char kRoot[] = "assets/shaders";

// What the last walk depended on.
struct FolderStamp {
  std::string path;
  dev_t dev;
  ino_t ino;
  struct timespec mtime;
};
struct LinkStamp {
  std::string path;
  bool regular;
};
std::vector<FolderStamp> s_folders;
std::vector<LinkStamp> s_links;
bool s_walked = false;
bool s_root_missing = false;

bool stamp_of(const std::string& path, FolderStamp* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *out = {path, st.st_dev, st.st_ino, st.st_mtim};
  return true;
}

bool regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the folder may have changed since the last walk. A folder changed
// within the last two seconds counts as changed: file times are coarser
// than a frame, so two renames in one tick would leave the same time.
bool tree_may_have_changed() {
  if (!s_walked) return true;
  struct stat st;
  if (s_root_missing) return stat(kRoot, &st) == 0;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  for (const FolderStamp& f : s_folders) {
    FolderStamp cur;
    if (!stamp_of(f.path, &cur) || cur.dev != f.dev || cur.ino != f.ino || cur.mtime.tv_sec != f.mtime.tv_sec ||
        cur.mtime.tv_nsec != f.mtime.tv_nsec || now.tv_sec - cur.mtime.tv_sec < 2)
      return true;
  }
  for (const LinkStamp& l : s_links)
    if (regular_file(l.path) != l.regular) return true;
  return false;
}

// The extension (from the last '.' of the file name), lower-cased.
bool wanted_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".glsl" || ext == ".glslp";
}

}  // namespace

bool shader_preset_listed(const std::string& rel) {
  if (rel.empty()) return false;
  // Components starting with '_' or '.' are drafts or hidden, folders too.
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end == start) return false;
    if (rel[start] == '_' || rel[start] == '.') return false;
    start = end + 1;
  }
  const size_t slash = rel.rfind('/');
  return wanted_extension(slash == std::string::npos ? rel : rel.substr(slash + 1));
}

std::string shader_preset_label(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  const size_t dot = rel.rfind('.');
  std::string label = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? rel.substr(0, dot) : rel;
  bool word_start = true;
  for (char& c : label) {
    if (c == '-' || c == '/' || c == '_') c = ' ';
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    word_start = space;
  }
  return label;
}

void refresh_shader_presets() {
  if (!tree_may_have_changed()) return;
  g_shader_presets.clear();
  s_folders.clear();
  s_links.clear();
  s_walked = true;
  s_root_missing = false;
  std::error_code ec;
  const fs::path root(kRoot);
  const fs::file_status st = fs::status(root, ec);
  if (ec || !fs::exists(st)) {
    s_root_missing = true;
    return;
  }
  FolderStamp stamp;
  // Not a folder (a file in its place): walked every time, finding nothing.
  if (!stamp_of(kRoot, &stamp)) s_walked = false;
  else s_folders.push_back(stamp);
  fs::recursive_directory_iterator it(root, ec), end;
  // A walk that cannot open or advance ends quietly with what it found.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::error_code type_ec;
    const bool link = e.is_symlink(type_ec);
    if (!link && e.is_directory(type_ec)) {
      if (stamp_of(e.path().string(), &stamp)) s_folders.push_back(stamp);
      else s_walked = false;
      continue;
    }
    // A link, or an entry of unknown type, is judged by what it leads to.
    const bool regular = e.is_regular_file(type_ec) && !type_ec;
    if (link) s_links.push_back({e.path().string(), regular});
    if (!regular) continue;
    const std::string full = e.path().generic_string();
    const std::string prefix = std::string(kRoot) + "/";
    if (full.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rel = full.substr(prefix.size());
    if (!shader_preset_listed(rel)) continue;
    g_shader_presets.push_back({shader_preset_label(rel), full});
  }
  if (ec) s_walked = false;  // a cut-short walk is tried again next time
  std::sort(g_shader_presets.begin(), g_shader_presets.end(),
            [](const ShaderPresetEntry& a, const ShaderPresetEntry& b) { return a.label < b.label; });
}

const std::vector<ShaderPresetEntry>& shader_presets() { return g_shader_presets; }

std::string shader_preview(const char* shader_path) {
  if (!shader_path || !*shader_path) return "None";
  for (const ShaderPresetEntry& e : g_shader_presets)
    if (e.path == shader_path) return e.label;
  return "Custom";
}

void draw_shader_row(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !m->shader_available) return;
  const char* tr_none = launcher_i18n_text("None");
  const char* tr_custom = launcher_i18n_text("Custom");
  label("Shader", t);
  ImGui::SameLine(0.0f, t.space_md);
  const float small = t.space_sm;
  const float combo_w = std::max(120.0f, ImGui::GetContentRegionAvail().x - 78.0f - 72.0f - 64.0f - 3.0f * small);
  refresh_shader_presets();
  const char* path = m->settings.shader_path;
  const bool set = path[0] != '\0';
  const std::string preview = shader_preview(path);
  const bool custom = set && preview == "Custom";
  // Labels are the player's file names: shown untranslated, as data.
  const char* shown = !set ? tr_none : custom ? tr_custom : preview.c_str();
  if (combo_begin("##shader_preset", shown, combo_w)) {
    refresh_shader_presets();
    ImGui::PushID(-1);
    if (data_selectable(tr_none, !set)) launcher_model_clear_shader_path(m);
    ImGui::PopID();
    int i = 0;
    for (const ShaderPresetEntry& e : g_shader_presets) {
      ImGui::PushID(i);
      const bool selected = e.path == m->settings.shader_path;
      if (data_selectable(e.label.c_str(), selected)) launcher_model_set_shader_path(m, e.path.c_str());
      if (i < 8) note(("preset:" + e.label).c_str());  // the first few, for automation
      tooltip_delayed(e.path.c_str());
      ImGui::PopID();
      ++i;
    }
    if (custom) {
      ImGui::PushID(-2);
      data_selectable(tr_custom, true, false);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  note("##shader_preset");
  if (set) tooltip_delayed(m->settings.shader_path);
  ImGui::SameLine(0.0f, small);
  ImGui::PushID("shader");
  if (ImGui::Button(launcher_i18n_text("Browse"), ImVec2(78.0f, kButtonHeight))) {
    char chosen[512] = "";
    if (launcher_pick_file("Select GLSL shader", kShaderPatterns, 2, "GLSL shader (.glsl .glslp)", chosen,
                           sizeof chosen) == 1)
      launcher_model_set_shader_path(m, chosen);
  }
  ImGui::SameLine(0.0f, small);
  if (ImGui::Button(launcher_i18n_text("Folder"), ImVec2(72.0f, kButtonHeight))) {
    std::error_code ec;
    fs::create_directories(kRoot, ec);  // a failure still asks the opener
    launcher_open_in_shell(kRoot);
  }
  note("Folder");
  tooltip_delayed("Open assets/shaders to add presets.");
  ImGui::SameLine(0.0f, small);
  ImGui::BeginDisabled(!set);
  if (ImGui::Button(launcher_i18n_text("Clear"), ImVec2(64.0f, kButtonHeight))) launcher_model_clear_shader_path(m);
  ImGui::EndDisabled();
  note("Clear");
  ImGui::PopID();
}
