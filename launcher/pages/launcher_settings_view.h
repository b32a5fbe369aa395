// The Settings view: its one- or two-column layout of the settings panels,
// the "video" panel with its DISPLAY rows, the shader presets found under
// assets/shaders, and the "audio" and "solar" panels. The pure rules the
// drawing follows (column rule, block kinds, which rows a game's features
// give, previews, preset names) are plain functions here so that tests reach
// them without a frame.
// State owned: whether this frame's view has two columns (set before any
// panel draws), the discovered presets (rebuilt on every discovery), the
// solar editors' flags and buffers, and the screen rectangles of this
// frame's controls by id. UI thread only.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"

// The shell calls these through the view router and the panel registry
// (declared in launcher_pages.h): draw_settings, panel_video_draw,
// panel_audio_draw, panel_solar_draw.

void draw_display_controls(LauncherModel* model, const LauncherTheme& theme);
void row_window_scale(LauncherModel* model, const LauncherTheme& theme);
void row_fullscreen(LauncherModel* model, const LauncherTheme& theme);
void row_run_ahead(LauncherModel* model, const LauncherTheme& theme);
void draw_aspect_row(LauncherModel* model, const LauncherTheme& theme);
void draw_shader_row(LauncherModel* model, const LauncherTheme& theme);
void draw_audio_controls(LauncherModel* model, const LauncherTheme& theme);
void draw_solar_controls(LauncherModel* model, const LauncherTheme& theme);

// Whether the Settings frame being drawn has two columns.
bool settings_two_columns();

// ---------------------------------------------------------------------------
// Value tables (value, label) in the order the lists show them.

struct SettingsChoice {
  int value;
  const char* label;
};
extern const SettingsChoice kFullscreenChoices[3];
extern const SettingsChoice kScaleChoices[6];
extern const SettingsChoice kRunAheadChoices[5];
extern const SettingsChoice kVsync[3];

// ---------------------------------------------------------------------------
// Layout of the view.

struct SettingsLayout {
  float min_col;  // narrowest column that still holds a row
  float col_w;    // width of a column block
  bool two_col;
};
// avail: content width; gap: the theme's pad; label_w: the width of the
// widest row label, "Affine background smoothing".
SettingsLayout settings_layout(float avail, float gap, float label_w);

bool settings_extended_display(const LauncherModel* model);
bool settings_aspect_row_shown(const LauncherModel* model);
bool settings_tall_display(const LauncherModel* model);
bool settings_tall_audio(const LauncherModel* model);
// Height of the "set_l" and "set_r" blocks: 240 fixed, or 0 for a block that
// takes its content's height.
float settings_left_block_height(bool two_col, bool tall_display);
float settings_right_block_height(bool two_col, bool tall_audio);

// Where each settings panel goes, in drawing order.
enum SettingsPlace {
  SETTINGS_LEFT,         // "set_l"
  SETTINGS_RIGHT,        // "set_r", the top of the right column (or below video in one column)
  SETTINGS_RIGHT_STACK,  // its own block "set_r_<id>" under the one before it
  SETTINGS_INLINE,       // drawn at the cursor, no block (the list has no audio panel)
  SETTINGS_BELOW,        // the hotkeys panel below both columns
};
struct SettingsPlacement {
  std::string id;
  SettingsPlace place;
};
std::vector<SettingsPlacement> settings_plan(const LauncherModel* model);

// ---------------------------------------------------------------------------
// The DISPLAY section's rows.

enum DisplayRow {
  ROW_WINDOW_SCALE,
  ROW_WINDOW_SIZE,
  ROW_FULLSCREEN,
  ROW_SCREEN_LAYOUT,
  ROW_ASPECT,
  ROW_INTEGER_SCALE,
  ROW_RENDERER,
  ROW_SUPERSAMPLING,
  ROW_SCALING_FILTER,
  ROW_TEXTURE_FILTER,
  ROW_LINEAR_FILTER,
  ROW_FRAME_BLEND,
  ROW_ANTIALIASING,
  ROW_FMV_FILTER,
  ROW_AFFINE,
  ROW_SHADER,
  ROW_PERSPECTIVE,
  ROW_SCREEN_MODEL,
  ROW_FRAME_INTERP,  // with "Presentation target" while on
  ROW_VSYNC_CHECK,   // the compact set's check box
  ROW_VSYNC_MODE,    // the extended set's combo
  ROW_SKIP_FMV,
  ROW_REWIND,  // with "Rewind buffer" and "Rewind interval"
  ROW_RUN_AHEAD,
  ROW_HDPACK_BROWSE,  // compact: folder and "Browse"
  ROW_HDPACK_NAME,    // extended: the folder's last component
};
// The rows shown for the model, in order (compact or extended set).
std::vector<DisplayRow> settings_display_rows(const LauncherModel* model);
const char* settings_display_row_name(DisplayRow row);

// Combo previews: "1x" for a scale of 1 or less, "" above 6; "" for a
// fullscreen mode or run-ahead depth outside the table.
const char* settings_scale_preview(int window_scale);
const char* settings_fullscreen_preview(int fullscreen);
const char* settings_run_ahead_preview(int run_ahead);
// The extended set's HD pack text: the folder's last component, or
// "(none selected)".
std::string settings_hdpack_name(const char* dir);
// The FMV filtering row is a disabled "Nearest" (antialiasing offered, off).
bool settings_fmv_nearest_locked(const LauncherModel* model);

// ---------------------------------------------------------------------------
// Shader presets under assets/shaders.

struct ShaderPresetEntry {
  std::string label;
  std::string path;  // from the working folder, '/' between components
};
extern const char* const kShaderPatterns[2];
// Rebuilds the preset list from the folder (relative to the working folder).
void refresh_shader_presets();
const std::vector<ShaderPresetEntry>& shader_presets();
// Whether a file at rel (relative to the preset folder, '/' separated) is a
// preset, and the name it is listed under.
bool shader_preset_listed(const std::string& rel);
std::string shader_preset_label(const std::string& rel);
// "None", the label of the preset at path, or "Custom".
std::string shader_preview(const char* shader_path);

// ---------------------------------------------------------------------------
// Audio and solar panels.

enum AudioRow { AUDIO_SAMPLE_RATE, AUDIO_VOLUME, AUDIO_DEVICE, AUDIO_SPU_HQ, AUDIO_MSU1, AUDIO_LANGUAGE };
std::vector<AudioRow> settings_audio_rows(const LauncherModel* model);
// The device list's items: "(system default)" then each non-empty name.
std::vector<std::string> settings_audio_device_items(const LauncherModel* model);
// Whether MSU-1's "(?)" is drawn.
bool settings_msu1_help_shown(const LauncherModel* model);

// The full-sun slider's value: 900 for 0 or less.
int settings_solar_full_sun_shown(int stored);
// The solar rows drawn: "source", then "level" (fixed) or "zip", "country",
// "full_sun" (live); an open editor shows as "zip_edit" / "country_edit".
std::vector<std::string> settings_solar_rows(const LauncherModel* model);
// The editors, as their buttons drive them.
void settings_solar_edit(LauncherModel* model, bool country);
void settings_solar_save(LauncherModel* model, bool country);
void settings_solar_cancel(bool country);
char* settings_solar_buffer(bool country, size_t* size);
bool settings_solar_editing(bool country);

// Screen rectangle centre of a control drawn this or the last frame, by its
// id ("##rewind_enabled", "Live", ...); false when it was not drawn.
bool settings_control_center(const char* id, float* x, float* y);
// The same control's rectangle (x0, y0, x1, y1); the column blocks are
// noted by their names ("set_l", "set_r", "set_r_<id>").
bool settings_control_rect(const char* id, float* rect);
