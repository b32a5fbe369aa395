// The dashboard's game panel, the Settings view's system panel and the save
// panel (memory-card tiles, battery save and password rows). The registry
// draws them through launcher_pages.h; the rules they lay out and word
// things by sit in namespace game_panels so that tests call them directly.
// State owned: the password editor (open flag and buffer, kept across
// frames; opening copies the stored password afresh). UI thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"

void draw_game_panel(LauncherModel* model, const LauncherTheme& theme, bool fill);
void draw_system_controls(LauncherModel* model, const LauncherTheme& theme);
void draw_memcard_slot(LauncherModel* model, const LauncherTheme& theme, int slot);
void draw_save_row(LauncherModel* model, const LauncherTheme& theme);

namespace game_panels {

// Height of the art area: the available height less what the panel's other
// rows need, kept within 248..368.
float art_height(float avail_h, bool disc, bool multi_disc, bool has_save, bool has_password, bool msu1_offered);

struct Size {
  float w, h;
};
// The box art at art_h tall keeping its aspect, scaled down to the panel
// width when wider.
Size boxart_size(float art_h, float tex_w, float tex_h, float avail_w);

// The drawn stand-in case when there is no box art.
struct Placeholder {
  float case_w, case_h;    // the case
  float block_w, block_h;  // the label block in its centre
  float tooth_w;           // each of the three teeth
  float tooth_x[3];        // tooth starts from the block's left edge
};
Placeholder placeholder(float avail_w, float art_h);

// "Browse For Disc 2" / "Browse For ROM"; `browse_for` and `noun` as shown
// (already translated). disc_number <= 0 or a single disc: no number.
std::string browse_label(const char* browse_for, const char* noun, int disc_count, int disc_number);
// "Select Disc 2" / "Select ROM".
std::string picker_title(const char* noun, int disc_count, int disc_number);

// The status line of a cartridge system: its text and whether it is good.
struct Status {
  std::string text;
  bool ok;
};
Status media_status(const char* noun, bool has_media, bool verified);

// Card tiles: columns and tile width for the available width.
struct TileLayout {
  int cols;
  float tile_w;
};
TileLayout tile_layout(float avail_w, float gap, int slots);
// Cell size of the block map for a tile w wide.
float block_cell(float w);
// Blocks in use among the 15 of a used-block mask.
int used_count(int mask);
// The card's shown name: the file name of its path, at most 39 bytes, or
// "<memory_card> <slot + 1>" when the path names no file.
std::string card_name(const char* path, int slot, const char* memory_card);

// The battery save file is there: it opens for reading and its size is
// known (0 bytes counts).
bool save_present(const char* path);
// The file-name part of a path (after its last '/' or '\').
const char* file_part(const char* path);
// The save name cut at the right to fit `room`: the longest prefix (whole
// UTF-8 characters) followed by "…", or "…" alone; the name itself when it
// fits or room is not positive. `measure` gives a text's width.
typedef float (*MeasureFn)(const char* text, void* ctx);
std::string save_name_cut(const char* name, float room, MeasureFn measure, void* ctx);

// System panel: whether "Use OpenBIOS" works and its tooltip.
struct Choice {
  bool enabled;
  const char* tooltip;
};
Choice use_openbios(const char* bios_path);
// "Optimize FMV Playback": enabled and its tooltip.
Choice optimize_fmv(const LauncherModel* model);
// The BIOS row's text and whether it is the player's own file.
std::string bios_text(const char* bios_path, bool gba, const char* retail_required);

// The password editor.
void pw_begin(const LauncherModel* model);
void pw_cancel();
bool pw_editing();
char* pw_buffer(size_t* size);
void pw_save(LauncherModel* model);
bool password_feature(const LauncherModel* model);
const char* password_label(const LauncherModel* model);

}  // namespace game_panels
