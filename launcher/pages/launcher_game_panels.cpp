// The game, system and save panels. File names, pad names, host texts and the
// password are outside data: they are always drawn as data, never handed to
// ImGui as a format string or a widget id.
// State owned: the password editor (s_pw_editing, s_pw_buf). UI thread only.
#include "launcher/pages/launcher_game_panels.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include <imgui.h>

#include "launcher/shell/launcher_files.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_shell.h"
#include "launcher/shell/launcher_ui_state.h"
#include "launcher/theme/launcher_widgets.h"
#include "launcher/setup/setup_pages.h"

namespace {

// Draws the game, system and save panels anew each frame from the launcher model, and turns clicks
// into launcher_model_ calls or file pickers. The sizing, wording and enabling rules sit in
// game_panels and are worked out before the widgets that depend on them. draw_game_panel and
// panel_save_draw can both reach draw_save_row, so they share one password editor: pw_begin copies
// the stored text into s_pw_buf, the input field edits that copy, and pw_save commits it or
// pw_cancel just closes the editor. panel_save_draw also sets s_save_fill around its
// draw_memcard_slot calls to choose the tile height.
bool s_pw_editing = false;
// The card tiles fill the height they are given (this dashboard frame).
bool s_save_fill = false;
// Must stay the same size as the model's password_text, because pw_begin copies the whole array; a
// static_assert there enforces it.
char s_pw_buf[128];

// The picker calls pass the number of entries as a literal 3, so adding or removing a pattern
// means changing both calls in draw_memcard_slot.
const char* const kCardPatterns[] = {"*.mcd", "*.mcr", "*.mc"};
// draw_save_row passes the entry count as a literal 2; keep the two in step.
const char* const kSramPatterns[] = {"*.srm", "*.sav"};
const char* const kBiosPatterns[] = {"*.bin", "*.rom"};

const char* tr(const char* text) { return launcher_i18n_text(text); }
ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
ImU32 u32(const LauncherColor& c) { return ImGui::ColorConvertFloat4ToU32(v4(c)); }

void vgap(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

const char* noun_of(const LauncherModel* m) { return setup_pages::noun_or_default(m); }

bool is_disc(const LauncherModel* m) { return m->profile && m->profile->media_kind == 1; }

// Once the patch step is marked done the offer disappears, and art_height stops reserving room for
// its block.
bool msu1_offered(const LauncherModel* m) { return m->msu1_patch_offer && !m->msu1_patch_done; }

// Stays a real ImGui button when greyed out, so it keeps its place in the layout and can still be
// hovered for a tooltip. The dimming is only visual; the press is dropped by the final "&&
// enabled".
bool disabled_button(const char* label, const ImVec2& size, bool enabled) {
  if (!enabled) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.5f);
  const bool pressed = ImGui::Button(label, size);
  if (!enabled) ImGui::PopStyleVar();
  return pressed && enabled;
}

// A tooltip that shows while the button is greyed out too.
void tip_always(const char* text) {
  // Tests the last submitted item, so call this directly after the widget it explains. The "%s"
  // keeps percent signs in the text literal.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

// Adapts ImGui's text measuring to MeasureFn so that save_name_cut itself needs no ImGui context;
// the context pointer is unused.
float measure_text(const char* text, void*) { return ImGui::CalcTextSize(text).x; }

// Paints through the draw list, which does not move the layout cursor. The Dummy at the end
// therefore claims the full width and the case height, or the next row would be drawn over the
// picture.
void draw_placeholder(const LauncherTheme& t, float w, float art_h) {
  const game_panels::Placeholder g = game_panels::placeholder(w, art_h);
  const ImVec2 cur = ImGui::GetCursorScreenPos();
  const ImVec2 p0(cur.x + (w - g.case_w) * 0.5f, cur.y);
  const ImVec2 p1(p0.x + g.case_w, p0.y + g.case_h);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p0, p1, u32(t.frame_hover), 6.0f);
  dl->AddRect(p0, p1, u32(t.border), 6.0f);
  const float a = g.block_w, bh = g.block_h;
  // Centres the label block in the case; the teeth and the inner window below are placed relative
  // to this corner.
  const ImVec2 b0(p0.x + (g.case_w - a) * 0.5f, p0.y + (g.case_h - bh) * 0.5f);
  dl->AddRectFilled(b0, ImVec2(b0.x + a, b0.y + bh), u32(t.accent_dim), 0.1f * a);
  for (float tx : g.tooth_x)
    dl->AddRectFilled(ImVec2(b0.x + tx, b0.y - 0.05f * bh), ImVec2(b0.x + tx + g.tooth_w, b0.y + 0.1f * bh),
                      u32(t.accent), 0.03f * a);
  // The inner window is inset by 16% of the block at the left, right and bottom and by 30% at the
  // top, which leaves space under the teeth.
  dl->AddRectFilled(ImVec2(b0.x + 0.16f * a, b0.y + 0.3f * bh), ImVec2(b0.x + a - 0.16f * a, b0.y + bh - 0.16f * bh),
                    u32(t.card), 0.04f * a);
  ImGui::Dummy(ImVec2(w, g.case_h));
}

void draw_art(const LauncherTheme& t, float w, float art_h) {
  const LauncherTexture& tex = launcher_ui_textures().boxart;
  // The size checks also protect the aspect calculation from dividing by zero; a texture without
  // an id or a size gets the placeholder.
  if (!(tex.id && tex.width > 0 && tex.height > 0)) {
    draw_placeholder(t, w, art_h);
    return;
  }
  const game_panels::Size s = game_panels::boxart_size(art_h, (float)tex.width, (float)tex.height, w);
  const ImVec2 cur = ImGui::GetCursorScreenPos();
  const ImVec2 p0(cur.x + std::max(0.0f, (w - s.w) * 0.5f), cur.y);
  const ImVec2 p1(p0.x + s.w, p0.y + s.h);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The texture id is an integer here, so it is widened to pointer size before being reinterpreted
  // as ImGui's handle type.
  const ImTextureID id = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex.id));
  dl->AddImageRounded(id, p0, p1, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 4.0f);
  dl->AddRect(p0, p1, u32(t.border), 4.0f, 0, 1.0f);
  // Claims the scaled height rather than art_h, so wide art that was shrunk to the panel width
  // leaves no empty band beneath it.
  ImGui::Dummy(ImVec2(w, s.h));
}

}  // namespace

namespace game_panels {

// Starts from the fixed rows (318 for a disc system, 198 otherwise) and adds room for each
// optional block. A multi-disc game with 700 available gives 700 - 318 - 62 = 320; a cartridge
// with a save at 800 gives 506, which is held to 368. In a short panel the 248 minimum wins, so
// the content can be taller than the space.
float art_height(float avail_h, bool disc, bool multi_disc, bool has_save, bool has_password, bool msu1) {
  float reserved = disc ? 318.0f : 198.0f;
  if (multi_disc) reserved += 62.0f;
  if (has_save) reserved += 96.0f;
  if (has_password) reserved += 96.0f;
  if (msu1) reserved += 198.0f;
  return std::clamp(avail_h - reserved, 248.0f, 368.0f);
}

// Fits to height first and to width only if that is too wide. A 600x400 texture at art_h 300 would
// be 450 wide; with 360 available it becomes 360x240. An empty texture gives 0x0 instead of a
// division by zero.
Size boxart_size(float art_h, float tex_w, float tex_h, float avail_w) {
  if (tex_w <= 0.0f || tex_h <= 0.0f) return {0.0f, 0.0f};
  Size s{art_h * tex_w / tex_h, art_h};
  if (s.w > avail_w) s = {avail_w, avail_w * tex_h / tex_w};
  return s;
}

// Everything derives from the case width. With 400 available and art_h 300 the case is 216 wide
// and the block about 112. The teeth start at 20%, 44% and 68% of the block and are 12% wide, so
// the last ends at 80% and the row is centred.
Placeholder placeholder(float avail_w, float art_h) {
  Placeholder p{};
  p.case_w = std::max(0.0f, std::min(avail_w, 0.72f * art_h));
  p.case_h = art_h;
  p.block_w = 0.52f * p.case_w;
  p.block_h = 1.04f * p.block_w;
  p.tooth_w = 0.12f * p.block_w;
  for (int i = 0; i < 3; ++i) p.tooth_x[i] = (0.2f + 0.24f * (float)i) * p.block_w;
  return p;
}

// Text beyond 47 bytes is cut off by snprintf, and null parts count as empty. The caller adds its
// "##" suffix afterwards, so the cut cannot remove it.
std::string browse_label(const char* browse_for, const char* noun, int disc_count, int disc_number) {
  char buf[48];
  if (disc_count > 1 && disc_number > 0)
    snprintf(buf, sizeof buf, "%s %s %d", browse_for ? browse_for : "", noun ? noun : "", disc_number);
  else
    snprintf(buf, sizeof buf, "%s %s", browse_for ? browse_for : "", noun ? noun : "");
  return buf;
}

std::string picker_title(const char* noun, int disc_count, int disc_number) {
  char buf[96];
  if (disc_count > 1 && disc_number > 0) snprintf(buf, sizeof buf, "Select %s %d", noun ? noun : "", disc_number);
  else snprintf(buf, sizeof buf, "Select %s", noun ? noun : "");
  return buf;
}

// Verification counts only while media is present: verified without media still gives "No ...
// loaded" and a false status.
Status media_status(const char* noun, bool has_media, bool verified) {
  char buf[64];
  const char* n = noun ? noun : "";
  if (has_media && verified) {
    snprintf(buf, sizeof buf, "%s verified", n);
    return {buf, true};
  }
  if (has_media) snprintf(buf, sizeof buf, "%s not recognized", n);
  else snprintf(buf, sizeof buf, "No %s loaded", n);
  return {buf, false};
}

// Counts the 300-wide tiles that fit; adding one gap to the width makes up for the last tile
// having none after it. With a gap of 8, 620 gives 628 / 308, so two columns, while 607 gives one.
// Slot counts other than 1 and 2 are treated as 2. A single column narrower than 300 shrinks its
// tile to the space, down to zero.
TileLayout tile_layout(float avail_w, float gap, int slots) {
  const int count = (slots == 1 || slots == 2) ? slots : 2;
  int cols = (int)((gap + avail_w) / (gap + 300.0f));
  cols = std::clamp(cols, 1, count);
  if (cols != 1) return {cols, 300.0f};
  return {1, avail_w >= 300.0f ? 300.0f : std::max(0.0f, avail_w)};
}

// The 56 is the 14 gaps of 4 between 15 cells, matching the spacing used in draw_memcard_slot. A
// width of 326 gives the full 18, and 300 gives about 16.3.
float block_cell(float w) { return std::max(0.0f, std::min(18.0f, (w - 56.0f) / 15.0f)); }

// Bits 15 and up are ignored, so a mask of 0x8005 counts as 2.
int used_count(int mask) {
  int n = 0;
  for (int i = 0; i < 15; ++i) n += (mask >> i) & 1;
  return n;
}

// Returns a pointer into the given path, so it is valid only as long as that string. A path ending
// in a separator gives an empty name, which makes card_name use its numbered fallback.
const char* file_part(const char* path) {
  if (!path) return "";
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

std::string card_name(const char* path, int slot, const char* memory_card) {
  char buf[40];
  const char* base = file_part(path);
  if (*base) {
    // At most 39 bytes, never ending on half a character.
    size_t k = strlen(base);
    // If the byte at the cut continues a UTF-8 character, the cut moves back to where that
    // character starts. A three-byte character occupying bytes 38 to 40 is dropped whole, leaving
    // 38 bytes.
    if (k > sizeof buf - 1) {
      k = sizeof buf - 1;
      while (k > 0 && ((unsigned char)base[k] & 0xC0) == 0x80) --k;
    }
    return std::string(base, k);
  }
  snprintf(buf, sizeof buf, "%s %d", memory_card ? memory_card : "", slot + 1);
  return buf;
}

bool save_present(const char* path) {
  if (!path || !*path) return false;
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  struct stat st;
  // On some platforms a directory can be opened for reading, so the regular-file test is needed to
  // keep one from passing as a save.
  const bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  fclose(f);
  return ok;
}

// Grows the prefix until it no longer fits. If every character and the ellipsis are 10 wide and
// room is 50, "abcdef.srm" becomes "abcd" plus the ellipsis, exactly 50. With no measure function
// the name comes back whole, and prefixes stop below 128 bytes.
std::string save_name_cut(const char* name, float room, MeasureFn measure, void* ctx) {
  std::string s = name ? name : "";
  if (room <= 0.0f || !measure || measure(s.c_str(), ctx) <= room) return s;
  static const char kEll[] = "\xE2\x80\xA6";
  std::string best = kEll;
  for (size_t n = 1; n <= s.size() && n < 128; ++n) {
    // Skips a length whose next byte continues a character, since cutting there would split it.
    if (n < s.size() && ((unsigned char)s[n] & 0xC0) == 0x80) continue;
    std::string cand = s.substr(0, n) + kEll;
    if (measure(cand.c_str(), ctx) > room) break;
    best = cand;
  }
  return best;
}

Choice use_openbios(const char* bios_path) {
  if (bios_path && *bios_path) return {true, "Switch to bundled OpenBIOS (no rebuild)."};
  return {false, "OpenBIOS is already selected."};
}

// The running job is checked before the disc, so during a build the tooltip names the job even if
// no disc is selected. A size text of "--" counts as no usable image.
Choice optimize_fmv(const LauncherModel* m) {
  if (!m) return {false, "Select a disc image first."};
  if (m->job_running) return {false, "A build job is already running."};
  const bool ready = m->rom_set && m->rom_path[0] && strcmp(m->rom_size_text, "--") != 0;
  if (!ready) return {false, "Select a disc image first."};
  return {true, "Instrument -> play intro (~3 min) -> rebuild with PGO. Uses existing generated C (no "
                "setup wizard)."};
}

// A chosen path wins on any system. Without one, GBA shows the "required" text because it has no
// bundled fallback here, while the others show OpenBIOS.
std::string bios_text(const char* bios_path, bool gba, const char* retail_required) {
  if (bios_path && *bios_path) return bios_path;
  return gba ? (retail_required ? retail_required : "") : "OpenBIOS";
}

// Takes a fresh copy of the stored password, so edits dropped by an earlier cancel do not come
// back. The terminator is forced because the raw copy brings over whatever the last byte held.
void pw_begin(const LauncherModel* m) {
  static_assert(sizeof s_pw_buf == sizeof m->password_text, "password buffer");
  if (m) memcpy(s_pw_buf, m->password_text, sizeof s_pw_buf);
  else s_pw_buf[0] = '\0';
  s_pw_buf[sizeof s_pw_buf - 1] = '\0';
  s_pw_editing = true;
}

// Leaves the edited text in the buffer; the next pw_begin overwrites it, and the model was not
// touched.
void pw_cancel() { s_pw_editing = false; }
bool pw_editing() { return s_pw_editing; }

// Hands out the live editor buffer, not a copy; writes through it are what pw_save commits.
char* pw_buffer(size_t* size) {
  if (size) *size = sizeof s_pw_buf;
  return s_pw_buf;
}

// Terminates the text again first, since a caller of pw_buffer may have filled the array to its
// end.
void pw_save(LauncherModel* m) {
  s_pw_buf[sizeof s_pw_buf - 1] = '\0';
  launcher_model_password_commit(m, s_pw_buf);
  s_pw_editing = false;
}

// Either file name alone is enough to show the password row and to reserve space for it in
// art_height.
bool password_feature(const LauncherModel* m) {
  return m && ((m->password_file && *m->password_file) || (m->password_save_file && *m->password_save_file));
}

const char* password_label(const LauncherModel* m) {
  if (m && m->password_label && *m->password_label) return m->password_label;
  if (m && m->password_title && *m->password_title) return m->password_title;
  return "Password";
}

}  // namespace game_panels

using namespace game_panels;

void draw_game_panel(LauncherModel* m, const LauncherTheme& t, bool fill) {
  if (!m) return;
  // Read from the parent before the child opens. The auto-sized variant bases its art height on
  // this, while the filling variant measures again inside its own child.
  const float avail_h = ImGui::GetContentRegionAvail().y;
  bool open;
  if (fill) open = ImGui::BeginChild("game", ImVec2(0.0f, 0.0f), true);
  else open = launcher_begin_auto_child("game");
  if (open) {
    const float w = ImGui::GetContentRegionAvail().x;
    const bool disc = is_disc(m);
    const int discs = launcher_model_disc_count(m);
    const bool pw = password_feature(m);
    const bool has_save = m->save_available && m->save_path && *m->save_path;
    const float h_for_art = fill ? ImGui::GetContentRegionAvail().y : avail_h;
    const float art_h = art_height(h_for_art, disc, discs > 1, has_save, pw, msu1_offered(m));
    draw_art(t, w, art_h);
    vgap(10.0f);

    const char* noun = tr(noun_of(m));
    if (disc) {
      draw_verdict_block(m, t, w);
    } else {
      const Status st = media_status(noun_of(m), m->rom_set, launcher_model_rom_verified(m));
      // Width of the mark, a gap of 6 and the text, counting the mark as one text line wide. Half
      // of what remains centres the row, and a text wider than the panel starts at the left edge.
      const float line = ImGui::GetTextLineHeight() + 6.0f + ImGui::CalcTextSize(st.text.c_str()).x;
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - line) * 0.5f));
      state_mark(st.ok, t);
      ImGui::SameLine(0.0f, 6.0f);
      launcher_text_in(st.ok ? t.ok : t.warn, st.text.c_str());
    }

    vgap(10.0f);
    if (ImGui::BeginTable("meta", 2, ImGuiTableFlags_SizingStretchProp)) {
      ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, 76.0f);
      ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
      if (!disc && m->region && *m->region) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        launcher_text_in(t.text_muted, tr("Region"));
        ImGui::TableSetColumnIndex(1);
        ImGui::TextUnformatted(m->region);
      }
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      launcher_text_in(t.text_muted, tr("File"));
      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(m->rom_name);
      ImGui::EndTable();
    }

    vgap(12.0f);
    // Zero for a single disc, which makes browse_label and picker_title leave the number out.
    const int number = discs > 1 ? launcher_model_disc_number(m, launcher_model_disc_selected(m)) : 0;
    const std::string label = browse_label(tr("Browse For"), noun, discs, number) + "##browse";
    if (ImGui::Button(label.c_str(), ImVec2(w, 34.0f))) {
      const std::string title = picker_title(noun_of(m), discs, number);
      const LauncherSystemProfile* p = m->profile;
      // The profile's filter is used only when it has a list and a positive count; otherwise the
      // picker gets null and zero together.
      const bool pats = p && p->file_patterns && p->file_pattern_count > 0;
      request_file_picker(m, PICKER_GAME_FILE, title.c_str(), pats ? p->file_patterns : nullptr,
                          pats ? p->file_pattern_count : 0, pats ? p->file_description : nullptr, false);
    }
    if (m->job_error[0]) launcher_wrapped_in(t.warn, m->job_error);

    if (msu1_offered(m)) {
      vgap(10.0f);
      // Pushed before the child opens so that its background and border pick them up. Both are
      // popped after it closes, and the pop count must match.
      ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(t.frame_hover));
      ImGui::PushStyleColor(ImGuiCol_Border, v4(t.warn));
      launcher_begin_auto_child("msu1_patch_block", w);
      // Measured again because the block's own padding makes it narrower than the panel.
      const float bw = ImGui::GetContentRegionAvail().x;
      launcher_text_in(t.warn, "MSU-1 patch available");
      launcher_wrapped_in(t.text_muted, m->msu1_help && *m->msu1_help
                                   ? m->msu1_help
                                   : "An MSU-1 patch exists for this game. Patch a copy beside your ROM (the "
                                     "original is never modified)?");
      vgap(8.0f);
      if (ImGui::Button(tr("Patch ROM"), ImVec2(bw, 32.0f))) launcher_model_apply_msu1_patch(m);
      vgap(t.rounding);
      if (ImGui::Button(tr("Skip (Play Unpatched)"), ImVec2(bw, 32.0f))) launcher_model_skip_msu1_patch(m);
      launcher_end_auto_child();
      ImGui::PopStyleColor(2);
    }

    if (has_save || pw) {
      vgap(8.0f);
      const ImVec2 p = ImGui::GetCursorScreenPos();
      // The line is only painted and takes no layout space; the gaps around it make the room.
      ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + w, p.y), u32(t.border));
      vgap(6.0f);
      draw_save_row(m, t);
    }
  }
  // ImGui needs EndChild even when BeginChild returned false, so the closing call stays outside
  // the "if (open)" block.
  if (fill) ImGui::EndChild();
  else launcher_end_auto_child();
}

void panel_game_draw(LauncherModel* m, const LauncherTheme& t) { draw_game_panel(m, t, launcher_dashboard_game_fills()); }

void draw_system_controls(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  eyebrow_tracked(tr("SYSTEM"));
  // Without a profile the code is an empty string, so both comparisons are false and the row
  // behaves as a system that is neither GBA nor PlayStation.
  const char* sys = m->profile && m->profile->code ? m->profile->code : "";
  const bool gba = strcmp(sys, "gba") == 0, psx = strcmp(sys, "psx") == 0;
  const char* bios = m->settings.bios_path;
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14.0f, 8.0f));

  ImGui::AlignTextToFramePadding();
  launcher_text_in(t.text_muted, tr("BIOS"));
  ImGui::SameLine(0.0f, t.space_md);
  // Keeps 96 for the Browse button plus a small gap, but gives the path at least 50 even in a
  // narrow window.
  const float room = std::max(50.0f, ImGui::GetContentRegionAvail().x - 96.0f - t.space_sm);
  const std::string shown = bios_text(bios, gba, tr("Retail GBA BIOS required"));
  char cut[192];
  elide_left(shown.c_str(), room, cut, sizeof cut);
  launcher_text_in(bios[0] ? t.text : t.text_muted, cut);
  ImGui::SameLine(0.0f, 0.0f);
  const float right = ImGui::GetWindowContentRegionMax().x - 96.0f;
  // Moves the cursor only to the right, so a long text pushes the button along instead of being
  // covered by it.
  if (right > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(right);
  if (ImGui::Button(tr("Browse##bios"), ImVec2(96.0f, 34.0f)))
    request_bios_picker(m, gba ? "Select Game Boy Advance BIOS (gba_bios.bin)" : "Select BIOS file", false);

  if (psx || bios[0]) {
    // Width of the BIOS label plus its gap, which puts the button below under the path text rather
    // than under the label.
    const float indent = ImGui::CalcTextSize(tr("BIOS")).x + t.space_md;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
    if (psx) {
      const Choice c = use_openbios(bios);
      // An empty path is the request to go back to the bundled OpenBIOS. The button is greyed out
      // when the path is already empty.
      if (disabled_button(tr("Use OpenBIOS"), ImVec2(0.0f, 34.0f), c.enabled)) launcher_model_request_bios_path(m, "");
      tip_always(c.tooltip);
      if (m->pgo_optimize) {
        vgap(14.0f);
        launcher_wrapped_in(t.text_muted,
                   "Train this PC on the intro FMV, then rebuild with profile-guided optimization. Safe for "
                   "rollback netplay \xE2\x80\x94 each peer may optimize independently.");
        vgap(8.0f);
        const Choice o = optimize_fmv(m);
        if (disabled_button(tr("Optimize FMV Playback"), ImVec2(0.0f, 34.0f), o.enabled))
          launcher_model_request_pgo_optimize(m);
        tip_always(o.tooltip);
      }
    } else {
      if (ImGui::Button(tr("Clear##bios"), ImVec2(0.0f, 34.0f))) launcher_model_request_bios_path(m, "");
      if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", gba ? "Remove this selection. A retail GBA BIOS is required before the game can launch."
                                    : "Stop using this BIOS and go back to the one included with this build.");
    }
  }
  ImGui::PopStyleVar();
}

void panel_system_draw(LauncherModel* m, const LauncherTheme& t) {
  launcher_begin_auto_child("system");
  draw_system_controls(m, t);
  launcher_end_auto_child();
}

void draw_memcard_slot(LauncherModel* m, const LauncherTheme& t, int slot) {
  // The slot indexes the two-card arrays in the settings, so anything but 0 and 1 is turned away
  // before the first access.
  if (!m || slot < 0 || slot > 1) return;
  ImGui::PushID(slot);
  const bool enabled = m->settings.memcard_enabled[slot] != 0;
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 c0 = ImGui::GetCursorPos();
  const int mask = launcher_model_memcard_blocks_used(m, slot);
  const bool fills = s_save_fill;
  float h = 108.0f;
  // In a filling tile the picture aims for half the tile width at a 37:41 shape, but leaves 110
  // below for the map and buttons. With w 280 and 400 free that is min(155, 290), so about 155;
  // the result stays within 92 to 200.
  if (fills) h = std::clamp(std::min(w * 0.5f * 41.0f / 37.0f, ImGui::GetContentRegionAvail().y - 110.0f), 92.0f, 200.0f);
  const LauncherTexture& tex = launcher_ui_textures().memcard;
  float pic_w = h * 37.0f / 41.0f;
  if (tex.id && tex.width >= 1 && tex.height >= 1) {
    pic_w = h * (float)tex.width / (float)tex.height;
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex.id)), ImVec2(pic_w, h));
  } else {
    picture_placeholder(pic_w, h);
  }
  const float tx = pic_w + c0.x + 14.0f;
  ImGui::SetCursorPos(ImVec2(tx, c0.y));
  bool on = enabled;
  // The model flips its own flag. The rest of this frame still draws with the value read at the
  // top, and the change shows on the next one.
  if (ImGui::Checkbox(tr("Enabled"), &on)) launcher_model_toggle_memcard(m, slot);
  ImGui::SetCursorPos(ImVec2(tx, c0.y + ImGui::GetFrameHeight() + 10.0f));
  const std::string name = card_name(m->settings.memcard_path[slot], slot, tr("Memory Card"));
  launcher_text_in(enabled ? t.accent : t.text_muted, name.c_str());
  ImGui::SetCursorPos(ImVec2(tx, c0.y + ImGui::GetFrameHeight() + 10.0f + ImGui::GetTextLineHeight() + 6.0f));
  char used[24];
  snprintf(used, sizeof used, "%d / 15", used_count(mask));
  launcher_text_in(t.text_muted, used);

  ImGui::SetCursorPos(ImVec2(c0.x, c0.y + h + 14.0f));
  // Starts after the checkbox so that the control which turns the card back on keeps full
  // strength. The dimmed Browse and New buttons still react to clicks.
  if (!enabled) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.4f);
  const float cell = block_cell(w);
  const ImVec2 s = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Shapes added through the draw list ignore the style alpha, so it is multiplied into the cell
  // colours by hand to dim them with the rest.
  const float alpha = ImGui::GetStyle().Alpha;
  for (int i = 0; i < 15; ++i) {
    const ImVec2 a(s.x + (float)i * (cell + 4.0f), s.y);
    const ImVec2 b(a.x + cell, a.y + cell);
    LauncherColor fillc = ((mask >> i) & 1) ? t.accent : t.frame;
    LauncherColor border = t.border;
    fillc.a *= alpha;
    border.a *= alpha;
    dl->AddRectFilled(a, b, u32(fillc), 3.0f);
    dl->AddRect(a, b, u32(border), 3.0f, 0, 1.0f);
  }
  // Reserves the painted map: 15 cells plus 14 gaps of 4.
  ImGui::Dummy(ImVec2(15.0f * cell + 56.0f, cell));
  // In a filling tile this gap takes all but the 32 the button row needs, pushing the buttons to
  // the bottom; 120 free gives a gap of 88.
  vgap(fills ? std::max(16.0f, ImGui::GetContentRegionAvail().y - 32.0f) : 16.0f);
  const float bw = (ImGui::GetContentRegionAvail().x - t.space_sm) * 0.5f;
  char path[512];
  // The picker opens only in the frame of the click, and path is read only after it reports
  // success, since the buffer is not initialised before that.
  if (ImGui::Button(tr("Browse"), ImVec2(bw, 32.0f)) &&
      launcher_pick_file("Select memory card image", kCardPatterns, 3, "PS1 memory card (.mcd .mcr .mc)", path,
                         sizeof path))
    launcher_model_set_memcard_path(m, slot, path);
  ImGui::SameLine(0.0f, t.space_sm);
  if (ImGui::Button(tr("New"), ImVec2(bw, 32.0f)) &&
      launcher_pick_save_file("Create new memory card", kCardPatterns, 3, "PS1 memory card (.mcd)", path,
                              sizeof path))
    launcher_model_new_memcard(m, slot, path);
  if (!enabled) ImGui::PopStyleVar();
  ImGui::PopID();
}

void panel_save_draw(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  // Save kinds other than 2, or a missing profile, get the battery save and password rows instead
  // of card tiles.
  if (!m->profile || m->profile->save_kind != 2) {
    launcher_begin_auto_child("save");
    eyebrow_tracked(tr("SAVES"));
    draw_save_row(m, t);
    launcher_end_auto_child();
    return;
  }
  // The PlayStation has two card slots.
  const int count = 2;
  const float gap = t.space_sm;
  const TileLayout lay = tile_layout(ImGui::GetContentRegionAvail().x, gap, count);
  // With 180 or less left the tiles keep their fixed layout, even when the dashboard asks for
  // filling.
  const bool fill = launcher_dashboard_save_fills() && ImGui::GetContentRegionAvail().y > 180.0f;
  s_save_fill = fill;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  for (int slot = 0; slot < count; ++slot) {
    char outer[16], inner[16];
    snprintf(outer, sizeof outer, "mcc%d", slot);
    snprintf(inner, sizeof inner, "mcp%d", slot);
    if (fill) {
      ImGui::BeginChild(outer, ImVec2(lay.tile_w, ImGui::GetContentRegionAvail().y), false);
      ImGui::BeginChild(inner, ImVec2(lay.tile_w, 0.0f), true,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
      draw_memcard_slot(m, t, slot);
      ImGui::EndChild();
      ImGui::EndChild();
    } else {
      // The group turns the tile into one layout item, so SameLine can place the next tile beside
      // it.
      ImGui::BeginGroup();
      launcher_begin_auto_child(inner, lay.tile_w);
      draw_memcard_slot(m, t, slot);
      launcher_end_auto_child();
      ImGui::EndGroup();
    }
    if (slot + 1 < count) {
      // With two columns the second tile continues the row (1 % 2 is 1); with one column it starts
      // below after a gap.
      if ((slot + 1) % lay.cols != 0) ImGui::SameLine(0.0f, gap);
      else vgap(gap);
    }
  }
  ImGui::PopStyleColor();
  // Reset so that a draw_memcard_slot call from elsewhere gets the fixed 108 picture height.
  s_save_fill = false;
}

// Draws the password row, then the battery save row, either of which may be absent. The caller
// supplies the surrounding child.
void draw_save_row(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  const float small = t.space_sm;
  const bool has_save = m->save_available && m->save_path && *m->save_path;
  if (password_feature(m)) {
    ImGui::AlignTextToFramePadding();
    launcher_text_in(t.text_muted, password_label(m));
    ImGui::SameLine(0.0f, t.space_lg);
    if (s_pw_editing) {
      // Leaves room for two 84-wide buttons and the two gaps before them, with a minimum field
      // width of 80.
      ImGui::SetNextItemWidth(std::max(80.0f, ImGui::GetContentRegionAvail().x - 168.0f - 2.0f * small));
      ImGui::InputText("##pwedit", s_pw_buf, sizeof s_pw_buf);
      ImGui::SameLine(0.0f, small);
      if (ImGui::Button(tr("Save"), ImVec2(84.0f, 30.0f))) pw_save(m);
      ImGui::SameLine(0.0f, small);
      if (ImGui::Button(tr("Cancel"), ImVec2(84.0f, 30.0f))) pw_cancel();
    } else {
      if (m->password_text[0]) ImGui::TextUnformatted(m->password_text);
      else launcher_text_in(t.text_muted, "(Not set)");
      ImGui::SameLine(0.0f, 0.0f);
      const float right = ImGui::GetWindowContentRegionMax().x - 84.0f;
      if (right > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(right);
      if (ImGui::Button(tr("Edit"), ImVec2(84.0f, 30.0f))) pw_begin(m);
    }
    if (!has_save) return;
    vgap(4.0f);
  }
  if (!has_save) return;
  // Checked on disk every time the row is drawn, so a save that appears or disappears shows
  // without any refresh step.
  const bool present = save_present(m->save_path);
  const float x0 = ImGui::GetCursorPosX();
  ImGui::AlignTextToFramePadding();
  launcher_text_in(t.text_muted, tr("Save"));
  // Counts from the row's start rather than from the label's end, so the value begins at 76, the
  // same width as the label column of the game panel's table.
  ImGui::SameLine(x0 + 76.0f);
  if (!present) {
    launcher_text_in(t.text_muted, "no save yet");
  } else {
    const float room = ImGui::GetContentRegionAvail().x - (168.0f + small) - t.space_md;
    const std::string shown = save_name_cut(file_part(m->save_path), room, measure_text, nullptr);
    ImGui::TextUnformatted(shown.c_str());
  }
  ImGui::SameLine(0.0f, 0.0f);
  const float right = ImGui::GetWindowContentRegionMax().x - 168.0f - small;
  if (right > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(right);
  char path[512];
  if (ImGui::Button("Import", ImVec2(84.0f, 30.0f)) &&
      launcher_pick_file("Import SRAM save", kSramPatterns, 2, "Battery save (.srm .sav)", path, sizeof path))
    launcher_model_import_sram(m, path);
  ImGui::SameLine(0.0f, small);
  // Clear needs an existing file, while Import stays usable without one so that a first save can
  // be brought in.
  if (disabled_button(tr("Clear"), ImVec2(84.0f, 30.0f), present)) launcher_model_clear_sram(m);
}
