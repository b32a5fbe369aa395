// The installed-packages page: one row per installed mod package, the
// selected package's details, the switch back to an older installed version
// and a confirmed removal; with a provider that has no feature slots, also
// the per-package switch and the package options. No state of its own: the
// model holds the selection, the shared search text and the result line.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <imgui.h>

#include "launcher/theme/launcher_i18n.h"
#include "launcher/mods/mod_install_job.h"
#include "launcher/mods/mod_option_editors.h"
#include "launcher/mods/mod_pages.h"
#include "launcher/theme/launcher_widgets.h"

namespace {

using namespace mod_pages;

const char* tr(const char* text) { return launcher_i18n_text(text); }

// Zeroed first, so a field the provider does not fill reads as empty or 0. Callers must have
// checked package_get; false means the provider gave no package for this index.
bool fetch_package(const VantleLauncherCModProvider* p, int index, VantleLauncherCModPackage* out) {
  memset(out, 0, sizeof *out);
  if (!p->package_get(p->ctx, index, out)) return false;
  terminate(*out);
  return true;
}

// The five slots count only as a set: if one is missing, the page falls back to the package's own
// switch and options.
bool feature_mode(const VantleLauncherCModProvider* p) {
  return p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable && p->feature_set_option;
}

void draw_list(LauncherModel* m, const LauncherTheme& t, bool features) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  ImGui::BeginChild("##mod_list", ImVec2(300.0f, 0.0f), true);
  const int n = p->package_count(p->ctx);
  int listed = 0;
  for (int i = 0; i < n; ++i) {
    VantleLauncherCModPackage pk;
    // Filtered rows are skipped but i stays the provider's index, so the selection means the same
    // package whatever the search shows. A selected package hidden by the search keeps its details
    // on screen.
    if (!fetch_package(p, i, &pk) || !mod_text_matches(m->mod_search, pk)) continue;
    ++listed;
    ImGui::PushID(i);
    char label[196];
    // The label has two lines, name above version. In feature mode the enabled mark is left out,
    // as the package switch is not offered then.
    if (features)
      snprintf(label, sizeof label, "%s\n%s", pk.name, pk.version);
    else
      snprintf(label, sizeof label, "%s\n%s  %s", pk.name, pk.version, pk.enabled ? "[enabled]" : "[disabled]");
    if (data_selectable("##row", label, i == m->mod_package_selected, 52.0f)) m->mod_package_selected = i;
    if (pk.has_diagnostic) launcher_wrapped_in(t.warn, pk.diagnostic);
    ImGui::PopID();
  }
  if (!listed) launcher_text_in(t.text_muted, "No matching packages.");
  ImGui::EndChild();
}

void draw_versions(LauncherModel* m, const VantleLauncherCModPackage& pk) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  // These slots are optional; without all three there is no version list.
  if (!p->version_count || !p->version_get || !p->select) return;
  const int count = p->version_count(p->ctx, pk.id);
  // With a single installed version there is nothing to switch to.
  if (count <= 1) return;
  ImGui::SameLine();
  if (data_begin_combo("##mod_version", pk.version, 170.0f)) {
    for (int i = 0; i < count; ++i) {
      VantleLauncherCModVersion v;
      memset(&v, 0, sizeof v);
      if (!p->version_get(p->ctx, pk.id, i, &v)) continue;
      terminate(v);
      ImGui::PushID(i);
      // pk was read earlier in this frame, so the combo shows a newly selected version from the
      // next frame on.
      if (data_selectable("##v", v.version, v.selected != 0, 0.0f) && !p->select(p->ctx, pk.id, v.version)) fail(m);
      if (v.selected) ImGui::SetItemDefaultFocus();
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Select an installed version (rollback)");
}

void draw_removal(LauncherModel* m, const VantleLauncherCModPackage& pk) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  ImGui::SameLine();
  // The title is also the popup's id, so it must match the BeginPopupModal text exactly and both
  // calls must run under the same id stack.
  if (ImGui::Button("Remove")) ImGui::OpenPopup("Remove mod package?");
  // False while the dialog is closed; EndPopup may be called only after a true result.
  if (!ImGui::BeginPopupModal("Remove mod package?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
  ImGui::TextWrapped("Remove %s %s from this installation?", pk.name, pk.version);
  ImGui::PopTextWrapPos();
  if (ImGui::Button(tr("Cancel"), ImVec2(110.0f, 0.0f))) ImGui::CloseCurrentPopup();
  ImGui::SameLine();
  if (ImGui::Button("Remove", ImVec2(110.0f, 0.0f))) {
    // Passes the version as well as the id, naming exactly what the dialog showed. A missing
    // remove slot is reported like a failed removal.
    if (p->remove && p->remove(p->ctx, pk.id, pk.version)) {
      // Steps back one row so that removing the last entry does not leave the index past the end:
      // of three packages, removing index 2 selects index 1. Index 0 stays.
      if (m->mod_package_selected > 0) --m->mod_package_selected;
    } else {
      fail(m);
    }
    // Closes after a failure too; the reason is then in the result line.
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void draw_options(LauncherModel* m, const LauncherTheme& t, const VantleLauncherCModPackage& pk) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  if (!p->option_get) return;
  std::string heading;
  for (int i = 0; i < pk.option_count; ++i) {
    VantleLauncherCModOption o;
    memset(&o, 0, sizeof o);
    if (!p->option_get(p->ctx, pk.id, i, &o)) continue;
    terminate(o);
    if (m->mod_search[0]) {
      // Reuses the package search for an option by putting the option's label, description and
      // group into a copy of the package. The copy keeps the package's id and author, so a search
      // that matches either of those keeps all its options listed.
      VantleLauncherCModPackage probe = pk;
      snprintf(probe.name, sizeof probe.name, "%s", o.label);
      // Cut to the record's size, as every text of the page is.
      if (snprintf(probe.description, sizeof probe.description, "%s %s", o.description, o.group) < 0)
        probe.description[0] = '\0';
      if (!mod_text_matches(m->mod_search, probe)) continue;
    }
    // Compares with the group of the option listed before, so the provider's order matters: groups
    // A, B, A give the A heading twice. Options filtered out above do not affect it.
    if (heading != o.group) {
      heading = o.group;
      ImGui::Spacing();
      launcher_text_in(t.accent, o.group[0] ? o.group : "General");
      ImGui::Separator();
    }
    // The editors use fixed ids, so the option index is what separates one row's widgets from the
    // next.
    ImGui::PushID(i);
    char value[128];
    snprintf(value, sizeof value, "%s", o.value);
    bool changed = false;
    if (o.type == 0) {
      bool on = strcmp(value, "true") == 0;
      if (data_checkbox("##bool", o.label, &on)) {
        snprintf(value, sizeof value, "%s", on ? "true" : "false");
        changed = true;
      }
    } else if (o.type == 1) {
      ImGui::TextUnformatted(o.label);
      ImGui::SameLine(260.0f);
      std::vector<VantleLauncherCModChoice> choices;
      if (p->choice_get)
        for (int c = 0; c < o.choice_count; ++c) {
          VantleLauncherCModChoice ch;
          memset(&ch, 0, sizeof ch);
          if (!p->choice_get(p->ctx, pk.id, o.id, c, &ch)) continue;
          terminate(ch);
          choices.push_back(ch);
        }
      const std::string preview = choice_preview(choices, value);
      if (data_begin_combo("##choice", preview.c_str(), 230.0f)) {
        for (size_t c = 0; c < choices.size(); ++c) {
          // Marks by value, not by position, because refused choices leave gaps against the
          // provider's numbering.
          const bool marked = strcmp(choices[c].value, value) == 0;
          ImGui::PushID(static_cast<int>(c));
          if (data_selectable("##c", choices[c].label, marked, 0.0f)) {
            snprintf(value, sizeof value, "%s", choices[c].value);
            changed = true;
          }
          if (marked) ImGui::SetItemDefaultFocus();
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
    } else if (o.type == 3) {
      changed = draw_mod_text_option(o, value, sizeof value);
    } else {
      changed = draw_mod_integer_option(o, value, sizeof value);
    }
    if (o.description[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", o.description);
    // A missing set_option slot counts as a failure here, so the user sees a message instead of a
    // change that silently does nothing.
    if (changed && !(p->set_option && p->set_option(p->ctx, pk.id, o.id, value))) fail(m);
    ImGui::PopID();
  }
}

void draw_detail(LauncherModel* m, const LauncherTheme& t, bool features) {
  const VantleLauncherCModProvider* p = m->mod_provider;
  ImGui::BeginChild("##mod_detail", ImVec2(0.0f, 0.0f), true);
  VantleLauncherCModPackage pk;
  // The selected index may point at no package, for example when none is installed; the hint is
  // shown then. EndChild has to run on this path too, since BeginChild needs it whatever it
  // returned.
  if (!fetch_package(p, m->mod_package_selected, &pk)) {
    launcher_text_in(t.text_muted, "Install or select a package to configure it.");
    ImGui::EndChild();
    return;
  }
  launcher_text_in(t.accent, pk.name);
  ImGui::SameLine();
  launcher_text_in(t.text_muted, pk.version);
  // The count comes from the provider, so it is capped at 8 before it is used to index the links.
  if (pk.author[0]) draw_linkified_mod_author(pk.author, pk.links, std::min<int>(pk.link_count, 8), t);
  if (pk.description[0]) ImGui::TextWrapped("%s", pk.description);
  if (pk.source_url[0]) {
    launcher_text_in(t.text_muted, "Source: ");
    ImGui::SameLine(0.0f, 0.0f);
    // Keeps this link's id apart from an author link with the same text.
    ImGui::PushID("##source");
    launcher_web_link(pk.source_name[0] ? pk.source_name : "Project page", pk.source_url);
    ImGui::PopID();
  }
  if (pk.license[0]) {
    char line[96];
    snprintf(line, sizeof line, "License: %s", pk.license);
    launcher_text_in(t.text_muted, line);
  }
  ImGui::Spacing();
  if (!features) {
    bool on = pk.enabled != 0;
    // The checkbox changes a local copy only. When enable fails, the next frame reads the package
    // again and the box shows the state the provider reports.
    if (ImGui::Checkbox(tr("Enabled"), &on) && !(p->enable && p->enable(p->ctx, pk.id, on ? 1 : 0))) fail(m);
  }
  draw_versions(m, pk);
  if (pk.removable) draw_removal(m, pk);
  ImGui::Separator();
  if (!features) draw_options(m, t, pk);
  ImGui::EndChild();
}

}  // namespace

// The fields are joined with single spaces, so a search can run from the end of one into the start
// of the next: "tools demo" matches a name ending in "Tools" followed by the id "demo". The
// version is not searched.
bool mod_text_matches(const char* search, const VantleLauncherCModPackage& package) {
  if (!search || !*search) return true;
  std::string joined = package.name;
  joined += ' ';
  joined += package.id;
  joined += ' ';
  joined += package.author;
  joined += ' ';
  joined += package.description;
  return lower_contains(joined, search);
}

extern "C" void draw_mod_packages(LauncherModel* model, const LauncherTheme& theme) {
  if (!model) return;
  const VantleLauncherCModProvider* p = model->mod_provider;
  // Only these two slots are required for the page to appear; the others are tested where they are
  // used.
  if (!p || !p->package_count || !p->package_get) return;
  // The search text is read as a C string by the input field and the filters below, so it is ended
  // first.
  model->mod_search[sizeof model->mod_search - 1] = '\0';
  const bool features = feature_mode(p);
  // Polled before the result line is drawn, so progress or a finished install shows in the same
  // frame.
  mod_install_job_poll(model);
  char install[96];
  // ImGui takes the id from "###install" on, so the button keeps its identity when the translated
  // word or the extension changes.
  snprintf(install, sizeof install, "%s %s###install", tr("Install"), archive_extension(p).c_str());
  if (ImGui::Button(install)) install_archive(model, tr("Install Mod Package"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(300.0f);
  ImGui::InputTextWithHint("##mod_search", "Search mods and options...", model->mod_search,
                           sizeof model->mod_search);
  if (model->mod_status[0]) {
    ImGui::SameLine();
    launcher_text_in(theme.warn, model->mod_status);
  }
  ImGui::Spacing();
  // The list comes first because a click in it changes the selection that the detail pane reads in
  // the same frame.
  draw_list(model, theme, features);
  ImGui::SameLine();
  draw_detail(model, theme, features);
}
