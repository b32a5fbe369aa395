// A LAN lobby test bed: a program folder of its own (the state file goes
// there), every LAN global back to its start value, the stepped launcher
// clock and a fixed local player id.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/machine/psx_bios_backend.h"
#include "host/startup/frontend_state.h"
#include "net/lobby/vnet_chat_filter.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/table/zu_np_lan_browse.h"
#include "netplay/table/zu_np_lan_pump.h"
#include "netplay/table/zu_np_lan_seats.h"
#include "netplay/table/zu_np_lan_state.h"
#include "netplay/table/zu_np_lan_wire.h"
#include "netplay/table/zu_np_table.h"
#include "tests/support/testsupport.h"

// Puts the launcher's LAN globals into a known state around each test and builds the bed the LAN
// tests stand on. LanBed runs the reset in both SetUp and TearDown, so a test that stops at a
// failed assertion leaves no seats, chat or hosting flags to the next. SetUp resets first and only
// then sets the clock to 1000 and the player id.
inline void lan_reset_globals() {
  zu_np_lan_udp_close();
  zu_np_lan_browse_reset();
  g_lnch_hosting_lan = 0;
  g_lnch_joined_lan = 0;
  g_lnch_remote_lan = 0;
  g_lnch_lan_my_slot = -1;
  g_lnch_lan_endpoint.clear();
  g_lnch_remote_lan_state = ZuLanLobbyState{};
  zu_np_lan_reset_slot_bios_table();
  for (ZuLanSlotMemcard& m : g_lnch_lan_slot_memcard) m = ZuLanSlotMemcard{};
  g_lnch_lan_swap = ZuLanSwap{};
  g_lnch_memcard_offer = ZuMemcardOffer{};
  g_lnch_lan_chat_head = 0;
  g_lnch_lan_chat_count = 0;
  g_lnch_lan_chat_seq = 0;
  g_lnch_lan_chat_seq_base = 0;
  g_lnch_lan_beacon_announce_ms = 0;
  g_lnch_lan_join_pulse_ms = 0;
  g_lnch_lobby_input_delay = 6;
  g_lnch_lobby_input_prediction = 10;
  g_lnch_rollback = 1;
  g_lnch_guest_memcard = 1;
  g_lnch_lan_guest_memcard_allow = 1;
  g_lnch_lan_guest_memcard_active = 0;
  g_lnch_lan_session_id = 1;
  g_lnch_session_bios.clear();
  s_openbios_allowed = false;
  psx_lobby_set_display_name("");
  psx_lobby_set_bios_offer(nullptr);
}

class LanBed : public ::testing::Test {
 protected:
  void SetUp() override {
    argv0_ = (dir_ / "tarnwheel").string();
    // The global keeps a pointer into argv0_, so that string is a member and must not change
    // during a test; TearDown nulls the pointer before the member is destroyed.
    g_lnch_argv0 = argv0_.c_str();
    // The AppImage runtime sets this variable to the image's path; an inherited value must not
    // influence the program folder.
    unsetenv("APPIMAGE");
    lan_reset_globals();
    zu_np_launcher_clock_test_set(true, 1000);
    psx_lobby_test_set_player_id("host-id-0001");
    zu_np_lan_test_reset_player_id(nullptr);
    // No compiled-in BIOS: the local offer is the open BIOS alone.
    static const PsxBiosBackend* const kNone[1] = {nullptr};
    // C++ has no zero-length arrays, hence one null entry with a count of 0.
    psx_bios_registry_set(kNone, 0);
  }
  void TearDown() override {
    lan_reset_globals();
    zu_np_launcher_clock_test_set(false, 0);
    psx_lobby_test_set_player_id("");
    zu_np_lan_test_reset_player_id(nullptr);
    g_lnch_argv0 = nullptr;
    psx_bios_registry_set(nullptr, 0);
  }
  std::string state_path() const { return (dir_ / "netplay_lan_lobby.txt").string(); }

  tw_test::TempDir dir_;
  std::string argv0_;
};
