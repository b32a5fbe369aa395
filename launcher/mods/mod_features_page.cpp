// The features page: every user-toggleable feature of every installed mod
// package, searched, grouped and sorted, with "Enable all"/"Disable all",
// archive install and the selected feature's detail (owner files, validation
// messages, options). No state of its own: the list is rebuilt from the
// provider every frame, so any change shows in the next one.
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include <imgui.h>

#include "launcher/shell/launcher_files.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/mods/mod_install_job.h"
#include "launcher/mods/mod_option_editors.h"
#include "launcher/mods/mod_pages.h"
#include "launcher/theme/launcher_widgets.h"

namespace {

using namespace mod_pages;

// Captions use the accent: this theme has no separate caption colour.
const char* tr(const char* text) { return launcher_i18n_text(text); }

constexpr const char* kExperimentalNote =
    "Works, but has not been validated on this game. Expect rough edges, and turn it off if something looks wrong.";
constexpr const char* kDeveloperNote =
    "A work-in-progress instrument rather than a player feature. Released builds do not include it -- you are "
    "seeing it because this is a local build.";

// Only the slots the page can't work without are tested here. The resource and diagnostic slots
// are optional, and draw_resources and draw_validation test them before drawing their sections.
bool has_feature_slots(const VantleLauncherCModProvider* p) {
  return p && p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable &&
         p->feature_set_option;
}

// Zeroes the record first, so a field the provider leaves unset reads as 0 or empty text, and
// passes it to terminate before a caller reads its strings. On false the record's contents must
// not be used. The index is the provider's own, not a row position in the filtered list.
bool fetch_feature(const VantleLauncherCModProvider* p, int index, VantleLauncherCModFeature* out) {
  memset(out, 0, sizeof *out);
  if (!p->feature_get(p->ctx, index, out)) return false;
  terminate(*out);
  return true;
}

// Falls back to the package id when the package has no name, so the row and the "From" line still
// identify the owner.
const char* package_title(const VantleLauncherCModFeature& f) {
  return f.package_name[0] ? f.package_name : f.package_id;
}

// Applies to the ImGui item submitted just before it, so the call must directly follow that item.
// The text goes through "%s" because provider strings may contain percent signs.
void tooltip(const char* text) {
  if (text && *text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

void draw_top_bar(LauncherModel* m) {
  const std::string ext = archive_extension(m->mod_provider);
  char label[96];
  // ImGui derives the button's id only from the part starting at "###", so the id stays the same
  // whatever extension the provider names.
  snprintf(label, sizeof label, "Install %s###install", ext.c_str());
  if (ImGui::Button(label)) install_archive(m, "Install Mod Package");
  ImGui::SameLine();
  if (ImGui::Button(tr("Enable all"))) set_all_mod_features(m, true);
  tooltip(tr("Enable every installed mod feature"));
  ImGui::SameLine();
  if (ImGui::Button(tr("Disable all"))) set_all_mod_features(m, false);
  tooltip(tr("Disable every installed mod feature"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(300.0f);
  ImGui::InputTextWithHint("##mod_search", tr("Search features, groups, packages..."), m->mod_search,
                           sizeof m->mod_search);
}

// Draws one feature from the copy made this frame. Clicks go straight to the provider or to
// mod_feature_selected; the row record itself isn't updated, and the next frame's rebuild picks up
// the new state.
void draw_row(LauncherModel* m, const LauncherTheme& t, const ModFeatureListItem& row) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  const VantleLauncherCModFeature& f = row.feature;
  // Row ids come from the provider index: names are data and may repeat.
  ImGui::PushID(row.index);
  bool on = f.enabled != 0;
  // The short circuit calls the provider only on the frame the box is toggled, and reports only a
  // refusal. Since on is a local copy, a refused change needs no undo: the box is drawn from the
  // provider's value again next frame.
  if (ImGui::Checkbox("##enabled", &on) && !p->feature_enable(p->ctx, f.package_id, f.id, on ? 1 : 0)) fail(m);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s %s", tr(f.enabled ? "Disable" : "Enable"), f.name);
  if (f.has_diagnostic) {
    ImGui::SameLine();
    launcher_text_in(t.warn, "!");
    tooltip(f.diagnostic);
  }
  if (f.channel == 1 || f.channel == 2) {
    ImGui::SameLine();
    launcher_text_in(f.channel == 1 ? t.warn : t.accent, tr(f.channel == 1 ? "EXP" : "DEV"));
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s\n%s", tr(f.channel == 1 ? "EXPERIMENTAL" : "DEVELOPER"),
                        tr(f.channel == 1 ? kExperimentalNote : kDeveloperNote));
  }
  ImGui::SameLine();
  char label[320];
  // Two lines in one label: the name, then the package with its version. The two spaces are
  // written only when a version exists, so a package without one gets no trailing gap.
  snprintf(label, sizeof label, "%s\n%s%s%s", f.name, package_title(f), f.package_version[0] ? "  " : "",
           f.package_version);
  if (data_selectable("##row", label, row.index == m->mod_feature_selected, 44.0f))
    m->mod_feature_selected = row.index;
  ImGui::PopID();
}

// Draws each run of rows with an equal group under one header. This relies on the rows being
// sorted by group first, as mod_feature_less does; otherwise a group would appear under several
// headers with the same id. n is the provider's count before filtering, and is used only to tell
// "nothing installed" from "nothing matches" when rows is empty.
void draw_list(LauncherModel* m, const LauncherTheme& t, const std::vector<ModFeatureListItem>& rows, int n) {
  ImGui::BeginChild("##mod_feature_list", ImVec2(330.0f, 0.0f), true);
  const bool searching = m->mod_search[0] != '\0';
  for (size_t i = 0; i < rows.size();) {
    size_t end = i + 1;
    while (end < rows.size() && strcmp(rows[end].feature.group, rows[i].feature.group) == 0) ++end;
    const char* group = rows[i].feature.group;
    // The headers all use the label id "##group", so the pushed group name is what keeps them
    // apart. Ungrouped features push "##general" instead of an empty string.
    ImGui::PushID(group[0] ? group : "##general");
    if (data_collapsing_header("##group", group[0] ? group : tr("General"), searching))
      for (size_t r = i; r < end; ++r) draw_row(m, t, rows[r]);
    ImGui::PopID();
    i = end;
  }
  if (rows.empty()) launcher_text_in(t.text_muted, tr(n == 0 ? "No mod features installed." : "No matching features."));
  ImGui::EndChild();
}

// Lists the files or folders the feature needs, each with its status and a picker button. Nothing
// is drawn if one of the three resource slots is missing or the count is not positive, and a
// resource the provider fails to return is passed over without ending the list.
void draw_resources(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCModFeature& f) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  if (!p->feature_resource_count || !p->feature_resource_get || !p->feature_resource_set_path) return;
  const int count = p->feature_resource_count(p->ctx, f.package_id, f.id);
  if (count <= 0) return;
  ImGui::Spacing();
  ImGui::Separator();
  ImGui::Spacing();
  launcher_text_in(t.accent, tr("Required owner files"));
  for (int i = 0; i < count; ++i) {
    VantleLauncherCModResource r;
    memset(&r, 0, sizeof r);
    if (!p->feature_resource_get(p->ctx, f.package_id, f.id, i, &r)) continue;
    terminate(r);
    // Button captions such as "Select file" repeat between resources, so the index scope is needed
    // to give each button its own id.
    ImGui::PushID(i);
    ImGui::TextUnformatted(r.label);
    if (r.description[0]) ImGui::TextWrapped("%s", r.description);
    launcher_text_in(r.path_ok ? t.accent : t.warn, r.status[0] ? r.status : tr("Not selected"));
    const bool folder = resource_is_folder(r.format);
    const char* button;
    if (!r.path[0]) {
      button = folder ? "Select folder" : "Select file";
    } else {
      // The later of the two separators wins, so both path styles shorten to the last component:
      // "set/a\b.bin" shows "b.bin". With no separator the whole path is shown, and the tooltip
      // carries the full path either way.
      const char* slash = std::max(strrchr(r.path, '/'), strrchr(r.path, '\\'));
      launcher_text_in(t.text_muted, slash ? slash + 1 : r.path);
      tooltip(r.path);
      button = folder ? "Change folder" : "Change file";
    }
    if (ImGui::Button(tr(button))) {
      const std::string title = without_controls(r.label);
      char chosen[1024] = {0};
      int picked;
      if (folder) {
        picked = launcher_pick_folder(title.c_str(), chosen, sizeof chosen);
      } else {
        // pats holds pointers into the strings of pieces, so pieces must be complete before pats
        // is filled and must stay unchanged until the picker returns. An empty pattern list is
        // passed as null with a count of 0.
        std::vector<std::string> pieces = split_patterns(r.file_patterns);
        for (std::string& s : pieces) s = without_controls(s.c_str());
        std::vector<const char*> pats;
        for (const std::string& s : pieces) pats.push_back(s.c_str());
        const std::string desc = without_controls(r.file_description);
        picked = launcher_pick_file(title.c_str(), pats.empty() ? nullptr : pats.data(), static_cast<int>(pats.size()),
                                    desc.empty() ? nullptr : desc.c_str(), chosen, sizeof chosen);
      }
      // Any other result, or an empty path, leaves the resource and the status text as they were.
      // The provider decides whether the chosen path is accepted; its refusal goes to fail.
      if (picked == 1 && chosen[0]) {
        if (p->feature_resource_set_path(p->ctx, f.package_id, f.id, r.id, chosen))
          snprintf(m->mod_status, sizeof m->mod_status, "%s verified. Changes apply on PLAY.", r.label);
        else
          fail(m);
      }
    }
    ImGui::Spacing();
    ImGui::PopID();
  }
}

// Shows the provider's messages for one feature, with the resource and the other feature involved
// when they are named. Severity 2 takes the warning colour and other values the muted one.
void draw_validation(const LauncherModel* m, const LauncherTheme& t, const VantleLauncherCModFeature& f) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  if (!p->diagnostic_count || !p->diagnostic_get) return;
  const int count = p->diagnostic_count(p->ctx, f.package_id, f.id);
  if (count <= 0) return;
  ImGui::Spacing();
  launcher_text_in(t.accent, "Validation");
  ImGui::Separator();
  for (int i = 0; i < count; ++i) {
    VantleLauncherCModDiagnostic d;
    memset(&d, 0, sizeof d);
    if (!p->diagnostic_get(p->ctx, f.package_id, f.id, i, &d)) continue;
    terminate(d);
    ImGui::PushID(i);
    launcher_wrapped_in(d.severity == 2 ? t.warn : t.text_muted, d.message);
    char line[512];
    if (d.resource[0]) {
      snprintf(line, sizeof line, "Resource: %s", d.resource);
      launcher_text_in(t.text_muted, line);
    }
    if (d.related_feature[0]) {
      snprintf(line, sizeof line, "Also involved: %s%s%s", d.related_package, d.related_package[0] ? " / " : "",
               d.related_feature);
      launcher_text_in(t.text_muted, line);
    }
    ImGui::PopID();
  }
}

// Fetches the selected feature again instead of using the list's rows. The detail therefore stays
// visible when the search filters its row out, and it reflects a checkbox clicked earlier in the
// same frame. n is the provider's count, tested first so an empty provider is never asked for a
// record.
void draw_detail(LauncherModel* m, const LauncherTheme& t, int n) {
  ImGui::BeginChild("##mod_feature_detail", ImVec2(0.0f, 0.0f), true);
  const VantleLauncherCModProvider* p = m->mod_provider;
  VantleLauncherCModFeature f;
  if (n < 1 || !fetch_feature(p, m->mod_feature_selected, &f)) {
    launcher_text_in(t.text_muted, tr("Install or select a feature to configure it."));
    // ImGui requires EndChild for every BeginChild, so this early return has to close the pane
    // itself.
    ImGui::EndChild();
    return;
  }
  launcher_text_in(t.accent, f.name);
  if (f.channel == 1 || f.channel == 2) {
    ImGui::SameLine();
    launcher_text_in(f.channel == 1 ? t.warn : t.accent, tr(f.channel == 1 ? "EXPERIMENTAL" : "DEVELOPER"));
  }
  if (f.group[0]) {
    ImGui::SameLine();
    launcher_text_in(t.text_muted, f.group);
  }
  char from[320];
  snprintf(from, sizeof from, "%s %s%s%s", tr("From"), package_title(f), f.package_version[0] ? " " : "",
           f.package_version);
  launcher_text_in(t.text_muted, from);
  // At most 8 links are passed on, whatever count the provider reports.
  if (f.author[0]) draw_linkified_mod_author(f.author, f.links, std::min<int>(f.link_count, 8), t);
  if (f.source_url[0]) {
    launcher_text_in(t.text_muted, tr("Source: "));
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::PushID("##source");
    launcher_web_link(f.source_name[0] ? f.source_name : tr("Project page"), f.source_url);
    ImGui::PopID();
  }
  if (f.channel == 1 || f.channel == 2) {
    launcher_wrapped_in(f.channel == 1 ? t.warn : t.accent, tr(f.channel == 1 ? kExperimentalNote : kDeveloperNote));
    ImGui::Spacing();
  }
  if (f.description[0]) ImGui::TextWrapped("%s", f.description);
  ImGui::Spacing();
  if (f.camera_controls) {
    ImGui::Separator();
    ImGui::Spacing();
    launcher_text_in(t.accent, tr("3D camera controls"));
    if (f.enabled) {
      ImGui::TextWrapped("%s", tr("This mod adds live camera input. Review the current right-stick and keyboard "
                                  "bindings before playing."));
      if (ImGui::Button(tr("Review Camera Bindings"))) launcher_model_open_config(m, 0);
    } else {
      ImGui::TextWrapped("%s", tr("Enable this feature to expose its camera bindings on the Controller page."));
    }
    ImGui::Spacing();
  }
  draw_resources(m, t, f);
  // The text is shown whenever there is one; has_diagnostic only selects the warning colour here,
  // while in the list it decides whether the "!" appears.
  if (f.diagnostic[0]) {
    ImGui::Spacing();
    launcher_wrapped_in(f.has_diagnostic ? t.warn : t.text_muted, f.diagnostic);
  }
  draw_validation(m, t, f);
  if (f.option_count > 0) {
    ImGui::Spacing();
    ImGui::Separator();
    std::string group;
    for (int i = 0; i < f.option_count; ++i) {
      VantleLauncherCModOption o;
      memset(&o, 0, sizeof o);
      if (!p->feature_option_get(p->ctx, f.package_id, f.id, i, &o)) continue;
      terminate(o);
      // A heading is drawn when the group differs from that of the previous option fetched, in the
      // provider's order. Options grouped A, A, B, A thus get three headings, so a provider must
      // keep a group's options adjacent to have them under one.
      if (group != o.group) {
        group = o.group;
        ImGui::Spacing();
        launcher_text_in(t.accent, o.group[0] ? o.group : tr("Configuration"));
        ImGui::Separator();
      }
      ImGui::PushID(i);
      draw_mod_feature_option(m, f, o);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
}

}  // namespace

// Orders by group, name, package id and feature id. Group must stay the first key because
// draw_list forms its sections from neighbouring rows. The comparison is by bytes: ungrouped
// features come first, and "Zoom" sorts before "audio". The two ids give features with equal names
// a fixed order.
bool mod_feature_less(const ModFeatureListItem& a, const ModFeatureListItem& b) {
  int c = strcmp(a.feature.group, b.feature.group);
  if (!c) c = strcmp(a.feature.name, b.feature.name);
  if (!c) c = strcmp(a.feature.package_id, b.feature.package_id);
  if (!c) c = strcmp(a.feature.id, b.feature.id);
  return c < 0;
}

// Works as all or nothing as far as the provider allows: it reads every record before changing
// anything, switches only the features in the wrong state, and on the first refusal puts back
// those already switched. It checks its own slots and accepts a null model, so callers need not
// have passed has_feature_slots.
void set_all_mod_features(LauncherModel* model, bool enable) {
  const VantleLauncherCModProvider* p = model ? model->mod_provider : nullptr;
  if (!p || !p->feature_count || !p->feature_get || !p->feature_enable) return;
  const int n = p->feature_count(p->ctx);
  // A negative count is taken as 0; converted directly to size_t it would ask for an enormous
  // vector.
  std::vector<VantleLauncherCModFeature> all(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i)
    if (!fetch_feature(p, i, &all[static_cast<size_t>(i)])) {
      fail(model);
      return;
    }
  std::vector<size_t> done;
  for (size_t i = 0; i < all.size(); ++i) {
    const VantleLauncherCModFeature& f = all[i];
    // Features already in the wanted state are neither sent to the provider nor recorded in done,
    // so an undo leaves them alone.
    if ((f.enabled != 0) == enable) continue;
    if (p->feature_enable(p->ctx, f.package_id, f.id, enable ? 1 : 0)) {
      done.push_back(i);
      continue;
    }
    // Keep the refusal's reason before the undo calls can replace it.
    const char* e = provider_error(p);
    const std::string why = e ? e : "";
    // Undoes the newest change first, using the enabled value saved before the loop. Results of
    // these calls are ignored, and the status reports the original refusal.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const VantleLauncherCModFeature& u = all[*it];
      p->feature_enable(p->ctx, u.package_id, u.id, u.enabled);
    }
    if (!why.empty())
      snprintf(model->mod_status, sizeof model->mod_status, "%s", why.c_str());
    else
      fail(model);
    return;
  }
  snprintf(model->mod_status, sizeof model->mod_status, "%s",
           enable ? "All mod features enabled. Changes apply on PLAY."
                  : "All mod features disabled. Changes apply on PLAY.");
}

namespace mod_pages {

// Joins the searchable fields with spaces, so the end of one field and the start of the next don't
// run together into a false match. The channel word is added in the current language, which lets a
// player search for the word the page displays.
std::string feature_search_text(const VantleLauncherCModFeature& f) {
  std::string s;
  bool first = true;
  for (const char* part : {f.name, f.id, f.group, f.author, f.description, f.package_name, f.package_id,
                           f.diagnostic}) {
    if (!first) s += ' ';
    first = false;
    s += part;
  }
  if (f.channel == 1) s += std::string(" ") + launcher_i18n_text("EXPERIMENTAL");
  if (f.channel == 2) s += std::string(" ") + launcher_i18n_text("DEVELOPER");
  return s;
}

// Brings an index past the end back to the last feature, as after a package is removed: selected 7
// with n 5 gives 4. With no features it gives 0, which draw_detail does not look up because it
// tests n first.
int clamp_selection(int selected, int n) {
  if (n < 1) return 0;
  return selected >= n ? n - 1 : selected;
}

// Fills rows with the features that pass the filters, sorted, each keeping its provider index. A
// null or empty search matches everything. n_out, which may be null, receives the provider's count
// before filtering, since the selection is an index into that full range.
void build_feature_list(const VantleLauncherCModProvider* p, const char* search,
                        std::vector<ModFeatureListItem>& rows, int* n_out) {
  const int n = p && p->feature_count && p->feature_get ? p->feature_count(p->ctx) : 0;
  if (n_out) *n_out = n;
  // Records are filled where they stay: each is a few kilobytes, so copies
  // are what a frame of this page costs.
  rows.resize(static_cast<size_t>(std::max(n, 0)));
  size_t k = 0;
  for (int i = 0; i < n; ++i) {
    // k advances only when a record is kept, so a failed or filtered one is overwritten by the
    // next fetch, which zeroes it first. The slots left over at the end are cut off by the resize
    // to k.
    ModFeatureListItem& item = rows[k];
    item.index = i;
    if (!fetch_feature(p, i, &item.feature)) continue;
    // A hidden feature stays listed while it is enabled, so the player can still see it and turn
    // it off.
    if (item.feature.hidden && !item.feature.enabled) continue;
    if (search && *search && !lower_contains(feature_search_text(item.feature), search)) continue;
    ++k;
  }
  rows.resize(k);
  // A stable sort of positions, then the records moved once each into
  // their places by following the permutation's cycles.
  std::vector<uint32_t> order(k);
  for (size_t i = 0; i < k; ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&rows](uint32_t a, uint32_t b) { return mod_feature_less(rows[a], rows[b]); });
  // order[i] names the row that belongs at i. For rows C, A, B it is 1, 2, 0: C is held, A moves
  // to 0, B moves to 1, and the cycle ends at 2 because order[2] is the start, so C goes there.
  // Each filled place is marked by setting order[at] to at, which makes the outer loop skip it
  // later.
  for (size_t start = 0; start < k; ++start) {
    if (order[start] == start) continue;
    ModFeatureListItem held = rows[start];
    size_t at = start;
    while (order[at] != start) {
      const size_t from = order[at];
      rows[at] = rows[from];
      order[at] = static_cast<uint32_t>(at);
      at = from;
    }
    rows[at] = held;
    order[at] = static_cast<uint32_t>(at);
  }
}

// Splits at commas and drops empty pieces: "*.bin,,*.iso" gives "*.bin" and "*.iso". Spaces are
// kept as part of a piece. Null gives an empty list.
std::vector<std::string> split_patterns(const char* patterns) {
  std::vector<std::string> out;
  if (!patterns) return out;
  const char* start = patterns;
  for (const char* c = patterns;; ++c) {
    // The terminator takes the same path as a comma, so the last piece is stored before the loop
    // ends.
    if (*c == ',' || !*c) {
      if (c > start) out.emplace_back(start, static_cast<size_t>(c - start));
      if (!*c) break;
      start = c + 1;
    }
  }
  return out;
}

// The match is exact and case-sensitive; a null or any other format gets the file picker.
bool resource_is_folder(const char* format) {
  return format && (strcmp(format, "directory") == 0 || strcmp(format, "folder") == 0);
}

// Accepts a null provider, and falls back to the built-in extension when the provider's is null or
// empty. The result includes the dot, since install_archive puts only "*" in front of it.
std::string archive_extension(const VantleLauncherCModProvider* p) {
  return p && p->archive_extension && *p->archive_extension ? without_controls(p->archive_extension) : ".plinth";
}

std::string archive_description(const VantleLauncherCModProvider* p) {
  return p && p->archive_description && *p->archive_description ? without_controls(p->archive_description)
                                                                : "Tarnwheel mod package (.plinth)";
}

// Asks for an archive and hands it to the install job. Cancelling changes nothing; a job that
// can't be started is reported through fail.
void install_archive(LauncherModel* m, const char* title) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  char pattern[64];
  snprintf(pattern, sizeof pattern, "*%s", archive_extension(p).c_str());
  const char* patterns[] = {pattern};
  const std::string desc = archive_description(p);
  char chosen[1024] = {0};
  // Tested before the picker opens, so a click during a running install doesn't ask for a file
  // that could not be installed yet.
  if (mod_install_job_running()) return;
  if (launcher_pick_file(title, patterns, 1, desc.c_str(), chosen, sizeof chosen) != 1 || !chosen[0]) return;
  // Unpacking and checking can take seconds: a worker does it while the
  // window keeps drawing, and the pages show its progress and result.
  if (!mod_install_job_start(m, chosen)) fail(m);
}

}  // namespace mod_pages

// The order within a frame matters. The top bar comes before the status line and the list, so a
// message from "Enable all" or a newly typed search takes effect at once. The selection is clamped
// to the fresh count before use, and the list is drawn before the detail, so a clicked row's
// detail appears in the same frame.
extern "C" void draw_mod_features(LauncherModel* model, const LauncherTheme& theme) {
  if (!model || !has_feature_slots(model->mod_provider)) return;
  // The search field is read as a C string by the text box and the filter, so its last byte is
  // forced to NUL before either sees it.
  model->mod_search[sizeof model->mod_search - 1] = '\0';
  mod_install_job_poll(model);
  draw_top_bar(model);
  if (model->mod_status[0]) launcher_wrapped_in(theme.warn, model->mod_status);
  ImGui::Spacing();
  std::vector<ModFeatureListItem> rows;
  int n = 0;
  build_feature_list(model->mod_provider, model->mod_search, rows, &n);
  model->mod_feature_selected = clamp_selection(model->mod_feature_selected, n);
  draw_list(model, theme, rows, n);
  ImGui::SameLine();
  draw_detail(model, theme, n);
}
