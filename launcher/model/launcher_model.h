// The launcher's state for one launcher window, and the operations the
// shell and the pages call on it.
//
// LauncherModel is one flat record: zero-filled and filled by
// launcher_model_init from the host's game-information record and settings
// block, changed only through the launcher_model_* operations (and the pages'
// own fields), and copied back into the host's settings block by
// launcher_model_commit. It owns no heap memory; every text is a fixed array,
// truncated to its size minus one and always terminated, so the record may be
// copied or dropped without clean-up. Texts marked "borrowed" point into the
// host's game-information record, which outlives the window.
//
// Every operation takes the model first; a null model is ignored and queries
// answer 0, -1 or an empty text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "launcher/model/launcher_ng_capi.h"

#ifdef __cplusplus
extern "C" {
#endif

// The pad id of "no pad": SDL's pad instance ids are never negative.
enum { LAUNCHER_PAD_NONE = -1 };

typedef struct LauncherModel LauncherModel;

// One controller type of a system (a mode id, its name and the number of
// bindable buttons in that mode).
typedef struct LauncherPadMode {
  int32_t id;
  const char* name;
  int32_t button_count;
} LauncherPadMode;

// One game button of a system: its name and the key bound by default (the
// label player 1 shows before the binding store loads).
typedef struct LauncherButtonName {
  const char* name;
  const char* default_key;
} LauncherButtonName;

// One constant record per system the launcher serves.
typedef struct LauncherSystemProfile {
  const char* code;        // "psx"
  const char* name;        // "PLAYSTATION"
  const char* asset_code;  // prefix of the system's images
  const char* media_noun;  // "Disc", "ROM"
  const LauncherButtonName* buttons;
  int32_t button_count;
  // Controller pictures under "assets/img/" (null: "pad.tga"; analog and
  // digital null: none).
  const char* pad_picture;
  const char* pad_picture_analog;
  const char* pad_picture_digital;
  int32_t max_players;
  int32_t bind_slots;  // key bindings per game button (PSX and N64 keep an alternate)
  int32_t save_kind;   // 2 memory cards (panel always), 1 battery save (panel with a save file), else none
  const LauncherPadMode* pad_modes;  // null for systems without a choice list
  int32_t pad_mode_count;
  const int32_t* gamepad_bind_order;  // button indices in Map All order; null: table order
  int (*memcard_preview)(const LauncherModel* model, int slot);
  int32_t ws_cells_supported;
  int32_t media_kind;  // 1 disc, otherwise cartridge
  VantleLauncherCDiscVerifyFn builtin_disc_verify;
  // Panel ids of the dashboard, the settings page and the controller view,
  // each ending with a null entry (see the panel registry).
  const char* const* panels_dashboard;
  const char* const* panels_settings;
  const char* const* panels_controller;
  const char* const* screen_kinds;  // null: raw, CRT, composite, Trinitron
  int32_t screen_kind_count;
  const char* const* file_patterns;
  int32_t file_pattern_count;
  const char* file_description;
  const char* const* renderer_labels;  // the profile's pair of renderer names
  // Header pictures under "assets/img/": brand mark null means the built-in
  // "brand_mark.tga", "" none; wordmark null or "" none.
  const char* brand_mark;
  const char* wordmark;
  // Non-zero for systems whose output rate the player does not choose.
  int32_t fixed_sample_rate;
  // Bit i offers host hotkey i (launcher_hotkey_name) in the hotkeys panel.
  uint32_t hotkey_mask;
} LauncherSystemProfile;

// One Transfer Pak summary as the host's tpak_inspect fills it; the launcher
// copies it whole and the Transfer Pak page reads it.
typedef struct LauncherTpakInfo {
  int32_t present;
  char title[96];
  char trainer_name[32];
  char trainer_id[16];
  int32_t kind;  // 0..4
} LauncherTpakInfo;

struct LauncherModel {
  // 1. Game identity and services.
  const char* title;        // borrowed
  const char* region;       // borrowed
  const char* system_name;  // borrowed
  uint8_t widescreen_available;
  uint8_t msu1_available;
  const char* msu1_help;        // borrowed
  const char* msu1_patch_path;  // borrowed
  uint8_t msu1_patch_offer;     // the MSU-1 patch can be applied to the current ROM now
  uint8_t msu1_patch_done;      // applied or declined
  uint8_t save_available;
  const char* save_path;  // borrowed
  uint8_t solar_available;
  uint8_t integer_scale_available;
  uint8_t hdpack_available;
  const char* password_file;       // borrowed
  const char* password_label;      // borrowed
  const char* password_save_file;  // borrowed
  const char* password_title;      // borrowed
  int32_t password_file_min_size;
  int32_t password_block_offset;
  char password_text[128];
  uint8_t zapper_available;
  uint8_t zapper_mouse;
  uint8_t zapper_crosshair;
  uint16_t memcard_used[2];  // bit i: block i + 1 in use
  uint8_t memcard_created[2];
  uint8_t memcard_valid[2];
  uint8_t memcard_known[2];

  // 2. Host callbacks.
  VantleLauncherCDiscVerifyFn disc_verify;
  void (*reserved_callback)(void);
  VantleLauncherCMemcardInspectFn memcard_inspect;
  VantleLauncherCBiosVerifyFn bios_verify;
  VantleLauncherCPersistSetupFn persist_setup;
  VantleLauncherCPersistSetupDiscsFn persist_setup_discs;
  void* persist_setup_ctx;

  // 3. Setup services (the first three only in the setup host).
  VantleLauncherCPrepareDiscFn prepare_disc;
  VantleLauncherCSetupJobFn prepare_generate;
  VantleLauncherCSetupJobFn rebuild;
  VantleLauncherCSetupJobFn pgo_optimize;
  VantleLauncherCSetupJobFn fmv_timing_optimize;
  const char* setup_action_label;
  const char* setup_action_note;
  const char* generate_label;
  const char* generate_busy_text;
  const char* generate_done_text;
  const char* rebuild_busy_text;
  const char* rebuild_done_text;
  const char* pgo_busy_text;
  const char* pgo_done_text;
  const char* fmv_timing_busy_text;
  const char* fmv_timing_done_text;
  uint8_t generate_available;
  uint8_t rebuild_available;
  uint8_t relaunch_after_rebuild;
  uint8_t setup_blocks_play;
  uint8_t build_available;
  VantleLauncherCToolchainReadyFn toolchain_ready;
  VantleLauncherCEnsureToolchainFn ensure_toolchain;
  VantleLauncherCToolchainUpdateFn toolchain_update_available;
  VantleLauncherCToolchainNoteFn toolchain_repair_note;

  // 4. Setup results.
  uint8_t setup_done;
  char relaunch_path[512];

  // 5. Presentation and extras.
  const char* boxart_path;  // borrowed
  int32_t tpak_ports;       // 0..4
  VantleLauncherCTpakInspectFn tpak_inspect;
  LauncherTpakInfo tpak_info[4];
  uint8_t tpak_info_valid[4];
  const char* const* audio_devices;
  int32_t audio_device_count;
  const char* const* renderer_labels;
  int32_t renderer_count;
  uint8_t hide_bindings;
  uint8_t mouse_available;
  uint8_t gyro_available;
  uint8_t sharp_fractional_available;
  uint8_t affine_filter_available;
  uint8_t frame_blend_available;
  uint8_t run_ahead_available;
  uint8_t shader_available;
  uint8_t netplay_available;  // the game offers netplay and gave the table
  uint8_t codegen_host;
  const VantleLauncherCNetplayCallbacks* netplay;
  const VantleLauncherCModProvider* mod_provider;

  // 6. Working state of the mod and netplay pages (initialisation zeroes it;
  // the pages add their own fields here).
  int32_t mod_package_selected;  // provider index shown by the packages page
  int32_t mod_feature_selected;  // provider index shown by the features page
  uint8_t mod_list_dirty;
  int32_t mod_show_packages;  // 0 features, 1 installed packages
  char mod_search[96];        // search text shared by both mod pages
  char mod_status[256];       // result line of the last mod operation

  // 7. ROM patch.
  uint8_t rom_patch_available;
  const char* rom_patch_note;           // borrowed
  const char* rom_patch_cache_dir;      // borrowed
  const char* rom_patch_expected_sha1;  // borrowed
  char patch_status[256];
  char patched_rom_path[512];
  char patched_rom_sha1[41];

  // 8. More capabilities.
  const char* const* aspect_labels;
  int32_t aspect_label_count;
  uint8_t aspect_experimental;
  const char* aspect_row_label;
  const char* aspect_tooltip;
  uint8_t adaptive_view_available;
  const char* const* display_layouts;
  int32_t display_layout_count;
  uint8_t assist_available;
  const char* assist_description;
  uint8_t virtual_stylus_available;
  uint8_t settings_bindings;
  const char* const* shortcut_labels;
  int32_t shortcut_count;  // 0..8
  const char* credits_text;
  int32_t fast_forward_min;
  int32_t fast_forward_max;
  int32_t shortcut_default_keys[8];
  int32_t shortcut_default_pad[8];

  // 9. Game rules.
  int32_t player_count;  // 1..8
  uint32_t rom_crc32;
  uint8_t rom_crc32_known;
  const uint8_t (*rom_sha256)[32];
  int64_t rom_sha256_count;
  const char* const* rom_sha1;
  int64_t rom_sha1_count;
  uint8_t pad_modes_available;
  uint8_t pad_mode_choice;
  int32_t default_pad_mode;  // 0..2
  uint8_t hide_controller_panel;
  int32_t aspect_mask;
  uint8_t window_size_available;
  uint8_t renderer_choice_available;
  uint8_t supersampling_available;
  uint8_t antialiasing_available;
  uint8_t texture_filter_available;
  uint8_t fmv_filter_available;
  uint8_t screen_kind_available;
  uint8_t frame_interp_available;
  uint8_t spu_hq_available;
  uint8_t rewind_available;
  uint8_t vsync_available;
  uint8_t skip_fmv_available;
  uint8_t reserved_flag2;
  uint8_t perspective_available;
  uint8_t bios_required;
  uint8_t deadzone_available;
  uint8_t identity_available;
  const char* identity_tooltip;
  const char* media_noun;
  const char* const* languages;
  int32_t language_count;
  const LauncherSystemProfile* profile;

  // 10. Selected medium.
  uint8_t rom_set;
  char rom_path[512];
  char rom_sha1_hex[41];
  char rom_name[128];
  char rom_size_text[48];  // "--" when the file cannot be read
  uint8_t rom_crc_ok;
  uint8_t rom_sha256_ok;
  uint8_t rom_sha1_ok;

  // 11. Disc set.
  const VantleLauncherCDisc* discs;  // borrowed
  int32_t disc_count;                // 0..8
  int32_t disc_selected;             // -1 none
  char disc_paths[8][512];           // the player's choice; empty: the expected path
  char disc_labels[8][32];           // buffers for "Disc %d"

  // 12. The verdict on the selected disc.
  VantleLauncherCDiscVerify disc_result;

  // 13. Settings and the game's defaults.
  VantleLauncherCSettings settings;
  VantleLauncherCSettings defaults;
  uint8_t defaults_available;

  // 14. View and modals.
  int32_t view;          // 0..9
  int32_t exit_request;  // 0 none, 1 play, 2 close, 3 relaunch
  int32_t edited_player; // 0..7
  uint8_t skip_confirm_open;
  uint8_t pgo_confirm_open;
  uint8_t fmv_timing_confirm_open;
  uint8_t setup_open;
  int32_t setup_step;  // 0 toolchain, 1 BIOS and disc

  // 15. Toolchain step.
  uint8_t toolchain_auto_download;
  uint8_t toolchain_ok;
  uint8_t toolchain_update;
  uint8_t toolchain_update_skipped;
  char toolchain_version[64];
  char toolchain_latest[64];
  char toolchain_zip[512];

  // 16. BIOS state.
  uint8_t bios_ok;
  uint8_t bios_warning;
  uint8_t bios_needs_rebuild;
  char bios_message[256];
  uint8_t bios_confirm_open;
  char bios_pending_path[512];
  uint8_t bios_reopen_setup;
  uint8_t bios_saved;  // a switch is pending: bios_saved_path holds the BIOS before it
  char bios_saved_path[512];
  uint8_t bios_play_prompt_open;

  // 17. Setup job status.
  uint8_t job_running;
  float job_pulse;
  float job_progress;  // negative when unknown
  char job_title[128];
  char job_status[256];
  char job_error[256];

  // 18. Netplay page state (the pages add their own fields here).
  char np_name_edit[64];
  char np_lobby_url[256];
  char np_lobby_name[96];
  char np_port[16];
  char np_advertised_ip[64];
  char np_direct_ip[64];
  char np_direct_port[16];
  uint8_t np_rollback;
  int32_t np_input_delay;
  int32_t np_prediction;
  int32_t np_max_players;
  uint8_t np_connect_request;    // the netplay view opened for a rematch: connect
  char np_rejoin_endpoint[96];   // the lobby a rematch rejoins
  uint8_t np_network_settings_open;
  char np_status[160];           // the netplay pages' status or error line
  int32_t np_mode;               // 1 LAN or direct address, 2 online
  int32_t np_selected_lobby;     // index in the lobby list, -1 none
  uint8_t np_lan_session;        // in a LAN lobby
  char np_lan_endpoint[96];      // that lobby's address
  int32_t np_seat_count;         // seats of the joined lobby
  uint8_t np_host_lan_only;      // the host dialog makes a LAN lobby
  uint8_t np_manual_delay;       // the player set the input delay by hand
  uint8_t np_manual_prediction;  // the player set the prediction window by hand
  uint8_t np_join_modal_open;
  char np_join_password[64];
  uint8_t np_host_modal_open;
  uint8_t np_direct_modal_open;
  uint8_t np_automatch_modal_open;
  uint8_t np_lobby_settings_open;  // the room's settings or information panel
  uint8_t np_lobby_mods_open;      // the room's mods panel
  uint8_t np_moderation_open;      // "Ignored & Blocked"
  uint8_t np_name_modal_open;      // the player name dialog
  uint8_t np_name_prompted;        // the name dialog was asked for
  char np_name_error[128];         // the name dialog's error line
  char np_host_error[128];         // the host dialog's error line
  char np_host_ip[64];             // the address a host advertises
  int32_t np_local_address_count;  // 0..8
  VantleLauncherCNetplayLocalAddress np_local_addresses[8];
  uint8_t np_match_found_open;     // "Match found" is shown
  char np_host_password[64];       // the host dialog's lobby password
  uint8_t np_report_open;          // the report dialog
  char np_report_line[40];         // the reported line's message id
  char np_report_name[64];         // its sender
  int32_t np_report_reason;        // index of the reasons, 0..6
  char np_report_note[512];
  char np_report_error[160];
  char np_server_chat_input[256];  // the server chat's input line
  uint32_t np_server_chat_seq;     // its last shown sequence number
  uint8_t np_server_chat_refocus;  // give the input the focus next frame
  char np_lobby_chat_input[256];   // the lobby room chat's input line
  uint32_t np_lobby_chat_seq;      // its last shown sequence number
  uint8_t np_lobby_chat_refocus;
  char np_public_ip[64];           // "Lobby Settings": the address echo's answer
  uint8_t np_public_ip_fetched;    // asked once per launcher window
  uint8_t np_force_relay;          // the host's match choices as the room reads them
  uint8_t np_force_turn;

  // 19.
  uint8_t restore_confirm_open;

  // 20. Gamepads per player. SDL numbers pads from 0, so a player without
  // an open pad holds LAUNCHER_PAD_NONE, never 0.
  int32_t pad_instance_id[8];
  char pad_name[8][64];

  // 21. Binding capture state.
  uint8_t capturing;
  int32_t capture_button;
  int32_t capture_alt_slot;
  uint8_t capture_pad;
  uint8_t map_all_active;
  uint8_t map_all_pad;
  int32_t map_all_step;
  uint8_t capture_mouse_ok;
  uint8_t camera_capture;
  int32_t camera_index;
  uint8_t capture_assist;
  uint8_t hotkey_capture;
  int32_t hotkey_index;

  // 22. Binding labels (filled by the binding stores).
  char key_labels[8][24][32];
  char key_alt_labels[8][24][32];
  char pad_labels[8][24][32];
  char camera_labels[12][32];
  char hotkey_labels[16][32];
};

// The eleven system profiles, and the one a system name selects (null for
// an unknown name).
extern const LauncherSystemProfile kLauncherProfilePsx;
extern const LauncherSystemProfile kLauncherProfileSnes;
// The PlayStation bindings in the controller tables' order, three columns of
// eight (d-pad and left stick; face buttons and right stick; shoulders,
// Start, Select, L3, R3); Map All walks the same order.
extern const int kPsxGamepadBindOrder[24];
const LauncherSystemProfile* launcher_profile_for_name(const char* system_name);

// Initialisation and commit. settings_in, info and initial_rom may each be
// null.
void launcher_model_init(LauncherModel* model, const VantleLauncherCSettings* settings_in,
                         const VantleLauncherCGameInfo* info, const char* initial_rom);
void launcher_model_commit(const LauncherModel* model, VantleLauncherCSettings* settings_out);

// Media selection.
void launcher_model_set_rom(LauncherModel* model, const char* path);
void launcher_model_select_disc(LauncherModel* model, int index);
void launcher_model_set_disc_path(LauncherModel* model, int index, const char* path);
int launcher_model_autofill_sibling_discs(LauncherModel* model);
int launcher_model_disc_count(const LauncherModel* model);
int launcher_model_disc_selected(const LauncherModel* model);
int launcher_model_disc_number(const LauncherModel* model, int index);
const char* launcher_model_disc_label(LauncherModel* model, int index);
const char* launcher_model_disc_path(const LauncherModel* model, int index);
const char* launcher_model_disc_suggested_name(const LauncherModel* model, int index);
int launcher_model_disc_ready(const LauncherModel* model, int index);
int launcher_model_discs_ready_count(const LauncherModel* model);
int launcher_model_netplay_disc_ok(const LauncherModel* model);

// BIOS choice and status.
void launcher_model_refresh_bios_status(LauncherModel* model);
void launcher_model_set_bios_path(LauncherModel* model, const char* path);
void launcher_model_request_bios_path(LauncherModel* model, const char* path);
void launcher_model_bios_confirm_accept(LauncherModel* model);
void launcher_model_bios_confirm_cancel(LauncherModel* model);
int launcher_model_bios_blocks_play(const LauncherModel* model);
void launcher_model_bios_play_prompt(LauncherModel* model);
void launcher_model_bios_play_use_openbios(LauncherModel* model);
void launcher_model_bios_play_cancel(LauncherModel* model);

// Save password.
void launcher_model_password_reload(LauncherModel* model);
void launcher_model_password_commit(LauncherModel* model, const char* text);

// Video and display settings. Label functions that format a number return a
// static buffer of their own, valid until the same function runs again.
void launcher_model_cycle_scale(LauncherModel* model);
void launcher_model_set_scale(LauncherModel* model, int scale);
const char* launcher_model_scale_label(const LauncherModel* model);
void launcher_model_cycle_window_size(LauncherModel* model);
const char* launcher_model_window_size_label(const LauncherModel* model);
void launcher_model_cycle_fullscreen(LauncherModel* model);
void launcher_model_set_fullscreen(LauncherModel* model, int mode);
void launcher_model_toggle_fullscreen(LauncherModel* model);
const char* launcher_model_fullscreen_label(const LauncherModel* model);
void launcher_model_toggle_filter(LauncherModel* model);
void launcher_model_cycle_scaling_filter(LauncherModel* model);
const char* launcher_model_scaling_filter_label(const LauncherModel* model);
void launcher_model_toggle_affine_filter(LauncherModel* model);
void launcher_model_toggle_frame_blend(LauncherModel* model);
void launcher_model_set_run_ahead(LauncherModel* model, int frames);
void launcher_model_toggle_widescreen(LauncherModel* model);
void launcher_model_toggle_adaptive_view(LauncherModel* model);
int launcher_model_aspect_offered(const LauncherModel* model, int kind);
void launcher_model_cycle_aspect(LauncherModel* model);
const char* launcher_model_aspect_label(const LauncherModel* model);
void launcher_model_cycle_view_mode(LauncherModel* model);
const char* launcher_model_view_mode_label(const LauncherModel* model);
void launcher_model_cycle_display_layout(LauncherModel* model);
const char* launcher_model_display_layout_label(const LauncherModel* model);
void launcher_model_ws_cells_delta(LauncherModel* model, int delta);
const char* launcher_model_ws_cells_label(const LauncherModel* model);
void launcher_model_toggle_renderer(LauncherModel* model);
int launcher_model_renderer_count(const LauncherModel* model);
const char* launcher_model_renderer_label_at(const LauncherModel* model, int index);
const char* launcher_model_renderer_label(const LauncherModel* model);
void launcher_model_set_renderer(LauncherModel* model, int index);
void launcher_model_set_shader_path(LauncherModel* model, const char* path);
void launcher_model_clear_shader_path(LauncherModel* model);
void launcher_model_set_vsync(LauncherModel* model, int vsync);
void launcher_model_cycle_vsync(LauncherModel* model);
void launcher_model_toggle_vsync(LauncherModel* model);
const char* launcher_model_vsync_label(const LauncherModel* model);
void launcher_model_cycle_supersampling(LauncherModel* model);
const char* launcher_model_supersampling_label(const LauncherModel* model);
void launcher_model_cycle_aa(LauncherModel* model);
const char* launcher_model_aa_label(const LauncherModel* model);
void launcher_model_toggle_texture_filter(LauncherModel* model);
const char* launcher_model_texture_filter_label(const LauncherModel* model);
void launcher_model_cycle_fmv_filter(LauncherModel* model);
const char* launcher_model_fmv_filter_label(const LauncherModel* model);
void launcher_model_cycle_screen_kind(LauncherModel* model);
const char* launcher_model_screen_kind_label(const LauncherModel* model);
void launcher_model_toggle_frame_interp(LauncherModel* model);
void launcher_model_cycle_interp_fps(LauncherModel* model);
const char* launcher_model_interp_fps_label(const LauncherModel* model);
void launcher_model_toggle_geometry_correction(LauncherModel* model);
int launcher_model_geometry_correction_inert(const LauncherModel* model);
void launcher_model_toggle_perspective_texturing(LauncherModel* model);
void launcher_model_toggle_integer_scale(LauncherModel* model);
void launcher_model_toggle_hdpack(LauncherModel* model);
void launcher_model_set_hdpack_dir(LauncherModel* model, const char* path);

// Audio, rewind, language and general settings.
void launcher_model_cycle_freq(LauncherModel* model);
const char* launcher_model_freq_label(const LauncherModel* model);
void launcher_model_volume_delta(LauncherModel* model, int delta);
void launcher_model_set_audio_device(LauncherModel* model, const char* name);
const char* launcher_model_audio_device_label(const LauncherModel* model);
void launcher_model_toggle_spu_hq(LauncherModel* model);
void launcher_model_toggle_rewind_enabled(LauncherModel* model);
void launcher_model_cycle_rewind_depth(LauncherModel* model);
const char* launcher_model_rewind_depth_label(const LauncherModel* model);
void launcher_model_cycle_rewind_interval(LauncherModel* model);
const char* launcher_model_rewind_interval_label(const LauncherModel* model);
void launcher_model_cycle_language(LauncherModel* model);
const char* launcher_model_language_label(const LauncherModel* model);
void launcher_model_toggle_skip_fmv(LauncherModel* model);
void launcher_model_toggle_turbo_loads(LauncherModel* model);
int launcher_model_can_restore_defaults(const LauncherModel* model);
void launcher_model_request_restore_defaults(LauncherModel* model);
void launcher_model_restore_defaults(LauncherModel* model);
void launcher_model_cancel_restore_defaults(LauncherModel* model);
void launcher_model_request_skip_toggle(LauncherModel* model);
void launcher_model_skip_confirm(LauncherModel* model);
void launcher_model_skip_cancel(LauncherModel* model);
void launcher_model_set_view(LauncherModel* model, int view);
void launcher_model_open_config(LauncherModel* model, int player);
const char* launcher_model_rom_path(const LauncherModel* model);
const char* launcher_model_effective_rom_path(const LauncherModel* model);
int launcher_model_rom_verified(const LauncherModel* model);

// Player input sources and binding capture.
void launcher_model_set_source(LauncherModel* model, int player, int source, int instance_id, const char* name,
                               const char* guid);
void launcher_model_cycle_player_src(LauncherModel* model, int player);
void launcher_model_set_pad_mode(LauncherModel* model, int port, int mode);
int launcher_model_active_button_count(const LauncherModel* model, int port);
void launcher_model_deadzone_delta(LauncherModel* model, int player, int delta);
void launcher_model_set_deadzone(LauncherModel* model, int player, int percent);
void launcher_model_cycle_deadzone_pct(LauncherModel* model);
const char* launcher_model_deadzone_pct_label(const LauncherModel* model);
void launcher_model_set_mouse_source(LauncherModel* model, int on);
void launcher_model_set_mouse_sensitivity(LauncherModel* model, float sensitivity);
void launcher_model_toggle_mouse_invert_x(LauncherModel* model);
void launcher_model_toggle_mouse_invert_y(LauncherModel* model);
void launcher_model_set_mouse_bind(LauncherModel* model, int button, int action);
void launcher_model_set_gyro_sensitivity(LauncherModel* model, float sensitivity);
const char* launcher_model_player_src_label(const LauncherModel* model, int player);
void launcher_model_begin_capture(LauncherModel* model, int button);
void launcher_model_begin_capture_slot(LauncherModel* model, int button, int slot);
void launcher_model_begin_pad_capture(LauncherModel* model, int button);
void launcher_model_begin_map_all(LauncherModel* model);
void launcher_model_map_all_advance(LauncherModel* model);
void launcher_model_begin_assist_capture(LauncherModel* model, int index, int pad);
void launcher_model_set_captured_key(LauncherModel* model, int key);
void launcher_model_set_captured_pad(LauncherModel* model, int code);
void launcher_model_cancel_capture(LauncherModel* model);
void launcher_model_reset_player_bindings(LauncherModel* model, int player);
void launcher_model_reset_assist_bindings(LauncherModel* model);
void launcher_model_begin_hk_capture(LauncherModel* model, int hotkey);
void launcher_model_cancel_hk_capture(LauncherModel* model);
void launcher_model_begin_camera_capture(LauncherModel* model, int camera);
void launcher_model_cancel_camera_capture(LauncherModel* model);

// Memory cards, players and other systems' extras.
void launcher_model_set_memcard_path(LauncherModel* model, int slot, const char* path);
void launcher_model_new_memcard(LauncherModel* model, int slot, const char* path);
void launcher_model_toggle_memcard(LauncherModel* model, int slot);
int launcher_model_memcard_blocks_used(const LauncherModel* model, int slot);
int launcher_model_multitap_available(const LauncherModel* model);
int launcher_model_multitap_enabled(const LauncherModel* model);
void launcher_model_toggle_multitap(LauncherModel* model);
int launcher_model_multitap_analog_available(const LauncherModel* model);
int launcher_model_multitap_analog_enabled(const LauncherModel* model);
void launcher_model_toggle_multitap_analog(LauncherModel* model);
int launcher_model_visible_player_count(const LauncherModel* model);
int launcher_model_virtual_stylus_available(const LauncherModel* model);
int launcher_model_virtual_stylus_enabled(const LauncherModel* model);
void launcher_model_toggle_virtual_stylus(LauncherModel* model);
void launcher_model_set_tpak_rom(LauncherModel* model, int port, const char* path);
void launcher_model_set_tpak_save(LauncherModel* model, int port, const char* path);
void launcher_model_clear_tpak(LauncherModel* model, int port);
int launcher_model_tpak_enabled(const LauncherModel* model, int port);
void launcher_model_toggle_tpak(LauncherModel* model, int port);
void launcher_model_import_sram(LauncherModel* model, const char* path);
void launcher_model_clear_sram(LauncherModel* model);
void launcher_model_toggle_msu1(LauncherModel* model);
void launcher_model_set_msu1_dir(LauncherModel* model, const char* path);
void launcher_model_set_solar_zip(LauncherModel* model, const char* text);
void launcher_model_set_solar_country(LauncherModel* model, const char* text);
void launcher_model_set_solar_source(LauncherModel* model, int source);
void launcher_model_set_solar_manual_step(LauncherModel* model, int step);
void launcher_model_set_solar_full_sun(LauncherModel* model, int irradiance);
void launcher_model_toggle_zapper_mouse(LauncherModel* model);
void launcher_model_toggle_zapper_crosshair(LauncherModel* model);
void launcher_model_set_rom_patch(LauncherModel* model, const char* path);
void launcher_model_clear_rom_patch(LauncherModel* model);
void launcher_model_toggle_rom_patch(LauncherModel* model);

// ROM patches: 1 when launching may go on (the prepared ROM, if any, is in
// patched_rom_path), 0 with patch_status saying why not. The MSU-1 patch
// writes "<stem>.msu1<ext>" beside the ROM and selects it.
int launcher_model_prepare_rom_patch(LauncherModel* model);
void launcher_model_apply_msu1_patch(LauncherModel* model);
void launcher_model_skip_msu1_patch(LauncherModel* model);

// Of the setup flow: writes the setup sidecars and tells the host, and starts
// the regeneration a retail BIOS switch needs in the setup host.
void lm_persist_setup_sidecars(LauncherModel* model);
void launcher_model_setup_start_bios_regen(LauncherModel* model);

// The setup wizard's jobs. One job runs at a time for the whole process, on
// a worker thread; each start does nothing while job_running is set. The
// wizard page polls once a frame while it is open or a job runs.
void launcher_model_start_prepare_disc(LauncherModel* model, const char* path);
void launcher_model_start_rebuild(LauncherModel* model);
void launcher_model_request_pgo_optimize(LauncherModel* model);
void launcher_model_pgo_confirm_accept(LauncherModel* model);
void launcher_model_pgo_confirm_cancel(LauncherModel* model);
void launcher_model_request_fmv_timing_optimize(LauncherModel* model);
void launcher_model_fmv_timing_confirm_accept(LauncherModel* model);
void launcher_model_fmv_timing_confirm_cancel(LauncherModel* model);
void launcher_model_start_ensure_toolchain(LauncherModel* model);
void launcher_model_skip_toolchain_update(LauncherModel* model);
void launcher_model_poll_prepare_disc(LauncherModel* model);
// Wizard gates and the footer's Play gate.
int launcher_model_can_advance_toolchain(const LauncherModel* model);
int launcher_model_setup_media_confirm_only(const LauncherModel* model);
int launcher_model_can_finish_setup(const LauncherModel* model);
void launcher_model_finish_setup(LauncherModel* model);
int launcher_model_can_launch(const LauncherModel* model);
// BIOS regeneration: why it cannot start now (null: it can), whether the
// chosen BIOS needs it, whether it can start; the Play prompt's generate.
const char* launcher_model_setup_bios_regen_blocker(const LauncherModel* model);
int launcher_model_setup_needs_bios_regen(const LauncherModel* model);
int launcher_model_can_start_bios_regen(const LauncherModel* model);
void launcher_model_bios_play_generate(LauncherModel* model);
// Whether a setup worker still runs (also one whose window closed), and
// waiting for it to end: 1 when none runs, 0 after timeout_ms (negative:
// no limit). The setup host waits before it exits.
int launcher_model_setup_worker_alive(void);
int launcher_model_wait_setup_worker(int timeout_ms);
// Of the binding facade: stores the Zapper flags with the NES bindings.
void launcher_binds_set_zapper(int mouse, int crosshair);

// Name tables: a constant text, "?" outside the table (a negative index
// included).
const char* launcher_view_name(int index);
const char* launcher_hotkey_name(int index);
const char* launcher_button_name(int index);

#ifdef __cplusplus
}  // extern "C"
#endif
