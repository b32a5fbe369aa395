// The player's name and lobby URL kept in settings.toml through the table's
// adapters, and the account client pointed at the lobby once per URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/user_settings.h"
#include "host/startup/front_settings.h"
#include "host/platform/psx_paths.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/adapters/zu_np_identity.h"
#include "netplay/table/zu_np_table.h"
#include "tests/support/testsupport.h"

// Exercises the callback table from zu_np_callbacks against a settings file in a temporary folder,
// then checks up to three results: the lobby client's display name, the text or values on disk,
// and the URLs passed to account initialisation. The __wrap_ and __real_ pair relies on the linker
// wrapping that symbol; calls then land in the wrapper, which records the URL in g_inits before
// passing it on. The recorder and the launcher globals outlive a test, so the fixture clears them
// in SetUp.
extern "C" void __real_vnet_account_init(const char* url);
std::vector<std::string> g_inits;
extern "C" void __wrap_vnet_account_init(const char* url) {
  // A std::string cannot be built from a null pointer, so a null URL is recorded as a visible
  // marker.
  g_inits.push_back(url ? url : "(null)");
  __real_vnet_account_init(url);
}

namespace {

namespace fs = std::filesystem;
using tw_test::TempDir;

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_lobby_test_reset();
    psx_set_cli_player_data_dir(dir_.path());
    t_ = zu_np_callbacks();
    settings_ = dir_ / "settings.toml";
    g_lnch_settings_path = settings_.string();
    g_lnch_lobby_url.clear();
    g_inits.clear();
  }
  void TearDown() override {
    g_lnch_settings_path.clear();
    g_lnch_lobby_url.clear();
    psx_set_cli_player_data_dir({});
    psx_lobby_test_reset();
  }
  // Loads from disk on each call, so checks see what was written rather than values held in
  // memory.
  TarnwheelV4::UserSettings saved() const { return TarnwheelV4::load_user_settings(settings_); }

  TempDir dir_;
  fs::path settings_;
  const VantleLauncherCNetplayCallbacks* t_ = nullptr;
};

TEST_F(Identity, EmptyOrNullNameIsPlayerAndSavesNothing) {
  const std::string before = "[netplay]\nplayer_name = \"Kestrel\"\n";
  tw_test::write_text(settings_, before);
  for (const char* name : {"", static_cast<const char*>(nullptr)}) {
    // Set again on each pass, so that "Player" can only come from the call under test and not from
    // the pass before.
    psx_lobby_set_display_name("Someone");
    t_->set_player_name(nullptr, name);
    EXPECT_STREQ(psx_lobby_display_name(), "Player");
    EXPECT_EQ(tw_test::read_text(settings_), before);
  }
}

TEST_F(Identity, NameIsShownAndSavedKeepingOtherSettings) {
  tw_test::write_text(settings_, "[netplay]\nlobby_url = \"ws://lobby.test:9000/\"\n");
  // The inner quotes must be escaped in the TOML string, or the file would not read back.
  t_->set_player_name(nullptr, "Wren \"the\" Swift");
  EXPECT_STREQ(psx_lobby_display_name(), "Wren \"the\" Swift");
  const auto s = saved();
  EXPECT_TRUE(s.player_name_set);
  EXPECT_EQ(s.player_name, "Wren \"the\" Swift");
  EXPECT_EQ(s.lobby_url, "ws://lobby.test:9000/");
}

TEST_F(Identity, NullLobbyUrlSavesTheDefault) {
  t_->set_lobby_url(nullptr, nullptr);
  const auto s = saved();
  EXPECT_TRUE(s.lobby_url_set);
  EXPECT_EQ(s.lobby_url, psx_lobby_default_url());
  EXPECT_EQ(g_lnch_lobby_url, psx_lobby_default_url());
}

TEST_F(Identity, SameUrlInitialisesTheAccountOnce) {
  t_->set_lobby_url(nullptr, "ws://127.0.0.1:9911/a");
  t_->set_lobby_url(nullptr, "ws://127.0.0.1:9911/a");
  zu_np_account_sync();
  EXPECT_EQ(g_inits, std::vector<std::string>{"ws://127.0.0.1:9911/a"});
  t_->set_lobby_url(nullptr, "ws://127.0.0.1:9912/b");
  EXPECT_EQ(g_inits.size(), 2u);
}

TEST_F(Identity, BrokenSettingsFileIsNeverRewritten) {
  // Neither the table header nor the string is closed, so this text does not parse as TOML.
  const std::string broken = "[netplay\nplayer_name = \"Kestrel\n";
  tw_test::write_text(settings_, broken);
  t_->set_player_name(nullptr, "Wren");
  t_->set_lobby_url(nullptr, "ws://127.0.0.1:9913/");
  EXPECT_EQ(tw_test::read_text(settings_), broken);
  EXPECT_STREQ(psx_lobby_display_name(), "Wren");  // kept by the lobby client for this run
}

TEST_F(Identity, NoSettingsPathWritesNothing) {
  g_lnch_settings_path.clear();
  t_->set_player_name(nullptr, "Wren");
  // Calls the save directly too, so the empty path is tested without the table in between.
  zu_np_save_identity("Wren", "ws://x/");
  EXPECT_FALSE(fs::exists(settings_));
}

}  // namespace
