// The lobby client against the scripted test lobby server and against a raw
// socket server the test speaks for, all on 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/lobby/vnet_tls.h"
#include "net/lobby/vnet_ws.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "tests/support/lobby_server.h"
#include "tests/support/loopback_client.h"

// The hello carries the account session when one exists: scripted here.
static std::string g_session_token;
// These two names follow the linker's --wrap option: calls to vnet_account_session land in the
// __wrap_ function, and the __real_ name reaches the function it replaces.
extern "C" const char* __real_vnet_account_session(void);
// An empty token falls through to the real session. Otherwise the pointer leads into
// g_session_token and holds good until that string is changed.
extern "C" const char* __wrap_vnet_account_session(void) {
  return g_session_token.empty() ? __real_vnet_account_session() : g_session_token.c_str();
}

namespace {

using tw_test::LobbyServer;

// The client does its work inside psx_lobby_pump, on the test's own thread, so waiting without
// pumping would get nowhere. The condition is checked after each pump. Tests also pass a condition
// that is false throughout, to keep the client running for a fixed time and ignore the result.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    psx_lobby_pump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Returns as soon as at least n texts are there. A test that must rule out extra texts has to
// compare the exact count itself.
bool wait_texts(const LobbyServer& server, size_t n, int timeout_ms = 5000) {
  return pump_until([&] { return server.texts().size() >= n; }, timeout_ms);
}

// The total includes the two dot entries and, for /proc/self/fd, the descriptor opendir itself
// uses. That surplus is the same in each count, so two counts can be compared but one alone is not
// the number of descriptors or threads.
int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The client is one per process, so its state is reset on both sides of each test. After the reset
// TearDown keeps pumping until no connection attempt is running, and only then takes the test CA
// away, so that an attempt still under way does not run on into the next test.
class LobbyNet : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_lobby_test_reset();
    g_session_token.clear();
    vnet_tls_set_test_ca_file(nullptr);
  }
  void TearDown() override {
    psx_lobby_test_reset();
    pump_until([] { return !psx_lobby_connecting(); }, 5000);
    vnet_tls_set_test_ca_file(nullptr);
  }
  // Connects to the server and waits for the three answers to welcome.
  void open_session(LobbyServer& server) {
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_EQ(psx_lobby_connect(server.url().c_str()), 0);
    // The three texts are the hello, the list request and the credentials request, in that order.
    // Texts a test causes later therefore start at index 3.
    ASSERT_TRUE(wait_texts(server, 3)) << server.log();
  }
};

TEST_F(LobbyNet, WelcomeIsAnsweredWithHelloListAndCredentials) {
  // The rows pin when the list request names the game and version. A version of dev leaves the
  // version out, and with an empty game name it leaves out the name too. An empty version is sent
  // as 0.6.2 together with the name, even an empty one. The session token is escaped like any
  // other string, so its one backslash goes out as two.
  struct Case {
    const char* session;
    const char* game;
    const char* version;
    std::vector<std::string> texts;
  } cases[] = {
      {"", "G", "1.0",
       {R"({"op":"hello","display_name":"Ann \"A\"","game_name":"G"})",
        R"({"op":"list","game_name":"G","game_version":"1.0"})", R"({"op":"get_turn_credentials"})"}},
      {"tok\\en", "G", "dev",
       {R"({"op":"hello","display_name":"Ann \"A\"","game_name":"G","session":"tok\\en"})",
        R"({"op":"list","game_name":"G"})", R"({"op":"get_turn_credentials"})"}},
      {"", "", "dev",
       {R"({"op":"hello","display_name":"Ann \"A\"","game_name":""})", R"({"op":"list"})",
        R"({"op":"get_turn_credentials"})"}},
      {"", "", "",
       {R"({"op":"hello","display_name":"Ann \"A\"","game_name":""})",
        R"({"op":"list","game_name":"","game_version":"0.6.2"})", R"({"op":"get_turn_credentials"})"}},
  };
  for (const Case& c : cases) {
    psx_lobby_test_reset();
    g_session_token = c.session;
    psx_lobby_set_display_name("Ann \"A\"");
    // Name, identity and token must be in place before the session opens, because the client
    // answers the welcome with them right away.
    psx_lobby_set_game_identity(c.game, c.version);
    // A new server for each row starts with no texts and numbers its players afresh, which is why
    // each row expects p1.
    LobbyServer server;
    open_session(server);
    EXPECT_EQ(server.texts(), c.texts) << c.session << "/" << c.game << "/" << c.version;
    EXPECT_STREQ(psx_lobby_player_id(), "p1");
    EXPECT_EQ(psx_lobby_ws_open(), 1);
  }
}

TEST_F(LobbyNet, OutgoingOpsByteForByte) {
  LobbyServer server;
  psx_lobby_set_display_name("Host");
  psx_lobby_set_game_identity("G", "1.0");
  // Set in capitals but expected in lower case in both the create and the join text, so the client
  // changes the case before sending.
  psx_lobby_set_disc_fp(std::string(64, 'B').c_str());
  open_session(server);
  std::string fp(64, 'b');

  PsxLobbyMatchCaps caps{};
  caps.v = 1;
  caps.aspect_num = 16;
  caps.aspect_den = 9;
  caps.bios_hle = 1;
  caps.input_delay = 3;
  caps.input_prediction = 8;
  caps.rollback = 1;
  caps.guest_memcard = 1;
  // The language goes out as pt-BR, without the exclamation mark and the quote. The unknown BIOS
  // name set next goes out as an empty string. Both show that the caps are filtered and not copied
  // as given.
  snprintf(caps.language, sizeof caps.language, "%s", "pt-BR!\"");
  snprintf(caps.session_bios, sizeof caps.session_bios, "%s", "other");
  psx_lobby_set_max_slots(4);
  psx_lobby_set_allow_spectators(1);
  ASSERT_EQ(psx_lobby_create("Room \"1\"", nullptr, nullptr, "pw", nullptr, &caps), 0);
  // The steps below act on a room, so the create has to be answered first.
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() == 1; }));
  PsxLobbyBiosOffer bios{1, 0, 1, 0};
  PsxLobbyMemcardOffer card{1, 1, 0};
  // The steps run in order on one client and build on each other. An offer set in one step goes
  // along with later ready messages until it is cleared: the card offer appears in the second and
  // third steps and is gone in the fourth. A step with -1 and no text is refused by the client
  // itself, before anything reaches the server. The join at the end carries the name H2 set two
  // steps earlier.
  struct Step {
    std::function<int()> call;
    // What the call returns at once, which says nothing about the server's answer.
    int rc;
    std::string text;  // empty: nothing sent
  } steps[] = {
      {[] { return psx_lobby_set_ready(1); }, 0, R"({"op":"set_ready","ready":true})"},
      {[&] { psx_lobby_set_memcard_offer(&card); return psx_lobby_set_ready(0); }, 0,
       R"({"op":"set_ready","ready":false,"memcard_offer":{"v":1,"has_card":true,"share":false}})"},
      {[&] { psx_lobby_set_bios_offer(&bios); return psx_lobby_set_ready(1); }, 0,
       R"({"op":"set_ready","ready":true,"bios_offer":{"v":1,"prefer":"scph1001","can_openbios":false,"can_scph1001":true},"memcard_offer":{"v":1,"has_card":true,"share":false}})"},
      {[&] { psx_lobby_set_memcard_offer(nullptr); return psx_lobby_set_ready(0); }, 0,
       R"({"op":"set_ready","ready":false,"bios_offer":{"v":1,"prefer":"scph1001","can_openbios":false,"can_scph1001":true}})"},
      {[] { return psx_lobby_move_member(2, 2); }, -1, ""},
      {[] { return psx_lobby_move_member(64, 64); }, -1, ""},
      {[] { return psx_lobby_move_member(8, 2); }, -1, ""},
      {[] { return psx_lobby_move_member(64, 2); }, 0, R"({"op":"move","from_slot":64,"to_slot":2})"},
      {[] { return psx_lobby_move_member(2, 64); }, 0, R"({"op":"move","from_slot":2,"to_slot":64})"},
      {[] { return psx_lobby_kick(68); }, -1, ""},
      {[] { return psx_lobby_kick(1); }, 0, R"({"op":"kick","slot":1})"},
      {[] { return psx_lobby_seat_move_self(65); }, 0, R"({"op":"seat_move","to_slot":65})"},
      {[] { return psx_lobby_seat_swap_request(1); }, 0, R"({"op":"seat_swap_request","target_slot":1})"},
      {[] { return psx_lobby_seat_swap_request(1); }, -1, ""},  // one is pending
      {[] { psx_lobby_set_display_name("Host"); return 0; }, 0, ""},  // unchanged: no hello
      {[] { psx_lobby_set_display_name("H2"); return 0; }, 0, R"({"op":"hello","display_name":"H2","game_name":"G"})"},
      {[] { return psx_lobby_leave(); }, 0, R"({"op":"leave"})"},
      {[] { return psx_lobby_join("L\"9", nullptr, nullptr); }, 0,
       R"({"op":"join","lobby_id":"L\"9","password":"","guest_bind":"0.0.0.0:7778","display_name":"H2","game_name":"G","game_version":"1.0","disc_fp":")" +
           fp + "\"}"},
  };
  std::string create =
      R"({"op":"create","name":"Room \"1\"","game_name":"G","game_version":"1.0","password":"pw","max_slots":4,"allow_spectators":true,"host_bind":"0.0.0.0:7777","display_name":"Host","disc_fp":")" +
      fp +
      R"(","match_caps":{"v":1,"aspect_num":16,"aspect_den":9,"turbo_loads":false,"bios_hle":true,"fast_boot":false,"auto_skip_fmv":false,"input_delay":3,"input_prediction":8,"force_input_relay":false,"force_turn":false,"rollback":true,"multitap_analog":false,"guest_memcard":true,"guest_memcard_active":false,"language":"pt-BR","session_bios":""}})";
  // Three answers to the welcome, then the create and the host endpoint, make five.
  ASSERT_TRUE(wait_texts(server, 5));
  EXPECT_EQ(server.texts()[3], create);
  // The new room's host advertises its endpoint (a loopback one: no STUN).
  EXPECT_EQ(server.texts()[4], R"({"op":"set_host_endpoint","host_endpoint":"127.0.0.1:7777"})");
  // The number of texts the server should hold so far. It grows only for steps that send, so a
  // text from a step that should be silent shifts the next comparison and is caught there, or by
  // the final count.
  size_t expected = 5;
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    EXPECT_EQ(steps[i].call(), steps[i].rc) << "step " << i;
    if (steps[i].text.empty()) continue;
    ++expected;
    ASSERT_TRUE(wait_texts(server, expected)) << "step " << i;
    EXPECT_EQ(server.texts()[expected - 1], steps[i].text) << "step " << i;
  }
  // Nothing else went out: let the last frames arrive, then count.
  pump_until([] { return false; }, 200);
  EXPECT_EQ(server.texts().size(), expected);
}

TEST_F(LobbyNet, ServerErrorsAndRoomsThroughTheServer) {
  LobbyServer server;
  psx_lobby_set_display_name("Guest");
  open_session(server);
  ASSERT_EQ(psx_lobby_join("nope", nullptr, nullptr), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_join_info()->last_error[0] != 0; }));
  // A failed join is reported through the join info. The call itself returned 0, because sending
  // the request had worked.
  EXPECT_STREQ(psx_lobby_join_info()->last_error, "gone");
  EXPECT_EQ(psx_lobby_join_info()->valid, 0);
  ASSERT_EQ(psx_lobby_create("R", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() == 1; }));
  EXPECT_EQ(psx_lobby_is_host(), 1);
  EXPECT_EQ(psx_lobby_member_count(), 1);
  // Checked before and after the host gets ready, and 0 both times: one ready member is not enough
  // to count as everybody.
  EXPECT_EQ(psx_lobby_all_ready(), 0);
  ASSERT_EQ(psx_lobby_set_ready(1), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_local_ready() == 1; }));
  EXPECT_EQ(psx_lobby_all_ready(), 0);  // alone in the room
  // A second create while in a lobby: the server's error keeps the room.
  ASSERT_EQ(psx_lobby_create("R2", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // Compares the whole error text, since waiting for any error would also accept an earlier one.
  ASSERT_TRUE(pump_until([] { return std::string(psx_lobby_join_info()->last_error) == "already_in_lobby"; }));
  EXPECT_EQ(psx_lobby_join_info()->valid, 0);
  ASSERT_EQ(psx_lobby_leave(), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_join_info()->lobby_id[0] == 0; }));
  EXPECT_EQ(psx_lobby_in_lobby(), 0);
}

TEST_F(LobbyNet, DisconnectKeepsTheIdentity) {
  LobbyServer server;
  std::string fp(64, 'c');
  psx_lobby_set_display_name("Ann");
  psx_lobby_set_game_identity("G", "2.0");
  psx_lobby_set_disc_fp(fp.c_str());
  open_session(server);
  EXPECT_STREQ(psx_lobby_player_id(), "p1");
  // Ends what belongs to the connection, namely the player id and the room list. The display name,
  // game version and disc fingerprint belong to the player and must survive, so that a reconnect
  // can send them again.
  psx_lobby_disconnect();
  EXPECT_EQ(psx_lobby_connected(), 0);
  EXPECT_STREQ(psx_lobby_player_id(), "");
  EXPECT_STREQ(psx_lobby_display_name(), "Ann");
  EXPECT_STREQ(psx_lobby_game_version(), "2.0");
  EXPECT_EQ(psx_lobby_disc_fp(), fp);
  EXPECT_EQ(psx_lobby_list_count(), 0);
  // A server-side close ends the session the same way.
  ASSERT_EQ(psx_lobby_connect(server.url().c_str()), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_player_id()[0] != 0; }));
  // The same server gives the second connection a new id, so the first one must not be carried
  // over.
  EXPECT_STREQ(psx_lobby_player_id(), "p2");
  ASSERT_TRUE(server.close_client("*"));
  ASSERT_TRUE(pump_until([] { return !psx_lobby_connected(); }));
  EXPECT_STREQ(psx_lobby_display_name(), "Ann");
}

TEST_F(LobbyNet, ConnectAndDisconnectLeaveNoDescriptorOrThread) {
  LobbyServer server;
  ASSERT_TRUE(server.start()) << server.log();
  std::string url = server.url();
  // Warm up the resolver and the TLS-free path once before counting.
  ASSERT_EQ(psx_lobby_connect(url.c_str()), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_ws_open() == 1; }));
  psx_lobby_disconnect();
  ASSERT_TRUE(pump_until([] { return !psx_lobby_connecting(); }));
  // Counted after one complete connect and disconnect, so that whatever the first use leaves open
  // for good is already part of the baseline.
  int fds = count_entries("/proc/self/fd");
  int threads = count_entries("/proc/self/task");
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(psx_lobby_connect(url.c_str()), 0);
    // Varies the moment at which the connection is cut. Ten of the 500 rounds wait until the
    // socket is open, the other 240 even rounds pump once, and the 250 odd rounds disconnect
    // without a pump.
    if (i % 50 == 0) {
      ASSERT_TRUE(pump_until([] { return psx_lobby_ws_open() == 1; })) << i;
    } else if (i % 2 == 0) {
      psx_lobby_pump();
    }
    psx_lobby_disconnect();
  }
  // A disconnect can return while an attempt is still finishing in the background, so the counts
  // are taken after that has ended.
  ASSERT_TRUE(pump_until([] { return !psx_lobby_connecting(); }));
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

// ---- A raw socket server the test speaks for

class RawServer {
 public:
  RawServer() { lfd_ = tw_test::listen_loopback(4, &port_, SOCK_CLOEXEC); }
  ~RawServer() {
    if (cfd_ >= 0) close(cfd_);
    if (lfd_ >= 0) close(lfd_);
  }
  std::string url(const char* scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/raw";
  }
  // Takes the connection and reads nothing from it. The poll puts a limit of 5 seconds on the
  // wait, where a bare accept would hang the test if no client came.
  bool accept_only() {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    cfd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    return cfd_ >= 0;
  }
  // Accepts the client and reads its upgrade request; the accept value of
  // the key it carried.
  bool accept_upgrade(std::string* accept) {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    cfd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string req;
    // The request may arrive in pieces, so it is read until the blank line that ends the headers.
    // A client that closes early or stays silent for 5 seconds makes the call fail.
    while (req.find("\r\n\r\n") == std::string::npos) {
      char buf[512];
      pollfd q{cfd_, POLLIN, 0};
      if (poll(&q, 1, 5000) != 1) return false;
      ssize_t n = recv(cfd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.append(buf, static_cast<size_t>(n));
    }
    request_ = req;
    size_t k = req.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos) return false;
    // 19 is the length of the header name with its colon and space. The key runs from there to the
    // end of that line.
    std::string key = req.substr(k + 19, req.find("\r\n", k) - k - 19);
    // Room enough for the accept value, which is 28 characters of base64 and a terminator.
    char out[32];
    if (vnet_ws_accept_key(key.c_str(), out) != 0) return false;
    *accept = out;
    return true;
  }
  // MSG_NOSIGNAL turns a send to a closed client into a failed check instead of a signal that
  // would kill the test program. The function returns void because the ASSERT macros need that.
  void send_raw(const std::string& bytes) { ASSERT_EQ(send(cfd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Reads client frames (unmasking them) for up to timeout_ms while the
  // client is pumped; stops early once `want` frames arrived.
  std::vector<std::string> read_frames(size_t want, int timeout_ms) {
    std::vector<std::string> out;
    pump_until([&] {
      char buf[8192];
      // Must not block: client and server share this thread, and a waiting recv would stop the
      // pump that makes the client send.
      ssize_t n = recv(cfd_, buf, sizeof buf, MSG_DONTWAIT);
      // Bytes of an unfinished frame stay in pending_ for the next round, and for the next call.
      if (n > 0) pending_.append(buf, static_cast<size_t>(n));
      for (;;) {
        if (pending_.size() < 2) break;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(pending_.data());
        size_t len = b[1] & 0x7F, h = 2;
        // 126 means the real length is in the next two bytes, high byte first. For example 0x01
        // 0x2C gives 1 * 256 + 44 = 300, and the mask then starts at byte 4 instead of 2.
        if (len == 126) {
          if (pending_.size() < 4) break;
          len = (static_cast<size_t>(b[2]) << 8) | b[3];
          h = 4;
        }
        // Waits until mask and payload are complete. A frame without the mask bit also stops here
        // and is not returned, so a client that forgot to mask would leave the test short of
        // frames.
        if (!(b[1] & 0x80) || pending_.size() < h + 4 + len) break;
        std::string t;
        // The four mask bytes start at h and the payload after them; byte i is combined with mask
        // byte i modulo 4.
        for (size_t i = 0; i < len; ++i) t += static_cast<char>(b[h + 4 + i] ^ b[h + (i & 3)]);
        // The kind of frame is not looked at, so a pong would be counted like a text. The ping
        // test depends on that.
        out.push_back(t);
        pending_.erase(0, h + 4 + len);
      }
      return out.size() >= want;
    }, timeout_ms);
    return out;
  }
  const std::string& request() const { return request_; }

 private:
  int lfd_ = -1, cfd_ = -1, port_ = 0;
  std::string request_, pending_;
};

// Builds an unmasked frame, as a server must send it. 0x81 is a final text frame. The length is
// written as one byte, so the text may have at most 125 bytes.
std::string server_frame(const std::string& text, uint8_t first = 0x81) {
  std::string f(1, static_cast<char>(first));
  f += static_cast<char>(text.size());
  return f + text;
}

// The status may bring header lines of its own, which is how one row below places a 101 outside
// the status line.
std::string response(const std::string& status, const std::string& accept) {
  return status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

TEST_F(LobbyNet, UpgradeResponses) {
  const std::string welcome = server_frame(R"({"op":"welcome","player_id":"raw1"})");
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const std::string& accept)> parts;
    bool open;
  } cases[] = {
      {"split over three sends, first frame after the blank line",
       [&](const std::string& a) {
         std::string r = response("HTTP/1.1 101 Switching Protocols", a);
         // The first 20 bytes, then all but the last two, then those two together with the
         // welcome. The line break that completes the headers and the first frame thus come in one
         // send, and the client must not lose what follows the headers.
         return std::vector<std::string>{r.substr(0, 20), r.substr(20, r.size() - 22), r.substr(r.size() - 2) + welcome};
       },
       true},
      {"a 400 answer", [&](const std::string& a) { return std::vector<std::string>{response("HTTP/1.1 400 Bad Request", a)}; },
       false},
      {"101 only inside a header",
       [&](const std::string& a) { return std::vector<std::string>{response("HTTP/1.1 200 OK\r\nX-Code: 101", a)}; },
       false},
      {"another key's accept value",
       [&](const std::string&) {
         return std::vector<std::string>{response("HTTP/1.1 101 Switching Protocols", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")};
       },
       false},
  };
  for (const Case& c : cases) {
    psx_lobby_test_reset();
    RawServer raw;
    ASSERT_EQ(psx_lobby_connect(raw.url().c_str()), 0);
    std::string accept;
    ASSERT_TRUE(raw.accept_upgrade(&accept)) << c.name;
    EXPECT_EQ(raw.request().rfind("GET /raw HTTP/1.1\r\n", 0), 0u);
    // Connected turns 1 before the server has answered the upgrade; an open WebSocket is a later
    // state with its own call.
    ASSERT_TRUE(pump_until([] { return psx_lobby_connected() == 1; })) << c.name;
    for (const std::string& part : c.parts(accept)) {
      raw.send_raw(part);
      // Pumps between the parts so that the client reads them separately. Sent back to back they
      // could arrive as one piece.
      pump_until([] { return false; }, 30);
    }
    if (c.open) {
      ASSERT_TRUE(pump_until([] { return psx_lobby_player_id()[0] != 0; })) << c.name;
      EXPECT_STREQ(psx_lobby_player_id(), "raw1");
      // The welcome came right behind the headers, and the three answers show that it was handled
      // as a normal frame.
      std::vector<std::string> frames = raw.read_frames(3, 3000);
      ASSERT_EQ(frames.size(), 3u);
      EXPECT_EQ(frames[0].rfind(R"({"op":"hello")", 0), 0u);
    } else {
      EXPECT_TRUE(pump_until([] { return psx_lobby_connected() == 0; })) << c.name;
    }
  }
}

TEST_F(LobbyNet, PingCloseAndMaskedFramesOnAnOpenSocket) {
  struct Case {
    const char* name;
    // The lengths are given explicitly because some of these strings contain zero bytes. The
    // masked frame takes 2 + 4 + 1 = 7 bytes: header, mask and one character. The 64-bit one takes
    // 2 + 8 + 1 = 11.
    std::string bytes;
    bool stays_open;
    const char* player;  // what the welcome after the bytes leaves
  } cases[] = {
      {"a ping is skipped, no pong", std::string("\x89\x02hi", 4), true, "w2"},
      {"a close ends it", std::string("\x88\x00", 2), false, ""},
      {"a masked server frame ends it", std::string("\x81\x81\x01\x02\x03\x04x", 7), false, ""},
      {"a 64-bit length ends it", std::string("\x81\x7f\0\0\0\0\0\0\0\x01x", 11), false, ""},
  };
  for (const Case& c : cases) {
    psx_lobby_test_reset();
    RawServer raw;
    ASSERT_EQ(psx_lobby_connect(raw.url().c_str()), 0);
    std::string accept;
    ASSERT_TRUE(raw.accept_upgrade(&accept));
    ASSERT_TRUE(pump_until([] { return psx_lobby_connected() == 1; }));
    raw.send_raw(response("HTTP/1.1 101 Switching Protocols", accept) +
                 server_frame(R"({"op":"welcome","player_id":"w1"})"));
    ASSERT_EQ(raw.read_frames(3, 3000).size(), 3u) << c.name;
    // The second welcome travels in the same send as the bytes under test. If the client carries
    // on, its player id becomes w2; if it drops the connection, the id is empty and not the
    // earlier w1.
    raw.send_raw(c.bytes + server_frame(R"({"op":"welcome","player_id":"w2"})"));
    pump_until([] { return false; }, 100);
    EXPECT_EQ(psx_lobby_connected() == 1, c.stays_open) << c.name;
    EXPECT_STREQ(psx_lobby_player_id(), c.player) << c.name;
    // Only the three answers to the second welcome: no pong.
    if (c.stays_open) {
      // Asks for one frame more than expected, so the read uses its whole 300 ms and a late pong
      // would be seen.
      EXPECT_EQ(raw.read_frames(4, 300).size(), 3u) << c.name;
    }
  }
}

TEST_F(LobbyNet, NineOpsBeforeTheUpgradeSendEight) {
  RawServer raw;
  ASSERT_EQ(psx_lobby_connect(raw.url().c_str()), 0);
  std::string accept;
  ASSERT_TRUE(raw.accept_upgrade(&accept));
  ASSERT_TRUE(pump_until([] { return psx_lobby_connected() == 1; }));
  // In a room, so that the seat-swap request can be tried on a full queue.
  psx_lobby_test_handle_json(R"({"op":"joined","lobby_id":"L"})");
  std::vector<int> rcs;
  // Until the upgrade is answered these requests are held in a queue with room for eight. The
  // ninth is refused with -1 and the eight before it stay.
  for (int i = 0; i < 9; ++i) rcs.push_back(psx_lobby_request_list());
  EXPECT_EQ(rcs, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, -1}));
  EXPECT_EQ(psx_lobby_seat_swap_request(1), -1);
  EXPECT_EQ(psx_lobby_seat_swap_outgoing(), 0);  // a dropped request is not pending
  raw.send_raw(response("HTTP/1.1 101 Switching Protocols", accept));
  // Asks for nine frames so that the full 500 ms pass before eight is accepted as the total. No
  // welcome is sent here, so there is no hello among them.
  std::vector<std::string> frames = raw.read_frames(9, 500);
  EXPECT_EQ(frames.size(), 8u);
  for (const std::string& f : frames) EXPECT_EQ(f, R"({"op":"list","game_name":"","game_version":"0.6.2"})");
}

TEST_F(LobbyNet, AServerThatStopsReadingIsDropped) {
  RawServer raw;
  ASSERT_EQ(psx_lobby_connect(raw.url().c_str()), 0);
  std::string accept;
  ASSERT_TRUE(raw.accept_upgrade(&accept));
  ASSERT_TRUE(pump_until([] { return psx_lobby_connected() == 1; }));
  raw.send_raw(response("HTTP/1.1 101 Switching Protocols", accept));
  ASSERT_TRUE(pump_until([] { return psx_lobby_ws_open() == 1; }));
  // The server never reads again: once the socket stays full for a second
  // the sender is told and the connection is gone, not left mid-frame.
  std::string name(250, 'n');
  int rc = 0, calls = 0;
  // There is no pump in this loop, so the create call itself has to notice the blocked socket. The
  // limit of 20000 ends the test if the refusal does not come.
  while (rc == 0 && calls < 20000) {
    rc = psx_lobby_create(name.c_str(), nullptr, nullptr, name.c_str(), nullptr, nullptr);
    ++calls;
  }
  EXPECT_EQ(rc, -1) << calls;
  EXPECT_EQ(psx_lobby_connected(), 0);
}

TEST_F(LobbyNet, ATlsServerThatSaysNothingTimesOut) {
  RawServer raw;
  ASSERT_EQ(psx_lobby_connect(raw.url("wss").c_str()), 0);
  // The TCP connection is up and the server sends no byte, so the TLS handshake is what the client
  // is left waiting for.
  ASSERT_TRUE(raw.accept_only());
  // Waits 8 seconds instead of the usual 5, to leave room for the client's own time limit to run
  // out first.
  EXPECT_TRUE(pump_until([] { return !psx_lobby_connecting(); }, 8000));
  EXPECT_EQ(psx_lobby_connected(), 0);
}

TEST_F(LobbyNet, TlsWithTheTestCa) {
  tw_test::TempDir dir;
  ASSERT_TRUE(tw_test::make_test_certificates(dir.path()));
  // Each of the two failing rows changes one thing against the first: the name in the certificate,
  // or whether the test CA is known.
  struct Case {
    const char* name;
    const char* cert;
    bool test_ca;
    bool opens;
  } cases[] = {
      {"certificate for 127.0.0.1 from the test CA", "good", true, true},
      {"certificate for another name", "other", true, false},
      {"test CA not trusted by the system store", "good", false, false},
  };
  for (const Case& c : cases) {
    psx_lobby_test_reset();
    // Without a test CA the client has the system store to go by, which does not know the
    // certificate made here.
    vnet_tls_set_test_ca_file(c.test_ca ? (dir.path() / "ca.pem").c_str() : nullptr);
    LobbyServer server;
    LobbyServer::Options o;
    o.tls_cert = (dir.path() / (std::string(c.cert) + ".pem")).string();
    o.tls_key = (dir.path() / (std::string(c.cert) + ".key")).string();
    ASSERT_TRUE(server.start(o)) << server.log();
    ASSERT_EQ(server.url().rfind("wss://", 0), 0u);
    psx_lobby_set_display_name("Sec");
    ASSERT_EQ(psx_lobby_connect(server.url().c_str()), 0);
    if (c.opens) {
      ASSERT_TRUE(wait_texts(server, 3)) << c.name << server.log();
      EXPECT_EQ(server.texts()[0], R"({"op":"hello","display_name":"Sec","game_name":""})");
      // Shows that ordinary requests and their answers pass over the encrypted connection too, and
      // not just the greeting.
      ASSERT_EQ(psx_lobby_create("S", nullptr, nullptr, "secret", nullptr, nullptr), 0);
      EXPECT_TRUE(pump_until([] { return psx_lobby_in_lobby() == 1; })) << c.name;
    } else {
      ASSERT_TRUE(pump_until([] { return !psx_lobby_connecting(); })) << c.name;
      EXPECT_EQ(psx_lobby_connected(), 0) << c.name;
      // A refused certificate must stop the client before it sends a text, so the server has to
      // have seen none, not even the hello.
      EXPECT_TRUE(server.texts().empty()) << c.name;
    }
  }
}

TEST_F(LobbyNet, ABurstIsHandledAtMostSixtyFourFramesPerPump) {
  RawServer raw;
  ASSERT_EQ(psx_lobby_connect(raw.url().c_str()), 0);
  std::string accept;
  ASSERT_TRUE(raw.accept_upgrade(&accept));
  raw.send_raw(response("HTTP/1.1 101 Switching Protocols", accept));
  ASSERT_TRUE(pump_until([] { return psx_lobby_ws_open() == 1; }));
  // Reading the count also sets it back to zero, so this call throws away whatever was handled
  // before the burst.
  psx_lobby_test_handled_count();
  // Everything is in the client's socket before its next pump.
  std::string burst;
  // Each frame is 2 + 13 = 15 bytes, which makes the burst 30000 bytes.
  for (int i = 0; i < 2000; ++i) burst += server_frame(R"({"op":"noop"})");
  raw.send_raw(burst);
  int total = 0, most = 0, calls = 0;
  pump_until([&] {
    // Runs after each pump, so n is what that one pump handled, and the largest n is what the
    // limit of 64 is checked against.
    int n = psx_lobby_test_handled_count();
    total += n;
    most = std::max(most, n);
    ++calls;
    return total >= 2000;
  }, 30000);
  EXPECT_EQ(total, 2000);
  EXPECT_LE(most, 64);
  // Integer division gives 31, a lower bound that follows from the limit: 31 pumps of 64 frames
  // handle 1984 of the 2000.
  EXPECT_GE(calls, 2000 / 64);
  EXPECT_EQ(psx_lobby_ws_open(), 1);
}

}  // namespace
