// What the video menu's parts share, owned by the lowest part,
// psx_video_menu.cpp (the settings record, the menus and their rows, the
// row model, the geometry, keys and mouse), which defines everything
// declared here. The parts above it, psx_video_menu_draw.cpp (drawing and
// the layout the front end sets) and psx_video_menu_settings_file.cpp
// (menu_settings.ini), include this header and never each other. The state
// lives on the emulation/present thread only; its invariants are those
// psx_video_menu.cpp states. Not for use outside ui/.
#pragma once

#include <stdint.h>

#include "ui/psx_ui_draw.h"
#include "ui/psx_ui_font.h"
#include "ui/psx_video_menu.h"

namespace psx_video_menu_internal {

constexpr int kFieldCount = 16;
enum Field {
  F_SCALING,
  F_PRESENT_FILTER,
  F_TEXTURE_FILTER,
  F_SCREEN,
  F_WINDOWED_SCALE,
  F_VSYNC,
  F_SUPERSAMPLING,
  F_SPEED,
  F_NATIVE_RATE,
  F_FAST_LOADS,
  F_VOL_MASTER,
  F_VOL_MUSIC,
  F_VOL_SOUND,
  F_SPEED_GOVERNOR,
  F_UPDATE_CHECK,
  F_RENDERER,
};

constexpr int kMaxMenus = PSX_VIDEO_MENU_MAX_MENUS;
constexpr int kBuiltinMenus = PSX_VIDEO_MENU_BUILTIN_MENUS;
constexpr int kMaxRows = PSX_VIDEO_MENU_MAX_ROWS;

constexpr uint32_t kExtraIcon = 0xE429;

// Row kinds as the model answers them (extension rows store their own
// numbering: 0 option, 1 number, 2 action).
enum { K_OPTION = 0, K_ACTION = 1, K_NUMBER = 2 };
enum { X_OPTION = 0, X_NUMBER = 1, X_ACTION = 2 };
enum Action { A_NONE, A_CLOSE, A_DISC, A_LAUNCHER, A_QUIT, A_HIDE_BAR, A_SAVESTATE, A_REWIND };

struct Faces {
  PsxUiFontFace* semi;  // semibold 10u
  PsxUiFontFace* reg;   // regular 10u
  PsxUiFontFace* hint;  // regular 8.8u
  PsxUiFontFace* icon;  // icons 13u
};

struct Panel {
  int x, y, w, h;
};

struct Track {
  int x, y, w, h;
};

extern int32_t PsxVideoMenuState::* const kFields[kFieldCount];
extern const char* const kKeys[kFieldCount];
extern const uint32_t kMenuIcons[kBuiltinMenus];

// ---- State (defined in psx_video_menu.cpp)
extern PsxVideoMenuState s_state;
extern uint8_t s_menu_enabled[kMaxMenus];
extern int s_menu_total;
extern int32_t s_item[kMaxMenus];
extern PsxVideoMenuRow s_reg[kMaxRows];
extern int s_reg_count;
extern int s_restoring;
extern int s_visible;
extern int s_expanded;
extern int s_menu;
extern int s_hover_menu;
extern int s_hover_row;
extern int s_editing;
extern uint32_t* s_canvas;
extern int32_t s_cap_w;
extern int32_t s_cap_h;
extern int32_t s_lw;
extern int32_t s_lh;
extern int32_t s_ui;
extern float s_unit;
extern PsxUiCanvas s_cv;
extern int32_t s_dirty;
extern int32_t s_used_h;
extern int32_t s_canvas_ready;

// ---- Settings, menus, row model and geometry (psx_video_menu.cpp)
int R(float v);
int ascent(const PsxUiFontFace* f);
int descent(const PsxUiFontFace* f);
int bar_h();
int builtin_count(int m);
bool editing_row(int m, int r);
PsxVideoMenuRow* ext_row(int m, int r);
Faces faces();
int icon_w(const Faces& f);
const char* menu_title(int i);
bool menu_valid(int m);
bool menu_on(int m);
int num_get(int m, int r);
int num_range(int m, int r, int* lo, int* hi);
Panel panel_of(const Faces& f, int m);
void redraw_flag();
bool row_arrows(int m, int r);
int row_enabled(int m, int r);
const char* row_hint(int m, int r);
bool row_is_slider(int m, int r);
const char* row_label(int m, int r);
int row_total(int m);
const char* row_value(int m, int r);
int row_y(int m, int r);
int text_w(const PsxUiFontFace* face, const char* t);
int title_w(const Faces& f, int i);
Track track_of(const Faces& f, const Panel& p);
int clamp_i(int64_t v, int lo, int hi);
int32_t& field(int f);

}  // namespace psx_video_menu_internal
