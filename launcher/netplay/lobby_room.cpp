// The lobby room's rules: the frame's snapshot of seats and spectators, the
// drop rule of the seat tables, the BIOS agreement line, the P2 memory-card
// icon, the settings clamps, the swap dialog's texts, the plan entry's
// state text, the download arrow's shape, and the start of the match.
// State owned: the moment until which seat-swap requests are declined (UI
// clock seconds, 0 at start), the clock itself (ImGui's time unless a test
// replaces it) and whether the host's match settings were read for this
// lobby. UI thread only.
#include "launcher/netplay/lobby_room.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <imgui.h>

#include "launcher/theme/launcher_i18n.h"

bool g_lobby_settings_synced = false;

namespace {

const char* tr(const char* s) { return launcher_i18n_text(s); }

double s_swap_decline_until = 0.0;
double (*s_clock)() = nullptr;

// The format is usually a translated text, so a translation has to keep exactly one %s. A result
// longer than 511 bytes is cut to fit the buffer.
std::string fmt(const char* f, const char* a) {
  char b[512];
  snprintf(b, sizeof b, f, a);
  return b;
}
// Takes a %s and then a %d. A translation must keep that order, because the arguments are passed
// by position.
std::string fmt_sd(const char* f, const char* s, int d) {
  char b[512];
  snprintf(b, sizeof b, f, s, d);
  return b;
}

// Member texts come from the network: make sure each ends inside its array.
void terminate(VantleLauncherCNetplayMember& m) {
  m.display_name[sizeof m.display_name - 1] = '\0';
  m.account[sizeof m.account - 1] = '\0';
  m.country[sizeof m.country - 1] = '\0';
}

// bios_line appends this to each of its three texts; the leading line feed puts the note on a line
// of its own.
const char* const kSaveStateNote = "\nNote: Save states are not cross compatible with SCPH1001 and OpenBIOS sessions";

}  // namespace

namespace lobby_room {

double swap_decline_until() { return s_swap_decline_until; }
void set_swap_decline_until(double t) { s_swap_decline_until = t; }
void set_clock(double (*now_fn)()) { s_clock = now_fn; }
// Without a replacement clock or an ImGui context the time is 0.0. With the initial deadline of
// 0.0 that counts as "not declining", because decline_seconds_left needs the time to be strictly
// below the deadline.
double now() {
  if (s_clock) return s_clock();
  return ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0;
}

// Only decides; the caller carries out the action. The cases go from special to general, and the
// first match wins: someone else's row, the host and the spectator table, a spectator dropped on
// the host, a free seat, a taken seat. The failure text is filled in even when an operation is
// chosen, so the caller has it ready if that operation fails.
DropRule drop_rule(const DropSeat& from, const DropSeat& to, bool is_host, const DropOps& ops) {
  DropRule r;
  // Dropping a row on itself or dragging an empty row yields "none" with no text.
  if (from.seat == to.seat || !from.member) return r;
  const char* from_name = from.member->display_name;
  const bool own = from.member->is_local != 0;
  if (!own) {
    // Another member's row moves only when the local user is the host and the table offers
    // move_member; otherwise the drop does nothing and gives no message.
    if (is_host && ops.move_member) {
      r.action = DropAction::move_member, r.arg = to.seat;
      char b[512];
      snprintf(b, sizeof b, tr("Could not move %s to %s%d."), from_name, to.prefix, to.number);
      r.failure = b;
    }
    return r;
  }
  const char* refuse_host = tr("This room cannot run the match with the host in the spectator table.");
  // From here on the dragged row is the local player's, so is_host means the local user hosts.
  // This covers the host entering, leaving or moving within the spectator table.
  if (from.member->is_host && (from.spectator || to.spectator)) {
    if (ops.host_can_spectate == 1 && ops.move_member) {
      char b[512];
      snprintf(b, sizeof b, tr("Could not move %s to %s%d."), from_name, to.prefix, to.number);
      r.action = DropAction::move_member, r.arg = to.seat, r.failure = b;
      return r;
    }
    // Only entering the spectator table is refused. A host who already sits there and drops on a
    // player seat falls through to the ordinary rules below.
    if (ops.host_can_spectate != 1 && to.spectator) {
      r.action = DropAction::refuse, r.failure = refuse_host;
      return r;
    }
  }
  // Swapping a spectator with the host would seat the host in the spectator table, so it needs the
  // same host_can_spectate answer of 1 as a direct move.
  const bool onto_host = to.taken && to.member && to.member->is_host;
  if (!from.member->is_host && from.spectator && onto_host && ops.host_can_spectate != 1) {
    r.action = DropAction::refuse, r.failure = refuse_host;
    return r;
  }
  if (!to.taken) {
    // One text serves both outcomes: it is shown at once when seat_move_self is missing, or later
    // when the host turns the move down.
    r.failure = fmt_sd(tr("Could not move to %s%d (seat refused by the host)."), to.prefix, to.number);
    r.action = ops.seat_move_self ? DropAction::seat_move_self : DropAction::refuse;
    r.arg = to.seat;
    return r;
  }
  // A taken seat needs its occupant's consent, so the drop becomes a request. Without that
  // operation, a drop involving the spectator table is refused with, for example, "S2 is taken.",
  // while one between two player seats stays "none".
  if (ops.swap_request) {
    r.action = DropAction::swap_request, r.arg = to.seat;
    r.failure = fmt(tr("Could not ask %s to swap seats."), to.member ? to.member->display_name : "");
  } else if (from.spectator || to.spectator) {
    r.action = DropAction::refuse;
    r.failure = fmt_sd(tr("%s%d is taken."), to.prefix, to.number);
  }
  return r;
}

// Walks the taken player seats once, gathering the host's preference and whether everyone can use
// SCPH1001. The host's choice of OpenBIOS is tested first, so it wins even when all could use the
// proprietary one. If the host does not prefer OpenBIOS and one guest lacks SCPH1001, the third
// text is used and ok turns false.
BiosLine bios_line(const LobbySnapshot& s) {
  BiosLine l;
  bool openbios = false, all_can = true, host_seen = false;
  const int n = std::min(std::max(s.seat_count, 0), 8);
  for (int i = 0; i < n; ++i) {
    if (!s.seat_taken[i]) continue;
    const VantleLauncherCNetplayMember& m = s.seats[i];
    if (m.is_host) {
      host_seen = true;
      // A host whose offer is unknown counts as having chosen OpenBIOS.
      openbios = m.bios_offer_known ? m.prefer_openbios != 0 : true;
    }
    if (!m.bios_offer_known || !m.can_scph1001) all_can = false;
  }
  if (!host_seen) return l;
  if (openbios)
    l.text = std::string(tr("Host has selected OpenBIOS for this session.")) + kSaveStateNote;
  else if (all_can)
    l.text = std::string(tr("All users agree on proprietary BIOS SCPH1001.bin for this session.")) + kSaveStateNote;
  else {
    l.text = std::string(tr("1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead.")) +
             kSaveStateNote;
    l.ok = false;
  }
  return l;
}

// The click state is settled before the colour and the tooltip, because both depend on it.
CardIcon memcard_icon(const VantleLauncherCNetplayMember& m, bool allowed, bool is_host, bool hovered) {
  CardIcon c{};
  const bool local = m.is_local != 0;
  // All four conditions must hold: the offer is known, a card exists, the host allows guest cards
  // and the player shares theirs.
  c.brought = m.memcard_offer_known && m.has_card && allowed && m.share;
  if (local)
    c.clickable = m.has_card != 0;
  else
    c.clickable = is_host && (!allowed || m.share);
  if (c.brought)
    c.colour = CardColour::accent;
  else if (m.has_card || (m.memcard_offer_known && !allowed))
    c.colour = hovered && c.clickable ? CardColour::text : CardColour::muted;
  else
    c.colour = CardColour::border;
  const char* name = m.display_name;
  char b[768];
  // The branches mirror the conditions of brought, so the tooltip names the first reason that
  // applies: turned off by the host, offer unknown, card not shared, then no card at all.
  if (c.brought) {
    snprintf(b, sizeof b,
             tr("P2's memory card is in: %s brings their slot-1 card and it becomes\nslot 2 for everyone this match. "
                "The host's slot-2 card is not used.%s"),
             name, c.clickable ? tr("\nClick to turn it off.") : "");
  } else if (!allowed) {
    if (m.memcard_offer_known)
      snprintf(b, sizeof b,
               tr("Guest memory cards are turned off by the host \xE2\x80\x94 the match uses the\nhost's slot choices "
                  "only.%s"),
               is_host ? tr("\nClick to allow P2's card.") : "");
    else
      snprintf(b, sizeof b, tr("%s's launcher cannot bring a memory card (older build)."), name);
  } else if (!m.memcard_offer_known) {
    snprintf(b, sizeof b, tr("%s's launcher cannot bring a memory card (older build)."), name);
  } else if (m.has_card) {
    if (local)
      snprintf(b, sizeof b, "%s",
               tr("Bring your memory card: your slot-1 card becomes slot 2 for\neveryone this match (needed for games "
                  "like Vireloft! where each\nplayer duels from their own card). Click to turn it on."));
    else
      snprintf(b, sizeof b, tr("%s has a memory card but has not offered it. Only %s can turn\nthat on."), name, name);
  } else if (local) {
    snprintf(b, sizeof b, "%s",
             tr("No memory card enabled in your slot 1. Enable one on the\ndashboard to bring it to the match."));
  } else {
    snprintf(b, sizeof b, tr("%s has no slot-1 memory card to bring."), name);
  }
  c.tooltip = b;
  return c;
}

// Rounds up by cutting the fraction and adding one: 9.4 s left shows 10, and 0.3 s left shows 1.
// The negated test also returns 0 when either time is NaN, and the cap keeps a huge difference
// from overflowing the int conversion.
int decline_seconds_left(double t, double until) {
  if (!(t < until)) return 0;
  const double left = until - t;
  return left > 1e6 ? 1000000 : static_cast<int>(left) + 1;
}

int clamp_delay(int f) { return std::min(std::max(f, 2), 20); }
int clamp_prediction(int f) { return std::min(std::max(f, 2), 16); }

std::string swap_request_text(const char* name) {
  return fmt(tr("%s wants to swap seats with you."), name && name[0] ? name : tr("Another player"));
}

// Seats from base upwards are spectator seats when the limit is positive. With base 4 and limit 2,
// seat 5 reads S2 and seat 1 reads P2; with limit 0 each seat reads as a player seat.
std::string swap_seat_text(int seat, int limit, int base) {
  if (seat < 0) return "";
  char b[256];
  if (limit <= 0 || seat < base)
    snprintf(b, sizeof b, tr("They are in P%d; you would move there."), seat + 1);
  else
    snprintf(b, sizeof b, tr("They are watching from S%d; you would move there and they would take your seat."),
             seat - base + 1);
  return b;
}

// A failed download outranks the host's status text, which outranks "not installed". An installed
// entry with no status shows only its version, plus the tag if it is built in.
std::string plan_state_text(const NpLobbyPlanEntry& e, int progress) {
  std::string state;
  if (progress == -2)
    state = tr("download failed");
  else if (e.status[0])
    state.assign(e.status, strnlen(e.status, sizeof e.status));
  else if (!e.installed)
    state = tr("not installed");
  std::string out(e.version, strnlen(e.version, sizeof e.version));
  if (!state.empty()) out += "  \xE2\x80\x94 " + state;
  if (e.builtin) out += tr("  [built-in]");
  return out;
}

// The offsets are fractions of s, with y growing downwards. For s = 100 centred at (0, 0) the line
// is 9 thick, the shaft runs from y -30 to 10.5, the head from 1.5 to its tip at 18.6, and the
// tray lies at 24. The shaft ends inside the head, leaving no gap. Below s of about 11 the
// thickness stays at 1.
ArrowShape download_arrow(float cx, float cy, float s) {
  ArrowShape a{};
  a.thickness = std::max(0.09f * s, 1.0f);
  const float sh[4] = {cx, cy - 0.3f * s, cx, cy + 0.105f * s};
  const float hd[6] = {cx - 0.24f * s, cy + 0.015f * s, cx + 0.24f * s, cy + 0.015f * s, cx, cy + 0.186f * s};
  const float l = cx - 0.324f * s, r = cx + 0.324f * s, b = cy + 0.24f * s, t = cy + 0.126f * s;
  const float tr4[12] = {l, b, r, b, l, b, l, t, r, b, r, t};
  // The sizes come from the local arrays, so their lengths must stay equal to those of the
  // ArrowShape fields.
  memcpy(a.shaft, sh, sizeof sh);
  memcpy(a.head, hd, sizeof hd);
  memcpy(a.tray, tr4, sizeof tr4);
  return a;
}

std::string start_refusal(const char* mod_status) {
  return fmt(tr("Cannot start: %s"), mod_status && mod_status[0]
                                          ? mod_status
                                          : tr("this lobby's mods could not be applied on this machine."));
}

// An enabled slot counts as holding a card unless a path is set and the file has been checked and
// found invalid; a card not yet checked gets the benefit of the doubt. The model must not be null.
bool local_has_card(const LauncherModel* m) {
  if (!m->settings.memcard_enabled[0]) return false;
  return m->settings.memcard_path[0][0] == '\0' || !m->memcard_known[0] || m->memcard_valid[0];
}

}  // namespace lobby_room

extern "C" {

void np_clear_lobby_synced(void) { g_lobby_settings_synced = false; }

// Clearing the snapshot first means a null model or table leaves an empty room rather than old
// data. Apart from filling the snapshot, it also writes np_seat_count to the model.
void np_lobby_snapshot(LauncherModel* m, const VantleLauncherCNetplayCallbacks* cb, LobbySnapshot* s) {
  if (!s) return;
  memset(s, 0, sizeof *s);
  if (!m || !cb) return;
  void* c = cb->ctx;
  s->is_host = cb->is_host && cb->is_host(c) != 0;
  const int count = cb->member_count ? std::max(cb->member_count(c), 0) : 0;
  s->member_count = count;
  int seats = 0;
  const int max_slots = cb->lobby_max_slots ? cb->lobby_max_slots(c) : 0;
  if (max_slots > 1) {
    // The model keeps the full slot count while the snapshot stops at its eight seats: 12 slots
    // store 12 but give 8 seats. Later calls fall back on the stored number when the table reports
    // no more than one slot.
    m->np_seat_count = max_slots;
    seats = std::min(max_slots, 8);
  } else if (m->np_seat_count >= 1) {
    seats = m->np_seat_count == 1 ? 2 : std::min(m->np_seat_count, 8);
  } else {
    seats = std::min(std::max(static_cast<int>(m->player_count), 2), 8);
  }
  s->seat_count = seats;
  if (cb->lobby_allow_spectators && cb->lobby_allow_spectators(c)) {
    const int lim = cb->lobby_max_spectators ? cb->lobby_max_spectators(c) : 0;
    s->spectator_limit = std::min(std::max(lim, 0), 4);
    s->spectator_base = cb->spectator_slot ? cb->spectator_slot(c, 0) : seats;
    // A base below 1 would leave no room for player seats, so spectators are switched off.
    if (s->spectator_base < 1) s->spectator_limit = 0;
  }
  for (int i = 0; i < count && cb->member_get; ++i) {
    VantleLauncherCNetplayMember r;
    memset(&r, 0, sizeof r);
    if (!cb->member_get(c, i, &r)) continue;
    terminate(r);
    const bool named = r.display_name[0] != '\0';
    if (r.is_spectator) {
      // The seat number comes from the network; subtracting in 64 bits keeps an extreme value from
      // overflowing before the range check. With base 4, seat 5 lands in spectator row 1.
      const long long k = static_cast<long long>(r.seat) - s->spectator_base;
      if (s->spectator_limit > 0 && k >= 0 && k < s->spectator_limit) {
        s->spectators[k] = r;
        // A member without a name is stored, but the seat still counts as free. The same holds for
        // player seats below.
        s->spectator_taken[k] = named;
      }
    } else if (r.seat >= 0 && r.seat < 8) {
      s->seats[r.seat] = r;
      s->seat_taken[r.seat] = named;
    }
  }
  std::string names;
  for (int i = 0; i < seats; ++i) {
    if (!s->seat_taken[i]) continue;
    ++s->seated;
    // The host is never counted as waiting, ready or not.
    if (!s->seats[i].ready && !s->seats[i].is_host) {
      ++s->waiting_count;
      if (!names.empty()) names += ", ";
      names += s->seats[i].display_name;
    }
  }
  // A long list of names is cut to the field, while waiting_count stays exact.
  snprintf(s->waiting_names, sizeof s->waiting_names, "%s", names.c_str());
  // Only rooms with more than three seats can be link lobbies; lobby kind 1 settles it, and
  // otherwise the table is asked.
  if (seats > 3) {
    if (cb->lobby_kind_get && cb->lobby_kind_get(c) == 1)
      s->link_lobby = true;
    else
      s->link_lobby = cb->link_lobby_available && cb->link_lobby_available(c) != 0;
  }
  s->mods_missing = cb->lobby_mods_missing ? cb->lobby_mods_missing(c) : 0;
}

// Nothing changes until the table delivers a valid launch. Mods are committed before the launch is
// stored, so a failed commit leaves the launcher open with no exit requested.
void np_try_launch(LauncherModel* m) {
  if (!m || !m->netplay_available || !m->netplay || !m->netplay->fill_launch) return;
  const VantleLauncherCNetplayCallbacks* cb = m->netplay;
  VantleLauncherCNetplayLaunch launch;
  memset(&launch, 0, sizeof launch);
  if (!cb->fill_launch(cb->ctx, &launch) || !launch.valid) return;
  const VantleLauncherCModProvider* p = m->mod_provider;
  if (p && p->commit_netplay && !p->commit_netplay(p->ctx, launcher_model_rom_path(m))) {
    const char* e = p->error ? p->error(p->ctx) : nullptr;
    // Filled before np_status, because start_refusal builds its message from it.
    snprintf(m->mod_status, sizeof m->mod_status, "%s", e && e[0] ? e : tr("The mod operation failed."));
    snprintf(m->np_status, sizeof m->np_status, "%s", lobby_room::start_refusal(m->mod_status).c_str());
    return;
  }
  // The exit request comes last, once the launch data is in the settings and the pending mark has
  // been cleared.
  m->settings.netplay_launch = launch;
  if (cb->clear_launch_pending) cb->clear_launch_pending(cb->ctx);
  m->exit_request = 1;
}

}  // extern "C"
