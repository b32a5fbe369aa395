// The lobby client's reading of server texts, its URL rules and its frame
// parser, driven through the test entry points without a socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netplay/lobby/psx_lobby_client.h"

namespace {

// Checks how the lobby client reads server texts into its lobby list, player list and room, how it
// splits URLs, and how it cuts a byte stream into frames. Most tests hand a JSON text straight to
// the message handler and read the result through the psx_lobby getters; the frame test goes one
// layer lower and counts the texts that get through. All of it works on one process-wide client,
// so the fixture resets it before and after. Identity, player id and room size have to be set
// before the message that uses them.
class LobbyOffline : public ::testing::Test {
 protected:
  void SetUp() override { psx_lobby_test_reset(); }
  void TearDown() override { psx_lobby_test_reset(); }
};

// Builds a row without "max_slots", so the reader's default shows. The texts are pasted in without
// escaping and must not hold quotes or backslashes.
std::string lobby_row(int i, const std::string& game, const std::string& version) {
  return "{\"lobby_id\":\"L" + std::to_string(i) + "\",\"name\":\"room " + std::to_string(i) +
         "\",\"game_name\":\"" + game + "\",\"game_version\":\"" + version + "\",\"player_count\":1}";
}

// Joins ready-made JSON objects with commas. An empty vector gives an empty array, so one kind of
// row can be tested without the other.
std::string list_text(const std::vector<std::string>& lobbies, const std::vector<std::string>& players) {
  std::string t = "{\"op\":\"lobby_list\",\"lobbies\":[";
  for (size_t i = 0; i < lobbies.size(); ++i) t += (i ? "," : "") + lobbies[i];
  t += "],\"players\":[";
  for (size_t i = 0; i < players.size(); ++i) t += (i ? "," : "") + players[i];
  return t + "]}";
}

// Gives the rows in list order as id@version. The version is the one the client stored, so a row
// sent without a version shows up as "dev".
std::vector<std::string> row_ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < psx_lobby_list_count(); ++i) {
    PsxLobbyListRow r;
    psx_lobby_list_get(i, &r);
    ids.push_back(std::string(r.lobby_id) + "@" + r.game_version);
  }
  return ids;
}

// Without a port the default is 8765, or 443 for wss, and a missing path becomes "/". A port has
// to be a plain number from 1 to 65535, and a URL with a space or line break is refused, since it
// would break the request line of the handshake.
TEST_F(LobbyOffline, UrlTable) {
  struct Case {
    const char* url;
    int rc;
    const char* host;
    int port;
    const char* path;
    int tls;
  } cases[] = {
      {"ws://h:1/p", 0, "h", 1, "/p", 0},
      {"h", 0, "h", 8765, "/", 0},
      {"[::1]:9", 0, "[::1]:9", 8765, "/", 0},
      {"wss://h", 0, "h", 443, "/", 1},
      {"wss://h:8443/lobby/a", 0, "h", 8443, "/lobby/a", 1},
      {"ws://h:65535", 0, "h", 65535, "/", 0},
      {"ws://h:0", -1, "", 0, "", 0},
      {"ws://h:65536/", -1, "", 0, "", 0},
      {"ws://h:", -1, "", 0, "", 0},
      {"ws://h:12ab", -1, "", 0, "", 0},
      {"ws://h/p\r\nX-Evil: 1", -1, "", 0, "", 0},
      {"ws://h /p", -1, "", 0, "", 0},
  };
  for (const Case& c : cases) {
    char host[128] = "", path[128] = "";
    int port = 0, tls = 0;
    EXPECT_EQ(psx_lobby_test_parse_url(c.url, host, sizeof host, &port, path, sizeof path, &tls), c.rc) << c.url;
    // A refused URL promises nothing about the outputs, so the empty values in those rows are not
    // compared.
    if (c.rc != 0) continue;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
    EXPECT_EQ(tls, c.tls) << c.url;
  }
  // Connecting goes by the same port rule: 70000 fails at once and no attempt is left running.
  EXPECT_EQ(psx_lobby_connect("ws://127.0.0.1:70000/"), -1);
  EXPECT_EQ(psx_lobby_connecting(), 0);
}

TEST_F(LobbyOffline, ListKeepsThirtyTwoLobbiesAndSixtyFourPlayers) {
  std::vector<std::string> lobbies, players;
  // 0.6.2 is the version a client without an identity takes as its own, so the filter lets all 40
  // rows through and just the limit of 32 cuts the list.
  for (int i = 0; i < 40; ++i) lobbies.push_back(lobby_row(i, "", "0.6.2"));
  for (int i = 0; i < 70; ++i) players.push_back("{\"display_name\":\"n" + std::to_string(i) + "\"}");
  psx_lobby_test_handle_json(list_text(lobbies, players).c_str());
  EXPECT_EQ(psx_lobby_list_count(), 32);
  EXPECT_EQ(psx_lobby_online_count(), 64);
  PsxLobbyListRow last;
  ASSERT_EQ(psx_lobby_list_get(31, &last), 1);
  // The first 32 rows are kept in the order sent and the rest are dropped, so the last index, 31,
  // holds L31.
  EXPECT_STREQ(last.lobby_id, "L31");
  // The row names neither a round-trip time nor a size: the time is unknown, -1, and the size
  // falls back to 2.
  EXPECT_EQ(last.rtt_ms, -1);
  EXPECT_EQ(last.max_slots, 2);
  EXPECT_EQ(psx_lobby_list_get(32, &last), 0);
  EXPECT_EQ(psx_lobby_list_get(0, nullptr), 0);
}

// A row without a version passes for any client, and a client whose version is "dev" sees all
// versions of its game. An empty game name turns the game filter off, so the H row appears in the
// first case.
TEST_F(LobbyOffline, GameAndVersionFilters) {
  struct Case {
    const char* game;
    const char* version;
    std::vector<std::string> ids;
  } cases[] = {
      {"", "1.0", {"L0@1.0", "L2@dev", "L3@1.0"}},
      {"G", "1.0", {"L0@1.0", "L2@dev"}},
      {"G", "dev", {"L0@1.0", "L1@0.9", "L2@dev"}},
      {"", "", {"L2@dev"}},  // unset is "0.6.2": only the versionless row
  };
  std::vector<std::string> lobbies = {lobby_row(0, "G", "1.0"), lobby_row(1, "G", "0.9"), lobby_row(2, "G", ""),
                                      lobby_row(3, "H", "1.0")};
  for (const Case& c : cases) {
    psx_lobby_test_reset();
    // Set before the list arrives, because rows are filtered as the message is read.
    psx_lobby_set_game_identity(c.game, c.version);
    psx_lobby_test_handle_json(list_text(lobbies, {}).c_str());
    EXPECT_EQ(row_ids(), c.ids) << c.game << "/" << c.version;
  }
  // Players: another game's are left out, players without a game stay.
  psx_lobby_test_reset();
  psx_lobby_set_game_identity("G", "1.0");
  psx_lobby_test_handle_json(list_text({}, {"{\"display_name\":\"a\",\"game_name\":\"G\"}",
                                            "{\"display_name\":\"b\",\"game_name\":\"H\"}",
                                            "{\"display_name\":\"c\"}", "{\"display_name\":\"\"}"})
                                 .c_str());
  // b plays another game and the last player has no name, which leaves a and c; that makes c index
  // 1.
  ASSERT_EQ(psx_lobby_online_count(), 2);
  PsxLobbyOnlinePlayer p;
  psx_lobby_online_get(1, &p);
  EXPECT_STREQ(p.display_name, "c");
}

TEST_F(LobbyOffline, OtherPlayersTextChangesNothingItReads) {
  // Names that hold key text, braces and brackets; and escapes.
  std::string evil_name = R"(x\",\"game_name\":\"H\",\"lobbies\":[{\"lobby_id\":\"EVIL\"}]}{)";
  // The players stand before the lobbies here, so a plain search for "lobbies" would hit the text
  // inside the first name. The same goes for "game_name", whose false H comes before the true G.
  std::string t = std::string("{\"op\":\"lobby_list\",\"players\":[{\"display_name\":\"") + evil_name +
                  "\",\"game_name\":\"G\"},{\"display_name\":\"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\\"}]," +
                  "\"lobbies\":[{\"lobby_id\":\"L1\",\"name\":\"" + evil_name +
                  "\",\"game_name\":\"G\",\"game_version\":\"1.0\",\"max_slots\":4}]}";
  psx_lobby_set_game_identity("G", "1.0");
  psx_lobby_test_handle_json(t.c_str());
  ASSERT_EQ(psx_lobby_online_count(), 2);
  PsxLobbyOnlinePlayer p;
  psx_lobby_online_get(0, &p);
  EXPECT_STREQ(p.game_name, "G");
  // The escaped quotes are decoded into the name and do not end it.
  EXPECT_EQ(std::string(p.display_name).substr(0, 4), "x\",\"");
  psx_lobby_online_get(1, &p);
  EXPECT_STREQ(p.display_name, "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\");
  // The EVIL lobby exists only inside names, so it must not become a row.
  ASSERT_EQ(row_ids(), std::vector<std::string>{"L1@1.0"});
  PsxLobbyListRow r;
  psx_lobby_list_get(0, &r);
  EXPECT_EQ(r.max_slots, 4);

  // A member whose name carries "slot" and "player_id" text keeps its own.
  psx_lobby_test_set_player_id("me");
  // The first member's name mentions slot 5 and our player id before the real keys. Reading those
  // would give it the wrong seat and make it the local player.
  psx_lobby_test_handle_json(
      R"({"op":"joined","lobby_id":"L1","slots":[{"display_name":"\"slot\":5,\"player_id\":\"me\"","player_id":"p9","slot":3},{"player_id":"me","slot":1,"ready":true}]})");
  ASSERT_EQ(psx_lobby_member_count(), 2);
  PsxLobbyMember m;
  psx_lobby_member_get(0, &m);
  EXPECT_EQ(m.slot, 3);
  EXPECT_STREQ(m.player_id, "p9");
  // Our seat is found by matching the player id with the second entry, since the message has no
  // local_slot.
  EXPECT_EQ(psx_lobby_join_info()->local_slot, 1);
  EXPECT_EQ(psx_lobby_local_ready(), 1);
}

TEST_F(LobbyOffline, ErrorInAndOutOfALobby) {
  struct Case {
    bool in_lobby;
    const char* code;
    // Inside a lobby, "full" and "bad_password" end the join record while other codes leave it
    // valid, as the player is still in the room. Outside a lobby either kind of code ends it.
    int valid;
  } cases[] = {{true, "full", 0},         {true, "something", 1}, {false, "something", 0},
               {true, "bad_password", 0}, {true, "whatever", 1},  {false, "full", 0}};
  for (const Case& c : cases) {
    psx_lobby_test_reset();
    psx_lobby_test_handle_json(R"({"op":"joined","lobby_id":"L1"})");
    if (!c.in_lobby) psx_lobby_test_handle_json(R"({"op":"left"})");
    if (!c.in_lobby) psx_lobby_test_handle_json(R"({"op":"lobby_list"})");
    // A join record that is still valid out of a lobby: a join in flight.
    std::string err = std::string("{\"op\":\"error\",\"code\":\"") + c.code + "\"}";
    psx_lobby_test_handle_json(err.c_str());
    // The code is kept even when the record is no longer valid, so the reason for a failed join
    // can still be shown.
    EXPECT_STREQ(psx_lobby_join_info()->last_error, c.code);
    EXPECT_EQ(psx_lobby_join_info()->valid, c.valid) << c.code << " in lobby " << c.in_lobby;
  }
}

TEST_F(LobbyOffline, DiscFingerprintTable) {
  // The leading 0 puts a digit among the letters: letters are lowered and digits pass through
  // unchanged.
  std::string lower(64, 'a'), upper(64, 'A');
  lower[0] = '0';
  upper[0] = '0';
  std::string short63(63, 'a');
  struct Case {
    // Points into the strings declared above, which therefore have to outlive the table.
    const char* text;
    std::string want;
  } cases[] = {
      {upper.c_str(), lower},
      {lower.c_str(), lower},
      {short63.c_str(), ""},
  };
  for (const Case& c : cases) {
    psx_lobby_set_disc_fp(c.text);
    EXPECT_EQ(psx_lobby_disc_fp(), c.want);
  }
  std::string bad65(65, 'a'), nonhex(64, 'a');
  nonhex[10] = 'g';
  // The cast is needed because the elements of the braced list must all have one type, and a bare
  // nullptr would not match const char*.
  for (const char* t : {bad65.c_str(), nonhex.c_str(), "", static_cast<const char*>(nullptr)}) {
    // A good fingerprint goes in first, so a refused text is seen to clear it and not just to
    // leave an empty one empty.
    psx_lobby_set_disc_fp(lower.c_str());
    psx_lobby_set_disc_fp(t);
    EXPECT_STREQ(psx_lobby_disc_fp(), "");
  }
}

// One room is carried through creation, a change of host and a kick without a reset, so each step
// builds on the state the one before it left.
TEST_F(LobbyOffline, RoomSequences) {
  psx_lobby_test_set_player_id("me");
  // The server's empty slot list leaves the client to seat itself, and it takes the id and name
  // set here.
  psx_lobby_set_display_name("Me");
  // Created with no members: the local player alone in seat 0.
  psx_lobby_test_handle_json(R"({"op":"created","lobby_id":"L1","slots":[]})");
  EXPECT_EQ(psx_lobby_in_lobby(), 1);
  EXPECT_EQ(psx_lobby_is_host(), 1);
  // The message names no host. Whoever created the room is the host until an update says
  // otherwise.
  EXPECT_STREQ(psx_lobby_host_player_id(), "me");
  ASSERT_EQ(psx_lobby_member_count(), 1);
  PsxLobbyMember m;
  psx_lobby_member_get(0, &m);
  EXPECT_EQ(m.slot, 0);
  EXPECT_STREQ(m.display_name, "Me");
  EXPECT_EQ(psx_lobby_join_info()->max_slots, 2);
  EXPECT_EQ(psx_lobby_join_info()->player_count, 1);

  // An update hands the host to another player and seats us as a spectator.
  psx_lobby_test_handle_json(
      R"({"op":"lobby_update","host_player_id":"p2","player_count":1,"all_ready":true,"spectator_relay_base":10,
          "slots":[{"slot":0,"player_id":"p2","display_name":"Two","ready":true,
                    "bios_offer":{"v":1,"prefer":"openbios"},"memcard_offer":{"v":1,"has_card":true}}],
          "spectators":[{"slot":65,"player_id":"me","display_name":"Me"}]})");
  EXPECT_EQ(psx_lobby_is_host(), 0);
  // Seated players and spectators share one member list, with the seated ones first.
  EXPECT_EQ(psx_lobby_member_count(), 2);
  psx_lobby_member_get(0, &m);
  EXPECT_EQ(m.has_bios_offer, 1);
  EXPECT_EQ(m.can_openbios, 1);  // absent: able to run the open BIOS
  EXPECT_EQ(m.prefer_openbios, 1);
  EXPECT_EQ(m.has_memcard_offer, 1);
  EXPECT_EQ(m.has_card, 1);
  EXPECT_EQ(psx_lobby_member_is_host(&m), 1);
  EXPECT_EQ(psx_lobby_local_is_spectator(), 1);
  EXPECT_EQ(psx_lobby_join_info()->local_slot, 65);
  // Spectator seats begin at 64, so seat 65 is the second one and gets the relay base plus one: 10
  // + (65 - 64) = 11.
  EXPECT_EQ(psx_lobby_local_wire_slot(), 11);
  // The server's "all_ready":true does not settle it; a lone seated player cannot start, and
  // spectators do not count.
  EXPECT_EQ(psx_lobby_all_ready(), 0);  // one seated player

  // Spectator seats.
  struct Seat {
    int seat, valid;
  } seats[] = {{0, 1}, {7, 1}, {8, 0}, {63, 0}, {64, 1}, {67, 1}, {68, 0}, {-1, 0}};
  for (const Seat& s : seats) EXPECT_EQ(psx_lobby_seat_valid(s.seat), s.valid) << s.seat;
  EXPECT_EQ(psx_lobby_spectator_slot(0), 64);
  EXPECT_EQ(psx_lobby_spectator_slot(3), 67);
  // There are four spectator seats, so index 4 has none.
  EXPECT_EQ(psx_lobby_spectator_slot(4), -1);

  // Kicked: everything of the room goes.
  psx_lobby_test_handle_json(R"({"op":"kicked"})");
  EXPECT_EQ(psx_lobby_in_lobby(), 0);
  EXPECT_EQ(psx_lobby_member_count(), 0);
  EXPECT_EQ(psx_lobby_join_info()->valid, 0);
  // The host's id has to go too, or the next room could be read with the old host.
  EXPECT_STREQ(psx_lobby_host_player_id(), "");
}

TEST_F(LobbyOffline, TwelveMembersAtMostAndDefaultSlots) {
  std::string slots, specs;
  for (int i = 0; i < 9; ++i) slots += std::string(i ? "," : "") + "{\"player_id\":\"s" + std::to_string(i) + "\"}";
  for (int i = 0; i < 4; ++i) specs += std::string(i ? "," : "") + "{\"player_id\":\"v" + std::to_string(i) + "\"}";
  std::string t = "{\"op\":\"lobby_update\",\"slots\":[" + slots + "],\"spectators\":[" + specs + "]}";
  psx_lobby_test_handle_json(t.c_str());
  // Nine players and four spectators make 13, one more than the 12 the list holds.
  ASSERT_EQ(psx_lobby_member_count(), 12);
  PsxLobbyMember m;
  psx_lobby_member_get(4, &m);
  EXPECT_EQ(m.slot, 4);  // no "slot": its index
  psx_lobby_member_get(9, &m);
  // The nine seated members fill 0 to 8, so the first spectator is at index 9.
  EXPECT_STREQ(m.player_id, "v0");
  EXPECT_EQ(m.spectator, 1);
  EXPECT_EQ(m.slot, 9);  // a spectator without "slot" gets its index too
  psx_lobby_member_get(11, &m);
  EXPECT_STREQ(m.player_id, "v2");  // the last spectator is dropped
}

TEST_F(LobbyOffline, MaxSlotsClampAndLatency) {
  struct Case {
    int n, want;
  } cases[] = {{1, 2}, {12, 8}, {5, 5}};
  // The size is held to 2..8: 1 becomes 2 and 12 becomes 8. The message names no size, so the room
  // takes the one set locally.
  for (const Case& c : cases) {
    psx_lobby_set_max_slots(c.n);
    psx_lobby_test_handle_json(R"({"op":"created","lobby_id":"L"})");
    EXPECT_EQ(psx_lobby_join_info()->max_slots, c.want) << c.n;
  }
  psx_lobby_test_set_player_id("me");
  psx_lobby_test_handle_json(
      R"({"op":"joined","slots":[{"slot":0,"player_id":"h"},{"slot":1,"player_id":"me"}],"player_count":2})");
  // -1 means that nothing has been measured yet, which is not the same as 0 ms.
  EXPECT_EQ(psx_lobby_member_latency_ms(0), -1);
  psx_lobby_note_seat_latency(0, 40);
  psx_lobby_note_seat_latency(0, 30);  // entries only grow
  psx_lobby_note_seat_latency(1, 50);  // our own seat
  EXPECT_EQ(psx_lobby_member_latency_ms(0), 40);
  // A note about our own seat is dropped, so it still reads as unmeasured.
  EXPECT_EQ(psx_lobby_member_latency_ms(1), -1);
  // Seats outside the table answer -1 too, so a caller need not check the number first.
  EXPECT_EQ(psx_lobby_member_latency_ms(8), -1);
  EXPECT_EQ(psx_lobby_member_latency_ms(-3), -1);
}

// ---- The frame parser

std::vector<uint8_t> text_frame(const std::string& t) {
  std::vector<uint8_t> f = {0x81};
  if (t.size() < 126) {
    f.push_back(static_cast<uint8_t>(t.size()));
  } else {
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(t.size() >> 8));
    f.push_back(static_cast<uint8_t>(t.size()));
  }
  f.insert(f.end(), t.begin(), t.end());
  return f;
}

TEST_F(LobbyOffline, FrameStreams) {
  const std::string op = R"({"op":"host_endpoint_ok"})";
  std::vector<uint8_t> good = text_frame(op);
  std::vector<uint8_t> ping = {0x89, 0x02, 'h', 'i'};
  // 0x82 is the mask bit plus a length of 2, followed by the four key bytes and the data. In
  // WebSocket only clients mask, so a server frame like this breaks the protocol.
  std::vector<uint8_t> masked = {0x81, 0x82, 1, 2, 3, 4, 'a', 'b'};
  // 0x7F announces an eight-byte length. The form itself is refused, even though the length here
  // is just 2.
  std::vector<uint8_t> long64 = {0x81, 0x7F, 0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'};
  std::vector<uint8_t> close = {0x88, 0x00};
  // No payload follows, so the length in the header alone has to end the stream; waiting for 4096
  // bytes would stall it.
  std::vector<uint8_t> huge = {0x81, 0x7E, 0x10, 0x00};  // 4096 bytes: never fits
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> parts;
    // Counts the texts handed to the message handler. Pings and binary frames are skipped without
    // ending the stream, so the text after them still counts.
    int handled;
  } cases[] = {
      {"two texts around a ping", {good, ping, good}, 2},
      {"close ends the stream", {good, close, good}, 1},
      {"a masked server frame ends the stream", {good, masked, good}, 1},
      {"a 64-bit length ends the stream", {long64, good}, 0},
      {"a frame the buffer cannot hold ends it", {huge, good}, 0},
      {"a binary frame is dropped", {{0x82, 0x01, 'x'}, good}, 1},
  };
  for (const Case& c : cases) {
    // Also clears the count and the ended stream of the row before.
    psx_lobby_test_reset();
    std::vector<uint8_t> all;
    for (auto& p : c.parts) all.insert(all.end(), p.begin(), p.end());
    // Byte by byte: frames split anywhere are put together again. Nothing
    // is read once the stream has ended.
    for (uint8_t b : all)
      if (!psx_lobby_test_feed_frames(&b, 1)) break;
    EXPECT_EQ(psx_lobby_test_handled_count(), c.handled) << c.name;
  }
  // A 4092-byte text frame (the largest that fits) is read whole.
  psx_lobby_test_reset();
  std::string prefix = R"({"op":"x","pad":")";
  // The 2 stands for the closing quote and brace, so the text is exactly 4092 bytes long. With its
  // four header bytes the frame comes to 4096.
  std::string big = prefix + std::string(4092 - prefix.size() - 2, 'p') + "\"}";
  ASSERT_EQ(big.size(), 4092u);
  std::vector<uint8_t> f = text_frame(big);
  // Passed in one call, unlike the byte-by-byte rows above, so a whole frame in a single read is
  // covered as well.
  psx_lobby_test_feed_frames(f.data(), f.size());
  EXPECT_EQ(psx_lobby_test_handled_count(), 1);
}

}  // namespace
