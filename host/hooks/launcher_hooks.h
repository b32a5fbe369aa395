// The launcher's C interface records and what the host calls of the layers
// above it when the launcher asks about a BIOS or a disc.
//
// The host describes the game in VantleLauncherCGameInfo and hands the
// player's settings in and out as VantleLauncherCSettings; small result
// records travel through its callbacks; the netplay callback table and the
// mod provider table are function tables the host fills for the launcher.
// Member order and widths are an interface with separately built code: the
// static_asserts at the end hold every offset and size. The launcher's C
// interface header re-exports this file; the lobby client defines
// psx_lobby_set_disc_fp.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <assert.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Verify and summary records filled by the host's callbacks.

// The verdict on a disc image, filled by the host's disc_verify callback
// (the caller zeroes it first).
typedef struct VantleLauncherCDiscVerify {
  char serial[16];            // disc serial, NUL-terminated
  char region[8];             // region text
  int32_t identified;         // the disc was recognised
  int32_t verdict;            // 0 none, 1 ok, 2 warning, 3 rejected
  int32_t track_count;
  int32_t fingerprint_valid;  // toc_fingerprint holds a usable fingerprint
  char toc_fingerprint[65];   // 64 hex digits and NUL
  char message[160];          // for the player
  int32_t reserved;
} VantleLauncherCDiscVerify;

// The verdict on a BIOS image, filled by the host's bios_verify callback
// (the caller zeroes it first).
typedef struct VantleLauncherCBiosVerify {
  int32_t accepted;       // the image can be used
  int32_t warning;        // passed with a remark (shown highlighted)
  char message[160];
  int32_t needs_rebuild;  // a valid retail BIOS this build was not compiled from
} VantleLauncherCBiosVerify;

// A memory-card summary, filled by memcard_inspect.
typedef struct VantleLauncherCMemcard {
  int32_t valid;       // a formatted card image
  int32_t used_count;  // used blocks
  uint8_t used[15];    // per block 1..15: non-zero when in use
} VantleLauncherCMemcard;

// One disc of a multi-disc set (the host passes an array).
typedef struct VantleLauncherCDisc {
  int32_t number;             // shown to the player, 1-based; <= 0 means position + 1
  const char* label;          // null or empty: "Disc %d"
  const char* expected_path;  // where the host expects the image
} VantleLauncherCDisc;

// ---------------------------------------------------------------------------
// Records passed through the netplay callback table.

typedef struct VantleLauncherCNetplayLobby {
  char lobby_id[40];  // LAN lobbies: "lan:" and the host endpoint
  char name[64];
  char game_name[64];
  char game_version[32];
  int32_t player_count;
  int32_t max_slots;
  int32_t has_password;
  int32_t rtt_ms;  // -1 when not measured
  char host_country[4];
  int32_t allow_spectators;
  int32_t max_spectators;
  int32_t spectator_count;
} VantleLauncherCNetplayLobby;

typedef struct VantleLauncherCNetplayMember {
  int32_t seat;
  char display_name[64];
  char account[40];
  int32_t ready;
  int32_t is_host;
  int32_t latency_ms;  // -1 when unknown
  int32_t is_local;
  int32_t bios_offer_known;
  int32_t can_scph1001;
  int32_t prefer_openbios;
  int32_t is_spectator;
  int32_t memcard_offer_known;
  int32_t has_card;
  int32_t share;
  char country[4];
} VantleLauncherCNetplayMember;

typedef struct VantleLauncherCNetplayChatMessage {
  char from_name[64];
  char message_id[40];
  char from_account[40];
  char text[256];
  int32_t own;     // the local player sent it
  int32_t system;  // made by the program or the server
  int32_t seq;     // increases by one per line of its ring
} VantleLauncherCNetplayChatMessage;

typedef struct VantleLauncherCNetplayOnlinePlayer {
  char display_name[64];
  char account[40];
  char country[4];
  char lobby_name[64];
  int32_t in_lobby;
  int32_t hosting;
  int32_t is_self;
} VantleLauncherCNetplayOnlinePlayer;

typedef struct VantleLauncherCNetplayLocalAddress {
  char address[64];  // dotted IPv4
  char interface_name[64];
} VantleLauncherCNetplayLocalAddress;

typedef struct VantleLauncherCNetplayRuleset {
  char id[48];
  char label[64];
  char caps_summary[128];
  char game_version[48];
  int32_t max_slots;
} VantleLauncherCNetplayRuleset;

typedef struct VantleLauncherCNetplayFound {
  char opponent[64];
  char opponent_account[64];
  char country[4];
  char ruleset_label[64];
  int32_t est_rtt_ms;
  int32_t secs_left;
} VantleLauncherCNetplayFound;

// The launch record the netplay pages take when a match starts; the host
// turns it into the next session's netplay configuration.
typedef struct VantleLauncherCNetplayLaunch {
  int32_t valid;
  int32_t local_slot;    // 0 = host
  int32_t input_player;  // always -1 (default)
  char bind[64];
  char peer[64];
  uint32_t session_id;
  int32_t input_delay;
  int32_t input_prediction;  // 2..16
  int32_t seat_count;
  int32_t player_count;
  uint32_t slot_mask;  // bit per session slot in use
  int32_t force_input_relay;
  int32_t force_turn;
  int32_t rollback;
  int32_t spectator;
  int32_t relay_slot;
  int32_t guest_memcard_active;
  int32_t host_spectates;
  int32_t slot_map_valid;
  int32_t slot_seats[9];  // lobby seat per session slot, -1 unused
} VantleLauncherCNetplayLaunch;

// ---------------------------------------------------------------------------
// The player's settings, exchanged by value (copied in when the launcher
// opens, out when it ends with play or relaunch). Texts are always
// terminated inside their arrays.

typedef struct VantleLauncherCSettings {
  int32_t video_mode;
  int32_t scale;       // 1..6
  int32_t fullscreen;  // 0 off, 1 borderless, 2 exclusive
  int32_t reserved0;
  int32_t filter;
  int32_t widescreen;
  int32_t reserved1;  // the host writes widescreen here
  int32_t reserved2;  // the host writes 1
  int32_t audio_freq;
  int32_t volume;  // 0..100
  int32_t player_source[8];  // 0 none, 1 keyboard, 2 gamepad
  int32_t deadzone_pct[8];
  int32_t skip_launcher;
  int32_t msu1_enabled;
  char msu1_dir[512];
  int32_t pad_mode[8];
  int32_t aspect;
  int32_t window_size;
  int32_t renderer;
  int32_t supersampling;
  int32_t antialiasing;
  int32_t texture_filter;
  int32_t screen_kind;
  int32_t frame_interp;
  int32_t interp_fps;
  int32_t spu_hq;
  int32_t skip_fmv;
  int32_t turbo_loads;
  int32_t language;
  char bios_path[512];  // empty: OpenBIOS or none
  char memcard_path[2][512];
  int32_t memcard_enabled[2];  // host: 1 or -1; the launcher keeps 1 or 0
  char audio_device[128];
  char tpak_rom[4][512];
  char tpak_save[4][512];
  int32_t tpak_enabled[4];
  int32_t mouse_enabled;
  float mouse_sensitivity;
  int32_t mouse_invert_x;
  int32_t mouse_invert_y;
  int32_t mouse_bind[3];  // left, right, middle; -1 none
  int32_t integer_scale;
  int32_t hdpack_enabled;
  char hdpack_dir[512];
  int32_t ws_cells;  // 1..16, 0 means 8
  int32_t adaptive_view;
  char netplay_name[64];
  VantleLauncherCNetplayLaunch netplay_launch;  // zeroed whenever the launcher opens
  char pad_guid[8][40];
  float gyro_sensitivity;
  int32_t scaling_filter;
  int32_t affine_filter;
  char solar_zip[16];
  char solar_country[8];
  int32_t solar_source;
  int32_t solar_manual_step;
  int32_t solar_full_sun;
  int32_t display_layout;
  int32_t geometry_correction;
  int32_t perspective_texturing;
  int32_t multitap;
  int32_t multitap_analog;
  int32_t assist_tools;
  int32_t key_binds[8][24];
  int32_t pad_binds[8][24];
  int32_t fast_forward_speed;
  int32_t shortcut_keys[8];
  int32_t shortcut_pad[8];
  int32_t rewind_depth;     // 50, 100, 150, 200
  int32_t rewind_interval;  // 1, 4, 8, 12, 15
  char identity_name[64];
  char shader_path[512];
  int32_t fmv_filter;  // 1 nearest, 2 bilinear, 3 sharp, 4 bicubic
  int32_t vsync;       // 1 on, 2 off, 3 adaptive
  int32_t rom_patch_enabled;
  char rom_patch_path[512];
  char rom_patch_source[512];
  char rom_patch_sha1[41];
  char rom_patch_crc32[9];
  int32_t rewind_enabled;
  int32_t disc_number;  // 1-based; 0 means the first
  int32_t virtual_stylus;
  int32_t frame_blend;
  int32_t run_ahead;  // 0..4
} VantleLauncherCSettings;

// ---------------------------------------------------------------------------
// The netplay callback table: 112 pointer-sized slots. Slot 0 is the opaque
// context handed back as the first argument of every call; any slot may be
// null, which turns off exactly the feature it serves.

typedef struct VantleLauncherCNetplayCallbacks {
  void* ctx;                                                                          // 0
  const char* (*default_url)(void* ctx);                                              // 1
  void (*set_lobby_url)(void* ctx, const char* url);                                  // 2
  int (*connect)(void* ctx);                                                          // 3
  int (*connected)(void* ctx);                                                        // 4
  void (*pump)(void* ctx);                                                            // 5
  void (*set_player_name)(void* ctx, const char* name);                               // 6
  const char* (*player_name)(void* ctx);                                              // 7
  int (*request_list)(void* ctx);                                                     // 8
  int (*list_count)(void* ctx);                                                       // 9
  int (*list_get)(void* ctx, int index, VantleLauncherCNetplayLobby* out);           // 10
  int (*local_ip)(void* ctx, char* buf, size_t size);                                 // 11
  int (*external_ip)(void* ctx, char* buf, size_t size);                              // 12
  int (*create)(void* ctx, const char* name, char* endpoint, const char* password,
                const VantleLauncherCSettings* settings, int lan, int unused);        // 13
  int (*join)(void* ctx, const char* lobby, const char* password, char* local_endpoint);  // 14
  int (*leave)(void* ctx);                                                            // 15
  int (*in_lobby)(void* ctx);                                                         // 16
  int (*is_host)(void* ctx);                                                          // 17
  int (*member_count)(void* ctx);                                                     // 18
  int (*member_get)(void* ctx, int index, VantleLauncherCNetplayMember* out);        // 19
  int (*move_member)(void* ctx, int from_slot, int to_slot);                          // 20
  int (*local_ready)(void* ctx);                                                      // 21
  int (*all_ready)(void* ctx);                                                        // 22
  int (*set_ready)(void* ctx, int ready);                                             // 23
  int (*request_start)(void* ctx, const VantleLauncherCSettings* settings);            // 24
  int (*launch_pending)(void* ctx);                                                   // 25
  void (*clear_launch_pending)(void* ctx);                                            // 26
  int (*fill_launch)(void* ctx, VantleLauncherCNetplayLaunch* out);                   // 27
  int (*local_address_get)(void* ctx, int index, VantleLauncherCNetplayLocalAddress* out);  // 28
  int (*kick_member)(void* ctx, int seat);                                            // 29
  const char* (*last_error)(void* ctx);                                               // 30
  void (*clear_last_error)(void* ctx);                                                // 31
  int (*input_delay_get)(void* ctx);                                                  // 32
  int (*input_delay_set)(void* ctx, int frames);                                      // 33
  int (*force_input_relay_get)(void* ctx);                                            // 34
  int (*force_input_relay_set)(void* ctx, int on);                                    // 35
  int (*lobby_max_slots)(void* ctx);                                                  // 36
  int (*force_turn_get)(void* ctx);                                                   // 37
  int (*force_turn_set)(void* ctx, int on);                                           // 38
  int (*rollback_get)(void* ctx);                                                     // 39
  int (*rollback_set)(void* ctx, int on);                                             // 40
  int (*input_prediction_get)(void* ctx);                                             // 41
  int (*input_prediction_set)(void* ctx, int frames);                                 // 42
  int (*multitap_analog_get)(void* ctx);                                              // 43
  int (*multitap_analog_set)(void* ctx, int on);                                      // 44
  int (*connecting)(void* ctx);                                                       // 45
  void* reserved46_49[4];                                                             // 46-49
  void (*mod_transfer_cancel)(void* ctx);                                             // 50
  int (*mod_transfer_progress)(void* ctx);                                            // 51
  int (*mod_transfer_error)(void* ctx, char* buf, size_t size);                       // 52
  int (*link_lobby_available)(void* ctx);                                             // 53
  int (*lobby_kind_get)(void* ctx);                                                   // 54
  void (*lobby_kind_set)(void* ctx, int kind);                                        // 55
  void (*mods_changed)(void* ctx);                                                    // 56
  int (*lobby_mod_count)(void* ctx);                                                  // 57
  int (*lobby_mod_get)(void* ctx, int index, void* record, int reserved);             // 58
  int (*lobby_mods_missing)(void* ctx);                                               // 59
  int (*mod_download_all)(void* ctx);                                                 // 60
  int (*mod_download_supported)(void* ctx);                                           // 61
  int (*mod_download)(void* ctx, int index);                                          // 62
  int (*mod_download_progress)(void* ctx, int index);                                 // 63
  int (*seat_move_self)(void* ctx, int seat);                                         // 64
  int (*seat_swap_request)(void* ctx, int seat);                                      // 65
  int (*seat_swap_incoming)(void* ctx, char* buf, size_t size, int* seat);            // 66
  int (*seat_swap_respond)(void* ctx, int accept);                                    // 67
  int (*seat_swap_outgoing)(void* ctx);                                               // 68
  void (*seat_swap_clear)(void* ctx);                                                 // 69
  int (*allow_spectators_get)(void* ctx);                                             // 70
  int (*allow_spectators_set)(void* ctx, int allow);                                  // 71
  int (*lobby_allow_spectators)(void* ctx);                                           // 72
  int (*lobby_max_spectators)(void* ctx);                                             // 73
  int (*lobby_spectator_count)(void* ctx);                                            // 74
  int (*local_is_spectator)(void* ctx);                                               // 75
  int (*spectator_slot)(void* ctx, int index);                                        // 76
  int (*memcard_offer_set)(void* ctx, int has_card, int share);                       // 77
  int (*guest_memcard_get)(void* ctx);                                                // 78
  int (*guest_memcard_set)(void* ctx, int allow);                                     // 79
  int (*chat_send)(void* ctx, const char* text);                                      // 80
  int (*chat_count)(void* ctx);                                                       // 81
  int (*chat_get)(void* ctx, int index, VantleLauncherCNetplayChatMessage* out);     // 82
  int (*host_can_spectate)(void* ctx);                                                // 83
  int (*online_count)(void* ctx);                                                     // 84
  int (*online_get)(void* ctx, int index, VantleLauncherCNetplayOnlinePlayer* out);  // 85
  int (*server_chat_send)(void* ctx, const char* text);                               // 86
  int (*server_chat_count)(void* ctx);                                                // 87
  int (*server_chat_get)(void* ctx, int index, VantleLauncherCNetplayChatMessage* out);  // 88
  int (*name_rejected)(void* ctx, const char* name);                                  // 89
  int (*account_available)(void* ctx);                                                // 90
  int (*account_login_begin)(void* ctx);                                              // 91
  int (*account_state)(void* ctx);                                                    // 92
  const char* (*account_handle)(void* ctx);                                           // 93
  const char* (*account_username)(void* ctx);                                         // 94
  const char* (*account_error)(void* ctx);                                            // 95
  int (*account_sign_out)(void* ctx);                                                 // 96
  int (*account_set_handle)(void* ctx, const char* handle);                           // 97
  int (*chat_report)(void* ctx, const char* const* lines, int count, const char* reason,
                     const char* note);                                               // 98
  int (*set_blocks)(void* ctx, const char* list);                                     // 99
  void (*list_scope_set)(void* ctx, int scope);                                       // 100
  int (*automatch_available)(void* ctx);                                              // 101
  int (*automatch_ruleset_count)(void* ctx);                                          // 102
  int (*automatch_ruleset_get)(void* ctx, int index, VantleLauncherCNetplayRuleset* out);  // 103
  int (*automatch_queue)(void* ctx, const char* ruleset_id);                          // 104
  int (*automatch_cancel)(void* ctx);                                                 // 105
  int (*automatch_state)(void* ctx);                                                  // 106
  int (*automatch_queued_secs)(void* ctx);                                            // 107
  int (*automatch_pool)(void* ctx);                                                   // 108
  int (*automatch_found_get)(void* ctx, VantleLauncherCNetplayFound* out);            // 109
  int (*automatch_accept)(void* ctx, int accept);                                     // 110
  const char* (*automatch_error)(void* ctx);                                          // 111
} VantleLauncherCNetplayCallbacks;

// ---------------------------------------------------------------------------
// The mod provider table and the records its slots fill completely (zeroing
// what they do not set). 30 pointer-sized slots; slot 0 is the context.

typedef struct VantleLauncherCModAuthorLink {
  char name[64];  // the text to find in the author text
  char url[256];
} VantleLauncherCModAuthorLink;

typedef struct VantleLauncherCModPackage {
  char id[96];
  char version[32];
  char name[128];
  char author[96];
  VantleLauncherCModAuthorLink links[8];
  int32_t link_count;
  char description[512];
  char license[64];
  char source_name[128];
  char source_url[256];
  char diagnostic[256];
  int32_t enabled;
  int32_t option_count;
  int32_t removable;
  int32_t has_diagnostic;
} VantleLauncherCModPackage;

typedef struct VantleLauncherCModVersion {
  char version[32];
  int32_t selected;
  int32_t removable;
} VantleLauncherCModVersion;

typedef struct VantleLauncherCModFeature {
  char id[96];
  char package_id[96];
  char package_version[32];
  char package_name[128];
  char name[128];
  char author[96];
  VantleLauncherCModAuthorLink links[8];
  int32_t link_count;
  char description[512];
  char source_name[128];
  char source_url[256];
  char group[96];
  char diagnostic[256];
  int32_t enabled;
  int32_t option_count;
  int32_t has_diagnostic;
  int32_t camera_controls;  // the feature uses the 3D camera bindings
  int32_t hidden;
  int32_t channel;  // 0 stable, 1 experimental, 2 developer
} VantleLauncherCModFeature;

typedef struct VantleLauncherCModOption {
  char id[96];
  char label[128];
  char description[512];
  char group[96];
  char value[128];
  char default_value[128];
  int32_t type;  // 0 boolean, 1 choice, 2 integer, 3 text
  int64_t min;
  int64_t max;
  int64_t step;
  int32_t choice_count;
  int32_t disabled;
} VantleLauncherCModOption;

typedef struct VantleLauncherCModChoice {
  char value[128];
  char label[128];
} VantleLauncherCModChoice;

typedef struct VantleLauncherCModResource {
  char id[96];
  char label[128];
  char description[512];
  char path[1024];
  char status[256];
  char file_patterns[128];  // comma-separated
  char file_description[128];
  int32_t required;
  int32_t path_ok;
  char format[64];
} VantleLauncherCModResource;

typedef struct VantleLauncherCModDiagnostic {
  int32_t severity;
  char resource[192];
  char message[512];
  char related_package[96];
  char related_feature[96];
} VantleLauncherCModDiagnostic;

typedef struct VantleLauncherCModProvider {
  void* ctx;                                                                           // 0
  int (*package_count)(void* ctx);                                                     // 1
  int (*package_get)(void* ctx, int index, VantleLauncherCModPackage* out);           // 2
  int (*option_get)(void* ctx, const char* package, int index, VantleLauncherCModOption* out);  // 3
  int (*choice_get)(void* ctx, const char* package, const char* option, int index,
                    VantleLauncherCModChoice* out);                                    // 4
  int (*version_count)(void* ctx, const char* package);                                // 5
  int (*version_get)(void* ctx, const char* package, int index, VantleLauncherCModVersion* out);  // 6
  int (*install)(void* ctx, const char* archive);                                      // 7
  int (*remove)(void* ctx, const char* package, const char* version);                  // 8
  int (*enable)(void* ctx, const char* package, int enabled);                          // 9
  int (*select)(void* ctx, const char* package, const char* version);                  // 10
  int (*set_option)(void* ctx, const char* package, const char* option, const char* value);  // 11
  int (*commit)(void* ctx, const char* media_path);                                    // 12
  const char* (*error)(void* ctx);                                                     // 13
  int (*feature_count)(void* ctx);                                                     // 14
  int (*feature_get)(void* ctx, int index, VantleLauncherCModFeature* out);           // 15
  int (*feature_option_get)(void* ctx, const char* package, const char* feature, int index,
                            VantleLauncherCModOption* out);                            // 16
  int (*feature_choice_get)(void* ctx, const char* package, const char* feature, const char* option,
                            int index, VantleLauncherCModChoice* out);                 // 17
  int (*feature_enable)(void* ctx, const char* package, const char* feature, int enabled);  // 18
  int (*feature_set_option)(void* ctx, const char* package, const char* feature, const char* option,
                            const char* value);                                        // 19
  int (*diagnostic_count)(void* ctx, const char* package, const char* feature);        // 20
  int (*diagnostic_get)(void* ctx, const char* package, const char* feature, int index,
                        VantleLauncherCModDiagnostic* out);                            // 21
  const char* archive_extension;                                                       // 22 (data)
  const char* archive_description;                                                     // 23 (data)
  int (*commit_netplay)(void* ctx, const char* media_path);                            // 24
  int (*feature_resource_count)(void* ctx, const char* package, const char* feature);  // 25
  int (*feature_resource_get)(void* ctx, const char* package, const char* feature, int index,
                              VantleLauncherCModResource* out);                        // 26
  int (*feature_resource_set_path)(void* ctx, const char* package, const char* feature,
                                   const char* resource, const char* path);            // 27
  int (*invalid_package_count)(void* ctx);                                             // 28
  int (*invalid_package_get)(void* ctx, int index, VantleLauncherCModDiagnostic* out); // 29
} VantleLauncherCModProvider;

// ---------------------------------------------------------------------------
// The game-information record. The host zeroes it, then sets what it offers;
// every pointer may be null and every callback slot empty. Texts belong to
// the host and stay valid while the launcher window is open; flags are read
// as true when non-zero.

// The launcher's progress function handed to worker jobs: text may be null,
// a negative fraction means "unknown".
typedef void (*VantleLauncherCProgressFn)(void* user, const char* text, float fraction);

typedef int (*VantleLauncherCDiscVerifyFn)(const char* path, VantleLauncherCDiscVerify* out);
typedef int (*VantleLauncherCMemcardInspectFn)(const char* path, VantleLauncherCMemcard* out);
typedef int (*VantleLauncherCBiosVerifyFn)(const char* path, VantleLauncherCBiosVerify* out);
typedef int (*VantleLauncherCTpakInspectFn)(const char* rom_path, const char* save_path, void* out,
                                            int reserved);
typedef int (*VantleLauncherCPrepareDiscFn)(const char* input, char* out_path, size_t out_size, char* message,
                                            size_t message_size);
typedef int (*VantleLauncherCSetupJobFn)(const char* input, char* out_path, size_t out_size, char* message,
                                         size_t message_size, VantleLauncherCProgressFn progress, void* user);
typedef int (*VantleLauncherCEnsureToolchainFn)(int mode, const char* archive, char* message, size_t message_size,
                                                VantleLauncherCProgressFn progress, void* user);
typedef int (*VantleLauncherCToolchainReadyFn)(void);
typedef int (*VantleLauncherCToolchainUpdateFn)(char* installed, size_t installed_size, char* latest,
                                                size_t latest_size);
typedef const char* (*VantleLauncherCToolchainNoteFn)(void);
typedef void (*VantleLauncherCPersistSetupFn)(void* ctx, const char* disc_path, const char* bios_path);
typedef void (*VantleLauncherCPersistSetupDiscsFn)(void* ctx, const char* const* disc_paths, int count,
                                                   const char* bios_path);

typedef struct VantleLauncherCGameInfo {
  const char* title;
  const char* region;
  uint32_t rom_crc32;
  int32_t rom_crc32_known;
  const uint8_t (*rom_sha256)[32];
  int64_t rom_sha256_count;
  const char* const* rom_sha1;
  int64_t rom_sha1_count;
  int32_t widescreen_available;
  int32_t player_count;  // 0 means 2
  int32_t msu1_available;
  const char* msu1_help;
  const char* msu1_patch_path;
  const char* save_path;
  const char* system_name;
  const char* system_code;
  const char* config_ini_path;
  const char* keybinds_path;
  int32_t pad_modes_available;
  int32_t pad_mode_choice;
  int32_t default_pad_mode;
  int32_t hide_controller_panel;
  int32_t aspect_mask;  // bit 1 16:9, bit 2 21:9
  int32_t window_size_available;
  int32_t renderer_choice_available;
  int32_t supersampling_available;
  int32_t antialiasing_available;
  int32_t texture_filter_available;
  int32_t screen_kind_available;
  int32_t frame_interp_available;
  int32_t spu_hq_available;
  int32_t skip_fmv_available;
  int32_t reserved_flag2;
  int32_t reserved_flag3;
  int32_t bios_required;
  int32_t deadzone_available;
  const char* media_noun;
  const char* const* languages;
  int32_t language_count;
  VantleLauncherCDiscVerifyFn disc_verify;
  VantleLauncherCMemcardInspectFn memcard_inspect;
  const char* boxart_path;
  const char* const* aspect_labels;
  int32_t aspect_label_count;
  int32_t aspect_experimental;
  const char* const* audio_devices;
  int32_t audio_device_count;
  const char* const* renderer_labels;
  int32_t renderer_count;
  int32_t tpak_ports;
  VantleLauncherCTpakInspectFn tpak_inspect;
  int32_t hide_bindings;
  int32_t mouse_available;
  int32_t integer_scale_available;
  int32_t hdpack_available;
  const char* password_file;
  const char* password_label;
  const char* password_save_file;
  const char* password_title;
  int32_t password_file_min_size;
  int32_t password_block_offset;
  int32_t zapper_available;
  int32_t solar_available;
  int32_t adaptive_view_available;
  int32_t netplay_available;
  const VantleLauncherCNetplayCallbacks* netplay;
  int32_t return_to_lobby;
  const char* lobby_endpoint;
  int32_t setup_required;
  VantleLauncherCBiosVerifyFn bios_verify;
  VantleLauncherCPrepareDiscFn prepare_disc;
  const char* setup_action_label;
  const char* setup_action_note;
  const char* reserved_text;
  VantleLauncherCPersistSetupFn persist_setup;
  void* persist_setup_ctx;
  const VantleLauncherCModProvider* mod_provider;
  int32_t gyro_available;
  int32_t sharp_fractional_available;
  int32_t affine_filter_available;
  const char* const* display_layouts;
  int32_t display_layout_count;
  int32_t generate_available;
  const char* generate_label;
  const char* generate_busy_text;
  const char* generate_done_text;
  VantleLauncherCSetupJobFn prepare_generate;
  VantleLauncherCSetupJobFn rebuild;
  int32_t rebuild_available;
  int32_t relaunch_after_rebuild;
  const char* rebuild_busy_text;
  const char* rebuild_done_text;
  VantleLauncherCSetupJobFn pgo_optimize;
  const char* pgo_busy_text;
  const char* pgo_done_text;
  VantleLauncherCSetupJobFn fmv_timing_optimize;
  const char* fmv_timing_busy_text;
  const char* fmv_timing_done_text;
  int32_t setup_blocks_play;
  int32_t build_available;
  VantleLauncherCToolchainReadyFn toolchain_ready;
  VantleLauncherCEnsureToolchainFn ensure_toolchain;
  int32_t perspective_available;
  int32_t rewind_available;
  int32_t vsync_available;
  int32_t codegen_host;
  VantleLauncherCToolchainUpdateFn toolchain_update_available;
  VantleLauncherCToolchainNoteFn toolchain_repair_note;
  const char* aspect_row_label;
  const char* aspect_tooltip;
  const VantleLauncherCSettings* settings_defaults;
  int32_t assist_available;
  const char* assist_description;
  const char* credits_text;
  int32_t settings_bindings;
  const char* const* shortcut_labels;
  int32_t shortcut_count;  // 0..8
  int32_t identity_available;
  const char* identity_tooltip;
  int32_t shader_available;
  int32_t fmv_filter_available;
  const int32_t* shortcut_default_keys;  // 8 entries
  const int32_t* shortcut_default_pad;   // 8 entries
  int32_t fast_forward_min;
  int32_t fast_forward_max;
  int32_t rom_patch_available;
  const char* rom_patch_note;
  const char* rom_patch_cache_dir;
  const char* rom_patch_expected_sha1;
  const VantleLauncherCDisc* discs;
  int32_t disc_count;
  const char* window_icon_path;
  VantleLauncherCPersistSetupDiscsFn persist_setup_discs;
  int32_t virtual_stylus_available;
  void (*reserved_callback)(void);
  int32_t frame_blend_available;
  int32_t run_ahead_available;
} VantleLauncherCGameInfo;

// ---------------------------------------------------------------------------
// The launcher library's entry (defined in launcher/).

// One launcher run in its own window: 0 play (settings and out_path
// written), 1 closed (nothing written), 2 the window could not open, 3
// relaunch (settings and out_path written; see vantle_launcher_relaunch_exe).
// game_info, initial_media_path and out_path may be null; reserved is not
// read.
int vantle_launcher_run_window(const char* title, VantleLauncherCSettings* settings,
                               const VantleLauncherCGameInfo* game_info, const void* reserved,
                               const char* initial_media_path, char* out_path, size_t out_path_size);
// Non-zero keeps SDL initialised when the launcher window closes.
void vantle_launcher_set_preserve_sdl(int preserve);
// The executable the last run asked to relaunch into: 1 with it in buf, 0
// when there is none (or no room).
int vantle_launcher_relaunch_exe(char* buf, size_t size);
// A boot-timing line on stderr when PSX_LAUNCHER_BOOT_TIMING (or, when that
// is unset or empty, LNG_BOOT_TIMING) switches timing on.
void launcher_boot_timing_mark(const char* label);

// The disc TOC fingerprint the lobby advertises for this peer: exactly 64
// hex digits are kept, lower-cased; anything else clears it.
void psx_lobby_set_disc_fp(const char* fingerprint);

// The netplay callback table for the game information, every slot this host
// serves stored (defined by netplay; the same table for every launcher
// window of the process).
const VantleLauncherCNetplayCallbacks* psx_netplay_launcher_table(void);

// ---------------------------------------------------------------------------
// The lobby, as the launcher session reads it (defined by netplay).

// The match settings a lobby launch brings along.
typedef struct PsxLaunchMatchCaps {
  int32_t multitap_analog;
  int32_t aspect_num;  // 0: not fixed by the match
  int32_t aspect_den;
  char language[16];      // empty: not fixed
  char session_bios[16];  // empty, "openbios" or "scph1001"
} PsxLaunchMatchCaps;

// 1 with `out` filled when the lobby holds valid match settings; else 0.
int psx_lobby_launch_caps(PsxLaunchMatchCaps* out);
// The seat count the lobby offers when this side hosts (kept in 2..8).
void psx_lobby_set_max_slots(int n);
// After a lobby match: the lobby's ready flag, pending launch and relayed
// signals are cleared and ICE signals refused; when the match came from the
// lobby, its session BIOS token and direct launch are forgotten too, the
// waiting-room probe resumes and a LAN lobby is reopened for the next match.
void psx_lobby_reset_after_match(int came_from_lobby);
// Outside a LAN lobby, in an automatch room (no host to rematch with): leaves
// the room and answers 1; else 0.
int psx_lobby_leave_automatch_after_match(void);
// After the launcher that follows a match: closed (1) leaves the lobby first;
// either way the lobby connection ends.
void psx_lobby_after_launcher(int closed);

// ---------------------------------------------------------------------------
// The code-generation host, bound to this game by the launcher's binding unit.

// Answers --setup-selfcheck (the process ends) or replaces the process by an
// up-to-date product executable; returns when the setup host should run on.
// Called first thing, before the crash handlers.
void psx_game_codegen_forward_if_built(int argc, char** argv);
// After the launcher asked for a relaunch: records the sidecar files and
// replaces the process by the executable the launcher names. Never returns.
void psx_game_codegen_relaunch_or_exit(const char* disc_path);
// Adds the setup callbacks, texts and the disc set to the game information.
void psx_game_codegen_setup_apply(VantleLauncherCGameInfo* info);
// Offered to front ends: 1 ready, 0 no project, -1 no generator script, -2
// no game configuration.
int psx_game_codegen_setup_init(void);
int psx_game_codegen_generate_and_build(const char* disc_path, char* out, size_t out_size, char* err,
                                        size_t err_size);
int psx_game_codegen_update_check(char* local_version, size_t local_size, char* remote_version,
                                  size_t remote_size, int force);
int psx_game_codegen_update_apply(char* out, size_t out_size, char* err, size_t err_size);

#ifdef __cplusplus
}  // extern "C"
#endif

#include "host/hooks/launcher_hooks_layout.h"
