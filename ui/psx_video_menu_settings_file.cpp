// The video menu's settings file, menu_settings.ini: reading it into a
// settings record and the extension rows it names (one "key=value" a line;
// comments, blank lines and unknown keys are skipped, out-of-range values
// fall back), and writing it back whole from the commented template. It owns
// no state of its own: the record, the rows and the restoring flag are
// defined in psx_video_menu.cpp (see psx_video_menu_internal.h). The file is
// written through a temporary file renamed over the old one.
#include "ui/psx_video_menu_internal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/atomic_file.h"

using namespace psx_video_menu_internal;

namespace {

// ---------------------------------------------------------------- settings file

// Parses an optionally negative decimal number after spaces and tabs; the
// value saturates at the int range. False when no digit follows.
bool parse_value(const char* p, int* out) {
  while (*p == ' ' || *p == '\t') ++p;
  bool neg = false;
  if (*p == '-') neg = true, ++p;
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > int64_t(INT_MAX) + 1) v = int64_t(INT_MAX) + 1;
  }
  if (neg) v = -v;
  *out = clamp_i(v, INT_MIN, INT_MAX);
  return true;
}

void store_setting(const char* key, int v, PsxVideoMenuState* out) {
  int f = -1;
  for (int i = 0; i < kFieldCount; ++i) {
    if (strcmp(key, kKeys[i]) == 0) f = i;
  }
  int32_t& dst = f >= 0 ? out->*kFields[f] : out->scaling;
  switch (f) {
    case F_SCALING:
    case F_PRESENT_FILTER:
    case F_TEXTURE_FILTER:
    case F_NATIVE_RATE:
    case F_SPEED_GOVERNOR:
    case F_UPDATE_CHECK: dst = v != 0; return;
    case F_SCREEN:
    case F_FAST_LOADS: dst = v >= 0 && v <= 2 ? v : 0; return;
    case F_VSYNC: dst = v >= 0 && v <= 2 ? v : 1; return;
    case F_WINDOWED_SCALE:
      if (v >= 1 && v <= 8) dst = v;
      return;
    case F_SUPERSAMPLING:
    case F_SPEED:
      if (v >= 1 && v <= 4) dst = v;
      return;
    case F_VOL_MASTER:
    case F_VOL_MUSIC:
    case F_VOL_SOUND: dst = v >= 0 && v <= 100 ? v : 100; return;
    case F_RENDERER: dst = v >= 0 && v <= 2 ? v : -1; return;
    default: break;
  }
  for (int i = 0; i < s_reg_count; ++i) {
    PsxVideoMenuRow& e = s_reg[i];
    if (!e.key || strcmp(e.key, key) != 0) continue;
    if (e.kind == X_NUMBER) {
      e.value = clamp_i(v, e.min, e.max);
    } else if (e.kind == X_OPTION) {
      e.value = v >= 0 && v < e.choice_count ? v : 0;
    }
    e.restored = 1;
    return;
  }
}

void read_line(const char* line, PsxVideoMenuState* out) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == 0 || *p == '\n' || *p == '\r' || *p == '#' || *p == ';') return;
  char key[48];
  int len = 0;
  for (; *p && *p != '='; ++p) {
    if (*p == ' ' || *p == '\t') continue;
    if (len >= 47) return;
    key[len++] = *p;
  }
  if (*p != '=') return;
  key[len] = 0;
  int v;
  if (!parse_value(p + 1, &v)) return;
  store_setting(key, v, out);
}

const char* const kTemplate[] = {
    "# Tarnwheel menu settings. Edit by hand if you like; values are\n",
    "# re-written whenever you change something in the F10 menu.\n",
    "scaling=%d         # 0 fill window, 1 integer (whole pixels)\n",
    "present_filter=%d  # 0 nearest (sharp), 1 linear (smooths whole frame)\n",
    "texture_filter=%d  # 0 nearest (sharp), 1 bilinear (in-game textures)\n",
    "screen=%d          # 0 windowed, 1 borderless, 2 exclusive\n",
    "windowed_scale=%d  # 1..8 window zoom; needs screen=0 and scaling=1\n",
    "vsync=%d           # 0 off (lowest lag, tearing), 1 on, 2 adaptive\n",
    "supersampling=%d   # internal render scale 1..4; applies on next launch\n",
    "speed=%d           # emulation speed multiplier, 1..4 (1 = normal)\n",
    "native_rate_rendering=%d # 1 = cap rendering at native 59.94 FPS above 1x\n",
    "fast_loads=%d      # 0 authentic, 1 fast, 2 instant disc loads\n",
    "vol_master=%d      # 0..100 master volume\n",
    "vol_music=%d       # 0..100 music bus (enveloped SPU voices + CD/XA)\n",
    "vol_sound=%d       # 0..100 sound-effect bus (one-shot voices)\n",
    "speed_governor=%d  # 1 = ease SPEED down when audio cannot keep up\n",
    "update_check=%d   # 1 = check GitHub for a newer release on launch\n",
};
const char* const kRendererSet =
    "renderer=%d        # 0 software, 1 opengl, 2 vulkan (see the note below)\n";
const char* const kRendererUnset =
    "# renderer=1      # 0 software, 1 opengl, 2 vulkan; omit to use the game's own setting\n";
const char* const kNotes =
    "#                  # VULKAN IS EXPERIMENTAL. It composites this\n"
    "#                  # menu and the build's other overlays now,\n"
    "#                  # but OpenGL is the backend the game is\n"
    "#                  # tested on. Takes effect on next launch;\n"
    "#                  # --renderer still wins.\n";

void append_f(std::string& s, const char* fmt, int v) {
  char line[160];
  snprintf(line, sizeof line, fmt, v);
  s += line;
}

}  // namespace

extern "C" {

// ================================================================ menu_settings.ini

int psx_video_menu_settings_load(const char* path, PsxVideoMenuState* out) {
  if (!path || !out) return 0;
  FILE* fp = fopen(path, "rb");
  if (!fp) return 0;
  // Lines are read into 128 bytes; the rest of an over-long line is
  // dropped, not read as a line of its own.
  char line[128];
  for (;;) {
    int c = EOF, n = 0;
    bool any = false;
    while ((c = fgetc(fp)) != EOF) {
      any = true;
      if (c == '\n') break;
      if (n < static_cast<int>(sizeof line) - 1) line[n++] = static_cast<char>(c);
    }
    if (!any) break;
    line[n] = 0;
    read_line(line, out);
    if (c == EOF) break;
  }
  fclose(fp);
  return 1;
}

int psx_video_menu_settings_save(const char* path) {
  if (!path) return 0;
  std::string text;
  for (int i = 0; i < 2; ++i) text += kTemplate[i];
  for (int f = 0; f < F_RENDERER; ++f) append_f(text, kTemplate[f + 2], field(f));
  if (s_state.renderer >= 0 && s_state.renderer <= 2) {
    append_f(text, kRendererSet, s_state.renderer);
  } else {
    text += kRendererUnset;
  }
  text += kNotes;
  for (int i = 0; i < s_reg_count; ++i) {
    if (!s_reg[i].key) continue;
    text += s_reg[i].key;
    append_f(text, "=%d\n", s_reg[i].value);
  }
  return TarnwheelV4::write_file_atomically(path, text) ? 1 : 0;
}

void psx_video_menu_apply_restored(void) {
  s_restoring = 1;
  for (int i = 0; i < s_reg_count; ++i) {
    const PsxVideoMenuRow& e = s_reg[i];
    if (e.restored && e.on_change && e.enabled && menu_on(e.menu)) e.on_change(e.value);
  }
  s_restoring = 0;
}

int psx_video_menu_is_restoring(void) { return s_restoring; }

}  // extern "C"
