// The LAN lobby without sockets: message texts byte for byte, the endpoint
// rules, the UPDATE parsers, chat sanitising, the state file, the BIOS offer,
// seats, names and swaps, the player id and the chat ring.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/machine/psx_bios_backend.h"
#include "tests/netplay/lan_fixture.h"

namespace {

using tw_test::read_text;
using tw_test::write_text;

// 32 lower-case hexadecimal digits in groups of 8-4-4-4-12.
bool id_shape(const std::string& id) {
  // 32 digits and 4 dashes make 36 characters; checking the length first also rules out a short id
  // that merely starts correctly.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // Each dash follows its group: 8, then 8+1+4 = 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The casts matter because isxdigit and isupper are undefined for negative char values.
    if (dash ? id[i] != '-' : !isxdigit(static_cast<unsigned char>(id[i])) || isupper(static_cast<unsigned char>(id[i])))
      return false;
  }
  return true;
}

// Only seat 0 is filled; seat 1 stays empty so that tests also cover an unoccupied seat. Tests
// that need more seats raise slot_count themselves.
ZuLanLobbyState two_seats() {
  ZuLanLobbyState st;
  st.endpoint = "0.0.0.0:7777";
  st.slot_names[0] = "Ann";
  st.slot_ids[0] = "id-ann";
  return st;
}

class LanWire : public LanBed {};

// The first case sends values outside their ranges: 1 seat goes out as 2, session 0 as 1 and delay
// 25 as 20. The second meets the other limits, with delay 0 sent as 2 and prediction 40 as 16. A
// password appears only as the flag 1, never as its text.
TEST_F(LanWire, BeaconTexts) {
  struct Case {
    int slot_count;
    uint32_t session;
    int delay, prediction, rollback;
    const char* password;
    const char* text;
  } cases[] = {
      {1, 0, 25, 10, 1, "", "KELB1 BEACON\nLAN Lobby\nPSX\n0.0.0.0:7777\n1\n2\n0\n1\n20\n10\n1\n"},
      {4, 9, 0, 40, 0, "pw", "KELB1 BEACON\nLAN Lobby\nPSX\n0.0.0.0:7777\n1\n4\n1\n9\n2\n16\n0\n"},
  };
  for (const Case& c : cases) {
    ZuLanLobbyState st = two_seats();
    st.slot_count = c.slot_count;
    st.session_id = c.session;
    st.password = c.password;
    g_lnch_lobby_input_delay = c.delay;
    g_lnch_lobby_input_prediction = c.prediction;
    g_lnch_rollback = c.rollback;
    char buf[768];
    const int n = zu_np_lan_format_beacon(buf, st);
    EXPECT_EQ(std::string(buf), c.text);
    // The returned length does not count the terminating NUL.
    EXPECT_EQ(n, int(strlen(c.text)));
  }
  ZuLanLobbyState named = two_seats();
  named.lobby_name = "Den";
  named.game = "Game";
  char buf[768];
  zu_np_lan_format_beacon(buf, named);
  // 13 bytes of header line, 4 for "Den" and 5 for "Game", newlines included, make 22.
  EXPECT_EQ(std::string(buf).substr(0, 22), "KELB1 BEACON\nDen\nGame\n");
}

TEST_F(LanWire, JoinWithoutOfferOrName) {
  char buf[448];
  const int n = zu_np_lan_format_join(buf, "");
  // An empty display name is sent as "Player". The empty password still takes up a line, because
  // the receiver can tell fields apart only by their position.
  EXPECT_EQ(std::string(buf), "KELB3 JOIN\nhost-id-0001\nPlayer\n\nopenbios\n1\n0\n0\n0\n");
  EXPECT_EQ(n, int(strlen(buf)));
  psx_lobby_set_display_name("Bo");
  g_lnch_memcard_offer = ZuMemcardOffer{1, 1, 0};
  // Reuses the buffer, so the second text must replace the first completely. Apart from name and
  // password, only the next-to-last line differs, going from 0 to 1 with the new memory card
  // offer.
  zu_np_lan_format_join(buf, "pw");
  EXPECT_EQ(std::string(buf), "KELB3 JOIN\nhost-id-0001\nBo\npw\nopenbios\n1\n0\n1\n0\n");
}

// The three generations describe the same room. KELB3 gives an id and a name per seat; KELB4 adds
// four BIOS lines after them, 1 0 0 1 for seat 2; KELB5 adds one more header line after the
// session and three memory card lines per seat. The empty seat 1 keeps all its lines, since
// leaving them out would shift the seats behind it.
TEST_F(LanWire, UpdateTexts) {
  ZuLanLobbyState st = two_seats();
  st.session_id = 0;
  st.slot_count = 3;
  st.slot_names[2] = "Cy";
  st.slot_ids[2] = "id-cy";
  zu_np_lan_store_slot_bios(2, 0, 0, 1);
  g_lnch_lan_slot_memcard[2] = ZuLanSlotMemcard{1, 1, 1};
  g_lnch_guest_memcard = 0;
  // The strings serve as zero-filled character buffers, each of the size its generation is
  // formatted into.
  std::string b3(1536, 0), b4(2048, 0), b5(2304, 0);
  zu_np_lan_format_update(3, st, b3.data());
  zu_np_lan_format_update(4, st, b4.data());
  zu_np_lan_format_update(5, st, b5.data());
  EXPECT_STREQ(b3.c_str(), "KELB3 UPDATE\n3\n0\n0\n1\nid-ann\nAnn\n\n\nid-cy\nCy\n");
  EXPECT_STREQ(b4.c_str(),
               "KELB4 UPDATE\n3\n0\n0\n1\nid-ann\nAnn\n0\n1\n1\n0\n\n\n0\n1\n1\n0\nid-cy\nCy\n1\n0\n0\n1\n");
  EXPECT_STREQ(b5.c_str(),
               "KELB5 UPDATE\n3\n0\n0\n1\n0\nid-ann\nAnn\n0\n1\n1\n0\n0\n0\n0\n\n\n0\n1\n1\n0\n0\n0\n0\n"
               "id-cy\nCy\n1\n0\n0\n1\n1\n1\n1\n");
}

// Eight seats with 200-byte names: each text stops after the seat that takes
// it past its bound, and never overruns its buffer.
TEST_F(LanWire, UpdatesStopAtTheirBounds) {
  ZuLanLobbyState st;
  st.endpoint = "1.2.3.4:7777";
  st.slot_count = 8;
  for (int i = 0; i < 8; ++i) {
    // A different letter per seat keeps one name from matching another, and the final Z followed
    // by a newline is found only if the name was written to its end.
    st.slot_names[i] = std::string(199, char('a' + i)) + "Z";
    st.slot_ids[i] = "id" + std::to_string(i);
  }
  struct Case {
    int gen, size, seats;
  } cases[] = {{3, 1536, 7}, {4, 2048, 8}, {5, 2304, 8}};
  // A KELB3 seat here takes 4 bytes for the id line and 201 for the name line. With 21 bytes of
  // header, seven seats reach 21 + 7 * 205 = 1456, while an eighth would need 1661 and overrun
  // 1536. KELB4 ends at 21 + 8 * 213 = 1725 and KELB5 at 23 + 8 * 219 = 1775, so both hold all
  // eight.
  for (const Case& c : cases) {
    std::string b(size_t(c.size), 0);
    const int n = zu_np_lan_format_update(c.gen, st, b.data());
    ASSERT_LT(n, c.size);
    EXPECT_EQ(n, int(strlen(b.c_str())));
    int seats = 0;
    for (int i = 0; i < 8; ++i)
      if (b.find(st.slot_names[i] + "\n") != std::string::npos) ++seats;
    EXPECT_EQ(seats, c.seats) << c.gen;
  }
  // Longer names: the KELB5 text stops after the seat that crosses 2127.
  for (int i = 0; i < 8; ++i) st.slot_names[i] = std::string(299, char('a' + i)) + "Z";
  std::string b(2304, 0);
  // Each seat now takes 319 bytes. Six seats end at 23 + 6 * 319 = 1937, still under the bound, so
  // the seventh is added and ends at 2256, which fits 2304. An eighth would need 2575.
  const int n = zu_np_lan_format_update(5, st, b.data());
  EXPECT_LE(n, 2303);
  EXPECT_NE(b.find(st.slot_names[6] + "\n"), std::string::npos);
  EXPECT_EQ(b.find(st.slot_names[7]), std::string::npos);
}

// The split is at the last colon, so "a:b:7000" has the host "a:b". A port that is empty, 0 or
// above 65535 falls back to 7777 without making the host invalid; an empty host or a missing colon
// gives no host at all.
TEST_F(LanWire, Endpoints) {
  struct Case {
    const char* endpoint;
    int port;
    bool has_host;
    const char* host;
  } cases[] = {
      {"10.0.0.1:7790", 7790, true, "10.0.0.1"}, {"10.0.0.1:", 7777, true, "10.0.0.1"},
      {"10.0.0.1:0", 7777, true, "10.0.0.1"},    {"10.0.0.1:70000", 7777, true, "10.0.0.1"},
      {":7777", 7777, false, ""},                 {"10.0.0.1", 7777, false, ""},
      {"a:b:7000", 7000, true, "a:b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zu_np_lan_endpoint_port(c.endpoint), c.port) << c.endpoint;
    char out[64];
    EXPECT_EQ(zu_np_lan_endpoint_host(c.endpoint, out), c.has_host) << c.endpoint;
    if (c.has_host) {
      EXPECT_STREQ(out, c.host);
    }
  }
  char out[64];
  // 63 characters and the NUL fill the 64-byte buffer exactly. One more is refused rather than
  // cut, since a shortened host would name a different machine.
  EXPECT_TRUE(zu_np_lan_endpoint_host(std::string(63, 'h') + ":1", out));
  EXPECT_EQ(strlen(out), 63u);
  EXPECT_FALSE(zu_np_lan_endpoint_host(std::string(64, 'h') + ":1", out));
}

// A KELB3 body must supply an id and a name for each seat it counts: a missing last line fails the
// parse, though its final newline may be absent. KELB2 carries names only and leaves seats without
// a line empty, but still needs its four header lines. In both, a bad host seat becomes 0 and
// session 0 becomes 1; the KELB3 case also shows 12 seats limited to 8.
TEST_F(LanWire, Kelb3AndKelb2Bodies) {
  struct Case {
    const char* body;
    bool kelb3;
    int result;
    int slot_count, host_slot;
    bool started;
    uint32_t session;
    std::vector<std::string> names, ids;
  } cases[] = {
      {"2\n1\n1\n5\nid0\nAnn\nid1\nBob", true, 0, 2, 1, true, 5, {"Ann", "Bob"}, {"id0", "id1"}},
      {"2\n0\n0\n5\nid0\nAnn\nid1", true, -1, 0, 0, false, 0, {}, {}},
      {"2\n0\n0\n5", true, -1, 0, 0, false, 0, {}, {}},
      {"12\n-1\n0\n0\na\nA\nb\nB\nc\nC\nd\nD\ne\nE\nf\nF\ng\nG\nh\nH\n", true, 0, 8, 0, false, 1,
       {"A", "B", "C", "D", "E", "F", "G", "H"}, {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"3\n2\n1\n0\nAnn\n", false, 0, 3, 2, true, 1, {"Ann", "", ""}, {"", "", ""}},
      {"3\n9\n0\n4\nAnn\nBob", false, 0, 3, 0, false, 4, {"Ann", "Bob", ""}, {"", "", ""}},
      {"3\n0\n0\n", false, -1, 0, 0, false, 0, {}, {}},
  };
  for (const Case& c : cases) {
    ZuLanLobbyState st;
    // Put there beforehand to show that a successful parse replaces old ids; KELB2 has none to
    // send, so its seats must end up with empty ids.
    st.slot_ids[0] = "kept";
    // The parsers take a writable char pointer, so each case works on its own copy instead of the
    // string literal.
    std::string body = c.body;
    const int r = c.kelb3 ? zu_np_lan_parse_kelb3_update(body.data(), &st)
                          : zu_np_lan_parse_kelb2_update(body.data(), &st);
    ASSERT_EQ(r, c.result) << c.body;
    // After a failed parse only the result is checked; nothing here fixes what the record then
    // holds.
    if (r != 0) continue;
    EXPECT_EQ(st.slot_count, c.slot_count) << c.body;
    EXPECT_EQ(st.host_slot, c.host_slot) << c.body;
    EXPECT_EQ(st.started, c.started) << c.body;
    EXPECT_EQ(st.session_id, c.session) << c.body;
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(st.slot_names[i], c.names[i]) << c.body << " seat " << i;
      EXPECT_EQ(st.slot_ids[i], c.ids[i]) << c.body << " seat " << i;
    }
  }
}

// CR and LF each turn into one space, so "\r\n" gives two, which keeps a message on a single line
// of the line-based formats. Other bytes below 0x20 are dropped, while 0x7f and bytes from 0x80 up
// pass through, so UTF-8 text survives. The result holds at most 255 bytes and the NUL.
TEST_F(LanWire, ChatSanitise) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(300, 'x'), std::string(255, 'x')},
      {"a\r\nb", "a  b"},
      {"a\tb\x01\x1f", "ab"},
      {"\x7f\xc3\xa9", "\x7f\xc3\xa9"},
      {"\t\t", ""},
  };
  for (const Case& c : cases) {
    char out[256];
    zu_np_chat_sanitize(c.in.c_str(), out);
    EXPECT_EQ(std::string(out), c.out);
  }
  // Filled beforehand to prove that a null message writes an empty string instead of leaving the
  // buffer alone.
  char out[256] = "junk";
  zu_np_chat_sanitize(nullptr, out);
  EXPECT_STREQ(out, "");
}

// ---- the state file

class LanStateFile : public LanBed {};

// The file is read by line position: 3 is the endpoint, 4 and 5 the host and peer names, 6
// started, 7 the host seat, 9 the session and 10 the seat count, followed by all names and then
// all ids. Only an exact "1" means started, so "true", " 1" and "1\r" do not. A seat count of 1 or
// 9 is replaced by 2, unlike a KELB3 count, which is limited to 8.
TEST_F(LanStateFile, Fixtures) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    int slot_count, host_slot;
    bool started;
    uint32_t session;
    std::vector<std::string> names, ids;
    const char* host_name;
    const char* peer_name;
  } cases[] = {
      {"legacy, host seat 1", "L\nG\n1.2.3.4:7777\nHost\nPeer\n0\n1\n\n5\n", true, 2, 1, false, 5,
       {"Peer", "Host"}, {"", ""}, "Host", "Peer"},
      {"line 10 of 9", "L\nG\n1.2.3.4:7777\n\n\n1\n0\n\n5\n9\nA\nB\nia\nib\nextra\n", true, 2, 0, true, 5,
       {"A", "B", ""}, {"ia", "ib", ""}, "A", "B"},
      {"line 10 of 1", "L\nG\n1.2.3.4:7777\n\n\n1\n0\n\n5\n1\nA\nB\n", true, 2, 0, true, 5, {"A", "B"},
       {"", ""}, "A", "B"},
      {"started true", "L\nG\n1.2.3.4:7777\n\n\ntrue\n0\n\n2\n2\nA\n\n", true, 2, 0, false, 2, {"A", ""}, {"", ""},
       "A", ""},
      {"started blank 1", "L\nG\n1.2.3.4:7777\n\n\n 1\n0\n\n2\n2\nA\n\n", true, 2, 0, false, 2, {"A", ""},
       {"", ""}, "A", ""},
      {"host seat -3", "L\nG\n1.2.3.4:7777\n\n\n0\n-3\n\n2\n2\nA\nB\n", true, 2, 0, false, 2, {"A", "B"},
       {"", ""}, "A", "B"},
      {"host seat 5 of 2", "L\nG\n1.2.3.4:7777\n\n\n0\n5\n\n2\n2\nA\nB\n", true, 2, 0, false, 2, {"A", "B"},
       {"", ""}, "A", "B"},
      {"session empty", "L\nG\n1.2.3.4:7777\n\n\n0\n0\n\n\n", true, 2, 0, false, 1, {"", ""}, {"", ""}, "", ""},
      {"session 0", "L\nG\n1.2.3.4:7777\n\n\n0\n0\n\n0\n", true, 2, 0, false, 1, {"", ""}, {"", ""}, "", ""},
      {"host name into the host seat", "L\nG\n1.2.3.4:7777\nH\n\n0\n1\n\n3\n3\nA\n\nC\n", true, 3, 1, false, 3,
       {"A", "H", "C"}, {"", "", ""}, "H", "A"},
      {"peer worked out", "L\nG\n1.2.3.4:7777\n\n\n0\n0\n\n3\n3\n\nB\nC\n", true, 3, 0, false, 3, {"", "B", "C"},
       {"", "", ""}, "", "B"},
      {"truncated", "L\nG\n1.2.3.4:77", true, 2, 0, false, 1, {"", ""}, {"", ""}, "", ""},
      {"CR endings stay", "L\r\nG\r\n1.2.3.4:7777\r\n\r\n\r\n1\r\n1\r\n\r\n4\r\n", true, 2, 1, false, 4,
       {"\r", "\r"}, {"", ""}, "\r", "\r"},
      {"no endpoint", "L\nG\n\n", false, 2, 0, false, 1, {"", ""}, {"", ""}, "", ""},
  };
  for (const Case& c : cases) {
    write_text(state_path(), c.text);
    // A fresh record per case, so fields a short file does not reach show defaults and not the
    // previous case's values.
    ZuLanLobbyState st;
    EXPECT_EQ(zu_np_read_lan_state(&st), c.found) << c.name;
    EXPECT_EQ(st.slot_count, c.slot_count) << c.name;
    EXPECT_EQ(st.host_slot, c.host_slot) << c.name;
    EXPECT_EQ(st.started, c.started) << c.name;
    EXPECT_EQ(st.session_id, c.session) << c.name;
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(st.slot_names[i], c.names[i]) << c.name << " seat " << i;
      EXPECT_EQ(st.slot_ids[i], c.ids[i]) << c.name << " seat " << i;
    }
    EXPECT_EQ(st.host_name, c.host_name) << c.name;
    EXPECT_EQ(st.peer_name, c.peer_name) << c.name;
  }
}

// A failed read must not disturb what the caller already had in the record.
TEST_F(LanStateFile, MissingFileKeepsDefaults) {
  ZuLanLobbyState st;
  st.lobby_name = "mine";
  EXPECT_FALSE(zu_np_read_lan_state(&st));
  EXPECT_EQ(st.lobby_name, "mine");
}

TEST_F(LanStateFile, RoundTripReplacesTheFileWhole) {
  ZuLanLobbyState st;
  st.lobby_name = "Den";
  st.game = "Game";
  st.endpoint = "0.0.0.0:7777";
  st.password = "pw";
  st.started = true;
  // Session 0 and the 12 seats below are out of range on purpose; they read back as 1 and 8.
  st.session_id = 0;
  st.slot_count = 12;
  st.host_slot = 2;
  for (int i = 0; i < 8; ++i) {
    // Odd seats have an id but no name, so the read must keep empty name lines in place for the
    // ids to stay with their seats.
    st.slot_names[i] = i % 2 ? "" : "N" + std::to_string(i);
    st.slot_ids[i] = "I" + std::to_string(i);
  }
  write_text(state_path(), "old text that is longer than nothing\n");
  ASSERT_TRUE(zu_np_write_lan_state(st));
  EXPECT_EQ(st.slot_count, 12);  // the caller's record is not changed
  struct stat sb;
  ASSERT_EQ(stat(state_path().c_str(), &sb), 0);
  // The file carries the room password, so only its owner may read or write it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.path().filename() != "tarnwheel";
  EXPECT_EQ(entries, 1);  // no temporary file left behind
  ZuLanLobbyState back;
  ASSERT_TRUE(zu_np_read_lan_state(&back));
  EXPECT_EQ(back.lobby_name, "Den");
  EXPECT_EQ(back.password, "pw");
  EXPECT_TRUE(back.started);
  EXPECT_EQ(back.session_id, 1u);
  EXPECT_EQ(back.slot_count, 8);
  EXPECT_EQ(back.host_slot, 2);
  EXPECT_EQ(back.host_name, "N2");
  // Seat 0 is the first named seat that is not host seat 2.
  EXPECT_EQ(back.peer_name, "N0");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(back.slot_names[i], st.slot_names[i]);
    EXPECT_EQ(back.slot_ids[i], st.slot_ids[i]);
  }
}

// A guest of a remote room keeps the state in memory through the same read and write calls, so
// callers need no separate path. The seat count is still brought into range: 0 reads back as 2.
TEST_F(LanStateFile, RemoteModeTouchesNoFile) {
  g_lnch_remote_lan = 1;
  ZuLanLobbyState st = two_seats();
  st.slot_count = 0;
  EXPECT_TRUE(zu_np_write_lan_state(st));
  ZuLanLobbyState back;
  EXPECT_TRUE(zu_np_read_lan_state(&back));
  EXPECT_EQ(back.slot_count, 2);
  EXPECT_EQ(back.slot_names[0], "Ann");
  EXPECT_EQ(back.endpoint, "0.0.0.0:7777");
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(LanStateFile, ExitHookRemovesTheHostsFile) {
  ASSERT_TRUE(zu_np_write_lan_state(two_seats()));
  zu_np_lan_atexit_cleanup();  // not hosting: the file stays
  EXPECT_TRUE(std::filesystem::exists(state_path()));
  g_lnch_hosting_lan = 1;
  zu_np_lan_atexit_cleanup();
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  // The hook also drops the hosting flag, so a second run would take the not-hosting path.
  EXPECT_EQ(g_lnch_hosting_lan, 0);
}

// With no BIOS in the registry the offer is the open BIOS, whatever s_openbios_allowed says.
TEST_F(LanStateFile, EmptyRegistryOffer) {
  for (bool allowed : {false, true}) {
    s_openbios_allowed = allowed;
    zu_np_refresh_bios_offer(nullptr);
    const PsxLobbyBiosOffer* o = psx_lobby_bios_offer();
    EXPECT_EQ(o->valid, 1);
    EXPECT_EQ(o->can_openbios, 1);
    EXPECT_EQ(o->can_scph1001, 0);
    EXPECT_EQ(o->prefer_openbios, 1);
  }
}

TEST_F(LanStateFile, LocalSeatEntries) {
  g_lnch_memcard_offer = ZuMemcardOffer{1, 1, 1};
  // The seats just outside 0 to 7 must be ignored, as either would index past the eight-entry
  // tables.
  for (int seat : {-1, 8}) {
    g_lnch_lan_my_slot = seat;
    zu_np_lan_sync_local_slot_memcard();
    zu_np_lan_sync_local_slot_bios();
  }
  g_lnch_hosting_lan = 1;  // no state file: no seat
  zu_np_lan_sync_local_slot_memcard();
  g_lnch_hosting_lan = 0;
  // Checked once after all three attempts, so a stray entry from any of them shows up here.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(g_lnch_lan_slot_memcard[i].known, 0);
    EXPECT_EQ(g_lnch_lan_slot_bios[i].known, 0);
  }
  g_lnch_lan_my_slot = 3;
  zu_np_lan_sync_local_slot_memcard();
  zu_np_lan_sync_local_slot_bios();
  EXPECT_EQ(g_lnch_lan_slot_memcard[3].known, 1);
  EXPECT_EQ(g_lnch_lan_slot_memcard[3].share, 1);
  EXPECT_EQ(g_lnch_lan_slot_bios[3].known, 1);
  EXPECT_EQ(g_lnch_lan_slot_bios[3].can_openbios, 1);
}

// Inputs are stored as 0 or 1, so 5 and 7 both become 1. A seat that prefers the open BIOS while
// claiming neither is stored as able to use it, whereas one that offers only the other keeps
// can_openbios at 0.
TEST_F(LanStateFile, SeatEntryRules) {
  struct Case {
    int prefer, can_open, can_scph;
    ZuLanSlotBios want;
  } cases[] = {
      {5, 0, 0, {1, 1, 1, 0}}, {0, 0, 7, {1, 0, 0, 1}}, {0, 1, 1, {1, 0, 1, 1}}, {1, 1, 0, {1, 1, 1, 0}}};
  for (const Case& c : cases) {
    zu_np_lan_store_slot_bios(4, c.prefer, c.can_open, c.can_scph);
    const ZuLanSlotBios& e = g_lnch_lan_slot_bios[4];
    EXPECT_EQ(e.known, c.want.known);
    EXPECT_EQ(e.prefer_openbios, c.want.prefer_openbios);
    EXPECT_EQ(e.can_openbios, c.want.can_openbios);
    EXPECT_EQ(e.can_scph1001, c.want.can_scph1001);
  }
  g_lnch_lan_slot_memcard[4] = ZuLanSlotMemcard{1, 1, 1};
  // Clearing a seat also forgets its memory card entry, so the next player there does not inherit
  // it. The BIOS entry returns to unknown with the open BIOS available, not to all zeros.
  zu_np_lan_clear_slot_bios(4);
  EXPECT_EQ(g_lnch_lan_slot_bios[4].known, 0);
  EXPECT_EQ(g_lnch_lan_slot_bios[4].can_openbios, 1);
  EXPECT_EQ(g_lnch_lan_slot_memcard[4].known, 0);
  zu_np_lan_clear_slot_bios(8);  // out of range: nothing
  zu_np_lan_store_slot_bios(-1, 1, 1, 1);
}

// ---- seats and names

class LanSeats : public LanBed {};

// A name already taken gets the first free number starting at 2, and the host's name counts as
// taken: a host and two guests called Ann become "Ann", "Ann (2)" and "Ann (3)". An empty or null
// name becomes "Player" before that check.
TEST_F(LanSeats, UniqueNames) {
  struct Case {
    const char* host;
    std::vector<const char*> guests;
    std::vector<std::string> seated;
  } cases[] = {
      {"Ann", {"Ann", "Ann"}, {"Ann (2)", "Ann (3)"}},
      {"Host", {"", nullptr}, {"Player", "Player (2)"}},
  };
  for (const Case& c : cases) {
    ZuLanLobbyState st;
    st.slot_count = 4;
    st.slot_names[0] = c.host;
    st.slot_ids[0] = "h";
    for (size_t i = 0; i < c.guests.size(); ++i) {
      const std::string id = "g" + std::to_string(i);
      const int seat = zu_np_lan_seat_guest(st, id.c_str(), c.guests[i]);
      EXPECT_EQ(seat, int(i) + 1);
      EXPECT_EQ(st.slot_names[seat], c.seated[i]);
    }
  }
  // Three 100-character names: the base, its first 95 characters, then the
  // local id's first 8 characters.
  const std::string longname(100, 'L');
  ZuLanLobbyState st;
  // Four seats leave one for each of the three guests below; a refusal would return -1, which
  // cannot index slot_names.
  st.slot_count = 4;
  st.slot_names[0] = "Host";
  EXPECT_EQ(st.slot_names[zu_np_lan_seat_guest(st, "a", longname.c_str())], longname);
  EXPECT_EQ(st.slot_names[zu_np_lan_seat_guest(st, "b", longname.c_str())], longname.substr(0, 95));
  // The full name and its 95-character form are both taken by now, so the id part is what makes
  // this one differ.
  EXPECT_EQ(st.slot_names[zu_np_lan_seat_guest(st, "c", longname.c_str())], longname + " (host-id-)");
}

// A guest is recognised by id, so asking again keeps the seat and changes only the name. Guests a,
// b and c fill seats 1 to 3, which leaves d without one. The host's id is refused, since accepting
// it would let a guest pass for the host.
TEST_F(LanSeats, SeatingRules) {
  ZuLanLobbyState st;
  st.slot_count = 4;
  st.slot_names[0] = "Host";
  st.slot_ids[0] = "h";
  EXPECT_EQ(zu_np_lan_seat_guest(st, "h", "Imp"), -1);  // the host's id
  EXPECT_EQ(zu_np_lan_seat_guest(st, "", "X"), -1);
  EXPECT_EQ(zu_np_lan_seat_guest(st, nullptr, "X"), -1);
  EXPECT_EQ(zu_np_lan_seat_guest(st, "a", "A"), 1);
  EXPECT_EQ(zu_np_lan_seat_guest(st, "b", "B"), 2);
  // The guest's own seat does not count against it, but b already holds "B", hence the suffix.
  EXPECT_EQ(zu_np_lan_seat_guest(st, "a", "B"), 1);  // again: same seat, name made unique
  EXPECT_EQ(st.slot_names[1], "B (2)");
  EXPECT_EQ(zu_np_lan_seat_guest(st, "c", "C"), 3);
  EXPECT_EQ(zu_np_lan_seat_guest(st, "d", "D"), -1);  // full
  EXPECT_EQ(zu_np_lan_find_slot_by_id(st, "c"), 3);
  EXPECT_EQ(zu_np_lan_find_slot_by_id(st, ""), -1);
  // The guest search passes over the host seat, and it distinguishes upper and lower case, as the
  // last check shows.
  EXPECT_EQ(zu_np_lan_find_guest_slot_by_name(st, "Host"), -1);
  EXPECT_EQ(zu_np_lan_find_guest_slot_by_name(st, "C"), 3);
  EXPECT_EQ(zu_np_lan_find_guest_slot_by_name(st, "c"), -1);
}

// Peer addresses, BIOS entries and card entries live in globals indexed by seat, outside the state
// file. A swap has to move them along with names and ids, or messages and offers would belong to
// the wrong player.
TEST_F(LanSeats, SwapCarriesAddressesAndOffers) {
  g_lnch_hosting_lan = 1;
  ZuLanLobbyState st;
  st.endpoint = "0.0.0.0:7777";
  st.slot_count = 4;
  st.slot_names[0] = "Host";
  st.slot_ids[0] = "host-id-0001";
  st.slot_names[3] = "Dee";
  st.slot_ids[3] = "d";
  st.started = true;
  ASSERT_TRUE(zu_np_write_lan_state(st));
  // The port marks the address, so that finding 4242 at seat 0 later proves it moved.
  g_lnch_lan_peers[3].sin_port = htons(4242);
  g_lnch_lan_peer_ok[3] = true;
  zu_np_lan_store_slot_bios(3, 0, 0, 1);
  g_lnch_lan_slot_memcard[3] = ZuLanSlotMemcard{1, 1, 0};
  ASSERT_TRUE(zu_np_lan_swap_seats(0, 3));
  ZuLanLobbyState back;
  ASSERT_TRUE(zu_np_read_lan_state(&back));
  EXPECT_EQ(back.host_slot, 3);
  EXPECT_EQ(back.slot_names[3], "Host");
  EXPECT_EQ(back.slot_ids[0], "d");
  // Changing seats takes back a started room.
  EXPECT_FALSE(back.started);
  EXPECT_TRUE(g_lnch_lan_peer_ok[0]);
  EXPECT_FALSE(g_lnch_lan_peer_ok[3]);
  EXPECT_EQ(ntohs(g_lnch_lan_peers[0].sin_port), 4242);
  EXPECT_EQ(g_lnch_lan_slot_bios[0].can_scph1001, 1);
  EXPECT_EQ(g_lnch_lan_slot_memcard[0].has_card, 1);
  // Seat 0 had no card entry, and that absence moves to seat 3 as well.
  EXPECT_EQ(g_lnch_lan_slot_memcard[3].known, 0);
  // Refused in turn: a seat with itself, seat 4 in a room of seats 0 to 3, and a negative seat.
  for (auto ab : {std::pair{1, 1}, std::pair{0, 4}, std::pair{-1, 2}}) EXPECT_FALSE(zu_np_lan_swap_seats(ab.first, ab.second));
}

TEST_F(LanSeats, HostAnswersItsOwnRequest) {
  g_lnch_hosting_lan = 1;
  ZuLanLobbyState st;
  st.endpoint = "0.0.0.0:7777";
  st.slot_names[0] = "Host";
  st.slot_ids[0] = "host-id-0001";
  st.slot_names[1] = "Bo";
  st.slot_ids[1] = "b";
  ASSERT_TRUE(zu_np_write_lan_state(st));
  // The host asked for Bo's seat. Answer 0 reports -1 in outgoing and moves nobody; answer 1
  // reports 2 and the host goes from seat 0 to seat 1.
  zu_np_lan_host_seat_answer("b", "host-id-0001", 0);
  EXPECT_EQ(g_lnch_lan_swap.outgoing, -1);
  zu_np_lan_host_seat_answer("b", "host-id-0001", 1);
  EXPECT_EQ(g_lnch_lan_swap.outgoing, 2);
  ZuLanLobbyState back;
  ASSERT_TRUE(zu_np_read_lan_state(&back));
  EXPECT_EQ(back.host_slot, 1);
  // An answer from an id with no seat counts as a refusal even though it says yes, and it
  // overwrites the earlier 2.
  zu_np_lan_host_seat_answer("gone", "host-id-0001", 1);
  EXPECT_EQ(g_lnch_lan_swap.outgoing, -1);
}

TEST_F(LanSeats, PlayerIdShape) {
  // The fixture's fixed id would be returned as it is; emptying it makes the id come from the
  // random source.
  psx_lobby_test_set_player_id("");
  for (const char* source : {"/dev/urandom", "/nonexistent/random"}) {
    zu_np_lan_test_reset_player_id(source);
    const std::string id = zu_np_lan_local_player_id();
    EXPECT_TRUE(id_shape(id)) << source << ": " << id;
    EXPECT_EQ(std::string(zu_np_lan_local_player_id()), id);  // kept for the process
  }
  // Five bytes are too few for an id, so a source that opens but runs short must also yield a
  // complete one.
  tw_test::write_text(dir_ / "short", "12345");
  zu_np_lan_test_reset_player_id((dir_ / "short").c_str());
  EXPECT_TRUE(id_shape(zu_np_lan_local_player_id()));
  psx_lobby_test_set_player_id("lobby-id");
  // The generated id is kept until this reset; after it the lobby's id is used unchanged.
  zu_np_lan_test_reset_player_id(nullptr);
  EXPECT_STREQ(zu_np_lan_local_player_id(), "lobby-id");
}

// ---- chat ring

TEST_F(LanSeats, ChatRingWrapsAndMasks) {
  vnet_chat_filter_test_load("darn\n");
  for (int i = 0; i < 65; ++i) zu_np_lan_chat_push("i", "n", ("line " + std::to_string(i)).c_str(), 0);
  EXPECT_EQ(g_lnch_lan_chat_count, 64);
  EXPECT_EQ(g_lnch_lan_chat_seq, 65u);
  EXPECT_EQ(g_lnch_lan_chat_seq_base, 1u);
  EXPECT_EQ(g_lnch_lan_chat_head, 1);
  EXPECT_STREQ(g_lnch_lan_chat[0].text, "line 64");
  EXPECT_STREQ(g_lnch_lan_chat[1].text, "line 1");
  zu_np_lan_chat_push(nullptr, nullptr, "darn it", 0);
  EXPECT_STREQ(g_lnch_lan_chat[1].text, "**** it");
  EXPECT_STREQ(g_lnch_lan_chat[1].id, "");
  zu_np_lan_chat_push("", "", "darn", 1);  // a system line is not masked
  EXPECT_STREQ(g_lnch_lan_chat[2].text, "darn");
  // Overlong fields are cut to 47, 63 and 255 characters, not refused.
  zu_np_lan_chat_push(std::string(90, 'i').c_str(), std::string(90, 'n').c_str(), std::string(300, 't').c_str(), 0);
  EXPECT_EQ(strlen(g_lnch_lan_chat[3].id), 47u);
  EXPECT_EQ(strlen(g_lnch_lan_chat[3].name), 63u);
  EXPECT_EQ(strlen(g_lnch_lan_chat[3].text), 255u);
  zu_np_lan_chat_announce(std::string(300, 'w').c_str(), "has joined.");
  // The sentence is cut as a whole, so with a 300-character name "has joined." is lost.
  EXPECT_EQ(strlen(g_lnch_lan_chat[4].text), 223u);
  EXPECT_EQ(g_lnch_lan_chat[4].system, 1);
  // Unloads the test word list, so later tests do not get their chat masked by it.
  vnet_chat_filter_test_load(nullptr);
}

}  // namespace

namespace {

// The launcher reads the LAN ring through the table's chat slots; entering
// the LAN lobby starts it empty.
TEST_F(LanSeats, TableReadsTheLanChat) {
  zu_np_store_game_info_slots();
  const VantleLauncherCNetplayCallbacks* t = zu_np_callbacks();
  zu_np_lan_chat_push("x", "Old", "before", 0);
  psx_lobby_test_reset();  // not in an online room: the context is "none"
  // Called for its effect: it notes the current context, so the next call can see the change to
  // LAN and empty the ring, which removes the "Old" line.
  t->chat_count(nullptr);
  g_lnch_hosting_lan = 1;
  EXPECT_EQ(t->chat_count(nullptr), 0);
  zu_np_lan_chat_push(zu_np_lan_local_player_id(), "Host", "mine", 0);
  zu_np_lan_chat_announce("Bo", "has joined.");
  ASSERT_EQ(t->chat_count(nullptr), 2);
  VantleLauncherCNetplayChatMessage a, b;
  ASSERT_EQ(t->chat_get(nullptr, 0, &a), 1);
  ASSERT_EQ(t->chat_get(nullptr, 1, &b), 1);
  // Passes b again on purpose: a read past the end must leave it untouched, because the checks
  // below still use its contents.
  EXPECT_EQ(t->chat_get(nullptr, 2, &b), 0);
  EXPECT_STREQ(a.from_name, "Host");
  EXPECT_STREQ(a.text, "mine");
  // The line counts as own because it was pushed with the local player id; the announcement is a
  // system line and is not.
  EXPECT_EQ(a.own, 1);
  EXPECT_EQ(a.system, 0);
  EXPECT_STREQ(b.text, "Bo has joined.");
  EXPECT_EQ(b.own, 0);
  EXPECT_EQ(b.system, 1);
  EXPECT_EQ(b.seq, a.seq + 1);
  g_lnch_hosting_lan = 0;
  // Emptying happens inside this call, when it notices that the context has changed, so the ring
  // count is checked after it.
  EXPECT_EQ(t->chat_count(nullptr), 0);  // back online (no room): the LAN ring empties
  EXPECT_EQ(g_lnch_lan_chat_count, 0);
}

}  // namespace
