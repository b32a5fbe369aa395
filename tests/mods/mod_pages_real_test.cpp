// The mod pages over the system's own provider and package manager in a
// temporary mods root: archives made by zip installed through the page (the
// picker answered by a stand-in dialog program), a feature that requires
// another, a constraint the manager refuses, the rollback combo, removal,
// and the choices in state.toml after PLAY.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <cstring>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/shell/launcher_shell.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/mods/mod_install_job.h"
#include "launcher/mods/mod_pages.h"
#include "mods/mod_runtime.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

using namespace tw_test;

// The two archives differ only in version, so they install as two versions of one id. Feature a
// needs b, and c holds the ordered pair r and s, both 5 in a range of 0 to 10. Raising r to 6 is
// inside its range and breaks only the order.
std::string manifest(const char* version) {
  return std::string("format_version = 6\nid = \"demo\"\nversion = \"") + version +
         "\"\nname = \"Demo Mod\"\nauthor = \"Ann\"\n[[target]]\ngame_id = \"*\"\n"
         "[[feature]]\nid = \"a\"\nname = \"Alpha\"\n"
         "[[feature]]\nid = \"b\"\nname = \"Beta\"\n"
         "[[feature]]\nid = \"c\"\nname = \"Gamma\"\n"
         "[[option]]\nfeature = \"c\"\nid = \"r\"\nlabel = \"R\"\ntype = \"integer\"\nmin = 0\nmax = 10\ndefault = 5\n"
         "[[option]]\nfeature = \"c\"\nid = \"s\"\nlabel = \"S\"\ntype = \"integer\"\nmin = 0\nmax = 10\ndefault = 5\n"
         "[[constraint]]\nfeature = \"a\"\nkind = \"requires_feature\"\nrequires_feature = \"b\"\n"
         "[[constraint]]\nfeature = \"c\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
         "options = [\"r\", \"s\"]\n";
}

// Matches part of the name because ImGui builds a child window's name from its parent's name, its
// own label and an id. The first match wins, and the result is null until the window has been
// drawn once.
ImGuiWindow* window_named(const char* part) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (strstr(w->Name, part)) return w;
  return nullptr;
}
// Rebuilds an item's id as ImGui does, hashing the label with the enclosing id as the seed. The
// hash restarts at "###", so the text in front of it does not affect the id.
ImGuiID hash(ImGuiID seed, const char* s) { return ImHashStr(s, 0, seed); }

// Drives the pages by item id, without mouse positions: a helper draws a frame, activates an id
// computed from the window and label nesting, and draws again. The runtime state, PATH and the
// current theme belong to the whole process, so TearDown puts them back for the next test.
class ModPagesReal : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(have_program("zip"));
    fs::create_directories(root_);
    write_file(disc_, Bytes(4096, 0));
    for (const char* v : {"1.0.0", "2.0.0"}) {
      const fs::path src = dir_ / v;
      fs::create_directories(src);
      write_text(src / "manifest.toml", manifest(v));
      // The -j switch below drops directory names, which leaves manifest.toml at the top of the
      // archive.
      const fs::path archive = dir_ / (std::string("demo-") + v + ".plinth");
      // zip picks its format by the name: make a .zip, then rename it.
      ASSERT_EQ(run_program({"zip", "-q", "-j", (dir_ / "tmp.zip").string(), (src / "manifest.toml").string()}), 0);
      // Moving the file away also lets the next round start without an archive, since zip updates
      // one that already exists.
      fs::rename(dir_ / "tmp.zip", archive);
    }
    // The picker: a dialog program first on PATH that answers the path in
    // the file beside it.
    fs::create_directories(bin_);
    // The script appends its arguments, one per line, to argv for the test to read, then prints
    // the answer file on its standard output as the chosen path.
    write_text(bin_ / "zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                    (bin_ / "argv").string() + "'\ncat '" + (bin_ / "answer").string() + "'\n");
    // Without the execute bit the PATH search would not run the script.
    chmod((bin_ / "zenity").c_str(), 0755);
    const char* old = getenv("PATH");
    // Copied into a string before setenv, which may invalidate the pointer getenv returned. The
    // old directories stay behind bin_ so that the script still finds cat.
    old_path_ = old ? old : "";
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(root_, "SLUS-00001", 0x80010000u, "", &error)) << error;
    VantleLauncherCGameInfo info = lm_test::psx_info();
    VantleLauncherCSettings s = lm_test::zero_settings();
    launcher_model_init(m_.get(), &s, &info, nullptr);
    snprintf(m_->rom_path, sizeof m_->rom_path, "%s", disc_.c_str());
    // p_ keeps the real provider even when a test points the model at another one.
    m_->mod_provider = p_ = mod_runtime_launcher_provider();
    launcher_theme_set_current(&theme_);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    launcher_theme_set_current(nullptr);
    // Replaces the process-wide runtime state, so the next test does not see packages from this
    // one's directory.
    state() = RuntimeMods();
  }

  void features() { ui_.frame([&] { draw_mod_features(m_.get(), theme_); }); }
  void packages() { ui_.frame([&] { draw_mod_packages(m_.get(), theme_); }); }
  // ActivateItem only queues the id. The first frame sees the item pressed while body draws it,
  // and the second draws what the press changed, such as an opened popup.
  template <class F>
  void press(ImGuiID id, F&& body) {
    ImGui::ActivateItem(id);
    ui_.frame(body);
    ui_.frame(body);
  }
  // The answer file must be written before the press, because the dialog script reads it when the
  // page runs it.
  void install(const char* version, bool feature_page) {
    write_text(bin_ / "answer", (dir_ / (std::string("demo-") + version + ".plinth")).string() + "\n");
    auto body = [&] {
      if (feature_page)
        draw_mod_features(m_.get(), theme_);
      else
        draw_mod_packages(m_.get(), theme_);
    };
    // One frame first, so that the window exists and its id can seed the button's.
    ui_.frame(body);
    const ImGuiID seed = window_named("headless")->ID;
    press(hash(seed, "Install .plinth###install"), body);
    finish_install(body);
  }
  // The install runs on a worker: frames are drawn until its result shows.
  template <class F>
  void finish_install(F&& body) {
    // Each turn sleeps at least a millisecond, so a stuck job is given up after a minute or more
    // instead of hanging the test run.
    for (int i = 0; i < 60000 && mod_install_job_running(); ++i) {
      ui_.frame(body);
      usleep(1000);
    }
    ASSERT_FALSE(mod_install_job_running());
  }
  VantleLauncherCModFeature feature(int i) {
    VantleLauncherCModFeature f;
    EXPECT_EQ(p_->feature_get(p_->ctx, i, &f), 1);
    return f;
  }
  // Looks the feature up by id, so the tests do not depend on the provider's order. Gives -1 when
  // the id is not listed.
  int index_of(const char* id) {
    for (int i = 0; i < p_->feature_count(p_->ctx); ++i)
      if (!strcmp(feature(i).id, id)) return i;
    return -1;
  }

  // Must stay ahead of the three paths, whose initializers read it.
  TempDir dir_;
  fs::path root_ = dir_ / "mods", disc_ = dir_ / "game.bin", bin_ = dir_ / "bin";
  std::string old_path_;
  lm_test::Model m_;
  const VantleLauncherCModProvider* p_ = nullptr;
  LauncherTheme theme_ = launcher_theme_for_system("psx");
  HeadlessImGui ui_{1280, 720};
};

// One long sequence in which each stage uses what the one before it left: the installed package,
// the ticked features, the refused value, then the second version and the commit.
TEST_F(ModPagesReal, InstallRequireRefuseRollBackRemoveAndPlay) {
  features();
  EXPECT_EQ(p_->feature_count(p_->ctx), 0);
  install("1.0.0", true);
  ASSERT_STREQ(m_->mod_status, "Package installed. Changes apply when you press PLAY.");
  const std::string argv = read_text(bin_ / "argv");
  EXPECT_NE(argv.find("--title=Install Mod Package"), std::string::npos) << argv;
  EXPECT_NE(argv.find("*.plinth"), std::string::npos) << argv;
  ASSERT_EQ(p_->feature_count(p_->ctx), 3);

  // Ticking a feature that requires another ticks both.
  features();
  const VantleLauncherCModFeature a = feature(index_of("a"));
  ImGuiWindow* list = window_named("##mod_feature_list");
  ASSERT_NE(list, nullptr);
  const int row = index_of("a");
  // The nesting is list window, group, row number, checkbox. ImGui hashes an integer id as raw
  // bytes, hence ImHashData over the int. The manifest names no group, and a feature with an empty
  // one sits under "##general".
  const ImGuiID box =
      hash(ImHashData(&row, sizeof row, hash(list->ID, a.group[0] ? a.group : "##general")), "##enabled");
  press(box, [&] { draw_mod_features(m_.get(), theme_); });
  EXPECT_EQ(feature(index_of("a")).enabled, 1);
  EXPECT_EQ(feature(index_of("b")).enabled, 1);

  // A step past the ordered pair is refused: its message shows, the value
  // stays.
  ASSERT_EQ(p_->feature_enable(p_->ctx, "demo", "c", 1), 1);
  m_->mod_feature_selected = index_of("c");
  features();
  ImGuiWindow* detail = window_named("##mod_feature_detail");
  ASSERT_NE(detail, nullptr);
  const int zero = 0;
  // Option 0 of the detail pane is r. Under its index and id comes the integer field, and ImGui
  // gives the field's step button the label "+" inside the field's own id.
  const ImGuiID plus = hash(hash(hash(ImHashData(&zero, sizeof zero, detail->ID), "r"), "##integer"), "+");
  press(plus, [&] { draw_mod_features(m_.get(), theme_); });
  // The provider's text is copied before further calls are made on it, then compared with the
  // status line the page shows.
  const std::string refusal = p_->error(p_->ctx);
  EXPECT_FALSE(refusal.empty());
  EXPECT_EQ(m_->mod_status, refusal);
  VantleLauncherCModOption r;
  ASSERT_EQ(p_->feature_option_get(p_->ctx, "demo", "c", 0, &r), 1);
  EXPECT_STREQ(r.value, "5");

  // A second version gives the rollback combo.
  m_->mod_show_packages = 1;
  // The same id with another version is added beside 1.0.0 and does not replace it.
  install("2.0.0", false);
  ASSERT_STREQ(m_->mod_status, "Package installed. Changes apply when you press PLAY.");
  ASSERT_EQ(p_->version_count(p_->ctx, "demo"), 2);
  packages();
  press(hash(window_named("##mod_detail")->ID, "##mod_version"), [&] { draw_mod_packages(m_.get(), theme_); });
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 1);
  // Closes the combo's popup without choosing a version, so the commit below works with an
  // unchanged selection.
  ImGui::ClosePopupToLevel(0, false);
  packages();

  // PLAY commits; state.toml holds the choices.
  launcher_play_pressed(m_.get());
  EXPECT_EQ(m_->exit_request, 1) << m_->mod_status;
  // Read back from disk, which shows that PLAY wrote the file. b is in it because ticking a
  // enabled both.
  const std::string state = read_text(root_ / "state.toml");
  EXPECT_NE(state.find("demo"), std::string::npos) << state;
  EXPECT_NE(state.find("\"a\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"b\""), std::string::npos) << state;
}

// An install that takes long: the frames keep coming, the progress line
// names the archive, and its result shows when it ends.
std::promise<void>* g_release = nullptr;
// The provider's install entry is a plain function pointer and cannot capture, so the replacement
// reaches the promise and the real provider through these globals.
const VantleLauncherCModProvider* g_real = nullptr;
// Runs on the install worker and holds it until the test releases the promise. A promise hands out
// its future only once, so this can serve a single install per promise.
int slow_install(void* ctx, const char* archive) {
  // Only a hang reaches the limit; it lets a window-blocking install end.
  g_release->get_future().wait_for(std::chrono::seconds(60));
  return g_real->install(ctx, archive);
}

TEST_F(ModPagesReal, InstallRunsWhileTheWindowDraws) {
  std::promise<void> release;
  g_release = &release;
  g_real = p_;
  // A copy of the table with one entry swapped. The context pointer comes along, so the real
  // install can still be called with it.
  VantleLauncherCModProvider slow = *p_;
  slow.install = slow_install;
  m_->mod_provider = &slow;
  write_text(bin_ / "answer", (dir_ / "demo-1.0.0.plinth").string() + "\n");
  auto body = [&] { draw_mod_features(m_.get(), theme_); };
  ui_.frame(body);
  press(hash(window_named("headless")->ID, "Install .plinth###install"), body);
  // The press came back with the install still running.
  ASSERT_TRUE(mod_install_job_running());
  for (int i = 0; i < 3; ++i) ui_.frame(body);
  // Finding the prefix at position 0 means the line starts with it. What follows the parenthesis
  // is left unchecked.
  EXPECT_EQ(std::string(m_->mod_status).rfind("Installing demo-1.0.0.plinth... (", 0), 0u) << m_->mod_status;
  // Has to come before finish_install, which would otherwise draw frames until slow_install's own
  // limit.
  release.set_value();
  finish_install(body);
  EXPECT_STREQ(m_->mod_status, "Package installed. Changes apply when you press PLAY.");
  EXPECT_EQ(p_->feature_count(p_->ctx), 3);
  // slow is a local variable, so the model must not keep its address beyond this test.
  m_->mod_provider = p_;
}

TEST_F(ModPagesReal, RemoveAsksRemovesAndMovesTheSelection) {
  install("1.0.0", false);
  install("2.0.0", false);
  ASSERT_EQ(p_->version_count(p_->ctx, "demo"), 2);
  m_->mod_package_selected = 0;
  packages();
  auto body = [&] { draw_mod_packages(m_.get(), theme_); };
  // Two buttons share the label Remove. Their ids differ because one is seeded by the detail
  // window and the other by the popup, so this press can only open the question.
  press(hash(window_named("##mod_detail")->ID, "Remove"), body);
  ImGuiWindow* popup = window_named("Remove mod package?");
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(p_->version_count(p_->ctx, "demo"), 2) << "nothing removed before the answer";
  press(hash(popup->ID, "Remove"), body);
  // Only one version goes; the package itself remains with the other.
  EXPECT_EQ(p_->version_count(p_->ctx, "demo"), 1) << m_->mod_status;
  EXPECT_EQ(m_->mod_package_selected, 0) << "not below 0";
}

}  // namespace
}  // namespace TarnwheelV4
