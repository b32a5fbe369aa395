// The LAN lobby record and its state file, the role flags, the per-seat BIOS
// and memory-card tables, the local BIOS offer and the LAN player id. State:
// the flags, the remote guest's record, the two seat tables, the id text and
// the stepped test clock. Invariants: every record that leaves a read or a
// write has been through zu_np_lan_sync_legacy_names (seat count 2..8, host
// seat in range); the state file is only ever replaced whole (temporary file
// and rename, owner-only), so a second process never reads half of it.
#include "netplay/table/zu_np_lan_state.h"

#include <SDL.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include "config/atomic_file.h"
#include "core/machine/psx_bios_backend.h"
#include "host/startup/bios_check.h"
#include "host/startup/frontend_state.h"
#include "host/platform/psx_paths.h"
#include "netplay/lobby/psx_lobby_client.h"

namespace fs = std::filesystem;

// Stores the lobby record in one of two places and keeps the per-seat tables that go with it. With
// g_lnch_remote_lan set, reads and writes use the record in memory; otherwise they go through the
// text file that zu_np_lan_format_state_text and zu_np_lan_parse_state_text share. Both ways pass
// through zu_np_lan_sync_legacy_names, which repairs ranges and derives the host and peer names
// from the seats. The local player's BIOS and card offers are copied into the row that
// local_seat_for_tables picks, so the role flags and seat must be set before those copies are
// made.
int32_t g_lnch_remote_lan = 0;
// -1 means no seat yet; the table updates for a guest then return without storing anything.
int32_t g_lnch_lan_my_slot = -1;
std::string g_lnch_lan_endpoint;
ZuLanLobbyState g_lnch_remote_lan_state;
// The same starting values are written by zu_np_lan_clear_slot_bios and
// zu_np_lan_reset_slot_bios_table, so change the three together.
ZuLanSlotBios g_lnch_lan_slot_bios[8] = {{0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0},
                                         {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}};
ZuLanSlotMemcard g_lnch_lan_slot_memcard[8] = {};

namespace {

// An empty first byte means the id has not been chosen yet.
char g_lnch_lan_player_id[64];
std::string s_random_path = "/dev/urandom";
bool s_clock_stepped = false;
uint32_t s_clock_ms = 0;

// The state file is a handful of short lines; anything far larger is not ours.
constexpr size_t kStateFileMax = 1u << 20;

// Text with no leading number gives 0, so a missing host seat line reads as seat 0.
int32_t read_int(const std::string& s) { return static_cast<int32_t>(static_cast<uint32_t>(strtol(s.c_str(), nullptr, 10))); }
uint32_t read_uint(const std::string& s) { return static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 10)); }

// Accepts a file that exists and is matched to a BIOS image other than a bundled one. The
// error_code form of exists keeps a bad path from throwing.
bool retail_bios_ok(const fs::path& p) {
  if (p.empty()) return false;
  std::error_code ec;
  if (!fs::exists(p, ec) || ec) return false;
  const PsxBiosBackend* b = bios_backend_for_file(p, nullptr, nullptr);
  return b && b->image && !b->image->bundled;
}

// The host's seat is taken from the record on each call because a swap can move it; a guest uses
// g_lnch_lan_my_slot. An unreadable record gives -1, which callers treat as no row to update.
int local_seat_for_tables() {
  if (g_lnch_hosting_lan) {
    ZuLanLobbyState st;
    if (!zu_np_read_lan_state(&st)) return -1;
    return st.host_slot;
  }
  return g_lnch_lan_my_slot;
}

}  // namespace

// The value is 32 bits wide and wraps after about 49.7 days of milliseconds, so measure intervals
// by unsigned subtraction rather than by comparing times.
uint32_t zu_np_launcher_ms(void) { return s_clock_stepped ? s_clock_ms : static_cast<uint32_t>(SDL_GetTicks64()); }

void zu_np_launcher_clock_test_set(bool stepped, uint32_t ms) {
  s_clock_stepped = stepped;
  s_clock_ms = ms;
}

// The file sits beside the executable, or in the current directory when no executable directory is
// found. Processes that share a lobby must arrive at the same path.
std::string zu_np_lan_file(void) {
  fs::path dir = exe_dir_from_argv(g_lnch_argv0 ? g_lnch_argv0 : "");
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::current_path(ec);
  }
  return (dir / "netplay_lan_lobby.txt").string();
}

// The count is clamped first, then host_slot against it, and only then is host_slot used as an
// index. The host's seat name wins over host_name, which just fills an empty seat. peer_name
// becomes the first named seat that is not the host's: with Ann, Bob and Cy seated and the host in
// seat 1, host_name is Bob and peer_name is Ann.
void zu_np_lan_sync_legacy_names(ZuLanLobbyState& st) {
  if (st.slot_count < 2) st.slot_count = 2;
  if (st.slot_count > 8) st.slot_count = 8;
  if (st.host_slot < 0 || st.host_slot >= st.slot_count) st.host_slot = 0;
  std::string& host_seat = st.slot_names[st.host_slot];
  if (!host_seat.empty())
    st.host_name = host_seat;
  else if (!st.host_name.empty())
    host_seat = st.host_name;
  st.peer_name.clear();
  for (int i = 0; i < st.slot_count; ++i) {
    if (i == st.host_slot || st.slot_names[i].empty()) continue;
    st.peer_name = st.slot_names[i];
    break;
  }
}

// Reads lines in the order zu_np_lan_format_state_text writes them, so a change to one needs the
// same change in the other. The result is false when the endpoint is empty, although the record
// has been filled by then.
bool zu_np_lan_parse_state_text(const std::string& text, ZuLanLobbyState* st) {
  size_t pos = 0;
  // One line per call, without its LF (a CR stays); false at the end.
  auto next = [&](std::string& out) {
    if (pos >= text.size()) return false;
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    out.assign(text, pos, lf - pos);
    pos = lf + 1;
    return true;
  };
  std::string started, host_slot, session;
  std::string* fields[9] = {&st->lobby_name, &st->game, &st->endpoint, &st->host_name, &st->peer_name,
                            &started,        &host_slot, &st->password, &session};
  for (std::string* f : fields)
    if (!next(*f)) break;
  st->started = started == "1";
  st->host_slot = read_int(host_slot);
  if (st->host_slot < 0) st->host_slot = 0;
  st->session_id = 1;
  // A missing, unreadable or zero session id becomes 1, so a parsed record does not carry 0.
  if (!session.empty() && read_uint(session) != 0) st->session_id = read_uint(session);
  st->slot_count = 2;
  for (int i = 0; i < 8; ++i) {
    st->slot_names[i].clear();
    st->slot_ids[i].clear();
  }
  std::string line;
  if (!next(line)) {
    // Nine-line form of the two-seat lobby.
    const int host = st->host_slot == 1 ? 1 : 0;
    // With host_slot 1, host Ann goes to seat 1 and peer Bob to seat 0. The ids stay empty, as
    // this form has none.
    st->slot_names[host] = st->host_name;
    st->slot_names[1 - host] = st->peer_name;
  } else {
    const int32_t n = read_int(line);
    // A count outside 2 to 8 leaves the 2 set above, which keeps both loops below inside the eight
    // seats.
    if (n >= 2 && n <= 8) st->slot_count = n;
    // The whole block of names comes before the block of ids, each one line per seat. Empty lines
    // count, since they hold the place of vacant seats.
    for (int i = 0; i < st->slot_count; ++i)
      if (!next(st->slot_names[i])) break;
    for (int i = 0; i < st->slot_count; ++i)
      if (!next(st->slot_ids[i])) break;
  }
  zu_np_lan_sync_legacy_names(*st);
  return !st->endpoint.empty();
}

std::string zu_np_lan_format_state_text(const ZuLanLobbyState& in) {
  ZuLanLobbyState st = in;
  zu_np_lan_sync_legacy_names(st);
  std::string t;
  for (const std::string* f : {&st.lobby_name, &st.game, &st.endpoint, &st.host_name, &st.peer_name}) {
    t += *f;
    t += '\n';
  }
  t += st.started ? "1\n" : "0\n";
  t += std::to_string(st.host_slot) + "\n";
  t += st.password + "\n";
  t += std::to_string(st.session_id == 0 ? 1u : st.session_id) + "\n";
  t += std::to_string(st.slot_count) + "\n";
  const int n = st.slot_count < 8 ? st.slot_count : 8;
  for (int i = 0; i < n; ++i) t += st.slot_names[i] + "\n";
  for (int i = 0; i < n; ++i) t += st.slot_ids[i] + "\n";
  return t;
}

// A remote guest gets a copy of the record in memory and does not touch the file. An empty
// endpoint counts as no lobby in both cases.
bool zu_np_read_lan_state(ZuLanLobbyState* st) {
  if (!st) return false;
  if (g_lnch_remote_lan) {
    *st = g_lnch_remote_lan_state;
    zu_np_lan_sync_legacy_names(*st);
    return !st->endpoint.empty();
  }
  std::string text;
  if (!TarnwheelV4::read_small_file(zu_np_lan_file(), text, kStateFileMax)) return false;
  return zu_np_lan_parse_state_text(text, st);
}

bool zu_np_write_lan_state(const ZuLanLobbyState& state) {
  if (g_lnch_remote_lan) {
    ZuLanLobbyState copy = state;
    zu_np_lan_sync_legacy_names(copy);
    g_lnch_remote_lan_state = std::move(copy);
    return true;
  }
  // Mode 0600 matters because the text contains the lobby password.
  return TarnwheelV4::write_file_atomically(zu_np_lan_file(), zu_np_lan_format_state_text(state), nullptr, 0600);
}

int zu_np_lan_launch_state(ZuLanLaunchState* out) {
  ZuLanLobbyState st;
  if (!out || !zu_np_read_lan_state(&st)) return 0;
  *out = ZuLanLaunchState{};
  out->started = st.started ? 1 : 0;
  // Session ids above 0x7FFFFFFF come out negative here; the bits are kept, so equality tests
  // between converted ids still work.
  out->session_id = static_cast<int32_t>(st.session_id);
  out->host_slot = st.host_slot;
  out->slot_count = st.slot_count;
  // An id without a name also counts as seated, which is wider than the name test used by
  // zu_np_lan_named_seats.
  for (int i = 0; i < st.slot_count && i < 8; ++i)
    out->seated[i] = !st.slot_names[i].empty() || !st.slot_ids[i].empty() ? 1 : 0;
  snprintf(out->endpoint, sizeof out->endpoint, "%s", st.endpoint.c_str());
  return 1;
}

void zu_np_lan_clear_slot_bios(int seat) {
  if (seat < 0 || seat > 7) return;
  g_lnch_lan_slot_bios[seat] = ZuLanSlotBios{0, 1, 1, 0};
  g_lnch_lan_slot_memcard[seat] = ZuLanSlotMemcard{};
}

// Flags are reduced to 0 or 1. can_scph1001 has to be stored before can_openbios, which is derived
// from it: an offer of neither image is kept as OpenBIOS only.
void zu_np_lan_store_slot_bios(int seat, int prefer_openbios, int can_openbios, int can_scph1001) {
  if (seat < 0 || seat > 7) return;
  ZuLanSlotBios& e = g_lnch_lan_slot_bios[seat];
  e.known = 1;
  e.prefer_openbios = prefer_openbios ? 1 : 0;
  e.can_scph1001 = can_scph1001 ? 1 : 0;
  // A seat offering neither image can still run the open BIOS.
  e.can_openbios = can_openbios || !e.can_scph1001 ? 1 : 0;
}

void zu_np_lan_reset_slot_bios_table(void) {
  for (ZuLanSlotBios& e : g_lnch_lan_slot_bios) e = ZuLanSlotBios{0, 1, 1, 0};
}

void zu_np_lan_sync_local_slot_memcard(void) {
  const int seat = local_seat_for_tables();
  // Without a known card offer the row keeps its earlier contents.
  if (seat < 0 || seat > 7 || !g_lnch_memcard_offer.known) return;
  g_lnch_lan_slot_memcard[seat] = ZuLanSlotMemcard{1, g_lnch_memcard_offer.has_card ? 1 : 0,
                                                   g_lnch_memcard_offer.share ? 1 : 0};
}

void zu_np_refresh_bios_offer(const char* bios) {
  const char* argv0 = g_lnch_argv0 ? g_lnch_argv0 : "";
  PsxLobbyBiosOffer o{1, 0, 0, 0};
  o.can_openbios = s_openbios_allowed && psx_bios_bundled() ? 1 : 0;
  const bool named = bios && bios[0];
  const fs::path chosen = named ? resolve_bios_path(bios, argv0) : fs::path();
  const fs::path saved = read_cached_path(argv0, "bios.cfg");
  // Ability looks at the given path, then the saved one, and searches near the program just when
  // OpenBIOS is not allowed.
  const bool retail = (named && retail_bios_ok(chosen)) || retail_bios_ok(saved) ||
                      (!s_openbios_allowed && retail_bios_ok(discover_retail_bios_near(argv0)));
  if (retail) o.can_scph1001 = psx_bios_has_selectable() ? 1 : 0;
  o.prefer_openbios = 1;
  // Preference looks at one path: the given one, or the saved one if none was given. With an
  // unusable given path and a good saved one, retail can be offered while OpenBIOS stays
  // preferred.
  if (retail_bios_ok(named ? chosen : saved)) o.prefer_openbios = 0;
  // A player who can offer just the retail image must not ask for OpenBIOS, for instance when the
  // image was found by the search above.
  if (!o.can_openbios && o.can_scph1001) o.prefer_openbios = 0;
  psx_lobby_set_bios_offer(&o);
}

void zu_np_lan_sync_local_slot_bios(void) {
  // With no path given, the one saved in bios.cfg decides the offer.
  zu_np_refresh_bios_offer(nullptr);
  const PsxLobbyBiosOffer* o = psx_lobby_bios_offer();
  const int seat = local_seat_for_tables();
  if (seat < 0 || seat > 7 || !o || !o->valid) return;
  ZuLanSlotBios& e = g_lnch_lan_slot_bios[seat];
  e.known = 1;
  e.prefer_openbios = o->prefer_openbios ? 1 : 0;
  e.can_openbios = o->can_openbios ? 1 : 0;
  e.can_scph1001 = o->can_scph1001 ? 1 : 0;
  // Same rule as in zu_np_lan_store_slot_bios: a known row offers at least one image.
  if (!e.can_openbios && !e.can_scph1001) e.can_openbios = 1;
}

void zu_np_lan_atexit_cleanup(void) {
  // A process that is not hosting leaves the file alone. Clearing the flag at the end makes a
  // second call do nothing.
  if (!g_lnch_hosting_lan) return;
  std::error_code ec;
  fs::remove(zu_np_lan_file(), ec);
  g_lnch_hosting_lan = 0;
}

// The first choice is kept until the test reset, so the id stays stable for seat lookups even if a
// lobby id turns up later. The order is the lobby's id, then 16 random bytes, then a mixed seed.
const char* zu_np_lan_local_player_id(void) {
  if (g_lnch_lan_player_id[0]) return g_lnch_lan_player_id;
  const char* lobby = psx_lobby_player_id();
  if (lobby && lobby[0]) {
    snprintf(g_lnch_lan_player_id, sizeof g_lnch_lan_player_id, "%s", lobby);
    return g_lnch_lan_player_id;
  }
  unsigned char b[16];
  size_t got = 0;
  if (FILE* f = fopen(s_random_path.c_str(), "rb")) {
    got = fread(b, 1, sizeof b, f);
    fclose(f);
  }
  // A short read counts as a failure, and the 16 bytes are then made anew from the clock, an
  // address and the performance counter.
  if (got < sizeof b) {
    uint64_t s = (static_cast<uint64_t>(zu_np_launcher_ms()) ^
                  (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(g_lnch_lan_player_id)) << 32)) ^
                 (static_cast<uint64_t>(SDL_GetPerformanceCounter()) << 17);
    for (unsigned char& c : b) {
      s = s * 6364136223846793005ull + 1;
      // The top byte is taken because the low bits of such a multiply-and-add generator repeat
      // quickly.
      c = static_cast<unsigned char>(s >> 56);
    }
  }
  // Sixteen bytes make 32 hex digits and 4 dashes, 36 characters, which fit the 64-byte buffer.
  snprintf(g_lnch_lan_player_id, sizeof g_lnch_lan_player_id,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4],
           b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return g_lnch_lan_player_id;
}

// Forgets the chosen id so that the next request picks again; a null path restores the default
// source.
void zu_np_lan_test_reset_player_id(const char* random_path) {
  g_lnch_lan_player_id[0] = 0;
  s_random_path = random_path ? random_path : "/dev/urandom";
}
