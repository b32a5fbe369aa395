// Scripted launcher automation and PNG capture. See the header.
#include "launcher/shell/launcher_debug.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <GL/gl.h>
#include <SDL.h>
#include <stb/stb_image_write.h>

namespace {

// Pieces past the 64th are not stored: the split in launcher_debug_init stops once the table is
// full.
constexpr int kMaxCommands = 64;

// Holds the bytes that every pointer in s_commands and every command argument refers to, so it
// must stay unchanged while the script runs.
char s_script[2048];
const char* s_commands[kMaxCommands];
int s_count = 0;
int s_next = 0;
int s_wait = 0;
bool s_active = false;
char s_text[256];

// On a match *rest points just past the prefix, inside the same string; on a mismatch it is left
// as it was.
bool starts(const char* s, const char* prefix, const char** rest) {
  const size_t n = strlen(prefix);
  if (strncmp(s, prefix, n) != 0) return false;
  *rest = s + n;
  return true;
}

// Decimal as atoi reads it, without atoi's undefined overflow: malformed
// text is 0 and huge values saturate.
int decimal(const char* s) {
  // Where long has 64 bits, "3000000000" is clamped here to 2147483647; where it has 32, strtol
  // has already saturated.
  const long v = strtol(s, nullptr, 10);
  return v > 0x7fffffffL ? 0x7fffffff : v < -0x7fffffffL - 1 ? -0x7fffffff - 1 : static_cast<int>(v);
}

// Looks the name up by exact match; a name not in the table leaves the view as it is, without a
// message.
void set_view(LauncherModel* m, const char* name) {
  static const struct {
    const char* name;
    int view;
  } kViews[] = {{"dashboard", 0},    {"settings", 1}, {"controller", 2}, {"netplay", 3},
                {"assist_tools", 5}, {"credits", 6},  {"lobby", 7},      {"netplay_mode", 8}};
  for (const auto& v : kViews) {
    if (strcmp(name, v.name) != 0) continue;
    // Cleared before the switch, so view 3 is set with no earlier connect request still pending.
    if (v.view == 3) m->np_connect_request = 0;
    launcher_model_set_view(m, v.view);
    return;
  }
}

// Queues motion, press and release in one step. The motion comes first so the pointer is already
// at the target when the press is handled; the warp moves the real cursor there too, for code that
// polls its position.
void push_click(LauncherPlatform* p, float x, float y) {
  const Uint32 wid = p->window ? SDL_GetWindowID(p->window) : 0;
  if (p->window) SDL_WarpMouseInWindow(p->window, static_cast<int>(x), static_cast<int>(y));
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = wid;
  e.motion.x = static_cast<Sint32>(x);
  e.motion.y = static_cast<Sint32>(y);
  SDL_PushEvent(&e);
  for (const Uint32 type : {static_cast<Uint32>(SDL_MOUSEBUTTONDOWN), static_cast<Uint32>(SDL_MOUSEBUTTONUP)}) {
    memset(&e, 0, sizeof e);
    e.type = type;
    e.button.windowID = wid;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = static_cast<Sint32>(x);
    e.button.y = static_cast<Sint32>(y);
    SDL_PushEvent(&e);
  }
}

void push_key(const char* name) {
  const SDL_Keycode key = strcmp(name, "escape") == 0 ? SDLK_ESCAPE : SDL_GetKeyFromName(name);
  if (key == SDLK_UNKNOWN) {
    fprintf(stderr, "[dbg] unknown key: %s\n", name);
    fflush(stderr);
    return;
  }
  for (const Uint32 type : {static_cast<Uint32>(SDL_KEYDOWN), static_cast<Uint32>(SDL_KEYUP)}) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    SDL_PushEvent(&e);
  }
}

void push_text(LauncherPlatform* p, const char* text) {
  snprintf(s_text, sizeof s_text, "%s", text);
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = SDL_TEXTINPUT;
  e.text.windowID = p->window ? SDL_GetWindowID(p->window) : 0;
  // SDL2 carries the text in the event itself (32 bytes); a longer text is
  // cut at a character start.
  size_t n = strlen(s_text);
  // Byte n is the first one dropped: while it is a UTF-8 continuation byte, the cut moves back.
  // With 30 ASCII bytes and a two-byte character, n goes from 32 to 31, then to 30, and the whole
  // character is left out.
  if (n > sizeof e.text.text - 1) {
    n = sizeof e.text.text - 1;
    while (n > 0 && (static_cast<unsigned char>(s_text[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(e.text.text, s_text, n);
  e.text.text[n] = '\0';
  SDL_PushEvent(&e);
}

// Dispatches on the prefix; the argument is everything after the colon, so spaces there belong to
// it.
void run(LauncherPlatform* p, LauncherModel* m, const char* cmd) {
  const char* a = nullptr;
  if (starts(cmd, "view:", &a)) {
    set_view(m, a);
  } else if (starts(cmd, "player:", &a)) {
    const int n = decimal(a);
    // Clamped to 0..7: "player:9" selects 7, and malformed text selects 0.
    m->edited_player = n < 0 ? 0 : n > 7 ? 7 : n;
  } else if (starts(cmd, "capbtn:", &a)) {
    launcher_model_begin_capture(m, decimal(a));
  } else if (starts(cmd, "caphk:", &a)) {
    launcher_model_begin_hk_capture(m, decimal(a));
  } else if (starts(cmd, "size:", &a)) {
    int w = 0, h = 0;
    if (sscanf(a, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && p->window) {
      SDL_SetWindowSize(p->window, w, h);
      // Refreshed at once so the platform's stored sizes follow the resize; a later "shot:" takes
      // its dimensions from them.
      launcher_platform_refresh_metrics(p);
    }
  } else if (starts(cmd, "click:", &a)) {
    float x = 0, y = 0;
    if (sscanf(a, "%f,%f", &x, &y) == 2) push_click(p, x, y);
  } else if (starts(cmd, "key:", &a)) {
    push_key(a);
  } else if (starts(cmd, "text:", &a)) {
    push_text(p, a);
  } else if (starts(cmd, "wait:", &a)) {
    // "wait:3" makes the next three steps only count down; the following command runs on the
    // fourth.
    s_wait = decimal(a);
  } else if (starts(cmd, "shot:", &a)) {
    launcher_capture_png(a, p->pixel_width, p->pixel_height);
  } else if (strcmp(cmd, "quit") == 0) {
    m->exit_request = 2;
  } else {
    fprintf(stderr, "[dbg] unknown command: %s\n", cmd);
    fflush(stderr);
  }
}

void collect(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(ctx);
  // Replaces the contents rather than appending: stb's PNG writer hands over the whole file in a
  // single call.
  if (size > 0) out->assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
}

}  // namespace

void launcher_debug_init(void) {
  const char* v = getenv("LNG_SCRIPT");
  // Reset before the environment is read, so a repeated init without a script leaves nothing
  // active.
  s_active = false;
  s_count = 0;
  s_next = 0;
  s_wait = 0;
  if (!v || !*v) return;
  // A cut script would end in a cut command that still runs with its cut
  // argument: a script that does not fit runs not at all.
  const size_t length = strlen(v);
  // The terminator needs a byte as well: 2047 characters fit, 2048 are refused.
  if (length >= sizeof s_script) {
    fprintf(stderr, "[dbg] script refused: %zu characters, at most %zu fit; nothing of it runs\n", length,
            sizeof s_script - 1);
    fflush(stderr);
    return;
  }
  memcpy(s_script, v, length + 1);
  char* save = nullptr;
  for (char* piece = strtok_r(s_script, ";", &save); piece && s_count < kMaxCommands;
       piece = strtok_r(nullptr, ";", &save)) {
    while (*piece == ' ' || *piece == '\t' || *piece == '\n' || *piece == '\r') ++piece;
    // Blank pieces are dropped: "view:lobby; ;quit" yields two commands.
    if (*piece) s_commands[s_count++] = piece;
  }
  s_active = s_count > 0;
  if (s_active) {
    fprintf(stderr, "[dbg] script: %d commands\n", s_count);
    fflush(stderr);
  }
}

int launcher_debug_active(void) { return s_active ? 1 : 0; }

void launcher_debug_step(LauncherPlatform* p, LauncherModel* m) {
  // An exit request already set, by the script or otherwise, stops the script and is not
  // overwritten.
  if (!s_active || !p || !m || m->exit_request) return;
  if (s_wait > 0) {
    --s_wait;
    return;
  }
  // Checked after the wait, so a closing "wait:" still runs its frames before the script's end
  // requests the exit.
  if (s_next >= s_count) {
    m->exit_request = 2;
    return;
  }
  run(p, m, s_commands[s_next++]);
}

int launcher_capture_png(const char* path, int width, int height) {
  if (width < 1 || height < 1 || !path) return 0;
  const size_t row = static_cast<size_t>(width) * 3;
  unsigned char* px = static_cast<unsigned char*>(malloc(row * static_cast<size_t>(height)));
  if (!px) return 0;
  // With the default alignment of 4, rows are padded: at width 5 a row has 15 bytes but would take
  // 16, overrunning the tightly sized buffer.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, px);
  // OpenGL reads bottom-up: the first row of the picture is the last read.
  std::vector<unsigned char> tmp(row);
  // Swaps rows from both ends inward; with height 5, rows 0 and 4, then 1 and 3 change places and
  // row 2 stays.
  for (int y = 0; y < height / 2; ++y) {
    unsigned char* a = px + static_cast<size_t>(y) * row;
    unsigned char* b = px + static_cast<size_t>(height - 1 - y) * row;
    memcpy(tmp.data(), a, row);
    memcpy(a, b, row);
    memcpy(b, tmp.data(), row);
  }
  std::vector<unsigned char> png;
  // Encoded in memory first, so a failed encode never opens, and so never truncates, a file
  // already at the path.
  const int encoded = stbi_write_png_to_func(collect, &png, width, height, 3, px, static_cast<int>(row));
  free(px);
  FILE* f = encoded && !png.empty() ? fopen(path, "wb") : nullptr;
  bool ok = f != nullptr;
  if (f) {
    ok = fwrite(png.data(), 1, png.size(), f) == png.size();
    // Buffered bytes may only reach the disk on close, so its result counts too; fclose stands
    // first so that it runs even after a short write.
    ok = fclose(f) == 0 && ok;
  }
  if (!ok) {
    fprintf(stderr, "[dbg] shot FAILED -> %s\n", path);
    fflush(stderr);
    return 0;
  }
  fprintf(stderr, "[dbg] shot -> %s (%dx%d)\n", path, width, height);
  fflush(stderr);
  return 1;
}
