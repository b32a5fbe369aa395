// The first-run setup wizard: the toolchain step, then the BIOS and media
// step with the optional prepare step, in front of every other page while
// setup is needed. It runs no job itself: every action is a model
// operation, and while a job runs the progress modal takes its place.
// A step's text and choices sit in a body that scrolls when it outgrows the
// screen; its main button, status lines and buttons stay below it in view.
// State owned: the body's content height and the footer's height of the
// last frame, which size the body (the disc slot of a set's Browse is
// g_disc_slot_target). UI thread only.
#include <float.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/shell/launcher_files.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/theme/launcher_widgets.h"
#include "launcher/model/lm_util.h"
#include "launcher/setup/setup_pages.h"

namespace {

// Where the wizard's links lead: the toolchain repository, its releases,
// and the disc-dumping tool.
constexpr const char* kToolchainRepoUrl = "https://github.com/Orrindale/hollick-toolchains";
constexpr const char* kToolchainReleasesUrl = "https://github.com/Orrindale/hollick-toolchains/releases";
constexpr const char* kRedumperUrl = "https://github.com/superg/redumper";

// The set's Browse button passes the length 5 by hand, so a pattern added here needs that number
// raised too.
const char* const kSetDiscPatterns[] = {"*.cue", "*.bin", "*.img", "*.iso", "*.car"};


// The wizard's height cap, as a share of the screen's work area.
constexpr float kWizardMaxHeight = 0.92f;

float s_body_height = 0.0f;    // the body's content, last frame (0: not yet measured)
float s_footer_height = 0.0f;  // from the body's end to the last button row, last frame
// Cursor height right after the body, set by end_body and read by end_footer in the same frame.
float s_footer_top = 0.0f;

// Wrapped at the window's wrap position; the text is data, never a format.
void gap(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

// The body takes what the wizard's cap leaves beside its title bar, padding
// and footer, and no more than its content needs.
void begin_body() {
  const ImGuiStyle& st = ImGui::GetStyle();
  // On a 1000 pixel work area with a 24 pixel title bar, 8 pixel padding, a 120 pixel footer and 4
  // pixel spacing, room is 920 - 24 - 16 - 120 - 4 = 756. In the first frame the footer still
  // counts as 0, so the size settles in the frames after it.
  const float room = kWizardMaxHeight * ImGui::GetMainViewport()->WorkSize.y - ImGui::GetFrameHeight() -
                     2.0f * st.WindowPadding.y - s_footer_height - st.ItemSpacing.y;
  float height = s_body_height > 0.0f && s_body_height < room ? s_body_height : room;
  // Four frame heights is the floor, so a small screen or a tall footer cannot shrink the body to
  // nothing or make the height negative, which BeginChild would read as an offset from the bottom.
  if (height < 4.0f * ImGui::GetFrameHeight()) height = 4.0f * ImGui::GetFrameHeight();
  // Must be read before BeginChild, which makes the child the current window with an id stack of
  // its own.
  const ImGuiID scope = ImGui::GetCurrentWindow()->IDStack.back();
  // NavFlattened lets keyboard and gamepad navigation move between the body and the footer's
  // buttons as if they were one window.
  ImGui::BeginChild("##setup_body", ImVec2(0.0f, height), false, ImGuiWindowFlags_NavFlattened);
  // The body's items keep the ids they have in the wizard itself.
  ImGui::PushOverrideID(scope);
  // The wrap position belongs to a window, so the one pushed for the wizard does not reach into
  // the child.
  ImGui::PushTextWrapPos(0.0f);
}

// Closes what begin_body opened, in reverse order, and must run before any footer item. The
// content height is taken while the child is still current; the local cursor includes the scroll
// offset, so a scrolled body still reports its full height. The spacing after the last item is not
// content and is subtracted.
void end_body() {
  s_body_height = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  ImGui::PopTextWrapPos();
  ImGui::PopID();
  ImGui::EndChild();
  s_footer_top = ImGui::GetCursorPosY();
}

// Needs end_body earlier in the same frame. Both steps share these heights, so the first frame
// after a change of step is sized with the other step's values. When a job starts the steps return
// before this call and the last height stays.
void end_footer() { s_footer_height = ImGui::GetCursorPosY() - s_footer_top; }

// Begin and End of the disabled state are paired on the same flag. The button remains ImGui's last
// item afterwards, so a tip_any placed directly after it tests this button's hover.
bool button(const char* label, const ImVec2& size, bool enabled = true) {
  if (!enabled) ImGui::BeginDisabled();
  const bool hit = ImGui::Button(label, size);
  if (!enabled) ImGui::EndDisabled();
  return hit && enabled;
}

// Disabled buttons of the wizard still say why on hover.
void tip_any(const char* text) {
  // Reads the hover state of the item drawn last, so nothing may be drawn between that item and
  // this call. Null or empty text shows no tooltip, which lets callers pass a reason that may be
  // absent.
  if (text && text[0] && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text);
    ImGui::EndTooltip();
  }
}

void link_with_tip(const char* label, const char* url) {
  launcher_text_link(label, url);
  launcher_tooltip_now(url);
}

// A file row: mark, the path shortened from the left, the browse button.
bool file_row(const LauncherTheme& t, bool ok, const char* path, const char* placeholder, bool path_in_text,
              float width, const char* button_label, const ImVec2& button_size) {
  // Lowers the text to the baseline of framed items, so mark and path line up with the button in
  // the same row.
  ImGui::AlignTextToFramePadding();
  launcher_text_in(ok ? t.ok : t.warn, ok ? "OK" : "Needed");
  ImGui::SameLine();
  char shown[220];
  // The mark follows ok, not the path: a BIOS row can read "OK" with an empty path while its
  // placeholder names OpenBIOS.
  const bool set = path && path[0];
  if (set)
    elide_left(path, width, shown, sizeof shown);
  else
    safe_copy(shown, placeholder);
  // With path_in_text the placeholder keeps the normal text colour instead of the muted one.
  launcher_text_in(set || path_in_text ? t.text : t.text_muted, shown);
  ImGui::SameLine();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12.0f, 6.0f));
  const bool hit = ImGui::Button(button_label, button_size);
  ImGui::PopStyleVar();
  return hit;
}

using namespace setup_pages;

// Starting a job hands the screen to the progress modal in the same frame.
bool job_started(LauncherModel* m) {
  // The model decides whether a job began; if it did not, the caller goes on drawing the step. The
  // three calls undo the wizard's own wrap position and popup, so this may only be called after
  // end_body, and a caller that gets true must return without drawing anything more.
  if (!m->job_running) return false;
  ImGui::PopTextWrapPos();
  ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  return true;
}

// Drawn in the footer, after the body, so a status written by a body button in this frame shows at
// once. The wizard is not drawn while a job runs, so these lines tell how the last action ended.
void status_lines(LauncherModel* m, const LauncherTheme& t) {
  if (m->job_status[0]) {
    gap(8.0f);
    launcher_text_in(t.ok, m->job_status);
  }
  if (m->job_error[0]) {
    gap(6.0f);
    launcher_text_in(t.warn, m->job_error);
  }
}

// Only records the request in the model; the popup stays open and the rest of the frame is drawn
// as usual.
bool quit_button(LauncherModel* m) {
  if (ImGui::Button("Quit", ImVec2(100.0f, 34.0f))) {
    m->exit_request = 2;
    return true;
  }
  return false;
}

// Returns true when a job started (the popup is already ended).
bool toolchain_step(LauncherModel* m, const LauncherTheme& t) {
  // An update is offered only over a working install and only until it is skipped. In every other
  // case the step uses its install wording. The value is fixed for the frame, so texts and buttons
  // agree even after a click on the skip button.
  const bool update = m->toolchain_ok && m->toolchain_update && !m->toolchain_update_skipped;
  begin_body();
  launcher_text_in(t.accent, update ? "Toolchain update" : "Build tools");
  char line[512];
  if (update)
    snprintf(line, sizeof line,
             "%s found a newer portable cmake/clang pack. Update now (recommended), keep your current install for "
             "this session, or install from an offline zip.",
             title_or_default(m));
  else
    snprintf(line, sizeof line,
             "%s builds game sources on your machine. Install the portable cmake/clang pack (vurov-izove-v1), or "
             "provide a matching zip for offline setup.",
             title_or_default(m));
  launcher_text_in(t.text_muted, line);
  gap(12.0f);
  ImGui::TextUnformatted("1. Portable toolchain");
  launcher_text_in(t.text_muted,
             "Automatic download pulls the latest vurov-izove-v1 release and caches it for reuse across titles (no "
             "per-game version pin). Uncheck to browse a local zip instead (for offline machines, grab a release "
             "asset from the repo below).");
  // Shown as soon as either version is known; the unknown one prints as a dash.
  if (update || m->toolchain_version[0] || m->toolchain_latest[0]) {
    gap(4.0f);
    char versions[160];
    snprintf(versions, sizeof versions, "Installed: %s   Latest: %s",
             m->toolchain_version[0] ? m->toolchain_version : "—", m->toolchain_latest[0] ? m->toolchain_latest : "—");
    launcher_text_in(update ? t.warn : t.ok, versions);
  }
  gap(4.0f);
  launcher_text_in(t.text_muted, "Source / manual download:");
  ImGui::SameLine();
  link_with_tip("Orrindale/hollick-toolchains", kToolchainRepoUrl);
  gap(6.0f);
  // Checkbox needs a bool while the model keeps an int, so the value goes through a local and is
  // written back only on a change.
  bool download = m->toolchain_auto_download != 0;
  if (ImGui::Checkbox(update ? "Download toolchain update##tc" : "Download latest portable toolchain##tc", &download)) {
    m->toolchain_auto_download = download ? 1 : 0;
    // Choosing the download clears the error of an earlier try; unticking the box leaves it in
    // place.
    if (download) m->job_error[0] = '\0';
  }
  // Tests the model rather than the state before the click, so the zip row appears in the same
  // frame the box is unticked.
  if (!m->toolchain_auto_download) {
    gap(8.0f);
    ImGui::TextUnformatted("Toolchain zip");
    launcher_text_in(t.text_muted, "Select a vurov-izove-v1-*.zip from Orrindale/hollick-toolchains releases.");
    link_with_tip("Open hollick-toolchains releases", kToolchainReleasesUrl);
    gap(4.0f);
    // Static, so the pointer handed to the picker request stays valid after this function returns.
    static const char* const kZip[] = {"*.zip"};
    if (file_row(t, m->toolchain_zip[0] != 0, m->toolchain_zip, "(none selected)", false, 320.0f, "Browse zip…##tc",
                 ImVec2(0.0f, 0.0f)))
      request_file_picker(m, PICKER_TOOLCHAIN_ZIP, "Select vurov-izove-v1 toolchain zip", kZip, 1,
                          "Toolchain zip archives", true);
  }
  end_body();
  status_lines(m, t);
  gap(14.0f);
  // Asked after the body, so a box ticked in this frame already counts for the button.
  const bool can = launcher_model_can_advance_toolchain(m) != 0;
  if (button(update ? "Update##tc_next" : "Next##tc_next", ImVec2(140.0f, 34.0f), can)) {
    // Starting can fail to begin a job. Then job_started returns false, the step is drawn to its
    // end, and an error set by this call shows in the next frame, since status_lines has already
    // run.
    launcher_model_start_ensure_toolchain(m);
    if (job_started(m)) return true;
  }
  if (!can) tip_any("Enable automatic download or select a toolchain zip");
  if (update) {
    ImGui::SameLine();
    if (button("Skip for now##tc_skip", ImVec2(140.0f, 34.0f))) launcher_model_skip_toolchain_update(m);
    tip_any("Keep the installed toolchain for this session.");
  }
  ImGui::SameLine();
  quit_button(m);
  end_footer();
  return false;
}

// Draws the BIOS row as step 1. The texts start out generic and are replaced for the two families
// with their own wording, so SNES and general systems that require a BIOS keep the generic ones.
void bios_section(LauncherModel* m, const LauncherTheme& t, Family fam) {
  const char* title = "1. BIOS";
  const char* hint = "Browse for a BIOS image required by this console.";
  const char* picker = "Select BIOS file";
  if (fam == FAMILY_GBA) {
    title = "1. GBA BIOS (required)";
    hint = "Browse for your gba_bios.bin dump (16 KB, SHA-1 300c20df… — dumped from a Game Boy Advance). Setup "
           "packages do not ship a redistributable GBA BIOS.";
    picker = "Select GBA BIOS (gba_bios.bin)";
  } else if (fam == FAMILY_PLAYSTATION) {
    title = "1. PlayStation BIOS (optional)";
    hint = "Optional — OpenBIOS is used unless you browse for a retail dump (exactly 512 KB).";
    picker = "Select PlayStation BIOS (SCPH1001.BIN)";
  }
  ImGui::TextUnformatted(title);
  launcher_text_in(t.text_muted, hint);
  const char* path = m->settings.bios_path;
  if (file_row(t, m->bios_ok != 0, path, fam == FAMILY_PLAYSTATION ? "OpenBIOS" : "(none selected)", false, 300.0f,
               "Browse BIOS##setup", ImVec2(120.0f, 32.0f)))
    request_bios_picker(m, picker, true);
  if (fam == FAMILY_PLAYSTATION) {
    ImGui::SameLine();
    // An empty path stands for OpenBIOS, both here and in the request below, so the button is
    // enabled only while a dump is selected.
    const bool set = path[0] != '\0';
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12.0f, 6.0f));
    if (button("Use OpenBIOS##setup", ImVec2(128.0f, 32.0f), set)) launcher_model_request_bios_path(m, "");
    ImGui::PopStyleVar();
    tip_any(set ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected.");
  }
  // The message turns to the warning colour for either a doubtful BIOS or one that needs a
  // rebuild; otherwise it is a plain note.
  if (m->bios_message[0])
    launcher_text_in(m->bios_warning || m->bios_needs_rebuild ? t.warn : t.text_muted, m->bios_message);
  gap(12.0f);
}

// Used when the model has at most one disc. step is the number printed in the heading, which
// depends on whether a BIOS section came before it.
void single_media_section(LauncherModel* m, const LauncherTheme& t, Family fam, int step) {
  const char* noun = noun_or_default(m);
  char line[160];
  snprintf(line, sizeof line, "%d. %s image", step, noun);
  ImGui::TextUnformatted(line);
  if (fam == FAMILY_GBA) {
    launcher_text_in(t.text_muted, "Select your verified Game Boy Advance ROM (.gba).");
  } else if (fam == FAMILY_SNES) {
    launcher_text_in(t.text_muted, "Select your Super Nintendo ROM (.sfc / .smc).");
  } else if (fam == FAMILY_GENERAL) {
    launcher_text_in(t.text_muted, "Select your game ROM file.");
  } else {
    const std::string note =
        std::string("NOTE: tarnwheel games require a .cue + .bin dump of the disc, or an official re-release image "
                    "(.car, e.g. from the Steam Special Edition). Note the number of tracks required by this "
                    "project; multitrack discs are often Redump-formatted dumps. You can generate your own from the "
                    "original disc with redumper (") +
        kRedumperUrl + "). You cannot convert a single-track .bin or .iso to multitrack.";
    launcher_text_in(t.text_muted, note.c_str());
    link_with_tip("Open redumper", kRedumperUrl);
  }
  char label[48];
  snprintf(label, sizeof label, "Browse %s##setup", noun);
  // The row's mark comes from media_row_ok, so a chosen file whose verdict is bad still reads
  // "Needed" beside its path.
  if (file_row(t, media_row_ok(m), m->rom_path, "(none selected)", true, 360.0f, label, ImVec2(128.0f, 32.0f))) {
    char title[96];
    if (fam == FAMILY_PLAYSTATION)
      snprintf(title, sizeof title, "Select %s (.cue/.bin/.car)", noun);
    else
      snprintf(title, sizeof title, "Select %s", noun);
    const LauncherSystemProfile* p = m->profile;
    // The profile's file filter is used only when both its count and its pointer are set.
    // Otherwise pattern, count and description are passed as null, 0 and null together.
    const bool listed = p && p->file_pattern_count > 0 && p->file_patterns;
    request_file_picker(m, PICKER_GAME_FILE, title, listed ? p->file_patterns : nullptr,
                        listed ? p->file_pattern_count : 0, listed ? p->file_description : nullptr, true);
  }
  // media_kind 1 is the kind that has a disc verdict; media_row_ok and finish_block_reason test
  // the same value.
  if (m->profile && m->profile->media_kind == 1) draw_verdict_block(m, t, ImGui::GetContentRegionAvail().x);
  if (fam == FAMILY_PLAYSTATION && m->rom_set) {
    // Advice only: the file stays selected and nothing is blocked. "game.bin" brings up the
    // warning, "game.cue" does not.
    const std::string ext = track_image_extension(m->rom_path);
    if (!ext.empty()) {
      char warn[256];
      snprintf(warn, sizeof warn,
               "You picked a track image (%s). Prefer the matching .cue in the same folder so multitrack discs are "
               "handled correctly.",
               ext.c_str());
      launcher_text_in(t.warn, warn);
    }
  }
}

// One row for each disc of the set, with a path or a file name to look for, and a button that
// searches for the rest. count is above 1 here, because media_step sends smaller counts to
// single_media_section.
void disc_set_section(LauncherModel* m, const LauncherTheme& t, int step, int count) {
  char line[96];
  snprintf(line, sizeof line, "%d. Disc images (%d)", step, count);
  ImGui::TextUnformatted(line);
  const int located = launcher_model_discs_ready_count(m);
  snprintf(line, sizeof line, "%d of %d located", located, count);
  launcher_text_in(located < count ? t.warn : t.ok, line);
  ImGui::SameLine();
  launcher_text_in(t.text_muted, "- all discs are required.");
  ImGui::SameLine();
  launcher_text_in(t.text_muted, "(?)");
  if (ImGui::IsItemHovered()) {
    const std::string tip =
        std::string("tarnwheel games require a .cue + .bin dump of the disc, or an official re-release image (.car, "
                    "e.g. from the Steam Special Edition).\n\nA single-track .bin or .iso cannot be converted to "
                    "multitrack. Redump-style dumps are the usual source; you can make your own from the original "
                    "disc with redumper (") +
        kRedumperUrl + ").\n\nAlways point Generate at the .cue when one exists.";
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(32.0f * ImGui::GetFontSize());
    ImGui::TextUnformatted(tip.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  const ImGuiStyle& st = ImGui::GetStyle();
  // Sized to show every row, as the list has no scrollbar: 4 discs with 24 pixel frames, 4 pixel
  // spacing and 8 pixel padding give 16 + 4 * 28 = 128.
  const float height = 2.0f * st.WindowPadding.y + count * ImGui::GetFrameHeightWithSpacing();
  ImGui::BeginChild("##setup_discs", ImVec2(0.0f, height), true, ImGuiWindowFlags_NoScrollbar);
  for (int i = 0; i < count; ++i) {
    // The rows all use the label "Browse", so the index is what keeps their ids apart.
    ImGui::PushID(i);
    const float row_x = ImGui::GetCursorPosX();
    ImGui::AlignTextToFramePadding();
    launcher_text_in(t.text, launcher_model_disc_label(m, i));
    ImGui::SameLine(row_x + 72.0f);
    // Leaves room for the 88 pixel button and a 12 pixel gap: 500 pixels left in the row give 400
    // for the path. A narrow window can make this negative, hence the floor of 1 below.
    const float area = ImGui::GetContentRegionAvail().x - 88.0f - 12.0f;
    if (launcher_model_disc_ready(m, i)) {
      const char* path = launcher_model_disc_path(m, i);
      char shown[260];
      elide_left(path, area > 0.0f ? area : 1.0f, shown, sizeof shown);
      launcher_text_in(t.text, shown);
      // The row shows a shortened path, so the tooltip gets the full one.
      launcher_tooltip_now(path);
    } else if (const char* want = launcher_model_disc_suggested_name(m, i); want && want[0]) {
      launcher_text_in(t.text_muted, want);
      if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted("Look for a file named:");
        ImGui::TextUnformatted(want);
        ImGui::EndTooltip();
      }
    } else {
      launcher_text_in(t.text_muted, "(not selected)");
    }
    ImGui::SameLine();
    const float left = ImGui::GetContentRegionAvail().x;
    // Pushes the button to the right edge whatever the text's length: with 200 pixels left it
    // moves by 112.
    if (left > 88.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + left - 88.0f);
    if (ImGui::Button("Browse", ImVec2(88.0f, 0.0f))) {
      // Records which slot the picked file is meant for. The picker request does not carry the
      // slot, so this has to be set along with it.
      g_disc_slot_target = i;
      char title[96];
      snprintf(title, sizeof title, "Select %s (.cue/.bin/.car)", launcher_model_disc_label(m, i));
      request_file_picker(m, PICKER_SET_DISC, title, kSetDiscPatterns, 5, "Disc image (.cue .bin .img .iso .car)",
                          true);
    }
    ImGui::PopID();
  }
  ImGui::EndChild();
  // The search needs one located disc to start from and at least one still missing.
  const bool can_find = located >= 1 && located < count;
  if (button("Find other discs", ImVec2(150.0f, 28.0f), can_find)) {
    // The result is reported through job_status although no job ran; status_lines prints it below
    // the body.
    const int found = launcher_model_autofill_sibling_discs(m);
    if (found > 0)
      snprintf(m->job_status, sizeof m->job_status, "Located %d more disc image(s).", found);
    else
      safe_copy(m->job_status, "No sibling disc images found next to the one you picked -- browse for them.");
  }
  // Explains only the case where nothing is located. With the full set located the button is
  // disabled without a tip.
  if (located == 0) tip_any("Pick one disc first, then this looks for the rest.");
}

// The prepare step's heading and note, in the body.
void prepare_text(LauncherModel* m, const LauncherTheme& t, Family fam, int step) {
  gap(12.0f);
  const bool ps = fam == FAMILY_PLAYSTATION;
  char heading[128];
  // The model's own label wins over the family's wording, but the step number is put before it in
  // both cases.
  if (m->generate_label && m->generate_label[0])
    snprintf(heading, sizeof heading, "%d. %s", step, m->generate_label);
  else
    snprintf(heading, sizeof heading, "%d. %s", step, ps ? "Generate from disc" : "Convert raw dump (optional)");
  ImGui::TextUnformatted(heading);
  const char* hint = m->setup_action_note && m->setup_action_note[0] ? m->setup_action_note
                     : ps ? "Uses the selected disc image (.cue + track .bin files, or a single-file .bin/.car) with "
                            "the local SDK, then verifies digests against the game identity. Always point Generate "
                            "at the .cue when one exists."
                          : "If your disc image is a raw dump that this game cannot boot directly, convert it here. "
                            "Output is written next to the game.";
  launcher_text_in(t.text_muted, hint);
}

// The prepare step's button, the wizard's main one, in the footer. Returns
// true when a job started (the popup is already ended).
bool prepare_button(LauncherModel* m, Family fam) {
  // The button works in two ways. Without generate_available it opens a file dialog of its own and
  // prepares whatever was picked; with it, it prepares the image already selected in the media
  // step and stays disabled until there is a readable one.
  const bool ps = fam == FAMILY_PLAYSTATION;
  // A label from the model comes first, then the rebuild wording, then the one for the family.
  const char* label = m->setup_action_label && m->setup_action_label[0] ? m->setup_action_label
                      : (m->rebuild_available && m->rebuild)            ? "Generate & rebuild…"
                      : ps                                              ? "Prepare disc…"
                                                                        : "Convert raw dump…";
  const ImVec2 size(240.0f, 32.0f);
  if (!m->generate_available) {
    if (ImGui::Button(label, size)) {
      static const char* const kPs[] = {"*.cue", "*.bin", "*.car"};
      static const char* const kRaw[] = {"*.cue", "*.iso", "*.bin", "*.img", "*.car", "*.chd", "*.*"};
      char path[512];
      const int chosen =
          ps ? launcher_pick_file("Select disc (.cue/.bin/.car)", kPs, 3, "PlayStation disc (.cue/.bin/.car)", path,
                                  sizeof path)
             : launcher_pick_file("Select raw disc dump to convert", kRaw, 7, "Disc dump", path, sizeof path);
      // path is filled by the dialog and is not initialised before, so it is used only when the
      // result is 1.
      if (chosen == 1) {
        launcher_model_start_prepare_disc(m, path);
        if (job_started(m)) return true;
      }
    }
    return false;
  }
  // The size text "--" marks a file without a known size, and media_row_ok rejects it in the same
  // way.
  const bool readable = m->rom_path[0] && strcmp(m->rom_size_text, "--") != 0;
  if (button(label, size, readable)) {
    // A copy, so that the argument does not point into the model that the same call receives and
    // may change.
    const std::string path = m->rom_path;
    launcher_model_start_prepare_disc(m, path.c_str());
    if (job_started(m)) return true;
  }
  if (!readable) {
    char tip[128];
    snprintf(tip, sizeof tip, "Select a verified %s first", noun_or_default(m));
    tip_any(tip);
  }
  return false;
}

// Returns true when the popup is already ended (a job started or the setup
// finished).
bool media_step(LauncherModel* m, const LauncherTheme& t, Family fam) {
  begin_body();
  const Heading h = media_step_heading(m);
  launcher_text_in(t.accent, h.heading.c_str());
  launcher_text_in(t.text_muted, h.explanation.c_str());
  gap(10.0f);
  if (m->bios_required) bios_section(m, t, fam);
  // Steps are numbered as they appear: with a BIOS section media is 2 and prepare 3, without one
  // they are 1 and 2.
  int step = m->bios_required ? 2 : 1;
  const int count = launcher_model_disc_count(m);
  if (count <= 1)
    single_media_section(m, t, fam, step);
  else
    disc_set_section(m, t, step, count);
  ++step;
  // These flags are read after the sections above, so a model change made there counts for the
  // rest of the frame.
  const bool confirm_only = launcher_model_setup_media_confirm_only(m) != 0;
  const bool regen = launcher_model_setup_needs_bios_regen(m) != 0;
  const bool prepare = m->prepare_disc || m->prepare_generate;
  if (!confirm_only && prepare) prepare_text(m, t, fam, step);
  end_body();
  // The text went into the scrolling body; the button comes after end_body so that it stays in
  // view and so that job_started closes the wizard and not the child.
  if (!confirm_only && prepare && prepare_button(m, fam)) return true;
  status_lines(m, t);
  gap(14.0f);
  if (m->build_available) {
    if (ImGui::Button("Back", ImVec2(100.0f, 34.0f))) {
      // Takes effect in the next frame; the rest of this one is still drawn as the media step.
      // Clearing the skip flag lets toolchain_step offer the update again, and the old status and
      // error do not follow the user there.
      m->setup_step = 0;
      m->toolchain_update_skipped = 0;
      m->job_status[0] = '\0';
      m->job_error[0] = '\0';
    }
    ImGui::SameLine();
  }
  // Taken only when the prepare button is not on screen. If it is, that button does the generating
  // and the branches below handle the way out of setup.
  if (regen && (confirm_only || !prepare)) {
    // A null blocker means the rebuild may start; otherwise the same string disables the button
    // and becomes its tooltip.
    const char* blocker = launcher_model_setup_bios_regen_blocker(m);
    if (button("Generate & rebuild", ImVec2(220.0f, 34.0f), blocker == nullptr)) {
      launcher_model_setup_start_bios_regen(m);
      if (job_started(m)) return true;
    }
    tip_any(blocker);
    ImGui::SameLine();
    if (button("Use OpenBIOS", ImVec2(130.0f, 34.0f))) launcher_model_request_bios_path(m, "");
    tip_any("Play now with the bundled OpenBIOS (no rebuild).");
    ImGui::SameLine();
  } else if (m->setup_blocks_play) {
    // There is no continue button in this mode: setup finishes by itself in the first frame in
    // which the model allows it, unless exit_request is 3.
    if (launcher_model_can_finish_setup(m) && m->exit_request != 3) {
      launcher_model_finish_setup(m);
      ImGui::CloseCurrentPopup();
    }
  } else {
    char label[64];
    if (confirm_only) {
      if (m->bios_required)
        snprintf(label, sizeof label, "Confirm BIOS and %s", noun_or_default(m));
      else
        snprintf(label, sizeof label, "Confirm %s", noun_or_default(m));
    } else {
      safe_copy(label, "Continue to launcher");
    }
    const bool can = launcher_model_can_finish_setup(m) != 0;
    if (button(label, ImVec2(220.0f, 34.0f), can)) {
      // Finishing does not return true. CloseCurrentPopup only marks the popup as closed, so the
      // footer is still drawn and the caller still has to end the popup.
      launcher_model_finish_setup(m);
      ImGui::CloseCurrentPopup();
    }
    if (!can) {
      // Kept in a named string because tip_any takes a plain pointer. An empty reason shows no
      // tooltip.
      const std::string why = finish_block_reason(m);
      tip_any(why.c_str());
    }
    ImGui::SameLine();
  }
  quit_button(m);
  end_footer();
  return false;
}

}  // namespace

namespace setup_pages {

// Sorts a free-form system name into a family by looking for known words in it. A null, empty or
// unmatched name gives FAMILY_GENERAL, so the wizard always has some wording to fall back on.
Family family_of(const char* name) {
  if (!name || !name[0]) return FAMILY_GENERAL;
  std::string up = name;
  // Upper-cases ASCII letters by hand, independent of the locale, so "Sony PlayStation" and "psx"
  // both match; other bytes stay as they are.
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto has = [&](const char* s) { return up.find(s) != std::string::npos; };
  if (has("PLAYSTATION") || has("PSX") || has("PS1")) return FAMILY_PLAYSTATION;
  if (has("GAME BOY ADVANCE") || has("GBA")) return FAMILY_GBA;
  if (has("SUPER NINTENDO") || has("SNES")) return FAMILY_SNES;
  return FAMILY_GENERAL;
}

// Three cases in order of urgency: a BIOS that needs a rebuild, a finished build that only wants
// its files confirmed, and the ordinary first setup. The first match wins. The explanation is cut
// at 511 bytes if title and noun are very long.
Heading media_step_heading(const LauncherModel* m) {
  Heading h;
  const Family fam = family_of(m->system_name);
  const std::string title = title_or_default(m), noun = noun_or_default(m);
  char buf[512];
  if (launcher_model_setup_needs_bios_regen(m)) {
    h.heading = "Rebuild required for this BIOS";
    snprintf(buf, sizeof buf,
             "%s was built against a different BIOS. Keep your selection below and choose Generate & rebuild to "
             "compile this one in (you need a disc image for that), or switch back to OpenBIOS to play now.",
             title.c_str());
  } else if (launcher_model_setup_media_confirm_only(m)) {
    // The noun ends the heading, so a model that names none gets "Confirm BIOS and ROM" or
    // "Confirm ROM".
    h.heading = (m->bios_required ? "Confirm BIOS and " : "Confirm ") + noun;
    if (fam == FAMILY_PLAYSTATION && m->bios_required)
      snprintf(buf, sizeof buf,
               "This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a Redump-style "
               ".cue with sibling .bin tracks so %s can launch. Your previous disc/BIOS picks were cleared from "
               "settings.",
               title.c_str());
    else if (m->bios_required)
      snprintf(buf, sizeof buf,
               "This build is already ready. Confirm a BIOS image and a playable %s below — previous picks were "
               "cleared from settings.",
               noun.c_str());
    else
      snprintf(buf, sizeof buf,
               "This build is already ready. Confirm a playable %s below — the previous pick was cleared from "
               "settings.",
               noun.c_str());
  } else {
    h.heading = "Setup required";
    const char* clear =
        "%s needs a playable %s before you can launch. Pick your file below (you must legally own this dump).";
    // Every format chosen here must take exactly two strings, title first and noun second, because
    // one call below fills them all. The compiler cannot check that, which is why its warning is
    // turned off around the call. SNES is tested first, so its text is used whether or not a BIOS
    // is required.
    const char* fmt = clear;
    if (fam == FAMILY_SNES)
      fmt = "%s needs a playable Super Nintendo %s before you can launch. Pick your file below (you must legally "
            "own this dump).";
    else if (m->bios_required && fam == FAMILY_PLAYSTATION)
      fmt = "%s needs a %s to launch. You must legally own the dumps.";
    else if (m->bios_required && fam == FAMILY_GBA)
      fmt = "%s needs a Game Boy Advance BIOS dump and a playable %s before you can launch. Pick both below (you "
            "must legally own these dumps).";
    else if (m->bios_required && fam == FAMILY_GENERAL)
      fmt = "%s needs a BIOS image and a playable %s before you can launch. Pick both below (you must legally own "
            "these dumps).";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(buf, sizeof buf, fmt, title.c_str(), noun.c_str());
#pragma GCC diagnostic pop
  }
  h.explanation = buf;
  return h;
}

// True when the media row may be marked OK. For disc media, verdicts 0 and 3 fail while 1 and 2
// pass, so a disc verified with warnings is accepted; other media need only a known size.
bool media_row_ok(const LauncherModel* m) {
  if (!m->rom_set || strcmp(m->rom_size_text, "--") == 0) return false;
  if (m->profile && m->profile->media_kind == 1 && (m->disc_result.verdict == 0 || m->disc_result.verdict == 3))
    return false;
  return true;
}

// Gives the first obstacle in the order the user would clear them, or an empty string when none of
// these applies. It only words the reason; whether setup can finish is decided by
// launcher_model_can_finish_setup.
std::string finish_block_reason(const LauncherModel* m) {
  if (!m->rom_set || !m->rom_path[0]) return std::string("Select a ") + noun_or_default(m) + " first";
  if (m->job_running) return "Wait for the current job to finish";
  if (m->bios_required && m->bios_needs_rebuild) return "Generate & rebuild with this BIOS first, or switch to OpenBIOS";
  if (m->bios_required && !m->bios_ok) return "BIOS check required";
  if (m->netplay_available && m->profile && m->profile->media_kind == 1 && !m->disc_result.fingerprint_valid)
    return "Disc mount / track layout not accepted";
  return "";
}

std::string track_image_extension(const char* path) {
  if (!path) return "";
  // The last dot counts, and the suffix is returned as the path spells it: "disc.v1.BIN" gives
  // ".BIN". A dot in a folder name does no harm, as "a.b/game" yields ".b/game", which matches
  // neither suffix.
  const char* dot = strrchr(path, '.');
  if (!dot) return "";
  if (strcasecmp(dot, ".bin") == 0 || strcasecmp(dot, ".img") == 0) return dot;
  return "";
}

}  // namespace setup_pages

extern "C" void draw_setup_wizard_modal(LauncherModel* m, const LauncherTheme& t) {
  // A running job is enough to get past this test, so its progress is shown even when the setup
  // itself is not open.
  if (!m || !m->codegen_host || !(m->setup_open || m->job_running)) return;
  // Polled before job_running is read, so a job that the poll finds finished gives way to the
  // wizard in this same frame.
  launcher_model_poll_prepare_disc(m);
  if (m->job_running) {
    draw_setup_progress_modal(m, t);
    return;
  }
  const char* name = "First-run setup";
  if (!ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  // An embedded picker replaces the step's contents inside this popup instead of opening another,
  // and gets a wider window.
  const bool browsing = g_rom_picker.open && g_rom_picker.embedded;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  const float width = browsing ? 720.0f : 640.0f;
  ImGui::SetNextWindowSize(ImVec2(width, 0.0f), ImGuiCond_Always);
  // The same 0.92 share as kWizardMaxHeight. begin_body sizes the body for that cap, so the two
  // must change together or the footer no longer fits.
  ImGui::SetNextWindowSizeConstraints(ImVec2(520.0f, 0.0f), ImVec2(FLT_MAX, 0.92f * vp->WorkSize.y));
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize)) return;
  ImGui::PushTextWrapPos(0.0f);
  bool ended = false;
  if (browsing) {
    draw_builtin_rom_picker_contents(m, t, false);
  } else if (m->build_available && m->setup_step == 0) {
    ended = toolchain_step(m, t);
  } else {
    ended = media_step(m, t, family_of(m->system_name));
  }
  // job_started has already popped the wrap position and ended the popup. Doing it again below
  // would unbalance ImGui's stacks, so this path returns before that.
  if (ended) {
    // The popup is over; the progress modal takes the screen this frame.
    if (m->job_running) draw_setup_progress_modal(m, t);
    return;
  }
  ImGui::PopTextWrapPos();
  ImGui::EndPopup();
  // Brings the wizard back if something closed the popup while the model still has setup open.
  if (m->setup_open && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
}
