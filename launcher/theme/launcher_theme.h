// The launcher's look: one of nine colour palettes chosen by the game's
// system code, the shared status colours and metrics, the ImGui style built
// from them, and the small widgets every page draws with (call-to-action
// button, section caption, check mark, left elision, fitted image, text link)
// plus the asset path lookup and the open-in-shell hook.
// State owned: the theme of the running launcher (set by the UI loop) and the
// ids of opener processes not yet reaped. UI thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "launcher/theme/launcher_assets.h"
#include "launcher/theme/launcher_gl.h"

struct LauncherColor {
  float r, g, b, a;
};

struct LauncherTheme {
  LauncherColor bg, bg_band, panel, card, frame, frame_hover, border;
  LauncherColor accent, accent_dim, accent_text, accent2, text, text_muted;
  LauncherColor ok, warn, focus, scanline;
  float space_xs, space_sm, space_md, space_lg;
  float rounding, rounding_lg, row_height, font_size, button_height, small_size, focus_thickness;
  int32_t scanlines;
};

// The palettes, picked by the first characters of a system code (letters in
// any case): one rule for the launcher and the runtime menu's renderers.
enum { PAL_DEFAULT, PAL_PS, PAL_N64, PAL_NES, PAL_GE, PAL_GB, PAL_GBC, PAL_GBA, PAL_NDS, PAL_COUNT };
int launcher_palette_for_system(const char* system_code);

// The palette of a system code ("psx", "gba", "n64", ...); default for
// anything else or none.
LauncherTheme launcher_theme_for_system(const char* system_code);

// The theme the widgets without a theme argument use; the UI loop sets it.
void launcher_theme_set_current(const LauncherTheme* theme);
const LauncherTheme& launcher_theme_current();

// ImGui's current style rebuilt from the theme (ImGui's dark defaults first).
void launcher_theme_apply_style(const LauncherTheme& theme);

struct ImVec2;
bool neon_cta(const char* id, const char* label, const ImVec2& size, bool enabled, bool play_icon);
void eyebrow_tracked(const char* text);
void state_mark(bool ok, const LauncherTheme& theme);
// Fits text into max_width by replacing its start with an ellipsis; cuts
// only at UTF-8 character starts. out_size >= 4.
void elide_left(const char* text, float max_width, char* out, size_t out_size);
// The texture fitted into max_width x max_height, centred in avail_width;
// a texture that did not load leaves the drawn placeholder in that box.
void image_fit_centered(const LauncherTexture& texture, float max_width, float max_height, float avail_width);
// A framed picture sign at the cursor, width x height, taking an item's
// place: what a page shows where its picture is missing.
void picture_placeholder(float width, float height);

// A clickable text in accent2 that opens its address through the desktop's
// opener; true on the frame it is clicked.
bool launcher_text_link(const char* label, const char* address);
// Whether an address may be handed to the browser: "https://" or "http://"
// followed by at least one character, none of them a blank, quote,
// backslash, backtick or control character.
bool launcher_web_address_ok(const char* address);
// A text link to a web page when launcher_web_address_ok accepts the
// address; otherwise the label as plain muted text that opens nothing.
bool launcher_web_link(const char* label, const char* address);
// Starts the desktop's opener ("xdg-open") with the address or folder as its
// one argument: no shell, not waited for. 1 when the program started.
int launcher_open_in_shell(const char* address);
