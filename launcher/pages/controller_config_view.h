// The controller configuration view: one player's input source, dead zone,
// Transfer Pak, mouse, motion, 3D-camera keys, button bindings (the
// PlayStation tables or the other consoles' grid with Auto Map), Zapper and
// host shortcuts. The rules behind it sit in namespace controller_view so
// that tests call them directly.
// State owned (file-static in the .cpp): the rename modals' texts and open
// flags, the "Input Profile Saved!" deadlines, and the Auto Map run
// (position and player; -1 when none runs). UI thread only.
#pragma once

#include <string>

#include "launcher/model/launcher_model.h"
#include "launcher/bindings/launcher_pad.h"
#include "launcher/theme/launcher_theme.h"

namespace controller_view {

extern const char* const kMouseRows[3];
extern const char* const kActionLabels[12];
extern const char* const kPadDefaults[12];

// The dead-zone slider's top: 50, or 100 once the value is 51 or more.
int deadzone_limit(int value);
// The mouse row's preview: the profile's name of the bound button, "None"
// for a value outside the profile's buttons or a nameless one.
const char* mouse_preview(const LauncherSystemProfile* profile, int value);
// The open pad that drives motion: matched by instance id, else by GUID
// text; -1 when none matches.
int gyro_pad_match(const LauncherPad* pads, int count, int instance, const char* guid);

struct GyroReading {
  float output;  // -1536..1536
  float norm;    // output / 1536
  float sensor;  // rad/s
};
// The meter's values for a matched pad (null: no match).
GyroReading gyro_reading(const LauncherPad* pad, float sensitivity);
// Whether the 3D-camera section is offered to this player.
bool camera_offered(const LauncherModel* model, int player);
// Whether the PlayStation gamepad table (not the keyboard one) is shown.
bool psx_pad_table(const LauncherModel* model, int player);
// Whether the system's grid has a gamepad column.
bool grid_pad_column(const LauncherSystemProfile* profile);

struct Grid {
  int columns;
  int rows;          // 0 outside a fixed layout
  const int* order;  // the fixed layout's buttons, column by column; null otherwise
};
// The grid for count buttons: the system's fixed layout when it has count
// cells, else as many columns of cell_w as fit avail_w (1..4).
Grid grid_layout(const LauncherSystemProfile* profile, int count, float avail_w, float cell_w);
// The button that cell i (row-major) shows.
int grid_cell_button(const Grid& grid, int cell);
// Cells Auto Map walks.
int grid_cells(const Grid& grid, int count);
// The button Auto Map captures at position pos: the fixed layout's order
// (column by column), else the button itself; 0 out of range.
int automap_button(const Grid& grid, int pos);

struct AutomapFrame {
  bool escape;     // Escape pressed this frame
  bool capturing;  // a capture is active
  bool pad_open;   // the player has an open pad
  bool pad_mode;   // the grid shows the gamepad
  bool at_rest;    // that pad is at rest
  int cells;
};
// One frame of a running Auto Map at position *pos: -1 to wait, -2 when the
// run stopped (*pos becomes -1), else the cell to capture now (*pos moves on).
int automap_step(int* pos, const AutomapFrame& frame);

// The warn line under a PlayStation table while a capture runs.
std::string psx_capture_message(const LauncherSystemProfile* profile, bool pad, bool await_release, int slot,
                                int button, bool map_all);

}  // namespace controller_view

void draw_controller_config_view(LauncherModel* model, const LauncherTheme& theme);
