// The netplay pages: the mode choice, the lobby browser with its online
// players and server chat, the host / direct-join / automatch dialogs, the
// chat panel with its player menu, the name and report dialogs, the
// identity panel and the network settings file. The drawing entries the
// shell calls are declared in launcher_pages.h; this header adds the pieces
// the pages share and the plain rules under them, so tests can reach them
// without a window.
// Player text (names, lobby names, chat, error codes) is always drawn as
// data, never as a format string or a widget label; widget ids come from
// indexes and account ids. UI thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "launcher/model/launcher_model.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/theme/launcher_theme.h"

// The three operations of one chat source and the table's context.
struct ChatPanelIo {
  void* ctx;
  int (*send)(void* ctx, const char* text);
  int (*count)(void* ctx);
  int (*get)(void* ctx, int index, VantleLauncherCNetplayChatMessage* out);
};

// The report reasons: server key and label, in the order of the combo.
struct NpReason {
  const char* key;
  const char* label;
};
extern const NpReason kReasons[7];

// Where the lobby server URL and the preferred hosting address live,
// relative to the working folder.
extern const char* const kNpNetworkSettingsPath;

extern "C" {
bool np_mode_card(const LauncherTheme& theme, const char* id, const char* title, const char* description, float width,
                  bool accented);
void np_join_selected(LauncherModel* model);
void draw_chat_panel(LauncherModel* model, const LauncherTheme& theme, const ChatPanelIo& io, const char* id,
                     const char* caption, const char* empty_text, const char* hint, const char* unavailable_text,
                     char* input, unsigned long input_capacity, unsigned int* last_seq, bool* refocus);
void np_player_menu(LauncherModel* model, const LauncherTheme& theme, const char* account_id, const char* name,
                    const char* message_id);
void np_push_blocks(LauncherModel* model);
}  // extern "C"

namespace netplay_pages {

// Whether the browser has issued its connect and list request for the
// current mode (cleared by np_clear_listed).
bool connect_attempted();

// The browser's layout for an available width and height.
struct BrowserLayout {
  bool side_panel;      // online players beside the list
  bool chat;            // server chat below the list
  float list_width;     // 0: the full width
  float list_height;    // 0: the remaining height
  float spacer;         // between the list and the chat
};
BrowserLayout browser_layout(float width, float height, float item_spacing_y, bool lan_mode, bool has_online,
                             bool has_chat_ops, bool connected);

// The five texts of one lobby row ("Lobby", "Players", "Spectators",
// "Latency", "Join"); muted marks the cells drawn in the muted colour.
struct LobbyCells {
  std::string lobby, players, spectators, latency;
  bool spectators_muted = false, latency_muted = false;
};
// kind is the lobby kind (1: two linked consoles).
LobbyCells lobby_cells(const VantleLauncherCNetplayLobby& lobby, int kind);

// The online card of the mode page at UI time now: its description and
// whether it can be clicked; *since is the moment the saved sign-in check
// was first seen (0: not timing). state is the account state, available
// whether sign-in is offered and answered as available.
struct OnlineCard {
  const char* description;
  bool enabled;
  const char* note;  // below the cards ("" none; state 2's handle and 3's error are drawn apart)
};
OnlineCard online_card(bool supported, bool available, int state, double now, double* since);

// A port text the dialogs accept: digits only, 1..65535.
bool port_text_ok(const char* text);
// The game's seat maximum and whether the choice is locked, for a game
// player count; link says link lobbies are offered, kind the current kind.
struct SeatLimit {
  int max;
  bool locked;
  const char* note;  // "" when not locked
};
SeatLimit seat_limit(int game_players, bool link, int kind);
// Whether a match offer's countdown shows in the warning colour.
bool countdown_warns(int secs_left);
// The seats of a joined lobby without a seat limit of its own.
int seats_for_game(int game_players);
// "lan:<ip>:<port>" of the Join Direct fields (defaults for empty ones),
// at most 95 characters.
std::string direct_endpoint(const char* ip, const char* port);
// "<ip>:<port>" a host advertises (defaults for empty ones), at most 95.
std::string host_endpoint(const char* ip, const char* port);
// Whether "Create Lobby" may be pressed (disc aside).
bool host_create_ready(const char* port, const char* advertised_ip);
// The text a chat input sends: blanks cut at both ends ("" sends nothing).
std::string chat_trim(const char* text);
// Whether the blocked list must be pushed now; remembers what was pushed.
// connected is the table's connection state (false without the slot).
bool block_push_due(bool connected, const std::string& list);
void block_push_reset();
// The blocked list of the moderation module, whole.
std::string blocked_list();
// The report reason key of an index (anything outside 0..6: the first).
const char* reason_key(int reason);
// The guest rename: stores name as the settings' player name and, when
// the lobby name is empty or still the default of the old name, makes it
// the default of new_effective.
void guest_rename(LauncherModel* model, const char* name, const char* new_effective);
// Reads the network settings file at path into the model; false when it
// cannot be opened.
bool read_network_settings(LauncherModel* model, const char* path);
// Writes it; false (one line on stderr) when it cannot be written.
bool write_network_settings(const LauncherModel* model, const char* path);
// The text of the file the model gives.
std::string network_settings_text(const LauncherModel* model);
// The dialog's Cancel: a player without a name leaves for the dashboard.
void name_modal_cancel(LauncherModel* model);
// Runs the dialog's Save; true when it closed.
bool name_modal_save(LauncherModel* model);
// Sends the report request; true when sent.
bool report_send(LauncherModel* model);
// Sends a chat input through io; true when sent (the input is cleared).
bool chat_send(LauncherModel* model, const ChatPanelIo& io, char* input, size_t capacity,
               const char* unavailable_text);
// Create Lobby's work after the click; true when the lobby was made.
bool host_create(LauncherModel* model);
// Join Direct's work; true when joined.
bool direct_join(LauncherModel* model);
// The error line of the host dialog (process-wide).
const char* host_create_status();

}  // namespace netplay_pages
