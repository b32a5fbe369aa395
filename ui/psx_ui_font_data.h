// The UI font's compiled-in TrueType data (regular, semibold, icons), cut
// from Debian's font packages by tools/make_ui_fonts.py and committed in
// ui/psx_ui_font_data.cpp so that drawn text never moves with a package
// update.
#pragma once

extern const unsigned char PSX_UI_FONT_REGULAR_TTF[];
extern const unsigned int PSX_UI_FONT_REGULAR_TTF_SIZE;
extern const unsigned char PSX_UI_FONT_SEMIBOLD_TTF[];
extern const unsigned int PSX_UI_FONT_SEMIBOLD_TTF_SIZE;
extern const unsigned char PSX_UI_FONT_ICONS_TTF[];
extern const unsigned int PSX_UI_FONT_ICONS_TTF_SIZE;
