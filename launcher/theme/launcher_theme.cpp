// Launcher theme, ImGui style and shared widgets. State owned: the current
// theme pointer (null until the UI loop sets one; the default palette stands
// in) and the ids of opener processes not yet reaped.
#include "launcher/theme/launcher_theme.h"

#include <ctype.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

// Turns a system code into a palette, the palette into a LauncherTheme, and the theme into ImGui
// style colours and hand-drawn widgets. Widgets without a theme argument ask
// launcher_theme_current on each draw, so a theme change shows at once, while the ImGui style
// changes only when launcher_theme_apply_style runs again. Shapes go straight to the window's draw
// list, which does not move the layout, so each widget also submits an item of its size. A clicked
// link ends in launcher_open_in_shell, which starts a process and keeps its id in s_openers until
// a later open reaps it.
extern char** environ;

namespace {

// The colours are matched by position alone, so their order has to follow the pointer table in
// make_theme.
struct Palette {
  LauncherColor c[13];  // bg .. text_muted in record order
  int32_t scanlines;
};


// Indexed by the PAL_ values, so the rows must stay in the enum's order; a new palette needs an
// enum value before PAL_COUNT and a row at the same place.
constexpr Palette kPalettes[] = {
    // default
    {{{0.039f, 0.051f, 0.086f, 1.0f}, {0.071f, 0.090f, 0.145f, 1.0f}, {0.078f, 0.102f, 0.157f, 1.0f}, {0.125f, 0.165f, 0.243f, 1.0f}, {0.106f, 0.137f, 0.208f, 1.0f}, {0.145f, 0.188f, 0.278f, 1.0f}, {0.169f, 0.208f, 0.314f, 1.0f}, {0.604f, 0.361f, 1.000f, 1.0f}, {0.431f, 0.247f, 0.812f, 1.0f}, {1.000f, 1.000f, 1.000f, 1.0f}, {0.604f, 0.361f, 1.000f, 1.0f}, {0.925f, 0.933f, 0.965f, 1.0f}, {0.529f, 0.565f, 0.659f, 1.0f}}, 1},
    // PS
    {{{0.039f, 0.047f, 0.078f, 1.0f}, {0.063f, 0.078f, 0.122f, 1.0f}, {0.071f, 0.094f, 0.149f, 1.0f}, {0.110f, 0.153f, 0.251f, 1.0f}, {0.086f, 0.114f, 0.180f, 1.0f}, {0.129f, 0.176f, 0.271f, 1.0f}, {0.157f, 0.196f, 0.282f, 1.0f}, {0.180f, 0.490f, 1.000f, 1.0f}, {0.102f, 0.353f, 0.839f, 1.0f}, {1.000f, 1.000f, 1.000f, 1.0f}, {0.180f, 0.490f, 1.000f, 1.0f}, {0.910f, 0.925f, 0.961f, 1.0f}, {0.494f, 0.541f, 0.639f, 1.0f}}, 0},
    // N64
    {{{0.075f, 0.078f, 0.086f, 1.0f}, {0.106f, 0.110f, 0.122f, 1.0f}, {0.098f, 0.102f, 0.114f, 1.0f}, {0.145f, 0.153f, 0.169f, 1.0f}, {0.125f, 0.129f, 0.145f, 1.0f}, {0.176f, 0.184f, 0.204f, 1.0f}, {0.204f, 0.212f, 0.235f, 1.0f}, {0.878f, 0.227f, 0.184f, 1.0f}, {0.686f, 0.145f, 0.114f, 1.0f}, {1.000f, 1.000f, 1.000f, 1.0f}, {0.204f, 0.451f, 0.878f, 1.0f}, {0.929f, 0.933f, 0.945f, 1.0f}, {0.541f, 0.557f, 0.596f, 1.0f}}, 0},
    // NES
    {{{0.051f, 0.055f, 0.063f, 1.0f}, {0.086f, 0.094f, 0.106f, 1.0f}, {0.098f, 0.106f, 0.118f, 1.0f}, {0.149f, 0.161f, 0.180f, 1.0f}, {0.125f, 0.137f, 0.153f, 1.0f}, {0.173f, 0.188f, 0.212f, 1.0f}, {0.200f, 0.216f, 0.239f, 1.0f}, {0.898f, 0.196f, 0.153f, 1.0f}, {0.659f, 0.118f, 0.090f, 1.0f}, {1.000f, 1.000f, 1.000f, 1.0f}, {0.898f, 0.196f, 0.153f, 1.0f}, {0.925f, 0.925f, 0.933f, 1.0f}, {0.541f, 0.557f, 0.588f, 1.0f}}, 1},
    // GE
    {{{0.035f, 0.047f, 0.075f, 1.0f}, {0.059f, 0.082f, 0.129f, 1.0f}, {0.067f, 0.094f, 0.149f, 1.0f}, {0.106f, 0.153f, 0.235f, 1.0f}, {0.082f, 0.114f, 0.176f, 1.0f}, {0.122f, 0.173f, 0.263f, 1.0f}, {0.149f, 0.204f, 0.298f, 1.0f}, {0.090f, 0.635f, 0.902f, 1.0f}, {0.055f, 0.451f, 0.702f, 1.0f}, {1.000f, 1.000f, 1.000f, 1.0f}, {0.090f, 0.635f, 0.902f, 1.0f}, {0.914f, 0.929f, 0.961f, 1.0f}, {0.498f, 0.545f, 0.643f, 1.0f}}, 1},
    // GB
    {{{0.043f, 0.055f, 0.031f, 1.0f}, {0.071f, 0.090f, 0.051f, 1.0f}, {0.082f, 0.102f, 0.059f, 1.0f}, {0.122f, 0.153f, 0.086f, 1.0f}, {0.098f, 0.125f, 0.071f, 1.0f}, {0.141f, 0.176f, 0.098f, 1.0f}, {0.180f, 0.220f, 0.125f, 1.0f}, {0.545f, 0.675f, 0.059f, 1.0f}, {0.376f, 0.510f, 0.098f, 1.0f}, {0.043f, 0.055f, 0.031f, 1.0f}, {0.604f, 0.361f, 1.000f, 1.0f}, {0.914f, 0.929f, 0.878f, 1.0f}, {0.545f, 0.573f, 0.475f, 1.0f}}, 0},
    // GBC
    {{{0.055f, 0.039f, 0.063f, 1.0f}, {0.090f, 0.063f, 0.102f, 1.0f}, {0.102f, 0.071f, 0.114f, 1.0f}, {0.157f, 0.106f, 0.176f, 1.0f}, {0.129f, 0.090f, 0.145f, 1.0f}, {0.180f, 0.125f, 0.204f, 1.0f}, {0.235f, 0.161f, 0.263f, 1.0f}, {0.859f, 0.239f, 0.616f, 1.0f}, {0.643f, 0.157f, 0.451f, 1.0f}, {1.000f, 1.000f, 1.000f, 1.0f}, {0.604f, 0.361f, 1.000f, 1.0f}, {0.937f, 0.918f, 0.945f, 1.0f}, {0.596f, 0.541f, 0.620f, 1.0f}}, 0},
    // GBA
    {{{0.047f, 0.043f, 0.090f, 1.0f}, {0.082f, 0.075f, 0.145f, 1.0f}, {0.094f, 0.086f, 0.165f, 1.0f}, {0.145f, 0.133f, 0.247f, 1.0f}, {0.118f, 0.110f, 0.200f, 1.0f}, {0.161f, 0.149f, 0.271f, 1.0f}, {0.204f, 0.188f, 0.325f, 1.0f}, {0.463f, 0.427f, 0.945f, 1.0f}, {0.325f, 0.290f, 0.741f, 1.0f}, {1.000f, 1.000f, 1.000f, 1.0f}, {0.463f, 0.427f, 0.945f, 1.0f}, {0.922f, 0.918f, 0.957f, 1.0f}, {0.525f, 0.510f, 0.647f, 1.0f}}, 0},
    // NDS
    {{{0.035f, 0.043f, 0.055f, 1.0f}, {0.059f, 0.071f, 0.086f, 1.0f}, {0.075f, 0.086f, 0.102f, 1.0f}, {0.114f, 0.133f, 0.157f, 1.0f}, {0.094f, 0.110f, 0.129f, 1.0f}, {0.133f, 0.165f, 0.192f, 1.0f}, {0.204f, 0.235f, 0.267f, 1.0f}, {0.078f, 0.788f, 0.886f, 1.0f}, {0.047f, 0.553f, 0.667f, 1.0f}, {0.020f, 0.043f, 0.055f, 1.0f}, {0.329f, 0.573f, 0.929f, 1.0f}, {0.925f, 0.941f, 0.957f, 1.0f}, {0.557f, 0.596f, 0.639f, 1.0f}}, 0},
};

LauncherTheme make_theme(const Palette& p) {
  LauncherTheme t{};
  // Maps palette positions to fields: index 7 is accent, 10 is accent2, 12 is text_muted.
  // Reordering this table without the columns of kPalettes would swap colours with no compile
  // error.
  LauncherColor* dst[13] = {&t.bg,     &t.bg_band,    &t.panel,       &t.card,    &t.frame,
                            &t.frame_hover, &t.border, &t.accent,     &t.accent_dim,
                            &t.accent_text, &t.accent2, &t.text,      &t.text_muted};
  for (int i = 0; i < 13; ++i) *dst[i] = p.c[i];
  // From here to the metrics the values are the same for every palette, so a status colour keeps
  // its meaning whichever system is shown.
  t.ok = {0.275f, 0.890f, 0.608f, 1.0f};
  t.warn = {0.961f, 0.698f, 0.235f, 1.0f};
  t.focus = {0.220f, 0.882f, 0.902f, 1.0f};
  t.scanline = {0.0f, 0.0f, 0.0f, 0.18f};
  t.space_xs = 4;
  t.space_sm = 8;
  t.space_md = 16;
  t.space_lg = 24;
  t.rounding = 6;
  t.rounding_lg = 14;
  t.row_height = 44;
  t.font_size = 18;
  t.button_height = 34;
  t.small_size = 13;
  t.focus_thickness = 2.5f;
  t.scanlines = p.scanlines;
  return t;
}

// Borrowed, not copied: the theme handed in must stay alive until another pointer or null replaces
// it.
const LauncherTheme* s_current = nullptr;

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
// GetColorU32 also multiplies in the style's global alpha, so colours made here fade together with
// the rest of ImGui.
ImU32 u32(const LauncherColor& c, float alpha_scale = 1.0f) {
  return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a * alpha_scale));
}

// Openers still running. Each is reaped by its own id once finished, at the
// next open: a sweep of every child would take exit codes that other
// modules wait for.
std::vector<pid_t> s_openers;

void reap_openers() {
  // With WNOHANG, waitpid gives 0 while the opener runs, its id once it has finished and -1 on an
  // error such as an already reaped child. Anything but 0 drops the entry, so no id stays in the
  // list for good.
  std::erase_if(s_openers, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Three UTF-8 bytes plus the terminator, which is why elide_left asks for an out_size of at least
// 4.
constexpr char kEllipsis[] = "\xE2\x80\xA6";

}  // namespace

int launcher_palette_for_system(const char* code) {
  int pal = PAL_DEFAULT;
  if (code) {
    char c[3] = {0, 0, 0};
    // Stops at the terminator, so short codes leave zeros that match no letter below. The unsigned
    // char cast keeps tolower defined for bytes above 0x7f.
    for (int i = 0; i < 3 && code[i]; ++i) c[i] = static_cast<char>(tolower(static_cast<unsigned char>(code[i])));
    // "ps", "gb" and "ge" are settled by two characters, while the codes starting with n need all
    // three. So "PSX" gives PAL_PS, "gba" PAL_GBA, "gbx" falls back to PAL_GB, and "n6" stays at
    // the default.
    if (c[0] == 'p' && c[1] == 's') pal = PAL_PS;
    else if (c[0] == 'g' && c[1] == 'b') pal = c[2] == 'a' ? PAL_GBA : c[2] == 'c' ? PAL_GBC : PAL_GB;
    else if (c[0] == 'g' && c[1] == 'e') pal = PAL_GE;
    else if (c[0] == 'n' && c[1] == '6' && c[2] == '4') pal = PAL_N64;
    else if (c[0] == 'n' && c[1] == 'e' && c[2] == 's') pal = PAL_NES;
    else if (c[0] == 'n' && c[1] == 'd' && c[2] == 's') pal = PAL_NDS;
  }
  return pal;
}

LauncherTheme launcher_theme_for_system(const char* code) { return make_theme(kPalettes[launcher_palette_for_system(code)]); }

void launcher_theme_set_current(const LauncherTheme* theme) { s_current = theme; }

const LauncherTheme& launcher_theme_current() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid even
  // when no theme was ever set.
  static const LauncherTheme fallback = make_theme(kPalettes[PAL_DEFAULT]);
  return s_current ? *s_current : fallback;
}

void launcher_theme_apply_style(const LauncherTheme& t) {
  ImGuiStyle& s = ImGui::GetStyle();
  // Starting from a fresh style makes repeated calls give the same result, but also discards style
  // changes made elsewhere, such as scaling; those have to be applied after this call.
  s = ImGuiStyle();
  // Fills the colours that are not assigned below; it has to come before them or it would
  // overwrite the theme.
  ImGui::StyleColorsDark(&s);
  s.WindowPadding = ImVec2(t.space_lg, t.space_lg);
  s.WindowRounding = t.rounding_lg;
  s.ChildRounding = t.rounding_lg;
  s.ChildBorderSize = 1;
  s.FrameBorderSize = 1;
  s.FramePadding = ImVec2(t.space_md, t.space_sm);
  s.FrameRounding = t.rounding;
  s.GrabRounding = t.rounding;
  s.ItemSpacing = ImVec2(t.space_md, t.space_sm);
  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = v4(t.text);
  c[ImGuiCol_TextDisabled] = v4(t.text_muted);
  c[ImGuiCol_WindowBg] = v4(t.bg);
  c[ImGuiCol_ChildBg] = c[ImGuiCol_PopupBg] = c[ImGuiCol_ScrollbarBg] = v4(t.panel);
  c[ImGuiCol_Border] = c[ImGuiCol_ScrollbarGrab] = c[ImGuiCol_Separator] = v4(t.border);
  c[ImGuiCol_FrameBg] = c[ImGuiCol_Button] = v4(t.frame);
  c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_FrameBgActive] = c[ImGuiCol_ScrollbarGrabHovered] =
      c[ImGuiCol_ButtonHovered] = c[ImGuiCol_Header] = c[ImGuiCol_HeaderHovered] = v4(t.frame_hover);
  c[ImGuiCol_CheckMark] = c[ImGuiCol_ButtonActive] = c[ImGuiCol_HeaderActive] = v4(t.accent);
  // 1.86 calls the navigation cursor NavHighlight; links are drawn in accent2
  // by launcher_text_link (1.86 has no link colour).
  c[ImGuiCol_NavHighlight] = v4(t.focus);
}

bool neon_cta(const char* id, const char* label, const ImVec2& size, bool enabled, bool play_icon) {
  const LauncherTheme& t = launcher_theme_current();
  if (!enabled) ImGui::BeginDisabled(true);
  // Read before the button is submitted, because InvisibleButton moves the cursor on to the next
  // item.
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const bool pressed = ImGui::InvisibleButton(id, size);
  const bool hovered = ImGui::IsItemHovered();
  // The ring appears only while ImGui shows its navigation highlight, so a mouse click does not
  // leave a focused-looking button behind.
  const bool focused = ImGui::IsItemFocused() && GImGui->NavDisableHighlight == false;
  if (!enabled) ImGui::EndDisabled();
  const ImVec2 p1(p0.x + size.x, p0.y + size.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float g = hovered && enabled ? 0.16f : 0.10f;
  // Draws the glow from the outside in. Layer 6 reaches 12 pixels out at a sixth of g, layer 1
  // reaches 2 pixels at full g; with g = 0.16 that is about 0.027 up to 0.16, times the accent's
  // alpha. The overlap makes it brighter towards the button.
  for (int n = 6; n >= 1; --n) {
    const float grow = 2.0f * n;
    const float alpha = (7.0f - n) / 6.0f * g * t.accent.a;
    dl->AddRectFilled(ImVec2(p0.x - grow, p0.y - grow), ImVec2(p1.x + grow, p1.y + grow),
                      ImGui::GetColorU32(ImVec4(t.accent.r, t.accent.g, t.accent.b, alpha)), t.rounding + grow);
  }
  dl->AddRectFilled(p0, p1, u32(t.accent_dim), t.rounding);
  dl->PushClipRect(p0, p1, true);
  // The corner colours run clockwise from the top left, so accent at the top fades to accent_dim
  // at the bottom.
  dl->AddRectFilledMultiColor(p0, p1, u32(t.accent), u32(t.accent), u32(t.accent_dim), u32(t.accent_dim));
  dl->PopClipRect();
  dl->AddRect(p0, p1, u32(t.accent, hovered && enabled ? 0.9f : 0.5f), t.rounding, 0, 1.0f);
  if (focused)
    dl->AddRect(ImVec2(p0.x - 2, p0.y - 2), ImVec2(p1.x + 2, p1.y + 2), u32(t.focus), t.rounding + 2, 0,
                t.focus_thickness);
  const ImVec2 ts = ImGui::CalcTextSize(label, nullptr, true);
  const float icon = play_icon ? 11.0f + 10.0f : 0.0f;
  // Centres icon and label as one block: the triangle is 11 wide with a gap of 10. In a 200 wide
  // button a 79 wide label gives (200 - 100) / 2 = 50, so the triangle starts at 50 and the text
  // at 71.
  float x = p0.x + (size.x - (ts.x + icon)) * 0.5f;
  const float cy = p0.y + size.y * 0.5f;
  if (play_icon) {
    const float half = 0.55f * 11.0f;
    dl->AddTriangleFilled(ImVec2(x, cy - half), ImVec2(x + 11.0f, cy), ImVec2(x, cy + half), u32(t.accent_text));
    x += icon;
  }
  // Cuts the label at "##" just as CalcTextSize did above with its hide flag; otherwise the drawn
  // text would be wider than the centred width.
  dl->AddText(ImVec2(x, cy - ts.y * 0.5f), u32(t.accent_text), label, ImGui::FindRenderedTextEnd(label));
  return enabled && pressed;
}

void eyebrow_tracked(const char* text) {
  const LauncherTheme& t = launcher_theme_current();
  if (!text) text = "";
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetTextLineHeight();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 col = u32(t.accent2);
  dl->AddRectFilled(ImVec2(p.x, p.y + 0.12f * h), ImVec2(p.x + 3, p.y + 0.9f * h), col, 1.5f);
  float x = p.x + 10;
  // Steps byte by byte to put extra space between letters, so captions must be ASCII: a longer
  // UTF-8 character would be split into separate bytes.
  for (const char* c = text; *c; ++c) {
    dl->AddText(ImVec2(x, p.y), col, c, c + 1);
    x += ImGui::CalcTextSize(c, c + 1).x + 2.2f;
  }
  // Reserves the whole drawn width, including the bar, the indent of 10 and the gap after the last
  // letter. Two letters of width 8 take 10 + 2 * (8 + 2.2) = 30.4.
  ImGui::Dummy(ImVec2(x - p.x, h));
  ImGui::Spacing();
}

void state_mark(bool ok, const LauncherTheme& t) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetTextLineHeight();
  // The marks are fractions of the line height around this middle line, so they scale with the
  // font. At h = 20 the tick runs from 3.2 across at mid height, down 5.2 at 8, then up to 5.2
  // above the middle at 16.8.
  const float c = p.y + h / 2;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (ok) {
    const ImU32 col = u32(t.ok);
    dl->AddLine(ImVec2(p.x + 0.16f * h, c), ImVec2(p.x + 0.40f * h, c + 0.26f * h), col, 2.0f);
    dl->AddLine(ImVec2(p.x + 0.40f * h, c + 0.26f * h), ImVec2(p.x + 0.84f * h, c - 0.26f * h), col, 2.0f);
  } else {
    const ImU32 col = u32(t.warn);
    dl->AddLine(ImVec2(p.x + 0.22f * h, c - 0.24f * h), ImVec2(p.x + 0.78f * h, c + 0.24f * h), col, 2.0f);
    dl->AddLine(ImVec2(p.x + 0.78f * h, c - 0.24f * h), ImVec2(p.x + 0.22f * h, c + 0.24f * h), col, 2.0f);
  }
  // Both marks take the same square, so text placed after them lines up whichever is drawn.
  ImGui::Dummy(ImVec2(h, h));
}

void elide_left(const char* text, float max_width, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  if (!text) text = "";
  auto copy = [&](const char* s) {
    // Limits by buffer size, separately from the width test. With out_size 4 and "ab" followed by
    // a two-byte character, n starts at 3, byte 3 is a continuation byte, so n drops to 2 and only
    // "ab" is written.
    size_t n = std::min(strlen(s), out_size - 1);
    // Never end inside a character.
    while (n > 0 && n < strlen(s) && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    memcpy(out, s, n);
    out[n] = '\0';
  };
  if (ImGui::CalcTextSize(text).x <= max_width) {
    copy(text);
    return;
  }
  const size_t len = strlen(text);
  std::string candidate;
  // Tries the longest tail first, so the first one that fits keeps the most text, which for a path
  // is its end. Each try measures the whole candidate again, so the cost grows quickly with very
  // long text. Starting at 1 means the ellipsis replaces at least one character.
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) continue;  // not a character start
    candidate.assign(kEllipsis);
    candidate.append(text + k);
    if (ImGui::CalcTextSize(candidate.c_str()).x <= max_width) {
      copy(candidate.c_str());
      return;
    }
  }
  // Not even the last character fits beside the ellipsis, so it stands alone, even if it is itself
  // wider than max_width.
  copy(kEllipsis);
}

void image_fit_centered(const LauncherTexture& tex, float max_width, float max_height, float avail_width) {
  if (tex.id != 0 && tex.width > 0 && tex.height >= 1) {
    // The smaller ratio keeps the proportions and stays inside both limits; small pictures are
    // enlarged too. A 256 x 128 texture in a 200 x 200 box gets min(0.78125, 1.5625) and is drawn
    // at 200 x 100.
    const float scale = std::min(max_width / tex.width, max_height / tex.height);
    const float w = tex.width * scale, h = tex.height * scale;
    // Shifts only when there is spare room; a picture wider than avail_width starts at the cursor
    // instead of moving left of it.
    if (avail_width - w > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail_width - w) * 0.5f);
    // ImGui carries the id through without using it, so the renderer has to read it back as an
    // OpenGL texture name.
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(tex.id)), ImVec2(w, h), ImVec2(0, 0),
                 ImVec2(1, 1));
    return;
  }
  // The placeholder fills the full box rather than a fitted size, as there is no usable picture
  // size to keep in proportion.
  if (avail_width - max_width > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail_width - max_width) * 0.5f);
  picture_placeholder(max_width, max_height);
}

void picture_placeholder(float width, float height) {
  const LauncherTheme& t = launcher_theme_current();
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 p1(p0.x + width, p0.y + height);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Corners are 6 pixels round at most and shrink once the shorter side is below 60: a side of 40
  // gives 4.
  const float r = std::min(6.0f, 0.1f * std::min(width, height));
  dl->AddRectFilled(p0, p1, u32(t.frame), r);
  dl->AddRect(p0, p1, u32(t.border), r, 0, 1.0f);
  // A small landscape with a sun: the usual sign of a picture.
  const float s = 0.4f * std::min(width, height);
  // The sign is laid out around the centre in units of s. With a shorter side of 100, s is 40, and
  // the sun has radius 4, 12 to the right of the centre and 10 above it.
  const ImVec2 c(0.5f * (p0.x + p1.x), 0.5f * (p0.y + p1.y));
  const ImU32 ink = u32(t.text_muted, 0.7f);
  dl->AddTriangleFilled(ImVec2(c.x - 0.5f * s, c.y + 0.35f * s), ImVec2(c.x - 0.1f * s, c.y - 0.15f * s),
                        ImVec2(c.x + 0.3f * s, c.y + 0.35f * s), ink);
  dl->AddTriangleFilled(ImVec2(c.x + 0.05f * s, c.y + 0.35f * s), ImVec2(c.x + 0.28f * s, c.y + 0.05f * s),
                        ImVec2(c.x + 0.5f * s, c.y + 0.35f * s), ink);
  dl->AddCircleFilled(ImVec2(c.x + 0.3f * s, c.y - 0.25f * s), 0.1f * s, ink);
  ImGui::Dummy(ImVec2(width, height));
}

bool launcher_text_link(const char* label, const char* address) {
  const LauncherTheme& t = launcher_theme_current();
  if (!label) label = "";
  // A button-like item, so keyboard and gamepad navigation reach it too.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Set when the window is collapsed or otherwise not drawn; nothing is submitted then.
  if (window->SkipItems) return false;
  // The label is shown whole ("##" in a mod author's name is text here);
  // callers that draw several links push an id scope of their own.
  const ImGuiID id = window->GetID(label);
  // Taken before ItemSize, which moves the cursor past the link.
  const ImVec2 pos = window->DC.CursorPos;
  const ImVec2 size = ImGui::CalcTextSize(label, nullptr, false);
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size, 0.0f);
  // False when the link is clipped out of view and navigation does not need it, so drawing and
  // input handling are skipped; the layout space is already taken.
  if (!ImGui::ItemAdd(bb, id)) return false;
  bool hovered = false, held = false;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  ImGui::RenderNavHighlight(bb, id);
  ImDrawList* dl = window->DrawList;
  dl->AddText(pos, u32(t.accent2), label);
  if (hovered) {
    dl->AddLine(ImVec2(bb.Min.x, bb.Max.y), bb.Max, u32(t.accent2), 1.0f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  // Any non-empty address is opened here, folders included, with no look at its form; web
  // addresses get that test in launcher_web_link. The result reports the click, not whether an
  // opener started.
  if (pressed && address && *address) launcher_open_in_shell(address);
  return pressed;
}

bool launcher_web_address_ok(const char* address) {
  if (!address) return false;
  const size_t skip = strncmp(address, "https://", 8) == 0 ? 8 : strncmp(address, "http://", 7) == 0 ? 7 : 0;
  if (!skip || !address[skip]) return false;
  // Nothing the opener or a browser could read as a second argument, an
  // option or a quoted script.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(address); *c; ++c)
    if (*c <= 0x20 || *c == 0x7f || *c == '"' || *c == '\'' || *c == '\\' || *c == '`') return false;
  return true;
}

bool launcher_web_link(const char* label, const char* address) {
  // Tested on each draw, so a label changes between link and plain text as soon as its address
  // does.
  if (launcher_web_address_ok(address)) return launcher_text_link(label, address);
  const LauncherTheme& t = launcher_theme_current();
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(t.text_muted.r, t.text_muted.g, t.text_muted.b, t.text_muted.a));
  ImGui::TextUnformatted(label ? label : "");
  ImGui::PopStyleColor();
  return false;
}

int launcher_open_in_shell(const char* address) {
  if (!address || !*address) return 0;
  // Done here since no other code in this module collects finished openers; at most those started
  // since the last open linger until the next one.
  reap_openers();
  // The address is one argument of its own, never read by a shell; the
  // UI does not wait for the opener.
  char prog[] = "xdg-open";
  // The list must end in null. The cast only meets posix_spawnp's parameter type, which takes
  // non-const strings without changing them.
  char* argv[] = {prog, const_cast<char*>(address), nullptr};
  pid_t pid = 0;
  // Looks the program up in PATH and returns an error number rather than -1, so anything but 0 is
  // a failure. Success means the opener was started, not that it could open the address.
  if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) return 0;
  // Stored only after a successful start: a pid of 0 in the list would make waitpid in
  // reap_openers collect any child of the process group.
  s_openers.push_back(pid);
  return 1;
}
