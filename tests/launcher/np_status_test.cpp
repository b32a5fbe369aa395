// Lobby error codes into the netplay pages' lines, and the host's address
// list, over a callback table of test functions that record what they were
// asked.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "launcher/online/np_status.h"
#include "tests/launcher/model_fixtures.h"

namespace {

// Runs lobby error codes and local addresses through the launcher's netplay code and compares what
// lands in the model. A test fills a Fake, builds a callback table whose ctx points at it, and
// calls np_ingest_last_error or np_refresh_host_ip; the callbacks answer from the Fake and count
// their calls there. The checks then read the model's texts and flags beside those counts. Table
// and model hold plain pointers, so the Fake must stay alive while its table is in use, and the
// table while a model points at it.
struct Fake {
  const char* code = nullptr;
  const char* automatch = nullptr;
  int acks = 0;
  std::vector<std::pair<std::string, std::string>> addresses;
  int asked = 0;  // local_address_get calls
  const char* local = nullptr;
};

// The callbacks are captureless lambdas, as plain C function pointers require, so their state has
// to arrive through ctx.
Fake* fake(void* ctx) { return static_cast<Fake*>(ctx); }

// The table borrows f. Value initialization leaves the callbacks not assigned here null.
VantleLauncherCNetplayCallbacks table(Fake* f) {
  VantleLauncherCNetplayCallbacks cb{};
  cb.ctx = f;
  cb.last_error = [](void* c) { return fake(c)->code; };
  // Clearing also drops the code, so a second ingest finds nothing; the count shows whether a code
  // was acknowledged or merely read.
  cb.clear_last_error = [](void* c) {
    ++fake(c)->acks;
    fake(c)->code = nullptr;
  };
  cb.automatch_error = [](void* c) { return fake(c)->automatch; };
  cb.local_address_get = [](void* c, int i, VantleLauncherCNetplayLocalAddress* out) {
    Fake* f = fake(c);
    // Counted before the range check, so the failing call that ends the list counts too: two
    // addresses read to the end make three calls.
    ++f->asked;
    if (i < 0 || static_cast<size_t>(i) >= f->addresses.size()) return 0;
    // Texts filled to the last byte: the reader must end them itself.
    memset(out, 'x', sizeof *out);
    // The copy takes the terminator along and has no bound of its own, so a test's text must fit
    // the field with one byte to spare.
    memcpy(out->address, f->addresses[i].first.c_str(), f->addresses[i].first.size() + 1);
    memcpy(out->interface_name, f->addresses[i].second.c_str(), f->addresses[i].second.size() + 1);
    return 1;
  };
  cb.local_ip = [](void* c, char* buf, size_t size) {
    // A null local makes this callback report failure, which is how a test says there is no
    // fallback address.
    const char* ip = fake(c)->local;
    if (!ip) return 0;
    snprintf(buf, size, "%s", ip);
    return 1;
  };
  return cb;
}

}  // namespace

// Each table row gets its own model and Fake, so no status or count leaks between rows. The later
// part keeps one model and one Fake on purpose, and its acknowledgements add up.
TEST(NetplayStatus, EveryCodeBecomesItsLineOnce) {
  const struct {
    const char* code;
    const char* status;
  } rows[] = {
      {"password_invalid", "That password can't be used. Use a shorter one without control characters."},
      {"need_players", "Need two players before starting."},
      {"missing_endpoints", "Peer connection info missing \xE2\x80\x94 have guests rejoin, then retry Play."},
      {"relay_unavailable",
       "Lobby UDP SFU is unavailable. Fix INPUT_RELAY_* on the lobby server (online matches require it)."},
      {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
      {"not_host", "Only the host can start the match."},
      {"not_all_ready", "Lobby server is outdated (ready gate). Retry Play, or redeploy vantle-net-server main."},
      {"connect_timeout_ice",
       "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
      {"connect_timeout_lan",
       "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
      {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
      {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
      {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
      {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
      {"version_mismatch", "Game version does not match the lobby."},
      {"game_mismatch", "This lobby is for a different game."},
      {"peer_needs_mods",
       "Cannot start yet: a player is missing mods this lobby uses. Open Mods to see who, or turn the mod off."},
      {"need_mods", "This lobby needs mods you do not have. Open Mods to see which, install them, then join again."},
      {"mod_offer_too_large", "Too many mods installed to announce to the lobby. Remove some and try again."},
      {"cooldown", "Matchmaking: Cooldown For Declining"},
      {"Need_Players", "Lobby error: Need_Players"},  // codes compare exactly
      {"weird code", "Lobby error: weird code"},
  };
  for (const auto& r : rows) {
    lm_test::Model m;
    Fake f;
    f.code = r.code;
    const VantleLauncherCNetplayCallbacks cb = table(&f);
    np_ingest_last_error(m.get(), &cb);
    np_ingest_last_error(m.get(), &cb);  // acknowledged: nothing left
    EXPECT_STREQ(m->np_status, r.status) << r.code;
    // Exactly one covers both calls: the first acknowledged the code, the second found it null and
    // acknowledged nothing.
    EXPECT_EQ(f.acks, 1) << r.code;
    EXPECT_EQ(m->np_name_modal_open + m->np_host_modal_open, 0) << r.code;
  }

  // The two dialogs' codes reopen their dialog instead.
  lm_test::Model m;
  Fake f;
  const VantleLauncherCNetplayCallbacks cb = table(&f);
  // A name is stored beforehand so that its removal by the rejection can be seen.
  snprintf(m->settings.netplay_name, sizeof m->settings.netplay_name, "Bad Name");
  f.code = "name_rejected";
  np_ingest_last_error(m.get(), &cb);
  EXPECT_STREQ(m->settings.netplay_name, "");
  EXPECT_STREQ(m->np_name_error, "That name can't be used. Please pick another one.");
  EXPECT_EQ(m->np_name_modal_open, 1);
  EXPECT_EQ(m->np_name_prompted, 1);
  f.code = "lobby_name_rejected";
  np_ingest_last_error(m.get(), &cb);
  EXPECT_EQ(m->np_host_modal_open, 1);
  EXPECT_STREQ(m->np_host_error, "That lobby name can't be used. Please rename the lobby.");
  // Neither rejection writes the status line; the messages went to the dialogs' own error texts,
  // yet both codes were acknowledged.
  EXPECT_STREQ(m->np_status, "");
  EXPECT_EQ(f.acks, 2);

  // Cooldown with the matchmaker's reason; a code too long for the line is
  // cut, not dropped.
  f.code = "cooldown";
  // With a reason present, it follows "Matchmaking: " in place of the fixed cooldown text tested
  // in the rows above.
  f.automatch = "declined twice";
  np_ingest_last_error(m.get(), &cb);
  EXPECT_STREQ(m->np_status, "Matchmaking: declined twice");
  const std::string long_code(300, 'q');
  f.code = long_code.c_str();
  np_ingest_last_error(m.get(), &cb);
  // The prefix takes 13 of the 159 characters the line keeps, which leaves room for 146 of the 300
  // q's.
  EXPECT_EQ(std::string(m->np_status), "Lobby error: " + std::string(159 - 13, 'q'));

  // Nothing to say: nothing acknowledged.
  const int acks = f.acks;
  // The cast gives both list elements the type const char*, without which the list's type could
  // not be deduced.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    f.code = none;
    np_ingest_last_error(m.get(), &cb);
  }
  EXPECT_EQ(f.acks, acks);
  // A null model or a null table must be tolerated. The code is still "" here, so these two calls
  // test little beyond returning normally.
  np_ingest_last_error(nullptr, &cb);
  np_ingest_last_error(m.get(), nullptr);
  VantleLauncherCNetplayCallbacks no_reader = cb;
  no_reader.last_error = nullptr;
  // A real code is pending and clear_last_error is still set, so an acknowledgement made without a
  // reader would show in the count.
  f.code = "need_players";
  np_ingest_last_error(m.get(), &no_reader);
  EXPECT_EQ(f.acks, acks);
}

// Each case refreshes a new model once and checks the number of addresses kept, the one chosen and
// how many were requested.
TEST(NetplayStatus, HostAddressList) {
  using Addresses = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* what;
    Addresses addresses;
    const char* local_ip;
    const char* host_ip_before;
    int count;
    const char* chosen;
    // Includes the call that finds the end: the first case has four entries and so five calls,
    // though only two are kept. With nine entries the refresh stops after eight calls, so there is
    // no failing one.
    int asked;
  } cases[] = {
      {"repeats and blanks dropped",
       {{"10.0.0.2", "eth0"}, {"10.0.0.2", "eth0:1"}, {"", "lo"}, {"192.168.1.5", "wlan0"}}, nullptr, "", 2,
       "10.0.0.2", 5},
      {"the previous choice kept", {{"10.0.0.2", "eth0"}, {"192.168.1.5", "wlan0"}}, nullptr, "192.168.1.5", 2,
       "192.168.1.5", 3},
      {"a stale choice replaced by the first", {{"10.0.0.2", "eth0"}}, nullptr, "172.16.0.9", 1, "10.0.0.2", 2},
      {"a ninth never asked",
       {{"10.0.0.1", "a"}, {"10.0.0.2", "b"}, {"10.0.0.3", "c"}, {"10.0.0.4", "d"}, {"10.0.0.5", "e"},
        {"10.0.0.6", "f"}, {"10.0.0.7", "g"}, {"10.0.0.8", "h"}, {"10.0.0.9", "i"}},
       nullptr, "", 8, "10.0.0.1", 8},
      {"local_ip when the list is empty", {}, "10.1.1.1", "", 1, "10.1.1.1", 1},
  };
  for (const auto& c : cases) {
    lm_test::Model m;
    Fake f;
    f.addresses = c.addresses;
    f.local = c.local_ip;
    const VantleLauncherCNetplayCallbacks cb = table(&f);
    m->netplay_available = 1;
    m->netplay = &cb;
    // A placeholder stands in the field so that a refresh which wrote nothing would fail the
    // comparison.
    snprintf(m->np_advertised_ip, sizeof m->np_advertised_ip, "Detecting...");
    snprintf(m->np_host_ip, sizeof m->np_host_ip, "%s", c.host_ip_before);
    np_refresh_host_ip(m.get());
    EXPECT_EQ(m->np_local_address_count, c.count) << c.what;
    EXPECT_STREQ(m->np_advertised_ip, c.chosen) << c.what;
    EXPECT_STREQ(m->np_host_ip, c.chosen) << c.what;
    EXPECT_EQ(f.asked, c.asked) << c.what;
    // Just the fallback case gets here. local_ip delivers an address without an interface name, so
    // the entry carries a fixed label.
    if (c.count == 1 && c.local_ip) {
      EXPECT_STREQ(m->np_local_addresses[0].interface_name, "Local network");
    }
  }
  // The reader ends texts the table filled to the last byte.
  {
    lm_test::Model m;
    Fake f;
    // With its terminator each text fills 64 bytes, and all 63 characters of the interface name
    // must come through uncut.
    f.addresses = {{std::string(63, '1'), std::string(63, 'n')}};
    const VantleLauncherCNetplayCallbacks cb = table(&f);
    m->netplay_available = 1;
    m->netplay = &cb;
    np_refresh_host_ip(m.get());
    EXPECT_EQ(std::string(m->np_local_addresses[0].interface_name), std::string(63, 'n'));
  }

  // No interface and no local_ip: "Unavailable", the host choice untouched.
  lm_test::Model m;
  Fake f;
  const VantleLauncherCNetplayCallbacks cb = table(&f);
  m->netplay_available = 1;
  m->netplay = &cb;
  snprintf(m->np_host_ip, sizeof m->np_host_ip, "10.9.9.9");
  np_refresh_host_ip(m.get());
  EXPECT_EQ(m->np_local_address_count, 0);
  EXPECT_STREQ(m->np_advertised_ip, "Unavailable");
  EXPECT_STREQ(m->np_host_ip, "10.9.9.9");
  // Without netplay nothing changes.
  m->netplay_available = 0;
  // Restoring the placeholder makes a refresh visible: this same model received "Unavailable" a
  // moment ago with netplay switched on.
  snprintf(m->np_advertised_ip, sizeof m->np_advertised_ip, "Detecting...");
  np_refresh_host_ip(m.get());
  EXPECT_STREQ(m->np_advertised_ip, "Detecting...");
}
