// The launcher model's video and display settings the pages change per
// click: scale, window size, fullscreen, filters, aspect and view modes,
// display layouts, renderer, shader, vsync, supersampling and antialiasing,
// screen kinds, frame interpolation and the other picture switches, each
// with the label the page shows.
//
// State: the constant label tables, and the static buffers the numeric
// labels are formatted into (each valid until the same label is asked for
// again). Invariants: a switch the host does not offer is left as it is; a
// cycle stays inside the host's or profile's list; labels are never null.
#include <cstdint>
#include <cstdio>

#include "launcher/model/launcher_model.h"
#include "launcher/model/lm_util.h"

// ---------------------------------------------------------------------------
// Video and display settings.

namespace {

// The position in each table is the stored setting value, so a reorder changes what an existing
// setting means. For the aspects it is also the bit number in aspect_mask.
const char* const kAspectNames[3] = {"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"};
const char* const kFullscreenNames[3] = {"Off", "Borderless", "Exclusive"};
const char* const kDefaultScreenKinds[4] = {"Raw", "CRT", "Composite", "Trinitron"};
// Holds the rates themselves, as interp_fps stores them, not indexes. The entry 0 is the one
// labelled "Display refresh".
constexpr int kInterpRates[6] = {0, 90, 120, 144, 165, 240};

// The next index of a host or profile list of n > 0 entries.
int next_list_index(int i, int n) {
  // A negative index counts as entry 0, so the step lands on 1; the % n keeps a one-entry list at
  // 0.
  if (i < 0) return 1 % n;
  // Clamped before the step, so an index past the end wraps like the last entry and the addition
  // cannot overflow. With n = 3: 1 gives 2, 2 gives 0, 9 gives 0.
  return ((i < n - 1 ? i : n - 1) + 1) % n;
}

bool aspect_bit(const LauncherModel* m, int kind) { return (m->aspect_mask & (1 << kind)) != 0; }

// Hands out the profile's own array when it has both a pointer and a positive count, else the
// built-in four. Either way n is above 0, which next_list_index needs for its modulo.
void screen_kind_list(const LauncherModel* m, const char* const** list, int* n) {
  const LauncherSystemProfile* p = m->profile;
  if (p && p->screen_kinds && p->screen_kind_count > 0) {
    *list = p->screen_kinds;
    *n = p->screen_kind_count;
  } else {
    *list = kDefaultScreenKinds;
    *n = 4;
  }
}

}  // namespace

extern "C" {

void launcher_model_cycle_scale(LauncherModel* m) {
  if (!m) return;
  int32_t& s = m->settings.scale;
  // The s >= 6 test comes first, so s + 1 is never computed at the top of the integer range. Zero
  // or a negative scale goes to 1, and 6 wraps to 1.
  s = (s >= 6 || s + 1 <= 0) ? 1 : s + 1;
}

void launcher_model_set_scale(LauncherModel* m, int s) {
  if (m) m->settings.scale = lm_clamp_int(s, 1, 6);
}

const char* launcher_model_scale_label(const LauncherModel* m) {
  static char buf[16];  // room for any int, though the scale is 1..6
  const int s = m ? m->settings.scale : 1;
  std::snprintf(buf, sizeof buf, "%dx", s <= 0 ? 1 : s);
  return buf;
}

void launcher_model_cycle_window_size(LauncherModel* m) {
  if (!m) return;
  int32_t& w = m->settings.window_size;
  // The setting holds the width in pixels, not an index. A width outside the four steps is treated
  // like 960 and goes to 1280.
  switch (w) {
    case 960: w = 1280; break;
    case 1280: w = 1600; break;
    case 1600: w = 1920; break;
    case 1920: w = 960; break;
    default: w = 1280; break;
  }
}

const char* launcher_model_window_size_label(const LauncherModel* m) {
  static char buf[32];
  int w = m ? m->settings.window_size : 960;
  if (w <= 0) w = 960;
  const int aspect = m ? m->settings.aspect : 0;
  // Only the width is stored; the height follows from the aspect, with the division rounding down.
  // A width of 1280 gives 960 at aspect 0, 720 at aspect 1 and 548 at aspect 2 or above.
  const int h = aspect == 1 ? w * 9 / 16 : (aspect >= 2 ? w * 9 / 21 : w * 3 / 4);
  // The two escaped bytes are the UTF-8 multiplication sign; the space after them ends the hex
  // escape.
  std::snprintf(buf, sizeof buf, "%d \xC3\x97 %d", w, h);
  return buf;
}

void launcher_model_cycle_fullscreen(LauncherModel* m) {
  if (!m) return;
  // Clamping before the step gives a stray value a defined successor: 7 counts as 2 and goes to 0,
  // -3 counts as 0 and goes to 1.
  m->settings.fullscreen = (lm_clamp_int(m->settings.fullscreen, 0, 2) + 1) % 3;
}

void launcher_model_set_fullscreen(LauncherModel* m, int f) {
  if (m) m->settings.fullscreen = lm_clamp_int(f, 0, 2);
}

void launcher_model_toggle_fullscreen(LauncherModel* m) {
  // Any mode other than Off goes to Off, and Off goes to Borderless. Exclusive is not remembered
  // across two toggles.
  if (m) m->settings.fullscreen = m->settings.fullscreen == 0 ? 1 : 0;
}

const char* launcher_model_fullscreen_label(const LauncherModel* m) {
  return kFullscreenNames[lm_clamp_int(m ? m->settings.fullscreen : 0, 0, 2)];
}

void launcher_model_toggle_filter(LauncherModel* m) {
  if (!m) return;
  m->settings.filter = lm_flip(m->settings.filter);
  // Sharp fractional wins over linear in the label and the cycle, so it has to be cleared here for
  // the newly enabled linear filter to show.
  if (m->settings.filter && m->sharp_fractional_available) m->settings.scaling_filter = 0;
}

void launcher_model_cycle_scaling_filter(LauncherModel* m) {
  if (!m || !m->sharp_fractional_available) return;
  VantleLauncherCSettings& s = m->settings;
  // The three choices live in two flags: Nearest has both clear, Linear sets filter, Sharp
  // fractional sets scaling_filter. The cycle runs in that order, and leaving Sharp fractional
  // clears both flags, which also resolves a state with both set.
  if (s.scaling_filter) {
    s.scaling_filter = 0;
    s.filter = 0;
  } else if (s.filter) {
    s.filter = 0;
    s.scaling_filter = 1;
  } else {
    s.filter = 1;
  }
}

const char* launcher_model_scaling_filter_label(const LauncherModel* m) {
  if (m && m->settings.scaling_filter) return "Sharp fractional";
  if (m && m->settings.filter) return "Linear";
  return "Nearest";
}

void launcher_model_toggle_affine_filter(LauncherModel* m) {
  if (m && m->affine_filter_available) m->settings.affine_filter = lm_flip(m->settings.affine_filter);
}

void launcher_model_toggle_frame_blend(LauncherModel* m) {
  if (m && m->frame_blend_available) m->settings.frame_blend = lm_flip(m->settings.frame_blend);
}

void launcher_model_set_run_ahead(LauncherModel* m, int n) {
  if (m && m->run_ahead_available) m->settings.run_ahead = lm_clamp_int(n, 0, 4);
}

void launcher_model_toggle_widescreen(LauncherModel* m) {
  if (m && m->widescreen_available) m->settings.widescreen = lm_flip(m->settings.widescreen);
}

void launcher_model_toggle_adaptive_view(LauncherModel* m) {
  if (m && m->adaptive_view_available) m->settings.adaptive_view = lm_flip(m->settings.adaptive_view);
}

int launcher_model_aspect_offered(const LauncherModel* m, int kind) {
  if (!m) return 0;
  if (kind == 0) return 1;
  // The kind is limited to 1 or 2 before it becomes a shift count, so an arbitrary caller value
  // never reaches the shift. Kind 0 is offered whatever the mask says.
  if (kind == 1 || kind == 2) return aspect_bit(m, kind) ? 1 : 0;
  return 0;
}

void launcher_model_cycle_aspect(LauncherModel* m) {
  if (!m) return;
  VantleLauncherCSettings& s = m->settings;
  // While the adaptive view is active in a fullscreen mode, the stored aspect stays put. In a
  // window it can still be cycled.
  if (m->adaptive_view_available && s.adaptive_view && s.fullscreen != 0) return;
  // A host label list takes precedence over the mask; aspect is then an index into that list and
  // may go beyond 2.
  if (m->aspect_label_count > 0) {
    s.aspect = next_list_index(s.aspect, m->aspect_label_count);
    return;
  }
  // 6 is bits 1 and 2, the two wide aspects. With neither offered there is nothing to cycle to.
  if (!(m->aspect_mask & 6)) return;
  // The candidate is the plain next aspect; the branches below skip what the mask lacks. With only
  // 21:9 offered (mask 4), 0 has candidate 1 and lands on 2, then 2 wraps to 0.
  const int candidate = (lm_clamp_int(s.aspect, 0, 2) + 1) % 3;
  if (candidate == 0) {
    s.aspect = 0;
  } else if (candidate == 1) {
    s.aspect = aspect_bit(m, 1) ? 1 : (aspect_bit(m, 2) ? 2 : 0);
  } else {
    s.aspect = aspect_bit(m, 2) ? 2 : 0;
  }
}

const char* launcher_model_aspect_label(const LauncherModel* m) {
  if (!m) return kAspectNames[0];
  if (m->aspect_label_count > 0) return lm_list_label(m->aspect_labels, m->aspect_label_count, m->settings.aspect);
  return kAspectNames[lm_clamp_int(m->settings.aspect, 0, 2)];
}

// One control steps through the fixed aspects and then the adaptive view. With both wide aspects
// and the adaptive view offered it runs 4:3, 16:9, 21:9, Adaptive and back to 4:3. Without any
// aspect choice it uses the widescreen flag instead.
void launcher_model_cycle_view_mode(LauncherModel* m) {
  if (!m) return;
  VantleLauncherCSettings& s = m->settings;
  // The step past the last aspect. Turning the adaptive view on leaves aspect as it was; the reset
  // to 0 then happens when the adaptive view is left.
  auto end_cycle = [m, &s] {
    if (m->adaptive_view_available) {
      s.adaptive_view = 1;
    } else {
      s.aspect = 0;
    }
  };
  if (m->aspect_label_count > 0 || (m->aspect_mask & 6)) {
    if (s.adaptive_view && m->adaptive_view_available) {
      s.adaptive_view = 0;
      s.aspect = 0;
      return;
    }
    const int next = s.aspect + 1;
    if (m->aspect_label_count > 0) {
      // With three host labels, 0 and 1 step forward and 2 ends the cycle. An index below -1 also
      // ends it.
      if (next >= m->aspect_label_count || next < 0) {
        end_cycle();
      } else {
        s.aspect = next;
      }
      return;
    }
    if (next > 2) {
      end_cycle();
    } else if (next < 0 || next == 0) {
      s.aspect = 0;
    } else if (next == 1) {
      // An aspect the mask lacks is skipped: mask 4 goes from 0 straight to 2, while mask 2 goes
      // from 0 to 1 and then ends the cycle.
      if (aspect_bit(m, 1)) {
        s.aspect = 1;
      } else if (aspect_bit(m, 2)) {
        s.aspect = 2;
      } else {
        end_cycle();
      }
    } else if (aspect_bit(m, 2)) {
      s.aspect = 2;
    } else {
      end_cycle();
    }
    return;
  }
  // With no aspects to choose from, the cycle is Native, 16:9 fixed, Adaptive and back to Native,
  // leaving out whichever is not offered.
  if (s.adaptive_view) {
    if (m->adaptive_view_available) {
      s.adaptive_view = 0;
      // The widescreen toggle can set this flag independently of the adaptive view, so it is
      // cleared too; otherwise the step would land on 16:9 fixed instead of Native.
      s.widescreen = 0;
    } else if (m->widescreen_available) {
      // An adaptive flag set on a host that does not offer the view is left alone, and only
      // widescreen flips. The label ignores the flag in that case as well.
      s.widescreen = lm_flip(s.widescreen);
    } else {
      s.widescreen = 0;
    }
  } else if (m->widescreen_available && !s.widescreen) {
    s.widescreen = 1;
  } else {
    s.widescreen = 0;
    if (m->adaptive_view_available) s.adaptive_view = 1;
  }
}

const char* launcher_model_view_mode_label(const LauncherModel* m) {
  if (!m) return "Native";
  // The tests follow the same precedence as launcher_model_cycle_view_mode: adaptive if offered,
  // host labels, mask, then widescreen. Change the two together, or the label will not match the
  // step.
  if (m->adaptive_view_available && m->settings.adaptive_view) return "Adaptive";
  if (m->aspect_label_count > 0) return lm_list_label(m->aspect_labels, m->aspect_label_count, m->settings.aspect);
  if (m->aspect_mask & 6) return kAspectNames[lm_clamp_int(m->settings.aspect, 0, 2)];
  return m->settings.widescreen ? "16:9 fixed" : "Native";
}

void launcher_model_cycle_display_layout(LauncherModel* m) {
  if (!m || m->display_layout_count <= 0) return;
  m->settings.display_layout = next_list_index(m->settings.display_layout, m->display_layout_count);
}

const char* launcher_model_display_layout_label(const LauncherModel* m) {
  if (!m || m->display_layout_count <= 0) return "Default";
  return lm_list_label(m->display_layouts, m->display_layout_count, m->settings.display_layout);
}

void launcher_model_ws_cells_delta(LauncherModel* m, int d) {
  if (!m || !m->profile || !m->profile->ws_cells_supported) return;
  // 0 stands for the default of 8, so the first +1 gives 9 and the first -1 gives 7. The clamp
  // starts at 1, so a change never stores 0 again.
  const int cells = m->settings.ws_cells == 0 ? 8 : m->settings.ws_cells;
  m->settings.ws_cells = lm_clamp_int(cells + d, 1, 16);
}

const char* launcher_model_ws_cells_label(const LauncherModel* m) {
  static char buf[16];
  const int cells = m ? m->settings.ws_cells : 0;
  std::snprintf(buf, sizeof buf, "%d cells", cells == 0 ? 8 : lm_clamp_int(cells, 1, 16));
  return buf;
}

void launcher_model_toggle_renderer(LauncherModel* m) {
  if (!m) return;
  if (m->renderer_count > 0) {
    const int r = m->settings.renderer;
    // C++ remainders keep the sign of r, so the count is added before the final modulo to stay
    // non-negative. With 3 renderers: 2 gives 0, 7 gives 2, -1 gives 0.
    m->settings.renderer = ((r % m->renderer_count) + m->renderer_count + 1) % m->renderer_count;
  } else {
    m->settings.renderer = m->settings.renderer == 0 ? 1 : 0;
  }
}

int launcher_model_renderer_count(const LauncherModel* m) {
  if (!m) return 0;
  // Without a host list there are two choices, matching the pair that
  // launcher_model_renderer_label_at falls back to.
  return m->renderer_count > 0 ? m->renderer_count : 2;
}

const char* launcher_model_renderer_label_at(const LauncherModel* m, int i) {
  if (!m) return "";
  if (m->renderer_count > 0) {
    if (i < 0 || i >= m->renderer_count) return "";
    return m->renderer_labels[i] ? m->renderer_labels[i] : "";
  }
  const char* const* pair = m->profile ? m->profile->renderer_labels : nullptr;
  // In both fallback pairs, any index other than 0 means the second entry.
  if (pair) return pair[i == 0 ? 0 : 1];
  return i == 0 ? "Software" : "OpenGL";
}

const char* launcher_model_renderer_label(const LauncherModel* m) {
  if (!m) return "";
  int r = m->settings.renderer;
  // Clamped only for a host list, where an index outside it would give an empty label; the
  // fallback pairs accept any index.
  if (m->renderer_count > 0) r = lm_clamp_int(r, 0, m->renderer_count - 1);
  return launcher_model_renderer_label_at(m, r);
}

void launcher_model_set_renderer(LauncherModel* m, int i) {
  if (!m || !m->renderer_choice_available) return;
  // The highest index is the last host entry, or 1 when the host gives no labels or no count.
  const int max = m->renderer_labels ? (m->renderer_count > 0 ? m->renderer_count - 1 : 1) : 1;
  m->settings.renderer = lm_clamp_int(i, 0, max);
}

void launcher_model_set_shader_path(LauncherModel* m, const char* path) {
  if (!m || !m->shader_available) return;
  safe_copy(m->settings.shader_path, path);
  // A non-empty path also switches the video mode and selects renderer 1. An empty path changes
  // neither, and clearing the path later does not restore the earlier values.
  if (m->settings.shader_path[0]) {
    m->settings.video_mode = 2;
    m->settings.renderer = 1;
  }
}

void launcher_model_clear_shader_path(LauncherModel* m) {
  if (m && m->shader_available) m->settings.shader_path[0] = '\0';
}

void launcher_model_set_vsync(LauncherModel* m, int v) {
  // A value outside 1..3 is ignored rather than clamped. The label reads 1 as On, 2 as Off and 3
  // as Adaptive.
  if (m && m->vsync_available && v >= 1 && v <= 3) m->settings.vsync = v;
}

void launcher_model_cycle_vsync(LauncherModel* m) {
  if (!m || !m->vsync_available) return;
  const int v = m->settings.vsync;
  // An out-of-range value is labelled On, the same as 1, so it advances to 2 just as 1 does. In
  // range the order is 1, 2, 3, 1.
  m->settings.vsync = (v < 1 || v > 3) ? 2 : v % 3 + 1;
}

void launcher_model_toggle_vsync(LauncherModel* m) {
  // Adaptive goes to Off, and the next toggle gives On, not Adaptive.
  if (m && m->vsync_available) m->settings.vsync = m->settings.vsync == 2 ? 1 : 2;
}

const char* launcher_model_vsync_label(const LauncherModel* m) {
  const int v = m ? m->settings.vsync : 1;
  return v == 2 ? "Off" : (v == 3 ? "Adaptive" : "On");
}

void launcher_model_cycle_supersampling(LauncherModel* m) {
  if (!m) return;
  const int v = m->settings.supersampling;
  // Runs 1, 2, 3, 4, 1. Zero or less counts as 1 and goes to 2, in line with the label, which
  // shows such values as 1x.
  m->settings.supersampling = v <= 0 ? 2 : (v >= 4 ? 1 : v + 1);
}

const char* launcher_model_supersampling_label(const LauncherModel* m) {
  static char buf[24];
  const int v = m ? m->settings.supersampling : 1;
  std::snprintf(buf, sizeof buf, "%dx", v <= 1 ? 1 : (v > 4 ? 4 : v));
  return buf;
}

void launcher_model_cycle_aa(LauncherModel* m) {
  if (!m) return;
  int32_t& aa = m->settings.antialiasing;
  // Stores the sample count itself: 0, 2, 4, 8 and back to 0. Any other value, which the label
  // shows as "On", also goes to 0.
  aa = aa == 0 ? 2 : (aa == 2 ? 4 : (aa == 4 ? 8 : 0));
}

const char* launcher_model_aa_label(const LauncherModel* m) {
  switch (m ? m->settings.antialiasing : 0) {
    case 0: return "Off";
    case 2: return "2x";
    case 4: return "4x";
    case 8: return "8x";
    default: return "On";
  }
}

void launcher_model_toggle_texture_filter(LauncherModel* m) {
  if (m) m->settings.texture_filter = lm_flip(m->settings.texture_filter);
}

const char* launcher_model_texture_filter_label(const LauncherModel* m) {
  return m && m->settings.texture_filter ? "Bilinear" : "Nearest";
}

void launcher_model_cycle_fmv_filter(LauncherModel* m) {
  if (!m || !m->fmv_filter_available) return;
  const int v = m->settings.fmv_filter;
  // Runs 1 to 4 and wraps. Out-of-range values are labelled Bicubic like 4, so they move on to 1
  // as 4 does.
  m->settings.fmv_filter = (v < 1 || v > 4) ? 1 : v % 4 + 1;
}

const char* launcher_model_fmv_filter_label(const LauncherModel* m) {
  switch (m ? m->settings.fmv_filter : 4) {
    case 1: return "Nearest";
    case 2: return "Bilinear";
    case 3: return "Sharp";
    default: return "Bicubic";
  }
}

void launcher_model_cycle_screen_kind(LauncherModel* m) {
  if (!m) return;
  const char* const* list;
  int n;
  screen_kind_list(m, &list, &n);
  m->settings.screen_kind = next_list_index(m->settings.screen_kind, n);
}

const char* launcher_model_screen_kind_label(const LauncherModel* m) {
  if (!m) return kDefaultScreenKinds[0];
  const char* const* list;
  int n;
  screen_kind_list(m, &list, &n);
  return lm_list_label(list, n, m->settings.screen_kind);
}

void launcher_model_toggle_frame_interp(LauncherModel* m) {
  if (m) m->settings.frame_interp = lm_flip(m->settings.frame_interp);
}

void launcher_model_cycle_interp_fps(LauncherModel* m) {
  if (!m) return;
  int32_t& fps = m->settings.interp_fps;
  // Looks the rate up by value: 0 gives 90, 165 gives 240, and 240 wraps to 0. A rate not in the
  // table falls out of the loop and becomes 90.
  for (int i = 0; i < 6; ++i) {
    if (kInterpRates[i] == fps) {
      fps = kInterpRates[(i + 1) % 6];
      return;
    }
  }
  fps = 90;
}

const char* launcher_model_interp_fps_label(const LauncherModel* m) {
  static char buf[24];
  const int fps = m ? m->settings.interp_fps : 0;
  if (fps == 0) return "Display refresh";
  std::snprintf(buf, sizeof buf, "%d fps", fps);
  return buf;
}

void launcher_model_toggle_geometry_correction(LauncherModel* m) {
  if (m) m->settings.geometry_correction = lm_flip(m->settings.geometry_correction);
}

int launcher_model_geometry_correction_inert(const LauncherModel* m) {
  // Only reports, and changes no setting: 1 when geometry correction is on while supersampling is
  // below 2, so 1x gives 1 and 2x gives 0.
  return (m && m->settings.geometry_correction && m->settings.supersampling < 2) ? 1 : 0;
}

void launcher_model_toggle_perspective_texturing(LauncherModel* m) {
  if (m) m->settings.perspective_texturing = lm_flip(m->settings.perspective_texturing);
}

void launcher_model_toggle_integer_scale(LauncherModel* m) {
  if (m && m->integer_scale_available) m->settings.integer_scale = lm_flip(m->settings.integer_scale);
}

void launcher_model_toggle_hdpack(LauncherModel* m) {
  if (m && m->hdpack_available) m->settings.hdpack_enabled = lm_flip(m->settings.hdpack_enabled);
}

void launcher_model_set_hdpack_dir(LauncherModel* m, const char* path) {
  if (m) safe_copy(m->settings.hdpack_dir, path);
}

}  // extern "C"
