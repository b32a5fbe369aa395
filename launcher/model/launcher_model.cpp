// The launcher model: initialisation from the host's records and commit
// back into the settings block. This is the top of the model's parts; the
// operations themselves live beside it, each part by its concern:
// launcher/model/lm_util.cpp (shared helpers, launcher/model/lm_util.h),
// launcher_model_profiles.cpp (system profiles), launcher_model_media.cpp
// (media selection and ROM patches), launcher_model_sidecars.cpp (the setup
// sidecar files), launcher_model_bios.cpp (BIOS choice and status),
// launcher_model_password.cpp (save password), launcher_model_video.cpp,
// launcher_model_input.cpp and launcher_model_settings.cpp (the settings
// operations the pages call per click) and launcher_model_setup.cpp (the
// setup flow). See launcher/model/launcher_model.h for the record and its rules.
//
// State: none of its own; everything lives in the caller's LauncherModel.
// Invariants kept by every operation: texts terminated inside their arrays,
// disc_selected is -1 exactly when there is no disc set, and disc_result is
// cleared whenever no medium is selected on a disc system.
#include "launcher/model/launcher_model.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "launcher/model/lm_util.h"

// ---------------------------------------------------------------------------
// Initialisation and commit.

namespace {

// Reduces a nonzero value to 1 before narrowing. A plain cast to uint8_t would turn 256 into 0 and
// read an available feature as absent.
constexpr uint8_t flag(int32_t v) { return v ? 1 : 0; }

// Every text array of a settings block ends inside its array: the host's
// block may come from anywhere, and the pages read these as C strings.
void terminate_settings_texts(VantleLauncherCSettings& s) {
  // Overwrites the last byte whatever it holds, so a text that fills its array loses one
  // character. The size must be that of the whole array and at least 1.
  auto end = [](char* text, size_t size) { text[size - 1] = '\0'; };
  end(s.msu1_dir, sizeof s.msu1_dir);
  end(s.bios_path, sizeof s.bios_path);
  // The loop variable is a reference, so sizeof p is the length of a whole row and not the size of
  // a pointer.
  for (auto& p : s.memcard_path) end(p, sizeof p);
  end(s.audio_device, sizeof s.audio_device);
  for (auto& p : s.tpak_rom) end(p, sizeof p);
  for (auto& p : s.tpak_save) end(p, sizeof p);
  end(s.hdpack_dir, sizeof s.hdpack_dir);
  end(s.netplay_name, sizeof s.netplay_name);
  for (auto& p : s.pad_guid) end(p, sizeof p);
  end(s.solar_zip, sizeof s.solar_zip);
  end(s.solar_country, sizeof s.solar_country);
  end(s.identity_name, sizeof s.identity_name);
  end(s.shader_path, sizeof s.shader_path);
  end(s.rom_patch_path, sizeof s.rom_patch_path);
  end(s.rom_patch_source, sizeof s.rom_patch_source);
  end(s.rom_patch_sha1, sizeof s.rom_patch_sha1);
  end(s.rom_patch_crc32, sizeof s.rom_patch_crc32);
}

// Copies the host's record into the model field by field. Strings, tables and callbacks are taken
// as pointers only, so what they point to must outlive the model. It relies on the model having
// been zeroed first, and the later init steps read the flags and ranges settled here.
void copy_game_info(LauncherModel* m, const VantleLauncherCGameInfo& g) {
  // Group 1.
  m->title = g.title ? g.title : "Unknown Game";
  m->region = g.region ? g.region : "";
  m->system_name = g.system_name;
  m->widescreen_available = flag(g.widescreen_available);
  m->msu1_available = flag(g.msu1_available);
  m->msu1_help = g.msu1_help;
  m->msu1_patch_path = g.msu1_patch_path;
  // Availability follows the pointer alone: an empty but non-null path still counts as available.
  m->save_available = g.save_path ? 1 : 0;
  m->save_path = g.save_path;
  m->solar_available = flag(g.solar_available);
  m->integer_scale_available = flag(g.integer_scale_available);
  m->hdpack_available = flag(g.hdpack_available);
  m->password_file = g.password_file;
  m->password_label = g.password_label;
  m->password_save_file = g.password_save_file;
  m->password_title = g.password_title;
  m->password_file_min_size = g.password_file_min_size;
  m->password_block_offset = g.password_block_offset;
  m->zapper_available = flag(g.zapper_available);

  // Group 2.
  m->disc_verify = g.disc_verify;
  m->reserved_callback = g.reserved_callback;
  m->memcard_inspect = g.memcard_inspect;
  m->bios_verify = g.bios_verify;
  m->persist_setup = g.persist_setup;
  m->persist_setup_discs = g.persist_setup_discs;
  m->persist_setup_ctx = g.persist_setup_ctx;

  // Group 3: the setup services proper only in the setup host.
  m->codegen_host = flag(g.codegen_host);
  // Outside the setup host these fields are skipped and keep the null left by the wipe in
  // launcher_model_init.
  if (m->codegen_host) {
    m->prepare_disc = g.prepare_disc;
    m->prepare_generate = g.prepare_generate;
    m->rebuild = g.rebuild;
    m->setup_action_label = g.setup_action_label;
    m->setup_action_note = g.setup_action_note;
    m->generate_label = g.generate_label;
    m->generate_busy_text = g.generate_busy_text;
    m->generate_done_text = g.generate_done_text;
    m->rebuild_busy_text = g.rebuild_busy_text;
    m->rebuild_done_text = g.rebuild_done_text;
  }
  m->pgo_optimize = g.pgo_optimize;
  m->fmv_timing_optimize = g.fmv_timing_optimize;
  m->pgo_busy_text = g.pgo_busy_text;
  m->pgo_done_text = g.pgo_done_text;
  m->fmv_timing_busy_text = g.fmv_timing_busy_text;
  m->fmv_timing_done_text = g.fmv_timing_done_text;
  m->generate_available = flag(g.generate_available);
  m->rebuild_available = flag(g.rebuild_available);
  m->relaunch_after_rebuild = flag(g.relaunch_after_rebuild);
  m->setup_blocks_play = flag(g.setup_blocks_play);
  m->build_available = flag(g.build_available);
  m->toolchain_ready = g.toolchain_ready;
  m->ensure_toolchain = g.ensure_toolchain;
  m->toolchain_update_available = g.toolchain_update_available;
  m->toolchain_repair_note = g.toolchain_repair_note;

  // Group 5.
  m->boxart_path = g.boxart_path ? g.boxart_path : "assets/img/boxart.tga";
  // The clamp bounds the loop in inspect_tpaks, which indexes the per-port arrays with this count.
  m->tpak_ports = lm_clamp_int(g.tpak_ports, 0, 4);
  m->tpak_inspect = g.tpak_inspect;
  m->audio_devices = g.audio_devices;
  // A count is kept only together with its table. A null table or a negative count gives 0, so a
  // loop up to the count never touches a null table. The other label and digest tables follow the
  // same rule.
  m->audio_device_count = g.audio_devices ? (g.audio_device_count > 0 ? g.audio_device_count : 0) : 0;
  m->renderer_labels = g.renderer_labels;
  m->renderer_count = g.renderer_labels ? (g.renderer_count > 0 ? g.renderer_count : 0) : 0;
  m->hide_bindings = flag(g.hide_bindings);
  m->mouse_available = flag(g.mouse_available);
  m->gyro_available = flag(g.gyro_available);
  m->sharp_fractional_available = flag(g.sharp_fractional_available);
  m->affine_filter_available = flag(g.affine_filter_available);
  m->frame_blend_available = flag(g.frame_blend_available);
  m->run_ahead_available = flag(g.run_ahead_available);
  m->shader_available = flag(g.shader_available);
  // Needs both the flag and the callback table. rematch tests only this field and then uses
  // m->netplay without a null check of its own.
  m->netplay_available = (g.netplay_available && g.netplay) ? 1 : 0;
  m->netplay = g.netplay;
  m->mod_provider = g.mod_provider;

  // Group 7.
  m->rom_patch_available = flag(g.rom_patch_available);
  m->rom_patch_note = g.rom_patch_note;
  m->rom_patch_cache_dir = g.rom_patch_cache_dir;
  m->rom_patch_expected_sha1 = g.rom_patch_expected_sha1;

  // Group 8.
  m->aspect_labels = g.aspect_labels;
  m->aspect_label_count = g.aspect_labels ? (g.aspect_label_count > 0 ? g.aspect_label_count : 0) : 0;
  m->aspect_experimental = flag(g.aspect_experimental);
  m->aspect_row_label = g.aspect_row_label;
  m->aspect_tooltip = g.aspect_tooltip;
  m->adaptive_view_available = flag(g.adaptive_view_available);
  m->display_layouts = g.display_layouts;
  m->display_layout_count = g.display_layouts ? (g.display_layout_count > 0 ? g.display_layout_count : 0) : 0;
  m->assist_available = flag(g.assist_available);
  m->assist_description = g.assist_description;
  m->virtual_stylus_available = flag(g.virtual_stylus_available);
  m->settings_bindings = flag(g.settings_bindings);
  m->shortcut_labels = g.shortcut_labels;
  // Bounds the loop in normalise_settings that fills empty shortcut bindings by index.
  m->shortcut_count = lm_clamp_int(g.shortcut_count, 0, 8);
  m->credits_text = g.credits_text;
  m->fast_forward_min = g.fast_forward_min > 0 ? g.fast_forward_min : 2;
  // Keeps the range from being inverted, which the clamp of the speed depends on. A host that
  // gives 0 and 0 gets 2 to 2; a minimum of 4 with a maximum of 3 becomes 4 to 4.
  m->fast_forward_max = g.fast_forward_max < m->fast_forward_min ? m->fast_forward_min : g.fast_forward_max;

  // Group 9.
  m->player_count = g.player_count == 0 ? 2 : lm_clamp_int(g.player_count, 1, 8);
  m->rom_crc32 = g.rom_crc32;
  m->rom_crc32_known = flag(g.rom_crc32_known);
  m->rom_sha256 = g.rom_sha256;
  m->rom_sha256_count = g.rom_sha256 && g.rom_sha256_count > 0 ? g.rom_sha256_count : 0;
  m->rom_sha1 = g.rom_sha1;
  m->rom_sha1_count = g.rom_sha1 && g.rom_sha1_count > 0 ? g.rom_sha1_count : 0;
  m->pad_modes_available = flag(g.pad_modes_available);
  m->pad_mode_choice = flag(g.pad_mode_choice);
  m->default_pad_mode = lm_clamp_int(g.default_pad_mode, 0, 2);
  m->hide_controller_panel = flag(g.hide_controller_panel);
  m->aspect_mask = g.aspect_mask;
  m->window_size_available = flag(g.window_size_available);
  m->renderer_choice_available = flag(g.renderer_choice_available);
  m->supersampling_available = flag(g.supersampling_available);
  m->antialiasing_available = flag(g.antialiasing_available);
  m->texture_filter_available = flag(g.texture_filter_available);
  m->fmv_filter_available = flag(g.fmv_filter_available);
  m->screen_kind_available = flag(g.screen_kind_available);
  m->frame_interp_available = flag(g.frame_interp_available);
  m->spu_hq_available = flag(g.spu_hq_available);
  m->rewind_available = flag(g.rewind_available);
  m->vsync_available = flag(g.vsync_available);
  m->skip_fmv_available = flag(g.skip_fmv_available);
  m->reserved_flag2 = flag(g.reserved_flag2);
  m->perspective_available = flag(g.perspective_available);
  m->bios_required = flag(g.bios_required);
  m->deadzone_available = flag(g.deadzone_available);
  m->identity_available = flag(g.identity_available);
  m->identity_tooltip = g.identity_tooltip;
  m->media_noun = g.media_noun ? g.media_noun : "ROM";
  m->languages = g.languages;
  m->language_count = g.languages ? (g.language_count > 0 ? g.language_count : 0) : 0;

  // The disc set: leading entries with a path, at most eight.
  m->discs = g.discs;
  // Counts the unbroken run at the front: with paths in entries 0, 1 and 3 the set has two discs.
  // A negative disc_count never enters the loop and gives none.
  int count = 0;
  if (g.discs) {
    const int limit = g.disc_count < 8 ? g.disc_count : 8;
    while (count < limit && g.discs[count].expected_path && g.discs[count].expected_path[0]) ++count;
  }
  m->disc_count = count;
  // An empty set has one form, count 0 with a null table, whatever the host passed.
  if (!count) m->discs = nullptr;
}

// Repairs the model's copy of the settings block in place. It must follow copy_game_info, whose
// availability flags, speed range and shortcut count it reads, and the copying of the block
// itself.
void normalise_settings(LauncherModel* m, const VantleLauncherCGameInfo& g) {
  VantleLauncherCSettings& s = m->settings;
  // A value outside the list goes to the fixed fallback and not to the nearest entry: a depth of
  // 140 becomes 50, and on the next line an interval of 10 becomes 15.
  if (!lm_one_of(s.rewind_depth, {50, 100, 150, 200})) s.rewind_depth = 50;
  if (!lm_one_of(s.rewind_interval, {1, 4, 8, 12, 15})) s.rewind_interval = 15;

  // Without the feature the path is dropped as well as the switch, so a path saved earlier does
  // not come back through commit.
  if (!m->rom_patch_available) {
    s.rom_patch_enabled = 0;
    s.rom_patch_path[0] = '\0';
  } else {
    // Enabled without a path is turned off, so the switch being on implies there is a path to use.
    s.rom_patch_enabled = (s.rom_patch_enabled && s.rom_patch_path[0]) ? 1 : 0;
  }
  // Nothing counts as prepared until the patch step runs again.
  s.rom_patch_source[0] = '\0';
  s.rom_patch_sha1[0] = '\0';
  s.rom_patch_crc32[0] = '\0';

  if (s.fast_forward_speed <= 0) s.fast_forward_speed = m->fast_forward_min;
  // With a range of 2 to 8, a stored 0 ends as 2 and a stored 12 as 8.
  s.fast_forward_speed = lm_clamp_int(s.fast_forward_speed, m->fast_forward_min, m->fast_forward_max);

  // Both copies take the full size of the model's arrays, whatever shortcut_count says, so each
  // host table must be at least that long.
  if (g.shortcut_default_keys && g.shortcut_default_pad) {
    std::memcpy(m->shortcut_default_keys, g.shortcut_default_keys, sizeof m->shortcut_default_keys);
    std::memcpy(m->shortcut_default_pad, g.shortcut_default_pad, sizeof m->shortcut_default_pad);
    for (int i = 0; i < m->shortcut_count; ++i) {
      // Zero reads as "not set" and takes the default; a nonzero binding is kept. Keys and pad are
      // judged separately, so one shortcut can mix a saved key with a default button.
      if (!s.shortcut_keys[i]) s.shortcut_keys[i] = m->shortcut_default_keys[i];
      if (!s.shortcut_pad[i]) s.shortcut_pad[i] = m->shortcut_default_pad[i];
    }
  } else {
    // One table alone gives no defaults: the block's own bindings stand in.
    std::memcpy(m->shortcut_default_keys, s.shortcut_keys, sizeof m->shortcut_default_keys);
    std::memcpy(m->shortcut_default_pad, s.shortcut_pad, sizeof m->shortcut_default_pad);
  }

  if (m->sharp_fractional_available) {
    s.filter = s.filter ? 1 : 0;
    // When both are set, filter wins.
    if (s.filter) s.scaling_filter = 0;  // the two are exclusive
  }
  // Without the feature the stored value is left as it stands, and commit hands it back unchanged.
  // The same holds for run_ahead below.
  if (m->frame_blend_available) s.frame_blend = s.frame_blend ? 1 : 0;
  if (m->run_ahead_available) s.run_ahead = lm_clamp_int(s.run_ahead, 0, 4);
  // A launch request already in the host's block is wiped, so commit can only return one written
  // after this point.
  std::memset(&s.netplay_launch, 0, sizeof s.netplay_launch);
}

// Fills the netplay page's fields. The player name is settled first because the edit field and the
// lobby name are both built from it.
void netplay_page_defaults(LauncherModel* m) {
  VantleLauncherCSettings& s = m->settings;
  const VantleLauncherCNetplayCallbacks* np = m->netplay;
  // A saved name takes precedence; the host is asked only when the block has none.
  if (!s.netplay_name[0] && np && np->player_name) safe_copy(s.netplay_name, np->player_name(np->ctx));
  safe_copy(m->np_name_edit, s.netplay_name);
  if (np && np->default_url) safe_copy(m->np_lobby_url, np->default_url(np->ctx));
  // "Player1" gives "Player1's Lobby", cut to the array if too long. With no name the lobby name
  // stays empty.
  if (s.netplay_name[0]) std::snprintf(m->np_lobby_name, sizeof m->np_lobby_name, "%s's Lobby", s.netplay_name);

  safe_copy(m->np_port, "7777");
  safe_copy(m->np_advertised_ip, "Detecting...");
  safe_copy(m->np_direct_ip, "127.0.0.1");
  safe_copy(m->np_direct_port, "7777");
  m->np_rollback = 1;
  m->np_input_delay = 6;
  m->np_prediction = 10;
  m->np_selected_lobby = -1;
  // A single-player count still gets a lobby of two; 2 to 8 pass through. This uses the host's
  // count, since choose_profile applies the profile's limit only later.
  m->np_max_players = m->player_count <= 1 ? 2 : (m->player_count > 8 ? 8 : m->player_count);
}

// Finds the system profile by name, or guesses between two from the features the host offers when
// the name has no match. It also caps player_count, and the pad mode, choice and label steps that
// follow read m->profile.
void choose_profile(LauncherModel* m) {
  const LauncherSystemProfile* p = launcher_profile_for_name(m->system_name);
  if (!p) {
    const bool psx_like = m->pad_modes_available || m->window_size_available || m->renderer_choice_available ||
                          m->bios_required || m->supersampling_available;
    p = psx_like ? &kLauncherProfilePsx : &kLauncherProfileSnes;
  }
  m->profile = p;
  // A profile maximum below 1 is taken as 1, so the clamp's upper bound never falls under its
  // lower one.
  m->player_count = lm_clamp_int(m->player_count, 1, p->max_players < 1 ? 1 : p->max_players);
}

// Settles the pad mode of all eight players in one of three ways: the host's fixed mode when there
// is no choice, an id from the profile's list when it has one, or the plain rule at the end.
void normalise_pad_modes(LauncherModel* m) {
  if (!m->pad_modes_available) return;
  VantleLauncherCSettings& s = m->settings;
  const LauncherSystemProfile* p = m->profile;
  for (int i = 0; i < 8; ++i) {
    if (!m->pad_mode_choice) {
      s.pad_mode[i] = m->default_pad_mode;
    } else if (p && p->pad_modes && p->pad_mode_count > 0) {
      bool known = false;
      for (int k = 0; k < p->pad_mode_count; ++k) known = known || p->pad_modes[k].id == s.pad_mode[i];
      // An id the profile does not list falls back to the list's first entry, which need not be id
      // 0.
      if (!known) s.pad_mode[i] = p->pad_modes[0].id;
    } else {
      if (s.pad_mode[i] == 0) s.pad_mode[i] = 1;
      // Comes second so that it overrides the line above: a stored 0 with source 1 becomes 1 and
      // then 2.
      if (s.player_source[i] == 1) s.pad_mode[i] = 2;
    }
  }
}

void inspect_tpaks(LauncherModel* m) {
  for (int port = 0; port < m->tpak_ports; ++port) {
    // The result is cleared before the early continue, so a port without a ROM or an inspector
    // reads as invalid and zeroed.
    m->tpak_info_valid[port] = 0;
    std::memset(&m->tpak_info[port], 0, sizeof m->tpak_info[port]);
    const char* rom = m->settings.tpak_rom[port];
    if (!m->tpak_inspect || !rom[0]) continue;
    // An empty save path is passed as null, which tells the host there is none.
    const char* save = m->settings.tpak_save[port][0] ? m->settings.tpak_save[port] : nullptr;
    m->tpak_info_valid[port] = m->tpak_inspect(rom, save, &m->tpak_info[port], 0) ? 1 : 0;
  }
}

// Brings the remaining choices into the range this host and profile offer. Most checks run only
// when their feature is available and otherwise leave the stored value alone. It must follow
// choose_profile, because the screen kinds and ws_cells depend on the profile.
void clamp_choices(LauncherModel* m) {
  VantleLauncherCSettings& s = m->settings;
  // Labels take precedence over the mask. With neither, the stored aspect is left alone.
  if (m->aspect_label_count > 0) {
    s.aspect = lm_clamp_int(s.aspect, 0, m->aspect_label_count - 1);
  } else if (m->aspect_mask) {
    if (s.aspect <= 0) {
      // Aspect 0 needs no bit in the mask; it is the fallback for negative values too.
      s.aspect = 0;
    } else if (s.aspect > 30 || !(m->aspect_mask & (1 << s.aspect))) {
      // Bit n of the mask permits aspect n, and values over 30 are refused before the shift so it
      // stays within a positive int. With a mask of 2, aspect 2 is not permitted but bit 1 is set,
      // so it becomes 1; aspect 3 becomes 0.
      s.aspect = (s.aspect == 2 && (m->aspect_mask & 2)) ? 1 : 0;
    }
  }
  // Unlike most choices here, this one is reset to 0 when the host offers no layouts.
  s.display_layout = m->display_layout_count > 0 ? lm_clamp_int(s.display_layout, 0, m->display_layout_count - 1) : 0;
  if (m->window_size_available && !lm_one_of(s.window_size, {960, 1280, 1600, 1920})) s.window_size = 960;
  if (m->supersampling_available) s.supersampling = s.supersampling == 0 ? 1 : lm_clamp_int(s.supersampling, 1, 4);
  if (m->screen_kind_available) {
    const LauncherSystemProfile* p = m->profile;
    // Without a list in the profile four kinds are assumed, so the value is held to 0 to 3.
    const int count = (p && p->screen_kinds && p->screen_kind_count > 0) ? p->screen_kind_count : 4;
    s.screen_kind = lm_clamp_int(s.screen_kind, 0, count - 1);
  }
  if (m->texture_filter_available) s.texture_filter = s.texture_filter ? 1 : 0;
  if (m->fmv_filter_available && (s.fmv_filter < 1 || s.fmv_filter > 4)) s.fmv_filter = 4;
  if (m->renderer_choice_available) {
    if (m->renderer_count <= 0) {
      // With no labels from the host the renderer is a plain two-way choice.
      s.renderer = s.renderer ? 1 : 0;
    } else if (s.renderer < 0 || s.renderer >= m->renderer_count) {
      // An index outside the labels picks the first label containing "OpenGL", matched with case,
      // or entry 0 if none does. Null labels are skipped.
      s.renderer = 0;
      for (int i = 0; i < m->renderer_count; ++i) {
        if (m->renderer_labels[i] && std::strstr(m->renderer_labels[i], "OpenGL")) {
          s.renderer = i;
          break;
        }
      }
    }
  }
  if (m->frame_interp_available && !lm_one_of(s.interp_fps, {0, 90, 120, 144, 165, 240})) s.interp_fps = 0;
  if (m->vsync_available && (s.vsync < 1 || s.vsync > 3)) s.vsync = 1;
  if (m->language_count > 0) s.language = lm_clamp_int(s.language, 0, m->language_count - 1);
  if (m->deadzone_available) {
    int dz = s.deadzone_pct[0];
    // Rounds down to a step of 5 before the upper limit: 23 becomes 20, and 57 becomes 55 and then
    // 50. Only the first entry is read; the second is overwritten with the same result.
    dz = dz < 0 ? 0 : dz - dz % 5;
    dz = lm_clamp_int(dz, 0, 50);
    s.deadzone_pct[0] = dz;
    s.deadzone_pct[1] = dz;
  }
  if (m->mouse_available) {
    // Written as a negated comparison so that NaN is caught along with zero and negative values.
    // Only then is the whole mouse set-up replaced; a positive sensitivity keeps the saved
    // bindings and is merely limited to 0.01 to 0.5.
    if (!(s.mouse_sensitivity > 0.0f)) {
      // No mouse set-up yet.
      s.player_source[0] = 1;
      s.mouse_enabled = 1;
      s.mouse_sensitivity = 0.06f;
      s.mouse_invert_x = 0;
      s.mouse_invert_y = 1;
      s.mouse_bind[0] = 0;
      s.mouse_bind[1] = 2;
      s.mouse_bind[2] = -1;
    } else if (s.mouse_sensitivity < 0.01f) {
      s.mouse_sensitivity = 0.01f;
    } else if (s.mouse_sensitivity > 0.5f) {
      s.mouse_sensitivity = 0.5f;
    }
  }
  if (m->gyro_available) {
    // The same negated test: zero, negative and NaN become 1.0, while 0.1 is raised to 0.25 and 9
    // lowered to 4.
    if (!(s.gyro_sensitivity > 0.0f)) {
      s.gyro_sensitivity = 1.0f;
    } else if (s.gyro_sensitivity < 0.25f) {
      s.gyro_sensitivity = 0.25f;
    } else if (s.gyro_sensitivity > 4.0f) {
      s.gyro_sensitivity = 4.0f;
    }
  }
  // Zero means "not set" and gives 8, where the clamp alone would give 1. A stored -3 becomes 1
  // and 20 becomes 16.
  if (m->profile && m->profile->ws_cells_supported) s.ws_cells = s.ws_cells == 0 ? 8 : lm_clamp_int(s.ws_cells, 1, 16);
}

void inspect_memcards(LauncherModel* m) {
  for (int slot = 0; slot < 2; ++slot) lm_read_memcard_usage(m, slot);
}

// Reopens the netplay page when the host asks to return to the lobby. It overrides the view and
// the netplay defaults set earlier, so it must run after them.
void rematch(LauncherModel* m, const VantleLauncherCGameInfo& g) {
  if (!g.return_to_lobby || !m->netplay_available) return;
  const VantleLauncherCNetplayCallbacks* np = m->netplay;
  m->view = 3;
  m->np_connect_request = 1;
  // The page opens and a connection is requested even if the lobby is gone; the endpoint, rollback
  // and delay are restored only while still in it.
  if (!np->in_lobby || !np->in_lobby(np->ctx)) return;
  if (g.lobby_endpoint && g.lobby_endpoint[0]) safe_copy(m->np_rejoin_endpoint, g.lobby_endpoint);
  if (np->rollback_get) m->np_rollback = np->rollback_get(np->ctx) ? 1 : 0;
  if (np->input_delay_get) {
    const int delay = np->input_delay_get(np->ctx);
    // A delay of 1 or less gives the page's default of 6; 4 stays 4.
    m->np_input_delay = delay <= 1 ? 6 : delay;
  }
}

// Checks the toolchain and chooses the first setup step. It reads setup_open, so that must be
// decided before the call.
void toolchain_step(LauncherModel* m) {
  if (!m->build_available) {
    // A host that cannot build needs no toolchain, so it counts as ready and step 0 is passed
    // over.
    m->toolchain_ok = 1;
    m->setup_step = 1;
    return;
  }
  if (m->toolchain_ready && m->toolchain_ready()) {
    m->toolchain_ok = 1;
    if (m->toolchain_update_available &&
        m->toolchain_update_available(m->toolchain_version, sizeof m->toolchain_version, m->toolchain_latest,
                                      sizeof m->toolchain_latest)) {
      m->toolchain_update = 1;
    }
    // The host's callback writes these two buffers, so they are terminated here whether or not it
    // reported an update.
    m->toolchain_version[sizeof m->toolchain_version - 1] = '\0';
    m->toolchain_latest[sizeof m->toolchain_latest - 1] = '\0';
  } else if (m->toolchain_repair_note) {
    // Reached when the check fails or the host gives no check at all; the host's note becomes the
    // job status.
    safe_copy(m->job_status, m->toolchain_repair_note());
  }
  const bool needs_toolchain = !m->toolchain_ok || (m->toolchain_update && !m->toolchain_update_skipped);
  // Step 0 is used only with setup open and a toolchain that is missing or has an update not yet
  // skipped. A ready toolchain with no update goes straight to step 1.
  m->setup_step = (m->setup_open && needs_toolchain) ? 0 : 1;
}

void default_binding_labels(LauncherModel* m) {
  const LauncherSystemProfile* p = m->profile;
  int buttons = p ? p->button_count : 12;
  // The limit of 24 bounds the index into the label arrays, whatever the profile states.
  buttons = lm_clamp_int(buttons, 0, 24);
  for (int b = 0; b < buttons; ++b) {
    const char* key = nullptr;
    if (p && p->buttons) key = p->buttons[b].default_key;
    // Only the first player gets the profile's default keys; the second player's keys and both
    // players' pads start unbound.
    safe_copy(m->key_labels[0][b], key ? key : "(unbound)");
    safe_copy(m->key_labels[1][b], "(unbound)");
    safe_copy(m->pad_labels[0][b], "(unbound)");
    safe_copy(m->pad_labels[1][b], "(unbound)");
  }
  for (auto& label : m->hotkey_labels) label[0] = '\0';
}

}  // namespace

extern "C" {

// Builds the whole model from the host's records; null settings or info are accepted, and a null
// model does nothing. The order matters: host data, then the settings block, then the profile,
// then the checks that depend on it, and the setup decision last. Calling it again discards
// everything the model held.
void launcher_model_init(LauncherModel* m, const VantleLauncherCSettings* settings_in,
                         const VantleLauncherCGameInfo* info, const char* initial_rom) {
  if (!m) return;
  // Wiping by bytes requires the model to stay plain data, without members that have constructors.
  // Later steps count on the zeros for fields they skip.
  std::memset(m, 0, sizeof *m);
  for (int32_t& id : m->pad_instance_id) id = LAUNCHER_PAD_NONE;
  // A missing record reads as an all-zero one: "Unknown Game", two players,
  // no services.
  static const VantleLauncherCGameInfo kNoInfo = {};
  const VantleLauncherCGameInfo& g = info ? *info : kNoInfo;
  copy_game_info(m, g);

  if (settings_in) {
    std::memcpy(&m->settings, settings_in, sizeof m->settings);
    terminate_settings_texts(m->settings);
  } else {
    m->settings.rewind_depth = 50;
  }
  // disc_number counts from 1 and disc_selected from 0: with three discs, 2 selects index 1, an
  // unset 0 selects index 0, and 5 selects index 2.
  m->disc_selected = m->disc_count > 0 ? lm_clamp_int(m->settings.disc_number - 1, 0, m->disc_count - 1) : -1;

  normalise_settings(m, g);
  netplay_page_defaults(m);
  if (g.settings_defaults) {
    // The defaults are only terminated, not normalised as the live settings are, so they may hold
    // values outside this host's ranges.
    std::memcpy(&m->defaults, g.settings_defaults, sizeof m->defaults);
    terminate_settings_texts(m->defaults);
    m->defaults_available = 1;
  }
  VantleLauncherCSettings& s = m->settings;
  s.adaptive_view = m->adaptive_view_available ? (s.adaptive_view ? 1 : 0) : 0;
  // Only a negative value means off. Zero, as in an all-zero block, turns the slot on.
  for (int& on : s.memcard_enabled) on = on < 0 ? 0 : 1;

  choose_profile(m);
  normalise_pad_modes(m);
  inspect_tpaks(m);
  clamp_choices(m);

  // Comes before the setup check below, which reads rom_set and the size text.
  launcher_model_set_rom(m, initial_rom);
  launcher_model_password_reload(m);
  inspect_memcards(m);

  // View and setup defaults; the toolchain, BIOS, job and setup-result
  // fields are still zero from the start.
  m->view = 0;
  m->exit_request = 0;
  m->edited_player = 0;
  m->setup_step = 1;
  m->toolchain_auto_download = 1;
  m->job_progress = -1.0f;

  if (!m->build_available) {
    // Cleared so that code testing these pointers finds no toolchain services when the host cannot
    // build.
    m->toolchain_ready = nullptr;
    m->ensure_toolchain = nullptr;
    m->toolchain_update_available = nullptr;
    m->toolchain_repair_note = nullptr;
  }
  // Must precede the setup check, which reads bios_ok and bios_needs_rebuild.
  launcher_model_refresh_bios_status(m);
  rematch(m, g);

  if (m->codegen_host) {
    // A BIOS that only awaits a rebuild does not by itself force setup open.
    const bool bios_blocks = m->bios_required && !m->bios_ok && !m->bios_needs_rebuild;
    // A size text of "--" is treated like having no ROM. The host can also force setup through
    // setup_required.
    if (!m->rom_set || std::strcmp(m->rom_size_text, "--") == 0 || bios_blocks || g.setup_required) {
      m->setup_open = 1;
    }
  }
  // Runs once setup_open is final and replaces the setup_step set above.
  toolchain_step(m);
  default_binding_labels(m);
}

// Overwrites the caller's whole block with the model's settings, including the values adjusted by
// init. Fields outside the block, such as disc_selected and the np_ page fields, are not carried
// back by this copy.
void launcher_model_commit(const LauncherModel* m, VantleLauncherCSettings* out) {
  if (!m || !out) return;
  std::memcpy(out, &m->settings, sizeof *out);
}

}  // extern "C"
