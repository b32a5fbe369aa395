// The launcher's UI loop. See the header.
#include "launcher/shell/launcher_imgui.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <GL/gl.h>
#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>
#include <imgui_internal.h>

#include "launcher/theme/emoji_sprites.h"
#include "launcher/bindings/launcher_binds.h"
#include "launcher/shell/launcher_debug.h"
#include "launcher/theme/launcher_gl.h"
#include "launcher/bindings/launcher_input.h"
#include "launcher/model/launcher_ng_capi.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_ui_state.h"
#include "launcher/shell/launcher_views.h"

namespace {

// Runs the launcher's window until the model requests an exit, the platform requests a quit or the
// smoke limit is reached. Each pass routes waiting events, rebuilds the font atlas if the scale or
// the emoji changed, polls the pads, then draws and presents one frame. route_event decides who
// gets an event: ImGui normally, but the binding functions while the model has a capture open.
// Some captures are also finished by polling, in pad_capture_frame. Font paths have to be resolved
// before the first atlas build, and that build has to happen outside an ImGui frame.
constexpr int kAxisThreshold = 20000;

// Set by the first pad button pressed while no capture is open; until then a connected pad does
// not move the ImGui focus.
bool s_pad_nav_armed = false;
// The ui_scale the current atlas was built for. Zero differs from any positive scale, so the first
// pass builds the fonts.
float s_font_scale = 0.0f;
std::string s_font_paths[4];
bool s_emoji_logged = false;
bool s_first_fonts = true;

// Environment switches, read once.
int smoke_frames() {
  static const int n = [] {
    const char* v = getenv("LNG_SMOKE_FRAMES");
    if (!v || !*v) return 0;
    const long x = strtol(v, nullptr, 10);
    // Zero, negative, non-numeric and too large values all give 0, which the main loop takes as no
    // limit.
    return x > 0 && x < 0x7fffffffL ? static_cast<int>(x) : 0;
  }();
  return n;
}

bool nav_always() {
  static const bool on = [] {
    const char* v = getenv("LNG_NAV_ALWAYS");
    return v && v[0] == '1';
  }();
  return on;
}

bool is_psx(const LauncherModel* m) { return m->profile && m->profile->code && strcmp(m->profile->code, "psx") == 0; }
bool is_n64(const LauncherModel* m) { return m->profile && m->profile->code && strcmp(m->profile->code, "n64") == 0; }
int bind_slots(const LauncherModel* m) { return m->profile ? m->profile->bind_slots : 1; }
// Keeps the index within 0 to 7 for the per-player arrays: -1 becomes 0 and 9 becomes 7.
int player_of(const LauncherModel* m) { return m->edited_player < 0 ? 0 : m->edited_player > 7 ? 7 : m->edited_player; }

bool file_opens(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  fclose(f);
  return true;
}

// ---------------------------------------------------------------------------
// Set-up: textures.

LauncherTexture load_img(const char* name) { return launcher_texture_load(asset((std::string("assets/img/") + name).c_str()).c_str()); }

// A 32-bit TGA keeps its alpha; anything else is keyed on its corner colour.
LauncherTexture load_pad_picture(const char* name) {
  const std::string path = asset((std::string("assets/img/") + name).c_str());
  unsigned char header[18] = {};
  bool rgba = false;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    // Byte 16 of a TGA header is the number of bits per pixel. A missing or short file leaves rgba
    // false and takes the colour-key path.
    rgba = fread(header, 1, sizeof header, f) == sizeof header && header[16] == 32;
    fclose(f);
  }
  return rgba ? launcher_texture_load(path.c_str()) : launcher_texture_load_colorkey(path.c_str(), 24);
}

void load_textures(const LauncherModel* m) {
  LauncherTextures& t = launcher_ui_textures();
  const LauncherSystemProfile* prof = m->profile;
  t.boxart = m->boxart_path && *m->boxart_path ? launcher_texture_load(asset(m->boxart_path).c_str())
                                               : load_img("boxart.tga");
  t.pad = load_pad_picture(prof && prof->pad_picture ? prof->pad_picture : "pad.tga");
  if (prof && prof->pad_picture_analog) t.pad_analog = load_img(prof->pad_picture_analog);
  if (prof && prof->pad_picture_digital) t.pad_digital = load_img(prof->pad_picture_digital);
  // Null and empty differ here: a null brand_mark loads the default picture, an empty string loads
  // none. The wordmark below has no default, so both mean none.
  if (!prof || !prof->brand_mark) t.brand_mark = load_img("brand_mark.tga");
  else if (*prof->brand_mark) t.brand_mark = load_img(prof->brand_mark);
  if (prof && prof->wordmark && *prof->wordmark) t.wordmark = load_img(prof->wordmark);
  if (m->tpak_ports > 0) {
    const char* carts[5] = {"cart_empty.tga", "cart_red.tga", "cart_blue.tga", "cart_yellow.tga", "cart_green.tga"};
    for (int i = 0; i < 5; ++i) t.carts[i] = load_img(carts[i]);
  }
  t.verdict_ok = load_img("verdict_ok.tga");
  t.verdict_warn = load_img("verdict_warn.tga");
  t.verdict_bad = load_img("verdict_bad.tga");
  t.verdict_none = load_img("verdict_none.tga");
  t.memcard = load_img("memcard.tga");
  // A missing flag sheet is only logged; start-up goes on.
  if (!vantle_emoji_flags_load(asset("assets/img/flags.png").c_str())) {
    fprintf(stderr, "[vui] no flag sheet at assets/img/flags.png; flags fall back to the emoji provider\n");
    fflush(stderr);
  }
}

// ---------------------------------------------------------------------------
// Fonts.

const ImWchar kLatinRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
// Inclusive first and last pairs, ended by 0. ImGui keeps the pointer until the atlas is built, so
// the tables need static lifetime.
const ImWchar kSymbolRanges[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0, 0x25FF,
                                 0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};

}  // namespace

const unsigned short* launcher_font_ranges(int font) {
  // The tables are returned as unsigned short, so a build with 32-bit ImGui characters has to stop
  // here.
  static_assert(sizeof(ImWchar) == sizeof(unsigned short), "16-bit ImGui characters");
  return font == 0 ? kLatinRanges : font == 2 ? kSymbolRanges : nullptr;
}

namespace {

void resolve_fonts() {
  static const char* const kNames[4] = {"assets/fonts/LatoLatin-Regular.ttf", "assets/fonts/NotoSansJP-Subset.ttf",
                                        "assets/fonts/NotoSansSymbols2-Regular.ttf",
                                        "assets/fonts/OpenMoji-black-glyf.ttf"};
  for (int i = 0; i < 4; ++i) s_font_paths[i] = asset(kNames[i]);
}

// Rebuilds the whole atlas in a fixed order: fonts, sprite rectangles, packing, sprite pixels,
// upload. With font_size 18 and ui_scale 2, glyphs are rasterised at 36 and drawn at half size,
// which is 18 logical pixels again.
void apply_scale(const LauncherPlatform* p, const LauncherTheme& theme) {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  const float s = p->ui_scale > 0.0f ? p->ui_scale : 1.0f;
  // ImGui 1.86 has no rasteriser density: glyphs are rasterised at s times
  // the size and drawn at 1/s, so layout stays in logical pixels.
  const float px = theme.font_size * s;
  ImFontConfig cfg;
  cfg.OversampleH = 2;
  cfg.OversampleV = 2;
  ImFont* primary = nullptr;
  // The file is tried first because ImGui asserts on a font file it cannot open.
  if (file_opens(s_font_paths[0])) primary = io.Fonts->AddFontFromFileTTF(s_font_paths[0].c_str(), px, &cfg, kLatinRanges);
  if (!primary) {
    ImFontConfig def = cfg;
    def.SizePixels = px;
    primary = io.Fonts->AddFontDefault(&def);
  }
  ImFontConfig merge = cfg;
  // Merged fonts add their glyphs to the font added before them, so the text font has to come
  // first. A character it already has is not replaced.
  merge.MergeMode = true;
  merge.PixelSnapH = true;
  if (file_opens(s_font_paths[1]))
    io.Fonts->AddFontFromFileTTF(s_font_paths[1].c_str(), px, &merge, io.Fonts->GetGlyphRangesJapanese());
  if (file_opens(s_font_paths[2])) io.Fonts->AddFontFromFileTTF(s_font_paths[2].c_str(), px, &merge, kSymbolRanges);
  // The emoji font's ranges lie above U+FFFF, which 16-bit ImGui cannot
  // address: colour emoji come from the sprites below instead.
  io.FontGlobalScale = 1.0f / s;

  // Adding 0.5 before the cast rounds to the nearest pixel: 17.6 gives 18.
  emoji_set_px(static_cast<int>(theme.font_size + 0.5f));
  std::vector<EmojiSprite>& list = emoji_sprites();
  for (size_t i = 0; i < list.size(); ++i) {
    EmojiSprite& e = list[i];
    // Old ids pointed into the atlas cleared above. A sprite that is not ready keeps -1 and is
    // skipped by the copy loop.
    e.glyph_id = -1;
    if (!e.ready) continue;
    // Only reserves space, so it has to precede the packing below. The offset centres the sprite
    // in the line: px 36 and height 18 give 9 pixels down.
    e.glyph_id = io.Fonts->AddCustomRectFontGlyph(primary, static_cast<ImWchar>(emoji_codepoint(static_cast<int>(i))),
                                                 e.width, e.height, static_cast<float>(e.width + 1),
                                                 ImVec2(0.0f, (px - static_cast<float>(e.height)) * 0.5f));
  }
  unsigned char* atlas = nullptr;
  int aw = 0, ah = 0;
  // Packs and rasterises the atlas; the reserved rectangles have positions only from here on.
  io.Fonts->GetTexDataAsRGBA32(&atlas, &aw, &ah);
  for (const EmojiSprite& e : list) {
    if (e.glyph_id < 0 || !atlas) continue;
    const ImFontAtlasCustomRect* r = io.Fonts->GetCustomRectByIndex(e.glyph_id);
    // ImGui leaves X and Y at 0xFFFF for a rectangle it could not pack, and this test keeps the
    // copy inside the atlas.
    if (!r || r->X + e.width > aw || r->Y + e.height > ah) continue;
    // Copied row by row because atlas rows are aw pixels wide, not e.width. With aw 512, X 10 and
    // Y 2, the first row starts at byte (2 * 512 + 10) * 4 = 4136.
    for (int y = 0; y < e.height; ++y)
      memcpy(atlas + (static_cast<size_t>(r->Y + y) * aw + r->X) * 4, e.pixels.data() + static_cast<size_t>(y) * e.width * 4,
             static_cast<size_t>(e.width) * 4);
  }
  // Cleared once the sprites are in; left set, it would make the main loop rebuild the atlas on
  // every pass.
  emoji_set_atlas_dirty(false);
  if (!s_emoji_logged) {
    s_emoji_logged = true;
    fprintf(stderr, "[vui] color emoji backend: %s; flags: %s\n", vantle_emoji_backend_name(),
            vantle_emoji_flags_available() ? "bundled sheet" : "provider");
    fflush(stderr);
  }
  // The old texture still shows the previous glyphs. The upload has to follow the sprite copy, as
  // it sends the same pixel buffer.
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  launcher_theme_apply_style(theme);
  // Stores the raw value, not s, because the main loop compares it with ui_scale. Storing the
  // fallback of 1 for a scale of 0 would cause a rebuild on every pass.
  s_font_scale = p->ui_scale;
  if (s_first_fonts) {
    // Where the text font came from, and whether the dash and the ellipsis
    // the pages write have glyphs ("?" stands in for a missing one).
    const bool drawn = primary && primary->FindGlyphNoFallback(0x2014) && primary->FindGlyphNoFallback(0x2026);
    fprintf(stderr, "[vui] text font: %s; dash and ellipsis %s\n",
            file_opens(s_font_paths[0]) ? s_font_paths[0].c_str() : "built-in (none found)",
            drawn ? "drawn" : "missing");
    fflush(stderr);
    s_first_fonts = false;
    launcher_boot_timing_mark("vui:fonts_built");
  }
}

// ---------------------------------------------------------------------------
// Event routing.

bool key_capture_open(const LauncherModel* m) { return m->capturing != 0; }

// Escape while a capture listens: the key never reaches the pages, so the
// controller view's Auto Map run is stopped here too (otherwise it would
// start the next capture at once and Escape could not end the run).
void close_all_captures(LauncherModel* m) {
  settings_automap_cancel();
  launcher_model_cancel_capture(m);
  launcher_model_cancel_hk_capture(m);
  launcher_model_cancel_camera_capture(m);
}

// Called after a binding is stored: a Map All run moves on, a single capture closes.
void advance_or_close(LauncherModel* m) {
  if (m->map_all_active) launcher_model_map_all_advance(m);
  else launcher_model_cancel_capture(m);
}

// The edited player's pad: its instance id, else (as a gamepad player) the
// polled pad of its stored GUID; -1 when it cannot be told.
int edited_pad_id(const LauncherModel* m) {
  const int p = player_of(m);
  if (m->pad_instance_id[p] != LAUNCHER_PAD_NONE) return m->pad_instance_id[p];
  if (m->settings.player_source[p] != 2 || !m->settings.pad_guid[p][0]) return -1;
  const LauncherPad* pads = launcher_ui_pads();
  for (int i = 0; i < launcher_ui_pad_count(); ++i) {
    // Of two pads with the same GUID, the first in the polled list is taken.
    if (strncmp(pads[i].guid, m->settings.pad_guid[p], sizeof pads[i].guid) == 0) return pads[i].id;
  }
  return -1;
}

void camera_key(LauncherModel* m, const SDL_Event& e) {
  launcher_binds_set_camera(m, m->camera_index, e.key.keysym.scancode);
  launcher_model_cancel_camera_capture(m);
}

void key_binding(LauncherModel* m, const SDL_Event& e) {
  // A held key repeats, and during Map All each repeat would bind the same key to the next target
  // too.
  if (e.key.repeat && m->map_all_active) return;
  const int sc = e.key.keysym.scancode;
  if (m->capture_assist) {
    launcher_model_set_captured_key(m, sc);
    launcher_model_cancel_capture(m);
    return;
  }
  // Players count from 0 in the model's arrays but are passed as 1 and up to the binding calls.
  const int player = player_of(m) + 1;
  if (bind_slots(m) > 1) {
    if (is_psx(m)) launcher_binds_set_button_slot(m, player, m->capture_button, m->capture_alt_slot, sc);
    else launcher_binds_set_field(m, player, m->capture_button, m->capture_alt_slot, 1, sc);
  } else {
    launcher_binds_set_button(m, player, m->capture_button, sc);
  }
  advance_or_close(m);
}

void assist_pad_event(LauncherModel* m, const SDL_Event& e) {
  if (e.type == SDL_CONTROLLERBUTTONDOWN) {
    const int button = e.cbutton.button;
    // The button just pressed is added to the polled mask, so it counts even if the poll does not
    // show it yet.
    const uint32_t mask = launcher_input_gamepad_button_mask(e.cbutton.which) | (1u << (button & 31));
    if (__builtin_popcount(mask) >= 2) {
      // Chords are stored as mask + 1000: buttons 0 and 4 give 17 + 1000 = 1017. A single button
      // is stored as its number + 1, so button 0 gives 1.
      launcher_model_set_captured_pad(m, static_cast<int>(mask) + 1000);
    } else {
      // Select alone is the modifier of chords: it is never a shortcut.
      if (strcmp(settings_pad_button_label(button), "select") == 0) return;
      launcher_model_set_captured_pad(m, button + 1);
    }
    launcher_model_cancel_capture(m);
  } else if (e.type == SDL_CONTROLLERAXISMOTION) {
    const int v = e.caxis.value;
    // 20000 of 32767 is about 61 percent of the travel, so stick drift and light touches bind
    // nothing.
    if (v < kAxisThreshold && v > -kAxisThreshold) return;
    // Two codes per axis from 100 up, the odd one for the positive direction: axis 1 negative
    // gives 102, axis 5 positive gives 111.
    launcher_model_set_captured_pad(m, 100 + e.caxis.axis * 2 + (v > 0 ? 1 : 0));
    launcher_model_cancel_capture(m);
  }
}

void binding_pad_event(LauncherModel* m, const SDL_Event& e) {
  int which = -1;
  if (e.type == SDL_CONTROLLERBUTTONDOWN || e.type == SDL_CONTROLLERBUTTONUP) which = e.cbutton.which;
  else if (e.type == SDL_CONTROLLERAXISMOTION) which = e.caxis.which;
  else return;
  const int want = edited_pad_id(m);
  // With the player's pad unknown, PlayStation and N64 bind nothing, while other systems take
  // input from whichever pad sent it.
  if (want < 0) {
    if (is_psx(m) || is_n64(m)) return;
  } else if (which != want) {
    return;
  }
  // During this gate events bind nothing until the pad is at rest, or a button still held from one
  // target would fill the next. The event that opens the gate is itself dropped.
  if (m->map_all_pad) {
    if (launcher_input_gamepad_at_rest(which)) m->map_all_pad = 0;
    return;
  }
  const int player = player_of(m) + 1;
  const int target = m->capture_button;
  if (e.type == SDL_CONTROLLERBUTTONDOWN) {
    const int b = e.cbutton.button;
    if (is_psx(m)) {
      // The D-pad targets take only their own direction; D-pad buttons bind
      // nothing else.
      if (target >= 0 && target <= 3 && b != 11 + target) return;
      if (target > 3 && b >= 11 && b <= 14) return;
    }
    launcher_binds_set_pad_button(m, player, target, 1, b, 0);
    advance_or_close(m);
  } else if (e.type == SDL_CONTROLLERAXISMOTION) {
    const int v = e.caxis.value;
    if (v < kAxisThreshold && v > -kAxisThreshold) return;
    const int axis = e.caxis.axis;
    // Axes 0 to 3 are the two sticks, which on the PlayStation bind only targets 16 to 23. The
    // triggers, axes 4 and 5, pass this test for every target.
    if (is_psx(m) && axis <= 3 && !(target >= 16 && target <= 23)) return;
    // Kind 2 is an axis with its direction as 1 or -1; buttons use kind 1 and direction 0.
    launcher_binds_set_pad_button(m, player, target, 2, axis, v > 0 ? 1 : -1);
    advance_or_close(m);
  }
}

// The order of the tests matters: mouse scaling, then closing the window, then captures, and ImGui
// last. An event used by a capture is not passed on, so the key being bound does not also operate
// the page.
void route_event(LauncherPlatform* p, LauncherModel* m, SDL_Event& e) {
  const bool key_cap = key_capture_open(m);
  const bool hk_or_cam = m->hotkey_capture || m->camera_capture;
  const bool is_mouse = e.type == SDL_MOUSEMOTION || e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP ||
                        e.type == SDL_MOUSEWHEEL;
  if (is_mouse) {
    const float ms = p->mouse_scale;
    // Turns window coordinates into the logical ones the pages are laid out in: with a scale of 2,
    // x 640 becomes 320.
    if (ms != 1.0f && ms > 0.0f) {
      if (e.type == SDL_MOUSEMOTION) {
        e.motion.x = static_cast<Sint32>(e.motion.x / ms);
        e.motion.y = static_cast<Sint32>(e.motion.y / ms);
        e.motion.xrel = static_cast<Sint32>(e.motion.xrel / ms);
        e.motion.yrel = static_cast<Sint32>(e.motion.yrel / ms);
      } else if (e.type == SDL_MOUSEWHEEL) {
        // SDL 2.26 carries the pointer in the wheel event too.
        e.wheel.mouseX = static_cast<Sint32>(e.wheel.mouseX / ms);
        e.wheel.mouseY = static_cast<Sint32>(e.wheel.mouseY / ms);
      } else {
        e.button.x = static_cast<Sint32>(e.button.x / ms);
        e.button.y = static_cast<Sint32>(e.button.y / ms);
      }
    }
    // Hotkey and camera captures swallow the mouse. Only a button capture lets it through to the
    // code below, where a click can become a binding.
    if (!key_cap) {
      if (!hk_or_cam) ImGui_ImplSDL2_ProcessEvent(&e);
      return;
    }
  }
  const bool close_req = e.type == SDL_QUIT ||
                         (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE);
  // Tested before the captures, so the window can be closed while one is listening.
  if (close_req) {
    p->quit_requested = true;
    if (!key_cap && !hk_or_cam) ImGui_ImplSDL2_ProcessEvent(&e);
    return;
  }
  const bool key_down = e.type == SDL_KEYDOWN;
  const bool escape = key_down && e.key.keysym.sym == SDLK_ESCAPE;
  if (!key_cap && m->hotkey_capture) {
    if (!key_down) return;
    if (escape) return close_all_captures(m);
    if (m->camera_capture) return camera_key(m, e);
    const int sc = e.key.keysym.scancode;
    // For Ctrl+F5 the Ctrl press is ignored and the capture stays open; F5 then arrives with Ctrl
    // in its modifier field, and both are stored together.
    if (sc >= SDL_SCANCODE_LCTRL && sc <= SDL_SCANCODE_RGUI) return;  // a chord is being held
    launcher_binds_set_hotkey(m, m->hotkey_index, e.key.keysym.sym, e.key.keysym.mod);
    launcher_model_cancel_hk_capture(m);
    return;
  }
  if (!key_cap && m->camera_capture) {
    if (!key_down) return;
    if (escape) return close_all_captures(m);
    return camera_key(m, e);
  }
  if (!key_cap) {
    if (e.type == SDL_JOYBUTTONDOWN || e.type == SDL_CONTROLLERBUTTONDOWN) s_pad_nav_armed = true;
    // Text taken by the emoji router must not reach ImGui as well, or it would be entered twice.
    if (e.type == SDL_TEXTINPUT && emoji_route_text_input(e.text.text)) return;
    ImGui_ImplSDL2_ProcessEvent(&e);
    return;
  }
  // A key or pad capture is open.
  if (key_down) {
    if (escape) return close_all_captures(m);
    if (m->camera_capture) return camera_key(m, e);
    // While a pad is being listened to, keys other than Escape do nothing.
    if (m->capture_pad) return;
    return key_binding(m, e);
  }
  if (m->camera_capture) return;
  if (!m->capture_pad) {
    // Mouse buttons bind only on systems with more than one slot and when the capture allows it.
    // They are stored as 512 + button, so the left button gives 513 and button 5 gives 517.
    if (e.type == SDL_MOUSEBUTTONDOWN && bind_slots(m) > 1 && m->capture_mouse_ok && e.button.button >= 1 &&
        e.button.button <= 5) {
      launcher_binds_set_button_slot(m, player_of(m) + 1, m->capture_button, m->capture_alt_slot,
                                     512 + e.button.button);
      advance_or_close(m);
    }
    return;
  }
  if (m->capture_assist) return assist_pad_event(m, e);
  binding_pad_event(m, e);
}

// Per-frame pad capture upkeep: the Map All rest gate, and on the
// PlayStation a D-pad direction already held for a D-pad target.
void pad_capture_frame(LauncherModel* m) {
  // Polling is needed because a direction already held down sends no new button event.
  if (!m->capturing || !m->capture_pad) return;
  const int p = player_of(m);
  if (m->map_all_pad) {
    const int id = m->pad_instance_id[p];
    if (id != LAUNCHER_PAD_NONE && launcher_input_gamepad_at_rest(id)) m->map_all_pad = 0;
    // Returns even on the frame that opens the gate, so nothing is bound before the next one.
    return;
  }
  if (!is_psx(m) || m->capture_assist) return;
  const int target = m->capture_button;
  if (target < 0 || target > 3) return;
  const int id = edited_pad_id(m);
  if (id < 0) return;
  // Targets 0 to 3 map to SDL buttons 11 to 14: target 3 is button 14, tested as bit 0x4000.
  const int button = 11 + target;
  if (!(launcher_input_gamepad_button_mask(id) & (1u << button))) return;
  launcher_binds_set_pad_button(m, p + 1, target, 1, button, 0);
  advance_or_close(m);
}

// Sets the pointer from the desktop position, so it keeps following outside the window. On a
// driver not listed, Wayland for one, or without keyboard focus, MousePos is left alone.
void feed_global_mouse(const LauncherPlatform* p) {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver) return;
  static const char* const kDrivers[] = {"windows", "cocoa", "x11", "DIVE", "VMAN"};
  bool known = false;
  for (const char* d : kDrivers) known = known || strncmp(driver, d, strlen(d)) == 0;
  if (!known || SDL_GetKeyboardFocus() != p->window) return;
  int gx = 0, gy = 0, wx = 0, wy = 0;
  SDL_GetGlobalMouseState(&gx, &gy);
  SDL_GetWindowPosition(p->window, &wx, &wy);
  // With the pointer at 900, the window at 100 and a scale of 2, x is (900 - 100) / 2 = 400.
  ImGui::GetIO().MousePos = ImVec2((gx - wx) / p->mouse_scale, (gy - wy) / p->mouse_scale);
}

}  // namespace

extern "C" const char* launcher_backend_name(void) { return "Dear ImGui"; }

extern "C" int launcher_backend_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* theme_in) {
  if (!p || !m) return 0;
  // A local copy, whose address is registered as the current theme below; it has to be
  // unregistered before this function returns.
  const LauncherTheme theme = theme_in ? *theme_in : launcher_theme_for_system(nullptr);
  launcher_boot_timing_mark("vui:backend_run:begin");
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  // These outlive a run. Zeroing the scale makes a second run build fonts for its new ImGui
  // context.
  s_pad_nav_armed = false;
  s_font_scale = 0.0f;
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.IniFilename = nullptr;
  launcher_theme_set_current(&theme);
  // The ImGui context has to exist before either backend starts, and texture loading needs the GL
  // context.
  ImGui_ImplSDL2_InitForOpenGL(p->window, p->gl_context);
  ImGui_ImplOpenGL3_Init("#version 330");
  launcher_boot_timing_mark("vui:imgui_gl_ready");
  load_textures(m);
  launcher_boot_timing_mark("vui:textures_loaded");
  resolve_fonts();
  launcher_debug_init();
  vantle_moderation_load(asset("").c_str());
  const int smoke = smoke_frames();

  int pass = 0;
  bool first_swap = true;
  while (!m->exit_request && !p->quit_requested) {
    // With LNG_SMOKE_FRAMES=3 three full passes run, and the fourth sets exit request 2 before
    // drawing.
    if (smoke > 0 && ++pass > smoke) {
      m->exit_request = 2;
      break;
    }
    SDL_Event e;
    // Sleeps up to 16 ms for the first event, then drains the queue. An idle window therefore
    // still polls pads and redraws about 60 times a second without spinning.
    if (SDL_WaitEventTimeout(&e, 16)) {
      route_event(p, m, e);
      while (SDL_PollEvent(&e)) route_event(p, m, e);
    }
    launcher_platform_refresh_metrics(p);
    // Has to stay ahead of ImGui::NewFrame, because the font atlas is locked during a frame.
    if (p->ui_scale != s_font_scale || emoji_atlas_dirty()) apply_scale(p, theme);

    LauncherPad* pads = launcher_ui_pads();
    // Polling comes first, since the two binding calls and pad_capture_frame below work on the
    // list it fills.
    launcher_ui_set_pad_count(launcher_input_poll(pads, LAUNCHER_INPUT_MAX_PADS, m->gyro_available != 0));
    launcher_binds_sync_psx_pad_sources(m, pads, launcher_ui_pad_count());
    launcher_binds_hydrate_snes_pad_names(m, pads, launcher_ui_pad_count());
    pad_capture_frame(m);

    ImGui_ImplOpenGL3_NewFrame();
    // Pad navigation is off during a capture or an Auto Map run, so the button being bound does
    // not also move the focus.
    const bool pad_nav = !m->capturing && !m->hotkey_capture && !m->camera_capture && settings_automap_step() < 0 &&
                         s_pad_nav_armed;
    // The flag is set before the SDL backend's NewFrame, which reads it to decide whether to feed
    // pad input.
    if (pad_nav) io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    else io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    ImGui_ImplSDL2_NewFrame();
    // Replaces the display size the SDL backend has just written with the logical one, so it must
    // sit between the two NewFrame calls. A minimised window gets size 0.
    if (p->mouse_scale != 1.0f && p->width > 0 && p->height > 0) {
      if (SDL_GetWindowFlags(p->window) & SDL_WINDOW_MINIMIZED) {
        io.DisplaySize = ImVec2(0.0f, 0.0f);
      } else {
        io.DisplaySize = ImVec2(static_cast<float>(p->width), static_cast<float>(p->height));
        io.DisplayFramebufferScale = ImVec2(p->ui_scale, p->ui_scale);
        feed_global_mouse(p);
      }
    }
    ImGui::NewFrame();
    // ImGui hides the focus frame when the mouse is used; clearing the flag after NewFrame keeps
    // it visible for this frame.
    if (nav_always()) GImGui->NavDisableHighlight = false;
    draw_ui(m, theme, static_cast<float>(p->width));
    ImGui::Render();

    // The viewport is in physical pixels, while the pages are laid out in logical ones.
    glViewport(0, 0, p->pixel_width, p->pixel_height);
    glClearColor(theme.bg.r, theme.bg.g, theme.bg.b, theme.bg.a);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    launcher_debug_step(p, m);
    launcher_platform_present(p);
    if (first_swap) {
      first_swap = false;
      launcher_boot_timing_mark("vui:first_swap");
    }
  }

  launcher_input_shutdown();
  // Textures are freed while the GL context still exists, and the backends shut down before the
  // ImGui context they use is destroyed.
  launcher_ui_free_textures();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  emoji_sprites_clear();
  // The registered pointer refers to the local theme, which ends with this function.
  launcher_theme_set_current(nullptr);
  // Closing the window counts as exit request 2, unless a page has already set a request of its
  // own.
  if (p->quit_requested && !m->exit_request) m->exit_request = 2;
  const int result = m->exit_request;
  // Only results 1 and 3 prepare the PlayStation bindings, using the pad list left by the last
  // poll.
  if (result == 1 || result == 3) launcher_binds_prepare_psx_launch(m, launcher_ui_pads(), launcher_ui_pad_count());
  return result;
}
