// LAN beacon rules on a scripted clock: the endpoint rule, the announce
// text, the listener's table (one entry per name, the oldest replaced when
// full, five seconds of freshness).
#include <gtest/gtest.h>

#include <string>

#include "net/link/vnet_lan_beacon.h"

// Declared outside the unnamed namespace below, because inside it the name would refer to a
// separate function with internal linkage.
void vnet_test_script_clock(bool on, uint64_t now);

namespace {

// Each test gets one listening and one publishing beacon, both opened after the clock is scripted
// so that no real time enters the table.
class LanBeacon : public ::testing::Test {
 protected:
  VNetLanBeacon* listener = nullptr;
  VNetLanBeacon* publisher = nullptr;
  void SetUp() override {
    vnet_test_script_clock(true, 100000);
    // Port 0 would take the well-known port; any port works for the table.
    ASSERT_EQ(vnet_lan_beacon_listen_open(&listener, 0), 0);
    ASSERT_EQ(vnet_lan_beacon_publish_open(&publisher, 0), 0);
  }
  void TearDown() override {
    // Closing takes the address of the pointer and sets it to null.
    vnet_lan_beacon_close(&listener);
    vnet_lan_beacon_close(&publisher);
    EXPECT_EQ(listener, nullptr);
    // The clock script is process-wide, so it is switched off again for whichever test runs next.
    vnet_test_script_clock(false, 0);
  }
  // Hands the text straight to the listener's parser, so no packet has to travel. The result is 1
  // for an announcement taken into the table and 0 for one that is ignored.
  int accept(const std::string& text) {
    return vnet_lan_beacon_accept_announce(listener, text.data(), text.size());
  }
};

TEST_F(LanBeacon, PublishSetChecksTheEndpointAndClearsTheRoom) {
  struct Case {
    const char* name;
    const char* endpoint;
    int rc;
  } cases[] = {
      {"room", "192.168.1.20:7000", 0},
      {"room", "10.0.0.1:1", 0},
      {"room", "172.31.255.255:65535", 0},
      {"room", "203.0.113.5:7000", -1},   // public
      {"room", "172.32.0.1:7000", -1},    // outside 172.16/12
      {"room", "192.168.1.20:0", -1},     // port 0
      {"room", "192.168.1.20:7000x", -1}, // text after the port
      {"room", "192.168.1.20:70000", -1},
      {"room", "192.168.1.256:7000", -1},
      {"room", ":7000", -1},
      {"room", "192.168.1.20:", -1},
      {"room", "192.168.1.20: 7000", -1},
      {"", "192.168.1.20:7000", -1},      // no name
  };
  for (const auto& c : cases) {
    // Every row starts from a valid room. Without it, the zero from the tick after a refusal would
    // prove nothing, since there would have been no room to clear.
    ASSERT_EQ(vnet_lan_beacon_publish_set(publisher, "good", "192.168.0.2:5000", "i"), 0);
    EXPECT_EQ(vnet_lan_beacon_publish_set(publisher, c.name, c.endpoint, "info"), c.rc) << c.endpoint;
    // A refused room is cleared: nothing is announced.
    if (c.rc != 0) {
      EXPECT_EQ(vnet_lan_beacon_publish_tick(publisher), 0) << c.endpoint;
    }
  }
  // A listening beacon cannot publish, even with a valid name and endpoint.
  EXPECT_EQ(vnet_lan_beacon_publish_set(listener, "room", "192.168.1.20:7000", ""), -1);
}

// The announcement is split by lines, so a line break inside a field would shift the fields after
// it. Formatting turns "\n" and "\r" into spaces, and any nonzero has_password into 1.
TEST_F(LanBeacon, AnnounceTextAndParse) {
  VNetLanRoom room{};
  snprintf(room.room_name, sizeof room.room_name, "two\nlines");
  snprintf(room.endpoint, sizeof room.endpoint, "192.168.1.20:7000");
  snprintf(room.info, sizeof room.info, "desc\r");
  room.has_password = 5;
  room.players = 2;
  room.max_players = 4;
  char text[512];
  int n = vnet_lan_beacon_format_announce(&room, text, sizeof text);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(text, size_t(n)),
            "VNETBC1\nANNOUNCE\ntwo lines\n192.168.1.20:7000\ndesc \n\n\npw=1 players=2 max=4 started=0\n");
  char small[64];
  // The first four lines alone take 8 + 9 + 10 + 18 = 45 characters, so neither size can hold the
  // text. The call then fails instead of sending a cut announcement.
  EXPECT_EQ(vnet_lan_beacon_format_announce(&room, small, 31), -1);
  EXPECT_EQ(vnet_lan_beacon_format_announce(&room, small, 40), -1);  // does not fit

  EXPECT_EQ(accept(std::string(text, size_t(n))), 1);
  VNetLanRoom got{};
  ASSERT_TRUE(vnet_lan_beacon_get(listener, 0, &got));
  EXPECT_STREQ(got.room_name, "two lines");
  EXPECT_STREQ(got.info, "desc ");
  EXPECT_EQ(got.has_password, 1);
  EXPECT_EQ(got.max_players, 4);

  struct Bad {
    const char* text;
    int accepted;
  } cases[] = {
      {"VNETBC1\nANNOUNCE\nr\n192.168.1.20:7000\n", 1},  // lines 5..8 missing
      {"VNETBC1\nANNOUNCE\nr\n", 0},
      {"VNETBC1\nANNOUNCE\n\n192.168.1.20:7000\n", 0},
      {"VNETBC1\nANNOUNCE\nr\n8.8.8.8:7000\n", 0},
      {"VNETBC2\nANNOUNCE\nr\n192.168.1.20:7000\n", 0},
      {"VNETBC1\nHELLO\nr\n192.168.1.20:7000\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(accept(c.text), c.accepted) << c.text;
}

TEST_F(LanBeacon, TableKeepsOneEntryPerNameAndReplacesTheOldest) {
  for (int i = 0; i < 32; i++) {
    // Each room is heard one millisecond after the one before, so there is exactly one oldest
    // entry: room0 at 100000, then room1 at 100001.
    vnet_test_script_clock(true, 100000 + uint64_t(i));
    ASSERT_EQ(accept("VNETBC1\nANNOUNCE\nroom" + std::to_string(i) + "\n10.0.0." + std::to_string(i + 1) +
                     ":7000\n"),
              1);
  }
  // Same name: the entry is updated, not added (room0 now heard last).
  vnet_test_script_clock(true, 100100);
  ASSERT_EQ(accept("VNETBC1\nANNOUNCE\nroom0\n10.9.9.9:7000\n"), 1);
  EXPECT_EQ(vnet_lan_beacon_count(listener), 32);
  // The table is full at 32, so room32 has to displace an entry. room0 was refreshed at 100100,
  // which leaves room1 as the oldest.
  ASSERT_EQ(accept("VNETBC1\nANNOUNCE\nroom32\n10.0.1.1:7000\n"), 1);
  EXPECT_EQ(vnet_lan_beacon_count(listener), 32);
  char ep[64];
  EXPECT_FALSE(vnet_lan_beacon_lookup(listener, "room1", ep, sizeof ep));  // heard longest ago
  ASSERT_TRUE(vnet_lan_beacon_lookup(listener, "room0", ep, sizeof ep));
  EXPECT_STREQ(ep, "10.9.9.9:7000");
  // A short buffer still counts as a hit: 5 bytes hold the first four characters and the
  // terminator.
  ASSERT_TRUE(vnet_lan_beacon_lookup(listener, "room32", ep, 5));
  EXPECT_STREQ(ep, "10.0");

  // Freshness: 5,000 ms still counts, 5,001 ms is absent.
  vnet_test_script_clock(true, 100100 + 5000);
  EXPECT_TRUE(vnet_lan_beacon_lookup(listener, "room0", ep, sizeof ep));
  vnet_test_script_clock(true, 100100 + 5001);
  EXPECT_FALSE(vnet_lan_beacon_lookup(listener, "room0", ep, sizeof ep));
  // Stale entries drop out of the count and of access by index too. The last announcements came at
  // 100100, so at 105101 no room is fresh.
  EXPECT_EQ(vnet_lan_beacon_count(listener), 0);
  VNetLanRoom r{};
  EXPECT_FALSE(vnet_lan_beacon_get(listener, 0, &r));
}

}  // namespace
