// The lobby room (the waiting room of one netplay lobby) and its three
// dialogs: the plain rules under them, so tests reach them without a
// window. draw_lobby, np_lobby_snapshot, np_try_launch and
// np_clear_lobby_synced are declared in launcher_pages.h.
// Player and mod text (names, plan lines, statuses, transfer errors) is
// always drawn as data; widget ids come from seat numbers and indexes.
// UI thread only.
#pragma once

#include <stdint.h>

#include <string>

#include "launcher/model/launcher_model.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/theme/launcher_theme.h"

// One entry of the host's mod plan as the table's lobby_mod_get fills it
// (zeroed before each call; texts terminated inside their arrays).
struct NpLobbyPlanEntry {
  char title[128];
  char version[32];
  int32_t installed;
  char status[256];  // why it is unavailable ("" none)
  int32_t builtin;
  char lines[1024];  // what the host runs for it, separated by line feeds
};

// One seat table of the room.
struct LobbySeatView {
  const VantleLauncherCNetplayMember* members;
  int rows;
  int base;  // seat number of row 0
  bool spectator;
  const char* prefix;  // "P" or "S"
  const bool* taken;
};

extern "C" {
void draw_lobby_seat_row(LauncherModel* model, const LauncherTheme& theme, const VantleLauncherCNetplayCallbacks* cb,
                         const LobbySeatView& view, int row, const LobbySeatView* views, int view_count, bool is_host,
                         float text_height);
}

// A read-only field whose text can be selected and copied.
bool np_copyable_readonly_input(const char* label, char* text, size_t capacity, const LauncherTheme& theme);

// The host's match settings were read for this lobby.
extern bool g_lobby_settings_synced;

namespace lobby_room {

// Until this UI clock time incoming swap requests are declined.
double swap_decline_until();
void set_swap_decline_until(double t);
// The UI clock the room uses (ImGui's time; tests replace it, null restores).
void set_clock(double (*now)());
double now();

// The seat table a drop lands in: its prefix, number of row 0, whether it
// is the spectator table and its members and taken flags.
struct DropSeat {
  int seat;  // seat id
  const VantleLauncherCNetplayMember* member;
  bool taken;
  bool spectator;
  const char* prefix;
  int number;  // display number
};

// What a drop of one row on another does: the operation and its argument;
// the message stands in np_status when the operation is missing or fails
// (a "refuse" has it at once).
enum class DropAction { none, move_member, seat_move_self, swap_request, refuse };
struct DropRule {
  DropAction action = DropAction::none;
  int arg = 0;
  std::string failure;  // the np_status text of a refusal or failure ("" none)
};
struct DropOps {
  bool move_member, seat_move_self, swap_request;
  int host_can_spectate;  // the table's answer (0 without the operation)
};
DropRule drop_rule(const DropSeat& from, const DropSeat& to, bool is_host, const DropOps& ops);

// The BIOS agreement line over the taken player seats ("" when no seat
// holds the host); ok is the colour (success, else warning).
struct BiosLine {
  std::string text;
  bool ok = true;
};
BiosLine bios_line(const LobbySnapshot& snap);

// The P2 memory-card icon of seat 1.
enum class CardColour { accent, text, muted, border };
struct CardIcon {
  bool brought;
  bool clickable;
  CardColour colour;
  std::string tooltip;
};
// allowed: guest_memcard_get (the row's taken flag without it); local: the
// row is the local player's; hovered: the mouse rests on the icon.
CardIcon memcard_icon(const VantleLauncherCNetplayMember& member, bool allowed, bool is_host, bool hovered);

// "Declining seat requests for another %d s." count, at least 1; 0 when
// the window is over.
int decline_seconds_left(double now, double until);

int clamp_delay(int frames);       // 2..20
int clamp_prediction(int frames);  // 2..16

// The two lines of "Swap seats?".
std::string swap_request_text(const char* name);
std::string swap_seat_text(int seat, int spectator_limit, int spectator_base);  // "" for an unknown seat

// "%s%s%s%s" of a plan entry: version, separator, state, tag.
std::string plan_state_text(const NpLobbyPlanEntry& entry, int progress);

// The download arrow in a square of side s centred at (cx, cy).
struct ArrowShape {
  float thickness;
  float shaft[4];  // x0 y0 x1 y1
  float head[6];   // three corners
  float tray[12];  // bottom, left side, right side (x0 y0 x1 y1 each)
};
ArrowShape download_arrow(float cx, float cy, float s);

// The start refusal of a failing mod commit ("Cannot start: %s").
std::string start_refusal(const char* mod_status);

// Whether the local player brings a slot-1 memory card to the match.
bool local_has_card(const LauncherModel* model);

}  // namespace lobby_room
